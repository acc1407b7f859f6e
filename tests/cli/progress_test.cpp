// --progress FILE: the blocks of key=value lines another program reads
// while `huevane render` runs, for a still, a clip and an image sequence,
// on success and on failure.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include "cli/progress_file.h"
#include "tests/support/run_program.h"

namespace {

namespace fs = std::filesystem;

using huevane::cli::ProgressFile;
using huevane::test_support::ProgramRun;
using huevane::test_support::ReadWholeFile;

struct Block {
  int64_t frame = -1, totalFrames = -1, outTimeUs = -1, percent = -1;
  std::string progress;
};

// The blocks of a progress file, each checked to hold exactly the five
// keys in their order, with whole numbers; the text must end with a
// complete block.
std::vector<Block> ParseBlocks(const std::string& text) {
  static const char* const kKeys[] = {"frame", "total_frames", "out_time_us", "percent", "progress"};
  std::vector<Block> blocks;
  std::istringstream lines(text);
  std::string line;
  int key = 0;
  Block block;
  while (std::getline(lines, line)) {
    const std::size_t equals = line.find('=');
    EXPECT_NE(equals, std::string::npos) << "not key=value: " << line;
    if (equals == std::string::npos) return blocks;
    const std::string name = line.substr(0, equals), value = line.substr(equals + 1);
    EXPECT_EQ(name, kKeys[key]) << "key " << key << " of block " << blocks.size();
    if (key < 4) {
      EXPECT_FALSE(value.empty());
      EXPECT_EQ(value.find_first_not_of("0123456789"), std::string::npos) << line;
    }
    switch (key) {
      case 0: block.frame = std::stoll(value); break;
      case 1: block.totalFrames = std::stoll(value); break;
      case 2: block.outTimeUs = std::stoll(value); break;
      case 3: block.percent = std::stoll(value); break;
      default: block.progress = value; break;
    }
    if (++key == 5) {
      blocks.push_back(block);
      key = 0;
    }
  }
  EXPECT_EQ(key, 0) << "the last block is cut short";
  EXPECT_EQ(text.empty() ? '\n' : text.back(), '\n');
  return blocks;
}

// What every run's blocks share: progress=end in the last block alone,
// counts and times that never go back, percent within 0 to 100.
void ExpectWellFormed(const std::vector<Block>& blocks) {
  ASSERT_FALSE(blocks.empty());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    SCOPED_TRACE("block " + std::to_string(i));
    const Block& b = blocks[i];
    EXPECT_EQ(b.progress, i + 1 == blocks.size() ? "end" : "continue");
    EXPECT_GE(b.percent, 0);
    EXPECT_LE(b.percent, 100);
    if (i == 0) continue;
    const Block& before = blocks[i - 1];
    EXPECT_GE(b.frame, before.frame);
    EXPECT_GE(b.outTimeUs, before.outTimeUs);
    EXPECT_GE(b.percent, before.percent);
  }
}

