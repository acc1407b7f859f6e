// A thousand lifecycles in one process: GlobalInit, DefineParams, several
// renders of small frames with changing settings, About, GlobalRelease. No
// handle or string table may outlive its cycle; memory leaks are left to
// LeakSanitizer (asan build) and to valgrind (the debug build also runs this
// test under it).
#include <gtest/gtest.h>

#include "tests/reliability/render_cases.h"

namespace huevane::test {
namespace {

TEST(Soak, ThousandLifecyclesLeaveNothingBehind) {
  ASSERT_NE(LoadedEffect(), nullptr);
  constexpr int kCycles = 1000;
  constexpr int kRendersPerCycle = 4;
  constexpr std::size_t kCases = std::size(kRenderCases);

  Host host(LoadedEffect()->entry());
  host.SetThreads(2);
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE(testing::Message() << "cycle " << cycle);
    ASSERT_EQ(host.GlobalInit(), kErrNone) << host.message();
    ASSERT_EQ(host.DefineParams(), kErrNone);
    for (int r = 0; r < kRendersPerCycle; ++r) {
      const RenderCase& c = kRenderCases[static_cast<std::size_t>(cycle + r) % kCases];
      Apply(host, c);
      const Image input = NoiseFrame(c.depth, 6 + r, 5, static_cast<uint32_t>(cycle), c.settings.from);
      Image output(input.width(), input.height(), input.depth());
      output.SetExtent(input.buffer()->extent);
      ASSERT_EQ(host.RenderFrame(input, output), kErrNone) << c.name;
    }
    ASSERT_EQ(host.About(), kErrNone);
    ASSERT_EQ(host.GlobalRelease(), kErrNone);
    ASSERT_EQ(host.liveHandles(), 0);
    ASSERT_EQ(host.openStringTables(), 0);
  }
  EXPECT_EQ(host.calls().newHandle.load(), kCycles);
  EXPECT_EQ(host.calls().disposeHandle.load(), kCycles);
  EXPECT_EQ(host.calls().openStringTable.load(), kCycles);
  EXPECT_EQ(host.calls().closeStringTable.load(), kCycles);
}

}  // namespace
}  // namespace huevane::test
