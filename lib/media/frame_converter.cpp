/*
 * Converts pictures between pixel formats through swscale and shares out the caller's own row work
 * over a worker pool. A conversion is set up first, and its context is kept with the settings that
 * made it, so asking again for the same settings costs one comparison. Each conversion takes its
 * sizes and formats from those kept settings, so a setup must have succeeded before it. Splitting
 * rows uses the pool alone and needs no setup.
 */
#include "media/frame_converter.h"

#include <algorithm>
#include <new>
#include <thread>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/opt.h>
}

namespace huevane::media::video {
namespace {

// A positive request is taken as given, even above kMaxThreads. The clamp applies to the default
// alone, and its lower bound covers hardware_concurrency() returning 0 when the count is unknown.
int ThreadsFor(int asked) {
  if (asked > 0) return asked;
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cores, 1, FrameConverter::kMaxThreads);
}

void KeepData(void*, uint8_t*) {}

// An AVFrame over the caller's planes: swscale's frame interface takes
// frames with buffers, and would copy a frame without them.
struct WrappedFrame {
  WrappedFrame(AVPixelFormat format, int width, int height, const uint8_t* const planes[4], const int strides[4])
      : frame(av_frame_alloc()) {
    if (!frame) throw std::bad_alloc();
    frame->format = format;
    frame->width = width;
    frame->height = height;
    for (int i = 0; i < 4; ++i) {
      frame->data[i] = const_cast<uint8_t*>(planes[i]);
      frame->linesize[i] = strides[i];
    }
    // The one-byte reference only marks the frame as having a buffer. Releasing it calls KeepData,
    // which frees nothing, so the planes stay the caller's and must outlive the frame.
    frame->buf[0] = av_buffer_create(frame->data[0], 1, KeepData, nullptr, 0);
    if (!frame->buf[0]) {
      // The destructor does not run when a constructor throws, so the frame is freed here.
      av_frame_free(&frame);
      throw std::bad_alloc();
    }
  }
  ~WrappedFrame() { av_frame_free(&frame); }
  WrappedFrame(const WrappedFrame&) = delete;
  WrappedFrame& operator=(const WrappedFrame&) = delete;
  AVFrame* frame;
};

}  // namespace

FrameConverter::FrameConverter(int threads) : threads_(ThreadsFor(threads)), pool_(threads_) {}

FrameConverter::~FrameConverter() { sws_freeContext(context_); }

bool FrameConverter::Configure(int sourceWidth, int sourceHeight, AVPixelFormat source, int width, int height,
                               AVPixelFormat destination, int flags, const ConversionColours& colours) {
  // The matrices compare by address, so a table passed in must keep its contents while its setup
  // is reused.
  if (context_ && sourceWidth == sourceWidth_ && sourceHeight == sourceHeight_ && source == source_ &&
      width == width_ && height == height_ && destination == destination_ && flags == flags_ && colours == colours_)
    return true;
  sws_freeContext(context_);
  context_ = sws_alloc_context();
  if (!context_) throw std::bad_alloc();
  av_opt_set_int(context_, "srcw", sourceWidth, 0);
  av_opt_set_int(context_, "srch", sourceHeight, 0);
  av_opt_set_int(context_, "src_format", source, 0);
  av_opt_set_int(context_, "dstw", width, 0);
  av_opt_set_int(context_, "dsth", height, 0);
  av_opt_set_int(context_, "dst_format", destination, 0);
  av_opt_set_int(context_, "sws_flags", flags, 0);
  av_opt_set_int(context_, "threads", threads_, 0);
  if (sws_init_context(context_, nullptr, nullptr) < 0) {
    sws_freeContext(context_);
    // With no context the comparison above cannot match, so the next call tries again even with
    // the same settings.
    context_ = nullptr;
    return false;
  }
  // Brightness, contrast and saturation at swscale's neutral values; a
  // matrix not given is swscale's default.
  const int* fallback = sws_getCoefficients(SWS_CS_DEFAULT);
  sws_setColorspaceDetails(context_, colours.sourceMatrix ? colours.sourceMatrix : fallback, colours.sourceFull,
                           colours.destinationMatrix ? colours.destinationMatrix : fallback,
                           colours.destinationFull, 0, 1 << 16, 1 << 16);
  sourceWidth_ = sourceWidth;
  sourceHeight_ = sourceHeight;
  source_ = source;
  width_ = width;
  height_ = height;
  destination_ = destination;
  flags_ = flags;
  colours_ = colours;
  return true;
}

bool FrameConverter::Convert(const uint8_t* const sourcePlanes[4], const int sourceStrides[4],
                             uint8_t* const planes[4], const int strides[4]) {
  WrappedFrame from(source_, sourceWidth_, sourceHeight_, sourcePlanes, sourceStrides);
  WrappedFrame to(destination_, width_, height_, planes, strides);
  return sws_scale_frame(context_, to.frame, from.frame) >= 0;
}

void FrameConverter::ForRows(int rows, const std::function<void(int first, int end)>& body) {
  // At most two bands a thread and never more bands than rows, so no band is empty. Ten rows on 4
  // threads make 8 bands, of which band 3 is rows 3 and 4.
  const int bands = std::min(rows, threads_ * 2);
  if (bands <= 1) {
    if (rows > 0) body(0, rows);
    return;
  }
  pool_.Run(
      bands,
      [&](int band) {
        // Each band ends where the same formula starts the next, so every row is covered once. The
        // product is taken in 64 bits because rows times band could overflow an int.
        body(static_cast<int>(int64_t{rows} * band / bands), static_cast<int>(int64_t{rows} * (band + 1) / bands));
      },
      {});
}

}  // namespace huevane::media::video