class ProgressTest : public testing::Test {
 protected:
  void SetUp() override {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    folder_ = fs::temp_directory_path() /
              ("huevane-progress-" + std::string(info->name()) + "-" + std::to_string(getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::string File(const std::string& name) const { return (folder_ / name).string(); }
  ProgramRun Run(const std::vector<std::string>& args) {
    return huevane::test_support::RunProgram(HUEVANE_PROGRAM, args, folder_);
  }

  // An 8-bit RGB image with a gradient that differs by `seed`.
  void WriteImage(const std::string& path, int width, int height, int seed) {
    OIIO::ImageSpec spec(width, height, 3, OIIO::TypeUInt8);
    std::vector<uint8_t> samples(static_cast<std::size_t>(width) * height * 3);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<uint8_t>(i * 7 + seed * 13);
    auto out = OIIO::ImageOutput::create(path);
    ASSERT_TRUE(out && out->open(path, spec)) << OIIO::geterror();
    ASSERT_TRUE(out->write_image(OIIO::TypeUInt8, samples.data()));
    ASSERT_TRUE(out->close());
  }

  // frames in.0000.png, in.0001.png, ...; returns the pattern.
  std::string WriteSequence(int frames) {
    for (int i = 0; i < frames; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "in.%04d.png", i);
      WriteImage(File(name), 32, 24, i);
    }
    return File("in.%04d.png");
  }

  fs::path folder_;
};

TEST_F(ProgressTest, BlocksRiseToTheTotalAndEnd) {
  WriteImage(File("still.png"), 64, 48, 1);
  const std::string sequence = WriteSequence(12);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int64_t frames;     // in the last block
    int64_t outTimeUs;  // in the last block: where the last frame starts
  } cases[] = {
      {"a still", {File("still.png"), File("out.png")}, 1, 0},
      // 25 frames a second by default: frame 11 starts at 0.44 s.
      {"a clip", {sequence, File("out.mkv"), "--codec", "ffv1"}, 12, 440000},
      // A range starts the output at its first frame.
      {"part of a clip", {sequence, File("part.mp4"), "--frames", "3-7"}, 5, 160000},
      {"an image sequence", {sequence, File("out.%04d.png"), "--fps", "10"}, 12, 1100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"render", "-q", "--progress", File("progress.txt")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProgramRun run = Run(args);
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "");
    const std::vector<Block> blocks = ParseBlocks(ReadWholeFile(File("progress.txt")));
    ExpectWellFormed(blocks);
    ASSERT_GE(blocks.size(), 2u);
    EXPECT_EQ(blocks.front().frame, 0);
    EXPECT_EQ(blocks.front().percent, 0);
    const Block& last = blocks.back();
    EXPECT_EQ(last.frame, c.frames);
    EXPECT_EQ(last.totalFrames, c.frames);
    EXPECT_EQ(last.outTimeUs, c.outTimeUs);
    EXPECT_EQ(last.percent, 100);
  }
}

// "-" is standard output, the bar's options aside, and nothing else is
// written there; a FILE written before is replaced, not appended to.
TEST_F(ProgressTest, DashIsStandardOutputAndFileIsTruncated) {
  WriteImage(File("still.png"), 16, 16, 2);
  for (const char* quiet : {"-q", "--verbose"}) {
    SCOPED_TRACE(quiet);
    const ProgramRun run = Run({"render", quiet, File("still.png"), File("out.png"), "--progress", "-"});
    ASSERT_EQ(run.code, 0) << run.err;
    const std::vector<Block> blocks = ParseBlocks(run.out);
    ExpectWellFormed(blocks);
    EXPECT_EQ(blocks.back().frame, 1);
    EXPECT_EQ(blocks.front().totalFrames, 1);
  }
  std::ofstream(File("progress.txt")) << "an older run's text that must go\n";
  const ProgramRun run = Run({"render", File("still.png"), File("out.png"), "--progress", File("progress.txt")});
  ASSERT_EQ(run.code, 0) << run.err;
  ExpectWellFormed(ParseBlocks(ReadWholeFile(File("progress.txt"))));
}

// A run that fails after FILE is open still ends it with progress=end,
// and exits as it would without --progress.
TEST_F(ProgressTest, FailedRunEndsTheBlocksWithItsExitCode) {
  WriteImage(File("still.png"), 16, 16, 3);
  const std::string sequence = WriteSequence(3);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {"input missing", {File("missing.png"), File("out.png")}, 3},
      {"a clip option on a still", {File("still.png"), File("out.png"), "--crf", "20"}, 2},
      {"a bad colour", {File("still.png"), File("out.png"), "--replace", "red:nocolour"}, 2},
      {"a clip's folder missing", {sequence, File("no/such/folder/out.mp4")}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"render", "-q", "--progress", File("progress.txt")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProgramRun run = Run(args);
    EXPECT_EQ(run.code, c.code) << run.err;
    EXPECT_EQ(run.err.rfind("huevane: ", 0), 0u) << run.err;
    const std::vector<Block> blocks = ParseBlocks(ReadWholeFile(File("progress.txt")));
    ExpectWellFormed(blocks);
    EXPECT_LT(blocks.back().percent, 100);
  }
}

// FILE may not be a file the run reads or writes: it is refused before
// anything is written, and the file is left as it was.
TEST_F(ProgressTest, RefusesTheRunsOwnFiles) {
  WriteImage(File("still.png"), 16, 16, 4);
  const std::string before = ReadWholeFile(File("still.png"));
  std::ofstream(File("out.png")) << "kept";
  struct Case {
    const char* what;
    std::string progress;
    const char* message;
  } cases[] = {
      {"OUT", File("out.png"), "the same file as OUT"},
      {"OUT by another path", (folder_ / "." / "out.png").string(), "the same file as OUT"},
      {"IN", File("still.png"), "the same file as IN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ProgramRun run = Run({"render", "-q", File("still.png"), File("out.png"), "--progress", c.progress});
    EXPECT_EQ(run.code, 2) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(ReadWholeFile(File("out.png")), "kept");
    EXPECT_EQ(ReadWholeFile(File("still.png")), before);
  }
  const ProgramRun run = Run({"render", "-q", File("still.png"), File("out.png"), "--progress", File("no/such/p.txt")});
  EXPECT_EQ(run.code, 4) << run.err;
  EXPECT_EQ(ReadWholeFile(File("out.png")), "kept");
}

// The writer itself: a block for every update that comes after the
// interval, at most about one an interval for a burst, and one end.
TEST_F(ProgressTest, WritesAtMostABlockAnIntervalAndEndsOnce) {
  {
    ProgressFile file(File("spaced.txt"), 0);
    for (int64_t frame = 1; frame <= 3; ++frame) {
      std::this_thread::sleep_for(ProgressFile::kInterval + std::chrono::milliseconds(20));
      file.UpdateFrames(frame, 3, frame * 40000);
    }
    file.End(true);
    file.End(false);
  }
  const std::vector<Block> spaced = ParseBlocks(ReadWholeFile(File("spaced.txt")));
  ExpectWellFormed(spaced);
  ASSERT_EQ(spaced.size(), 5u);
  for (int64_t frame = 0; frame <= 3; ++frame) {
    EXPECT_EQ(spaced[frame].frame, frame);
    EXPECT_EQ(spaced[frame].percent, frame * 100 / 3);
    EXPECT_EQ(spaced[frame].outTimeUs, frame * 40000);
  }
  EXPECT_EQ(spaced.back().frame, 3);

  constexpr int64_t kFrames = 200000;
  const auto start = std::chrono::steady_clock::now();
  {
    ProgressFile file(File("burst.txt"), 0);
    for (int64_t frame = 1; frame <= kFrames; ++frame) file.UpdateFrames(frame, 0, -1);
    file.End(true);
  }
  const auto intervals = (std::chrono::steady_clock::now() - start) / ProgressFile::kInterval;
  const std::vector<Block> burst = ParseBlocks(ReadWholeFile(File("burst.txt")));
  ExpectWellFormed(burst);
  EXPECT_LE(static_cast<int64_t>(burst.size()), intervals + 2);  // the first, one an interval, the end
  EXPECT_EQ(burst.back().frame, kFrames);
  EXPECT_EQ(burst.back().totalFrames, 0);  // never known
  EXPECT_EQ(burst.back().percent, 100);
}

}  // namespace
