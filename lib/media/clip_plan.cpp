/*
 * Works out where a clip or image sequence may be cut into frame ranges, and handles the texts
 * that identify rendered ranges. PlanClip gathers the frames a range may start at, from packet
 * times for a clip or simply each image for a sequence, and Split picks from them those nearest to
 * even shares. The part tag and the part record each have a function that writes the text and one
 * that parses it back, giving null for text of another shape. PartRecordDifferences compares two
 * records value by value as JSON, and SourceIdentity hashes a sample of a source's bytes. No state
 * is kept between calls.
 */
#include "media/clip_plan.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "media/av_handles.h"
#include "media/video_io.h"

namespace huevane::media {

namespace {

using video::InputPtr;
using video::PacketPtr;
// Objects keep their keys in the order written: a settings file's controls
// in slot order, and so its differences.
using Json = nlohmann::ordered_json;

// One video packet as the demuxer gives it, in decoding order.
struct PacketTime {
  int64_t time;  // presentation time, else decoding time, else its place
  bool key;
  bool discard;  // decoded but not shown (an edit list's lead-in)
};

// Lists the packets of the best video stream in the order the demuxer returns them, which
// CleanStarts relies on. The input's callback holds the address of this function's own
// `interrupted`, so the input must not outlive the call.
std::vector<PacketTime> ReadVideoPackets(const std::string& in, InterruptFunc interrupted) {
  AVFormatContext* opened = nullptr;
  if (const int code = avformat_open_input(&opened, in.c_str(), nullptr, nullptr); code < 0)
    throw Error(ErrorKind::kInput, "cannot read " + in + ": " + video::AvError(code));
  // From here the handle owns the context, so the throws below do not leak it. A failed
  // avformat_open_input frees its context itself.
  InputPtr input(opened);
  input->interrupt_callback = {video::InterruptCallback, &interrupted};
  if (const int code = avformat_find_stream_info(input.get(), nullptr); code < 0)
    throw Error(ErrorKind::kInput, "cannot read " + in + ": " + video::AvError(code));
  const int stream = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (stream < 0) throw Error(ErrorKind::kInput, in + ": no video stream");
  std::vector<PacketTime> packets;
  PacketPtr packet(av_packet_alloc());
  if (!packet) throw std::bad_alloc();
  for (;;) {
    const int code = av_read_frame(input.get(), packet.get());
    // FFmpeg returns AVERROR_EXIT when the interrupt callback asks it to stop, so this must be
    // told apart from the codes that end the loop normally.
    if (code == AVERROR_EXIT) throw Error(ErrorKind::kInterrupted, "interrupted");
    if (code < 0) break;  // the end, or damage the render itself reports
    if (packet->stream_index == stream) {
      // A packet without either timestamp takes its index in the list, so that the comparisons in
      // CleanStarts still have an ordered value to work on.
      const int64_t time = packet->pts != AV_NOPTS_VALUE   ? packet->pts
                           : packet->dts != AV_NOPTS_VALUE ? packet->dts
                                                           : static_cast<int64_t>(packets.size());
      packets.push_back({time, (packet->flags & AV_PKT_FLAG_KEY) != 0, (packet->flags & AV_PKT_FLAG_DISCARD) != 0});
    }
    // The packet is reused by the next av_read_frame, which does not release what it held; packets
    // of other streams need this too.
    av_packet_unref(packet.get());
  }
  // An interruption may also surface as another read error, which ends the loop like the end of
  // the file. Without this second look a list cut short would pass for the whole clip.
  if (interrupted && interrupted()) throw Error(ErrorKind::kInterrupted, "interrupted");
  return packets;
}

// The frame numbers a range may start at: key frames before which, in
// decoding order, come exactly the frames shown before them. A key frame
// followed by frames shown earlier (an open GOP's leading pictures, which
// refer to the GOP before) is no clean start.
std::vector<int64_t> CleanStarts(const std::vector<PacketTime>& packets) {
  const std::size_t count = packets.size();
  // laterLowest[i] is the lowest time from packet i to the end, filled from the back. The extra
  // last element stays at the maximum, so the last packet compares as having nothing after it.
  std::vector<int64_t> laterLowest(count + 1, std::numeric_limits<int64_t>::max());
  for (std::size_t i = count; i-- > 0;) laterLowest[i] = std::min(laterLowest[i + 1], packets[i].time);
  std::vector<int64_t> starts;
  int64_t earlierHighest = std::numeric_limits<int64_t>::min();
  int64_t shownBefore = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const PacketTime& packet = packets[i];
    // With times 0 3 1 2 4 7 5 6 and a key frame at 4, the highest earlier time is 3 and the
    // lowest later one 5, so frame 4 is a start. With 0 3 1 2 6 4 5 and the key frame at 6, the
    // later 4 is shown before it, so it is not. The first shown packet passes whether key or not,
    // which puts 0 at the head of the list as Split expects.
    const bool clean = shownBefore == 0 || (packet.key && earlierHighest < packet.time &&
                                            laterLowest[i + 1] > packet.time);
    if (!packet.discard && clean && (starts.empty() || starts.back() != shownBefore)) starts.push_back(shownBefore);
    // Discarded packets still take part in the time comparisons but do not advance the frame
    // number, which matches the count PlanClip makes.
    earlierHighest = std::max(earlierHighest, packet.time);
    shownBefore += packet.discard ? 0 : 1;
  }
  return starts;
}

// Up to `parts` ranges over `frames` frames, each starting at one of
// `starts` (ascending, beginning with 0): the start nearest each even
// split point.
std::vector<FrameRange> Split(int64_t frames, const std::vector<int64_t>& starts, int64_t parts) {
  // Stays strictly ascending from 0. Every range runs up to the frame before the next chosen
  // start, and the last one to frames - 1, so together they cover the input without gap or
  // overlap.
  std::vector<int64_t> chosen{0};
  for (int64_t i = 1; i < parts; ++i) {
    // The split point rounded to the nearest frame: 100 frames in 3 parts give 33 and 67. The
    // 128-bit product keeps frames * i from overflowing.
    const int64_t target = static_cast<int64_t>((static_cast<__int128>(frames) * i + parts / 2) / parts);
    auto above = std::lower_bound(starts.begin(), starts.end(), target);
    int64_t best = -1;
    if (above != starts.end()) best = *above;
    // Compares the start below the target with the one at or above it; a tie goes to the earlier.
    // For target 33 and starts 0, 30, 40, 70, the distances are 3 and 7, so 30 is taken; for
    // target 67 they are 27 and 3, so 70 is.
    if (above != starts.begin() && (best < 0 || target - *(above - 1) <= best - target)) best = *(above - 1);
    // Two targets can share a nearest start. The repeat is dropped, so sparse starts give fewer
    // ranges than `parts` and never an empty one.
    if (best > chosen.back() && best < frames) chosen.push_back(best);
  }
  std::vector<FrameRange> ranges;
  for (std::size_t i = 0; i < chosen.size(); ++i)
    ranges.push_back({chosen[i], i + 1 < chosen.size() ? chosen[i + 1] - 1 : frames - 1});
  return ranges;
}

// FNV-1a over 64 bits: XOR first, then multiply. The result can be passed back in as `hash` to
// continue over further data. The cast keeps bytes above 127 from being sign-extended into the
// upper bits.
uint64_t Fnv(uint64_t hash, const char* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) hash = (hash ^ static_cast<unsigned char>(data[i])) * 0x100000001b3ULL;
  return hash;
}

