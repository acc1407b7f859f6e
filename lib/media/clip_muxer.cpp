// The muxer of a clip's output: its streams and header, the muxer's I/O on
// the output's temporary file, the packets of the video and of the streams
// beside it written in order, and the trailer.
#include "media/clip_writer.h"
#include "media/clip_plan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

extern "C" {
#include <libavutil/timecode.h>
}

namespace huevane::media::clip {
namespace {

using video::AvError;

// The muxer's I/O on an output's temporary file descriptor (`opaque` points
// to it). The file may have no name, so FFmpeg cannot open it by one; and
// every write's result reaches the muxer, which keeps the first failure.
// Seekable, as MP4's index written at the end needs.
int WriteToDescriptor(void* opaque, uint8_t* data, int size) {
  const int fd = *static_cast<const int*>(opaque);
  for (int done = 0; done < size;) {
    const ssize_t put = write(fd, data + done, static_cast<std::size_t>(size - done));
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return AVERROR(errno);
    if (put == 0) return AVERROR(ENOSPC);
    done += static_cast<int>(put);
  }
  return size;
}

int ReadFromDescriptor(void* opaque, uint8_t* data, int size) {
  const int fd = *static_cast<const int*>(opaque);
  for (;;) {
    const ssize_t got = read(fd, data, static_cast<std::size_t>(size));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return AVERROR(errno);
    return got == 0 ? AVERROR_EOF : static_cast<int>(got);
  }
}

int64_t SeekDescriptor(void* opaque, int64_t offset, int whence) {
  const int fd = *static_cast<const int*>(opaque);
  if (whence & AVSEEK_SIZE) {
    struct stat status;
    return fstat(fd, &status) == 0 ? status.st_size : AVERROR(errno);
  }
  const off_t at = lseek(fd, offset, whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : at;
}

// The timecode `text` moved on by `frames` frames at `rate`; `text` itself
// when it is no timecode.
std::string MovedTimecode(const char* text, AVRational rate, int64_t frames) {
  AVTimecode timecode;
  if (frames <= 0 || rate.num <= 0 || av_timecode_init_from_string(&timecode, rate, text, nullptr) < 0) return text;
  char moved[AV_TIMECODE_STR_SIZE];
  const int64_t frame = frames % (int64_t{24} * 3600 * std::max(timecode.fps, 1u));
  return av_timecode_make_string(&timecode, moved, static_cast<int>(frame));
}

}  // namespace

void ClipWriter::CopyPacket(PacketPtr packet) {
  const int from = packet->stream_index;
  if (actions_[from] == StreamAction::kTranscode && subtitleTranscoders_[from]) {
    subtitleTranscoders_[from]->Push(*packet, [this](AVPacket* encoded) { WriteOther(encoded); });
    return;
  }
  if (actions_[from] == StreamAction::kTranscode) {
    transcoders_[from]->Push(*packet, [this](AVPacket* encoded) { WriteOther(encoded); });
    return;
  }
  const int index = map_[from];
  if (index < 0) return;
  av_packet_rescale_ts(packet.get(), source_.format()->streams[from]->time_base,
                       output_->streams[index]->time_base);
  packet->stream_index = index;
  packet->pos = -1;
  WriteOther(packet.get());
}

int64_t ClipWriter::droppedAudioPackets() const {
  int64_t dropped = 0;
  for (const auto& transcoder : transcoders_)
    if (transcoder) dropped += transcoder->droppedPackets();
  return dropped;
}

int64_t ClipWriter::droppedAudioFrames() const {
  int64_t dropped = 0;
  for (const auto& transcoder : transcoders_)
    if (transcoder) dropped += transcoder->droppedFrames();
  return dropped;
}

void ClipWriter::Finish() {
  if (sequence_) return;
  Encode(nullptr);
  for (auto& transcoder : transcoders_)
    if (transcoder) transcoder->Finish([this](AVPacket* encoded) { WriteOther(encoded); });
  for (unsigned i = 0; i < subtitleTranscoders_.size(); ++i) {
    const auto& transcoder = subtitleTranscoders_[i];
    if (!transcoder || transcoder->dropped() == 0 || !warn_) continue;
    warn_(Describe(i) + ": " + std::to_string(transcoder->dropped()) +
          (transcoder->dropped() == 1 ? " cue" : " cues") + " that could not be converted to " +
          transcoder->encoderName() + " left out");
  }
  if (partialAlpha_ && warn_)
    warn_(name_ + ": partly transparent pixels made opaque or transparent: GIF has no partial alpha");
  if (const int trailer = av_write_trailer(output_.get()); trailer < 0) Fail(trailer);
  // What is still buffered, and a failure the trailer did not report.
  if (AVIOContext* pb = output_->pb; pb && (output_->flags & AVFMT_FLAG_CUSTOM_IO)) {
    avio_flush(pb);
    if (pb->error < 0) Fail(pb->error);
  }
}

void ClipWriter::BuildOutput() {
  output_.reset();
  transcoders_.clear();
  subtitleTranscoders_.clear();
  if (file_) {
    // What an attempt before wrote goes.
    if (ftruncate(file_->fd(), 0) != 0 || lseek(file_->fd(), 0, SEEK_SET) != 0)
      throw Error(ErrorKind::kOutput, "cannot write " + name_ + ": " + std::strerror(errno));
  }
  AVFormatContext* context = nullptr;
  if (avformat_alloc_output_context2(&context, format_, nullptr, out_.c_str()) < 0 || !context)
    throw Error(ErrorKind::kOutput, name_ + ": no known kind of video file has this name");
  output_.reset(context);
  context->interrupt_callback = {video::InterruptCallback, const_cast<InterruptFunc*>(&options_.interrupted)};
  // YUV4MPEG's samples of more than 8 bits are an extension of the format.
  if (std::strcmp(format_->name, "yuv4mpegpipe") == 0) context->strict_std_compliance = FF_COMPLIANCE_UNOFFICIAL;

  const AVStream* source = source_.stream();
  video_ = avformat_new_stream(context, nullptr);
  if (!video_) throw std::bad_alloc();
  avcodec_parameters_from_context(video_->codecpar, encoder_.get());
  video_->time_base = encoder_->time_base;
  video_->avg_frame_rate = source->avg_frame_rate;
  video_->r_frame_rate = source->r_frame_rate;
  video_->sample_aspect_ratio = encoder_->sample_aspect_ratio;
  av_dict_copy(&video_->metadata, source->metadata, 0);
  av_dict_copy(&context->metadata, source_.format()->metadata, 0);
  // A range of the source is a part a join puts back in place: it names
  // its first frame and its source.
  const bool part = options_.firstFrame.has_value() && !sequence_;
  if (part)
    av_dict_set(&context->metadata, kPartTag,
                FormatPartTag({*options_.firstFrame, SourceIdentity(source_.format()->url ? source_.format()->url : "")}).c_str(), 0);
  // And what it was rendered with, which a join checks is every part's; a
  // record copied from a source that was itself a part is not this render's.
  av_dict_set(&context->metadata, kRecordTag, nullptr, 0);
  if (part && options_.partRecord)
    av_dict_set(&context->metadata, kRecordTag, FormatPartRecord(*options_.partRecord).c_str(), 0);
  // Rotation and the other display side data travel with the picture.
  for (int i = 0; i < source->nb_side_data; ++i) {
    const AVPacketSideData& data = source->side_data[i];
    // Frames turned upright have no turn left to show.
    if (turnFrames_ && data.type == AV_PKT_DATA_DISPLAYMATRIX) continue;
    if (uint8_t* copy = av_stream_new_side_data(video_, data.type, data.size)) std::memcpy(copy, data.data, data.size);
  }
  // A timecode names the first frame written.
  const int64_t skipped = options_.firstFrame.value_or(0);
  for (AVDictionary** metadata : {&video_->metadata, &context->metadata}) {
    if (const AVDictionaryEntry* timecode = av_dict_get(*metadata, "timecode", nullptr, 0)) {
      const std::string moved = MovedTimecode(timecode->value, encoder_->framerate, skipped);
      av_dict_set(metadata, "timecode", moved.c_str(), 0);
    }
  }

  AVFormatContext* input = source_.format();
  map_.assign(input->nb_streams, -1);
  transcoders_.resize(input->nb_streams);
  subtitleTranscoders_.resize(input->nb_streams);
  const int onlyRate = video::ContainerRuleFor(format_).audioRate;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVStream* stream = input->streams[i];
    if (actions_[i] == StreamAction::kTranscode && stream->codecpar->codec_type == AVMEDIA_TYPE_SUBTITLE) {
      const AVCodecID target = video::TextSubtitleTarget(*format_, *stream->codecpar);
      subtitleTranscoders_[i] = std::make_unique<video::SubtitleTranscoder>(*stream, target, *context);
      map_[i] = subtitleTranscoders_[i]->stream()->index;
      continue;
    }
    if (actions_[i] == StreamAction::kTranscode) {
      transcoders_[i] = std::make_unique<video::AudioTranscoder>(*stream, audioEncoder_, onlyRate, *context);
      map_[i] = transcoders_[i]->stream()->index;
      continue;
    }
    if (actions_[i] != StreamAction::kCopy) continue;
    const AVCodecParameters& parameters = *stream->codecpar;
    AVStream* copy = avformat_new_stream(context, nullptr);
    if (!copy || avcodec_parameters_copy(copy->codecpar, &parameters) < 0) throw std::bad_alloc();
    copy->codecpar->codec_tag = 0;
    // AVI times packets of a non-zero block alignment by their bytes,
    // which is wrong for these frame-based codecs; 0 times them by frame.
    if (parameters.codec_id == AV_CODEC_ID_AC3 ||
        (parameters.codec_id == AV_CODEC_ID_MP3 &&
         (parameters.block_align == 1 || parameters.block_align == 576 || parameters.block_align == 1152)))
      copy->codecpar->block_align = 0;
    copy->time_base = stream->time_base;
    copy->disposition = stream->disposition;
    av_dict_copy(&copy->metadata, stream->metadata, 0);
    map_[i] = copy->index;
  }
  lastDts_.assign(context->nb_streams, AV_NOPTS_VALUE);
  dtsShift_.assign(context->nb_streams, 0);
  lastDuration_.assign(context->nb_streams, 0);

