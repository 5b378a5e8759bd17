// Storage transactions and their nested levels: the stack of levels, joined
// levels, the corrupt and deadlocked marks, the use count that keeps a level
// from being committed while an operation runs inside it, snapshot
// registration and the transaction number.  The server engine derives its own
// transactions from TqrBaseTransaction and implements Commit and Rollback.
//
// Owns: a transaction owns its levels (outermost first); a transaction
// manager borrows its buffer manager and owns its padlock.
//
// Invariants:
//   1. A transaction has at least one level from AfterConstruction until its
//      last level is freed; level n encloses level n + 1.
//   2. A level's depth is its level number plus its nesting count; the
//      transaction is nested exactly when the innermost depth is above 0.
//   3. Corrupt and deadlocked marks set on a level also cover every level
//      inside it, and disappear only with those levels.
//   4. A level is freed only with no modified versions and a use count of 0.
//   5. A snapshot transaction holds its snapshot id from AfterConstruction to
//      BeforeDestruction.
//
// States of a level (bits of State):  joinable (4) is set by
// MakeLevelJoinable and makes the next StartLevel join it (NestingCount + 1)
// instead of pushing a new level; DropNesting undoes one join.  corrupt (1):
// MarkCorrupt, after a failure half-way or a rollback of a joined level;
// deadlocked (2): MarkDeadlocked.  Both leave only rollback (GetStateError).
#pragma once

#include "foundation/qrllMemoryManager.h"
#include "foundation/qrllSync.h"
#include <cstdint>
#include <vector>

namespace qr {

class TqrBaseTransaction;
class TqrBufferManager;

constexpr uint8_t qrtlCorrupt = 1;
constexpr uint8_t qrtlDeadlocked = 2;
constexpr uint8_t qrtlJoinable = 4;

constexpr uint8_t qrtsSnapshot = 2;

class TqrBaseTransactionLevel : public TqrObject {
  QR_CLASS(TqrBaseTransactionLevel, TqrObject)
 public:
  TqrBaseTransactionLevel(TqrBaseTransaction* transaction, TqrBaseTransactionLevel* previous);
  // A consistency check: no modified versions, no operation inside.
  void BeforeDestruction() override;

  // Marks this level and every level inside it.
  void MarkCorrupt();
  void MarkDeadlocked();
  // Undoes one join and answers false; answers true when the level was not
  // joined (the level itself ends).
  bool DropNesting();
  uint32_t Depth() const { return LevelNumber + NestingCount; }

  TqrBaseTransaction* Transaction;
  TqrBaseTransactionLevel* Previous;
  uint32_t LevelNumber;
  uint32_t ModifiedCount = 0;  // modified versions made in this level
  int32_t UseCount = 0;
  uint32_t NestingCount = 0;
  uint8_t State = 0;

 private:
  void MarkInward(uint8_t bits);
};

class TqrBaseTransaction : public TqrObject {
  QR_CLASS(TqrBaseTransaction, TqrObject)
 public:
  TqrBaseTransaction(TqrBufferManager* bufferManager, bool snapshot, TqrObject* owningSession);
  // Registers a snapshot, starts the outermost level, takes the next number.
  void AfterConstruction() override;
  // Frees the levels (innermost first) and gives the snapshot id back.
  void BeforeDestruction() override;

  // A new level of the transaction's level class (the server engine's own).
  virtual TqrBaseTransactionLevel* CreateLevel(TqrBaseTransactionLevel* previous);
  virtual void SetFailed() { Failed = true; }
  // Joins a joinable innermost level, else pushes a new one.
  virtual TqrBaseTransactionLevel* StartLevel();
  virtual void Commit() = 0;
  virtual void Rollback() = 0;

  TqrBaseTransactionLevel* InnermostLevel() const { return levels_.empty() ? nullptr : levels_.back().get(); }
  size_t LevelCount() const { return levels_.size(); }
  // Pops the innermost level; its enclosing level becomes the innermost.
  void FreeLevel();
  bool IsNested() const;
  // An operation runs inside the innermost level, which was not joined.
  bool IsLevelInUse() const;
  // qrErrTransactionCorrupt when failed or corrupt, qrErrDeadlock when
  // deadlocked, else 0.
  int32_t GetStateError() const;
  void EnterLevel();
  void LeaveLevel();
  void MarkCorrupt() { levels_.back()->MarkCorrupt(); }
  void MakeLevelJoinable() { levels_.back()->State |= qrtlJoinable; }
  bool IsSnapshot() const { return (State & qrtsSnapshot) != 0; }

  TqrBufferManager* BufferManager;
  TqrObject* OwningSession;
  uint64_t TransactionNumber = 0;
  uint8_t State = 0;
  uint32_t SnapshotId = 0;
  bool Failed = false;
  bool CommitRequested = false;

 private:
  std::vector<qrOwned<TqrBaseTransactionLevel>> levels_;
  bool snapshotRegistered_ = false;
};

// What the server engine's transaction manager starts from.
class TqrBaseTransactionMgr : public TqrObject {
  QR_CLASS(TqrBaseTransactionMgr, TqrObject)
 public:
  explicit TqrBaseTransactionMgr(TqrBufferManager* bufferManager)
      : BufferManager(bufferManager), Padlock(qr::create<TqrPadlock>()) {}

  TqrBufferManager* BufferManager;
  qrOwned<TqrPadlock> Padlock;
};

}  // namespace qr