// The default indent of -1 gives a single line. Bytes that are not valid UTF-8 are replaced
// instead of making dump throw.
std::string Dumped(const Json& json, int indent = -1) {
  return json.dump(indent, ' ', false, Json::error_handler_t::replace);
}

// A value as the command line takes it; a value not set as what it then
// is where that is known (the passes' order, a checkbox, the clip's own
// colours, its rotation kept), else "none".
std::string Shown(const Json* value, const Json* other, const std::string& word) {
  if (value) return value->is_string() ? value->get<std::string>() : Dumped(*value);
  if (word == "passes-from") return "previous";
  if (word.starts_with("input-")) return "as the clip says";
  if (word == "rotate") return "keep";
  if (other && other->is_boolean()) return "false";
  return "none";
}

// Each key of `a` or `b` (but those of `skip`) whose values differ, as
// "--word B, not A" followed by `suffix`.
void AddDifferences(const Json& a, const Json& b, const std::string& suffix, std::initializer_list<const char*> skip,
                    std::vector<std::string>& differences) {
  // A value that is not an object, which includes the discarded result of a failed parse, has no
  // keys to compare and adds nothing.
  if (!a.is_object() || !b.is_object()) return;
  std::vector<std::string> words;
  for (const auto& [word, value] : a.items()) words.push_back(word);
  for (const auto& [word, value] : b.items())
    if (!a.contains(word)) words.push_back(word);
  for (const std::string& word : words) {
    if (std::find(skip.begin(), skip.end(), word) != skip.end()) continue;
    // Null stands for a key that is absent, which Shown needs in order to tell an unset value from
    // one that is set.
    const auto at = [&word](const Json& object) { return object.contains(word) ? &object.at(word) : nullptr; };
    const Json *x = at(a), *y = at(b);
    if (x && y && *x == *y) continue;
    // The value from `b` comes first: 0.5 in `a` and 0.7 in `b` under "strength" read "--strength
    // 0.7, not 0.5".
    differences.push_back("--" + word + " " + Shown(y, x, word) + ", not " + Shown(x, y, word) + suffix);
  }
}

}  // namespace

