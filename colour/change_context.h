// Derives the kernels' context from the parameter values of one render.
#ifndef HUEVANE_COLOUR_CHANGE_CONTEXT_H
#define HUEVANE_COLOUR_CHANGE_CONTEXT_H

#include <cstdint>

#include "colour/kernels.h"
#include "params/settings.h"

namespace huevane {

// True when a tolerance is 0 or negative: no pixel can lie inside it, and
// the render copies the input (or fills the matte) instead of computing.
bool HasEmptyTolerance(const ChangeSettings& settings) noexcept;

// The context for outputs of pixel type Pixel (Pixel8 or Pixel16). The
// factors are computed in double and stored as float; the hue difference is
// wrapped into -180..180 (+-180 itself is kept). In matte view the softness
// factor is scaled by the pixel type's full scale and the change flags stay
// false. Meant for tolerances above 0.
template <typename Pixel>
  requires SupportedPixel<Pixel>
ChangeContext MakeChangeContext(const ChangeSettings& settings) noexcept;

}  // namespace huevane

#endif  // HUEVANE_COLOUR_CHANGE_CONTEXT_H
