// The locks and events of the storage modules.
//
// Padlocks are re-entrant mutexes; a manual-reset event stays set until it
// is reset and releases every waiter while set.  Kept in one place so that the
// storage modules move to the foundation's padlocks and events in one step.
#pragma once

#include <condition_variable>
#include <mutex>

namespace qr {

using StoragePadlock = std::recursive_mutex;
using StoragePadlockGuard = std::lock_guard<std::recursive_mutex>;

class ManualResetEvent {
 public:
  explicit ManualResetEvent(bool initiallySet) : set_(initiallySet) {}
  // Notifies under the lock: a waiter that then frees the event cannot do so
  // while Set still touches it.
  void Set() {
    std::lock_guard<std::mutex> g(lock_);
    set_ = true;
    cv_.notify_all();
  }
  void Reset() {
    std::lock_guard<std::mutex> g(lock_);
    set_ = false;
  }
  void Wait() {
    std::unique_lock<std::mutex> g(lock_);
    cv_.wait(g, [this] { return set_; });
  }
  bool IsSet() {
    std::lock_guard<std::mutex> g(lock_);
    return set_;
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  bool set_;
};

}  // namespace qr