ClipPlan PlanClip(const std::string& in, int64_t parts, InterruptFunc interrupted) {
  if (parts < 1) throw Error(ErrorKind::kInvalidArgument, "--parts " + std::to_string(parts) + ": expected 1 or more");
  ClipPlan plan;
  std::vector<int64_t> starts;
  if (video::IsSequencePattern(video::PrintfPattern(in))) {
    plan.sequence = true;
    plan.frames = static_cast<int64_t>(video::SequenceNumbers(video::PrintfPattern(in)).size());
    if (plan.frames == 0) throw Error(ErrorKind::kInput, in + ": no file of the sequence found");
    plan.starts = plan.frames;
    starts.resize(static_cast<std::size_t>(plan.frames));
    // Each image stands alone, so every frame number is a start and Split can hit its targets
    // exactly.
    for (int64_t i = 0; i < plan.frames; ++i) starts[static_cast<std::size_t>(i)] = i;
  } else {
    const std::vector<PacketTime> packets = ReadVideoPackets(in, interrupted);
    plan.frames = std::count_if(packets.begin(), packets.end(), [](const PacketTime& p) { return !p.discard; });
    if (plan.frames == 0) throw Error(ErrorKind::kInput, in + ": no video frame");
    starts = CleanStarts(packets);
    plan.starts = static_cast<int64_t>(starts.size());
  }
  plan.ranges = Split(plan.frames, starts, parts);
  return plan;
}

std::string FormatPartTag(const PartTag& tag) {
  return "first=" + std::to_string(tag.first) + ";source=" + tag.source;
}

// Cuts at the first ";source=", so whatever follows it is taken whole as the source, even when
// empty.
std::optional<PartTag> ParsePartTag(const std::string& text) {
  const std::string firstKey = "first=", sourceKey = ";source=";
  const std::size_t source = text.find(sourceKey);
  if (!text.starts_with(firstKey) || source == std::string::npos) return std::nullopt;
  PartTag tag;
  const char* begin = text.data() + firstKey.size();
  const char* end = text.data() + source;
  // The number must fill the whole span between the two keys: "first=120;source=ab" gives 120,
  // while "first=12x;source=ab", an empty number or a negative one gives null.
  if (auto [at, error] = std::from_chars(begin, end, tag.first); error != std::errc() || at != end || tag.first < 0)
    return std::nullopt;
  tag.source = text.substr(source + sourceKey.size());
  return tag;
}

std::string FormatPartRecord(const PartRecord& record) {
  // With exceptions turned off, a parse error comes back as a discarded value, which the next test
  // turns into this library's own error.
  Json settings = Json::parse(record.settings, nullptr, false);
  if (settings.is_discarded() || !settings.is_object())
    throw Error(ErrorKind::kInvalidArgument, "a part's record: its settings are not a settings file's text");
  Json options = Json::object();
  // A word given twice keeps its last value, since the options become keys of one object.
  for (const auto& [word, value] : record.options) options[word] = value;
  Json json = Json::object();
  json["effect"] = record.effect;
  json["settings"] = std::move(settings);
  json["options"] = std::move(options);
  return Dumped(json);
}

