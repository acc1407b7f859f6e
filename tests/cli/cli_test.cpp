// The huevane program end to end: each test writes small images with
// OpenImageIO, runs the built program as a process and reads what it wrote.
// Expected pixels are the effect's own known outputs.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include "tests/support/run_program.h"

namespace {

namespace fs = std::filesystem;

using Result = huevane::test_support::ProgramRun;
using huevane::test_support::ReadWholeFile;

Result RunProgram(const std::vector<std::string>& args, const fs::path& folder) {
  return huevane::test_support::RunProgram(HUEVANE_PROGRAM, args, folder);
}

// Pixels as the file stores them: samples in channel order, alpha never
// premultiplied.
struct Picture {
  int width = 0, height = 0, channels = 0;
  OIIO::TypeDesc format = OIIO::TypeUInt8;
  std::vector<int> samples;

  std::vector<int> Pixel(int x, int y) const {
    auto first = samples.begin() + (static_cast<std::ptrdiff_t>(y) * width + x) * channels;
    return std::vector<int>(first, first + channels);
  }
};

void WritePicture(const fs::path& path, const Picture& picture) {
  OIIO::ImageSpec spec(picture.width, picture.height, picture.channels, picture.format);
  spec.attribute("oiio:UnassociatedAlpha", 1);
  auto out = OIIO::ImageOutput::create(path.string());
  ASSERT_TRUE(out) << OIIO::geterror();
  std::vector<uint16_t> samples(picture.samples.begin(), picture.samples.end());
  ASSERT_TRUE(out->open(path.string(), spec)) << out->geterror();
  const bool wide = picture.format == OIIO::TypeUInt16;
  std::vector<uint8_t> narrow(picture.samples.begin(), picture.samples.end());
  ASSERT_TRUE(wide ? out->write_image(OIIO::TypeUInt16, samples.data())
                   : out->write_image(OIIO::TypeUInt8, narrow.data()))
      << out->geterror();
  ASSERT_TRUE(out->close());
}

Picture ReadPicture(const fs::path& path) {
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  auto in = OIIO::ImageInput::open(path.string(), &config);
  Picture picture;
  if (!in) {
    ADD_FAILURE() << "cannot read " << path << ": " << OIIO::geterror();
    return picture;
  }
  const OIIO::ImageSpec& spec = in->spec();
  picture.width = spec.width;
  picture.height = spec.height;
  picture.channels = spec.nchannels;
  picture.format = spec.format == OIIO::TypeUInt16 ? OIIO::TypeUInt16 : OIIO::TypeUInt8;
  std::vector<uint16_t> samples(static_cast<std::size_t>(spec.image_pixels()) * spec.nchannels);
  EXPECT_TRUE(in->read_image(0, 0, 0, spec.nchannels, picture.format == OIIO::TypeUInt16
                                                          ? OIIO::TypeUInt16 : OIIO::TypeUInt8,
                             samples.data(), picture.format.size() * spec.nchannels));
  if (picture.format == OIIO::TypeUInt8) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(samples.data());
    picture.samples.assign(bytes, bytes + samples.size());
  } else {
    picture.samples.assign(samples.begin(), samples.end());
  }
  return picture;
}

// The red-to-blue case with the default tolerances and softness, one pixel
// per behaviour; RGBA, 8 bits.
struct KnownPixel {
  const char* what;
  std::vector<int> in, changed, matte;
};
const std::vector<KnownPixel> kRedToBlue = {
    {"near red, a clamped to 1", {240, 30, 20, 255}, {19, 19, 240, 255}, {255, 255, 255, 255}},
    {"nearer the edge, blended back", {220, 60, 30, 200}, {50, 32, 198, 200}, {225, 225, 225, 200}},
    {"green, outside the tolerance", {0, 255, 0, 255}, {0, 255, 0, 255}, {0, 0, 0, 255}},
    {"pure red, half transparent", {255, 0, 0, 128}, {0, 0, 255, 128}, {255, 255, 255, 128}},
};
const std::vector<std::string> kRedToBlueArgs = {"--from", "red", "--to", "#0000ff"};

Picture RedToBluePicture(int channels) {
  Picture picture{static_cast<int>(kRedToBlue.size()), 1, channels, OIIO::TypeUInt8, {}};
  for (const KnownPixel& pixel : kRedToBlue)
    picture.samples.insert(picture.samples.end(), pixel.in.begin(), pixel.in.begin() + channels);
  return picture;
}

