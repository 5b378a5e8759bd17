// The flush thread: commits write their blocks without waiting for the disk
// and queue the file here; the thread syncs queued files in the background.
//
// Timing: queuing a file (re)arms a one-shot timer 500 ms ahead, so a burst of
// commits leads to one sync shortly after the last of them; a periodic timer
// fires every 5000 ms as well.  When either fires the thread syncs every
// queued file, oldest first, and re-arms the periodic timer.
//
// A failed sync is never swallowed: the file keeps it (FlushTarget), and its
// next write, flush or close fails with it.
//
// Life: the process's thread is started by qrStartFlushThread (the last row
// of the engine's start-up list) and stopped by qrStopFlushThread (engine end) once no
// file queues or closes any more; tests make threads of their own.  Stopping
// takes every file still queued out of the queue without syncing it: a file
// syncs its unsynced writes itself when it is closed.
//
// Lock order: the thread's padlock, then a target's own locks.  A target's
// background sync runs with no padlock of the thread held; the target keeps
// its close waiting until the sync has ended.  The clock is injectable so
// tests can drive the timers.
#pragma once

#include "foundation/intrusive_list.h"
#include "foundation/qrllMemoryManager.h"
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace qr {

class TqrFlushThread;
class TqrThread;

// A file as the flush thread sees it.  Its queue link belongs to the thread
// it is queued on and is touched only under that thread's padlock.
class FlushTarget : public IntrusiveListNode<FlushTarget> {
 public:
  // Called by the thread, under its padlock, as it takes the target out of
  // its queue to sync it: from here on a close must wait.
  virtual void BeginBackgroundSync() = 0;
  // Called by the thread with no padlock held: syncs what was written, keeps
  // a failure for the target's next operation and lets a waiting close go on.
  virtual void EndBackgroundSync() = 0;

 protected:
  ~FlushTarget() = default;
};

// A monotonic millisecond clock the flush thread waits on.
class FlushClock {
 public:
  static constexpr uint64_t kNever = UINT64_MAX;
  virtual ~FlushClock() = default;
  virtual uint64_t NowMs() = 0;
  // Waits (lock held on entry and exit) until cv is notified or the clock
  // reaches deadlineMs; may return early.
  virtual void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint64_t deadlineMs) = 0;
};

class SystemFlushClock : public FlushClock {
 public:
  uint64_t NowMs() override;
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint64_t deadlineMs) override;
};

// A clock that moves only when told; waiters poll it every millisecond.
class ManualFlushClock : public FlushClock {
 public:
  uint64_t NowMs() override { return now_.load(); }
  void Set(uint64_t ms) { now_.store(ms); }
  void Advance(uint64_t ms) { now_.fetch_add(ms); }
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint64_t deadlineMs) override;

 private:
  std::atomic<uint64_t> now_{0};
};

class TqrFlushThread : public TqrObject {
  QR_CLASS(TqrFlushThread, TqrObject)
 public:
  static constexpr uint64_t kPeriodicMs = 5000;
  static constexpr uint64_t kDelayMs = 500;

  // Starts the thread at normal priority (on the system clock when clock is
  // null).
  explicit TqrFlushThread(std::shared_ptr<FlushClock> clock = nullptr);
  // Stops the thread (raised to time-critical priority so it ends soon) and
  // takes every target still queued out of the queue, unsynced.
  void BeforeDestruction() override;
  ~TqrFlushThread() override;

  // Queues the target (when not queued yet) and re-arms the one-shot timer.
  void Queue(FlushTarget* target);
  // Takes the target out of the queue when it is queued here.  Afterwards a
  // background sync of the target has either begun or will not happen.
  void Dequeue(FlushTarget* target);

  // For tests: loop passes completed so far (each pass looks at the clock
  // once), and the number of queued targets.
  uint64_t Passes() const { return passes_.load(); }
  size_t QueuedCount();

 private:
  class FlushWorker;
  void Execute();
  void Terminate();
  void Stop();

  std::shared_ptr<FlushClock> clock_;
  std::mutex padlock_;
  std::condition_variable wake_;
  IntrusiveList<FlushTarget, FlushTarget> queue_;  // oldest first
  bool terminated_ = false;
  uint64_t oneShotDue_ = FlushClock::kNever;
  uint64_t periodicDue_ = FlushClock::kNever;
  std::atomic<uint64_t> passes_{0};
  qrOwned<TqrThread> worker_;
};

// The process's flush thread, made by qrStartFlushThread and destroyed by
// qrStopFlushThread.  Null when none runs.
TqrFlushThread* qrGetFlushThread();
void qrStartFlushThread();
void qrStopFlushThread();
// Queue and Dequeue on the process's flush thread; qrQueueForFlush answers
// false when none runs.
bool qrQueueForFlush(FlushTarget* target);
void qrDequeueFromFlush(FlushTarget* target);

}  // namespace qr
