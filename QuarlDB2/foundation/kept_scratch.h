// Scratch memory that outlives the call needing it: a bulk operation takes
// the buffers the slot kept from the previous one and gives them back when
// done, so a run of copies or builds maps and faults its megabytes once
// instead of each time.
//
// Invariants:
//   1. Take hands out the largest value kept (or an empty value) and leaves
//      its place empty: operations at once each get their own buffers, those
//      beyond what is kept fresh ones.  Only Take and Give hold the slot's
//      mutex, and never while calling out.
//   2. What stays resident between operations is bounded: at most count
//      values, of at most the slot's limit together, sizes as the callers
//      count them.  A value larger than the limit is freed there and then;
//      otherwise the smallest values go first, and of equal ones the one
//      kept stays.
//   3. The contents kept are unspecified: a taker uses the capacity, never
//      the bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace qr {

template <class T>
class TqrKeptScratch {
 public:
  // count: how many values are kept at most (operations that run together,
  // such as one builder per index of a table).
  explicit TqrKeptScratch(size_t limitBytes, size_t count = 1)
      : limit_(limitBytes), count_(std::max<size_t>(count, 1)) {
    // Give then never allocates.
    kept_.reserve(count_);
  }
  TqrKeptScratch(const TqrKeptScratch&) = delete;
  TqrKeptScratch& operator=(const TqrKeptScratch&) = delete;

  T Take() {
    std::lock_guard<std::mutex> g(mutex_);
    if (kept_.empty()) return T{};
    // Kept in ascending size: the largest is last.
    T out = std::move(kept_.back().Value);
    kept_.pop_back();
    return out;
  }

  // bytes: what value holds (its capacity), as the owner measures it.
  void Give(T value, size_t bytes) {
    if (bytes == 0 || bytes > limit_) return;
    std::vector<T> dropped;
    {
      std::lock_guard<std::mutex> g(mutex_);
      // Before the values of its size: of equal ones, the one kept stays.
      size_t at = 0;
      while (at < kept_.size() && kept_[at].Bytes < bytes) ++at;
      if (kept_.size() == count_) {
        if (at == 0) return;
        dropped.push_back(std::move(kept_.front().Value));
        kept_.erase(kept_.begin());
        --at;
      }
      kept_.insert(kept_.begin() + static_cast<std::ptrdiff_t>(at), Entry{std::move(value), bytes});
      size_t total = 0;
      for (const Entry& e : kept_) total += e.Bytes;
      while (total > limit_) {
        total -= kept_.front().Bytes;
        dropped.push_back(std::move(kept_.front().Value));
        kept_.erase(kept_.begin());
      }
    }
    // What was dropped (the smallest values) is freed here, outside the mutex.
  }

  // Bytes of every value kept.
  size_t KeptBytes() const {
    std::lock_guard<std::mutex> g(mutex_);
    size_t total = 0;
    for (const Entry& e : kept_) total += e.Bytes;
    return total;
  }

 private:
  struct Entry {
    T Value;
    size_t Bytes;
  };
  const size_t limit_;
  const size_t count_;
  mutable std::mutex mutex_;
  std::vector<Entry> kept_;  // ascending by Bytes
};

// A kept value, taken for one operation and given back on every exit.  Its
// bytes are its Bytes() where it has one, else its size().
template <class T>
class TqrBorrowedScratch {
 public:
  explicit TqrBorrowedScratch(TqrKeptScratch<T>& slot) : slot_(slot), value_(slot.Take()) {}
  ~TqrBorrowedScratch() {
    size_t bytes;
    if constexpr (requires(const T& v) { v.Bytes(); })
      bytes = value_.Bytes();
    else
      bytes = value_.size();
    slot_.Give(std::move(value_), bytes);
  }
  TqrBorrowedScratch(const TqrBorrowedScratch&) = delete;
  TqrBorrowedScratch& operator=(const TqrBorrowedScratch&) = delete;
  T& Value() { return value_; }

 private:
  TqrKeptScratch<T>& slot_;
  T value_;
};

}  // namespace qr
