// Storage transactions and their nested levels: the stack of levels, joined
// levels, the corrupt and deadlocked marks, the use count that keeps a level
// from being committed while an operation runs inside it, snapshot
// registration and the transaction number.  The server engine derives its own
// transactions from TqrBaseTransaction and implements Commit and Rollback on
// top of the buffer manager's Commit, Rollback and RollbackLevel, which are
// defined here with the flush list that writes a commit's files.
//
// Owns: a transaction owns its levels (outermost first), its journal and its
// snapshot links; a level owns its modified block versions; a transaction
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
//   6. An outermost commit verifies every image before its journal is
//      complete and before any table file is written; once its journal is
//      complete, a failure fails the folders of its files
//      (TqrBufferManager::FailFolder) and keeps the journal.
//   7. A file joins a transaction at its first change and stays until the
//      outermost commit, a rollback of the level it joined in, or the
//      transaction's end.
//   8. A commit holds no more images in memory than the cache's limit: it
//      swaps them out to the temporary storage (when there is one) and back
//      block by block, as the transaction did before it.
//   9. Each block is written once.  A block no committed structure reads
//      (past its file's committed end) goes to its own place in the table
//      file when it leaves the cache, before the commit and unsynced; the
//      journal keeps only its check, and the commit writes only the images
//      the cache still holds, its one table sync making the early ones
//      durable with them.  A crash or a rollback before then leaves only
//      bytes past the committed end, which nothing reads.  A changed block
//      with a committed image, of a transaction that keeps a spill journal
//      (SpillJournal), goes to its own place too: its prior image first goes
//      to the journal, once, behind a spill mark that is synced before any
//      such write; the committed image is read from the journal from then
//      on (PriorSpilled), the commit journals only the blocks' checks, and a
//      rollback, or recovery of a journal without a completion mark, puts
//      the prior images back.  Other transactions' such blocks keep going
//      to temporary storage: their prior image goes to the journal once, at
//      the commit.
//
// States of a level (bits of State):  joinable (4) is set by
// MakeLevelJoinable and makes the next StartLevel join it (NestingCount + 1)
// instead of pushing a new level; DropNesting undoes one join.  corrupt (1):
// MarkCorrupt, after a failure half-way or a rollback of a joined level;
// deadlocked (2): MarkDeadlocked.  Both leave only rollback (GetStateError).
#pragma once

