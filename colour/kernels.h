// The per-pixel kernels that the host's iterate utilities call, and the
// context they read.
#ifndef HUEVANE_COLOUR_KERNELS_H
#define HUEVANE_COLOUR_KERNELS_H

#include <cstdint>

#include "colour/hls.h"
#include "colour/hue_window.h"
#include "host/pixel_types.h"

namespace huevane {

// Everything a kernel reads besides its pixel, derived once per render and
// read-only while the kernels run (so they may run on any number of threads).
struct ChangeContext {
  Pixel8 fromColour;
  Pixel8 toColour;
  HlsColor from;           // RgbToHls8 of fromColour
  HlsColor to;             // RgbToHls8 of toColour
  float deltaH;            // to - from; the hue difference within -180..180
  float deltaL;
  float deltaS;
  float hueFactor;         // 1 / (180 x hue tolerance)
  float lightnessFactor;   // 0.125 / lightness tolerance
  float saturationFactor;  // 0.125 / saturation tolerance
  float softnessFactor;    // 1 / softness; in matte view times the full scale
  bool changeLightness;
  bool changeSaturation;
  bool transforming;       // shift by the deltas rather than set the To colour
  HueWindow hueWindow;     // from the from hue and the hue factor
};

// Change kernels: a source pixel inside the tolerance (distance below 1)
// gets the To colour's components, or is shifted by the deltas, faded back
// toward the source near the edge; every other pixel, and every pixel of
// alpha 0, is copied unchanged. The destination must not be the source: it
// is written before the source is read again for the fade.
//
// Matte kernels: a grey of the source's alpha whose level shows how strongly
// the change kernel would change the pixel (0 at distance exactly 1); opaque
// black beyond the tolerance; alpha 0 copied unchanged.
//
// The context must come from MakeChangeContext for tolerances above 0: the
// kernels rely on its distance factors being positive and finite to stop
// measuring a pixel once part of its distance already puts it outside.
//
// x and y are not used; the result is always 0.
int32_t ChangePixel8(void* context, int32_t x, int32_t y, Pixel8* source,
                     Pixel8* destination) noexcept;
int32_t ChangePixel16(void* context, int32_t x, int32_t y, Pixel16* source,
                      Pixel16* destination) noexcept;
int32_t MattePixel8(void* context, int32_t x, int32_t y, Pixel8* source,
                    Pixel8* destination) noexcept;
int32_t MattePixel16(void* context, int32_t x, int32_t y, Pixel16* source,
                     Pixel16* destination) noexcept;

// The kernel to hand the host for this context: for every pixel the same as
// ChangePixel8 (and so on), compiled for the context's hue window so that it
// does not choose the window's test per pixel. Read the context's window
// once it is final: the kernel returned is only for windows of its shape.
PixelFunc8 ChangePixel8For(const ChangeContext& context) noexcept;
PixelFunc16 ChangePixel16For(const ChangeContext& context) noexcept;
PixelFunc8 MattePixel8For(const ChangeContext& context) noexcept;
PixelFunc16 MattePixel16For(const ChangeContext& context) noexcept;

// The same choice with the depth given by the pixel type, for code written
// once for both depths: ChangePixelFor<Pixel8> is ChangePixel8For, and so on.
template <typename Pixel>
typename PixelTraits<Pixel>::PixelFunc ChangePixelFor(const ChangeContext& context) noexcept;
template <typename Pixel>
typename PixelTraits<Pixel>::PixelFunc MattePixelFor(const ChangeContext& context) noexcept;

}  // namespace huevane

#endif  // HUEVANE_COLOUR_KERNELS_H
