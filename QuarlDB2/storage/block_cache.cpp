// The memory side of the buffer manager: cache blocks, the adaptive
// Recently/Frequently lists, eviction passes, statistics, transaction numbers
// and snapshot ids.
#include "storage/block_cache.h"
#include "foundation/chunk_pool.h"
#include "foundation/consistency_check.h"
#include "foundation/format.h"
#include "foundation/lock_order.h"
#include "foundation/qrllErrors.h"
#include "storage/block_access.h"
#include "storage/failed_folders.h"
#include "storage/path_names.h"
#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <sys/resource.h>
#include <unistd.h>

namespace qr {

namespace {

constexpr uint32_t kCounterMax = std::numeric_limits<uint32_t>::max();
constexpr uint32_t kMaxRamCap = 1536;  // MB of addressable cache
constexpr uint32_t kUnitsPerMB = 256;  // 4096-byte units in a megabyte
// Compared with differences of clock_ readings, which are milliseconds with the default clock:
// after a pass that released nothing, an unforced one waits this long.
constexpr uint64_t kPassInterval = 1000;
// Same clock as kPassInterval. An unforced pass that has released a block gives up once more than
// this much time has gone by.
constexpr uint64_t kPassBudget = 150;
// Bounds how long credit can shield a block. Each sparing in EvictionPass spends one, so without
// new hits a block is passed over on credit at most 15 times.
constexpr uint8_t kMaxCredit = 15;

// Stops at the maximum instead of wrapping. A wrap to 0 would make a heavily used block look
// unused to the UseCount test in MoveBlockHeld.
void Saturating(uint32_t& counter) {
  if (counter < kCounterMax) ++counter;
}

// A steady clock, so that setting the system time cannot make the differences taken in
// EvictionPass jump or wrap.
uint64_t SteadyMilliseconds() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Thousands separators, no decimals.
std::string Number(uint64_t n) { return Format("%.0n", {static_cast<double>(n)}); }

// Both arguments are in 4096-byte units, hence the factor 4: 2 and 1 units print as "12 ( 8 / 4 )
// kbyte".
std::string SizeLine(uint64_t recentlyUnits, uint64_t frequentlyUnits) {
  uint64_t r = recentlyUnits * 4, f = frequentlyUnits * 4;
  return Number(r + f) + " ( " + Number(r) + " / " + Number(f) + " ) kbyte";
}

// A "Name:   N kB" line of a /proc file, in bytes.
bool ReadProcValue(const char* path, const std::string& name, uint64_t& bytes) {
  // A file that cannot be opened makes the first getline fail, so that case ends in the same false
  // as a missing name.
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // The colon must follow the name directly, so a longer name that merely starts the same way is
    // passed over. The length test comes before the index it protects.
    if (line.compare(0, name.size(), name) != 0 || line.size() <= name.size() || line[name.size()] != ':') continue;
    std::istringstream fields(line.substr(name.size() + 1));
    uint64_t kb = 0;
    // bytes is assigned on success alone; callers may rely on the value they put there surviving a
    // failure.
    if (!(fields >> kb)) return false;
    bytes = kb * 1024;
    return true;
  }
  return false;
}

}  // namespace

// On false the fields may be partly filled (the total is set before MemAvailable is read), so a
// caller must not use them.
bool qrReadMemoryStatus(MemoryStatus& status) {
  long pages = sysconf(_SC_PHYS_PAGES);
  long pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return false;
  status.TotalPhysical = static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
  if (!ReadProcValue("/proc/meminfo", "MemAvailable", status.AvailablePhysical)) return false;
  // The address space: the limit when one is set, else the 47-bit user half.
  uint64_t space = uint64_t(1) << 47;
  rlimit limit{};
  // A limit set on the process replaces the 47-bit default even when it is the larger of the two.
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) space = limit.rlim_cur;
  uint64_t mapped = 0;
  // The result is ignored on purpose of the initial 0: if the line cannot be read, the whole
  // address space counts as available.
  ReadProcValue("/proc/self/status", "VmSize", mapped);
  // Clamped because the subtraction is unsigned and would wrap to a huge value.
  status.AvailableVirtual = space > mapped ? space - mapped : 0;
  return true;
}

