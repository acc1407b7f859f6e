// Comparing images in the host's layout: all bytes (row padding included),
// the pixels alone, and a digest of the pixels.
#ifndef HUEVANE_TESTS_SUPPORT_IMAGE_COMPARE_H
#define HUEVANE_TESTS_SUPPORT_IMAGE_COMPARE_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "runtime/host.h"
#include "tests/support/digest.h"

namespace huevane::test_support {

// Bytes of one row's pixels, without the row's padding.
inline std::size_t PixelRowBytes(const runtime::Image& image) {
  const std::size_t pixel =
      image.depth() == runtime::Depth::k8 ? sizeof(Pixel8) : sizeof(Pixel16);
  return static_cast<std::size_t>(image.width()) * pixel;
}

// Every byte the images hold, row padding included.
inline bool SameBytes(const runtime::Image& a, const runtime::Image& b) {
  return std::ranges::equal(a.bytes(), b.bytes());
}

// Same size, depth and pixels; row padding may differ.
inline bool SameImage(const runtime::Image& a, const runtime::Image& b) {
  if (a.width() != b.width() || a.height() != b.height() || a.depth() != b.depth()) return false;
  const std::size_t bytes = PixelRowBytes(a);
  for (int y = 0; y < a.height(); ++y)
    if (std::memcmp(a.Row8(y), b.Row8(y), bytes) != 0) return false;
  return true;
}

// FNV-1a over the pixels of every row, row padding left out.
inline uint64_t PixelDigest(const runtime::Image& image) {
  Fnv1a64 digest;
  const std::size_t bytes = PixelRowBytes(image);
  for (int y = 0; y < image.height(); ++y) digest.Add(image.Row8(y), bytes);
  return digest.value;
}

}  // namespace huevane::test_support

#endif  // HUEVANE_TESTS_SUPPORT_IMAGE_COMPARE_H
