// Image files read: each part's samples exactly as stored, every header
// checked against the size limit and the memory budget before a reader
// reserves what it claims.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include <OpenImageIO/parallel.h>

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
using internal::RequireImageThreads;
using internal::kHeadBytes;
using internal::Little16;
using internal::Named;
using internal::OneLine;
using internal::ReadConfig;

// What a pixel read that fails without a word most often means.
constexpr std::string_view kPixelsMissing = "truncated or damaged: its pixel data cannot be read";

// Refuses (ErrorKind::kTooLarge) an image above the size limit, or one whose run
// would be over the memory budget, from its header: call before reading.
// `decoderBytes` is what the file's decoder holds beside the samples.
void CheckSizeAndBudget(const OIIO::ImageSpec& spec, const std::string& name, const RunMemory& memory,
                        int64_t decoderBytes = 0) {
  const int64_t width = spec.width, height = spec.height;
  if (width > kMaxSide || height > kMaxSide || width * height > kMaxPixels)
    throw Error(ErrorKind::kTooLarge, name + ": " + std::to_string(width) + "x" +
                                      std::to_string(height) + " pixels is above the limit (" +
                                      std::to_string(kMaxSide) + " on a side, " +
                                      std::to_string(kMaxPixels) + " in all)");
  const int64_t bytes = StillRunBytes(spec, memory) + decoderBytes;
  CheckMemoryBudget(name, bytes, memory.budget > 0 ? memory.budget : DefaultMemoryBudget());
  if (memory.charge) memory.charge(bytes);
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

// The size of the file behind `fd`.
int64_t FileSize(int fd, const std::string& name) {
  struct stat info{};
  if (fstat(fd, &info) != 0) throw Error(ErrorKind::kInput, "cannot read " + name + ": " + std::strerror(errno));
  return info.st_size;
}

// Bytes [at, at + count) of the file behind `fd`; fewer at its end.
std::string BytesAt(int fd, int64_t at, std::size_t count) {
  std::string bytes(count, '\0');
  std::size_t got = 0;
  while (got < count) {
    const ssize_t read = pread(fd, bytes.data() + got, count - got, at + static_cast<int64_t>(got));
    if (read < 0 && errno == EINTR) continue;
    if (read <= 0) break;
    got += static_cast<std::size_t>(read);
  }
  bytes.resize(got);
  return bytes;
}

// TIFF compressions whose strips OpenImageIO's reader inflates itself
// (Deflate, under both its codes) when a read spans whole strips or several
// tiles: it neither reports a strip that inflates short, so that the rows it
// lacks would be made up, nor waits for the strips it inflates on its thread
// pool when a read fails, which then write into freed memory. Such files are
// read a row or a tile at a time, which goes through the TIFF library's own
// decoder: it checks every strip and tile, on this thread.
bool TiffInflatedByReader(const OIIO::ImageSpec& spec) {
  const int compression = spec.get_int_attribute("tiff:Compression", 1);
  return compression == 8 || compression == 32946;
}

// One page's strips, as its directory gives them, when they are of the
// kind read here straight from the file (see InflateStrips): Deflate
// strips of contiguous 8 or 16-bit unsigned samples, grey or RGB (and
// extra channels), predictor none or horizontal, untiled.
struct TiffStrips {
  bool usable = false;
  bool little = true;
  uint64_t width = 0, height = 0, samples = 0, bits = 0, rowsPerStrip = 0, predictor = 1;
  std::vector<uint64_t> offsets, counts;
};

// The strips (or tiles) of every page of a TIFF must lie inside the file:
// the reader reserves, and tries to read, what their byte counts claim, and
// reports every row it cannot fill. A file whose data runs past its end is
// refused once, here, before any of it is read. Other damage to the tags is
// left to the reader, which refuses it as it opens the file.
//
// One directory (a page) at `directory`, of a file of `fileSize` bytes:
// returns the offset of the next one, 0 for none (or one this walk cannot
// follow).
uint64_t CheckTiffDirectory(int fd, const std::string& name, int64_t fileSize, bool little, bool big,
                            uint64_t directory, TiffStrips& strips) {
  auto number = [&](const std::string& bytes, std::size_t at, std::size_t size) {
    uint64_t v = 0;
    for (std::size_t i = 0; i < size; ++i) {
      const auto byte = static_cast<unsigned char>(bytes[at + (little ? size - 1 - i : i)]);
      v = v << 8 | byte;
    }
    return v;
  };
  if (directory > static_cast<uint64_t>(fileSize)) return 0;
  const std::size_t countSize = big ? 8 : 2, entrySize = big ? 20 : 12, valueSize = big ? 8 : 4;
  const std::string countBytes = BytesAt(fd, static_cast<int64_t>(directory), countSize);
  if (countBytes.size() < countSize) return 0;
  const uint64_t entries = number(countBytes, 0, countSize);
  if (entries > 4096) return 0;  // the reader refuses a directory as large as that
  const std::string table = BytesAt(fd, static_cast<int64_t>(directory + countSize), entries * entrySize);
  if (table.size() < entries * entrySize) return 0;
  // Where a tag's values lie (in the entry itself when they fit), their
  // count and their size.
  struct Values {
    uint64_t at = 0, count = 0;
    std::size_t size = 0;
    bool inline_ = false;
    std::size_t entry = 0;
  };
  auto find = [&](uint16_t tag) -> std::optional<Values> {
    for (std::size_t i = 0; i < entries; ++i) {
      const std::size_t e = i * entrySize;
      if (number(table, e, 2) != tag) continue;
      const uint64_t type = number(table, e + 2, 2);
      const std::size_t size = type == 3 ? 2 : type == 4 ? 4 : type == 16 ? 8 : 0;
      if (size == 0) return std::nullopt;
      Values values;
      values.count = big ? number(table, e + 4, 8) : number(table, e + 4, 4);
      values.size = size;
      values.inline_ = values.count * size <= valueSize;
      values.at = values.inline_ ? 0 : number(table, e + 4 + (big ? 8 : 4), valueSize);
      values.entry = e + 4 + (big ? 8 : 4);
      return values;
    }
    return std::nullopt;
  };
  // A tag's first value, or `otherwise` without it.
  auto first = [&](uint16_t tag, uint64_t otherwise) {
    const std::optional<Values> values = find(tag);
    if (!values || values->count == 0) return otherwise;
    const std::string bytes = values->inline_ ? table.substr(values->entry, valueSize)
                                              : BytesAt(fd, static_cast<int64_t>(values->at), values->size);
    return bytes.size() < values->size ? otherwise : number(bytes, 0, values->size);
  };
  std::optional<Values> offsets = find(324), counts = find(325);
  const bool tiled = offsets && counts;
  const char* piece = tiled ? "tile" : "strip";
  if (!tiled) offsets = find(273), counts = find(279);
  if (!offsets || !counts) return 0;
  // Uncompressed pieces hold their rows as they are: each byte count must
  // cover them (YCbCr files, whose rows are subsampled, aside).
  const uint64_t width = first(256, 0), height = first(257, 0), samples = first(277, 1);
  const uint64_t bits = first(258, 1), rowsPerStrip = std::max<uint64_t>(1, first(278, UINT32_MAX));
  const uint64_t tileWidth = first(322, 0), tileHeight = first(323, 0);
  const bool uncompressed = first(259, 1) == 1 && first(262, 0) != 6 && width <= kMaxSide &&
                            height <= kMaxSide && samples <= 64 && bits <= 64;
  const uint64_t planeSamples = first(284, 1) == 2 ? 1 : samples;
  auto piecePixelBytes = [&](uint64_t index) -> uint64_t {
    if (!uncompressed) return 0;
    if (tiled) return tileWidth > kMaxSide || tileHeight > kMaxSide ? 0 : (tileWidth * planeSamples * bits + 7) / 8 * tileHeight;
    const uint64_t perPlane = (height + rowsPerStrip - 1) / rowsPerStrip;
    const uint64_t top = (index % std::max<uint64_t>(1, perPlane)) * rowsPerStrip;
    const uint64_t rows = top < height ? std::min(rowsPerStrip, height - top) : 0;
    return (width * planeSamples * bits + 7) / 8 * rows;
  };
  const uint64_t pieces = std::min(offsets->count, counts->count);
  // Strips read straight from the file: their tags, and (below) their
  // offsets and byte counts, when they are few enough to hold.
  const uint64_t compression = first(259, 1), sampleFormat = first(339, 1), predictor = first(317, 1);
  const uint64_t photometric = first(262, 0);
  strips = TiffStrips{};
  strips.usable = !tiled && (compression == 8 || compression == 32946) && first(284, 1) == 1 &&
                  (bits == 8 || bits == 16) && sampleFormat == 1 && first(266, 1) == 1 &&
                  (photometric == 1 || photometric == 2) && (predictor == 1 || predictor == 2) && width > 0 &&
                  height > 0 && width <= kMaxSide && height <= kMaxSide && samples > 0 && samples <= 64 &&
                  pieces == (height + rowsPerStrip - 1) / rowsPerStrip && pieces <= (uint64_t{1} << 20);
  if (strips.usable) {
    strips.little = little;
    strips.width = width;
    strips.height = height;
    strips.samples = samples;
    strips.bits = bits;
    strips.rowsPerStrip = std::min(rowsPerStrip, height);
    strips.predictor = predictor;
    strips.offsets.reserve(pieces);
    strips.counts.reserve(pieces);
  }
  auto truncated = [&](const std::string& why) {
    return Error(ErrorKind::kInput, name + ": truncated: " + why + " (the file has " + std::to_string(fileSize) +
                                        " bytes)");
  };
  // The tables themselves must lie inside the file; they are read in
  // pieces of 64K values.
  for (const Values* values : {&*offsets, &*counts}) {
    if (!values->inline_ && (values->at > static_cast<uint64_t>(fileSize) ||
                             pieces * values->size > static_cast<uint64_t>(fileSize) - values->at))
      throw truncated(std::string("its table of ") + piece + "s runs past the end of the file");
  }
  constexpr uint64_t kChunk = 65536;
  for (uint64_t chunk = 0; chunk < pieces; chunk += kChunk) {
    const uint64_t n = std::min(kChunk, pieces - chunk);
    auto load = [&](const Values& values) {
      return values.inline_ ? table.substr(values.entry, valueSize)
                            : BytesAt(fd, static_cast<int64_t>(values.at + chunk * values.size), n * values.size);
    };
    const std::string at = load(*offsets), size = load(*counts);
    for (uint64_t i = 0; i < n; ++i) {
      const uint64_t start = number(at, i * offsets->size, offsets->size);
      const uint64_t length = number(size, i * counts->size, counts->size);
      if (start > static_cast<uint64_t>(fileSize) || length > static_cast<uint64_t>(fileSize) - start)
        throw truncated(std::string(piece) + " " + std::to_string(chunk + i) + " claims bytes " +
                        std::to_string(start) + " to " + std::to_string(start + length) +
                        ", past the end of the file");
      if (const uint64_t needed = piecePixelBytes(chunk + i); length < needed)
        throw truncated(std::string(piece) + " " + std::to_string(chunk + i) + " holds " + std::to_string(length) +
                        " bytes of the " + std::to_string(needed) + " its pixels take");
      if (strips.usable) {
        strips.offsets.push_back(start);
        strips.counts.push_back(length);
      }
    }
  }
  // The next directory's offset follows the table.
  const std::string next = BytesAt(fd, static_cast<int64_t>(directory + countSize + entries * entrySize), valueSize);
  return next.size() < valueSize ? 0 : number(next, 0, valueSize);
}

// The first `pages` directories of the TIFF behind `fd` checked as above;
// returns each page's strips.
std::vector<TiffStrips> CheckTiffData(int fd, const std::string& name, int64_t pages) {
  std::vector<TiffStrips> found;
  const int64_t fileSize = FileSize(fd, name);
  const std::string head = BytesAt(fd, 0, 16);
  if (head.size() < 8) return found;
  const bool little = head[0] == 'I';
  const bool big = static_cast<unsigned char>(head[little ? 2 : 3]) == 43;  // BigTIFF
  if (big && head.size() < 16) return found;
  uint64_t directory = 0;
  for (std::size_t i = 0, size = big ? 8 : 4; i < size; ++i)
    directory = directory << 8 | static_cast<unsigned char>(head[(big ? 8 : 4) + (little ? size - 1 - i : i)]);
  // A chain that comes back to a directory already seen has no more pages.
  std::vector<uint64_t> seen;
  for (int64_t page = 0; page < pages && directory != 0; ++page) {
    if (std::find(seen.begin(), seen.end(), directory) != seen.end()) return found;
    seen.push_back(directory);
    found.emplace_back();
    directory = CheckTiffDirectory(fd, name, fileSize, little, big, directory, found.back());
  }
  return found;
}


// Inflates the strips of `strips` (a page of the TIFF behind `fd`, whose
// offsets and counts CheckTiffData found inside the file) into `part`,
// straight from the file, a band of whole strips at a time, the band's
// strips on the image library's pool. Every strip must inflate to exactly
// the rows it holds; byte order and the horizontal predictor are undone as
// the TIFF library undoes them, so the samples are the ones it gives.
// False, having read nothing the caller keeps, at the first strip that does
// not: the caller then reads the page through the TIFF library, which says
// what is wrong with it.
bool InflateStrips(int fd, const TiffStrips& strips, ImagePart& part, const std::function<void(int)>& rowsRead) {
  const OIIO::ImageSpec& spec = part.spec;
  const OIIO::TypeDesc type = strips.bits == 8 ? OIIO::TypeUInt8 : OIIO::TypeUInt16;
  if (!strips.usable || static_cast<uint64_t>(spec.width) != strips.width ||
      static_cast<uint64_t>(spec.height) != strips.height || static_cast<uint64_t>(spec.nchannels) != strips.samples ||
      !spec.channelformats.empty() || spec.format != type || spec.x != 0 || spec.y != 0)
    return false;
  part.type = type;
  const std::size_t rowBytes = part.pixelBytes() * static_cast<std::size_t>(spec.width);
  const int height = spec.height, stripRows = static_cast<int>(strips.rowsPerStrip);
  part.pixels.reserve(rowBytes * static_cast<std::size_t>(height));
  const bool swap = strips.bits == 16 && strips.little != (std::endian::native == std::endian::little);
  const std::size_t channels = strips.samples, across = static_cast<std::size_t>(spec.width) * channels;
  // One strip into its rows: false when it does not inflate to them all.
  auto inflateStrip = [&](std::size_t index) {
    const int top = static_cast<int>(index) * stripRows;
    const std::size_t rows = static_cast<std::size_t>(std::min(stripRows, height - top));
    const std::size_t bytes = rows * rowBytes;
    // A count far above what the rows could take is left to the library.
    if (strips.counts[index] > 2 * bytes + 4096) return false;
    std::vector<unsigned char> packed(strips.counts[index]);
    std::size_t got = 0;
    while (got < packed.size()) {
      const ssize_t read = pread(fd, packed.data() + got, packed.size() - got,
                                 static_cast<off_t>(strips.offsets[index] + got));
      if (read < 0 && errno == EINTR) continue;
      if (read <= 0) return false;
      got += static_cast<std::size_t>(read);
    }
    unsigned char* out = reinterpret_cast<unsigned char*>(part.pixels.data()) + rowBytes * static_cast<std::size_t>(top);
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) return false;
    stream.next_in = packed.data();
    stream.avail_in = static_cast<uInt>(packed.size());
    stream.next_out = out;
    stream.avail_out = static_cast<uInt>(bytes);
    int result = Z_OK;
    while (stream.avail_out > 0 && result == Z_OK) result = inflate(&stream, Z_NO_FLUSH);
    const bool whole = stream.avail_out == 0 && (result == Z_OK || result == Z_STREAM_END);
    inflateEnd(&stream);
    if (!whole) return false;
    if (strips.bits == 16) {
      auto* samples = reinterpret_cast<uint16_t*>(out);
      const std::size_t count = bytes / 2;
      if (swap)
        for (std::size_t i = 0; i < count; ++i) samples[i] = static_cast<uint16_t>(samples[i] << 8 | samples[i] >> 8);
      if (strips.predictor == 2)
        for (std::size_t y = 0; y < rows; ++y)
          for (std::size_t i = channels; i < across; ++i)
            samples[y * across + i] = static_cast<uint16_t>(samples[y * across + i] + samples[y * across + i - channels]);
    } else if (strips.predictor == 2) {
      for (std::size_t y = 0; y < rows; ++y)
        for (std::size_t i = channels; i < across; ++i)
          out[y * across + i] = static_cast<unsigned char>(out[y * across + i] + out[y * across + i - channels]);
    }
    return true;
  };
  // Bands of about 16 MB of samples, whole strips.
  const int bandStrips = static_cast<int>(std::max<int64_t>(
      1, (int64_t{16} << 20) / static_cast<int64_t>(rowBytes * static_cast<std::size_t>(stripRows))));
  const int stripCount = static_cast<int>(strips.offsets.size());
  for (int firstStrip = 0; firstStrip < stripCount; firstStrip += bandStrips) {
    const int endStrip = std::min(stripCount, firstStrip + bandStrips);
    const int bottom = std::min(height, endStrip * stripRows);
    part.pixels.resize(rowBytes * static_cast<std::size_t>(bottom));
    std::atomic<bool> ok{true};
    // One strip a task (the pool's default would keep fewer than 1024
    // items on this thread).
    OIIO::parallel_for(
        int64_t{firstStrip}, int64_t{endStrip},
        [&](int64_t index) {
          if (ok.load(std::memory_order_relaxed) && !inflateStrip(static_cast<std::size_t>(index))) ok = false;
        },
        OIIO::paropt(0, OIIO::paropt::SplitDir::Y, 1));
    if (!ok) {
      part.pixels.clear();
      part.pixels.shrink_to_fit();
      return false;
    }
    if (rowsRead) rowsRead(bottom - firstStrip * stripRows);
  }
  return true;
}

