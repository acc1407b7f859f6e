/*
 * Writes progress as blocks of key=value lines to a file or standard output, and passes progress
 * calls on to several receivers. For a still, Begin moves to the next stage and Update turns the
 * stage's share into an overall percent; for a clip, UpdateFrames sets the counts directly. These
 * store their values under the mutex and leave it to WriteBlock whether enough time has passed to
 * print. The constructor's first block and End's last one are printed regardless.
 */
#include "cli/progress_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/error.h"

namespace huevane::cli {

ProgressFile::ProgressFile(const std::string& path, int stillStages, int64_t totalFrames)
    : stillStages_(stillStages), totalFrames_(totalFrames) {
  if (path == "-") {
    file_ = stdout;
  } else {
    file_ = std::fopen(path.c_str(), "w");
    if (!file_) throw Error(ErrorKind::kOutput, "cannot write " + path + ": " + std::strerror(errno));
    ownsFile_ = true;
  }
  if (stillStages_ > 0) totalFrames_ = 1;
  std::lock_guard lock(mutex_);
  WriteBlock(true);
}

ProgressFile::~ProgressFile() {
  // Standard output is only borrowed, so it stays open.
  if (ownsFile_) std::fclose(file_);
}

void ProgressFile::Begin(std::string /*label*/) {
  std::lock_guard lock(mutex_);
  // Further passes than stillStages_ count as the last stage, so the percent can't pass 100.
  stage_ = std::min(stage_ + 1, std::max(stillStages_ - 1, 0));
}

void ProgressFile::Update(int32_t done, int32_t start, int32_t end) {
  if (stillStages_ <= 0) return;
  const int64_t span = int64_t{end} - start;
  const int64_t share = span <= 0 ? 100 : std::clamp<int64_t>((int64_t{done} - start) * 100 / span, 0, 100);
  std::lock_guard lock(mutex_);
  // Each stage an equal part, in order; never going back.
  const int percent = static_cast<int>((std::max(stage_, 0) * 100 + share) / stillStages_);
  // With 3 stages, halfway through the second gives (100 + 50) / 3 = 50.
  if (percent <= percent_) return;
  percent_ = percent;
  WriteBlock(false);
}

void ProgressFile::UpdateFrames(int64_t done, int64_t total, int64_t outTimeUs) {
  std::lock_guard lock(mutex_);
  frame_ = done;
  totalFrames_ = std::max<int64_t>(total, 0);
  // A negative time means none was given; the last one stands.
  if (outTimeUs >= 0) outTimeUs_ = outTimeUs;
  if (totalFrames_ > 0) percent_ = static_cast<int>(std::clamp<int64_t>(frame_ * 100 / totalFrames_, 0, 100));
  WriteBlock(false);
}

void ProgressFile::End(bool succeeded) {
  std::lock_guard lock(mutex_);
  if (ended_) return;
  // A failed run keeps the percent it reached, but its block still says "end".
  if (succeeded) {
    if (stillStages_ > 0) frame_ = 1;
    percent_ = 100;
  }
  ended_ = true;
  WriteBlock(true);
}

// Call with mutex_ held. A skipped block loses nothing lasting, since the next one prints the
// current fields.
void ProgressFile::WriteBlock(bool now) {
  const auto time = std::chrono::steady_clock::now();
  if (!now && time - written_ < kInterval) return;
  written_ = time;
  // A reader that has gone away costs the run nothing here: the write's
  // failure is ignored (a closed pipe raises SIGPIPE, which stops the run
  // as Ctrl-C does).
  std::fprintf(file_, "frame=%lld\ntotal_frames=%lld\nout_time_us=%lld\npercent=%d\nprogress=%s\n",
               static_cast<long long>(frame_), static_cast<long long>(totalFrames_),
               static_cast<long long>(outTimeUs_), percent_, ended_ ? "end" : "continue");
  // Without the flush, blocks could sit in the stdio buffer and reach a reader late.
  std::fflush(file_);
}

ProgressTee::ProgressTee(std::vector<media::Progress*> targets) : targets_(std::move(targets)) {
  // Lets callers pass null for a receiver they don't have; the loops below then need no check.
  std::erase(targets_, nullptr);
}

void ProgressTee::Begin(std::string label) {
  for (media::Progress* target : targets_) target->Begin(label);
}

void ProgressTee::Update(int32_t done, int32_t start, int32_t end) {
  for (media::Progress* target : targets_) target->Update(done, start, end);
}

void ProgressTee::UpdateFrames(int64_t done, int64_t total, int64_t outTimeUs) {
  for (media::Progress* target : targets_) target->UpdateFrames(done, total, outTimeUs);
}

void ProgressTee::Finish() {
  for (media::Progress* target : targets_) target->Finish();
}

}  // namespace huevane::cli
