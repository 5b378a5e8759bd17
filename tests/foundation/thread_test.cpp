/*
 * Drives the thread classes through small subclasses whose hooks record what happened: plain
 * threads, threads whose creator waits for their initialisation, threads that stay until released,
 * and message loops. Worker threads report through atomics, or through plain variables that the
 * tests read only after waiting for the thread. While the main thread waits for a worker it also
 * serves qrSynchronize calls, which several tests depend on. The last tests cover priority names,
 * their form in a stream, and the priority the system reports.
 */
#include "foundation/memory_stream.h"
#include "foundation/qrllThread.h"
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <gtest/gtest.h>

using namespace qr;

namespace {

// Records what reached HandleException.
class TqrTestThread : public TqrThread {
  QR_CLASS(TqrTestThread, TqrThread)
 public:
  explicit TqrTestThread(std::function<void(TqrTestThread&)> body, bool suspended = false)
      : TqrThread(suspended), body_(std::move(body)) {}
  std::atomic<int> handled{0};
  // Not atomic: it is written on the worker thread, so read it only after WaitFor. The test of
  // lowered priorities also uses it to carry its result out.
  std::string lastError;
  std::atomic<bool> ran{false};

 protected:
  void InnerExecute() override {
    ran = true;
    body_(*this);
  }
  // An exception_ptr cannot be inspected directly, so it is thrown again to sort it by type. A
  // thrown 42 is no std::exception and ends in the second handler.
  void HandleException(std::exception_ptr e) override {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      lastError = x.what();
    } catch (...) {
      lastError = "(not an exception class)";
    }
    ++handled;
  }

 private:
  std::function<void(TqrTestThread&)> body_;
};

// Lives in the test and not in the thread object, so that it can still be examined when
// construction fails and there is no object.
struct Phases {
  std::atomic<bool> initialised{false}, executed{false}, finalized{false};
  std::thread::id syncThread;
};

class TqrTestInitThread : public TqrInitThread {
  QR_CLASS(TqrTestInitThread, TqrInitThread)
 public:
  TqrTestInitThread(Phases& p, std::function<void()> init) : phases_(p), init_(std::move(init)) {}

 protected:
  // The flag is set after init_ returns, so an init_ that throws leaves it false.
  void InitializeThread() override {
    init_();
    phases_.initialised = true;
  }
  void ExecuteThread() override { phases_.executed = true; }
  void FinalizeThread() override { phases_.finalized = true; }

 private:
  Phases& phases_;
  std::function<void()> init_;
};

class TqrTestWaitThread : public TqrWaitThread {
  QR_CLASS(TqrTestWaitThread, TqrWaitThread)
 public:
  std::atomic<bool> worked{false};

 protected:
  void ExecuteThread() override { worked = true; }
};

// Answers message 100 with WParam + LParam, raises on 101, counts idles.
class TqrTestMessageThread : public TqrMessageThread {
  QR_CLASS(TqrTestMessageThread, TqrMessageThread)
 public:
  std::atomic<int> handled{0}, dispatched{0}, idles{0}, skipped{0};
  std::atomic<bool> onOwnThread{true};

 protected:
  // Sent and posted messages both come through here. The Result set for 100 is what SendMessage
  // returns to its caller: 40 and 2 give 42. Message 101 leaves by exception before it has a
  // result, and other numbers get the base class's answer.
  void Dispatch(TqrMessage& m) override {
    if (std::this_thread::get_id() != ThreadID()) onOwnThread = false;
    ++dispatched;
    if (m.Msg == 100) m.Result = static_cast<intptr_t>(m.WParam) + m.LParam;
    else if (m.Msg == 101) throw std::runtime_error("handler failed");
    else TqrMessageThread::Dispatch(m);
  }
  void BeforeDispatch(TqrMessage& m, bool& skip) override {
    if (m.Msg == 102) {
      skip = true;
      ++skipped;
    }
  }
  void Idle(TqrMessage&, bool&) override { ++idles; }
  void HandleException(std::exception_ptr) override { ++handled; }
};

template <class T>
using OwnedThread = qrOwned<T>;

}  // namespace

