// Renders a fixed set of generated frames with fixed parameter sets through
// the standalone host, and prints one line per case: the case name, the
// depth and a 64-bit FNV-1a digest of the output pixels. The Linux module
// and the Windows DLL must print the same lines.
//
// Usage: huevane_digest [effect library]   (default: the one beside it)

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

#include "params/settings.h"
#include "runtime/host.h"
#include "tests/support/image_compare.h"
#include "tests/support/random.h"

namespace {

using huevane::runtime::Depth;
using huevane::runtime::Host;
using huevane::runtime::Image;

constexpr int kWidth = 67;  // odd, so rows do not fall on a power of two
constexpr int kHeight = 41;

// The top rows sweep hue against lightness, so every distance from the From
// colour occurs; the rest is noise, with exact greys, black, white and full
// scale mixed in.
Image MakeFrame(Depth depth) {
  Image image(kWidth, kHeight, depth, /*rowPadding=*/8);
  const uint32_t full = depth == Depth::k8 ? 255 : 32768;
  huevane::test_support::Lcg random{12345};
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      uint32_t a, r, g, b;
      if (y < kHeight / 2) {
        // A hue ramp along x, scaled toward black and white along y.
        uint32_t sector = static_cast<uint32_t>(x) * 6 / kWidth;
        uint32_t ramp = (static_cast<uint32_t>(x) * 6 * full / kWidth) % (full + 1);
        uint32_t rgb[3] = {0, 0, 0};
        rgb[(sector / 2) % 3] = full;
        rgb[(sector / 2 + (sector % 2 ? 1 : 2)) % 3] = sector % 2 ? full - ramp : ramp;
        uint32_t level = static_cast<uint32_t>(y) * full / (kHeight / 2);
        r = rgb[0] * level / full;
        g = rgb[1] * level / full;
        b = rgb[2] * level / full;
        a = full;
      } else {
        uint32_t kind = random.Next() % 8;
        uint32_t grey = random.Next() % (full + 1);
        a = random.Next() % (full + 1);
        if (kind == 0) {
          r = g = b = grey;
        } else if (kind == 1) {
          r = g = b = (random.Next() & 1) ? full : 0;
        } else {
          r = random.Next() % (full + 1);
          g = random.Next() % (full + 1);
          b = random.Next() % (full + 1);
        }
      }
      if (depth == Depth::k8) {
        image.At8(x, y) = {static_cast<uint8_t>(a), static_cast<uint8_t>(r),
                           static_cast<uint8_t>(g), static_cast<uint8_t>(b)};
      } else {
        image.At16(x, y) = {static_cast<uint16_t>(a), static_cast<uint16_t>(r),
                            static_cast<uint16_t>(g), static_cast<uint16_t>(b)};
      }
    }
  }
  return image;
}

struct Case {
  const char* name;
  huevane::ChangeSettings settings;
};

// A slider value (1.0 = 100%) as its Fixed, rounded half up.
constexpr Fixed ToFixed(double value) { return static_cast<Fixed>(value * 65536.0 + 0.5); }

constexpr huevane::ChangeSettings Settings(Pixel8 from, Pixel8 to, int32_t change, int32_t changeBy,
                                           double hue, double lightness, double saturation,
                                           double softness, bool matte) {
  return {.from = from, .to = to, .change = change, .changeBy = changeBy,
          .hueTolerance = ToFixed(hue), .lightnessTolerance = ToFixed(lightness),
          .saturationTolerance = ToFixed(saturation), .softness = ToFixed(softness),
          .viewMatte = matte};
}

constexpr Pixel8 kOrange = {255, 255, 128, 0};
constexpr Pixel8 kBlue = {255, 0, 64, 255};
constexpr Pixel8 kGreen = {255, 40, 200, 60};
constexpr Pixel8 kGrey = {255, 128, 128, 128};
constexpr Pixel8 kPurple = {255, 120, 30, 160};

// Columns: From, To, Change, Change By, hue, lightness and saturation
// tolerance, softness, matte view.
// clang-format off
constexpr Case kCases[] = {
  {"defaults-orange-to-blue",   Settings(kOrange, kBlue,   1, 1, 0.1,  1.0,  1.0,  0.5,  false)},
  {"hue-lightness-set",         Settings(kOrange, kBlue,   2, 1, 0.3,  0.6,  1.0,  0.25, false)},
  {"hue-saturation-set",        Settings(kGreen,  kPurple, 3, 1, 0.5,  1.0,  0.4,  0.0,  false)},
  {"all-set-hard-edge",         Settings(kBlue,   kGreen,  4, 1, 0.2,  0.5,  0.5,  0.0,  false)},
  {"all-transform",             Settings(kOrange, kGreen,  4, 2, 0.4,  0.8,  0.8,  0.75, false)},
  {"hue-transform-wide",        Settings(kPurple, kOrange, 1, 2, 2.0,  2.0,  2.0,  1.0,  false)},
  {"grey-from",                 Settings(kGrey,   kBlue,   4, 1, 0.25, 0.3,  0.2,  0.5,  false)},
  {"matte-defaults",            Settings(kOrange, kBlue,   1, 1, 0.1,  1.0,  1.0,  0.5,  true)},
  {"matte-tight-soft",          Settings(kGreen,  kBlue,   4, 2, 0.05, 0.2,  0.3,  1.0,  true)},
  {"zero-hue-tolerance",        Settings(kOrange, kBlue,   1, 1, 0.0,  1.0,  1.0,  0.5,  false)},
  {"same-colours-transform",    Settings(kBlue,   kBlue,   4, 2, 0.3,  1.0,  1.0,  0.5,  false)},
};
// clang-format on

}  // namespace

int main(int argc, char** argv) {
  const std::string path = argc > 1 ? argv[1] : huevane::runtime::DefaultEffectPath();
  std::string error;
  auto library = huevane::runtime::EffectLibrary::Load(path, &error);
  if (!library) {
    std::fprintf(stderr, "huevane_digest: %s\n", error.c_str());
    return 1;
  }
  Host host(library->entry());
  if (int32_t code = host.GlobalInit(); code != 0) {
    std::fprintf(stderr, "huevane_digest: GlobalInit returned %" PRId32 "\n", code);
    return 1;
  }
  if (int32_t code = host.DefineParams(); code != 0) {
    std::fprintf(stderr, "huevane_digest: DefineParams returned %" PRId32 "\n", code);
    return 1;
  }
  int status = 0;
  for (Depth depth : {Depth::k8, Depth::k16}) {
    const Image input = MakeFrame(depth);
    std::printf("input %d %016" PRIx64 "\n", static_cast<int>(depth), huevane::test_support::PixelDigest(input));
    for (const Case& c : kCases) {
      if (!huevane::WriteSettings(c.settings, host.Values())) {
        std::fprintf(stderr, "huevane_digest: the effect's parameters are not all there\n");
        return 1;
      }
      Image output(kWidth, kHeight, depth);
      int32_t code = host.RenderFrame(input, output);
      if (code != 0) status = 1;
      std::printf("%s %d %016" PRIx64 " %" PRId32 "\n", c.name, static_cast<int>(depth),
                  huevane::test_support::PixelDigest(output), code);
    }
  }
  host.GlobalRelease();
  return status;
}
