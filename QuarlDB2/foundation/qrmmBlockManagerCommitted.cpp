#include "foundation/qrmmBlockManagerCommitted.h"
#include "foundation/qrmmMappingManager.h"
#include <mutex>

namespace qr::mm {

namespace {

constinit TqrBlockPool gCommittedPools[qrBlockClassCount];
constinit std::mutex gCommittedStartLock;
constinit int32_t gCommittedStarts = 0;

void InitPool(TqrBlockPool& p, int32_t shift) {
  p.Shift = shift;
  p.BlockSize = 1u << shift;
  p.Mask = p.BlockSize - 1;
  p.NotMask = ~p.Mask;
  p.WordsPerSlot = static_cast<int32_t>(qrSlotSize / p.BlockSize / 32);
  p.FullSummary = p.WordsPerSlot == 32 ? 0xFFFFFFFFu : (1u << p.WordsPerSlot) - 1;
  qrBitmapClear(p.Slots);
}

void InitRecord(TqrBlockPool& pool, int32_t slot) {
  TqrSlotRecord& r = qrSlotRecord(slot);
  qrBitmapClear(r.FreeBlocks);
  for (int32_t i = 0; i < pool.WordsPerSlot; ++i) r.FreeBlocks.Data[i].store(0xFFFFFFFFu);
  r.FreeBlocks.NonEmpty.store(pool.FullSummary);
  r.FreeBlocks.Full.store(pool.FullSummary);
  qrBitmapClear(qrSlotFreedSinceCleanup(slot));
  r.Owner.store(&pool);
}

// Clears the slot's bit in the pool's Slots, then sets it again when a block
// was freed into the slot meanwhile (a free that found FreeBlocks empty may
// have set the bit just before we cleared it).
void DropSlotFromPool(TqrBlockPool& pool, int32_t slot) {
  if (!qrBitmapReset(pool.Slots, slot)) return;
  TqrSlotRecord& r = qrSlotRecord(slot);
  if (r.FreeBlocks.NonEmpty.load() != 0 && r.Owner.load() == &pool) qrBitmapSet(pool.Slots, slot);
}

// Takes every free bit of a slot whose blocks all look free; true when all
// were taken (the slot is then empty of free bits and unusable by allocators).
bool TakeAllFree(TqrBlockPool& pool, int32_t slot, TqrSlotRecord& r) {
  int32_t taken = 0;
  for (; taken < pool.WordsPerSlot; ++taken) {
    uint32_t expect = 0xFFFFFFFFu;
    if (!r.FreeBlocks.Data[taken].compare_exchange_strong(expect, 0)) break;
    qrBitmapFollowWord(r.FreeBlocks, taken, 0xFFFFFFFFu, 0);
  }
  if (taken == pool.WordsPerSlot) return true;
  for (int32_t i = 0; i < taken; ++i) {
    const uint32_t before = r.FreeBlocks.Data[i].fetch_or(0xFFFFFFFFu);
    qrBitmapFollowWord(r.FreeBlocks, i, before, 0xFFFFFFFFu);
  }
  // An allocation that met the emptied words meanwhile may have dropped the
  // slot from the pool.
  qrBitmapSet(pool.Slots, slot);
  return false;
}

void CleanupPool(TqrBlockPool& pool) {
  for (int32_t w = 0; w < qrBitmapWords; ++w) {
    const uint32_t slots = pool.Slots.Data[w].load();
    for (int32_t b = 0; b < 32; ++b) {
      if (!(slots & (1u << b))) continue;
      const int32_t slot = w * 32 + b;
      TqrSlotRecord& r = qrSlotRecord(slot);
      if (r.Owner.load() != &pool) continue;
      if (r.FreeBlocks.Full.load() == pool.FullSummary && TakeAllFree(pool, slot, r)) {
        qrBitmapReset(pool.Slots, slot);
        r.Owner.store(nullptr);
        qrSlotDiscardContents(slot);
        qrBitmapClear(qrSlotFreedSinceCleanup(slot));
        qrSlotReleaseCommitted(reinterpret_cast<void*>(qrSlotAddress(slot)));
      } else {
        TqrSlotBitmap& freed = qrSlotFreedSinceCleanup(slot);
        for (int32_t i = 0; i < pool.WordsPerSlot; ++i) {
          const uint32_t before = freed.Data[i].exchange(0);
          qrBitmapFollowWord(freed, i, before, 0);
        }
      }
    }
  }
}

}  // namespace

void qrBlockPoolsStart() {
  std::lock_guard<std::mutex> g(gCommittedStartLock);
  if (gCommittedStarts++ > 0) return;
  qrSlotManagerStart();
  for (int32_t c = 0; c < qrBlockClassCount; ++c) InitPool(gCommittedPools[c], 12 + c);
}

void qrBlockPoolsStop() {
  std::lock_guard<std::mutex> g(gCommittedStartLock);
  if (gCommittedStarts == 0 || --gCommittedStarts > 0) return;
  qrBlockPoolsCleanup();
  qrSlotManagerStop();
}

TqrBlockPool& qrBlockPoolOfClass(int32_t sizeClass) { return gCommittedPools[sizeClass]; }

void* qrBlockPoolAllocBlock(TqrBlockPool& pool) {
  for (;;) {
    int32_t slot = qrBitmapFindHighest(pool.Slots);
    if (slot < 0) {
      void* a = qrSlotAllocCommitted();
      if (!a) return nullptr;
      slot = qrSlotOf(reinterpret_cast<uintptr_t>(a));
      InitRecord(pool, slot);
      qrBitmapSet(pool.Slots, slot);
    }
    TqrSlotRecord& r = qrSlotRecord(slot);
    bool becameEmpty = false;
    const int32_t block = qrBitmapTakeHighestEx(r.FreeBlocks, becameEmpty);
    if (block < 0) {
      // The bit points at a slot without free blocks, or at one this pool
      // no longer owns (a free that found its slot empty sets the bit after
      // the cleanup may have retired the slot): clear it so no allocation
      // spins on it.
      DropSlotFromPool(pool, slot);
      continue;
    }
    if (r.Owner.load() == &pool) {
      if (becameEmpty) DropSlotFromPool(pool, slot);
      return reinterpret_cast<void*>(qrSlotAddress(slot) + (uintptr_t(block) << pool.Shift));
    }
    // The slot changed hands meanwhile: give the bit back.
    qrBitmapSet(r.FreeBlocks, block);
  }
}

TqrBlockPool* qrBlockPoolOwning(const void* p) {
  if (!qrInArena(p)) return nullptr;
  return qrSlotRecord(qrSlotOf(reinterpret_cast<uintptr_t>(p))).Owner.load();
}

bool qrBlockPoolIsAllocated(const void* p) {
  TqrBlockPool* pool = qrBlockPoolOwning(p);
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  if (!pool || (a & pool->Mask) != 0) return false;
  const int32_t block = static_cast<int32_t>((a - qrSlotAddress(qrSlotOf(a))) >> pool->Shift);
  return !qrBitmapTest(qrSlotRecord(qrSlotOf(a)).FreeBlocks, block);
}

bool qrBlockPoolFreeBlock(TqrBlockPool& pool, void* block) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(block);
  if (!qrInArena(block) || (a & pool.Mask) != 0) return false;
  const int32_t slot = qrSlotOf(a);
  TqrSlotRecord& r = qrSlotRecord(slot);
  if (r.Owner.load() != &pool) return false;
  const int32_t index = static_cast<int32_t>((a - qrSlotAddress(slot)) >> pool.Shift);
  bool wasEmpty = false;
  if (!qrBitmapSetEx(r.FreeBlocks, index, wasEmpty)) return false;
  qrBitmapSet(qrSlotFreedSinceCleanup(slot), index);
  if (wasEmpty) qrBitmapSet(pool.Slots, slot);
  return true;
}

void qrBlockPoolsCleanup() {
  for (int32_t c = qrBlockClassCount - 1; c >= 0; --c) CleanupPool(gCommittedPools[c]);
}

}  // namespace qr::mm
