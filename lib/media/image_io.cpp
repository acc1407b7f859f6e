#include "media/image_io.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>

#include <OpenImageIO/filesystem.h>

#include "base/atomic_file.h"
#include "base/error.h"
#include "base/standard_error.h"
#include "media/memory_budget.h"

namespace huevane::media {
namespace {

using runtime::Depth;
using runtime::Image;

constexpr std::size_t kSamplesPerPixel = 4;  // red, green, blue, alpha

// OpenImageIO's messages can span lines; ours are one line each. A reader
// that fails without a word is reported as `silent` says.
std::string OneLine(std::string text, std::string_view silent = "damaged (the reader gives no reason)") {
  std::replace(text.begin(), text.end(), '\n', ' ');
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text.empty() ? std::string(silent) : text;
}

// What a pixel read that fails without a word most often means.
constexpr std::string_view kPixelsMissing = "truncated or damaged: its pixel data cannot be read";

// The sample conversions of reads and writes run on the calling thread, not
// on OpenImageIO's shared thread pool. That pool starts on first use, and
// when it cannot start its threads (no address space left for their stacks,
// as a large image may leave none) it hangs or ends the process inside
// OpenImageIO. The conversions are a small part of a decode or an encode.
constexpr int kConversionThreads = 1;

// Keep alpha as the file stores it: readers otherwise premultiply it into
// the colour channels, which changes the colours the effect sees.
OIIO::ImageSpec ReadConfig() {
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  return config;
}

// Refuses (ErrorKind::kTooLarge) an image above the size limit, or one whose run
// would be over the memory budget, from its header: call before reading.
void CheckSizeAndBudget(const OIIO::ImageSpec& spec, const std::string& name, const RunMemory& memory) {
  const int64_t width = spec.width, height = spec.height;
  if (width > kMaxSide || height > kMaxSide || width * height > kMaxPixels)
    throw Error(ErrorKind::kTooLarge, name + ": " + std::to_string(width) + "x" +
                                      std::to_string(height) + " pixels is above the limit (" +
                                      std::to_string(kMaxSide) + " on a side, " +
                                      std::to_string(kMaxPixels) + " in all)");
  CheckMemoryBudget(name, StillRunBytes(spec, memory),
                    memory.budget > 0 ? memory.budget : DefaultMemoryBudget());
}

// The sample type a part is held in: the file's own when every channel
// has it, else one that holds each channel's values exactly.
OIIO::TypeDesc HeldType(const OIIO::ImageSpec& spec) {
  if (spec.channelformats.empty()) return spec.format;
  bool uniform = true, wide = false;
  for (const OIIO::TypeDesc& type : spec.channelformats) {
    uniform = uniform && type == spec.channelformats.front();
    wide = wide || (type.size() > 2 && type != OIIO::TypeFloat);
  }
  if (uniform) return spec.channelformats.front();
  return wide ? OIIO::TypeDesc(OIIO::TypeDesc::DOUBLE) : OIIO::TypeFloat;
}

// Reads the current subimage of `in` into `part`, every channel as stored.
// The pixels are read a band of rows at a time, into a buffer reserved for
// the whole image but grown band by band: a file whose header claims far
// more pixels than it holds fails at its first band, having touched the
// memory of that band alone. Each band is zeros until the reader fills it,
// so a sample no read reached can only be 0, never memory left over from
// elsewhere; every read is checked, and a short one is a failure.
void DecodePart(OIIO::ImageInput& in, int subimage, ImagePart& part, const std::string& name,
                const std::function<void(int)>& rowsRead) {
  const OIIO::ImageSpec& spec = part.spec;
  const int64_t width = spec.width, height = spec.height;
  part.type = HeldType(spec);
  const std::size_t pixelBytes = part.pixelBytes();
  const std::size_t rowBytes = pixelBytes * static_cast<std::size_t>(width);
  part.pixels.reserve(rowBytes * static_cast<std::size_t>(height));
  const OIIO::stride_t xstride = static_cast<OIIO::stride_t>(pixelBytes);
  const OIIO::stride_t ystride = static_cast<OIIO::stride_t>(rowBytes);
  // Whole tile rows for tiled files; for scanline files bands of about
  // 16 MB of samples.
  const int bandRows =
      spec.tile_width > 0
          ? std::max(1, spec.tile_height)
          : static_cast<int>(std::clamp<int64_t>((int64_t{16} << 20) / static_cast<int64_t>(ystride), 1, height));
  for (int top = 0; top < height; top += bandRows) {
    const int bottom = static_cast<int>(std::min<int64_t>(height, int64_t{top} + bandRows));
    part.pixels.resize(rowBytes * static_cast<std::size_t>(bottom));
    std::byte* band = part.pixels.data() + rowBytes * static_cast<std::size_t>(top);
    const bool ok =
        spec.tile_width > 0
            ? in.read_tiles(subimage, 0, spec.x, spec.x + spec.width, spec.y + top, spec.y + bottom, spec.z,
                            spec.z + std::max(1, spec.depth), 0, spec.nchannels, part.type, band, xstride, ystride)
            : in.read_scanlines(subimage, 0, spec.y + top, spec.y + bottom, spec.z, 0, spec.nchannels, part.type,
                                band, xstride, ystride);
    if (!ok) throw Error(ErrorKind::kInput, name + ": " + OneLine(in.geterror(), kPixelsMissing));
    if (rowsRead) rowsRead(bottom - top);
  }
  // Some readers fill in what a damaged file lacks and report it only here.
  if (in.has_error()) throw Error(ErrorKind::kInput, name + ": " + OneLine(in.geterror(), kPixelsMissing));
}

// The frames of an animated PNG (its acTL chunk, before the image data), or
// 1. `fd` is the file.
int64_t PngFrames(int fd) {
  int64_t at = 8;
  for (int chunk = 0; chunk < 64; ++chunk) {
    unsigned char head[12];
    if (pread(fd, head, sizeof head, at) != static_cast<ssize_t>(sizeof head)) return 1;
    const uint32_t length = uint32_t{head[0]} << 24 | uint32_t{head[1]} << 16 | uint32_t{head[2]} << 8 | head[3];
    if (std::memcmp(head + 4, "IDAT", 4) == 0 || std::memcmp(head + 4, "IEND", 4) == 0) return 1;
    if (std::memcmp(head + 4, "acTL", 4) == 0 && length >= 8)
      return uint32_t{head[8]} << 24 | uint32_t{head[9]} << 16 | uint32_t{head[10]} << 8 | head[11];
    at += int64_t{12} + length;
  }
  return 1;
}

// The frames an animated format holds: subimages of GIF and TIFF (pages).
int64_t CountFrames(OIIO::ImageInput& in, const std::string& format, int fd) {
  if (format == "png") return PngFrames(fd);
  if (format != "gif" && format != "tiff") return 1;
  int64_t frames = 1;
  while (frames < (int64_t{1} << 20) && in.seek_subimage(static_cast<int>(frames), 0)) ++frames;
  in.seek_subimage(0, 0);
  OIIO::geterror();
  in.geterror();
  return frames;
}

[[noreturn]] void RefuseAnimated(const std::string& name, int64_t frames) {
  throw Error(ErrorKind::kInput, name + " has " + std::to_string(frames) +
                                 " frames, and a still render would keep only one: render it as a clip "
                                 "(to a video OUT such as out.mp4)");
}

FileImage Decode(OIIO::ImageInput& in, const std::string& name, const RunMemory& memory, int fd) {
  in.threads(kConversionThreads);
  FileImage image;
  image.format = in.format_name();
  const int64_t frames = CountFrames(in, image.format, fd);
  if (frames > 1) RefuseAnimated(name, frames);
  // Every part (OpenEXR's multi-part files), each checked before it is read.
  std::vector<OIIO::ImageSpec> specs;
  for (int subimage = 0; in.seek_subimage(subimage, 0); ++subimage) {
    const OIIO::ImageSpec& spec = in.spec();
    if (spec.deep)
      throw Error(ErrorKind::kInput, name + ": deep images are not supported" +
                                     (subimage > 0 ? " (part " + std::to_string(subimage) + " is deep)" : ""));
    if (spec.depth > 1) throw Error(ErrorKind::kInput, name + ": volume images are not supported");
    if (spec.width <= 0 || spec.height <= 0 || spec.nchannels <= 0)
      throw Error(ErrorKind::kInput, name + ": the image holds no pixels");
    CheckSizeAndBudget(spec, name, memory);
    specs.push_back(spec);
    if (image.format != "openexr") break;
  }
  OIIO::geterror();
  in.geterror();
  if (specs.empty()) throw Error(ErrorKind::kInput, name + ": the image holds no pixels");
  int64_t totalRows = 0, doneRows = 0;
  for (const OIIO::ImageSpec& spec : specs) totalRows += spec.height;
  image.parts.resize(specs.size());
  for (std::size_t i = 0; i < specs.size(); ++i) {
    if (!in.seek_subimage(static_cast<int>(i), 0))
      throw Error(ErrorKind::kInput, name + ": " + OneLine(in.geterror(), kPixelsMissing));
    image.parts[i].spec = specs[i];
    DecodePart(in, static_cast<int>(i), image.parts[i], name, [&](int rows) {
      doneRows += rows;
      if (memory.progress) memory.progress(doneRows, totalRows);
    });
  }
  image.spec = image.parts.front().spec;
  const int alpha = image.spec.alpha_channel;
  image.hasAlpha = alpha >= (image.spec.nchannels < 3 ? 1 : 3) && alpha < image.spec.nchannels;
  return image;
}

}  // namespace

ImagePart ExpandGrey(const ImagePart& grey) {
  ImagePart part;
  const bool alpha = grey.spec.nchannels == 2 && grey.spec.alpha_channel == 1;
  part.spec = grey.spec;
  part.type = grey.type;
  part.spec.nchannels = alpha ? 4 : 3;
  part.spec.channelnames = {"R", "G", "B"};
  if (alpha) part.spec.channelnames.push_back("A");
  part.spec.alpha_channel = alpha ? 3 : -1;
  part.spec.z_channel = -1;
  part.spec.channelformats.clear();
  part.spec.format = grey.type;
  const std::size_t sample = grey.type.size(), pixels = static_cast<std::size_t>(grey.spec.width) * grey.spec.height;
  part.pixels.resize(pixels * part.pixelBytes());
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::byte* from = grey.pixels.data() + i * grey.pixelBytes();
    std::byte* to = part.pixels.data() + i * part.pixelBytes();
    for (int c = 0; c < 3; ++c) std::memcpy(to + sample * static_cast<std::size_t>(c), from, sample);
    if (alpha) std::memcpy(to + 3 * sample, from + sample, sample);
  }
  return part;
}

