// A clip's output set up: the container and its encoder chosen, and what
// becomes of each stream beside the video (copied, re-encoded or left out,
// with a warning for each kind).
#include "media/clip_writer.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <new>
#include <optional>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "media/clip_frame.h"
#include "media/colour_space.h"

namespace huevane::media::clip {
namespace {

using runtime::Depth;

// Whether the output format can hold a copy of this stream.
bool CanHold(const AVOutputFormat* format, const AVCodecParameters& parameters) {
  const int query = avformat_query_codec(format, parameters.codec_id, FF_COMPLIANCE_NORMAL);
  if (query >= 0) return query == 1;
  // Formats that cannot tell: those with a default codec of the kind take it.
  return parameters.codec_type == AVMEDIA_TYPE_AUDIO ? format->audio_codec != AV_CODEC_ID_NONE
                                                     : format->subtitle_codec != AV_CODEC_ID_NONE;
}

// One warning for the streams given, however many: the first few by name,
// the rest counted. `one` and `many` follow the count ("left out: mp4
// output cannot hold it").
void WarnStreams(const std::vector<std::string>& streams, const std::string& one, const std::string& many,
                 const std::function<void(const std::string&)>& warn) {
  if (streams.empty()) return;
  if (streams.size() == 1) {
    warn(streams[0] + " " + one);
    return;
  }
  constexpr std::size_t kNamed = 3;
  std::string note = std::to_string(streams.size()) + " streams " + many + " (";
  for (std::size_t i = 0; i < std::min(streams.size(), kNamed); ++i) note += (i > 0 ? ", " : "") + streams[i];
  if (streams.size() > kNamed) note += " and " + std::to_string(streams.size() - kNamed) + " more";
  warn(note + ")");
}

// A clip's primaries as OpenEXR's standard chromaticities attribute: the x,y
// of red, green, blue and white, in that order, as ITU-T H.273 gives them.
// SMPTE ST 428-1 is CIE 1931 XYZ, written as OpenEXR states XYZ data. None
// for primaries the clip does not state, whose readers take as BT.709's.
std::optional<std::array<float, 8>> Chromaticities(AVColorPrimaries primaries) {
  constexpr float kD65x = 0.3127f, kD65y = 0.3290f, kCx = 0.310f, kCy = 0.316f;
  switch (primaries) {
    case AVCOL_PRI_BT709:
      return std::array<float, 8>{0.640f, 0.330f, 0.300f, 0.600f, 0.150f, 0.060f, kD65x, kD65y};
    case AVCOL_PRI_BT470M:
      return std::array<float, 8>{0.670f, 0.330f, 0.210f, 0.710f, 0.140f, 0.080f, kCx, kCy};
    case AVCOL_PRI_BT470BG:
      return std::array<float, 8>{0.640f, 0.330f, 0.290f, 0.600f, 0.150f, 0.060f, kD65x, kD65y};
    case AVCOL_PRI_SMPTE170M:
    case AVCOL_PRI_SMPTE240M:
      return std::array<float, 8>{0.630f, 0.340f, 0.310f, 0.595f, 0.155f, 0.070f, kD65x, kD65y};
    case AVCOL_PRI_FILM:
      return std::array<float, 8>{0.681f, 0.319f, 0.243f, 0.692f, 0.145f, 0.049f, kCx, kCy};
    case AVCOL_PRI_BT2020:
      return std::array<float, 8>{0.708f, 0.292f, 0.170f, 0.797f, 0.131f, 0.046f, kD65x, kD65y};
    case AVCOL_PRI_SMPTE428:
      return std::array<float, 8>{1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 1.0f / 3, 1.0f / 3};
    case AVCOL_PRI_SMPTE431:  // DCI-P3, DCI white
      return std::array<float, 8>{0.680f, 0.320f, 0.265f, 0.690f, 0.150f, 0.060f, 0.314f, 0.351f};
    case AVCOL_PRI_SMPTE432:  // Display P3, D65 white
      return std::array<float, 8>{0.680f, 0.320f, 0.265f, 0.690f, 0.150f, 0.060f, kD65x, kD65y};
    case AVCOL_PRI_EBU3213:
      return std::array<float, 8>{0.630f, 0.340f, 0.295f, 0.605f, 0.155f, 0.077f, kD65x, kD65y};
    case AVCOL_PRI_RESERVED0:
    case AVCOL_PRI_UNSPECIFIED:
    case AVCOL_PRI_RESERVED:
    case AVCOL_PRI_NB:
      break;
  }
  return std::nullopt;
}

}  // namespace

ClipWriter::ClipWriter(const std::string& out, const std::string& name, OutputFile* file, const FrameSource& source,
                       const VideoOptions& options, int64_t firstNumber,
                       const std::function<void(const std::string&)>& warn)
    : out_(out), name_(name), file_(file), source_(source), options_(options), firstNumber_(firstNumber),
      warn_(warn), packet_(av_packet_alloc()) {
  if (!packet_) throw std::bad_alloc();
  turns_ = DisplayQuarterTurns(*source.stream());
  turnFrames_ = turns_ != 0 && options.rotate == RotateMode::kApply;
  const bool swapped = turnFrames_ && turns_ % 2 == 1;
  auto warnRotation = [&](const std::string& where) {
    warn(name + ": the source's rotation (" + std::to_string(90 * turns_) + " degrees clockwise) not kept: " + where +
         " cannot hold it; --rotate apply turns the frames");
  };
  if (!file) {
    // An image sequence: every frame written as a still of the render's
    // depth would be, by the image writer; no other stream.
    sequence_ = true;
    const AVPixFmtDescriptor* decoded = av_pix_fmt_desc_get(source.frameFormat());
    like_.hasAlpha = decoded && (decoded->flags & AV_PIX_FMT_FLAG_ALPHA);
    if (turns_ != 0 && !turnFrames_) warnRotation("an image sequence");
    like_.spec = OIIO::ImageSpec(swapped ? source.height() : source.width(), swapped ? source.width() : source.height(),
                                 like_.hasAlpha ? 4 : 3,
                                 source.depth() == Depth::k16 ? OIIO::TypeUInt16 : OIIO::TypeUInt8);
    like_.format = "png";
    // A kind of image the writer knows, before any frame is rendered.
    const std::string format = OutputFormat(name, like_);
    linear_ = IsLinearFormat(format);
    if (linear_) like_.spec.attribute("oiio:ColorSpace", "linear");
    // The frames keep the clip's primaries; an OpenEXR file says which, so
    // that its readers do not take them for BT.709's. A matte is coverage,
    // in no primaries. (OpenImageIO writes primaries into no other format
    // a frame may be written to.)
    if (format == "openexr" && !options.matte)
      if (const std::optional<std::array<float, 8>> xy = Chromaticities(source.colorPrimaries()))
        like_.spec.attribute("chromaticities", OIIO::TypeDesc(OIIO::TypeDesc::FLOAT, 8), xy->data());
    AVFormatContext* input = source.format();
    map_.assign(input->nb_streams, -1);
    for (unsigned i = 0; i < input->nb_streams; ++i) {
      const AVMediaType type = input->streams[i]->codecpar->codec_type;
      if (input->streams[i] != source.stream() && (type == AVMEDIA_TYPE_AUDIO || type == AVMEDIA_TYPE_SUBTITLE) &&
          !(type == AVMEDIA_TYPE_AUDIO && options.audio == AudioMode::kDrop))
        leftOut_.push_back(Describe(i));
    }
    WarnStreams(leftOut_, "left out: an image sequence cannot hold it",
                "left out: an image sequence cannot hold them", warn);
    return;
  }
  format_ = av_guess_format(nullptr, name.c_str(), nullptr);
  // DVD files (the first format claiming the name is Super VCD's).
  if (format_ && std::filesystem::path(name).extension() == ".vob") format_ = av_guess_format("vob", nullptr, nullptr);
  if (!format_) throw Error(ErrorKind::kOutput, name + ": no known kind of video file has this name");
  const video::ContainerRule& rule = video::ContainerRuleFor(format_);

  video::SourceVideo described;
  const AVCodecParameters& parameters = *source.stream()->codecpar;
  described.codec = parameters.codec_id;
  described.profile = parameters.profile;
  described.bitRate = parameters.bit_rate;
  described.format = source.frameFormat();
  described.width = swapped ? source.height() : source.width();
  described.height = swapped ? source.width() : source.height();
  described.frameRate = av_guess_frame_rate(source.format(), source.stream(), nullptr);
  described.depth = source.depth();
  const video::QualityRequest quality{.crf = options.crf, .bitRate = options.bitRate};
  video::EncoderChoice choice = video::ChooseEncoder(format_, name, options.codec, described, quality);
  OpenEncoder(choice);
  PlanStreams(rule);
  if (std::optional<Error> refused = TryBuild()) {
    // A muxer that takes the source's codec in general but refuses this
    // stream of it: the container's default codec instead.
    if (!choice.keptSource) throw *refused;
    const std::string kept = choice.codec->name;
    choice = video::ChooseEncoder(format_, name, options.codec, described, quality, false);
    choice.notes.insert(choice.notes.begin(), std::string(format_->name) + " output refuses this " + kept +
                                                  " stream: encoded with " + choice.codec->name);
    OpenEncoder(choice);
    PlanStreams(rule);
    if (std::optional<Error> again = TryBuild()) throw *again;
  }
  for (const std::string& note : choice.notes) warn(name + ": " + note);
  if (turns_ != 0 && !turnFrames_ && !rule.rotation) warnRotation(std::string(format_->name) + " output");
  std::vector<std::string> transcoded, converted;
  std::string textCodec;
  for (unsigned i = 0; i < actions_.size(); ++i) {
    if (actions_[i] != StreamAction::kTranscode) continue;
    const AVCodecParameters& p = *source_.format()->streams[i]->codecpar;
    if (p.codec_type == AVMEDIA_TYPE_SUBTITLE) {
      converted.push_back(Describe(i));
      textCodec = avcodec_get_name(video::TextSubtitleTarget(*format_, p));
    } else {
      transcoded.push_back(Describe(i));
    }
  }
  const std::string container = format_->name;
  WarnStreams(converted, "converted to " + textCodec + ": " + container + " output cannot hold it as it is",
              "converted to " + textCodec + ": " + container + " output cannot hold them as they are", warn);
  if (options.audio == AudioMode::kTranscode) {
    transcoded.clear();  // as asked
  }
  WarnStreams(transcoded, std::string("re-encoded as ") + (audioEncoder_ ? audioEncoder_ : "") + ": " + container +
                              " output cannot hold it as it is",
              std::string("re-encoded as ") + (audioEncoder_ ? audioEncoder_ : "") + ": " + container +
                  " output cannot hold them as they are",
              warn);
  WarnStreams(leftOut_, "left out: " + container + " output cannot hold it",
              "left out: " + container + " output cannot hold them", warn);
}

void ClipWriter::PlanStreams(const video::ContainerRule& rule) {
  leftOut_.clear();
  AVFormatContext* input = source_.format();
  actions_.assign(input->nb_streams, StreamAction::kDrop);
  const char* audioEncoder =
      rule.audioEncoder && avcodec_find_encoder_by_name(rule.audioEncoder) ? rule.audioEncoder : nullptr;
  if (!rule.muxer[0] && format_->audio_codec != AV_CODEC_ID_NONE) {
    if (const AVCodec* codec = avcodec_find_encoder(format_->audio_codec)) audioEncoder = codec->name;
  }
  audioEncoder_ = audioEncoder;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVStream* stream = input->streams[i];
    const AVCodecParameters& p = *stream->codecpar;
    if (stream == source_.stream() || (stream->disposition & AV_DISPOSITION_ATTACHED_PIC)) continue;
    if (p.codec_type == AVMEDIA_TYPE_SUBTITLE) {
      if (CanHold(format_, p) && rule.subtitles) actions_[i] = StreamAction::kCopy;
      else if (rule.subtitles && video::TextSubtitleTarget(*format_, p) != AV_CODEC_ID_NONE)
        actions_[i] = StreamAction::kTranscode;
      else leftOut_.push_back(Describe(i));
    } else if (p.codec_type == AVMEDIA_TYPE_AUDIO) {
      if (options_.audio == AudioMode::kDrop) continue;
      const bool holds = CanHold(format_, p) && (!rule.audioRate || p.sample_rate == rule.audioRate);
      const bool decodable = avcodec_find_decoder(p.codec_id) != nullptr;
      if (holds && options_.audio != AudioMode::kTranscode) {
        actions_[i] = StreamAction::kCopy;
      } else if (audioEncoder && decodable && options_.audio != AudioMode::kCopy) {
        actions_[i] = StreamAction::kTranscode;
      } else {
        leftOut_.push_back(Describe(i));
      }
    }
  }

}

