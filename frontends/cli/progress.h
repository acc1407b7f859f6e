// The progress line on standard error: a bar for a still's passes, driven
// by the host's iterate progress, and the frames done for a clip.
#ifndef HUEVANE_CLI_PROGRESS_H
#define HUEVANE_CLI_PROGRESS_H

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "media/progress.h"

namespace huevane::cli {

class ProgressBar : public media::Progress {
 public:
  // Draws nothing unless `enabled`.
  explicit ProgressBar(bool enabled) : enabled_(enabled) {}
  ~ProgressBar() override { Finish(); }
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // Starts a new pass, shown under `label`.
  void Begin(std::string label) override;
  // done runs from start to end; safe to call from any thread.
  void Update(int32_t done, int32_t start, int32_t end) override;
  // A clip's frames: `done` of `total` (0: not known), with the rate so far
  // and the time left; drawn at most four times a second. Safe to call from
  // any thread.
  void UpdateFrames(int64_t done, int64_t total, int64_t outTimeUs) override;
  // Clears the bar's line.
  void Finish() override;

 private:
  bool enabled_;
  std::mutex mutex_;
  std::string label_;
  int shownPercent_ = -1;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now(), shown_;
};

// True when standard error is a terminal.
bool StandardErrorIsTerminal();

}  // namespace huevane::cli

#endif  // HUEVANE_CLI_PROGRESS_H
