#include "media/yuv_convert.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace huevane::media::video {
namespace {

using runtime::Depth;
using runtime::Image;

static_assert(std::endian::native == std::endian::little,
              "host pixels are packed into words in little-endian memory order");

// The rows are worked in loops the compiler vectorises; a copy of each for
// AVX2 where the processor has it. Both copies give the same results: the
// arithmetic is the same IEEE operations in the same order, and nothing is
// fused (-ffp-contract=off on this file). Not under ThreadSanitizer, which
// instruments the copies' resolver, run by the loader before it is ready.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__) && !defined(_WIN32) && \
    !defined(__SANITIZE_THREAD__)
#define HUEVANE_ROW_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define HUEVANE_ROW_CLONES
#endif

template <typename Sample>
const Sample* RowOf(const uint8_t* plane, int stride, int y) {
  return reinterpret_cast<const Sample*>(plane + static_cast<std::ptrdiff_t>(stride) * y);
}
template <typename Sample>
Sample* RowOf(uint8_t* plane, int stride, int y) {
  return reinterpret_cast<Sample*>(plane + static_cast<std::ptrdiff_t>(stride) * y);
}

// 16 times the chroma of luma row y over the picture's width, interpolated
// (see the header): 4 times the vertical blend, then 4 times the horizontal.
template <typename Sample>
HUEVANE_ROW_CLONES void ChromaRow(const uint8_t* plane, int stride, const YuvLayout& layout, ChromaSiting siting,
                                  int width, int height, int y, int32_t* __restrict vertical,
                                  int32_t* __restrict out) {
  const int columns = (width + (1 << layout.chromaShiftX) - 1) >> layout.chromaShiftX;
  const int rows = (height + (1 << layout.chromaShiftY) - 1) >> layout.chromaShiftY;
  if (layout.chromaShiftY && siting.down != Siting::kCentre) {
    // Chroma row j on luma row 2j (or 2j + 1): a luma row on a chroma row
    // takes it alone, one between two takes half of each.
    const int d = y - (siting.down == Siting::kSecond ? 1 : 0);
    const int below = d >> 1;  // arithmetic: -1 above the first
    const Sample* __restrict upper = RowOf<Sample>(plane, stride, std::clamp(below, 0, rows - 1));
    if ((d & 1) == 0) {
      for (int i = 0; i < columns; ++i) vertical[i] = 4 * int32_t{upper[i]};
    } else {
      const Sample* __restrict lower = RowOf<Sample>(plane, stride, std::clamp(below + 1, 0, rows - 1));
      for (int i = 0; i < columns; ++i) vertical[i] = 2 * (int32_t{upper[i]} + int32_t{lower[i]});
    }
  } else if (layout.chromaShiftY) {
    const int nearRow = y >> layout.chromaShiftY;
    const Sample* __restrict nearest = RowOf<Sample>(plane, stride, nearRow);
    const int farRow = (y & 1) ? std::min(nearRow + 1, rows - 1) : std::max(nearRow - 1, 0);
    const Sample* __restrict far = RowOf<Sample>(plane, stride, farRow);
    for (int i = 0; i < columns; ++i) vertical[i] = 3 * int32_t{nearest[i]} + int32_t{far[i]};
  } else {
    const Sample* __restrict nearest = RowOf<Sample>(plane, stride, y);
    for (int i = 0; i < columns; ++i) vertical[i] = 4 * int32_t{nearest[i]};
  }
  if (!layout.chromaShiftX) {
    for (int x = 0; x < width; ++x) out[x] = 4 * vertical[x];
    return;
  }
  if (siting.across == Siting::kFirst) {
    // Luma sample 2i sits on chroma i, 2i + 1 halfway to the next.
    for (int i = 0; i + 1 < columns; ++i) {
      out[2 * i] = 4 * vertical[i];
      out[2 * i + 1] = 2 * (vertical[i] + vertical[i + 1]);
    }
    const int i = columns - 1;
    out[2 * i] = 4 * vertical[i];
    if (2 * i + 1 < width) out[2 * i + 1] = 4 * vertical[i];
    return;
  }
  // Luma sample 2i sits a quarter of a chroma sample left of chroma i,
  // 2i + 1 a quarter right of it.
  out[0] = 4 * vertical[0];
  if (width > 1) out[1] = 3 * vertical[0] + vertical[std::min(1, columns - 1)];
  for (int i = 1; i + 1 < columns; ++i) {
    out[2 * i] = 3 * vertical[i] + vertical[i - 1];
    out[2 * i + 1] = 3 * vertical[i] + vertical[i + 1];
  }
  if (columns > 1) {
    const int i = columns - 1;
    out[2 * i] = 3 * vertical[i] + vertical[i - 1];
    if (2 * i + 1 < width) out[2 * i + 1] = 4 * vertical[i];
  }
}

// One row of host pixels, packed into words in memory order alpha, red,
// green, blue: 32-bit words for 8-bit pixels, 64-bit for 16-bit.
template <typename Sample, typename Word>
HUEVANE_ROW_CLONES void PackRow(const YuvConversion::Decoding& k, const Sample* __restrict luma,
                                const int32_t* __restrict cb, const int32_t* __restrict cr, int width,
                                Word* __restrict out) {
  constexpr int shift = sizeof(Word) * 2;  // bits a channel
  const Word alpha = static_cast<Word>(k.hostMax);
  const float scale = k.lumaScale, offset = k.lumaOffset, centre = k.chromaCentre16, top = k.hostMax;
  const float rv = k.redFromCr, gu = k.greenFromCb, gv = k.greenFromCr, bu = k.blueFromCb;
  for (int x = 0; x < width; ++x) {
    const float yv = static_cast<float>(luma[x]) * scale + offset;
    const float u = static_cast<float>(cb[x]) - centre;
    const float v = static_cast<float>(cr[x]) - centre;
    float r = yv + rv * v;
    float g = (yv + gu * u) + gv * v;
    float b = yv + bu * u;
    r = std::min(std::max(r, 0.0f), top);
    g = std::min(std::max(g, 0.0f), top);
    b = std::min(std::max(b, 0.0f), top);
    out[x] = alpha | static_cast<Word>(static_cast<uint32_t>(static_cast<int32_t>(r))) << shift |
             static_cast<Word>(static_cast<uint32_t>(static_cast<int32_t>(g))) << (2 * shift) |
             static_cast<Word>(static_cast<uint32_t>(static_cast<int32_t>(b))) << (3 * shift);
  }
}

template <typename Sample, typename Word>
void DecodeRows(const YuvConversion::Decoding& k, const YuvLayout& layout, ChromaSiting siting, const YuvPlanes& yuv,
                Image& image, int first, int end) {
  const int width = image.width(), height = image.height();
  const std::size_t columns = static_cast<std::size_t>((width + (1 << layout.chromaShiftX) - 1) >> layout.chromaShiftX);
  std::vector<int32_t> vertical(columns), cb(static_cast<std::size_t>(width)), cr(static_cast<std::size_t>(width));
  std::vector<Word> packed(static_cast<std::size_t>(width));
  for (int y = first; y < end; ++y) {
    ChromaRow<Sample>(yuv.planes[1], yuv.strides[1], layout, siting, width, height, y, vertical.data(), cb.data());
    ChromaRow<Sample>(yuv.planes[2], yuv.strides[2], layout, siting, width, height, y, vertical.data(), cr.data());
    PackRow<Sample, Word>(k, RowOf<Sample>(yuv.planes[0], yuv.strides[0], y), cb.data(), cr.data(), width,
                          packed.data());
    void* row = sizeof(Word) == 4 ? static_cast<void*>(image.Row8(y)) : static_cast<void*>(image.Row16(y));
    std::memcpy(row, packed.data(), packed.size() * sizeof(Word));
  }
}

// Red, green and blue of one row of host pixels.
template <typename Word>
HUEVANE_ROW_CLONES void UnpackRow(const Word* __restrict packed, int width, int32_t* __restrict red,
                                  int32_t* __restrict green, int32_t* __restrict blue) {
  constexpr int shift = sizeof(Word) * 2;
  constexpr Word mask = (Word{1} << shift) - 1;
  for (int x = 0; x < width; ++x) {
    red[x] = static_cast<int32_t>((packed[x] >> shift) & mask);
    green[x] = static_cast<int32_t>((packed[x] >> (2 * shift)) & mask);
    blue[x] = static_cast<int32_t>((packed[x] >> (3 * shift)) & mask);
  }
}

// out[i] = the code of c0 * a[i] + c1 * b[i] + c2 * c[i] + offset.
template <typename Sample>
HUEVANE_ROW_CLONES void WeighRow(const float (&c)[3], float offset, float top, const int32_t* __restrict a,
                                 const int32_t* __restrict b, const int32_t* __restrict d, int count,
                                 Sample* __restrict out) {
  const float c0 = c[0], c1 = c[1], c2 = c[2];
  for (int i = 0; i < count; ++i) {
    float value = ((c0 * static_cast<float>(a[i]) + c1 * static_cast<float>(b[i])) + c2 * static_cast<float>(d[i])) +
                  offset;
    value = std::min(std::max(value, 0.0f), top);
    out[i] = static_cast<Sample>(static_cast<int32_t>(value));
  }
}

// The taps that take four neighbouring samples to the one chroma sample
// centred between the middle two: -1, 3, 3, -1 (in quarters). They undo
// the decoding's interpolation: a chroma plane decoded and encoded again
// comes back as it was, but for the rounding and the RGB held to range.
// The last chroma sample of an odd row covers one luma sample and has one
// neighbour: -2, 6 over those two undoes the interpolation there (and a row
// of one sample is that sample).
struct Taps {
  int32_t weight[4];
};
constexpr Taps kTaps{{-1, 3, 3, -1}}, kOddEndTaps{{-2, 6, 0, 0}}, kOnlySample{{0, 4, 0, 0}};

// out = the taps over four rows.
HUEVANE_ROW_CLONES void VerticalTaps(const Taps& taps, const int32_t* __restrict above,
                                     const int32_t* __restrict upper, const int32_t* __restrict lower,
                                     const int32_t* __restrict below, int width, int32_t* __restrict out) {
  const int32_t a = taps.weight[0], b = taps.weight[1], c = taps.weight[2], d = taps.weight[3];
  for (int x = 0; x < width; ++x) out[x] = a * above[x] + b * upper[x] + c * lower[x] + d * below[x];
}

// out[i] = the taps over in[2i - 1 .. 2i + 2], the edge samples repeated
// past the row's ends.
HUEVANE_ROW_CLONES void HorizontalTaps(const int32_t* __restrict in, int width, int32_t* __restrict out,
                                       std::vector<int32_t>& scratch) {
  const int columns = (width + 1) / 2;
  const auto at = [&](int x) { return in[std::clamp(x, 0, width - 1)]; };
  const auto taps = [&](int i) {
    const Taps& t = 2 * i + 1 < width ? kTaps : width > 1 ? kOddEndTaps : kOnlySample;
    return t.weight[0] * at(2 * i - 1) + t.weight[1] * at(2 * i) + t.weight[2] * at(2 * i + 1) +
           t.weight[3] * at(2 * i + 2);
  };
  out[0] = taps(0);
  // Inside the row, with s[k] = in[k] + in[k + 1]: taps(i) = 4 s[2i] -
  // s[2i - 1] - s[2i + 1], worked out at every k in loops that need no
  // strided loads, and every other one kept.
  const int inner = std::max(0, (width - 3) / 2);  // i from 1 while 2i + 2 < width
  if (inner > 0) {
    const int span = 2 * inner + 1;  // s[1] to s[2 * inner + 1]
    scratch.resize(static_cast<std::size_t>(2 * span));
    int32_t* __restrict sums = scratch.data();
    int32_t* __restrict taps4 = scratch.data() + span;
    for (int k = 0; k < span; ++k) sums[k] = in[k + 1] + in[k + 2];  // s[k + 1]
    for (int k = 0; k < span - 2; ++k) taps4[k] = 4 * sums[k + 1] - sums[k] - sums[k + 2];  // at s[k + 2]
    for (int j = 0; j < inner; ++j) out[1 + j] = taps4[2 * j];
  }
  for (int i = 1 + inner; i < columns; ++i) out[i] = taps(i);
}

// The taps that take five neighbouring samples to the chroma sample sited
// on the middle one: -1, 2, 6, 2, -1 (in eighths). They undo the decoding's
// interpolation of co-sited chroma (a sample on it taken whole, one between
// two half of each) and, like the centred taps, pass nothing of the finest
// alternation of the samples, which the chroma cannot hold.
HUEVANE_ROW_CLONES void VerticalSitedTaps(const int32_t* __restrict r0, const int32_t* __restrict r1,
                                          const int32_t* __restrict r2, const int32_t* __restrict r3,
                                          const int32_t* __restrict r4, int width, int32_t* __restrict out) {
  for (int x = 0; x < width; ++x) out[x] = 6 * r2[x] + 2 * (r1[x] + r3[x]) - (r0[x] + r4[x]);
}

// out[i] = the sited taps over in[2i - 2 .. 2i + 2], the edge samples
// repeated past the row's ends.
HUEVANE_ROW_CLONES void HorizontalSitedTaps(const int32_t* __restrict in, int width, int32_t* __restrict out) {
  const int columns = (width + 1) / 2;
  const auto at = [&](int x) { return in[std::clamp(x, 0, width - 1)]; };
  const auto taps = [&](int i) {
    return 6 * at(2 * i) + 2 * (at(2 * i - 1) + at(2 * i + 1)) - (at(2 * i - 2) + at(2 * i + 2));
  };
  out[0] = taps(0);
  const int inner = std::max(0, (width - 1) / 2);  // i from 1 while 2i + 2 < width
  int i = 1;
  for (; i < inner; ++i)
    out[i] = 6 * in[2 * i] + 2 * (in[2 * i - 1] + in[2 * i + 1]) - (in[2 * i - 2] + in[2 * i + 2]);
  for (; i < columns; ++i) out[i] = taps(i);
}

template <typename Sample, typename Word>
void EncodeRows(const YuvConversion::Encoding& k, const YuvLayout& layout, ChromaSiting siting, const Image& image,
                const MutableYuvPlanes& yuv, int first, int end) {
  const int width = image.width(), height = image.height();
  const int columns = (width + (1 << layout.chromaShiftX) - 1) >> layout.chromaShiftX;
  const std::size_t w = static_cast<std::size_t>(width);
  const bool sitedDown = layout.chromaShiftY && siting.down != Siting::kCentre;
  const bool sitedAcross = layout.chromaShiftX && siting.across == Siting::kFirst;
  std::vector<Word> packed(w);
  // Red, green and blue of the rows around a chroma row (row y in slot
  // y % slots, kept for the next chroma row, which shares some of them),
  // the taps over them, and the taps along the result.
  const int slots = sitedDown ? 8 : 4;
  std::vector<int32_t> rgb(3 * static_cast<std::size_t>(slots) * w), vertical(3 * w),
      horizontal(3 * static_cast<std::size_t>(columns));
  std::vector<int32_t> scratch;
  int slotRow[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
  const auto channel = [&](int y, int c) {
    return rgb.data() + (3 * static_cast<std::size_t>(y & (slots - 1)) + c) * w;
  };
  const auto unpack = [&](int y) {
    if (slotRow[y & (slots - 1)] == y) return;
    slotRow[y & (slots - 1)] = y;
    const void* from = sizeof(Word) == 4 ? static_cast<const void*>(image.Row8(y))
                                         : static_cast<const void*>(image.Row16(y));
    std::memcpy(packed.data(), from, w * sizeof(Word));
    UnpackRow(packed.data(), width, channel(y, 0), channel(y, 1), channel(y, 2));
  };
  const auto clampRow = [&](int y) { return std::clamp(y, 0, height - 1); };
  for (int j = first; j < end; ++j) {
    const int top = j << layout.chromaShiftY;
    const int lumaRows = layout.chromaShiftY && top + 1 < height ? 2 : 1;
    // Luma rows 2j and 2j + 1 (the second the first again past the bottom),
    // and their neighbours above and below for the taps; or the one row.
    int y[5] = {clampRow(top - 1), top, clampRow(top + 1), clampRow(top + 2), top};
    // Co-sited: the five rows around the chroma row's own luma row.
    const int site = top + (siting.down == Siting::kSecond ? 1 : 0);
    const int around[5] = {clampRow(site - 2), clampRow(site - 1), clampRow(site), clampRow(site + 1),
                           clampRow(site + 2)};
    if (sitedDown) {
      for (int r = 0; r < 5; ++r) unpack(around[r]);
      unpack(top);
      unpack(clampRow(top + 1));
      y[1] = top;
      y[2] = clampRow(top + 1);
    } else if (layout.chromaShiftY) {
      for (int r = 0; r < 4; ++r) unpack(y[r]);
    } else {
      unpack(top);
    }
    for (int r = 1; r <= lumaRows; ++r)
      WeighRow(k.yFrom, k.yOffset, k.codeMax, channel(y[r], 0), channel(y[r], 1), channel(y[r], 2), width,
               RowOf<Sample>(yuv.planes[0], yuv.strides[0], y[r]));
    const int32_t* blocks[3];
    for (int c = 0; c < 3; ++c) {
      const int32_t* line = channel(top, c);
      if (sitedDown) {
        int32_t* out = vertical.data() + c * w;
        if (site < height) {
          VerticalSitedTaps(channel(around[0], c), channel(around[1], c), channel(around[2], c),
                            channel(around[3], c), channel(around[4], c), width, out);
        } else {
          // The last chroma row of an odd height sited on the missing row
          // below: twice the last row less the one before undoes the
          // interpolation there, and a picture of one row is that row.
          const int32_t* last = channel(height - 1, c);
          const int32_t* before = channel(clampRow(height - 2), c);
          const bool one = height == 1;
          for (int x = 0; x < width; ++x) out[x] = one ? 8 * last[x] : 16 * last[x] - 8 * before[x];
        }
        line = out;
      } else if (layout.chromaShiftY) {
        int32_t* out = vertical.data() + c * w;
        VerticalTaps(top + 1 < height ? kTaps : height > 1 ? kOddEndTaps : kOnlySample, channel(y[0], c),
                     channel(y[1], c), channel(y[2], c), channel(y[3], c), width, out);
        line = out;
      }
      if (sitedAcross) {
        int32_t* out = horizontal.data() + c * static_cast<std::size_t>(columns);
        HorizontalSitedTaps(line, width, out);
        line = out;
      } else if (layout.chromaShiftX) {
        int32_t* out = horizontal.data() + c * static_cast<std::size_t>(columns);
        HorizontalTaps(line, width, out, scratch);
        line = out;
      }
      blocks[c] = line;
    }
    WeighRow(k.cbFrom, k.chromaOffset, k.codeMax, blocks[0], blocks[1], blocks[2], columns,
             RowOf<Sample>(yuv.planes[1], yuv.strides[1], j));
    WeighRow(k.crFrom, k.chromaOffset, k.codeMax, blocks[0], blocks[1], blocks[2], columns,
             RowOf<Sample>(yuv.planes[2], yuv.strides[2], j));
  }
}

}  // namespace

LumaWeights WeightsOf(AVColorSpace space) {
  switch (space) {
    case AVCOL_SPC_RGB:
    case AVCOL_SPC_BT709:
      return {0.2126, 0.0722};
    case AVCOL_SPC_FCC:
      return {0.30, 0.11};
    case AVCOL_SPC_SMPTE240M:
      return {0.212, 0.087};
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL:
      return {0.2627, 0.0593};
    case AVCOL_SPC_UNSPECIFIED:
    case AVCOL_SPC_RESERVED:
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
    case AVCOL_SPC_YCGCO:
    case AVCOL_SPC_SMPTE2085:
    case AVCOL_SPC_CHROMA_DERIVED_NCL:
    case AVCOL_SPC_CHROMA_DERIVED_CL:
    case AVCOL_SPC_ICTCP:
    case AVCOL_SPC_NB:
      break;
  }
  return {0.299, 0.114};
}

std::optional<YuvLayout> LayoutOf(AVPixelFormat format) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
  if (!d || d->nb_components != 3 || (d->flags & ~AV_PIX_FMT_FLAG_PLANAR) != 0) return std::nullopt;
  if (d->log2_chroma_w > 1 || d->log2_chroma_h > 1) return std::nullopt;
  const int bits = d->comp[0].depth;
  const int bytes = bits > 8 ? 2 : 1;
  if (bits < 8 || bits > 16) return std::nullopt;
  for (int c = 0; c < 3; ++c) {
    const AVComponentDescriptor& comp = d->comp[c];
    if (comp.plane != c || comp.step != bytes || comp.offset != 0 || comp.shift != 0 || comp.depth != bits)
      return std::nullopt;
  }
  return YuvLayout{.bits = bits, .chromaShiftX = d->log2_chroma_w, .chromaShiftY = d->log2_chroma_h};
}

