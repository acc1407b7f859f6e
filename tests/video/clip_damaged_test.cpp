// Damaged clips through the huevane program, as processes: files cut short,
// audio packets the decoder refuses, and key frames that claim a far larger
// size than the stream. The clips are made by ffmpeg here and their bytes
// cut or patched; a refused run must leave an existing OUT as it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/exit_codes.h"
#include "tests/support/run_program.h"
#include "tests/video/clip_folder.h"

namespace huevane::cli {
namespace {

namespace fs = std::filesystem;
using test_support::ProgramRun;
using test_support::ReadWholeFile;

class ClipDamagedTest : public test_support::ClipFolderTest {
 protected:
  void Spit(const std::string& path, const std::string& bytes) const {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // An OUT that a refused run must leave alone.
  std::string ExistingOut(const std::string& name) const {
    const std::string path = Path(name);
    Spit(path, "OLD");
    return path;
  }
  static bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
};

// Two seconds of 64x48 video at 25 fps with a second of sound, in each
// container whose header states the frames or the duration; cut to half
// its bytes.
TEST_F(ClipDamagedTest, ClipsCutShortAreDamagedUnlessSkipped) {
  struct Case {
    const char* name;
    std::vector<std::string> codec;
    const char* missing;  // how the message counts what is missing
  };
  const Case cases[] = {
      {"in.mkv", {"-c:v", "libx264"}, "of the 2.00 s its container announces"},
      {"in.webm", {"-c:v", "libvpx", "-c:a", "libopus"}, "s its container announces"},
      {"in.mp4", {"-c:v", "libx264", "-movflags", "+faststart"}, "of the 50 frames its container announces are missing"},
      {"in.avi", {"-c:v", "mpeg4"}, "frames its container announces are missing"},
      {"in.flv", {"-c:v", "flv"}, "s its container announces"},
      {"in.mxf", {"-c:v", "mpeg2video"}, "of the 2.00 s its container announces"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25", "-f", "lavfi", "-i",
                                     "sine=r=48000",  "-t", "2",  "-pix_fmt", "yuv420p"};
    args.insert(args.end(), c.codec.begin(), c.codec.end());
    args.push_back(c.name);
    Ffmpeg(args);
    const std::string whole = ReadWholeFile(Path(c.name));
    const std::string cut = Path(std::string("cut-") + c.name);
    Spit(cut, whole.substr(0, whole.size() / 2));

    const ProgramRun good = Huevane({Path(c.name), Path("good.mkv")});
    EXPECT_EQ(good.code, kExitOk) << good.err;
    EXPECT_FALSE(Has(good.err, "cut short")) << good.err;

    const std::string out = ExistingOut("out.mkv");
    const ProgramRun refused = Huevane({cut, out});
    ASSERT_TRUE(refused.exited) << "ended by signal " << refused.signal;
    EXPECT_EQ(refused.code, kExitInput) << refused.err;
    EXPECT_EQ(refused.err.rfind("huevane: " + cut + ": damaged, cut short: ", 0), 0u) << refused.err;
    EXPECT_TRUE(Has(refused.err, c.missing)) << refused.err;
    EXPECT_EQ(ReadWholeFile(out), "OLD");

    // The frames before the cut are all there: a range that ends early is whole.
    const ProgramRun early = Huevane({cut, Path("early.mkv"), "--frames", "0-4"});
    EXPECT_EQ(early.code, kExitOk) << early.err;

    const ProgramRun kept = Huevane({cut, out, "--skip-damaged"});
    EXPECT_EQ(kept.code, kExitOk) << kept.err;
    EXPECT_TRUE(Has(kept.err, "huevane: warning: " + cut + ": damaged, cut short: ")) << kept.err;
    EXPECT_TRUE(Has(kept.err, c.missing)) << kept.err;
    EXPECT_TRUE(Has(kept.err, "(--skip-damaged)")) << kept.err;
    EXPECT_NE(ReadWholeFile(out), "OLD");
  }
}

// Whole clips whose containers announce their length only roughly: frames
// an edit list leaves out, a last frame held for seconds, video that ends
// before the audio, a transport stream's duration read from its end.
TEST_F(ClipDamagedTest, WholeClipsWithLooseAnnouncementsAreNotCutShort) {
  Ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25", "-t", "4", "-c:v", "libx264", "-g", "12", "-pix_fmt",
          "yuv420p", "source.mp4"});
  Ffmpeg({"-ss", "1.3", "-i", Path("source.mp4"), "-t", "1.1", "-c", "copy", "edited.mp4"});
  Ffmpeg({"-ss", "1.3", "-i", Path("source.mp4"), "-c", "copy", "edited.mov"});
  Ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25", "-f", "lavfi", "-i", "sine=r=48000", "-map", "0:v",
          "-map", "1:a", "-t:v", "1", "-t:a", "3", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "libopus",
          "short-video.mkv"});
  Ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25", "-t", "2", "-c:v", "libx264", "-pix_fmt", "yuv420p",
          "stream.ts"});
  // Three stills, the second held for four seconds.
  Ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=2", "-frames:v", "3", "still%d.png"});
  std::ofstream(Path("slides.txt")) << "file still1.png\nduration 0.5\nfile still2.png\nduration 4\n"
                                       "file still3.png\nduration 1\n";
  std::vector<std::string> clips = {"edited.mp4", "edited.mov", "short-video.mkv", "stream.ts"};
  for (const char* slides : {"slides.mkv", "slides.webm", "slides.mp4", "slides.avi", "slides.flv"}) {
    const std::string codec = fs::path(slides).extension() == ".webm" ? "libvpx-vp9"
                              : fs::path(slides).extension() == ".flv" ? "flv"
                                                                       : "libx264";
    Ffmpeg({"-f", "concat", "-i", Path("slides.txt"), "-c:v", codec, "-pix_fmt", "yuv420p", "-fps_mode", "vfr",
            slides});
    clips.push_back(slides);
  }
  for (const std::string& clip : clips) {
    SCOPED_TRACE(clip);
    const ProgramRun run = Huevane({Path(clip), Path("out.mkv")});
    EXPECT_EQ(run.code, kExitOk) << run.err;
    EXPECT_FALSE(Has(run.err, "damaged")) << run.err;
  }
}

