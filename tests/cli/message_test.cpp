// The command line's failure messages: one readable line of bounded length
// whatever a file or a reader says, and a reason rather than a shrug. The
// bounding is tested on its own and through the program.
#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/exit_codes.h"
#include "tests/support/run_program.h"

namespace huevane::cli {

namespace {

namespace fs = std::filesystem;

// Hands ReadableLine a buffer of the given size and returns what stands before the first NUL. The
// default size leaves room for the longest message, the three dots of an ellipsis and the
// terminator.
std::string Bounded(const std::string& text, std::size_t size = kMaxMessageBytes + 4) {
  // The filler makes a missing terminator visible: find would then give npos and the '#' bytes
  // would stay in the result, so the comparison fails.
  std::string line(size, '#');
  ReadableLine(text, line.data(), line.size());
  return line.substr(0, line.find('\0'));
}

TEST(ReadableLineTest, BoundsAndCleansMessages) {
  const std::string longest(kMaxMessageBytes, 'a');
  struct Case {
    const char* what;
    std::string text, expected;
    // Rows that leave the size out get the full buffer; only the two short-buffer rows set their
    // own.
    std::size_t size = kMaxMessageBytes + 4;
  };
  // Each control byte becomes one space, so "\r\t" gives two, and the printable "[31m" after the
  // escape byte stays. With 7 bytes there is room for "abc", "..." and the NUL; with 3 there is
  // only room for "ab" and the NUL. In the UTF-8 row one byte is left below the limit and the next
  // character needs two, so it is dropped whole.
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

// Gives each test a fresh temporary folder and removes it with its contents afterwards, so no test
// sees another's files.
class MessageTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so the pattern has to be a writable string, and
    // folder_ may be set from it only after the call.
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
  // No file is created under this name, and 3000 bytes is beyond what common file systems allow
  // for one, so reading the input has to fail.
  const auto run = Render(in, (folder_ / "out.png").string());
  EXPECT_EQ(run.code, kExitInput);
  ASSERT_FALSE(run.err.empty());
  EXPECT_EQ(run.err.back(), '\n');
  const std::string line = run.err.substr(0, run.err.size() - 1);
  // The newline is already off, so the allowance is the "huevane: " prefix, the longest message
  // and the three bytes of the ellipsis.
  EXPECT_LE(line.size(), std::string("huevane: ").size() + kMaxMessageBytes + 3) << line.size();
  EXPECT_TRUE(line.starts_with("huevane: cannot read ")) << line.substr(0, 80);
  EXPECT_TRUE(line.ends_with("...")) << line.substr(line.size() - 20);
  // Without the cast, bytes from 0x80 up would be negative where char is signed, and would wrongly
  // count as control characters.
  EXPECT_TRUE(std::none_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }));
}

