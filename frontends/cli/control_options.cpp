/*
 * Turns the effect's parameter definitions into command-line options and carries the values typed
 * back to the effect. The constructor makes one entry per control and binds an option to it, and
 * CLI11 fills the entries while parsing. Given then returns the values as text and Apply writes
 * them into the host's records. Both go by each option's count, so they mean something only after
 * the parse, and controls not typed keep their values.
 */
#include "cli/control_options.h"

#include "base/error.h"
#include "controls/keyframes.h"

namespace huevane::cli {

using controls::Accepts;
using controls::ControlsOf;
using controls::DefaultText;

CLI::Validator FlagValue(const std::string& name) {
  return CLI::Validator(
      [name](std::string& text) -> std::string {
        try {
          CLI::detail::to_flag_value(text);
        } catch (const std::exception&) {
          // Throwing, where a CLI11 check would normally return its message, lets the program's
          // own Error leave the parse with the option and its text named. The empty string
          // returned below means the value is accepted.
          throw Error(ErrorKind::kInvalidArgument, name + "=" + text + ": the flag takes no value (or true or false)");
        }
        return "";
      },
      "");
}

ControlOptions::ControlOptions(CLI::App& command, const std::vector<ParamRecord>& definitions) {
  // All entries are in place before the first option is made, because each option keeps a
  // reference to its entry's `on` or `value`. Adding entries after that could move them from under
  // the options.
  for (Control& control : ControlsOf(definitions)) entries_.push_back({std::move(control), {}, false, nullptr});
  for (Entry& entry : entries_) {
    const Control& control = entry.control;
    const std::string flag = "--" + control.word;
    std::string help = (control.group.empty() ? "" : control.group + " / ") +
                       (control.title.empty() ? "" : control.title + ": ") + Accepts(control) +
                       "; default " + DefaultText(control);
    switch (control.definition.type) {
      case kParamCheckbox:
        entry.option = command.add_flag(flag, entry.on, help)->check(FlagValue(flag));
        break;
      case kParamFixedPointSlider:
        entry.option = command.add_option(flag, entry.value, help)->type_name("DECIMAL");
        break;
      case kParamColor:
        entry.option = command.add_option(flag, entry.value, help)->type_name("COLOUR");
        break;
      case kParamPopup:
        entry.option = command.add_option(flag, entry.value, help)->type_name("CHOICE");
        break;
      default:
        // Other parameter types get no option. Their entry keeps a null pointer, which skips the
        // group call below and which Given and Apply test for.
        continue;
    }
    entry.option->group("Controls (from the effect)");
  }
}

const Control* ControlOptions::control(std::string_view word) const {
  for (const Entry& entry : entries_)
    if (entry.control.word == word) return &entry.control;
  return nullptr;
}

CLI::Option* ControlOptions::option(std::string_view word) const {
  for (const Entry& entry : entries_)
    if (entry.control.word == word) return entry.option;
  // Null stands both for an unknown word and for a control that has no option.
  return nullptr;
}

std::string ControlOptions::Takes(const CLI::Option* option) const {
  for (const Entry& entry : entries_)
    if (entry.option == option) return Accepts(entry.control);
  return "";
}

const Control* ControlOptions::ControlOf(const CLI::Option* option) const {
  for (const Entry& entry : entries_)
    if (entry.option == option) return &entry.control;
  return nullptr;
}

std::vector<std::pair<std::string, std::string>> ControlOptions::Given() const {
  std::vector<std::pair<std::string, std::string>> given;
  for (const Entry& entry : entries_) {
    if (entry.option == nullptr || entry.option->count() == 0) continue;
    // A checkbox given as --word=false is still counted, so it is returned as "false" and can
    // override a true from elsewhere.
    given.emplace_back(entry.control.word,
                       entry.control.definition.type == kParamCheckbox ? (entry.on ? "true" : "false") : entry.value);
  }
  return given;
}

void ControlOptions::Apply(runtime::Host& host) const {
  for (const Entry& entry : entries_) {
    // Skipping what was not typed leaves the host's present value alone; writing entry.value here
    // would put an empty text in its place.
    if (entry.option == nullptr || entry.option->count() == 0) continue;
    const Control& control = entry.control;
    ParamRecord* record = host.ParamBySlot(control.slot);
    if (record == nullptr) continue;
    if (record->type == kParamCheckbox) {
      // The checkbox record takes 1 or 0 directly, as its value was already parsed into `on`; the
      // other types still hold text to be converted.
      record->u.checkbox.value = entry.on ? 1 : 0;
      continue;
    }
    // Keys are checked whole; the record takes their value at frame 0.
    controls::SetControlValueAt(control, *record, entry.value, 0, "--" + control.word + " " + entry.value);
  }
}

}  // namespace huevane::cli
