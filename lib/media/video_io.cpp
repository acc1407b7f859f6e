#include "media/video_io.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "base/error.h"
#include "media/clip_format.h"
#include "media/image_io.h"
#include "media/memory_budget.h"

namespace huevane::media::video {
namespace {

using runtime::Depth;
using runtime::Image;

// The parts of a sequence pattern: prefix, minimum digits, suffix.
struct Pattern {
  std::string prefix, suffix;
  int width = 0;
};

// The first "%d", "%Nd" or "%0Nd" (N from 1 to 99, no leading zero) in the
// name.
std::optional<Pattern> ParsePattern(const std::string& fileName) {
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  for (std::size_t at = fileName.find('%'); at != std::string::npos;
       at = fileName.find('%', at + 1)) {
    std::size_t end = at + 1;
    if (end < fileName.size() && fileName[end] == '0' && end + 1 < fileName.size() &&
        fileName[end + 1] >= '1' && fileName[end + 1] <= '9') {
      ++end;
    }
    std::size_t digits = end;
    if (digits < fileName.size() && fileName[digits] >= '1' && fileName[digits] <= '9') {
      ++digits;
      if (digits < fileName.size() && isDigit(fileName[digits])) ++digits;
    }
    if (digits == end && end != at + 1) continue;  // "%0" without a width
    if (digits >= fileName.size() || fileName[digits] != 'd') continue;
    Pattern pattern{fileName.substr(0, at), fileName.substr(digits + 1), 0};
    if (digits > end) pattern.width = std::stoi(fileName.substr(end, digits - end));
    // A second number in the name is not a pattern the readers understand.
    if (pattern.prefix.find('%') != std::string::npos ||
        pattern.suffix.find('%') != std::string::npos) {
      return std::nullopt;
    }
    return pattern;
  }
  return std::nullopt;
}

// A video packet's place in presentation order, as PlanClip reads it: its
// presentation time, else its decoding time, else its place in the file.
int64_t ShownTime(const AVPacket& packet, int64_t place) {
  return packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts != AV_NOPTS_VALUE ? packet.dts : place;
}

Error InputError(const std::string& path, const std::string& what) {
  return Error(ErrorKind::kInput, path + ": " + what);
}

}  // namespace

int InterruptCallback(void* opaque) {
  auto interrupted = reinterpret_cast<InterruptFunc*>(opaque);
  return *interrupted && (*interrupted)() ? 1 : 0;
}

std::string AvError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

std::string PrintfPattern(const std::string& text) {
  const std::filesystem::path path(text);
  const std::string name = path.filename().string();
  if (name.find('%') != std::string::npos) return text;
  const std::size_t at = name.find_first_of("#@");
  if (at == std::string::npos) return text;
  const std::size_t end = name.find_first_not_of(name[at], at);
  const std::size_t run = (end == std::string::npos ? name.size() : end) - at;
  const std::string rest = name.substr(at + run);
  if (rest.find_first_of("#@") != std::string::npos) return text;  // two numbers: not a pattern
  const std::string number = run == 1 ? "%d" : "%0" + std::to_string(run) + "d";
  return (path.parent_path() / (name.substr(0, at) + number + rest)).string();
}

bool IsSequencePattern(const std::string& path) {
  return ParsePattern(std::filesystem::path(PrintfPattern(path)).filename().string()).has_value();
}

std::string SequenceFileName(const std::string& pattern, int64_t number) {
  const std::filesystem::path path(PrintfPattern(pattern));
  const auto parts = ParsePattern(path.filename().string());
  if (!parts) return pattern;
  std::string digits = std::to_string(number);
  if (static_cast<int>(digits.size()) < parts->width) digits.insert(0, parts->width - digits.size(), '0');
  return (path.parent_path() / (parts->prefix + digits + parts->suffix)).string();
}

std::vector<int64_t> SequenceNumbers(const std::string& pattern) {
  const std::filesystem::path path(PrintfPattern(pattern));
  const auto parts = ParsePattern(path.filename().string());
  if (!parts) return {};
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ec;
  std::vector<int64_t> numbers;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() <= parts->prefix.size() + parts->suffix.size() || !name.starts_with(parts->prefix) ||
        !name.ends_with(parts->suffix))
      continue;
    const std::string digits =
        name.substr(parts->prefix.size(), name.size() - parts->prefix.size() - parts->suffix.size());
    if (digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    // %04d writes at least four digits, and more only without a leading zero.
    if (static_cast<int>(digits.size()) < parts->width) continue;
    if (static_cast<int>(digits.size()) > std::max(parts->width, 1) && digits[0] == '0') continue;
    numbers.push_back(std::stoll(digits));
  }
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  return numbers;
}