TEST_F(MessageTest, AHeaderWithoutPixelsSaysItIsTruncated) {
  const fs::path in = folder_ / "header.ppm";
  // The header promises 64 x 64 pixels of three one-byte samples, 12288 bytes, and none follow.
  // The stream is a temporary, so the file is flushed and closed before the program runs.
  std::ofstream(in, std::ios::binary) << "P6\n64 64\n255\n";
  const auto run = Render(in.string(), (folder_ / "out.png").string());
  EXPECT_EQ(run.code, kExitInput);
  EXPECT_EQ(run.err.find("unknown error"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("truncated"), std::string::npos) << run.err;
  // A failed read must not leave an output file behind.
  EXPECT_FALSE(fs::exists(folder_ / "out.png"));
}

// A tiny still of each kind the cases need, written at test time.
class MessageTableTest : public MessageTest {
 protected:
  void SetUp() override {
    // The base class has to run first, because it creates the folder that all the files below are
    // written to.
    MessageTest::SetUp();
    // Two pixels of three samples each make the six bytes, so this image is complete and the rows
    // that read it do not fail for want of pixel data.
    std::ofstream(folder_ / "in.ppm", std::ios::binary) << "P6\n2 1\n255\n" << std::string("\xd0\x60\x20\x10\x20\x30", 6);
    // Two parts, the second named: writing one of them to a PNG leaves one out.
    const std::string exr = (folder_ / "parts.exr").string();
    auto out = OIIO::ImageOutput::create(exr);
    ASSERT_TRUE(out);
    std::vector<OIIO::ImageSpec> specs(2, OIIO::ImageSpec(2, 1, 3, OIIO::TypeHalf));
    specs[0].attribute("oiio:subimagename", "main");
    specs[1].attribute("oiio:subimagename", "beauty");
    const std::vector<float> pixels(6, 0.5f);
    // Both parts are declared when the file is opened. The first is then written before
    // AppendSubimage moves on to the second, and that order has to be kept.
    ASSERT_TRUE(out->open(exr, 2, specs.data())) << out->geterror();
    ASSERT_TRUE(out->write_image(OIIO::TypeFloat, pixels.data()));
    ASSERT_TRUE(out->open(exr, specs[1], OIIO::ImageOutput::AppendSubimage)) << out->geterror();
    ASSERT_TRUE(out->write_image(OIIO::TypeFloat, pixels.data()));
    ASSERT_TRUE(out->close());
    // A settings file whose colour holds a NUL.
    std::ofstream(folder_ / "nul.json") << R"({"version": 1, "passes": [{"from": "ora\u0000nge"}]})";
  }
};

TEST_F(MessageTableTest, EachFailureIsOneLineInTheProgramsWords) {
  const std::string in = (folder_ / "in.ppm").string(), out = (folder_ / "out.png").string();
  const std::string settings = (folder_ / "nul.json").string();
  const std::string colours = "(use #rrggbb, #rgb, r,g,b, rgb(), hsl() or a CSS colour name)";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string line;  // the first line of standard error, without "huevane: "
  };
  const std::vector<std::string> render = {"render", in, out, "-q"};
  // Works on a copy of the basic render command, so the options one row adds do not reach the
  // next.
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = render;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  // Both spellings, "--threads 0" and "--threads=abc", are reported with a space between name and
  // value. A number too large for 64 bits still counts as out of range, not as something other
  // than a number. The last two rows exit with kExitOk: one expects a warning, the other an empty
  // line.
  const Case cases[] = {
      // Colours: said once, with the nearest name or the missing '#'.
      {with({"--from", "oragne"}), kExitUsage, "--from oragne: not a colour; did you mean orange?"},
      {with({"--to", "D06020"}), kExitUsage, "--to D06020: not a colour; did you mean #d06020?"},
      {with({"--to", "fab"}), kExitUsage, "--to fab: not a colour; did you mean #fab?"},
      {with({"--from", "xyzzyq"}), kExitUsage, "--from xyzzyq: not a colour " + colours},
      {with({"--replace", "oragne:red"}), kExitUsage, "--replace oragne:red: oragne: not a colour; did you mean orange?"},
      {with({"--settings", settings}), kExitUsage,
       settings + ": pass 1: from ora\\0nge: not a colour; did you mean orange?"},
      // Checked values, named with the option and what it takes.
      {with({"--threads", "0"}), kExitUsage, "--threads 0: out of range 1 to 1024"},
      {with({"--threads=abc"}), kExitUsage, "--threads abc: expected a whole number from 1 to 1024"},
      {with({"--threads", "99999999999999999999"}), kExitUsage, "--threads 99999999999999999999: out of range 1 to 1024"},
      {with({"--sheet-width", "1.5"}), kExitUsage, "--sheet-width 1.5: expected a whole number from 1 to 32768"},
      {with({"--crf", "64"}), kExitUsage, "--crf 64: out of range 0 to 63"},
      {with({"--from-frame", "-1"}), kExitUsage, "--from-frame -1: expected a whole number from 0"},
      {with({"--depth", "12"}), kExitUsage, "--depth 12: expected 8 or 16"},
      {with({"--alpha", "linear"}), kExitUsage, "--alpha linear: expected straight or premultiplied"},
      {with({"--audio", "keep"}), kExitUsage, "--audio keep: expected copy, transcode or drop"},
      {with({"--max-memory", "2Q"}), kExitUsage, "--max-memory 2Q: expected a size such as 2G or 512M"},
      {{"preview", in, "--port", "0"}, kExitUsage, "--port 0: out of range 1 to 65535"},
      // Flags given a value.
      {with({"--matte", "true"}), kExitUsage, "unexpected argument true (--matte takes no value)"},
      {with({"-v=true"}), kExitUsage, "unexpected argument -v=true (-v takes no value)"},
      {with({"--skip-damaged=maybe"}), kExitUsage, "--skip-damaged=maybe: the flag takes no value (or true or false)"},
      {with({"--matte=maybe"}), kExitUsage, "--matte=maybe: the flag takes no value (or true or false)"},
      // Values missing or given twice, arguments not expected or missing.
      {with({"--threads"}), kExitUsage, "--threads needs a value: a whole number from 1 to 1024"},
      {with({"--from"}), kExitUsage, "--from needs a value: #rrggbb, #rgb, r,g,b, rgb(), hsl() or a CSS colour name"},
      {with({"--threads", "2", "--threads=3"}), kExitUsage, "--threads is given more than once (it takes one value)"},
      {{"render", in, out, "extra"}, kExitUsage, "unexpected argument extra (render takes IN and OUT)"},
      {{"params", "about"}, kExitUsage, "unexpected argument about (params takes no arguments)"},
      {{}, kExitUsage, "no command given (the commands are render, params, about, preview, plan and join; see huevane --help)"},
      {{"render", in}, kExitUsage, "render: no OUT given (huevane render [OPTIONS] IN OUT)"},
      {with({"--crf", "20", "--bitrate", "4M"}), kExitUsage, "--crf with --bitrate: give one or the other"},
      {{"recolour", in, out}, kExitUsage, "unknown command recolour (the commands are render, params, about, preview, plan and join)"},
      // A still: only the clip options given are named.
      {with({"--frames", "0-9"}), kExitUsage, "--frames applies to clips only"},
      {with({"--fps", "25", "--skip-damaged"}), kExitUsage, "--fps and --skip-damaged apply to clips only"},
      // Warnings: one part left out; a PNM file has no colour space to doubt.
      {{"render", (folder_ / "parts.exr").string(), out, "-q", "--part", "main"}, kExitOk,
       "warning: " + out + ": only the part chosen is written; 'beauty' is not"},
      {render, kExitOk, ""},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& arg : c.args) shown += arg + " ";
    SCOPED_TRACE(shown);
    const auto run = test_support::RunProgram(HUEVANE_PROGRAM, c.args, folder_);
    EXPECT_EQ(run.code, c.code) << run.err;
    // When there is no newline, find gives npos and substr takes the whole text, so a silent run
    // compares equal to the empty string.
    EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.line.empty() ? "" : "huevane: " + c.line);
    // Rows that succeed write this file; removing it lets each row start without an output.
    // Removing a file that is not there is no error.
    fs::remove(out);
  }
}

