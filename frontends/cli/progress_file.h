// Progress for other programs (--progress FILE): blocks of key=value lines,
// as FFmpeg's -progress writes them, and the tee that tells both the bar
// and the file.
//
//   frame=12            frames rendered so far (a still: 0, then 1 at the end)
//   total_frames=50     frames the run renders; 0 when not known (a still: 1)
//   out_time_us=440000  where the output has come to, in microseconds (a still: 0)
//   percent=24          0 to 100
//   progress=continue   or, in the last block, written when the run ends
//                       (successfully or not), progress=end
#ifndef HUEVANE_CLI_PROGRESS_FILE_H
#define HUEVANE_CLI_PROGRESS_FILE_H

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "media/progress.h"

namespace huevane::cli {

class ProgressFile : public media::Progress {
 public:
  // Opens `path` ("-": standard output), created or truncated: a log, not
  // an output that appears whole. Throws Error(ErrorKind::kOutput) when it
  // cannot. `stillStages`: for a still, the stages (Begin) its percent is
  // shared between, each an equal part; 0 for a clip or a sequence. Writes
  // the first block at once, with `totalFrames` (0: not known yet).
  ProgressFile(const std::string& path, int stillStages, int64_t totalFrames = 0);
  ~ProgressFile() override;
  ProgressFile(const ProgressFile&) = delete;
  ProgressFile& operator=(const ProgressFile&) = delete;

  void Begin(std::string label) override;
  void Update(int32_t done, int32_t start, int32_t end) override;
  void UpdateFrames(int64_t done, int64_t total, int64_t outTimeUs) override;
  // A stage's end says nothing here: End writes the last block.
  void Finish() override {}

  // The last block, progress=end, once. A run that succeeded has done all
  // its frames: a still's frame=1, and percent=100.
  void End(bool succeeded);

  // The shortest time between two blocks (the first and the last are
  // written whenever they come).
  static constexpr std::chrono::milliseconds kInterval{250};

 private:
  // Writes a block if kInterval has passed since the last one, or `now`.
  // The caller holds mutex_.
  void WriteBlock(bool now);

  std::mutex mutex_;
  std::FILE* file_ = nullptr;
  bool ownsFile_ = false;
  const int stillStages_;
  int stage_ = -1;
  int64_t frame_ = 0, totalFrames_ = 0, outTimeUs_ = 0;
  int percent_ = 0;
  bool ended_ = false;
  std::chrono::steady_clock::time_point written_;
};

// Tells every one of its non-null targets what it hears.
class ProgressTee : public media::Progress {
 public:
  explicit ProgressTee(std::vector<media::Progress*> targets);

  void Begin(std::string label) override;
  void Update(int32_t done, int32_t start, int32_t end) override;
  void UpdateFrames(int64_t done, int64_t total, int64_t outTimeUs) override;
  void Finish() override;

 private:
  std::vector<media::Progress*> targets_;
};

}  // namespace huevane::cli

#endif  // HUEVANE_CLI_PROGRESS_FILE_H
