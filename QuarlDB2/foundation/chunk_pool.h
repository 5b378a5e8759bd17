// The chunks of the plain-heap memory table: block images of 4, 8, 16, 32
// and 64 KiB served from pools instead of one aligned heap allocation each.
//
// Every size class carves its chunks from regions of 2 MiB mapped from the
// system and aligned to their size, keeps the chunks given back on a free
// list and hands them out again; pages are never returned to the system.
// An aligned heap block of 4 KiB costs up to twice its size in padding and
// faults its pages in one by one on every reuse; a pooled chunk costs its
// size and is touched once.
//
// Invariants:
//   1. A chunk's address tells its region (address >> 21), and the region its
//      class: a free needs no size.
//   2. Each region keeps one bit per chunk, set while the chunk is handed
//      out: a free of an address that is not the start of a handed-out chunk
//      (never allocated, freed twice, inside a chunk) is refused, not
//      entered on a free list.
//   3. Under the address sanitizer a free chunk is poisoned until it is
//      handed out again, so a use after free is still reported.
//   4. Small items (block versions, cache blocks) are carved from 64 KiB
//      chunks of class 4 that never go back; each item size keeps its own
//      free list with room for every item carved, so a free never allocates.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qr {

// Chunk classes 0..4: 4096 << class bytes.
constexpr int32_t qrChunkPoolClassCount = 5;
constexpr size_t qrChunkPoolRegionSize = size_t{1} << 21;

// A chunk of 4096 << sizeClass bytes aligned to its size, contents undefined
// (all zero when zeroed is set); null for a class out of range or when the
// system has no memory left.
void* qrPoolChunkAlloc(int32_t sizeClass, bool zeroed = false);
// Gives a chunk back; false (and nothing changes) when p is not a chunk
// handed out by qrPoolChunkAlloc.
bool qrPoolChunkFree(void* p);

// Bytes mapped for chunks, bytes of chunks handed out, over all classes,
// and the most handed out at once since the last qrChunkPoolResetPeak.
struct TqrChunkPoolStatus {
  uint64_t Mapped = 0;
  uint64_t InUse = 0;
  uint64_t Peak = 0;
};
TqrChunkPoolStatus qrChunkPoolStatus();
void qrChunkPoolResetPeak();

// Items of the small objects the cache makes by the thousand: sizes are
// rounded up to 16 bytes, up to qrItemPoolMaxSize.
constexpr size_t qrItemPoolMaxSize = 1024;
// An item of at least size bytes, aligned to 16; null for a size of 0 or
// above qrItemPoolMaxSize, or when the system has no memory left.
void* qrPoolItemAlloc(size_t size);
// Gives an item back to the list of its size (the size it was asked for).
void qrPoolItemFree(void* p, size_t size);

}  // namespace qr
