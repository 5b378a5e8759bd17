/*
 * Tests the client's sessions, databases and transaction contexts against an engine in memory.
 * CountingEngine sits between a TqrSession and that engine: it records what each opening was given
 * and can hand out an engine session that refuses one folder or one that takes plug-in requests.
 * The ClientSession fixture prepares the engine with one user and one alias, and ClientDatabase
 * adds a default session and switches the login off. Which kind of engine session a test gets is
 * decided at Activate, so the switches are set before it.
 */
#include "client/client_session.h"
#include "client/client_database.h"
#include "contract/qrsrTimeoutHandling.h"
#include "foundation/memory_stream.h"
#include "foundation/qrllErrors.h"
#include "memory_engine/memory_engine.h"
#include "startup/engine_startup.h"
#include <memory>
#include <string>
#include <thread>
#include <gtest/gtest.h>

namespace qr {
namespace {

using memory_engine::TqrMemoryServerEngine;
using memory_engine::TqrMemorySession;

// A session whose engine refuses one folder, as a folder that cannot be
// opened is refused.
class RefusingSession : public TqrMemorySession {
 public:
  using TqrMemorySession::TqrMemorySession;
  int32_t DatabaseOpen(TqrAbstractDatabase*& database, std::string_view aliasType, std::string_view aliasOrPath,
                       TqrAbstractTransContext* transContext, TqrOpenMode openMode, TqrShareMode shareMode,
                       uint32_t timeout) override {
    // The out parameter is cleared before the path is looked at, so a refused call leaves null and
    // not an old pointer.
    database = nullptr;
    if (aliasOrPath == "/refused") return qrErrUnknownDatabase;
    return TqrMemorySession::DatabaseOpen(database, aliasType, aliasOrPath, transContext, openMode, shareMode,
                                          timeout);
  }
};

// An engine session that takes plug-in requests and keeps notifiers, as a
// remote engine's session does.
class RequestingSession : public TqrMemorySession, public IqrSessionRequests, public IqrSessionNotifications {
 public:
  using TqrMemorySession::TqrMemorySession;
  // One request as it arrived. The bytes are copied into a string, so a test can compare them
  // after the caller's buffer is gone.
  struct Call {
    void* requester;
    uint32_t msgId;
    std::string data;
    uint32_t timeout;
  };
  int32_t Request(void* requester, int32_t, uint32_t msgId, const void* data, uint32_t length,
                  std::vector<uint8_t>& reply, uint32_t timeout) override {
    Note(requester, msgId, data, length, timeout);
    // The reply is three bytes, each the low byte of the message number: 420 gives 164.
    reply.assign(3, static_cast<uint8_t>(msgId));
    return 0;
  }
  int32_t RequestToStream(void* requester, int32_t, uint32_t msgId, const void* data, uint32_t length,
                          TStream& reply, uint8_t, uint32_t timeout) override {
    Note(requester, msgId, data, length, timeout);
    reply.WriteBuffer("ok", 2);
    // A result other than 0 lets the test see that the client session passes the engine's answer
    // on unchanged.
    return 7;
  }
  void Post(void* requester, int32_t, uint32_t msgId, const void* data, uint32_t length, uint32_t timeout) override {
    Note(requester, msgId, data, length, timeout);
  }
  // The three notifier calls forward to a member that tests can reach, to count the listeners or
  // to clear them.
  TqrSessionNotifierCookie RegisterNotifier(std::shared_ptr<IqrSessionNotifier> n) override {
    return notifiers.RegisterNotifier(std::move(n));
  }
  int32_t UnregisterNotifier(const TqrSessionNotifierCookie& c) override { return notifiers.UnregisterNotifier(c); }
  void Clear() override { notifiers.Clear(); }
  std::vector<Call> calls;
  TqrSessionNotifications notifiers;

