#include "frei0r/bridge.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>

#include "base/error.h"

namespace huevane::frei0r {
namespace {

using controls::Control;
using controls::FormatFixed;
using controls::HexColour;

// Pixels worth a thread of their own: a frame of fewer than two threads'
// worth renders on the calling thread, since starting and waking workers
// would cost more than the pixels.
constexpr uint64_t kPixelsPerThread = 16384;

// Pixels of one band: 64 KB in each of the four layouts it passes through
// (frei0r's in and out, the host's in and out), so that a band stays in
// the core's cache from the first conversion to the last.
constexpr uint64_t kBandPixels = 16384;

// Updates running now in the whole process, on every instance: frei0r
// applications that run several instances at once (one per thread) share
// the machine's cores between them.
std::atomic<int> gRunning{0};

// A finite double as text whatever the process's locale: the shortest that
// reads back as the same double, or with `digits` significant digits.
std::string DecimalText(double value, int digits = 0) {
  char text[32];
  const std::to_chars_result written =
      digits > 0 ? std::to_chars(text, text + sizeof text, value, std::chars_format::general, digits)
                 : std::to_chars(text, text + sizeof text, value);
  return written.ec == std::errc() ? std::string(text, written.ptr) : std::string("0");
}

std::string Explanation(const Parameter& p) {
  const Control& control = p.control;
  const std::string title = control.group.empty() ? p.name : control.group + " / " + p.name;
  const std::string clamped = "; values outside 0 to 1 are clamped";
  switch (control.kind) {
    case Kind::kColour:
      return title + ": a colour; default " + HexColour(p.defaultValue.colour);
    case Kind::kSlider: {
      const SliderFields& slider = control.definition.u.slider;
      const auto x = [&](Fixed value) { return NormalisedText(p, Value{value, {}}); };
      std::string formula = int64_t{slider.outerMax} - slider.outerMin == 65536 ? "x" : "x * " + SliderWidthText(control);
      if (slider.outerMin != 0) formula = FormatFixed(slider.outerMin) + " + " + formula;
      std::string text = title + ": x from 0 to 1 sets the slider to " + formula + ", from " +
                         FormatFixed(slider.outerMin) + " to " + FormatFixed(slider.outerMax);
      if (slider.innerMin != slider.outerMin || slider.innerMax != slider.outerMax)
        text += " (usually " + FormatFixed(slider.innerMin) + " to " + FormatFixed(slider.innerMax) + ": x from " +
                x(slider.innerMin) + " to " + x(slider.innerMax) + ")";
      return text + "; default " + x(p.defaultValue.number) + " (" + FormatFixed(p.defaultValue.number) +
             " on the slider)" + clamped;
    }
    case Kind::kChoice: {
      const int count = controls::ChoiceCount(control);
      std::string text = title + (count > 1 ? ": x from 0 to 1 picks the choice round(x * " +
                                                  std::to_string(count - 1) + "):"
                                            : ": a single choice, whatever x:");
      for (int i = 0; i < count; ++i)
        text.append(i ? ", " : " ")
            .append(NormalisedText(p, Value{i, {}}))
            .append(" = ")
            .append(controls::ChoiceText(control, i + 1));
      return text + "; default " + NormalisedText(p, p.defaultValue) + (count > 1 ? clamped : "");
    }
    case Kind::kCheckbox:
      return title + ": on or off; default " + (p.defaultValue.number ? "on" : "off");
  }
  return title;
}

// A double outside [low, high] (NaN below everything) brought inside it.
double Clamp(double value, double low, double high, bool* clamped) {
  if (std::isnan(value) || value < low) {
    *clamped = true;
    return low;
  }
  if (value > high) {
    *clamped = true;
    return high;
  }
  return value;
}

uint8_t ColourByte(float component, bool* clamped) {
  return static_cast<uint8_t>(std::lround(Clamp(component, 0.0, 1.0, clamped) * 255.0));
}

}  // namespace

std::vector<Parameter> ParametersOf(const std::vector<ParamRecord>& definitions) {
  std::vector<Parameter> parameters;
  for (Control& control : controls::ControlsOf(definitions)) {
    Parameter p;
    p.name = control.caption.empty() ? "Parameter " + std::to_string(control.slot) : control.caption;
    const ParamRecord& record = control.definition;
    switch (control.kind) {
      case Kind::kColour:
        p.type = F0R_PARAM_COLOR;
        p.defaultValue.colour = record.u.color.defaultValue;
        break;
      case Kind::kSlider:
        p.type = F0R_PARAM_DOUBLE;
        p.defaultValue.number = record.u.slider.defaultValue;
        break;
      case Kind::kChoice:
        p.type = F0R_PARAM_DOUBLE;
        p.defaultValue.number = controls::DefaultChoice(control) - 1;
        break;
      case Kind::kCheckbox:
        p.type = F0R_PARAM_BOOL;
        p.defaultValue.number = record.u.checkbox.defaultValue ? 1 : 0;
        break;
    }
    p.control = std::move(control);
    parameters.push_back(std::move(p));
  }
  // frei0r applications address parameters by name too: a name another
  // parameter already has gets its group, then its slot, in front.
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    Parameter& p = parameters[i];
    for (std::size_t j = 0; j < i; ++j) {
      if (parameters[j].name != p.name) continue;
      p.name = (p.control.group.empty() ? std::to_string(p.control.slot) : p.control.group) + " " + p.name;
      j = static_cast<std::size_t>(-1);  // check the new name from the start
    }
  }
  for (Parameter& p : parameters) p.explanation = Explanation(p);
  return parameters;
}

