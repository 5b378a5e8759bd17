/*
 * Exercises the engine's tree of sessions, transaction contexts, databases, cursors, statements
 * and tasks through its public calls. A typical test opens objects with the fixture's helpers,
 * frees or stops something, then checks what is left by live counts, list heads and handle
 * lookups. Where order matters, a RecordingExtender hung on an object writes to a log that is
 * compared as a whole. The tests with threads use an extender callback to park a worker inside an
 * engine call, with the atomics inside and release as the handshake. Two aliases of one fixture
 * split the tests into two suites.
 */
#include "tests/contract/engine_fixture.h"
#include "tests/support/engine_errors.h"
#include <atomic>
#include <chrono>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <gtest/gtest.h>

using namespace qr;
using namespace qr::test;

namespace {

// ---------------------------------------------------------------------------
// The base engine

using BaseEngine = EngineFixture;

TEST_F(BaseEngine, StatisticsCountLiveObjectsOfEachKind) {
  TqrStrings names;
  engine->GetStatisticsNames(names);
  // The state component's uptime comes first.
  EXPECT_EQ(names, (TqrStrings{"Uptime", "Sessions", "Databases", "Transaction Contexts", "Cursors", "Statements"}));

  TqrAbstractSession* s1 = OpenSession();
  OpenSession();
  TqrAbstractDatabase* db = OpenDatabase(s1);
  // Drops the uptime, which changes from run to run, and leaves the five counts in the order of
  // the names above.
  auto counters = [&] {
    TqrStrings values;
    engine->GetStatisticsValues(values);
    // This has to be an EXPECT: googletest's ASSERT macros return without a value, which a lambda
    // returning a list can't do.
    EXPECT_EQ(values.size(), 6u);
    return TqrStrings(values.begin() + 1, values.end());
  };
  // Two sessions and one database; the one context is the database's own, since it was opened
  // without being given one.
  EXPECT_EQ(counters(), (TqrStrings{"2", "1", "1", "0", "0"}));

  TqrAbstractCursor* c1 = OpenCursor(db);
  OpenCursor(db);
  TqrAbstractStatement* st = nullptr;
  ASSERT_EQ(db->StatementAlloc(st, 0), 0);
  EXPECT_EQ(counters(), (TqrStrings{"2", "1", "1", "2", "1"}));
  TqrAbstractServerObject::SafeFree(c1);
  EXPECT_EQ(Count(skCursors), 1);

  engine->SetActive(false);  // stopping frees every session and what they hold
  EXPECT_EQ(engine->GetFirstSession(), nullptr);
  for (auto k : {skSessions, skDatabases, skTransContexts, skCursors, skStatements}) EXPECT_EQ(Count(k), 0) << k;
}

// Statements are the last statistic, so back() is their count; 1200 of them are enough to need a
// thousands separator.
TEST_F(BaseEngine, ManyObjectsFormatWithSeparators) {
  TqrAbstractSession* s = OpenSession();
  TqrAbstractDatabase* db = OpenDatabase(s);
  for (int i = 0; i < 1200; ++i) {
    TqrAbstractStatement* st = nullptr;
    ASSERT_EQ(db->StatementAlloc(st, 0), 0);
  }
  TqrStrings values;
  engine->GetStatisticsValues(values);
  EXPECT_EQ(values.back(), "1,200");
}

TEST_F(BaseEngine, StopFreesSessionsNewestFirst) {
  std::vector<std::string> log;
  for (const char* tag : {"first", "second", "third"}) {
    TqrAbstractSession* s = OpenSession();
    create<RecordingExtender>(&extenderOwner, s, &log, tag);
  }
  // Forgets anything logged during set-up, so the comparison below covers the stop alone.
  log.clear();
  engine->SetActive(false);
  // Each session logs both of its entries before the next older one starts, so sessions are freed
  // one at a time and not in interleaved passes.
  EXPECT_EQ(log, (std::vector<std::string>{"third:1", "third:closing", "second:1", "second:closing", "first:1",
                                           "first:closing"}));
}

TEST_F(BaseEngine, SessionOpenGivesTheEngineVersionAndNeedsAStartedEngine) {
  TqrAbstractSession* s = OpenSession();
  EXPECT_EQ(s->GetClientVersion(), 20705);
  EXPECT_EQ(s->GetServerVersion(), 20705);
  TqrAbstractSession* v = nullptr;
  // The plain open above took the engine's version as the client's; this one must keep the 20000
  // it is given.
  ASSERT_EQ(engine->SessionOpenVersioned(v, "", "", "", 0, 20000), 0);
  EXPECT_EQ(v->GetClientVersion(), 20000);

  engine->SetActive(false);
  // Starts as a non-null dummy that is never dereferenced, so finding nullptr afterwards proves
  // that the failed open cleared it.
  TqrAbstractSession* refused = reinterpret_cast<TqrAbstractSession*>(1);
  EXPECT_NE(engine->SessionOpen(refused, "", "", "", 0), 0);
  EXPECT_EQ(refused, nullptr);
  EXPECT_EQ(Count(skSessions), 0);
}

TEST_F(BaseEngine, RefusedLoginKeepsNoSession) {
  engine->RequireAuthentication = true;
  engine->AddUser("anna", "secret");
  TqrAbstractSession* s = nullptr;
  EXPECT_EQ(engine->SessionOpen(s, "anna", "wrong", "10.0.0.1", 0), 10036);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(Count(skSessions), 0);
  EXPECT_EQ(engine->GetFirstSession(), nullptr);
  // The refusal is reported twice: as the result code and as the pending error, which can be read
  // without any session.
  EXPECT_EQ(EqrBaseException::GetPendingError().first, 10036);
  // Same user and address with the right password, so the refusal above came from the password
  // alone.
  ASSERT_EQ(engine->SessionOpen(s, "anna", "secret", "10.0.0.1", 0), 0);
  EXPECT_TRUE(s->GetAuthenticated());
}

// Each exception is wrapped in an exception_ptr, which keeps its concrete type, so the engine can
// choose the code by type. Both kinds of OS error share 11047, while bad_alloc has a code of its
// own although it is a std::exception like the runtime_error that falls through to 15521.
TEST_F(BaseEngine, ExceptionToResultCodes) {
  struct Case {
    const char* what;
    std::exception_ptr e;
    int32_t code;
  } cases[] = {
      {"engine exception", std::make_exception_ptr(EqrMemoryEngineException(10024)), 10024},
      {"OS error", std::make_exception_ptr(EqrBaseException::CreateOSError(0, "reading", 5)), 11047},
      {"platform OS error", std::make_exception_ptr(EOSError("failed", 2)), 11047},
      {"out of memory", std::make_exception_ptr(std::bad_alloc()), 9473},
      {"anything else", std::make_exception_ptr(std::runtime_error("boom")), 15521},
  };
  for (const Case& c : cases) EXPECT_EQ(engine->ExceptionToResult(c.e, nullptr), c.code) << c.what;
  TqrAbstractSession* s = OpenSession();
  // The session's own handler must agree with the engine's table.
  EXPECT_EQ(s->HandleException(std::make_exception_ptr(std::bad_alloc())), 9473);
}

// Counts what the engine tells it while it is started.
class CountingObserver : public TqrStateComponent, public IqrServerEngineObserver {
 public:
  // A new observer is not yet started; the test relies on this to show that being linked is not
  // enough to be told.
  CountingObserver() : TqrStateComponent(nullptr) {}
  void ServerObjectCreated(TqrAbstractServerObject*) override { ++created; }
  void ServerObjectDestroyed(TqrAbstractServerObject*) override { ++destroyed; }
  int created = 0, destroyed = 0;
};

TEST_F(BaseEngine, OnlyStartedObserversAreTold) {
  qrOwned<CountingObserver> observer(create<CountingObserver>());
  engine->AddNotifyLink(observer.get());
  TqrAbstractSession* s = OpenSession();
  EXPECT_EQ(observer->created, 0);
  observer->SetActive(true);
  TqrAbstractDatabase* db = OpenDatabase(s);  // the database and its own context
  EXPECT_EQ(observer->created, 2);
  TqrAbstractServerObject::SafeFree(db);
  EXPECT_EQ(observer->destroyed, 2);
  // The observer is still active here, so the count staying at 2 after the next open is due to the
  // removed link.
  engine->RemoveNotifyLink(observer.get());
  OpenDatabase(s);
  EXPECT_EQ(observer->created, 2);
}

// ---------------------------------------------------------------------------
// Sessions, contexts, databases, cursors

using Contract = EngineFixture;

TEST_F(Contract, DatabaseWithoutAContextMakesAndFreesItsOwn) {
  TqrAbstractSession* s = OpenSession();
  TqrAbstractDatabase* db = OpenDatabase(s);
  EXPECT_EQ(Count(skTransContexts), 1);
  ASSERT_NE(db->GetOwnTransContext(), nullptr);
  EXPECT_EQ(db->GetTransContext(), db->GetOwnTransContext());
  EXPECT_EQ(db->GetOwnTransContext()->GetFirstDatabase(), db);
  // A timeout set on the database must reach the context it owns.
  db->SetTimeout(1234);
  EXPECT_EQ(db->GetOwnTransContext()->GetTimeout(), 1234u);
  EXPECT_EQ(db->TransactionStart(false, false), 0);
  // Starts at -1 so that the 0 must have been written by the call. Levels count from 0: one open
  // transaction is level 0, and having none is an error, not a level.
  int32_t level = -1;
  EXPECT_EQ(db->TransactionGetLevel(level), 0);
  EXPECT_EQ(level, 0);
  TqrAbstractServerObject::SafeFree(db);
  EXPECT_EQ(Count(skTransContexts), 0);
  EXPECT_EQ(s->GetFirstTransContext(), nullptr);
}

// Databases opened on a shared context don't own it, so they survive its being freed; each must
// then get a private context to stay usable.
TEST_F(Contract, FreeingASharedContextGivesEachDatabaseItsOwn) {
  TqrAbstractSession* s = OpenSession();
  TqrAbstractTransContext* tc = nullptr;
  ASSERT_EQ(s->TransContextCreate(tc, 0), 0);
  TqrAbstractDatabase* db1 = OpenDatabase(s, tc);
  TqrAbstractDatabase* db2 = OpenDatabase(s, tc);
  EXPECT_EQ(db1->GetOwnTransContext(), nullptr);
  EXPECT_EQ(db1->GetParent(), tc);
  // Started on the context itself and then read through db2, which shows that the databases keep
  // no transaction state apart from it.
  ASSERT_EQ(tc->TransactionStart(false, false), 0);
  int32_t level = 0;
  EXPECT_EQ(db2->TransactionGetLevel(level), 0);
  EXPECT_EQ(level, 0);  // both use the shared context

  TqrAbstractServerObject::SafeFree(tc);
  for (TqrAbstractDatabase* db : {db1, db2}) {
    ASSERT_NE(db->GetOwnTransContext(), nullptr);
    EXPECT_NE(db->GetTransContext(), tc);
    // The open transaction ended with the shared context and isn't carried over to the new one, so
    // a fresh start must succeed.
    EXPECT_EQ(db->TransactionGetLevel(level), qrErrNoTransaction);
    EXPECT_EQ(db->TransactionStart(false, false), 0);
  }
  EXPECT_NE(db1->GetTransContext(), db2->GetTransContext());
  // The shared context is gone and two private ones have replaced it; each then goes with its
  // database.
  EXPECT_EQ(Count(skTransContexts), 2);
  TqrAbstractServerObject::SafeFree(db1);
  TqrAbstractServerObject::SafeFree(db2);
  EXPECT_EQ(Count(skTransContexts), 0);
}

TEST_F(Contract, ContextShutdownClosesIt) {
  TqrAbstractSession* s = OpenSession();
  TqrAbstractTransContext* tc = nullptr;
  ASSERT_EQ(s->TransContextCreate(tc, 0), 0);
  ASSERT_EQ(tc->TransactionStart(false, false), 0);
  // Shutdown closes the context without freeing it, so tc can still be queried below.
  tc->Shutdown();
  EXPECT_TRUE(tc->GetClosed());
  int32_t level = -1;
  EXPECT_EQ(tc->TransactionGetLevel(level), qrErrNoTransaction);  // EndTransactions ran
}

TEST_F(Contract, SessionInfoLines) {
  TqrAbstractSession* anonymous = OpenSession();
  TqrStrings info;
  anonymous->GetInfo(info);
  ASSERT_EQ(info.size(), 2u);
  std::string id = qrErrorDetail("Session.ID", std::to_string(anonymous->GetHandle())) + "Connected since: ";
  // rfind with position 0 can match only at the start, so this is a prefix test that yields 0 on
  // success.
  ASSERT_EQ(info[0].rfind(id, 0), 0u) << info[0];
  // The connect time isn't known beforehand, so it is cut out of the line: from the end of id up
  // to the next detail marker. With id 40 characters long and the marker at 59, this is substr(40,
  // 19). The line is then rebuilt from it, so the time in the text and the one in the detail must
  // agree.
  std::string since = info[0].substr(id.size(), info[0].find(qrDetailStartMarker, id.size()) - id.size());
  EXPECT_FALSE(since.empty());
  EXPECT_EQ(info[0], id + since + qrErrorDetail("Session.ConnectedSince", since));
  EXPECT_EQ(info[1], "anonymous User" + qrErrorDetail("Session.UserName", ""));

  TqrAbstractSession* named = nullptr;
  // No user bob was added, yet the open succeeds because this test doesn't require authentication;
  // the session must then report itself as not authenticated. The address given adds the third
  // line.
  ASSERT_EQ(engine->SessionOpen(named, "bob", "pw", "192.168.1.7:4000", 0), 0);
  info.clear();
  named->GetInfo(info);
  ASSERT_EQ(info.size(), 3u);
  EXPECT_EQ(info[1], "Username: bob [not authenticated]" + qrErrorDetail("Session.UserName", "bob") +
                         qrErrorDetail("Session.Authenticated", "0"));
  EXPECT_EQ(info[2], "Connected from: 192.168.1.7:4000");
}

TEST_F(Contract, FreeingADatabaseFreesItsCursorsAndStatements) {
  TqrAbstractSession* s = OpenSession();
  TqrAbstractDatabase* db = OpenDatabase(s);
  TqrAbstractDatabase* other = OpenDatabase(s);
  // A cursor on a second database of the same session, to show that only the freed database's
  // children go.
  TqrAbstractCursor* keep = OpenCursor(other);
  // Handles are kept as numbers because the pointers are dead once db is freed; a lookup by handle
  // can still be tried and must give 9990.
  std::vector<uint32_t> handles;
  for (int i = 0; i < 3; ++i) handles.push_back(OpenCursor(db)->GetHandle());
  TqrAbstractStatement* st = nullptr;
  ASSERT_EQ(db->StatementAlloc(st, 0), 0);
  handles.push_back(st->GetHandle());
  TqrAbstractServerObject::SafeFree(db);
  for (uint32_t h : handles) {
    TqrAbstractTimeoutObject* o = nullptr;
    EXPECT_EQ(TqrAbstractServerObject::ObjectFromHandle(s, h, o), 9990);
  }
  TqrAbstractCursor* c = nullptr;
  EXPECT_EQ(TqrAbstractServerObject::ObjectFromHandle(s, keep->GetHandle(), c), 0);
  EXPECT_EQ(Count(skCursors), 1);
  EXPECT_EQ(Count(skStatements), 0);
}

TEST_F(Contract, CursorOperationsThroughTheTestEngine) {
  TqrAbstractSession* s = OpenSession();
  TqrAbstractDatabase* db = OpenDatabase(s);
  // The 4 matches the size of the record buffers below.
  TqrAbstractCursor* cur = OpenCursor(db, "People", 4);
  for (uint8_t i = 1; i <= 3; ++i) {
    uint8_t rec[4] = {i, 0, 0, i};
    ASSERT_EQ(cur->RecordInsert(qrltNoLock, rec), 0);
  }
  uint8_t rec[4] = {};
  ASSERT_EQ(cur->SetToBegin(), 0);
  // SetToBegin stands before the first record, so there is nothing prior, and the failed step must
  // not move the cursor: the loop below still starts with record 1.
  EXPECT_EQ(cur->RecordGetPrior(qrltNoLock, rec), 8705);
  std::vector<int> seen;
  while (cur->RecordGetNext(qrltNoLock, rec) == 0) seen.push_back(rec[0]);
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  int64_t count = 0;
  EXPECT_EQ(cur->GetRecordCount(count), 0);
  EXPECT_EQ(count, 3);
  // Unlike the calls above, this one reports by throwing instead of by a result code.
  ExpectError<EqrMemoryEngineException>([&] { cur->ForceImplicitTransactions(); }, 12289);
  TqrAbstractCursor* dup = nullptr;
  ASSERT_EQ(cur->Duplicate(omReadOnly, dup), 0);
  EXPECT_EQ(dup->GetDatabase(), db);
  EXPECT_EQ(Count(skCursors), 2);
}

// The exact log is what proves "once": task:1 and db:1 each appear a single time. The closing
// entries appear twice because an object logs one when shut down and another when freed.
TEST_F(Contract, FailureCleanupFreesTheSessionsObjectsOnce) {
  TqrAbstractSession* s = OpenSession();
  TqrAbstractDatabase* db = OpenDatabase(s);
  TqrAbstractCursor* cur = OpenCursor(db);
  TqrAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(cur->GetRecordCountAsync(task), 0);
  std::vector<std::string> log;
  create<RecordingExtender>(&extenderOwner, task, &log, "task");
  create<RecordingExtender>(&extenderOwner, db, &log, "db");
  // Read now, while the objects still exist; after the clean-up only the numbers may be used.
  uint32_t hdb = db->GetHandle(), hcur = cur->GetHandle(), htask = task->GetHandle();

  qrMarkSessionFailed(s, true);  // nobody inside: the clean-up runs now
  EXPECT_TRUE(s->GetFailureCleanedUp());
  EXPECT_EQ(s->GetFirstDatabase(), nullptr);
  EXPECT_EQ(s->GetFirstTask(), nullptr);
  EXPECT_EQ(s->GetFirstTransContext(), nullptr);
  // Shutdowns first (tasks, then databases), then the frees.
  EXPECT_EQ(log, (std::vector<std::string>{"task:closing", "db:closing", "task:1", "task:closing", "db:1",
                                           "db:closing", "db:3"}));  // 3: its cursor goes
  for (uint32_t h : {hdb, hcur, htask}) {
    TqrAbstractServerObject* o = nullptr;
    EXPECT_EQ(TqrAbstractServerObject::ObjectFromHandle(TqrAbstractServerObject::StaticClass(), s, h, o), 9990);
  }
  for (auto k : {skDatabases, skTransContexts, skCursors}) EXPECT_EQ(Count(k), 0) << k;
  // A failed session refuses further operations with 9990, even though its handle can still be
  // looked up.
  EXPECT_EQ(ErrorOf([&] { return s->PasswordAdd("x"); }), 9990);
  // The session itself lives on until its owner frees it.
  TqrAbstractSession* found = nullptr;
  EXPECT_EQ(TqrAbstractSession::SessionFromHandle(s->GetHandle(), found), 0);
  TqrAbstractServerObject::SafeFree(s);
  EXPECT_EQ(Count(skSessions), 0);
}

// A task holding a database it opened on its own session, freed when the
// task goes (as the server's maintenance tasks hold theirs).  What freeing
// the database raised is kept for the test.
class DatabaseHoldingTask : public TqrAbstractTaskInfo {
  QR_CLASS(DatabaseHoldingTask, TqrAbstractTaskInfo)
 public:
  // The task frees db in DoDestroy, so the caller must not free it as well. The string behind
  // raised is only pointed to and must outlive the task.
  DatabaseHoldingTask(TqrAbstractSession* s, TqrAbstractDatabase* db, std::string* raised)
      : TqrAbstractTaskInfo(s), db_(db), raised_(raised) {}
  int32_t GetStatus(bool& completed, TqrTaskStatus& status) override {
    completed = true;
    status = {};
    return 0;
  }
  int32_t Cancel() override { return 0; }

