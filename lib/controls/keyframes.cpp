/*
 * Reads control values that are written as keys over time and works out the value at a given
 * frame. ParseKeys is the one place where such text is split and checked; normalising, evaluating
 * and the check for single keys all go through it, and each call parses the text again. Values
 * travel between these steps as text in the form ControlValueText writes, and RecordOf turns them
 * back into numbers when two keys are blended. A text without an equals sign counts as plain.
 */
#include "controls/keyframes.h"

#include <charconv>

#include "base/error.h"

namespace huevane::controls {
namespace {

// The result points into the caller's text and copies nothing, so it lasts only as long as that
// text.
std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// a + (b - a) * num / den, the point on the line, rounded to the nearest
// whole number with halves away from zero: the rounding a typed decimal
// gets (NearestFixed). den > 0 and 0 <= num <= den.
int64_t Between(int64_t a, int64_t b, int64_t num, int64_t den) {
  // In 128 bits: frame numbers may be as large as int64_t holds.
  const __int128 exact = static_cast<__int128>(a) * den + static_cast<__int128>(b - a) * num;
  // Division truncates towards zero, so the remainder has the sign of the exact value or is zero.
  const __int128 whole = exact / den, rest = exact % den;
  const __int128 twice = 2 * (rest < 0 ? -rest : rest);
  // Halfway from 10 to 15 is 25 / 2: whole 12, remainder 1, and twice 1 reaches 2, so the result
  // is 13. The sign comes from the exact value because the whole part can be 0, as for -1 / 2,
  // which must give -1.
  return static_cast<int64_t>(twice >= den ? whole + (exact < 0 ? -1 : 1) : whole);
}

// Reads a value into a copy of the definition, so the control itself is not changed and one key's
// value has no effect on the next.
ParamRecord RecordOf(const Control& control, std::string_view value, const std::string& given) {
  ParamRecord record = control.definition;
  SetControlDefault(record);
  SetControlValue(control, record, value, given);
  return record;
}

}  // namespace

// Looks for the sign only and checks nothing else; malformed keys are reported later by ParseKeys.
bool IsKeyed(std::string_view text) { return text.find('=') != std::string_view::npos; }

std::vector<Key> ParseKeys(const Control& control, std::string_view text, const std::string& given) {
  std::vector<Key> keys;
  const auto fail = [&](const std::string& why) {
    return Error(ErrorKind::kInvalidArgument, given + ": " + why);
  };
  std::string_view rest = text;
  while (true) {
    const std::size_t semicolon = rest.find(';');
    // Without a semicolon the part is all that is left. A trailing one, as in "0=1;", leaves an
    // empty last part, which is refused for lacking an equals sign.
    const std::string_view part = Trimmed(rest.substr(0, semicolon));
    const std::size_t equals = part.find('=');
    if (equals == std::string_view::npos)
      throw fail("expected keys F=V;F=V (F a frame from 0, V a value), not \"" + std::string(part) + "\"");
    const std::string_view frameText = Trimmed(part.substr(0, equals));
    const std::string_view valueText = Trimmed(part.substr(equals + 1));
    int64_t frame = 0;
    const auto [end, error] = std::from_chars(frameText.data(), frameText.data() + frameText.size(), frame);
    if (frameText.empty() || error != std::errc() || end != frameText.data() + frameText.size() || frame < 0)
      throw fail("key \"" + std::string(part) + "\": the frame must be a whole number from 0");
    // Strictly rising frames keep the distance between neighbouring keys above zero, which
    // ValueAtFrame divides by.
    if (!keys.empty() && frame <= keys.back().frame)
      throw fail("key \"" + std::string(part) + "\": frames must be given in increasing order, each once");
    const ParamRecord record = RecordOf(control, valueText, given + ": key " + std::string(part));
    keys.push_back({frame, ControlValueText(control, record)});
    if (semicolon == std::string_view::npos) break;
    rest.remove_prefix(semicolon + 1);
  }
  return keys;
}

std::string NormalisedValue(const Control& control, std::string_view text, const std::string& given) {
  // Plain text is normalised too: for a slider "0.50" becomes "0.5", just as "0=0.50; 24=1.0"
  // becomes "0=0.5;24=1".
  if (!IsKeyed(text)) return ControlValueText(control, RecordOf(control, text, given));
  std::string normalised;
  for (const Key& key : ParseKeys(control, text, given)) {
    if (!normalised.empty()) normalised.push_back(';');
    normalised.append(std::to_string(key.frame)).push_back('=');
    normalised.append(key.value);
  }
  return normalised;
}

std::string ValueAtFrame(const Control& control, std::string_view text, int64_t frame, const std::string& given) {
  if (!IsKeyed(text)) return std::string(text);
  const std::vector<Key> keys = ParseKeys(control, text, given);
  // ParseKeys returns at least one key or throws, so front and back exist. These two returns also
  // leave only frames strictly between the first and last key, which is why the search below stops
  // in time.
  if (frame <= keys.front().frame) return keys.front().value;
  if (frame >= keys.back().frame) return keys.back().value;
  std::size_t next = 1;
  while (keys[next].frame <= frame) ++next;
  const Key& before = keys[next - 1];
  const Key& after = keys[next];
  // The key's own text is returned without any blending.
  if (frame == before.frame) return before.value;
  const int64_t num = frame - before.frame, den = after.frame - before.frame;
  switch (control.kind) {
    case Kind::kSlider: {
      const Fixed a = RecordOf(control, before.value, given).u.slider.value;
      const Fixed b = RecordOf(control, after.value, given).u.slider.value;
      // With "0=0;4=1" at frame 1 this is a quarter of the way from 0 to 65536: 16384, written as
      // "0.25".
      return FormatFixed(static_cast<Fixed>(Between(a, b, num, den)));
    }
    case Kind::kColour: {
      ParamRecord record = RecordOf(control, before.value, given);
      // Both ends are copied out first, because the mixed colour is written over the record's own
      // value. Halfway from #ff0000 to #0000ff, red and blue are each 127.5 and round to 128,
      // giving #800080.
      const Pixel8 a = record.u.color.value, b = RecordOf(control, after.value, given).u.color.value;
      Pixel8& mixed = record.u.color.value;
      mixed.red = static_cast<uint8_t>(Between(a.red, b.red, num, den));
      mixed.green = static_cast<uint8_t>(Between(a.green, b.green, num, den));
      mixed.blue = static_cast<uint8_t>(Between(a.blue, b.blue, num, den));
      return ControlValueText(control, record);
    }
    case Kind::kChoice:
    case Kind::kCheckbox:
      return before.value;
  }
  return before.value;
}

void SetControlValueAt(const Control& control, ParamRecord& record, std::string_view text, int64_t frame,
                       const std::string& given) {
  // The value is worked out before the record is touched, so an error in the keys leaves it
  // unchanged.
  SetControlValue(control, record, ValueAtFrame(control, text, frame, given), given);
}

bool HasKeys(const SettingsPass& pass) {
  for (const auto& [word, text] : pass.values)
    if (IsKeyed(text)) return true;
  return false;
}

std::string FirstKeyed(const std::vector<SettingsPass>& passes) {
  for (const SettingsPass& pass : passes)
    for (const auto& [word, text] : pass.values)
      if (IsKeyed(text)) return word + " " + text;
  return "";
}

bool SingleKeys(const std::vector<SettingsPass>& passes, const std::vector<Control>& controls) {
  for (const SettingsPass& pass : passes)
    for (const auto& [word, text] : pass.values) {
      if (!IsKeyed(text)) continue;
      // A keyed value whose word belongs to no control is passed over and does not affect the
      // answer; for a known control, malformed keys throw.
      for (const Control& control : controls)
        if (control.word == word && ParseKeys(control, text, word).size() > 1) return false;
    }
  return true;
}

SettingsPass PassAtFrame(const SettingsPass& pass, const std::vector<Control>& controls, int64_t frame) {
  SettingsPass at;
  for (const auto& [word, text] : pass.values) {
    const Control* control = nullptr;
    for (const Control& c : controls)
      if (c.word == word) control = &c;
    // The order of the values is kept. A word that names no control keeps its text as it is, even
    // if that text is keyed.
    at.values.emplace_back(word, control ? ValueAtFrame(*control, text, frame, word + " " + text) : text);
  }
  return at;
}

}  // namespace huevane::controls
