// Statements of the server database: refused without an SQL engine, and the
// direct execution's stages, freeing and lock handling with one.
#include "contract/cursor_contract.h"
#include "contract/simple_lock.h"
#include "foundation/memory_stream.h"
#include "foundation/qrllErrors.h"
#include "server/server_database.h"
#include "server/server_statement.h"
#include "tests/server/server_world.h"
#include <string>
#include <vector>

namespace qr::server_test {
namespace {

// A statement that logs its calls and fails at the step named.
class LoggingStatement : public TqrServerStatement {
 public:
  // The log and the result cursor are borrowed pointers: this class never frees them, and the log
  // must outlive the statement.
  LoggingStatement(TqrAbstractDatabase* d, uint32_t timeout, std::vector<std::string>* log, std::string failAt,
                   TqrAbstractCursor* result)
      : TqrServerStatement(d, timeout), log_(log), failAt_(std::move(failAt)), result_(result) {}

 protected:
  // The name is logged before the failure is decided, so the step that fails is itself the last
  // entry of the log.
  int32_t Step(const std::string& name) {
    // The session's lock is held around every inner operation.
    log_->push_back(name + (GetSessionLock()->GetNestingCount() > 0 ? "+lock" : "-lock"));
    return name == failAt_ ? qrErrLockTimeout : 0;
  }
  int32_t InternalPrepare(const SessionLockHeld&, uint8_t, const TqrWideString&, TStream*) override {
    return Step("prepare");
  }
  int32_t InternalExec(const SessionLockHeld&, TqrAbstractCursor** cursor, TqrOpenMode, TStream*) override {
    // The cursor is handed out before Step can fail. With failAt "exec" the caller therefore gets
    // an error and a cursor at once, which is the case where the execution must free what it was
    // given.
    if (cursor) *cursor = result_;
    return Step("exec");
  }
  int32_t InternalSetParams(const SessionLockHeld&, TqrSqlParamList&, TStream*) override { return Step("set"); }
  int32_t InternalGetParams(const SessionLockHeld&, TqrSqlParamList&, TStream*) override { return Step("get"); }

 private:
  std::vector<std::string>* log_;
  std::string failAt_;
  TqrAbstractCursor* result_;
};

// Each statement gets the address of this engine's log and copies of failAt and result, so a test
// sets those two before the call that allocates.
class LoggingSqlEngine : public IqrServerSqlEngine {
 public:
  TqrServerStatement* CreateStatement(TqrServerDatabase* d, uint32_t timeout) override {
    log.push_back("alloc");
    return qr::create<LoggingStatement>(d, timeout, &log, failAt, result);
  }
  std::vector<std::string> log;
  std::string failAt;
  // Freed by whoever holds it after the execution; if the exec step was never reached, that is
  // still the test.
  TqrAbstractCursor* result = nullptr;
};

class Statements : public ServerWorld {};

TEST_F(Statements, WithoutAnSqlEngineBothWaysAreRefusedWithTheirText) {
  TqrServerDatabase* d = Open(Session(), dir.path);
  // A non-null start value, never dereferenced, so that the null check below proves the refused
  // call wrote the pointer. The cursor and the stage of 9 further down serve the same way.
  TqrAbstractStatement* s = reinterpret_cast<TqrAbstractStatement*>(1);
  EXPECT_EQ(d->StatementAlloc(s, 1000), qrErrNotSupported);
  EXPECT_EQ(EqrBaseException::GetPendingError().second, "An SQL Engine is required");
  EXPECT_EQ(s, nullptr);
  TqrSqlParamList params;
  TqrAbstractCursor* c = reinterpret_cast<TqrAbstractCursor*>(1);
  uint8_t stage = 9;
  EXPECT_EQ(d->StatementExecDirect(1000, 0, u"select 1", nullptr, params, nullptr, &c, omReadOnly, nullptr, nullptr,
                                   stage),
            qrErrNotSupported);
  EXPECT_EQ(stage, 0);
  EXPECT_EQ(c, nullptr);
  EXPECT_TRUE(d->Statements().Empty());
}

// Each failing step ends the sequence there with its stage; the statement is
// always freed, and a cursor the execution made is freed when a later step fails.
TEST_F(Statements, DirectExecutionStopsAtTheFirstFailureAndFreesWhatItMade) {
  LoggingSqlEngine sql;
  // The engine is given the address of a local object, hence the reset to null at the end of the
  // test.
  engine->SetSqlEngine(&sql);
  TqrServerDatabase* d = Open(Session(), dir.path);
  qrOwned<TqrServerDataDict> dict = Dictionary();
  ASSERT_EQ(d->TableBuild(false, "T", "", dict.get(), tsPersistent, false), 0);
  struct Case {
    std::string failAt;
    bool outParams;
    int32_t result;
    uint8_t stage;
    std::vector<std::string> log;
    bool cursorKept;
  };
  // A failure reports the number of the step it hit, 1 to 4. Success reports 5 with an output
  // stream and 4 without, as "get" is then not called; stage 4 alone thus doesn't tell success
  // from a failed "get", only the result does.
  const Case cases[] = {
      {"prepare", true, qrErrLockTimeout, 1, {"alloc", "prepare+lock"}, false},
      {"set", true, qrErrLockTimeout, 2, {"alloc", "prepare+lock", "set+lock"}, false},
      {"exec", true, qrErrLockTimeout, 3, {"alloc", "prepare+lock", "set+lock", "exec+lock"}, false},
      {"get", true, qrErrLockTimeout, 4, {"alloc", "prepare+lock", "set+lock", "exec+lock", "get+lock"}, false},
      {"", true, 0, 5, {"alloc", "prepare+lock", "set+lock", "exec+lock", "get+lock"}, true},
      {"", false, 0, 4, {"alloc", "prepare+lock", "set+lock", "exec+lock"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failAt + (c.outParams ? " with output" : " without output"));
    sql.log.clear();
    sql.failAt = c.failAt;
    sql.result = nullptr;
    // A new cursor for each case, because the previous one was freed either by the execution or at
    // the end of the loop.
    ASSERT_EQ(d->CursorOpen(sql.result, "T", "", omReadOnly, smShared, 1000, false), 0);
    TqrSqlParamList params;
    TqrAbstractCursor* cursor = nullptr;
    uint8_t stage = 0;
    TqrMemoryStream out;
    EXPECT_EQ(d->StatementExecDirect(1000, 0, u"select * from T", nullptr, params, nullptr, &cursor, omReadOnly,
                                     nullptr, c.outParams ? &out : nullptr, stage),
              c.result);
    EXPECT_EQ(stage, c.stage);
    EXPECT_EQ(sql.log, c.log);
    EXPECT_TRUE(d->Statements().Empty());
    // True when the exec step was reached, even if it failed there.
    const bool made = c.failAt.empty() || c.failAt == "get" || c.failAt == "exec";
    EXPECT_EQ(cursor != nullptr, c.cursorKept);
    // A cursor the execution handed out and that was not kept is gone.
    EXPECT_EQ(d->Cursors().Count(), made && !c.cursorKept ? 0u : 1u);
    // Leaves no cursor open, so the next case's count starts from zero.
    if (cursor) TqrAbstractServerObject::SafeFree(cursor);
    else if (!made) TqrAbstractServerObject::SafeFree(sql.result);
  }
  engine->SetSqlEngine(nullptr);
}

}  // namespace
}  // namespace qr::server_test
