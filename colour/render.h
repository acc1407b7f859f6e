// The RenderFrame command: recolours the output image from the input layer.
#ifndef HUEVANE_COLOUR_RENDER_H
#define HUEVANE_COLOUR_RENDER_H

#include <cstdint>

#include "host/host_interface.h"

namespace huevane {

// Reads the parameter values by slot, derives the kernel context, and runs
// one host utility over the output's extent: a kernel through Iterate8 or
// Iterate16, or CopyImage / FillImage where nothing needs computing.
// Returns that utility's code unchanged.
int32_t RenderChange(HostInBlock* in, HostOutBlock* out, ParamRecord** params,
                     ImageBuffer* output);

}  // namespace huevane

#endif  // HUEVANE_COLOUR_RENDER_H
