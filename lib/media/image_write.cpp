// Image files written: the format OUT's name gives, every write checked,
// and the file read back before it counts as written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

#include <OpenImageIO/filesystem.h>

#include "base/atomic_file.h"
#include "base/error.h"
#include "base/standard_error.h"
#include "media/image_io.h"
#include "media/gif_palette.h"
#include "media/image_io_internal.h"

namespace huevane::media {
namespace {

using runtime::Depth;
using runtime::Image;
using internal::kConversionThreads;
using internal::RequireImageThreads;
using internal::OneLine;
using internal::ReadConfig;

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

bool KeepsStructure(const std::string& format) { return format == "openexr"; }

OIIO::TypeDesc StoredType(const std::string& format, OIIO::TypeDesc type) {
  const bool integer8 = type == OIIO::TypeUInt8;
  if (format == "openexr") {
    if (type == OIIO::TypeHalf || type == OIIO::TypeFloat || type == OIIO::TypeUInt32) return type;
    return type.size() <= 1 ? OIIO::TypeHalf : OIIO::TypeFloat;
  }
  if (format == "tiff") return type;
  if (format == "hdr") return OIIO::TypeFloat;
  // DPX holds 8, 10, 12 and 16-bit integers and 32-bit floats.
  if (format == "dpx") {
    if (type.is_floating_point()) return OIIO::TypeFloat;
    return integer8 ? OIIO::TypeUInt8 : OIIO::TypeUInt16;
  }
  if (format == "png" || format == "pnm" || format == "sgi" || format == "jpeg2000")
    return integer8 ? OIIO::TypeUInt8 : OIIO::TypeUInt16;
  return OIIO::TypeUInt8;
}

void SetStoredBits(OIIO::ImageSpec& spec, const std::string& format, int sourceBits) {
  if (format != "dpx") return;
  if (spec.format == OIIO::TypeUInt16)
    spec.attribute("oiio:BitsPerSample", sourceBits == 10 ? 10 : 16);
  else
    spec.erase_attribute("oiio:BitsPerSample");
}

void Warn(const std::string& text) noexcept {
  try {
    WriteStandardError("huevane: warning: " + text + "\n");
  } catch (...) {
    // A warning that cannot be built is not shown.
  }
}

namespace {

// The formats written: those whose writes are checked and whose written
// files read back whole with their readers, on a full disk and at every
// size (see WriteImage). Others that OpenImageIO writes are refused: RLA's
// writer loses the end of a file on a full disk unseen (its file reads
// back), FITS leaves legitimate holes that look like a full disk's, and
// IFF files of some sizes do not read back.
struct WrittenFormat {
  const char* format;  // OpenImageIO's name
  const char* name;    // for messages
};
constexpr WrittenFormat kWrittenFormats[] = {
    {"png", "PNG"},   {"jpeg", "JPEG"},     {"tiff", "TIFF"},      {"openexr", "OpenEXR"}, {"bmp", "BMP"},
    {"gif", "GIF"},   {"pnm", "PPM/PGM/PBM"}, {"hdr", "Radiance HDR"}, {"webp", "WebP"},   {"sgi", "SGI"},
    {"jpeg2000", "JPEG 2000"}, {"targa", "TGA"}, {"dpx", "DPX"},   {"heif", "HEIF"},
};

}  // namespace

std::string OutputFormat(const std::string& path, const FileImage& like) {
  const std::string extension = std::filesystem::path(path).extension().string();
  if (extension.empty()) return like.format;
  auto out = OIIO::ImageOutput::create(path);
  if (!out) {
    OIIO::geterror();  // clear the message the failed lookup left
    throw Error(ErrorKind::kOutput, "cannot write " + path + ": no image format is known for '" +
                                    extension + "'");
  }
  const std::string format = out->format_name();
  std::string names;
  for (const WrittenFormat& written : kWrittenFormats) {
    if (format == written.format) return format;
    names += std::string(names.empty() ? "" : ", ") + written.name;
  }
  std::string shown = extension.substr(1);
  std::transform(shown.begin(), shown.end(), shown.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  throw Error(ErrorKind::kOutput, "cannot write " + path + ": " + shown + " files are not written (only " + names + ")");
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

  // Flushes the stream: empty when every write reached the file, else why
  // not (the first failure's errno, EIO when none was seen). A file shorter
  // than the writes it was given reach is refused too: a write whose loss
  // a writer could not see (a flush inside a seek it did not check, on a
  // full disk) leaves such a file.
  std::string Finish() {
    const int failed = proxy_->failure();
    if (std::fflush(stream_) != 0) return std::strerror(failed ? failed : errno);
    if (std::ferror(stream_)) return std::strerror(failed ? failed : EIO);
    if (failed) return std::strerror(failed);
    struct stat status;
    if (fstat(fileno(stream_), &status) != 0) return std::strerror(errno);
    if (status.st_size < proxy_->end())
      return "the written file is shorter than what was written to it (is the disk full?)";
    return {};
  }

 private:
  // Keeps the errno of the first write through the proxy that fell short.
  class Checked final : public OIIO::Filesystem::IOFile {
   public:
    Checked(FILE* stream, Mode mode) : IOFile(stream, mode) {}
    size_t write(const void* buffer, size_t size) override {
      Reach(tell(), size);
      errno = 0;
      return Check(IOFile::write(buffer, size), size);
    }
    size_t pwrite(const void* buffer, size_t size, int64_t offset) override {
      Reach(offset, size);
      errno = 0;
      return Check(IOFile::pwrite(buffer, size, offset), size);
    }
    // A seek flushes what the stream holds; when that fails the data is
    // lost, whether or not the writer looks at the result.
    bool seek(int64_t offset) override {
      errno = 0;
      const bool moved = IOFile::seek(offset);
      if (!moved) Fail();
      return moved;
    }
    int failure() const { return failure_.load(); }
    // The end of the furthest write asked for.
    int64_t end() const { return end_.load(); }

   private:
    void Fail() {
      int expected = 0;
      failure_.compare_exchange_strong(expected, errno ? errno : EIO);
    }
    size_t Check(size_t done, size_t size) {
      if (done < size) Fail();
      return done;
    }
    void Reach(int64_t offset, size_t size) {
      const int64_t reach = offset + static_cast<int64_t>(size);
      int64_t seen = end_.load();
      while (reach > seen && !end_.compare_exchange_weak(seen, reach)) {
      }
    }
    std::atomic<int> failure_{0};
    std::atomic<int64_t> end_{0};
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
  RequireImageThreads();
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
  // Decoded as stored (no conversion to check), in bands of about 16 MB:
  // enough chunks a read for the decoders to spread over their threads.
  const std::size_t rowBytes = std::max<std::size_t>(1, spec.scanline_bytes(true));
  int rows = static_cast<int>(
      std::clamp<std::size_t>((std::size_t{16} << 20) / rowBytes, 1, static_cast<std::size_t>(std::max(1, spec.height))));
  // A tiled file is read a whole row of tiles at a time, with its tiles.
  const int tile = spec.tile_width > 0 ? std::max(1, spec.tile_height) : 0;
  if (tile) rows = (rows + tile - 1) / tile * tile;
  rows = internal::ExrBandRows(format, spec, rows);
  // A TIFF's strips are inflated on the image library's pool when a read
  // covers them whole: whole strips are read at a time, where that takes
  // at most four times the rows.
  if (!tile && format == "tiff")
    if (const int strip = spec.get_int_attribute("tiff:RowsPerStrip", 0); strip > 0 && strip <= 4 * rows)
      rows = (rows + strip - 1) / strip * strip;
  // Only decoded into, never looked at: no zeros are written to it first.
  Samples strip(rowBytes * static_cast<std::size_t>(rows));
  for (int y = spec.y; y < spec.y + spec.height; y += rows) {
    const int end = std::min(y + rows, spec.y + spec.height);
    const bool read = tile ? in->read_tiles(0, 0, spec.x, spec.x + spec.width, y, end, spec.z, spec.z + 1, 0,
                                            spec.nchannels, OIIO::TypeUnknown, strip.data())
                           : in->read_scanlines(0, 0, y, end, 0, 0, spec.nchannels, OIIO::TypeUnknown, strip.data());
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

namespace {

// WriteImage's body: the colour as the host holds it, or (`colour` not
// empty) as float samples looked up in `colour`.
void Write(OutputFile& file, const Image& image, const FileImage& like, std::span<const float> colour) {
  const std::string& path = file.target();
  const std::string format = OutputFormat(path, like);
  // GIF through the writer clips use: a palette fitted to the image.
  if (format == "gif" && colour.empty()) {
    video::WriteGifImage(file, image);
    return;
  }
  RequireImageThreads();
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
  SetStoredBits(spec, format, like.spec.get_int_attribute("oiio:BitsPerSample", 0));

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
  if (written && !colour.empty()) {
    const float scale = image.depth() == Depth::k8 ? 255.0f : 32768.0f;
    const std::size_t channels = alpha ? 4 : 3;
    std::vector<float> data(static_cast<std::size_t>(image.width()) * image.height() * channels);
    float* at = data.data();
    auto look = [&](unsigned v) { return v < colour.size() ? colour[v] : colour.back(); };
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        const auto [a, r, g, b] = image.depth() == Depth::k8
                                      ? std::array<unsigned, 4>{image.At8(x, y).alpha, image.At8(x, y).red,
                                                                image.At8(x, y).green, image.At8(x, y).blue}
                                      : std::array<unsigned, 4>{image.At16(x, y).alpha, image.At16(x, y).red,
                                                                image.At16(x, y).green, image.At16(x, y).blue};
        *at++ = look(r);
        *at++ = look(g);
        *at++ = look(b);
        if (alpha) *at++ = static_cast<float>(a) / scale;
      }
    }
    written = out->write_image(OIIO::TypeFloat, data.data());
  } else if (written && image.depth() == Depth::k8) {
    auto data = Interleave<uint8_t, Pixel8>(image, alpha, &Image::Row8, [](uint8_t v) { return v; });
    written = out->write_image(OIIO::TypeUInt8, data.data());
  } else if (written) {
    auto data = Interleave<uint16_t, Pixel16>(image, alpha, &Image::Row16, HostToFile16);
    written = out->write_image(OIIO::TypeUInt16, data.data());
  }
  written = out->close() && written;
  quiet.reset();
  if (const std::string failure = proxied ? proxy.Finish() : std::string(); !failure.empty())
    throw Error(ErrorKind::kOutput, "cannot write " + path + ": " + failure);
  if (!written) throw Error(ErrorKind::kOutput, "cannot write " + path + ": " + OneLine(out->geterror()));
  if (!proxied && HasHole(file.fd()))
    throw Error(ErrorKind::kOutput, "cannot write " + path + ": the written file has gaps (is the disk full?)");
  VerifyWritten(file, format, opened);
}

}  // namespace

void WriteImage(OutputFile& file, const Image& image, const FileImage& like) { Write(file, image, like, {}); }

void WriteImage(OutputFile& file, const Image& image, const FileImage& like, std::span<const float> colour) {
  Write(file, image, like, colour);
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
  // GIF: the rows gathered at 8 bits, then written by the GIF writer clips
  // use, with a palette fitted to the whole image.
  std::optional<runtime::Image> gif;

  std::string Name() { return proxied ? file.target() : file.NamedPath(); }
  [[noreturn]] void Fail() {
    quiet.reset();
    if (const std::string failure = proxied ? proxy->Finish() : std::string(); !failure.empty())
      throw Error(ErrorKind::kOutput, "cannot write " + file.target() + ": " + failure);
    throw Error(ErrorKind::kOutput, "cannot write " + file.target() + ": " + OneLine(out->geterror()));
  }
};

ImageWriter::ImageWriter(OutputFile& file, const std::string& format, std::vector<OIIO::ImageSpec> parts)
    : impl_(std::make_unique<Impl>(file, format, std::move(parts))) {
  Impl& w = *impl_;
  if (format == "gif") {
    w.opened = w.parts.front();
    w.gif.emplace(w.opened.width, w.opened.height, Depth::k8);
    return;
  }
  RequireImageThreads();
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

const OIIO::ImageSpec& ImageWriter::spec() const { return impl_->gif ? impl_->opened : impl_->out->spec(); }

void ImageWriter::NextPart() {
  Impl& w = *impl_;
  ++w.current;
  if (w.gif) throw Error(ErrorKind::kInternal, "a GIF holds one image");
  if (w.current >= w.parts.size() ||
      !w.out->open(w.Name(), w.parts[w.current], OIIO::ImageOutput::AppendSubimage))
    w.Fail();
}

void ImageWriter::WriteRows(int top, int bottom, OIIO::TypeDesc type, const void* data) {
  Impl& w = *impl_;
  if (w.gif) {
    // Grey, grey and alpha, RGB or RGBA samples as 8-bit host pixels.
    const int width = w.gif->width(), channels = w.opened.nchannels;
    std::vector<uint8_t> row(static_cast<std::size_t>(width) * channels);
    const std::size_t rowBytes = type.size() * row.size();
    for (int y = top; y < bottom; ++y) {
      const auto* from = static_cast<const std::byte*>(data) + rowBytes * static_cast<std::size_t>(y - top);
      OIIO::convert_pixel_values(type, from, OIIO::TypeUInt8, row.data(), static_cast<int>(row.size()));
      Pixel8* pixel = w.gif->Row8(y);
      for (int x = 0; x < width; ++x) {
        const uint8_t* p = &row[static_cast<std::size_t>(x) * channels];
        const bool grey = channels < 3;
        pixel[x].red = p[0];
        pixel[x].green = grey ? p[0] : p[1];
        pixel[x].blue = grey ? p[0] : p[2];
        pixel[x].alpha = channels == 2 ? p[1] : channels >= 4 ? p[3] : 255;
      }
    }
    return;
  }
  const OIIO::ImageSpec& spec = w.out->spec();
  const bool written =
      spec.tile_width > 0
          ? w.out->write_tiles(spec.x, spec.x + spec.width, spec.y + top, spec.y + bottom, spec.z, spec.z + 1, type,
                               data)
          : w.out->write_scanlines(spec.y + top, spec.y + bottom, 0, type, data);
  if (!written) w.Fail();
#ifdef __linux__
  // The disk starts on what is written while the rest is encoded, so that
  // the flush before the file takes OUT's place has little left to wait
  // for. Only a start: a failure here is met by that flush.
  sync_file_range(w.file.fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

void ImageWriter::Finish() {
  Impl& w = *impl_;
  if (w.gif) {
    video::WriteGifImage(w.file, *w.gif);
    return;
  }
  const bool closed = w.out->close();
  w.quiet.reset();
  if (const std::string failure = w.proxied ? w.proxy->Finish() : std::string(); !failure.empty())
    throw Error(ErrorKind::kOutput, "cannot write " + w.file.target() + ": " + failure);
  if (!closed) throw Error(ErrorKind::kOutput, "cannot write " + w.file.target() + ": " + OneLine(w.out->geterror()));
  if (!w.proxied && HasHole(w.file.fd()))
    throw Error(ErrorKind::kOutput, "cannot write " + w.file.target() + ": the written file has gaps (is the disk full?)");
  VerifyWritten(w.file, w.format, w.opened);
}

}  // namespace huevane::media
