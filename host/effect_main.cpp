// EffectMain: the library's only export. Dispatches the host's commands and
// runs the global lifecycle (GlobalInit, About, GlobalRelease).

#include "host/effect_main.h"

#include "colour/render.h"
#include "host/effect_info.h"
#include "host/global_data.h"
#include "host/host_interface.h"
#include "host/string_table.h"
#include "params/param_set.h"

namespace huevane {
namespace {

// Opens the string table, keeps its handle in a fresh GlobalData and declares
// the version and flags. On failure nothing is declared, no handle is left
// behind and the failure message is left for the host to show.
int32_t GlobalInit(HostInBlock* in, HostOutBlock* out) {
  void* table = kStringTableDescriptor;
  int32_t error = in->openStringTable(&table, kStringTableId);
  if (error == kErrNone) {
    Handle globalData = in->utilities->newHandle(sizeof(void*));
    if (globalData == nullptr) {
      error = kErrOutOfMemory;
    } else {
      void** slot = static_cast<void**>(*globalData);
      *slot = nullptr;
      *slot = table;
      out->globalData = globalData;
      in->globalData = globalData;
      out->outFlags |= HUEVANE_OUT_FLAGS;
      out->outFlags2 |= HUEVANE_OUT_FLAGS2;
      out->version = HUEVANE_EFFECT_VERSION;
      return kErrNone;
    }
  }
  // The service may leave a value (even the descriptor's address) in the
  // variable when it fails; whatever is there is closed.
  if (table != nullptr) in->closeStringTable(&table);
  out->outFlags |= kOutFlagErrorMessage;
  in->utilities->copyText(out->message, kInitFailedMessage);
  return error;
}

// Closes the string table and frees GlobalData. Reports nothing. A host that
// sends it without a GlobalData from a successful GlobalInit gets 0 and no
// call.
int32_t GlobalRelease(HostInBlock* in, HostOutBlock* out) {
  void** inSlot = GlobalDataSlot(in->globalData);
  if (inSlot == nullptr) return kErrNone;
  void* table = *inSlot;
  in->closeStringTable(&table);
  if (void** outSlot = GlobalDataSlot(out->globalData)) *outSlot = nullptr;
  in->utilities->disposeHandle(in->globalData);
  out->globalData = nullptr;
  in->globalData = nullptr;
  return kErrNone;
}

// Formats the about text into the message buffer, the version as 1.0.
int32_t About(HostInBlock* in, HostOutBlock* out) {
  void* table = StringTableHandle(in);
  if (table == nullptr) return kErrNone;
  const char* format = in->getString(table, kStrAboutFormat, 0, 0);
  in->utilities->formatText(out->message, format, long{HUEVANE_VERSION_MAJOR},
                            long{HUEVANE_VERSION_MINOR});
  return kErrNone;
}

// True when the blocks every global command reads and writes are there: the
// in-block with its utilities, and the out-block (About formats into its
// message, GlobalInit and GlobalRelease set its GlobalData, DefineParams its
// parameter count). RenderFrame checks its own records.
bool BlocksPresent(const HostInBlock* in, const HostOutBlock* out) noexcept {
  return in != nullptr && in->utilities != nullptr && out != nullptr;
}

int32_t Dispatch(HostCommand command, HostInBlock* in, HostOutBlock* out,
                 ParamRecord** params, ImageBuffer* output) {
  const bool global = command == kCmdAbout || command == kCmdGlobalInit || command == kCmdGlobalRelease ||
                      command == kCmdDefineParams;
  if (global && !BlocksPresent(in, out)) return kErrBadParameter;
  switch (command) {
    case kCmdAbout:
      return About(in, out);
    case kCmdGlobalInit:
      return GlobalInit(in, out);
    case kCmdGlobalRelease:
      return GlobalRelease(in, out);
    case kCmdDefineParams:
      return DefineParams(in, out);
    case kCmdRenderFrame:
      return RenderChange(in, out, params, output);
    default:
      return kErrNone;
  }
}

}  // namespace
}  // namespace huevane

extern "C" HUEVANE_EXPORT int32_t EffectMain(HostCommand command, HostInBlock* in,
                                             HostOutBlock* out, ParamRecord** params,
                                             ImageBuffer* output, void* /*extra*/) {
  // The one exception barrier: nothing thrown below may reach the host. The
  // effect allocates nothing of its own, so the only failure an exception
  // could stand for is memory; it is reported as such.
  try {
    return huevane::Dispatch(command, in, out, params, output);
  } catch (...) {
    return kErrOutOfMemory;
  }
}
