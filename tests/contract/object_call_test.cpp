// The operation frame: what each shape makes of the lock's refusals, the
// notices and the work's exceptions, and who may hold the session token.
#include "contract/object_call.h"
#include "foundation/consistency_check.h"
#include "foundation/qrllErrors.h"
#include "foundation/thread_id.h"
#include "tests/contract/engine_fixture.h"
#include "tests/support/engine_errors.h"
#include <thread>
#include <gtest/gtest.h>

using namespace qr;
using namespace qr::test;

namespace {

// Answers the notices before and after with fixed codes.
class AnsweringExtender : public TqrBaseEngineExtender {
  QR_CLASS(AnsweringExtender, TqrBaseEngineExtender)
 public:
  using TqrBaseEngineExtender::TqrBaseEngineExtender;
  int32_t Notify(uint8_t, bool before, TqrNotifyArgs) override {
    ++(before ? befores : afters);
    return before ? beforeAnswer : afterAnswer;
  }
  int32_t beforeAnswer = 0, afterAnswer = 0;
  int befores = 0, afters = 0;
};

struct ObjectCall : EngineFixture {
  TqrAbstractSession* s = nullptr;
  TqrAbstractDatabase* db = nullptr;
  void SetUp() override {
    EngineFixture::SetUp();
    s = OpenSession();
    db = OpenDatabase(s);
  }
  // Runs f on another thread while this one holds the session.
  template <class F>
  void WhileThisThreadIsInside(F&& f) {
    SessionLockGuard inside(s->GetLock());
    std::thread t(std::forward<F>(f));
    t.join();
  }
};

// A second thread inside the session: a cursor's call answers the refusal,
// a session's raises it; neither runs its work.
TEST_F(ObjectCall, TheShapeSaysWhetherALockRefusalIsACodeOrAnException) {
  int ran = 0;
  int32_t asCode = 0, raised = 0;
  WhileThisThreadIsInside([&] {
    asCode = qrObjectCall(*db, qrCursorCall, {}, [&] { return ++ran, 0; });
    raised = ErrorOf([&] { (void)qrObjectCall(*db, qrSessionCall, {}, [&] { return ++ran, 0; }); });
  });
  EXPECT_EQ(asCode, qrErrIllegalReentry);
  EXPECT_EQ(raised, qrErrIllegalReentry);
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(s->GetLock()->GetOwnerThreadId(), 0u);
}

// The notice before refuses the work; the notice after comes only after a
// success, and its answer is the call's only where the shape says so (the
// in-memory engine).
TEST_F(ObjectCall, NoticesRefuseBeforeAndAnswerAfterOnlyWhereTheShapeSaysSo) {
  auto* ext = create<AnsweringExtender>(&extenderOwner, static_cast<TqrExtendableServerObject*>(db));
  struct Case {
    bool memoryShape;
    int32_t before, work, after;
    int32_t expected;
    int runs, afters;
  };
  const Case cases[] = {
      {false, 0, 0, 9734, 0, 1, 1},          // the after answer ignored
      {true, 0, 0, 9734, 9734, 1, 1},        // the after answer used
      {true, 0, 10039, 9734, 10039, 1, 0},   // no after notice when the work failed
      {false, 9734, 0, 0, 9734, 0, 0},       // refused before: the work never runs
      {true, 9734, 0, 0, 9734, 0, 0},
  };
  for (const Case& c : cases) {
    ext->beforeAnswer = c.before;
    ext->afterAnswer = c.after;
    ext->befores = ext->afters = 0;
    int runs = 0;
    auto work = [&] { return ++runs, c.work; };
    const TqrCallNotice notice{qreaTableExists, {}};
    const int32_t r = c.memoryShape ? qrObjectCall(*db, qrMemoryCall, notice, work)
                                    : qrObjectCall(*db, qrSessionCall, notice, work);
    SCOPED_TRACE(testing::Message() << "memory " << c.memoryShape << " before " << c.before << " work " << c.work);
    EXPECT_EQ(r, c.expected);
    EXPECT_EQ(runs, c.runs);
    EXPECT_EQ(ext->befores, 1);
    EXPECT_EQ(ext->afters, c.afters);
  }
  qrFreeAndNil(ext);
}

// A work that raises: a code where the shape converts, the exception
// itself where it does not; the session is free again either way.
TEST_F(ObjectCall, ExceptionsBecomeCodesWhereTheShapeSaysSoAndTheLockIsAlwaysGivenBack) {
  auto raise = []() -> int32_t { throw EqrBaseException(10039); };
  EXPECT_EQ(qrObjectCall(*db, qrCursorCall, {}, raise), 10039);
  EXPECT_EQ(s->GetLock()->GetOwnerThreadId(), 0u);
  EXPECT_EQ(ErrorOf([&] { (void)qrObjectCall(*db, qrStatementCall, {}, raise); }), 10039);
  EXPECT_EQ(s->GetLock()->GetOwnerThreadId(), 0u);
  EXPECT_EQ(ErrorOf([&] { (void)qrObjectCall(*db, qrOptionCall, {}, raise); }), 10039);
  EXPECT_EQ(s->GetLock()->GetOwnerThreadId(), 0u);
}

// The token comes with the lock: inside a frame (also nested in another
// object's frame of the session), or from a guard; the check refuses a
// thread that does not hold the session.
TEST_F(ObjectCall, TheSessionTokenIsHadOnlyUnderTheLock) {
  EXPECT_EQ(qrObjectCall(*db, qrCursorCall, {}, [&](const SessionLockHeld&) -> int32_t {
              EXPECT_EQ(s->GetLock()->GetOwnerThreadId(), CurrentThreadId());
              (void)qrSessionLockHeldHere(*s);
              return 0;
            }),
            0);
  EXPECT_THROW((void)qrSessionLockHeldHere(*db), EAssertionFailed);
  WhileThisThreadIsInside([&] { EXPECT_THROW((void)qrSessionLockHeldHere(*db), EAssertionFailed); });
  // A guard moved to another holder holds once and gives back once.
  SessionLockGuard first(s->GetLock());
  SessionLockGuard second(std::move(first));
  EXPECT_EQ(s->GetLock()->GetNestingCount(), 1);
  (void)qrSessionLockHeldHere(*db);
  second.GiveBack();
  second.GiveBack();
  EXPECT_EQ(s->GetLock()->GetOwnerThreadId(), 0u);
}

}  // namespace
