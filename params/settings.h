// The effect's parameters as the host stores them: the slot of each control
// in the parameter array, the meaning of the popup choices, and the settings
// a render reads from those slots. This is the effect's public contract with
// whatever sets its values (a host, a test, a benchmark); the records
// DefineParams adds are built in param_set.h.
#ifndef HUEVANE_PARAMS_SETTINGS_H
#define HUEVANE_PARAMS_SETTINGS_H

#include <cstdint>
#include <span>

#include "host/host_interface.h"

namespace huevane {

// Positions in the parameter array the host passes to RenderFrame. Slot 0 is
// the input layer, supplied by the host.
enum ParamSlot : int {
  kSlotInput = kParamSlotInputLayer,
  kSlotFrom = 1,
  kSlotTo = 2,
  kSlotChange = 3,
  kSlotChangeBy = 4,
  kSlotToleranceGroup = 5,
  kSlotHueTolerance = 6,
  kSlotLightnessTolerance = 7,
  kSlotSaturationTolerance = 8,
  kSlotToleranceGroupEnd = 9,
  kSlotSoftness = 10,
  kSlotViewMatte = 11,
};

// Slots, the input layer included: the parameter count the host is told.
inline constexpr int32_t kParamCount = 12;

// Change choices (counted from 1).
enum ChangeChoice : int32_t {
  kChangeHue = 1,
  kChangeHueLightness = 2,
  kChangeHueSaturation = 3,
  kChangeAll = 4,
};

// Change By choices (counted from 1).
enum ChangeByChoice : int32_t {
  kChangeBySetting = 1,
  kChangeByTransforming = 2,
};

// The parameter values a render reads, as the host stores them. Values no
// control can produce (negative tolerances, choices outside their popups)
// are carried as they are: the render decides what they mean.
struct ChangeSettings {
  Pixel8 from;
  Pixel8 to;
  int32_t change;    // ChangeChoice
  int32_t changeBy;  // ChangeByChoice
  Fixed hueTolerance;
  Fixed lightnessTolerance;
  Fixed saturationTolerance;
  Fixed softness;
  bool viewMatte;
};

// Reads the settings from a RenderFrame parameter array (kParamCount
// records, slot 0 the input layer). Only the low byte of the checkbox value
// counts.
inline ChangeSettings ReadSettings(ParamRecord* const* params) noexcept {
  ChangeSettings settings{};
  settings.from = params[kSlotFrom]->u.color.value;
  settings.to = params[kSlotTo]->u.color.value;
  settings.change = params[kSlotChange]->u.popup.value;
  settings.changeBy = params[kSlotChangeBy]->u.popup.value;
  settings.hueTolerance = params[kSlotHueTolerance]->u.slider.value;
  settings.lightnessTolerance = params[kSlotLightnessTolerance]->u.slider.value;
  settings.saturationTolerance = params[kSlotSaturationTolerance]->u.slider.value;
  settings.softness = params[kSlotSoftness]->u.slider.value;
  settings.viewMatte = static_cast<uint8_t>(params[kSlotViewMatte]->u.checkbox.value) != 0;
  return settings;
}

// The inverse of ReadSettings: writes the settings into the value records of
// a parameter array indexed by slot (slot 0 is not touched and may be null),
// so that ReadSettings of it gives them back. False, with nothing written,
// when the array is shorter than kParamCount or a control's record is
// missing.
inline bool WriteSettings(const ChangeSettings& settings,
                          std::span<ParamRecord* const> params) noexcept {
  if (params.size() < static_cast<std::size_t>(kParamCount)) return false;
  for (std::size_t slot = 1; slot < static_cast<std::size_t>(kParamCount); ++slot)
    if (params[slot] == nullptr) return false;
  params[kSlotFrom]->u.color.value = settings.from;
  params[kSlotTo]->u.color.value = settings.to;
  params[kSlotChange]->u.popup.value = settings.change;
  params[kSlotChangeBy]->u.popup.value = settings.changeBy;
  params[kSlotHueTolerance]->u.slider.value = settings.hueTolerance;
  params[kSlotLightnessTolerance]->u.slider.value = settings.lightnessTolerance;
  params[kSlotSaturationTolerance]->u.slider.value = settings.saturationTolerance;
  params[kSlotSoftness]->u.slider.value = settings.softness;
  params[kSlotViewMatte]->u.checkbox.value = settings.viewMatte ? 1 : 0;
  return true;
}

}  // namespace huevane

#endif  // HUEVANE_PARAMS_SETTINGS_H
