// Scratch memory that outlives the call needing it: a bulk operation takes
// the buffers the slot kept from the previous one and gives them back when
// done, so a run of copies or builds maps and faults its megabytes once
// instead of each time.
//
// Invariants:
//   1. Take hands out what was kept (or an empty value) and leaves the slot
//      empty: two operations at once each get their own buffers, the second
//      a fresh one.  Only Take and Give hold the slot's mutex, and never
//      while calling out.
//   2. Give keeps a value only when its size, as the caller counts it, is at
//      most the slot's limit, so what stays resident between operations is
//      bounded; a larger value is freed there and then.  When the slot is
//      already full the larger of the two stays.
//   3. The contents kept are unspecified: a taker uses the capacity, never
//      the bytes.
#pragma once

#include <cstddef>
#include <mutex>
#include <utility>

namespace qr {

template <class T>
class TqrKeptScratch {
 public:
  explicit TqrKeptScratch(size_t limitBytes) : limit_(limitBytes) {}
  TqrKeptScratch(const TqrKeptScratch&) = delete;
  TqrKeptScratch& operator=(const TqrKeptScratch&) = delete;

  T Take() {
    std::lock_guard<std::mutex> g(mutex_);
    T out = std::move(kept_);
    kept_ = T{};
    keptBytes_ = 0;
    return out;
  }

  // bytes: what value holds (its capacity), as the owner measures it.
  void Give(T value, size_t bytes) {
    if (bytes == 0 || bytes > limit_) return;
    T dropped;
    {
      std::lock_guard<std::mutex> g(mutex_);
      if (bytes <= keptBytes_) return;
      dropped = std::exchange(kept_, std::move(value));
      keptBytes_ = bytes;
    }
    // dropped (the smaller value) is freed here, outside the mutex.
  }

  size_t KeptBytes() const {
    std::lock_guard<std::mutex> g(mutex_);
    return keptBytes_;
  }

 private:
  const size_t limit_;
  mutable std::mutex mutex_;
  T kept_{};
  size_t keptBytes_ = 0;
};

}  // namespace qr
