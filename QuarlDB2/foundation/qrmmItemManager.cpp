/*
 * Serves requests of up to 32735 bytes from pools of equal-sized items and larger ones from
 * private mappings. Free, resize and query calls get only an address, so each tries PoolOfItem
 * first, which reads the pool from the item's 64 KB block, and then FindLarge, which asks the
 * directory. Pool blocks move between lock-free lists as items come and go, and Cleanup returns
 * the empty ones to block class 4. qrItemManagerStart must run first, since it creates the region,
 * the pools and the lookup tables that the other calls read. Both kinds of allocation update the
 * shared counters in gStats.
 */
#include "foundation/qrmmItemManager.h"
#include "foundation/qrllMemoryManager.h"
#include "foundation/qrmmBlockManagerCommitted.h"
#include "foundation/qrmmMappingManager.h"
#include "foundation/sanitizers.h"
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <mutex>
#include <sys/mman.h>
#if QR_ASAN
#include <sanitizer/lsan_interface.h>
#endif

namespace qr::mm {

namespace {

constexpr size_t kPage = 4096;
constexpr size_t kUnit = 65536;
constexpr uint32_t kMaxSectionUnits = 0x7FFF;
constexpr size_t kUnpagedRegionSize = 65536;

// Item sizes: 4 and 8, 16 to 64 in steps of 16 (then 32 apart), 96 to 1024
// in steps of 32, 1280 to 3840 in steps of 256, then fifteen sizes that cut
// a 64 KB block with little waste.
constexpr uint32_t kTopItemSizes[15] = {4064, 4352, 4672, 5024, 5440, 5952, 6528, 7264, 8160, 9344, 10912, 13088, 16352, 21824, 32736};

// Wraps the array because a function cannot return a bare array, and MakeItemSizes has to return
// one at compile time.
struct ItemSizeTable {
  uint32_t Size[qrItemPoolCount];
};
constexpr ItemSizeTable MakeItemSizes() {
  ItemSizeTable t{};
  int32_t n = 0;
  for (uint32_t s : {4u, 8u, 16u, 32u, 48u, 64u}) t.Size[n++] = s;
  for (uint32_t s = 96; s <= 1024; s += 32) t.Size[n++] = s;
  for (uint32_t s = 1280; s <= 3840; s += 256) t.Size[n++] = s;
  for (uint32_t s : kTopItemSizes) t.Size[n++] = s;
  return t;
}
constexpr ItemSizeTable kItemSizeTable = MakeItemSizes();
constexpr const uint32_t (&kItemSizes)[qrItemPoolCount] = kItemSizeTable.Size;
// Ties the lists to the pool count: 6 + 30 + 11 + 15 = 62 sizes, so 3840 sits at index 46 and
// 32736 at index 61. A size added or dropped without changing qrItemPoolCount stops the build.
static_assert(kItemSizes[qrItemPoolCount - 1] == 32736 && kItemSizes[46] == 3840);

constinit std::atomic<uintptr_t> gUnpagedNext{0};
// Stays 0 until the first start, which also makes it the mark that the region and the pools exist.
constinit uintptr_t gUnpagedEnd = 0;
constinit TqrMemoryPool* gPools[qrItemPoolCount];
constinit uint8_t gSmallLookup[17];    // requests 1 .. 68 in steps of 4
constinit uint8_t gMediumLookup[1023];  // requests in steps of 32 up to 32736
constinit std::mutex gStartLock;
constinit int32_t gStarts = 0;
constinit TqrItemStatistics gStats;

// ---- large-block directory: open addressing on the block's 64 KB unit,
// with backward-shift deletion; large blocks are rare enough for a lock.
constexpr size_t kDirectorySize = 65536;
struct DirEntry {
  uint64_t Unit = 0;  // 0 = empty
  TqrLargeTrailer* Trailer = nullptr;
};
constinit DirEntry gDirectory[kDirectorySize];
constinit std::mutex gDirectoryLock;

// Keeps the top 16 bits of the product, so the slot is in 0 .. 65535 and needs no reduction to
// kDirectorySize.
size_t DirSlot(uint64_t unit) { return static_cast<size_t>((unit * 0x9E3779B97F4A7C15ull) >> 48); }

bool DirInsert(uint64_t unit, TqrLargeTrailer* t) {
  std::lock_guard<std::mutex> g(gDirectoryLock);
  for (size_t i = DirSlot(unit), n = 0; n < kDirectorySize; i = (i + 1) % kDirectorySize, ++n) {
    // An entry with the same unit is overwritten, which is how an in-place resize points the
    // directory at the block's moved trailer.
    if (gDirectory[i].Unit == 0 || gDirectory[i].Unit == unit) {
      gDirectory[i] = {unit, t};
      return true;
    }
  }
  return false;
}

TqrLargeTrailer* DirFind(uint64_t unit) {
  std::lock_guard<std::mutex> g(gDirectoryLock);
  for (size_t i = DirSlot(unit), n = 0; n < kDirectorySize && gDirectory[i].Unit != 0; i = (i + 1) % kDirectorySize, ++n)
    if (gDirectory[i].Unit == unit) return gDirectory[i].Trailer;
  return nullptr;
}

void DirRemove(uint64_t unit) {
  std::lock_guard<std::mutex> g(gDirectoryLock);
  size_t i = DirSlot(unit);
  for (size_t n = 0; gDirectory[i].Unit != unit; i = (i + 1) % kDirectorySize, ++n)
    if (gDirectory[i].Unit == 0 || n == kDirectorySize) return;
  // Shift later entries of the probe run back so lookups never stop early.
  for (size_t j = (i + 1) % kDirectorySize; gDirectory[j].Unit != 0; j = (j + 1) % kDirectorySize) {
    const size_t home = DirSlot(gDirectory[j].Unit);
    // The entry at j may fill the hole at i only if its home slot is not cyclically between them,
    // or a lookup starting at its home would miss it. With the hole at 5, an entry at 7 moves if
    // its home is 5 but stays if it is 6. The second form covers a run that wrapped past the end:
    // hole 65535, entry at 0 with home 65535 moves.
    const bool movable = (j > i) ? (home <= i || home > j) : (home <= i && home > j);
    if (movable) {
      gDirectory[i] = gDirectory[j];
      i = j;
    }
  }
  gDirectory[i] = {0, nullptr};
}

// ---- large blocks

size_t UnitsFor(size_t size) { return (size + qrLargeTrailerSize + kUnit - 1) / kUnit; }
// Counts the trailer in: 32736 bytes plus 32 fill exactly 8 pages, while 32737 bytes need 9.
size_t PagesFor(size_t size) { return (size + qrLargeTrailerSize + kPage - 1) / kPage; }

// The place depends on the used pages, so a resize that changes their number moves the trailer.
// PagesFor left room for it, so it does not overlap the contents.
TqrLargeTrailer* TrailerAt(uintptr_t base, uint32_t usedPages) {
  return reinterpret_cast<TqrLargeTrailer*>(base + usedPages * kPage - qrLargeTrailerSize);
}

// Reserves `units` of 64 KB-aligned address space with no access.
uintptr_t ReserveUnits(size_t units) {
  const size_t span = units * kUnit;
  // mmap promises only page alignment, so one extra unit is mapped and the surplus cut off on both
  // sides. If the raw address ends in 0x3000, the head loses 0xD000 bytes and the tail 0x3000.
  void* p = ::mmap(nullptr, span + kUnit, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return 0;
  const uintptr_t raw = reinterpret_cast<uintptr_t>(p);
  const uintptr_t base = (raw + kUnit - 1) & ~(kUnit - 1);
  if (base > raw) ::munmap(p, base - raw);
  if (raw + kUnit > base) ::munmap(reinterpret_cast<void*>(base + span), raw + kUnit - base);
  return base;
}

bool CommitPages(uintptr_t base, size_t fromPage, size_t toPage) {
  if (toPage <= fromPage) return true;
  return ::mprotect(reinterpret_cast<void*>(base + fromPage * kPage), (toPage - fromPage) * kPage, PROT_READ | PROT_WRITE) == 0;
}

// The leak checker looks only into the heap and the program's own data: a
// large block is shown to it as a region that may point to heap blocks.
void ShowToLeakChecker(const TqrLargeTrailer& t, bool shown) {
#if QR_ASAN
  void* base = reinterpret_cast<void*>(uintptr_t(t.BaseUnit) << 16);
  if (shown)
    __lsan_register_root_region(base, size_t(t.SectionUnits) * kUnit);
  else
    __lsan_unregister_root_region(base, size_t(t.SectionUnits) * kUnit);
#endif
}

// The trailer must be filled in before this call, because a lookup that finds the directory entry
// reads it at once. FreeLarge takes back the same amounts from the counters.
void Publish(TqrLargeTrailer* t) {
  ShowToLeakChecker(*t, true);
  DirInsert(t->BaseUnit, t);
  gStats.Reserved.fetch_add(int64_t(t->SectionUnits) * kUnit);
  gStats.Committed.fetch_add(int64_t(t->CommittedPages) * kPage);
  gStats.Allocated.fetch_add(t->Size);
}

// A block whose size does not fit the trailer's 32 bits is refused.
bool LargeSizeFits(size_t size) { return size <= 0xFFFFFFFFull - kUnit * 2; }

// A reallocCount of 0 gives a plain block with just the units and pages it needs. From 1 on,
// address space is reserved ahead: twice the units up to count 4, four times up to 16, then eight
// times. For 1000000 bytes (16 units, 245 pages) count 1 reserves 32 units; count 17 reserves 128
// and commits 245 + 122 = 367 pages.
void* AllocLarge(size_t size, uint32_t reallocCount) {
  if (!LargeSizeFits(size)) return nullptr;
  size_t units = UnitsFor(size), pages = PagesFor(size), section = units, commit = pages;
  if (reallocCount >= 1) {
    const size_t factor = reallocCount <= 4 ? 2 : reallocCount <= 16 ? 4 : 8;
    // The cap limits only the space reserved ahead; a block that needs more units than the cap
    // still gets them.
    section = std::max<size_t>(units, std::min<size_t>(kMaxSectionUnits, factor * units));
    if (reallocCount > 16) commit = std::min(commit + commit / 2, section * (kUnit / kPage));
  }
  const uintptr_t base = ReserveUnits(section);
  if (!base) return nullptr;
  if (!CommitPages(base, 0, commit)) {
    ::munmap(reinterpret_cast<void*>(base), section * kUnit);
    return nullptr;
  }
  TqrLargeTrailer* t = TrailerAt(base, static_cast<uint32_t>(pages));
  *t = TqrLargeTrailer{static_cast<uint32_t>(size), static_cast<uint32_t>(units), static_cast<uint32_t>(section),
                       reallocCount >= 1 ? 1u : 0u, static_cast<uint32_t>(base >> 16), static_cast<uint32_t>(pages),
                       static_cast<uint32_t>(commit), reallocCount};
  Publish(t);
  return reinterpret_cast<void*>(base);
}

TqrLargeTrailer* FindLarge(const void* p) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  // Large blocks start on a unit boundary outside the arena, so other addresses are turned away
  // without taking the directory lock.
  if (a == 0 || (a & (kUnit - 1)) != 0 || qrInArena(p)) return nullptr;
  TqrLargeTrailer* t = DirFind(a >> 16);
  return t && t->BaseUnit == (a >> 16) ? t : nullptr;
}

void FreeLarge(TqrLargeTrailer* t) {
  // The trailer lies inside the mapping about to go, hence the copy. The directory entry has to go
  // before the munmap: afterwards another thread could be given the same address, and its new
  // entry would be the one removed.
  const TqrLargeTrailer copy = *t;
  DirRemove(copy.BaseUnit);
  ShowToLeakChecker(copy, false);
  gStats.Reserved.fetch_sub(int64_t(copy.SectionUnits) * kUnit);
  gStats.Committed.fetch_sub(int64_t(copy.CommittedPages) * kPage);
  gStats.Allocated.fetch_sub(copy.Size);
  ::munmap(reinterpret_cast<void*>(uintptr_t(copy.BaseUnit) << 16), size_t(copy.SectionUnits) * kUnit);
}

void CopyBytes(void* to, const void* from, size_t n) {
  std::memcpy(to, from, n);
  gStats.Copies.fetch_add(1);
}

void* ReallocLarge(void* p, TqrLargeTrailer* t, size_t newSize) {
  const uintptr_t base = reinterpret_cast<uintptr_t>(p);
  const size_t pages = PagesFor(newSize), units = UnitsFor(newSize);
  // Frees the old block only after the copy, and leaves it untouched when the new allocation
  // failed.
  auto moveTo = [&](void* q, size_t bytes) -> void* {
    if (!q) return nullptr;
    CopyBytes(q, p, bytes);
    FreeLarge(t);
    return q;
  };
  if (!LargeSizeFits(newSize)) return nullptr;
  if (t->Section == 0) {
    // With the page count unchanged the trailer stays where it is, and only the size is updated.
    // Any other change moves a plain block into a section reserved ahead, even when it shrinks.
    if (pages == t->CommittedPages) {
      gStats.Allocated.fetch_add(int64_t(newSize) - int64_t(t->Size));
      t->Size = static_cast<uint32_t>(newSize);
      return p;
    }
    return moveTo(AllocLarge(newSize, t->ReallocCount + 1), std::min<size_t>(newSize, t->Size));
  }
  if (units > t->SectionUnits) return moveTo(AllocLarge(newSize, t->ReallocCount + 1), std::min<size_t>(newSize, t->Size));
  // Shrinking below an eighth of the committed pages gives the section up, possibly for a pool
  // item. Committed pages stay within twice the used ones, so newSize is smaller than the old size
  // here and the copy does not read past the contents.
  if (pages * 8 < t->CommittedPages) return moveTo(qrItemGetMem(newSize), newSize);
  // In place within the reserved section: only pages change.
  TqrLargeTrailer n = *t;
  // Work goes on in the copy n, since the old trailer may lie in pages that are dropped below.
  // Until the new trailer is written the old one stays valid, so a failed commit can simply return
  // null.
  size_t commit = n.CommittedPages;
  // Growth counts as a resize even if the pages are already committed; an in-place shrink leaves
  // ReallocCount alone. After more than 16 resizes half as many pages again are committed, to save
  // later mprotect calls.
  if (units > n.ViewUnits || pages > n.UsedPages) {
    ++n.ReallocCount;
    size_t want = pages;
    if (n.ReallocCount > 16) want = std::min(pages + pages / 2, size_t(n.SectionUnits) * (kUnit / kPage));
    if (want > commit) {
      if (!CommitPages(base, commit, want)) return nullptr;
      gStats.Committed.fetch_add(int64_t(want - commit) * kPage);
      commit = want;
    }
  } else if (pages < n.UsedPages && pages * 2 < commit) {
    // Far fewer pages in use: let the system take the rest back.
    ::madvise(reinterpret_cast<void*>(base + pages * kPage), (commit - pages) * kPage, MADV_DONTNEED);
    ::mprotect(reinterpret_cast<void*>(base + pages * kPage), (commit - pages) * kPage, PROT_NONE);
    // Pages are given back only below half of the committed count, so small size swings cost no
    // system calls: with 100 committed, 49 pages release 51, while 50 pages keep all 100.
    gStats.Committed.fetch_sub(int64_t(commit - pages) * kPage);
    commit = pages;
  }
  gStats.Allocated.fetch_add(int64_t(newSize) - int64_t(n.Size));
  n.Size = static_cast<uint32_t>(newSize);
  n.ViewUnits = static_cast<uint32_t>(std::max<size_t>(units, n.ViewUnits));
  n.UsedPages = static_cast<uint32_t>(pages);
  n.CommittedPages = static_cast<uint32_t>(commit);
  // The page count may have changed, so the trailer is written at its new place before the
  // directory entry is pointed there.
  TqrLargeTrailer* nt = TrailerAt(base, n.UsedPages);
  *nt = n;
  DirInsert(n.BaseUnit, nt);
  return p;
}

// ---- pool items

TqrMemoryPool* PoolOfItem(const void* p) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  // Offset 0 of a block holds its header, so a unit-aligned address cannot be an item.
  if (!qrInArena(p) || (a & (kUnit - 1)) == 0) return nullptr;
  const void* block = reinterpret_cast<const void*>(a & ~(kUnit - 1));
  if (qrBlockPoolOwning(block) != &qrBlockPoolOfClass(4) || !qrBlockPoolIsAllocated(block)) return nullptr;
  // Reads the block header's Pool field at offset 8. Blocks of class 4 are also handed out as
  // chunks, where these bytes are the user's own data, so the value is compared with the known
  // pools and not followed.
  auto* pool = std::atomic_ref<TqrMemoryPool*>(*reinterpret_cast<TqrMemoryPool**>(a - (a & (kUnit - 1)) + 8)).load();
  for (TqrMemoryPool* known : gPools)
    if (known == pool) return pool;
  return nullptr;
}

}  // namespace

