// Fuzzes the settings-file reader on the effect's own controls: the input is
// the file's text. Beyond no crash and no undefined behaviour, the only
// failure allowed is the program's usage error (CliError with kExitUsage);
// and a file that reads is written back to a text that reads as the same
// passes and writes the same text again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_error.h"
#include "cli/settings_file.h"
#include "fuzz/fuzz_effect.h"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "fuzz_settings: %s: \"%.*s\"\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<huevane::cli::Control> controls =
      huevane::cli::ControlsOf(huevane::fuzz::ReadyEffect("fuzz_settings").definitions());
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<huevane::cli::SettingsPass> passes;
  try {
    passes = huevane::cli::ParseSettings(text, "fuzz.json", controls);
  } catch (const huevane::cli::CliError& error) {
    if (error.code() != huevane::cli::kExitUsage) Fail("not a usage error", error.what());
    return 0;
  }
  if (passes.empty()) Fail("read without a pass", text);
  try {
    const std::string written = huevane::cli::SettingsText(passes, controls);
    const std::vector<huevane::cli::SettingsPass> again = huevane::cli::ParseSettings(written, "again.json", controls);
    if (again.size() != passes.size()) Fail("passes lost in writing", text);
    for (std::size_t i = 0; i < passes.size(); ++i)
      if (again[i].values != passes[i].values) Fail("a pass changed in writing", text);
    if (huevane::cli::SettingsText(again, controls) != written) Fail("the text changed in writing", text);
  } catch (const huevane::cli::CliError& error) {
    Fail("what was read does not write back", error.what());
  }
  return 0;
}
