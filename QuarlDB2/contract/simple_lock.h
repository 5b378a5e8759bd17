// The session lock: binds a session and every object opened through it to one
// thread at a time, and carries the session's failure state with a deferred
// clean-up.
//
// Owns: the owner thread id, the nesting count, the failure fields (under a
// short guard) and the done event that the session's clean-up signals.
// States: free (owner 0) -> owned (owner = thread, nesting >= 1) -> free ...;
// failed without clean-up (entries refused with `qrErrInvalidHandle` (9990) until the owner, if any,
// leaves); failed with clean-up pending (the owner's last leave runs it);
// cleaned up (every entry refused with `qrErrInvalidHandle` (9990) for good).
// Invariants:
//   1. Acquire never waits: a second thread is refused at once with `qrErrIllegalReentry` (8455).
//   2. The clean-up runs at most once: either in the thread that fails the
//      lock while nobody is inside, or at the owner's last Release.
//   3. An Acquire that is refused after entering leaves again first, so a
//      refused caller never keeps the lock (nor a clean-up waiting for it).
//   4. The failure fields change only under the guard; the owner thread reads
//      its flag without a lock.
//   5. attention_ is set (under the guard) before any failure, clean-up
//      request or deferred release is stored, and cleared only under the
//      guard when none is left: while it is clear, the first entry and the
//      last leave take no guard (one compare-exchange each way, and the
//      publication of the thread's failed flag).
//   6. "Somebody is inside" is owner_ != 0; nesting_ is the owner's alone.
#pragma once

#include "foundation/qrllMemoryManager.h"
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace qr {

// Hooks through which the lock (and modules built before the time-out module)
// reach it; inert until qrStartTimeoutHandling.
void qrTimeoutScopeHookInert();
std::atomic<bool>* qrThreadFailedFlagHookInert();
extern std::atomic<void (*)()> qrEnterTimeoutScopeHook;
extern std::atomic<void (*)()> qrLeaveTimeoutScopeHook;
extern std::atomic<std::atomic<bool>* (*)()> qrGetThreadFailedFlagHook;

class TqrSimpleLock : public TqrObject {
  QR_CLASS(TqrSimpleLock, TqrObject)
 public:
  // Called with the lock when a requested clean-up runs; its exceptions are
  // swallowed.
  using TqrCleanupCallback = std::function<void(TqrSimpleLock*)>;

  // How long SetFailed(with clean-up, wait) waits for the clean-up.
  static constexpr uint32_t DefaultCleanupWaitMs = 60000;

  explicit TqrSimpleLock(TqrCleanupCallback cleanup);
  ~TqrSimpleLock() override;
  // Fails the consistency check while a thread still owns the lock.
  void BeforeDestruction() override;

  // Enters for the calling thread (nests for the owner).  Raises `qrErrInvalidHandle` (9990) when
  // the lock has failed, `qrErrIllegalReentry` (8455) when another thread owns it.
  void Acquire();
  // Leaves; the last leave runs a requested clean-up.  Raises `qrErrIllegalReentry` (8455) when the
  // caller is not the owner.
  void Release();
  // Marks the session failed.  With clean-up, the clean-up runs now when
  // nobody is inside, else at the owner's last leave; with wait as well, the
  // caller then waits for it (at most the clean-up wait).
  void SetFailed(bool withCleanup, bool wait);

  // The done event (manual reset): the clean-up signals it when finished.
  void SignalCleanupDone();
  bool WaitCleanupDone(uint32_t ms);
  void SetCleanupWaitMs(uint32_t ms) { cleanupWaitMs_.store(ms, std::memory_order_relaxed); }
  uint32_t GetCleanupWaitMs() const { return cleanupWaitMs_.load(std::memory_order_relaxed); }

  // When a thread is inside (the caller included), stores `release` to run
  // right after that thread's last leave and answers true; when nobody is
  // inside, answers false and stores nothing.  `release` may free the lock.
  bool DeferUntilLastLeave(std::function<void()> release);

  uint32_t GetOwnerThreadId() const { return owner_.load(std::memory_order_acquire); }
  int32_t GetNestingCount() const { return nesting_.load(std::memory_order_acquire); }
  bool GetFailed() const { return failed_.load(std::memory_order_acquire); }
  bool GetCleanupDone() const;
  bool GetCleanupRequested() const;

 private:
  void RunCleanup();
  void EnterGuarded(std::atomic<bool>* flag);
  // A last leave's settling of the failure, under the guard: a failure
  // without clean-up ends here; answers true when the caller must run the
  // requested clean-up (claimed here, so it runs once).
  bool SettleAtLastLeave();
  // What is left to look at, under the guard.
  void SettleAttention() {
    attention_.store(failed_.load() || cleanupRequested_ || static_cast<bool>(deferred_));
  }

  std::atomic<uint32_t> owner_{0};
  std::atomic<int32_t> nesting_{0};
  mutable std::mutex guard_;
  std::atomic<std::atomic<bool>*> ownerFailedFlag_{nullptr};
  std::atomic<bool> attention_{false};
  std::atomic<bool> failed_{false};               // written under the guard
  bool cleanupRequested_ = false;                 // guarded
  // A failure came while a thread was inside: its last leave settles it.
  bool settleAtLeave_ = false;                    // guarded
  TqrCleanupCallback cleanup_;
  bool cleanupDone_ = false;           // guarded
  std::function<void()> deferred_;     // guarded
  std::atomic<uint32_t> cleanupWaitMs_{DefaultCleanupWaitMs};

  std::mutex doneMutex_;
  std::condition_variable doneCv_;
  bool doneSignalled_ = false;
};

}  // namespace qr
