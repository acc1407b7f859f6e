// The huevane program, run as a process, against outputs that cannot be
// written whole: a full disk (a file size limit on the child, with SIGXFSZ
// ignored, so writes past it fail with EFBIG as they would with ENOSPC), a
// special file or a symbolic link as OUT, a sheet that fails after OUT was
// written, a clip render killed or hung up on. Every refusal must be exit 4
// (130 for a signal) with one "huevane:" line, an existing OUT byte for byte
// as it was and no temporary file left in its folder.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <OpenImageIO/imageio.h>

#include "cli/exit_codes.h"
#include "tests/support/run_program.h"

namespace huevane::test {
namespace {

namespace fs = std::filesystem;
using test_support::ProgramRun;
using test_support::ReadWholeFile;
using test_support::RunProgram;

constexpr const char* kSentinel = "the previous result";

// Random pixels, which no codec compresses much; or one flat colour.
void WriteImage(const fs::path& path, int width, int height, bool noise, uint32_t seed = 1) {
  OIIO::ImageSpec spec(width, height, 3, OIIO::TypeUInt8);
  std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 3, 90);
  std::mt19937 random(seed);
  if (noise) std::generate(pixels.begin(), pixels.end(), [&] { return static_cast<unsigned char>(random()); });
  auto out = OIIO::ImageOutput::create(path.string());
  ASSERT_TRUE(out && out->open(path.string(), spec)) << OIIO::geterror();
  ASSERT_TRUE(out->write_image(OIIO::TypeUInt8, pixels.data()));
  ASSERT_TRUE(out->close());
}

class OutputSafety : public testing::Test {
 protected:
  void SetUp() override {
    const std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    root_ = fs::temp_directory_path() / ("huevane-outputs-" + name + "-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(In(""));
    fs::create_directories(Out(""));
    fs::create_directories(root_ / "capture");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path In(const std::string& name) const { return root_ / "in" / name; }
  fs::path Out(const std::string& name) const { return root_ / "out" / name; }

  // The output folder's names, hidden ones included.
  std::vector<std::string> OutFiles() const {
    return test_support::FileNames(root_ / "out");
  }

  // A clip source: an image sequence of noise frames, in/f.000.png on.
  std::string WriteSequence(int frames, int side) {
    for (int i = 0; i < frames; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "f.%03d.png", i);
      WriteImage(In(name), side, side, true, static_cast<uint32_t>(i + 1));
    }
    return In("f.%03d.png").string();
  }

  // huevane `args` with writes limited to `blocks` of the shell's ulimit.
  ProgramRun HuevaneWithFileLimit(int blocks, const std::vector<std::string>& args) {
    std::vector<std::string> shell = {
        "-c", "trap '' XFSZ; ulimit -f " + std::to_string(blocks) + " && exec \"$0\" \"$@\"", HUEVANE_PROGRAM};
    shell.insert(shell.end(), args.begin(), args.end());
    return RunProgram("/bin/sh", shell, root_ / "capture");
  }

  ProgramRun Huevane(const std::vector<std::string>& args) {
    return RunProgram(HUEVANE_PROGRAM, args, root_ / "capture");
  }

  // One refusal: exit code, one "huevane:" line.
  static void ExpectRefused(const ProgramRun& run, int code) {
    EXPECT_TRUE(run.exited) << "killed by signal " << run.signal << ": " << run.err;
    EXPECT_EQ(run.code, code) << run.err;
    EXPECT_EQ(run.err.rfind("huevane: ", 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }

  fs::path root_;
};

// ---- A full disk ---------------------------------------------------------------

TEST_F(OutputSafety, FullDiskLeavesOutAsItWasForEveryFormat) {
  const fs::path in = In("noise.png");
  WriteImage(in, 512, 512, true);  // 768 KiB of samples, far above the limit
  const std::string clip = WriteSequence(12, 96);
  struct Case {
    const char* what;
    std::string in;
    const char* out;
  } cases[] = {
      {"PNG", in.string(), "out.png"},
      {"JPEG, whose library exits on a failed write", in.string(), "out.jpg"},
      {"GIF", in.string(), "out.gif"},
      {"TIFF", in.string(), "out.tif"},
      {"OpenEXR", in.string(), "out.exr"},
      {"SGI, a writer without the checked stream", in.string(), "out.sgi"},
      {"a clip", clip, "out.mp4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path out = Out(c.out);
    std::ofstream(out, std::ios::binary) << kSentinel;
    const std::vector<std::string> before = OutFiles();
    const ProgramRun run = HuevaneWithFileLimit(40, {"render", "-q", c.in, out.string()});
    ExpectRefused(run, cli::kExitOutput);
    EXPECT_EQ(ReadWholeFile(out), kSentinel) << "existing output changed";
    EXPECT_EQ(OutFiles(), before) << "file left behind";
  }
}

// OUT fits under the limit, the sheet does not: neither may change.
TEST_F(OutputSafety, FailedSheetLeavesOutAsItWas) {
  const fs::path in = In("flat.png");
  WriteImage(in, 256, 256, false);  // a PNG of a few hundred bytes; its sheet as BMP is 576 KiB
  const fs::path out = Out("out.png"), sheet = Out("sheet.bmp");
  std::ofstream(out, std::ios::binary) << kSentinel;
  const std::vector<std::string> before = OutFiles();
  const ProgramRun run =
      HuevaneWithFileLimit(40, {"render", "-q", in.string(), out.string(), "--sheet", sheet.string()});
  ExpectRefused(run, cli::kExitOutput);
  EXPECT_EQ(ReadWholeFile(out), kSentinel) << "OUT replaced although the sheet failed";
  EXPECT_EQ(OutFiles(), before) << "file left behind";

  // Without the limit both are written.
  ASSERT_EQ(Huevane({"render", "-q", in.string(), out.string(), "--sheet", sheet.string()}).code, 0);
  auto check = OIIO::ImageInput::open(sheet.string());
  ASSERT_TRUE(check) << OIIO::geterror();
  EXPECT_EQ(check->spec().width, 3 * 256);
  EXPECT_NE(ReadWholeFile(out), kSentinel);
}

// ---- Special files and links as OUT ---------------------------------------------

TEST_F(OutputSafety, SpecialFilesAndLinksToThemAreRefused) {
  const fs::path in = In("flat.png");
  WriteImage(in, 32, 24, false);
  ASSERT_EQ(mkfifo(Out("fifo.png").c_str(), 0644), 0);
  fs::create_directory(Out("folder.png"));
  fs::create_symlink("folder.png", Out("to-folder.png"));
  fs::create_symlink("fifo.png", Out("to-fifo.png"));
  // A link to nothing is refused too: following it would create a file
  // wherever a planted link points.
  fs::create_symlink("nothing.png", Out("dangling.png"));
  const std::vector<std::string> before = OutFiles();
  for (const char* name : {"fifo.png", "folder.png", "to-folder.png", "to-fifo.png", "dangling.png"}) {
    SCOPED_TRACE(name);
    ExpectRefused(Huevane({"render", "-q", in.string(), Out(name).string()}), cli::kExitOutput);
  }
  EXPECT_EQ(OutFiles(), before);
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(Out("fifo.png"))));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(Out("folder.png"))));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(Out("dangling.png"))));
  EXPECT_FALSE(fs::exists(Out("nothing.png")));
}

