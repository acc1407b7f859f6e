// A clip's run in stages, each on its own thread: the reader demuxes,
// decodes and converts frames to the host's layout; the calling thread
// renders them; the converter turns rendered frames into the encoder's
// format; the writer encodes and muxes. Bounded queues between them
// (clip_pipeline.h) keep the codecs from holding up the render (which uses
// every core) while holding only a few frames in memory. Packets of the
// other streams (audio, subtitles) travel through the same queues, so they
// stay in file order.
#ifndef HUEVANE_MEDIA_CLIP_RUN_H
#define HUEVANE_MEDIA_CLIP_RUN_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/atomic_file.h"
#include "media/video.h"
#include "media/video_io.h"

namespace huevane::media::clip {

// Frames in the host's layout in flight between two stages, at most
// (memory_budget.h may allow fewer); the queue to the encoder, of frames in
// its own smaller format, holds twice as many. Every stage but the encoder
// is several times faster than it: the encoder's queue keeps it fed, and
// deeper queues before it would only hold more memory.
constexpr std::size_t kQueuedFrames = 2;

// What a run met on the way, for the warnings said once it has succeeded.
struct Counts {
  std::atomic<int64_t> rendered{0};
  int64_t dropped = 0, repaired = 0, resized = 0, firstResized = 0, mended = 0, firstMended = 0, refused = 0;
  int64_t oversized = 0;      // of the dropped frames, those over the memory budget
  int64_t audioPackets = 0, audioFrames = 0;  // re-encoded audio lost to damage
  std::string shortfall;      // what a clip cut short lacks, kept with --skip-damaged
  // What the output loses, said once the run has succeeded: a failed run
  // says only why it failed.
  std::vector<std::string> notes;
};

// Renders the frames of `source` (its first not yet decoded) into `out`:
// the output file `file`, or for an image sequence (file null) the pattern
// in its staging folder; `name` is what the user called the output. Throws
// Error; the first failure of any stage ends every stage.
void RunStages(const std::string& in, const std::string& out, const std::string& name, OutputFile* file,
               video::FrameSource& source, const VideoOptions& options, const FrameRenderer& render, Counts& counts,
               std::size_t queuedFrames);

}  // namespace huevane::media::clip

#endif  // HUEVANE_MEDIA_CLIP_RUN_H