bool IsFullRange(AVPixelFormat format, AVColorRange range) {
  // The old full-range formats, which carry their range in their name.
  constexpr AVPixelFormat kFullRange[] = {AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_YUVJ444P,
                                          AV_PIX_FMT_YUVJ440P, AV_PIX_FMT_YUVJ411P};
  return range == AVCOL_RANGE_JPEG || std::find(std::begin(kFullRange), std::end(kFullRange), format) !=
                                          std::end(kFullRange);
}

FrameSource::FrameSource(const std::string& path, std::optional<int64_t> firstNumber,
                         std::optional<Depth> depth, InterruptFunc interrupted, std::optional<AVRational> frameRate,
                         int threads)
    : path_(PrintfPattern(path)), frame_(av_frame_alloc()), packet_(av_packet_alloc()) {
  if (!frame_ || !packet_) throw Error(ErrorKind::kOutOfMemory, "out of memory");
  interrupted_ = interrupted;
  if (IsSequencePattern(path)) {
    OpenSequence(firstNumber, depth, frameRate.value_or(AVRational{25, 1}));
    return;
  }
  Open(nullptr, nullptr, depth, threads, 0);
}

void FrameSource::OpenSequence(std::optional<int64_t> firstNumber, std::optional<Depth> depth, AVRational rate) {
  // Every frame is read as a still is read, through the image reader.
  sequence_ = true;
  std::vector<int64_t> numbers = SequenceNumbers(path_);
  if (firstNumber) std::erase_if(numbers, [&](int64_t n) { return n < *firstNumber; });
  if (numbers.empty()) throw InputError(path_, "no file matches the pattern");
  firstNumber_ = numbers.front();
  lastNumber_ = numbers.back();
  if (rate.num <= 0 || rate.den <= 0) throw InputError(path_, "no frame rate");
  FileImage first = ReadImageFile(SequenceFileName(path_, firstNumber_), {0, depth, false});
  width_ = first.width();
  height_ = first.height();
  depth_ = depth ? *depth : first.NaturalDepth();
  hasAlpha_ = first.hasAlpha;
  frameFormat_ = depth_ == Depth::k16 ? (hasAlpha_ ? AV_PIX_FMT_RGBA64 : AV_PIX_FMT_RGB48)
                                      : (hasAlpha_ ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24);
  colorSpace_ = AVCOL_SPC_RGB;
  colorRange_ = AVCOL_RANGE_JPEG;
  pendingFile_ = std::move(first);

  // A demuxer's description of the sequence, as clips have: one video
  // stream timed by the frame rate.
  input_.reset(avformat_alloc_context());
  if (!input_) throw Error(ErrorKind::kOutOfMemory, "out of memory");
  stream_ = avformat_new_stream(input_.get(), nullptr);
  if (!stream_) throw Error(ErrorKind::kOutOfMemory, "out of memory");
  stream_->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  stream_->codecpar->width = width_;
  stream_->codecpar->height = height_;
  stream_->codecpar->format = frameFormat_;
  stream_->time_base = av_inv_q(rate);
  stream_->avg_frame_rate = stream_->r_frame_rate = rate;
  stream_->nb_frames = SubtractSaturated(lastNumber_, firstNumber_) + 1;
}

FrameSource::FrameSource(const CustomInput& input, std::optional<Depth> depth)
    : path_(input.name), frame_(av_frame_alloc()), packet_(av_packet_alloc()) {
  if (!frame_ || !packet_) throw Error(ErrorKind::kOutOfMemory, "out of memory");
  if (!input.io) throw Error(ErrorKind::kInternal, "a custom input without an I/O context");
  Open(input.io, nullptr, depth, input.threads, input.maxPixels);
}

