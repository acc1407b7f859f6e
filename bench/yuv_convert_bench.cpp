// One 1920x1080 frame converted between the codecs' planar YUV and the
// host's layouts on one thread: the YUV conversions of cli/yuv_convert.h
// against swscale's accurate conversion through planar RGB with the
// repacking into the host's layout beside it (the clip reader's and
// writer's route for these formats before).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "media/frame_converter.h"
#include "media/video_io.h"
#include "media/yuv_convert.h"

namespace {

using huevane::media::video::ConversionColours;
using huevane::media::video::DecodedToHost16;
using huevane::media::video::FrameConverter;
using huevane::media::video::HostToEncoded16;
using huevane::media::video::kConverterSlack;
using huevane::media::video::LayoutOf;
using huevane::media::video::MutableYuvPlanes;
using huevane::media::video::YuvConversion;
using huevane::media::video::YuvPlanes;
using huevane::runtime::Depth;
using huevane::runtime::Image;

// Pairs each direction's YuvConversion benchmark with a swscale one over equally built frames, so
// the two times of a pair compare directly. Picture supplies the planar side and HostFrame the
// packed input for encoding. Buffers and converters are set up before the timed loops, leaving
// only conversion, and any repacking through planar RGB, inside them. Both dimensions are even, so
// 4:2:0 chroma divides exactly into 960 x 540.
constexpr int kWidth = 1920, kHeight = 1080;

// A picture of one format, every row with the converter's slack after it,
// filled with a pattern of plausible samples.
struct Picture {
  Picture(AVPixelFormat format, int width, int height) : format(format) {
    // The slack is added in pixels before the line sizes are worked out, so each plane gets it in
    // its own units: a 4:2:0 chroma row is widened by half as many samples as a luma row.
    av_image_fill_linesizes(strides, format, width + kConverterSlack);
    // The width and the alignment of 1 must agree with the line sizes above, otherwise the planes
    // would not fit the buffer.
    const int bytes = av_image_get_buffer_size(format, width + kConverterSlack, height, 1);
    // The extra bytes at the end give the last row of the last plane room beyond its stride as
    // well.
    storage.resize(static_cast<std::size_t>(bytes) + kConverterSlack);
    // The planes point into storage, so storage must not be resized after this, and a copied
    // Picture would still point at the original's samples.
    av_image_fill_pointers(planes, format, height, storage.data(), strides);
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
    const int depth = d->comp[0].depth;
    for (std::size_t i = 0; i < storage.size(); i += 2) {
      // Stays within 64 to 191, inside the limited range of 8-bit video. For i = 2, 15838 >> 4 is
      // 989, 989 % 128 is 93, and the value is 157.
      const unsigned value = 64 + (i * 7919 >> 4) % 128;
      if (depth > 8) {
        // Scales the 8-bit value to the format's depth: 157 becomes 628 at 10 bits.
        const auto wide = static_cast<uint16_t>(value << (depth - 8));
        // Copies a single byte when an odd-sized buffer ends in the middle of a sample.
        std::memcpy(&storage[i], &wide, std::min<std::size_t>(2, storage.size() - i));
      } else {
        storage[i] = static_cast<uint8_t>(value);
        if (i + 1 < storage.size()) storage[i + 1] = static_cast<uint8_t>(value + 3);
      }
    }
  }
  AVPixelFormat format;
  // Four entries, because the av_image functions fill four even for formats with three planes.
  uint8_t* planes[4] = {};
  int strides[4] = {};
  std::vector<uint8_t> storage;
};

Image HostFrame(Depth depth) {
  Image image(kWidth, kHeight, depth, kConverterSlack);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      // The casts wrap modulo 256, which gives repeating ramps: at x = 100, y = 10, red is 310 -
      // 256 = 54, green 120 and blue 110.
      const auto r = static_cast<uint8_t>(x * 3 + y), g = static_cast<uint8_t>(x + 2 * y),
                 b = static_cast<uint8_t>(x ^ y);
      // Pixels are written alpha first. At 16 bits alpha is 0x8000 and a colour reaches at most
      // 255 * 128 = 32640, just below it.
      if (depth == Depth::k16)
        image.At16(x, y) = {0x8000, static_cast<uint16_t>(r * 128), static_cast<uint16_t>(g * 128),
                            static_cast<uint16_t>(b * 128)};
      else
        image.At8(x, y) = {255, r, g, b};
    }
  return image;
}

