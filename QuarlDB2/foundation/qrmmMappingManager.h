// The memory manager's address space: one reserved arena of 1024 slots of
// 4 MB, and the slot manager that hands slots out committed whole.
//
// The arena is reserved once per process with no access and no swap
// reservation and is never unmapped, so any address can be mapped to its slot
// by offset and lock-free readers never touch unmapped memory.  Committing a
// slot is mprotect (read/write), discarding its contents is madvise, and
// returning it to the system is both (read-only zeros: a stalled lock-free
// reader may still look at a block it had reached).
//
// Invariants:
//   1. Slot 0 is never handed out (its number stands for "none").
//   2. A slot is in at most one of Free, Failed, CachedCommitted at a time,
//      or in none while it is in use by a block pool.
//   3. A slot's record (Owner, FreeBlocks) is meaningful only while Owner is
//      not null; the slot is committed while it has an owner or is cached.
#pragma once

#include "foundation/qrmmBitmapUtils.h"
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace qr::mm {

constexpr int32_t qrSlotShift = 22;
constexpr size_t qrSlotSize = size_t{1} << qrSlotShift;  // 4 MB
constexpr int32_t qrSlotCount = 1024;

struct TqrBlockPool;

// One record per slot, shared by all block pools.
struct TqrSlotRecord {
  std::atomic<TqrBlockPool*> Owner{nullptr};
  int32_t SlotIndex = 0;
  TqrSlotBitmap FreeBlocks;  // bit set = block free
};

// Starts and stops the slot manager (counted; the first start reserves the
// arena and marks every slot but 0 free, the last stop releases the cached
// slots).
void qrSlotManagerStart();
void qrSlotManagerStop();

// The arena's first byte (slot 0) and whether p lies inside it.
uintptr_t qrArenaBase();
bool qrInArena(const void* p);
// Slot number of an arena address (only for addresses inside the arena).
inline int32_t qrSlotOf(uintptr_t address) { return static_cast<int32_t>((address - qrArenaBase()) >> qrSlotShift); }
inline uintptr_t qrSlotAddress(int32_t slot) { return qrArenaBase() + (uintptr_t(slot) << qrSlotShift); }

TqrSlotRecord& qrSlotRecord(int32_t slot);
// The blocks freed in a slot since the last clean-up.
TqrSlotBitmap& qrSlotFreedSinceCleanup(int32_t slot);

// Address of a committed 4 MB slot, or 0 after the retry sequence (failed
// slots once more, then the caches released and tried) found none.
void* qrSlotAllocCommitted();
// Parks a slot, still committed, for reuse; false for an address that is not
// a slot start of the arena.
bool qrSlotReleaseCommitted(void* address);
// Returns every cached slot to the system.
void qrSlotReleaseCached();
// Tells the system a slot's contents may be discarded (the slot stays usable).
void qrSlotDiscardContents(int32_t slot);

// System calls made, for tests and statistics.
struct TqrSlotCounters {
  std::atomic<int64_t> Commits{0};
  std::atomic<int64_t> Releases{0};
  std::atomic<int64_t> Resets{0};
};
TqrSlotCounters& qrSlotCounters();

// Test hook: when set and it answers true, the slot cannot be had (its
// commit fails as if the system refused it).
using TqrSlotFailHook = bool (*)(int32_t slot);
void qrSetSlotFailHook(TqrSlotFailHook hook);

}  // namespace qr::mm
