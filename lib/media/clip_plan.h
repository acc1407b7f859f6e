// Splitting a clip or an image sequence into frame ranges that render on
// their own, for a render farm, and the tag that names a rendered range.
#ifndef HUEVANE_MEDIA_CLIP_PLAN_H
#define HUEVANE_MEDIA_CLIP_PLAN_H

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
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

// The container tag that says what a part was rendered with, so that a join
// can refuse parts whose look would jump at a seam: one line of JSON,
//
//   {"effect": "...", "settings": {"version": 1, "passes": [...]},
//    "options": {"input-matrix": "bt601"}}
//
// the effect as it names itself, the controls as a settings file writes
// them (controls/settings_file.h; the object can be saved as one), and the
// render's other options that change the frames, under their command-line
// words, those given only.
inline constexpr const char* kRecordTag = "huevane_render";

struct PartRecord {
  std::string effect;    // the first line of its about text and its version word
  std::string settings;  // SettingsText of the passes rendered
  std::vector<std::pair<std::string, std::string>> options;  // (word, value), as the command line took them
};
// Throws Error(ErrorKind::kInvalidArgument) when `settings` is not JSON.
std::string FormatPartRecord(const PartRecord& record);
// Null for text that is not such a record (a damaged or foreign tag).
std::optional<PartRecord> ParsePartRecord(const std::string& text);
// What `other` was rendered with that `record` was not, one item for each
// value that differs, as "--word OTHER, not RECORD" (" (pass N)" after it
// for a pass of several, "none" for a value not set, "the effect X, not Y"
// for another effect, "3 passes, not 2"); empty when they match.
std::vector<std::string> PartRecordDifferences(const PartRecord& record, const PartRecord& other);

// A name for a source's content, the same wherever the file is mounted:
// 16 hex digits hashed from its size and its first and last MiB (for an
// image sequence, from its first file and its number of files). Empty
// when the file cannot be read.
std::string SourceIdentity(const std::string& path);

}  // namespace huevane::media

#endif  // HUEVANE_MEDIA_CLIP_PLAN_H