std::optional<Error> ClipWriter::TryBuild() {
  for (;;) {
    try {
      BuildOutput();
      return std::nullopt;
    } catch (const Error& error) {
      if (error.kind() != ErrorKind::kOutput) throw;
      if (!Downgrade()) return error;
    }
  }
}

std::string ClipWriter::Describe(unsigned index) const {
  const AVCodecParameters& p = *source_.format()->streams[index]->codecpar;
  return std::string(av_get_media_type_string(p.codec_type)) + " stream " + std::to_string(index) + " (" +
         avcodec_get_name(p.codec_id) + ")";
}

bool ClipWriter::Downgrade() {
  bool changed = false;
  for (unsigned i = 0; i < actions_.size(); ++i) {
    if (actions_[i] != StreamAction::kCopy) continue;
    const AVCodecParameters& p = *source_.format()->streams[i]->codecpar;
    const bool audio = p.codec_type == AVMEDIA_TYPE_AUDIO;
    if (audio && audioEncoder_ && options_.audio != AudioMode::kCopy && avcodec_find_decoder(p.codec_id)) {
      actions_[i] = StreamAction::kTranscode;
    } else {
      actions_[i] = StreamAction::kDrop;
      leftOut_.push_back(Describe(i));
    }
    changed = true;
  }
  if (changed) return true;
  for (unsigned i = 0; i < actions_.size(); ++i) {
    if (actions_[i] != StreamAction::kTranscode) continue;
    actions_[i] = StreamAction::kDrop;
    leftOut_.push_back(Describe(i));
    changed = true;
  }
  return changed;
}

}  // namespace huevane::media::clip
