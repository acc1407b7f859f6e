// The iterate on all cores gives the bytes one thread gives, and eight Hosts
// on eight threads render at the same time through one loaded effect, each switching between different settings and frames from one
// render to the next, half of them with a multi-threaded iterate: every
// result must equal, byte for byte, the same render done alone on one
// thread. Run under ThreadSanitizer in the tsan build, this also shows that
// the effect shares nothing writable between renders.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/reliability/render_cases.h"

namespace huevane::test {
namespace {

constexpr int kThreads = 8;
constexpr int kRoundsPerThread = 12;
constexpr int kWidth = 37;
constexpr int kHeight = 29;

std::unique_ptr<Host> ReadyHost(int iterateThreads) {
  auto host = std::make_unique<Host>(LoadedEffect()->entry());
  host->SetThreads(iterateThreads);
  EXPECT_EQ(host->GlobalInit(), kErrNone);
  EXPECT_EQ(host->DefineParams(), kErrNone);
  return host;
}

Image Render(Host& host, const RenderCase& c, const Image& input) {
  Apply(host, c);
  Image output(input.width(), input.height(), input.depth(), 12);
  output.SetExtent(input.buffer()->extent);
  const int32_t result = host.RenderFrame(input, output);
  EXPECT_EQ(result, kErrNone) << c.name;
  return output;
}

TEST(Concurrency, AllCoresGiveTheSameBytesAsOneThread) {
  ASSERT_NE(LoadedEffect(), nullptr);
  auto one = ReadyHost(1);
  auto all = ReadyHost(0);
  for (std::size_t i = 0; i < std::size(kRenderCases); ++i) {
    const RenderCase& c = kRenderCases[i];
    // Large enough that every core takes chunks of rows.
    const Image input = NoiseFrame(c.depth, 301, 187, static_cast<uint32_t>(i), c.settings.from);
    EXPECT_TRUE(SameBytes(Render(*one, c, input), Render(*all, c, input))) << c.name;
  }
  EXPECT_EQ(one->GlobalRelease(), kErrNone);
  EXPECT_EQ(all->GlobalRelease(), kErrNone);
}

TEST(Concurrency, HostsOnEightThreadsMatchRendersDoneAlone) {
  ASSERT_NE(LoadedEffect(), nullptr);
  constexpr std::size_t kCases = std::size(kRenderCases);

  // One frame per case, and its render done alone on one thread.
  std::vector<Image> inputs, expected;
  {
    auto alone = ReadyHost(1);
    for (std::size_t i = 0; i < kCases; ++i) {
      const RenderCase& c = kRenderCases[i];
      inputs.push_back(NoiseFrame(c.depth, kWidth, kHeight, static_cast<uint32_t>(i), c.settings.from));
      expected.push_back(Render(*alone, c, inputs.back()));
      ASSERT_FALSE(SameBytes(expected.back(), Image(kWidth, kHeight, c.depth, 12))) << c.name;
    }
    EXPECT_EQ(alone->GlobalRelease(), kErrNone);
  }

  // Hosts are set up on this thread (the string service writes into the
  // effect's table); only the renders run at once.
  std::vector<std::unique_ptr<Host>> hosts;
  for (int t = 0; t < kThreads; ++t) hosts.push_back(ReadyHost(t % 2 == 0 ? 1 : 3));

  // mismatches[t][k]: the case thread t rendered wrongly in round k, or -1.
  std::vector<std::array<int, kRoundsPerThread>> mismatches(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kRoundsPerThread; ++k) {
        const std::size_t i = static_cast<std::size_t>(t + k) % kCases;
        const Image output = Render(*hosts[static_cast<std::size_t>(t)], kRenderCases[i], inputs[i]);
        mismatches[static_cast<std::size_t>(t)][static_cast<std::size_t>(k)] =
            SameBytes(output, expected[i]) ? -1 : static_cast<int>(i);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kRoundsPerThread; ++k) {
      const int i = mismatches[static_cast<std::size_t>(t)][static_cast<std::size_t>(k)];
      EXPECT_EQ(i, -1) << "thread " << t << ", round " << k << ": "
                       << (i >= 0 ? kRenderCases[i].name : "");
    }
    Host& host = *hosts[static_cast<std::size_t>(t)];
    EXPECT_EQ(host.GlobalRelease(), kErrNone);
    EXPECT_EQ(host.liveHandles(), 0);
    EXPECT_EQ(host.openStringTables(), 0);
  }
}

}  // namespace
}  // namespace huevane::test