// The limit is the least of the request, kMaxRamCap and 80 percent of physical memory, split
// evenly between the two lists. A request of 1000 MB on a 1024 MB machine gives 1024 * 8 / 10 =
// 819 MB, so 819 * 256 / 2 = 104832 units each. A physicalBytes of 0 means unknown and skips the
// 80 percent rule.
CacheLimits qrComputeCacheLimits(uint32_t maxRamMB, uint64_t physicalBytes) {
  uint32_t m = std::min(maxRamMB, kMaxRamCap);
  if (physicalBytes != 0) m = static_cast<uint32_t>(std::min<uint64_t>(m, (physicalBytes >> 20) * 8 / 10));
  uint32_t half = m * kUnitsPerMB / 2;
  return {m, half, half};
}

// --- temporary storage -------------------------------------------------------------------

int64_t TqrNullTempStorage::Write(const void*, uint8_t) {
  // This storage stands for having nowhere to swap to, so a block must never be sent here; the 0
  // below merely satisfies the return type.
  QR_CHECK(false, "block_cache");
  return 0;
}

void TqrNullTempStorage::Read(int64_t, void*, uint8_t) { QR_CHECK(false, "block_cache"); }

void TqrNullTempStorage::ReadAndRelease(int64_t, void*, uint8_t) { QR_CHECK(false, "block_cache"); }

// --- pooled objects ------------------------------------------------------------------------

void* qrCacheObjectAlloc(size_t size) {
  // The size picks the allocator, and qrCacheObjectFree repeats the same test. An object must
  // therefore be freed with the size it was allocated with, or it goes back to the wrong one.
  if (size > qrItemPoolMaxSize) return TqrObject::operator new(size);
  void* p = qrPoolItemAlloc(size);
  if (!p) qrRaiseOutOfMemory();
  return p;
}

void qrCacheObjectFree(void* p, size_t size) noexcept {
  if (size > qrItemPoolMaxSize)
    TqrObject::operator delete(p);
  else
    qrPoolItemFree(p, size);
}

// --- TqrCacheBlock -------------------------------------------------------------------------

TqrCacheBlock::TqrCacheBlock(uint8_t sizeCode, TqrTemporaryStorage* storage, bool zeroed)
    : Storage(storage), SizeCode(sizeCode) {
  // Checked before any memory is taken, so a bad argument leaves nothing to undo.
  QR_CHECK(sizeCode <= 4 && storage != nullptr, "block_cache");
  AllocateAndMap(zeroed);
}

// Chunk and address stay in locals until both steps have succeeded, so a failure leaves the
// members as they were and leaks no chunk. Publish comes last, once Chunk, Image and State agree.
void TqrCacheBlock::AllocateAndMap(bool zeroed) {
  bool zero = false;
  TqrChunkHandle chunk = zeroed ? qrChunkAllocZeroed(SizeCode, zero) : qrChunkAlloc(SizeCode);
  if (chunk == 0) qrRaiseOutOfMemory();
  void* address = qrChunkMap(chunk);
  if (!address) {
    qrChunkFree(chunk);
    qrRaiseOutOfMemory();
  }
  // The allocator reports through zero whether the memory is already cleared; the memset is done
  // just when it is not.
  if (zeroed && !zero) std::memset(address, 0, Size());
  Chunk = chunk;
  Image = static_cast<uint8_t*>(address);
  State = qrmsMapped;
  Publish();
}

// Leaves the source in its present state: a swapped-out image is fetched with Read, not
// ReadAndRelease, so the source keeps its slot. The owner pointer destroys the half-made copy if
// that read throws.
TqrCacheBlock* TqrCacheBlock::CreateCopy(TqrCacheBlock& other) {
  qrOwned<TqrCacheBlock> copy(qr::create<TqrCacheBlock>(other.SizeCode, other.Storage));
  if (other.State == qrmsMapped)
    std::memcpy(copy->Image, other.Image, other.Size());
  else
    other.Storage->Read(other.Slot, copy->Image, other.SizeCode);
  return copy.release();
}

// A block holds its image either in a chunk or in a storage slot, and gives back whichever it has.
// The fields are reset afterwards so that a second call finds nothing to free.
void TqrCacheBlock::BeforeDestruction() {
  if (Chunk != 0) {
    if (Image) qrChunkUnmap(Chunk, Image);
    qrChunkFree(Chunk);
    Chunk = 0;
    Image = nullptr;
  } else if (Slot > 0) {
    Storage->Release(Slot, SizeCode);
    Slot = -1;
  }
  State = qrmsNone;
  Publish();
}

