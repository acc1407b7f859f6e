/*
 * Converts one text subtitle stream to another text codec while muxing. TextSubtitleTarget picks
 * the codec; the constructor opens a decoder and encoder for it and adds the output stream, so it
 * must run before the container's header is written. Each Push then takes one packet through
 * decoding, encoding into a shared buffer and retiming, and hands the result to the sink.
 */
#include "media/subtitle_transcode.h"

#include <cstring>
#include <new>
#include <string>

#include "base/error.h"

namespace huevane::media::video {
namespace {

// The most bytes one encoded cue may take.
constexpr int kCueBytes = 1 << 20;

// An unknown codec has no descriptor and counts as not text; bitmap subtitles lack the text
// property.
bool IsTextSubtitle(AVCodecID codec) {
  const AVCodecDescriptor* descriptor = avcodec_descriptor_get(codec);
  return descriptor && descriptor->type == AVMEDIA_TYPE_SUBTITLE && (descriptor->props & AV_CODEC_PROP_TEXT_SUB);
}

// Frees what the cue points to, not the AVSubtitle itself, so it can own one on the stack.
struct SubtitleDeleter {
  void operator()(AVSubtitle* subtitle) const { avsubtitle_free(subtitle); }
};

}  // namespace

AVCodecID TextSubtitleTarget(const AVOutputFormat& format, const AVCodecParameters& in) {
  if (!IsTextSubtitle(in.codec_id) || !avcodec_find_decoder(in.codec_id)) return AV_CODEC_ID_NONE;
  // The format's own subtitle codec, else the first text codec it says it
  // holds (QuickTime and MP4 name none of their own but hold timed text).
  if (format.subtitle_codec != AV_CODEC_ID_NONE) {
    const AVCodecID target = format.subtitle_codec;
    // The input's own codec yields none, as nothing needs converting; the list below is not tried
    // then.
    return target != in.codec_id && IsTextSubtitle(target) && avcodec_find_encoder(target) ? target : AV_CODEC_ID_NONE;
  }
  for (const AVCodecID target : {AV_CODEC_ID_MOV_TEXT, AV_CODEC_ID_WEBVTT, AV_CODEC_ID_ASS, AV_CODEC_ID_SUBRIP}) {
    // The query answers 1 for yes, 0 for no and a negative value when unknown, so only a definite
    // yes counts.
    if (target != in.codec_id && avformat_query_codec(&format, target, FF_COMPLIANCE_NORMAL) == 1 &&
        avcodec_find_encoder(target))
      return target;
  }
  return AV_CODEC_ID_NONE;
}

SubtitleTranscoder::SubtitleTranscoder(const AVStream& in, AVCodecID codec, AVFormatContext& out)
    : inBase_(in.time_base), buffer_(kCueBytes) {
  const AVCodecParameters& parameters = *in.codecpar;
  const auto fail = [&](const std::string& what) {
    return Error(ErrorKind::kOutput, std::string("cannot convert subtitles to ") + avcodec_get_name(codec) + ": " + what);
  };
  const AVCodec* decoder = avcodec_find_decoder(parameters.codec_id);
  const AVCodec* encoder = avcodec_find_encoder(codec);
  if (!decoder) throw fail(std::string("no decoder for ") + avcodec_get_name(parameters.codec_id));
  if (!encoder) throw fail("no encoder");
  packet_.reset(av_packet_alloc());
  decoder_.reset(avcodec_alloc_context3(decoder));
  encoder_.reset(avcodec_alloc_context3(encoder));
  if (!packet_ || !decoder_ || !encoder_) throw std::bad_alloc();
  if (avcodec_parameters_to_context(decoder_.get(), &parameters) < 0) throw std::bad_alloc();
  decoder_->pkt_timebase = in.time_base;
  if (avcodec_open2(decoder_.get(), decoder, nullptr) < 0) throw fail("the decoder does not open");
  // Text encoders take the decoder's styles (its header) as their own.
  if (decoder_->subtitle_header && decoder_->subtitle_header_size > 0) {
    // The spare zeroed byte keeps the header terminated as a string. It is allocated with
    // av_mallocz because the codec context frees it, and set before opening because encoders read
    // it then.
    encoder_->subtitle_header = static_cast<uint8_t*>(av_mallocz(decoder_->subtitle_header_size + 1));
    if (!encoder_->subtitle_header) throw std::bad_alloc();
    std::memcpy(encoder_->subtitle_header, decoder_->subtitle_header, decoder_->subtitle_header_size);
    encoder_->subtitle_header_size = decoder_->subtitle_header_size;
  }
  encoder_->time_base = in.time_base;
  if (out.oformat->flags & AVFMT_GLOBALHEADER) encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (avcodec_open2(encoder_.get(), encoder, nullptr) < 0) throw fail("the encoder does not open");
  // Added only once both codecs are open, so a codec that fails leaves no stray stream in the
  // output.
  stream_ = avformat_new_stream(&out, nullptr);
  if (!stream_ || avcodec_parameters_from_context(stream_->codecpar, encoder_.get()) < 0) throw std::bad_alloc();
  stream_->time_base = in.time_base;
  stream_->disposition = in.disposition;
  av_dict_copy(&stream_->metadata, in.metadata, 0);
}

const char* SubtitleTranscoder::encoderName() const { return encoder_->codec->name; }

void SubtitleTranscoder::Push(const AVPacket& packet, const Sink& sink) {
  AVSubtitle cue{};
  int got = 0;
  // The decoder reads the packet only; it takes a mutable one.
  const int decoded = avcodec_decode_subtitle2(decoder_.get(), &cue, &got, const_cast<AVPacket*>(&packet));
  // Frees the cue on every way out, including the early returns and a throwing sink.
  std::unique_ptr<AVSubtitle, SubtitleDeleter> owned(got ? &cue : nullptr);
  if (decoded < 0 || !got) {
    ++dropped_;
    return;
  }
  // The cue's timing is the packet's; the encoder is given none of its own.
  cue.end_display_time -= cue.start_display_time;
  // Cleared only after the subtraction: a cue from 500 to 2500 ms becomes 0 to 2000.
  cue.start_display_time = 0;
  const int size = avcodec_encode_subtitle(encoder_.get(), buffer_.data(), kCueBytes, &cue);
  if (size <= 0) {
    ++dropped_;
    return;
  }
  // Releases the previous cue's bytes, as the packet is reused for each Push.
  av_packet_unref(packet_.get());
  if (av_new_packet(packet_.get(), size) < 0) throw std::bad_alloc();
  std::memcpy(packet_->data, buffer_.data(), static_cast<std::size_t>(size));
  packet_->pts = packet.pts;
  packet_->dts = packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts;
  packet_->duration = packet.duration;
  // The stream's time base is read on each call because the muxer may change it when writing the
  // header: 1500 in 1/1000 becomes 135000 in 1/90000.
  av_packet_rescale_ts(packet_.get(), inBase_, stream_->time_base);
  packet_->stream_index = stream_->index;
  sink(packet_.get());
}

}  // namespace huevane::media::video
