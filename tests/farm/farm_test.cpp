// huevane plan, render --frames and join, on clips and sequences made here
// with ffmpeg, and the farm engines handing out the ranges: GNU parallel,
// and a Slurm cluster of this one machine.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <fstream>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/run_program.h"

namespace fs = std::filesystem;
using huevane::test_support::ProgramRun;
using huevane::test_support::RunProgram;

namespace {

const std::string kProgram = HUEVANE_PROGRAM;
const std::string kFfmpeg = HUEVANE_FFMPEG;
const std::string kFfprobe = HUEVANE_FFPROBE;
const std::string kControls = "--from red --to blue -q";

class Farm : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("huevane-farm-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_ / "run");
  }
  void TearDown() override { fs::remove_all(folder_); }

  // A shell command in the test's folder, with H the program.
  ProgramRun Sh(const std::string& command) {
    return RunProgram("/bin/sh", {"-c", "cd '" + folder_.string() + "' && H='" + kProgram + "' && " + command},
                      folder_ / "run");
  }
  std::string Out(const std::string& command) {
    const ProgramRun run = Sh(command);
    EXPECT_EQ(run.code, 0) << command << "\n" << run.err;
    return run.out;
  }
  // A 4-second 25 fps clip with a tone, by ffmpeg's own test sources.
  void MakeClip(const std::string& name, const std::string& video) {
    Out(kFfmpeg + " -y -v error -f lavfi -i testsrc2=size=160x120:rate=25:duration=4 -f lavfi -i "
                  "sine=frequency=440:duration=4 -shortest " + video + " " + name);
  }
  // Every frame's stream, timestamps and checksum, and the audio's.
  std::string Frames(const std::string& clip) {
    return Out(kFfmpeg + " -v error -i " + clip + " -f framemd5 - | grep -v '^#'");
  }

  std::string ReadSshLog() { return huevane::test_support::ReadWholeFile(folder_ / "sshd.log"); }

  fs::path folder_;
};

TEST_F(Farm, PlanStartsRangesAtCleanKeyFrames) {
  struct Case {
    const char* name;
    const char* video;
    int parts;
    const char* ranges;
    bool fewer;
  };
  const Case cases[] = {
      {"bframes.mp4", "-c:v libx264 -g 25 -bf 3", 4, "0-24\n25-49\n50-74\n75-99\n", false},
      {"intra.mkv", "-c:v libx264 -g 10 -bf 0", 3, "0-29\n30-69\n70-99\n", false},
      {"few.mp4", "-c:v libx264 -g 50 -bf 2", 4, "0-49\n50-99\n", true},
      // An open GOP's key frames have leading frames that refer back.
      {"open.mkv", "-c:v libx264 -x264-params keyint=25:open-gop=1:bframes=3", 4, "0-99\n", true},
      {"lossless.nut", "-c:v ffv1 -g 1", 3, "0-32\n33-66\n67-99\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeClip(c.name, c.video);
    const ProgramRun run = Sh("$H plan " + std::string(c.name) + " --parts " + std::to_string(c.parts));
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, c.ranges);
    EXPECT_EQ(run.err.find("key frame") != std::string::npos, c.fewer) << run.err;
  }
}

TEST_F(Farm, PlanSplitsSequencesAnywhereAndRefusesNoParts) {
  Out(kFfmpeg + " -v error -f lavfi -i testsrc2=size=32x24:rate=25:duration=0.4 -start_number 1001 f.%04d.png");
  EXPECT_EQ(Out("$H plan f.%04d.png --parts 3"), "0-2\n3-6\n7-9\n");
  EXPECT_EQ(Out("$H plan f.####.png --parts 20"), "0-0\n1-1\n2-2\n3-3\n4-4\n5-5\n6-6\n7-7\n8-8\n9-9\n");
  EXPECT_EQ(Sh("$H plan f.%04d.png --parts 0").code, 2);
  // Ranges rendered into one folder are the whole run's frames.
  Out("mkdir whole parts && $H render f.%04d.png whole/o.%04d.png " + kControls +
      " && for r in $($H plan f.%04d.png --parts 3); do $H render f.%04d.png parts/o.%04d.png --frames $r " +
      kControls + "; done");
  EXPECT_EQ(Out("cd whole && md5sum *"), Out("cd parts && md5sum *"));
}

