#include "foundation/consistency_check.h"
#include "foundation/qrllSyncPortal.h"
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>
#include <gtest/gtest.h>

using namespace qr;
using namespace std::chrono_literals;

namespace {
using Portal = qrOwned<TqrInternalReadWritePortal>;
Portal NewPortal() { return Portal(create<TqrInternalReadWritePortal>()); }

// Spins until done() holds (bounded: fails the test after 60 s, thousands of
// times what it takes on a loaded machine).
template <typename Done>
void AwaitTrue(Done done) {
  auto until = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::yield();
  }
}
void AwaitFlag(const std::atomic<bool>& flag) {
  AwaitTrue([&] { return flag.load(); });
}
// Until `threads` threads are held up inside the portal.
void AwaitWaiting(TqrInternalReadWritePortal& portal, int threads) {
  AwaitTrue([&] { return portal.Waiting() >= threads; });
}
}  // namespace

TEST(ThreadStates, BucketAndRecordReuse) {
  EXPECT_EQ(TqrThreadStates::BucketOf(0x1234), (0x34 ^ 0x12) & 15);
  EXPECT_EQ(TqrThreadStates::BucketOf(0xABCD00FF), (0xFF ^ 0x00) & 15);
  qrOwned<TqrThreadStates> states(create<TqrThreadStates>());
  auto* s = states->GetState();
  EXPECT_EQ(states->GetState(), s);
  states->ReleaseState(s);
  EXPECT_EQ(s->ThreadID.load(), 0u);
  EXPECT_EQ(s->Claimed.load(), 0u);
  EXPECT_EQ(states->GetState(), s);  // the free record is claimed again
}

TEST(Portal, CounterSequence) {
  Portal p = NewPortal();
  EXPECT_EQ(p->Counter(), 65535);
  // Nested reads change the counter once.
  p->BeginRead();
  EXPECT_EQ(p->Counter(), 65534);
  p->BeginRead();
  EXPECT_EQ(p->Counter(), 65534);
  p->EndRead();
  p->EndRead();
  EXPECT_EQ(p->Counter(), 65535);

  // Write on a free portal; a nested write only counts.
  EXPECT_TRUE(p->BeginWrite());
  EXPECT_EQ(p->Counter(), 0);
  EXPECT_TRUE(p->BeginWrite());
  EXPECT_EQ(p->WriterCount(), 2);
  EXPECT_EQ(p->Counter(), 0);
  p->BeginRead();  // a read inside the write does not touch the counter
  EXPECT_EQ(p->Counter(), 0);
  p->EndRead();
  p->EndWrite();
  EXPECT_EQ(p->Counter(), 0);
  p->EndWrite();
  EXPECT_EQ(p->Counter(), 65535);
  EXPECT_EQ(p->WriterID(), 0u);

  // Read, then write: -1 while writing, 65534 after, 65535 after the read.
  p->BeginRead();
  EXPECT_TRUE(p->BeginWrite());
  EXPECT_EQ(p->Counter(), -1);
  p->EndWrite();
  EXPECT_EQ(p->Counter(), 65534);
  p->EndRead();
  EXPECT_EQ(p->Counter(), 65535);
  EXPECT_EQ(p->Generation(), 2u);
}

TEST(Portal, ReadEndedInsideTheSameThreadsWriteGivesItsUnitBack) {
  Portal p = NewPortal();
  // Read, write, end the read inside the write, end the write.
  p->BeginRead();
  EXPECT_TRUE(p->BeginWrite());
  EXPECT_EQ(p->Counter(), -1);
  p->EndRead();
  EXPECT_EQ(p->Counter(), 0);
  p->EndWrite();
  EXPECT_EQ(p->Counter(), 65535);

  // The same with nested reads: only the outermost read holds a unit, and a
  // read begun inside the write holds none.
  p->BeginRead();
  p->BeginRead();
  EXPECT_TRUE(p->BeginWrite());
  p->EndRead();
  EXPECT_EQ(p->Counter(), -1);
  p->EndRead();
  EXPECT_EQ(p->Counter(), 0);
  p->BeginRead();
  p->EndRead();
  EXPECT_EQ(p->Counter(), 0);
  p->EndWrite();
  EXPECT_EQ(p->Counter(), 65535);

  // A writer of another thread gets in afterwards.
  std::atomic<bool> wrote{false};
  std::thread other([&] {
    EXPECT_TRUE(p->BeginWrite());
    wrote = true;
    p->EndWrite();
  });
  AwaitFlag(wrote);
  other.join();
  EXPECT_EQ(p->Counter(), 65535);
}

TEST(Portal, EndWriteByANonWriterFailsTheCheck) {
  Portal p = NewPortal();
  EXPECT_THROW(p->EndWrite(), EAssertionFailed);
  p->BeginWrite();
  std::thread([&] { EXPECT_THROW(p->EndWrite(), EAssertionFailed); }).join();
  p->EndWrite();
}

TEST(Portal, UpgradingReaderWaitsForTheOtherReader) {
  Portal p = NewPortal();
  std::atomic<bool> otherReads{false}, releaseOther{false}, wrote{false};
  std::thread other([&] {
    p->BeginRead();
    otherReads = true;
    AwaitFlag(releaseOther);
    p->EndRead();
  });
  AwaitFlag(otherReads);
  p->BeginRead();
  EXPECT_EQ(p->Counter(), 65533);
  std::thread upgrade([&] {
    // Runs on its own thread, reading and then writing.
    p->BeginRead();
    EXPECT_TRUE(p->BeginWrite());
    wrote = true;
    EXPECT_EQ(p->Counter(), -1);
    p->EndWrite();
    p->EndRead();
  });
  AwaitWaiting(*p, 1);  // the upgrade waits for both reads
  EXPECT_FALSE(wrote.load());
  p->EndRead();  // main's read gone; the other reader still holds its read
  EXPECT_EQ(p->Waiting(), 1);  // one of two readers leaving lets no writer in
  EXPECT_FALSE(wrote.load());
  releaseOther = true;
  upgrade.join();
  other.join();
  EXPECT_TRUE(wrote.load());
  EXPECT_EQ(p->Counter(), 65535);
}

