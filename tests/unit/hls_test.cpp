// Unit tests of the HLS conversion. Expected floats are written as the
// shortest decimal that reads back to the same single, so EXPECT_EQ compares
// them bit for bit.
#include "colour/hls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>

#include "tests/support/pixel_compare.h"

namespace huevane {
namespace {

// Checks the 8- and 16-bit conversions in two ways: against tables of exact results for each
// direction, and by sending colours to HLS and back. The round trips cover every 8-bit colour and
// a 16-bit sample; CheckRoundTrip gathers their outcome in a RoundTripResult that the test asserts
// on once after its loops. Pixels are written alpha first, then red, green and blue, with full
// scale 255 for 8 bits and 32768 for 16.
void ExpectHls(HlsColor actual, HlsColor expected) {
  EXPECT_EQ(actual.h, expected.h);
  EXPECT_EQ(actual.l, expected.l);
  EXPECT_EQ(actual.s, expected.s);
}

TEST(RgbToHls8, ConvertsToExactFloats) {
  struct Case {
    const char* name;
    Pixel8 pixel;
    HlsColor expected;
  };
  // The tie rows pin which branch wins when two channels share the maximum. For 200, 200, 50 the
  // green branch gives (50 - 200) / 150 + 2 = 1 sextant, or 60 degrees. For 250, 250, 255 rounding
  // lifts the saturation just over 1 and it is not clamped, so code that uses it must accept such
  // values.
  const Case cases[] = {
      {"pure red", {255, 255, 0, 0}, {0.0f, 0.5f, 1.0f}},
      {"pure green", {255, 0, 255, 0}, {120.0f, 0.5f, 1.0f}},
      {"pure blue", {255, 0, 0, 255}, {240.0f, 0.5f, 1.0f}},
      {"black", {255, 0, 0, 0}, {0.0f, 0.0f, 0.0f}},
      {"white", {255, 255, 255, 255}, {0.0f, 1.0f, 0.0f}},
      {"grey: hue and saturation 0", {255, 128, 128, 128}, {0.0f, 0.5019608f, 0.0f}},
      {"r = g > b: green maximum branch", {255, 200, 200, 50}, {60.0f, 0.4901961f, 0.59999996f}},
      {"r = b > g: blue maximum branch", {255, 200, 50, 200}, {300.0f, 0.4901961f, 0.59999996f}},
      {"g = b > r: blue maximum, r <= g", {255, 50, 200, 200}, {180.0f, 0.4901961f, 0.59999996f}},
      {"red maximum, hue wraps below 0", {255, 255, 0, 128}, {329.88235f, 0.5f, 1.0f}},
      {"saturation slightly above 1", {255, 250, 250, 255}, {240.0f, 0.9901961f, 1.0000031f}},
      {"alpha plays no part", {0, 255, 0, 0}, {0.0f, 0.5f, 1.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectHls(RgbToHls8(c.pixel), c.expected);
  }
}

TEST(RgbToHls16, ConvertsToExactFloats) {
  struct Case {
    const char* name;
    Pixel16 pixel;
    HlsColor expected;
  };
  // Full scale is 32768 here, so orange's hue is 16384 / 32768 * 60 = 30. In the last row -4900 /
  // 29900 * 60 is about -9.83, which wraps to 350.17.
  const Case cases[] = {
      {"orange", {32768, 32768, 16384, 0}, {30.0f, 0.5f, 1.0f}},
      {"grey", {32768, 8192, 8192, 8192}, {0.0f, 0.25f, 0.0f}},
      {"full-scale white", {32768, 32768, 32768, 32768}, {0.0f, 1.0f, 0.0f}},
      {"red maximum, hue wraps below 0", {32768, 30000, 100, 5000},
       {350.16724f, 0.45928955f, 0.99335545f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectHls(RgbToHls16(c.pixel), c.expected);
  }
}

TEST(HlsToRgb, ConvertsWithTruncationAndHueWrap) {
  struct Case8 {
    const char* name;
    HlsColor hls;
    Pixel8 expected;
  };
  // Channels are truncated, not rounded: 0.5 * 255 = 127.5 gives 127. In the negative row the two
  // levels are 0.375 and 0.125, or 95.6 and 31.9 after scaling, hence 95 and 31.
  const Case8 cases8[] = {
      {"hue above 360 wraps once", {480.0f, 0.5f, 1.0f}, {255, 0, 255, 0}},
      {"negative hue wraps once", {-60.0f, 0.25f, 0.5f}, {255, 95, 31, 95}},
      {"saturation 0 gives the grey", {123.0f, 0.5f, 0.0f}, {255, 127, 127, 127}},
  };
  for (const Case8& c : cases8) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HlsToRgb8(c.hls), c.expected);
  }
  // Here the levels are 0.875 and 0.625. Blue takes the upper one, 28672, and red the lower,
  // 20480; green lies on the falling segment at 0.625 + 0.25 * 40 / 60 = 0.79167, which truncates
  // to 25941.
  EXPECT_EQ(HlsToRgb16({200.0f, 0.75f, 0.5f}), (Pixel16{32768, 20480, 25941, 28672}));
}

TEST(HlsRoundTrip, KnownColoursComeBackAsTheyDo) {
  struct Case8 {
    const char* name;
    Pixel8 pixel;
    Pixel8 expected;
  };
  // A value that lands just under an integer loses one to truncation, as blue 128 does when it
  // returns as 127. Alpha is not carried through HLS, so 7 comes back as 255.
  const Case8 cases8[] = {
      {"blue one off", {255, 255, 0, 128}, {255, 255, 0, 127}},
      {"green and blue one off", {255, 240, 30, 20}, {255, 240, 29, 19}},
      {"alpha becomes full scale", {7, 255, 0, 0}, {255, 255, 0, 0}},
  };
  for (const Case8& c : cases8) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HlsToRgb8(RgbToHls8(c.pixel)), c.expected);
  }

  struct Case16 {
    const char* name;
    Pixel16 pixel;
    Pixel16 expected;
  };
  const Case16 cases16[] = {
      {"orange exact", {32768, 32768, 16384, 0}, {32768, 32768, 16384, 0}},
      {"full-scale white exact", {32768, 32768, 32768, 32768}, {32768, 32768, 32768, 32768}},
      {"blue one off", {32768, 30000, 100, 5000}, {32768, 30000, 100, 4999}},
  };
  for (const Case16& c : cases16) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HlsToRgb16(RgbToHls16(c.pixel)), c.expected);
  }
}