// ---- unpaged objects

void* TqrUnpagedObject::operator new(size_t size) {
  const size_t rounded = (size + 15) & ~size_t{15};
  // A single atomic add claims the range, so no lock is needed. Before the first start both bounds
  // are 0 and the request raises.
  const uintptr_t at = gUnpagedNext.fetch_add(rounded);
  if (at == 0 || at + rounded > gUnpagedEnd) qrRaiseOutOfMemory();
  return reinterpret_cast<void*>(at);
}

// Works back from the end of the region to its start, so it is meaningful only after the first
// start.
size_t TqrUnpagedObject::RegionUsed() { return gUnpagedNext.load() - (gUnpagedEnd - kUnpagedRegionSize); }

// ---- memory pools

struct TqrMemoryPool::Block {
  TqrLockFreeNode Link;                // 0
  TqrMemoryPool* Pool;                 // 8
  // The sequence goes up with each push and pop, so a compare-exchange fails if the list changed
  // in between, even when the same offset is first again.
  std::atomic<uint64_t> FreeItems;     // 16: first offset | sequence << 32
  std::atomic<int32_t> UsedCount;      // 24
  std::atomic<int32_t> Detached;       // 28
  // 32: the Allocated bitmap, one bit per item

  std::atomic_ref<uint8_t> AllocatedByte(uint32_t index) {
    // Item 19 has its bit in byte 32 + 2 = 34, at position 3.
    return std::atomic_ref<uint8_t>(*reinterpret_cast<uint8_t*>(Address() + 32 + (index >> 3)));
  }