ChromaSiting SitingOf(AVChromaLocation location) {
  ChromaSiting siting;
  switch (location) {
    case AVCHROMA_LOC_LEFT:
      siting.across = Siting::kFirst;
      break;
    case AVCHROMA_LOC_TOPLEFT:
      siting = {Siting::kFirst, Siting::kFirst};
      break;
    case AVCHROMA_LOC_TOP:
      siting.down = Siting::kFirst;
      break;
    case AVCHROMA_LOC_BOTTOMLEFT:
      siting = {Siting::kFirst, Siting::kSecond};
      break;
    case AVCHROMA_LOC_BOTTOM:
      siting.down = Siting::kSecond;
      break;
    case AVCHROMA_LOC_UNSPECIFIED:
    case AVCHROMA_LOC_CENTER:
    case AVCHROMA_LOC_NB:
      break;
  }
  return siting;
}

YuvConversion::YuvConversion(YuvLayout layout, AVColorSpace space, bool fullRange, Depth depth, ChromaSiting siting)
    : layout_(layout), space_(space), fullRange_(fullRange), depth_(depth), siting_(siting) {
  const LumaWeights weights = WeightsOf(space);
  const double kr = weights.red, kb = weights.blue, kg = 1 - kr - kb;
  const double s = static_cast<double>(1 << (layout.bits - 8));
  const double codes = static_cast<double>((1 << layout.bits) - 1);
  const double lumaRange = fullRange ? codes : 219 * s, lumaBase = fullRange ? 0 : 16 * s;
  const double chromaRange = fullRange ? codes : 224 * s, chromaCentre = fullRange ? (1 << (layout.bits - 1)) : 128 * s;
  const double host = depth == Depth::k16 ? 32768 : 255;

  // Decoding; 0.5 in the offset rounds to nearest when the result is
  // truncated.
  decoding_.lumaScale = static_cast<float>(host / lumaRange);
  decoding_.lumaOffset = static_cast<float>(0.5 - lumaBase * host / lumaRange);
  decoding_.chromaCentre16 = static_cast<float>(16 * chromaCentre);
  const double chroma = host / (16 * chromaRange);
  decoding_.redFromCr = static_cast<float>(2 * (1 - kr) * chroma);
  decoding_.greenFromCb = static_cast<float>(-2 * (1 - kb) * kb / kg * chroma);
  decoding_.greenFromCr = static_cast<float>(-2 * (1 - kr) * kr / kg * chroma);
  decoding_.blueFromCb = static_cast<float>(2 * (1 - kb) * chroma);
  decoding_.hostMax = static_cast<float>(host);

  // Encoding; a chroma sample's coefficients divide by the sum of its taps
  // (along each subsampled direction 4 for centred chroma, 8 for co-sited:
  // powers of two, so exactly).
  const double luma = lumaRange / host;
  encoding_.yFrom[0] = static_cast<float>(kr * luma);
  encoding_.yFrom[1] = static_cast<float>(kg * luma);
  encoding_.yFrom[2] = static_cast<float>(kb * luma);
  encoding_.yOffset = static_cast<float>(lumaBase + 0.5);
  const int across = !layout.chromaShiftX ? 1 : siting.across == Siting::kFirst ? 8 : 4;
  const int down = !layout.chromaShiftY ? 1 : siting.down != Siting::kCentre ? 8 : 4;
  const double block = static_cast<double>(across * down);
  const double toChroma = chromaRange / host / block;
  encoding_.cbFrom[0] = static_cast<float>(-kr / (2 * (1 - kb)) * toChroma);
  encoding_.cbFrom[1] = static_cast<float>(-kg / (2 * (1 - kb)) * toChroma);
  encoding_.cbFrom[2] = static_cast<float>(0.5 * toChroma);
  encoding_.crFrom[0] = static_cast<float>(0.5 * toChroma);
  encoding_.crFrom[1] = static_cast<float>(-kg / (2 * (1 - kr)) * toChroma);
  encoding_.crFrom[2] = static_cast<float>(-kb / (2 * (1 - kr)) * toChroma);
  encoding_.chromaOffset = static_cast<float>(chromaCentre + 0.5);
  encoding_.codeMax = static_cast<float>(codes);
}

