// Settings files and several passes through the built program: a settings
// file's passes against the same passes as separate runs, --replace against
// the file it stands for, --save-settings against --settings, and the
// sheet's matte as the union of the passes' mattes. On Debian's photograph
// of fruit, so that every pass changes many pixels.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include "tests/support/run_program.h"

namespace {

namespace fs = std::filesystem;

using huevane::test_support::ReadWholeFile;

const char* const kPhoto = "/usr/share/doc/opencv-doc/examples/data/fruits.jpg";

// Three passes where order matters: the second recolours what the first
// made, and the third works on lightness as well.
const char* const kThreePasses = R"~({"version": 1, "passes": [
  {"from": "#ff8000", "to": "#ffe000", "hue-tolerance": 0.12},
  {"from": "#ffe000", "to": "rgb(128, 32, 255)", "hue-tolerance": 0.15, "softness": 0.3},
  {"from": "green", "to": "hsl(200, 100%, 50%)", "change": "hue-lightness", "lightness-tolerance": 0.6}
]})~";
// The passes of kThreePasses as command-line options, entry for entry and with the same spelling
// of each value. A change to one must be made in the other, or the comparison of the chained runs
// with the settings file fails.
const std::vector<std::vector<std::string>> kThreePassOptions = {
    {"--from", "#ff8000", "--to", "#ffe000", "--hue-tolerance", "0.12"},
    {"--from", "#ffe000", "--to", "rgb(128, 32, 255)", "--hue-tolerance", "0.15", "--softness", "0.3"},
    {"--from", "green", "--to", "hsl(200, 100%, 50%)", "--change", "hue-lightness", "--lightness-tolerance", "0.6"},
};

// 8-bit RGB samples of an image file.
std::vector<uint8_t> Samples(const fs::path& path, int* width = nullptr) {
  // open() returns null when it fails. The caller then gets an empty vector and `width` stays as
  // it was, with the failure already recorded.
  auto in = OIIO::ImageInput::open(path.string());
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  const OIIO::ImageSpec& spec = in->spec();
  std::vector<uint8_t> samples(static_cast<std::size_t>(spec.image_pixels()) * 3);
  // Reads channels 0 up to but not including 3 of the first subimage, converted to 8 bits whatever
  // the file stores. The buffer above is sized for exactly these three channels, so the two must
  // change together.
  EXPECT_TRUE(in->read_image(0, 0, 0, 3, OIIO::TypeUInt8, samples.data()));
  if (width) *width = spec.width;
  return samples;
}

