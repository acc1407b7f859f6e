/*
 * Turns a settings file's JSON text into passes of control values, turns passes back into such
 * text, and moves values between passes and a host's parameter records. Reading goes from a
 * size-limited file read through the JSON parse and a type check of each value to Complete, which
 * fills in defaults and normalises what was given. Writing sends its passes through Complete as
 * well, so both directions apply the same checks. In between, values travel as text; JSON types
 * matter only at the two ends. No state is kept between calls: the caller's list of controls
 * decides which words exist and their order.
 */
#include "controls/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/error.h"
#include "controls/keyframes.h"
#include "controls/suggestions.h"

namespace huevane::controls {
namespace {

using Json = nlohmann::ordered_json;

// The result points into `controls`, so it holds only while that vector is neither changed nor
// destroyed. An unknown word gives null, which callers handling words from outside turn into an
// UnknownKey error.
const Control* Find(const std::vector<Control>& controls, std::string_view word) {
  for (const Control& control : controls)
    if (control.word == word) return &control;
  return nullptr;
}

// Only builds the message; the caller throws it. When no control's word is close enough,
// NearestWord gives nothing and the message ends after the key.
std::string UnknownKey(const std::string& where, const std::string& key, const std::vector<Control>& controls) {
  std::vector<std::string> words;
  for (const Control& control : controls) words.push_back(control.word);
  const std::optional<std::string> nearest = NearestWord(key, words);
  return where + ": unknown key \"" + key + "\"" + (nearest ? "; did you mean \"" + *nearest + "\"?" : "");
}

const char* JsonTypeName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "an object";
    case Json::value_t::array: return "an array";
    case Json::value_t::string: return "a string";
    case Json::value_t::boolean: return "true or false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "a number";
    case Json::value_t::binary: return "binary data";
    case Json::value_t::discarded: return "nothing";
  }
  return "nothing";
}

// A control's value in a file as the command line's text; throws when the
// JSON type is not the control's.
std::string ValueText(const Control& control, const Json& value, const std::string& where) {
  auto wrongType = [&](const char* expected) {
    return Error(ErrorKind::kInvalidArgument, where + ": expected " + expected + ", not " + JsonTypeName(value));
  };
  // Keys ("0=0.1;24=0.3") are a string whatever the control.
  if (value.is_string() && IsKeyed(value.get<std::string>())) return value.get<std::string>();
  // Each case checks the JSON type alone. Whether the control accepts the value is settled later,
  // when Complete hands this text to NormalisedValue.
  switch (control.definition.type) {
    case kParamFixedPointSlider:
      if (!value.is_number()) throw wrongType("a number, such as 0.1");
      // dump() writes a floating-point number in a short decimal that reads back as the same
      // double, so 0.12 in the file becomes the text "0.12".
      return value.dump();
    case kParamCheckbox:
      if (!value.is_boolean()) throw wrongType("true or false");
      return value.get<bool>() ? "true" : "false";
    case kParamColor:
      if (!value.is_string()) throw wrongType("a colour as a string, such as \"#ff8000\"");
      return value.get<std::string>();
    case kParamPopup:
      if (!value.is_string()) throw wrongType("a choice as a string");
      return value.get<std::string>();
    // A control of any other type is refused here even though Find knows its word.
    default:
      throw Error(ErrorKind::kInvalidArgument, where + ": not a control a settings file sets");
  }
}

// Every control of `pass`, checked and normalised, in slot order: its value
// where the pass has one, else its default.
SettingsPass Complete(const SettingsPass& pass, const std::vector<Control>& controls, const std::string& where) {
  // Checked up front, because the loop over `controls` below would skip an unknown word without
  // reporting it.
  for (const auto& [word, text] : pass.values)
    if (!Find(controls, word)) throw Error(ErrorKind::kInvalidArgument, UnknownKey(where, word, controls));
  SettingsPass complete;
  complete.fromRegion = pass.fromRegion;
  complete.fitTolerance = pass.fitTolerance;
  // Walking `controls` rather than pass.values gives one entry per control, in the controls' order
  // whatever order the pass used.
  for (const Control& control : controls) {
    // A copy, so that setting the default leaves the control's own definition as it was.
    ParamRecord record = control.definition;
    SetControlDefault(record);
    std::string value = ControlValueText(control, record);
    // There is no break on a match: when a word occurs twice, each text is checked and the last
    // one wins.
    for (const auto& [word, text] : pass.values)
      if (word == control.word) value = NormalisedValue(control, text, where + ": " + word + " " + text);
    complete.values.emplace_back(control.word, std::move(value));
  }
  return complete;
}

