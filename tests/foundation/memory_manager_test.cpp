/*
 * Checks allocation, pools, chunks and the object base classes, partly by swapping the global
 * table of memory operations for a fake that counts calls and refuses them on demand. The
 * MemoryTable fixture installs the fake before each of its tests and restores the earlier table
 * afterwards; the plain tests run on whatever table is in force. The object tests count table
 * calls or destructor runs to show that an object dies once and at the right moment. Those
 * counters are static, so a test resets the ones it reads.
 */
#include "foundation/platform_exceptions.h"
#include "foundation/qrllMemoryManager.h"
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>
#include <gtest/gtest.h>

using namespace qr;

namespace {

// A table over the minimal one that counts calls and can refuse them.
struct FakeHeap {
  static inline int allocs = 0, frees = 0, reallocs = 0;
  static inline bool failAlloc = false, failRealloc = false, failFree = false, failPool = false;
  static inline std::vector<void*> refused;  // blocks a refused free left behind
  // Starts non-null, so a check for null cannot pass before a watched free has run.
  static inline void* pointerAtFree = reinterpret_cast<void*>(1);
  static inline void** watched = nullptr;  // variable whose value a free records

  // The table the fake wraps: the one in use when its test starts.
  static inline TqrMemoryOperations underlying{};
  static const TqrMemoryOperations& Min() { return underlying; }
  static void* Allocate(size_t size) {
    ++allocs;
    if (failAlloc) return nullptr;
    void* p = Min().Allocate(size);
    std::memset(p, 0xCD, size);  // so zero-filling is visible
    return p;
  }
  static int32_t Free(void* p) {
    ++frees;
    // Recorded before the refusal check, so the value is known for accepted and refused frees
    // alike.
    if (watched) pointerAtFree = *watched;
    if (failFree) {
      refused.push_back(p);
      return 1;
    }
    return Min().Free(p);
  }
  static void* Reallocate(void* p, size_t size) {
    ++reallocs;
    return failRealloc ? nullptr : Min().Reallocate(p, size);
  }
  static void* PoolAlloc(TqrPoolHandle pool) { return failPool ? nullptr : Min().PoolAlloc(pool); }
  static void* BlockAlloc(TqrBlockPoolHandle pool) { return failPool ? nullptr : Min().BlockPoolCommittedAlloc(pool); }

  static TqrMemoryOperations Table() {
    // Starting from a copy keeps the entries not replaced below working, including those that
    // release what the fake's pool calls hand out.
    TqrMemoryOperations t = Min();
    t.Allocate = Allocate;
    t.Free = Free;
    t.Reallocate = Reallocate;
    t.PoolAlloc = PoolAlloc;
    t.BlockPoolCommittedAlloc = BlockAlloc;
    return t;
  }
};

struct MemoryTable : ::testing::Test {
  TqrMemoryOperations saved{};
  void SetUp() override {
    FakeHeap::allocs = FakeHeap::frees = FakeHeap::reallocs = 0;
    FakeHeap::failAlloc = FakeHeap::failRealloc = FakeHeap::failFree = FakeHeap::failPool = false;
    FakeHeap::watched = nullptr;
    // Must come before the fake is installed: Table() copies this table and the fake's functions
    // forward to it, so capturing it later would make them call themselves.
    FakeHeap::underlying = qrMemoryOperations();
    saved = qrSetMemoryOperations(FakeHeap::Table());
  }
  void TearDown() override {
    qrSetMemoryOperations(saved);
    // Refused blocks are still allocated, so they go back through the wrapped table directly, past
    // the fake's failure switches.
    for (void* p : FakeHeap::refused) FakeHeap::underlying.Free(p);
    FakeHeap::refused.clear();
  }
};

}  // namespace

TEST_F(MemoryTable, SizeZeroAllocatesNothing) {
  EXPECT_EQ(qrAllocMem(0), nullptr);
  EXPECT_EQ(qrAllocMemZeroed(0), nullptr);
  // Points p at itself so that it is not null beforehand; the null below must then come from
  // qrGetMem.
  char* p = reinterpret_cast<char*>(&p);
  qrGetMem(p, 0);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(FakeHeap::allocs, 0);
}

TEST_F(MemoryTable, AllocMemZeroedFillsWithZeros) {
  // The fake fills new blocks with 0xCD, so zeros can only come from qrAllocMemZeroed.
  auto* p = static_cast<unsigned char*>(qrAllocMemZeroed(300));
  for (int i = 0; i < 300; ++i) ASSERT_EQ(p[i], 0) << i;
  qrFreeMem(p);
  EXPECT_EQ(FakeHeap::frees, 1);
}

