// A folder of the test's own for the clips it makes with ffmpeg, and the
// programs run in it: the fixture the clip tests that run processes share.
#ifndef HUEVANE_TESTS_VIDEO_CLIP_FOLDER_H
#define HUEVANE_TESTS_VIDEO_CLIP_FOLDER_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/run_program.h"

namespace huevane::test_support {

class ClipFolderTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "huevane-clips-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::string Path(const std::string& name) const { return (folder_ / name).string(); }

  // ffmpeg, quiet, overwriting; `args` after the global options, the last
  // (the output) in the test's folder unless it is an absolute path.
  void Ffmpeg(std::vector<std::string> args) const {
    if (!args.empty() && !std::filesystem::path(args.back()).is_absolute()) args.back() = Path(args.back());
    args.insert(args.begin(), {"-v", "error", "-nostdin", "-y"});
    const ProgramRun run = RunProgram(HUEVANE_FFMPEG, args, folder_);
    ASSERT_TRUE(run.exited && run.code == 0) << "ffmpeg failed: " << run.err;
  }

  // `huevane render ARGS -q`.
  ProgramRun Huevane(std::vector<std::string> args) const {
    args.insert(args.begin(), "render");
    args.push_back("-q");
    return RunProgram(HUEVANE_PROGRAM, args, folder_);
  }

  std::filesystem::path folder_;
};

}  // namespace huevane::test_support

#endif  // HUEVANE_TESTS_VIDEO_CLIP_FOLDER_H