// The JSON parser's message without its "[json.exception...] " prefix.
std::string JsonMessage(const std::exception& error) {
  std::string_view message = error.what();
  if (message.starts_with("[json.exception")) {
    if (const std::size_t end = message.find("] "); end != std::string_view::npos) message.remove_prefix(end + 2);
  }
  return std::string(message);
}

// ParseSettings uses this list to accept top-level keys and CompositeKeysOf to pick the ones it
// reads. A key added here needs its own branch there too, or it lands in the last one and is
// stored as matteAlpha.
bool IsCompositeKey(std::string_view key) {
  return key == "mask" || key == "region" || key == "region-feather" || key == "feather" || key == "invert-mask" ||
         key == "matte-alpha";
}

// The composite keys of a document, each checked for its JSON type.
CompositeKeys CompositeKeysOf(const Json& document, const std::string& name) {
  CompositeKeys keys;
  for (const auto& item : document.items()) {
    const std::string& key = item.key();
    const Json& value = item.value();
    // Other keys are passed over; ParseSettings decides whether they may be there.
    if (!IsCompositeKey(key)) continue;
    const std::string where = name + ": \"" + key + "\"";
    auto wrongType = [&](const char* expected) {
      return Error(ErrorKind::kInvalidArgument, where + ": expected " + expected + ", not " + JsonTypeName(value));
    };
    if (key == "mask" || key == "region") {
      if (!value.is_string()) throw wrongType(key == "mask" ? "a file name as a string" : "a string such as \"rect:0,0,64,64\"");
      (key == "mask" ? keys.mask : keys.region) = value.get<std::string>();
    } else if (key == "region-feather" || key == "feather") {
      if (!value.is_number()) throw wrongType("a number of pixels");
      (key == "feather" ? keys.feather : keys.regionFeather) = value.get<double>();
    } else {
      if (!value.is_boolean()) throw wrongType("true or false");
      (key == "invert-mask" ? keys.invertMask : keys.matteAlpha) = value.get<bool>();
    }
  }
  return keys;
}

Json ParseDocument(std::string_view text, const std::string& name) {
  try {
    // Empty text is a syntax error as well, so an empty file is refused at this point.
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& error) {  // a syntax error, or a number beyond double
    throw Error(ErrorKind::kInvalidArgument, name + ": not a settings file: " + JsonMessage(error));
  }
}

// The file's bytes. Only a regular file of at most kMaxSettingsFileBytes is
// read: it is opened without blocking, so that a FIFO with no writer cannot
// stop the run, and what was opened is checked (not the path, which may have
// changed since), so that a device such as /dev/zero is never read from.
std::string ReadSettingsText(const std::string& path) {
  auto refuse = [&path](const std::string& reason) {
    return Error(ErrorKind::kInput, "cannot read the settings file " + path + ": " + reason);
  };
  // O_NOCTTY keeps a terminal opened by mistake from becoming the process's controlling terminal;
  // O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) throw refuse(std::strerror(errno));
  // Closes the descriptor on every way out, including the throws below.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat status {};
  if (fstat(fd, &status) != 0) throw refuse(std::strerror(errno));
  // A directory opens read-only without an error, so it has to be caught here; the reason given is
  // the system's own text for EISDIR.
  if (S_ISDIR(status.st_mode)) throw refuse(std::strerror(EISDIR));
  if (!S_ISREG(status.st_mode)) throw refuse("not a regular file");
  // The shift turns bytes into units of 2^20: 16 << 20 bytes reads as "16 MB".
  const std::string tooLarge = "larger than " + std::to_string(kMaxSettingsFileBytes >> 20) + " MB";
  if (static_cast<uint64_t>(status.st_size) > kMaxSettingsFileBytes) throw refuse(tooLarge);
  // Read to the end, which may be further than the size said when the file
  // grows meanwhile: one byte past the limit is enough to refuse it.
  std::string text(static_cast<std::size_t>(status.st_size) + 1, '\0');
  std::size_t used = 0;
  // The buffer starts one byte larger than the reported size. A file that has not grown therefore
  // leaves room for the final read that returns 0, and the buffer is never enlarged.
  for (;;) {
    // A full buffer must grow before the next read, since a read of 0 bytes returns 0 and would
    // look like the end of the file. Growth stops at the limit plus one byte, so a file of exactly
    // 16777216 bytes passes, while one that fills all 16777217 is refused.
    if (used == text.size()) {
      if (text.size() > kMaxSettingsFileBytes) throw refuse(tooLarge);
      text.resize(std::min(text.size() * 2, kMaxSettingsFileBytes + 1));
    }
    const ssize_t got = read(fd, text.data() + used, text.size() - used);
    // A signal arrived before any data did; the read is simply repeated.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw refuse(std::strerror(errno));
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  text.resize(used);
  return text;
}

}  // namespace

