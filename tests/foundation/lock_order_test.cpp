#include "foundation/lock_order.h"
#include "foundation/consistency_check.h"
#include "foundation/lock_levels.h"
#include "foundation/qrllSync.h"
#include <atomic>
#include <string>
#include <thread>
#include <vector>
#include <gtest/gtest.h>

using namespace qr;

namespace {

constexpr TqrLockLevel kLow = TqrLockLevel::BufferManager;
constexpr TqrLockLevel kHigh = TqrLockLevel::SystemFile;

// Runs body on a thread of its own, so the held-lock stack starts empty and
// whatever the body leaves on it goes with the thread.
template <class F>
void OnFreshThread(F body) {
  std::thread(body).join();
}

}  // namespace

// ---- the held-lock stack itself (compiled into every build)

TEST(LockOrderStack, AcceptsRisingLevelsAndRefusesEqualOrLowerOnes) {
  struct Step {
    const char* what;
    std::vector<TqrLockLevel> held;
    TqrLockLevel next;
    bool allowed;
  };
  const std::vector<Step> steps = {
      {"nothing held", {}, kLow, true},
      {"higher", {kLow}, kHigh, true},
      {"lower", {kHigh}, kLow, false},
      {"same level, another padlock", {kLow}, kLow, false},
      {"below the highest of two", {TqrLockLevel::EngineSessions, kHigh}, kLow, false},
      {"unranked under ranked", {kHigh}, TqrLockLevel::Unranked, true},
  };
  for (const Step& s : steps) {
    OnFreshThread([&] {
      int locks[8];
      for (size_t i = 0; i < s.held.size(); ++i) {
        qrCheckLockOrder(&locks[i], s.held[i]);
        qrPushHeldLock(&locks[i], s.held[i]);
      }
      int next = 0;
      if (s.allowed) {
        EXPECT_NO_THROW(qrCheckLockOrder(&next, s.next)) << s.what;
      } else {
        EXPECT_THROW(qrCheckLockOrder(&next, s.next), ELockOrderError) << s.what;
      }
      // A padlock already held passes whatever else is held (re-entry).
      if (!s.held.empty()) {
        EXPECT_NO_THROW(qrCheckLockOrder(&locks[0], s.held[0])) << s.what;
      }
      for (size_t i = s.held.size(); i-- > 0;) qrPopHeldLock(&locks[i], s.held[i]);
      EXPECT_EQ(qrHeldLockCount(), 0u) << s.what;
    });
  }
}

TEST(LockOrderStack, ReleasesInAnyOrderAndCountsPastItsRoom) {
  OnFreshThread([] {
    int a = 0, b = 0;
    qrPushHeldLock(&a, kLow);
    qrPushHeldLock(&b, kHigh);
    qrPopHeldLock(&a, kLow);  // the lower one first
    EXPECT_EQ(qrHighestHeldLevel(), kHigh);
    EXPECT_THROW(qrCheckLockOrder(&a, kLow), ELockOrderError);
    qrPopHeldLock(&b, kHigh);
    EXPECT_EQ(qrHighestHeldLevel(), TqrLockLevel::Unranked);
    EXPECT_NO_THROW(qrCheckLockOrder(&a, kLow));

    // Unranked padlocks are never recorded.
    qrPushHeldLock(&a, TqrLockLevel::Unranked);
    EXPECT_EQ(qrHeldLockCount(), 0u);

    std::vector<int> many(kHeldLockRoom + 3);
    for (size_t i = 0; i < many.size(); ++i) qrPushHeldLock(&many[i], static_cast<TqrLockLevel>(1000 + i));
    EXPECT_EQ(qrHeldLockCount(), many.size());
    for (size_t i = many.size(); i-- > 0;) qrPopHeldLock(&many[i], static_cast<TqrLockLevel>(1000 + i));
    EXPECT_EQ(qrHeldLockCount(), 0u);
  });
}

