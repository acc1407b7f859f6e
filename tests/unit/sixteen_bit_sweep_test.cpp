// Every 16-bit channel value, 0 to 65535, through the 16-bit kernels.
//
// The host never passes channels above full scale (32768), but the kernels
// must not overflow on them either: lightness then reaches 2 and saturation
// far above 1, and the float-to-integer truncations must still stay within
// int32_t (converting a float outside it is undefined). The sanitizer build
// checks every such conversion; every build checks the results below.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "colour/change_context.h"
#include "colour/kernels.h"
#include "tests/unit/default_settings.h"

namespace huevane {
namespace {

constexpr int32_t kFullScale = PixelTraits<Pixel16>::kFullScale;

// Settings that reach every branch of the kernels: huge tolerances put every
// pixel inside, softness 0 gives amount 1 and softness 1 partial amounts,
// and both colour pairs shift lightness and saturation both ways.
std::vector<ChangeSettings> SweepSettings() {
  std::vector<ChangeSettings> all;
  const Pixel8 pairs[][2] = {{{255, 255, 0, 0}, {255, 0, 0, 255}},
                             {{255, 0, 0, 0}, {255, 255, 255, 255}},
                             {{255, 250, 250, 255}, {255, 0, 128, 0}}};
  for (const auto& pair : pairs) {
    for (Fixed tolerance : {Fixed{6554}, Fixed{INT32_MAX}}) {
      for (Fixed softness : {Fixed{0}, kFixedOne}) {
        ChangeSettings s = DefaultSettings();
        s.from = pair[0];
        s.to = pair[1];
        s.hueTolerance = tolerance;
        s.lightnessTolerance = tolerance;
        s.saturationTolerance = tolerance;
        s.softness = softness;
        AppendEveryView(all, s);
      }
    }
  }
  return all;
}

TEST(Kernels16, EveryChannelValueIsSafe) {
  long failures = 0;
  for (const ChangeSettings& s : SweepSettings()) {
    ChangeContext context = MakeChangeContext<Pixel16>(s);
    const auto kernel = s.viewMatte ? MattePixel16 : ChangePixel16;
    for (uint32_t v = 0; v <= 65535; ++v) {
      const auto c = static_cast<uint16_t>(v);
      const auto inverse = static_cast<uint16_t>(65535 - v);
      const Pixel16 sources[] = {{32768, c, 0, 0},      {20000, 0, c, 0},
                                 {65535, 0, 0, c},      {32768, c, c, c},
                                 {32768, 65535, c, 0},  {32768, c, inverse, 32768},
                                 {1, inverse, c, 1}};
      for (const Pixel16& source : sources) {
        Pixel16 input = source;
        Pixel16 destination{};
        const bool ok = kernel(&context, 0, 0, &input, &destination) == 0 &&
                        (destination.alpha == source.alpha ||
                         (s.viewMatte && destination.alpha == kFullScale));
        // From sources within full scale, nothing beyond full scale comes out.
        const bool inRange = source.red > kFullScale || source.green > kFullScale ||
                             source.blue > kFullScale ||
                             (destination.red <= kFullScale &&
                              destination.green <= kFullScale &&
                              destination.blue <= kFullScale);
        if (!ok || !inRange) ++failures;
      }
    }
  }
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace huevane
