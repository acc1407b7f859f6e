/*
 * Reads one displayed pixel out of a clip or image sequence, and turns images by the quarter turns
 * of a display matrix. A pick first settles where reading starts, then opens the source, maps the
 * displayed point back into the coded frame and decodes forward until the wanted frame comes up.
 * The decoded frame itself is not rotated for this; only the point is. The point mapping and the
 * image turn use the same formulas, so a change to one needs the same change in the other.
 */
#include "media/clip_frame.h"

#include <cmath>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/display.h>
}

#include "base/error.h"
#include "media/image_sequence.h"
#include "media/video_io.h"

namespace huevane::media {

PickStart PickStartOf(const std::string& path, std::optional<int64_t> frame) {
  if (!frame || !video::IsSequencePattern(path)) return {std::nullopt, frame};
  CheckSequenceNumber(path, *frame, "--from-frame " + std::to_string(*frame));
  return {frame, 0};
}

Pixel8 ClipPixel(const std::string& path, std::optional<int64_t> frame, int64_t x, int64_t y,
                 const std::string& option, int threads) {
  av_log_set_level(AV_LOG_QUIET);
  const PickStart start = PickStartOf(path, frame);
  // From here the number counts from where the source starts, so that it compares with
  // decoded.number; for a sequence it is 0.
  frame = start.frame;
  video::FrameSource source(path, start.firstFile, std::nullopt, nullptr, std::nullopt, threads);
  const int turns = DisplayQuarterTurns(*source.stream());
  const int64_t shownWidth = turns % 2 ? source.height() : source.width();
  const int64_t shownHeight = turns % 2 ? source.width() : source.height();
  if (x < 0 || y < 0 || x >= shownWidth || y >= shownHeight)
    throw Error(ErrorKind::kInvalidArgument, option + ": outside the " + std::to_string(shownWidth) + "x" +
                                   std::to_string(shownHeight) + " frames of " + path);
  // The displayed point in the coded frame.
  const int64_t codedX = turns == 1 ? y : turns == 2 ? source.width() - 1 - x : turns == 3 ? source.width() - 1 - y : x;
  // Both coordinates are worked out before x and y are overwritten, as each may need either. For a
  // 1920x1080 frame with one turn, displayed (0, 0) is coded (0, 1079), the bottom left corner.
  const int64_t codedY = turns == 1 ? source.height() - 1 - x : turns == 2 ? source.height() - 1 - y : turns == 3 ? x : y;
  x = codedX;
  y = codedY;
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
    // Adding half of 32768 makes the division round: 16384 gives 128, and 32768 gives 255.
    auto narrow = [](uint16_t h) { return static_cast<uint8_t>((uint32_t{h} * 255 + 16384) / 32768); };
    return {255, narrow(deep.red), narrow(deep.green), narrow(deep.blue)};
  }
  // A clip cut short is damaged input, whichever frame was asked for.
  if (const std::string shortfall = source.Shortfall(); !shortfall.empty())
    throw Error(ErrorKind::kInput, path + ": damaged, " + shortfall);
  throw Error(ErrorKind::kInvalidArgument, option + ": " + path + " has no frame " + (frame ? std::to_string(*frame) : "at all"));
}

int DisplayQuarterTurns(const AVStream& stream) {
  for (int i = 0; i < stream.nb_side_data; ++i) {
    const AVPacketSideData& data = stream.side_data[i];
    // The angle is computed from nine 32-bit values, so a shorter entry is passed over.
    if (data.type != AV_PKT_DATA_DISPLAYMATRIX || data.size < static_cast<int>(9 * sizeof(int32_t))) continue;
    // The matrix's angle is counterclockwise; players turn the picture by it.
    const double angle = av_display_rotation_get(reinterpret_cast<const int32_t*>(data.data));
    if (std::isnan(angle)) return 0;
    const long quarters = std::lround(-angle / 90.0);
    // C++ keeps the sign in a remainder, hence the added 4: an angle of 90 gives -1 quarters,
    // which becomes 3 clockwise turns.
    return static_cast<int>(((quarters % 4) + 4) % 4);
  }
  return 0;
}

// Needs turns from 0 to 3, and separate images for in and out, since out is written while in is
// still being read. An out that already fits keeps its buffer.
void TurnImage(const runtime::Image& in, int turns, runtime::Image& out) {
  const int width = in.width(), height = in.height();
  const int outWidth = turns % 2 ? height : width, outHeight = turns % 2 ? width : height;
  if (out.width() != outWidth || out.height() != outHeight || out.depth() != in.depth())
    out = runtime::Image(outWidth, outHeight, in.depth());
  // Each output pixel from the input pixel shown there.
  auto from = [&](int x, int y) -> std::pair<int, int> {
    switch (turns) {
      case 1: return {y, height - 1 - x};
      case 2: return {width - 1 - x, height - 1 - y};
      case 3: return {width - 1 - y, x};
      default: return {x, y};
    }
  };
  for (int y = 0; y < outHeight; ++y) {
    for (int x = 0; x < outWidth; ++x) {
      const auto [sx, sy] = from(x, y);
      if (in.depth() == runtime::Depth::k8) out.At8(x, y) = in.At8(sx, sy);
      else out.At16(x, y) = in.At16(sx, sy);
    }
  }
}

}  // namespace huevane::media