// May allocate and read from temporary storage, and so may throw. The pointer holds until SetState
// next sends the image to storage, which unmaps it.
uint8_t* TqrCacheBlock::GetImage() {
  if (State != qrmsMapped) SetState(qrmsMapped);
  return Image;
}

// Moves the image between memory and temporary storage. qrmsAllocated is treated as qrmsMapped; a
// target other than these two means swapping out. Asking for the current state does nothing.
void TqrCacheBlock::SetState(uint8_t target) {
  if (target == qrmsAllocated) target = qrmsMapped;
  if (target == State) return;
  if (target == qrmsMapped) {
    // Back from storage: the slot is freed by the read.
    AllocateAndMap();
    if (Slot > 0) {
      try {
        Storage->ReadAndRelease(Slot, Image, SizeCode);
      } catch (...) {
        // The read failed, so the fresh memory holds no valid image and must not stay visible as
        // mapped. Slot keeps its number, so the block still names the place its image was written
        // to.
        qrChunkUnmap(Chunk, Image);
        qrChunkFree(Chunk);
        Chunk = 0;
        Image = nullptr;
        State = qrmsNone;
        Publish();
        throw;
      }
      // The read gave the slot up; forgetting it here keeps BeforeDestruction from releasing it
      // again.
      Slot = 0;
    }
    return;
  }
  // To storage: the image is written before its memory goes.
  int64_t slot = Storage->Write(Image, SizeCode);
  // Write has returned by now. Had it thrown, no field would have changed and the block would
  // still be mapped with its image intact.
  qrChunkUnmap(Chunk, Image);
  qrChunkFree(Chunk);
  Chunk = 0;
  Image = nullptr;
  Slot = slot;
  State = qrmsNone;
  Publish();
}

// --- TqrBlockObject ------------------------------------------------------------------------

void TqrBlockObject::BeforeDestruction() {
  // A block without a manager is on no list. Otherwise it must be unlinked under the padlock
  // before its memory goes, since an eviction pass could still reach it. The image is released
  // after the guard has ended, which keeps the freeing out of the lock.
  if (BufferManager) {
    PadlockGuard guard(BufferManager->Padlock());
    BufferManager->RemoveBlock(this);
  }
  CacheBlock.reset();
}

// --- TqrBufferManager ------------------------------------------------------------------------

TqrBufferManager::TqrBufferManager(std::string tempStoragePath, MemoryStatusSource memory, CacheClock clock)
    // Spins before sleeping: readers of one table fetch pages side by side
    // (a fetch holds it for a lookup and a pin), and a sleep and wake-up
    // cost far more than such a hold.
    : padlock_(qr::create<TqrPadlock>(TqrLockLevel::BufferManager, true, TqrPadlock::Shares::Striped)),
      tempStoragePath_(std::move(tempStoragePath)),
      memory_(memory ? std::move(memory) : MemoryStatusSource(qrReadMemoryStatus)),
      clock_(clock ? std::move(clock) : CacheClock(SteadyMilliseconds)) {
  // Must exist before SetTempStoreSize runs, because SetTemporaryStorage asks versions_ whether it
  // is empty.
  versions_ = std::make_unique<IntrusiveList<TqrReadOnlyBlock, AllVersionsTag>>();
  // Ten megabytes to start with: at most 10 * 256 / 2 = 1280 units for each list.
  SetMaxRam(10);
  // Zero installs the null storage, so tempStorage_ can be used without a null test, as
  // GetStatValues does.
  SetTempStoreSize(0);
}

TqrBufferManager::~TqrBufferManager() = default;

void TqrBufferManager::BeforeDestruction() {
  // Blocks still listed belong to owners that outlive us only by mistake;
  // unlinking them keeps their own destruction from touching freed lists.
  for (auto& l : resident_) l.Clear();
  for (auto& l : tracked_) l.Clear();
  versions_->Clear();
  tempStorage_.reset();
}

// --- failed folders ----------------------------------------------------------------------------

void TqrBufferManager::FailFolder(const std::string& folder, const std::string& message) {
  qrFailFolder(folder, message);
}

