// HLS conversion of 8- and 16-bit pixels: the colour engine's arithmetic.
//
// Every step is done in the precision written, in the order written, so
// that results are identical bit for bit on every build and platform; the
// sources are compiled without FMA contraction or fast-math. The bodies live
// here so that the kernels, which call them once per pixel, can inline them.
#ifndef HUEVANE_COLOUR_HLS_H
#define HUEVANE_COLOUR_HLS_H

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "host/pixel_types.h"

namespace huevane {

// Hue in degrees, 0 <= h < 360; lightness l and saturation s from 0 to 1.
// Two deliberate exceptions: the 8-bit conversion can give s slightly above
// 1 (at most 1.0000153), and a transforming kernel hands HlsToRgb* hues up
// to 180 degrees outside 0 to 360.
struct HlsColor {
  float h;
  float l;
  float s;
};

// The colour for channel value (m1, m2) at hue h. h is wrapped into range
// once (by 360 degrees), so any h within 360 degrees of 0 to 360 is valid;
// h = 360 after the wrap returns m1.
inline float HueToChannel(float m1, float m2, float h) noexcept {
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

namespace detail {

// Scale of the chroma (max - min) and of the sum (max + min) to 0..1 for a
// full scale M: the floats nearest 1/M and 1/(2M).
template <int32_t M>
inline constexpr float kChromaScale = static_cast<float>(1.0 / M);
template <int32_t M>
inline constexpr float kSumScale = static_cast<float>(1.0 / (2.0 * M));

static_assert(kChromaScale<PixelTraits<Pixel8>::kFullScale> == 0.003921568859368563f);
static_assert(kSumScale<PixelTraits<Pixel8>::kFullScale> == 0.0019607844296842813f);
static_assert(kChromaScale<PixelTraits<Pixel16>::kFullScale> == 1.0f / 32768.0f);
static_assert(kSumScale<PixelTraits<Pixel16>::kFullScale> == 1.0f / 65536.0f);

// Float to channel value, truncating toward zero and keeping the low bits.
// The callers' values lie within a few times M of 0 to M (at most about
// 2^30 in magnitude, reached only by 16-bit sources above full scale), so
// the conversion to int32_t is always in range.
template <typename Channel>
inline Channel TruncateToChannel(float value) noexcept {
  return static_cast<Channel>(static_cast<int32_t>(value));
}

// The integer facts about a pixel that its hue, lightness and saturation
// are computed from: the spread and the sum of its largest and smallest
// channels, and which sextant of the hue circle it lies in (numerator over
// chroma, plus offset, is the hue in sextants).
struct ChannelOrder {
  int32_t chroma;     // max - min
  int32_t sum;        // max + min
  int32_t numerator;  // difference of the two channels that are not the max
  int32_t offset;     // 0 (red is the max), 2 (green) or 4 (blue)
};

// Ties fall in this order: red is taken as the max only when it exceeds
// both others; otherwise green when it is not below red and exceeds blue;
// otherwise blue. Whatever the ties, max and min are the largest and
// smallest channel values, so they are taken directly; only the numerator
// and the offset depend on the tie rule.
template <typename Pixel>
inline ChannelOrder OrderChannels(Pixel pixel) noexcept {
  const int32_t r = pixel.red;
  const int32_t g = pixel.green;
  const int32_t b = pixel.blue;
  const int32_t max = std::max(std::max(r, g), b);
  const int32_t min = std::min(std::min(r, g), b);
  const bool redMax = r > g && r > b;
  const bool greenMax = r <= g && g > b;
  int32_t numerator = r - g;
  int32_t offset = 4;
  numerator = greenMax ? b - r : numerator;
  offset = greenMax ? 2 : offset;
  numerator = redMax ? g - b : numerator;
  offset = redMax ? 0 : offset;
  return {max - min, max + min, numerator, offset};
}

// Lightness and saturation of a pixel of type Pixel from its order: they
// depend on its full scale.
template <typename Pixel>
inline float LightnessOf(const ChannelOrder& order) noexcept {
  constexpr int32_t M = PixelTraits<Pixel>::kFullScale;
  return static_cast<float>(order.sum) * kSumScale<M>;
}

// The hue in degrees of the position t (the numerator over the chroma, -1
// to 1) within the sextant that starts at offset: the last steps of HueOf,
// shared with the hue window that the kernels test pixels against.
inline float HueOfSextant(float t, int32_t offset) noexcept {
  const float sextant = t + static_cast<float>(offset);
  const float h = sextant * 60.0f;
  const float wrap = h < 0.0f ? 360.0f : 0.0f;
  return h + wrap;
}

// Hue in degrees, 0 for a grey, computed in float where that is exact:
// - 1.0f / c equals 1.0 / c rounded to float for every integer c below
//   2^16: rounding twice can differ from rounding once only when the
//   quotient's bits 25 to 53 are one bit followed by 28 equal ones, and
//   the binary expansion of 1/c holds no run of 16 or more equal bits
//   unless it ends (c a power of 2, where both are exact);
// - t + offset (t = 0 or |t| >= 2^-17, offset at most 4) and h + 360
//   (h from -60 to 0, |h| >= 2^-12) are exact in double, and rounding that
//   to float is the float addition; so is the product by 60 (24-bit by
//   6-bit significands).
// The sextant (t plus the offset) is rounded to float before it is scaled.
// For offset 0 that returns t itself: t is never -0 (a zero numerator
// gives +0), so adding 0 changes nothing and the red sextant needs no
// branch of its own. Likewise h is never -0, so adding 0 rather than 360
// to a hue that is not negative keeps it as it is.
inline float HueOf(const ChannelOrder& order) noexcept {
  const int32_t divisor = order.chroma != 0 ? order.chroma : 1;
  const float reciprocal = 1.0f / static_cast<float>(divisor);
  const float t = static_cast<float>(order.numerator) * reciprocal;
  const float hue = HueOfSextant(t, order.offset);
  return order.chroma != 0 ? hue : 0.0f;
}

template <typename Pixel>
inline float SaturationOf(const ChannelOrder& order, float l) noexcept {
  constexpr int32_t M = PixelTraits<Pixel>::kFullScale;
  const float s0 = static_cast<float>(order.chroma) * kChromaScale<M>;
  const float d = std::fabs(static_cast<float>(0.5 - static_cast<double>(l)));
  const float den = 1.0f - 2.0f * d;
  return den > 0.0f ? s0 / den : 0.0f;
}

// Pixel to HLS, at the pixel type's full scale M. Alpha is ignored. Channels
// above M (possible in 16-bit, never from the host) give lightness up to 2
// with saturation 0, or saturation far above 1; nothing overflows.
template <typename Pixel>
inline HlsColor RgbToHls(Pixel pixel) noexcept {
  const ChannelOrder order = OrderChannels(pixel);
  const float l = LightnessOf<Pixel>(order);
  return {HueOf(order), l, SaturationOf<Pixel>(order, l)};
}

// HLS to a pixel of the type's full scale M, alpha M. For h, l, s in range
// every channel lies in 0 to M; otherwise a channel holds the low bits of
// the truncated value.
template <typename Pixel>
inline Pixel HlsToRgb(HlsColor hls) noexcept {
  using Channel = typename PixelTraits<Pixel>::Channel;
  constexpr int32_t M = PixelTraits<Pixel>::kFullScale;
  constexpr float scale = static_cast<float>(M);
  Pixel pixel;
  pixel.alpha = static_cast<Channel>(M);
  if (hls.s == 0.0f) {
    const Channel grey = TruncateToChannel<Channel>(hls.l * scale);
    pixel.red = grey;
    pixel.green = grey;
    pixel.blue = grey;
    return pixel;
  }
  // Both candidates are computed, so that the choice between them can be a
  // select rather than a branch on the lightness.
  const float upper = (hls.s + hls.l) - hls.s * hls.l;
  const float lower = (hls.s + 1.0f) * hls.l;
  const float m2 = hls.l > 0.5f ? upper : lower;
  const float m1 = 2.0f * hls.l - m2;
  pixel.red = TruncateToChannel<Channel>(scale * HueToChannel(m1, m2, hls.h + 120.0f));
  pixel.green = TruncateToChannel<Channel>(scale * HueToChannel(m1, m2, hls.h));
  pixel.blue = TruncateToChannel<Channel>(scale * HueToChannel(m1, m2, hls.h - 120.0f));
  return pixel;
}

}  // namespace detail

inline HlsColor RgbToHls8(Pixel8 pixel) noexcept {
  return detail::RgbToHls<Pixel8>(pixel);
}
inline HlsColor RgbToHls16(Pixel16 pixel) noexcept {
  return detail::RgbToHls<Pixel16>(pixel);
}
inline Pixel8 HlsToRgb8(HlsColor hls) noexcept {
  return detail::HlsToRgb<Pixel8>(hls);
}
inline Pixel16 HlsToRgb16(HlsColor hls) noexcept {
  return detail::HlsToRgb<Pixel16>(hls);
}

}  // namespace huevane

#endif  // HUEVANE_COLOUR_HLS_H