TEST_F(MemoryTable, NilFromTheTableIsOutOfMemory) {
  FakeHeap::failAlloc = true;
  void* p = nullptr;
  EXPECT_THROW(qrAllocMem(8), EOutOfMemory);
  EXPECT_THROW(qrGetMem(p, 8), EOutOfMemory);
  // failRealloc is off here, so this throw shows that resizing a null pointer goes through
  // Allocate.
  EXPECT_THROW(qrReallocMem(p, 8), EOutOfMemory);
  EXPECT_EQ(p, nullptr);
  FakeHeap::failAlloc = false;
  FakeHeap::failPool = true;
  EXPECT_THROW(qrPoolAlloc(qrGetPool(16)), EOutOfMemory);
  EXPECT_THROW(qrBlockPoolAlloc(qrBlockPools[0]), EOutOfMemory);
  // Chunks fail by the same switch as the pools, so their memory comes from a pool call too.
  EXPECT_THROW(qrChunkAlloc(7), EOutOfMemory);
}

TEST_F(MemoryTable, ReallocNilToZeroCallsNothing) {
  char* p = nullptr;
  qrReallocMem(p, 0);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(FakeHeap::allocs + FakeHeap::frees + FakeHeap::reallocs, 0);
}

TEST_F(MemoryTable, ReallocToZeroClearsTheVariableBeforeFreeing) {
  // The second pass refuses the free: the fake records p as already null and returns 1, which
  // surfaces as EInvalidPointer.
  for (bool refuse : {false, true}) {
    char* p = nullptr;
    qrReallocMem(p, 16);
    FakeHeap::watched = reinterpret_cast<void**>(&p);
    FakeHeap::failFree = refuse;
    if (refuse)
      EXPECT_THROW(qrReallocMem(p, 0), EInvalidPointer);
    else
      qrReallocMem(p, 0);
    EXPECT_EQ(FakeHeap::pointerAtFree, nullptr) << refuse;
    EXPECT_EQ(p, nullptr);
    // watched points at this round's local p, so it must be cleared before p goes out of scope.
    FakeHeap::watched = nullptr;
    FakeHeap::failFree = false;
  }
}

TEST_F(MemoryTable, FailedResizeKeepsTheOldBlock) {
  char* p = nullptr;
  qrReallocMem(p, 10);
  std::memcpy(p, "0123456789", 10);
  char* old = p;
  FakeHeap::failRealloc = true;
  // The variable is replaced only on success, so after the throw the caller still owns the old
  // block and its contents.
  EXPECT_THROW(qrReallocMem(p, 1 << 20), EOutOfMemory);
  ASSERT_EQ(p, old);
  EXPECT_EQ(std::memcmp(p, "0123456789", 10), 0);
  FakeHeap::failRealloc = false;
  qrReallocMem(p, 4096);
  EXPECT_EQ(std::memcmp(p, "0123456789", 10), 0);
  qrFreeMemAndNil(p);
  EXPECT_EQ(p, nullptr);
}

TEST_F(MemoryTable, RefusedFreeIsInvalidPointerWithTheVariableCleared) {
  qrFreeMem(nullptr);
  EXPECT_EQ(FakeHeap::frees, 0);
  char* p = static_cast<char*>(qrAllocMem(4));
  FakeHeap::failFree = true;
  // The variable is cleared even though the free failed, so the caller cannot free the same
  // pointer again through it.
  EXPECT_THROW(qrFreeMemAndNil(p), EInvalidPointer);
  EXPECT_EQ(p, nullptr);
  TqrPoolHandle pool = qrGetPool(8);
  void* item = qrPoolAlloc(pool);
  FakeHeap::failFree = false;
  qrPoolFreeAndNil(pool, item);
  EXPECT_EQ(item, nullptr);
  qrPoolFree(pool, nullptr);
}

TEST(MemoryManager, PoolHandleIsItemSizePlus500) {
  EXPECT_EQ(qrGetPool(16), 516u);
  TqrPoolHandle pool = qrGetPool(24);
  auto* item = static_cast<char*>(qrPoolAlloc(pool));
  std::memset(item, 1, 24);
  qrPoolFreeAndNil(pool, item);
  EXPECT_EQ(item, nullptr);
}

