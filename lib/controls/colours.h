// Colours as a user writes them, the one parser of the command line, the
// settings files and the preview: every CSS form of an opaque colour and the
// command line's own "r,g,b" (0 to 255 each), case-insensitive:
//   #rgb  #rrggbb  #rgba  #rrggbbaa          hexadecimal
//   rgb(255, 128, 0)  rgb(100% 50% 0%)       numbers 0 to 255 or percentages,
//   rgba(255, 128, 0, 1)  rgb(255 128 0 / 100%)   commas or spaces
//   hsl(30, 100%, 50%)  hsl(30deg 100% 50%)  hue in deg (the default), grad,
//   hsla(0.5turn, 100%, 50%, 1)              rad or turn; saturation and
//                                            lightness in percent
//   orange  rebeccapurple                    the CSS colour names
// Fractional channels round to the nearest 8-bit value. A colour whose
// alpha is not opaque (1, 100%, ff), "transparent", and channels outside
// their range are refused with the reason.
#ifndef HUEVANE_CONTROLS_COLOURS_H
#define HUEVANE_CONTROLS_COLOURS_H

#include <optional>
#include <string>
#include <string_view>

#include "host/pixel_types.h"

namespace huevane::controls {

// The colour a text names, opaque (alpha 255); nullopt if it names none,
// and then *problem (if given) says so and why, such as "not a colour: alpha
// 0.5: only opaque colours are taken", or "not a colour; did you mean
// orange?" when NearestColour has a suggestion.
std::optional<Pixel8> ParseColour(std::string_view text, std::string* problem = nullptr);

// For a text that names no colour: "#d06020" for six (or three) hex digits
// written without their "#", else the CSS colour name nearest to it
// (NearestWord); nullopt when none is close.
std::optional<std::string> NearestColour(std::string_view text);

// `text` as a message shows it: a NUL, which would end the message there,
// written as "\0".
std::string ShownText(std::string_view text);

// "#rrggbb", followed by " (name)" when a CSS colour name has that value.
std::string FormatColour(const Pixel8& colour);
// "#rrggbb" alone, lower-case.
std::string HexColour(const Pixel8& colour);

}  // namespace huevane::controls

#endif  // HUEVANE_CONTROLS_COLOURS_H
