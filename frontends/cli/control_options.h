// The effect's controls as options of `huevane render` and `huevane
// preview`: one option per control, named by its option word.
#ifndef HUEVANE_CLI_CONTROL_OPTIONS_H
#define HUEVANE_CLI_CONTROL_OPTIONS_H

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "controls/controls.h"
#include "host/host_interface.h"
#include "runtime/host.h"

namespace huevane::cli {

using controls::Control;

// A flag's check: a flag is given alone, or as --flag=true or =false (the
// words CLI11 reads as either); any other value is refused with
// Error(ErrorKind::kInvalidArgument), named as `--flag=value`.
CLI::Validator FlagValue(const std::string& name);

class ControlOptions {
 public:
  // Adds an option to `command` for each of the effect's controls.
  ControlOptions(CLI::App& command, const std::vector<ParamRecord>& definitions);
  ControlOptions(const ControlOptions&) = delete;
  ControlOptions& operator=(const ControlOptions&) = delete;

  // Writes the values given on the command line into the host's records.
  // Throws Error(ErrorKind::kInvalidArgument) naming the option, the value and what the
  // option accepts.
  void Apply(runtime::Host& host) const;

  // The (option word, value) of each control given on the command line, in
  // slot order; a checkbox given is "true".
  std::vector<std::pair<std::string, std::string>> Given() const;

  // The control with this option word, and its option; null if the effect
  // has no such control.
  const Control* control(std::string_view word) const;
  CLI::Option* option(std::string_view word) const;

  // What the option of a control takes, as its --help says ("0 to 2
  // (usually 0 to 1)"); empty for an option that is not a control's.
  std::string Takes(const CLI::Option* option) const;
  // The control whose option this is; null for an option that is not a
  // control's.
  const Control* ControlOf(const CLI::Option* option) const;

 private:
  struct Entry {
    Control control;
    std::string value;
    bool on = false;
    CLI::Option* option = nullptr;
  };
  std::vector<Entry> entries_;
};

}  // namespace huevane::cli

#endif  // HUEVANE_CLI_CONTROL_OPTIONS_H
