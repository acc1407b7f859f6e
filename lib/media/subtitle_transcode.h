// A text subtitle stream converted for an output that cannot hold it as it
// is (SubRip into MP4 or WebM): each cue decoded to the common styled text
// and encoded with the output's own text subtitle codec, its timing kept.
#ifndef HUEVANE_MEDIA_SUBTITLE_TRANSCODE_H
#define HUEVANE_MEDIA_SUBTITLE_TRANSCODE_H

#include <cstdint>
#include <functional>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "media/av_handles.h"

namespace huevane::media::video {

// The text subtitle codec `format` holds, when `in` is a text subtitle
// stream it cannot hold as it is but can hold converted; else
// AV_CODEC_ID_NONE.
AVCodecID TextSubtitleTarget(const AVOutputFormat& format, const AVCodecParameters& in);

class SubtitleTranscoder {
 public:
  using Sink = std::function<void(AVPacket*)>;

  // Opens a decoder for `in` and an encoder of `codec` for a new stream of
  // `out`. Throws Error(ErrorKind::kOutput) when either cannot be opened.
  SubtitleTranscoder(const AVStream& in, AVCodecID codec, AVFormatContext& out);
  SubtitleTranscoder(const SubtitleTranscoder&) = delete;
  SubtitleTranscoder& operator=(const SubtitleTranscoder&) = delete;

  AVStream* stream() const { return stream_; }
  const char* encoderName() const;

  // A cue of the source stream, timestamps in its time base. The converted
  // cue goes to `sink` with the output stream's index, in the source's time
  // base. A cue that cannot be decoded or encoded is counted, not written.
  void Push(const AVPacket& packet, const Sink& sink);
  int64_t dropped() const { return dropped_; }

 private:
  AVRational inBase_{};
  CodecPtr decoder_;
  CodecPtr encoder_;
  PacketPtr packet_;
  std::vector<uint8_t> buffer_;
  AVStream* stream_ = nullptr;
  int64_t dropped_ = 0;
};

}  // namespace huevane::media::video

#endif  // HUEVANE_MEDIA_SUBTITLE_TRANSCODE_H
