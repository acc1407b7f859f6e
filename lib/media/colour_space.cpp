#include "media/colour_space.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include "base/error.h"
#include "media/image_io.h"

namespace huevane::media {
namespace {

using Step = ColourSpace::Step;
using Curve = ColourSpace::Step::Curve;

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool SameName(const std::string& a, const std::string& b) { return Lower(a) == Lower(b); }

Step CurveStep(Curve curve, float exponent = 1.0f) {
  Step step;
  step.curve = curve;
  step.exponent = exponent;
  return step;
}

Step ProcessorStep(OIIO::ColorProcessorHandle processor) {
  Step step;
  step.processor = std::move(processor);
  return step;
}

void Apply(const OIIO::ColorProcessorHandle& colour, float* rgba, std::size_t pixels) {
  // In rows of at most 2^20 pixels: apply takes an int width.
  for (std::size_t done = 0; done < pixels;) {
    const std::size_t count = std::min<std::size_t>(pixels - done, std::size_t{1} << 20);
    colour->apply(rgba + 4 * done, static_cast<int>(count), 1, 3, sizeof(float), 4 * sizeof(float),
                  static_cast<OIIO::stride_t>(4 * sizeof(float) * count));
    done += count;
  }
}

// A power curve, odd about 0 so that values below 0 keep their sign.
float Power(float value, float exponent) {
  return value < 0 ? -std::pow(-value, exponent) : std::pow(value, exponent);
}

void Apply(const std::vector<Step>& steps, float* rgba, std::size_t pixels) {
  if (pixels == 0) return;
  for (const Step& step : steps) {
    if (step.processor) {
      Apply(step.processor, rgba, pixels);
      continue;
    }
    for (std::size_t i = 0; i < pixels; ++i) {
      for (std::size_t c = 0; c < 3; ++c) {
        float& v = rgba[4 * i + c];
        switch (step.curve) {
          case Curve::kSrgbEncode: v = SrgbEncode(v); break;
          case Curve::kSrgbDecode: v = SrgbDecode(v); break;
          case Curve::kPower: v = Power(v, step.exponent); break;
        }
      }
    }
  }
}

// The exponent of a space OpenImageIO names after a plain gamma:
// "Gamma2.2" or "GammaCorrected2.2" (a PNG file's gAMA chunk), else 0. The
// file's own oiio:Gamma, when it has one, is the exact figure the name
// rounds.
float GammaOf(const std::string& name, const OIIO::ImageSpec* own) {
  const std::string lower = Lower(name);
  std::string number;
  for (const char* prefix : {"gammacorrected", "gamma"})
    if (lower.rfind(prefix, 0) == 0) {
      number = lower.substr(std::string(prefix).size());
      break;
    }
  if (number.empty() || number.find_first_not_of("0123456789.") != std::string::npos) return 0;
  char* end = nullptr;
  const float gamma = std::strtof(number.c_str(), &end);
  if (end != number.c_str() + number.size() || !(gamma > 0.0f) || gamma > 10.0f) return 0;
  const float exact = own ? own->get_float_attribute("oiio:Gamma", 0.0f) : 0.0f;
  return exact > 0.0f && std::abs(exact - gamma) < 0.05f ? exact : gamma;
}

// The space of `role` in the configuration, when it is one of its spaces
// (OpenImageIO answers some roles with names of its own).
std::string RoleSpace(const OIIO::ColorConfig& colours, const std::vector<std::string>& spaces,
                      const std::string& role) {
  const char* named = colours.getColorSpaceNameByRole(role);
  if (!named) return {};
  const auto space = std::find(spaces.begin(), spaces.end(), std::string(named));
  return space != spaces.end() ? *space : std::string();
}

// `name` as the configuration names the space: a space of that name (in any
// case), an alias of one, or a role; empty when it knows no such space. In
// OpenImageIO's built-in configuration default, rgb and RGB are linear.
std::string Resolve(const OIIO::ColorConfig& colours, bool builtin, const std::vector<std::string>& spaces,
                    const std::string& name) {
  if (builtin && (name == "default" || SameName(name, "rgb"))) return "linear";
  for (const std::string& space : spaces)
    if (space == name) return space;
  for (const std::string& space : spaces)
    if (SameName(space, name)) return space;
  if (builtin) return {};
  for (const std::string& space : spaces)
    for (const std::string& alias : colours.getAliases(space))
      if (SameName(alias, name)) return space;
  return RoleSpace(colours, spaces, name);
}

// The configuration's linear reference, through which a configuration
// without an sRGB space reaches the display: the space of its scene_linear
// role, else of its linear or reference role, else a space named linear or
// one the configuration knows to be linear; empty when it has none.
std::string LinearReference(const OIIO::ColorConfig& colours, bool builtin, const std::vector<std::string>& spaces) {
  if (builtin) return "linear";
  for (const char* role : {"scene_linear", "linear", "reference"})
    if (std::string space = RoleSpace(colours, spaces, role); !space.empty()) return space;
  for (const std::string& space : spaces)
    if (SameName(space, "linear")) return space;
  for (const std::string& space : spaces)
    if (colours.isColorSpaceLinear(space)) return space;
  return {};
}

}  // namespace

bool IsLinearFormat(const std::string& format) { return format == "openexr" || format == "hdr"; }

float SrgbEncode(float linear) {
  return linear <= 0.0031308f ? 12.92f * linear : 1.055f * std::pow(linear, 1.0f / 2.4f) - 0.055f;
}

float SrgbDecode(float encoded) {
  return encoded <= 0.04045f ? encoded / 12.92f : std::pow((encoded + 0.055f) / 1.055f, 2.4f);
}

ColourSpace::ColourSpace(const OIIO::ImageSpec& spec, const std::string& format, const std::string& chosen,
                         const std::string& config) {
  const std::string own = spec.get_string_attribute("oiio:ColorSpace");
  name_ = !chosen.empty() ? chosen
          : !own.empty()  ? own
          : IsLinearFormat(format) ? "linear"
                                   : kWorkingSpace;
  if (SameName(name_, kWorkingSpace)) return;
  OIIO::ColorConfig colours(config);
  if (!config.empty() && colours.has_error())
    throw Error(ErrorKind::kInvalidArgument, "--colorconfig " + config + ": " + colours.geterror());
  colours.geterror();
  const bool builtin = colours.configname() == "built-in";
  const std::vector<std::string> spaces = colours.getColorSpaceNames();
  const std::string space = Resolve(colours, builtin, spaces, name_);
  const float gamma = space.empty() ? GammaOf(name_, chosen.empty() ? &spec : nullptr) : 0.0f;
  if (space.empty() && gamma == 0.0f) {
    std::string known;
    for (const std::string& name : spaces) known += (known.empty() ? "" : ", ") + name;
    if (!chosen.empty())
      throw Error(ErrorKind::kInvalidArgument,
                  "--colorspace " + chosen + ": not a colour space of the configuration (" + known + ")");
    Warn("the colour space '" + name_ + "' of the input is not known (" + known + "); it is read as sRGB");
    name_ = kWorkingSpace;
    return;
  }
  if (gamma > 0.0f) {
    // A plain gamma: linear light of sRGB's primaries, whatever the
    // configuration.
    toWorking_ = {CurveStep(Curve::kPower, gamma), CurveStep(Curve::kSrgbEncode)};
    fromWorking_ = {CurveStep(Curve::kSrgbDecode), CurveStep(Curve::kPower, 1.0f / gamma)};
    return;
  }
  const auto display = std::find_if(spaces.begin(), spaces.end(),
                                    [](const std::string& s) { return SameName(s, kWorkingSpace); });
  if (display != spaces.end()) {
    if (space == *display) return;
    OIIO::ColorProcessorHandle to = colours.createColorProcessor(space, *display);
    OIIO::ColorProcessorHandle from = colours.createColorProcessor(*display, space);
    colours.geterror();
    if (to && from) {
      crosstalk_ = to->hasChannelCrosstalk();
      toWorking_ = {ProcessorStep(std::move(to))};
      fromWorking_ = {ProcessorStep(std::move(from))};
      return;
    }
  }
  // Through the linear reference, then to the display: the configuration's
  // sRGB space when it has one, else the sRGB curve.
  const std::string linear = LinearReference(colours, builtin, spaces);
  const std::string where = config.empty() ? std::string("the colour configuration") : "--colorconfig " + config;
  if (linear.empty())
    throw Error(ErrorKind::kInvalidArgument,
                where + ": no display space can be reached from '" + name_ +
                    "': the configuration has no sRGB space, and no linear space (a scene_linear role) to "
                    "apply the sRGB curve to");
  auto processor = [&](const std::string& from, const std::string& to) {
    OIIO::ColorProcessorHandle made = colours.createColorProcessor(from, to);
    const std::string why = colours.geterror();
    if (!made)
      throw Error(ErrorKind::kInvalidArgument, where + ": cannot convert '" + from + "' to '" + to + "'" +
                                                   (why.empty() ? std::string() : ": " + why));
    crosstalk_ = crosstalk_ || made->hasChannelCrosstalk();
    return ProcessorStep(std::move(made));
  };
  if (space != linear) {
    toWorking_.push_back(processor(space, linear));
    fromWorking_.push_back(processor(linear, space));
  }
  if (display != spaces.end()) {
    toWorking_.push_back(processor(linear, *display));
    fromWorking_.insert(fromWorking_.begin(), processor(*display, linear));
  } else {
    toWorking_.push_back(CurveStep(Curve::kSrgbEncode));
    fromWorking_.insert(fromWorking_.begin(), CurveStep(Curve::kSrgbDecode));
  }
}

ColourSpace::~ColourSpace() = default;
ColourSpace::ColourSpace(ColourSpace&&) noexcept = default;
ColourSpace& ColourSpace::operator=(ColourSpace&&) noexcept = default;

void ColourSpace::ToWorking(float* rgba, std::size_t pixels) const { Apply(toWorking_, rgba, pixels); }
void ColourSpace::FromWorking(float* rgba, std::size_t pixels) const { Apply(fromWorking_, rgba, pixels); }

}  // namespace huevane::media
