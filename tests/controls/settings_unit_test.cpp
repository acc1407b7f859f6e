// Unit tests of the pieces the command line, the settings files and the
// preview share: the colour parser, the nearest-word suggestion and the
// settings file format, checked against the controls the built effect
// defines.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "controls/colours.h"
#include "controls/settings_file.h"
#include "controls/suggestions.h"
#include "runtime/host.h"

namespace huevane::controls {
namespace {

// Checks three text parsers by running tables of input and expected result through them, so a new
// case is usually just a new row. The colour and suggestion tests are plain function calls. The
// settings tests share one loaded effect and one host, set up once for the suite, because the
// parser takes its keys, ranges and choices from the controls that effect defines. Good files are
// parsed, written and parsed again, bad ones must throw with a message naming the place, and the
// last test sends passes through the host's records and reads them back.
uint32_t Rgb(const Pixel8& colour) {
  return uint32_t{colour.red} << 16 | uint32_t{colour.green} << 8 | colour.blue;
}

TEST(Colours, CssFormsOfOpaqueColours) {
  struct Row {
    const char* text;
    uint32_t rgb;
    const char* what;
  };
  // Worked values: "#f80" gives ff, 88, 00. In "hsl(0.5turn, 100%, 25%)" the hue is 180 degrees
  // and green and blue come to 127.5 each, which rounds up to 128, or 0x80. 200 gradians are also
  // 180 degrees, and the hues -120 and 480 wrap to 240 and 120.
  const Row rows[] = {
      {"#f80", 0xff8800, "short hex: each digit doubled"},
      {"#F80F", 0xff8800, "short hex with opaque alpha"},
      {"#ff8000ff", 0xff8000, "hex with opaque alpha"},
      {"rgb(255,128,0)", 0xff8000, "commas, no blanks"},
      {"RGB( 255 , 128 , 0 )", 0xff8000, "any case, blanks around the commas"},
      {"rgb(255 128 0)", 0xff8000, "blank-separated"},
      {"rgb(100%, 50%, 0%)", 0xff8000, "percentages: 50% of 255 is 127.5, rounded up"},
      {"rgb(100% 50% 0% / 1)", 0xff8000, "alpha after a slash"},
      {"rgba(255, 128, 0, 100%)", 0xff8000, "rgba with opaque alpha"},
      {"rgb(127.4, 127.5, 0)", 0x7f8000, "fractional channels round to nearest"},
      {"hsl(30, 100%, 50%)", 0xff8000, "orange: g is 127.5, rounded up"},
      {"hsl(30deg 100% 50%)", 0xff8000, "degrees named"},
      {"hsl(0.5turn, 100%, 25%)", 0x008080, "turns"},
      {"hsl(-120, 100%, 50%)", 0x0000ff, "a negative hue wraps around"},
      {"hsl(480, 100%, 50%)", 0x00ff00, "a hue beyond a turn wraps around"},
      {"hsla(200grad, 100%, 50%, 1)", 0x00ffff, "gradians"},
      {"hsl(0, 0%, 50%)", 0x808080, "grey: the hue does not matter"},
      {"hsl(3.14159265rad 100% 50%)", 0x00ffff, "radians"},
      {" orange ", 0xffa500, "blanks around a name"},
  };
  for (const Row& row : rows) {
    // Declared inside the loop, so a reason left by one row cannot show up in the message of the
    // next.
    std::string problem;
    const std::optional<Pixel8> colour = ParseColour(row.text, &problem);
    // Fatal, unlike the checks after it: an empty optional must not be dereferenced below. The
    // rows after a failing one are therefore not run.
    ASSERT_TRUE(colour) << row.what << ": " << row.text << ": " << problem;
    // Alpha needs its own check because Rgb() drops it; a colour with the right channels and a
    // wrong alpha would otherwise pass.
    EXPECT_EQ(colour->alpha, 255) << row.text;
    EXPECT_EQ(Rgb(*colour), row.rgb) << row.what << ": " << row.text;
  }
}

TEST(Colours, RefusalsSayWhy) {
  struct Row {
    const char* text;
    const char* problem;  // part of the reason given
  };
  // Near neighbours take different paths: "#ff80" has four digits, so its last one is an alpha of
  // 0 and is refused as not opaque, while the five digits of "#ff800" fit no form. "rgb(1, 2, 3 /
  // 1)" mixes commas with a slash and is refused even though its alpha is opaque.
  const Row rows[] = {
      {"#ff800080", "only opaque"},          {"#f808", "only opaque"},
      {"rgba(255, 128, 0, 0.5)", "alpha 0.5: only opaque"},
      {"rgb(255 128 0 / 50%)", "only opaque"}, {"hsla(30, 100%, 50%, 0)", "only opaque"},
      {"transparent", "only opaque"},        {"rgb(256, 0, 0)", "channel 256: outside 0 to 255"},
      {"rgb(-1, 0, 0)", "outside"},          {"rgb(101%, 0%, 0%)", "outside 0 to 100%"},
      {"rgb(1, 2)", "three values"},         {"rgb(1, 2, 3, 4, 5)", "three values"},
      {"rgb(1, 2, 3,)", "three values"},     {"rgb(1, 2, 3 / 1)", "three values"},
      {"rgb(red, 0, 0)", "channel red"},     {"hsl(30, 100%, 150%)", "lightness 150%"},
      {"hsl(30px, 100%, 50%)", "hue 30px"},  {"cmyk(0, 0, 0, 0)", "expected rgb"},
      {"rgb(1, 2, 3", "expected rgb"},       {"#ff80", "only opaque"}, {"#ff800", "expected #rgb"},
      {"#gg8000", "expected #rgb"},          {"256,0,0", "r,g,b"}, {"1, 2,3", "without blanks"}, {"reddish", "not a colour"},
      {"", "not a colour"},
  };
  for (const Row& row : rows) {
    std::string problem;
    EXPECT_FALSE(ParseColour(row.text, &problem)) << row.text;
    // An empty reason fails here too, since no row's expected part is empty and find() then
    // returns npos.
    EXPECT_NE(problem.find(row.problem), std::string::npos) << row.text << ": " << problem;
  }
}

TEST(Suggestions, NearestKnownWordWhenClose) {
  const std::vector<std::string> known = {"--hue-tolerance", "--lightness-tolerance", "--softness", "--to",
                                          "render", "params", "about"};
  struct Row {
    const char* typed;
    // Empty means that no word is suggested, which is also the answer for a word that is already
    // known.
    std::optional<std::string> expected;
    const char* what;
  };
  // The limits show in the rows: "rendering" is three deletions from "render" and gets nothing,
  // while "--tp" is one substitution from "--to" and gets it.
  const Row rows[] = {
      {"--hue-tolerence", "--hue-tolerance", "one letter wrong"},
      {"--sofntess", "--softness", "two letters swapped count once"},
      {"--softnes", "--softness", "one letter missing"},
      {"rendr", "render", "a command"},
      {"--tp", "--to", "one edit on a short word"},
      {"--hue", {}, "too far from every word"},
      {"--banana", {}, "nothing near"},
      {"rendering", {}, "three edits are too many"},
      {"--to", {}, "a known word is no mistake"},
  };
  for (const Row& row : rows) EXPECT_EQ(NearestWord(row.typed, known), row.expected) << row.what;
}

// The controls of the built effect, as the command line names them.
class SettingsFile : public testing::Test {
 protected:
  // Runs once before the suite's first test. The order is fixed: the host needs the library's
  // entry point, and ControlsOf() reads definitions that are there only after DefineParams. A
  // failed ASSERT returns at once and leaves the later pointers null.
  static void SetUpTestSuite() {
    std::string error;
    // release() hands ownership to the raw static pointer, so the delete in TearDownTestSuite is
    // what frees the library.
    library_ = runtime::EffectLibrary::Load(runtime::DefaultEffectPath(), &error).release();
    ASSERT_NE(library_, nullptr) << error;
    host_ = new runtime::Host(library_->entry());
    ASSERT_EQ(host_->GlobalInit(), 0);
    ASSERT_EQ(host_->DefineParams(), 0);
    controls_ = new std::vector<Control>(ControlsOf(host_->definitions()));
  }
  // Undoes the set-up in reverse. GlobalRelease still calls into the effect, so it comes before
  // the host is deleted, and the library that holds the effect's code goes last.
  static void TearDownTestSuite() {
    delete controls_;
    host_->GlobalRelease();
    delete host_;
    delete library_;
  }
  static const std::vector<Control>& controls() { return *controls_; }

