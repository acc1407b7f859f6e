#include "cli/interrupt.h"

#include <atomic>

#include "base/atomic_file.h"
#include "cli/exit_codes.h"

namespace huevane::cli {
namespace {

std::atomic<int> gScopes{0};
std::atomic<bool> gInterrupted{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the signal handler needs lock-free state");

void OnSignal(int) {
  if (gScopes.load() > 0) {
    gInterrupted.store(true);
    return;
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

int InterruptCallback(void*) noexcept { return Interrupted() ? 1 : 0; }

InterruptScope::InterruptScope() {
  if (gScopes.fetch_add(1) == 0) gInterrupted = false;
  for (std::size_t i = 0; i < std::size(kInterruptSignals); ++i) Catch(kInterruptSignals[i], &previous_[i]);
}

InterruptScope::~InterruptScope() {
  for (std::size_t i = 0; i < std::size(kInterruptSignals); ++i)
    sigaction(kInterruptSignals[i], &previous_[i], nullptr);
  gScopes.fetch_sub(1);
}

}  // namespace huevane::cli
