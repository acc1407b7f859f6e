// Fuzzes the command line's clip reading: the bytes are a clip, read from
// memory through FFmpeg's custom I/O by FrameSource, the reading path of
// `huevane render` for clips, and its first few frames are rendered through
// the effect, loaded from its file and driven by the standalone host as the
// command line drives it, into an image in memory. A refusal must be a
// Error naming damaged input, an oversized frame or lack of memory;
// anything else that escapes, and any crash, is a finding. Every frame must
// come out at the stream's size and depth, and the effect must render it.
//
// Bounds, so that each input runs in milliseconds: the demuxer probes at
// most the input's own bytes, the decoder runs on one thread and refuses
// frames above 256x256 pixels, a stream announcing more is skipped (its
// reading is the same code at a larger size), and at most kMaxFrames frames
// are decoded.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include "base/error.h"
#include "media/video_io.h"
#include "fuzz/fuzz_effect.h"
#include "runtime/host.h"

namespace {

using huevane::Error;
using huevane::media::video::CustomInput;
using huevane::media::video::FrameSource;
using huevane::media::video::HostFrame;
using huevane::runtime::Host;
using huevane::runtime::Image;

constexpr int64_t kMaxFuzzedPixels = int64_t{1} << 16;
constexpr int kMaxFrames = 3;
constexpr int kBufferBytes = 4096;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_clip_read: %s\n", what);
  std::abort();
}

// The input's bytes as a seekable file.
struct Memory {
  const uint8_t* data;
  int64_t size;
  int64_t at = 0;
};

int ReadMemory(void* opaque, uint8_t* into, int wanted) {
  auto* memory = static_cast<Memory*>(opaque);
  const int64_t left = memory->size - memory->at;
  if (left <= 0) return AVERROR_EOF;
  const int n = static_cast<int>(std::min<int64_t>(left, wanted));
  std::memcpy(into, memory->data + memory->at, n);
  memory->at += n;
  return n;
}

int64_t SeekMemory(void* opaque, int64_t offset, int whence) {
  auto* memory = static_cast<Memory*>(opaque);
  int64_t to = 0;
  switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE: return memory->size;
    case SEEK_SET: to = offset; break;
    case SEEK_CUR: to = memory->at + offset; break;
    case SEEK_END: to = memory->size + offset; break;
    default: return AVERROR(EINVAL);
  }
  if (to < 0 || to > memory->size) return AVERROR(EINVAL);
  memory->at = to;
  return to;
}

// An AVIOContext over Memory, freed with its (possibly reallocated) buffer.
struct IoDeleter {
  void operator()(AVIOContext* io) const {
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
using IoPtr = std::unique_ptr<AVIOContext, IoDeleter>;

Host& Effect() { return huevane::fuzz::ReadyEffect("fuzz_clip_read"); }

void ReadAndRender(const uint8_t* data, size_t size) {
  Memory memory{data, static_cast<int64_t>(size)};
  auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferBytes));
  if (!buffer) return;
  IoPtr io(avio_alloc_context(buffer, kBufferBytes, 0, &memory, ReadMemory, nullptr, SeekMemory));
  if (!io) {
    av_free(buffer);
    return;
  }
  FrameSource source(CustomInput{.io = io.get(), .name = "fuzz clip", .threads = 1, .maxPixels = kMaxFuzzedPixels});
  const int64_t width = source.width(), height = source.height();
  if (width <= 0 || height <= 0) Fail("a source of no size was opened");
  if (width * height > kMaxFuzzedPixels) return;
  // A small budget, so that frames larger than the stream are refused
  // before they are allocated, as a run under --max-memory refuses them.
  source.LimitMemory(int64_t{1} << 20, 1);

  Host& host = Effect();
  Image output;
  HostFrame frame;
  for (int n = 0; n < kMaxFrames && source.Next(&frame); ++n) {
    const Image& input = frame.image;
    // Every frame comes out at the first frame's size, which may be smaller
    // than the size the stream announced (the source takes it then).
    if (n == 0 && int64_t{source.width()} * source.height() > width * height)
      Fail("the first frame is larger than the stream");
    if (input.width() != source.width() || input.height() != source.height() || input.depth() != source.depth())
      Fail("a frame differs from the stream in size or depth");
    if (frame.number != source.firstNumber() + n) Fail("frames numbered out of order");
    if (output.width() != input.width() || output.height() != input.height() || output.depth() != input.depth())
      output = Image(input.width(), input.height(), input.depth());
    if (host.RenderFrame(input, output) != 0) Fail("the effect failed to render a decoded frame");
  }
  // What a file cut short lacks, as the command line says it.
  (void)source.Shortfall();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  av_log_set_level(AV_LOG_QUIET);  // as the command line does
  Effect();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    ReadAndRender(data, size);
  } catch (const Error& error) {
    using huevane::ErrorKind;
    const ErrorKind kind = error.kind();
    if (kind != ErrorKind::kInput && kind != ErrorKind::kTooLarge && kind != ErrorKind::kOutOfMemory)
      Fail("reading failed with an error kind other than input, size or memory");
    if (std::string(error.what()).empty()) Fail("refusal without a message");
  }
  return 0;
}
