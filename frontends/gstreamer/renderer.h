// The GStreamer element's renderer: frames in GStreamer's packed RGB
// layouts rendered by the effect through EffectMain, with the standalone
// host runtime, exactly as `huevane render` renders the same pixels. It
// knows nothing of GStreamer's types, so that it is tested and measured on
// its own too.
#ifndef HUEVANE_GSTREAMER_RENDERER_H
#define HUEVANE_GSTREAMER_RENDERER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "controls/controls.h"
#include "host/host_interface.h"
#include "runtime/host.h"
#include "runtime/session_pool.h"
#include "runtime/worker_pool.h"

namespace huevane::gstreamer {

// The largest frame the element takes: 32768 pixels on a side and 2^28 in
// all, the limits of the command line.
inline constexpr int kMaxSide = 32768;
inline constexpr uint64_t kMaxPixels = uint64_t{1} << 28;

// The packed layouts the element takes: four bytes a pixel in the order the
// name gives (x is a byte with no meaning: read as opaque, written as 255),
// rendered at 8 bits; and ARGB64, four native-endian 16-bit words alpha,
// red, green, blue on the full 0 to 65535 scale, rendered at 16 bits.
enum class Layout { kRGBA, kBGRA, kARGB, kABGR, kRGBx, kBGRx, kxRGB, kxBGR, kARGB64 };

inline constexpr std::size_t LayoutPixelBytes(Layout layout) { return layout == Layout::kARGB64 ? 8 : 4; }
inline constexpr runtime::Depth LayoutDepth(Layout layout) {
  return layout == Layout::kARGB64 ? runtime::Depth::k16 : runtime::Depth::k8;
}

// A row of `pixels` pixels from a layout to the host's, and the rendered
// row back. 16-bit samples go to the host's scale (0 to 32768) and back as
// `huevane render` reads and writes 16-bit files: rounded to nearest, and a
// channel the render left as it was (`given`, the row ToHost made from
// `original`) keeps its original sample. 8-bit rows need neither.
void ToHost(Layout layout, const uint8_t* from, void* host, std::size_t pixels);
void FromHost(Layout layout, const void* given, const void* rendered, const uint8_t* original, uint8_t* to,
              std::size_t pixels);

// The effect, read once through EffectMain: its records and its controls
// as the command line names them.
struct Effect {
  EffectMainFunc entry = nullptr;
  std::vector<ParamRecord> definitions;
  std::vector<controls::Control> controls;
  // The host the records were read on, its effect started: their texts (a
  // checkbox's label, a popup's choices) belong to the effect's globals,
  // so those stay as long as the records do.
  std::shared_ptr<const runtime::Host> owner;
};

// Runs GlobalInit and DefineParams on a host of its own, kept with the
// records for their texts; nullopt (with *error set, the effect released)
// when the effect fails to start.
std::optional<Effect> ReadEffect(EffectMainFunc entry, std::string* error);

// "" when `other` has the controls `effect` has (slots, kinds, option words,
// slider ranges, choices), else what differs.
std::string SameControls(const Effect& effect, const Effect& other);

// One frame's pixels: the first row and the bytes from one row to the next.
struct Plane {
  const uint8_t* in = nullptr;
  std::ptrdiff_t inStride = 0;
  uint8_t* out = nullptr;
  std::ptrdiff_t outStride = 0;
};

// One element's effect: host sessions started with it and kept for the
// renderer's life, and a worker pool.
//
// A frame is rendered in bands of whole rows, each converted to the host's
// layout, rendered by RenderFrame and converted back while it is in the
// core's cache. Each band renders on a host session of its own, leased
// from the runtime's session pool, so no host is ever used by two threads
// at once; the bands run on the runtime's worker pool.
class Renderer {
 public:
  // Starts one session, so that an effect that cannot start is known at
  // once: throws std::runtime_error saying why.
  explicit Renderer(const Effect& effect);
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // Renders width x height pixels of `layout` with `values` (one record per
  // control, in the order of effect.controls, its value field set) on up to
  // `threads` threads, the calling one included. kErrNone, or the effect's
  // (or the host's) error code; on an error the output is incomplete.
  int32_t Render(const std::vector<ParamRecord>& values, Layout layout, int width, int height,
                 const Plane& plane, int threads) noexcept;

 private:
  int32_t RenderBand(runtime::Session& session, const std::vector<ParamRecord>& values, Layout layout, int width,
                     int top, int rows, const Plane& plane);

  const Effect& effect_;
  // Keeps the effect's first host started while any session runs.
  runtime::SessionPool sessions_;
  std::mutex renderMutex_;  // one frame at a time; guards pool_
  std::unique_ptr<runtime::WorkerPool> pool_;
};

}  // namespace huevane::gstreamer

#endif  // HUEVANE_GSTREAMER_RENDERER_H