 private:
  // Each of the three request calls passes through here first, so calls holds them in order of
  // arrival.
  void Note(void* requester, uint32_t msgId, const void* data, uint32_t length, uint32_t timeout) {
    calls.push_back({requester, msgId, std::string(static_cast<const char*>(data), length), timeout});
  }
};

// Counts how often it is told that a session closes.
struct Closing : IqrSessionNotifier {
  int heard = 0;
  void SessionClosing() override { ++heard; }
};

// Counts the engine's session openings.
class CountingEngine : public TqrMemoryServerEngine {
 public:
  using TqrMemoryServerEngine::TqrMemoryServerEngine;
  // Counts the opening and notes its time-out and origin before choosing the session, so refused
  // logins count as well. requesting takes precedence over refusing. The two special sessions are
  // made here directly, without the base engine's opening; the tests that use them switch
  // RequireAuthentication off.
  int32_t SessionOpenVersioned(TqrAbstractSession*& session, std::string_view userName, std::string_view password,
                               std::string_view connectedFrom, uint32_t timeout, int32_t clientVersion) override {
    ++opens;
    lastTimeout = timeout;
    lastFrom = connectedFrom;
    if (requesting) {
      auto* s = create<RequestingSession>(this, timeout, std::string(userName), std::string(password),
                                          std::string(connectedFrom), clientVersion);
      // This pointer does not own the session and is good only while that session is open, so
      // tests read it again after each Activate.
      lastRequesting = s;
      session = s;
      return 0;
    }
    if (!refusing) return TqrMemoryServerEngine::SessionOpenVersioned(session, userName, password, connectedFrom,
                                                                      timeout, clientVersion);
    session = create<RefusingSession>(this, timeout, std::string(userName), std::string(password),
                                      std::string(connectedFrom), clientVersion);
    return 0;
  }
  int opens = 0;
  bool refusing = false;
  bool requesting = false;
  RequestingSession* lastRequesting = nullptr;
  uint32_t lastTimeout = 0;
  std::string lastFrom;
};

class ClientSession : public ::testing::Test {
 protected:
  // Declared first and so destroyed last, after the engine and the session.
  EngineStartup startup_{Subsystem::Client};
  qrOwned<CountingEngine> engine{create<CountingEngine>()};
  qrOwned<TqrSession> session{create<TqrSession>(nullptr)};

  void SetUp() override {
    // Time-out handling is started before the engine and stopped after both the session and the
    // engine are gone.
    qrStartTimeoutHandling();
    engine->SetActive(true);
    engine->RequireAuthentication = true;
    engine->AddUser("ann", "pw");
    // The alias is stored in capitals; tests ask for it in other spellings to show that case does
    // not matter.
    engine->Aliases()["PAYROLL"] = "/mem/payroll";
    session->SetName("S");
    session->SetServerEngine(engine.get());
  }
  void TearDown() override {
    // The session goes before the engine it is connected to.
    session.reset();
    engine.reset();
    qrStopTimeoutHandling();
  }

  // Returns the message of the database error a call raises, or "no exception", so a test can ask
  // for the exact text or just for any error. Other exception types are not caught.
  std::string MessageOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const EqrDatabaseError& e) {
      return e.Message();
    }
    return "no exception";
  }
};

// The handler is asked after each failed opening while retries are left. With the three retries in
// force here there is one first attempt and three more: 4 openings, 3 questions and 3 beeps.
TEST_F(ClientSession, LoginRetriesAskTheHandler) {
  session->SetUserName("ann");
  session->SetPassword("bad");
  int asked = 0;
  session->OnLogin = [&](TqrBaseSession*, std::string&, std::string&, bool& again) {
    ++asked;
    again = true;  // always the same wrong credentials
  };
  int beeps = 0;
  // The sink counts beeps in a local variable by reference, so it is removed right after the call,
  // before that variable can go out of scope.
  qrSetSystemBeepSink([&] { ++beeps; });
  EXPECT_EQ(MessageOf([&] { session->Activate(); }), "QuarlDB: S: Unknown user name or password. [$2734/10036]");
  qrSetSystemBeepSink(nullptr);
  EXPECT_EQ(engine->opens, 4);
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(beeps, 3);
  EXPECT_FALSE(session->GetActive());
  // A login that failed for good leaves no engine session behind.
  EXPECT_EQ(session->EngineSession(), nullptr);

  // No retries: refused at once, the handler not asked.
  engine->opens = asked = 0;
  session->PasswordRetries = 0;
  EXPECT_NE(MessageOf([&] { session->Activate(); }), "no exception");
  EXPECT_EQ(engine->opens, 1);
  EXPECT_EQ(asked, 0);

  // A handler that supplies the right password gets in; the name it gave is
  // the current user.
  session->PasswordRetries = 3;
  // The session still holds the wrong password "bad"; the values the handler writes are used for
  // the next attempt.
  session->OnLogin = [&](TqrBaseSession*, std::string& user, std::string& pass, bool& again) {
    user = "ann";
    pass = "pw";
    again = true;
  };
  session->Activate();
  EXPECT_EQ(session->CurrentUserName(), "ann");
  EXPECT_EQ(engine->lastFrom, "direct");
  // The user name cannot be changed while the session is active.
  EXPECT_NE(MessageOf([&] { session->SetUserName("bob"); }), "no exception");
  session->Deactivate();
  EXPECT_EQ(session->CurrentUserName(), "");
}