TEST(HueToChannel, WrapsOnceAndPicksTheSegment) {
  struct Case {
    const char* name;
    float h;
    float expected;
  };
  const float m1 = 0.25f;
  const float m2 = 0.75f;
  // With these levels both slopes reach 0.25 + 0.5 * 30 / 60 = 0.5 exactly, at 30 and at 210. The
  // rows at 60 and 240 fix which side of a boundary owns it: 60 already belongs to m2, 240 to m1.
  const Case cases[] = {
      {"360 falls to the last segment", 360.0f, m1},
      {"-360 wraps to 0", -360.0f, m1},
      {"420 wraps to 60", 420.0f, m2},
      {"rising segment", 30.0f, 0.5f},
      {"falling segment", 210.0f, 0.5f},
      {"179.99 still m2", 179.99f, m2},
      {"240 is m1", 240.0f, m1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HueToChannel(m1, m2, c.h), c.expected);
  }
}

// Worst channel error of round trips, and the first colour that broke the
// rules: greys come back exactly, alpha is full scale, no channel is above
// full scale or further off than the allowed error.
struct RoundTripResult {
  int worst = 0;
  long failures = 0;
  std::string firstFailure;
};

// The conversions are template arguments, and noexcept is part of their type, so a function
// without it would not match. Results add up in the caller's object across calls, so each test
// needs a fresh one.
template <typename Pixel, HlsColor (*Convert)(Pixel) noexcept,
          Pixel (*ConvertBack)(HlsColor) noexcept>
void CheckRoundTrip(uint32_t r, uint32_t g, uint32_t b, int maxError, RoundTripResult& result) {
  using Channel = typename PixelTraits<Pixel>::Channel;
  constexpr int32_t M = PixelTraits<Pixel>::kFullScale;
  const Pixel pixel{static_cast<Channel>(M), static_cast<Channel>(r), static_cast<Channel>(g),
                    static_cast<Channel>(b)};
  const Pixel back = ConvertBack(Convert(pixel));
  // The channels promote to int before the subtraction, so a negative difference does not wrap
  // around.
  const int error = std::max({std::abs(back.red - pixel.red), std::abs(back.green - pixel.green),
                              std::abs(back.blue - pixel.blue)});
  result.worst = std::max(result.worst, error);
  const bool grey = r == g && g == b;
  // A grey must be exact even when maxError is 1. The upper bounds matter for 16-bit pixels, whose
  // channels can hold values above 32768.
  const bool ok = error <= maxError && !(grey && error != 0) && back.alpha == M &&
                  back.red <= M && back.green <= M && back.blue <= M;
  // The counter goes up only for a failing colour, and only the first one builds text, which keeps
  // millions of failures from flooding the output.
  if (!ok && result.failures++ == 0) {
    std::ostringstream text;
    PrintTo(pixel, &text);
    text << " came back as ";
    PrintTo(back, &text);
    result.firstFailure = text.str();
  }
}

constexpr auto Check8 = CheckRoundTrip<Pixel8, RgbToHls8, HlsToRgb8>;
constexpr auto Check16 = CheckRoundTrip<Pixel16, RgbToHls16, HlsToRgb16>;

TEST(HlsRoundTrip, Every8BitColourWithinOne) {
  RoundTripResult result;
  for (uint32_t r = 0; r < 256; ++r) {
    for (uint32_t g = 0; g < 256; ++g) {
      for (uint32_t b = 0; b < 256; ++b) Check8(r, g, b, 1, result);
    }
  }
  EXPECT_EQ(result.failures, 0) << "first: " << result.firstFailure;
  // At least one colour must really be one off, so a conversion that became exact would fail here
  // too.
  EXPECT_EQ(result.worst, 1);
}

TEST(HlsRoundTrip, Dense16BitSampleWithinOne) {
  RoundTripResult result;
  // Every grey, and a lattice whose prime step meets many residues, with
  // full scale added to each axis.
  for (uint32_t v = 0; v <= 32768; ++v) Check16(v, v, v, 0, result);
  constexpr uint32_t kStep = 131;
  const auto axis = [](uint32_t i) { return i * kStep > 32768 ? 32768 : i * kStep; };
  // 32768 / 131 is 250, so the indexes run to 251: index 250 gives 32750, and 251 would give 32881
  // and is cut to 32768. That makes 252 points on each axis, about 16 million colours.
  const uint32_t points = 32768 / kStep + 2;
  for (uint32_t i = 0; i < points; ++i) {
    for (uint32_t j = 0; j < points; ++j) {
      for (uint32_t k = 0; k < points; ++k) Check16(axis(i), axis(j), axis(k), 1, result);
    }
  }
  EXPECT_EQ(result.failures, 0) << "first: " << result.firstFailure;
}

}  // namespace
}  // namespace huevane
