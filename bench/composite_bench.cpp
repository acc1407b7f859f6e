// The render laid over its input on a 4K frame (3840x2160, 16-bit host
// layout): a mask and a region alone, and the feather's blur at two
// widths, a band of about a million pixels at a time as a still's render
// goes. Pixels a second are reported as items.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <vector>

#include <OpenImageIO/imageio.h>

#include "media/composite.h"
#include "runtime/host.h"

namespace {

using huevane::media::CompositeOptions;
using huevane::media::Compositor;
using huevane::runtime::Depth;
using huevane::runtime::Image;

constexpr int kWidth = 3840, kHeight = 2160, kBand = 273;  // rows: about a million pixels

// The input and a render that changed the left half of the frame.
struct Frames {
  Image given{kWidth, kHeight, Depth::k16}, rendered{kWidth, kHeight, Depth::k16};
  Frames() {
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        const auto v = static_cast<uint16_t>((x * 7 + y * 3) % 32768);
        given.At16(x, y) = {32768, v, static_cast<uint16_t>(v / 2), 100};
        rendered.At16(x, y) = x < kWidth / 2 ? Pixel16{32768, 100, static_cast<uint16_t>(v / 2), v}
                                             : given.At16(x, y);
      }
  }
};

const Frames& TheFrames() {
  static const Frames frames;
  return frames;
}

// Copies rows [first, first + rows) of `from`.
Image Rows(const Image& from, int first, int rows) {
  Image band(from.width(), rows, from.depth());
  for (int y = 0; y < rows; ++y)
    std::copy_n(from.bytes().data() + from.rowBytes() * static_cast<std::size_t>(first + y), from.rowBytes(),
                band.bytes().data() + band.rowBytes() * static_cast<std::size_t>(y));
  return band;
}

void Run(benchmark::State& state, const CompositeOptions& options,
         huevane::media::MaskSource* mask = nullptr) {
  const Frames& frames = TheFrames();
  Compositor compositor(options, mask);
  compositor.Begin(0, kWidth, kHeight, 1, "bench");
  const int reach = compositor.reach();
  // The bands with the rows the blur reaches, cut before timing.
  struct Band {
    int first, top, rows;
    Image given, rendered;
  };
  std::vector<Band> bands;
  for (int top = 0; top < kHeight; top += kBand) {
    const int rows = std::min(kBand, kHeight - top);
    const int first = std::max(0, top - reach), last = std::min(kHeight, top + rows + reach);
    bands.push_back({first, top, rows, Rows(frames.given, first, last - first), Rows(frames.rendered, first, last - first)});
  }
  Image output(kWidth, kBand, Depth::k16);
  for (auto _ : state) {
    for (const Band& band : bands) {
      if (output.height() != band.rows) output = Image(kWidth, band.rows, Depth::k16);
      compositor.Blend(band.given, band.rendered, band.first, band.top, output);
    }
    benchmark::DoNotOptimize(output.bytes().data());
  }
  state.SetItemsProcessed(state.iterations() * int64_t{kWidth} * kHeight);
}

void BM_Region(benchmark::State& state) {
  CompositeOptions options;
  options.region = huevane::media::ParseRegion("ellipse:1920,1080,1200,700");
  options.regionFeather = 40;
  Run(state, options);
}
BENCHMARK(BM_Region)->Unit(benchmark::kMillisecond);

// A grey 8-bit mask, a ramp across the frame, read as the program reads one.
void BM_Mask(benchmark::State& state) {
  const std::filesystem::path path = std::filesystem::temp_directory_path() / "huevane-bench-mask.png";
  {
    std::vector<uint8_t> samples(static_cast<std::size_t>(kWidth) * kHeight);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<uint8_t>(i % kWidth * 255 / kWidth);
    auto out = OIIO::ImageOutput::create(path.string());
    out->open(path.string(), OIIO::ImageSpec(kWidth, kHeight, 1, OIIO::TypeUInt8));
    out->write_image(OIIO::TypeUInt8, samples.data());
    out->close();
  }
  huevane::media::MaskSource mask(path.string(), 0);
  std::filesystem::remove(path);
  CompositeOptions options;
  options.mask = path.string();
  Run(state, options, &mask);
}
BENCHMARK(BM_Mask)->Unit(benchmark::kMillisecond);

void BM_Feather(benchmark::State& state) {
  CompositeOptions options;
  options.feather = static_cast<double>(state.range(0));
  Run(state, options);
}
BENCHMARK(BM_Feather)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
