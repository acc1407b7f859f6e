// Colours as the command line writes them: "#rrggbb", "r,g,b" (0 to 255
// each) or a CSS colour name, case-insensitive.
#ifndef HUEVANE_CLI_COLOURS_H
#define HUEVANE_CLI_COLOURS_H

#include <optional>
#include <string>
#include <string_view>

#include "host/pixel_types.h"

namespace huevane::cli {

// The colour a text names, opaque (alpha 255); nullopt if it names none.
std::optional<Pixel8> ParseColour(std::string_view text);

// "#rrggbb", followed by " (name)" when a CSS colour name has that value.
std::string FormatColour(const Pixel8& colour);

}  // namespace huevane::cli

#endif  // HUEVANE_CLI_COLOURS_H
