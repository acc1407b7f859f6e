// The kernels' worked examples: settings, a source pixel and the pixel the
// effect must make of it. One table, run by the colour engine's unit tests
// on the kernels themselves and by the effect tests through EffectMain.
#ifndef HUEVANE_TESTS_SUPPORT_KERNEL_EXAMPLES_H
#define HUEVANE_TESTS_SUPPORT_KERNEL_EXAMPLES_H

#include <array>
#include <cstdint>

#include "params/settings.h"

namespace huevane::test_support {

// Every parameter at the default DefineParams gives it: From and To white,
// Change "Hue", Change By "Setting To Color", tolerances 0.1, 1 and 1,
// softness 0.5.
inline constexpr ChangeSettings kDefaultSettings = {
    .from = {255, 255, 255, 255}, .to = {255, 255, 255, 255}, .change = kChangeHue,
    .changeBy = kChangeBySetting, .hueTolerance = 6554, .lightnessTolerance = 65536,
    .saturationTolerance = 65536, .softness = 32768, .viewMatte = false};

constexpr ChangeSettings RedToBlue() {
  ChangeSettings s = kDefaultSettings;
  s.from = {255, 255, 0, 0};
  s.to = {255, 0, 0, 255};
  return s;
}

constexpr ChangeSettings Matte(ChangeSettings s) {
  s.viewMatte = true;
  return s;
}

constexpr ChangeSettings HardEdge(ChangeSettings s) {
  s.softness = 0;
  return s;
}

// Hue 354.82352 shifted toward green (hue 120) by +125.17648: the hue
// difference and the pixel's distance are both taken across the seam.
constexpr ChangeSettings AcrossZeroToGreen() {
  ChangeSettings s = kDefaultSettings;
  s.from = {255, 255, 0, 22};
  s.to = {255, 0, 255, 0};
  s.hueTolerance = 8192;
  s.changeBy = kChangeByTransforming;
  return s;
}

// Hue 340 shifted by +40: the kernel hands hue 380 to the conversion.
constexpr ChangeSettings Hue340By40() {
  ChangeSettings s = kDefaultSettings;
  s.from = {255, 255, 0, 85};
  s.to = {255, 255, 85, 0};
  s.changeBy = kChangeByTransforming;
  return s;
}

// Black to white in hue and lightness; lightness tolerance 1/32, so grey
// 8192 (lightness 0.25) lies at distance exactly 1.
constexpr ChangeSettings BlackToWhite() {
  ChangeSettings s = kDefaultSettings;
  s.from = {255, 0, 0, 0};
  s.to = {255, 255, 255, 255};
  s.lightnessTolerance = 2048;
  s.change = kChangeHueLightness;
  return s;
}

struct KernelExample {
  const char* name;
  bool deep;  // 16-bit pixels (full scale 32768), else 8-bit
  ChangeSettings settings;
  std::array<uint16_t, 4> source;    // alpha, red, green, blue
  std::array<uint16_t, 4> expected;
};

inline constexpr KernelExample kKernelExamples[] = {
    {"red to blue: inside, amount clamped to 1", false, RedToBlue(), {255, 240, 30, 20}, {255, 19, 19, 240}},
    {"red to blue: source alpha kept", false, RedToBlue(), {128, 240, 30, 20}, {128, 19, 19, 240}},
    {"red to blue: near the edge, blended back toward the source", false, RedToBlue(), {255, 220, 60, 30}, {255, 50, 32, 198}},
    {"red to blue: far outside, unchanged", false, RedToBlue(), {255, 0, 255, 0}, {255, 0, 255, 0}},
    {"red to blue: transparent, unchanged", false, RedToBlue(), {0, 240, 30, 20}, {0, 240, 30, 20}},
    {"red to blue, softness 0: no blend inside", false, HardEdge(RedToBlue()), {255, 220, 60, 30}, {255, 29, 29, 220}},
    {"red to blue matte: level clamped to full scale", false, Matte(RedToBlue()), {255, 240, 30, 20}, {255, 255, 255, 255}},
    {"red to blue matte: grey level with the source alpha", false, Matte(RedToBlue()), {200, 220, 60, 30}, {200, 225, 225, 225}},
    {"red to blue matte: outside is opaque black", false, Matte(RedToBlue()), {200, 0, 255, 0}, {255, 0, 0, 0}},
    {"red to blue matte: transparent, unchanged", false, Matte(RedToBlue()), {0, 240, 30, 20}, {0, 240, 30, 20}},
    {"transforming: hue difference folded across 0/360", false, AcrossZeroToGreen(), {255, 255, 20, 0}, {255, 0, 255, 42}},
    {"transforming: hue 380 converts as 20", false, Hue340By40(), {255, 255, 0, 85}, {255, 255, 85, 0}},
    {"all defaults still change a colour", false, kDefaultSettings, {255, 240, 30, 20}, {255, 240, 19, 19}},
    {"all defaults: grey unchanged", false, kDefaultSettings, {255, 128, 128, 128}, {255, 128, 128, 128}},
    {"all defaults: black unchanged", false, kDefaultSettings, {255, 0, 0, 0}, {255, 0, 0, 0}},
    {"16-bit change: dist exactly 1 stays unchanged", true, BlackToWhite(), {32768, 8192, 8192, 8192}, {32768, 8192, 8192, 8192}},
    {"16-bit change: just inside, white blended back", true, BlackToWhite(), {32768, 8000, 8000, 8000}, {32768, 9160, 9160, 9160}},
    {"16-bit change: well inside, full-scale white", true, BlackToWhite(), {32768, 2000, 2000, 2000}, {32768, 32768, 32768, 32768}},
    {"16-bit change: transparent, unchanged", true, BlackToWhite(), {0, 2000, 7, 9}, {0, 2000, 7, 9}},
    {"16-bit matte: dist exactly 1 gives level 0 with the source alpha", true, Matte(BlackToWhite()), {20000, 8192, 8192, 8192}, {20000, 0, 0, 0}},
    {"16-bit matte: just outside is opaque black", true, Matte(BlackToWhite()), {20000, 8193, 8193, 8193}, {32768, 0, 0, 0}},
    {"16-bit matte: just inside", true, Matte(BlackToWhite()), {20000, 8000, 8000, 8000}, {20000, 1535, 1535, 1535}},
};

template <typename Pixel>
constexpr Pixel ToPixel(const std::array<uint16_t, 4>& channels) {
  using Channel = decltype(Pixel::alpha);
  return {static_cast<Channel>(channels[0]), static_cast<Channel>(channels[1]),
          static_cast<Channel>(channels[2]), static_cast<Channel>(channels[3])};
}

}  // namespace huevane::test_support

#endif  // HUEVANE_TESTS_SUPPORT_KERNEL_EXAMPLES_H
