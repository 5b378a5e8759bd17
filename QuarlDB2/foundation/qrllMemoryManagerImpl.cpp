#include "foundation/qrllMemoryManagerImpl.h"
#include "foundation/qrmmBlockManagerCommitted.h"
#include "foundation/qrmmChunkManager.h"
#include "foundation/qrmmItemManager.h"
#include "foundation/qrmmMappingManager.h"
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/mman.h>
#include <thread>

namespace qr {

namespace {

constexpr TqrPoolHandle kPoolHandleBias = 500;

// ---- clean-up thread

struct CleanupThread {
  std::mutex Lock;
  std::condition_variable Wake;
  bool Stop = false;
  bool Done = false;
  bool Running = false;
  int64_t Ticks = 0;
  int32_t Errors = 0;
  std::thread Thread;
};
// Never destroyed: the thread may still run while the process exits.
CleanupThread& gCleanup = *new CleanupThread;
std::atomic<int32_t> gTickMs{500};
std::atomic<void (*)(int64_t)> gTickHook{nullptr};

void CleanupTick(int32_t step, int64_t tick) {
  if (auto hook = gTickHook.load()) hook(tick);
  mm::qrItemPoolsCleanup();
  // Steps 2 and 4 belong to physical-memory pools, which are never enabled.
  if (step == 1 || step == 3) mm::qrBlockPoolsCleanup();
  if (step == 5) mm::qrSlotReleaseCached();
}

void CleanupLoop() {
  int32_t step = 0;
  int64_t tick = 0;
  std::unique_lock<std::mutex> g(gCleanup.Lock);
  for (;;) {
    if (gCleanup.Wake.wait_for(g, std::chrono::milliseconds(gTickMs.load()), [] { return gCleanup.Stop; })) break;
    g.unlock();
    bool failed = false;
    try {
      CleanupTick(step, tick);
    } catch (...) {
      failed = true;
    }
    g.lock();
    ++gCleanup.Ticks;
    ++tick;
    if (failed && ++gCleanup.Errors > 10) break;
    step = step == 5 ? 1 : step + 1;
  }
  gCleanup.Done = true;
  gCleanup.Wake.notify_all();
}

// ---- the table's entries

void* EngAllocate(size_t size) { return mm::qrItemGetMem(size); }
int32_t EngFree(void* p) { return mm::qrItemFreeMem(p); }
void* EngReallocate(void* p, size_t size) { return mm::qrItemReallocMem(p, size); }
TqrPoolHandle EngGetPool(size_t itemSize) { return itemSize + kPoolHandleBias; }
size_t EngGetAllocSize(void*) { return 0; }

void EngGetHeapStatus(TqrHeapStatus& s) {
  const mm::TqrItemStatistics& st = mm::qrItemStatistics();
  s = TqrHeapStatus{};
  const int64_t reserved = st.Reserved.load(), committed = st.Committed.load();
  s.TotalAddrSpace = static_cast<size_t>(reserved);
  s.TotalCommitted = static_cast<size_t>(committed);
  s.TotalUncommitted = reserved > committed ? static_cast<size_t>(reserved - committed) : 0;
  s.TotalAllocated = static_cast<size_t>(st.Allocated.load());
  s.Overhead = static_cast<size_t>(st.Overhead.load());
}

mm::TqrBlockPool* PoolOfHandle(TqrBlockPoolHandle h) {
  for (int32_t c = 0; c < mm::qrBlockClassCount; ++c)
    if (h == reinterpret_cast<TqrBlockPoolHandle>(&mm::qrBlockPoolOfClass(c))) return &mm::qrBlockPoolOfClass(c);
  return nullptr;
}
void* EngBlockAlloc(TqrBlockPoolHandle pool) {
  mm::TqrBlockPool* p = PoolOfHandle(pool);
  return p ? mm::qrBlockPoolAllocBlock(*p) : nullptr;
}
bool EngBlockDispose(TqrBlockPoolHandle pool, void* block) {
  mm::TqrBlockPool* p = PoolOfHandle(pool);
  return p && mm::qrBlockPoolFreeBlock(*p, block);
}
void* EngPhysicalAlloc(TqrBlockPoolHandle) { return nullptr; }
bool EngPhysicalDispose(TqrBlockPoolHandle, void*) { return false; }
void* EngPoolAlloc(TqrPoolHandle pool) {
  return pool > kPoolHandleBias ? mm::qrItemGetMem(pool - kPoolHandleBias) : nullptr;
}
int32_t EngPoolDispose(TqrPoolHandle, void* item) { return mm::qrItemFreeMem(item); }
TqrChunkHandle EngChunkAlloc(int32_t sizeClass) { return mm::qrChunkAlloc(sizeClass); }
bool EngChunkFree(TqrChunkHandle h) { return mm::qrChunkFree(h); }
void* EngChunkMap(TqrChunkHandle h) { return reinterpret_cast<void*>(h); }
bool EngChunkUnmap(TqrChunkHandle h, void* address) { return reinterpret_cast<void*>(h) == address; }
void* EngSlotAlloc() { return mm::qrSlotAllocCommitted(); }
bool EngSlotRelease(void* address) { return mm::qrSlotReleaseCommitted(address); }

std::mutex gTableLock;
std::atomic<int32_t> gUsers{0};
bool gBuilt = false;
TqrMemoryOperations gTable{};
void* gZeroRegion = nullptr;

void Shutdown() {
  detail::qrStopCleanupThread();
  mm::qrItemManagerStop();
}

void EngAttach() { gUsers.fetch_add(1); }
void EngDetach() {
  std::lock_guard<std::mutex> g(gTableLock);
  if (gUsers.load() > 0 && gUsers.fetch_sub(1) == 1) {
    Shutdown();
    gBuilt = false;
  }
}

}  // namespace

const TqrMemoryOperations& qrBuildOperations() {
  std::lock_guard<std::mutex> g(gTableLock);
  if (gBuilt) return gTable;
  mm::qrItemManagerStart();
  if (!gZeroRegion) {
    void* z = ::mmap(nullptr, qrZeroRegionSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (z == MAP_FAILED) qrRaiseOutOfMemory();
    gZeroRegion = z;
  }
  TqrMemoryOperations t{};
  t.Allocate = EngAllocate;
  t.Free = EngFree;
  t.Reallocate = EngReallocate;
  t.GetPool = EngGetPool;
  t.GetAllocSize = EngGetAllocSize;
  t.GetHeapStatus = EngGetHeapStatus;
  for (int32_t c = 0; c < mm::qrBlockClassCount; ++c) {
    t.BlockPools[c] = reinterpret_cast<TqrBlockPoolHandle>(&mm::qrBlockPoolOfClass(c));
    t.PhysicalBlockPools[c] = 0;
  }
  t.ZeroRegion = gZeroRegion;
  t.BlockPoolCommittedAlloc = EngBlockAlloc;
  t.BlockPoolCommittedDispose = EngBlockDispose;
  t.BlockPoolPhysicalAlloc = EngPhysicalAlloc;
  t.BlockPoolPhysicalDispose = EngPhysicalDispose;
  t.PoolAlloc = EngPoolAlloc;
  t.PoolDispose = EngPoolDispose;
  t.PhysicalMemory = 0;
  t.ChunkAlloc = EngChunkAlloc;
  t.ChunkFree = EngChunkFree;
  t.ChunkMap = EngChunkMap;
  t.ChunkUnmap = EngChunkUnmap;
  t.SlotAlloc = EngSlotAlloc;
  t.SlotRelease = EngSlotRelease;
  t.Attach = EngAttach;
  t.Detach = EngDetach;
  gTable = t;
  detail::qrStartCleanupThread();
  gBuilt = true;
  return gTable;
}

namespace {

// The table before the switch, for blocks that are not the engine's.
TqrMemoryOperations gPrevious{};

int32_t SwitchFree(void* p) { return mm::qrItemOwns(p) ? mm::qrItemFreeMem(p) : gPrevious.Free(p); }
// Heap blocks stay on the heap when resized.
void* SwitchReallocate(void* p, size_t size) {
  return mm::qrItemOwns(p) ? mm::qrItemReallocMem(p, size) : gPrevious.Reallocate(p, size);
}
int32_t SwitchPoolDispose(TqrPoolHandle pool, void* item) {
  return mm::qrItemOwns(item) ? mm::qrItemFreeMem(item) : gPrevious.PoolDispose(pool, item);
}

}  // namespace

TqrMemoryManagerChoice qrSelectMemoryManager(TqrMemoryManagerChoice setting) {
  TqrMemoryManagerChoice choice = setting;
  if (const char* v = std::getenv("QR_MM")) {
    if (std::strcmp(v, "engine") == 0) choice = TqrMemoryManagerChoice::Engine;
    if (std::strcmp(v, "heap") == 0) choice = TqrMemoryManagerChoice::Heap;
  }
  if (choice == TqrMemoryManagerChoice::Engine && qrMemoryOperations().Allocate != EngAllocate) {
    TqrMemoryOperations t = qrBuildOperations();
    gPrevious = qrMemoryOperations();
    t.Free = SwitchFree;
    t.Reallocate = SwitchReallocate;
    t.PoolDispose = SwitchPoolDispose;
    qrSetMemoryOperations(t);
  }
  return choice;
}

int32_t qrEngineMemoryUsers() { return gUsers.load(); }

std::string qrMemoryMappingName(uint32_t processId) {
  std::string name = "__QuarlMM4__";
  static const char kHex[] = "0123456789ABCDEF";
  for (int i = 0; i < 4; ++i) {
    const uint32_t b = (processId >> (8 * i)) & 0xFF;
    name += kHex[b >> 4];
    name += kHex[b & 15];
  }
  return name;
}

TqrCleanupThreadState qrCleanupThreadState() {
  std::lock_guard<std::mutex> g(gCleanup.Lock);
  return {gCleanup.Running, gCleanup.Done, gCleanup.Ticks, gCleanup.Errors};
}

namespace detail {

void qrSetCleanupTickMs(int32_t ms) { gTickMs.store(ms); }
void qrSetCleanupTickHook(void (*hook)(int64_t)) { gTickHook.store(hook); }

void qrStartCleanupThread() {
  std::lock_guard<std::mutex> g(gCleanup.Lock);
  if (gCleanup.Running) return;
  gCleanup.Stop = gCleanup.Done = false;
  gCleanup.Ticks = 0;
  gCleanup.Errors = 0;
  gCleanup.Running = true;
  gCleanup.Thread = std::thread(CleanupLoop);
}

void qrStopCleanupThread() {
  std::thread t;
  {
    std::unique_lock<std::mutex> g(gCleanup.Lock);
    if (!gCleanup.Running) return;
    gCleanup.Stop = true;
    gCleanup.Wake.notify_all();
    gCleanup.Wake.wait_for(g, std::chrono::seconds(1), [] { return gCleanup.Done; });
    gCleanup.Running = false;
    t = std::move(gCleanup.Thread);
  }
  // A tick runs outside the lock and takes milliseconds; joining cannot hang.
  if (t.joinable()) t.join();
}

}  // namespace detail

}  // namespace qr