std::optional<EffectInfo> ReadEffect(EffectMainFunc entry, std::string* error) {
  runtime::Host host(entry);
  if (int32_t code = host.GlobalInit()) {
    *error = "the effect did not start (code " + std::to_string(code) + "): " + host.message();
    return std::nullopt;
  }
  EffectInfo info;
  info.entry = entry;
  host.About();
  // The about text is paragraphs separated by two line-break markers: the
  // name and version first, the description last.
  const std::string about = host.message();
  const std::string marker = "#{cr}";
  const std::size_t last = about.rfind(marker);
  info.explanation = last == std::string::npos ? about : about.substr(last + marker.size());
  const std::size_t v = about.find(", v");
  if (v != std::string::npos &&
      std::sscanf(about.c_str() + v, ", v%d.%d", &info.majorVersion, &info.minorVersion) != 2) {
    info.majorVersion = info.minorVersion = 0;
  }
  const int32_t defined = host.DefineParams();
  if (defined == kErrNone) info.parameters = ParametersOf(host.definitions());
  host.GlobalRelease();
  if (defined != kErrNone) {
    *error = "the effect could not define its parameters (code " + std::to_string(defined) + ")";
    return std::nullopt;
  }
  return info;
}

Converted FromFrei0r(const Parameter& parameter, const void* param) {
  Converted result;
  switch (parameter.control.kind) {
    case Kind::kColour: {
      const auto& colour = *static_cast<const f0r_param_color_t*>(param);
      result.value.colour.alpha = parameter.defaultValue.colour.alpha;
      result.value.colour.red = ColourByte(colour.r, &result.clamped);
      result.value.colour.green = ColourByte(colour.g, &result.clamped);
      result.value.colour.blue = ColourByte(colour.b, &result.clamped);
      break;
    }
    case Kind::kSlider:
      result.value.number =
          SliderFixedAt(parameter.control, Clamp(*static_cast<const double*>(param), 0, 1, &result.clamped));
      break;
    case Kind::kChoice: {
      const double last = controls::ChoiceCount(parameter.control) - 1;
      const double x = Clamp(*static_cast<const double*>(param), 0, 1, &result.clamped);
      result.value.number = static_cast<int32_t>(std::lround(x * last));
      break;
    }
    case Kind::kCheckbox:
      result.value.number = *static_cast<const double*>(param) >= 0.5 ? 1 : 0;
      break;
  }
  return result;
}

void ToFrei0r(const Parameter& parameter, const Value& value, void* param) {
  switch (parameter.control.kind) {
    case Kind::kColour: {
      auto& colour = *static_cast<f0r_param_color_t*>(param);
      colour.r = value.colour.red / 255.0f;
      colour.g = value.colour.green / 255.0f;
      colour.b = value.colour.blue / 255.0f;
      break;
    }
    case Kind::kSlider:
    case Kind::kChoice:
      *static_cast<double*>(param) = Normalised(parameter, value);
      break;
    case Kind::kCheckbox:
      *static_cast<double*>(param) = value.number;
      break;
  }
}

double SliderUnitsAt(const Control& slider, double x) {
  const controls::SliderUnits range = controls::SliderUnitsOf(slider);
  return range.min + x * (range.max - range.min);
}

Fixed SliderFixedAt(const Control& slider, double x) {
  bool clamped = false;
  const double units = SliderUnitsAt(slider, Clamp(x, 0, 1, &clamped));
  // The units as the decimal a user would give `huevane render`, read by the
  // controls library as the command line reads it. The text is the shortest
  // that reads back as the same double, so nothing is lost on the way; a
  // value from 0 to 1 lands within the outer range, whose ends are Fixed
  // values and so exact in a double.
  try {
    return controls::ParseValue(slider, DecimalText(units)).u.slider.value;
  } catch (const Error&) {
    // Only a slider whose range ends below its start takes no value at
    // all; it keeps its minimum, as its x is always 0.
    return slider.definition.u.slider.outerMin;
  }
}

