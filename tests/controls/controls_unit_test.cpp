// Unit tests of the controls library: the descriptions every front-end
// builds from the effect's records (option words, captions, choices and
// their words and counts, slider ranges), and values as text both ways,
// fixed-point decimals and ParseValue, with the messages of its refusals;
// colours in the command line's forms, and the about text's markers.
#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "controls/colours.h"
#include "controls/controls.h"

namespace huevane::controls {
namespace {

// Records as an effect would add them.
ParamRecord Record(ParamType type, const char* name, const char* text = nullptr, int16_t choices = 0) {
  // Value-initialised, so whatever a caller leaves unset reads as zero; the tests below lean on
  // this for slider minimums and for a checkbox that starts at 0.
  ParamRecord record{};
  record.type = type;
  // snprintf cuts a name too long for the record's array and still terminates it.
  std::snprintf(record.name, sizeof record.name, "%s", name);
  if (type == kParamPopup) {
    // Only the pointer is stored, not the characters, so the text has to outlive the record; the
    // tests pass string literals, or nullptr for a popup without texts.
    record.u.popup.choices = text;
    record.u.popup.choiceCount = choices;
    // Choices are numbered from 1, so the zero left by initialisation would name none of them.
    record.u.popup.defaultValue = 1;
  }
  if (type == kParamCheckbox) record.u.checkbox.label = text;
  return record;
}

ParamRecord Slider(const char* name, Fixed outerMax, Fixed innerMax, Fixed defaultValue) {
  // Sets only the upper ends of the two ranges. The lower ends stay zero from Record, which is why
  // the tests expect minimums of 0. The arguments are Fixed, so 131072 is 2.0 on the slider.
  ParamRecord record = Record(kParamFixedPointSlider, name);
  record.u.slider.outerMax = outerMax;
  record.u.slider.innerMax = innerMax;
  record.u.slider.defaultValue = defaultValue;
  return record;
}

// Slider values are decimals as the slider shows them (1.0 = 65536),
// rounded to nearest; the listing shows the shortest decimal that reads back.
TEST(SliderValues, DecimalsRoundToNearestFixed) {
  struct Row {
    const char* text;
    // Empty where ParseFixed must refuse the text.
    std::optional<Fixed> value;
  };
  // 0.1 * 65536 is 6553.6, which rounds to 6554. The two tiny values lie on either side of half a
  // step: 0.0000076 * 65536 is about 0.498 and gives 0, while 0.0000077 * 65536 is about 0.505 and
  // gives 1. The refused texts include a leading blank, trailing characters, nan and inf, and
  // 1e10, which is a proper number but beyond the range of Fixed.
  const Row rows[] = {
      {"0.1", 6554}, {"1", 65536}, {"0.5", 32768}, {"2", 131072}, {"0.03125", 2048},
      {"-0.25", -16384}, {"0.0000076", 0}, {"0.0000077", 1}, {"1e-1", 6554},
      {"", {}}, {"half", {}}, {"0.1x", {}}, {" 0.1", {}}, {"nan", {}}, {"inf", {}}, {"1e10", {}},
  };
  for (const Row& row : rows) EXPECT_EQ(ParseFixed(row.text), row.value) << row.text;
  for (Fixed value : {0, 1, 6554, 32768, 65536, 131072, 12345})
    EXPECT_EQ(ParseFixed(FormatFixed(value)), value) << value;
  // 6554 / 65536 is really 0.100006..., but "0.1" already rounds back to 6554, so the shorter text
  // is enough.
  EXPECT_EQ(FormatFixed(6554), "0.1");
  EXPECT_EQ(FormatFixed(131072), "2");
}

// Front-ends that take sliders as doubles in the slider's units (frei0r)
// convert with these, and get the same Fixed as the decimal text would.
TEST(SliderValues, UnitsAsDoublesBothWays) {
  struct Row {
    double units;
    Fixed fixed;
    const char* what;
  };
  // 0.5 / 65536 is exact in binary, so these rows test true ties: rounding to even would give 0
  // where 1 and -1 are expected. Out-of-range doubles are clamped to the ends of Fixed, whereas
  // ParseFixed refuses the same 1e10 as text.
  const Row rows[] = {
      {0.1, 6554, "to the nearest Fixed"},
      {0.5 / 65536, 1, "a half step away from zero"},
      {-0.5 / 65536, -1, "a negative half step away from zero"},
      {-0.25, -16384, "negative"},
      {1e10, std::numeric_limits<Fixed>::max(), "above the Fixed range: its top"},
      {-1e10, std::numeric_limits<Fixed>::min(), "below the Fixed range: its bottom"},
  };
  for (const Row& row : rows) EXPECT_EQ(NearestFixed(row.units), row.fixed) << row.what;
  // Dividing by 65536 changes only a double's exponent, so no bits are lost and even the two
  // extremes must come back unchanged.
  for (Fixed value : {0, 1, -1, 6554, 131072, std::numeric_limits<Fixed>::min(), std::numeric_limits<Fixed>::max()})
    EXPECT_EQ(NearestFixed(ToUnits(value)), value) << value;

  const std::vector<Control> controls = ControlsOf({Slider("Hue", 131072, 65536, 6554), Record(kParamColor, "To")});
  // The outer range becomes min and max (131072 / 65536 = 2), the inner one usualMin and usualMax
  // (65536 / 65536 = 1).
  const SliderUnits units = SliderUnitsOf(controls[0]);
  EXPECT_EQ(units.min, 0);
  EXPECT_EQ(units.max, 2);
  EXPECT_EQ(units.usualMin, 0);
  EXPECT_EQ(units.usualMax, 1);
  EXPECT_EQ(units.defaultValue, 6554 / 65536.0);
  // Asking a colour control for slider units is allowed and yields zeros, so a caller need not
  // check the kind first.
  EXPECT_EQ(SliderUnitsOf(controls[1]).max, 0) << "not a slider";
}

TEST(ColourText, HexWithoutTheName) {
  // Pixel8 lists alpha first, then red, green and blue: {255, 0, 255, 255} is opaque 00ffff.
  EXPECT_EQ(HexColour({255, 0, 255, 255}), "#00ffff") << "FormatColour adds (aqua)";
  EXPECT_EQ(HexColour({0, 171, 205, 239}), "#abcdef") << "lower-case; alpha is not written";
}

// A word is normally the last word of the name, or of the label when the name is blank: "Change
// By" gives by, "View Correction Matte" gives matte. Inside a group the group's name is appended,
// so Hue under Tolerance becomes hue-tolerance.
TEST(ControlNames, OptionWordsComeFromTheRecords) {
  const std::vector<ParamRecord> records = {
      Record(kParamColor, "From"),
      Record(kParamPopup, "Change By", "Setting To Color|Transforming To Color", 2),
      Record(kParamGroupOpen, "Tolerance"),
      Record(kParamFixedPointSlider, "Hue"),
      Record(kParamGroupClose, ""),
      Record(kParamFixedPointSlider, " Softness "),
      Record(kParamCheckbox, " ", "View Correction Matte"),
  };
  const std::vector<Control> controls = ControlsOf(records);
  // Fatal on a mismatch, because the loop below runs to controls.size() and would read past the
  // end of the expected table if there were more controls.
  ASSERT_EQ(controls.size(), 5u) << "groups are not controls";
  struct Expected {
    // The record's position counted from 1, with group records included: Hue is the third control
    // but the fourth record, so its slot is 4.
    int slot;
    const char* word;
    Kind kind;
    const char* title;
    const char* caption;
  } const expected[] = {
      {1, "from", Kind::kColour, "From", "From"},
      {2, "by", Kind::kChoice, "Change By", "Change By"},
      {4, "hue-tolerance", Kind::kSlider, "Hue", "Hue"},
      {6, "softness", Kind::kSlider, "Softness", "Softness"},
      {7, "matte", Kind::kCheckbox, "", "View Correction Matte"},
  };
  for (std::size_t i = 0; i < controls.size(); ++i) {
    EXPECT_EQ(controls[i].slot, expected[i].slot);
    EXPECT_EQ(controls[i].word, expected[i].word);
    EXPECT_EQ(controls[i].kind, expected[i].kind) << expected[i].word;
    EXPECT_EQ(controls[i].title, expected[i].title) << "blanks trimmed";
    EXPECT_EQ(controls[i].caption, expected[i].caption) << "a nameless checkbox shows its label";
  }
  EXPECT_EQ(controls[2].group, "Tolerance");
  EXPECT_EQ(controls[3].group, "") << "the group ended";
}

// All three sliders would be called width, so each falls back to its whole name. That settles
// edge-width, but the two Blur Width records still clash, and both take their slot as a suffix,
// not just the later one. A blank name leaves nothing to build a word from, hence param-4.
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
  EXPECT_EQ(controls[3].caption, "") << "nothing to show: the front-end names it";
}

// A popup has as many choices as its record counts, at least one (its value
// always names a choice); each has a word, and the text the effect gives it
// if any.
TEST(ControlNames, ChoiceWordsAndCounts) {
  struct Row {
    const char* choices;
    int16_t count;
    std::vector<std::string> words;
    std::vector<std::string> texts;  // ChoiceText of each, from 1
    const char* what;
  };
  // The first row's fourth choice contains hue, lightness and saturation, which covers the words
  // of the other three, so it becomes all. In the second row both choices end in "To Color", which
  // tells them apart in no way and is dropped. The later rows set the count against the number of
  // texts: the count decides how many choices there are, with a floor of one, and missing texts
  // read as empty.
  const Row rows[] = {
      {"Hue|Hue & Lightness|Hue & Saturation|Hue, Lightness & Saturation", 4,
       {"hue", "hue-lightness", "hue-saturation", "all"},
       {"Hue", "Hue & Lightness", "Hue & Saturation", "Hue, Lightness & Saturation"},
       "the choice holding every other's words is all"},
      {"Setting To Color|Transforming To Color", 2, {"setting", "transforming"},
       {"Setting To Color", "Transforming To Color"}, "words every choice ends with are dropped"},
      {"Fast|Fast", 2, {"1", "2"}, {"Fast", "Fast"}, "choices of the same words are known by number"},
      {"Red|Green", 3, {"red", "green", "3"}, {"Red", "Green", ""}, "a choice without a text is known by number"},
      {"Red|Red Green", 2, {"red", "red-green"}, {"Red", "Red Green"}, "two choices have no all"},
      {"Red|Green|Blue", 2, {"red", "green"}, {"Red", "Green"}, "texts past the count are no choices"},
      {"Red|Green", 0, {"red"}, {"Red"}, "a count of none is one choice"},
      {"Red|Green", -4, {"red"}, {"Red"}, "a negative count is one choice"},
      {nullptr, 2, {"1", "2"}, {"", ""}, "no texts at all"},
  };
  for (const Row& row : rows) {
    const std::vector<Control> controls = ControlsOf({Record(kParamPopup, "Pick", row.choices, row.count)});
    ASSERT_EQ(controls.size(), 1u);
    EXPECT_EQ(controls[0].choiceWords, row.words) << row.what;
    // Fatal on a mismatch, since the loop below indexes row.texts by choice number and needs a
    // text for each.
    ASSERT_EQ(ChoiceCount(controls[0]), static_cast<int>(row.words.size())) << row.what;
    for (int i = 1; i <= ChoiceCount(controls[0]); ++i)
      EXPECT_EQ(ChoiceText(controls[0], i), row.texts[static_cast<std::size_t>(i - 1)]) << row.what << ", " << i;
    // Numbers just outside 1 to ChoiceCount give an empty text instead of reaching beyond the
    // list.
    EXPECT_EQ(ChoiceText(controls[0], 0), "") << "no choice 0";
    EXPECT_EQ(ChoiceText(controls[0], ChoiceCount(controls[0]) + 1), "") << "no choice past the last";
  }
  EXPECT_EQ(ChoiceCount(ControlsOf({Record(kParamColor, "To")})[0]), 0) << "not a popup";
}

// A front-end that can show only the choices (frei0r) takes the nearest;
// the command line's listing shows the record's own default.
TEST(ControlNames, DefaultChoiceIsAChoice) {
  struct Row {
    int16_t given;
    int choice;
    const char* text;
  } const rows[] = {{1, 1, "a"}, {3, 3, "c"}, {0, 1, "0"}, {-2, 1, "-2"}, {9, 3, "9"}};
  // DefaultChoice clamps into 1 to 3, so 0 and -2 become 1 and 9 becomes 3. DefaultText does not
  // clamp: it gives the choice's word where there is one and otherwise the raw number, so 9 stays
  // "9".
  for (const Row& row : rows) {
    ParamRecord record = Record(kParamPopup, "Pick", "A|B|C", 3);
    record.u.popup.defaultValue = row.given;
    const Control control = ControlsOf({record})[0];
    EXPECT_EQ(DefaultChoice(control), row.choice) << row.given;
    EXPECT_EQ(DefaultText(control), row.text) << row.given;
  }
}

// The controls of an effect like ours, for the values below.
std::vector<Control> ValueControls() {
  ParamRecord from = Record(kParamColor, "From");
  // Alpha 200 differs from the 255 that ParseColour gives, so a test can tell whether the
  // default's alpha was kept or overwritten.
  from.u.color.defaultValue = {200, 255, 255, 255};
  ParamRecord matte = Record(kParamCheckbox, " ", "View Correction Matte");
  // The tests index the result as 0 from, 1 change, 2 hue-tolerance, 3 matte. The group records
  // take no index, but they do supply the "-tolerance" in the slider's word.
  return ControlsOf({
      from,
      Record(kParamPopup, "Change", "Hue|Hue & Lightness|Hue & Saturation|Hue, Lightness & Saturation", 4),
      Record(kParamGroupOpen, "Tolerance"),
      Slider("Hue", 131072, 65536, 6554),
      Record(kParamGroupClose, ""),
      matte,
  });
}

// ParseValue reads a value as the command line, the settings files and the
// preview take it, with no option parser; what it refuses it names, with
// what the control accepts.
TEST(ParseValue, AcceptsWhatTheCommandLineTakes) {
  const std::vector<Control> controls = ValueControls();
  const Control& from = controls[0];
  const Control& change = controls[1];
  const Control& hue = controls[2];
  const Control& matte = controls[3];
  struct Row {
    // A reference into the vector above, which must therefore stay alive and unresized while the
    // rows are in use.
    const Control& control;
    const char* text;
    int32_t number;  // popup choice from 1, slider Fixed, checkbox 0 or 1; colours 0xRRGGBB
    const char* readBack;  // ControlValueText of the value
  };
  // A choice can be given by its word in either case, by its full text or by its number from 1.
  // The read-back column holds the one normal form, so "orange" returns as #ffa500 and "on" as
  // true.
  const Row rows[] = {
      {from, "#ff8000", 0xff8000, "#ff8000"},
      {from, "orange", 0xffa500, "#ffa500"},
      {from, "255,128,0", 0xff8000, "#ff8000"},
      {change, "hue-lightness", 2, "hue-lightness"},
      {change, "HUE-SATURATION", 3, "hue-saturation"},
      {change, "Hue, Lightness & Saturation", 4, "all"},
      {change, "all", 4, "all"},
      {change, "1", 1, "hue"},
      {hue, "0.5", 32768, "0.5"},
      {hue, "2", 131072, "2"},
      {hue, "0", 0, "0"},
      {hue, "1e-1", 6554, "0.1"},
      {matte, "true", 1, "true"},
      {matte, "on", 1, "true"},
      {matte, "1", 1, "true"},
      {matte, "false", 0, "false"},
      {matte, "off", 0, "false"},
      {matte, "0", 0, "false"},
  };
  for (const Row& row : rows) {
    const std::string what = row.control.word + " " + row.text;
    const ParamRecord value = ParseValue(row.control, row.text);
    EXPECT_EQ(value.type, row.control.definition.type) << what;
    int32_t number = 0;
    // Each kind keeps its value in a different member of the record, so the kind decides which one
    // is read.
    switch (row.control.kind) {
      case Kind::kColour: {
        const Pixel8 colour = value.u.color.value;
        // Packs the channels as 0xRRGGBB: 255, 128, 0 becomes 0xff0000 | 0x8000 | 0, which is
        // 0xff8000.
        number = colour.red << 16 | colour.green << 8 | colour.blue;
        EXPECT_EQ(colour.alpha, 200) << what << ": the default's alpha is kept";
        EXPECT_EQ(value.u.color.defaultValue.alpha, 200) << what;
        break;
      }
      case Kind::kChoice: number = value.u.popup.value; break;
      case Kind::kSlider:
        number = value.u.slider.value;
        EXPECT_EQ(value.u.slider.outerMax, 131072) << what << ": the rest of the record is the definition's";
        break;
      case Kind::kCheckbox: number = value.u.checkbox.value; break;
    }
    EXPECT_EQ(number, row.number) << what;
    EXPECT_EQ(ControlValueText(row.control, value), row.readBack) << what;
    // What ControlValueText writes, ParseValue reads back to the same value.
    const ParamRecord again = ParseValue(row.control, ControlValueText(row.control, value));
    // Comparing the normal forms is enough here: "orange" was written as #ffa500, and parsing that
    // must give #ffa500 again.
    EXPECT_EQ(ControlValueText(row.control, again), row.readBack) << what;
  }
}

TEST(ParseValue, RefusalsSayWhatTheControlAccepts) {
  const std::vector<Control> controls = ValueControls();
  struct Row {
    // Index into the controls made by ValueControls.
    std::size_t control;
    const char* text;
    const char* message;  // the whole message, or its start where it ends in "..."
  };
  // The slider's limit of 2 is its outer maximum, 131072 / 65536, not the inner one of 1. -0.0001
  // is about -6.6 steps, so it does not round to an acceptable 0. The blank in " 0.1" is echoed as
  // given, which puts two spaces in that message. Choice numbers run from 1 to 4, so 0 and 5 are
  // both refused.
  const Row rows[] = {
      {0, "bluish", "--from bluish: not a colour (use #rrggbb, #rgb, r,g,b, rgb(), hsl() or a CSS colour name)"},
      {0, "#ff000080", "--from #ff000080: not a colour: alpha 80: only opaque..."},
      {1, "sideways",
       "--change sideways: expected one of hue (\"Hue\"), hue-lightness (\"Hue & Lightness\"), hue-saturation "
       "(\"Hue & Saturation\"), all (\"Hue, Lightness & Saturation\")"},
      {1, "0", "--change 0: expected one of hue..."},
      {1, "5", "--change 5: expected one of hue..."},
      {1, "", "--change : expected one of hue..."},
      {2, "2.01", "--hue-tolerance 2.01: out of range 0 to 2"},
      {2, "-0.0001", "--hue-tolerance -0.0001: out of range 0 to 2"},
      {2, "half", "--hue-tolerance half: not a decimal number"},
      {2, " 0.1", "--hue-tolerance  0.1: not a decimal number"},
      {3, "yes", "--matte yes: expected true or false"},
      {3, "", "--matte : expected true or false"},
  };
  for (const Row& row : rows) {
    const Control& control = controls[row.control];
    std::string expected = row.message;
    const bool prefix = expected.ends_with("...");
    // Removes the three dots, leaving just the start that the message has to match.
    if (prefix) expected.resize(expected.size() - 3);
    try {
      ParseValue(control, row.text);
      // Reached only if ParseValue did not throw. The failure is not fatal, so the remaining rows
      // are still checked.
      ADD_FAILURE() << "accepted " << control.word << " " << row.text;
    } catch (const Error& error) {
      EXPECT_EQ(error.kind(), ErrorKind::kInvalidArgument) << row.message;
      const std::string message = error.what();
      if (prefix) {
        EXPECT_TRUE(message.starts_with(expected)) << message;
      } else {
        EXPECT_EQ(message, expected);
      }
    }
  }
  // The caller says what was given, as a settings file names its pass.
  try {
    // The third argument replaces the default "--word value" at the head of the message; the
    // reason follows it after a colon.
    ParseValue(controls[2], "3", "s.json: pass 2: hue-tolerance 3");
    ADD_FAILURE() << "accepted 3";
  } catch (const Error& error) {
    EXPECT_STREQ(error.what(), "s.json: pass 2: hue-tolerance 3: out of range 0 to 2");
  }
}

// SetControlValue writes what ParseValue reads into a record of its own,
// and a refused value leaves the record as it was.
TEST(ParseValue, SetControlValueWritesIntoTheRecord) {
  const std::vector<Control> controls = ValueControls();
  ParamRecord record = controls[2].definition;
  // A value that is neither the default 6554 nor the expected 32768, so the write is visible.
  record.u.slider.value = 100;
  SetControlValue(controls[2], record, "0.5", "--hue-tolerance 0.5");
  EXPECT_EQ(record.u.slider.value, 32768);
  EXPECT_THROW(SetControlValue(controls[2], record, "9", "--hue-tolerance 9"), Error);
  // Still 0.5 from the earlier call: 9 is above the maximum of 2, and the refusal comes before
  // anything is written.
  EXPECT_EQ(record.u.slider.value, 32768);

  ParamRecord colour = controls[0].definition;
  // The control's own definition has alpha 200, so the 77 expected below can only have come from
  // the record passed in.
  colour.u.color.defaultValue.alpha = 77;
  SetControlValue(controls[0], colour, "#010203", "--from #010203");
  EXPECT_EQ(colour.u.color.value.alpha, 77) << "the record's own default alpha";
  EXPECT_EQ(colour.u.color.value.blue, 3);

  ParamRecord other = controls[3].definition;  // CopyValue between records of one type only
  // The slider value 1 is 65536 as Fixed. Since the target is a checkbox, nothing may be copied
  // and its value stays at the initial 0.
  CopyValue(ParseValue(controls[2], "1"), other);
  EXPECT_EQ(other.u.checkbox.value, 0);
}

// Colours in the three forms the command line has always taken.
TEST(Colours, ParsesTheThreeForms) {
  struct Row {
    const char* text;
    std::optional<uint32_t> rgb;  // 0xRRGGBB
  };
  // Hex digits and names ignore case. A hex colour with five or seven digits is refused, and so is
  // "#-f8000", whose six characters include a sign that a general number parser might accept.
  // Decimal channels stop at 255 and allow no blanks or empty fields. A name must match as a
  // whole: yellowgreen is not cut to yellow, and reddish is not taken as red.
  const Row rows[] = {
      {"#ff8000", 0xff8000}, {"#FF8000", 0xff8000}, {"255,128,0", 0xff8000}, {"0,0,0", 0x000000},
      {"red", 0xff0000},     {"RebeccaPurple", 0x663399}, {"grey", 0x808080}, {"yellowgreen", 0x9acd32},
      {"#ff800", {}},        {"#ff80000", {}}, {"#gg8000", {}}, {"#-f8000", {}}, {"256,0,0", {}},
      {"1,2", {}},           {"1,2,3,4", {}}, {"1, 2,3", {}}, {",,", {}}, {"reddish", {}}, {"", {}},
  };
  for (const Row& row : rows) {
    const std::optional<Pixel8> colour = ParseColour(row.text);
    // Fatal on a mismatch, because the comparison below dereferences both optionals.
    ASSERT_EQ(colour.has_value(), row.rgb.has_value()) << row.text;
    if (!colour) continue;
    EXPECT_EQ(colour->alpha, 255) << row.text;
    EXPECT_EQ(uint32_t{colour->red} << 16 | uint32_t{colour->green} << 8 | colour->blue, *row.rgb) << row.text;
  }
  // The name is added only when the colour has one exactly; 010203 has none and stays plain hex.
  EXPECT_EQ(FormatColour({255, 0, 255, 255}), "#00ffff (aqua)");
  EXPECT_EQ(FormatColour({255, 1, 2, 3}), "#010203");
}

TEST(AboutText, MarkersBecomeWhatTheyStandFor) {
  // Each #{cr} becomes a newline, so two make a blank line. The year is passed in, which keeps the
  // result independent of the clock. The unfinished "#{c" at the end matches no marker and is left
  // as it stands.
  EXPECT_EQ(ExpandAboutMarkers("A, v1.0#{cr}#{cr}#{copy} 2020-{{*CopyYear*}} B#{c", 2031),
            "A, v1.0\n\n\u00a9 2020-2031 B#{c");
}

}  // namespace
}  // namespace huevane::controls
