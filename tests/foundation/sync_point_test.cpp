/*
 * Passes named sync points with callbacks and gates installed on them, and checks who runs, who
 * waits and what is left afterwards. Installed callbacks are shared by the threads of the process,
 * so the fixture clears them after each test.
 */
#include "foundation/sync_point.h"
#include <atomic>
#include <string>
#include <thread>
#include <vector>
#include <gtest/gtest.h>

using namespace qr;

namespace {

struct SyncPoints : ::testing::Test {
  void TearDown() override { qrClearSyncPoints(); }
};

}  // namespace

TEST_F(SyncPoints, RunTheCallbackInstalledForTheirNameOnly) {
  std::vector<std::string> seen;
  qrSyncPoint("a");  // nothing installed: nothing happens
  qrSetSyncPointCallback("a", [&] { seen.push_back("a1"); });
  qrSetSyncPointCallback("b", [&] { seen.push_back("b"); });
  qrSyncPoint("a");
  qrSyncPoint("c");
  qrSetSyncPointCallback("a", [&] { seen.push_back("a2"); });  // replaces
  qrSyncPoint("a");
  qrSetSyncPointCallback("a", {});  // removes
  qrSyncPoint("a");
  qrSyncPoint("b");
  qrClearSyncPoints();
  qrSyncPoint("b");
  EXPECT_EQ(seen, (std::vector<std::string>{"a1", "a2", "b"}));
}

TEST_F(SyncPoints, AGateHoldsTheFirstThreadUntilReleased) {
  std::atomic<int> passed{0};
  TqrSyncPointGate gate("point");
  // No thread has come to the point yet, so a wait of 0 answers false.
  EXPECT_FALSE(gate.WaitReached(0));
  std::thread first([&] {
    qrSyncPoint("point");
    passed.fetch_add(1);
  });
  ASSERT_TRUE(gate.WaitReached(10000));
  EXPECT_EQ(passed.load(), 0);  // parked
  // A second thread passes: a gate parks once.
  std::thread([&] { qrSyncPoint("point"); }).join();
  gate.Release();
  first.join();
  EXPECT_EQ(passed.load(), 1);
  EXPECT_TRUE(gate.Reached());
}

TEST_F(SyncPoints, AGateThatGoesAwayLetsItsThreadGo) {
  std::thread parked;
  {
    TqrSyncPointGate gate("point");
    parked = std::thread([] { qrSyncPoint("point"); });
    ASSERT_TRUE(gate.WaitReached(10000));
  }
  // Nobody called Release, so this join returns only because the gate's end lets the parked thread
  // go; otherwise the test would hang here.
  parked.join();
  qrSyncPoint("point");  // removed with the gate
}

TEST_F(SyncPoints, TheMarkCompilesToACallOnlyWhereSyncPointsAreOn) {
  bool ran = false;
  qrSetSyncPointCallback("mark", [&] { ran = true; });
  QR_SYNC_POINT("mark");
  // The callback is installed either way, so ran tells whether the macro made the call.
  EXPECT_EQ(ran, qrSyncPointsCompiled);
}
