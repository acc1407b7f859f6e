/*
 * Reads a still or a clip and hands its pixels out as host images, browser bytes, reduced copies
 * or the values at one pixel. A still is read once, in the constructor; a clip is decoded forward
 * through `source_`, with `current_` the index of the last frame decoded. Original, ReducedFrame
 * and SamplesAt go through Frame first, which drops the cached copies when it replaces the
 * picture. Frame, Original and ReducedFrame return references to that shared state, so a result
 * must be used before another frame is asked for.
 */
#include "preview/source.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "base/error.h"
#include "media/image_io.h"
#include "media/region.h"
#include "media/still_image.h"
#include "media/video.h"
#include "media/video_io.h"

namespace huevane::preview {

using runtime::Depth;
using runtime::Image;

void ToBrowser(const Image& image, std::vector<uint8_t>& rgba) {
  const int width = image.width();
  const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
  rgba.resize(rowBytes * image.height());
  uint8_t* out = rgba.data();
  for (int y = 0; y < image.height(); ++y) {
    if (image.depth() == Depth::k8) {
      // Alpha, red, green, blue in memory is one rotation away from red,
      // green, blue, alpha, read as a little-endian 32-bit word.
      static_assert(std::endian::native == std::endian::little);
      std::memcpy(out, image.Row8(y), rowBytes);
      for (std::size_t i = 0; i < rowBytes; i += 4) {
        uint32_t pixel;
        std::memcpy(&pixel, out + i, 4);
        // With alpha FF, red 11, green 22, blue 33 in memory the word is 332211FF; rotated right
        // by 8 bits it is FF332211, stored as 11 22 33 FF.
        pixel = std::rotr(pixel, 8);
        std::memcpy(out + i, &pixel, 4);
      }
      out += rowBytes;
    } else {
      const Pixel16* row = image.Row16(y);
      auto to8 = [](uint16_t channel) { return media::FileTo8(media::HostToFile16(channel)); };
      for (int x = 0; x < width; ++x, out += 4) {
        out[0] = to8(row[x].red);
        out[1] = to8(row[x].green);
        out[2] = to8(row[x].blue);
        out[3] = to8(row[x].alpha);
      }
    }
  }
}

Image Reduced(const Image& image, int step) {
  // Rounds up so that a last partial step still gives a pixel: 10 columns at step 4 give (10 + 3)
  // / 4 = 3, read from columns 0, 4 and 8. `step` must be at least 1.
  const int width = (image.width() + step - 1) / step, height = (image.height() + step - 1) / step;
  Image reduced(width, height, image.depth());
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (image.depth() == Depth::k8)
        reduced.At8(x, y) = image.At8(x * step, y * step);
      else
        reduced.At16(x, y) = image.At16(x * step, y * step);
    }
  }
  return reduced;
}

Source::Source(const std::string& path, const SourceOptions& options)
    : path_(path), options_(options), clip_(media::IsVideoPath(path)) {
  if (clip_) {
    OpenClip();
    // Decoding the first frame here gives width(), height() and depth() a picture to report, and
    // makes a clip with no frame fail in the constructor.
    Frame(0);
    const AVStream* stream = source_->stream();
    // A rate from the options wins, then the stream's average rate, then its r_frame_rate; a
    // numerator or denominator that is still not positive gives 25/1.
    AVRational rate{options_.rateNum, options_.rateDen};
    if (rate.num <= 0 && stream != nullptr) rate = stream->avg_frame_rate.num > 0 ? stream->avg_frame_rate
                                                                                 : stream->r_frame_rate;
    if (rate.num <= 0 || rate.den <= 0) rate = {25, 1};  // an image sequence's default
    rateNum_ = rate.num;
    rateDen_ = rate.den;
  } else {
    // The picture as `huevane render` gives it to the effect: in the
    // working space, as displayed.
    file_ = media::ReadImageFile(path);
    frame_ = media::WorkingImage(*file_, options_.still);
    frames_ = 1;
  }
}

Source::~Source() = default;

Image Source::Image8(int64_t number, const std::string& option) {
  // A clip's frame is fetched by path, so neither `source_` nor the cached frame moves; a still is
  // converted again from `file_` and ignores `number`.
  if (clip_) return media::ClipFrameImage(path_, number, option);
  media::StillOptions eight = options_.still;
  eight.depth = runtime::Depth::k8;
  return media::WorkingImage(*file_, eight);
}

