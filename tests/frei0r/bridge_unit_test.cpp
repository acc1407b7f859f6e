// Unit tests of the frei0r bridge's parameters, on records written here as
// an effect would add them: the names frei0r applications address them by,
// their types, defaults and explanations, and the values they take. The
// controls themselves come from the controls library (tests/controls).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "frei0r/bridge.h"

namespace huevane::frei0r {
namespace {

ParamRecord Record(ParamType type, const char* name) {
  ParamRecord record{};
  record.type = type;
  std::snprintf(record.name, sizeof record.name, "%s", name);
  return record;
}

ParamRecord Popup(const char* name, const char* choices, int16_t count, int16_t defaultValue) {
  ParamRecord record = Record(kParamPopup, name);
  record.u.popup.choices = choices;
  record.u.popup.choiceCount = count;
  record.u.popup.defaultValue = defaultValue;
  return record;
}

ParamRecord Slider(const char* name) {
  ParamRecord record = Record(kParamFixedPointSlider, name);
  record.u.slider.outerMax = record.u.slider.innerMax = 65536;
  record.u.slider.defaultValue = 16384;
  return record;
}

TEST(Frei0rParameters, NamesTypesAndDefaultsFromTheControls) {
  ParamRecord from = Record(kParamColor, "From");
  from.u.color.defaultValue = {255, 1, 2, 3};
  ParamRecord matte = Record(kParamCheckbox, " ");
  matte.u.checkbox.label = " Show Matte ";
  matte.u.checkbox.defaultValue = 1;
  const std::vector<Parameter> parameters = ParametersOf({
      from,                                 // 1
      Popup("Pick", "Red|Green", 3, 9),     // 2: a third choice without a text, a default past the last
      Slider("Width"),                      // 3
      Record(kParamGroupOpen, "Edge"),      // 4
      Slider("Width"),                      // 5: the name the slider before has, in a group
      Record(kParamGroupClose, ""),         // 6
      Slider("Width"),                      // 7: the same name outside any group
      matte,                                // 8
      Record(kParamColor, "  "),            // 9: nameless
      Popup("One", "Only|Never", 0, 1),     // 10: no choices counted
  });
  struct Expected {
    const char* name;
    int type;
    int32_t defaultNumber;
    const char* explanation;
  } const expected[] = {
      {"From", F0R_PARAM_COLOR, 0, "From: a colour; default #010203"},
      {"Pick", F0R_PARAM_DOUBLE, 2, "Pick, a choice by its index: 0 = Red, 1 = Green, 2 = ; default 2"},
      {"Width", F0R_PARAM_DOUBLE, 16384,
       "Width, in the slider's own units: 0 to 1; default 0.25; values outside the range are clamped"},
      {"Edge Width", F0R_PARAM_DOUBLE, 16384,
       "Edge / Edge Width, in the slider's own units: 0 to 1; default 0.25; values outside the range are clamped"},
      {"7 Width", F0R_PARAM_DOUBLE, 16384,
       "7 Width, in the slider's own units: 0 to 1; default 0.25; values outside the range are clamped"},
      {"Show Matte", F0R_PARAM_BOOL, 1, "Show Matte: on or off; default on"},
      {"Parameter 9", F0R_PARAM_COLOR, 0, "Parameter 9: a colour; default #000000"},
      {"One", F0R_PARAM_DOUBLE, 0, "One, a choice by its index: 0 = Only; default 0"},
  };
  ASSERT_EQ(parameters.size(), std::size(expected));
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    EXPECT_EQ(parameters[i].name, expected[i].name) << i;
    EXPECT_EQ(parameters[i].type, expected[i].type) << expected[i].name;
    EXPECT_EQ(parameters[i].defaultValue.number, expected[i].defaultNumber) << expected[i].name;
    EXPECT_EQ(parameters[i].explanation, expected[i].explanation);
  }
  EXPECT_EQ(parameters[0].defaultValue.colour.alpha, 255);
  EXPECT_EQ(parameters[0].defaultValue.colour.blue, 3);
  EXPECT_EQ(parameters[3].control.slot, 5);

  // A choice index is clamped to the choices the control has: the third,
  // textless choice of "Pick" is one; "One" has a single choice.
  double given = 7;
  Converted converted = FromFrei0r(parameters[1], &given);
  EXPECT_EQ(converted.value.number, 2);
  EXPECT_TRUE(converted.clamped);
  converted = FromFrei0r(parameters[7], &given);
  EXPECT_EQ(converted.value.number, 0);
  EXPECT_TRUE(converted.clamped);
  given = 0.6;
  converted = FromFrei0r(parameters[2], &given);
  EXPECT_EQ(converted.value.number, 39322) << "the nearest Fixed";
  EXPECT_FALSE(converted.clamped);
  double back = 0;
  ToFrei0r(parameters[2], converted.value, &back);
  EXPECT_EQ(back, 39322 / 65536.0);
}

}  // namespace
}  // namespace huevane::frei0r
