// Wire handles: 32-bit ids naming server-side objects of one kind.
//
// A handle is never an address: it is looked up in this table, so a stale,
// foreign or made-up handle is refused without touching any object.  Ids
// come from a counter that starts at a random value per process and table;
// 0 and 0xFFFFFFFF are never issued, nor an id still in use, so a handle is
// not issued again before 2^32 others have been.
//
// Lookups run under the read side of the table's lock and return a counted
// reference; removal runs under the write side, so no lookup can hand out an
// object whose release has begun.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

namespace qr {

uint32_t qrRandomHandleSeed();

template <class T>
class TqrHandleTable {
 public:
  TqrHandleTable() : next_(qrRandomHandleSeed()) {}

  uint32_t Add(std::shared_ptr<T> object) {
    std::unique_lock<std::shared_mutex> l(lock_);
    for (;;) {
      uint32_t id = next_++;
      if (id == 0 || id == 0xFFFFFFFFu || items_.count(id) != 0) continue;
      items_.emplace(id, std::move(object));
      return id;
    }
  }
  // The object, or null for 0, 0xFFFFFFFF and ids not in the table.
  std::shared_ptr<T> Find(uint32_t id) const {
    std::shared_lock<std::shared_mutex> l(lock_);
    auto it = items_.find(id);
    return it == items_.end() ? nullptr : it->second;
  }
  // The object removed, or null when it was not there (only one caller gets it).
  std::shared_ptr<T> Remove(uint32_t id) {
    std::unique_lock<std::shared_mutex> l(lock_);
    auto it = items_.find(id);
    if (it == items_.end()) return nullptr;
    std::shared_ptr<T> o = std::move(it->second);
    items_.erase(it);
    return o;
  }
  size_t Count() const {
    std::shared_lock<std::shared_mutex> l(lock_);
    return items_.size();
  }
  std::vector<std::shared_ptr<T>> Snapshot() const {
    std::shared_lock<std::shared_mutex> l(lock_);
    std::vector<std::shared_ptr<T>> out;
    out.reserve(items_.size());
    for (auto& [id, o] : items_) out.push_back(o);
    return out;
  }
  // Tests: the next id the counter tries.
  void SetNextForTest(uint32_t next) {
    std::unique_lock<std::shared_mutex> l(lock_);
    next_ = next;
  }

 private:
  mutable std::shared_mutex lock_;
  std::unordered_map<uint32_t, std::shared_ptr<T>> items_;
  uint32_t next_;
};

}  // namespace qr
