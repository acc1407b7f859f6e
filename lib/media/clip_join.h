// Clips rendered range by range (render --frames A-B), joined into one
// without encoding their video again.
#ifndef HUEVANE_MEDIA_CLIP_JOIN_H
#define HUEVANE_MEDIA_CLIP_JOIN_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "media/progress.h"

namespace huevane::media {

struct JoinOptions {
  // The source the parts were rendered from: its audio and subtitles are
  // taken once for the whole span, as a whole run takes them. Empty: the
  // joined clip has the parts' video alone.
  std::string audioFrom;
  bool force = false;  // replace OUT even when it is a read-only file
  InterruptFunc interrupted = nullptr;
  // Notes on a join that succeeded but not quite as asked; empty: written
  // to standard error as "huevane: warning: ...".
  std::function<void(const std::string& note)> warn;
};

struct JoinResult {
  int64_t first = 0;   // the first frame of the source the join holds
  int64_t frames = 0;  // its frames
};

// Writes OUT, complete or not at all, from the parts in the order of their
// frames (each part names its first frame and its source in a tag, see
// clip_plan.h): their video packets as they are, the timestamps of each
// part moved on by the parts before it; the container's tags, colour tags
// and display data from the part holding the first frame. Throws
// Error(ErrorKind::kInvalidArgument) for parts that leave a gap, overlap,
// come from different sources or differ in format (codec, size, pixel
// format or encoder settings), ErrorKind::kInput for a part that cannot be
// read or has no tag, or that was rendered with other controls, another
// effect or other colour options than the first part (their kRecordTag
// records, clip_plan.h; parts without one are named in a warning),
// ErrorKind::kOutput when OUT cannot be written.
JoinResult JoinClips(const std::string& out, const std::vector<std::string>& parts, const JoinOptions& options);

}  // namespace huevane::media

#endif  // HUEVANE_MEDIA_CLIP_JOIN_H