  // Shared by every test of the suite, so values one test writes into the host are still there for
  // the next.
  static runtime::EffectLibrary* library_;
  static runtime::Host* host_;
  static std::vector<Control>* controls_;
};
runtime::EffectLibrary* SettingsFile::library_ = nullptr;
runtime::Host* SettingsFile::host_ = nullptr;
std::vector<Control>* SettingsFile::controls_ = nullptr;

using Values = std::vector<std::pair<std::string, std::string>>;

// Every control with its default, then `changed` in place.
Values Defaults(const Values& changed) {
  // The order matters as well as the values: passes are compared as vectors of pairs, so this list
  // must follow the order in which ParseSettings returns the controls. A control added to the
  // effect, or a changed default, has to be entered here too.
  Values values = {{"from", "#ffffff"},          {"to", "#ffffff"},
                   {"change", "hue"},            {"by", "setting"},
                   {"hue-tolerance", "0.1"},     {"lightness-tolerance", "1"},
                   {"saturation-tolerance", "1"}, {"softness", "0.5"},
                   {"matte", "false"}};
  // Replaces values without moving entries. A word that matches no entry is ignored, so a misspelt
  // one in a test row quietly leaves the default in place.
  for (const auto& [word, value] : changed)
    for (auto& entry : values)
      if (entry.first == word) entry.second = value;
  return values;
}

TEST_F(SettingsFile, GoodFilesGiveCompletePasses) {
  struct Row {
    const char* what;
    const char* text;
    std::vector<Values> passes;
  };
  // The raw strings use the delimiter ~ because a value such as "rgb(255,128,0)" contains a
  // parenthesis followed by a quote, which would end a plain raw string. The third row puts
  // "version" after "passes" to show that key order is free.
  const Row rows[] = {
      {"an empty pass is the defaults", R"~({"version": 1, "passes": [{}]})~", {Defaults({})}},
      {"one pass, values as the command line writes them, normalised",
       R"~({"version": 1, "passes": [{"from": "rgb(255,128,0)", "to": "#8020FF", "change": "Hue & Lightness",
           "by": "transforming", "hue-tolerance": 0.12, "softness": 0, "matte": true}]})~",
       {Defaults({{"from", "#ff8000"}, {"to", "#8020ff"}, {"change", "hue-lightness"}, {"by", "transforming"},
                  {"hue-tolerance", "0.12"}, {"softness", "0"}, {"matte", "true"}})}},
      {"three passes in order, each missing key its default",
       R"~({"passes": [{"from": "orange"}, {"from": "yellow", "saturation-tolerance": 2}, {"to": "navy"}],
           "version": 1})~",
       {Defaults({{"from", "#ffa500"}}), Defaults({{"from", "#ffff00"}, {"saturation-tolerance", "2"}}),
        Defaults({{"to", "#000080"}})}},
      {"a slider as a whole number", R"~({"version": 1, "passes": [{"hue-tolerance": 1}]})~",
       {Defaults({{"hue-tolerance", "1"}})}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::vector<SettingsPass> passes = ParseSettings(row.text, "s.json", controls());
    // Fatal because the loop below indexes both lists by the same i.
    ASSERT_EQ(passes.size(), row.passes.size());
    for (std::size_t i = 0; i < passes.size(); ++i) EXPECT_EQ(passes[i].values, row.passes[i]) << "pass " << i + 1;
    // Written and read back: the same passes, and the same text again.
    const std::string text = SettingsText(passes, controls());
    const std::vector<SettingsPass> again = ParseSettings(text, "s.json", controls());
    ASSERT_EQ(again.size(), passes.size());
    for (std::size_t i = 0; i < passes.size(); ++i) EXPECT_EQ(again[i].values, passes[i].values);
    // Catches a writer whose output changes on each round, even when the parsed values agree.
    EXPECT_EQ(SettingsText(again, controls()), text);
  }
}

