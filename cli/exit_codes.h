// Exit codes of the huevane command line, documented in --help. Scripts can
// rely on them: each names one kind of failure.
#ifndef HUEVANE_CLI_EXIT_CODES_H
#define HUEVANE_CLI_EXIT_CODES_H

namespace huevane::cli {

enum ExitCode : int {
  kExitOk = 0,
  kExitRenderFailed = 1,   // the effect returned an error while rendering
  kExitUsage = 2,          // unknown option, bad value, value out of range
  kExitInput = 3,          // input missing, unreadable, unknown or damaged
  kExitOutput = 4,         // output cannot be written
  kExitEffect = 5,         // effect library missing, no EffectMain, init failed
  kExitTooLarge = 6,       // image or frame above the size limit
  kExitOutOfMemory = 7,    // out of memory (or threads) anywhere: reading, rendering, writing
  kExitInternal = 8,       // any other failure inside the program: a fault, not the input's
  kExitInterrupted = 130,  // stopped by a signal (Ctrl-C)
};

}  // namespace huevane::cli

#endif  // HUEVANE_CLI_EXIT_CODES_H
