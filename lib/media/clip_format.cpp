/*
 * Decides how a clip is encoded for its output container and reports what that costs against the
 * source. ChooseEncoder runs the whole path: it finds the container's rule, picks an encoder,
 * derives pixel format, size, profile and time base from it, and ends with the quality settings.
 * Each step fills in part of an EncoderChoice that later steps read, so their order matters. The
 * knowledge sits in constant tables searched by name or codec id, so no state is kept between
 * calls. Requests that cannot be met are thrown as Error, while losses become notes in the choice.
 */
#include "media/clip_format.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include "base/error.h"

namespace huevane::media::video {
namespace {

using runtime::Depth;

// The frame rates MXF files take (its muxer knows no others).
constexpr AVRational kMxfRates[] = {{24000, 1001}, {24, 1}, {25, 1}, {30000, 1001}, {30, 1},
                                    {50, 1},       {60000, 1001}, {60, 1}};
// The video codecs MXF files hold besides MPEG-2 (its muxer's query knows
// only its defaults).
constexpr AVCodecID kMxfVideo[] = {AV_CODEC_ID_MPEG2VIDEO, AV_CODEC_ID_DNXHD, AV_CODEC_ID_PRORES,
                                   AV_CODEC_ID_DVVIDEO};

// The container table. Audio that cannot be copied is transcoded to the
// row's audio encoder; a row without one holds no audio.
constexpr ContainerRule kRules[] = {
    {.muxer = "mp4", .label = "MP4", .videoEncoder = "libx264", .audioEncoder = "aac", .audioRate = 0,
     .subtitles = true, .frameRates = {}, .rotation = true},
    {.muxer = "mov", .label = "QuickTime", .videoEncoder = "libx264", .audioEncoder = "aac", .audioRate = 0,
     .subtitles = true, .frameRates = {}, .rotation = true},
    {.muxer = "ipod", .label = "M4V", .videoEncoder = "libx264", .audioEncoder = "aac", .audioRate = 0,
     .subtitles = true, .frameRates = {}, .rotation = true},
    {.muxer = "3gp", .label = "3GP", .videoEncoder = "libx264", .audioEncoder = "aac", .audioRate = 0,
     .subtitles = false, .frameRates = {}, .rotation = true},
    {.muxer = "3g2", .label = "3G2", .videoEncoder = "libx264", .audioEncoder = "aac", .audioRate = 0,
     .subtitles = false, .frameRates = {}, .rotation = true},
    {.muxer = "matroska", .label = "Matroska", .videoEncoder = "libx264", .audioEncoder = "libopus",
     .audioRate = 0, .subtitles = true, .frameRates = {}},
    {.muxer = "webm", .label = "WebM", .videoEncoder = "libvpx-vp9", .audioEncoder = "libopus", .audioRate = 0,
     .subtitles = true, .frameRates = {}},
    {.muxer = "avi", .label = "AVI", .videoEncoder = "libx264", .audioEncoder = "libmp3lame", .audioRate = 0,
     .subtitles = false, .frameRates = {}, .framePlaced = true},
    {.muxer = "mpegts", .label = "MPEG transport stream", .videoEncoder = "libx264", .audioEncoder = "aac",
     .audioRate = 0, .subtitles = true, .frameRates = {}},
    {.muxer = "mxf", .label = "MXF", .videoEncoder = "mpeg2video", .audioEncoder = "pcm_s16le", .audioRate = 48000,
     .subtitles = false, .frameRates = kMxfRates, .alsoHolds = kMxfVideo, .framePlaced = true},
    {.muxer = "mpeg", .label = "MPEG program stream", .videoEncoder = "mpeg2video", .audioEncoder = "mp2",
     .audioRate = 0, .subtitles = false, .frameRates = {}},
    {.muxer = "vob", .label = "VOB", .videoEncoder = "mpeg2video", .audioEncoder = "ac3", .audioRate = 0,
     .subtitles = false, .frameRates = {}},
    {.muxer = "mpeg2video", .label = "MPEG-2 video", .videoEncoder = "mpeg2video", .audioEncoder = nullptr,
     .audioRate = 0, .subtitles = false, .frameRates = {}},
    {.muxer = "ogv", .label = "Ogg", .videoEncoder = "libtheora", .audioEncoder = "libvorbis", .audioRate = 0,
     .subtitles = false, .frameRates = {}},
    {.muxer = "ogg", .label = "Ogg", .videoEncoder = "libtheora", .audioEncoder = "libvorbis", .audioRate = 0,
     .subtitles = false, .frameRates = {}},
    {.muxer = "yuv4mpegpipe", .label = "YUV4MPEG", .videoEncoder = "wrapped_avframe", .audioEncoder = nullptr,
     .audioRate = 0, .subtitles = false, .frameRates = {}},
    {.muxer = "gif", .label = "GIF", .videoEncoder = "gif", .audioEncoder = nullptr, .audioRate = 0,
     .subtitles = false, .frameRates = {}},
    {.muxer = "nut", .label = "NUT", .videoEncoder = "ffv1", .audioEncoder = "flac", .audioRate = 0,
     .subtitles = true, .frameRates = {}},
    {.muxer = "flv", .label = "FLV", .videoEncoder = "libx264", .audioEncoder = "aac", .audioRate = 0,
     .subtitles = false, .frameRates = {}},
    {.muxer = "asf", .label = "ASF", .videoEncoder = "libx264", .audioEncoder = "libmp3lame", .audioRate = 0,
     .subtitles = false, .frameRates = {}},
};

// Stands in for a muxer without a row in the table. Its null video encoder sends ChooseEncoder on
// to libx264, then to the muxer's own guess, and its empty rate list skips the frame rate check.
constexpr ContainerRule kGeneric = {.muxer = "", .label = "", .videoEncoder = nullptr, .audioEncoder = nullptr,
                                    .audioRate = 0, .subtitles = true, .frameRates = {}};

// Codecs worth keeping from a source: mastering, broadcast and current
// delivery codecs. Older ones (MPEG-4 part 2, Cinepak, ...) give way to the
// container's default.
constexpr AVCodecID kKept[] = {AV_CODEC_ID_H264,  AV_CODEC_ID_HEVC,       AV_CODEC_ID_VP9,     AV_CODEC_ID_VP8,
                               AV_CODEC_ID_AV1,   AV_CODEC_ID_PRORES,     AV_CODEC_ID_DNXHD,   AV_CODEC_ID_FFV1,
                               AV_CODEC_ID_MPEG2VIDEO, AV_CODEC_ID_THEORA, AV_CODEC_ID_PNG,   AV_CODEC_ID_UTVIDEO,
                               AV_CODEC_ID_HUFFYUV, AV_CODEC_ID_QTRLE,    AV_CODEC_ID_MJPEG,   AV_CODEC_ID_GIF};

// The encoder used for a codec, where FFmpeg's first is not the best.
constexpr std::pair<AVCodecID, const char*> kPreferredEncoders[] = {
    {AV_CODEC_ID_H264, "libx264"},      {AV_CODEC_ID_HEVC, "libx265"},      {AV_CODEC_ID_VP9, "libvpx-vp9"},
    {AV_CODEC_ID_VP8, "libvpx"},        {AV_CODEC_ID_AV1, "libaom-av1"},    {AV_CODEC_ID_PRORES, "prores_ks"},
    {AV_CODEC_ID_THEORA, "libtheora"},
};

// Null means no preference. Callers then ask avcodec_find_encoder for FFmpeg's first, as they also
// do when the preferred encoder is absent from the FFmpeg in use.
const char* PreferredEncoder(AVCodecID codec) {
  for (const auto& [id, name] : kPreferredEncoders)
    if (id == codec) return name;
  return nullptr;
}

// How an encoder's quality and rate are set.
enum class Control {
  kCrf,         // its "crf" option
  kQuantiser,   // global_quality, lower is better
  kQuality,     // global_quality, higher is better
  kFixed,       // set by the profile: neither --crf nor --bitrate
  kLossless,    // neither
};

// Both ends of the range are accepted. The zeros of the kFixed rows are never read, as SetQuality
// returns before it looks at them.
struct QualityRule {
  const char* encoder;
  Control control;
  int min, max, standard;  // the --crf range and the visually lossless default
  bool bitRate;            // takes --bitrate
};

// Matched on the encoder's name, not its codec, because two encoders of one codec can take
// different settings. An encoder without a row accepts neither --crf nor --bitrate.
constexpr QualityRule kQuality[] = {
    {"libx264", Control::kCrf, 0, 51, 18, true},
    {"libx265", Control::kCrf, 0, 51, 18, true},
    {"libvpx-vp9", Control::kCrf, 0, 63, 20, true},
    {"libvpx", Control::kCrf, 4, 63, 10, true},
    {"libaom-av1", Control::kCrf, 0, 63, 20, true},
    {"libsvtav1", Control::kCrf, 1, 63, 20, true},
    {"mpeg2video", Control::kQuantiser, 1, 31, 2, true},
    {"mpeg1video", Control::kQuantiser, 1, 31, 2, true},
    {"mpeg4", Control::kQuantiser, 1, 31, 2, true},
    {"msmpeg4", Control::kQuantiser, 1, 31, 2, true},
    {"msmpeg4v2", Control::kQuantiser, 1, 31, 2, true},
    {"h263", Control::kQuantiser, 1, 31, 2, true},
    {"h263p", Control::kQuantiser, 1, 31, 2, true},
    {"mjpeg", Control::kQuantiser, 1, 31, 2, true},
    {"libtheora", Control::kQuality, 0, 10, 8, true},
    {"prores_ks", Control::kFixed, 0, 0, 0, false},
    {"prores", Control::kFixed, 0, 0, 0, false},
    {"prores_aw", Control::kFixed, 0, 0, 0, false},
    {"dnxhd", Control::kFixed, 0, 0, 0, false},
};

// The result points into the constant table, so it stays valid and nobody frees it. Null sends
// SetQuality to the codec's descriptor to tell lossless from fixed.
const QualityRule* QualityRuleFor(const AVCodec* codec) {
  for (const QualityRule& rule : kQuality)
    if (std::strcmp(rule.encoder, codec->name) == 0) return &rule;
  return nullptr;
}

// A codec that has both lossy and lossless modes, as H.264 does, gives false: only those unable to
// lose anything count.
bool IsLosslessOnly(const AVCodec* codec) {
  const AVCodecDescriptor* descriptor = avcodec_descriptor_get(codec->id);
  return descriptor && (descriptor->props & AV_CODEC_PROP_LOSSLESS) && !(descriptor->props & AV_CODEC_PROP_LOSSY);
}

// Null for AV_PIX_FMT_NONE, which is why the helpers below test the result before reading it.
const AVPixFmtDescriptor* Describe(AVPixelFormat format) { return av_pix_fmt_desc_get(format); }

bool IsRgbFormat(AVPixelFormat format) {
  const AVPixFmtDescriptor* d = Describe(format);
  return d && (d->flags & AV_PIX_FMT_FLAG_RGB);
}
bool HasAlpha(AVPixelFormat format) {
  const AVPixFmtDescriptor* d = Describe(format);
  return d && (d->flags & AV_PIX_FMT_FLAG_ALPHA);
}
// The first component speaks for the whole format, so RGB565 counts as 5 bits. An unknown format
// counts as 8.
int BitDepth(AVPixelFormat format) {
  const AVPixFmtDescriptor* d = Describe(format);
  return d ? d->comp[0].depth : 8;
}
// Chroma subsampling, 0 for full resolution, as log2 across plus down.
int Subsampling(AVPixelFormat format) {
  const AVPixFmtDescriptor* d = Describe(format);
  // 4:2:0 gives 1 + 1 = 2, 4:2:2 gives 1 + 0 = 1 and 4:1:1 gives 2 + 0 = 2. Only the sum is
  // compared, so 4:2:0 and 4:1:1 rank as equal. RGB, grey and unknown formats give 0.
  return d && !(d->flags & AV_PIX_FMT_FLAG_RGB) && d->nb_components >= 3 ? d->log2_chroma_w + d->log2_chroma_h : 0;
}
// One component is grey and two are grey with alpha. A palette format also has few components but
// can hold colours, so its flag rules it out.
bool IsGrey(AVPixelFormat format) {
  const AVPixFmtDescriptor* d = Describe(format);
  return d && d->nb_components <= 2 && !(d->flags & AV_PIX_FMT_FLAG_PAL);
}
const char* ChromaName(AVPixelFormat format) {
  const AVPixFmtDescriptor* d = Describe(format);
  if (!d || (d->flags & AV_PIX_FMT_FLAG_RGB)) return "4:4:4";
  // Tested before the width alone, or 4:2:0 would be named 4:2:2.
  if (d->log2_chroma_w == 1 && d->log2_chroma_h == 1) return "4:2:0";
  if (d->log2_chroma_w == 1) return "4:2:2";
  if (d->log2_chroma_w == 2) return "4:1:1";
  if (d->log2_chroma_h == 1) return "4:4:0";
  return "4:4:4";
}

// Formats the choice is made from: the deprecated full-range ("J") formats,
// semi-planar and Bayer formats left out, as they only repeat others.
bool Choosable(AVPixelFormat format) {
  const AVPixFmtDescriptor* d = Describe(format);
  // Hardware formats hold surfaces rather than samples to be written from memory, and bitstream
  // formats pack pixels into less than whole bytes.
  if (!d || (d->flags & (AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BAYER | AV_PIX_FMT_FLAG_BITSTREAM))) return false;
  const std::string name = d->name;
  return !name.starts_with("yuvj") && !name.starts_with("nv") && !name.starts_with("p0") && !name.starts_with("p2");
}

// The formats YUV4MPEG files hold (its encoder takes any).
constexpr AVPixelFormat kY4mFormats[] = {
    AV_PIX_FMT_YUV420P,     AV_PIX_FMT_YUV422P,     AV_PIX_FMT_YUV444P,     AV_PIX_FMT_GRAY8,
    AV_PIX_FMT_YUV420P10LE, AV_PIX_FMT_YUV422P10LE, AV_PIX_FMT_YUV444P10LE, AV_PIX_FMT_YUV420P16LE,
    AV_PIX_FMT_YUV422P16LE, AV_PIX_FMT_YUV444P16LE, AV_PIX_FMT_GRAY16LE};

// The candidates for ChooseFormat, in the encoder's own order. The container goes first, since a
// YUV4MPEG file is narrower than its encoder; the render's depth matters only for an encoder that
// lists no formats.
std::vector<AVPixelFormat> EncoderFormats(const AVCodec* codec, const AVOutputFormat* container, Depth depth) {
  std::vector<AVPixelFormat> formats;
  if (std::strcmp(container->name, "yuv4mpegpipe") == 0) return {std::begin(kY4mFormats), std::end(kY4mFormats)};
  if (!codec->pix_fmts) {
    formats.push_back(depth == Depth::k16 ? AV_PIX_FMT_RGBA64 : AV_PIX_FMT_RGBA);
    return formats;
  }
  for (const AVPixelFormat* f = codec->pix_fmts; *f != AV_PIX_FMT_NONE; ++f)
    if (Choosable(*f)) formats.push_back(*f);
  // Where the filter leaves nothing, the encoder's full list is used after all, so that an encoder
  // with only left-out formats still gets one.
  if (formats.empty())
    for (const AVPixelFormat* f = codec->pix_fmts; *f != AV_PIX_FMT_NONE; ++f) formats.push_back(*f);
  return formats;
}

// An exact match wins outright; otherwise FFmpeg picks the format that loses least, counting lost
// alpha only if `alpha` is set. An empty list gives AV_PIX_FMT_NONE, which ChooseEncoder turns
// into an error.
AVPixelFormat BestOf(std::vector<AVPixelFormat> list, AVPixelFormat like, bool alpha) {
  if (list.empty()) return AV_PIX_FMT_NONE;
  if (std::find(list.begin(), list.end(), like) != list.end()) return like;
  // FFmpeg reads the list up to this end mark. The list is taken by value, so the caller's stays
  // unmarked and can be searched again.
  list.push_back(AV_PIX_FMT_NONE);
  return avcodec_find_best_pix_fmt_of_list(list.data(), like, alpha, nullptr);
}

// A YUV format like an RGB one: 4:2:0 at its depth, with its alpha.
AVPixelFormat YuvLike(AVPixelFormat rgb) {
  const bool alpha = HasAlpha(rgb);
  // Anything deeper than 8 bits becomes 10, so RGB48 gives YUV420P10LE. The result is only a wish
  // handed to BestOf, which settles for the nearest format the encoder takes.
  if (BitDepth(rgb) > 8) return alpha ? AV_PIX_FMT_YUVA420P10LE : AV_PIX_FMT_YUV420P10LE;
  return alpha ? AV_PIX_FMT_YUVA420P : AV_PIX_FMT_YUV420P;
}

// The pixel format: the source's own for a kept codec where the encoder
// takes it; RGB nearest the render's for a lossless codec asked for by name
// (so every rendered value is kept); else YUV nearest the source's, and for
// the default codec 4:2:0 at 8 bits, which every player reads.
AVPixelFormat ChooseFormat(const AVCodec* codec, const AVOutputFormat* container, const SourceVideo& source,
                           bool kept, bool requested) {
  const std::vector<AVPixelFormat> all = EncoderFormats(codec, container, source.depth);
  const AVPixelFormat like = source.format != AV_PIX_FMT_NONE ? source.format
                            : source.depth == Depth::k16      ? AV_PIX_FMT_RGBA64
                                                              : AV_PIX_FMT_ARGB;
  const bool alpha = HasAlpha(like);
  // The render's own samples, with alpha only where the source has it.
  const AVPixelFormat host = source.depth == Depth::k16 ? (alpha ? AV_PIX_FMT_RGBA64 : AV_PIX_FMT_RGB48)
                                                        : (alpha ? AV_PIX_FMT_ARGB : AV_PIX_FMT_RGB24);
  // GIF's 256 colours: a palette fitted to each frame, with its
  // transparency.
  if (codec->id == AV_CODEC_ID_GIF) return AV_PIX_FMT_PAL8;
  // A kept codec returns before the sorting below, so it may end in grey or RGB formats if the
  // source is like that.
  if (kept) return BestOf(all, like, alpha);
  std::vector<AVPixelFormat> rgb, yuv;
  for (AVPixelFormat f : all) {
    // Palette formats go in neither list, and grey ones count as YUV only for a grey source, so a
    // colour clip does not turn grey while a colour format is on offer.
    if (IsRgbFormat(f)) rgb.push_back(f);
    else if (!(Describe(f)->flags & AV_PIX_FMT_FLAG_PAL) && (!IsGrey(f) || IsGrey(like))) yuv.push_back(f);
  }
  // This goes by the codec alone, so it covers a lossless default, such as NUT's ffv1, as well as
  // one asked for by name.
  if (IsLosslessOnly(codec) && !rgb.empty()) return BestOf(rgb, host, alpha);
  // Nothing but RGB, palette or unwanted grey is left, so the choice is made from the full list.
  if (yuv.empty()) return BestOf(all, like, alpha);
  // Raw YUV (YUV4MPEG) loses nothing to compression: the nearest format,
  // 4:4:4 at the source's depth for RGB.
  if (codec->id == AV_CODEC_ID_WRAPPED_AVFRAME || codec->id == AV_CODEC_ID_RAWVIDEO) {
    // RGB deeper than 8 bits goes into 16-bit samples, which hold 10 or 12 bits too. YUV sources
    // skip this and ask for their own format, so 10-bit 4:2:2 stays as it is.
    const AVPixelFormat full = BitDepth(like) > 8 ? AV_PIX_FMT_YUV444P16LE : AV_PIX_FMT_YUV444P;
    return BestOf(yuv, IsRgbFormat(like) ? full : like, alpha);
  }
  // A 10-bit source is lowered to 8 bits here, and ChooseEncoder adds a note of it. Asking for the
  // codec by name avoids this step and lets the depth follow the source.
  if (!requested && std::find(yuv.begin(), yuv.end(), AV_PIX_FMT_YUV420P) != yuv.end()) {
    // The default codec: 4:2:0 at 8 bits, and alpha where the codec has it.
    if (alpha && std::find(yuv.begin(), yuv.end(), AV_PIX_FMT_YUVA420P) != yuv.end()) return AV_PIX_FMT_YUVA420P;
    return AV_PIX_FMT_YUV420P;
  }
  // Reached by a codec asked for by name, or by a default that does not list YUV420P. A YUV source
  // asks for its own format, an RGB one for what YuvLike gives.
  return BestOf(yuv, IsRgbFormat(like) ? YuvLike(like) : like, alpha);
}

// An encoder's name is tried before a codec's, so "libx264" is taken literally while "h264" goes
// through the preferred encoders. The result is never null: a name that leads nowhere, or to
// something the file cannot hold, throws kInvalidArgument.
const AVCodec* FindRequested(const std::string& name, const AVOutputFormat* format) {
  const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
  if (!codec) {
    // A codec's name rather than an encoder's ("h264" for libx264).
    if (const AVCodecDescriptor* descriptor = avcodec_descriptor_get_by_name(name.c_str())) {
      const char* preferred = PreferredEncoder(descriptor->id);
      codec = preferred ? avcodec_find_encoder_by_name(preferred) : nullptr;
      if (!codec) codec = avcodec_find_encoder(descriptor->id);
    }
  }
  if (!codec) throw Error(ErrorKind::kInvalidArgument, "--codec " + name + ": no such encoder");
  if (codec->type != AVMEDIA_TYPE_VIDEO) throw Error(ErrorKind::kInvalidArgument, "--codec " + name + ": not a video encoder");
  // Only a plain 0 from the muxer is a refusal. A negative answer means it cannot tell, and the
  // request is let through; ContainerHolds is stricter and wants a clear yes before a source's
  // codec is kept.
  if (std::strcmp(format->name, "yuv4mpegpipe") == 0 ? codec->id != AV_CODEC_ID_WRAPPED_AVFRAME
                                                       : avformat_query_codec(format, codec->id, FF_COMPLIANCE_NORMAL) == 0)
    throw Error(ErrorKind::kInvalidArgument, "--codec " + name + ": " + format->name + " files cannot hold it");
  return codec;
}

bool Holds(const AVOutputFormat* format, AVCodecID codec) { return ContainerHolds(format, codec); }

// The quality settings: the request checked against the encoder's own
// range, else its visually lossless default.
void SetQuality(EncoderChoice& choice, const QualityRequest& quality, const SourceVideo& source) {
  const AVCodec* codec = choice.codec;
  const std::string name = codec->name;
  if (quality.crf && quality.bitRate) throw Error(ErrorKind::kInvalidArgument, "--crf and --bitrate: choose one");
  const QualityRule* rule = QualityRuleFor(codec);
  // An encoder without a rule is lossless if its codec can be nothing else, and otherwise treated
  // as fixed, so a quality request for it is refused rather than ignored.
  const Control control = rule ? rule->control : IsLosslessOnly(codec) ? Control::kLossless : Control::kFixed;
  if (control == Control::kLossless || control == Control::kFixed) {
    const char* why = control == Control::kLossless ? "is lossless" : "sets its rate by its profile";
    if (quality.crf) throw Error(ErrorKind::kInvalidArgument, "--crf: the " + name + " encoder " + why + ", it has no quality setting");
    if (quality.bitRate) throw Error(ErrorKind::kInvalidArgument, "--bitrate: the " + name + " encoder " + why);
    // A kept DNxHD source passes its own rate on, since its encoder takes no rate from the user.
    // ClipWriter::OpenEncoder applies it only if above 0.
    if (codec->id == AV_CODEC_ID_DNXHD && choice.keptSource) choice.bitRate = source.bitRate;
    return;
  }
  if (quality.bitRate) {
    // The rule cannot be null here: without one, control is kLossless or kFixed, and both have
    // returned above.
    if (!rule->bitRate) throw Error(ErrorKind::kInvalidArgument, "--bitrate: the " + name + " encoder has no rate control");
    // A requested rate ends the work here, so the encoder options further down go with constant
    // quality only.
    choice.bitRate = *quality.bitRate;
    return;
  }
  // Both limits are allowed: libx264 takes 0 and 51 but not 52, and libvpx, whose range starts at
  // 4, refuses 3.
  if (quality.crf && (*quality.crf < rule->min || *quality.crf > rule->max))
    throw Error(ErrorKind::kInvalidArgument, "--crf " + std::to_string(*quality.crf) + ": out of range for " + name + " (" +
                                   std::to_string(rule->min) + " to " + std::to_string(rule->max) + ")");
  const int value = quality.crf.value_or(rule->standard);
  if (control == Control::kCrf) {
    // Kept as text, because OpenEncoder hands the options to avcodec_open2 in a dictionary. With
    // options present, a bitRate of 0 makes it clear the encoder's default rate.
    choice.options.emplace_back("crf", std::to_string(value));
    // Constant quality alone, no rate cap.
    if (name == "libvpx-vp9" || name == "libvpx" || name == "libaom-av1") choice.bitRate = 0;
    // Trades some compression for speed; libaom is very slow at its low settings.
    if (name == "libaom-av1") choice.options.emplace_back("cpu-used", "6");
    // Lets libvpx work on rows of a tile in parallel, so more threads find work.
    if (name == "libvpx-vp9") choice.options.emplace_back("row-mt", "1");
    // Keeps x265's own progress and settings lines off standard error.
    if (name == "libx265") choice.options.emplace_back("x265-params", "log-level=error");
  } else {
    // FFmpeg wants quality in lambda units, 118 to a step, so the MPEG-2 default of 2 becomes 236.
    // The factor is the same for libtheora, where a higher number is better. A value of 0 or more
    // makes OpenEncoder set the fixed quality flag.
    choice.globalQuality = value * FF_QP2LAMBDA;
  }
}

}  // namespace

// The muxer's clear yes is enough; anything else, "cannot tell" included, falls to the rule's
// extra list. That is how MXF comes to hold DNxHD and ProRes.
bool ContainerHolds(const AVOutputFormat* format, AVCodecID codec) {
  if (avformat_query_codec(format, codec, FF_COMPLIANCE_NORMAL) == 1) return true;
  const std::span<const AVCodecID> also = ContainerRuleFor(format).alsoHolds;
  return std::find(also.begin(), also.end(), codec) != also.end();
}

// The whole muxer name must match, which is why "ogg" and "ogv" have a row each. The reference is
// to a constant and stays valid.
const ContainerRule& ContainerRuleFor(const AVOutputFormat* format) {
  for (const ContainerRule& rule : kRules)
    if (std::strcmp(rule.muxer, format->name) == 0) return rule;
  return kGeneric;
}

// High definition is taken as BT.709 and smaller frames as BT.601: 1280x720 and 1024x768 give the
// first, 720x576 and 1024x576 the second. OpenEncoder uses it for sources that do not name their
// matrix.
AVColorSpace GuessColorSpace(int width, int height) {
  return width >= 1280 || height > 576 ? AVCOL_SPC_BT709 : AVCOL_SPC_SMPTE170M;
}

EncoderChoice ChooseEncoder(const AVOutputFormat* format, const std::string& out, const std::string& requested,
                            const SourceVideo& source, const QualityRequest& quality, bool mayKeep) {
  const ContainerRule& rule = ContainerRuleFor(format);
  EncoderChoice choice;
  if (!requested.empty()) {
    choice.codec = FindRequested(requested, format);
  } else {
    // The source's codec is kept only if the caller allows it, it is on the list and the container
    // surely holds it. YUV4MPEG is left out, as it stores raw frames.
    if (mayKeep && std::find(std::begin(kKept), std::end(kKept), source.codec) != std::end(kKept) &&
        std::strcmp(format->name, "yuv4mpegpipe") != 0 && Holds(format, source.codec)) {
      const char* preferred = PreferredEncoder(source.codec);
      choice.codec = preferred ? avcodec_find_encoder_by_name(preferred) : nullptr;
      if (!choice.codec) choice.codec = avcodec_find_encoder(source.codec);
      // Set only once an encoder was found, since the pixel format, profile and DNxHD rate all
      // rely on it. Otherwise the container's default follows.
      choice.keptSource = choice.codec != nullptr;
    }
    if (!choice.codec && rule.videoEncoder) choice.codec = avcodec_find_encoder_by_name(rule.videoEncoder);
    // Serves containers without a row and those whose own encoder is not available.
    if (!choice.codec && Holds(format, AV_CODEC_ID_H264)) choice.codec = avcodec_find_encoder_by_name("libx264");
    if (!choice.codec) {
      // The format's own codec for the name (an image sequence's by its extension).
      const AVCodecID id = av_guess_codec(format, nullptr, out.c_str(), nullptr, AVMEDIA_TYPE_VIDEO);
      if (id != AV_CODEC_ID_NONE) choice.codec = avcodec_find_encoder(id);
    }
    if (!choice.codec) throw Error(ErrorKind::kOutput, out + ": no video encoder for this kind of file");
  }
  const bool requestedCodec = !requested.empty();

  // A source of unknown rate, with a numerator of 0, passes unchecked.
  if (!rule.frameRates.empty() && source.frameRate.num > 0) {
    const auto& rates = rule.frameRates;
    // Rates are compared as exact fractions: 30000/1001 matches, but 2997/100 does not, though
    // both print as 29.97.
    if (std::none_of(rates.begin(), rates.end(), [&](AVRational r) { return av_cmp_q(r, source.frameRate) == 0; })) {
      std::string list;
      for (const AVRational r : rates) {
        char text[32];
        std::snprintf(text, sizeof text, "%s%.5g", list.empty() ? "" : ", ", av_q2d(r));
        list += text;
      }
      char rate[32];
      std::snprintf(rate, sizeof rate, "%.5g", av_q2d(source.frameRate));
      throw Error(ErrorKind::kOutput, out + ": " + rule.label + " files take only the frame rates " + list +
                                      "; the source's is " + rate + " fps");
    }
  }

  choice.format = ChooseFormat(choice.codec, format, source, choice.keptSource, requestedCodec);
  if (choice.format == AV_PIX_FMT_NONE)
    throw Error(ErrorKind::kOutput, out + ": the " + std::string(choice.codec->name) + " encoder takes no known pixels");

  // Subsampled chroma needs whole chroma samples: one pixel less on an odd side.
  const AVPixFmtDescriptor* d = Describe(choice.format);
  choice.width = source.width;
  choice.height = source.height;
  if (d && !(d->flags & AV_PIX_FMT_FLAG_RGB)) {
    // The mask clears the low bits: for 4:2:0 a width of 1921 becomes 1920, and for 4:1:1, with a
    // shift of 2, 1922 becomes 1920. Without it the last chroma sample would cover pixels that do
    // not exist.
    choice.width &= ~((1 << d->log2_chroma_w) - 1);
    choice.height &= ~((1 << d->log2_chroma_h) - 1);
  }
  if (choice.width != source.width || choice.height != source.height)
    choice.notes.push_back("frames cropped from " + std::to_string(source.width) + "x" + std::to_string(source.height) +
                           " to " + std::to_string(choice.width) + "x" + std::to_string(choice.height) + ": " +
                           ChromaName(choice.format) + " " + choice.codec->name + " needs sides of whole chroma samples");

  // What the output loses against the source, one note each.
  if (source.format != AV_PIX_FMT_NONE) {
    const std::string by = std::string(" (") + choice.codec->name + " as " + av_get_pix_fmt_name(choice.format) + ")";
    if (HasAlpha(source.format) && !HasAlpha(choice.format)) choice.notes.push_back("alpha not kept" + by);
    // ProRes 4444 decodes to 12 bits whatever depth it was made from.
    const int sourceDepth = source.codec == AV_CODEC_ID_PRORES ? std::min(BitDepth(source.format), 10)
                                                               : BitDepth(source.format);
    // A palette has its own note below, so its depth is not reported as well.
    if (sourceDepth > BitDepth(choice.format) && choice.format != AV_PIX_FMT_PAL8)
      choice.notes.push_back(std::to_string(sourceDepth) + "-bit depth lowered to " +
                             std::to_string(BitDepth(choice.format)) + " bits" + by);
    // RGB counts as 0, so RGB to 4:2:0 is reported as 4:4:4 lowered. Grey has no chroma to lose.
    if (!IsGrey(source.format) && Subsampling(choice.format) > Subsampling(source.format))
      choice.notes.push_back(std::string(ChromaName(source.format)) + " chroma lowered to " +
                             ChromaName(choice.format) + by);
    if (!IsGrey(source.format) && IsGrey(choice.format)) choice.notes.push_back("colour lost: grey output" + by);
    if (choice.format == AV_PIX_FMT_PAL8) choice.notes.push_back("colours reduced to GIF's 256" + by);
  }

  // The source's profile, for codecs whose profile is a choice of quality.
  if (choice.keptSource && (source.codec == AV_CODEC_ID_PRORES || source.codec == AV_CODEC_ID_DNXHD) &&
      source.profile != FF_PROFILE_UNKNOWN)
    choice.profile = source.profile;
  // A kept source's profile, set just above, takes precedence. The DNxHR profiles chosen here are
  // not tied to fixed frame sizes as the older DNxHD ones are.
  if (choice.codec->id == AV_CODEC_ID_DNXHD && choice.profile == FF_PROFILE_UNKNOWN)
    choice.profile = Subsampling(choice.format) == 0 ? FF_PROFILE_DNXHR_444 : FF_PROFILE_DNXHR_HQ;
  // Among the ProRes profiles, the 4444 ones carry alpha and full chroma; HQ is 4:2:2.
  if (choice.codec->id == AV_CODEC_ID_PRORES && choice.profile == FF_PROFILE_UNKNOWN)
    choice.profile = HasAlpha(choice.format) || Subsampling(choice.format) == 0 ? FF_PROFILE_PRORES_4444
                                                                              : FF_PROFILE_PRORES_HQ;

  // Encoders that take only some frame rates time frames by the nearest.
  if (choice.codec->supported_framerates && source.frameRate.num > 0) {
    // The time base is one tick a frame, so 25 fps gives 1/25. Frames of a faster source can round
    // to the same tick, and ClipWriter::WriteFrame then moves the later one on. If no branch
    // applies, OpenEncoder uses the stream's own time base.
    const int nearest = av_find_nearest_q_idx(source.frameRate, choice.codec->supported_framerates);
    choice.timeBase = av_inv_q(choice.codec->supported_framerates[nearest]);
  } else if (rule.framePlaced && source.frameRate.num > 0) {
    // One tick a frame: the file's rate is the source's.
    choice.timeBase = av_inv_q(source.frameRate);
  } else if ((choice.codec->id == AV_CODEC_ID_MPEG4 || choice.codec->id == AV_CODEC_ID_H263 ||
              choice.codec->id == AV_CODEC_ID_H263P) &&
             source.frameRate.num > 0) {
    // Their time base's denominator has 16 bits.
    choice.timeBase = av_inv_q(source.frameRate);
    // 30000/1001 fps gives 1001/30000, which fits and is left exact. 120000/1001 has too large a
    // denominator and becomes the nearest fraction with terms of at most 65535.
    if (choice.timeBase.den > 65535) av_reduce(&choice.timeBase.num, &choice.timeBase.den, choice.timeBase.num,
                                               choice.timeBase.den, 65535);
  }

  // Needs the codec and keptSource settled. A bad --crf or --bitrate is therefore reported only
  // after the container, frame rate and pixel format have passed.
  SetQuality(choice, quality, source);
  return choice;
}

}  // namespace huevane::media::video
