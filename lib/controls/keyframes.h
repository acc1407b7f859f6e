// Controls that change over a clip: a value written as keys, "F=V;F=V",
// each F a frame number counted from 0 of the input and each V a value as
// the control takes it ("0=0.1;50=0.4", "0=#ff0000;24=blue",
// "0=hue;10=all", "0=false;30=true").
//
// Between two keys a slider's value moves in a straight line, rounded to
// the nearest Fixed (halves away from zero) as a typed decimal is; a
// colour moves the same way channel by channel, each rounded to the
// nearest of its 256 steps. A choice and the checkbox hold a key's value
// until the next key. Before the first key a control has the first key's
// value, after the last the last key's. At a key's frame the value is the
// key's own, exactly as if it had been given alone.
#ifndef HUEVANE_CONTROLS_KEYFRAMES_H
#define HUEVANE_CONTROLS_KEYFRAMES_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "controls/controls.h"
#include "controls/settings_file.h"

namespace huevane::controls {

struct Key {
  int64_t frame = 0;
  std::string value;  // normalised, as ControlValueText writes it
};

// True when `text` is written as keys (it holds an "="; no plain value
// does).
bool IsKeyed(std::string_view text);

// The keys of `text`, each value checked by the control and normalised, in
// frame order. Throws Error(ErrorKind::kInvalidArgument) starting with
// `given` for a key that is not F=V, a frame that is not a whole number
// from 0, frames out of order or given twice, or a value the control
// refuses.
std::vector<Key> ParseKeys(const Control& control, std::string_view text, const std::string& given);

// `text` normalised: a plain value as ControlValueText writes it, keys as
// "F=V;F=V" with each value so. Throws as ParseKeys and SetControlValue do.
std::string NormalisedValue(const Control& control, std::string_view text, const std::string& given);

// The control's value at `frame`: `text` itself when it is plain, else the
// keys' value there (see the top of this file), as the control's text.
// Throws as ParseKeys does.
std::string ValueAtFrame(const Control& control, std::string_view text, int64_t frame,
                         const std::string& given);

// Writes the value of `text` at `frame` into `record`, as SetControlValue
// writes a plain value.
void SetControlValueAt(const Control& control, ParamRecord& record, std::string_view text, int64_t frame,
                       const std::string& given);

// True when a value of the pass is written as keys.
bool HasKeys(const SettingsPass& pass);
// The first value of the passes written as keys, as "word value"; empty
// when none is.
std::string FirstKeyed(const std::vector<SettingsPass>& passes);
// True when each keyed value of the passes has a single key.
bool SingleKeys(const std::vector<SettingsPass>& passes, const std::vector<Control>& controls);

// The pass with every value at `frame`.
SettingsPass PassAtFrame(const SettingsPass& pass, const std::vector<Control>& controls, int64_t frame);

}  // namespace huevane::controls

#endif  // HUEVANE_CONTROLS_KEYFRAMES_H
