#include "foundation/platform_exceptions.h"
#include "foundation/qrllMemoryManager.h"
#include "foundation/qrllMemoryManagerImpl.h"
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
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
  const size_t before = qrGetHeapStatus().TotalAllocated;
  char* p = static_cast<char*>(qrAllocMem(100));
  EXPECT_EQ(qrGetHeapStatus().TotalAllocated, before + 128) << "counted at its item size";
  std::memcpy(p, "abc", 4);
  qrReallocMem(p, 5000);
  EXPECT_STREQ(p, "abc");
  qrFreeMemAndNil(p);
  EXPECT_EQ(qrGetHeapStatus().TotalAllocated, before);

  int onStack = 0;
  EXPECT_THROW(qrFreeMem(&onStack), EInvalidPointer);
  void* q = qrAllocMem(40);
  qrFreeMem(q);
  EXPECT_THROW(qrFreeMem(q), EInvalidPointer) << "double free";

  EXPECT_EQ(qrGetPool(16), 516u);
  void* item = qrPoolAlloc(qrGetPool(16));
  qrPoolFreeAndNil(qrGetPool(16), item);

  for (int c = 0; c < qrBlockPoolClassCount; ++c) {
    void* b = qrBlockPoolAlloc(qrBlockPools[c]);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % (4096u << c), 0u);
    qrBlockPoolFreeAndNil(qrBlockPools[c], b);
    TqrChunkHandle h = qrChunkAlloc(c);
    EXPECT_EQ(qrChunkMap(h), reinterpret_cast<void*>(h));
    qrChunkUnmap(h, reinterpret_cast<void*>(h));
    qrChunkFree(h);
    EXPECT_THROW(qrChunkFree(h), EInvalidPointer);
  }
  EXPECT_FALSE(qrPhysicalMemoryAvailable);
  const unsigned char* z = static_cast<const unsigned char*>(qrZeroRegion);
  EXPECT_EQ(z[0] | z[qrZeroRegionSize - 1], 0);
  EXPECT_THROW(qrAllocMem(size_t{1} << 40), EOutOfMemory);
}

TEST(EngineMemory, AttachAndDetachAreCountedAndTheLastDetachShutsDown) {
  const TqrMemoryOperations& t = qrBuildOperations();
  const int32_t users = qrEngineMemoryUsers();  // 1 when the suite runs on the engine
  EXPECT_TRUE(qrCleanupThreadState().Running);
  t.Attach();
  t.Attach();
  EXPECT_EQ(qrEngineMemoryUsers(), users + 2);
  t.Detach();
  EXPECT_TRUE(qrCleanupThreadState().Running);
  t.Detach();
  EXPECT_EQ(qrEngineMemoryUsers(), users);
  EXPECT_EQ(qrCleanupThreadState().Running, users > 0);
}

void AlwaysFails(int64_t) { throw std::runtime_error("clean-up step failed"); }

// Stops a clean-up thread that runs for the engine's table and restarts it
// afterwards, so each test starts its own.
struct CleanupThread : ::testing::Test {
  bool wasRunning = false;
  void SetUp() override {
    wasRunning = qrCleanupThreadState().Running;
    detail::qrStopCleanupThread();
  }
  void TearDown() override {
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
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!qrCleanupThreadState().Done && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const TqrCleanupThreadState s = qrCleanupThreadState();
  EXPECT_TRUE(s.Done);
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
