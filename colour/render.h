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
//
// The area is the output's extent cut to the input layer's extent, so that
// nothing is read where the input has no pixels; for an input that covers
// the output's extent it is that extent exactly. An input that shares no
// pixel with it renders nothing and gives 0. kErrBadParameter, with no host
// operation called, answers a null in-block, utilities table, parameter
// array, parameter record of a slot the render reads, output image or
// utility about to be called, and an input whose depth (flags bit 0)
// differs from the output's.
int32_t RenderChange(HostInBlock* in, HostOutBlock* out, ParamRecord** params,
                     ImageBuffer* output);

}  // namespace huevane

#endif  // HUEVANE_COLOUR_RENDER_H
