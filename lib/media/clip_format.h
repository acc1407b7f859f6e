// What a clip is written as: the container table (the default video and
// audio codecs of each kind of file, and what it refuses), and the choice of
// encoder, pixel format, profile and quality for one output.
//
// By default an output keeps the source's class: when the container holds
// the source's codec and an encoder for it exists, that encoder is used with
// the source's profile, bit depth, chroma format and alpha. Otherwise the
// container's default codec is used at visually lossless settings (H.264 at
// CRF 18, 4:2:0). Whatever the source has that the output loses (alpha, bit
// depth, chroma resolution) is listed, one note each.
#ifndef HUEVANE_MEDIA_CLIP_FORMAT_H
#define HUEVANE_MEDIA_CLIP_FORMAT_H

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "runtime/host.h"

namespace huevane::media::video {

// One row of the container table.
struct ContainerRule {
  const char* muxer;          // FFmpeg's name of the output format
  const char* label;          // as messages name it
  const char* videoEncoder;   // the default when the source's codec is not kept
  const char* audioEncoder;   // for audio that cannot be copied; null: no audio
  int audioRate;              // the only sample rate it takes; 0: any
  bool subtitles;             // holds subtitle streams
  std::span<const AVRational> frameRates;  // the only frame rates it takes; empty: any
  // Codecs the muxer holds that FFmpeg's query cannot name (MXF's muxer
  // answers only for its default codecs).
  std::span<const AVCodecID> alsoHolds = {};
  // Times frames by their place in the file (AVI, MXF): the encoder runs at the
  // source's frame rate, one index entry a frame.
  bool framePlaced = false;
  // Holds a display matrix (rotation) in its stream headers.
  bool rotation = false;
};

// Whether `format` holds video or audio of `codec`: as FFmpeg's muxer says,
// or from the table where the muxer cannot tell.
bool ContainerHolds(const AVOutputFormat* format, AVCodecID codec);

// The row for an output format; a generic row (H.264 if the format takes
// it, else the format's own default codec) for formats not in the table.
const ContainerRule& ContainerRuleFor(const AVOutputFormat* format);

// The source's video as the output is chosen for it.
struct SourceVideo {
  AVCodecID codec = AV_CODEC_ID_NONE;
  int profile = FF_PROFILE_UNKNOWN;
  int64_t bitRate = 0;
  AVPixelFormat format = AV_PIX_FMT_NONE;  // of the decoded frames
  int width = 0, height = 0;
  AVRational frameRate{0, 1};
  runtime::Depth depth = runtime::Depth::k8;  // the render's
};

// The quality asked for on the command line.
struct QualityRequest {
  std::optional<int> crf;
  std::optional<int64_t> bitRate;
};

struct EncoderChoice {
  const AVCodec* codec = nullptr;
  AVPixelFormat format = AV_PIX_FMT_NONE;
  int width = 0, height = 0;  // the source's, or one less for a subsampled format
  int profile = FF_PROFILE_UNKNOWN;
  int64_t bitRate = 0;        // 0: none set
  int globalQuality = -1;     // FF_QP2LAMBDA units with AV_CODEC_FLAG_QSCALE; -1: none
  std::vector<std::pair<std::string, std::string>> options;  // the encoder's private options
  AVRational timeBase{0, 1};  // a frame rate's inverse when the encoder takes only some; 0/1: the source's
  bool keptSource = false;    // the source's own codec
  std::vector<std::string> notes;  // what the output loses, one note each
};

// Chooses the encoder for `out` (whose format is `format`): `requested`
// (an encoder or codec name; empty for the default), its pixel format,
// profile and quality settings. Throws Error: ErrorKind::kInvalidArgument for a requested
// codec that does not exist, is no video encoder, or that the container
// cannot hold, and for --crf or --bitrate the encoder has no use for or out
// of its range; ErrorKind::kOutput for a container that refuses the source (its
// frame rate), naming the reason.
// mayKeep false: the container's default even where the source's codec
// could be kept.
EncoderChoice ChooseEncoder(const AVOutputFormat* format, const std::string& out, const std::string& requested,
                            const SourceVideo& source, const QualityRequest& quality, bool mayKeep = true);

// The default matrix for a frame of this size whose file says none:
// BT.709 for HD sizes and above, else BT.601.
AVColorSpace GuessColorSpace(int width, int height);

}  // namespace huevane::media::video

#endif  // HUEVANE_MEDIA_CLIP_FORMAT_H