// A document that is JSON but not an object gives no keys instead of an error; ParseSettings is
// the one that refuses it.
CompositeKeys ReadCompositeKeys(const std::string& path) {
  const Json document = ParseDocument(ReadSettingsText(path), path);
  if (!document.is_object()) return {};
  return CompositeKeysOf(document, path);
}

CompositeKeys ParseCompositeKeys(std::string_view text, const std::string& name) {
  const Json document = ParseDocument(text, name);
  if (!document.is_object()) return {};
  return CompositeKeysOf(document, name);
}

// Checks run from the outside in: top-level keys, "passes-from", composite keys, version, then
// each pass. The first problem throws, so no partial list is returned, but `passesFrom` may
// already have been changed by then.
std::vector<SettingsPass> ParseSettings(std::string_view text, const std::string& name,
                                        const std::vector<Control>& controls, std::string* passesFrom) {
  const Json document = ParseDocument(text, name);
  if (!document.is_object())
    throw Error(ErrorKind::kInvalidArgument, name + ": not a settings file: expected an object with \"version\" and \"passes\"");
  for (const auto& [key, value] : document.items()) {
    if (key != "version" && key != "passes" && key != kPassesFromKey && !IsCompositeKey(key))
      throw Error(ErrorKind::kInvalidArgument, name + ": unknown key \"" + key +
                                                   "\" (a settings file holds \"version\", \"passes\", "
                                                   "\"passes-from\" and the mask and region keys)");
  }
  if (passesFrom) passesFrom->clear();
  if (const auto from = document.find(kPassesFromKey); from != document.end()) {
    if (!from->is_string() || (from->get<std::string>() != "original" && from->get<std::string>() != "previous"))
      throw Error(ErrorKind::kInvalidArgument, name + ": \"passes-from\": expected \"original\" or \"previous\"");
    if (passesFrom) *passesFrom = from->get<std::string>();
  }
  // Called only for its type checks, and the result is dropped. A caller that wants the values
  // asks ReadCompositeKeys or ParseCompositeKeys.
  CompositeKeysOf(document, name);
  const auto version = document.find("version");
  if (version == document.end())
    throw Error(ErrorKind::kInvalidArgument, name + ": no \"version\" (this program reads version " +
                                   std::to_string(kSettingsVersion) + ")");
  if (!version->is_number_integer() && !version->is_number_unsigned())
    throw Error(ErrorKind::kInvalidArgument, name + ": \"version\": expected a whole number, not " + JsonTypeName(*version));
  // An unsigned value is compared as unsigned because one beyond the int64_t range, such as
  // 18446744073709551615, would turn negative in the signed comparison and not count as newer.
  if (version->is_number_unsigned() ? version->get<uint64_t>() > uint64_t{kSettingsVersion}
                                    : version->get<int64_t>() > kSettingsVersion)
    throw Error(ErrorKind::kInvalidArgument, name + ": format version " + version->dump() +
                                   " is newer than this program reads (" + std::to_string(kSettingsVersion) + ")");
  // After the check above the value fits int64_t, so this conversion is exact. It refuses 0 and
  // negative versions.
  if (version->get<int64_t>() < 1)
    throw Error(ErrorKind::kInvalidArgument, name + ": \"version\" " + version->dump() + ": versions start at 1");
  const auto passes = document.find("passes");
  if (passes == document.end() || !passes->is_array() || passes->empty())
    throw Error(ErrorKind::kInvalidArgument, name + ": \"passes\": expected a list of one or more passes");

  std::vector<SettingsPass> result;
  for (std::size_t i = 0; i < passes->size(); ++i) {
    const std::string where = name + ": pass " + std::to_string(i + 1);
    const Json& pass = (*passes)[i];
    if (!pass.is_object()) throw Error(ErrorKind::kInvalidArgument, where + ": expected an object of controls, not " + JsonTypeName(pass));
    SettingsPass read;
    for (const auto& [key, value] : pass.items()) {
      // This key and "fit-tolerance" describe the pass rather than a control, so they are taken
      // before the control lookup. Only the JSON type is checked; the text of the box is kept as
      // written.
      if (key == "from-region") {
        if (!value.is_string())
          throw Error(ErrorKind::kInvalidArgument, where + ": from-region: expected \"X,Y,W,H\" as a string, not " +
                                                       JsonTypeName(value));
        read.fromRegion = value.get<std::string>();
        continue;
      }
      if (key == "fit-tolerance") {
        if (!value.is_boolean())
          throw Error(ErrorKind::kInvalidArgument,
                      where + ": fit-tolerance: expected true or false, not " + JsonTypeName(value));
        read.fitTolerance = value.get<bool>();
        continue;
      }
      const Control* control = Find(controls, key);
      if (!control) throw Error(ErrorKind::kInvalidArgument, UnknownKey(where, key, controls));
      read.values.emplace_back(key, ValueText(*control, value, where + ": " + key));
    }
    // An empty "from-region" string counts as none here, and "fit-tolerance": false is accepted
    // without a box.
    if (read.fitTolerance && read.fromRegion.empty())
      throw Error(ErrorKind::kInvalidArgument, where + ": fit-tolerance goes with from-region");
    // ValueText has settled the JSON types; Complete now checks the values themselves and adds the
    // controls the file left out.
    result.push_back(Complete(read, controls, where));
  }
  return result;
}

