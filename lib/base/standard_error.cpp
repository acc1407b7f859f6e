/*
 * Points descriptor 2 at /dev/null while guards live and keeps a duplicate of the real one for
 * text meant for the user. One mutex covers the guard count, the swap and each write. Writers use
 * the duplicate if there is one and descriptor 2 otherwise.
 */
#include "base/standard_error.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace huevane {
namespace {

std::mutex gQuietMutex;
int gQuietGuards = 0;            // guards alive, under gQuietMutex
// The saved descriptor while quiet, else -1; atomic, as the interrupt
// handler reads it too.
std::atomic<int> gRealStandardError = -1;

}  // namespace

QuietStandardError::QuietStandardError() noexcept {
  std::lock_guard lock(gQuietMutex);
  if (gQuietGuards++ > 0) return;
  const int saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (saved >= 0 && null >= 0 && dup2(null, STDERR_FILENO) >= 0) {
    gRealStandardError = saved;
  } else if (saved >= 0) {
    close(saved);
  }
  if (null >= 0) close(null);
}

QuietStandardError::~QuietStandardError() {
  std::lock_guard lock(gQuietMutex);
  if (--gQuietGuards > 0 || gRealStandardError < 0) return;
  dup2(gRealStandardError, STDERR_FILENO);
  close(gRealStandardError);
  gRealStandardError = -1;
}

int UserStandardError() noexcept {
  const int saved = gRealStandardError.load();
  return saved >= 0 ? saved : STDERR_FILENO;
}

// Holding the mutex through the whole loop keeps the last guard from closing the saved descriptor
// in mid-write. The loop goes on after a short or interrupted write.
void WriteStandardError(std::string_view text) noexcept {
  std::lock_guard lock(gQuietMutex);
  const int fd = UserStandardError();
  while (!text.empty()) {
    const ssize_t written = write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace huevane
