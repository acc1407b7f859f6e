// The reader's choice: a file's format from its signature (its first
// bytes), and the formats recognised but refused.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>

#include "base/error.h"
#include "media/image_io.h"
#include "media/image_io_internal.h"

namespace huevane::media {
namespace {

using internal::Byte;
using internal::Little16;

// The formats read, as the refusal lists them.
constexpr const char* kReadFormats =
    "PNG, JPEG, TIFF, OpenEXR, BMP, GIF, PPM/PGM/PBM, Radiance HDR, WebP, SGI, JPEG 2000, DPX and TGA";

bool StartsWith(std::span<const std::byte> head, std::size_t at, std::string_view bytes) {
  if (head.size() < at + bytes.size()) return false;
  return std::memcmp(head.data() + at, bytes.data(), bytes.size()) == 0;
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

}  // namespace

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
  // Big-endian and little-endian DPX.
  if (StartsWith(head, 0, "SDPX") || StartsWith(head, 0, "XPDS")) return "dpx";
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

}  // namespace huevane::media