namespace {

// ---- The reader's choice ------------------------------------------------------

constexpr std::size_t kHeadBytes = 512;  // the most any signature test looks at

// The formats read, as the refusal lists them.
constexpr const char* kReadFormats =
    "PNG, JPEG, TIFF, OpenEXR, BMP, GIF, PPM/PGM/PBM, Radiance HDR, WebP, SGI, JPEG 2000 and TGA";

bool StartsWith(std::span<const std::byte> head, std::size_t at, std::string_view bytes) {
  if (head.size() < at + bytes.size()) return false;
  return std::memcmp(head.data() + at, bytes.data(), bytes.size()) == 0;
}

unsigned Byte(std::span<const std::byte> head, std::size_t at) {
  return at < head.size() ? std::to_integer<unsigned>(head[at]) : 0;
}

unsigned Little16(std::span<const std::byte> head, std::size_t at) {
  return Byte(head, at) | Byte(head, at + 1) << 8;
}

// A TGA header (18 bytes, little-endian) whose fields all make sense: an
// image type that exists, a colour map exactly where the type needs one, a
// sample size that type has, and a size above 0.
bool IsTgaHeader(std::span<const std::byte> head) {
  if (head.size() < 18) return false;
  const unsigned mapType = Byte(head, 1), type = Byte(head, 2), mapBits = Byte(head, 7);
  const unsigned width = Little16(head, 12), height = Little16(head, 14), bits = Byte(head, 16);
  const unsigned kind = type & ~8u;  // 8: run-length encoded
  if ((type & ~11u) != 0 || kind < 1 || kind > 3) return false;
  if (mapType > 1 || (kind == 1) != (mapType == 1)) return false;
  if (mapType == 1 && mapBits != 15 && mapBits != 16 && mapBits != 24 && mapBits != 32) return false;
  if (width == 0 || height == 0) return false;
  switch (kind) {
    case 1: return bits == 8;
    case 2: return bits == 15 || bits == 16 || bits == 24 || bits == 32;
    default: return bits == 8 || bits == 16;
  }
}

// Formats that are recognised but not read: their readers are not trusted
// with damaged files (some crash, some fill pixels from memory they never
// wrote). Empty when the head is none of them.
std::string RefusedFormat(std::span<const std::byte> head) {
  if (StartsWith(head, 4, "ftyp")) {
    for (std::string_view brand : {"heic", "heix", "hevc", "hevx", "heim", "heis", "mif1", "msf1"})
      if (StartsWith(head, 8, brand)) return "HEIF";
    for (std::string_view brand : {"avif", "avis"})
      if (StartsWith(head, 8, brand)) return "AVIF";
    if (StartsWith(head, 8, "crx ")) return "camera raw";
    return "ISO media (MP4, QuickTime)";
  }
  // DPX's reader reserves what its header claims as it opens a file.
  if (StartsWith(head, 0, "SDPX") || StartsWith(head, 0, "XPDS")) return "DPX";
  if (StartsWith(head, 0, "8BPS")) return "PSD";
  if (StartsWith(head, 0, "SIMPLE  =")) return "FITS";
  if (StartsWith(head, 128, "DICM")) return "DICOM";
  if (StartsWith(head, 0, "\x80\x2a\x5f\xd7") || StartsWith(head, 0, "\xd7\x5f\x2a\x80")) return "Cineon";
  if (StartsWith(head, 0, "FUJIFILM") || StartsWith(head, 0, "IIRO") || StartsWith(head, 0, "IIRS") ||
      StartsWith(head, 0, "MMOR") || StartsWith(head, 0, std::string_view("IIU\0", 4)) ||
      StartsWith(head, 6, "HEAPCCDR"))
    return "camera raw";
  if (StartsWith(head, 0, "DDS ")) return "DirectDraw Surface (DDS)";
  if (StartsWith(head, 0, "FORM")) return "IFF";
  if (StartsWith(head, 0, "\x53\x80\xf6\x34")) return "Softimage PIC";
  if (StartsWith(head, 0, "Ptex")) return "Ptex";
  if (StartsWith(head, 0, " BDV")) return "OpenVDB";
  if (StartsWith(head, 0, "\x1a\x45\xdf\xa3") || StartsWith(head, 0, "RIFF") || StartsWith(head, 0, "OggS"))
    return "video or audio";
  return "";
}

// The sample type written: the input's where the command line can write it,
// else 16 or 8 bits after the input's precision.
OIIO::TypeDesc OutputSampleType(const FileImage& like) {
  const OIIO::TypeDesc type = like.spec.format;
  if (type == OIIO::TypeUInt8 || type == OIIO::TypeUInt16 || type == OIIO::TypeHalf ||
      type == OIIO::TypeFloat)
    return type;
  return like.NaturalDepth() == Depth::k16 ? OIIO::TypeUInt16 : OIIO::TypeUInt8;
}

// The image's channels in the file's order, alpha last when kept.
template <typename Sample, typename Pixel, typename Convert>
std::vector<Sample> Interleave(const Image& image, bool alpha, const Pixel* (Image::*row)(int) const,
                               Convert convert) {
  const std::size_t channels = alpha ? 4 : 3;
  std::vector<Sample> data(static_cast<std::size_t>(image.width()) * image.height() * channels);
  Sample* out = data.data();
  for (int y = 0; y < image.height(); ++y) {
    const Pixel* pixel = (image.*row)(y);
    for (int x = 0; x < image.width(); ++x, ++pixel) {
      *out++ = convert(pixel->red);
      *out++ = convert(pixel->green);
      *out++ = convert(pixel->blue);
      if (alpha) *out++ = convert(pixel->alpha);
    }
  }
  return data;
}

}  // namespace

