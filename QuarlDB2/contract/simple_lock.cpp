#include "contract/simple_lock.h"
#include "contract/contract_internal.h"
#include "foundation/qrllExceptions.h"
#include "foundation/thread_id.h"
#include <chrono>

namespace qr {

void qrTimeoutScopeHookInert() {}
std::atomic<bool>* qrThreadFailedFlagHookInert() { return nullptr; }

std::atomic<void (*)()> qrEnterTimeoutScopeHook{&qrTimeoutScopeHookInert};
std::atomic<void (*)()> qrLeaveTimeoutScopeHook{&qrTimeoutScopeHookInert};
std::atomic<std::atomic<bool>* (*)()> qrGetThreadFailedFlagHook{&qrThreadFailedFlagHookInert};

TqrSimpleLock::TqrSimpleLock(TqrCleanupCallback cleanup) : cleanup_(std::move(cleanup)) {}

TqrSimpleLock::~TqrSimpleLock() { SignalCleanupDone(); }

void TqrSimpleLock::BeforeDestruction() {
  QR_CHECK(owner_.load(std::memory_order_acquire) == 0, "qrsdServerEngine");
}

void TqrSimpleLock::Acquire() {
  const uint32_t me = CurrentThreadId();
  // Only the owner stores its own id and changes the nesting: a nested entry
  // needs no atomic read-modify-write.
  if (owner_.load(std::memory_order_relaxed) == me) {
    if (failed_.load(std::memory_order_acquire)) throw EqrBaseException(qrErrInvalidHandle);
    const int32_t n = nesting_.load(std::memory_order_relaxed);
    QR_CHECK(n > 0, "qrsdServerEngine");
    nesting_.store(n + 1, std::memory_order_relaxed);
    return;
  }
  if (failed_.load(std::memory_order_acquire)) throw EqrBaseException(qrErrInvalidHandle);
  uint32_t held = 0;
  // Sequentially consistent: it pairs with attention_ below against a
  // SetFailed or DeferUntilLastLeave that stores attention_ and then reads owner_.
  if (!owner_.compare_exchange_strong(held, me)) throw EqrBaseException(qrErrIllegalReentry);
  if (nesting_.load(std::memory_order_relaxed) != 0) {
    owner_.store(0, std::memory_order_release);
    QR_CHECK(false, "qrsdServerEngine");
  }
  nesting_.store(1, std::memory_order_relaxed);

  std::atomic<bool>* flag = qrGetThreadFailedFlagHook.load(std::memory_order_acquire)();
  if (attention_.load()) {
    EnterGuarded(flag);
    return;
  }
  // The flag is cleared before it is published: a SetFailed that finds it
  // published sets it after, one that comes earlier is seen in failed_.  It
  // is nearly always clear already, and a store would be a locked exchange.
  if (flag && flag->load(std::memory_order_relaxed)) flag->store(false);
  ownerFailedFlag_.store(flag);
  if (failed_.load()) {
    if (flag) flag->store(true);
    Release();
    throw EqrBaseException(qrErrInvalidHandle);
  }
}

void TqrSimpleLock::EnterGuarded(std::atomic<bool>* flag) {
  bool failedNow;
  {
    std::lock_guard<std::mutex> g(guard_);
    ownerFailedFlag_.store(flag);
    failedNow = failed_.load(std::memory_order_acquire);
    if (flag) flag->store(failedNow, std::memory_order_release);
  }
  if (failedNow) {
    // Leave again before refusing: the caller will not release what it was
    // refused, and a clean-up waiting for the last leave must not be stranded.
    Release();
    throw EqrBaseException(qrErrInvalidHandle);
  }
}

void TqrSimpleLock::Release() {
  const uint32_t me = CurrentThreadId();
  if (owner_.load(std::memory_order_relaxed) != me) throw EqrBaseException(qrErrIllegalReentry);
  const int32_t n = nesting_.load(std::memory_order_relaxed) - 1;
  nesting_.store(n, std::memory_order_relaxed);
  if (n != 0) return;

  if (!attention_.load()) {
    // Nothing failed, nothing waits: leave without the guard.  The flag
    // belongs to the thread, not to this session: a thread that leaves must
    // not carry a failure into its next request.  A SetFailed that still
    // read the flag before this store has set attention_ already, which the
    // check after the compare-exchange sees.
    std::atomic<bool>* flag = ownerFailedFlag_.load(std::memory_order_relaxed);
    ownerFailedFlag_.store(nullptr, std::memory_order_relaxed);
    if (flag && flag->load(std::memory_order_relaxed)) flag->store(false);
    uint32_t held = me;
    if (!owner_.compare_exchange_strong(held, 0)) throw EqrBaseException(qrErrIllegalReentry);
    // A SetFailed or DeferUntilLastLeave that came meanwhile set attention_
    // first; it finished under the guard, and what it stored is taken here.
    if (!attention_.load()) return;
    bool run = false;
    std::function<void()> deferred;
    {
      std::lock_guard<std::mutex> g(guard_);
      if (flag) flag->store(false);
      // A failure that found this thread still inside is settled as at any
      // last leave.
      if (settleAtLeave_) run = SettleAtLastLeave();
      if (!run) {
        deferred.swap(deferred_);
        SettleAttention();
      }
    }
    if (run) {
      RunCleanup();
      std::lock_guard<std::mutex> g(guard_);
      deferred.swap(deferred_);
    }
    if (deferred) deferred();
    return;
  }

  // The last leave: one pass under the guard unless a clean-up has to run
  // first (outside it, as it may call back into the session).
  bool run = false;
  std::function<void()> deferred;
  {
    std::lock_guard<std::mutex> g(guard_);
    if (std::atomic<bool>* flag = ownerFailedFlag_.exchange(nullptr)) flag->store(false, std::memory_order_release);
    run = SettleAtLastLeave();
    if (!run) {
      uint32_t held = me;
      if (!owner_.compare_exchange_strong(held, 0, std::memory_order_acq_rel))
        throw EqrBaseException(qrErrIllegalReentry);
      deferred.swap(deferred_);
      SettleAttention();
    }
  }
  if (run) {
    RunCleanup();
    std::lock_guard<std::mutex> g(guard_);
    uint32_t held = me;
    if (!owner_.compare_exchange_strong(held, 0, std::memory_order_acq_rel)) throw EqrBaseException(qrErrIllegalReentry);
    deferred.swap(deferred_);
  }
  // Last statement: the deferred release may free this lock.
  if (deferred) deferred();
}

bool TqrSimpleLock::SettleAtLastLeave() {
  settleAtLeave_ = false;
  if (!cleanupRequested_) {
    failed_.store(false, std::memory_order_release);
    return false;
  }
  if (cleanupDone_) return false;
  cleanupDone_ = true;
  return true;
}

void TqrSimpleLock::SetFailed(bool withCleanup, bool wait) {
  bool run = false;
  {
    std::lock_guard<std::mutex> g(guard_);
    attention_.store(true);
    if (withCleanup) cleanupRequested_ = true;
    if (!failed_.load(std::memory_order_acquire)) {
      failed_.store(true);
      if (std::atomic<bool>* flag = ownerFailedFlag_.load()) flag->store(true, std::memory_order_release);
    }
    // Also when the lock had failed before without clean-up: a clean-up that
    // is asked for must run once nobody is inside, or the waiter would wait
    // in vain and the session's objects would outlive it.  The owner's id
    // tells: it is stored before, and cleared after, the entry and leave
    // read attention_ (set above).
    if (owner_.load() != 0) {
      settleAtLeave_ = true;
    } else if (cleanupRequested_ && !cleanupDone_) {
      cleanupDone_ = true;
      run = true;
    }
  }
  if (run) RunCleanup();
  // A caller inside the lock would wait for its own last leave.
  if (withCleanup && wait && owner_.load(std::memory_order_acquire) != CurrentThreadId())
    WaitCleanupDone(GetCleanupWaitMs());
}

void TqrSimpleLock::RunCleanup() {
  try {
    if (cleanup_) cleanup_(this);
  } catch (...) {
  }
  // Waiters go on even when the clean-up stopped half-way.
  SignalCleanupDone();
}

void TqrSimpleLock::SignalCleanupDone() {
  std::lock_guard<std::mutex> g(doneMutex_);
  doneSignalled_ = true;
  doneCv_.notify_all();
}

bool TqrSimpleLock::WaitCleanupDone(uint32_t ms) {
  std::unique_lock<std::mutex> g(doneMutex_);
  return doneCv_.wait_for(g, std::chrono::milliseconds(ms), [this] { return doneSignalled_; });
}

bool TqrSimpleLock::DeferUntilLastLeave(std::function<void()> release) {
  std::lock_guard<std::mutex> g(guard_);
  // Set before the owner is read: a last leave without the guard that
  // follows sees it and takes what is stored here.
  attention_.store(true);
  if (owner_.load() == 0) return false;
  deferred_ = std::move(release);
  return true;
}

bool TqrSimpleLock::GetCleanupDone() const {
  std::lock_guard<std::mutex> g(guard_);
  return cleanupDone_;
}

bool TqrSimpleLock::GetCleanupRequested() const {
  std::lock_guard<std::mutex> g(guard_);
  return cleanupRequested_;
}

}  // namespace qr
