#include "foundation/qrllMemoryManager.h"
#include "foundation/chunk_pool.h"
#include "foundation/platform_exceptions.h"
#include "foundation/qrllFastFillChar.h"
#include <cstdint>
#include <cstdlib>
#include <malloc.h>
#include <mutex>
#include <vector>

namespace qr {

namespace {

// ---- the minimal table on the ordinary heap

constexpr TqrPoolHandle kHeapPoolHandleBias = 500;

// Block-pool handles are the class sizes; anything else is not a pool.
constexpr bool IsBlockPool(TqrBlockPoolHandle pool) {
  for (int i = 0; i < qrBlockPoolClassCount; ++i)
    if (pool == (TqrBlockPoolHandle{4096} << i)) return true;
  return false;
}

alignas(4096) const unsigned char kZeroRegion[qrZeroRegionSize] = {};

void* MinAllocate(size_t size) { return std::malloc(size); }
int32_t MinFree(void* p) {
  std::free(p);
  return 0;
}
void* MinReallocate(void* p, size_t size) { return std::realloc(p, size); }
TqrPoolHandle MinGetPool(size_t itemSize) { return itemSize + kHeapPoolHandleBias; }
size_t MinGetAllocSize(void*) { return 0; }
void MinGetHeapStatus(TqrHeapStatus& status) {
  struct mallinfo2 mi = mallinfo2();
  status = TqrHeapStatus{};
  status.TotalAddrSpace = mi.arena + mi.hblkhd;
  status.TotalCommitted = mi.arena + mi.hblkhd;
  status.TotalAllocated = mi.uordblks + mi.hblkhd;
  status.TotalFree = mi.fordblks;
}
void* MinBlockPoolAlloc(TqrBlockPoolHandle pool) {
  if (!IsBlockPool(pool)) return nullptr;
  return std::aligned_alloc(pool, pool);
}
bool MinBlockPoolDispose(TqrBlockPoolHandle pool, void* block) {
  if (!IsBlockPool(pool) || reinterpret_cast<uintptr_t>(block) % pool != 0) return false;
  std::free(block);
  return true;
}
void* MinPhysicalAlloc(TqrBlockPoolHandle) { return nullptr; }
bool MinPhysicalDispose(TqrBlockPoolHandle, void*) { return false; }
void* MinPoolAlloc(TqrPoolHandle pool) {
  if (pool <= kHeapPoolHandleBias) return nullptr;
  return std::malloc(pool - kHeapPoolHandleBias);
}
int32_t MinPoolDispose(TqrPoolHandle, void* item) {
  std::free(item);
  return 0;
}
TqrChunkHandle MinChunkAlloc(int32_t sizeClass) {
  static_assert(qrChunkPoolClassCount == qrBlockPoolClassCount);
  return reinterpret_cast<TqrChunkHandle>(qrPoolChunkAlloc(sizeClass));
}
bool MinChunkFree(TqrChunkHandle handle) { return qrPoolChunkFree(reinterpret_cast<void*>(handle)); }
void* MinChunkMap(TqrChunkHandle handle) { return reinterpret_cast<void*>(handle); }
bool MinChunkUnmap(TqrChunkHandle handle, void* address) { return reinterpret_cast<void*>(handle) == address; }
void* MinSlotAlloc() { return nullptr; }
bool MinSlotRelease(void*) { return false; }
void MinAttachDetach() {}

constexpr TqrMemoryOperations kMinimalOperations{
    MinAllocate,
    MinFree,
    MinReallocate,
    MinGetPool,
    MinGetAllocSize,
    MinGetHeapStatus,
    {4096, 8192, 16384, 32768, 65536},
    kZeroRegion,
    {0, 0, 0, 0, 0},
    MinBlockPoolAlloc,
    MinBlockPoolDispose,
    MinPhysicalAlloc,
    MinPhysicalDispose,
    MinPoolAlloc,
    MinPoolDispose,
    0,
    MinChunkAlloc,
    MinChunkFree,
    MinChunkMap,
    MinChunkUnmap,
    MinSlotAlloc,
    MinSlotRelease,
    nullptr,
    nullptr,
    MinAttachDetach,
    MinAttachDetach,
};

// The module's copy of the table.  Constant-initialised, so allocation works
// from the first static initialiser of the program on.
constinit TqrMemoryOperations gOps = kMinimalOperations;

}  // namespace

constinit TqrBlockPoolHandle qrBlockPools[5] = {4096, 8192, 16384, 32768, 65536};
constinit const void* qrZeroRegion = kZeroRegion;
constinit bool qrPhysicalMemoryAvailable = false;

const TqrMemoryOperations& qrMinimalMemoryOperations() { return kMinimalOperations; }

const TqrMemoryOperations& qrMemoryOperations() { return gOps; }

TqrMemoryOperations qrSetMemoryOperations(const TqrMemoryOperations& ops) {
  // The new table is attached before the old one is detached, so a table
  // wrapped by another never sees its user count pass through zero.
  TqrMemoryOperations old = gOps;
  if (ops.Attach) ops.Attach();
  gOps = ops;
  for (int i = 0; i < qrBlockPoolClassCount; ++i) qrBlockPools[i] = ops.BlockPools[i];
  qrZeroRegion = ops.ZeroRegion;
  qrPhysicalMemoryAvailable = ops.PhysicalMemory != 0;
  if (old.Detach) old.Detach();
  return old;
}

void qrRaiseOutOfMemory() { throw EOutOfMemory("Out of memory"); }
void qrRaiseInvalidPointer() { throw EInvalidPointer("Invalid pointer operation"); }

void* qrAllocMem(size_t size) {
  if (size == 0) return nullptr;
  void* p = gOps.Allocate(size);
  if (!p) qrRaiseOutOfMemory();
  return p;
}

void* qrAllocMemZeroed(size_t size) {
  void* p = qrAllocMem(size);
  if (p) qrFillChar(p, static_cast<ptrdiff_t>(size), 0);
  return p;
}

void qrFreeMem(void* p) {
  if (p && gOps.Free(p) != 0) qrRaiseInvalidPointer();
}

void* detail::qrResizeBlock(void* p, size_t newSize) {
  void* r = gOps.Reallocate(p, newSize);
  if (!r) qrRaiseOutOfMemory();
  return r;
}

TqrPoolHandle qrGetPool(size_t itemSize) { return gOps.GetPool(itemSize); }

void* qrPoolAlloc(TqrPoolHandle pool) {
  void* p = gOps.PoolAlloc(pool);
  if (!p) qrRaiseOutOfMemory();
  return p;
}

void qrPoolFree(TqrPoolHandle pool, void* item) {
  if (item && gOps.PoolDispose(pool, item) != 0) qrRaiseInvalidPointer();
}

void* qrBlockPoolAlloc(TqrBlockPoolHandle blockPool) {
  void* p = gOps.BlockPoolCommittedAlloc(blockPool);
  if (!p) qrRaiseOutOfMemory();
  return p;
}

void qrBlockPoolFreeRaw(TqrBlockPoolHandle blockPool, void* block) {
  if (!gOps.BlockPoolCommittedDispose(blockPool, block)) qrRaiseInvalidPointer();
}

TqrChunkHandle qrChunkAlloc(int32_t sizeClass) {
  TqrChunkHandle h = gOps.ChunkAlloc(sizeClass);
  if (!h) qrRaiseOutOfMemory();
  return h;
}

TqrChunkHandle qrChunkAllocZeroed(int32_t sizeClass, bool& zero) {
  zero = gOps.ChunkAlloc == MinChunkAlloc;
  TqrChunkHandle h =
      zero ? reinterpret_cast<TqrChunkHandle>(qrPoolChunkAlloc(sizeClass, true)) : gOps.ChunkAlloc(sizeClass);
  if (!h) qrRaiseOutOfMemory();
  return h;
}

void qrChunkFree(TqrChunkHandle handle) {
  if (!gOps.ChunkFree(handle)) qrRaiseInvalidPointer();
}

void* qrChunkMap(TqrChunkHandle handle) {
  void* p = gOps.ChunkMap(handle);
  if (!p) qrRaiseOutOfMemory();
  return p;
}

void qrChunkUnmap(TqrChunkHandle handle, void* address) {
  if (!gOps.ChunkUnmap(handle, address)) qrRaiseInvalidPointer();
}

TqrHeapStatus qrGetHeapStatus() {
  TqrHeapStatus s;
  gOps.GetHeapStatus(s);
  return s;
}

// ---- objects

void* TqrObject::operator new(size_t size) {
  void* p = gOps.Allocate(size == 0 ? 1 : size);
  if (!p) qrRaiseOutOfMemory();
  return p;
}

void TqrObject::operator delete(void* p) noexcept {
  // A block the table refuses cannot be reported from a delete; it stays
  // allocated rather than corrupting anything.
  if (p) gOps.Free(p);
}

namespace {

// 64 shards, each a mutex-guarded open-addressing set of addresses on its own
// cache line: adding or removing an object costs no allocation of its own
// (the slot array grows by doubling).  Slot value 0 is empty and never a
// block address.  Removal shifts the rest of its run back instead of leaving
// a removed mark: an address freed and made again at once (the usual life of
// a per-operation object) would otherwise be added behind its own mark each
// time, and one run would grow by a slot per object until the next rehash.
constexpr unsigned kLiveShardBits = 6;
constexpr uintptr_t kEmptySlot = 0, kNoObject = 1;

uint64_t LiveHash(const void* p) {
  // Blocks are 16-byte aligned: drop those bits, then spread the rest.
  return (reinterpret_cast<uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15ull;
}

struct alignas(64) LiveShard {
  std::mutex Lock;
  std::vector<uintptr_t> Slots;  // size 0 or a power of two
  size_t Live = 0;

  size_t Home(uint64_t h) const { return static_cast<size_t>(h >> 16) & (Slots.size() - 1); }

  // The slot holding p, or the empty slot that ends its probe sequence.
  size_t Probe(uintptr_t p, uint64_t h) const {
    const size_t mask = Slots.size() - 1;
    size_t i = Home(h);
    while (Slots[i] != kEmptySlot && Slots[i] != p) i = (i + 1) & mask;
    return i;
  }

  void Rehash() {
    size_t cap = 16;
    while (cap < (Live + 1) * 4) cap *= 2;
    std::vector<uintptr_t> old(cap, kEmptySlot);
    old.swap(Slots);
    for (uintptr_t v : old)
      if (v != kEmptySlot) Slots[Probe(v, LiveHash(reinterpret_cast<const void*>(v)))] = v;
  }

  void Add(uintptr_t p, uint64_t h) {
    if ((Live + 1) * 2 > Slots.size()) Rehash();
    size_t i = Probe(p, h);
    if (Slots[i] == p) return;
    Slots[i] = p;
    ++Live;
  }

  void Remove(uintptr_t p, uint64_t h) {
    if (Slots.empty()) return;
    size_t hole = Probe(p, h);
    if (Slots[hole] != p) return;
    // Each later entry of the run whose home does not lie after the hole
    // (cyclically, up to the entry) moves into it, so every entry stays
    // reachable from its home without crossing an empty slot.
    const size_t mask = Slots.size() - 1;
    for (size_t j = (hole + 1) & mask; Slots[j] != kEmptySlot; j = (j + 1) & mask) {
      const size_t home = Home(LiveHash(reinterpret_cast<const void*>(Slots[j])));
      if (((j - home) & mask) >= ((j - hole) & mask)) {
        Slots[hole] = Slots[j];
        hole = j;
      }
    }
    Slots[hole] = kEmptySlot;
    --Live;
  }

  bool Contains(uintptr_t p, uint64_t h) const { return !Slots.empty() && Slots[Probe(p, h)] == p; }
};

LiveShard& ShardOf(uint64_t h) {
  static auto* shards = new LiveShard[size_t{1} << kLiveShardBits];  // outlives static destructors
  return shards[h >> (64 - kLiveShardBits)];
}

}  // namespace

// Runs f(shard, address, hash) under the lock of p's shard.
template <class F>
auto InLiveShard(const void* p, F&& f) {
  const uint64_t h = LiveHash(p);
  LiveShard& s = ShardOf(h);
  std::lock_guard<std::mutex> g(s.Lock);
  return f(s, reinterpret_cast<uintptr_t>(p), h);
}

void qrLiveObjectAdd(const TqrObject* obj) {
  if (obj) InLiveShard(obj, [](LiveShard& s, uintptr_t p, uint64_t h) { s.Add(p, h); });
}

void qrLiveObjectRemove(const TqrObject* obj) {
  if (obj) InLiveShard(obj, [](LiveShard& s, uintptr_t p, uint64_t h) { s.Remove(p, h); });
}

bool qrLiveObjectContains(const void* p) {
  // 0 is the set's own mark and 1 no block address either.
  if (reinterpret_cast<uintptr_t>(p) <= kNoObject) return false;
  return InLiveShard(p, [](LiveShard& s, uintptr_t a, uint64_t h) { return s.Contains(a, h); });
}

void TqrInterfacedObject::AfterConstruction() {
  TqrObject::AfterConstruction();
  RefCount_.fetch_sub(1);
}

void TqrInterfacedObject::BeforeDestruction() {
  if (RefCount_.load() != 0) qrRaiseInvalidPointer();
  TqrObject::BeforeDestruction();
}

int32_t TqrInterfacedObject::_AddRef() { return RefCount_.fetch_add(1) + 1; }

int32_t TqrInterfacedObject::_Release() {
  int32_t n = RefCount_.fetch_sub(1) - 1;
  if (n == 0 && !OwnerHeld_.load()) {
    int32_t expected = 0;
    if (DestroyGuard_.compare_exchange_strong(expected, 1)) free(this);
  }
  return n;
}

void TqrInterfacedObject::ReleaseOwnerHold(TqrInterfacedObject* obj) {
  if (!obj) return;
  obj->_AddRef();
  if (obj->OwnerHeld_.load()) {
    try {
      obj->OwnerHoldReleased();
    } catch (...) {
      obj->_Release();  // still held: this cannot destroy it
      throw;
    }
    obj->OwnerHeld_.store(false);
  }
  obj->_Release();
}

}  // namespace qr
