#include "media/colour_space.h"

#include <algorithm>
#include <cctype>

#include "base/error.h"
#include "media/image_io.h"

namespace huevane::media {
namespace {

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

void Apply(const OIIO::ColorProcessorHandle& colour, float* rgba, std::size_t pixels) {
  if (!colour || pixels == 0) return;
  // In rows of at most 2^20 pixels: apply takes an int width.
  for (std::size_t done = 0; done < pixels;) {
    const std::size_t count = std::min<std::size_t>(pixels - done, std::size_t{1} << 20);
    colour->apply(rgba + 4 * done, static_cast<int>(count), 1, 3, sizeof(float), 4 * sizeof(float),
                  static_cast<OIIO::stride_t>(4 * sizeof(float) * count));
    done += count;
  }
}

}  // namespace

ColourSpace::ColourSpace(const OIIO::ImageSpec& spec, const std::string& format, const std::string& chosen,
                         const std::string& config) {
  // A PNM file states no colour space: what its reader names is a guess,
  // and the file is read as the default.
  const std::string own = format == "pnm" ? std::string() : std::string(spec.get_string_attribute("oiio:ColorSpace"));
  name_ = !chosen.empty() ? chosen
          : !own.empty()  ? own
          : (format == "openexr" || format == "hdr") ? "linear"
                                                      : kWorkingSpace;
  if (Lower(name_) == Lower(kWorkingSpace)) return;
  OIIO::ColorConfig colours(config);
  if (!config.empty() && colours.has_error())
    throw Error(ErrorKind::kInvalidArgument, "--colorconfig " + config + ": " + colours.geterror());
  colours.geterror();
  OIIO::ColorProcessorHandle to = colours.createColorProcessor(name_, kWorkingSpace);
  OIIO::ColorProcessorHandle from = colours.createColorProcessor(kWorkingSpace, name_);
  if (!to || !from) {
    const std::string known = [&] {
      std::string list;
      for (const std::string& space : colours.getColorSpaceNames()) list += (list.empty() ? "" : ", ") + space;
      return list;
    }();
    if (!chosen.empty())
      throw Error(ErrorKind::kInvalidArgument, "--colorspace " + chosen + ": not a colour space of the configuration (" +
                                     known + ")");
    Warn("the colour space '" + name_ + "' of the input is not known (" + known + "); it is read as sRGB");
    name_ = kWorkingSpace;
    return;
  }
  toWorking_ = std::move(to);
  fromWorking_ = std::move(from);
}

ColourSpace::~ColourSpace() = default;
ColourSpace::ColourSpace(ColourSpace&&) noexcept = default;
ColourSpace& ColourSpace::operator=(ColourSpace&&) noexcept = default;

void ColourSpace::ToWorking(float* rgba, std::size_t pixels) const { Apply(toWorking_, rgba, pixels); }
void ColourSpace::FromWorking(float* rgba, std::size_t pixels) const { Apply(fromWorking_, rgba, pixels); }

}  // namespace huevane::media
