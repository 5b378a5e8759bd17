// Runs the whole suite on the allocator that QR_MM chooses (heap unless it
// says "engine"), so every foundation test also checks the engine's table.
#include "foundation/qrllMemoryManagerImpl.h"
#include <gtest/gtest.h>

namespace {

struct MemoryManagerChoice : ::testing::Environment {
  void SetUp() override { qr::qrSelectMemoryManager(); }
};

[[maybe_unused]] ::testing::Environment* const gChoice = ::testing::AddGlobalTestEnvironment(new MemoryManagerChoice);

}  // namespace
