// Unit tests of the context a render derives from its parameter values.
#include "colour/change_context.h"

#include <gtest/gtest.h>

#include "tests/unit/default_settings.h"

namespace huevane {
namespace {

// Builds contexts with MakeChangeContext and checks the factors, deltas and flags in them. Tests
// start from DefaultSettings and overwrite just the fields under test, so the other inputs stay at
// their defaults; most run a table whose row name SCOPED_TRACE adds to a failure. Floats are
// compared exactly, so a changed rounding step fails just as a changed formula does.
// HasEmptyTolerance is asked about the settings directly, with no context built.
TEST(ChangeContext, FactorsFromTolerancesAndSoftness) {
  struct Case {
    const char* name;
    Fixed hueTolerance, lightnessTolerance, softness;
    bool viewMatte;
    ChangeContext (*make)(const ChangeSettings&) noexcept;  // for the output's depth
    float hueFactor, lightnessFactor, softnessFactor;
  };
  constexpr auto k8Bit = &MakeChangeContext<Pixel8>;
  constexpr auto k16Bit = &MakeChangeContext<Pixel16>;
  // In these Fixed values 65536 is 1.0. The hue factor is 1 / (180 * tolerance): 8192 is 1/8 and
  // gives 8 / 180 = 0.0444. The lightness factor is 0.125 / tolerance, so 1/32 gives 4. Softness
  // gains one unit before it is inverted: 32768 gives 65536 / 32769 = 1.999939, and 0 gives 65536
  // rather than a division by zero. The matte view multiplies this by full scale, 255 or 32768.
  const Case cases[] = {
      {"defaults", 6554, 65536, 32768, false, k8Bit, 0.055552166f, 0.125f, 1.999939f},
      {"defaults, 8-bit matte", 6554, 65536, 32768, true, k8Bit, 0.055552166f, 0.125f,
       509.98444f},
      {"defaults, 16-bit matte", 6554, 65536, 32768, true, k16Bit, 0.055552166f, 0.125f,
       65534.0f},
      {"lightness tolerance 1/32", 6554, 2048, 32768, false, k8Bit, 0.055552166f, 4.0f,
       1.999939f},
      {"hue tolerance 1/8", 8192, 65536, 32768, false, k8Bit, 0.044444446f, 0.125f,
       1.999939f},
      {"softness 0 is one unit: a hard edge", 6554, 65536, 0, false, k8Bit, 0.055552166f,
       0.125f, 65536.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChangeSettings s = DefaultSettings();
    s.hueTolerance = c.hueTolerance;
    s.lightnessTolerance = c.lightnessTolerance;
    s.softness = c.softness;
    s.viewMatte = c.viewMatte;
    const ChangeContext context = c.make(s);
    EXPECT_EQ(context.hueFactor, c.hueFactor);
    EXPECT_EQ(context.lightnessFactor, c.lightnessFactor);
    // No row sets the saturation tolerance, so one expected value serves them all.
    EXPECT_EQ(context.saturationFactor, 0.125f);
    EXPECT_EQ(context.softnessFactor, c.softnessFactor);
  }
}

TEST(ChangeContext, HueDifferenceTakesTheShorterWay) {
  struct Case {
    const char* name;
    Pixel8 from, to;
    float deltaH;
  };
  const Pixel8 red{255, 255, 0, 0}, cyan{255, 0, 255, 255};
  const Pixel8 hue10{255, 240, 40, 0}, hue350{255, 240, 0, 40};
  // The difference to - from moves by 360 only when it lies beyond 180 either way: 10 - 350 = -340
  // becomes 20. Exactly 180 and -180 stay, so the sign there depends on which colour comes first.
  const Case cases[] = {
      {"red to cyan: +180 kept", red, cyan, 180.0f},
      {"cyan to red: -180 kept", cyan, red, -180.0f},
      {"350 to 10 wraps up to +20", hue350, hue10, 20.0f},
      {"10 to 350 wraps down to -20", hue10, hue350, -20.0f},
      {"354.82352 to 120", {255, 255, 0, 22}, {255, 0, 255, 0}, 125.17648f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChangeSettings s = DefaultSettings();
    s.from = c.from;
    s.to = c.to;
    EXPECT_EQ(MakeChangeContext<Pixel8>(s).deltaH, c.deltaH);
  }
}

TEST(ChangeContext, LightnessAndSaturationDeltas) {
  ChangeSettings s = DefaultSettings();
  // Black has hue, lightness and saturation 0, so the deltas are red's own values.
  s.from = {255, 0, 0, 0};
  s.to = {0, 255, 0, 0};  // alpha of the colours plays no part
  const ChangeContext context = MakeChangeContext<Pixel8>(s);
  EXPECT_EQ(context.deltaH, 0.0f);
  EXPECT_EQ(context.deltaL, 0.5f);
  EXPECT_EQ(context.deltaS, 1.0f);
  EXPECT_EQ(context.from.l, 0.0f);
  EXPECT_EQ(context.to.s, 1.0f);
}

TEST(ChangeContext, FlagsFromChangeAndChangeBy) {
  struct Case {
    const char* name;
    int32_t change, changeBy;
    bool viewMatte;
    bool changeLightness, changeSaturation, transforming;
  };
  // The matte row repeats the choices of the "all, transforming" row, so viewMatte alone accounts
  // for the cleared flags.
  const Case cases[] = {
      {"hue, setting", kChangeHue, kChangeBySetting, false, false, false, false},
      {"hue and lightness", kChangeHueLightness, kChangeBySetting, false, true, false, false},
      {"hue and saturation", kChangeHueSaturation, kChangeBySetting, false, false, true, false},
      {"all, transforming", kChangeAll, kChangeByTransforming, false, true, true, true},
      {"unknown change: hue only", 9, kChangeByTransforming, false, false, false, true},
      {"unknown change by: setting", kChangeHue, 3, false, false, false, false},
      {"matte view sets no flag", kChangeAll, kChangeByTransforming, true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChangeSettings s = DefaultSettings();
    s.change = c.change;
    s.changeBy = c.changeBy;
    s.viewMatte = c.viewMatte;
    const ChangeContext context = MakeChangeContext<Pixel8>(s);
    EXPECT_EQ(context.changeLightness, c.changeLightness);
    EXPECT_EQ(context.changeSaturation, c.changeSaturation);
    EXPECT_EQ(context.transforming, c.transforming);
  }
}

TEST(ChangeContext, EmptyTolerance) {
  struct Case {
    const char* name;
    Fixed hue, lightness, saturation;
    bool empty;
  };
  // A single tolerance at or below 0 makes the whole selection empty; 1, which is 1/65536, is
  // already enough to avoid that.
  const Case cases[] = {
      {"defaults", 6554, 65536, 65536, false},
      {"smallest positive tolerances", 1, 1, 1, false},
      {"hue 0", 0, 65536, 65536, true},
      {"lightness 0", 6554, 0, 65536, true},
      {"saturation 0", 6554, 65536, 0, true},
      {"negative counts as 0", 6554, 65536, -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChangeSettings s = DefaultSettings();
    s.hueTolerance = c.hue;
    s.lightnessTolerance = c.lightness;
    s.saturationTolerance = c.saturation;
    EXPECT_EQ(HasEmptyTolerance(s), c.empty);
  }
}

}  // namespace
}  // namespace huevane
