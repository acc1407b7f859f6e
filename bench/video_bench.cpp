// Whole clips through the effect, in frames per second: end to end (decode,
// render, encode, in the three-stage pipeline), the render alone on the same
// decoded frames, and the codec alone (a renderer that only copies), so that
// the cost of the codec shows beside the render.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "media/video.h"
#include "media/video_io.h"
#include "params/settings.h"
#include "runtime/host.h"

namespace {

using huevane::media::FrameRenderer;
using huevane::media::RenderVideo;
using huevane::media::VideoOptions;
using huevane::runtime::Image;

const std::string kClip = "/usr/share/doc/opencv-doc/examples/data/Megamind.avi";  // 720x528, AC-3 audio
constexpr int64_t kFrames = 48;

// The effect, loaded once, set to turn orange to blue.
huevane::runtime::Host& Effect() {
  static std::unique_ptr<huevane::runtime::EffectLibrary> library;
  static std::unique_ptr<huevane::runtime::Host> host;
  if (!host) {
    std::string error;
    library = huevane::runtime::EffectLibrary::Load(huevane::runtime::DefaultEffectPath(), &error);
    if (!library) {
      std::fprintf(stderr, "%s\n", error.c_str());
      std::exit(1);
    }
    host = std::make_unique<huevane::runtime::Host>(library->entry());
    if (host->GlobalInit() != 0 || host->DefineParams() != 0) std::exit(1);
    // Orange to blue, every other control at the default DefineParams gave.
    const std::vector<ParamRecord*> values = host->Values();
    huevane::ChangeSettings settings = huevane::ReadSettings(values.data());
    settings.from = {255, 255, 165, 0};
    settings.to = {255, 0, 0, 255};
    if (!huevane::WriteSettings(settings, values)) std::exit(1);
  }
  return *host;
}

int32_t ThroughEffect(const Image& input, Image& output) { return Effect().RenderFrame(input, output); }

int32_t Copy(const Image& input, Image& output) {
  std::memcpy(output.bytes().data(), input.bytes().data(), input.bytes().size());
  return 0;
}

void RunClip(benchmark::State& state, const std::string& codec, const std::string& extension,
             const FrameRenderer& render) {
  const std::string out = (std::filesystem::temp_directory_path() / ("huevane-video-bench" + extension)).string();
  VideoOptions options;
  options.codec = codec;
  options.firstFrame = 0;
  options.lastFrame = kFrames - 1;
  for (auto _ : state) {
    try {
      RenderVideo(kClip, out, options, render);
    } catch (...) {
      state.SkipWithError(huevane::CurrentFailure().message);
      break;
    }
  }
  std::filesystem::remove(out);
  state.SetItemsProcessed(state.iterations() * kFrames);  // items per second = frames per second
}

void BM_ClipEndToEnd_FFV1(benchmark::State& state) { RunClip(state, "ffv1", ".mkv", ThroughEffect); }
void BM_ClipEndToEnd_H264(benchmark::State& state) { RunClip(state, "", ".mp4", ThroughEffect); }
void BM_ClipCodecOnly_FFV1(benchmark::State& state) { RunClip(state, "ffv1", ".mkv", Copy); }
void BM_ClipCodecOnly_H264(benchmark::State& state) { RunClip(state, "", ".mp4", Copy); }

void BM_RenderOnly(benchmark::State& state) {
  std::vector<Image> frames;
  huevane::media::video::FrameSource source(kClip);
  for (huevane::media::video::HostFrame frame; static_cast<int64_t>(frames.size()) < kFrames && source.Next(&frame);)
    frames.push_back(frame.image);
  Image output(frames[0].width(), frames[0].height(), frames[0].depth());
  for (auto _ : state)
    for (const Image& frame : frames)
      if (ThroughEffect(frame, output) != 0) state.SkipWithError("render failed");
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(frames.size()));
}

BENCHMARK(BM_ClipEndToEnd_FFV1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ClipEndToEnd_H264)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ClipCodecOnly_FFV1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ClipCodecOnly_H264)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RenderOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
