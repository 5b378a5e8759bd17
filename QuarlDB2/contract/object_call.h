// The operation frame of the engine contract's objects: every public
// operation of a session, database, transaction context, cursor, statement,
// task preparation or in-memory engine object runs in qrObjectCall:
//   1. the thread's deadline from the object's time-out (set, armed so that
//      only a wait reads the clock, or left alone);
//   2. the session lock, held by a SessionLockGuard for the whole call: a
//      second thread inside the session is refused at once
//      (`qrErrIllegalReentry` (8455)), a failed session with
//      `qrErrInvalidHandle` (9990);
//   3. the extender notice before (a non-zero answer refuses the call);
//   4. the work, handed the SessionLockHeld token when it takes one;
//   5. the notice after, when the work succeeded;
//   6. exceptions to result codes through the object's HandleException.
// What differs between object kinds is written once, as a shape type below:
// which deadline, whether the lock's refusals leave as codes or as
// exceptions, whether the after notice's answer is the call's, whether the
// work's exceptions become codes.
//
// Owns nothing: the guard borrows the object's lock for its scope.
// Invariants:
//   1. Only this module calls TqrSimpleLock::Acquire and Release; every
//      other hold of a session lock is a SessionLockGuard.
//   2. A SessionLockHeld cannot be copied, and is made only here: by the
//      frame, by a guard that holds the lock, by qrSessionLockHeldHere after
//      checking that the calling thread owns the lock, by qrObjectBeingMade
//      and qrObjectGoing for an object's own set-up and clean-up, and by
//      qrTaskObjectsHeld for a task's thread.  The inner operations that
//      need the session to themselves take it as their first parameter, so
//      a call from outside a frame does not compile.
//   3. The guard gives the lock back on every path, exceptions included; a
//      failed release never leaves the destructor.
//   4. A thread running a background task's work (inside a TaskWorkScope)
//      never enters its own session's lock afresh: that lock's last leave
//      runs the session's clean-up or deferred release, which frees the task
//      and the objects its work still uses.  Such an entry fails a
//      consistency check and holds nothing.
#pragma once

#include "contract/server_object.h"
#include "contract/simple_lock.h"
#include "foundation/thread_deadline.h"
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

namespace qr {

class SessionLockGuard;

// The caller has the object's session to itself (see invariant 2).  Passed
// by reference; it proves nothing once the frame that made it has returned.
class SessionLockHeld {
 public:
  SessionLockHeld(const SessionLockHeld&) = delete;
  SessionLockHeld& operator=(const SessionLockHeld&) = delete;

 private:
  SessionLockHeld() = default;
  friend class SessionLockGuard;
  friend SessionLockHeld qrSessionLockHeldHere(const TqrAbstractTimeoutObject& object);
  friend SessionLockHeld qrTaskObjectsHeld();
  friend SessionLockHeld qrObjectGoing(const TqrAbstractServerObject& object);
  friend SessionLockHeld qrObjectBeingMade(const TqrAbstractServerObject& object);
};

// Holds a session lock for its scope (null: an object without a session
// lock, nothing to hold).  Movable, so that a task can hold its session from
// its start to the end of its work on its own thread.
class SessionLockGuard {
 public:
  // Enters the lock; its refusals (`qrErrIllegalReentry` (8455),
  // `qrErrInvalidHandle` (9990)) leave as exceptions and hold nothing.
  explicit SessionLockGuard(TqrSimpleLock* lock);
  SessionLockGuard(SessionLockGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
  SessionLockGuard& operator=(SessionLockGuard&&) = delete;
  SessionLockGuard(const SessionLockGuard&) = delete;
  SessionLockGuard& operator=(const SessionLockGuard&) = delete;
  ~SessionLockGuard();

  // Gives the lock back now (once; the destructor then does nothing).  The last leave of a session may run a
  // deferred release that frees the objects of the session.
  void GiveBack() noexcept;
  const SessionLockHeld& Held() const { return held_; }

 private:
  TqrSimpleLock* lock_;
  SessionLockHeld held_;
};

// Marks the calling thread, for the scope, as running the work of a
// background task of the session whose lock is `own` (invariant 4).  A task
// that entered its session before the scope (and so owns the lock) nests
// freely; its own last leave is then the last thing its work does.
class TaskWorkScope {
 public:
  explicit TaskWorkScope(const TqrSimpleLock* own);
  ~TaskWorkScope();
  TaskWorkScope(const TaskWorkScope&) = delete;
  TaskWorkScope& operator=(const TaskWorkScope&) = delete;

