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

// Formats whose written files cannot be checked right are not written:
// refused before the render, naming the format, with nothing left.
TEST_F(OutputSafety, FormatsWithoutARightCheckAreRefused) {
  const fs::path in = In("flat.png");
  WriteImage(in, 32, 24, false);
  for (const char* name : {"out.rla", "out.fits", "out.iff"}) {
    SCOPED_TRACE(name);
    const ProgramRun run = Huevane({"render", "-q", in.string(), Out(name).string()});
    ExpectRefused(run, cli::kExitOutput);
    EXPECT_NE(run.err.find("files are not written (only PNG"), std::string::npos) << run.err;
    EXPECT_EQ(OutFiles(), std::vector<std::string>{});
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

// A link planted by another user in a sticky folder anyone may write to is
// not followed (as the kernel's protected_symlinks rule decides); the user's
// own link there is. Planting needs another owner: as root only.
TEST_F(OutputSafety, LinksInSharedStickyFolders) {
  const fs::path in = In("flat.png");
  WriteImage(in, 32, 24, false);
  const fs::path shared = root_ / "shared";
  fs::create_directory(shared);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  const fs::path file = root_ / "mine.png";
  std::ofstream(file, std::ios::binary) << kSentinel;
  fs::create_symlink(file, shared / "link.png");

  if (geteuid() == 0) {
    ASSERT_EQ(lchown((shared / "link.png").c_str(), 65534, 65534), 0);
    ExpectRefused(Huevane({"render", "-q", in.string(), (shared / "link.png").string()}), cli::kExitOutput);
    EXPECT_EQ(ReadWholeFile(file), kSentinel) << "the write followed a planted link";
    ASSERT_EQ(lchown((shared / "link.png").c_str(), 0, 0), 0);
  }
  const ProgramRun own = Huevane({"render", "-q", in.string(), (shared / "link.png").string()});
  ASSERT_EQ(own.code, 0) << own.err;
  EXPECT_NE(ReadWholeFile(file), kSentinel);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(shared / "link.png")));
}