TEST_F(Farm, JoinedPartsAreAWholeRun) {
  struct Case {
    const char* out;
    const char* codec;
    bool exact;  // lossless: the same pictures too
  };
  for (const Case& c : {Case{".mkv", "--codec ffv1", true}, Case{".mp4", "", false}}) {
    SCOPED_TRACE(c.out);
    const std::string ext = c.out, codec = c.codec;
    MakeClip("src.mp4", "-c:v libx264 -g 25 -bf 3 -c:a aac");
    Out("rm -f part-* joined* whole*; $H render src.mp4 whole" + ext + " " + codec + " " + kControls +
        " 2>/dev/null && for r in $($H plan src.mp4 --parts 3); do $H render src.mp4 part-$r" + ext +
        " --frames $r " + codec + " " + kControls + " 2>/dev/null; done");
    // Out of order on the command line: the parts' own tags order them.
    Out("$H join -q joined" + ext + " part-75-99" + ext + " part-0-24" + ext + " part-25-74" + ext +
        " --audio-from src.mp4");
    const std::string whole = Frames("whole" + ext), joined = Frames("joined" + ext);
    if (c.exact) {
      EXPECT_EQ(joined, whole);
    } else {
      // Timestamps and the audio as a whole run's; every frame decodes.
      EXPECT_EQ(Out("echo '" + joined + "' | cut -d, -f1-3"), Out("echo '" + whole + "' | cut -d, -f1-3"));
      EXPECT_EQ(Out("echo '" + joined + "' | grep '^1,'"), Out("echo '" + whole + "' | grep '^1,'"));
      EXPECT_EQ(Sh(kFfmpeg + " -v error -xerror -i joined" + ext + " -f null -").err, "");
    }
    EXPECT_EQ(Out(kFfprobe + " -v error -show_entries format=duration -of csv=p=0 joined" + ext),
              Out(kFfprobe + " -v error -show_entries format=duration -of csv=p=0 whole" + ext));
  }
}

TEST_F(Farm, JoinRefusesGapsOverlapsAndMixedParts) {
  MakeClip("src.mkv", "-c:v libx264 -g 25 -bf 0");
  MakeClip("other.mkv", "-c:v libx264 -g 25 -bf 0 -vf negate");
  Out("for r in 0-24 25-49 50-99 25-74; do $H render src.mkv $r.mkv --frames $r --codec ffv1 " + kControls +
      " 2>/dev/null; done; $H render other.mkv other.mkv.mkv --frames 25-49 --codec ffv1 " + kControls +
      " 2>/dev/null; $H render src.mkv h264.mkv --frames 25-49 " + kControls +
      " 2>/dev/null; $H render src.mkv plain.mkv --codec ffv1 " + kControls + " 2>/dev/null");
  struct Case {
    const char* parts;
    const char* message;
  };
  const Case cases[] = {
      {"0-24.mkv 50-99.mkv", "frames 25-49 missing between 0-24.mkv and 50-99.mkv"},
      {"0-24.mkv 25-74.mkv 50-99.mkv", "frames 50-74 in both 25-74.mkv and 50-99.mkv"},
      {"0-24.mkv other.mkv.mkv", "rendered from different sources"},
      {"0-24.mkv h264.mkv", "different formats (codec ffv1 against h264)"},
      {"plain.mkv", "not a part of a clip"},
      {"0-24.mkv 25-49.mkv --audio-from other.mkv", "other.mkv is not the source"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parts);
    const ProgramRun run = Sh("$H join out.mkv " + std::string(c.parts));
    EXPECT_NE(run.code, 0);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(folder_ / "out.mkv"));
  }
}