Depth FileImage::NaturalDepth() const {
  return spec.format.size() > 1 ? Depth::k16 : Depth::k8;
}

uint16_t FileToHost16(uint16_t sample) {
  return static_cast<uint16_t>((uint32_t{sample} * 32768 + 32767) / 65535);
}

uint16_t HostToFile16(uint16_t channel) {
  return static_cast<uint16_t>((uint32_t{channel} * 65535 + 16384) / 32768);
}

uint8_t FileTo8(uint16_t sample) {
  return static_cast<uint8_t>((uint32_t{sample} * 255 + 32767) / 65535);
}


std::string ImageFormatOf(std::span<const std::byte> head, const std::string& name) {
  auto isSpace = [&](std::size_t at) {
    const unsigned c = Byte(head, at);
    return at < head.size() && (c == ' ' || c == '\t' || c == '\n' || c == '\r');
  };
  if (StartsWith(head, 0, "\x89PNG\r\n\x1a\n")) return "png";
  if (StartsWith(head, 0, "\xff\xd8\xff")) return "jpeg";
  if (StartsWith(head, 0, std::string_view("II*\0", 4)) || StartsWith(head, 0, std::string_view("MM\0*", 4)) ||
      StartsWith(head, 0, std::string_view("II+\0", 4)) || StartsWith(head, 0, std::string_view("MM\0+", 4)))
    return "tiff";
  if (StartsWith(head, 0, "\x76\x2f\x31\x01")) return "openexr";
  // "BM" and the size of one of the known info headers.
  if (StartsWith(head, 0, "BM")) {
    const unsigned info = Little16(head, 14) | Little16(head, 16) << 16;
    for (unsigned known : {12u, 16u, 40u, 52u, 56u, 64u, 108u, 124u})
      if (info == known) return "bmp";
  }
  if (StartsWith(head, 0, "GIF87a") || StartsWith(head, 0, "GIF89a")) return "gif";
  if (Byte(head, 0) == 'P' && Byte(head, 1) >= '1' && Byte(head, 1) <= '6' && isSpace(2)) return "pnm";
  if (StartsWith(head, 0, "#?RADIANCE") || StartsWith(head, 0, "#?RGBE")) return "hdr";
  if (StartsWith(head, 0, "RIFF") && StartsWith(head, 8, "WEBP")) return "webp";
  // The magic number, then storage 0 or 1 (run-length) and 1 or 2 bytes a sample.
  if (StartsWith(head, 0, "\x01\xda") && Byte(head, 2) <= 1 && (Byte(head, 3) == 1 || Byte(head, 3) == 2))
    return "sgi";
  if (StartsWith(head, 0, "\xff\x4f\xff\x51") ||
      StartsWith(head, 0, std::string_view("\0\0\0\x0cjP  \r\n\x87\n", 12)))
    return "jpeg2000";
  // TGA has no signature: its name and a header that makes sense.
  std::string extension = std::filesystem::path(name).extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if ((extension == ".tga" || extension == ".tpic") && IsTgaHeader(head)) return "targa";
  const std::string refused = RefusedFormat(head);
  if (!refused.empty())
    throw Error(ErrorKind::kInput, name + ": " + refused + " files are not read (only " + kReadFormats + ")");
  if (head.empty()) throw Error(ErrorKind::kInput, name + ": empty file");
  throw Error(ErrorKind::kInput, name + ": not an image of a format that is read (" + kReadFormats +
                                 "; TGA files by the name .tga)");
}

