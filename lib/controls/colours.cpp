/*
 * Turns text into an opaque Pixel8 and a Pixel8 back into text. ParseColour trims the text and
 * hands it to Parse, which picks one notation by its shape: a leading '#', a parenthesis, two
 * commas, or else a name. A refusal travels up as nullopt with its reason in a shared `why`
 * string; an empty `why` means that no notation matched, and only then is a suggestion looked for.
 * Lookup, suggestions and formatting share the name table, whose order matters to lookup and
 * formatting.
 */
#include "controls/colours.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "controls/suggestions.h"

namespace huevane::controls {
namespace {

struct NamedColour {
  std::string_view name;
  uint32_t rgb;  // 0xRRGGBB
};

// The CSS named colours, in alphabetical order. Where two names share a value
// (aqua and cyan, gray and grey), FormatColour shows the first.
constexpr std::array<NamedColour, 148> kNamedColours = {{
    {"aliceblue", 0xf0f8ff}, {"antiquewhite", 0xfaebd7}, {"aqua", 0x00ffff},
    {"aquamarine", 0x7fffd4}, {"azure", 0xf0ffff}, {"beige", 0xf5f5dc},
    {"bisque", 0xffe4c4}, {"black", 0x000000}, {"blanchedalmond", 0xffebcd},
    {"blue", 0x0000ff}, {"blueviolet", 0x8a2be2}, {"brown", 0xa52a2a},
    {"burlywood", 0xdeb887}, {"cadetblue", 0x5f9ea0}, {"chartreuse", 0x7fff00},
    {"chocolate", 0xd2691e}, {"coral", 0xff7f50}, {"cornflowerblue", 0x6495ed},
    {"cornsilk", 0xfff8dc}, {"crimson", 0xdc143c}, {"cyan", 0x00ffff},
    {"darkblue", 0x00008b}, {"darkcyan", 0x008b8b}, {"darkgoldenrod", 0xb8860b},
    {"darkgray", 0xa9a9a9}, {"darkgreen", 0x006400}, {"darkgrey", 0xa9a9a9},
    {"darkkhaki", 0xbdb76b}, {"darkmagenta", 0x8b008b}, {"darkolivegreen", 0x556b2f},
    {"darkorange", 0xff8c00}, {"darkorchid", 0x9932cc}, {"darkred", 0x8b0000},
    {"darksalmon", 0xe9967a}, {"darkseagreen", 0x8fbc8f}, {"darkslateblue", 0x483d8b},
    {"darkslategray", 0x2f4f4f}, {"darkslategrey", 0x2f4f4f}, {"darkturquoise", 0x00ced1},
    {"darkviolet", 0x9400d3}, {"deeppink", 0xff1493}, {"deepskyblue", 0x00bfff},
    {"dimgray", 0x696969}, {"dimgrey", 0x696969}, {"dodgerblue", 0x1e90ff},
    {"firebrick", 0xb22222}, {"floralwhite", 0xfffaf0}, {"forestgreen", 0x228b22},
    {"fuchsia", 0xff00ff}, {"gainsboro", 0xdcdcdc}, {"ghostwhite", 0xf8f8ff},
    {"gold", 0xffd700}, {"goldenrod", 0xdaa520}, {"gray", 0x808080},
    {"green", 0x008000}, {"greenyellow", 0xadff2f}, {"grey", 0x808080},
    {"honeydew", 0xf0fff0}, {"hotpink", 0xff69b4}, {"indianred", 0xcd5c5c},
    {"indigo", 0x4b0082}, {"ivory", 0xfffff0}, {"khaki", 0xf0e68c},
    {"lavender", 0xe6e6fa}, {"lavenderblush", 0xfff0f5}, {"lawngreen", 0x7cfc00},
    {"lemonchiffon", 0xfffacd}, {"lightblue", 0xadd8e6}, {"lightcoral", 0xf08080},
    {"lightcyan", 0xe0ffff}, {"lightgoldenrodyellow", 0xfafad2}, {"lightgray", 0xd3d3d3},
    {"lightgreen", 0x90ee90}, {"lightgrey", 0xd3d3d3}, {"lightpink", 0xffb6c1},
    {"lightsalmon", 0xffa07a}, {"lightseagreen", 0x20b2aa}, {"lightskyblue", 0x87cefa},
    {"lightslategray", 0x778899}, {"lightslategrey", 0x778899}, {"lightsteelblue", 0xb0c4de},
    {"lightyellow", 0xffffe0}, {"lime", 0x00ff00}, {"limegreen", 0x32cd32},
    {"linen", 0xfaf0e6}, {"magenta", 0xff00ff}, {"maroon", 0x800000},
    {"mediumaquamarine", 0x66cdaa}, {"mediumblue", 0x0000cd}, {"mediumorchid", 0xba55d3},
    {"mediumpurple", 0x9370db}, {"mediumseagreen", 0x3cb371}, {"mediumslateblue", 0x7b68ee},
    {"mediumspringgreen", 0x00fa9a}, {"mediumturquoise", 0x48d1cc}, {"mediumvioletred", 0xc71585},
    {"midnightblue", 0x191970}, {"mintcream", 0xf5fffa}, {"mistyrose", 0xffe4e1},
    {"moccasin", 0xffe4b5}, {"navajowhite", 0xffdead}, {"navy", 0x000080},
    {"oldlace", 0xfdf5e6}, {"olive", 0x808000}, {"olivedrab", 0x6b8e23},
    {"orange", 0xffa500}, {"orangered", 0xff4500}, {"orchid", 0xda70d6},
    {"palegoldenrod", 0xeee8aa}, {"palegreen", 0x98fb98}, {"paleturquoise", 0xafeeee},
    {"palevioletred", 0xdb7093}, {"papayawhip", 0xffefd5}, {"peachpuff", 0xffdab9},
    {"peru", 0xcd853f}, {"pink", 0xffc0cb}, {"plum", 0xdda0dd},
    {"powderblue", 0xb0e0e6}, {"purple", 0x800080}, {"rebeccapurple", 0x663399},
    {"red", 0xff0000}, {"rosybrown", 0xbc8f8f}, {"royalblue", 0x4169e1},
    {"saddlebrown", 0x8b4513}, {"salmon", 0xfa8072}, {"sandybrown", 0xf4a460},
    {"seagreen", 0x2e8b57}, {"seashell", 0xfff5ee}, {"sienna", 0xa0522d},
    {"silver", 0xc0c0c0}, {"skyblue", 0x87ceeb}, {"slateblue", 0x6a5acd},
    {"slategray", 0x708090}, {"slategrey", 0x708090}, {"snow", 0xfffafa},
    {"springgreen", 0x00ff7f}, {"steelblue", 0x4682b4}, {"tan", 0xd2b48c},
    {"teal", 0x008080}, {"thistle", 0xd8bfd8}, {"tomato", 0xff6347},
    {"turquoise", 0x40e0d0}, {"violet", 0xee82ee}, {"wheat", 0xf5deb3},
    {"white", 0xffffff}, {"whitesmoke", 0xf5f5f5}, {"yellow", 0xffff00},
    {"yellowgreen", 0x9acd32},
}};

// Pixel8 is filled by position: alpha, red, green, blue. Each cast keeps the low 8 bits, so
// 0xff8c00 gives 255, 140 and 0. Bits above the lowest 24 are dropped, which is why ParseHex
// shifts an alpha byte out first.
constexpr Pixel8 FromRgb(uint32_t rgb) {
  return {255, static_cast<uint8_t>(rgb >> 16), static_cast<uint8_t>(rgb >> 8),
          static_cast<uint8_t>(rgb)};
}

// A whole decimal number from 0 to 255, nothing else.
std::optional<uint8_t> ParseChannel(std::string_view text) {
  unsigned value = 0;
  // from_chars skips no blanks and takes no sign for an unsigned target, and the test of `end`
  // refuses anything after the digits. "12x" stops at the x and "300" exceeds 255, so both give
  // nullopt.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > 255)
    return std::nullopt;
  return static_cast<uint8_t>(value);
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

// A CSS number with an optional unit ("50%", "0.5turn", "-30"): the number
// and the unit in lower case.
struct Quantity {
  double value = 0;
  std::string unit;
};

std::optional<Quantity> ParseQuantity(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars also reads "inf" and "nan", hence the isfinite test. A NaN would pass the callers'
  // range checks, because every comparison there would be false.
  if (text.empty() || error != std::errc() || !std::isfinite(value)) return std::nullopt;
  // Whatever follows the number becomes the unit, unchecked here: "30deg" gives 30 and "deg",
  // while "5 %" gives the unit " %", which the callers refuse.
  return Quantity{value, Lower(text.substr(static_cast<std::size_t>(end - text.data())))};
}

// The arguments of "name(...)": separated by commas (all of them) or by
// blanks, the last one optionally after a "/" (alpha). alphaGiven says
// whether the alpha came after a "/".
struct Arguments {
  // Views into the text given to SplitArguments, which must outlive them; Parse keeps its
  // lower-case copy alive for the whole ParseFunction call.
  std::vector<std::string_view> values;
  bool slash = false;
};

std::optional<Arguments> SplitArguments(std::string_view inside) {
  Arguments arguments;
  // One comma anywhere puts the whole list in comma form, where blanks no longer separate. "1 2,
  // 3" then has "1 2" as its first value, which ParseQuantity reads as 1 with the unit " 2" and
  // its callers refuse.
  const bool commas = inside.find(',') != std::string_view::npos;
  std::string_view rest = inside;
  const std::size_t slash = rest.find('/');
  std::string_view alpha;
  if (slash != std::string_view::npos) {
    if (commas) return std::nullopt;  // CSS: "/" goes with the blank-separated form only
    alpha = Trim(rest.substr(slash + 1));
    rest = rest.substr(0, slash);
    if (alpha.empty() || alpha.find('/') != std::string_view::npos) return std::nullopt;
    arguments.slash = true;
  }
  while (true) {
    rest = Trim(rest);
    if (rest.empty()) break;
    std::size_t stop = 0;
    while (stop < rest.size() && rest[stop] != ',' && !(!commas && IsBlank(rest[stop]))) ++stop;
    const std::string_view value = Trim(rest.substr(0, stop));
    if (value.empty()) return std::nullopt;
    arguments.values.push_back(value);
    if (stop == rest.size()) break;
    rest.remove_prefix(stop + 1);
    // Without this test the next pass would find `rest` empty and end the loop normally, so
    // "1,2,3," would count as three values.
    if (commas && Trim(rest).empty()) return std::nullopt;  // a trailing comma
  }
  if (arguments.slash) arguments.values.push_back(alpha);
  return arguments;
}

// An alpha value: true when it is opaque (1, or 100%); a reason otherwise.
bool OpaqueAlpha(std::string_view text, std::string& why) {
  const std::optional<Quantity> alpha = ParseQuantity(text);
  if (!alpha || !(alpha->unit.empty() || alpha->unit == "%")) {
    why = "alpha " + std::string(text) + ": expected a number from 0 to 1 or a percentage";
    return false;
  }
  // The unit sets the scale: "1" and "100%" pass, while "0.5" is below 1 and "99%" below 100.
  const double full = alpha->unit == "%" ? 100.0 : 1.0;
  if (alpha->value < full) {
    why = "alpha " + std::string(text) + ": only opaque colours are taken (alpha 1 or 100%)";
    return false;
  }
  return true;
}

// A channel of rgb(): a number from 0 to 255 or a percentage, rounded to
// the nearest 8-bit value.
std::optional<uint8_t> RgbChannel(std::string_view text, std::string& why) {
  const std::optional<Quantity> channel = ParseQuantity(text);
  if (!channel || !(channel->unit.empty() || channel->unit == "%")) {
    why = "channel " + std::string(text) + ": expected a number from 0 to 255 or a percentage";
    return std::nullopt;
  }
  const double full = channel->unit == "%" ? 100.0 : 255.0;
  if (channel->value < 0 || channel->value > full) {
    why = "channel " + std::string(text) + ": outside 0 to " + (channel->unit == "%" ? "100%" : "255");
    return std::nullopt;
  }
  // lround rounds halves away from zero: 50% is 50 / 100 * 255 = 127.5, stored as 128. The range
  // test above keeps the result within 0 to 255, so the cast loses nothing.
  return static_cast<uint8_t>(std::lround(channel->value / full * 255.0));
}

// A hue of hsl() in degrees, any number of turns.
std::optional<double> HueDegrees(std::string_view text, std::string& why) {
  // A full circle is 400 grad, so 100grad gives 100 * 0.9 = 90 degrees. Nothing is wrapped here;
  // HslToPixel brings the angle into one turn.
  const std::optional<Quantity> hue = ParseQuantity(text);
  if (hue) {
    if (hue->unit.empty() || hue->unit == "deg") return hue->value;
    if (hue->unit == "grad") return hue->value * 0.9;
    if (hue->unit == "rad") return hue->value * 180.0 / 3.14159265358979323846;
    if (hue->unit == "turn") return hue->value * 360.0;
  }
  why = "hue " + std::string(text) + ": expected an angle such as 30, 30deg, 0.5turn, 3rad or 100grad";
  return std::nullopt;
}

// Saturation or lightness of hsl(): a percentage (or a number, as the
// newer CSS forms allow), as a fraction from 0 to 1.
std::optional<double> HslFraction(std::string_view text, const char* what, std::string& why) {
  const std::optional<Quantity> value = ParseQuantity(text);
  if (!value || !(value->unit.empty() || value->unit == "%")) {
    why = std::string(what) + " " + std::string(text) + ": expected a percentage";
    return std::nullopt;
  }
  if (value->value < 0 || value->value > 100) {
    why = std::string(what) + " " + std::string(text) + ": outside 0% to 100%";
    return std::nullopt;
  }
  // "50%" and a bare "50" both give 0.5: the unit does not change the scale here, unlike in
  // RgbChannel and OpaqueAlpha.
  return value->value / 100.0;
}

// CSS's conversion of hsl() to RGB, each channel rounded to nearest.
Pixel8 HslToPixel(double hue, double saturation, double lightness) {
  // fmod keeps the sign of its first operand, so -30 stays -30 until the next line makes it 330.
  // Otherwise `k` below could be negative.
  hue = std::fmod(hue, 360.0);
  if (hue < 0) hue += 360.0;
  const double a = saturation * std::min(lightness, 1.0 - lightness);
  // For hsl(30, 100%, 50%) `a` is 0.5. Red (n = 0) has k = 1 and gives 0.5 + 0.5 = 1, so 255.
  // Green (n = 8) has k = 9 and gives 0.5, which is 127.5 and rounds to 128. Blue (n = 4) has k =
  // 5 and gives 0.
  auto channel = [&](double n) {
    const double k = std::fmod(n + hue / 30.0, 12.0);
    const double value = lightness - a * std::max(-1.0, std::min({k - 3.0, 9.0 - k, 1.0}));
    return static_cast<uint8_t>(std::lround(std::clamp(value, 0.0, 1.0) * 255.0));
  };
  return Pixel8{255, channel(0), channel(8), channel(4)};
}

std::optional<Pixel8> ParseHex(std::string_view digits, std::string& why) {
  const bool valid = std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isxdigit(c); });
  if (!valid || (digits.size() != 3 && digits.size() != 4 && digits.size() != 6 && digits.size() != 8)) {
    why = "expected #rgb or #rrggbb in hexadecimal";
    return std::nullopt;
  }
  std::string full;
  // Short forms double each digit: "f80" becomes "ff8800" and "f80f" becomes "ff8800ff". The code
  // below then has only 6 or 8 digits to handle, and 8 just fill the 32 bits of `value`.
  if (digits.size() <= 4) {
    for (char c : digits) full += std::string(2, c);
  } else {
    full = digits;
  }
  uint32_t value = 0;
  std::from_chars(full.data(), full.data() + full.size(), value, 16);
  if (full.size() == 8) {
    if ((value & 0xff) != 0xff) {
      why = "alpha " + full.substr(6) + ": only opaque colours are taken (alpha ff)";
      return std::nullopt;
    }
    value >>= 8;
  }
  return FromRgb(value);
}

std::optional<Pixel8> ParseFunction(std::string_view name, std::string_view inside, std::string& why) {
  const std::optional<Arguments> arguments = SplitArguments(inside);
  const std::string form = std::string(name) + "()";
  if (!arguments || arguments->values.size() < 3 || arguments->values.size() > 4) {
    why = form + ": expected three values and an optional alpha, such as " +
          (name.starts_with("rgb") ? "rgb(255, 128, 0)" : "hsl(30, 100%, 50%)");
    return std::nullopt;
  }
  const auto& values = arguments->values;
  // The alpha is tested before the channels, so when both are wrong `why` names the alpha.
  if (values.size() == 4 && !OpaqueAlpha(values[3], why)) return std::nullopt;
  // Parse lets through four names only, so a name that does not start with "rgb" is hsl or hsla.
  // The forms with and without the final "a" are treated alike, and the alpha stays optional in
  // both.
  if (name.starts_with("rgb")) {
    auto r = RgbChannel(values[0], why);
    // Each channel is parsed only if the one before it succeeded. `why` therefore keeps the first
    // reason, and a value in `b` means that `r` and `g` hold one too.
    auto g = r ? RgbChannel(values[1], why) : std::nullopt;
    auto b = g ? RgbChannel(values[2], why) : std::nullopt;
    if (!b) return std::nullopt;
    return Pixel8{255, *r, *g, *b};
  }
  auto hue = HueDegrees(values[0], why);
  auto saturation = hue ? HslFraction(values[1], "saturation", why) : std::nullopt;
  auto lightness = saturation ? HslFraction(values[2], "lightness", why) : std::nullopt;
  if (!lightness) return std::nullopt;
  return HslToPixel(*hue, *saturation, *lightness);
}

// Expects text already trimmed. The order of the tests matters: the parenthesis must be looked for
// before the commas are counted, as "rgb(255,128,0)" has two commas as well.
std::optional<Pixel8> Parse(std::string_view text, std::string& why) {
  if (!text.empty() && text.front() == '#') return ParseHex(text.substr(1), why);
  const std::string lower = Lower(text);
  if (const std::size_t open = lower.find('('); open != std::string::npos) {
    const std::string_view name = Trim(std::string_view(lower).substr(0, open));
    if (lower.back() != ')' || (name != "rgb" && name != "rgba" && name != "hsl" && name != "hsla")) {
      why = "expected rgb(...) or hsl(...)";
      return std::nullopt;
    }
    // The last character is ')' and so lies after the '(', which keeps the length from going below
    // zero: for "rgb()" it is 5 - 3 - 2 = 0.
    return ParseFunction(name, std::string_view(lower).substr(open + 1, lower.size() - open - 2), why);
  }
  if (std::count(text.begin(), text.end(), ',') == 2) {
    const std::size_t first = text.find(','), second = text.find(',', first + 1);
    auto r = ParseChannel(text.substr(0, first));
    auto g = ParseChannel(text.substr(first + 1, second - first - 1));
    auto b = ParseChannel(text.substr(second + 1));
    if (!r || !g || !b) {
      why = "expected r,g,b, each a whole number from 0 to 255 without blanks";
      return std::nullopt;
    }
    return Pixel8{255, *r, *g, *b};
  }
  // The table has no such name, so without this test the user would get a suggestion or a bare
  // refusal instead of the reason.
  if (lower == "transparent") {
    why = "only opaque colours are taken";
    return std::nullopt;
  }
  // A binary search, so the table must stay sorted by name; an entry out of order might not be
  // found.
  auto found = std::lower_bound(kNamedColours.begin(), kNamedColours.end(), lower,
                                [](const NamedColour& c, const std::string& n) { return c.name < n; });
  // lower_bound gives the first name not less than the text, so "orang" lands on "orange" and only
  // this comparison refuses it. `why` stays empty, which sends ParseColour to NearestColour.
  if (found == kNamedColours.end() || found->name != lower) return std::nullopt;
  return FromRgb(found->rgb);
}

}  // namespace

