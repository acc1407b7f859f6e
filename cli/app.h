// The huevane command line: `render`, `params` and `about`.
#ifndef HUEVANE_CLI_APP_H
#define HUEVANE_CLI_APP_H

#include <string>
#include <string_view>

namespace huevane::cli {

// Runs the command line and returns its exit code (cli/exit_codes.h).
// Failures print one line, "huevane: <problem>", on standard error; no
// exception leaves it.
int Run(int argc, char** argv) noexcept;

// The about text as a reader sees it: #{cr} becomes a line break, #{copy}
// the copyright sign and {{*CopyYear*}} the given year.
std::string ExpandAboutMarkers(std::string_view text, int year);

}  // namespace huevane::cli

#endif  // HUEVANE_CLI_APP_H
