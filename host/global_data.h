// GlobalData: the one piece of state that lives from one command to the
// next. A host handle to an 8-byte block holding the string table handle.
#ifndef HUEVANE_HOST_GLOBAL_DATA_H
#define HUEVANE_HOST_GLOBAL_DATA_H

#include "host/host_interface.h"

namespace huevane {

// The pointer slot inside the GlobalData block, or null when there is no
// GlobalData (the host sent a command before GlobalInit succeeded).
inline void** GlobalDataSlot(Handle globalData) noexcept {
  if (globalData == nullptr || *globalData == nullptr) return nullptr;
  return static_cast<void**>(*globalData);
}

// The string table handle kept in GlobalData, or null without GlobalData.
inline void* StringTableHandle(const HostInBlock* in) noexcept {
  void** slot = GlobalDataSlot(in->globalData);
  return slot ? *slot : nullptr;
}

}  // namespace huevane

#endif  // HUEVANE_HOST_GLOBAL_DATA_H
