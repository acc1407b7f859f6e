/*
 * Builds, copies and moves images whose pixel bytes and descriptive record must agree. The record
 * points into the byte vector, so each constructor and assignment ends by refreshing that pointer
 * through Repoint. Moves also reset the source's storage and record together, leaving it empty.
 */
#include "runtime/host.h"

#include <stdexcept>
#include <utility>

namespace huevane::runtime {

Image::Image(int width, int height, Depth depth, int rowPadding) {
  if (width < 0 || height < 0 || rowPadding < 0) throw std::invalid_argument("negative image size");
  const std::size_t pixel = PixelBytes(depth);
  // Rounds up to whole pixels: with 8-byte pixels, a padding of 5 becomes (5 + 7) / 8 * 8 = 8.
  const std::size_t padding = (static_cast<std::size_t>(rowPadding) + pixel - 1) / pixel * pixel;
  const std::size_t rowBytes = static_cast<std::size_t>(width) * pixel + padding;
  storage_.assign(rowBytes * static_cast<std::size_t>(height), std::byte{0});
  buffer_.hostRowBytes = static_cast<int64_t>(rowBytes);
  buffer_.flags = depth == Depth::k16 ? uint32_t{kImageFlag16Bit} : 0u;
  buffer_.hostWidth = width;
  buffer_.hostHeight = height;
  buffer_.extent = {0, 0, width, height};
  Repoint();
}

// The copied record still holds the other image's pixel address until Repoint replaces it.
Image::Image(const Image& other) : storage_(other.storage_), buffer_(other.buffer_) { Repoint(); }

Image& Image::operator=(const Image& other) {
  if (this != &other) {
    storage_ = other.storage_;
    buffer_ = other.buffer_;
    Repoint();
  }
  return *this;
}

Image::Image(Image&& other) noexcept
    : storage_(std::move(other.storage_)), buffer_(other.buffer_) {
  other.storage_.clear();
  other.buffer_ = ImageBuffer{};
  Repoint();
}

Image& Image::operator=(Image&& other) noexcept {
  if (this != &other) {
    storage_ = std::move(other.storage_);
    buffer_ = other.buffer_;
    other.storage_.clear();
    other.buffer_ = ImageBuffer{};
    other.Repoint();
    Repoint();
  }
  return *this;
}

void Image::Repoint() { buffer_.hostPixels = storage_.empty() ? nullptr : storage_.data(); }

}  // namespace huevane::runtime
