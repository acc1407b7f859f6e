// `huevane render IN... --out-dir DIR`: many stills in one run, each the
// same file as a run of its own writes, a failed one reported by name
// without losing the others, names that would clash refused before
// anything is read, Ctrl-C keeping what is written, and the progress lines
// counting files.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include "tests/support/run_program.h"

namespace {

namespace fs = std::filesystem;

using huevane::test_support::FileNames;
using huevane::test_support::ProgramRun;
using huevane::test_support::ReadWholeFile;

class Batch : public testing::Test {
 protected:
  void SetUp() override {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    folder_ = fs::temp_directory_path() /
              ("huevane-batch-" + std::string(info->name()) + "-" + std::to_string(getpid()));
    fs::remove_all(folder_);
    for (const char* sub : {"a", "b", "out", "one"}) fs::create_directories(folder_ / sub);
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::string File(const std::string& name) const { return (folder_ / name).string(); }
  ProgramRun Run(std::vector<std::string> args) {
    args.insert(args.begin(), {"render", "-q"});
    return huevane::test_support::RunProgram(HUEVANE_PROGRAM, args, folder_);
  }

  // A picture of reds, blues and greys that differ by `seed`, in the
  // format `name`'s extension gives, of 8 or 16 bits.
  void WriteImage(const std::string& name, int width, int height, int seed, OIIO::TypeDesc type = OIIO::TypeUInt8) {
    OIIO::ImageSpec spec(width, height, 3, OIIO::TypeFloat);
    std::vector<float> samples(static_cast<std::size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        float* p = &samples[(static_cast<std::size_t>(y) * width + x) * 3];
        const float t = static_cast<float>((x * 7 + y * 3 + seed * 29) % 97) / 96.0f;
        p[0] = y % 3 == 0 ? 0.9f : t;
        p[1] = (seed % 2) ? 0.2f : t * 0.5f;
        p[2] = x % 4 == 0 ? 0.1f : 1.0f - t;
      }
    spec.set_format(type);
    // A time of its own: a TIFF writer stamps the time of writing on a
    // file without one, and no two runs would write the same bytes.
    spec.attribute("DateTime", "2020:02:02 12:00:00");
    auto out = OIIO::ImageOutput::create(File(name));
    ASSERT_TRUE(out && out->open(File(name), spec)) << OIIO::geterror();
    ASSERT_TRUE(out->write_image(OIIO::TypeFloat, samples.data()));
    ASSERT_TRUE(out->close());
  }

  // What `huevane render IN OUT options` writes, run alone, into one/.
  std::string Alone(const std::string& in, const std::string& name, const std::vector<std::string>& options) {
    std::vector<std::string> args = {File(in), File("one/" + name)};
    args.insert(args.end(), options.begin(), options.end());
    const ProgramRun run = Run(args);
    EXPECT_EQ(run.code, 0) << run.err;
    return ReadWholeFile(File("one/" + name));
  }

  fs::path folder_;
};

// Every output holds the bytes a run of its own writes, in the input's
// format or --out-format's, with the options of the command line (among
// them --from-pixel, which each file picks from its own pixels).
TEST_F(Batch, WritesTheBytesOfSeparateRuns) {
  WriteImage("a/red.png", 40, 30, 1);
  WriteImage("a/grey.jpg", 33, 17, 2);
  WriteImage("b/deep.tif", 24, 20, 3, OIIO::TypeUInt16);
  WriteImage("b/float.exr", 16, 12, 4, OIIO::TypeHalf);
  const std::vector<std::string> inputs = {"a/red.png", "a/grey.jpg", "b/deep.tif", "b/float.exr"};
  struct Case {
    const char* what;
    std::vector<std::string> options;
    std::string format;  // --out-format; empty: the input's
  } cases[] = {
      {"the input's formats", {"--from", "red", "--to", "blue", "--hue-tolerance", "0.3"}, ""},
      {"as PNG", {"--from", "red", "--to", "#20c040"}, "png"},
      {"as TIFF at 16 bits", {"--replace", "red:blue", "--replace", "blue:green", "--depth", "16"}, ".tif"},
      {"each its own pick", {"--from-pixel", "3,0", "--to", "blue"}, "png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(File("out"));
    fs::create_directories(File("out"));
    std::vector<std::string> args;
    for (const std::string& in : inputs) args.push_back(File(in));
    args.insert(args.end(), {"--out-dir", File("out")});
    if (!c.format.empty()) args.insert(args.end(), {"--out-format", c.format});
    args.insert(args.end(), c.options.begin(), c.options.end());
    const ProgramRun run = Run(args);
    ASSERT_EQ(run.code, 0) << run.err;
    std::vector<std::string> names;
    for (const std::string& in : inputs) {
      fs::path name = fs::path(in).filename();
      if (!c.format.empty()) name.replace_extension(c.format.starts_with('.') ? c.format : "." + c.format);
      names.push_back(name.string());
      const std::string batch = ReadWholeFile(File("out/" + name.string()));
      EXPECT_FALSE(batch.empty()) << name;
      EXPECT_TRUE(batch == Alone(in, name.string(), c.options)) << name << " differs from a run of its own";
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(FileNames(File("out")), names) << "nothing else is left in DIR";
  }
}

// A file that fails is named on one line, as a run of its own says it; the
// others are written, and the exit code is the failures' when they are all
// of one kind, 9 for a mix.
TEST_F(Batch, AFailedFileIsNamedAndTheOthersWritten) {
  WriteImage("a/one.png", 20, 20, 1);
  WriteImage("a/two.png", 20, 20, 2);
  WriteImage("a/large.png", 1000, 1000, 3);
  std::ofstream(File("a/damaged.png")) << "\x89PNG\r\n\x1a\n not the rest of a PNG file";
  auto lineAlone = [&](const std::string& in, const std::vector<std::string>& options) {
    std::vector<std::string> args = {File(in), File("one/x.png")};
    args.insert(args.end(), options.begin(), options.end());
    return Run(args).err;
  };
  struct Case {
    const char* what;
    std::vector<std::string> bad;  // between one.png and two.png
    std::vector<std::string> options;
    int code;
  } cases[] = {
      {"damaged", {"a/damaged.png"}, {}, 3},
      {"damaged and missing", {"a/damaged.png", "a/missing.png"}, {}, 3},
      {"damaged and over the budget", {"a/damaged.png", "a/large.png"}, {"--max-memory", "2M"}, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(File("out"));
    fs::create_directories(File("out"));
    std::vector<std::string> args = {File("a/one.png")};
    for (const std::string& bad : c.bad) args.push_back(File(bad));
    args.insert(args.end(), {File("a/two.png"), "--out-dir", File("out"), "--from", "red"});
    args.insert(args.end(), c.options.begin(), c.options.end());
    const ProgramRun run = Run(args);
    EXPECT_EQ(run.code, c.code) << run.err;
    std::string expected;
    for (const std::string& bad : c.bad) {
      const std::string line = lineAlone(bad, c.options);
      ASSERT_FALSE(line.empty());
      // Named in its own words, once, in whatever order the files ended.
      EXPECT_NE(run.err.find(line), std::string::npos) << run.err;
      expected += line;
    }
    expected += "huevane: " + std::to_string(c.bad.size()) +
                " of " + std::to_string(c.bad.size() + 2) + " inputs failed (named above); the others are written in " +
                File("out") + "\n";
    EXPECT_EQ(run.err.size(), expected.size()) << run.err;
    EXPECT_TRUE(run.err.ends_with("inputs failed (named above); the others are written in " + File("out") + "\n"));
    EXPECT_EQ(FileNames(File("out")), (std::vector<std::string>{"one.png", "two.png"}));
  }
}

// What cannot make a batch is refused before any file is read or written.
TEST_F(Batch, RefusedBeforeRendering) {
  WriteImage("a/x.png", 8, 8, 1);
  WriteImage("b/x.png", 8, 8, 2);
  WriteImage("b/x.jpg", 8, 8, 3);
  WriteImage("out/y.png", 8, 8, 4);
  const std::string x = File("a/x.png"), out = File("out");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int code;
    std::string message;
  } cases[] = {
      {"two inputs of one name", {x, File("b/x.png"), "--out-dir", out}, 2,
       x + " and " + File("b/x.png") + " would both be written to " + out + "/x.png; render them into different folders"},
      {"one name once the format is changed", {File("b/x.jpg"), x, "--out-dir", out, "--out-format", "png"}, 2,
       File("b/x.jpg") + " and " + x + " would both be written to " + out + "/x.png"},
      {"an input that its output would replace", {x, File("out/y.png"), "--out-dir", out}, 2,
       "IN " + File("out/y.png") + " and its output " + out + "/y.png are the same file; name another --out-dir"},
      {"a folder that does not exist", {x, "--out-dir", File("nowhere")}, 4,
       "cannot write into " + File("nowhere") + ": no such folder"},
      {"a format no writer knows", {x, "--out-dir", out, "--out-format", "nope"}, 4, "no image format is known for"},
      {"a clip", {x, File("a/clip.mp4"), "--out-dir", out}, 2,
       File("a/clip.mp4") + " is a clip or an image sequence, and --out-dir renders still images"},
      {"a clip option", {x, "--out-dir", out, "--crf", "20"}, 2, "--crf applies to clips only"},
      {"--sheet", {x, "--out-dir", out, "--sheet", File("sheet.png")}, 2, "--sheet with --out-dir: it names one file"},
      {"--progress on an output", {x, "--out-dir", out, "--progress", out + "/x.png"}, 2,
       "--progress " + out + "/x.png: the same file as the output of IN " + x},
      {"--out-format alone", {x, File("o.png"), "--out-format", "png"}, 2, "--out-format goes with --out-dir"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ProgramRun run = Run(c.args);
    EXPECT_EQ(run.code, c.code) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(FileNames(out), std::vector<std::string>{"y.png"}) << "nothing is written";
  }
}

// --progress counts the batch's files: frame= the files done (written or
// failed) of total_frames= the inputs, ending at 100 percent.
TEST_F(Batch, ProgressLinesCountFiles) {
  std::vector<std::string> args;
  for (int i = 0; i < 5; ++i) {
    WriteImage("a/f" + std::to_string(i) + ".png", 16, 16, i);
    args.push_back(File("a/f" + std::to_string(i) + ".png"));
  }
  for (const bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "a file fails" : "all written");
    std::vector<std::string> run = args;
    if (failing) run.push_back(File("a/missing.png"));
    run.insert(run.end(), {"--out-dir", File("out"), "--progress", "-"});
    const ProgramRun result = Run(run);
    EXPECT_EQ(result.code, failing ? 3 : 0) << result.err;
    const std::string total = std::to_string(run.size() - 4);
    // The first block and the last, whole.
    EXPECT_TRUE(result.out.starts_with("frame=0\ntotal_frames=" + total + "\nout_time_us=0\npercent=0\nprogress=continue\n"))
        << result.out;
    EXPECT_TRUE(result.out.ends_with("frame=" + total + "\ntotal_frames=" + total +
                                     "\nout_time_us=0\npercent=100\nprogress=end\n"))
        << result.out;
  }
}

// Ctrl-C stops the batch at once: the files written stay, the one in
// flight and those not begun are as they were, nothing is left beside
// them, and the exit code is 130.
TEST_F(Batch, InterruptKeepsWhatIsWritten) {
  // Many passes make each file long enough to be caught in flight.
  std::string passes;
  for (int i = 0; i < 100; ++i) passes += std::string(i ? "," : "") + R"~({"from": "red", "to": "blue"})~";
  std::ofstream(File("many.json")) << R"~({"version": 1, "passes": [)~" + passes + "]}";
  std::vector<std::string> args = {"render", "-q"};
  for (int i = 0; i < 6; ++i) {
    const std::string name = std::string("f") + char('0' + i) + ".png";
    WriteImage("a/" + name, 400, 400, i);
    std::ofstream(File("out/" + name)) << "the previous result";
    args.push_back(File("a/" + name));
  }
  args.insert(args.end(), {"--out-dir", File("out"), "--settings", File("many.json"), "--threads", "1"});
  const pid_t pid = huevane::test_support::StartProgram(HUEVANE_PROGRAM, args, File("stdout.txt"), File("stderr.txt"));
  ASSERT_GT(pid, 0);
  // Once f0.png is written and f1.png's temporary file open, the second
  // file is in flight.
  auto opened = [&] {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
      std::error_code ignored;
      // Not f0.png itself, which stays open a moment after it is in place.
      const std::string target = fs::read_symlink(entry.path(), ignored).string();
      if (target.rfind(File("out") + "/", 0) == 0 && target != File("out/f0.png")) return true;
    }
    return false;
  };
  bool inFlight = false;
  for (int i = 0; i < 6000 && !inFlight; ++i) {
    inFlight = ReadWholeFile(File("out/f0.png")) != "the previous result" && opened();
    if (!inFlight) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(inFlight) << ReadWholeFile(File("stderr.txt"));
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the batch ended before the signal; give it more passes";
  kill(pid, SIGINT);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  // The file in flight is named, unless the signal came in the moment
  // before its output was opened; the file written never is.
  const std::string said = ReadWholeFile(File("stderr.txt"));
  EXPECT_TRUE(said == "huevane: interrupted; " + File("out/f1.png") + " left as it was\n" ||
              said == "huevane: interrupted\n")
      << said;
  EXPECT_TRUE(ReadWholeFile(File("out/f0.png")) == Alone("a/f0.png", "f0.png", {"--settings", File("many.json")}));
  for (int i = 1; i < 6; ++i)
    EXPECT_EQ(ReadWholeFile(File(std::string("out/f") + char('0' + i) + ".png")), "the previous result") << i;
  EXPECT_EQ(FileNames(File("out")).size(), 6u) << "no temporary file is left";
}

}  // namespace
