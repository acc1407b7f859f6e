// Settings in every view, for the colour engine's tests: the defaults the
// parameter table gives (DefaultSettings) and each choice of Change and
// Change By.
#ifndef HUEVANE_TESTS_UNIT_DEFAULT_SETTINGS_H
#define HUEVANE_TESTS_UNIT_DEFAULT_SETTINGS_H

#include <vector>

#include "colour/change_context.h"
#include "params/param_set.h"

namespace huevane {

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
