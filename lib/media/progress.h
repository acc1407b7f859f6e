// What a long run tells its caller as it goes, and how the caller stops it.
#ifndef HUEVANE_MEDIA_PROGRESS_H
#define HUEVANE_MEDIA_PROGRESS_H

#include <cstdint>
#include <string>

namespace huevane::media {

// Where a run reports how far it has come. Calls may come from any of the
// run's threads; an implementation serialises them itself.
class Progress {
 public:
  virtual ~Progress() = default;
  // A still's stage begins, named for people ("render").
  virtual void Begin(std::string label) = 0;
  // The stage's share done: `done` runs from `start` to `end`.
  virtual void Update(int32_t done, int32_t start, int32_t end) = 0;
  // A clip's or sequence's frames: `done` rendered of `total` (0: not
  // known), the last of them starting `outTimeUs` microseconds after the
  // output's first frame (negative: not known).
  virtual void UpdateFrames(int64_t done, int64_t total, int64_t outTimeUs) = 0;
  // The run is over, whether it succeeded or not.
  virtual void Finish() = 0;
};

// Polled between frames and while FFmpeg blocks on input or output: true
// stops the run, which throws Error(ErrorKind::kInterrupted).
using InterruptFunc = bool (*)();

}  // namespace huevane::media

#endif  // HUEVANE_MEDIA_PROGRESS_H
