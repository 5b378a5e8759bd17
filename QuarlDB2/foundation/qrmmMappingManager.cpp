#include "foundation/qrmmMappingManager.h"
#include "foundation/platform_exceptions.h"
#include "foundation/qrllMemoryManager.h"
#include "foundation/sanitizers.h"
#include <mutex>
#include <sys/mman.h>
#if QR_ASAN
#include <sanitizer/lsan_interface.h>
#endif

namespace qr::mm {

namespace {

struct SlotManager {
  TqrSlotBitmap Free, Failed, CachedCommitted, CachedReserved;
  int32_t Starts = 0;
};

constinit SlotManager gSlots;
constinit std::mutex gMappingStartLock;  // start and stop only
constinit std::atomic<uintptr_t> gArena{0};
constinit std::atomic<TqrSlotFailHook> gFailHook{nullptr};
constinit TqrSlotRecord gRecords[qrSlotCount];
constinit TqrSlotBitmap gFreed[qrSlotCount];
constinit TqrSlotCounters gCounters;

// Reserves the arena once; 4 MB more than needed so it can be aligned to a
// slot boundary.  Never unmapped.
uintptr_t ReserveArena() {
  const size_t span = qrSlotSize * qrSlotCount;
  void* p = ::mmap(nullptr, span + qrSlotSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) qrRaiseOutOfMemory();
  const uintptr_t raw = reinterpret_cast<uintptr_t>(p);
  const uintptr_t base = (raw + qrSlotSize - 1) & ~(qrSlotSize - 1);
  if (base > raw) ::munmap(p, base - raw);
  const uintptr_t end = raw + span + qrSlotSize;
  if (end > base + span) ::munmap(reinterpret_cast<void*>(base + span), end - (base + span));
#if QR_ASAN
  // The leak checker looks only into the heap and the program's own data:
  // heap blocks that only engine blocks point to would look leaked.  It reads
  // the readable parts of a registered region.
  __lsan_register_root_region(reinterpret_cast<void*>(base), span);
#endif
  return base;
}

bool Commit(int32_t slot) {
  if (TqrSlotFailHook hook = gFailHook.load(); hook && hook(slot)) return false;
  if (::mprotect(reinterpret_cast<void*>(qrSlotAddress(slot)), qrSlotSize, PROT_READ | PROT_WRITE) != 0) return false;
  gCounters.Commits.fetch_add(1);
  return true;
}

// The slot's pages go back to the system but stay readable (as zeros): a
// lock-free pop that stalled before reading a link in a block of the slot may
// still read it, and must find memory there.
bool ReleaseToSystem(int32_t slot) {
  void* p = reinterpret_cast<void*>(qrSlotAddress(slot));
  if (::madvise(p, qrSlotSize, MADV_DONTNEED) != 0) return false;
  if (::mprotect(p, qrSlotSize, PROT_READ) != 0) return false;
  gCounters.Releases.fetch_add(1);
  return true;
}

void ReleaseCachedFrom(TqrSlotBitmap& cache) {
  for (int32_t i = 0; i < qrBitmapWords; ++i) {
    uint32_t w = cache.Data[i].exchange(0);
    if (w == 0) continue;
    qrBitmapFollowWord(cache, i, w, 0);
    for (int32_t b = 0; b < 32; ++b) {
      const uint32_t mask = 1u << b;
      if ((w & mask) && !ReleaseToSystem(i * 32 + b)) w &= ~mask;  // dropped
    }
    const uint32_t before = gSlots.Free.Data[i].fetch_or(w);
    qrBitmapFollowWord(gSlots.Free, i, before, before | w);
  }
}

}  // namespace

void qrSlotManagerStart() {
  std::lock_guard<std::mutex> g(gMappingStartLock);
  if (gSlots.Starts++ > 0) return;
  if (gArena.load() == 0) {
    gArena.store(ReserveArena());
    for (int32_t s = 0; s < qrSlotCount; ++s) gRecords[s].SlotIndex = s;
    qrBitmapClear(gSlots.Free);
    qrBitmapClear(gSlots.Failed);
    qrBitmapClear(gSlots.CachedCommitted);
    qrBitmapClear(gSlots.CachedReserved);
    for (int32_t s = 1; s < qrSlotCount; ++s) gSlots.Free.Data[s >> 5].fetch_or(1u << (s & 31));
    qrBitmapRebuildSummaries(gSlots.Free);
  }
}

void qrSlotManagerStop() {
  std::lock_guard<std::mutex> g(gMappingStartLock);
  if (gSlots.Starts == 0 || --gSlots.Starts > 0) return;
  qrSlotReleaseCached();
}

uintptr_t qrArenaBase() { return gArena.load(std::memory_order_relaxed); }

bool qrInArena(const void* p) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(p), base = qrArenaBase();
  return base != 0 && a >= base + qrSlotSize && a < base + qrSlotSize * qrSlotCount;
}

TqrSlotRecord& qrSlotRecord(int32_t slot) { return gRecords[slot]; }
TqrSlotBitmap& qrSlotFreedSinceCleanup(int32_t slot) { return gFreed[slot]; }

void* qrSlotAllocCommitted() {
  for (int32_t round = 0;; ++round) {
    int32_t s = qrBitmapTakeHighest(gSlots.CachedCommitted);
    if (s > 0) return reinterpret_cast<void*>(qrSlotAddress(s));
    while ((s = qrBitmapTakeHighest(gSlots.Free)) >= 0) {
      if (Commit(s)) return reinterpret_cast<void*>(qrSlotAddress(s));
      qrBitmapSet(gSlots.Failed, s);
    }
    if (round == 0)
      qrBitmapMoveAll(gSlots.Failed, gSlots.Free);
    else if (round == 1)
      qrSlotReleaseCached();
    else
      return nullptr;
  }
}

bool qrSlotReleaseCommitted(void* address) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(address);
  if (!qrInArena(address) || ((a - qrArenaBase()) & (qrSlotSize - 1)) != 0) return false;
  return qrBitmapSet(gSlots.CachedCommitted, qrSlotOf(a));
}

void qrSlotReleaseCached() {
  ReleaseCachedFrom(gSlots.CachedCommitted);
  ReleaseCachedFrom(gSlots.CachedReserved);
}

void qrSlotDiscardContents(int32_t slot) {
  ::madvise(reinterpret_cast<void*>(qrSlotAddress(slot)), qrSlotSize, MADV_DONTNEED);
  gCounters.Resets.fetch_add(1);
}

TqrSlotCounters& qrSlotCounters() { return gCounters; }

void qrSetSlotFailHook(TqrSlotFailHook hook) { gFailHook.store(hook); }

}  // namespace qr::mm
