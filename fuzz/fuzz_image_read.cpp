// Fuzzes the command line's image reading: the bytes go through
// ReadImageMemory, the reading path of `huevane render`, and a decoded image
// through ToHostImage into the host's layout at the file's own depth, as the
// render does (a multi-page TIFF with every page), under a small memory budget (which bounds every image a
// header can claim, and keeps each run fast). A refusal must be a Error
// naming damaged input or an image above the size limit or the budget;
// anything else that escapes, and any crash, is a finding. Decoded images must be whole: RGBA samples for every pixel,
// opaque alpha where the file has none, grey expanded to equal channels.
//
// Input: byte 0 picks the file name the bytes are read as (the reader comes
// from the bytes' signature; the name matters for TGA alone), the rest is
// the file.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include <OpenImageIO/imageio.h>

#include "base/error.h"
#include "media/image_io.h"

namespace {

using huevane::Error;
using huevane::runtime::Depth;

constexpr const char* kNames[] = {"fuzz.png", "fuzz.tif", "fuzz.jpg", "fuzz.exr", "fuzz.bmp", "fuzz.tga",
                                  "fuzz.pnm", "fuzz.hdr", "fuzz.gif", "fuzz.webp", "fuzz.sgi", "fuzz.jp2"};

// The whole run of a still (read, host images, output) within 16 MB: up to
// about half a million pixels.
constexpr int64_t kFuzzMemoryBudget = int64_t{16} << 20;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_image_read: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // One thread: the fuzzer's coverage and any finding stay on this one.
  OIIO::attribute("threads", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string name = kNames[data[0] % std::size(kNames)];
  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data + 1), size - 1);
  try {
    const huevane::media::FileImage image =
        huevane::media::ReadImageMemory(bytes, name, {.budget = kFuzzMemoryBudget, .pages = true});
    const int64_t width = image.width(), height = image.height();
    if (width <= 0 || height <= 0 || width > huevane::media::kMaxSide ||
        height > huevane::media::kMaxSide)
      Fail("image of impossible size accepted");
    std::vector<OIIO::ImageSpec> pages;
    for (const huevane::media::ImagePart& part : image.parts) pages.push_back(part.spec);
    if (huevane::media::StillRunBytes(image.pages ? pages : std::vector<OIIO::ImageSpec>{image.spec}, {}) >
        kFuzzMemoryBudget)
      Fail("image over the budget accepted");
    const std::vector<uint16_t> rgba = huevane::media::Rgba16(image);
    if (rgba.size() != static_cast<std::size_t>(width * height * 4))
      Fail("samples missing for some pixels");
    const bool grey = image.spec.nchannels < 3;
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
      if (!image.hasAlpha && rgba[i + 3] != 65535) Fail("alpha invented");
      if (grey && (rgba[i + 1] != rgba[i] || rgba[i + 2] != rgba[i]))
        Fail("grey not expanded");
    }
    const Depth depth = image.NaturalDepth();
    const huevane::runtime::Image host = huevane::media::ToHostImage(image, depth);
    if (host.width() != width || host.height() != height || host.depth() != depth)
      Fail("host image differs in size or depth");
    huevane::media::PixelColour(image, static_cast<int>(width - 1), static_cast<int>(height - 1));
  } catch (const Error& error) {
    if (error.kind() != huevane::ErrorKind::kInput && error.kind() != huevane::ErrorKind::kTooLarge)
      Fail("reading failed with an error kind other than input or size");
    if (std::string(error.what()).empty()) Fail("refusal without a message");
  }
  return 0;
}
