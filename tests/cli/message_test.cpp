// The command line's failure messages: one readable line of bounded length
// whatever a file or a reader says, and a reason rather than a shrug. The
// bounding is tested on its own and through the program.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/error.h"
#include "cli/exit_codes.h"
#include "tests/support/run_program.h"

namespace huevane::cli {

namespace {

namespace fs = std::filesystem;

std::string Bounded(const std::string& text, std::size_t size = kMaxMessageBytes + 4) {
  std::string line(size, '#');
  ReadableLine(text, line.data(), line.size());
  return line.substr(0, line.find('\0'));
}

TEST(ReadableLineTest, BoundsAndCleansMessages) {
  const std::string longest(kMaxMessageBytes, 'a');
  struct Case {
    const char* what;
    std::string text, expected;
    std::size_t size = kMaxMessageBytes + 4;
  };
  const Case cases[] = {
      {"plain text unchanged", "in.png: no such file", "in.png: no such file"},
      {"newlines, tabs and escapes become spaces", "a\nb\r\tc\x1b[31md\x7f", "a b  c [31md "},
      {"exactly the limit is not cut", longest, longest},
      {"one byte over is cut with an ellipsis", longest + "b", longest + "..."},
      {"megabytes are cut", std::string(2'000'000, 'x'), std::string(kMaxMessageBytes, 'x') + "..."},
      {"never half a UTF-8 character", std::string(kMaxMessageBytes - 1, 'a') + "\u00e9\u00e9",
       std::string(kMaxMessageBytes - 1, 'a') + "..."},
      {"a short buffer cuts earlier", "abcdefghij", "abc...", 7},
      {"a buffer too short for the ellipsis", "abcdefghij", "ab", 3},
  };
  for (const Case& row : cases) EXPECT_EQ(Bounded(row.text, row.size), row.expected) << row.what;
}

class MessageTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "huevane-message-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }

  test_support::ProgramRun Render(const std::string& in, const std::string& out) const {
    return test_support::RunProgram(HUEVANE_PROGRAM, {"render", in, out, "-q"}, folder_);
  }

  fs::path folder_;
};

TEST_F(MessageTest, AHugeMessageIsOneShortLine) {
  // The name is part of the message: 3000 bytes with a newline and a
  // terminal escape in it.
  const std::string in = (folder_ / ("x\ny\x1b[31m" + std::string(3000, 'a') + ".png")).string();
  const auto run = Render(in, (folder_ / "out.png").string());
  EXPECT_EQ(run.code, kExitInput);
  ASSERT_FALSE(run.err.empty());
  EXPECT_EQ(run.err.back(), '\n');
  const std::string line = run.err.substr(0, run.err.size() - 1);
  EXPECT_LE(line.size(), std::string("huevane: ").size() + kMaxMessageBytes + 3) << line.size();
  EXPECT_TRUE(line.starts_with("huevane: cannot read ")) << line.substr(0, 80);
  EXPECT_TRUE(line.ends_with("...")) << line.substr(line.size() - 20);
  EXPECT_TRUE(std::none_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }));
}

TEST_F(MessageTest, AHeaderWithoutPixelsSaysItIsTruncated) {
  const fs::path in = folder_ / "header.ppm";
  std::ofstream(in, std::ios::binary) << "P6\n64 64\n255\n";
  const auto run = Render(in.string(), (folder_ / "out.png").string());
  EXPECT_EQ(run.code, kExitInput);
  EXPECT_EQ(run.err.find("unknown error"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("truncated"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(folder_ / "out.png"));
}

}  // namespace
}  // namespace huevane::cli