TEST_F(ClientSession, TimeoutsAndEngineErrors) {
  engine->RequireAuthentication = false;
  struct {
    int32_t timeout;
    uint32_t engineGets;
  } cases[] = {{-1, 10000}, {0, 0}, {2500, 2500}};
  for (auto c : cases) {
    session->SetTimeout(c.timeout);
    session->Activate();
    EXPECT_EQ(engine->lastTimeout, c.engineGets);
    session->Deactivate();
  }
  // A session without an engine reports this as an error of its own.
  qrOwned<TqrSession> lonely(create<TqrSession>(nullptr));
  lonely->SetName("L");
  EXPECT_EQ(MessageOf([&] { lonely->Activate(); }),
            "QuarlDB: L: The session is not connected to a server engine. [$3C69/15465]");
}

TEST_F(ClientSession, PluginRequestsGoToAnEngineSessionThatTakesThem) {
  engine->RequireAuthentication = false;
  std::vector<uint8_t> reply;
  TqrMemoryStream stream;
  int tag = 0;
  // Not started, then on an engine session without the interface.
  for (bool started : {false, true}) {
    if (started) session->Activate();
    // A session that is not started and one whose engine session lacks the request interface give
    // the same error code. Post has no result, so it only has to return quietly.
    EXPECT_EQ(session->Request(&tag, 0, 420, nullptr, 0, reply, 0), qrErrCannotConnect) << started;
    EXPECT_EQ(session->RequestToStream(&tag, 0, 421, nullptr, 0, stream, 1, 0), qrErrCannotConnect) << started;
    session->Post(&tag, 0, 422, nullptr, 0, 0);
    EXPECT_TRUE(reply.empty());
  }
  session->Deactivate();

  // Set before Activate, because the engine chooses the kind of session when it opens one.
  engine->requesting = true;
  session->SetTimeout(-1);
  session->Activate();
  RequestingSession* remote = engine->lastRequesting;
  ASSERT_NE(remote, nullptr);
  ASSERT_EQ(session->Request(&tag, 0, 420, "ab", 2, reply, 0), 0);
  EXPECT_EQ(reply, std::vector<uint8_t>(3, 420 & 0xFF));
  EXPECT_EQ(session->RequestToStream(&tag, 0, 421, nullptr, 0, stream, 1, 250), 7);
  EXPECT_EQ(stream.GetSize(), 2);
  session->Post(&tag, 0, 422, "c", 1, 0);
  // Changed while the session is active, the time-out holds from the next request on: 423 is sent
  // with 1500, the earlier ones with 10000. The 250 passed with 421 goes before the session's own
  // value.
  session->SetTimeout(1500);
  EXPECT_EQ(session->Request(&tag, 0, 423, nullptr, 0, reply, 0), 0);
  struct Want {
    uint32_t msgId;
    std::string data;
    uint32_t timeout;
  } want[] = {{420, "ab", 10000}, {421, "", 250}, {422, "c", 10000}, {423, "", 1500}};
  ASSERT_EQ(remote->calls.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(remote->calls[i].requester, &tag) << i;
    EXPECT_EQ(remote->calls[i].msgId, want[i].msgId) << i;
    EXPECT_EQ(remote->calls[i].data, want[i].data) << i;
    EXPECT_EQ(remote->calls[i].timeout, want[i].timeout) << "a time-out of 0 is the session's: " << i;
  }
  session->Deactivate();
}

