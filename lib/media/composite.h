// Laying the effect's render over its input: a mask, a region, soft edges in
// space and the correction matte as alpha. The effect itself is untouched;
// this is the host combining three images of the same frame: the input as
// the effect was given it, the render, and (for --matte-alpha) the matte
// view rendered with the same controls.
//
// For each sample, with m in [0, 1] the weight of the pixel (the mask times
// the region, 1 without either):
//
//   change = m (render - input)
//   output = input + change, rounded to nearest
//
// so a pixel of weight 0 keeps the input exactly and one of weight 1 takes
// the render exactly. With a feather of SIGMA pixels the change is first
// blurred by a Gaussian of that standard deviation, cut at 4 SIGMA along
// rows and along columns (a separable kernel, border pixels repeated), so
// a pixel farther than 4 SIGMA along a row or a column from every changed
// pixel still keeps the input's samples exactly.
//
// Everything is done in the host's layout (8 bits, or 16 bits on the scale
// 0 to 32768), a band of rows at a time: memory holds the band, plus the
// 4 SIGMA rows above and below it that the blur reaches, never a whole
// image of blurred values. Coordinates (the mask, the region) are those of
// the picture as displayed: a still's orientation tag is applied.
#ifndef HUEVANE_MEDIA_COMPOSITE_H
#define HUEVANE_MEDIA_COMPOSITE_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <OpenImageIO/imageio.h>

#include "controls/settings_file.h"
#include "media/image_io.h"
#include "runtime/host.h"

namespace huevane::media {

// --region: a rectangle (its top-left corner and size) or an ellipse (its
// centre and radii), in displayed pixels; a pixel belongs to it when its
// centre (x + 0.5, y + 0.5) does.
struct Region {
  enum class Shape { kRect, kEllipse };
  Shape shape = Shape::kRect;
  double a = 0, b = 0, c = 0, d = 0;  // X, Y, W, H or CX, CY, RX, RY
};

// "rect:X,Y,W,H" or "ellipse:CX,CY,RX,RY" (numbers; sizes and radii above
// 0). Throws Error(ErrorKind::kInvalidArgument) naming `option` and the
// text.
Region ParseRegion(const std::string& text, const std::string& option = "--region");

// The largest --feather and --region-feather taken, in pixels.
inline constexpr double kMaxFeather = 250.0;

// What the user asked for; the defaults combine nothing (the plain render).
struct CompositeOptions {
  std::string mask;           // a still, a clip or an image sequence; empty: none
  bool invertMask = false;    // 1 - the mask
  std::optional<Region> region;
  double regionFeather = 0;   // the region's soft edge: 1 at its edge to 0 this far outside it
  double feather = 0;         // SIGMA of the blur of the change; 0: none
  bool matteAlpha = false;    // the matte's grey level as the output's alpha

  // True when the render is combined with the input at all.
  bool Active() const { return !mask.empty() || region || feather > 0 || matteAlpha; }
  // True when pixels are weighted (a mask or a region).
  bool Weighted() const { return !mask.empty() || region.has_value(); }
};

// The combination the composite keys of a settings file (`keys`; none
// when there is no file) and the options given over them (`over`) say,
// checked as `huevane render` checks its options; `keys` is left holding
// the merged keys. `name` is the settings file's in messages: a value
// refused is named by its option, or by the file's key when it came from
// the file. Throws Error(ErrorKind::kInvalidArgument).
CompositeOptions MergeCompositeKeys(controls::CompositeKeys& keys, const controls::CompositeKeys& over,
                                    const std::string& name);

// The weight of the pixel (x, y) of a picture as displayed, for a region
// with a soft edge `feather` pixels wide outside it: 1 inside, falling
// linearly to 0 at `feather` pixels from its edge (the distance to an
// ellipse is measured along the line from its centre). With no feather a
// pixel is in (1) or out (0).
float RegionWeight(const Region& region, double feather, int x, int y);

// The 1-dimensional kernel of the blur: 2 * reach + 1 weights summing to 1,
// reach = floor(4 SIGMA).
std::vector<float> GaussianKernel(double sigma);

// The mask of each frame: a still (the same for every frame), or a clip or
// image sequence read frame by frame. A pixel's value is its alpha where the
// file has alpha, else its grey level (Rec. 709 weights of its red, green
// and blue as stored), 0 to 1.
class MaskSource {
 public:
  // Opens `path`; a still is read whole at once (against `budget`, 0: the
  // default). Throws Error(ErrorKind::kInput) for a file that cannot be read.
  MaskSource(const std::string& path, int64_t budget);
  // A still mask from an image already in memory (a file as ReadImageFile
  // gives it, or samples laid out as one), its values taken as a still
  // file's are; `name` stands for it in messages.
  MaskSource(const FileImage& file, const std::string& name, int64_t budget);
  ~MaskSource();
  MaskSource(const MaskSource&) = delete;
  MaskSource& operator=(const MaskSource&) = delete;

