#include "media/still_image.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "base/error.h"
#include "media/colour_space.h"

namespace huevane::media {
namespace {

using runtime::Depth;
using runtime::Image;

// ---- Samples ---------------------------------------------------------------

// A float stored as a sample of `type`: integers rounded to nearest and
// clamped to their range.
void Store(float value, std::byte* at, OIIO::TypeDesc type) {
  switch (type.basetype) {
    case OIIO::TypeDesc::UINT8: {
      const float v = value > 0 ? std::min(value, 1.0f) : 0.0f;
      *at = static_cast<std::byte>(std::lround(v * 255.0f));
      return;
    }
    case OIIO::TypeDesc::UINT16: {
      const float v = value > 0 ? std::min(value, 1.0f) : 0.0f;
      const auto s = static_cast<uint16_t>(std::lround(v * 65535.0f));
      std::memcpy(at, &s, sizeof s);
      return;
    }
    case OIIO::TypeDesc::FLOAT:
      std::memcpy(at, &value, sizeof value);
      return;
    default:
      OIIO::convert_pixel_values(OIIO::TypeFloat, &value, type, at, 1);
      return;
  }
}

uint16_t LoadInteger(const std::byte* at, OIIO::TypeDesc type) {
  if (type == OIIO::TypeUInt8) return std::to_integer<uint16_t>(*at);
  uint16_t v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

void StoreInteger(uint16_t value, std::byte* at, OIIO::TypeDesc type) {
  if (type == OIIO::TypeUInt8) {
    *at = static_cast<std::byte>(value);
    return;
  }
  std::memcpy(at, &value, sizeof value);
}

// A working value in 0..1 on the host's scale, rounded to nearest (NaN and
// values below 0 are 0).
uint16_t Quantise(float value, int scale) {
  const float v = value > 0 ? std::min(value, 1.0f) : 0.0f;
  return static_cast<uint16_t>(std::lround(v * static_cast<float>(scale)));
}

// ---- Layout ------------------------------------------------------------------

// The channels the effect renders, by index into the part's channels.
struct Layout {
  int red = 0, green = 1, blue = 2;
  int alpha = -1;  // none: opaque
};

int ChannelNamed(const OIIO::ImageSpec& spec, const std::string& name) {
  for (int c = 0; c < spec.nchannels; ++c)
    if (spec.channel_name(c) == name) return c;
  return -1;
}

// The layers of a part: the prefixes "NAME." of channels NAME.R, NAME.G
// and NAME.B.
std::vector<std::string> Layers(const OIIO::ImageSpec& spec) {
  std::vector<std::string> layers;
  for (int c = 0; c < spec.nchannels; ++c) {
    const std::string name = spec.channel_name(c);
    if (name.size() < 3 || !name.ends_with(".R")) continue;
    const std::string layer = name.substr(0, name.size() - 2);
    if (ChannelNamed(spec, layer + ".G") >= 0 && ChannelNamed(spec, layer + ".B") >= 0 &&
        std::find(layers.begin(), layers.end(), layer) == layers.end())
      layers.push_back(layer);
  }
  return layers;
}

// The default layer is R, G, B (and A); a file without them renders its
// first layer; a file without layers its first three channels and the
// alpha its header names.
Layout FindLayout(const OIIO::ImageSpec& spec, const std::string& layer) {
  auto named = [&](const std::string& prefix) -> std::optional<Layout> {
    Layout layout{ChannelNamed(spec, prefix + "R"), ChannelNamed(spec, prefix + "G"),
                  ChannelNamed(spec, prefix + "B"), ChannelNamed(spec, prefix + "A")};
    if (layout.red < 0 || layout.green < 0 || layout.blue < 0) return std::nullopt;
    return layout;
  };
  const std::vector<std::string> layers = Layers(spec);
  if (!layer.empty()) {
    if (auto layout = named(layer + ".")) return *layout;
    std::string known;
    for (const std::string& name : layers) known += (known.empty() ? "" : ", ") + name;
    throw Error(ErrorKind::kInvalidArgument, "--layer " + layer + ": no channels " + layer + ".R, " + layer + ".G and " +
                                   layer + ".B (layers: " + (known.empty() ? "none" : known) + ")");
  }
  if (auto layout = named("")) {
    if (layout->alpha < 0 && spec.alpha_channel >= 0 && spec.alpha_channel != layout->red &&
        spec.alpha_channel != layout->green && spec.alpha_channel != layout->blue)
      layout->alpha = spec.alpha_channel;
    return *layout;
  }
  if (!layers.empty()) return *named(layers.front() + ".");
  Layout layout;
  if (spec.alpha_channel >= 3) layout.alpha = spec.alpha_channel;
  return layout;
}

int ChosenPart(const FileImage& in, const std::string& part) {
  if (part.empty()) return 0;
  int index = -1;
  auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), index);
  const int count = static_cast<int>(in.parts.size());
  if (error == std::errc() && end == part.data() + part.size() && index >= 0 && index < count) return index;
  std::string names;
  for (int i = 0; i < count; ++i) {
    const std::string name = in.parts[static_cast<std::size_t>(i)].spec.get_string_attribute("oiio:subimagename");
    if (!name.empty() && name == part) return i;
    names += (i ? ", " : "") + std::to_string(i) + (name.empty() ? "" : " (" + name + ")");
  }
  throw Error(ErrorKind::kInvalidArgument, "--part " + part + ": the input has no such part (its parts: " + names + ")");
}

std::string PartName(const FileImage& in, std::size_t i) {
  const std::string name = in.parts[i].spec.get_string_attribute("oiio:subimagename");
  return name.empty() ? "part " + std::to_string(i) : "'" + name + "'";
}

std::string FormatTitle(const std::string& format) {
  if (format == "openexr") return "OpenEXR";
  if (format == "jpeg2000") return "JPEG 2000";
  std::string title = format;
  std::transform(title.begin(), title.end(), title.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return title;
}

// ---- Orientation -------------------------------------------------------------

// The EXIF orientation (1 to 8; 1 for none or a value out of range).
int Orientation(const OIIO::ImageSpec& spec) {
  const int orientation = spec.get_int_attribute("Orientation", 1);
  return orientation >= 1 && orientation <= 8 ? orientation : 1;
}

// The stored pixel shown at (x, y) of the displayed picture, for stored
// size width x height.
std::pair<int, int> StoredPixel(int orientation, int width, int height, int x, int y) {
  switch (orientation) {
    case 2: return {width - 1 - x, y};
    case 3: return {width - 1 - x, height - 1 - y};
    case 4: return {x, height - 1 - y};
    case 5: return {y, x};
    case 6: return {y, height - 1 - x};
    case 7: return {width - 1 - y, height - 1 - x};
    case 8: return {width - 1 - y, x};
    default: return {x, y};
  }
}

// `stored` as a viewer shows it.
Image Displayed(const Image& stored, int orientation) {
  if (orientation == 1) return stored;
  const bool turned = orientation >= 5;
  const int width = turned ? stored.height() : stored.width();
  const int height = turned ? stored.width() : stored.height();
  Image shown(width, height, stored.depth());
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const auto [sx, sy] = StoredPixel(orientation, stored.width(), stored.height(), x, y);
      if (stored.depth() == Depth::k8)
        shown.At8(x, y) = stored.At8(sx, sy);
      else
        shown.At16(x, y) = stored.At16(sx, sy);
    }
  }
  return shown;
}

