// Samples between the file's scale and the host's, and the first part of a
// file as the host's layout (samples as stored).
#include <algorithm>
#include <cmath>
#include <cstring>

#include "media/image_io.h"

namespace huevane::media {
namespace {

using runtime::Depth;
using runtime::Image;

constexpr std::size_t kSamplesPerPixel = 4;  // red, green, blue, alpha

}  // namespace

// Copies the grey sample into R, G and B as raw bytes, so any sample type passes through
// unconverted. A second channel survives as A only when the spec marks it as alpha; otherwise it
// is dropped and the result has three channels.
ImagePart ExpandGrey(const ImagePart& grey) {
  ImagePart part;
  const bool alpha = grey.spec.nchannels == 2 && grey.spec.alpha_channel == 1;
  part.spec = grey.spec;
  part.type = grey.type;
  part.spec.nchannels = alpha ? 4 : 3;
  part.spec.channelnames = {"R", "G", "B"};
  if (alpha) part.spec.channelnames.push_back("A");
  part.spec.alpha_channel = alpha ? 3 : -1;
  part.spec.z_channel = -1;
  part.spec.channelformats.clear();
  part.spec.format = grey.type;
  const std::size_t sample = grey.type.size(), pixels = static_cast<std::size_t>(grey.spec.width) * grey.spec.height;
  // The channel count and type must be set before this, as part.pixelBytes() gives the new stride:
  // 16-bit grey with alpha grows from 4 to 8 bytes a pixel.
  part.pixels.resize(pixels * part.pixelBytes());
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::byte* from = grey.pixels.data() + i * grey.pixelBytes();
    std::byte* to = part.pixels.data() + i * part.pixelBytes();
    for (int c = 0; c < 3; ++c) std::memcpy(to + sample * static_cast<std::size_t>(c), from, sample);
    if (alpha) std::memcpy(to + 3 * sample, from + sample, sample);
  }
  return part;
}

// Any sample wider than one byte, float included, asks for 16 bits.
Depth FileImage::NaturalDepth() const {
  return spec.format.size() > 1 ? Depth::k16 : Depth::k8;
}

// Maps 0..65535 onto 0..32768. Adding 32767, half the divisor, rounds to nearest, and the largest
// sum, 2147483647, still fits 32 bits.
uint16_t FileToHost16(uint16_t sample) {
  return static_cast<uint16_t>((uint32_t{sample} * 32768 + 32767) / 65535);
}

// The channel must not exceed 32768, since 32769 would wrap to 1 in the cast. Values in range
// survive the trip through FileToHost16: 16384 becomes 32768 and then 16384 again.
uint16_t HostToFile16(uint16_t channel) {
  return static_cast<uint16_t>((uint32_t{channel} * 65535 + 16384) / 32768);
}

// Exact for samples Rgba16 widened from 8 bits; others round to nearest, so 128 gives 0 and 129
// gives 1.
uint8_t FileTo8(uint16_t sample) {
  return static_cast<uint8_t>((uint32_t{sample} * 255 + 32767) / 65535);
}

