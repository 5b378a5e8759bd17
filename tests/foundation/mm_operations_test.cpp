/*
 * Exercises the engine's memory operations table through the public allocation routines, then the
 * process-wide machinery behind it: attach counting, the clean-up thread, the shared-memory name
 * that publishes one table per process, and the hook library that wraps the table's entries. The
 * installed table and the clean-up thread are state shared by the whole process, so the two
 * fixtures save them before a test and restore them after it. The switch to the engine is not
 * undone, so tests that run after it work on the engine's table.
 */
#include "foundation/platform_exceptions.h"
#include "foundation/qrllMemoryManager.h"
#include "foundation/qrllMemoryManagerImpl.h"
#include "foundation/qrmmMappingManager.h"
#include <atomic>
#include <chrono>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <gtest/gtest.h>

using namespace qr;

namespace {

TEST(EngineMemory, MappingNameSpellsTheProcessIdLowByteFirst) {
  EXPECT_EQ(qrMemoryMappingName(0x00000ABC), "__QuarlMM4__BC0A0000");
  EXPECT_EQ(qrMemoryMappingName(0x00001234), "__QuarlMM4__34120000");
  EXPECT_EQ(qrMemoryMappingName(0xDEADBEEF), "__QuarlMM4__EFBEADDE");
}

// Installs the engine's table for one test and puts the previous one back.
struct EngineTable : ::testing::Test {
  TqrMemoryOperations saved{};
  void SetUp() override { saved = qrSetMemoryOperations(qrBuildOperations()); }
  void TearDown() override { qrSetMemoryOperations(saved); }
};

TEST_F(EngineTable, AllocationRoutinesRunOnTheEngineTable) {
  // Other allocations may be live already, so both counts below are checked as differences from
  // this baseline.
  const size_t before = qrGetHeapStatus().TotalAllocated;
  char* p = static_cast<char*>(qrAllocMem(100));
  EXPECT_EQ(qrGetHeapStatus().TotalAllocated, before + 128) << "counted at its item size";
  // Four bytes include the terminator, so the string comparison after the resize stays within
  // copied data.
  std::memcpy(p, "abc", 4);
  qrReallocMem(p, 5000);
  EXPECT_STREQ(p, "abc");
  qrFreeMemAndNil(p);
  EXPECT_EQ(qrGetHeapStatus().TotalAllocated, before);

  int onStack = 0;
  EXPECT_THROW(qrFreeMem(&onStack), EInvalidPointer);
  void* q = qrAllocMem(40);
  qrFreeMem(q);
  // q still holds the freed address here, and the two resize checks below rely on that same stale
  // value.
  EXPECT_THROW(qrFreeMem(q), EInvalidPointer) << "double free";
  void* foreign = &onStack;
  EXPECT_THROW(qrReallocMem(foreign, 10), EInvalidPointer) << "not the engine's";
  EXPECT_THROW(qrReallocMem(q, 10), EInvalidPointer) << "freed";
  EXPECT_THROW(qrReallocMem(q, 100000), EInvalidPointer) << "freed, resized to a large block";

  EXPECT_EQ(qrGetPool(16), 516u);
  void* item = qrPoolAlloc(qrGetPool(16));
  qrPoolFreeAndNil(qrGetPool(16), item);

  for (int c = 0; c < qrBlockPoolClassCount; ++c) {
    void* b = qrBlockPoolAlloc(qrBlockPools[c]);
    // The alignment doubles with each class: 4096 for class 0, 8192 for class 1, 16384 for class
    // 2.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % (4096u << c), 0u);
    qrBlockPoolFreeAndNil(qrBlockPools[c], b);
    TqrChunkHandle h = qrChunkAlloc(c);
    // A chunk's handle is its address as an integer, so mapping yields the same value and
    // unmapping takes it back.
    EXPECT_EQ(qrChunkMap(h), reinterpret_cast<void*>(h));
    qrChunkUnmap(h, reinterpret_cast<void*>(h));
    qrChunkFree(h);
    EXPECT_THROW(qrChunkFree(h), EInvalidPointer);
  }
  EXPECT_FALSE(qrPhysicalMemoryAvailable);
  const unsigned char* z = static_cast<const unsigned char*>(qrZeroRegion);
  // The OR is 0 only when both the first and the last byte of the region are 0.
  EXPECT_EQ(z[0] | z[qrZeroRegionSize - 1], 0);
  EXPECT_THROW(qrAllocMem(size_t{1} << 40), EOutOfMemory);
}

TEST(EngineMemory, AttachAndDetachAreCountedAndTheLastDetachShutsDown) {
  const TqrMemoryOperations& t = qrBuildOperations();
  const int32_t users = qrEngineMemoryUsers();  // 1 when the suite runs on the engine
  // The thread is expected to run as soon as the table has been obtained, even while the user
  // count is still 0.
  EXPECT_TRUE(qrCleanupThreadState().Running);
  t.Attach();
  t.Attach();
  EXPECT_EQ(qrEngineMemoryUsers(), users + 2);
  t.Detach();
  EXPECT_TRUE(qrCleanupThreadState().Running);
  t.Detach();
  EXPECT_EQ(qrEngineMemoryUsers(), users);
  // With no earlier user the count goes 0, 2, 1, 0 and the last detach ends the thread; with one
  // it goes 1, 3, 2, 1 and the thread must survive.
  EXPECT_EQ(qrCleanupThreadState().Running, users > 0);
}

// Blocks, chunks and items made before the switch go back to the heap table,
// and block-pool handles copied before it keep working.  (Switches this
// process; with QR_MM=engine it was switched already.)
TEST(EngineMemory, WhatWasMadeBeforeTheSwitchGoesBackToItsTable) {
  const TqrBlockPoolHandle handle = qrBlockPools[0];
  void* block = qrBlockPoolAlloc(handle);
  const TqrChunkHandle chunk = qrChunkAlloc(1);
  void* item = qrAllocMem(50);
  qrSelectMemoryManager(TqrMemoryManagerChoice::Engine);
  void* later = qrBlockPoolAlloc(handle);
  // The old handle now draws from the engine's arena, so allocation follows the table in force and
  // not the one the handle was copied under.
  EXPECT_TRUE(mm::qrInArena(later));
  void* engineItem = qrAllocMem(50);
  EXPECT_TRUE(mm::qrInArena(engineItem));
  qrFreeMem(engineItem);
  // One handle frees a block from before the switch and then one from after it, so the owner has
  // to be found from the block itself.
  qrBlockPoolFreeRaw(handle, block);
  qrBlockPoolFreeRaw(handle, later);
  qrChunkFree(chunk);
  qrFreeMem(item);
  EXPECT_THROW(qrBlockPoolFreeRaw(handle, later), EInvalidPointer) << "freed twice";
}

void AlwaysFails(int64_t) { throw std::runtime_error("clean-up step failed"); }

// Stops a clean-up thread that runs for the engine's table and restarts it
// afterwards, so each test starts its own.
struct CleanupThread : ::testing::Test {
  bool wasRunning = false;
  void SetUp() override {
    wasRunning = qrCleanupThreadState().Running;
    // Without this stop, a thread already started for the engine would mix its ticks and errors
    // into the counts a test checks.
    detail::qrStopCleanupThread();
  }
  void TearDown() override {
    // Stopping comes first, so that hook and tick length are reset while no thread uses them and a
    // restarted thread does not meet the failing hook.
    detail::qrStopCleanupThread();
    detail::qrSetCleanupTickHook(nullptr);
    detail::qrSetCleanupTickMs(500);
    if (wasRunning) detail::qrStartCleanupThread();
  }
};

TEST_F(CleanupThread, EndsAfterTheEleventhFailure) {
  detail::qrSetCleanupTickMs(2);
  detail::qrSetCleanupTickHook(AlwaysFails);
  detail::qrStartCleanupThread();
  // The deadline turns a thread that never ends into a failed check instead of a hang; eleven
  // ticks of 2 ms need only a small part of it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!qrCleanupThreadState().Done && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const TqrCleanupThreadState s = qrCleanupThreadState();
  EXPECT_TRUE(s.Done);
  // Equal counts show that each tick failed once: ten failures are survived and the eleventh ends
  // the thread.
  EXPECT_EQ(s.Errors, 11);
  EXPECT_EQ(s.Ticks, 11);
}

TEST_F(CleanupThread, StopsWithinASecond) {
  detail::qrStartCleanupThread();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto start = std::chrono::steady_clock::now();
  detail::qrStopCleanupThread();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_TRUE(qrCleanupThreadState().Done);
  EXPECT_FALSE(qrCleanupThreadState().Running);
}

}  // namespace

