// The progress line on standard error: a bar for a still's passes, driven
// by the host's iterate progress, and the frames done for a clip (the files
// done for a batch).
#ifndef HUEVANE_CLI_PROGRESS_H
#define HUEVANE_CLI_PROGRESS_H

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "media/progress.h"

namespace huevane::cli {

class ProgressBar : public media::Progress {
 public:
  // Draws nothing unless `enabled`. UpdateFrames counts `unit`s ("frame",
  // or a batch's "file") at a rate of `rate` ("fps", "files/s").
  explicit ProgressBar(bool enabled, std::string unit = "frame", std::string rate = "fps")
      : enabled_(enabled), unit_(std::move(unit)), rate_(std::move(rate)) {}
  ~ProgressBar() override { Finish(); }
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // Starts a new pass, shown under `label`.
  void Begin(std::string label) override;
  // done runs from start to end; safe to call from any thread.
  void Update(int32_t done, int32_t start, int32_t end) override;
  // A clip's frames (or a batch's files): `done` of `total` (0: not known), with the rate so far
  // and the time left; drawn at most four times a second. Safe to call from
  // any thread.
  void UpdateFrames(int64_t done, int64_t total, int64_t outTimeUs) override;
  // Clears the bar's line.
  void Finish() override;

 private:
  bool enabled_;
  const std::string unit_, rate_;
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
