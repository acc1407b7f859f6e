/*
 * Links the effect's parameter records to command-line options in both directions. The
 * ControlOptions constructor turns each record that has an entry in kControlNames into an option;
 * after parsing, Apply checks the typed text and writes the values into the host's records. The
 * same helpers word the help, the error messages and the `params` listing, so the three agree.
 * Apply is useful only once the command line has been parsed, because until then no option counts
 * as given.
 */
#include "cli/controls.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "cli/cli_error.h"
#include "cli/colours.h"

namespace huevane::cli {
namespace {

// Fixed holds a number times 65536, so 1.5 is stored as 98304.
constexpr double kFixedScale = 65536.0;

// Null means that the command line has no name for this id; such a record gets no option but still
// appears in the listing.
const ControlName* NameOf(int32_t id) {
  for (const ControlName& name : kControlNames)
    if (name.id == id) return &name;
  return nullptr;
}

// Cuts the popup's text at each bar: "A|B" gives "A" and "B". The piece after the last bar is
// added even when empty, so a null or empty text yields one empty choice.
std::vector<std::string> SplitChoices(const char* text) {
  std::vector<std::string> choices;
  std::string_view rest = text ? text : "";
  for (std::size_t bar; (bar = rest.find('|')) != std::string_view::npos; rest.remove_prefix(bar + 1))
    choices.emplace_back(rest.substr(0, bar));
  choices.emplace_back(rest);
  return choices;
}

// Treats a negative count as none, so the loops from 1 to the count simply do not run.
int ChoiceCount(const ParamRecord& record) {
  return std::max(0, static_cast<int>(record.u.popup.choiceCount));
}

// The word that selects choice `index` (from 1): the option's own word, or
// the number when the popup has more choices than words.
std::string ChoiceWord(const ControlName& name, int index) {
  // Popup values count from 1 and the word list from 0. An index below 1 would wrap to a huge
  // number here, so the test below checks it first.
  const std::size_t i = static_cast<std::size_t>(index - 1);
  if (index >= 1 && i < name.choices.size() && !name.choices[i].empty())
    return std::string(name.choices[i]);
  return std::to_string(index);
}

// The lambda takes unsigned char because tolower is undefined for negative values, which plain
// char can hold for bytes above 127.
bool SameText(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
    return std::tolower(x) == std::tolower(y);
  });
}

// A popup's choice from its word, its text as the popup shows it, or its
// number; nullopt if none matches.
std::optional<int32_t> ParseChoice(const ControlName& name, const ParamRecord& record,
                                   std::string_view text) {
  const std::vector<std::string> texts = SplitChoices(record.u.popup.choices);
  // The first match wins. The record's own count sets the limit, so a number above it is refused
  // even if the text lists more choices.
  for (int index = 1; index <= ChoiceCount(record); ++index) {
    const std::size_t i = static_cast<std::size_t>(index - 1);
    if (SameText(text, ChoiceWord(name, index)) || (i < texts.size() && SameText(text, texts[i])))
      return index;
  }
  return std::nullopt;
}

std::string ChoiceList(const ControlName& name, const ParamRecord& record) {
  const std::vector<std::string> texts = SplitChoices(record.u.popup.choices);
  std::string list;
  for (int index = 1; index <= ChoiceCount(record); ++index) {
    const std::size_t i = static_cast<std::size_t>(index - 1);
    if (!list.empty()) list += ", ";
    list += ChoiceWord(name, index);
    if (i < texts.size()) list += " (\"" + texts[i] + "\")";
  }
  return list;
}

std::string Range(Fixed min, Fixed max) { return FormatFixed(min) + " to " + FormatFixed(max); }

std::string TypeName(ParamType type) {
  switch (type) {
    case kParamFixedPointSlider: return "slider";
    case kParamCheckbox: return "checkbox";
    case kParamColor: return "colour";
    case kParamPopup: return "popup";
    case kParamGroupOpen: return "group";
    case kParamGroupClose: return "group end";
    default: return "type " + std::to_string(type);
  }
}

