// Pixel layouts shared by the host boundary and the colour engine, and (for
// C++) the traits of each depth. Kept apart from host_interface.h so that
// the colour maths can use the pixel types without seeing any of the host's
// records.
#ifndef HUEVANE_HOST_PIXEL_TYPES_H
#define HUEVANE_HOST_PIXEL_TYPES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// 8-bit pixel, memory order alpha, red, green, blue; full scale 255.
typedef struct Pixel8 {
  uint8_t alpha;
  uint8_t red;
  uint8_t green;
  uint8_t blue;
} Pixel8;

// 16-bit pixel, memory order alpha, red, green, blue; full scale 32768
// (0x8000), not 65535.
typedef struct Pixel16 {
  uint16_t alpha;
  uint16_t red;
  uint16_t green;
  uint16_t blue;
} Pixel16;

// The host's per-pixel callback: (context, x, y, source, destination),
// returning a 32-bit error code (0 = carry on).
typedef int32_t (*PixelFunc8)(void* context, int32_t x, int32_t y,
                              Pixel8* source, Pixel8* destination);
typedef int32_t (*PixelFunc16)(void* context, int32_t x, int32_t y,
                               Pixel16* source, Pixel16* destination);

#ifdef __cplusplus
}  // extern "C"
#endif

#ifdef __cplusplus
static_assert(sizeof(Pixel8) == 4, "Pixel8 is 4 bytes");
static_assert(offsetof(Pixel8, alpha) == 0, "Pixel8 alpha");
static_assert(offsetof(Pixel8, red) == 1, "Pixel8 red");
static_assert(offsetof(Pixel8, green) == 2, "Pixel8 green");
static_assert(offsetof(Pixel8, blue) == 3, "Pixel8 blue");
static_assert(sizeof(Pixel16) == 8, "Pixel16 is 8 bytes");
static_assert(offsetof(Pixel16, alpha) == 0, "Pixel16 alpha");
static_assert(offsetof(Pixel16, red) == 2, "Pixel16 red");
static_assert(offsetof(Pixel16, green) == 4, "Pixel16 green");
static_assert(offsetof(Pixel16, blue) == 6, "Pixel16 blue");

struct HostUtilities;

namespace huevane {

// What a pixel type's depth implies: its channel type, its full scale, the
// host's per-pixel callback type and the host's iterate utility for it.
// There is no general definition, so a pixel type of any other depth does
// not compile wherever a depth is needed.
template <typename Pixel>
struct PixelTraits;

template <>
struct PixelTraits<Pixel8> {
  using Channel = uint8_t;
  using PixelFunc = PixelFunc8;
  static constexpr int32_t kFullScale = 255;
  // The host's Iterate8 utility. Defined with the host's records
  // (host_interface.h), which the colour maths does not include.
  static auto Iterate(const HostUtilities& utilities) noexcept;
};

template <>
struct PixelTraits<Pixel16> {
  using Channel = uint16_t;
  using PixelFunc = PixelFunc16;
  static constexpr int32_t kFullScale = 32768;
  // The host's Iterate16 utility; defined as Iterate of Pixel8 is.
  static auto Iterate(const HostUtilities& utilities) noexcept;
};

// A pixel type of a depth the effect handles.
template <typename Pixel>
concept SupportedPixel = requires { PixelTraits<Pixel>::kFullScale; };

}  // namespace huevane
#endif

#endif  // HUEVANE_HOST_PIXEL_TYPES_H
