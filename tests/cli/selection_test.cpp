// Choosing what a render selects, through the built program: passes that
// all select from the input (--passes-from original), From and tolerances
// from a box (--from-region, --fit-tolerance), and controls keyed over an
// image sequence's frames.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include "tests/support/run_program.h"

namespace {

namespace fs = std::filesystem;

using huevane::test_support::ReadWholeFile;

using Rgb = std::array<int, 3>;  // 0..255, or 0..65535 in a 16-bit file

class Selection : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("huevane-selection-" + std::to_string(getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::string File(const std::string& name) const { return (folder_ / name).string(); }
  // `render -q args...`, the files named in them in the test's folder.
  huevane::test_support::ProgramRun Run(std::vector<std::string> args) {
    for (std::string& arg : args)
      if (!arg.starts_with("-") && (arg.ends_with(".png") || arg.ends_with(".json"))) arg = File(arg);
    args.insert(args.begin(), {"render", "-q"});
    return huevane::test_support::RunProgram(HUEVANE_PROGRAM, args, folder_);
  }
  void Ok(const std::vector<std::string>& args) {
    const auto run = Run(args);
    ASSERT_EQ(run.code, 0) << run.err;
  }
  // A width x height RGB PNG of 8 or 16 bits, its pixels from `colour` (in
  // the file's own range). Samples reads any file back at 16 bits.
  void WritePng(const std::string& name, int width, int height, int bits,
                const std::function<Rgb(int x, int y)>& colour) const {
    OIIO::ImageSpec spec(width, height, 3, bits == 8 ? OIIO::TypeUInt8 : OIIO::TypeUInt16);
    std::vector<uint16_t> samples;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        for (const int c : colour(x, y)) samples.push_back(static_cast<uint16_t>(bits == 8 ? c * 257 : c));
    auto out = OIIO::ImageOutput::create(File(name));
    ASSERT_TRUE(out && out->open(File(name), spec));
    ASSERT_TRUE(out->write_image(OIIO::TypeUInt16, samples.data()));
    out->close();
  }
  std::vector<uint16_t> Samples(const std::string& name, int* width = nullptr) const {
    auto in = OIIO::ImageInput::open(File(name));
    if (!in) {
      ADD_FAILURE() << "cannot read " << name;
      return {};
    }
    std::vector<uint16_t> samples(static_cast<std::size_t>(in->spec().image_pixels()) * 3);
    EXPECT_TRUE(in->read_image(0, 0, 0, 3, OIIO::TypeUInt16, samples.data()));
    if (width) *width = in->spec().width;
    return samples;
  }
  Rgb At(const std::vector<uint16_t>& samples, int width, int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
    return {samples[i], samples[i + 1], samples[i + 2]};
  }
  std::string Bytes(const std::string& name) const { return ReadWholeFile(folder_ / name); }

  fs::path folder_;
};

// Red on the left, blue in the middle, green (which no pass selects) on
// the right.
Rgb Stripes(int x, int full) {
  if (x < 2) return {full, 0, 0};
  if (x < 4) return {0, 0, full};
  return {0, full, 0};
}

TEST_F(Selection, PassesFromTheOriginalSwapTwoColours) {
  const char* const swapFile = R"({"version": 1, "passes-from": "original", "passes": [
    {"from": "red", "to": "blue"}, {"from": "blue", "to": "red"}]})";
  std::ofstream(File("swap.json")) << swapFile;
  struct Case {
    int bits;
    std::vector<std::string> how;
    bool swapped;  // else chained: the second pass takes back what the first made
  };
  const std::vector<std::string> pairs = {"--replace", "red:blue", "--replace", "blue:red"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> all = {"in.png", "out.png"};
    all.insert(all.end(), pairs.begin(), pairs.end());
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  for (const Case& c : std::vector<Case>{{8, with({"--passes-from", "original"}), true},
                                         {16, with({"--passes-from", "original"}), true},
                                         {8, with({}), false},
                                         {8, with({"--passes-from", "previous"}), false},
                                         {8, {"in.png", "out.png", "--settings", "swap.json"}, true},
                                         {16, {"in.png", "out.png", "--settings", "swap.json"}, true}}) {
    SCOPED_TRACE(testing::PrintToString(c.how) + " at " + std::to_string(c.bits) + " bits");
    const int full = c.bits == 8 ? 255 : 65535;
    WritePng("in.png", 6, 2, c.bits, [&](int x, int) { return Stripes(x, full); });
    Ok(c.how);
    int width = 0;
    const std::vector<uint16_t> out = Samples("out.png", &width);
    ASSERT_EQ(width, 6);
    for (int y = 0; y < 2; ++y) {
      EXPECT_EQ(At(out, width, 0, y), (c.swapped ? Rgb{0, 0, 65535} : Rgb{65535, 0, 0}));
      EXPECT_EQ(At(out, width, 2, y), (Rgb{65535, 0, 0}));
      EXPECT_EQ(At(out, width, 5, y), (Rgb{0, 65535, 0}));  // no pass selects it: as it was
    }
  }
  // --save-settings keeps how the passes meet.
  WritePng("in.png", 6, 2, 8, [&](int x, int) { return Stripes(x, 255); });
  Ok(with({"--passes-from", "original", "--save-settings", "saved.json"}));
  
  Ok({"in.png", "again.png", "--settings", "saved.json"});
  EXPECT_NE(Bytes("saved.json").find("\"passes-from\": \"original\""), std::string::npos);
  EXPECT_EQ(Samples("again.png"), Samples("out.png"));
}

