// Fuzzes RenderFrame through EffectMain: the effect is loaded from its file
// and driven by the standalone host, with every parameter value chosen by
// the fuzzer (values no control can produce included: negative and huge
// tolerances and softness, Change and Change By outside their choices, any
// colours) and fuzzer-chosen pixels of either depth, up to 16x16, with an
// extent that may be smaller than the image. A careless host's frames are
// made too: an input layer of the other depth, and an input extent that
// does not cover the output's.
//
// Beyond not crashing, every render must:
//   - leave the input image untouched;
//   - write nothing outside the output's extent (the output starts filled
//     with a sentinel, row padding included);
//   - copy pixels of alpha 0 unchanged (except where the matte fill paints
//     the whole extent);
//   - copy pixels at distance 1 or more unchanged in the change view, and
//     paint pixels beyond distance 1 opaque black in the matte view;
//   - keep each changed pixel's alpha, and give matte pixels a grey;
//   - refuse an input of the other depth with kErrBadParameter, writing
//     nothing;
//   - with an input extent, render only where it meets the output's
//     extent (nothing, and 0, where they share no pixel).
// The distance is computed here from the parameter values with the colour
// engine's own HLS conversion.
//
// Input layout (little-endian, missing bytes read as 0):
//   byte 0      bit 0: 16-bit; bit 1: extent inside the image; bit 2: padded rows;
//               bit 3: the input of the other depth; bit 4: an input extent
//   bytes 1, 2  width - 1, height - 1 (modulo 16)
//   bytes 3..6  extent left, top, right, bottom (used with bit 1)
//   4 bytes     with bit 4 only: the input's extent, as the output's
//   bytes 7..14 From and To colours (alpha, red, green, blue)
//   7 x i32     Change, Change By, hue, lightness and saturation tolerance,
//               softness, matte checkbox value
//   then        the input pixels, row by row (4 or 8 bytes each)

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "colour/hls.h"
#include "params/settings.h"
#include "fuzz/fuzz_effect.h"
#include "runtime/host.h"

