// The huevane program, run as a process, against damaged input: zero-length,
// truncated and bit-flipped copies of a real photograph in each still
// format, a folder given as the input or the output, and outputs that cannot
// be written. Every run must end in one of two ways:
//   - a refusal: the documented exit code and one line "huevane: ..." on
//     standard error, with the existing output untouched and no file left
//     behind;
//   - for damage the reader cannot see (a lost trailer, a flipped bit in
//     compressed pixels), success with an image of the photograph's size;
//     when nothing but a trailer was cut, with exactly the photograph's
//     pixels.
// A crash, a sanitizer report or any other exit code fails. Results are
// written as binary PPM, whose bytes are the pixels after a short header, so
// that this process reads no image itself.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "cli/exit_codes.h"
#include "tests/support/run_program.h"

namespace huevane::test {
namespace {

namespace fs = std::filesystem;
using test_support::ProgramRun;
using test_support::ReadWholeFile;
using test_support::RunProgram;

const fs::path kPhotograph = "/usr/share/doc/opencv-doc/examples/data/LinuxLogo.jpg";

void Spit(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// "width x height" from a binary PPM's header, or "" when it has none.
std::string PpmSize(const std::string& ppm) {
  std::istringstream in(ppm);
  std::string magic;
  int width = 0, height = 0;
  if (!(in >> magic >> width >> height) || magic != "P6") return "";
  return std::to_string(width) + "x" + std::to_string(height);
}

class DamagedInput : public testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kPhotograph)) GTEST_SKIP() << kPhotograph << " missing (opencv-doc)";
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    std::replace(name.begin(), name.end(), '/', '-');
    folder_ = fs::temp_directory_path() / ("huevane-damaged-" + name + "-" + std::to_string(getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    // Outside folder_, whose files the tests count.
    captureFolder_ = fs::temp_directory_path() / ("huevane-damaged-" + name + "-" + std::to_string(getpid()) + "-capture");
    fs::create_directories(captureFolder_);
  }
  void TearDown() override {
    if (!folder_.empty()) fs::remove_all(folder_);
    if (!captureFolder_.empty()) fs::remove_all(captureFolder_);
  }

  fs::path File(const std::string& name) const { return folder_ / name; }
  ProgramRun Huevane(const std::vector<std::string>& args) {
    return RunProgram(HUEVANE_PROGRAM, args, captureFolder_);
  }

  // The photograph in `extension`'s format, written by the program itself
  // with a zero hue tolerance (the pixels copied unchanged).
  fs::path Source(const std::string& extension) {
    const fs::path path = File("source." + extension);
    const ProgramRun run = Huevane({"render", "-q", kPhotograph.string(), path.string(), "--hue-tolerance", "0"});
    EXPECT_TRUE(run.exited && run.code == 0) << run.err;
    return path;
  }

  std::vector<std::string> Files() const {
    return test_support::FileNames(folder_);
  }

  // A refusal with `code`: one "huevane: " line, nothing written.
  void ExpectRefusal(const ProgramRun& run, int code, const std::vector<std::string>& filesBefore,
                     const std::string& kept) {
    EXPECT_TRUE(run.exited) << "killed by signal " << run.signal << ": " << run.err;
    EXPECT_EQ(run.code, code) << run.err;
    EXPECT_EQ(run.err.rfind("huevane: ", 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.err.find("/proc/self/fd/"), std::string::npos) << "the file is named by its descriptor: " << run.err;
    EXPECT_EQ(ReadWholeFile(File("out.ppm")), kept) << "existing output changed";
    EXPECT_EQ(Files(), filesBefore) << "file left behind";
  }

  fs::path folder_;
  fs::path captureFolder_;
};

class DamagedFile : public DamagedInput, public testing::WithParamInterface<const char*> {};

TEST_P(DamagedFile, IsRefusedOrReadWhole) {
  const std::string extension = GetParam();
  const fs::path source = Source(extension);
  const std::string bytes = ReadWholeFile(source);
  ASSERT_GT(bytes.size(), 64u);
  const ProgramRun whole = Huevane({"render", "-q", source.string(), File("whole.ppm").string()});
  ASSERT_EQ(whole.code, 0) << whole.err;
  const std::string photograph = ReadWholeFile(File("whole.ppm"));

  struct Damage {
    std::string what;
    std::string bytes;
    bool trailerOnly;  // only bytes after the pixels may be lost
  };
  std::vector<Damage> damages;
  const std::size_t size = bytes.size();
  damages.push_back({"zero length", "", false});
  for (std::size_t cut : {std::size_t{8}, size / 4, size / 2, size - 64})
    damages.push_back({"cut to " + std::to_string(cut) + " bytes", bytes.substr(0, cut), false});
  for (std::size_t cut : {size - 16, size - 1})
    damages.push_back({"cut to " + std::to_string(cut) + " bytes", bytes.substr(0, cut), true});
  for (std::size_t at : {std::size_t{0}, std::size_t{3}, std::size_t{9}, std::size_t{20},
                         std::size_t{33}, size / 3, size / 2, size - 40}) {
    std::string flipped = bytes;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x10);
    damages.push_back({"bit 4 of byte " + std::to_string(at) + " flipped", flipped, false});
  }

  const std::string kept = "the previous result";
  for (const Damage& damage : damages) {
    SCOPED_TRACE(extension + ", " + damage.what);
    const fs::path in = File("damaged." + extension);
    Spit(in, damage.bytes);
    Spit(File("out.ppm"), kept);
    const std::vector<std::string> before = Files();
    const ProgramRun run = Huevane({"render", "-q", in.string(), File("out.ppm").string()});
    if (run.exited && run.code == 0) {
      // The reader saw no damage: the output is an image of the same size,
      // with at most a warning (half samples written to 16-bit PPM).
      EXPECT_TRUE(run.err.empty() || run.err.rfind("huevane: warning: ", 0) == 0) << run.err;
      EXPECT_EQ(Files(), before);
      const std::string out = ReadWholeFile(File("out.ppm"));
      EXPECT_EQ(PpmSize(out), PpmSize(photograph));
      if (damage.trailerOnly) {
        EXPECT_TRUE(out == photograph) << "pixels lost without a refusal";
      } else {
        EXPECT_FALSE(damage.bytes.size() < size) << "a truncated file was accepted";
      }
    } else {
      ExpectRefusal(run, cli::kExitInput, before, kept);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, DamagedFile, testing::Values("png", "tif", "jpg", "exr"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

TEST_F(DamagedInput, FoldersAndUnwritableOutputsAreRefused) {
  const fs::path in = Source("png");
  fs::create_directories(File("folder"));
  const std::string kept = "the previous result";
  Spit(File("out.ppm"), kept);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {"folder as input", {"render", File("folder").string(), File("out.ppm").string()},
       cli::kExitInput, "not a file"},
      {"folder as output", {"render", in.string(), File("folder").string()}, cli::kExitOutput, "folder"},
      // Root may write anywhere chmod forbids; a path below a regular file
      // or inside /proc cannot be created by anyone.
      {"output below a file", {"render", in.string(), (in / "out.png").string()}, cli::kExitOutput,
       "source.png/out.png"},
      {"output inside /proc", {"render", in.string(), "/proc/huevane-out.png"}, cli::kExitOutput,
       "/proc/huevane-out.png"},
  };
  const std::vector<std::string> before = Files();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ProgramRun run = Huevane(c.args);
    ExpectRefusal(run, c.code, before, kept);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
  EXPECT_TRUE(fs::is_directory(File("folder")));
  EXPECT_TRUE(fs::is_empty(File("folder")));
}

}  // namespace
}  // namespace huevane::test