// ---- The conversion to the host's layout and back ----------------------------

class Converter {
 public:
  Converter(const FileImage& in, const ImagePart& part, const StillOptions& options)
      : part_(part),
        layout_(FindLayout(part.spec, options.layer)),
        space_(part.spec, in.format, options.colourSpace, options.colourConfig),
        depth_(options.depth.value_or(part.type.size() > 1 ? Depth::k16 : Depth::k8)) {
    if (layout_.alpha >= 0) {
      premultiplied_ = options.alpha == AlphaMode::kPremultiplied ||
                       (options.alpha == AlphaMode::kFile &&
                        (in.format == "openexr" ||
                         (in.format == "tiff" && part.spec.get_int_attribute("oiio:UnassociatedAlpha", 0) == 0)));
    }
    integer_ = (part.type == OIIO::TypeUInt8 || part.type == OIIO::TypeUInt16) && !premultiplied_ &&
               space_.identity();
  }

  Depth depth() const { return depth_; }
  const Layout& layout() const { return layout_; }
  int scale() const { return depth_ == Depth::k8 ? 255 : 32768; }

  // Rows [top, top + host.height()) into `host`; `working` gets each
  // pixel's straight working colour and alpha (4 floats), `scales` its
  // scale (see still_image.h).
  void ToHost(int top, Image& host, std::vector<float>& working, std::vector<float>& scales) const {
    const int width = host.width(), rows = host.height();
    const std::size_t count = static_cast<std::size_t>(width) * rows;
    const OIIO::TypeDesc type = part_.type;
    const std::size_t sample = type.size(), pixelBytes = part_.pixelBytes();
    if (integer_) {
      const bool eight = type == OIIO::TypeUInt8;
      for (int y = 0; y < rows; ++y) {
        const std::byte* pixel = part_.Row(top + y);
        for (int x = 0; x < width; ++x, pixel += pixelBytes) {
          auto at = [&](int c) { return LoadInteger(pixel + sample * static_cast<std::size_t>(c), type); };
          const uint16_t r = at(layout_.red), g = at(layout_.green), b = at(layout_.blue);
          const uint16_t a = layout_.alpha >= 0 ? at(layout_.alpha) : (eight ? 255 : 65535);
          if (depth_ == Depth::k8) {
            auto to8 = [&](uint16_t v) { return eight ? static_cast<uint8_t>(v) : FileTo8(v); };
            host.At8(x, y) = {to8(a), to8(r), to8(g), to8(b)};
          } else {
            auto to16 = [&](uint16_t v) { return FileToHost16(eight ? static_cast<uint16_t>(v * 257) : v); };
            host.At16(x, y) = {to16(a), to16(r), to16(g), to16(b)};
          }
        }
      }
      return;
    }
    working.resize(4 * count);
    scales.resize(count);
    const int channels = part_.spec.nchannels;
    std::vector<float> row(static_cast<std::size_t>(width) * channels);
    for (int y = 0; y < rows; ++y) {
      // Integers normalised to 0..1, floats as they are.
      OIIO::convert_pixel_values(type, part_.Row(top + y), OIIO::TypeFloat, row.data(), width * channels);
      const float* pixel = row.data();
      float* w = working.data() + 4 * static_cast<std::size_t>(y) * width;
      for (int x = 0; x < width; ++x, pixel += channels, w += 4) {
        w[0] = pixel[layout_.red];
        w[1] = pixel[layout_.green];
        w[2] = pixel[layout_.blue];
        w[3] = layout_.alpha >= 0 ? pixel[layout_.alpha] : 1.0f;
        if (premultiplied_ && w[3] > 0)
          for (int c = 0; c < 3; ++c) w[c] /= w[3];
      }
    }
    space_.ToWorking(working.data(), count);
    const int full = scale();
    for (std::size_t i = 0; i < count; ++i) {
      float* w = working.data() + 4 * i;
      const float largest = std::max({w[0], w[1], w[2]});
      const float s = largest > 1.0f ? largest : 1.0f;
      scales[i] = s;
      const uint16_t a = Quantise(w[3], full), r = Quantise(w[0] / s, full), g = Quantise(w[1] / s, full),
                     b = Quantise(w[2] / s, full);
      const int x = static_cast<int>(i % static_cast<std::size_t>(width));
      const int y = static_cast<int>(i / static_cast<std::size_t>(width));
      if (depth_ == Depth::k8)
        host.At8(x, y) = {static_cast<uint8_t>(a), static_cast<uint8_t>(r), static_cast<uint8_t>(g),
                          static_cast<uint8_t>(b)};
      else
        host.At16(x, y) = {a, r, g, b};
    }
  }

