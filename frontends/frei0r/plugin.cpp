// The frei0r plug-in: the f0r_* functions, the only symbols the module
// exports. The effect is linked into the module and reached only through
// its EffectMain, which stays local to the module (exports.map), so it
// cannot meet another plug-in's EffectMain in the application.
//
// Behaviour on careless calls: a null instance, parameter or frame, or a
// parameter index outside 0 to num_params - 1, does nothing (f0r_get_param_info
// and f0r_get_param_value then leave the caller's record as it was); a frame
// of 0 pixels renders nothing; f0r_construct returns null for a frame above
// 32768 pixels on a side or 2^28 in all, or when the effect failed to start.

// The frei0r header declares its functions without C linkage for C++.
extern "C" {
#include <frei0r.h>
}

#include <cstdio>
#include <new>
#include <optional>
#include <string>

#include "frei0r/bridge.h"
#include "host/effect_main.h"
#include "host/host_interface.h"

namespace {

using huevane::frei0r::EffectInfo;
using huevane::frei0r::Instance;

// The effect as read once through EffectMain, for the life of the process;
// null if it failed to start (said once on standard error).
const EffectInfo* Effect() noexcept {
  static const std::optional<EffectInfo> effect = []() noexcept -> std::optional<EffectInfo> {
    try {
      std::string error;
      std::optional<EffectInfo> info = huevane::frei0r::ReadEffect(&EffectMain, &error);
      if (!info) std::fprintf(stderr, "huevane: %s\n", error.c_str());
      return info;
    } catch (...) {
      std::fprintf(stderr, "huevane: out of memory while starting the effect\n");
      return std::nullopt;
    }
  }();
  return effect ? &*effect : nullptr;
}

}  // namespace

#define HUEVANE_F0R extern "C" __attribute__((visibility("default")))

HUEVANE_F0R int f0r_init(void) { return Effect() != nullptr ? 1 : 0; }

HUEVANE_F0R void f0r_deinit(void) {}

HUEVANE_F0R void f0r_get_plugin_info(f0r_plugin_info_t* info) {
  if (info == nullptr) return;
  const EffectInfo* effect = Effect();
  info->name = "Huevane";
  info->author = "The Huevane developers";
  info->plugin_type = F0R_PLUGIN_TYPE_FILTER;
  // Bytes red, green, blue, alpha: a colour effect must know its channels,
  // so never the unordered PACKED32.
  info->color_model = F0R_COLOR_MODEL_RGBA8888;
  info->frei0r_version = FREI0R_MAJOR_VERSION;
  info->major_version = effect ? effect->majorVersion : 0;
  info->minor_version = effect ? effect->minorVersion : 0;
  info->num_params = effect ? static_cast<int>(effect->parameters.size()) : 0;
  info->explanation = effect ? effect->explanation.c_str() : "";
}

HUEVANE_F0R void f0r_get_param_info(f0r_param_info_t* info, int param_index) {
  const EffectInfo* effect = Effect();
  if (info == nullptr || effect == nullptr || param_index < 0 ||
      static_cast<std::size_t>(param_index) >= effect->parameters.size())
    return;
  const auto& parameter = effect->parameters[static_cast<std::size_t>(param_index)];
  info->name = parameter.name.c_str();
  info->type = parameter.type;
  info->explanation = parameter.explanation.c_str();
}

HUEVANE_F0R f0r_instance_t f0r_construct(unsigned int width, unsigned int height) {
  const EffectInfo* effect = Effect();
  if (effect == nullptr || width > huevane::frei0r::kMaxSide || height > huevane::frei0r::kMaxSide ||
      uint64_t{width} * height > huevane::frei0r::kMaxPixels)
    return nullptr;
  try {
    return new Instance(*effect, width, height);
  } catch (...) {
    return nullptr;
  }
}

HUEVANE_F0R void f0r_destruct(f0r_instance_t instance) { delete static_cast<Instance*>(instance); }

HUEVANE_F0R void f0r_set_param_value(f0r_instance_t instance, f0r_param_t param, int param_index) {
  if (instance == nullptr) return;
  try {
    static_cast<Instance*>(instance)->Set(param_index, param);
  } catch (...) {
    // Only memory can fail here: for the decimal a slider's value is read
    // from, which leaves the parameter as it was, or for the report of a
    // clamped value, made once the value is stored.
  }
}

HUEVANE_F0R void f0r_get_param_value(f0r_instance_t instance, f0r_param_t param, int param_index) {
  if (instance == nullptr) return;
  static_cast<Instance*>(instance)->Get(param_index, param);
}

HUEVANE_F0R void f0r_update(f0r_instance_t instance, double /*time*/, const uint32_t* inframe,
                            uint32_t* outframe) {
  if (instance == nullptr) return;
  static_cast<Instance*>(instance)->Update(inframe, outframe);
}
