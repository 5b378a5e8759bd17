#include "foundation/large_buffer.h"
#include "foundation/sanitizers.h"
#include <cstdint>
#include <sys/mman.h>

namespace qr {

namespace {

#if QR_ASAN
constexpr bool kMapped = false;
#else
constexpr bool kMapped = true;
#endif

bool Mapped(size_t bytes) { return kMapped && bytes >= qrLargeBufferThreshold; }

constexpr uintptr_t kPage = 4096;
constexpr size_t kPrefaultAtLeast = size_t{256} << 10;

size_t Rounded(size_t bytes) { return (bytes + qrLargeBufferThreshold - 1) & ~(qrLargeBufferThreshold - 1); }

}  // namespace

void* qrMapAlignedRegion(size_t bytes, bool noReserve) {
  const size_t align = qrLargeBufferThreshold;
  if (bytes + align < bytes) return nullptr;
  // Mapped one alignment over, so that a start on a 2 MiB boundary lies
  // inside; the ends left over go back at once.
  const size_t span = bytes + align;
  const int flags = MAP_PRIVATE | MAP_ANONYMOUS | (noReserve ? MAP_NORESERVE : 0);
  void* p = mmap(nullptr, span, PROT_READ | PROT_WRITE, flags, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(p);
  const uintptr_t aligned = (start + align - 1) & ~(uintptr_t{align} - 1);
  if (aligned > start) munmap(p, aligned - start);
  if (start + span > aligned + bytes)
    munmap(reinterpret_cast<void*>(aligned + bytes), start + span - (aligned + bytes));
  return reinterpret_cast<void*>(aligned);
}

void* qrLargeBufferAlloc(size_t bytes) {
  if (!Mapped(bytes)) return ::operator new(bytes == 0 ? 1 : bytes);
  const size_t size = Rounded(bytes);
  if (size < bytes) throw std::bad_alloc();
  // The pages are not faulted in ahead: what an estimate asked for in
  // excess is never touched.
  void* p = qrMapAlignedRegion(size, false);
  if (!p) throw std::bad_alloc();
  return p;
}

void qrLargeBufferPrefault(void* p, size_t bytes) noexcept {
#ifdef MADV_POPULATE_WRITE
  if (!kMapped || bytes < kPrefaultAtLeast) return;
  const auto start = reinterpret_cast<uintptr_t>(p);
  const uintptr_t from = (start + kPage - 1) & ~(kPage - 1), to = (start + bytes) & ~(kPage - 1);
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)bytes;
#endif
}

void qrLargeBufferFree(void* p, size_t bytes) noexcept {
  if (!p) return;
  if (!Mapped(bytes)) {
    ::operator delete(p);
    return;
  }
  munmap(p, Rounded(bytes));
}

}  // namespace qr
