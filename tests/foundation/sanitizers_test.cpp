#include "foundation/sanitizers.h"
#include "foundation/qrllMemoryManager.h"
#include "foundation/qrllMemoryManagerImpl.h"
#include <cstdlib>
#include <string_view>
#include <gtest/gtest.h>
#if QR_ASAN
#include <sanitizer/lsan_interface.h>
#endif

using namespace qr;

namespace {

// What the build was configured with is what the engine's files see, under
// either compiler: pool poisoning and the leak checker's view into engine
// blocks depend on it.
TEST(SanitizerBuild, TheFilesSeeTheConfiguredSanitizer) {
  const std::string_view configured = QR_TEST_SANITIZE;
  EXPECT_EQ(QR_ASAN == 1, configured.find("address") != std::string_view::npos) << configured;
  EXPECT_EQ(QR_TSAN == 1, configured.find("thread") != std::string_view::npos) << configured;
}

#if QR_ASAN
// Heap blocks that only engine memory points to (a small item, a large
// block) are reachable, not leaks.
TEST(SanitizerBuild, HeapBlocksHeldOnlyByEngineBlocksAreNotLeaks) {
  const TqrMemoryOperations saved = qrSetMemoryOperations(qrBuildOperations());
  auto** item = static_cast<void**>(qrAllocMem(sizeof(void*)));
  auto** large = static_cast<void**>(qrAllocMem(size_t{1} << 20));
  *item = std::malloc(24);
  *large = std::malloc(24);
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
  std::free(*item);
  std::free(*large);
  qrFreeMem(item);
  qrFreeMem(large);
  qrSetMemoryOperations(saved);
}
#endif

}  // namespace
