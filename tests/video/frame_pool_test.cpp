// Unit test of the clip pipeline's pool of frames in the encoder's format:
// frames laid out as FFmpeg lays out its own, and a buffer someone still
// holds (an encoder working on it) never handed out again until let go.
#include <gtest/gtest.h>

#include <cstring>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "cli/clip_pipeline.h"

namespace huevane::cli::clip {
namespace {

TEST(FramePool, FramesAreLaidOutAsFfmpegAllocatesThem) {
  struct Case {
    const char* name;
    AVPixelFormat format;
    int width, height;
  } const cases[] = {
      {"4:2:0, 8 bits, odd size", AV_PIX_FMT_YUV420P, 1921, 1081},
      {"4:2:2, 10 bits", AV_PIX_FMT_YUV422P10LE, 1920, 1080},
      {"4:4:4 with alpha, 16 bits", AV_PIX_FMT_YUVA444P16LE, 333, 77},
      {"packed RGB", AV_PIX_FMT_RGB24, 641, 479},
      {"palette", AV_PIX_FMT_PAL8, 64, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FramePtr model(av_frame_alloc());
    model->format = c.format;
    model->width = c.width;
    model->height = c.height;
    ASSERT_GE(av_frame_get_buffer(model.get(), 0), 0);
    FramePool pool;
    pool.Reset(c.format, c.width, c.height);
    const FramePtr frame = pool.Get();
    EXPECT_EQ(frame->format, c.format);
    EXPECT_EQ(frame->width, c.width);
    EXPECT_EQ(frame->height, c.height);
    EXPECT_EQ(frame->buf[0]->size, model->buf[0]->size);
    EXPECT_TRUE(av_frame_is_writable(frame.get()));
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(frame->linesize[i], model->linesize[i]) << "plane " << i;
      EXPECT_EQ(frame->data[i] ? frame->data[i] - frame->buf[0]->data : -1,
                model->data[i] ? model->data[i] - model->buf[0]->data : -1)
          << "plane " << i;
    }
  }
}

TEST(FramePool, ABufferStillHeldIsNotHandedOutAgain) {
  FramePool pool;
  pool.Reset(AV_PIX_FMT_YUV420P, 64, 48);
  FramePtr first = pool.Get();
  const uint8_t* firstData = first->data[0];
  std::memset(first->data[0], 7, first->linesize[0]);
  // The encoder keeps a reference on its own threads; the writer's is gone.
  FramePtr held(av_frame_clone(first.get()));
  first.reset();
  FramePtr second = pool.Get();
  EXPECT_NE(second->data[0], firstData);
  EXPECT_EQ(held->data[0][0], 7);
  // Once let go, the buffer comes back (the pool's other one is in use).
  held.reset();
  const FramePtr third = pool.Get();
  EXPECT_EQ(third->data[0], firstData);
}

TEST(FramePool, FramesOutliveTheirPool) {
  FramePtr frame;
  {
    FramePool pool;
    pool.Reset(AV_PIX_FMT_YUV420P, 64, 48);
    frame = pool.Get();
    pool.Reset(AV_PIX_FMT_YUV444P, 32, 32);  // a reopened encoder
    const FramePtr other = pool.Get();
    EXPECT_EQ(other->format, AV_PIX_FMT_YUV444P);
  }
  std::memset(frame->data[0], 1, static_cast<std::size_t>(frame->linesize[0]) * frame->height);
  EXPECT_EQ(frame->data[0][0], 1);
}

}  // namespace
}  // namespace huevane::cli::clip
