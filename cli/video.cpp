// Clips through the effect: a reader thread demuxes, decodes and converts
// frames to the host's layout; the calling thread renders them; a converter
// thread converts the rendered frames to the encoder's format; a writer
// thread encodes and muxes. Bounded queues between the four (clip_pipeline.h)
// keep the codecs from holding up the render (which uses every core) while
// holding only a few frames in memory. Packets of the other streams (audio,
// subtitles) travel through the same queues, so they stay in file order.
#include "cli/video.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <limits>
#include <mutex>
#include <new>
#include <thread>

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/timecode.h>
#include <libavutil/pixdesc.h>
}

#include "cli/atomic_file.h"
#include "cli/audio_transcode.h"
#include "cli/clip_format.h"
#include "cli/clip_pipeline.h"
#include "cli/cli_error.h"
#include "cli/image_io.h"
#include "cli/image_sequence.h"
#include "cli/memory_budget.h"
#include "cli/video_io.h"

namespace huevane::cli {
namespace {

using standalone::Depth;
using standalone::Image;
using video::AvError;
using video::CodecPtr;
using video::FramePtr;
using video::FrameSource;
using video::HostFrame;
using video::PacketPtr;
using clip::Failure;
using clip::Guarded;
using clip::ImagePool;
using clip::Item;
using clip::ItemQueue;
using clip::StageClock;

// ---- Interruption ---------------------------------------------------------

// Set by any of kInterruptSignals while a clip renders; every stage polls it, and
// FFmpeg's blocking reads and writes see it through their interrupt hooks.
std::atomic<bool> gInterrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

void OnInterrupt(int) { gInterrupted.store(true); }
bool Interrupted() { return gInterrupted.load(); }
int InterruptCallback(void*) { return Interrupted() ? 1 : 0; }

// Catches kInterruptSignals for the duration of a run, then puts the
// previous handlers back. The run then ends as interrupted, its temporary
// file removed as any failure removes it.
class InterruptScope {
 public:
  InterruptScope() {
    gInterrupted = false;
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kInterruptSignals); ++i)
      sigaction(kInterruptSignals[i], &action, &previous_[i]);
  }
  ~InterruptScope() {
    for (std::size_t i = 0; i < std::size(kInterruptSignals); ++i)
      sigaction(kInterruptSignals[i], &previous_[i], nullptr);
  }
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  struct sigaction previous_[std::size(kInterruptSignals)] {};
};

// ---- Progress ----------------------------------------------------------------

class ClipProgress {
 public:
  ClipProgress(bool enabled, int64_t total) : enabled_(enabled), total_(total) {}
  ~ClipProgress() { Finish(); }

  void Update(int64_t done) {
    if (!enabled_) return;
    const auto now = Clock::now();
    if (drawn_ && now - shown_ < std::chrono::milliseconds(250)) return;
    shown_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double fps = seconds > 0 ? done / seconds : 0;
    char line[128];
    if (total_ > done && fps > 0) {
      const auto left = static_cast<int64_t>((total_ - done) / fps + 0.5);
      std::snprintf(line, sizeof line, "\rframe %lld/%lld  %.1f fps  %lld:%02lld left ",
                    static_cast<long long>(done), static_cast<long long>(total_), fps,
                    static_cast<long long>(left / 60), static_cast<long long>(left % 60));
    } else {
      std::snprintf(line, sizeof line, "\rframe %lld  %.1f fps ", static_cast<long long>(done), fps);
    }
    std::fputs(line, stderr);
    std::fflush(stderr);
    drawn_ = true;
  }