int BandRows(int width, int64_t pixelBytes) {
  const int64_t wide = std::max(1, width);
  return static_cast<int>(
      std::max<int64_t>(1, std::min(kBandPixels / wide, kBandBytes / (wide * std::max<int64_t>(1, pixelBytes)))));
}

int64_t StillRunBytes(const OIIO::ImageSpec& spec, const RunMemory& memory) {
  const int64_t width = spec.width, height = spec.height, pixels = width * height;
  // Every channel, at its own sample size, as the file's samples are held;
  // grey files as the three channels they are expanded to. nchannels is at
  // most 2^31 and a sample at most 8 bytes.
  int64_t fileBytes = 0;
  for (int c = 0; c < spec.nchannels; ++c) fileBytes += static_cast<int64_t>(spec.channelformat(c).size());
  if (spec.nchannels < 3) fileBytes += int64_t{2} * static_cast<int64_t>(spec.channelformat(0).size());
  const Depth depth = memory.depth.value_or(spec.format.size() > 1 ? Depth::k16 : Depth::k8);
  const int64_t host = depth == Depth::k8 ? int64_t{sizeof(Pixel8)} : int64_t{sizeof(Pixel16)};
  // One band: host input and output (and matte), working colours (four
  // floats and a scale, and a row of every channel as floats), the band's
  // samples as merged and as written (four channels of at most 8 bytes).
  const int64_t bandPixels = std::min(pixels, int64_t{BandRows(spec.width, fileBytes)} * width);
  const int64_t band = bandPixels * (host * (memory.sheet ? 3 : 2) + 5 * 4 + fileBytes + 4 * 8) +
                       width * int64_t{spec.nchannels} * 4;
  int64_t sheet = 0;
  if (memory.sheet) {
    // A panel of the picture as displayed (turned or not), width limited.
    const int64_t limit = std::max(1, memory.sheetWidth);
    auto panel = [&](int64_t shownWidth, int64_t shownHeight) {
      const int64_t panelWidth = std::min(shownWidth, limit);
      return panelWidth * ((shownHeight * panelWidth + shownWidth - 1) / shownWidth);
    };
    // Three panels, then the sheet of them, then the sheet as written.
    const bool turned = spec.get_int_attribute("Orientation", 1) >= 5;
    sheet = 3 * (turned ? panel(height, width) : panel(width, height)) * host * 3;
  }
  // pixels <= 2^28 and fileBytes < 2^35: the sum stays below 2^63.
  return pixels * fileBytes + band + sheet;
}

