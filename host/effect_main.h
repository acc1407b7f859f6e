// The effect's entry point, declared once: for the effect itself, and for
// a module that links the effect's objects instead of loading the library
// by file (the frei0r plug-in). A host that loads the library looks the
// name up and calls it through EffectMainFunc.
#ifndef HUEVANE_HOST_EFFECT_MAIN_H
#define HUEVANE_HOST_EFFECT_MAIN_H

#include <type_traits>

#include "host/host_interface.h"

// The library's one export. Other symbols are hidden (visibility, and the
// export list on Linux).
#if defined(_WIN32)
#define HUEVANE_EXPORT __declspec(dllexport)
#else
#define HUEVANE_EXPORT __attribute__((visibility("default")))
#endif

extern "C" HUEVANE_EXPORT int32_t EffectMain(HostCommand command, HostInBlock* in, HostOutBlock* out,
                                             ParamRecord** params, ImageBuffer* output, void* extra);

static_assert(std::is_same_v<decltype(&EffectMain), EffectMainFunc>,
              "EffectMain has the type the host calls it through");

#endif  // HUEVANE_HOST_EFFECT_MAIN_H