void YuvConversion::ToHost(const YuvPlanes& yuv, Image& image, int first, int end) const {
  const Decoding& k = decoding_;
  const bool wide = image.depth() == Depth::k16;
  if (layout_.bits > 8) {
    if (wide) DecodeRows<uint16_t, uint64_t>(k, layout_, siting_, yuv, image, first, end);
    else DecodeRows<uint16_t, uint32_t>(k, layout_, siting_, yuv, image, first, end);
  } else {
    if (wide) DecodeRows<uint8_t, uint64_t>(k, layout_, siting_, yuv, image, first, end);
    else DecodeRows<uint8_t, uint32_t>(k, layout_, siting_, yuv, image, first, end);
  }
}

void YuvConversion::FromHost(const Image& image, const MutableYuvPlanes& yuv, int first, int end) const {
  const Encoding& k = encoding_;
  const bool wide = image.depth() == Depth::k16;
  if (layout_.bits > 8) {
    if (wide) EncodeRows<uint16_t, uint64_t>(k, layout_, siting_, image, yuv, first, end);
    else EncodeRows<uint16_t, uint32_t>(k, layout_, siting_, image, yuv, first, end);
  } else {
    if (wide) EncodeRows<uint8_t, uint64_t>(k, layout_, siting_, image, yuv, first, end);
    else EncodeRows<uint8_t, uint32_t>(k, layout_, siting_, image, yuv, first, end);
  }
}

}  // namespace huevane::media::video
