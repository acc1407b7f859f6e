// The memory a run of the command line may take, checked from the headers of
// its input before any large buffer is allocated: a file whose header claims
// more than the budget allows is refused (ErrorKind::kTooLarge) instead of making
// the program reserve, and zero-fill, what the machine may not have.
#ifndef HUEVANE_MEDIA_MEMORY_BUDGET_H
#define HUEVANE_MEDIA_MEMORY_BUDGET_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "runtime/host.h"

namespace huevane::media {

// Where the memory this process may use is read from. The defaults are the
// running system's; a test points them at files of its own.
struct MemoryLimitFiles {
  std::string ownCgroups = "/proc/self/cgroup";  // the process's cgroup in each hierarchy
  std::string cgroupRoot = "/sys/fs/cgroup";     // the v2 hierarchy; v1's memory controller in memory/
  int64_t physical = 0;                          // bytes; 0: the machine's, from sysconf
};

// The memory this process may use: the smallest of the machine's physical
// memory and the limits of its cgroup and of every cgroup above it (v2
// memory.max, v1 memory.limit_in_bytes). `bytes` is 0 when none can be told.
struct MemoryLimit {
  enum class Source { kUnknown, kPhysical, kCgroupV2, kCgroupV1 };
  int64_t bytes = 0;
  Source source = Source::kUnknown;
};
MemoryLimit AvailableMemory(const MemoryLimitFiles& files = {});

// The default budget: half of AvailableMemory() (4 GiB when it cannot be
// told), at least 64 MiB.
int64_t DefaultMemoryBudget(const MemoryLimitFiles& files = {});
// What the default budget is, for --help: "half of this machine's memory,
// 11.8 GB" or "half of the cgroup's memory limit (memory.max), 1.0 GB":
// whichever of the limits AvailableMemory() found is the smallest.
std::string DescribeDefaultMemoryBudget(const MemoryLimitFiles& files = {});

// A size as --max-memory takes it: a whole number of bytes, or of KiB, MiB,
// GiB or TiB with the suffix K, M, G or T (either case, optionally followed
// by "B" or "iB"): "2G", "512M", "1048576". Nothing for a malformed size, 0,
// or one beyond 2^62 bytes.
std::optional<int64_t> ParseMemorySize(std::string_view text);

// Bytes for a message, in the units --max-memory takes: "512 MB", "2.5 GB"
// (1 GB = 2^30 bytes). Rounded up, so that a need just over the budget never
// reads as equal to it.
std::string DescribeBytes(int64_t bytes);

// Throws Error(ErrorKind::kTooLarge) "<what> needs about N GB, over the memory
// budget of M GB (--max-memory)" when `bytes` is over `budget`.
void CheckMemoryBudget(const std::string& what, int64_t bytes, int64_t budget);

// Clips: the frames in flight between the reader, the renderer, the
// converter and the writer. `wanted` frames per queue of frames in the
// host's layout fit in the budget for ordinary frames (the queue to the
// encoder, of frames in its own format, is twice as long); for huge ones the
// queues are made shorter, down to one frame, and only when even that is
// over the budget is the clip refused (ErrorKind::kTooLarge). The estimate counts,
// for each frame held in the host's layout, width x height x the pixel's
// bytes at `depth`: two queues, the frame being read, the render's input and
// output and the frame being converted; and, in the decoder's pixel format
// (`coded`, or 16 bits per sample of four channels when unknown), the queue
// to the encoder, the frame being converted into, and the frames the decoder
// and the encoder keep on their threads, one per core and one more each.
std::size_t ClipFramesInFlight(const std::string& in, int width, int height, runtime::Depth depth,
                               AVPixelFormat coded, std::size_t wanted, int64_t budget);

// The bytes ClipFramesInFlight counts for frames of width x height with
// `queued` frames per queue.
int64_t ClipBytes(int width, int height, runtime::Depth depth, AVPixelFormat coded, std::size_t queued);

}  // namespace huevane::media

#endif  // HUEVANE_MEDIA_MEMORY_BUDGET_H
