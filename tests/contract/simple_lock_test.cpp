/*
 * Exercises a lock that belongs to one thread at a time and nests for that thread, while another
 * thread is turned away at once with error 8455 instead of waiting. SetFailed makes further
 * entries fail with 9990 and can ask for a clean-up. That runs in the calling thread if nobody is
 * inside, or in the owner's thread at its outermost Release. DeferUntilLastLeave hands work to
 * that same last leave. The fixture keeps time-out handling running around each test, because a
 * failure reaches an owner through its time-out checks.
 */
#include "contract/simple_lock.h"
#include "contract/qrsrTimeoutHandling.h"
#include "foundation/consistency_check.h"
#include "foundation/qrllExceptions.h"
#include "foundation/thread_id.h"
#include "tests/contract/contract_test_support.h"
#include "tests/support/engine_errors.h"
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <gtest/gtest.h>

using namespace qr;
using qr::test::CatchEngineError;
using qr::test::ErrorOf;

namespace {

// A lock whose clean-up counts its runs and the threads it ran in.
struct CountingLock {
  std::atomic<int> cleanups{0};
  std::atomic<uint32_t> cleanupThread{0};
  // Declared after the counters, so they exist before the lock and outlive it. The callback keeps
  // `this`, so the struct has to stay where it was built.
  qrOwned<TqrSimpleLock> lock{create<TqrSimpleLock>([this](TqrSimpleLock* l) {
    ++cleanups;
    cleanupThread = CurrentThreadId();
    l->SignalCleanupDone();
  })};
  TqrSimpleLock* operator->() { return lock.get(); }
};

struct SimpleLock : ::testing::Test {
  void SetUp() override { qrStartTimeoutHandling(); }
  void TearDown() override { qrStopTimeoutHandling(); }
};

TEST_F(SimpleLock, NestsForTheOwner) {
  CountingLock l;
  l->Acquire();
  l->Acquire();
  EXPECT_EQ(l->GetNestingCount(), 2);
  EXPECT_EQ(l->GetOwnerThreadId(), CurrentThreadId());
  l->Release();
  EXPECT_EQ(l->GetOwnerThreadId(), CurrentThreadId());
  l->Release();
  EXPECT_EQ(l->GetOwnerThreadId(), 0u);
  EXPECT_EQ(l->GetNestingCount(), 0);
}

TEST_F(SimpleLock, CleanupMarkedWhileNestedRunsAtTheLastReleaseOnly) {
  CountingLock l;
  l->Acquire();
  l->Acquire();
  // The owner marks the failure itself and asks for no wait, since the clean-up is left to its own
  // outermost Release: the count stays 0 at depths 2 and 1 and becomes 1 at depth 0.
  l->SetFailed(true, false);
  EXPECT_EQ(l.cleanups, 0);
  l->Release();
  EXPECT_EQ(l.cleanups, 0);
  l->Release();
  EXPECT_EQ(l.cleanups, 1);
  EXPECT_EQ(l->GetOwnerThreadId(), 0u);
  EXPECT_EQ(ErrorOf([&] { l->Acquire(); }), 9990);
}

TEST_F(SimpleLock, SecondThreadIsRefusedAtOnce) {
  CountingLock l;
  l->Acquire();
  // ErrorOf gives 0 when nothing was thrown, so a call that wrongly succeeded would show up as 0
  // here.
  std::atomic<int32_t> acquire{0}, release{0};
  std::thread t([&] {
    acquire = ErrorOf([&] { l->Acquire(); });
    release = ErrorOf([&] { l->Release(); });
  });
  t.join();
  EXPECT_EQ(acquire.load(), 8455);
  EXPECT_EQ(release.load(), 8455);
  l->Release();
  EXPECT_EQ(ErrorOf([&] { l->Release(); }), 8455);  // not the owner any more
}

TEST_F(SimpleLock, RefusalCarriesTheReenteredText) {
  CountingLock l;
  l->Acquire();
  std::string text;
  std::thread t([&] { text = CatchEngineError([&] { l->Acquire(); }).what(); });
  t.join();
  l->Release();
  EXPECT_NE(text.find("System has been illegally re-entered."), std::string::npos) << text;
}

TEST_F(SimpleLock, FailureWithoutCleanupWhileInsideLastsUntilTheOwnerLeaves) {
  CountingLock l;
  // Removes the deadline. A thread that never set one counts as expired with the same 15461, which
  // would hide whether the error came from the failure.
  qrSetThreadTimeout(0);
  l->Acquire();
  std::thread t([&] { l->SetFailed(false, false); });
  t.join();
  EXPECT_EQ(ErrorOf(qrCheckTimeout), 15461);
  EXPECT_EQ(ErrorOf([&] { l->Acquire(); }), 9990);  // re-entry refused before entering
  // The refused call left the count alone, so the single Release below is the last leave and
  // clears the failure.
  EXPECT_EQ(l->GetNestingCount(), 1);
  l->Release();
  EXPECT_FALSE(l->GetFailed());
  EXPECT_EQ(ErrorOf(qrCheckTimeout), 0);  // the flag did not outlive the lock
  l->Acquire();
  l->Release();
  EXPECT_EQ(l.cleanups, 0);
}

TEST_F(SimpleLock, FailureWithoutCleanupWhileNobodyInsideRefusesForGood) {
  CountingLock l;
  // With no owner inside there is no last leave to clear the failure, so it persists through
  // repeated attempts.
  l->SetFailed(false, false);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ErrorOf([&] { l->Acquire(); }), 9990);
  EXPECT_EQ(l->GetOwnerThreadId(), 0u);
}

