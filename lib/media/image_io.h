// Image files read and written through OpenImageIO.
//
// Reading keeps every part of a file (the parts of a multi-part OpenEXR
// file) with its header and its samples exactly as stored: every channel,
// in the file's own sample type, alpha never premultiplied or divided out.
// What the render makes of them, and how they are written back, is the
// still pipeline's (still_image.h); the functions here that give the host's
// layout (Rgba16, ToHostImage, PixelColour) use the samples as stored.
//
// Every function here throws Error (its kind and a one-line message) on
// failure; the fuzz targets feed bytes through ReadImageMemory, the same
// path `huevane render` reads its input through.
//
// The reader is chosen from the file's own signature (its first bytes),
// never from its name, and only from the formats whose readers are trusted
// with damaged and hostile files (ImageFormatOf); a file of any other format
// is refused without being opened by any reader.
//
// The code: the reader's choice in image_format.cpp, reading in
// image_read.cpp, writing in image_write.cpp, the sample conversions in
// image_samples.cpp.
#ifndef HUEVANE_MEDIA_IMAGE_IO_H
#define HUEVANE_MEDIA_IMAGE_IO_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <OpenImageIO/imageio.h>

#include "base/atomic_file.h"
#include "host/pixel_types.h"
#include "runtime/host.h"

namespace huevane::media {

// Images larger than this are refused from their header, before any pixel is
// read: at most kMaxSide pixels on a side and kMaxPixels in all.
inline constexpr int64_t kMaxSide = 32768;
inline constexpr int64_t kMaxPixels = int64_t{1} << 28;

// Memory for samples that is zero as allocated, from calloc, which takes
// large blocks as fresh pages of the system: nothing is written to them
// until a sample is, on whichever thread decodes it. A sample a vector
// grows by is left as the memory holds it: zero where the vector was never
// shrunk.
template <typename T>
struct ZeroedAllocator {
  using value_type = T;
  ZeroedAllocator() = default;
  template <typename U>
  ZeroedAllocator(const ZeroedAllocator<U>&) noexcept {}
  T* allocate(std::size_t count) {
    if (void* memory = std::calloc(count, sizeof(T))) return static_cast<T*>(memory);
    throw std::bad_alloc();
  }
  void deallocate(T* memory, std::size_t) noexcept { std::free(memory); }
  // Constructs without a value (the memory is zero); with one, as usual.
  template <typename U>
  void construct(U* at) noexcept {
    ::new (static_cast<void*>(at)) U;
  }
  template <typename U, typename... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
  template <typename U>
  bool operator==(const ZeroedAllocator<U>&) const noexcept {
    return true;
  }
};

using Samples = std::vector<std::byte, ZeroedAllocator<std::byte>>;

// One image of a file (a part of a multi-part OpenEXR file, or the only
// one): its samples exactly as stored, every channel, interleaved, rows of
// the data window from top to bottom.
struct ImagePart {
  OIIO::ImageSpec spec;             // as read: windows, channel names and types, metadata
  OIIO::TypeDesc type;              // of every sample in `pixels`: the file's, or float
                                    // (double with 32-bit integer channels) when types are mixed
  Samples pixels;                   // spec.width * spec.height * spec.nchannels samples

  std::size_t pixelBytes() const { return type.size() * static_cast<std::size_t>(spec.nchannels); }
  const std::byte* Row(int y) const { return pixels.data() + pixelBytes() * spec.width * static_cast<std::size_t>(y); }
};

// A grey part (fewer than 3 channels: grey, and alpha if the second is
// alpha) as R, G, B (and A) of the same samples: a changed pixel is
// generally coloured.
ImagePart ExpandGrey(const ImagePart& grey);

// An image file as read.
struct FileImage {
  OIIO::ImageSpec spec;         // the first part's
  std::string format;           // the reader's format name, e.g. "png"
  bool hasAlpha = false;        // the first part's colour has an alpha channel
  std::vector<ImagePart> parts; // every part, in the file's order
  // The parts are the pages of a multi-page TIFF file (RunMemory::pages),
  // each an image of its own, rendered as its own image.
  bool pages = false;

