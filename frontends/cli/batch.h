// Several stills in one run, `huevane render IN... --out-dir DIR`: where
// each input is written, the memory budget the files in flight share, and
// the run of the files side by side, a failure of one reported by name as a
// run of its own would say it, the others going on.
#ifndef HUEVANE_CLI_BATCH_H
#define HUEVANE_CLI_BATCH_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "media/progress.h"

namespace huevane::cli {

// The same file, by path: one that exists by its identity, else by its
// absolute path with "." and ".." folded.
bool SameFile(const std::string& a, const std::string& b);

// One input of a batch and the file it is written to.
struct BatchFile {
  std::string in, out;
};

// Where each input is written: DIR/NAME, NAME the input's own file name
// with its extension replaced by `format` when one is given ("png" or
// ".png"). Throws Error(ErrorKind::kOutput) when DIR is not an existing
// folder or no writer knows `format`, and Usage when two inputs would be
// written to the same file or an output would replace its input.
std::vector<BatchFile> PlanBatch(const std::vector<std::string>& inputs, const std::string& dir,
                                 const std::string& format);

// The memory budget the files in flight share. Each file is charged what
// its read needs, from its header, before its pixels are read: a file
// whose need does not fit beside the others' waits until they are done.
// (Each file on its own was checked against the whole budget, as a run of
// its own is.) Only when every file in flight waits does the oldest go on,
// so that the batch never stops.
class SharedBudget {
 public:
  explicit SharedBudget(int64_t budget) : budget_(budget) {}

  // File `file` (its index in the batch) is in flight, holding nothing yet.
  void Start(std::size_t file);
  // File `file` needs `bytes` in all (a rise on what it holds, if more).
  void Charge(std::size_t file, int64_t bytes);
  // File `file` is done: what it held is free.
  void Release(std::size_t file);

  // The most the files in flight held at once.
  int64_t peak() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  const int64_t budget_;
  int64_t used_ = 0, peak_ = 0;
  std::map<std::size_t, int64_t> held_;  // the files in flight, and what each holds
  std::set<std::size_t> waiting_;        // those of them waiting in Charge
};

// How a batch went.
struct BatchOutcome {
  std::size_t failed = 0;
  std::optional<ErrorKind> kind;  // the failures' kind, when they are all of one
};

// Renders files 0 to count - 1, `render(i)` for each, up to `inFlight` at a
// time, started in order; each is started in `budget` and released when
// done. A failure is reported at once as one line, "huevane: <problem>", on
// standard error, and the other files go on. `progress` hears the files
// done (written or failed) of `count`, as UpdateFrames.
BatchOutcome RunBatch(std::size_t count, int inFlight, SharedBudget& budget,
                      const std::function<void(std::size_t)>& render, media::Progress& progress);

// The exit code of a batch: 0 when nothing failed, the failures' own code
// when they are all of one kind, else kExitMixedFailures.
int ExitCodeOf(const BatchOutcome& outcome);

// Writes "huevane: <text>" to standard error as one readable line, as a
// run's failure is reported. Allocates nothing.
void ReportProblem(const char* text) noexcept;

}  // namespace huevane::cli

#endif  // HUEVANE_CLI_BATCH_H
