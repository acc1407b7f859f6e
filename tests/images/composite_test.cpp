// The render laid over its input, through the huevane program: masks,
// regions, the feather's reach and the matte as alpha, on small fixtures
// made here with OpenImageIO and compared byte for byte with the input and
// with the plain render.
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include "tests/support/run_program.h"

namespace {

namespace fs = std::filesystem;
using huevane::test_support::ProgramRun;

constexpr int kWidth = 24, kHeight = 12;

// A file's pixels as stored, and its header.
struct Pixels {
  OIIO::ImageSpec spec;
  std::vector<std::byte> bytes;

  std::vector<std::byte> At(int x, int y) const {
    const std::size_t size = spec.pixel_bytes(true);
    const auto at = static_cast<std::ptrdiff_t>((static_cast<std::size_t>(y) * spec.width + x) * size);
    return {bytes.begin() + at, bytes.begin() + at + static_cast<std::ptrdiff_t>(size)};
  }
  float Value(int x, int y, int c) const {
    float v = 0;
    const std::vector<std::byte> pixel = At(x, y);
    OIIO::convert_pixel_values(spec.format, pixel.data() + c * spec.format.size(), OIIO::TypeFloat, &v, 1);
    return v;
  }
};

Pixels Read(const fs::path& path) {
  Pixels pixels;
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  auto in = OIIO::ImageInput::open(path.string(), &config);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path << ": " << OIIO::geterror();
    return pixels;
  }
  pixels.spec = in->spec();
  pixels.bytes.resize(pixels.spec.image_bytes(true));
  EXPECT_TRUE(in->read_image(0, 0, 0, pixels.spec.nchannels, pixels.spec.format, pixels.bytes.data()));
  return pixels;
}

// Writes float samples of `channels` channels as `type`.
void Write(const fs::path& path, int width, int height, int channels, OIIO::TypeDesc type,
           const std::vector<float>& samples) {
  auto out = OIIO::ImageOutput::create(path.string());
  ASSERT_TRUE(out) << OIIO::geterror();
  OIIO::ImageSpec spec(width, height, channels, type);
  if (channels == 4) spec.alpha_channel = 3;
  ASSERT_TRUE(out->open(path.string(), spec)) << out->geterror();
  ASSERT_TRUE(out->write_image(OIIO::TypeFloat, samples.data())) << out->geterror();
  ASSERT_TRUE(out->close());
}

// Reds of every pixel a little apart: --from red --to blue changes them all.
void WriteReds(const fs::path& path, OIIO::TypeDesc type) {
  std::vector<float> samples;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) samples.insert(samples.end(), {0.7f + 0.01f * x, 0.004f * y, 0.004f * y});
  Write(path, kWidth, kHeight, 3, type, samples);
}

// A grey mask of kWidth x kHeight: `level(x, y)` from 0 to 1.
template <typename Level>
void WriteMask(const fs::path& path, Level level, int width = kWidth, int height = kHeight) {
  std::vector<float> samples;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) samples.push_back(level(x, y));
  Write(path, width, height, 1, OIIO::TypeUInt8, samples);
}

class Composite : public ::testing::Test {
 protected:
  void SetUp() override {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    folder_ = fs::temp_directory_path() /
              ("huevane-composite-" + std::string(test->name()) + "-" + std::to_string(getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_ / "capture");
  }
  void TearDown() override { fs::remove_all(folder_); }

  fs::path File(const std::string& name) const { return folder_ / name; }

  ProgramRun Huevane(std::vector<std::string> args) const {
    args.insert(args.begin(), {"render", "-q", "--from", "red", "--to", "blue"});
    return huevane::test_support::RunProgram(HUEVANE_PROGRAM, args, folder_ / "capture");
  }
  Pixels Render(const fs::path& in, const std::string& out, std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {in.string(), File(out).string()};
    args.insert(args.end(), extra.begin(), extra.end());
    const ProgramRun run = Huevane(args);
    EXPECT_TRUE(run.exited && run.code == 0) << run.code << ": " << run.err;
    return Read(File(out));
  }

  fs::path folder_;
};

enum class Expect { kInput, kRender, kBetween, kAny };

// Checks every pixel of `out` against `in` and `plain` as `expect(x, y)` says.
template <typename Rule>
void ExpectPixels(const Pixels& out, const Pixels& in, const Pixels& plain, Rule expect, const std::string& what) {
  ASSERT_EQ(out.bytes.size(), in.bytes.size()) << what;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      ASSERT_NE(in.At(x, y), plain.At(x, y)) << what << ": the fixture's pixel " << x << "," << y << " must change";
      switch (expect(x, y)) {
        case Expect::kInput: EXPECT_EQ(out.At(x, y), in.At(x, y)) << what << " at " << x << "," << y; break;
        case Expect::kRender: EXPECT_EQ(out.At(x, y), plain.At(x, y)) << what << " at " << x << "," << y; break;
        case Expect::kBetween:
          EXPECT_NE(out.At(x, y), in.At(x, y)) << what << " at " << x << "," << y;
          EXPECT_NE(out.At(x, y), plain.At(x, y)) << what << " at " << x << "," << y;
          break;
        case Expect::kAny: break;
      }
    }
  }
}

