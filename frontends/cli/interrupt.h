// Ctrl-C and the other signals that stop a run, handled in one place.
//
// Outside an InterruptScope a signal ends the program at once: every
// output's temporary file is removed, standard error names the outputs
// left as they were, and the exit status is kExitInterrupted. A run that
// stops cleanly between steps (a clip, an image sequence) opens an
// InterruptScope: while it lives a signal only sets Interrupted(), and the
// run unwinds at its next step, its temporary files removed as on any
// failure.
#ifndef HUEVANE_CLI_INTERRUPT_H
#define HUEVANE_CLI_INTERRUPT_H

#include <signal.h>

#include <iterator>

namespace huevane::cli {

inline constexpr int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Installs the handler for kInterruptSignals and the outputs' exit guard;
// called once, as the program starts.
//
// SIGPIPE is a reader that went away (huevane render --help | head -1):
// nothing is said, as nobody reads, and the program ends by SIGPIPE itself
// (status 141 in a shell), as programs in a pipeline do, its temporary
// files removed. Inside an InterruptScope the run unwinds first.
void InstallInterruptHandling();

// True once a signal arrived inside the current InterruptScope.
bool Interrupted() noexcept;

// True once SIGPIPE arrived inside an InterruptScope: the run stopped
// because its reader went away.
bool ReaderGone() noexcept;

// Ends the program as a closed pipe does: quietly, by SIGPIPE.
[[noreturn]] void EndByBrokenPipe() noexcept;

// Interrupted() as FFmpeg's blocking calls poll it (AVIOInterruptCB).
int InterruptCallback(void*) noexcept;

// Signals set Interrupted() while this lives; the handlers in place before
// it (the program's own, or a caller's) are put back when it ends.
class InterruptScope {
 public:
  InterruptScope();
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  struct sigaction previous_[std::size(kInterruptSignals)] {};
};

}  // namespace huevane::cli

#endif  // HUEVANE_CLI_INTERRUPT_H
