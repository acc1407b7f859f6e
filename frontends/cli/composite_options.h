// The options that lay the render over its input (--mask, --region,
// --feather, --matte-alpha), as given here and in a settings file.
#ifndef HUEVANE_CLI_COMPOSITE_OPTIONS_H
#define HUEVANE_CLI_COMPOSITE_OPTIONS_H

#include "cli/options.h"
#include "controls/settings_file.h"
#include "media/composite.h"

namespace huevane::cli {

// The settings file's keys (when --settings names one) with the command
// line's options over them, checked: a region that does not parse, a
// feather out of range (a Usage error naming the option, or the file and
// its key).
media::CompositeOptions CompositeOf(const RenderOptions& options, controls::CompositeKeys& keys);

}  // namespace huevane::cli

#endif  // HUEVANE_CLI_COMPOSITE_OPTIONS_H