std::optional<PartRecord> ParsePartRecord(const std::string& text) {
  const Json json = Json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  const auto effect = json.find("effect"), settings = json.find("settings"), options = json.find("options");
  if (effect == json.end() || !effect->is_string() || settings == json.end() || !settings->is_object() ||
      (options != json.end() && !options->is_object()))
    return std::nullopt;
  PartRecord record;
  record.effect = effect->get<std::string>();
  // The settings are written out afresh with an indent of 2, so they match the recorded ones in
  // content and key order, not necessarily byte for byte.
  record.settings = Dumped(*settings, 2) + "\n";
  // A record without "options" is accepted and has none; one option whose value is not a string
  // rejects the whole record.
  if (options != json.end()) {
    for (const auto& [word, value] : options->items()) {
      if (!value.is_string()) return std::nullopt;
      record.options.emplace_back(word, value.get<std::string>());
    }
  }
  return record;
}

std::vector<std::string> PartRecordDifferences(const PartRecord& record, const PartRecord& other) {
  std::vector<std::string> differences;
  if (other.effect != record.effect) differences.push_back("the effect " + other.effect + ", not " + record.effect);
  const Json a = Json::parse(record.settings, nullptr, false), b = Json::parse(other.settings, nullptr, false);
  const auto passesOf = [](const Json& settings) {
    return settings.is_object() && settings.contains("passes") && settings.at("passes").is_array() ? settings.at("passes")
                                                                                                  : Json::array();
  };
  const Json passesA = passesOf(a), passesB = passesOf(b);
  const auto passes = [](std::size_t count) { return std::to_string(count) + (count == 1 ? " pass" : " passes"); };
  if (passesA.size() != passesB.size()) differences.push_back(passes(passesB.size()) + ", not " + passes(passesA.size()));
  const bool several = std::max(passesA.size(), passesB.size()) > 1;
  // Only passes present in both records are compared, by position; a differing number of passes
  // has been reported above.
  for (std::size_t i = 0; i < std::min(passesA.size(), passesB.size()); ++i)
    AddDifferences(passesA[i], passesB[i], several ? " (pass " + std::to_string(i + 1) + ")" : "", {}, differences);
  // "passes" is left out because its entries were compared one by one above, and a differing
  // "version" is not reported.
  AddDifferences(a, b, "", {"version", "passes"}, differences);
  Json optionsA = Json::object(), optionsB = Json::object();
  for (const auto& [word, value] : record.options) optionsA[word] = value;
  for (const auto& [word, value] : other.options) optionsB[word] = value;
  AddDifferences(optionsA, optionsB, "", {}, differences);
  return differences;
}

std::string SourceIdentity(const std::string& path) {
  std::string file = path;
  std::size_t files = 1;
  if (const std::string pattern = video::PrintfPattern(path); video::IsSequencePattern(pattern)) {
    const std::vector<int64_t> numbers = video::SequenceNumbers(pattern);
    if (numbers.empty()) return "";
    file = video::SequenceFileName(pattern, numbers.front());
    files = numbers.size();
  }
  std::ifstream stream(file, std::ios::binary);
  if (!stream) return "";
  stream.seekg(0, std::ios::end);
  const std::streamoff size = stream.tellg();
  // tellg gives -1 when it fails, which must not reach the header or the offsets below.
  if (size < 0) return "";
  constexpr std::streamoff kSpan = 1 << 20;
  uint64_t hash = 0xcbf29ce484222325ULL;
  const std::string header = std::to_string(size) + "/" + std::to_string(files);
  hash = Fnv(hash, header.data(), header.size());
  std::vector<char> buffer(static_cast<std::size_t>(kSpan));
  // A file of up to 1 MiB has both offsets at 0 and is hashed twice over; at 1.5 MiB the second
  // span starts at 0.5 MiB and overlaps the first. Changing the spans, the header or their order
  // changes the identity, so it would no longer match tags already written.
  for (const std::streamoff at : {std::streamoff{0}, std::max<std::streamoff>(0, size - kSpan)}) {
    // A read that came up short leaves the stream failed, and seekg does not move a failed stream.
    stream.clear();
    stream.seekg(at);
    stream.read(buffer.data(), std::min(kSpan, size - at));
    hash = Fnv(hash, buffer.data(), static_cast<std::size_t>(stream.gcount()));
  }
  // Sixteen hex digits, zero-padded, and the terminating null.
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

}  // namespace huevane::media
