// The one failure type of the command line: an exit code from exit_codes.h
// and a one-line message naming the problem. Thrown anywhere below Run(),
// which prints "huevane: <message>" and exits with the code.
#ifndef HUEVANE_CLI_CLI_ERROR_H
#define HUEVANE_CLI_CLI_ERROR_H

#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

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

// Any failure as the command line reports it: an exit code and one line.
struct FailureReport {
  ExitCode code = kExitInternal;
  char message[4096] = {};  // one line, cut to fit
};

// The exception being handled (call only inside a handler): a CliError as
// it says; std::bad_alloc, and a thread that cannot be started for lack of
// resources, as kExitOutOfMemory; anything else as kExitInternal, with what
// it says. Allocates nothing, so that it works when memory has run out.
inline FailureReport CurrentFailure() noexcept {
  FailureReport report;
  auto say = [&report](ExitCode code, const char* prefix, const char* what) {
    report.code = code;
    std::snprintf(report.message, sizeof report.message, "%s%s", prefix, what);
  };
  try {
    throw;
  } catch (const CliError& error) {
    say(error.code(), "", error.what());
  } catch (const std::bad_alloc&) {
    say(kExitOutOfMemory, "out of memory", "");
  } catch (const std::system_error& error) {
    const std::error_code code = error.code();
    if (code == std::errc::resource_unavailable_try_again || code == std::errc::not_enough_memory)
      say(kExitOutOfMemory, "out of memory: ", error.what());
    else
      say(kExitInternal, "internal failure: ", error.what());
  } catch (const std::exception& error) {
    say(kExitInternal, "internal failure: ", error.what());
  } catch (...) {
    say(kExitInternal, "internal failure: an exception of unknown type", "");
  }
  for (char& c : report.message) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return report;
}

}  // namespace huevane::cli

#endif  // HUEVANE_CLI_CLI_ERROR_H