  // Merges the rendered rows into `band` (a copy of the part's rows
  // [top, top + rendered.height())): pixels the render changed take its
  // result, every other sample stays as read.
  void Merge(const Image& given, const Image& rendered, const std::vector<float>& working,
             const std::vector<float>& scales, std::byte* band) const {
    const int width = given.width(), rows = given.height();
    const OIIO::TypeDesc type = part_.type;
    const std::size_t sample = type.size(), pixelBytes = part_.pixelBytes();
    const bool eight = depth_ == Depth::k8;
    auto channels = [&](int x, int y, bool output) -> std::array<uint16_t, 4> {
      const Image& image = output ? rendered : given;
      if (eight) {
        const Pixel8 p = image.At8(x, y);
        return {p.red, p.green, p.blue, p.alpha};
      }
      const Pixel16 p = image.At16(x, y);
      return {p.red, p.green, p.blue, p.alpha};
    };
    const int colour[3] = {layout_.red, layout_.green, layout_.blue};
    // The changed pixels' results, converted back together.
    std::vector<std::size_t> changed;
    std::vector<float> results;
    for (int y = 0; y < rows; ++y) {
      for (int x = 0; x < width; ++x) {
        const auto before = channels(x, y, false), after = channels(x, y, true);
        if (before == after) continue;
        const std::size_t i = static_cast<std::size_t>(y) * width + x;
        std::byte* pixel = band + i * pixelBytes;
        auto at = [&](int c) { return pixel + sample * static_cast<std::size_t>(c); };
        if (integer_) {
          for (int c = 0; c < 4; ++c) {
            if (before[static_cast<std::size_t>(c)] == after[static_cast<std::size_t>(c)]) continue;
            const int channel = c < 3 ? colour[c] : layout_.alpha;
            if (channel < 0) continue;
            const uint16_t v = after[static_cast<std::size_t>(c)];
            const uint16_t file = eight ? static_cast<uint16_t>(v * 257) : HostToFile16(v);
            StoreInteger(type == OIIO::TypeUInt8 ? FileTo8(file) : file, at(channel), type);
          }
          continue;
        }
        if (premultiplied_ && working[4 * i + 3] <= 0) continue;  // alpha 0 passes through
        // Channels the render left alone keep their working value.
        const float full = static_cast<float>(scale());
        changed.push_back(i);
        for (std::size_t c = 0; c < 3; ++c)
          results.push_back(before[c] == after[c] ? working[4 * i + c]
                                                  : static_cast<float>(after[c]) / full * scales[i]);
        results.push_back(before[3] == after[3] ? working[4 * i + 3] : static_cast<float>(after[3]) / full);
      }
    }
    if (integer_ || changed.empty()) return;
    space_.FromWorking(results.data(), changed.size());
    for (std::size_t k = 0; k < changed.size(); ++k) {
      const std::size_t i = changed[k];
      const int x = static_cast<int>(i % static_cast<std::size_t>(width));
      const int y = static_cast<int>(i / static_cast<std::size_t>(width));
      const auto before = channels(x, y, false), after = channels(x, y, true);
      std::byte* pixel = band + i * pixelBytes;
      const float* r = results.data() + 4 * k;
      const bool alphaChanged = layout_.alpha >= 0 && before[3] != after[3];
      // A channel the render left alone keeps its sample, unless the
      // conversion mixes channels or its premultiplying alpha changed.
      const bool all = space_.crosstalk() || (premultiplied_ && alphaChanged);
      for (std::size_t c = 0; c < 3; ++c)
        if (all || before[c] != after[c])
          Store(premultiplied_ ? r[c] * r[3] : r[c], pixel + sample * static_cast<std::size_t>(colour[c]), type);
      if (alphaChanged) Store(r[3], pixel + sample * static_cast<std::size_t>(layout_.alpha), type);
    }
  }