// Gives a PNG file the size `width` x `height` in its header alone, as a
// damaged or hostile file may claim.
void ClaimPngSize(const fs::path& path, uint32_t width, uint32_t height) {
  std::string bytes = ReadWholeFile(path);
  auto put32 = [&](std::size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (24 - 8 * i));
  };
  put32(16, width);  // IHDR data follows the signature, the chunk length and "IHDR"
  put32(20, height);
  uint32_t crc = 0xFFFFFFFF;  // CRC-32 of the chunk type and data
  for (std::size_t i = 12; i < 29; ++i) {
    crc ^= static_cast<uint8_t>(bytes[i]);
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
  }
  put32(29, ~crc);
  std::ofstream(path, std::ios::binary) << bytes;
}

class CliTest : public testing::Test {
 protected:
  void SetUp() override {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    folder_ = fs::temp_directory_path() /
              ("huevane-cli-" + std::string(info->name()) + "-" + std::to_string(getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  fs::path File(const std::string& name) const { return folder_ / name; }
  Result Run(const std::vector<std::string>& args) { return RunProgram(args, folder_); }
  // Runs `render` and expects success.
  Picture Render(const fs::path& in, const std::string& out, std::vector<std::string> options) {
    std::vector<std::string> args = {"render", in.string(), File(out).string()};
    args.insert(args.end(), options.begin(), options.end());
    const Result result = Run(args);
    EXPECT_EQ(result.code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    return ReadPicture(File(out));
  }
  std::vector<std::string> Files() const {
    return huevane::test_support::FileNames(folder_);
  }

  fs::path folder_;
};

// 8-bit files of several formats, with and without alpha, give the effect's
// known pixels and keep their channel layout.
TEST_F(CliTest, RecoloursKnownPixelsInEachFormat) {
  struct Case {
    const char* file;
    int channels;
  };
  for (const Case& c : {Case{"rgba.png", 4}, Case{"rgba.tif", 4}, Case{"rgb.png", 3}}) {
    SCOPED_TRACE(c.file);
    WritePicture(File(c.file), RedToBluePicture(c.channels));
    for (bool matte : {false, true}) {
      std::vector<std::string> options = kRedToBlueArgs;
      if (matte) options.push_back("--matte");
      const std::string out = std::string(matte ? "matte-" : "out-") + c.file;
      const Picture result = Render(File(c.file), out, options);
      ASSERT_EQ(result.channels, c.channels);
      ASSERT_EQ(result.format, OIIO::TypeUInt8);
      for (std::size_t i = 0; i < kRedToBlue.size(); ++i) {
        const KnownPixel& pixel = kRedToBlue[i];
        // Without alpha in the file every pixel is opaque.
        if (c.channels == 3 && pixel.in[3] != 255) continue;
        std::vector<int> expected = matte ? pixel.matte : pixel.changed;
        expected.resize(c.channels);
        EXPECT_EQ(result.Pixel(static_cast<int>(i), 0), expected) << pixel.what << (matte ? ", matte" : "");
      }
    }
  }
}

// 16-bit files render at 16 bits: file samples (full scale 65535) go to the
// host's scale (32768) and back. From black to white, lightness tolerance
// 1/32, Change "Hue & Lightness": host grey 8192 sits exactly on the edge,
// 8000 is blended to 9160, 2000 becomes white; matte view with alpha 20000.
TEST_F(CliTest, SixteenBitFilesRenderAtSixteenBits) {
  // File values of host greys 8192, 8000, 2000, 8193 and of host alpha 20000.
  const int grey8192 = 16384, grey8000 = 16000, grey2000 = 4000, grey8193 = 16386, alpha20000 = 39999;
  Picture picture{4, 1, 4, OIIO::TypeUInt16, {}};
  for (int grey : {grey8192, grey8000, grey2000, grey8193})
    picture.samples.insert(picture.samples.end(), {grey, grey, grey, alpha20000});
  WritePicture(File("grey16.png"), picture);
  const std::vector<std::string> options = {"--from", "black", "--to", "white", "--lightness-tolerance",
                                            "0.03125", "--change", "hue-lightness"};

  const Picture changed = Render(File("grey16.png"), "changed.png", options);
  ASSERT_EQ(changed.format, OIIO::TypeUInt16);
  EXPECT_EQ(changed.Pixel(0, 0), (std::vector<int>{grey8192, grey8192, grey8192, alpha20000}));
  EXPECT_EQ(changed.Pixel(1, 0), (std::vector<int>{18320, 18320, 18320, alpha20000}));  // host 9160
  EXPECT_EQ(changed.Pixel(2, 0), (std::vector<int>{65535, 65535, 65535, alpha20000}));

  std::vector<std::string> matteOptions = options;
  matteOptions.push_back("--matte");
  const Picture matte = Render(File("grey16.png"), "matte.png", matteOptions);
  EXPECT_EQ(matte.Pixel(0, 0), (std::vector<int>{0, 0, 0, alpha20000}));  // dist exactly 1
  EXPECT_EQ(matte.Pixel(1, 0), (std::vector<int>{3070, 3070, 3070, alpha20000}));  // host 1535
  EXPECT_EQ(matte.Pixel(3, 0), (std::vector<int>{0, 0, 0, 65535}));  // dist above 1: opaque black

  // --depth 8 renders the same file at 8 bits and still writes 16-bit
  // samples; alpha, which the render leaves alone, keeps the file's own.
  std::vector<std::string> eightBit = options;
  eightBit.insert(eightBit.end(), {"--depth", "8"});
  const Picture forced = Render(File("grey16.png"), "forced8.png", eightBit);
  ASSERT_EQ(forced.format, OIIO::TypeUInt16);
  EXPECT_EQ(forced.Pixel(2, 0), (std::vector<int>{65535, 65535, 65535, alpha20000}));
}

// Grey files are expanded to RGB: grey plus alpha renders as the RGBA image
// of the same greys, and is written as RGBA.
TEST_F(CliTest, GreyFilesRenderAsTheirRgbEquivalent) {
  const std::vector<int> greys = {0, 60, 128, 200, 255};
  Picture grey{static_cast<int>(greys.size()), 1, 2, OIIO::TypeUInt8, {}};
  Picture rgba{static_cast<int>(greys.size()), 1, 4, OIIO::TypeUInt8, {}};
  for (int g : greys) {
    grey.samples.insert(grey.samples.end(), {g, 255 - g});
    rgba.samples.insert(rgba.samples.end(), {g, g, g, 255 - g});
  }
  WritePicture(File("grey.png"), grey);
  WritePicture(File("rgba.png"), rgba);
  const std::vector<std::string> options = {"--from", "grey", "--to", "orange", "--change", "all",
                                            "--hue-tolerance", "1"};
  const Picture fromGrey = Render(File("grey.png"), "grey-out.png", options);
  const Picture fromRgba = Render(File("rgba.png"), "rgba-out.png", options);
  EXPECT_EQ(fromGrey.channels, 4);
  EXPECT_EQ(fromGrey.samples, fromRgba.samples);
  EXPECT_NE(fromRgba.samples, rgba.samples) << "the case should change pixels";
  // A popup choice by its word, its text as the popup shows it, or its number.
  for (const char* all : {"Hue, Lightness & Saturation", "4"}) {
    std::vector<std::string> named = options;
    named[5] = all;
    EXPECT_EQ(Render(File("rgba.png"), "named-out.png", named).samples, fromRgba.samples) << all;
  }
}

// The eyedropper takes From from the input: picking the pure red pixel gives
// the same file as naming red. From a 16-bit file the pick rounds to the
// nearest 8-bit value: 32895 is 127.996 steps, so green 128, not 127.
TEST_F(CliTest, FromPixelPicksTheInputsColour) {
  WritePicture(File("in.png"), RedToBluePicture(4));
  const Picture named = Render(File("in.png"), "named.png", kRedToBlueArgs);
  const Picture picked = Render(File("in.png"), "picked.png", {"--from-pixel", "3,0", "--to", "blue"});
  EXPECT_EQ(picked.samples, named.samples);

  Picture oranges{8, 1, 3, OIIO::TypeUInt16, {65535, 32895, 0}};
  for (int i = 1; i < oranges.width; ++i) oranges.samples.insert(oranges.samples.end(), {65535, 4000 * i, 3000});
  WritePicture(File("oranges.png"), oranges);
  auto render = [&](const std::string& out, const std::vector<std::string>& from) {
    std::vector<std::string> options = {"--to", "blue", "--hue-tolerance", "0.3"};
    options.insert(options.end(), from.begin(), from.end());
    return Render(File("oranges.png"), out, options).samples;
  };
  const auto fromPixel = render("pick16.png", {"--from-pixel", "0,0"});
  EXPECT_EQ(fromPixel, render("rounded.png", {"--from", "255,128,0"}));
  EXPECT_NE(fromPixel, render("truncated.png", {"--from", "255,127,0"}));
}

// The sheet holds input, result and matte side by side.
TEST_F(CliTest, SheetShowsInputResultAndMatte) {
  const Picture input = RedToBluePicture(4);
  WritePicture(File("in.png"), input);
  std::vector<std::string> options = kRedToBlueArgs;
  options.insert(options.end(), {"--sheet", File("sheet.png").string()});
  Render(File("in.png"), "out.png", options);
  const Picture sheet = ReadPicture(File("sheet.png"));
  ASSERT_EQ(sheet.width, 3 * input.width);
  ASSERT_EQ(sheet.height, input.height);
  for (int i = 0; i < input.width; ++i) {
    const KnownPixel& pixel = kRedToBlue[static_cast<std::size_t>(i)];
    EXPECT_EQ(sheet.Pixel(i, 0), pixel.in) << pixel.what;
    EXPECT_EQ(sheet.Pixel(input.width + i, 0), pixel.changed) << pixel.what;
    EXPECT_EQ(sheet.Pixel(2 * input.width + i, 0), pixel.matte) << pixel.what;
  }
}

// `params` lists every control with its option and default, read from the
// effect.
TEST_F(CliTest, ParamsListsEveryControlWithItsDefault) {
  const Result result = Run({"params"});
  ASSERT_EQ(result.code, 0) << result.err;
  struct Row {
    const char* name;
    const char* option;
    const char* defaultValue;
  };
  const Row rows[] = {
      {"\"From\"", "--from", "#ffffff"},          {"\"To\"", "--to", "#ffffff"},
      {"\"Change\"", "--change", "hue"},          {"\"Change By\"", "--by", "setting"},
      {"\"Hue\"", "--hue-tolerance", "0.1"},      {"\"Lightness\"", "--lightness-tolerance", "1"},
      {"\"Saturation\"", "--saturation-tolerance", "1"}, {"\"Softness\"", "--softness", "0.5"},
      {"\" \"", "--matte", "off"},
  };
  for (const Row& row : rows) {
    const std::size_t at = result.out.find(std::string(row.option) + " ");
    ASSERT_NE(at, std::string::npos) << row.option << "\n" << result.out;
    const std::size_t lineStart = result.out.rfind('\n', at) + 1;
    const std::string line = result.out.substr(lineStart, result.out.find('\n', at) - lineStart);
    EXPECT_NE(line.find(row.name), std::string::npos) << line;
    EXPECT_NE(line.find(std::string(" ") + row.defaultValue + " "), std::string::npos) << line;
  }
  for (const char* detail : {"Hue, Lightness & Saturation", "Transforming To Color", "0 to 2 (usually 0 to 1)",
                             "View Correction Matte", "\"Tolerance\""})
    EXPECT_NE(result.out.find(detail), std::string::npos) << detail;
}

TEST_F(CliTest, AboutExpandsTheHostMarkers) {
  const Result result = Run({"about"});
  ASSERT_EQ(result.code, 0) << result.err;
  EXPECT_EQ(result.out.rfind("Huevane, v1.0\n\n", 0), 0u) << result.out;
  EXPECT_NE(result.out.find("\u00a9"), std::string::npos);
  const auto now = std::chrono::year_month_day(
      std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()));
  EXPECT_NE(result.out.find(std::to_string(static_cast<int>(now.year()))), std::string::npos);
  EXPECT_EQ(result.out.find("#{"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("{{"), std::string::npos) << result.out;
}

// Every failure: one line naming the problem, its exit code, an existing
// OUT untouched and no file left behind.
TEST_F(CliTest, FailuresReportOneLineAndLeaveOutputUntouched) {
  WritePicture(File("in.png"), RedToBluePicture(4));
  WritePicture(File("wide.png"), Picture{40000, 1, 3, OIIO::TypeUInt8, std::vector<int>(120000, 7)});
  WritePicture(File("huge.png"), Picture{1, 1, 3, OIIO::TypeUInt8, {1, 2, 3}});
  ClaimPngSize(File("huge.png"), 20000, 20000);
  Picture photo{64, 64, 3, OIIO::TypeUInt8, std::vector<int>(64 * 64 * 3)};
  for (std::size_t i = 0; i < photo.samples.size(); ++i) photo.samples[i] = static_cast<int>(i * 7 % 256);
  for (const char* name : {"cut.png", "cut.jpg"}) {  // damaged after a sound header
    WritePicture(File(name), photo);
    const std::string bytes = ReadWholeFile(File(name));
    std::ofstream(File(name), std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  }
  std::ofstream(File("garbage.png")) << "not an image at all";
  std::ofstream(File("garbage.xyz")) << "not an image at all";
  const std::string kept = "the previous result";
  std::ofstream(File("out.png")) << kept;
  const std::vector<std::string> fixtures = Files();

  const std::string in = File("in.png").string(), out = File("out.png").string();
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {"missing input", {"render", File("nope.png").string(), out}, 3, "nope.png: no such file"},
      {"damaged input", {"render", File("garbage.png").string(), out}, 3, "garbage.png"},
      {"truncated PNG", {"render", File("cut.png").string(), out}, 3, "cut.png"},
      {"truncated JPEG", {"render", File("cut.jpg").string(), out}, 3, "cut.jpg"},
      {"unknown input format", {"render", File("garbage.xyz").string(), out}, 3, "garbage.xyz"},
      {"input too wide", {"render", File("wide.png").string(), out}, 6, "40000x1 pixels is above the limit"},
      {"input too many pixels", {"render", File("huge.png").string(), out}, 6,
       "20000x20000 pixels is above the limit"},
      {"bad colour", {"render", in, out, "--from", "reddish"}, 2, "--from reddish: not a colour"},
      {"unknown option", {"render", in, out, "--bogus"}, 2, "--bogus"},
      {"slider out of range", {"render", in, out, "--hue-tolerance", "3"}, 2,
       "--hue-tolerance 3: out of range 0 to 2"},
      {"slider not a number", {"render", in, out, "--softness", "half"}, 2, "--softness half: not a decimal"},
      {"unknown choice", {"render", in, out, "--change", "sideways"}, 2,
       "--change sideways: expected one of hue"},
      {"pick outside the image", {"render", in, out, "--from-pixel", "4,0"}, 2,
       "--from-pixel 4,0: outside the 4x1 image"},
      {"pick and colour together", {"render", in, out, "--from-pixel", "0,0", "--from", "red"}, 2,
       "--from with --from-pixel: give one or the other"},
      {"clip options on a still", {"render", in, out, "--crf", "20"}, 2, "--crf applies to clips only"},
      {"unknown output format", {"render", in, File("out.xyz").string()}, 4, "no image format is known"},
      {"output folder missing", {"render", in, File("none/out.png").string()}, 4, "none/out.png"},
      {"effect missing", {"render", in, out, "--effect", File("none.so").string()}, 5, "cannot load the effect"},
      {"effect without EffectMain", {"render", in, out, "--effect", HUEVANE_FAKE_NO_ENTRY}, 5, "no EffectMain"},
      {"effect fails to start", {"params", "--effect", HUEVANE_FAKE_INIT_FAILS}, 5,
       "the effect failed to start (error -108): the test effect refuses to start"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Result result = Run(c.args);
    EXPECT_EQ(result.code, c.code) << result.err;
    EXPECT_EQ(result.err.rfind("huevane: ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_EQ(ReadWholeFile(File("out.png")), kept);
    EXPECT_EQ(Files(), fixtures);
  }
}

// A successful render replaces an existing OUT, and a file without an
// extension is written in the input's format.
TEST_F(CliTest, OutputReplacesAnExistingFileAndDefaultsToTheInputsFormat) {
  WritePicture(File("in.tif"), RedToBluePicture(4));
  std::ofstream(File("out.tif")) << "old";
  EXPECT_EQ(Render(File("in.tif"), "out.tif", kRedToBlueArgs).Pixel(0, 0), kRedToBlue[0].changed);
  Render(File("in.tif"), "plain", kRedToBlueArgs);
  auto in = OIIO::ImageInput::open(File("plain").string());
  ASSERT_TRUE(in);
  EXPECT_STREQ(in->format_name(), "tiff");
}

}  // namespace
