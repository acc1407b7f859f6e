#include "cli/image_io.h"

#include <fcntl.h>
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

#include "cli/atomic_file.h"
#include "cli/cli_error.h"

namespace huevane::cli {
namespace {

using standalone::Depth;
using standalone::Image;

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

// Some codec libraries under OpenImageIO (libpng) also print their errors
// straight to standard error; OpenImageIO reports them too, and the command
// line prints them once, in its own words. Standard error is pointed at
// /dev/null while a file is decoded, and given back however the decode ends
// (a return or any exception). Guards may overlap (on several threads): the
// first saves the real standard error, the last puts it back.
std::mutex gQuietMutex;
int gQuietGuards = 0;            // guards alive, under gQuietMutex
int gRealStandardError = -1;     // the saved descriptor while quiet, else -1

class QuietStandardError {
 public:
  QuietStandardError() noexcept {
    std::lock_guard lock(gQuietMutex);
    if (gQuietGuards++ > 0) return;
    const int saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved >= 0 && null >= 0 && dup2(null, STDERR_FILENO) >= 0) {
      gRealStandardError = saved;
    } else if (saved >= 0) {
      close(saved);
    }
    if (null >= 0) close(null);
  }
  ~QuietStandardError() {
    std::lock_guard lock(gQuietMutex);
    if (--gQuietGuards > 0 || gRealStandardError < 0) return;
    dup2(gRealStandardError, STDERR_FILENO);
    close(gRealStandardError);
    gRealStandardError = -1;
  }
  QuietStandardError(const QuietStandardError&) = delete;
  QuietStandardError& operator=(const QuietStandardError&) = delete;
};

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

FileImage Decode(OIIO::ImageInput& in, const std::string& name) {
  in.threads(kConversionThreads);
  FileImage image;
  image.spec = in.spec();
  image.format = in.format_name();
  const OIIO::ImageSpec& spec = image.spec;
  if (spec.deep) throw CliError(kExitInput, name + ": deep images are not supported");
  if (spec.depth > 1) throw CliError(kExitInput, name + ": volume images are not supported");
  if (spec.width <= 0 || spec.height <= 0 || spec.nchannels <= 0)
    throw CliError(kExitInput, name + ": the image holds no pixels");
  const int64_t width = spec.width, height = spec.height;
  if (width > kMaxSide || height > kMaxSide || width * height > kMaxPixels)
    throw CliError(kExitTooLarge, name + ": " + std::to_string(width) + "x" +
                                      std::to_string(height) + " pixels is above the limit (" +
                                      std::to_string(kMaxSide) + " on a side, " +
                                      std::to_string(kMaxPixels) + " in all)");

  // Channels 0 to 2 are red, green, blue; a file with fewer is grey in
  // channel 0. Alpha is the channel the file names as alpha, if any.
  const bool grey = spec.nchannels < 3;
  const int colourChannels = grey ? 1 : 3;
  const int alpha = spec.alpha_channel;
  image.hasAlpha = alpha >= colourChannels && alpha < spec.nchannels;

  image.rgba.resize(static_cast<std::size_t>(width * height) * kSamplesPerPixel);
  uint16_t* data = image.rgba.data();
  const OIIO::stride_t xstride = kSamplesPerPixel * sizeof(uint16_t);
  auto read = [&](int first, int end, uint16_t* into) {
    if (!in.read_image(0, 0, first, end, OIIO::TypeUInt16, into, xstride, xstride * width))
      throw CliError(kExitInput, name + ": " + OneLine(in.geterror(), kPixelsMissing));
  };
  // Alpha right after the colour channels comes in the same read; for grey
  // files it lands in the green sample and is moved below.
  const bool alphaAdjacent = image.hasAlpha && alpha == colourChannels;
  read(0, colourChannels + (alphaAdjacent ? 1 : 0), data);
  if (image.hasAlpha && !alphaAdjacent) read(alpha, alpha + 1, data + 3);
  // Some readers fill in what a damaged file lacks and report it only here.
  if (in.has_error()) throw CliError(kExitInput, name + ": " + OneLine(in.geterror(), kPixelsMissing));

  for (std::size_t i = 0; i < image.rgba.size(); i += kSamplesPerPixel) {
    uint16_t* pixel = data + i;
    if (grey) {
      if (alphaAdjacent) pixel[3] = pixel[1];
      pixel[1] = pixel[2] = pixel[0];
    }
    if (!image.hasAlpha) pixel[3] = 65535;
  }
  return image;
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

void WriteStandardError(std::string_view text) noexcept {
  std::lock_guard lock(gQuietMutex);
  const int fd = gRealStandardError >= 0 ? gRealStandardError : STDERR_FILENO;
  while (!text.empty()) {
    const ssize_t written = write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

FileImage ReadImageFile(const std::string& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (!std::filesystem::exists(status))
    throw CliError(kExitInput, "cannot read " + path + ": no such file");
  if (!std::filesystem::is_regular_file(status))
    throw CliError(kExitInput, "cannot read " + path + ": not a file");
  const OIIO::ImageSpec config = ReadConfig();
  QuietStandardError quiet;
  auto in = OIIO::ImageInput::open(path, &config);
  if (!in) throw CliError(kExitInput, "cannot read " + path + ": " + OneLine(OIIO::geterror()));
  return Decode(*in, path);
}

FileImage ReadImageMemory(std::span<const std::byte> bytes, const std::string& nameHint) {
  OIIO::Filesystem::IOMemReader reader(bytes.data(), bytes.size());
  OIIO::ImageSpec config = ReadConfig();
  void* proxy = &reader;
  config.attribute("oiio:ioproxy", OIIO::TypeDesc::PTR, &proxy);
  QuietStandardError quiet;
  auto in = OIIO::ImageInput::open(nameHint, &config);
  if (!in) throw CliError(kExitInput, "cannot read " + nameHint + ": " + OneLine(OIIO::geterror()));
  return Decode(*in, nameHint);
}

Pixel8 PixelColour(const FileImage& image, int x, int y) {
  const uint16_t* pixel =
      image.rgba.data() + (static_cast<std::size_t>(y) * image.width() + x) * kSamplesPerPixel;
  return {255, FileTo8(pixel[0]), FileTo8(pixel[1]), FileTo8(pixel[2])};
}

Image ToHostImage(const FileImage& image, Depth depth) {
  Image host(image.width(), image.height(), depth);
  const uint16_t* sample = image.rgba.data();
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

std::string OutputFormat(const std::string& path, const FileImage& like) {
  const std::string extension = std::filesystem::path(path).extension().string();
  if (extension.empty()) return like.format;
  auto out = OIIO::ImageOutput::create(path);
  if (!out) {
    OIIO::geterror();  // clear the message the failed lookup left
    throw CliError(kExitOutput, "cannot write " + path + ": no image format is known for '" +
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
      throw CliError(kExitOutput, "cannot write " + file.target() + ": " + std::strerror(error));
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
  auto fail = [&](const std::string& why) -> CliError {
    return CliError(kExitOutput, "cannot write " + file.target() + ": the written file " + why);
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
  const int rows = static_cast<int>(std::max<std::size_t>(1, (std::size_t{1} << 22) / rowBytes));
  std::vector<float> strip(rowBytes / sizeof(float) * static_cast<std::size_t>(rows));
  for (int y = spec.y; y < spec.y + spec.height; y += rows) {
    const int end = std::min(y + rows, spec.y + spec.height);
    if (!in->read_scanlines(0, 0, y, end, 0, 0, spec.nchannels, OIIO::TypeFloat, strip.data()) ||
        in->has_error())
      throw fail("does not read back: " + OneLine(in->geterror()));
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
  if (!out) throw CliError(kExitOutput, "cannot write " + path + ": " + OneLine(OIIO::geterror()));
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
  spec.set_format(OutputSampleType(like));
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
    throw CliError(kExitOutput, "cannot write " + path + ": " + std::strerror(failure));
  if (!written) throw CliError(kExitOutput, "cannot write " + path + ": " + OneLine(out->geterror()));
  if (!proxied && HasHole(file.fd()))
    throw CliError(kExitOutput, "cannot write " + path + ": the written file has gaps (is the disk full?)");
  VerifyWritten(file, format, opened);
}

void WriteImage(const std::string& path, const Image& image, const FileImage& like) {
  OutputSet outputs;
  WriteImage(outputs.Add(path), image, like);
  outputs.Commit();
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

}  // namespace huevane::cli
