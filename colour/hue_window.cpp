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

// Where in a sextant the hue lies nearest the From hue: at the From hue
// itself, or at the sextant's start or end when the From hue lies beyond.
enum class Nearest { kInside, kAtStart, kAtEnd };

// The bounds on t, the numerator over the chroma, of a sextant's pixels
// whose hue term is at most 1, widened by a margin.
//
// Within a sextant the hue grows with t, and the term does not decrease
// going away from the point nearest the From hue as long as the opposite
// hue lies outside the sextant (it does: the sextants of a window lie within
// 120 degrees of the From hue). So those pixels are the ones with t in one
// range, found by bisecting the floats on either side of the nearest point.
// A pixel's t is numerator times the rounded reciprocal of the chroma,
// within 2^-23 plus a little of the exact ratio; the bounds are widened by
// 2^-21, which covers this, and the kernels compare with the exact ratio.
// The search runs over t from -1 or 0 to 0 or 1 and a little beyond:
// that much more than a pixel's t can overshoot.
template <typename Outside>
void FindBounds(int32_t sextant, Nearest nearest, float fromHue, const Outside& outside,
                int64_t* low, int64_t* high) noexcept {
  const int32_t offset = sextant & ~1;
  const bool negative = (sextant & 1) != 0;
  const auto hueAt = [offset](float t) noexcept { return detail::HueOfSextant(t, offset); };
  constexpr float kReach = 1.0f + 0x1p-16f;
  const float tMin = negative ? -kReach : 0.0f;
  const float tMax = negative ? -std::numeric_limits<float>::denorm_min() : kReach;
  const float tNearest =
      nearest == Nearest::kAtStart ? tMin
      : nearest == Nearest::kAtEnd ? tMax
                                   : FirstWhere(tMin, tMax, [&](float t) { return hueAt(t) >= fromHue; });
  if (outside(hueAt(tNearest))) {
    // No pixel of this sextant is within the tolerance: bounds no t meets.
    *low = int64_t{4} << kBoundBits;
    *high = -(int64_t{4} << kBoundBits);
    return;
  }
  const float tLow = FirstWhere(tMin, tNearest, [&](float t) { return !outside(hueAt(t)); });
  const float tHigh = NextDown(FirstWhere(tNearest, tMax, [&](float t) { return outside(hueAt(t)); }));
  constexpr double kMargin = 0x1p-21;
  // Rounded outward twice, to float and to the bounds' unit; both products
  // by 2^32 are exact.
  const float low32 = NextDown(static_cast<float>(static_cast<double>(tLow) - kMargin));
  const float high32 = NextUp(static_cast<float>(static_cast<double>(tHigh) + kMargin));
  *low = static_cast<int64_t>(std::floor(static_cast<double>(low32) / kBoundUnit));
  *high = static_cast<int64_t>(std::ceil(static_cast<double>(high32) / kBoundUnit));
}

}  // namespace

// The hue term as a function of the hue, from 0 to 360, does not decrease
// going away from the From hue on either side until the opposite hue, and
// then does not increase: the difference grows, its fold shrinks, and
// rounding keeps both monotonic. So when the term is above 1 just inside the
// outer ends of the window's sextants, and at 0 and 360 unless the window
// goes round through 0, it is above 1 for every hue outside them, and so for
// every pixel of every other sextant (whose hues overshoot their sextant by
// far less than kEdge).
HueWindow FindHueWindow(float fromHue, float hueFactor) noexcept {
  HueWindow window;
  if (!(fromHue >= 0.0f && fromHue < 360.0f) || !(hueFactor > 0.0f)) return window;
  const auto outside = [fromHue, hueFactor](float hue) noexcept {
    return detail::HueTerm(fromHue, hue, hueFactor) > 1.0f;
  };
  constexpr float kEdge = 0.01f;
  // The From hue's sextant, by its position round the circle, and whether
  // the window comes within kEdge of its start or end: the term falls
  // toward the From hue, so it does when the From hue itself lies that
  // close, or when the term is at most 1 that far in from the edge.
  const int position = std::min(5, static_cast<int>(fromHue / 60.0f));
  const float start = 60.0f * static_cast<float>(position);
  const float end = start + 60.0f;
  const bool intoPrevious = fromHue < start + kEdge || !outside(start + kEdge);
  const bool intoNext = fromHue > end - kEdge || !outside(end - kEdge);
  if (intoPrevious && intoNext) return window;
  const int first = intoPrevious ? (position + 5) % 6 : position;
  const bool spansNext = intoPrevious || intoNext;
  const float outerStart = 60.0f * static_cast<float>(first);
  const float outerEnd = outerStart + (spansNext ? 120.0f : 60.0f);
  const bool throughZero = outerEnd > 360.0f;
  if (!outside(outerStart + kEdge) ||
      !outside(throughZero ? outerEnd - 360.0f - kEdge : outerEnd - kEdge)) {
    return window;
  }
  if (!throughZero && (!outside(0.0f) || !outside(360.0f))) return window;

  const int32_t sextant = kSextantsByHue[first];
  const Nearest firstNearest = first == position ? Nearest::kInside : Nearest::kAtEnd;
  FindBounds(sextant, firstNearest, fromHue, outside, &window.low[0], &window.high[0]);
  if (spansNext) {
    const Nearest nextNearest = first == position ? Nearest::kAtStart : Nearest::kInside;
    FindBounds(NextSextant(sextant), nextNearest, fromHue, outside, &window.low[1],
               &window.high[1]);
  }
  window.sextant = sextant;
  window.spansNext = spansNext;
  return window;
}

}  // namespace huevane