namespace {

// OpenEXR's library reserves what a header claims as it reads the header:
// the size of every attribute, and tables for every line or tile of the
// data window. The headers are walked here first: every attribute must lie
// inside the file, and each part's data window and channels must pass the
// size limit and the budget.
void CheckExrHeaders(int fd, const std::string& name, const RunMemory& memory) {
  struct stat info{};
  if (fstat(fd, &info) != 0) throw Error(ErrorKind::kInput, "cannot read " + name + ": " + std::strerror(errno));
  const int64_t fileSize = info.st_size;
  auto damaged = [&](const std::string& why) { return Error(ErrorKind::kInput, name + ": damaged OpenEXR header (" + why + ")"); };
  // Bytes [at, at + count) of the file; fewer at its end.
  auto bytesAt = [&](int64_t at, std::size_t count) {
    std::string bytes(count, '\0');
    ssize_t got = -1;
    while ((got = pread(fd, bytes.data(), count, at)) < 0 && errno == EINTR) {
    }
    bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return bytes;
  };
  auto le32 = [](const std::string& bytes, std::size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return static_cast<int32_t>(v);
  };
  const std::string version = bytesAt(4, 4);
  if (version.size() < 4) throw damaged("cut short");
  const bool multiPart = (static_cast<unsigned char>(version[1]) & 0x10) != 0;
  int64_t at = 8;
  for (int part = 0;; ++part) {
    std::optional<OIIO::ImageSpec> spec;
    int channels = 0;
    std::vector<OIIO::TypeDesc> formats;
    bool attributes = false;
    for (;;) {
      // name\0 type\0 size value; names and types are at most 255 bytes.
      const std::string head = bytesAt(at, 520);
      const std::size_t nameEnd = head.find('\0');
      if (nameEnd == std::string::npos) throw damaged("cut short");
      if (nameEnd == 0) {
        ++at;
        break;
      }
      attributes = true;
      const std::size_t typeEnd = head.find('\0', nameEnd + 1);
      if (typeEnd == std::string::npos || typeEnd + 5 > head.size()) throw damaged("cut short");
      const int32_t size = le32(head, typeEnd + 1);
      const int64_t value = at + static_cast<int64_t>(typeEnd) + 5;
      if (size < 0 || value + size > fileSize) throw damaged("an attribute runs past the end of the file");
      const std::string attribute = head.substr(0, nameEnd), type = head.substr(nameEnd + 1, typeEnd - nameEnd - 1);
      if (attribute == "dataWindow" && type == "box2i" && size == 16) {
        const std::string box = bytesAt(value, 16);
        if (box.size() < 16) throw damaged("cut short");
        const int64_t width = int64_t{le32(box, 8)} - le32(box, 0) + 1;
        const int64_t height = int64_t{le32(box, 12)} - le32(box, 4) + 1;
        if (width <= 0 || height <= 0) throw Error(ErrorKind::kInput, name + ": the image holds no pixels");
        spec.emplace(static_cast<int>(std::min(width, int64_t{INT32_MAX})),
                     static_cast<int>(std::min(height, int64_t{INT32_MAX})), 1, OIIO::TypeUInt8);
      } else if (attribute == "channels" && type == "chlist") {
        // Entries: name\0, pixel type (4 bytes), 12 more bytes; a \0 ends them.
        const std::string list = bytesAt(value, static_cast<std::size_t>(size));
        for (std::size_t c = 0; c < list.size() && list[c] != '\0';) {
          const std::size_t end = list.find('\0', c);
          if (end == std::string::npos || end + 17 > list.size()) throw damaged("channel list cut short");
          const int32_t pixelType = le32(list, end + 1);
          formats.push_back(pixelType == 1 ? OIIO::TypeHalf : OIIO::TypeFloat);
          ++channels;
          c = end + 17;
        }
      }
      at = value + size;
    }
    if (!attributes) break;  // the empty header that ends a multi-part file's
    if (!spec) throw damaged("no data window");
    if (channels > 0) {
      spec->nchannels = channels;
      spec->channelformats = formats;
      spec->set_format(formats.front());
      spec->channelformats = formats;
    }
    CheckSizeAndBudget(*spec, name, memory);
    if (!multiPart) break;
  }
}

// Opens the file behind `fd` (read from its start) with the reader its
// signature names and decodes it; `name` stands for it in messages. The
// reader is the one format's only: nothing falls back to other readers.
FileImage ReadDescriptor(int fd, const std::string& name, const RunMemory& memory) {
  std::byte head[kHeadBytes];
  ssize_t got = 0;
  for (;;) {
    got = pread(fd, head, sizeof head, 0);
    if (got >= 0 || errno != EINTR) break;
  }
  if (got < 0) throw Error(ErrorKind::kInput, "cannot read " + name + ": " + std::strerror(errno));
  const std::span<const std::byte> first(head, static_cast<std::size_t>(got));
  const std::string format = ImageFormatOf(first, name);

  // GIF's reader makes its canvas (the logical screen, 8-bit RGBA) as it
  // opens a file, before its size can be checked: the screen's size from
  // the header is checked first.
  if (format == "gif") {
    const OIIO::ImageSpec screen(static_cast<int>(Little16(first, 6)), static_cast<int>(Little16(first, 8)), 4,
                                 OIIO::TypeUInt8);
    if (screen.width == 0 || screen.height == 0) throw Error(ErrorKind::kInput, name + ": the image holds no pixels");
    CheckSizeAndBudget(screen, name, memory);
  }
  if (format == "openexr") CheckExrHeaders(fd, name, memory);
  // SGI's reader makes its run-length tables (rows x channels) as it opens
  // a file: the header's sizes (big-endian) are checked first.
  if (format == "sgi") {
    auto big16 = [&](std::size_t at) { return static_cast<int>(Byte(first, at) << 8 | Byte(first, at + 1)); };
    const int dimension = big16(4);
    OIIO::ImageSpec sgi(big16(6), dimension >= 2 ? big16(8) : 1, dimension >= 3 ? big16(10) : 1,
                        Byte(first, 3) == 2 ? OIIO::TypeUInt16 : OIIO::TypeUInt8);
    if (first.size() < 12 || sgi.width == 0 || sgi.height == 0 || sgi.nchannels == 0)
      throw Error(ErrorKind::kInput, name + ": the image holds no pixels");
    CheckSizeAndBudget(sgi, name, memory);
  }
  // The reader opens the very file examined, through its descriptor.
  const std::string source = "/proc/self/fd/" + std::to_string(fd);
  auto inName = [&](std::string text) {
    for (std::size_t at; (at = text.find(source)) != std::string::npos;) text.replace(at, source.size(), name);
    return OneLine(std::move(text));
  };
  QuietStandardError quiet;
  auto in = OIIO::ImageInput::create(format);
  if (!in) throw Error(ErrorKind::kInput, "cannot read " + name + ": " + inName(OIIO::geterror()));
  const OIIO::ImageSpec config = ReadConfig();
  OIIO::ImageSpec spec;
  if (!in->open(source, spec, config)) {
    const std::string why = in->has_error() ? in->geterror() : OIIO::geterror();
    throw Error(ErrorKind::kInput, "cannot read " + name + ": " + inName(why));
  }
  FileImage image = Decode(*in, name, memory, fd);
  if (!in->close() && in->has_error()) throw Error(ErrorKind::kInput, name + ": " + inName(in->geterror()));
  return image;
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

FileImage ReadImageFile(const std::string& path, const RunMemory& memory) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (!std::filesystem::exists(status))
    throw Error(ErrorKind::kInput, "cannot read " + path + ": no such file");
  if (!std::filesystem::is_regular_file(status))
    throw Error(ErrorKind::kInput, "cannot read " + path + ": not a file");
  const Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) throw Error(ErrorKind::kInput, "cannot read " + path + ": " + std::strerror(errno));
  return ReadDescriptor(file.get(), path, memory);
}

int64_t ImageFrameCount(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) throw Error(ErrorKind::kInput, "cannot read " + path + ": not a file");
  const Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) throw Error(ErrorKind::kInput, "cannot read " + path + ": " + std::strerror(errno));
  std::byte head[kHeadBytes];
  const ssize_t got = pread(file.get(), head, sizeof head, 0);
  if (got < 0) throw Error(ErrorKind::kInput, "cannot read " + path + ": " + std::strerror(errno));
  const std::string format = ImageFormatOf({head, static_cast<std::size_t>(got)}, path);
  if (format == "png") return PngFrames(file.get());
  if (format != "gif" && format != "tiff") return 1;
  QuietStandardError quiet;
  auto in = OIIO::ImageInput::create(format);
  OIIO::ImageSpec spec;
  if (!in || !in->open("/proc/self/fd/" + std::to_string(file.get()), spec, ReadConfig()))
    throw Error(ErrorKind::kInput, "cannot read " + path + ": " + OneLine(in ? in->geterror() : OIIO::geterror()));
  return CountFrames(*in, format, file.get());
}

