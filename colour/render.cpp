#include "colour/render.h"

#include <algorithm>

#include "colour/change_context.h"
#include "colour/hls.h"
#include "colour/kernels.h"
#include "params/settings.h"

namespace huevane {
namespace {

// The parameter slots a render reads: the input layer and every control
// that holds a value (the group records are never read).
constexpr ParamSlot kSlotsRead[] = {
    kSlotInput,       kSlotFrom,
    kSlotTo,          kSlotChange,
    kSlotChangeBy,    kSlotHueTolerance,
    kSlotLightnessTolerance,
    kSlotSaturationTolerance,
    kSlotSoftness,    kSlotViewMatte,
};

// True when every record the render reads is there.
bool RecordsPresent(const HostInBlock* in, ParamRecord* const* params,
                    const ImageBuffer* output) noexcept {
  if (in == nullptr || in->utilities == nullptr || params == nullptr || output == nullptr)
    return false;
  return std::all_of(std::begin(kSlotsRead), std::end(kSlotsRead),
                     [params](ParamSlot slot) { return params[slot] != nullptr; });
}

// The area to render: the output's extent cut to the input layer's, where
// both images hold pixels. When the input covers the output's extent (as it
// does for every host that passes matching images) this is the output's
// extent exactly, whatever its shape. Plain minimum and maximum: nothing
// can overflow.
Rect RenderArea(const Rect& output, const Rect& input) noexcept {
  return Rect{std::max(output.left, input.left), std::max(output.top, input.top),
              std::min(output.right, input.right), std::min(output.bottom, input.bottom)};
}

bool SameRect(const Rect& a, const Rect& b) noexcept {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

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
    if (utilities->copyImage == nullptr) return kErrBadParameter;
    return utilities->copyImage(in->effectRef, input, output, &area, &area);
  }

  const auto iterate = PixelTraits<Pixel>::Iterate(*utilities);
  if (iterate == nullptr) return kErrBadParameter;
  // Progress runs over the area's rows; the difference wraps rather than
  // overflows for a nonsensical extent.
  const int32_t rows = static_cast<int32_t>(static_cast<uint32_t>(area.bottom) -
                                            static_cast<uint32_t>(area.top));
  return iterate(
      in, 0, rows, input, &area, &context,
      settings.viewMatte ? MattePixelFor<Pixel>(context) : ChangePixelFor<Pixel>(context),
      output);
}

}  // namespace

int32_t RenderChange(HostInBlock* in, HostOutBlock*, ParamRecord** params,
                     ImageBuffer* output) {
  // A call no host following the interface makes is refused before any
  // host operation: missing records, or images of two depths (a kernel
  // would read the input at the output's pixel size).
  if (!RecordsPresent(in, params, output)) return kErrBadParameter;
  HostUtilities* utilities = in->utilities;
  void* effectRef = in->effectRef;
  ImageBuffer* input = &params[kSlotInput]->u.layer;
  if (((output->flags ^ input->flags) & kImageFlag16Bit) != 0) return kErrBadParameter;
  const ChangeSettings settings = ReadSettings(params);
  const Rect area = RenderArea(output->extent, input->extent);
  // An input that shares no pixel with the output's extent leaves nothing
  // to render. (An empty extent of the output itself, which the input
  // covers, still goes to the host as it is.)
  if (!SameRect(area, output->extent) && (area.right <= area.left || area.bottom <= area.top))
    return kErrNone;

  if (HasEmptyTolerance(settings)) {
    if (settings.viewMatte) {
      // Alpha 0, red 255, in both depths.
      const Pixel8 colour = {0, 255, 0, 0};
      if (utilities->fillImage == nullptr) return kErrBadParameter;
      return utilities->fillImage(effectRef, &colour, &area, output);
    }
    if (utilities->copyImage == nullptr) return kErrBadParameter;
    return utilities->copyImage(effectRef, input, output, &area, &area);
  }

  if ((output->flags & kImageFlag16Bit) != 0) {
    return RenderAt<Pixel16>(in, input, output, area, settings);
  }
  return RenderAt<Pixel8>(in, input, output, area, settings);
}

}  // namespace huevane