TEST_F(ClientSession, NotifiersHearTheSessionClose) {
  engine->RequireAuthentication = false;
  engine->requesting = true;
  // Made once, whoever asks first.
  IqrSessionNotifications* made[4] = {};
  std::vector<std::thread> racers;
  // Four threads ask for the notifications at the same moment. Each writes to its own array
  // element, so the threads share no slot, and the results are compared only after all have been
  // joined.
  for (auto& m : made) racers.emplace_back([&] { m = &session->SessionNotifications(); });
  for (auto& t : racers) t.join();
  for (auto* m : made) EXPECT_EQ(m, made[0]);

  auto closing = std::make_shared<Closing>();
  session->SessionNotifications().RegisterNotifier(closing);
  session->Activate();
  ASSERT_NE(engine->lastRequesting, nullptr);
  EXPECT_EQ(engine->lastRequesting->notifiers.Count(), 1u) << "the session listens to its engine session";
  session->Deactivate();
  EXPECT_EQ(closing->heard, 1) << "the session's stop";
  // The notifier is registered again after the stop. The next closing raises its count by one,
  // from 1 to 2, and not by two.
  EXPECT_EQ(session->SessionNotifications().RegisterNotifier(closing).IsNull(), false);

  // The engine session closing on its own is heard too.
  session->Activate();
  RequestingSession* remote = engine->lastRequesting;
  EXPECT_EQ(remote->notifiers.Count(), 1u);
  // Clearing the engine session's notifiers plays the part of an engine session that ends by
  // itself; the client session passes the news on to its own listeners.
  remote->Clear();
  EXPECT_EQ(closing->heard, 2);
  // The closing was already reported, so the regular stop that follows must not report it again.
  session->Deactivate();
  EXPECT_EQ(closing->heard, 2) << "told once";

  // Made while started, the notifications register with the engine session at once.
  qrOwned<TqrSession> late(create<TqrSession>(nullptr));
  late->SetServerEngine(engine.get());
  late->Activate();
  // Nobody has asked this session for its notifications, so it has not registered with the engine
  // session. The first call to SessionNotifications does that, although the session is already
  // running.
  EXPECT_EQ(engine->lastRequesting->notifiers.Count(), 0u);
  (void)late->SessionNotifications();
  EXPECT_EQ(engine->lastRequesting->notifiers.Count(), 1u);
  late->Deactivate();
}

// Each thread has one slot for its default session, and setting another session as default
// replaces the one before.
TEST_F(ClientSession, DefaultSessionPerThread) {
  qrOwned<TqrSession> other(create<TqrSession>(nullptr));
  EXPECT_FALSE(session->GetDefault());
  session->SetDefault(true);
  EXPECT_EQ(qrGetDefaultSession(), session.get());
  other->SetDefault(true);  // takes the slot from the first
  EXPECT_FALSE(session->GetDefault());
  EXPECT_TRUE(other->GetDefault());
  std::string seen;
  std::thread([&] {
    // A new thread starts with an empty slot, though the main thread has a default. Asking a
    // session that is the default of another thread raises an error instead of answering false.
    EXPECT_EQ(qrGetDefaultSession(), nullptr);
    seen = MessageOf([&] { (void)other->GetDefault(); });
  }).join();
  EXPECT_EQ(seen, "QuarlDB: <unnamed TqrSession instance>: Default session has been used in another thread "
                  "[$2107/8455]");
  other.reset();  // destroying it clears the slot
  EXPECT_EQ(qrGetDefaultSession(), nullptr);
}

