// The RenderFrame command through EffectMain, on 8- and 16-bit frames: pixel
// results of the kernels, the copy and fill shortcuts and when they must not
// be taken, and the hue difference across the 0/360 seam.
#include <thread>

#include "tests/effect/effect_fixture.h"
#include "tests/support/kernel_examples.h"

namespace huevane::test {
namespace {

// --- Parameter settings, each on top of the defaults -----------------------

void RedToBlue(Host& h) {
  SetColour(h, kSlotFrom, {255, 255, 0, 0});
  SetColour(h, kSlotTo, {255, 0, 0, 255});
}
void Defaults(Host&) {}
// A border pixel that the effect would change if it read it in place of the
// pixel at the same (x, y).
template <typename Pixel>
Pixel Border() {
  if constexpr (DepthOf<Pixel>() == Depth::k16) {
    return {32768, 30000, 3000, 2000};
  } else {
    return {255, 240, 30, 20};
  }
}

template <typename Pixel>
void ExpectRenders(Host& host, Pixel source, Pixel expected) {
  const Image input = FrameOf<Pixel>({source}, Border<Pixel>());
  Image output = OutputFor(input);
  ASSERT_EQ(host.RenderFrame(input, output), kErrNone);
  EXPECT_EQ(At<Pixel>(output, 1, 1), expected);
  EXPECT_TRUE(OutsideExtentUntouched<Pixel>(output)) << "wrote outside the extent";
}

using RenderTest = EffectTest;

// The kernels' worked examples through EffectMain, each pixel in a frame of
// its own whose border the render must not read or write.
TEST_F(RenderTest, WorkedExamples) {
  Ready();
  for (const test_support::KernelExample& example : test_support::kKernelExamples) {
    SCOPED_TRACE(example.name);
    ApplySettings(host(), example.settings);
    if (example.deep) {
      ExpectRenders<Pixel16>(host(), test_support::ToPixel<Pixel16>(example.source),
                             test_support::ToPixel<Pixel16>(example.expected));
    } else {
      ExpectRenders<Pixel8>(host(), test_support::ToPixel<Pixel8>(example.source),
                            test_support::ToPixel<Pixel8>(example.expected));
    }
  }
}

// --- Which host utility renders the frame ----------------------------------

enum class Utility { kCopy, kFill, kIterate };

struct ShortcutCase {
  const char* name;
  void (*setup)(Host&);
  Depth depth;
  Utility expected;
};

void HueTolZero(Host& h) { SetFixed(h, kSlotHueTolerance, 0); }
void LightnessTolZero(Host& h) { SetFixed(h, kSlotLightnessTolerance, 0); }
void SaturationTolZero(Host& h) { SetFixed(h, kSlotSaturationTolerance, 0); }
void HueTolNegative(Host& h) { SetFixed(h, kSlotHueTolerance, -1); }
void LightnessTolNegativeMatte(Host& h) {
  SetFixed(h, kSlotLightnessTolerance, -65536);
  SetMatte(h, true);
}
void HueTolZeroMatte(Host& h) {
  HueTolZero(h);
  SetMatte(h, true);
}
void SaturationTolZeroMatte(Host& h) {
  SaturationTolZero(h);
  SetMatte(h, true);
}
// From and To differ in alpha alone, which never counts.
void SameColour(Host& h) {
  SetColour(h, kSlotFrom, {255, 10, 200, 30});
  SetColour(h, kSlotTo, {0, 10, 200, 30});
}
void SameColourShifting(Host& h) {
  SameColour(h);
  SetChoice(h, kSlotChangeBy, kChangeByTransforming);
}
void SameColourShiftingMatte(Host& h) {
  SameColourShifting(h);
  SetMatte(h, true);
}
// Same hue (0), other lightness; Change is "Hue" yet all three differences count.
void SameHueOtherLightnessShifting(Host& h) {
  SetColour(h, kSlotFrom, {255, 255, 0, 0});
  SetColour(h, kSlotTo, {255, 128, 0, 0});
  SetChoice(h, kSlotChangeBy, kChangeByTransforming);
}
// Same hue (0) and lightness (250/510), other saturation.
void SameHueOtherSaturationShifting(Host& h) {
  SetColour(h, kSlotFrom, {255, 200, 50, 50});
  SetColour(h, kSlotTo, {255, 150, 100, 100});
  SetChoice(h, kSlotChangeBy, kChangeByTransforming);
}

class ShortcutTest : public EffectTest, public ::testing::WithParamInterface<ShortcutCase> {
 protected:
  template <typename Pixel>
  void Check(const ShortcutCase& c, std::vector<Pixel> pixels) {
    const Image input = FrameOf<Pixel>(pixels, Border<Pixel>());
    Image output = OutputFor(input);
    ASSERT_EQ(host().RenderFrame(input, output), kErrNone);

    const bool deep = DepthOf<Pixel>() == Depth::k16;
    const auto& calls = host().calls();
    EXPECT_EQ(calls.copyImage.load(), c.expected == Utility::kCopy ? 1 : 0);
    EXPECT_EQ(calls.fillImage.load(), c.expected == Utility::kFill ? 1 : 0);
    EXPECT_EQ(calls.iterate8.load(), c.expected == Utility::kIterate && !deep ? 1 : 0);
    EXPECT_EQ(calls.iterate16.load(), c.expected == Utility::kIterate && deep ? 1 : 0);
    EXPECT_TRUE(OutsideExtentUntouched<Pixel>(output));
    // The fill colour is alpha 0, red full, green and blue 0, at the
    // output's scale.
    Pixel fill{};
    fill.red = static_cast<decltype(fill.red)>(deep ? 32768 : 255);
    for (int i = 0; i < static_cast<int>(pixels.size()); ++i) {
      SCOPED_TRACE(i);
      const Pixel& rendered = At<Pixel>(output, i + 1, 1);
      if (c.expected == Utility::kCopy) {
        EXPECT_EQ(rendered, pixels[static_cast<std::size_t>(i)]);
      } else if (c.expected == Utility::kFill) {
        EXPECT_EQ(rendered, fill);
      }
    }
  }
};

TEST_P(ShortcutTest, RendersWithTheExpectedUtility) {
  const ShortcutCase& c = GetParam();
  Ready();
  c.setup(host());
  if (c.depth == Depth::k16) {
    Check<Pixel16>(c, {{32768, 30000, 100, 5000}, {32768, 8192, 8192, 8192}, {0, 1, 2, 3}});
  } else {
    Check<Pixel8>(c, {{255, 240, 30, 20}, {128, 10, 200, 30}, {0, 1, 2, 3}, {255, 255, 255, 255}});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ShortcutTest,
    ::testing::Values(
        ShortcutCase{"HueToleranceZeroCopies", HueTolZero, Depth::k8, Utility::kCopy},
        ShortcutCase{"LightnessToleranceZeroCopies16", LightnessTolZero, Depth::k16, Utility::kCopy},
        ShortcutCase{"SaturationToleranceZeroCopies", SaturationTolZero, Depth::k8, Utility::kCopy},
        ShortcutCase{"NegativeToleranceCopies", HueTolNegative, Depth::k8, Utility::kCopy},
        ShortcutCase{"NegativeToleranceWithMatteFills16", LightnessTolNegativeMatte, Depth::k16, Utility::kFill},
        ShortcutCase{"HueToleranceZeroWithMatteFills", HueTolZeroMatte, Depth::k8, Utility::kFill},
        ShortcutCase{"SaturationToleranceZeroWithMatteFills16", SaturationTolZeroMatte, Depth::k16, Utility::kFill},
        ShortcutCase{"SameColourShiftingCopies", SameColourShifting, Depth::k8, Utility::kCopy},
        ShortcutCase{"SameColourShiftingCopies16", SameColourShifting, Depth::k16, Utility::kCopy},
        ShortcutCase{"SameColourSettingRunsKernel", SameColour, Depth::k8, Utility::kIterate},
        ShortcutCase{"SameColourShiftingMatteRunsKernel", SameColourShiftingMatte, Depth::k8, Utility::kIterate},
        ShortcutCase{"SameHueOtherLightnessRunsKernel", SameHueOtherLightnessShifting, Depth::k8, Utility::kIterate},
        ShortcutCase{"SameHueOtherSaturationRunsKernel16", SameHueOtherSaturationShifting, Depth::k16, Utility::kIterate},
        ShortcutCase{"DefaultsRunKernel16", Defaults, Depth::k16, Utility::kIterate}),
    [](const auto& info) { return std::string(info.param.name); });

// --- The hue difference is wrapped into -180 to 180 ------------------------
//
// Shifting with softness at its maximum (a = 1 - dist) moves a pixel near the
// From colour only part of the way, so the sign of the difference shows: a
// hue difference of +180 and one of -180 turn it toward opposite colours.

Pixel8 RenderShifted(Host& host, Pixel8 from, Pixel8 to, Pixel8 pixel) {
  EXPECT_EQ(host.DefineParams(), kErrNone);
  SetColour(host, kSlotFrom, from);
  SetColour(host, kSlotTo, to);
  SetChoice(host, kSlotChangeBy, kChangeByTransforming);
  SetFixed(host, kSlotSoftness, 65535);
  const Image input = FrameOf<Pixel8>({pixel}, Border<Pixel8>());
  Image output = OutputFor(input);
  EXPECT_EQ(host.RenderFrame(input, output), kErrNone);
  return At<Pixel8>(output, 1, 1);
}

TEST_F(RenderTest, HueDifferenceOfExactly180KeepsItsSign) {
  ASSERT_EQ(host().GlobalInit(), kErrNone);
  // Red to cyan is +180: a near-red pixel turns part way toward green
  // (-180 would turn it toward violet, blue above green).
  const Pixel8 fromRed = RenderShifted(host(), {255, 255, 0, 0}, {255, 0, 255, 255}, {255, 220, 60, 30});
  EXPECT_GT(fromRed.green, fromRed.blue + 50) << ::testing::PrintToString(fromRed);
  // Cyan to red is -180: a near-cyan pixel (blue above green) also turns
  // toward green, past it.
  const Pixel8 fromCyan = RenderShifted(host(), {255, 0, 255, 255}, {255, 255, 0, 0}, {255, 35, 195, 225});
  EXPECT_GT(fromCyan.green, fromCyan.blue + 30) << ::testing::PrintToString(fromCyan);
}

TEST_F(RenderTest, HueDifferenceAcrossTheSeamTakesTheShortWay) {
  ASSERT_EQ(host().GlobalInit(), kErrNone);
  const Pixel8 hue350 = {255, 240, 0, 40};
  const Pixel8 hue10 = {255, 240, 40, 0};
  const Pixel8 red = {255, 240, 0, 0};
  // 350 to 10 is +20: red moves a little toward orange (-340 would swing it
  // round to cyan).
  const Pixel8 up = RenderShifted(host(), hue350, hue10, red);
  EXPECT_EQ(up.red, 240) << ::testing::PrintToString(up);
  EXPECT_EQ(up.blue, 0) << ::testing::PrintToString(up);
  EXPECT_GT(up.green, 0) << ::testing::PrintToString(up);
  EXPECT_LT(up.green, 40) << ::testing::PrintToString(up);
  // 10 to 350 is -20: red moves a little toward magenta.
  const Pixel8 down = RenderShifted(host(), hue10, hue350, red);
  EXPECT_EQ(down.red, 240) << ::testing::PrintToString(down);
  EXPECT_EQ(down.green, 0) << ::testing::PrintToString(down);
  EXPECT_GT(down.blue, 0) << ::testing::PrintToString(down);
  EXPECT_LT(down.blue, 40) << ::testing::PrintToString(down);
}

// --- Progress ----------------------------------------------------------------

TEST_F(RenderTest, ProgressRunsOverTheExtentRowsOnTheCallingThread) {
  Ready();
  RedToBlue(host());
  Image input(64, 50, Depth::k8);
  input.SetExtent({3, 5, 60, 45});
  Image output = OutputFor(input);
  struct Report {
    int32_t done, start, end;
    std::thread::id thread;
  };
  std::vector<Report> reports;
  host().SetProgress([&](int32_t done, int32_t start, int32_t end) {
    reports.push_back({done, start, end, std::this_thread::get_id()});
  });

  ASSERT_EQ(host().RenderFrame(input, output), kErrNone);

  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().done, 40);
  for (std::size_t i = 0; i < reports.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reports[i].start, 0);
    EXPECT_EQ(reports[i].end, 40);
    EXPECT_EQ(reports[i].thread, std::this_thread::get_id());
    if (i > 0) {
      EXPECT_GE(reports[i].done, reports[i - 1].done);
    }
  }
  host().SetProgress(nullptr);
}

}  // namespace
}  // namespace huevane::test
