/*
 * Passes work between threads through a queue with one mutex and two condition variables, one for
 * the owner and one for blocked senders. A posted message is copied in for the owner to fetch; a
 * sent call is a shared record its sender waits on until the owner has run it or Close has dropped
 * it. The owner's Peek and waits run sent calls through RunSent. The semaphore wakes the main
 * thread's queue on release.
 */
#include "foundation/message_queue.h"
#include <atomic>
#include <chrono>
#include <thread>

namespace qr {

// --- TqrMessageQueue ----------------------------------------------------------

bool TqrMessageQueue::Post(const TqrMessage& message) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (closed_) return false;
    posted_.push_back(message);
  }
  ownerCv_.notify_all();
  return true;
}

// Not for the queue's owner, which would wait for a call only it can run.
bool TqrMessageQueue::SendCall(std::function<void()> call) {
  auto item = std::make_shared<Sent>();
  item->call = std::move(call);
  std::unique_lock<std::mutex> lock(mutex_);
  if (closed_) return false;
  sent_.push_back(item);
  ownerCv_.notify_all();
  senderCv_.wait(lock, [&] { return item->done; });
  // Close sets done without delivered, which tells a dropped call from one that ran.
  if (!item->delivered) return false;
  if (item->error) std::rethrow_exception(item->error);
  return true;
}

void TqrMessageQueue::Wake() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    ++wakes_;
  }
  ownerCv_.notify_all();
}

void TqrMessageQueue::Close() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    closed_ = true;
    posted_.clear();
    for (auto& s : sent_) s->done = true;  // not delivered
    sent_.clear();
  }
  senderCv_.notify_all();
  ownerCv_.notify_all();
}

bool TqrMessageQueue::Closed() const {
  std::lock_guard<std::mutex> g(mutex_);
  return closed_;
}

// Enters and returns with the lock held but frees it around each call, so callers must recheck
// queue state read earlier.
void TqrMessageQueue::RunSent(std::unique_lock<std::mutex>& lock) {
  while (!sent_.empty()) {
    std::shared_ptr<Sent> item = sent_.front();
    // Removed before it runs, so a call that pumps this queue again cannot start itself twice, and
    // a Close meanwhile leaves its result intact.
    sent_.pop_front();
    lock.unlock();
    try {
      item->call();
    } catch (...) {
      item->error = std::current_exception();
    }
    lock.lock();
    item->delivered = true;
    item->done = true;
    senderCv_.notify_all();
  }
}

bool TqrMessageQueue::DeliverSent() {
  std::unique_lock<std::mutex> lock(mutex_);
  bool any = !sent_.empty();
  RunSent(lock);
  return any;
}

bool TqrMessageQueue::Peek(TqrMessage& message, bool remove) {
  std::unique_lock<std::mutex> lock(mutex_);
  RunSent(lock);
  if (posted_.empty()) return false;
  message = posted_.front();
  if (remove) posted_.pop_front();
  return true;
}

void TqrMessageQueue::WaitMessage() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Read before RunSent can unlock, so a Wake during a sent call still counts: 4 on entry becomes
  // 5 and the loop returns.
  const uint64_t seen = wakes_;
  for (;;) {
    RunSent(lock);
    if (!posted_.empty() || closed_ || wakes_ != seen) return;
    ownerCv_.wait(lock);
  }
}

void TqrMessageQueue::WaitUntil(const std::function<bool()>& ready) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    RunSent(lock);
    // The mutex is held and not recursive, so ready() must not call into this queue.
    if (ready()) return;
    ownerCv_.wait(lock);
  }
}

bool TqrMessageQueue::WaitForSent(int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A timeout of 0 only runs what is already queued; the limit does not cover the calls' own
  // running time.
  if (sent_.empty() && timeoutMs > 0)
    ownerCv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !sent_.empty(); });
  bool any = !sent_.empty();
  RunSent(lock);
  return any;
}

// --- per-thread queues and the main thread --------------------------------------