namespace {

using huevane::ChangeSettings;
using huevane::HlsColor;
using huevane::runtime::Depth;
using huevane::runtime::Host;
using huevane::runtime::Image;

constexpr int kMaxSide = 16;
constexpr uint8_t kSentinel = 0xA5;

[[noreturn]] void Fail(const char* what, int x, int y) {
  std::fprintf(stderr, "fuzz_render: %s at pixel (%d, %d)\n", what, x, y);
  std::abort();
}

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>(Byte() | (Byte() << 8)); }
  int32_t I32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(Byte()) << (8 * i);
    return static_cast<int32_t>(v);
  }
  Pixel8 Colour() { return Pixel8{Byte(), Byte(), Byte(), Byte()}; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// The distance of a pixel's HLS value from the From colour, in units of the
// tolerance, computed step by step in float from the parameter values.
class Distance {
 public:
  explicit Distance(const ChangeSettings& s)
      : from_(huevane::RgbToHls8(s.from)),
        hueFactor_(static_cast<float>(
            static_cast<double>(static_cast<float>(1.0 / (s.hueTolerance / 65536.0))) / 180.0)),
        lightnessFactor_(static_cast<float>(0.125 / (s.lightnessTolerance / 65536.0))),
        saturationFactor_(static_cast<float>(0.125 / (s.saturationTolerance / 65536.0))) {}

  float operator()(HlsColor p) const {
    float dh = std::fabs(from_.h - p.h);
    if (dh > 180.0f) dh = 360.0f - dh;
    dh = dh * hueFactor_;
    const float dl = std::fabs(from_.l - p.l) * lightnessFactor_;
    const float ds = std::fabs(from_.s - p.s) * saturationFactor_;
    return (dl + dh) + ds;
  }

 private:
  HlsColor from_;
  float hueFactor_, lightnessFactor_, saturationFactor_;
};

Host& SharedHost() { return huevane::fuzz::ReadyEffect("fuzz_render"); }

// The fuzzer's values, the checkbox's whole 32-bit value included (only its
// low byte may count).
void SetValues(Host& host, const ChangeSettings& s, int32_t matteValue) {
  if (!huevane::WriteSettings(s, host.Values())) Fail("the effect's parameters are not all there", 0, 0);
  host.ParamBySlot(huevane::kSlotViewMatte)->u.checkbox.value = matteValue;
}

// Byte offset of a pixel in Image::bytes().
size_t PixelOffset(const Image& image, int x, int y) {
  const auto* base = image.bytes().data();
  const auto* row = image.depth() == Depth::k16
                        ? reinterpret_cast<const std::byte*>(image.Row16(y))
                        : reinterpret_cast<const std::byte*>(image.Row8(y));
  const size_t pixelBytes = image.depth() == Depth::k16 ? 8 : 4;
  return static_cast<size_t>(row - base) + static_cast<size_t>(x) * pixelBytes;
}

enum class Mode { kCopy, kFill, kChange, kMatte };

template <typename Pixel>
bool Same(const Pixel& a, const Pixel& b) {
  return a.alpha == b.alpha && a.red == b.red && a.green == b.green && a.blue == b.blue;
}

template <typename Pixel, typename ToHls>
void CheckPixel(Mode mode, const Distance& distance, ToHls toHls, const Pixel& src,
                const Pixel& dst, const Pixel& firstFill, int x, int y) {
  constexpr int32_t fullScale = huevane::PixelTraits<Pixel>::kFullScale;
  switch (mode) {
    case Mode::kCopy:
      if (!Same(src, dst)) Fail("copied pixel differs from the input", x, y);
      return;
    case Mode::kFill:
      if (!Same(dst, firstFill)) Fail("fill is not uniform", x, y);
      if (dst.alpha != 0 || dst.red == 0 || dst.green != 0 || dst.blue != 0)
        Fail("fill colour is not transparent red", x, y);
      return;
    case Mode::kChange:
    case Mode::kMatte:
      break;
  }
  if (src.alpha == 0) {
    if (!Same(src, dst)) Fail("transparent pixel changed", x, y);
    return;
  }
  const float dist = distance(toHls(src));
  if (mode == Mode::kChange) {
    if (dist >= 1.0f && !Same(src, dst)) Fail("pixel outside the tolerance changed", x, y);
    if (dst.alpha != src.alpha) Fail("changed pixel lost its alpha", x, y);
    return;
  }
  if (dist > 1.0f) {
    if (dst.alpha != fullScale || dst.red != 0 || dst.green != 0 || dst.blue != 0)
      Fail("matte beyond the tolerance is not opaque black", x, y);
    return;
  }
  if (dst.alpha != src.alpha) Fail("matte pixel lost its alpha", x, y);
  if (dst.red != dst.green || dst.green != dst.blue) Fail("matte pixel is not grey", x, y);
  if (dst.red > fullScale) Fail("matte level above full scale", x, y);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(data, size);
  const uint8_t flags = in.Byte();
  const Depth depth = (flags & 1) ? Depth::k16 : Depth::k8;
  const int width = in.Byte() % kMaxSide + 1;
  const int height = in.Byte() % kMaxSide + 1;
  Rect extent{0, 0, width, height};
  {
    const int a = in.Byte() % (width + 1), b = in.Byte() % (height + 1);
    const int c = in.Byte() % (width + 1), d = in.Byte() % (height + 1);
    if (flags & 2) extent = Rect{std::min(a, c), std::min(b, d), std::max(a, c), std::max(b, d)};
  }
  const bool otherDepth = (flags & 8) != 0;
  const Depth inputDepth = otherDepth ? (depth == Depth::k16 ? Depth::k8 : Depth::k16) : depth;
  Rect inputExtent{0, 0, width, height};
  if (flags & 16) {
    const int a = in.Byte() % (width + 1), b = in.Byte() % (height + 1);
    const int c = in.Byte() % (width + 1), d = in.Byte() % (height + 1);
    inputExtent = Rect{std::min(a, c), std::min(b, d), std::max(a, c), std::max(b, d)};
  }
  ChangeSettings s{};
  s.from = in.Colour();
  s.to = in.Colour();
  s.change = in.I32();
  s.changeBy = in.I32();
  s.hueTolerance = in.I32();
  s.lightnessTolerance = in.I32();
  s.saturationTolerance = in.I32();
  s.softness = in.I32();
  const int32_t matteValue = in.I32();
  s.viewMatte = (matteValue & 0xFF) != 0;

  const int padding = (flags & 4) ? 8 : 0;
  Image input(width, height, inputDepth, padding);
  Image output(width, height, depth, padding);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (inputDepth == Depth::k16) {
        input.At16(x, y) = Pixel16{in.U16(), in.U16(), in.U16(), in.U16()};
      } else {
        input.At8(x, y) = in.Colour();
      }
    }
  }
  std::memset(output.bytes().data(), kSentinel, output.bytes().size());
  output.SetExtent(extent);
  input.SetExtent(inputExtent);
  const Image inputBefore = input;
  const Image outputBefore = output;

  Host& host = SharedHost();
  SetValues(host, s, matteValue);
  const int32_t result = host.RenderFrame(input, output);
  if (std::memcmp(input.bytes().data(), inputBefore.bytes().data(), input.bytes().size()) != 0)
    Fail("input image written", 0, 0);
  if (otherDepth) {
    if (result != kErrBadParameter) Fail("images of two depths not refused", result, 0);
    if (std::memcmp(output.bytes().data(), outputBefore.bytes().data(), output.bytes().size()) != 0)
      Fail("output written for images of two depths", 0, 0);
    return 0;
  }
  if (result != 0) Fail("render failed", result, 0);

  // The area rendered: the output's extent where the input's meets it; an
  // input that shares no pixel with it leaves the whole output untouched.
  const Rect area{std::max(extent.left, inputExtent.left), std::max(extent.top, inputExtent.top),
                  std::min(extent.right, inputExtent.right), std::min(extent.bottom, inputExtent.bottom)};
  const bool sameArea = area.left == extent.left && area.top == extent.top && area.right == extent.right &&
                        area.bottom == extent.bottom;
  if (!sameArea && (area.right <= area.left || area.bottom <= area.top)) {
    if (std::memcmp(output.bytes().data(), outputBefore.bytes().data(), output.bytes().size()) != 0)
      Fail("output written where the input has no pixel", 0, 0);
    return 0;
  }
  extent = area;

  // Everything outside the extent, row padding included, keeps the sentinel.
  std::vector<bool> inside(output.bytes().size(), false);
  const size_t pixelBytes = depth == Depth::k16 ? 8 : 4;
  for (int y = extent.top; y < extent.bottom; ++y)
    for (int x = extent.left; x < extent.right; ++x)
      for (size_t i = 0; i < pixelBytes; ++i) inside[PixelOffset(output, x, y) + i] = true;
  for (size_t i = 0; i < inside.size(); ++i) {
    if (!inside[i] && output.bytes()[i] != outputBefore.bytes()[i])
      Fail("byte outside the extent written", static_cast<int>(i), -1);
  }
  if (extent.left == extent.right || extent.top == extent.bottom) return 0;

  const bool emptyTolerance =
      s.hueTolerance <= 0 || s.lightnessTolerance <= 0 || s.saturationTolerance <= 0;
  const bool matte = s.viewMatte;
  Mode mode = matte ? Mode::kMatte : Mode::kChange;
  if (emptyTolerance) {
    mode = matte ? Mode::kFill : Mode::kCopy;
  } else if (!matte && s.changeBy == huevane::kChangeByTransforming) {
    const HlsColor from = huevane::RgbToHls8(s.from), to = huevane::RgbToHls8(s.to);
    if (to.h - from.h == 0.0f && to.l - from.l == 0.0f && to.s - from.s == 0.0f)
      mode = Mode::kCopy;
  }
  // The distance is only needed (and only finite) with every tolerance above 0.
  ChangeSettings measured = s;
  if (emptyTolerance) measured.hueTolerance = measured.lightnessTolerance = measured.saturationTolerance = 1;
  const Distance distance(measured);

  for (int y = extent.top; y < extent.bottom; ++y) {
    for (int x = extent.left; x < extent.right; ++x) {
      if (depth == Depth::k16) {
        CheckPixel(mode, distance, huevane::RgbToHls16, input.At16(x, y), output.At16(x, y),
                   output.At16(extent.left, extent.top), x, y);
      } else {
        CheckPixel(mode, distance, huevane::RgbToHls8, input.At8(x, y), output.At8(x, y),
                   output.At8(extent.left, extent.top), x, y);
      }
    }
  }
  return 0;
}
