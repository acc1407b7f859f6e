// Unit tests of the frei0r bridge's parameters, on records written here as
// an effect would add them: the names frei0r applications address them by,
// their types, defaults and explanations, and the values they take. The
// controls themselves come from the controls library (tests/controls).
#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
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
      {"Pick", F0R_PARAM_DOUBLE, 2,
       "Pick: x from 0 to 1 picks the choice round(x * 2): 0 = Red, 0.5 = Green, 1 = ; default 1; "
       "values outside 0 to 1 are clamped"},
      {"Width", F0R_PARAM_DOUBLE, 16384,
       "Width: x from 0 to 1 sets the slider to x, from 0 to 1; default 0.25 (0.25 on the slider); "
       "values outside 0 to 1 are clamped"},
      {"Edge Width", F0R_PARAM_DOUBLE, 16384,
       "Edge / Edge Width: x from 0 to 1 sets the slider to x, from 0 to 1; default 0.25 (0.25 on the slider); "
       "values outside 0 to 1 are clamped"},
      {"7 Width", F0R_PARAM_DOUBLE, 16384,
       "7 Width: x from 0 to 1 sets the slider to x, from 0 to 1; default 0.25 (0.25 on the slider); "
       "values outside 0 to 1 are clamped"},
      {"Show Matte", F0R_PARAM_BOOL, 1, "Show Matte: on or off; default on"},
      {"Parameter 9", F0R_PARAM_COLOR, 0, "Parameter 9: a colour; default #000000"},
      {"One", F0R_PARAM_DOUBLE, 0, "One: a single choice, whatever x: 0 = Only; default 0"},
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

  // A choice is picked from the choices the control has: the third,
  // textless choice of "Pick" is one; "One" has a single choice.
  double given = 1;
  Converted converted = FromFrei0r(parameters[1], &given);
  EXPECT_EQ(converted.value.number, 2);
  EXPECT_FALSE(converted.clamped);
  converted = FromFrei0r(parameters[7], &given);
  EXPECT_EQ(converted.value.number, 0);
  EXPECT_FALSE(converted.clamped);
}

// A slider from -0.5 to 2.5, usually 0 to 2: a range of 3 that starts
// below 0, so that the mapping onto it is inexact in binary.
ParamRecord OffsetSlider() {
  ParamRecord record = Record(kParamFixedPointSlider, "Gain");
  record.u.slider.outerMin = -32768;
  record.u.slider.outerMax = 163840;
  record.u.slider.innerMax = 131072;
  record.u.slider.defaultValue = 65536;
  return record;
}

ParamRecord Tolerance() {
  ParamRecord record = Slider("Hue");
  record.u.slider.outerMax = 131072;
  record.u.slider.defaultValue = 6554;
  return record;
}

TEST(Frei0rParameters, SliderExplanationsSayTheMapping) {
  const std::vector<Parameter> parameters = ParametersOf({Tolerance(), OffsetSlider()});
  EXPECT_EQ(parameters[0].explanation,
            "Hue: x from 0 to 1 sets the slider to x * 2, from 0 to 2 (usually 0 to 1: x from 0 to 0.5); default 0.05 "
            "(0.1 on the slider); "
            "values outside 0 to 1 are clamped");
  EXPECT_EQ(parameters[1].explanation,
            "Gain: x from 0 to 1 sets the slider to -0.5 + x * 3, from -0.5 to 2.5 (usually 0 to 2: x from "
            "0.166667 to 0.833333); default 0.5 (1 on the slider); values outside 0 to 1 are clamped");
}

