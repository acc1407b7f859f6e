// Splitting a clip or an image sequence into frame ranges that render on
// their own, for a render farm, and the tag that names a rendered range.
#ifndef HUEVANE_MEDIA_CLIP_PLAN_H
#define HUEVANE_MEDIA_CLIP_PLAN_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "media/progress.h"

namespace huevane::media {

// Frames `first` to `last`, counted from 0, both included.
struct FrameRange {
  int64_t first = 0;
  int64_t last = 0;
  bool operator==(const FrameRange&) const = default;
};

struct ClipPlan {
  std::vector<FrameRange> ranges;  // in order, covering every frame once
  int64_t frames = 0;              // the input's frames
  // The frames a range may start at: a clip's key frames that no frame
  // before them in presentation order depends on (closed GOPs); every
  // frame of an image sequence.
  int64_t starts = 0;
  bool sequence = false;
};

// At most `parts` ranges of about as many frames each, each starting at a
// frame a range may start at (see ClipPlan::starts). A clip is read
// packet by packet, without decoding. Throws Error(ErrorKind::kInput) for
// an input that cannot be read or has no video frame,
// ErrorKind::kInvalidArgument for parts below 1.
ClipPlan PlanClip(const std::string& in, int64_t parts, InterruptFunc interrupted = nullptr);

// The container tag a clip rendered from a range of its source carries:
// "first=N;source=ID", the range's first frame and SourceIdentity of the
// source, so that a join can check the parts' order and origin.
inline constexpr const char* kPartTag = "huevane_part";

struct PartTag {
  int64_t first = 0;
  std::string source;
};
std::string FormatPartTag(const PartTag& tag);
std::optional<PartTag> ParsePartTag(const std::string& text);

// A name for a source's content, the same wherever the file is mounted:
// 16 hex digits hashed from its size and its first and last MiB (for an
// image sequence, from its first file and its number of files). Empty
// when the file cannot be read.
std::string SourceIdentity(const std::string& path);

}  // namespace huevane::media

#endif  // HUEVANE_MEDIA_CLIP_PLAN_H
