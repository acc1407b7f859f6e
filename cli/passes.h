// Several passes of the effect over one image: each pass's values are put in
// the host's records and the effect renders the previous pass's result, at
// the same depth and in the host's layout throughout.
#ifndef HUEVANE_CLI_PASSES_H
#define HUEVANE_CLI_PASSES_H

#include <cstdint>
#include <vector>

#include "cli/settings_file.h"
#include "standalone/host.h"

namespace huevane::cli {

class PassRenderer {
 public:
  // The host, the controls and the passes must outlive the renderer.
  // `passes` holds one or more passes.
  PassRenderer(standalone::Host& host, const std::vector<Control>& controls,
               const std::vector<SettingsPass>& passes);

  // Fills output (the size and depth of input) with every pass applied in
  // order. Returns the effect's first non-zero error code, 0 on success.
  // A single pass is one RenderFrame from input to output.
  int32_t Render(const standalone::Image& input, standalone::Image& output);

  // The union of the passes' mattes: each pass renders its matte of the
  // image it sees (the previous pass's result), and output holds the
  // largest value per channel of every pixel. A single pass is its matte.
  int32_t RenderMatte(const standalone::Image& input, standalone::Image& output);

 private:
  // `image` re-made, if need be, at the size and depth of `like`.
  static standalone::Image& Fit(standalone::Image& image, const standalone::Image& like);
  int32_t Pass(std::size_t index, bool matte, const standalone::Image& input, standalone::Image& output);

  standalone::Host& host_;
  const std::vector<Control>& controls_;
  const std::vector<SettingsPass>& passes_;
  int matteSlot_ = 0;  // the matte view's slot, 0 if the effect has none
  standalone::Image scratch_[2], matte_;  // kept from frame to frame
};

}  // namespace huevane::cli

#endif  // HUEVANE_CLI_PASSES_H