namespace {

// ---- one table per process

const TqrMemoryOperations* MustNotBuild() {
  // Stands in as the builder where a table is already published. The failure is recorded without
  // leaving the function, so a return value is still needed.
  ADD_FAILURE() << "built a second table";
  return nullptr;
}

TEST(EngineMemory, ASecondCopyInTheProcessJoinsThePublishedTable) {
  // Start has to come before the sharing call, which must find a published table under this
  // process's name; the stop at the end balances it.
  const TqrMemoryOperations& t = qrMemoryManagerStart();
  // Preset to the opposite of the expected result, so the check below proves that the call wrote
  // it.
  bool created = true;
  const TqrMemoryOperations* joined =
      detail::qrShareOperations(qrMemoryMappingName(static_cast<uint32_t>(::getpid())), MustNotBuild, created, nullptr);
  EXPECT_FALSE(created);
  ASSERT_EQ(joined, &t);
  void* p = t.Allocate(100);
  EXPECT_EQ(joined->Free(p), 0) << "a block of one copy is freed by the other";
  qrMemoryManagerStop();
}

// What a process that died while (or after) publishing leaves under a name.
struct LeftBehind {
  const char* what;
  // 0 stands for a process that died after creating the name but before giving it a size.
  size_t size;
  uint32_t ready;
  // Tells processes apart: the first case is marked ready, yet it must be replaced because its
  // start value belongs to another process.
  uint64_t processStart;
};

// Only the address of this table is compared; its entries stay empty and are not called.
TqrMemoryOperations gFreshTable{};
const TqrMemoryOperations* BuildFresh() { return &gFreshTable; }

TEST(EngineMemory, ANameLeftBehindByAnotherProcessIsReplaced) {
  const LeftBehind cases[] = {{"published by another process", 1024, 1, 12345},
                              {"never sized", 0, 0, 0},
                              {"never published", 1024, 0, 0}};
  for (const LeftBehind& c : cases) {
    const std::string name = "__QuarlMM4__test" + std::to_string(::getpid());
    const std::string path = "/" + name;
    // O_EXCL makes the call fail if the name exists, so the leftover under test is the one built
    // here.
    int fd = ::shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0) << c.what;
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(c.size)), 0);
    // Mapping zero bytes is an error, so the case that was never sized leaves the area unwritten.
    if (c.size) {
      auto* area = static_cast<uint64_t*>(::mmap(nullptr, c.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
      ASSERT_NE(area, MAP_FAILED);
      // The area is read as 64-bit words: the ready mark, the table's address, then the process
      // start.
      area[0] = c.ready;
      area[1] = 0xDEAD0000;  // a table address in the other process
      area[2] = c.processStart;
      ::munmap(area, c.size);
    }
    ::close(fd);
    bool created = false;
    int kept = -1;
    EXPECT_EQ(detail::qrShareOperations(name, BuildFresh, created, &kept), &gFreshTable) << c.what;
    EXPECT_TRUE(created) << c.what;
    bool again = true;
    // The replacement must itself be published, so a second call finds it without building.
    EXPECT_EQ(detail::qrShareOperations(name, MustNotBuild, again, nullptr), &gFreshTable) << c.what;
    EXPECT_FALSE(again);
    ::close(kept);
    ::shm_unlink(path.c_str());
  }
}