void FrameSource::Open(AVIOContext* io, AVDictionary** options, std::optional<Depth> depth, int threads,
                       int64_t maxPixels) {
  const std::string& path = path_;
  AVFormatContext* input = avformat_alloc_context();
  if (!input) throw Error(ErrorKind::kOutOfMemory, "out of memory");
  input->interrupt_callback = {InterruptCallback, &interrupted_};
  if (io) {
    input->pb = io;
    input->flags |= AVFMT_FLAG_CUSTOM_IO;
  }
  // On failure avformat_open_input frees the context (but not a custom pb).
  const int opened = avformat_open_input(&input, io ? "" : path.c_str(), nullptr, options);
  if (opened < 0) {
    if (!io && std::filesystem::is_directory(path)) throw InputError(path, "is a folder");
    throw InputError(path, opened == AVERROR_INVALIDDATA ? "not a video (no known format)" : AvError(opened));
  }
  input_.reset(input);
  if (const int found = avformat_find_stream_info(input, nullptr); found < 0)
    throw InputError(path, "cannot read its streams: " + AvError(found));

  const AVCodec* codec = nullptr;
  const int index = av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (index < 0 || static_cast<unsigned>(index) >= input->nb_streams || !codec) {
    // A video stream whose codec no decoder here knows, or none at all.
    for (unsigned i = 0; i < input->nb_streams; ++i) {
      const AVCodecParameters* parameters = input->streams[i]->codecpar;
      if (!parameters || parameters->codec_type != AVMEDIA_TYPE_VIDEO) continue;
      // An unknown codec is named by the file's own tag for it.
      char tag[AV_FOURCC_MAX_STRING_SIZE] = {};
      const char* name = parameters->codec_id != AV_CODEC_ID_NONE || parameters->codec_tag == 0
                             ? avcodec_get_name(parameters->codec_id)
                             : av_fourcc_make_string(tag, parameters->codec_tag);
      throw InputError(path, std::string("no decoder for its video stream (") + name + ")");
    }
    throw InputError(path, "not a video (no video stream)");
  }
  stream_ = input->streams[index];
  // VP8 and VP9 keep alpha in side data that only libvpx's decoders read.
  if (const AVDictionaryEntry* alpha = av_dict_get(stream_->metadata, "alpha_mode", nullptr, 0);
      alpha && std::strcmp(alpha->value, "1") == 0) {
    const char* name = codec->id == AV_CODEC_ID_VP9 ? "libvpx-vp9" : codec->id == AV_CODEC_ID_VP8 ? "libvpx" : nullptr;
    if (const AVCodec* withAlpha = name ? avcodec_find_decoder_by_name(name) : nullptr) codec = withAlpha;
  }
  const AVCodecParameters* parameters = stream_->codecpar;
  if (!parameters) throw InputError(path, "its video stream has no parameters");
  if (parameters->width <= 0 || parameters->height <= 0) throw InputError(path, "its video has no frame size");
  if (stream_->time_base.num <= 0 || stream_->time_base.den <= 0)
    throw InputError(path, "its video stream has no time base");
  decoder_.reset(avcodec_alloc_context3(codec));
  if (!decoder_) throw Error(ErrorKind::kOutOfMemory, "out of memory");
  if (const int copied = avcodec_parameters_to_context(decoder_.get(), parameters); copied < 0) {
    if (copied == AVERROR(ENOMEM)) throw Error(ErrorKind::kOutOfMemory, "out of memory");
    throw InputError(path, "cannot decode its video: " + AvError(copied));
  }
  decoder_->pkt_timebase = stream_->time_base;
  // Every frame's memory is asked for through GetBuffer, which checks its
  // size before anything is allocated for it.
  decoder_->opaque = this;
  decoder_->get_buffer2 = &FrameSource::GetBuffer;
  announcedWidth_ = parameters->width;
  announcedHeight_ = parameters->height;
  decoder_->thread_count = threads;  // 0: as many as the decoder finds useful
  threads_ = threads;
  // A frame above the size limit is refused by the decoder before it
  // allocates it: a damaged packet can claim any size.
  decoder_->max_pixels = maxPixels > 0 ? maxPixels : kMaxPixels;
  if (const int open = avcodec_open2(decoder_.get(), codec, nullptr); open < 0) {
    // A decoder that cannot start its threads, or allocate its tables,
    // says so with these codes: the file is not at fault.
    if (open == AVERROR(EAGAIN) || open == AVERROR(ENOMEM))
      throw Error(ErrorKind::kOutOfMemory, "out of memory: cannot start the " + std::string(codec->name) +
                                               " decoder for " + path + ": " + AvError(open));
    throw InputError(path, std::string("cannot decode its video (") + codec->name + "): " + AvError(open));
  }

  width_ = parameters->width;
  height_ = parameters->height;
  const AVPixFmtDescriptor* format = av_pix_fmt_desc_get(sourceFormat());
  hasAlpha_ = format && (format->flags & AV_PIX_FMT_FLAG_ALPHA);
  const bool deep = format && format->comp[0].depth > 8;
  depth_ = depth ? *depth : deep ? Depth::k16 : Depth::k8;
}

FrameSource::~FrameSource() = default;

AVPixelFormat FrameSource::sourceFormat() const {
  if (!decoder_) return frameFormat_;
  if (decoder_->pix_fmt != AV_PIX_FMT_NONE) return decoder_->pix_fmt;
  return static_cast<AVPixelFormat>(stream_->codecpar->format);
}

