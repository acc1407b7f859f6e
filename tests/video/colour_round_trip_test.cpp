// Colour spaces end to end: files in a space other than sRGB, under the
// built-in configuration and a studio config written here, select and
// replace what their sRGB copy does; PNG gamma tags are read as stated and
// kept; a clip's frames written to OpenEXR hold linear light and say the
// clip's primaries, and a matte written to OpenEXR holds its coverage. Every
// value is read back from the written file.
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include "tests/video/clip_folder.h"

namespace huevane {
namespace {

using test_support::ProgramRun;

double SrgbToLinear(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }
double LinearToSrgb(double v) { return v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1 / 2.4) - 0.055; }
double Rec709ToLinear(double v) { return v < 0.081 ? v / 4.5 : std::pow((v + 0.099) / 1.099, 1 / 0.45); }
double LinearToRec709(double v) { return v < 0.018 ? v * 4.5 : 1.099 * std::pow(v, 0.45) - 0.099; }

// Two lin/g22 spaces and no sRGB one, as a studio's config has.
constexpr const char* kStudioConfig = R"(ocio_profile_version: 2
roles:
  scene_linear: lin
  default: lin
colorspaces:
  - !<ColorSpace>
    name: lin
    encoding: scene-linear
  - !<ColorSpace>
    name: g22
    encoding: sdr-video
    from_scene_reference: !<ExponentTransform> {value: 2.2, direction: inverse}
)";

// Neither an sRGB space nor a linear one to reach it through.
constexpr const char* kNoDisplayConfig = R"(ocio_profile_version: 2
roles:
  default: g22
colorspaces:
  - !<ColorSpace>
    name: g22
    from_scene_reference: !<ExponentTransform> {value: 2.2, direction: inverse}
)";

class ColourRoundTrip : public test_support::ClipFolderTest {
 protected:
  void Write(const std::string& name, const std::vector<float>& samples, int width, int channels,
             OIIO::TypeDesc type, const std::string& space = "") const {
    OIIO::ImageSpec spec(width, static_cast<int>(samples.size()) / width / channels, channels, type);
    if (!space.empty()) spec.attribute("oiio:ColorSpace", space);
    auto out = OIIO::ImageOutput::create(Path(name));
    // One thread: the image library's pool is not built for the race checker.
    if (out) out->threads(1);
    ASSERT_TRUE(out && out->open(Path(name), spec) && out->write_image(OIIO::TypeFloat, samples.data()) &&
                out->close());
  }

  std::vector<float> Read(const std::string& name, std::string* space = nullptr) const {
    auto in = OIIO::ImageInput::open(Path(name));
    EXPECT_TRUE(in) << name << ": " << OIIO::geterror();
    if (!in) return {};
    in->threads(1);
    if (space) *space = in->spec().get_string_attribute("oiio:ColorSpace");
    std::vector<float> samples(static_cast<std::size_t>(in->spec().image_pixels()) * 3);
    EXPECT_TRUE(in->read_image(0, 0, 0, 3, OIIO::TypeFloat, samples.data()));
    return samples;
  }

  // `huevane render ARGS`, the file names among them in the test's folder.
  ProgramRun Render(std::vector<std::string> args) const {
    for (std::string& arg : args)
      if (arg.find('.') != std::string::npos && !std::isdigit(static_cast<unsigned char>(arg[0])) && arg[0] != '-' &&
          arg[0] != '#')
        arg = Path(arg);
    return Huevane(args);
  }

  ProgramRun Run(std::vector<std::string> args) const {
    ProgramRun run = Render(args);
    EXPECT_TRUE(run.exited && run.code == 0) << run.err;
    return run;
  }
};

// Two pixels in sRGB: the colour replaced and one the selection leaves.
const std::vector<float> kPicture = {0.8f, 0.3f, 0.2f, 0.2f, 0.6f, 0.7f};
const std::vector<std::string> kReplace = {"--from", "#cc4d33", "--to", "#3366cc"};

