// Output sets on several threads at once, as the preview's request threads
// write settings files: they share the process's cleanup registry, so each
// output must get a slot of its own and give it back, and each commit must
// move its own complete files into place. Run under ThreadSanitizer in the
// tsan build, which reports any unsynchronised use of the registry.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
    folder_ = fs::path(::testing::TempDir()) / ("huevane-outputs-" + std::to_string(getpid()));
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

}  // namespace
}  // namespace huevane
