/*
 * Translates control values between the page's JSON and the forms the rest of the program takes:
 * command-line arguments, the host's parameter records, settings-file passes and compositing
 * options. Incoming control values go through CheckValues, which refuses unknown names and wrong
 * kinds, and ValueText, which turns each into command-line text; outgoing ones are built by
 * PageValue from a record. ControlArguments, ApplyValues and PassOfValues run over the control
 * list rather than the JSON object, so the controls' order decides theirs. Nothing is kept between
 * calls.
 */
#include "preview/values.h"

#include <cmath>
#include <sstream>

#include "base/error.h"
#include "controls/keyframes.h"
#include "controls/settings_file.h"
#include "preview/preview.h"

namespace huevane::preview {

using controls::Control;
using nlohmann::json;

namespace {

std::string TypeWord(ParamType type) {
  switch (type) {
    case kParamColor: return "colour";
    case kParamPopup: return "popup";
    case kParamFixedPointSlider: return "slider";
    case kParamCheckbox: return "checkbox";
    default: return "other";
  }
}

// A slider's Fixed as the JSON number the slider shows ("0.1" for 6554).
json SliderNumber(Fixed value) { return std::stod(controls::FormatFixed(value)); }

// The record's default as the page holds it.
json PageDefault(const Control& control, const ParamRecord& record) {
  // Works on a copy, because SetControlDefault writes into the record it is given and the
  // control's own definition must stay as it is.
  ParamRecord defaults = record;
  controls::SetControlDefault(defaults);
  return PageValue(control, defaults);
}

// The text a value is typed as on the command line.
std::string ValueText(const Control& control, const json& value) {
  const std::string where = "--" + control.word;
  switch (control.definition.type) {
    case kParamFixedPointSlider:
      // A number becomes its JSON text, 0.5 giving "0.5"; a string passes through unparsed, which
      // leaves room for keyed values and puts the parsing on whoever takes the text.
      if (value.is_number()) return value.dump();
      if (value.is_string()) return value.get<std::string>();
      throw Error(ErrorKind::kInvalidArgument, where + ": expected a number");
    case kParamColor:
    case kParamPopup:
      if (value.is_string()) return value.get<std::string>();
      throw Error(ErrorKind::kInvalidArgument, where + ": expected text");
    case kParamCheckbox:
      if (value.is_boolean()) return value.get<bool>() ? "on" : "off";
      throw Error(ErrorKind::kInvalidArgument, where + ": expected true or false");
    default: throw Error(ErrorKind::kInvalidArgument, where + ": not a control");
  }
}

}  // namespace

json PageValue(const Control& control, const ParamRecord& record) {
  const std::string text = controls::ControlValueText(control, record);
  switch (record.type) {
    case kParamColor:
    case kParamPopup: return text;
    case kParamFixedPointSlider: return std::stod(text);  // the slider's shortest decimal
    case kParamCheckbox: return text == "true";
    default: return nullptr;
  }
}

// `startValues` may hold just some of the controls: a word it lacks starts at the control's
// default, and one it has is copied as given, without a check of its kind.
json PageControls(const std::vector<Control>& controls, const json& startValues) {
  json list = json::array();
  for (const Control& control : controls) {
    const ParamRecord& record = control.definition;
    json entry{{"word", control.word},         {"title", control.title},
               {"group", control.group},       {"type", TypeWord(record.type)},
               {"default", PageDefault(control, record)},
               {"value", startValues.contains(control.word) ? startValues[control.word] : PageDefault(control, record)}};
    if (record.type == kParamFixedPointSlider) {
      const SliderFields& slider = record.u.slider;
      entry["min"] = SliderNumber(slider.outerMin);
      entry["max"] = SliderNumber(slider.outerMax);
      entry["sliderMin"] = SliderNumber(slider.innerMin);
      entry["sliderMax"] = SliderNumber(slider.innerMax);
      entry["step"] = 0.001;
    } else if (record.type == kParamPopup) {
      json choices = json::array();
      // A choice without a text of its own shows its word, so `choiceTexts` may be shorter than
      // `choiceWords`.
      for (std::size_t i = 0; i < control.choiceWords.size(); ++i)
        choices.push_back({{"word", control.choiceWords[i]},
                           {"text", i < control.choiceTexts.size() ? control.choiceTexts[i] : control.choiceWords[i]}});
      entry["choices"] = choices;
    } else if (record.type == kParamCheckbox) {
      entry["label"] = record.u.checkbox.label ? record.u.checkbox.label : "";
    }
    list.push_back(entry);
  }
  return list;
}

// The pointer goes into `controls` itself and lasts only as long as that vector is left unchanged;
// null means no control has the word.
const Control* FindControl(const std::vector<Control>& controls, const std::string& word) {
  for (const Control& control : controls)
    if (control.word == word) return &control;
  return nullptr;
}

namespace {

// Refuses values that are not an object of the effect's controls, each a
// value of its control's kind: an unknown control first, then the first
// wrong value in slot order.
void CheckValues(const json& values, const std::vector<Control>& controls) {
  if (!values.is_object()) throw Error(ErrorKind::kInvalidArgument, "values: expected an object of controls");
  for (const auto& item : values.items())
    if (!FindControl(controls, item.key())) throw Error(ErrorKind::kInvalidArgument, "no control named " + item.key());
  for (const Control& control : controls) {
    const auto found = values.find(control.word);
    // Called only for its throw; callers make the text again once all the values have passed.
    if (found != values.end()) ValueText(control, *found);
  }
}

}  // namespace

std::vector<std::string> ControlArguments(const json& values, const std::vector<Control>& controls) {
  CheckValues(values, controls);
  std::vector<std::string> arguments;
  for (const Control& control : controls) {
    const auto found = values.find(control.word);
    if (found == values.end()) continue;
    const std::string text = ValueText(control, *found);
    // A checkbox is a switch without an argument: {"mix": 0.5, "invert": true} gives "--mix",
    // "0.5", "--invert" when `mix` comes first in the control list, and false adds nothing.
    if (control.definition.type == kParamCheckbox) {
      if (text == "on") arguments.push_back("--" + control.word);
      continue;
    }
    arguments.push_back("--" + control.word);
    arguments.push_back(text);
  }
  return arguments;
}

void ApplyValues(runtime::Host& host, const std::vector<ParamRecord>& asDefined, const json& values,
                 const std::vector<Control>& controls) {
  // Names and kinds are checked before the first record is written, so a refusal at this point
  // leaves the host unchanged.
  CheckValues(values, controls);
  // The records go back to their definitions first, so a control missing from `values` doesn't
  // keep what an earlier call set. Slots count from 1: asDefined[0] belongs to slot 1.
  for (std::size_t i = 0; i < asDefined.size(); ++i)
    if (ParamRecord* record = host.ParamBySlot(static_cast<int>(i + 1))) *record = asDefined[i];
  for (const Control& control : controls) {
    const auto found = values.find(control.word);
    if (found == values.end()) continue;
    ParamRecord* record = host.ParamBySlot(control.slot);
    if (record == nullptr) continue;
    const std::string text = ValueText(control, *found);
    if (control.definition.type == kParamCheckbox) {
      if (text == "on") record->u.checkbox.value = 1;
      continue;
    }
    controls::SetControlValue(control, *record, text, "--" + control.word + " " + text);
  }
}

namespace {

// One pass of page values as the settings file's texts.
controls::SettingsPass PassOfValues(const json& values, const std::vector<Control>& controls) {
  CheckValues(values, controls);
  controls::SettingsPass pass;
  for (const Control& control : controls) {
    const auto found = values.find(control.word);
    if (found == values.end()) continue;
    const std::string text = ValueText(control, *found);
    // Both states of a checkbox are written here, as "true" or "false", where ControlArguments
    // writes just the ticked one. Controls missing from `values` stay missing from the pass.
    pass.values.emplace_back(control.word, control.definition.type == kParamCheckbox
                                               ? (text == "on" ? "true" : "false")
                                               : text);
  }
  return pass;
}

}  // namespace

PagePasses PassesOfBody(const json& body, const std::vector<Control>& controls) {
  PagePasses result;
  const auto passes = body.find("passes");
  // A body without "passes" is a single pass made from its "values", empty when it has none;
  // kPassesFromKey is not looked at then.
  if (passes == body.end()) {
    result.passes.push_back(PassOfValues(body.value("values", json::object()), controls));
    return result;
  }
  if (!passes->is_array()) throw Error(ErrorKind::kInvalidArgument, "passes: expected a list of passes");
  for (std::size_t i = 0; i < passes->size(); ++i) {
    const json& pass = (*passes)[i];
    const std::string where = "pass " + std::to_string(i + 1);
    if (!pass.is_object()) throw Error(ErrorKind::kInvalidArgument, where + ": expected an object");
    const auto enabled = pass.find("enabled");
    if (enabled != pass.end() && !enabled->is_boolean())
      throw Error(ErrorKind::kInvalidArgument, where + ": enabled: expected true or false");
    // A pass is checked before `enabled` is heeded, so a wrong value is refused even in a disabled
    // pass. The prefix counts from 1 over the list as sent: with the first of two passes disabled,
    // an error in the other still reads "pass 2: ...".
    try {
      controls::SettingsPass settings = PassOfValues(pass.value("values", json::object()), controls);
      if (enabled == pass.end() || enabled->get<bool>()) result.passes.push_back(std::move(settings));
    } catch (const Error& error) {
      throw Error(ErrorKind::kInvalidArgument, where + ": " + error.what());
    }
  }
  const auto from = body.find(controls::kPassesFromKey);
  if (from != body.end()) {
    if (!from->is_string() || (*from != "previous" && *from != "original"))
      throw Error(ErrorKind::kInvalidArgument, "passes-from: expected previous or original");
    if (*from == "original") result.passesFrom = "original";
  }
  return result;
}

// The way back from PassOfValues. A word that appears twice keeps its later value, and an unknown
// one is refused.
json PageValuesOf(const controls::SettingsPass& pass, const std::vector<Control>& controls) {
  json values = json::object();
  for (const auto& [word, text] : pass.values) {
    const Control* control = FindControl(controls, word);
    if (control == nullptr) throw Error(ErrorKind::kInvalidArgument, "no control named " + word);
    values[word] = ParsePageValue(*control, text);
  }
  return values;
}

json ParsePageValue(const Control& control, const std::string& text) {
  const std::string given = "--" + control.word + " " + text;
  // Keyed text stays text, even for a slider; a plain value is parsed into a record first and
  // leaves as the JSON kind PageValue gives that control.
  if (controls::IsKeyed(text)) return controls::NormalisedValue(control, text, given);
  return PageValue(control, controls::ParseValue(control, text, given));
}

void SaveSettings(const std::string& path, const json& values, const std::vector<Control>& controls) {
  // Values of the wrong kind are refused before anything is written.
  const controls::SettingsPass passes[] = {PassOfValues(values, controls)};
  controls::WriteSettingsFile(path, passes, controls);
}

namespace {

// A feather's pixels, refused as the command line refuses them.
double Pixels(const json& value, const std::string& option) {
  if (!value.is_number()) throw Error(ErrorKind::kInvalidArgument, option + ": expected a number of pixels");
  const double pixels = value.get<double>();
  // NaN fails neither comparison, so only isfinite catches it. Both ends of the range are allowed.
  if (!std::isfinite(pixels) || pixels < 0 || pixels > media::kMaxFeather)
    throw Error(ErrorKind::kInvalidArgument, option + " " + value.dump() + ": expected a number of pixels from 0 to " +
                                                 std::to_string(static_cast<int>(media::kMaxFeather)));
  return pixels;
}

bool Flag(const json& body, const char* key) {
  const auto found = body.find(key);
  // Missing and null both mean false, but text such as "true" is refused rather than converted.
  if (found == body.end() || found->is_null()) return false;
  if (!found->is_boolean()) throw Error(ErrorKind::kInvalidArgument, std::string(key) + ": expected true or false");
  return found->get<bool>();
}

// The shortest decimal that reads back as `value`.
std::string Decimal(double value) {
  std::ostringstream text;
  text.precision(17);
  // Tries one more digit at a time: 12.5 prints as "1e+01" and then "12", which read back as other
  // numbers, and at three digits as "12.5", which matches. Seventeen digits are enough for any
  // finite double to read back unchanged.
  for (int digits = 1; digits <= 17; ++digits) {
    text.str("");
    text.precision(digits);
    text << value;
    if (std::stod(text.str()) == value) break;
  }
  return text.str();
}

}  // namespace

media::CompositeOptions CompositeOfBody(const json& body, const std::string& maskPath) {
  media::CompositeOptions composite;
  if (body.is_null()) return composite;
  if (!body.is_object()) throw Error(ErrorKind::kInvalidArgument, "composite: expected an object");
  const auto region = body.find("region");
  if (region != body.end() && !region->is_null()) {
    if (!region->is_string()) throw Error(ErrorKind::kInvalidArgument, "--region: expected text");
    composite.region = media::ParseRegion(region->get<std::string>(), "--region");
  }
  // Checked even when there is no region, so a bad number is refused before the value is dropped
  // at the end.
  const auto regionFeather = body.find("region-feather");
  if (regionFeather != body.end() && !regionFeather->is_null())
    composite.regionFeather = Pixels(*regionFeather, "--region-feather");
  const auto feather = body.find("feather");
  if (feather != body.end() && !feather->is_null()) composite.feather = Pixels(*feather, "--feather");
  // The body only says whether to use a mask; the path comes from `maskPath`, so asking for a mask
  // when that is empty is an error.
  if (Flag(body, "mask")) {
    if (maskPath.empty())
      throw Error(ErrorKind::kInvalidArgument, "--mask: the preview was started without one");
    composite.mask = maskPath;
  }
  // Flag runs first so that a wrong kind is refused with or without a mask; inverting without a
  // mask is then dropped.
  composite.invertMask = Flag(body, "invert-mask") && !composite.mask.empty();
  // A soft edge without a region changes nothing, as the command line
  // would refuse it: it is left out.
  if (!composite.region) composite.regionFeather = 0;
  return composite;
}

std::string RegionText(const media::Region& region) {
  std::string text = region.shape == media::Region::Shape::kRect ? "rect:" : "ellipse:";
  const double values[] = {region.a, region.b, region.c, region.d};
  // Decimal gives each number the fewest digits that keep its exact value, as in
  // "rect:0.25,0.1,0.5,0.75".
  for (int i = 0; i < 4; ++i) text += (i ? "," : "") + Decimal(values[i]);
  return text;
}

// The keys and kinds match those CompositeOfBody reads, so the page can send the object back. The
// mask goes out as a flag, not as its path, and a missing region is an explicit null.
json PageComposite(const media::CompositeOptions& composite) {
  return {{"region", composite.region ? json(RegionText(*composite.region)) : json(nullptr)},
          {"region-feather", composite.regionFeather},
          {"feather", composite.feather},
          {"mask", !composite.mask.empty()},
          {"invert-mask", composite.invertMask}};
}

// Sets only the keys that carry something: a feather of 0, an uninverted mask or a missing region
// leaves its key unset. A region feather needs its region, the same rule CompositeOfBody applies.
controls::CompositeKeys CompositeKeysOf(const media::CompositeOptions& composite) {
  controls::CompositeKeys keys;
  if (!composite.mask.empty()) keys.mask = composite.mask;
  if (composite.invertMask) keys.invertMask = true;
  if (composite.region) keys.region = RegionText(*composite.region);
  if (composite.region && composite.regionFeather > 0) keys.regionFeather = composite.regionFeather;
  if (composite.feather > 0) keys.feather = composite.feather;
  return keys;
}

}  // namespace huevane::preview
