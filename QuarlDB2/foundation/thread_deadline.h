// Per-thread request deadlines.
//
// Every engine entry sets the calling thread's deadline from the object's
// time-out; long loops of the storage, the server engine and the SQL engine
// call qrCheckTimeout, which raises `qrErrTimeout` (15461) once the deadline
// is reached (or the thread's session failed), calls the transport's
// per-thread callback at most about once a second, and lowers the thread's
// priority when a statement's priority-reduction time has passed.
//
// Owns: one time-out record per thread (thread-local, zero when the thread
// starts) and the tick source.  It sits in the foundation so that the table
// engines check deadlines without linking the engine contract; the contract
// joins it to the session lock (contract/qrsrTimeoutHandling.h).
// Invariants:
//   - ticks are milliseconds of a 64-bit monotonic clock that never wraps;
//     qrNoDeadline (all bits set) is the explicit "no deadline" and never
//     expires; a deadline of 0 (never set) counts as expired;
//   - while a time-out scope is open (scope count >= 1) a plain
//     qrSetThreadTimeout keeps the deadline the outermost caller set;
//   - an armed time-out (qrArmThreadTimeout) becomes the deadline the first
//     time anything reads or checks it, measured from then: a call that
//     never waits nor checks never reads the clock;
//   - the record is touched only by its own thread, except the session-failed
//     flag, which the session lock sets from other threads.
#pragma once

#include <atomic>
#include <cstdint>

namespace qr {

// The deadline value that never expires.
constexpr uint64_t qrNoDeadline = UINT64_MAX;
// Time-outs of 0 ms mean "no deadline".
constexpr uint32_t qrNoTimeout = 0;
// Saved priority meaning "nothing saved".
constexpr int32_t qrNoSavedPriority = INT32_MIN;

// The calling thread's time-out record.
struct TqrThreadTimeoutRecord {
  uint64_t Deadline = 0;
  // Set while Deadline still waits for its start (ArmedMs from the first look).
  bool DeadlineArmed = false;
  uint32_t ArmedMs = 0;
  int32_t ScopeCount = 0;
  uint64_t LastCallbackTick = 0;
  // Set by the session lock while this thread owns a lock whose session failed.
  std::atomic<bool> SessionFailed{false};
  int32_t ReductionCount = 0;
  bool ReductionPending = false;
  uint64_t ReductionTime = 0;
  int32_t SavedPriority = 0;
  int32_t ReducedPriority = 0;
};

// The current tick: milliseconds of the monotonic clock (or of the installed
// source).
uint64_t qrTickCount64();
// Replaces the tick source (tests drive a fake clock); null restores the
// monotonic clock.  Answers the previous source.
using TqrTickSource = uint64_t (*)();
TqrTickSource qrSetTickSource(TqrTickSource source);

// The calling thread's record (tests and the session lock read it).
TqrThreadTimeoutRecord& qrGetThreadTimeoutRecord();

// Sets the calling thread's deadline to now + ms (ms 0: no deadline) when
// `force` is set or no time-out scope is open; otherwise changes nothing.
void qrSetThreadTimeout(uint32_t ms, bool force = false);
// As qrSetThreadTimeout without `force`, for the per-call frame of hot
// operations: the clock is read when the deadline is first needed, which
// comes before anything waits or checks a time-out.
inline void qrArmThreadTimeout(uint32_t ms);
// Raises EqrServerException `qrErrTimeout` (15461) when the deadline is
// reached, fewer than 10 ms are left, no deadline was ever set, or the
// thread's session failed.
void qrCheckTimeout();
// 0: no deadline (or never set); 1: expired or session failed; otherwise the
// milliseconds left.
uint32_t qrGetRemainingTimeout();
// The low 32 bits of the deadline (0xFFFFFFFF for no deadline).
uint32_t qrGetThreadDeadline();
// The whole deadline, to compare with qrTickCount64.
uint64_t qrGetThreadDeadline64();

void qrEnterTimeoutScope();
// Fails the consistency check when the scope count drops below 0.
void qrLeaveTimeoutScope();

// A priority-reduction scope: when `ms` (neither 0 nor 0xFFFFFFFF) pass
// inside the outermost scope, the next time-out check gives the thread the
// normal priority; the outermost end gives back the priority it had.
void qrBeginPriorityReduction(uint32_t ms);
void qrEndPriorityReduction();

// The address of the calling thread's session-failed flag.
std::atomic<bool>* qrGetThreadFailedFlag();

namespace detail {
extern constinit thread_local TqrThreadTimeoutRecord tlsTimeoutRecord;
}

inline void qrArmThreadTimeout(uint32_t ms) {
  TqrThreadTimeoutRecord& r = detail::tlsTimeoutRecord;
  if (r.ScopeCount >= 1) return;
  if (ms == qrNoTimeout) {
    r.Deadline = qrNoDeadline;
    r.DeadlineArmed = false;
    return;
  }
  r.ArmedMs = ms;
  r.DeadlineArmed = true;
}

}  // namespace qr