// Standard output is a pipe nobody reads any more (huevane render --help |
// head -1): the program ends by SIGPIPE, as other programs in a pipeline
// do, and says nothing.
TEST_F(MessageTest, AClosedPipeEndsQuietly) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"render", "--help"}, {"params"}}) {
    SCOPED_TRACE(args.front());
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // The read end is closed before the child starts, so its first write already finds no reader.
    // Left open, the pipe could take the text into its buffer and the program would end normally.
    close(ends[0]);
    std::vector<std::string> all = {HUEVANE_PROGRAM};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer to the strings in all, so they are collected only after its last
    // insertion; growing the vector later would leave them dangling. The null pointer added next
    // ends the list.
    for (std::string& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const fs::path err = folder_ / "stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The default action for SIGPIPE, whatever this test's runner set.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // The signal set takes effect only with this flag. Without it, a SIGPIPE ignored by the parent
    // would stay ignored in the child.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    // posix_spawn returns an error number instead of setting errno, so zero means success. It
    // takes argv[0] as a path and does not search PATH.
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(ends[1]);
    int status = 0;
    // Waiting first ensures the program has ended before its standard error file is read below.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // WTERMSIG has a meaning only when WIFSIGNALED holds, so the order matters. A program that
    // caught the write error and exited with a code of its own would fail here.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
    EXPECT_EQ(test_support::ReadWholeFile(err), "");
  }
}

}  // namespace
}  // namespace huevane::cli