class Settings : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a machine without the
    // photograph gets this one message instead of a failure for each render.
    ASSERT_TRUE(fs::exists(kPhoto)) << "Debian's opencv-doc photographs are needed (scripts/setup.sh)";
    // The process id keeps test processes that run at the same time out of each other's folders.
    // Ids are reused, so whatever an earlier process left under the same name is removed first.
    folder_ = fs::temp_directory_path() / ("huevane-settings-" + std::to_string(getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::string File(const std::string& name) const { return (folder_ / name).string(); }
  huevane::test_support::ProgramRun Run(const std::vector<std::string>& args) {
    return huevane::test_support::RunProgram(HUEVANE_PROGRAM, args, folder_);
  }
  // `render IN OUT options...`, expected to succeed.
  void Render(const std::string& in, const std::string& out, const std::vector<std::string>& options) {
    std::vector<std::string> args = {"render", "-q", in, File(out)};
    args.insert(args.end(), options.begin(), options.end());
    const auto run = Run(args);
    // ASSERT returns from this helper only, not from the test that called it; a failed render is
    // reported here and the test goes on to its comparisons.
    ASSERT_EQ(run.code, 0) << run.err;
    ASSERT_EQ(run.err, "");
  }
  void WriteText(const std::string& name, const std::string& text) const { std::ofstream(File(name)) << text; }

  fs::path folder_;
};

// Shows that a file of three passes equals three separate runs, that a saved file reproduces its
// run, and that the order of passes counts. The steps build on each other: the later checks read
// passes.png and saved.json from the first render.
TEST_F(Settings, PassesMatchChainedRunsAndTheirOwnSavedFile) {
  WriteText("three.json", kThreePasses);
  Render(kPhoto, "passes.png", {"--settings", File("three.json"), "--save-settings", File("saved.json")});
  // The same three passes as three runs, each on the previous result.
  Render(kPhoto, "chain1.png", kThreePassOptions[0]);
  Render(File("chain1.png"), "chain2.png", kThreePassOptions[1]);
  Render(File("chain2.png"), "chain3.png", kThreePassOptions[2]);
  // Whole files are compared, not just pixels, so the encoding and any metadata must agree too.
  // The chained runs store each intermediate picture as a PNG, so this also needs that trip
  // through a file to change nothing that the next pass sees.
  EXPECT_EQ(ReadWholeFile(File("passes.png")), ReadWholeFile(File("chain3.png")));
  EXPECT_NE(ReadWholeFile(File("chain1.png")), ReadWholeFile(File("chain3.png"))) << "the later passes changed nothing";

  // What a run saved renders the same, and saves the same text again.
  const std::string saved = ReadWholeFile(File("saved.json"));
  // The second pass gave this colour as rgb(128, 32, 255). Saving writes it in hex: 128 is 80, 32
  // is 20 and 255 is ff.
  EXPECT_NE(saved.find("\"to\": \"#8020ff\""), std::string::npos) << saved;
  Render(kPhoto, "again.png", {"--settings", File("saved.json"), "--save-settings", File("saved2.json")});
  EXPECT_EQ(ReadWholeFile(File("again.png")), ReadWholeFile(File("passes.png")));
  // The saved form is already normalised, so reading it and saving it again must not alter the
  // text.
  EXPECT_EQ(ReadWholeFile(File("saved2.json")), saved);

  // The passes in another order give another picture: order is the user's.
  WriteText("reversed.json", R"~({"version": 1, "passes": [
    {"from": "#ffe000", "to": "rgb(128, 32, 255)", "hue-tolerance": 0.15, "softness": 0.3},
    {"from": "#ff8000", "to": "#ffe000", "hue-tolerance": 0.12}]})~");
  // The same two passes in their first order. passes.png can't serve as the counterpart, since its
  // third pass alone could make the pictures differ.
  WriteText("ordered.json", R"~({"version": 1, "passes": [
    {"from": "#ff8000", "to": "#ffe000", "hue-tolerance": 0.12},
    {"from": "#ffe000", "to": "rgb(128, 32, 255)", "hue-tolerance": 0.15, "softness": 0.3}]})~");
  Render(kPhoto, "reversed.png", {"--settings", File("reversed.json")});
  Render(kPhoto, "ordered.png", {"--settings", File("ordered.json")});
  EXPECT_NE(ReadWholeFile(File("reversed.png")), ReadWholeFile(File("ordered.png")));
}

TEST_F(Settings, ReplaceIsTheSettingsFileItStandsFor) {
  // --softness is given once but holds for both pairs, which is why pairs.json repeats it in each
  // pass.
  Render(kPhoto, "replace.png",
         {"--replace", "orange:#8020ff", "--replace", "#ff0:red", "--softness", "0.2", "--save-settings",
          File("replace.json")});
  WriteText("pairs.json", R"~({"version": 1, "passes": [
    {"from": "orange", "to": "#8020ff", "softness": 0.2},
    {"from": "#ff0", "to": "red", "softness": 0.2}]})~");
  Render(kPhoto, "file.png", {"--settings", File("pairs.json"), "--save-settings", File("pairs-saved.json")});
  EXPECT_EQ(ReadWholeFile(File("replace.png")), ReadWholeFile(File("file.png")));
  // Equal pictures could hide a setting that has no effect on this photograph; equal saved files
  // show that the settings themselves agree.
  EXPECT_EQ(ReadWholeFile(File("replace.json")), ReadWholeFile(File("pairs-saved.json")));
}

