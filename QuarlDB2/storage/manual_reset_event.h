// A manual-reset event: it stays set until it is reset and releases every
// waiter while set (the foundation's events reset themselves).  A file's
// flush event is one: set except while the flush thread syncs that file.
#pragma once

#include <condition_variable>
#include <mutex>

namespace qr {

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
