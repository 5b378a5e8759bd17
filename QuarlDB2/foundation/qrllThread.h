// The engine's threads.
//
// TqrThread runs InnerExecute on its own thread and lets nothing escape it:
// every exception, of any type, reaches HandleException.  TqrInitThread makes
// its creator wait until the new thread has run InitializeThread and raises
// an exception of that step in the creator (the same object).  TqrWaitThread
// stays in FinalizeThread until it is released or freed.  TqrMessageThread
// runs a message loop over a hidden window on its own message queue.
//
// Life cycle (made by qr::create, freed by qr::free):
//   constructed -> started (AfterConstruction, unless created suspended)
//   -> running Execute -> finished (DoTerminate ran) -> joined (WaitFor).
// Freeing terminates the thread and waits for it before any destructor runs,
// so the thread never sees a half-destroyed object.  Waits made on the main
// thread (for an init thread, in WaitFor) keep running qrSynchronize calls,
// so a thread that synchronizes with the main thread cannot deadlock with it.
#pragma once

#include "foundation/message_queue.h"
#include "foundation/qrllExceptions.h"
#include "foundation/qrllMemoryManager.h"
#include "foundation/reader_writer.h"
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace qr {

// A thread priority with the values of the Windows scale.
using TqrThreadPriority = int32_t;
constexpr TqrThreadPriority qrtpIdle = -15;
constexpr TqrThreadPriority qrtpLowest = -2;
constexpr TqrThreadPriority qrtpBelowNormal = -1;
constexpr TqrThreadPriority qrtpNormal = 0;
constexpr TqrThreadPriority qrtpAboveNormal = 1;
constexpr TqrThreadPriority qrtpHighest = 2;
constexpr TqrThreadPriority qrtpTimeCritical = 15;

// "IDLE" ... "TIME_CRITICAL" as settings files name them; a value without a
// name is written as a number.
std::string qrThreadPriorityToIdent(TqrThreadPriority priority);
// Names compared without case; false for an unknown name.
bool qrIdentToThreadPriority(std::string_view ident, TqrThreadPriority& priority);
// In settings streams: a named value as an identifier, others as an integer.
void qrWriteThreadPriority(TqrWriter& writer, TqrThreadPriority priority);
// An identifier naming a priority or an integer; else the read error
// "Invalid property value".
TqrThreadPriority qrReadThreadPriority(TqrReader& reader);

QR_DECLARE_ENGINE_EXCEPTION(EqrThread, EqrBaseException);
QR_DECLARE_ENGINE_EXCEPTION(EqrInitThread, EqrThread);
QR_DECLARE_ENGINE_EXCEPTION(EqrWaitThread, EqrInitThread);
QR_DECLARE_ENGINE_EXCEPTION(EqrMessageThread, EqrInitThread);

// The thread base: a std::thread with the platform's life cycle.
class TThread : public TqrObject {
  QR_CLASS(TThread, TqrObject)
 public:
  explicit TThread(bool createSuspended);
  ~TThread() override;
  // Starts the thread unless it was created suspended.
  void AfterConstruction() override;
  // Terminates the thread and waits for it.
  void BeforeDestruction() override;

  // Starts a thread created suspended; does nothing otherwise.
  void Start();
  // Asks the thread to end (sets Terminated).
  void Terminate();
  bool Terminated() const { return terminated_.load(); }
  bool Finished() const { return finished_.load(); }
  bool Suspended() const { return !started_; }
  // Waits until the thread has ended; on the main thread it keeps running
  // qrSynchronize calls meanwhile.  Raises EThread when a thread waits for
  // itself.
  void WaitFor();
  std::thread::id ThreadID() const;

  TqrThreadPriority Priority() const { return priority_.load(); }
  // Best effort: raising a priority needs privileges the process may lack.
  void SetPriority(TqrThreadPriority priority);

  // Runs after Execute, in this thread.
  std::function<void(TThread*)> OnTerminate;

 protected:
  virtual void Execute() = 0;
  // Calls OnTerminate through qrSynchronize.
  virtual void DoTerminate();
  // Runs when Terminate was called.
  virtual void TerminatedSet() {}

 private:
  void Run();
  void ApplyPriority();

  std::thread thread_;
  std::mutex joinMutex_;
  bool createSuspended_;
  bool started_ = false;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};
  std::atomic<TqrThreadPriority> priority_{qrtpNormal};
  std::atomic<int> tid_{0};
  std::atomic<std::thread::id> threadId_{};
};

// Declares the exception class a thread class raises.
#define QR_THREAD_EXCEPTION(E)                                                             \
 public:                                                                                   \
  const ::qr::ClassInfo& ExceptionClass() const override { return E::StaticClass(); }      \
                                                                                           \
 protected:                                                                                \
  [[noreturn]] void ThrowThreadException(int32_t code, std::string_view text, bool withText) \
      const override {                                                                     \
    if (withText) throw E(code, text);                                                     \
    throw E(code);                                                                         \
  }                                                                                        \
                                                                                           \
 private:

class TqrThread : public TThread {
  QR_CLASS(TqrThread, TThread)
 public:
  TqrThread(bool createSuspended, TqrThreadPriority priority = qrtpNormal);
  // Names the thread after its class when it has no name, then starts it.
  void AfterConstruction() override;

  std::string Name;

  // The exception class of the raise operations.
  virtual const ClassInfo& ExceptionClass() const { return EqrThread::StaticClass(); }
  // Raises ExceptionClass for the code unless it is 0.
  void CheckError(int32_t errorCode);
  [[noreturn]] void RaiseError(int32_t errorCode);
  // ExceptionClass with the text and no code.
  [[noreturn]] void RaiseMessage(std::string_view text);

 protected:
  // Runs InnerExecute; whatever escapes it goes to HandleException.
  void Execute() final;
  // The thread's work.
  virtual void InnerExecute() {}
  // Receives what escaped InnerExecute or a message handler; ignored here.
  virtual void HandleException(std::exception_ptr error) {}
  // Calls OnTerminate directly in this thread.
  void DoTerminate() override;
  [[noreturn]] virtual void ThrowThreadException(int32_t code, std::string_view text, bool withText) const;

 private:
  [[noreturn]] void Raise(int32_t code, std::string_view text, bool withText) const;
};

class TqrInitThread : public TqrThread {
  QR_CLASS(TqrInitThread, TqrThread)
  QR_THREAD_EXCEPTION(EqrInitThread)
 public:
  explicit TqrInitThread(TqrThreadPriority priority = qrtpNormal);
  // Starts the thread and waits until InitializeThread has run; raises its
  // exception here (the thread has ended then).
  void AfterConstruction() override;

 protected:
  // Initialise, then (when that succeeded) ExecuteThread and FinalizeThread;
  // FinalizeThread also runs when ExecuteThread raises.
  void InnerExecute() override;
  virtual void InitializeThread() {}
  virtual void FinalizeThread() {}
  virtual void ExecuteThread() {}

 private:
  void WaitForInit();

  TqrThreadSemaphore initSemaphore_{0, 1};
  std::exception_ptr initException_;
};

class TqrWaitThread : public TqrInitThread {
  QR_CLASS(TqrWaitThread, TqrInitThread)
  QR_THREAD_EXCEPTION(EqrWaitThread)
 public:
  explicit TqrWaitThread(TqrThreadPriority priority = qrtpNormal) : TqrInitThread(priority) {}
  // Releases the wait, then terminates and waits for the thread.
  void BeforeDestruction() override;

  bool WaitingForRelease() const { return waitingForRelease_.load(); }
  // Lets FinalizeThread end.
  void ReleaseWait() { releaseSemaphore_.Release(); }

 protected:
  void FinalizeThread() override;

 private:
  std::atomic<bool> waitingForRelease_{false};
  TqrThreadSemaphore releaseSemaphore_{0, 1};
};

class TqrMessageThread : public TqrInitThread {
  QR_CLASS(TqrMessageThread, TqrInitThread)
  QR_THREAD_EXCEPTION(EqrMessageThread)
 public:
  explicit TqrMessageThread(TqrThreadPriority priority = qrtpNormal) : TqrInitThread(priority) {}
  // Unless ended or never started: posts WM_QUIT, terminates and waits.
  void BeforeDestruction() override;

  // Posts to the thread's window; false when the thread's queue is gone.
  bool PostMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam);
  bool PostQuit() { return PostMessage(qrWM_QUIT, 0, 0); }
  // Runs the message through the thread's window procedure and answers its
  // result; 0 once the thread has ended.
  intptr_t SendMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam);
  // 0 for a null thread.
  static intptr_t SendMessage(TqrMessageThread* thread, uint32_t msg, uintptr_t wParam, intptr_t lParam) {
    return thread ? thread->SendMessage(msg, wParam, lParam) : 0;
  }

 protected:
  void InitializeThread() override;
  void InnerExecute() override;
  // The message loop: until terminated or WM_QUIT.
  void ExecuteThread() override;
  void TerminatedSet() override;

  // The window procedure: Dispatch, with exceptions going to HandleException.
  virtual void WndProc(TqrMessage& message);
  virtual void AfterDispatch(TqrMessage& message, intptr_t result) {}
  virtual void BeforeDispatch(TqrMessage& message, bool& handled) {}
  // Called with an empty queue; wait decides whether the loop waits.
  virtual void Idle(TqrMessage& message, bool& wait) {}
  // The message handlers; unhandled messages go to DefaultHandler.
  virtual void Dispatch(TqrMessage& message) { DefaultHandler(message); }
  // Answers 0.
  virtual void DefaultHandler(TqrMessage& message) { message.Result = 0; }

 private:
  std::shared_ptr<TqrMessageQueue> queue_;  // set by InitializeThread, closed when the thread ends
  TqrMessageWindow* window_ = nullptr;      // touched by the thread itself only
};

}  // namespace qr