// Reads the first part only, which must exist, into interleaved RGBA on the file's 0..65535 scale.
// PixelColour and ToHostImage both start from this.
std::vector<uint16_t> Rgba16(const FileImage& image) {
  const ImagePart& part = image.parts.front();
  const int channels = part.spec.nchannels;
  const int alpha = image.hasAlpha ? part.spec.alpha_channel : -1;
  const bool grey = channels < 3;  // grey in channel 0
  const std::size_t pixels = static_cast<std::size_t>(part.spec.width) * part.spec.height;
  std::vector<float> row(static_cast<std::size_t>(channels));
  std::vector<uint16_t> rgba(pixels * kSamplesPerPixel);
  const std::size_t pixelBytes = part.pixelBytes();
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::byte* pixel = part.pixels.data() + i * pixelBytes;
    uint16_t* out = rgba.data() + i * kSamplesPerPixel;
    if (part.type == OIIO::TypeUInt16 || part.type == OIIO::TypeUInt8) {
      const bool wide = part.type == OIIO::TypeUInt16;
      auto at = [&](int c) -> uint16_t {
        if (wide) {
          uint16_t v;
          // Copied rather than cast, as the byte buffer promises no alignment for uint16_t.
          std::memcpy(&v, pixel + 2 * c, 2);
          return v;
        }
        // 257 spreads 8 bits over the full range: 255 * 257 = 65535.
        return static_cast<uint16_t>(std::to_integer<unsigned>(pixel[c]) * 257);
      };
      for (int c = 0; c < 3; ++c) out[c] = at(grey ? 0 : c);
      out[3] = alpha >= 0 ? at(alpha) : 65535;
      continue;
    }
    // All channels are converted, since alpha may sit at any index.
    OIIO::convert_pixel_values(part.type, pixel, OIIO::TypeFloat, row.data(), channels);
    auto scale = [](float v) {
      // The comparison turns NaN into 0 before lround sees it. Values above 1 are clipped, and 0.5
      // becomes 32768.
      return static_cast<uint16_t>(std::lround(std::clamp(v > 0 ? v : 0.0f, 0.0f, 1.0f) * 65535.0f));
    };
    for (int c = 0; c < 3; ++c) out[c] = scale(row[static_cast<std::size_t>(grey ? 0 : c)]);
    out[3] = alpha >= 0 ? scale(row[static_cast<std::size_t>(alpha)]) : 65535;
  }
  return rgba;
}

// Converts the whole image to read one pixel, so it is costly in a loop. x and y must lie inside
// the image.
Pixel8 PixelColour(const FileImage& image, int x, int y) {
  const std::vector<uint16_t> rgba = Rgba16(image);
  const uint16_t* pixel = rgba.data() + (static_cast<std::size_t>(y) * image.width() + x) * kSamplesPerPixel;
  return {255, FileTo8(pixel[0]), FileTo8(pixel[1]), FileTo8(pixel[2])};
}

Image ToHostImage(const FileImage& image, Depth depth) {
  const std::vector<uint16_t> rgba = Rgba16(image);
  Image host(image.width(), image.height(), depth);
  const uint16_t* sample = rgba.data();
  for (int y = 0; y < image.height(); ++y) {
    // The sample pointer moves in step with the row-by-row loops, so their order must not change.
    for (int x = 0; x < image.width(); ++x, sample += kSamplesPerPixel) {
      if (depth == Depth::k8) {
        host.At8(x, y) = {FileTo8(sample[3]), FileTo8(sample[0]), FileTo8(sample[1]),
                          FileTo8(sample[2])};
      } else {
        host.At16(x, y) = {FileToHost16(sample[3]), FileToHost16(sample[0]),
                           FileToHost16(sample[1]), FileToHost16(sample[2])};
      }
    }
  }
  return host;
}

// Needs at least one image, and all must share the first one's height and depth: rows and pixel
// size are taken from it.
Image SideBySide(std::span<const Image* const> images) {
  int width = 0;
  for (const Image* image : images) width += image->width();
  const Image& first = *images.front();
  Image sheet(width, first.height(), first.depth());
  const std::size_t pixelBytes = first.depth() == Depth::k8 ? sizeof(Pixel8) : sizeof(Pixel16);
  for (std::size_t y = 0; y < static_cast<std::size_t>(first.height()); ++y) {
    std::byte* row = sheet.bytes().data() + y * sheet.rowBytes();
    for (const Image* image : images) {
      const std::size_t bytes = pixelBytes * image->width();
      // Each source row is found by its own rowBytes(), while only the pixels' bytes are copied,
      // so row padding stays out of the sheet.
      std::memcpy(row, image->bytes().data() + y * image->rowBytes(), bytes);
      row += bytes;
    }
  }
  return sheet;
}

}  // namespace huevane::media
