// An engine's start chooses the process's allocator: the heap unless the
// setting or QR_MM says the engine's table.
#include "foundation/qrllMemoryManagerImpl.h"
#include "foundation/qrmmItemManager.h"
#include "memory_engine/memory_engine.h"
#include <cstdlib>
#include <gtest/gtest.h>

using namespace qr;
using namespace qr::memory_engine;

namespace {

// Starts an engine, then answers whether a new block comes from the engine's
// table (the block is kept so the caller frees it after later switches).
bool StartEngineAndAllocate(void*& block) {
  qrOwned<TqrMemoryServerEngine> engine{create<TqrMemoryServerEngine>()};
  block = qrAllocMem(100);
  return mm::qrItemOwns(block);
}

TEST(EngineStart, ChoosesTheHeapUnlessTheSettingOrEnvironmentSaysEngine) {
  ::unsetenv("QR_MM");
  void* blocks[3] = {};
  EXPECT_FALSE(StartEngineAndAllocate(blocks[0])) << "the heap by default";
  qrMemoryManagerSetting = TqrMemoryManagerChoice::Engine;
  ::setenv("QR_MM", "heap", 1);
  EXPECT_FALSE(StartEngineAndAllocate(blocks[1])) << "QR_MM=heap overrides the setting";
  ::unsetenv("QR_MM");
  EXPECT_TRUE(StartEngineAndAllocate(blocks[2])) << "the setting";
  qrMemoryManagerSetting = TqrMemoryManagerChoice::Heap;
  for (void* b : blocks) qrFreeMem(b);  // each goes back to the allocator that made it
}

}  // namespace
