#include "cli/composite_options.h"

#include <cmath>

namespace huevane::cli {

void CommandLine::AddCompositeOptions(CLI::App* command, RenderOptions& options, bool matteAlpha) {
  CLI::App* const render = command;
  const char* group = "Masks and regions";
  render->add_option("--mask", options.mask,
                     "Change only where FILE says: its alpha, else its grey level, from 0 (the input kept) to 1 (the "
                     "render); a still, or a clip or image sequence read frame by frame, of the input's size")
      ->type_name("FILE")->group(group);
  Flag(render->add_flag("--invert-mask", options.invertMask, "Change where the mask is 0 rather than 1"))
      ->group(group);
  render->add_option("--region", options.region,
                     "Change only inside rect:X,Y,W,H or ellipse:CX,CY,RX,RY (displayed pixels, as --from-pixel); "
                     "with --mask, both")
      ->type_name("SHAPE")->group(group);
  render->add_option("--region-feather", options.regionFeather,
                     "A soft edge to --region, fading to the input PX pixels outside it (default: 0, a hard edge)")
      ->type_name("PX")->group(group);
  render->add_option("--feather", options.feather,
                     "Soft edges in space: the change blurred by a Gaussian of SIGMA pixels, reaching 4 SIGMA "
                     "(default: 0, none)")
      ->type_name("SIGMA")->group(group);
  if (!matteAlpha) return;
  Flag(render->add_flag("--matte-alpha", options.matteAlpha,
                        "Write the correction matte as the output's alpha (PNG, TIFF, OpenEXR, WebP, TGA, SGI)"))
      ->group(group);
}

namespace {

double Pixels(double value, const std::string& where) {
  if (!std::isfinite(value) || value < 0 || value > media::kMaxFeather)
    throw Usage(where + ": expected a number of pixels from 0 to " +
                std::to_string(static_cast<int>(media::kMaxFeather)));
  return value;
}

std::string Shown(double value) {
  std::string text = std::to_string(value);
  while (text.size() > 1 && text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text;
}

}  // namespace

media::CompositeOptions CompositeOf(const RenderOptions& options, controls::CompositeKeys& keys) {
  keys = options.settings.empty() ? controls::CompositeKeys{} : controls::ReadCompositeKeys(options.settings);
  const std::string file = options.settings + ": ";
  // Where each value came from, for its message.
  std::string maskFrom = "--mask", regionFrom = "--region", regionFeatherFrom = "--region-feather",
              featherFrom = "--feather";
  if (keys.region && !options.region) regionFrom = file + "\"region\"";
  if (keys.regionFeather && !options.regionFeather) regionFeatherFrom = file + "\"region-feather\"";
  if (keys.feather && !options.feather) featherFrom = file + "\"feather\"";
  if (options.mask) keys.mask = options.mask;
  if (options.region) keys.region = options.region;
  if (options.regionFeather) keys.regionFeather = options.regionFeather;
  if (options.feather) keys.feather = options.feather;
  if (options.invertMask) keys.invertMask = true;
  if (options.matteAlpha) keys.matteAlpha = true;

  media::CompositeOptions composite;
  if (keys.mask) {
    if (keys.mask->empty()) throw Usage(maskFrom + ": expected a file");
    composite.mask = *keys.mask;
  }
  composite.invertMask = keys.invertMask.value_or(false);
  if (keys.region) composite.region = media::ParseRegion(*keys.region, regionFrom);
  if (keys.regionFeather)
    composite.regionFeather = Pixels(*keys.regionFeather, regionFeatherFrom + " " + Shown(*keys.regionFeather));
  if (keys.feather) composite.feather = Pixels(*keys.feather, featherFrom + " " + Shown(*keys.feather));
  composite.matteAlpha = keys.matteAlpha.value_or(false);
  if (composite.invertMask && composite.mask.empty()) throw Usage("--invert-mask goes with --mask");
  if (composite.regionFeather > 0 && !composite.region) throw Usage("--region-feather goes with --region");
  return composite;
}

}  // namespace huevane::cli