// Past its room, a padlock released out of order leaves no phantom behind:
// once all are released, nothing counts as held.
TEST(LockOrderStack, OutOfOrderReleasesPastTheRoomLeaveNothingHeld) {
  OnFreshThread([] {
    std::vector<int> many(kHeldLockRoom + 2);
    auto level = [](size_t i) { return static_cast<TqrLockLevel>(1000 + i); };
    for (size_t i = 0; i < many.size(); ++i) qrPushHeldLock(&many[i], level(i));
    qrPopHeldLock(&many[5], level(5));
    for (size_t i = many.size(); i-- > 0;)
      if (i != 5) qrPopHeldLock(&many[i], level(i));
    EXPECT_EQ(qrHeldLockCount(), 0u);
    EXPECT_EQ(qrHighestHeldLevel(), TqrLockLevel::Unranked);
    int low = 0;
    EXPECT_NO_THROW(qrCheckLockOrder(&low, kLow));
  });
}

// Commit gates: several of one level, taken in rising address order only.
TEST(LockOrderStack, ALevelOrderedByAddressTakesItsPadlocksInRisingAddressOrder) {
  constexpr TqrLockLevel kGate = TqrLockLevel::TableCommitGate;
  ASSERT_TRUE(qrLockLevelOrderedByAddress(kGate));
  ASSERT_FALSE(qrLockLevelOrderedByAddress(kLow));
  OnFreshThread([] {
    int gates[2] = {};  // only the addresses matter
    qrPushHeldLock(&gates[1], kGate);
    EXPECT_THROW(qrCheckLockOrder(&gates[0], kGate), ELockOrderError);
    qrPopHeldLock(&gates[1], kGate);
    qrPushHeldLock(&gates[0], kGate);
    EXPECT_NO_THROW(qrCheckLockOrder(&gates[1], kGate));
    // Rising addresses do not make other levels equal.
    int low[2] = {};
    qrPushHeldLock(&low[0], kLow);
    EXPECT_THROW(qrCheckLockOrder(&low[1], kLow), ELockOrderError);
    qrPopHeldLock(&low[0], kLow);
    qrPopHeldLock(&gates[0], kGate);
  });
}

// Inside a frame, padlocks are ordered against those taken in the frame only;
// when it ends, the order of those held before it holds again.
TEST(LockOrderStack, AnOrderFrameOrdersWhatIsTakenInsideItOnly) {
  OnFreshThread([] {
    int outer = 0, inner = 0, deeper = 0;
    qrPushHeldLock(&outer, kHigh);
    {
      TqrLockOrderFrame frame;
      EXPECT_NO_THROW(qrCheckLockOrder(&inner, kLow));  // below the outer padlock
      qrPushHeldLock(&inner, kLow);
      EXPECT_THROW(qrCheckLockOrder(&deeper, TqrLockLevel::EngineSessions), ELockOrderError);
      EXPECT_NO_THROW(qrCheckLockOrder(&outer, kHigh));  // re-entry of one held before
      qrPopHeldLock(&inner, kLow);
    }
    EXPECT_THROW(qrCheckLockOrder(&inner, kLow), ELockOrderError);
    // A padlock held before the frame and let go inside it leaves the frame's
    // own padlocks in order.
    {
      TqrLockOrderFrame frame;
      qrPushHeldLock(&inner, kLow);
      qrPopHeldLock(&outer, kHigh);
      EXPECT_THROW(qrCheckLockOrder(&deeper, TqrLockLevel::EngineSessions), ELockOrderError);
      qrPopHeldLock(&inner, kLow);
    }
    EXPECT_EQ(qrHeldLockCount(), 0u);
    EXPECT_NO_THROW(qrCheckLockOrder(&deeper, TqrLockLevel::EngineSessions));
  });
}

