// Failures inside the host's own operations: a worker pool whose threads
// cannot all be started, and a progress report that throws. No exception
// may reach the effect (it would unwind through the effect's frames, or
// end the process): the pool joins what it started and throws to its
// caller, and the iterate callback turns every failure into its error code,
// out of memory (4) for memory and threads, kErrHostInternal for anything
// else. The same Host renders again once the cause is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "runtime/worker_pool.h"
#include "tests/reliability/address_limit.h"
#include "tests/reliability/render_cases.h"

namespace huevane::test {
namespace {

using runtime::WorkerPool;

// Room for a few thread stacks, far from the hundreds of megabytes that 200
// threads reserve.
constexpr std::size_t kHeadroom = 48u << 20;
constexpr int kManyThreads = 200;

TEST(WorkerPool, ThreadsThatCannotStartAreReportedAfterTheStartedOnesAreJoined) {
  if (!kAddressLimitsWork) GTEST_SKIP() << "address-space limits do not work under the sanitizers";
  const int threadsBefore = ThreadCount();
  std::optional<std::error_code> failure;
  {
    AddressSpaceLimit limit(kHeadroom);
    try {
      WorkerPool pool(kManyThreads);
    } catch (const std::system_error& error) {
      failure = error.code();
    }
  }
  ASSERT_TRUE(failure) << "all " << kManyThreads << " threads started within the limit";
  EXPECT_EQ(*failure, std::errc::resource_unavailable_try_again);
  EXPECT_EQ(ThreadCount(), threadsBefore) << "a started worker outlived the pool";

  // With room again, a pool starts and runs every chunk once.
  WorkerPool pool(4);
  std::atomic<int> ran{0};
  int lastReport = 0;
  pool.Run(100, [&](int) { ++ran; }, [&](int finished) { lastReport = finished; });
  EXPECT_EQ(ran.load(), 100);
  EXPECT_EQ(lastReport, 100);
}

class HostFailure : public EffectTest {
 protected:
  void SetUp() override {
    EffectTest::SetUp();
    if (!HasFatalFailure()) Ready();
  }
};

TEST_F(HostFailure, IterateWithoutThreadsFailsWithOutOfMemoryAndTouchesNothing) {
  if (!kAddressLimitsWork) GTEST_SKIP() << "address-space limits do not work under the sanitizers";
  for (const RenderCase& c : {kRenderCases[0], kRenderCases[1]}) {  // Iterate8, Iterate16
    SCOPED_TRACE(c.name);
    Apply(host(), c);
    const Image input = NoiseFrame(c.depth, 96, 80, 7, c.settings.from);
    Image output = OutputFor(input);
    const Image untouched = output;
    host().SetThreads(kManyThreads);
    int32_t code = 0;
    {
      AddressSpaceLimit limit(kHeadroom);
      code = host().RenderFrame(input, output);
    }
    EXPECT_EQ(code, kErrOutOfMemory);
    EXPECT_TRUE(SameBytes(output, untouched)) << "pixels written by a render that failed";

    // The same Host renders once threads can start, as one thread does.
    Image expected = OutputFor(input);
    host().SetThreads(1);
    ASSERT_EQ(host().RenderFrame(input, expected), kErrNone);
    host().SetThreads(4);
    ASSERT_EQ(host().RenderFrame(input, output), kErrNone);
    EXPECT_TRUE(SameBytes(output, expected));
  }
}

TEST_F(HostFailure, ProgressThatThrowsEndsTheIterateWithItsCode) {
  struct Case {
    const char* what;
    void (*raise)();
    int32_t code;
  };
  const Case cases[] = {
      {"std::bad_alloc", [] { throw std::bad_alloc(); }, kErrOutOfMemory},
      {"threads unavailable",
       [] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); },
       kErrOutOfMemory},
      {"std::runtime_error", [] { throw std::runtime_error("progress"); }, runtime::kErrHostInternal},
      {"not a std::exception", [] { throw 7; }, runtime::kErrHostInternal},
  };
  Apply(host(), kRenderCases[0]);
  // Many chunks, so that the report that throws comes while workers run.
  const Image input = NoiseFrame(Depth::k8, 256, 256, 3, kOrange);
  for (int threads : {1, 4}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.what << ", " << threads << " threads");
      host().SetThreads(threads);
      host().SetProgress([&c](int32_t done, int32_t start, int32_t) {
        if (done > start) c.raise();
      });
      Image output = OutputFor(input);
      EXPECT_EQ(host().RenderFrame(input, output), c.code);
      host().SetProgress(nullptr);
      EXPECT_EQ(host().RenderFrame(input, output), kErrNone) << "the Host renders again";
    }
  }
}

}  // namespace
}  // namespace huevane::test
