/*
 * Declares the options that limit or soften where a render changes its input, and merges them with
 * the same keys from a settings file. Parsing writes into the RenderOptions given to
 * AddCompositeOptions, which must therefore outlive the command; CompositeOf reads it afterwards.
 */
#include "cli/composite_options.h"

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
  // A command added without matteAlpha does not know --matte-alpha, so parsing leaves
  // options.matteAlpha as it was.
  if (!matteAlpha) return;
  Flag(render->add_flag("--matte-alpha", options.matteAlpha,
                        "Write the correction matte as the output's alpha (PNG, TIFF, OpenEXR, WebP, TGA, SGI)"))
      ->group(group);
}

media::CompositeOptions CompositeOf(const RenderOptions& options, controls::CompositeKeys& keys) {
  // `keys` is replaced whole, by defaults when no settings file is named, so nothing the caller
  // had in it survives.
  keys = options.settings.empty() ? controls::CompositeKeys{} : controls::ReadCompositeKeys(options.settings);
  controls::CompositeKeys given;
  given.mask = options.mask;
  given.region = options.region;
  given.regionFeather = options.regionFeather;
  given.feather = options.feather;
  // The two flags are copied only when set: an absent flag is not passed on as a stated false.
  if (options.invertMask) given.invertMask = true;
  if (options.matteAlpha) given.matteAlpha = true;
  return media::MergeCompositeKeys(keys, given, options.settings);
}

}  // namespace huevane::cli
