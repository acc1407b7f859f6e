// Settings files: the effect's controls for one or more passes, kept as a
// file so that a look can be applied again, and several colours changed in
// one run.
//
//   {"version": 1,
//    "passes": [{"from": "#ff8000", "to": "#8020ff", "hue-tolerance": 0.12},
//               {"from": "yellow", "to": "red", "change": "hue-lightness"}]}
//
// A pass names controls by their option words (huevane params lists them)
// with values as the command line takes them: colours and choices as JSON
// strings ("#ff8000", "rgb(255,128,0)", "hue-lightness"), sliders as JSON
// numbers (0.12), the checkbox as true or false. Any value may instead be
// keys over a clip's frames, as a string ("0=0.1;48=0.3", keyframes.h). A
// control a pass leaves out takes its default. Passes run in order, each on
// the previous pass's result, unless "passes-from" (beside "version" and
// "passes") is "original" (see media/passes.h).
#ifndef HUEVANE_CONTROLS_SETTINGS_FILE_H
#define HUEVANE_CONTROLS_SETTINGS_FILE_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/atomic_file.h"
#include "controls/controls.h"
#include "runtime/host.h"

namespace huevane::controls {

// The format version written, and the newest read.
inline constexpr int kSettingsVersion = 1;

// One pass: (option word, value) pairs, each value the text the command
// line takes ("#ff8000", "hue-lightness", "0.1"; the checkbox "true" or
// "false"). A pass read from a file lists every control in slot order,
// those the file left out with their defaults.
struct SettingsPass {
  std::vector<std::pair<std::string, std::string>> values;
  // "from-region": "X,Y,W,H", a box of the input whose median colour is
  // the pass's From; "fit-tolerance": true, the pass's tolerances fitted
  // to the box. The render resolves both into values before it starts.
  std::string fromRegion{};
  bool fitTolerance = false;
};

// The largest settings file read: a look of a few passes takes a few KB.
inline constexpr std::size_t kMaxSettingsFileBytes = std::size_t{16} << 20;

// How the passes of a file meet: "previous" (each on the previous pass's
// result, the default) or "original" (each on the input); the file's
// "passes-from".
inline constexpr std::string_view kPassesFromKey = "passes-from";

// Keys of a settings file beside "version" and "passes": how the render is
// laid over its input, for the whole run, under the words of the command
// line's options ("mask" and "region" strings, "region-feather" and
// "feather" numbers, "invert-mask" and "matte-alpha" true or false).
// Unset: not in the file.
struct CompositeKeys {
  std::optional<std::string> mask, region;
  std::optional<double> regionFeather, feather;
  std::optional<bool> invertMask, matteAlpha;
};

// The composite keys of a settings file, checked for their JSON types
// (Error(ErrorKind::kInvalidArgument) naming the file and the key); their
// values are the caller's to check. Throws as ReadSettingsFile does.
CompositeKeys ReadCompositeKeys(const std::string& path);
// The same for text in memory; `name` stands for the file in messages.
CompositeKeys ParseCompositeKeys(std::string_view text, const std::string& name);

// Reads and checks a settings file. Throws Error: ErrorKind::kInput when the
// file cannot be read, is not a regular file (a folder, a FIFO, a device) or
// is larger than kMaxSettingsFileBytes; ErrorKind::kInvalidArgument, naming the file, the pass (from 1) and
// the key, for text that is not JSON, a missing or newer "version", no
// passes, unknown keys, values of the wrong JSON type or refused by the
// control (out of range, not a colour, no such choice).
// `passesFrom`, when given, receives the file's "passes-from" ("" when it
// has none).
std::vector<SettingsPass> ReadSettingsFile(const std::string& path, const std::vector<Control>& controls,
                                           std::string* passesFrom = nullptr);
// The same for text in memory; `name` stands for the file in messages.
std::vector<SettingsPass> ParseSettings(std::string_view text, const std::string& name,
                                        const std::vector<Control>& controls, std::string* passesFrom = nullptr);

// The passes as a settings file: every control of each pass in slot order,
// two-space indented, ending in a newline. Values are checked as
// ReadSettingsFile checks them (Error(ErrorKind::kInvalidArgument) naming the pass and
// the key) and written normalised: "#rrggbb", choice words, sliders as the
// shortest decimal, so that reading the text back gives the same passes.
// `passesFrom` other than "" or "previous" is written as "passes-from";
// the composite keys set in `composite` follow the passes.
std::string SettingsText(std::span<const SettingsPass> passes, const std::vector<Control>& controls,
                         const std::string& passesFrom = "", const CompositeKeys& composite = {});
// Writes SettingsText to `path` atomically (base/atomic_file.h): the file is
// replaced whole or left as it was. Throws Error(ErrorKind::kOutput).
void WriteSettingsFile(const std::string& path, std::span<const SettingsPass> passes,
                       const std::vector<Control>& controls, const std::string& passesFrom = "");
// Writes SettingsText into `file`, an output of a set the caller commits
// with the run's other outputs. Throws Error(ErrorKind::kOutput).
void WriteSettingsTo(OutputFile& file, std::span<const SettingsPass> passes, const std::vector<Control>& controls,
                     const std::string& passesFrom = "", const CompositeKeys& composite = {});

// The host's current values of every control, normalised as SettingsText
// writes them.
SettingsPass PassOf(const runtime::Host& host, const std::vector<Control>& controls);
// Sets every control of the host's records: a pass's value where it has
// one, else the default; a value written as keys (keyframes.h) takes its
// value at `frame`. Throws Error(ErrorKind::kInvalidArgument) for an unknown
// word or a value the control refuses, the message starting with `where`.
void ApplyPass(runtime::Host& host, const std::vector<Control>& controls, const SettingsPass& pass,
               const std::string& where = "settings", int64_t frame = 0);

// `pass` with the (word, value) pairs of `over` replacing or adding to its
// own, in slot order.
SettingsPass Overridden(const SettingsPass& pass, const SettingsPass& over, const std::vector<Control>& controls);

}  // namespace huevane::controls

#endif  // HUEVANE_CONTROLS_SETTINGS_FILE_H
