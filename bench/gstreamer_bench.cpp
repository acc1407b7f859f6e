// The GStreamer element in a pipeline (appsrc ! huevane ! fakesink) against
// the same pipeline through identity, per 1920x1080 RGBA frame, beside the
// effect's own render of such a frame in the standalone host on all cores.
// The element should add to the pipeline only the effect's render.
//   build/release/bin/huevane_gstreamer_bench
#include <benchmark/benchmark.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/allocations.h"
#include "controls/controls.h"
#include "gstreamer/renderer.h"
#include "runtime/host.h"

namespace {

namespace fs = std::filesystem;
using huevane::runtime::Depth;
using huevane::runtime::Host;
using huevane::runtime::Image;

constexpr int kWidth = 1920, kHeight = 1080, kFrames = 24;

// Every hue across the frame, lightness down it, alpha opaque: RGBA bytes.
const std::vector<uint8_t>& FrameBytes() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> frame(std::size_t{kWidth} * kHeight * 4);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        uint8_t* p = frame.data() + (std::size_t{static_cast<unsigned>(y)} * kWidth + x) * 4;
        const int hue = x * 1536 / kWidth, level = 255 - y * 200 / kHeight;
        const int rise = hue % 256, fall = 255 - rise;
        const int rgb[6][3] = {{255, rise, 0}, {fall, 255, 0}, {0, 255, rise},
                               {0, fall, 255}, {rise, 0, 255}, {255, 0, fall}};
        for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>(rgb[hue / 256][c] * level / 255);
        p[3] = 255;
      }
    }
    return frame;
  }();
  return bytes;
}

// The pipeline's settings (from=#ff8000 to=#2040ff change=all
// hue-tolerance=0.2) as one value record per control, the others at their
// defaults, so that the renders below do the pipeline's work.
std::vector<ParamRecord> BenchValues(const std::vector<huevane::controls::Control>& controls) {
  const std::pair<const char*, const char*> settings[] = {
      {"from", "#ff8000"}, {"to", "#2040ff"}, {"change", "all"}, {"hue-tolerance", "0.2"}};
  std::vector<ParamRecord> values;
  for (const huevane::controls::Control& control : controls) {
    ParamRecord record = control.definition;
    huevane::controls::SetControlDefault(record);
    for (const auto& [word, text] : settings)
      if (control.word == word) record = huevane::controls::ParseValue(control, text);
    values.push_back(record);
  }
  return values;
}

void InitGStreamer() {
  static const bool done = [] {
    static const std::string registry =
        (fs::temp_directory_path() / ("huevane-gst-bench-" + std::to_string(getpid()) + ".bin")).string();
    setenv("GST_REGISTRY", registry.c_str(), 1);
    setenv("GST_PLUGIN_PATH", HUEVANE_GST_PLUGIN_DIR, 1);
    gst_init(nullptr, nullptr);
    return true;
  }();
  (void)done;
}

