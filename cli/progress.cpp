/*
 * Draws a one-line percentage bar on standard error, redrawn in place; a mutex guards the label,
 * percentage and drawn flag across calls.
 */
#include "cli/progress.h"

#include <unistd.h>

#include <cstdio>

namespace huevane::cli {

void ProgressBar::Begin(std::string label) {
  std::lock_guard lock(mutex_);
  label_ = std::move(label);
  // No real percentage equals -1, so the next update draws even at 0%.
  shownPercent_ = -1;
}

void ProgressBar::Update(int32_t done, int32_t start, int32_t end) {
  if (!enabled_) return;
  const int64_t span = int64_t{end} - start;
  // An empty range counts as complete, avoiding division by zero; 50 of 0 to 200 gives 25, filling
  // 7 of 30 cells.
  const int percent = span <= 0 ? 100 : static_cast<int>((int64_t{done} - start) * 100 / span);
  std::lock_guard lock(mutex_);
  if (percent == shownPercent_) return;
  shownPercent_ = percent;
  constexpr int kWidth = 30;
  const int filled = percent * kWidth / 100;
  std::fprintf(stderr, "\rhuevane: %-8s [%.*s%*s] %3d%%", label_.c_str(), filled,
               "##############################", kWidth - filled, "", percent);
  std::fflush(stderr);
  drawn_ = true;
}

void ProgressBar::Finish() {
  std::lock_guard lock(mutex_);
  // Erases only a bar that was drawn, so a second call prints nothing.
  if (!drawn_) return;
  std::fprintf(stderr, "\r\033[K");
  std::fflush(stderr);
  drawn_ = false;
}

bool StandardErrorIsTerminal() { return isatty(STDERR_FILENO) == 1; }

}  // namespace huevane::cli
