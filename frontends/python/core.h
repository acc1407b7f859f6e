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

// The passes of a render and how they meet ("" or "original").
struct Passes {
  std::vector<SettingsPass> passes;
  std::string passesFrom;
};

// The passes from the controls given (option word, value as the command
// line takes it) and the settings, as `huevane render` makes them: the
// controls given as one pass; or the settings' passes, the controls given
// overriding a settings file of one pass (refused with several). Every
// value is checked, a bad one refused with Error(ErrorKind::kInvalidArgument)
// and the command line's message ("--softness 2: ..."); an unknown word too,
// naming the nearest one. Regions ("from-region") are not resolved here:
// refused.
Passes PassesOf(const std::vector<std::pair<std::string, std::string>>& given, const Settings& settings,
                const std::vector<Control>& controls);

// The sample types an image in memory holds, with the file each stands
// for: 8 and 16-bit as a PNG file holds them (sRGB, straight alpha; 16-bit
// samples 0 to 65535), float as an OpenEXR file (linear light, alpha
// premultiplied).
enum class SampleType { kUInt8, kUInt16, kFloat };

std::size_t SampleBytes(SampleType type);

// Renders width x height pixels of `channels` (3 or 4) interleaved samples
// from `in` into `out` (both that many bytes, rows top to bottom, no
// padding): exactly the samples `huevane render` writes for a file of that
// type holding them. The sessions' worker pools render it. Throws Error:
// kTooLarge above the command line's size limits, kRender when the effect
// fails.
void RenderPixels(const Passes& passes, SampleType type, int width, int height, int channels,
                  std::span<const std::byte> in, std::span<std::byte> out);

// What `huevane render IN OUT` does with these passes: a still, a clip or
// an image sequence, read and written by the media library, OUT replaced
// whole or left as it was (`force`: also when it is read-only). Throws
// Error.
void RenderFile(const Passes& passes, const std::string& in, const std::string& out, bool force);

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
