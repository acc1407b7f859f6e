// The HLS conversion written as a plain sequence of comparisons and
// branches, step for step as the arithmetic is defined, and kept frozen. The
// conversion in colour/hls.h may be rewritten for speed (selects instead of
// branches, lanes instead of scalars); the equivalence tests compare the two
// bit for bit.
#ifndef HUEVANE_TESTS_UNIT_HLS_REFERENCE_H
#define HUEVANE_TESTS_UNIT_HLS_REFERENCE_H

#include <cmath>
#include <cstdint>

#include "colour/hls.h"

namespace huevane::reference {

// Converts a pixel to hue in degrees, lightness and saturation, and back through HueToChannel,
// which RgbToHls does not need. Intermediate results are rounded to float at fixed points, and
// those roundings are part of the result: merging or reordering steps can change the last bit.
inline float HueToChannel(float m1, float m2, float h) {
  // One turn at most is undone, so h must lie within -360..720. Exactly 360 is left alone and ends
  // in the m1 segment.
  if (h > 360.0f) {
    h -= 360.0f;
  } else if (h < 0.0f) {
    h += 360.0f;
  }
  if (h < 60.0f) return m1 + ((m2 - m1) * h) / 60.0f;
  if (h < 180.0f) return m2;
  if (h < 240.0f) return m1 + ((m2 - m1) * (240.0f - h)) / 60.0f;
  return m1;
}

template <typename Pixel>
HlsColor RgbToHls(Pixel pixel) {
  constexpr int32_t M = PixelTraits<Pixel>::kFullScale;
  const int32_t r = pixel.red;
  const int32_t g = pixel.green;
  const int32_t b = pixel.blue;
  int32_t max, min, numerator, offset;
  // Ties fail this strict test: r = g > b takes the green branch, and r = b > g the blue one.
  if (r > g && r > b) {
    max = r;
    min = g > b ? b : g;
    numerator = g - b;
    offset = 0;
  } else if (r > g) {
    max = b;
    min = g;
    numerator = r - g;
    offset = 4;
  } else if (g > b) {
    max = g;
    min = b > r ? r : b;
    numerator = b - r;
    offset = 2;
  } else {
    max = b;
    min = r;
    numerator = r - g;
    offset = 4;
  }
  const int32_t chroma = max - min;
  const int32_t sum = max + min;
  float h = 0.0f;
  if (chroma != 0) {
    const float reciprocal = static_cast<float>(1.0 / chroma);
    const float t = static_cast<float>(numerator) * reciprocal;
    if (offset == 0) {
      h = static_cast<float>(static_cast<double>(t) * 60.0);
    } else {
      const float sextant = static_cast<float>(static_cast<double>(t) + offset);
      h = static_cast<float>(static_cast<double>(sextant) * 60.0);
    }
    // Only offset 0 can go negative: for 255, 0, 128 the hue is -128 / 255 * 60 = -30.12, stored
    // as 329.88.
    if (h < 0.0f) h = static_cast<float>(static_cast<double>(h) + 360.0);
  }
  const float s0 = static_cast<float>(chroma) * detail::kChromaScale<M>;
  const float l = static_cast<float>(sum) * detail::kSumScale<M>;
  const float d = std::fabs(static_cast<float>(0.5 - static_cast<double>(l)));
  const float den = 1.0f - 2.0f * d;
  // Black and white give den 0, and channels above full scale can make it negative; both get
  // saturation 0 instead of a division.
  const float s = den > 0.0f ? s0 / den : 0.0f;
  return {h, l, s};
}

template <typename Pixel>
Pixel HlsToRgb(HlsColor hls) {
  using Channel = typename PixelTraits<Pixel>::Channel;
  constexpr int32_t M = PixelTraits<Pixel>::kFullScale;
  const float scale = static_cast<float>(M);
  const auto truncate = [](float v) { return static_cast<Channel>(static_cast<int32_t>(v)); };
  Pixel pixel;
  pixel.alpha = static_cast<Channel>(M);
  if (hls.s == 0.0f) {
    const Channel grey = truncate(hls.l * scale);
    pixel.red = grey;
    pixel.green = grey;
    pixel.blue = grey;
    return pixel;
  }
  const float m2 = hls.l > 0.5f ? (hls.s + hls.l) - hls.s * hls.l : (hls.s + 1.0f) * hls.l;
  // Lightness is the midpoint of m1 and m2: l = 0.25 and s = 0.5 give m2 = 0.375 and m1 = 0.125.
  const float m1 = 2.0f * hls.l - m2;
  pixel.red = truncate(scale * HueToChannel(m1, m2, hls.h + 120.0f));
  pixel.green = truncate(scale * HueToChannel(m1, m2, hls.h));
  pixel.blue = truncate(scale * HueToChannel(m1, m2, hls.h - 120.0f));
  return pixel;
}

}  // namespace huevane::reference

#endif  // HUEVANE_TESTS_UNIT_HLS_REFERENCE_H