// Borrows the picture's first three planes without copying, so the picture must outlive the view.
YuvPlanes View(const Picture& p) {
  return {{p.planes[0], p.planes[1], p.planes[2]}, {p.strides[0], p.strides[1], p.strides[2]}};
}

void BM_DecodeOurs(benchmark::State& state, AVPixelFormat format, Depth depth) {
  const Picture yuv(format, kWidth, kHeight);
  Image host(kWidth, kHeight, depth, kConverterSlack);
  // The layout is dereferenced unchecked: a format registered below must be one LayoutOf knows.
  const YuvConversion conversion(*LayoutOf(format), AVCOL_SPC_BT709, false, depth);
  for (auto _ : state) {
    conversion.ToHost(View(yuv), host, 0, kHeight);
    benchmark::DoNotOptimize(host.bytes().data());
  }
}

void BM_DecodeSwscale(benchmark::State& state, AVPixelFormat format, Depth depth) {
  const Picture yuv(format, kWidth, kHeight);
  Image host(kWidth, kHeight, depth, kConverterSlack);
  const bool wide = depth == Depth::k16;
  // The intermediate has the host's sample width, so an 8-bit host is not charged for 16-bit
  // samples.
  Picture gbr(wide ? AV_PIX_FMT_GBRP16 : AV_PIX_FMT_GBRP, kWidth, kHeight);
  FrameConverter converter(1);
  // Mirrors the BT.709, limited-range setup of BM_DecodeOurs. The RGB side has no YUV matrix,
  // hence the null.
  const ConversionColours colours{.sourceMatrix = sws_getCoefficients(AVCOL_SPC_BT709), .sourceFull = false,
                                  .destinationMatrix = nullptr, .destinationFull = true};
  if (!converter.Configure(kWidth, kHeight, format, kWidth, kHeight, gbr.format,
                           SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, colours)) {
    state.SkipWithError("swscale cannot convert");
    return;
  }
  for (auto _ : state) {
    converter.Convert(yuv.planes, yuv.strides, gbr.planes, gbr.strides);
    for (int y = 0; y < kHeight; ++y) {
      if (!wide) {
        // Planar GBR stores green first, then blue, then red.
        const uint8_t* g = gbr.planes[0] + y * gbr.strides[0];
        const uint8_t* b = gbr.planes[1] + y * gbr.strides[1];
        const uint8_t* r = gbr.planes[2] + y * gbr.strides[2];
        Pixel8* pixel = host.Row8(y);
        for (int x = 0; x < kWidth; ++x) pixel[x] = {255, r[x], g[x], b[x]};
      } else {
        // Strides count bytes, so the row offset is added before the cast to 16-bit samples.
        const auto* g = reinterpret_cast<const uint16_t*>(gbr.planes[0] + y * gbr.strides[0]);
        const auto* b = reinterpret_cast<const uint16_t*>(gbr.planes[1] + y * gbr.strides[1]);
        const auto* r = reinterpret_cast<const uint16_t*>(gbr.planes[2] + y * gbr.strides[2]);
        Pixel16* pixel = host.Row16(y);
        for (int x = 0; x < kWidth; ++x)
          pixel[x] = {0x8000, DecodedToHost16(r[x]), DecodedToHost16(g[x]), DecodedToHost16(b[x])};
      }
    }
    benchmark::DoNotOptimize(host.bytes().data());
  }
}

void BM_EncodeOurs(benchmark::State& state, AVPixelFormat format, Depth depth) {
  Picture yuv(format, kWidth, kHeight);
  const Image host = HostFrame(depth);
  const YuvConversion conversion(*LayoutOf(format), AVCOL_SPC_BT709, false, depth);
  const MutableYuvPlanes planes{{yuv.planes[0], yuv.planes[1], yuv.planes[2]},
                                {yuv.strides[0], yuv.strides[1], yuv.strides[2]}};
  for (auto _ : state) {
    // The end of the range is given in chroma rows here, while ToHost above takes kHeight itself.
    conversion.FromHost(host, planes, 0, conversion.ChromaRows(kHeight));
    benchmark::DoNotOptimize(yuv.storage.data());
  }
}