  if (!(format_->flags & AVFMT_NOFILE) && file_) {
    fd_ = file_->fd();
    constexpr int kBufferBytes = 1 << 16;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferBytes));
    if (!buffer) throw std::bad_alloc();
    context->pb = avio_alloc_context(buffer, kBufferBytes, 1, &fd_, ReadFromDescriptor, WriteToDescriptor,
                                     SeekDescriptor);
    if (!context->pb) {
      av_free(buffer);
      throw std::bad_alloc();
    }
    context->flags |= AVFMT_FLAG_CUSTOM_IO;
  } else if (!(format_->flags & AVFMT_NOFILE)) {
    if (const int opened = avio_open2(&context->pb, out_.c_str(), AVIO_FLAG_WRITE,
                                      &context->interrupt_callback, nullptr);
        opened < 0)
      throw Error(ErrorKind::kOutput, "cannot write " + name_ + ": " + AvError(opened));
  } else if (file_) {
    // A muxer that opens its file itself (one image): by the name that
    // reaches the temporary file.
    av_freep(&context->url);
    context->url = av_strdup(file_->path().c_str());
  }
  AVDictionary* muxerOptions = nullptr;
  av_dict_set_int(&muxerOptions, "start_number", firstNumber_, 0);
  // QuickTime and MP4 keep a tag of their own naming only as metadata keys.
  bool quickTime = false;
  for (const char* name : {"mov", "mp4", "ipod", "3gp", "3g2"}) quickTime |= std::strcmp(format_->name, name) == 0;
  if (part && quickTime)
    av_dict_set(&muxerOptions, "movflags", "use_metadata_tags", 0);
  const int header = avformat_write_header(context, &muxerOptions);
  av_dict_free(&muxerOptions);
  if (header == AVERROR_EXIT) throw Error(ErrorKind::kInterrupted, "interrupted");
  if (header < 0) throw Error(ErrorKind::kOutput, "cannot write " + name_ + ": " + AvError(header));
}