FileImage ReadImageMemory(std::span<const std::byte> bytes, const std::string& name, const RunMemory& memory) {
  // An anonymous file in memory, so that the bytes take the very path a
  // file on disk does.
  const Descriptor file(memfd_create("huevane-image", MFD_CLOEXEC));
  if (file.get() < 0) throw Error(ErrorKind::kInput, "cannot read " + name + ": " + std::strerror(errno));
  for (std::span<const std::byte> rest = bytes; !rest.empty();) {
    const ssize_t written = write(file.get(), rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) throw Error(ErrorKind::kInput, "cannot read " + name + ": " + std::strerror(errno));
    rest = rest.subspan(static_cast<std::size_t>(written));
  }
  return ReadDescriptor(file.get(), name, memory);
}

std::vector<uint16_t> Rgba16(const FileImage& image) {
  const ImagePart& part = image.parts.front();
  const int channels = part.spec.nchannels;
  const int alpha = image.hasAlpha ? part.spec.alpha_channel : -1;
  const bool grey = channels < 3;  // grey in channel 0
  const std::size_t pixels = static_cast<std::size_t>(part.spec.width) * part.spec.height;
  std::vector<float> row(static_cast<std::size_t>(channels));
  std::vector<uint16_t> rgba(pixels * kSamplesPerPixel);
  const std::size_t pixelBytes = part.pixelBytes();
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::byte* pixel = part.pixels.data() + i * pixelBytes;
    uint16_t* out = rgba.data() + i * kSamplesPerPixel;
    if (part.type == OIIO::TypeUInt16 || part.type == OIIO::TypeUInt8) {
      const bool wide = part.type == OIIO::TypeUInt16;
      auto at = [&](int c) -> uint16_t {
        if (wide) {
          uint16_t v;
          std::memcpy(&v, pixel + 2 * c, 2);
          return v;
        }
        return static_cast<uint16_t>(std::to_integer<unsigned>(pixel[c]) * 257);
      };
      for (int c = 0; c < 3; ++c) out[c] = at(grey ? 0 : c);
      out[3] = alpha >= 0 ? at(alpha) : 65535;
      continue;
    }
    OIIO::convert_pixel_values(part.type, pixel, OIIO::TypeFloat, row.data(), channels);
    auto scale = [](float v) {
      return static_cast<uint16_t>(std::lround(std::clamp(v > 0 ? v : 0.0f, 0.0f, 1.0f) * 65535.0f));
    };
    for (int c = 0; c < 3; ++c) out[c] = scale(row[static_cast<std::size_t>(grey ? 0 : c)]);
    out[3] = alpha >= 0 ? scale(row[static_cast<std::size_t>(alpha)]) : 65535;
  }
  return rgba;
}

Pixel8 PixelColour(const FileImage& image, int x, int y) {
  const std::vector<uint16_t> rgba = Rgba16(image);
  const uint16_t* pixel = rgba.data() + (static_cast<std::size_t>(y) * image.width() + x) * kSamplesPerPixel;
  return {255, FileTo8(pixel[0]), FileTo8(pixel[1]), FileTo8(pixel[2])};
}

Image ToHostImage(const FileImage& image, Depth depth) {
  const std::vector<uint16_t> rgba = Rgba16(image);
  Image host(image.width(), image.height(), depth);
  const uint16_t* sample = rgba.data();
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x, sample += kSamplesPerPixel) {
      if (depth == Depth::k8) {
        host.At8(x, y) = {FileTo8(sample[3]), FileTo8(sample[0]), FileTo8(sample[1]),
                          FileTo8(sample[2])};
      } else {
        host.At16(x, y) = {FileToHost16(sample[3]), FileToHost16(sample[0]),
                           FileToHost16(sample[1]), FileToHost16(sample[2])};
      }
    }
  }
  return host;
}

bool KeepsStructure(const std::string& format) { return format == "openexr"; }

OIIO::TypeDesc StoredType(const std::string& format, OIIO::TypeDesc type) {
  const bool integer8 = type == OIIO::TypeUInt8;
  if (format == "openexr") {
    if (type == OIIO::TypeHalf || type == OIIO::TypeFloat || type == OIIO::TypeUInt32) return type;
    return type.size() <= 1 ? OIIO::TypeHalf : OIIO::TypeFloat;
  }
  if (format == "tiff") return type;
  if (format == "hdr") return OIIO::TypeFloat;
  if (format == "png" || format == "pnm" || format == "sgi" || format == "jpeg2000")
    return integer8 ? OIIO::TypeUInt8 : OIIO::TypeUInt16;
  return OIIO::TypeUInt8;
}

void Warn(const std::string& text) noexcept {
  try {
    WriteStandardError("huevane: warning: " + text + "\n");
  } catch (...) {
    // A warning that cannot be built is not shown.
  }
}

std::string OutputFormat(const std::string& path, const FileImage& like) {
  const std::string extension = std::filesystem::path(path).extension().string();
  if (extension.empty()) return like.format;
  auto out = OIIO::ImageOutput::create(path);
  if (!out) {
    OIIO::geterror();  // clear the message the failed lookup left
    throw Error(ErrorKind::kOutput, "cannot write " + path + ": no image format is known for '" +
                                    extension + "'");
  }
  return out->format_name();
}

namespace {

// The temporary file as OpenImageIO's I/O proxy, for the writers and
// readers that take one. It is a stdio stream on a duplicate of the file's
// descriptor, the kind of proxy every such reader and writer handles (some
// handle no other, and some write to the stream directly, as libjpeg
// does): a failed write sets the stream's error flag, and Finish checks it
// after the writer is done, whether or not the writer checked its writes.
class FileProxy {
 public:
  using Mode = OIIO::Filesystem::IOProxy::Mode;

  FileProxy(const OutputFile& file, Mode mode) {
    const int copy = fcntl(file.fd(), F_DUPFD_CLOEXEC, 0);
    if (copy >= 0 && lseek(copy, 0, SEEK_SET) == 0)
      stream_ = fdopen(copy, mode == Mode::Write ? "w+b" : "rb");
    if (!stream_) {
      const int error = errno;
      if (copy >= 0) close(copy);
      throw Error(ErrorKind::kOutput, "cannot write " + file.target() + ": " + std::strerror(error));
    }
    proxy_.emplace(stream_, mode);
  }
  ~FileProxy() {
    proxy_.reset();
    std::fclose(stream_);
  }
  FileProxy(const FileProxy&) = delete;
  FileProxy& operator=(const FileProxy&) = delete;

  OIIO::Filesystem::IOProxy* get() { return &*proxy_; }