// ---- the instrumentation library

TEST(MemoryHooks, OnlyALibraryWithEveryEntryPointIsUsed) {
  TqrMemoryHooks hooks{};
  EXPECT_FALSE(detail::qrLoadMemoryHooks(QR_TEST_HOOK_INCOMPLETE, hooks));
  EXPECT_FALSE(detail::qrLoadMemoryHooks("/nonexistent/lib_QuarlMM4Hook.so", hooks));
  EXPECT_TRUE(detail::qrLoadMemoryHooks(QR_TEST_HOOK_COMPLETE, hooks));
  EXPECT_NE(hooks.BeforeMemoryPoolDispose, nullptr);

  // The builder's search ends with the path in the environment.
  ASSERT_EQ(::setenv("QuarlMM4Hook", QR_TEST_HOOK_INCOMPLETE, 1), 0);
  EXPECT_FALSE(detail::qrFindMemoryHooks(hooks));
  ASSERT_EQ(::setenv("QuarlMM4Hook", QR_TEST_HOOK_COMPLETE, 1), 0);
  EXPECT_TRUE(detail::qrFindMemoryHooks(hooks));
  ::unsetenv("QuarlMM4Hook");
}

TEST(MemoryHooks, ACompleteLibraryCountsTheCallsAroundTheEngineEntries) {
  TqrMemoryHooks hooks{};
  ASSERT_TRUE(detail::qrLoadMemoryHooks(QR_TEST_HOOK_COMPLETE, hooks));
  // RTLD_NOLOAD gives a handle only if the library is already loaded, so the counters read here
  // belong to the copy the hooks call. It also adds a reference, which dlclose drops.
  void* lib = ::dlopen(QR_TEST_HOOK_COMPLETE, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr);
  auto* calls = static_cast<std::atomic<int64_t>*>(::dlsym(lib, "HookCalls"));
  ASSERT_NE(calls, nullptr);
  // The counters live as long as the library stays loaded, so calls from earlier use must be
  // cleared.
  for (int i = 0; i < qrMemoryHookCount; ++i) calls[i] = 0;

  const TqrMemoryOperations t = detail::qrWrapOperations(qrBuildOperations(), hooks);
  const TqrMemoryOperations saved = qrSetMemoryOperations(t);
  char* p = static_cast<char*>(qrAllocMem(100));
  qrReallocMem(p, 300);
  qrFreeMem(p);
  const TqrPoolHandle pool = qrGetPool(48);
  void* item = qrPoolAlloc(pool);
  qrPoolFree(pool, item);
  void* block = qrBlockPoolAlloc(qrBlockPools[0]);
  qrBlockPoolFreeRaw(qrBlockPools[0], block);
  // The item was freed above, so its size is 0. This call and the next two go straight to the
  // wrapped table so that their hooks are counted too.
  EXPECT_EQ(t.GetAllocSize(item), 0u);
  EXPECT_EQ(t.BlockPoolPhysicalAlloc(0), nullptr);
  EXPECT_FALSE(t.BlockPoolPhysicalDispose(0, nullptr));
  qrSetMemoryOperations(saved);

  // The two "large" entry points are looked up, never called; disposing of
  // nil is not reported.
  const int64_t expected[qrMemoryHookCount] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 1, 0, 1, 1, 1};
  // Slots are matched by index, so the expected counts must keep the order of qrMemoryHookNames.
  for (int i = 0; i < qrMemoryHookCount; ++i) EXPECT_EQ(calls[i].load(), expected[i]) << qrMemoryHookNames[i];
  ::dlclose(lib);
}

}  // namespace
