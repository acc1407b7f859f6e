// Running out of address space on purpose, to make thread starts and large
// allocations fail as they do on a loaded machine. The sanitizers reserve
// terabytes of shadow memory at start-up, so a limit on the address space
// cannot work in their builds: tests that need one skip there.
#ifndef HUEVANE_TESTS_RELIABILITY_ADDRESS_LIMIT_H
#define HUEVANE_TESTS_RELIABILITY_ADDRESS_LIMIT_H

#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <string>

namespace huevane::test {

// GCC names the sanitizers with macros, clang with __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kAddressLimitsWork = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
inline constexpr bool kAddressLimitsWork = false;
#else
inline constexpr bool kAddressLimitsWork = true;
#endif
#else
inline constexpr bool kAddressLimitsWork = true;
#endif

// The address space this process has mapped now, in bytes.
inline std::size_t MappedBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Threads of this process now.
inline int ThreadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// While alive, this process may map only `headroom` bytes beyond what it has
// mapped now. Only the soft limit is lowered, so it is put back afterwards.
// Nothing that allocates (a test assertion) belongs inside its scope.
class AddressSpaceLimit {
 public:
  explicit AddressSpaceLimit(std::size_t headroom) {
    getrlimit(RLIMIT_AS, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = MappedBytes() + headroom;
    setrlimit(RLIMIT_AS, &lowered);
  }
  ~AddressSpaceLimit() { setrlimit(RLIMIT_AS, &saved_); }
  AddressSpaceLimit(const AddressSpaceLimit&) = delete;
  AddressSpaceLimit& operator=(const AddressSpaceLimit&) = delete;

 private:
  rlimit saved_{};
};

}  // namespace huevane::test

#endif  // HUEVANE_TESTS_RELIABILITY_ADDRESS_LIMIT_H
