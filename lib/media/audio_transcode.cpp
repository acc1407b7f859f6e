/*
 * Re-encodes one audio stream: packets are decoded, resampled to the encoder's format, queued, cut
 * into frames of the size the encoder wants and encoded into a new stream of the output. The
 * constructor sets up the whole chain; then Push is called for each packet and Finish once at the
 * end. Both run Decoded, which feeds the queue, and Drain, which empties it through Encode into
 * the caller's sink. Output timestamps come from nextPts_, a running sample count. Damaged input
 * is counted and skipped, while running out of memory throws.
 */
#include "media/audio_transcode.h"

#include <algorithm>
#include <new>
#include <string>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include "base/error.h"

namespace huevane::media::video {
namespace {

std::string Text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// The rate nearest `wanted` of those the encoder takes (any when it lists none).
int ChooseRate(const AVCodec* codec, int wanted) {
  // The list ends with a 0 entry.
  if (!codec->supported_samplerates) return wanted;
  int best = 0;
  for (const int* rate = codec->supported_samplerates; *rate; ++rate) {
    if (*rate == wanted) return wanted;
    // Prefer the next rate up, so nothing is lost.
    const auto cost = [&](int r) { return r >= wanted ? r - wanted : 4 * (wanted - r); };
    // A step down costs four times its distance. For 46000, the rate 48000 costs 2000 and 44100
    // costs 7600, so 48000 wins although 44100 is nearer. A lower rate is still chosen when no
    // higher one is listed.
    if (!best || cost(*rate) < cost(best)) best = *rate;
  }
  return best ? best : wanted;
}

}  // namespace

AudioTranscoder::AudioTranscoder(const AVStream& in, const char* encoderName, int onlyRate, AVFormatContext& out)
    : inBase_(in.time_base) {
  const AVCodecParameters& parameters = *in.codecpar;
  const auto fail = [&](const std::string& what) {
    return Error(ErrorKind::kOutput, std::string("cannot re-encode audio to ") + encoderName + ": " + what);
  };
  const AVCodec* decoder = avcodec_find_decoder(parameters.codec_id);
  const AVCodec* encoder = avcodec_find_encoder_by_name(encoderName);
  if (!decoder) throw fail(std::string("no decoder for ") + avcodec_get_name(parameters.codec_id));
  if (!encoder) throw fail("no such encoder");
  frame_.reset(av_frame_alloc());
  packet_.reset(av_packet_alloc());
  decoder_.reset(avcodec_alloc_context3(decoder));
  encoder_.reset(avcodec_alloc_context3(encoder));
  if (!frame_ || !packet_ || !decoder_ || !encoder_) throw std::bad_alloc();
  if (avcodec_parameters_to_context(decoder_.get(), &parameters) < 0) throw std::bad_alloc();
  // Tells the decoder the unit of the packets' timestamps; Decoded later converts from the same
  // unit, kept in inBase_.
  decoder_->pkt_timebase = in.time_base;
  if (const int opened = avcodec_open2(decoder_.get(), decoder, nullptr); opened < 0) throw fail(Text(opened));
  // The encoder and resampler are set up from these values before any packet is decoded, so they
  // must be known now.
  if (decoder_->sample_rate <= 0 || decoder_->ch_layout.nb_channels <= 0) throw fail("the source has no sample rate");

  encoder_->sample_fmt = encoder->sample_fmts ? encoder->sample_fmts[0] : decoder_->sample_fmt;
  encoder_->sample_rate = onlyRate > 0 ? onlyRate : ChooseRate(encoder, decoder_->sample_rate);
  AVChannelLayout layout{};
  // Here only the number of channels is known, so the usual layout for that number stands in, such
  // as stereo for 2.
  if (decoder_->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
    av_channel_layout_default(&layout, decoder_->ch_layout.nb_channels);
  else if (av_channel_layout_copy(&layout, &decoder_->ch_layout) < 0)
    throw std::bad_alloc();
  // The list ends with an entry of 0 channels. If the source's layout is not in it, the output
  // falls back to at most stereo: 6 channels become 2, and 1 stays 1.
  if (encoder->ch_layouts) {
    bool taken = false;
    for (const AVChannelLayout* l = encoder->ch_layouts; l->nb_channels; ++l)
      taken = taken || av_channel_layout_compare(l, &layout) == 0;
    if (!taken) {
      av_channel_layout_uninit(&layout);
      av_channel_layout_default(&layout, std::min(decoder_->ch_layout.nb_channels, 2));
    }
  }
  const int copied = av_channel_layout_copy(&encoder_->ch_layout, &layout);
  av_channel_layout_uninit(&layout);
  if (copied < 0) throw std::bad_alloc();
  // One tick is one sample, which lets Drain advance the timestamp by a frame's sample count.
  encoder_->time_base = {1, encoder_->sample_rate};
  // Such containers keep the codec's setup data in the header instead of the packets. The flag
  // must be set before the encoder is opened.
  if (out.oformat->flags & AVFMT_GLOBALHEADER) encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (const int opened = avcodec_open2(encoder_.get(), encoder, nullptr); opened < 0) throw fail(Text(opened));

  AVChannelLayout inLayout{};
  if (decoder_->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
    av_channel_layout_default(&inLayout, decoder_->ch_layout.nb_channels);
  else
    av_channel_layout_copy(&inLayout, &decoder_->ch_layout);
  // On failure swr_alloc_set_opts2 frees what it made and leaves null.
  SwrContext* resampler = nullptr;
  const int set = swr_alloc_set_opts2(&resampler, &encoder_->ch_layout, encoder_->sample_fmt, encoder_->sample_rate,
                                      &inLayout, decoder_->sample_fmt, decoder_->sample_rate, 0, nullptr);
  // Handed to its owner before the checks, so that a throw below frees it.
  resampler_.reset(resampler);
  av_channel_layout_uninit(&inLayout);
  if (set < 0 || !resampler_ || swr_init(resampler_.get()) < 0) throw fail("cannot resample the source");
  // 4096 is only the starting capacity; the queue grows when a write needs more.
  fifo_.reset(av_audio_fifo_alloc(encoder_->sample_fmt, encoder_->ch_layout.nb_channels, 4096));
  if (!fifo_) throw std::bad_alloc();

  // Added after the codecs and resampler are ready, so their failures leave `out` without a stray
  // stream. The stream belongs to `out`, not to this object.
  stream_ = avformat_new_stream(&out, nullptr);
  if (!stream_ || avcodec_parameters_from_context(stream_->codecpar, encoder_.get()) < 0) throw std::bad_alloc();
  stream_->time_base = encoder_->time_base;
  stream_->disposition = in.disposition;
  av_dict_copy(&stream_->metadata, in.metadata, 0);
}

const char* AudioTranscoder::encoderName() const { return encoder_->codec->name; }

// Decoded runs even after a refused packet, so frames the decoder already holds are still
// collected.
void AudioTranscoder::Push(const AVPacket& packet, const Sink& sink) {
  // The decoder may decode the packet as it takes it: a refusal then is
  // the packet's damage, as it is when the packet itself is refused.
  const int sent = avcodec_send_packet(decoder_.get(), &packet);
  if (sent == AVERROR(ENOMEM)) throw std::bad_alloc();
  if (sent < 0 && sent != AVERROR(EAGAIN) && sent != AVERROR_EOF) ++droppedPackets_;
  Decoded(sink);
}

// The stages are emptied in the order the sound passes through them: decoder, resampler, queue,
// encoder. Emptying one early would leave behind samples that a stage before it still held.
void AudioTranscoder::Finish(const Sink& sink) {
  avcodec_send_packet(decoder_.get(), nullptr);
  Decoded(sink);
  // What the resampler holds back.
  for (;;) {
    uint8_t** data = nullptr;
    const int room = 4096;
    if (av_samples_alloc_array_and_samples(&data, nullptr, encoder_->ch_layout.nb_channels, room,
                                           encoder_->sample_fmt, 0) < 0)
      throw std::bad_alloc();
    // Null input asks the resampler for the samples it has buffered; the loop repeats until it
    // returns none.
    const int got = swr_convert(resampler_.get(), data, room, nullptr, 0);
    // Freed when Queue throws.
    struct Samples {
      // The planes share one block that starts at data[0], and the pointer array is a second
      // allocation, hence two frees.
      uint8_t** data;
      ~Samples() {
        av_freep(&data[0]);
        av_freep(&data);
      }
    } samples{data};
    if (got < 0) ++droppedFrames_;
    if (got <= 0) break;
    Queue(data, got);
  }
  Drain(true, sink);
  Encode(nullptr, sink);
}

void AudioTranscoder::Queue(uint8_t** data, int samples) {
  if (av_audio_fifo_write(fifo_.get(), reinterpret_cast<void**>(data), samples) < samples) throw std::bad_alloc();
}

void AudioTranscoder::Decoded(const Sink& sink) {
  // A decoder that only repeats its error is done with what it was given.
  for (int failed = 0; failed < 64;) {
    const int received = avcodec_receive_frame(decoder_.get(), frame_.get());
    // EAGAIN means the decoder needs another packet, EOF that it has been emptied.
    if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) break;
    if (received == AVERROR(ENOMEM)) throw std::bad_alloc();
    if (received < 0) {
      ++droppedPackets_;
      ++failed;
      continue;
    }
    // Only the first frame sets the clock: a timestamp of 500 in milliseconds becomes 24000 at
    // 48000 Hz. After that the count follows the samples written, so later gaps in the source's
    // timestamps are not reproduced.
    if (nextPts_ == AV_NOPTS_VALUE) {
      const int64_t pts = frame_->best_effort_timestamp != AV_NOPTS_VALUE ? frame_->best_effort_timestamp : 0;
      nextPts_ = av_rescale_q(pts, inBase_, encoder_->time_base);
    }
    // An upper bound that includes samples the resampler still holds, so the buffer below fits
    // whatever the conversion returns.
    const int room = swr_get_out_samples(resampler_.get(), frame_->nb_samples);
    if (room < 0) {
      // The resampler cannot take this frame (its format changed mid-stream).
      ++droppedFrames_;
      av_frame_unref(frame_.get());
      continue;
    }
    if (room > 0) {
      uint8_t** data = nullptr;
      if (av_samples_alloc_array_and_samples(&data, nullptr, encoder_->ch_layout.nb_channels, room,
                                             encoder_->sample_fmt, 0) < 0) {
        av_frame_unref(frame_.get());
        throw std::bad_alloc();
      }
      struct Samples {
        uint8_t** data;
        ~Samples() {
          av_freep(&data[0]);
          av_freep(&data);
        }
      } samples{data};
      const int got = swr_convert(resampler_.get(), data, room, const_cast<const uint8_t**>(frame_->extended_data),
                                  frame_->nb_samples);
      // A result of 0 is not an error: the resampler has kept the input for a later call.
      if (got < 0)
        ++droppedFrames_;
      else if (got > 0)
        Queue(data, got);
    }
    av_frame_unref(frame_.get());
    Drain(false, sink);
  }
}

void AudioTranscoder::Drain(bool all, const Sink& sink) {
  // Encoders that take any size, or state none, get frames of 1024 samples.
  const bool anySize = (encoder_->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) || encoder_->frame_size <= 0;
  const int size = anySize ? 1024 : encoder_->frame_size;
  // With a size of 1024 and 2500 samples queued, two frames go out and 452 samples wait for more.
  // With `all` set, those 452 follow as a short last frame.
  while (av_audio_fifo_size(fifo_.get()) >= size || (all && av_audio_fifo_size(fifo_.get()) > 0)) {
    const int samples = std::min(size, av_audio_fifo_size(fifo_.get()));
    // Owned, so that it is freed when the sink throws.
    const FramePtr frame(av_frame_alloc());
    if (!frame) throw std::bad_alloc();
    frame->nb_samples = samples;
    frame->format = encoder_->sample_fmt;
    frame->sample_rate = encoder_->sample_rate;
    if (av_channel_layout_copy(&frame->ch_layout, &encoder_->ch_layout) < 0 || av_frame_get_buffer(frame.get(), 0) < 0)
      throw std::bad_alloc();
    if (av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(frame->data), samples) < samples)
      throw Error(ErrorKind::kInternal, "the audio queue gave fewer samples than it holds");
    frame->pts = nextPts_;
    nextPts_ += samples;
    Encode(frame.get(), sink);
  }
}

// A null `frame` tells the encoder that the stream has ended, and the loop below then collects the
// packets it held back.
void AudioTranscoder::Encode(AVFrame* frame, const Sink& sink) {
  if (const int sent = avcodec_send_frame(encoder_.get(), frame); sent < 0) {
    if (sent == AVERROR(ENOMEM)) throw std::bad_alloc();
    // A frame the encoder refuses is lost; the end of the stream, sent
    // again, is not.
    if (frame) ++droppedFrames_;
    return;
  }
  while (avcodec_receive_packet(encoder_.get(), packet_.get()) == 0) {
    // The muxer may have replaced the stream's time base when it wrote the header, so the stream's
    // current value is used.
    av_packet_rescale_ts(packet_.get(), encoder_->time_base, stream_->time_base);
    packet_->stream_index = stream_->index;
    // The packet is reused after this call, so a sink that keeps the data needs its own reference.
    sink(packet_.get());
    av_packet_unref(packet_.get());
  }
}

}  // namespace huevane::media::video
