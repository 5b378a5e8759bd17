#include "contract/qrsrTimeoutHandling.h"
#include "contract_test_support.h"
#include "foundation/consistency_check.h"
#include "foundation/qrllExceptions.h"
#include "foundation/thread_priority.h"
#include "tests/contract/contract_test_support.h"
#include "tests/support/engine_errors.h"
#include <atomic>
#include <thread>
#include <gtest/gtest.h>

using namespace qr;
using qr::test::ErrorOf;
using qr::test::FakeClock;

namespace {

struct Timeouts : ::testing::Test {
  FakeClock clock{1'000'000};
  void SetUp() override {
    auto& r = qrGetThreadTimeoutRecord();
    r.Deadline = 0;
    r.ScopeCount = 0;
    r.LastCallbackTick = clock.Now();
    r.SessionFailed = false;
  }
};

TEST_F(Timeouts, NeverSetDeadlineCountsAsExpired) {
  EXPECT_EQ(ErrorOf(qrCheckTimeout), 15461);
  // ... but reads as "no deadline" for the remaining time.
  EXPECT_EQ(qrGetRemainingTimeout(), 0u);
}

TEST_F(Timeouts, TenMillisecondMargin) {
  struct Case {
    uint32_t timeout;
    uint64_t advance;
    int32_t error;
    uint32_t remaining;
  } cases[] = {
      {100, 0, 0, 100},   {100, 89, 0, 11},  {100, 90, 0, 10},   {100, 91, 15461, 9},
      {100, 100, 15461, 1}, {100, 101, 15461, 1}, {10, 0, 0, 10}, {9, 0, 15461, 9},
  };
  for (const Case& c : cases) {
    qrSetThreadTimeout(c.timeout, true);
    clock.Advance(c.advance);
    EXPECT_EQ(ErrorOf(qrCheckTimeout), c.error) << c.timeout << "+" << c.advance;
    EXPECT_EQ(qrGetRemainingTimeout(), c.remaining) << c.timeout << "+" << c.advance;
  }
}

TEST_F(Timeouts, ErrorTextIsTheAllottedTimeMessage) {
  qrSetThreadTimeout(5, true);
  try {
    qrCheckTimeout();
    FAIL();
  } catch (const EqrServerException& e) {
    EXPECT_EQ(e.ErrorCode, 15461);
    EXPECT_NE(std::string(e.what()).find("The operation could not be completed in the allotted time."),
              std::string::npos);
  }
}

TEST_F(Timeouts, NoDeadlineNeverExpiresOverLongUptime) {
  qrSetThreadTimeout(0);
  EXPECT_EQ(qrGetThreadDeadline64(), qrNoDeadline);
  EXPECT_EQ(qrGetThreadDeadline(), 0xFFFFFFFFu);
  // 60 days of uptime: far past the 32-bit range of milliseconds.
  clock.Set(60ull * 24 * 3600 * 1000);
  EXPECT_EQ(ErrorOf(qrCheckTimeout), 0);
  EXPECT_EQ(qrGetRemainingTimeout(), 0u);
  clock.Advance(1ull << 33);
  EXPECT_EQ(ErrorOf(qrCheckTimeout), 0);
  // A real deadline at that uptime still works.
  qrSetThreadTimeout(1000);
  EXPECT_EQ(qrGetRemainingTimeout(), 1000u);
  clock.Advance(995);
  EXPECT_EQ(ErrorOf(qrCheckTimeout), 15461);
}

TEST_F(Timeouts, ScopesKeepTheOutermostDeadline) {
  qrSetThreadTimeout(500);
  qrEnterTimeoutScope();
  qrSetThreadTimeout(0);  // not forced: ignored inside a scope
  EXPECT_EQ(qrGetRemainingTimeout(), 500u);
  qrSetThreadTimeout(50);
  EXPECT_EQ(qrGetRemainingTimeout(), 500u);
  qrEnterTimeoutScope();
  qrLeaveTimeoutScope();
  qrSetThreadTimeout(0, true);  // forced: removes the deadline
  EXPECT_EQ(qrGetRemainingTimeout(), 0u);
  qrLeaveTimeoutScope();
  qrSetThreadTimeout(50);
  EXPECT_EQ(qrGetRemainingTimeout(), 50u);
}

TEST_F(Timeouts, LeavingAnUnopenedScopeFailsTheCheck) {
  EXPECT_THROW(qrLeaveTimeoutScope(), EAssertionFailed);
  EXPECT_EQ(qrGetThreadTimeoutRecord().ScopeCount, 0);
}

TEST_F(Timeouts, SessionFailedFlagExpiresTheRequest) {
  qrSetThreadTimeout(0);
  qrGetThreadFailedFlag()->store(true);
  EXPECT_EQ(ErrorOf(qrCheckTimeout), 15461);
  EXPECT_EQ(qrGetRemainingTimeout(), 1u);
  qrGetThreadFailedFlag()->store(false);
  EXPECT_EQ(ErrorOf(qrCheckTimeout), 0);
}

TEST_F(Timeouts, CallbackAtMostOncePerSecond) {
  static int calls;
  calls = 0;
  test::ThreadCallbackScope cb([] { ++calls; });
  qrSetThreadTimeout(0);
  for (int i = 0; i < 10; ++i) {
    qrCheckTimeout();
    clock.Advance(100);  // 1000 ms in all, never more than 1000 since the last call
  }
  EXPECT_EQ(calls, 0);
  clock.Advance(1);
  qrCheckTimeout();
  EXPECT_EQ(calls, 1);
  for (int i = 0; i < 30; ++i) {
    clock.Advance(250);
    qrCheckTimeout();
  }
  // 7.5 s: one call whenever more than 1000 ms passed since the last one.
  EXPECT_EQ(calls, 1 + 30 / 5);
}

TEST_F(Timeouts, CallbackTickFollowsAClockThatWentBack) {
  static int calls;
  calls = 0;
  test::ThreadCallbackScope cb([] { ++calls; });
  qrSetThreadTimeout(0);
  qrGetThreadTimeoutRecord().LastCallbackTick = clock.Now() + 5000;
  qrCheckTimeout();
  EXPECT_EQ(qrGetThreadTimeoutRecord().LastCallbackTick, clock.Now());
  EXPECT_EQ(calls, 0);
}

TEST_F(Timeouts, DeadlinesArePerThread) {
  qrSetThreadTimeout(0);
  std::atomic<int32_t> other{-1};
  std::thread t([&] {
    // A fresh thread never set a deadline.
    other = ErrorOf(qrCheckTimeout);
  });
  t.join();
  EXPECT_EQ(other.load(), 15461);
  EXPECT_EQ(ErrorOf(qrCheckTimeout), 0);
}

// An armed time-out takes the clock at its first look (a check, the
// remaining time, the deadline, a scope), not when it is armed; anything
// that sets the deadline outright replaces it.
TEST_F(Timeouts, ArmedTimeoutStartsAtItsFirstLook) {
  struct Case {
    const char* name;
    void (*between)();   // runs once the clock moved on 500 ms after arming
    uint32_t remaining;  // right after `between`
  } cases[] = {
      {"remaining time", [] {}, 100},
      {"check", [] { qrCheckTimeout(); }, 100},
      {"deadline", [] { (void)qrGetThreadDeadline64(); }, 100},
      {"scope", [] { qrEnterTimeoutScope(); }, 100},
      {"forced set", [] { qrSetThreadTimeout(300, true); }, 300},
      {"plain set", [] { qrSetThreadTimeout(0); }, 0},
  };
  for (const Case& c : cases) {
    qrArmThreadTimeout(100);
    clock.Advance(500);
    c.between();
    EXPECT_EQ(qrGetRemainingTimeout(), c.remaining) << c.name;
    // From the first look on, the deadline runs as any other.
    clock.Advance(c.remaining ? c.remaining - 9 : 1000);
    EXPECT_EQ(ErrorOf(qrCheckTimeout), c.remaining ? 15461 : 0) << c.name;
    qrGetThreadTimeoutRecord().ScopeCount = 0;
  }
  // Armed with 0: no deadline at all; armed inside a scope: the scope's own.
  qrArmThreadTimeout(0);
  clock.Advance(1ull << 33);
  EXPECT_EQ(ErrorOf(qrCheckTimeout), 0);
  qrSetThreadTimeout(200);
  qrEnterTimeoutScope();
  qrArmThreadTimeout(5000);
  clock.Advance(150);
  EXPECT_EQ(qrGetRemainingTimeout(), 50u);
  qrLeaveTimeoutScope();
}

struct PriorityReduction : Timeouts {
  test::PriorityRecorder priorities{2};
};

TEST_F(PriorityReduction, ZeroMillisecondsNeverChangesPriority) {
  qrSetThreadTimeout(0);
  qrBeginPriorityReduction(0);
  clock.Advance(100000);
  qrCheckTimeout();
  qrEndPriorityReduction();
  qrBeginPriorityReduction(0xFFFFFFFF);
  clock.Advance(100000);
  qrCheckTimeout();
  qrEndPriorityReduction();
  EXPECT_TRUE(priorities.Sets().empty());
}

TEST_F(PriorityReduction, TakesPlaceAfterItsTimeAndIsUndoneAtTheOutermostEnd) {
  qrSetThreadTimeout(0);
  qrBeginPriorityReduction(200);
  qrBeginPriorityReduction(5);  // nested: ignored
  clock.Advance(200);
  qrCheckTimeout();
  EXPECT_TRUE(priorities.Sets().empty());
  clock.Advance(1);
  qrCheckTimeout();
  ASSERT_EQ(priorities.Sets().size(), 1u);
  EXPECT_EQ(priorities.Sets()[0], 0);  // normal priority
  qrCheckTimeout();
  EXPECT_EQ(priorities.Sets().size(), 1u);
  qrEndPriorityReduction();
  EXPECT_EQ(priorities.Sets().size(), 1u);
  qrEndPriorityReduction();
  ASSERT_EQ(priorities.Sets().size(), 2u);
  EXPECT_EQ(priorities.Sets()[1], 2);  // the priority it had
}

TEST_F(PriorityReduction, RemainingTimeCheckAlsoReduces) {
  qrSetThreadTimeout(10000);
  qrBeginPriorityReduction(50);
  clock.Advance(51);
  EXPECT_EQ(qrGetRemainingTimeout(), 9949u);
  EXPECT_EQ(priorities.Sets().size(), 1u);
  qrEndPriorityReduction();
  EXPECT_EQ(priorities.Sets().size(), 2u);
}

TEST_F(PriorityReduction, EndBeforeTheTimeRestoresNothing) {
  qrSetThreadTimeout(0);
  qrBeginPriorityReduction(1000);
  clock.Advance(10);
  qrCheckTimeout();
  qrEndPriorityReduction();
  EXPECT_TRUE(priorities.Sets().empty());
}

TEST(ThreadPriority, NiceMappingRoundTrips) {
  for (int32_t p : {-15, -2, -1, 0, 1, 2, 15})
    EXPECT_EQ(qrNiceToThreadPriority(qrThreadPriorityToNice(p)), p) << p;
}

}  // namespace
