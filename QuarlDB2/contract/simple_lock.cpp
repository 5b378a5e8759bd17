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
  if (failed_.load(std::memory_order_acquire)) throw EqrBaseException(qrErrInvalidHandle);
  const uint32_t me = CurrentThreadId();
  uint32_t held = 0;
  if (owner_.compare_exchange_strong(held, me, std::memory_order_acq_rel)) {
    if (nesting_.load(std::memory_order_acquire) != 0) {
      owner_.store(0, std::memory_order_release);
      QR_CHECK(false, "qrsdServerEngine");
    }
  } else if (held == me) {
    QR_CHECK(nesting_.load(std::memory_order_acquire) > 0, "qrsdServerEngine");
  } else {
    throw EqrBaseException(qrErrIllegalReentry);
  }
  if (nesting_.fetch_add(1, std::memory_order_acq_rel) + 1 != 1) return;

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
  if (owner_.load(std::memory_order_acquire) != me) throw EqrBaseException(qrErrIllegalReentry);
  if (nesting_.fetch_sub(1) - 1 != 0) return;

  if (!attention_.load()) {
    // Nothing failed, nothing waits: leave without the guard.  The flag
    // belongs to the thread, not to this session: a thread that leaves must
    // not carry a failure into its next request.
    std::atomic<bool>* flag = ownerFailedFlag_.exchange(nullptr);
    if (flag && flag->load(std::memory_order_relaxed)) flag->store(false);
    uint32_t held = me;
    if (!owner_.compare_exchange_strong(held, 0)) throw EqrBaseException(qrErrIllegalReentry);
    // A SetFailed or DeferUntilLastLeave that came meanwhile set attention_
    // first; it finished under the guard, and what it stored is taken here.
    if (!attention_.load()) return;
    std::function<void()> deferred;
    {
      std::lock_guard<std::mutex> g(guard_);
      if (flag) flag->store(false);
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
    if (!cleanupRequested_) {
      failed_.store(false, std::memory_order_release);
    } else if (!cleanupDone_) {
      cleanupDone_ = true;
      run = true;
    }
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
    // in vain and the session's objects would outlive it.
    if (cleanupRequested_ && !cleanupDone_ && nesting_.load(std::memory_order_acquire) == 0) {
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
