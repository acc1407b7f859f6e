// What a clip keeps of its source's samples: a render that changes nothing
// gives back the decoded samples exactly, and changed chroma stays where the
// source sites it. Small clips made by ffmpeg here; the outputs' samples
// read back by ffmpeg as raw planes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/exit_codes.h"
#include "media/video.h"
#include "media/video_io.h"
#include "tests/support/run_program.h"
#include "tests/video/clip_folder.h"
#include "tests/video/render_video_code.h"

namespace huevane::cli {
namespace {

using test_support::ProgramRun;

class ClipFidelityTest : public test_support::ClipFolderTest {
 protected:
  // The decoded samples of every frame of `path`, as ffmpeg gives them in
  // `format`.
  std::string Samples(const std::string& path, const std::string& format) const {
    const ProgramRun run = test_support::RunProgram(
        HUEVANE_FFMPEG, {"-v", "error", "-nostdin", "-i", path, "-f", "rawvideo", "-pix_fmt", format, "-"}, folder_);
    EXPECT_TRUE(run.exited && run.code == 0) << run.err;
    return run.out;
  }
};

// A render that changes nothing, through the program: the source's samples
// come back exactly, for the lossless codecs and formats and for an untagged
// HD clip whose test pattern leaves the guessed matrix's RGB gamut.
TEST_F(ClipFidelityTest, UnchangedRenderKeepsEveryDecodedSample) {
  struct Case {
    const char* name;
    std::string source, format;  // lavfi source, pixel format
    std::vector<std::string> codec;
    std::string in, out;
  };
  const Case cases[] = {
      {"untagged HD test pattern", "testsrc2=size=1280x720:rate=5", "yuv420p", {"-c:v", "ffv1"}, "hd.mkv", "hd-out.mkv"},
      {"FFV1 10-bit 4:4:4", "testsrc2=size=96x64:rate=5", "yuv444p10le", {"-c:v", "ffv1"}, "a.mkv", "a-out.mkv"},
      {"FFV1 10-bit RGB", "testsrc2=size=96x64:rate=5", "gbrp10le", {"-c:v", "ffv1"}, "b.mkv", "b-out.mkv"},
      {"FFV1 16-bit 4:2:0", "testsrc2=size=96x64:rate=5", "yuv420p16le", {"-c:v", "ffv1"}, "c.mkv", "c-out.mkv"},
      {"FFV1 4:2:0 with alpha", "testsrc2=size=96x64:rate=5", "yuva420p", {"-c:v", "ffv1"}, "d.mkv", "d-out.mkv"},
      {"Ut Video 4:2:2", "testsrc2=size=96x64:rate=5", "yuv422p", {"-c:v", "utvideo"}, "e.avi", "e-out.avi"},
      {"HuffYUV 4:2:2", "testsrc2=size=96x64:rate=5", "yuv422p", {"-c:v", "huffyuv"}, "f.avi", "f-out.avi"},
      {"raw 10-bit 4:2:0", "testsrc2=size=96x64:rate=5", "yuv420p10le", {}, "g.y4m", "g-out.y4m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> make = {"-f", "lavfi", "-i", c.source, "-frames:v", "2", "-pix_fmt", c.format};
    make.insert(make.end(), c.codec.begin(), c.codec.end());
    if (c.in.ends_with(".y4m")) make.insert(make.end(), {"-strict", "-1"});
    make.push_back(c.in);
    Ffmpeg(make);
    const ProgramRun run = Huevane({Path(c.in), Path(c.out), "--hue-tolerance", "0"});
    ASSERT_TRUE(run.exited && run.code == kExitOk) << run.err;
    const std::string source = Samples(Path(c.in), c.format), output = Samples(Path(c.out), c.format);
    ASSERT_FALSE(source.empty());
    ASSERT_EQ(source.size(), output.size());
    std::size_t differ = 0;
    for (std::size_t i = 0; i < source.size(); ++i) differ += source[i] != output[i];
    EXPECT_EQ(differ, 0u) << "of " << source.size() << " bytes";
  }
}

// Where the render changes a part of the frame, the rest keeps the source's
// samples, chroma samples whose pixels are all unchanged among them.
TEST_F(ClipFidelityTest, UnchangedRegionKeepsItsSamples) {
  Ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=5", "-frames:v", "1", "-pix_fmt", "yuv420p", "-c:v", "ffv1",
          "in.mkv"});
  // The left half inverted, the right half as it was.
  const auto render = [](const runtime::Image& input, runtime::Image& output) {
    for (int y = 0; y < input.height(); ++y)
      for (int x = 0; x < input.width(); ++x) {
        Pixel8 p = input.At8(x, y);
        if (x < input.width() / 2) p = {p.alpha, uint8_t(255 - p.red), uint8_t(255 - p.green), uint8_t(255 - p.blue)};
        output.At8(x, y) = p;
      }
    return 0;
  };
  VideoOptions options;
  options.warn = [](const std::string&) {};
  std::string error;
  ASSERT_EQ(RenderVideoCode(Path("in.mkv"), Path("out.mkv"), options, render, &error), kExitOk) << error;
  const std::string source = Samples(Path("in.mkv"), "yuv420p"), output = Samples(Path("out.mkv"), "yuv420p");
  ASSERT_EQ(source.size(), output.size());
  const int width = 1280, height = 720;
  const std::size_t luma = std::size_t{width} * height, chroma = luma / 4;
  std::size_t differ = 0, changed = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const std::size_t at = std::size_t(y) * width + x;
      (x < width / 2 ? changed : differ) += source[at] != output[at];
    }
  for (int plane = 0; plane < 2; ++plane)
    for (int y = 0; y < height / 2; ++y)
      for (int x = width / 4; x < width / 2; ++x) {
        const std::size_t at = luma + plane * chroma + std::size_t(y) * (width / 2) + x;
        differ += source[at] != output[at];
      }
  EXPECT_EQ(differ, 0u);
  EXPECT_GT(changed, luma / 4);
}

