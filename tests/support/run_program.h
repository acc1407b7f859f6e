// Runs a built program as a separate process, as a user or a script would,
// and captures what it says. POSIX only: the suites that use it run on the
// Linux build.
#ifndef HUEVANE_TESTS_SUPPORT_RUN_PROGRAM_H
#define HUEVANE_TESTS_SUPPORT_RUN_PROGRAM_H

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace huevane::test_support {

struct ProgramRun {
  bool exited = false;  // false: it did not start, or a signal ended it
  int code = -1;        // exit status when it exited
  int signal = 0;       // the signal that ended it, if one did
  int64_t peakKilobytes = 0;  // its largest resident set
  std::string out, err;
};

inline std::string ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The names in folder, hidden ones included, sorted: what a run left there.
inline std::vector<std::string> FileNames(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Starts program with args, its standard output and error written to the
// files outPath and errPath; returns its pid, or -1 if it did not start.
inline pid_t StartProgram(const std::string& program, const std::vector<std::string>& args,
                          const std::filesystem::path& outPath, const std::filesystem::path& errPath) {
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

// Runs program with args; standard output and error go through files in
// folder (removed afterwards), so that any amount of output is captured.
inline ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                             const std::filesystem::path& folder) {
  const std::filesystem::path outPath = folder / "stdout.txt", errPath = folder / "stderr.txt";
  ProgramRun run;
  const pid_t pid = StartProgram(program, args, outPath, errPath);
  if (pid < 0) {
    run.err = "cannot start " + program;
    return run;
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  run.exited = WIFEXITED(status);
  if (run.exited) run.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  run.peakKilobytes = usage.ru_maxrss;
  run.out = ReadWholeFile(outPath);
  run.err = ReadWholeFile(errPath);
  std::filesystem::remove(outPath);
  std::filesystem::remove(errPath);
  return run;
}

}  // namespace huevane::test_support

#endif  // HUEVANE_TESTS_SUPPORT_RUN_PROGRAM_H