  uintptr_t Address() const { return reinterpret_cast<uintptr_t>(this); }
  std::atomic_ref<uint32_t> LinkOf(uint32_t offset) {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(Address() + offset));
  }
  // Pops an item offset (0 = none); `more` tells whether items remain.
  uint32_t PopItem(bool& more) {
    uint64_t h = FreeItems.load();
    for (;;) {
      const uint32_t first = static_cast<uint32_t>(h);
      if (first == 0) return 0;
      const uint32_t next = LinkOf(first).load(std::memory_order_relaxed);
      const uint64_t n = uint64_t(next) | ((h >> 32) + 1) << 32;
      if (FreeItems.compare_exchange_weak(h, n)) {
        // This is only the state at the exchange: an item may be pushed right after, which is why
        // Detach looks at the list again.
        more = next != 0;
        return first;
      }
    }
  }
  void PushItem(uint32_t offset) {
    uint64_t h = FreeItems.load();
    for (;;) {
      // The link is written before the exchange publishes the item, and again on each retry
      // because the first item may have changed.
      LinkOf(offset).store(static_cast<uint32_t>(h), std::memory_order_relaxed);
      const uint64_t n = uint64_t(offset) | ((h >> 32) + 1) << 32;
      if (FreeItems.compare_exchange_weak(h, n)) return;
    }
  }
};

