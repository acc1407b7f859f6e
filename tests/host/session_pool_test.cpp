// The runtime's session pool with a stand-in effect of the tests' own:
// sessions leased at once are distinct and come back for the next round,
// an effect that does not start gives no session, a frame's bands stop at
// the first failure, and the pool lets go of its owner only after its
// sessions are released.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/session_pool.h"

namespace huevane::test {
namespace {

using runtime::Depth;
using runtime::Host;
using runtime::Session;
using runtime::SessionPool;

// What the stand-in effect was asked, and the codes it answers with.
std::atomic<int> gInits{0}, gReleases{0};
int32_t gInitCode = kErrNone, gDefineCode = kErrNone;

int32_t Counted(HostCommand command, HostInBlock* in, HostOutBlock* out, ParamRecord**, ImageBuffer*, void*) {
  switch (command) {
    case kCmdGlobalInit: ++gInits; return gInitCode;
    case kCmdGlobalRelease: ++gReleases; return kErrNone;
    case kCmdDefineParams: {
      if (gDefineCode != kErrNone) return gDefineCode;
      ParamRecord record{};
      record.type = kParamCheckbox;
      out->paramCount = 2;
      return in->addParam(in->effectRef, kParamIndexAppend, &record);
    }
    default: return kErrNone;
  }
}

class SessionPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gInits = 0;
    gReleases = 0;
    gInitCode = gDefineCode = kErrNone;
  }
};

TEST_F(SessionPoolTest, SessionsLeasedAtOnceAreDistinctAndServeTheNextRound) {
  constexpr int kThreads = 4;
  {
    SessionPool pool(Counted);
    std::vector<std::set<const Host*>> rounds(2);
    std::mutex roundsMutex;
    for (std::set<const Host*>& round : rounds) {
      // Every thread holds its lease until all hold one.
      std::barrier allHeld(kThreads);
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
          SessionPool::Lease session = pool.Take();
          ASSERT_TRUE(session);
          EXPECT_EQ(session->host.threads(), 1) << "a session's iterates run on its own thread";
          EXPECT_NE(session->host.ParamBySlot(1), nullptr) << "the session's parameters are defined";
          {
            std::lock_guard lock(roundsMutex);
            round.insert(&session->host);
          }
          allHeld.arrive_and_wait();
        });
      }
      for (std::thread& thread : threads) thread.join();
    }
    EXPECT_EQ(rounds[0].size(), std::size_t{kThreads}) << "two threads were handed one session";
    EXPECT_EQ(rounds[1], rounds[0]) << "the second round did not reuse the first's sessions";
    EXPECT_EQ(pool.sessions(), std::size_t{kThreads});
    EXPECT_EQ(gInits, kThreads);
    EXPECT_EQ(gReleases, 0);
  }
  EXPECT_EQ(gReleases, kThreads) << "the pool's end releases every session";
}

TEST_F(SessionPoolTest, AnEffectThatDoesNotStartGivesNoSession) {
  struct Row {
    int32_t initCode, defineCode;
    int releases;  // a session whose GlobalInit succeeded is released
  };
  for (const Row& row : {Row{-7, kErrNone, 0}, Row{kErrNone, -8, 1}}) {
    SCOPED_TRACE(row.initCode);
    SetUp();
    gInitCode = row.initCode;
    gDefineCode = row.defineCode;
    SessionPool pool(Counted);
    EXPECT_FALSE(pool.Take());
    EXPECT_EQ(gReleases, row.releases);
    EXPECT_EQ(pool.sessions(), 0u);
    int rendered = 0;
    EXPECT_EQ(pool.RenderBands(3, nullptr, [&](Session&, int) { return ++rendered, kErrNone; }), kErrOutOfMemory);
    EXPECT_EQ(rendered, 0);
  }
}

// Bands on the calling thread and on a worker pool: each renders once,
// and the first failure (a band's code, or out of memory for a band that
// throws) is what the frame returns.
TEST_F(SessionPoolTest, BandsRenderOnceAndStopAtTheFirstFailure) {
  constexpr int kBands = 40;
  runtime::WorkerPool workers(4);
  for (runtime::WorkerPool* on : {static_cast<runtime::WorkerPool*>(nullptr), &workers}) {
    SCOPED_TRACE(on ? "worker pool" : "calling thread");
    SessionPool pool(Counted);
    std::vector<std::atomic<int>> runs(kBands);
    EXPECT_EQ(pool.RenderBands(kBands, on, [&](Session&, int band) { return ++runs[band], kErrNone; }), kErrNone);
    for (int band = 0; band < kBands; ++band) EXPECT_EQ(runs[band], 1) << band;
    EXPECT_LE(pool.sessions(), 4u);

    for (std::atomic<int>& count : runs) count = 0;
    EXPECT_EQ(pool.RenderBands(kBands, on,
                               [&](Session&, int band) {
                                 ++runs[band];
                                 return band == 5 ? int32_t{-3} : kErrNone;
                               }),
              -3);
    // In order on one thread, nothing after the failing band begins.
    if (on == nullptr) {
      for (int band = 6; band < kBands; ++band) EXPECT_EQ(runs[band], 0) << band;
    }

    EXPECT_EQ(pool.RenderBands(kBands, on,
                               [&](Session&, int band) -> int32_t {
                                 if (band == 7) throw std::bad_alloc();
                                 return kErrNone;
                               }),
              kErrOutOfMemory);
    // The band that threw gave its session back.
    EXPECT_LE(pool.sessions(), 4u);
  }
}

// The owner (the host the effect's records were read on) stays started
// until the last session has been released.
TEST_F(SessionPoolTest, TheOwnerOutlivesTheSessions) {
  int releasesBeforeOwner = -1;
  auto owner = std::shared_ptr<const Host>(new Host(Counted), [&](const Host* host) {
    releasesBeforeOwner = gReleases;
    delete host;
  });
  {
    SessionPool pool(Counted, std::move(owner));
    runtime::WorkerPool workers(3);
    ASSERT_EQ(pool.RenderBands(12, &workers, [](Session&, int) { return kErrNone; }), kErrNone);
    ASSERT_GE(pool.sessions(), 1u);
    EXPECT_EQ(releasesBeforeOwner, -1);
  }
  EXPECT_EQ(releasesBeforeOwner, gInits) << "the owner went before every session was released";
}

// A band's images are made anew only when the band's size or depth
// changes, and then both of them.
TEST_F(SessionPoolTest, BandImagesAreKeptWhileTheyFit) {
  Session session(Counted);
  session.FitImages(8, 3, Depth::k8);
  struct Row {
    int width, height;
    Depth depth;
    bool kept;
  };
  for (const Row& row : {Row{8, 3, Depth::k8, true}, Row{8, 2, Depth::k8, false}, Row{9, 2, Depth::k8, false},
                         Row{9, 2, Depth::k16, false}, Row{9, 2, Depth::k16, true}}) {
    SCOPED_TRACE(testing::Message() << row.width << "x" << row.height << "@" << static_cast<int>(row.depth));
    const void* input = session.input.bytes().data();
    const void* output = session.output.bytes().data();
    session.FitImages(row.width, row.height, row.depth);
    for (const runtime::Image* image : {&session.input, &session.output}) {
      EXPECT_EQ(image->width(), row.width);
      EXPECT_EQ(image->height(), row.height);
      EXPECT_EQ(image->depth(), row.depth);
    }
    EXPECT_EQ(session.input.bytes().data() == input && session.output.bytes().data() == output, row.kept);
  }
}

}  // namespace
}  // namespace huevane::test