TEST_F(SettingsFile, BadFilesAreRefusedNamingFilePassAndKey) {
  struct Row {
    const char* what;
    const char* text;
    const char* message;
  };
  // Each message is a part that must occur in the error text. Passes are counted from 1, so the 3
  // in [{}, 3] is reported as pass 2. The number 1e999 is valid JSON but exceeds the largest
  // double, about 1.8e308, and so fails while the text is being parsed.
  const Row rows[] = {
      {"not JSON", R"~({"version": 1, "passes": [)~", "s.json: not a settings file: parse error"},
      {"a number beyond double", R"~({"version": 1, "passes": [{"softness": 1e999}]})~",
       "s.json: not a settings file: number overflow"},
      {"not an object", R"~([1, 2])~", "s.json: not a settings file: expected an object"},
      {"no version", R"~({"passes": [{}]})~", "s.json: no \"version\""},
      {"a newer version", R"~({"version": 2, "passes": [{}]})~",
       "s.json: format version 2 is newer than this program reads (1)"},
      {"version zero", R"~({"version": 0, "passes": [{}]})~", "versions start at 1"},
      {"version as text", R"~({"version": "1", "passes": [{}]})~", "\"version\": expected a whole number, not a string"},
      {"no passes", R"~({"version": 1, "passes": []})~", "s.json: \"passes\": expected a list of one or more"},
      {"an unknown top-level key", R"~({"version": 1, "passes": [{}], "pases": []})~", "s.json: unknown key \"pases\""},
      {"a pass that is not an object", R"~({"version": 1, "passes": [{}, 3]})~",
       "s.json: pass 2: expected an object of controls, not a number"},
      {"an unknown key, with the nearest one",
       R"~({"version": 1, "passes": [{}, {}, {"hue-tolerence": 0.2}]})~",
       "s.json: pass 3: unknown key \"hue-tolerence\"; did you mean \"hue-tolerance\"?"},
      {"an unknown key, nothing near", R"~({"version": 1, "passes": [{"speed": 2}]})~",
       "s.json: pass 1: unknown key \"speed\""},
      {"a slider as text", R"~({"version": 1, "passes": [{"softness": "0.2"}]})~",
       "s.json: pass 1: softness: expected a number, such as 0.1, not a string"},
      {"a colour as a number", R"~({"version": 1, "passes": [{"from": 255}]})~",
       "s.json: pass 1: from: expected a colour as a string"},
      {"a checkbox as a number", R"~({"version": 1, "passes": [{"matte": 1}]})~",
       "s.json: pass 1: matte: expected true or false, not a number"},
      {"a choice as null", R"~({"version": 1, "passes": [{"by": null}]})~",
       "s.json: pass 1: by: expected a choice as a string, not null"},
      {"a slider out of range", R"~({"version": 1, "passes": [{}, {"hue-tolerance": 2.5}]})~",
       "s.json: pass 2: hue-tolerance 2.5: out of range 0 to 2"},
      {"a colour that is none", R"~({"version": 1, "passes": [{"to": "reddish"}]})~",
       "s.json: pass 1: to reddish: not a colour"},
      {"a colour with alpha", R"~({"version": 1, "passes": [{"to": "#ff000080"}]})~",
       "s.json: pass 1: to #ff000080: not a colour: alpha 80: only opaque"},
      {"an unknown choice", R"~({"version": 1, "passes": [{"change": "sideways"}]})~",
       "s.json: pass 1: change sideways: expected one of hue"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    try {
      ParseSettings(row.text, "s.json", controls());
      // Reached only when nothing was thrown. It records a failure and lets the remaining rows
      // run.
      ADD_FAILURE() << "accepted";
    } catch (const Error& error) {
      EXPECT_EQ(error.kind(), ErrorKind::kInvalidArgument);
      EXPECT_NE(std::string(error.what()).find(row.message), std::string::npos) << error.what();
    }
  }
  try {
    ReadSettingsFile("/nonexistent/s.json", controls());
    ADD_FAILURE() << "a missing file accepted";
  } catch (const Error& error) {
    // A file that cannot be read has a different kind from one whose content is refused, which is
    // kInvalidArgument above.
    EXPECT_EQ(error.kind(), ErrorKind::kInput);
    EXPECT_NE(std::string(error.what()).find("/nonexistent/s.json"), std::string::npos) << error.what();
  }
}

// A pass applied to the host's records sets every control; the host's
// values read back as the same pass.
TEST_F(SettingsFile, PassesApplyToTheHostAndReadBack) {
  const SettingsPass pass{Defaults({{"from", "#ff8000"}, {"by", "transforming"}, {"softness", "0.25"}})};
  // This earlier pass sets "to" and "matte" to values other than the defaults. The next pass
  // carries the defaults for both, so the comparison fails if either of these values survives.
  ApplyPass(*host_, controls(), SettingsPass{{{"to", "#123456"}, {"matte", "true"}}});
  ApplyPass(*host_, controls(), pass);
  EXPECT_EQ(PassOf(*host_, controls()).values, pass.values) << "the earlier pass's values stayed";
  // Read from the record itself, as the six-digit colours in the pass say nothing about alpha.
  EXPECT_EQ(host_->ParamBySlot(1)->u.color.value.alpha, 255);
  try {
    ApplyPass(*host_, controls(), SettingsPass{{{"sofness", "0.2"}}}, "--replace a:b");
    ADD_FAILURE() << "an unknown word accepted";
  } catch (const Error& error) {
    // Compares the whole message, so the caller's own context must stand at the front, with no
    // file name or pass number added.
    EXPECT_STREQ(error.what(), "--replace a:b: unknown key \"sofness\"; did you mean \"softness\"?");
  }
  // The host outlives this test, so the last pass applied to it is one that names no control, not
  // the one with this test's values.
  ApplyPass(*host_, controls(), SettingsPass{});
}

}  // namespace
}  // namespace huevane::controls
