// The channels and the part a still render takes: the layers of a part,
// the default layer, --layer and --part, and how formats are named in
// messages.
#include <algorithm>
#include <cctype>
#include <charconv>

#include "base/error.h"
#include "media/still_internal.h"

namespace huevane::media::internal {
namespace {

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

}  // namespace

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
  if (name.empty()) return (in.pages ? "page " : "part ") + std::to_string(i);
  return "'" + name + "'";
}

std::string FormatTitle(const std::string& format) {
  if (format == "openexr") return "OpenEXR";
  if (format == "jpeg2000") return "JPEG 2000";
  std::string title = format;
  std::transform(title.begin(), title.end(), title.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return title;
}

}  // namespace huevane::media::internal
