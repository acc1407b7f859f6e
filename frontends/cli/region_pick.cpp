/*
 * Turns boxes into plain control values, changing the passes in place. One picture serves all the
 * passes: each box is cropped from it, its median colour becomes From, a requested fit adds
 * tolerances, and the result is laid over the pass.
 */
#include "cli/region_pick.h"

#include <cstdio>
#include <optional>

#include "controls/controls.h"
#include "media/region.h"

namespace huevane::cli {

bool HasRegions(const std::vector<controls::SettingsPass>& passes) {
  for (const controls::SettingsPass& pass : passes)
    if (!pass.fromRegion.empty()) return true;
  return false;
}

void ResolveRegions(std::vector<controls::SettingsPass>& passes, const std::vector<controls::Control>& controls,
                    runtime::Host& host, const std::function<runtime::Image()>& shown, int64_t frame,
                    const std::string& fromOption) {
  // Returning here spares a run without boxes the call to shown(), which for a clip fetches a
  // frame.
  if (!HasRegions(passes)) return;
  const runtime::Image image = shown();
  for (std::size_t i = 0; i < passes.size(); ++i) {
    controls::SettingsPass& pass = passes[i];
    if (pass.fromRegion.empty()) continue;
    const std::string option = i == 0 && !fromOption.empty()
                                   ? "--from-region " + fromOption
                                   : "pass " + std::to_string(i + 1) + ": from-region " + pass.fromRegion;
    const runtime::Image box = media::Crop(image, media::ParseBox(pass.fromRegion, option), option);
    const Pixel8 median = media::MedianColour(box);
    // Room for "#", six hex digits and the null: 255, 128, 0 gives "#ff8000".
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", median.red, median.green, median.blue);
    controls::SettingsPass over{{{std::string(controls::kFromWord), text}}};
    if (pass.fitTolerance) {
      // The fit needs the new From in place, so it gets the pass with `over` applied while that
      // holds From alone.
      const media::FittedTolerances fitted =
          media::FitTolerances(host, controls, controls::Overridden(pass, over, controls), frame, box, option);
      std::string line;
      for (const auto& [word, value] : fitted.values) {
        over.values.emplace_back(word, value);
        line += (line.empty() ? "" : ", ") + word + " " + value;
      }
      // The share is a fraction, cut to a whole percent: 0.987 prints as 98%.
      std::fprintf(stderr, "huevane: %sfitted to %s (%d%% of the box): %s\n",
                   passes.size() > 1 ? ("pass " + std::to_string(i + 1) + ": ").c_str() : "", pass.fromRegion.c_str(),
                   static_cast<int>(fitted.share * 100), line.c_str());
    }
    pass = controls::Overridden(pass, over, controls);
    // Cleared only after the merge, so a throw above leaves this pass its box, though earlier
    // passes are already resolved.
    pass.fromRegion.clear();
    pass.fitTolerance = false;
  }
}

}  // namespace huevane::cli