const Image& Source::Frame(int64_t number) {
  if (!clip_ || number == current_) return frame_;
  if (number < 0) throw Error(ErrorKind::kInvalidArgument, "no frame " + std::to_string(number));
  // The decoder is only read forward, so an earlier frame means starting over: from frame 5 to
  // frame 3, the clip is reopened, `current_` becomes -1 and four frames are decoded.
  if (number < current_) OpenClip();
  media::video::HostFrame frame;
  while (current_ < number) {
    if (!source_->Next(&frame))
      throw Error(ErrorKind::kInvalidArgument, path_ + " has no frame " + std::to_string(number) + " (it has " +
                                                   std::to_string(current_ + 1) + ")");
    ++current_;
  }
  frame_ = std::move(frame.image);
  // Original takes an empty buffer as stale, so both copies must go when `frame_` is replaced.
  original_.clear();
  reduced_.reset();
  return frame_;
}

const std::vector<uint8_t>& Source::Original(int64_t number) {
  const Image& frame = Frame(number);
  if (original_.empty()) ToBrowser(frame, original_);
  return original_;
}

const Image& Source::ReducedFrame(int64_t number, int step) {
  // Frame comes first because it may reset `reduced_`; testing the cache before it could return
  // the previous frame's pixels.
  const Image& frame = Frame(number);
  if (!reduced_ || reducedStep_ != step) {
    reduced_ = Reduced(frame, step);
    reducedStep_ = step;
  }
  return *reduced_;
}

nlohmann::json Source::SamplesAt(int64_t number, int x, int y) {
  const Image& frame = Frame(number);
  if (x < 0 || y < 0 || x >= frame.width() || y >= frame.height()) return nullptr;
  nlohmann::json values = nlohmann::json::array();
  // A still's part as stored, when its pixels are the displayed ones (no
  // orientation, no layer chosen, no data window offset).
  if (file_ && options_.still.layer.empty() && !file_->parts.empty()) {
    std::size_t index = 0;
    if (!options_.still.part.empty()) {
      // The list's size stands for no match, which then falls through to the decoded frame. A part
      // is chosen by its zero-based number or its name, and with several matches the last one
      // counts.
      index = file_->parts.size();
      for (std::size_t i = 0; i < file_->parts.size(); ++i)
        if (options_.still.part == std::to_string(i) ||
            options_.still.part == file_->parts[i].spec.get_string_attribute("name"))
          index = i;
    }
    if (index < file_->parts.size()) {
      const media::ImagePart& part = file_->parts[index];
      const OIIO::ImageSpec& spec = part.spec;
      // Equal size and orientation 1 are what let the displayed x and y index the stored rows
      // directly.
      if (spec.width == frame.width() && spec.height == frame.height() &&
          spec.get_int_attribute("Orientation", 1) == 1) {
        const std::byte* pixel = part.Row(y) + part.pixelBytes() * static_cast<std::size_t>(x);
        std::vector<float> samples(static_cast<std::size_t>(spec.nchannels));
        // Integer samples come out scaled to 0..1, so they are multiplied back and rounded: 8-bit
        // 200 becomes about 0.784, and times 255 gives 200 again. Float samples are passed on
        // unscaled.
        OIIO::convert_pixel_values(part.type, pixel, OIIO::TypeDesc::FLOAT, samples.data(), spec.nchannels);
        const bool floats = part.type.basetype == OIIO::TypeDesc::FLOAT ||
                            part.type.basetype == OIIO::TypeDesc::HALF || part.type.basetype == OIIO::TypeDesc::DOUBLE;
        const int bits = static_cast<int>(part.type.size()) * 8;
        const double scale = floats ? 1.0 : bits >= 16 ? 65535.0 : 255.0;
        nlohmann::json names = nlohmann::json::array();
        for (int c = 0; c < spec.nchannels; ++c) {
          names.push_back(spec.channel_name(c));
          values.push_back(floats ? samples[c] : std::round(samples[c] * scale));
        }
        return {{"type", floats ? "float" : bits >= 16 ? "uint16" : "uint8"}, {"channels", names}, {"values", values}};
      }
    }
  }
  // Otherwise the frame as decoded, in its own depth.
  if (frame.depth() == Depth::k8) {
    const Pixel8& p = frame.At8(x, y);
    values = {p.red, p.green, p.blue, p.alpha};
    return {{"type", "uint8"}, {"channels", {"R", "G", "B", "A"}}, {"values", values}};
  }
  const Pixel16& p = frame.At16(x, y);
  for (uint16_t channel : {p.red, p.green, p.blue, p.alpha}) values.push_back(media::HostToFile16(channel));
  return {{"type", "uint16"}, {"channels", {"R", "G", "B", "A"}}, {"values", values}};
}

void Source::OpenClip() {
  std::optional<AVRational> rate;
  if (options_.rateNum > 0) rate = AVRational{options_.rateNum, options_.rateDen};
  source_ = std::make_unique<media::video::FrameSource>(path_, std::nullopt, std::nullopt, nullptr, rate);
  source_->State(options_.stated);
  frames_ = source_->ExpectedFrames();
  current_ = -1;
}

}  // namespace huevane::preview
