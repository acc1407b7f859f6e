/*
 * Turns the parameter records an effect defines into named controls, and carries their values
 * between text and record fields in both directions. ControlsOf goes through the records once to
 * build the controls, then settles their option words by comparing them with one another; parsing,
 * formatting and listing read the result. Text goes through ParseValue, which fills in a copy of
 * the control's definition, and CopyValue then moves just the value field into the caller's
 * record. No state is kept between calls. FormatFixed and ParseFixed belong together: the first
 * tests its output with the second, so a change of rounding in one affects both.
 */
#include "controls/controls.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>

#include "base/error.h"
#include "controls/colours.h"

namespace huevane::controls {
namespace {

// A power of two, so scaling a double by it shifts the exponent and adds no rounding of its own.
constexpr double kFixedScale = 65536.0;

// The lower-cased runs of letters and digits of a text.
std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  // The characters are taken as unsigned because isalnum and tolower are undefined for negative
  // values, which bytes above 127 can be where char is signed.
  for (unsigned char c : text) {
    if (std::isalnum(c)) {
      word += static_cast<char>(std::tolower(c));
    } else if (!word.empty()) {
      // A moved-from string has an unspecified content, so the clear that follows is what makes
      // the next word start empty.
      words.push_back(std::move(word));
      word.clear();
    }
  }
  // The last word has no separator after it to push it out.
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::string Joined(const std::vector<std::string>& words) {
  std::string joined;
  for (const std::string& word : words) joined += (joined.empty() ? "" : "-") + word;
  return joined;
}

std::string LastWord(std::string_view text) {
  const std::vector<std::string> words = Words(text);
  return words.empty() ? "" : words.back();
}

// The texts of the first `count` choices of a popup's "A|B|C"; fewer when
// the text names fewer.
std::vector<std::string> SplitChoices(const char* text, int count) {
  std::vector<std::string> choices;
  // A null text is read as an empty one, and either gives a single empty choice rather than none.
  std::string_view rest = text ? text : "";
  while (static_cast<int>(choices.size()) < count) {
    const std::size_t bar = rest.find('|');
    // Where no bar is left, substr takes all of the rest. Empty pieces are kept, so that positions
    // still match choice numbers: "A||C" with a count of 3 gives "A", "" and "C".
    choices.emplace_back(rest.substr(0, bar));
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  return choices;
}

// Strips spaces only, not tabs or other blanks. The text must not be null, since a string_view is
// made from it directly.
std::string Trimmed(const char* text) {
  std::string_view view(text);
  while (!view.empty() && view.front() == ' ') view.remove_prefix(1);
  while (!view.empty() && view.back() == ' ') view.remove_suffix(1);
  return std::string(view);
}

// The name field as text, even when the effect left it unterminated.
std::string NameOf(const ParamRecord& record) {
  const char* end = std::find(record.name, record.name + sizeof record.name, '\0');
  return Trimmed(std::string(record.name, end).c_str());
}

// The kind of a record that holds a value; nullopt for the others.
std::optional<Kind> KindOf(ParamType type) {
  switch (type) {
    case kParamColor: return Kind::kColour;
    case kParamFixedPointSlider: return Kind::kSlider;
    case kParamPopup: return Kind::kChoice;
    case kParamCheckbox: return Kind::kCheckbox;
    default: return std::nullopt;
  }
}

// A popup's value counts its choices from 1: it has at least one.
int ChoiceCountOf(const ParamRecord& record) { return std::max(1, static_cast<int>(record.u.popup.choiceCount)); }

// A word per choice of a popup, by the rule in controls.h; a choice left
// without a word, or whose word another choice has, is known by its number.
std::vector<std::string> ChoiceWords(const std::vector<std::string>& texts, int count) {
  // One list of words per counted choice, so indexes match the popup's numbering; a choice beyond
  // the given texts gets an empty list and ends up known by its number.
  std::vector<std::vector<std::string>> words;
  for (int i = 0; i < count; ++i)
    words.push_back(static_cast<std::size_t>(i) < texts.size() ? Words(texts[static_cast<std::size_t>(i)])
                                                               : std::vector<std::string>{});
  // Drop the words every choice ends with, as long as each keeps one.
  while (count > 1 && std::all_of(words.begin(), words.end(), [&](const auto& w) {
           return w.size() > 1 && w.back() == words.front().back();
         })) {
    // One word goes per round: "Setting To Color" and "Transforming To Color" lose "color", then
    // "to", and the loop stops as each is down to one word. A lone choice is left whole, because
    // its last word would always match itself.
    for (auto& w : words) w.pop_back();
  }
  std::vector<std::string> result;
  for (const auto& w : words) result.push_back(Joined(w));
  if (count >= 3) {
    // The index of the one choice that holds the words of all others, -1 while none is found, and
    // -2 once a second one turns up, which leaves "all" unused. Of "Hue", "Lightness" and "Hue &
    // Lightness" the third becomes "all".
    int all = -1;
    for (int i = 0; i < count; ++i) {
      const std::set<std::string> own(words[static_cast<std::size_t>(i)].begin(),
                                      words[static_cast<std::size_t>(i)].end());
      bool holdsEvery = true;
      for (int j = 0; j < count && holdsEvery; ++j) {
        if (j == i) continue;
        for (const std::string& word : words[static_cast<std::size_t>(j)])
          if (!own.contains(word)) holdsEvery = false;
      }
      if (holdsEvery) all = all == -1 ? i : -2;
    }
    if (all >= 0) result[static_cast<std::size_t>(all)] = "all";
  }
  // Duplicates are counted in this unchanged copy. Counting in the list being edited would let the
  // second of two equal words look unique once the first had become a number: "Red", "Red", "Blue"
  // must give 1, 2 and blue.
  const std::vector<std::string> given = result;
  for (int i = 0; i < count; ++i) {
    std::string& word = result[static_cast<std::size_t>(i)];
    if (word.empty() || std::count(given.begin(), given.end(), word) > 1) word = std::to_string(i + 1);
  }
  return result;
}

// Compares without regard to case. The form of std::equal with both ends given returns false for
// texts of different length instead of reading past the shorter one.
bool SameText(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
    return std::tolower(x) == std::tolower(y);
  });
}

// A popup's choice from its word, its text as the popup shows it, or its
// number; nullopt if none matches.
std::optional<int32_t> ParseChoice(const Control& control, std::string_view text) {
  // Each choice is tried in all three forms before the next one, so an earlier choice's word or
  // text wins over a later choice's number: in a popup "2|4|8", the text "2" picks choice 1, not
  // choice 2.
  for (std::size_t i = 0; i < control.choiceWords.size(); ++i) {
    if (SameText(text, control.choiceWords[i]) ||
        (i < control.choiceTexts.size() && SameText(text, control.choiceTexts[i])) ||
        text == std::to_string(i + 1))
      return static_cast<int32_t>(i + 1);
  }
  return std::nullopt;
}

// A number outside the choices comes back as digits, so a record with such a value or default can
// still be shown.
std::string ChoiceWord(const Control& control, int index) {
  if (index >= 1 && static_cast<std::size_t>(index) <= control.choiceWords.size())
    return control.choiceWords[static_cast<std::size_t>(index - 1)];
  return std::to_string(index);
}

// Gives each word with the popup's own text after it, as in: hue ("Hue"), all ("All"). A choice
// without a text shows its word alone.
std::string ChoiceList(const Control& control) {
  std::string list;
  for (std::size_t i = 0; i < control.choiceWords.size(); ++i) {
    if (!list.empty()) list += ", ";
    list += control.choiceWords[i];
    if (i < control.choiceTexts.size()) list += " (\"" + control.choiceTexts[i] + "\")";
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

}  // namespace

// Counts the words and not the texts, because the list of texts can be shorter than the effect's
// count.
int ChoiceCount(const Control& control) { return static_cast<int>(control.choiceWords.size()); }

std::string ChoiceText(const Control& control, int index) {
  if (index < 1 || static_cast<std::size_t>(index) > control.choiceTexts.size()) return "";
  return control.choiceTexts[static_cast<std::size_t>(index - 1)];
}

int DefaultChoice(const Control& control) {
  if (control.kind != Kind::kChoice) return 0;
  // std::clamp needs its lower bound not to exceed the upper one; this holds for popups from
  // ControlsOf, which gives them at least one word.
  return std::clamp<int>(control.definition.u.popup.defaultValue, 1, ChoiceCount(control));
}

double ToUnits(Fixed value) { return value / kFixedScale; }

Fixed NearestFixed(double units) {
  constexpr double low = std::numeric_limits<Fixed>::min(), high = std::numeric_limits<Fixed>::max();
  // The clamp comes before the rounding, so that llround and the cast only meet numbers a Fixed
  // can hold; 0.5 becomes 32768.
  return static_cast<Fixed>(std::llround(std::clamp(units * kFixedScale, low, high)));
}

SliderUnits SliderUnitsOf(const Control& control) {
  if (control.kind != Kind::kSlider) return {};
  const SliderFields& slider = control.definition.u.slider;
  return {ToUnits(slider.outerMin), ToUnits(slider.outerMax), ToUnits(slider.innerMin),
          ToUnits(slider.innerMax), ToUnits(slider.defaultValue)};
}

std::string DefaultText(const Control& control) {
  const ParamRecord& record = control.definition;
  switch (record.type) {
    case kParamFixedPointSlider: return FormatFixed(record.u.slider.defaultValue);
    // Shown as on or off here, while ControlValueText writes true or false; ParseValue reads both
    // pairs.
    case kParamCheckbox: return record.u.checkbox.defaultValue ? "on" : "off";
    case kParamColor: return FormatColour(record.u.color.defaultValue);
    case kParamPopup: return ChoiceWord(control, record.u.popup.defaultValue);
    default: return "";
  }
}

std::string Accepts(const Control& control) {
  const ParamRecord& record = control.definition;
  switch (record.type) {
    case kParamFixedPointSlider: {
      const SliderFields& slider = record.u.slider;
      // The inner range is mentioned only where it differs from the outer one: an outer range of 0
      // to 10 with an inner one of 0 to 1 reads "0 to 10 (usually 0 to 1)".
      const bool sameRanges = slider.innerMin == slider.outerMin && slider.innerMax == slider.outerMax;
      return Range(slider.outerMin, slider.outerMax) +
             (sameRanges ? "" : " (usually " + Range(slider.innerMin, slider.innerMax) + ")");
    }
    case kParamCheckbox: return record.u.checkbox.label ? record.u.checkbox.label : "";
    case kParamColor: return "#rrggbb, #rgb, r,g,b, rgb(), hsl() or a CSS colour name";
    case kParamPopup: return ChoiceList(control);
    default: return "";
  }
}

std::string OptionWord(std::string_view text) { return Joined(Words(text)); }

std::vector<Control> ControlsOf(const std::vector<ParamRecord>& definitions) {
  std::vector<Control> controls;
  std::string group;
  int slot = 0;
  for (const ParamRecord& record : definitions) {
    // Counted for every record, before the skip below, so that groups and other records without a
    // value take up a slot too and the number stays the place in the parameter array.
    ++slot;
    // One group name is held at a time: another opening replaces it and a closing clears it, so
    // nested groups are not tracked.
    if (record.type == kParamGroupOpen) group = NameOf(record);
    if (record.type == kParamGroupClose) group.clear();
    const std::optional<Kind> kind = KindOf(record.type);
    if (!kind) continue;
    Control control;
    control.slot = slot;
    control.definition = record;
    control.kind = *kind;
    control.title = NameOf(record);
    control.caption = control.title;
    // Only a checkbox has a label to fall back on; other controls with a blank name keep an empty
    // caption and get their word from the slot further down.
    if (control.caption.empty() && *kind == Kind::kCheckbox && record.u.checkbox.label)
      control.caption = Trimmed(record.u.checkbox.label);
    control.group = group;
    if (*kind == Kind::kChoice) {
      const int count = ChoiceCountOf(record);
      control.choiceTexts = SplitChoices(record.u.popup.choices, count);
      control.choiceWords = ChoiceWords(control.choiceTexts, count);
    }
    controls.push_back(std::move(control));
  }

  // The text a control is named by is its caption; a group gives a suffix.
  auto nameText = [](const Control& control) { return control.caption; };
  auto groupSuffix = [](const Control& control) {
    const std::string last = LastWord(control.group);
    return last.empty() ? "" : "-" + last;
  };
  for (Control& control : controls) control.word = LastWord(nameText(control)) + groupSuffix(control);
  // The words are gathered before any is changed, so every control in a clash sees the same count
  // and all of them are renamed: "Hue Change" and "Light Change" both start as change and become
  // hue-change and light-change.
  std::vector<std::string> words;
  for (const Control& control : controls) words.push_back(control.word);
  for (Control& control : controls) {
    if (!control.word.empty() && std::count(words.begin(), words.end(), control.word) == 1) continue;
    control.word = OptionWord(nameText(control)) + groupSuffix(control);
  }
  // Still clashing, or nameless: the slot tells them apart.
  words.clear();
  // Gathered afresh, since a whole name can equal another control's whole name or a word that was
  // kept in the first round.
  for (const Control& control : controls) words.push_back(control.word);
  for (Control& control : controls) {
    if (!control.word.empty() && std::count(words.begin(), words.end(), control.word) == 1) continue;
    // Two ungrouped controls named "Softness" in slots 3 and 7 become softness-3 and softness-7;
    // an ungrouped one without a name in slot 4 becomes param-4.
    control.word = (control.word.empty() ? "param" : control.word) + "-" + std::to_string(control.slot);
  }
  return controls;
}

std::string FormatFixed(Fixed value) {
  char text[32];
  for (int digits = 0;; ++digits) {
    std::snprintf(text, sizeof text, "%.*f", digits, value / kFixedScale);
    // Tries more decimals until the text reads back as the same value: 6554 is about 0.100006, but
    // "0.1" already rounds to 6554 and is returned. Six decimals are enough, as they are off by at
    // most 0.0000005 while neighbouring values lie about 0.000015 apart, so the limit also ends
    // the loop.
    if (ParseFixed(text) == value || digits == 6) return text;
  }
}

std::optional<Fixed> ParseFixed(std::string_view text) {
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops quietly at the first character it can't use, so the end is compared to refuse
  // "1.5x". It also reads "inf" and "nan", which the finite check turns away.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
      !std::isfinite(value))
    return std::nullopt;
  const double scaled = std::round(value * kFixedScale);
  // Checked while still a double, because casting a number outside the Fixed range is undefined.
  if (scaled < std::numeric_limits<Fixed>::min() || scaled > std::numeric_limits<Fixed>::max())
    return std::nullopt;
  return static_cast<Fixed>(scaled);
}

ParamRecord ParseValue(const Control& control, std::string_view text) {
  return ParseValue(control, text, "--" + control.word + " " + std::string(text));
}

ParamRecord ParseValue(const Control& control, std::string_view text, const std::string& given) {
  // Starting from the definition keeps the ranges, defaults and choices in the result; the cases
  // below write only the value field of the control's kind.
  ParamRecord record = control.definition;
  switch (control.kind) {
    case Kind::kCheckbox:
      // These words are compared exactly, so "True" or "ON" is refused, unlike a popup's words,
      // where case does not matter.
      if (text == "true" || text == "on" || text == "1") {
        record.u.checkbox.value = 1;
      } else if (text == "false" || text == "off" || text == "0") {
        record.u.checkbox.value = 0;
      } else {
        throw Error(ErrorKind::kInvalidArgument, given + ": expected true or false");
      }
      break;
    case Kind::kColour: {
      std::string problem;
      std::optional<Pixel8> colour = ParseColour(text, &problem);
      if (!colour) {
        // A suggestion is the whole answer; without one, the forms taken.
        const bool suggested = problem.ends_with("?");
        throw Error(ErrorKind::kInvalidArgument, ShownText(given) + ": " + problem +
                                                     (suggested ? "" : " (use " + Accepts(control) + ")"));
      }
      // Whatever alpha the parsed colour came with is replaced by the default's, so the text sets
      // red, green and blue only.
      colour->alpha = record.u.color.defaultValue.alpha;
      record.u.color.value = *colour;
      break;
    }
    case Kind::kChoice: {
      std::optional<int32_t> choice = ParseChoice(control, text);
      if (!choice) throw Error(ErrorKind::kInvalidArgument, given + ": expected one of " + ChoiceList(control));
      record.u.popup.value = *choice;
      break;
    }
    case Kind::kSlider: {
      const SliderFields& slider = record.u.slider;
      std::optional<Fixed> value = ParseFixed(text);
      if (!value) throw Error(ErrorKind::kInvalidArgument, given + ": not a decimal number");
      // Both limits are allowed, and the comparison is made after rounding to Fixed: with a
      // maximum of 1, "1.000001" rounds to 65536 and is accepted.
      if (*value < slider.outerMin || *value > slider.outerMax)
        throw Error(ErrorKind::kInvalidArgument, given + ": out of range " + Range(slider.outerMin, slider.outerMax));
      record.u.slider.value = *value;
      break;
    }
  }
  return record;
}

void CopyValue(const ParamRecord& from, ParamRecord& to) {
  // Records of different types are left alone, since the type decides which value field is
  // meaningful. Everything else in the target, such as its default and ranges, stays its own.
  if (from.type != to.type) return;
  switch (to.type) {
    case kParamCheckbox: to.u.checkbox.value = from.u.checkbox.value; break;
    case kParamColor: to.u.color.value = from.u.color.value; break;
    case kParamPopup: to.u.popup.value = from.u.popup.value; break;
    case kParamFixedPointSlider: to.u.slider.value = from.u.slider.value; break;
    default: break;
  }
}

void SetControlValue(const Control& control, ParamRecord& record, std::string_view text,
                     const std::string& given) {
  // A record that holds no value, such as a group, returns before the text is read, so even a bad
  // text raises no error here.
  if (!KindOf(record.type)) return;
  // ParseValue throws before anything is written, so a refused text leaves the record as it was.
  CopyValue(ParseValue(control, text, given), record);
  // The colour keeps the alpha of the record's own default.
  if (record.type == kParamColor) record.u.color.value.alpha = record.u.color.defaultValue.alpha;
}

void SetControlDefault(ParamRecord& record) {
  switch (record.type) {
    // Any default other than zero is stored as 1, the same value ParseValue writes for true.
    case kParamCheckbox: record.u.checkbox.value = record.u.checkbox.defaultValue ? 1 : 0; break;
    case kParamColor: record.u.color.value = record.u.color.defaultValue; break;
    // Taken as it stands, without the clamping DefaultChoice does.
    case kParamPopup: record.u.popup.value = record.u.popup.defaultValue; break;
    case kParamFixedPointSlider: record.u.slider.value = record.u.slider.defaultValue; break;
    default: break;
  }
}

std::string ControlValueText(const Control& control, const ParamRecord& record) {
  switch (record.type) {
    // Only the low byte decides: 1 gives true, but 256 gives false.
    case kParamCheckbox: return (record.u.checkbox.value & 0xff) ? "true" : "false";
    case kParamColor: return HexColour(record.u.color.value);
    case kParamPopup: return ChoiceWord(control, record.u.popup.value);
    case kParamFixedPointSlider: return FormatFixed(record.u.slider.value);
    default: return "";
  }
}

std::string DescribeControls(const std::vector<ParamRecord>& definitions) {
  const std::vector<Control> controls = ControlsOf(definitions);
  std::string listing;
  // Rows are cut to fit this buffer by snprintf. The newline of a parameter's row is added
  // afterwards, outside the buffer, so a cut row still ends its line.
  char line[512];
  std::snprintf(line, sizeof line, "%-5s %-4s %-9s %-12s %-23s %-16s %s\n", "SLOT", "ID", "TYPE",
                "NAME", "OPTION", "DEFAULT", "RANGE OR CHOICES");
  listing += line;
  int slot = 0;
  for (const ParamRecord& record : definitions) {
    // Must count just as ControlsOf does, because a record is matched to its control by this
    // number.
    ++slot;
    const auto found = std::find_if(controls.begin(), controls.end(),
                                    [slot](const Control& c) { return c.slot == slot; });
    // Records that hold no value have no control; their option, default and choices columns stay
    // empty.
    const Control* control = found == controls.end() ? nullptr : &*found;
    const std::string option = control ? "--" + control->word : "";
    std::string accepts = control ? Accepts(*control) : "";
    if (record.type == kParamCheckbox) accepts = "label \"" + accepts + "\"";
    std::string title;
    if (record.type != kParamGroupClose) {
      title = "\"";
      // The name is printed untrimmed and in quotes, so that a name made of blanks can be seen;
      // the search stops at the end of the array if there is no terminator.
      title.append(record.name, std::find(record.name, record.name + sizeof record.name, '\0'));
      title += "\"";
    }
    std::snprintf(line, sizeof line, "%-5d %-4d %-9s %-12s %-23s %-16s %s", slot, record.id,
                  TypeName(record.type).c_str(), title.c_str(), option.c_str(),
                  control ? DefaultText(*control).c_str() : "", accepts.c_str());
    // The padded columns leave blanks at the end where the last ones are empty, and these are
    // taken off before the newline.
    std::string text = line;
    while (!text.empty() && text.back() == ' ') text.pop_back();
    listing += text + "\n";
  }
  return listing;
}

std::string ExpandAboutMarkers(std::string_view text, int year) {
  // No marker is the beginning of another, so the order they are tried in does not matter.
  const std::pair<std::string_view, std::string> markers[] = {
      {"#{cr}", "\n"}, {"#{copy}", "\u00a9"}, {"{{*CopyYear*}}", std::to_string(year)}};
  std::string expanded;
  while (!text.empty()) {
    bool replaced = false;
    for (const auto& [marker, replacement] : markers) {
      if (text.starts_with(marker)) {
        // The replacement goes straight to the output and is not searched for markers again.
        expanded += replacement;
        text.remove_prefix(marker.size());
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      // Text that matches no marker is copied byte by byte, so characters of several bytes pass
      // through unchanged and an incomplete marker stays as written.
      expanded += text.front();
      text.remove_prefix(1);
    }
  }
  return expanded;
}

}  // namespace huevane::controls
