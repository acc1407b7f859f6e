// Writes the program's reference for an installed system at build time,
// from the same tables as --help, with the built effect's controls:
//   huevane_reference EFFECT man OUT               the manual page huevane(1)
//   huevane_reference EFFECT bash-completion OUT   the bash completion
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/effect_session.h"
#include "cli/options.h"
#include "cli/reference.h"

#ifndef HUEVANE_PROGRAM_VERSION
#error "HUEVANE_PROGRAM_VERSION (the project version) is defined by cli/CMakeLists.txt"
#endif

int main(int argc, char** argv) {
  using namespace huevane::cli;
  if (argc != 4 || (std::string_view(argv[2]) != "man" && std::string_view(argv[2]) != "bash-completion")) {
    std::cerr << "usage: huevane_reference EFFECT man|bash-completion OUT\n";
    return 2;
  }
  try {
    EffectSession session(argv[1]);
    const CommandLine commandLine(argv[1], &session.host().definitions());
    const std::string text = std::string_view(argv[2]) == "man" ? ManPage(commandLine, HUEVANE_PROGRAM_VERSION)
                                                                : BashCompletion(commandLine);
    std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
      std::cerr << "huevane_reference: cannot write " << argv[3] << "\n";
      return 4;
    }
  } catch (const huevane::Error& error) {
    std::cerr << "huevane_reference: " << error.what() << "\n";
    return 5;
  }
  return 0;
}
