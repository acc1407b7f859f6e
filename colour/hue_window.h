// The hue window: a division-free test, made once per render, that rules
// out most pixels far from the From hue before the kernels measure them.
#ifndef HUEVANE_COLOUR_HUE_WINDOW_H
#define HUEVANE_COLOUR_HUE_WINDOW_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "colour/hls.h"

namespace huevane {

// Unless disabled, every hue within the hue tolerance (its term of the
// distance at most 1, whatever the lightness and saturation) lies strictly
// inside one sextant of the hue circle, or inside two neighbouring ones. A
// sextant holds the pixels with one largest channel whose numerator (see
// ChannelOrder) has one sign. Every pixel outside the window's sextants is
// outside the tolerance; a pixel inside one is outside when its numerator
// over chroma lies outside that sextant's bounds. Greys (hue 0) are never
// ruled out: their numerator and chroma are 0, inside any bounds. The
// bounds hold a margin for the rounding of the hue's own division, so the
// test never rules out a pixel that the full distance would keep. They are
// fixed-point, in units of kBoundUnit, and the test compares numerator
// times 1 / kBoundUnit with bound times chroma exactly, in 64-bit integers.
struct HueWindow {
  static constexpr int32_t kDisabled = -1;
  // ChannelOrder offset plus 1 for a negative numerator, of the first (or
  // only) sextant, going round in the direction of increasing hue.
  int32_t sextant = kDisabled;
  bool spansNext = false;  // the window goes on into the next sextant round
  int64_t low[2] = {0, 0};  // bounds on numerator / chroma in each sextant
  int64_t high[2] = {0, 0};
};

// The unit of the window's bounds: 2^-32. A bound lies within 4 of 0, a
// numerator and a chroma below 2^16 in magnitude, so every product of the
// test lies within 2^51 of 0.
inline constexpr int kBoundBits = 32;
inline constexpr double kBoundUnit = 0x1p-32;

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

// The sextants in the order of increasing hue from 0: red to yellow, yellow
// to green, and so on.
inline constexpr int32_t kSextantsByHue[6] = {0, 3, 2, 5, 4, 1};

// The sextant that follows the given one in the direction of increasing hue.
constexpr int32_t NextSextant(int32_t sextant) noexcept {
  int position = 0;
  while (kSextantsByHue[position] != sextant) ++position;
  return kSextantsByHue[(position + 1) % 6];
}

// The window of the From hue for the given hue factor, or a disabled one
// when the hues within the tolerance do not all lie inside one sextant or
// two neighbouring ones.
HueWindow FindHueWindow(float fromHue, float hueFactor) noexcept;

namespace detail {

// The window's test for one sextant: true when the pixel's numerator over
// chroma, taken as that sextant defines them, lies outside the bounds.
template <int32_t sextant, typename Pixel>
inline bool OutsideBounds(int64_t low, int64_t high, const Pixel& pixel) noexcept {
  constexpr SextantChannels kChannels = ChannelsOf(sextant);
  using Channel = typename PixelTraits<Pixel>::Channel;
  const auto channel = [&pixel](int index) noexcept {
    const Channel channels[4] = {pixel.alpha, pixel.red, pixel.green, pixel.blue};
    return static_cast<int32_t>(channels[index]);
  };
  const int64_t numerator = channel(kChannels.plus) - channel(kChannels.minus);
  const int64_t chroma = channel(kChannels.max) - channel(kChannels.min);
  const int64_t scaled = numerator * (int64_t{1} << kBoundBits);
  return (scaled < low * chroma) | (scaled > high * chroma);
}

template <int32_t sextant, bool spansNext, typename Pixel>
inline bool RulesOutIn(const HueWindow& window, const Pixel& pixel) noexcept {
  const bool outside = OutsideBounds<sextant>(window.low[0], window.high[0], pixel);
  if constexpr (spansNext) {
    return outside &
           OutsideBounds<NextSextant(sextant)>(window.low[1], window.high[1], pixel);
  } else {
    return outside;
  }
}

}  // namespace detail

// The window's shape as one number, so that a kernel can be compiled for
// it: the sextant for a window of one sextant, the sextant plus 6 for one
// that goes on into the next, kNoWindowCase for a disabled window.
inline constexpr int32_t kNoWindowCase = 12;
inline constexpr int32_t kWindowCases = 13;

constexpr int32_t WindowCaseOf(const HueWindow& window) noexcept {
  if (window.sextant == HueWindow::kDisabled) return kNoWindowCase;
  return window.sextant + (window.spansNext ? 6 : 0);
}

// True when the window, whose case is windowCase, rules the pixel out. Each
// sextant's test takes the numerator and chroma as that sextant defines
// them, whatever sextant the pixel lies in: for a pixel of that sextant they
// are its own, and a pixel of none of the window's sextants is outside the
// tolerance however the tests decide.
template <int32_t windowCase, typename Pixel>
inline bool RulesOutAs(const HueWindow& window, const Pixel& pixel) noexcept {
  static_assert(windowCase >= 0 && windowCase < kWindowCases);
  if constexpr (windowCase == kNoWindowCase) {
    return false;
  } else {
    return detail::RulesOutIn<windowCase % 6, (windowCase >= 6)>(window, pixel);
  }
}

// The same, for a window whose case is known only at run time.
template <typename Pixel>
inline bool RulesOut(const HueWindow& window, const Pixel& pixel) noexcept {
  static constexpr auto kTests = []<int32_t... windowCases>(
                                     std::integer_sequence<int32_t, windowCases...>) {
    return std::array{&RulesOutAs<windowCases, Pixel>...};
  }(std::make_integer_sequence<int32_t, kWindowCases>{});
  return kTests[static_cast<std::size_t>(WindowCaseOf(window))](window, pixel);
}

}  // namespace huevane

#endif  // HUEVANE_COLOUR_HUE_WINDOW_H