TEST(MemoryManager, BlockPoolsGiveBlocksAlignedToTheirClass) {
  for (int i = 0; i < qrBlockPoolClassCount; ++i) {
    // The block size doubles with each class, 4096 for class 0 and 32768 for class 3, and each
    // block is aligned to its own size.
    const size_t size = size_t{4096} << i;
    auto* block = static_cast<unsigned char*>(qrBlockPoolAlloc(qrBlockPools[i]));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % size, 0u) << i;
    // Writing the first and last byte shows that the block is usable over its full size.
    block[0] = block[size - 1] = 1;
    qrBlockPoolFreeAndNil(qrBlockPools[i], block);
    EXPECT_EQ(block, nullptr);
  }
  // A block that is not the pool's is refused, with the variable cleared.
  unsigned char buffer[32];
  unsigned char* wrong = buffer + 1;
  EXPECT_THROW(qrBlockPoolFreeAndNil(qrBlockPools[0], wrong), EInvalidPointer);
  EXPECT_EQ(wrong, nullptr);
}

TEST(MemoryManager, ChunksAreMappedAtTheirHandle) {
  for (int sizeClass = 0; sizeClass < qrBlockPoolClassCount; ++sizeClass) {
    TqrChunkHandle h = qrChunkAlloc(sizeClass);
    auto* p = static_cast<unsigned char*>(qrChunkMap(h));
    // The handle is the chunk's address as a number, so mapping yields that same address.
    EXPECT_EQ(reinterpret_cast<TqrChunkHandle>(p), h);
    p[(4096 << sizeClass) - 1] = 7;
    // A refused unmap leaves the chunk mapped, and the correct unmap after it still works.
    EXPECT_THROW(qrChunkUnmap(h, p + 1), EInvalidPointer);
    qrChunkUnmap(h, p);
    qrChunkFree(h);
  }
  EXPECT_THROW(qrChunkFree(12345), EInvalidPointer);
}

TEST(MemoryManager, ZeroRegionAndPhysicalMemoryFlag) {
  ASSERT_NE(qrZeroRegion, nullptr);
  auto* z = static_cast<const unsigned char*>(qrZeroRegion);
  for (size_t i = 0; i < qrZeroRegionSize; ++i) ASSERT_EQ(z[i], 0) << i;
  EXPECT_FALSE(qrPhysicalMemoryAvailable);
  EXPECT_EQ(qrMemoryOperations().BlockPools[4], qrBlockPools[4]);
}

// ---- objects

namespace {

struct Counted : TqrObject {
  // Atomic because the racing test may run the destructor on either of two threads.
  static inline std::atomic<int> destroyed{0};
  ~Counted() override { destroyed.fetch_add(1); }
};

// The virtual base is shared with TqrInterfacedObject, whose reference counting therefore serves
// IProbe as well.
class IProbe : public virtual IInterface {
 public:
  virtual int Value() = 0;
};
// Nothing here implements it, which gives QueryInterface a request it must turn down.
class IOther : public virtual IInterface {};

struct Probe : TqrInterfacedObject, IProbe {
  static inline std::atomic<int> destroyed{0};
  static inline int holdReleased = 0;
  explicit Probe(bool ownerHeld = false) : TqrInterfacedObject(ownerHeld) {}
  int Value() override { return 42; }
  ~Probe() override { destroyed.fetch_add(1); }

 protected:
  void OwnerHoldReleased() override { ++holdReleased; }
};

// Hands itself out as an interface while it is being constructed.
int Use(IProbe* p) {
  // Takes and drops a reference while the caller's constructor is still running; that drop must
  // not destroy the object.
  IntfPtr<IProbe> keep(p);
  return keep->Value();
}
struct SelfUser : TqrInterfacedObject, IProbe {
  static inline int destroyed = 0;
  int seen;
  SelfUser() { seen = Use(this); }
  int Value() override { return 7; }
  ~SelfUser() override { ++destroyed; }
};

}  // namespace

TEST_F(MemoryTable, ObjectsLiveInTableBlocks) {
  Counted* c = create<Counted>();
  EXPECT_EQ(FakeHeap::allocs, 1);
  qrFreeAndNil(c);
  EXPECT_EQ(FakeHeap::frees, 1);
  EXPECT_EQ(c, nullptr);
  qrFreeAndNil(c);  // nil: nothing
  EXPECT_EQ(FakeHeap::frees, 1);
}

TEST(ObjectBases, RacingFreeAndNilDestroysOnce) {
  Counted::destroyed = 0;
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    Counted* shared = create<Counted>();
    std::atomic<bool> go{false};
    auto release = [&] {
      while (!go.load()) {
      }
      // Both threads pass the same variable. One must take the pointer and the other find null,
      // giving 200 destructions in 200 rounds, not 400.
      qrFreeAndNil(shared);
    };
    std::thread a(release), b(release);
    go = true;
    a.join();
    b.join();
    EXPECT_EQ(shared, nullptr);
  }
  EXPECT_EQ(Counted::destroyed.load(), kRounds);
}

