// The effect's controls as options of `huevane render`, and as the listing
// of `huevane params`. Names, defaults, ranges and choices all come from the
// definitions the effect gives at DefineParams; only the option names, tied
// to parameter IDs, are written here.
#ifndef HUEVANE_CLI_CONTROLS_H
#define HUEVANE_CLI_CONTROLS_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "host/host_interface.h"
#include "standalone/host.h"

namespace huevane::cli {

inline constexpr int32_t kIdFrom = 1;
inline constexpr int32_t kIdMatte = 9;

struct ControlName {
  int32_t id;                                // parameter ID
  std::string_view option;                   // long option, without "--"
  std::array<std::string_view, 4> choices;   // popups: a word per choice, in order
};

inline constexpr std::array<ControlName, 9> kControlNames = {{
    {kIdFrom, "from", {}},
    {2, "to", {}},
    {3, "change", {"hue", "hue-lightness", "hue-saturation", "all"}},
    {4, "by", {"setting", "transforming"}},
    {5, "hue-tolerance", {}},
    {6, "lightness-tolerance", {}},
    {7, "saturation-tolerance", {}},
    {8, "softness", {}},
    {kIdMatte, "matte", {}},
}};

// A slider value as the slider shows it: the shortest decimal that reads
// back to the same Fixed (65536 = 1.0).
std::string FormatFixed(Fixed value);
// A decimal as the nearest Fixed; nullopt unless the whole text is a finite
// number within the Fixed range.
std::optional<Fixed> ParseFixed(std::string_view text);

class ControlOptions {
 public:
  // Adds an option to `command` for each definition whose ID has a name.
  ControlOptions(CLI::App& command, const std::vector<ParamRecord>& definitions);
  ControlOptions(const ControlOptions&) = delete;
  ControlOptions& operator=(const ControlOptions&) = delete;

  // Writes the values given on the command line into the host's records.
  // Throws CliError(kExitUsage) naming the option, the value and what the
  // option accepts.
  void Apply(standalone::Host& host) const;

  // The option for a parameter ID; null if the effect has no such control.
  CLI::Option* option(int32_t id) const;

 private:
  struct Control {
    ParamRecord definition;
    const ControlName* name;
    std::string value;
    bool on = false;
    CLI::Option* option = nullptr;
  };
  std::vector<Control> controls_;
};

// One line per parameter: slot, ID, type, name, option, default, and the
// range or choices.
std::string DescribeControls(const std::vector<ParamRecord>& definitions);

}  // namespace huevane::cli

#endif  // HUEVANE_CLI_CONTROLS_H