// Each part records what it was rendered with: a part rendered with other
// controls, settings or colour options than the others is refused, named
// with what differs, and nothing is written.
TEST_F(Farm, JoinRefusesPartsRenderedWithOtherControls) {
  MakeClip("src.mkv", "-c:v libx264 -g 25 -bf 0");
  std::ofstream(folder_ / "green.json") << R"({"version": 1, "passes": [{"from": "red", "to": "lime"}]})";
  std::ofstream(folder_ / "two.json") << R"({"version": 1, "passes": [{"from": "red", "to": "blue"},)"
                                      << R"( {"from": "yellow", "to": "red"}]})";
  std::ofstream(folder_ / "two-other.json") << R"({"version": 1, "passes": [{"from": "red", "to": "blue"},)"
                                            << R"( {"from": "yellow", "to": "red", "softness": 0.25}]})";
  const std::string render = "$H render src.mkv ";
  const std::string codec = " --codec ffv1 -q 2>/dev/null; ";
  Out(render + "0-24.nut --frames 0-24 " + kControls + codec + render + "25-49.nut --frames 25-49 " + kControls +
      codec + render + "50-99.nut --frames 50-99 " + kControls + codec + render +
      "tolerance.nut --frames 50-99 --hue-tolerance 0.2 " + kControls + codec + render +
      "matrix.nut --frames 25-49 --input-matrix bt709 " + kControls + codec + render +
      "green.nut --frames 0-24 --settings green.json -q" + codec + render +
      "two-0-49.nut --frames 0-49 --settings two.json -q" + codec + render +
      "two-50-99.nut --frames 50-99 --settings two-other.json -q" + codec + "true");
  struct Case {
    const char* parts;
    const char* message;
  };
  const Case cases[] = {
      // Numbered in frame order, whatever the command line's order.
      {"tolerance.nut 25-49.nut 0-24.nut",
       "cannot join: part 3 (tolerance.nut) was rendered with other controls than part 1 (0-24.nut): "
       "--hue-tolerance 0.2, not 0.1\n"},
      {"green.nut 25-49.nut 50-99.nut",
       "cannot join: part 2 (25-49.nut) was rendered with other controls than part 1 (green.nut): "
       "--to #0000ff, not #00ff00\n"},
      {"0-24.nut matrix.nut 50-99.nut",
       "cannot join: part 2 (matrix.nut) was rendered with other controls than part 1 (0-24.nut): "
       "--input-matrix bt709, not as the clip says\n"},
      {"0-24.nut 25-49.nut two-50-99.nut",
       "cannot join: part 3 (two-50-99.nut) was rendered with other controls than part 1 (0-24.nut): 2 passes, "
       "not 1 pass\n"},
      {"two-0-49.nut two-50-99.nut",
       "cannot join: part 2 (two-50-99.nut) was rendered with other controls than part 1 (two-0-49.nut): "
       "--softness 0.25, not 0.5 (pass 2)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parts);
    const ProgramRun run = Sh("$H join out.nut " + std::string(c.parts));
    EXPECT_EQ(run.code, 3);
    EXPECT_EQ(run.err, "huevane: " + std::string(c.message));
    EXPECT_FALSE(fs::exists(folder_ / "out.nut"));
  }
}

// Matching parts join as they did before parts recorded their controls:
// the same bytes, and the record is no tag of the whole. Parts without a
// record (as older renders made them) join with a warning.
TEST_F(Farm, JoinOfMatchingPartsIsUnchangedByTheirRecords) {
  MakeClip("src.mkv", "-c:v libx264 -g 25 -bf 0");
  Out("for r in 0-24 25-99; do $H render src.mkv $r.nut --frames $r --codec ffv1 " + kControls + " 2>/dev/null && " +
      kFfmpeg + " -v error -i $r.nut -map 0 -c copy -metadata huevane_render= old-$r.nut; done; $H render src.mkv " +
      "whole.nut --codec ffv1 " + kControls + " 2>/dev/null");
  ASSERT_NE(Out(kFfprobe + " -v error -show_entries format_tags 0-24.nut").find("huevane_render"), std::string::npos);
  ASSERT_EQ(Out(kFfprobe + " -v error -show_entries format_tags old-0-24.nut").find("huevane_render"),
            std::string::npos);
  const ProgramRun joined = Sh("$H join -q joined.nut 25-99.nut 0-24.nut --audio-from src.mkv");
  EXPECT_EQ(joined.code, 0);
  EXPECT_EQ(joined.err, "");
  const ProgramRun old = Sh("$H join -q old.nut old-25-99.nut old-0-24.nut --audio-from src.mkv");
  EXPECT_EQ(old.code, 0);
  EXPECT_EQ(old.err,
            "huevane: warning: could not check the controls of old-0-24.nut, old-25-99.nut: made before parts "
            "recorded what they were rendered with\n");
  EXPECT_EQ(huevane::test_support::ReadWholeFile(folder_ / "joined.nut"),
            huevane::test_support::ReadWholeFile(folder_ / "old.nut"));
  EXPECT_EQ(Frames("joined.nut"), Frames("whole.nut"));
  EXPECT_EQ(Out(kFfprobe + " -v error -show_entries format_tags joined.nut"),
            Out(kFfprobe + " -v error -show_entries format_tags whole.nut"));
}

// A range decodes from the key frame at or before its start, not from the
// clip's start; its frames are the whole run's all the same, wherever it
// starts, and it keeps the audio and the subtitle cues shown in it.
TEST_F(Farm, RangesDecodeFromTheirKeyFrame) {
  std::ofstream(folder_ / "cues.srt") << "1\n00:00:00,500 --> 00:00:03,000\nlong\n\n"
                                      << "2\n00:00:02,100 --> 00:00:02,300\nshort\n";
  struct Case {
    const char* name;
    const char* video;
  };
  const Case cases[] = {
      {"bframes.mp4", "-c:v libx264 -g 25 -bf 3 -c:a aac"},
      {"open.mkv", "-c:v libx264 -x264-params keyint=25:open-gop=1:bframes=3 -c:a libvorbis"},
      {"cues.mkv", "-c:v libx264 -g 10 -bf 2 -c:a libvorbis"},
  };
  // The video's checksums, one a line, of frames first to last.
  const auto pictures = [&](const std::string& clip, int first, int last) {
    return Out(kFfmpeg + " -v error -i " + clip + " -map 0:v -f framemd5 - | grep -v '^#' | sed -n '" +
               std::to_string(first + 1) + "," + std::to_string(last + 1) + "p' | cut -d, -f6");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    MakeClip("clip-" + name, c.video);
    Out(kFfmpeg + " -v error -i clip-" + name + " -i cues.srt -map 0 -map 1 -c copy -c:s " +
        (name.ends_with(".mp4") ? "mov_text " : "srt ") + name);
    Out("$H render " + name + " whole-" + name + ".mkv --codec ffv1 " + kControls + " 2>/dev/null");
    for (const auto& [first, last] : {std::pair{25, 49}, {30, 60}, {77, 99}, {1, 3}}) {
      const std::string range = std::to_string(first) + "-" + std::to_string(last);
      SCOPED_TRACE(range);
      const std::string part = "part-" + range + "-" + name + ".mkv";
      Out("$H render " + name + " " + part + " --frames " + range + " --codec ffv1 " + kControls + " 2>/dev/null");
      EXPECT_EQ(pictures(part, 0, last - first), pictures("whole-" + name + ".mkv", first, last));
      const std::string streams =
          Out(kFfprobe + " -v error -show_entries stream=codec_type -of csv=p=0 " + part + " | sort | uniq -c");
      EXPECT_NE(streams.find("audio"), std::string::npos) << streams;
      // Frames 30-60 (1.2 s to 2.44 s) show the long cue from their start
      // (within a frame), and the short one.
      if (first == 30) {
        EXPECT_EQ(Out(kFfprobe + " -v error -select_streams s -show_entries packet=pts_time -of csv=p=0 " + part +
                          " | cut -c1-4"),
                  "0.00\n0.90\n");
      }
    }
  }
  // Frames before the range are never decoded: a damaged one there costs
  // the range nothing.
  Out(kFfmpeg + " -v error -f lavfi -i testsrc2=size=160x120:rate=25:duration=4 -c:v ffv1 -g 1 clean.nut && "
      "cp clean.nut damaged.nut && at=$(" + kFfprobe +
      " -v error -select_streams v -show_entries packet=pos -of csv=p=0 clean.nut | sed -n 6p) && "
      "printf '\\377\\377\\377\\377\\377\\377\\377\\377' | dd of=damaged.nut bs=1 seek=$at conv=notrunc 2>/dev/null");
  ASSERT_NE(Sh("$H render damaged.nut damaged-whole.mkv --input-matrix bt601 --from red --to blue").err.find("damaged"),
            std::string::npos);
  const ProgramRun damaged =
      Sh("$H render damaged.nut damaged.mkv --frames 50-99 --input-matrix bt601 --codec ffv1 --from red --to blue");
  EXPECT_EQ(damaged.code, 0);
  EXPECT_EQ(damaged.err, "");
  Out("$H render clean.nut clean.mkv --frames 50-99 --input-matrix bt601 --codec ffv1 " + kControls);
  EXPECT_EQ(Frames("damaged.mkv"), Frames("clean.mkv"));
}

// GNU parallel: job slots here, and over ssh to this machine; a worker
// killed outright is retried, and each range reports its progress.
bool Have(const std::string& program) { return std::system(("command -v " + program + " >/dev/null").c_str()) == 0; }

TEST_F(Farm, GnuParallelLocalSlotsWithRetries) {
  if (!Have("parallel")) GTEST_SKIP() << "GNU parallel is not installed (Debian's parallel)";
  MakeClip("src.mp4", "-c:v libx264 -g 20 -bf 3 -c:a aac");
  // The first try of each range is killed with SIGKILL as it starts.
  std::ofstream(folder_ / "worker.sh") << "#!/bin/sh\n"
                                       << "if [ ! -e tried-$1 ]; then touch tried-$1; kill -9 $$; fi\n"
                                       << "exec \"$H\" render src.mp4 parts/part-$1.mkv --frames $1 --codec ffv1 "
                                       << kControls << " --progress parts/$1.progress 2>/dev/null\n";
  Out("mkdir parts && export H && $H plan src.mp4 --parts 4 > ranges && "
      "parallel --will-cite -j 4 --retries 2 --joblog jobs sh worker.sh {} :::: ranges && "
      "$H join -q joined.mkv parts/part-*.mkv --audio-from src.mp4 && "
      "$H render src.mp4 whole.mkv --codec ffv1 " + kControls + " 2>/dev/null");
  EXPECT_EQ(Frames("joined.mkv"), Frames("whole.mkv"));
  EXPECT_EQ(Out("ls parts/*.progress | wc -l"), "4\n");
  EXPECT_EQ(Out("tail -qn1 parts/*.progress | sort -u"), "progress=end\n");
  EXPECT_EQ(Out("ls tried-* | wc -l"), "4\n");
}

}  // namespace

