// Which paths name clips, and a clip's run from start to end: the checks
// before anything is read, the output committed only when every stage has
// succeeded, and what the run met said as warnings after.
#include "media/video.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
}

#include "base/atomic_file.h"
#include "base/error.h"
#include "media/clip_run.h"
#include "media/composite.h"
#include "media/image_io.h"
#include "media/image_sequence.h"
#include "media/memory_budget.h"
#include "media/video_io.h"

namespace huevane::media {
namespace {

using video::FrameSource;

// Entries are lower case with the leading dot, because both lookups compare them with a lowered
// path extension. The size must match the list: spare entries would be empty and equal the
// extension of a path that has none. ".gif" and ".png" are left out since the name alone cannot
// tell a still from an animation.
const std::array<std::string_view, 23> kClipExtensions = {
    ".mp4", ".m4v", ".mov", ".mkv", ".webm", ".avi", ".wmv", ".asf", ".flv", ".mpg", ".mpeg", ".m2v",
    ".ts",  ".mts", ".m2ts", ".vob", ".ogv", ".3gp", ".3g2", ".mxf", ".nut", ".y4m", ".apng"};

// An animated PNG: an animation control chunk before the first image data,
// announcing more than one frame.
bool IsAnimatedPng(std::FILE* file) {
  unsigned char signature[8];
  constexpr unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (std::fread(signature, 1, 8, file) != 8 || std::memcmp(signature, kPng, 8) != 0) return false;
  // At most 64 chunks are looked at, so a long or damaged file cannot keep the scan going; an
  // animation control chunk beyond them counts as a still.
  for (int chunks = 0; chunks < 64; ++chunks) {
    unsigned char head[12];
    if (std::fread(head, 1, 8, file) != 8) return false;
    // A chunk starts with a big-endian length and a four-letter type. The length covers the data
    // alone: bytes 00 00 00 0D mean 13 bytes of data after the type.
    const uint32_t length = uint32_t{head[0]} << 24 | uint32_t{head[1]} << 16 | uint32_t{head[2]} << 8 | head[3];
    if (std::memcmp(head + 4, "IDAT", 4) == 0) return false;
    if (std::memcmp(head + 4, "acTL", 4) == 0) {
      // The frame count is the first four bytes of the chunk's data, read over the header already
      // in `head`.
      if (length < 8 || std::fread(head, 1, 4, file) != 4) return false;
      return (uint32_t{head[0]} << 24 | uint32_t{head[1]} << 16 | uint32_t{head[2]} << 8 | head[3]) > 1;
    }
    // The extra 4 bytes are the checksum after the data: a 13-byte chunk is left by a seek of 17.
    // Seeking past the end of a cut file can succeed, and then the next header read comes up short
    // and ends the scan.
    if (std::fseek(file, static_cast<long>(length) + 4, SEEK_CUR) != 0) return false;
  }
  return false;
}

// An animated GIF: more than one frame, as the demuxer finds them.
bool IsAnimatedGif(const std::string& path) {
  // Naming the demuxer skips format probing, as the caller has already matched the GIF signature.
  const AVInputFormat* gif = av_find_input_format("gif");
  AVFormatContext* context = nullptr;
  if (!gif || avformat_open_input(&context, path.c_str(), gif, nullptr) < 0) return false;
  video::PacketPtr packet(av_packet_alloc());
  int frames = 0;
  // Packets are counted without decoding them, and two settle the question, so a long animation is
  // not read to its end.
  while (packet && frames < 2 && av_read_frame(context, packet.get()) >= 0) {
    ++frames;
    av_packet_unref(packet.get());
  }
  avformat_close_input(&context);
  return frames > 1;
}

}  // namespace

// Tells the formats apart by signature, then asks the matching helper. A path that cannot be
// opened is no animation. The PNG check reads on through the open file, while the GIF check opens
// the path again through FFmpeg.
bool IsAnimatedImage(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return false;
  char head[6] = {};
  const bool gif = std::fread(head, 1, 6, file) == 6 &&
                   (std::memcmp(head, "GIF87a", 6) == 0 || std::memcmp(head, "GIF89a", 6) == 0);
  // IsAnimatedPng checks the signature from the first byte, so the six bytes read above have to be
  // given back.
  std::rewind(file);
  const bool png = !gif && IsAnimatedPng(file);
  std::fclose(file);
  if (png) return true;
  if (!gif) return false;
  // FFmpeg's log level belongs to the whole process, so it stays quiet after this call as well.
  av_log_set_level(AV_LOG_QUIET);
  return IsAnimatedGif(path);
}

// Goes from the cheapest test to the dearest: the name's pattern, then its extension, and only
// then the file's bytes. A listed extension is enough by itself, so such a path need not exist.
bool IsVideoPath(const std::string& path) {
  if (video::IsSequencePattern(path)) return true;
  std::string extension = std::filesystem::path(path).extension().string();
  // tolower is undefined for negative values, which a plain char can hold for non-ASCII bytes;
  // hence the unsigned char parameter.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (std::find(kClipExtensions.begin(), kClipExtensions.end(), extension) != kClipExtensions.end()) return true;
  return IsAnimatedImage(path);
}

namespace {

// Bounds as the user counts them: no first frame and a last of 99 give "0-99", and an unset last
// frame leaves the end open, as in "10-".
std::string FrameRangeText(const VideoOptions& options) {
  return std::to_string(options.firstFrame.value_or(0)) + "-" +
         (options.lastFrame ? std::to_string(*options.lastFrame) : std::string());
}

// The aliases the stated colours take beside FFmpeg's own names.
struct ColourAlias {
  ColourField field;
  const char* word;
  // An int, since each field's values come from a different FFmpeg enum; `field` says which one to
  // cast back to.
  int value;
};
constexpr ColourAlias kColourAliases[] = {
    {ColourField::kMatrix, "bt601", AVCOL_SPC_SMPTE170M},     {ColourField::kRange, "limited", AVCOL_RANGE_MPEG},
    {ColourField::kRange, "full", AVCOL_RANGE_JPEG},          {ColourField::kPrimaries, "bt601", AVCOL_PRI_SMPTE170M},
    {ColourField::kTransfer, "bt601", AVCOL_TRC_SMPTE170M},
};

// The matrices the conversions know (see WeightsOf).
constexpr AVColorSpace kStatedMatrices[] = {AVCOL_SPC_BT709,     AVCOL_SPC_FCC,       AVCOL_SPC_BT470BG,
                                            AVCOL_SPC_SMPTE170M, AVCOL_SPC_SMPTE240M, AVCOL_SPC_BT2020_NCL,
                                            AVCOL_SPC_BT2020_CL};

// Null for a value FFmpeg has no name for, which StatedValues relies on to pass over gaps in the
// enums' numbering.
const char* NameOf(ColourField field, int value) {
  switch (field) {
    case ColourField::kMatrix:
      return av_color_space_name(static_cast<AVColorSpace>(value));
    case ColourField::kRange:
      return av_color_range_name(static_cast<AVColorRange>(value));
    case ColourField::kPrimaries:
      return av_color_primaries_name(static_cast<AVColorPrimaries>(value));
    case ColourField::kTransfer:
      return av_color_transfer_name(static_cast<AVColorTransferCharacteristic>(value));
  }
  return nullptr;
}

// Every value of a field a user may state, with its FFmpeg name.
std::vector<std::pair<std::string, int>> StatedValues(ColourField field) {
  std::vector<std::pair<std::string, int>> values;
  const auto add = [&](int value) {
    // "reserved" and "unknown" are names FFmpeg gives to values that state no colour, so they are
    // not offered as words.
    if (const char* name = NameOf(field, value); name && std::strcmp(name, "reserved") != 0 &&
                                                 std::strcmp(name, "unknown") != 0)
      values.emplace_back(name, value);
  };
  switch (field) {
    case ColourField::kMatrix:
      // The matrices come from the fixed list rather than the whole enum, so one the conversions
      // do not know is refused as an unknown word.
      for (AVColorSpace space : kStatedMatrices) add(space);
      break;
    case ColourField::kRange:
      for (int value = AVCOL_RANGE_MPEG; value < AVCOL_RANGE_NB; ++value) add(value);
      break;
    case ColourField::kPrimaries:
      for (int value = AVCOL_PRI_BT709; value < AVCOL_PRI_NB; ++value) add(value);
      break;
    case ColourField::kTransfer:
      for (int value = AVCOL_TRC_BT709; value < AVCOL_TRC_NB; ++value) add(value);
      break;
  }
  // Aliases follow FFmpeg's own names, so the ranges list as tv, pc, limited, full.
  for (const ColourAlias& alias : kColourAliases)
    if (alias.field == field) values.emplace_back(alias.word, alias.value);
  return values;
}

// The value a stated word names; nothing for an empty word.
std::optional<int> StatedValue(ColourField field, const std::string& word, const char* option) {
  if (word.empty()) return std::nullopt;
  // The match is exact and case counts: "bt709" is found, "BT709" is refused.
  for (const auto& [name, value] : StatedValues(field))
    if (name == word) return value;
  std::string list;
  for (const std::string& name : ColourWords(field)) list += (list.empty() ? "" : ", ") + name;
  throw Error(ErrorKind::kInvalidArgument, std::string(option) + ": unknown value " + word + " (one of " + list + ")");
}

}  // namespace

// A field left empty stays unset, and FrameSource::ToHost then falls back to the frame's tag, the
// stream's tag or, for the matrix, a guess.
video::StatedColours StatedColoursOf(const VideoOptions& options) {
  video::StatedColours stated;
  if (auto v = StatedValue(ColourField::kMatrix, options.inputMatrix, "--input-matrix"))
    stated.matrix = static_cast<AVColorSpace>(*v);
  if (auto v = StatedValue(ColourField::kRange, options.inputRange, "--input-range"))
    stated.range = static_cast<AVColorRange>(*v);
  if (auto v = StatedValue(ColourField::kPrimaries, options.inputPrimaries, "--input-primaries"))
    stated.primaries = static_cast<AVColorPrimaries>(*v);
  if (auto v = StatedValue(ColourField::kTransfer, options.inputTransfer, "--input-transfer"))
    stated.transfer = static_cast<AVColorTransferCharacteristic>(*v);
  return stated;
}

namespace {

void RenderClip(const std::string& in, const std::string& out, const VideoOptions& options,
                const FrameRenderer& render) {
  std::function<void(const std::string&)> warn = options.warn;
  if (!warn) {
    warn = [](const std::string& note) {
      char line[kMaxMessageBytes + 4];
      ReadableLine(note, line, sizeof line);
      std::fprintf(stderr, "huevane: warning: %s\n", line);
    };
  }
  av_log_set_level(AV_LOG_QUIET);  // failures are reported as one line of our own
  // Both bounds are inclusive, so equal ones are valid and ask for a single frame.
  if (options.firstFrame && options.lastFrame && *options.lastFrame < *options.firstFrame)
    throw Error(ErrorKind::kInvalidArgument, "the last frame comes before the first");
  // The frames go to a clip, an animated GIF or an image sequence; one
  // image file cannot hold them.
  if (!video::IsSequencePattern(out)) {
    std::string extension = std::filesystem::path(out).extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const bool clip = extension == ".gif" ||
                      std::find(kClipExtensions.begin(), kClipExtensions.end(), extension) != kClipExtensions.end();
    // An extension that is neither a clip's nor an image writer's passes here and is left to the
    // stages that open the output.
    const bool image = !clip && !extension.empty() && OIIO::ImageOutput::create(out) != nullptr;
    if (!clip) OIIO::geterror();  // clears the message a failed lookup leaves
    if (image) {
      // For "shots/a.png" the stem is "shots/a", and the message offers "shots/a.mp4" and
      // "shots/a.%04d.png".
      const std::string stem = (std::filesystem::path(out).parent_path() /
                                std::filesystem::path(out).stem()).string();
      throw Error(ErrorKind::kInvalidArgument, "cannot write " + out + ": one image cannot hold the frames of " + in +
                                     "; name a clip (" + stem + ".mp4) or an image sequence (" + stem + ".%04d" +
                                     extension + ")");
    }
  }
  // A sequence into a sequence: a run of still renders.
  if (video::IsSequencePattern(in) && video::IsSequencePattern(out)) {
    // This leaves before the matte alpha check below, which applies only to runs with a clip on at
    // least one side.
    RenderImageSequence(in, out, options, render, options.interrupted, warn);
    return;
  }
  if (options.composite && options.composite->options().matteAlpha)
    throw Error(ErrorKind::kInvalidArgument,
                "--matte-alpha: " + out + " is written through a video encoder, which keeps no matte; render an "
                "image sequence into an image sequence, or a still, written as " + kAlphaFormats);
  std::optional<AVRational> frameRate;
  if (options.frameRate) frameRate = AVRational{options.frameRate->first, options.frameRate->second};
  // Read before the source is opened, so a misspelt colour word is reported without touching the
  // input.
  const video::StatedColours stated = StatedColoursOf(options);
  FrameSource source(in, std::nullopt, options.depth, options.interrupted, frameRate, options.threads);
  // Has to come before the first frame is read, since ToHost applies the stated colours as it
  // converts each one.
  source.State(stated);
  // The product is taken in 64 bits, as two large sides could overflow an int.
  if (source.width() > kMaxSide || source.height() > kMaxSide ||
      int64_t{source.width()} * source.height() > kMaxPixels)
    throw Error(ErrorKind::kTooLarge, in + ": frames of " + std::to_string(source.width()) + "x" +
                                      std::to_string(source.height()) + " are above the size limit");
  const std::size_t queued =
      ClipFramesInFlight(in, source.width(), source.height(), source.depth(), source.sourceFormat(),
                         clip::kQueuedFrames, options.memoryBudget > 0 ? options.memoryBudget : DefaultMemoryBudget());
  // The source weighs an unexpectedly large frame against the budget using the same queue length
  // the stages run with. Until this call its budget is unset and FrameFits lets every size
  // through.
  source.LimitMemory(options.memoryBudget > 0 ? options.memoryBudget : DefaultMemoryBudget(), queued);
  clip::Counts counts;
  if (video::IsSequencePattern(out)) {
    SequenceStaging staging(out, options.outputs && options.outputs->replaceReadOnly());
    clip::RunStages(in, staging.pattern(), out, nullptr, source, options, render, counts, queued);
    // The caller's other outputs are prepared before any frame is moved into place, so a failure
    // there leaves the sequence uncommitted.
    if (options.outputs) options.outputs->Prepare();
    staging.Commit();
  } else {
    OutputSet own;
    OutputSet& outputs = options.outputs ? *options.outputs : own;
    OutputFile& file = outputs.Add(out);
    clip::RunStages(in, out, out, &file, source, options, render, counts, queued);
    // A set passed in by the caller is committed by the caller, together with its other outputs;
    // only the local one is committed here.
    if (!options.outputs) outputs.Commit();
  }
  // Warnings start only once the output is written, so a run that throws gives none of those
  // below.
  if (source.matrixGuessed())
    warn(in + ": no matrix tagged; read as " +
         (source.colorSpace() == AVCOL_SPC_BT709 ? std::string("BT.709") : std::string("BT.601")) +
         ", the usual one for its size (--input-matrix says which)");
  for (const std::string& note : counts.notes) warn(note);
  auto frames = [](int64_t n) { return std::to_string(n) + (n == 1 ? " frame" : " frames"); };
  if (!counts.shortfall.empty()) warn(in + ": damaged, " + counts.shortfall + "; the frames it holds rendered (--skip-damaged)");
  if (counts.dropped > 0)
    warn(in + ": damaged, " + frames(counts.dropped) + " dropped" +
         (counts.oversized > 0 ? " (" + std::to_string(counts.oversized) + " larger than the stream's " +
                                     std::to_string(source.width()) + "x" + std::to_string(source.height()) +
                                     " and over the memory budget)"
                               : std::string()));
  if (counts.audioPackets > 0 || counts.audioFrames > 0) {
    auto count = [](int64_t n, const char* one) { return std::to_string(n) + " " + one + (n == 1 ? "" : "s"); };
    std::string lost;
    if (counts.audioPackets > 0) lost = count(counts.audioPackets, "packet");
    // Two packets and one frame read "2 packets and 1 frame"; when one count is zero, its part and
    // the "and" are left out.
    if (counts.audioFrames > 0) lost += (lost.empty() ? "" : " and ") + count(counts.audioFrames, "frame");
    warn(in + ": damaged audio, " + lost + " dropped");
  }
  if (counts.repaired > 0) warn(in + ": damaged, " + frames(counts.repaired) + " kept as the decoder repaired them");
  if (counts.resized > 0)
    warn(in + ": " + frames(counts.resized) + " of another size (the first is frame " +
         std::to_string(counts.firstResized) + ") scaled to the first frame's " + std::to_string(source.width()) +
         "x" + std::to_string(source.height()));
  if (counts.mended > 0)
    warn(in + ": timestamps go back or repeat " +
         (counts.mended == 1 ? "once" : std::to_string(counts.mended) + " times") + " (first at output frame " + std::to_string(counts.firstMended) +
         "): the frames after moved on to keep them increasing");
  if (counts.refused > 0)
    warn(in + ": " + std::to_string(counts.refused) + " audio or subtitle packets with broken timestamps left out");
  if (options.lastFrame) {
    // The range 10-19 asks for 19 - 10 + 1 = 10 frames. The saturating steps keep a huge last
    // frame from overflowing.
    const int64_t asked = video::AddSaturated(video::SubtractSaturated(*options.lastFrame, options.firstFrame.value_or(0)), 1);
    // Dropped frames count as reached: 7 rendered and 3 dropped fill a range of 10, and the drop
    // has had its own warning.
    if (counts.rendered + counts.dropped < asked)
      warn(in + ": the range " + FrameRangeText(options) + " goes past the end of the input: " +
           frames(counts.rendered) + " written");
  }
}

}  // namespace

// Built from the same table StatedValue searches, so the words listed are exactly the words
// accepted.
std::vector<std::string> ColourWords(ColourField field) {
  std::vector<std::string> words;
  for (const auto& value : StatedValues(field)) words.push_back(value.first);
  return words;
}

void RenderVideo(const std::string& in, const std::string& out, const VideoOptions& options,
                 const FrameRenderer& render) {
  try {
    RenderClip(in, out, options, render);
  } catch (const Error& error) {
    // As an interrupted still says it: OUT is as it was before the run.
    if (error.kind() != ErrorKind::kInterrupted) throw;
    // The polls inside the run throw a bare "interrupted"; the output's name is added here, and
    // the kind is kept so callers can still tell it from a failure.
    throw Error(ErrorKind::kInterrupted, "interrupted; " + out + " left as it was");
  }
}

}  // namespace huevane::media