std::vector<SettingsPass> ReadSettingsFile(const std::string& path, const std::vector<Control>& controls,
                                           std::string* passesFrom) {
  return ParseSettings(ReadSettingsText(path), path, controls, passesFrom);
}

// Each pass goes through Complete first, so the loop below works on normalised text and a refused
// value throws before any output exists.
std::string SettingsText(std::span<const SettingsPass> passes, const std::vector<Control>& controls,
                         const std::string& passesFrom, const CompositeKeys& composite) {
  Json list = Json::array();
  for (std::size_t i = 0; i < passes.size(); ++i) {
    const SettingsPass complete = Complete(passes[i], controls, "pass " + std::to_string(i + 1));
    Json pass = Json::object();
    for (const auto& [word, text] : complete.values) {
      // Complete takes its words from `controls`, so this lookup finds each of them and the
      // pointer is not null.
      const Control& control = *Find(controls, word);
      // Keys stay a string for every type of control, matching the order of checks in ValueText.
      // Testing the type first would cut a slider's "0=0.1;24=0.3" down to the number 0.
      if (IsKeyed(text)) {
        pass[word] = text;
        continue;
      }
      switch (control.definition.type) {
        case kParamFixedPointSlider: {
          double number = 0;
          // from_chars ignores the locale, so the point in "0.1" is read as a decimal point
          // wherever the program runs.
          std::from_chars(text.data(), text.data() + text.size(), number);
          pass[word] = number;
          break;
        }
        case kParamCheckbox: pass[word] = text == "true"; break;
        default: pass[word] = text; break;
      }
    }
    // Both are written only when set, since a reader takes their absence as no box and no fitting.
    if (!complete.fromRegion.empty()) pass["from-region"] = complete.fromRegion;
    if (complete.fitTolerance) pass["fit-tolerance"] = true;
    list.push_back(std::move(pass));
  }
  Json document = Json::object();
  // ordered_json keeps insertion order, so the order of these statements is the order of the keys
  // in the file.
  document["version"] = kSettingsVersion;
  if (!passesFrom.empty() && passesFrom != "previous") document[std::string(kPassesFromKey)] = passesFrom;
  document["passes"] = std::move(list);
  if (composite.mask) document["mask"] = *composite.mask;
  if (composite.invertMask) document["invert-mask"] = *composite.invertMask;
  if (composite.region) document["region"] = *composite.region;
  if (composite.regionFeather) document["region-feather"] = *composite.regionFeather;
  if (composite.feather) document["feather"] = *composite.feather;
  if (composite.matteAlpha) document["matte-alpha"] = *composite.matteAlpha;
  return document.dump(2) + "\n";
}

