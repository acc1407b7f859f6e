// Unit tests of the command line's conversions and parsers (linked in).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/app.h"
#include "base/error.h"
#include "controls/colours.h"
#include "controls/controls.h"
#include "cli/exit_codes.h"
#include "media/image_io.h"

namespace huevane::cli {

using namespace huevane::controls;
using namespace huevane::media;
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

TEST(Colours, ParsesTheThreeForms) {
  struct Row {
    const char* text;
    std::optional<uint32_t> rgb;  // 0xRRGGBB
  };
  const Row rows[] = {
      {"#ff8000", 0xff8000}, {"#FF8000", 0xff8000}, {"255,128,0", 0xff8000}, {"0,0,0", 0x000000},
      {"red", 0xff0000},     {"RebeccaPurple", 0x663399}, {"grey", 0x808080}, {"yellowgreen", 0x9acd32},
      {"#ff800", {}},        {"#ff80000", {}}, {"#gg8000", {}}, {"#-f8000", {}}, {"256,0,0", {}},
      {"1,2", {}},           {"1,2,3,4", {}}, {"1, 2,3", {}}, {",,", {}}, {"reddish", {}}, {"", {}},
  };
  for (const Row& row : rows) {
    const std::optional<Pixel8> colour = ParseColour(row.text);
    ASSERT_EQ(colour.has_value(), row.rgb.has_value()) << row.text;
    if (!colour) continue;
    EXPECT_EQ(colour->alpha, 255) << row.text;
    EXPECT_EQ(uint32_t{colour->red} << 16 | uint32_t{colour->green} << 8 | colour->blue, *row.rgb) << row.text;
  }
  EXPECT_EQ(FormatColour({255, 0, 255, 255}), "#00ffff (aqua)");
  EXPECT_EQ(FormatColour({255, 1, 2, 3}), "#010203");
}

// The exit-code table of docs/cli.md says what the program's table says,
// row for row (backticks aside).
TEST(ExitCodes, TheDocsListTheProgramsTable) {
  std::ifstream doc(HUEVANE_CLI_DOC);
  ASSERT_TRUE(doc) << HUEVANE_CLI_DOC;
  std::vector<std::pair<int, std::string>> rows;
  bool inSection = false;
  for (std::string line; std::getline(doc, line);) {
    if (line.starts_with("#")) inSection = line == "## Exit codes";
    if (!inSection || !line.starts_with("| ") || line.starts_with("| code")) continue;
    const std::size_t bar = line.find(" | ");
    std::string meaning = line.substr(bar + 3, line.size() - bar - 3 - 2);
    std::erase(meaning, '`');
    rows.emplace_back(std::stoi(line.substr(2, bar - 2)), meaning);
  }
  ASSERT_EQ(rows.size(), std::size(kExitCodeMeanings));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].first, kExitCodeMeanings[i].code);
    EXPECT_EQ(rows[i].second, kExitCodeMeanings[i].meaning);
  }
}

TEST(AboutText, MarkersBecomeWhatTheyStandFor) {
  EXPECT_EQ(ExpandAboutMarkers("A, v1.0#{cr}#{cr}#{copy} 2020-{{*CopyYear*}} B#{c", 2031),
            "A, v1.0\n\n\u00a9 2020-2031 B#{c");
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
}  // namespace huevane::cli
