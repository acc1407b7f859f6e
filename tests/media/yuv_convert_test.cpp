// Unit test of the YUV conversions to and from the host's layouts: against
// a double-precision reference of what they promise, within their rows,
// and close to swscale's accurate conversion, which the clip reader and
// writer used before.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "media/frame_converter.h"
#include "media/video_io.h"
#include "media/yuv_convert.h"

namespace huevane::media::video {
namespace {
using runtime::Depth;
using runtime::Image;

constexpr uint8_t kGuard = 0xA5;  // fills the bytes after every row

// A YUV picture, each plane a vector of its own whose rows are followed by
// a few guard bytes, the last row's ending the vector.
struct Yuv {
  Yuv(YuvLayout layout, int width, int height) : layout(layout), width(width), height(height) {
    for (int p = 0; p < 3; ++p) {
      // Columns, Rows and Bytes read the members, which the initialiser list has set by now. For
      // 37x23 at 4:2:0 and 8 bits, a chroma plane has 19 columns and 12 rows: a stride of 27 and
      // 27 * 11 + 19 = 316 bytes. The last row gets no guard, so a write beyond it leaves the
      // vector's memory altogether, where a memory checker can see it.
      const int bytes = Columns(p) * Bytes();
      strides[p] = bytes + 8;  // keeps two-byte samples aligned
      planes[p].assign(static_cast<std::size_t>(strides[p]) * (Rows(p) - 1) + bytes, kGuard);
    }
  }
  int Bytes() const { return layout.bits > 8 ? 2 : 1; }
  // Rounds up, so an odd last column still has a chroma sample: 37 columns give (37 + 1) >> 1 =
  // 19, and 1 gives 1. With a shift of 0 the width comes back as it is.
  int Columns(int p) const { return p == 0 ? width : (width + (1 << layout.chromaShiftX) - 1) >> layout.chromaShiftX; }
  int Rows(int p) const { return p == 0 ? height : (height + (1 << layout.chromaShiftY) - 1) >> layout.chromaShiftY; }
  // Counted in bytes, for one-byte and two-byte samples alike.
  std::size_t Offset(int p, int x, int y) const {
    return static_cast<std::size_t>(y) * strides[p] + static_cast<std::size_t>(x) * Bytes();
  }
  unsigned At(int p, int x, int y) const {
    if (Bytes() == 1) return planes[p][Offset(p, x, y)];
    // Copied rather than read through a uint16_t pointer, as the plane is a vector of bytes. The
    // value is taken in the machine's own byte order.
    uint16_t v;
    std::memcpy(&v, &planes[p][Offset(p, x, y)], 2);
    return v;
  }
  void Set(int p, int x, int y, unsigned value) {
    if (Bytes() == 1) {
      // Cut to the sample's size, so a caller must pass a value that fits the layout's bits.
      planes[p][Offset(p, x, y)] = static_cast<uint8_t>(value);
    } else {
      const auto v = static_cast<uint16_t>(value);
      std::memcpy(&planes[p][Offset(p, x, y)], &v, 2);
    }
  }
  YuvPlanes View() const {
    // The pointers go into this picture's vectors, so a view must not outlive the picture.
    return {{planes[0].data(), planes[1].data(), planes[2].data()}, {strides[0], strides[1], strides[2]}};
  }
  MutableYuvPlanes Mutable() {
    return {{planes[0].data(), planes[1].data(), planes[2].data()}, {strides[0], strides[1], strides[2]}};
  }
  // Guard bytes overwritten, in every plane.
  int GuardsHit() const {
    // The last row is passed over, as it has no guard bytes after it.
    int hit = 0;
    for (int p = 0; p < 3; ++p)
      for (int y = 0; y + 1 < Rows(p); ++y)
        for (int b = Columns(p) * Bytes(); b < strides[p]; ++b)
          hit += planes[p][static_cast<std::size_t>(y) * strides[p] + b] != kGuard;
    return hit;
  }