  // Flushes the stream: 0 when every write reached the file, else the
  // errno of the first failure (EIO when none was seen).
  int Finish() {
    const int failed = proxy_->failure();
    if (std::fflush(stream_) != 0) return failed ? failed : errno;
    if (std::ferror(stream_)) return failed ? failed : EIO;
    return failed;
  }

 private:
  // Keeps the errno of the first write through the proxy that fell short.
  class Checked final : public OIIO::Filesystem::IOFile {
   public:
    Checked(FILE* stream, Mode mode) : IOFile(stream, mode) {}
    size_t write(const void* buffer, size_t size) override {
      errno = 0;
      return Check(IOFile::write(buffer, size), size);
    }
    size_t pwrite(const void* buffer, size_t size, int64_t offset) override {
      errno = 0;
      return Check(IOFile::pwrite(buffer, size, offset), size);
    }
    int failure() const { return failure_.load(); }

   private:
    size_t Check(size_t done, size_t size) {
      int expected = 0;
      if (done < size) failure_.compare_exchange_strong(expected, errno ? errno : EIO);
      return done;
    }
    std::atomic<int> failure_{0};
  };

  FILE* stream_ = nullptr;
  std::optional<Checked> proxy_;
};

// Checks the written file by reading it back with the format's reader: it
// must open with the size and channels written, and every scanline must
// decode without error. This catches a file that a writer without the
// proxy cut short on a full disk and did not report; the size alone would
// not, since a writer's expected size is known only to the writer. Pixels
// are not compared: writers change samples on purpose (lossy codecs,
// palettes, alpha conventions, sample types), and a comparison would need a
// model of each, where a wrong model would refuse good files.
void VerifyWritten(OutputFile& file, const std::string& format, const OIIO::ImageSpec& written) {
  auto fail = [&](const std::string& why) -> Error {
    return Error(ErrorKind::kOutput, "cannot write " + file.target() + ": the written file " + why);
  };
  QuietStandardError quiet;
  auto in = OIIO::ImageInput::create(format);
  if (!in) {
    OIIO::geterror();
    throw fail("has no reader to check it with");
  }
  in->threads(kConversionThreads);
  // Through the descriptor where the reader takes a proxy, as the writer.
  FileProxy proxy(file, OIIO::Filesystem::IOProxy::Read);
  const bool proxied = in->supports("ioproxy") && in->set_ioproxy(proxy.get());
  OIIO::ImageSpec spec;
  if (!in->open(proxied ? file.target() : file.NamedPath(), spec, ReadConfig()))
    throw fail("does not read back: " + OneLine(in->geterror()));
  // Readers may add channels (GIF reads as RGBA), never lose one.
  if (spec.width != written.width || spec.height != written.height || spec.nchannels < written.nchannels)
    throw fail("reads back as " + std::to_string(spec.width) + "x" + std::to_string(spec.height) + " with " +
               std::to_string(spec.nchannels) + " channels");
  const std::size_t rowBytes = static_cast<std::size_t>(spec.width) * spec.nchannels * sizeof(float);
  int rows = static_cast<int>(std::max<std::size_t>(1, (std::size_t{1} << 22) / rowBytes));
  // A tiled file is read a whole row of tiles at a time, with its tiles.
  const int tile = spec.tile_width > 0 ? std::max(1, spec.tile_height) : 0;
  if (tile) rows = (rows + tile - 1) / tile * tile;
  std::vector<float> strip(rowBytes / sizeof(float) * static_cast<std::size_t>(rows));
  for (int y = spec.y; y < spec.y + spec.height; y += rows) {
    const int end = std::min(y + rows, spec.y + spec.height);
    const bool read = tile ? in->read_tiles(0, 0, spec.x, spec.x + spec.width, y, end, spec.z, spec.z + 1, 0,
                                            spec.nchannels, OIIO::TypeFloat, strip.data())
                           : in->read_scanlines(0, 0, y, end, 0, 0, spec.nchannels, OIIO::TypeFloat, strip.data());
    if (!read || in->has_error()) throw fail("does not read back: " + OneLine(in->geterror()));
  }
  in->close();
}

// True when the file has a hole: a region never written, which reads as
// zeros. A writer that seeks past what a full disk refused leaves one.
// File systems that cannot tell report no hole.
bool HasHole(int fd) {
  struct stat status;
  if (fstat(fd, &status) != 0) return false;
  const off_t hole = lseek(fd, 0, SEEK_HOLE);
  return hole >= 0 && hole < status.st_size;
}

}  // namespace

void WriteImage(OutputFile& file, const Image& image, const FileImage& like) {
  const std::string& path = file.target();
  const std::string format = OutputFormat(path, like);
  auto out = OIIO::ImageOutput::create(format);
  if (!out) throw Error(ErrorKind::kOutput, "cannot write " + path + ": " + OneLine(OIIO::geterror()));
  out->threads(kConversionThreads);
  const bool alpha = like.hasAlpha && out->supports("alpha");

  // The input's spec keeps its metadata (resolution, colour profile, alpha
  // convention); size and channels are the written image's.
  OIIO::ImageSpec spec = like.spec;
  spec.width = spec.full_width = image.width();
  spec.height = spec.full_height = image.height();
  spec.depth = spec.full_depth = 1;
  spec.x = spec.y = spec.z = spec.full_x = spec.full_y = spec.full_z = 0;
  spec.tile_width = spec.tile_height = spec.tile_depth = 0;
  spec.nchannels = alpha ? 4 : 3;
  spec.channelnames = {"R", "G", "B"};
  if (alpha) spec.channelnames.push_back("A");
  spec.alpha_channel = alpha ? 3 : -1;
  spec.z_channel = -1;
  spec.channelformats.clear();
  spec.set_format(StoredType(format, OutputSampleType(like)));
  spec.erase_attribute("oiio:BitsPerSample");

  // Writers that take an I/O proxy write through the descriptor, and are
  // given the target's name, whose extension some of them choose their
  // variant by (JPEG 2000 writes nothing for a name it does not know). The
  // others open the temporary file by a name with that extension.
  // TIFF is written by name: OpenImageIO's TIFF writer, through a proxy,
  // makes its EXIF directory the file's first one (an unreadable file)
  // whenever the image has EXIF metadata.
  FileProxy proxy(file, OIIO::Filesystem::IOProxy::Write);
  const bool proxied = format != "tiff" && out->supports("ioproxy") && out->set_ioproxy(proxy.get());
  // Codec libraries print their own complaints (libjpeg before it exits);
  // the failure is reported once, in our words.
  std::optional<QuietStandardError> quiet(std::in_place);
  bool written = out->open(proxied ? path : file.NamedPath(), spec);
  const OIIO::ImageSpec opened = written ? out->spec() : spec;  // as the writer stores it
  if (written && image.depth() == Depth::k8) {
    auto data = Interleave<uint8_t, Pixel8>(image, alpha, &Image::Row8, [](uint8_t v) { return v; });
    written = out->write_image(OIIO::TypeUInt8, data.data());
  } else if (written) {
    auto data = Interleave<uint16_t, Pixel16>(image, alpha, &Image::Row16, HostToFile16);
    written = out->write_image(OIIO::TypeUInt16, data.data());
  }
  written = out->close() && written;
  quiet.reset();
  if (const int failure = proxied ? proxy.Finish() : 0)
    throw Error(ErrorKind::kOutput, "cannot write " + path + ": " + std::strerror(failure));
  if (!written) throw Error(ErrorKind::kOutput, "cannot write " + path + ": " + OneLine(out->geterror()));
  if (!proxied && HasHole(file.fd()))
    throw Error(ErrorKind::kOutput, "cannot write " + path + ": the written file has gaps (is the disk full?)");
  VerifyWritten(file, format, opened);
}

