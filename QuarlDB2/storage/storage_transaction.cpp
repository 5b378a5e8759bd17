// Storage transactions and their nested levels.
#include "storage/storage_transaction.h"
#include "foundation/consistency_check.h"
#include "foundation/format.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include "storage/block_access.h"
#include "storage/block_cache.h"
#include <algorithm>
#include <thread>

namespace qr {

namespace {
void FreeSnapshotLinks(TqrBaseTransaction* t);
}  // namespace

// --- TqrBaseTransactionLevel -------------------------------------------------------------------

TqrBaseTransactionLevel::TqrBaseTransactionLevel(TqrBaseTransaction* transaction, TqrBaseTransactionLevel* previous)
    : Transaction(transaction), Previous(previous), LevelNumber(previous ? previous->LevelNumber + 1 : 0) {}

void TqrBaseTransactionLevel::BeforeDestruction() {
  QR_CHECK(ModifiedCount == 0 && UseCount == 0, "storage_transaction");
}

void TqrBaseTransactionLevel::MarkInward(uint8_t bits, const std::string& fileName) {
  auto mark = [&](TqrBaseTransactionLevel* l) {
    l->State |= bits;
    if (l->CorruptFile.empty()) l->CorruptFile = fileName;
  };
  // The innermost level is the last in the chain: walk outwards to this one.
  for (TqrBaseTransactionLevel* l = Transaction->InnermostLevel(); l; l = l->Previous) {
    mark(l);
    if (l == this) return;
  }
  mark(this);
}

void TqrBaseTransactionLevel::MarkCorrupt(const std::string& fileName) { MarkInward(qrtlCorrupt, fileName); }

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
  {
    // An abandoned transaction's versions go; its snapshot links with it.
    PadlockGuard guard(BufferManager->Padlock());
    if (!levels_.empty() && (!ChangedBlocks.Empty() || !Files.empty())) BufferManager->RollbackLevel(levels_.front().get());
    FreeSnapshotLinks(this);
    Journal.reset();
  }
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
  ++LevelEpoch;
  return levels_.back().get();
}

void TqrBaseTransaction::FreeLevel() {
  QR_CHECK(!levels_.empty(), "storage_transaction");
  levels_.pop_back();
  ++LevelEpoch;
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
  if (l->State & qrtlCorrupt) {
    if (!l->CorruptFile.empty())
      EqrBaseException::SetPendingError(
          qrErrTransactionCorrupt,
          Format("%s [%s]", {qrErrorCodeToMessage(qrErrTransactionCorrupt), l->CorruptFile}));
    return qrErrTransactionCorrupt;
  }
  return 0;
}

void TqrBaseTransaction::EnterLevel() { ++levels_.back()->UseCount; }

void TqrBaseTransaction::LeaveLevel() {
  QR_CHECK(levels_.back()->UseCount > 0, "storage_transaction");
  --levels_.back()->UseCount;
}

}  // namespace qr

// =================================================================================================
// Commit, rollback and snapshots of the block versions.

