// A clip through huevane against FFmpeg's own decode and encode of the same
// clip with the same encoder and settings, side by side in one run: both as
// child processes, each iteration running one after the other, so they see
// the same machine. Counters per benchmark:
//   ffmpeg_wall, huevane_wall, wall_ratio (huevane / FFmpeg), and the same
//   for CPU time (user + system, every thread) and peak memory (MB);
//   read_busy, render_busy, convert_busy, encode_busy: the seconds each of
//   huevane's stages worked (from its -v report), and the same with _wait
//   for the time each spent waiting on its neighbours;
//   huevane_startup, ffmpeg_startup: the wall time of each program's
//   trivial run (--version, -version): loading the program and its
//   libraries, paid once per run whatever the clip; and wall_ratio_running,
//   the wall ratio with those taken off both sides.
// The long clip (1817 frames, 73 s at 25 frames a second) also
// reports huevane_short_peak_mb, the peak memory of a render of its first
// 150 frames, and peak_growth, the long render's peak over that: 1 when
// memory stays flat over the clip.
// The clips are made once, in the temporary folder, from Debian's fruit
// photograph (opencv-doc), slowly zoomed so that every frame differs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string kPhotograph = "/usr/share/doc/opencv-doc/examples/data/fruits.jpg";

std::string Program() { return (fs::canonical("/proc/self/exe").parent_path() / "huevane").string(); }

double Seconds(const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; }

struct Run {
  bool ok = false;
  double wall = 0, cpu = 0, peakMb = 0;
  std::string errors;  // its standard error
};

// Runs a program to the end, its standard output to /dev/null and its
// standard error kept.
Run Spawn(std::vector<std::string> args) {
  const std::string errors = (fs::temp_directory_path() / "huevane-clip-speed-bench.err").string();
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  Run run;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return run;
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.cpu = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
  run.peakMb = static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::ifstream in(errors);
  std::stringstream text;
  text << in.rdbuf();
  run.errors = text.str();
  return run;
}

struct ClipCase {
  std::string name;     // file name of the generated clip
  std::string size;     // WxH, as 1920x1080
  int frames;
  std::vector<std::string> encode;  // FFmpeg's codec options, for making the clip and for its own transcode
  std::string extension;
};

// The clip, made once.
std::string Clip(const ClipCase& clip) {
  const std::string path = (fs::temp_directory_path() / clip.name).string();
  if (fs::exists(path)) return path;
  const std::string seconds = std::to_string(clip.frames / 25.0);
  std::vector<std::string> args = {"ffmpeg", "-loglevel", "error", "-y", "-loop", "1", "-i", kPhotograph, "-t",
                                   seconds, "-r", "25", "-vf",
                                   "scale=size=" + clip.size + ",zoompan=z='1+0.001*on':d=1:s=" + clip.size + ":fps=25"};
  args.insert(args.end(), clip.encode.begin(), clip.encode.end());
  args.insert(args.end(), {"-preset", "veryfast", path + ".part" + clip.extension});
  // The source itself a quick encode; the transcodes use the defaults.
  std::vector<std::string> make = args;
  if (clip.encode.front() != "-c:v" || clip.encode[1] != "libx264")
    make.erase(make.end() - 3, make.end() - 1);  // "-preset veryfast" is x264's alone
  if (!Spawn(make).ok) {
    fs::remove(path + ".part" + clip.extension);
    return {};
  }
  fs::rename(path + ".part" + clip.extension, path);
  return path;
}

// The stage lines of the -v report ("huevane:   read  2.05 s busy (...),
// 1.85 s waiting ..."): each stage's busy and waiting seconds.
std::map<std::string, std::pair<double, double>> Stages(const std::string& report) {
  std::map<std::string, std::pair<double, double>> stages;
  std::istringstream lines(report);
  const std::string prefix = "huevane:   ";
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(prefix, 0) != 0) continue;
    std::istringstream words(line.substr(prefix.size()));
    std::string stage;
    double busy = 0;
    words >> stage >> busy;
    const std::size_t waiting = line.find(" s waiting");
    const std::size_t comma = line.rfind(", ", waiting);
    if (waiting == std::string::npos || comma == std::string::npos) continue;
    stages[stage] = {busy, std::strtod(line.c_str() + comma + 2, nullptr)};
  }
  return stages;
}

// The mean wall time of a trivial run of the program, over a few runs.
double Startup(const std::vector<std::string>& args) {
  constexpr int kRuns = 5;
  double total = 0;
  for (int i = 0; i < kRuns; ++i) total += Spawn(args).wall;
  return total / kRuns;
}