TEST_F(ColourRoundTrip, EveryKnownSpaceReplacesWhatItsSrgbCopyDoes) {
  {
    std::ofstream(Path("studio.ocio")) << kStudioConfig;
  }
  Write("reference.png", kPicture, 2, 3, OIIO::TypeUInt16);
  std::vector<std::string> reference = {"reference.png", "reference-out.png"};
  reference.insert(reference.end(), kReplace.begin(), kReplace.end());
  Run(reference);
  const std::vector<float> expected = Read("reference-out.png");
  ASSERT_EQ(expected.size(), kPicture.size());
  ASSERT_GT(std::abs(expected[2] - kPicture[2]), 0.1f) << "the reference render must change its first pixel";

  const std::function<double(double)> gamma22 = [](double v) { return std::pow(SrgbToLinear(v), 1 / 2.2); };
  struct Case {
    const char* what;
    std::string tag;                          // the file's own oiio:ColorSpace
    std::vector<std::string> options;         // --colorspace, --colorconfig
    std::function<double(double)> encode, decode;  // from sRGB to the file's space and back
  } cases[] = {
      {"built-in Rec709", "", {"--colorspace", "Rec709"},
       [](double v) { return LinearToRec709(SrgbToLinear(v)); },
       [](double v) { return LinearToSrgb(Rec709ToLinear(v)); }},
      {"built-in rgb, a linear space", "", {"--colorspace", "rgb"}, SrgbToLinear, LinearToSrgb},
      {"built-in default, a linear space", "", {"--colorspace", "default"}, SrgbToLinear, LinearToSrgb},
      {"studio g22, reached through its scene_linear role", "", {"--colorconfig", "studio.ocio", "--colorspace", "g22"},
       gamma22, [](double v) { return LinearToSrgb(std::pow(v, 2.2)); }},
      {"studio lin", "", {"--colorconfig", "studio.ocio", "--colorspace", "lin"}, SrgbToLinear, LinearToSrgb},
      {"a PNG's gAMA 2.2, read as stated", "Gamma2.2", {}, gamma22,
       [](double v) { return LinearToSrgb(std::pow(v, 2.2)); }},
      {"a PNG's gAMA 1.8, read as stated", "Gamma1.8", {},
       [](double v) { return std::pow(SrgbToLinear(v), 1 / 1.8); },
       [](double v) { return LinearToSrgb(std::pow(v, 1.8)); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string in = "in" + std::to_string(n) + ".png", out = "out" + std::to_string(n++) + ".png";
    std::vector<float> coded;
    for (float v : kPicture) coded.push_back(static_cast<float>(c.encode(v)));
    Write(in, coded, 2, 3, OIIO::TypeUInt16, c.tag);
    std::vector<std::string> args = {in, out};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), kReplace.begin(), kReplace.end());
    const ProgramRun run = Run(args);
    EXPECT_EQ(run.err, "");
    std::string tag;
    const std::vector<float> got = Read(out, &tag);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_NEAR(c.decode(got[i]), expected[i], 2e-3) << "sample " << i;
    }
    if (!c.tag.empty()) {
      EXPECT_EQ(tag, c.tag) << "written back tagged as it came";
    }
  }
}

TEST_F(ColourRoundTrip, SpacesAndConfigsThatCannotBeConvertedAreNamed) {
  {
    std::ofstream(Path("studio.ocio")) << kStudioConfig;
    std::ofstream(Path("flat.ocio")) << kNoDisplayConfig;
  }
  Write("in.png", kPicture, 2, 3, OIIO::TypeUInt8);
  const struct {
    std::vector<std::string> options;
    std::string message;
  } cases[] = {
      {{"--colorconfig", "studio.ocio", "--colorspace", "sRGB-nonesuch"},
       "huevane: --colorspace sRGB-nonesuch: not a colour space of the configuration (lin, g22)\n"},
      {{"--colorconfig", "flat.ocio", "--colorspace", "g22"},
       "huevane: --colorconfig " + Path("flat.ocio") + ": no display space can be reached from 'g22': the configuration has no "
       "sRGB space, and no linear space (a scene_linear role) to apply the sRGB curve to\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"in.png", "out.png"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const ProgramRun run = Render(args);
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.err, c.message);
    EXPECT_FALSE(std::filesystem::exists(Path("out.png")));
  }
}

