// Writes the editors' descriptions of the plug-in from the effect's own
// DefineParams records, at build time:
//   frei0r_huevane.xml         Kdenlive's effect description: a widget per
//                              parameter
//   filter_frei0r.huevane.yml  MLT's metadata for the filter
// Usage: huevane_frei0r_metadata OUTPUT_FOLDER
// Both name each parameter by its frei0r name. The plug-in takes every
// slider and popup as a double from 0 to 1 (see frei0r/bridge.h): Kdenlive
// shows a slider in its own units by its factor and offset (the value it
// shows is the plug-in's times factor, plus offset) and a popup as a list of
// its texts, each standing for the choice's double; MLT's metadata gives the
// plug-in's own range, 0 to 1, with enough decimals (its scale) for a step
// of 0.001 in the slider's units, and says the slider's range in words.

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
using huevane::frei0r::NormalisedText;
using huevane::frei0r::Parameter;
using huevane::frei0r::SliderWidthText;
using huevane::frei0r::Value;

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

// The decimals of a value from 0 to 1 for a step of 0.001 or finer in the
// slider's own units: 3 for a range of 1 or less, 4 for one up to 10, and
// so on.
int SliderDecimals(const Parameter& p) {
  int decimals = 3;
  const SliderFields& slider = p.control.definition.u.slider;
  for (int64_t step = 65536; step < int64_t{slider.outerMax} - slider.outerMin; step *= 10) ++decimals;
  return decimals;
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
      case Kind::kSlider: {
        // Kdenlive's default, min and max are the values it shows, in the
        // slider's units; it hands MLT (value - offset) / factor.
        const SliderFields& slider = p.control.definition.u.slider;
        const std::string offset =
            slider.outerMin == 0 ? "" : "\" offset=\"" + FormatFixed(slider.outerMin);
        xml += "  <parameter type=\"animated\" name=\"" + name + "\" default=\"" + FormatFixed(p.defaultValue.number) +
               "\" min=\"" + Number(SliderUnitsOf(p.control).min) + "\" max=\"" + Number(SliderUnitsOf(p.control).max) +
               "\" factor=\"" + SliderWidthText(p.control) + offset + "\" decimals=\"3\">\n";
        break;
      }
      case Kind::kChoice: {
        std::string values, texts;
        for (int i = 0; i < ChoiceCount(p.control); ++i) {
          if (i > 0) {
            values += ';';
            texts += ',';
          }
          values += NormalisedText(p, Value{i, {}});
          texts += Xml(ListText(ChoiceText(p.control, i + 1)));
        }
        xml += "  <parameter type=\"list\" name=\"" + name + "\" default=\"" +
               NormalisedText(p, p.defaultValue) + "\" paramlist=\"" + values + "\">\n";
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
        yml += "    type: float\n    widget: slider\n    animation: yes\n";
        yml += "    scale: " + std::to_string(SliderDecimals(p)) + "\n    minimum: 0\n    maximum: 1\n";
        yml += "    default: " + NormalisedText(p, p.defaultValue) + "\n";
        break;
      case Kind::kChoice:
        // The values the property takes, one a choice; the description
        // says which text each stands for.
        yml += "    type: float\n    widget: combo\n    scale: 6\n    minimum: 0\n    maximum: 1\n";
        yml += "    default: " + NormalisedText(p, p.defaultValue) + "\n    values:\n";
        for (int i = 0; i < ChoiceCount(p.control); ++i) yml += "      - " + Yaml(NormalisedText(p, Value{i, {}})) + "\n";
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
