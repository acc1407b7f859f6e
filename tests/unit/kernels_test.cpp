// Unit tests of the pixel kernels, with contexts derived from parameter
// values as a render derives them.
#include "colour/kernels.h"

#include <gtest/gtest.h>

#include "colour/change_context.h"
#include "tests/unit/default_settings.h"
#include "tests/support/kernel_examples.h"
#include "tests/support/pixel_compare.h"

namespace huevane {
namespace {

using test_support::BlackToWhite;
using test_support::kDefaultSettings;
using test_support::Matte;
using test_support::RedToBlue;
using test_support::ToPixel;

// Runs one kernel on a single pixel at position 0, 0 and returns what it wrote. The source arrives
// by value, so the caller's pixel is out of reach, and the copy taken first shows whether the
// kernel wrote to its input.
template <typename Pixel, typename Kernel>
Pixel RunKernel(const ChangeContext& context, Kernel kernel, Pixel source) {
  const Pixel before = source;
  // Four different non-zero values, so a channel the kernel fails to write is unlikely to pass for
  // a result.
  Pixel destination{1, 2, 3, 4};
  // The kernels take a pointer to a non-const context. Callers here pass const objects, so a
  // kernel must only read its context: writing through this pointer would be undefined.
  kernel(const_cast<ChangeContext*>(&context), 0, 0, &source, &destination);
  EXPECT_EQ(source, before) << "source written";
  return destination;
}

TEST(Kernels, ExamplesTableDefaultsAreTheParameterTables) {
  const ChangeSettings table = DefaultSettings();
  const ChangeSettings& examples = kDefaultSettings;
  EXPECT_EQ(table.from, examples.from);
  EXPECT_EQ(table.to, examples.to);
  EXPECT_EQ(table.change, examples.change);
  EXPECT_EQ(table.changeBy, examples.changeBy);
  EXPECT_EQ(table.hueTolerance, examples.hueTolerance);
  EXPECT_EQ(table.lightnessTolerance, examples.lightnessTolerance);
  EXPECT_EQ(table.saturationTolerance, examples.saturationTolerance);
  EXPECT_EQ(table.softness, examples.softness);
  EXPECT_EQ(table.viewMatte, examples.viewMatte);
}

// Each row picks its depth with deep and its kernel with viewMatte; the context must be made for
// the same pixel type as the kernel that reads it.
TEST(Kernels, WorkedExamples) {
  for (const test_support::KernelExample& example : test_support::kKernelExamples) {
    SCOPED_TRACE(example.name);
    const ChangeSettings& s = example.settings;
    if (example.deep) {
      const ChangeContext context = MakeChangeContext<Pixel16>(s);
      EXPECT_EQ(RunKernel(context, s.viewMatte ? MattePixel16 : ChangePixel16, ToPixel<Pixel16>(example.source)),
                ToPixel<Pixel16>(example.expected));
    } else {
      const ChangeContext context = MakeChangeContext<Pixel8>(s);
      EXPECT_EQ(RunKernel(context, s.viewMatte ? MattePixel8 : ChangePixel8, ToPixel<Pixel8>(example.source)),
                ToPixel<Pixel8>(example.expected));
    }
  }
}

// With alpha 0 both kernels must hand the pixel on unaltered, hidden colour included, whatever the
// settings.
TEST(Kernels, TransparentSourceCopiedBitForBit) {
  ChangeSettings allComponents = BlackToWhite();
  allComponents.change = kChangeAll;
  allComponents.changeBy = kChangeByTransforming;
  const ChangeSettings settings[] = {RedToBlue(), Matte(RedToBlue()), kDefaultSettings,
                                     allComponents};
  const Pixel8 sources8[] = {{0, 240, 30, 20}, {0, 255, 0, 0}, {0, 0, 0, 0}, {0, 128, 128, 128}};
  // Colour values under zero alpha, one of them above the 16-bit full scale of 32768: clamping
  // would turn 65535 into 32768 and fail.
  const Pixel16 sources16[] = {
      {0, 8000, 8000, 8000}, {0, 65535, 1, 32768}, {0, 0, 0, 0}, {0, 32768, 16384, 0}};
  for (const ChangeSettings& s : settings) {
    ChangeContext context8 = MakeChangeContext<Pixel8>(s);
    ChangeContext context16 = MakeChangeContext<Pixel16>(s);
    for (const Pixel8& source : sources8) {
      for (PixelFunc8 kernel : {PixelFunc8{ChangePixel8}, PixelFunc8{MattePixel8}}) {
        Pixel8 input = source;
        // No source has a channel of 9, so any channel left unwritten fails the comparison.
        Pixel8 destination{9, 9, 9, 9};
        kernel(&context8, 0, 0, &input, &destination);
        EXPECT_EQ(destination, source);
      }
    }
    for (const Pixel16& source : sources16) {
      for (PixelFunc16 kernel : {PixelFunc16{ChangePixel16}, PixelFunc16{MattePixel16}}) {
        Pixel16 input = source;
        Pixel16 destination{9, 9, 9, 9};
        kernel(&context16, 0, 0, &input, &destination);
        EXPECT_EQ(destination, source);
      }
    }
  }
}

}  // namespace
}  // namespace huevane
