// Small stand-ins the contract uses for foundation services that are being
// built at the same time: the re-entrant padlock with lazy creation, the
// per-thread callback slot and the current date-time.
//
// Each stand-in keeps the shape of the foundation service it replaces, so the
// switch to the real one touches only this file.  Nothing here is public API.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/platform_exceptions.h"

#include "foundation/consistency_check.h"

namespace qr::contract_detail {

// Re-entrant lock owned by one object.
class Padlock {
 public:
  void Lock() { m_.lock(); }
  void Unlock() { m_.unlock(); }

  // Creates the padlock in `slot` on first use (one winner when threads race)
  // and locks it.  The slot's owner frees it.
  static Padlock* LazyLock(std::atomic<Padlock*>& slot) {
    Padlock* p = slot.load(std::memory_order_acquire);
    if (!p) {
      Padlock* fresh = new Padlock;
      if (slot.compare_exchange_strong(p, fresh, std::memory_order_acq_rel)) {
        p = fresh;
      } else {
        delete fresh;
      }
    }
    p->Lock();
    return p;
  }

 private:
  std::recursive_mutex m_;
};

// Holds a padlock for a scope; a null padlock is not locked.
class PadlockScope {
 public:
  explicit PadlockScope(Padlock* p) : p_(p) {
    if (p_) p_->Lock();
  }
  // Adopts a padlock that is already locked (LazyLock).
  struct Adopt {};
  PadlockScope(Padlock* p, Adopt) : p_(p) {}
  ~PadlockScope() {
    if (p_) p_->Unlock();
  }
  PadlockScope(const PadlockScope&) = delete;
  PadlockScope& operator=(const PadlockScope&) = delete;

 private:
  Padlock* p_;
};

// The current local date-time as the platform's TDateTime (days since
// 1899-12-30).
double NowDateTime();

// The per-thread callback slot through which a transport hears that a long
// request is still being worked on.
using ThreadCallback = void (*)(void* object);
void SetThreadCallback(ThreadCallback routine, void* object);
void ClearThreadCallback();
void CallThreadCallback();

}  // namespace qr::contract_detail
