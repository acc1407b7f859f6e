// What the still pipeline's files share (still_image.cpp, still_convert.cpp,
// still_layout.cpp, still_output.cpp, still_sheet.cpp). Not for use outside
// lib/media.
#ifndef HUEVANE_MEDIA_STILL_INTERNAL_H
#define HUEVANE_MEDIA_STILL_INTERNAL_H

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <OpenImageIO/imageio.h>

#include "media/colour_space.h"
#include "media/image_io.h"
#include "media/still_image.h"
#include "runtime/host.h"

namespace huevane::media::internal {

// ---- Channels and parts (still_layout.cpp) -----------------------------------

// The channels the effect renders, by index into the part's channels.
struct Layout {
  int red = 0, green = 1, blue = 2;
  int alpha = -1;  // none: opaque
};

// The default layer is R, G, B (and A); a file without them renders its
// first layer; a file without layers its first three channels and the
// alpha its header names. `layer` names another (--layer); throws
// Error(ErrorKind::kInvalidArgument) when it does not exist.
Layout FindLayout(const OIIO::ImageSpec& spec, const std::string& layer);

// The index of the part --part names (by index or name; empty: the first).
// Throws Error(ErrorKind::kInvalidArgument), listing the parts, for no such part.
int ChosenPart(const FileImage& in, const std::string& part);

// Part `i` as a message names it: 'its name', or "part N".
std::string PartName(const FileImage& in, std::size_t i);

// A format's name as a message gives it ("OpenEXR", "PNG").
std::string FormatTitle(const std::string& format);

// ---- Orientation and the sheet (still_sheet.cpp) -----------------------------

// The EXIF orientation (1 to 8; 1 for none or a value out of range).
int Orientation(const OIIO::ImageSpec& spec);

// The stored pixel shown at (x, y) of the displayed picture, for stored
// size width x height.
std::pair<int, int> StoredPixel(int orientation, int width, int height, int x, int y);

// `stored` as a viewer shows it.
runtime::Image Displayed(const runtime::Image& stored, int orientation);

// Three panels (input, result, matte) in stored orientation, filled by
// nearest samples as the bands go by; a fourth, the weights of a mask and
// a region as grey, when `weights`.
class Sheet {
 public:
  Sheet(int width, int height, int orientation, int limit, runtime::Depth depth, bool weights = false);

  // Takes the panels' rows whose source lies in rows [top, top + rows).
  void Take(int top, const runtime::Image& input, const runtime::Image& result, const runtime::Image& matte,
            const runtime::Image* weights = nullptr);

  // The panels side by side, as displayed.
  runtime::Image Compose(int orientation) const;

 private:
  int width_, height_, panelWidth_ = 1, panelHeight_ = 1, count_ = 3;
  runtime::Image panels_[4];
};

// ---- Alpha and colour (still_convert.cpp) ------------------------------------

// A band's working colours and scales: left zero by their allocation, so
// that the runs of rows that fill them first touch their memory on the
// pool's threads rather than all on the calling one.
using WorkingFloats = std::vector<float, ZeroedAllocator<float>>;

// The conversion of a part's samples to the host's layout and back.
class Converter {
 public:
  Converter(const FileImage& in, const ImagePart& part, const StillOptions& options);

  runtime::Depth depth() const { return depth_; }
  const Layout& layout() const { return layout_; }
  int scale() const { return depth_ == runtime::Depth::k8 ? 255 : 32768; }

  // Rows [top, top + host.height()) into `host`; `working` gets each
  // pixel's straight working colour and alpha (4 floats), `scales` its
  // scale (see still_image.h).
  void ToHost(int top, runtime::Image& host, WorkingFloats& working, WorkingFloats& scales) const;

  // Merges the rendered rows into `band` (a copy of the part's rows
  // [top, top + rendered.height())): pixels the render changed take its
  // result, every other sample stays as read.
  void Merge(const runtime::Image& given, const runtime::Image& rendered, const WorkingFloats& working,
             const WorkingFloats& scales, std::byte* band) const;

 private:
  const ImagePart& part_;
  Layout layout_;
  ColourSpace space_;
  runtime::Depth depth_;
  bool premultiplied_ = false;
  bool matteView_ = false;  // results are coverage: neither converted nor scaled back
  bool integer_ = false;  // integer samples used as they are: exact integer conversions
};

// ---- The parts as written (still_output.cpp) ---------------------------------

// The written part: its header, and the part's channels in its order.
struct WrittenPart {
  OIIO::ImageSpec spec;
  std::vector<int> channels;  // empty: every channel, as held
  OIIO::TypeDesc narrowed = OIIO::TypeUnknown;  // an integer type narrower than the samples, if stored in one
  std::string loss;                             // the warning when a sample does not survive it
  // 10 when 16-bit samples are written with 10 bits (DPX), each cut to its
  // top bits: RoundToBits rounds them to the nearest first. 0 otherwise.
  int gridBits = 0;
};

// Rounds `count` 16-bit samples to the nearest of `bits` bits each (9 to
// 15), as the reader gives them back: its bits repeated below it. A sample
// already on that grid is unchanged.
void RoundToBits(std::byte* samples, std::size_t count, int bits);

// True when some of `count` samples of `type` do not survive being stored
// as `narrowed` (an integer type): outside 0 to 1, or between its steps
// (by more than a hundredth of a step).
bool LosesPrecision(const std::byte* samples, std::size_t count, OIIO::TypeDesc type, OIIO::TypeDesc narrowed);

// How the part rendered is written in a format that does not keep
// structure: the rendered colour and alpha, in the widest type the format
// stores; the rest is named in a warning.
WrittenPart PlainPart(const ImagePart& part, const Layout& layout, const std::string& format,
                      const std::string& target, bool formatAlpha);

// A part written with its structure (OpenEXR): every channel with its name
// and type, the windows, the tiling and the metadata.
WrittenPart StructuredPart(const ImagePart& part, const std::string& format, const std::string& target);

// `count` rows of the part starting at `rows`, packed into the written
// channels (in `packed`), or `rows` itself when they need no packing.
const std::byte* Pack(const ImagePart& part, const WrittenPart& written, const std::byte* rows, int count,
                      std::vector<std::byte>& packed);

}  // namespace huevane::media::internal

#endif  // HUEVANE_MEDIA_STILL_INTERNAL_H