TqrMemoryPool::TqrMemoryPool(uint32_t itemSize) {
  static_assert(sizeof(Block) == 32 && alignof(Block) <= 16);
  ItemSize_ = itemSize == 4 ? 4 : (itemSize + 7) & ~7u;
  // The item count and the bitmap size depend on each other, so the bitmap is sized for the count
  // that would fit without it, which is never too low. For 64-byte items: 1023 bits take 128
  // bytes, the header becomes 160, and (65535 - 160) / 64 = 1021 items fit.
  const uint32_t rough = 65503 / ItemSize_;
  BlockHeaderSize_ = (32 + (rough + 7) / 8 + 15) & ~15u;
  ItemsPerBlock_ = (65535 - BlockHeaderSize_) / ItemSize_;
  if (ItemsPerBlock_ == 0) qrRaiseInvalidPointer();
}

TqrMemoryPool::Block* TqrMemoryPool::NewBlock() {
  void* mem = qrBlockPoolAllocBlock(qrBlockPoolOfClass(4));
  if (!mem) return nullptr;
  gStats.Reserved.fetch_add(kUnit);
  gStats.Committed.fetch_add(kUnit);
  gStats.Overhead.fetch_add(BlockHeaderSize_);
  // A block comes back from the block pool while other threads may still
  // read its header through a stale pointer: a losing lock-free pop reads the
  // link, a foreign free reads the pool and the bitmap.  Those reads are
  // atomic, so the header is cleared with atomic stores too, never memset.
  auto* b = static_cast<Block*>(mem);
  qrLockFreeSetNext(&b->Link, nullptr);
  b->FreeItems.store(0, std::memory_order_relaxed);
  b->UsedCount.store(0, std::memory_order_relaxed);
  b->Detached.store(0, std::memory_order_relaxed);
  for (uint32_t i = 0; i < (BlockHeaderSize_ - 32) * 8; i += 8) b->AllocatedByte(i).store(0, std::memory_order_relaxed);
  // Stored after the bitmap is cleared, so a thread that sees this pool in the header finds no
  // bits left from the block's earlier use.
  std::atomic_ref<TqrMemoryPool*>(b->Pool).store(this);
  // Items linked in address order: each links to the one after it.
  for (uint32_t i = 0; i < ItemsPerBlock_; ++i) {
    const uint32_t off = BlockHeaderSize_ + i * ItemSize_;
    b->LinkOf(off).store(i + 1 < ItemsPerBlock_ ? off + ItemSize_ : 0, std::memory_order_relaxed);
  }
  b->FreeItems.store(BlockHeaderSize_);
  return b;
}

