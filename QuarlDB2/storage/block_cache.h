// The memory side of the buffer manager: the memory of each cached block image
// (TqrCacheBlock), the per-block cache bookkeeping every block version
// inherits (TqrBlockObject), and the TqrBufferManager that decides which
// images stay in memory, counts statistics and hands out transaction numbers
// and snapshot ids.  The block versions and transactions build on it.
//
// Owns: the manager owns its padlock and its temporary storage; a block
// object owns its cache block.  Block objects are owned by whoever made them
// (the versions' owners); the manager's lists only borrow them.
//
// Invariants:
//   1. Only state 2 (mapped) holds memory at rest; without physical memory
//      above the address space state 1 is passed through, never kept.
//   2. A block object is on at most one of the manager's lists: the resident
//      list of its (state, class) when it holds memory, else possibly the
//      tracked list it entered when it lost memory.
//   3. ResidentUnits/TrackedUnits equal the units (4096 bytes each) recorded
//      by the blocks on those lists; every change happens under Lock().
//   4. Eviction starts at the oldest end, the clock's hand, and stops as
//      soon as the cache is within its targets; a block that keeps its
//      memory moves to the newest end, so a pass never asks it again before
//      the others and a miss costs O(1), however many blocks are kept.  A
//      hit on a block that entered its list less than a quarter of the list
//      ago counts without moving it: it is far from the hand anyway, and a
//      hit then costs no list surgery.
//   5. A block that answers 0 from TryRelease (pinned, pending write) keeps
//      its memory whatever the pass wants.
//   6. A changed image (KeepsOnCredit) earns a credit with each hit that
//      moves it (one outside the newest quarter: the touches of one
//      operation earn one at most), up to kMaxCredit; a pass that meets one
//      with credit left takes one and moves it to the newest end instead of
//      asking it.  Its departure and return cost a write and a read, and
//      under random changes over more blocks than the cache holds the
//      images changed most often (an index's leaves beside its records) are
//      the ones worth keeping.
//   7. A hit served under a shared hold of the padlock (a committed image
//      in memory, TqrBlockAccess's shared fetch) moves nothing: it only
//      sets the block's Referenced mark, and a pass that meets a marked
//      block clears the mark and moves it to the newest end instead of
//      asking it, a second chance in the clock's manner.  Lists, counters
//      and versions are only changed by the padlock's holder, which waits
//      for the shared holders to leave.
#pragma once

