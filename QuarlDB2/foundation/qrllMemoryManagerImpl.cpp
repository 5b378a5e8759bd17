/*
 * Builds a table of function pointers that forwards allocation calls to the item, block, chunk and
 * slot managers, and runs a background thread that hands free memory back. The first builder in a
 * process publishes the table's address in a small shared-memory object, and separately linked
 * copies of the code pick it up there. An instrumentation library can be wrapped around the
 * entries before the table is published. A switch can then install the table in place of the heap,
 * sending blocks that came from the heap back to it by address. Build, start and clean-up state
 * each have their own mutex.
 */
#include "foundation/qrllMemoryManagerImpl.h"
#include "foundation/qrmmBlockManagerCommitted.h"
#include "foundation/qrmmChunkManager.h"
#include "foundation/qrmmItemManager.h"
#include "foundation/qrmmMappingManager.h"
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace qr {

namespace {

constexpr TqrPoolHandle kPoolHandleBias = 500;

// ---- clean-up thread

struct CleanupThread {
  // Guards the plain fields below. CleanupLoop holds it except while a tick runs or while it waits
  // on Wake.
  std::mutex Lock;
  std::condition_variable Wake;
  bool Stop = false;
  // Set by the loop as it ends, whether it was told to stop or failed too often. Stop is the
  // request, Done the answer to it.
  bool Done = false;
  // True from the start until qrStopCleanupThread, even when the loop has already ended because of
  // failures.
  bool Running = false;
  int64_t Ticks = 0;
  int32_t Errors = 0;
  std::thread Thread;
};
// Never destroyed: the thread may still run while the process exits.  Made on
// first use, so the table can be built from any static initialiser.
CleanupThread& Cleanup() {
  static CleanupThread& c = *new CleanupThread;
  return c;
}
// Atomic because it is changed without taking the clean-up Lock. A new value counts from the
// loop's next wait, not the one in progress.
constinit std::atomic<int32_t> gTickMs{500};
constinit std::atomic<void (*)(int64_t)> gTickHook{nullptr};

// The hook runs first and inside the caller's try block, so an exception from it counts as a
// failed tick and skips the cleaning of that tick.
void CleanupTick(int32_t step, int64_t tick) {
  if (auto hook = gTickHook.load()) hook(tick);
  mm::qrItemPoolsCleanup();
  // Steps 2 and 4 belong to physical-memory pools, which are never enabled.
  if (step == 1 || step == 3) mm::qrBlockPoolsCleanup();
  if (step == 5) mm::qrSlotReleaseCached();
}

// The first tick runs with step 0, which cleans only the item pools; after that the steps go 1, 2,
// 3, 4, 5, 1 and so on. At 500 ms a tick, cached slots are released about every 2.5 seconds.
void CleanupLoop() {
  int32_t step = 0;
  int64_t tick = 0;
  std::unique_lock<std::mutex> g(Cleanup().Lock);
  for (;;) {
    // The predicate is tested under the lock before sleeping, so a Stop set while a tick was
    // running is seen at once and its notification cannot be lost. Leaving here keeps the lock
    // held for the writes after the loop.
    if (Cleanup().Wake.wait_for(g, std::chrono::milliseconds(gTickMs.load()), [] { return Cleanup().Stop; })) break;
    // The tick runs unlocked so that state queries and a stop request need not wait for the
    // cleaning to finish.
    g.unlock();
    bool failed = false;
    try {
      CleanupTick(step, tick);
    } catch (...) {
      failed = true;
    }
    g.lock();
    ++Cleanup().Ticks;
    ++tick;
    // Errors adds up over the whole run and is not reset by a good tick: ten failures are
    // tolerated and the eleventh ends the loop.
    if (failed && ++Cleanup().Errors > 10) break;
    step = step == 5 ? 1 : step + 1;
  }
  Cleanup().Done = true;
  Cleanup().Wake.notify_all();
}

// ---- the table's entries

void* EngAllocate(size_t size) { return mm::qrItemGetMem(size); }
int32_t EngFree(void* p) { return mm::qrItemFreeMem(p); }
// A block the manager does not hold is refused as such, not reported as a
// lack of memory.
void* EngReallocate(void* p, size_t size) {
  void* r = mm::qrItemReallocMem(p, size);
  // A null result for a block still in use is passed on as null, meaning the resize failed and the
  // old block remains.
  if (!r && !mm::qrItemInUse(p)) qrRaiseInvalidPointer();
  return r;
}
// A pool handle is no pointer, just the item size plus the bias: size 64 gives 564, and
// EngPoolAlloc subtracts 500 to get 64 again. No pool has to be looked up or created here.
TqrPoolHandle EngGetPool(size_t itemSize) { return itemSize + kPoolHandleBias; }
// Reports 0 whatever the block, so a caller must not take the result for a usable size.
size_t EngGetAllocSize(void*) { return 0; }

void EngGetHeapStatus(TqrHeapStatus& s) {
  const mm::TqrItemStatistics& st = mm::qrItemStatistics();
  s = TqrHeapStatus{};
  const int64_t reserved = st.Reserved.load(), committed = st.Committed.load();
  s.TotalAddrSpace = static_cast<size_t>(reserved);
  s.TotalCommitted = static_cast<size_t>(committed);
  // The two counters are loaded one after the other while other threads may change them, so
  // committed can come out above reserved. The test keeps the difference from wrapping round to a
  // huge unsigned value.
  s.TotalUncommitted = reserved > committed ? static_cast<size_t>(reserved - committed) : 0;
  s.TotalAllocated = static_cast<size_t>(st.Allocated.load());
  s.Overhead = static_cast<size_t>(st.Overhead.load());
}

// Compares the handle with each pool's address instead of casting it back, so an unknown handle
// yields null and is never dereferenced. The callers turn that null into a null block or false.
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
  // A handle of 500 or less, which includes the one made for item size 0, gets null; without the
  // test the subtraction would go to zero or below.
  return pool > kPoolHandleBias ? mm::qrItemGetMem(pool - kPoolHandleBias) : nullptr;
}
// The pool handle is not needed, because pool items come from the same item manager as ordinary
// allocations and are freed by address.
int32_t EngPoolDispose(TqrPoolHandle, void* item) { return mm::qrItemFreeMem(item); }
TqrChunkHandle EngChunkAlloc(int32_t sizeClass) { return mm::qrChunkAlloc(sizeClass); }
bool EngChunkFree(TqrChunkHandle h) { return mm::qrChunkFree(h); }
// A chunk's handle is its address, so mapping is only a cast and unmapping only checks that the
// two agree.
void* EngChunkMap(TqrChunkHandle h) { return reinterpret_cast<void*>(h); }
bool EngChunkUnmap(TqrChunkHandle h, void* address) { return reinterpret_cast<void*>(h) == address; }
void* EngSlotAlloc() { return mm::qrSlotAllocCommitted(); }
bool EngSlotRelease(void* address) { return mm::qrSlotReleaseCommitted(address); }

// Guards gBuilt, gTable and gZeroRegion, and makes a build wait for a shutdown that is under way.
constinit std::mutex gTableLock;
constinit std::atomic<int32_t> gUsers{0};
constinit bool gBuilt = false;
constinit TqrMemoryOperations gTable{};
// Kept across a shutdown and used again by the next build, so the region is mapped only once.
constinit void* gZeroRegion = nullptr;

void Shutdown() {
  // The thread is stopped first because its ticks call into the managers that the next line stops.
  detail::qrStopCleanupThread();
  mm::qrItemManagerStop();
}

void EngAttach() { gUsers.fetch_add(1); }
void EngDetach() {
  std::lock_guard<std::mutex> g(gTableLock);
  // A detach with no users left is ignored, so the count cannot go below zero. Only the detach
  // that takes it from 1 to 0 shuts down.
  if (gUsers.load() > 0 && gUsers.fetch_sub(1) == 1) {
    Shutdown();
    // Makes the next qrBuildOperations start the managers and the thread again.
    gBuilt = false;
  }
}

}  // namespace