void TqrMemoryPool::ReleaseBlock(Block* b) {
  gStats.Reserved.fetch_sub(kUnit);
  gStats.Committed.fetch_sub(kUnit);
  gStats.Overhead.fetch_sub(BlockHeaderSize_);
  // Cleared before the block goes back, so that IndexOf refuses late frees; afterwards the memory
  // may already belong to someone else.
  std::atomic_ref<TqrMemoryPool*>(b->Pool).store(nullptr);
  qrBlockPoolFreeBlock(qrBlockPoolOfClass(4), b);
}

// The block ran out of items: take it off every list, then put it back when
// an item came home meanwhile (unless a freer already did).
void TqrMemoryPool::Detach(Block* b) {
  int32_t expected = 0;
  // Only the thread holding the block sets the flag. It is set before FreeItems is read, while a
  // freer pushes its item before reading the flag, so at least one of them notices the other. The
  // exchange from 1 to 0 has a single winner, and only the winner lists the block.
  if (!b->Detached.compare_exchange_strong(expected, 1)) qrRaiseInvalidPointer();
  expected = 1;
  if (static_cast<uint32_t>(b->FreeItems.load()) != 0 && b->Detached.compare_exchange_strong(expected, 0))
    qrLockFreePush(PartialList_[CurrentPartialList_.load() != 0], b);
}

