// Table links: shared and exclusive use of a root table by transaction
// levels, the waiting queue, upgrades, and their release at commit and
// rollback.
#include "contract/qrsrTimeoutHandling.h"
#include "foundation/qrllErrors.h"
#include "server/lock_waits.h"
#include "server/server_transaction.h"
#include "storage/block_cache.h"
#include "storage/qrsrBufferManager.h"
#include <atomic>
#include <thread>
#include <gtest/gtest.h>

namespace qr::server_test {
namespace {

using Link = TqrServerTransactionLevelTableLink;

class TableLinks : public ::testing::Test {
 protected:
  void SetUp() override { qrSetThreadTimeout(0, true); }
  TqrServerTransaction* Begin(TqrObject* session, bool snapshot = false) {
    transactions.emplace_back(qr::create<TqrServerTransaction>(bm.get(), session, snapshot));
    return transactions.back().get();
  }
  qrOwned<TqrBufferManager> bm{qr::create<TqrBufferManager>()};
  // Two owning sessions (any objects: only their identity counts).
  qrOwned<TqrPadlock> sessionA{qr::create<TqrPadlock>()};
  qrOwned<TqrPadlock> sessionB{qr::create<TqrPadlock>()};
  // Tables outlive the transactions that link to them.
  TqrTableLinkLists table;
  TqrTableLinkLists second;
  std::vector<qrOwned<TqrServerTransaction>> transactions;
};

TEST_F(TableLinks, ExclusiveWaitsForSharedLinksAndIsGrantedWhenTheyCommit) {
  TqrServerTransaction* t1 = Begin(sessionA.get());
  TqrServerTransaction* t2 = Begin(sessionA.get());
  TqrServerTransaction* t3 = Begin(sessionB.get());
  Link* s1 = Link::Request(t1, &table, false);
  Link* s2 = Link::Request(t2, &table, false);
  EXPECT_EQ(s1->State, Link::Granted);
  EXPECT_EQ(s2->State, Link::Granted);
  Link* x = Link::Request(t3, &table, true);
  EXPECT_EQ(x->State, Link::Waiting);
  EXPECT_FALSE(x->FailureReason.empty());
  // A shared request passes the waiting exclusive one.
  TqrServerTransaction* t4 = Begin(sessionA.get());
  EXPECT_EQ(Link::Request(t4, &table, false)->State, Link::Granted);
  // Without a deadline a link that is not granted is not waited for.
  EXPECT_EQ(x->WaitForGrant(), qrErrLockTimeout);
  t1->Commit();
  t2->Commit();
  EXPECT_EQ(x->State, Link::Waiting);
  t4->Commit();
  EXPECT_EQ(x->State, Link::Granted);
  EXPECT_EQ(x->WaitForGrant(), 0);
  EXPECT_EQ(table.Granted(), std::vector<Link*>{x});
  t3->Commit();
  EXPECT_FALSE(table.HasLinks());
}

TEST_F(TableLinks, WaiterIsWokenByTheGrantBeforeItsDeadline) {
  TqrServerTransaction* holder = Begin(sessionA.get());
  TqrServerTransaction* waiter = Begin(sessionB.get());
  Link::Request(holder, &table, true);
  Link* w = Link::Request(waiter, &table, false);
  ASSERT_EQ(w->State, Link::Waiting);
  std::atomic<int32_t> result{-1};
  std::thread t([&] {
    qrSetThreadTimeout(10000, true);
    result = w->WaitForGrant();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  holder->Commit();
  t.join();
  EXPECT_EQ(result, 0);
  // With a short deadline an ungranted link times out.
  TqrServerTransaction* third = Begin(sessionA.get());
  Link* x = Link::Request(third, &table, true);
  ASSERT_EQ(x->State, Link::Waiting);
  qrSetThreadTimeout(50, true);
  EXPECT_EQ(x->WaitForGrant(), qrErrLockTimeout);
  qrSetThreadTimeout(0, true);
}

TEST_F(TableLinks, ExclusiveRequestFailsWhileTheSameSessionHoldsTheTable) {
  TqrServerTransaction* t1 = Begin(sessionA.get());
  TqrServerTransaction* t2 = Begin(sessionA.get());
  Link::Request(t1, &table, false);
  Link* x = Link::Request(t2, &table, true);
  EXPECT_EQ(x->State, Link::Failed);
  EXPECT_FALSE(x->FailureReason.empty());
  EXPECT_EQ(table.Waiting().size(), 0u);
}

TEST_F(TableLinks, UpgradeOfTheOnlySharedLinkIsGranted) {
  TqrServerTransaction* t = Begin(sessionA.get());
  Link* shared = Link::Request(t, &table, false);
  t->StartLevel();
  Link* up = Link::Request(t, &table, true, shared);
  EXPECT_EQ(up->State, Link::Granted);
  EXPECT_EQ(table.Granted(), std::vector<Link*>{up});
  // A second reader makes an upgrade wait as the pending one.
  TqrServerTransaction* other = Begin(sessionB.get());
  Link* mine = Link::Request(t, &second, false);
  Link::Request(other, &second, false);
  t->StartLevel();
  Link* pending = Link::Request(t, &second, true, mine);
  EXPECT_EQ(pending->State, Link::PendingUpgrade);
  EXPECT_EQ(second.Pending(), pending);
  other->Commit();
  EXPECT_EQ(pending->State, Link::Granted);
  EXPECT_EQ(second.Granted(), std::vector<Link*>{pending});
}

TEST_F(TableLinks, CommitOfAnInnerLevelMovesLinksOutRollbackRestoresTheUpgradedOne) {
  TqrServerTransaction* t = Begin(sessionA.get());
  Link* shared = Link::Request(t, &table, false);
  t->StartLevel();
  Link* up = Link::Request(t, &table, true, shared);
  ASSERT_EQ(up->State, Link::Granted);
  t->Rollback();  // the inner level goes: the shared link holds the table again
  EXPECT_EQ(table.Granted(), std::vector<Link*>{shared});
  EXPECT_FALSE(shared->Exclusive);
  t->StartLevel();
  up = Link::Request(t, &table, true, shared);
  t->Commit();  // the inner level's upgrade replaces the outer link
  ASSERT_EQ(t->Innermost()->Links, std::vector<Link*>{up});
  EXPECT_EQ(up->Level, t->Innermost());
  EXPECT_EQ(table.Granted(), std::vector<Link*>{up});
  t->Commit();
  EXPECT_FALSE(table.HasLinks());
}

TEST_F(TableLinks, RollingBackANestingCountMakesTheLevelsCommitFail) {
  TqrServerTransaction* t = Begin(sessionA.get());
  t->MakeLevelJoinable();
  t->StartLevel();  // joins: a nesting count
  EXPECT_EQ(t->Innermost()->NestingCount, 1u);
  t->Rollback();
  EXPECT_EQ(t->GetStateError(), qrErrTransactionCorrupt);
  EXPECT_THROW(t->Commit(), EqrBaseException);
  t->Rollback();
  EXPECT_EQ(t->LevelCount(), 0u);
}

TEST_F(TableLinks, SnapshotReadersNeverQueue) {
  TqrServerTransaction* writer = Begin(sessionA.get());
  Link::Request(writer, &table, true);
  TqrServerTransaction* reader = Begin(sessionB.get(), true);
  Link* s = Link::Request(reader, &table, false);
  EXPECT_EQ(s->State, Link::Granted);
  EXPECT_TRUE(s->Snapshot);
  EXPECT_EQ(table.Snapshots(), std::vector<Link*>{s});
  reader->Commit();
  EXPECT_TRUE(table.Snapshots().empty());
}

TEST_F(TableLinks, ManyThreadsTakeAndReleaseOneTable) {
  std::vector<std::thread> threads;
  std::atomic<int> holders{0}, overlap{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      qrOwned<TqrPadlock> session(qr::create<TqrPadlock>());
      for (int round = 0; round < 50; ++round) {
        qrSetThreadTimeout(5000, true);
        qrOwned<TqrServerTransaction> t(qr::create<TqrServerTransaction>(bm.get(), session.get(), false));
        Link* l = Link::Request(t.get(), &table, (round + i) % 2 == 0);
        if (l->WaitForGrant() == 0 && l->Exclusive) {
          if (holders.fetch_add(1) != 0) overlap.fetch_add(1);
          holders.fetch_sub(1);
        }
        t->Commit();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlap, 0);
  EXPECT_FALSE(table.HasLinks());
}

// Shared requests queued while a writer held the table go on together when
// it leaves, even past an exclusive request queued between them: otherwise
// the later reader waits for a request that may give up without waking it.
TEST_F(TableLinks, SharedWaitersBehindABlockedExclusiveAreGrantedAndAGiveUpWakesTheQueue) {
  qrOwned<TqrPadlock> sessionC{qr::create<TqrPadlock>()};
  qrOwned<TqrPadlock> sessionD{qr::create<TqrPadlock>()};
  TqrServerTransaction* writer = Begin(sessionA.get());
  TqrServerTransaction* r1 = Begin(sessionB.get());
  TqrServerTransaction* x1 = Begin(sessionC.get());
  TqrServerTransaction* r2 = Begin(sessionD.get());
  ASSERT_EQ(Link::Request(writer, &table, true)->State, Link::Granted);
  Link* s1 = Link::Request(r1, &table, false);
  Link* x = Link::Request(x1, &table, true);
  Link* s2 = Link::Request(r2, &table, false);
  ASSERT_EQ(table.Waiting(), (std::vector<Link*>{s1, x, s2}));
  writer->Commit();
  EXPECT_EQ(s1->State, Link::Granted);
  EXPECT_EQ(x->State, Link::Waiting);
  EXPECT_EQ(s2->State, Link::Granted);

  // The exclusive request gives up (freed after its time-out, as a cursor
  // does); the readers then leave and the table is free again.
  qr::free(x);
  r1->Commit();
  r2->Commit();
  EXPECT_FALSE(table.HasLinks());
}

// Waits registered across tables and across the two lock managers: the wait
// that would close a cycle is the one refused, and a wait that only queues
// behind others who do not wait for it is not.
TEST_F(TableLinks, AWaitClosingACycleOfTransactionsIsRefusedAndOnlyThatOne) {
  using Kind = TqrLockWaitKind;
  qrOwned<TqrPadlock> sessionC{qr::create<TqrPadlock>()};
  TqrServerTransaction* t1 = Begin(sessionA.get());
  TqrServerTransaction* t2 = Begin(sessionB.get());
  TqrServerTransaction* t3 = Begin(sessionC.get());

  // Opposite orders over two tables: t1 holds `table` and waits for
  // `second`, which t2 holds; t2 then asking for `table` closes the cycle.
  ASSERT_EQ(Link::Request(t1, &table, true)->State, Link::Granted);
  ASSERT_EQ(Link::Request(t2, &second, true)->State, Link::Granted);
  ASSERT_EQ(Link::Request(t1, &second, true)->State, Link::Waiting);
  {
    TqrLockWait w1(t1, &second, Kind::ExclusiveLink);
    EXPECT_FALSE(w1.Deadlocked());
    // A third transaction queueing for `second` waits for t2 only: no cycle.
    ASSERT_EQ(Link::Request(t3, &second, false)->State, Link::Waiting);
    TqrLockWait w3(t3, &second, Kind::SharedLink);
    EXPECT_FALSE(w3.Deadlocked());
    ASSERT_EQ(Link::Request(t2, &table, false)->State, Link::Waiting);
    TqrLockWait w2(t2, &table, Kind::SharedLink);
    EXPECT_TRUE(w2.Deadlocked());
  }
  // Once the refused side's wait is gone the same wait of another is clean.
  {
    TqrLockWait w1(t1, &second, Kind::ExclusiveLink);
    EXPECT_FALSE(w1.Deadlocked());
  }

  // Three tables in a ring: each wait alone is clean until the last.
  TqrServerTransaction* a = Begin(sessionA.get());
  TqrServerTransaction* b = Begin(sessionB.get());
  TqrServerTransaction* c = Begin(sessionC.get());
  TqrTableLinkLists r1, r2, r3;
  ASSERT_EQ(Link::Request(a, &r1, true)->State, Link::Granted);
  ASSERT_EQ(Link::Request(b, &r2, true)->State, Link::Granted);
  ASSERT_EQ(Link::Request(c, &r3, true)->State, Link::Granted);
  ASSERT_EQ(Link::Request(a, &r2, false)->State, Link::Waiting);
  ASSERT_EQ(Link::Request(b, &r3, false)->State, Link::Waiting);
  ASSERT_EQ(Link::Request(c, &r1, false)->State, Link::Waiting);
  TqrLockWait wa(a, &r2, Kind::SharedLink);
  TqrLockWait wb(b, &r3, Kind::SharedLink);
  EXPECT_FALSE(wa.Deadlocked());
  EXPECT_FALSE(wb.Deadlocked());
  TqrLockWait wc(c, &r1, Kind::SharedLink);
  EXPECT_TRUE(wc.Deadlocked());
  for (TqrServerTransaction* t : {t1, t2, t3, a, b, c}) t->Rollback();
}

// Two readers of one table: one waits to upgrade while the other waits for a
// record (which the upgrader may hold).  Whichever registers second is
// refused, in either order; a record waiter without an upgrade against it,
// or an upgrade whose readers wait for nothing, waits.
TEST_F(TableLinks, ARecordWaitAgainstAPendingUpgradeIsACycleInEitherOrder) {
  using Kind = TqrLockWaitKind;
  for (bool upgradeFirst : {true, false}) {
    SCOPED_TRACE(upgradeFirst ? "upgrade registers first" : "record wait registers first");
    TqrServerTransaction* t1 = Begin(sessionA.get());
    TqrServerTransaction* t2 = Begin(sessionB.get());
    Link* s1 = Link::Request(t1, &table, false);
    ASSERT_EQ(Link::Request(t2, &table, false)->State, Link::Granted);
    {
      TqrLockWait record(t2, &table, Kind::Record);
      EXPECT_FALSE(record.Deadlocked());
    }
    t1->StartLevel();
    ASSERT_EQ(Link::Request(t1, &table, true, s1)->State, Link::PendingUpgrade);
    {
      TqrLockWait upgrade(t1, &table, Kind::ExclusiveLink);
      EXPECT_FALSE(upgrade.Deadlocked());
    }
    // A record wait on another table is no part of it.
    {
      TqrLockWait elsewhere(t2, &second, Kind::Record);
      TqrLockWait upgrade(t1, &table, Kind::ExclusiveLink);
      EXPECT_FALSE(upgrade.Deadlocked());
    }
    if (upgradeFirst) {
      TqrLockWait upgrade(t1, &table, Kind::ExclusiveLink);
      TqrLockWait record(t2, &table, Kind::Record);
      EXPECT_FALSE(upgrade.Deadlocked());
      EXPECT_TRUE(record.Deadlocked());
    } else {
      TqrLockWait record(t2, &table, Kind::Record);
      TqrLockWait upgrade(t1, &table, Kind::ExclusiveLink);
      EXPECT_FALSE(record.Deadlocked());
      EXPECT_TRUE(upgrade.Deadlocked());
    }
    t1->Rollback();
    t1->Rollback();
    t2->Rollback();
    EXPECT_FALSE(table.HasLinks());
  }
}

}  // namespace
}  // namespace qr::server_test