// Chroma sited as the source tags it, decoding and encoding alike: a clip
// left-sited (as H.264 usually is) and one top-left-sited, with one column
// and one row of red chroma on grey, through a render that changes every
// pixel and no colour: the chroma comes back where it was.
TEST_F(ClipFidelityTest, ChromaStaysWhereTheSourceSitesIt) {
  for (const char* siting : {"left", "topleft"}) {
    SCOPED_TRACE(siting);
    const std::string in = Path(std::string(siting) + ".mkv"), out = Path(std::string(siting) + "-out.mkv");
    Ffmpeg({"-f", "lavfi", "-i", "color=gray:size=64x32:rate=5", "-frames:v", "1", "-vf",
            "format=yuv420p,geq=lum=128:cb=128:cr='if(eq(X,9)+eq(Y,5),190,128)'", "-c:v", "ffv1",
            "-chroma_sample_location", siting, "-colorspace", "bt709", "-color_range", "tv", in});
    // Decoded, the red column sits on luma column 18, between 17 and 19
    // alike; sited at the top, the red row on luma row 10 too.
    {
      media::video::FrameSource decoded(in);
      media::video::HostFrame frame;
      ASSERT_TRUE(decoded.Next(&frame));
      const auto red = [&](int x, int y) { return int(frame.image.At8(x, y).red); };
      EXPECT_EQ(red(17, 2), red(19, 2));
      EXPECT_GT(red(18, 2), red(19, 2));
      if (std::string(siting) == "topleft") {
        EXPECT_EQ(red(40, 9), red(40, 11));
        EXPECT_GT(red(40, 10), red(40, 11));
      }
    }
    // Every pixel changed by one in alpha, which the output does not hold:
    // the frame goes through the conversions whole.
    const auto render = [](const runtime::Image& input, runtime::Image& output) {
      for (int y = 0; y < input.height(); ++y)
        for (int x = 0; x < input.width(); ++x) {
          Pixel8 p = input.At8(x, y);
          p.alpha = 254;
          output.At8(x, y) = p;
        }
      return 0;
    };
    VideoOptions options;
    std::string error;
    ASSERT_EQ(RenderVideoCode(in, out, options, render, &error), kExitOk) << error;
    const std::string source = Samples(in, "yuv420p"), output = Samples(out, "yuv420p");
    ASSERT_EQ(source.size(), output.size());
    const std::size_t luma = 64 * 32, chroma = luma / 4;
    int worst = 0;
    for (std::size_t i = luma; i < luma + 2 * chroma; ++i)
      worst = std::max(worst, std::abs(int(uint8_t(source[i])) - int(uint8_t(output[i]))));
    EXPECT_LE(worst, 1);
  }
}

}  // namespace
}  // namespace huevane::cli
