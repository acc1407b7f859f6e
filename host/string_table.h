// The effect's localised texts. GlobalInit hands the table to the host's
// string service; texts are then fetched by StringId through GetString.
#ifndef HUEVANE_HOST_STRING_TABLE_H
#define HUEVANE_HOST_STRING_TABLE_H

#include <cstdint>

#include "host/host_interface.h"

namespace huevane {

enum StringId : int32_t {
  kStrAboutFormat = 0,        // printf format: major, minor as long
  kStrViewMatteLabel = 1,     // "View Correction Matte"
  kStrChangeChoices = 2,      // '|'-separated Change choices
  kStrChangeByChoices = 3,    // '|'-separated Change By choices
  kStrFrom = 4,
  kStrTo = 5,
  kStrChange = 6,
  kStrChangeBy = 7,
  kStrTolerance = 8,
  kStrHue = 9,
  kStrLightness = 10,
  kStrSaturation = 11,
  kStrSoftness = 12,
  kStrViewMatteName = 13,     // " "
};

inline constexpr int kStringCount = 14;

// The address handed to OpenStringTable at every GlobalInit. The pointer
// itself is never overwritten: GlobalInit copies it into a local variable
// and the service writes the table handle there.
extern StringTableDescriptor* const kStringTableDescriptor;

// The message GlobalInit leaves when it fails; it bypasses the table.
inline constexpr const char kInitFailedMessage[] = "Huevane could not be initialized.";

}  // namespace huevane

#endif  // HUEVANE_HOST_STRING_TABLE_H
