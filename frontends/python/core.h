// What the Python module does, without Python: the effect's sessions, the
// passes from the keywords and settings a script gives, and the render of
// an image in memory or of a file. module.cpp turns Python's values into
// these and these failures into Python's exceptions.
#ifndef HUEVANE_PYTHON_CORE_H
#define HUEVANE_PYTHON_CORE_H

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "controls/controls.h"
#include "controls/settings_file.h"
#include "media/composite.h"
#include "media/progress.h"
#include "runtime/host.h"

namespace huevane::python {

using controls::Control;
using controls::SettingsPass;

// One host session with the effect, started (GlobalInit, DefineParams) and
// released when it ends. A session renders on one thread at a time.
class Session {
 public:
  Session();  // throws Error(ErrorKind::kEffect), or kOutOfMemory, as the program does
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  runtime::Host& host() { return host_; }

 private:
  runtime::Host host_;
};

// The effect for the life of the process: its controls, and the sessions
// renders take from an idle list, so that renders on several threads at
// once each have a session of their own and a render after another reuses
// one (and its worker pool).
class Effect {
 public:
  // The one Effect, started on first use; throws Error when the effect
  // fails to start (and tries again on the next call).
  static Effect& Get();

  const std::vector<Control>& controls() const { return controls_; }

  // A session taken from the idle list (or made) and given back when the
  // lease ends.
  class Lease {
   public:
    Lease(Effect& effect, std::unique_ptr<Session> session) : effect_(effect), session_(std::move(session)) {}
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Session& operator*() const { return *session_; }
    Session* operator->() const { return session_.get(); }

   private:
    Effect& effect_;
    std::unique_ptr<Session> session_;
  };
  Lease Take();

 private:
  Effect();
  std::vector<Control> controls_;
  std::mutex mutex_;  // guards idle_
  std::vector<std::unique_ptr<Session>> idle_;
};

// The settings a script gives with settings=: a settings file's path, or
// the text of one (a dict written as JSON).
struct Settings {
  std::string path;  // when not empty, the file
  std::string text;  // else this text, when given
  bool given = false;
};

// The sample types an image in memory holds, with the file each stands
// for: 8 and 16-bit as a PNG file holds them (sRGB, straight alpha; 16-bit
// samples 0 to 65535), float as an OpenEXR file (linear light, alpha
// premultiplied).
enum class SampleType { kUInt8, kUInt16, kFloat };

std::size_t SampleBytes(SampleType type);

// A mask given as an array in place of a file: width x height pixels of
// `channels` interleaved samples (1 grey, 2 grey and alpha, 3 RGB, 4 RGBA),
// rows top to bottom, read as a file of its sample type holding them is
// read: its alpha where it has one, else its grey level.
struct MaskArray {
  SampleType type = SampleType::kUInt8;
  int width = 0, height = 0, channels = 1;
  std::vector<std::byte> samples;
};

// The name a mask array goes by in the messages of the render.
inline constexpr const char* kMaskArrayName = "(an array)";

// What a script gives besides the settings: the controls (option word,
// value as the command line takes it), how the render is laid over its
// input (`composite`, under the settings file's words; its mask a file's
// path) or `maskArray` in place of a mask file, and how the passes meet
// ("original" or "previous"; empty: as the settings say). Each one set
// overrides the settings' key of the same word.
struct Given {
  std::vector<std::pair<std::string, std::string>> values;
  controls::CompositeKeys composite;
  std::shared_ptr<const MaskArray> maskArray;
  std::string passesFrom;
};

// The passes of a render, how they meet ("", "previous" or "original"),
// and how the render is laid over its input: `composite.mask` names the
// mask file, or is kMaskArrayName for `maskArray`.
struct Passes {
  std::vector<SettingsPass> passes;
  std::string passesFrom;
  media::CompositeOptions composite;
  std::shared_ptr<const MaskArray> maskArray;
};

// The passes from what is given and the settings, as `huevane render`
// makes them: the controls given as one pass; or the settings' passes, the
// controls given overriding a settings file of one pass (refused with
// several); the settings' mask and region keys under those given. Every
// value is checked, a bad one refused with
// Error(ErrorKind::kInvalidArgument) and the command line's message
// ("--softness 2: ...", "--feather 300: ..."); an unknown word too, naming
// the nearest one. Regions ("from-region") are not resolved here: refused.
Passes PassesOf(const Given& given, const Settings& settings, const std::vector<Control>& controls);

// The channels RenderPixels gives for an image of `channels`: 4 with
// --matte-alpha (its matte as alpha), else as many.
int RenderedChannels(const Passes& passes, int channels);

// Renders width x height pixels of `channels` (3 or 4) interleaved samples
// from `in` into `out` (rows top to bottom, no padding; `out` of
// RenderedChannels channels): exactly the samples `huevane render` writes
// for a file of that type holding them, with the same mask, region,
// feather and --matte-alpha. The sessions' worker pools render it. Throws
// Error: kTooLarge above the command line's size limits, kInvalidArgument
// for a mask of another size, kInput for a mask file that cannot be read,
// kRender when the effect fails. `interrupted`, when given, is polled
// before each band of rows, on the calling thread: true stops the render
// with Error(ErrorKind::kInterrupted).
void RenderPixels(const Passes& passes, SampleType type, int width, int height, int channels,
                  std::span<const std::byte> in, std::span<std::byte> out,
                  media::InterruptFunc interrupted = nullptr);

// What RenderFile takes besides the passes: the command line's --force and
// --depth, and what stops the run.
struct FileOptions {
  bool force = false;                   // replace a read-only OUT too
  std::optional<runtime::Depth> depth;  // the render's depth; else the input's own, as without --depth
  // Polled as the run goes: a still's, before each band of rows read and
  // rendered, on the calling thread; a clip's or a sequence's, between
  // frames and in FFmpeg's blocking calls, on any of its threads. True
  // stops the run with Error(ErrorKind::kInterrupted), OUT left as it was.
  media::InterruptFunc interrupted = nullptr;
};

// What `huevane render IN OUT` does with these passes: a still, a clip or
// an image sequence, read and written by the media library, OUT replaced
// whole or left as it was. Throws Error.
void RenderFile(const Passes& passes, const std::string& in, const std::string& out, const FileOptions& options);

// The controls' descriptions as `huevane params` lists them, one per
// control: (word, kind, caption, group, default, accepts, choices).
struct ControlInfo {
  std::string word, kind, caption, group, defaultText, accepts;
  std::vector<std::string> choices;
  std::optional<double> min, max, usualMin, usualMax;  // sliders
};
std::vector<ControlInfo> Describe(const std::vector<Control>& controls);

}  // namespace huevane::python

#endif  // HUEVANE_PYTHON_CORE_H
