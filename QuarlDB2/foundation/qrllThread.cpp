/*
 * Runs the engine's threads from start to join. Start launches Run, which publishes the thread's
 * ids, applies the priority, calls Execute and then DoTerminate, and sets finished_ after both;
 * WaitFor relies on that order. TqrThread turns Execute into InnerExecute plus HandleException,
 * TqrInitThread splits InnerExecute into initialise, execute and finalise steps around a semaphore
 * its creator waits on, and the wait and message threads fill those steps in. joinMutex_ guards
 * starting and joining, while the end flags, ids and priority that cross threads are atomics.
 */
#include "foundation/qrllThread.h"
#include <cerrno>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qr {

// --- priorities ------------------------------------------------------------------

namespace {

struct PriorityName {
  TqrThreadPriority value;
  const char* name;
};
constexpr PriorityName kPriorityNames[] = {
    {qrtpIdle, "IDLE"},       {qrtpLowest, "LOWEST"},   {qrtpBelowNormal, "BELOW_NORMAL"},
    {qrtpNormal, "NORMAL"},   {qrtpAboveNormal, "ABOVE_NORMAL"}, {qrtpHighest, "HIGHEST"},
    {qrtpTimeCritical, "TIME_CRITICAL"},
};

// The nice value standing for a priority: five steps per level, clamped to
// the range Linux allows (IDLE 19 ... TIME_CRITICAL -20).
int NiceOf(TqrThreadPriority p) {
  // HIGHEST (2) gives -10 and LOWEST (-2) gives 10, while IDLE (-15) would give 75 and is cut to
  // 19.
  int n = -5 * p;
  return n < -20 ? -20 : n > 19 ? 19 : n;
}

}  // namespace

std::string qrThreadPriorityToIdent(TqrThreadPriority priority) {
  for (const auto& p : kPriorityNames)
    if (p.value == priority) return p.name;
  return std::to_string(priority);
}

bool qrIdentToThreadPriority(std::string_view ident, TqrThreadPriority& priority) {
  for (const auto& p : kPriorityNames)
    if (qrSameText(ident, p.name)) {
      priority = p.value;
      return true;
    }
  return false;
}

void qrWriteThreadPriority(TqrWriter& writer, TqrThreadPriority priority) {
  for (const auto& p : kPriorityNames)
    if (p.value == priority) {
      writer.WriteIdent(p.name);
      return;
    }
  writer.WriteInteger(priority);
}

TqrThreadPriority qrReadThreadPriority(TqrReader& reader) {
  if (reader.NextValue() == vaIdent) {
    TqrThreadPriority p;
    if (!qrIdentToThreadPriority(reader.ReadIdent(), p)) qrRaiseInvalidPropertyValue();
    return p;
  }
  // An integer is taken as it stands, without a check against the named values, so an unnamed
  // number from qrWriteThreadPriority reads back unchanged.
  return reader.ReadInteger();
}

// --- TThread -----------------------------------------------------------------------

TThread::TThread(bool createSuspended) : createSuspended_(createSuspended) {}

// Sets terminated_ directly, since a virtual TerminatedSet call from here would no longer reach
// the descendant. Destroying a joinable std::thread ends the process, so the thread is joined, or
// detached when this destructor runs on that very thread, which cannot join itself.
TThread::~TThread() {
  // Normally joined by BeforeDestruction; here only when construction failed.
  terminated_ = true;
  std::lock_guard<std::mutex> g(joinMutex_);
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();
    else
      thread_.join();
  }
}

void TThread::AfterConstruction() {
  if (!createSuspended_) Start();
}

void TThread::BeforeDestruction() {
  Terminate();
  WaitFor();
}

// Holding joinMutex_ over the assignment keeps WaitFor from joining a half-assigned thread_. The
// id is stored here and again in Run, because either side may need it before the other has got
// that far.
void TThread::Start() {
  std::lock_guard<std::mutex> g(joinMutex_);
  if (started_) return;
  started_ = true;
  thread_ = std::thread([this] { Run(); });
  threadId_.store(thread_.get_id());
}

void TThread::Terminate() {
  terminated_ = true;
  TerminatedSet();
}

std::thread::id TThread::ThreadID() const { return threadId_.load(); }