  bool still() const { return still_; }
  // The displayed size (a still's orientation applied).
  int width() const { return width_; }
  int height() const { return height_; }
  // The mask of frame `frame` (from 0), width * height values in displayed
  // rows. A clip's frames are read forward only. Throws
  // Error(ErrorKind::kInput) when the clip has no such frame.
  const std::vector<float>& Frame(int64_t frame);

 private:
  std::string path_;
  bool still_ = true;
  int width_ = 0, height_ = 0;
  int64_t at_ = -1;  // the frame held
  std::vector<float> values_;
  struct Clip;
  std::unique_ptr<Clip> clip_;

  void TakeStill(const FileImage& file, int64_t budget);
};

// The combination of one run: each frame is begun, then its bands blended.
class Compositor {
 public:
  // `mask` (null without one) must outlive the compositor.
  Compositor(const CompositeOptions& options, MaskSource* mask);

  const CompositeOptions& options() const { return options_; }
  // Rows the blur reaches above and below each output row.
  int reach() const { return reach_; }

  // Frame `frame` (from 0) of an image stored width x height with
  // `orientation` (an EXIF orientation, 1 to 8) applied for display. Throws
  // Error(ErrorKind::kInvalidArgument) when the mask's size is not the
  // displayed size, naming both and `input`.
  void Begin(int64_t frame, int width, int height, int orientation, const std::string& input);

  // Rows [top, top + output.height()) of the frame, blended: `given` and
  // `rendered` hold rows [first, first + given.height()), which cover the
  // output's rows and the reach() rows above and below them that the frame
  // has. `output` is the size of its rows and the depth of `given`.
  void Blend(const runtime::Image& given, const runtime::Image& rendered, int first, int top,
             runtime::Image& output);

  // With --matte-alpha: the alpha of `output` becomes the grey level of
  // `matte` (the matte view of the same rows, `offset` rows into it); a
  // pixel whose matte has alpha 0 (the input's alpha 0) gets alpha 0.
  void SetAlpha(const runtime::Image& matte, int offset, runtime::Image& output) const;

  // The weights of stored rows [top, top + rows), as Begin prepared them
  // (empty without a mask or a region).
  void Weights(int top, int rows, std::vector<float>& weights) const;

  // Bytes a band of `bandPixels` pixels of a frame `width` wide takes
  // beside the still pipeline's own buffers, and bytes held for the whole
  // run (the mask), for the memory budget.
  int64_t BandBytes(int width, int64_t bandPixels) const;

 private:
  CompositeOptions options_;
  MaskSource* mask_;
  std::vector<float> kernel_;
  int reach_ = 0;
  int width_ = 0, height_ = 0, orientation_ = 1;
  const std::vector<float>* maskValues_ = nullptr;
  std::vector<float> weights_, change_, across_;
};

// `part` with an opaque alpha channel "A" after its channels, for
// --matte-alpha on a file without alpha.
ImagePart AddAlpha(const ImagePart& part);

// The formats OUT may be with --matte-alpha, as a message lists them.
inline constexpr const char* kAlphaFormats = "PNG, TIFF, OpenEXR, WebP, TGA or SGI";

}  // namespace huevane::media

#endif  // HUEVANE_MEDIA_COMPOSITE_H
