// Exit codes of the huevane command line. Scripts can rely on them: each
// names one kind of failure. kExitCodeMeanings is the one table of them:
// --help is written from it, and a test checks the table of docs/cli.md against it.
#ifndef HUEVANE_CLI_EXIT_CODES_H
#define HUEVANE_CLI_EXIT_CODES_H

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace huevane::cli {

enum ExitCode : int {
  kExitOk = 0,
  kExitRenderFailed = 1,   // the effect returned an error while rendering
  kExitUsage = 2,          // unknown option, bad value, value out of range
  kExitInput = 3,          // input missing, unreadable, unknown or damaged
  kExitOutput = 4,         // output cannot be written
  kExitEffect = 5,         // effect library missing, no EffectMain, init failed
  kExitTooLarge = 6,       // image or frame above the size limit or the memory budget
  kExitOutOfMemory = 7,    // out of memory (or threads) anywhere: reading, rendering, writing
  kExitInternal = 8,       // any other failure inside the program: a fault, not the input's
  kExitMixedFailures = 9,  // --out-dir: inputs failed for different reasons (each named on standard error)
  kExitInterrupted = 130,  // stopped by a signal (Ctrl-C)
};

struct ExitCodeMeaning {
  ExitCode code;
  std::string_view meaning;
};

// Every exit code, in order, with what it means to a user.
inline constexpr ExitCodeMeaning kExitCodeMeanings[] = {
    {kExitOk, "success"},
    {kExitRenderFailed, "the effect failed while rendering"},
    {kExitUsage, "usage: unknown option, bad value, value out of range"},
    {kExitInput, "input missing, unreadable, of an unknown format or damaged"},
    {kExitOutput, "output cannot be written"},
    {kExitEffect, "effect library missing or without EffectMain, or it failed to start (its own message is shown)"},
    {kExitTooLarge, "image above the size limit (32768 pixels on a side, 268435456 in all) or the memory budget (--max-memory)"},
    {kExitOutOfMemory, "out of memory (or of threads) anywhere: starting the effect, reading, rendering or writing"},
    {kExitInternal, "internal failure of the program"},
    {kExitMixedFailures, "--out-dir: inputs failed in more than one of the ways above (each is named); when all failed "
                         "in one way, its code"},
    {kExitInterrupted, "interrupted (Ctrl-C)"},
};

// The exit code of a failure of this kind.
constexpr ExitCode ExitCodeOf(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kInvalidArgument: return kExitUsage;
    case ErrorKind::kInput: return kExitInput;
    case ErrorKind::kOutput: return kExitOutput;
    case ErrorKind::kEffect: return kExitEffect;
    case ErrorKind::kRender: return kExitRenderFailed;
    case ErrorKind::kTooLarge: return kExitTooLarge;
    case ErrorKind::kOutOfMemory: return kExitOutOfMemory;
    case ErrorKind::kInterrupted: return kExitInterrupted;
    case ErrorKind::kInternal: return kExitInternal;
  }
  return kExitInternal;
}

// The "Exit codes:" section of --help, one line per code.
inline std::string ExitCodesHelp() {
  std::string help = "Exit codes:\n";
  for (const ExitCodeMeaning& row : kExitCodeMeanings) {
    std::string code = std::to_string(static_cast<int>(row.code));
    code.resize(std::max<std::size_t>(code.size() + 1, 5), ' ');
    help += "  " + code + std::string(row.meaning) + "\n";
  }
  return help;
}

}  // namespace huevane::cli

#endif  // HUEVANE_CLI_EXIT_CODES_H
