/*
 * Puts decoded samples back into a frame about to be encoded wherever the render left the pixels
 * alone. KeepsUnchanged decides whether a format qualifies and must accept it first, since
 * KeepUnchanged uses the format's descriptor without checking it. UnchangedRows gives the row
 * count that callers split into bands. For each such row KeepUnchanged compares input with output
 * into a mask, derives a chroma mask from it if needed, and copies the masked samples over those
 * already in the output frame, which must therefore be filled beforehand.
 */
#include "media/yuv_unchanged.h"

#include <algorithm>
#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace huevane::media::video {
namespace {

using runtime::Depth;
using runtime::Image;

// 1 where the pixels of the row are equal, else 0.
template <typename Word>
void SameRow(const void* a, const void* b, int width, uint8_t* __restrict same) {
  // Each word spans a whole pixel, so a change in any one channel, alpha included, marks the pixel
  // as changed.
  const auto* __restrict x = static_cast<const Word*>(a);
  const auto* __restrict y = static_cast<const Word*>(b);
  for (int i = 0; i < width; ++i) same[i] = x[i] == y[i] ? 1 : 0;
}

// to[i] = from[i] where keep[i] is 1.
template <typename Sample>
void KeepRow(const uint8_t* fromRow, uint8_t* toRow, const uint8_t* __restrict keep, int count) {
  const auto* __restrict from = reinterpret_cast<const Sample*>(fromRow);
  auto* __restrict to = reinterpret_cast<Sample*>(toRow);
  // Every element is stored, kept or not, so bands running at the same time must not share rows.
  for (int i = 0; i < count; ++i) to[i] = keep[i] ? from[i] : to[i];
}

}  // namespace

bool KeepsUnchanged(AVPixelFormat format) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
  if (!d || d->nb_components < 1) return false;
  if (d->flags & (AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BAYER))
    return false;
  if (d->nb_components > 1 && !(d->flags & AV_PIX_FMT_FLAG_PLANAR)) return false;
  if (d->log2_chroma_w > 1 || d->log2_chroma_h > 1) return false;
  int planes = 0;
  for (int c = 0; c < d->nb_components; ++c) {
    const AVComponentDescriptor& comp = d->comp[c];
    // Padding bits count towards the sample's size: 10 bits shifted up by 6 just fit a step of 2.
    if (comp.offset != 0 || (comp.step != 1 && comp.step != 2) || comp.depth + comp.shift > 8 * comp.step) return false;
    // One step must hold for all planes, because KeepUnchanged picks the sample size from
    // component 0 alone.
    if (comp.step != d->comp[0].step || (planes & (1 << comp.plane))) return false;
    planes |= 1 << comp.plane;
  }
  return true;
}

int UnchangedRows(AVPixelFormat format, int height) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
  const int shift = d ? d->log2_chroma_h : 0;
  // Rounds up, so 5 rows with a shift of 1 give 3, the last covering a single row.
  return (height + (1 << shift) - 1) >> shift;
}

void KeepUnchanged(const AVFrame& decoded, const Image& input, const Image& output, AVFrame& out, int first,
                   int end) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(out.format));
  const int width = input.width(), height = input.height();
  const int shiftX = d->log2_chroma_w, shiftY = d->log2_chroma_h;
  const int columns = (width + (1 << shiftX) - 1) >> shiftX;
  const bool wide = input.depth() == Depth::k16;
  const bool twoBytes = d->comp[0].step == 2;
  const std::size_t w = static_cast<std::size_t>(width);
  std::vector<uint8_t> same(w << shiftY), chroma(static_cast<std::size_t>(columns));
  const auto keep = [&](int plane, int row, const uint8_t* mask, int count) {
    const uint8_t* from = decoded.data[plane] + static_cast<std::ptrdiff_t>(decoded.linesize[plane]) * row;
    uint8_t* to = out.data[plane] + static_cast<std::ptrdiff_t>(out.linesize[plane]) * row;
    if (twoBytes) KeepRow<uint16_t>(from, to, mask, count);
    else KeepRow<uint8_t>(from, to, mask, count);
  };
  for (int j = first; j < end; ++j) {
    // An odd height leaves the last band row short: with height 5 and shift 1, j = 2 starts at row
    // 4 and covers 1 row, not 2.
    const int top = j << shiftY, rows = std::min(1 << shiftY, height - top);
    bool anySame = false;
    for (int r = 0; r < rows; ++r) {
      uint8_t* mask = same.data() + w * r;
      if (wide) SameRow<uint64_t>(input.Row16(top + r), output.Row16(top + r), width, mask);
      else SameRow<uint32_t>(input.Row8(top + r), output.Row8(top + r), width, mask);
      anySame = anySame || std::find(mask, mask + width, 1) != mask + width;
    }
    if (!anySame) continue;
    // A chroma sample is kept where every pixel it covers is unchanged.
    if (shiftX || shiftY) {
      for (int i = 0; i < columns; ++i) {
        uint8_t all = 1;
        for (int r = 0; r < rows; ++r)
          for (int x = i << shiftX; x < std::min((i + 1) << shiftX, width); ++x) all &= same[w * r + x];
        chroma[i] = all;
      }
    }
    for (int c = 0; c < d->nb_components; ++c) {
      const int plane = d->comp[c].plane;
      // Planar RGB also has components 1 and 2, but its shifts are zero, so they take the
      // full-resolution branch, as 4:4:4 chroma does.
      if ((c == 1 || c == 2) && (shiftX || shiftY)) {
        keep(plane, j, chroma.data(), columns);
      } else {
        for (int r = 0; r < rows; ++r) keep(plane, top + r, same.data() + w * r, width);
      }
    }
  }
}

}  // namespace huevane::media::video
