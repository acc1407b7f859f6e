// The parts as written: in a format that keeps structure every channel as
// it is, else the rendered colour and alpha in the widest type the format
// stores, with warnings for what is left out or loses precision.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "media/still_internal.h"

namespace huevane::media::internal {
namespace {

// Metadata the written file can no longer claim: MIP-map levels (only the
// full-resolution image is written, and the texture attributes would make
// the writer promise the others) and a digest of the pixels.
void DropStaleMetadata(OIIO::ImageSpec& spec, const std::string& target) {
  if (spec.extra_attribs.contains("textureformat")) {
    Warn(target + ": the input's MIP-map levels are not written, only its full-resolution image");
    for (const char* name : {"textureformat", "wrapmodes", "fovcot", "uvslopes_scale", "oiio:AverageColor",
                             "oiio:ConstantColor"})
      spec.erase_attribute(name);
  }
  spec.erase_attribute("oiio:SHA-1");
}

}  // namespace

// True when some of `count` samples of `type` do not survive being stored
// as `narrowed` (an integer type): outside 0 to 1, or between its steps
// (by more than a hundredth of a step).
bool LosesPrecision(const std::byte* samples, std::size_t count, OIIO::TypeDesc type, OIIO::TypeDesc narrowed) {
  const double steps = narrowed == OIIO::TypeUInt8 ? 255.0 : 65535.0;
  std::vector<float> values(std::min<std::size_t>(count, 4096));
  for (std::size_t done = 0; done < count; done += values.size()) {
    const std::size_t n = std::min(values.size(), count - done);
    OIIO::convert_pixel_values(type, samples + done * type.size(), OIIO::TypeFloat, values.data(), static_cast<int>(n));
    for (std::size_t i = 0; i < n; ++i) {
      const double v = values[i];
      if (!(v >= 0.0 && v <= 1.0)) return true;
      const double step = v * steps;
      if (std::abs(step - std::nearbyint(step)) > 0.01) return true;
    }
  }
  return false;
}

// How the part rendered is written in a format that does not keep
// structure: the rendered colour and alpha, in the widest type the format
// stores; the rest is named in a warning.
WrittenPart PlainPart(const ImagePart& part, const Layout& layout, const std::string& format,
                      const std::string& target, bool formatAlpha) {
  WrittenPart written;
  written.channels = {layout.red, layout.green, layout.blue};
  const bool alpha = layout.alpha >= 0 && formatAlpha;
  if (alpha) written.channels.push_back(layout.alpha);
  std::string left;
  int leftCount = 0;
  for (int c = 0; c < part.spec.nchannels; ++c) {
    if (std::find(written.channels.begin(), written.channels.end(), c) != written.channels.end()) continue;
    left += (left.empty() ? "" : ", ") + std::string(part.spec.channel_name(c));
    ++leftCount;
  }
  if (!left.empty())
    Warn(target + ": " + FormatTitle(format) + " holds colour" + (formatAlpha ? " and alpha" : "") + " only; " +
         (leftCount == 1 ? "channel " + left + " is not written (an .exr OUT keeps it)"
                         : "channels " + left + " are not written (an .exr OUT keeps them)"));
  OIIO::ImageSpec& spec = written.spec = part.spec;
  DropStaleMetadata(spec, target);
  // Channels already in the written order need no packing.
  bool inOrder = static_cast<int>(written.channels.size()) == part.spec.nchannels;
  for (std::size_t c = 0; c < written.channels.size(); ++c) inOrder = inOrder && written.channels[c] == static_cast<int>(c);
  const OIIO::TypeDesc type = StoredType(format, part.type);
  if (type != part.type) {
    const bool floating = part.type.is_floating_point();
    if (floating || type.size() < part.type.size()) {
      written.narrowed = type;
      written.loss = target + ": " + FormatTitle(format) + " stores " + std::to_string(type.size() * 8) +
                     "-bit samples; the input's " + part.type.c_str() + " samples lose precision" +
                     (floating ? " (rounded, and values outside 0 to 1 clipped)" : "");
    }
    spec.erase_attribute("oiio:BitsPerSample");
  }
  spec.x = spec.y = spec.z = spec.full_x = spec.full_y = spec.full_z = 0;
  spec.full_width = spec.width;
  spec.full_height = spec.height;
  spec.depth = spec.full_depth = 1;
  spec.tile_width = spec.tile_height = spec.tile_depth = 0;
  spec.nchannels = static_cast<int>(written.channels.size());
  spec.channelnames = {"R", "G", "B"};
  if (alpha) spec.channelnames.push_back("A");
  spec.alpha_channel = alpha ? 3 : -1;
  spec.z_channel = -1;
  spec.channelformats.clear();
  spec.set_format(type);
  const int sourceBits = part.spec.get_int_attribute("oiio:BitsPerSample", 0);
  SetStoredBits(spec, format, sourceBits);
  // A 10-bit sample is written as its 16-bit value cut to its top 10 bits:
  // the changed samples are rounded to the nearest 10-bit value first.
  if (spec.get_int_attribute("oiio:BitsPerSample", 0) == 10 && type == part.type) written.gridBits = 10;
  if (inOrder) written.channels.clear();
  return written;
}

// A part written with its structure (OpenEXR): every channel with its name
// and type, the windows, the tiling and the metadata.
WrittenPart StructuredPart(const ImagePart& part, const std::string& format, const std::string& target) {
  WrittenPart written;
  written.spec = part.spec;
  OIIO::ImageSpec& spec = written.spec;
  DropStaleMetadata(spec, target);
  if (spec.channelformats.empty()) {
    const OIIO::TypeDesc type = StoredType(format, part.type);
    if (type != part.type) spec.erase_attribute("oiio:BitsPerSample");
    spec.set_format(type);
  } else {
    for (OIIO::TypeDesc& type : spec.channelformats) type = StoredType(format, type);
  }
  return written;
}

void RoundToBits(std::byte* samples, std::size_t count, int bits) {
  const uint32_t top = (uint32_t{1} << bits) - 1;
  for (std::size_t i = 0; i < count; ++i) {
    uint16_t v;
    std::memcpy(&v, samples + 2 * i, sizeof v);
    const uint32_t q = (uint32_t{v} * top + 32767) / 65535;
    v = static_cast<uint16_t>(q << (16 - bits) | q >> (2 * bits - 16));
    std::memcpy(samples + 2 * i, &v, sizeof v);
  }
}

// Rows [top, bottom) of `pixels` (rows of the part) packed into the written
// channels.
const std::byte* Pack(const ImagePart& part, const WrittenPart& written, const std::byte* rows, int count,
                      std::vector<std::byte>& packed) {
  if (written.channels.empty()) return rows;
  const std::size_t sample = part.type.size(), pixelBytes = part.pixelBytes();
  const std::size_t pixels = static_cast<std::size_t>(part.spec.width) * count;
  packed.resize(pixels * written.channels.size() * sample);
  std::byte* out = packed.data();
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::byte* pixel = rows + i * pixelBytes;
    for (int channel : written.channels) {
      std::memcpy(out, pixel + sample * static_cast<std::size_t>(channel), sample);
      out += sample;
    }
  }
  return packed.data();
}

}  // namespace huevane::media::internal
