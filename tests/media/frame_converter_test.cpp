// Unit test of the clip frame converter: conversions split over threads,
// and the planar RGB route the clip reader and writer take for YUV, give
// the bytes one packed conversion on one thread gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
}

#include "media/frame_converter.h"
#include "media/video_io.h"

namespace huevane::media::video {
namespace {

// A picture of one format in memory of its own, every row with the
// converter's slack after it.
struct Picture {
  // Builds the strides first, since both the storage size and the plane pointers are derived from
  // them. The storage is zeroed, so bytes that no conversion writes are the same in each picture.
  Picture(AVPixelFormat format, int width, int height) : format(format), width(width), height(height) {
    av_image_fill_linesizes(strides, format, width + kConverterSlack);
    const int bytes = av_image_get_buffer_size(format, width + kConverterSlack, height, 1);
    storage.assign(static_cast<std::size_t>(bytes) + kConverterSlack, 0);
    av_image_fill_pointers(planes, format, height, storage.data(), strides);
  }
  // Noise in every sample, held to the format's depth.
  void Fill(unsigned seed) {
    // Walks the components rather than the planes, so packed and planar layouts take the same
    // path.
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
    for (int c = 0; c < d->nb_components; ++c) {
      const int plane = d->comp[c].plane;
      // Components 1 and 2 may be subsampled, and their size rounds up: a 321x241 picture in 4:2:0
      // has 161x121 chroma samples. Component 3, alpha, is full size like component 0.
      const int rows = c == 0 || c == 3 ? height : AV_CEIL_RSHIFT(height, d->log2_chroma_h);
      const int columns = c == 0 || c == 3 ? width : AV_CEIL_RSHIFT(width, d->log2_chroma_w);
      for (int y = 0; y < rows; ++y)
        for (int x = 0; x < columns; ++x) {
          // The seed runs on through rows and components, so the planes differ from each other
          // while a given starting seed repeats the same picture. Unsigned overflow wraps by
          // definition.
          seed = seed * 1103515245 + 12345;
          // The lowest bits of such a generator repeat after a short period, so the value is taken
          // from bit 8 up. At 10 bits the mask is 1023.
          const unsigned value = (seed >> 8) & ((1u << d->comp[c].depth) - 1);
          uint8_t* at = planes[plane] + static_cast<std::ptrdiff_t>(y) * strides[plane] + x * d->comp[c].step +
                        d->comp[c].offset;
          if (d->comp[c].depth > 8) {
            const uint16_t wide = static_cast<uint16_t>(value << d->comp[c].shift);
            std::memcpy(at, &wide, 2);
          } else {
            *at = static_cast<uint8_t>(value);
          }
        }
    }
  }
  // The sample of component c at (x, y).
  unsigned At(int c, int x, int y) const {
    // Step and offset hide the layout: red in ARGB is byte 1 of each 4-byte pixel, while in GBRP
    // it has a plane to itself.
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
    const uint8_t* at = planes[d->comp[c].plane] + static_cast<std::ptrdiff_t>(y) * strides[d->comp[c].plane] +
                        x * d->comp[c].step + d->comp[c].offset;
    // The stored word is returned as it is, without undoing the descriptor's shift.
    if (d->comp[c].depth <= 8) return *at;
    uint16_t wide;
    std::memcpy(&wide, at, 2);
    return wide;
  }
  // The rows packed tight, with the slack left out, so that comparing two pictures ignores
  // whatever lies past the width.
  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> bytes(static_cast<std::size_t>(av_image_get_buffer_size(format, width, height, 1)));
    av_image_copy_to_buffer(bytes.data(), static_cast<int>(bytes.size()), planes, strides, format, width, height, 1);
    return bytes;
  }
  const uint8_t* const* Planes() const { return planes; }