TEST(Portal, SecondWriterLearnsThatAnotherGotInFirst) {
  Portal p = NewPortal();
  p->BeginRead();  // keeps both writers waiting
  std::atomic<bool> results[2] = {false, false};
  std::vector<std::thread> writers;
  for (int i = 0; i < 2; ++i)
    writers.emplace_back([&, i] {
      results[i] = p->BeginWrite();
      p->EndWrite();
    });
  AwaitWaiting(*p, 2);  // both are inside BeginWrite, past their start
  p->EndRead();
  for (auto& w : writers) w.join();
  EXPECT_NE(results[0].load(), results[1].load());  // one true, one false
  EXPECT_EQ(p->Generation(), 2u);
}

TEST(Portal, WaitingWriterBlocksNewReadersButNotNestedOnes) {
  Portal p = NewPortal();
  std::atomic<bool> writing{false}, wrote{false}, newReaderIn{false}, newReaderSawWrite{false};
  p->BeginRead();
  std::thread writer([&] {
    p->BeginWrite();
    writing = true;
    wrote = true;
    p->EndWrite();
  });
  AwaitWaiting(*p, 1);  // the writer waits for main's read
  EXPECT_FALSE(writing.load());
  p->BeginRead();  // nested: not blocked behind the waiting writer
  p->EndRead();
  std::thread reader([&] {
    p->BeginRead();
    newReaderIn = true;
    newReaderSawWrite = wrote.load();
    p->EndRead();
  });
  AwaitWaiting(*p, 2);
  EXPECT_FALSE(newReaderIn.load());  // a new outermost read waits
  p->EndRead();
  writer.join();
  reader.join();
  EXPECT_TRUE(newReaderSawWrite.load());
  EXPECT_EQ(p->Counter(), 65535);
}

TEST(Portal, LazyBeginReadLeavesOnePortalReadByBoth) {
  for (int round = 0; round < 20; ++round) {
    std::atomic<TqrInternalReadWritePortal*> var{nullptr};
    std::atomic<int> reading{0};
    std::atomic<bool> go{false}, done{false};
    auto body = [&] {
      while (!go.load()) {
      }
      TqrInternalReadWritePortal::LazyBeginRead(var);
      reading.fetch_add(1);
      AwaitFlag(done);
      var.load()->EndRead();
    };
    std::thread a(body), b(body);
    go = true;
    while (reading.load() < 2) std::this_thread::yield();
    ASSERT_NE(var.load(), nullptr);
    EXPECT_EQ(var.load()->Counter(), 65533);
    done = true;
    a.join();
    b.join();
    EXPECT_EQ(var.load()->Counter(), 65535);
    qrFreeAndNil(var);
  }
}

TEST(Portal, MixedNestedReadersAndWritersStayExclusive) {
  Portal p = NewPortal();
  std::atomic<int> readers{0}, writers{0};
  std::atomic<bool> violated{false};
  int shared = 0;  // written only under the write side
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < 1500; ++i) {
        switch (rng() % 4) {
          case 0: {  // read, nested read
            PortalReadGuard r(*p);
            readers.fetch_add(1);
            if (writers.load() != 0) violated = true;
            {
              PortalReadGuard nested(*p);
              (void)shared;
            }
            readers.fetch_sub(1);
            break;
          }
          case 1: {  // write, nested write with a read inside
            PortalWriteGuard w(*p);
            if (writers.fetch_add(1) != 0 || readers.load() != 0) violated = true;
            {
              PortalWriteGuard nested(*p);
              PortalReadGuard r(*p);
              ++shared;
            }
            writers.fetch_sub(1);
            break;
          }
          case 2: {  // read, then upgrade
            PortalReadGuard r(*p);
            PortalWriteGuard w(*p);
            if (writers.fetch_add(1) != 0 || readers.load() != 0) violated = true;
            ++shared;
            writers.fetch_sub(1);
            break;
          }
          default: {
            PortalReadGuard r(*p);
            (void)shared;
          }
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(violated.load());
  EXPECT_EQ(p->Counter(), 65535);
}

TEST(Portal, CompetingWritersNeverStall) {
  // Writers that undo their attempts at the same moment: the last undo frees
  // the portal and must retry rather than wait for a signal.
  Portal p = NewPortal();
  int shared = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 3000; ++i) {
        PortalWriteGuard w(*p);
        ++shared;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared, 12000);
  EXPECT_EQ(p->Generation(), 12000u);
  EXPECT_EQ(p->Counter(), 65535);
}

TEST(Portal, DestroyWaitsForTheLastReader) {
  TqrInternalReadWritePortal* p = create<TqrInternalReadWritePortal>();
  std::atomic<bool> reading{false}, ended{false};
  std::thread reader([&, portal = p] {
    portal->BeginRead();
    reading = true;
    AwaitWaiting(*portal, 1);  // the destruction has begun and waits
    ended = true;
    portal->EndRead();
  });
  AwaitFlag(reading);
  qrFreeAndNil(p);
  EXPECT_TRUE(ended.load());
  reader.join();
}
