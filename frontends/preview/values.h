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

}  // namespace huevane::preview

#endif  // HUEVANE_PREVIEW_VALUES_H
