// Transaction levels: nesting, joined levels, corrupt and deadlocked marks,
// the level in use, snapshot ids and transaction numbers.
#include "storage/storage_transaction.h"
#include "foundation/qrllErrors.h"
#include "storage/block_cache.h"
#include <memory>
#include <gtest/gtest.h>

namespace qr {
namespace {

// The commit and rollback of the server engine, reduced to popping levels the
// way its contract says (no block versions yet).
class LevelOnlyTransaction : public TqrBaseTransaction {
  QR_CLASS(LevelOnlyTransaction, TqrBaseTransaction)
 public:
  using TqrBaseTransaction::TqrBaseTransaction;
  void Commit() override {
    // DropNesting answers false while a joined start still shares the level. Then just the count
    // goes down, and the level stays for the commit that belongs to its first start.
    if (!InnermostLevel()->DropNesting()) return;
    FreeLevel();
  }
  void Rollback() override {
    // Work done in a joined part shares the outer level and cannot be undone alone, so the whole
    // level is marked corrupt and kept.
    if (!InnermostLevel()->DropNesting()) {
      MarkCorrupt();
      return;
    }
    FreeLevel();
  }
};

struct TransactionFixture : testing::Test {
  qrOwned<TqrBufferManager> bm{qr::create<TqrBufferManager>()};
  qrOwned<LevelOnlyTransaction> Start(bool snapshot = false) {
    // The raw bm pointer stays valid because transactions are locals of the test body, destroyed
    // before the fixture's members.
    return qrOwned<LevelOnlyTransaction>(qr::create<LevelOnlyTransaction>(bm.get(), snapshot, nullptr));
  }
};

TEST_F(TransactionFixture, LevelsNestAndUnwindInOrder) {
  auto t = Start();
  EXPECT_EQ(t->LevelCount(), 1u);
  EXPECT_FALSE(t->IsNested());
  TqrBaseTransactionLevel* outer = t->InnermostLevel();
  TqrBaseTransactionLevel* inner = t->StartLevel();
  // Numbers count from zero: the second level is 1, while LevelCount answers 1 for a single level.
  EXPECT_EQ(inner->LevelNumber, 1u);
  EXPECT_EQ(inner->Previous, outer);
  EXPECT_TRUE(t->IsNested());
  t->Commit();
  EXPECT_EQ(t->InnermostLevel(), outer);
  EXPECT_FALSE(t->IsNested());
}

TEST_F(TransactionFixture, JoinedLevelCommitOnlyDropsNestingAndItsRollbackCorruptsTheTransaction) {
  auto t = Start();
  t->MakeLevelJoinable();
  TqrBaseTransactionLevel* joined = t->StartLevel();
  EXPECT_EQ(joined, t->InnermostLevel());
  EXPECT_EQ(t->LevelCount(), 1u);
  EXPECT_TRUE(t->IsNested());  // depth counts the join
  t->Commit();
  EXPECT_EQ(t->LevelCount(), 1u);
  EXPECT_FALSE(t->IsNested());
  EXPECT_EQ(t->GetStateError(), 0);
  // The level is still joinable after the first join ended, so this start joins again. A level of
  // its own would be freed by the rollback and leave no error.
  t->StartLevel();
  t->Rollback();
  EXPECT_EQ(t->LevelCount(), 1u);
  EXPECT_EQ(t->GetStateError(), qrErrTransactionCorrupt);
}

TEST_F(TransactionFixture, MarksCoverInnerLevelsOnlyAndDeadlockWins) {
  auto t = Start();
  TqrBaseTransactionLevel* outer = t->InnermostLevel();
  TqrBaseTransactionLevel* middle = t->StartLevel();
  TqrBaseTransactionLevel* inner = t->StartLevel();
  // A mark made on the middle level reaches inward to the inner one, not outward.
  middle->MarkDeadlocked();
  EXPECT_EQ(outer->State & qrtlDeadlocked, 0);
  EXPECT_NE(inner->State & qrtlDeadlocked, 0);
  EXPECT_EQ(t->GetStateError(), qrErrDeadlock);
  inner->MarkCorrupt();
  EXPECT_EQ(t->GetStateError(), qrErrDeadlock);
  // Two commits pop the inner and middle levels, and their marks go with them; the outer level was
  // unmarked.
  t->Commit();
  t->Commit();
  EXPECT_EQ(t->GetStateError(), 0);
  t->SetFailed();
  EXPECT_EQ(t->GetStateError(), qrErrTransactionCorrupt);
}

TEST_F(TransactionFixture, LevelInUseOnlyWhileAnOperationRunsInAnUnjoinedLevel) {
  auto t = Start();
  EXPECT_FALSE(t->IsLevelInUse());
  t->EnterLevel();
  EXPECT_TRUE(t->IsLevelInUse());
  t->MakeLevelJoinable();
  t->StartLevel();
  // The operation entered above is still counted, but a joined level does not report itself in
  // use. Dropping the join brings the answer back.
  EXPECT_FALSE(t->IsLevelInUse());
  t->Commit();
  EXPECT_TRUE(t->IsLevelInUse());
  t->LeaveLevel();
  EXPECT_FALSE(t->IsLevelInUse());
  EXPECT_THROW(t->LeaveLevel(), std::exception);
}

TEST_F(TransactionFixture, TransactionsTakeRisingNumbersAndSnapshotsReuseIds) {
  bm->RaiseTransactionNumber(41);
  auto a = Start(true);
  auto b = Start(true);
  auto plain = Start();
  EXPECT_EQ(a->TransactionNumber, 42u);
  EXPECT_EQ(b->TransactionNumber, 43u);
  EXPECT_EQ(plain->TransactionNumber, 44u);
  EXPECT_EQ(a->SnapshotId, 0u);
  EXPECT_EQ(b->SnapshotId, 1u);
  EXPECT_EQ(bm->SnapshotCount(), 2u);
  EXPECT_EQ(bm->SnapshotTransaction(1), b.get());
  // Ending a frees id 0 while b still holds 1, so c takes the lowest free id, not 2.
  a.reset();
  auto c = Start(true);
  EXPECT_EQ(c->SnapshotId, 0u);
  b.reset();
  c.reset();
  EXPECT_EQ(bm->SnapshotCount(), 0u);
  EXPECT_TRUE(bm->SnapshotIds().empty());
}

}  // namespace
}  // namespace qr
