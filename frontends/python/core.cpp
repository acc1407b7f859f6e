#include "python/core.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>

#include <OpenImageIO/imageio.h>

#include "base/atomic_file.h"
#include "base/error.h"
#include "controls/keyframes.h"
#include "host/effect_main.h"
#include "media/image_io.h"
#include "media/passes.h"
#include "media/still_image.h"
#include "media/video.h"

namespace huevane::python {

using media::FileImage;
using media::PassRenderer;
using runtime::Image;

namespace {

// The interface's out-of-memory code is out of memory here too.
ErrorKind KindOf(int32_t code) { return code == kErrOutOfMemory ? ErrorKind::kOutOfMemory : ErrorKind::kEffect; }

// A render's failure as the program says it, naming what was rendered.
void Check(int32_t code, const std::string& what) {
  if (code == 0) return;
  if (code == kErrOutOfMemory) throw Error(ErrorKind::kOutOfMemory, "out of memory while rendering " + what);
  throw Error(ErrorKind::kRender, "the effect failed to render " + what + " (error " + std::to_string(code) + ")");
}

// An image in memory as a file of its sample type holding it is read: 8
// and 16-bit a PNG file, float an OpenEXR file. Channels are named as such
// a file's reader names them: Y, Y and A, R G B, R G B A.
FileImage ImageOf(SampleType type, int width, int height, int channels, std::span<const std::byte> samples) {
  const OIIO::TypeDesc sampleType = type == SampleType::kUInt8    ? OIIO::TypeUInt8
                                    : type == SampleType::kUInt16 ? OIIO::TypeUInt16
                                                                  : OIIO::TypeFloat;
  FileImage file;
  file.format = type == SampleType::kFloat ? "openexr" : "png";
  file.spec = OIIO::ImageSpec(width, height, channels, sampleType);
  if (channels <= 2) {
    file.spec.channelnames = {"Y"};
    if (channels == 2) {
      file.spec.channelnames.push_back("A");
      file.spec.alpha_channel = 1;
    }
  }
  file.hasAlpha = file.spec.alpha_channel >= 0;
  media::ImagePart part;
  part.spec = file.spec;
  part.type = sampleType;
  part.pixels.assign(samples.begin(), samples.end());
  file.parts.push_back(std::move(part));
  return file;
}

// The renderer of a run's passes on a session, and the combination of its
// render with the input when the run asks for one.
struct Run {
  Run(Session& session, const Passes& passes)
      : renderer(session.host(), Effect::Get().controls(), passes.passes) {
    if (passes.passesFrom == "original") renderer.SetPassesFrom(media::PassesFrom::kOriginal);
    const media::CompositeOptions& combine = passes.composite;
    if (!combine.Active()) return;
    const std::vector<Control>& controls = Effect::Get().controls();
    if (combine.matteAlpha && std::none_of(controls.begin(), controls.end(),
                                           [](const Control& c) { return c.word == controls::kMatteWord; }))
      throw Error(ErrorKind::kEffect, "the effect has no matte view for --matte-alpha");
    // The mask is read before the input, as the program reads it.
    if (passes.maskArray) {
      const MaskArray& array = *passes.maskArray;
      mask.emplace(ImageOf(array.type, array.width, array.height, array.channels, array.samples), kMaskArrayName, 0);
    } else if (!combine.mask.empty()) {
      mask.emplace(combine.mask, 0);
    }
    compositor.emplace(combine, mask ? &*mask : nullptr);
  }

  // The still options of the combination, the matte's failures named as
  // `what`.
  void Combine(media::StillOptions& still, const std::string& what) {
    if (!compositor) return;
    still.composite = &*compositor;
    if (compositor->options().matteAlpha)
      still.matte = [this, what](const Image& input, Image& output) { Check(renderer.RenderMatte(input, output), what); };
  }