  YuvLayout layout;
  int width, height;
  std::vector<uint8_t> planes[3];
  int strides[3] = {};
};

// A linear congruential generator whose arithmetic wraps at 32 bits, as unsigned does by
// definition. The caller's seed is moved on, so a fixed start gives the same picture in every run.
// The lowest 8 bits, which repeat soonest, are shifted out, leaving 24: `bits` may not exceed
// that. Seed 7 becomes 3429651764, and its first 10-bit value is 85.
unsigned Noise(unsigned& seed, unsigned bits) {
  seed = seed * 1103515245 + 12345;
  return (seed >> 8) & ((1u << bits) - 1);
}

// Full intensity is 32768 in a 16-bit host pixel, not 65535.
double HostScale(Depth depth) { return depth == Depth::k16 ? 32768 : 255; }

unsigned Round(double value, double top) {
  // Half is added first and the clamp comes before the cast, since turning a negative double into
  // an unsigned is undefined. With a top of 255, 254.7 gives 255 and -3.2 gives 0.
  return static_cast<unsigned>(std::floor(std::clamp(value + 0.5, 0.0, top)));
}

// The range of a layout's codes: luma's base and span, chroma's centre and span.
struct Range {
  // `codes` is the largest code the bits can hold, the limit for rounding even in a limited range.
  double lumaBase, lumaSpan, chromaCentre, chromaSpan, codes;
};
Range RangeOf(const YuvLayout& layout, bool full) {
  // Limited range is the 8-bit one scaled by s = 2^(bits - 8). At 10 bits s is 4: luma starts at
  // 64 and spans 876, chroma is centred on 512 and spans 896, and the largest code is 1023. Full
  // range spans all codes, with chroma's centre at half of 2^bits, 128 at 8 bits.
  const double s = std::ldexp(1.0, layout.bits - 8), codes = std::ldexp(1.0, layout.bits) - 1;
  if (full) return {0, codes, std::ldexp(1.0, layout.bits - 1), codes, codes};
  return {16 * s, 219 * s, 128 * s, 224 * s, codes};
}

// Plane p's sample at a luma position, interpolated linearly between the
// chroma samples around it (each at the centre of the luma it covers).
double Interpolated(const Yuv& yuv, int p, int x, int y) {
  const auto along = [](int at, int shift, int count, int& first, int& second, double& far) {
    // With a shift of 1, luma position 1 falls at chroma position 0.25: three quarters of sample 0
    // and one quarter of sample 1. Position 0 falls at -0.25, where both neighbours clamp to
    // sample 0, so the edge is repeated and the weights still add up to 1. With a shift of 0 the
    // position is the sample's own and `far` is 0.
    const double position = (at + 0.5) / (1 << shift) - 0.5;
    const double floor = std::floor(position);
    far = position - floor;
    first = std::clamp(static_cast<int>(floor), 0, count - 1);
    second = std::clamp(static_cast<int>(floor) + 1, 0, count - 1);
  };
  int x0, x1, y0, y1;
  double fx, fy;
  along(x, yuv.layout.chromaShiftX, yuv.Columns(p), x0, x1, fx);
  along(y, yuv.layout.chromaShiftY, yuv.Rows(p), y0, y1, fy);
  return (1 - fy) * ((1 - fx) * yuv.At(p, x0, y0) + fx * yuv.At(p, x1, y0)) +
         fy * ((1 - fx) * yuv.At(p, x0, y1) + fx * yuv.At(p, x1, y1));
}

// The host's red, green and blue of a pixel, exactly.
std::array<unsigned, 3> ReferenceToHost(const Yuv& yuv, AVColorSpace space, bool full, Depth depth, int x, int y) {
  const auto w = WeightsOf(space);
  // The three weights add up to 1, so green's follows from the other two.
  const double kr = w.red, kb = w.blue, kg = 1 - kr - kb;
  const Range r = RangeOf(yuv.layout, full);
  const double luma = (yuv.At(0, x, y) - r.lumaBase) / r.lumaSpan;
  const double pb = (Interpolated(yuv, 1, x, y) - r.chromaCentre) / r.chromaSpan;
  const double pr = (Interpolated(yuv, 2, x, y) - r.chromaCentre) / r.chromaSpan;
  // Red and blue come straight from their colour differences. Green is what remains of luma = kr *
  // red + kg * green + kb * blue once those two are known. Nothing is rounded or clamped until the
  // last line, so the reference carries a single rounding.
  const double red = luma + 2 * (1 - kr) * pr, blue = luma + 2 * (1 - kb) * pb;
  const double green = (luma - kr * red - kb * blue) / kg;
  const double host = HostScale(depth);
  return {Round(red * host, host), Round(green * host, host), Round(blue * host, host)};
}

std::array<unsigned, 3> HostRgb(const Image& image, int x, int y) {
  // Widens both depths to the same type, so the comparisons need not know the depth. Alpha is left
  // out and checked separately.
  if (image.depth() == Depth::k16) {
    const Pixel16& p = image.At16(x, y);
    return {p.red, p.green, p.blue};
  }
  const Pixel8& p = image.At8(x, y);
  return {p.red, p.green, p.blue};
}

// Y, Pb and Pr of RGB, exactly.
std::array<double, 3> ReferenceYuv(double red, double green, double blue, AVColorSpace space) {
  const auto w = WeightsOf(space);
  const double kr = w.red, kb = w.blue, kg = 1 - kr - kb;
  const double luma = kr * red + kg * green + kb * blue;
  // The divisors bring both differences to -0.5 to 0.5 for colours between 0 and 1: pure blue has
  // a luma of kb, and (1 - kb) / (2 * (1 - kb)) = 0.5. The input isn't clamped, as filtered
  // colours may lie a little outside that range.
  return {luma, (blue - luma) / (2 * (1 - kb)), (red - luma) / (2 * (1 - kr))};
}

struct Format {
  const char* name;
  AVPixelFormat format;
};
// All three subsamplings, and depths on both sides of the step from one byte to two, up to the
// full 16 bits.
const Format kFormats[] = {
    {"4:2:0 8-bit", AV_PIX_FMT_YUV420P},     {"4:2:2 8-bit", AV_PIX_FMT_YUV422P},
    {"4:4:4 8-bit", AV_PIX_FMT_YUV444P},     {"4:2:0 10-bit", AV_PIX_FMT_YUV420P10LE},
    {"4:2:2 10-bit", AV_PIX_FMT_YUV422P10LE}, {"4:4:4 12-bit", AV_PIX_FMT_YUV444P12LE},
    {"4:2:0 16-bit", AV_PIX_FMT_YUV420P16LE},
};
const AVColorSpace kMatrices[] = {AVCOL_SPC_SMPTE170M, AVCOL_SPC_BT709, AVCOL_SPC_BT2020_NCL};

// Sizes that cut chroma blocks at both edges, that do not, and the smallest
// pictures.
struct Size {
  int width, height;
};
const Size kSizes[] = {{37, 23}, {16, 6}, {1, 1}, {2, 3}};

std::string Describe(const Format& f, AVColorSpace space, bool full, Depth depth, Size size) {
  return std::string(f.name) + " " + av_color_space_name(space) + (full ? " full" : " limited") +
         (depth == Depth::k16 ? ", 16-bit host " : ", 8-bit host ") + std::to_string(size.width) + "x" +
         std::to_string(size.height);
}

TEST(YuvConvert, BothWaysWithinOneCodeOfTheExactConversion) {
  for (const Format& f : kFormats)
    for (const AVColorSpace space : kMatrices)
      for (const bool full : {false, true})
        for (const Depth depth : {Depth::k8, Depth::k16})
          for (const Size size : kSizes) {
            SCOPED_TRACE(Describe(f, space, full, depth, size));
            // LayoutOf gives an optional, read here without a check: a format added to kFormats
            // must be one it handles.
            const YuvLayout layout = *LayoutOf(f.format);
            const YuvConversion conversion(layout, space, full, depth);

            // Decoding noise, which takes every interpolation weight to its
            // extremes; rows in two bands, the second first.
            Yuv yuv(layout, size.width, size.height);
            // The seed depends on the width and the depth alone, so a failing combination fails
            // the same way when run again.
            unsigned seed = static_cast<unsigned>(size.width * 31 + layout.bits);
            for (int p = 0; p < 3; ++p)
              for (int y = 0; y < yuv.Rows(p); ++y)
                for (int x = 0; x < yuv.Columns(p); ++x) yuv.Set(p, x, y, Noise(seed, layout.bits));
            Image host(size.width, size.height, depth, 8);
            // Everything is filled, padding included, so a byte written after a row's pixels can
            // be told from one left alone.
            for (std::byte& b : host.bytes()) b = std::byte{kGuard};
            // In luma rows. A height of 23 splits at 11, so rows 10 and 11, which lie over the
            // same chroma row at 4:2:0, fall into different bands: each band must reach chroma
            // outside its own part. A height of 1 splits at 0, and the second call gets an empty
            // band.
            const int half = size.height / 2;
            conversion.ToHost(yuv.View(), host, half, size.height);
            conversion.ToHost(yuv.View(), host, 0, half);
            unsigned worst = 0;
            for (int y = 0; y < size.height; ++y)
              for (int x = 0; x < size.width; ++x) {
                // Noise makes many colours that RGB can't hold, so this compares the clamping at 0
                // and full intensity as well as the matrix.
                const auto expected = ReferenceToHost(yuv, space, full, depth, x, y);
                const auto got = HostRgb(host, x, y);
                for (int c = 0; c < 3; ++c)
                  worst = std::max(worst, got[c] > expected[c] ? got[c] - expected[c] : expected[c] - got[c]);
                // The YUV picture has no alpha, so every decoded pixel must come out fully opaque.
                const unsigned alpha = depth == Depth::k16 ? host.At16(x, y).alpha : host.At8(x, y).alpha;
                ASSERT_EQ(alpha, static_cast<unsigned>(HostScale(depth))) << x << "," << y;
              }
            EXPECT_LE(worst, 1u);
            // Four channels of two bytes or of one.
            const std::size_t pixelBytes = depth == Depth::k16 ? 8 : 4;
            int padding = 0;
            for (int y = 0; y < size.height; ++y)
              for (std::size_t b = size.width * pixelBytes; b < host.rowBytes(); ++b)
                padding += host.bytes()[y * host.rowBytes() + b] != std::byte{kGuard};
            EXPECT_EQ(padding, 0) << "bytes after a host row written";

            // Encoding host noise, in two bands of chroma rows.
            for (int y = 0; y < size.height; ++y)
              for (int x = 0; x < size.width; ++x) {
                // The remainder is taken by top + 1 so that full intensity itself can occur: 0 to
                // 32768, or 0 to 255.
                const auto top = static_cast<unsigned>(HostScale(depth));
                const unsigned r = Noise(seed, 16) % (top + 1), g = Noise(seed, 16) % (top + 1),
                               b = Noise(seed, 16) % (top + 1);
                if (depth == Depth::k16)
                  host.At16(x, y) = {0x8000, static_cast<uint16_t>(r), static_cast<uint16_t>(g),
                                     static_cast<uint16_t>(b)};
                else
                  host.At8(x, y) = {255, static_cast<uint8_t>(r), static_cast<uint8_t>(g), static_cast<uint8_t>(b)};
              }
            Yuv out(layout, size.width, size.height);
            const int chromaRows = conversion.ChromaRows(size.height);
            // These bands count chroma rows, unlike those of ToHost, as one chroma row is made
            // from several luma rows. At 4:2:0 a height of 23 has 12 of them, done as 6 to 12 and
            // then 0 to 6.
            conversion.FromHost(host, out.Mutable(), chromaRows / 2, chromaRows);
            conversion.FromHost(host, out.Mutable(), 0, chromaRows / 2);
            EXPECT_EQ(out.GuardsHit(), 0) << "bytes after a YUV row written";
            const Range range = RangeOf(layout, full);
            const double scale = HostScale(depth);
            // Starts again, so that the limit below speaks of the encoding alone.
            worst = 0;
            const auto compare = [&](unsigned got, double exact) {
              // The reference is clamped to the codes the bits can hold, not to the limited range,
              // so filtered chroma may overshoot its nominal span.
              const unsigned expected = Round(exact, range.codes);
              worst = std::max(worst, got > expected ? got - expected : expected - got);
            };
            for (int y = 0; y < size.height; ++y)
              for (int x = 0; x < size.width; ++x) {
                const auto rgb = HostRgb(host, x, y);
                const auto yuvExact = ReferenceYuv(rgb[0] / scale, rgb[1] / scale, rgb[2] / scale, space);
                // Luma is taken from its own pixel, with no filter, whatever the subsampling.
                compare(out.At(0, x, y), range.lumaBase + range.lumaSpan * yuvExact[0]);
              }
            // Chroma: -1, 3, 3, -1 (quarters) over the four samples around
            // it along a subsampled direction, the edges repeated; -2, 6
            // over the last sample of an odd row and the one before.
            const auto taps = [](int at, int shift, int count) {
              using Weights = std::vector<std::pair<int, double>>;
              // A direction without subsampling, or with a single sample, takes that sample as it
              // is. Any other shift is treated as a halving.
              if (!shift || count == 1) return Weights{{at, 1.0}};
              // The last chroma sample of an odd row covers one luma sample only. For 37 columns
              // and at = 18 this weighs samples 35 and 36.
              if (2 * at + 1 == count) return Weights{{2 * at - 1, -0.5}, {2 * at, 1.5}};
              Weights weights;
              const double w[4] = {-0.25, 0.75, 0.75, -0.25};
              // At the left edge, at = 0 asks for samples -1, 0, 1 and 2. Clamped, the first two
              // are both sample 0, which gets -0.25 + 0.75 = 0.5 in all, beside 0.75 for sample 1
              // and -0.25 for sample 2: still a sum of 1.
              for (int k = 0; k < 4; ++k) weights.push_back({std::clamp(2 * at - 1 + k, 0, count - 1), w[k]});
              return weights;
            };
            for (int j = 0; j < out.Rows(1); ++j)
              for (int i = 0; i < out.Columns(1); ++i) {
                // The filter works on red, green and blue, one direction's weight times the
                // other's, and the matrix is applied once to the sums. Both steps are linear, so
                // rounding is needed only at the end.
                double sum[3] = {};
                for (const auto& [y, wy] : taps(j, layout.chromaShiftY, size.height))
                  for (const auto& [x, wx] : taps(i, layout.chromaShiftX, size.width)) {
                    const auto rgb = HostRgb(host, x, y);
                    for (int c = 0; c < 3; ++c) sum[c] += wy * wx * rgb[c] / scale;
                  }
                const auto yuvExact = ReferenceYuv(sum[0], sum[1], sum[2], space);
                compare(out.At(1, i, j), range.chromaCentre + range.chromaSpan * yuvExact[1]);
                compare(out.At(2, i, j), range.chromaCentre + range.chromaSpan * yuvExact[2]);
              }
            EXPECT_LE(worst, 1u);
          }
}

// A YUV picture whose colours are all inside RGB's range, decoded into the
// host's layout and encoded again: back as it was, but for the rounding,
// chroma's taps undoing its interpolation, at odd edges too. (A deep source
// through 8-bit host pixels loses its low bits, and is left out.)
TEST(YuvConvert, DecodedAndEncodedAgainComesBack) {
  for (const Format& f : kFormats)
    for (const Depth depth : {Depth::k8, Depth::k16}) {
      SCOPED_TRACE(std::string(f.name) + (depth == Depth::k16 ? ", 16-bit host" : ", 8-bit host"));
      const YuvLayout layout = *LayoutOf(f.format);
      // Leaves out the pairs described above, before any conversion is made for them.
      if (depth == Depth::k8 && layout.bits > 8) continue;
      const YuvConversion conversion(layout, AVCOL_SPC_BT709, false, depth);
      const int width = 37, height = 23;
      const Range range = RangeOf(layout, false);
      Yuv yuv(layout, width, height);
      unsigned seed = 7;
      for (int p = 0; p < 3; ++p)
        for (int y = 0; y < yuv.Rows(p); ++y)
          for (int x = 0; x < yuv.Columns(p); ++x) {
            // Luma around the middle, chroma near grey: inside RGB's range.
            const double centre = p == 0 ? range.lumaBase + range.lumaSpan / 2 : range.chromaCentre;
            // Noise / 512 - 1 runs from -1 to just under 1, so at 8 bits luma stays within 125.5
            // plus or minus 54.75 and chroma within 128 plus or minus 28. The first noise value,
            // 85, gives 125.5 - 45.66, rounded to 80.
            const double spread = p == 0 ? range.lumaSpan / 4 : range.chromaSpan / 8;
            yuv.Set(p, x, y, static_cast<unsigned>(std::lround(centre + spread * (Noise(seed, 10) / 512.0 - 1))));
          }
      Image host(width, height, depth);
      conversion.ToHost(yuv.View(), host, 0, height);
      Yuv back(layout, width, height);
      // Why chroma returns: the four samples around chroma sample c, with neighbours a and b,
      // decode to (3a + c)/4, (a + 3c)/4, (3c + b)/4 and (c + 3b)/4. Weighed by -1, 3, 3, -1
      // quarters, a and b cancel and c remains whole. At an odd end, -0.5 and 1.5 over (3a + c)/4
      // and (a + 3c)/4 leave c as well.
      conversion.FromHost(host, back.Mutable(), 0, conversion.ChromaRows(height));
      // Kept for each plane, so a failure tells luma's error from chroma's.
      unsigned worst[3] = {};
      for (int p = 0; p < 3; ++p)
        for (int y = 0; y < yuv.Rows(p); ++y)
          for (int x = 0; x < yuv.Columns(p); ++x) {
            const unsigned a = yuv.At(p, x, y), b = back.At(p, x, y);
            worst[p] = std::max(worst[p], a > b ? a - b : b - a);
          }
      for (int p = 0; p < 3; ++p) EXPECT_LE(worst[p], 1u) << "plane " << p;
    }
}

TEST(YuvConvert, MatricesAreSwscales) {
  // swscale's table holds, in 16.16 fixed point for 8-bit limited range,
  // how much red takes from Cr and blue from Cb.
  for (int value = 0; value < AVCOL_SPC_NB; ++value) {
    // Every value of the enumeration is tried, reserved and unspecified ones too, so the two must
    // also agree on what they fall back to. A value without a name is traced by its number.
    const auto space = static_cast<AVColorSpace>(value);
    SCOPED_TRACE(av_color_space_name(space) ? av_color_space_name(space) : std::to_string(value));
    const int* table = sws_getCoefficients(value);
    const auto w = WeightsOf(space);
    // 2 * (1 - kr) is red's share of Pr, and 255 / 224 widens limited chroma to full-range RGB.
    // With BT.601's 0.299 that is 1.402 * 1.1384 * 65536, about 104597. The tolerance of 40 is
    // about 0.0006 of a unit, room for rounded weights.
    EXPECT_NEAR(2 * (1 - w.red) * 255 / 224 * 65536, table[0], 40);
    EXPECT_NEAR(2 * (1 - w.blue) * 255 / 224 * 65536, table[1], 40);
  }
}

TEST(YuvConvert, LayoutsHandled) {
  // The layout's fields are the bits and then chroma's horizontal and vertical shifts, so 4:2:2 is
  // {8, 1, 0}. Rows that aren't handled leave it empty, and it isn't compared.
  struct Case {
    const char* name;
    AVPixelFormat format;
    bool handled;
    YuvLayout layout;
  };
  const Case cases[] = {
      {"4:2:0", AV_PIX_FMT_YUV420P, true, {8, 1, 1}},
      {"JPEG's full-range 4:2:2", AV_PIX_FMT_YUVJ422P, true, {8, 1, 0}},
      {"4:4:4 10-bit", AV_PIX_FMT_YUV444P10LE, true, {10, 0, 0}},
      {"4:2:0 16-bit", AV_PIX_FMT_YUV420P16LE, true, {16, 1, 1}},
      {"big-endian samples", AV_PIX_FMT_YUV420P10BE, false, {}},
      {"chroma interleaved", AV_PIX_FMT_NV12, false, {}},
      {"alpha", AV_PIX_FMT_YUVA420P, false, {}},
      {"4:1:0, subsampled by 4", AV_PIX_FMT_YUV410P, false, {}},
      {"planar RGB", AV_PIX_FMT_GBRP, false, {}},
      {"grey", AV_PIX_FMT_GRAY8, false, {}},
      {"packed 4:2:2", AV_PIX_FMT_YUYV422, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto layout = LayoutOf(c.format);
    // Must hold before the layouts are compared; it also catches a format accepted that should be
    // refused.
    ASSERT_EQ(layout.has_value(), c.handled);
    if (layout) {
      EXPECT_EQ(*layout, c.layout);
    }
  }
}

// A smooth picture, on which any sensible interpolation nearly agrees:
// decoding stays close to swscale's accurate bicubic conversion (to planar
// RGB, as the reader did before), with the same matrices, ranges and chroma
// positions.
TEST(YuvConvert, CloseToSwscaleOnSmoothPictures) {
  // The level belongs to the whole process and isn't put back, so tests that run after this one
  // are quiet too.
  av_log_set_level(AV_LOG_QUIET);
  const int width = 96, height = 64;
  struct Case {
    const char* name;
    AVPixelFormat format;
    AVColorSpace space;
    bool full;
    Depth depth;
  };
  const Case cases[] = {
      {"4:2:0 8-bit BT.709 limited", AV_PIX_FMT_YUV420P, AVCOL_SPC_BT709, false, Depth::k8},
      {"4:2:0 8-bit BT.601 full", AV_PIX_FMT_YUVJ420P, AVCOL_SPC_SMPTE170M, true, Depth::k8},
      {"4:2:0 10-bit BT.2020 limited", AV_PIX_FMT_YUV420P10LE, AVCOL_SPC_BT2020_NCL, false, Depth::k16},
      {"4:2:2 10-bit BT.709 limited", AV_PIX_FMT_YUV422P10LE, AVCOL_SPC_BT709, false, Depth::k16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const YuvLayout layout = *LayoutOf(c.format);
    const bool wide = c.depth == Depth::k16;
    const double codeScale = std::ldexp(1.0, layout.bits - 8);
    Yuv yuv(layout, width, height);
    for (int p = 0; p < 3; ++p)
      for (int y = 0; y < yuv.Rows(p); ++y)
        for (int x = 0; x < yuv.Columns(p); ++x) {
          // Both coordinates run from 0 to just under 1 in each plane, so chroma at half size
          // describes the same picture as luma. Luma stays between 40 and 210 and chroma between
          // 38 and 218, inside the limited ranges. The two chroma planes have waves of different
          // length, so a swap of them would show.
          const double u = static_cast<double>(x) / yuv.Columns(p), v = static_cast<double>(y) / yuv.Rows(p);
          const double wave = p == 0 ? 40 + 170 * (0.5 + 0.5 * std::sin(2.5 * u + 1.5 * v))
                                     : 128 + 90 * std::sin(3.0 * u * (p + 1) - 2.0 * v);
          // The wave is in 8-bit codes; a 10-bit layout takes four times as much.
          yuv.Set(p, x, y, static_cast<unsigned>(std::lround(wave * codeScale)));
        }
    // The source matrix and range are the case's own, the same that YuvConversion is given below,
    // so what differs is the interpolation and the rounding.
    const ConversionColours decode{.sourceMatrix = sws_getCoefficients(c.space), .sourceFull = c.full,
                                   .destinationMatrix = nullptr, .destinationFull = true};
    FrameConverter swscale(1);
    const AVPixelFormat planar = wide ? AV_PIX_FMT_GBRP16 : AV_PIX_FMT_GBRP;
    // The flags ask swscale for its precise path: accurate rounding, and chroma interpolated
    // across to full width before the matrix.
    ASSERT_TRUE(swscale.Configure(width, height, c.format, width, height, planar,
                                  SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, decode));
    const int bytes = wide ? 2 : 1;
    std::vector<uint8_t> gbr(
        static_cast<std::size_t>(3 * width * height * bytes + kConverterSlack));
    // The three planes lie one after another without gaps, each 96 * 64 = 6144 samples, and the
    // slack comes after the last.
    uint8_t* planes[4] = {gbr.data(), gbr.data() + width * height * bytes, gbr.data() + 2 * width * height * bytes};
    const int strides[4] = {width * bytes, width * bytes, width * bytes};
    const uint8_t* source[4] = {yuv.planes[0].data(), yuv.planes[1].data(), yuv.planes[2].data()};
    ASSERT_TRUE(swscale.Convert(source, yuv.strides, planes, strides));
    Image ours(width, height, c.depth);
    YuvConversion(layout, c.space, c.full, c.depth).ToHost(yuv.View(), ours, 0, height);
    unsigned worst = 0;
    double total = 0;
    const auto sample = [&](int plane, int x, int y) -> unsigned {
      const std::size_t at = static_cast<std::size_t>(y * width + x) * bytes;
      if (!wide) return planes[plane][at];
      uint16_t v;
      std::memcpy(&v, planes[plane] + at, 2);
      // Deep samples from swscale use all 16 bits, so they are brought to the host's scale before
      // the two are subtracted.
      return DecodedToHost16(v);
    };
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const auto rgb = HostRgb(ours, x, y);
        // FFmpeg's planar RGB stores green, blue and red in that order, so red is plane 2.
        const unsigned theirs[3] = {sample(2, x, y), sample(0, x, y), sample(1, x, y)};
        for (int k = 0; k < 3; ++k) {
          const unsigned d = rgb[k] > theirs[k] ? rgb[k] - theirs[k] : theirs[k] - rgb[k];
          total += d;
          worst = std::max(worst, d);
        }
      }
    // In 8-bit codes: bicubic and linear interpolation part by a few codes
    // where the chroma curves most; a wrong matrix, range or chroma position
    // costs tens of codes across the picture.
    const double code = HostScale(c.depth) / 255;
    // For a 16-bit host one 8-bit code is 32768 / 255, about 128.5 host steps, so the same limits
    // serve both depths. The worst sample and the mean are both limited: the first allows for a
    // few steep spots, the second catches a small shift over the whole picture.
    EXPECT_LE(worst / code, 4.0);
    EXPECT_LE(total / (3.0 * width * height) / code, 0.75);
  }
}

}  // namespace
}  // namespace huevane::media::video
