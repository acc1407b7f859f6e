// The hue window: a division-free test, made once per render, that rules
// out most pixels far from the From hue before the kernels measure them.
#ifndef HUEVANE_COLOUR_HUE_WINDOW_H
#define HUEVANE_COLOUR_HUE_WINDOW_H

#include <cstdint>

#include "colour/hls.h"

namespace huevane {

// When enabled, every hue within the hue tolerance (its term of the distance
// at most 1, whatever the lightness and saturation) lies strictly inside one
// sextant of the hue circle, so a pixel of some other sextant, or with its
// numerator over chroma outside low to high, is outside the tolerance. The
// bounds hold a margin for the rounding of the hue's own division, so the
// test never rules out a pixel that the full distance would keep.
struct HueWindow {
  bool enabled;
  int32_t sextant;  // ChannelOrder offset, plus 1 for a negative numerator
  float low;        // bounds on numerator / chroma within that sextant
  float high;
};

// The window of the From hue for the given hue factor (see HueWindow), or
// a disabled one when the hues within the tolerance do not all lie inside a
// single sextant.
HueWindow FindHueWindow(float fromHue, float hueFactor) noexcept;

// True when the window rules the pixel out. Greys (chroma 0, hue 0) are
// left to the full measure. Numerator and chroma are below 2^16 and so exact
// as floats; the bounds' margin covers the rounding of the products.
inline bool RulesOut(const HueWindow& window, const detail::ChannelOrder& order) noexcept {
  if (!window.enabled || order.chroma == 0) return false;
  const int32_t sextant = order.offset + static_cast<int32_t>(order.numerator < 0);
  const float numerator = static_cast<float>(order.numerator);
  const float chroma = static_cast<float>(order.chroma);
  return (sextant != window.sextant) | (numerator < window.low * chroma) |
         (numerator > window.high * chroma);
}

}  // namespace huevane

#endif  // HUEVANE_COLOUR_HUE_WINDOW_H
