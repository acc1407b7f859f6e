// Writes the editors' descriptions of the plug-in from the effect's own
// DefineParams records, at build time:
//   frei0r_huevane.xml         Kdenlive's effect description: a widget per
//                              parameter
//   filter_frei0r.huevane.yml  MLT's metadata for the filter
// Usage: huevane_frei0r_metadata OUTPUT_FOLDER
// Both name each parameter by its frei0r name and give the frei0r values
// the plug-in takes: sliders in their own units, popups by index from 0.

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "controls/controls.h"
#include "frei0r/bridge.h"
#include "host/effect_main.h"
#include "host/host_interface.h"

namespace {

using huevane::controls::ChoiceCount;
using huevane::controls::ChoiceText;
using huevane::controls::FormatFixed;
using huevane::controls::HexColour;
using huevane::controls::SliderUnitsOf;
using huevane::frei0r::EffectInfo;
using huevane::frei0r::Kind;
using huevane::frei0r::Parameter;

std::string Xml(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

// A double-quoted YAML scalar.
std::string Yaml(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

// The title an editor shows: the group's name, then the parameter's.
std::string Title(const Parameter& p) {
  return p.control.group.empty() ? p.name : p.control.group + " " + p.name;
}

// The list widget separates its display texts with commas: a comma inside
// a choice's text becomes a blank there.
std::string ListText(std::string text) {
  for (char& c : text)
    if (c == ',') c = ' ';
  std::string single;
  for (char c : text)
    if (!(c == ' ' && !single.empty() && single.back() == ' ')) single += c;
  return single;
}

std::string EditorXml(const EffectInfo& effect) {
  std::string xml = "<?xml version=\"1.0\"?>\n<!DOCTYPE kpartgui>\n";
  xml += "<effect tag=\"frei0r.huevane\" id=\"frei0r.huevane\">\n";
  xml += "  <name>Huevane</name>\n";
  xml += "  <description>" + Xml(effect.explanation) + "</description>\n";
  xml += "  <author>The Huevane developers</author>\n";
  for (const Parameter& p : effect.parameters) {
    const std::string name = Xml(p.name);
    switch (p.control.kind) {
      case Kind::kColour:
        xml += "  <parameter type=\"color\" name=\"" + name + "\" default=\"" + HexColour(p.defaultValue.colour) + "\">\n";
        break;
      case Kind::kSlider:
        xml += "  <parameter type=\"animated\" name=\"" + name + "\" default=\"" + FormatFixed(p.defaultValue.number) +
               "\" min=\"" + Number(SliderUnitsOf(p.control).min) + "\" max=\"" + Number(SliderUnitsOf(p.control).max) +
               "\" factor=\"1\" decimals=\"3\">\n";
        break;
      case Kind::kChoice: {
        std::string values, texts;
        for (int i = 0; i < ChoiceCount(p.control); ++i) {
          if (i > 0) {
            values += ';';
            texts += ',';
          }
          values += std::to_string(i);
          texts += Xml(ListText(ChoiceText(p.control, i + 1)));
        }
        xml += "  <parameter type=\"list\" name=\"" + name + "\" default=\"" +
               std::to_string(p.defaultValue.number) + "\" paramlist=\"" + values + "\">\n";
        xml += "    <paramlistdisplay>" + texts + "</paramlistdisplay>\n";
        break;
      }
      case Kind::kCheckbox:
        xml += "  <parameter type=\"bool\" name=\"" + name + "\" default=\"" +
               std::to_string(p.defaultValue.number) + "\">\n";
        break;
    }
    xml += "    <name>" + Xml(Title(p)) + "</name>\n";
    xml += "    <comment>" + Xml(p.explanation) + "</comment>\n";
    xml += "  </parameter>\n";
  }
  return xml + "</effect>\n";
}

std::string MltYaml(const EffectInfo& effect) {
  // MLT 7's metadata schema.
  std::string yml = "schema_version: 7.0\ntype: filter\nidentifier: frei0r.huevane\n";
  yml += "title: Huevane\n";
  yml += "version: " + std::to_string(effect.majorVersion) + "." + std::to_string(effect.minorVersion) + "\n";
  yml += "creator: The Huevane developers\nlanguage: en\ntags:\n  - Video\n";
  yml += "description: " + Yaml(effect.explanation) + "\n";
  yml += "parameters:\n";
  for (const Parameter& p : effect.parameters) {
    yml += "  - identifier: " + Yaml(p.name) + "\n";
    yml += "    title: " + Yaml(Title(p)) + "\n";
    yml += "    description: " + Yaml(p.explanation) + "\n";
    yml += "    mutable: yes\n";
    switch (p.control.kind) {
      case Kind::kColour:
        yml += "    type: color\n    widget: color\n    default: " + Yaml(HexColour(p.defaultValue.colour)) + "\n";
        break;
      case Kind::kSlider:
        yml += "    type: float\n    widget: slider\n    animation: yes\n    scale: 3\n";
        yml += "    minimum: " + Number(SliderUnitsOf(p.control).min) + "\n    maximum: " +
               Number(SliderUnitsOf(p.control).max) + "\n";
        yml += "    default: " + FormatFixed(p.defaultValue.number) + "\n";
        break;
      case Kind::kChoice:
        yml += "    type: integer\n    widget: combo\n";
        yml += "    minimum: 0\n    maximum: " + std::to_string(ChoiceCount(p.control) - 1) + "\n";
        yml += "    default: " + std::to_string(p.defaultValue.number) + "\n    values:\n";
        for (int i = 1; i <= ChoiceCount(p.control); ++i) yml += "      - " + Yaml(ChoiceText(p.control, i)) + "\n";
        break;
      case Kind::kCheckbox:
        yml += "    type: boolean\n    widget: checkbox\n    default: " + std::to_string(p.defaultValue.number) + "\n";
        break;
    }
  }
  return yml;
}

bool Write(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  file.close();
  if (!file) std::cerr << "huevane_frei0r_metadata: cannot write " << path << "\n";
  return static_cast<bool>(file);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: huevane_frei0r_metadata OUTPUT_FOLDER\n";
    return 2;
  }
  std::string error;
  const std::optional<EffectInfo> effect = huevane::frei0r::ReadEffect(&EffectMain, &error);
  if (!effect) {
    std::cerr << "huevane_frei0r_metadata: " << error << "\n";
    return 1;
  }
  const std::string folder = argv[1];
  const bool ok = Write(folder + "/frei0r_huevane.xml", EditorXml(*effect)) &&
                  Write(folder + "/filter_frei0r.huevane.yml", MltYaml(*effect));
  return ok ? 0 : 1;
}
