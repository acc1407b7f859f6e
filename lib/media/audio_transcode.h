// An audio stream re-encoded for an output that cannot hold it as it is:
// decoded, resampled to what the encoder takes, and encoded into a new
// stream of the output.
#ifndef HUEVANE_MEDIA_AUDIO_TRANSCODE_H
#define HUEVANE_MEDIA_AUDIO_TRANSCODE_H

#include <cstdint>
#include <functional>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "media/av_handles.h"

namespace huevane::media::video {

class AudioTranscoder {
 public:
  using Sink = std::function<void(AVPacket*)>;

  // Opens a decoder for `in` and the encoder named `encoder` for a new
  // stream of `out`, at `onlyRate` if not 0, else at the source's rate
  // where the encoder takes it. Throws Error(ErrorKind::kOutput) when either
  // cannot be opened.
  AudioTranscoder(const AVStream& in, const char* encoder, int onlyRate, AVFormatContext& out);
  AudioTranscoder(const AudioTranscoder&) = delete;
  AudioTranscoder& operator=(const AudioTranscoder&) = delete;

  AVStream* stream() const { return stream_; }
  const char* encoderName() const;

  // A packet of the source stream, timestamps in its time base. Encoded
  // packets go to `sink` with the output stream's index and time base.
  // Damaged packets are skipped and counted in droppedPackets(). What
  // `sink` throws goes through to the caller, the transcoder's own frames
  // and packets freed; running out of memory throws std::bad_alloc.
  void Push(const AVPacket& packet, const Sink& sink);
  // Encodes what is still buffered.
  void Finish(const Sink& sink);

  // Packets the decoder refused or could not turn into sound, decoded
  // frames the resampler refused, and frames the encoder refused: each
  // lost from the output.
  int64_t droppedPackets() const { return droppedPackets_; }
  int64_t droppedFrames() const { return droppedFrames_; }

 private:
  void Decoded(const Sink& sink);
  void Encode(AVFrame* frame, const Sink& sink);
  void Drain(bool all, const Sink& sink);
  // `samples` resampled samples in `data` into the queue before the encoder.
  void Queue(uint8_t** data, int samples);

  AVRational inBase_{};
  CodecPtr decoder_;
  CodecPtr encoder_;
  ResamplerPtr resampler_;
  AudioFifoPtr fifo_;
  FramePtr frame_;
  PacketPtr packet_;
  AVStream* stream_ = nullptr;
  int64_t nextPts_ = AV_NOPTS_VALUE;  // in samples of the output rate
  int64_t droppedPackets_ = 0, droppedFrames_ = 0;
};

}  // namespace huevane::media::video

#endif  // HUEVANE_MEDIA_AUDIO_TRANSCODE_H
