// Sessions whose transactions wait for each other in a ring, through table
// links on two tables or through a record lock and a link upgrade on one:
// the transaction whose wait closes the ring is refused at once as a
// deadlock (10255) instead of every member waiting out its time-out, and
// once it rolls back the others go on.
#include "foundation/thread_deadline.h"
#include "server/lock_waits.h"
#include "tests/server/refint_world.h"
#include "tests/support/wait_until.h"
#include <atomic>
#include <thread>

namespace qr::server_test {
namespace {

class LockCycles : public ServerWorld {
 protected:
  void SetUp() override {
    ServerWorld::SetUp();
    a = Open(Session(10000), dir.path);
    b = Open(Session(10000), dir.path);
    for (const char* name : {"T", "U"}) {
      auto dict = Dictionary();
      ASSERT_EQ(a->TableBuild(false, name, "", dict.get(), tsPersistent, false), 0);
    }
  }
  static Rows Cursor(TqrServerDatabase* db, const char* table) {
    TqrAbstractCursor* c = nullptr;
    EXPECT_EQ(db->CursorOpen(c, table, "", omReadWrite, smShared, 10000, false), 0);
    return Rows(c);
  }
  TqrServerDatabase* a = nullptr;
  TqrServerDatabase* b = nullptr;
};

// a holds T and waits for U; b holds U and asks for T.
TEST_F(LockCycles, TablesTakenInOppositeOrdersRefuseTheSecondAtOnce) {
  Rows at = Cursor(a, "T"), au = Cursor(a, "U"), bt = Cursor(b, "T"), bu = Cursor(b, "U");
  ASSERT_EQ(a->TransactionStart(false, false), 0);
  ASSERT_EQ(b->TransactionStart(false, false), 0);
  ASSERT_EQ(at.Insert({1}), 0);
  ASSERT_EQ(bu.Insert({2}), 0);
  std::atomic<int32_t> waited{-1};
  std::thread first([&] {
    qrSetThreadTimeout(0, true);
    waited = au.Insert({3});
  });
  EXPECT_TRUE(test::WaitUntil([] { return qrLockWaitsRegistered(TqrLockWaitKind::ExclusiveLink) == 1; }))
      << "a never waited for U";
  EXPECT_EQ(bt.Insert({4}), qrErrDeadlock);
  // Refused, b's transaction can only roll back.
  EXPECT_EQ(b->TransactionCommit(), qrErrDeadlock);
  ASSERT_EQ(b->TransactionRollback(), 0);
  first.join();
  EXPECT_EQ(waited, 0);
  ASSERT_EQ(a->TransactionCommit(), 0);
  ASSERT_EQ(bt.Find(1), 0);
  ASSERT_EQ(bu.Find(3), 0);
  EXPECT_EQ(bu.Find(2), qrErrEndOfTable);
}

// Both read T; a holds row 1's lock, b's change of row 1 waits for it, and
// a's change of row 2 would then wait for b's read to end.
TEST_F(LockCycles, AnUpgradeAgainstAReaderWaitingForItsRecordIsRefusedAtOnce) {
  Rows at = Cursor(a, "T"), bt = Cursor(b, "T");
  ASSERT_EQ(at.Insert({1}), 0);
  ASSERT_EQ(at.Insert({2}), 0);
  ASSERT_EQ(a->TransactionStart(false, false), 0);
  ASSERT_EQ(at.Find(1), 0);
  ASSERT_EQ(at.cursor->RecordGet(qrltWriteLock, at.record.data()), 0);
  ASSERT_EQ(b->TransactionStart(false, false), 0);
  ASSERT_EQ(bt.Find(1), 0);
  std::atomic<int32_t> changed{-1};
  std::thread second([&] {
    qrSetThreadTimeout(0, true);
    changed = bt.ModifyCurrent(0, 11);
  });
  EXPECT_TRUE(test::WaitUntil([] { return qrLockWaitsRegistered(TqrLockWaitKind::Record) == 1; }))
      << "b never waited for row 1";
  EXPECT_EQ(at.Modify(2, 0, 12), qrErrDeadlock);
  ASSERT_EQ(a->TransactionRollback(), 0);
  // A locking read's lock is the cursor's, beyond the transaction.
  ASSERT_EQ(at.cursor->RecordLockRelease(true), 0);
  second.join();
  EXPECT_EQ(changed, 0);
  ASSERT_EQ(b->TransactionCommit(), 0);
  EXPECT_EQ(at.Find(11), 0);
  EXPECT_EQ(at.Find(2), 0);
}

}  // namespace
}  // namespace qr::server_test
