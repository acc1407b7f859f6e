// Clips through the four-stage pipeline (read, render, convert, encode):
// deep sources stay deep from end to end, every frame keeps its timing, and
// -v reports every stage. Clips made with ffmpeg; the program run as users
// run it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "media/video.h"
#include "tests/video/render_video_code.h"
#include "media/video_io.h"
#include "runtime/host.h"
#include "tests/support/run_program.h"
#include "tests/video/clip_folder.h"

namespace huevane::cli {

using namespace huevane::media;
namespace {

namespace fs = std::filesystem;
using runtime::Depth;
using runtime::Image;
using test_support::ProgramRun;

class ClipPipelineTest : public test_support::ClipFolderTest {
 protected:
  // Every frame's time, in seconds.
  static std::vector<double> Times(const std::string& path) {
    video::FrameSource source(path);
    std::vector<double> times;
    for (video::HostFrame frame; source.Next(&frame);)
      times.push_back(static_cast<double>(frame.pts) * av_q2d(source.stream()->time_base));
    return times;
  }
  static std::string PixelFormat(const std::string& path) {
    video::FrameSource source(path);
    const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(source.stream()->codecpar->format));
    return name ? name : "";
  }

};

// A 10-bit source is rendered at 16 bits and written at 10 by an encoder
// that takes 10 bits, each frame at its own time, in every container whose
// default encoder does.
TEST_F(ClipPipelineTest, TenBitSourcesRenderAtSixteenBitsAndAreWrittenAtTen) {
  struct Row {
    const char* name;
    std::vector<std::string> encode;  // how the source is made
    std::string in, out, outFormat;
  };
  const std::vector<Row> rows = {
      {"10-bit H.264 into MP4", {"-c:v", "libx264", "-pix_fmt", "yuv420p10le"}, "in.mp4", "out.mp4", "yuv420p10le"},
      {"ProRes 422 into MOV", {"-c:v", "prores_ks", "-profile:v", "2", "-pix_fmt", "yuv422p10le"}, "in.mov",
       "out.mov", "yuv422p10le"},
      {"10-bit FFV1 into Matroska", {"-c:v", "ffv1", "-pix_fmt", "yuv420p10le"}, "in.mkv", "out.mkv",
       "yuv420p10le"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> make = {"-f", "lavfi", "-i", "testsrc2=size=96x64:rate=12", "-frames:v", "9"};
    make.insert(make.end(), row.encode.begin(), row.encode.end());
    make.push_back(Path(row.in));
    Ffmpeg(make);
    int deep = 0, frames = 0;
    const FrameRenderer copy = [&](const Image& input, Image& output) {
      ++frames;
      deep += input.depth() == Depth::k16;
      output = input;
      return int32_t{0};
    };
    std::string error;
    ASSERT_EQ(RenderVideoCode(Path(row.in), Path(row.out), {}, copy, &error), 0) << error;
    EXPECT_EQ(frames, 9);
    EXPECT_EQ(deep, 9);
    EXPECT_EQ(PixelFormat(Path(row.out)), row.outFormat);
    EXPECT_EQ(Times(Path(row.out)), Times(Path(row.in)));
  }
}

// 8-bit RGB from a lossless source, through a render that changes nothing,
// into a lossless output: every frame's bytes kept.
TEST_F(ClipPipelineTest, LosslessRgbRoundTripsByteForByte) {
  struct Row {
    const char* name;
    std::vector<std::string> make;    // ffmpeg's output options and file
    std::vector<std::string> render;  // the program's output and options
    std::string in, out;              // as ffmpeg reads them
  };
  const std::vector<Row> rows = {
      {"FFV1 RGB", {"-c:v", "ffv1", "-pix_fmt", "bgr0", "in.mkv"}, {"out.mkv", "--codec", "ffv1"}, "in.mkv", "out.mkv"},
      {"PNG sequence", {"-start_number", "1", "in_%03d.png"}, {"out_%03d.png"}, "in_%03d.png", "out_%03d.png"},
  };
  // A frame's hash of its pixels as 8-bit RGB.
  const auto hashes = [&](const std::string& input) {
    const std::string list = Path("frames.md5");
    Ffmpeg({"-i", Path(input), "-pix_fmt", "rgb24", "-f", "framemd5", list});
    std::vector<std::string> found;
    std::ifstream in(list);
    for (std::string line; std::getline(in, line);)
      if (!line.empty() && line[0] != '#') found.push_back(line.substr(line.rfind(',') + 1));
    return found;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> make = {"-f", "lavfi", "-i", "testsrc2=size=97x61:rate=10", "-frames:v", "4"};
    make.insert(make.end(), row.make.begin(), row.make.end());
    Ffmpeg(make);
    std::vector<std::string> render = {Path(row.in), Path(row.render[0]), "--hue-tolerance", "0"};
    render.insert(render.end(), row.render.begin() + 1, row.render.end());
    const ProgramRun run = Huevane(render);
    ASSERT_TRUE(run.exited && run.code == 0) << run.err;
    const std::vector<std::string> in = hashes(row.in);
    EXPECT_EQ(in.size(), 4u);
    EXPECT_EQ(hashes(row.out), in);
  }
}

TEST_F(ClipPipelineTest, VerboseRunReportsEveryStage) {
  Ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10", "-frames:v", "5", "-c:v", "libx264", "-colorspace",
          "smpte170m", Path("in.mp4")});
  const ProgramRun run =
      test_support::RunProgram(HUEVANE_PROGRAM, {"render", Path("in.mp4"), Path("out.mp4"), "-q", "-v"}, folder_);
  ASSERT_TRUE(run.exited && run.code == 0) << run.err;
  EXPECT_NE(run.err.find("huevane: 5 frames in "), std::string::npos) << run.err;
  for (const char* stage : {"read", "render", "convert", "encode"})
    EXPECT_NE(run.err.find(std::string("huevane:   ") + stage), std::string::npos) << stage << "\n" << run.err;
  // Without -v, nothing.
  const ProgramRun quiet =
      test_support::RunProgram(HUEVANE_PROGRAM, {"render", Path("in.mp4"), Path("out2.mp4"), "-q"}, folder_);
  EXPECT_EQ(quiet.err, "");
}

}  // namespace
}  // namespace huevane::cli
