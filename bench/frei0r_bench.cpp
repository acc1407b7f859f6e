// FFmpeg with the frei0r plug-in against FFmpeg passing the same frames
// through unchanged (-vf format=rgba, the pixel format the plug-in gets),
// on a 1920x1080 clip, beside the effect's own render time for one such
// frame in the standalone host. The plug-in may add at most the effect's
// render time to a frame; the summary prints both and their ratio. FFmpeg
// through a frei0r plug-in that only copies shows what FFmpeg's frei0r
// filter costs around any plug-in.
//   build/release/bin/huevane_frei0r_bench
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/allocations.h"
#include "runtime/host.h"

namespace {

namespace fs = std::filesystem;
using huevane::runtime::Depth;
using huevane::runtime::EffectLibrary;
using huevane::runtime::Host;
using huevane::runtime::Image;

constexpr int kWidth = 1920, kHeight = 1080, kFrames = 48;

const fs::path& Folder() {
  static const fs::path folder = fs::temp_directory_path() / ("huevane-frei0r-bench-" + std::to_string(getpid()));
  return folder;
}

bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// A lossless 1920x1080 clip of FFmpeg's second test pattern (many hues),
// made once; and its first frame as raw RGBA bytes.
const fs::path& Clip() {
  static const fs::path clip = [] {
    fs::create_directories(Folder());
    const fs::path path = Folder() / "clip.mkv";
    const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
    if (!Shell(std::string(HUEVANE_FFMPEG) + " -v error -y -f lavfi -i testsrc2=size=" + size +
               ":rate=25 -frames:v " + std::to_string(kFrames) + " -c:v ffv1 '" + path.string() + "'") ||
        !Shell(std::string(HUEVANE_FFMPEG) + " -v error -y -i '" + path.string() +
               "' -frames:v 1 -f rawvideo -pix_fmt rgba '" + (Folder() / "frame.raw").string() + "'")) {
      std::fprintf(stderr, "cannot make the clip with %s\n", HUEVANE_FFMPEG);
      std::exit(1);
    }
    return path;
  }();
  return clip;
}

// Orange to blue, every component, as frei0r parameters and as the effect's
// records. Every frei0r double is from 0 to 1: Change 1 is the last choice,
// and a tolerance twice the value (0.125 is a hue tolerance of 0.25).
const char* const kParams = "#ffa500|#0000ff|1|0|0.125|0.5|0.5|0.5|n";

void RunFFmpeg(benchmark::State& state, const std::string& filter) {
  const std::string command = "FREI0R_PATH='" + fs::path(HUEVANE_FREI0R_PLUGIN).parent_path().string() +
                              ":" + fs::path(HUEVANE_FREI0R_PASSTHROUGH).parent_path().string() + "' " + HUEVANE_FFMPEG + " -v error -i '" + Clip().string() +
                              "' -vf '" + filter + "' -f null -";
  for (auto _ : state) {
    if (!Shell(command)) {
      state.SkipWithError("ffmpeg failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kFrames);  // items per second = frames per second
}

void BM_FFmpegThroughPlugin(benchmark::State& state) {
  RunFFmpeg(state, std::string("frei0r=filter_name=huevane:filter_params=") + kParams);
}
void BM_FFmpegPassThrough(benchmark::State& state) { RunFFmpeg(state, "format=rgba"); }
void BM_FFmpegThroughCopyingPlugin(benchmark::State& state) {
  RunFFmpeg(state, "frei0r=filter_name=passthrough");
}

// The effect alone: one 1920x1080 frame of the clip through RenderFrame on
// every core, as the plug-in renders a whole frame.
void BM_EffectRender(benchmark::State& state) {
  Clip();
  std::string error;
  static std::unique_ptr<EffectLibrary> library = EffectLibrary::Load(HUEVANE_EFFECT_MODULE, &error);
  if (!library) {
    state.SkipWithError(error.c_str());
    return;
  }
  Host host(library->entry());
  if (host.GlobalInit() != 0 || host.DefineParams() != 0) {
    state.SkipWithError("the effect did not start");
    return;
  }
  host.ParamById(1)->u.color.value = {255, 255, 165, 0};
  host.ParamById(2)->u.color.value = {255, 0, 0, 255};
  host.ParamById(3)->u.popup.value = 4;
  host.ParamById(5)->u.slider.value = 16384;
  Image input(kWidth, kHeight, Depth::k8), output(kWidth, kHeight, Depth::k8);
  {
    std::FILE* file = std::fopen((Folder() / "frame.raw").c_str(), "rb");
    std::vector<uint8_t> rgba(std::size_t{kWidth} * kHeight * 4);
    if (file == nullptr || std::fread(rgba.data(), 1, rgba.size(), file) != rgba.size()) {
      if (file) std::fclose(file);
      state.SkipWithError("cannot read the frame");
      return;
    }
    std::fclose(file);
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        const uint8_t* p = &rgba[(std::size_t{static_cast<std::size_t>(y)} * kWidth + x) * 4];
        input.At8(x, y) = {p[3], p[0], p[1], p[2]};
      }
  }
  const uint64_t allocations = huevane::bench::Allocations();
  for (auto _ : state) {
    if (host.RenderFrame(input, output) != 0) {
      state.SkipWithError("RenderFrame failed");
      break;
    }
  }
  state.counters["allocations"] = benchmark::Counter(
      static_cast<double>(huevane::bench::Allocations() - allocations), benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations());
  host.GlobalRelease();
}

// The plug-in alone, in this process: f0r_update on the same frame with the
// same settings, frame after frame, as FFmpeg calls it. `allocations`
// counts the heap allocations a frame makes (the plug-in allocates through
// this program's operator new).
void BM_PluginUpdate(benchmark::State& state) {
  Clip();
  void* module = dlopen(HUEVANE_FREI0R_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    state.SkipWithError(dlerror());
    return;
  }
  using Construct = void* (*)(unsigned, unsigned);
  using Set = void (*)(void*, void*, int);
  using Update = void (*)(void*, double, const uint32_t*, uint32_t*);
  using Destruct = void (*)(void*);
  auto init = reinterpret_cast<int (*)()>(dlsym(module, "f0r_init"));
  auto construct = reinterpret_cast<Construct>(dlsym(module, "f0r_construct"));
  auto set = reinterpret_cast<Set>(dlsym(module, "f0r_set_param_value"));
  auto update = reinterpret_cast<Update>(dlsym(module, "f0r_update"));
  auto destruct = reinterpret_cast<Destruct>(dlsym(module, "f0r_destruct"));
  if (!init || !construct || !set || !update || !destruct || init() != 1) {
    state.SkipWithError("not a frei0r plug-in");
    return;
  }
  void* instance = construct(kWidth, kHeight);
  float from[3] = {1, 165 / 255.0f, 0}, to[3] = {0, 0, 1};
  double change = 1, hue = 0.125;
  set(instance, from, 0);
  set(instance, to, 1);
  set(instance, &change, 2);
  set(instance, &hue, 4);
  const std::vector<uint32_t> in = [] {
    std::vector<uint32_t> frame(std::size_t{kWidth} * kHeight);
    std::FILE* file = std::fopen((Folder() / "frame.raw").c_str(), "rb");
    if (file) {
      if (std::fread(frame.data(), 4, frame.size(), file) != frame.size()) frame.assign(frame.size(), 0);
      std::fclose(file);
    }
    return frame;
  }();
  std::vector<uint32_t> out(in.size());
  const uint64_t allocations = huevane::bench::Allocations();
  for (auto _ : state) update(instance, 0, in.data(), out.data());
  state.counters["allocations"] = benchmark::Counter(
      static_cast<double>(huevane::bench::Allocations() - allocations), benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations());
  destruct(instance);
}

BENCHMARK(BM_FFmpegThroughPlugin)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FFmpegPassThrough)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FFmpegThroughCopyingPlugin)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_EffectRender)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PluginUpdate)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each benchmark's real time per iteration (the median when
// repeated) for the summary.
class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0) continue;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      seconds[run.run_name.function_name] = run.real_accumulated_time / run.iterations;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  benchmark::Shutdown();
  const auto& s = recorder.seconds;
  if (s.contains("BM_FFmpegThroughPlugin") && s.contains("BM_FFmpegPassThrough") &&
      s.contains("BM_EffectRender")) {
    const double added = (s.at("BM_FFmpegThroughPlugin") - s.at("BM_FFmpegPassThrough")) / kFrames;
    const double render = s.at("BM_EffectRender");
    std::printf("\nPer 1920x1080 frame: the plug-in adds %.2f ms to FFmpeg; the effect renders in %.2f ms; "
                "ratio %.2f (at most 1 expected)\n",
                added * 1e3, render * 1e3, added / render);
    if (s.contains("BM_FFmpegThroughCopyingPlugin")) {
      const double filter = (s.at("BM_FFmpegThroughCopyingPlugin") - s.at("BM_FFmpegPassThrough")) / kFrames;
      std::printf("Of that, FFmpeg's frei0r filter around a plug-in that copies takes %.2f ms; the plug-in's "
                  "own share is %.2f ms, ratio %.2f to the effect's render\n",
                  filter * 1e3, (added - filter) * 1e3, (added - filter) / render);
    }
    if (s.contains("BM_PluginUpdate")) {
      std::printf("In this process, f0r_update takes %.2f ms a frame: ratio %.2f to the effect's render\n",
                  s.at("BM_PluginUpdate") * 1e3, s.at("BM_PluginUpdate") / render);
    }
  }
  fs::remove_all(Folder());
  return 0;
}
