// The command line as people type it, through the built program: hints for
// mistyped options and commands, --version, --from-pixel on a clip, and
// Ctrl-C during a still.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

using huevane::test_support::ReadWholeFile;

// Each test gets its own temporary folder, named by test and process id, so runs at the same time
// don't share files. Inputs, settings and captured output go straight into it. Results can go to
// its `out` subfolder, where a test can list exactly what a run left behind.
class CommandLine : public testing::Test {
 protected:
  void SetUp() override {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    folder_ = fs::temp_directory_path() / ("huevane-command-" + std::string(info->name()) + "-" +
                                           std::to_string(getpid()));
    // A run that died before TearDown may have left a folder of the same name; its files would
    // pass for this test's results.
    fs::remove_all(folder_);
    fs::create_directories(folder_ / "out");
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::string File(const std::string& name) const { return (folder_ / name).string(); }
  huevane::test_support::ProgramRun Run(const std::vector<std::string>& args) {
    return huevane::test_support::RunProgram(HUEVANE_PROGRAM, args, folder_);
  }
  // An RGB image of one colour, with `mark` at 0,0.
  void WriteImage(const std::string& name, int width, int height, std::vector<uint8_t> fill,
                  std::vector<uint8_t> mark) const {
    // `fill` and `mark` hold three samples each. `mark` overwrites the first three, so an 8x6
    // image has 144 samples and only 0 to 2 differ. A failed ASSERT leaves this helper only, and
    // the calling test runs on.
    std::vector<uint8_t> samples;
    samples.reserve(static_cast<std::size_t>(width) * height * 3);
    for (int i = 0; i < width * height; ++i) samples.insert(samples.end(), fill.begin(), fill.end());
    std::copy(mark.begin(), mark.end(), samples.begin());
    auto out = OIIO::ImageOutput::create(File(name));
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->open(File(name), OIIO::ImageSpec(width, height, 3, OIIO::TypeUInt8)));
    ASSERT_TRUE(out->write_image(OIIO::TypeUInt8, samples.data()));
    ASSERT_TRUE(out->close());
  }

  fs::path folder_;
};

TEST_F(CommandLine, MistypedWordsGetTheNearestKnownOne) {
  WriteImage("in.png", 2, 2, {10, 20, 30}, {10, 20, 30});
  const std::string in = File("in.png"), out = File("out.png");
  struct Case {
    std::vector<std::string> args;
    std::string message;  // the whole line
  };
  // An option's name ends at "=", and "-0.1" counts as the value of the option before it, so the
  // complaint is about --quite. Words close to nothing known get the help hint or the list of
  // commands instead of a guess.
  const Case cases[] = {
      {{"render", in, out, "--hue-tolerence", "0.2"},
       "huevane: unknown option --hue-tolerence; did you mean --hue-tolerance?\n"},
      {{"render", in, out, "--sofness=0.2"}, "huevane: unknown option --sofness; did you mean --softness?\n"},
      {{"render", in, out, "--form", "red"}, "huevane: unknown option --form; did you mean --from?\n"},
      {{"render", in, out, "--thread", "2"}, "huevane: unknown option --thread; did you mean --threads?\n"},
      {{"render", in, out, "--hue-tolerance", "-0.1", "--quite"},
       "huevane: unknown option --quite; did you mean --quiet?\n"},
      {{"--efect", "x.so", "params"}, "huevane: unknown option --efect; did you mean --effect?\n"},
      {{"rendr", in, out}, "huevane: unknown command rendr; did you mean render?\n"},
      {{"parmas"}, "huevane: unknown command parmas; did you mean params?\n"},
      {{"render", in, out, "--banana"}, "huevane: unknown option --banana (see huevane render --help)\n"},
      {{"recolour", in, out}, "huevane: unknown command recolour (the commands are render, params, about, preview, plan and join)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    const auto run = Run(c.args);
    EXPECT_EQ(run.code, 2);
    // Comparing all of stderr also proves that nothing else was printed.
    EXPECT_EQ(run.err, c.message);
    EXPECT_FALSE(fs::exists(out));
  }
}

TEST_F(CommandLine, VersionNamesTheProgramAndTheEffect) {
  const auto run = Run({"--version"});
  EXPECT_EQ(run.code, 0) << run.err;
  const std::string program = std::string("huevane ") + HUEVANE_VERSION + "\n";
  // substr stops at the end of shorter output, so a missing line fails the comparison without
  // throwing.
  EXPECT_EQ(run.out.substr(0, program.size()), program) << run.out;
  EXPECT_NE(run.out.find("effect: Huevane, v1.0 (version word 0x"), std::string::npos) << run.out;
}

// The picked colour is From of the settings the run saves.
TEST_F(CommandLine, FromPixelOnAClipPicksFromTheChosenFrame) {
  // The marks differ per frame and from the black fill, so a pick from the wrong frame or pixel
  // shows up: 200, 100, 50 is #c86432 and 10, 220, 30 is #0adc1e.
  WriteImage("in.000.png", 8, 6, {0, 0, 0}, {200, 100, 50});
  WriteImage("in.001.png", 8, 6, {0, 0, 0}, {10, 220, 30});
  auto pick = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"render", "-q", File("in.%03d.png"), File("out/o.%03d.png"),
                                     "--from-pixel", "0,0", "--save-settings", File("picked.json")};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto run = Run(args);
    EXPECT_EQ(run.code, 0) << run.err;
    const std::string saved = ReadWholeFile(File("picked.json"));
    const std::size_t at = saved.find("\"from\": \"");
    // The searched text is 9 characters long and the colour after it 7, "#" and six hex digits.
    // Without a match the whole file is returned, so the failure shows it.
    return at == std::string::npos ? saved : saved.substr(at + 9, 7);
  };
  EXPECT_EQ(pick({}), "#c86432") << "frame 0 by default";
  EXPECT_EQ(pick({"--from-frame", "1"}), "#0adc1e");
  const auto beyond = Run({"render", File("in.%03d.png"), File("out/o.%03d.png"), "--from-pixel", "0,0",
                           "--from-frame", "7"});
  EXPECT_EQ(beyond.code, 2);
  EXPECT_NE(beyond.err.find("--from-frame 7: " + File("in.%03d.png") +
                            " has no file numbered 7 (its files are numbered 0 to 1)"),
            std::string::npos)
      << beyond.err;
  // Columns run from 0 to 7, so x = 8 is the first one outside.
  const auto outside = Run({"render", File("in.%03d.png"), File("out/o.%03d.png"), "--from-pixel", "8,0"});
  EXPECT_EQ(outside.code, 2);
  EXPECT_NE(outside.err.find("outside the 8x6 frames"), std::string::npos) << outside.err;
}

