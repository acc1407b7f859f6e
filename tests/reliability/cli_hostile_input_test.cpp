// The huevane program, run as a process, against hostile input: files whose
// name says one format and whose bytes another, files of formats that are
// not read, images that decode short, headers that claim far more pixels or
// channels than the file holds, and --max-memory. Every input is made here.
// A refusal is one line "huevane: ..." with its exit code, an existing OUT
// untouched and nothing left beside it; a header's claim is refused before
// the program allocates for it, which the child's peak resident memory
// shows.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <OpenImageIO/imageio.h>

#include "cli/exit_codes.h"
#include "tests/reliability/address_limit.h"
#include "tests/support/run_program.h"

namespace huevane::test {
namespace {

namespace fs = std::filesystem;
using test_support::ReadWholeFile;

void Spit(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// A run of the program, with its peak resident memory.
using MeasuredRun = test_support::ProgramRun;

// Big-endian 32-bit, and the CRC-32 of PNG chunks.
std::string Big32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
uint32_t Crc32(const std::string& bytes) {
  uint32_t crc = 0xffffffffu;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}
std::string PngChunk(const std::string& type, const std::string& data) {
  return Big32(static_cast<uint32_t>(data.size())) + type + data + Big32(Crc32(type + data));
}
// A PNG of the given size, 8-bit RGB, whose pixel data is one zero byte.
std::string PngHeader(uint32_t width, uint32_t height) {
  return std::string("\x89PNG\r\n\x1a\n", 8) +
         PngChunk("IHDR", Big32(width) + Big32(height) + std::string("\x08\x02\x00\x00\x00", 5)) +
         PngChunk("IDAT", std::string("\x78\x9c\x63\x00\x00\x00\x01\x00\x01", 9)) + PngChunk("IEND", "");
}

// The 512-byte header of a run-length SGI image, 8 bits a sample, of
// `dimension` with these sizes, and nothing behind it. The reader sizes its
// run-length tables by rows x channels whatever the dimension says.
std::string SgiHeader(uint16_t dimension, uint16_t width, uint16_t rows, uint16_t channels) {
  auto be16 = [](uint16_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v)}; };
  std::string sgi = std::string("\x01\xda\x01\x01", 4) + be16(dimension) + be16(width) + be16(rows) + be16(channels);
  sgi.resize(512, '\0');
  return sgi;
}

// Little-endian TIFF of one uncompressed 8-bit grey strip that the header
// says holds width x height pixels in `count` bytes (all of them unless
// given) at byte 200, with no pixel data behind it.
std::string TiffHeader(uint32_t width, uint32_t height, uint32_t count = 0) {
  auto le16 = [](uint16_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; };
  auto le32 = [](uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  };
  struct Tag {
    uint16_t id, type;
    uint32_t value;
  };
  const Tag tags[] = {{256, 4, width}, {257, 4, height}, {258, 3, 8},   {259, 3, 1},      {262, 3, 1},
                      {273, 4, 200},   {277, 3, 1},      {278, 4, height}, {279, 4, count > 0 ? count : width * height}};
  std::string tiff = std::string("II*\0", 4) + le32(8) + le16(std::size(tags));
  for (const Tag& tag : tags)
    tiff += le16(tag.id) + le16(tag.type) + le32(1) + (tag.type == 3 ? le16(tag.value) + le16(0) : le32(tag.value));
  return tiff + le32(0);
}

// `tiff` with its width (tag 256 of its first directory, little-endian)
// set to `width`.
std::string WithTiffWidth(std::string tiff, uint16_t width) {
  auto le = [&](std::size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(tiff[at + static_cast<std::size_t>(i)]);
    return v;
  };
  const uint32_t directory = le(4, 4);
  for (uint32_t i = 0; i < le(directory, 2); ++i) {
    const std::size_t entry = directory + 2 + 12 * i;
    if (le(entry, 2) != 256) continue;
    tiff[entry + 8] = static_cast<char>(width);
    tiff[entry + 9] = static_cast<char>(width >> 8);
    if (le(entry + 2, 2) == 4) tiff[entry + 10] = tiff[entry + 11] = '\0';
  }
  return tiff;
}

// `jpeg` with the size in its first frame header (SOFn) set to width x height.
std::string WithJpegSize(std::string jpeg, uint16_t width, uint16_t height) {
  for (std::size_t at = 2; at + 9 < jpeg.size();) {
    const auto marker = static_cast<unsigned char>(jpeg[at + 1]);
    if (marker >= 0xc0 && marker <= 0xc2) {
      jpeg[at + 5] = static_cast<char>(height >> 8), jpeg[at + 6] = static_cast<char>(height);
      jpeg[at + 7] = static_cast<char>(width >> 8), jpeg[at + 8] = static_cast<char>(width);
      break;
    }
    at += 2 + (static_cast<std::size_t>(static_cast<unsigned char>(jpeg[at + 2])) << 8 |
               static_cast<unsigned char>(jpeg[at + 3]));
  }
  return jpeg;
}

class HostileInput : public testing::Test {
 protected:
  void SetUp() override {
    const std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    folder_ = fs::temp_directory_path() / ("huevane-hostile-" + name + "-" + std::to_string(getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    capture_ = folder_.string() + "-capture";
    fs::create_directories(capture_);
  }
  void TearDown() override {
    fs::remove_all(folder_);
    fs::remove_all(capture_);
  }

  fs::path File(const std::string& name) const { return folder_ / name; }
  MeasuredRun Huevane(std::vector<std::string> args) {
    args.insert(args.begin(), {"render", "-q"});
    if (!hangGuard_) return test_support::RunProgram(HUEVANE_PROGRAM, args, capture_);
    // A run that would wait forever is killed, which fails the test.
    args.insert(args.begin(), {"-s", "KILL", "120", HUEVANE_PROGRAM});
    return test_support::RunProgram("/usr/bin/timeout", args, capture_);
  }

  // A small photograph-like image in the format `name`'s extension names,
  // with the writer's `attributes` (compression, progressive scans).
  fs::path Write(const std::string& name, int width = 24, int height = 16, int channels = 3,
                 const std::vector<std::pair<std::string, std::string>>& attributes = {}) {
    const fs::path path = File(name);
    OIIO::ImageSpec spec(width, height, channels, OIIO::TypeUInt8);
    for (const auto& [attribute, value] : attributes) {
      if (value.find_first_not_of("0123456789") == std::string::npos) spec.attribute(attribute, std::stoi(value));
      else spec.attribute(attribute, value);
    }
    std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * channels);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>(i * 37 % 251);
    auto out = OIIO::ImageOutput::create(path.string());
    EXPECT_TRUE(out && out->open(path.string(), spec) && out->write_image(OIIO::TypeUInt8, pixels.data()) &&
                out->close())
        << OIIO::geterror();
    return path;
  }

  std::vector<std::string> Files() const {
    return test_support::FileNames(folder_);
  }

  // Renders `in` (with `extra` options) onto an existing OUT and expects a
  // refusal with `code` naming `message`, with OUT and the folder as they were.
  MeasuredRun ExpectRefusal(const fs::path& in, int code, const std::string& message,
                            std::vector<std::string> extra = {}) {
    const std::string kept = "the previous result";
    Spit(File("out.ppm"), kept);
    const std::vector<std::string> before = Files();
    std::vector<std::string> args = {in.string(), File("out.ppm").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    const MeasuredRun run = Huevane(args);
    EXPECT_TRUE(run.exited) << run.err;
    EXPECT_EQ(run.code, code) << run.err;
    EXPECT_EQ(run.err.rfind("huevane: ", 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
    EXPECT_EQ(ReadWholeFile(File("out.ppm")), kept) << "existing output changed";
    EXPECT_EQ(Files(), before) << "file left behind";
    return run;
  }

  fs::path folder_;
  fs::path capture_;  // where the runs' output is captured, outside the folder
  bool hangGuard_ = false;  // runs under a time limit that turns a hang into a failure
};

TEST_F(HostileInput, FilesAreReadByTheirSignatureNotTheirName) {
  for (const char* format : {"png", "jpg", "tif", "exr", "bmp", "pgm"}) {
    SCOPED_TRACE(format);
    const fs::path named = Write(std::string("right.") + format, 24, 16, std::string(format) == "pgm" ? 1 : 3);
    const fs::path misnamed = File(std::string("wrong-") + format + (std::string(format) == "png" ? ".jpg" : ".png"));
    fs::copy_file(named, misnamed);
    const MeasuredRun right = Huevane({named.string(), File("right.ppm").string()});
    const MeasuredRun wrong = Huevane({misnamed.string(), File("wrong.ppm").string()});
    ASSERT_EQ(right.code, 0) << right.err;
    ASSERT_EQ(wrong.code, 0) << wrong.err;
    EXPECT_EQ(ReadWholeFile(File("wrong.ppm")), ReadWholeFile(File("right.ppm")));
    fs::remove(named);
    fs::remove(misnamed);
    fs::remove(File("right.ppm"));
    fs::remove(File("wrong.ppm"));
  }
}

TEST_F(HostileInput, FormatsNotReadAreRefusedUnopened) {
  // A HEIF file's first box, under its own name and under a PNG's; a TGA
  // name on other bytes.
  const std::string heif = std::string("\0\0\0\x18" "ftypheic\0\0\0\0mif1heic", 24) + std::string(64, '\x5a');
  Spit(File("photo.heic"), heif);
  Spit(File("photo.png"), heif);
  Spit(File("noise.tga"), std::string(200, '\x7f'));
  ExpectRefusal(File("photo.heic"), cli::kExitInput, "photo.heic: HEIF files are not read (only PNG");
  ExpectRefusal(File("photo.png"), cli::kExitInput, "photo.png: HEIF files are not read");
  ExpectRefusal(File("noise.tga"), cli::kExitInput, "noise.tga: not an image of a format that is read");
}

TEST_F(HostileInput, ImagesThatDecodeShortAreRefused) {
  struct Case {
    std::string what, name, bytes;
  };
  std::vector<Case> cases;
  // A PNG whose header claims 200 rows over pixel data for 48.
  {
    const std::string png = ReadWholeFile(Write("short.png", 64, 48));
    std::string tall = png.substr(0, 8) + PngChunk("IHDR", png.substr(16, 4) + Big32(200) + png.substr(24, 5)) +
                       png.substr(33);
    cases.push_back({"PNG claiming more rows than it codes", "tall.png", tall});
  }
  for (const char* format : {"png", "jpg", "tif", "exr"}) {
    const std::string whole = ReadWholeFile(Write(std::string("whole.") + format, 64, 48));
    cases.push_back({std::string(format) + " cut in half", std::string("cut.") + format,
                     whole.substr(0, whole.size() / 2)});
  }
  // A progressive JPEG decodes its scans as it opens: one that ends before
  // its last scan, or lacks only its end marker, is as short as a baseline one.
  {
    const std::string progressive =
        ReadWholeFile(Write("progressive.jpg", 64, 48, 3, {{"jpeg:progressive", "1"}}));
    for (std::size_t cut : {progressive.size() / 3, progressive.size() / 2, progressive.size() * 3 / 4,
                            progressive.size() - 2})
      cases.push_back({"progressive JPEG cut to " + std::to_string(cut) + " bytes", "progressive-cut.jpg",
                       progressive.substr(0, cut)});
  }
  // Deflate TIFFs whose width is widened: each strip inflates short of the
  // rows its header claims.
  {
    const std::string zip = ReadWholeFile(
        Write("zip.tif", 64, 48, 3, {{"tiff:RowsPerStrip", "4"}, {"compression", "zip"}}));
    for (uint16_t width : {65, 80, 128, 1024})
      cases.push_back({"Deflate TIFF widened to " + std::to_string(width), "widened.tif", WithTiffWidth(zip, width)});
  }
  // Run-length SGI whose table counts leave out rows or channels that its
  // dimension has: the reader would read past its tables.
  cases.push_back({"SGI of one row with tables of no rows", "rows.sgi", SgiHeader(1, 16, 0, 1)});
  cases.push_back({"SGI of one channel with tables of no channels", "channels.sgi", SgiHeader(2, 16, 4, 0)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Spit(File(c.name), c.bytes);
    ExpectRefusal(File(c.name), cli::kExitInput, c.name);
  }
}

// 32768x8192 pixels claimed by a few bytes: above a 512 MB budget, refused
// before any buffer for them is allocated.
TEST_F(HostileInput, HugeHeadersAreRefusedBeforeAllocating) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"huge.png", PngHeader(32768, 8192)},
      {"huge.tif", TiffHeader(32768, 8192)},
      {"huge.ppm", "P6\n32768 8192\n255\n"},
      // One row of pixels by its dimension, tables for 8192 x 17409 by its counts.
      {"huge.sgi", SgiHeader(1, 32768, 8192, 17409)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Spit(File(c.name), c.bytes);
    const MeasuredRun run =
        ExpectRefusal(File(c.name), cli::kExitTooLarge, "over the memory budget of 512 MB (--max-memory)",
                      {"--max-memory", "512M"});
    // A sanitizer's runtime holds shadow memory of its own, far above this.
    if (kAddressLimitsWork) {
      EXPECT_LT(run.peakKilobytes, 200 * 1024) << "peak resident memory";
    }
    // Within the budget the pixels are read band by band: the file ends in
    // the first band, before the memory of the others is touched; a TIFF's
    // strips are checked against the file's size before any is read. (SGI's
    // reader reserves its tables as its header claims.)
    if (c.name == std::string("huge.sgi")) continue;
    const MeasuredRun within = ExpectRefusal(File(c.name), cli::kExitInput, c.name, {"--max-memory", "64G"});
    if (kAddressLimitsWork) {
      EXPECT_LT(within.peakKilobytes, 200 * 1024) << "peak resident memory within the budget";
    }
  }
}

// A DPX header that claims user data far larger than its file (900 MB in
// a few kilobytes) is refused as damaged before the reader reserves it.
TEST_F(HostileInput, DpxUserDataLargerThanTheFileIsRefusedBeforeAllocating) {
  std::string dpx(2048 + 4 * 4 * 3, '\0');
  auto put = [&dpx](std::size_t at, uint32_t value, int size) {
    for (int i = 0; i < size; ++i) dpx[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i) & 0xff);
  };
  dpx.replace(0, 4, "XPDS");  // little-endian
  put(4, 2048, 4);            // the image data's offset
  dpx.replace(8, 4, "V2.0");
  put(16, static_cast<uint32_t>(dpx.size()), 4);
  put(24, 1664, 4);           // the generic header's size
  put(28, 384, 4);            // the industry header's size
  put(32, 900u << 20, 4);     // the user data's size
  put(770, 1, 2);             // one image element, 4x4 pixels
  put(772, 4, 4);
  put(776, 4, 4);
  dpx[800] = 50;              // RGB
  dpx[803] = 8;               // bits a sample
  put(808, 2048, 4);          // the element's data offset
  Spit(File("user.dpx"), dpx);
  const MeasuredRun run = ExpectRefusal(File("user.dpx"), cli::kExitInput,
                                        "damaged DPX header (user data of 943718400 bytes in a file of 2096)");
  if (kAddressLimitsWork) {
    EXPECT_LT(run.peakKilobytes, 200 * 1024) << "peak resident memory";
  }
}

// A TIFF whose strip lies past the end of the file, or holds fewer bytes
// than its uncompressed rows take, is refused once, as truncated, before the
// reader reserves the strip or reports each of its rows.
TEST_F(HostileInput, TruncatedTiffStripsAreRefusedBeforeReading) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"strip past the end", TiffHeader(16384, 16384)},
      {"strip of too few bytes", TiffHeader(16384, 16384, 10) + std::string(100, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Spit(File("truncated.tif"), c.bytes);
    const MeasuredRun run = ExpectRefusal(File("truncated.tif"), cli::kExitInput, "truncated.tif: truncated: strip 0");
    if (kAddressLimitsWork) {
      EXPECT_LT(run.peakKilobytes, 200 * 1024) << "peak resident memory";
    }
  }
}

// A progressive JPEG's frame header is checked before any scan is decoded:
// against the size limit, against the budget with the coefficients of the
// whole image that progressive decoding holds, and against the file's size,
// which must hold at least a bit for each block of the first scan.
TEST_F(HostileInput, ProgressiveJpegHeadersAreCheckedBeforeDecoding) {
  const std::string progressive = ReadWholeFile(Write("small.jpg", 64, 48, 3, {{"jpeg:progressive", "1"}}));
  struct Case {
    const char* what;
    uint16_t width, height;
    std::vector<std::string> extra;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {"above the size limit", 30000, 30000, {}, cli::kExitTooLarge, "30000x30000 pixels is above the limit"},
      {"over a small budget", 16384, 16384, {"--max-memory", "64M"}, cli::kExitTooLarge,
       "over the memory budget of 64 MB"},
      // The samples and two bands need about 146 MB, with the coefficients 195 MB.
      {"over the budget with its coefficients", 4096, 4096, {"--max-memory", "128M"}, cli::kExitTooLarge,
       "needs about 195 MB, over the memory budget of 128 MB"},
      {"far larger than its file", 16384, 16384, {}, cli::kExitInput, "cannot hold the progressive scans"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Spit(File("claims.jpg"), WithJpegSize(progressive, c.width, c.height));
    const MeasuredRun run = ExpectRefusal(File("claims.jpg"), c.code, c.message, c.extra);
    if (kAddressLimitsWork) {
      EXPECT_LT(run.peakKilobytes, 200 * 1024) << "peak resident memory";
    }
  }
}

// Every channel counts: 1000 channels of 256x256 need about 130 MB, 4 of
// them under 2 MB; --max-memory is honoured both ways, for stills and clips.
TEST_F(HostileInput, TheBudgetCountsChannelsAndFollowsMaxMemory) {
  const int width = 256, height = 256;
  auto writeExr = [&](const std::string& name, int channels) {
    const fs::path path = File(name);
    OIIO::ImageSpec spec(width, height, channels, OIIO::TypeHalf);
    spec.attribute("compression", "zip");
    auto out = OIIO::ImageOutput::create(path.string());
    EXPECT_TRUE(out && out->open(path.string(), spec)) << OIIO::geterror();
    const std::vector<float> row(static_cast<std::size_t>(width) * channels, 0.25f);
    for (int y = 0; y < height; ++y) EXPECT_TRUE(out->write_scanline(y, 0, OIIO::TypeFloat, row.data()));
    EXPECT_TRUE(out->close());
    return path;
  };
  const fs::path four = writeExr("four.exr", 4), many = writeExr("many.exr", 1000);
  const fs::path small = Write("small.png", 64, 48);

  MeasuredRun run = Huevane({four.string(), File("four.ppm").string(), "--max-memory", "64M"});
  EXPECT_EQ(run.code, 0) << run.err;
  ExpectRefusal(many, cli::kExitTooLarge, "many.exr needs about 1", {"--max-memory", "64M"});
  ExpectRefusal(small, cli::kExitTooLarge, "over the memory budget of 0 MB", {"--max-memory", "16K"});
  run = Huevane({small.string(), File("small.ppm").string(), "--max-memory", "16M"});
  EXPECT_EQ(run.code, 0) << run.err;
  ExpectRefusal(small, cli::kExitUsage, "--max-memory", {"--max-memory", "16X"});

  const fs::path clip = "/usr/share/doc/opencv-doc/examples/data/tree.avi";
  if (fs::exists(clip)) {
    const std::vector<std::string> before = Files();
    run = Huevane({clip.string(), File("out.mp4").string(), "--max-memory", "1M"});
    EXPECT_EQ(run.code, cli::kExitTooLarge) << run.err;
    EXPECT_NE(run.err.find("tree.avi needs about"), std::string::npos) << run.err;
    EXPECT_EQ(Files(), before);
  }
}

// A settings file is a regular file of at most 16 MB. A device is never read
// from (/dev/zero has no end), a FIFO that no one writes is not waited on, a
// folder and a larger file are refused: each at once, as unreadable input.
TEST_F(HostileInput, SettingsFilesOnlyOfBoundedRegularFiles) {
  const fs::path in = Write("in.png");
  const std::string pass = R"({"version": 1, "passes": [{"from": "red", "to": "blue"}]})";
  const std::size_t limit = std::size_t{16} << 20;
  ASSERT_EQ(mkfifo(File("fifo.json").c_str(), 0600), 0);
  fs::create_directory(File("folder.json"));
  Spit(File("limit.json"), pass);
  fs::resize_file(File("limit.json"), limit + 1);  // one byte over, sparse
  Spit(File("spaces.json"), pass + std::string(limit - pass.size(), ' '));
  hangGuard_ = true;
  struct Case {
    std::string file, message;
  };
  const Case cases[] = {
      {"/dev/zero", "cannot read the settings file /dev/zero: not a regular file"},
      {File("fifo.json").string(), "fifo.json: not a regular file"},
      {File("folder.json").string(), "folder.json: Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ExpectRefusal(in, cli::kExitInput, c.message, {"--settings", c.file});
  }
  ExpectRefusal(in, cli::kExitInput, "limit.json: larger than 16 MB", {"--settings", File("limit.json").string()});
  // Exactly the limit is read.
  const MeasuredRun run = Huevane({in.string(), File("out.png").string(), "--settings", File("spaces.json").string()});
  EXPECT_EQ(run.code, 0) << run.err;
}

}  // namespace
}  // namespace huevane::test
