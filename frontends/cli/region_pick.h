// The passes' boxes (--from-region, a settings file's "from-region") turned
// into values before a render: From as the box's median colour and, with
// --fit-tolerance, the tolerances fitted to the box by the effect itself.
#ifndef HUEVANE_CLI_REGION_PICK_H
#define HUEVANE_CLI_REGION_PICK_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "controls/settings_file.h"
#include "runtime/host.h"

namespace huevane::cli {

// True when a pass has a box to resolve.
bool HasRegions(const std::vector<controls::SettingsPass>& passes);

// Resolves each pass's box against `shown()`, the input (or the clip's frame
// `frame`, counted from 0) as displayed at 8 bits: From becomes the box's
// median colour, and with a fit the hue, lightness and saturation tolerances
// the fitted ones, said in one line on standard error. The box and the fit
// are then cleared from the pass, so that --save-settings keeps the values
// found. `fromOption`: the --from-region the command line gave (it names
// the first pass's box in messages), or "". Throws Error.
void ResolveRegions(std::vector<controls::SettingsPass>& passes, const std::vector<controls::Control>& controls,
                    runtime::Host& host, const std::function<runtime::Image()>& shown, int64_t frame,
                    const std::string& fromOption);

}  // namespace huevane::cli

#endif  // HUEVANE_CLI_REGION_PICK_H