TEST_F(ClientSession, ImplicitDatabasesByAlias) {
  engine->RequireAuthentication = false;
  session->Activate();
  // The session makes this database and keeps it, so the test does not free it. Asking again in
  // another spelling finds the same object.
  TqrDatabase* a = session->OpenDatabase("Payroll");
  EXPECT_EQ(session->OpenDatabase("PAYROLL"), a);
  EXPECT_EQ(session->FindDatabase("payroll"), a);
  EXPECT_TRUE(a->GetActive());
  EXPECT_TRUE(a->IsImplicit());
  EXPECT_EQ(a->GetPath(), "/mem/payroll");
  // The session finds an implicit database by its alias, so its alias and path are fixed.
  EXPECT_EQ(MessageOf([&] { a->SetAliasPath("/x"); }),
            "QuarlDB: <unnamed TqrDatabase instance>: AliasName can't be changed for an implicit database "
            "[no error code]");
  EXPECT_EQ(MessageOf([&] { session->OpenDatabase(""); }), "QuarlDB: S: Unknown database. [$271E/10014]");
  // The engine's reason follows the standard message.
  std::string invalid = MessageOf([&] { session->OpenDatabase("bad\x01"); });
  // Only the start and the code at the end are compared; the engine's own reason stands between
  // them and is not pinned down.
  EXPECT_EQ(invalid.rfind("QuarlDB: S: Invalid alias name.", 0), 0u) << invalid;
  EXPECT_NE(invalid.find("[$2753/10067]"), std::string::npos) << invalid;
  EXPECT_EQ(session->FindDatabase("Other"), nullptr);
  EXPECT_TRUE(session->IsAlias("payroll"));
  EXPECT_FALSE(session->IsAlias("other"));
  session->CloseInactiveFolders();  // no dataset holds it: it closes
  EXPECT_FALSE(a->GetActive());
  EXPECT_EQ(session->OpenDatabase("payroll"), a);  // and opens again on demand
  EXPECT_TRUE(a->GetActive());
  // Stopping the session stops its databases first.
  session->Deactivate();
  EXPECT_FALSE(a->GetActive());
}

// Databases and contexts made without a session take the thread's default, so this fixture sets
// one for each test.
class ClientDatabase : public ClientSession {
 protected:
  void SetUp() override {
    // The base must run first: it switches RequireAuthentication on, and the line after it
    // switches it off again.
    ClientSession::SetUp();
    engine->RequireAuthentication = false;
    session->SetDefault(true);
  }
  void TearDown() override {
    // The default is given up while the session still exists; the base then destroys it.
    session->SetDefault(false);
    ClientSession::TearDown();
  }
};

TEST_F(ClientDatabase, AliasAndPathRules) {
  qrOwned<TqrDatabase> db(create<TqrDatabase>(nullptr));
  EXPECT_EQ(db->Session(), session.get());  // the thread's default session
  // Blanks around a path and a separator at its end are cut off, but a bare drive gets one: "C:"
  // becomes "C:\". An empty path stays empty.
  struct {
    const char* in;
    const char* path;
  } paths[] = {{"C:", "C:\\"}, {" D:\\data\\ ", "D:\\data"}, {"/mem/x/", "/mem/x"}, {"", ""}};
  for (auto p : paths) {
    db->SetAliasPath(p.in);
    EXPECT_EQ(db->AliasPath(), p.path) << p.in;
  }
  db->SetAliasPath("/mem/x");
  // Alias and path exclude each other: setting one empties the other, in both directions.
  db->SetAliasName("PAYROLL");
  EXPECT_EQ(db->AliasPath(), "");
  db->SetAliasPath("/mem/y");
  EXPECT_EQ(db->AliasName(), "");
  db->SetAliasName("PAYROLL");
  db->Activate();
  db->SetAliasName(" payroll ");  // the same alias: only the spelling changes, it stays active
  EXPECT_TRUE(db->GetActive());
  EXPECT_EQ(db->AliasName(), "payroll");
  // While the database is active, neither a different alias nor the read-only flag can be set.
  EXPECT_NE(MessageOf([&] { db->SetAliasName("other"); }), "no exception");
  EXPECT_NE(MessageOf([&] { db->SetReadOnly(true); }), "no exception");
  db->Deactivate();

  db->SetAliasName("");
  EXPECT_EQ(MessageOf([&] { db->Activate(); }),
            "QuarlDB: <unnamed TqrDatabase instance>: AliasName or AliasPath must be specified [no error code]");
  // With no default session, the database made next has no session at all. Activate raises an
  // error for it, while Exists just answers false.
  session->SetDefault(false);
  qrOwned<TqrDatabase> orphan(create<TqrDatabase>(nullptr));
  orphan->SetAliasPath("/mem/z");
  orphan->SetName("O");
  EXPECT_EQ(MessageOf([&] { orphan->Activate(); }), "QuarlDB: O: No owning session [no error code]");
  EXPECT_FALSE(orphan->Exists());
  session->SetDefault(true);
}