  PassRenderer renderer;
  std::optional<media::MaskSource> mask;
  std::optional<media::Compositor> compositor;
};

// The combination from the settings' keys with those given over them,
// checked as `huevane render` checks its options; `name` is the settings'
// name in messages.
media::CompositeOptions CompositeOf(const Given& given, const Settings& settings, const std::string& name) {
  controls::CompositeKeys keys;
  if (settings.given)
    keys = settings.path.empty() ? controls::ParseCompositeKeys(settings.text, name)
                                 : controls::ReadCompositeKeys(settings.path);
  controls::CompositeKeys over = given.composite;
  if (given.maskArray) over.mask = kMaskArrayName;
  return media::MergeCompositeKeys(keys, over, name);
}

// Stops a run when `interrupted` says so, `out` left as it was.
void StopIfInterrupted(media::InterruptFunc interrupted, const std::string& out) {
  if (interrupted && interrupted()) throw Error(ErrorKind::kInterrupted, "interrupted; " + out + " left as it was");
}

}  // namespace

Session::Session() : host_(&EffectMain) {
  if (const int32_t code = host_.GlobalInit()) {
    const bool hasMessage = (host_.out().outFlags & kOutFlagErrorMessage) != 0;
    throw Error(KindOf(code), "the effect failed to start (error " + std::to_string(code) + ")" +
                                  (hasMessage ? ": " + host_.message() : ""));
  }
  if (const int32_t code = host_.DefineParams()) {
    host_.GlobalRelease();
    throw Error(KindOf(code), "the effect failed to define its controls (error " + std::to_string(code) + ")");
  }
}

Session::~Session() { host_.GlobalRelease(); }

Effect::Effect() {
  auto first = std::make_unique<Session>();
  controls_ = controls::ControlsOf(first->host().definitions());
  idle_.push_back(std::move(first));
}

Effect& Effect::Get() {
  // Made once; never destroyed, so that a render still running on another
  // thread at the interpreter's exit never meets a released effect.
  static std::mutex mutex;
  static Effect* effect = nullptr;
  const std::lock_guard lock(mutex);
  if (effect == nullptr) effect = new Effect();
  return *effect;
}

Effect::Lease::~Lease() {
  const std::lock_guard lock(effect_.mutex_);
  try {
    effect_.idle_.push_back(std::move(session_));
  } catch (...) {
    // No memory to keep it: the session ends here instead.
  }
}

Effect::Lease Effect::Take() {
  {
    const std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      std::unique_ptr<Session> session = std::move(idle_.back());
      idle_.pop_back();
      return Lease(*this, std::move(session));
    }
  }
  return Lease(*this, std::make_unique<Session>());
}

Passes PassesOf(const Given& given, const Settings& settings, const std::vector<Control>& controls) {
  // Each value checked as the command line checks its option.
  SettingsPass pass;
  for (const Control& control : controls) {
    for (const auto& [word, text] : given.values) {
      if (word != control.word) continue;
      ParamRecord record = control.definition;
      controls::SetControlValueAt(control, record, text, 0, "--" + word + " " + text);
      pass.values.emplace_back(word, text);
    }
  }
  for (const auto& value : given.values) {
    const std::string& word = value.first;
    if (std::none_of(controls.begin(), controls.end(), [&](const Control& c) { return c.word == word; }))
      throw Error(ErrorKind::kInvalidArgument, "the effect has no control " + word);
  }
  if (!given.passesFrom.empty() && given.passesFrom != "original" && given.passesFrom != "previous")
    throw Error(ErrorKind::kInvalidArgument, "--passes-from " + given.passesFrom + ": expected original or previous");
  Passes result;
  const std::string name = settings.path.empty() ? "settings" : settings.path;
  // The settings' passes-from unless one is given, as on the command line.
  auto finish = [&] {
    if (!given.passesFrom.empty()) result.passesFrom = given.passesFrom;
    result.composite = CompositeOf(given, settings, name);
    result.maskArray = given.maskArray;
    return result;
  };
  if (!settings.given) {
    result.passes.push_back(std::move(pass));
    return finish();
  }
  result.passes = settings.path.empty()
                      ? controls::ParseSettings(settings.text, name, controls, &result.passesFrom)
                      : controls::ReadSettingsFile(settings.path, controls, &result.passesFrom);
  for (std::size_t i = 0; i < result.passes.size(); ++i) {
    if (!result.passes[i].fromRegion.empty() || result.passes[i].fitTolerance)
      throw Error(ErrorKind::kInvalidArgument,
                  name + ": pass " + std::to_string(i + 1) +
                      ": \"from-region\" and \"fit-tolerance\" are resolved by huevane render alone; give the "
                      "pass a \"from\" colour");
  }
  if (result.passes.size() > 1 && !pass.values.empty()) {
    // Which of the passes a keyword is meant for cannot be told: the
    // settings say it instead, as on the command line.
    std::string keyword = pass.values.front().first;
    std::replace(keyword.begin(), keyword.end(), '-', '_');
    if (keyword == controls::kFromWord) keyword = "from_";
    throw Error(ErrorKind::kInvalidArgument,
                keyword + " with the " + std::to_string(result.passes.size()) + " passes of " + name +
                    ": set it in the pass it belongs to (a keyword overrides settings of one pass only)");
  }
  result.passes.front() = controls::Overridden(result.passes.front(), pass, controls);
  return finish();
}

