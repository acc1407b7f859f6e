// The conversions of colour/hls.h against the step-by-step reference, bit
// for bit: every 8-bit colour, and a dense 16-bit lattice with channels up
// to 65535, each converted to HLS and back, also with the hue moved outside
// 0..360 as a transforming kernel moves it.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <iterator>
#include <sstream>
#include <string>

#include "colour/hls.h"
#include "tests/unit/hls_reference.h"
#include "tests/support/pixel_compare.h"

namespace huevane {
namespace {

bool SameHls(HlsColor a, HlsColor b) {
  return std::bit_cast<uint32_t>(a.h) == std::bit_cast<uint32_t>(b.h) &&
         std::bit_cast<uint32_t>(a.l) == std::bit_cast<uint32_t>(b.l) &&
         std::bit_cast<uint32_t>(a.s) == std::bit_cast<uint32_t>(b.s);
}

// Hue shifts up to the +-180 a transforming kernel applies, so that hues
// from -180 to 540 reach the conversion back.
constexpr float kHueShifts[] = {0.0f, 179.99998f, -180.0f, 125.17648f, -59.5f, 180.0f, 0.0001f};

struct Mismatches {
  long count = 0;
  std::string first;
  template <typename Pixel>
  void Add(const Pixel& pixel, const char* what) {
    if (count++ == 0) {
      std::ostringstream text;
      PrintTo(pixel, &text);
      first = text.str() + ": " + what;
    }
  }
};

template <typename Pixel>
void Compare(const Pixel& pixel, uint32_t index, Mismatches& mismatches) {
  const HlsColor hls = detail::RgbToHls<Pixel>(pixel);
  if (!SameHls(hls, reference::RgbToHls<Pixel>(pixel))) mismatches.Add(pixel, "to HLS");
  HlsColor shifted = hls;
  for (int k = 0; k < 2; ++k) {
    if (!(detail::HlsToRgb<Pixel>(shifted) == reference::HlsToRgb<Pixel>(shifted))) {
      mismatches.Add(pixel, "back to RGB");
    }
    shifted.h = hls.h + kHueShifts[(index + static_cast<uint32_t>(k)) % std::size(kHueShifts)];
  }
}

TEST(HlsEquivalence, Every8BitColour) {
  Mismatches mismatches;
  for (uint32_t rgb = 0; rgb < (1u << 24); ++rgb) {
    const Pixel8 pixel = {255, static_cast<uint8_t>(rgb >> 16), static_cast<uint8_t>(rgb >> 8),
                          static_cast<uint8_t>(rgb)};
    Compare<Pixel8>(pixel, rgb, mismatches);
  }
  EXPECT_EQ(mismatches.count, 0) << "first: " << mismatches.first;
}

TEST(HlsEquivalence, Dense16BitLattice) {
  Mismatches mismatches;
  uint32_t index = 0;
  // A prime step meets many residues; the last point of each axis is full
  // scale, and a second lattice reaches channels above it.
  for (const uint32_t limit : {32768u, 65535u}) {
    const uint32_t step = limit == 32768u ? 131u : 1021u;
    const auto axis = [&](uint32_t i) { return i * step > limit ? limit : i * step; };
    const uint32_t points = limit / step + 2;
    for (uint32_t i = 0; i < points; ++i) {
      for (uint32_t j = 0; j < points; ++j) {
        for (uint32_t k = 0; k < points; ++k) {
          const Pixel16 pixel = {32768, static_cast<uint16_t>(axis(i)),
                                 static_cast<uint16_t>(axis(j)), static_cast<uint16_t>(axis(k))};
          Compare<Pixel16>(pixel, index++, mismatches);
        }
      }
    }
  }
  EXPECT_EQ(mismatches.count, 0) << "first: " << mismatches.first;
}

}  // namespace
}  // namespace huevane