 protected:
  // Frees the database before the base class tears the task down. An exception is caught and its
  // text stored, so the base DoDestroy runs in either case and the test can see what went wrong.
  void DoDestroy() override {
    try {
      // The exchange nulls db_ before the free starts, so no stale pointer is left even if freeing
      // throws.
      TqrAbstractServerObject::SafeFree(std::exchange(db_, nullptr));
    } catch (const std::exception& e) {
      *raised_ = e.what();
    }
    TqrAbstractTaskInfo::DoDestroy();
  }

 private:
  TqrAbstractDatabase* db_;
  std::string* raised_;
};

// The session's database list ranks below its task list: a task freed by
// the clean-up frees its database with the task list let go, so a checked
// build finds no padlock taken out of order and the clean-up runs through.
TEST_F(Contract, FailureCleanupFreesATasksDatabaseOutsideTheTaskList) {
  TqrAbstractSession* s = OpenSession();
  std::string raised;
  // The database is opened before the task is built. The task isn't kept in a variable because the
  // session's clean-up is to free it.
  create<DatabaseHoldingTask>(s, OpenDatabase(s), &raised);
  ASSERT_EQ(Count(skDatabases), 1);
  qrMarkSessionFailed(s, true);
  // DoDestroy writes to raised only when the free throws, so an unchanged string means the
  // database went without an error.
  EXPECT_EQ(raised, "");
  EXPECT_TRUE(s->GetFailureCleanedUp());
  EXPECT_EQ(s->GetFirstTask(), nullptr);
  EXPECT_EQ(s->GetFirstDatabase(), nullptr);
  EXPECT_EQ(Count(skDatabases), 0);
  TqrAbstractServerObject::SafeFree(s);
  EXPECT_EQ(Count(skSessions), 0);
}

TEST_F(Contract, TaskShutdownCancelsIt) {
  TqrAbstractSession* s = OpenSession();
  TqrAbstractDatabase* db = OpenDatabase(s);
  TqrAbstractCursor* cur = OpenCursor(db);
  TqrAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(cur->GetRecordCountAsync(task), 0);
  EXPECT_EQ(task->GetOwningSession(), s);
  EXPECT_EQ(s->GetFirstTask(), task);
  // Shutdown cancels the task once but leaves it allocated and readable; it is the free below that
  // takes it off the session's list.
  task->Shutdown();
  EXPECT_EQ(static_cast<TqrMemoryTaskInfo*>(task)->CancelCount(), 1);
  TqrAbstractServerObject::SafeFree(task);
  EXPECT_EQ(s->GetFirstTask(), nullptr);
}

TEST_F(Contract, OperationFromASecondThreadIsRefusedAtOnce) {
  TqrAbstractSession* s = OpenSession();
  TqrAbstractDatabase* db = OpenDatabase(s);
  TqrAbstractCursor* cur = OpenCursor(db);
  std::atomic<bool> inside{false}, release{false};
  auto* ext = create<RecordingExtender>(&extenderOwner, cur);
  // Runs on the worker, inside RecordGetNext and before the read is done, so the session counts as
  // in use until release is set.
  ext->onNotify = [&](uint8_t action, bool before) {
    if (action == qreaRecordRead && before) {
      inside = true;
      while (!release) std::this_thread::yield();
    }
  };
  std::thread t([&] {
    uint8_t rec[16];
    (void)cur->RecordGetNext(qrltNoLock, rec);  // only holds the session inside the engine
  });
  while (!inside) std::this_thread::yield();
  // The refusal must come at once: release is set only after this line, so a call that waited for
  // the worker would hang the test.
  EXPECT_EQ(ErrorOf([&] { return db->TransactionStart(false, false); }), 8455);
  release = true;
  t.join();
  // The callback refers to this test's local variables, so it is dropped before they go out of
  // scope.
  ext->onNotify = nullptr;
  EXPECT_EQ(db->TransactionStart(false, false), 0);
}

TEST_F(Contract, SessionFreedWhileAThreadIsInsideIsReleasedAtItsLastLeave) {
  TqrAbstractSession* s = OpenSession();
  // Keeps the free below from waiting long for a worker that can't leave before release is set.
  s->GetLock()->SetCleanupWaitMs(20);
  TqrAbstractDatabase* db = OpenDatabase(s);
  TqrAbstractCursor* cur = OpenCursor(db);
  std::atomic<bool> inside{false}, release{false};
  std::atomic<int32_t> checkResult{0};
  auto* ext = create<RecordingExtender>(&extenderOwner, cur);
  ext->onNotify = [&](uint8_t action, bool before) {
    if (action == qreaRecordRead && before) {
      inside = true;
      while (!release) std::this_thread::yield();
      // The failure reached this thread while it worked.
      try {
        // Must throw here, because the session was freed while this thread was parked. The code is
        // noted and the exception passed on, so that RecordGetNext turns it into its own result;
        // both are compared with 15461 at the end.
        qrCheckTimeout();
      } catch (const EqrBaseException& e) {
        checkResult = e.ErrorCode;
        throw;
      }
    }
  };
  std::atomic<int32_t> result{-1};
  std::thread worker([&] {
    uint8_t rec[16];
    result = cur->RecordGetNext(qrltNoLock, rec);
  });
  while (!inside) std::this_thread::yield();

  TqrAbstractServerObject::SafeFree(s);  // the clean-up wait runs out: the session must outlive the worker
  EXPECT_TRUE(s->GetDestroying());
  EXPECT_EQ(Count(skSessions), 0);
  EXPECT_EQ(Count(skCursors), 1);  // still in use
  TqrAbstractSession* found = nullptr;
  // The session's memory is still there, as the worker is inside, so s can be asked for its
  // handle; but the handle no longer finds it.
  EXPECT_EQ(TqrAbstractSession::SessionFromHandle(s->GetHandle(), found), 9990);
  engine->SetActive(false);  // the stop skips it
  // Set only after the free and the stop, so both have met a session that is still in use.
  release = true;
  worker.join();
  EXPECT_EQ(checkResult.load(), 15461);
  EXPECT_EQ(result.load(), 15461);
  // The worker's last leave ran the clean-up and released the session.
  EXPECT_EQ(engine->GetFirstSession(), nullptr);
  for (auto k : {skDatabases, skTransContexts, skCursors}) EXPECT_EQ(Count(k), 0) << k;
}

TEST_F(Contract, EngineDestructionWaitsForADeferredSession) {
  TqrAbstractSession* s = OpenSession();
  // Shorter than the releaser's 30 ms, so the wait runs out while the worker is still inside and
  // the release really is deferred.
  s->GetLock()->SetCleanupWaitMs(10);
  TqrAbstractDatabase* db = OpenDatabase(s);
  std::atomic<bool> inside{false}, release{false};
  // Hung on the database's context, because that is where starting a transaction is notified.
  auto* ext = create<RecordingExtender>(&extenderOwner, db->GetTransContext());
  ext->onNotify = [&](uint8_t action, bool before) {
    if (action == qreaTransactionStart && before) {
      inside = true;
      while (!release) std::this_thread::yield();
    }
  };
  // What it answers does not matter: the shutdown must wait for it.
  std::thread worker([&] { (void)db->TransactionStart(false, false); });
  while (!inside) std::this_thread::yield();
  // A second thread has to let the worker go, since this one is blocked in engine.reset() until
  // the session has been released.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    release = true;
  });
  engine.reset();  // stops (the session's release is deferred), then waits for it
  // Both threads use the local atomics by reference, so they must be joined before the test
  // returns.
  worker.join();
  releaser.join();
}

}  // namespace
