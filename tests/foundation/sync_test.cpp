#include "foundation/consistency_check.h"
#include "foundation/platform_exceptions.h"
#include "foundation/qrllSync.h"
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>
#include <utility>
#include <vector>
#include <gtest/gtest.h>

using namespace qr;

// ---- padlock

TEST(Padlock, IsReentrantAndExclusive) {
  for (bool spin : {false, true}) {
    qrOwned<TqrPadlock> lock(create<TqrPadlock>(spin));
    int counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) {
          PadlockGuard outer(*lock);
          PadlockGuard inner(*lock);  // the holder may lock again
          ++counter;
        }
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 8000) << spin;
  }
}

// Threads asleep on a held padlock are woken one after another: a lost
// wake-up would leave one asleep for good and the run would hang.
TEST(Padlock, SleepersAreWokenOneAfterAnother) {
  qrOwned<TqrPadlock> lock(create<TqrPadlock>(false));
  lock->Lock();
  std::atomic<int> inside{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&] {
      PadlockGuard g(*lock);
      inside.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(inside.load(), 0);
  lock->Unlock();
  for (auto& t : threads) t.join();
  EXPECT_EQ(inside.load(), 3);
  EXPECT_FALSE(lock->HeldByCurrentThread());
}

TEST(Padlock, UnlockByANonHolderFailsTheCheck) {
  TqrPadlock* lock = create<TqrPadlock>();
  EXPECT_THROW(lock->Unlock(), EAssertionFailed);
  lock->Lock();
  std::thread([&] { EXPECT_THROW(lock->Unlock(), EAssertionFailed); }).join();
  // Destroying a held padlock is refused; the padlock stays usable.
  TqrPadlock* var = lock;
  EXPECT_THROW(qrFreeAndNil(var), EAssertionFailed);
  lock->Unlock();
  qrFreeAndNil(lock);
}

// Shared holds run together; Lock waits until the last one has left, and
// while a thread holds (or has begun to take) the padlock no shared hold is
// granted, its holder's included.
TEST(Padlock, SharedHoldsRunTogetherAndKeepLockOutUntilTheyLeave) {
  // Counted on one line, and striped over a line per reader slot.
  for (auto [spin, shares] : {std::pair{false, TqrPadlock::Shares::Counted}, std::pair{true, TqrPadlock::Shares::Counted},
                              std::pair{false, TqrPadlock::Shares::Striped}, std::pair{true, TqrPadlock::Shares::Striped}}) {
    SCOPED_TRACE(testing::Message() << spin << (shares == TqrPadlock::Shares::Striped ? " striped" : " counted"));
    qrOwned<TqrPadlock> lock(create<TqrPadlock>(TqrLockLevel::Unranked, spin, shares));
    ASSERT_TRUE(lock->TryLockShared());
    bool second = false;
    std::thread([&] {
      second = lock->TryLockShared();
      if (second) lock->UnlockShared();
    }).join();
    EXPECT_TRUE(second) << "a second reader was refused beside the first";
    ASSERT_TRUE(lock->TryLockShared());  // this thread twice: two holds
    std::atomic<bool> locked{false}, release{false};
    std::thread writer([&] {
      PadlockGuard g(*lock);
      locked = true;
      EXPECT_FALSE(lock->TryLockShared()) << "the holder got a shared hold of its own padlock";
      while (!release.load()) std::this_thread::yield();
    });
    // Once the writer has taken the padlock and waits for the readers, a new
    // reader is refused (polled: when the writer's thread gets there is the
    // scheduler's choice; a minute is thousands of times a loaded machine's).
    const auto refused = [&] {
      bool got = false;
      std::thread([&] {
        got = lock->TryLockShared();
        if (got) lock->UnlockShared();
      }).join();
      return !got;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!refused() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(refused()) << "a new reader was let in beside a waiting Lock";
    EXPECT_FALSE(locked.load()) << "Lock went past two shared holds";
    lock->UnlockShared();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(locked.load()) << "Lock went past one shared hold";
    lock->UnlockShared();
    while (!locked.load()) std::this_thread::yield();
    std::thread([&] { EXPECT_FALSE(lock->TryLockSharedSpinning()); }).join();
    release = true;
    writer.join();
    EXPECT_TRUE(lock->TryLockShared());
    lock->UnlockShared();
  }
}

// Writers change two counters under Lock, readers under shared holds (or
// Lock when refused) find them equal; every change is counted once.  The
// writers start once a reader has held it shared, and let go between
// changes, so that readers come in between them on a loaded machine too.
TEST(Padlock, SharedReadersNeverSeeAWriterHalfWay) {
  // Counted on one line, and striped over a line per reader slot.
  for (auto [spin, shares] : {std::pair{false, TqrPadlock::Shares::Counted}, std::pair{true, TqrPadlock::Shares::Counted},
                              std::pair{false, TqrPadlock::Shares::Striped}, std::pair{true, TqrPadlock::Shares::Striped}}) {
    SCOPED_TRACE(testing::Message() << spin << (shares == TqrPadlock::Shares::Striped ? " striped" : " counted"));
    qrOwned<TqrPadlock> lock(create<TqrPadlock>(TqrLockLevel::Unranked, spin, shares));
    int64_t a = 0, b = 0;
    std::atomic<int64_t> torn{0}, sharedReads{0};
    std::atomic<int> writersLeft{2};
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w)
      threads.emplace_back([&] {
        while (sharedReads.load() == 0) std::this_thread::yield();
        for (int i = 0; i < 3000; ++i) {
          {
            PadlockGuard g(*lock);
            ++a;
            std::atomic_signal_fence(std::memory_order_seq_cst);
            ++b;
          }
          std::this_thread::yield();
        }
        writersLeft.fetch_sub(1);
      });
    for (int r = 0; r < 4; ++r)
      threads.emplace_back([&] {
        while (writersLeft.load() > 0) {
          if (lock->TryLockSharedSpinning()) {
            if (a != b) torn.fetch_add(1);
            sharedReads.fetch_add(1);
            lock->UnlockShared();
          } else {
            PadlockGuard g(*lock);
            if (a != b) torn.fetch_add(1);
          }
        }
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(a, 6000);
    EXPECT_EQ(b, 6000);
    EXPECT_GT(sharedReads.load(), 0);
  }
}

TEST(Padlock, LazyLockPublishesOnePadlock) {
  for (int round = 0; round < 50; ++round) {
    std::atomic<TqrPadlock*> var{nullptr};
    std::atomic<int> inside{0}, maxInside{0};
    std::atomic<bool> go{false};
    auto body = [&] {
      while (!go.load()) {
      }
      TqrPadlock::LazyLock(var);
      int n = inside.fetch_add(1) + 1;
      int m = maxInside.load();
      while (n > m && !maxInside.compare_exchange_weak(m, n)) {
      }
      std::this_thread::yield();
      inside.fetch_sub(1);
      var.load()->Unlock();
    };
    std::thread a(body), b(body);
    go = true;
    a.join();
    b.join();
    ASSERT_NE(var.load(), nullptr);
    EXPECT_EQ(maxInside.load(), 1);  // the loser waited on the published padlock
    qrFreeAndNil(var);
  }
}

// ---- events

TEST(Event, WaitTimesOutWith258AndWaitForRaises15461) {
  qrOwned<TqrEvent> e(create<TqrEvent>());
  EXPECT_EQ(e->Wait(10), WAIT_TIMEOUT);
  try {
    e->WaitFor(10);
    FAIL() << "no time-out";
  } catch (const EqrSyncException& x) {
    EXPECT_EQ(x.ErrorCode, 15461);
    EXPECT_EQ(x.Message(), "QuarlDB: The operation could not be completed in the allotted time. [$3C65/15461]");
  }
}

TEST(Event, SignalBeforeWaitReleasesExactlyOneWait) {
  qrOwned<TqrEvent> e(create<TqrEvent>());
  e->Signal();
  EXPECT_EQ(e->Wait(0), WAIT_OBJECT_0);  // 0: no limit
  EXPECT_EQ(e->Wait(5), WAIT_TIMEOUT);
  e->Signal();
  EXPECT_EQ(e->WaitFor(0), 0);
}

TEST(Event, SignalReleasesAWaitingThread) {
  qrOwned<TqrEvent> e(create<TqrEvent>());
  std::atomic<bool> released{false};
  std::thread waiter([&] {
    e->WaitFor(0);
    released = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  e->Signal();
  waiter.join();
  EXPECT_TRUE(released);
}

TEST(Event, EachSignalReleasesItsOwnWaiter) {
  // Two signals given before either released thread runs release both.
  qrOwned<TqrEvent> e(create<TqrEvent>());
  uint32_t results[2] = {WAIT_FAILED, WAIT_FAILED};
  std::thread a([&] { results[0] = e->Wait(5000); }), b([&] { results[1] = e->Wait(5000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  e->Signal();
  e->Signal();
  a.join();
  b.join();
  EXPECT_EQ(results[0], WAIT_OBJECT_0);
  EXPECT_EQ(results[1], WAIT_OBJECT_0);
  EXPECT_EQ(e->Wait(1), WAIT_TIMEOUT);  // nothing left over
}

TEST(Event, HandleFromThePoolIsUnsignalled) {
  ASSERT_NE(qrGlobalEventPool(), nullptr);
  OsEvent* handle;
  {
    qrOwned<TqrEvent> e(create<TqrEvent>());
    handle = e->Handle();
    e->Signal();  // returned signalled
  }
  // The handle just returned is on top of the pool.
  qrOwned<TqrEvent> again(create<TqrEvent>());
  EXPECT_EQ(again->Handle(), handle);
  EXPECT_EQ(again->Wait(5), WAIT_TIMEOUT);
}

namespace {
void* RefuseAllocate(size_t) { return nullptr; }
}  // namespace

TEST(Event, FailedWaitRaisesTheOperatingSystemError) {
  // Without a pool and without memory the event gets no handle (creation
  // failures are not checked); waiting on it then fails.
  qrSyncModuleStop();
  TqrMemoryOperations ops = qrMemoryOperations();
  ops.Allocate = RefuseAllocate;
  TqrMemoryOperations saved = qrSetMemoryOperations(ops);
  TqrEvent* e = new (std::malloc(sizeof(TqrEvent))) TqrEvent();
  qrSetMemoryOperations(saved);
  EXPECT_EQ(e->Handle(), nullptr);
  EXPECT_EQ(e->Wait(10), WAIT_FAILED);
  try {
    e->WaitFor(10);
    FAIL() << "no failure";
  } catch (const EqrSyncException& x) {
    EXPECT_EQ(x.ErrorCode, 11047);
    EXPECT_EQ(x.Details.Values("Action"), "calling WaitForSingleObject");
    EXPECT_EQ(x.OSError, EINVAL);
  }
  e->~TqrEvent();
  std::free(e);
  qrSyncModuleStart();
  EXPECT_NE(qrGlobalEventPool(), nullptr);
}

TEST(EventPool, KeepsEveryReturnedHandleAndClosesThemAtTheEnd) {
  qrOwned<TqrEventPool> pool(create<TqrEventPool>(3, 2));
  EXPECT_EQ(pool->Count(), 3);
  std::vector<OsEvent*> taken;
  for (int i = 0; i < 5; ++i) taken.push_back(pool->Get());  // two made anew
  EXPECT_EQ(pool->Count(), 0);
  std::set<OsEvent*> distinct(taken.begin(), taken.end());
  EXPECT_EQ(distinct.size(), 5u);
  for (OsEvent* h : taken) pool->Put(h);
  EXPECT_EQ(pool->Count(), 5);  // above the retain count, still all kept
  pool->Trim();
  EXPECT_EQ(pool->Count(), 2);
}

TEST(EventPool, GlobalPoolKeepsMoreThanItsRetainCount) {
  TqrEventPool* pool = qrGlobalEventPool();
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->RetainCount(), 2500);
  const int before = pool->Count();
  std::vector<OsEvent*> extra;
  for (int i = 0; i < 2600; ++i) extra.push_back(qrCreateEvent(false, false));
  for (OsEvent* h : extra) pool->Put(h);
  EXPECT_EQ(pool->Count(), before + 2600);
  for (size_t i = 0; i < extra.size(); ++i) qrCloseEvent(pool->Get());
  EXPECT_EQ(pool->Count(), before);
}

// ---- lock-free stack

namespace {
// Counts node-page allocations from the block pools.
struct PageCounter {
  static inline int pages = 0;
  static inline bool refuse = false;
  static inline TqrMemoryOperations underlying{};  // the table in use before
  static void* Alloc(TqrBlockPoolHandle pool) {
    if (refuse) return nullptr;
    ++pages;
    return underlying.BlockPoolCommittedAlloc(pool);
  }
};
}  // namespace

TEST(ThreadSafeStack, AddsAPageWhenTheNodesRunOut) {
  TqrMemoryOperations ops = PageCounter::underlying = qrMemoryOperations();
  ops.BlockPoolCommittedAlloc = PageCounter::Alloc;
  TqrMemoryOperations saved = qrSetMemoryOperations(ops);
  PageCounter::pages = 0;
  {
    qrOwned<TqrThreadSafeStack> s(create<TqrThreadSafeStack>());
    EXPECT_EQ(PageCounter::pages, 1);
    for (intptr_t i = 1; i <= TqrThreadSafeStack::NodesPerPage; ++i) s->Push(reinterpret_cast<void*>(i));
    EXPECT_EQ(PageCounter::pages, 1);
    PageCounter::refuse = true;  // no second page: the push fails, nothing changes
    EXPECT_THROW(s->Push(reinterpret_cast<void*>(intptr_t{9999})), EOutOfMemory);
    PageCounter::refuse = false;
    EXPECT_EQ(s->Count(), TqrThreadSafeStack::NodesPerPage);
    s->Push(reinterpret_cast<void*>(intptr_t{9999}));
    EXPECT_EQ(PageCounter::pages, 2);
    EXPECT_EQ(s->Pop(), reinterpret_cast<void*>(intptr_t{9999}));
    for (intptr_t i = TqrThreadSafeStack::NodesPerPage; i >= 1; --i) ASSERT_EQ(s->Pop(), reinterpret_cast<void*>(i));
    EXPECT_EQ(s->Count(), 0);
    EXPECT_EQ(s->Pop(), nullptr);
    EXPECT_EQ(s->Count(), 0);
    // The pages stay: pushing again allocates nothing.
    for (intptr_t i = 1; i <= TqrThreadSafeStack::NodesPerPage + 1; ++i) s->Push(reinterpret_cast<void*>(i));
    EXPECT_EQ(PageCounter::pages, 2);
  }
  qrSetMemoryOperations(saved);
}

TEST(ThreadSafeStack, EightThreadsPushAndPopEveryValueOnce) {
  constexpr int kThreads = 8, kPerThread = 3000;
  qrOwned<TqrThreadSafeStack> s(create<TqrThreadSafeStack>());
  std::vector<std::vector<intptr_t>> popped(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        s->Push(reinterpret_cast<void*>(intptr_t{t} * kPerThread + i + 1));
        if (i % 2)
          if (void* v = s->Pop()) popped[t].push_back(reinterpret_cast<intptr_t>(v));
      }
    });
  for (auto& t : threads) t.join();
  std::vector<int> seen(kThreads * kPerThread + 1);
  for (auto& list : popped)
    for (intptr_t v : list) ++seen[v];
  while (void* v = s->Pop()) ++seen[reinterpret_cast<intptr_t>(v)];
  for (size_t v = 1; v < seen.size(); ++v) ASSERT_EQ(seen[v], 1) << v;
  EXPECT_EQ(s->Count(), 0);
}

// ---- per-thread callback

namespace {
void Bump(void* data) { ++*static_cast<int*>(data); }
}  // namespace

TEST(ThreadCallback, SlotRulesAndCalls) {
  int calls = 0;
  qrCallThreadCallback();  // empty: nothing
  qrSetThreadCallback({Bump, &calls});
  EXPECT_THROW(qrSetThreadCallback({Bump, &calls}), EAssertionFailed);
  qrCallThreadCallback();
  std::thread([] { qrCallThreadCallback(); }).join();  // per thread
  EXPECT_EQ(calls, 1);
  qrClearThreadCallback();
  EXPECT_THROW(qrClearThreadCallback(), EAssertionFailed);
  EXPECT_THROW(qrSetThreadCallback({Bump, nullptr}), EAssertionFailed);
  qrCallThreadCallback();
  EXPECT_EQ(calls, 1);
}
