// GIF's 256 colours: a palette fitted to an image (median cut of its
// colours) and the image's pixels as indexes into it, Floyd-Steinberg
// dithered; and the one GIF writer stills and clips share.
#ifndef HUEVANE_MEDIA_GIF_PALETTE_H
#define HUEVANE_MEDIA_GIF_PALETTE_H

#include <cstdint>
#include <vector>

#include "base/atomic_file.h"
#include "runtime/host.h"

namespace huevane::media::video {

class GifPalette {
 public:
  // `image` (8 or 16 bits) as palette indexes, `stride` bytes a row, and the
  // palette as FFmpeg's PAL8 frames hold it (0xAARRGGBB, native order). A
  // pixel under half alpha is transparent (the palette's one entry of alpha
  // 0), any other opaque. Returns whether some pixel had an alpha between
  // none and full, which GIF cannot hold.
  bool Fit(const runtime::Image& image, uint8_t* indexes, int stride, uint32_t palette[256]);

 private:
  struct Bin {
    uint32_t count = 0;
    uint64_t red = 0, green = 0, blue = 0;
  };
  std::vector<Bin> bins_;
  std::vector<uint32_t> used_;
  std::vector<int32_t> errors_;
  std::vector<uint32_t> nearest_;  // by 24-bit colour: index + 1, 0 when not looked up
  std::vector<uint8_t> rgba_;
};

// `image` written to `file` as a GIF of one frame, by the same encoder
// clips are written with. Throws Error(ErrorKind::kOutput).
void WriteGifImage(OutputFile& file, const runtime::Image& image);

}  // namespace huevane::media::video

#endif  // HUEVANE_MEDIA_GIF_PALETTE_H
