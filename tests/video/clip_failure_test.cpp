// Hostile and careless clips through the huevane program, as processes: a
// video stream no decoder knows, hundreds of streams the output cannot
// hold, rates and frame ranges at the ends of int64_t. The small clips are
// made by ffmpeg here; a failed run must leave an existing OUT as it was.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/exit_codes.h"
#include "media/video_io.h"
#include "tests/support/run_program.h"
#include "tests/video/clip_folder.h"

namespace huevane::cli {

using namespace huevane::media;
namespace {

namespace fs = std::filesystem;
using test_support::ProgramRun;
using test_support::ReadWholeFile;

class ClipFailureTest : public test_support::ClipFolderTest {
 protected:
  // A 16x16 test picture of three frames, in the codec given.
  std::string SmallClip(const std::string& name, const std::string& codec) const {
    const std::string path = Path(name);
    Ffmpeg({"-f", "lavfi", "-i", "testsrc=size=16x16:rate=5", "-frames:v", "3", "-c:v", codec, "-pix_fmt",
            "yuv420p", "-colorspace", "smpte170m", path});
    return path;
  }

  // An OUT that a failed run must leave alone.
  std::string ExistingOut(const std::string& name) const {
    const std::string path = Path(name);
    std::ofstream(path) << "OLD";
    return path;
  }

};

int64_t FramesIn(const std::string& path) {
  video::FrameSource source(path);
  int64_t frames = 0;
  for (video::HostFrame frame; source.Next(&frame);) ++frames;
  return frames;
}

TEST_F(ClipFailureTest, VideoCodecWithoutDecoderIsRefusedAsInput) {
  // The sample entry of the one video track renamed from avc1 to a tag no
  // decoder knows; everything else about the file stays valid.
  std::string bytes = ReadWholeFile(SmallClip("h264.mp4", "libx264"));
  const std::size_t entry = bytes.find("avc1", bytes.find("stsd"));
  ASSERT_NE(entry, std::string::npos);
  bytes.replace(entry, 4, "zzzz");
  const std::string in = Path("unknown.mp4");
  std::ofstream(in, std::ios::binary) << bytes;
  const std::string out = ExistingOut("out.mp4");

  const ProgramRun run = Huevane({in, out});
  ASSERT_TRUE(run.exited) << "ended by signal " << run.signal;
  EXPECT_EQ(run.code, kExitInput);
  EXPECT_NE(run.err.find("no decoder for its video stream (zzzz)"), std::string::npos) << run.err;
  EXPECT_EQ(ReadWholeFile(out), "OLD");
}

TEST_F(ClipFailureTest, StreamsTheOutputCannotHoldGiveOneWarning) {
  // 300 PCM audio streams, which an MP4 file cannot hold as they are.
  std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc=size=16x16:rate=5", "-f", "lavfi", "-i",
                                    "anullsrc=r=8000:cl=mono", "-frames:v", "3", "-t", "0.6", "-map", "0:v"};
  for (int i = 0; i < 300; ++i) args.insert(args.end(), {"-map", "1:a"});
  const std::string in = Path("many.mkv");
  args.insert(args.end(), {"-c:v", "ffv1", "-pix_fmt", "yuv420p", "-colorspace", "smpte170m", "-c:a", "pcm_s16le", in});
  Ffmpeg(args);

  const ProgramRun run = Huevane({in, Path("out.mp4")});
  ASSERT_TRUE(run.exited) << "ended by signal " << run.signal;
  EXPECT_EQ(run.code, kExitOk) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err.substr(0, 500);
  EXPECT_EQ(run.err.rfind("huevane: warning: 300 streams re-encoded as aac: mp4 output cannot hold them as they "
                          "are (audio stream 1 (pcm_s16le), audio stream 2 (pcm_s16le), audio stream 3 (pcm_s16le) "
                          "and 297 more)",
                          0),
            0u)
      << run.err.substr(0, 500);

  // Left out when only copies are asked for.
  const ProgramRun copies = Huevane({in, Path("copies.mp4"), "--audio", "copy"});
  EXPECT_EQ(copies.code, kExitOk) << copies.err;
  EXPECT_EQ(copies.err.rfind("huevane: warning: 300 streams left out: mp4 output cannot hold them (audio stream 1 ", 0),
            0u)
      << copies.err.substr(0, 500);
}

TEST_F(ClipFailureTest, BitRatesBeyondEveryEncoderAreUsageErrors) {
  const std::string in = SmallClip("in.mkv", "ffv1");
  struct Case {
    const char* what;
    const char* rate;
    int code;
  };
  const Case cases[] = {
      {"largest int64_t", "9223372036854775807", kExitUsage},
      {"just above the highest rate", "2000000000001", kExitUsage},
      {"above the highest rate in millions", "2000001M", kExitUsage},
      {"highest rate, which libx264 takes", "2000000M", kExitOk},
  };
  for (const Case& row : cases) {
    const std::string out = ExistingOut("out.mp4");
    const ProgramRun run = Huevane({in, out, "--bitrate", row.rate});
    ASSERT_TRUE(run.exited) << row.what;
    EXPECT_EQ(run.code, row.code) << row.what << ": " << run.err;
    if (row.code != kExitOk) {
      EXPECT_EQ(ReadWholeFile(out), "OLD") << row.what;
    }
  }
}

TEST_F(ClipFailureTest, OneImageAsTheOutputOfAClipIsAUsageError) {
  const std::string in = SmallClip("in.mkv", "ffv1");
  const std::string out = ExistingOut("out.png");
  const ProgramRun run = Huevane({in, out});
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.code, kExitUsage) << run.err;
  EXPECT_NE(run.err.find("image sequence (" + Path("out") + ".%04d.png)"), std::string::npos) << run.err;
  EXPECT_EQ(ReadWholeFile(out), "OLD");
}

// A range as A-B, A alone or A- to the end; a range that goes past the
// end of the clip is the rest of the clip, with a warning saying so.
TEST_F(ClipFailureTest, FrameRangesOfEveryFormAndPastTheEnd) {
  const std::string in = SmallClip("in.mkv", "ffv1");
  struct Case {
    const char* range;
    int64_t frames;
    const char* warning;  // "" for none
  };
  const Case cases[] = {
      {"1", 1, ""},
      {"1-", 2, ""},
      {"0-2", 3, ""},
      {"1-5", 2, "the range 1-5 goes past the end of the input: 2 frames written"},
      {"0-9223372036854775807", 3, "goes past the end of the input: 3 frames written"},
      {"2-9223372036854775807", 1, "goes past the end of the input: 1 frame written"},
      {"9223372036854775806-9223372036854775807", 0, ""},
  };
  for (const Case& row : cases) {
    const std::string out = Path("out.mkv");
    fs::remove(out);
    const ProgramRun run = Huevane({in, out, "--codec", "ffv1", "--frames", row.range});
    ASSERT_TRUE(run.exited) << row.range << ": ended by signal " << run.signal;
    if (row.frames == 0) {
      EXPECT_EQ(run.code, kExitInput) << row.range << ": " << run.err;
      EXPECT_NE(run.err.find("no frame in the range"), std::string::npos) << run.err;
      continue;
    }
    EXPECT_EQ(run.code, kExitOk) << row.range << ": " << run.err;
    if (*row.warning == '\0') {
      EXPECT_EQ(run.err, "") << row.range;
    } else {
      EXPECT_NE(run.err.find(row.warning), std::string::npos) << row.range << ": " << run.err;
    }
    EXPECT_EQ(FramesIn(out), row.frames) << row.range;
  }
}

}  // namespace
}  // namespace huevane::cli