// Returns if the file's folder is usable and throws otherwise. A failed folder with a registered
// recovery gets one attempt first, and its success is judged by asking for the failure again, not
// by the routine returning.
void TqrBufferManager::CheckFolder(const TqrBaseFile* file) {
  // Every fetch asks: the usual answer costs one load.
  if (!qrAnyFolderFailed()) return;
  std::optional<std::string> failure = qrFolderFailure(file->Folder);
  if (!failure) return;
  // A recovery never checks a folder itself; this guards a routine that
  // would.
  thread_local bool recovering = false;
  std::function<void()> recover;
  if (!recovering) {
    // The routine is copied under the padlock but run after it is released, so it can call the
    // manager and do slow work without holding up other threads.
    PadlockGuard guard(*padlock_);
    auto it = recoveries_.find(qrNormalFolder(file->Folder));
    if (it != recoveries_.end()) recover = it->second;
  }
  if (recover) {
    recovering = true;
    try {
      recover();
    } catch (...) {
      // The flag must be cleared on this path too, or this thread would never attempt a recovery
      // again.
      recovering = false;
      throw;
    }
    recovering = false;
    failure = qrFolderFailure(file->Folder);
    if (!failure) return;
  }
  throw EqrBaseFileException(qrErrWriteFailure, std::string_view(*failure));
}

// An empty function removes the entry. The key is the normalized folder name, the same form
// CheckFolder looks up.
void TqrBufferManager::SetFolderRecovery(const std::string& folder, std::function<void()> recover) {
  PadlockGuard guard(*padlock_);
  if (recover)
    recoveries_[qrNormalFolder(folder)] = std::move(recover);
  else
    recoveries_.erase(qrNormalFolder(folder));
}

void TqrBufferManager::ClearFailedFolder(const std::string& folder) { qrClearFailedFolder(folder); }

bool TqrBufferManager::IsFolderFailed(const std::string& folder) { return qrFolderFailure(folder).has_value(); }

void TqrBufferManager::SetMaxRam(uint32_t megabytes) {
  PadlockGuard guard(*padlock_);
  MemoryStatus status;
  // In qrComputeCacheLimits 0 means unknown, so a reported total of 0 is raised to 1 to keep the
  // two cases apart.
  uint64_t physical = memory_(status) ? std::max<uint64_t>(status.TotalPhysical, 1) : 0;
  CacheLimits limits = qrComputeCacheLimits(megabytes, physical);
  maxRam_ = limits.LimitMB;
  // Sets both targets back to an even split, dropping any shift MoveBlockHeld has made. Nothing is
  // evicted here; a lower limit takes effect at the next Balance.
  target_[qrccRecently] = limits.Recently;
  target_[qrccFrequently] = limits.Frequently;
}

// Factory for the real temporary storage. While it is null, SetTempStoreSize falls back to the
// null storage whatever the size.
TqrTempStorageClass TemporaryStorageClass = nullptr;

void TqrBufferManager::SetTempStoreSize(uint64_t size) {
  qrOwned<TqrTemporaryStorage> storage;
  if (size > 0 && TemporaryStorageClass) storage.reset(TemporaryStorageClass(tempStoragePath_));
  SetTemporaryStorage(std::move(storage));
}

void TqrBufferManager::SetTemporaryStorage(qrOwned<TqrTemporaryStorage> storage) {
  PadlockGuard guard(*padlock_);
  // Every cached image names the storage it may be swapped into, and a
  // swapped-out image lives only there: no replacing it under them.
  if (!versions_->Empty())
    throw EqrBaseFileException(qrErrNotSupported,
                               "The temporary storage cannot be replaced while blocks are cached");
  if (!storage) storage.reset(qr::create<TqrNullTempStorage>());
  tempStorage_ = std::move(storage);
}

// What the cache may still claim up to its targets is treated as spent already, and a reserve of
// 256 MB of address space and 32 MB of physical memory is held back. With targets of 10 MB, 4 MB
// in use and 100 MB physical available, the physical side gives 100 - 6 - 32 = 62 MB. The smaller
// side is returned, and 0 if the status cannot be read.
uint64_t TqrBufferManager::GetAvailableMemory() {
  MemoryStatus status;
  if (!memory_(status)) return 0;
  PadlockGuard guard(*padlock_);
  auto less = [](uint64_t v, uint64_t minus) { return v > minus ? v - minus : 0; };
  uint64_t target = (uint64_t(target_[0]) + target_[1]) * 4096;
  uint64_t used = (residentUnits_[0] + residentUnits_[1]) * 4096;
  uint64_t free = less(target, used);
  uint64_t a = less(status.AvailableVirtual, free + 268435456);
  uint64_t b = less(status.AvailablePhysical, free + 33554432);
  return std::min(a, b);
}

