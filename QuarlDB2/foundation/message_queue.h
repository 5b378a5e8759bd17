// Per-thread message queues, hidden message windows and the main-thread
// dispatcher.
//
// A thread's queue holds messages posted to it and calls sent to it by other
// threads; the owning thread delivers sent calls whenever it peeks or waits,
// so a thread that waits for another thread's answer can still serve that
// thread's own requests.  The main thread's queue is the dispatcher behind
// qrSynchronize: a worker hands a call to the main thread and waits while the
// main thread pumps (qrCheckSynchronize, and every wait of the main thread
// made through TqrThreadSemaphore or TThread::WaitFor).
//
// Invariants:
//   1. Only the owning thread delivers a queue's sent calls and removes its
//      posted messages.
//   2. A closed queue refuses posts and sends; sends pending at the close
//      end without running (they answer "not delivered").
//   3. An exception of a sent call is handed back to the sender; it never
//      crosses into the owning thread's flow.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

namespace qr {

class TqrMessageWindow;

struct TqrMessage {
  TqrMessageWindow* Window = nullptr;
  uint32_t Msg = 0;
  uintptr_t WParam = 0;
  intptr_t LParam = 0;
  intptr_t Result = 0;
};

// Ends a message loop.
constexpr uint32_t qrWM_QUIT = 18;

class TqrMessageQueue {
 public:
  // Any thread.  False once the queue is closed.
  bool Post(const TqrMessage& message);
  // Runs call in the owning thread and waits for it; its exception is raised
  // here.  False (call not run) when the queue is or becomes closed first.
  bool SendCall(std::function<void()> call);
  // Wakes the owner's wait so it looks at its condition again.
  void Wake();
  void Close();
  bool Closed() const;

  // Owning thread only.
  // Runs the calls sent so far; true when there were any.
  bool DeliverSent();
  // Delivers sent calls, then takes (or looks at) the first posted message.
  bool Peek(TqrMessage& message, bool remove);
  // Waits until a message is posted, delivering sent calls meanwhile.
  void WaitMessage();
  // Waits until ready() answers true (it is asked under the queue's lock,
  // after every wake), delivering sent calls meanwhile.
  void WaitUntil(const std::function<bool()>& ready);
  // Waits up to timeoutMs for a sent call and delivers what came; true when
  // calls ran.
  bool WaitForSent(int timeoutMs);

 private:
  struct Sent {
    std::function<void()> call;
    std::exception_ptr error;
    bool done = false;
    bool delivered = false;
  };
  void RunSent(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mutex_;
  std::condition_variable ownerCv_;  // owner waits for posts, sends, wakes
  std::condition_variable senderCv_;  // senders wait for their call
  std::deque<TqrMessage> posted_;
  std::deque<std::shared_ptr<Sent>> sent_;
  uint64_t wakes_ = 0;
  bool closed_ = false;
};

// The calling thread's queue, made on first use.
std::shared_ptr<TqrMessageQueue> qrCurrentMessageQueue();

// The main thread: the thread that started the program unless a program or
// test declares another with qrSetMainThread.
bool qrIsMainThread();
void qrSetMainThread();
std::shared_ptr<TqrMessageQueue> qrMainThreadQueue();

// In the main thread calls method at once; in any other thread hands it to the
// main thread and waits until the main thread has run it (an exception of
// method is raised in the calling thread).
void qrSynchronize(const std::function<void()>& method);
// Main thread: runs the calls handed over, waiting up to timeoutMs for one;
// true when any ran.  Other threads: false.
bool qrCheckSynchronize(int timeoutMs = 0);

// A hidden window: a message target owned by the thread that made it.
class TqrMessageWindow {
 public:
  using Proc = std::function<void(TqrMessage&)>;
  TqrMessageWindow(Proc proc, std::shared_ptr<TqrMessageQueue> queue)
      : proc_(std::move(proc)), queue_(std::move(queue)) {}

  // Posts to the owning thread's queue.
  bool Post(uint32_t msg, uintptr_t wParam, intptr_t lParam);
  // Runs the window procedure in the owning thread and answers the result;
  // 0 when the owner's queue is closed.
  intptr_t Send(uint32_t msg, uintptr_t wParam, intptr_t lParam);
  // Runs the window procedure (owning thread).
  void Deliver(TqrMessage& message) { proc_(message); }
  const std::shared_ptr<TqrMessageQueue>& Queue() const { return queue_; }

 private:
  Proc proc_;
  std::shared_ptr<TqrMessageQueue> queue_;
};

// The platform layer's window routines; message threads need both.  The
// portable ones are installed by default.
using TqrAllocateWindowRoutine = TqrMessageWindow* (*)(TqrMessageWindow::Proc proc);
using TqrDeallocateWindowRoutine = void (*)(TqrMessageWindow* window);
extern TqrAllocateWindowRoutine qrAllocateWindowRoutine;
extern TqrDeallocateWindowRoutine qrDeallocateWindowRoutine;
// A window on the calling thread's queue.
TqrMessageWindow* qrAllocatePortableWindow(TqrMessageWindow::Proc proc);
void qrDeallocatePortableWindow(TqrMessageWindow* window);

// A counting semaphore whose waits on the main thread keep serving the
// main thread's queue (qrSynchronize calls).
class TqrThreadSemaphore {
 public:
  TqrThreadSemaphore(int initial, int maximum) : count_(initial), max_(maximum) {}
  // Adds one unless at the maximum; false then.
  bool Release();
  bool TryAcquire();
  void Acquire();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_;
  const int max_;
};

}  // namespace qr
