// The huevane command line: `render`, `params` and `about`.
#ifndef HUEVANE_CLI_APP_H
#define HUEVANE_CLI_APP_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace huevane::cli {

// Runs the command line and returns its exit code (cli/exit_codes.h).
// Failures print one line, "huevane: <problem>", on standard error; no
// exception leaves it.
int Run(int argc, char** argv) noexcept;

// The parsers of render's own option values, as the command line applies
// them: --bitrate RATE, --frames A-B (A, A-) and --from-pixel X,Y. Each returns the
// value or throws the Error(ErrorKind::kInvalidArgument) the program reports.
int64_t ParseBitRateOption(const std::string& text);
std::pair<int64_t, std::optional<int64_t>> ParseFramesOption(const std::string& text);
std::pair<int64_t, int64_t> ParsePointOption(const std::string& text);

}  // namespace huevane::cli

#endif  // HUEVANE_CLI_APP_H
