/*
 * Opens a video or numbered image sequence with FFmpeg and hands out its frames one at a time as
 * host pixels. The constructor resolves the sequence's first number, opens the container and the
 * decoder, and fixes the output size and depth. Next then alternates between draining the decoder
 * and feeding it packets, and ToHost converts each decoded frame through a cached swscale context.
 * Failures to open or read surface as CliError, while damaged frames are counted and decoding goes
 * on.
 */
#include "cli/video_io.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "cli/cli_error.h"

namespace huevane::cli::video {
namespace {

using standalone::Depth;
using standalone::Image;

// The parts of a sequence pattern: prefix, minimum digits, suffix.
struct Pattern {
  std::string prefix, suffix;
  // Stays 0 for a plain "%d", which sets no minimum.
  int width = 0;
};

// The first "%d", "%Nd" or "%0Nd" (N from 1 to 99, no leading zero) in the
// name.
std::optional<Pattern> ParsePattern(const std::string& fileName) {
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  for (std::size_t at = fileName.find('%'); at != std::string::npos;
       at = fileName.find('%', at + 1)) {
    std::size_t end = at + 1;
    // The zero flag is stepped over only when a digit from 1 to 9 follows, so "%0d" fails the test
    // for 'd' below and is not taken as a pattern.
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
    // For "shot_%04d.png", at is 5, end is 7 and digits is 8, which gives the prefix "shot_", the
    // suffix ".png" and, from the next line, width 4.
    Pattern pattern{fileName.substr(0, at), fileName.substr(digits + 1), 0};
    if (digits > end) pattern.width = std::stoi(fileName.substr(end, digits - end));
    // A second number in the name is not a pattern the readers understand.
    if (pattern.prefix.find('%') != std::string::npos ||
        pattern.suffix.find('%') != std::string::npos) {
      // This also catches a percent sign the loop had skipped, since it ends up in the prefix:
      // "100%_%04d.png" is no pattern.
      return std::nullopt;
    }
    return pattern;
  }
  return std::nullopt;
}

// FFmpeg polls this during blocking input; returning 1 aborts the operation, which Next sees as
// AVERROR_EXIT. An empty function counts as not interrupted.
int InterruptCallback(void* opaque) {
  auto interrupted = reinterpret_cast<InterruptFunc*>(opaque);
  return *interrupted && (*interrupted)() ? 1 : 0;
}

CliError InputError(const std::string& path, const std::string& what) {
  return CliError(kExitInput, path + ": " + what);
}

}  // namespace

void AvDeleter::operator()(AVFormatContext* context) const { avformat_close_input(&context); }

std::string AvError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// Looks at the file name alone, so a percent sign in a folder name does not make a path a
// sequence.
bool IsSequencePattern(const std::string& path) {
  return ParsePattern(std::filesystem::path(path).filename().string()).has_value();
}

std::optional<int64_t> FirstSequenceNumber(const std::string& pattern) {
  const std::filesystem::path path(pattern);
  const auto parts = ParsePattern(path.filename().string());
  if (!parts) return std::nullopt;
  std::filesystem::path folder = path.parent_path();
  // A bare "a_%d.png" has no parent path, and the iterator needs a folder to open.
  if (folder.empty()) folder = ".";
  std::error_code ec;
  std::optional<int64_t> lowest;
  // With the error code, a folder that cannot be opened yields no entries, so the result is empty
  // instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    // The size test demands at least one character for the number and keeps prefix and suffix from
    // claiming the same characters.
    if (name.size() <= parts->prefix.size() + parts->suffix.size() || !name.starts_with(parts->prefix) ||
        !name.ends_with(parts->suffix))
      continue;
    const std::string digits =
        name.substr(parts->prefix.size(), name.size() - parts->prefix.size() - parts->suffix.size());
    // Eighteen digits always fit an int64_t, so stoll below cannot overflow.
    if (digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    // %04d writes at least four digits, and more only without a leading zero.
    if (static_cast<int>(digits.size()) < parts->width) continue;
    // With width 4, "0012" and "12345" pass but "00012" does not; with width 0, "0" passes and
    // "01" does not.
    if (static_cast<int>(digits.size()) > std::max(parts->width, 1) && digits[0] == '0') continue;
    const int64_t value = std::stoll(digits);
    // Directory order is unspecified, so every match is compared, by value and not by name.
    if (!lowest || value < *lowest) lowest = value;
  }
  return lowest;
}

bool IsFullRange(AVPixelFormat format, AVColorRange range) {
  // The old full-range formats, which carry their range in their name.
  constexpr AVPixelFormat kFullRange[] = {AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_YUVJ444P,
                                          AV_PIX_FMT_YUVJ440P, AV_PIX_FMT_YUVJ411P};
  return range == AVCOL_RANGE_JPEG || std::find(std::begin(kFullRange), std::end(kFullRange), format) !=
                                          std::end(kFullRange);
}

FrameSource::FrameSource(const std::string& path, std::optional<int64_t> firstNumber,
                         std::optional<Depth> depth, InterruptFunc interrupted)
    : path_(path), frame_(av_frame_alloc()), packet_(av_packet_alloc()) {
  if (!frame_ || !packet_) throw CliError(kExitOutOfMemory, "out of memory");
  interrupted_ = interrupted;
  AVDictionary* options = nullptr;
  if (IsSequencePattern(path)) {
    // A number given by the caller wins over the folder search; for a plain file it is ignored.
    if (!firstNumber) firstNumber = FirstSequenceNumber(path);
    if (!firstNumber) throw InputError(path, "no file matches the pattern");
    firstNumber_ = *firstNumber;
    av_dict_set_int(&options, "start_number", firstNumber_, 0);
  }
  AVFormatContext* input = avformat_alloc_context();
  if (!input) throw CliError(kExitOutOfMemory, "out of memory");
  // FFmpeg keeps the address of interrupted_, so this object must stay where it is while the input
  // is open.
  input->interrupt_callback = {InterruptCallback, &interrupted_};
  const int opened = avformat_open_input(&input, path.c_str(), nullptr, &options);
  // FFmpeg leaves the entries it did not use in the dictionary, so it is freed whether or not the
  // open worked.
  av_dict_free(&options);
  if (opened < 0) {
    if (std::filesystem::is_directory(path)) throw InputError(path, "is a folder");
    throw InputError(path, opened == AVERROR_INVALIDDATA ? "not a video (no known format)" : AvError(opened));
  }
  // Ownership passes here and not earlier, because a failed avformat_open_input has already freed
  // the context.
  input_.reset(input);
  if (const int found = avformat_find_stream_info(input, nullptr); found < 0)
    throw InputError(path, "cannot read its streams: " + AvError(found));

  const AVCodec* codec = nullptr;
  const int index = av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (index == AVERROR_STREAM_NOT_FOUND) throw InputError(path, "not a video (no video stream)");
  stream_ = input->streams[index];
  if (index < 0 || !codec)
    throw InputError(path, std::string("no decoder for its video (") +
                               avcodec_get_name(stream_->codecpar->codec_id) + ")");
  decoder_.reset(avcodec_alloc_context3(codec));
  if (!decoder_) throw CliError(kExitOutOfMemory, "out of memory");
  avcodec_parameters_to_context(decoder_.get(), stream_->codecpar);
  decoder_->pkt_timebase = stream_->time_base;
  decoder_->thread_count = 0;  // as many as the decoder finds useful
  if (const int open = avcodec_open2(decoder_.get(), codec, nullptr); open < 0)
    throw InputError(path, std::string("cannot decode its video (") + codec->name + "): " + AvError(open));

  width_ = stream_->codecpar->width;
  height_ = stream_->codecpar->height;
  if (width_ <= 0 || height_ <= 0) throw InputError(path, "its video has no frame size");
  const AVPixFmtDescriptor* format = av_pix_fmt_desc_get(sourceFormat());
  hasAlpha_ = format && (format->flags & AV_PIX_FMT_FLAG_ALPHA);
  // Judged by the first component: a 10-bit source defaults to 16-bit output, an 8-bit one to
  // 8-bit.
  const bool deep = format && format->comp[0].depth > 8;
  depth_ = depth ? *depth : deep ? Depth::k16 : Depth::k8;
}

FrameSource::~FrameSource() { sws_freeContext(sws_); }

AVPixelFormat FrameSource::sourceFormat() const {
  // The decoder may not know its format before the first frame; the container's parameters then
  // stand in.
  if (decoder_->pix_fmt != AV_PIX_FMT_NONE) return decoder_->pix_fmt;
  return static_cast<AVPixelFormat>(stream_->codecpar->format);
}

int64_t FrameSource::ExpectedFrames() const {
  if (stream_->nb_frames > 0) return stream_->nb_frames;
  const AVRational rate = av_guess_frame_rate(input_.get(), stream_, nullptr);
  // Ten seconds are 10,000,000 units of AV_TIME_BASE, which at 25 frames per second gives 250. A
  // result of 0 means the count is unknown.
  if (input_->duration > 0 && rate.num > 0)
    return av_rescale_q(input_->duration, AV_TIME_BASE_Q, av_inv_q(rate));
  return 0;
}

bool FrameSource::Next(HostFrame* out, const std::function<void(PacketPtr)>& other) {
  AVCodecContext* decoder = decoder_.get();
  for (;;) {
    // Asked before any packet is read, because one packet can release several frames.
    const int received = avcodec_receive_frame(decoder, frame_.get());
    if (received == 0) {
      AVFrame& frame = *frame_;
      if ((frame.flags & AV_FRAME_FLAG_CORRUPT) || frame.decode_error_flags) ++repaired_;
      int64_t pts = frame.best_effort_timestamp;
      if (pts == AV_NOPTS_VALUE) pts = nextPts_;
      const int64_t duration = frame.pkt_duration > 0 ? frame.pkt_duration : 0;
      // Guess for a following frame without a timestamp: after pts 100 with no duration it is 101,
      // so time still advances.
      nextPts_ = pts + (duration > 0 ? duration : 1);
      if (out->image.width() != width_ || out->image.height() != height_ || out->image.depth() != depth_)
        // The converter's vector stores may run up to a few bytes past a
        // row's last pixel: every row, the last one included, has room.
        out->image = Image(width_, height_, depth_, /*rowPadding=*/64);
      ToHost(frame, out->image);
      out->pts = pts;
      out->duration = duration;
      // Counts delivered frames, so a dropped one leaves no gap in the numbers.
      out->number = firstNumber_ + decoded_++;
      failedInARow_ = 0;
      av_frame_unref(&frame);
      return true;
    }
    if (received == AVERROR_EOF) return false;
    if (received != AVERROR(EAGAIN)) {
      // A frame the decoder could not produce; with frame threads the error
      // of a damaged packet surfaces here rather than when it is sent. A
      // decoder that only repeats its error is done.
      ++dropped_;
      // Any decoded frame resets this count; the 65th failure in a row ends the stream.
      if (++failedInARow_ > 64) return false;
      // No packets are left to read while flushing, so the decoder is simply asked again.
      if (flushing_) continue;
    } else if (flushing_) {
      return false;
    }

    const int read = av_read_frame(input_.get(), packet_.get());
    if (read == AVERROR_EOF) {
      flushing_ = true;
      // A null packet starts draining: frames the decoder still holds back come out of the
      // following receive calls.
      avcodec_send_packet(decoder, nullptr);
      continue;
    }
    if (read == AVERROR_EXIT) throw CliError(kExitInterrupted, "interrupted");
    if (read < 0) throw InputError(path_, "cannot read: " + AvError(read));
    if (packet_->stream_index != stream_->index) {
      if (other) {
        PacketPtr copy(av_packet_alloc());
        if (!copy) throw CliError(kExitOutOfMemory, "out of memory");
        // Moves the data and leaves packet_ blank, so the unref below is harmless.
        av_packet_move_ref(copy.get(), packet_.get());
        other(std::move(copy));
      }
      av_packet_unref(packet_.get());
      continue;
    }
    const int sent = avcodec_send_packet(decoder, packet_.get());
    av_packet_unref(packet_.get());
    if (sent == AVERROR(ENOMEM)) throw CliError(kExitOutOfMemory, "out of memory");
    if (sent < 0 && sent != AVERROR(EAGAIN)) ++dropped_;
  }
}

void FrameSource::ToHost(const AVFrame& frame, Image& image) {
  const auto format = static_cast<AVPixelFormat>(frame.format);
  const bool wide = depth_ == Depth::k16;
  // Returns the same context while size and format hold. If they change mid-stream, a new one
  // still scales to width_ by height_.
  sws_ = sws_getCachedContext(sws_, frame.width, frame.height, format, width_, height_,
                              wide ? AV_PIX_FMT_RGBA64 : AV_PIX_FMT_ARGB,
                              SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr,
                              nullptr);
  if (!sws_) throw InputError(path_, std::string("cannot convert its ") +
                                         (av_get_pix_fmt_name(format) ? av_get_pix_fmt_name(format) : "?") +
                                         " frames");
  // Decode with the frame's own matrix and range, into full-range RGB.
  const AVColorRange range = IsFullRange(format, frame.color_range) ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
  if (sws_ != swsSetUp_ || frame.colorspace != colorSpace_ || range != colorRange_) {
    colorSpace_ = frame.colorspace;
    colorRange_ = range;
    swsSetUp_ = sws_;
    int *inverse, *table, sourceFull, destinationFull, brightness, contrast, saturation;
    // Reads the current settings first so that the destination table, brightness, contrast and
    // saturation go back unchanged; the source matrix and both ranges are what gets replaced.
    if (sws_getColorspaceDetails(sws_, &inverse, &sourceFull, &table, &destinationFull, &brightness, &contrast,
                                 &saturation) >= 0)
      sws_setColorspaceDetails(sws_, sws_getCoefficients(colorSpace_), range == AVCOL_RANGE_JPEG, table, 1,
                               brightness, contrast, saturation);
  }

  if (!wide) {
    // The 8-bit output already has the host's channel order, so swscale writes straight into the
    // image.
    uint8_t* planes[4] = {reinterpret_cast<uint8_t*>(image.Row8(0))};
    int strides[4] = {static_cast<int>(image.rowBytes())};
    sws_scale(sws_, frame.data, frame.linesize, 0, frame.height, planes, strides);
    return;
  }
  const std::size_t rowSamples = static_cast<std::size_t>(width_) * 4;
  // Packed staging buffer with four samples per pixel: a width of 1920 gives 7680 samples, or
  // 15360 bytes, per row.
  wide_.resize(rowSamples * height_);
  uint8_t* planes[4] = {reinterpret_cast<uint8_t*>(wide_.data())};
  int strides[4] = {static_cast<int>(rowSamples * sizeof(uint16_t))};
  sws_scale(sws_, frame.data, frame.linesize, 0, frame.height, planes, strides);
  for (int y = 0; y < height_; ++y) {
    const uint16_t* sample = wide_.data() + rowSamples * y;
    Pixel16* pixel = image.Row16(y);
    // RGBA64 stores alpha last and the host pixel has it first, hence sample[3] before the
    // colours.
    for (int x = 0; x < width_; ++x, sample += 4)
      pixel[x] = {DecodedToHost16(sample[3]), DecodedToHost16(sample[0]), DecodedToHost16(sample[1]),
                  DecodedToHost16(sample[2])};
  }
}

}  // namespace huevane::cli::video
