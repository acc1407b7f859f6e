// The full render: the progress blocks read from the program's standard
// output, a run followed to its end (percent, exit code, the failure's
// message from standard error), Stop ending the run's whole process group,
// and /api/export running the huevane program itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "base/error.h"
#include "preview/file_render.h"
#include "preview/preview.h"
#include "runtime/host.h"

namespace huevane::preview {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Waits for `done` to hold, polling for at most a minute (a run that never
// gets there fails the test rather than hanging it).
bool Eventually(const std::function<bool()>& done) {
  // 6000 waits of 10 ms make the minute, not counting the time `done` itself takes. It is asked
  // once more after the last wait.
  for (int i = 0; i < 6000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

std::string Contents(const fs::path& path) {
  // Binary mode keeps the bytes as they are, for comparing image files. A file that can't be
  // opened reads as an empty string.
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

class Scratch : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together give each test a folder of its own, even when several run
    // at once. It is removed first in case an earlier process with the same id left one behind.
    folder_ = fs::temp_directory_path() /
              ("huevane-file-render-test-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  fs::path folder_;
};

TEST(ProgressReader, ReadsBlocksCutAnywhere) {
  const std::string stream =
      "frame=0\ntotal_frames=50\nout_time_us=0\npercent=0\nprogress=continue\n"
      "frame=12\ntotal_frames=50\nout_time_us=440000\npercent=24\nprogress=continue\n"
      "frame=50\ntotal_frames=50\nout_time_us=2000000\npercent=100\nprogress=end\n";
  // In order: frame, total frames, time in microseconds, percent, and whether the block was the
  // last.
  const ProgressBlock last{50, 50, 2000000, 100, true};
  // Runs up to the size itself, so the stream also arrives whole after an empty piece and whole
  // before one. Each cut gets a new reader, as what it has read stays with it.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    ProgressReader reader;
    reader.Feed(stream.substr(0, cut));
    reader.Feed(stream.substr(cut));
    ASSERT_TRUE(reader.last()) << "cut at " << cut;
    EXPECT_EQ(*reader.last(), last) << "cut at " << cut;
  }
  // A byte at a time, a block counts from its progress= line's end on.
  ProgressReader reader;
  std::vector<int> seen;
  for (char c : stream) {
    reader.Feed(std::string_view(&c, 1));
    // last() keeps its block while the next one arrives, so a percent is noted only when it
    // differs from the one noted before.
    if (reader.last() && (seen.empty() || seen.back() != reader.last()->percent)) seen.push_back(reader.last()->percent);
  }
  EXPECT_EQ(seen, (std::vector<int>{0, 24, 100}));
}

TEST(ProgressReader, CountsWholeBlocksAndPassesOverOtherLines) {
  // Longer than the limit by the eight characters of "percent=". The row that uses it expects 8
  // and not 100: the line must be dropped whole, not cut short and clamped, and reading must go on
  // at the next line.
  const std::string overlong = "percent=" + std::string(ProgressReader::kMaxLine, '9');
  // The rows fix these rules: a block counts only when a full line says progress=continue or
  // progress=end, with or without a carriage return; a percent that isn't wholly a number is
  // ignored, so 7x doesn't count as 7; others are clamped to 0 to 100; and a field the block
  // leaves out keeps its last value, or 0 if it never had one.
  struct Row {
    const char* what;
    std::string stream;
    std::optional<ProgressBlock> last;
  } rows[] = {
      {"nothing", "", std::nullopt},
      {"no progress line yet", "frame=3\npercent=30\n", std::nullopt},
      {"the progress line unfinished", "percent=30\nprogress=continue", std::nullopt},
      {"a block", "percent=30\nprogress=continue\n", ProgressBlock{0, 0, 0, 30, false}},
      {"the last block", "frame=1\ntotal_frames=1\npercent=100\nprogress=end\n", ProgressBlock{1, 1, 0, 100, true}},
      {"CR LF", "percent=30\r\nprogress=end\r\n", ProgressBlock{0, 0, 0, 30, true}},
      {"other keys and junk", "speed=1.5x\nout_time=00:00:01.000000\nnonsense\n=\npercent=abc\npercent=7x\n"
                              "percent=\npercent=7\nprogress=continue\n",
       ProgressBlock{0, 0, 0, 7, false}},
      {"an unknown progress word", "percent=9\nprogress=maybe\n", std::nullopt},
      {"percent above 100", "percent=250\nprogress=continue\n", ProgressBlock{0, 0, 0, 100, false}},
      {"percent below 0", "percent=-5\nprogress=continue\n", ProgressBlock{0, 0, 0, 0, false}},
      {"fields a block leaves out", "frame=5\ntotal_frames=10\npercent=50\nprogress=continue\npercent=60\nprogress=continue\n",
       ProgressBlock{5, 10, 0, 60, false}},
      {"an overlong line", overlong + "\npercent=8\nprogress=continue\n", ProgressBlock{0, 0, 0, 8, false}},
      {"an overlong progress line", "percent=8\nprogress=" + std::string(1000, 'e') + "\n", std::nullopt},
  };
  for (const Row& row : rows) {
    ProgressReader reader;
    reader.Feed(row.stream);
    EXPECT_EQ(reader.last(), row.last) << row.what;
  }
}

TEST(FileRenderCommand, RunsRenderQuietWithProgressOnStandardOutputAndThePathsLast) {
  PreviewOptions options;
  options.input = "in.png";
  options.program = "/usr/bin/huevane";
  // With no effect path or thread count set, neither option appears. The page's own options come
  // after the fixed ones, and "--" stands before the two paths.
  EXPECT_EQ(FileRenderCommand(options, "out.png", {"--from", "#ff8000", "--matte"}),
            (std::vector<std::string>{"/usr/bin/huevane", "render", "-q", "--progress", "-", "--from", "#ff8000",
                                      "--matte", "--", "in.png", "out.png"}));
  options.effectPath = "/opt/huevane.so";
  options.threads = 3;
  // The effect goes before the subcommand and the threads after it. An output named -h stays a
  // file name, as it follows the "--".
  EXPECT_EQ(FileRenderCommand(options, "-h", {}),
            (std::vector<std::string>{"/usr/bin/huevane", "--effect", "/opt/huevane.so", "render", "-q",
                                      "--progress", "-", "--threads", "3", "--", "in.png", "-h"}));
}

using FileRenderTest = Scratch;

// Scripts that stand for the program: what the page is told of their runs.
// Each gets the output's path as $0 and writes it as the program does (a
// new file renamed into place) when it succeeds.
TEST_F(FileRenderTest, TellsHowARunEnded) {
  const std::string out = (folder_ / "out.png").string();
  // The rename puts a new file in place each time, though its contents are the same "x". That is
  // how a run that replaced the output can be told from one that left the old file there.
  const std::string write = "echo x > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"";
  // The rows share one output and their order matters: the first creates it, so the second, which
  // writes nothing, must fail although the file exists, and the third must succeed by replacing
  // it. A run that succeeds shows 100 whatever its last block said. A signal gives 128 plus its
  // number, 137 for SIGKILL, and a program that can't be run gives 127. The message is the last
  // line on standard error without its "huevane: ", with control characters turned into spaces.
  struct Row {
    const char* what;
    std::vector<std::string> argv;
    const char* state;
    int exitCode, percent;
    std::string message;
  } rows[] = {
      {"done", {"/bin/sh", "-c", "printf 'percent=50\\nprogress=continue\\n';" + write, out}, "done", 0, 100, ""},
      {"ended with 0, wrote nothing", {"/bin/sh", "-c", "printf 'percent=50\\nprogress=continue\\n'", out}, "failed",
       0, 50, "the render ended without writing " + out},
      {"replaced the output again", {"/bin/sh", "-c", write, out}, "done", 0, 100, ""},
      {"failed, its last line on standard error",
       {"/bin/sh", "-c",
        "echo 'huevane: warning: an early warning' >&2; printf 'percent=40\\nprogress=continue\\n';"
        "echo 'huevane: cannot write /x/y.png: No such file or directory' >&2;"
        "printf 'percent=40\\nprogress=end\\n'; exit 4"},
       "failed", 4, 40, "cannot write /x/y.png: No such file or directory"},
      {"a message's control characters", {"/bin/sh", "-c", "printf 'huevane: a\\033[2Jb\\n' >&2; exit 1"}, "failed",
       1, 0, "a [2Jb"},
      {"killed", {"/bin/sh", "-c", "kill -KILL $$"}, "failed", 128 + SIGKILL, 0, ""},
      {"no terminal",
       {"/bin/sh", "-c", "if [ -t 0 ] || [ -t 1 ] || [ -t 2 ]; then exit 9; fi; read line && exit 8;" + write, out},
       "done", 0, 100, ""},
      {"no such program", {"/nonexistent/huevane", "render"}, "failed", 127, 0,
       "cannot run /nonexistent/huevane: No such file or directory"},
  };
  for (const Row& row : rows) {
    FileRender render;
    // Start returns while the run goes on, so the outcome has to be polled for. The output's path
    // is passed apart from the arguments, and is what the status names and what is checked for a
    // new file.
    render.Start(row.argv, out);
    ASSERT_TRUE(Eventually([&] { return render.Status()["state"] != "running"; })) << row.what;
    // One copy of the status, so that all the checks below speak of the same moment.
    const json status = render.Status();
    EXPECT_EQ(status["state"], row.state) << row.what;
    EXPECT_EQ(status["exitCode"], row.exitCode) << row.what;
    EXPECT_EQ(status["percent"], row.percent) << row.what;
    EXPECT_EQ(status["message"], row.message) << row.what;
    EXPECT_EQ(status["out"], out) << row.what;
  }
}

TEST_F(FileRenderTest, ShowsThePercentWhileRunningAndOneRunAtATime) {
  FileRender render;
  EXPECT_EQ(render.Status()["state"], "idle");
  const std::string go = (folder_ / "go").string();
  const std::string out = (folder_ / "out.png").string();
  // The script reports 25 percent and then waits for the `go` file, which holds the run in the
  // middle for as long as the checks need.
  render.Start({"/bin/sh", "-c",
                "printf 'frame=1\\ntotal_frames=4\\nout_time_us=0\\npercent=25\\nprogress=continue\\n';"
                "while [ ! -e " + go + " ]; do sleep 0.01; done; echo x > \"$0\"",
                out},
               out);
  ASSERT_TRUE(Eventually([&] { return render.Status()["percent"] == 25; }));
  EXPECT_EQ(render.Status()["state"], "running");
  // A second Start during a run must throw, and the run in progress must go on to its end, as the
  // wait for "done" shows.
  EXPECT_THROW(render.Start({"/bin/true"}, "other.png"), Error);
  // Creates the empty file and closes it at once, which lets the script finish.
  std::ofstream{go};
  ASSERT_TRUE(Eventually([&] { return render.Status()["state"] == "done"; }));
  // The next run starts afresh.
  render.Start({"/bin/sh", "-c", "exit 3"}, "other.png");
  ASSERT_TRUE(Eventually([&] { return render.Status()["state"] != "running"; }));
  // The whole status is compared, so nothing of the run before may remain: the percent is 0 again,
  // not 25 or 100, and the output is the new one.
  EXPECT_EQ(render.Status(), (json{{"state", "failed"}, {"percent", 0}, {"exitCode", 3}, {"message", ""},
                                   {"out", "other.png"}}));
}

// The run's children hold its pipes too: Stop ends the whole group, or it
// would wait for them, and they would go on.
TEST_F(FileRenderTest, StopEndsTheRunAndWhatItStarted) {
  const std::string late = (folder_ / "late").string();
  FileRender render;
  // The background child is started before the percent is printed, so once 5 shows, there is a
  // child to end. The shell's `wait` keeps the run itself alive until then.
  render.Start({"/bin/sh", "-c",
                "(sleep 2; echo late > " + late + ") & printf 'percent=5\\nprogress=continue\\n'; wait"},
               "out.png");
  ASSERT_TRUE(Eventually([&] { return render.Status()["percent"] == 5; }));
  render.Stop();
  // Read without polling: the run must be over when Stop returns.
  const json status = render.Status();
  EXPECT_EQ(status["state"], "failed");
  // 143: the run ends by SIGTERM and is reported as a failure.
  EXPECT_EQ(status["exitCode"], 128 + SIGTERM);
  // Had only the shell been ended, Stop would have waited the two seconds for the child's end of
  // the pipes, and the file would be there by now.
  EXPECT_FALSE(fs::exists(late)) << "the run's child went on after Stop";
  render.Stop();  // a second Stop does nothing
}

// /api/export runs the huevane program as built.
class ExportTest : public Scratch {
 protected:
  // Must come first in each test, as the requests need its server. Each step uses the one before:
  // the library gives the host its entry point, the host is initialised and has its parameters
  // defined, and only then does the server get a reference to it. A failed ASSERT leaves Serve
  // early, with the later members still null.
  void Serve(const std::string& input, int threads = 0) {
    std::string error;
    library_ = runtime::EffectLibrary::Load(runtime::DefaultEffectPath(), &error);
    ASSERT_TRUE(library_) << error;
    host_ = std::make_unique<runtime::Host>(library_->entry());
    ASSERT_EQ(host_->GlobalInit(), 0);
    ASSERT_EQ(host_->DefineParams(), 0);
    PreviewOptions options;
    options.input = input;
    options.program = HUEVANE_PROGRAM;
    options.threads = threads;
    server_ = std::make_unique<PreviewServer>(*host_, options);
    port_ = server_->Start();
  }
  // The reverse of Serve: the server goes first, as it holds a reference to the host, and the
  // folder last, when no render can still be writing into it. The pointers are checked because
  // Serve may have stopped halfway. The library is released after this, with the fixture's
  // members, so it outlives the host that calls into it.
  void TearDown() override {
    if (server_) server_->Stop();
    server_.reset();
    if (host_) {
      EXPECT_EQ(host_->GlobalRelease(), 0);
    }
    host_.reset();
    Scratch::TearDown();
  }

  // For a single set of values; a body with passes goes through ExportBody directly.
  httplib::Result Export(const std::string& path, const json& values, bool overwrite = false) {
    return ExportBody(json{{"path", path}, {"values", values}, {"overwrite", overwrite}});
  }
  httplib::Result ExportBody(const json& body) {
    return Client().Post("/api/export", Token(), body.dump(), "application/json");
  }
  json Status() { return json::parse(Client().Get("/api/export", Token())->body); }
  httplib::Client Client() {
    // A new client for each request, so no connection is shared between them. The port is the one
    // that Start returned.
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(30, 0);
    return client;
  }
  httplib::Headers Token() { return {{"X-Huevane-Token", server_->token()}}; }

  std::unique_ptr<runtime::EffectLibrary> library_;
  std::unique_ptr<runtime::Host> host_;
  std::unique_ptr<PreviewServer> server_;
  int port_ = 0;
};

TEST_F(ExportTest, WritesWhatTheCommandLineWrites) {
  const std::string input = HUEVANE_SAMPLE_DATA "/fruits.jpg";
  Serve(input);
  const std::string full = (folder_ / "full.png").string(), reference = (folder_ / "reference.png").string();
  // The same values as in the command below. There, a matte of false is expressed by leaving the
  // flag out.
  httplib::Result started =
      Export(full, {{"from", "#ff8000"}, {"to", "#2040c0"}, {"hue-tolerance", 0.35}, {"matte", false}});
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 200) << started->body;
  ASSERT_TRUE(Eventually([&] { return Status()["state"] != "running"; }));
  EXPECT_EQ(Status(), (json{{"state", "done"}, {"percent", 100}, {"exitCode", 0}, {"message", ""}, {"out", full}}));
  // The quotes keep the shell from taking # as the start of a comment.
  const std::string command = std::string(HUEVANE_PROGRAM) + " render " + input + " " + reference +
                              " -q --from '#ff8000' --to '#2040c0' --hue-tolerance 0.35";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  // Compared byte for byte, with EXPECT_TRUE so that a failure doesn't print two image files.
  EXPECT_TRUE(Contents(full) == Contents(reference)) << "the full render differs from `huevane render`";

  // The program's refusal, as it words it; values the command line refuses
  // start nothing.
  const std::string nowhere = (folder_ / "missing" / "x.png").string();
  // The folder doesn't exist, but that is for the program to find out: the request is accepted,
  // the run starts and ends with exit code 4.
  ASSERT_TRUE(Export(nowhere, json::object()));
  ASSERT_TRUE(Eventually([&] { return Status()["state"] != "running"; }));
  const json failed = Status();
  EXPECT_EQ(failed["state"], "failed");
  EXPECT_EQ(failed["exitCode"], 4);
  EXPECT_EQ(failed["message"], "cannot write " + nowhere + ": No such file or directory");
  // Refused by the server itself with 400. The status must still name the output of the run
  // before, which shows that no new one began.
  httplib::Result refused = Export((folder_ / "refused.png").string(), {{"hue-tolerance", 5}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(Status()["out"], nowhere) << "a refused export started a render";
}

// The page's passes go to the program as a settings file: the output is
// what `render --settings` writes for the same file, and a name that is the
// input or a file that exists is replaced only once the page says so.
TEST_F(ExportTest, RendersThePassesAsRenderSettingsAndAsksBeforeReplacing) {
  const fs::path input = folder_ / "fruits.jpg";
  // A copy, so that a render which did overwrite its input would spoil the scratch file and not
  // the sample data. Its bytes are kept for the last check.
  fs::copy_file(HUEVANE_SAMPLE_DATA "/fruits.jpg", input);
  const std::string before = Contents(input);
  Serve(input.string());
  // The second pass is switched off and doesn't appear in the settings file below, so the outputs
  // agree only if the export leaves it out.
  const json passes = json::array({{{"values", {{"from", "#ff8000"}, {"to", "#2040c0"}}}},
                                   {{"values", {{"from", "green"}}}, {"enabled", false}},
                                   {{"values", {{"from", "#40a040"}, {"to", "#c02080"}, {"hue-tolerance", 0.2}}}}});
  const fs::path full = folder_ / "full.png", reference = folder_ / "reference.png";
  const fs::path settings = folder_ / "two.json";
  // The stream is a temporary, closed at the end of this statement, so the settings are on disk
  // before the program reads them.
  std::ofstream(settings) << R"({"version": 1, "passes-from": "original", "passes": [
      {"from": "#ff8000", "to": "#2040c0"}, {"from": "#40a040", "to": "#c02080", "hue-tolerance": 0.2}]})";
  const std::string command = std::string(HUEVANE_PROGRAM) + " render -q --settings " + settings.string() + " " +
                              input.string() + " " + reference.string();
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  // The one accepted output comes last: the status has to be idle after each question, which it
  // could not be once a render had started. `reference` was written above, so it is the file that
  // exists already.
  struct Row {
    fs::path out;
    bool overwrite;
    int status;
    const char* asked;  // in the question, when asked
  } rows[] = {{input, false, 409, "is the input itself"}, {reference, false, 409, "exists"}, {full, false, 200, ""}};
  for (const Row& row : rows) {
    httplib::Result result = ExportBody(
        {{"path", row.out.string()}, {"passes", passes}, {"passes-from", "original"}, {"overwrite", row.overwrite}});
    ASSERT_TRUE(result);
    ASSERT_EQ(result->status, row.status) << result->body;
    if (row.status == 409) {
      EXPECT_NE(json::parse(result->body).value("error", "").find(row.asked), std::string::npos) << result->body;
      EXPECT_EQ(Status()["state"], "idle") << "asked, and started a render anyway";
    }
  }
  ASSERT_TRUE(Eventually([&] { return Status()["state"] != "running"; }));
  EXPECT_EQ(Status()["state"], "done") << Status().dump();
  EXPECT_TRUE(Contents(full) == Contents(reference)) << "the full render differs from `huevane render --settings`";
  EXPECT_EQ(Contents(input), before);
}

// Names typed in the page that look like options are files: the program
// writes them (relative to the preview's folder), and the page is told
// "done" only once it has.
TEST_F(ExportTest, WritesOutputsWhoseNamesStartWithADash) {
  Serve(HUEVANE_SAMPLE_DATA "/fruits.jpg");
  // `was` takes the current folder before the constructor's body changes it. The destructor puts
  // it back when the test ends, on a failed ASSERT too, and before TearDown removes the folder.
  struct InFolder {
    fs::path was = fs::current_path();
    explicit InFolder(const fs::path& folder) { fs::current_path(folder); }
    ~InFolder() { fs::current_path(was); }
  } inFolder(folder_);
  for (const std::string name : {"-h", "--matte.png", "-q.png"}) {
    httplib::Result started = Export(name, {{"from", "#ff8000"}});
    ASSERT_TRUE(started) << name;
    ASSERT_EQ(started->status, 200) << name << ": " << started->body;
    ASSERT_TRUE(Eventually([&] { return Status()["state"] != "running"; })) << name;
    EXPECT_EQ(Status()["state"], "done") << name << ": " << Status().dump();
    // Found in the scratch folder under its exact name, dash included: the program took it as a
    // path and as relative to the current folder.
    EXPECT_TRUE(fs::is_regular_file(folder_ / name)) << name;
  }
}

TEST_F(ExportTest, ShowsAClipsProgressAndStopLeavesTheOutputAsItWas) {
  Serve(HUEVANE_SAMPLE_DATA "/vtest.avi", 2);
  const fs::path out = folder_ / "clip.mp4";
  // Gives the output contents to lose; as the file exists, the export below has to say that it may
  // be overwritten.
  std::ofstream(out) << "as it was";
  httplib::Result started = Export(out.string(), {{"from", "#ff8000"}}, true);
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 200) << started->body;
  // The blocks the program writes move the page's percent.
  ASSERT_TRUE(Eventually([&] {
    // A run that has ended also stops the waiting, so a failure shows at once with its status and
    // not after a minute.
    const json status = Status();
    return status["state"] != "running" || status["percent"].get<int>() > 0;
  }));
  const json running = Status();
  ASSERT_EQ(running["state"], "running") << running.dump();
  // The run must still be under way here, or the second export and the Stop below would test
  // nothing.
  EXPECT_LT(running["percent"].get<int>(), 100);
  // Another output, so the refusal can only be about the run in progress.
  httplib::Result second = Export((folder_ / "second.mp4").string(), json::object());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 400);
  EXPECT_NE(second->body.find("running already"), std::string::npos) << second->body;

  // Stopping the server ends its render too. The old contents must still be there, so a render may
  // not touch the output before it is complete.
  server_->Stop();
  EXPECT_EQ(Contents(out), "as it was");
  std::vector<std::string> left;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder_)) left.push_back(entry.path().filename());
  // Nothing but the old output may be left: whatever the stopped render had written so far must be
  // gone as well.
  EXPECT_EQ(left, std::vector<std::string>{"clip.mp4"}) << "the run left files behind";
}

}  // namespace
}  // namespace huevane::preview
