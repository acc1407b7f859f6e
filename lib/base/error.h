// The failure type of Huevane's libraries: a kind that says what went
// wrong, and a message naming the problem. The libraries know nothing of
// exit codes or HTTP statuses; each front-end maps the kinds to its own
// (the program to its exit codes, the preview to its responses).
#ifndef HUEVANE_BASE_ERROR_H
#define HUEVANE_BASE_ERROR_H

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace huevane {

enum class ErrorKind {
  kInvalidArgument,  // a value or request the caller gave that cannot be honoured
  kInput,            // input missing, unreadable, of an unknown format or damaged
  kOutput,           // output cannot be written
  kEffect,           // effect library missing, without EffectMain, or failing to start
  kRender,           // the effect returned an error while rendering
  kTooLarge,         // image or frame above the size limit or the memory budget
  kOutOfMemory,      // out of memory (or of threads) anywhere
  kInterrupted,      // the caller asked the run to stop
  kInternal,         // any other failure: a fault, not the input's
};

class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  ErrorKind kind() const { return kind_; }

 private:
  ErrorKind kind_;
};

// The longest message a front-end prints, in bytes, "..." excluded:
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

// Any failure as a front-end reports it: its kind and one line.
struct FailureReport {
  ErrorKind kind = ErrorKind::kInternal;
  char message[4096] = {};  // cut to fit; printed through ReadableLine
};

// The exception being handled (call only inside a handler): an Error as
// it says; std::bad_alloc, and a thread that cannot be started for lack of
// resources, as kOutOfMemory; anything else as kInternal, with what it
// says. Allocates nothing, so that it works when memory has run out.
inline FailureReport CurrentFailure() noexcept {
  FailureReport report;
  auto say = [&report](ErrorKind kind, const char* prefix, const char* what) {
    report.kind = kind;
    std::snprintf(report.message, sizeof report.message, "%s%s", prefix, what);
  };
  try {
    throw;
  } catch (const Error& error) {
    say(error.kind(), "", error.what());
  } catch (const std::bad_alloc&) {
    say(ErrorKind::kOutOfMemory, "out of memory", "");
  } catch (const std::system_error& error) {
    const std::error_code code = error.code();
    if (code == std::errc::resource_unavailable_try_again || code == std::errc::not_enough_memory)
      say(ErrorKind::kOutOfMemory, "out of memory: ", error.what());
    else
      say(ErrorKind::kInternal, "internal failure: ", error.what());
  } catch (const std::exception& error) {
    say(ErrorKind::kInternal, "internal failure: ", error.what());
  } catch (...) {
    say(ErrorKind::kInternal, "internal failure: an exception of unknown type", "");
  }
  return report;
}

}  // namespace huevane

#endif  // HUEVANE_BASE_ERROR_H