int64_t FrameSource::ExpectedFrames() const {
  if (stream_->nb_frames > 0) return stream_->nb_frames;
  const AVRational rate = av_guess_frame_rate(input_.get(), stream_, nullptr);
  if (input_->duration > 0 && rate.num > 0)
    return av_rescale_q(input_->duration, AV_TIME_BASE_Q, av_inv_q(rate));
  return 0;
}

void FrameSource::LimitMemory(int64_t budget, std::size_t queued) {
  budget_ = budget;
  budgetQueued_ = queued;
}

int FrameSource::GetBuffer(AVCodecContext* decoder, AVFrame* frame, int flags) {
  auto* source = static_cast<FrameSource*>(decoder->opaque);
  if (source && decoder->codec_type == AVMEDIA_TYPE_VIDEO &&
      !source->FrameFits(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format))) {
    source->oversized_.fetch_add(1, std::memory_order_relaxed);
    // Damaged data, which the decoder reports as the frame's failure.
    return AVERROR_INVALIDDATA;
  }
  return avcodec_default_get_buffer2(decoder, frame, flags);
}

bool FrameSource::FrameFits(int width, int height, AVPixelFormat format) const {
  // The stream's own size was checked against the budget before the run;
  // decoders ask for their coded size, rounded up to whole blocks of up to
  // 64 pixels. The decoder has checked the frame against the size limit.
  constexpr int64_t kBlock = 64;
  const auto within = [](int64_t side, int64_t announced) { return side <= (announced + kBlock - 1) / kBlock * kBlock; };
  if (budget_ <= 0 || (within(width, announcedWidth_) && within(height, announcedHeight_))) return true;
  return ClipBytes(width, height, depth_, format, budgetQueued_) <= budget_;
}

void FrameSource::Counted(const AVPacket& packet) {
  if (packet.stream_index < 0 || static_cast<unsigned>(packet.stream_index) >= input_->nb_streams) return;
  const AVStream* stream = input_->streams[packet.stream_index];
  const int64_t time = packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts;
  const int64_t end = time != AV_NOPTS_VALUE ? AddSaturated(time, std::max<int64_t>(packet.duration, 0)) : 0;
  if (stream == stream_) {
    ++videoPackets_;
    if (time != AV_NOPTS_VALUE) videoEnd_ = videoEnd_ ? std::max(*videoEnd_, end) : end;
  }
  if (time == AV_NOPTS_VALUE || stream->time_base.num <= 0 || stream->time_base.den <= 0) return;
  const int64_t micro = av_rescale_q(end, stream->time_base, AV_TIME_BASE_Q);
  readEnd_ = readEnd_ ? std::max(*readEnd_, micro) : micro;
}

std::string FrameSource::Shortfall() const {
  if (sequence_ || !reachedEnd_ || !input_ || !input_->iformat) return {};
  // QuickTime's index lists every frame, those an edit leaves out too: its
  // count is exact. Other containers' counts may be estimates, or count
  // the empty frames AVI fills gaps with.
  const auto missingFrames = [](int64_t missing, int64_t announced) {
    return "cut short: " + std::to_string(missing) + " of the " + std::to_string(announced) + " frames " +
           "its container announces " + (missing == 1 ? "is" : "are") + " missing";
  };
  const std::string_view demuxer = input_->iformat->name;
  if (demuxer.starts_with("mov,") && stream_->nb_frames > 0) {
    const int64_t announced = stream_->nb_frames;
    if (videoPackets_ >= announced) return {};
    return missingFrames(announced - videoPackets_, announced);
  }
  // AVI's header counts the frames, empty ones too, and the demuxer times
  // each frame by its place: the last one read says how far the file goes.
  // (Its durations, without the index at the file's end, are the demuxer's
  // guesses from what it found.) One frame of slack, for a muxer that
  // counted one more than it wrote.
  if (demuxer == "avi") {
    const int64_t announced = stream_->nb_frames;
    const int64_t start = stream_->start_time != AV_NOPTS_VALUE ? stream_->start_time : 0;
    const int64_t read = std::clamp<int64_t>(SubtractSaturated(videoEnd_.value_or(start), start), 0, announced);
    if (announced <= 0 || AddSaturated(read, 1) >= announced) return {};
    return missingFrames(announced - read, announced);
  }
  // Else a duration the container's header gives, rather than one
  // estimated from the file's last packets or its bit rate: the video
  // stream's own where the header has one, else the file's, against the
  // end of every stream read.
  if (input_->duration_estimation_method != AVFMT_DURATION_FROM_STREAM) return {};
  int64_t start = 0, announced = 0, read = 0;
  const auto micro = [&](int64_t t) { return av_rescale_q(t, stream_->time_base, AV_TIME_BASE_Q); };
  if (stream_->duration != AV_NOPTS_VALUE && stream_->duration > 0) {
    start = stream_->start_time != AV_NOPTS_VALUE ? micro(stream_->start_time) : 0;
    announced = micro(stream_->duration);
    read = videoEnd_ ? micro(*videoEnd_) : start;
  } else if (input_->duration != AV_NOPTS_VALUE && input_->duration > 0) {
    start = input_->start_time != AV_NOPTS_VALUE ? input_->start_time : 0;
    announced = input_->duration;
    read = readEnd_.value_or(start);
  } else {
    return {};
  }
  read = std::clamp<int64_t>(SubtractSaturated(read, start), 0, announced);
  // Two frames of slack, at least 0.1 s: a last frame without a duration,
  // times rounded to the container's clock, a last frame that ends short.
  AVRational rate = stream_->avg_frame_rate;
  if (rate.num <= 0 || rate.den <= 0) rate = av_guess_frame_rate(input_.get(), stream_, nullptr);
  const int64_t frame = rate.num > 0 && rate.den > 0 ? av_rescale_q(1, av_inv_q(rate), AV_TIME_BASE_Q) : 0;
  if (announced - read <= std::max<int64_t>(2 * frame, 100000)) return {};
  const auto seconds = [](int64_t us) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", static_cast<double>(us) / 1e6);
    return std::string(text);
  };
  return "cut short: it ends at " + seconds(read) + " of the " + seconds(announced) + " its container announces";
}