// A frei0r double x gives the slider min + x (max - min), which reaches the
// effect as the Fixed the command line gives that decimal: the controls
// library's reading of the text, halves away from zero.
TEST(Frei0rValues, SliderValuesAreTheCommandLinesDecimals) {
  const std::vector<Parameter> parameters = ParametersOf({Tolerance(), OffsetSlider()});
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    int parameter;
    double x;
    const char* decimal;  // what a user gives `huevane render` for the same value
    Fixed fixed;
    bool clamped;
  } const rows[] = {
      {0, 0.25, "0.5", 32768, false},              // exact in binary
      {0, 1, "2", 131072, false},
      {0, 0.3, "0.6", 39322, false},               // 39321.6 rounds up
      {0, 0.1, "0.2", 13107, false},               // 13107.2 rounds down
      {0, 1.0 / 262144, "0.00000762939453125", 1, false},  // half a Fixed: away from zero
      {0, 1.5, "2", 131072, true},
      {0, -1, "0", 0, true},
      {0, nan, "0", 0, true},
      {1, 0, "-0.5", -32768, false},
      {1, 0.3, "0.4", 26214, false},               // 0.3 * 3 - 0.5 is 0.3999999999999999
      {1, 0.7, "1.6", 104858, false},
      {1, 1, "2.5", 163840, false},
  };
  for (const Row& row : rows) {
    const Parameter& p = parameters[static_cast<std::size_t>(row.parameter)];
    const Converted converted = FromFrei0r(p, &row.x);
    EXPECT_EQ(converted.value.number, row.fixed) << p.name << " " << row.x;
    EXPECT_EQ(converted.value.number, controls::ParseValue(p.control, row.decimal).u.slider.value)
        << p.name << " " << row.x << " against " << row.decimal;
    EXPECT_EQ(converted.clamped, row.clamped) << p.name << " " << row.x;
  }

  // A slider whose range ends below its start takes no decimal the command
  // line would: it keeps its minimum rather than failing.
  ParamRecord upsideDown = Slider("Down");
  upsideDown.u.slider.outerMin = 65536;
  upsideDown.u.slider.outerMax = 0;
  const std::vector<Parameter> down = ParametersOf({upsideDown});
  const double half = 0.5;
  EXPECT_EQ(FromFrei0r(down[0], &half).value.number, 65536);
}

// What an application reads back is what it sets again: every Fixed of the
// slider from -0.5 to 2.5 survives f0r_get_param_value, then
// f0r_set_param_value, and so does every choice.
TEST(Frei0rValues, ValuesReadBackSetTheSameValue) {
  const std::vector<Parameter> parameters = ParametersOf({OffsetSlider(), Popup("Pick", "A|B|C|D|E|F|G", 7, 1)});
  const SliderFields& slider = parameters[0].control.definition.u.slider;
  for (Fixed value = slider.outerMin; value <= slider.outerMax; ++value) {
    double x = -1;
    ToFrei0r(parameters[0], Value{value, {}}, &x);
    ASSERT_TRUE(x >= 0 && x <= 1) << value;
    ASSERT_EQ(FromFrei0r(parameters[0], &x).value.number, value);
  }
  for (int32_t choice = 0; choice < 7; ++choice) {
    double x = -1;
    ToFrei0r(parameters[1], Value{choice, {}}, &x);
    EXPECT_EQ(x, choice / 6.0);
    EXPECT_EQ(FromFrei0r(parameters[1], &x).value.number, choice);
    const std::string text = NormalisedText(parameters[1], Value{choice, {}});
    x = std::stod(text);
    EXPECT_EQ(FromFrei0r(parameters[1], &x).value.number, choice) << text;
  }
}

TEST(Frei0rValues, ChoicesAreTheNearestOfTheirCount) {
  const std::vector<Parameter> parameters = ParametersOf({Popup("Change", "A|B|C|D", 4, 1)});
  struct Row {
    double x;
    int32_t choice;
    bool clamped;
  } const rows[] = {
      {0, 0, false}, {0.16, 0, false}, {0.34, 1, false}, {0.5, 2, false},  // 1.5: away from zero
      {0.8, 2, false}, {0.84, 3, false}, {1, 3, false}, {3, 3, true}, {-0.1, 0, true},
  };
  for (const Row& row : rows) {
    const Converted converted = FromFrei0r(parameters[0], &row.x);
    EXPECT_EQ(converted.value.number, row.choice) << row.x;
    EXPECT_EQ(converted.clamped, row.clamped) << row.x;
  }
}

}  // namespace
}  // namespace huevane::frei0r
