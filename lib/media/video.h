// Clips and image sequences through the effect, frame by frame.
#ifndef HUEVANE_MEDIA_VIDEO_H
#define HUEVANE_MEDIA_VIDEO_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/atomic_file.h"
#include "media/clip_plan.h"
#include "media/progress.h"
#include "runtime/host.h"

namespace huevane::media {

namespace video {
struct StatedColours;
}

class Compositor;

// Renders one frame: fills output (same size and depth as input) from input.
// Returns the effect's error code (0 = success).
using FrameRenderer =
    std::function<int32_t(const runtime::Image& input, runtime::Image& output)>;

// What becomes of a clip's audio: copied where the output holds it and
// re-encoded where it does not (kAuto), only copied (left out where it
// cannot be), always re-encoded to the output's usual codec, or left out.
enum class AudioMode { kAuto, kCopy, kTranscode, kDrop };

// A clip's rotation (its display matrix): kept as the output's own where
// the container holds it, with a warning where it does not (kKeep); or
// applied to the frames, which are written upright (kApply).
enum class RotateMode { kKeep, kApply };

struct VideoOptions {
  std::string codec;                       // empty: a widely playable default
  std::optional<int> crf;                  // constant rate factor
  std::optional<int64_t> bitRate;          // bits per second
  std::optional<int64_t> firstFrame;       // frame range, inclusive, counted from 0
  std::optional<int64_t> lastFrame;
  // What a clip rendered from a range records of its render, in its
  // kRecordTag beside its kPartTag (clip_plan.h); unset: nothing recorded.
  std::optional<PartRecord> partRecord;
  AudioMode audio = AudioMode::kAuto;
  RotateMode rotate = RotateMode::kKeep;
  std::optional<std::pair<int, int>> frameRate;  // an input image sequence's, num/den (default 25)
  // Damage that is not fatal: an image sequence's damaged frame written
  // unchanged, a clip cut short rendered as far as it goes; either with a
  // warning instead of failing the run.
  bool skipDamaged = false;
  std::optional<runtime::Depth> depth;  // forced depth, else from the source
  Progress* progress = nullptr;            // told of every frame rendered; may be null
  InterruptFunc interrupted = nullptr;     // polled between frames and in blocking calls
  bool verbose = false;                    // each stage's busy and waiting time on standard error
  int64_t memoryBudget = 0;                // bytes (see memory_budget.h); 0: DefaultMemoryBudget()
  int threads = 0;                         // decoder and encoder threads; 0: as many as they find useful
  // The render is the effect's matte view: its frames are coverage, not
  // colour, and a linear output holds them as they are.
  bool matte = false;
  // Called before each frame is rendered, on the thread that renders it,
  // with the frame's number counted from 0 of the input; may be empty.
  std::function<void(int64_t frame)> atFrame;
  // A clip's colours as the user states them, in place of what its file
  // says (or the guess from its size): words as ColourWords lists them;
  // empty: as the file says.
  std::string inputMatrix, inputRange, inputPrimaries, inputTransfer;
  // Notes on a run that succeeded but not quite as asked (damaged frames
  // dropped, a stream the output cannot hold left out). Empty: written to
  // standard error as "huevane: warning: ...".
  std::function<void(const std::string& note)> warn;
  // The run's outputs: a clip's OUT joins them and is moved into place by
  // the caller's Commit, with the others; a sequence's frames are moved
  // into place once the others are prepared (OutputSet::Prepare), before
  // the caller's Commit. Null: OUT is a set of its own, committed here.
  OutputSet* outputs = nullptr;
  // The render laid over each frame through a mask, a region or a feather
  // (composite.h), frame numbers counted from 0; null: the plain render.
  // With --matte-alpha, for image sequences only, `matteRender` renders the
  // matte view.
  Compositor* composite = nullptr;
  FrameRenderer matteRender;
};

// The words a clip's stated colours take, as FFmpeg names the values:
// the matrices (bt709, bt601, smpte170m, bt2020nc, ...), the ranges (tv,
// limited, pc, full), the primaries and the transfers.
enum class ColourField { kMatrix, kRange, kPrimaries, kTransfer };
std::vector<std::string> ColourWords(ColourField field);

// The colours options.inputMatrix, inputRange, inputPrimaries and
// inputTransfer state, for FrameSource::State (video_io.h), as a clip's
// render reads them. Throws Error(ErrorKind::kInvalidArgument) naming the
// option for a word ColourWords does not list.
video::StatedColours StatedColoursOf(const VideoOptions& options);

// Frame numbers (firstFrame, lastFrame) count the frames of the input from
// 0, for clips and image sequences alike: in a sequence whose first file is
// 1001, frame 0 is file 1001. An output sequence numbers each frame as the
// source does: a clip's from 0, a sequence's by its file numbers.
//
// True when the path names a clip or an image-sequence pattern such as
// "in.%04d.png" rather than a still image.
// Animated GIF and PNG files (more than one frame, found from the file's
// own bytes) are clips too.
bool IsVideoPath(const std::string& path);

// True for an existing GIF or PNG file of more than one frame.
bool IsAnimatedImage(const std::string& path);

// Decodes `in`, renders every frame with `render` and encodes `out`, which
// appears complete or not at all. Throws Error, whose message is one
// line naming the problem. options.interrupted stops the run at its next
// frame.
void RenderVideo(const std::string& in, const std::string& out, const VideoOptions& options,
                 const FrameRenderer& render);

}  // namespace huevane::media

#endif  // HUEVANE_MEDIA_VIDEO_H
