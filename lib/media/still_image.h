// The still pipeline for one image: from a file as read (ReadImageFile) to
// an output file, through the effect, writing back what the effect did not
// change exactly as it was read.
//
// RenderImageTo, for the part of `in` that is rendered:
//  1. converts it to the host's layout a band of rows at a time: the colour
//     channels (of the default layer, or of --layer) and alpha become
//     straight (un-premultiplied) working-space colours (see
//     colour_space.h), each pixel whose colour lies above 1 divided by its
//     largest channel (its scale), then clamped to 0..1 and rounded to the
//     render's depth (8 bits, or the host's 16-bit scale 0..32768);
//  2. calls the renderer on the band, and the matte renderer for a sheet;
//  3. merges: every pixel whose rendered value equals what the renderer
//     was given keeps the file's own samples, exactly as read, in every
//     sample type; only a changed pixel takes the result: times its scale,
//     converted back to the file's colour space, premultiplied again where
//     the file stores premultiplied alpha, stored in the file's sample
//     type. A pixel of alpha 0 in a premultiplied file always passes
//     through. Channels other than the rendered colour and alpha are
//     copied untouched;
//  4. writes the band to OUT in the format its name gives, keeping what
//     the format holds: OpenEXR keeps every channel with its name and type,
//     the data and display windows, the tiling (not MIP-map levels: a
//     warning says so), and every other part of a multi-part file (copied
//     untouched); other formats get the rendered colour and
//     alpha, in the input's sample type where the format holds it, else its
//     widest (a warning names channels left out and precision lost). The
//     orientation tag and the other metadata are kept.
// A render that changes nothing therefore writes the input's samples bit
// for bit (in a format that stores them losslessly).
//
// Memory: the file's samples (held by `in`) and the buffers of one band;
// nothing of the image's full size is made.
//
// The code: the render's loop in still_image.cpp; the channels and part
// rendered in still_layout.cpp, alpha and colour in still_convert.cpp, the
// parts as written in still_output.cpp, orientation and the sheet in
// still_sheet.cpp.
#ifndef HUEVANE_MEDIA_STILL_IMAGE_H
#define HUEVANE_MEDIA_STILL_IMAGE_H

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/atomic_file.h"
#include "media/image_io.h"
#include "media/progress.h"
#include "host/pixel_types.h"
#include "runtime/host.h"

namespace huevane::media {

class Compositor;

// Renders `input` into `output` (same size and depth, allocated by the
// caller). It is called once for each band of rows of the image, top to
// bottom, on the calling thread, so it must compute each pixel from that
// pixel alone (as the effect does); a caller may run several passes inside
// it. Failures are thrown (Error).
using StillRenderer = std::function<void(const runtime::Image& input, runtime::Image& output)>;

// How the file's alpha is read.
enum class AlphaMode {
  kFile,           // as the format says: OpenEXR premultiplied, TIFF unless marked
                   // unassociated, every other format straight
  kStraight,       // --alpha straight
  kPremultiplied,  // --alpha premultiplied
};

struct StillOptions {
  std::optional<runtime::Depth> depth;  // the render's; else 16 for files of more than 8 bits
  std::string part;         // the part rendered, by index or name; empty: the first
  std::string layer;        // the layer rendered (its NAME.R, NAME.G, NAME.B); empty: the default
  std::string colourSpace;  // the file's colour space; empty: its metadata's
  std::string colourConfig; // an OpenColorIO config file; empty: the built-in one
  AlphaMode alpha = AlphaMode::kFile;
  // `render` gives the effect's matte view: its results are coverage, not
  // colour, and are written as they are, in any colour space (0.5 is 0.5).
  bool matteView = false;
  Progress* progress = nullptr;  // advanced as bands are rendered and written
  // A sheet: input, result and matte side by side, as displayed, each panel
  // at most sheetWidth pixels wide (scaled down by nearest samples).
  OutputFile* sheet = nullptr;
  StillRenderer matte;      // renders the matte view; needed with a sheet and with --matte-alpha
  int sheetWidth = 2048;
  // The render laid over the input through a mask, a region, a feather, or
  // with the matte as alpha (composite.h); null: the plain render. Its
  // frame `frame` is begun for this image, which messages call `name`.
  Compositor* composite = nullptr;
  int64_t frame = 0;
  std::string name = "IN";
};

// The format OUT is written in (OutputFormat): for the pages of a TIFF
// file (FileImage::pages) without a part chosen, a TIFF, which holds every
// page. Throws Error(ErrorKind::kOutput) for an extension no writer knows,
// and, naming what holds them, for pages OUT's format cannot hold.
std::string StillOutputFormat(const std::string& path, const FileImage& in, const StillOptions& options);

// Renders `in` through `render` to `out` as described above; the pages of
// a TIFF file (FileImage::pages) each as an image of its own, into the pages
// of a TIFF OUT, each written as a still of that page alone would be, unless
// options.part chooses one page to render alone. Throws
// Error: ErrorKind::kInvalidArgument for a part, layer or colour space that does not
// exist, ErrorKind::kOutput for a failed write, for OUT's format holding one
// image of a multi-part file without --part or no alpha for --matte-alpha,
// and whatever `render` throws.
//
// With a composite, each band is rendered with the rows above and below
// it that the feather reaches, and the combination (not the plain render)
// is what is merged: its pixels equal to the input keep the file's
// samples. With --matte-alpha a file without alpha gains an alpha channel.
void RenderImageTo(OutputFile& out, const FileImage& in, const StillRenderer& render, const StillOptions& options);

// Renders `in` through `render` as RenderImageTo renders it, for a file of
// one part (no pages) with 3 or 4 channels, and puts the samples in `out`
// instead of writing a file: the part's channels, interleaved, in its
// sample type, rows top to bottom, exactly as RenderImageTo writes them to
// a format that holds that sample type. `out` holds the part's bytes
// (ImagePart::pixels.size()). With a composite the combination is what is
// merged, as RenderImageTo merges it; with --matte-alpha on a part without
// alpha, `out` holds the part with an alpha channel added after its own
// (4 channels), as RenderImageTo writes it. Throws as RenderImageTo does,
// and Error(ErrorKind::kInvalidArgument) for another layout.
void RenderSamples(const FileImage& in, const StillRenderer& render, const StillOptions& options,
                   std::span<std::byte> out);

// The image's size as a viewer shows it (its orientation tag applied), of
// the part `options` chooses.
std::pair<int, int> DisplayedSize(const FileImage& in, const StillOptions& options);

// The working-space 8-bit colour of the pixel at (x, y) of the displayed
// picture (within DisplayedSize), opaque: what an eyedropper on the
// displayed picture picks, and what the effect sees there at 8 bits.
Pixel8 PickColour(const FileImage& in, int x, int y, const StillOptions& options);

// The chosen part as the renderer is given it (step 1 above, the whole
// image at once), as displayed: what a viewer of the render shows before
// the effect, and what an eyedropper picks from.
runtime::Image WorkingImage(const FileImage& in, const StillOptions& options);

// ImageFrameCount (image_io.h) tells an animated image, which a still
// render refuses, from a still.

}  // namespace huevane::media

#endif  // HUEVANE_MEDIA_STILL_IMAGE_H