TEST(Thread, EveryExceptionReachesHandleException) {
  // An empty error text marks the case in which nothing is thrown and handled must stay 0. The
  // engine's text shows its code twice, in hexadecimal and in decimal: $2728 is 10024.
  struct Case {
    const char* what;
    std::function<void(TqrTestThread&)> body;
    std::string error;
  } cases[] = {
      {"engine error", [](TqrTestThread& t) { t.RaiseError(10024); }, "QuarlDB: Table does not exist. [$2728/10024]"},
      {"std exception", [](TqrTestThread&) { throw std::runtime_error("std"); }, "std"},
      {"not an exception class", [](TqrTestThread&) { throw 42; }, "(not an exception class)"},
      {"no exception", [](TqrTestThread&) {}, ""},
  };
  for (auto& c : cases) {
    OwnedThread<TqrTestThread> t(create<TqrTestThread>(c.body));
    t->WaitFor();
    EXPECT_TRUE(t->ran) << c.what;
    EXPECT_EQ(t->handled, c.error.empty() ? 0 : 1) << c.what;
    EXPECT_EQ(t->lastError, c.error) << c.what;
  }
}

TEST(Thread, NameRaisingAndTermination) {
  std::atomic<bool> terminatedInOwnThread{false};
  OwnedThread<TqrTestThread> t(create<TqrTestThread>(
      [](TqrTestThread& self) {
        while (!self.Terminated()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      },
      true));
  EXPECT_EQ(t->Name, "TqrTestThread");
  EXPECT_TRUE(t->Suspended());
  EXPECT_FALSE(t->ran) << "created suspended";
  std::thread::id worker;
  // Set while the thread is still suspended, so the handler is in place before the body can run.
  t->OnTerminate = [&](TThread* th) {
    worker = std::this_thread::get_id();
    terminatedInOwnThread = worker == th->ThreadID();
  };
  t->Start();
  // Code 0 passes without an exception; 10024 raises EqrThread with that code. RaiseMessage has no
  // code to give, and its text says so.
  t->CheckError(0);
  try {
    t->CheckError(10024);
    FAIL();
  } catch (const EqrThread& e) {
    EXPECT_EQ(e.ErrorCode, 10024);
  }
  try {
    t->RaiseMessage("stop");
    FAIL();
  } catch (const EqrThread& e) {
    EXPECT_EQ(e.Message(), "QuarlDB: stop [no error code]");
  }
  t.reset();  // terminates the loop and waits
  EXPECT_TRUE(terminatedInOwnThread) << "OnTerminate runs in the thread itself";
  // A thread that never started is freed without running.
  OwnedThread<TqrTestThread> idle(create<TqrTestThread>([](TqrTestThread&) {}, true));
  idle.reset();
}

TEST(InitThread, CreatorWaitsForInitialisation) {
  Phases p;
  // The sleep makes initialisation finish late, so a constructor that returned early would be
  // caught by the next check.
  OwnedThread<TqrTestInitThread> t(create<TqrTestInitThread>(p, [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }));
  EXPECT_TRUE(p.initialised) << "construction returned only after InitializeThread";
  t->WaitFor();
  EXPECT_TRUE(p.executed);
  EXPECT_TRUE(p.finalized);
  EXPECT_EQ(t->Name, "TqrTestInitThread");
}

TEST(InitThread, FailedInitialisationRethrowsTheSameObject) {
  Phases p;
  const void* thrown = nullptr;
  try {
    // The address noted on the new thread is compared with the one caught by the creator, which
    // shows that the exception is handed over and not copied. The bare throw matters: "throw e"
    // would make a copy and spoil the comparison.
    create<TqrTestInitThread>(p, [&] {
      try {
        throw EqrInitThread(10024);
      } catch (const EqrInitThread& e) {
        thrown = &e;
        throw;
      }
    });
    FAIL() << "construction should fail";
  } catch (const EqrInitThread& e) {
    EXPECT_EQ(&e, thrown) << "the creator receives the thread's exception object itself";
    EXPECT_EQ(e.ErrorCode, 10024);
  }
  // A failed InitializeThread cuts off both later phases, so FinalizeThread is not called to undo
  // a start that never succeeded.
  EXPECT_FALSE(p.initialised);
  EXPECT_FALSE(p.executed);
  EXPECT_FALSE(p.finalized);
}

TEST(InitThread, InitialisationMaySynchronizeWithTheMainThread) {
  ASSERT_TRUE(qrIsMainThread());
  Phases p;
  // The main thread is blocked inside create while the lambda asks for it. The constructor's wait
  // therefore has to serve qrSynchronize calls; a plain wait would leave the two threads waiting
  // for each other.
  OwnedThread<TqrTestInitThread> t(create<TqrTestInitThread>(p, [&] {
    qrSynchronize([&] { p.syncThread = std::this_thread::get_id(); });
  }));
  EXPECT_EQ(p.syncThread, std::this_thread::get_id()) << "ran on the main thread while it waited";
  EXPECT_TRUE(p.initialised);
}

TEST(Synchronize, RunsOnTheMainThreadAndReturnsItsException) {
  std::thread::id ranOn;
  std::string error;
  OwnedThread<TqrTestThread> t(create<TqrTestThread>([&](TqrTestThread&) {
    qrSynchronize([&] { ranOn = std::this_thread::get_id(); });
    try {
      // Thrown on the main thread but caught here on the worker: qrSynchronize carries the
      // exception back to its caller.
      qrSynchronize([] { throw EqrThread(10024); });
    } catch (const EqrThread& e) {
      error = e.Message();
    }
  }));
  t->WaitFor();  // the main thread serves the calls while it waits
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_EQ(error, "QuarlDB: Table does not exist. [$2728/10024]");
  bool direct = false;
  qrSynchronize([&] { direct = true; });
  EXPECT_TRUE(direct) << "called at once on the main thread";
  // No call is left in the queue, so there is nothing to serve and the answer is false.
  EXPECT_FALSE(qrCheckSynchronize(0));
}

TEST(WaitThread, StaysUntilReleasedOrFreed) {
  OwnedThread<TqrTestWaitThread> t(create<TqrTestWaitThread>());
  while (!t->WaitingForRelease()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // ExecuteThread has done its work, yet the thread does not finish until ReleaseWait.
  EXPECT_TRUE(t->worked);
  EXPECT_FALSE(t->Finished());
  t->ReleaseWait();
  t->WaitFor();
  EXPECT_TRUE(t->Finished());

  // Freed while waiting: the release comes before the wait for the thread.
  OwnedThread<TqrTestWaitThread> u(create<TqrTestWaitThread>());
  while (!u->WaitingForRelease()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto start = std::chrono::steady_clock::now();
  u.reset();
  // Catches a release that comes late; one that never came would hang in reset instead.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(MessageThread, PostSendAndTheLoopHooks) {
  OwnedThread<TqrTestMessageThread> t(create<TqrTestMessageThread>());
  EXPECT_EQ(t->SendMessage(100, 40, 2), 42);
  // The order matters: 102 is posted first, so once the failure of 101 shows in handled, 102 has
  // already been through BeforeDispatch.
  EXPECT_TRUE(t->PostMessage(102, 0, 0));
  EXPECT_TRUE(t->PostMessage(101, 0, 0));
  // Posted messages come after sent ones: wait until the loop took them.
  for (int i = 0; i < 60000 && t->handled == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(t->skipped, 1) << "BeforeDispatch skipped 102";
  EXPECT_EQ(t->handled, 1) << "the handler's failure of 101 reached HandleException";
  EXPECT_EQ(t->SendMessage(101, 0, 0), 0) << "a failing handler answers 0 to the sender";
  EXPECT_EQ(t->handled, 2);
  EXPECT_EQ(t->SendMessage(7, 0, 0), 0) << "unhandled messages get the default answer";
  EXPECT_TRUE(t->onOwnThread);
  EXPECT_GT(t->idles, 0);
  // Ends the loop but keeps the object. Later sends must answer 0 and posts false, not wait for a
  // loop that no longer takes messages.
  EXPECT_TRUE(t->PostQuit());
  t->WaitFor();
  EXPECT_TRUE(t->Terminated());
  EXPECT_EQ(t->SendMessage(100, 1, 1), 0) << "the thread has ended";
  EXPECT_FALSE(t->PostMessage(100, 1, 1));
  EXPECT_EQ(TqrMessageThread::SendMessage(nullptr, 100, 1, 1), 0);
}

TEST(MessageThread, FreeingARunningThreadEndsIt) {
  OwnedThread<TqrTestMessageThread> t(create<TqrTestMessageThread>());
  // The answer proves that the loop is running, so the reset has to end a live loop without a
  // PostQuit from the test.
  EXPECT_EQ(t->SendMessage(100, 1, 1), 2);
  t.reset();
}

TEST(MessageThread, WithoutWindowRoutinesConstructionFails) {
  // The routine is a global that other message threads need, so it is put back afterwards.
  // EXPECT_THROW catches the exception, so the restoring line is reached.
  auto saved = qrAllocateWindowRoutine;
  qrAllocateWindowRoutine = nullptr;
  EXPECT_THROW(create<TqrTestMessageThread>(), EqrMessageThread);
  qrAllocateWindowRoutine = saved;
}

TEST(ThreadPriority, NamesInSettingsStreams) {
  // Neither name looked up below gives 99, so the checks show that p was written.
  TqrThreadPriority p = 99;
  EXPECT_TRUE(qrIdentToThreadPriority("TIME_CRITICAL", p));
  EXPECT_EQ(p, 15);
  EXPECT_TRUE(qrIdentToThreadPriority("below_normal", p));
  EXPECT_EQ(p, -1);
  EXPECT_FALSE(qrIdentToThreadPriority("FAST", p));
  EXPECT_EQ(qrThreadPriorityToIdent(-2), "LOWEST");
  EXPECT_EQ(qrThreadPriorityToIdent(-15), "IDLE");
  EXPECT_EQ(qrThreadPriorityToIdent(7), "7");

  qrOwned<TqrMemoryStream> s(create<TqrMemoryStream>());
  {
    qrOwned<TqrWriter> w(create<TqrWriter>(s.get()));
    qrWriteThreadPriority(*w, -2);
    qrWriteThreadPriority(*w, 7);
    // Written by hand to test reading alone: the known name comes back as 15, and the unknown one
    // raises EReadError.
    w->WriteIdent("TIME_CRITICAL");
    w->WriteIdent("FAST");
  }
  auto* b = static_cast<const uint8_t*>(s->Memory());
  // The value -2 takes eight bytes: a leading 7, the length 6 and the letters of LOWEST. The value
  // 7 has no name and is stored as a number, in the last two bytes.
  EXPECT_EQ(std::vector<uint8_t>(b, b + 10), (std::vector<uint8_t>{7, 6, 'L', 'O', 'W', 'E', 'S', 'T', 2, 7}));
  s->SetPosition(0);
  qrOwned<TqrReader> r(create<TqrReader>(s.get()));
  EXPECT_EQ(qrReadThreadPriority(*r), -2);
  EXPECT_EQ(qrReadThreadPriority(*r), 7);
  EXPECT_EQ(qrReadThreadPriority(*r), 15);
  EXPECT_THROW(qrReadThreadPriority(*r), EReadError);
}

TEST(ThreadPriority, LoweringIsApplied) {
  // A process already below LOWEST cannot be raised to it without privileges.
  const int base = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
  // On Linux a greater nice value means a lower priority. A base of 0 gives 10, while a base of 15
  // stays 15.
  const int expected = base > 10 ? base : 10;
  OwnedThread<TqrTestThread> t(create<TqrTestThread>(
      [](TqrTestThread& self) {
        // Linux keeps nice values per thread, so the body asks for its own from inside, by its
        // system thread id.
        self.lastError = std::to_string(getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid))));
      },
      true));
  t->SetPriority(qrtpLowest);
  t->Start();
  t->WaitFor();
  EXPECT_EQ(t->lastError, std::to_string(expected));
  // The requested level is reported even where the nice value stayed above 10.
  EXPECT_EQ(t->Priority(), qrtpLowest);
}
