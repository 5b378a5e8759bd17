// Block pools: each of the five block classes (4, 8, 16, 32 and 64 KB) cuts
// committed 4 MB slots into equal, size-aligned blocks.  They serve the
// engine's block pools, the cache chunks and (class 4) the item pools.
//
// Invariants:
//   1. A pool's Slots bitmap names slots it owns that may have a free block;
//      a set bit that points at a slot with no free block is cleared by the
//      next allocation that meets it, and a retired slot's bit is cleared by
//      the clean-up, so allocation never spins on an empty slot.
//   2. A block's bit in its slot's FreeBlocks is set exactly while the block
//      is free; allocation takes it with a compare-exchange, free sets it
//      (already set = double free, refused).
//   3. Slots go back to the slot manager only when every block is free.
#pragma once

#include "foundation/qrmmBitmapUtils.h"
#include <cstdint>

namespace qr::mm {

constexpr int32_t qrBlockClassCount = 5;

struct TqrBlockPool {
  int32_t Shift = 0;         // 12 .. 16
  uint32_t BlockSize = 0;    // 1 shl Shift
  uintptr_t Mask = 0;        // BlockSize - 1
  uintptr_t NotMask = 0;     // ~Mask
  int32_t WordsPerSlot = 0;  // 32, 16, 8, 4, 2
  uint32_t FullSummary = 0;  // Full summary of a slot whose blocks are all free
  TqrSlotBitmap Slots;       // owned slots with at least one free block
};

// Counted start and stop; the first start sets up the five pools (and starts
// the slot manager), the last stop retires their free slots.
void qrBlockPoolsStart();
void qrBlockPoolsStop();

// The pool of class 0 .. 4.
TqrBlockPool& qrBlockPoolOfClass(int32_t sizeClass);

// A block of the pool's size aligned to it, or null when no slot can be had.
void* qrBlockPoolAllocBlock(TqrBlockPool& pool);
// False for an address the pool does not own, that is not a block start, or
// whose block is free already.
bool qrBlockPoolFreeBlock(TqrBlockPool& pool, void* block);
// The pool owning the slot of an arena address, or null.
TqrBlockPool* qrBlockPoolOwning(const void* p);
// True when p is a block start of an owned slot and that block is in use.
bool qrBlockPoolIsAllocated(const void* p);

// Clean-up pass over every pool: retires slots whose blocks are all free to
// the committed cache and clears the freed-since-clean-up marks.
void qrBlockPoolsCleanup();

}  // namespace qr::mm