// The sheet's third panel is the largest of the passes' mattes, each taken
// of the image its pass sees.
TEST_F(Settings, SheetMatteIsTheUnionOfThePassesMattes) {
  // The passes of two.json again as options, so that each matte can be rendered by itself.
  const std::vector<std::string> first = {"--from", "#ff8000", "--to", "#ffe000", "--hue-tolerance", "0.12"};
  const std::vector<std::string> second = {"--from", "#ffe000", "--to", "blue", "--hue-tolerance", "0.2"};
  WriteText("two.json", R"~({"version": 1, "passes": [
    {"from": "#ff8000", "to": "#ffe000", "hue-tolerance": 0.12},
    {"from": "#ffe000", "to": "blue", "hue-tolerance": 0.2}]})~");
  Render(kPhoto, "out.png", {"--settings", File("two.json"), "--sheet", File("sheet.png")});
  // The first pass is run twice on the photograph, once for its matte and once for its picture.
  // The second pass's matte is then taken of that picture, because in a run of both passes the
  // second one sees the first one's result.
  std::vector<std::string> matte1 = first, result1 = first, matte2 = second;
  matte1.push_back("--matte");
  matte2.push_back("--matte");
  Render(kPhoto, "matte1.png", matte1);
  Render(kPhoto, "result1.png", result1);
  Render(File("result1.png"), "matte2.png", matte2);

  int width = 0, sheetWidth = 0;
  const std::vector<uint8_t> a = Samples(File("matte1.png"), &width), b = Samples(File("matte2.png"));
  const std::vector<uint8_t> sheet = Samples(File("sheet.png"), &sheetWidth);
  // Fatal, because the index into the sheet below relies on three panels side by side, each as
  // wide as the photograph.
  ASSERT_EQ(sheetWidth, 3 * width);
  const std::size_t height = a.size() / 3 / static_cast<std::size_t>(width);
  std::size_t onlySecond = 0, mismatches = 0;
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < static_cast<std::size_t>(width) * 3; ++x) {
      const std::size_t at = y * static_cast<std::size_t>(width) * 3 + x;
      // A sheet row is three panels long and the third starts after two of them. With a width of
      // 100, a sheet row has 900 samples and the third panel begins at sample 600 of it, so y = 1
      // and x = 5 read sheet[1505] against a[305] and b[305].
      const uint8_t panel = sheet[y * static_cast<std::size_t>(sheetWidth) * 3 + 2 * static_cast<std::size_t>(width) * 3 + x];
      if (panel != std::max(a[at], b[at])) ++mismatches;
      // Counts the samples that only the second matte can explain. Without enough of them the
      // larger value would simply be the first matte, and a sheet that ignored the second pass
      // would also match.
      if (b[at] > a[at]) ++onlySecond;
    }
  }
  EXPECT_EQ(mismatches, 0u);
  EXPECT_GT(onlySecond, 1000u) << "the second pass's matte adds nothing here: the case shows no union";
}

// First an option changes the single pass of a file, then come the combinations that must be
// refused. With several passes an option does not say which one it is meant for, so the program
// has to ask for it in the file.
TEST_F(Settings, CommandLineAndFileTogether) {
  WriteText("one.json", R"~({"version": 1, "passes": [{"from": "#ff8000", "to": "#8020ff"}]})~");
  WriteText("three.json", kThreePasses);
  // With one pass the command line overrides it.
  Render(kPhoto, "override.png", {"--settings", File("one.json"), "--hue-tolerance", "0.12"});
  Render(kPhoto, "plain.png", {"--from", "#ff8000", "--to", "#8020ff", "--hue-tolerance", "0.12"});
  EXPECT_EQ(ReadWholeFile(File("override.png")), ReadWholeFile(File("plain.png")));

  struct Case {
    const char* what;
    std::vector<std::string> args;
    int code;
    std::string message;
  };
  // The expected exit code is 2 for a wrong option or wrong settings text and 3 for a settings
  // file that can't be read. The messages are parts of the error output, so the rest of the
  // wording may change.
  const Case cases[] = {
      {"a control with several passes", {"--settings", File("three.json"), "--softness", "0.2"}, 2,
       "--softness with the 3 passes of " + File("three.json") + ": set it in the pass it belongs to"},
      {"a pick with several passes", {"--settings", File("three.json"), "--from-pixel", "1,1"}, 2,
       "--from-pixel with the 3 passes"},
      {"--replace with --settings", {"--settings", File("one.json"), "--replace", "red:blue"}, 2,
       "--replace with --settings"},
      {"--replace with --from", {"--replace", "red:blue", "--from", "red"}, 2, "--from with --replace"},
      {"--replace without a colon", {"--replace", "red"}, 2, "--replace red: expected FROM:TO"},
      {"--replace with a bad colour", {"--replace", "red:bluish"}, 2, "--replace red:bluish: bluish: not a colour"},
      {"a missing settings file", {"--settings", File("none.json")}, 3,
       "cannot read the settings file " + File("none.json")},
      {"a bad settings file", {"--settings", File("out.png")}, 2, "not a settings file"},
  };
  // This text has two uses. It must survive each refused run, which shows that the output was not
  // touched, and in the last case it is itself the settings file that is none. It has to be
  // written before the loop starts.
  std::ofstream(File("out.png")) << "kept";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"render", "-q", kPhoto, File("out.png")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto run = Run(args);
    EXPECT_EQ(run.code, c.code) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(ReadWholeFile(File("out.png")), "kept");
  }
}

}  // namespace
