// The full render of the file: the huevane program itself, run as
// `huevane render IN OUT -q --progress -` with the page's values, its
// progress read from the key=value blocks it writes to standard output and
// its failure from the last "huevane: ..." line on its standard error.
#ifndef HUEVANE_PREVIEW_FILE_RENDER_H
#define HUEVANE_PREVIEW_FILE_RENDER_H

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "preview/preview.h"

namespace huevane::preview {

// One block of `--progress`: frame=N, total_frames=N, out_time_us=N,
// percent=P, then progress=continue, or progress=end in the last one.
struct ProgressBlock {
  int64_t frame = 0;
  int64_t totalFrames = 0;
  int64_t outTimeUs = 0;
  int percent = 0;  // 0 to 100
  bool end = false;
  bool operator==(const ProgressBlock&) const = default;
};

// Reads blocks as they arrive, in pieces cut anywhere. A line that is not
// "key=value" with a known key and a number for it is passed over; a block
// counts once its progress= line has come.
class ProgressReader {
 public:
  void Feed(std::string_view bytes);
  // The last whole block, if any has come.
  const std::optional<ProgressBlock>& last() const { return last_; }

  // Longer lines than this are no lines of the program's.
  static constexpr std::size_t kMaxLine = 256;

 private:
  void Line(std::string_view line);

  std::string partial_;
  bool overlong_ = false;
  ProgressBlock block_;
  std::optional<ProgressBlock> last_;
};

// The command line of the full render of `options.input` to `out`: the
// program, its effect, `render -q --progress -`, the control options (or
// `--settings FILE`), the input's own options, the threads, then
// `-- IN OUT`, so that neither path is read as an option.
std::vector<std::string> FileRenderCommand(const PreviewOptions& options, const std::string& out,
                                           const std::vector<std::string>& controlArguments);

// The files an output names, each as it is on disk (device, inode and
// status change time): the file itself, or every file of an output
// sequence in its folder. Taken before and after a run, it tells whether
// the run wrote anything there, as the output is always a new file renamed
// into place.
class OutputSnapshot {
 public:
  static OutputSnapshot Of(const std::string& out);
  // True when a file is here that `before` lacks or held as another file.
  bool WrittenSince(const OutputSnapshot& before) const;
  // True when the output names no file that exists.
  bool empty() const { return files_.empty(); }

 private:
  std::map<std::string, std::array<int64_t, 4>> files_;
};

class FileRender {
 public:
  FileRender() = default;
  ~FileRender() { Stop(); }
  FileRender(const FileRender&) = delete;
  FileRender& operator=(const FileRender&) = delete;

  // Starts `argv` (argv[0] the program's path) in a session of its own,
  // with no terminal: standard input /dev/null, standard output and error
  // pipes read by a thread of this object's. Throws Error(kInvalidArgument)
  // when a render is running already.
  void Start(const std::vector<std::string>& argv, const std::string& out);

  // {"state": "idle", "running", "done" or "failed", "percent", "exitCode"
  // (-1 before the first render ends), "message" (why it failed), "out"}.
  // "done" only when the run ended with 0 and wrote `out`; a run that ended
  // with 0 and wrote nothing has failed, its message saying so.
  nlohmann::json Status();

  // Stops a render that is running (SIGTERM to its process group: the
  // program removes its temporary file and leaves OUT as it was) and joins
  // the thread that follows it.
  void Stop();

 private:
  void Follow(int output, int errors);
  void Finish(int exitCode, const std::string& errors);

  std::mutex mutex_;
  std::thread thread_;
  pid_t pid_ = -1;
  bool running_ = false;
  int percent_ = 0;
  int exitCode_ = -1;
  bool written_ = false;
  std::string message_, out_;
  OutputSnapshot before_;
};

}  // namespace huevane::preview

#endif  // HUEVANE_PREVIEW_FILE_RENDER_H
