// The hue window: a division-free test, made once per render, that rules
// out most pixels far from the From hue before the kernels measure them.
#ifndef HUEVANE_COLOUR_HUE_WINDOW_H
#define HUEVANE_COLOUR_HUE_WINDOW_H

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "colour/hls.h"

namespace huevane {

// When enabled, every hue within the hue tolerance (its term of the distance
// at most 1, whatever the lightness and saturation) lies strictly inside one
// sextant of the hue circle: the pixels whose largest channel is maxChannel
// and whose numerator (numeratorPlus - numeratorMinus) has one sign. Every
// pixel outside that sextant, greys included, is outside the tolerance; a
// pixel inside it is outside when its numerator over chroma lies outside
// low to high. The bounds hold a margin for the rounding of the hue's own
// division and of the products by the chroma, so the test never rules out a
// pixel that the full distance would keep.
//
// Channels are numbered as they lie in a pixel: alpha 0, red 1, green 2,
// blue 3.
struct HueWindow {
  bool enabled;
  int32_t maxChannel;
  int32_t numeratorPlus;
  int32_t numeratorMinus;
  int32_t minChannel;  // numeratorMinus for a positive numerator, else numeratorPlus
  float low;           // bounds on numerator / chroma within the sextant
  float high;
};

// The window of the From hue for the given hue factor (see HueWindow), or
// a disabled one when the hues within the tolerance do not all lie inside a
// single sextant.
HueWindow FindHueWindow(float fromHue, float hueFactor) noexcept;

// True when the window rules the pixel out. The numerator and chroma are
// taken as the window's sextant defines them, whatever sextant the pixel
// lies in: for a pixel of that sextant they are its own, and a pixel of any
// other sextant is outside the tolerance however the test decides. They are
// below 2^16 in magnitude and so exact as floats.
template <typename Pixel>
inline bool RulesOut(const HueWindow& window, const Pixel& pixel) noexcept {
  static_assert(std::endian::native == std::endian::little);
  using Channel = decltype(Pixel::red);
  using Word = std::conditional_t<sizeof(Pixel) == 4, uint32_t, uint64_t>;
  static_assert(sizeof(Pixel) == sizeof(Word) && sizeof(Pixel) == 4 * sizeof(Channel));
  if (!window.enabled) return false;
  Word word;
  std::memcpy(&word, &pixel, sizeof word);
  constexpr int kBits = 8 * sizeof(Channel);
  const auto channel = [word](int32_t index) noexcept {
    return static_cast<int32_t>(static_cast<Channel>(word >> (index * kBits)));
  };
  const auto numerator =
      static_cast<float>(channel(window.numeratorPlus) - channel(window.numeratorMinus));
  const auto chroma = static_cast<float>(channel(window.maxChannel) - channel(window.minChannel));
  return (numerator < window.low * chroma) | (numerator > window.high * chroma);
}

}  // namespace huevane

#endif  // HUEVANE_COLOUR_HUE_WINDOW_H
