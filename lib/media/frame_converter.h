// The pixel-format conversion of a clip's frames, between the codec's
// formats and the RGB the host's layouts come from, split into bands of
// rows that several threads convert at once.
//
// The result is the same, byte for byte, whatever the number of threads:
// swscale's slice threads each produce a band of the destination's rows
// from the whole source picture, with the same filters and colour details,
// so a band's rows are the rows a single conversion gives.
#ifndef HUEVANE_MEDIA_FRAME_CONVERTER_H
#define HUEVANE_MEDIA_FRAME_CONVERTER_H

#include <cstdint>
#include <functional>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "runtime/worker_pool.h"

namespace huevane::media::video {

// The colour details of a conversion, as sws_setColorspaceDetails takes
// them: the source's matrix and range, the destination's matrix and range.
struct ConversionColours {
  const int* sourceMatrix = nullptr;  // null: swscale's default
  bool sourceFull = false;
  const int* destinationMatrix = nullptr;  // null: swscale's default
  bool destinationFull = false;
  bool operator==(const ConversionColours&) const = default;
};

class FrameConverter {
 public:
  // threads: how many convert at once (the calling thread among them); 0:
  // one per core, up to kMaxThreads: a clip's conversions keep ahead of its
  // encoder with four, and more would take the encoder's cores for little.
  explicit FrameConverter(int threads = 0);
  ~FrameConverter();
  FrameConverter(const FrameConverter&) = delete;
  FrameConverter& operator=(const FrameConverter&) = delete;

  static constexpr int kMaxThreads = 4;

  // Sets up a conversion (kept while nothing changes). False when swscale
  // cannot convert between the formats.
  bool Configure(int sourceWidth, int sourceHeight, AVPixelFormat source, int width, int height,
                 AVPixelFormat destination, int flags, const ConversionColours& colours);

  // Converts one picture of the configured formats and sizes. The planes
  // are the caller's; every row the conversion touches has the converter's
  // slack after it. False when swscale fails (it could not allocate).
  bool Convert(const uint8_t* const sourcePlanes[4], const int sourceStrides[4], uint8_t* const planes[4],
               const int strides[4]);

  // Runs body(firstRow, endRow) over bands of [0, rows) on the converter's
  // threads, for the repacking that swscale does not do. body must not throw.
  void ForRows(int rows, const std::function<void(int first, int end)>& body);

  int threads() const { return threads_; }

 private:
  int threads_;
  runtime::WorkerPool pool_;
  SwsContext* context_ = nullptr;
  int sourceWidth_ = 0, sourceHeight_ = 0, width_ = 0, height_ = 0, flags_ = 0;
  AVPixelFormat source_ = AV_PIX_FMT_NONE, destination_ = AV_PIX_FMT_NONE;
  ConversionColours colours_;
};

}  // namespace huevane::media::video

#endif  // HUEVANE_MEDIA_FRAME_CONVERTER_H
