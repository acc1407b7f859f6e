// A digest of all four kernels' outputs over a large deterministic set of
// pixels and contexts. The expected values were recorded from the kernels
// as first written, straight from the arithmetic's description; any later
// change to how the kernels compute must leave every output bit as it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "colour/change_context.h"
#include "colour/kernels.h"
#include "tests/support/digest.h"
#include "tests/support/random.h"
#include "tests/unit/default_settings.h"

namespace huevane {
namespace {

using Digest = test_support::Fnv1a64;

// Colour pairs with every kind of delta, three tolerance sets (the defaults,
// a partial one, and one that holds every pixel) and four softnesses (a
// hard edge, the default, the softest, and one below the slider's range
// that makes the softness factor infinite), each in every Change and Change
// By combination and in matte view.
std::vector<ChangeSettings> DigestSettings() {
  const Pixel8 pairs[][2] = {{{255, 255, 0, 0}, {255, 0, 0, 255}},
                             {{255, 0, 0, 0}, {255, 255, 255, 255}},
                             {{255, 230, 120, 20}, {255, 20, 160, 150}}};
  const Fixed tolerances[][3] = {
      {6554, 65536, 65536}, {30000, 20000, 20000}, {INT32_MAX, INT32_MAX, INT32_MAX}};
  std::vector<ChangeSettings> all;
  for (const auto& pair : pairs) {
    for (const auto& tolerance : tolerances) {
      for (Fixed softness : {Fixed{0}, Fixed{32768}, kFixedOne, Fixed{-1}}) {
        ChangeSettings s = DefaultSettings();
        s.from = pair[0];
        s.to = pair[1];
        s.hueTolerance = tolerance[0];
        s.lightnessTolerance = tolerance[1];
        s.saturationTolerance = tolerance[2];
        s.softness = softness;
        AppendEveryView(all, s);
      }
    }
  }
  return all;
}

constexpr uint32_t kPixels = 1u << 16;

// Distinct colours spread over the whole cube (an odd multiplier is a
// bijection modulo 2^24); every 13th pixel transparent, others of varied alpha.
std::vector<Pixel8> Sources8() {
  std::vector<Pixel8> pixels(kPixels);
  for (uint32_t i = 0; i < kPixels; ++i) {
    const uint32_t rgb = (i * 0x9E3779B1u) & 0xFFFFFFu;
    const auto alpha = static_cast<uint8_t>(i % 13 == 0 ? 0 : i % 5 == 0 ? i * 7 % 255 + 1 : 255);
    pixels[i] = {alpha, static_cast<uint8_t>(rgb >> 16), static_cast<uint8_t>(rgb >> 8),
                 static_cast<uint8_t>(rgb)};
  }
  return pixels;
}

// Channels within full scale, with greys, full scale itself and, rarely,
// values above it (which no host passes, but which must not change either).
std::vector<Pixel16> Sources16() {
  std::vector<Pixel16> pixels(kPixels);
  test_support::Lcg random{12345};
  const auto next = [&random](uint32_t range) { return static_cast<uint16_t>(random.Next() % range); };
  for (uint32_t i = 0; i < kPixels; ++i) {
    const uint32_t range = i % 61 == 0 ? 65536 : 32769;
    Pixel16& p = pixels[i];
    p.alpha = i % 13 == 0 ? 0 : 32768;
    p.red = next(range);
    p.green = i % 11 == 0 ? p.red : next(range);
    p.blue = i % 11 == 0 ? p.red : i % 29 == 0 ? 32768 : next(range);
  }
  return pixels;
}

template <typename Pixel, typename Kernel>
void AddOutputs(Digest& digest, ChangeContext& context, Kernel kernel,
                const std::vector<Pixel>& sources) {
  std::vector<Pixel> destination(sources.size());
  std::vector<Pixel> input = sources;
  for (std::size_t i = 0; i < input.size(); ++i) {
    kernel(&context, 0, 0, &input[i], &destination[i]);
  }
  digest.Add(destination.data(), destination.size() * sizeof(Pixel));
}

TEST(KernelDigest, OutputsUnchangedOverManyContexts) {
  const std::vector<Pixel8> sources8 = Sources8();
  const std::vector<Pixel16> sources16 = Sources16();
  Digest change8, matte8, change16, matte16;
  for (const ChangeSettings& s : DigestSettings()) {
    ChangeContext context8 = MakeChangeContext<Pixel8>(s);
    ChangeContext context16 = MakeChangeContext<Pixel16>(s);
    if (s.viewMatte) {
      AddOutputs(matte8, context8, MattePixel8, sources8);
      AddOutputs(matte16, context16, MattePixel16, sources16);
    } else {
      AddOutputs(change8, context8, ChangePixel8, sources8);
      AddOutputs(change16, context16, ChangePixel16, sources16);
    }
  }
  EXPECT_EQ(change8.value, 8135715695289933707ull) << "ChangePixel8";
  EXPECT_EQ(matte8.value, 4496892206273928740ull) << "MattePixel8";
  EXPECT_EQ(change16.value, 3379532206023589710ull) << "ChangePixel16";
  EXPECT_EQ(matte16.value, 13248086599952924983ull) << "MattePixel16";
}

}  // namespace
}  // namespace huevane