// Building does not count as using: the caller still has to go through Attach, as
// qrMemoryManagerStart does, before gUsers shows it.
const TqrMemoryOperations& qrBuildOperations() {
  std::lock_guard<std::mutex> g(gTableLock);
  if (gBuilt) return gTable;
  mm::qrItemManagerStart();
  if (!gZeroRegion) {
    // Anonymous pages read as zeros, and with PROT_READ alone a stray write faults instead of
    // spoiling the zeros for other readers.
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
    // Zero matches the physical entries below, which hand out nothing and accept nothing back.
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
  TqrMemoryHooks hooks{};
  // The wrapping happens before the table is stored and its address shared, so copies that join
  // later go through the hooks as well.
  if (detail::qrFindMemoryHooks(hooks)) t = detail::qrWrapOperations(t, hooks);
  gTable = t;
  // Comes after qrItemManagerStart, since the first tick already cleans the item pools.
  detail::qrStartCleanupThread();
  gBuilt = true;
  return gTable;
}

namespace {

// The table before the switch, for blocks that are not the engine's, and the
// engine's table the switch installed.
constinit TqrMemoryOperations gPrevious{};
constinit TqrMemoryOperations gEngine{};
constinit std::atomic<bool> gSwitched{false};

// The address alone decides, because a caller cannot tell whether its block was allocated before
// or after the switch.
int32_t SwitchFree(void* p) { return mm::qrItemOwns(p) ? gEngine.Free(p) : gPrevious.Free(p); }
// Heap blocks stay on the heap when resized.
void* SwitchReallocate(void* p, size_t size) {
  return mm::qrItemOwns(p) ? gEngine.Reallocate(p, size) : gPrevious.Reallocate(p, size);
}
int32_t SwitchPoolDispose(TqrPoolHandle pool, void* item) {
  return mm::qrItemOwns(item) ? gEngine.PoolDispose(pool, item) : gPrevious.PoolDispose(pool, item);
}
// Modules keep the block-pool handles they copied before the switch: a
// handle of either table names its class, and blocks go back by address.
int32_t ClassOfHandle(TqrBlockPoolHandle h) {
  for (int32_t c = 0; c < qrBlockPoolClassCount; ++c)
    if (h == gEngine.BlockPools[c] || h == gPrevious.BlockPools[c]) return c;
  return -1;
}
void* SwitchBlockAlloc(TqrBlockPoolHandle pool) {
  const int32_t c = ClassOfHandle(pool);
  // The handle is translated to the engine's own for that class, so a module still holding a heap
  // handle receives engine blocks from now on.
  return c < 0 ? nullptr : gEngine.BlockPoolCommittedAlloc(gEngine.BlockPools[c]);
}
bool SwitchBlockDispose(TqrBlockPoolHandle pool, void* block) {
  const int32_t c = ClassOfHandle(pool);
  if (c < 0) return false;
  // The old handle cannot tell where the block came from, so only the arena test picks the table;
  // the class then picks the matching handle in it.
  return mm::qrInArena(block) ? gEngine.BlockPoolCommittedDispose(gEngine.BlockPools[c], block)
                              : gPrevious.BlockPoolCommittedDispose(gPrevious.BlockPools[c], block);
}
bool SwitchChunkFree(TqrChunkHandle h) {
  return mm::qrInArena(reinterpret_cast<void*>(h)) ? gEngine.ChunkFree(h) : gPrevious.ChunkFree(h);
}

}  // namespace

constinit std::atomic<TqrMemoryManagerChoice> qrMemoryManagerSetting{TqrMemoryManagerChoice::Heap};

TqrMemoryManagerChoice qrSelectMemoryManager(TqrMemoryManagerChoice setting) {
  TqrMemoryManagerChoice choice = setting;
  // The environment is looked at after the setting and so overrides it; a value other than the two
  // words leaves the setting in force.
  if (const char* v = std::getenv("QR_MM")) {
    if (std::strcmp(v, "engine") == 0) choice = TqrMemoryManagerChoice::Engine;
    if (std::strcmp(v, "heap") == 0) choice = TqrMemoryManagerChoice::Heap;
  }
  // The exchange lets exactly one caller do the switch, even when several threads arrive together.
  if (choice == TqrMemoryManagerChoice::Engine && !gSwitched.exchange(true)) {
    gEngine = qrMemoryManagerStart();
    // Must be read before the new table is installed. Afterwards qrMemoryOperations would give the
    // switched table, and SwitchFree would end up calling itself for heap blocks.
    gPrevious = qrMemoryOperations();
    // Allocate, PoolAlloc and the other untouched entries lead straight to the engine. The six
    // replaced below can be handed a block or handle from the heap table and must sort it out
    // first.
    TqrMemoryOperations t = gEngine;
    t.Free = SwitchFree;
    t.Reallocate = SwitchReallocate;
    t.PoolDispose = SwitchPoolDispose;
    t.BlockPoolCommittedAlloc = SwitchBlockAlloc;
    t.BlockPoolCommittedDispose = SwitchBlockDispose;
    t.ChunkFree = SwitchChunkFree;
    // Comes last because the Switch functions read gEngine and gPrevious without a lock, and can
    // be called as soon as the table is in place.
    qrSetMemoryOperations(t);
  }
  return choice;
}

int32_t qrEngineMemoryUsers() { return gUsers.load(); }

std::string qrMemoryMappingName(uint32_t processId) {
  std::string name = "__QuarlMM4__";
  static const char kHex[] = "0123456789ABCDEF";
  for (int i = 0; i < 4; ++i) {
    // Takes the lowest byte first and writes its high digit before its low one: process id 4660 is
    // 0x1234, so the name ends in 34120000.
    const uint32_t b = (processId >> (8 * i)) & 0xFF;
    name += kHex[b >> 4];
    name += kHex[b & 15];
  }
  return name;
}


// ---- the one table per process

namespace {

// The shared object's layout: Ready, then the table's address, then the
// start time of the process that published it, so a name that a dead process
// with the same id left behind is recognised and replaced.
struct SharedTableArea {
  // Turns to 1 only after the other fields are written; a new object is filled with zeros, so it
  // starts as not ready.
  std::atomic<uint32_t> Ready;
  uint32_t Unused;
  // A plain address, which means something only inside the process that stored it. That is why the
  // name carries the process id and ProcessStart is checked.
  std::atomic<uint64_t> Table;
  std::atomic<uint64_t> ProcessStart;
};
constexpr size_t kSharedAreaSize = 1024;
static_assert(sizeof(SharedTableArea) <= kSharedAreaSize);
// Used for two waits in turn, for the size and for Ready, so joining can take about two seconds
// before it gives up.
constexpr int kJoinWaits = 100;  // of 10 ms each

// Field 22 of /proc/self/stat: clock ticks from boot to the process's start.
uint64_t ProcessStartTime() {
  // Read once and kept. It is 0 when the file cannot be opened or has too few fields.
  static const uint64_t start = [] {
    uint64_t v = 0;
    if (FILE* f = std::fopen("/proc/self/stat", "r")) {
      char buf[1024];
      const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
      std::fclose(f);
      buf[n] = 0;
      // The command name (field 2) may hold spaces; fields after it do not.
      const char* c = std::strrchr(buf, ')');
      // Starts at the bracket that closes field 2 and moves one space per field, so after 20 steps
      // c stands on the space before field 22.
      for (int field = 2; c && field < 22; ++field) c = std::strchr(c + 1, ' ');
      if (c) v = std::strtoull(c + 1, nullptr, 10);
    }
    return v;
  }();
  return start;
}

SharedTableArea* MapArea(int fd) {
  void* v = ::mmap(nullptr, kSharedAreaSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return v == MAP_FAILED ? nullptr : static_cast<SharedTableArea*>(v);
}

void WaitTenMs() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }

// The table a live copy of this process published in the existing object, or
// null when the object is stale (another process's, or never completed).
const TqrMemoryOperations* JoinPublished(int fd) {
  struct stat st {};
  // The creator makes the object empty and sizes it a moment later. Touching a mapping of the
  // still empty object would raise a bus error, so the size is awaited first.
  for (int i = 0; i < kJoinWaits && ::fstat(fd, &st) == 0 && size_t(st.st_size) < kSharedAreaSize; ++i) WaitTenMs();
  if (size_t(st.st_size) < kSharedAreaSize) return nullptr;
  SharedTableArea* a = MapArea(fd);
  if (!a) qrRaiseInvalidPointer();
  const TqrMemoryOperations* table = nullptr;
  for (int i = 0; i < kJoinWaits; ++i) {
    // Set afresh in each round, because a failed compare-exchange overwrites it with the value it
    // found.
    uint32_t one = 1;
    // Swaps 1 for 1, so it only tests Ready. Success also guarantees that the Table and
    // ProcessStart stored before it are visible here.
    if (a->Ready.compare_exchange_strong(one, 1)) {
      // A different start time means the process id has been reused: the address belongs to a dead
      // process, and null tells the caller to replace the object.
      if (a->ProcessStart.load() == ProcessStartTime())
        table = reinterpret_cast<const TqrMemoryOperations*>(static_cast<uintptr_t>(a->Table.load()));
      break;
    }
    WaitTenMs();
  }
  ::munmap(a, kSharedAreaSize);
  return table;
}

}  // namespace

namespace detail {

const TqrMemoryOperations* qrShareOperations(const std::string& name, const TqrMemoryOperations* (*build)(),
                                             bool& created, int* keptFd) {
  const std::string path = "/" + name;
  // Another round is needed when the object vanishes between the two opens or turns out to be
  // stale; after three rounds the function raises.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // O_EXCL makes creation succeed for one copy only, and that copy is the one that builds. The
    // others get EEXIST and go on to join.
    int fd = ::shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      SharedTableArea* a = ::ftruncate(fd, kSharedAreaSize) == 0 ? MapArea(fd) : nullptr;
      if (!a) {
        ::close(fd);
        ::shm_unlink(path.c_str());
        qrRaiseInvalidPointer();
      }
      const TqrMemoryOperations* table = nullptr;
      try {
        // Runs while the name already exists, so copies starting now wait instead of building a
        // second table. If it throws, the name is removed so that they do not find a half-made
        // object.
        table = build();
      } catch (...) {
        ::munmap(a, kSharedAreaSize);
        ::close(fd);
        ::shm_unlink(path.c_str());
        throw;
      }
      a->ProcessStart.store(ProcessStartTime());
      a->Table.store(reinterpret_cast<uintptr_t>(table));
      // Has to follow the two stores above, or a joining copy could read an address that is not
      // there yet.
      a->Ready.exchange(1);
      ::munmap(a, kSharedAreaSize);
      if (keptFd)
        *keptFd = fd;
      else
        ::close(fd);
      created = true;
      return table;
    }
    if (errno != EEXIST) qrRaiseInvalidPointer();
    fd = ::shm_open(path.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) {
      if (errno == ENOENT) continue;  // its creator removed it meanwhile
      qrRaiseInvalidPointer();
    }
    const TqrMemoryOperations* table = JoinPublished(fd);
    ::close(fd);
    if (table) {
      created = false;
      return table;
    }
    ::shm_unlink(path.c_str());  // left behind: replace it
  }
  qrRaiseInvalidPointer();
}

}  // namespace detail