 private:
  const TqrSimpleLock* previous_;
};

// The token for engine code that runs inside another object's frame of the
// same session (a cursor made while its database's call holds the lock):
// fails a consistency check when the object has a session lock that the
// calling thread does not own.
[[nodiscard]] SessionLockHeld qrSessionLockHeldHere(const TqrAbstractTimeoutObject& object);
// The token of a background task's thread for the objects handed to it (its
// own database and cursors, which nobody else reaches while it runs); the
// session lock is not held.
[[nodiscard]] SessionLockHeld qrTaskObjectsHeld();
// The token for an object's own set-up while it is being made: nobody has
// been handed it yet.  Fails a consistency check on an object that is being
// destroyed already.
[[nodiscard]] SessionLockHeld qrObjectBeingMade(const TqrAbstractServerObject& object);
// The token for an object's own clean-up while it is being destroyed: its
// handle is stale, so no call reaches it any more.  Fails a consistency
// check on an object that is not being destroyed.
[[nodiscard]] SessionLockHeld qrObjectGoing(const TqrAbstractServerObject& object);

// --- shapes ---------------------------------------------------------------

enum class TqrCallDeadline : uint8_t {
  Set,    // qrSetThreadTimeout from the object's time-out
  Armed,  // qrArmThreadTimeout: read from the clock only if something waits
  None,   // the caller's deadline stays
};

// Cursors: armed deadline; the lock's refusals are codes, as every failure
// of a cursor is; no notices of the frame (the record notices are the
// operations' own).
struct TqrCursorCallShape {
  static constexpr TqrCallDeadline Deadline = TqrCallDeadline::Armed;
  static constexpr bool TakesSessionLock = true;
  static constexpr bool RefusalAsCode = true;
  static constexpr bool AfterNoticeAnswers = false;
  static constexpr bool ExceptionsToCodes = true;
};
// A cursor setting that only stores a value: no deadline of its own.
struct TqrCursorSettingShape : TqrCursorCallShape {
  static constexpr TqrCallDeadline Deadline = TqrCallDeadline::None;
};
// Sessions, databases and transaction contexts, and the preparation of a
// database's maintenance task: the lock's refusals leave as exceptions, as
// the contract's own operations let them; the after notice only informs.
struct TqrSessionCallShape {
  static constexpr TqrCallDeadline Deadline = TqrCallDeadline::Set;
  static constexpr bool TakesSessionLock = true;
  static constexpr bool RefusalAsCode = false;
  static constexpr bool AfterNoticeAnswers = false;
  static constexpr bool ExceptionsToCodes = true;
};
// A session's operations on what the engine shares (aliases, folders, the
// engine list): no session lock.
struct TqrSessionEngineCallShape : TqrSessionCallShape {
  static constexpr bool TakesSessionLock = false;
};
// Statements: the inner operation's own exceptions pass to the caller.
struct TqrStatementCallShape : TqrSessionCallShape {
  static constexpr bool ExceptionsToCodes = false;
};
// The public option operations of an object with a time-out: no deadline,
// and everything passes as the inherited option operations raise it.
struct TqrOptionCallShape : TqrStatementCallShape {
  static constexpr TqrCallDeadline Deadline = TqrCallDeadline::None;
};
// The in-memory engine: a refusing after notice is the call's answer too.
struct TqrMemoryCallShape : TqrSessionCallShape {
  static constexpr bool AfterNoticeAnswers = true;
};
// The in-memory engine's own operations (aliases, the engine list): no
// session lock, the engine object has none.
struct TqrMemoryEngineCallShape : TqrMemoryCallShape {
  static constexpr bool TakesSessionLock = false;
};

inline constexpr TqrCursorCallShape qrCursorCall{};
inline constexpr TqrCursorSettingShape qrCursorSetting{};
inline constexpr TqrSessionCallShape qrSessionCall{};
inline constexpr TqrSessionEngineCallShape qrSessionEngineCall{};
inline constexpr TqrStatementCallShape qrStatementCall{};
inline constexpr TqrOptionCallShape qrOptionCall{};
inline constexpr TqrMemoryCallShape qrMemoryCall{};
inline constexpr TqrMemoryEngineCallShape qrMemoryEngineCall{};

// The notice of a call: action (-1 none) and its arguments.
struct TqrCallNotice {
  int Action = -1;
  TqrNotifyArgs Args = {};
};

namespace object_call_detail {

struct NoSerialisation {
  explicit NoSerialisation(TqrAbstractTimeoutObject&) {}
};

template <class Shape>
void StartDeadline(TqrAbstractTimeoutObject& object) {
  if constexpr (Shape::Deadline == TqrCallDeadline::Set) qrSetThreadTimeout(object.GetTimeout());
  else if constexpr (Shape::Deadline == TqrCallDeadline::Armed) qrArmThreadTimeout(object.GetTimeout());
}

}  // namespace object_call_detail

// Runs work in the frame of `object` shaped by Shape (see the top of this
// file).  Serialise is a guard made from the object and held around the
// notices and the work, inside the session lock (the in-memory engine's
// engine-wide padlock).  Answers the work's code, a refusing notice's, or
// the code of a failure.
template <class Shape, class Serialise = object_call_detail::NoSerialisation, class F>
[[nodiscard]] int32_t qrObjectCall(TqrAbstractTimeoutObject& object, const Shape&, TqrCallNotice notice, F&& work) {
  constexpr bool wantsToken = std::is_invocable_v<F&, const SessionLockHeld&>;
  static_assert(Shape::TakesSessionLock || !wantsToken, "a frame without the session lock hands out no token");
  object_call_detail::StartDeadline<Shape>(object);
  std::optional<SessionLockGuard> guard;
  if constexpr (Shape::TakesSessionLock) {
    if constexpr (Shape::RefusalAsCode) {
      try {
        guard.emplace(object.GetSessionLock());
      } catch (...) {
        return object.HandleCurrentException();
      }
    } else {
      guard.emplace(object.GetSessionLock());
    }
  }
  auto body = [&]() -> int32_t {
    Serialise serialise(object);
    const auto action = static_cast<uint8_t>(notice.Action);
    int32_t r = notice.Action >= 0 ? object.NotifyExtenders(action, true, notice.Args) : 0;
    if (r != 0) return r;
    if constexpr (wantsToken) r = work(guard->Held());
    else r = work();
    if (r == 0 && notice.Action >= 0) {
      const int32_t after = object.NotifyExtenders(action, false, notice.Args);
      if constexpr (Shape::AfterNoticeAnswers) r = after;
    }
    return r;
  };
  if constexpr (Shape::ExceptionsToCodes) {
    try {
      return body();
    } catch (...) {
      return object.HandleCurrentException();
    }
  } else {
    return body();
  }
}

}  // namespace qr
