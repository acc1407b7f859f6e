// The frames and settings the benchmarks run on: a photograph, a smooth hue
// ramp and uniform noise at 3840x2160, in 8 and 16 bits, and the settings
// that make the change kernel alter a chosen fraction of a frame's pixels.
#ifndef HUEVANE_BENCH_FRAMES_H
#define HUEVANE_BENCH_FRAMES_H

#include <string>

#include "colour/change_context.h"
#include "runtime/host.h"

namespace huevane::bench {

inline constexpr int kFrameWidth = 3840;
inline constexpr int kFrameHeight = 2160;
inline constexpr double kFramePixels = double{kFrameWidth} * kFrameHeight;

enum class Content { kPhoto, kRamp, kNoise };
inline constexpr Content kContents[] = {Content::kPhoto, Content::kRamp, Content::kNoise};
const char* ContentName(Content content);

// The photograph's path: HUEVANE_BENCH_PHOTO if set, else a sample image of
// Debian's opencv-doc.
std::string PhotoPath();

// Built once and kept for the whole run. The photograph is scaled to the
// frame size; its 16-bit version keeps the scaler's full precision.
const runtime::Image& Frame(Content content, runtime::Depth depth);

// Settings (From colour and hue tolerance, everything else at its default)
// under which ChangePixel8 alters about `fraction` of the 8-bit frame's
// pixels; *measured receives the fraction they actually give.
ChangeSettings SettingsChanging(Content content, double fraction, double* measured);

}  // namespace huevane::bench

#endif  // HUEVANE_BENCH_FRAMES_H