namespace {

// Constant-initialised: the table may be started from any static initialiser.
constinit std::mutex gStartLock;
// Counts the starts made through this copy of the code, whereas gUsers counts the attachments to
// the table it shares.
constinit int32_t gStarts = 0;
constinit const TqrMemoryOperations* gJoined = nullptr;
// Stays at -1 in a copy that joined, which is how qrMemoryManagerStop knows whether the name is
// its own to remove.
constinit int gSharedFd = -1;
// A plain array has no destructor, so the exit handler can still read it late in the process's
// end. The path needs 22 bytes: a slash, 12 fixed characters, 8 digits and the final zero.
constinit char gSharedPath[40] = {};
constinit pid_t gSharedOwner = 0;

// A forked child that exits leaves its parent's name alone.
void UnlinkEngineTableName() {
  std::lock_guard<std::mutex> g(gStartLock);
  if (gSharedPath[0] != 0 && gSharedOwner == ::getpid()) ::shm_unlink(gSharedPath);
  // Emptied so that the name is not unlinked a second time.
  gSharedPath[0] = 0;
}

}  // namespace

const TqrMemoryOperations& qrMemoryManagerStart() {
  std::lock_guard<std::mutex> g(gStartLock);
  if (!gJoined) {
    bool created = false;
    const std::string name = qrMemoryMappingName(static_cast<uint32_t>(::getpid()));
    // The lambda captures nothing, so it converts to the plain function pointer that
    // qrShareOperations takes. It runs only in the copy that creates the object.
    gJoined = detail::qrShareOperations(name, [] { return &qrBuildOperations(); }, created, &gSharedFd);
    if (created) {
      std::snprintf(gSharedPath, sizeof gSharedPath, "/%s", name.c_str());
      gSharedOwner = ::getpid();
      // A table started for the whole process (QR_MM=engine, the replaced
      // operator new) is never stopped: its name goes when the process
      // ends, or every such process would leave it in /dev/shm.
      static const bool unlinkAtExit = std::atexit(UnlinkEngineTableName) == 0;
      (void)unlinkAtExit;
    }
  }
  ++gStarts;
  gJoined->Attach();
  return *gJoined;
}

