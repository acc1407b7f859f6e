// The effect for the fuzz targets that render: loaded once from the library
// beside the target and kept in the Ready state with its controls defined,
// rendering on the calling thread (so findings stay on the fuzzer's thread).
#ifndef HUEVANE_FUZZ_FUZZ_EFFECT_H
#define HUEVANE_FUZZ_FUZZ_EFFECT_H

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "runtime/host.h"

namespace huevane::fuzz {

// target names the fuzz target in the message when the effect cannot start,
// which ends the run: nothing could be fuzzed.
inline runtime::Host& ReadyEffect(const char* target) {
  static std::unique_ptr<runtime::EffectLibrary> library;
  static std::unique_ptr<runtime::Host> host;
  if (!host) {
    std::string error;
    library = runtime::EffectLibrary::Load(runtime::DefaultEffectPath(), &error);
    if (!library) {
      std::fprintf(stderr, "%s: cannot load the effect: %s\n", target, error.c_str());
      std::abort();
    }
    host = std::make_unique<runtime::Host>(library->entry());
    host->SetThreads(1);
    if (host->GlobalInit() != 0 || host->DefineParams() != 0) {
      std::fprintf(stderr, "%s: the effect did not start\n", target);
      std::abort();
    }
  }
  return *host;
}

}  // namespace huevane::fuzz

#endif  // HUEVANE_FUZZ_FUZZ_EFFECT_H