void ClipWriter::LeadIn(int64_t dts) {
  if (std::strcmp(output_->oformat->name, "avi") != 0 || dts == AV_NOPTS_VALUE || dts <= 0) return;
  PacketPtr empty(av_packet_alloc());
  if (!empty) throw std::bad_alloc();
  empty->stream_index = video_->index;
  empty->pts = empty->dts = 0;
  Write(empty.get());
}

void ClipWriter::Write(AVPacket* packet) {
  const int written = av_interleaved_write_frame(output_.get(), packet);
  av_packet_unref(packet);
  if (written < 0) Fail(written);
}

void ClipWriter::WriteOther(AVPacket* packet) {
  // Moved as the video is where its times go back or repeat.
  int64_t& last = lastDts_[packet->stream_index];
  int64_t& shift = dtsShift_[packet->stream_index];
  if (packet->dts != AV_NOPTS_VALUE) {
    packet->dts = video::AddSaturated(packet->dts, shift);
    if (packet->pts != AV_NOPTS_VALUE) packet->pts = video::AddSaturated(packet->pts, shift);
    if (last != AV_NOPTS_VALUE && packet->dts <= last) {
      const int64_t moved = video::AddSaturated(last, std::max<int64_t>(lastDuration_[packet->stream_index], 1));
      const int64_t by = video::SubtractSaturated(moved, packet->dts);
      shift = video::AddSaturated(shift, by);
      packet->dts = moved;
      if (packet->pts != AV_NOPTS_VALUE) packet->pts = std::max(video::AddSaturated(packet->pts, by), packet->dts);
    }
    last = packet->dts;
    lastDuration_[packet->stream_index] = packet->duration;
  }
  const int written = av_interleaved_write_frame(output_.get(), packet);
  av_packet_unref(packet);
  if (written >= 0) return;
  if (written == AVERROR_EXIT || (output_->pb && output_->pb->error < 0) || written == AVERROR(ENOSPC) ||
      written == AVERROR(EIO))
    Fail(written);
  ++refused_;
}

void ClipWriter::Fail(int code) {
  if (code == AVERROR_EXIT) throw Error(ErrorKind::kInterrupted, "interrupted");
  throw Error(ErrorKind::kOutput, "cannot write " + name_ + ": " + AvError(code));
}

}  // namespace huevane::media::clip
