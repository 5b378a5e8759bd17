// Helpers the contract's modules share among themselves; not public API.
#pragma once

#include "foundation/consistency_check.h"
#include "foundation/qrllMemoryManager.h"
#include "foundation/qrllSync.h"
#include <atomic>

namespace qr::contract_detail {

// The current local date-time as the platform's TDateTime (days since
// 1899-12-30).
double NowDateTime();

// Frees an owned object from a destructor, where nothing may be raised.
template <class T>
void FreeQuietly(T*& object) noexcept {
  try {
    qrFreeAndNil(object);
  } catch (...) {
  }
}

// Creates the padlock in `slot` on first use and holds it for a scope.
class LazyPadlockGuard {
 public:
  LazyPadlockGuard(std::atomic<TqrPadlock*>& slot, TqrLockLevel level) {
    TqrPadlock::LazyLock(slot, level);
    padlock_ = slot.load(std::memory_order_acquire);
  }
  ~LazyPadlockGuard() { padlock_->Unlock(); }
  LazyPadlockGuard(const LazyPadlockGuard&) = delete;
  LazyPadlockGuard& operator=(const LazyPadlockGuard&) = delete;

 private:
  TqrPadlock* padlock_;
};

}  // namespace qr::contract_detail
