#include "colour/hue_window.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "colour/hue_term.h"

namespace huevane {
namespace {

// Floats in their numeric order as integers: +0 and -0 both map to 0.
int64_t OrdinalOf(float value) noexcept {
  const int32_t bits = std::bit_cast<int32_t>(value);
  return bits >= 0 ? bits : -static_cast<int64_t>(bits & 0x7FFFFFFF);
}

float FloatOf(int64_t ordinal) noexcept {
  return ordinal >= 0 ? std::bit_cast<float>(static_cast<int32_t>(ordinal))
                      : -std::bit_cast<float>(static_cast<int32_t>(-ordinal));
}

// The first float from lo to hi where rises(value) holds, for a predicate
// that is false and then true across the range; hi when it never holds.
template <typename Predicate>
float FirstWhere(float lo, float hi, const Predicate& rises) noexcept {
  int64_t low = OrdinalOf(lo);
  int64_t high = OrdinalOf(hi);
  while (low < high) {
    const int64_t middle = low + (high - low) / 2;
    if (rises(FloatOf(middle))) {
      high = middle;
    } else {
      low = middle + 1;
    }
  }
  return FloatOf(low);
}

float NextUp(float value) noexcept { return std::nextafter(value, 1e30f); }
float NextDown(float value) noexcept { return std::nextafter(value, -1e30f); }

}  // namespace

// The hue term as a function of the hue, from 0 to 360, does not decrease
// from the From hue outward until the opposite hue and then does not
// increase: the difference grows, its fold shrinks, and rounding keeps both
// monotonic. So when the term is above 1 at both ends of the From hue's
// sextant and at 0 and 360, every hue outside the sextant is outside the
// tolerance, and those inside it form one range [hueLow, hueHigh]. Within a
// sextant the hue grows with t, the numerator over the chroma, so that
// range is one of t, [tLow, tHigh], found by bisecting the floats.
//
// A pixel's t is numerator times the rounded reciprocal of the chroma,
// within 2^-23 plus a little of the exact ratio; its sextant's hues span at
// most that much beyond the sextant's ends. The bounds are widened by 2^-21,
// which covers this and the rounding of the kernel's products by the chroma.
HueWindow FindHueWindow(float fromHue, float hueFactor) noexcept {
  HueWindow window;
  const auto outside = [&](float hue) noexcept {
    return detail::HueTerm(fromHue, hue, hueFactor) > 1.0f;
  };
  if (!(fromHue >= 0.0f && fromHue < 360.0f) || !(hueFactor > 0.0f) || !outside(0.0f) ||
      !outside(360.0f)) {
    return window;
  }
  // Sextants by where they start, with the offset and numerator sign that
  // put a pixel in each.
  struct Sextant {
    float start;
    int32_t offset;
    bool negative;
  };
  constexpr Sextant kSextants[] = {{0, 0, false},   {60, 2, true},  {120, 2, false},
                                   {180, 4, true},  {240, 4, false}, {300, 0, true}};
  const Sextant& sextant = kSextants[std::min(5, static_cast<int>(fromHue / 60.0f))];
  const float start = sextant.start;
  const float end = start + 60.0f;
  if (!outside(start) || !outside(end)) return window;
  const float hueLow = FirstWhere(start, fromHue, [&](float hue) { return !outside(hue); });
  const float hueHigh =
      NextDown(FirstWhere(fromHue, end, [&](float hue) { return outside(hue); }));
  constexpr float kEdge = 0.01f;  // far beyond how much a pixel's hue overshoots its sextant
  if (hueLow < start + kEdge || hueHigh > end - kEdge) return window;

  const auto hueAt = [&](float t) noexcept { return detail::HueOfSextant(t, sextant.offset); };
  const float tMin = sextant.negative ? -2.0f : 0.0f;
  const float tMax = sextant.negative ? -std::numeric_limits<float>::denorm_min() : 2.0f;
  const float tLow = FirstWhere(tMin, tMax, [&](float t) { return hueAt(t) >= hueLow; });
  const float tHigh =
      NextDown(FirstWhere(tMin, tMax, [&](float t) { return hueAt(t) > hueHigh; }));
  constexpr double kMargin = 0x1p-21;
  window.sextant = sextant.offset + (sextant.negative ? 1 : 0);
  window.low = NextDown(static_cast<float>(static_cast<double>(tLow) - kMargin));
  window.high = NextUp(static_cast<float>(static_cast<double>(tHigh) + kMargin));
  return window;
}


}  // namespace huevane