// kFrames frames through appsrc ! `element` ! fakesink, to the end of the
// stream, each iteration. The frames share one buffer's memory, as frames
// a source sends to several branches do; with `ownMemory` each has memory
// of its own, as a decoder's or a camera's frames have (made before the
// iteration's time starts).
void Pipeline(benchmark::State& state, const std::string& element, bool ownMemory = false) {
  InitGStreamer();
  const std::vector<uint8_t>& bytes = FrameBytes();
  GstBuffer* frame = gst_buffer_new_memdup(bytes.data(), bytes.size());
  const std::string description =
      "appsrc name=src format=time caps=video/x-raw,format=RGBA,width=" + std::to_string(kWidth) +
      ",height=" + std::to_string(kHeight) + ",framerate=25/1 ! " + element + " ! fakesink sync=false";
  for (auto _ : state) {
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (pipeline == nullptr) {
      state.SkipWithError(error ? error->message : "no pipeline");
      break;
    }
    std::vector<GstBuffer*> frames;
    if (ownMemory) {
      state.PauseTiming();
      for (int i = 0; i < kFrames; ++i) frames.push_back(gst_buffer_copy_deep(frame));
      state.ResumeTiming();
    }
    GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    for (int i = 0; i < kFrames; ++i) {
      GstBuffer* buffer = ownMemory ? frames[static_cast<std::size_t>(i)] : gst_buffer_copy(frame);
      GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(i) * GST_SECOND / 25;
      GST_BUFFER_DURATION(buffer) = GST_SECOND / 25;
      gst_app_src_push_buffer(GST_APP_SRC(source), buffer);
    }
    gst_app_src_end_of_stream(GST_APP_SRC(source));
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* message = gst_bus_timed_pop_filtered(
        bus, 120 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const bool ended = message != nullptr && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
    if (message) gst_message_unref(message);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(source);
    gst_object_unref(pipeline);
    if (!ended) {
      state.SkipWithError("the pipeline did not reach its end");
      break;
    }
  }
  gst_buffer_unref(frame);
  state.SetItemsProcessed(state.iterations() * kFrames);
  state.counters["per_frame"] =
      benchmark::Counter(kFrames, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_PipelineIdentity(benchmark::State& state) { Pipeline(state, "identity"); }
constexpr const char* kHuevane = "huevane from=#ff8000 to=#2040ff change=all hue-tolerance=0.2";
void BM_PipelineHuevane(benchmark::State& state) { Pipeline(state, kHuevane); }
void BM_PipelineIdentityOwnMemory(benchmark::State& state) { Pipeline(state, "identity", true); }
void BM_PipelineHuevaneOwnMemory(benchmark::State& state) { Pipeline(state, kHuevane, true); }

// The effect's own render of one such frame with the same settings, in the
// host's layout, on all cores (argument 0) or one (1): what the element may
// add.
void BM_EffectRender(benchmark::State& state) {
  std::string error;
  auto library = huevane::runtime::EffectLibrary::Load(HUEVANE_EFFECT_MODULE, &error);
  if (!library) {
    state.SkipWithError(error.c_str());
    return;
  }
  Host host(library->entry());
  host.SetThreads(static_cast<int>(state.range(0)));
  host.GlobalInit();
  host.DefineParams();
  const std::vector<huevane::controls::Control> controls = huevane::controls::ControlsOf(host.definitions());
  const std::vector<ParamRecord> values = BenchValues(controls);
  for (std::size_t i = 0; i < controls.size(); ++i)
    huevane::controls::CopyValue(values[i], *host.ParamBySlot(controls[i].slot));
  Image input(kWidth, kHeight, Depth::k8), output(kWidth, kHeight, Depth::k8);
  const std::vector<uint8_t>& bytes = FrameBytes();
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const uint8_t* p = bytes.data() + (std::size_t{static_cast<unsigned>(y)} * kWidth + x) * 4;
      input.At8(x, y) = {p[3], p[0], p[1], p[2]};
    }
  const uint64_t allocations = huevane::bench::Allocations();
  for (auto _ : state) benchmark::DoNotOptimize(host.RenderFrame(input, output));
  state.counters["allocations"] = benchmark::Counter(
      static_cast<double>(huevane::bench::Allocations() - allocations), benchmark::Counter::kAvgIterations);
  host.GlobalRelease();
  state.counters["per_frame"] =
      benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The element's renderer alone, outside any pipeline: an RGBA frame to
// another, frame after frame, with the benchmark's settings, on all cores
// (argument 0) or on one (1, where the conversions' share shows without the
// threads' scheduling). `allocations` counts the heap allocations a frame
// makes: a steady stream of frames should make next to none.
void BM_RendererRender(benchmark::State& state) {
  std::string error;
  auto library = huevane::runtime::EffectLibrary::Load(HUEVANE_EFFECT_MODULE, &error);
  if (!library) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::optional<huevane::gstreamer::Effect> effect = huevane::gstreamer::ReadEffect(library->entry(), &error);
  if (!effect) {
    state.SkipWithError(error.c_str());
    return;
  }
  const std::vector<ParamRecord> values = BenchValues(effect->controls);
  huevane::gstreamer::Renderer renderer(*effect);
  const std::vector<uint8_t>& bytes = FrameBytes();
  std::vector<uint8_t> out(bytes.size());
  const huevane::gstreamer::Plane plane{bytes.data(), kWidth * 4, out.data(), kWidth * 4};
  const int threads =
      state.range(0) == 1 ? 1 : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const uint64_t allocations = huevane::bench::Allocations();
  for (auto _ : state)
    benchmark::DoNotOptimize(
        renderer.Render(values, huevane::gstreamer::Layout::kRGBA, kWidth, kHeight, plane, threads));
  state.counters["allocations"] = benchmark::Counter(
      static_cast<double>(huevane::bench::Allocations() - allocations), benchmark::Counter::kAvgIterations);
  state.counters["per_frame"] =
      benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_PipelineIdentity)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PipelineHuevane)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PipelineIdentityOwnMemory)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PipelineHuevaneOwnMemory)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RendererRender)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EffectRender)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
