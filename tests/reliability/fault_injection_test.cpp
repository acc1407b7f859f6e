// Every host callback that can fail, failing at each of its calls in turn:
// OpenStringTable and NewHandle (GlobalInit), AddParam at each of its eleven
// calls (DefineParams), and CopyImage, FillImage, Iterate8 and Iterate16
// (RenderFrame). Each must give the documented result: the callback's code
// passed back unchanged (4 for a missing handle), no field written that the
// command must leave alone, and no handle or string table left behind.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "host/string_table.h"
#include "params/param_set.h"
#include "tests/reliability/render_cases.h"
#include "tests/reliability/utility_faults.h"

namespace huevane::test {
namespace {

// Codes a failing callback returns: the effect must pass each back as is,
// whatever it looks like.
constexpr int32_t kCodes[] = {-1, 1, kErrOutOfMemory, -108, INT32_MAX, INT32_MIN};

template <typename T>
bool SameRecord(const T& a, const T& b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

std::unique_ptr<Host> NewHost() {
  auto host = std::make_unique<Host>(LoadedEffect()->entry());
  host->SetThreads(1);
  return host;
}

// The out-block as a host might hand it over: every byte already holds a
// value of the host's own, and no error-message bit.
void FillOutBlock(Host& host) {
  std::memset(&host.out(), 0x5A, sizeof(HostOutBlock));
  host.out().outFlags &= ~static_cast<uint32_t>(kOutFlagErrorMessage);
  host.out().message[0] = '\0';
}

// A failed GlobalInit: the error-message bit and the message are all it
// wrote; nothing is kept.
void ExpectFailedInit(Host& host, const HostInBlock& inBefore, const HostOutBlock& outBefore) {
  HostOutBlock expected = outBefore;
  expected.outFlags |= kOutFlagErrorMessage;
  std::memcpy(expected.message, host.out().message, sizeof expected.message);
  EXPECT_TRUE(SameRecord(expected, host.out())) << "out-block written beyond the flags and message";
  EXPECT_TRUE(SameRecord(inBefore, host.in())) << "in-block written";
  EXPECT_EQ(host.message(), kInitFailedMessage);
  EXPECT_EQ(host.liveHandles(), 0);
  EXPECT_EQ(host.openStringTables(), 0);
}

// After the fault is gone the same Host initialises and releases cleanly.
void ExpectRecovery(Host& host) {
  host.faults() = {};
  host.out().globalData = nullptr;
  ASSERT_EQ(host.GlobalInit(), kErrNone);
  EXPECT_EQ(host.liveHandles(), 1);
  EXPECT_EQ(host.GlobalRelease(), kErrNone);
  EXPECT_EQ(host.liveHandles(), 0);
  EXPECT_EQ(host.openStringTables(), 0);
}

TEST(FaultInjection, OpenStringTableFailing) {
  ASSERT_NE(LoadedEffect(), nullptr);
  for (bool leavesValue : {false, true}) {
    for (int32_t code : kCodes) {
      SCOPED_TRACE(testing::Message() << "code " << code << (leavesValue ? ", value left" : ""));
      auto host = NewHost();
      FillOutBlock(*host);
      host->faults().openStringTableError = code;
      host->faults().openStringTableLeavesValue = leavesValue;
      const HostInBlock inBefore = host->in();
      const HostOutBlock outBefore = host->out();
      EXPECT_EQ(host->GlobalInit(), code);
      ExpectFailedInit(*host, inBefore, outBefore);
      EXPECT_EQ(host->calls().newHandle.load(), 0);
      // A value left in the table variable is closed; a cleared one is not.
      EXPECT_EQ(host->calls().closeStringTable.load(), leavesValue ? 1 : 0);
      ExpectRecovery(*host);
    }
  }
}

TEST(FaultInjection, NewHandleFailing) {
  ASSERT_NE(LoadedEffect(), nullptr);
  auto host = NewHost();
  FillOutBlock(*host);
  host->faults().newHandleFails = true;
  const HostInBlock inBefore = host->in();
  const HostOutBlock outBefore = host->out();
  EXPECT_EQ(host->GlobalInit(), kErrOutOfMemory);
  ExpectFailedInit(*host, inBefore, outBefore);
  EXPECT_EQ(host->calls().openStringTable.load(), 1);
  EXPECT_EQ(host->calls().closeStringTable.load(), 1) << "the opened table is closed again";
  ExpectRecovery(*host);
}

TEST(FaultInjection, AddParamFailingAtEachOfItsCalls) {
  ASSERT_NE(LoadedEffect(), nullptr);
  for (int failAt = 1; failAt <= static_cast<int>(kParamDefinitions.size()); ++failAt) {
    for (int32_t code : {int32_t{-1}, int32_t{kErrOutOfMemory}, INT32_MIN}) {
      SCOPED_TRACE(testing::Message() << "AddParam call " << failAt << ", code " << code);
      auto host = NewHost();
      ASSERT_EQ(host->GlobalInit(), kErrNone);
      host->out().paramCount = -7;
      host->faults().addParamFailsAt = failAt;
      host->faults().addParamError = code;
      const HostInBlock inBefore = host->in();
      const HostOutBlock outBefore = host->out();
      EXPECT_EQ(host->DefineParams(), code);
      EXPECT_EQ(host->calls().addParam.load(), failAt) << "calls after the failing one";
      EXPECT_TRUE(SameRecord(inBefore, host->in()));
      EXPECT_TRUE(SameRecord(outBefore, host->out())) << "parameter count or other field written";
      // The parameters before the failing one were added, in table order.
      ASSERT_EQ(host->definitions().size(), static_cast<std::size_t>(failAt - 1));
      for (int i = 0; i < failAt - 1; ++i)
        EXPECT_EQ(host->definitions()[static_cast<std::size_t>(i)].id, kParamDefinitions[static_cast<std::size_t>(i)].id);
      EXPECT_EQ(host->liveHandles(), 1);

      host->faults() = {};
      EXPECT_EQ(host->DefineParams(), kErrNone) << "a later DefineParams works";
      EXPECT_EQ(host->out().paramCount, kParamCount);
      EXPECT_EQ(host->GlobalRelease(), kErrNone);
      EXPECT_EQ(host->liveHandles(), 0);
      EXPECT_EQ(host->openStringTables(), 0);
    }
  }
}

// Settings that make the render call each image utility.
struct UtilityCase {
  RenderCase settings;
  Utility utility;
};

constexpr UtilityCase kUtilityCases[] = {
    {{"copy: 8-bit, hue tolerance 0", Depth::k8, Settings(kOrange, kBlue, kChangeHue, kChangeBySetting, 0, 65536, 65536, 32768, false)}, Utility::kCopyImage},
    {{"copy: 16-bit, negative saturation tolerance", Depth::k16, Settings(kOrange, kBlue, kChangeHue, kChangeBySetting, 6554, 65536, -5, 32768, false)}, Utility::kCopyImage},
    {{"copy: From = To, shifting", Depth::k8, Settings(kOrange, kOrange, kChangeAll, kChangeByTransforming, 6554, 65536, 65536, 32768, false)}, Utility::kCopyImage},
    {{"fill: 8-bit matte, lightness tolerance 0", Depth::k8, Settings(kOrange, kBlue, kChangeHue, kChangeBySetting, 6554, 0, 65536, 32768, true)}, Utility::kFillImage},
    {{"fill: 16-bit matte, hue tolerance 0", Depth::k16, Settings(kOrange, kBlue, kChangeHue, kChangeBySetting, 0, 65536, 65536, 32768, true)}, Utility::kFillImage},
    {{"change kernel, 8-bit", Depth::k8, Settings(kOrange, kBlue, kChangeAll, kChangeBySetting, 6554, 65536, 65536, 32768, false)}, Utility::kIterate8},
    {{"matte kernel, 8-bit", Depth::k8, Settings(kOrange, kBlue, kChangeHue, kChangeBySetting, 6554, 65536, 65536, 32768, true)}, Utility::kIterate8},
    {{"change kernel, 16-bit", Depth::k16, Settings(kOrange, kBlue, kChangeHue, kChangeByTransforming, 6554, 65536, 65536, 32768, false)}, Utility::kIterate16},
    {{"matte kernel, 16-bit", Depth::k16, Settings(kOrange, kBlue, kChangeHue, kChangeBySetting, 6554, 65536, 65536, 32768, true)}, Utility::kIterate16},
};

TEST(FaultInjection, ImageUtilityFailing) {
  ASSERT_NE(LoadedEffect(), nullptr);
  for (const UtilityCase& row : kUtilityCases) {
    for (int32_t code : kCodes) {
      SCOPED_TRACE(testing::Message() << row.settings.name << ", code " << code);
      auto host = NewHost();
      ASSERT_EQ(host->GlobalInit(), kErrNone);
      ASSERT_EQ(host->DefineParams(), kErrNone);
      Apply(*host, row.settings);
      const Image input = NoiseFrame(row.settings.depth, 9, 7, 1, row.settings.settings.from);
      Image output(input.width(), input.height(), input.depth());
      output.SetExtent(input.buffer()->extent);

      UtilityFaults faults(*host);
      faults.Fail(row.utility, 1, code);
      const HostInBlock inBefore = host->in();
      const HostOutBlock outBefore = host->out();
      const std::vector<ParamRecord> paramsBefore = host->definitions();
      const Image inputBefore = input;

      EXPECT_EQ(host->RenderFrame(input, output), code);
      for (Utility utility : kUtilities)
        EXPECT_EQ(faults.calls(utility), utility == row.utility ? 1 : 0) << UtilityName(utility);
      EXPECT_TRUE(SameRecord(inBefore, host->in()));
      EXPECT_TRUE(SameRecord(outBefore, host->out()));
      EXPECT_EQ(std::memcmp(paramsBefore.data(), host->definitions().data(),
                            paramsBefore.size() * sizeof(ParamRecord)), 0) << "parameter values written";
      EXPECT_TRUE(SameBytes(inputBefore, input)) << "input written";

      faults.Clear();
      EXPECT_EQ(host->RenderFrame(input, output), kErrNone) << "the next frame renders";
      EXPECT_EQ(host->GlobalRelease(), kErrNone);
      EXPECT_EQ(host->liveHandles(), 0);
      EXPECT_EQ(host->openStringTables(), 0);
    }
  }
}

}  // namespace
}  // namespace huevane::test