void* TqrMemoryPool::Alloc() {
  for (;;) {
    TqrLockFreeHead& partial = PartialList_[CurrentPartialList_.load() != 0];
    auto* b = static_cast<Block*>(qrLockFreePop(partial));
    // Empty blocks are set aside so that partly used ones fill up first and Cleanup can release
    // the rest.
    while (b && b->UsedCount.load() == 0) {
      qrLockFreePush(FreeBlocks_, b);
      b = static_cast<Block*>(qrLockFreePop(partial));
    }
    if (!b) b = static_cast<Block*>(qrLockFreePop(FreeBlocks_));
    if (!b && !(b = NewBlock())) return nullptr;
    bool more = false;
    const uint32_t off = b->PopItem(more);
    // A listed block can be out of items: a slow freer may re-attach it after its item was already
    // taken again and the block detached anew. It is detached once more and the search goes on.
    if (off == 0) {
      Detach(b);
      continue;
    }
    // The count goes up before the block is listed again; otherwise Cleanup could find it at 0 and
    // release it with this item handed out.
    b->UsedCount.fetch_add(1);
    // The list index is read anew, since Cleanup may have swapped the lists since the pop.
    if (more)
      qrLockFreePush(PartialList_[CurrentPartialList_.load() != 0], b);
    else
      Detach(b);
    const uint32_t index = (off - BlockHeaderSize_) / ItemSize_;
    if ((off - BlockHeaderSize_) % ItemSize_ != 0 || index >= ItemsPerBlock_) qrRaiseInvalidPointer();
    const uint8_t bit = uint8_t(1u << (index & 7));
    // A set bit means the free list returned an item that is still handed out.
    if (b->AllocatedByte(index).fetch_or(bit) & bit) qrRaiseInvalidPointer();
    gStats.Allocated.fetch_add(ItemSize_);
    return reinterpret_cast<void*>(b->Address() + off);
  }
}

