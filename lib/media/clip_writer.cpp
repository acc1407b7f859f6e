#include "media/clip_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <new>

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libavutil/timecode.h>
}

#include "media/memory_budget.h"

namespace huevane::media::clip {
namespace {

using runtime::Depth;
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

bool IsRgb(AVPixelFormat format) {
  const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
  return descriptor && (descriptor->flags & AV_PIX_FMT_FLAG_RGB);
}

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

ClipWriter::ClipWriter(const std::string& out, const std::string& name, OutputFile* file, const FrameSource& source,
                       const VideoOptions& options, int64_t firstNumber,
                       const std::function<void(const std::string&)>& warn)
    : out_(out), name_(name), file_(file), source_(source), options_(options), firstNumber_(firstNumber),
      packet_(av_packet_alloc()) {
  if (!packet_) throw std::bad_alloc();
  if (!file) {
    // An image sequence: every frame written as a still of the render's
    // depth would be, by the image writer; no other stream.
    sequence_ = true;
    const AVPixFmtDescriptor* decoded = av_pix_fmt_desc_get(source.frameFormat());
    like_.hasAlpha = decoded && (decoded->flags & AV_PIX_FMT_FLAG_ALPHA);
    like_.spec = OIIO::ImageSpec(source.width(), source.height(), like_.hasAlpha ? 4 : 3,
                                 source.depth() == Depth::k16 ? OIIO::TypeUInt16 : OIIO::TypeUInt8);
    like_.format = "png";
    OutputFormat(name, like_);  // a kind of image the writer knows, before any frame is rendered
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
  described.width = source.width();
  described.height = source.height();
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
  std::vector<std::string> transcoded;
  for (unsigned i = 0; i < actions_.size(); ++i)
    if (actions_[i] == StreamAction::kTranscode) transcoded.push_back(Describe(i));
  const std::string container = format_->name;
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

FramePtr ClipWriter::Convert(const Image& image) {
  if (sequence_) return nullptr;
  FramePtr frame;
  {
    std::lock_guard lock(spareMutex_);
    if (!spare_.empty()) {
      frame = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  // A frame the encoder still holds on its own threads (ProRes does) is
  // left to it, and a new one takes its place: copying its buffers only to
  // overwrite them would cost a frame's copy and its pages.
  if (frame && !av_frame_is_writable(frame.get())) frame.reset();
  if (!frame) {
    frame.reset(av_frame_alloc());
    if (!frame) throw std::bad_alloc();
    frame->format = target_.format;
    frame->width = target_.width;
    frame->height = target_.height;
    if (av_frame_get_buffer(frame.get(), 0) < 0) throw std::bad_alloc();
  }
  FromHost(image, *frame);
  return frame;
}

void ClipWriter::WriteFrame(const Image& image, FramePtr converted, int64_t pts, int64_t duration) {
  if (sequence_) {
    OutputSet outputs;
    WriteImage(outputs.Add(video::SequenceFileName(out_, video::AddSaturated(firstNumber_, framesWritten_++))), image,
               like_);
    outputs.Commit();
    return;
  }
  AVFrame* frame = converted.get();
  // Timestamps strictly increasing, whatever the source's were: where
  // they go back or repeat, the rest of the clip is moved on to follow
  // the frame before, its spacing kept.
  const int64_t length = av_rescale_q(duration, source_.stream()->time_base, encoder_->time_base);
  int64_t at = av_rescale_q_rnd(pts, source_.stream()->time_base, encoder_->time_base,
                                static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
  at = video::AddSaturated(at, ptsShift_);
  if (lastPts_ != AV_NOPTS_VALUE && at <= lastPts_) {
    if (mendedFirst_ < 0) mendedFirst_ = framesWritten_;
    ++mended_;
    int64_t step = lastLength_ > 0 ? lastLength_ : 1;
    if (lastLength_ <= 0 && encoder_->framerate.num > 0)
      step = std::max<int64_t>(av_rescale_q(1, av_inv_q(encoder_->framerate), encoder_->time_base), 1);
    const int64_t moved = video::AddSaturated(lastPts_, step);
    ptsShift_ = video::AddSaturated(ptsShift_, video::SubtractSaturated(moved, at));
    at = moved;
  }
  lastLength_ = length;
  lastPts_ = at;
  ++framesWritten_;
  frame->pts = at;
  frame->pkt_duration = length;
  Encode(frame);
  std::lock_guard lock(spareMutex_);
  if (spare_.size() < kSpareFrames) spare_.push_back(std::move(converted));
}

void ClipWriter::CopyPacket(PacketPtr packet) {
  const int from = packet->stream_index;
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

void ClipWriter::Finish() {
  if (sequence_) return;
  Encode(nullptr);
  for (auto& transcoder : transcoders_)
    if (transcoder) transcoder->Finish([this](AVPacket* encoded) { WriteOther(encoded); });
  if (const int trailer = av_write_trailer(output_.get()); trailer < 0) Fail(trailer);
  // What is still buffered, and a failure the trailer did not report.
  if (AVIOContext* pb = output_->pb; pb && (output_->flags & AVFMT_FLAG_CUSTOM_IO)) {
    avio_flush(pb);
    if (pb->error < 0) Fail(pb->error);
  }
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

void ClipWriter::BuildOutput() {
  output_.reset();
  transcoders_.clear();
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
  // Rotation and the other display side data travel with the picture.
  for (int i = 0; i < source->nb_side_data; ++i) {
    const AVPacketSideData& data = source->side_data[i];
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
  const int onlyRate = video::ContainerRuleFor(format_).audioRate;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVStream* stream = input->streams[i];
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
  const int header = avformat_write_header(context, &muxerOptions);
  av_dict_free(&muxerOptions);
  if (header == AVERROR_EXIT) throw Error(ErrorKind::kInterrupted, "interrupted");
  if (header < 0) throw Error(ErrorKind::kOutput, "cannot write " + name_ + ": " + AvError(header));
}

void ClipWriter::OpenEncoder(const video::EncoderChoice& choice) {
  const AVCodec* codec = choice.codec;
  encoder_.reset(avcodec_alloc_context3(codec));
  if (!encoder_) throw std::bad_alloc();
  AVCodecContext* encoder = encoder_.get();
  const AVStream* stream = source_.stream();
  encoder->width = choice.width;
  encoder->height = choice.height;
  encoder->sample_aspect_ratio = stream->codecpar->sample_aspect_ratio;
  encoder->framerate = av_guess_frame_rate(source_.format(), const_cast<AVStream*>(stream), nullptr);
  encoder->time_base = choice.timeBase.num > 0 ? choice.timeBase : stream->time_base;
  if (choice.timeBase.num > 0) encoder->framerate = av_inv_q(choice.timeBase);
  encoder->pix_fmt = choice.format;
  encoder->thread_count = options_.threads;
  if (choice.profile != FF_PROFILE_UNKNOWN) {
    encoder->profile = choice.profile;
    // ProRes and DNx encoders take their profile as an option of their own.
    if (codec->id == AV_CODEC_ID_PRORES || codec->id == AV_CODEC_ID_DNXHD)
      av_opt_set_int(encoder->priv_data, "profile", choice.profile, 0);
  }
  // The rate asked for; none besides a constant rate factor, which some
  // encoders (VP8, VP9, AV1) would otherwise cap at the default rate.
  if (choice.bitRate > 0) encoder->bit_rate = choice.bitRate;
  if (choice.bitRate == 0 && !choice.options.empty()) encoder->bit_rate = 0;
  if (choice.globalQuality >= 0) {
    encoder->flags |= AV_CODEC_FLAG_QSCALE;
    encoder->global_quality = choice.globalQuality;
  }
  if (IsRgb(encoder->pix_fmt) || (av_pix_fmt_desc_get(encoder->pix_fmt)->flags & AV_PIX_FMT_FLAG_PAL)) {
    encoder->colorspace = AVCOL_SPC_RGB;
    encoder->color_range = AVCOL_RANGE_JPEG;
  } else {
    // Encode with the matrix and range the source was decoded with (the
    // usual ones for the size when the source is RGB), and say so in the
    // file, with its primaries and transfer.
    AVColorSpace space = source_.colorSpace();
    if (space == AVCOL_SPC_RGB || space == AVCOL_SPC_UNSPECIFIED)
      space = video::GuessColorSpace(choice.width, choice.height);
    encoder->colorspace = space;
    const bool sourceFull = source_.colorSpace() != AVCOL_SPC_RGB && source_.colorRange() == AVCOL_RANGE_JPEG;
    // JPEG's samples are full range.
    encoder->color_range = video::IsFullRange(encoder->pix_fmt, sourceFull ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG) ||
                                   codec->id == AV_CODEC_ID_MJPEG
                               ? AVCOL_RANGE_JPEG
                               : AVCOL_RANGE_MPEG;
    encoder->color_primaries = source_.colorPrimaries();
    encoder->color_trc = source_.colorTransfer();
    if (encoder->color_primaries == AVCOL_PRI_UNSPECIFIED)
      encoder->color_primaries = space == AVCOL_SPC_BT709 ? AVCOL_PRI_BT709 : AVCOL_PRI_SMPTE170M;
    if (encoder->color_trc == AVCOL_TRC_UNSPECIFIED)
      encoder->color_trc = space == AVCOL_SPC_BT709 ? AVCOL_TRC_BT709 : AVCOL_TRC_SMPTE170M;
  }
  if (format_->flags & AVFMT_GLOBALHEADER) encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  AVDictionary* options = nullptr;
  for (const auto& [key, value] : choice.options) av_dict_set(&options, key.c_str(), value.c_str(), 0);
  const int opened = avcodec_open2(encoder, codec, &options);
  av_dict_free(&options);
  if (opened < 0)
    throw Error(ErrorKind::kOutput, std::string("cannot start the ") + codec->name + " encoder for " + name_ + ": " +
                                    AvError(opened));
  target_ = {.width = encoder->width, .height = encoder->height, .format = encoder->pix_fmt,
             .colorSpace = encoder->colorspace, .colorRange = encoder->color_range};
  spare_.clear();
}

void ClipWriter::FromHost(const Image& image, AVFrame& frame) {
  const bool wide = image.depth() == Depth::k16;
  const int width = target_.width, height = target_.height;
  // The common planar YUV formats straight from the host's layout, in bands
  // of chroma rows on the converter's threads.
  if (const std::optional<video::YuvLayout> layout = video::LayoutOf(target_.format);
      layout && image.width() == width && image.height() == height) {
    const bool full = target_.colorRange == AVCOL_RANGE_JPEG;
    if (!yuv_ || yuv_->layout() != *layout || yuv_->space() != target_.colorSpace || yuv_->fullRange() != full ||
        yuv_->depth() != image.depth())
      yuv_.emplace(*layout, target_.colorSpace, full, image.depth());
    const video::MutableYuvPlanes planes{{frame.data[0], frame.data[1], frame.data[2]},
                                         {frame.linesize[0], frame.linesize[1], frame.linesize[2]}};
    converter_.ForRows(yuv_->ChromaRows(height),
                       [&](int first, int end) { yuv_->FromHost(image, planes, first, end); });
    return;
  }
  const video::ConversionColours colours{.sourceMatrix = nullptr,
                                         .sourceFull = true,
                                         .destinationMatrix = sws_getCoefficients(target_.colorSpace),
                                         .destinationFull = target_.colorRange == AVCOL_RANGE_JPEG};
  // Other 16-bit frames to YUV without alpha go through planar RGB, which
  // swscale converts several times faster than packed RGB, to the same
  // values.
  const AVPixFmtDescriptor* described = av_pix_fmt_desc_get(target_.format);
  const bool planar = wide && described &&
                      !(described->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_ALPHA | AV_PIX_FMT_FLAG_PAL |
                                            AV_PIX_FMT_FLAG_BAYER | AV_PIX_FMT_FLAG_HWACCEL)) &&
                      described->nb_components == 3;
  const AVPixelFormat source = planar ? AV_PIX_FMT_GBRP16 : wide ? AV_PIX_FMT_RGBA64 : AV_PIX_FMT_ARGB;
  if (!converter_.Configure(width, height, source, width, height, target_.format,
                            SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP, colours))
    throw Error(ErrorKind::kOutput, std::string("cannot convert frames to ") + av_get_pix_fmt_name(target_.format));
  const uint8_t* planes[4] = {};
  int strides[4] = {};
  if (!wide) {
    planes[0] = reinterpret_cast<const uint8_t*>(image.Row8(0));
    strides[0] = static_cast<int>(image.rowBytes());
  } else if (planar) {
    // In samples; every row with the converter's slack after it.
    const std::size_t stride = (static_cast<std::size_t>(width) + video::kConverterSlack / 2 + 31) / 32 * 32;
    const std::size_t plane = stride * height;
    wide_.resize(plane * 3 + video::kConverterSlack / sizeof(uint16_t));
    uint16_t* g = wide_.data();
    uint16_t* b = g + plane;
    uint16_t* r = b + plane;
    converter_.ForRows(height, [&](int first, int end) {
      for (int y = first; y < end; ++y) {
        const Pixel16* pixel = image.Row16(y);
        const std::size_t row = stride * y;
        for (int x = 0; x < width; ++x) {
          r[row + x] = video::HostToEncoded16(pixel[x].red);
          g[row + x] = video::HostToEncoded16(pixel[x].green);
          b[row + x] = video::HostToEncoded16(pixel[x].blue);
        }
      }
    });
    planes[0] = reinterpret_cast<const uint8_t*>(g);
    planes[1] = reinterpret_cast<const uint8_t*>(b);
    planes[2] = reinterpret_cast<const uint8_t*>(r);
    strides[0] = strides[1] = strides[2] = static_cast<int>(stride * sizeof(uint16_t));
  } else {
    const std::size_t rowSamples = static_cast<std::size_t>(width) * 4 + video::kConverterSlack / sizeof(uint16_t);
    wide_.resize(rowSamples * height);
    converter_.ForRows(height, [&](int first, int end) {
      for (int y = first; y < end; ++y) {
        uint16_t* sample = wide_.data() + rowSamples * y;
        const Pixel16* pixel = image.Row16(y);
        for (int x = 0; x < width; ++x, sample += 4) {
          sample[0] = video::HostToEncoded16(pixel[x].red);
          sample[1] = video::HostToEncoded16(pixel[x].green);
          sample[2] = video::HostToEncoded16(pixel[x].blue);
          sample[3] = video::HostToEncoded16(pixel[x].alpha);
        }
      }
    });
    planes[0] = reinterpret_cast<const uint8_t*>(wide_.data());
    strides[0] = static_cast<int>(rowSamples * sizeof(uint16_t));
  }
  if (!converter_.Convert(planes, strides, frame.data, frame.linesize)) throw std::bad_alloc();
}

void ClipWriter::Encode(const AVFrame* frame) {
  if (const int sent = avcodec_send_frame(encoder_.get(), frame); sent < 0) Fail(sent);
  for (;;) {
    const int received = avcodec_receive_packet(encoder_.get(), packet_.get());
    if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return;
    if (received < 0) Fail(received);
    av_packet_rescale_ts(packet_.get(), encoder_->time_base, video_->time_base);
    packet_->stream_index = video_->index;
    if (!wroteVideo_) LeadIn(packet_->dts);
    wroteVideo_ = true;
    Write(packet_.get());
  }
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
