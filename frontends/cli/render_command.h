// What `huevane render` does once its command line has parsed: the passes
// from the controls, --settings or --replace, the run's thread bounds, and
// a still's or a clip's render with its progress, or a batch of stills.
#ifndef HUEVANE_CLI_RENDER_COMMAND_H
#define HUEVANE_CLI_RENDER_COMMAND_H

#include "cli/control_options.h"
#include "cli/options.h"
#include "controls/settings_file.h"
#include "runtime/host.h"

namespace huevane::cli {

// Renders options.in into options.out with the effect in `host`, the
// controls given on the command line applied; with --out-dir, each of
// options.inputs into the folder (see cli/batch.h), a failed file reported
// and the others rendered. Returns the exit code (a batch's: see
// ExitCodeOf(BatchOutcome)); throws Error for a run that fails as a whole.
int RunRender(const RenderOptions& options, const ControlOptions& controls, runtime::Host& host);

// The passes of a run: from --settings (`given`, the command line's
// controls, overriding a file of one pass), one per --replace pair (with
// the other controls given), or `given` as one pass; each applied to the
// host to check it. Throws a Usage error naming where a value came from.
std::vector<controls::SettingsPass> PassesOf(const RenderOptions& options, const controls::SettingsPass& given,
                                             const std::vector<controls::Control>& controls, runtime::Host& host,
                                             std::string& passesFrom);

}  // namespace huevane::cli

#endif  // HUEVANE_CLI_RENDER_COMMAND_H