// A box of reds that differ a little around (200, 40, 30), beside green.
Rgb Patch(int x, int y) {
  if (x >= 4) return {20, 200, 40};
  return {198 + (x + 2 * y) % 5, 38 + (3 * x + y) % 5, 28 + (x * y) % 5};
}

TEST_F(Selection, FromRegionTakesTheBoxsMedianAndFitsTolerancesToIt) {
  WritePng("patch.png", 8, 6, 8, Patch);
  const auto run = Run({"patch.png", "matte.png", "--from-region", "0,0,4,6", "--fit-tolerance", "--matte",
                        "--save-settings", "fit.json"});
  ASSERT_EQ(run.code, 0) << run.err;
  // One line with the values.
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_NE(run.err.find("hue-tolerance "), std::string::npos) << run.err;
  const std::string saved = Bytes("fit.json");
  // From: each channel's median (the lower middle one of the 24).
  int median[3];
  for (int c = 0; c < 3; ++c) {
    std::vector<int> values;
    for (int y = 0; y < 6; ++y)
      for (int x = 0; x < 4; ++x) values.push_back(Patch(x, y)[c]);
    std::sort(values.begin(), values.end());
    median[c] = values[11];
  }
  char from[16];
  std::snprintf(from, sizeof from, "#%02x%02x%02x", median[0], median[1], median[2]);
  EXPECT_NE(saved.find("\"from\": \"" + std::string(from) + "\""), std::string::npos) << saved;
  EXPECT_EQ(saved.find("from-region"), std::string::npos) << saved;  // resolved into values

  // The box is selected fully at 95% or more of its pixels...
  auto fullInBox = [&](const std::string& name) {
    int width = 0, full = 0;
    const std::vector<uint16_t> matte = Samples(name, &width);
    for (int y = 0; y < 6; ++y)
      for (int x = 0; x < 4; ++x) full += At(matte, width, x, y) == Rgb{65535, 65535, 65535};
    return full;
  };
  EXPECT_GE(fullInBox("matte.png"), 23);  // of 24
  // ...and each fitted tolerance is the smallest that does: a step less
  // selects fewer.
  for (const std::string word : {"hue-tolerance", "lightness-tolerance", "saturation-tolerance"}) {
    SCOPED_TRACE(word);
    const std::size_t at = saved.find("\"" + word + "\": ");
    ASSERT_NE(at, std::string::npos);
    const double value = std::stod(saved.substr(at + word.size() + 4));
    if (value <= 0) continue;
    char less[32];
    std::snprintf(less, sizeof less, "%.6f", value - 1.5 / 65536);
    Ok({"patch.png", "less.png", "--settings", "fit.json", "--" + word, less});
    EXPECT_LT(fullInBox("less.png"), 23);
  }
}

TEST_F(Selection, FromRegionRefusals) {
  WritePng("patch.png", 8, 6, 8, Patch);
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {{"--from-region", "5,0,4,2"}, "--from-region 5,0,4,2: outside the 8x6 image"},
           {{"--from-region", "1,2,0,3"}, "--from-region 1,2,0,3: expected X,Y,W,H"},
           {{"--fit-tolerance"}, "--fit-tolerance goes with --from-region"},
           {{"--from-region", "0,0,2,2", "--replace", "red:blue"}, "--from-region with --replace"}}) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> args = {"patch.png", "out.png"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto run = Run(args);
    EXPECT_EQ(run.code, 2);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(File("out.png")));
  }
}

// On an image sequence the box is read from the file --from-frame numbers,
// as --from-pixel reads it.
TEST_F(Selection, FromRegionOnASequenceReadsTheNumberedFile) {
  WritePng("seq_1001.png", 4, 4, 8, [](int, int) { return Rgb{255, 0, 0}; });
  WritePng("seq_1002.png", 4, 4, 8, [](int, int) { return Rgb{0, 0, 255}; });
  Ok({"seq_%04d.png", "out_%04d.png", "--from-region", "0,0,2,2", "--from-frame", "1002", "--save-settings",
      "s.json"});
  EXPECT_NE(Bytes("s.json").find("\"from\": \"#0000ff\""), std::string::npos) << Bytes("s.json");
  const auto run = Run({"seq_%04d.png", "out2_%04d.png", "--from-region", "0,0,2,2", "--from-frame", "0"});
  EXPECT_EQ(run.code, 2) << run.err;
  EXPECT_NE(run.err.find("has no file numbered 0"), std::string::npos) << run.err;
}

// A sequence of five frames, each the same gradient of reds and oranges, so
// that a wider hue tolerance selects more.
Rgb Warm(int x, int y) { return {255, (x * 16 + y * 5) % 200, (x * 7) % 60}; }

