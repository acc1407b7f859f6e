#include "media/image_threads.h"

#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <OpenImageIO/imageio.h>
#include <OpenImageIO/thread.h>

#include "base/error.h"
#include "media/image_io_internal.h"

namespace huevane::media {
namespace {

std::atomic<bool> started{false};

// Threads of this process now, -1 when the kernel does not say.
int ThreadsNow() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Starts `count` threads that wait until all have started (or one failed),
// then lets them end and joins them. True when every one started. Once it
// returns, the threads are gone from the process too (as the kernel counts
// them against a thread limit), so that their place is free for the pools.
}  // namespace

bool CanStartThreads(int count) {
  const int before = ThreadsNow();
  std::mutex mutex;
  std::condition_variable released;
  bool done = false;
  std::vector<std::thread> threads;
  bool all = true;
  try {
    threads.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
      threads.emplace_back([&] {
        // As a pool's thread does, each takes memory from the allocator,
        // which gives a thread its own arena (64 MB of address space) on
        // its first allocation: the arenas made here are the ones the
        // pools' threads reuse, so the check costs what the pools will.
        void* memory = std::malloc(64);
        asm volatile("" : : "r"(memory) : "memory");
        std::free(memory);
        std::unique_lock lock(mutex);
        released.wait(lock, [&] { return done; });
      });
  } catch (const std::system_error&) {
    all = false;
  } catch (const std::bad_alloc&) {
    all = false;
  }
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  released.notify_all();
  for (std::thread& thread : threads) thread.join();
  // A joined thread is released by the kernel a moment after join returns.
  if (before > 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (ThreadsNow() > before && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return all;
}

namespace {

// This process's address space in use, in bytes; 0 when the kernel does not
// say.
uint64_t AddressSpaceInUse() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

// Whether an address-space limit (ulimit -v) leaves room for `threads`
// threads: each a stack and, on its first allocation, an allocator arena
// (64 MB, reserved at twice that while it is made). Starting them where it
// does not would leave no room for the pool that follows the check, and
// that pool hangs in its own start when a thread fails to start.
bool AddressSpaceHolds(int threads) {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
  rlimit stack{};
  const uint64_t stackBytes =
      getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY ? stack.rlim_cur : uint64_t{8} << 20;
  constexpr uint64_t kArenaBytes = uint64_t{128} << 20;
  const uint64_t need = static_cast<uint64_t>(threads) * (stackBytes + kArenaBytes);
  const uint64_t used = AddressSpaceInUse();
  return used > 0 && limit.rlim_cur > used && limit.rlim_cur - used > need;
}

}  // namespace

namespace {

// OpenEXR's thread count, set through the library OpenImageIO loaded (its
// headers are not part of this build). Null when it is not there.
using SetCount = void (*)(int);
SetCount OpenExrSetThreadCount() {
  return reinterpret_cast<SetCount>(dlsym(RTLD_DEFAULT, "_ZN7Imf_3_120setGlobalThreadCountEi"));
}

}  // namespace

void StartImageThreads() noexcept {
  static std::once_flag once;
  std::call_once(once, [] {
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    // OpenImageIO's pool starts one thread fewer than there are cores the
    // first time anything uses it, whatever its "threads" attribute says,
    // and its readers and writers use it even when told to use one thread:
    // without it no image can be read or written.
    // Checked with two threads to spare: the pool's own start must not be
    // the one that meets the limit, as it hangs where a start fails.
    if (!AddressSpaceHolds(cores + 1) || !CanStartThreads(cores + 1)) return;
    try {
      OIIO::default_thread_pool();
    } catch (...) {
      return;
    }
    started = true;
    // OpenEXR's pool, one thread per core (the count OpenImageIO gives it),
    // started here too. When its threads cannot start, OpenEXR decodes and
    // encodes on the calling thread (-1: none of its own).
    const SetCount setExrThreads = OpenExrSetThreadCount();
    if (setExrThreads && CanStartThreads(cores)) {
      try {
        setExrThreads(cores);
        OIIO::attribute("exr_threads", cores);
        return;
      } catch (...) {
      }
    }
    OIIO::attribute("exr_threads", -1);
  });
}

namespace internal {

void RequireImageThreads() {
  StartImageThreads();
  if (!started)
    throw Error(ErrorKind::kOutOfMemory,
                "out of memory: cannot start the image library's threads (Resource temporarily unavailable)");
}

int ExrChunkRows(const std::string& format, const OIIO::ImageSpec& spec) {
  if (format != "openexr" || spec.tile_width > 0) return 1;
  // "dwaa:45" names a level.
  const std::string compression = spec.get_string_attribute("compression", "zip");
  const std::string name = compression.substr(0, compression.find(':'));
  if (name == "zip" || name == "pxr24") return 16;
  if (name == "piz" || name == "b44" || name == "b44a" || name == "dwaa") return 32;
  if (name == "dwab") return 256;
  return 1;  // none, rle, zips
}

int ExrBandRows(const std::string& format, const OIIO::ImageSpec& spec, int rows) {
  if (format != "openexr" || spec.tile_width > 0) return rows;
  const int chunk = ExrChunkRows(format, spec);
  const int group = chunk * std::max(1, OIIO::get_int_attribute("exr_threads", 1));
  if (rows >= group) return rows / group * group;
  if (rows >= chunk) return rows / chunk * chunk;
  return rows;
}

}  // namespace internal
}  // namespace huevane::media