// The item's index in its block, or -1 for an address that is not an item
// start of this pool.
int64_t TqrMemoryPool::IndexOf(const void* item) const {
  // Reads the header of the enclosing 64 KB block, so that memory must be readable. In the 64-byte
  // pool, whose header is 160 bytes, offset 288 gives index 2 and offset 290 gives -1.
  const uintptr_t a = reinterpret_cast<uintptr_t>(item);
  auto* b = reinterpret_cast<Block*>(a & ~(kUnit - 1));
  const uint32_t off = static_cast<uint32_t>(a & (kUnit - 1));
  if (std::atomic_ref<TqrMemoryPool*>(b->Pool).load() != this || off < BlockHeaderSize_) return -1;
  const uint32_t index = (off - BlockHeaderSize_) / ItemSize_;
  if ((off - BlockHeaderSize_) % ItemSize_ != 0 || index >= ItemsPerBlock_) return -1;
  return index;
}

bool TqrMemoryPool::InUse(const void* item) const {
  const int64_t index = IndexOf(item);
  if (index < 0) return false;
  auto* b = reinterpret_cast<Block*>(reinterpret_cast<uintptr_t>(item) & ~(kUnit - 1));
  return (b->AllocatedByte(uint32_t(index)).load() >> (index & 7)) & 1;
}

bool TqrMemoryPool::Free(void* item) {
  const int64_t found = IndexOf(item);
  if (found < 0) return false;
  const uintptr_t a = reinterpret_cast<uintptr_t>(item);
  auto* b = reinterpret_cast<Block*>(a & ~(kUnit - 1));
  const uint32_t off = static_cast<uint32_t>(a & (kUnit - 1));
  const uint32_t index = static_cast<uint32_t>(found);
  const uint8_t bit = uint8_t(1u << (index & 7));
  // The atomic clear decides between two frees of one item: only the first sees the bit set. It
  // must come before PushItem, or an Alloc taking the item at once would find the bit set and
  // raise.
  if (!(b->AllocatedByte(index).fetch_and(uint8_t(~bit)) & bit)) return false;
  gStats.Allocated.fetch_sub(ItemSize_);
  b->PushItem(off);
  // Re-attach before giving up our count: once UsedCount may reach 0 the
  // block can be released, and a freer must not touch it after that.
  int32_t expected = 1;
  if (b->Detached.load() == 1 && b->Detached.compare_exchange_strong(expected, 0))
    qrLockFreePush(PartialList_[CurrentPartialList_.load() != 0], b);
  if (b->UsedCount.fetch_sub(1) == 1) NeedCleanup_.store(1);
  return true;
}

void TqrMemoryPool::Cleanup() {
  // The flag is reset before the scan, so a block emptied meanwhile asks for another pass.
  if (NeedCleanup_.exchange(0) != 0) {
    const int32_t old = CurrentPartialList_.load() != 0;
    // Swapping the lists sends new pushes to the other one, so the loop ends instead of meeting
    // the same busy blocks again. A thread that read the old index may still push there; such a
    // block waits for a later swap.
    CurrentPartialList_.store(1 - old);
    while (auto* b = static_cast<Block*>(qrLockFreePop(PartialList_[old]))) {
      if (b->UsedCount.load() != 0)
        qrLockFreePush(PartialList_[1 - old], b);
      else
        ReleaseBlock(b);
    }
  }
  while (auto* b = static_cast<Block*>(qrLockFreePop(FreeBlocks_))) {
    // Alloc puts a block here only with a count of 0, so any other count means corruption.
    if (b->UsedCount.load() != 0) qrRaiseInvalidPointer();
    ReleaseBlock(b);
  }
}

// ---- module

