/*
 * Builds the benchmark images in memory and searches for settings that alter a wanted share of
 * their pixels. Frame picks one of three builders by content and depth and keeps the result in a
 * static map, so later callers share one image. SettingsChanging takes the 8-bit frame from that
 * map and bisects the hue tolerance, running the real kernel through ChangedFraction at each step.
 */
#include "bench/frames.h"

#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

#include "colour/hls.h"
#include "colour/kernels.h"
#include "params/param_set.h"

namespace huevane::bench {
namespace {

using runtime::Depth;
using runtime::Image;

constexpr int32_t kFullScale16 = PixelTraits<Pixel16>::kFullScale;

// Clamps before scaling because resampling can overshoot 0 to 1 and the cast to an integer channel
// would not saturate. With a full scale of 255, 0.5 becomes 127.5 and rounds to 128.
template <typename Channel>
Channel Quantise(float value, int32_t fullScale) {
  const float scaled = std::round(std::clamp(value, 0.0f, 1.0f) * static_cast<float>(fullScale));
  return static_cast<Channel>(scaled);
}

Image Photo(Depth depth) {
  const std::string path = PhotoPath();
  OIIO::ImageBuf source(path);
  // Pixels are converted to float on reading; fewer than three channels is refused because v[0] to
  // v[2] are read below.
  if (!source.read(0, 0, true, OIIO::TypeDesc::FLOAT) || source.nchannels() < 3) {
    throw std::runtime_error("cannot read the photograph " + path + ": " + source.geterror());
  }
  // One region serves as both the resize target and the area copied out. It keeps all the source's
  // channels, so a fourth one is stepped over by the stride, not read.
  const OIIO::ROI roi(0, kFrameWidth, 0, kFrameHeight, 0, 1, 0, source.nchannels());
  OIIO::ImageBuf scaled = OIIO::ImageBufAlgo::resize(source, "", 0.0f, roi);
  const int channels = scaled.nchannels();
  std::vector<float> values(static_cast<std::size_t>(kFramePixels) * static_cast<std::size_t>(channels));
  if (!scaled.get_pixels(roi, OIIO::TypeDesc::FLOAT, values.data())) {
    throw std::runtime_error("cannot scale the photograph " + path);
  }
  Image image(kFrameWidth, kFrameHeight, depth);
  for (int y = 0; y < kFrameHeight; ++y) {
    for (int x = 0; x < kFrameWidth; ++x) {
      // Channels are interleaved: with three of them, pixel x = 1, y = 2 starts at (2 * 3840 + 1)
      // * 3 = 23043.
      const float* v = &values[(static_cast<std::size_t>(y) * kFrameWidth + x) * channels];
      if (depth == Depth::k8) {
        image.At8(x, y) = {255, Quantise<uint8_t>(v[0], 255), Quantise<uint8_t>(v[1], 255),
                           Quantise<uint8_t>(v[2], 255)};
      } else {
        image.At16(x, y) = {kFullScale16, Quantise<uint16_t>(v[0], kFullScale16),
                            Quantise<uint16_t>(v[1], kFullScale16),
                            Quantise<uint16_t>(v[2], kFullScale16)};
      }
    }
  }
  return image;
}

// Hue across the width, lightness from dark to light down the height.
Image Ramp(Depth depth) {
  Image image(kFrameWidth, kFrameHeight, depth);
  for (int y = 0; y < kFrameHeight; ++y) {
    for (int x = 0; x < kFrameWidth; ++x) {
      // Hue stops short of 360, which would repeat red: x = 960 gives 90 and the last column about
      // 359.9. Lightness runs from 0.2 to just under 0.8.
      const HlsColor hls = {360.0f * static_cast<float>(x) / kFrameWidth,
                            0.2f + 0.6f * static_cast<float>(y) / kFrameHeight, 0.8f};
      if (depth == Depth::k8) {
        image.At8(x, y) = HlsToRgb8(hls);
      } else {
        image.At16(x, y) = HlsToRgb16(hls);
      }
    }
  }
  return image;
}

// Every channel uniform over 0 to full scale, from a fixed seed.
Image Noise(Depth depth) {
  Image image(kFrameWidth, kFrameHeight, depth);
  uint64_t state = 0x9E3779B97F4A7C15ull;
  const auto next = [&state](uint32_t range) {
    // Unsigned overflow wraps, which gives the generator its modulus of 2^64. The low bits of such
    // a generator repeat quickly, so only the top 31 are used.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>((state >> 33) % range);
  };
  for (int y = 0; y < kFrameHeight; ++y) {
    for (int x = 0; x < kFrameWidth; ++x) {
      if (depth == Depth::k8) {
        // Braces evaluate their elements left to right, so the draws go to red, green and blue in
        // a fixed order and the frame is the same on every run.
        image.At8(x, y) = {255, static_cast<uint8_t>(next(256)), static_cast<uint8_t>(next(256)),
                           static_cast<uint8_t>(next(256))};
      } else {
        // The range is exclusive, so 32769 lets a channel reach 32768.
        image.At16(x, y) = {kFullScale16, static_cast<uint16_t>(next(32769)),
                            static_cast<uint16_t>(next(32769)),
                            static_cast<uint16_t>(next(32769))};
      }
    }
  }
  return image;
}

// The fraction of every step-th pixel that ChangePixel8 alters.
double ChangedFraction(const Image& frame, const ChangeSettings& settings, int step) {
  ChangeContext context = MakeChangeContext<Pixel8>(settings);
  std::size_t changed = 0, visited = 0;
  for (int y = 0; y < frame.height(); y += step) {
    // Each visited row starts one pixel further right, so a sample is not confined to fixed
    // columns, where the ramp has a single hue. With step 5, rows 0, 5 and 10 start at 0, 1 and 2;
    // with step 1 every pixel is visited.
    for (int x = (y / step) % step; x < frame.width(); x += step) {
      Pixel8 source = frame.At8(x, y);
      Pixel8 destination;
      ChangePixel8(&context, x, y, &source, &destination);
      ++visited;
      // Adds 1 when a colour channel differs; alpha is not compared.
      changed += destination.red != source.red || destination.green != source.green ||
                 destination.blue != source.blue;
    }
  }
  return static_cast<double>(changed) / static_cast<double>(visited);
}

}  // namespace

const char* ContentName(Content content) {
  switch (content) {
    case Content::kPhoto: return "photo";
    case Content::kRamp: return "ramp";
    case Content::kNoise: return "noise";
  }
  return "?";
}

std::string PhotoPath() {
  if (const char* path = std::getenv("HUEVANE_BENCH_PHOTO")) return path;
  return "/usr/share/doc/opencv-doc/examples/data/fruits.jpg";
}

const Image& Frame(Content content, Depth depth) {
  // Map nodes do not move, so references handed out earlier stay valid as more frames are added.
  // If a builder throws, nothing is stored and the next call tries again.
  static std::map<std::pair<Content, Depth>, Image> frames;
  auto found = frames.find({content, depth});
  if (found == frames.end()) {
    Image image = content == Content::kPhoto  ? Photo(depth)
                  : content == Content::kRamp ? Ramp(depth)
                                              : Noise(depth);
    found = frames.emplace(std::pair{content, depth}, std::move(image)).first;
  }
  return found->second;
}

ChangeSettings SettingsChanging(Content content, double fraction, double* measured) {
  // An orange made blue: hue only, set to the To colour, the lightness and
  // saturation tolerances and the softness at their defaults. The changed
  // fraction grows with the hue tolerance, so bisect it on a sample.
  ChangeSettings settings = DefaultSettings();
  settings.from = {255, 230, 120, 20};
  settings.to = {255, 20, 60, 230};
  const Image& frame = Frame(content, Depth::k8);
  // The upper end is never tried itself: if no midpoint reaches the fraction, high stays there and
  // *measured shows the shortfall.
  Fixed low = 1, high = 2 * kFixedOne;
  while (high - low > 16) {
    settings.hueTolerance = low + (high - low) / 2;
    (ChangedFraction(frame, settings, 5) < fraction ? low : high) = settings.hueTolerance;
  }
  // The last midpoint may have become low, so high is set explicitly. The final measurement then
  // covers every pixel, not the sample.
  settings.hueTolerance = high;
  *measured = ChangedFraction(frame, settings, 1);
  return settings;
}

}  // namespace huevane::bench
