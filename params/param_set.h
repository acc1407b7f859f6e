// The effect's controls: one table describes each parameter, and DefineParams
// builds the host's records from it.
#ifndef HUEVANE_PARAMS_PARAM_SET_H
#define HUEVANE_PARAMS_PARAM_SET_H

#include <array>
#include <cstdint>

#include "host/host_interface.h"
#include "host/string_table.h"

namespace huevane {

// Positions in the parameter array the host passes to RenderFrame. Slot 0 is
// the input layer, supplied by the host.
enum ParamSlot : int {
  kSlotInput = 0,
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

inline constexpr int32_t kNoString = -1;
inline constexpr Fixed kFixedOne = 65536;

// One parameter the effect adds. Fields that do not apply to the type are 0.
struct ParamDefinition {
  ParamSlot slot;
  int32_t id;
  ParamType type;
  int32_t name;            // StringId, or kNoString (the group closing)
  int32_t text;            // popup choices or checkbox label, or kNoString
  bool clearBefore;        // the scratch record is cleared before this one
  int32_t flags;
  Pixel8 colour;           // Color: value and default
  int16_t choiceCount;     // Popup
  int32_t defaultValue;    // Popup choice, slider Fixed, checkbox on/off
  Fixed outerMin, outerMax, innerMin, innerMax;
  int16_t displayA, displayB;
};

inline constexpr Pixel8 kOpaqueWhite = {255, 255, 255, 255};

// In the order the parameters are added: slot 1 to slot 11. IDs are not in
// slot order; look parameters up by ID through this table.
inline constexpr std::array<ParamDefinition, 11> kParamDefinitions = {{
    {kSlotFrom, 1, kParamColor, kStrFrom, kNoString, true, 0, kOpaqueWhite,
     0, 0, 0, 0, 0, 0, 0, 0},
    {kSlotTo, 2, kParamColor, kStrTo, kNoString, false, 0, kOpaqueWhite,
     0, 0, 0, 0, 0, 0, 0, 0},
    {kSlotChange, 3, kParamPopup, kStrChange, kStrChangeChoices, false, 0, {},
     4, kChangeHue, 0, 0, 0, 0, 0, 0},
    {kSlotChangeBy, 4, kParamPopup, kStrChangeBy, kStrChangeByChoices, false, 0, {},
     2, kChangeBySetting, 0, 0, 0, 0, 0, 0},
    {kSlotToleranceGroup, 10, kParamGroupOpen, kStrTolerance, kNoString, false, 0, {},
     0, 0, 0, 0, 0, 0, 0, 0},
    {kSlotHueTolerance, 5, kParamFixedPointSlider, kStrHue, kNoString, true, 0, {},
     0, 6554, 0, 2 * kFixedOne, 0, kFixedOne, 1, 1},
    {kSlotLightnessTolerance, 6, kParamFixedPointSlider, kStrLightness, kNoString, false, 32, {},
     0, kFixedOne, 0, 2 * kFixedOne, 0, kFixedOne, 1, 1},
    {kSlotSaturationTolerance, 7, kParamFixedPointSlider, kStrSaturation, kNoString, false, 32, {},
     0, kFixedOne, 0, 2 * kFixedOne, 0, kFixedOne, 1, 1},
    {kSlotToleranceGroupEnd, 11, kParamGroupClose, kNoString, kNoString, false, 0, {},
     0, 0, 0, 0, 0, 0, 0, 0},
    {kSlotSoftness, 8, kParamFixedPointSlider, kStrSoftness, kNoString, true, 0, {},
     0, kFixedOne / 2, 0, kFixedOne, 0, kFixedOne, 1, 1},
    {kSlotViewMatte, 9, kParamCheckbox, kStrViewMatteName, kStrViewMatteLabel, false, 0, {},
     0, 0, 0, 0, 0, 0, 0, 0},
}};

// The DefineParams command: adds the eleven controls through AddParam and
// sets the parameter count. Returns the first failing AddParam's code, and
// then leaves the count as the host set it.
int32_t DefineParams(HostInBlock* in, HostOutBlock* out);

}  // namespace huevane

#endif  // HUEVANE_PARAMS_PARAM_SET_H