void qrMemoryManagerStop() {
  std::lock_guard<std::mutex> g(gStartLock);
  // A stop without a start is ignored, and only the one that brings the count to zero goes on.
  if (gStarts == 0 || --gStarts > 0) return;
  // Clearing gJoined makes a later start look for the shared object again or create a new one.
  const TqrMemoryOperations* t = std::exchange(gJoined, nullptr);
  t->Detach();
  if (gSharedFd >= 0) {
    ::close(std::exchange(gSharedFd, -1));
    if (gSharedPath[0] != 0) ::shm_unlink(gSharedPath);
    gSharedPath[0] = 0;
  }
}

// ---- the instrumentation library

const char* const qrMemoryHookNames[qrMemoryHookCount] = {"BeforeGetMem",
                                                          "AfterGetMem",
                                                          "BeforeFreeMem",
                                                          "BeforeReallocMem",
                                                          "AfterReallocMem",
                                                          "BeforeGetAllocSize",
                                                          "AfterGetAllocSize",
                                                          "AfterBlockPoolCommittedAlloc",
                                                          "BeforeBlockPoolCommittedDispose",
                                                          "AfterBlockPoolCommittedLargeAlloc",
                                                          "BeforeBlockPoolCommittedLargeDispose",
                                                          "AfterBlockPoolPhysicalAlloc",
                                                          "BeforeBlockPoolPhysicalDispose",
                                                          "BeforeGetPool",
                                                          "AfterMemoryPoolAlloc",
                                                          "BeforeMemoryPoolDispose"};