// As cp: a read-only OUT (a still's, or a frame of an output sequence) is
// refused, naming the file and --force, and replaced with --force.
TEST_F(OutputSafety, ReadOnlyOutNeedsForce) {
  const fs::path in = In("flat.png");
  WriteImage(in, 32, 24, false);
  const std::string sequence = WriteSequence(2, 16);
  struct Case {
    std::string in, out;
    fs::path readOnly;
  } cases[] = {{in.string(), Out("still.png").string(), Out("still.png")},
               {sequence, Out("o.%03d.png").string(), Out("o.001.png")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    std::ofstream(c.readOnly, std::ios::binary) << kSentinel;
    ASSERT_EQ(chmod(c.readOnly.c_str(), 0444), 0);
    const std::vector<std::string> before = OutFiles();
    const ProgramRun refused = Huevane({"render", "-q", c.in, c.out});
    ExpectRefused(refused, cli::kExitOutput);
    EXPECT_NE(refused.err.find(c.readOnly.string()), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("--force"), std::string::npos) << refused.err;
    EXPECT_EQ(ReadWholeFile(c.readOnly), kSentinel);
    EXPECT_EQ(OutFiles(), before);

    const ProgramRun forced = Huevane({"render", "-q", "--force", c.in, c.out});
    ASSERT_EQ(forced.code, 0) << forced.err;
    EXPECT_NE(ReadWholeFile(c.readOnly), kSentinel);
    struct stat status;
    ASSERT_EQ(stat(c.readOnly.c_str(), &status), 0);
    if (c.in == in.string()) {
      EXPECT_EQ(status.st_mode & 07777, 0444u) << "mode not kept";
    }
  }
}

// --save-settings joins OUT's commit: one that cannot be written leaves OUT
// as it was, whether OUT is a still or a clip.
TEST_F(OutputSafety, FailedSaveSettingsLeavesOutAsItWas) {
  const fs::path in = In("flat.png");
  WriteImage(in, 32, 24, false);
  const std::string clip = WriteSequence(3, 32);
  fs::create_directory(Out("folder.json"));
  for (const std::string& source : {in.string(), clip}) {
    for (const fs::path& settings : {Out("missing/s.json"), Out("folder.json")}) {
      SCOPED_TRACE(source + " --save-settings " + settings.string());
      const fs::path out = Out(source == clip ? "out.mp4" : "out.png");
      std::ofstream(out, std::ios::binary) << kSentinel;
      const std::vector<std::string> before = OutFiles();
      ExpectRefused(Huevane({"render", "-q", source, out.string(), "--save-settings", settings.string()}),
                    cli::kExitOutput);
      EXPECT_EQ(ReadWholeFile(out), kSentinel) << "OUT replaced although the settings failed";
      EXPECT_EQ(OutFiles(), before);
    }
  }
}

// No output may be IN or another output: refused before rendering, naming
// both, with everything as it was.
TEST_F(OutputSafety, OutputsThatAreInOrEachOtherAreRefused) {
  const fs::path in = In("flat.png");
  WriteImage(in, 32, 24, false);
  const std::string input = ReadWholeFile(in);
  const fs::path out = Out("out.png");
  std::ofstream(out, std::ios::binary) << kSentinel;
  fs::create_symlink(in, Out("in-link.png"));
  struct Case {
    std::vector<std::string> extra;
    const char* names;  // what the message names
  } cases[] = {
      {{"--save-settings", out.string()}, "--save-settings"},
      {{"--save-settings", in.string()}, "IN"},
      {{"--sheet", in.string()}, "IN"},
      {{"--sheet", Out("in-link.png").string()}, "IN"},  // the same file by a link
      {{"--sheet", (root_ / "in" / ".." / "out" / "out.png").string()}, "OUT"},
      {{"--sheet", Out("s.png").string(), "--save-settings", Out("s.png").string()}, "--sheet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra.back());
    std::vector<std::string> args = {"render", "-q", in.string(), out.string()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const ProgramRun run = Huevane(args);
    ExpectRefused(run, cli::kExitUsage);
    EXPECT_NE(run.err.find(c.names), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("same file"), std::string::npos) << run.err;
    EXPECT_EQ(ReadWholeFile(in), input);
    EXPECT_EQ(ReadWholeFile(out), kSentinel);
    EXPECT_FALSE(fs::exists(Out("s.png")));
  }
}

// A failed sequence leaves no staging folder: a full disk under JPEG
// frames (whose library exits), and too few descriptors at any point.
TEST_F(OutputSafety, FailedSequenceLeavesNoStaging) {
  const std::string sequence = WriteSequence(4, 200);
  const ProgramRun full = HuevaneWithFileLimit(40, {"render", "-q", sequence, Out("o.%03d.jpg").string()});
  ExpectRefused(full, cli::kExitOutput);
  EXPECT_EQ(OutFiles(), std::vector<std::string>{});
#ifdef HUEVANE_SANITIZED
  GTEST_SKIP() << "a sanitizer's runtime fails for want of descriptors before the program does";
#endif
  for (int descriptors = 4; descriptors <= 9; ++descriptors) {
    SCOPED_TRACE(descriptors);
    fs::remove_all(Out(""));
    fs::create_directories(Out(""));
    const ProgramRun run = RunProgram(
        "/bin/sh",
        {"-c", "ulimit -n " + std::to_string(descriptors) + " && exec \"$0\" \"$@\"", HUEVANE_PROGRAM, "render",
         "-q", sequence, Out("o.%03d.jpg").string()},
        root_ / "capture");
    if (run.code == 0) {
      EXPECT_EQ(OutFiles().size(), 4u);
    } else {
      EXPECT_EQ(OutFiles(), std::vector<std::string>{}) << run.err;
    }
  }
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

// A killed run cannot remove its staging; the next run into the same
// folder removes it, as its owner is gone. The staging of a run still
// going is kept.
TEST_F(OutputSafety, KilledRunsStagingRemovedByTheNextRun) {
  const std::string clip = WriteSequence(150, 320);
  const fs::path still = In("flat.png");
  WriteImage(still, 32, 24, false);
  auto hidden = [&] {
    std::vector<std::string> names;
    for (const std::string& name : OutFiles())
      if (name.front() == '.') names.push_back(name);
    return names;
  };
  const pid_t killed = Start({"render", "-q", clip, Out("o.%03d.png").string(), "--threads", "1"}, root_ / "capture");
  ASSERT_GT(killed, 0);
  ASSERT_TRUE(WaitForOpenFileIn(killed, root_ / "out")) << "the render never opened its output";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  kill(killed, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(killed, &status, 0), killed);
  ASSERT_EQ(hidden().size(), 1u) << "nothing staged to clean up";
  // A stale temporary file of a still, as a killed TIFF writer leaves one.
  std::ofstream(Out(".out.tif.huevane-Ab12Cd.tif"), std::ios::binary) << "part of a file";

  const ProgramRun next = Huevane({"render", "-q", still.string(), Out("out.png").string()});
  ASSERT_EQ(next.code, 0) << next.err;
  EXPECT_EQ(hidden(), std::vector<std::string>{}) << "stale staging kept";

  // A run still going keeps its staging.
  const pid_t going = Start({"render", "-q", clip, Out("p.%03d.png").string(), "--threads", "1"}, root_ / "capture");
  ASSERT_GT(going, 0);
  ASSERT_TRUE(WaitForOpenFileIn(going, root_ / "out"));
  const std::vector<std::string> staging = hidden();
  const ProgramRun meanwhile = Huevane({"render", "-q", still.string(), Out("out.png").string()});
  const std::vector<std::string> kept = hidden();
  kill(going, SIGKILL);
  ASSERT_EQ(waitpid(going, &status, 0), going);
  ASSERT_EQ(meanwhile.code, 0) << meanwhile.err;
  ASSERT_EQ(staging.size(), 1u);
  EXPECT_EQ(kept, staging) << "the staging of a run in progress removed";
}

}  // namespace
}  // namespace huevane::test
