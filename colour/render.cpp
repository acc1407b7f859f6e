#include "colour/render.h"

#include "colour/change_context.h"
#include "colour/hls.h"
#include "colour/kernels.h"
#include "params/settings.h"

namespace huevane {
namespace {

// The render for outputs of pixel type Pixel, once the tolerances are known
// to be above 0.
template <typename Pixel>
int32_t RenderAt(HostInBlock* in, ImageBuffer* input, ImageBuffer* output, const Rect& area,
                 const ChangeSettings& settings) {
  HostUtilities* utilities = in->utilities;
  ChangeContext context = MakeChangeContext<Pixel>(settings);
  // Shifting by nothing is answered with a copy, sparing the round trip
  // through HLS that could move some channels by one. Setting the To colour
  // and the matte always run a kernel.
  if (context.deltaH == 0.0f && context.deltaL == 0.0f && context.deltaS == 0.0f &&
      !settings.viewMatte && settings.changeBy == kChangeByTransforming) {
    return utilities->copyImage(in->effectRef, input, output, &area, &area);
  }

  // Progress runs over the area's rows; the difference wraps rather than
  // overflows for a nonsensical extent.
  const int32_t rows = static_cast<int32_t>(static_cast<uint32_t>(area.bottom) -
                                            static_cast<uint32_t>(area.top));
  return PixelTraits<Pixel>::Iterate(*utilities)(
      in, 0, rows, input, &area, &context,
      settings.viewMatte ? MattePixelFor<Pixel>(context) : ChangePixelFor<Pixel>(context),
      output);
}

}  // namespace

int32_t RenderChange(HostInBlock* in, HostOutBlock*, ParamRecord** params,
                     ImageBuffer* output) {
  HostUtilities* utilities = in->utilities;
  void* effectRef = in->effectRef;
  ImageBuffer* input = &params[kSlotInput]->u.layer;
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

  if ((output->flags & kImageFlag16Bit) != 0) {
    return RenderAt<Pixel16>(in, input, output, area, settings);
  }
  return RenderAt<Pixel8>(in, input, output, area, settings);
}

}  // namespace huevane