int RenderedChannels(const Passes& passes, int channels) { return passes.composite.matteAlpha ? 4 : channels; }

std::size_t SampleBytes(SampleType type) {
  switch (type) {
    case SampleType::kUInt8: return 1;
    case SampleType::kUInt16: return 2;
    case SampleType::kFloat: return 4;
  }
  return 1;
}

void RenderPixels(const Passes& passes, SampleType type, int width, int height, int channels,
                  std::span<const std::byte> in, std::span<std::byte> out, media::InterruptFunc interrupted) {
  if (width > media::kMaxSide || height > media::kMaxSide ||
      int64_t{width} * height > media::kMaxPixels)
    throw Error(ErrorKind::kTooLarge, "the array's " + std::to_string(width) + "x" + std::to_string(height) +
                                          " pixels are above the limit of " + std::to_string(media::kMaxSide) +
                                          " pixels on a side and " + std::to_string(media::kMaxPixels) + " in all");
  if (channels != 3 && channels != 4)
    throw Error(ErrorKind::kInvalidArgument, "an image of 3 or 4 channels is rendered");
  const std::size_t pixels = static_cast<std::size_t>(width) * height;
  if (in.size() != pixels * channels * SampleBytes(type) ||
      out.size() != pixels * RenderedChannels(passes, channels) * SampleBytes(type))
    throw Error(ErrorKind::kInternal, "the samples are not the image's size");
  if (passes.maskArray && (passes.maskArray->width != width || passes.maskArray->height != height))
    throw Error(ErrorKind::kInvalidArgument,
                "mask: the mask array is " + std::to_string(passes.maskArray->width) + "x" +
                    std::to_string(passes.maskArray->height) + ", and the array rendered is " + std::to_string(width) +
                    "x" + std::to_string(height) + ": the mask must be the same size");
  if (pixels == 0) return;
  const std::vector<Control>& controls = Effect::Get().controls();
  if (!controls::SingleKeys(passes.passes, controls))
    throw Error(ErrorKind::kInvalidArgument,
                controls::FirstKeyed(passes.passes) +
                    ": keys of several frames apply to clips and image sequences only (a still takes one key)");

  // The file the samples stand for: its header as the reader gives it.
  const FileImage file = ImageOf(type, width, height, channels, in);
  Effect::Lease session = Effect::Get().Take();
  Run run(*session, passes);
  media::StillOptions still;
  still.matteView = run.renderer.RendersMatte();
  still.name = "the array";
  run.Combine(still, "the array");
  const media::StillRenderer render = [&](const Image& input, Image& output) {
    if (interrupted && interrupted()) throw Error(ErrorKind::kInterrupted, "interrupted");
    Check(run.renderer.Render(input, output), "the array");
  };
  media::RenderSamples(file, render, still, out);
}