TEST(LockOrderStack, TheFailureIsAConsistencyCheckNamingBothLevels) {
  OnFreshThread([] {
    int a = 0, b = 0;
    qrPushHeldLock(&a, kHigh);
    try {
      qrCheckLockOrder(&b, kLow);
      ADD_FAILURE() << "no failure";
    } catch (const EAssertionFailed& e) {  // the consistency-check family
      const std::string text = e.what();
      EXPECT_NE(text.find("buffer manager (500)"), std::string::npos) << text;
      EXPECT_NE(text.find("system file (600)"), std::string::npos) << text;
    }
    qrPopHeldLock(&a, kHigh);
  });
}

// ---- padlocks (checks compiled in: debug and sanitizer builds)

TEST(LockOrder, TakingTwoPadlocksOutOfTheirTableOrderFails) {
  if (!qrLockChecks) GTEST_SKIP() << "lock checks are compiled out of this build";
  OnFreshThread([] {
    TqrPadlock bufferManager(TqrLockLevel::BufferManager), file(TqrLockLevel::SystemFile);
    {
      PadlockGuard first(bufferManager);
      PadlockGuard second(file);  // table order: allowed
      PadlockGuard again(bufferManager);  // re-entry, even above the file's level
    }
    {
      PadlockGuard first(file);
      EXPECT_THROW(PadlockGuard second(bufferManager), ELockOrderError);
      // Refused before waiting: the padlock was not taken.
      EXPECT_FALSE(bufferManager.HeldByCurrentThread());
    }
    // Both released: the order starts afresh.
    EXPECT_EQ(qrHeldLockCount(), 0u);
    PadlockGuard first(bufferManager);
  });
}

TEST(LockOrder, UnrankedPadlocksAreNotOrdered) {
  if (!qrLockChecks) GTEST_SKIP() << "lock checks are compiled out of this build";
  OnFreshThread([] {
    TqrPadlock ranked(TqrLockLevel::SystemFile), plain;
    PadlockGuard a(plain);
    PadlockGuard b(ranked);
    TqrPadlock other;
    PadlockGuard c(other);
    EXPECT_EQ(qrHeldLockCount(), 1u);
  });
}

TEST(LockOrder, HeldChecksFailWhereTheCallerBreaksTheContract) {
  if (!qrLockChecks) GTEST_SKIP() << "lock checks are compiled out of this build";
  OnFreshThread([] {
    TqrPadlock lock(TqrLockLevel::BufferManager);
    EXPECT_THROW(qrAssertHeld(lock), ELockOrderError);
    EXPECT_NO_THROW(qrAssertNotHeld(lock));
    EXPECT_NO_THROW(qrAssertNoPadlockHeld());
    PadlockGuard g(lock);
    EXPECT_NO_THROW(qrAssertHeld(lock));
    EXPECT_THROW(qrAssertNotHeld(lock), ELockOrderError);
    EXPECT_THROW(qrAssertNoPadlockHeld(), ELockOrderError);
    EXPECT_THROW(qrAssertNotHeldFrom(TqrLockLevel::TransactionManager), ELockOrderError);
    EXPECT_NO_THROW(qrAssertNotHeldFrom(TqrLockLevel::SystemFile));
    // Another thread's hold is not the caller's.
    std::thread([&] { EXPECT_THROW(qrAssertHeld(lock), ELockOrderError); }).join();
  });
}

TEST(LockOrder, LazyPadlocksCarryTheirLevel) {
  if (!qrLockChecks) GTEST_SKIP() << "lock checks are compiled out of this build";
  OnFreshThread([] {
    std::atomic<TqrPadlock*> slot{nullptr};
    TqrPadlock file(TqrLockLevel::SystemFile);
    {
      PadlockGuard g(file);
      EXPECT_THROW(TqrPadlock::LazyLock(slot, TqrLockLevel::BufferManager), ELockOrderError);
    }
    TqrPadlock::LazyLock(slot, TqrLockLevel::BufferManager);
    EXPECT_EQ(slot.load()->Level(), TqrLockLevel::BufferManager);
    slot.load()->Unlock();
    TqrPadlock* p = slot.exchange(nullptr);
    qrFreeAndNil(p);
  });
}
