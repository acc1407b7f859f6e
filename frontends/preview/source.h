// The picture the page works on, and its pixels as the browser takes them.
#ifndef HUEVANE_PREVIEW_SOURCE_H
#define HUEVANE_PREVIEW_SOURCE_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "media/image_io.h"
#include "media/still_image.h"
#include "media/video_io.h"
#include "runtime/host.h"

namespace huevane::media::video {
class FrameSource;
}

namespace huevane::preview {

// 8-bit RGBA for the browser, from the host's layout. The page draws these
// bytes as they are: raw pixels cost nothing to encode and little to send
// over the loopback, where any compression would take longer than the render.
void ToBrowser(const runtime::Image& image, std::vector<uint8_t>& rgba);

// Every step-th pixel of every step-th row.
runtime::Image Reduced(const runtime::Image& image, int step);

// A still, or the frames of a clip decoded as `huevane render` decodes
// them. Used by one thread at a time (the render thread, once it runs).
// How the input is read, as `huevane render` reads it with the same
// options: a still's part, layer, colour space and alpha, an image
// sequence's frame rate (num/den; 0: the default).
struct SourceOptions {
  media::StillOptions still;
  int rateNum = 0, rateDen = 1;
  media::video::StatedColours stated;  // a clip's colours as --input-matrix and the rest state them
};

class Source {
 public:
  // Throws Error when the input cannot be read.
  explicit Source(const std::string& path, const SourceOptions& options = {});
  ~Source();
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  bool clip() const { return clip_; }
  int width() const { return frame_.width(); }
  int height() const { return frame_.height(); }
  runtime::Depth depth() const { return frame_.depth(); }
  int64_t frames() const { return frames_; }  // 0: not known
  // A clip's frames per second as num/den (0/1 for a still or when unknown).
  int rateNum() const { return rateNum_; }
  int rateDen() const { return rateDen_; }

  // The input's own values at a displayed pixel: a still's samples as the
  // file stores them (floats for a float file), else the frame's channels
  // as decoded. {"type": "float", "uint16" or "uint8", "channels": [names],
  // "values": [...]}; null outside the picture.
  nlohmann::json SamplesAt(int64_t frame, int x, int y);

  // The picture at 8 bits as displayed, as the command line picks a box
  // from it for --from-region: a still's working image at 8 bits, a clip's
  // frame `number` as ClipFrameImage gives it. Throws Error.
  runtime::Image Image8(int64_t number, const std::string& option);

  // The frame's host image; decodes it when it is not the current one.
  const runtime::Image& Frame(int64_t number);
  // The frame as the browser's bytes, kept until the frame changes.
  const std::vector<uint8_t>& Original(int64_t number);
  // The frame reduced by `step`, kept until the frame or the step changes.
  const runtime::Image& ReducedFrame(int64_t number, int step);

 private:
  void OpenClip();

  std::string path_;
  SourceOptions options_;
  int rateNum_ = 0, rateDen_ = 1;
  std::optional<media::FileImage> file_;  // a still, as read
  bool clip_;
  std::unique_ptr<media::video::FrameSource> source_;
  int64_t current_ = -1;
  int64_t frames_ = 0;
  runtime::Image frame_;
  std::vector<uint8_t> original_;
  std::optional<runtime::Image> reduced_;
  int reducedStep_ = 0;
};

}  // namespace huevane::preview

#endif  // HUEVANE_PREVIEW_SOURCE_H
