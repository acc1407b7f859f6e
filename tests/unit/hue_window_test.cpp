// The hue window lets the kernels rule out pixels without the hue's
// division. It must never change an output.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "colour/change_context.h"
#include "colour/hue_term.h"
#include "colour/hue_window.h"
#include "colour/kernels.h"
#include "tests/unit/default_settings.h"

namespace huevane {
namespace {

struct WindowCase {
  const char* name;
  Pixel8 from;
  Fixed hueTolerance;
  Fixed lightnessTolerance;
  bool enabled;    // whether the window can be used at all
  bool spansNext;  // whether it goes on into a second sextant
};

// From colours in every sextant and near a sextant's edge, with tolerances
// from narrow to one that spans more than a sextant.
const WindowCase kCases[] = {
    {"orange_narrow", {255, 230, 120, 20}, 1328, 65536, true, false},
    {"orange_tenth", {255, 230, 120, 20}, 6554, 65536, true, false},
    {"orange_wide", {255, 230, 120, 20}, 30000, 65536, false, false},
    {"yellow_green", {255, 150, 220, 30}, 3000, 20000, true, false},
    {"green_cyan", {255, 20, 200, 120}, 3000, 65536, true, false},
    {"cyan_blue", {255, 10, 120, 210}, 3000, 65536, true, false},
    {"blue_magenta", {255, 120, 40, 220}, 3000, 65536, true, false},
    {"magenta_red", {255, 220, 30, 110}, 3000, 65536, true, false},
    {"near_yellow", {255, 250, 248, 10}, 1000, 65536, true, true},
    {"pure_red", {255, 255, 0, 0}, 1000, 65536, true, true},
    {"white_default", {255, 255, 255, 255}, 6554, 65536, true, true},
    {"pure_green", {255, 0, 255, 0}, 6554, 65536, true, true},
    {"pure_blue", {255, 0, 0, 255}, 6554, 20000, true, true},
    {"cyan", {255, 0, 255, 255}, 3000, 65536, true, true},
    {"red_wide", {255, 255, 0, 0}, 30000, 65536, false, false},
    // Narrower than the margin kept from a sextant's edge, on the edge.
    {"blue_finest", {255, 0, 0, 128}, 1, 65536, true, true},
    {"yellow_finest", {255, 255, 255, 0}, 1, 65536, true, true},
};

void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

ChangeSettings SettingsFor(const WindowCase& c) {
  ChangeSettings settings = DefaultSettings();
  settings.from = c.from;
  settings.hueTolerance = c.hueTolerance;
  settings.lightnessTolerance = c.lightnessTolerance;
  return settings;
}

template <typename Pixel>
using Kernel = int32_t (*)(void*, int32_t, int32_t, Pixel*, Pixel*);

// Counts the pixels whose output differs from the kernel's without the
// window: with it, and from the kernel compiled for the window, which the
// render passes to the host.
struct Comparer {
  Kernel<Pixel8> kernel;
  Kernel<Pixel8> compiledForWindow;
  ChangeContext with;
  ChangeContext without;
  uint64_t differences = 0;
  void operator()(Pixel8 source) {
    Pixel8 expected, a, b;
    kernel(&without, 0, 0, &source, &expected);
    kernel(&with, 0, 0, &source, &a);
    compiledForWindow(&with, 0, 0, &source, &b);
    differences += std::memcmp(&a, &expected, sizeof(Pixel8)) != 0 ||
                   std::memcmp(&b, &expected, sizeof(Pixel8)) != 0;
  }
};

Comparer MakeComparer(const ChangeSettings& settings) {
  const ChangeContext with = MakeChangeContext<Pixel8>(settings);
  Comparer comparer{settings.viewMatte ? MattePixel8 : ChangePixel8,
                            settings.viewMatte ? MattePixel8For(with) : ChangePixel8For(with),
                            with, with, 0};
  comparer.without.hueWindow.sextant = HueWindow::kDisabled;
  return comparer;
}

class HueWindowTest : public testing::TestWithParam<WindowCase> {};

TEST_P(HueWindowTest, EnabledOnlyWhenTheToleranceFitsInTwoNeighbouringSextants) {
  const WindowCase& c = GetParam();
  const HueWindow window = MakeChangeContext<Pixel8>(SettingsFor(c)).hueWindow;
  EXPECT_EQ(window.sextant != HueWindow::kDisabled, c.enabled);
  if (c.enabled) {
    EXPECT_EQ(window.spansNext, c.spansNext);
  }
}

TEST_P(HueWindowTest, EveryEightBitColourComesOutAsWithoutTheWindow) {
  ChangeSettings settings = SettingsFor(GetParam());
  for (bool matte : {false, true}) {
    settings.viewMatte = matte;
    auto compare = MakeComparer(settings);
    for (int r = 0; r < 256; ++r) {
      for (int g = 0; g < 256; ++g) {
        for (int b = 0; b < 256; ++b) {
          compare(Pixel8{255, static_cast<uint8_t>(r), static_cast<uint8_t>(g),
                         static_cast<uint8_t>(b)});
        }
      }
    }
    EXPECT_EQ(compare.differences, 0u) << (matte ? "matte" : "change");
  }
}

// What the window claims: a pixel it rules out has a hue term above 1, so
// its distance is above 1 whatever its lightness and saturation. Checked on
// every 8-bit colour, on a grid of 16-bit ones, and, for every 16-bit
// chroma, on the hues nearest every sextant's edges and on the pixels of the
// window's sextants whose numerators lie just inside and outside the
// window's bounds.
TEST_P(HueWindowTest, RulesOutOnlyHuesWhoseTermIsAboveOne) {
  const ChangeContext context = MakeChangeContext<Pixel8>(SettingsFor(GetParam()));
  const HueWindow& window = context.hueWindow;
  if (window.sextant == HueWindow::kDisabled) GTEST_SKIP() << "no window for this tolerance";
  uint64_t ruledOut = 0, wrong = 0;
  const auto check = [&](const auto& pixel) {
    if (!RulesOut(window, pixel)) return;
    ++ruledOut;
    const float hue = detail::HueOf(detail::OrderChannels(pixel));
    wrong += !(detail::HueTerm(context.from.h, hue, context.hueFactor) > 1.0f);
  };
  for (int r = 0; r < 256; ++r) {
    for (int g = 0; g < 256; ++g) {
      for (int b = 0; b < 256; ++b) {
        check(Pixel8{255, static_cast<uint8_t>(r), static_cast<uint8_t>(g), static_cast<uint8_t>(b)});
      }
    }
  }
  for (int r = 0; r <= 65535; r += 521) {
    for (int g = 0; g <= 65535; g += 521) {
      for (int b = 0; b <= 65535; b += 521) {
        check(Pixel16{32768, static_cast<uint16_t>(r), static_cast<uint16_t>(g),
                      static_cast<uint16_t>(b)});
      }
    }
  }
  // A 16-bit pixel of the given sextant with the given chroma and numerator.
  const auto pixelOf = [](int32_t sextant, int32_t chroma, int32_t n, int32_t min) {
    const SextantChannels roles = ChannelsOf(sextant);
    uint16_t channels[4] = {32768, 0, 0, 0};
    channels[roles.max] = static_cast<uint16_t>(min + chroma);
    channels[roles.plus] = static_cast<uint16_t>(n >= 0 ? min + n : min);
    channels[roles.minus] = static_cast<uint16_t>(n >= 0 ? min : min - n);
    return Pixel16{channels[0], channels[1], channels[2], channels[3]};
  };
  // The hues nearest every sextant's edges, at every 16-bit chroma.
  for (int32_t sextant = 0; sextant < 6; ++sextant) {
    const int32_t sign = (sextant & 1) != 0 ? -1 : 1;
    for (int32_t chroma = 1; chroma <= 65535; ++chroma) {
      for (int32_t magnitude : {1, 2, chroma - 1, chroma}) {
        if (magnitude <= 0 || (sign < 0 && magnitude == chroma)) continue;
        check(pixelOf(sextant, chroma, sign * magnitude, 0));
      }
    }
  }
  for (int part = 0; part < (window.spansNext ? 2 : 1); ++part) {
    const int32_t sextant = part == 0 ? window.sextant : NextSextant(window.sextant);
    const bool negative = (sextant & 1) != 0;
    for (int32_t chroma = 1; chroma <= 65535; ++chroma) {
      for (int64_t bound : {window.low[part], window.high[part]}) {
        const auto centre = static_cast<int32_t>(
            std::lround(static_cast<double>(bound) * kBoundUnit * static_cast<double>(chroma)));
        for (int32_t n = centre - 3; n <= centre + 3; ++n) {
          if ((negative ? n >= 0 : n < 0) || std::abs(n) > chroma) continue;
          for (int32_t min : {0, 1000, 65535 - chroma}) {
            check(pixelOf(sextant, chroma, n, min));
          }
        }
      }
    }
  }
  EXPECT_EQ(wrong, 0u) << "of " << ruledOut << " pixels ruled out";
  EXPECT_GT(ruledOut, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, HueWindowTest, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace huevane
