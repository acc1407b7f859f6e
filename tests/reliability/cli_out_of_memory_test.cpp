// The huevane program, run as a process, out of memory: an address-space
// limit makes the render's threads fail to start, or the buffers of a
// 12000x12000 image fail to fit. Either way the run must refuse with the
// out-of-memory exit code and one line "huevane: ..." on standard error (so
// standard error is the user's again, whatever the decoder had done with
// it), leaving an existing OUT byte for byte as it was and no temporary file
// beside it. A crash, a hang or any other code fails.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <OpenImageIO/imageio.h>

#include "cli/exit_codes.h"
#include "tests/reliability/address_limit.h"
#include "tests/support/run_program.h"

namespace huevane::test {
namespace {

namespace fs = std::filesystem;
using test_support::ProgramRun;
using test_support::ReadWholeFile;
using test_support::RunProgram;

// A flat orange image; each row is written as it is made, so that even a
// 12000x12000 image takes about a second and little memory.
void WriteFlatPng(const fs::path& path, int width, int height) {
  OIIO::ImageSpec spec(width, height, 3, OIIO::TypeUInt8);
  spec.attribute("png:compressionLevel", 1);
  auto out = OIIO::ImageOutput::create(path.string());
  ASSERT_TRUE(out && out->open(path.string(), spec)) << OIIO::geterror();
  std::vector<unsigned char> row(static_cast<std::size_t>(width) * 3);
  for (std::size_t i = 0; i < row.size(); i += 3) {
    row[i] = 240;
    row[i + 1] = 120;
    row[i + 2] = 20;
  }
  for (int y = 0; y < height; ++y) ASSERT_TRUE(out->write_scanline(y, 0, OIIO::TypeUInt8, row.data()));
  ASSERT_TRUE(out->close());
}

class OutOfMemory : public testing::Test {
 protected:
  void SetUp() override {
    if (!kAddressLimitsWork) GTEST_SKIP() << "address-space limits do not work under the sanitizers";
    const std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    folder_ = fs::temp_directory_path() / ("huevane-oom-" + name + "-" + std::to_string(getpid()));
    captureFolder_ = folder_.string() + "-capture";
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    fs::create_directories(captureFolder_);
  }
  void TearDown() override {
    if (!folder_.empty()) fs::remove_all(folder_);
    if (!captureFolder_.empty()) fs::remove_all(captureFolder_);
  }

  fs::path File(const std::string& name) const { return folder_ / name; }

  std::vector<std::string> Files() const {
    return test_support::FileNames(folder_);
  }

  // Runs huevane with `args` under an address-space limit of `kilobytes`.
  // Threads get 8 MiB stacks, as they do by default, whatever the stack
  // limit of the caller.
  ProgramRun HuevaneLimited(long kilobytes, const std::vector<std::string>& args) {
    std::vector<std::string> shell = {
        "-c", "ulimit -s 8192 2>/dev/null; ulimit -v " + std::to_string(kilobytes) + " && exec \"$0\" \"$@\"",
        HUEVANE_PROGRAM};
    shell.insert(shell.end(), args.begin(), args.end());
    return RunProgram("/bin/sh", shell, captureFolder_);
  }

