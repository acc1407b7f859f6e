// Compile-time checks of the depth traits: a pixel type carries its channel
// type, full scale and host callback type, and a pixel type of any other
// depth is refused wherever a depth is needed.
#include <cstdint>
#include <type_traits>

#include "colour/change_context.h"
#include "colour/kernels.h"
#include "host/host_interface.h"
#include "host/pixel_types.h"

namespace huevane {
namespace {

// A pixel of a depth the effect does not handle.
struct PixelFloat {
  float alpha;
  float red;
  float green;
  float blue;
};

template <typename Pixel>
concept HasTraits = requires { sizeof(PixelTraits<Pixel>); };

template <typename Pixel>
concept HasContext = requires(const ChangeSettings& settings) {
  MakeChangeContext<Pixel>(settings);
};

template <typename Pixel>
concept HasKernels = requires(const ChangeContext& context) {
  ChangePixelFor<Pixel>(context);
  MattePixelFor<Pixel>(context);
};

static_assert(HasTraits<Pixel8> && HasTraits<Pixel16>);
static_assert(HasContext<Pixel8> && HasContext<Pixel16>);
static_assert(HasKernels<Pixel8> && HasKernels<Pixel16>);
static_assert(!HasTraits<PixelFloat> && !SupportedPixel<PixelFloat>);
static_assert(!HasContext<PixelFloat>);
static_assert(!HasKernels<PixelFloat>);
static_assert(!HasTraits<const Pixel8>);

static_assert(PixelTraits<Pixel8>::kFullScale == 255);
static_assert(PixelTraits<Pixel16>::kFullScale == 32768);
static_assert(std::is_same_v<PixelTraits<Pixel8>::Channel, decltype(Pixel8::red)>);
static_assert(std::is_same_v<PixelTraits<Pixel16>::Channel, decltype(Pixel16::red)>);
static_assert(std::is_same_v<PixelTraits<Pixel8>::PixelFunc, PixelFunc8>);
static_assert(std::is_same_v<PixelTraits<Pixel16>::PixelFunc, PixelFunc16>);
static_assert(std::is_same_v<decltype(PixelTraits<Pixel8>::Iterate(HostUtilities{})),
                             Iterate8Func>);
static_assert(std::is_same_v<decltype(PixelTraits<Pixel16>::Iterate(HostUtilities{})),
                             Iterate16Func>);

}  // namespace
}  // namespace huevane