bool FrameSource::NextFile(HostFrame* out) {
  const int64_t number = AddSaturated(firstNumber_, decoded_);
  if (number > lastNumber_) return false;
  if (interrupted_ && interrupted_()) throw Error(ErrorKind::kInterrupted, "interrupted");
  const std::string name = SequenceFileName(path_, number);
  FileImage file;
  if (pendingFile_) {
    file = std::move(*pendingFile_);
    pendingFile_.reset();
  } else {
    std::error_code error;
    if (!std::filesystem::exists(name, error)) throw InputError(name, "missing from the sequence");
    file = ReadImageFile(name, {0, depth_, false});
  }
  if (file.width() != width_ || file.height() != height_)
    throw InputError(name, std::to_string(file.width()) + "x" + std::to_string(file.height()) +
                               ", unlike the sequence's first frame (" + std::to_string(width_) + "x" +
                               std::to_string(height_) + ")");
  const Image host = ToHostImage(file, depth_);
  if (out->image.width() != width_ || out->image.height() != height_ || out->image.depth() != depth_)
    out->image = Image(width_, height_, depth_, kConverterSlack);
  const std::size_t rowBytes = static_cast<std::size_t>(width_) * (depth_ == Depth::k16 ? sizeof(Pixel16) : sizeof(Pixel8));
  for (int y = 0; y < height_; ++y) {
    if (depth_ == Depth::k16)
      std::memcpy(out->image.Row16(y), host.Row16(y), rowBytes);
    else
      std::memcpy(out->image.Row8(y), host.Row8(y), rowBytes);
  }
  out->pts = decoded_;
  out->duration = 1;
  out->number = decoded_++;
  return true;
}

