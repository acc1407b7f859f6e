#include "colour/change_context.h"

#include "colour/hls.h"
#include "params/settings.h"

namespace huevane {
namespace {

inline double FixedToDouble(Fixed value) noexcept {
  return static_cast<double>(value) / 65536.0;
}

}  // namespace

bool HasEmptyTolerance(const ChangeSettings& settings) noexcept {
  return FixedToDouble(settings.hueTolerance) <= 0.0 ||
         FixedToDouble(settings.lightnessTolerance) <= 0.0 ||
         FixedToDouble(settings.saturationTolerance) <= 0.0;
}

template <typename Pixel>
  requires SupportedPixel<Pixel>
ChangeContext MakeChangeContext(const ChangeSettings& settings) noexcept {
  const double hueTolerance = FixedToDouble(settings.hueTolerance);
  const double lightnessTolerance = FixedToDouble(settings.lightnessTolerance);
  const double saturationTolerance = FixedToDouble(settings.saturationTolerance);
  // One fixed-point unit more, so that the softness is never 0. Added in
  // double: the slider value plus one may not fit the Fixed.
  const double softness = (static_cast<double>(settings.softness) + 1.0) / 65536.0;

  ChangeContext context{};
  context.fromColour = settings.from;
  context.toColour = settings.to;
  context.softnessFactor = static_cast<float>(1.0 / softness);
  context.lightnessFactor = static_cast<float>(0.125 / lightnessTolerance);
  context.saturationFactor = static_cast<float>(0.125 / saturationTolerance);
  // The reciprocal of the hue tolerance is rounded to float before the
  // division by 180.
  const float hueReciprocal = static_cast<float>(1.0 / hueTolerance);
  context.hueFactor = static_cast<float>(static_cast<double>(hueReciprocal) / 180.0);

  context.from = RgbToHls8(settings.from);
  context.to = RgbToHls8(settings.to);
  context.deltaH = context.to.h - context.from.h;
  context.deltaL = context.to.l - context.from.l;
  context.deltaS = context.to.s - context.from.s;
  // The shorter way round the hue circle; exactly +-180 is not wrapped.
  if (context.deltaH > 180.0f) context.deltaH = -(360.0f - context.deltaH);
  if (context.deltaH < -180.0f) context.deltaH = context.deltaH + 360.0f;

  context.hueWindow = FindHueWindow(context.from.h, context.hueFactor);

  if (settings.viewMatte) {
    context.softnessFactor =
        context.softnessFactor * static_cast<float>(PixelTraits<Pixel>::kFullScale);
  } else {
    context.changeLightness =
        settings.change == kChangeHueLightness || settings.change == kChangeAll;
    context.changeSaturation =
        settings.change == kChangeHueSaturation || settings.change == kChangeAll;
    // Any Change By other than transforming (only setting can come from the
    // popup) sets the To colour.
    context.transforming = settings.changeBy == kChangeByTransforming;
  }
  return context;
}

template ChangeContext MakeChangeContext<Pixel8>(const ChangeSettings& settings) noexcept;
template ChangeContext MakeChangeContext<Pixel16>(const ChangeSettings& settings) noexcept;

}  // namespace huevane
