/*
 * Starts the effect for one run: loads the library, makes a host on its entry point, runs global
 * initialisation and then has the controls defined. Each step needs the one before it, and a
 * failure throws an Error that ends the start.
 */
#include "cli/effect_session.h"

#include "base/error.h"

namespace huevane::cli {

EffectSession::EffectSession(const std::string& path) {
  std::string error;
  library_ = runtime::EffectLibrary::Load(path, &error);
  if (!library_) throw Error(ErrorKind::kEffect, "cannot load the effect: " + error);
  host_ = std::make_unique<runtime::Host>(library_->entry());
  // The interface's out-of-memory code is out of memory here too.
  auto exitFor = [](int32_t code) { return code == kErrOutOfMemory ? ErrorKind::kOutOfMemory : ErrorKind::kEffect; };
  if (int32_t code = host_->GlobalInit()) {
    const bool hasMessage = (host_->out().outFlags & kOutFlagErrorMessage) != 0;
    throw Error(exitFor(code), "the effect failed to start (error " + std::to_string(code) + ")" +
                                   (hasMessage ? ": " + host_->message() : ""));
  }
  if (int32_t code = host_->DefineParams()) {
    // A constructor that throws never reaches the destructor, so the release is made here.
    host_->GlobalRelease();
    throw Error(exitFor(code), "the effect failed to define its controls (error " + std::to_string(code) + ")");
  }
}

EffectSession::~EffectSession() { host_->GlobalRelease(); }

}  // namespace huevane::cli