  // Renders `in` under the limit onto an existing OUT and expects the
  // out-of-memory refusal, with OUT and the folder as they were.
  void ExpectOutOfMemory(long kilobytes, const fs::path& in, std::vector<std::string> extra) {
    const fs::path out = File("out.png");
    const std::string kept = "the previous result";
    std::ofstream(out, std::ios::binary) << kept;
    const std::vector<std::string> before = Files();
    std::vector<std::string> args = {"render", "-q", in.string(), out.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    const ProgramRun run = HuevaneLimited(kilobytes, args);
    EXPECT_TRUE(run.exited) << "killed by signal " << run.signal << ": " << run.err;
    EXPECT_EQ(run.code, cli::kExitOutOfMemory) << run.err;
    EXPECT_EQ(run.err.rfind("huevane: ", 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_NE(run.err.find("out of memory"), std::string::npos) << run.err;
    EXPECT_EQ(ReadWholeFile(out), kept) << "existing output changed";
    EXPECT_EQ(Files(), before) << "file left behind";
  }

  fs::path folder_;
  fs::path captureFolder_;
};

// 199 workers reserve over 1.5 GB of stacks; the limit leaves room for the
// program and its image but not for them.
TEST_F(OutOfMemory, RenderThreadsThatCannotStart) {
  const fs::path in = File("small.png");
  WriteFlatPng(in, 64, 48);
  ExpectOutOfMemory(800000, in, {"--threads", "200"});
}

// The image's samples as read (16000 x 16000 x 3 bytes, 0.7 GB) do not fit
// in 1 GB beside the program; where exactly the limit is met, while
// reading, converting or rendering, depends on the machine.
TEST_F(OutOfMemory, ImageTooLargeForTheAddressSpace) {
  const fs::path in = File("large.png");
  WriteFlatPng(in, 16000, 16000);
  ExpectOutOfMemory(1000000, in, {});
}

// A clip under limits that leave room for the program but not for all of
// its decoder's, encoder's and workers' threads and buffers: whichever
// fails first, the run ends with the out-of-memory code and one line (a
// decoder or an encoder that cannot start is not a fault of the files).
TEST_F(OutOfMemory, ClipUnderTightLimits) {
  const fs::path in = File("in.mp4"), out = File("out.mp4");
  const ProgramRun made = RunProgram(HUEVANE_FFMPEG, {"-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                                      "testsrc=size=320x240:rate=25", "-t", "0.4", "-pix_fmt",
                                                      "yuv420p", in.string()}, captureFolder_);
  ASSERT_EQ(made.code, 0) << made.err;
  for (const long kilobytes : {500000L, 900000L, 1500000L, 2200000L}) {
    SCOPED_TRACE(::testing::Message() << kilobytes << " KB");
    const ProgramRun run = HuevaneLimited(kilobytes, {"render", "-q", in.string(), out.string()});
    ASSERT_TRUE(run.exited) << "killed by signal " << run.signal << ": " << run.err;
    if (run.code == 0) continue;
    EXPECT_EQ(run.code, cli::kExitOutOfMemory) << run.err;
    EXPECT_EQ(run.err.rfind("huevane: out of memory", 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
}

// A pthread_create that fails while SHIM_THREADS threads it started are
// alive, as a limit on threads (RLIMIT_NPROC, a cgroup's pids.max) makes
// it; built here, preloaded into the program.
const char* const kThreadShim = R"~(
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <atomic>
using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
static std::atomic<int> alive;
struct Start { void* (*function)(void*); void* argument; };
static void* Run(void* start) {
  const Start s = *static_cast<Start*>(start);
  free(start);
  void* result = s.function(s.argument);
  alive--;
  return result;
}
extern "C" int pthread_create(pthread_t* t, const pthread_attr_t* a, void* (*f)(void*), void* arg) {
  static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  const char* limit = getenv("SHIM_THREADS");
  if (limit && alive++ >= atoi(limit)) {
    alive--;
    return EAGAIN;
  }
  Start* start = static_cast<Start*>(malloc(sizeof(Start)));
  start->function = f;
  start->argument = arg;
  const int failed = real(t, a, Run, start);
  if (failed) {
    alive--;
    free(start);
  }
  return failed;
}
)~";

// A small image written with OpenImageIO, as `type` samples.
void WriteSmall(const fs::path& path, OIIO::TypeDesc type, const char* compression) {
  OIIO::ImageSpec spec(32, 16, 3, type);
  spec.attribute("compression", compression);
  auto out = OIIO::ImageOutput::create(path.string());
  const std::vector<float> pixels(32 * 16 * 3, 0.35f);
  ASSERT_TRUE(out && out->open(path.string(), spec) && out->write_image(OIIO::TypeFloat, pixels.data()) &&
              out->close())
      << OIIO::geterror();
}

// With too few threads to start, before main (an initialiser of a library
// the image library needs starts four there) or for the image libraries'
// pools (OpenImageIO's and OpenEXR's, which hang or end the process on a
// thread that fails to start), every run ends with the out-of-memory code
// and one line, or succeeds: never a hang (the kill timeout) nor a signal.
TEST_F(OutOfMemory, ThreadsThatCannotStart) {
  std::ofstream(File("shim.cpp")) << kThreadShim;
  const ProgramRun built = RunProgram(HUEVANE_CXX_COMPILER, {"-shared", "-fPIC", "-O1", "-o", File("shim.so").string(),
                                                              File("shim.cpp").string(), "-ldl"}, captureFolder_);
  ASSERT_EQ(built.code, 0) << built.err;
  const fs::path tiff = File("in.tif"), exr = File("in.exr");
  WriteSmall(tiff, OIIO::TypeUInt16, "zip");
  WriteSmall(exr, OIIO::TypeHalf, "zip");
  struct Case {
    int threads;
    std::vector<std::string> args;
  };
  std::vector<Case> cases = {{0, {"--version"}}, {3, {"--version"}}};
  for (const int threads : {0, 3, 6, 10, 20, 40}) {
    for (const auto& [in, out] : {std::pair{tiff, "b.png"}, {tiff, "b.exr"}, {exr, "b.tif"}, {exr, "b.exr"}})
      cases.push_back({threads, {"render", "-q", in.string(), File(out).string()}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.threads << " threads, " << c.args[0] << " " << c.args.back());
    std::vector<std::string> args = {"SHIM_THREADS=" + std::to_string(c.threads), "LD_PRELOAD=" + File("shim.so").string(),
                                     "timeout", "-s", "KILL", "120", HUEVANE_PROGRAM};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProgramRun run = RunProgram("/usr/bin/env", args, captureFolder_);
    ASSERT_TRUE(run.exited) << "killed by signal " << run.signal << ": " << run.err;
    if (run.code == 0 && c.args[0] == "render") continue;
    EXPECT_EQ(run.code, cli::kExitOutOfMemory) << run.err;
    EXPECT_EQ(run.err.rfind("huevane: out of memory", 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
}

}  // namespace
}  // namespace huevane::test