namespace {

// sshd on the loopback at a high port, with a host key and an authorized
// key made here, started for the test and stopped at its end.
TEST_F(Farm, GnuParallelOverSshToThisMachine) {
  if (!Have("parallel") || !fs::exists("/usr/sbin/sshd") || !Have("ssh") || !Have("ssh-keygen"))
    GTEST_SKIP() << "needs GNU parallel, ssh and sshd (Debian's parallel, openssh-client, openssh-server)";
  if (::geteuid() != 0) GTEST_SKIP() << "sshd here runs as root, to log in as this user without PAM";
  const int port = 20000 + ::getpid() % 20000;
  const std::string dir = folder_.string();
  std::ofstream(folder_ / "sshd_config") << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << dir
                                         << "/host_key\nAuthorizedKeysFile " << dir
                                         << "/authorized_keys\nPidFile " << dir
                                         << "/sshd.pid\nPermitRootLogin prohibit-password\nPasswordAuthentication "
                                            "no\nStrictModes no\nUsePAM no\n";
  Out("mkdir -p /run/sshd && ssh-keygen -q -t ed25519 -N '' -f host_key && ssh-keygen -q -t ed25519 -N '' -f key "
      "&& cp key.pub authorized_keys && /usr/sbin/sshd -f " + dir + "/sshd_config -E " + dir + "/sshd.log");
  const std::string ssh = "ssh -p " + std::to_string(port) + " -i " + dir +
                          "/key -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes";
  bool up = false;
  for (int i = 0; i < 50 && !up; ++i) {
    up = Sh(ssh + " 127.0.0.1 true").code == 0;
    if (!up) ::usleep(100000);
  }
  MakeClip("src.mp4", "-c:v libx264 -g 25 -bf 3 -c:a aac");
  if (up)
    Out("mkdir parts && $H plan src.mp4 --parts 4 > ranges && parallel --will-cite --ssh '" + ssh +
        "' -S 2/127.0.0.1 --retries 2 --workdir " + dir + " " + kProgram +
        " render src.mp4 parts/part-{}.mkv --frames {} --codec ffv1 " + kControls +
        " '2>/dev/null' :::: ranges && $H join -q joined.mkv parts/part-*.mkv --audio-from src.mp4 && "
        "$H render src.mp4 whole.mkv --codec ffv1 " + kControls + " 2>/dev/null");
  Sh("kill $(cat sshd.pid)");
  ASSERT_TRUE(up) << ReadSshLog();
  EXPECT_EQ(Frames("joined.mkv"), Frames("whole.mkv"));
}

}  // namespace