void BM_EncodeSwscale(benchmark::State& state, AVPixelFormat format, Depth depth) {
  Picture yuv(format, kWidth, kHeight);
  const Image host = HostFrame(depth);
  const bool wide = depth == Depth::k16;
  Picture gbr(AV_PIX_FMT_GBRP16, kWidth, kHeight);
  FrameConverter converter(1);
  const ConversionColours colours{.sourceMatrix = nullptr, .sourceFull = true,
                                  .destinationMatrix = sws_getCoefficients(AVCOL_SPC_BT709),
                                  .destinationFull = false};
  // An 8-bit host frame already has ARGB byte order, so swscale reads it directly; only the 16-bit
  // frame goes through planar GBR.
  if (!converter.Configure(kWidth, kHeight, wide ? AV_PIX_FMT_GBRP16 : AV_PIX_FMT_ARGB, kWidth, kHeight, format,
                           SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP, colours)) {
    state.SkipWithError("swscale cannot convert");
    return;
  }
  for (auto _ : state) {
    // The repacking is inside the timed loop because it is part of what this route costs per
    // frame.
    if (wide) {
      for (int y = 0; y < kHeight; ++y) {
        auto* g = reinterpret_cast<uint16_t*>(gbr.planes[0] + y * gbr.strides[0]);
        auto* b = reinterpret_cast<uint16_t*>(gbr.planes[1] + y * gbr.strides[1]);
        auto* r = reinterpret_cast<uint16_t*>(gbr.planes[2] + y * gbr.strides[2]);
        const Pixel16* pixel = host.Row16(y);
        for (int x = 0; x < kWidth; ++x) {
          r[x] = HostToEncoded16(pixel[x].red);
          g[x] = HostToEncoded16(pixel[x].green);
          b[x] = HostToEncoded16(pixel[x].blue);
        }
      }
      converter.Convert(gbr.planes, gbr.strides, yuv.planes, yuv.strides);
    } else {
      // Packed ARGB is one plane, so the other pointers and strides stay zero. The stride comes
      // from the image, whose rows were allocated with slack.
      const uint8_t* planes[4] = {reinterpret_cast<const uint8_t*>(host.Row8(0))};
      const int strides[4] = {static_cast<int>(host.rowBytes())};
      converter.Convert(planes, strides, yuv.planes, yuv.strides);
    }
    benchmark::DoNotOptimize(yuv.storage.data());
  }
}

// Registers all four benchmarks for one format and depth, with the name as a suffix, as in
// BM_DecodeOurs/yuv420p_8bit_host. The last line has no semicolon, so each use supplies it.
#define HUEVANE_CONVERSIONS(name, format, depth)                                                          \
  BENCHMARK_CAPTURE(BM_DecodeOurs, name, format, depth)->Unit(benchmark::kMillisecond)->UseRealTime();    \
  BENCHMARK_CAPTURE(BM_DecodeSwscale, name, format, depth)->Unit(benchmark::kMillisecond)->UseRealTime(); \
  BENCHMARK_CAPTURE(BM_EncodeOurs, name, format, depth)->Unit(benchmark::kMillisecond)->UseRealTime();    \
  BENCHMARK_CAPTURE(BM_EncodeSwscale, name, format, depth)->Unit(benchmark::kMillisecond)->UseRealTime()

HUEVANE_CONVERSIONS(yuv420p_8bit_host, AV_PIX_FMT_YUV420P, Depth::k8);
HUEVANE_CONVERSIONS(yuv420p10_16bit_host, AV_PIX_FMT_YUV420P10LE, Depth::k16);
// 4:2:2 halves chroma only horizontally, so it has 960 x 1080 chroma samples per plane, twice the
// 4:2:0 count.
HUEVANE_CONVERSIONS(yuv422p10_16bit_host, AV_PIX_FMT_YUV422P10LE, Depth::k16);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
