// Still images through the huevane program: what the effect does not
// change, the program writes back as it read it. Every input is made here
// with OpenImageIO from small fixtures; outputs are read back as stored.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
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
using huevane::test_support::ProgramRun;

// Every part of a file as stored: headers and samples in each channel's
// own type.
struct Stored {
  std::vector<OIIO::ImageSpec> parts;
  std::vector<std::vector<std::byte>> samples;

  // The bytes of pixel (x, y) of part p (every channel).
  std::vector<std::byte> Pixel(std::size_t p, int x, int y) const {
    const std::size_t bytes = parts[p].pixel_bytes(true);
    const std::size_t at = (static_cast<std::size_t>(y) * parts[p].width + x) * bytes;
    return {samples[p].begin() + static_cast<std::ptrdiff_t>(at),
            samples[p].begin() + static_cast<std::ptrdiff_t>(at + bytes)};
  }
  // Pixel (x, y) of part p as floats.
  std::vector<float> Values(std::size_t p, int x, int y) const {
    const OIIO::ImageSpec& spec = parts[p];
    std::vector<float> values;
    const std::vector<std::byte> pixel = Pixel(p, x, y);
    std::size_t at = 0;
    for (int c = 0; c < spec.nchannels; ++c) {
      const OIIO::TypeDesc type = spec.channelformat(c);
      float v = 0;
      OIIO::convert_pixel_values(type, pixel.data() + at, OIIO::TypeFloat, &v, 1);
      values.push_back(v);
      at += type.size();
    }
    return values;
  }
};

Stored ReadStored(const fs::path& path) {
  Stored stored;
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  auto in = OIIO::ImageInput::open(path.string(), &config);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path << ": " << OIIO::geterror();
    return stored;
  }
  for (int p = 0; in->seek_subimage(p, 0); ++p) {
    const OIIO::ImageSpec spec = in->spec();
    std::vector<std::byte> samples(spec.image_bytes(true));
    EXPECT_TRUE(in->read_image(p, 0, 0, spec.nchannels, OIIO::TypeUnknown, samples.data())) << in->geterror();
    stored.parts.push_back(spec);
    stored.samples.push_back(std::move(samples));
  }
  return stored;
}

// Writes parts (each a header and float samples of every channel).
void WriteParts(const fs::path& path, const std::vector<OIIO::ImageSpec>& specs,
                const std::vector<std::vector<float>>& samples) {
  auto out = OIIO::ImageOutput::create(path.string());
  ASSERT_TRUE(out) << OIIO::geterror();
  ASSERT_TRUE(specs.size() == 1 ? out->open(path.string(), specs[0])
                                : out->open(path.string(), static_cast<int>(specs.size()), specs.data()))
      << out->geterror();
  for (std::size_t p = 0; p < specs.size(); ++p) {
    if (p > 0) {
      ASSERT_TRUE(out->open(path.string(), specs[p], OIIO::ImageOutput::AppendSubimage)) << out->geterror();
    }
    ASSERT_TRUE(out->write_image(OIIO::TypeFloat, samples[p].data())) << out->geterror();
  }
  ASSERT_TRUE(out->close()) << out->geterror();
}

constexpr int kWidth = 8, kHeight = 4;

// Fixture colours: columns 0 and 1 are pure red (what From picks), the
// others green to cyan of every brightness the case asks for (far from
// red: they never change).
std::vector<float> Colour(int x, int y, float bright, float low) {
  if (x < 2) return {bright, 0.0f, 0.0f};
  const float v = bright * static_cast<float>(x + 1) / kWidth * static_cast<float>(y + 1) / kHeight;
  return {v * 0.3f + low, v, v * (0.2f + 0.1f * static_cast<float>(x)) + low};
}

// An image of kWidth x kHeight with `names` channels: R, G, B from Colour,
// A (straight or premultiplied) from `alpha`, any other channel a ramp of
// its own.
OIIO::ImageSpec Spec(std::vector<std::string> names, OIIO::TypeDesc type) {
  OIIO::ImageSpec spec(kWidth, kHeight, static_cast<int>(names.size()), type);
  spec.channelnames = std::move(names);
  spec.alpha_channel = -1;
  for (int c = 0; c < spec.nchannels; ++c)
    if (spec.channelnames[static_cast<std::size_t>(c)] == "A") spec.alpha_channel = c;
  return spec;
}