 private:
  const ImagePart& part_;
  Layout layout_;
  ColourSpace space_;
  Depth depth_;
  bool premultiplied_ = false;
  bool integer_ = false;  // integer samples used as they are: exact integer conversions
};

// ---- The sheet ---------------------------------------------------------------

// Three panels (input, result, matte) in stored orientation, filled by
// nearest samples as the bands go by.
class Sheet {
 public:
  Sheet(int width, int height, int orientation, int limit, Depth depth) : width_(width), height_(height) {
    const int shownWidth = orientation >= 5 ? height : width;
    const double factor = shownWidth > limit ? static_cast<double>(limit) / shownWidth : 1.0;
    panelWidth_ = std::max(1, static_cast<int>(std::lround(width * factor)));
    panelHeight_ = std::max(1, static_cast<int>(std::lround(height * factor)));
    for (Image& panel : panels_) panel = Image(panelWidth_, panelHeight_, depth);
  }

  // Takes the panels' rows whose source lies in rows [top, top + rows).
  void Take(int top, const Image& input, const Image& result, const Image& matte) {
    const Image* sources[] = {&input, &result, &matte};
    for (int py = 0; py < panelHeight_; ++py) {
      const int sy = static_cast<int>(int64_t{py} * height_ / panelHeight_);
      if (sy < top || sy >= top + input.height()) continue;
      for (int p = 0; p < 3; ++p) {
        for (int px = 0; px < panelWidth_; ++px) {
          const int sx = static_cast<int>(int64_t{px} * width_ / panelWidth_);
          if (input.depth() == Depth::k8)
            panels_[p].At8(px, py) = sources[p]->At8(sx, sy - top);
          else
            panels_[p].At16(px, py) = sources[p]->At16(sx, sy - top);
        }
      }
    }
  }

  Image Compose(int orientation) const {
    const Image shown[] = {Displayed(panels_[0], orientation), Displayed(panels_[1], orientation),
                           Displayed(panels_[2], orientation)};
    const Image* order[] = {&shown[0], &shown[1], &shown[2]};
    return SideBySide(order);
  }

