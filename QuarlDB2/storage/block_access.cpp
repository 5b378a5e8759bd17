// Block versions, the per-file radix tree and the block access operations.
#include "storage/block_access.h"
#include "foundation/consistency_check.h"
#include "foundation/crc32c.h"
#include "foundation/lock_order.h"
#include "foundation/qrllErrors.h"
#include "foundation/sanitizers.h"
#include "foundation/sync_point.h"
#include "storage/crash_point.h"
#include "storage/qrsrEncryptionEngineBase.h"
#include <algorithm>
#include <cstring>
#include <limits>
#include <thread>

namespace qr {

namespace {

const char* const kBlockCountText = "The header of file \"%s\" counts %u blocks, outside 1 to %u";

alignas(4096) const uint8_t kZeros[65536] = {};

void Unpin(uint8_t** image, void* version) {
  if (image) *image = nullptr;
  auto* block = static_cast<TqrReadOnlyBlock*>(version);
  uint32_t before = block->Pins.fetch_sub(1, std::memory_order_acq_rel);
  QR_CHECK(before > 0, "block_access");
}

TqrReleaseToken PinToken(TqrReadOnlyBlock* block) {
  block->Pins.fetch_add(1, std::memory_order_acq_rel);
  return {&Unpin, static_cast<void*>(block)};
}

TqrBufferManager& ManagerOf(TqrBaseFile* file) {
  QR_CHECK(file && file->BufferManager, "block_access");
  return *file->BufferManager;
}

// Swaps an image out when the temporary storage takes it.
uint8_t Demote(TqrBlockObject* block) {
  if (!block->CacheBlock || block->CacheBlock->State == qrmsNone) return qrtrKept;
  if (!block->BufferManager->TemporaryStorage()->Accepts(block->CacheBlock->SizeCode)) return qrtrKept;
  block->CacheBlock->SetState(qrmsNone);
  block->BufferManager->MoveBlock(block, true);
  return qrtrReleased;
}

// The blocks after it in the file that would leave the same way, and soon
// (unpinned, in the older half of their list), go with a block written
// early, in one request: a bulk load's new blocks leave the cache in the
// order they were made, one at a time.  At most 256 KiB of 4 KiB blocks.
constexpr uint32_t kEarlyRun = 64;

// Writes count verified versions of consecutive blocks at their place in
// the table file in one request; false, nothing marked, when the write fails.
bool WriteRunEarly(TqrBaseFile* file, TqrModifiedBlock* const* run, const uint8_t* const* images, uint32_t count) {
  try {
    file->WriteBlocks(images, count, uint64_t{run[0]->Committed->BlockNumber} << file->GetBlockShift());
  } catch (const std::exception&) {
    return false;
  }
  const uint32_t size = file->GetBlockSize();
  for (uint32_t i = 0; i < count; ++i) {
    run[i]->FileCrc = qrCrc32c(images[i], size);
    run[i]->InFile = true;
    run[i]->BufferManager->CountBlockWritten();
  }
  for (uint32_t i = 0; i < count; ++i) qrCrashPoint("block-written-early");
  return true;
}

// Lets the memory of versions whose image the table file now holds go.
void ReleaseWritten(TqrModifiedBlock* const* run, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    run[i]->CacheBlock.reset();
    run[i]->BufferManager->MoveBlockHeld(run[i], true);
  }
}

bool VerifiesAs(TqrBaseFile* file, const uint8_t* image, uint32_t blockNumber) {
  try {
    if (file->HeaderFactory) file->HeaderFactory->VerifyImage(image, blockNumber);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// A version no committed structure reads leaves the cache for its own place
// in the table file: written once there, never to temporary storage and
// again by the commit.  Verified first, as the commit would have; a version
// that fails the check, or a write that fails, takes the usual way out and
// leaves the fault to the commit.
uint8_t WriteEarly(TqrModifiedBlock* m) {
  TqrReadOnlyBlock* block = m->Committed;
  TqrBaseFile* file = block->File;
  TqrBufferManager& bm = *m->BufferManager;
  TqrModifiedBlock* run[kEarlyRun];
  const uint8_t* images[kEarlyRun];
  uint32_t count = 0;
  if (!m->InFile) {
    if (!VerifiesAs(file, m->CacheBlock->Image, block->BlockNumber)) {
      m->SwappedChecked = false;
      return Demote(m);
    }
    run[0] = m;
    images[0] = m->CacheBlock->Image;
    count = 1;
    for (uint32_t n = block->BlockNumber + 1; count < kEarlyRun && n != 0 && file->Blocks; ++n) {
      TqrReadOnlyBlock* next = file->Blocks->Find(n);
      if (!next || next->IsPinned()) break;
      TqrModifiedBlock* v = next->Newest;
      if (!v || v->InFile || !qrCanWriteEarly(v) || !bm.InOlderHalf(v)) break;
      if (!VerifiesAs(file, v->CacheBlock->Image, n)) break;
      run[count] = v;
      images[count++] = v->CacheBlock->Image;
    }
    if (!WriteRunEarly(file, run, images, count)) {
      m->SwappedChecked = false;
      return Demote(m);
    }
  } else {
    run[0] = m;
    count = 1;
  }
  ReleaseWritten(run, count);
  return qrtrReleased;
}

// Swaps a changed image out, checking it first as the commit would (the
// header format's verification, and the CRC-32C the journal records for
// it), so that the commit need not read it back for either while it stays
// out.  Block 0 (whose block count the commit also checks) and the blocks of
// files the commit neither verifies nor journals are swapped out unchecked,
// as is an image that fails the check: the commit finds the fault.  An image
// checked on an earlier way out and only read since keeps its check (write
// access clears the mark).
uint8_t SwapOutChecked(TqrModifiedBlock* m) {
  if (m->SwappedChecked) return Demote(m);
  if (!m->CacheBlock || m->CacheBlock->State != qrmsMapped || m->Empty) return Demote(m);
  const TqrReadOnlyBlock* block = m->Committed;
  TqrBaseFile* file = block->File;
  bool checked = false;
  uint32_t crc = 0;
  if (block->BlockNumber != 0 && !file->IsTemporary() && !file->Scratch &&
      m->BufferManager->TemporaryStorage()->Accepts(m->CacheBlock->SizeCode)) {
    const uint8_t* image = m->CacheBlock->Image;
    try {
      if (file->HeaderFactory) file->HeaderFactory->VerifyImage(image, block->BlockNumber);
      crc = qrCrc32c(image, file->GetBlockSize());
      checked = true;
    } catch (const std::exception&) {
    }
  }
  const uint8_t answer = Demote(m);
  if (answer == qrtrReleased && checked) {
    m->SwappedChecked = true;
    m->SwappedCrc = crc;
  }
  return answer;
}

// SwapOutChecked, with the crash point a test uses to end the process while
// a transaction's changed blocks wait in temporary storage.
uint8_t DemoteChecked(TqrModifiedBlock* m) {
  const uint8_t answer = SwapOutChecked(m);
  if (answer == qrtrReleased && !m->Committed->File->IsTemporary()) qrCrashPoint("block-swapped-out");
  return answer;
}

// A changed committed block that may go to its own place in the table file
// before the commit, its prior image journalled first: the outermost and
// only version of a block of a durable, unencrypted file, changed by a
// transaction that keeps such blocks (TqrBaseTransaction::SpillJournal) and
// runs on this thread; never block 0 (the commit stamps it), never one a
// commit is still writing, never during a commit or beside a snapshot.
bool CanWriteInPlace(const TqrModifiedBlock* m) {
  const TqrReadOnlyBlock* block = m->Committed;
  const TqrBaseFile* file = block->File;
  const TqrBaseTransactionLevel* level = m->Level;
  const TqrBaseTransaction* t = level->Transaction;
  return m->CacheBlock && m->CacheBlock->State == qrmsMapped && !m->Empty && !m->Older && block->Newest == m &&
         level->LevelNumber == 0 && !block->New && block->BlockNumber != 0 &&
         block->BlockNumber < file->CommittedBlockCount && !file->IsTemporary() && !file->Scratch &&
         !file->EncryptionEngine && file->OpenAccess != 0 && (file->Flags & qrffNoFlushQueue) == 0 &&
         !block->PendingWrite.load(std::memory_order_acquire) && !block->Writing.load(std::memory_order_acquire) &&
         !block->IsPinned() && block->Transaction == t && !t->Failed && t->OwnerThread == std::this_thread::get_id() &&
         !m->BufferManager->InCommit() && m->BufferManager->SnapshotCount() == 0;
}

// Changed committed blocks leave the cache for their own place in the table
// file, in one batch: m and the oldest others of its transaction that may go
// the same way.  Each image is verified first, as the commit would; the
// prior images of those not written in place before go to the journal,
// which is synced, and only then are the new images written.  What fails
// before the journal is durable takes the usual way out (temporary
// storage); a write that fails after it leaves the transaction failed, its
// blocks put back by the rollback.  A batch is bounded by the older halves
// of the cache's lists and by 4 MiB of 4 KiB blocks: each costs one sync of
// the journal.
constexpr size_t kInPlaceRun = 1024;

uint8_t WriteInPlace(TqrModifiedBlock* m) {
  TqrBufferManager& bm = *m->BufferManager;
  TqrBaseTransaction* t = m->Level->Transaction;
  TqrCommitJournal* journal = nullptr;
  try {
    journal = t->SpillJournal();
  } catch (const std::exception&) {
  }
  if (!journal || !journal->CanSpill(m->Committed->File)) return DemoteChecked(m);
  const auto verified = [](TqrModifiedBlock* v) {
    TqrBaseFile* file = v->Committed->File;
    try {
      if (file->HeaderFactory) file->HeaderFactory->VerifyImage(v->CacheBlock->Image, v->Committed->BlockNumber);
    } catch (const std::exception&) {
      return false;
    }
    return true;
  };
  if (!verified(m)) return DemoteChecked(m);
  std::vector<TqrBlockObject*> others;
  bm.CollectOlderHalf(
      [&](TqrBlockObject* o) {
        auto* v = dynamic_cast<TqrModifiedBlock*>(o);
        return v && v != m && v->Level->Transaction == t && CanWriteInPlace(v) && journal->CanSpill(v->Committed->File) &&
               verified(v);
      },
      kInPlaceRun - 1, others);
  std::vector<TqrModifiedBlock*> run{m};
  for (TqrBlockObject* o : others) run.push_back(static_cast<TqrModifiedBlock*>(o));
  // Prior images: the cached committed image, else the table file's, which
  // still holds it, read into one buffer for the batch.
  std::vector<TqrReadOnlyBlock*> spill;
  size_t readBytes = 0;
  auto cachedPrior = [](const TqrReadOnlyBlock* block) -> const uint8_t* {
    return block->CacheBlock && block->CacheBlock->State == qrmsMapped ? block->CacheBlock->Image : nullptr;
  };
  for (TqrModifiedBlock* v : run) {
    TqrReadOnlyBlock* block = v->Committed;
    if (block->PriorSpilled) continue;
    spill.push_back(block);
    if (!cachedPrior(block)) readBytes += block->File->GetBlockSize();
  }
  std::vector<const uint8_t*> priors;
  priors.reserve(spill.size());
  try {
    std::vector<uint8_t> read(readBytes);
    uint8_t* next = read.data();
    for (TqrReadOnlyBlock* block : spill) {
      if (const uint8_t* image = cachedPrior(block)) {
        priors.push_back(image);
      } else {
        block->File->LoadCacheBlock(block->BlockNumber, next);
        priors.push_back(next);
        next += block->File->GetBlockSize();
      }
    }
    if (!spill.empty()) journal->Spill(t, spill.data(), priors.data(), spill.size());
  } catch (const std::exception&) {
    return DemoteChecked(m);
  }
  for (TqrReadOnlyBlock* block : spill) block->PriorSpilled = true;
  for (TqrModifiedBlock* v : run) {
    TqrReadOnlyBlock* block = v->Committed;
    TqrBaseFile* file = block->File;
    const uint8_t* image = v->CacheBlock->Image;
    try {
      file->WriteBlocks(&image, 1, uint64_t{block->BlockNumber} << file->GetBlockShift());
    } catch (const std::exception&) {
      // The file may hold part of the image: only the rollback, which puts
      // the prior image back, may follow.
      t->SetFailed();
      if (v == m) return DemoteChecked(m);
      continue;
    }
    v->FileCrc = qrCrc32c(image, file->GetBlockSize());
    v->InFile = true;
    v->SwappedChecked = false;
    bm.CountBlockWritten();
    qrCrashPoint("block-written-in-place");
    v->CacheBlock.reset();
    bm.MoveBlockHeld(v, true);
  }
  return qrtrReleased;
}

// The image, mapped back first when it is out: a mapped one is read from
// the version's slot without loading the cache block.
uint8_t* ImageOf(TqrBlockObject* block) {
  if (uint8_t* image = block->CacheBlock.MappedImage()) return image;
  return block->CacheBlock->GetImage();
}

uint8_t* Touch(TqrBlockObject* block) {
  uint8_t* image = ImageOf(block);
  block->BufferManager->MoveBlock(block, true);
  return image;
}

// Touch for a caller holding the padlock: a hit takes no second lock.
uint8_t* TouchHeld(TqrBlockObject* block) {
  uint8_t* image = ImageOf(block);
  block->BufferManager->MoveBlockHeld(block, true);
  return image;
}

// Asked each time, never kept per file: the manager refuses a new storage
// only while blocks are cached, so a file that outlived its blocks would
// otherwise name a storage already freed.
TqrTemporaryStorage* StorageOf(TqrBaseFile* file) { return ManagerOf(file).TemporaryStorage(); }

void StampTransaction(uint8_t* image, uint64_t number) { qrPutLE64(image + 8, number); }

// A file whose modified blocks take over the committed memory: flag bit 2
// without bits 0 and 1.
bool TakesOverMemory(const TqrBaseFile* file) { return (file->Flags & 7) == qrffNoFlushQueue; }

void DiscardAll(TqrFileBlocks& fb);

}  // namespace

uint8_t* qrZeroImage() { return const_cast<uint8_t*>(kZeros); }

// --- PinnedBlock ---------------------------------------------------------------------------

PinnedBlock& PinnedBlock::operator=(PinnedBlock&& other) noexcept {
  if (this != &other) {
    Release();
    image_ = other.image_;
    token_ = other.token_;
    other.image_ = nullptr;
    other.token_ = {};
  }
  return *this;
}

uint8_t* PinnedBlock::Detach(TqrReleaseToken& token) {
  token = token_;
  token_ = {};
  uint8_t* image = image_;
  image_ = nullptr;
  return image;
}

// --- the file's radix tree ------------------------------------------------------------------

namespace {

void FreeSubtree(RadixNode* node, int depth) {
  if (depth < 3)
    for (void* e : node->Entries)
      if (e) FreeSubtree(static_cast<RadixNode*>(e), depth + 1);
  if (depth > 0) delete node;
}

}  // namespace

TqrFileBlocks::~TqrFileBlocks() { ClearTree(); }

TqrReadOnlyBlock* TqrFileBlocks::Find(uint32_t n) const {
  if (n == 0) return Block0;
  const RadixNode* node = &Root;
  for (int shift = 24; shift > 0; shift -= 8) {
    node = static_cast<const RadixNode*>(node->Entries[(n >> shift) & 0xFF]);
    if (!node) return nullptr;
  }
  return static_cast<TqrReadOnlyBlock*>(node->Entries[n & 0xFF]);
}

void TqrFileBlocks::Insert(TqrReadOnlyBlock* block) {
  const uint32_t n = block->BlockNumber;
  if (n == 0) {
    Block0 = block;
    return;
  }
  RadixNode* node = &Root;
  for (int shift = 24; shift > 0; shift -= 8) {
    void*& slot = node->Entries[(n >> shift) & 0xFF];
    if (!slot) {
      slot = new RadixNode;
      ++node->Used;
    }
    node = static_cast<RadixNode*>(slot);
  }
  QR_CHECK(node->Entries[n & 0xFF] == nullptr, "block_access");
  node->Entries[n & 0xFF] = block;
  ++node->Used;
}

void TqrFileBlocks::Erase(uint32_t n) {
  if (n == 0) {
    Block0 = nullptr;
    return;
  }
  RadixNode* path[4] = {&Root, nullptr, nullptr, nullptr};
  for (int level = 1; level < 4; ++level) {
    path[level] = static_cast<RadixNode*>(path[level - 1]->Entries[(n >> (32 - 8 * level)) & 0xFF]);
    if (!path[level]) return;
  }
  if (!path[3]->Entries[n & 0xFF]) return;
  path[3]->Entries[n & 0xFF] = nullptr;
  --path[3]->Used;
  // Empty nodes go back at once, from the leaf upwards.
  for (int level = 3; level > 0 && path[level]->Used == 0; --level) {
    delete path[level];
    path[level - 1]->Entries[(n >> (32 - 8 * level)) & 0xFF] = nullptr;
    --path[level - 1]->Used;
  }
}

void TqrFileBlocks::ClearTree() {
  FreeSubtree(&Root, 0);
  Root = RadixNode();
  Block0 = nullptr;
}

std::vector<uint8_t> TqrFileBlocks::SnapshotIdBits() const {
  std::vector<uint8_t> bits;
  for (uint32_t id = 0; id < SnapshotById.size(); ++id) {
    if (!SnapshotById[id]) continue;
    if (bits.size() <= id / 8) bits.resize(id / 8 + 1, 0);
    bits[id / 8] |= uint8_t(1u << (id % 8));
  }
  return bits;
}

TqrFileBlocks& qrFileBlocks(TqrBaseFile* file) {
  if (file->BufferManager) qrAssertHeld(file->BufferManager->Padlock());
  if (!file->Blocks) file->Blocks.reset(new TqrFileBlocks(file));
  return *file->Blocks;
}

void FileBlocksDeleter::operator()(TqrFileBlocks* blocks) const {
  if (!blocks) return;
  TqrBaseFile* file = blocks->File;
  if (file->BufferManager) {
    PadlockGuard guard(file->BufferManager->Padlock());
    DiscardAll(*blocks);
    while (TqrFileSnapShotLink* link = blocks->Snapshots.First()) {
      // The transaction outlives the file: it forgets the link.
      auto& links = link->Transaction->FileSnapshotLinks;
      links.erase(std::remove(links.begin(), links.end(), link), links.end());
      blocks->Snapshots.Remove(link);
      qr::free(link);
    }
  }
  delete blocks;
}

// --- TqrReadOnlyBlock ---------------------------------------------------------------------------

TqrReadOnlyBlock::TqrReadOnlyBlock(TqrBufferManager* bufferManager, TqrBaseFile* file, uint32_t blockNumber, bool isNew)
    : TqrBlockObject(bufferManager), File(file), BlockNumber(blockNumber), New(isNew) {}

void TqrReadOnlyBlock::Load() {
  if (CacheBlock || New) {
    if (CacheBlock) Touch(this);
    return;
  }
  CacheBlock.reset(qr::create<TqrCacheBlock>(File->BlockSizeCode, StorageOf(File)));
  QR_SYNC_POINT("block-fetch-miss");
  try {
    if (PriorSpilled)
      Transaction->Journal->ReadSpilled(File, BlockNumber, CacheBlock->Image);
    else
      File->LoadCacheBlock(BlockNumber, CacheBlock->Image);
  } catch (...) {
    CacheBlock.reset();
    throw;
  }
  BufferManager->MoveBlock(this, true);
}

uint8_t* TqrReadOnlyBlock::CommittedImage() {
  qrAssertHeld(BufferManager->Padlock());
  if (!CacheBlock && New) return qrZeroImage();
  if (!CacheBlock) {
    Load();
    return CacheBlock->Image;
  }
  return TouchHeld(this);
}

const uint8_t* TqrReadOnlyBlock::PriorImage() { return New ? nullptr : CommittedImage(); }

const uint8_t* TqrReadOnlyBlock::NewImage() {
  QR_CHECK(Newest != nullptr, "block_access");
  return Newest->Empty ? qrZeroImage() : qrModifiedImageForRead(Newest);
}

bool TqrReadOnlyBlock::NewImageCheckedOutOfMemory(uint32_t& crc) const {
  if (!Newest) return false;
  if (Newest->InFile && !Newest->CacheBlock) {
    crc = Newest->FileCrc;
    return true;
  }
  if (qrCheckedWhileSwapped(Newest)) {
    crc = Newest->SwappedCrc;
    return true;
  }
  return false;
}

uint8_t TqrReadOnlyBlock::TryRelease() {
  qrAssertHeld(BufferManager->Padlock());
  if (IsPinned() || Writing.load(std::memory_order_acquire)) return qrtrKept;
  Retired.clear();
  if (!CacheBlock) return qrtrKept;
  // A commit's image waiting for its file has no other copy: it waits in
  // temporary storage and comes back when the writer asks for it.
  if (PendingWrite.load(std::memory_order_acquire)) return Demote(this);
  if (File->IsTemporary() && !New) return Demote(this);
  const bool needed = Newest || Transaction || !Preserved.Empty() || !SnapshotLinks.empty();
  if (needed) {
    CacheBlock.reset();
    BufferManager->MoveBlock(this, true);
  } else {
    qrFreeCommittedVersion(this);
  }
  return qrtrReleased;
}

uint8_t TqrReadOnlyBlock::TryDropCommittedCopy() {
  qrAssertHeld(BufferManager->Padlock());
  if (!Newest || !CacheBlock || CacheBlock->State != qrmsMapped || New || File->IsTemporary() ||
      PendingWrite.load(std::memory_order_acquire))
    return qrtrStop;
  if (IsPinned() || Writing.load(std::memory_order_acquire)) return qrtrKept;
  Retired.clear();
  CacheBlock.reset();
  BufferManager->MoveBlockHeld(this, true);
  return qrtrReleased;
}

const uint8_t* TqrReadOnlyBlock::ImageForWrite() {
  PadlockGuard guard(BufferManager->Padlock());
  BufferManager->CountBlockWritten();
  if (!CacheBlock) return qrZeroImage();
  Writing.store(true, std::memory_order_release);
  uint8_t* image = Touch(this);
  BufferManager->Balance(false);
  return image;
}

bool TqrReadOnlyBlock::ImageInMemory() const {
  PadlockGuard guard(BufferManager->Padlock());
  return CacheBlock && CacheBlock->State == qrmsMapped;
}

void TqrReadOnlyBlock::DiscardPendingWrite() {
  PadlockGuard guard(BufferManager->Padlock());
  Writing.store(false, std::memory_order_release);
  PendingWrite.store(false, std::memory_order_release);
  // What the disk holds is now unknown: the cached image is not trusted
  // beyond this point (the folder has failed; recovery rereads).
  if (!IsPinned() && !Newest && !File->IsTemporary() && !New && CacheBlock) {
    CacheBlock.reset();
    BufferManager->MoveBlock(this, false);
  }
}

// --- TqrModifiedBlock and TqrBlockSnapShot ------------------------------------------------------

uint8_t TqrModifiedBlock::TryRelease() {
  qrAssertHeld(BufferManager->Padlock());
  if (Committed->IsPinned()) return qrtrKept;
  if (CacheBlock && Committed->Newest == this && (Committed->File->Flags & qrffNoFlushQueue) != 0) {
    TqrBaseTransaction* t = Level->Transaction;
    if (t->IsNested() || t->OwnerThread != std::this_thread::get_id() || BufferManager->InCommit()) {
      // Another thread's transaction (or a nested one) is never committed
      // from here, nor any during a commit that is swapping its images out:
      // its owner commits at its next call.
      t->CommitRequested = true;
      return DemoteChecked(this);
    }
    BufferManager->Commit(t, nullptr, true);
    return qrtrStop;
  }
  if (qrCanWriteEarly(this)) return WriteEarly(this);
  if (CanWriteInPlace(this)) return WriteInPlace(this);
  return DemoteChecked(this);
}

uint8_t TqrBlockSnapShot::TryRelease() {
  qrAssertHeld(BufferManager->Padlock());
  if (Committed->IsPinned()) return qrtrKept;
  return Demote(this);
}

// --- versions: make and free ---------------------------------------------------------------------

TqrReadOnlyBlock* qrFindBlock(TqrBaseFile* file, uint32_t n) {
  PadlockGuard guard(ManagerOf(file).Padlock());
  return file->Blocks ? file->Blocks->Find(n) : nullptr;
}

TqrReadOnlyBlock* qrCreateBlock(TqrBaseFile* file, uint32_t n, bool isNew) {
  TqrBufferManager& bm = ManagerOf(file);
  PadlockGuard guard(bm.Padlock());
  bm.Balance(false);
  TqrFileBlocks& fb = qrFileBlocks(file);
  auto* block = qr::create<TqrReadOnlyBlock>(&bm, file, n, isNew);
  bm.Versions().PushBack(block);
  fb.Versions.PushBack(block);
  fb.Insert(block);
  return block;
}

TqrReadOnlyBlock* qrGetOrCreateBlock(TqrBaseFile* file, uint32_t n) {
  PadlockGuard guard(ManagerOf(file).Padlock());
  // Looked up under this guard: every block fetch comes here, and a cached
  // block needs no second lock.
  if (TqrReadOnlyBlock* b = file->Blocks ? file->Blocks->Find(n) : nullptr) return b;
  return qrCreateBlock(file, n, file->IsTemporary());
}

namespace {

void FreeBlockSnapshots(TqrReadOnlyBlock* block) {
  for (auto& [id, link] : block->SnapshotLinks) {
    auto& links = link->Transaction->BlockSnapshotLinks;
    links.erase(std::remove(links.begin(), links.end(), link), links.end());
    TqrBlockSnapShot* snap = link->Snapshot;
    qr::free(link);
    if (--snap->RefCount == 0) {
      block->Preserved.Remove(snap);
      qr::free(snap);
    }
  }
  block->SnapshotLinks.clear();
  while (TqrBlockSnapShot* snap = block->Preserved.PopFront()) qr::free(snap);
}

}  // namespace

void qrFreeModifiedVersion(TqrModifiedBlock* version) {
  qrAssertHeld(version->BufferManager->Padlock());
  TqrReadOnlyBlock* block = version->Committed;
  QR_CHECK(block->Newest == version, "block_access");
  block->Newest = version->Older;
  version->Level->Versions.Remove(version);
  --version->Level->ModifiedCount;
  qr::free(version);
}

namespace {

void FreeCommitted(TqrReadOnlyBlock* block, TqrFileBlocks& fb) {
  TqrBufferManager& bm = *block->BufferManager;
  PadlockGuard guard(bm.Padlock());
  while (block->Newest) qrFreeModifiedVersion(block->Newest);
  if (block->Transaction) {
    block->Transaction->ChangedBlocks.Remove(block);
    block->Transaction = nullptr;
  }
  FreeBlockSnapshots(block);
  fb.Erase(block->BlockNumber);
  fb.Versions.Remove(block);
  bm.Versions().Remove(block);
  qr::free(block);
}

void DiscardAll(TqrFileBlocks& fb) {
  if (fb.File->BufferManager) fb.File->BufferManager->CountChange();
  if (TqrBaseTransaction* t = fb.Transaction; t && t->Journal && t->Journal->HasSpills()) {
    // Blocks its transaction wrote in place go back while the file is still
    // here; the transaction, which loses this file's changes, may only roll
    // back.
    try {
      t->Journal->UndoSpills();
    } catch (const std::exception&) {
    }
    t->SetFailed();
    for (TqrReadOnlyBlock* b : t->ChangedBlocks) b->PriorSpilled = false;
  }
  while (TqrReadOnlyBlock* block = fb.Versions.First()) {
    // A table is closed with no image handed out; a pin left now is a
    // caller's fault that must not keep the version alive.
    block->PendingWrite.store(false);
    FreeCommitted(block, fb);
  }
  if (fb.Transaction) {
    auto& files = fb.Transaction->Files;
    files.erase(std::remove(files.begin(), files.end(), fb.File), files.end());
    fb.Transaction = nullptr;
    fb.Level = nullptr;
  }
  fb.ClearTree();
}

}  // namespace

void qrFreeCommittedVersion(TqrReadOnlyBlock* block) {
  qrAssertHeld(block->BufferManager->Padlock());
  FreeCommitted(block, *block->File->Blocks);
}

namespace {

// Reads a version's image back from its place in the table file.
void LoadFromFile(TqrModifiedBlock* version) {
  TqrBaseFile* file = version->Committed->File;
  qrOwned<TqrCacheBlock> image(qr::create<TqrCacheBlock>(file->BlockSizeCode, StorageOf(file)));
  file->LoadCacheBlock(version->Committed->BlockNumber, image->Image);
  version->CacheBlock = std::move(image);
}

}  // namespace

bool qrCanWriteEarly(const TqrModifiedBlock* version) {
  const TqrReadOnlyBlock* block = version->Committed;
  const TqrBaseFile* file = block->File;
  return version->CacheBlock && version->CacheBlock->State == qrmsMapped && !version->Empty && !version->Older &&
         block->Newest == version && block->New && !block->CacheBlock && block->BlockNumber != 0 &&
         block->BlockNumber >= file->CommittedBlockCount && !file->IsTemporary() && file->OpenAccess != 0;
}

bool qrCheckedWhileSwapped(const TqrModifiedBlock* version) {
  return version->SwappedChecked && !version->Empty && version->CacheBlock &&
         version->CacheBlock->State == qrmsNone;
}

uint8_t* qrModifiedImageForRead(TqrModifiedBlock* version) {
  qrAssertHeld(version->BufferManager->Padlock());
  QR_CHECK(!version->Empty && (version->CacheBlock || version->InFile), "block_access");
  if (!version->CacheBlock) LoadFromFile(version);
  return TouchHeld(version);
}

uint8_t* qrModifiedImage(TqrModifiedBlock* version) {
  qrAssertHeld(version->BufferManager->Padlock());
  // Written to from here on: a check taken when it was swapped out no longer
  // holds, nor does the file's copy.
  version->SwappedChecked = false;
  if (version->InFile) {
    if (!version->CacheBlock) LoadFromFile(version);
    version->InFile = false;
  }
  if (version->Empty || !version->CacheBlock) {
    TqrBaseFile* file = version->Committed->File;
    version->CacheBlock.reset(qr::create<TqrCacheBlock>(file->BlockSizeCode, StorageOf(file), true));
    version->Empty = false;
    if (!version->Older) StampTransaction(version->CacheBlock->Image, version->Level->Transaction->TransactionNumber);
  }
  return Touch(version);
}

void qrFormatFreedImage(TqrModifiedBlock* version) {
  qrAssertHeld(version->BufferManager->Padlock());
  TqrReadOnlyBlock* block = version->Committed;
  TqrBaseFile* file = block->File;
  uint8_t* image = qrModifiedImage(version);
  const uint32_t size = file->GetBlockSize();
  // The owner id sits after the usable part; keep what the format keeps
  // there, never beyond the block.
  uint32_t ownerEnd = file->UsableBlockSize;
  if (file->HeaderFactory) ownerEnd += file->HeaderFactory->GetBlockOverhead();
  const uint32_t keepFrom = std::min(file->UsableBlockSize, size), keepTo = std::min(ownerEnd, size);
  std::memset(image + 16, 0, keepFrom > 16 ? keepFrom - 16 : 0);
  std::memset(image + keepTo, 0, size - keepTo);
  qrPutLE32(image + 4, block->BlockNumber);
}

namespace {

// Joins the file to the transaction on its first change; the level recorded
// is the one it first changed in, so that rolling back a level inside it
// leaves it in the transaction.
void AttachFile(TqrBaseFile* file, TqrBaseTransaction* t) {
  TqrFileBlocks& fb = qrFileBlocks(file);
  if (fb.Transaction == t) return;
  QR_CHECK(fb.Transaction == nullptr, "block_access");
  fb.Transaction = t;
  fb.Level = t->InnermostLevel();
  t->Files.push_back(file);
  file->TransactionBlockCount = file->CommittedBlockCount;
}

void MakeModified(TqrReadOnlyBlock* block, TqrBaseTransactionLevel* level) {
  TqrBufferManager& bm = *block->BufferManager;
  TqrBaseFile* file = block->File;
  qrOwned<TqrModifiedBlock> version(qr::create<TqrModifiedBlock>(&bm, block, block->Newest, level));
  if (TqrModifiedBlock* older = block->Newest) {
    if (older->Empty || (!older->CacheBlock && !older->InFile)) {
      version->Empty = true;
    } else {
      qrModifiedImageForRead(older);
      version->CacheBlock.reset(TqrCacheBlock::CreateCopy(*older->CacheBlock));
    }
  } else if (block->New && !block->CacheBlock) {
    version->Empty = true;
  } else if (TakesOverMemory(file) && !block->IsPinned()) {
    block->Load();
    version->CacheBlock = std::move(block->CacheBlock);
    bm.MoveBlock(block, false);
  } else {
    block->Load();
    version->CacheBlock.reset(TqrCacheBlock::CreateCopy(*block->CacheBlock));
    bm.NoteCommittedCopy(block);
  }
  TqrModifiedBlock* m = version.release();
  block->Newest = m;
  level->Versions.PushBack(m);
  ++level->ModifiedCount;
  if (m->CacheBlock) bm.MoveBlock(m, true);
}

}  // namespace

void qrModifyBlock(TqrReadOnlyBlock* block, TqrBaseTransaction* t) {
  qrAssertHeld(block->BufferManager->Padlock());
  QR_CHECK(t != nullptr, "block_access");
  block->BufferManager->CountChange();
  // The table locks keep a block to one changing transaction.
  QR_CHECK(block->Transaction == nullptr || block->Transaction == t, "block_access");
  TqrBaseTransactionLevel* level = t->InnermostLevel();
  if (block->Newest) {
    if (block->Newest->Level != level) MakeModified(block, level);
    return;
  }
  AttachFile(block->File, t);
  // A block whose committed image cannot be read (an I/O error) stays out
  // of the transaction: marked as its own but never listed among its changed
  // blocks, rollback would leave it naming a transaction that is gone, and
  // no later transaction could change it.
  TqrBaseTransaction* const before = block->Transaction;
  block->Transaction = t;
  try {
    MakeModified(block, level);
  } catch (...) {
    block->Transaction = before;
    throw;
  }
  if (!block->Newest->Empty) StampTransaction(block->Newest->CacheBlock->GetImage(), t->TransactionNumber);
  t->ChangedBlocks.PushBack(block);
}

namespace {

TqrFileSnapShotLink* MakeFileSnapshot(TqrBaseTransaction* t, TqrBaseFile* file) {
  TqrFileBlocks& fb = qrFileBlocks(file);
  auto* link = qr::create<TqrFileSnapShotLink>(t, file, ++fb.SnapshotCounter, file->CommittedBlockCount);
  if (fb.SnapshotById.size() <= t->SnapshotId) fb.SnapshotById.resize(t->SnapshotId + 1, nullptr);
  fb.SnapshotById[t->SnapshotId] = link;
  fb.Snapshots.PushBack(link);
  t->FileSnapshotLinks.push_back(link);
  return link;
}

// The image a transaction sees, pinned.
PinnedBlock GetImageFor(TqrReadOnlyBlock* block, TqrBaseTransaction* t, bool forWrite) {
  uint8_t* image;
  if (t && block->Transaction == t) {
    TqrModifiedBlock* m = block->Newest;
    if (forWrite)
      image = qrModifiedImage(m);
    else
      image = m->Empty ? qrZeroImage() : qrModifiedImageForRead(m);
  } else {
    if (t && t->IsSnapshot()) {
      auto it = block->SnapshotLinks.find(t->SnapshotId);
      if (it != block->SnapshotLinks.end()) {
        TqrReleaseToken token = PinToken(block);
        PinnedBlock pin(Touch(it->second->Snapshot), token);
        return pin;
      }
      if (!qrFileBlocks(block->File).SnapshotFor(t->SnapshotId)) MakeFileSnapshot(t, block->File);
    }
    image = block->CommittedImage();
  }
  TqrReleaseToken token = PinToken(block);
  return PinnedBlock(image, token);
}

}  // namespace

// Creates a snapshot link for a commit that must keep a snapshot consistent
// across files (storage_transaction.cpp).
TqrFileSnapShotLink* qrMakeFileSnapshot(TqrBaseTransaction* t, TqrBaseFile* file) {
  qrAssertHeld(t->BufferManager->Padlock());
  return MakeFileSnapshot(t, file);
}

// --- TqrBlockAccess --------------------------------------------------------------------------

TqrBlockAccess::SharedFetch TqrBlockAccess::FetchShared(TqrBaseTransaction* t, uint32_t blockNumber, bool checkRange,
                                                        PinnedBlock& pin) {
  if (t && t->IsSnapshot()) return SharedFetch::Declined;
  TqrBufferManager& bm = ManagerOf(File);
  TqrPadlock& padlock = bm.Padlock();
  if (!padlock.TryLockShared()) return SharedFetch::Declined;
  struct Leave {
    TqrPadlock& padlock;
    ~Leave() { padlock.UnlockShared(); }
  } leave{padlock};
  if (t && t->CommitRequested) return SharedFetch::Declined;
  const TqrFileBlocks* fb = File->Blocks.get();
  if (!fb) return SharedFetch::Declined;
  // InRange, for a transaction that sees no snapshot.
  if (checkRange &&
      (blockNumber == 0 ||
       blockNumber >= (t && fb->Transaction == t ? File->TransactionBlockCount : File->CommittedBlockCount)))
    return SharedFetch::OutOfRange;
  TqrReadOnlyBlock* block = fb->Find(blockNumber);
  // A block joins a transaction only after its file has: the file's answer
  // spares a reader the version's far fields.
  if (!block || (t && fb->Transaction == t && block->Transaction == t)) return SharedFetch::Declined;
  uint8_t* const image = block->CacheBlock.MappedImage();
#if QR_ASAN
  // Sanitizer builds check the slot's copy against the cache block it spares.
  const TqrCacheBlock* cached = block->CacheBlock.get();
  QR_CHECK(image == (cached && cached->State == qrmsMapped ? cached->Image : nullptr), "block_access");
#endif
  if (!image) return SharedFetch::Declined;
  // The pin is taken before the shared hold ends: a holder that comes next
  // sees it and keeps the image (TryRelease, a commit's Retired list).
  pin = PinnedBlock(image, PinToken(block));
  if (!block->Referenced.load(std::memory_order_relaxed)) block->Referenced.store(true, std::memory_order_relaxed);
  bm.CountSharedHit(block->ListClass);
  return SharedFetch::Pinned;
}

PinnedBlock TqrBlockAccess::Fetch(TqrBaseTransaction* t, uint32_t blockNumber, int32_t expectedOwner, bool forWrite,
                                  bool checkRange) {
  TqrBufferManager& bm = ManagerOf(File);
  bm.CheckFolder(File);
  PinnedBlock pin;
  const SharedFetch shared = forWrite ? SharedFetch::Declined : FetchShared(t, blockNumber, checkRange, pin);
  if (shared == SharedFetch::OutOfRange) return pin;
  if (shared == SharedFetch::Declined) {
    // One padlock for the whole fetch: the range check, the lookup, the
    // version and the cache's bookkeeping.
    PadlockGuard guard(bm.Padlock());
    if (checkRange && !InRange(blockNumber, t)) return pin;
    // Tested under the padlock an eviction sets it under: the usual answer
    // costs no second lock.
    if (t && t->CommitRequested) bm.CommitIfRequested(t);
    TqrReadOnlyBlock* block = File->Blocks ? File->Blocks->Find(blockNumber) : nullptr;
    if (!block) block = qrCreateBlock(File, blockNumber, File->IsTemporary());
    if (forWrite) qrModifyBlock(block, t);
    pin = GetImageFor(block, t, forWrite);
    bm.BalanceHeld(false);
  }
  // Checked outside the padlock: a failure gives the pin back as it leaves.
  if (File->HeaderFactory) File->HeaderFactory->VerifyBlock(pin.Image(), blockNumber, expectedOwner);
  return pin;
}

PinnedBlock TqrBlockAccess::GetBlock(TqrBaseTransaction* t, uint32_t blockNumber, int32_t expectedOwner, bool forWrite) {
  return Fetch(t, blockNumber, expectedOwner, forWrite, false);
}

PinnedBlock TqrBlockAccess::GetBlockInRange(TqrBaseTransaction* t, uint32_t blockNumber, int32_t expectedOwner,
                                            bool forWrite) {
  return Fetch(t, blockNumber, expectedOwner, forWrite, true);
}

uint8_t* TqrBlockAccess::GetBlock(TqrBaseTransaction* t, uint32_t blockNumber, int32_t expectedOwner, bool forWrite,
                                  TqrReleaseToken& token) {
  return GetBlock(t, blockNumber, expectedOwner, forWrite).Detach(token);
}

const uint8_t* TqrBlockAccess::PrefetchAddress(TqrBaseTransaction* t, uint32_t blockNumber, uint32_t& size) {
  size = 0;
  PadlockGuard guard(ManagerOf(File).Padlock());
  if (!InRange(blockNumber, t) || (t && t->IsSnapshot())) return nullptr;
  const TqrReadOnlyBlock* block = File->Blocks ? File->Blocks->Find(blockNumber) : nullptr;
  if (!block || (t && block->Transaction == t)) return nullptr;
  const TqrCacheBlock* cached = block->CacheBlock.get();
  if (!cached || cached->State != qrmsMapped || !cached->Image) return nullptr;
  size = cached->Size();
  return cached->Image;
}

uint8_t* TqrBlockAccess::GetCachedBlockForWrite(uint32_t blockNumber, TqrBaseTransaction* t) {
  TqrBufferManager& bm = ManagerOf(File);
  bm.CheckFolder(File);
  PadlockGuard guard(bm.Padlock());
  TqrReadOnlyBlock* block = qrFindBlock(File, blockNumber);
  if (!block) return nullptr;
  qrModifyBlock(block, t);
  return qrModifiedImage(block->Newest);
}

void TqrBlockAccess::WriteFinished(TqrBaseTransaction* t, uint32_t first, uint32_t count) {
  TqrBufferManager& bm = ManagerOf(File);
  PadlockGuard guard(bm.Padlock());
  // A file that commits when its blocks must leave keeps them until then.
  if (!File->Blocks || bm.InCommit() || (File->Flags & qrffNoFlushQueue) != 0) return;
  TqrModifiedBlock* run[kEarlyRun];
  const uint8_t* images[kEarlyRun];
  uint32_t runCount = 0;
  const auto flush = [&] {
    if (runCount != 0 && WriteRunEarly(File, run, images, runCount)) ReleaseWritten(run, runCount);
    runCount = 0;
  };
  for (uint32_t n = first; n - first < count && n != 0; ++n) {
    TqrReadOnlyBlock* block = File->Blocks->Find(n);
    TqrModifiedBlock* v = block && !block->IsPinned() && block->Transaction == t ? block->Newest : nullptr;
    if (!v || v->InFile || !qrCanWriteEarly(v) || !VerifiesAs(File, v->CacheBlock->Image, n)) {
      flush();
      continue;
    }
    run[runCount] = v;
    images[runCount++] = v->CacheBlock->Image;
    if (runCount == kEarlyRun) flush();
  }
  flush();
}

// Long enough for one request to carry a useful amount, short enough that
// the memory in hand stays a few hundred KiB.
constexpr uint32_t kFinishedRun = kEarlyRun;

void TqrFinishedRun::Note(TqrBlockAccess& access, TqrBaseTransaction* t, uint32_t block) {
  if (count_ != 0 && block != first_ + count_) {
    access.WriteFinished(t, first_, count_);
    count_ = 0;
  }
  if (count_ == 0) first_ = block;
  if (++count_ == kFinishedRun) {
    access.WriteFinished(t, first_, count_);
    count_ = 0;
  }
}

qrOwned<TqrBaseFileHeaderAccess> TqrBlockAccess::OpenHeader(TqrBaseTransaction* t, bool forWrite) {
  if (!File->HeaderFactory) qrOpenFileHeader(File, nullptr);
  return qrOwned<TqrBaseFileHeaderAccess>(File->HeaderFactory->CreateAccess(t, forWrite, this));
}

bool TqrBlockAccess::IsValidBlock(uint32_t blockNumber, TqrBaseTransaction* t) {
  if (blockNumber == 0) return false;
  PadlockGuard guard(ManagerOf(File).Padlock());
  return InRange(blockNumber, t);
}

bool TqrBlockAccess::InRange(uint32_t blockNumber, TqrBaseTransaction* t) {
  if (blockNumber == 0) return false;
  TqrFileBlocks& fb = qrFileBlocks(File);
  if (t && fb.Transaction == t) return blockNumber < File->TransactionBlockCount;
  if (t && t->IsSnapshot()) {
    if (TqrFileSnapShotLink* link = fb.SnapshotFor(t->SnapshotId)) return blockNumber < link->BlockCount;
  }
  return blockNumber < File->CommittedBlockCount;
}

uint64_t TqrBlockAccess::GetLastTransactionNumber() {
  PinnedBlock header = qrGetHeaderBlock(File, nullptr, nullptr, false);
  return qrGetLE64(header.Image() + 8);
}

void TqrBlockAccess::ChangeKey(TqrBaseTransaction* t, const std::string& newKey) {
  if (OwnerId != 0 || !File->EncryptionEngine) throw EqrBaseFileHeaderAccessException(qrErrNotSupported);
  qrOwned<TqrBaseFileHeaderAccess> header = OpenHeader(t, true);
  header->ChangeKey(newKey);
}

// --- TqrReleaseList --------------------------------------------------------------------------

void TqrReleaseList::Add(uint8_t** data, TqrReleaseToken::Routine routine, void* version) {
  records_.push_back({data, {routine, version}});
}

void TqrReleaseList::Add(PinnedBlock pin) { pins_.push_back(std::move(pin)); }

void TqrReleaseList::ReleaseAll() {
  std::vector<Record> records;
  records.swap(records_);
  for (Record& r : records) {
    uint8_t* scratch = nullptr;
    r.Token.ReleaseImage(r.Data ? *r.Data : scratch);
  }
  std::vector<PinnedBlock> pins;
  pins.swap(pins_);
}

// --- file-level operations --------------------------------------------------------------------

PinnedBlock qrGetNewBlock(TqrBaseFile* file, TqrBaseTransaction* t, uint32_t n, bool* zeroed) {
  if (zeroed) *zeroed = false;
  TqrBufferManager& bm = ManagerOf(file);
  bm.CheckFolder(file);
  PadlockGuard guard(bm.Padlock());
  if (t && t->CommitRequested) bm.CommitIfRequested(t);
  TqrReadOnlyBlock* block = qrFindBlock(file, n);
  // A block inside the committed end exists on disk (a reused free block):
  // it is read, so the journal keeps its image.
  if (!block) block = qrCreateBlock(file, n, file->IsTemporary() || n >= file->CommittedBlockCount);
  if (!t) return GetImageFor(block, nullptr, false);
  StorageOf(file);
  qrModifyBlock(block, t);
  // A version without memory gets a zeroed image now (only the stamp set).
  const bool fresh = block->Newest->Empty || (!block->Newest->CacheBlock && !block->Newest->InFile);
  PinnedBlock pin = GetImageFor(block, t, true);
  if (zeroed) *zeroed = fresh;
  return pin;
}

uint32_t qrHeaderBlockCount(TqrBaseFile* file, const uint8_t* headerImage) {
  const uint32_t count = file->HeaderFactory ? file->HeaderFactory->GetBlockCount(headerImage) : qrGetLE32(headerImage + 32);
  const uint32_t limit = file->MaxBlockCount ? file->MaxBlockCount : std::numeric_limits<uint32_t>::max();
  if (count == 0 || count > limit)
    throw EqrBaseFileHeaderAccessFactoryException(qrErrCorruptFile, kBlockCountText, {file->FileName, count, limit});
  return count;
}

void qrOpenFileHeader(TqrBaseFile* file, const TqrPassPhrases* keys) {
  file->HeaderFactory.reset();
  file->EncryptionEngine.reset();
  try {
    std::vector<uint8_t> image(4096);
    // A file shorter than a header block is no table file (not a failed read).
    if (file->ReadAt(4096, image.data(), 0) != 4096)
      throw EqrBaseFileHeaderAccessFactoryException(
          qrErrCannotOpenFile, "\"%s\" is not a QuarlDB formatted file, or its file header is corrupt", {file->FileName});
    file->HeaderFactory.reset(CreateHeaderFactory(0, image.data(), file));
    if (file->BlockSizeCode != 0) {
      image.resize(file->GetBlockSize());
      file->ReadAtExact(file->GetBlockSize(), image.data(), 0);
    }
    if (file->EngineVersion > qrEngineVersion)
      throw EqrBaseFileHeaderAccessFactoryException(
          qrErrNewerTableVersion,
          "Table \"%s\" was created with version %5.4f of QuarlDB, which is newer than this server's version (%5.4f).",
          {file->FileName, file->EngineVersion / 10000.0, qrEngineVersion / 10000.0});
    file->MaxBlockCount =
        static_cast<uint32_t>(std::min<uint64_t>(4294967295u, file->GetMaxFileSize() >> file->GetBlockShift()));
    file->CommittedBlockCount = qrHeaderBlockCount(file, image.data());
    if (!file->EncryptionEngineName.empty())
      file->EncryptionEngine.reset(CreateEncryptionEngine(file->EncryptionEngineName, keys, file->EncryptionKind, false,
                                                          file->HeaderFactory->GetEncryptionSection(image.data())));
  } catch (...) {
    file->EncryptionEngine.reset();
    file->HeaderFactory.reset();
    throw;
  }
}

PinnedBlock qrGetHeaderBlock(TqrBaseFile* file, TqrBaseTransaction* t, const TqrPassPhrases* keys, bool forWrite) {
  TqrBufferManager& bm = ManagerOf(file);
  bm.CheckFolder(file);
  if (t) bm.CommitIfRequested(t);
  PadlockGuard guard(bm.Padlock());
  StorageOf(file);
  TqrReadOnlyBlock* block = qrFindBlock(file, 0);
  if (!block) {
    if (file->IsTemporary()) {
      block = qrCreateBlock(file, 0, true);
    } else {
      if (!file->HeaderFactory) qrOpenFileHeader(file, keys);
      block = qrCreateBlock(file, 0, false);
      try {
        block->Load();
      } catch (...) {
        qrFreeCommittedVersion(block);
        throw;
      }
    }
  }
  if (forWrite) qrModifyBlock(block, t);
  PinnedBlock pin = GetImageFor(block, t, forWrite);
  bm.RaiseTransactionNumber(qrGetLE64(pin.Image() + 8));
  return pin;
}

void qrInitializeHeader(TqrBaseFile* file, TqrBaseTransaction* t, const TqrPassPhrases* keys, uint32_t signature) {
  PinnedBlock header = qrGetNewBlock(file, t, 0);
  file->HeaderFactory.reset();
  file->HeaderFactory.reset(CreateHeaderFactory(signature, header.Image(), file));
  file->HeaderSignature = signature;
  StampTransaction(header.Image(), t->TransactionNumber);
  if (!file->EncryptionEngineName.empty())
    file->EncryptionEngine.reset(CreateEncryptionEngine(file->EncryptionEngineName, keys, file->EncryptionKind, true,
                                                        file->HeaderFactory->GetEncryptionSection(header.Image())));
}

uint32_t qrGetFileBlockCount(TqrBaseFile* file) {
  return static_cast<uint32_t>(std::min<uint64_t>(file->GetSize() >> file->GetBlockShift(), 4294967295u));
}

int qrScanFile(TqrBaseFile* file, const ScanCallback& callback) {
  const uint32_t count = qrGetFileBlockCount(file);
  std::vector<uint8_t> buffer(file->GetBlockSize());
  int answer = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* image = buffer.data();
    try {
      file->ReadBlock(file->GetBlockSize(), buffer.data(), uint64_t{i} << file->GetBlockShift());
    } catch (const EqrBaseException&) {
      image = nullptr;
    }
    answer = callback(i, image);
    if (answer == 1) break;
  }
  return answer;
}

void qrDiscardFileBlocks(TqrBaseFile* file) {
  if (!file->Blocks || !file->BufferManager) return;
  PadlockGuard guard(file->BufferManager->Padlock());
  DiscardAll(*file->Blocks);
}

bool qrFileBlocksInUse(TqrBaseFile* file) {
  if (!file->Blocks) return false;
  qrAssertHeld(ManagerOf(file).Padlock());
  const TqrFileBlocks& fb = *file->Blocks;
  if (fb.Transaction || !fb.Snapshots.Empty()) return true;
  for (const TqrReadOnlyBlock* b : fb.Versions)
    if (b->IsPinned() || b->Transaction || b->PendingWrite.load() || b->Writing.load() || !b->Preserved.Empty() ||
        !b->SnapshotLinks.empty())
      return true;
  return false;
}

void qrDiscardBlock(TqrBaseFile* file, uint32_t blockNumber, TqrBaseTransaction* t) {
  TqrBufferManager& bm = ManagerOf(file);
  PadlockGuard guard(bm.Padlock());
  TqrReadOnlyBlock* block = qrFindBlock(file, blockNumber);
  if (!block) return;
  qrModifyBlock(block, t);
  TqrModifiedBlock* m = block->Newest;
  if (file->IsTemporary()) {
    // Never written: its memory goes at once.
    m->CacheBlock.reset();
    m->Empty = true;
    return;
  }
  // A freed block reaches the disk as one verification accepts: its common
  // header and owner stay, the rest is zero.
  qrFormatFreedImage(m);
}

}  // namespace qr
