/*
 * Moves packed RGB frames through an effect's host and back, one band of rows at a time.
 * ReadEffect starts the effect once and returns its records with a shared owner, and a Renderer
 * built from that result starts its sessions from the same entry. Render cuts a frame into bands
 * and hands them to the session pool, which calls RenderBand for each: it sets the control values,
 * converts rows with ToHost, runs the effect, and writes rows back with FromHost. Frames of one
 * Renderer take turns under its mutex, while the bands of a frame may run in parallel.
 */
#include "gstreamer/renderer.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace huevane::gstreamer {
namespace {

using controls::Control;
using controls::Kind;

// Pixels of one band: 64 KB of 8-bit pixels in each of the four places it
// passes through (GStreamer's in and out, the host's in and out), so that a
// band stays in the core's cache from the first conversion to the last.
constexpr int64_t kBandPixels = 16384;

// Pixels worth a thread of their own: a smaller frame renders on the
// calling thread, since waking workers would cost more than the pixels.
constexpr int64_t kPixelsPerThread = 16384;

// The byte of each channel within a 4-byte pixel; -1 for no alpha (the
// pixel's x byte is then at `x`).
struct Offsets {
  int r, g, b, a, x;
};

// The byte offsets are template arguments, so each layout gets its own loop with constant indexes
// and nothing is looked up per pixel.
template <int R, int G, int B, int A, int X>
void ToHost8(const uint8_t* from, Pixel8* host, std::size_t pixels) {
  for (std::size_t i = 0; i < pixels; ++i, from += 4) {
    // The inner choice keeps the index from being negative in the layouts without alpha, where the
    // byte is not used anyway.
    host[i].alpha = A < 0 ? uint8_t{255} : from[A < 0 ? 0 : A];
    host[i].red = from[R];
    host[i].green = from[G];
    host[i].blue = from[B];
  }
}

template <int R, int G, int B, int A, int X>
void FromHost8(const Pixel8* host, uint8_t* to, std::size_t pixels) {
  for (std::size_t i = 0; i < pixels; ++i, to += 4) {
    // With no alpha the write goes to the x byte, so all four bytes of each output pixel are set.
    to[A < 0 ? X : A] = A < 0 ? uint8_t{255} : host[i].alpha;
    to[R] = host[i].red;
    to[G] = host[i].green;
    to[B] = host[i].blue;
  }
}

// The host's 16-bit scale from the full one and back, rounded to nearest,
// as `huevane render` converts the samples of 16-bit files.
uint16_t FullToHost16(uint16_t sample) { return static_cast<uint16_t>((uint32_t{sample} * 32768 + 32767) / 65535); }
// The half added before dividing does the rounding: 16384 gives (16384 * 65535 + 16384) / 32768 =
// 32768, and 32768 gives 65535.
uint16_t HostToFull16(uint16_t channel) { return static_cast<uint16_t>((uint32_t{channel} * 65535 + 16384) / 32768); }

void ToHost16(const uint8_t* from, Pixel16* host, std::size_t pixels) {
  for (std::size_t i = 0; i < pixels; ++i, from += 8) {
    uint16_t argb[4];
    // Copied rather than read through a cast pointer, because a byte pointer promises no alignment
    // for 16-bit words.
    std::memcpy(argb, from, sizeof argb);
    host[i] = {FullToHost16(argb[0]), FullToHost16(argb[1]), FullToHost16(argb[2]), FullToHost16(argb[3])};
  }
}

void FromHost16(const Pixel16* given, const Pixel16* rendered, const uint8_t* original, uint8_t* to,
                std::size_t pixels) {
  for (std::size_t i = 0; i < pixels; ++i, original += 8, to += 8) {
    const uint16_t before[4] = {given[i].alpha, given[i].red, given[i].green, given[i].blue};
    const uint16_t after[4] = {rendered[i].alpha, rendered[i].red, rendered[i].green, rendered[i].blue};
    uint16_t argb[4];
    std::memcpy(argb, original, sizeof argb);
    // The host's scale has half as many steps, so a round trip can shift a sample: 2 becomes 1 and
    // returns as 2, but 1 also becomes 1 and returns as 2. Comparing in the host's scale lets an
    // untouched 1 stay 1, channel by channel.
    for (int c = 0; c < 4; ++c)
      if (after[c] != before[c]) argb[c] = HostToFull16(after[c]);
    std::memcpy(to, argb, sizeof argb);
  }
}

// What must match between two effects' controls for values set on one to
// mean the same on the other.
bool SameControl(const Control& a, const Control& b) {
  if (a.slot != b.slot || a.kind != b.kind || a.word != b.word) return false;
  if (a.kind == Kind::kSlider) {
    const SliderFields &x = a.definition.u.slider, &y = b.definition.u.slider;
    return x.outerMin == y.outerMin && x.outerMax == y.outerMax;
  }
  if (a.kind == Kind::kChoice) return a.choiceWords == b.choiceWords;
  return true;
}

}  // namespace