std::string ShownText(std::string_view text) {
  std::string shown;
  for (const char c : text) {
    if (c == '\0') shown += "\\0";
    else shown += c;
  }
  return shown;
}

std::optional<std::string> NearestColour(std::string_view text) {
  const std::string_view trimmed = Trim(text);
  // Also true for an empty text, which the length test then excludes. A word made of hex letters,
  // such as "fad", is answered with "#fad" and not with a name.
  const bool hex = std::all_of(trimmed.begin(), trimmed.end(), [](unsigned char c) { return std::isxdigit(c); });
  if (hex && (trimmed.size() == 3 || trimmed.size() == 6)) return std::string(1, '#').append(Lower(trimmed));
  static const std::vector<std::string> names = [] {
    std::vector<std::string> all;
    for (const NamedColour& named : kNamedColours) all.emplace_back(named.name);
    return all;
  }();
  return NearestWord(Lower(trimmed), names);
}

std::optional<Pixel8> ParseColour(std::string_view text, std::string* problem) {
  std::string why;
  std::optional<Pixel8> colour = Parse(Trim(text), why);
  // A caller that passes no `problem` does not pay for the search for a suggestion.
  if (colour || !problem) return colour;
  if (!why.empty()) {
    *problem = "not a colour: " + ShownText(why);
  } else if (const std::optional<std::string> nearest = NearestColour(text)) {
    *problem = "not a colour; did you mean " + *nearest + "?";
  } else {
    *problem = "not a colour";
  }
  return colour;
}

std::string HexColour(const Pixel8& colour) {
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", colour.red, colour.green, colour.blue);
  return text;
}

std::string FormatColour(const Pixel8& colour) {
  const std::string text = HexColour(colour);
  const uint32_t rgb = uint32_t{colour.red} << 16 | uint32_t{colour.green} << 8 | colour.blue;
  // The table is sorted by name and not by value, so this is a linear scan, and the first match
  // wins: 0x00ffff gives "#00ffff (aqua)".
  for (const NamedColour& named : kNamedColours)
    if (named.rgb == rgb) return text + " (" + std::string(named.name) + ")";
  return text;
}

}  // namespace huevane::controls
