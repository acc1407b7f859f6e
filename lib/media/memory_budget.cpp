#include "media/memory_budget.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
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

int64_t DefaultMemoryBudget() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return 4 * kGiB;
  const int64_t physical = int64_t{pages} * pageSize;
  return std::max<int64_t>(physical / 2, 64 * kMiB);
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