TEST_F(SimpleLock, CleanupWithWaitWhileNobodyInsideRunsInTheCaller) {
  CountingLock l;
  // The wait limit is far above the 5 seconds allowed below, so a wait that ran to its limit fails
  // the test.
  l->SetCleanupWaitMs(30000);
  auto start = std::chrono::steady_clock::now();
  l->SetFailed(true, true);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(l.cleanups, 1);
  EXPECT_EQ(l.cleanupThread.load(), CurrentThreadId());
  l->SetFailed(true, true);  // never twice
  EXPECT_EQ(l.cleanups, 1);
  EXPECT_EQ(ErrorOf([&] { l->Acquire(); }), 9990);
}

TEST_F(SimpleLock, CleanupAskedAfterAPlainFailureStillRuns) {
  CountingLock l;
  l->SetCleanupWaitMs(30000);
  // A failure without clean-up must not use up the one clean-up run that the next call asks for.
  l->SetFailed(false, false);
  auto start = std::chrono::steady_clock::now();
  l->SetFailed(true, true);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(l.cleanups, 1);
}

TEST_F(SimpleLock, CleanupWithWaitWhileInsideRunsAtTheOwnersLastLeave) {
  CountingLock l;
  l->SetCleanupWaitMs(30000);
  std::atomic<bool> inside{false}, waiterDone{false};
  std::atomic<uint32_t> ownerId{0};
  std::thread owner([&] {
    // Without this the new thread would count as expired at once, and the loop below would end
    // before any failure was set.
    qrSetThreadTimeout(0);
    l->Acquire();
    ownerId = CurrentThreadId();
    // Set after Acquire, so the main thread's SetFailed is sure to find an owner inside.
    inside = true;
    // Work until the failure reaches this thread through its time-out checks.
    while (ErrorOf(qrCheckTimeout) == 0) std::this_thread::yield();
    // The clean-up waits for the Release below, so the SetFailed caller must still be blocked
    // here.
    EXPECT_FALSE(waiterDone.load());
    l->Release();
  });
  while (!inside) std::this_thread::yield();
  l->SetFailed(true, true);
  waiterDone = true;
  owner.join();
  EXPECT_EQ(l.cleanups, 1);
  EXPECT_EQ(l.cleanupThread.load(), ownerId.load());
  EXPECT_EQ(l->GetOwnerThreadId(), 0u);
}

// The failure lands between the owner claim and the first-entry step of
// Acquire: the refused caller must leave again and run the pending clean-up.
std::atomic<TqrSimpleLock*> gRaceLock{nullptr};
std::atomic<bool> gRaceReached{false};
// Runs in the entering thread in place of the normal flag lookup and holds it there until the lock
// is failed, which makes the race happen every time.
std::atomic<bool>* RaceHook() {
  gRaceReached = true;
  while (!gRaceLock.load()->GetFailed()) std::this_thread::yield();
  return qrGetThreadFailedFlag();
}