// Masks and regions, at every depth: weight 0 is the input's own bytes,
// weight 1 the plain render's, and a half between them.
TEST_F(Composite, MasksAndRegionsKeepTheInputOrTakeTheRender) {
  // Columns 0-7 mask 0, 8-15 a half, 16-23 mask 1.
  WriteMask(File("mask.png"), [](int x, int) { return x < 8 ? 0.0f : x < 16 ? 0.5f : 1.0f; });
  auto byMask = [](int x, int) { return x < 8 ? Expect::kInput : x < 16 ? Expect::kBetween : Expect::kRender; };
  auto byInverse = [](int x, int) { return x < 8 ? Expect::kRender : x < 16 ? Expect::kBetween : Expect::kInput; };
  // Pixel centres inside rect:4,2,6,5 are columns 4-9 and rows 2-6.
  auto byRect = [](int x, int y) { return x >= 4 && x < 10 && y >= 2 && y < 7 ? Expect::kRender : Expect::kInput; };
  auto byEllipse = [](int x, int y) {
    const double ex = (x + 0.5 - 12) / 6, ey = (y + 0.5 - 6) / 3;
    return ex * ex + ey * ey <= 1 ? Expect::kRender : Expect::kInput;
  };
  // Both: the mask's right third within the rectangle 14,0,10,12.
  auto byBoth = [](int x, int) { return x < 14 ? Expect::kInput : x < 16 ? Expect::kBetween : Expect::kRender; };
  struct Depth {
    const char* in;
    OIIO::TypeDesc type;
  };
  for (const Depth& depth : {Depth{"in8.png", OIIO::TypeUInt8}, Depth{"in16.png", OIIO::TypeUInt16},
                             Depth{"inf.exr", OIIO::TypeFloat}}) {
    SCOPED_TRACE(depth.in);
    const fs::path in = File(depth.in);
    WriteReds(in, depth.type);
    const std::string ext = fs::path(depth.in).extension().string();
    const Pixels input = Read(in), plain = Render(in, "plain" + ext);
    ExpectPixels(Render(in, "masked" + ext, {"--mask", File("mask.png").string()}), input, plain, byMask, "--mask");
    ExpectPixels(Render(in, "inverse" + ext, {"--mask", File("mask.png").string(), "--invert-mask"}), input, plain,
                 byInverse, "--invert-mask");
    ExpectPixels(Render(in, "rect" + ext, {"--region", "rect:4,2,6,5"}), input, plain, byRect, "rect");
    ExpectPixels(Render(in, "ellipse" + ext, {"--region", "ellipse:12,6,6,3"}), input, plain, byEllipse, "ellipse");
    ExpectPixels(Render(in, "both" + ext, {"--mask", File("mask.png").string(), "--region", "rect:14,0,10,12"}),
                 input, plain, byBoth, "mask and region");
    ExpectPixels(Render(in, "zero" + ext, {"--feather", "0", "--region-feather", "0", "--region", "rect:0,0,24,12"}),
                 input, plain, [](int, int) { return Expect::kRender; }, "zero feathers");
  }
}

