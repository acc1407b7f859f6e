#include "preview/values.h"

#include "base/error.h"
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
  ParamRecord defaults = record;
  controls::SetControlDefault(defaults);
  return PageValue(control, defaults);
}

// The text a value is typed as on the command line.
std::string ValueText(const Control& control, const json& value) {
  const std::string where = "--" + control.word;
  switch (control.definition.type) {
    case kParamFixedPointSlider:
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

json PageControls(const std::vector<Control>& controls, const json& startValues) {
  json list = json::array();
  for (const Control& control : controls) {
    const ParamRecord& record = control.definition;
    json entry{{"word", control.word},         {"title", control.title},
               {"group", control.group},       {"type", TypeWord(record.type)},
               {"default", PageDefault(control, record)}, {"value", startValues[control.word]}};
    if (record.type == kParamFixedPointSlider) {
      const SliderFields& slider = record.u.slider;
      entry["min"] = SliderNumber(slider.outerMin);
      entry["max"] = SliderNumber(slider.outerMax);
      entry["sliderMin"] = SliderNumber(slider.innerMin);
      entry["sliderMax"] = SliderNumber(slider.innerMax);
      entry["step"] = 0.001;
    } else if (record.type == kParamPopup) {
      json choices = json::array();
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
  CheckValues(values, controls);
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

void SaveSettings(const std::string& path, const json& values, const std::vector<Control>& controls) {
  // Values of the wrong kind are refused before anything is written.
  CheckValues(values, controls);
  controls::SettingsPass pass;
  for (const Control& control : controls) {
    const auto found = values.find(control.word);
    if (found == values.end()) continue;
    const std::string text = ValueText(control, *found);
    pass.values.emplace_back(control.word, control.definition.type == kParamCheckbox
                                               ? (text == "on" ? "true" : "false")
                                               : text);
  }
  const controls::SettingsPass passes[] = {pass};
  controls::WriteSettingsFile(path, passes, controls);
}

}  // namespace huevane::preview