TEST_F(SimpleLock, AcquireThatFindsTheLockFailedAfterEnteringLeavesAgain) {
  CountingLock l;
  l->SetCleanupWaitMs(30000);
  gRaceLock = l.lock.get();
  gRaceReached = false;
  // The hook is global. It is put back after the join, while the lock it spins on still exists.
  auto previous = qrGetThreadFailedFlagHook.exchange(&RaceHook);
  std::atomic<int32_t> refused{0};
  std::atomic<uint32_t> enteringId{0};
  std::thread entering([&] {
    enteringId = CurrentThreadId();
    refused = ErrorOf([&] { l->Acquire(); });
  });
  while (!gRaceReached) std::this_thread::yield();
  auto start = std::chrono::steady_clock::now();
  // The entering thread already owns the lock, so this call waits for it. That thread is refused
  // with 9990, and its way out runs the clean-up.
  l->SetFailed(true, true);
  auto waited = std::chrono::steady_clock::now() - start;
  entering.join();
  qrGetThreadFailedFlagHook.store(previous);
  EXPECT_EQ(refused.load(), 9990);
  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_EQ(l.cleanups, 1);
  EXPECT_EQ(l.cleanupThread.load(), enteringId.load());
  EXPECT_EQ(l->GetOwnerThreadId(), 0u);
  EXPECT_EQ(l->GetNestingCount(), 0);
}

TEST_F(SimpleLock, CleanupExceptionsAreSwallowedAndWaitersGoOn) {
  std::atomic<int> runs{0};
  qrOwned<TqrSimpleLock> l(create<TqrSimpleLock>([&](TqrSimpleLock*) {
    ++runs;
    // Leaves without calling SignalCleanupDone, so the quick return below shows that the wait does
    // not depend on that signal.
    throw EqrBaseException(15521);
  }));
  l->SetCleanupWaitMs(30000);
  auto start = std::chrono::steady_clock::now();
  EXPECT_NO_THROW(l->SetFailed(true, true));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(runs, 1);
}

TEST_F(SimpleLock, DestroyingAnOwnedLockFailsTheCheck) {
  auto* l = create<TqrSimpleLock>(nullptr);
  l->Acquire();
  // The failed check leaves the lock intact, so it can still be released and then freed.
  EXPECT_THROW(qr::free(l), EAssertionFailed);
  l->Release();
  EXPECT_NO_THROW(qr::free(l));
}

TEST_F(SimpleLock, DeferredReleaseRunsAfterTheLastLeave) {
  auto* l = create<TqrSimpleLock>(nullptr);
  EXPECT_FALSE(l->DeferUntilLastLeave([] {}));  // nobody inside
  l->Acquire();
  l->Acquire();
  bool freed = false;
  EXPECT_TRUE(l->DeferUntilLastLeave([&] {
    // Set before the free. The callback runs inside the final Release, and the lock must not be
    // touched after that.
    freed = true;
    qr::free(l);
  }));
  l->Release();
  EXPECT_FALSE(freed);
  l->Release();  // frees the lock on its way out
  EXPECT_TRUE(freed);
}

// A release deferred from another thread while the owner comes and goes
// runs exactly once: after the owner's last leave, or at once by the caller
// when nobody was inside.  A lost one leaves the waiting thread stuck.
TEST_F(SimpleLock, ReleasesDeferredWhileTheOwnerComesAndGoesRunOnce) {
  CountingLock l;
  constexpr int kRounds = 3000;
  std::atomic<int> ran{0};
  std::atomic<bool> done{false}, stuck{false};
  std::thread owner([&] {
    while (!done.load()) {
      l->Acquire();
      l->Release();
    }
  });
  for (int i = 1; i <= kRounds && !stuck; ++i) {
    // False means the work was not queued, so the caller counts it itself. Each round should thus
    // add exactly one: a lost callback trips the 30-second limit, and a doubled one pushes the
    // total past kRounds.
    if (!l->DeferUntilLastLeave([&] { ++ran; })) ++ran;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ran.load() < i && !stuck) {
      if (std::chrono::steady_clock::now() > until) stuck = true;
      std::this_thread::yield();
    }
  }
  // Also reached when stuck, so the owner thread ends and can be joined.
  done = true;
  owner.join();
  EXPECT_FALSE(stuck.load());
  EXPECT_EQ(ran.load(), kRounds);
  EXPECT_EQ(l->GetOwnerThreadId(), 0u);
  EXPECT_FALSE(l->GetFailed());
}

TEST_F(SimpleLock, ManyThreadsNeverShareTheLock) {
  CountingLock l;
  std::atomic<int> inside{0}, entered{0}, refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (const int32_t code = ErrorOf([&] { l->Acquire(); })) {
          EXPECT_EQ(code, 8455);
          ++refused;
          continue;
        }
        EXPECT_EQ(++inside, 1);
        l->Acquire();
        l->Release();
        // Lowered while the lock is still held. After the last Release another thread could enter
        // and see 2.
        --inside;
        ++entered;
        l->Release();
      }
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads times 2000 attempts, each counted once as entered or refused.
  EXPECT_EQ(entered + refused, 8000);
  EXPECT_GT(entered.load(), 0);
  EXPECT_EQ(l->GetOwnerThreadId(), 0u);
}

}  // namespace
