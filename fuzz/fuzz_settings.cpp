// Fuzzes the settings-file reader on the effect's own controls: the input is
// the file's text. Beyond no crash and no undefined behaviour, the only
// failure allowed is the program's usage error (Error with kExitUsage);
// and a file that reads is written back to a text that reads as the same
// passes and writes the same text again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "controls/settings_file.h"
#include "fuzz/fuzz_effect.h"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "fuzz_settings: %s: \"%.*s\"\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<huevane::controls::Control> controls =
      huevane::controls::ControlsOf(huevane::fuzz::ReadyEffect("fuzz_settings").definitions());
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<huevane::controls::SettingsPass> passes;
  try {
    passes = huevane::controls::ParseSettings(text, "fuzz.json", controls);
  } catch (const huevane::Error& error) {
    if (error.kind() != huevane::ErrorKind::kInvalidArgument) Fail("not a usage error", error.what());
    return 0;
  }
  if (passes.empty()) Fail("read without a pass", text);
  try {
    const std::string written = huevane::controls::SettingsText(passes, controls);
    const std::vector<huevane::controls::SettingsPass> again = huevane::controls::ParseSettings(written, "again.json", controls);
    if (again.size() != passes.size()) Fail("passes lost in writing", text);
    for (std::size_t i = 0; i < passes.size(); ++i)
      if (again[i].values != passes[i].values) Fail("a pass changed in writing", text);
    if (huevane::controls::SettingsText(again, controls) != written) Fail("the text changed in writing", text);
  } catch (const huevane::Error& error) {
    Fail("what was read does not write back", error.what());
  }
  return 0;
}
