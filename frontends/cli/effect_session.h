// The effect library loaded for one run of the program.
#ifndef HUEVANE_CLI_EFFECT_SESSION_H
#define HUEVANE_CLI_EFFECT_SESSION_H

#include <memory>
#include <string>

#include "runtime/host.h"

namespace huevane::cli {

// The effect loaded and in the Ready state, with its controls defined;
// released when the session ends.
class EffectSession {
 public:
  // Throws Error(ErrorKind::kEffect), or kOutOfMemory when the effect says
  // so, naming what failed.
  explicit EffectSession(const std::string& path);
  ~EffectSession();
  EffectSession(const EffectSession&) = delete;
  EffectSession& operator=(const EffectSession&) = delete;

  runtime::Host& host() { return *host_; }

 private:
  std::unique_ptr<runtime::EffectLibrary> library_;
  std::unique_ptr<runtime::Host> host_;
};

}  // namespace huevane::cli

#endif  // HUEVANE_CLI_EFFECT_SESSION_H
