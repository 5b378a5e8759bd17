/*
 * Keeps each thread's deadline, scope count and priority reduction in one thread-local record and
 * measures them against a replaceable tick source. An armed time-out becomes a deadline in Settled
 * or qrCheckTimeout, whichever looks first. Scopes and reductions count their nesting, so each
 * begin needs its end on the same thread.
 */
#include "foundation/thread_deadline.h"
#include "foundation/consistency_check.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include "foundation/qrllSync.h"
#include "foundation/thread_priority.h"
#include <time.h>

namespace qr {

namespace detail {
constinit thread_local TqrThreadTimeoutRecord tlsTimeoutRecord;
}

namespace {

constexpr uint64_t kCallbackIntervalMs = 1000;
constexpr uint64_t kMinimumLeftMs = 10;

uint64_t MonotonicTicks() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

std::atomic<TqrTickSource> gTickSource{&MonotonicTicks};

// An armed time-out starts now: `now` is the tick when the caller read it.
void SettleArmed(TqrThreadTimeoutRecord& r, uint64_t now) {
  r.DeadlineArmed = false;
  r.Deadline = now + r.ArmedMs;
}

TqrThreadTimeoutRecord& Settled() {
  TqrThreadTimeoutRecord& r = detail::tlsTimeoutRecord;
  if (r.DeadlineArmed) SettleArmed(r, qrTickCount64());
  return r;
}

void CheckPendingReduction(TqrThreadTimeoutRecord& r, uint64_t now) {
  if (r.ReductionPending && r.ReductionTime < now) {
    r.ReductionPending = false;
    // The priority is saved at the moment it is lowered, which tells qrEndPriorityReduction that
    // there is something to restore. Clearing the pending flag makes this happen once per
    // outermost scope.
    r.SavedPriority = qrGetCurrentThreadPriority();
    qrSetCurrentThreadPriority(r.ReducedPriority);
  }
}

}  // namespace

uint64_t qrTickCount64() { return gTickSource.load(std::memory_order_acquire)(); }

TqrTickSource qrSetTickSource(TqrTickSource source) {
  return gTickSource.exchange(source ? source : &MonotonicTicks, std::memory_order_acq_rel);
}

TqrThreadTimeoutRecord& qrGetThreadTimeoutRecord() { return Settled(); }

void qrSetThreadTimeout(uint32_t ms, bool force) {
  TqrThreadTimeoutRecord& r = detail::tlsTimeoutRecord;
  if (!force && r.ScopeCount >= 1) return;
  // A time-out still armed would otherwise overwrite this deadline at the next look.
  r.DeadlineArmed = false;
  r.Deadline = ms == qrNoTimeout ? qrNoDeadline : qrTickCount64() + ms;
}

void qrCheckTimeout() {
  TqrThreadTimeoutRecord& r = detail::tlsTimeoutRecord;
  uint64_t now = qrTickCount64();
  if (r.DeadlineArmed) SettleArmed(r, now);
  // With the last callback at 5000, tick 6000 does not call and 6001 does. The tick is read again
  // afterwards, so the callback's own duration does not shorten the interval.
  if (r.LastCallbackTick + kCallbackIntervalMs < now) {
    qrCallThreadCallback();
    r.LastCallbackTick = qrTickCount64();
  } else if (r.LastCallbackTick > now) {
    // Reached when the tick source has gone back; without this, callbacks would cease until it
    // caught up.
    r.LastCallbackTick = now;
  }
  // The first comparison guards the unsigned subtraction, which would wrap for a deadline already
  // past. A deadline of 1000 passes at tick 990, with 10 left, and expires at 991.
  bool expired = r.Deadline != qrNoDeadline && (r.Deadline < now || r.Deadline - now < kMinimumLeftMs);
  if (r.SessionFailed.load(std::memory_order_acquire) || expired) throw EqrServerException(qrErrTimeout);
  CheckPendingReduction(r, now);
}

// Applies no 10 ms margin: with 5 ms left it answers 5, while qrCheckTimeout already raises.
uint32_t qrGetRemainingTimeout() {
  TqrThreadTimeoutRecord& r = Settled();
  if (r.SessionFailed.load(std::memory_order_acquire)) return 1;
  if (r.Deadline == qrNoDeadline || r.Deadline == 0) return 0;
  uint64_t now = qrTickCount64();
  // A deadline reached exactly is expired: 0 would read as "no deadline".
  if (r.Deadline <= now) return 1;
  uint64_t left = r.Deadline - now;
  uint32_t result = left > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(left);
  if (result > 1) CheckPendingReduction(r, now);
  return result;
}

uint32_t qrGetThreadDeadline() { return static_cast<uint32_t>(Settled().Deadline); }

uint64_t qrGetThreadDeadline64() { return Settled().Deadline; }

// The scope keeps the deadline the outermost caller set: an armed one starts
// here at the latest.
void qrEnterTimeoutScope() { ++Settled().ScopeCount; }

void qrLeaveTimeoutScope() {
  TqrThreadTimeoutRecord& r = detail::tlsTimeoutRecord;
  --r.ScopeCount;
  if (r.ScopeCount < 0) {
    // Put back before the check fails, so the record does not stay negative.
    r.ScopeCount = 0;
    QR_CHECK(false, "qrsrTimeoutHandling");
  }
}

void qrBeginPriorityReduction(uint32_t ms) {
  TqrThreadTimeoutRecord& r = detail::tlsTimeoutRecord;
  // A nested call only counts; its `ms` is ignored.
  if (++r.ReductionCount != 1) return;
  r.SavedPriority = qrNoSavedPriority;
  if (ms != 0 && ms != UINT32_MAX) {
    r.ReductionPending = true;
    r.ReductionTime = qrTickCount64() + ms;
  } else {
    r.ReductionPending = false;
    r.ReductionTime = 0;
    r.ReducedPriority = 0;
  }
}

void qrEndPriorityReduction() {
  TqrThreadTimeoutRecord& r = detail::tlsTimeoutRecord;
  if (--r.ReductionCount > 0) return;
  // A reduction still pending never lowered the priority, so nothing is restored.
  if (!r.ReductionPending && r.SavedPriority != qrNoSavedPriority) qrSetCurrentThreadPriority(r.SavedPriority);
  r.ReductionCount = 0;
  r.ReductionPending = false;
  r.ReductionTime = 0;
  r.SavedPriority = qrNoSavedPriority;
  r.ReducedPriority = 0;
}

// The flag lives in thread-local storage, so the pointer must not be used after its thread ends.
std::atomic<bool>* qrGetThreadFailedFlag() { return &detail::tlsTimeoutRecord.SessionFailed; }

}  // namespace qr