  void Finish() {
    if (!drawn_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    drawn_ = false;
  }

 private:
  using Clock = std::chrono::steady_clock;
  bool enabled_;
  int64_t total_;
  Clock::time_point start_ = Clock::now(), shown_;
  bool drawn_ = false;
};

// ---- The output -------------------------------------------------------------

struct OutputDeleter {
  void operator()(AVFormatContext* context) const {
    if (context->flags & AVFMT_FLAG_CUSTOM_IO) {
      if (context->pb) av_freep(&context->pb->buffer);
      avio_context_free(&context->pb);
    } else if (!(context->oformat->flags & AVFMT_NOFILE)) {
      avio_closep(&context->pb);
    }
    avformat_free_context(context);
  }
};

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

// What becomes of a stream of the source besides the video.
enum class StreamAction { kCopy, kTranscode, kDrop };

// The timecode `text` moved on by `frames` frames at `rate`; `text` itself
// when it is no timecode.
std::string MovedTimecode(const char* text, AVRational rate, int64_t frames) {
  AVTimecode timecode;
  if (frames <= 0 || rate.num <= 0 || av_timecode_init_from_string(&timecode, rate, text, nullptr) < 0) return text;
  char moved[AV_TIMECODE_STR_SIZE];
  const int64_t frame = frames % (int64_t{24} * 3600 * std::max(timecode.fps, 1u));
  return av_timecode_make_string(&timecode, moved, static_cast<int>(frame));
}

// The encoder, the muxer and the copied streams of one output.
class ClipWriter {
 public:
  // `file` is the output's temporary file, or null for an image sequence,
  // whose files go to the pattern `out` (in its staging folder), each
  // written by the image writer; `name` is the name the user gave, which
  // picks the format. The source has decoded its first frame, whose colour
  // description the output takes. `warn` hears what the output loses.
  ClipWriter(const std::string& out, const std::string& name, OutputFile* file, const FrameSource& source,
             const VideoOptions& options, int64_t firstNumber, const std::function<void(const std::string&)>& warn)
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
    if (!format_) throw CliError(kExitOutput, name + ": no known kind of video file has this name");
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
    if (std::optional<CliError> refused = TryBuild()) {
      // A muxer that takes the source's codec in general but refuses this
      // stream of it: the container's default codec instead.
      if (!choice.keptSource) throw *refused;
      const std::string kept = choice.codec->name;
      choice = video::ChooseEncoder(format_, name, options.codec, described, quality, false);
      choice.notes.insert(choice.notes.begin(), std::string(format_->name) + " output refuses this " + kept +
                                                    " stream: encoded with " + choice.codec->name);
      OpenEncoder(choice);
      PlanStreams(rule);
      if (std::optional<CliError> again = TryBuild()) throw *again;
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

  ClipWriter(const ClipWriter&) = delete;
  ClipWriter& operator=(const ClipWriter&) = delete;

  // A rendered frame in the encoder's pixel format, or null for an image
  // sequence (whose frames are written as they were rendered). Runs on its
  // own thread, beside WriteFrame: it reads only what the encoder was
  // opened with, and frames that WriteFrame has handed back.
  FramePtr Convert(const Image& image) {
    if (sequence_) return nullptr;
    FramePtr frame;
    {
      std::lock_guard lock(spareMutex_);
      if (!spare_.empty()) {
        frame = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    if (!frame) {
      frame.reset(av_frame_alloc());
      if (!frame) throw std::bad_alloc();
      frame->format = target_.format;
      frame->width = target_.width;
      frame->height = target_.height;
      if (av_frame_get_buffer(frame.get(), 0) < 0) throw std::bad_alloc();
    }
    // The encoder may still hold the buffers of a frame it was given.
    if (const int writable = av_frame_make_writable(frame.get()); writable < 0) Fail(writable);
    FromHost(image, *frame);
    return frame;
  }

  // A rendered frame (`converted` from Convert); pts and duration in the
  // source stream's time base.
  void WriteFrame(const Image& image, FramePtr converted, int64_t pts, int64_t duration) {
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

  // A packet of another stream, timestamps in its source stream's time base.
  void CopyPacket(PacketPtr packet) {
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

  bool Copies(int sourceStream) const { return map_[sourceStream] >= 0; }

  void Finish() {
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

  // Frames whose timestamps went back or repeated, moved on; and the first.
  int64_t mended() const { return mended_; }
  int64_t mendedFirst() const { return mendedFirst_; }
  // Packets of the other streams the muxer refused (their timestamps
  // broken), left out.
  int64_t refusedPackets() const { return refused_; }

 private:
  // The other streams: copied where the container holds them, audio
  // re-encoded where it does not, anything else left out.
  void PlanStreams(const video::ContainerRule& rule) {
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

  // The output built, a stream the muxer turns down costing only itself:
  // copies become re-encoded audio (or are left out), and then those are
  // left out too. The muxer's last refusal if even the video alone fails.
  std::optional<CliError> TryBuild() {
    for (;;) {
      try {
        BuildOutput();
        return std::nullopt;
      } catch (const CliError& error) {
        if (error.code() != kExitOutput) throw;
        if (!Downgrade()) return error;
      }
    }
  }

  std::string Describe(unsigned index) const {
    const AVCodecParameters& p = *source_.format()->streams[index]->codecpar;
    return std::string(av_get_media_type_string(p.codec_type)) + " stream " + std::to_string(index) + " (" +
           avcodec_get_name(p.codec_id) + ")";
  }

  // One step down after the muxer refused the streams: copied audio
  // re-encoded (other copies left out); then re-encoded audio left out.
  // False when there is nothing left to give up.
  bool Downgrade() {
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

  // The muxer and its streams, to the end of the header. Throws
  // CliError(kExitOutput) when the muxer refuses them.
  void BuildOutput() {
    output_.reset();
    transcoders_.clear();
    if (file_) {
      // What an attempt before wrote goes.
      if (ftruncate(file_->fd(), 0) != 0 || lseek(file_->fd(), 0, SEEK_SET) != 0)
        throw CliError(kExitOutput, "cannot write " + name_ + ": " + std::strerror(errno));
    }
    AVFormatContext* context = nullptr;
    if (avformat_alloc_output_context2(&context, format_, nullptr, out_.c_str()) < 0 || !context)
      throw CliError(kExitOutput, name_ + ": no known kind of video file has this name");
    output_.reset(context);
    context->interrupt_callback = {InterruptCallback, nullptr};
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
        throw CliError(kExitOutput, "cannot write " + name_ + ": " + AvError(opened));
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
    if (header == AVERROR_EXIT) throw CliError(kExitInterrupted, "interrupted");
    if (header < 0) throw CliError(kExitOutput, "cannot write " + name_ + ": " + AvError(header));
  }

  void OpenEncoder(const video::EncoderChoice& choice) {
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
      throw CliError(kExitOutput, std::string("cannot start the ") + codec->name + " encoder for " + name_ + ": " +
                                      AvError(opened));
    target_ = {.width = encoder->width, .height = encoder->height, .format = encoder->pix_fmt,
               .colorSpace = encoder->colorspace, .colorRange = encoder->color_range};
    spare_.clear();
  }

  void FromHost(const Image& image, AVFrame& frame) {
    const bool wide = image.depth() == Depth::k16;
    const int width = target_.width, height = target_.height;
    const video::ConversionColours colours{.sourceMatrix = nullptr,
                                           .sourceFull = true,
                                           .destinationMatrix = sws_getCoefficients(target_.colorSpace),
                                           .destinationFull = target_.colorRange == AVCOL_RANGE_JPEG};
    // 16-bit frames to YUV without alpha go through planar RGB, which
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
      throw CliError(kExitOutput, std::string("cannot convert frames to ") + av_get_pix_fmt_name(target_.format));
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

  void Encode(const AVFrame* frame) {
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

  // AVI times a frame by its place in the file and fills gaps with empty
  // frames, but not before the first one: one empty frame at 0 lets a
  // video that starts late keep its start.
  void LeadIn(int64_t dts) {
    if (std::strcmp(output_->oformat->name, "avi") != 0 || dts == AV_NOPTS_VALUE || dts <= 0) return;
    PacketPtr empty(av_packet_alloc());
    if (!empty) throw std::bad_alloc();
    empty->stream_index = video_->index;
    empty->pts = empty->dts = 0;
    Write(empty.get());
  }

  void Write(AVPacket* packet) {
    const int written = av_interleaved_write_frame(output_.get(), packet);
    av_packet_unref(packet);
    if (written < 0) Fail(written);
  }

  // A packet of a copied or re-encoded stream: its decoding times made
  // increasing as the muxer needs; one the muxer still refuses (its
  // timestamps broken) is left out, and never costs the video.
  void WriteOther(AVPacket* packet) {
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

  [[noreturn]] void Fail(int code) {
    if (code == AVERROR_EXIT) throw CliError(kExitInterrupted, "interrupted");
    throw CliError(kExitOutput, "cannot write " + name_ + ": " + AvError(code));
  }

  std::string out_, name_;
  OutputFile* file_ = nullptr;
  bool sequence_ = false;
  FileImage like_;  // an image sequence's frames are written as this still would be
  const FrameSource& source_;
  const VideoOptions& options_;
  int64_t firstNumber_ = 0;
  const AVOutputFormat* format_ = nullptr;
  std::vector<StreamAction> actions_;  // by source stream
  std::vector<std::string> leftOut_;
  const char* audioEncoder_ = nullptr;
  std::vector<std::unique_ptr<video::AudioTranscoder>> transcoders_;  // by source stream
  std::vector<int64_t> lastDts_, dtsShift_, lastDuration_;  // by output stream
  int64_t ptsShift_ = 0, lastLength_ = 0;
  int64_t lastPts_ = AV_NOPTS_VALUE, framesWritten_ = 0, mended_ = 0, mendedFirst_ = -1, refused_ = 0;
  int fd_ = -1;  // the temporary file's descriptor, for the muxer's I/O
  std::unique_ptr<AVFormatContext, OutputDeleter> output_;
  CodecPtr encoder_;
  AVStream* video_ = nullptr;
  bool wroteVideo_ = false;
  std::vector<int> map_;  // source stream index to output stream index, -1 if not copied
  PacketPtr packet_;
  // What frames are converted to: the encoder's size, format and colours,
  // as it was opened.
  struct Target {
    int width = 0, height = 0;
    AVPixelFormat format = AV_PIX_FMT_NONE;
    AVColorSpace colorSpace = AVCOL_SPC_UNSPECIFIED;
    AVColorRange colorRange = AVCOL_RANGE_UNSPECIFIED;
  } target_;
  video::FrameConverter converter_{options_.threads};
  // Frames the encoder is done with, for Convert to fill again.
  static constexpr std::size_t kSpareFrames = 4;
  std::mutex spareMutex_;
  std::vector<FramePtr> spare_;
  std::vector<uint16_t> wide_;
};

// ---- Choosing what to copy -----------------------------------------------------

// Which frames and packets of the source go to the output. Frames are
// chosen by number; the packets of the copied streams by time, from the
// first chosen frame's start to the last one's end. A clip cut from the
// middle is moved to start where the source starts.
class Selection {
 public:
  Selection(const FrameSource& source, const VideoOptions& options)
      : source_(source), last_(options.lastFrame) {
    // From the first frame on: the packets before it too.
    if (options.firstFrame && *options.firstFrame > 0) first_ = options.firstFrame;
    haveStart_ = !first_;
  }

  bool Before(const HostFrame& frame) const { return first_ && frame.number < *first_; }
  bool After(const HostFrame& frame) const { return last_ && frame.number > *last_; }
  bool IsLast(const HostFrame& frame) const { return last_ && frame.number == *last_; }

  // Called for every decoded frame in order; `chosen` says whether it is
  // output. Returns the packets now due, their timestamps moved.
  std::vector<PacketPtr> OnFrame(const HostFrame& frame, bool chosen) {
    if (!sourceStart_) sourceStart_ = frame.pts;
    std::vector<PacketPtr> due;
    if (!chosen) {
      // Packets before a frame that is not output belong to no output frame.
      if (!haveStart_) Drop(frame.pts);
      return due;
    }
    if (!haveStart_) {
      haveStart_ = true;
      start_ = frame.pts;
      offset_ = video::SubtractSaturated(frame.pts, *sourceStart_);
      Drop(frame.pts);
    }
    if (IsLast(frame)) {
      haveEnd_ = true;
      end_ = video::AddSaturated(frame.pts, std::max<int64_t>(frame.duration, 1));
    }
    while (!pending_.empty() && !haveEnd_ && Compare(*pending_.front(), frame.pts) <= 0)
      due.push_back(Shift(std::move(pending_.front()))), pending_.pop_front();
    return due;
  }

  void OnPacket(PacketPtr packet) { pending_.push_back(std::move(packet)); }

  // The packets still due at the end of the output.
  std::vector<PacketPtr> Rest() {
    std::vector<PacketPtr> due;
    for (PacketPtr& packet : pending_)
      if (haveStart_ && (!haveEnd_ || Compare(*packet, end_) < 0) && (!first_ || Compare(*packet, start_) >= 0))
        due.push_back(Shift(std::move(packet)));
    pending_.clear();
    return due;
  }

  int64_t offset() const { return offset_; }
  bool ended() const { return haveEnd_; }

 private:
  static int64_t Time(const AVPacket& packet) {
    return packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts;
  }
  // The packet's time against a video timestamp: <0, 0, >0. Packets without
  // a time go with the frame they arrive next to.
  int Compare(const AVPacket& packet, int64_t videoPts) const {
    const int64_t time = Time(packet);
    if (time == AV_NOPTS_VALUE) return 0;
    return av_compare_ts(time, StreamBase(packet), videoPts, source_.stream()->time_base);
  }
  AVRational StreamBase(const AVPacket& packet) const {
    return source_.format()->streams[packet.stream_index]->time_base;
  }
  void Drop(int64_t videoPts) {
    while (!pending_.empty() && Compare(*pending_.front(), videoPts) < 0) pending_.pop_front();
  }
  PacketPtr Shift(PacketPtr packet) {
    if (offset_ != 0) {
      const int64_t shift = av_rescale_q(offset_, source_.stream()->time_base, StreamBase(*packet));
      if (packet->pts != AV_NOPTS_VALUE) packet->pts = video::SubtractSaturated(packet->pts, shift);
      if (packet->dts != AV_NOPTS_VALUE) packet->dts = video::SubtractSaturated(packet->dts, shift);
    }
    return packet;
  }

  const FrameSource& source_;
  std::optional<int64_t> first_, last_;
  std::optional<int64_t> sourceStart_;
  bool haveStart_ = false, haveEnd_ = false;
  int64_t start_ = 0, end_ = 0, offset_ = 0;
  std::deque<PacketPtr> pending_;
};

// ---- The run --------------------------------------------------------------------

constexpr std::size_t kQueuedFrames = 4;

struct Counts {
  std::atomic<int64_t> rendered{0};
  int64_t dropped = 0, repaired = 0, resized = 0, firstResized = 0, mended = 0, firstMended = 0, refused = 0;
  // What the output loses, said once the run has succeeded: a failed run
  // says only why it failed.
  std::vector<std::string> notes;
};

// `out` is where the output is written (an image sequence's pattern in its
// staging folder), `name` what the user called it.
void Render(const std::string& in, const std::string& out, const std::string& name, OutputFile* file,
            FrameSource& source, const VideoOptions& options, const FrameRenderer& render, Counts& counts,
            std::size_t queuedFrames) {
  // The first frame before anything is written: the output takes its
  // colour description and size.
  HostFrame first;
  std::vector<PacketPtr> early;  // packets of the other streams read on the way
  if (!source.Next(&first, [&](PacketPtr packet) { early.push_back(std::move(packet)); })) {
    if (source.dropped() > 0) throw CliError(kExitInput, in + ": damaged, no frame could be decoded");
    throw CliError(kExitInput, in + ": no video frames");
  }
  const int64_t firstNumber = video::AddSaturated(source.firstNumber(), options.firstFrame.value_or(0));
  ClipWriter writer(out, name, file, source, options, firstNumber,
                    [&counts](const std::string& note) { counts.notes.push_back(note); });
  Selection selection(source, options);

  ItemQueue decoded(queuedFrames), rendered(queuedFrames), converted(queuedFrames);
  Failure failure;
  auto abort = [&] {
    decoded.Abort();
    rendered.Abort();
    converted.Abort();
  };
  StageClock readClock, renderClock, convertClock, writeClock;
  ImagePool spareImages(queuedFrames);
  const auto runStart = StageClock::Clock::now();

  // Frames to render, for the progress line: counted from the first chosen
  // one, as far as the range and the source's announced length reach.
  const int64_t known = source.ExpectedFrames();
  int64_t end = known > 0 ? known : 0;
  if (options.lastFrame) {
    const int64_t afterLast = video::AddSaturated(*options.lastFrame, 1);
    end = end > 0 ? std::min(end, afterLast) : afterLast;
  }
  const int64_t expected = std::max<int64_t>(video::SubtractSaturated(end, options.firstFrame.value_or(0)), 0);
  ClipProgress progress(options.progress, expected);

  // The stages' threads. Each body is Guarded, so nothing escapes it, and
  // nothing from here to the joins below throws: a std::thread destroyed
  // unjoined would end the process.
  std::thread reader([&] {
    readClock.Start();
    Guarded(failure, [&] {
      auto pushPackets = [&](std::vector<PacketPtr> packets) {
        for (PacketPtr& packet : packets) decoded.Push({{}, std::move(packet), nullptr});
      };
      auto keep = [&](PacketPtr packet) {
        if (writer.Copies(packet->stream_index)) selection.OnPacket(std::move(packet));
      };
      for (PacketPtr& packet : early) keep(std::move(packet));
      bool any = false, pending = true;
      for (HostFrame frame = std::move(first); !selection.ended(); pending = false) {
        if (Interrupted()) throw CliError(kExitInterrupted, "interrupted");
        if (!pending) {
          if (frame.image.width() == 0) frame.image = spareImages.Take();
          if (!source.Next(&frame, keep)) break;
        }
        if (selection.After(frame)) break;
        const bool chosen = !selection.Before(frame);
        pushPackets(selection.OnFrame(frame, chosen));
        if (!chosen) continue;
        any = true;
        frame.pts = video::SubtractSaturated(frame.pts, selection.offset());
        if (!readClock.Waiting([&] { return decoded.Push({std::move(frame), nullptr, nullptr}); })) return;
      }
      // One more frame, so that packets stored just after the last frame
      // are seen; then whatever is due.
      if (selection.ended()) {
        HostFrame next;
        source.Next(&next, keep);
      }
      pushPackets(selection.Rest());
      counts.dropped = source.dropped();
      counts.repaired = source.repaired();
      counts.resized = source.resized();
      counts.firstResized = source.firstResized();
      if (!any) {
        if (source.dropped() > 0) throw CliError(kExitInput, in + ": damaged, no frame could be decoded");
        if (options.firstFrame)
          throw CliError(kExitInput, in + ": no frame in the range " + std::to_string(*options.firstFrame) + "-" +
                                         (options.lastFrame ? std::to_string(*options.lastFrame) : ""));
        throw CliError(kExitInput, in + ": no video frames");
      }
    });
    if (failure.failed()) abort();
    decoded.Close();
    readClock.Stop();
  });

  std::thread convert, encoder;
  try {
    convert = std::thread([&] {
      convertClock.Start();
      Guarded(failure, [&] {
        for (Item item; convertClock.Waiting([&] { return rendered.Pop(&item); });) {
          if (!item.packet) {
            item.converted = writer.Convert(item.frame.image);
            // A clip's encoder needs only the converted frame: the image
            // goes back to the reader at once.
            if (item.converted) spareImages.Give(std::move(item.frame.image));
          }
          if (!convertClock.Waiting([&] { return converted.Push(std::move(item)); })) break;
        }
      });
      if (failure.failed()) abort();
      converted.Close();
      convertClock.Stop();
    });
    encoder = std::thread([&] {
      writeClock.Start();
      Guarded(failure, [&] {
        for (Item item; writeClock.Waiting([&] { return converted.Pop(&item); });) {
          if (item.packet)
            writer.CopyPacket(std::move(item.packet));
          else
          {
            writer.WriteFrame(item.frame.image, std::move(item.converted), item.frame.pts, item.frame.duration);
            if (item.frame.image.width() > 0) spareImages.Give(std::move(item.frame.image));
          }
        }
        if (!failure.failed()) writer.Finish();
        counts.mended = writer.mended();
        counts.firstMended = writer.mendedFirst();
        counts.refused = writer.refusedPackets();
      });
      if (failure.failed()) abort();
      writeClock.Stop();
    });
  } catch (...) {
    // A stage's thread could not start: stop the others, then report why.
    abort();
    reader.join();
    if (convert.joinable()) convert.join();
    throw;
  }

  // Render on this thread: the renderer is called from one thread only.
  renderClock.Start();
  Guarded(failure, [&] {
    Image output;
    for (Item item; renderClock.Waiting([&] { return decoded.Pop(&item); });) {
      if (Interrupted()) throw CliError(kExitInterrupted, "interrupted");
      if (!item.packet) {
        const Image& input = item.frame.image;
        if (output.width() != input.width() || output.height() != input.height() || output.depth() != input.depth())
          output = Image(input.width(), input.height(), input.depth(), video::kConverterSlack);
        if (const int32_t code = render(input, output); code == kErrOutOfMemory) {
          throw CliError(kExitOutOfMemory, "out of memory while rendering frame " + std::to_string(item.frame.number));
        } else if (code != 0) {
          throw CliError(kExitRenderFailed, "the effect failed on frame " + std::to_string(item.frame.number) +
                                                " with error " + std::to_string(code));
        }
        std::swap(item.frame.image, output);
        progress.Update(++counts.rendered);
      }
      if (!renderClock.Waiting([&] { return rendered.Push(std::move(item)); })) break;
    }
  });
  if (failure.failed()) abort();
  rendered.Close();
  renderClock.Stop();
  reader.join();
  convert.join();
  encoder.join();
  progress.Finish();
  if (options.verbose && !failure.failed()) {
    const double seconds = std::chrono::duration<double>(StageClock::Clock::now() - runStart).count();
    std::fprintf(stderr,
                 "huevane: %lld frames in %.2f s (%.1f fps), %zu frames in flight between stages\n"
                 "huevane:   read   %6.2f s busy (converting %.2f s), %6.2f s waiting for the render\n"
                 "huevane:   render %6.2f s busy, %6.2f s waiting for frames or the converter\n"
                 "huevane:   convert %5.2f s busy, %6.2f s waiting for frames or the encoder\n"
                 "huevane:   encode %6.2f s busy, %6.2f s waiting for frames\n",
                 static_cast<long long>(counts.rendered.load()), seconds,
                 seconds > 0 ? static_cast<double>(counts.rendered.load()) / seconds : 0.0, queuedFrames,
                 readClock.busy(), source.convertSeconds(), readClock.waiting(), renderClock.busy(),
                 renderClock.waiting(), convertClock.busy(), convertClock.waiting(), writeClock.busy(),
                 writeClock.waiting());
  }
  if (Interrupted()) failure.Set(kExitInterrupted, "interrupted");
  failure.Throw();
}

// Lower case and with the dot, because both lookups compare a lowered extension() result. ".gif"
// is absent on purpose of the lookup in IsVideoPath: a GIF input counts as a clip only when its
// content is animated, while RenderClip accepts ".gif" as an output by a test of its own.
const std::array<std::string_view, 23> kClipExtensions = {
    ".mp4", ".m4v", ".mov", ".mkv", ".webm", ".avi", ".wmv", ".asf", ".flv", ".mpg", ".mpeg", ".m2v",
    ".ts",  ".mts", ".m2ts", ".vob", ".ogv", ".3gp", ".3g2", ".mxf", ".nut", ".y4m", ".apng"};

// An animated PNG: an animation control chunk before the first image data,
// announcing more than one frame.
bool IsAnimatedPng(std::FILE* file) {
  unsigned char signature[8];
  constexpr unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (std::fread(signature, 1, 8, file) != 8 || std::memcmp(signature, kPng, 8) != 0) return false;
  // Walks the chunks by their 8-byte heads (length, then type) without reading their data. The
  // bound ends the walk on a file that has neither chunk early on; such a file counts as a still.
  for (int chunks = 0; chunks < 64; ++chunks) {
    unsigned char head[12];
    if (std::fread(head, 1, 8, file) != 8) return false;
    const uint32_t length = uint32_t{head[0]} << 24 | uint32_t{head[1]} << 16 | uint32_t{head[2]} << 8 | head[3];
    if (std::memcmp(head + 4, "IDAT", 4) == 0) return false;
    if (std::memcmp(head + 4, "acTL", 4) == 0) {
      // The frame count is the first big-endian field of the chunk's data, so four bytes are
      // enough. A count of 1 is a still, 2 or more an animation.
      if (length < 8 || std::fread(head, 1, 4, file) != 4) return false;
      return (uint32_t{head[0]} << 24 | uint32_t{head[1]} << 16 | uint32_t{head[2]} << 8 | head[3]) > 1;
    }
    // The length covers the data alone; the 4 added bytes are the checksum after it. A 13-byte
    // header chunk is thus skipped by 17 bytes, landing on the next chunk's head.
    if (std::fseek(file, static_cast<long>(length) + 4, SEEK_CUR) != 0) return false;
  }
  return false;
}

// An animated GIF: more than one frame, as the demuxer finds them.
bool IsAnimatedGif(const std::string& path) {
  const AVInputFormat* gif = av_find_input_format("gif");
  AVFormatContext* context = nullptr;
  // A failed open frees the context itself, so this return has nothing to close.
  if (!gif || avformat_open_input(&context, path.c_str(), gif, nullptr) < 0) return false;
  video::PacketPtr packet(av_packet_alloc());
  int frames = 0;
  // Counts packets without decoding them and stops at the second, so a long animation costs no
  // more than a short one. Each packet is unreferenced before the next read reuses it.
  while (packet && frames < 2 && av_read_frame(context, packet.get()) >= 0) {
    ++frames;
    av_packet_unref(packet.get());
  }
  avformat_close_input(&context);
  return frames > 1;
}

}  // namespace

// Judges by the leading bytes, not the extension, so a misnamed file is still recognised. A file
// that cannot be opened is reported as not animated, leaving the error to whoever reads it.
bool IsAnimatedImage(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return false;
  char head[6] = {};
  const bool gif = std::fread(head, 1, 6, file) == 6 &&
                   (std::memcmp(head, "GIF87a", 6) == 0 || std::memcmp(head, "GIF89a", 6) == 0);
  // The PNG check reads the signature again from the first byte, so the six bytes taken here must
  // be given back.
  std::rewind(file);
  const bool png = !gif && IsAnimatedPng(file);
  std::fclose(file);
  if (png) return true;
  if (!gif) return false;
  // This level is global to the FFmpeg libraries and stays in force after the return.
  av_log_set_level(AV_LOG_QUIET);
  return IsAnimatedGif(path);
}

// Goes from cheap to costly: the pattern and the extension are decided from the name alone, and
// the file is opened only when neither settles it.
bool IsVideoPath(const std::string& path) {
  if (video::IsSequencePattern(path)) return true;
  std::string extension = std::filesystem::path(path).extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (std::find(kClipExtensions.begin(), kClipExtensions.end(), extension) != kClipExtensions.end()) return true;
  return IsAnimatedImage(path);
}

int RenderVideo(const std::string& in, const std::string& out, const VideoOptions& options,
                const FrameRenderer& render, std::string* error) {
  std::function<void(const std::string&)> warn = options.warn;
  if (!warn) {
    warn = [](const std::string& note) {
      char line[kMaxMessageBytes + 4];
      ReadableLine(note, line, sizeof line);
      std::fprintf(stderr, "huevane: warning: %s\n", line);
    };
  }
  av_log_set_level(AV_LOG_QUIET);  // failures are reported as one line of our own
  InterruptScope interruptScope;
  try {
    if (options.firstFrame && options.lastFrame && *options.lastFrame < *options.firstFrame)
      throw CliError(kExitUsage, "the last frame comes before the first");
    // The frames go to a clip, an animated GIF or an image sequence; one
    // image file cannot hold them.
    if (!video::IsSequencePattern(out)) {
      std::string extension = std::filesystem::path(out).extension().string();
      std::transform(extension.begin(), extension.end(), extension.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      const bool clip = extension == ".gif" ||
                        std::find(kClipExtensions.begin(), kClipExtensions.end(), extension) != kClipExtensions.end();
      const bool image = !clip && !extension.empty() && OIIO::ImageOutput::create(out) != nullptr;
      if (!clip) OIIO::geterror();  // clears the message a failed lookup leaves
      if (image) {
        const std::string stem = (std::filesystem::path(out).parent_path() /
                                  std::filesystem::path(out).stem()).string();
        throw CliError(kExitUsage, "cannot write " + out + ": one image cannot hold the frames of " + in +
                                       "; name a clip (" + stem + ".mp4) or an image sequence (" + stem + ".%04d" +
                                       extension + ")");
      }
    }
    // A sequence into a sequence: a run of still renders.
    if (video::IsSequencePattern(in) && video::IsSequencePattern(out)) {
      RenderImageSequence(in, out, options, render, Interrupted, warn);
      return kExitOk;
    }
    std::optional<AVRational> frameRate;
    if (options.frameRate) frameRate = AVRational{options.frameRate->first, options.frameRate->second};
    FrameSource source(in, std::nullopt, options.depth, Interrupted, frameRate, options.threads);
    if (source.width() > kMaxSide || source.height() > kMaxSide ||
        int64_t{source.width()} * source.height() > kMaxPixels)
      throw CliError(kExitTooLarge, in + ": frames of " + std::to_string(source.width()) + "x" +
                                        std::to_string(source.height()) + " are above the size limit");
    const std::size_t queued =
        ClipFramesInFlight(in, source.width(), source.height(), source.depth(), source.sourceFormat(), kQueuedFrames,
                           options.memoryBudget > 0 ? options.memoryBudget : DefaultMemoryBudget());
    Counts counts;
    if (video::IsSequencePattern(out)) {
      SequenceStaging staging(out);
      Render(in, staging.pattern(), out, nullptr, source, options, render, counts, queued);
      staging.Commit();
    } else {
      OutputSet outputs;
      OutputFile& file = outputs.Add(out);
      Render(in, out, out, &file, source, options, render, counts, queued);
      outputs.Commit();
    }
    for (const std::string& note : counts.notes) warn(note);
    auto frames = [](int64_t n) { return std::to_string(n) + (n == 1 ? " frame" : " frames"); };
    if (counts.dropped > 0) warn(in + ": damaged, " + frames(counts.dropped) + " dropped");
    if (counts.repaired > 0) warn(in + ": damaged, " + frames(counts.repaired) + " kept as the decoder repaired them");
    if (counts.resized > 0)
      warn(in + ": " + frames(counts.resized) + " of another size (the first is frame " +
           std::to_string(counts.firstResized) + ") scaled to the first frame's " + std::to_string(source.width()) +
           "x" + std::to_string(source.height()));
    if (counts.mended > 0)
      warn(in + ": timestamps go back or repeat " + (counts.mended == 1 ? "once" : std::to_string(counts.mended) + " times") +
           " (first at output frame " + std::to_string(counts.firstMended) +
           "): the frames after moved on to keep them increasing");
    if (counts.refused > 0)
      warn(in + ": " + std::to_string(counts.refused) + " audio or subtitle packets with broken timestamps left out");
    return kExitOk;
  } catch (...) {
    const FailureReport failure = CurrentFailure();
    if (error) *error = failure.message;
    return failure.code;
  }
}

}  // namespace huevane::cli
