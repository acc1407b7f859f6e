// Fuzzes the command line's image writing: a small image shaped by the
// input goes through WriteImage, the writing path of `huevane render`
// (checked writes, the read-back, the commit onto OUT), into a temporary
// folder; then OUT is read back through ReadImageFile, the program's own
// reading path. A write must either succeed with a file that reads back at
// the written size, with alpha exactly when the format keeps it, and the
// exact samples for the lossless formats; or fail as a Error naming the
// output, leaving OUT as it was. No temporary file may be left either way.
//
// Input: byte 0 picks the format, byte 1 the width (1 to 64), byte 2 the
// height (1 to 64), byte 3 the layout (bit 0: the input has alpha, bit 1:
// 16-bit host image, bits 2-3: the input's sample type); the rest are the
// pixels' bytes, repeated as needed.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <OpenImageIO/imageio.h>

#include "base/error.h"
#include "media/image_io.h"

namespace {

namespace fs = std::filesystem;
using huevane::Error;
using huevane::runtime::Depth;
using huevane::runtime::Image;

struct Format {
  const char* extension;
  bool lossless;  // samples written are the samples read, at the file's type
};
constexpr Format kFormats[] = {{"png", true},  {"tif", true}, {"jpg", false}, {"exr", false},
                               {"bmp", true},  {"tga", true}, {"ppm", true},  {"gif", false},
                               {"sgi", true},  {"jp2", false}, {"webp", false}, {"hdr", false}};

const OIIO::TypeDesc kSampleTypes[] = {OIIO::TypeUInt8, OIIO::TypeUInt16, OIIO::TypeHalf, OIIO::TypeFloat};

constexpr const char* kSentinel = "previous";

[[noreturn]] void Fail(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "fuzz_image_write: %s %s\n", what, detail.c_str());
  std::abort();
}

fs::path gFolder;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  OIIO::attribute("threads", 1);
  gFolder = fs::temp_directory_path() / ("fuzz_image_write-" + std::to_string(getpid()));
  fs::create_directories(gFolder);
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(gFolder, ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const Format& format = kFormats[data[0] % std::size(kFormats)];
  const int width = 1 + data[1] % 64, height = 1 + data[2] % 64;
  const bool alpha = data[3] & 1;
  const Depth depth = data[3] & 2 ? Depth::k16 : Depth::k8;
  const OIIO::TypeDesc type = kSampleTypes[(data[3] >> 2) & 3];
  const uint8_t* bytes = data + 4;
  const size_t count = size - 4;

  // The input's layout, as a read would have left it.
  huevane::media::FileImage like;
  like.spec = OIIO::ImageSpec(width, height, alpha ? 4 : 3, type);
  like.format = "png";
  like.hasAlpha = alpha;
  like.spec.attribute("oiio:UnassociatedAlpha", 1);  // as the program reads files
  Image image(width, height, depth);
  size_t next = 0;
  auto byte = [&] { return bytes[next++ % count]; };
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (depth == Depth::k8) {
        image.At8(x, y) = {alpha ? byte() : uint8_t{255}, byte(), byte(), byte()};
      } else {
        auto channel = [&] { return static_cast<uint16_t>((byte() << 8 | byte()) % 32769); };
        image.At16(x, y) = {alpha ? channel() : uint16_t{32768}, channel(), channel(), channel()};
      }
    }
  }

  const fs::path out = gFolder / (std::string("out.") + format.extension);
  std::ofstream(out, std::ios::binary) << kSentinel;
  bool written = true;
  try {
    huevane::media::WriteImage(out.string(), image, like);
  } catch (const Error& error) {
    if (error.kind() != huevane::ErrorKind::kOutput) Fail("write failed with a code other than output", error.what());
    std::ifstream check(out, std::ios::binary);
    std::string kept((std::istreambuf_iterator<char>(check)), std::istreambuf_iterator<char>());
    if (kept != kSentinel) Fail("failed write changed OUT", error.what());
    written = false;
  }
  for (const auto& entry : fs::directory_iterator(gFolder)) {
    if (entry.path() != out) Fail("file left behind:", entry.path().string());
  }
  struct Remove {
    const fs::path& path;
    ~Remove() { fs::remove(path); }
  } remove{out};
  if (!written) return 0;

  huevane::media::FileImage back;
  try {
    back = huevane::media::ReadImageFile(out.string());
  } catch (const Error& error) {
    Fail("written file does not read back:", error.what());
  }
  if (back.width() != width || back.height() != height) Fail("read back at another size");
  auto writer = OIIO::ImageOutput::create(format.extension);
  if (back.hasAlpha != (alpha && writer->supports("alpha")) && std::string(format.extension) != "gif")
    Fail("alpha not kept as the format allows");

  // Lossless formats at an integer type give back the exact samples: the
  // written 8-bit (or file-scale 16-bit) values, at the precision stored.
  const bool integer = back.spec.format == OIIO::TypeUInt8 || back.spec.format == OIIO::TypeUInt16;
  const bool sameDepth = depth == Depth::k8 || back.spec.format == OIIO::TypeUInt16;
  const bool exact = format.lossless && integer && sameDepth && (!alpha || back.hasAlpha);
  if (!exact) return 0;
  const bool eight = back.spec.format == OIIO::TypeUInt8;
  const std::vector<uint16_t> rgba = huevane::media::Rgba16(back);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const uint16_t* got = rgba.data() + (static_cast<size_t>(y) * width + x) * 4;
      uint16_t want[4];
      if (depth == Depth::k8) {
        const Pixel8 p = image.At8(x, y);
        const uint8_t v[4] = {p.red, p.green, p.blue, p.alpha};
        for (int c = 0; c < 4; ++c) want[c] = static_cast<uint16_t>(v[c] * 257);
      } else {
        const Pixel16 p = image.At16(x, y);
        const uint16_t v[4] = {p.red, p.green, p.blue, p.alpha};
        for (int c = 0; c < 4; ++c) {
          want[c] = huevane::media::HostToFile16(v[c]);
          if (eight) want[c] = static_cast<uint16_t>(huevane::media::FileTo8(want[c]) * 257);
        }
      }
      for (int c = 0; c < (back.hasAlpha ? 4 : 3); ++c) {
        // A fully transparent pixel's colour may be dropped by formats that
        // store premultiplied or palette colour; only visible pixels count.
        if (c < 3 && back.hasAlpha && want[3] == 0) continue;
        if (got[c] != want[c])
          Fail("samples changed in a lossless format:",
               std::string(format.extension) + " pixel " + std::to_string(x) + "," + std::to_string(y));
      }
    }
  }
  return 0;
}
