// Output sets on several threads at once, as the preview's request threads
// write settings files: they share the process's cleanup registry, so each
// output must get a slot of its own and give it back, and each commit must
// move its own complete files into place. Run under ThreadSanitizer in the
// tsan build, which reports any unsynchronised use of the registry.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/atomic_file.h"
#include "base/error.h"

namespace huevane {
namespace {

namespace fs = std::filesystem;

std::string Contents(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

void WriteAll(int fd, const std::string& text) {
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

class OutputSets : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder per test: a process sweeps each folder of stale staging once.
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    folder_ = fs::path(::testing::TempDir()) / ("huevane-outputs-" + name + "-" + std::to_string(getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  fs::path folder_;
};

// Four threads, each with two outputs a round (the registry holds eight),
// commit or abandon their sets many times over. Every target ends with its
// thread's last committed text, no temporary file is left, and every slot
// is free again afterwards.
TEST_F(OutputSets, ThreadsAddAndCommitAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  const mode_t mask = umask(0);
  umask(mask);
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string image = (folder_ / ("out" + std::to_string(t) + ".png")).string();
      const std::string sheet = (folder_ / ("sheet" + std::to_string(t) + ".txt")).string();
      try {
        for (int round = 0; round < kRounds; ++round) {
          OutputSet outputs;
          OutputFile& first = outputs.Add(image);
          OutputFile& second = outputs.Add(sheet);
          const std::string text = std::to_string(t) + ":" + std::to_string(round);
          WriteAll(first.fd(), "image " + text);
          WriteAll(second.fd(), "sheet " + text);
          // A writer that opens its file by name, every third round.
          if (round % 3 == 0) first.NamedPath();
          // Every fifth round is abandoned: its targets keep the last text.
          if (round % 5 != 4) outputs.Commit();
        }
      } catch (const Error& error) {
        failures[t] = error.what();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], "") << "thread " << t;
    // Round 198 is the last committed one (199 is abandoned).
    const std::string last = std::to_string(t) + ":" + std::to_string(kRounds - 2);
    EXPECT_EQ(Contents(folder_ / ("out" + std::to_string(t) + ".png")), "image " + last);
    EXPECT_EQ(Contents(folder_ / ("sheet" + std::to_string(t) + ".txt")), "sheet " + last);
  }
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder_)) {
    names.push_back(entry.path().filename().string());
    struct stat status;
    ASSERT_EQ(stat(entry.path().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0666 & ~mask) << entry.path() << ": new files take the umask";
  }
  EXPECT_EQ(names.size(), 2u * kThreads) << "temporary files left behind";

  // Every slot came back: the registry's eight outputs can be open at once,
  // and a ninth is refused.
  OutputSet all;
  for (int i = 0; i < 8; ++i) all.Add((folder_ / ("all" + std::to_string(i))).string());
  EXPECT_THROW(all.Add((folder_ / "ninth").string()), Error);
}

// The kernel's protected_symlinks rule: in a sticky folder anyone may
// write to, a link is followed only when it is the user's own, the
// folder owner's, or belongs to the owner of the file it leads to.
TEST(Links, FollowedInSharedStickyFoldersOnlyFromTrustedOwners) {
  constexpr uid_t kRoot = 0, kUs = 1000, kOther = 1001, kThird = 1002;
  struct Case {
    const char* what;
    mode_t folder;
    uid_t folderOwner, linkOwner, targetOwner, us;
    bool follow;
  } cases[] = {
      {"planted in /tmp, to our file", 01777, kRoot, kOther, kUs, kUs, false},
      {"planted in /tmp, to a third user's file", 01777, kRoot, kOther, kThird, kUs, false},
      {"planted in /tmp, to root's file, as root", 01777, kRoot, kOther, kRoot, kRoot, false},
      {"our own link in /tmp", 01777, kRoot, kUs, kOther, kUs, true},
      {"the folder owner's link", 01777, kOther, kOther, kThird, kUs, true},
      {"a link to its owner's own file", 01777, kRoot, kOther, kOther, kUs, true},
      {"sticky, not world-writable", 01775, kRoot, kOther, kUs, kUs, true},
      {"world-writable, not sticky", 0777, kRoot, kOther, kUs, kUs, true},
      {"a private folder", 0755, kOther, kOther, kUs, kUs, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(MayFollowLink(S_IFDIR | c.folder, c.folderOwner, c.linkOwner, c.targetOwner, c.us), c.follow);
  }
}

// What a killed run leaves: its temporary files and staging folders. A
// later run removes those whose lock it can take, and keeps those in use
// (locked through another open file, as by a run still going) and every
// file not of its naming.
TEST_F(OutputSets, StaleStagingIsSweptAndStagingInUseKept) {
  auto touch = [&](const std::string& name) { std::ofstream(folder_ / name) << "x"; };
  touch(".out.png.huevane-abc123.png");       // stale
  touch(".out.tif.huevane-XyZ789");           // stale, no extension
  touch(".busy.png.huevane-qqqqqq.png");      // in use
  touch(".note.huevane-abc.txt");             // not ours: too short a mark
  touch("out.png.huevane-abc123.png");        // not ours: not hidden
  ASSERT_EQ(mkfifo((folder_ / ".fifo.png.huevane-ffffff.png").c_str(), 0600), 0);  // not a file: never opened
  fs::create_directory(folder_ / ".huevane-Ab12Cd");  // stale staging folder, with frames
  touch(".huevane-Ab12Cd/f.0001.png");
  touch(".huevane-Ab12Cd/f.0002.png");
  fs::create_directory(folder_ / ".huevane-InUse1");
  const int busy = open((folder_ / ".busy.png.huevane-qqqqqq.png").c_str(), O_RDONLY | O_CLOEXEC);
  const int busyFolder = open((folder_ / ".huevane-InUse1").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(flock(busy, LOCK_EX), 0);
  ASSERT_EQ(flock(busyFolder, LOCK_EX), 0);

  {
    OutputSet set;
    WriteAll(set.Add((folder_ / "new.png").string()).fd(), "new");
    set.Commit();
  }
  close(busy);
  close(busyFolder);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder_)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".busy.png.huevane-qqqqqq.png", ".fifo.png.huevane-ffffff.png", ".huevane-InUse1",
                                             ".note.huevane-abc.txt", "new.png", "out.png.huevane-abc123.png"}));
}

// A staging folder is removed with its files when it goes, and is itself
// locked while it exists, so that another run's sweep keeps it.
TEST_F(OutputSets, StagingFolderLockedWhileInUseAndRemovedAfter) {
  std::string path;
  {
    StagingFolder staging(folder_.string(), "out.%04d.png");
    path = staging.path();
    std::ofstream(fs::path(path) / "f.0001.png") << "frame";
    const int other = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0) << "not locked while in use";
    close(other);
  }
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace huevane
