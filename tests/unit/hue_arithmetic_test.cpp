// The float steps of HueOf against the double steps they replace, bit for
// bit: the reciprocal of every chroma a pixel can have (8- and 16-bit, up to
// 65535), and the hue of every numerator for small chromas and of the
// extreme and a spread of numerators for every larger one, in all three
// sextant offsets.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>

#include "colour/hls.h"

namespace huevane {
namespace {

constexpr int32_t kLargestChroma = 65535;

// The hue as computed in double, rounded to float after every step.
float HueInDouble(int32_t chroma, int32_t numerator, int32_t offset) {
  const float reciprocal = static_cast<float>(1.0 / chroma);
  const float t = static_cast<float>(numerator) * reciprocal;
  const float sextant = static_cast<float>(static_cast<double>(t) + offset);
  float h = static_cast<float>(static_cast<double>(sextant) * 60.0);
  if (h < 0.0f) h = static_cast<float>(static_cast<double>(h) + 360.0);
  return h;
}

TEST(HueArithmetic, FloatReciprocalMatchesRoundedDoubleForEveryChroma) {
  long mismatches = 0;
  for (int32_t c = 1; c <= kLargestChroma; ++c) {
    const float single = 1.0f / static_cast<float>(c);
    const float viaDouble = static_cast<float>(1.0 / c);
    mismatches += std::bit_cast<uint32_t>(single) != std::bit_cast<uint32_t>(viaDouble);
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(HueArithmetic, HueOfMatchesDoubleSteps) {
  long checked = 0, mismatches = 0;
  int32_t firstChroma = 0, firstNumerator = 0, firstOffset = 0;
  const auto check = [&](int32_t chroma, int32_t numerator) {
    for (int32_t offset : {0, 2, 4}) {
      const detail::ChannelOrder order{chroma, 0, numerator, offset};
      const float expected = HueInDouble(chroma, numerator, offset);
      ++checked;
      if (std::bit_cast<uint32_t>(detail::HueOf(order)) != std::bit_cast<uint32_t>(expected) &&
          mismatches++ == 0) {
        firstChroma = chroma;
        firstNumerator = numerator;
        firstOffset = offset;
      }
    }
  };
  for (int32_t chroma = 1; chroma <= kLargestChroma; ++chroma) {
    if (chroma <= 1024) {
      for (int32_t n = -chroma; n <= chroma; ++n) check(chroma, n);
    } else {
      for (int32_t n : {0, 1, 2, 3, chroma / 3, chroma / 2, chroma - 2, chroma - 1, chroma}) {
        check(chroma, n);
        check(chroma, -n);
      }
      for (int32_t n = chroma % 97; n < chroma; n += 97) check(chroma, n - chroma / 2);
    }
  }
  EXPECT_EQ(mismatches, 0) << "first at chroma " << firstChroma << ", numerator "
                           << firstNumerator << ", offset " << firstOffset;
  EXPECT_GT(checked, 10'000'000);
  // A grey has hue 0, whatever the rest of the order says.
  EXPECT_EQ(std::bit_cast<uint32_t>(detail::HueOf({0, 200, 0, 4})), 0u);
}

}  // namespace
}  // namespace huevane