std::vector<float> Samples(const OIIO::ImageSpec& spec, float bright, float low, bool premultiplied) {
  std::vector<float> samples;
  for (int y = 0; y < spec.height; ++y) {
    for (int x = 0; x < spec.width; ++x) {
      const std::vector<float> rgb = Colour(x, y, bright, low);
      const float alpha = static_cast<float>(y) / (spec.height - 1);  // 0 to 1 down the rows
      for (int c = 0; c < spec.nchannels; ++c) {
        const std::string& name = spec.channelnames[static_cast<std::size_t>(c)];
        const float colour = name == "R" ? rgb[0] : name == "G" ? rgb[1] : name == "B" ? rgb[2] : -1.0f;
        if (name == "A") {
          samples.push_back(alpha);
        } else if (colour >= 0 || name.size() == 1) {
          samples.push_back(premultiplied ? colour * alpha : colour);
        } else {
          samples.push_back(0.37f * static_cast<float>(c) + 1.1f * static_cast<float>(x) - 0.2f * static_cast<float>(y));
        }
      }
    }
  }
  return samples;
}

class Images : public ::testing::Test {
 protected:
  void SetUp() override {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    folder_ = fs::temp_directory_path() /
              ("huevane-images-" + std::string(test->name()) + "-" + std::to_string(getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_ / "capture");
  }
  void TearDown() override { fs::remove_all(folder_); }

  fs::path File(const std::string& name) const { return folder_ / name; }

  ProgramRun Huevane(std::vector<std::string> args) const {
    args.insert(args.begin(), {"render", "-q"});
    return huevane::test_support::RunProgram(HUEVANE_PROGRAM, args, folder_ / "capture");
  }
  // Renders and expects success.
  ProgramRun Render(const fs::path& in, const fs::path& out, std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {in.string(), out.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    ProgramRun run = Huevane(args);
    EXPECT_TRUE(run.exited && run.code == 0) << run.code << ": " << run.err;
    return run;
  }

  fs::path folder_;
};

// Red to blue, hue only: the red columns change, nothing else can.
const std::vector<std::string> kRedToBlue = {"--from", "red", "--to", "blue"};

struct Case {
  const char* what;
  const char* in;   // file name, its format by extension
  const char* out;
  std::function<void(const fs::path&)> make;
  std::vector<std::string> extra;
};

// One table of structured and deep files: a render that changes nothing
// gives back every sample bit for bit, every part, channel, type and
// window; a render of red to blue changes the red columns alone, each
// pixel by the rule of its kind, and keeps every other sample as read.
TEST_F(Images, UnchangedSamplesAndStructureSurviveARender) {
  auto plain = [](std::vector<std::string> names, OIIO::TypeDesc type, float bright, float low, bool premultiplied) {
    return [=](const fs::path& path) {
      const OIIO::ImageSpec spec = Spec(names, type);
      WriteParts(path, {spec}, {Samples(spec, bright, low, premultiplied)});
    };
  };
  const Case cases[] = {
      {"half EXR, values above 1 and below 0", "hdr.exr", "out.exr",
       plain({"R", "G", "B"}, OIIO::TypeHalf, 3.89f, -0.05f, false), {}},
      {"half EXR, a dark plate", "dark.exr", "out.exr", plain({"R", "G", "B"}, OIIO::TypeHalf, 0.004f, 0.0f, false), {}},
      {"float EXR, values above 1 and below 0", "float.exr", "out.exr",
       plain({"R", "G", "B", "A"}, OIIO::TypeFloat, 7.5f, -0.3f, true), {}},
      {"16-bit TIFF, every bit counts", "deep.tif", "out.tif",
       plain({"R", "G", "B"}, OIIO::TypeUInt16, 1.0f, 1.0f / 65535, false), {}},
      {"16-bit PNG with alpha", "deep.png", "out.png", plain({"R", "G", "B", "A"}, OIIO::TypeUInt16, 1.0f, 0.0f, false), {}},
      {"premultiplied EXR, alpha ramp", "premultiplied.exr", "out.exr",
       plain({"R", "G", "B", "A"}, OIIO::TypeHalf, 1.0f, 0.0f, true), {}},
      {"EXR with a data window, Z and an AOV layer", "window.exr", "out.exr",
       [](const fs::path& path) {
         OIIO::ImageSpec spec = Spec({"R", "G", "B", "Z", "diffuse.R", "diffuse.G", "diffuse.B"}, OIIO::TypeHalf);
         spec.channelformats = {OIIO::TypeHalf, OIIO::TypeHalf, OIIO::TypeHalf, OIIO::TypeFloat,
                                OIIO::TypeHalf, OIIO::TypeHalf, OIIO::TypeHalf};
         spec.z_channel = 3;
         spec.x = 100;
         spec.y = 50;
         spec.full_x = 0;
         spec.full_y = 0;
         spec.full_width = 200;
         spec.full_height = 120;
         WriteParts(path, {spec}, {Samples(spec, 1.0f, 0.0f, false)});
       },
       {}},
      {"tiled EXR", "tiled.exr", "out.exr",
       [](const fs::path& path) {
         OIIO::ImageSpec spec = Spec({"R", "G", "B", "A"}, OIIO::TypeHalf);
         spec.tile_width = spec.tile_height = 3;  // partial tiles at the right and bottom
         WriteParts(path, {spec}, {Samples(spec, 2.0f, 0.0f, true)});
       },
       {}},
      {"two-part EXR: the second part copied", "parts.exr", "out.exr",
       [](const fs::path& path) {
         OIIO::ImageSpec beauty = Spec({"R", "G", "B"}, OIIO::TypeHalf), depth = Spec({"Z"}, OIIO::TypeFloat);
         beauty.attribute("oiio:subimagename", "beauty");
         depth.attribute("oiio:subimagename", "depth");
         depth.width = 3;  // a data window inside the shared display window
         WriteParts(path, {beauty, depth}, {Samples(beauty, 1.0f, 0.0f, false), {0.5f, 1e6f, -2.0f, 3, 4, 5, 6, 7, 8, 9, 10, 11}});
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path in = File(c.in), out = File(c.out);
    c.make(in);
    const Stored read = ReadStored(in);
    ASSERT_FALSE(read.parts.empty());

    std::vector<std::string> nothing = {"--hue-tolerance", "0"};
    nothing.insert(nothing.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(Render(in, out, nothing).err, "");
    const Stored same = ReadStored(out);
    ASSERT_EQ(same.parts.size(), read.parts.size());
    for (std::size_t p = 0; p < read.parts.size(); ++p) {
      const OIIO::ImageSpec &a = read.parts[p], &b = same.parts[p];
      EXPECT_EQ(b.channelnames, a.channelnames) << "part " << p;
      for (int ch = 0; ch < a.nchannels; ++ch) EXPECT_EQ(b.channelformat(ch), a.channelformat(ch)) << "channel " << ch;
      EXPECT_EQ(std::vector<int>({b.x, b.y, b.width, b.height, b.full_x, b.full_y, b.full_width, b.full_height}),
                std::vector<int>({a.x, a.y, a.width, a.height, a.full_x, a.full_y, a.full_width, a.full_height}));
      EXPECT_EQ(b.get_string_attribute("oiio:subimagename"), a.get_string_attribute("oiio:subimagename"));
      EXPECT_EQ(std::make_pair(b.tile_width, b.tile_height), std::make_pair(a.tile_width, a.tile_height));
      EXPECT_TRUE(same.samples[p] == read.samples[p]) << "samples of part " << p << " changed";
    }

    std::vector<std::string> change = kRedToBlue;
    change.insert(change.end(), c.extra.begin(), c.extra.end());
    Render(in, out, change);
    const Stored changed = ReadStored(out);
    ASSERT_EQ(changed.parts.size(), read.parts.size());
    for (std::size_t p = 1; p < read.parts.size(); ++p) EXPECT_TRUE(changed.samples[p] == read.samples[p]);
    const OIIO::ImageSpec& spec = read.parts[0];
    const int alpha = spec.alpha_channel;
    const bool premultiplied = std::string(c.in).find("exr") != std::string::npos && alpha >= 0;
    for (int y = 0; y < spec.height; ++y) {
      for (int x = 0; x < spec.width; ++x) {
        const std::vector<float> before = read.Values(0, x, y), after = changed.Values(0, x, y);
        const bool transparent = alpha >= 0 && before[static_cast<std::size_t>(alpha)] == 0;
        if (x >= 2 || transparent) {
          EXPECT_TRUE(changed.Pixel(0, x, y) == read.Pixel(0, x, y)) << "unchanged pixel " << x << "," << y;
          continue;
        }
        // Red became blue of the same intensity: for a premultiplied pixel
        // the same multiple of its alpha; every other channel as read.
        const float red = before[0];
        EXPECT_NEAR(after[2], red, std::max(red, 1.0f) * 2e-3f) << x << "," << y;
        EXPECT_NEAR(after[0], 0.0f, 1e-3f) << x << "," << y;
        if (premultiplied && red <= before[static_cast<std::size_t>(alpha)]) {
          EXPECT_LE(after[2], before[static_cast<std::size_t>(alpha)] * 1.002f) << "colour above alpha";
        }
        for (int ch = 3; ch < spec.nchannels; ++ch)
          EXPECT_EQ(after[static_cast<std::size_t>(ch)], before[static_cast<std::size_t>(ch)]) << "channel " << ch;
      }
    }
  }
}

// The selection is made in sRGB, the space the user sees: a linear-light
// EXR of a picture selects the same pixels as its sRGB PNG, pixels of
// little alpha included (premultiplied EXR).
TEST_F(Images, LinearAndPremultipliedFilesSelectWhatTheUserSees) {
  // sRGB colours of a range of hues, lightnesses and saturations, with alpha.
  const int width = 24, height = 4;
  OIIO::ImageSpec srgb(width, height, 4, OIIO::TypeUInt8);
  srgb.attribute("oiio:UnassociatedAlpha", 1);  // the samples given are straight
  std::vector<float> picture, linear;
  auto toLinear = [](float v) { return v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f); };
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const float hue = static_cast<float>(x) / width * 6.0f, bright = 0.4f + 0.15f * static_cast<float>(y);
      const float r = std::clamp(std::abs(hue - 3.0f) - 1.0f, 0.0f, 1.0f) * bright;
      const float g = std::clamp(2.0f - std::abs(hue - 2.0f), 0.0f, 1.0f) * bright;
      const float b = std::clamp(2.0f - std::abs(hue - 4.0f), 0.0f, 1.0f) * bright;
      const float a = 0.25f + 0.25f * static_cast<float>(y);
      const float rgb[3] = {std::round(r * 255) / 255, std::round(g * 255) / 255, std::round(b * 255) / 255};
      for (float v : rgb) picture.push_back(v);
      picture.push_back(std::round(a * 255) / 255);
      for (float v : rgb) linear.push_back(toLinear(v) * std::round(a * 255) / 255);
      linear.push_back(std::round(a * 255) / 255);
    }
  }
  WriteParts(File("picture.png"), {srgb}, {picture});
  OIIO::ImageSpec exr(width, height, 4, OIIO::TypeFloat);
  WriteParts(File("picture.exr"), {exr}, {linear});

  const std::vector<std::string> select = {"--from", "#ff8000", "--to", "blue", "--hue-tolerance", "0.2",
                                           "--depth", "8", "--softness", "0"};
  Render(File("picture.png"), File("png-out.png"), select);
  Render(File("picture.exr"), File("exr-out.exr"), select);
  const Stored png = ReadStored(File("picture.png")), pngOut = ReadStored(File("png-out.png"));
  const Stored exrIn = ReadStored(File("picture.exr")), exrOut = ReadStored(File("exr-out.exr"));
  int selected = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const bool pngChanged = png.Pixel(0, x, y) != pngOut.Pixel(0, x, y);
      const bool exrChanged = exrIn.Pixel(0, x, y) != exrOut.Pixel(0, x, y);
      EXPECT_EQ(exrChanged, pngChanged) << x << "," << y << ": " << png.Values(0, x, y)[0] << " "
                                        << png.Values(0, x, y)[1] << " " << png.Values(0, x, y)[2] << " "
                                        << png.Values(0, x, y)[3];
      selected += pngChanged;
    }
  }
  EXPECT_GT(selected, 0);
  EXPECT_LT(selected, width * height);

