// Scratch arrays of megabytes (the key lists of a bulk index build, the runs
// of a table copy): mapped on their own, so that freeing one gives its pages
// back to the system at once instead of leaving them in the heap.
//
// No large (2 MiB) pages are asked for.  Where the host hands a virtual
// machine's freed memory back to itself in large blocks, a fresh large page
// is built by the host on first touch: 256 MiB touched in large pages took
// 4.1 s against 0.16 s in 4 KiB pages (62 against 1,600 MB/s), a cost each
// new process paid again; the few TLB misses that large pages save on a
// warm cache do not make up for it.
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
// starting on a 2 MiB boundary; null when the system refuses.  With
// noReserve no swap is set aside for it.  Unmapped with munmap.
void* qrMapAlignedRegion(size_t bytes, bool noReserve);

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
