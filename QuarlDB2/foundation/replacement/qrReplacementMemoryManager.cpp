// Global operator new and delete on the engine's memory table.
//
// Linked into a program, this switches the program's allocations to the
// process's engine table while the program's static objects are made.
// Blocks made before the switch (by earlier initialisers, or by the run-time
// itself) were the heap's and stay the heap's: delete tells the two apart by
// address (the engine's slot arena and its large-block directory), so each
// block goes back to the allocator that made it.  Over-aligned requests stay
// on the heap.
#include "foundation/qrllMemoryManagerImpl.h"
#include "foundation/qrmmItemManager.h"
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

std::atomic<const qr::TqrMemoryOperations*> gTable{nullptr};

void* Allocate(size_t size) {
  if (size == 0) size = 1;
  const qr::TqrMemoryOperations* t = gTable.load(std::memory_order_acquire);
  return t ? t->Allocate(size) : std::malloc(size);
}

void* AllocateAligned(size_t size, std::align_val_t align) {
  const size_t a = static_cast<size_t>(align);
  if (a <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) return Allocate(size);
  return std::aligned_alloc(a, (size + a - 1) / a * a);
}

void Release(void* p) noexcept {
  if (!p) return;
  const qr::TqrMemoryOperations* t = gTable.load(std::memory_order_acquire);
  // A block the engine refuses cannot be reported from a delete; it stays
  // allocated rather than corrupting anything.
  if (t && qr::mm::qrItemOwns(p))
    t->Free(p);
  else
    std::free(p);
}

template <class F>
void* OrThrow(F&& allocate) {
  for (;;) {
    if (void* p = allocate()) return p;
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

template <class F>
void* OrNull(F&& allocate) noexcept {
  try {
    return OrThrow(allocate);
  } catch (...) {
    return nullptr;
  }
}

struct Switch {
  Switch() { gTable.store(&qr::qrMemoryManagerStart(), std::memory_order_release); }
};
Switch gSwitch;

}  // namespace

void* operator new(size_t n) { return OrThrow([n] { return Allocate(n); }); }
void* operator new[](size_t n) { return OrThrow([n] { return Allocate(n); }); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return OrNull([n] { return Allocate(n); }); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return OrNull([n] { return Allocate(n); }); }
void* operator new(size_t n, std::align_val_t a) { return OrThrow([=] { return AllocateAligned(n, a); }); }
void* operator new[](size_t n, std::align_val_t a) { return OrThrow([=] { return AllocateAligned(n, a); }); }
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return OrNull([=] { return AllocateAligned(n, a); });
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return OrNull([=] { return AllocateAligned(n, a); });
}

void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { Release(p); }