  // --from-pixel on the EXR picks the sRGB colour the PNG has there.
  Render(File("picture.exr"), File("picked.exr"), {"--from-pixel", "3,3", "--to", "blue", "--hue-tolerance", "0.02"});
  EXPECT_FALSE(ReadStored(File("picked.exr")).Pixel(0, 3, 3) == exrIn.Pixel(0, 3, 3)) << "the picked pixel changes";
}

// What cannot be kept is refused or named, never dropped without a word.
TEST_F(Images, WhatAFormatCannotHoldIsRefusedOrNamed) {
  OIIO::ImageSpec beauty = Spec({"R", "G", "B"}, OIIO::TypeHalf), depth = Spec({"Z"}, OIIO::TypeFloat);
  beauty.attribute("oiio:subimagename", "beauty");
  depth.attribute("oiio:subimagename", "depth");
  WriteParts(File("parts.exr"), {beauty, depth},
             {Samples(beauty, 1.0f, 0.0f, false), std::vector<float>(kWidth * kHeight, 2.0f)});
  ProgramRun run = Huevane({File("parts.exr").string(), File("out.png").string()});
  EXPECT_EQ(run.code, 4) << run.err;
  EXPECT_NE(run.err.find("'depth' would be lost"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(File("out.png")));
  run = Render(File("parts.exr"), File("out.png"), {"--part", "depth"});
  EXPECT_NE(run.err.find("warning"), std::string::npos) << run.err;
  run = Huevane({File("parts.exr").string(), File("out.png").string(), "--part", "2"});
  EXPECT_EQ(run.code, 2) << run.err;
  EXPECT_NE(run.err.find("0 (beauty), 1 (depth)"), std::string::npos) << run.err;

  // Half to PNG: 16 bits, and a warning for values PNG cannot hold.
  const OIIO::ImageSpec hdr = Spec({"R", "G", "B", "Z"}, OIIO::TypeHalf);
  WriteParts(File("hdr.exr"), {hdr}, {Samples(hdr, 3.0f, 0.0f, false)});
  run = Render(File("hdr.exr"), File("hdr.png"), {"--hue-tolerance", "0"});
  EXPECT_NE(run.err.find("channel Z is not written (an .exr OUT keeps it)"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("lose precision"), std::string::npos) << run.err;
  EXPECT_EQ(ReadStored(File("hdr.png")).parts.at(0).format, OIIO::TypeUInt16);

  // A layer-only file keeps its names; --layer renders a named layer.
  const OIIO::ImageSpec layers = Spec({"diffuse.R", "diffuse.G", "diffuse.B", "R", "G", "B"}, OIIO::TypeHalf);
  std::vector<float> samples(static_cast<std::size_t>(kWidth) * kHeight * 6, 0.0f);
  for (std::size_t i = 0; i < samples.size(); i += 6) samples[i] = 1.0f;  // diffuse red, main black
  WriteParts(File("layers.exr"), {layers}, {samples});
  Render(File("layers.exr"), File("layers-out.exr"), {"--layer", "diffuse", "--from", "red", "--to", "blue"});
  const Stored out = ReadStored(File("layers-out.exr"));
  const std::vector<std::string> names = {"R", "G", "B", "diffuse.R", "diffuse.G", "diffuse.B"};  // as read
  EXPECT_EQ(ReadStored(File("layers.exr")).parts.at(0).channelnames, names);
  EXPECT_EQ(out.parts.at(0).channelnames, names);
  EXPECT_EQ(out.Values(0, 0, 0), (std::vector<float>{0, 0, 0, 0, 0, 1})) << "diffuse red became blue";
  run = Huevane({File("layers.exr").string(), File("x.exr").string(), "--layer", "specular"});
  EXPECT_EQ(run.code, 2) << run.err;
  EXPECT_NE(run.err.find("layers: diffuse"), std::string::npos) << run.err;

  // An animated GIF is a clip: refused as a still, its frames counted.
  {
    auto gif = OIIO::ImageOutput::create("gif");
    OIIO::ImageSpec frame(kWidth, kHeight, 3, OIIO::TypeUInt8);
    std::vector<OIIO::ImageSpec> frames(3, frame);
    ASSERT_TRUE(gif->open(File("anim.gif").string(), 3, frames.data())) << gif->geterror();
    std::vector<uint8_t> pixels(static_cast<std::size_t>(kWidth) * kHeight * 3, 90);
    for (int f = 0; f < 3; ++f) {
      if (f > 0) {
        ASSERT_TRUE(gif->open(File("anim.gif").string(), frame, OIIO::ImageOutput::AppendSubimage));
      }
      ASSERT_TRUE(gif->write_image(OIIO::TypeUInt8, pixels.data()));
    }
    ASSERT_TRUE(gif->close());
  }
  // An animated image is a clip: its frames go to a clip or a sequence,
  // never one of them to a still.
  run = Huevane({File("anim.gif").string(), File("anim-out.png").string()});
  EXPECT_EQ(run.code, 2) << run.err;
  EXPECT_NE(run.err.find("one image cannot hold the frames"), std::string::npos) << run.err;
  run = Huevane({File("anim.gif").string(), File("anim-out.%02d.png").string()});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(fs::exists(File("anim-out.02.png")));
}

// An EXIF-rotated JPEG: --from-pixel counts in displayed coordinates, the
// output keeps the tag and every unchanged sample, the sheet shows the
// panels as a viewer would; OUT through a symbolic link writes its target.
TEST_F(Images, OrientationAndLinksFollowWhatTheUserSees) {
  // Stored 16x8, shown 8x16 (orientation 6: turned clockwise). The stored
  // top-left corner, red, is shown at the top right.
  const int width = 16, height = 8;
  OIIO::ImageSpec spec(width, height, 3, OIIO::TypeUInt8);
  spec.attribute("Orientation", 6);
  spec.attribute("Compression", "jpeg:100");
  std::vector<float> samples;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const bool red = x < 8 && y < 4;
      samples.insert(samples.end(), {red ? 1.0f : 0.1f, red ? 0.0f : 0.6f, red ? 0.0f : 0.3f});
    }
  WriteParts(File("turned.jpg"), {spec}, {samples});
  const Stored read = ReadStored(File("turned.jpg"));

  // A render that changes nothing writes the decoded samples.
  Render(File("turned.jpg"), File("same.tif"), {"--hue-tolerance", "0"});
  const Stored same = ReadStored(File("same.tif"));
  EXPECT_TRUE(same.samples.at(0) == read.samples.at(0));
  EXPECT_EQ(same.parts.at(0).get_int_attribute("Orientation"), 6);
  Render(File("turned.jpg"), File("same.png"), {"--hue-tolerance", "0"});
  EXPECT_TRUE(ReadStored(File("same.png")).samples.at(0) == read.samples.at(0)) << "JPEG to PNG";

  // Displayed (7, 0), the top right corner, is stored (0, 0): red.
  fs::create_directories(File("real"));
  std::ofstream(File("real/target.png")) << "old";
  fs::create_symlink(File("real/target.png"), File("link.png"));
  Render(File("turned.jpg"), File("link.png"),
         {"--from-pixel", "7,0", "--to", "blue", "--hue-tolerance", "0.05", "--sheet", File("sheet.png").string()});
  EXPECT_TRUE(fs::is_symlink(File("link.png")));
  const Stored picked = ReadStored(File("real/target.png"));
  EXPECT_GT(picked.Values(0, 0, 0)[2], 0.9f) << "the red corner turned blue";
  EXPECT_TRUE(picked.Pixel(0, 15, 7) == read.Pixel(0, 15, 7));
  const OIIO::ImageSpec sheet = ReadStored(File("sheet.png")).parts.at(0);
  EXPECT_EQ(std::make_pair(sheet.width, sheet.height), std::make_pair(3 * height, width)) << "panels as displayed";

  ProgramRun run = Huevane({File("turned.jpg").string(), File("x.png").string(), "--from-pixel", "8,0"});
  EXPECT_EQ(run.code, 2);
  EXPECT_NE(run.err.find("outside the 8x16 image"), std::string::npos) << run.err;
}

// The sheet is a quick look: panels at most --sheet-width wide.
TEST_F(Images, TheSheetIsAQuickLook) {
  const OIIO::ImageSpec spec(300, 100, 3, OIIO::TypeUInt8);
  WriteParts(File("wide.png"), {spec}, {std::vector<float>(300 * 100 * 3, 0.5f)});
  Render(File("wide.png"), File("out.png"), {"--sheet", File("sheet.png").string(), "--sheet-width", "60"});
  const OIIO::ImageSpec sheet = ReadStored(File("sheet.png")).parts.at(0);
  EXPECT_EQ(std::make_pair(sheet.width, sheet.height), std::make_pair(180, 20));
}

}  // namespace

