/*
 * Replaces the global operator new and delete with versions built on malloc and free, adding every
 * requested size to one atomic total that AllocatedBytes reads.
 */
#include "tests/foundation/alloc_counter.h"
#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<uint64_t> gAllocated{0};

void* Allocate(std::size_t size) {
  // Counted before the allocation, so a request that fails adds to the total too.
  gAllocated.fetch_add(size, std::memory_order_relaxed);
  // malloc may return null for size 0, which would look like exhausted memory, so one byte is
  // requested instead.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
}  // namespace

uint64_t qrtest::AllocatedBytes() { return gAllocated.load(std::memory_order_relaxed); }

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& t) noexcept { return operator new(size, t); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