  AVPixelFormat format;
  int width, height;
  // These point into `storage`, so a copied Picture would still point at the original's memory;
  // pass it by reference.
  uint8_t* planes[4] = {};
  int strides[4] = {};
  std::vector<uint8_t> storage;
};

// Configures before every conversion, which lets one converter serve changing formats and both
// directions. A failed assertion returns from this helper only, and the calling test carries on.
void Convert(FrameConverter& converter, const Picture& from, Picture& to, const ConversionColours& colours,
             int flags) {
  ASSERT_TRUE(converter.Configure(from.width, from.height, from.format, to.width, to.height, to.format, flags,
                                  colours));
  ASSERT_TRUE(converter.Convert(from.Planes(), from.strides, to.planes, to.strides));
}

constexpr int kDecodeFlags = SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT;
constexpr int kEncodeFlags = SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP;

struct Case {
  const char* name;
  AVPixelFormat yuv;
  AVColorSpace matrix;
  bool full;
  int width, height;
};

// Odd sizes make the subsampled chroma round up; the rows also vary matrix, range, bit depth and
// subsampling.
const Case kCases[] = {
    {"4:2:0 8-bit BT.709 limited, HD-like odd size", AV_PIX_FMT_YUV420P, AVCOL_SPC_BT709, false, 321, 241},
    {"4:2:0 8-bit BT.601 full range", AV_PIX_FMT_YUV420P, AVCOL_SPC_SMPTE170M, true, 256, 144},
    {"4:2:2 10-bit BT.709", AV_PIX_FMT_YUV422P10LE, AVCOL_SPC_BT709, false, 200, 113},
    {"4:2:0 10-bit BT.2020", AV_PIX_FMT_YUV420P10LE, AVCOL_SPC_BT2020_NCL, false, 161, 97},
    {"4:4:4 8-bit BT.601", AV_PIX_FMT_YUV444P, AVCOL_SPC_SMPTE170M, false, 97, 61},
    {"4:4:4 12-bit full range", AV_PIX_FMT_YUV444P12LE, AVCOL_SPC_BT709, true, 64, 40},
};

TEST(FrameConverter, ThreadsAndPlanarRouteGiveTheBytesOfOnePackedConversion) {
  // This setting holds for the whole process, so it outlasts this test.
  av_log_set_level(AV_LOG_QUIET);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Picture yuv(c.yuv, c.width, c.height);
    yuv.Fill(static_cast<unsigned>(c.width));
    // The RGB side is full range and has no YUV matrix, hence the null; `encode` mirrors this.
    const ConversionColours decode{.sourceMatrix = sws_getCoefficients(c.matrix), .sourceFull = c.full,
                                   .destinationMatrix = nullptr, .destinationFull = true};
    const ConversionColours encode{.sourceMatrix = nullptr, .sourceFull = true,
                                   .destinationMatrix = sws_getCoefficients(c.matrix), .destinationFull = c.full};
    // Both converters live through the 8-bit and 16-bit passes, so the second pass also tests
    // reconfiguring a used one.
    FrameConverter one(1), many(8);
    for (const bool wide : {false, true}) {
      SCOPED_TRACE(wide ? "16-bit" : "8-bit");
      // Decoding: packed on one thread, packed on many, planar on many.
      const AVPixelFormat packedFormat = wide ? AV_PIX_FMT_RGBA64 : AV_PIX_FMT_ARGB;
      const AVPixelFormat planarFormat = wide ? AV_PIX_FMT_GBRP16 : AV_PIX_FMT_GBRP;
      Picture packedOne(packedFormat, c.width, c.height), packedMany(packedFormat, c.width, c.height),
          planar(planarFormat, c.width, c.height);
      Convert(one, yuv, packedOne, decode, kDecodeFlags);
      Convert(many, yuv, packedMany, decode, kDecodeFlags);
      Convert(many, yuv, planar, decode, kDecodeFlags);
      EXPECT_EQ(packedOne.Bytes(), packedMany.Bytes());
      // Components 0, 1, 2 are red, green and blue in every RGB format's
      // description, wherever its memory order puts them.
      int differ = 0;
      // The packed formats carry alpha and the planar ones don't, so their bytes can't be compared
      // directly. Counting mismatches gives one failure instead of up to 232083 for the 321x241
      // case.
      for (int y = 0; y < c.height; ++y)
        for (int x = 0; x < c.width; ++x)
          for (int k = 0; k < 3; ++k) differ += packedOne.At(k, x, y) != planar.At(k, x, y);
      EXPECT_EQ(differ, 0);

      // Encoding the RGB back: packed on one thread, planar on many.
      Picture backOne(c.yuv, c.width, c.height), backMany(c.yuv, c.width, c.height);
      // The two inputs match only if the check above held, so a decoding mismatch can show up here
      // again.
      Convert(one, packedOne, backOne, encode, kEncodeFlags);
      Convert(many, planar, backMany, encode, kEncodeFlags);
      EXPECT_EQ(backOne.Bytes(), backMany.Bytes());
    }
  }
}

TEST(FrameConverter, ForRowsCoversEveryRowOnce) {
  FrameConverter converter(4);
  // No rows, fewer rows than the four threads, a count that doesn't divide evenly, and a full
  // frame's height.
  for (const int rows : {0, 1, 7, 1080}) {
    std::vector<int> seen(static_cast<std::size_t>(rows), 0);
    converter.ForRows(rows, [&](int first, int end) {
      for (int y = first; y < end; ++y) ++seen[static_cast<std::size_t>(y)];
    });
    // A skipped row stays at 0 and a repeated one reaches 2, so either leaves fewer than `rows`
    // ones.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), rows) << rows << " rows";
  }
}

}  // namespace
}  // namespace huevane::media::video
