// Unit tests of the controls library: colours as a user writes them,
// slider values as text both ways, the option words ControlsOf takes from
// the effect's records, and the about text's markers.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "controls/colours.h"
#include "controls/controls.h"

namespace huevane::controls {
namespace {

TEST(Colours, ParsesTheThreeForms) {
  struct Row {
    const char* text;
    std::optional<uint32_t> rgb;  // 0xRRGGBB
  };
  const Row rows[] = {
      {"#ff8000", 0xff8000}, {"#FF8000", 0xff8000}, {"255,128,0", 0xff8000}, {"0,0,0", 0x000000},
      {"red", 0xff0000},     {"RebeccaPurple", 0x663399}, {"grey", 0x808080}, {"yellowgreen", 0x9acd32},
      {"#ff800", {}},        {"#ff80000", {}}, {"#gg8000", {}}, {"#-f8000", {}}, {"256,0,0", {}},
      {"1,2", {}},           {"1,2,3,4", {}}, {"1, 2,3", {}}, {",,", {}}, {"reddish", {}}, {"", {}},
  };
  for (const Row& row : rows) {
    const std::optional<Pixel8> colour = ParseColour(row.text);
    ASSERT_EQ(colour.has_value(), row.rgb.has_value()) << row.text;
    if (!colour) continue;
    EXPECT_EQ(colour->alpha, 255) << row.text;
    EXPECT_EQ(uint32_t{colour->red} << 16 | uint32_t{colour->green} << 8 | colour->blue, *row.rgb) << row.text;
  }
  EXPECT_EQ(FormatColour({255, 0, 255, 255}), "#00ffff (aqua)");
  EXPECT_EQ(FormatColour({255, 1, 2, 3}), "#010203");
}

// Slider values are decimals as the slider shows them (1.0 = 65536),
// rounded to nearest; the listing shows the shortest decimal that reads back.
TEST(SliderValues, DecimalsRoundToNearestFixed) {
  struct Row {
    const char* text;
    std::optional<Fixed> value;
  };
  const Row rows[] = {
      {"0.1", 6554}, {"1", 65536}, {"0.5", 32768}, {"2", 131072}, {"0.03125", 2048},
      {"-0.25", -16384}, {"0.0000076", 0}, {"0.0000077", 1}, {"1e-1", 6554},
      {"", {}}, {"half", {}}, {"0.1x", {}}, {" 0.1", {}}, {"nan", {}}, {"inf", {}}, {"1e10", {}},
  };
  for (const Row& row : rows) EXPECT_EQ(ParseFixed(row.text), row.value) << row.text;
  for (Fixed value : {0, 1, 6554, 32768, 65536, 131072, 12345})
    EXPECT_EQ(ParseFixed(FormatFixed(value)), value) << value;
  EXPECT_EQ(FormatFixed(6554), "0.1");
  EXPECT_EQ(FormatFixed(131072), "2");
}

// Records as an effect would add them, for the naming rule of ControlsOf.
ParamRecord Record(ParamType type, const char* name, const char* text = nullptr, int16_t choices = 0) {
  ParamRecord record{};
  record.type = type;
  std::snprintf(record.name, sizeof record.name, "%s", name);
  if (type == kParamPopup) {
    record.u.popup.choices = text;
    record.u.popup.choiceCount = choices;
  }
  if (type == kParamCheckbox) record.u.checkbox.label = text;
  return record;
}

TEST(ControlNames, OptionWordsComeFromTheRecords) {
  const std::vector<ParamRecord> records = {
      Record(kParamColor, "From"),
      Record(kParamPopup, "Change By", "Setting To Color|Transforming To Color", 2),
      Record(kParamGroupOpen, "Tolerance"),
      Record(kParamFixedPointSlider, "Hue"),
      Record(kParamGroupClose, ""),
      Record(kParamFixedPointSlider, "Softness"),
      Record(kParamCheckbox, " ", "View Correction Matte"),
  };
  const std::vector<Control> controls = ControlsOf(records);
  ASSERT_EQ(controls.size(), 5u) << "groups are not controls";
  const std::pair<int, const char*> expected[] = {
      {1, "from"}, {2, "by"}, {4, "hue-tolerance"}, {6, "softness"}, {7, "matte"}};
  for (std::size_t i = 0; i < controls.size(); ++i) {
    EXPECT_EQ(controls[i].slot, expected[i].first);
    EXPECT_EQ(controls[i].word, expected[i].second);
  }
  EXPECT_EQ(controls[2].group, "Tolerance");
  EXPECT_EQ(controls[3].group, "") << "the group ended";
}

TEST(ControlNames, ClashingWordsFallBackToTheWholeNameThenTheSlot) {
  const std::vector<Control> controls = ControlsOf({
      Record(kParamFixedPointSlider, "Edge Width"),
      Record(kParamFixedPointSlider, "Blur Width"),
      Record(kParamFixedPointSlider, "Blur Width"),
      Record(kParamColor, "  "),
  });
  ASSERT_EQ(controls.size(), 4u);
  EXPECT_EQ(controls[0].word, "edge-width");
  EXPECT_EQ(controls[1].word, "blur-width-2");
  EXPECT_EQ(controls[2].word, "blur-width-3");
  EXPECT_EQ(controls[3].word, "param-4");
}

TEST(ControlNames, ChoiceWords) {
  struct Row {
    const char* choices;
    int16_t count;
    std::vector<std::string> words;
    const char* what;
  };
  const Row rows[] = {
      {"Hue|Hue & Lightness|Hue & Saturation|Hue, Lightness & Saturation", 4,
       {"hue", "hue-lightness", "hue-saturation", "all"}, "the choice holding every other's words is all"},
      {"Setting To Color|Transforming To Color", 2, {"setting", "transforming"},
       "words every choice ends with are dropped"},
      {"Fast|Fast", 2, {"1", "2"}, "choices of the same words are known by number"},
      {"Red|Green", 3, {"red", "green", "3"}, "a choice without a text is known by number"},
      {"Red|Red Green", 2, {"red", "red-green"}, "two choices have no all"},
  };
  for (const Row& row : rows) {
    const std::vector<Control> controls = ControlsOf({Record(kParamPopup, "Pick", row.choices, row.count)});
    ASSERT_EQ(controls.size(), 1u);
    EXPECT_EQ(controls[0].choiceWords, row.words) << row.what;
  }
}

TEST(AboutText, MarkersBecomeWhatTheyStandFor) {
  EXPECT_EQ(ExpandAboutMarkers("A, v1.0#{cr}#{cr}#{copy} 2020-{{*CopyYear*}} B#{c", 2031),
            "A, v1.0\n\n\u00a9 2020-2031 B#{c");
}

}  // namespace
}  // namespace huevane::controls
