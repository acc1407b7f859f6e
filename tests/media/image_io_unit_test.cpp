// Unit tests of the media library's sample conversions and of reading an
// image from memory.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <span>
#include <string>

#include <OpenImageIO/imageio.h>
#include <zlib.h>

#include "base/error.h"
#include "media/image_io.h"

namespace huevane::media {
namespace {

// Host to file and back is the identity over the whole 16-bit host scale.
TEST(SixteenBitScale, HostToFileAndBackIsTheIdentity) {
  for (uint32_t host = 0; host <= 32768; ++host)
    ASSERT_EQ(FileToHost16(HostToFile16(static_cast<uint16_t>(host))), host) << host;
  EXPECT_EQ(HostToFile16(32768), 65535);
  EXPECT_EQ(FileToHost16(65535), 32768);
}

TEST(SixteenBitScale, EightBitValuesRoundToNearest) {
  struct Row {
    uint16_t sample;
    uint8_t expected;
    const char* what;
  };
  const Row rows[] = {
      {0, 0, "zero"},
      {65535, 255, "full scale"},
      {257 * 77, 77, "an 8-bit value widened comes back exactly"},
      {257 * 128 - 1, 128, "127.996 steps rounds up"},
      {257 * 127 + 128, 127, "127.498 steps rounds down"},
      {257 * 127 + 129, 128, "127.502 steps rounds up"},
  };
  for (const Row& row : rows) EXPECT_EQ(FileTo8(row.sample), row.expected) << row.what;
}

// The bytes path the fuzz targets use reads what the file path reads.
TEST(ImageMemory, ReadsAnEncodedImage) {
  const std::string path = ::testing::TempDir() + "/huevane-memory.png";
  {
    OIIO::ImageSpec spec(2, 1, 3, OIIO::TypeUInt8);
    auto out = OIIO::ImageOutput::create(path);
    const uint8_t pixels[] = {10, 20, 30, 40, 50, 60};
    ASSERT_TRUE(out && out->open(path, spec) && out->write_image(OIIO::TypeUInt8, pixels) && out->close());
  }
  std::ifstream file(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::remove(path.c_str());
  const FileImage image = ReadImageMemory(std::as_bytes(std::span(bytes.data(), bytes.size())), "bytes.png");
  EXPECT_EQ(image.width(), 2);
  EXPECT_FALSE(image.hasAlpha);
  EXPECT_EQ(PixelColour(image, 1, 0).green, 50);
  EXPECT_THROW(ReadImageMemory(std::as_bytes(std::span(bytes.data(), 20)), "bytes.png"), Error);
}

// A Deflate TIFF built byte by byte: `samples` (width x height x channels,
// 8 or 16 bits) in strips of `rowsPerStrip`, in either byte order, with the
// horizontal predictor or without. `cut` strips are cut to half their
// compressed bytes (the byte counts still cover them, so they lie inside
// the file and inflate short).
std::string DeflateTiff(const std::vector<uint16_t>& samples, int width, int height, int channels, int bits,
                        int rowsPerStrip, bool bigEndian, bool predictor, int cut = -1) {
  std::string file;
  auto put = [&](uint64_t v, int size) {
    for (int i = 0; i < size; ++i) {
      const int shift = 8 * (bigEndian ? size - 1 - i : i);
      file.push_back(static_cast<char>(v >> shift & 0xff));
    }
  };
  file += bigEndian ? "MM" : "II";
  put(42, 2);
  put(0, 4);  // the directory's offset, filled in below
  const std::size_t across = static_cast<std::size_t>(width) * channels;
  std::vector<uint64_t> offsets, counts;
  for (int top = 0; top < height; top += rowsPerStrip) {
    const int rows = std::min(rowsPerStrip, height - top);
    std::string raw;
    for (int y = top; y < top + rows; ++y)
      for (std::size_t i = 0; i < across; ++i) {
        uint32_t v = samples[static_cast<std::size_t>(y) * across + i];
        if (predictor && i >= static_cast<std::size_t>(channels))
          v = (v - samples[static_cast<std::size_t>(y) * across + i - channels]) & (bits == 8 ? 0xff : 0xffff);
        if (bits == 8) {
          raw.push_back(static_cast<char>(v));
        } else {
          const char hi = static_cast<char>(v >> 8), lo = static_cast<char>(v & 0xff);
          raw += bigEndian ? std::string{hi, lo} : std::string{lo, hi};
        }
      }
    uLongf size = compressBound(raw.size());
    std::string packed(size, '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
              raw.size(), 6);
    packed.resize(size);
    if (static_cast<int>(offsets.size()) == cut) packed.resize(size / 2);
    offsets.push_back(file.size());
    counts.push_back(packed.size());
    file += packed;
  }
  auto table = [&](const std::vector<uint64_t>& values) {
    const uint64_t at = file.size();
    for (uint64_t v : values) put(v, 4);
    return at;
  };
  const uint64_t offsetTable = table(offsets), countTable = table(counts);
  if (file.size() % 2) file.push_back('\0');
  const uint64_t directory = file.size();
  for (int i = 0; i < 4; ++i) file[4 + i] = static_cast<char>(directory >> 8 * (bigEndian ? 3 - i : i) & 0xff);
  struct Entry {
    uint16_t tag, type;
    uint32_t count;
    uint64_t value;
  };
  const uint32_t strips = static_cast<uint32_t>(offsets.size());
  const std::vector<Entry> entries = {
      {256, 3, 1, static_cast<uint64_t>(width)},
      {257, 3, 1, static_cast<uint64_t>(height)},
      {258, 3, 1, static_cast<uint64_t>(bits)},
      {259, 3, 1, 8},
      {262, 3, 1, channels >= 3 ? 2u : 1u},
      {273, 4, strips, strips == 1 ? offsets[0] : offsetTable},
      {277, 3, 1, static_cast<uint64_t>(channels)},
      {278, 3, 1, static_cast<uint64_t>(rowsPerStrip)},
      {279, 4, strips, strips == 1 ? counts[0] : countTable},
      {284, 3, 1, 1},
      {317, 3, 1, predictor ? 2u : 1u},
  };
  put(entries.size(), 2);
  for (const Entry& e : entries) {
    put(e.tag, 2);
    put(e.type, 2);
    put(e.count, 4);
    if (e.type == 3 && e.count == 1) {  // a short, at the start of the field
      put(e.value, 2);
      put(0, 2);
    } else {
      put(e.value, 4);
    }
  }
  put(0, 4);
  return file;
}

FileImage ReadBytes(const std::string& bytes, const std::string& name) {
  return ReadImageMemory(std::as_bytes(std::span(bytes.data(), bytes.size())), name);
}

// Deflate TIFFs read as the samples they were made of, in either byte
// order, with either predictor, with a last strip shorter than the others,
// and with the strips spread over several bands.
TEST(DeflateTiff, StripsReadAsTheSamplesStored) {
  struct Case {
    int width, height, channels, bits, rowsPerStrip;
  };
  const Case cases[] = {{37, 23, 3, 8, 4}, {37, 23, 4, 16, 5}, {40, 9, 1, 16, 2}, {3000, 700, 3, 16, 8}};
  for (const Case& c : cases)
    for (bool bigEndian : {false, true})
      for (bool predictor : {false, true}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "x" + std::to_string(c.channels) +
                     " at " + std::to_string(c.bits) + " bits, " + (bigEndian ? "big" : "little") + "-endian" +
                     (predictor ? ", predictor" : ""));
        std::vector<uint16_t> samples(static_cast<std::size_t>(c.width) * c.height * c.channels);
        uint32_t state = 12345;
        for (uint16_t& v : samples) {
          state = state * 1664525 + 1013904223;
          v = static_cast<uint16_t>((state >> 8) & (c.bits == 8 ? 0xff : 0xffff));
        }
        const FileImage image = ReadBytes(
            DeflateTiff(samples, c.width, c.height, c.channels, c.bits, c.rowsPerStrip, bigEndian, predictor),
            "made.tif");
        ASSERT_EQ(image.parts.size(), 1u);
        const ImagePart& part = image.parts.front();
        ASSERT_EQ(part.pixels.size(), samples.size() * (c.bits / 8));
        std::vector<uint16_t> read(samples.size());
        for (std::size_t i = 0; i < samples.size(); ++i) {
          if (c.bits == 8) {
            read[i] = std::to_integer<uint16_t>(part.pixels[i]);
          } else {
            std::memcpy(&read[i], part.pixels.data() + 2 * i, 2);
          }
        }
        EXPECT_EQ(read, samples);
      }
}

// A strip that inflates short is refused, wherever it lies, as the TIFF
// library reports it.
TEST(DeflateTiff, AStripThatInflatesShortIsRefused) {
  const int width = 64, height = 64;
  std::vector<uint16_t> samples(static_cast<std::size_t>(width) * height * 3);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<uint16_t>(i * 7919 % 65536);
  for (int cut : {0, 5, 15}) {
    SCOPED_TRACE("strip " + std::to_string(cut) + " cut");
    try {
      ReadBytes(DeflateTiff(samples, width, height, 3, 16, 4, false, true, cut), "cut.tif");
      ADD_FAILURE() << "read";
    } catch (const Error& error) {
      EXPECT_EQ(error.kind(), ErrorKind::kInput) << error.what();
      EXPECT_NE(std::string(error.what()).find("cut.tif"), std::string::npos) << error.what();
    }
  }
}

}  // namespace
}  // namespace huevane::media
