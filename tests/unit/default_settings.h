// The render's settings with every parameter at its default, taken from the
// parameter table itself.
#ifndef HUEVANE_TESTS_UNIT_DEFAULT_SETTINGS_H
#define HUEVANE_TESTS_UNIT_DEFAULT_SETTINGS_H

#include <algorithm>
#include <vector>

#include "colour/change_context.h"
#include "params/param_set.h"

namespace huevane {

inline const ParamDefinition& DefinitionOf(ParamSlot slot) {
  return *std::find_if(kParamDefinitions.begin(), kParamDefinitions.end(),
                       [slot](const ParamDefinition& d) { return d.slot == slot; });
}

inline ChangeSettings DefaultSettings() {
  ChangeSettings settings{};
  settings.from = DefinitionOf(kSlotFrom).colour;
  settings.to = DefinitionOf(kSlotTo).colour;
  settings.change = DefinitionOf(kSlotChange).defaultValue;
  settings.changeBy = DefinitionOf(kSlotChangeBy).defaultValue;
  settings.hueTolerance = DefinitionOf(kSlotHueTolerance).defaultValue;
  settings.lightnessTolerance = DefinitionOf(kSlotLightnessTolerance).defaultValue;
  settings.saturationTolerance = DefinitionOf(kSlotSaturationTolerance).defaultValue;
  settings.softness = DefinitionOf(kSlotSoftness).defaultValue;
  settings.viewMatte = DefinitionOf(kSlotViewMatte).defaultValue != 0;
  return settings;
}

// Appends `settings` in every view: the matte, and the change view with each
// Change and Change By choice.
inline void AppendEveryView(std::vector<ChangeSettings>& all, ChangeSettings settings) {
  settings.viewMatte = true;
  all.push_back(settings);
  settings.viewMatte = false;
  for (int32_t change : {kChangeHue, kChangeHueLightness, kChangeHueSaturation, kChangeAll}) {
    for (int32_t changeBy : {kChangeBySetting, kChangeByTransforming}) {
      settings.change = change;
      settings.changeBy = changeBy;
      all.push_back(settings);
    }
  }
}

}  // namespace huevane

#endif  // HUEVANE_TESTS_UNIT_DEFAULT_SETTINGS_H