// A soft region edge fades over its width; the feather's blur reaches
// 4 SIGMA along a row and no farther.
TEST_F(Composite, FeathersReachAsFarAsTheySay) {
  const fs::path in = File("in.png");
  WriteReds(in, OIIO::TypeUInt8);
  const Pixels input = Read(in), plain = Render(in, "plain.png");
  // rect:0,0,6,12 changes columns 0-5; SIGMA 1.5 reaches floor(6) = 6
  // pixels: column 11 may change, column 12 may not.
  const Pixels feathered = Render(in, "feather.png", {"--region", "rect:0,0,6,12", "--feather", "1.5"});
  ExpectPixels(feathered, input, plain, [](int x, int) {
    return x >= 12 ? Expect::kInput : x >= 6 && x <= 8 ? Expect::kBetween : Expect::kAny;
  }, "--feather");
  // --region-feather 4 on the same edge: 1 inside, then falling over 4
  // pixels (centres 0.5, 1.5, 2.5, 3.5 past it), the input from there on.
  ExpectPixels(Render(in, "soft.png", {"--region", "rect:0,0,6,12", "--region-feather", "4"}), input, plain,
               [](int x, int) { return x < 6 ? Expect::kRender : x < 10 ? Expect::kBetween : Expect::kInput; },
               "--region-feather");
}

// --matte-alpha: the render's colour with the matte view's grey as alpha,
// in a file that had no alpha; formats without alpha are refused.
TEST_F(Composite, TheMatteBecomesTheAlpha) {
  const fs::path in = File("in.png");
  // Reds on the left, greens (never selected) on the right.
  std::vector<float> samples;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x)
      if (x < 12)
        samples.insert(samples.end(), {0.8f, 0.05f * static_cast<float>(y), 0.1f});
      else
        samples.insert(samples.end(), {0.1f, 0.8f, 0.2f});
  Write(in, kWidth, kHeight, 3, OIIO::TypeUInt8, samples);
  const Pixels plain = Render(in, "plain.png"), matte = Render(in, "matte.png", {"--matte"});
  const Pixels out = Render(in, "alpha.png", {"--matte-alpha"});
  ASSERT_EQ(out.spec.nchannels, 4);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      for (int c = 0; c < 3; ++c) EXPECT_EQ(out.Value(x, y, c), plain.Value(x, y, c)) << x << "," << y;
      EXPECT_EQ(out.Value(x, y, 3), matte.Value(x, y, 1)) << x << "," << y;
    }
  EXPECT_EQ(out.Value(20, 0, 3), 0.0f);
  EXPECT_GT(out.Value(0, 0, 3), 0.5f);

  const ProgramRun jpeg = Huevane({in.string(), File("alpha.jpg").string(), "--matte-alpha"});
  EXPECT_EQ(jpeg.code, 4) << jpeg.err;
  EXPECT_NE(jpeg.err.find("JPEG holds no alpha (write PNG, TIFF, OpenEXR"), std::string::npos) << jpeg.err;
  EXPECT_FALSE(fs::exists(File("alpha.jpg")));
}

// A mask sequence is read frame by frame, with the frames of the input.
TEST_F(Composite, AMaskSequenceFollowsTheFrames) {
  for (int frame = 1; frame <= 3; ++frame) {
    char name[32];
    std::snprintf(name, sizeof name, "in.%04d.png", frame);
    WriteReds(File(name), OIIO::TypeUInt8);
    std::snprintf(name, sizeof name, "mask.%04d.png", frame);
    // Frame 1 masks nothing, frame 2 the left half, frame 3 everything.
    WriteMask(File(name), [frame](int x, int) { return frame == 1 ? 0.0f : frame == 2 ? (x < 12 ? 1.0f : 0.0f) : 1.0f; });
  }
  const Pixels input = Read(File("in.0001.png")), plain = Render(File("in.0001.png"), "plain.png");
  const ProgramRun run = Huevane({File("in.%04d.png").string(), File("out.%04d.png").string(), "--mask",
                                  File("mask.%04d.png").string()});
  ASSERT_EQ(run.code, 0) << run.err;
  ExpectPixels(Read(File("out.0001.png")), input, plain, [](int, int) { return Expect::kInput; }, "frame 1");
  ExpectPixels(Read(File("out.0002.png")), input, plain,
               [](int x, int) { return x < 12 ? Expect::kRender : Expect::kInput; }, "frame 2");
  ExpectPixels(Read(File("out.0003.png")), input, plain, [](int, int) { return Expect::kRender; }, "frame 3");
}

