#include "contract/object_call.h"
#include "foundation/consistency_check.h"
#include "foundation/qrllExceptions.h"
#include "foundation/thread_id.h"

namespace qr {

namespace {
// The session lock of the task whose work the thread runs, or null.
thread_local const TqrSimpleLock* taskWorkLock = nullptr;
}  // namespace

TaskWorkScope::TaskWorkScope(const TqrSimpleLock* own) : previous_(std::exchange(taskWorkLock, own)) {}

TaskWorkScope::~TaskWorkScope() { taskWorkLock = previous_; }

SessionLockGuard::SessionLockGuard(TqrSimpleLock* lock) : lock_(lock) {
  if (!lock_) return;
  if (lock_ == taskWorkLock && lock_->GetOwnerThreadId() != CurrentThreadId()) {
    qrAssertionFailed("object_call", __LINE__, "A task's work entered its own session");
  }
  lock_->Acquire();
}

SessionLockGuard::~SessionLockGuard() { GiveBack(); }

void SessionLockGuard::GiveBack() noexcept {
  TqrSimpleLock* lock = std::exchange(lock_, nullptr);
  if (!lock) return;
  try {
    lock->Release();
  } catch (...) {
    // Only a thread that is not the owner is refused, and a guard is its
    // owner's: the code is kept as the pending error, nothing more to do.
    (void)qrConvertException();
  }
}

SessionLockHeld qrSessionLockHeldHere(const TqrAbstractTimeoutObject& object) {
  const TqrSimpleLock* lock = object.GetSessionLock();
  if (lock && lock->GetOwnerThreadId() != CurrentThreadId())
    qrAssertionFailed("object_call", __LINE__, "Session lock not held by the calling thread");
  return SessionLockHeld();
}

SessionLockHeld qrTaskObjectsHeld() { return SessionLockHeld(); }

SessionLockHeld qrObjectBeingMade(const TqrAbstractServerObject& object) {
  if (object.GetDestroying()) qrAssertionFailed("object_call", __LINE__, "Object is being destroyed");
  return SessionLockHeld();
}

SessionLockHeld qrObjectGoing(const TqrAbstractServerObject& object) {
  if (!object.GetDestroying()) qrAssertionFailed("object_call", __LINE__, "Object is not being destroyed");
  return SessionLockHeld();
}

}  // namespace qr
