// The flush thread: commits write their blocks without waiting for the disk
// and queue the file here; the thread syncs queued files in the background.
//
// Timing: queuing a file (re)arms a one-shot timer 500 ms ahead, so a burst of
// commits leads to one sync shortly after the last of them; a periodic timer
// fires every 5000 ms as well.  When either fires the thread syncs every
// queued file, oldest first, and re-arms the periodic timer.
//
// A failed sync is never swallowed: it sticks to the file (TqrSystemFile),
// whose next write, flush or close fails with it.
//
// Lock order: the thread's padlock, then a file's padlock.  A file's flush
// event is reset while the thread syncs that file; closing the file waits
// for it.  The clock is injectable so tests can drive the timers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "foundation/qrllMemoryManager.h"

namespace qr {

class TqrSystemFile;
class TqrThread;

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
  // takes every file still queued out of the queue.
  void BeforeDestruction() override;
  ~TqrFlushThread() override;

  // Queues the file (when not queued yet) and re-arms the one-shot timer.
  void Queue(TqrSystemFile* file);
  // Takes the file out of the queue.
  void Dequeue(TqrSystemFile* file);

  // For tests: loop passes completed so far (each pass looks at the clock
  // once), and the number of queued files.
  uint64_t Passes() const { return passes_.load(); }
  size_t QueuedCount();

 private:
  friend class FlushWorker;
  void Execute();
  void Stop();
  void Unlink(TqrSystemFile* file);

  std::shared_ptr<FlushClock> clock_;
  std::mutex padlock_;
  std::condition_variable wake_;
  TqrSystemFile* oldest_ = nullptr;
  TqrSystemFile* newest_ = nullptr;
  bool terminated_ = false;
  uint64_t oneShotDue_ = FlushClock::kNever;
  uint64_t periodicDue_ = FlushClock::kNever;
  std::atomic<uint64_t> passes_{0};
  TqrThread* worker_ = nullptr;
};

// The process's flush thread, made by qrStartFlushThread (at engine start)
// and destroyed by qrStopFlushThread.  Null when none runs.
TqrFlushThread* qrGetFlushThread();
void qrStartFlushThread();
void qrStopFlushThread();

}  // namespace qr