// Reads the current subimage of `in` into `part`, every channel as stored.
// The pixels are read a band of rows at a time, into a buffer reserved for
// the whole image but grown band by band: a file whose header claims far
// more pixels than it holds fails at its first band, having touched the
// memory of that band alone. Each band is zeros until the reader fills it,
// so a sample no read reached can only be 0, never memory left over from
// elsewhere; every read is checked, and a short one is a failure. With
// `oneByOne`, each read is a single row, or a single tile.
void DecodePart(OIIO::ImageInput& in, int subimage, ImagePart& part, const std::string& name, bool oneByOne,
                const std::function<void(int)>& rowsRead) {
  const OIIO::ImageSpec& spec = part.spec;
  const int64_t width = spec.width, height = spec.height;
  part.type = HeldType(spec);
  const std::size_t pixelBytes = part.pixelBytes();
  const std::size_t rowBytes = pixelBytes * static_cast<std::size_t>(width);
  part.pixels.reserve(rowBytes * static_cast<std::size_t>(height));
  const OIIO::stride_t xstride = static_cast<OIIO::stride_t>(pixelBytes);
  const OIIO::stride_t ystride = static_cast<OIIO::stride_t>(rowBytes);
  // Samples held as the file stores them are asked for as stored: the
  // reader then decodes straight into the band, where a named type has it
  // decode into a buffer of its own and copy.
  bool stored = part.type == spec.format;
  for (const OIIO::TypeDesc& type : spec.channelformats) stored = stored && type == part.type;
  const OIIO::TypeDesc asked = stored ? OIIO::TypeUnknown : part.type;
  // Bands of about 16 MB of samples: whole rows of tiles for tiled files
  // (one row of them when read one by one), OpenEXR's whole chunks for its
  // scanline files.
  const int sixteen =
      static_cast<int>(std::clamp<int64_t>((int64_t{16} << 20) / static_cast<int64_t>(ystride), 1, height));
  const int tileRows = std::max(1, spec.tile_height);
  const int bandRows = spec.tile_width <= 0 ? internal::ExrBandRows(in.format_name(), spec, sixteen)
                       : oneByOne           ? tileRows
                                            : std::max(1, sixteen / tileRows) * tileRows;
  for (int top = 0; top < height; top += bandRows) {
    const int bottom = static_cast<int>(std::min<int64_t>(height, int64_t{top} + bandRows));
    part.pixels.resize(rowBytes * static_cast<std::size_t>(bottom));
    std::byte* band = part.pixels.data() + rowBytes * static_cast<std::size_t>(top);
    auto readTiles = [&](int left, int right) {
      return in.read_tiles(subimage, 0, spec.x + left, spec.x + right, spec.y + top, spec.y + bottom, spec.z,
                           spec.z + std::max(1, spec.depth), 0, spec.nchannels, asked,
                           band + static_cast<std::size_t>(left) * pixelBytes, xstride, ystride);
    };
    auto readRows = [&](int first, int end) {
      return in.read_scanlines(subimage, 0, spec.y + first, spec.y + end, spec.z, 0, spec.nchannels, asked,
                               band + rowBytes * static_cast<std::size_t>(first - top), xstride, ystride);
    };
    bool ok = true;
    if (!oneByOne) {
      ok = spec.tile_width > 0 ? readTiles(0, spec.width) : readRows(top, bottom);
    } else if (spec.tile_width > 0) {
      for (int left = 0; ok && left < spec.width; left += spec.tile_width)
        ok = readTiles(left, static_cast<int>(std::min<int64_t>(width, int64_t{left} + spec.tile_width)));
    } else {
      for (int row = top; ok && row < bottom; ++row) ok = readRows(row, row + 1);
    }
    // A reader may go on past a row it could not read, reporting it: the
    // read stops at the first band that has anything to report.
    if (!ok || in.has_error()) throw Error(ErrorKind::kInput, name + ": " + OneLine(Named(in.geterror(), name), kPixelsMissing));
    if (rowsRead) rowsRead(bottom - top);
  }
  // Some readers fill in what a damaged file lacks and report it only here.
  if (in.has_error()) throw Error(ErrorKind::kInput, name + ": " + OneLine(Named(in.geterror(), name), kPixelsMissing));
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

[[noreturn]] void RefuseAnimated(const std::string& name, int64_t frames, const std::string& format) {
  // A TIFF's pages are rendered, each as its own image, into a TIFF.
  if (format == "tiff")
    throw Error(ErrorKind::kInput, name + " has " + std::to_string(frames) +
                                   " pages, and only one image is read here: render it as a still to a TIFF OUT "
                                   "(such as out.tif), which keeps every page");
  throw Error(ErrorKind::kInput, name + " has " + std::to_string(frames) +
                                 " frames, and a still render would keep only one: render it as a clip "
                                 "(to a video OUT such as out.mp4)");
}

FileImage Decode(OIIO::ImageInput& in, const std::string& name, const RunMemory& memory, int fd) {
  in.threads(kConversionThreads);
  FileImage image;
  image.format = in.format_name();
  const int64_t frames = CountFrames(in, image.format, fd);
  image.pages = frames > 1 && image.format == "tiff" && memory.pages;
  if (frames > 1 && !image.pages) RefuseAnimated(name, frames, image.format);
  // Every part (OpenEXR's multi-part files, a TIFF's pages), each checked
  // before it is read, and the pages together against the budget.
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
    if (image.pages)
      CheckMemoryBudget(name, StillRunBytes(specs, memory), memory.budget > 0 ? memory.budget : DefaultMemoryBudget());
    if (image.format != "openexr" && !image.pages) break;
  }
  OIIO::geterror();
  in.geterror();
  if (specs.empty()) throw Error(ErrorKind::kInput, name + ": the image holds no pixels");
  if (image.pages && static_cast<int64_t>(specs.size()) != frames)
    throw Error(ErrorKind::kInput, name + ": " + OneLine(in.geterror(), "damaged: a page cannot be read"));
  std::vector<TiffStrips> strips;
  if (image.format == "tiff") strips = CheckTiffData(fd, name, static_cast<int64_t>(specs.size()));
  int64_t totalRows = 0, doneRows = 0;
  for (const OIIO::ImageSpec& spec : specs) totalRows += spec.height;
  image.parts.resize(specs.size());
  for (std::size_t i = 0; i < specs.size(); ++i) {
    if (!in.seek_subimage(static_cast<int>(i), 0))
      throw Error(ErrorKind::kInput, name + ": " + OneLine(Named(in.geterror(), name), kPixelsMissing));
    image.parts[i].spec = specs[i];
    const bool oneByOne = image.format == "tiff" && TiffInflatedByReader(specs[i]);
    auto progress = [&](int rows) {
      doneRows += rows;
      if (memory.progress) memory.progress(doneRows, totalRows);
    };
    if (oneByOne && i < strips.size()) {
      const int64_t before = doneRows;
      if (InflateStrips(fd, strips[i], image.parts[i], progress)) continue;
      doneRows = before;
    }
    DecodePart(in, static_cast<int>(i), image.parts[i], name, oneByOne, progress);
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

namespace {

// What a still run holds for one image: its samples, one band's buffers and
// the sheet.
struct StillBytes {
  int64_t samples = 0, band = 0, sheet = 0, extra = 0;
};

StillBytes StillBytesOf(const OIIO::ImageSpec& spec, const RunMemory& memory) {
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
  // samples as merged and as written (four channels of at most 8 bytes),
  // twice: one band is written while the next is merged.
  const int64_t bandPixels = std::min(pixels, int64_t{BandRows(spec.width, fileBytes)} * width);
  const int64_t band = bandPixels * (host * (memory.sheet ? 3 : 2) + 5 * 4 + 2 * (fileBytes + 4 * 8)) +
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
  // What the run holds beside these (a composite's buffers).
  const int64_t extra = memory.extra ? memory.extra(spec, bandPixels) : 0;
  return {pixels * fileBytes, band, sheet, extra};
}

}  // namespace

int64_t StillRunBytes(const OIIO::ImageSpec& spec, const RunMemory& memory) {
  const StillBytes bytes = StillBytesOf(spec, memory);
  return bytes.samples + bytes.band + bytes.sheet + bytes.extra;
}

int64_t StillRunBytes(std::span<const OIIO::ImageSpec> pages, const RunMemory& memory) {
  int64_t samples = 0, band = 0, sheet = 0, extra = 0;
  for (const OIIO::ImageSpec& page : pages) {
    const StillBytes bytes = StillBytesOf(page, memory);
    // Saturated: a file of many large pages only needs to be over the budget.
    samples = samples > INT64_MAX / 2 - bytes.samples ? INT64_MAX / 2 : samples + bytes.samples;
    band = std::max(band, bytes.band);
    sheet = std::max(sheet, bytes.sheet);
    extra = std::max(extra, bytes.extra);
  }
  return samples + band + sheet + extra;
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

// A JPEG's frame header (its SOF marker) checked before the reader opens the
// file. When the file's scans do not each hold every component (progressive
// files, and sequential ones of several scans), the JPEG library decodes all
// of them as the reader opens the file, into coefficients for the whole
// image, two bytes for each of its samples, which it holds until the file is
// closed: they count against the budget with the samples. A progressive
// file's first scan codes the DC coefficient of every block of the
// components it holds, each with a Huffman code of at least one bit, so a
// file of fewer bits than the smallest component has blocks is refused
// without decoding. Returns whether the library decodes the scans as the
// file opens (so that what it reports then is about them). A header this
// walk cannot follow is left to the reader, which refuses it.
bool CheckJpegHeader(int fd, const std::string& name, const RunMemory& memory) {
  const int64_t fileSize = FileSize(fd, name);
  auto big16 = [](const std::string& bytes, std::size_t at) {
    return static_cast<int>(static_cast<unsigned char>(bytes[at]) << 8 | static_cast<unsigned char>(bytes[at + 1]));
  };
  int frame = -1, width = 0, height = 0;
  std::vector<std::pair<int, int>> sampling;  // each component's horizontal and vertical factors
  int64_t at = 2;  // after SOI
  for (int markers = 0; markers < 4096; ++markers) {
    const std::string head = BytesAt(fd, at, 4);
    if (head.size() < 2 || static_cast<unsigned char>(head[0]) != 0xff) return false;
    const int marker = static_cast<unsigned char>(head[1]);
    if (marker == 0xff) {  // a fill byte
      ++at;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {  // no length
      at += 2;
      continue;
    }
    if (marker == 0xd8 || marker == 0xd9 || head.size() < 4) return false;
    const int length = big16(head, 2);
    if (length < 2) return false;
    const bool sof = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
    if (sof && frame < 0) {
      const std::string body = BytesAt(fd, at + 4, static_cast<std::size_t>(length - 2));
      if (body.size() < 6) return false;
      height = big16(body, 1);
      width = big16(body, 3);
      const int components = static_cast<unsigned char>(body[5]);
      if (components == 0 || body.size() < 6 + 3 * static_cast<std::size_t>(components)) return false;
      for (int c = 0; c < components; ++c) {
        const int factors = static_cast<unsigned char>(body[6 + 3 * static_cast<std::size_t>(c) + 1]);
        const int h = factors >> 4, v = factors & 15;
        if (h < 1 || h > 4 || v < 1 || v > 4) return false;
        sampling.emplace_back(h, v);
      }
      frame = marker;
    } else if (marker == 0xda) {  // the first scan
      if (frame < 0 || width == 0 || height == 0) return false;
      const std::string scan = BytesAt(fd, at + 4, 1);
      if (scan.empty()) return false;
      const bool progressive = frame == 0xc2 || frame == 0xc6 || frame == 0xca || frame == 0xce;
      const bool wholeImage = progressive || static_cast<unsigned char>(scan[0]) < sampling.size();
      int hMax = 1, vMax = 1;
      for (const auto& [h, v] : sampling) hMax = std::max(hMax, h), vMax = std::max(vMax, v);
      int64_t coefficients = 0, fewestBlocks = INT64_MAX;
      for (const auto& [h, v] : sampling) {
        const int64_t across = (int64_t{width} * h + 8 * hMax - 1) / (8 * hMax);
        const int64_t down = (int64_t{height} * v + 8 * vMax - 1) / (8 * vMax);
        fewestBlocks = std::min(fewestBlocks, across * down);
        // 64 coefficients of 2 bytes a block, for whole MCUs.
        coefficients += (across + h - 1) / h * h * ((down + v - 1) / v * v) * 128;
      }
      const OIIO::ImageSpec spec(width, height, sampling.size() == 1 ? 1 : 3, OIIO::TypeUInt8);
      CheckSizeAndBudget(spec, name, memory, wholeImage ? coefficients : 0);
      if (frame == 0xc2 && fileSize * 8 < fewestBlocks)
        throw Error(ErrorKind::kInput, name + ": truncated or damaged: " + std::to_string(fileSize) +
                                           " bytes cannot hold the progressive scans of " + std::to_string(width) +
                                           "x" + std::to_string(height) + " pixels");
      return wholeImage;
    }
    at += 2 + length;
  }
  return false;
}

// DPX's reader takes the image's size and the layout of its samples from the
// header, and reserves the image whole as it reads it: the header (its
// generic part and the first image element) is checked first. The image
// must pass the size limit and the budget, and, its samples being stored
// uncompressed, the file must hold at least the bytes they take from where
// they start. Files of several image elements (stereo pairs and the like)
// and run-length encoded ones are refused: only the first element would be
// read, and the run-length decoder is not trusted with damaged files.
// The user data the header claims must fit in the file as well.
void CheckDpxHeader(int fd, const std::string& name, const RunMemory& memory) {
  const int64_t fileSize = FileSize(fd, name);
  // The generic header (768 bytes), then the image header: orientation,
  // element count, pixels per line and lines, then the elements.
  constexpr std::size_t kElement = 780, kHeaderBytes = kElement + 72;
  const std::string head = BytesAt(fd, 0, kHeaderBytes);
  auto damaged = [&](const std::string& why) {
    return Error(ErrorKind::kInput, name + ": damaged DPX header (" + why + ")");
  };
  if (head.size() < kHeaderBytes) throw damaged("cut short");
  const bool big = head[0] == 'S';
  auto number = [&](std::size_t at, std::size_t size) {
    uint64_t v = 0;
    for (std::size_t i = 0; i < size; ++i) v = v << 8 | static_cast<unsigned char>(head[at + (big ? i : size - 1 - i)]);
    return v;
  };
  // The reader reserves the user data the generic header claims, and
  // reads it, as it opens the file: it must fit in the file (all ones
  // means none).
  if (const uint64_t user = number(32, 4); user != 0xffffffff && user > static_cast<uint64_t>(fileSize))
    throw damaged("user data of " + std::to_string(user) + " bytes in a file of " + std::to_string(fileSize));
  const uint64_t elements = number(770, 2), width = number(772, 4), height = number(776, 4);
  if (elements == 0 || elements == 0xffff || width == 0 || height == 0)
    throw Error(ErrorKind::kInput, name + ": the image holds no pixels");
  if (elements > 1)
    throw Error(ErrorKind::kInput, name + ": DPX files of several image elements are not read (this one has " +
                                       std::to_string(elements) + ")");
  const unsigned descriptor = static_cast<unsigned char>(head[kElement + 20]);
  const unsigned bits = static_cast<unsigned char>(head[kElement + 23]);
  const uint64_t encoding = number(kElement + 26, 2);
  uint64_t offset = number(kElement + 28, 4);
  if (offset == 0 || offset == 0xffffffff) offset = number(4, 4);  // the file's offset to its image data
  // Samples a pixel, by descriptor: single channels, RGB, RGBA and ABGR,
  // the YCbCr layouts, and the user-defined ones of 2 to 8.
  unsigned components = 0;
  switch (descriptor) {
    case 0: case 1: case 2: case 3: case 4: case 6: case 7: case 8: components = 1; break;
    case 50: case 102: components = 3; break;
    case 51: case 52: case 103: components = 4; break;
    case 100: components = 2; break;
    case 101: components = 3; break;
    default:
      if (descriptor >= 150 && descriptor <= 156) {
        components = descriptor - 148;
        break;
      }
      throw damaged("unknown image descriptor " + std::to_string(descriptor));
  }
  if (bits != 1 && bits != 8 && bits != 10 && bits != 12 && bits != 16 && bits != 32 && bits != 64)
    throw damaged(std::to_string(bits) + " bits a sample");
  if (encoding != 0)
    throw Error(ErrorKind::kInput, name + ": run-length encoded DPX files are not read");
  const OIIO::TypeDesc sample = bits <= 8    ? OIIO::TypeUInt8
                                : bits <= 16 ? OIIO::TypeUInt16
                                : bits == 32 ? OIIO::TypeFloat
                                             : OIIO::TypeDesc(OIIO::TypeDesc::DOUBLE);
  // YCbCr is read as RGB (and alpha).
  const int channels = descriptor == 100 ? 3 : descriptor == 101 ? 4 : static_cast<int>(components);
  const OIIO::ImageSpec spec(static_cast<int>(std::min<uint64_t>(width, INT32_MAX)),
                             static_cast<int>(std::min<uint64_t>(height, INT32_MAX)), channels, sample);
  CheckSizeAndBudget(spec, name, memory);
  // The fewest bytes the samples take: 10-bit samples filled three to a
  // 32-bit word and 12-bit ones one to 16 bits (packing 1 or 2), else
  // packed bit after bit; lines padded to whole words only add to it.
  // Within the size limit this is below 2^40.
  const uint64_t packing = number(kElement + 24, 2), samples = width * components * height;
  const uint64_t dataBytes = bits == 10 && packing != 0   ? samples / 3 * 4
                             : bits == 12 && packing != 0 ? samples * 2
                                                          : samples * bits / 8;
  if (offset > static_cast<uint64_t>(fileSize) || dataBytes > static_cast<uint64_t>(fileSize) - offset)
    throw Error(ErrorKind::kInput, name + ": truncated: its " + std::to_string(width) + "x" +
                                       std::to_string(height) + " pixels take at least " + std::to_string(dataBytes) +
                                       " bytes from byte " + std::to_string(offset) + " (the file has " +
                                       std::to_string(fileSize) + " bytes)");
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
  if (format == "dpx") CheckDpxHeader(fd, name, memory);
  const bool jpegScansAtOpen = format == "jpeg" && CheckJpegHeader(fd, name, memory);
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
    return OneLine(Named(std::move(text), name));
  };
  QuietStandardError quiet;
  RequireImageThreads();
  auto in = OIIO::ImageInput::create(format);
  if (!in) throw Error(ErrorKind::kInput, "cannot read " + name + ": " + inName(OIIO::geterror()));
  const OIIO::ImageSpec config = ReadConfig();
  OIIO::ImageSpec spec;
  if (!in->open(source, spec, config)) {
    const std::string why = in->has_error() ? in->geterror() : OIIO::geterror();
    throw Error(ErrorKind::kInput, "cannot read " + name + ": " + inName(why));
  }
  // What the JPEG library reports as it decodes the scans (a file that ends
  // before its last scan, a damaged one) is a short decode, as it is for a
  // file decoded row by row below.
  if (jpegScansAtOpen && in->has_error()) throw Error(ErrorKind::kInput, name + ": " + inName(in->geterror()));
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
  RequireImageThreads();
  auto in = OIIO::ImageInput::create(format);
  OIIO::ImageSpec spec;
  if (!in || !in->open("/proc/self/fd/" + std::to_string(file.get()), spec, ReadConfig()))
    throw Error(ErrorKind::kInput,
                "cannot read " + path + ": " + OneLine(Named(in ? in->geterror() : OIIO::geterror(), path)));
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