// A thread that was never started has nothing to join, so the call returns at once. On the main
// thread the queue is served until Finished, since a plain join would block for ever on a thread
// that is itself waiting in qrSynchronize.
void TThread::WaitFor() {
  if (!Suspended() && ThreadID() == std::this_thread::get_id()) throw EThread("Thread cannot wait for itself");
  if (qrIsMainThread() && !Suspended()) qrMainThreadQueue()->WaitUntil([&] { return Finished(); });
  std::lock_guard<std::mutex> g(joinMutex_);
  if (thread_.joinable()) thread_.join();
}

// The priority is stored before tid_ is tested, and Run stores tid_ before it reads the priority,
// so a change made during start-up is applied by at least one of the two.
void TThread::SetPriority(TqrThreadPriority priority) {
  priority_ = priority;
  if (tid_.load() != 0) ApplyPriority();
}

void TThread::ApplyPriority() {
  // Lowering always works; raising needs CAP_SYS_NICE, and a refusal leaves
  // the thread at its present priority.
  int saved = errno;
  setpriority(PRIO_PROCESS, static_cast<id_t>(tid_.load()), NiceOf(priority_.load()));
  errno = saved;
}

void TThread::DoTerminate() {
  if (OnTerminate) qrSynchronize([this] { OnTerminate(this); });
}

void TThread::Run() {
  threadId_.store(std::this_thread::get_id());
  tid_ = static_cast<int>(syscall(SYS_gettid));
  if (priority_.load() != qrtpNormal) ApplyPriority();
  try {
    if (!Terminated()) Execute();
  } catch (...) {
    // Execute of the engine's threads lets nothing through; a bare TThread
    // descendant's exception ends the thread as the platform's does.
  }
  try {
    DoTerminate();
  } catch (...) {
  }
  // Set only after DoTerminate: a main thread in WaitFor stops serving its queue once this is
  // true, and an OnTerminate still waiting in qrSynchronize would then never be run.
  finished_ = true;
  qrMainThreadQueue()->Wake();  // a main thread in WaitFor looks again
}

// --- TqrThread -----------------------------------------------------------------------

TqrThread::TqrThread(bool createSuspended, TqrThreadPriority priority) : TThread(createSuspended) {
  SetPriority(priority);
}

void TqrThread::AfterConstruction() {
  if (Name.empty()) Name = ClassName();
  TThread::AfterConstruction();
}

void TqrThread::Execute() {
  try {
    InnerExecute();
  } catch (...) {
    try {
      HandleException(std::current_exception());
    } catch (...) {
      // A failing handler has nowhere left to report to.
    }
  }
}

void TqrThread::DoTerminate() {
  if (OnTerminate) OnTerminate(this);
}

void TqrThread::ThrowThreadException(int32_t code, std::string_view text, bool withText) const {
  if (withText) throw EqrThread(code, text);
  throw EqrThread(code);
}

void TqrThread::Raise(int32_t code, std::string_view text, bool withText) const {
  ThrowThreadException(code, text, withText);
  TqrThread::ThrowThreadException(code, text, withText);  // an override that returned
}

void TqrThread::CheckError(int32_t errorCode) {
  if (errorCode != 0) Raise(errorCode, {}, false);
}

void TqrThread::RaiseError(int32_t errorCode) { Raise(errorCode, {}, false); }

void TqrThread::RaiseMessage(std::string_view text) { Raise(0, text, true); }

// --- TqrInitThread ---------------------------------------------------------------------

TqrInitThread::TqrInitThread(TqrThreadPriority priority) : TqrThread(false, priority) {}

void TqrInitThread::AfterConstruction() {
  TqrThread::AfterConstruction();
  WaitForInit();
}

void TqrInitThread::WaitForInit() {
  initSemaphore_.Acquire();  // on the main thread: serving qrSynchronize calls meanwhile
  // initException_ is written before the semaphore is released, so it can be read here without a
  // lock; the exchange empties the member and leaves the local as holder.
  if (std::exception_ptr e = std::exchange(initException_, nullptr)) {
    // The thread ends at once; let it finish before the object goes away.
    WaitFor();
    std::rethrow_exception(e);
  }
}

