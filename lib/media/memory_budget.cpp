#include "media/memory_budget.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <sstream>
#include <thread>

extern "C" {
#include <libavutil/imgutils.h>
}

#include "base/error.h"
#include "host/pixel_types.h"

namespace huevane::media {

namespace {

constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = kKiB * 1024;
constexpr int64_t kGiB = kMiB * 1024;
constexpr int64_t kLargestSize = int64_t{1} << 62;

}  // namespace

namespace {

// A limit file's value: a number of bytes; nothing for "max", a missing file
// or anything else.
std::optional<int64_t> ReadLimit(const std::string& path) {
  std::ifstream file(path);
  std::string text;
  if (!(file >> text)) return std::nullopt;
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

// The smallest limit of `file` in the cgroup `folder` (under `root`) and in
// every cgroup above it: a limit applies to everything below it.
std::optional<int64_t> CgroupLimit(const std::string& root, std::string folder, const std::string& file) {
  std::optional<int64_t> smallest;
  for (;;) {
    while (!folder.empty() && folder.back() == '/') folder.pop_back();
    if (const std::optional<int64_t> limit = ReadLimit(root + folder + "/" + file))
      if (!smallest || *limit < *smallest) smallest = limit;
    const std::size_t slash = folder.rfind('/');
    if (folder.empty() || slash == std::string::npos) return smallest;
    folder.resize(slash);
  }
}

}  // namespace

MemoryLimit AvailableMemory(const MemoryLimitFiles& files) {
  MemoryLimit limit;
  auto consider = [&limit](std::optional<int64_t> bytes, MemoryLimit::Source source) {
    if (bytes && *bytes > 0 && (limit.bytes == 0 || *bytes < limit.bytes)) limit = {*bytes, source};
  };
  int64_t physical = files.physical;
  if (physical <= 0) {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages > 0 && pageSize > 0) physical = int64_t{pages} * pageSize;
  }
  consider(physical, MemoryLimit::Source::kPhysical);
  // Each line of /proc/self/cgroup is "id:controllers:path": v2's is
  // "0::path", v1's memory controller lists "memory" among its controllers.
  std::ifstream cgroups(files.ownCgroups);
  for (std::string line; std::getline(cgroups, line);) {
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      consider(CgroupLimit(files.cgroupRoot, path, "memory.max"), MemoryLimit::Source::kCgroupV2);
      continue;
    }
    std::istringstream names(controllers);
    for (std::string name; std::getline(names, name, ',');)
      if (name == "memory")
        consider(CgroupLimit(files.cgroupRoot + "/memory", path, "memory.limit_in_bytes"),
                 MemoryLimit::Source::kCgroupV1);
  }
  return limit;
}

int64_t DefaultMemoryBudget(const MemoryLimitFiles& files) {
  const MemoryLimit limit = AvailableMemory(files);
  if (limit.bytes <= 0) return 4 * kGiB;
  return std::max<int64_t>(limit.bytes / 2, 64 * kMiB);
}

std::optional<int64_t> ParseMemorySize(std::string_view text) {
  int64_t value = 0;
  const char* const end = text.data() + text.size();
  auto [rest, error] = std::from_chars(text.data(), end, value);
  if (rest == text.data() || error != std::errc() || value <= 0) return std::nullopt;
  std::string suffix;
  for (const char* c = rest; c != end; ++c) suffix += static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
  int64_t scale = 1;
  if (!suffix.empty() && suffix != "B") {
    const char unit = suffix.front();
    const std::string_view tail = std::string_view(suffix).substr(1);
    if (!tail.empty() && tail != "B" && tail != "IB") return std::nullopt;
    switch (unit) {
      case 'K': scale = kKiB; break;
      case 'M': scale = kMiB; break;
      case 'G': scale = kGiB; break;
      case 'T': scale = kGiB * 1024; break;
      default: return std::nullopt;
    }
  }
  if (value > kLargestSize / scale) return std::nullopt;
  return value * scale;
}

namespace {

// "512 MB" or "2.5 GB", rounded up or down.
std::string Describe(int64_t bytes, bool up) {
  auto divide = [up](int64_t a, int64_t b) { return (up ? a + b - 1 : a) / b; };
  if (bytes < kGiB) return std::to_string(divide(bytes, kMiB)) + " MB";
  const int64_t tenths = divide(bytes, kGiB / 10);  // bytes <= 2^62: no overflow
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " GB";
}

}  // namespace

std::string DescribeBytes(int64_t bytes) { return Describe(bytes, true); }

std::string DescribeDefaultMemoryBudget(const MemoryLimitFiles& files) {
  const char* of = nullptr;
  switch (AvailableMemory(files).source) {
    case MemoryLimit::Source::kUnknown: return Describe(DefaultMemoryBudget(files), false) + ", as this machine's memory cannot be told";
    case MemoryLimit::Source::kPhysical: of = "this machine's memory"; break;
    case MemoryLimit::Source::kCgroupV2: of = "the cgroup's memory limit (memory.max)"; break;
    case MemoryLimit::Source::kCgroupV1: of = "the cgroup's memory limit (memory.limit_in_bytes)"; break;
  }
  // Rounded down, as the budget is in its messages.
  return std::string("half of ") + of + ", " + Describe(DefaultMemoryBudget(files), false);
}

void CheckMemoryBudget(const std::string& what, int64_t bytes, int64_t budget) {
  if (bytes <= budget) return;
  // The budget rounded down, the need up: the two never read as equal.
  throw Error(ErrorKind::kTooLarge, what + " needs about " + Describe(bytes, true) + ", over the memory budget of " +
                                    Describe(budget, false) + " (--max-memory)");
}

int64_t ClipBytes(int width, int height, runtime::Depth depth, AVPixelFormat coded, std::size_t queued) {
  const int64_t pixels = int64_t{width} * height;
  const int64_t hostFrame =
      pixels * static_cast<int64_t>(depth == runtime::Depth::k16 ? sizeof(Pixel16) : sizeof(Pixel8));
  int64_t codedFrame = coded == AV_PIX_FMT_NONE ? -1 : av_image_get_buffer_size(coded, width, height, 1);
  if (codedFrame <= 0) codedFrame = pixels * 8;
  // The codecs start one thread per core and keep a frame on each.
  const int64_t codecFrames = 2 * (int64_t{std::max(1u, std::thread::hardware_concurrency())} + 1);
  constexpr int64_t kOutsideQueues = 4;  // being read, render input and output, being converted
  const auto q = static_cast<int64_t>(std::max<std::size_t>(queued, 1));
  // A frame on its way to the converter also keeps its decoded picture and
  // the render's input, so that pixels the render left unchanged are
  // written as the source's own samples.
  const int64_t kept = 2 * q + kOutsideQueues;
  return (2 * q + kOutsideQueues + kept) * hostFrame + (codecFrames + 2 * q + 1 + kept) * codedFrame;
}

std::size_t ClipFramesInFlight(const std::string& in, int width, int height, runtime::Depth depth,
                               AVPixelFormat coded, std::size_t wanted, int64_t budget) {
  std::size_t queued = std::max<std::size_t>(wanted, 1);
  while (queued > 1 && ClipBytes(width, height, depth, coded, queued) > budget) --queued;
  CheckMemoryBudget(in, ClipBytes(width, height, depth, coded, queued), budget);
  return queued;
}

}  // namespace huevane::media