// The device is refused before anything is written (the FIFO case above
// shows the refusal works; as root a failure here would replace the device).
TEST_F(OutputSafety, DeviceIsRefused) {
  const fs::path in = In("flat.png");
  WriteImage(in, 32, 24, false);
  ASSERT_EQ(mkfifo(Out("probe.png").c_str(), 0644), 0);
  ASSERT_EQ(Huevane({"render", "-q", in.string(), Out("probe.png").string()}).code, cli::kExitOutput)
      << "special files are not refused: not trying /dev/null";
  ExpectRefused(Huevane({"render", "-q", in.string(), "/dev/null"}), cli::kExitOutput);
  struct stat status;
  ASSERT_EQ(lstat("/dev/null", &status), 0);
  EXPECT_TRUE(S_ISCHR(status.st_mode));
}

TEST_F(OutputSafety, LinkToFileReplacesTheFileAndKeepsTheLink) {
  const fs::path in = In("flat.png");
  WriteImage(in, 32, 24, false);
  fs::create_directories(root_ / "elsewhere");
  const fs::path file = root_ / "elsewhere" / "target.png";
  std::ofstream(file, std::ios::binary) << kSentinel;
  ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  fs::create_symlink(file, Out("link.png"));

  const ProgramRun run = Huevane({"render", "-q", in.string(), Out("link.png").string()});
  ASSERT_EQ(run.code, 0) << run.err;
  ASSERT_TRUE(fs::is_symlink(fs::symlink_status(Out("link.png"))));
  EXPECT_EQ(fs::read_symlink(Out("link.png")), file);
  auto check = OIIO::ImageInput::open(file.string());
  ASSERT_TRUE(check) << OIIO::geterror();
  EXPECT_EQ(check->spec().width, 32);
  struct stat status;
  ASSERT_EQ(lstat(file.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u) << "mode not kept";
  EXPECT_EQ(OutFiles(), std::vector<std::string>{"link.png"});
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "elsewhere"), fs::directory_iterator()), 1);
}

