// Lock-order and held-lock checks of debug and sanitizer builds.
//
// Each thread keeps a short stack of the ranked padlocks it holds (the lock
// table: foundation/lock_levels.h).  A padlock taken for the first time by a
// thread is checked against the top of that stack before the thread waits for
// it, then pushed; its last unlock takes it off.  Padlocks re-entered by their
// holder are neither checked nor pushed again.
//
// QR_LOCK_CHECKS (1 or 0) says whether TqrPadlock and qrAssertHeld check;
// the build sets it (CMake option QR_DEBUG_CHECKS: on for sanitizer and Debug
// builds), otherwise it follows NDEBUG and QR_SANITIZED (lock_levels.h).
// Release builds compile the checks out: a padlock then costs what it did
// without them.  The
// stack routines below are always there, so their own tests run in every
// build.
//
// Invariants:
//   1. The stack holds distinct padlocks in rising level order: strictly
//      rising, save that padlocks of a level ordered by address (the lock
//      table says which) follow each other in rising address order; and
//      save the padlocks taken inside an order frame, which rise from the
//      frame's start only (TqrLockOrderFrame).
//   2. Only the owning thread reads or changes its stack.
//   3. A thread holding more ranked padlocks than the stack has room for
//      (kHeldLockRoom) keeps counting them but checks only those recorded.
#pragma once

#include "foundation/consistency_check.h"
#include "foundation/lock_levels.h"
#include "foundation/qrllSync.h"
#include <cstddef>

namespace qr {

// A padlock taken out of order, or one not held where it must be.  Raised
// through the consistency-check mechanism: never aborts.
QR_DECLARE_EXCEPTION(ELockOrderError, EAssertionFailed);

// Nested statements (views, routines, sub-queries run per row) hold many
// ranked padlocks at once on one thread.
inline constexpr size_t kHeldLockRoom = 256;

// Raises ELockOrderError when `lock` (of `level`) may not be taken now: its
// level is not above the highest ranked padlock the thread holds.  Unranked
// levels always pass.
void qrCheckLockOrder(const void* lock, TqrLockLevel level);
// Records that the thread now holds `lock` (after qrCheckLockOrder passed).
void qrPushHeldLock(const void* lock, TqrLockLevel level);
// Forgets `lock` (its last unlock); releases in any order are allowed.
void qrPopHeldLock(const void* lock, TqrLockLevel level);
// Ranked padlocks the calling thread holds, and the highest level among them
// (Unranked when none).
size_t qrHeldLockCount();
TqrLockLevel qrHighestHeldLevel();

// A stretch of code that takes the padlocks of objects no other thread can
// reach yet (a table a task has just built, a database private to the
// operation that opened it) while it holds padlocks of their level or above:
// inside the frame, padlocks are ordered among themselves and against none
// the thread held when the frame began.  Each use says in a comment why no
// other thread can take the same padlocks the other way round.
class TqrLockOrderFrame {
 public:
  TqrLockOrderFrame();
  ~TqrLockOrderFrame();
  TqrLockOrderFrame(const TqrLockOrderFrame&) = delete;
  TqrLockOrderFrame& operator=(const TqrLockOrderFrame&) = delete;

 private:
  size_t savedBase_;
};

// Raises ELockOrderError "Padlock not held by the calling thread".
[[noreturn]] void qrPadlockNotHeld(const TqrPadlock& padlock);
// Raises ELockOrderError: a padlock of `level` or above is held.
[[noreturn]] void qrPadlockHeldFrom(TqrLockLevel level);

// Fails when the calling thread does not hold the padlock (checking builds
// only; nothing at all in release builds).
inline void qrAssertHeld(const TqrPadlock& padlock) {
  if constexpr (qrLockChecks) {
    if (!padlock.HeldByCurrentThread()) qrPadlockNotHeld(padlock);
  }
}
inline void qrAssertHeld(const TqrPadlock* padlock) { qrAssertHeld(*padlock); }

// Raises ELockOrderError "Padlock held by the calling thread".
[[noreturn]] void qrPadlockHeld(const TqrPadlock& padlock);
// Fails when the calling thread holds the padlock (checking builds only): for
// code that takes a lock ranked before it.
inline void qrAssertNotHeld(const TqrPadlock& padlock) {
  if constexpr (qrLockChecks) {
    if (padlock.HeldByCurrentThread()) qrPadlockHeld(padlock);
  }
}

// Fails when the calling thread holds a ranked padlock of `level` or above
// (checking builds only): for code that must not run under such a padlock,
// such as a sync that would make every thread waiting for it wait too.
inline void qrAssertNotHeldFrom(TqrLockLevel level) {
  if constexpr (qrLockChecks) {
    if (qrHeldLockCount() != 0 && qrHighestHeldLevel() >= level) qrPadlockHeldFrom(level);
  }
}

// Fails when the calling thread holds any ranked padlock (checking builds
// only).
inline void qrAssertNoPadlockHeld() {
  if constexpr (qrLockChecks) {
    if (qrHeldLockCount() != 0) qrPadlockHeldFrom(TqrLockLevel::Unranked);
  }
}

}  // namespace qr
