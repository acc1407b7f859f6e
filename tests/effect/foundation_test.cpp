// Command dispatch and the global lifecycle, driven through EffectMain.
#include <climits>
#include <cstring>

#include "tests/effect/effect_fixture.h"

namespace huevane::test {
namespace {

// Drives the effect with commands through a Host and compares what comes back: the return code,
// the in and out blocks, the counted host operations and what is still allocated. The blocks are
// often seeded before a command, so a field that must be kept can be told from one that was
// written. GlobalInit opens a string table and allocates the GlobalData handle, About then formats
// text with them in place, and GlobalRelease undoes both. The fixture's TearDown sends one more
// GlobalRelease after the test body, so a test must end with globalData either real or null.
constexpr uint32_t kVersion = 0x00080E00;
constexpr uint32_t kOutFlags = 0x02000440;
constexpr uint32_t kOutFlags2 = 0x48;
// Expected on top of the host's own bits after a failed GlobalInit: 0x80000001 becomes 0x80000101.
constexpr uint32_t kErrorBit = 0x100;
// Bits the host set before the call; the effect must keep them.
constexpr uint32_t kHostBits = 0x80000001;
constexpr uint32_t kHostBits2 = 0x00010000;

using FoundationTest = EffectTest;

// Ready() runs first, so the commands meet a fully initialised effect with live global data that
// they could disturb.
TEST_F(FoundationTest, UnhandledCommandsReturnZeroAndTouchNothing) {
  Ready();
  const int32_t commands[] = {2, 5, 6, 7, 8, 9, 10, 12, 13, 100, INT32_MAX, -1, -11, INT32_MIN};
  for (int32_t command : commands) {
    SCOPED_TRACE(command);
    const HostInBlock inBefore = host().in();
    const HostOutBlock outBefore = host().out();
    // The counters run on from Ready(), so the check is that the total does not move, not that it
    // is zero.
    const int callsBefore = TotalCalls(host().calls());
    EXPECT_EQ(host().Send(command), kErrNone);
    EXPECT_EQ(std::memcmp(&inBefore, &host().in(), sizeof inBefore), 0) << "in-block changed";
    EXPECT_EQ(std::memcmp(&outBefore, &host().out(), sizeof outBefore), 0) << "out-block changed";
    EXPECT_EQ(TotalCalls(host().calls()), callsBefore) << "a host operation was called";
  }
}

TEST_F(FoundationTest, GlobalInitDeclaresVersionAndFlagsAndKeepsGlobalData) {
  host().out().outFlags = kHostBits;
  host().out().outFlags2 = kHostBits2;
  ASSERT_EQ(host().GlobalInit(), kErrNone);

  EXPECT_EQ(host().out().version, kVersion);
  // The flags are ORed in, not assigned: 0x80000001 with 0x02000440 gives 0x82000441, and below
  // 0x00010000 with 0x48 gives 0x00010048.
  EXPECT_EQ(host().out().outFlags, kHostBits | kOutFlags);
  EXPECT_EQ(host().out().outFlags2, kHostBits2 | kOutFlags2);
  ASSERT_NE(host().in().globalData, nullptr);
  EXPECT_EQ(host().out().globalData, host().in().globalData);
  EXPECT_EQ(host().liveHandles(), 1);
  EXPECT_EQ(host().openStringTables(), 1);
  // The GlobalData block holds the handle the string service returned.
  EXPECT_NE(*static_cast<void**>(*host().in().globalData), nullptr);
}

struct InitFailure {
  const char* name;
  int32_t openError;        // 0: OpenStringTable succeeds
  bool openLeavesValue;     // a failing open leaves the descriptor in the variable
  bool newHandleFails;
  int32_t expectedError;
  int expectedCloses;       // the variable is closed only when it holds a value
};

class GlobalInitFailureTest : public EffectTest,
                              public ::testing::WithParamInterface<InitFailure> {};

// Each case injects its faults before GlobalInit, then checks that the string table variable was
// closed exactly when it held a value and that the message, error bit and return code report the
// failure.
TEST_P(GlobalInitFailureTest, ReportsTheFailureAndLeavesNothingBehind) {
  const InitFailure& c = GetParam();
  host().faults().openStringTableError = c.openError;
  host().faults().openStringTableLeavesValue = c.openLeavesValue;
  host().faults().newHandleFails = c.newHandleFails;
  // What the host passed; a failed GlobalInit must leave all of it as is.
  Handle inSentinel = reinterpret_cast<Handle>(uintptr_t{0x1000});
  // Differs from the in-block's sentinel, so copying one globalData field over the other would
  // show as well as clearing it.
  Handle outSentinel = reinterpret_cast<Handle>(uintptr_t{0x2000});
  host().in().globalData = inSentinel;
  host().out().globalData = outSentinel;
  host().out().version = 0x12345678;
  host().out().outFlags = kHostBits;
  host().out().outFlags2 = kHostBits2;

  EXPECT_EQ(host().GlobalInit(), c.expectedError);

  EXPECT_EQ(host().message(), "Huevane could not be initialized.");
  EXPECT_EQ(host().out().outFlags, kHostBits | kErrorBit);
  EXPECT_EQ(host().out().outFlags2, kHostBits2);
  EXPECT_EQ(host().out().version, 0x12345678u);
  EXPECT_EQ(host().in().globalData, inSentinel);
  EXPECT_EQ(host().out().globalData, outSentinel);
  EXPECT_EQ(host().calls().closeStringTable.load(), c.expectedCloses);
  EXPECT_EQ(host().openStringTables(), 0);
  EXPECT_EQ(host().liveHandles(), 0);

  // The sentinels are not real handles, so they must be gone before TearDown sends GlobalRelease.
  host().in().globalData = nullptr;
  host().out().globalData = nullptr;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, GlobalInitFailureTest,
    ::testing::Values(
        InitFailure{"OpenFailsAndClearsVariable", -108, false, false, -108, 0},
        InitFailure{"OpenFailsAndLeavesDescriptor", -108, true, false, -108, 1},
        InitFailure{"NewHandleReturnsNull", 0, false, true, kErrOutOfMemory, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FoundationTest, AboutFormatsTheVersionAsOnePointZero) {
  ASSERT_EQ(host().GlobalInit(), kErrNone);
  const uint32_t flags = host().out().outFlags;
  EXPECT_EQ(host().About(), kErrNone);
  const std::string text = host().message();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test;
  // text may follow the version.
  EXPECT_EQ(text.rfind("Huevane, v1.0", 0), 0u) << text;
  EXPECT_EQ(text.find("%"), std::string::npos) << text;
  // Not cut by the host: well inside the 256-byte buffer.
  EXPECT_LT(text.size(), std::size_t{kMessageBufferSize} - 32) << text;
  EXPECT_EQ(host().out().outFlags, flags) << "About sets no flag";
}

TEST_F(FoundationTest, ALocalisedAboutTextLongerThanTheBufferIsCut) {
  ASSERT_EQ(host().GlobalInit(), kErrNone);
  // The 400 filler bytes alone exceed the message buffer, whatever the version numbers expand to.
  const std::string longFormat = "Huevane, v%ld.%ld " + std::string(400, 'x');
  host().faults().stringOverride = [&](int32_t id, const char*) {
    return id == 0 ? longFormat.c_str() : nullptr;
  };
  // A known pattern that the loop at the end looks for, so a write running on into this field is
  // noticed.
  std::memset(host().out().hostReserved2, 0xAB, sizeof host().out().hostReserved2);

  EXPECT_EQ(host().About(), kErrNone);

  // One byte of the buffer goes to the terminator, so 255 characters of text remain.
  EXPECT_EQ(host().message().size(), std::size_t{kMessageBufferSize} - 1);
  EXPECT_EQ(host().message().rfind("Huevane, v1.0 xxx", 0), 0u);
  for (uint8_t byte : host().out().hostReserved2) ASSERT_EQ(byte, 0xAB) << "wrote past the buffer";
}

TEST_F(FoundationTest, GlobalReleaseFreesGlobalDataAndInitWorksAgain) {
  ASSERT_EQ(host().GlobalInit(), kErrNone);
  EXPECT_EQ(host().GlobalRelease(), kErrNone);
  // Both blocks must drop the handle, since either copy would otherwise point at freed memory.
  EXPECT_EQ(host().in().globalData, nullptr);
  EXPECT_EQ(host().out().globalData, nullptr);
  EXPECT_EQ(host().liveHandles(), 0);
  EXPECT_EQ(host().openStringTables(), 0);
  EXPECT_EQ(host().calls().closeStringTable.load(), 1);

  // The second GlobalInit passes the descriptor again (the string service
  // refuses anything else) and builds a fresh GlobalData.
  ASSERT_EQ(host().GlobalInit(), kErrNone) << host().message();
  // The counters are not reset by GlobalRelease: this is the second open in total, while one
  // handle is live again.
  EXPECT_EQ(host().calls().openStringTable.load(), 2);
  EXPECT_EQ(host().liveHandles(), 1);
  EXPECT_EQ(host().About(), kErrNone);
  EXPECT_EQ(host().message().rfind("Huevane, v1.0", 0), 0u);
}

}  // namespace
}  // namespace huevane::test
