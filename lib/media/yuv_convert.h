// The conversions of the common planar YUV formats straight to and from the
// host's layouts, without swscale and without an RGB picture between them:
// 4:2:0, 4:2:2 and 4:4:4, 8 to 16 bits (little-endian), limited or full
// range, with the matrix of the clip's colour description.
//
// What they compute (every value rounded to nearest, halves up, and held to
// the destination's codes; `exact` in this file means computed in double):
//   - a sample of N bits stands for Y' = (Y - 16s) / 219s and
//     Pb = (Cb - 128s) / 224s with s = 2^(N-8) in limited range, and for
//     Y' = Y / (2^N - 1) and Pb = (Cb - 2^(N-1)) / (2^N - 1) in full range
//     (Pr likewise); R = Y' + 2(1-Kr) Pr, B = Y' + 2(1-Kb) Pb,
//     G = (Y' - Kr R - Kb B) / Kg; a host channel is R times 255 (8 bits) or
//     32768 (16 bits), and the encoder's samples are the inverse of all this;
//   - chroma sits where the picture's chroma location says (see
//     ChromaSiting): by default at the centre of the luma samples it covers,
//     in both directions. For centred chroma, decoding interpolates it linearly: a luma sample a quarter
//     of a chroma sample from the nearest one takes 3/4 of it and 1/4 of the
//     next one beyond (the edge sample repeated past the picture's edge).
//     Encoding takes a chroma sample from the RGB of the four luma samples
//     around it along each subsampled direction, weighted -1/4, 3/4, 3/4,
//     -1/4 (the edge repeated likewise; the last chroma sample of an odd
//     count of luma samples, across or down, which covers one of them,
//     -1/2 and 3/2 over it and the one before): the inverse of the
//     interpolation, so that a YUV picture
//     decoded and encoded again keeps its chroma, but for the rounding and
//     RGB held to range;
//   - chroma co-sited with a luma sample along a direction (left, top or
//     bottom) is decoded as that sample's, and the sample between two
//     chroma samples takes half of each; encoding takes it from the five
//     luma samples around its own, weighted -1/8, 2/8, 6/8, 2/8, -1/8 (the
//     edge repeated; the last chroma row of an odd height sited on the
//     missing row below it, 2 and -1 over the last row and the one before),
//     which likewise undoes the interpolation.
// The arithmetic is float, and a result differs from the exact one by at
// most one code, only where the exact value lies within float's rounding
// (thousandths of a code at most) of a half. Rows are read and written only
// within their width.
#ifndef HUEVANE_MEDIA_YUV_CONVERT_H
#define HUEVANE_MEDIA_YUV_CONVERT_H

#include <cstdint>
#include <optional>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "runtime/host.h"

namespace huevane::media::video {

// The luma weights of a YUV matrix.
struct LumaWeights {
  double red = 0, blue = 0;  // Kr and Kb; green is 1 - Kr - Kb
};

// The weights of a colour description's matrix, as swscale chooses them:
// BT.709 (also for RGB's tag, which names no matrix), FCC, SMPTE 240M,
// BT.2020 (constant and non-constant luminance alike), and BT.601 for
// every other value, unknown ones included.
LumaWeights WeightsOf(AVColorSpace space);

// A planar YUV layout these conversions handle.
struct YuvLayout {
  int bits = 8;                       // per sample, 8 to 16; one byte a sample at 8, else two
  int chromaShiftX = 0, chromaShiftY = 0;  // log2 of the chroma subsampling, 0 or 1
  bool operator==(const YuvLayout&) const = default;
};

// The layout of a pixel format, if it is one of the planar YUV formats
// without alpha handled here (the yuvj formats among them).
std::optional<YuvLayout> LayoutOf(AVPixelFormat format);

// Where chroma samples sit along one subsampled direction: at the centre
// of the luma samples they cover, on the first (left or top) or on the
// second (bottom).
enum class Siting { kCentre, kFirst, kSecond };
struct ChromaSiting {
  Siting across = Siting::kCentre, down = Siting::kCentre;
  bool operator==(const ChromaSiting&) const = default;
};

// The siting of a chroma location; unspecified is centred.
ChromaSiting SitingOf(AVChromaLocation location);

// A picture of planar YUV samples: three planes (Y, Cb, Cr) and their
// strides in bytes.
struct YuvPlanes {
  const uint8_t* planes[3] = {};
  int strides[3] = {};
};
struct MutableYuvPlanes {
  uint8_t* planes[3] = {};
  int strides[3] = {};
};

// One conversion's constants, worked out once for a layout, a matrix, a
// range and the host's depth.
class YuvConversion {
 public:
  YuvConversion(YuvLayout layout, AVColorSpace space, bool fullRange, runtime::Depth depth,
                ChromaSiting siting = {});

  const YuvLayout& layout() const { return layout_; }
  AVColorSpace space() const { return space_; }
  bool fullRange() const { return fullRange_; }
  runtime::Depth depth() const { return depth_; }
  const ChromaSiting& siting() const { return siting_; }

  // Rows [first, end) of `image` from the YUV picture of its size.
  void ToHost(const YuvPlanes& yuv, runtime::Image& image, int first, int end) const;

  // The chroma rows [first, end) of the YUV picture of `image`'s size, and
  // the luma rows they cover. Bands of chroma rows may run on several
  // threads at once.
  void FromHost(const runtime::Image& image, const MutableYuvPlanes& yuv, int first, int end) const;

  // The picture's chroma rows for `height` luma rows.
  int ChromaRows(int height) const { return (height + (1 << layout_.chromaShiftY) - 1) >> layout_.chromaShiftY; }

 // The constants, as the row loops take them. Decoding, in host codes:
  // the host value of luma code Y is Y * lumaScale + lumaOffset; chroma
  // enters as 16 times its interpolated code less chromaCentre16 (see
  // ToHost), and its coefficients hold that 1/16; 0.5 in lumaOffset rounds
  // the truncated result to nearest.
  struct Decoding {
    float lumaScale, lumaOffset, chromaCentre16;
    float redFromCr, greenFromCb, greenFromCr, blueFromCb;
    float hostMax;  // the host's full scale
  };
  // Encoding, in the encoder's codes, from host values: Y from R, G, B plus
  // an offset, Cb and Cr from the weighted sums of RGB around them (the
  // sum of the weights' divisor in the coefficients) plus an offset; the
  // offsets hold the 0.5 that rounds.
  struct Encoding {
    float yFrom[3], yOffset, cbFrom[3], crFrom[3], chromaOffset;
    float codeMax;  // the largest code of the layout's depth
  };

 private:
  YuvLayout layout_;
  AVColorSpace space_;
  bool fullRange_;
  runtime::Depth depth_;
  ChromaSiting siting_;
  Decoding decoding_{};
  Encoding encoding_{};
};

}  // namespace huevane::media::video

#endif  // HUEVANE_MEDIA_YUV_CONVERT_H