// Hits are counted in two places: Hits by MoveBlockHeld under the padlock, and sharedHits_ in
// atomic slots. With relaxed loads the sum may lag behind hits being counted at the same moment.
uint64_t TqrBufferManager::HitCount(uint8_t cls) const {
  uint64_t n = Hits[cls & 1];
  for (uint32_t i = 0; i < kHitSlots; ++i) n += sharedHits_[i].Hits[cls & 1].load(std::memory_order_relaxed);
  return n;
}

bool TqrBufferManager::OverTargets() const {
  // Compares the sums, so one list may exceed its own target as long as the other leaves room.
  return residentUnits_[0] + residentUnits_[1] > uint64_t(target_[0]) + target_[1];
}

bool TqrBufferManager::InOlderHalf(const TqrBlockObject* block) const {
  qrAssertHeld(*padlock_);
  if (block->ListState == qrmsNone) return false;
  const uint8_t cls = block->ListClass;
  // The list clock advances by one for each block put at the newest end, so the difference tells
  // how many were put there after this one. With 100 blocks, a clock of 500 and a stamp of 440, 60
  // >= 50 counts as older. Removals and repeated moves make this an estimate of the position,
  // obtained without walking the list.
  return listClock_[cls] - block->ListStamp >= resident_[cls].Count() / 2;
}

// Walks each list from its oldest end and offers up to half of its blocks to take. The limit
// applies to the size of out, including what the caller left in it. The next link is read after
// take returns, so take must not unlink the block.
void TqrBufferManager::CollectOlderHalf(const std::function<bool(TqrBlockObject*)>& take, size_t limit,
                                        std::vector<TqrBlockObject*>& out) const {
  qrAssertHeld(*padlock_);
  for (uint8_t cls : {qrccRecently, qrccFrequently}) {
    using List = IntrusiveList<TqrBlockObject, CacheListTag>;
    size_t look = resident_[cls].Count() / 2;
    for (TqrBlockObject* b = resident_[cls].First(); b && look > 0 && out.size() < limit; b = List::Next(b), --look)
      if (take(b)) out.push_back(b);
  }
}

// Accepts a block that is on some, all or none of the lists. The totals go down by ListUnits, the
// size recorded when they were raised, not by the block's present size.
void TqrBufferManager::RemoveBlock(TqrBlockObject* block) {
  qrAssertHeld(*padlock_);
  if (block->ListState != qrmsNone && resident_[block->ListClass].Contains(block)) {
    resident_[block->ListClass].Remove(block);
    residentUnits_[block->ListClass] -= block->ListUnits;
  }
  if (block->Tracked) {
    tracked_[block->TrackedClass].Remove(block);
    trackedUnits_[block->TrackedClass] -= block->ListUnits;
    block->Tracked = false;
  }
  block->ListState = qrmsNone;
  if (committedCopies_.Contains(block)) committedCopies_.Remove(block);
}

void TqrBufferManager::NoteCommittedCopy(TqrBlockObject* block) {
  qrAssertHeld(*padlock_);
  // A block already noted keeps its place; EvictionPass takes from the front, so the longest noted
  // go first.
  if (!committedCopies_.Contains(block)) committedCopies_.PushBack(block);
}

void TqrBufferManager::MoveBlock(TqrBlockObject* block, bool touch) {
  PadlockGuard guard(*padlock_);
  MoveBlockHeld(block, touch);
}