// `host` must point to Pixel16 for kARGB64 and to Pixel8 for the other layouts, with room for
// `pixels` of them.
void ToHost(Layout layout, const uint8_t* from, void* host, std::size_t pixels) {
  auto* h8 = static_cast<Pixel8*>(host);
  switch (layout) {
    case Layout::kRGBA: return ToHost8<0, 1, 2, 3, -1>(from, h8, pixels);
    case Layout::kBGRA: return ToHost8<2, 1, 0, 3, -1>(from, h8, pixels);
    case Layout::kARGB: return ToHost8<1, 2, 3, 0, -1>(from, h8, pixels);
    case Layout::kABGR: return ToHost8<3, 2, 1, 0, -1>(from, h8, pixels);
    case Layout::kRGBx: return ToHost8<0, 1, 2, -1, 3>(from, h8, pixels);
    case Layout::kBGRx: return ToHost8<2, 1, 0, -1, 3>(from, h8, pixels);
    case Layout::kxRGB: return ToHost8<1, 2, 3, -1, 0>(from, h8, pixels);
    case Layout::kxBGR: return ToHost8<3, 2, 1, -1, 0>(from, h8, pixels);
    case Layout::kARGB64: return ToHost16(from, static_cast<Pixel16*>(host), pixels);
  }
}

// `given` and `original` are read for kARGB64 alone; the 8-bit layouts are written from
// `rendered`.
void FromHost(Layout layout, const void* given, const void* rendered, const uint8_t* original, uint8_t* to,
              std::size_t pixels) {
  const auto* h8 = static_cast<const Pixel8*>(rendered);
  switch (layout) {
    case Layout::kRGBA: return FromHost8<0, 1, 2, 3, -1>(h8, to, pixels);
    case Layout::kBGRA: return FromHost8<2, 1, 0, 3, -1>(h8, to, pixels);
    case Layout::kARGB: return FromHost8<1, 2, 3, 0, -1>(h8, to, pixels);
    case Layout::kABGR: return FromHost8<3, 2, 1, 0, -1>(h8, to, pixels);
    case Layout::kRGBx: return FromHost8<0, 1, 2, -1, 3>(h8, to, pixels);
    case Layout::kBGRx: return FromHost8<2, 1, 0, -1, 3>(h8, to, pixels);
    case Layout::kxRGB: return FromHost8<1, 2, 3, -1, 0>(h8, to, pixels);
    case Layout::kxBGR: return FromHost8<3, 2, 1, -1, 0>(h8, to, pixels);
    case Layout::kARGB64:
      return FromHost16(static_cast<const Pixel16*>(given), static_cast<const Pixel16*>(rendered), original, to,
                        pixels);
  }
}

std::optional<Effect> ReadEffect(EffectMainFunc entry, std::string* error) {
  // Until GlobalInit succeeds a unique_ptr holds the host, so a failed start deletes it without
  // the GlobalRelease call that the shared owner makes.
  auto host = std::make_unique<runtime::Host>(entry);
  if (const int32_t code = host->GlobalInit()) {
    *error = "the effect did not start (code " + std::to_string(code) + "): " + host->message();
    return std::nullopt;
  }
  // From here the effect is started: released with the last copy of the
  // records that point into it.
  const std::shared_ptr<runtime::Host> owner(host.release(), [](runtime::Host* started) {
    started->GlobalRelease();
    delete started;
  });
  const int32_t defined = owner->DefineParams();
  if (defined != kErrNone) {
    *error = "the effect could not define its parameters (code " + std::to_string(defined) + ")";
    // Returning drops the only owner, which releases the started effect and then deletes its host.
    return std::nullopt;
  }
  Effect effect;
  effect.entry = entry;
  effect.definitions = owner->definitions();
  effect.controls = controls::ControlsOf(effect.definitions);
  effect.owner = owner;
  return effect;
}

