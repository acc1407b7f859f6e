// The program's reference for an installed system, written from the same
// tables as --help: the manual page huevane(1) and the bash completion.
// Both walk the command line's CLI11 tables (its commands, their options and
// groups, the effect's controls as options) and the exit-code table, so they
// list exactly what the program accepts.
#ifndef HUEVANE_CLI_REFERENCE_H
#define HUEVANE_CLI_REFERENCE_H

#include <string>
#include <string_view>

#include "cli/options.h"

namespace huevane::cli {

// The manual page, in roff (man(7) macros). `version` is the program's
// version, shown in the page's footer.
std::string ManPage(const CommandLine& commandLine, std::string_view version);

// A bash completion script for `huevane`: commands, each command's options,
// the words of options that take one of a list, and file names where a
// command or an option takes a file.
std::string BashCompletion(const CommandLine& commandLine);

}  // namespace huevane::cli

#endif  // HUEVANE_CLI_REFERENCE_H