void BM_ClipAgainstFfmpeg(benchmark::State& state, const ClipCase& clip) {
  const std::string in = Clip(clip);
  if (in.empty()) {
    state.SkipWithError("cannot make the clip");
    return;
  }
  const std::string ffmpegOut = (fs::temp_directory_path() / ("huevane-bench-ffmpeg" + clip.extension)).string();
  const std::string huevaneOut = (fs::temp_directory_path() / ("huevane-bench-out" + clip.extension)).string();
  std::vector<std::string> ffmpeg = {"ffmpeg", "-loglevel", "error", "-y", "-i", in};
  ffmpeg.insert(ffmpeg.end(), clip.encode.begin(), clip.encode.end());
  ffmpeg.push_back(ffmpegOut);
  const std::vector<std::string> huevane = {Program(), "render", in, huevaneOut, "-q", "-v",
                                            "--from", "#c03030", "--to", "#3030c0"};
  std::vector<std::string> shortRun = huevane;
  shortRun.insert(shortRun.end(), {"--frames", "0-149"});
  const bool checkGrowth = clip.frames > 1000;
  std::map<std::string, double> sum;
  int runs = 0;
  for (auto _ : state) {
    const Run theirs = Spawn(ffmpeg);
    const Run ours = Spawn(huevane);
    if (!theirs.ok || !ours.ok) {
      state.SkipWithError((theirs.ok ? "huevane failed: " + ours.errors : "ffmpeg failed: " + theirs.errors).c_str());
      break;
    }
    state.SetIterationTime(ours.wall);
    ++runs;
    sum["ffmpeg_wall"] += theirs.wall;
    sum["huevane_wall"] += ours.wall;
    sum["ffmpeg_cpu"] += theirs.cpu;
    sum["huevane_cpu"] += ours.cpu;
    sum["ffmpeg_peak_mb"] += theirs.peakMb;
    sum["huevane_peak_mb"] += ours.peakMb;
    for (const auto& [stage, times] : Stages(ours.errors)) {
      sum[stage + "_busy"] += times.first;
      sum[stage + "_wait"] += times.second;
    }
    sum["huevane_startup"] += Startup({Program(), "--version"});
    sum["ffmpeg_startup"] += Startup({"ffmpeg", "-version"});
    if (checkGrowth) {
      const Run part = Spawn(shortRun);
      if (!part.ok) {
        state.SkipWithError(("huevane failed on the first frames: " + part.errors).c_str());
        break;
      }
      sum["huevane_short_peak_mb"] += part.peakMb;
    }
  }
  if (runs == 0) return;
  for (const auto& [name, total] : sum) state.counters[name] = total / runs;
  state.counters["wall_ratio"] = sum["huevane_wall"] / sum["ffmpeg_wall"];
  state.counters["wall_ratio_running"] =
      (sum["huevane_wall"] - sum["huevane_startup"]) / (sum["ffmpeg_wall"] - sum["ffmpeg_startup"]);
  state.counters["cpu_ratio"] = sum["huevane_cpu"] / sum["ffmpeg_cpu"];
  state.counters["peak_ratio"] = sum["huevane_peak_mb"] / sum["ffmpeg_peak_mb"];
  if (checkGrowth) state.counters["peak_growth"] = sum["huevane_peak_mb"] / sum["huevane_short_peak_mb"];
  fs::remove(ffmpegOut);
  fs::remove(huevaneOut);
}

const ClipCase kHd = {"huevane-bench-1080p.mp4", "1920x1080", 300, {"-c:v", "libx264", "-crf", "18", "-pix_fmt", "yuv420p"}, ".mp4"};
// 1817 frames: 73 s at 25 frames a second, six times the others.
const ClipCase kHdLong = {"huevane-bench-1080p-long.mp4", "1920x1080", 1817,
                          {"-c:v", "libx264", "-crf", "18", "-pix_fmt", "yuv420p"}, ".mp4"};
const ClipCase kUhd = {"huevane-bench-2160p.mp4", "3840x2160", 100, {"-c:v", "libx264", "-crf", "18", "-pix_fmt", "yuv420p"}, ".mp4"};
const ClipCase kHd10 = {"huevane-bench-1080p10.mp4", "1920x1080", 300,
                        {"-c:v", "libx264", "-crf", "18", "-pix_fmt", "yuv420p10le"}, ".mp4"};
const ClipCase kProRes = {"huevane-bench-1080p-prores.mov", "1920x1080", 300,
                          {"-c:v", "prores_ks", "-profile:v", "2", "-pix_fmt", "yuv422p10le"}, ".mov"};

BENCHMARK_CAPTURE(BM_ClipAgainstFfmpeg, h264_1080p, kHd)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_ClipAgainstFfmpeg, h264_2160p, kUhd)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_ClipAgainstFfmpeg, h264_10bit_1080p, kHd10)
    ->UseManualTime()->Unit(benchmark::kSecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_ClipAgainstFfmpeg, prores_10bit_1080p, kProRes)
    ->UseManualTime()->Unit(benchmark::kSecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_ClipAgainstFfmpeg, h264_1080p_long, kHdLong)
    ->UseManualTime()->Unit(benchmark::kSecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
