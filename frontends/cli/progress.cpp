/*
 * Draws a one-line progress display on standard error, rewriting it in place with a leading
 * carriage return. Stills use Begin and then Update, which redraws when the whole percent changes;
 * clips and batches use UpdateFrames, which is limited by time instead. Both set drawn_, which
 * tells Finish whether there is a line to erase. One mutex covers this state and the writes, so
 * threads don't mix their output.
 */
#include "cli/progress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "base/standard_error.h"

namespace huevane::cli {

void ProgressBar::Begin(std::string label) {
  std::lock_guard lock(mutex_);
  label_ = std::move(label);
  // Matches no percent from 0 to 100, so a new pass draws at once even where the last one stopped
  // at the same figure.
  shownPercent_ = -1;
}

void ProgressBar::Update(int32_t done, int32_t start, int32_t end) {
  if (!enabled_) return;
  const int64_t span = int64_t{end} - start;
  const int percent = span <= 0 ? 100 : static_cast<int>((int64_t{done} - start) * 100 / span);
  std::lock_guard lock(mutex_);
  if (percent == shownPercent_) return;
  shownPercent_ = percent;
  constexpr int kWidth = 30;
  const int filled = percent * kWidth / 100;
  // Through WriteStandardError, which reaches the user while a codec has
  // standard error closed (the bar runs during reading and writing too).
  char line[160];
  const int length = std::snprintf(line, sizeof line, "\rhuevane: %-8s [%.*s%*s] %3d%%", label_.c_str(), filled,
                                   "##############################", kWidth - filled, "", percent);
  // snprintf returns the length the whole text needed, which a long label can push past the
  // buffer.
  if (length > 0) WriteStandardError({line, std::min(sizeof line - 1, static_cast<std::size_t>(length))});
  drawn_ = true;
}

void ProgressBar::UpdateFrames(int64_t done, int64_t total, int64_t /*outTimeUs*/) {
  if (!enabled_) return;
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  if (drawn_ && now - shown_ < std::chrono::milliseconds(250)) return;
  shown_ = now;
  const double seconds = std::chrono::duration<double>(now - started_).count();
  const double fps = seconds > 0 ? static_cast<double>(done) / seconds : 0;
  char line[160];
  int length = 0;
  // A total that is unknown or already passed gets the plain count, keeping percent within 0 to
  // 100 here. With 50 of 200 done after 10 seconds, fps is 5 and the time left 0:30.
  if (total >= done && total > 0) {
    constexpr int kWidth = 30;
    const int percent = static_cast<int>(done * 100 / total);
    const int filled = percent * kWidth / 100;
    const auto left = static_cast<long long>(fps > 0 ? static_cast<double>(total - done) / fps + 0.5 : 0);
    length = std::snprintf(line, sizeof line, "\rhuevane: %-8s [%.*s%*s] %3d%%  %s %lld/%lld  %.1f %s  %lld:%02lld left ",
                           (unit_ + "s").c_str(), filled, "##############################", kWidth - filled, "", percent,
                           unit_.c_str(), static_cast<long long>(done), static_cast<long long>(total), fps,
                           rate_.c_str(), left / 60, left % 60);
  } else {
    length = std::snprintf(line, sizeof line, "\rhuevane: %s %lld  %.1f %s ", unit_.c_str(),
                           static_cast<long long>(done), fps, rate_.c_str());
  }
  if (length > 0) WriteStandardError({line, std::min(sizeof line - 1, static_cast<std::size_t>(length))});
  drawn_ = true;
}

void ProgressBar::Finish() {
  std::lock_guard lock(mutex_);
  if (!drawn_) return;
  WriteStandardError("\r\033[K");
  drawn_ = false;
}

bool StandardErrorIsTerminal() { return isatty(STDERR_FILENO) == 1; }

}  // namespace huevane::cli