TEST_F(ClientDatabase, TablesAndTransactions) {
  qrOwned<TqrDatabase> db(create<TqrDatabase>(nullptr));
  db->SetName("DB");
  db->SetAliasPath("/mem/t");
  EXPECT_TRUE(db->Exists());  // by path: opens and closes
  EXPECT_FALSE(db->GetActive());
  EXPECT_FALSE(db->InTransaction());  // not active: no engine database to ask
  db->Activate();
  qrOwned<TqrDataDictionary> dict(qrNewDataDictionary());
  dict->GetFieldsDescriptor()->AddField("A", "", TqrFieldType::qrtInt32, 0, 0, false);
  db->CreateTable(false, "Orders", 0, dict.get(), "");
  // The table is found in any spelling, but the list further down returns the name as it was
  // created.
  EXPECT_TRUE(db->TableExists("orders", ""));
  EXPECT_FALSE(db->TableExists("", ""));
  EXPECT_FALSE(db->TableExists("Missing", ""));
  // The calls that end in Result return the error code; nothing is raised for a missing dictionary
  // or an empty name.
  EXPECT_EQ(db->CreateTableResult(false, "X", 0, nullptr, ""), qrErrInvalidParameter);
  EXPECT_EQ(db->CreateTableResult(false, "", 0, dict.get(), ""), qrErrInvalidTableName);
  // The list starts with an old entry to show that GetTableNames replaces the contents and does
  // not add to them.
  TqrStrings names{"stale"};
  db->GetTableNames(&names);
  EXPECT_EQ(names, TqrStrings{"Orders"});  // as it was made, found in any case
  EXPECT_EQ(MessageOf([&] { db->GetTableNames(nullptr); }), "QuarlDB: DB: Invalid parameter. [$2702/9986]");

  EXPECT_NO_THROW(db->DeleteTable("Missing", ""));  // a missing table is no error
  EXPECT_NO_THROW(db->DeleteTable("", ""));
  // EmptyTable is stricter than DeleteTable: an empty name and a missing table are both errors
  // here.
  EXPECT_EQ(MessageOf([&] { db->EmptyTable("", ""); }), "QuarlDB: DB: Invalid table name. [$2737/10039]");
  EXPECT_EQ(MessageOf([&] { db->EmptyTable("Missing", ""); }), "QuarlDB: DB: Table does not exist. [$2728/10024]");

  EXPECT_FALSE(db->InTransaction());
  db->TransactionStart(false);
  EXPECT_TRUE(db->InTransaction());
  db->Commit();
  EXPECT_FALSE(db->InTransaction());
  db->TransactionStart(true);
  db->Rollback();
  EXPECT_FALSE(db->InTransaction());
  EXPECT_THROW(db->Commit(), EqrDatabaseError);  // nothing left to commit
  TqrAbstractTaskInfo* task = nullptr;
  // A refused call leaves the task pointer null. A call that succeeds hands out a task object, and
  // the caller has to free it, as SafeFree does below.
  EXPECT_EQ(db->PackTable("", "", task), qrErrInvalidTableName);
  EXPECT_EQ(db->RestructureTableResult("Orders", "", nullptr, nullptr, task), qrErrInvalidParameter);
  EXPECT_EQ(task, nullptr);
  ASSERT_EQ(db->PackTable("Orders", "", task), 0);
  ASSERT_NE(task, nullptr);
  TqrAbstractServerObject::SafeFree(task);
  db->DeleteTable("Orders", "");
  EXPECT_FALSE(db->TableExists("Orders", ""));
}

TEST_F(ClientDatabase, ExistsOfAFolderThatCannotBeOpened) {
  // Set before the session starts, so the engine hands out the session that refuses "/refused".
  // Other paths go on to the memory engine and open.
  engine->refusing = true;
  session->Activate();
  qrOwned<TqrDatabase> db(create<TqrDatabase>(nullptr));
  db->SetAliasPath("/refused");
  EXPECT_FALSE(db->Exists());  // answered, not raised
  EXPECT_FALSE(db->GetActive());
  db->SetAliasPath("/fine");
  EXPECT_TRUE(db->Exists());
  // By alias: what the session's alias list says.
  db->SetAliasName("payroll");
  EXPECT_TRUE(db->Exists());
  // For an alias no folder is opened: an unknown name gives false even with this engine.
  db->SetAliasName("nowhere");
  EXPECT_FALSE(db->Exists());
}

