// The one failure type of the command line: an exit code from exit_codes.h
// and a one-line message naming the problem. Thrown anywhere below Run(),
// which prints "huevane: <message>" and exits with the code.
#ifndef HUEVANE_CLI_CLI_ERROR_H
#define HUEVANE_CLI_CLI_ERROR_H

#include <stdexcept>
#include <string>

#include "cli/exit_codes.h"

namespace huevane::cli {

class CliError : public std::runtime_error {
 public:
  CliError(ExitCode code, const std::string& message)
      : std::runtime_error(message), code_(code) {}
  ExitCode code() const { return code_; }

 private:
  ExitCode code_;
};

}  // namespace huevane::cli

#endif  // HUEVANE_CLI_CLI_ERROR_H