// A clip's frames and a matte written to OpenEXR against the same written
// to PNG: linear light of the clip's BT.709 curve, and coverage as it is.
TEST_F(ColourRoundTrip, LinearFramesHoldLinearLightAndMattesTheirCoverage) {
  Ffmpeg({"-f", "lavfi", "-i", "testsrc=size=16x16:rate=5", "-frames:v", "2", "-c:v", "libx264", "-qp", "0",
          "-pix_fmt", "yuv444p", "-color_trc", "bt709", "-colorspace", "bt709", "-color_primaries", "bt709",
          "clip.mp4"});
  Ffmpeg({"-f", "lavfi", "-i", "color=c=0xcc4d33:size=16x16:rate=5", "-frames:v", "2", "-c:v", "libx264", "-qp",
          "0", "-pix_fmt", "yuv444p", "-color_trc", "bt709", "-colorspace", "bt709", "-color_primaries", "bt709",
          "orange.mp4"});
  std::vector<float> linear;
  for (float v : kPicture) linear.push_back(static_cast<float>(SrgbToLinear(v)));
  Write("picture.exr", linear, 2, 3, OIIO::TypeFloat);
  Write("picture.png", kPicture, 2, 3, OIIO::TypeUInt16);
  const struct {
    const char* what;
    std::vector<std::string> exr, png;  // the same render to each
    std::string exrFile, pngFile;
    std::function<double(double)> fromPng;  // a PNG sample as the EXR's
  } cases[] = {
      {"a clip's frames", {"clip.mp4", "f.%04d.exr", "--hue-tolerance", "0"},
       {"clip.mp4", "f.%04d.png", "--hue-tolerance", "0"}, "f.0001.exr", "f.0001.png", Rec709ToLinear},
      {"a clip's matte", {"orange.mp4", "m.%04d.exr", "--matte", "--from", "#cc5a33", "--softness", "1",
        "--hue-tolerance", "0.05"},
       {"orange.mp4", "m.%04d.png", "--matte", "--from", "#cc5a33", "--softness", "1", "--hue-tolerance", "0.05"},
       "m.0001.exr", "m.0001.png", [](double v) { return v; }},
      {"a still's matte", {"picture.exr", "matte.exr", "--matte", "--from", "#cc5a33", "--softness", "1",
        "--hue-tolerance", "0.05"},
       {"picture.png", "matte.png", "--matte", "--from", "#cc5a33", "--softness", "1", "--hue-tolerance", "0.05"},
       "matte.exr", "matte.png", [](double v) { return v; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Run(c.exr);
    Run(c.png);
    std::string tag;
    const std::vector<float> exr = Read(c.exrFile, &tag), png = Read(c.pngFile);
    ASSERT_EQ(exr.size(), png.size());
    EXPECT_TRUE(tag.empty() || tag == "linear" || tag == "Linear") << tag;
    bool between = false;  // some sample strictly between 0 and 1, where the curve tells
    for (std::size_t i = 0; i < exr.size(); ++i) {
      between = between || (png[i] > 0.1f && png[i] < 0.9f);
      EXPECT_NEAR(exr[i], c.fromPng(png[i]), 1e-3 + 1e-3 * exr[i]) << "sample " << i;
    }
    EXPECT_TRUE(between);
  }
}

// A clip's frames written to OpenEXR name the clip's primaries in the
// standard chromaticities attribute (red, green, blue, white), whether its
// stream states them or the command line does; an untagged clip's frames
// and a matte name none.
TEST_F(ColourRoundTrip, LinearFramesSayTheClipsPrimaries) {
  const std::vector<float> bt709 = {0.64f, 0.33f, 0.30f, 0.60f, 0.15f, 0.06f, 0.3127f, 0.3290f};
  const std::vector<float> bt2020 = {0.708f, 0.292f, 0.170f, 0.797f, 0.131f, 0.046f, 0.3127f, 0.3290f};
  const std::vector<float> displayP3 = {0.680f, 0.320f, 0.265f, 0.690f, 0.150f, 0.060f, 0.3127f, 0.3290f};
  const std::vector<float> dciP3 = {0.680f, 0.320f, 0.265f, 0.690f, 0.150f, 0.060f, 0.314f, 0.351f};
  const std::vector<float> xyz = {1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 1.0f / 3, 1.0f / 3};  // SMPTE ST 428-1
  const struct {
    const char* primaries;  // the clip's tag, or none
    std::vector<std::string> options;
    std::vector<float> expected;  // none for no attribute
  } cases[] = {
      {"bt2020", {}, bt2020},
      {"bt709", {}, bt709},
      {"smpte432", {}, displayP3},
      {"smpte431", {}, dciP3},
      {"smpte428", {}, xyz},
      {nullptr, {}, {}},
      {nullptr, {"--input-primaries", "bt2020"}, bt2020},
      {"bt2020", {"--matte", "--from", "#cc5a33"}, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string clip = "tagged" + std::to_string(n) + ".mp4", frames = "c" + std::to_string(n++) + ".%04d.exr";
    SCOPED_TRACE(std::string(c.primaries ? c.primaries : "untagged") + (c.options.empty() ? "" : " " + c.options[0]));
    std::vector<std::string> encode = {"-f", "lavfi", "-i", "testsrc=size=16x16:rate=5", "-frames:v", "1",
                                       "-c:v", "libx264", "-qp", "0", "-pix_fmt", "yuv444p"};
    if (c.primaries) encode.insert(encode.end(), {"-color_primaries", c.primaries});
    encode.push_back(clip);
    Ffmpeg(encode);
    std::vector<std::string> render = {clip, frames};
    render.insert(render.end(), c.options.begin(), c.options.end());
    Run(render);
    auto in = OIIO::ImageInput::open(Path(frames.substr(0, frames.find('%')) + "0000.exr"));
    ASSERT_TRUE(in) << OIIO::geterror();
    const OIIO::ParamValue* found = in->spec().find_attribute("chromaticities");
    if (c.expected.empty()) {
      EXPECT_EQ(found, nullptr);
      continue;
    }
    if (!found || found->type() != OIIO::TypeDesc(OIIO::TypeDesc::FLOAT, 8)) {
      ADD_FAILURE() << "no chromaticities of 8 floats";
      continue;
    }
    const auto* xy = static_cast<const float*>(found->data());
    for (std::size_t i = 0; i < 8; ++i) EXPECT_NEAR(xy[i], c.expected[i], 1e-5) << "value " << i;
  }
}

}  // namespace
}  // namespace huevane
