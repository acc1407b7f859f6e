// The effect's controls: one table describes each parameter, and DefineParams
// builds the host's records from it.
#ifndef HUEVANE_PARAMS_PARAM_SET_H
#define HUEVANE_PARAMS_PARAM_SET_H

#include <array>
#include <cstdint>

#include "host/host_interface.h"
#include "host/string_table.h"
#include "params/settings.h"

namespace huevane {

inline constexpr int32_t kNoString = -1;
inline constexpr Fixed kFixedOne = 65536;
inline constexpr Pixel8 kOpaqueWhite = {255, 255, 255, 255};

// One parameter the effect adds. A row names the fields its type uses; the
// others keep their defaults and are not written into the record.
struct ParamDefinition {
  ParamSlot slot;
  int32_t id;
  ParamType type;
  int32_t name = kNoString;  // StringId; kNoString for the group closing
  int32_t text = kNoString;  // popup choices or checkbox label
  bool clearBefore = false;  // the scratch record is cleared before this one
  int32_t flags = 0;
  Pixel8 colour = {};        // Color: value and default
  int16_t choiceCount = 0;   // Popup
  int32_t defaultValue = 0;  // Popup choice, slider Fixed, checkbox on/off
  Fixed outerMin = 0;        // Sliders: the outer and inner ranges
  Fixed outerMax = 0;
  Fixed innerMin = 0;
  Fixed innerMax = 0;
  int16_t displayA = 0;      // Sliders: the display words
  int16_t displayB = 0;
};

// In the order the parameters are added: slot 1 to slot 11. IDs are not in
// slot order; look parameters up by ID through this table.
inline constexpr std::array<ParamDefinition, kParamCount - 1> kParamDefinitions = {{
    {.slot = kSlotFrom, .id = 1, .type = kParamColor, .name = kStrFrom, .clearBefore = true,
     .colour = kOpaqueWhite},
    {.slot = kSlotTo, .id = 2, .type = kParamColor, .name = kStrTo, .colour = kOpaqueWhite},
    {.slot = kSlotChange, .id = 3, .type = kParamPopup, .name = kStrChange,
     .text = kStrChangeChoices, .choiceCount = 4, .defaultValue = kChangeHue},
    {.slot = kSlotChangeBy, .id = 4, .type = kParamPopup, .name = kStrChangeBy,
     .text = kStrChangeByChoices, .choiceCount = 2, .defaultValue = kChangeBySetting},
    {.slot = kSlotToleranceGroup, .id = 10, .type = kParamGroupOpen, .name = kStrTolerance},
    {.slot = kSlotHueTolerance, .id = 5, .type = kParamFixedPointSlider, .name = kStrHue,
     .clearBefore = true, .defaultValue = 6554,
     .outerMin = 0, .outerMax = 2 * kFixedOne, .innerMin = 0, .innerMax = kFixedOne,
     .displayA = 1, .displayB = 1},
    {.slot = kSlotLightnessTolerance, .id = 6, .type = kParamFixedPointSlider,
     .name = kStrLightness, .flags = 32, .defaultValue = kFixedOne,
     .outerMin = 0, .outerMax = 2 * kFixedOne, .innerMin = 0, .innerMax = kFixedOne,
     .displayA = 1, .displayB = 1},
    {.slot = kSlotSaturationTolerance, .id = 7, .type = kParamFixedPointSlider,
     .name = kStrSaturation, .flags = 32, .defaultValue = kFixedOne,
     .outerMin = 0, .outerMax = 2 * kFixedOne, .innerMin = 0, .innerMax = kFixedOne,
     .displayA = 1, .displayB = 1},
    {.slot = kSlotToleranceGroupEnd, .id = 11, .type = kParamGroupClose},
    {.slot = kSlotSoftness, .id = 8, .type = kParamFixedPointSlider, .name = kStrSoftness,
     .clearBefore = true, .defaultValue = kFixedOne / 2,
     .outerMin = 0, .outerMax = kFixedOne, .innerMin = 0, .innerMax = kFixedOne,
     .displayA = 1, .displayB = 1},
    {.slot = kSlotViewMatte, .id = 9, .type = kParamCheckbox, .name = kStrViewMatteName,
     .text = kStrViewMatteLabel, .defaultValue = 0},
}};

// The definition of a slot's parameter (slots 1 to 11).
constexpr const ParamDefinition& DefinitionOf(ParamSlot slot) {
  for (const ParamDefinition& definition : kParamDefinitions)
    if (definition.slot == slot) return definition;
  return kParamDefinitions.front();  // not reached for the slots above
}

// The settings with every parameter at the default its definition gives.
constexpr ChangeSettings DefaultSettings() {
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

// The DefineParams command: adds the eleven controls through AddParam and
// sets the parameter count. Returns the first failing AddParam's code, and
// then leaves the count as the host set it.
int32_t DefineParams(HostInBlock* in, HostOutBlock* out);

}  // namespace huevane

#endif  // HUEVANE_PARAMS_PARAM_SET_H