// Works without a name too, for records that the command line does not know: a popup then shows
// its default as a number.
std::string DefaultText(const ControlName* name, const ParamRecord& record) {
  switch (record.type) {
    case kParamFixedPointSlider: return FormatFixed(record.u.slider.defaultValue);
    case kParamCheckbox: return record.u.checkbox.defaultValue ? "on" : "off";
    case kParamColor: return FormatColour(record.u.color.defaultValue);
    case kParamPopup:
      return name ? ChoiceWord(*name, record.u.popup.defaultValue)
                  : std::to_string(record.u.popup.defaultValue);
    default: return "";
  }
}

// What the option accepts, from the definition.
std::string Accepts(const ControlName& name, const ParamRecord& record) {
  switch (record.type) {
    case kParamFixedPointSlider:
    {
      const SliderFields& slider = record.u.slider;
      // The outer range is the one Apply enforces. The inner range is added as a hint, and only
      // when it differs.
      const bool sameRanges = slider.innerMin == slider.outerMin && slider.innerMax == slider.outerMax;
      return Range(slider.outerMin, slider.outerMax) +
             (sameRanges ? "" : " (usually " + Range(slider.innerMin, slider.innerMax) + ")");
    }
    case kParamCheckbox: return record.u.checkbox.label ? record.u.checkbox.label : "";
    case kParamColor: return "#rrggbb, r,g,b or a CSS colour name";
    case kParamPopup: return ChoiceList(name, record);
    default: return "";
  }
}

std::string Trimmed(const char* text) {
  std::string_view view(text);
  while (!view.empty() && view.front() == ' ') view.remove_prefix(1);
  while (!view.empty() && view.back() == ' ') view.remove_suffix(1);
  return std::string(view);
}

}  // namespace

// Finds the shortest decimal that reads back as the same value. 6554 / 65536 is 0.100006..., but
// "0.1" already parses to 6554, so "0.1" is returned. Six digits is the limit in any case.
std::string FormatFixed(Fixed value) {
  char text[32];
  for (int digits = 0;; ++digits) {
    std::snprintf(text, sizeof text, "%.*f", digits, value / kFixedScale);
    if (ParseFixed(text) == value || digits == 6) return text;
  }
}

// Rounds to the nearest step of 1/65536, so "0.1" becomes 6554. Trailing text, infinities and NaN
// give nullopt.
std::optional<Fixed> ParseFixed(std::string_view text) {
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
      !std::isfinite(value))
    return std::nullopt;
  const double scaled = std::round(value * kFixedScale);
  // Checked while still a double, because converting an out-of-range double to an integer is
  // undefined behaviour.
  if (scaled < std::numeric_limits<Fixed>::min() || scaled > std::numeric_limits<Fixed>::max())
    return std::nullopt;
  return static_cast<Fixed>(scaled);
}

ControlOptions::ControlOptions(CLI::App& command, const std::vector<ParamRecord>& definitions) {
  // The list is filled completely before any option is added. CLI11 keeps references to `on` and
  // `value`, and a later push_back could move the elements away from under them.
  for (const ParamRecord& record : definitions)
    if (const ControlName* name = NameOf(record.id)) controls_.push_back({record, name, {}, false, nullptr});

  std::string group;  // the tolerance sliders are named within their group
  // Follows controls_ in step with the definitions. Both have the same order, so the next control
  // is either this record's or belongs to a later one.
  auto next = controls_.begin();
  for (const ParamRecord& record : definitions) {
    if (record.type == kParamGroupOpen) group = Trimmed(record.name);
    if (record.type == kParamGroupClose) group.clear();
    if (next == controls_.end() || next->definition.id != record.id) continue;
    Control& control = *next++;
    const std::string flag = "--" + std::string(control.name->option);
    const std::string title = Trimmed(record.name);
    std::string help = (group.empty() ? "" : group + " / ") + (title.empty() ? "" : title + ": ") +
                       Accepts(*control.name, record) + "; default " + DefaultText(control.name, record);
    switch (record.type) {
      case kParamCheckbox:
        control.option = command.add_flag(flag, control.on, help);
        break;
      case kParamFixedPointSlider:
        control.option = command.add_option(flag, control.value, help)->type_name("DECIMAL");
        break;
      case kParamColor:
        control.option = command.add_option(flag, control.value, help)->type_name("COLOUR");
        break;
      case kParamPopup:
        control.option = command.add_option(flag, control.value, help)->type_name("CHOICE");
        break;
      default:
        // Other types get no option; their pointer stays null, and Apply passes over them.
        continue;
    }
    control.option->group("Controls (from the effect)");
  }
}

