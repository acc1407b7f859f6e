// The effect's working space and the conversion of a file's colours to it.
//
// The effect's controls mean what the user sees: From, To and --from-pixel
// are display-referred, sRGB-encoded colours. A file in another colour
// space (a linear-light OpenEXR file, say) is converted to sRGB before the
// effect sees it, in float, with the sRGB curve extended above 1 (linear
// 4.0 is 1.825), and the pixels the effect changed are converted back.
// The conversion is OpenImageIO's (OpenColorIO's when a config is given).
#ifndef HUEVANE_MEDIA_COLOUR_SPACE_H
#define HUEVANE_MEDIA_COLOUR_SPACE_H

#include <cstddef>
#include <memory>
#include <string>

#include <OpenImageIO/color.h>
#include <OpenImageIO/imageio.h>

namespace huevane::media {

// The name of the working space, in the built-in configuration and in any
// configuration given with --colorconfig.
inline constexpr const char* kWorkingSpace = "sRGB";

class ColourSpace {
 public:
  // The colour space of a file of `format` with header `spec`: `chosen`
  // when not empty (--colorspace), else the file's own (its
  // oiio:ColorSpace; PNM files state none), else linear for OpenEXR and Radiance HDR and sRGB for
  // every other format. `config` is an OpenColorIO config file, or empty
  // for the built-in one (linear, sRGB). Throws Error(ErrorKind::kInvalidArgument) for a
  // chosen space the configuration does not know; a file's own unknown
  // space is read as sRGB, with a warning.
  ColourSpace(const OIIO::ImageSpec& spec, const std::string& format, const std::string& chosen,
              const std::string& config);
  ~ColourSpace();
  ColourSpace(ColourSpace&&) noexcept;
  ColourSpace& operator=(ColourSpace&&) noexcept;

  const std::string& name() const { return name_; }
  // True when the file's space is the working space: nothing is converted.
  bool identity() const { return !toWorking_; }
  // True when a channel's result depends on the others (a matrix).
  bool crosstalk() const { return toWorking_ && toWorking_->hasChannelCrosstalk(); }
  // Converts `pixels` RGBA pixels (4 floats each, alpha untouched) in place.
  void ToWorking(float* rgba, std::size_t pixels) const;
  void FromWorking(float* rgba, std::size_t pixels) const;

 private:
  std::string name_;
  OIIO::ColorProcessorHandle toWorking_, fromWorking_;  // null when identity
};

}  // namespace huevane::media

#endif  // HUEVANE_MEDIA_COLOUR_SPACE_H