std::string SameControls(const Effect& effect, const Effect& other) {
  if (effect.controls.size() != other.controls.size())
    return "it has " + std::to_string(other.controls.size()) + " controls, not " +
           std::to_string(effect.controls.size());
  // Controls are compared by position, since Render matches values to controls by index too.
  for (std::size_t i = 0; i < effect.controls.size(); ++i) {
    if (!SameControl(effect.controls[i], other.controls[i]))
      return "its control " + std::to_string(other.controls[i].slot) + " (" + other.controls[i].word +
             ") is not the element's " + effect.controls[i].word;
  }
  return "";
}

// The effect is held by reference, so it must outlive the renderer.
Renderer::Renderer(const Effect& effect) : effect_(effect), sessions_(effect.entry, effect.owner) {
  if (!sessions_.Take()) throw std::runtime_error("the effect did not start");
}

Renderer::~Renderer() = default;

int32_t Renderer::RenderBand(runtime::Session& session, const std::vector<ParamRecord>& values, Layout layout,
                             int width, int top, int rows, const Plane& plane) {
  runtime::Host& host = session.host;
  // Values are set for each band because the bands of a frame may run on different sessions. A
  // surplus value or control is ignored, as is a control whose slot has no record.
  for (std::size_t i = 0; i < values.size() && i < effect_.controls.size(); ++i) {
    if (ParamRecord* record = host.ParamBySlot(effect_.controls[i].slot)) controls::CopyValue(values[i], *record);
  }
  const runtime::Depth depth = LayoutDepth(layout);
  // The images are sized to the band, so their row 0 is row `top` of the frame.
  session.FitImages(width, rows, depth);
  const bool wide = depth == runtime::Depth::k16;
  for (int y = 0; y < rows; ++y) {
    void* row = wide ? static_cast<void*>(session.input.Row16(y)) : static_cast<void*>(session.input.Row8(y));
    ToHost(layout, plane.in + (top + y) * plane.inStride, row, static_cast<std::size_t>(width));
  }
  // On an error code nothing is copied back, and this band's rows in plane.out stay as they were.
  const int32_t code = host.RenderFrame(session.input, session.output);
  if (code == kErrNone) {
    const runtime::Image& given = session.input;
    const runtime::Image& rendered = session.output;
    for (int y = 0; y < rows; ++y) {
      const void* before = wide ? static_cast<const void*>(given.Row16(y)) : static_cast<const void*>(given.Row8(y));
      const void* after =
          wide ? static_cast<const void*>(rendered.Row16(y)) : static_cast<const void*>(rendered.Row8(y));
      // The input row is read a second time here as the original samples, so it must stay
      // unchanged until its band is written.
      FromHost(layout, before, after, plane.in + (top + y) * plane.inStride, plane.out + (top + y) * plane.outStride,
               static_cast<std::size_t>(width));
    }
  }
  return code;
}

int32_t Renderer::Render(const std::vector<ParamRecord>& values, Layout layout, int width, int height,
                         const Plane& plane, int threads) noexcept {
  if (width <= 0 || height <= 0) return kErrNone;
  const int64_t pixels = int64_t{width} * height;
  // A width of 1920 gives 16384 / 1920 = 8 rows, so 1080 rows make 135 bands. A width above 16384
  // divides to 0 and is raised to one row. The early return above keeps height at 1 or more, which
  // the clamp's bounds need.
  const int bandRows = static_cast<int>(std::clamp<int64_t>(kBandPixels / width, 1, height));
  const int bands = (height + bandRows - 1) / bandRows;
  // Two threads' worth is 32768 pixels: 256 x 128 may still use workers, 256 x 127 may not.
  if (pixels < kPixelsPerThread * 2) threads = 1;
  // A count of zero or less becomes 1, and threads beyond the number of bands would have nothing
  // to do.
  threads = std::clamp(threads, 1, bands);

  const auto band = [&](runtime::Session& session, int index) {
    const int top = index * bandRows;
    // The last band may be shorter: with 8-row bands and 1081 rows, band 135 starts at row 1080
    // and has one row.
    return RenderBand(session, values, layout, width, top, std::min(bandRows, height - top), plane);
  };
  try {
    // Taken inside the try and held until the whole frame is done, so a failure to lock is also
    // turned into a code.
    std::lock_guard lock(renderMutex_);
    runtime::WorkerPool* workers = threads > 1 ? runtime::PoolWithThreads(pool_, threads) : nullptr;
    return sessions_.RenderBands(bands, workers, band);
  } catch (...) {
    // Render is noexcept, so an exception that escaped would end the program; whatever was thrown
    // is reported with this one code.
    return kErrOutOfMemory;
  }
}

}  // namespace huevane::gstreamer
