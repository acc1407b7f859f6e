// A patch of the input instead of one pixel: --from-region X,Y,W,H takes
// From as the box's median colour, and --fit-tolerance the smallest hue,
// lightness and saturation tolerances that select the box, found by asking
// the effect itself for its matte of the box.
#ifndef HUEVANE_MEDIA_REGION_H
#define HUEVANE_MEDIA_REGION_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "controls/settings_file.h"
#include "host/pixel_types.h"
#include "runtime/host.h"

namespace huevane::media {

// A box of displayed pixels: left, top (from 0, top left), width, height.
struct Box {
  int64_t x = 0, y = 0, width = 0, height = 0;
};

// "X,Y,W,H", four whole numbers, W and H from 1. Throws
// Error(ErrorKind::kInvalidArgument) starting with `option` (the option and
// its value, as given).
Box ParseBox(const std::string& text, const std::string& option);

// The box's pixels of `image` (8-bit, as displayed). Throws
// Error(ErrorKind::kInvalidArgument) starting with `option` when the box
// does not lie wholly inside the image.
runtime::Image Crop(const runtime::Image& image, const Box& box, const std::string& option);

// Of each channel, the median of the image's values (of an even count, the
// lower of the middle two); opaque.
Pixel8 MedianColour(const runtime::Image& image);

// A clip's frame `frame` (from 0; the first when not given) at 8 bits as it
// is displayed (its display matrix applied), rounded to nearest from deeper
// frames. Throws Error: ErrorKind::kInvalidArgument naming `option` when the
// clip has no such frame, ErrorKind::kInput when it cannot be read.
runtime::Image ClipFrameImage(const std::string& path, std::optional<int64_t> frame, const std::string& option,
                              int threads = 0);

// The share of a box, in percent, a tolerance fit must select fully.
inline constexpr int kFitPercent = 95;

// The option words of the tolerances a fit sets, in the order it fits them.
inline constexpr const char* kToleranceWords[] = {"hue-tolerance", "lightness-tolerance", "saturation-tolerance"};

struct FittedTolerances {
  std::vector<std::pair<std::string, std::string>> values;  // (word, value), as kToleranceWords
  double share = 0;  // of the box's pixels selected fully with them
};

// The smallest tolerances with which the effect, given `pass` (at `frame`)
// and the matte view on, selects at least kFitPercent% of `box`'s pixels fully
// (the matte at full): first all three at one value, the smallest that
// selects that share, then each in turn, hue then lightness then
// saturation, brought down to the smallest value, to the control's step,
// that still selects it. The host's records are left with the pass's values. Throws
// Error(ErrorKind::kInvalidArgument) starting with `option` when even the
// widest select less, ErrorKind::kRender when the effect fails.
FittedTolerances FitTolerances(runtime::Host& host, const std::vector<controls::Control>& controls,
                               const controls::SettingsPass& pass, int64_t frame, const runtime::Image& box,
                               const std::string& option);

}  // namespace huevane::media

#endif  // HUEVANE_MEDIA_REGION_H
