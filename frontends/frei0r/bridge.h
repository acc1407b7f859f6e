// The frei0r bridge: a host of the effect that frei0r applications load.
// Everything it knows of the effect comes from EffectMain: the records of
// DefineParams become frei0r parameters, and every frame is rendered by
// RenderFrame through the standalone host runtime, exactly as `huevane
// render` renders it.
#ifndef HUEVANE_FREI0R_BRIDGE_H
#define HUEVANE_FREI0R_BRIDGE_H

// The frei0r header declares its functions without C linkage for C++.
extern "C" {
#include <frei0r.h>
}

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "controls/controls.h"
#include "host/host_interface.h"
#include "runtime/host.h"
#include "runtime/session_pool.h"
#include "runtime/worker_pool.h"

namespace huevane::frei0r {

// The largest frame the bridge renders: 32768 pixels on a side and 2^28 in
// all, the limits of the command line. f0r_construct refuses larger ones.
inline constexpr unsigned kMaxSide = 32768;
inline constexpr uint64_t kMaxPixels = uint64_t{1} << 28;

using controls::Kind;

// A parameter value as the effect's record holds it.
struct Value {
  int32_t number = 0;  // slider: Fixed; popup: index from 0; checkbox: 0 or 1
  Pixel8 colour{};
};

// One frei0r parameter: one of the effect's controls, in the effect's
// order. A colour is a frei0r colour, the checkbox a frei0r bool, and a
// slider or a popup a double from 0 to 1, the range frei0r allows a double
// (and that some applications enforce): a slider's x stands for
// min + x (max - min) in the slider's own units (its outer range), and a
// popup's x for the choice round(x (n - 1)) of its n, from 0.
struct Parameter {
  controls::Control control;  // its slot, kind, group, ranges, choices, default
  int type = F0R_PARAM_DOUBLE;  // F0R_PARAM_*
  std::string name;         // the control's caption, unique among the parameters
  std::string explanation;  // what frei0r applications show beside it
  Value defaultValue;       // the control's default, as frei0r gives it
};

// The frei0r parameters for the records DefineParams gave
// (controls::ControlsOf). A name is the control's caption, "Parameter N"
// (its slot) when it has none; a name another parameter already has gets
// its group, then its slot, in front.
std::vector<Parameter> ParametersOf(const std::vector<ParamRecord>& definitions);

// The effect as the plug-in presents it, read once through EffectMain.
struct EffectInfo {
  EffectMainFunc entry = nullptr;
  std::string explanation;  // the effect's description from its about text
  int majorVersion = 0, minorVersion = 0;
  std::vector<Parameter> parameters;
};

// Runs GlobalInit, About and DefineParams on a host of its own and releases
// it again. nullopt (with *error set) when the effect fails to start.
std::optional<EffectInfo> ReadEffect(EffectMainFunc entry, std::string* error);

// The value a frei0r application's parameter gives, and whether it had to
// be clamped (a slider's or a popup's double, or a colour component,
// outside 0 to 1; NaN counts as 0). param points to the frei0r type of the
// parameter. A slider's value in its own units is read by the controls
// library as the command line reads that decimal (controls::ParseValue), so
// the effect gets the Fixed that `huevane render` gives it.
struct Converted {
  Value value;
  bool clamped = false;
};
Converted FromFrei0r(const Parameter& parameter, const void* param);
// Writes value as the parameter's frei0r type into *param.
void ToFrei0r(const Parameter& parameter, const Value& value, void* param);

// A slider's frei0r double x (0 to 1) in the slider's own units,
// min + x (max - min), and that value as the effect's Fixed.
double SliderUnitsAt(const controls::Control& slider, double x);
Fixed SliderFixedAt(const controls::Control& slider, double x);
// max - min of a slider's outer range as the shortest decimal: "2".
std::string SliderWidthText(const controls::Control& slider);
// A slider's or a popup's value as its frei0r double, and as the shortest
// decimal that gives the value back (a popup's choices to six digits:
// "0.333333"); "" for colours and checkboxes.
double Normalised(const Parameter& parameter, const Value& value);
std::string NormalisedText(const Parameter& parameter, const Value& value);

// Conversions between frei0r's RGBA8888 (bytes red, green, blue, alpha) and
// the host's 8-bit layout (alpha, red, green, blue), for `pixels` pixels.
void RgbaToHost(const uint8_t* rgba, Pixel8* host, std::size_t pixels);
void HostToRgba(const Pixel8* host, uint8_t* rgba, std::size_t pixels);

// One frei0r instance: a frame size, the parameter values, and the hosts
// that render with them.
//
// A frame is rendered in bands of whole rows, each converted to the host's
// layout, rendered by RenderFrame and converted back while it is in the
// core's cache. Each band renders on a host session of its own, leased
// from the runtime's session pool, so no host is ever used by two threads
// at once: a frame the application renders alone has its bands run on the
// runtime's worker pool; a frame that shares the machine with other
// updates running at once (MLT's slice threading calls f0r_update on one
// instance from several threads, each with a slice as tall as the
// instance; other applications run an instance per thread) uses only its
// share of the cores, down to the calling thread alone. Set and Get may be called from any thread; an
// Update uses the values that were set when it started.
class Instance {
 public:
  Instance(const EffectInfo& effect, unsigned width, unsigned height);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // An index outside the parameters, or a null param, is ignored. A value
  // that had to be clamped is reported on standard error, once for each
  // parameter of an instance.
  void Set(int index, const void* param);
  // Leaves *param as it was for an index outside the parameters.
  void Get(int index, void* param) const;
  // Renders width x height RGBA8888 pixels from in to out (which may be
  // the same frame). A frame the effect cannot render (it fails, or memory
  // runs out) is passed through unchanged, and the failure reported once;
  // rendering in place, the bands done before the failure stay rendered.
  void Update(const uint32_t* in, uint32_t* out) noexcept;

  unsigned width() const { return width_; }
  unsigned height() const { return height_; }

 private:
  // Renders rows [top, top + rows) of the frame on `session`; an error code.
  int32_t RenderBand(runtime::Session& session, const std::vector<Value>& values, const uint8_t* in, uint8_t* out,
                     unsigned top, unsigned rows) const;

  const EffectInfo& effect_;
  const unsigned width_, height_;
  const unsigned bandRows_;
  mutable std::mutex mutex_;  // guards values_, reported_ and failureReported_
  std::vector<Value> values_;
  std::vector<char> reported_;  // per parameter: a clamp was reported
  bool failureReported_ = false;
  runtime::SessionPool sessions_;
  // The worker pool for frames rendered alone; one frame at a time uses it.
  std::mutex poolMutex_;
  std::unique_ptr<runtime::WorkerPool> pool_;
  // Updates of this instance running now, and the most ever at once: how
  // many threads the application itself renders this instance with.
  std::atomic<int> running_{0};
  std::atomic<int> peakRunning_{1};
};

}  // namespace huevane::frei0r

#endif  // HUEVANE_FREI0R_BRIDGE_H