// Brings the lists and totals in line with the block's present memory state, which it compares
// with the state recorded at the last move. With touch set, the move also counts as a use and
// feeds the hit, miss and eviction figures. Call it after the state has changed, while ListState
// still holds the old one.
void TqrBufferManager::MoveBlockHeld(TqrBlockObject* block, bool touch) {
  qrAssertHeld(*padlock_);
  const uint8_t newState = block->MemoryState();
  const uint8_t oldState = block->ListState;
  const uint8_t oldClass = block->ListClass;
  const uint8_t newClass = block->UseCount[newState] == kCounterMax ? qrccFrequently : qrccRecently;
  const bool same = newState == oldState && newClass == oldClass;
  if (same && newState != qrmsNone) {
    if (resident_[newClass].Last() == block) return;
    // Near the newest end already: count the use and leave it in place.
    if (listClock_[newClass] - block->ListStamp < resident_[newClass].Count() / 4 &&
        block->ListUnits == qrCacheUnitsOf(block->CacheBlock.SizeCode())) {
      if (touch && newState == qrmsMapped) {
        Saturating(block->UseCount[oldState]);
        ++Hits[oldClass];
      }
      return;
    }
  }

  // Taken out with the old ListUnits, before the size is refreshed below. A block that grew from 1
  // to 2 units thus gives back 1 and later adds 2.
  if (oldState != qrmsNone) {
    resident_[oldClass].Remove(block);
    residentUnits_[oldClass] -= block->ListUnits;
  }
  if (block->Tracked) {
    tracked_[block->TrackedClass].Remove(block);
    trackedUnits_[block->TrackedClass] -= block->ListUnits;
    block->Tracked = false;
  }
  // A block losing its memory keeps its last size, which the tracked total then uses.
  if (newState != qrmsNone) block->ListUnits = qrCacheUnitsOf(block->CacheBlock.SizeCode());

  if (touch) {
    if (newState > oldState) {
      // Memory came in from outside: lean towards recency a little.
      uint32_t step = target_[qrccFrequently] / 500;
      // The same step leaves one target and enters the other, so their sum, and with it
      // OverTargets, is unchanged. At 1280 units the step is 2; below 500 it is 0 and the split
      // stays put.
      target_[qrccFrequently] -= step;
      target_[qrccRecently] += step;
    } else if (newState < oldState) {
      Saturating(block->EvictionCount[oldState]);
      ++Evictions[oldClass];
    }
    if (newState == qrmsMapped) {
      Saturating(block->UseCount[oldState]);
      if (oldState == qrmsNone) {
        ++Misses[oldClass];
        // A freshly loaded block starts without credit and earns one with each hit counted here,
        // up to kMaxCredit.
        block->Credit = 0;
      } else {
        ++Hits[oldClass];
        if (block->Credit < kMaxCredit) ++block->Credit;
      }
    }
  }
  // A used block that loses memory stays on a tracked list, with its units counted apart from the
  // resident ones. Its use count survives until Trim drops it, so a block that returns soon is not
  // treated as new.
  if (newState < oldState && block->UseCount[oldState] > 0) {
    block->Tracked = true;
    block->TrackedClass = qrccRecently;
    tracked_[qrccRecently].PushBack(block);
    trackedUnits_[qrccRecently] += block->ListUnits;
  }
  block->ListState = newState;
  block->ListClass = newClass;
  if (newState != qrmsNone) {
    resident_[newClass].PushBack(block);
    residentUnits_[newClass] += block->ListUnits;
    // Stamped with the advanced clock, so the newest block has a distance of 0 in InOlderHalf.
    block->ListStamp = ++listClock_[newClass];
  }
}

