// The effect's controls as every front-end describes them: options of
// `huevane render` and the listing of `huevane params`, the preview's
// controls, the frei0r bridge's parameters. Everything comes from the
// records the effect gives at DefineParams: names, option words, defaults,
// ranges and choices, and values as text both ways.
#ifndef HUEVANE_CONTROLS_CONTROLS_H
#define HUEVANE_CONTROLS_CONTROLS_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "controls/colours.h"
#include "host/host_interface.h"
#include "runtime/host.h"

namespace huevane::controls {

// The option words of the two controls the command line's own options work
// with: --from-pixel sets "from", and --sheet renders its matte with "matte".
inline constexpr std::string_view kFromWord = "from";
inline constexpr std::string_view kMatteWord = "matte";

// What a control holds: a colour, a slider's value, one of a popup's
// choices, or a checkbox's on or off.
enum class Kind { kColour, kSlider, kChoice, kCheckbox };

// One of the effect's controls (a parameter that holds a value: colour,
// popup, slider or checkbox), named as the command line names it. This is
// all a front-end needs to show it, read values for it and write them.
struct Control {
  int slot = 0;              // in the parameter array, from 1
  ParamRecord definition{};  // the record the effect added
  Kind kind = Kind::kSlider;
  std::string title;         // its name, blanks trimmed
  std::string caption;       // what shows it: the title, or for a checkbox
                             // without one its label, blanks trimmed; "" if
                             // it has neither
  std::string group;         // the name of the group it sits in, or ""
  std::string word;          // option word: --word
  // Popups: the texts the popup shows, one per choice in order. A choice
  // the effect counts but gives no text has none, so this list can be
  // shorter than choiceWords.
  std::vector<std::string> choiceTexts;
  std::vector<std::string> choiceWords;  // popups: a word per choice, in order
};

// Turns a name into an option word: its letters and digits, lower-cased,
// each run of other characters a single "-", none at either end
// ("Hue & Lightness" -> "hue-lightness").
std::string OptionWord(std::string_view text);

// The effect's controls in slot order. A control's option word is the last
// word of its name (of its label, where the name is blank), followed, inside
// a group, by the group name's last word: "From" gives from, "Change By"
// gives by, "Hue" in the group "Tolerance" gives hue-tolerance, and a
// checkbox named " " labelled "View Correction Matte" gives matte. Controls
// whose words would clash are named by their whole name instead.
//
// A choice's word is its text as an option word, less the words that end
// every choice of the popup ("Setting To Color" and "Transforming To Color"
// give setting and transforming); of three or more choices, one that holds
// every word of all the others is "all".
std::vector<Control> ControlsOf(const std::vector<ParamRecord>& definitions);

// A popup's number of choices: as many as its record counts, and at least
// one, since its value always names a choice; 0 for other controls. It has
// as many choiceWords.
int ChoiceCount(const Control& control);
// The text of a popup's choice `index` (from 1), or "" if it has none.
std::string ChoiceText(const Control& control, int index);
// A popup's default choice (from 1), brought within 1 to ChoiceCount for a
// front-end that can show no other.
int DefaultChoice(const Control& control);

// A slider's ranges and default in the slider's own units (1.0 = 65536):
// min to max is the range a value must lie in (the outer range), usualMin
// to usualMax the one the slider shows (the inner range).
struct SliderUnits {
  double min = 0, max = 0, usualMin = 0, usualMax = 0, defaultValue = 0;
};
SliderUnits SliderUnitsOf(const Control& control);
// A Fixed in units (value / 65536), and units as the nearest Fixed (halves
// away from zero; a finite number, brought within the Fixed range).
double ToUnits(Fixed value);
Fixed NearestFixed(double units);

// A slider value as the slider shows it: the shortest decimal that reads
// back to the same Fixed (65536 = 1.0).
std::string FormatFixed(Fixed value);
// A decimal as the nearest Fixed; nullopt unless the whole text is a finite
// number within the Fixed range.
std::optional<Fixed> ParseFixed(std::string_view text);

// `text` as the control's value, read as the command line reads it (see
// SetControlValue): a copy of the control's definition with its value field
// set. Throws Error(ErrorKind::kInvalidArgument) that starts with `given`
// (by default "--word text", the option as the command line writes it) and
// says what the control accepts.
ParamRecord ParseValue(const Control& control, std::string_view text);
ParamRecord ParseValue(const Control& control, std::string_view text, const std::string& given);
// Copies the value field of `from` into `to`, records of the same type.
void CopyValue(const ParamRecord& from, ParamRecord& to);

// Writes `text`, a value as the command line gives it, into the value field
// of `record` (the control's record, or a copy of its definition): a colour
// by ParseColour (keeping the default's alpha), a choice by its word, text or
// number, a slider's decimal within the outer range, a checkbox's "true" or
// "false" ("on"/"off" and "1"/"0" too). Throws Error(ErrorKind::kInvalidArgument) that
// starts with `given` (what the user wrote, such as "--softness 2") and says
// what the control accepts.
void SetControlValue(const Control& control, ParamRecord& record, std::string_view text,
                     const std::string& given);
// What the control accepts, in words ("a decimal from 0 to 2", the
// choices' words), and its default as SetControlValue reads it.
std::string Accepts(const Control& control);
std::string DefaultText(const Control& control);
// Sets the record's value to its default.
void SetControlDefault(ParamRecord& record);
// The record's value as SetControlValue reads it back: "#rrggbb" (HexColour),
// the choice's word, the slider's shortest decimal, "true" or "false".
std::string ControlValueText(const Control& control, const ParamRecord& record);

// One line per parameter: slot, ID, type, name, option, default, and the
// range or choices.
std::string DescribeControls(const std::vector<ParamRecord>& definitions);

// The about text as a reader sees it: #{cr} becomes a line break, #{copy}
// the copyright sign and {{*CopyYear*}} the given year.
std::string ExpandAboutMarkers(std::string_view text, int year);

}  // namespace huevane::controls

#endif  // HUEVANE_CONTROLS_CONTROLS_H
