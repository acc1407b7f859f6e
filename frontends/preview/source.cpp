#include "preview/source.h"

#include <bit>
#include <cstring>

#include "base/error.h"
#include "media/image_io.h"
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

Source::Source(const std::string& path) : path_(path), clip_(media::IsVideoPath(path)) {
  if (clip_) {
    OpenClip();
    Frame(0);
  } else {
    // The picture as `huevane render` gives it to the effect: in the
    // working space, as displayed.
    const media::FileImage file = media::ReadImageFile(path);
    frame_ = media::WorkingImage(file, {});
    frames_ = 1;
  }
}

Source::~Source() = default;

const Image& Source::Frame(int64_t number) {
  if (!clip_ || number == current_) return frame_;
  if (number < 0) throw Error(ErrorKind::kInvalidArgument, "no frame " + std::to_string(number));
  if (number < current_) OpenClip();
  media::video::HostFrame frame;
  while (current_ < number) {
    if (!source_->Next(&frame))
      throw Error(ErrorKind::kInvalidArgument, path_ + " has no frame " + std::to_string(number) + " (it has " +
                                                   std::to_string(current_ + 1) + ")");
    ++current_;
  }
  frame_ = std::move(frame.image);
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
  const Image& frame = Frame(number);
  if (!reduced_ || reducedStep_ != step) {
    reduced_ = Reduced(frame, step);
    reducedStep_ = step;
  }
  return *reduced_;
}

void Source::OpenClip() {
  source_ = std::make_unique<media::video::FrameSource>(path_);
  frames_ = source_->ExpectedFrames();
  current_ = -1;
}

}  // namespace huevane::preview