namespace {

// Daemons started for a test, each a child of the test, stopped (SIGTERM,
// then SIGKILL) and waited for when the test ends, however it ends.
class Daemons {
 public:
  Daemons() = default;
  Daemons(const Daemons&) = delete;
  Daemons& operator=(const Daemons&) = delete;
  ~Daemons() {
    for (auto it = started_.rbegin(); it != started_.rend(); ++it) Stop(it->pid);
  }

  // Starts `program` with `args` in the foreground of its own, its output
  // in log; false when it could not be started.
  bool Start(const std::string& name, const std::vector<std::string>& command, const fs::path& log) {
    const pid_t pid = huevane::test_support::StartProgram(command.front(), {command.begin() + 1, command.end()},
                                                         log, log.string() + ".err");
    if (pid > 0) started_.push_back({name, pid, log});
    return pid > 0;
  }

  // The first daemon that has ended, as "name: what it said", else empty.
  std::string Ended() {
    for (Daemon& daemon : started_) {
      int status = 0;
      if (daemon.pid > 0 && ::waitpid(daemon.pid, &status, WNOHANG) == daemon.pid) {
        daemon.pid = 0;
        return daemon.name + " ended (status " + std::to_string(status) + "): " + Said(daemon);
      }
    }
    return "";
  }

