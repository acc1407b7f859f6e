// Standard error as the user sees it, while libraries are kept off it.
//
// Some codec libraries (libpng under OpenImageIO) print their errors
// straight to standard error; the library that calls them reports them
// too, and the program prints them once, in its own words. A
// QuietStandardError points standard error at /dev/null while it lives,
// and WriteStandardError still reaches the user's.
#ifndef HUEVANE_BASE_STANDARD_ERROR_H
#define HUEVANE_BASE_STANDARD_ERROR_H

#include <string_view>

namespace huevane {

// Standard error goes to /dev/null from construction to destruction, however
// the scope ends. Guards may overlap (on several threads): the first saves
// the real standard error, the last puts it back.
class QuietStandardError {
 public:
  QuietStandardError() noexcept;
  ~QuietStandardError();
  QuietStandardError(const QuietStandardError&) = delete;
  QuietStandardError& operator=(const QuietStandardError&) = delete;
};

// Writes text to standard error as the user sees it: the real one even
// while a QuietStandardError has it closed, so that a failure reported at
// any moment reaches the user.
void WriteStandardError(std::string_view text) noexcept;
// The descriptor WriteStandardError writes to; safe to call from a signal
// handler (it takes no lock).
int UserStandardError() noexcept;

}  // namespace huevane

#endif  // HUEVANE_BASE_STANDARD_ERROR_H