// Pages, DPX depths and sequence frame numbers, one table: each case makes
// its inputs, runs one render and checks its exit code, its message and
// what it wrote.
TEST_F(Images, PagesDpxDepthsAndFrameNumbersAreKept) {
  // Three pages of their own formats: 8-bit RGB, 16-bit RGBA, 8-bit grey.
  const OIIO::ImageSpec rgb8 = Spec({"R", "G", "B"}, OIIO::TypeUInt8);
  const OIIO::ImageSpec rgba16 = Spec({"R", "G", "B", "A"}, OIIO::TypeUInt16);
  OIIO::ImageSpec grey8(5, 3, 1, OIIO::TypeUInt8);
  WriteParts(File("pages.tif"), {rgb8, rgba16, grey8},
             {Samples(rgb8, 1.0f, 0.0f, false), Samples(rgba16, 1.0f, 0.0f, false), std::vector<float>(15, 0.5f)});
  auto dpx = [&](const std::string& name, OIIO::TypeDesc type, int bits) {
    OIIO::ImageSpec spec = Spec({"R", "G", "B"}, type);
    if (bits) spec.attribute("oiio:BitsPerSample", bits);
    WriteParts(File(name), {spec}, {Samples(spec, 1.0f, 0.0f, false)});
  };
  dpx("ten.dpx", OIIO::TypeUInt16, 10);
  dpx("twelve.dpx", OIIO::TypeUInt16, 12);
  const OIIO::ImageSpec rgb16 = Spec({"R", "G", "B"}, OIIO::TypeUInt16);
  WriteParts(File("sixteen.png"), {rgb16}, {Samples(rgb16, 1.0f, 1.0f / 65535, false)});
  // A DPX whose last rows are cut off, and one whose header claims more
  // rows than its file holds.
  const std::string ten = huevane::test_support::ReadWholeFile(File("ten.dpx"));
  std::ofstream(File("cut.dpx"), std::ios::binary) << ten.substr(0, ten.size() - 40);
  std::string tall = ten;
  const std::string lines = tall[0] == 'S' ? std::string("\0\0\x40\0", 4) : std::string("\0\x40\0\0", 4);
  tall.replace(776, 4, lines);  // 16384 lines, in the file's byte order
  std::ofstream(File("tall.dpx"), std::ios::binary) << tall;
  // A sequence numbered from 1001: red, then green.
  const OIIO::ImageSpec frame = Spec({"R", "G", "B"}, OIIO::TypeUInt8);
  std::vector<float> red(kWidth * kHeight * 3, 0.0f), green = red;
  for (std::size_t i = 0; i < red.size(); i += 3) red[i] = green[i + 1] = 1.0f;
  WriteParts(File("f_1001.png"), {frame}, {red});
  WriteParts(File("f_1002.png"), {frame}, {green});

  // Red columns became blue (in the last row, which is opaque); every
  // other sample of part p is the input's.
  auto recoloured = [&](const std::string& in, std::size_t inPart, const Stored& out, std::size_t p) {
    const Stored source = ReadStored(File(in));
    EXPECT_EQ(out.parts.at(p).format, source.parts.at(inPart).format);
    const std::vector<float> blue = out.Values(p, 0, kHeight - 1);
    EXPECT_NEAR(blue[0], 0.0f, 0.01f);
    EXPECT_NEAR(blue[2], 1.0f, 0.01f);
    for (int y = 0; y < kHeight; ++y)
      for (int x = 2; x < kWidth; ++x) EXPECT_EQ(out.Pixel(p, x, y), source.Pixel(inPart, x, y)) << x << "," << y;
  };
  auto bits = [](const Stored& out) { return out.parts.at(0).get_int_attribute("oiio:BitsPerSample"); };
  struct Row {
    const char* what;
    std::vector<std::string> args;  // IN OUT and options; red to blue is added
    int code;
    const char* message;            // in standard error; nullptr: none checked
    std::function<void()> check;    // what was written
  };
  const Row rows[] = {
      {"every page rendered into a TIFF, each in its own format", {"pages.tif", "out.tif"}, 0, nullptr,
       [&] {
         const Stored out = ReadStored(File("out.tif"));
         ASSERT_EQ(out.parts.size(), 3u);
         recoloured("pages.tif", 0, out, 0);
         recoloured("pages.tif", 1, out, 1);
         EXPECT_EQ(out.parts[1].nchannels, 4);
         EXPECT_EQ(out.parts[2].width, 5);
         const float grey = ReadStored(File("pages.tif")).Values(2, 4, 2).at(0);
         EXPECT_EQ(out.Values(2, 4, 2), (std::vector<float>{grey, grey, grey})) << "grey page written as RGB";
       }},
      {"pages to a clip's name: refused, saying what holds them", {"pages.tif", "out.mp4"}, 4,
       "3 pages, and only a TIFF OUT holds them all (write a .tif OUT", nullptr},
      {"pages to one image: refused, saying what works", {"pages.tif", "out.png"}, 4, "or choose one page with --part",
       nullptr},
      {"one page chosen, written alone", {"pages.tif", "one.tif", "--part", "1"}, 0, "page 0, page 2 are not",
       [&] {
         const Stored out = ReadStored(File("one.tif"));
         EXPECT_EQ(out.parts.size(), 1u);
         recoloured("pages.tif", 1, out, 0);
       }},
      {"10-bit DPX written at 10 bits", {"ten.dpx", "out.dpx"}, 0, nullptr,
       [&] {
         const Stored out = ReadStored(File("out.dpx"));
         EXPECT_EQ(bits(out), 10);
         recoloured("ten.dpx", 0, out, 0);
       }},
      {"12-bit DPX written at 16 bits", {"twelve.dpx", "out.dpx"}, 0, nullptr,
       [&] {
         const Stored out = ReadStored(File("out.dpx"));
         EXPECT_EQ(bits(out), 16);
         recoloured("twelve.dpx", 0, out, 0);
       }},
      {"16-bit PNG written to DPX at 16 bits", {"sixteen.png", "out.dpx"}, 0, nullptr,
       [&] {
         const Stored out = ReadStored(File("out.dpx"));
         EXPECT_EQ(bits(out), 16);
         recoloured("sixteen.png", 0, out, 0);
       }},
      {"DPX cut short", {"cut.dpx", "out.png"}, 3, "cut.dpx: truncated", nullptr},
      {"DPX header claiming more rows than the file holds", {"tall.dpx", "out.png"}, 3,
       "8x16384 pixels take at least", nullptr},
      {"--from-frame is the number in the file name", {"f_%04d.png", "o_%04d.png", "--from-pixel", "1,1",
       "--from-frame", "1002"}, 0, nullptr,
       [&] {
         EXPECT_EQ(ReadStored(File("o_1002.png")).Values(0, 3, 3), (std::vector<float>{0, 0, 1})) << "green picked";
         EXPECT_EQ(ReadStored(File("o_1001.png")).Values(0, 3, 3), (std::vector<float>{1, 0, 0}));
       }},
      {"--from-frame with no such file", {"f_%04d.png", "o_%04d.png", "--from-pixel", "1,1", "--from-frame", "2"}, 2,
       "has no file numbered 2 (its files are numbered 1001 to 1002)", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<std::string> args = {File(row.args[0]).string(), File(row.args[1]).string()};
    args.insert(args.end(), row.args.begin() + 2, row.args.end());
    // --from-pixel gives From itself.
    if (std::find(args.begin(), args.end(), "--from-pixel") == args.end()) args.insert(args.end(), {"--from", "red"});
    args.insert(args.end(), {"--to", "blue"});
    const ProgramRun run = Huevane(args);
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.code, row.code) << run.err;
    if (row.message) {
      EXPECT_NE(run.err.find(row.message), std::string::npos) << run.err;
    }
    if (row.code != 0) {
      EXPECT_FALSE(fs::exists(File(row.args[1]))) << "written despite the refusal";
    }
    if (row.check && run.code == 0) row.check();
  }
}