#include "foundation/intrusive_list.h"
#include "foundation/qrllMemoryManager.h"
#include "foundation/qrllSync.h"
#include "storage/commit_journal.h"
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace qr {

class TqrBaseFile;
class TqrBaseTransaction;
class TqrBlockSnapShotLink;
class TqrBufferManager;
class TqrFileSnapShotLink;
class TqrModifiedBlock;
class TqrReadOnlyBlock;

struct LevelVersionsTag {};
struct ChangedBlocksTag {};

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

  // Marks this level and every level inside it; fileName, when given, is
  // the table file whose change failed (the first one named is kept).
  void MarkCorrupt(const std::string& fileName = {});
  void MarkDeadlocked();
  // Undoes one join and answers false; answers true when the level was not
  // joined (the level itself ends).
  bool DropNesting();
  uint32_t Depth() const { return LevelNumber + NestingCount; }

  TqrBaseTransaction* Transaction;
  TqrBaseTransactionLevel* Previous;
  uint32_t LevelNumber;
  uint32_t ModifiedCount = 0;  // modified versions made in this level
  IntrusiveList<TqrModifiedBlock, LevelVersionsTag> Versions;
  int32_t UseCount = 0;
  uint32_t NestingCount = 0;
  uint8_t State = 0;
  // The file named when the level was marked corrupt; empty when none was.
  std::string CorruptFile;

 private:
  void MarkInward(uint8_t bits, const std::string& fileName = {});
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
  // The journal that takes the prior images of changed committed blocks
  // written in place before the commit (invariant 9), made at the first
  // call; null for a transaction whose such blocks go to temporary storage.
  virtual TqrCommitJournal* SpillJournal() { return nullptr; }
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
  // deadlocked, else 0.  A corrupt level that knows the file whose change
  // failed leaves the code's text naming it as the pending error.
  int32_t GetStateError() const;
  void EnterLevel();
  void LeaveLevel();
  void MarkCorrupt(const std::string& fileName = {}) { levels_.back()->MarkCorrupt(fileName); }
  void MakeLevelJoinable() { levels_.back()->State |= qrtlJoinable; }
  bool IsSnapshot() const { return (State & qrtsSnapshot) != 0; }

  TqrBufferManager* BufferManager;
  TqrObject* OwningSession;
  uint64_t TransactionNumber = 0;
  // Counts levels pushed and popped (commits and rollbacks): what an engine
  // caches for the transaction is stale once this differs.
  uint64_t LevelEpoch = 0;
  // Counts levels rolled back: images the transaction sees go back only
  // then, so copies taken from them outlive nested levels that commit.
  uint64_t UndoEpoch = 0;
  uint8_t State = 0;
  uint32_t SnapshotId = 0;
  bool Failed = false;
  // Set under the buffer manager's padlock by an eviction that wanted this
  // transaction's memory; the owner thread commits (keep-active) at its next
  // block operation once the transaction is not nested.
  bool CommitRequested = false;
  // The thread the transaction is bound to; evictions in other threads never
  // commit it.
  std::thread::id OwnerThread = std::this_thread::get_id();
  // A commit consumed a journal: later keep-active commits sync at once.
  bool JournalConsumed = false;
  // TqrBufferManager::WriteJournal made the outermost commit's journal
  // complete; the Commit that follows goes on from there.
  bool JournalWritten = false;
  // Changed blocks (committed versions) in the order first changed, files
  // changed in the order joined, the journal, and the snapshot links owned.
  IntrusiveList<TqrReadOnlyBlock, ChangedBlocksTag> ChangedBlocks;
  std::vector<TqrBaseFile*> Files;
  qrOwned<TqrCommitJournal> Journal;
  std::vector<TqrBlockSnapShotLink*> BlockSnapshotLinks;
  std::vector<TqrFileSnapShotLink*> FileSnapshotLinks;

 private:
  std::vector<qrOwned<TqrBaseTransactionLevel>> levels_;
  bool snapshotRegistered_ = false;
};

// The files a commit writes and the journal it wrote, handed from the commit
// (under the padlock) to the writing of the files (normally without it).
class TqrFlushList : public TqrObject {
  QR_CLASS(TqrFlushList, TqrObject)
 public:
  explicit TqrFlushList(TqrBufferManager* bufferManager) : BufferManager(bufferManager) {}
  // Stamps each changed file's header with the transaction number when it
  // does not carry it yet, sorts and grows every file for its pending
  // blocks, and takes the files on.  An error discards every pending list of
  // the transaction before it leaves.  Without keepActive the files leave
  // the transaction.
  void PrepareFiles(TqrBaseTransaction* transaction, bool keepActive);
  // Writes every file's pending blocks, syncing each at once when flushNow,
  // when a journal was written or when SyncNow; then frees the journal
  // (deleting its file) unless keepJournal, which leaves that to
  // RemoveJournal.  An error keeps the journal file, fails the folders of the
  // files and discards what was still pending.
  void WriteFiles(bool flushNow, bool keepJournal = false);
  // Frees the journal of a WriteFiles that kept it (deleting its file), once
  // the files are durable; an error keeps it and fails the folders.  The
  // next commit to the same files may already have begun: a journal still
  // there then is one that came back after a crash, which recovery skips by
  // the later number in the files' headers.
  void RemoveJournal();

  TqrBufferManager* BufferManager;
  uint64_t TransactionNumber = 0;
  std::vector<TqrBaseFile*> Files;
  qrOwned<TqrCommitJournal> Journal;
  bool SyncNow = false;
};

// What the server engine's transaction manager starts from.
class TqrBaseTransactionMgr : public TqrObject {
  QR_CLASS(TqrBaseTransactionMgr, TqrObject)
 public:
  explicit TqrBaseTransactionMgr(TqrBufferManager* bufferManager)
      : BufferManager(bufferManager), Padlock(qr::create<TqrPadlock>(TqrLockLevel::TransactionManager)) {}

  TqrBufferManager* BufferManager;
  qrOwned<TqrPadlock> Padlock;
};

}  // namespace qr