namespace {

thread_local std::shared_ptr<TqrMessageQueue> tQueue;

struct MainThread {
  std::mutex mutex;
  std::thread::id id = std::this_thread::get_id();  // static initialisation runs on the main thread
  std::shared_ptr<TqrMessageQueue> queue = std::make_shared<TqrMessageQueue>();
};

MainThread& Main() {
  static MainThread main;
  return main;
}

// Makes sure the main thread is recorded before any other thread can start.
const bool gMainRecorded = (Main(), true);

}  // namespace

std::shared_ptr<TqrMessageQueue> qrCurrentMessageQueue() {
  // Checked on each call, so a thread that declares itself main switches queues even if tQueue is
  // already set.
  if (qrIsMainThread()) return qrMainThreadQueue();
  if (!tQueue) tQueue = std::make_shared<TqrMessageQueue>();
  return tQueue;
}

bool qrIsMainThread() {
  MainThread& m = Main();
  std::lock_guard<std::mutex> g(m.mutex);
  return m.id == std::this_thread::get_id();
}

// Only the identity moves; the main queue and its pending entries stay for the new main thread.
void qrSetMainThread() {
  MainThread& m = Main();
  std::lock_guard<std::mutex> g(m.mutex);
  m.id = std::this_thread::get_id();
}

std::shared_ptr<TqrMessageQueue> qrMainThreadQueue() {
  MainThread& m = Main();
  std::lock_guard<std::mutex> g(m.mutex);
  return m.queue;
}

void qrSynchronize(const std::function<void()>& method) {
  if (qrIsMainThread()) {
    method();
    return;
  }
  qrMainThreadQueue()->SendCall(method);
}

bool qrCheckSynchronize(int timeoutMs) {
  if (!qrIsMainThread()) return false;
  return qrMainThreadQueue()->WaitForSent(timeoutMs);
}

// --- windows ----------------------------------------------------------------------

bool TqrMessageWindow::Post(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  TqrMessage m;
  m.Window = this;
  m.Msg = msg;
  m.WParam = wParam;
  m.LParam = lParam;
  return queue_->Post(m);
}

intptr_t TqrMessageWindow::Send(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  TqrMessage m;
  m.Window = this;
  m.Msg = msg;
  m.WParam = wParam;
  m.LParam = lParam;
  // SendCall would block on its own thread here, so the message is delivered directly, ahead of
  // posted ones.
  if (qrCurrentMessageQueue() == queue_) {
    Deliver(m);
    return m.Result;
  }
  // Capturing m by reference works because SendCall returns only once the call has finished or
  // been dropped.
  if (!queue_->SendCall([&] { Deliver(m); })) return 0;
  return m.Result;
}

TqrMessageWindow* qrAllocatePortableWindow(TqrMessageWindow::Proc proc) {
  return new TqrMessageWindow(std::move(proc), qrCurrentMessageQueue());
}

void qrDeallocatePortableWindow(TqrMessageWindow* window) { delete window; }

TqrAllocateWindowRoutine qrAllocateWindowRoutine = qrAllocatePortableWindow;
TqrDeallocateWindowRoutine qrDeallocateWindowRoutine = qrDeallocatePortableWindow;

// --- TqrThreadSemaphore -------------------------------------------------------------

bool TqrThreadSemaphore::Release() {
  bool released;
  {
    std::lock_guard<std::mutex> g(mutex_);
    released = count_ < max_;
    if (released) ++count_;
  }
  cv_.notify_all();
  // The main thread sleeps on its queue, not on cv_. Wake comes after mutex_ is freed because
  // WaitUntil locks the queue first and then mutex_ through TryAcquire; nesting them the other way
  // could deadlock.
  qrMainThreadQueue()->Wake();
  return released;
}

bool TqrThreadSemaphore::TryAcquire() {
  std::lock_guard<std::mutex> g(mutex_);
  if (count_ == 0) return false;
  --count_;
  return true;
}

void TqrThreadSemaphore::Acquire() {
  if (qrIsMainThread()) {
    // TryAcquire tests and takes the count in one step, so nothing is left to decrement
    // afterwards.
    qrMainThreadQueue()->WaitUntil([&] { return TryAcquire(); });
    return;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [&] { return count_ > 0; });
  --count_;
}

}  // namespace qr
