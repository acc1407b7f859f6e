// The memory budget a batch's files in flight share: a file that does not
// fit beside the others waits for them, and the batch never stops.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "cli/batch.h"

namespace huevane::cli {
namespace {

using namespace std::chrono_literals;

TEST(SharedBudget, AFileWaitsUntilItFitsBesideTheOthers) {
  SharedBudget budget(100);
  budget.Start(0);
  budget.Start(1);
  budget.Charge(0, 60);
  std::atomic<bool> charged{false};
  std::thread second([&] {
    budget.Charge(1, 60);
    charged = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(charged) << "60 more does not fit beside 60 in 100";
  budget.Charge(0, 30);  // less than it holds: nothing changes
  budget.Release(0);
  second.join();
  EXPECT_TRUE(charged);
  EXPECT_EQ(budget.peak(), 60);
}

TEST(SharedBudget, WhenEveryFileWaitsTheOldestGoesOn) {
  SharedBudget budget(100);
  budget.Start(0);
  budget.Start(1);
  budget.Charge(0, 50);
  budget.Charge(1, 50);
  // Both rise at once: neither fits, so the oldest goes on and the other
  // waits for it.
  std::atomic<bool> youngerDone{false};
  std::thread younger([&] {
    budget.Charge(1, 70);
    youngerDone = true;
  });
  std::this_thread::sleep_for(20ms);
  budget.Charge(0, 70);
  EXPECT_FALSE(youngerDone);
  budget.Release(0);
  younger.join();
  EXPECT_TRUE(youngerDone);
}

}  // namespace
}  // namespace huevane::cli