TEST_F(Selection, KeyedControlsFollowTheFramesOfASequence) {
  for (int frame = 0; frame < 5; ++frame) WritePng("in_" + std::to_string(frame) + ".png", 12, 4, 8, Warm);
  struct Case {
    std::vector<std::string> keyed;               // the sequence's controls
    std::vector<std::vector<std::string>> still;  // the same frame as a still, frame by frame
  };
  const std::vector<std::string> base = {"--from", "#ff4000", "--lightness-tolerance", "0.4"};
  for (const Case& c : std::vector<Case>{
           // A slider: at keys as given, between them on a line, rounded to the step.
           {{"--hue-tolerance", "1=0.02;3=0.3"},
            {{"--hue-tolerance", "0.02"}, {"--hue-tolerance", "0.02"}, {"--hue-tolerance", "0.16"},
             {"--hue-tolerance", "0.3"}, {"--hue-tolerance", "0.3"}}},
           // A colour, per channel (127.5 rounds to 128).
           {{"--to", "0=#ff0000;4=#0000ff"},
            {{"--to", "#ff0000"}, {"--to", "#bf0040"}, {"--to", "#800080"}, {"--to", "#4000bf"}, {"--to", "#0000ff"}}},
           // A choice holds until the next key.
           {{"--change", "0=hue;3=all"},
            {{"--change", "hue"}, {"--change", "hue"}, {"--change", "hue"}, {"--change", "all"}, {"--change", "all"}}},
       }) {
    SCOPED_TRACE(testing::PrintToString(c.keyed));
    std::vector<std::string> args = {"in_%d.png", "out_%d.png"};
    args.insert(args.end(), base.begin(), base.end());
    args.insert(args.end(), c.keyed.begin(), c.keyed.end());
    Ok(args);
    for (int frame = 0; frame < 5; ++frame) {
      SCOPED_TRACE("frame " + std::to_string(frame));
      std::vector<std::string> still = {"in_" + std::to_string(frame) + ".png", "still.png"};
      still.insert(still.end(), base.begin(), base.end());
      still.insert(still.end(), c.still[frame].begin(), c.still[frame].end());
      Ok(still);
      EXPECT_TRUE(Bytes("out_" + std::to_string(frame) + ".png") == Bytes("still.png"));
    }
  }
  // The last case's ends differ: the keys do change the render.
  EXPECT_TRUE(Bytes("out_0.png") != Bytes("out_4.png"));
}

TEST_F(Selection, KeysInSettingsFilesAndOnStills) {
  WritePng("in.png", 12, 4, 8, Warm);
  for (int frame = 0; frame < 3; ++frame) WritePng("in_" + std::to_string(frame) + ".png", 12, 4, 8, Warm);
  std::ofstream(File("keys.json")) << R"({"version": 1, "passes": [
    {"from": "#ff4000", "hue-tolerance": "0=0.02; 2=0.3", "matte": "0=false;1=true"}]})";
  // The file's keys as the command line's, and written back normalised.
  Ok({"in_%d.png", "file_%d.png", "--settings", "keys.json", "--save-settings", "saved.json"});
  Ok({"in_%d.png", "line_%d.png", "--from", "#ff4000", "--hue-tolerance", "0=0.02;2=0.3", "--settings",
      "keys.json"});
  for (int frame = 0; frame < 3; ++frame)
    EXPECT_TRUE(Bytes("file_" + std::to_string(frame) + ".png") == Bytes("line_" + std::to_string(frame) + ".png"));
  EXPECT_TRUE(Bytes("file_0.png") != Bytes("file_1.png"));  // the matte view from frame 1
  const std::string saved = Bytes("saved.json");
  EXPECT_NE(saved.find("\"hue-tolerance\": \"0=0.02;2=0.3\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"matte\": \"0=false;1=true\""), std::string::npos) << saved;

  // A still takes a single key, as its value; several are refused.
  Ok({"in.png", "one.png", "--hue-tolerance", "7=0.3"});
  Ok({"in.png", "plain.png", "--hue-tolerance", "0.3"});
  EXPECT_TRUE(Bytes("one.png") == Bytes("plain.png"));
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {{"in.png", "o.png", "--hue-tolerance", "0=0.1;4=0.2"},
            "hue-tolerance 0=0.1;4=0.2: keys of several frames apply to clips and image sequences only"},
           {{"in.png", "o.png", "--settings", "keys.json"}, "keys of several frames apply"},
           {{"in_%d.png", "o_%d.png", "--hue-tolerance", "3=0.1;1=0.2"}, "in increasing order"},
           {{"in_%d.png", "o_%d.png", "--hue-tolerance", "0=0.1;x=0.2"}, "a whole number from 0"},
           {{"in_%d.png", "o_%d.png", "--hue-tolerance", "0=0.1;2=9"}, "--hue-tolerance 0=0.1;2=9: key 2=9"},
           {{"in_%d.png", "o_%d.png", "--to", "0=red;2"}, "expected keys F=V;F=V"}}) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto run = Run(c.args);
    EXPECT_EQ(run.code, 2);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
}

}  // namespace