 private:
  int width_, height_, panelWidth_ = 1, panelHeight_ = 1;
  Image panels_[3];
};

// ---- Output ------------------------------------------------------------------

// The written part: its header, and the part's channels in its order.
struct WrittenPart {
  OIIO::ImageSpec spec;
  std::vector<int> channels;  // empty: every channel, as held
  OIIO::TypeDesc narrowed = OIIO::TypeUnknown;  // an integer type narrower than the samples, if stored in one
  std::string loss;                             // the warning when a sample does not survive it
};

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
  for (int c = 0; c < part.spec.nchannels; ++c) {
    if (std::find(written.channels.begin(), written.channels.end(), c) != written.channels.end()) continue;
    left += (left.empty() ? "" : ", ") + std::string(part.spec.channel_name(c));
  }
  if (!left.empty())
    Warn(target + ": " + FormatTitle(format) + " holds colour" + (formatAlpha ? " and alpha" : "") +
         " only; channels " + left + " are not written (an .exr OUT keeps them)");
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

}  // namespace

std::pair<int, int> DisplayedSize(const FileImage& in, const StillOptions& options) {
  const OIIO::ImageSpec& spec = in.parts[static_cast<std::size_t>(ChosenPart(in, options.part))].spec;
  if (Orientation(spec) >= 5) return {spec.height, spec.width};
  return {spec.width, spec.height};
}

Pixel8 PickColour(const FileImage& in, int x, int y, const StillOptions& options) {
  const ImagePart& stored = in.parts[static_cast<std::size_t>(ChosenPart(in, options.part))];
  std::optional<ImagePart> expanded;
  if (stored.spec.nchannels < 3) expanded.emplace(ExpandGrey(stored));
  const ImagePart& part = expanded ? *expanded : stored;
  const auto [sx, sy] = StoredPixel(Orientation(part.spec), part.spec.width, part.spec.height, x, y);
  // The one row, converted at 8 bits as the effect would see it.
  StillOptions eight = options;
  eight.depth = Depth::k8;
  const Converter converter(in, part, eight);
  Image row(part.spec.width, 1, Depth::k8);
  std::vector<float> working, scales;
  converter.ToHost(sy, row, working, scales);
  Pixel8 colour = row.At8(sx, 0);
  colour.alpha = 255;
  return colour;
}

Image WorkingImage(const FileImage& in, const StillOptions& options) {
  const ImagePart& stored = in.parts[static_cast<std::size_t>(ChosenPart(in, options.part))];
  std::optional<ImagePart> expanded;
  if (stored.spec.nchannels < 3) expanded.emplace(ExpandGrey(stored));
  const ImagePart& part = expanded ? *expanded : stored;
  const Converter converter(in, part, options);
  Image image(part.spec.width, part.spec.height, converter.depth());
  std::vector<float> working, scales;
  converter.ToHost(0, image, working, scales);
  return Displayed(image, Orientation(part.spec));
}

