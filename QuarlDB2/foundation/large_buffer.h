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
//      std::bad_alloc.  A TqrLargeVector default-initialises what it grows
//      by: a resize ahead of a fill leaves plain bytes as they are instead
//      of clearing (and faulting in) the buffer once before the fill.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace qr {

constexpr size_t qrLargeBufferThreshold = size_t{1} << 21;

void* qrLargeBufferAlloc(size_t bytes);
void qrLargeBufferFree(void* p, size_t bytes) noexcept;

// Faults in the whole pages of [p, p + bytes) with one call, ahead of a fill
// that writes them all: in a virtual machine each first touch of a page
// otherwise costs an exit to the host, several times the zeroing it asks
// for.  A hint, for mapped buffers only; spans under 256 KiB are left to
// fault as they are touched.
void qrLargeBufferPrefault(void* p, size_t bytes) noexcept;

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
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  friend bool operator==(const TqrLargeBufferAllocator&, const TqrLargeBufferAllocator&) { return true; }
};

template <class T>
using TqrLargeVector = std::vector<T, TqrLargeBufferAllocator<T>>;

// Resizes v to n, what it grows by faulted in at once (qrLargeBufferPrefault).
template <class T>
void qrResizePrefaulted(TqrLargeVector<T>& v, size_t n) {
  const size_t old = v.size();
  v.resize(n);
  if (n > old) qrLargeBufferPrefault(v.data() + old, (n - old) * sizeof(T));
}

// Reserves room for n elements; new room is faulted in at once.
template <class T>
void qrReservePrefaulted(TqrLargeVector<T>& v, size_t n) {
  const size_t before = v.capacity();
  v.reserve(n);
  if (v.capacity() != before) qrLargeBufferPrefault(v.data() + v.size(), (v.capacity() - v.size()) * sizeof(T));
}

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
