// One pixel of one frame of a clip, for --from-pixel on clips.
#ifndef HUEVANE_MEDIA_CLIP_FRAME_H
#define HUEVANE_MEDIA_CLIP_FRAME_H

#include <cstdint>
#include <optional>
#include <string>

#include "host/pixel_types.h"
#include "runtime/host.h"

struct AVStream;

namespace huevane::media {

// The 8-bit colour, opaque, of the pixel at x, y (from 0, top left) of a
// clip's frame, as an eyedropper picks it: the frame numbered `frame` (see
// media/video.h: from 0 in a clip, the file's number in an image sequence),
// or the first frame when not given. Frames deeper than 8 bits are rounded
// to nearest. The decoder runs on at most `threads` threads (0: as many as
// it finds useful). Throws Error: ErrorKind::kInvalidArgument naming `option` when the
// point lies outside the frame or the clip has no such frame, ErrorKind::kInput
// when the clip cannot be read.
// The clip's pixel at x, y as it is displayed: rotated by its display
// matrix, as players show it; x, y count displayed pixels.
Pixel8 ClipPixel(const std::string& path, std::optional<int64_t> frame, int64_t x, int64_t y,
                 const std::string& option, int threads = 0);

// Where a pick from a clip's frame (--from-pixel, --from-region) starts
// reading: for an image sequence, `frame` is the number in a file's name,
// checked against the sequence (Error(ErrorKind::kInvalidArgument) naming
// the first and last numbers), and the source starts at that file, its
// frame 0; for a clip, `frame` counts from 0 and the source starts at the
// beginning.
struct PickStart {
  std::optional<int64_t> firstFile;  // the sequence file to start at
  std::optional<int64_t> frame;      // the frame to pick, counted from the start
};
PickStart PickStartOf(const std::string& path, std::optional<int64_t> frame);

// Quarter turns clockwise that the stream's display matrix asks for when it
// is shown (0 to 3; 0 without one). Angles between quarter turns are taken
// to the nearest.
int DisplayQuarterTurns(const AVStream& stream);

// `in` turned clockwise by `turns` quarter turns into `out` (resized; its
// sides swapped for an odd number).
void TurnImage(const runtime::Image& in, int turns, runtime::Image& out);

}  // namespace huevane::media

#endif  // HUEVANE_MEDIA_CLIP_FRAME_H