// FLAC audio (each frame starts with a sync code and is checked) whose
// sync codes are wiped in three frames: those packets are refused by the
// decoder when the audio is re-encoded, and said once.
TEST_F(ClipDamagedTest, AudioPacketsTheDecoderRefusesAreCounted) {
  Ffmpeg({"-f", "lavfi", "-i", "testsrc=size=16x16:rate=5", "-f", "lavfi", "-i", "sine=r=8000", "-t", "2",
          "-c:v", "ffv1", "-pix_fmt", "yuv420p", "-colorspace", "smpte170m", "-c:a", "flac", "-frame_size", "1024",
          "in.mkv"});
  std::string bytes = ReadWholeFile(Path("in.mkv"));
  std::vector<std::size_t> syncs;
  for (std::size_t at = bytes.find("\xff\xf8"); at != std::string::npos; at = bytes.find("\xff\xf8", at + 2))
    syncs.push_back(at);
  ASSERT_GE(syncs.size(), 8u);
  for (std::size_t i = 2; i < 5; ++i) bytes.replace(syncs[i], 2, std::string(2, '\0'));
  Spit(Path("damaged.mkv"), bytes);

  const ProgramRun whole = Huevane({Path("in.mkv"), Path("whole.mp4"), "--audio", "transcode"});
  EXPECT_EQ(whole.code, kExitOk) << whole.err;
  EXPECT_FALSE(Has(whole.err, "damaged")) << whole.err;
  const ProgramRun run = Huevane({Path("damaged.mkv"), Path("out.mp4"), "--audio", "transcode"});
  EXPECT_EQ(run.code, kExitOk) << run.err;
  EXPECT_EQ(run.err, "huevane: warning: " + Path("damaged.mkv") + ": damaged audio, 3 packets dropped\n");
}

// A VP8 WebM of 16x16 whose later key frames claim 8000x8000: under a
// 64 MB budget they are refused before the decoder allocates them, and the
// run takes no more memory than the whole clip does.
TEST_F(ClipDamagedTest, FramesLargerThanTheStreamAreRefusedOverTheBudget) {
  Ffmpeg({"-f", "lavfi", "-i", "testsrc=size=16x16:rate=5", "-frames:v", "4", "-c:v", "libvpx", "-g", "1",
          "-pix_fmt", "yuv420p", "in.webm"});
  std::string bytes = ReadWholeFile(Path("in.webm"));
  // A key frame's start code, then its width and height (14 bits, little-endian).
  const std::string start = "\x9d\x01\x2a";
  std::vector<std::size_t> keys;
  for (std::size_t at = bytes.find(start); at != std::string::npos; at = bytes.find(start, at + 3)) keys.push_back(at);
  ASSERT_EQ(keys.size(), 4u);
  for (std::size_t i = 1; i < keys.size(); ++i) bytes.replace(keys[i] + 3, 4, "\x40\x1f\x40\x1f");
  Spit(Path("grown.webm"), bytes);

  const ProgramRun whole = Huevane({Path("in.webm"), Path("whole.mkv"), "--max-memory", "64M"});
  ASSERT_EQ(whole.code, kExitOk) << whole.err;
  const ProgramRun run = Huevane({Path("grown.webm"), Path("out.mkv"), "--max-memory", "64M"});
  EXPECT_EQ(run.code, kExitOk) << run.err;
  EXPECT_EQ(run.err, "huevane: warning: " + Path("grown.webm") +
                         ": damaged, 3 frames dropped (3 larger than the stream's 16x16 and over the memory budget)\n");
  // One 8000x8000 frame of 4:2:0 alone is 92 MB.
  EXPECT_LT(run.peakKilobytes, whole.peakKilobytes + 48 * 1024) << "peak resident memory";
}

}  // namespace
}  // namespace huevane::cli