void qrItemManagerStart() {
  std::lock_guard<std::mutex> g(gStartLock);
  if (gStarts++ > 0) return;
  qrBlockPoolsStart();
  // True only for the first start ever: the pools outlive a stop, and a restart uses them again.
  if (gUnpagedEnd == 0) {
    void* region = ::mmap(nullptr, kUnpagedRegionSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED) qrRaiseOutOfMemory();
    ::mlock(region, kUnpagedRegionSize);  // best effort: the limit may forbid it
    gUnpagedEnd = reinterpret_cast<uintptr_t>(region) + kUnpagedRegionSize;
    // Both bounds must be set before the pools are created, because their operator new draws from
    // this region.
    gUnpagedNext.store(reinterpret_cast<uintptr_t>(region));
    for (int32_t i = 0; i < qrItemPoolCount; ++i) gPools[i] = new TqrMemoryPool(kItemSizes[i]);
    auto smallest = [](size_t upper) {
      int32_t i = 0;
      while (kItemSizes[i] < upper) ++i;
      return static_cast<uint8_t>(i);
    };
    for (size_t i = 0; i < std::size(gSmallLookup); ++i) gSmallLookup[i] = smallest((i + 1) * 4);
    // Every item size from 96 up is a multiple of 32, so steps of 32 still find the smallest
    // fitting pool. Size 1100 uses entry 34, whose upper bound 1120 leads to the 1280-byte pool.
    for (size_t i = 0; i < std::size(gMediumLookup); ++i) gMediumLookup[i] = smallest((i + 1) * 32);
  }
}

void qrItemManagerStop() {
  std::lock_guard<std::mutex> g(gStartLock);
  // A stop without a matching start is ignored, and only the last one cleans up.
  if (gStarts == 0 || --gStarts > 0) return;
  // Pools and their region stay: items handed out may still be freed later.
  qrItemPoolsCleanup();
  // Comes after the pool clean-up, which hands its empty blocks back to the block pools.
  qrBlockPoolsStop();
}

TqrMemoryPool* qrItemPool(int32_t index) { return gPools[index]; }

// The caller keeps size within 32735, as there is no check here. Size 0 shares the 4-byte pool
// with sizes 1 to 4.
TqrMemoryPool* qrItemPoolForSize(size_t size) {
  if (size <= 64) return gPools[gSmallLookup[size == 0 ? 0 : (size - 1) / 4]];
  return gPools[gMediumLookup[(size - 1) / 32]];
}

void* qrItemGetMem(size_t size) {
  if (size > qrLargeBlockLimit) return AllocLarge(size, 0);
  return qrItemPoolForSize(size)->Alloc();
}

// Null is neither an item nor a large block and gives 1.
int32_t qrItemFreeMem(void* p) {
  if (TqrMemoryPool* pool = PoolOfItem(p)) return pool->Free(p) ? 0 : 1;
  if (TqrLargeTrailer* t = FindLarge(p)) {
    FreeLarge(t);
    return 0;
  }
  return 1;
}

bool qrItemOwns(const void* p) { return qrInArena(p) || FindLarge(p) != nullptr; }

bool qrItemInUse(const void* p) {
  if (TqrMemoryPool* pool = PoolOfItem(p)) return pool->InUse(p);
  return FindLarge(p) != nullptr;
}

void* qrItemReallocMem(void* p, size_t newSize) {
  if (TqrMemoryPool* pool = PoolOfItem(p)) {
    if (!pool->InUse(p)) return nullptr;
    const size_t itemSize = pool->ItemSize();
    // A shrink stays in place unless the item is at least 32 times too big: a 64-byte item is kept
    // for 3 bytes but exchanged for 2.
    if (newSize == itemSize || (newSize < itemSize && itemSize < 32 * newSize)) return p;
    size_t target = newSize, copy = newSize;
    if (newSize > itemSize) {
      // Small items get room to grow so that repeated appends copy less often: 40 bytes ask for
      // 320, 1000 for 4000, 5000 for 10000, and above 8192 the exact size.
      target = newSize <= 64 ? newSize * 8 : newSize <= 1024 ? newSize * 4 : newSize <= 8192 ? newSize * 2 : newSize;
      // The pool does not record the size requested, so the whole old item is copied.
      copy = itemSize;
    }
    void* q = qrItemGetMem(target);
    if (!q) return nullptr;
    CopyBytes(q, p, copy);
    pool->Free(p);
    return q;
  }
  if (TqrLargeTrailer* t = FindLarge(p)) return ReallocLarge(p, t, newSize);
  return nullptr;
}

void qrItemPoolsCleanup() {
  for (TqrMemoryPool* pool : gPools)
    if (pool) pool->Cleanup();
}

// The pointer holds only until the block is next resized or freed, as the trailer may move.
const TqrLargeTrailer* qrLargeTrailerOf(const void* p) { return FindLarge(p); }

// Each counter is atomic by itself; values read one after another need not match while other
// threads allocate.
TqrItemStatistics& qrItemStatistics() { return gStats; }

}  // namespace qr::mm