// The whole text is built before the first write, so a refused value throws with nothing yet
// written to `file`.
void WriteSettingsTo(OutputFile& file, std::span<const SettingsPass> passes, const std::vector<Control>& controls,
                     const std::string& passesFrom, const CompositeKeys& composite) {
  const std::string text = SettingsText(passes, controls, passesFrom, composite);
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t written = write(file.fd(), rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    // A return of 0 is treated as a failure too, because repeating a write that makes no progress
    // could loop forever.
    if (written <= 0) throw Error(ErrorKind::kOutput, "cannot write " + file.target() + ": " + std::strerror(errno));
    // write may take only part of the text; the next round continues with what is left.
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

void WriteSettingsFile(const std::string& path, std::span<const SettingsPass> passes,
                       const std::vector<Control>& controls, const std::string& passesFrom) {
  SettingsText(passes, controls, passesFrom);  // refused values before the file is opened
  // Commit comes last, so an error while writing leaves this function before the output is
  // committed.
  OutputSet outputs;
  WriteSettingsTo(outputs.Add(path), passes, controls, passesFrom);
  outputs.Commit();
}

// A control whose slot has no record is left out, so the pass may hold fewer entries than
// `controls`. The region and tolerance fields keep their defaults.
SettingsPass PassOf(const runtime::Host& host, const std::vector<Control>& controls) {
  SettingsPass pass;
  const std::vector<ParamRecord>& records = host.definitions();
  for (const Control& control : controls) {
    // Slots count from 1 and the records from 0: slot 1 is records[0], and the last slot accepted
    // equals records.size().
    if (control.slot < 1 || static_cast<std::size_t>(control.slot) > records.size()) continue;
    pass.values.emplace_back(control.word, ControlValueText(control, records[static_cast<std::size_t>(control.slot) - 1]));
  }
  return pass;
}

// Unknown words are refused before any record is touched. A value the control refuses throws in
// the middle of the second loop, with the earlier controls already set.
void ApplyPass(runtime::Host& host, const std::vector<Control>& controls, const SettingsPass& pass,
               const std::string& where, int64_t frame) {
  for (const auto& [word, text] : pass.values)
    if (!Find(controls, word)) throw Error(ErrorKind::kInvalidArgument, UnknownKey(where, word, controls));
  for (const Control& control : controls) {
    ParamRecord* record = host.ParamBySlot(control.slot);
    if (record == nullptr) continue;
    // Resetting first clears what an earlier pass or frame left in the record, so a control
    // missing from `pass` does not keep an old value.
    SetControlDefault(*record);
    for (const auto& [word, text] : pass.values)
      if (word == control.word) SetControlValueAt(control, *record, text, frame, where + ": " + word + " " + text);
  }
}

// A control that neither pass names stays absent, leaving its default to Complete or ApplyPass.
// Words not in `controls` are dropped without an error.
SettingsPass Overridden(const SettingsPass& pass, const SettingsPass& over, const std::vector<Control>& controls) {
  SettingsPass result;
  for (const Control& control : controls) {
    const std::string* value = nullptr;
    for (const auto& [word, text] : pass.values)
      if (word == control.word) value = &text;
    // Scanned second so that `over` wins: 0.12 in `pass` and 0.2 in `over` for the same word give
    // 0.2.
    for (const auto& [word, text] : over.values)
      if (word == control.word) value = &text;
    if (value) result.values.emplace_back(control.word, *value);
  }
  result.fromRegion = over.fromRegion.empty() ? pass.fromRegion : over.fromRegion;
  // Either pass can switch fitting on, but `over` cannot switch it off.
  result.fitTolerance = pass.fitTolerance || over.fitTolerance;
  return result;
}

}  // namespace huevane::controls
