// The flush thread (see the header).
#include "storage/flush_thread.h"
#include "foundation/qrllThread.h"
#include "foundation/sync_point.h"
#include <chrono>

namespace qr {

// --- clocks ----------------------------------------------------------------------------------

uint64_t SystemFlushClock::NowMs() {
  // The steady clock does not jump when the system time is set, so deadlines keep their distance.
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

void SystemFlushClock::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                                 uint64_t deadlineMs) {
  // kNever is the largest uint64_t, far too long for a timed wait, so this waits for a
  // notification alone.
  if (deadlineMs == kNever) {
    cv.wait(lock);
    return;
  }
  uint64_t now = NowMs();
  // Also keeps the unsigned subtraction below from wrapping when the deadline has passed.
  if (deadlineMs <= now) return;
  cv.wait_for(lock, std::chrono::milliseconds(deadlineMs - now));
}

void ManualFlushClock::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                                 uint64_t deadlineMs) {
  if (deadlineMs <= NowMs()) return;
  // Set and Advance notify nobody, so a short real wait lets the caller look at the clock again.
  cv.wait_for(lock, std::chrono::milliseconds(1));
}

// --- the thread --------------------------------------------------------------------------------

// The engine thread that runs the flush loop of its owner.
class TqrFlushThread::FlushWorker : public TqrThread {
  QR_CLASS(FlushWorker, TqrThread)
 public:
  explicit FlushWorker(TqrFlushThread* owner) : TqrThread(false, qrtpNormal), owner_(owner) {}

 protected:
  void InnerExecute() override { owner_->Execute(); }
  void TerminatedSet() override { owner_->Terminate(); }

 private:
  TqrFlushThread* owner_;
};

TqrFlushThread::TqrFlushThread(std::shared_ptr<FlushClock> clock)
    : clock_(clock ? std::move(clock) : std::make_shared<SystemFlushClock>()) {
  // Set before the worker exists, because Execute reads it as soon as it runs.
  periodicDue_ = clock_->NowMs() + kPeriodicMs;
  worker_.reset(qr::create<FlushWorker>(this));
}

TqrFlushThread::~TqrFlushThread() { Stop(); }

void TqrFlushThread::BeforeDestruction() {
  // The loop must have ended before the queue is cleared.
  Stop();
  std::lock_guard<std::mutex> g(padlock_);
  queue_.Clear();
}

void TqrFlushThread::Terminate() {
  {
    // Changed under the padlock, so the loop cannot test the flag, miss the notification and then
    // sleep on.
    std::lock_guard<std::mutex> g(padlock_);
    terminated_ = true;
  }
  wake_.notify_all();
}

void TqrFlushThread::Stop() {
  // The destructor calls this again after BeforeDestruction; the second call finds no worker.
  if (!worker_) return;
  worker_->SetPriority(qrtpTimeCritical);
  worker_.reset();  // terminates it and waits for the end
}

void TqrFlushThread::Queue(FlushTarget* target) {
  {
    std::lock_guard<std::mutex> g(padlock_);
    // A target queued again keeps its place but still moves the timer: queued at 1000 and 1300 ms,
    // it is due at 1800.
    if (!queue_.Contains(target)) queue_.PushBack(target);
    oneShotDue_ = clock_->NowMs() + kDelayMs;
  }
  wake_.notify_all();
}

void TqrFlushThread::Dequeue(FlushTarget* target) {
  std::lock_guard<std::mutex> g(padlock_);
  if (queue_.Contains(target)) queue_.Remove(target);
}

size_t TqrFlushThread::QueuedCount() {
  std::lock_guard<std::mutex> g(padlock_);
  return queue_.Count();
}

void TqrFlushThread::Execute() {
  std::unique_lock<std::mutex> lock(padlock_);
  while (!terminated_) {
    uint64_t now = clock_->NowMs();
    bool oneShot = oneShotDue_ != FlushClock::kNever && now >= oneShotDue_;
    if (oneShot || now >= periodicDue_) {
      // Disarmed before the queue is drained: a Queue call during an unlocked sync arms it again,
      // and clearing it later would lose that.
      if (oneShot) oneShotDue_ = FlushClock::kNever;
      // Both conditions are tested afresh each round, since the padlock was free during the sync.
      while (!queue_.Empty() && !terminated_) {
        FlushTarget* t = queue_.PopFront();
        // Popping and beginning happen under one hold of the padlock, so Dequeue finds the target
        // either still queued or already begun.
        t->BeginBackgroundSync();
        // A close dequeues under the padlock and then waits for the
        // background sync, so the target lives until EndBackgroundSync has
        // returned.
        lock.unlock();
        QR_SYNC_POINT("flush-sync");
        t->EndBackgroundSync();
        lock.lock();
      }
      // Counted from the end of the pass, one-shot passes included: syncing that ends at 7000 ms
      // puts the next periodic pass at 12000.
      periodicDue_ = clock_->NowMs() + kPeriodicMs;
    }
    passes_.fetch_add(1);
    if (terminated_) break;
    // A disarmed one-shot is kNever and loses to the periodic time. An early return does no harm,
    // as the loop compares the times again.
    clock_->WaitUntil(wake_, lock, std::min(periodicDue_, oneShotDue_));
  }
}

// --- the process's flush thread ------------------------------------------------------------------

namespace {
std::mutex gFlushThreadLock;
qrOwned<TqrFlushThread> gFlushThread;
}  // namespace

TqrFlushThread* qrGetFlushThread() {
  std::lock_guard<std::mutex> g(gFlushThreadLock);
  return gFlushThread.get();
}

void qrStartFlushThread() {
  std::lock_guard<std::mutex> g(gFlushThreadLock);
  if (!gFlushThread) gFlushThread.reset(qr::create<TqrFlushThread>());
}

void qrStopFlushThread() {
  qrOwned<TqrFlushThread> t;
  {
    std::lock_guard<std::mutex> g(gFlushThreadLock);
    // Once moved out, the global is null, so later calls to qrQueueForFlush answer false instead
    // of waiting for the stop.
    t = std::move(gFlushThread);
  }
  t.reset();  // outside the lock: stopping waits for the thread
}

bool qrQueueForFlush(FlushTarget* target) {
  // Under the lock, so that the thread cannot be stopped and freed meanwhile.
  std::lock_guard<std::mutex> g(gFlushThreadLock);
  if (!gFlushThread) return false;
  gFlushThread->Queue(target);
  return true;
}

void qrDequeueFromFlush(FlushTarget* target) {
  std::lock_guard<std::mutex> g(gFlushThreadLock);
  if (gFlushThread) gFlushThread->Dequeue(target);
}

}  // namespace qr
