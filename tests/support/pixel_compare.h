// Equality and printing of pixels, for every suite that compares them.
#ifndef HUEVANE_TESTS_SUPPORT_PIXEL_COMPARE_H
#define HUEVANE_TESTS_SUPPORT_PIXEL_COMPARE_H

#include <ostream>

#include "host/pixel_types.h"

// In the global namespace, beside the pixel types, so that GoogleTest finds
// them by argument-dependent lookup.
template <typename Pixel>
bool SamePixel(const Pixel& a, const Pixel& b) {
  return a.alpha == b.alpha && a.red == b.red && a.green == b.green && a.blue == b.blue;
}
inline bool operator==(const Pixel8& a, const Pixel8& b) { return SamePixel(a, b); }
inline bool operator==(const Pixel16& a, const Pixel16& b) { return SamePixel(a, b); }

template <typename Pixel>
void PrintPixel(const Pixel& p, std::ostream* os) {
  *os << "(" << +p.alpha << ", " << +p.red << ", " << +p.green << ", " << +p.blue << ")";
}
inline void PrintTo(const Pixel8& p, std::ostream* os) { PrintPixel(p, os); }
inline void PrintTo(const Pixel16& p, std::ostream* os) { PrintPixel(p, os); }

#endif  // HUEVANE_TESTS_SUPPORT_PIXEL_COMPARE_H