namespace {

// LookUpHooks copies an array of pointers over the struct, which works only while it holds exactly
// one pointer per name. The names must also stay in the order of the fields, which this check
// cannot see.
static_assert(sizeof(TqrMemoryHooks) == qrMemoryHookCount * sizeof(void*));

// Collects into a local array first, so hooks is left untouched unless every name was found.
bool LookUpHooks(void* lib, TqrMemoryHooks& hooks) {
  void* found[qrMemoryHookCount];
  for (int32_t i = 0; i < qrMemoryHookCount; ++i)
    if (!(found[i] = ::dlsym(lib, qrMemoryHookNames[i]))) return false;
  std::memcpy(&hooks, found, sizeof hooks);
  return true;
}

// `file` with the extension of its last component (from its last dot)
// replaced by the library's suffix; a name without a dot gets it appended.
std::string HookFileBeside(std::string file) {
  const size_t slash = file.rfind('/'), dot = file.rfind('.');
  // A dot before the last slash belongs to a directory and is left alone: /opt/app.bin becomes
  // /opt/app_QuarlMM4Hook.so, but /opt/a.b/prog becomes /opt/a.b/prog_QuarlMM4Hook.so.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) file.resize(dot);
  return file + "_QuarlMM4Hook.so";
}

bool TryHookFile(const std::string& path, TqrMemoryHooks& hooks) {
  return !path.empty() && path.size() < PATH_MAX && ::access(path.c_str(), R_OK) == 0 &&
         detail::qrLoadMemoryHooks(path, hooks);
}

// The hooks and the entries the wrappers call.
constinit TqrMemoryHooks gHooks{};
constinit TqrMemoryOperations gInner{};

// The hooks get addresses, so they can change what passes through. If BeforeGetMem raises 100 to
// 116, the engine allocates 116, and AfterGetMem sees 116 and may replace the pointer the caller
// receives.
void* HookedAllocate(size_t size) {
  gHooks.BeforeGetMem(&size);
  void* r = gInner.Allocate(size);
  gHooks.AfterGetMem(size, &r);
  return r;
}
int32_t HookedFree(void* p) {
  // The engine frees whatever pointer the hook leaves in p, so a library that moved the pointer on
  // allocation can move it back here. The hook is also called for a null p.
  gHooks.BeforeFreeMem(&p);
  return gInner.Free(p);
}
void* HookedReallocate(void* p, size_t size) {
  gHooks.BeforeReallocMem(&p, &size);
  // Uses the pointer and size as the hook left them, and AfterReallocMem then gets the changed
  // size too.
  void* r = gInner.Reallocate(p, size);
  gHooks.AfterReallocMem(size, &r);
  return r;
}
size_t HookedGetAllocSize(void* p) {
  gHooks.BeforeGetAllocSize(&p);
  size_t r = gInner.GetAllocSize(p);
  // The hook can replace the result, so a library that records sizes can supply one where the
  // inner entry reports 0.
  gHooks.AfterGetAllocSize(p, &r);
  return r;
}
TqrPoolHandle HookedGetPool(size_t itemSize) {
  // The size is changed before the handle is made: a hook that turns 64 into 80 gets handle 580,
  // and each later item from that handle has 80 bytes.
  gHooks.BeforeGetPool(&itemSize);
  return gInner.GetPool(itemSize);
}
void* HookedBlockAlloc(TqrBlockPoolHandle pool) {
  void* b = gInner.BlockPoolCommittedAlloc(pool);
  // Called even when the allocation gave null, while the dispose hooks are skipped for a null
  // block. Unlike the item hooks, it gets the block by value and cannot replace it.
  gHooks.AfterBlockPoolCommittedAlloc(b);
  return b;
}
bool HookedBlockDispose(TqrBlockPoolHandle pool, void* block) {
  if (block) gHooks.BeforeBlockPoolCommittedDispose(block);
  return gInner.BlockPoolCommittedDispose(pool, block);
}
void* HookedPhysicalAlloc(TqrBlockPoolHandle pool) {
  void* b = gInner.BlockPoolPhysicalAlloc(pool);
  gHooks.AfterBlockPoolPhysicalAlloc(b);
  return b;
}
bool HookedPhysicalDispose(TqrBlockPoolHandle pool, void* block) {
  if (block) gHooks.BeforeBlockPoolPhysicalDispose(block);
  return gInner.BlockPoolPhysicalDispose(pool, block);
}
void* HookedPoolAlloc(TqrPoolHandle pool) {
  void* item = gInner.PoolAlloc(pool);
  gHooks.AfterMemoryPoolAlloc(pool, &item);
  return item;
}
int32_t HookedPoolDispose(TqrPoolHandle pool, void* item) {
  if (item) gHooks.BeforeMemoryPoolDispose(&item);
  return gInner.PoolDispose(pool, item);
}

}  // namespace

