// Unit tests of the media library's reader choice and memory budget: which
// reader a file's first bytes select (or which refusal), the sizes
// --max-memory takes, and the budget's arithmetic for stills and clips.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "media/image_io.h"
#include "media/memory_budget.h"

namespace huevane::media {
namespace {

using runtime::Depth;

std::string Head(std::string_view bytes) { return std::string(bytes); }

TEST(ImageFormatOf, ChoosesTheReaderFromTheSignatureAlone) {
  // An 18-byte TGA header: uncompressed true colour, 4x2, 24 bits.
  const std::string tga("\0\0\2\0\0\0\0\0\0\0\0\0\4\0\2\0\x18\0", 18);
  struct Row {
    const char* what;
    std::string head;
    const char* name;
    const char* format;  // nullptr: refused, with `message` in the refusal
    const char* message;
  };
  const Row rows[] = {
      {"PNG named as JPEG", Head("\x89PNG\r\n\x1a\n\0\0\0\rIHDR"), "x.jpg", "png", nullptr},
      {"JPEG named as PNG", Head("\xff\xd8\xff\xe0"), "x.png", "jpeg", nullptr},
      {"little-endian TIFF", std::string("II*\0\x08\0\0\0", 8), "x", "tiff", nullptr},
      {"big-endian BigTIFF", std::string("MM\0+\0\x08\0\0", 8), "x.exr", "tiff", nullptr},
      {"OpenEXR", Head("\x76\x2f\x31\x01\x02\0\0\0"), "x.png", "openexr", nullptr},
      {"BMP with a 40-byte info header", std::string("BM\0\0\0\0\0\0\0\0\0\0\0\0\x28\0\0\0", 18), "x", "bmp",
       nullptr},
      {"GIF", Head("GIF89a"), "x", "gif", nullptr},
      {"binary PPM", Head("P6\n4 2\n255\n"), "x", "pnm", nullptr},
      {"ASCII PBM", Head("P1 4 2"), "x", "pnm", nullptr},
      {"little-endian DPX named as PNG", Head("XPDS"), "x.png", "dpx", nullptr},
      {"big-endian DPX", Head("SDPX"), "x", "dpx", nullptr},
      {"Cineon", Head("\x80\x2a\x5f\xd7"), "x.cin", nullptr, "Cineon files are not read"},
      {"Radiance HDR", Head("#?RADIANCE\n"), "x", "hdr", nullptr},
      {"WebP", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "x", "webp", nullptr},
      {"SGI, run-length, 1 byte a sample", Head("\x01\xda\x01\x01"), "x", "sgi", nullptr},
      {"JPEG 2000 codestream", Head("\xff\x4f\xff\x51"), "x", "jpeg2000", nullptr},
      {"JPEG 2000 file", std::string("\0\0\0\x0cjP  \r\n\x87\n", 12), "x", "jpeg2000", nullptr},
      {"TGA by its name", tga, "x.TGA", "targa", nullptr},
      {"TGA header under another name", tga, "x.png", nullptr, "not an image of a format that is read"},
      {"TGA name, nonsense header", std::string(18, '\x7f'), "x.tga", nullptr, "not an image"},
      {"HEIF named as PNG", std::string("\0\0\0\x18" "ftypheic", 12), "x.png", nullptr,
       "x.png: HEIF files are not read (only PNG, JPEG"},
      {"AVIF", std::string("\0\0\0\x1c" "ftypavif", 12), "x.avif", nullptr, "AVIF files are not read"},
      {"PSD", Head("8BPS\0\1"), "x.psd", nullptr, "PSD files are not read"},
      {"DICOM", std::string(128, '\0') + "DICM", "x.dcm", nullptr, "DICOM files are not read"},
      {"FITS", Head("SIMPLE  =                    T"), "x.fits", nullptr, "FITS files are not read"},
      {"camera raw", Head("FUJIFILMCCD-RAW "), "x.raf", nullptr, "camera raw files are not read"},
      {"BM without an info header", Head("BM text"), "x.bmp", nullptr, "not an image"},
      {"P7 is no PNM this reads", Head("P7\nWIDTH 4\n"), "x.pam", nullptr, "not an image"},
      {"text", Head("hello"), "x.png", nullptr, "not an image"},
      {"empty file", "", "x.png", nullptr, "x.png: empty file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto head = std::as_bytes(std::span(row.head.data(), row.head.size()));
    if (row.format) {
      EXPECT_EQ(ImageFormatOf(head, row.name), row.format);
      continue;
    }
    try {
      ImageFormatOf(head, row.name);
      ADD_FAILURE() << "accepted";
    } catch (const Error& error) {
      EXPECT_EQ(error.kind(), ErrorKind::kInput);
      EXPECT_NE(std::string(error.what()).find(row.message), std::string::npos) << error.what();
    }
  }
}

TEST(ParseMemorySize, TakesWholeNumbersWithBinarySuffixes) {
  struct Row {
    const char* text;
    std::optional<int64_t> bytes;
  };
  const Row rows[] = {
      {"1048576", 1048576},
      {"64K", 64 << 10},
      {"512M", int64_t{512} << 20},
      {"512mb", int64_t{512} << 20},
      {"2G", int64_t{2} << 30},
      {"2GiB", int64_t{2} << 30},
      {"1T", int64_t{1} << 40},
      {"4194304T", int64_t{1} << 62},  // the largest
      {"4194305T", std::nullopt},
      {"9223372036854775807G", std::nullopt},
      {"0", std::nullopt},
      {"-1G", std::nullopt},
      {"", std::nullopt},
      {"G", std::nullopt},
      {"1.5G", std::nullopt},
      {"2Q", std::nullopt},
      {"2GG", std::nullopt},
      {" 2G", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(ParseMemorySize(row.text), row.bytes) << "'" << row.text << "'";
}

TEST(MemoryBudget, MessagesRoundTheNeedUpAndTheBudgetDown) {
  try {
    CheckMemoryBudget("in.png", (int64_t{2} << 30) + 1, int64_t{2} << 30);
    ADD_FAILURE() << "accepted";
  } catch (const Error& error) {
    EXPECT_EQ(error.kind(), ErrorKind::kTooLarge);
    EXPECT_STREQ(error.what(), "in.png needs about 2.1 GB, over the memory budget of 2.0 GB (--max-memory)");
  }
  EXPECT_NO_THROW(CheckMemoryBudget("in.png", int64_t{2} << 30, int64_t{2} << 30));
  EXPECT_EQ(DescribeBytes((int64_t{512} << 20) + 1), "513 MB");
  EXPECT_GT(DefaultMemoryBudget(), 0);
}

// The default budget is half of the smallest of physical memory and the
// limits of the process's cgroup and the cgroups above it, read from fake
// /proc/self/cgroup and cgroup files.
TEST(MemoryBudget, TheDefaultFollowsTheSmallestOfMachineAndCgroups) {
  namespace fs = std::filesystem;
  constexpr int64_t kGiB = int64_t{1} << 30;
  struct Case {
    const char* what;
    std::string ownCgroups;                                // the fake /proc/self/cgroup
    std::vector<std::pair<std::string, std::string>> files;  // limit files under the cgroup root
    int64_t bytes;
    MemoryLimit::Source source;
    std::string help;
  };
  const std::string v1Unlimited = "9223372036854771712";
  const Case cases[] = {
      {"v2: the own cgroup's memory.max", "0::/box/run\n", {{"box/run/memory.max", "2147483648"}}, 2 * kGiB,
       MemoryLimit::Source::kCgroupV2, "half of the cgroup's memory limit (memory.max), 1.0 GB"},
      {"v2: a parent's limit applies below it", "0::/box/run\n",
       {{"box/run/memory.max", "max"}, {"box/memory.max", "3221225472"}}, 3 * kGiB, MemoryLimit::Source::kCgroupV2,
       "half of the cgroup's memory limit (memory.max), 1.5 GB"},
      {"v2: a cgroup not mounted here, its root limited", "0::/elsewhere\n", {{"memory.max", "1073741824"}}, kGiB,
       MemoryLimit::Source::kCgroupV2, "half of the cgroup's memory limit (memory.max), 512 MB"},
      {"v2: no limit", "0::/box\n", {{"box/memory.max", "max"}}, 24 * kGiB, MemoryLimit::Source::kPhysical,
       "half of this machine's memory, 12.0 GB"},
      {"v2: a limit above physical memory", "0::/box\n", {{"box/memory.max", "103079215104"}}, 24 * kGiB,
       MemoryLimit::Source::kPhysical, "half of this machine's memory, 12.0 GB"},
      {"v1: the memory controller's limit", "5:cpu:/other\n4:memory:/box\n0::/\n",
       {{"memory/memory.limit_in_bytes", v1Unlimited}, {"memory/box/memory.limit_in_bytes", "2147483648"}},
       2 * kGiB, MemoryLimit::Source::kCgroupV1, "half of the cgroup's memory limit (memory.limit_in_bytes), 1.0 GB"},
      {"v1: unlimited", "4:memory:/box\n", {{"memory/box/memory.limit_in_bytes", v1Unlimited}}, 24 * kGiB,
       MemoryLimit::Source::kPhysical, "half of this machine's memory, 12.0 GB"},
      {"no cgroup file", "", {}, 24 * kGiB, MemoryLimit::Source::kPhysical, "half of this machine's memory, 12.0 GB"},
  };
  const fs::path root = fs::temp_directory_path() / ("huevane-cgroups-" + std::to_string(getpid()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root);
    fs::create_directories(root / "sys");
    MemoryLimitFiles files{(root / "cgroup").string(), (root / "sys").string(), 24 * kGiB};
    if (!c.ownCgroups.empty()) std::ofstream(files.ownCgroups) << c.ownCgroups;
    for (const auto& [path, text] : c.files) {
      fs::create_directories((root / "sys" / path).parent_path());
      std::ofstream(root / "sys" / path) << text << "\n";
    }
    const MemoryLimit limit = AvailableMemory(files);
    EXPECT_EQ(limit.bytes, c.bytes);
    EXPECT_EQ(limit.source, c.source);
    EXPECT_EQ(DefaultMemoryBudget(files), c.bytes / 2);
    EXPECT_EQ(DescribeDefaultMemoryBudget(files), c.help);
  }
  fs::remove_all(root);
}

// A still holds the file's samples (every channel) and one band of rows;
// a sheet adds panels at most 2048 pixels wide, never a full-size image.
TEST(MemoryBudget, StillsCountEveryChannelAndOneBand) {
  const OIIO::ImageSpec large(20000, 12000, 3, OIIO::TypeUInt8);
  const int64_t pixels = int64_t{20000} * 12000;
  const int64_t plain = StillRunBytes(large, {});
  EXPECT_GE(plain, pixels * 3);
  EXPECT_LT(plain, pixels * 3 + (int64_t{100} << 20));
  // At 16 bits only the band's host images grow.
  EXPECT_LT(StillRunBytes(large, {.depth = Depth::k16}), plain + (int64_t{32} << 20));
  const int64_t sheet = StillRunBytes(large, {.sheet = true}) - plain;
  const int64_t panel = int64_t{2048} * 1229 * 4;  // 20000x12000 shown 2048 wide, 8-bit host pixels
  EXPECT_GE(sheet, 3 * panel);
  EXPECT_LT(sheet, 3 * panel * 3 + (int64_t{8} << 20));
  // A turned picture is limited by its displayed width.
  OIIO::ImageSpec turned(12000, 20000, 3, OIIO::TypeUInt8);
  turned.attribute("Orientation", 6);
  EXPECT_NEAR(StillRunBytes(turned, {.sheet = true}) - StillRunBytes(turned, {}), sheet, 8 << 20);
  // 1000 half channels count 2000 bytes a pixel.
  const OIIO::ImageSpec channels(1000, 1000, 1000, OIIO::TypeHalf);
  EXPECT_GE(StillRunBytes(channels, {}), int64_t{1000} * 1000 * 2000);
  EXPECT_LT(StillRunBytes(channels, {}), int64_t{1000} * 1000 * 2000 + (int64_t{64} << 20));
}

TEST(MemoryBudget, ClipsShortenTheirQueuesBeforeRefusing) {
  // 1000x1000 8-bit frames (4 MB in the host's layout) decoded as 4:2:0
  // (1.5 MB): codecs hold 2 * (cores + 1) of those.
  const int64_t host = 4'000'000, coded = 1'500'000;
  const int64_t codecs = 2 * (int64_t{std::max(1u, std::thread::hardware_concurrency())} + 1) * coded;
  auto queued = [&](int64_t budget) {
    return ClipFramesInFlight("in.mp4", 1000, 1000, Depth::k8, AV_PIX_FMT_YUV420P, 4, budget);
  };
  // Four frames a queue: twelve in the host's layout, nine coded (the
  // encoder's queue of eight and the frame being converted into); and each
  // of the twelve frames in flight keeps its decoded picture and the
  // render's input beside it.
  EXPECT_EQ(queued(codecs + 24 * host + 21 * coded), 4u);
  EXPECT_EQ(queued(codecs + 24 * host + 21 * coded - 1), 3u);
  EXPECT_EQ(queued(codecs + 12 * host + 9 * coded), 1u);
  EXPECT_THROW(queued(codecs + 12 * host + 9 * coded - 1), Error);
}

}  // namespace
}  // namespace huevane::media