std::string SliderWidthText(const Control& slider) {
  const SliderFields& fields = slider.definition.u.slider;
  const int64_t width = int64_t{fields.outerMax} - fields.outerMin;
  // A width of more than 32768 units is no Fixed, but still a multiple of
  // 1/65536, which a double holds exactly.
  return width <= std::numeric_limits<Fixed>::max() ? FormatFixed(static_cast<Fixed>(width))
                                                    : DecimalText(static_cast<double>(width) / 65536);
}

double Normalised(const Parameter& parameter, const Value& value) {
  switch (parameter.control.kind) {
    case Kind::kSlider: {
      const controls::SliderUnits range = controls::SliderUnitsOf(parameter.control);
      const double width = range.max - range.min;
      return width > 0 ? std::clamp((controls::ToUnits(value.number) - range.min) / width, 0.0, 1.0) : 0.0;
    }
    case Kind::kChoice: {
      const int last = controls::ChoiceCount(parameter.control) - 1;
      return last > 0 ? std::clamp(value.number / static_cast<double>(last), 0.0, 1.0) : 0.0;
    }
    case Kind::kColour:
    case Kind::kCheckbox:
      break;
  }
  return 0;
}

std::string NormalisedText(const Parameter& parameter, const Value& value) {
  const double x = Normalised(parameter, value);
  switch (parameter.control.kind) {
    case Kind::kSlider:
      // The fewest digits whose x gives the same Fixed: "0.05" for 0.1 on a
      // slider from 0 to 2, not 0.0500030517578125.
      for (int digits = 1; digits < 17; ++digits) {
        const std::string text = DecimalText(x, digits);
        double read = 0;
        std::from_chars(text.data(), text.data() + text.size(), read);
        if (SliderFixedAt(parameter.control, read) == value.number) return text;
      }
      return DecimalText(x);
    case Kind::kChoice:
      return DecimalText(x, 6);
    case Kind::kColour:
    case Kind::kCheckbox:
      break;
  }
  return "";
}

// Read as little-endian 32-bit words, RGBA8888 is A<<24 | B<<16 | G<<8 | R
// and the host's layout B<<24 | G<<16 | R<<8 | A: one is the other rotated
// by a byte, which the compiler turns into whole-register shifts.
static_assert(std::endian::native == std::endian::little, "the pixel words are read little-endian");

void RgbaToHost(const uint8_t* rgba, Pixel8* host, std::size_t pixels) {
  auto* out = reinterpret_cast<uint8_t*>(host);
  for (std::size_t i = 0; i < pixels; ++i) {
    uint32_t word;
    std::memcpy(&word, rgba + i * 4, 4);
    word = std::rotl(word, 8);
    std::memcpy(out + i * 4, &word, 4);
  }
}

void HostToRgba(const Pixel8* host, uint8_t* rgba, std::size_t pixels) {
  const auto* in = reinterpret_cast<const uint8_t*>(host);
  for (std::size_t i = 0; i < pixels; ++i) {
    uint32_t word;
    std::memcpy(&word, in + i * 4, 4);
    word = std::rotr(word, 8);
    std::memcpy(rgba + i * 4, &word, 4);
  }
}

// ---------------------------------------------------------------------------
// Instance

Instance::Instance(const EffectInfo& effect, unsigned width, unsigned height)
    : effect_(effect), width_(width), height_(height),
      bandRows_(static_cast<unsigned>(std::clamp<uint64_t>(kBandPixels / std::max(1u, width), 1,
                                                           std::max(1u, height)))),
      sessions_(effect.entry) {
  for (const Parameter& p : effect_.parameters) values_.push_back(p.defaultValue);
  reported_.assign(values_.size(), 0);
}

Instance::~Instance() = default;

void Instance::Set(int index, const void* param) {
  if (param == nullptr || index < 0 || static_cast<std::size_t>(index) >= values_.size()) return;
  const Parameter& parameter = effect_.parameters[static_cast<std::size_t>(index)];
  const Converted converted = FromFrei0r(parameter, param);
  bool report = false;
  {
    std::lock_guard lock(mutex_);
    values_[static_cast<std::size_t>(index)] = converted.value;
    char& reported = reported_[static_cast<std::size_t>(index)];
    report = converted.clamped && !reported;
    if (report) reported = 1;
  }
  if (report) {
    // The value used as the application gives it, and what it stands for.
    std::string used;
    switch (parameter.control.kind) {
      case Kind::kColour: used = HexColour(converted.value.colour); break;
      case Kind::kSlider:
        used = NormalisedText(parameter, converted.value) + " (" + FormatFixed(converted.value.number) +
               " on the slider)";
        break;
      case Kind::kChoice:
        used = NormalisedText(parameter, converted.value) + " (" +
               controls::ChoiceText(parameter.control, converted.value.number + 1) + ")";
        break;
      case Kind::kCheckbox: used = std::to_string(converted.value.number); break;
    }
    std::fprintf(stderr, "huevane: %s was given a value outside its range and uses %s instead\n",
                 parameter.name.c_str(), used.c_str());
  }
}

