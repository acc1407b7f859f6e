// Rendering on many threads: the host runs the kernels on all cores, and
// several hosts share one loaded library.
#include <algorithm>
#include <thread>

#include "tests/effect/effect_fixture.h"

namespace huevane::test {
namespace {

// A frame of many different colours and alphas, with padded rows and an
// extent that leaves a border.
Image Gradient(Depth depth, int width, int height) {
  Image image(width, height, depth, 40);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const auto r = static_cast<uint8_t>(x * 255 / (width - 1));
      const auto g = static_cast<uint8_t>(y * 255 / (height - 1));
      const auto b = static_cast<uint8_t>((x * 7 + y * 3) & 0xFF);
      const auto a = static_cast<uint8_t>((x + y) % 5 == 0 ? 0 : 255 - (x % 64));
      if (depth == Depth::k16) {
        image.At16(x, y) = {static_cast<uint16_t>(a * 128), static_cast<uint16_t>(r * 128 + (y & 127)),
                            static_cast<uint16_t>(g * 128), static_cast<uint16_t>(b * 128)};
      } else {
        image.At8(x, y) = {a, r, g, b};
      }
    }
  }
  image.SetExtent({2, 3, width - 2, height - 1});
  return image;
}

// Orange to blue over a wide tolerance, or its matte.
void OrangeToBlue(Host& host, bool matte) {
  SetColour(host, kSlotFrom, {255, 255, 140, 0});
  SetColour(host, kSlotTo, {255, 0, 60, 255});
  SetFixed(host, kSlotHueTolerance, 40000);
  SetChoice(host, kSlotChange, kChangeAll);
  SetMatte(host, matte);
}

bool SameBytes(const Image& a, const Image& b) {
  return std::ranges::equal(a.bytes(), b.bytes());
}

struct Job {
  Depth depth;
  bool matte;
};

// Renders a job's frame on its own Host, from GlobalInit to GlobalRelease.
Image RenderJob(const Job& job, int threads, int frames) {
  Host host(LoadedEffect()->entry());
  host.SetThreads(threads);
  EXPECT_EQ(host.GlobalInit(), kErrNone);
  EXPECT_EQ(host.DefineParams(), kErrNone);
  OrangeToBlue(host, job.matte);
  const Image input = Gradient(job.depth, 301, 187);
  Image output(input.width(), input.height(), input.depth(), 40);
  output.SetExtent(input.buffer()->extent);
  for (int frame = 0; frame < frames; ++frame) EXPECT_EQ(host.RenderFrame(input, output), kErrNone);
  EXPECT_EQ(host.GlobalRelease(), kErrNone);
  EXPECT_EQ(host.liveHandles(), 0);
  EXPECT_FALSE(SameBytes(input, output)) << "nothing rendered";
  return output;
}

const Job kJobs[] = {{Depth::k8, false}, {Depth::k16, false}, {Depth::k8, true}, {Depth::k16, true}};

TEST(ConcurrencyTest, AllCoresGiveTheSameBytesAsOneThread) {
  ASSERT_NE(LoadedEffect(), nullptr);
  for (const Job& job : kJobs) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(job.depth) << "-bit, matte " << job.matte);
    const Image one = RenderJob(job, 1, 1);
    const Image all = RenderJob(job, 0, 1);
    EXPECT_TRUE(SameBytes(one, all));
  }
}

TEST(ConcurrencyTest, HostsOnSeveralThreadsShareOneLibrary) {
  ASSERT_NE(LoadedEffect(), nullptr);
  std::vector<Image> expected;
  for (const Job& job : kJobs) expected.push_back(RenderJob(job, 1, 1));

  std::vector<Image> results(std::size(kJobs));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < std::size(kJobs); ++i) {
    threads.emplace_back([&, i] { results[i] = RenderJob(kJobs[i], 0, 3); });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t i = 0; i < std::size(kJobs); ++i) {
    EXPECT_TRUE(SameBytes(results[i], expected[i])) << "job " << i;
  }
}

}  // namespace
}  // namespace huevane::test
