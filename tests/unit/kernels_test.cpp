// Unit tests of the pixel kernels, with contexts derived from parameter
// values as a render derives them.
#include "colour/kernels.h"

#include <gtest/gtest.h>

#include "colour/change_context.h"
#include "tests/unit/default_settings.h"
#include "tests/unit/pixel_compare.h"

namespace huevane {
namespace {

// From red to blue, every other parameter at its default.
ChangeSettings RedToBlue() {
  ChangeSettings s = DefaultSettings();
  s.from = {255, 255, 0, 0};
  s.to = {255, 0, 0, 255};
  return s;
}

ChangeSettings Matte(ChangeSettings s) {
  s.viewMatte = true;
  return s;
}

// Hue 354.82352 shifted toward green (hue 120) by +125.17648.
ChangeSettings AcrossZeroToGreen() {
  ChangeSettings s = DefaultSettings();
  s.from = {255, 255, 0, 22};
  s.to = {255, 0, 255, 0};
  s.hueTolerance = 8192;
  s.changeBy = kChangeByTransforming;
  return s;
}

// Hue 340 shifted by +40: the kernel hands hue 380 to the conversion.
ChangeSettings Hue340By40() {
  ChangeSettings s = DefaultSettings();
  s.from = {255, 255, 0, 85};
  s.to = {255, 255, 85, 0};
  s.changeBy = kChangeByTransforming;
  return s;
}

// Black to white in hue and lightness; lightness tolerance 1/32, so grey
// 8192 (lightness 0.25) lies at distance exactly 1.
ChangeSettings BlackToWhite() {
  ChangeSettings s = DefaultSettings();
  s.from = {255, 0, 0, 0};
  s.to = {255, 255, 255, 255};
  s.lightnessTolerance = 2048;
  s.change = kChangeHueLightness;
  return s;
}

template <typename Pixel>
struct KernelCase {
  const char* name;
  ChangeSettings settings;
  int32_t (*kernel)(void*, int32_t, int32_t, Pixel*, Pixel*) noexcept;
  Pixel source;
  Pixel expected;
};

template <typename Pixel>
void RunCases(const KernelCase<Pixel>* begin, const KernelCase<Pixel>* end) {
  for (const KernelCase<Pixel>* c = begin; c != end; ++c) {
    SCOPED_TRACE(c->name);
    ChangeContext context = MakeChangeContext<Pixel>(c->settings);
    Pixel source = c->source;
    Pixel destination{1, 2, 3, 4};
    EXPECT_EQ(c->kernel(&context, 0, 0, &source, &destination), 0);
    EXPECT_EQ(destination, c->expected);
    EXPECT_EQ(source, c->source);
  }
}

TEST(Kernels8, ChangeAndMatteExamples) {
  const KernelCase<Pixel8> cases[] = {
      {"red to blue: inside, amount clamped to 1", RedToBlue(), ChangePixel8,
       {255, 240, 30, 20}, {255, 19, 19, 240}},
      {"red to blue: source alpha kept", RedToBlue(), ChangePixel8,
       {128, 240, 30, 20}, {128, 19, 19, 240}},
      {"red to blue: near the edge, blended back toward the source", RedToBlue(), ChangePixel8,
       {255, 220, 60, 30}, {255, 50, 32, 198}},
      {"red to blue: far outside, unchanged", RedToBlue(), ChangePixel8,
       {255, 0, 255, 0}, {255, 0, 255, 0}},
      {"red to blue matte: level clamped to full scale", Matte(RedToBlue()), MattePixel8,
       {255, 240, 30, 20}, {255, 255, 255, 255}},
      {"red to blue matte: grey level with the source alpha", Matte(RedToBlue()), MattePixel8,
       {200, 220, 60, 30}, {200, 225, 225, 225}},
      {"red to blue matte: outside is opaque black", Matte(RedToBlue()), MattePixel8,
       {200, 0, 255, 0}, {255, 0, 0, 0}},
      {"transforming: hue difference folded across 0/360", AcrossZeroToGreen(), ChangePixel8,
       {255, 255, 20, 0}, {255, 0, 255, 42}},
      {"transforming: hue 380 converts as 20", Hue340By40(), ChangePixel8,
       {255, 255, 0, 85}, {255, 255, 85, 0}},
      {"all defaults still change a colour", DefaultSettings(), ChangePixel8,
       {255, 240, 30, 20}, {255, 240, 19, 19}},
      {"all defaults: grey unchanged", DefaultSettings(), ChangePixel8,
       {255, 128, 128, 128}, {255, 128, 128, 128}},
      {"all defaults: black unchanged", DefaultSettings(), ChangePixel8,
       {255, 0, 0, 0}, {255, 0, 0, 0}},
  };
  RunCases(std::begin(cases), std::end(cases));
}

TEST(Kernels16, DistanceExactlyOneDiffersBetweenChangeAndMatte) {
  const KernelCase<Pixel16> cases[] = {
      {"change: dist exactly 1 stays unchanged", BlackToWhite(), ChangePixel16,
       {32768, 8192, 8192, 8192}, {32768, 8192, 8192, 8192}},
      {"change: just inside, white blended back", BlackToWhite(), ChangePixel16,
       {32768, 8000, 8000, 8000}, {32768, 9160, 9160, 9160}},
      {"change: well inside, full-scale white", BlackToWhite(), ChangePixel16,
       {32768, 2000, 2000, 2000}, {32768, 32768, 32768, 32768}},
      {"matte: dist exactly 1 gives level 0 with the source alpha", Matte(BlackToWhite()),
       MattePixel16, {20000, 8192, 8192, 8192}, {20000, 0, 0, 0}},
      {"matte: just outside is opaque black", Matte(BlackToWhite()), MattePixel16,
       {20000, 8193, 8193, 8193}, {32768, 0, 0, 0}},
      {"matte: just inside", Matte(BlackToWhite()), MattePixel16,
       {20000, 8000, 8000, 8000}, {20000, 1535, 1535, 1535}},
  };
  RunCases(std::begin(cases), std::end(cases));
}

TEST(Kernels, TransparentSourceCopiedBitForBit) {
  ChangeSettings allComponents = BlackToWhite();
  allComponents.change = kChangeAll;
  allComponents.changeBy = kChangeByTransforming;
  const ChangeSettings settings[] = {RedToBlue(), Matte(RedToBlue()), DefaultSettings(),
                                     allComponents};
  const Pixel8 sources8[] = {{0, 240, 30, 20}, {0, 255, 0, 0}, {0, 0, 0, 0}, {0, 128, 128, 128}};
  const Pixel16 sources16[] = {
      {0, 8000, 8000, 8000}, {0, 65535, 1, 32768}, {0, 0, 0, 0}, {0, 32768, 16384, 0}};
  for (const ChangeSettings& s : settings) {
    ChangeContext context8 = MakeChangeContext<Pixel8>(s);
    ChangeContext context16 = MakeChangeContext<Pixel16>(s);
    for (const Pixel8& source : sources8) {
      for (PixelFunc8 kernel : {PixelFunc8{ChangePixel8}, PixelFunc8{MattePixel8}}) {
        Pixel8 input = source;
        Pixel8 destination{9, 9, 9, 9};
        kernel(&context8, 0, 0, &input, &destination);
        EXPECT_EQ(destination, source);
      }
    }
    for (const Pixel16& source : sources16) {
      for (PixelFunc16 kernel : {PixelFunc16{ChangePixel16}, PixelFunc16{MattePixel16}}) {
        Pixel16 input = source;
        Pixel16 destination{9, 9, 9, 9};
        kernel(&context16, 0, 0, &input, &destination);
        EXPECT_EQ(destination, source);
      }
    }
  }
}

}  // namespace
}  // namespace huevane