bool FrameSource::Next(HostFrame* out, const std::function<void(PacketPtr)>& other) {
  if (sequence_) return NextFile(out);
  AVCodecContext* decoder = decoder_.get();
  for (;;) {
    const int received = avcodec_receive_frame(decoder, frame_.get());
    if (received == 0) {
      AVFrame& frame = *frame_;
      if ((frame.flags & AV_FRAME_FLAG_CORRUPT) || frame.decode_error_flags) ++repaired_;
      if (decoded_ == 0 && frame.width > 0 && frame.height > 0 &&
          int64_t{frame.width} * frame.height <= int64_t{width_} * height_) {
        // Every frame comes out at the first frame's size.
        width_ = frame.width;
        height_ = frame.height;
      } else if (frame.width != width_ || frame.height != height_) {
        if (resized_++ == 0) firstResized_ = decoded_;
      }
      int64_t pts = frame.best_effort_timestamp;
      if (pts == AV_NOPTS_VALUE) pts = nextPts_;
      const int64_t duration = frame.pkt_duration > 0 ? frame.pkt_duration : 0;
      nextPts_ = AddSaturated(pts, duration > 0 ? duration : 1);
      if (out->image.width() != width_ || out->image.height() != height_ || out->image.depth() != depth_)
        out->image = Image(width_, height_, depth_, kConverterSlack);
      ToHost(frame, out->image);
      out->pts = pts;
      out->duration = duration;
      out->number = decoded_++;
      failedInARow_ = 0;
      if (keepDecoded_) {
        if (!out->decoded) out->decoded.reset(av_frame_alloc());
        if (!out->decoded) throw Error(ErrorKind::kOutOfMemory, "out of memory");
        av_frame_unref(out->decoded.get());
        av_frame_move_ref(out->decoded.get(), &frame);
        out->space = colorSpace_;
        out->range = colorRange_;
      } else {
        out->decoded.reset();
        av_frame_unref(&frame);
      }
      return true;
    }
    if (received == AVERROR_EOF) return false;
    if (received != AVERROR(EAGAIN)) {
      // A frame the decoder could not produce; with frame threads the error
      // of a damaged packet surfaces here rather than when it is sent. A
      // decoder that only repeats its error is done.
      ++dropped_;
      if (++failedInARow_ > 64) return false;
      if (flushing_) continue;
    } else if (flushing_) {
      return false;
    }

    // Packets a skip has let through go to the decoder before more are read.
    if (!ready_.empty()) {
      const PacketPtr packet = std::move(ready_.front());
      ready_.pop_front();
      const int sent = avcodec_send_packet(decoder, packet.get());
      if (sent == AVERROR(ENOMEM)) throw Error(ErrorKind::kOutOfMemory, "out of memory");
      if (sent < 0 && sent != AVERROR(EAGAIN)) ++dropped_;
      continue;
    }
    if (ended_) {
      flushing_ = true;
      avcodec_send_packet(decoder, nullptr);
      continue;
    }

    const int read = av_read_frame(input_.get(), packet_.get());
    if (read == AVERROR_EOF) {
      reachedEnd_ = true;
      ended_ = true;
      if (skipTo_) Skipping(nullptr, true);
      continue;
    }
    if (read == AVERROR_EXIT) throw Error(ErrorKind::kInterrupted, "interrupted");
    if (read < 0) throw InputError(path_, "cannot read: " + AvError(read));
    Counted(*packet_);
    if (packet_->stream_index != stream_->index) {
      if (other) {
        PacketPtr copy(av_packet_alloc());
        if (!copy) throw Error(ErrorKind::kOutOfMemory, "out of memory");
        av_packet_move_ref(copy.get(), packet_.get());
        other(std::move(copy));
      }
      av_packet_unref(packet_.get());
      continue;
    }
    if (skipTo_) {
      PacketPtr copy(av_packet_alloc());
      if (!copy) throw Error(ErrorKind::kOutOfMemory, "out of memory");
      av_packet_move_ref(copy.get(), packet_.get());
      Skipping(std::move(copy), false);
      continue;
    }
    highestTime_ = std::max(highestTime_, ShownTime(*packet_, videoPackets_ - 1));
    if ((packet_->flags & AV_PKT_FLAG_DISCARD) == 0) ++shownPackets_;
    const int sent = avcodec_send_packet(decoder, packet_.get());
    av_packet_unref(packet_.get());
    if (sent == AVERROR(ENOMEM)) throw Error(ErrorKind::kOutOfMemory, "out of memory");
    if (sent < 0 && sent != AVERROR(EAGAIN)) ++dropped_;
  }
}

void FrameSource::SkipTo(int64_t number) {
  // Frames already sent to the decoder, or a sequence's files, come as
  // they are.
  if (sequence_ || number <= shownPackets_) return;
  skipTo_ = number;
}

void FrameSource::Skipping(PacketPtr packet, bool end) {
  // Decoding starts at the candidate key frame: what the decoder holds is
  // dropped, and the frames come from the candidate on.
  const auto start = [&] {
    kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(candidateAt_));
    avcodec_flush_buffers(decoder_.get());
    decoded_ = candidate_->number;
    nextPts_ = candidate_->time;
    failedInARow_ = 0;
    base_ = candidate_;
    candidate_.reset();
    candidateAt_ = 0;
  };
  // The packets kept go to the decoder after the frames it already has.
  const auto release = [&] {
    for (PacketPtr& kept : kept_) ready_.push_back(std::move(kept));
    kept_.clear();
  };
  if (packet) {
    const int64_t time = ShownTime(*packet, videoPackets_ - 1);
    const bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
    const bool shown = (packet->flags & AV_PKT_FLAG_DISCARD) == 0;
    if (candidate_) {
      if (time <= candidate_->time) {
        // A frame after it is shown before it (an open GOP's leading
        // frame): decoding cannot start there, and goes on from where it
        // would have.
        candidate_.reset();
        if (!base_) release();
      } else if (key || ++candidateFollowers_ >= kReorderWindow) {
        // Every frame up to the next key frame (or within any decoder's
        // reordering) is shown after it.
        start();
      }
    }
    if (key && shown && !candidate_ && highestTime_ < time && shownPackets_ <= *skipTo_) {
      candidate_ = SkipStart{shownPackets_, time};
      candidateAt_ = kept_.size();
      candidateFollowers_ = 0;
    }
    kept_.push_back(std::move(packet));
    highestTime_ = std::max(highestTime_, time);
    if (shown) ++shownPackets_;
    // Until a key frame is chosen, the decoder goes on from where it is.
    if (!base_ && !candidate_) release();
    // Until no later key frame can start at or before the wanted frame,
    // and the last that may has been seen through.
    if (shownPackets_ <= *skipTo_ || candidate_) return;
  } else if (end && candidate_) {
    start();
  }
  release();
  base_.reset();
  skipTo_.reset();
}

