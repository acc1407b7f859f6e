// What --threads bounds: the huevane program run as a process on a clip
// (decode, render, encode) and on a still, with --threads 1 and with the
// default (all cores). Each reports its wall time and, as the counter
// cores_busy, the CPU time the process used (user and system, all its
// threads) over that wall time: about 1 for --threads 1 when every pool
// the run starts is bounded, several for the default.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string kSamples = "/usr/share/doc/opencv-doc/examples/data/";

// The huevane program beside this benchmark.
std::string Program() { return (fs::canonical("/proc/self/exe").parent_path() / "huevane").string(); }

double Seconds(const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; }

void RunProgram(benchmark::State& state, std::vector<std::string> args) {
  const std::string out = (fs::temp_directory_path() / ("huevane-threads-bench" + args.back())).string();
  args.back() = out;
  const int threads = static_cast<int>(state.range(0));
  if (threads > 0) args.insert(args.end(), {"--threads", std::to_string(threads)});
  std::vector<std::string> all = {Program(), "render", "-q"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      state.SkipWithError("cannot start the huevane program");
      break;
    }
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the render failed");
      break;
    }
    state.SetIterationTime(elapsed);
    wall += elapsed;
    cpu += Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
  }
  fs::remove(out);
  state.counters["cores_busy"] = wall > 0 ? cpu / wall : 0;
}

// 48 frames of a 720x528 clip to H.264 (the default codec), orange to blue.
void BM_ThreadsClip(benchmark::State& state) {
  RunProgram(state, {kSamples + "Megamind.avi", "--frames", "0-47", "--from", "orange", "--to", "blue", ".mp4"});
}
// A 512x480 photograph, recoloured and written as OpenEXR with its sheet.
void BM_ThreadsStill(benchmark::State& state) {
  RunProgram(state, {kSamples + "fruits.jpg", "--from", "orange", "--to", "blue", "--sheet",
                     (fs::temp_directory_path() / "huevane-threads-bench-sheet.exr").string(), ".exr"});
}

// Argument: --threads (0: the default, all cores).
BENCHMARK(BM_ThreadsClip)->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThreadsStill)->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