#include "foundation/intrusive_list.h"
#include "foundation/lock_order.h"
#include "foundation/qrllMemoryManager.h"
#include "foundation/qrllSync.h"
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qr {

class TqrBaseFile;
class TqrBaseTransaction;
class TqrBaseTransactionLevel;
class TqrBufferManager;
class TqrFlushList;
class TqrReadOnlyBlock;
struct AllVersionsTag;

// Memory states of a block image.
constexpr uint8_t qrmsNone = 0;       // on disk, in temporary storage, or nowhere
constexpr uint8_t qrmsAllocated = 1;  // held but not addressable (never at rest here)
constexpr uint8_t qrmsMapped = 2;     // addressable

// Cache classes.
constexpr uint8_t qrccRecently = 0;
constexpr uint8_t qrccFrequently = 1;

// Answers of TqrBlockObject::TryRelease.
constexpr uint8_t qrtrKept = 0;
constexpr uint8_t qrtrReleased = 1;
constexpr uint8_t qrtrStop = 2;

// Cache sizes are counted in units of 4096 bytes.
constexpr uint32_t qrCacheUnitsOf(uint8_t sizeCode) { return 1u << sizeCode; }

// --- temporary storage ---------------------------------------------------------------

// Where images of evicted blocks that have no copy on disk go.  Slots are
// numbered from 1; a storage that is full or absent answers false to Accepts.
class TqrTemporaryStorage : public TqrObject {
  QR_CLASS(TqrTemporaryStorage, TqrObject)
 public:
  virtual bool Accepts(uint8_t sizeCode) = 0;
  // Stores an image and answers its slot.
  virtual int64_t Write(const void* image, uint8_t sizeCode) = 0;
  // Copies a stored image; the slot stays in use.
  virtual void Read(int64_t slot, void* image, uint8_t sizeCode) = 0;
  // Copies a stored image and frees its slot.
  virtual void ReadAndRelease(int64_t slot, void* image, uint8_t sizeCode) = 0;
  virtual void Release(int64_t slot, uint8_t sizeCode) = 0;
  // Bytes held.
  virtual uint64_t GetInUse() = 0;
};

// The storage installed when none is configured: it accepts nothing, so
// images that cannot go to disk stay in memory.
class TqrNullTempStorage : public TqrTemporaryStorage {
  QR_CLASS(TqrNullTempStorage, TqrTemporaryStorage)
 public:
  bool Accepts(uint8_t) override { return false; }
  int64_t Write(const void*, uint8_t) override;
  void Read(int64_t, void*, uint8_t) override;
  void ReadAndRelease(int64_t, void*, uint8_t) override;
  void Release(int64_t, uint8_t) override {}
  uint64_t GetInUse() override { return 0; }
};

// Makes the temporary storage a buffer manager uses once its temporary
// storage size is set above 0 (folder: where its file goes, empty for the
// system's temporary folder).  Null: none, images stay in memory.  A storage
// module sets it at start-up when it is not set yet and clears it at
// shut-down when it still names that module's class.
using TqrTempStorageClass = TqrTemporaryStorage* (*)(const std::string& folder);
extern TqrTempStorageClass TemporaryStorageClass;

// --- the memory of one image -----------------------------------------------------------

// Made and freed by the thousand and never looked up by address: cache
// blocks and block versions come from the item pool and stay out of the
// live-object registry.
#define QR_POOLED_CACHE_OBJECT                                                               \
 public:                                                                                     \
  static void* operator new(size_t size) { return qrCacheObjectAlloc(size); }                \
  static void operator delete(void* p, size_t size) noexcept { qrCacheObjectFree(p, size); } \
  bool IsLiveRegistered() const override { return false; }                                   \
                                                                                             \
 private:

void* qrCacheObjectAlloc(size_t size);
void qrCacheObjectFree(void* p, size_t size) noexcept;

class TqrCacheBlock : public TqrObject {
  QR_CLASS(TqrCacheBlock, TqrObject)
  QR_POOLED_CACHE_OBJECT
 public:
  // Allocates and maps an image of the size (state 2; contents undefined, or
  // all zero when zeroed is set).
  TqrCacheBlock(uint8_t sizeCode, TqrTemporaryStorage* storage, bool zeroed = false);
  // A new cache block holding a copy of other's image, read from temporary
  // storage when other is swapped out.
  static TqrCacheBlock* CreateCopy(TqrCacheBlock& other);
  // Frees the chunk, or the storage slot of a swapped-out image.
  void BeforeDestruction() override;

  // Maps the image (reading it back from storage when needed).
  uint8_t* GetImage();
  // Moves to qrmsNone (image to storage, chunk freed) or qrmsMapped; a
  // request for qrmsAllocated maps, as nothing is held unmapped at rest.
  void SetState(uint8_t target);
  uint32_t Size() const { return 4096u << SizeCode; }

  TqrTemporaryStorage* Storage;  // borrowed
  uint8_t SizeCode;
  uint8_t State = qrmsNone;
  TqrChunkHandle Chunk = 0;
  int64_t Slot = -1;  // -1 never swapped, 0 read back
  uint8_t* Image = nullptr;

 private:
  friend class TqrCacheBlockSlot;
  void AllocateAndMap(bool zeroed = false);
  // Tells the owning slot what its mapped image now is.
  void Publish() {
    if (mirror_) *mirror_ = State == qrmsMapped ? Image : nullptr;
  }
  uint8_t** mirror_ = nullptr;  // the owning slot's copy, while a slot owns it
};

// A block object's cache block.  Beside it the slot keeps the image while it
// is mapped, kept current by the cache block itself as its state changes:
// a hit under a shared hold of the padlock takes the image from the
// version's own cache line instead of first loading the cache block, one
// dependent memory access less per fetch when the cache is far larger than
// the processor's.
class TqrCacheBlockSlot {
 public:
  TqrCacheBlockSlot() = default;
  ~TqrCacheBlockSlot() { reset(); }
  TqrCacheBlockSlot(const TqrCacheBlockSlot&) = delete;
  TqrCacheBlockSlot& operator=(const TqrCacheBlockSlot&) = delete;
  TqrCacheBlockSlot& operator=(TqrCacheBlockSlot&& other) noexcept {
    if (&other != this) reset(other.release());
    return *this;
  }
  TqrCacheBlockSlot& operator=(qrOwned<TqrCacheBlock>&& other) noexcept {
    reset(other.release());
    return *this;
  }

  TqrCacheBlock* get() const { return block_.get(); }
  TqrCacheBlock* operator->() const { return block_.get(); }
  TqrCacheBlock& operator*() const { return *block_; }
  explicit operator bool() const { return block_ != nullptr; }
  // The image while the cache block holds it mapped, else null.
  uint8_t* MappedImage() const { return mapped_; }
  // The cache block's size code (fixed when it is made), 0 without one.
  uint8_t SizeCode() const { return sizeCode_; }

  // Owns p (the previous cache block is freed).
  void reset(TqrCacheBlock* p = nullptr) noexcept {
    if (p == block_.get()) return;
    qrOwned<TqrCacheBlock> old(release());
    block_.reset(p);
    if (p) {
      sizeCode_ = p->SizeCode;
      p->mirror_ = &mapped_;
      p->Publish();
    }
  }
  // Gives the cache block up to the caller.
  [[nodiscard]] TqrCacheBlock* release() noexcept {
    if (block_) block_->mirror_ = nullptr;
    mapped_ = nullptr;
    sizeCode_ = 0;
    return block_.release();
  }

 private:
  qrOwned<TqrCacheBlock> block_;
  uint8_t* mapped_ = nullptr;
  uint8_t sizeCode_ = 0;
};

// --- cache bookkeeping of every block version ---------------------------------------------

struct CacheListTag {};
struct CommittedCopyTag {};

class TqrBlockObject : public TqrObject,
                       public IntrusiveListNode<CacheListTag>,
                       public IntrusiveListNode<CommittedCopyTag> {
  QR_CLASS(TqrBlockObject, TqrObject)
  QR_POOLED_CACHE_OBJECT
 public:
  explicit TqrBlockObject(TqrBufferManager* bufferManager) : BufferManager(bufferManager) {}
  // Leaves the manager's lists and frees the cache block.
  void BeforeDestruction() override;

  // Asked by an eviction pass to give up memory: qrtrKept, qrtrReleased or
  // qrtrStop.  Runs under the manager's padlock.
  virtual uint8_t TryRelease() = 0;
  // Makes the image present; the base has nothing to load.
  virtual void Load() {}
  // Whether a pass spares the block while it has credit (invariant 6).
  virtual bool KeepsOnCredit() const { return false; }
  // For a block on the committed-copy list: qrtrReleased when its image was
  // dropped, qrtrKept when it stays for now (pinned), qrtrStop when it is no
  // longer a copy that may go first.  The base is never on that list.
  virtual uint8_t TryDropCommittedCopy() { return qrtrStop; }

  // The memory state the lists see (qrmsNone without a cache block).
  uint8_t MemoryState() const {
    if (CacheBlock.MappedImage()) return qrmsMapped;
    return CacheBlock ? CacheBlock->State : qrmsNone;
  }

  // The fields a cache hit reads and sets come first, together: a hit
  // under a shared hold touches one cache line of the version.
  TqrBufferManager* BufferManager;
  TqrCacheBlockSlot CacheBlock;
  // The pins on a committed version's image (TqrReadOnlyBlock; other block
  // objects are never pinned).
  std::atomic<uint32_t> Pins{0};
  // Set by a hit under a shared hold of the padlock, cleared by a pass
  // (invariant 7).
  std::atomic<bool> Referenced{false};
  // List bookkeeping, kept by TqrBufferManager::MoveBlock.
  uint8_t ListClass = qrccRecently;
  uint8_t ListState = qrmsNone;
  uint8_t TrackedClass = qrccRecently;
  bool Tracked = false;
  uint8_t Credit = 0;  // hits not yet spent by a pass (invariant 6)
  uint32_t ListUnits = 0;  // units recorded when the block entered its list
  uint64_t ListStamp = 0;  // the list's clock when the block entered it
  uint32_t UseCount[3] = {0, 0, 0};
  uint32_t EvictionCount[3] = {0, 0, 0};
};

// --- the host's memory -------------------------------------------------------------------

struct MemoryStatus {
  uint64_t TotalPhysical = 0;
  uint64_t AvailablePhysical = 0;
  uint64_t AvailableVirtual = 0;
};
// Fills the status; false when it cannot be read.
using MemoryStatusSource = std::function<bool(MemoryStatus&)>;
// sysconf for the total, /proc/meminfo for what is available, the address
// space limit less the process's mapped size for the virtual part.
bool qrReadMemoryStatus(MemoryStatus& status);

// Milliseconds of a monotonic clock.
using CacheClock = std::function<uint64_t()>;

// --- the buffer manager ------------------------------------------------------------------

class TqrBufferManager : public TqrObject {
  QR_CLASS(TqrBufferManager, TqrObject)
 public:
  // Limit 10 MB, the null temporary storage.  The sources default to the
  // host's memory and a steady clock.
  explicit TqrBufferManager(std::string tempStoragePath = {}, MemoryStatusSource memory = {}, CacheClock clock = {});
  ~TqrBufferManager() override;
  void BeforeDestruction() override;

  // Statistic names, their values and the values of an idle cache, in the
  // same order.
  virtual void GetStatNames(std::vector<std::string>& list);
  virtual void GetStatValues(std::vector<std::string>& list);
  virtual void GetEmptyStatValues(std::vector<std::string>& list);

  // The memory limit in MB, capped at 1536 and at 8/10 of physical memory;
  // both classes' targets are reset to half of it each.
  void SetMaxRam(uint32_t megabytes);
  uint32_t GetMaxRam() const { return maxRam_; }
  // Above 0 installs a storage of TemporaryStorageClass (when one is set),
  // 0 the null storage.
  void SetTempStoreSize(uint64_t size);
  // Replaces the temporary storage (the manager owns it).
  void SetTemporaryStorage(qrOwned<TqrTemporaryStorage> storage);
  TqrTemporaryStorage* TemporaryStorage() const { return tempStorage_.get(); }
  // Where temporary storage files go (empty: the system's temporary folder).
  const std::string& TempStoragePath() const { return tempStoragePath_; }
  // Bytes the process could still use; 0 when the memory status is unknown.
  uint64_t GetAvailableMemory();

  // Held shared only by fetches of committed images in memory
  // (TqrBlockAccess): its reader slots are striped.
  void Lock() { padlock_->Lock(); }
  void Unlock() { padlock_->Unlock(); }
  TqrPadlock& Padlock() { return *padlock_; }

  // Re-files a block after its memory state may have changed; with touch it
  // also counts a use (hit or miss) and adapts the targets.
  void MoveBlock(TqrBlockObject* block, bool touch);
  // The same for a caller that holds the padlock.
  void MoveBlockHeld(TqrBlockObject* block, bool touch);
  // Takes a block off every list (a block that is being freed).
  void RemoveBlock(TqrBlockObject* block);
  // Notes a committed version whose image was copied for a changed version
  // (under the padlock): eviction passes drop such images before any other,
  // since the table file still holds them.
  void NoteCommittedCopy(TqrBlockObject* block);
  // An eviction pass, then trimming of the tracked lists.  Unforced passes
  // run at most once a second unless the last one freed something, and stop
  // after about 150 ms.
  void Balance(bool force);
  void BalanceHeld(bool force);

  // Marks an outermost commit in progress (under the padlock): its images
  // are swapped out and back block by block, and no eviction commits a
  // transaction meanwhile.
  class CommitScope {
   public:
    explicit CommitScope(TqrBufferManager& bm) : bm_(&bm) { ++bm.commitDepth_; }
    CommitScope(const CommitScope&) = delete;
    CommitScope& operator=(const CommitScope&) = delete;
    ~CommitScope() { End(); }
    void End() {
      if (bm_) --bm_->commitDepth_;
      bm_ = nullptr;
    }

   private:
    TqrBufferManager* bm_;
  };
  bool InCommit() const { return commitDepth_ > 0; }

  // Transaction numbers.
  uint64_t NextTransactionNumber();
  uint64_t GetTransactionNumber();
  void RaiseTransactionNumber(uint64_t n);

  // Snapshot ids: the lowest free id is taken, freed ids are reused.
  uint32_t RegisterSnapshot(TqrBaseTransaction* transaction);
  void UnregisterSnapshot(uint32_t snapshotId);
  TqrBaseTransaction* SnapshotTransaction(uint32_t snapshotId) const;
  uint32_t SnapshotCount() const { return snapshotCount_; }
  // The id bit set, trailing zero bytes removed.
  const std::vector<uint8_t>& SnapshotIds() const { return snapshotIds_; }

  // Commit of the transaction's innermost level (a nested level merges into
  // its parent; the outermost writes the journal, commits every changed
  // block and prepares the files), then a forced Balance.  Without a flush
  // list the files are written here.  Nothing happens without a transaction.
  void Commit(TqrBaseTransaction* transaction, TqrFlushList* flushList, bool keepActive);
  // The first part of an outermost commit on its own: the headers stamped,
  // every image checked and journalled, the journal complete and durable;
  // nothing committed.  The Commit that follows (in the same thread) starts
  // from there.  Meanwhile the transaction's files stay joined to it, so no
  // other transaction changes them and no recovery of their folder runs;
  // another commit's files may still be being written, which the journal
  // does not touch.  A failure leaves the transaction able to roll back
  // (a journal that may be complete on disk is kept and fails the folder).
  // The journal's last write and its sync run without the padlock: the
  // journal holds its own copies of the images by then, and another
  // commit's table writes and every reader go on meanwhile.
  void WriteJournal(TqrBaseTransaction* transaction);
  // Drops the versions of the innermost level (all of them at depth 0, with
  // the journal), then a forced Balance.
  void Rollback(TqrBaseTransaction* transaction);
  // The same for one level, without statistics and keeping the journal.
  void RollbackLevel(TqrBaseTransactionLevel* level);
  // Commits a transaction an eviction asked to be committed, when called in
  // its own thread and it is no longer nested.
  void CommitIfRequested(TqrBaseTransaction* transaction);

  // A folder whose table files may differ from what the cache holds (a write
  // failed after the journal was complete): every block operation on its
  // files raises `qrErrWriteFailure` (9218) with the first failure's text until recovery clears it.
  // The state is the process's (storage/failed_folders.h), shared with the
  // journal and cleared by recovering the folder's journals.  CheckFolder
  // first runs the folder's recovery routine, when one is set: a folder
  // whose disk is back recovers at its next block operation, and a
  // recovery that fails again raises its own error (`qrErrRecoveryFailed` (15509)).
  void FailFolder(const std::string& folder, const std::string& message);
  void CheckFolder(const TqrBaseFile* file);
  // How the table folder serving folder recovers it while its files stay
  // open; an empty routine removes it.
  void SetFolderRecovery(const std::string& folder, std::function<void()> recover);
  void ClearFailedFolder(const std::string& folder);
  bool IsFolderFailed(const std::string& folder);

  // Every committed version, oldest first.
  IntrusiveList<TqrReadOnlyBlock, AllVersionsTag>& Versions() { return *versions_; }

  // I/O counters, changed without the padlock.
  void CountBlockRead() { blocksRead_.fetch_add(1, std::memory_order_relaxed); }
  void CountBlockWritten() { blocksWritten_.fetch_add(1, std::memory_order_relaxed); }

  // State of the lists (read under Lock()).  A target changes only with
  // SetMaxRam, so a single thread may read it without the padlock.
  uint32_t Target(uint8_t cls) const { return target_[cls]; }
  uint64_t ResidentUnits(uint8_t cls) const {
    qrAssertHeld(*padlock_);
    return residentUnits_[cls];
  }
  uint64_t TrackedUnits(uint8_t cls) const {
    qrAssertHeld(*padlock_);
    return trackedUnits_[cls];
  }
  size_t ResidentCount(uint8_t cls) const {
    qrAssertHeld(*padlock_);
    return resident_[cls].Count();
  }
  bool OverTargets() const;
  // Whether the block sits in the older half of its resident list (under
  // the padlock): an eviction pass would reach it before the blocks in use.
  bool InOlderHalf(const TqrBlockObject* block) const;
  // Appends to out, oldest first, the blocks of the older halves of the
  // resident lists that take accepts, until out holds limit (under the
  // padlock; nothing moves).
  void CollectOlderHalf(const std::function<bool(TqrBlockObject*)>& take, size_t limit,
                        std::vector<TqrBlockObject*>& out) const;

  // A hit served under a shared hold (counted apart, without the padlock).
  void CountSharedHit(uint8_t cls) {
    sharedHits_[detail::ReaderSlot() % kHitSlots].Hits[cls & 1].fetch_add(1, std::memory_order_relaxed);
  }
  // Hits of the class, those under a shared hold included.
  uint64_t HitCount(uint8_t cls) const;

  // Statistics counters.
  uint64_t Misses[2] = {0, 0};
  uint64_t Hits[2] = {0, 0};
  uint64_t Evictions[2] = {0, 0};
  uint64_t Commits = 0, NestedCommits = 0, Rollbacks = 0, NestedRollbacks = 0;
  // Moves with every commit and every recovery that put committed images
  // back: what an engine caches of the committed state is stale once this
  // moved.  Read without the padlock, on every index descent.
  uint64_t CommitCount() const { return commitCount_.load(std::memory_order_acquire); }
  void CountCommit() {
    qrAssertHeld(Padlock());
    ++Commits;
    commitCount_.fetch_add(1, std::memory_order_acq_rel);
  }
  // The committed state of some files was replaced from their journals.
  void CountRestore() {
    qrAssertHeld(Padlock());
    commitCount_.fetch_add(1, std::memory_order_acq_rel);
    CountChange();
  }
  // Moves whenever an image some transaction sees may change without a
  // commit: a block taken for writing, a level rolled back, a file's blocks
  // discarded.  With CommitCount it tells a reader's private copy of a block
  // stale; read without the padlock.
  uint64_t ChangeCount() const { return changeCount_.load(std::memory_order_acquire); }
  void CountChange() { changeCount_.fetch_add(1, std::memory_order_acq_rel); }
  uint64_t BlocksRead() const { return blocksRead_.load(); }
  uint64_t BlocksWritten() const { return blocksWritten_.load(); }

 private:
  void EvictionPass(bool force);
  void Trim();
  // The two parts of an outermost commit (WriteJournal, then the rest),
  // under the padlock.
  // Without complete, the journal's EndWrite is left to the caller.
  void JournalLevel(TqrBaseTransaction* transaction, TqrBaseTransactionLevel* level, bool complete = true);
  void CommitAfterJournal(TqrBaseTransaction* transaction, TqrBaseTransactionLevel* level, TqrFlushList* flushList,
                          bool keepActive);

  qrOwned<TqrPadlock> padlock_;
  std::atomic<uint64_t> commitCount_{0};
  std::atomic<uint64_t> changeCount_{0};
  std::string tempStoragePath_;
  qrOwned<TqrTemporaryStorage> tempStorage_;
  MemoryStatusSource memory_;
  CacheClock clock_;
  uint32_t maxRam_ = 0;
  IntrusiveList<TqrBlockObject, CacheListTag> resident_[2];
  IntrusiveList<TqrBlockObject, CacheListTag> tracked_[2];
  // Committed versions that may hold a copy a changed version was made from
  // (NoteCommittedCopy); entries that no longer do are dropped when met.
  IntrusiveList<TqrBlockObject, CommittedCopyTag> committedCopies_;
  uint64_t listClock_[2] = {0, 0};  // blocks that entered each resident list
  uint64_t residentUnits_[2] = {0, 0};
  uint64_t trackedUnits_[2] = {0, 0};
  uint32_t target_[2] = {0, 0};
  uint64_t lastPass_ = 0;  // tick of the last pass, 0 none marked
  uint32_t commitDepth_ = 0;
  std::atomic<uint64_t> blocksRead_{0};
  std::atomic<uint64_t> blocksWritten_{0};
  static constexpr uint32_t kHitSlots = 16;
  struct alignas(64) HitSlot {
    std::atomic<uint64_t> Hits[2] = {0, 0};
  };
  // On the heap: the manager itself keeps the heap's alignment.
  std::unique_ptr<HitSlot[]> sharedHits_{new HitSlot[kHitSlots]};
  uint64_t transactionNumber_ = 0;
  std::vector<uint8_t> snapshotIds_;
  std::vector<TqrBaseTransaction*> snapshots_;
  uint32_t snapshotCount_ = 0;
  std::unique_ptr<IntrusiveList<TqrReadOnlyBlock, AllVersionsTag>> versions_;
  // By normalised folder path, under the padlock.
  std::map<std::string, std::function<void()>> recoveries_;
};

// The effective limit and per-class targets SetMaxRam gives for a physical
// memory size (bytes; 0 = unknown, no cap from it).
struct CacheLimits {
  uint32_t LimitMB;
  uint32_t Recently;
  uint32_t Frequently;
};
CacheLimits qrComputeCacheLimits(uint32_t maxRamMB, uint64_t physicalBytes);

}  // namespace qr
