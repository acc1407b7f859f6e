#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <exception>
#include <new>
#include <string_view>
#include <system_error>

#include "base/standard_error.h"
#include "cli/app.h"
#include "media/image_threads.h"
#include "cli/exit_codes.h"

namespace {

// The last word on an exception nothing catches: one line and the exit code
// of its kind, instead of abort's core dump. Most of all for the ones thrown
// before main: the shared libraries' static initialisers run first, and one
// that the image library depends on starts a pool of threads there, throwing
// where nothing can catch it when a thread cannot start. Writes with write(2)
// and allocates nothing, as memory may be what ran out.
[[noreturn]] void Terminate() noexcept {
  std::string_view line = "huevane: internal failure: an exception that nothing caught\n";
  int code = huevane::cli::kExitInternal;
  if (const std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::bad_alloc&) {
      line = "huevane: out of memory\n";
      code = huevane::cli::kExitOutOfMemory;
    } catch (const std::system_error& error) {
      if (error.code() == std::errc::resource_unavailable_try_again) {
        line = "huevane: out of memory: cannot start a thread (Resource temporarily unavailable)\n";
        code = huevane::cli::kExitOutOfMemory;
      }
    } catch (...) {
    }
  }
  // The user's standard error, even while a library is kept off it.
  [[maybe_unused]] const ssize_t written = write(huevane::UserStandardError(), line.data(), line.size());
  _exit(code);
}

void InstallTerminate(int, char**, char**) { std::set_terminate(Terminate); }

}  // namespace

// The program's pre-initialisers run before those of every shared library
// (after relocation, so libstdc++ can already be called): the handler is in
// place before the first library's initialiser can throw.
__attribute__((section(".preinit_array"), used)) static void (*const kInstallTerminate)(int, char**, char**) =
    InstallTerminate;

int main(int argc, char** argv) {
  // The image libraries' threads first, while nothing else has taken the
  // room for them (a render's own workers, a decoder's): afterwards their
  // pools need start no thread, and a pool that could not start is said
  // before the first image is read or written (exit 7), never met by a
  // pool that hangs in its own start.
  huevane::media::StartImageThreads();
  const int code = huevane::cli::Run(argc, argv);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers report (leaks, races) from the normal end of the process.
  return code;
#else
  // By now every output is written, flushed to the disk and in its place,
  // and every temporary file gone: the process ends without tearing down
  // the libraries' pools and static state, which takes a still's run tens
  // of milliseconds, once what is buffered for the standard streams is out.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  _exit(code);
#endif
}