// ---- A clip render stopped by a signal ------------------------------------------

// Starts huevane with `args`, output to files in `capture`; returns its pid.
pid_t Start(const std::vector<std::string>& args, const fs::path& capture) {
  return test_support::StartProgram(HUEVANE_PROGRAM, args, capture / "stdout.txt", capture / "stderr.txt");
}

// Waits (up to a minute) until process `pid` holds a file of `folder` open,
// a named or an unnamed one.
bool WaitForOpenFileIn(pid_t pid, const fs::path& folder) {
  const std::string prefix = folder.string() + "/";
  for (int i = 0; i < 6000; ++i) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
      std::error_code ignored;
      if (fs::read_symlink(entry.path(), ignored).string().rfind(prefix, 0) == 0) return true;
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) != 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(OutputSafety, ClipStoppedBySignalLeavesNothing) {
  const std::string clip = WriteSequence(150, 320);
  struct Case {
    int signal;
    bool handled;  // false: the process cannot clean up (SIGKILL)
    bool quiet = false;  // a reader gone away: it cleans up, then ends by the signal, saying nothing
  } cases[] = {{SIGKILL, false}, {SIGHUP, true}, {SIGPIPE, true, true}, {SIGTERM, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(strsignal(c.signal));
    const fs::path out = Out("out.mkv");
    std::ofstream(out, std::ios::binary) << kSentinel;
    const std::vector<std::string> before = OutFiles();
    const pid_t pid = Start({"render", "-q", clip, out.string(), "--codec", "ffv1", "--threads", "1"},
                            root_ / "capture");
    ASSERT_GT(pid, 0);
    // Mid-way: once the output's temporary file is open (its handlers are
    // installed by then), and a little later.
    ASSERT_TRUE(WaitForOpenFileIn(pid, root_ / "out")) << "the render never opened its output";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the render ended before the signal; make the clip longer";
    kill(pid, c.signal);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (c.quiet) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
      EXPECT_EQ(ReadWholeFile(root_ / "capture" / "stderr.txt"), "");
    } else if (c.handled) {
      EXPECT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), cli::kExitInterrupted) << ReadWholeFile(root_ / "capture" / "stderr.txt");
    } else {
      EXPECT_TRUE(WIFSIGNALED(status));
    }
    EXPECT_EQ(ReadWholeFile(out), kSentinel) << "existing output changed";
    EXPECT_EQ(OutFiles(), before) << "file left behind";
  }
}

}  // namespace
}  // namespace huevane::test