// Works in rounds: committed copies first, then the oldest blocks of each list above its own
// target, until the total fits or a round neither frees nor spares anything. force skips the
// waiting time and the time budget. The padlock must be held, as BalanceHeld asserts.
void TqrBufferManager::EvictionPass(bool force) {
  // Every block fetch comes here: a cache within its targets answers before
  // the clock is read.
  if (!OverTargets()) return;
  const uint64_t now = clock_();
  // A lastPass_ of 0 means go ahead at once. It is set back to 0 whenever something was released,
  // so the wait applies after fruitless passes.
  if (!force && lastPass_ != 0 && now - lastPass_ < kPassInterval) return;
  const uint64_t start = now;
  // Credits only shrink in a pass: a round that spared blocks and freed
  // nothing is followed by one that finds less credit.
  bool released, spared;
  do {
    // Raised to at least 1 because 0 is the go-ahead mark.
    lastPass_ = std::max<uint64_t>(clock_(), 1);
    released = spared = false;
    // Committed images that a changed version was copied from go first: the
    // table file holds them, so one costs at most a read at the commit, where
    // swapping a changed image out costs a write and a read of temporary
    // storage (and an image changed again comes back from there).
    for (size_t budget = committedCopies_.Count(); budget > 0 && OverTargets(); --budget) {
      TqrBlockObject* block = committedCopies_.PopFront();
      const uint8_t answer = block->TryDropCommittedCopy();
      // The block is already off the list, and only this answer returns it.
      if (answer == qrtrKept) {
        committedCopies_.PushBack(block);
      } else if (answer == qrtrReleased) {
        lastPass_ = 0;
        released = true;
      }
    }
    if (!OverTargets()) return;
    for (uint8_t cls : {qrccRecently, qrccFrequently}) {
      IntrusiveList<TqrBlockObject, CacheListTag>& list = resident_[cls];
      // The oldest end is the clock's hand: a block that keeps its memory
      // moves to the newest end, so the next pass starts past it and a
      // miss costs O(1) however many pinned or unswappable blocks there are.
      // Each block is asked at most once per round.
      for (size_t budget = list.Count(); budget > 0 && residentUnits_[cls] > target_[cls]; --budget) {
        TqrBlockObject* block = list.First();
        if (block->Referenced.load(std::memory_order_relaxed)) {
          // Read under a shared hold since the hand last passed it (such a
          // hit moves nothing): its use counts now.
          block->Referenced.store(false, std::memory_order_relaxed);
          Saturating(block->UseCount[qrmsMapped]);
          spared = true;
          list.Remove(block);
          list.PushBack(block);
          block->ListStamp = ++listClock_[cls];
          continue;
        }
        // Credit delays eviction and is used up by doing so: a block with 3 credits that
        // KeepsOnCredit agrees to spare goes round three times before TryRelease is asked.
        if (block->Credit > 0 && block->KeepsOnCredit()) {
          --block->Credit;
          spared = true;
          list.Remove(block);
          list.PushBack(block);
          block->ListStamp = ++listClock_[cls];
          continue;
        }
        const uint8_t answer = block->TryRelease();
        if (answer == qrtrReleased) {
          lastPass_ = 0;
          released = true;
          // Tested after a release, so even a slow pass makes some progress before it stops.
          if (!force && clock_() - start > kPassBudget) return;
          if (!OverTargets()) return;
        } else if (answer == qrtrStop) {
          lastPass_ = 0;
          if (!force) return;
          // A forced pass leaves this list and carries on with the next one instead of giving up.
          break;
        } else if (list.First() == block) {
          // Moved only if it is still first, since TryRelease may itself have moved or unlinked
          // it. Without the move the same block would be asked for the rest of the budget.
          list.Remove(block);
          list.PushBack(block);
          block->ListStamp = ++listClock_[cls];
        }
      }
    }
  } while (OverTargets() && (released || spared));
}

void TqrBufferManager::Trim() {
  // Every fetch comes here: the usual answer is that nothing is over.
  if (trackedUnits_[qrccRecently] <= target_[qrccFrequently] && trackedUnits_[qrccFrequently] <= target_[qrccRecently])
    return;
  for (uint8_t cls : {qrccRecently, qrccFrequently}) {
    // The limits are crossed: tracked blocks of one class may take up as many units as the other
    // class is allowed in memory.
    const uint32_t other = target_[1 - cls];
    while (trackedUnits_[cls] > other) {
      TqrBlockObject* block = tracked_[cls].PopFront();
      trackedUnits_[cls] -= block->ListUnits;
      block->Tracked = false;
      // Forgetting the block includes its uses, so if it loses memory again without new ones it is
      // not tracked.
      block->UseCount[qrmsMapped] = 0;
    }
  }
}

void TqrBufferManager::Balance(bool force) {
  PadlockGuard guard(*padlock_);
  BalanceHeld(force);
}

void TqrBufferManager::BalanceHeld(bool force) {
  qrAssertHeld(*padlock_);
  // Eviction comes first because it can add tracked blocks, which Trim then cuts back.
  EvictionPass(force);
  Trim();
}

// --- transaction numbers and snapshot ids ------------------------------------------------------

uint64_t TqrBufferManager::NextTransactionNumber() {
  PadlockGuard guard(*padlock_);
  // Incremented under the padlock, so no two callers get the same number. The value returned is
  // also what GetTransactionNumber reports until the next change.
  return ++transactionNumber_;
}

uint64_t TqrBufferManager::GetTransactionNumber() {
  PadlockGuard guard(*padlock_);
  return transactionNumber_;
}

void TqrBufferManager::RaiseTransactionNumber(uint64_t n) {
  PadlockGuard guard(*padlock_);
  // The number never goes down: at 40, raising to 50 makes the next one 51, while raising to 30 is
  // ignored.
  if (n > transactionNumber_) transactionNumber_ = n;
}

