#include "colour/render.h"

#include "colour/change_context.h"
#include "colour/hls.h"
#include "colour/kernels.h"
#include "params/settings.h"

namespace huevane {

int32_t RenderChange(HostInBlock* in, HostOutBlock*, ParamRecord** params,
                     ImageBuffer* output) {
  HostUtilities* utilities = in->utilities;
  void* effectRef = in->effectRef;
  ImageBuffer* input = &params[kSlotInput]->u.layer;
  const bool deep = (output->flags & kImageFlag16Bit) != 0;
  const ChangeSettings settings = ReadSettings(params);
  const Rect area = output->extent;

  if (HasEmptyTolerance(settings)) {
    if (settings.viewMatte) {
      // Alpha 0, red 255, in both depths.
      const Pixel8 colour = {0, 255, 0, 0};
      return utilities->fillImage(effectRef, &colour, &area, output);
    }
    return utilities->copyImage(effectRef, input, output, &area, &area);
  }

  ChangeContext context =
      MakeChangeContext(settings, deep ? kFullScale16 : kFullScale8);
  // Shifting by nothing is answered with a copy, sparing the round trip
  // through HLS that could move some channels by one. Setting the To colour
  // and the matte always run a kernel.
  if (context.deltaH == 0.0f && context.deltaL == 0.0f && context.deltaS == 0.0f &&
      !settings.viewMatte && settings.changeBy == kChangeByTransforming) {
    return utilities->copyImage(effectRef, input, output, &area, &area);
  }

  // Progress runs over the area's rows; the difference wraps rather than
  // overflows for a nonsensical extent.
  const int32_t rows = static_cast<int32_t>(static_cast<uint32_t>(area.bottom) -
                                            static_cast<uint32_t>(area.top));
  if (deep) {
    return utilities->iterate16(
        in, 0, rows, input, &area, &context,
        settings.viewMatte ? MattePixel16For(context) : ChangePixel16For(context), output);
  }
  return utilities->iterate8(
      in, 0, rows, input, &area, &context,
      settings.viewMatte ? MattePixel8For(context) : ChangePixel8For(context), output);
}

}  // namespace huevane