TEST_F(ClientDatabase, DefaultsAndTransContexts) {
  qrOwned<TqrTransContext> tc(create<TqrTransContext>(nullptr));
  EXPECT_EQ(tc->Session(), session.get());
  // Makes the context the default of its session, not of the thread; a database then gets it by
  // way of the session.
  tc->SetDefault(true);
  EXPECT_EQ(session->GetDefaultTransContext(), tc.get());
  // A database made without a session gets the default session and its
  // default context.
  qrOwned<TqrDatabase> db(create<TqrDatabase>(nullptr));
  EXPECT_EQ(db->TransContext(), tc.get());
  db->SetAliasPath("/mem/c");
  db->Activate();
  // Starting the database started its context as well, and the engine's database was opened with
  // that context's engine object.
  EXPECT_TRUE(tc->GetActive());
  EXPECT_EQ(db->EngineDatabase()->GetTransContext(), tc->EngineTransContext());
  db->SetDefault(true);
  EXPECT_TRUE(db->GetDefault());
  EXPECT_EQ(session->GetDefaultDatabase(), db.get());
  tc->Deactivate();  // the database depends on it
  EXPECT_FALSE(db->GetActive());
  // A destroyed default is removed from its session, which then reports null and not a stale
  // pointer. The same holds for the context below.
  db.reset();
  EXPECT_EQ(session->GetDefaultDatabase(), nullptr);
  tc.reset();
  EXPECT_EQ(session->GetDefaultTransContext(), nullptr);
  EXPECT_EQ(session->GetTransContextCount(), 0);
}

// Defaults belong to their session and their thread: another session's
// default context is not taken, and another thread's default session is not
// seen.
TEST_F(ClientDatabase, DefaultsAcrossSessionsAndThreads) {
  qrOwned<TqrTransContext> tc(create<TqrTransContext>(nullptr));
  tc->SetDefault(true);
  qrOwned<TqrSession> second(create<TqrSession>(nullptr));
  second->SetName("T");
  second->SetServerEngine(engine.get());
  qrOwned<TqrDatabase> db(create<TqrDatabase>(nullptr));
  EXPECT_EQ(db->TransContext(), tc.get());
  // A context belongs to one session, so the database drops it on moving to another.
  db->SetSession(second.get());  // moved: the first session's context goes with it
  EXPECT_EQ(db->Session(), second.get());
  EXPECT_NE(db->TransContext(), tc.get());
  db->SetAliasPath("/mem/s");
  db->Activate();
  EXPECT_TRUE(second->GetActive());
  // The database had left this context before it was activated, so only the second session was
  // started.
  EXPECT_FALSE(tc->GetActive());
  db.reset();

  // The worker thread makes its own default; the main thread's stays.
  TqrBaseSession* workerDefault = nullptr;
  TqrBaseSession* workerDbSession = nullptr;
  std::string mainDefaultSeen;
  // The thread writes the captured locals and the main thread reads them after join, so they need
  // no lock.
  std::thread([&] {
    EXPECT_EQ(qrGetDefaultSession(), nullptr);
    second->SetDefault(true);
    workerDefault = qrGetDefaultSession();
    // Made in the worker thread, the database takes the worker's default session and not the one
    // set by the fixture.
    qrOwned<TqrDatabase> there(create<TqrDatabase>(nullptr));
    workerDbSession = there->Session();
    mainDefaultSeen = MessageOf([&] { (void)session->GetDefault(); });
  }).join();
  EXPECT_EQ(workerDefault, second.get());
  EXPECT_EQ(workerDbSession, second.get());
  EXPECT_EQ(mainDefaultSeen, "QuarlDB: S: Default session has been used in another thread [$2107/8455]");
  EXPECT_EQ(qrGetDefaultSession(), session.get());
  EXPECT_TRUE(session->GetDefault());
  // The worker has ended and its slot with it: T is nobody's default, and
  // destroying it touches no slot that is gone.
  EXPECT_FALSE(second->GetDefault());
  second->SetDefault(false);  // not this thread's default: S stays
  EXPECT_EQ(qrGetDefaultSession(), session.get());
  second.reset();
  EXPECT_EQ(qrGetDefaultSession(), session.get());
}

}  // namespace
}  // namespace qr
