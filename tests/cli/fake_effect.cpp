// Stand-in effect libraries for the command line's error paths.
#include <cstring>

#include "host/host_interface.h"

#if defined(HUEVANE_FAKE_INIT_FAILS)
// GlobalInit fails and leaves its message in the out-block, as a real effect
// does when it cannot start.
extern "C" __attribute__((visibility("default"))) int32_t EffectMain(
    HostCommand command, HostInBlock*, HostOutBlock* out, ParamRecord**, ImageBuffer*, void*) {
  if (command != kCmdGlobalInit) return 0;
  out->outFlags |= kOutFlagErrorMessage;
  std::strcpy(out->message, "the test effect refuses to start");
  return -108;
}
#else
// A loadable library without the entry point.
extern "C" __attribute__((visibility("default"))) int NotTheEntryPoint() { return 0; }
#endif
