// Storage transactions and their nested levels.
#include "storage/storage_transaction.h"
#include "foundation/consistency_check.h"
#include "foundation/qrllErrors.h"
#include "storage/block_cache.h"

namespace qr {

// --- TqrBaseTransactionLevel -------------------------------------------------------------------

TqrBaseTransactionLevel::TqrBaseTransactionLevel(TqrBaseTransaction* transaction, TqrBaseTransactionLevel* previous)
    : Transaction(transaction), Previous(previous), LevelNumber(previous ? previous->LevelNumber + 1 : 0) {}

void TqrBaseTransactionLevel::BeforeDestruction() {
  QR_CHECK(ModifiedCount == 0 && UseCount == 0, "storage_transaction");
}

void TqrBaseTransactionLevel::MarkInward(uint8_t bits) {
  // The innermost level is the last in the chain: walk outwards to this one.
  for (TqrBaseTransactionLevel* l = Transaction->InnermostLevel(); l; l = l->Previous) {
    l->State |= bits;
    if (l == this) return;
  }
  State |= bits;
}

void TqrBaseTransactionLevel::MarkCorrupt() { MarkInward(qrtlCorrupt); }

void TqrBaseTransactionLevel::MarkDeadlocked() { MarkInward(qrtlDeadlocked); }

bool TqrBaseTransactionLevel::DropNesting() {
  if (NestingCount == 0) return true;
  --NestingCount;
  return false;
}

// --- TqrBaseTransaction ------------------------------------------------------------------------

TqrBaseTransaction::TqrBaseTransaction(TqrBufferManager* bufferManager, bool snapshot, TqrObject* owningSession)
    : BufferManager(bufferManager), OwningSession(owningSession), State(snapshot ? qrtsSnapshot : 0) {}

void TqrBaseTransaction::AfterConstruction() {
  if (IsSnapshot()) {
    SnapshotId = BufferManager->RegisterSnapshot(this);
    snapshotRegistered_ = true;
  }
  StartLevel();
  TransactionNumber = BufferManager->NextTransactionNumber();
}

void TqrBaseTransaction::BeforeDestruction() {
  while (!levels_.empty()) {
    // Whatever is left was abandoned; the checks of a level must not stop
    // the transaction from going.
    levels_.back()->ModifiedCount = 0;
    levels_.back()->UseCount = 0;
    FreeLevel();
  }
  if (snapshotRegistered_) {
    BufferManager->UnregisterSnapshot(SnapshotId);
    snapshotRegistered_ = false;
  }
}

TqrBaseTransactionLevel* TqrBaseTransaction::CreateLevel(TqrBaseTransactionLevel* previous) {
  return qr::create<TqrBaseTransactionLevel>(this, previous);
}

TqrBaseTransactionLevel* TqrBaseTransaction::StartLevel() {
  TqrBaseTransactionLevel* inner = InnermostLevel();
  if (inner && (inner->State & qrtlJoinable) != 0) {
    ++inner->NestingCount;
    return inner;
  }
  levels_.emplace_back(CreateLevel(inner));
  return levels_.back().get();
}

void TqrBaseTransaction::FreeLevel() {
  QR_CHECK(!levels_.empty(), "storage_transaction");
  levels_.pop_back();
}

bool TqrBaseTransaction::IsNested() const { return !levels_.empty() && levels_.back()->Depth() > 0; }

bool TqrBaseTransaction::IsLevelInUse() const {
  const TqrBaseTransactionLevel* l = InnermostLevel();
  return l && l->UseCount > 0 && l->NestingCount == 0;
}

int32_t TqrBaseTransaction::GetStateError() const {
  if (Failed) return qrErrTransactionCorrupt;
  const TqrBaseTransactionLevel* l = InnermostLevel();
  if (!l) return 0;
  if (l->State & qrtlDeadlocked) return qrErrDeadlock;
  if (l->State & qrtlCorrupt) return qrErrTransactionCorrupt;
  return 0;
}

void TqrBaseTransaction::EnterLevel() { ++levels_.back()->UseCount; }

void TqrBaseTransaction::LeaveLevel() {
  QR_CHECK(levels_.back()->UseCount > 0, "storage_transaction");
  --levels_.back()->UseCount;
}

}  // namespace qr
