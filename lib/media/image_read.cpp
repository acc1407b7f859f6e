// Image files read: each part's samples exactly as stored, every header
// checked against the size limit and the memory budget before a reader
// reserves what it claims.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "base/error.h"
#include "base/standard_error.h"
#include "media/image_io.h"
#include "media/image_io_internal.h"
#include "media/memory_budget.h"

namespace huevane::media {
namespace {

using runtime::Depth;
using internal::Byte;
using internal::kConversionThreads;
using internal::kHeadBytes;
using internal::Little16;
using internal::OneLine;
using internal::ReadConfig;

// What a pixel read that fails without a word most often means.
constexpr std::string_view kPixelsMissing = "truncated or damaged: its pixel data cannot be read";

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
  // a file: the header's sizes (big-endian) are checked first. The tables
  // follow the header's row and channel counts whatever its dimension says,
  // and those counts are never below the dimension's, so they are what the
  // size limit and the budget are checked against.
  if (format == "sgi") {
    auto big16 = [&](std::size_t at) { return static_cast<int>(Byte(first, at) << 8 | Byte(first, at + 1)); };
    const int dimension = big16(4);
    const OIIO::TypeDesc sample = Byte(first, 3) == 2 ? OIIO::TypeUInt16 : OIIO::TypeUInt8;
    OIIO::ImageSpec sgi(big16(6), dimension >= 2 ? big16(8) : 1, dimension >= 3 ? big16(10) : 1, sample);
    if (first.size() < 12 || sgi.width == 0 || sgi.height == 0 || sgi.nchannels == 0)
      throw Error(ErrorKind::kInput, name + ": the image holds no pixels");
    // The reader reads a table entry for every row and channel the
    // dimension gives, from tables of the header's counts: a count of 0
    // leaves it none.
    if (Byte(first, 2) == 1 && (big16(8) == 0 || big16(10) == 0))
      throw Error(ErrorKind::kInput, name + ": damaged SGI header (run-length tables of no rows or no channels)");
    CheckSizeAndBudget(OIIO::ImageSpec(sgi.width, std::max(1, big16(8)), std::max(1, big16(10)), sample), name,
                       memory);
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

}  // namespace huevane::media