// A failed InitializeThread skips both ExecuteThread and FinalizeThread. An exception from
// ExecuteThread still passes through FinalizeThread, then goes on to TqrThread::Execute and its
// HandleException.
void TqrInitThread::InnerExecute() {
  bool initialised = true;
  try {
    InitializeThread();
  } catch (...) {
    Terminate();
    initException_ = std::current_exception();
    initialised = false;
  }
  initSemaphore_.Release();
  if (!initialised) return;
  try {
    ExecuteThread();
  } catch (...) {
    FinalizeThread();
    throw;
  }
  FinalizeThread();
}

// --- TqrWaitThread -------------------------------------------------------------------------

void TqrWaitThread::FinalizeThread() {
  waitingForRelease_ = true;
  releaseSemaphore_.Acquire();
}

// The release must come first: the inherited call waits for the thread, which could otherwise stay
// in FinalizeThread for ever.
void TqrWaitThread::BeforeDestruction() {
  ReleaseWait();
  TqrInitThread::BeforeDestruction();
}

// --- TqrMessageThread ----------------------------------------------------------------------

void TqrMessageThread::InitializeThread() {
  // Fetched on the new thread itself; the creator is held in WaitForInit until this step is over,
  // so it finds queue_ set afterwards.
  queue_ = qrCurrentMessageQueue();
  if (!qrAllocateWindowRoutine || !qrDeallocateWindowRoutine)
    RaiseMessage(
        "No window routines are installed: message threads need a platform implementation module that installs "
        "them");
  window_ = qrAllocateWindowRoutine([this](TqrMessage& m) { WndProc(m); });
  TqrInitThread::InitializeThread();
}

void TqrMessageThread::InnerExecute() {
  // Also runs after a failed initialisation, when TqrInitThread::InnerExecute returns normally;
  // hence the tests for a missing window or queue.
  auto cleanup = [this] {
    if (window_ && qrDeallocateWindowRoutine) qrDeallocateWindowRoutine(window_);
    window_ = nullptr;
    if (queue_) queue_->Close();
  };
  try {
    TqrInitThread::InnerExecute();
  } catch (...) {
    cleanup();
    throw;
  }
  cleanup();
}

void TqrMessageThread::ExecuteThread() {
  while (!Terminated()) {
    TqrMessage msg;
    if (queue_->Peek(msg, true)) {
      if (msg.Msg == qrWM_QUIT) {
        Terminate();
        continue;
      }
      bool handled = false;
      try {
        BeforeDispatch(msg, handled);
      } catch (...) {
        HandleException(std::current_exception());
      }
      if (handled) continue;
      // PostMessage leaves Window unset because window_ belongs to the thread; such messages get
      // the hidden window here.
      if (!msg.Window) msg.Window = window_;
      if (msg.Window) msg.Window->Deliver(msg);
      try {
        AfterDispatch(msg, msg.Result);
      } catch (...) {
        HandleException(std::current_exception());
      }
    } else {
      bool wait = true;
      try {
        Idle(msg, wait);
      } catch (...) {
        HandleException(std::current_exception());
        // A failing Idle may have cleared wait; waiting anyway keeps the loop from spinning on the
        // same failure.
        wait = true;
      }
      if (wait && !Terminated()) queue_->WaitMessage();
    }
  }
}

void TqrMessageThread::TerminatedSet() {
  if (queue_) queue_->Wake();
}

void TqrMessageThread::WndProc(TqrMessage& message) {
  try {
    Dispatch(message);
  } catch (...) {
    HandleException(std::current_exception());
  }
}

bool TqrMessageThread::PostMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  if (!queue_) return false;
  TqrMessage m;
  m.Msg = msg;
  m.WParam = wParam;
  m.LParam = lParam;
  return queue_->Post(m);
}

intptr_t TqrMessageThread::SendMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  if (!queue_) return 0;
  TqrMessage m;
  m.Msg = msg;
  m.WParam = wParam;
  m.LParam = lParam;
  // Reads window_ only when it runs, not when the message is prepared, so that a caller on another
  // thread does not touch a member owned by this one.
  auto deliver = [&] {
    m.Window = window_;
    if (window_) window_->Deliver(m);
  };
  if (ThreadID() == std::this_thread::get_id()) {
    deliver();
    return m.Result;
  }
  if (!queue_->SendCall(deliver)) return 0;
  return m.Result;
}

void TqrMessageThread::BeforeDestruction() {
  if (!Terminated() && !Suspended()) {
    PostQuit();
    Terminate();
    WaitFor();
  }
  TqrInitThread::BeforeDestruction();
}

}  // namespace qr
