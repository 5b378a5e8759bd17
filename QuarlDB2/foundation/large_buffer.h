// Scratch arrays of megabytes (the key lists of a bulk index build, the runs
// of a table copy): mapped in 2 MiB pages where the system gives them, so
// the array faults once per 2 MiB as it is first written instead of once
// per 4 KiB.  A fault costs far more than the zeroing it does, above all in
// a virtual machine.
//
// Invariants:
//   1. Below qrLargeBufferThreshold bytes, and under the address sanitizer
//      whatever the size, the memory comes from operator new, so small
//      arrays cost no mapping and overflows are still reported.
//   2. A free is given the size of its allocation, as allocators are, and
//      takes the same way back.
//   3. Contents are undefined (zero when mapped); a failure raises
//      std::bad_alloc.
#pragma once

#include <cstddef>
#include <new>
#include <vector>

namespace qr {

constexpr size_t qrLargeBufferThreshold = size_t{1} << 21;

void* qrLargeBufferAlloc(size_t bytes);
void qrLargeBufferFree(void* p, size_t bytes) noexcept;

// A read-write mapping of `bytes` (a multiple of qrLargeBufferThreshold)
// starting on a 2 MiB boundary, asked for in large pages; null when the
// system refuses.  With noReserve no swap is set aside for it.  Unmapped
// with munmap.
void* qrMapLargePages(size_t bytes, bool noReserve);

template <class T>
struct TqrLargeBufferAllocator {
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  using value_type = T;
  TqrLargeBufferAllocator() = default;
  template <class U>
  TqrLargeBufferAllocator(const TqrLargeBufferAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(qrLargeBufferAlloc(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept { qrLargeBufferFree(p, n * sizeof(T)); }
  friend bool operator==(const TqrLargeBufferAllocator&, const TqrLargeBufferAllocator&) { return true; }
};

template <class T>
using TqrLargeVector = std::vector<T, TqrLargeBufferAllocator<T>>;

// Bytes of a large buffer, not cleared, freed with their owner.
class TqrLargeBytes {
 public:
  TqrLargeBytes() = default;
  explicit TqrLargeBytes(size_t bytes) : data_(static_cast<unsigned char*>(qrLargeBufferAlloc(bytes))), size_(bytes) {}
  TqrLargeBytes(TqrLargeBytes&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
  }
  TqrLargeBytes& operator=(TqrLargeBytes&& other) noexcept {
    if (this != &other) {
      Reset();
      data_ = other.data_;
      size_ = other.size_;
      other.data_ = nullptr;
      other.size_ = 0;
    }
    return *this;
  }
  TqrLargeBytes(const TqrLargeBytes&) = delete;
  TqrLargeBytes& operator=(const TqrLargeBytes&) = delete;
  ~TqrLargeBytes() { Reset(); }

  unsigned char* data() const { return data_; }
  size_t size() const { return size_; }
  void Reset() noexcept {
    if (data_) qrLargeBufferFree(data_, size_);
    data_ = nullptr;
    size_ = 0;
  }

 private:
  unsigned char* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace qr