void FrameSource::ToHost(const AVFrame& frame, Image& image) {
  const auto started = std::chrono::steady_clock::now();
  struct Timed {
    std::chrono::steady_clock::time_point started;
    double& seconds;
    ~Timed() { seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); }
  } timed{started, convertSeconds_};
  const auto format = static_cast<AVPixelFormat>(frame.format);
  const bool wide = depth_ == Depth::k16;
  // Decode with the frame's own matrix and range (else the stream's, else
  // the usual ones for its size), into full-range RGB.
  frameFormat_ = format;
  const AVCodecParameters& tags = *stream_->codecpar;
  const AVPixFmtDescriptor* described = av_pix_fmt_desc_get(format);
  const bool rgb = described && (described->flags & AV_PIX_FMT_FLAG_RGB);
  AVColorRange tagged = KnownValue(frame.color_range, AVCOL_RANGE_NB, AVCOL_RANGE_UNSPECIFIED);
  if (tagged == AVCOL_RANGE_UNSPECIFIED) tagged = KnownValue(tags.color_range, AVCOL_RANGE_NB, AVCOL_RANGE_UNSPECIFIED);
  const bool full = stated_.range ? *stated_.range == AVCOL_RANGE_JPEG : IsFullRange(format, tagged);
  const AVColorRange range = rgb || full ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
  AVColorSpace space = KnownValue(frame.colorspace, AVCOL_SPC_NB, AVCOL_SPC_UNSPECIFIED);
  if (space == AVCOL_SPC_UNSPECIFIED || space == AVCOL_SPC_RESERVED)
    space = KnownValue(tags.color_space, AVCOL_SPC_NB, AVCOL_SPC_UNSPECIFIED);
  if (stated_.matrix) space = *stated_.matrix;
  matrixGuessed_ = !rgb && (space == AVCOL_SPC_UNSPECIFIED || space == AVCOL_SPC_RESERVED);
  if (matrixGuessed_) space = GuessColorSpace(width_, height_);
  if (rgb) space = AVCOL_SPC_RGB;
  colorPrimaries_ = KnownValue(frame.color_primaries, AVCOL_PRI_NB, AVCOL_PRI_UNSPECIFIED);
  if (colorPrimaries_ == AVCOL_PRI_UNSPECIFIED)
    colorPrimaries_ = KnownValue(tags.color_primaries, AVCOL_PRI_NB, AVCOL_PRI_UNSPECIFIED);
  if (stated_.primaries) colorPrimaries_ = *stated_.primaries;
  colorTransfer_ = KnownValue(frame.color_trc, AVCOL_TRC_NB, AVCOL_TRC_UNSPECIFIED);
  if (colorTransfer_ == AVCOL_TRC_UNSPECIFIED)
    colorTransfer_ = KnownValue(tags.color_trc, AVCOL_TRC_NB, AVCOL_TRC_UNSPECIFIED);
  if (stated_.transfer) colorTransfer_ = *stated_.transfer;
  chromaLocation_ = KnownValue(frame.chroma_location, AVCHROMA_LOC_NB, AVCHROMA_LOC_UNSPECIFIED);
  if (chromaLocation_ == AVCHROMA_LOC_UNSPECIFIED)
    chromaLocation_ = KnownValue(tags.chroma_location, AVCHROMA_LOC_NB, AVCHROMA_LOC_UNSPECIFIED);
  const ChromaSiting siting = SitingOf(chromaLocation_);
  colorSpace_ = space;
  colorRange_ = range;
  const ConversionColours colours{.sourceMatrix = sws_getCoefficients(colorSpace_),
                                  .sourceFull = range == AVCOL_RANGE_JPEG,
                                  .destinationMatrix = nullptr,
                                  .destinationFull = true};
  if (!converter_) converter_ = std::make_unique<FrameConverter>(threads_);
  // The common planar YUV formats convert straight into the host's layout,
  // in bands of rows on the converter's threads.
  if (const std::optional<YuvLayout> layout = LayoutOf(format);
      layout && frame.width == width_ && frame.height == height_) {
    if (!yuv_ || yuv_->layout() != *layout || yuv_->space() != colorSpace_ ||
        yuv_->fullRange() != (range == AVCOL_RANGE_JPEG) || yuv_->depth() != depth_ || yuv_->siting() != siting)
      yuv_.emplace(*layout, colorSpace_, range == AVCOL_RANGE_JPEG, depth_, siting);
    const YuvPlanes planes{{frame.data[0], frame.data[1], frame.data[2]},
                           {frame.linesize[0], frame.linesize[1], frame.linesize[2]}};
    converter_->ForRows(height_, [&](int first, int end) { yuv_->ToHost(planes, image, first, end); });
    return;
  }
  // Other YUV without alpha goes to planar RGB, which swscale converts several
  // times faster than to packed RGB and to the same values; the planes are
  // then packed into the host's layout here. Other sources (RGB, grey,
  // palettes, alpha) convert to packed RGB directly.
  const bool planar = described && !(described->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_ALPHA |
                                                         AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BAYER |
                                                         AV_PIX_FMT_FLAG_HWACCEL)) &&
                      described->nb_components == 3;
  const AVPixelFormat target = planar ? (wide ? AV_PIX_FMT_GBRP16 : AV_PIX_FMT_GBRP)
                                      : (wide ? AV_PIX_FMT_RGBA64 : AV_PIX_FMT_ARGB);
  if (!converter_->Configure(frame.width, frame.height, format, width_, height_, target,
                             SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, colours))
    throw InputError(path_, std::string("cannot convert its ") +
                                (av_get_pix_fmt_name(format) ? av_get_pix_fmt_name(format) : "?") + " frames");
  auto convert = [&](uint8_t* const planes[4], const int strides[4]) {
    if (!converter_->Convert(frame.data, frame.linesize, planes, strides))
      throw Error(ErrorKind::kOutOfMemory, "out of memory");
  };

  if (planar) {
    const std::size_t sampleBytes = wide ? 2 : 1;
    // Every row with the converter's slack after it: the converter's
    // threads write neighbouring rows at once.
    const std::size_t stride = (static_cast<std::size_t>(width_) * sampleBytes + kConverterSlack + 63) / 64 * 64;
    const std::size_t planeBytes = stride * height_;
    planes_.resize(planeBytes * 3 + kConverterSlack);
    uint8_t* planes[4] = {planes_.data(), planes_.data() + planeBytes, planes_.data() + 2 * planeBytes};
    int strides[4] = {static_cast<int>(stride), static_cast<int>(stride), static_cast<int>(stride)};
    convert(planes, strides);
    converter_->ForRows(height_, [&](int first, int end) {
      for (int y = first; y < end; ++y) {
        const std::size_t row = stride * y;
        if (!wide) {
          const uint8_t *g = planes[0] + row, *b = planes[1] + row, *r = planes[2] + row;
          Pixel8* pixel = image.Row8(y);
          for (int x = 0; x < width_; ++x) pixel[x] = {255, r[x], g[x], b[x]};
        } else {
          const auto* g = reinterpret_cast<const uint16_t*>(planes[0] + row);
          const auto* b = reinterpret_cast<const uint16_t*>(planes[1] + row);
          const auto* r = reinterpret_cast<const uint16_t*>(planes[2] + row);
          Pixel16* pixel = image.Row16(y);
          for (int x = 0; x < width_; ++x)
            pixel[x] = {0x8000, DecodedToHost16(r[x]), DecodedToHost16(g[x]), DecodedToHost16(b[x])};
        }
      }
    });
    return;
  }
  if (!wide) {
    uint8_t* planes[4] = {reinterpret_cast<uint8_t*>(image.Row8(0))};
    int strides[4] = {static_cast<int>(image.rowBytes())};
    convert(planes, strides);
    return;
  }
  const std::size_t rowSamples = static_cast<std::size_t>(width_) * 4 + kConverterSlack / sizeof(uint16_t);
  wide_.resize(rowSamples * height_);
  uint8_t* planes[4] = {reinterpret_cast<uint8_t*>(wide_.data())};
  int strides[4] = {static_cast<int>(rowSamples * sizeof(uint16_t))};
  convert(planes, strides);
  converter_->ForRows(height_, [&](int first, int end) {
    for (int y = first; y < end; ++y) {
      const uint16_t* sample = wide_.data() + rowSamples * y;
      Pixel16* pixel = image.Row16(y);
      for (int x = 0; x < width_; ++x, sample += 4)
        pixel[x] = {DecodedToHost16(sample[3]), DecodedToHost16(sample[0]), DecodedToHost16(sample[1]),
                    DecodedToHost16(sample[2])};
    }
  });
}

}  // namespace huevane::media::video
