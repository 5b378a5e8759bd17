#include "foundation/chunk_pool.h"
#include "foundation/large_buffer.h"
#include "foundation/sanitizers.h"
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <sys/mman.h>
#include <unordered_map>
#include <vector>

#if QR_ASAN
#include <sanitizer/asan_interface.h>
#define QR_POOL_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define QR_POOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define QR_POOL_POISON(p, n) ((void)(p), (void)(n))
#define QR_POOL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace qr {

namespace {

constexpr uint32_t kRegionShift = 21;
constexpr uint32_t kMaxChunksPerRegion = qrChunkPoolRegionSize / 4096;

struct Region {
  uint8_t* Base = nullptr;
  int32_t SizeClass = 0;
  uint32_t Carved = 0;  // chunks handed out at least once, from the start
  uint64_t Out[kMaxChunksPerRegion / 64] = {};
};

size_t ChunkSize(int32_t sizeClass) { return size_t{4096} << sizeClass; }

struct Pools {
  std::mutex Lock;
  std::unordered_map<uintptr_t, std::unique_ptr<Region>> Regions;  // by address >> kRegionShift
  Region* Current[qrChunkPoolClassCount] = {};
  std::vector<uint8_t*> Free[qrChunkPoolClassCount];  // room for every chunk of the class's regions
  size_t Chunks[qrChunkPoolClassCount] = {};
  uint64_t Mapped = 0;
  uint64_t InUse = 0;
  uint64_t Peak = 0;
};

// Never destroyed: chunks may be freed by objects that outlive static
// destructors.
Pools& ThePools() {
  static Pools* pools = new Pools;
  return *pools;
}

// A region of qrChunkPoolRegionSize bytes aligned to its size, or null.
uint8_t* MapRegion() {
  const size_t size = qrChunkPoolRegionSize;
  static_assert(qrChunkPoolRegionSize == qrLargeBufferThreshold);
  void* region = qrMapAlignedRegion(size, true);
  if (!region) return nullptr;
  // The pages faulted in with one call instead of one fault each when the
  // chunks are first written: a fault costs far more than the zeroing it
  // does, above all in a virtual machine.  A region is one huge page where
  // the system gives them on request: a process's first pass over fresh
  // cache memory (a copy or a delete of a large table) then costs one
  // mapping per 2 MiB instead of 512, and the region was to be faulted in
  // whole anyway.  Hints; a system without them still works.
#ifdef MADV_HUGEPAGE
  madvise(region, size, MADV_HUGEPAGE);
#endif
#ifdef MADV_POPULATE_WRITE
  madvise(region, size, MADV_POPULATE_WRITE);
#endif
  return static_cast<uint8_t*>(region);
}

Region* NewRegion(Pools& pools, int32_t sizeClass) {
  const size_t chunks = qrChunkPoolRegionSize / ChunkSize(sizeClass);
  std::unique_ptr<Region> region(new (std::nothrow) Region);
  if (!region) return nullptr;
  try {
    pools.Free[sizeClass].reserve(pools.Chunks[sizeClass] + chunks);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  region->Base = MapRegion();
  if (!region->Base) return nullptr;
  region->SizeClass = sizeClass;
  QR_POOL_POISON(region->Base, qrChunkPoolRegionSize);
  Region* r = region.get();
  try {
    pools.Regions.emplace(reinterpret_cast<uintptr_t>(r->Base) >> kRegionShift, std::move(region));
  } catch (const std::bad_alloc&) {
    munmap(r->Base, qrChunkPoolRegionSize);
    return nullptr;
  }
  pools.Mapped += qrChunkPoolRegionSize;
  pools.Chunks[sizeClass] += chunks;
  return r;
}

Region* RegionOf(Pools& pools, const void* p) {
  auto it = pools.Regions.find(reinterpret_cast<uintptr_t>(p) >> kRegionShift);
  return it == pools.Regions.end() ? nullptr : it->second.get();
}

void MarkOut(Region& r, uint32_t index, bool out) {
  if (out)
    r.Out[index / 64] |= uint64_t{1} << (index % 64);
  else
    r.Out[index / 64] &= ~(uint64_t{1} << (index % 64));
}

}  // namespace

void* qrPoolChunkAlloc(int32_t sizeClass, bool zeroed) {
  if (sizeClass < 0 || sizeClass >= qrChunkPoolClassCount) return nullptr;
  Pools& pools = ThePools();
  const size_t size = ChunkSize(sizeClass);
  uint8_t* chunk = nullptr;
  bool reused = false;
  {
    std::lock_guard<std::mutex> guard(pools.Lock);
    std::vector<uint8_t*>& free = pools.Free[sizeClass];
    if (!free.empty()) {
      chunk = free.back();
      free.pop_back();
      reused = true;
    } else {
      Region* r = pools.Current[sizeClass];
      if (!r || r->Carved == qrChunkPoolRegionSize / size) {
        r = NewRegion(pools, sizeClass);
        if (!r) return nullptr;
        pools.Current[sizeClass] = r;
      }
      chunk = r->Base + size_t{r->Carved++} * size;
    }
    Region* r = RegionOf(pools, chunk);
    MarkOut(*r, static_cast<uint32_t>((chunk - r->Base) / size), true);
    pools.InUse += size;
    pools.Peak = std::max(pools.Peak, pools.InUse);
    QR_POOL_UNPOISON(chunk, size);
  }
  // A chunk carved for the first time is as the system mapped it, all zero:
  // a table copy's thousands of new blocks are not cleared twice.
  if (zeroed && reused) std::memset(chunk, 0, size);
  return chunk;
}

bool qrPoolChunkFree(void* p) {
  if (!p) return false;
  Pools& pools = ThePools();
  std::lock_guard<std::mutex> guard(pools.Lock);
  Region* r = RegionOf(pools, p);
  if (!r) return false;
  const size_t size = ChunkSize(r->SizeClass);
  const size_t offset = static_cast<size_t>(static_cast<uint8_t*>(p) - r->Base);
  if (offset % size != 0) return false;
  const auto index = static_cast<uint32_t>(offset / size);
  if (index >= r->Carved || (r->Out[index / 64] & (uint64_t{1} << (index % 64))) == 0) return false;
  // Never grows here: the list has room for every chunk of the class.
  pools.Free[r->SizeClass].push_back(static_cast<uint8_t*>(p));
  MarkOut(*r, index, false);
  pools.InUse -= size;
  QR_POOL_POISON(p, size);
  return true;
}

TqrChunkPoolStatus qrChunkPoolStatus() {
  Pools& pools = ThePools();
  std::lock_guard<std::mutex> guard(pools.Lock);
  return {pools.Mapped, pools.InUse, pools.Peak};
}

void qrChunkPoolResetPeak() {
  Pools& pools = ThePools();
  std::lock_guard<std::mutex> guard(pools.Lock);
  pools.Peak = pools.InUse;
}

// --- items ---------------------------------------------------------------------------

namespace {

constexpr size_t kItemStep = 16;
constexpr size_t kItemSizes = qrItemPoolMaxSize / kItemStep;
constexpr int32_t kItemChunkClass = 4;
constexpr size_t kItemChunkSize = size_t{4096} << kItemChunkClass;

struct ItemList {
  std::mutex Lock;
  std::vector<uint8_t*> Free;  // room for every item carved so far
  uint8_t* Next = nullptr;     // where the current chunk's next item starts
  uint8_t* End = nullptr;
  size_t Carved = 0;
};

ItemList* TheItemLists() {
  static auto* lists = new ItemList[kItemSizes];  // outlives static destructors
  return lists;
}

}  // namespace

void* qrPoolItemAlloc(size_t size) {
  if (size == 0 || size > qrItemPoolMaxSize) return nullptr;
  const size_t index = (size - 1) / kItemStep;
  const size_t itemSize = (index + 1) * kItemStep;
  ItemList& list = TheItemLists()[index];
  std::lock_guard<std::mutex> guard(list.Lock);
  uint8_t* item;
  if (!list.Free.empty()) {
    item = list.Free.back();
    list.Free.pop_back();
  } else {
    if (static_cast<size_t>(list.End - list.Next) < itemSize) {
      try {
        list.Free.reserve(list.Carved + kItemChunkSize / itemSize);
      } catch (const std::bad_alloc&) {
        return nullptr;
      }
      auto* chunk = static_cast<uint8_t*>(qrPoolChunkAlloc(kItemChunkClass));
      if (!chunk) return nullptr;
      QR_POOL_POISON(chunk, kItemChunkSize);
      list.Next = chunk;
      list.End = chunk + kItemChunkSize;
    }
    item = list.Next;
    list.Next += itemSize;
    ++list.Carved;
  }
  QR_POOL_UNPOISON(item, itemSize);
  return item;
}

void qrPoolItemFree(void* p, size_t size) {
  if (!p || size == 0 || size > qrItemPoolMaxSize) return;
  const size_t index = (size - 1) / kItemStep;
  ItemList& list = TheItemLists()[index];
  std::lock_guard<std::mutex> guard(list.Lock);
  list.Free.push_back(static_cast<uint8_t*>(p));
  QR_POOL_POISON(p, (index + 1) * kItemStep);
}

}  // namespace qr
