// Unit tests of the media library's sample conversions and of reading an
// image from memory.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <span>
#include <string>

#include <OpenImageIO/imageio.h>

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

}  // namespace
}  // namespace huevane::media