TEST(ObjectBases, InterfacedObjectDiesWithItsLastReference) {
  Probe::destroyed = 0;
  Probe* p = create<Probe>();
  // The pointer from create is not counted. The two IntfPtrs raise the count to 2, and their end
  // brings it to 0 and destroys the object.
  EXPECT_EQ(p->RefCount(), 0);
  {
    IntfPtr<IProbe> a(p);
    IntfPtr<IProbe> b = a;
    EXPECT_EQ(p->RefCount(), 2);
    EXPECT_EQ(b->Value(), 42);
  }
  EXPECT_EQ(Probe::destroyed, 1);
}

TEST(ObjectBases, OwnerHeldObjectSurvivesUntilTheHoldIsReleased) {
  Probe::destroyed = 0;
  Probe::holdReleased = 0;
  // No reference left: releasing the hold destroys it.
  Probe* p = create<Probe>(true);
  // Each pass takes the count from 0 to 1 and back, which would destroy the object without the
  // owner hold.
  for (int i = 0; i < 3; ++i) IntfPtr<IProbe> ref(p);
  EXPECT_EQ(Probe::destroyed, 0);
  TqrInterfacedObject::ReleaseOwnerHold(p);
  EXPECT_EQ(Probe::holdReleased, 1);
  EXPECT_EQ(Probe::destroyed, 1);

  // A reference left: the last release destroys it.
  p = create<Probe>(true);
  IntfPtr<IProbe> ref(p);
  // The hook runs as soon as the hold is released, but destruction waits for ref, so p may still
  // be read below.
  TqrInterfacedObject::ReleaseOwnerHold(p);
  EXPECT_EQ(Probe::holdReleased, 2);
  EXPECT_EQ(Probe::destroyed, 1);
  EXPECT_FALSE(p->OwnerHeld());
  ref.reset();
  EXPECT_EQ(Probe::destroyed, 2);
  TqrInterfacedObject::ReleaseOwnerHold(nullptr);
}

TEST(ObjectBases, ObjectUsedAsInterfaceDuringConstructionIsAlive) {
  SelfUser::destroyed = 0;
  SelfUser* s = create<SelfUser>();
  EXPECT_EQ(s->seen, 7);
  EXPECT_EQ(SelfUser::destroyed, 0);
  EXPECT_EQ(s->RefCount(), 0);
  qrFreeAndNil(s);
  EXPECT_EQ(SelfUser::destroyed, 1);
}

TEST(ObjectBases, DestroyingAReferencedObjectIsInvalidPointer) {
  Probe::destroyed = 0;
  Probe* p = create<Probe>(true);
  IntfPtr<IProbe> ref(p);
  // A second variable is needed because the refused call clears the one it is given, and p is used
  // again for the cleanup.
  Probe* var = p;
  EXPECT_THROW(qrFreeAndNil(var), EInvalidPointer);
  EXPECT_EQ(var, nullptr);
  EXPECT_EQ(Probe::destroyed, 0);  // still alive for the reference
  TqrInterfacedObject::ReleaseOwnerHold(p);
  ref.reset();
  EXPECT_EQ(Probe::destroyed, 1);
}

TEST(ObjectBases, QueryInterfaceFindsOnlyImplementedInterfaces) {
  Probe::destroyed = 0;
  IntfPtr<IProbe> p(create<Probe>());
  IntfPtr<IProbe> again;
  IntfPtr<IOther> other;
  EXPECT_EQ(p->QueryInterface(again), S_OK);
  // A successful query adds a reference of its own, so both pointers must be reset before the
  // object dies.
  EXPECT_EQ(again, p);
  EXPECT_EQ(p->QueryInterface(other), E_NOINTERFACE);
  EXPECT_FALSE(other);
  again.reset();
  p.reset();
  EXPECT_EQ(Probe::destroyed, 1);
}

TEST(ObjectBases, ReferencesSharedAcrossThreadsDestroyOnce) {
  Probe::destroyed = 0;
  IntfPtr<IProbe> p(create<Probe>());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([copy = p] {
      for (int i = 0; i < 2000; ++i) {
        IntfPtr<IProbe> local = copy;
        local.reset();
      }
    });
  // Each worker's copy was made on this thread before this reset, so the count cannot reach zero
  // early; whoever lets go last destroys the object.
  p.reset();
  for (auto& t : threads) t.join();
  EXPECT_EQ(Probe::destroyed, 1);
}