// What is refused, and how settings files keep the options.
TEST_F(Composite, RefusalsAndSettingsFiles) {
  const fs::path in = File("in.png");
  WriteReds(in, OIIO::TypeUInt8);
  WriteMask(File("small.png"), [](int, int) { return 1.0f; }, 10, 5);
  struct Refusal {
    std::vector<std::string> args;
    int code;
    const char* says;
  };
  const Refusal refusals[] = {
      {{"--mask", File("small.png").string()}, 2, "is 10x5, and IN is 24x12 as displayed"},
      {{"--region", "square:1,2,3,4"}, 2, "--region square:1,2,3,4: expected rect:X,Y,W,H or ellipse:CX,CY,RX,RY"},
      {{"--region", "rect:1,2,0,4"}, 2, "the width and height must be above 0"},
      {{"--region", "ellipse:1,2,3"}, 2, "expected ellipse:CX,CY,RX,RY, four numbers"},
      {{"--feather", "300"}, 2, "--feather 300: expected a number of pixels from 0 to 250"},
      {{"--region-feather", "2"}, 2, "--region-feather goes with --region"},
      {{"--invert-mask"}, 2, "--invert-mask goes with --mask"},
      {{"--mask", File("none.png").string()}, 3, "none.png"},
  };
  for (const Refusal& refusal : refusals) {
    std::vector<std::string> args = {in.string(), File("out.png").string()};
    args.insert(args.end(), refusal.args.begin(), refusal.args.end());
    const ProgramRun run = Huevane(args);
    EXPECT_EQ(run.code, refusal.code) << refusal.says << ": " << run.err;
    EXPECT_NE(run.err.find(refusal.says), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(File("out.png")));
  }
  // --save-settings keeps the options; --settings of that file renders the
  // same bytes, with a command line option over it.
  WriteMask(File("mask.png"), [](int x, int) { return x < 12 ? 1.0f : 0.0f; });
  const std::vector<std::string> given = {"--mask", File("mask.png").string(), "--region", "ellipse:6,6,8,8",
                                          "--feather", "1"};
  std::vector<std::string> args = {in.string(), File("given.png").string(), "--save-settings",
                                   File("look.json").string()};
  args.insert(args.end(), given.begin(), given.end());
  ASSERT_EQ(Huevane(args).code, 0);
  const std::string text = huevane::test_support::ReadWholeFile(File("look.json"));
  EXPECT_NE(text.find("\"region\": \"ellipse:6,6,8,8\""), std::string::npos) << text;
  EXPECT_EQ(Render(in, "again.png", {"--settings", File("look.json").string()}).bytes, Read(File("given.png")).bytes);
  EXPECT_EQ(Render(in, "over.png", {"--settings", File("look.json").string(), "--feather", "0"}).bytes,
            Render(in, "plainer.png", {"--mask", File("mask.png").string(), "--region", "ellipse:6,6,8,8"}).bytes);
}

// The sheet shows the weights of the mask and the region as a fourth panel.
TEST_F(Composite, TheSheetShowsTheMaskAndRegion) {
  const fs::path in = File("in.png");
  WriteReds(in, OIIO::TypeUInt8);
  WriteMask(File("mask.png"), [](int x, int) { return x < 12 ? 1.0f : 0.0f; });
  Render(in, "out.png", {"--mask", File("mask.png").string(), "--region", "rect:0,0,24,6", "--sheet",
                         File("sheet.png").string()});
  const Pixels sheet = Read(File("sheet.png"));
  ASSERT_EQ(sheet.spec.width, 4 * kWidth);
  EXPECT_EQ(sheet.Value(3 * kWidth + 2, 2, 0), 1.0f);   // mask 1, in the region
  EXPECT_EQ(sheet.Value(3 * kWidth + 2, 8, 0), 0.0f);   // below it
  EXPECT_EQ(sheet.Value(3 * kWidth + 20, 2, 0), 0.0f);  // mask 0
}

}  // namespace
