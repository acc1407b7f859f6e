// The hue window: a division-free test, made once per render, that rules
// out most pixels far from the From hue before the kernels measure them.
#ifndef HUEVANE_COLOUR_HUE_WINDOW_H
#define HUEVANE_COLOUR_HUE_WINDOW_H

#include <cstdint>

#include "colour/hls.h"

namespace huevane {

// Unless disabled, every hue within the hue tolerance (its term of the distance
// at most 1, whatever the lightness and saturation) lies strictly inside one
// sextant of the hue circle: the pixels with one largest channel whose
// numerator (see ChannelOrder) has one sign. Every pixel outside that
// sextant, greys included, is outside the tolerance; a pixel inside it is
// outside when its numerator over chroma lies outside low to high. The
// bounds hold a margin for the rounding of the hue's own division and of the
// products by the chroma, so the test never rules out a pixel that the full
// distance would keep.
struct HueWindow {
  static constexpr int32_t kDisabled = -1;
  int32_t sextant = kDisabled;  // ChannelOrder offset, plus 1 for a negative numerator
  float low = 0.0f;             // bounds on numerator / chroma within the sextant
  float high = 0.0f;
};

// The channels that make up a sextant's numerator and chroma, numbered as
// they lie in a pixel (alpha 0, red 1, green 2, blue 3): the numerator is
// plus - minus, the chroma max - min.
struct SextantChannels {
  int max;
  int plus;
  int minus;
  int min;
};

constexpr SextantChannels ChannelsOf(int32_t sextant) noexcept {
  const int largest = sextant / 2;  // red, green or blue
  const int plus = 1 + (largest + 1) % 3;
  const int minus = 1 + (largest + 2) % 3;
  return {1 + largest, plus, minus, (sextant & 1) != 0 ? plus : minus};
}

// The window of the From hue for the given hue factor, or a disabled one when the hues within the tolerance do not all lie inside a
// single sextant.
HueWindow FindHueWindow(float fromHue, float hueFactor) noexcept;

namespace detail {

template <int32_t sextant, typename Pixel>
inline bool RulesOutIn(const HueWindow& window, const Pixel& pixel) noexcept {
  constexpr SextantChannels kChannels = ChannelsOf(sextant);
  const auto channel = [&pixel](int index) noexcept {
    const decltype(Pixel::red) channels[4] = {pixel.alpha, pixel.red, pixel.green, pixel.blue};
    return static_cast<int32_t>(channels[index]);
  };
  const auto numerator = static_cast<float>(channel(kChannels.plus) - channel(kChannels.minus));
  const auto chroma = static_cast<float>(channel(kChannels.max) - channel(kChannels.min));
  return (numerator < window.low * chroma) | (numerator > window.high * chroma);
}

}  // namespace detail

// True when the window rules the pixel out. The numerator and chroma are
// taken as the window's sextant defines them, whatever sextant the pixel
// lies in: for a pixel of that sextant they are its own, and a pixel of any
// other sextant is outside the tolerance however the test decides. They are
// below 2^16 in magnitude and so exact as floats.
template <typename Pixel>
inline bool RulesOut(const HueWindow& window, const Pixel& pixel) noexcept {
  switch (window.sextant) {
    case 0: return detail::RulesOutIn<0>(window, pixel);
    case 1: return detail::RulesOutIn<1>(window, pixel);
    case 2: return detail::RulesOutIn<2>(window, pixel);
    case 3: return detail::RulesOutIn<3>(window, pixel);
    case 4: return detail::RulesOutIn<4>(window, pixel);
    case 5: return detail::RulesOutIn<5>(window, pixel);
    default: return false;
  }
}

}  // namespace huevane

#endif  // HUEVANE_COLOUR_HUE_WINDOW_H
