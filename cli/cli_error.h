// The one failure type of the command line: an exit code from exit_codes.h
// and a message naming the problem. Thrown anywhere below Run(), which
// prints "huevane: <message>", bounded to one readable line, and exits with
// the code.
#ifndef HUEVANE_CLI_CLI_ERROR_H
#define HUEVANE_CLI_CLI_ERROR_H

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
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

// The longest message the command line prints, in bytes, "..." excluded:
// a damaged file's reader can say megabytes, a user reads one line.
inline constexpr std::size_t kMaxMessageBytes = 400;

// `text` as one readable line in `line` (`size` bytes, NUL-terminated):
// newlines, tabs and every other control character become spaces, and a
// text longer than kMaxMessageBytes (or than `line` holds) is cut at a
// UTF-8 character boundary and ends in "...". Allocates nothing.
inline void ReadableLine(std::string_view text, char* line, std::size_t size) noexcept {
  if (size == 0) return;
  constexpr std::string_view kEllipsis = "...";
  std::size_t room = size - 1;  // bytes before the NUL
  bool cut = false;             // and so ends in "..."
  if (text.size() > std::min(room, kMaxMessageBytes)) {
    if (room > kEllipsis.size()) {
      room = std::min(room - kEllipsis.size(), kMaxMessageBytes);
      cut = true;
    }
    // Back up to the start of a character: never half of one.
    while (room > 0 && (static_cast<unsigned char>(text[room]) & 0xC0) == 0x80) --room;
    text = text.substr(0, room);
  }
  std::size_t at = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    line[at++] = byte < 0x20 || byte == 0x7F ? ' ' : c;
  }
  if (cut) {
    for (const char c : kEllipsis) line[at++] = c;
  }
  line[at] = '\0';
}

// Any failure as the command line reports it: an exit code and one line.
struct FailureReport {
  ExitCode code = kExitInternal;
  char message[4096] = {};  // cut to fit; printed through ReadableLine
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
  return report;
}

}  // namespace huevane::cli

#endif  // HUEVANE_CLI_CLI_ERROR_H