  int width() const { return spec.width; }
  int height() const { return spec.height; }
  // 16 when the file's samples have more than 8 bits (16-bit, float), else 8.
  runtime::Depth NaturalDepth() const;
};

// Conversions between a 16-bit file sample (full scale 65535) and the host's
// 16-bit channel (full scale 32768), each rounded to nearest. Host to file
// and back is the identity on 0 to 32768.
uint16_t FileToHost16(uint16_t sample);
uint16_t HostToFile16(uint16_t channel);
// A 16-bit file sample as an 8-bit channel, rounded to nearest.
uint8_t FileTo8(uint16_t sample);

// The OpenImageIO format name of the reader for a file that begins with
// `head` (its first bytes, 512 or all of a shorter file), named `name`:
// "png", "jpeg", "tiff", "openexr", "bmp", "gif", "pnm", "hdr", "webp",
// "sgi", "jpeg2000", "dpx", or "targa" (which has no signature: only for a
// name ending in .tga or .tpic, with a header that makes sense). Throws
// Error(ErrorKind::kInput) naming the format for a file of a known format that
// is not read ("HEIF files are not read (...)"), and for any other file.
std::string ImageFormatOf(std::span<const std::byte> head, const std::string& name);

// What a still render will hold in memory, so that the whole run is checked
// against the budget from the file's header, before a pixel is read: the
// samples as the file stores them (every channel), which are also the
// output's, and the buffers of one band of rows (the host's input, output
// and, with a sheet, matte images, the working colours, the samples being
// written); with a sheet its three panels, at most `sheetWidth` pixels wide
// each, twice (the panels and the sheet).
struct RunMemory {
  int64_t budget = 0;                      // bytes; 0: DefaultMemoryBudget()
  std::optional<runtime::Depth> depth = std::nullopt;  // the render's depth, else the file's natural one
  bool sheet = false;                      // a matte and a sheet are rendered too
  int sheetWidth = 2048;                   // the widest panel of the sheet
  // Called as rows are read: done of total rows of every part.
  std::function<void(int64_t done, int64_t total)> progress = nullptr;
  // A multi-page TIFF file is read whole, a part for each page (for a
  // render that writes every page); without it such a file is refused, as
  // is every file of several frames.
  bool pages = false;
  // Bytes the run holds beside these for an image of this header (a
  // composite's buffers, composite.h); null: none.
  std::function<int64_t(const OIIO::ImageSpec& spec, int64_t bandPixels)> extra = nullptr;
  // Called with the bytes the run needs each time a header has passed the
  // budget, before the pixels (or a reader's buffers of that size) are
  // made; the largest of them is what the read holds. Several reads that
  // share one budget wait here until theirs fit beside the others'.
  std::function<void(int64_t bytes)> charge = nullptr;
};

// The pixels a band of rows holds at most, and the most bytes of the file's
// samples it holds (unless one row holds more): the still pipeline renders
// and writes an image a band at a time.
inline constexpr int64_t kBandPixels = int64_t{1} << 20;
inline constexpr int64_t kBandBytes = int64_t{16} << 20;
// Rows in each band of an image `width` pixels wide, of `pixelBytes` bytes
// of samples each.
int BandRows(int width, int64_t pixelBytes);

// The bytes RunMemory describes, for an image of this header within the
// size limit.
int64_t StillRunBytes(const OIIO::ImageSpec& spec, const RunMemory& memory);
// The same for the pages of a file, rendered one after the other: the
// samples of every page, and the band's buffers and sheet of the largest.
int64_t StillRunBytes(std::span<const OIIO::ImageSpec> pages, const RunMemory& memory);

FileImage ReadImageFile(const std::string& path, const RunMemory& memory = {});
// `name` stands for the file in messages, and tells a TGA file ("x.tga").
FileImage ReadImageMemory(std::span<const std::byte> bytes, const std::string& name,
                          const RunMemory& memory = {});

// The first part's red, green, blue and alpha samples as stored, on a
// 16-bit scale (0 to 65535, 8-bit samples times 257; float samples clamped
// to 0 to 1), opaque alpha where there is none: width * height * 4 samples.
std::vector<uint16_t> Rgba16(const FileImage& image);

// The frames of the file at `path`: those of an animated GIF or PNG, or the
// pages of a TIFF file; 1 for every other image. Reading a file of more
// than one frame as a still is refused (ErrorKind::kInput, naming the count),
// but for a TIFF file's pages read with RunMemory::pages: an animated GIF or
// PNG is a clip. Throws Error(ErrorKind::kInput) for a file that cannot be
// read.
int64_t ImageFrameCount(const std::string& path);

// The 8-bit colour of one pixel as stored (no colour-space conversion, no
// orientation), opaque. The still pipeline's eyedropper is PickColour.
Pixel8 PixelColour(const FileImage& image, int x, int y);

// The first part in the host's layout, samples as stored (see Rgba16).
runtime::Image ToHostImage(const FileImage& image, runtime::Depth depth);

// Formats that keep every channel, windows and several parts: OpenEXR.
bool KeepsStructure(const std::string& format);
// The sample type `format` stores for samples of `type`: `type` itself
// where the format holds it, else the widest type it holds.
OIIO::TypeDesc StoredType(const std::string& format, OIIO::TypeDesc type);
// The bits a sample of `spec` (as written in `format`, its sample type set)
// is stored with, for a source of `sourceBits` significant bits a sample (its
// oiio:BitsPerSample, 0 for none): DPX writes 16-bit samples with 10 bits
// from a 10-bit source and with 16 from any other; 8 and 32-bit samples as
// they are. Other formats keep what `spec` says.
void SetStoredBits(OIIO::ImageSpec& spec, const std::string& format, int sourceBits);
// Writes one line "huevane: warning: TEXT" to standard error.
void Warn(const std::string& text) noexcept;

// The format a file is written in: the one OUT's extension names, or the
// input's when OUT has no extension. Throws (ErrorKind::kOutput) for an extension
// no writer knows.
std::string OutputFormat(const std::string& path, const FileImage& like);

// Writes `image` to an output's temporary file, in the format its target's
// name gives, in `like`'s channel layout (alpha kept when the input had it
// and the format stores it; grey inputs are written as RGB), sample type and
// metadata. Every write is checked, and the file is read back before this
// returns; any failure throws Error(ErrorKind::kOutput). The target changes only
// when the output set is committed.
void WriteImage(OutputFile& file, const runtime::Image& image, const FileImage& like);
// The same for one output alone, committed at once: `path` appears complete
// or not at all.
void WriteImage(const std::string& path, const runtime::Image& image, const FileImage& like);
// The same with the colour written as float samples: each host channel
// value v (0 to 255 at 8 bits, 0 to 32768 at 16) of red, green and blue is
// written as colour[v], which holds a value for each; alpha as v over the
// host's scale. For frames written to a linear format (colour_space.h).
void WriteImage(OutputFile& file, const runtime::Image& image, const FileImage& like,
                std::span<const float> colour);

// One output file written band by band of rows, each part in turn: the
// pipeline's writer. Every write is checked; Finish closes the file, checks
// it and reads it back as WriteImage does. Throws Error(ErrorKind::kOutput).
class ImageWriter {
 public:
  // Opens `file` in `format` for `parts` (several only where the format
  // keeps structure), and starts the first.
  ImageWriter(OutputFile& file, const std::string& format, std::vector<OIIO::ImageSpec> parts);
  ~ImageWriter();
  ImageWriter(const ImageWriter&) = delete;
  ImageWriter& operator=(const ImageWriter&) = delete;

  // The part being written as the writer stores it.
  const OIIO::ImageSpec& spec() const;
  // Starts the next part.
  void NextPart();
  // Rows [top, bottom) of the data window (counted from its top), all
  // channels interleaved in samples of `type`. For a tiled part, top is on
  // a row of tiles and bottom too, or the window's end.
  void WriteRows(int top, int bottom, OIIO::TypeDesc type, const void* data);
  void Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The images side by side, left to right; all of one height and depth.
runtime::Image SideBySide(std::span<const runtime::Image* const> images);

}  // namespace huevane::media

#endif  // HUEVANE_MEDIA_IMAGE_IO_H
