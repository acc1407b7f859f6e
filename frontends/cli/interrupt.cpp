/*
 * Turns signals into either an immediate end or a flag, by the count of open scopes. The handler
 * touches only lock-free atomics before it returns or ends the process; running code polls the
 * flags through Interrupted and ReaderGone.
 */
#include "cli/interrupt.h"

#include <unistd.h>

#include <atomic>

#include "base/atomic_file.h"
#include "cli/exit_codes.h"

namespace huevane::cli {
namespace {

std::atomic<int> gScopes{0};
std::atomic<bool> gInterrupted{false};
std::atomic<bool> gReaderGone{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the signal handler needs lock-free state");

void OnSignal(int signal) {
  if (gScopes.load() > 0) {
    if (signal == SIGPIPE) gReaderGone.store(true);
    gInterrupted.store(true);
    return;
  }
  if (signal == SIGPIPE) {
    AbandonOutputsQuietly();
    EndByBrokenPipe();
  }
  AbandonOutputsAndExit(kExitInterrupted);
}

void Catch(int signal, struct sigaction* previous) {
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, previous);
}

}  // namespace

void InstallInterruptHandling() {
  for (int signal : kInterruptSignals) Catch(signal, nullptr);
  InstallExitGuard(kExitOutput);
}

bool Interrupted() noexcept { return gInterrupted.load(); }

bool ReaderGone() noexcept { return gReaderGone.load(); }

void EndByBrokenPipe() noexcept {
  // The default action, unblocked: inside the handler SIGPIPE is blocked.
  signal(SIGPIPE, SIG_DFL);
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // Inside the handler this only leaves the signal pending; the unblocking below delivers it.
  raise(SIGPIPE);
  sigprocmask(SIG_UNBLOCK, &pipe, nullptr);
  _exit(128 + SIGPIPE);  // not reached
}

int InterruptCallback(void*) noexcept { return Interrupted() ? 1 : 0; }

InterruptScope::InterruptScope() {
  // Only the outermost scope clears the flags, so a nested one keeps a signal that has already
  // arrived.
  if (gScopes.fetch_add(1) == 0) {
    gInterrupted = false;
    gReaderGone = false;
  }
  for (std::size_t i = 0; i < std::size(kInterruptSignals); ++i) Catch(kInterruptSignals[i], &previous_[i]);
}

InterruptScope::~InterruptScope() {
  for (std::size_t i = 0; i < std::size(kInterruptSignals); ++i)
    sigaction(kInterruptSignals[i], &previous_[i], nullptr);
  // Counted down after the old handlers are back, so a signal during the restoring still only sets
  // the flags.
  gScopes.fetch_sub(1);
}

}  // namespace huevane::cli
