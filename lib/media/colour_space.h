// The effect's working space and the conversion of a file's colours to it.
//
// The effect's controls mean what the user sees: From, To and --from-pixel
// are display-referred, sRGB-encoded colours. A file in another colour
// space (a linear-light OpenEXR file, say) is converted to sRGB before the
// effect sees it, in float, with the sRGB curve extended above 1 (linear
// 4.0 is 1.825), and the pixels the effect changed are converted back.
//
// The conversion is worked out from the configuration (OpenImageIO's
// built-in one, or the OpenColorIO config given with --colorconfig) and the
// file's space, whatever their names:
//   - a space named sRGB (in any case) is the display space itself, and
//     the config's own conversions to and from it are used;
//   - a configuration without one reaches the display through its linear
//     reference (the scene_linear role, else the linear or reference role,
//     else a space named linear): the file's space is converted to that,
//     and the sRGB curve applied;
//   - a space OpenImageIO names after a plain gamma ("Gamma2.2", which a PNG
//     file's gAMA chunk gives) is that power curve to linear light, in any
//     configuration that has no space of that name.
#ifndef HUEVANE_MEDIA_COLOUR_SPACE_H
#define HUEVANE_MEDIA_COLOUR_SPACE_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <OpenImageIO/color.h>
#include <OpenImageIO/imageio.h>

namespace huevane::media {

// The name of the working space, in the built-in configuration and in any
// configuration given with --colorconfig.
inline constexpr const char* kWorkingSpace = "sRGB";

// True for the formats whose samples are linear light unless the file says
// otherwise: OpenEXR and Radiance HDR.
bool IsLinearFormat(const std::string& format);

// The sRGB curve, extended beyond 0 to 1: linear light to sRGB-encoded and
// back (straight lines through 0 below the toe, the power curve above 1).
float SrgbEncode(float linear);
float SrgbDecode(float encoded);

class ColourSpace {
 public:
  // The colour space of a file of `format` with header `spec`: `chosen`
  // when not empty (--colorspace), else the file's own (its
  // oiio:ColorSpace; PNM files state none), else linear for OpenEXR and Radiance HDR and sRGB for
  // every other format. `config` is an OpenColorIO config file, or empty
  // for the built-in one (linear, sRGB, Rec709, and default, rgb and RGB,
  // which are linear). Throws Error(ErrorKind::kInvalidArgument) for a
  // chosen space the configuration does not know, and for a configuration
  // from which no display space can be reached; a file's own unknown space
  // is read as sRGB, with a warning.
  ColourSpace(const OIIO::ImageSpec& spec, const std::string& format, const std::string& chosen,
              const std::string& config);
  ~ColourSpace();
  ColourSpace(ColourSpace&&) noexcept;
  ColourSpace& operator=(ColourSpace&&) noexcept;

  const std::string& name() const { return name_; }
  // True when the file's space is the working space: nothing is converted.
  bool identity() const { return toWorking_.empty(); }
  // True when a channel's result depends on the others (a matrix).
  bool crosstalk() const { return crosstalk_; }
  // Converts `pixels` RGBA pixels (4 floats each, alpha untouched) in place.
  // Each pixel's result is of its own samples alone, whatever the span it
  // is converted in; spans may be converted on several threads at once.
  void ToWorking(float* rgba, std::size_t pixels) const;
  void FromWorking(float* rgba, std::size_t pixels) const;

  // One step of a conversion: a processor of the configuration, or a curve
  // of our own applied to each colour channel.
  struct Step {
    OIIO::ColorProcessorHandle processor;  // when set, the step
    enum class Curve { kSrgbEncode, kSrgbDecode, kPower } curve = Curve::kPower;
    float exponent = 1.0f;  // kPower's
  };

 private:
  std::string name_;
  std::vector<Step> toWorking_, fromWorking_;  // empty when identity
  bool crosstalk_ = false;
};

}  // namespace huevane::media

#endif  // HUEVANE_MEDIA_COLOUR_SPACE_H