  // What every daemon said, for a message.
  std::string Logs() const {
    std::string text;
    for (const Daemon& daemon : started_) text += "--- " + daemon.name + ":\n" + Said(daemon);
    return text;
  }

 private:
  struct Daemon {
    std::string name;
    pid_t pid;
    fs::path log;
  };
  static std::string Said(const Daemon& daemon) {
    std::string text = huevane::test_support::ReadWholeFile(daemon.log) +
                       huevane::test_support::ReadWholeFile(daemon.log.string() + ".err");
    return text.size() > 3000 ? text.substr(text.size() - 3000) : text;
  }
  static void Stop(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  std::vector<Daemon> started_;
};

// A Slurm cluster of this one machine on the loopback: munged with its own
// key and socket, slurmctld and slurmd in the foreground, every file of
// theirs in the test's folder. One job-array task renders each range of
// the plan, and the join is a job that waits for the whole array, as
// docs/farm.md shows.
TEST_F(Farm, SlurmJobArrayThenDependentJoin) {
  for (const char* program : {"/usr/sbin/munged", "/usr/sbin/mungekey", "/usr/sbin/slurmctld", "/usr/sbin/slurmd"})
    if (!fs::exists(program)) GTEST_SKIP() << program << " is not installed (Debian's munge and slurm-wlm)";
  if (!Have("sbatch") || !Have("sinfo")) GTEST_SKIP() << "sbatch and sinfo are not installed (Debian's slurm-client)";
  if (::geteuid() != 0) GTEST_SKIP() << "slurmd starts jobs as their user, and so runs as root";
  const std::string dir = folder_.string();
  const std::string host = Out("hostname -s | tr -d '\\n'");
  const std::string cpus = Out("nproc | tr -d '\\n'");
  const int port = 30000 + 2 * (::getpid() % 15000);
  Out("mkdir -m 700 munge && mkdir state spool log && /usr/sbin/mungekey --create --keyfile=munge/key");
  std::ofstream(folder_ / "slurm.conf")
      << "ClusterName=huevane\nSlurmctldHost=" << host << "(127.0.0.1)\nSlurmctldPort=" << port
      << "\nSlurmdPort=" << port + 1 << "\nSlurmUser=root\nSlurmdUser=root\nAuthType=auth/munge\n"
      << "AuthInfo=socket=" << dir << "/munge/socket\nCredType=cred/munge\nStateSaveLocation=" << dir
      << "/state\nSlurmdSpoolDir=" << dir << "/spool\nSlurmctldPidFile=" << dir
      << "/slurmctld.pid\nSlurmdPidFile=" << dir << "/slurmd.pid\nSlurmctldLogFile=" << dir
      << "/log/slurmctld.log\nSlurmdLogFile=" << dir << "/log/slurmd.log\n"
      << "ProctrackType=proctrack/linuxproc\nTaskPlugin=task/none\nSchedulerType=sched/builtin\n"
      << "SelectType=select/cons_tres\nSelectTypeParameters=CR_CPU\nJobAcctGatherType=jobacct_gather/none\n"
      << "AccountingStorageType=accounting_storage/none\nJobCompType=jobcomp/none\nMpiDefault=none\n"
      << "ReturnToService=2\nSlurmdParameters=config_overrides\nNodeName=" << host
      << " NodeAddr=127.0.0.1 CPUs=" << cpus << " State=UNKNOWN\nPartitionName=farm Nodes=" << host
      << " Default=YES MaxTime=INFINITE State=UP\n";
  const std::string conf = "SLURM_CONF=" + dir + "/slurm.conf";
  Daemons daemons;
  ASSERT_TRUE(daemons.Start("munged",
                            {"/usr/sbin/munged", "--foreground", "--force", "--key-file=" + dir + "/munge/key",
                             "--socket=" + dir + "/munge/socket", "--pid-file=" + dir + "/munge/pid",
                             "--log-file=" + dir + "/munge/log", "--seed-file=" + dir + "/munge/seed"},
                            folder_ / "log/munged.out"));
  ASSERT_TRUE(daemons.Start("slurmctld", {"/usr/bin/env", conf, "/usr/sbin/slurmctld", "-D", "-i"},
                            folder_ / "log/slurmctld.out"));
  ASSERT_TRUE(daemons.Start("slurmd", {"/usr/bin/env", conf, "/usr/sbin/slurmd", "-D"}, folder_ / "log/slurmd.out"));
  // The node is up once the controller reports it idle.
  const std::string slurm = "export " + conf + " && ";
  bool idle = false;
  for (int i = 0; i < 300 && !idle; ++i) {
    if (const std::string ended = daemons.Ended(); !ended.empty()) GTEST_SKIP() << "cannot run here: " << ended;
    idle = Sh(slurm + "sinfo -h -o %T").out == "idle\n";
    if (!idle) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!idle) GTEST_SKIP() << "the node never came up in 30 s:\n" << daemons.Logs();

  MakeClip("in.mp4", "-c:v libx264 -g 20 -bf 3 -c:a aac");
  // As docs/farm.md gives it; sbatch --wait returns once the join has run,
  // with its exit status (the join is cancelled if a range fails).
  const ProgramRun run = Sh(
      slurm + "export H && mkdir parts && $H plan in.mp4 --parts 4 > ranges && "
              "array=$(sbatch --parsable -o parts/%a.log --array=1-$(wc -l < ranges) --wrap "
              "'r=$(sed -n ${SLURM_ARRAY_TASK_ID}p ranges); \"$H\" render in.mp4 parts/part-$r.mkv --frames $r "
              "--codec ffv1 " + kControls + " --progress parts/$r.progress') && "
              "timeout 300 sbatch --wait -o join.log --dependency=afterok:$array --kill-on-invalid-dep=yes --wrap "
              "'\"$H\" join -q out.mkv parts/part-*.mkv --audio-from in.mp4'");
  ASSERT_EQ(run.code, 0) << run.out << run.err << Out("cat join.log parts/*.log 2>&1; true") << daemons.Logs();
  Out("$H render in.mp4 whole.mkv --codec ffv1 " + kControls + " 2>/dev/null");
  EXPECT_EQ(Frames("out.mkv"), Frames("whole.mkv"));
  EXPECT_EQ(Out("ls parts/part-*.mkv | wc -l"), "4\n");
  EXPECT_EQ(Out("tail -qn1 parts/*.progress | sort -u"), "progress=end\n");
}

}  // namespace