namespace detail {

bool qrLoadMemoryHooks(const std::string& path, TqrMemoryHooks& hooks) {
  // RTLD_NOW resolves the library's symbols at once, so an incomplete library fails to load here
  // and not at its first call. RTLD_LOCAL keeps its names from being used by libraries loaded
  // later.
  void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  return lib && LookUpHooks(lib, hooks);
}

bool qrFindMemoryHooks(TqrMemoryHooks& hooks) {
  // RTLD_NOLOAD only finds a library that is already loaded. When there is one, its result is
  // final: if it lacks an entry point, the other places are not tried.
  if (void* lib = ::dlopen("libQuarlMM4Hook.so", RTLD_NOW | RTLD_NOLOAD)) return LookUpHooks(lib, hooks);
  char exe[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  // readlink does not end the text with a zero, so the string is made from the returned length.
  if (n > 0 && TryHookFile(HookFileBeside(std::string(exe, size_t(n))), hooks)) return true;
  Dl_info info{};
  // Looks up the address of a function from this code, which gives the file of the program or
  // shared object it was linked into.
  if (::dladdr(reinterpret_cast<void*>(&qrBuildOperations), &info) && info.dli_fname &&
      TryHookFile(HookFileBeside(info.dli_fname), hooks))
    return true;
  const char* env = std::getenv("QuarlMM4Hook");
  // The variable is taken as the full path, with no suffix added.
  return env && TryHookFile(env, hooks);
}

TqrMemoryOperations qrWrapOperations(const TqrMemoryOperations& table, const TqrMemoryHooks& hooks) {
  gHooks = hooks;
  // Must be the unwrapped table: if a wrapped one were stored here, HookedAllocate would call
  // itself without end.
  gInner = table;
  TqrMemoryOperations t = table;
  t.Allocate = HookedAllocate;
  t.Free = HookedFree;
  t.Reallocate = HookedReallocate;
  t.GetAllocSize = HookedGetAllocSize;
  t.GetPool = HookedGetPool;
  t.BlockPoolCommittedAlloc = HookedBlockAlloc;
  t.BlockPoolCommittedDispose = HookedBlockDispose;
  t.BlockPoolPhysicalAlloc = HookedPhysicalAlloc;
  t.BlockPoolPhysicalDispose = HookedPhysicalDispose;
  t.PoolAlloc = HookedPoolAlloc;
  t.PoolDispose = HookedPoolDispose;
  return t;
}

}  // namespace detail

TqrCleanupThreadState qrCleanupThreadState() {
  // Takes the lock so that the four values belong to the same moment.
  std::lock_guard<std::mutex> g(Cleanup().Lock);
  return {Cleanup().Running, Cleanup().Done, Cleanup().Ticks, Cleanup().Errors};
}

namespace detail {

void qrSetCleanupTickMs(int32_t ms) { gTickMs.store(ms); }
void qrSetCleanupTickHook(void (*hook)(int64_t)) { gTickHook.store(hook); }

void qrStartCleanupThread() {
  std::lock_guard<std::mutex> g(Cleanup().Lock);
  // Also returns when the loop has ended from failures, since Running is still true then;
  // qrStopCleanupThread has to come first to get a new thread.
  if (Cleanup().Running) return;
  Cleanup().Stop = Cleanup().Done = false;
  Cleanup().Ticks = 0;
  Cleanup().Errors = 0;
  Cleanup().Running = true;
  // The new thread blocks on Lock until this function returns, so it sees the fields already
  // reset.
  Cleanup().Thread = std::thread(CleanupLoop);
}

void qrStopCleanupThread() {
  std::thread t;
  {
    std::unique_lock<std::mutex> g(Cleanup().Lock);
    if (!Cleanup().Running) return;
    Cleanup().Stop = true;
    Cleanup().Wake.notify_all();
    // Waiting releases the lock, which the loop needs in order to see Stop and set Done. It also
    // returns at once if the loop had already ended.
    Cleanup().Wake.wait_for(g, std::chrono::seconds(1), [] { return Cleanup().Done; });
    Cleanup().Running = false;
    // The thread is moved out so that it can be joined after the lock is released. Joining under
    // the lock would deadlock with a loop that is still trying to take it.
    t = std::move(Cleanup().Thread);
  }
  // A tick runs outside the lock and takes milliseconds; joining cannot hang.
  if (t.joinable()) t.join();
}

}  // namespace detail

}  // namespace qr
