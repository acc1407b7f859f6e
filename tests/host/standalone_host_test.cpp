// Tests of the standalone host runtime on its own, with stand-in effects of
// the tests' own: iterate coverage and early stop, the text bound of the
// message buffer, the parameter array built from what an effect declares,
// and the loader's errors. They load no effect library.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/host.h"
#include "tests/support/pixel_compare.h"

namespace huevane::test {
namespace {

using runtime::Depth;
using runtime::Host;
using runtime::Image;

// Writes the pixel's own coordinates and the source's blue, so a test sees
// which source pixel was read for which destination pixel; counts calls.
struct Probe {
  // Atomic because iterate8 may run ProbePixel on several threads at once; the stop coordinates
  // below are set before the call and only read during it.
  std::atomic<int> calls{0};
  // No visited pixel has a coordinate of -1, so a Probe left at its defaults never stops the
  // iteration.
  int stopX = -1, stopY = -1;  // return 9 at this pixel
};

int32_t ProbePixel(void* context, int32_t x, int32_t y, Pixel8* source, Pixel8* destination) {
  auto& probe = *static_cast<Probe*>(context);
  ++probe.calls;
  // The call is already counted but the destination is not yet written, so the stopping pixel adds
  // one to calls and keeps its old contents.
  if (x == probe.stopX && y == probe.stopY) return 9;
  *destination = {255, static_cast<uint8_t>(x), static_cast<uint8_t>(y), source->blue};
  return 0;
}

// Blue holds y * width + x, cut to 8 bits. At 13x11 the largest value is 10 * 13 + 12 = 142, so
// each pixel is unique; at 8x200 the values repeat every 32 rows, which does no harm where only
// alpha is checked.
Image Numbered(int width, int height) {
  Image image(width, height, Depth::k8, 12);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) image.At8(x, y) = {255, 0, 0, static_cast<uint8_t>(y * width + x)};
  }
  return image;
}

// The parameter is the thread count each test hands to SetThreads.
class IterateTest : public ::testing::TestWithParam<int> {};

TEST_P(IterateTest, VisitsEveryPixelOfTheAreaOnceWithItsOwnSource) {
  Host host(nullptr);
  host.SetThreads(GetParam());
  Image source = Numbered(13, 11);
  Image destination(13, 11, Depth::k8, 12);
  // Left, top, right, bottom, with right and bottom exclusive: columns 2 to 11 and rows 1 to 9, so
  // 10 * 9 pixels.
  const Rect area = {2, 1, 12, 10};
  Probe probe;
  EXPECT_EQ(host.in().utilities->iterate8(&host.in(), 0, 9, source.buffer(), &area, &probe,
                                          ProbePixel, destination.buffer()),
            kErrNone);
  // The pixel comparison below cannot see a pixel visited twice, since the second call writes the
  // same value; the count can.
  EXPECT_EQ(probe.calls.load(), 10 * 9);
  for (int y = 0; y < 11; ++y) {
    for (int x = 0; x < 13; ++x) {
      const bool inside = x >= 2 && x < 12 && y >= 1 && y < 10;
      // Pixels outside the area must still hold the zeros the destination started with, so a write
      // beyond the area fails here.
      const Pixel8 expected = inside ? Pixel8{255, static_cast<uint8_t>(x), static_cast<uint8_t>(y),
                                              source.At8(x, y).blue}
                                     : Pixel8{};
      ASSERT_EQ(destination.At8(x, y), expected) << x << ", " << y;
    }
  }
}

TEST_P(IterateTest, StopsAtTheFirstNonZeroReturnAndPassesItBack) {
  Host host(nullptr);
  host.SetThreads(GetParam());
  // With 200 rows, nearly all the work still lies ahead when row 2 asks to stop.
  Image source = Numbered(8, 200);
  Image destination(8, 200, Depth::k8);
  const Rect area = {0, 0, 8, 200};
  Probe probe;
  probe.stopX = 3;
  probe.stopY = 2;
  EXPECT_EQ(host.in().utilities->iterate8(&host.in(), 0, 200, source.buffer(), &area, &probe,
                                          ProbePixel, destination.buffer()),
            9);
  // With several threads, other rows may already be under way at the stop, so the only bound that
  // holds for both parameters is fewer than all 1600 calls.
  EXPECT_LT(probe.calls.load(), 8 * 200) << "the work did not stop";
  if (GetParam() == 1) {
    // On one thread the stop is exact: row 2 up to x = 3, nothing after.
    EXPECT_EQ(probe.calls.load(), 2 * 8 + 4);
    // (2, 2) is the last pixel written, (3, 2) returned 9 before its write, and (0, 3) would have
    // come next.
    EXPECT_EQ(destination.At8(2, 2).alpha, 255);
    EXPECT_EQ(destination.At8(3, 2).alpha, 0);
    EXPECT_EQ(destination.At8(0, 3).alpha, 0);
  }
}

