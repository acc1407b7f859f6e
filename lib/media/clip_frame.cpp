#include "media/clip_frame.h"

#include "base/error.h"
#include "media/image_sequence.h"
#include "media/video_io.h"

namespace huevane::media {

Pixel8 ClipPixel(const std::string& path, std::optional<int64_t> frame, int64_t x, int64_t y,
                 const std::string& option, int threads) {
  av_log_set_level(AV_LOG_QUIET);
  // In an image sequence the frame is the number in its file's name: the
  // source starts at that file.
  std::optional<int64_t> firstFile;
  if (frame && video::IsSequencePattern(path)) {
    CheckSequenceNumber(path, *frame, "--from-frame " + std::to_string(*frame));
    firstFile = frame;
    frame = 0;
  }
  video::FrameSource source(path, firstFile, std::nullopt, nullptr, std::nullopt, threads);
  if (x < 0 || y < 0 || x >= source.width() || y >= source.height())
    throw Error(ErrorKind::kInvalidArgument, option + ": outside the " + std::to_string(source.width()) + "x" +
                                   std::to_string(source.height()) + " frames of " + path);
  video::HostFrame decoded;
  while (source.Next(&decoded)) {
    if (frame && decoded.number != *frame) continue;
    const int px = static_cast<int>(x), py = static_cast<int>(y);
    if (decoded.image.depth() == runtime::Depth::k8) {
      Pixel8 colour = decoded.image.At8(px, py);
      colour.alpha = 255;
      return colour;
    }
    // The host's 16-bit scale (full scale 32768) to 8 bits, rounded to nearest.
    const Pixel16& deep = decoded.image.At16(px, py);
    auto narrow = [](uint16_t h) { return static_cast<uint8_t>((uint32_t{h} * 255 + 16384) / 32768); };
    return {255, narrow(deep.red), narrow(deep.green), narrow(deep.blue)};
  }
  throw Error(ErrorKind::kInvalidArgument, option + ": " + path + " has no frame " + (frame ? std::to_string(*frame) : "at all"));
}

}  // namespace huevane::media