CLI::Option* ControlOptions::option(int32_t id) const {
  for (const Control& control : controls_)
    if (control.definition.id == id) return control.option;
  return nullptr;
}

// Touches only the controls that were given, so the rest keep the values the host already has. A
// bad value throws at once, leaving earlier ones set.
void ControlOptions::Apply(standalone::Host& host) const {
  for (const Control& control : controls_) {
    if (control.option == nullptr || control.option->count() == 0) continue;
    ParamRecord* record = host.ParamById(control.definition.id);
    if (record == nullptr) continue;
    const std::string given = "--" + std::string(control.name->option) + " " + control.value;
    switch (record->type) {
      case kParamCheckbox:
        record->u.checkbox.value = control.on ? 1 : 0;
        break;
      case kParamColor: {
        std::optional<Pixel8> colour = ParseColour(control.value);
        if (!colour) throw CliError(kExitUsage, given + ": not a colour (use " + Accepts(*control.name, *record) + ")");
        // A typed colour always parses as opaque; the control's default alpha is used instead.
        colour->alpha = record->u.color.defaultValue.alpha;
        record->u.color.value = *colour;
        break;
      }
      case kParamPopup: {
        std::optional<int32_t> choice = ParseChoice(*control.name, *record, control.value);
        if (!choice) throw CliError(kExitUsage, given + ": expected one of " + ChoiceList(*control.name, *record));
        record->u.popup.value = *choice;
        break;
      }
      case kParamFixedPointSlider: {
        const SliderFields& slider = record->u.slider;
        std::optional<Fixed> value = ParseFixed(control.value);
        if (!value) throw CliError(kExitUsage, given + ": not a decimal number");
        // Both ends of the outer range are valid values.
        if (*value < slider.outerMin || *value > slider.outerMax)
          throw CliError(kExitUsage, given + ": out of range " + Range(slider.outerMin, slider.outerMax));
        record->u.slider.value = *value;
        break;
      }
      default:
        break;
    }
  }
}

// Lists every record, including groups and records without an option, so the slot numbers match
// positions in the definitions, counted from 1.
std::string DescribeControls(const std::vector<ParamRecord>& definitions) {
  std::string listing;
  char line[512];
  std::snprintf(line, sizeof line, "%-5s %-4s %-9s %-12s %-23s %-16s %s\n", "SLOT", "ID", "TYPE",
                "NAME", "OPTION", "DEFAULT", "RANGE OR CHOICES");
  listing += line;
  int slot = 1;
  for (const ParamRecord& record : definitions) {
    const ControlName* name = NameOf(record.id);
    const bool hasValue = record.type != kParamGroupOpen && record.type != kParamGroupClose;
    const std::string option = name && hasValue ? "--" + std::string(name->option) : "";
    std::string accepts = name && hasValue ? Accepts(*name, record) : "";
    if (record.type == kParamCheckbox) accepts = "label \"" + accepts + "\"";
    const std::string title = record.type == kParamGroupClose ? "" : "\"" + std::string(record.name) + "\"";
    std::snprintf(line, sizeof line, "%-5d %-4d %-9s %-12s %-23s %-16s %s", slot++, record.id,
                  TypeName(record.type).c_str(), title.c_str(), option.c_str(),
                  DefaultText(name, record).c_str(), accepts.c_str());
    // Padding leaves spaces behind when the last columns are empty. They are trimmed first and the
    // newline added after, which is why the row format has none.
    std::string text = line;
    while (!text.empty() && text.back() == ' ') text.pop_back();
    listing += text + "\n";
  }
  return listing;
}

}  // namespace huevane::cli