TEST_P(IterateTest, RefusesImagesOfTheOtherDepthOrAnAreaOutsideThem) {
  Host host(nullptr);
  host.SetThreads(GetParam());
  Image eight(4, 4, Depth::k8), sixteen(4, 4, Depth::k16);
  Probe probe;
  const Rect inside = {0, 0, 4, 4}, outside = {0, 0, 5, 4};
  HostUtilities& u = *host.in().utilities;
  EXPECT_EQ(u.iterate8(&host.in(), 0, 4, sixteen.buffer(), &inside, &probe, ProbePixel, eight.buffer()),
            runtime::kErrHostBadArgument);
  // Source and destination are the same valid 8-bit image, which leaves the area, one column wider
  // than the image, as the only reason to refuse.
  EXPECT_EQ(u.iterate8(&host.in(), 0, 4, eight.buffer(), &outside, &probe, ProbePixel, eight.buffer()),
            runtime::kErrHostBadArgument);
  // Covers both calls above: a refusal has to come before the first pixel, not partway through.
  EXPECT_EQ(probe.calls.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Threads, IterateTest, ::testing::Values(1, 0),
                         [](const auto& info) { return info.param == 1 ? "OneThread" : "AllCores"; });

// A stand-in effect that writes a text longer than the message buffer, whole
// or from an offset inside it.
const std::string kLongText(600, 'z');
constexpr HostCommand kCopyWhole = 100, kFormatWhole = 101, kCopyAt200 = 102;

// Each test command writes the message once; any other command leaves it alone and still returns
// kErrNone.
int32_t WriteLongText(HostCommand command, HostInBlock* in, HostOutBlock* out, ParamRecord**,
                      ImageBuffer*, void*) {
  if (command == kCopyWhole) in->utilities->copyText(out->message, kLongText.c_str());
  if (command == kFormatWhole) in->utilities->formatText(out->message, "%s%ld", kLongText.c_str(), 7L);
  // copyText gets a bare pointer, so the room left has to be worked out from where it points into
  // the message: 200 bytes less than the whole buffer.
  if (command == kCopyAt200) in->utilities->copyText(out->message + 200, kLongText.c_str());
  return kErrNone;
}

TEST(MessageBufferTest, TextsLongerThanTheBufferAreCutAndTerminated) {
  struct Row {
    HostCommand command;
    std::size_t offset;
  };
  for (const Row& row : {Row{kCopyWhole, 0}, Row{kFormatWhole, 0}, Row{kCopyAt200, 200}}) {
    SCOPED_TRACE(row.command);
    Host host(WriteLongText);
    // A known pattern set before Send makes an overrun into this field show up as a changed byte.
    std::memset(host.out().hostReserved2, 0xAB, sizeof host.out().hostReserved2);
    host.Send(row.command);
    const HostOutBlock& out = host.out();
    // The text must fill all the room there is, less the terminator: kMessageBufferSize - 1 from
    // the start, and 200 fewer from offset 200.
    EXPECT_EQ(std::strlen(out.message + row.offset), kMessageBufferSize - 1 - row.offset);
    EXPECT_EQ(out.message[kMessageBufferSize - 1], '\0');
    for (uint8_t byte : out.hostReserved2) ASSERT_EQ(byte, 0xAB) << "wrote past the buffer";
  }
}

// A stand-in effect with as many checkboxes as gParamsToAdd says, which
// declares gDeclaredCount parameters and, at RenderFrame, records the
// array it was handed and copies the input.
int gParamsToAdd = 0;
// Counts the input layer's slot too, so it agrees with the records when it is gParamsToAdd + 1.
int32_t gDeclaredCount = 0;
// These are the host's own pointers, not copies of the records, so follow them only while the Host
// that rendered is alive.
std::vector<ParamRecord*> gRenderedWith;

int32_t CountedParams(HostCommand command, HostInBlock* in, HostOutBlock* out, ParamRecord** params,
                      ImageBuffer* output, void*) {
  if (command == kCmdDefineParams) {
    for (int i = 0; i < gParamsToAdd; ++i) {
      ParamRecord record{};
      // Ids rise from 100 in the order of adding, so a test can tell from a record's id when it
      // was appended.
      record.id = 100 + i;
      record.type = kParamCheckbox;
      record.u.checkbox.value = i;
      // The first refused append ends the command with the host's error, before paramCount is set.
      if (int32_t error = in->addParam(in->effectRef, kParamIndexAppend, &record)) return error;
    }
    out->paramCount = gDeclaredCount;
  }
  if (command == kCmdRenderFrame) {
    // Reads gDeclaredCount pointers without checking, so the count must be neither negative nor
    // longer than the array; the host has to refuse a mismatch before sending this command.
    gRenderedWith.assign(params, params + gDeclaredCount);
    const Rect area = output->extent;
    // The input is reached only through its parameter slot, so a correct copy also shows that the
    // slot holds the input layer.
    return in->utilities->copyImage(in->effectRef, &params[kParamSlotInputLayer]->u.layer, output,
                                    &area, &area);
  }
  return kErrNone;
}

TEST(ParameterArrayTest, HoldsWhatTheEffectDeclaredInTheOrderItAdded) {
  gParamsToAdd = 3;
  gDeclaredCount = 4;
  Host host(CountedParams);
  ASSERT_EQ(host.DefineParams(), kErrNone);
  Image input(2, 1, Depth::k8), output(2, 1, Depth::k8);
  input.At8(1, 0) = {255, 1, 2, 3};
  ASSERT_EQ(host.RenderFrame(input, output), kErrNone);
  EXPECT_EQ(output.At8(1, 0), (Pixel8{255, 1, 2, 3})) << "slot 0 is not the input layer";
  ASSERT_EQ(gRenderedWith.size(), 4u);
  for (int slot = 1; slot < 4; ++slot) {
    EXPECT_EQ(gRenderedWith[static_cast<std::size_t>(slot)], host.ParamBySlot(slot));
    // Slot 0 is the input layer, so slots 1, 2 and 3 carry ids 100, 101 and 102.
    EXPECT_EQ(gRenderedWith[static_cast<std::size_t>(slot)]->id, 100 + slot - 1);
  }
}

// The host keeps the array between renders: after the effect defines its
// parameters again (more of them, stored elsewhere) a render is handed the
// new records.
TEST(ParameterArrayTest, FollowsTheRecordsOfTheLatestDefineParams) {
  Host host(CountedParams);
  Image input(2, 1, Depth::k8), output(2, 1, Depth::k8);
  // One host serves all three passes: the count grows from 3 to 40 and then shrinks to 2, so an
  // array kept from an earlier pass would have the wrong length or old pointers.
  for (int count : {3, 40, 2}) {
    SCOPED_TRACE(count);
    gParamsToAdd = count;
    gDeclaredCount = count + 1;
    ASSERT_EQ(host.DefineParams(), kErrNone);
    ASSERT_EQ(host.RenderFrame(input, output), kErrNone);
    ASSERT_EQ(gRenderedWith.size(), static_cast<std::size_t>(count) + 1);
    for (int slot = 1; slot <= count; ++slot)
      EXPECT_EQ(gRenderedWith[static_cast<std::size_t>(slot)], host.ParamBySlot(slot)) << slot;
  }
}

TEST(ParameterArrayTest, ACountThatDisagreesWithTheRecordsIsRefused) {
  // Three checkboxes and the input layer make 4, so these are one too few, one too many, none and
  // a negative count.
  for (int32_t declared : {3, 5, 0, -1}) {
    SCOPED_TRACE(declared);
    gParamsToAdd = 3;
    gDeclaredCount = declared;
    // Drops what an earlier render recorded, so that an empty vector below means the effect was
    // not called.
    gRenderedWith.clear();
    Host host(CountedParams);
    // DefineParams accepts the wrong count; the mismatch is reported by RenderFrame.
    ASSERT_EQ(host.DefineParams(), kErrNone);
    Image input(2, 1, Depth::k8), output(2, 1, Depth::k8);
    EXPECT_EQ(host.RenderFrame(input, output), runtime::kErrHostBadArgument);
    EXPECT_TRUE(gRenderedWith.empty()) << "the effect was called";
  }
}

TEST(ParameterArrayTest, AppendsBeyondAnyEffectsNeedAreRefused) {
  gParamsToAdd = 5000;
  // The count agrees with 5000 checkboxes plus the input layer, so the error can only come from
  // addParam, passed back through CountedParams.
  gDeclaredCount = 5001;
  Host host(CountedParams);
  EXPECT_EQ(host.DefineParams(), runtime::kErrHostBadArgument);
  EXPECT_LE(host.definitions().size(), 5000u);
}

TEST(LoaderTest, SaysWhyALibraryCannotBeLoaded) {
  const std::filesystem::path folder = std::filesystem::temp_directory_path();
  const std::filesystem::path notALibrary = folder / "huevane-not-a-library.txt";
  // The temporary stream closes at the end of this statement, so the text is on disk before Load
  // opens the file.
  std::ofstream(notALibrary) << "plain text\n";
  struct Row {
    std::string path;
    const char* reason;
  };
  const Row rows[] = {
      {(folder / "huevane-missing-library").string(), "no such file"},
      {notALibrary.string(), "not a loadable library"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    std::string error;
    // EXPECT rather than ASSERT lets the loop finish after a failure, so the file is still removed
    // below.
    EXPECT_EQ(runtime::EffectLibrary::Load(row.path, &error), nullptr);
    EXPECT_NE(error.find(row.reason), std::string::npos) << error;
  }
  std::filesystem::remove(notALibrary);
}

}  // namespace
}  // namespace huevane::test