void WriteImage(const std::string& path, const Image& image, const FileImage& like) {
  OutputSet outputs;
  WriteImage(outputs.Add(path), image, like);
  outputs.Commit();
}

struct ImageWriter::Impl {
  Impl(OutputFile& target, std::string name, std::vector<OIIO::ImageSpec> specs)
      : file(target), format(std::move(name)), parts(std::move(specs)) {}
  OutputFile& file;
  std::string format;
  std::vector<OIIO::ImageSpec> parts;
  std::size_t current = 0;
  std::unique_ptr<OIIO::ImageOutput> out;
  std::optional<FileProxy> proxy;
  bool proxied = false;
  std::optional<QuietStandardError> quiet;
  OIIO::ImageSpec opened;  // the first part as the writer stores it

  std::string Name() { return proxied ? file.target() : file.NamedPath(); }
  [[noreturn]] void Fail() {
    quiet.reset();
    if (const int failure = proxied ? proxy->Finish() : 0)
      throw Error(ErrorKind::kOutput, "cannot write " + file.target() + ": " + std::strerror(failure));
    throw Error(ErrorKind::kOutput, "cannot write " + file.target() + ": " + OneLine(out->geterror()));
  }
};

ImageWriter::ImageWriter(OutputFile& file, const std::string& format, std::vector<OIIO::ImageSpec> parts)
    : impl_(std::make_unique<Impl>(file, format, std::move(parts))) {
  Impl& w = *impl_;
  w.out = OIIO::ImageOutput::create(format);
  if (!w.out) throw Error(ErrorKind::kOutput, "cannot write " + file.target() + ": " + OneLine(OIIO::geterror()));
  w.out->threads(kConversionThreads);
  // As WriteImage: through the descriptor where the writer takes a proxy,
  // TIFF by name.
  w.proxy.emplace(file, OIIO::Filesystem::IOProxy::Write);
  // Multi-part OpenEXR files, too, are written by name: through a proxy
  // OpenImageIO's writer leaves them unreadable.
  w.proxied = format != "tiff" && w.parts.size() == 1 && w.out->supports("ioproxy") &&
              w.out->set_ioproxy(w.proxy->get());
  w.quiet.emplace();
  const bool opened = w.parts.size() > 1
                          ? w.out->open(w.Name(), static_cast<int>(w.parts.size()), w.parts.data())
                          : w.out->open(w.Name(), w.parts.front());
  if (!opened) w.Fail();
  w.opened = w.out->spec();
}

ImageWriter::~ImageWriter() {
  // A writer closed unfinished (a failure elsewhere) may complain: while
  // standard error is still quiet.
  impl_->out.reset();
}

const OIIO::ImageSpec& ImageWriter::spec() const { return impl_->out->spec(); }

void ImageWriter::NextPart() {
  Impl& w = *impl_;
  ++w.current;
  if (w.current >= w.parts.size() ||
      !w.out->open(w.Name(), w.parts[w.current], OIIO::ImageOutput::AppendSubimage))
    w.Fail();
}

void ImageWriter::WriteRows(int top, int bottom, OIIO::TypeDesc type, const void* data) {
  Impl& w = *impl_;
  const OIIO::ImageSpec& spec = w.out->spec();
  const bool written =
      spec.tile_width > 0
          ? w.out->write_tiles(spec.x, spec.x + spec.width, spec.y + top, spec.y + bottom, spec.z, spec.z + 1, type,
                               data)
          : w.out->write_scanlines(spec.y + top, spec.y + bottom, 0, type, data);
  if (!written) w.Fail();
}

void ImageWriter::Finish() {
  Impl& w = *impl_;
  const bool closed = w.out->close();
  w.quiet.reset();
  if (const int failure = w.proxied ? w.proxy->Finish() : 0)
    throw Error(ErrorKind::kOutput, "cannot write " + w.file.target() + ": " + std::strerror(failure));
  if (!closed) throw Error(ErrorKind::kOutput, "cannot write " + w.file.target() + ": " + OneLine(w.out->geterror()));
  if (!w.proxied && HasHole(w.file.fd()))
    throw Error(ErrorKind::kOutput, "cannot write " + w.file.target() + ": the written file has gaps (is the disk full?)");
  VerifyWritten(w.file, w.format, w.opened);
}

Image SideBySide(std::span<const Image* const> images) {
  int width = 0;
  for (const Image* image : images) width += image->width();
  const Image& first = *images.front();
  Image sheet(width, first.height(), first.depth());
  const std::size_t pixelBytes = first.depth() == Depth::k8 ? sizeof(Pixel8) : sizeof(Pixel16);
  for (std::size_t y = 0; y < static_cast<std::size_t>(first.height()); ++y) {
    std::byte* row = sheet.bytes().data() + y * sheet.rowBytes();
    for (const Image* image : images) {
      const std::size_t bytes = pixelBytes * image->width();
      std::memcpy(row, image->bytes().data() + y * image->rowBytes(), bytes);
      row += bytes;
    }
  }
  return sheet;
}

}  // namespace huevane::media
