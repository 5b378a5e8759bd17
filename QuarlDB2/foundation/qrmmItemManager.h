// Item pools and large blocks: the memory manager's ordinary allocations.
//
// Requests up to 32735 bytes are items of one of 62 pools of fixed item
// sizes; each pool cuts 64 KB blocks of block class 4 into equal items kept
// on lock-free free lists.  Larger requests get a region of their own from
// the system, described by a 32-byte trailer at the end of its used pages
// and found through a directory keyed by the region's 64 KB unit.  A large
// block that is resized reserves address space ahead (2, 4 or 8 times its
// size) so that later growth only commits pages, in place, without a copy.
//
// Block header (32 bytes, then the Allocated bitmap, then the items):
//   0 Next (list link)  8 Pool  16 FreeItems (first item offset, sequence)
//   24 UsedCount  28 Detached
// A free item's first 32 bits hold the offset of the next free item in its
// block (0 = none), so the 4-byte pool needs no pointer-sized link.
//
// Invariants:
//   1. An item's Allocated bit is set exactly while it is handed out; frees
//      of items whose bit is clear (double frees), of interior addresses and
//      of addresses that are neither items nor known large blocks are
//      refused, never applied.
//   2. A pool block is on at most one of its pool's lists; it is on none
//      exactly while it is Detached (full) or held by one thread.
//   3. Pool items never start at offset 0 of their block; large blocks start
//      on a 64 KB boundary outside the slot arena.
//   4. The allocated-bytes statistic is the sum of the item sizes and large
//      block sizes handed out and not yet freed.
#pragma once

#include "foundation/qrllLockedFuncs.h"
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace qr::mm {

constexpr int32_t qrItemPoolCount = 62;
constexpr size_t qrLargeBlockLimit = 32735;  // larger requests are large blocks
constexpr size_t qrPoolBlockSize = 65536;
constexpr size_t qrLargeTrailerSize = 32;

// Objects that live in a small region locked into memory at module start,
// not in any heap; they are never freed (deleting only runs the destructor).
class TqrUnpagedObject {
 public:
  static void* operator new(size_t size);
  static void operator delete(void*) noexcept {}
  // Bytes of the region handed out so far.
  static size_t RegionUsed();
};

class TqrMemoryPool : public TqrUnpagedObject {
 public:
  explicit TqrMemoryPool(uint32_t itemSize);

  // An item, or null when no block can be had.  An item found in use on the
  // free list raises EInvalidPointer (the pool is corrupt).
  void* Alloc();
  // False for an item of another pool, a misaligned item or one that is not
  // in use.
  bool Free(void* item);
  // True for an item of this pool that is handed out.
  bool InUse(const void* item) const;
  // Releases blocks whose items are all free (clean-up thread, every tick).
  void Cleanup();

  uint32_t ItemSize() const { return ItemSize_; }
  uint32_t BlockHeaderSize() const { return BlockHeaderSize_; }
  uint32_t ItemsPerBlock() const { return ItemsPerBlock_; }

 private:
  struct Block;
  int64_t IndexOf(const void* item) const;
  Block* NewBlock();
  void ReleaseBlock(Block* b);
  void Detach(Block* b);

  std::atomic<int32_t> CurrentPartialList_{0};
  TqrLockFreeHead PartialList_[2];
  TqrLockFreeHead FreeBlocks_;
  std::atomic<int32_t> NeedCleanup_{0};
  uint32_t BlockHeaderSize_;
  uint32_t ItemSize_;
  uint32_t ItemsPerBlock_;
};

// Counted start and stop of the module (the first start also starts the
// block pools and builds the pools and the size lookup tables).
void qrItemManagerStart();
void qrItemManagerStop();

// The pool serving a request of `size` bytes (0 .. 32735), and pool i.
TqrMemoryPool* qrItemPoolForSize(size_t size);
TqrMemoryPool* qrItemPool(int32_t index);

void* qrItemGetMem(size_t size);
// 0 on success, 1 for a pointer that is neither an item in use nor a known
// large block.
int32_t qrItemFreeMem(void* p);
// True for addresses the module answers for: the slot arena and the start
// of a known large block.
bool qrItemOwns(const void* p);
// The resized block or null (the old one is then untouched): null for lack of
// memory, and for a pointer that is neither an item in use nor a known large
// block (qrItemInUse tells the two apart).
void* qrItemReallocMem(void* p, size_t newSize);
bool qrItemInUse(const void* p);

// Pool clean-up of all pools (one clean-up tick's first step).
void qrItemPoolsCleanup();

// The trailer of a large block, for tests: null for anything else.
struct TqrLargeTrailer {
  uint32_t Size;            // the size requested
  uint32_t ViewUnits;       // usable address space, 64 KB units
  uint32_t SectionUnits;    // address space reserved, 64 KB units
  uint32_t Section;         // 0 for a plain block, 1 when reserved ahead
  uint32_t BaseUnit;        // the block's address shr 16
  uint32_t UsedPages;       // pages the size needs, trailer included
  uint32_t CommittedPages;  // pages accessible
  uint32_t ReallocCount;    // resizes that changed the page count
};
static_assert(sizeof(TqrLargeTrailer) == qrLargeTrailerSize);
const TqrLargeTrailer* qrLargeTrailerOf(const void* p);

struct TqrItemStatistics {
  std::atomic<int64_t> Reserved{0};
  std::atomic<int64_t> Committed{0};
  std::atomic<int64_t> Allocated{0};
  std::atomic<int64_t> Overhead{0};
  std::atomic<int64_t> Copies{0};  // reallocations that copied contents
};
TqrItemStatistics& qrItemStatistics();

}  // namespace qr::mm
