// The page's values: the controls as the page shows them, and the JSON
// values it sends (option word -> value: colours and choices as text,
// sliders as numbers, the checkbox as a bool) read as `huevane render`
// reads its control options.
#ifndef HUEVANE_PREVIEW_VALUES_H
#define HUEVANE_PREVIEW_VALUES_H

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "controls/controls.h"
#include "controls/settings_file.h"
#include "media/composite.h"
#include "runtime/host.h"

namespace huevane::preview {

// The record's value as the page holds it: "#rrggbb", the choice's word, the
// slider's number, true or false.
nlohmann::json PageValue(const controls::Control& control, const ParamRecord& record);

// The session's list of controls: word, title, group, type, default and
// start value, with a slider's ranges, a popup's choices or a checkbox's
// label. `startValues` holds a PageValue per word.
nlohmann::json PageControls(const std::vector<controls::Control>& controls, const nlohmann::json& startValues);

const controls::Control* FindControl(const std::vector<controls::Control>& controls, const std::string& word);

// The command line's control options for these values, in slot order (a
// checkbox's option only when it is on). Throws Error(kInvalidArgument)
// for an unknown control or a value of the wrong kind.
std::vector<std::string> ControlArguments(const nlohmann::json& values,
                                          const std::vector<controls::Control>& controls);

// Sets the host's records to `asDefined`, then applies the values as
// `huevane render` applies its options: each by the control's own parser,
// a checkbox only when it is on. Throws Error(kInvalidArgument) naming the
// option, as the command line would.
void ApplyValues(runtime::Host& host, const std::vector<ParamRecord>& asDefined, const nlohmann::json& values,
                 const std::vector<controls::Control>& controls);

// The page's passes: {"passes": [{"values": {...}, "enabled": true}, ...],
// "passes-from": "previous" or "original"}, or a single pass as
// {"values": {...}}. Each pass's values become the texts the command line
// takes (a checkbox "true" or "false"); the passes the page has switched
// off are left out, so the result may hold none. Throws
// Error(kInvalidArgument) for an unknown control, a value of the wrong
// kind, or a "passes-from" that is neither word, naming the pass (from 1).
struct PagePasses {
  std::vector<controls::SettingsPass> passes;
  std::string passesFrom;  // "" (previous) or "original"
};
PagePasses PassesOfBody(const nlohmann::json& body, const std::vector<controls::Control>& controls);

// A pass as the page holds its values: every control of the pass, plain
// values as PageValue gives them, values written as keys as their text.
// Throws Error(kInvalidArgument) for a value the control refuses.
nlohmann::json PageValuesOf(const controls::SettingsPass& pass, const std::vector<controls::Control>& controls);

// `text` typed for the control, read as the command line reads it: the
// page's value ("blue" and "#00f" give "#0000ff"; keys are normalised).
// Throws Error(kInvalidArgument) with the command line's message.
nlohmann::json ParsePageValue(const controls::Control& control, const std::string& text);

// The page's region and mask, the body's "composite": {"region":
// "rect:X,Y,W,H" or "ellipse:CX,CY,RX,RY" (null or absent: none),
// "region-feather" and "feather" in pixels, "mask": true to use `maskPath`
// (the --mask the preview was started with), "invert-mask"}. Checked as the
// command line checks --region, --region-feather and --feather: throws
// Error(kInvalidArgument) with the command line's message.
media::CompositeOptions CompositeOfBody(const nlohmann::json& body, const std::string& maskPath);

// The composite as the page holds it (the form CompositeOfBody reads, "mask"
// true when a mask is used), and as a settings file's keys.
nlohmann::json PageComposite(const media::CompositeOptions& composite);
controls::CompositeKeys CompositeKeysOf(const media::CompositeOptions& composite);

// A region as the command line writes it ("rect:10,20,30,40").
std::string RegionText(const media::Region& region);

}  // namespace huevane::preview

#endif  // HUEVANE_PREVIEW_VALUES_H
