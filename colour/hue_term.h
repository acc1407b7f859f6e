// The hue's term of a pixel's distance from the From colour, shared by the
// kernels and the hue window that MakeChangeContext derives from it.
#ifndef HUEVANE_COLOUR_HUE_TERM_H
#define HUEVANE_COLOUR_HUE_TERM_H

#include <algorithm>
#include <cmath>

namespace huevane::detail {

// |fromHue - hue| folded to at most 180 degrees, times the hue factor. For
// hues from 0 to 360, 360 - dh is exact for dh from 180 to 360 and at least
// dh below 180, so the minimum is the folded difference.
inline float HueTerm(float fromHue, float hue, float hueFactor) noexcept {
  float dh = std::fabs(fromHue - hue);
  dh = std::min(dh, 360.0f - dh);
  return dh * hueFactor;
}

}  // namespace huevane::detail

#endif  // HUEVANE_COLOUR_HUE_TERM_H