void RenderFile(const Passes& passes, const std::string& in, const std::string& out, const FileOptions& options) {
  const std::vector<Control>& controls = Effect::Get().controls();
  const bool clip = media::IsVideoPath(in);
  // A still takes one key of each value, checked before anything is read.
  if (!clip && !controls::SingleKeys(passes.passes, controls))
    throw Error(ErrorKind::kInvalidArgument,
                controls::FirstKeyed(passes.passes) +
                    ": keys of several frames apply to clips and image sequences only (a still takes one key)");
  // An OUT that is IN is replaced whole once the input is read.
  Effect::Lease session = Effect::Get().Take();
  Run run(*session, passes);
  OutputSet outputs(options.force);
  const media::InterruptFunc interrupted = options.interrupted;
  if (clip) {
    media::VideoOptions video;
    video.depth = options.depth;
    video.interrupted = interrupted;
    video.atFrame = [&run](int64_t frame) { run.renderer.SetFrame(frame); };
    if (run.compositor) {
      video.composite = &*run.compositor;
      video.matteRender = [&run](const Image& input, Image& output) { return run.renderer.RenderMatte(input, output); };
    }
    video.outputs = &outputs;
    video.matte = run.renderer.RendersMatte();
    media::RenderVideo(in, out, video,
                       [&run](const Image& input, Image& output) { return run.renderer.Render(input, output); });
    outputs.Commit();
    return;
  }
  media::StillOptions still;
  still.depth = options.depth;
  still.matteView = run.renderer.RendersMatte();
  // Polled after each band of rows read (the reader calls this on the
  // reading thread, which is this one).
  media::RunMemory memory{.depth = still.depth,
                          .progress = [interrupted, &out](int64_t, int64_t) { StopIfInterrupted(interrupted, out); },
                          .pages = true};
  if (run.compositor) {
    // The mask and the combination's bands counted in the input's budget.
    const int64_t maskBytes = run.mask ? int64_t{run.mask->width()} * run.mask->height() * 4 : 0;
    memory.extra = [&run, maskBytes](const OIIO::ImageSpec& spec, int64_t bandPixels) {
      return maskBytes + run.compositor->BandBytes(spec.width, bandPixels);
    };
  }
  run.Combine(still, in);
  const FileImage file = media::ReadImageFile(in, memory);
  media::StillOutputFormat(out, file, still);
  OutputFile& outFile = outputs.Add(out);
  // The bands are rendered on this thread, one call each: each first
  // polls `interrupted`.
  const media::StillRenderer render = [&](const Image& input, Image& output) {
    StopIfInterrupted(interrupted, out);
    Check(run.renderer.Render(input, output), in);
  };
  media::RenderImageTo(outFile, file, render, still);
  // A signal during the last bands' writing still leaves OUT as it was.
  StopIfInterrupted(interrupted, out);
  outputs.Commit();
}

std::vector<ControlInfo> Describe(const std::vector<Control>& controls) {
  std::vector<ControlInfo> list;
  for (const Control& control : controls) {
    ControlInfo info;
    info.word = control.word;
    switch (control.kind) {
      case controls::Kind::kColour: info.kind = "colour"; break;
      case controls::Kind::kSlider: info.kind = "slider"; break;
      case controls::Kind::kChoice: info.kind = "choice"; break;
      case controls::Kind::kCheckbox: info.kind = "checkbox"; break;
    }
    info.caption = control.caption;
    info.group = control.group;
    info.defaultText = controls::DefaultText(control);
    info.accepts = controls::Accepts(control);
    if (control.kind == controls::Kind::kChoice) info.choices = control.choiceWords;
    if (control.kind == controls::Kind::kSlider) {
      const controls::SliderUnits units = controls::SliderUnitsOf(control);
      info.min = units.min;
      info.max = units.max;
      info.usualMin = units.usualMin;
      info.usualMax = units.usualMax;
    }
    list.push_back(std::move(info));
  }
  return list;
}

}  // namespace huevane::python
