// Shared fixture of the effect tests: the effect library loaded once from its
// built file, a standalone Host per test, and small helpers to set parameter
// values and build frames. Every test ends with the effect released and no
// handle or string table left behind.
#ifndef HUEVANE_TESTS_EFFECT_EFFECT_FIXTURE_H
#define HUEVANE_TESTS_EFFECT_EFFECT_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "params/settings.h"
#include "runtime/host.h"
#include "tests/support/pixel_compare.h"

namespace huevane::test {

using runtime::Depth;
using runtime::Host;
using runtime::Image;

// The effect library from its built file, loaded once per test program; null
// (with the reason in LoadError()) when it cannot be loaded.
inline const runtime::EffectLibrary* LoadedEffect() {
  static std::string error;
  static const std::unique_ptr<runtime::EffectLibrary> library =
      runtime::EffectLibrary::Load(runtime::DefaultEffectPath(), &error);
  if (!library) ADD_FAILURE() << error;
  return library.get();
}

class EffectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const runtime::EffectLibrary* effect = LoadedEffect();
    ASSERT_NE(effect, nullptr);
    host_ = std::make_unique<Host>(effect->entry());
  }

  void TearDown() override {
    if (!host_) return;
    EXPECT_EQ(host_->GlobalRelease(), kErrNone);
    EXPECT_EQ(host_->liveHandles(), 0) << "handles left behind";
    EXPECT_EQ(host_->openStringTables(), 0) << "string table left open";
  }

  Host& host() { return *host_; }

  // GlobalInit then DefineParams, as the host does before the first frame.
  void Ready() {
    ASSERT_EQ(host().GlobalInit(), kErrNone) << host().message();
    ASSERT_EQ(host().DefineParams(), kErrNone);
  }

 private:
  std::unique_ptr<Host> host_;
};

// Writes all the settings into the host's stored parameter values.
inline void ApplySettings(Host& host, const ChangeSettings& settings) {
  ASSERT_TRUE(WriteSettings(settings, host.Values())) << "the effect's parameters are not all there";
}

// Parameter values a test sets on top of the defaults DefineParams stored.
inline void SetColour(Host& host, ParamSlot slot, Pixel8 colour) {
  host.ParamBySlot(slot)->u.color.value = colour;
}
inline void SetChoice(Host& host, ParamSlot slot, int32_t choice) {
  host.ParamBySlot(slot)->u.popup.value = choice;
}
inline void SetFixed(Host& host, ParamSlot slot, Fixed value) {
  host.ParamBySlot(slot)->u.slider.value = value;
}
inline void SetMatte(Host& host, bool on) {
  host.ParamBySlot(kSlotViewMatte)->u.checkbox.value = on ? 1 : 0;
}

// Every host operation the effect called so far.
inline int TotalCalls(const runtime::CallCounts& c) {
  return c.openStringTable + c.closeStringTable + c.getString + c.addParam + c.newHandle +
         c.disposeHandle + c.copyImage + c.fillImage + c.iterate8 + c.iterate16 + c.formatText +
         c.copyText;
}

template <typename Pixel>
constexpr Depth DepthOf() {
  return sizeof(Pixel) == sizeof(Pixel16) ? Depth::k16 : Depth::k8;
}

template <typename Pixel>
Pixel& At(Image& image, int x, int y) {
  if constexpr (DepthOf<Pixel>() == Depth::k16) {
    return image.At16(x, y);
  } else {
    return image.At8(x, y);
  }
}
template <typename Pixel>
const Pixel& At(const Image& image, int x, int y) {
  return At<Pixel>(const_cast<Image&>(image), x, y);
}

// A frame whose extent is one row holding `pixels`, inside a border of
// `border` pixels one wide, with padded rows: the render must touch the
// extent alone and read each source pixel at its own (x, y).
template <typename Pixel>
Image FrameOf(const std::vector<Pixel>& pixels, Pixel border) {
  const int width = static_cast<int>(pixels.size()) + 2;
  Image image(width, 3, DepthOf<Pixel>(), /*rowPadding=*/24);
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < width; ++x) At<Pixel>(image, x, y) = border;
  }
  for (int i = 0; i < static_cast<int>(pixels.size()); ++i) At<Pixel>(image, i + 1, 1) = pixels[static_cast<std::size_t>(i)];
  image.SetExtent({1, 1, width - 1, 2});
  return image;
}

// An output for `input`: same size, depth and extent, every pixel zero.
inline Image OutputFor(const Image& input) {
  Image output(input.width(), input.height(), input.depth(), 24);
  output.SetExtent(input.buffer()->extent);
  return output;
}

// True when every output pixel outside the extent is still zero.
template <typename Pixel>
bool OutsideExtentUntouched(const Image& output) {
  const Rect& e = output.buffer()->extent;
  for (int y = 0; y < output.height(); ++y) {
    for (int x = 0; x < output.width(); ++x) {
      if (x >= e.left && x < e.right && y >= e.top && y < e.bottom) continue;
      if (!(At<Pixel>(output, x, y) == Pixel{})) return false;
    }
  }
  return true;
}

}  // namespace huevane::test

#endif  // HUEVANE_TESTS_EFFECT_EFFECT_FIXTURE_H
