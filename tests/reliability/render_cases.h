// Render settings and frames shared by the reliability tests: a handful of
// parameter sets that between them take every path of the render (change
// and matte kernels, both depths, setting and transforming, the copy and
// fill shortcuts), and frames of seeded noise with colours near the From
// colour so that every kernel branch is reached.
#ifndef HUEVANE_TESTS_RELIABILITY_RENDER_CASES_H
#define HUEVANE_TESTS_RELIABILITY_RENDER_CASES_H

#include <cstdint>
#include <span>

#include "tests/effect/effect_fixture.h"
#include "tests/support/image_compare.h"
#include "tests/support/random.h"

namespace huevane::test {

struct RenderCase {
  const char* name;
  Depth depth;
  ChangeSettings settings;
};

inline constexpr Pixel8 kOrange = {255, 240, 120, 20};
inline constexpr Pixel8 kBlue = {255, 20, 60, 230};

constexpr ChangeSettings Settings(Pixel8 from, Pixel8 to, int32_t change, int32_t changeBy, Fixed hue,
                                  Fixed lightness, Fixed saturation, Fixed softness, bool matte) {
  return {.from = from, .to = to, .change = change, .changeBy = changeBy, .hueTolerance = hue,
          .lightnessTolerance = lightness, .saturationTolerance = saturation, .softness = softness,
          .viewMatte = matte};
}

// Columns of Settings: From, To, Change, Change By, hue, lightness and
// saturation tolerance, softness (Fixed), matte view.
inline constexpr RenderCase kRenderCases[] = {
    {"8-bit set hue", Depth::k8, Settings(kOrange, kBlue, kChangeHue, kChangeBySetting, 9000, 65536, 65536, 32768, false)},
    {"16-bit set all", Depth::k16, Settings(kOrange, kBlue, kChangeAll, kChangeBySetting, 20000, 30000, 40000, 10000, false)},
    {"8-bit shift hue and lightness", Depth::k8, Settings(kOrange, kBlue, kChangeHueLightness, kChangeByTransforming, 30000, 65536, 65536, 65536, false)},
    {"16-bit shift hue and saturation", Depth::k16, Settings(kBlue, kOrange, kChangeHueSaturation, kChangeByTransforming, 12000, 65536, 20000, 0, false)},
    {"8-bit matte", Depth::k8, Settings(kOrange, kBlue, kChangeHue, kChangeBySetting, 25000, 65536, 65536, 32768, true)},
    {"16-bit matte", Depth::k16, Settings(kBlue, kOrange, kChangeAll, kChangeBySetting, 25000, 50000, 65536, 4000, true)},
    {"8-bit zero tolerance copies", Depth::k8, Settings(kOrange, kBlue, kChangeHue, kChangeBySetting, 0, 65536, 65536, 32768, false)},
    {"16-bit zero tolerance fills", Depth::k16, Settings(kOrange, kBlue, kChangeHue, kChangeBySetting, 6554, 0, 65536, 32768, true)},
};

inline void Apply(Host& host, const RenderCase& c) { ApplySettings(host, c.settings); }

// Seeded noise of width x height with padded rows and an extent one pixel in
// from each side; about a third of the pixels lie near `near`, one in seven
// is transparent.
inline Image NoiseFrame(Depth depth, int width, int height, uint32_t seed, Pixel8 near) {
  Image image(width, height, depth, 12);
  test_support::Lcg random{seed * 2654435761u + 1};
  auto next = [&random] { return random.Next(); };
  auto jitter = [&](uint8_t base) {
    const int v = base + static_cast<int>(next() % 41) - 20;
    return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
  };
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const uint32_t kind = next() % 21;
      Pixel8 p{};
      if (kind < 7) {
        p = {static_cast<uint8_t>(next()), jitter(near.red), jitter(near.green), jitter(near.blue)};
      } else {
        p = {static_cast<uint8_t>(next()), static_cast<uint8_t>(next()), static_cast<uint8_t>(next()),
             static_cast<uint8_t>(next())};
      }
      if (kind % 7 == 3) p.alpha = 0;
      if (depth == Depth::k16) {
        // Spread over the whole 0..32768 scale, not just multiples of 128.
        auto deep = [&](uint8_t v) { return static_cast<uint16_t>(v * 32768 / 255 - (v ? next() % 64 : 0)); };
        image.At16(x, y) = {deep(p.alpha), deep(p.red), deep(p.green), deep(p.blue)};
      } else {
        image.At8(x, y) = p;
      }
    }
  }
  image.SetExtent({1, 1, width - 1, height - 1});
  return image;
}

using test_support::SameBytes;

}  // namespace huevane::test

#endif  // HUEVANE_TESTS_RELIABILITY_RENDER_CASES_H
