// Several passes of the effect over one image: each pass's values are put in
// the host's records and the effect renders the previous pass's result, at
// the same depth and in the host's layout throughout. Or, with passes from
// the original, every pass renders the input, and each pixel takes the
// result of the pass whose matte is largest there.
#ifndef HUEVANE_MEDIA_PASSES_H
#define HUEVANE_MEDIA_PASSES_H

#include <cstdint>
#include <vector>

#include "controls/settings_file.h"
#include "runtime/host.h"

namespace huevane::media {

using controls::Control;
using controls::SettingsPass;

// Where each pass after the first selects from: the previous pass's result
// (chained), or the input itself.
enum class PassesFrom { kPrevious, kOriginal };

class PassRenderer {
 public:
  // The host, the controls and the passes must outlive the renderer.
  // `passes` holds one or more passes.
  PassRenderer(runtime::Host& host, const std::vector<Control>& controls,
               const std::vector<SettingsPass>& passes);

  // Fills output (the size and depth of input) with every pass applied in
  // order. Returns the effect's first non-zero error code, 0 on success.
  // A single pass is one RenderFrame from input to output.
  int32_t Render(const runtime::Image& input, runtime::Image& output);

  // The union of the passes' mattes: each pass renders its matte of the
  // image it sees (the previous pass's result), and output holds the
  // largest value per channel of every pixel. A single pass is its matte.
  int32_t RenderMatte(const runtime::Image& input, runtime::Image& output);

  // True when Render's result is a matte: the last pass has the effect's
  // matte view on.
  bool RendersMatte();

  // With kOriginal, Render gives each pixel the result of the pass whose
  // matte (its render with the matte view on) is largest at that pixel, the
  // earlier pass on a tie, every pass rendering the input; a pixel no pass
  // selects keeps the input's value. RenderMatte is then the largest of the
  // passes' mattes of the input. kPrevious (the default) chains them.
  void SetPassesFrom(PassesFrom from) { from_ = from; }

  // The frame the passes' values are taken at, counted from 0 of the input:
  // values written as keys (controls/keyframes.h) change with it.
  void SetFrame(int64_t frame) { frame_ = frame; }

 private:
  // `image` re-made, if need be, at the size and depth of `like`.
  static runtime::Image& Fit(runtime::Image& image, const runtime::Image& like);
  int32_t Pass(std::size_t index, bool matte, const runtime::Image& input, runtime::Image& output);
  int32_t RenderFromOriginal(const runtime::Image& input, runtime::Image& output);

  runtime::Host& host_;
  const std::vector<Control>& controls_;
  const std::vector<SettingsPass>& passes_;
  int matteSlot_ = 0;  // the matte view's slot, 0 if the effect has none
  PassesFrom from_ = PassesFrom::kPrevious;
  int64_t frame_ = 0;
  runtime::Image scratch_[2], matte_, best_;  // kept from frame to frame
};

}  // namespace huevane::media

#endif  // HUEVANE_MEDIA_PASSES_H
