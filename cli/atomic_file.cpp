/*
 * Gives the caller a temporary file in the target's folder to fill, then renames it over the
 * target; rename cannot cross file systems, hence the shared folder. The temporary path is also
 * kept in a global buffer, where the signal handler finds it. That buffer holds a single path, so
 * calls must not nest or overlap.
 */
#include "cli/atomic_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "cli/cli_error.h"

namespace huevane::cli {
namespace {

// The temporary file in progress, for the signal handler: a plain buffer
// and flag, since a handler may only make async-signal-safe calls.
char gTemporaryPath[PATH_MAX];
volatile sig_atomic_t gHaveTemporary = 0;

void OnInterrupt(int) {
  if (gHaveTemporary) unlink(gTemporaryPath);
  _exit(kExitInterrupted);
}

mode_t NewFileMode(const std::string& target) {
  struct stat existing;
  if (stat(target.c_str(), &existing) == 0) return existing.st_mode & 07777;
  // The mask can be read only by setting it, so it is put back at once. With a mask of 022 a new
  // file gets 0644.
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

std::string Reason() { return std::strerror(errno); }

}  // namespace

void WriteAtomically(const std::string& target,
                     const std::function<void(const std::string& temporaryPath)>& write) {
  const std::filesystem::path path(target);
  const std::string extension = path.extension().string();
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  // A hidden name beside the target: ".name.huevane-XXXXXX.ext".
  std::string hidden = path.filename().string();
  hidden.insert(0, 1, '.');
  hidden.append(".huevane-XXXXXX").append(extension);
  const std::string pattern = (folder / hidden).string();
  if (pattern.size() >= sizeof gTemporaryPath)
    throw CliError(kExitOutput, "cannot write " + target + ": path too long");

  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkstemps needs the suffix length to find the X's in front of the extension.
  const int fd = mkstemps(name.data(), static_cast<int>(extension.size()));
  if (fd < 0) throw CliError(kExitOutput, "cannot write " + target + ": " + Reason());
  fchmod(fd, NewFileMode(target));
  close(fd);
  std::memcpy(gTemporaryPath, name.data(), name.size());
  // Set after the path is copied, so that a signal in between does not act on half a name.
  gHaveTemporary = 1;

  auto removeTemporary = [&] {
    gHaveTemporary = 0;
    unlink(name.data());
  };
  try {
    write(name.data());
  } catch (...) {
    removeTemporary();
    throw;
  }
  if (rename(name.data(), target.c_str()) != 0) {
    // Read before unlink can change errno.
    const std::string reason = Reason();
    removeTemporary();
    throw CliError(kExitOutput, "cannot write " + target + ": " + reason);
  }
  gHaveTemporary = 0;
}

void InstallInterruptCleanup() {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

}  // namespace huevane::cli
