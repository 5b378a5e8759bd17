// The flush thread (see the header).
#include "storage/flush_thread.h"

#include <chrono>

#include "foundation/qrllThread.h"
#include "storage/system_file.h"

namespace qr {

// --- clocks ----------------------------------------------------------------------------------

uint64_t SystemFlushClock::NowMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

void SystemFlushClock::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                                 uint64_t deadlineMs) {
  if (deadlineMs == kNever) {
    cv.wait(lock);
    return;
  }
  uint64_t now = NowMs();
  if (deadlineMs <= now) return;
  cv.wait_for(lock, std::chrono::milliseconds(deadlineMs - now));
}

void ManualFlushClock::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                                 uint64_t deadlineMs) {
  if (deadlineMs <= NowMs()) return;
  cv.wait_for(lock, std::chrono::milliseconds(1));
}

// --- the thread --------------------------------------------------------------------------------

// The engine thread that runs the flush loop of its owner.
class FlushWorker : public TqrThread {
  QR_CLASS(FlushWorker, TqrThread)
 public:
  explicit FlushWorker(TqrFlushThread* owner) : TqrThread(false, qrtpNormal), owner_(owner) {}

 protected:
  void InnerExecute() override { owner_->Execute(); }
  void TerminatedSet() override {
    {
      std::lock_guard<std::mutex> g(owner_->padlock_);
      owner_->terminated_ = true;
    }
    owner_->wake_.notify_all();
  }

 private:
  TqrFlushThread* owner_;
};

TqrFlushThread::TqrFlushThread(std::shared_ptr<FlushClock> clock)
    : clock_(clock ? std::move(clock) : std::make_shared<SystemFlushClock>()) {
  periodicDue_ = clock_->NowMs() + kPeriodicMs;
  worker_ = qr::create<FlushWorker>(this);
}

TqrFlushThread::~TqrFlushThread() { Stop(); }

void TqrFlushThread::BeforeDestruction() {
  Stop();
  std::lock_guard<std::mutex> g(padlock_);
  while (oldest_) {
    TqrSystemFile* f = oldest_;
    PadlockGuard fg(f->padlock_);
    Unlink(f);
  }
}

void TqrFlushThread::Stop() {
  if (!worker_) return;
  worker_->SetPriority(qrtpTimeCritical);
  qrFreeAndNil(worker_);  // terminates it and waits for the end
}

void TqrFlushThread::Unlink(TqrSystemFile* f) {
  (f->flushPrev_ ? f->flushPrev_->flushNext_ : oldest_) = f->flushNext_;
  (f->flushNext_ ? f->flushNext_->flushPrev_ : newest_) = f->flushPrev_;
  f->flushPrev_ = f->flushNext_ = nullptr;
  f->queuedOn_ = nullptr;
}

void TqrFlushThread::Queue(TqrSystemFile* file) {
  {
    std::lock_guard<std::mutex> g(padlock_);
    {
      PadlockGuard fg(file->padlock_);
      if (!file->queuedOn_.load()) {
        file->flushPrev_ = newest_;
        file->flushNext_ = nullptr;
        (newest_ ? newest_->flushNext_ : oldest_) = file;
        newest_ = file;
        file->queuedOn_ = this;
      }
    }
    oneShotDue_ = clock_->NowMs() + kDelayMs;
  }
  wake_.notify_all();
}

void TqrFlushThread::Dequeue(TqrSystemFile* file) {
  std::lock_guard<std::mutex> g(padlock_);
  PadlockGuard fg(file->padlock_);
  if (file->queuedOn_.load() == this) Unlink(file);
}

size_t TqrFlushThread::QueuedCount() {
  std::lock_guard<std::mutex> g(padlock_);
  size_t n = 0;
  for (TqrSystemFile* f = oldest_; f; f = f->flushNext_) ++n;
  return n;
}

void TqrFlushThread::Execute() {
  std::unique_lock<std::mutex> lock(padlock_);
  while (!terminated_) {
    uint64_t now = clock_->NowMs();
    bool oneShot = oneShotDue_ != FlushClock::kNever && now >= oneShotDue_;
    if (oneShot || now >= periodicDue_) {
      if (oneShot) oneShotDue_ = FlushClock::kNever;
      while (oldest_ && !terminated_) {
        TqrSystemFile* f = oldest_;
        {
          PadlockGuard fg(f->padlock_);
          Unlink(f);
          f->flushEvent_.Reset();
        }
        // Close waits for the event, so the file lives until it is set.
        lock.unlock();
        f->FlushFromThread();
        lock.lock();
      }
      periodicDue_ = clock_->NowMs() + kPeriodicMs;
    }
    passes_.fetch_add(1);
    if (terminated_) break;
    clock_->WaitUntil(wake_, lock, std::min(periodicDue_, oneShotDue_));
  }
}

// --- the process's flush thread ------------------------------------------------------------------

namespace {
std::mutex gFlushThreadLock;
TqrFlushThread* gFlushThread = nullptr;
}  // namespace

TqrFlushThread* qrGetFlushThread() {
  std::lock_guard<std::mutex> g(gFlushThreadLock);
  return gFlushThread;
}

void qrStartFlushThread() {
  std::lock_guard<std::mutex> g(gFlushThreadLock);
  if (!gFlushThread) gFlushThread = qr::create<TqrFlushThread>();
}

void qrStopFlushThread() {
  TqrFlushThread* t;
  {
    std::lock_guard<std::mutex> g(gFlushThreadLock);
    t = gFlushThread;
    gFlushThread = nullptr;
  }
  qr::free(t);
}

}  // namespace qr