namespace qr {

namespace {

void LeaveTransaction(TqrBaseFile* file, TqrBaseTransaction* t) {
  TqrFileBlocks& fb = qrFileBlocks(file);
  if (fb.Transaction != t) return;
  fb.Transaction = nullptr;
  fb.Level = nullptr;
  t->Files.erase(std::remove(t->Files.begin(), t->Files.end(), file), t->Files.end());
  file->TransactionBlockCount = file->CommittedBlockCount;
}

void MoveToLevel(TqrModifiedBlock* m, TqrBaseTransactionLevel* to) {
  m->Level->Versions.Remove(m);
  --m->Level->ModifiedCount;
  m->Level = to;
  to->Versions.PushBack(m);
  ++to->ModifiedCount;
}

// Before a commit replaces a committed image, snapshots that saw the file
// since the image was last preserved get it preserved for them.
void PreserveForSnapshots(TqrReadOnlyBlock* block) {
  TqrBaseFile* file = block->File;
  TqrFileBlocks& fb = qrFileBlocks(file);
  if (fb.SnapshotCounter == block->SnapshotCounter) return;
  if (file->IsTemporary() && (file->Flags & qrffPreserveSnapshots) == 0) return;
  std::vector<TqrFileSnapShotLink*> links;
  for (TqrFileSnapShotLink* l = fb.Snapshots.Last(); l && l->Counter > block->SnapshotCounter;
       l = IntrusiveList<TqrFileSnapShotLink, FileSnapshotsTag>::Prev(l))
    links.push_back(l);
  block->SnapshotCounter = fb.SnapshotCounter;
  if (links.empty()) return;
  TqrBufferManager& bm = *block->BufferManager;
  block->Load();
  auto* snap = qr::create<TqrBlockSnapShot>(&bm, block);
  snap->CacheBlock = std::move(block->CacheBlock);
  bm.MoveBlock(block, false);
  bm.MoveBlock(snap, false);
  block->Preserved.PushBack(snap);
  for (TqrFileSnapShotLink* l : links) {
    auto* link = qr::create<TqrBlockSnapShotLink>(snap, l->Transaction, block);
    block->SnapshotLinks[l->Transaction->SnapshotId] = link;
    l->Transaction->BlockSnapshotLinks.push_back(link);
    ++snap->RefCount;
    if (file->SnapshotBlockCounter) file->SnapshotBlockCounter->fetch_add(1);
  }
}

// Checks the image a commit is about to make committed; an empty version of
// a file on disk becomes a verifiable freed block first.
void VerifyNewest(TqrReadOnlyBlock* block) {
  TqrBaseFile* file = block->File;
  if (file->IsTemporary()) return;
  TqrModifiedBlock* m = block->Newest;
  if (m->Empty) qrFormatFreedImage(m);
  const uint8_t* image = qrModifiedImage(m);
  if (file->HeaderFactory) file->HeaderFactory->VerifyImage(image, block->BlockNumber);
  if (block->BlockNumber == 0) qrHeaderBlockCount(file, image);
}

// One block of the innermost level: merged into or moved to the enclosing
// level, or, at depth 0, made the committed image.
void CommitBlock(TqrReadOnlyBlock* block, TqrBaseTransactionLevel* level, bool keepActive) {
  TqrModifiedBlock* m = block->Newest;
  if (!m || m->Level != level) return;
  TqrBufferManager& bm = *block->BufferManager;
  if (TqrModifiedBlock* older = m->Older) {
    if (older->Level == level->Previous) {
      older->CacheBlock = std::move(m->CacheBlock);
      older->Empty = m->Empty;
      older->InFile = false;
      older->SwappedChecked = m->SwappedChecked;
      older->SwappedCrc = m->SwappedCrc;
      qrFreeModifiedVersion(m);
      if (older->CacheBlock) bm.MoveBlock(older, false);
    } else {
      MoveToLevel(m, level->Previous);
    }
    return;
  }
  if (level->LevelNumber > 0) {
    MoveToLevel(m, level->Previous);
    return;
  }
  TqrBaseFile* file = block->File;
  TqrBaseTransaction* t = level->Transaction;
  if (!block->New) PreserveForSnapshots(block);
  // The file holds the new image already, or will after this commit: the
  // journal no longer speaks for the committed image.
  block->PriorSpilled = false;
  const bool emptyNewest = m->Empty;
  // Its image already sits in the file (written when it left the cache):
  // the sync of this commit makes it durable, nothing writes it again.
  const bool inFile = m->InFile;
  if (inFile && keepActive && block->IsPinned()) qrModifiedImageForRead(m);
  qrOwned<TqrCacheBlock> old(block->CacheBlock.release());
  if (keepActive && block->IsPinned()) {
    if (!m->Empty) block->CacheBlock.reset(TqrCacheBlock::CreateCopy(*m->CacheBlock));
  } else {
    block->CacheBlock = std::move(m->CacheBlock);
    qrFreeModifiedVersion(m);
    t->ChangedBlocks.Remove(block);
    block->Transaction = nullptr;
  }
  // A reader still holding the old image keeps it until it lets go.
  if (old && block->IsPinned()) block->Retired.push_back(std::move(old));
  old.reset();
  bm.MoveBlock(block, false);
  if (!block->CacheBlock) block->New = true;
  if (!file->IsTemporary() && !inFile) file->AddPendingBlock(block);
  if (!emptyNewest) block->New = false;
  if (block->BlockNumber == 0 && block->CacheBlock)
    file->CommittedBlockCount = qrHeaderBlockCount(file, block->CacheBlock->GetImage());
  file->CommitGeneration.fetch_add(1, std::memory_order_release);
}

// Block 0 of the file, changed by the transaction and carrying its number.
void StampHeader(TqrBaseFile* file, TqrBaseTransaction* t) {
  PinnedBlock header = qrGetHeaderBlock(file, t, nullptr, true);
  qrPutLE64(header.Image() + 8, t->TransactionNumber);
}

void FreeSnapshotLinks(TqrBaseTransaction* t) {
  for (TqrBlockSnapShotLink* link : t->BlockSnapshotLinks) {
    TqrReadOnlyBlock* block = link->Committed;
    block->SnapshotLinks.erase(t->SnapshotId);
    TqrBlockSnapShot* snap = link->Snapshot;
    qr::free(link);
    if (block->File->SnapshotBlockCounter) block->File->SnapshotBlockCounter->fetch_sub(1);
    if (--snap->RefCount == 0) {
      block->Preserved.Remove(snap);
      qr::free(snap);
    }
  }
  t->BlockSnapshotLinks.clear();
  for (TqrFileSnapShotLink* link : t->FileSnapshotLinks) {
    TqrFileBlocks& fb = qrFileBlocks(link->File);
    if (t->SnapshotId < fb.SnapshotById.size() && fb.SnapshotById[t->SnapshotId] == link)
      fb.SnapshotById[t->SnapshotId] = nullptr;
    fb.Snapshots.Remove(link);
    ++fb.SnapshotCounter;
    qr::free(link);
  }
  t->FileSnapshotLinks.clear();
}

std::string MessageOf(const std::exception& e) {
  if (auto* engine = dynamic_cast<const EqrBaseException*>(&e)) return engine->ErrorMsg;
  return e.what();
}

}  // namespace

// --- the buffer manager's commit and rollback ---------------------------------------------------

void TqrBufferManager::Commit(TqrBaseTransaction* t, TqrFlushList* flushList, bool keepActive) {
  if (!t) return;
  PadlockGuard guard(Padlock());
  TqrBaseTransactionLevel* level = t->InnermostLevel();
  // A joined level never gets here (DropNesting first): depth and level
  // number agree.
  if (level->LevelNumber > 0) {
    ++NestedCommits;
    std::vector<TqrModifiedBlock*> versions(level->Versions.begin(), level->Versions.end());
    for (TqrModifiedBlock* m : versions) CommitBlock(m->Committed, level, false);
    for (TqrBaseFile* f : t->Files) {
      TqrFileBlocks& fb = qrFileBlocks(f);
      if (fb.Level == level) fb.Level = level->Previous;
    }
    Balance(true);
    return;
  }
  CountCommit();
  t->CommitRequested = false;  // this is the commit it asked for
  if (t->JournalWritten) {
    t->JournalWritten = false;
    // A folder that failed since (another commit's files could not be
    // written) takes nothing more: the complete journal stays for its
    // recovery, which replays it before the failed commit's.
    try {
      for (TqrBaseFile* f : t->Files) CheckFolder(f);
    } catch (...) {
      if (t->Journal) t->Journal->KeepFile();
      throw;
    }
  } else {
    JournalLevel(t, level);
  }
  CommitAfterJournal(t, level, flushList, keepActive);
}

void TqrBufferManager::WriteJournal(TqrBaseTransaction* t) {
  {
    PadlockGuard guard(Padlock());
    TqrBaseTransactionLevel* level = t->InnermostLevel();
    QR_CHECK(level->LevelNumber == 0 && !t->JournalWritten, "storage_transaction");
    JournalLevel(t, level, false);
  }
  // The journal copied every image it keeps (TqrEngineCommitJournal): its
  // sync waits for the disk without holding the cache.
  if (t->Journal) t->Journal->EndWrite();
  t->JournalWritten = true;
}

void TqrBufferManager::JournalLevel(TqrBaseTransaction* t, TqrBaseTransactionLevel* level, bool complete) {
  for (TqrBaseFile* f : t->Files) CheckFolder(f);
  // Checked whole before anything is written: the headers take the number,
  // every image is verified.
  for (TqrBaseFile* f : std::vector<TqrBaseFile*>(t->Files))
    if (!f->IsTemporary()) StampHeader(f, t);
  // A commit's number must exceed every number its files carry (recovery
  // tells an older journal from a newer one by them): a transaction that
  // began before a file was read, or before another commit to it, takes a
  // new one.
  uint64_t highest = 0;
  for (TqrBaseFile* f : t->Files) {
    if (f->IsTemporary()) continue;
    TqrReadOnlyBlock* header = qrFileBlocks(f).Block0;
    if (header && !header->New) highest = std::max(highest, qrGetLE64(header->CommittedImage() + 8));
  }
  if (highest >= t->TransactionNumber) {
    RaiseTransactionNumber(highest);
    t->TransactionNumber = NextTransactionNumber();
    for (TqrBaseFile* f : std::vector<TqrBaseFile*>(t->Files))
      if (!f->IsTemporary()) StampHeader(f, t);
  }
  // From here images may be swapped out and back block by block (an
  // eviction never commits a transaction meanwhile): a commit needs no more
  // memory than the cache's limit, whatever it changed.
  CommitScope committing(*this);
  // Each image is checked, then journalled; a failure before the journal is
  // complete leaves the table files untouched and the transaction able to
  // roll back.
  if (t->Journal) t->Journal->BeginWrite();
  for (TqrReadOnlyBlock* b : t->ChangedBlocks) {
    if (!b->Newest || b->Newest->Level != level) continue;
    // An image written early, or swapped out, was verified then and has not
    // changed since.
    if (!b->Newest->InFile && !qrCheckedWhileSwapped(b->Newest)) VerifyNewest(b);
    if (t->Journal && !b->File->IsTemporary() && !b->File->Scratch) {
      t->Journal->WriteBlock(t, b);
      // The prior image was read for the journal alone and the table file
      // still holds it: it leaves before any changed image, which would cost
      // a trip through temporary storage and back before it is written.
      if (b->CacheBlock && b->Newest && !b->New) NoteCommittedCopy(b);
    }
    Balance(false);
  }
  if (t->Journal && complete) t->Journal->EndWrite();
}

void TqrBufferManager::CommitAfterJournal(TqrBaseTransaction* t, TqrBaseTransactionLevel* level,
                                          TqrFlushList* flushList, bool keepActive) {
  CommitScope committing(*this);
  // A snapshot that saw one of these files keeps seeing all of them as they
  // were before.
  if (SnapshotCount() > 0 && t->Files.size() > 1) {
    std::vector<uint8_t> seen;
    for (TqrBaseFile* f : t->Files) {
      std::vector<uint8_t> bits = qrFileBlocks(f).SnapshotIdBits();
      if (seen.size() < bits.size()) seen.resize(bits.size(), 0);
      for (size_t i = 0; i < bits.size(); ++i) seen[i] |= bits[i];
    }
    for (TqrBaseFile* f : t->Files)
      for (uint32_t id = 0; id < seen.size() * 8; ++id)
        if ((seen[id / 8] >> (id % 8)) & 1)
          if (!qrFileBlocks(f).SnapshotFor(id))
            if (TqrBaseTransaction* snapshot = SnapshotTransaction(id)) qrMakeFileSnapshot(snapshot, f);
  }
  qrOwned<TqrFlushList> own;
  if (!flushList) own.reset(qr::create<TqrFlushList>(this));
  TqrFlushList* list = flushList ? flushList : own.get();
  try {
    std::vector<TqrReadOnlyBlock*> blocks(t->ChangedBlocks.begin(), t->ChangedBlocks.end());
    for (TqrReadOnlyBlock* b : blocks) {
      CommitBlock(b, level, keepActive);
      if (b->File->IsTemporary() && b->New && !b->Transaction)
        b->TryRelease();
      else
        Balance(false);
    }
    list->Journal = std::move(t->Journal);
    if (list->Journal)
      t->JournalConsumed = true;
    else if (t->JournalConsumed)
      list->SyncNow = true;
    list->PrepareFiles(t, keepActive);
  } catch (const std::exception& e) {
    // The cache now holds images the files do not: only recovery helps.
    const std::string message = MessageOf(e);
    for (TqrBaseFile* f : t->Files) FailFolder(f->Folder, message);
    for (TqrBaseFile* f : list->Files) FailFolder(f->Folder, message);
    if (list->Journal) list->Journal->KeepFile();
    throw;
  }
  committing.End();
  if (own) own->WriteFiles(false);
  Balance(true);
}

void TqrBufferManager::RollbackLevel(TqrBaseTransactionLevel* level) {
  if (!level) return;
  PadlockGuard guard(Padlock());
  TqrBaseTransaction* t = level->Transaction;
  ++t->UndoEpoch;
  CountChange();
  if (level->LevelNumber == 0) {
    // Blocks written in place go back before their versions do (a failure
    // there fails the folder: recovery puts them back).
    if (t->Journal && t->Journal->HasSpills()) {
      try {
        t->Journal->UndoSpills();
      } catch (const std::exception&) {
      }
    }
    std::vector<TqrReadOnlyBlock*> blocks(t->ChangedBlocks.begin(), t->ChangedBlocks.end());
    for (TqrReadOnlyBlock* b : blocks) {
      b->PriorSpilled = false;
      while (b->Newest) qrFreeModifiedVersion(b->Newest);
      t->ChangedBlocks.Remove(b);
      b->Transaction = nullptr;
      if (b->New) qrFreeCommittedVersion(b);
    }
    for (TqrBaseFile* f : std::vector<TqrBaseFile*>(t->Files)) LeaveTransaction(f, t);
    return;
  }
  std::vector<TqrModifiedBlock*> versions(level->Versions.begin(), level->Versions.end());
  for (TqrModifiedBlock* m : versions) {
    TqrReadOnlyBlock* b = m->Committed;
    qrFreeModifiedVersion(m);
    if (b->Newest) continue;
    t->ChangedBlocks.Remove(b);
    b->Transaction = nullptr;
    if (b->New) qrFreeCommittedVersion(b);
  }
  for (TqrBaseFile* f : std::vector<TqrBaseFile*>(t->Files)) {
    TqrFileBlocks& fb = qrFileBlocks(f);
    if (fb.Level == level) {
      LeaveTransaction(f, t);
      continue;
    }
    TqrReadOnlyBlock* header = fb.Block0;
    if (!t->IsSnapshot() && header && header->Transaction == t)
      f->TransactionBlockCount = qrHeaderBlockCount(f, header->NewImage());
  }
}

void TqrBufferManager::Rollback(TqrBaseTransaction* t) {
  if (!t) return;
  PadlockGuard guard(Padlock());
  TqrBaseTransactionLevel* level = t->InnermostLevel();
  if (level->LevelNumber > 0) {
    ++NestedRollbacks;
  } else {
    ++Rollbacks;
    t->Journal.reset();
    t->JournalWritten = false;
  }
  RollbackLevel(level);
  Balance(true);
}

void TqrBufferManager::CommitIfRequested(TqrBaseTransaction* t) {
  PadlockGuard guard(Padlock());
  if (!t->CommitRequested || t->IsNested() || t->OwnerThread != std::this_thread::get_id()) return;
  t->CommitRequested = false;
  Commit(t, nullptr, true);
}

// --- TqrFlushList --------------------------------------------------------------------------------

void TqrFlushList::PrepareFiles(TqrBaseTransaction* t, bool keepActive) {
  PadlockGuard guard(BufferManager->Padlock());
  TransactionNumber = t->TransactionNumber;
  try {
    for (TqrBaseFile* f : std::vector<TqrBaseFile*>(t->Files)) {
      if (f->IsTemporary()) continue;
      TqrReadOnlyBlock* header = qrFileBlocks(f).Block0;
      if (!header || qrGetLE64(header->CommittedImage() + 8) < TransactionNumber) {
        StampHeader(f, t);
        header = qrFileBlocks(f).Block0;
        VerifyNewest(header);
        CommitBlock(header, t->InnermostLevel(), keepActive);
      }
      f->PrepareWrite();
      if (std::find(Files.begin(), Files.end(), f) == Files.end()) Files.push_back(f);
    }
  } catch (...) {
    for (TqrBaseFile* f : t->Files) f->DiscardPending();
    throw;
  }
  if (!keepActive)
    for (TqrBaseFile* f : std::vector<TqrBaseFile*>(t->Files)) LeaveTransaction(f, t);
}

void TqrFlushList::WriteFiles(bool flushNow, bool keepJournal) {
  const bool now = flushNow || Journal || SyncNow;
  try {
    for (TqrBaseFile* f : Files) f->WritePending(now && !f->Scratch);
  } catch (const std::exception& e) {
    const std::string message = MessageOf(e);
    for (TqrBaseFile* f : Files) {
      BufferManager->FailFolder(f->Folder, message);
      f->DiscardPending();
    }
    if (Journal) Journal->KeepFile();
    Journal.reset();
    throw;
  }
  if (!keepJournal) RemoveJournal();
}

void TqrFlushList::RemoveJournal() {
  if (!Journal) return;
  try {
    Journal->Delete();
  } catch (const std::exception& e) {
    const std::string message = MessageOf(e);
    for (TqrBaseFile* f : Files) BufferManager->FailFolder(f->Folder, message);
    Journal->KeepFile();
    Journal.reset();
    throw;
  }
  Journal.reset();
}

}  // namespace qr