void Instance::Get(int index, void* param) const {
  if (param == nullptr || index < 0 || static_cast<std::size_t>(index) >= values_.size()) return;
  std::lock_guard lock(mutex_);
  ToFrei0r(effect_.parameters[static_cast<std::size_t>(index)],
           values_[static_cast<std::size_t>(index)], param);
}

int32_t Instance::RenderBand(runtime::Session& session, const std::vector<Value>& values, const uint8_t* in,
                             uint8_t* out, unsigned top, unsigned rows) const {
  runtime::Host& host = session.host;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const Parameter& p = effect_.parameters[i];
    ParamRecord* record = host.ParamBySlot(p.control.slot);
    if (record == nullptr) continue;
    switch (p.control.kind) {
      case Kind::kColour: record->u.color.value = values[i].colour; break;
      case Kind::kSlider: record->u.slider.value = values[i].number; break;
      case Kind::kChoice: record->u.popup.value = values[i].number + 1; break;
      case Kind::kCheckbox: record->u.checkbox.value = values[i].number; break;
    }
  }
  session.FitImages(static_cast<int>(width_), static_cast<int>(rows), runtime::Depth::k8);
  const std::size_t rowBytes = std::size_t{width_} * 4;
  for (unsigned y = 0; y < rows; ++y)
    RgbaToHost(in + (std::size_t{top} + y) * rowBytes, session.input.Row8(static_cast<int>(y)), width_);
  const int32_t code = host.RenderFrame(session.input, session.output);
  if (code == kErrNone) {
    for (unsigned y = 0; y < rows; ++y)
      HostToRgba(session.output.Row8(static_cast<int>(y)), out + (std::size_t{top} + y) * rowBytes, width_);
  }
  return code;
}

void Instance::Update(const uint32_t* in, uint32_t* out) noexcept {
  if (in == nullptr || out == nullptr || width_ == 0 || height_ == 0) return;
  const std::size_t pixels = std::size_t{width_} * height_;
  const auto* source = reinterpret_cast<const uint8_t*>(in);
  auto* destination = reinterpret_cast<uint8_t*>(out);

  // Threads for this frame: the cores left over by the updates the
  // application runs at once (slices of this instance, other instances),
  // and one for a small frame.
  const int running = running_.fetch_add(1) + 1;
  const int everywhere = gRunning.fetch_add(1) + 1;
  int peak = peakRunning_.load();
  while (running > peak && !peakRunning_.compare_exchange_weak(peak, running)) {
  }
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  int threads = std::max(1, cores / std::max({running, everywhere, peakRunning_.load()}));
  if (pixels < kPixelsPerThread * 2) threads = 1;
  const int bands = static_cast<int>((height_ + bandRows_ - 1) / bandRows_);

  int32_t code = kErrNone;
  try {
    std::vector<Value> values;
    {
      std::lock_guard lock(mutex_);
      values = values_;
    }
    const auto band = [&](runtime::Session& session, int index) {
      const unsigned top = static_cast<unsigned>(index) * bandRows_;
      return RenderBand(session, values, source, destination, top, std::min(bandRows_, height_ - top));
    };
    std::unique_lock poolLock(poolMutex_, std::defer_lock);
    runtime::WorkerPool* workers = nullptr;
    if (threads > 1 && bands > 1 && poolLock.try_lock()) workers = runtime::PoolWithThreads(pool_, threads);
    code = sessions_.RenderBands(bands, workers, band);
  } catch (...) {
    code = kErrOutOfMemory;
  }
  if (code != kErrNone) {
    if (source != destination) std::memmove(destination, source, pixels * 4);
    bool report = false;
    {
      std::lock_guard lock(mutex_);
      report = !failureReported_;
      failureReported_ = true;
    }
    if (report)
      std::fprintf(stderr, "huevane: the effect could not render a frame (code %d); frames it cannot render pass through unchanged\n",
                   static_cast<int>(code));
  }
  gRunning.fetch_sub(1);
  running_.fetch_sub(1);
}

}  // namespace huevane::frei0r