// Hands out the smallest free id from a bitmap with one bit per id. With ids 0 and 2 taken the
// result is 1. With 0 to 7 all taken the search ends at 8, a second byte is appended and its
// lowest bit set.
uint32_t TqrBufferManager::RegisterSnapshot(TqrBaseTransaction* transaction) {
  PadlockGuard guard(*padlock_);
  uint32_t id = 0;
  while (id < snapshotIds_.size() * 8 && (snapshotIds_[id / 8] & (1u << (id % 8))) != 0) ++id;
  if (id / 8 >= snapshotIds_.size()) snapshotIds_.push_back(0);
  snapshotIds_[id / 8] |= uint8_t(1u << (id % 8));
  // Grown here when needed but not shrunk on release, so its length may exceed what the bitmap
  // covers.
  if (snapshots_.size() <= id) snapshots_.resize(id + 1, nullptr);
  snapshots_[id] = transaction;
  ++snapshotCount_;
  return id;
}

// The check refuses an id that is not registered, before the count or the table is touched. The id
// can be handed out again at once, so it must not be used after this call. Empty bytes at the end
// of the bitmap are dropped.
void TqrBufferManager::UnregisterSnapshot(uint32_t id) {
  PadlockGuard guard(*padlock_);
  QR_CHECK(id / 8 < snapshotIds_.size() && (snapshotIds_[id / 8] & (1u << (id % 8))) != 0, "block_cache");
  snapshotIds_[id / 8] &= uint8_t(~(1u << (id % 8)));
  snapshots_[id] = nullptr;
  --snapshotCount_;
  while (!snapshotIds_.empty() && snapshotIds_.back() == 0) snapshotIds_.pop_back();
}

TqrBaseTransaction* TqrBufferManager::SnapshotTransaction(uint32_t id) const {
  // Null for an id that is free or was never given out. No lock is taken here, and
  // RegisterSnapshot may reallocate the table, so the caller has to keep the two apart.
  return id < snapshots_.size() ? snapshots_[id] : nullptr;
}

// --- statistics --------------------------------------------------------------------------------

void TqrBufferManager::GetStatNames(std::vector<std::string>& list) {
  // Sixteen names, matched to values by position alone: three size lines, twelve counters, one
  // storage line. GetStatValues and GetEmptyStatValues must keep the same order and number.
  list.insert(list.end(), {"Block Cache Available (Recently / Frequently)", "Block Cache Used (Recently / Frequently)",
                           "Block Cache Tracked (Recently / Frequently)", "Block Cache Miss Recently Used",
                           "Block Cache Miss Frequently Used", "Block Cache Hit Recently Used",
                           "Block Cache Hit Frequently Used", "Block Cache Eviction Recently Used",
                           "Block Cache Eviction Frequently Used", "Transaction Commit", "Transaction Commit Nested",
                           "Transaction Rollback", "Transaction Rollback Nested", "Blocks Read", "Blocks Written",
                           "Temporary Storage in use"});
}

void TqrBufferManager::GetStatValues(std::vector<std::string>& list) {
  // Held throughout, so the targets, units and counters it protects belong to one moment.
  PadlockGuard guard(*padlock_);
  list.push_back(SizeLine(target_[0], target_[1]));
  list.push_back(SizeLine(residentUnits_[0], residentUnits_[1]));
  list.push_back(SizeLine(trackedUnits_[0], trackedUnits_[1]));
  for (uint64_t v : {Misses[0], Misses[1], HitCount(0), HitCount(1), Evictions[0], Evictions[1], Commits, NestedCommits,
                     Rollbacks, NestedRollbacks, BlocksRead(), BlocksWritten()})
    list.push_back(Number(v));
  // Whole kilobytes; a remainder is dropped, so 1500 bytes show as 1.
  list.push_back(Number(tempStorage_->GetInUse() / 1024) + " kbyte");
}

// Static zeros in the layout of GetStatValues: 3 + 12 + 1 = 16 entries.
void TqrBufferManager::GetEmptyStatValues(std::vector<std::string>& list) {
  for (int i = 0; i < 3; ++i) list.push_back("0 ( 0 / 0 ) kbyte");
  for (int i = 0; i < 12; ++i) list.push_back("0");
  list.push_back("0 kbyte");
}

}  // namespace qr
