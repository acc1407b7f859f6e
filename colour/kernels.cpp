#include "colour/kernels.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <type_traits>
#include <utility>

#include "colour/hue_term.h"

namespace huevane {
namespace {

// The pixel's HLS colour and its distance from the From colour, below 1
// inside the tolerance. The distance is (dl + dh) + ds, with the hue
// difference folded to at most 180 degrees.
struct Measure {
  HlsColor p;
  float dist;
};

// Measures a pixel the window has not ruled out, or returns false as soon
// as the distance is certain to be 1 or more (orEqual, the change kernels,
// which copy such pixels) or more than 1 (the mattes, which need the exact
// distance up to 1 itself). The lightness needs no division, the hue one
// and the saturation another, so they are taken in that order and a pixel
// far from the From colour skips the divisions.
//
// Stopping early is exact: with the factors MakeChangeContext gives for
// tolerances above 0 (positive and finite; the render never calls a kernel
// for a tolerance of 0 or below) every term is finite and not below 0, and
// adding such a term to a float never gives a smaller float, so
// dist >= dl + dh >= dl and dist >= dh.
template <typename Pixel, bool orEqual>
inline bool MeasureWithin(const ChangeContext& context, Pixel pixel, Measure* out) noexcept {
  const auto beyond = [](float partial) noexcept {
    return orEqual ? partial >= 1.0f : partial > 1.0f;
  };
  const detail::ChannelOrder order = detail::OrderChannels(pixel);
  const float l = detail::LightnessOf<Pixel>(order);
  const float dl = std::fabs(context.from.l - l) * context.lightnessFactor;
  if (beyond(dl)) return false;

  const float h = detail::HueOf(order);
  const float dlh = dl + detail::HueTerm(context.from.h, h, context.hueFactor);
  if (beyond(dlh)) return false;

  const float s = detail::SaturationOf<Pixel>(order, l);
  const float ds = std::fabs(context.from.s - s) * context.saturationFactor;
  out->p = {h, l, s};
  out->dist = dlh + ds;
  return true;
}

inline float ClampUnit(float value) noexcept {
  if (value <= 0.0f) return 0.0f;
  if (value >= 1.0f) return 1.0f;
  return value;
}

// The change kernel for a pixel of alpha above 0 that the hue window has
// not ruled out. Kept out of line, and shared by every window case, so that
// the kernels' common path (copy the pixel, or paint it black) is a few
// instructions with no registers to save.
template <typename Pixel>
[[gnu::noinline]] int32_t ChangeNear(const ChangeContext& context, Pixel* source,
                                     Pixel* destination) noexcept {
  using Channel = typename PixelTraits<Pixel>::Channel;
  Measure measure;
  if (!MeasureWithin<Pixel, true>(context, *source, &measure) || measure.dist >= 1.0f) {
    *destination = *source;
    return 0;
  }
  const HlsColor p = measure.p;
  const float dist = measure.dist;

  // 1 - dist is positive here, so the amount is never NaN, even for an
  // infinite softness factor, and maximum and minimum clamp it to 0..1
  // exactly as comparisons would.
  const float amount =
      std::min(std::max((1.0f - dist) * context.softnessFactor, 0.0f), 1.0f);

  HlsColor q = p;
  if (context.transforming) {
    // Left unwrapped: HueToChannel wraps it.
    q.h = p.h + amount * context.deltaH;
    if (context.changeLightness) q.l = ClampUnit(p.l + amount * context.deltaL);
    if (context.changeSaturation) q.s = ClampUnit(p.s + amount * context.deltaS);
  } else {
    q.h = context.to.h;
    if (context.changeLightness) q.l = context.to.l;
    if (context.changeSaturation) q.s = context.to.s;
  }
  Pixel changed = detail::HlsToRgb<Pixel>(q);
  changed.alpha = source->alpha;
  *destination = changed;

  if (amount < 1.0f) {
    // Fade back toward the source, read again after the destination is
    // written. The result lies between the two channel values.
    const auto fade = [amount](Channel changedValue, Channel sourceValue) noexcept {
      const int32_t difference =
          static_cast<int32_t>(changedValue) - static_cast<int32_t>(sourceValue);
      return detail::TruncateToChannel<Channel>(
          static_cast<float>(difference) * amount + static_cast<float>(sourceValue));
    };
    destination->red = fade(destination->red, source->red);
    destination->green = fade(destination->green, source->green);
    destination->blue = fade(destination->blue, source->blue);
  }
  return 0;
}

template <typename Pixel, int32_t windowCase>
inline int32_t ChangePixel(const ChangeContext& context, Pixel* source,
                           Pixel* destination) noexcept {
  // A pixel of alpha 0 and one far from the From hue are both copied: one
  // test for the two spares a branch.
  if ((source->alpha == 0) | RulesOutAs<windowCase>(context.hueWindow, *source)) {
    *destination = *source;
    return 0;
  }
  return ChangeNear<Pixel>(context, source, destination);
}

// The matte kernel for a pixel of alpha above 0 that the hue window has not
// ruled out; out of line as ChangeNear is.
template <typename Pixel>
[[gnu::noinline]] int32_t MatteNear(const ChangeContext& context, Pixel* source,
                                    Pixel* destination) noexcept {
  using Channel = typename PixelTraits<Pixel>::Channel;
  constexpr int32_t M = PixelTraits<Pixel>::kFullScale;
  Measure measure;
  if (!MeasureWithin<Pixel, false>(context, *source, &measure) || measure.dist > 1.0f) {
    *destination = Pixel{static_cast<Channel>(M), 0, 0, 0};
    return 0;
  }

  // The factor already holds the full scale. The clamp runs in double; a NaN
  // (zero softness at dist exactly 1, outside the slider's range) gives 0.
  const double m = static_cast<double>((1.0f - measure.dist) * context.softnessFactor);
  int32_t level = 0;
  if (m > M) {
    level = M;
  } else if (m >= 0.0) {
    level = static_cast<int32_t>(m);
  }
  const Channel grey = static_cast<Channel>(level);
  *destination = Pixel{source->alpha, grey, grey, grey};
  return 0;
}

template <typename Pixel, int32_t windowCase>
inline int32_t MattePixel(const ChangeContext& context, Pixel* source,
                          Pixel* destination) noexcept {
  using Channel = typename PixelTraits<Pixel>::Channel;
  constexpr int32_t M = PixelTraits<Pixel>::kFullScale;
  const Pixel pixel = *source;
  if (pixel.alpha == 0) {
    *destination = pixel;
    return 0;
  }
  if (RulesOutAs<windowCase>(context.hueWindow, pixel)) {
    *destination = Pixel{static_cast<Channel>(M), 0, 0, 0};
    return 0;
  }
  return MatteNear<Pixel>(context, source, destination);
}

// The kernels with the host's signature, compiled for each window case.
template <typename Pixel, bool matte, int32_t windowCase>
int32_t Kernel(void* context, int32_t, int32_t, Pixel* source, Pixel* destination) noexcept {
  const auto& changeContext = *static_cast<const ChangeContext*>(context);
  if constexpr (matte) {
    return MattePixel<Pixel, windowCase>(changeContext, source, destination);
  } else {
    return ChangePixel<Pixel, windowCase>(changeContext, source, destination);
  }
}

template <typename Pixel, bool matte>
auto KernelFor(const ChangeContext& context) noexcept {
  static constexpr auto kKernels = []<int32_t... windowCases>(
                                       std::integer_sequence<int32_t, windowCases...>) {
    return std::array{&Kernel<Pixel, matte, windowCases>...};
  }(std::make_integer_sequence<int32_t, kWindowCases>{});
  return kKernels[static_cast<std::size_t>(WindowCaseOf(context.hueWindow))];
}

}  // namespace

// The kernels for any window: the one compiled for the context's window,
// looked up per pixel.
int32_t ChangePixel8(void* context, int32_t x, int32_t y, Pixel8* source,
                     Pixel8* destination) noexcept {
  return KernelFor<Pixel8, false>(*static_cast<const ChangeContext*>(context))(
      context, x, y, source, destination);
}

int32_t ChangePixel16(void* context, int32_t x, int32_t y, Pixel16* source,
                      Pixel16* destination) noexcept {
  return KernelFor<Pixel16, false>(*static_cast<const ChangeContext*>(context))(
      context, x, y, source, destination);
}

int32_t MattePixel8(void* context, int32_t x, int32_t y, Pixel8* source,
                    Pixel8* destination) noexcept {
  return KernelFor<Pixel8, true>(*static_cast<const ChangeContext*>(context))(
      context, x, y, source, destination);
}

int32_t MattePixel16(void* context, int32_t x, int32_t y, Pixel16* source,
                     Pixel16* destination) noexcept {
  return KernelFor<Pixel16, true>(*static_cast<const ChangeContext*>(context))(
      context, x, y, source, destination);
}

template <typename Pixel>
typename PixelTraits<Pixel>::PixelFunc ChangePixelFor(const ChangeContext& context) noexcept {
  return KernelFor<Pixel, false>(context);
}

template <typename Pixel>
typename PixelTraits<Pixel>::PixelFunc MattePixelFor(const ChangeContext& context) noexcept {
  return KernelFor<Pixel, true>(context);
}

template PixelFunc8 ChangePixelFor<Pixel8>(const ChangeContext& context) noexcept;
template PixelFunc16 ChangePixelFor<Pixel16>(const ChangeContext& context) noexcept;
template PixelFunc8 MattePixelFor<Pixel8>(const ChangeContext& context) noexcept;
template PixelFunc16 MattePixelFor<Pixel16>(const ChangeContext& context) noexcept;

PixelFunc8 ChangePixel8For(const ChangeContext& context) noexcept {
  return ChangePixelFor<Pixel8>(context);
}

PixelFunc16 ChangePixel16For(const ChangeContext& context) noexcept {
  return ChangePixelFor<Pixel16>(context);
}

PixelFunc8 MattePixel8For(const ChangeContext& context) noexcept {
  return MattePixelFor<Pixel8>(context);
}

PixelFunc16 MattePixel16For(const ChangeContext& context) noexcept {
  return MattePixelFor<Pixel16>(context);
}

// The host's iterate utilities take these without a cast.
static_assert(std::is_convertible_v<decltype(&ChangePixel8), PixelFunc8>);
static_assert(std::is_convertible_v<decltype(&MattePixel8), PixelFunc8>);
static_assert(std::is_convertible_v<decltype(&ChangePixel16), PixelFunc16>);
static_assert(std::is_convertible_v<decltype(&MattePixel16), PixelFunc16>);

}  // namespace huevane