void RenderImageTo(OutputFile& out, const FileImage& in, const StillRenderer& render, const StillOptions& options) {
  const int chosen = ChosenPart(in, options.part);
  // A grey part renders (and is written) as RGB.
  std::optional<ImagePart> expanded;
  if (in.parts[static_cast<std::size_t>(chosen)].spec.nchannels < 3)
    expanded.emplace(ExpandGrey(in.parts[static_cast<std::size_t>(chosen)]));
  const ImagePart& part = expanded ? *expanded : in.parts[static_cast<std::size_t>(chosen)];
  auto partAt = [&](std::size_t i) -> const ImagePart& {
    return i == static_cast<std::size_t>(chosen) ? part : in.parts[i];
  };
  const Converter converter(in, part, options);
  const std::string format = OutputFormat(out.target(), in);
  const bool structured = KeepsStructure(format);

  // What is written: every part where the format keeps structure; else the
  // rendered part alone, which needs --part when there are others.
  std::vector<std::size_t> writtenParts;
  if (structured) {
    for (std::size_t i = 0; i < in.parts.size(); ++i) writtenParts.push_back(i);
  } else {
    writtenParts.push_back(static_cast<std::size_t>(chosen));
    std::string others;
    for (std::size_t i = 0; i < in.parts.size(); ++i)
      if (i != static_cast<std::size_t>(chosen)) others += (others.empty() ? "" : ", ") + PartName(in, i);
    if (!others.empty() && options.part.empty())
      throw Error(ErrorKind::kOutput, "cannot write " + out.target() + ": " + FormatTitle(format) +
                                      " holds one image, and the input has " + std::to_string(in.parts.size()) +
                                      " parts: " + others + " would be lost (write an .exr OUT to keep "
                                      "them, or choose one part with --part)");
    if (!others.empty()) Warn(out.target() + ": only the part chosen is written; " + others + " are not");
  }
  bool formatAlpha = true;
  if (!structured) {
    auto probe = OIIO::ImageOutput::create(format);
    formatAlpha = probe && probe->supports("alpha");
  }
  std::vector<WrittenPart> written;
  std::vector<OIIO::ImageSpec> specs;
  for (std::size_t i : writtenParts) {
    written.push_back(structured ? StructuredPart(partAt(i), format, out.target())
                                 : PlainPart(partAt(i), converter.layout(), format, out.target(), formatAlpha));
    specs.push_back(written.back().spec);
  }
  if (options.sheet && !options.matte) throw Error(ErrorKind::kInternal, "a sheet needs a matte renderer");

  int64_t totalRows = 0, doneRows = 0;
  for (std::size_t i : writtenParts) totalRows += in.parts[i].spec.height;
  if (options.progress) options.progress->Begin("render");
  auto advance = [&](int rows) {
    doneRows += rows;
    if (options.progress)
      options.progress->Update(static_cast<int32_t>(doneRows * 1000 / std::max<int64_t>(1, totalRows)), 0, 1000);
  };

  const int orientation = Orientation(part.spec);
  std::optional<Sheet> sheet;
  if (options.sheet)
    sheet.emplace(part.spec.width, part.spec.height, orientation, options.sheetWidth, converter.depth());

  ImageWriter writer(out, format, specs);
  std::vector<std::byte> band, packed;
  bool lossy = false;
  for (std::size_t k = 0; k < writtenParts.size(); ++k) {
    if (k > 0) writer.NextPart();
    const ImagePart& current = partAt(writtenParts[k]);
    const WrittenPart& layout = written[k];
    const int width = current.spec.width, height = current.spec.height;
    int bandRows = BandRows(width, static_cast<int64_t>(current.pixelBytes()));
    // Tiles are written a whole row of tiles at a time.
    if (const int tile = layout.spec.tile_width > 0 ? std::max(1, layout.spec.tile_height) : 0)
      bandRows = (bandRows + tile - 1) / tile * tile;
    const std::size_t rowBytes = current.pixelBytes() * static_cast<std::size_t>(width);
    if (&current != &part) {
      // Another part: copied untouched.
      for (int top = 0; top < height; top += bandRows) {
        const int rows = std::min(bandRows, height - top);
        writer.WriteRows(top, top + rows, current.type, Pack(current, layout, current.Row(top), rows, packed));
        advance(rows);
      }
      continue;
    }
    Image given, rendered, matte;
    std::vector<float> working, scales;
    for (int top = 0; top < height; top += bandRows) {
      const int rows = std::min(bandRows, height - top);
      if (given.height() != rows) {
        given = Image(width, rows, converter.depth());
        rendered = Image(width, rows, converter.depth());
        if (sheet) matte = Image(width, rows, converter.depth());
      }
      converter.ToHost(top, given, working, scales);
      render(given, rendered);
      if (sheet) {
        options.matte(given, matte);
        sheet->Take(top, given, rendered, matte);
      }
      band.assign(current.Row(top), current.Row(top) + rowBytes * static_cast<std::size_t>(rows));
      converter.Merge(given, rendered, working, scales, band.data());
      const std::byte* samples = Pack(current, layout, band.data(), rows, packed);
      if (layout.narrowed != OIIO::TypeUnknown && !lossy)
        lossy = LosesPrecision(samples, static_cast<std::size_t>(width) * rows * layout.spec.nchannels, current.type,
                               layout.narrowed);
      writer.WriteRows(top, top + rows, current.type, samples);
      advance(rows);
    }
    if (lossy) Warn(layout.loss);
  }
  writer.Finish();

  if (sheet) {
    // The panels are working-space colours, shown as a viewer would.
    FileImage like;
    like.format = in.format;
    like.spec = part.spec;
    like.spec.attribute("Orientation", 1);
    like.spec.attribute("oiio:ColorSpace", std::string(kWorkingSpace));
    like.hasAlpha = converter.layout().alpha >= 0;
    WriteImage(*options.sheet, sheet->Compose(orientation), like);
  }
}

}  // namespace huevane::media
