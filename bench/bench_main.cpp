// The effect's benchmarks, with every figure per pixel of a 3840x2160 frame:
//   kernel/   each kernel called per pixel through a function pointer, as
//             the host calls it, on a photograph, a hue ramp and noise, with
//             settings that change about 10% and about 60% of the pixels
//   convert/  the HLS conversions alone
//   copy/     a row copy of the frame on the host's worker pool: the floor
//             every other figure is set against
//   control/  pure arithmetic on the same pool, no memory traffic: the HLS
//             round trip in registers (how far these cores scale for the
//             colour engine's kind of work), and a latency-bound loop (how
//             the pool's threads are scheduled)
//   render/   a whole RenderFrame through EffectMain in the standalone host
// After the runs a summary gives the ratios: kernel / copy, render / copy,
// and the render's speedup per thread count against both controls'.
//
// Usage: huevane_bench [Google Benchmark flags]   (scripts/bench.sh builds
// the release preset and runs it)

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/frames.h"
#include "colour/change_context.h"
#include "colour/hls.h"
#include "colour/kernels.h"
#include "params/param_set.h"
#include "runtime/host.h"
#include "runtime/worker_pool.h"

namespace huevane::bench {
namespace {

using runtime::Depth;
using runtime::Host;
using runtime::Image;
using runtime::WorkerPool;

constexpr const char* kPerPixel = "per_px";

void CountPixels(benchmark::State& state) {
  state.counters[kPerPixel] = benchmark::Counter(
      kFramePixels, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

std::vector<int> ThreadCounts() {
  const int all = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::vector<int> counts;
  for (int n = 1; n < all; n *= 2) counts.push_back(n);
  counts.push_back(all);
  return counts;
}

const char* DepthName(Depth depth) { return depth == Depth::k8 ? "8bit" : "16bit"; }

// ---------------------------------------------------------------------------
// Kernels, as the host calls them: once per pixel through a pointer, the
// one the render hands the host for the context (compiled for its hue
// window).

template <typename Pixel>
using Kernel = int32_t (*)(void*, int32_t, int32_t, Pixel*, Pixel*);
template <typename Pixel>
using KernelSelector = Kernel<Pixel> (*)(const ChangeContext&) noexcept;

template <typename Pixel>
Pixel* RowOf(Image& image, int y) {
  if constexpr (sizeof(Pixel) == sizeof(Pixel8)) {
    return image.Row8(y);
  } else {
    return image.Row16(y);
  }
}

template <typename Pixel>
void KernelOverFrame(benchmark::State& state, KernelSelector<Pixel> select, Content content,
                     const ChangeSettings& settings, double changed) {
  constexpr bool kDeep = sizeof(Pixel) == sizeof(Pixel16);
  Image source = Frame(content, kDeep ? Depth::k16 : Depth::k8);
  Image destination(source.width(), source.height(), source.depth());
  ChangeContext context = MakeChangeContext<Pixel>(settings);
  Kernel<Pixel> kernel = select(context);
  for (auto _ : state) {
    benchmark::DoNotOptimize(kernel);  // an opaque pointer, as the host holds it
    for (int y = 0; y < source.height(); ++y) {
      Pixel* in = RowOf<Pixel>(source, y);
      Pixel* out = RowOf<Pixel>(destination, y);
      for (int x = 0; x < source.width(); ++x) kernel(&context, x, y, in + x, out + x);
    }
    benchmark::ClobberMemory();
  }
  CountPixels(state);
  state.counters["changed"] = changed;
}

void RegisterKernels() {
  for (Content content : kContents) {
    for (double target : {0.1, 0.6}) {
      double changed = 0;
      ChangeSettings settings = SettingsChanging(content, target, &changed);
      ChangeSettings matte = settings;
      matte.viewMatte = true;
      const std::string suffix = std::string("/") + ContentName(content) + "/" +
                                 std::to_string(static_cast<int>(target * 100)) + "%";
      benchmark::RegisterBenchmark(("kernel/ChangePixel8" + suffix).c_str(),
                                   [=](benchmark::State& s) {
                                     KernelOverFrame<Pixel8>(s, ChangePixel8For, content, settings, changed);
                                   })->UseRealTime();
      benchmark::RegisterBenchmark(("kernel/ChangePixel16" + suffix).c_str(),
                                   [=](benchmark::State& s) {
                                     KernelOverFrame<Pixel16>(s, ChangePixel16For, content, settings, changed);
                                   })->UseRealTime();
      benchmark::RegisterBenchmark(("kernel/MattePixel8" + suffix).c_str(),
                                   [=](benchmark::State& s) {
                                     KernelOverFrame<Pixel8>(s, MattePixel8For, content, matte, changed);
                                   })->UseRealTime();
      benchmark::RegisterBenchmark(("kernel/MattePixel16" + suffix).c_str(),
                                   [=](benchmark::State& s) {
                                     KernelOverFrame<Pixel16>(s, MattePixel16For, content, matte, changed);
                                   })->UseRealTime();
    }
  }
}

// ---------------------------------------------------------------------------
// The conversions alone, over the photograph.

template <typename Pixel, HlsColor (*ToHls)(Pixel)>
void ToHlsOverFrame(benchmark::State& state, Depth depth) {
  Image source = Frame(Content::kPhoto, depth);
  std::vector<HlsColor> hls(static_cast<std::size_t>(kFramePixels));
  for (auto _ : state) {
    HlsColor* out = hls.data();
    for (int y = 0; y < source.height(); ++y) {
      const Pixel* in = RowOf<Pixel>(source, y);
      for (int x = 0; x < source.width(); ++x) *out++ = ToHls(in[x]);
    }
    benchmark::DoNotOptimize(hls.data());
    benchmark::ClobberMemory();
  }
  CountPixels(state);
}

template <typename Pixel, HlsColor (*ToHls)(Pixel), Pixel (*FromHls)(HlsColor)>
void FromHlsOverFrame(benchmark::State& state, Depth depth) {
  Image source = Frame(Content::kPhoto, depth);
  Image destination(source.width(), source.height(), depth);
  std::vector<HlsColor> hls;
  hls.reserve(static_cast<std::size_t>(kFramePixels));
  for (int y = 0; y < source.height(); ++y) {
    for (int x = 0; x < source.width(); ++x) hls.push_back(ToHls(RowOf<Pixel>(source, y)[x]));
  }
  for (auto _ : state) {
    const HlsColor* in = hls.data();
    for (int y = 0; y < source.height(); ++y) {
      Pixel* out = RowOf<Pixel>(destination, y);
      for (int x = 0; x < source.width(); ++x) out[x] = FromHls(*in++);
    }
    benchmark::ClobberMemory();
  }
  CountPixels(state);
}

void RegisterConversions() {
  benchmark::RegisterBenchmark("convert/RgbToHls8", ToHlsOverFrame<Pixel8, RgbToHls8>, Depth::k8)
      ->UseRealTime();
  benchmark::RegisterBenchmark("convert/RgbToHls16", ToHlsOverFrame<Pixel16, RgbToHls16>,
                               Depth::k16)->UseRealTime();
  benchmark::RegisterBenchmark("convert/HlsToRgb8",
                               FromHlsOverFrame<Pixel8, RgbToHls8, HlsToRgb8>, Depth::k8)
      ->UseRealTime();
  benchmark::RegisterBenchmark("convert/HlsToRgb16",
                               FromHlsOverFrame<Pixel16, RgbToHls16, HlsToRgb16>, Depth::k16)
      ->UseRealTime();
}

// ---------------------------------------------------------------------------
// Copy and control loop on the worker pool, and the whole render.

constexpr int kPoolChunkRows = 8;

// Runs rowWork(y) for every row of the frame: on the calling thread for one
// thread, else in chunks of rows on the pool.
template <typename RowWork>
void OverRows(WorkerPool* pool, const RowWork& rowWork) {
  const int chunks = (kFrameHeight + kPoolChunkRows - 1) / kPoolChunkRows;
  const auto chunk = [&](int c) {
    const int end = std::min(kFrameHeight, (c + 1) * kPoolChunkRows);
    for (int y = c * kPoolChunkRows; y < end; ++y) rowWork(y);
  };
  if (pool == nullptr) {
    for (int c = 0; c < chunks; ++c) chunk(c);
  } else {
    pool->Run(chunks, chunk, nullptr);
  }
}

void CopyOnPool(benchmark::State& state, Depth depth, int threads) {
  const Image& source = Frame(Content::kPhoto, depth);
  Image destination(source.width(), source.height(), depth);
  std::unique_ptr<WorkerPool> pool = threads > 1 ? std::make_unique<WorkerPool>(threads) : nullptr;
  const std::size_t rowBytes = source.rowBytes();
  for (auto _ : state) {
    OverRows(pool.get(), [&](int y) {
      std::memcpy(destination.bytes().data() + rowBytes * static_cast<std::size_t>(y),
                  source.bytes().data() + rowBytes * static_cast<std::size_t>(y), rowBytes);
    });
    benchmark::ClobberMemory();
  }
  CountPixels(state);
}

// The colour engine's own arithmetic in registers: an HLS round trip of a
// colour made from the pixel's position, with no memory traffic. It keeps a
// core about as busy as a kernel call does, so its speedup is what these
// cores give this kind of compute; the render's speedup against it is what
// the pool and the frame's memory traffic cost.
void ControlOnPool(benchmark::State& state, int threads) {
  std::unique_ptr<WorkerPool> pool = threads > 1 ? std::make_unique<WorkerPool>(threads) : nullptr;
  for (auto _ : state) {
    OverRows(pool.get(), [](int y) {
      uint32_t sum = 0;
      for (int x = 0; x < kFrameWidth; ++x) {
        Pixel8 colour{255, static_cast<uint8_t>(x >> 4), static_cast<uint8_t>(y),
                      static_cast<uint8_t>((x + y) >> 5)};
        benchmark::DoNotOptimize(colour);  // one scalar round trip per pixel
        const Pixel8 back = HlsToRgb8(RgbToHls8(colour));
        sum += static_cast<uint32_t>(back.red ^ back.green ^ back.blue);
      }
      benchmark::DoNotOptimize(sum);
    });
  }
  CountPixels(state);
}

// Two dependent multiply-add chains in registers: most of a core stays
// idle, so this shows how the pool's threads are scheduled, apart from how
// the cores share their arithmetic units.
void LatencyBoundOnPool(benchmark::State& state, int threads) {
  std::unique_ptr<WorkerPool> pool = threads > 1 ? std::make_unique<WorkerPool>(threads) : nullptr;
  for (auto _ : state) {
    OverRows(pool.get(), [](int y) {
      float a = static_cast<float>(y), b = 1.0f;
      for (int x = 0; x < kFrameWidth; ++x) {
        a = a * 0.999f + 1.0f;
        b = b * 1.001f - 0.5f;
      }
      benchmark::DoNotOptimize(a);
      benchmark::DoNotOptimize(b);
    });
  }
  CountPixels(state);
}

void SetParameters(Host& host, const ChangeSettings& s) {
  if (!WriteSettings(s, host.Values())) std::abort();
}

void Render(benchmark::State& state, const runtime::EffectLibrary* effect, Depth depth,
            int threads, const ChangeSettings& settings, double changed) {
  const Image& input = Frame(Content::kPhoto, depth);
  Image output(input.width(), input.height(), depth);
  Host host(effect->entry());
  if (host.GlobalInit() != 0 || host.DefineParams() != 0) {
    state.SkipWithError("the effect did not start");
    return;
  }
  SetParameters(host, settings);
  host.SetThreads(threads);
  for (auto _ : state) {
    if (host.RenderFrame(input, output) != 0) {
      state.SkipWithError("RenderFrame failed");
      break;
    }
  }
  host.GlobalRelease();
  CountPixels(state);
  state.counters["changed"] = changed;
}

void RegisterHostRuns(const runtime::EffectLibrary* effect) {
  double changed = 0;
  const ChangeSettings settings = SettingsChanging(Content::kPhoto, 0.1, &changed);
  for (int threads : ThreadCounts()) {
    const std::string t = "/threads:" + std::to_string(threads);
    for (Depth depth : {Depth::k8, Depth::k16}) {
      benchmark::RegisterBenchmark(("copy/" + std::string(DepthName(depth)) + t).c_str(),
                                   CopyOnPool, depth, threads)->UseRealTime();
    }
    benchmark::RegisterBenchmark(("control" + t).c_str(), ControlOnPool, threads)->UseRealTime();
    benchmark::RegisterBenchmark(("control/latency-bound" + t).c_str(), LatencyBoundOnPool,
                                 threads)->UseRealTime();
    if (effect != nullptr) {
      for (Depth depth : {Depth::k8, Depth::k16}) {
        benchmark::RegisterBenchmark(
            ("render/" + std::string(DepthName(depth)) + "/photo/10%" + t).c_str(), Render, effect,
            depth, threads, settings, changed)->UseRealTime();
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The summary: every per-pixel figure is kept (the median when repeated) and
// the ratios are printed after the console table.

class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate && !median) continue;
      const std::string name = run.run_name.function_name;
      const auto counter = run.counters.find(kPerPixel);
      if (counter == run.counters.end()) continue;
      if (median || !medians_.count(name)) perPixel_[name] = counter->second.value * 1e9;
      if (median) medians_[name] = true;
      const auto changed = run.counters.find("changed");
      if (changed != run.counters.end()) changed_[name] = changed->second.value;
    }
  }

  void PrintSummary() const {
    std::printf("\nSummary (ns per pixel of a %dx%d frame; photograph %s)\n", kFrameWidth,
                kFrameHeight, PhotoPath().c_str());
    std::printf("\nKernels through a function pointer, one thread, against copy/<depth>/threads:1\n");
    std::printf("  %-36s %8s %8s %8s\n", "kernel/content/target", "changed", "ns/px", "x copy");
    for (const auto& [name, ns] : perPixel_) {
      if (name.rfind("kernel/", 0) != 0) continue;
      const bool deep = name.find("16/") != std::string::npos;
      const double copy = Get(deep ? "copy/16bit/threads:1" : "copy/8bit/threads:1");
      std::printf("  %-36s %7.1f%% %8.2f %8.1f\n", name.c_str() + 7, 100 * changed_.at(name), ns,
                  ns / copy);
    }
    std::printf("\n16-bit change kernel / 8-bit change kernel\n");
    for (const auto& [name, ns] : perPixel_) {
      const std::string prefix = "kernel/ChangePixel16/";
      if (name.rfind(prefix, 0) != 0) continue;
      const std::string rest = name.substr(prefix.size());
      std::printf("  %-36s %8.3f\n", rest.c_str(), ns / Get("kernel/ChangePixel8/" + rest));
    }
    std::printf("\nConversions alone\n");
    for (const auto& [name, ns] : perPixel_) {
      if (name.rfind("convert/", 0) == 0) std::printf("  %-36s %8.2f\n", name.c_str() + 8, ns);
    }
    std::printf("\nRender of the photograph (10%% changed) on the host's pool\n");
    std::printf("  (speedups: the render's, the HLS control's and the latency-bound loop's,\n"
                "  each against its own figure on one thread)\n");
    std::printf("  %-6s %7s %8s %8s %8s %8s %8s %10s %8s %9s\n", "depth", "threads", "copy",
                "render", "x copy", "speedup", "control", "vs control", "latency", "vs latency");
    for (const char* depth : {"8bit", "16bit"}) {
      const std::string render = std::string("render/") + depth + "/photo/10%/threads:";
      const double render1 = Get(render + "1");
      const double control1 = Get("control/threads:1");
      const double latency1 = Get("control/latency-bound/threads:1");
      for (int threads : ThreadCounts()) {
        const std::string t = std::to_string(threads);
        const double copy = Get(std::string("copy/") + depth + "/threads:" + t);
        const double ns = Get(render + t);
        const double speedup = render1 / ns;
        const double control = control1 / Get("control/threads:" + t);
        const double latency = latency1 / Get("control/latency-bound/threads:" + t);
        std::printf("  %-6s %7d %8.3f %8.3f %8.1f %8.2f %8.2f %10.3f %8.2f %9.3f\n", depth,
                    threads, copy, ns, ns / copy, speedup, control, speedup / control, latency,
                    speedup / latency);
      }
    }
  }

 private:
  double Get(const std::string& name) const {
    const auto found = perPixel_.find(name);
    return found == perPixel_.end() ? std::nan("") : found->second;
  }
  std::map<std::string, double> perPixel_;
  std::map<std::string, double> changed_;
  std::map<std::string, bool> medians_;
};

}  // namespace
}  // namespace huevane::bench

int main(int argc, char** argv) {
  using namespace huevane::bench;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  std::string error;
  const auto effect = huevane::runtime::EffectLibrary::Load(
      huevane::runtime::DefaultEffectPath(), &error);
  if (!effect) std::fprintf(stderr, "render benchmarks skipped: %s\n", error.c_str());
  try {
    RegisterKernels();
    RegisterConversions();
    RegisterHostRuns(effect.get());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "huevane_bench: %s\n", e.what());
    return 1;
  }

  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintSummary();
  benchmark::Shutdown();
  return 0;
}
