/*
 * Switches the session lock's three hooks between the thread-deadline routines and inert defaults.
 */
#include "contract/qrsrTimeoutHandling.h"
#include "contract/simple_lock.h"

namespace qr {

void qrStartTimeoutHandling() {
  qrEnterTimeoutScopeHook.store(&qrEnterTimeoutScope, std::memory_order_release);
  qrLeaveTimeoutScopeHook.store(&qrLeaveTimeoutScope, std::memory_order_release);
  qrGetThreadFailedFlagHook.store(&qrGetThreadFailedFlag, std::memory_order_release);
}

void qrStopTimeoutHandling() {
  // The hooks go back to inert functions, not to null, so a later call through them still has a
  // target.
  qrEnterTimeoutScopeHook.store(&qrTimeoutScopeHookInert, std::memory_order_release);
  qrLeaveTimeoutScopeHook.store(&qrTimeoutScopeHookInert, std::memory_order_release);
  qrGetThreadFailedFlagHook.store(&qrThreadFailedFlagHookInert, std::memory_order_release);
}

}  // namespace qr
