// The watch before a transport's blocking wait: it ends as soon as what it
// waits for is there, ends by itself when nothing comes, and stops watching
// for a while on a connection whose watches keep running out.
#include "transport/media/spin_wait.h"
#include <cstdint>
#include <gtest/gtest.h>

namespace qr {
namespace {

TEST(SpinBudget, StopsAtOnceWhenReadyAndPausesAfterMissesInARow) {
  TqrSpinBudget budget;
  int calls = 0;
  // Ready at the third look: the watch ends there.
  EXPECT_TRUE(budget.Spin([&] { return ++calls == 3; }));
  EXPECT_EQ(calls, 3);

  // Nothing comes: each watch runs out by itself, and after a few in a row
  // the next waits do not watch: they look once (what came already is taken
  // without a sleep) and give up.
  for (uint32_t miss = 0; miss < TqrSpinBudget::kMissesBeforePause; ++miss) {
    calls = 0;
    EXPECT_FALSE(budget.Spin([&] {
      ++calls;
      return false;
    }));
    EXPECT_GT(calls, 1);
  }
  for (uint32_t wait = 0; wait < TqrSpinBudget::kWaitsPaused; ++wait) {
    calls = 0;
    EXPECT_FALSE(budget.Spin([&] {
      ++calls;
      return false;
    }));
    EXPECT_EQ(calls, 1) << "wait " << wait;
  }
  // The pause over, it watches again; a hit clears the misses, so misses
  // short of the limit never pause it.
  EXPECT_TRUE(budget.Spin([] { return true; }));
  for (uint32_t round = 0; round < 3; ++round) {
    for (uint32_t miss = 0; miss + 1 < TqrSpinBudget::kMissesBeforePause; ++miss)
      EXPECT_FALSE(budget.Spin([] { return false; }));
    EXPECT_TRUE(budget.Spin([] { return true; }));
  }
}

}  // namespace
}  // namespace qr
