// Image files in and out of the host's layout, through OpenImageIO.
//
// Reading keeps the file's samples on a 16-bit scale (0 to 65535, 8-bit
// samples times 257) in red, green, blue, alpha order; grey files are
// expanded to RGB and files without alpha get opaque alpha. Pixel values are
// used as stored: no colour-space conversion, and alpha is never
// premultiplied or divided out.
//
// Every function here throws CliError (exit code and one-line message) on
// failure; the fuzz targets feed bytes through ReadImageMemory, the same
// path `huevane render` reads its input through.
//
// The reader is chosen from the file's own signature (its first bytes),
// never from its name, and only from the formats whose readers are trusted
// with damaged and hostile files (ImageFormatOf); a file of any other format
// is refused without being opened by any reader.
#ifndef HUEVANE_CLI_IMAGE_IO_H
#define HUEVANE_CLI_IMAGE_IO_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <OpenImageIO/imageio.h>

#include "cli/atomic_file.h"
#include "host/pixel_types.h"
#include "standalone/host.h"

namespace huevane::cli {

// Images larger than this are refused from their header, before any pixel is
// read: at most kMaxSide pixels on a side and kMaxPixels in all.
inline constexpr int64_t kMaxSide = 32768;
inline constexpr int64_t kMaxPixels = int64_t{1} << 28;

// An image as read from a file.
struct FileImage {
  OIIO::ImageSpec spec;         // the file's own: size, channels, sample type, metadata
  std::string format;           // the reader's format name, e.g. "png"
  bool hasAlpha = false;
  std::vector<uint16_t> rgba;   // width * height * 4 samples, 0 to 65535

  int width() const { return spec.width; }
  int height() const { return spec.height; }
  // 16 when the file's samples have more than 8 bits (16-bit, float), else 8.
  standalone::Depth NaturalDepth() const;
};

// Conversions between a 16-bit file sample (full scale 65535) and the host's
// 16-bit channel (full scale 32768), each rounded to nearest. Host to file
// and back is the identity on 0 to 32768.
uint16_t FileToHost16(uint16_t sample);
uint16_t HostToFile16(uint16_t channel);
// A 16-bit file sample as an 8-bit channel, rounded to nearest.
uint8_t FileTo8(uint16_t sample);

// Writes text to standard error as the user sees it: the real one even
// while a decode has it closed (see image_io.cpp), so that a failure
// reported at any moment reaches the user.
void WriteStandardError(std::string_view text) noexcept;

// The OpenImageIO format name of the reader for a file that begins with
// `head` (its first bytes, 512 or all of a shorter file), named `name`:
// "png", "jpeg", "tiff", "openexr", "bmp", "gif", "pnm", "hdr", "webp",
// "sgi", "jpeg2000", or "targa" (which has no signature: only for a
// name ending in .tga or .tpic, with a header that makes sense). Throws
// CliError(kExitInput) naming the format for a file of a known format that
// is not read ("HEIF files are not read (...)"), and for any other file.
std::string ImageFormatOf(std::span<const std::byte> head, const std::string& name);

// What a still render will hold in memory besides the read itself, so that
// the whole run is checked against the budget from the file's header,
// before a pixel is read: the samples as the file stores them (every
// channel), the RGBA samples read, the host's input and output images, and
// with a sheet the matte and the sheet; the largest image written once more
// for the writer's samples.
struct RunMemory {
  int64_t budget = 0;                      // bytes; 0: DefaultMemoryBudget()
  std::optional<standalone::Depth> depth;  // the render's depth, else the file's natural one
  bool sheet = false;                      // a matte and a sheet are rendered too
};

// The bytes RunMemory describes, for an image of this header within the
// size limit.
int64_t StillRunBytes(const OIIO::ImageSpec& spec, const RunMemory& memory);

FileImage ReadImageFile(const std::string& path, const RunMemory& memory = {});
// `name` stands for the file in messages, and tells a TGA file ("x.tga").
FileImage ReadImageMemory(std::span<const std::byte> bytes, const std::string& name,
                          const RunMemory& memory = {});

// The 8-bit colour of one pixel, opaque: what an eyedropper picks.
Pixel8 PixelColour(const FileImage& image, int x, int y);

standalone::Image ToHostImage(const FileImage& image, standalone::Depth depth);

// The format a file is written in: the one OUT's extension names, or the
// input's when OUT has no extension. Throws (kExitOutput) for an extension
// no writer knows.
std::string OutputFormat(const std::string& path, const FileImage& like);

// Writes `image` to an output's temporary file, in the format its target's
// name gives, in `like`'s channel layout (alpha kept when the input had it
// and the format stores it; grey inputs are written as RGB), sample type and
// metadata. Every write is checked, and the file is read back before this
// returns; any failure throws CliError(kExitOutput). The target changes only
// when the output set is committed.
void WriteImage(OutputFile& file, const standalone::Image& image, const FileImage& like);
// The same for one output alone, committed at once: `path` appears complete
// or not at all.
void WriteImage(const std::string& path, const standalone::Image& image, const FileImage& like);

// The images side by side, left to right; all of one height and depth.
standalone::Image SideBySide(std::span<const standalone::Image* const> images);

}  // namespace huevane::cli

#endif  // HUEVANE_CLI_IMAGE_IO_H