// Ctrl-C while a long still renders: the program says so, an existing OUT
// stays as it was and nothing is left beside it.
TEST_F(CommandLine, InterruptedStillLeavesOutAsItWas) {
  WriteImage("in.png", 2000, 2000, {200, 120, 40}, {200, 120, 40});
  std::string passes;
  // 200 passes over 4 million pixels on one thread keep the render busy long enough to be
  // interrupted.
  for (int i = 0; i < 200; ++i) passes += std::string(i ? "," : "") + R"~({"from": "#c87828", "to": "#2878c8"})~";
  std::ofstream(File("many.json")) << R"~({"version": 1, "passes": [)~" + passes + "]}";
  const std::string out = File("out/out.png");
  std::ofstream(out) << "the previous result";
  // StartProgram returns while the program still runs. The captured output stays outside `out`,
  // whose listing is checked at the end.
  const pid_t pid = huevane::test_support::StartProgram(
      HUEVANE_PROGRAM, {"render", "-q", File("in.png"), out, "--settings", File("many.json"), "--threads", "1"},
      File("stdout.txt"), File("stderr.txt"));
  ASSERT_GT(pid, 0);
  // Once OUT's temporary file is open the render is under way.
  bool opened = false;
  for (int i = 0; i < 6000 && !opened; ++i) {
    std::error_code error;
    // Each entry links to a file the process has open. With the error code, a folder that can't be
    // opened gives an empty loop instead of an exception.
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
      std::error_code ignored;
      // A descriptor may close between listing and reading; its path is then empty and doesn't
      // match.
      if (fs::read_symlink(entry.path(), ignored).string().rfind(File("out") + "/", 0) == 0) opened = true;
    }
    if (!opened) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(opened) << ReadWholeFile(File("stderr.txt"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int status = 0;
  // With WNOHANG, 0 means the child is still running, so the signal can't come after a finished
  // render.
  ASSERT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the render ended before the signal; give it more passes";
  kill(pid, SIGINT);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The program has to handle SIGINT and exit by itself; death by the signal would fail here. 130
  // is 128 plus SIGINT's number, 2.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  EXPECT_EQ(ReadWholeFile(File("stderr.txt")), "huevane: interrupted; " + out + " left as it was\n");
  EXPECT_EQ(ReadWholeFile(out), "the previous result");
  // The temporary file seen open earlier must be gone too.
  EXPECT_EQ(huevane::test_support::FileNames(File("out")), std::vector<std::string>{"out.png"});
}

}  // namespace
