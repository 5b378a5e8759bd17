// The remote engine against the command handler over TCP on 127.0.0.1: the
// contract's session, database and context operations reach the in-memory
// engine of the server; name checks and unchanged time-outs send nothing;
// a second thread on a session is refused; replies of a broken peer are
// refused by the readers.
#include "contract/mapper_streams.h"
#include "contract/qrsrTimeoutHandling.h"
#include "contract/simple_lock.h"
#include "dictionary/can_expression.h"
#include "dictionary/index_descriptors.h"
#include "dictionary/qrsdDataDictionary.h"
#include "dictionary/qrsdFilterEngineSimpleExpression.h"
#include "dictionary/qrsdKeyEngineBase.h"
#include "dictionary/table_descriptors.h"
#include "foundation/little_endian.h"
#include "foundation/memory_stream.h"
#include "foundation/qrllErrors.h"
#include "mapping/qrsdTableMapperDescriptor.h"
#include "memory_engine/memory_engine.h"
#include "startup/engine_startup.h"
#include "tests/support/fuzz_scale.h"
#include "tests/transport/remote_pair.h"
#include "transport/handler/qrchCommandHandler.h"
#include "transport/media/qrtwWinsockTransport.h"
#include "transport/remote/qrreRemoteServerEngine.h"
#include "transport/remote/remote_bodies.h"
#include <atomic>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include <gtest/gtest.h>

namespace {

using namespace qr;

struct RemoteEngineTest : test::RemotePair<TqrWinsockTransport> {
  // Uses EXPECT because a gtest ASSERT returns without a value and cannot stand in a function that
  // returns a pointer. After a failed open the caller's own ASSERT_NE is what stops the test. The
  // caller frees the session with SafeFree.
  TqrAbstractSession* Open() {
    TqrAbstractSession* s = nullptr;
    EXPECT_EQ(remote->SessionOpen(s, "alice", "pw", "", 10000), 0);
    return s;
  }
};

TEST_F(RemoteEngineTest, SessionDatabaseAndContextReachTheServer) {
  TqrAbstractSession* s = Open();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(served->GetObjectCount(skSessions), 1);
  EXPECT_EQ(s->AliasAdd("Work", "/mem/work"), 0);
  TqrAliasList aliases;
  ASSERT_EQ(s->AliasGetList(aliases), 0);
  ASSERT_EQ(aliases.size(), 1u);
  EXPECT_EQ(aliases[0].Path, "/mem/work");
  std::string path;
  // Alias names are matched without regard to case: "Work" was added and "work" finds it. An
  // unknown name gives an error code, not an empty path.
  EXPECT_EQ(s->AliasGetPath("work", path), 0);
  EXPECT_EQ(path, "/mem/work");
  EXPECT_EQ(s->AliasGetPath("none", path), qrErrUnknownDatabase);

  TqrAbstractDatabase* db = nullptr;
  // Opened by alias name and with no transaction context, so the server makes a context for this
  // database; the two counts that follow check both objects on the server's side.
  ASSERT_EQ(s->DatabaseOpen(db, "Name", "Work", nullptr, omReadWrite, smShared, 5000), 0);
  EXPECT_EQ(served->GetObjectCount(skDatabases), 1);
  EXPECT_EQ(served->GetObjectCount(skTransContexts), 1) << "the database's own context, made by the server";
  ASSERT_EQ(db->GetPath(path), 0);
  EXPECT_EQ(path, "/mem/work");
  EXPECT_EQ(db->TransactionStart(false, false), 0);
  // Starts at -1 so that the 0 of an outermost transaction must have been written by the call.
  // Once the transaction is committed, the same question is answered with qrErrNoTransaction
  // instead of a level.
  int32_t level = -1;
  EXPECT_EQ(db->TransactionGetLevel(level), 0);
  EXPECT_EQ(level, 0);
  EXPECT_EQ(db->TransactionCommit(), 0);
  EXPECT_EQ(db->TransactionGetLevel(level), qrErrNoTransaction);
  EXPECT_EQ(db->OptionSet("K", "v"), 0);
  std::string v;
  EXPECT_EQ(db->OptionGet("k", v), 0);
  EXPECT_EQ(v, "v");
  // Starts as true, so the false checked below can only come from the call.
  bool exists = true;
  EXPECT_EQ(db->TableExists("T", "", exists, false), 0);
  EXPECT_FALSE(exists);

  TqrAbstractTransContext* ctx = nullptr;
  ASSERT_EQ(s->TransContextCreate(ctx, 1000), 0);
  TqrAbstractDatabase* db2 = nullptr;
  ASSERT_EQ(s->DatabaseOpen(db2, "Path", "/mem/other", ctx, omReadWrite, smShared, 0), 0);
  // The first database's own context and ctx make two. Had opening db2 ignored the context it was
  // given, the server would hold three.
  EXPECT_EQ(served->GetObjectCount(skTransContexts), 2) << "the given context is shared";
  EXPECT_EQ(ctx->TransactionStart(false, false), 0);
  // The transaction was started on ctx and not through db2, so seeing level 0 here shows that db2
  // really works in the shared context.
  EXPECT_EQ(db2->TransactionGetLevel(level), 0);

  // Freeing the client objects closes their twins.
  TqrAbstractServerObject::SafeFree(db);
  // What remains is db2 and ctx: freeing db took its server twin and the context made for it, and
  // left the shared context alone.
  EXPECT_EQ(served->GetObjectCount(skDatabases), 1);
  EXPECT_EQ(served->GetObjectCount(skTransContexts), 1);
  // db2 and ctx are still open here and are not freed one by one; the server drops them with their
  // session. The session's end may reach the server a little after SafeFree returns, so the loop
  // polls for up to 200 times 10 ms, about two seconds, before the counts are checked.
  TqrAbstractServerObject::SafeFree(s);
  for (int i = 0; i < 200 && served->GetObjectCount(skSessions) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(served->GetObjectCount(skSessions), 0);
  EXPECT_EQ(served->GetObjectCount(skDatabases), 0);
}

TEST_F(RemoteEngineTest, ChecksOnTheClientSendNothing) {
  TqrAbstractSession* s = Open();
  ASSERT_NE(s, nullptr);
  TqrAbstractDatabase* db = nullptr;
  ASSERT_EQ(s->DatabaseOpen(db, "Path", "/mem/db", nullptr, omReadWrite, smShared, 0), 0);
  // Taken after the session and database are open, so whatever is added to the counter from here
  // on comes from the calls under test.
  const uint64_t before = remote->RequestsSent();
  struct Case {
    const char* what;
    int32_t code;
    int32_t got;
  };
  std::string path;
  TqrAbstractDatabase* none = nullptr;
  bool exists = true;
  // The calls run while this array is initialised, in order, and the results are compared
  // afterwards. The values sit just past a limit where there is one: 256 characters for the path,
  // and 0x80000000, one more than the largest signed 32-bit number, for the time-out. TableExists
  // without a name is no error; it succeeds and reports false.
  const Case cases[] = {
      {"bad alias", qrErrInvalidAliasName, s->AliasDelete(" bad")},
      {"empty alias", qrErrUnknownDatabase, s->AliasGetPath("", path)},
      {"alias name to open", qrErrUnknownDatabase, s->DatabaseOpen(none, "Name", "", nullptr, omReadOnly, smShared, 0)},
      {"path past a short string", qrErrInvalidParameter, s->AliasAdd("Long", std::string(256, 'p'))},
      {"time-out past the wire", qrErrInvalidParameter,
       s->DatabaseOpen(none, "Path", "/x", nullptr, omReadOnly, smShared, 0x80000000u)},
      {"bad table name", qrErrInvalidTableName, db->TableDelete("a:b", "")},
      {"empty new name", qrErrInvalidTableName, db->TableRename("T", "", "")},
      {"exists without a name", 0, db->TableExists("", "", exists, false)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.code) << c.what;
  EXPECT_FALSE(exists);
  db->SetTimeout(db->GetTimeout());
  s->SetTimeout(s->GetTimeout());
  EXPECT_EQ(remote->RequestsSent(), before);
  // The counterpart of the two calls above: a value that differs by one is sent, as exactly one
  // request, so the unchanged counter before it is not just a setter that never sends.
  db->SetTimeout(db->GetTimeout() + 1);
  EXPECT_EQ(remote->RequestsSent(), before + 1);
  TqrAbstractServerObject::SafeFree(s);
}

TEST_F(RemoteEngineTest, SecondThreadOnOneSessionIsRefused) {
  TqrAbstractSession* s = Open();
  ASSERT_NE(s, nullptr);
  // Exactly one alias, so that a successful AliasGetList has a known size and a reply mixed up
  // between the threads can be noticed.
  ASSERT_EQ(s->AliasAdd("A", "/mem/a"), 0);
  // Two threads of 300 calls each; QR_FUZZ_SCALE=34 gives the long run of
  // 10,200 each (run it under ThreadSanitizer too).
  const int n = qr::test::FuzzRounds(300);
  // The three counters sort every call: a full answer, a refusal for re-entry, or anything else. A
  // call that returns 0 with a list of the wrong size lands in other, so a damaged reply fails the
  // test too.
  std::atomic<int> other{0}, ok{0}, refused{0};
  auto run = [&] {
    for (int i = 0; i < n; ++i) {
      TqrAliasList list;
      int32_t r = s->AliasGetList(list);
      if (r == 0 && list.size() == 1) ++ok;
      else if (r == qrErrIllegalReentry) ++refused;
      else ++other;
    }
  };
  std::thread a(run), b(run);
  a.join();
  b.join();
  EXPECT_EQ(other.load(), 0);
  // No minimum is asked of refused, because how often the threads overlap depends on scheduling; a
  // run in which they never meet is valid. With 300 rounds the two counters must add up to 600.
  EXPECT_EQ(ok.load() + refused.load(), 2 * n);
  TqrAbstractServerObject::SafeFree(s);
}

// Long table operations come back as remote tasks that read the server's
// status record, cancel and close; a backup target must be a remote database
// of the same session, checked before anything is sent.
TEST_F(RemoteEngineTest, TableOperationsReturnRemoteTasks) {
  TqrAbstractSession* s = Open();
  TqrAbstractSession* other = Open();
  ASSERT_NE(s, nullptr);
  ASSERT_NE(other, nullptr);
  TqrAbstractDatabase *db = nullptr, *copy = nullptr, *foreign = nullptr;
  ASSERT_EQ(s->DatabaseOpen(db, "Path", "/mem/db", nullptr, omReadWrite, smShared, 0), 0);
  ASSERT_EQ(s->DatabaseOpen(copy, "Path", "/mem/copy", nullptr, omReadWrite, smShared, 0), 0);
  // Opens the same path as copy, so that in the backup cases the session is the only difference
  // between the accepted target and the refused one.
  ASSERT_EQ(other->DatabaseOpen(foreign, "Path", "/mem/copy", nullptr, omReadWrite, smShared, 0), 0);
  // The table is put straight into the served engine's folder, without a request. It has records 1
  // and 2 and no index, which the rebuild case below relies on.
  memory_engine::MemoryTable t;
  for (uint64_t n : {1, 2}) t.Records[n] = {};
  served->Folder("/mem/db").Tables["T"] = t;

  TqrAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(db->TablePack("T", "", task), 0);
  ASSERT_NE(dynamic_cast<TqrRemoteTaskInfo*>(task), nullptr);
  bool done = false;
  TqrTaskStatus status;
  ASSERT_EQ(task->GetStatus(done, status), 0);
  EXPECT_TRUE(done);
  EXPECT_EQ(status.Bytes[8], 2) << "the record as the server's task made it";
  EXPECT_EQ(task->Cancel(), 0);
  EXPECT_EQ(task->OptionSet("K", "v"), 0);
  std::string v;
  EXPECT_EQ(task->OptionGet("k", v), 0);
  EXPECT_EQ(v, "v");
  // Taken again here, since the status, cancel and option calls above have each been free to send
  // requests of their own.
  uint64_t before = remote->RequestsSent();
  TqrAbstractServerObject::SafeFree(task);
  EXPECT_EQ(remote->RequestsSent(), before + 2) << "the cancel every freed task gets, and the close";

  // Each operation's result and the requests it cost (a task made is freed
  // again at once: a cancel and a close more).
  TqrAbstractTaskInfo* made = nullptr;
  // Runs one operation and gives its result with the requests it cost, including those for freeing
  // the task. The counter is read after SafeFree for that reason. made is set back to null so that
  // a following operation that fails without making a task does not free the old one again.
  auto run = [&](auto op) {
    const uint64_t at = remote->RequestsSent();
    const int32_t r = op();
    TqrAbstractServerObject::SafeFree(made);
    made = nullptr;
    return std::pair<int32_t, uint64_t>(r, remote->RequestsSent() - at);
  };
  struct Case {
    const char* what;
    std::pair<int32_t, uint64_t> got;
    int32_t code;
    uint64_t requests;
  };
  // The request column tells where a call was decided. 0 means the client refused it, 1 means the
  // server was asked and made no task, and 3 is a task that was made: the operation, then the
  // cancel and the close of its freeing. Index names are refused at 129 characters.
  const Case cases[] = {
      {"pack of no table", run([&] { return db->TablePack("Nope", "", made); }), qrErrNoSuchTable, 1},
      {"backup", run([&] { return db->TableBackup("T", "", copy, made); }), 0, 3},
      {"backup to another session", run([&] { return db->TableBackup("T", "", foreign, made); }),
       qrErrDifferentSessions, 0},
      {"backup to nothing", run([&] { return db->TableBackup("T", "", nullptr, made); }), qrErrInvalidParameter, 0},
      {"rebuild of a bad index name", run([&] { return db->TableRebuildIndex("T", "", std::string(129, 'x'), 0, made); }),
       qrErrInvalidIndexName, 0},
      {"rebuild of a table without indices", run([&] { return db->TableRebuildIndex("T", "", "", 0, made); }),
       qrErrNoSuchIndex, 1},
      {"recover", run([&] { return db->TableRecover("T", "", made); }), 0, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.first, c.code) << c.what;
    EXPECT_EQ(c.got.second, c.requests) << c.what;
  }
  TqrAbstractServerObject::SafeFree(other);
  TqrAbstractServerObject::SafeFree(s);
}

// Restructure and add-index reach the server with their descriptors: the
// mapping the client gives decides what is copied (Amount from Total, which
// no default mapping would do), and what the client cannot send (no
// dictionary, no index, or a mapping while nothing registered can write
// one) is refused without a request.
TEST_F(RemoteEngineTest, RestructureAndAddIndexSendTheirDescriptors) {
  // Declared first and so destroyed last, after the mapper and the dictionaries this test makes.
  EngineStartup mapping{Subsystem::Mapping};
  TqrAbstractSession* s = Open();
  ASSERT_NE(s, nullptr);
  TqrAbstractDatabase* db = nullptr;
  ASSERT_EQ(s->DatabaseOpen(db, "Path", "/mem/db", nullptr, omReadWrite, smShared, 0), 0);
  // Builds a dictionary of Int32 fields in the order given, so a name's place in the list is its
  // field index. Where the result is used as a temporary with get(), it lives until the end of
  // that full call, which is long enough for TableBuild.
  auto layout = [](std::initializer_list<const char*> names) {
    qrOwned<TqrDataDictionary> d(qrNewDataDictionary());
    for (const char* n : names) d->GetFieldsDescriptor()->AddField(n, "", TqrFieldType::qrtInt32, 0, 0, false);
    return d;
  };
  ASSERT_EQ(db->TableBuild(false, "T", "", layout({"Id", "Total"}).get(), tsPersistent, false), 0);
  // One record (1, 7), and the value of a field of it as the server has it.
  auto cursorOn = [&](TqrOpenMode mode) {
    TqrAbstractCursor* c = nullptr;
    EXPECT_EQ(db->CursorOpen(c, "T", "", mode, smShared, 0, false), 0);
    return c;
  };
  {
    // The cursor lives only in this block and is freed before the restructure. The record buffer
    // is sized from the table's own descriptor and set up with InitRecord before any field is
    // written.
    TqrAbstractCursor* c = cursorOn(omReadWrite);
    ASSERT_NE(c, nullptr);
    TqrFieldsDescriptor* f = c->GetTableDescriptor()->GetFieldsDescriptor();
    std::vector<uint8_t> record(static_cast<size_t>(f->GetRecordLength()));
    f->InitRecord(record.data());
    f->SetFieldFromVariantByName(record.data(), "Id", Variant(1));
    f->SetFieldFromVariantByName(record.data(), "Total", Variant(7));
    ASSERT_EQ(c->RecordInsert(qrltNoLock, record.data()), 0);
    TqrAbstractServerObject::SafeFree(c);
  }
  // Opens a fresh cursor at each call, so record length and field index come from the table as it
  // is now and not from before the restructure. It returns -1 for a null field and 0 if no cursor
  // could be opened, neither of which can pass for the 7 that was stored.
  auto valueOf = [&](const char* field) {
    TqrAbstractCursor* c = cursorOn(omReadOnly);
    if (c == nullptr) return 0;
    TqrFieldsDescriptor* f = c->GetTableDescriptor()->GetFieldsDescriptor();
    std::vector<uint8_t> record(static_cast<size_t>(f->GetRecordLength()));
    EXPECT_EQ(c->SetToBegin(), 0);
    EXPECT_EQ(c->RecordGetNext(qrltNoLock, record.data()), 0);
    Variant v;
    f->GetFieldAsVariant(record.data(), f->FieldIndex(field), v);
    TqrAbstractServerObject::SafeFree(c);
    return v.IsNull() ? -1 : v.AsInteger();
  };

  // The mapper holds a single rule, Total to Amount. Id exists under the same name on both sides
  // but is left out on purpose, to show that the server follows this mapping and adds nothing by
  // name.
  qrOwned<TqrTableMapperDescriptor> mapper(create<TqrTableMapperDescriptor>());
  static_cast<TqrRecordMapperDescriptor*>(mapper->CreateRecordMapper(TqrRecordMapperDescriptor::StaticClass()))
      ->AddFieldMapping("Total", "Amount", TqrDataLossAction::dlaFail);
  const auto target = layout({"Id", "Amount"});
  const TqrMapperStreams* streams = qrMapperStreams();
  ASSERT_NE(streams, nullptr);
  TqrAbstractTaskInfo* task = nullptr;
  uint64_t before = remote->RequestsSent();
  // Takes the registered streams away for one call, so a mapping cannot be written. They are put
  // back right after it, and the check in between is an EXPECT, because a failing ASSERT would
  // return early and leave later tests in this process without them.
  qrSetMapperStreams(nullptr);
  EXPECT_EQ(db->TableRestructure("T", "", target.get(), mapper.get(), task), qrErrNotSupported);
  qrSetMapperStreams(streams);
  EXPECT_EQ(db->TableRestructure("T", "", nullptr, mapper.get(), task), qrErrInvalidParameter);
  EXPECT_EQ(db->TableAddIndex("T", "", nullptr, false), qrErrInvalidParameter);
  // None of the three refused calls may leave a task behind or touch the request counter.
  EXPECT_EQ(task, nullptr);
  EXPECT_EQ(remote->RequestsSent(), before);

  ASSERT_EQ(db->TableRestructure("T", "", target.get(), mapper.get(), task), 0);
  ASSERT_NE(dynamic_cast<TqrRemoteTaskInfo*>(task), nullptr);
  TqrAbstractServerObject::SafeFree(task);
  EXPECT_EQ(valueOf("Amount"), 7);
  EXPECT_EQ(valueOf("Id"), -1) << "the given mapping names no Id";

  // Reads the layout back from the server, so the index is described against the fields the
  // restructured table really has.
  qrOwned<TqrDataDictionary> now(qrNewDataDictionary());
  ASSERT_EQ(db->TableGetDictionary("T", "", now.get()), 0);
  // The indices in this local copy are removed from the last to the first, which leaves the
  // positions of those still to go unchanged. The table on the server is not affected; the copy
  // only serves to build the one descriptor that is sent.
  TqrMainIndicesDescriptor* indices = now->EnsureIndicesDescriptor();
  while (indices->Count() > 0) indices->RemoveIndex(indices->Count() - 1);
  TqrIndexDescriptor* index = indices->AddIndex("ByAmount", 0, nullptr, nullptr, "", 2);
  // Field 1 is Amount, the second name in the target layout.
  static_cast<TqrCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(1, nullptr);
  ASSERT_EQ(db->TableAddIndex("T", "", index, true), 0);
  qrOwned<TqrDataDictionary> after(qrNewDataDictionary());
  ASSERT_EQ(db->TableGetDictionary("T", "", after.get()), 0);
  TqrMainIndicesDescriptor* added = after->GetIndicesDescriptor();
  ASSERT_NE(added, nullptr);
  ASSERT_NE(added->FindIndex("ByAmount"), nullptr);
  // Compared with the number found by name, so the check holds wherever the server places the new
  // index among those the table has.
  EXPECT_EQ(added->GetDefaultIndex(), added->FindIndex("ByAmount")->GetNumber()) << "made the default";
  TqrAbstractServerObject::SafeFree(s);
}

// A table T (Id Int32 indexed, Name ShortString:8) on the served memory
// engine, reached through a remote cursor.
struct RemoteCursorTest : RemoteEngineTest {
  // TearDown frees only the session, so a test may free the cursor itself or leave it. db and
  // cursor were opened through that session, and fields belongs to the cursor's table descriptor:
  // after the cursor is freed, neither fields nor the helpers that use it may be touched.
  TqrAbstractSession* session = nullptr;
  TqrAbstractDatabase* db = nullptr;
  TqrAbstractCursor* cursor = nullptr;
  TqrFieldsDescriptor* fields = nullptr;
  // As a member it is constructed before SetUp runs and destroyed after TearDown, so the
  // dictionary subsystem is up for the whole test.
  EngineStartup startup_{Subsystem::Dictionary};

  // The base SetUp comes first, as Open needs the remote engine. If an ASSERT in here fails, gtest
  // skips the test body but still calls TearDown, which is why that one checks session for null.
  void SetUp() override {
    RemoteEngineTest::SetUp();
    session = Open();
    ASSERT_NE(session, nullptr);
    ASSERT_EQ(session->DatabaseOpen(db, "Path", "/mem/db", nullptr, omReadWrite, smShared, 0), 0);
    ASSERT_EQ(test::BuildIdNameTable(db, "T"), 0);
    ASSERT_EQ(db->CursorOpen(cursor, "T", "", omReadWrite, smShared, 5000, false), 0);
    ASSERT_NE(dynamic_cast<TqrRemoteCursor*>(cursor), nullptr);
    fields = cursor->GetTableDescriptor()->GetFieldsDescriptor();
  }
  void TearDown() override {
    if (session) TqrAbstractServerObject::SafeFree(session);
    RemoteEngineTest::TearDown();
  }
  // Makes a full record buffer with Id and Name set. It doubles as a search key: the key calls
  // take a whole record and read the indexed field from it, so Row(20, "") stands for the key Id =
  // 20.
  std::vector<uint8_t> Row(int32_t id, const std::string& name) {
    std::vector<uint8_t> r(static_cast<size_t>(fields->GetRecordLength()), 0);
    fields->InitRecord(r.data());
    fields->SetFieldFromVariant(r.data(), 0, Variant(id));
    fields->SetFieldFromVariant(r.data(), 1, Variant(std::string(name)));
    return r;
  }
  // Reads field 0 through the fixture's cursor, so that cursor must still be alive even when the
  // record came from another one. This works for duplicates and result sets of T because they
  // share its record layout.
  int32_t IdOf(const std::vector<uint8_t>& r) {
    Variant v;
    cursor->GetFieldAsVariant(r.data(), 0, v);
    return static_cast<int32_t>(v.AsInt64());
  }
  // The result of op and the request frames it sent.
  template <class F>
  std::pair<int32_t, uint64_t> Cost(F op) {
    // The counter belongs to the whole remote engine, so a request sent by any other session or
    // thread during op would be counted too. A result of 0 requests means the client answered by
    // itself.
    const uint64_t at = remote->RequestsSent();
    const int32_t r = op();
    return {r, remote->RequestsSent() - at};
  }
};

TEST_F(RemoteCursorTest, RecordsMovesBookmarksAndKeysReachTheServer) {
  EXPECT_EQ(served->GetObjectCount(skCursors), 1);
  int32_t id = -1;
  ASSERT_EQ(cursor->GetIndexID(id), 0);
  // Inserted out of order, so that 10, 20, 30 further down can only come from reading along the
  // ById index.
  for (int32_t n : {30, 10, 20}) {
    std::vector<uint8_t> r = Row(n, "n" + std::to_string(n));
    ASSERT_EQ(cursor->RecordInsert(qrltNoLock, r.data()), 0);
  }
  std::vector<uint8_t> rec(static_cast<size_t>(fields->GetRecordLength()));
  ASSERT_EQ(cursor->SwitchToIndex("ById", 0, false), 0);
  ASSERT_EQ(cursor->SetToBegin(), 0);
  std::vector<int32_t> seen;
  int32_t r;
  while ((r = cursor->RecordGetNext(qrltNoLock, rec.data())) == 0) seen.push_back(IdOf(rec));
  // The loop stops at any non-zero code; this check tells a regular end of the table from a read
  // that failed halfway.
  EXPECT_EQ(r, qrErrEndOfTable);
  EXPECT_EQ(seen, (std::vector<int32_t>{10, 20, 30}));

  // Key search, bookmark, another move, back to the bookmark.
  std::vector<uint8_t> key = Row(20, "");
  // The search places the cursor in front of the match and not on it, so the record with Id 20 is
  // fetched by RecordGetNext.
  ASSERT_EQ(cursor->SetToKey(TqrSearchKeyAction::skaEqualFirst, 0, 0, false, key.data()), 0);
  ASSERT_EQ(cursor->RecordGetNext(qrltNoLock, rec.data()), 0);
  EXPECT_EQ(IdOf(rec), 20);
  std::vector<uint8_t> mark(static_cast<size_t>(static_cast<TqrRemoteCursor*>(cursor)->BookmarkSize()));
  ASSERT_EQ(cursor->GetBookmark(nullptr, mark.data()), 0);
  // Moves away first; otherwise RecordGet would return record 20 even if setting the bookmark did
  // nothing.
  ASSERT_EQ(cursor->SetToEnd(), 0);
  ASSERT_EQ(cursor->SetToBookmark(mark.data(), int32_t(mark.size())), 0);
  ASSERT_EQ(cursor->RecordGet(qrltNoLock, rec.data()), 0);
  EXPECT_EQ(IdOf(rec), 20);
  // A read by key brings the record and, queued, its bookmark.
  std::vector<uint8_t> k30 = Row(30, "");
  auto [forKey, sent] = Cost([&] { return cursor->RecordGetForKey(0, 0, false, k30.data(), rec.data(), true, true); });
  ASSERT_EQ(forKey, 0);
  EXPECT_EQ(IdOf(rec), 30);
  std::vector<uint8_t> mark30(mark.size());
  // This must be the first call after the read by key, since it is answered from the part queued
  // with that read: one request for the record, none for the bookmark.
  EXPECT_EQ(Cost([&] { return cursor->GetBookmark(nullptr, mark30.data()); }), std::make_pair(0, uint64_t(0)));
  EXPECT_EQ(sent, 1u);
  // The read by key left the cursor on record 30. Going back to 20 matters, as the modify and the
  // delete below act on the current record.
  ASSERT_EQ(cursor->SetToBookmark(mark.data(), int32_t(mark.size())), 0);
  int8_t cmp = 0;
  std::vector<uint8_t> k10 = Row(10, "");
  ASSERT_EQ(cursor->CompareKeys(0, 0, false, k10.data(), false, k30.data(), cmp), 0);
  EXPECT_LT(cmp, 0);
  ASSERT_EQ(cursor->CompareKeys(0, 0, false, k30.data(), false, k10.data(), cmp), 0);
  EXPECT_GT(cmp, 0);

  // Modify, lock state, delete with the record back.
  std::vector<uint8_t> changed = Row(20, "twenty");
  ASSERT_EQ(cursor->RecordModify(changed.data(), true), 0);
  // Starts with a value the call must not return, so lpNotAtAll has to be written by it.
  TqrLockPresent present = lpYesByAnother;
  EXPECT_EQ(cursor->RecordIsLocked(qrltWriteLock, present), 0);
  EXPECT_EQ(present, lpNotAtAll);
  std::vector<uint8_t> gone(rec.size());
  ASSERT_EQ(cursor->RecordDelete(gone.data()), 0);
  Variant name;
  cursor->GetFieldAsVariant(gone.data(), 1, name);
  EXPECT_EQ(name.AsString(), "twenty") << "the deleted record as the server held it";

  // A duplicate is a cursor of its own on the server, closed when freed.
  TqrAbstractCursor* copy = nullptr;
  ASSERT_EQ(cursor->Duplicate(omReadOnly, copy), 0);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(served->GetObjectCount(skCursors), 2);
  ASSERT_EQ(copy->SetToBegin(), 0);
  ASSERT_EQ(copy->RecordGetNext(qrltNoLock, rec.data()), 0);
  // Record 20 is gone by now, and 10 is still the first in Id order.
  EXPECT_EQ(IdOf(rec), 10);
  EXPECT_EQ(cursor->SetToCursor(copy), 0);
  TqrAbstractServerObject::SafeFree(copy);
  EXPECT_EQ(served->GetObjectCount(skCursors), 1);
  // Freed by the test itself to check the server's count. Nothing after this line may use fields,
  // Row or IdOf.
  TqrAbstractServerObject::SafeFree(cursor);
  EXPECT_EQ(served->GetObjectCount(skCursors), 0);
}

// A table with a record revision: the revision the engine stored comes back
// into the caller's buffer with the insert's and the modify's reply, and a
// modify from a stale copy is refused across the wire.
TEST_F(RemoteCursorTest, RecordRevisionsComeBackAndStaleCopiesAreRefused) {
  qrOwned<TqrDataDictionary> dict(qrNewDataDictionary());
  TqrFieldsDescriptor& f = *dict->GetFieldsDescriptor();
  f.AddField("Id", "", TqrFieldType::qrtInt32, 0, 0, false);
  f.AddField("Rev", "", TqrFieldType::qrtRecRev, 0, 0, false);
  ASSERT_EQ(db->TableBuild(false, "R", "", dict.get(), tsPersistent, false), 0);
  TqrAbstractCursor *a = nullptr, *b = nullptr;
  ASSERT_EQ(db->CursorOpen(a, "R", "", omReadWrite, smShared, 5000, false), 0);
  ASSERT_EQ(db->CursorOpen(b, "R", "", omReadWrite, smShared, 5000, false), 0);
  TqrFieldsDescriptor& rf = *a->GetTableDescriptor()->GetFieldsDescriptor();
  // Gives -1 for a null revision, so a missing value cannot be taken for the first revision, 0. It
  // reads through rf, which belongs to cursor a, so a has to stay open for as long as rev is used.
  auto rev = [&](const std::vector<uint8_t>& r) {
    if (rf.IsFieldNull(1, r.data())) return int64_t{-1};
    Variant v;
    rf.GetFieldAsVariant(r.data(), 1, v);
    return v.AsInt64();
  };
  std::vector<uint8_t> ra(static_cast<size_t>(rf.GetRecordLength())), rb(ra.size());
  rf.InitRecord(ra.data());
  rf.SetFieldFromVariant(ra.data(), 0, Variant(1));
  ASSERT_EQ(a->RecordInsert(qrltNoLock, ra.data()), 0);
  EXPECT_EQ(rev(ra), 0);
  ASSERT_EQ(b->SetToBegin(), 0);
  ASSERT_EQ(b->RecordGetNext(qrltNoLock, rb.data()), 0);
  // From here the stored revision is 1 while rb still holds 0. The modify through b is therefore
  // refused and leaves rb at 0; only after b has read the record again, at 1, does its modify
  // succeed and bring back 2.
  ASSERT_EQ(a->RecordModify(ra.data(), true), 0);
  EXPECT_EQ(rev(ra), 1);
  EXPECT_EQ(b->RecordModify(rb.data(), true), qrErrRecordChanged);
  EXPECT_EQ(rev(rb), 0);
  ASSERT_EQ(b->RecordGet(qrltNoLock, rb.data()), 0);
  EXPECT_EQ(rev(rb), 1);
  ASSERT_EQ(b->RecordModify(rb.data(), true), 0);
  EXPECT_EQ(rev(rb), 2);
  TqrAbstractServerObject::SafeFree(b);
  TqrAbstractServerObject::SafeFree(a);
}

// The follow-up parts of compound replies answer the next call without a
// round trip; a failed first part drops them.
TEST_F(RemoteCursorTest, CompoundRepliesSaveRoundTrips) {
  std::vector<uint8_t> rec = Row(7, "seven"), got(rec.size()), mark(64);
  ASSERT_EQ(cursor->SwitchToIndex("ById", 0, false), 0);
  std::vector<uint8_t> k1 = Row(1, ""), k5 = Row(5, ""), k9 = Row(9, "");
  // A cursor whose server twin was closed behind its back: every part of
  // the range set's reply carries 9990.
  TqrAbstractCursor* stale = nullptr;
  ASSERT_EQ(db->CursorOpen(stale, "T", "", omReadWrite, smShared, 5000, false), 0);
  std::vector<uint8_t> close(4), ignored;
  qrPutLE32(close.data(), static_cast<TqrRemoteCursor*>(stale)->GetRemoteHandle());
  // The close is sent as a plain session request carrying the handle as four little-endian bytes,
  // past the client's cursor object. That object does not notice and goes on using a handle the
  // server no longer knows.
  ASSERT_EQ(static_cast<TqrRemoteSession*>(session)->Request(this, 0, 0x3FF, close.data(), 4, ignored, 5000), 0);
  TqrAbstractSession* other = Open();
  TqrAbstractDatabase* otherDb = nullptr;
  // Same path and table as the fixture's cursor but opened through another session, so the refused
  // copy can only be due to the session.
  ASSERT_EQ(other->DatabaseOpen(otherDb, "Path", "/mem/db", nullptr, omReadWrite, smShared, 0), 0);
  TqrAbstractCursor* foreign = nullptr;
  ASSERT_EQ(otherDb->CursorOpen(foreign, "T", "", omReadWrite, smShared, 5000, false), 0);
  TqrCanExprBuilder eb;
  // The expression is Id > 5. Record 7 would match it, which is why the filter case has to run
  // before the insert.
  const std::vector<uint8_t> expr = eb.Build(eb.Compare(canGT, false, 0, eb.Field(1, "Id"), eb.Int32(5)));
  qrOwned<TqrSimpleExpressionFilterDescriptor> greater(create<TqrSimpleExpressionFilterDescriptor>());
  greater->CreateFromExpr(expr.data(), expr.size());
  struct Case {
    const char* what;
    std::pair<int32_t, uint64_t> got;
    int32_t code;
    uint64_t requests;
  };
  // The order of the cases matters, as each one runs during initialisation and meets what the one
  // before left queued. The insert's reply brings the record and its bookmark, so the next two
  // calls cost nothing. A queued part serves one call only, and the second bookmark goes to the
  // server. A range set likewise pays for the move to the start; on the stale cursor the failed
  // first part drops the rest, so its SetToBegin sends a request and fails by itself.
  const Case cases[] = {
      {"filter with a key filter", Cost([&] { return cursor->SetToFilter(greater.get(), greater.get(), true); }),
       qrErrNotSupported, 0},
      // Sent whole; the table holds no record yet, so none matches.
      {"record filter sent to the engine", Cost([&] { return cursor->SetToFilter(greater.get(), nullptr, true); }),
       qrErrNoCurrentRecord, 1},
      {"insert", Cost([&] { return cursor->RecordInsert(qrltNoLock, rec.data()); }), 0, 1},
      {"read after the insert", Cost([&] { return cursor->RecordGet(qrltNoLock, got.data()); }), 0, 0},
      {"bookmark after the read", Cost([&] { return cursor->GetBookmark(nullptr, mark.data()); }), 0, 0},
      {"bookmark again", Cost([&] { return cursor->GetBookmark(nullptr, mark.data()); }), 0, 1},
      {"read with its bookmark", Cost([&] { return cursor->RecordGet(qrltNoLock, got.data()); }), 0, 1},
      {"bookmark of that read", Cost([&] { return cursor->GetBookmark(nullptr, mark.data()); }), 0, 0},
      {"range set", Cost([&] { return cursor->RangeSet(0, 0, false, k5.data(), true, 0, 0, false, k9.data(), true); }),
       0, 1},
      {"its move to the start", Cost([&] { return cursor->SetToBegin(); }), 0, 0},
      {"first record of the range", Cost([&] { return cursor->RecordGetNext(qrltNoLock, got.data()); }), 0, 1},
      {"range that fails", Cost([&] { return stale->RangeSet(0, 0, false, k1.data(), true, 0, 0, false, k9.data(), true); }),
       qrErrInvalidHandle, 1},
      {"move after the failure", Cost([&] { return stale->SetToBegin(); }), qrErrInvalidHandle, 1},
      {"the same cursor", Cost([&] { return cursor->SetToCursor(cursor); }), 0, 0},
      {"index id", Cost([&] { int32_t i; return cursor->GetIndexID(i); }), 0, 0},
      {"time-out unchanged", Cost([&] { cursor->SetTimeout(cursor->GetTimeout()); return 0; }), 0, 0},
      {"bad index name", Cost([&] { return cursor->SwitchToIndex(" bad", 0, false); }), qrErrInvalidIndexName, 0},
      {"copy linking BLOBs", Cost([&] { return cursor->CopyRecords(stale, 2, 0); }), qrErrInvalidParameter, 0},
      {"copy into another session", Cost([&] { return cursor->CopyRecords(foreign, 0, 0); }), qrErrDifferentSessions, 0},
      {"copy into nothing", Cost([&] { return cursor->CopyRecords(nullptr, 0, 0); }), qrErrDifferentSessions, 0},
      {"count", Cost([&] { int64_t n = -1; int32_t r = cursor->GetRecordCount(n); return r == 0 ? int32_t(n) : r; }), 1, 1},
      {"count of mode 4 is the plain count", Cost([&] { int64_t n = -1; int32_t r = cursor->GetRecordCountEx(4, n, false);
                                                       return r == 0 ? int32_t(n) : r; }), 1, 1},
  };
  // In the two count cases the code column holds the number of records instead of an error: 1, for
  // the record with Id 7, which lies in the range 5 to 9 still set at that point.
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.first, c.code) << c.what;
    EXPECT_EQ(c.got.second, c.requests) << c.what;
  }
  EXPECT_EQ(IdOf(got), 7);
  TqrAbstractServerObject::SafeFree(other);
}

// Filters live on the server and are named by the ids it gave; an id it
// never gave is refused here without a request.
TEST_F(RemoteCursorTest, FiltersAreNamedByTheServersIds) {
  for (int32_t n : {1, 2, 3}) ASSERT_EQ(cursor->RecordInsert(qrltNoLock, Row(n, "x").data()), 0);
  // Builds the expression Id > limit, so over the Ids 1, 2 and 3 a limit of 1 leaves two records
  // and a limit of 2 leaves one.
  auto greater = [](int32_t limit) {
    TqrCanExprBuilder b;
    return b.Build(b.Compare(canGT, false, 0, b.Field(1, "Id"), b.Int32(limit)));
  };
  auto count = [&] {
    int64_t n = -1;
    EXPECT_EQ(cursor->GetRecordCount(n), 0);
    return n;
  };
  TqrFilterHandle a = 0, b = 0;
  ASSERT_EQ(cursor->FilterAddSimpleExpression(greater(1), a), 0);
  ASSERT_EQ(cursor->FilterAddSimpleExpression(greater(2), b), 0);
  EXPECT_NE(a, b);
  // b alone leaves record 3. With id 0 both filters become active and a record must pass both, so
  // the count is again 1. Once b is removed, a still holds and leaves 2 and 3; removing id 0 takes
  // away the last filter and all three are counted.
  EXPECT_EQ(cursor->FilterActivate(b), 0);
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(cursor->FilterDeactivate(b), 0);
  EXPECT_EQ(cursor->FilterActivate(0), 0) << "all of them";
  EXPECT_EQ(count(), 1);
  // The sum lies above both ids handed out, so it cannot name either filter. The client knows
  // which ids it was given and refuses without asking the server.
  EXPECT_EQ(Cost([&] { return cursor->FilterActivate(a + b + 100); }),
            std::make_pair(qrErrInvalidFilterHandle, uint64_t{0}));
  EXPECT_EQ(cursor->FilterRemove(b), 0);
  EXPECT_EQ(count(), 2);
  EXPECT_EQ(Cost([&] { return cursor->FilterRemove(b); }), std::make_pair(qrErrInvalidFilterHandle, uint64_t{0}));
  EXPECT_EQ(cursor->FilterRemove(0), 0);
  EXPECT_EQ(count(), 3);
  EXPECT_EQ(Cost([&] { return cursor->FilterRemove(0); }), std::make_pair(0, uint64_t{0})) << "none left";
  // Key filters are refused, and the handle stays 0 so that a caller cannot take it for a filter
  // that was added.
  TqrFilterHandle k = 0;
  EXPECT_EQ(cursor->KeyFilterAddSimpleExpression(greater(1), k), qrErrNotSupported);
  EXPECT_EQ(k, 0u);
}

// Statements through the wire: an execution's result set becomes a remote
// cursor over the table; values set go to the server and come back for the
// kinds that return them; direct execution fills the caller's streams.
TEST_F(RemoteCursorTest, StatementsExecuteAndReturnValues) {
  ASSERT_EQ(cursor->RecordInsert(qrltNoLock, Row(1, "Alice").data()), 0);
  ASSERT_EQ(cursor->RecordInsert(qrltNoLock, Row(2, "Bob").data()), 0);
  TqrAbstractStatement* st = nullptr;
  ASSERT_EQ(db->StatementAlloc(st, 4000), 0);
  ASSERT_NE(dynamic_cast<TqrRemoteStatement*>(st), nullptr);
  EXPECT_EQ(Cost([&] { st->SetTimeout(4000); return 0; }).second, 0u) << "the time-out it has";
  EXPECT_EQ(st->OptionSet("Colour", "red"), 0);
  std::string colour;
  EXPECT_EQ(st->OptionGet("colour", colour), 0);
  EXPECT_EQ(colour, "red");

  qrOwned<TqrMemoryStream> reply(create<TqrMemoryStream>());
  ASSERT_EQ(st->Prepare(0, u"select * from T", reply.get()), 0);
  TqrAbstractCursor* rs = nullptr;
  ASSERT_EQ(st->Exec(&rs, omReadWrite, reply.get()), 0);
  ASSERT_NE(dynamic_cast<TqrRemoteCursor*>(rs), nullptr);
  // Starts at -2 so that the 0 must come from the result set's cursor.
  int32_t index = -2;
  EXPECT_EQ(rs->GetIndexID(index), 0);
  EXPECT_EQ(index, 0);
  std::vector<uint8_t> got(size_t(fields->GetRecordLength()));
  EXPECT_EQ(rs->SetToBegin(), 0);
  ASSERT_EQ(rs->RecordGetNext(qrltNoLock, got.data()), 0);
  EXPECT_EQ(IdOf(got), 1);
  ASSERT_EQ(rs->RecordGetNext(qrltNoLock, got.data()), 0);
  EXPECT_EQ(IdOf(got), 2);
  TqrAbstractServerObject::SafeFree(rs);
  ASSERT_EQ(st->Prepare(0, u"no result set", reply.get()), 0);
  // A non-null marker that must not be followed or freed. It shows that Exec itself writes null
  // when a statement has no result set, so a caller need not clear the pointer first.
  rs = reinterpret_cast<TqrAbstractCursor*>(1);
  EXPECT_EQ(st->Exec(&rs, omReadOnly, reply.get()), 0);
  EXPECT_EQ(rs, nullptr);

  // An input/output value and an output one come back; the input one does not.
  TqrSqlParamList set = {{"A", 1, 3, {1, 2}}, {"B", 3, 3, {7}}};
  EXPECT_EQ(st->SetParams(set, reply.get()), 0);
  TqrSqlParamList asked = {{"a", 1, 3, {}}, {"b", 2, 3, {}}};
  EXPECT_EQ(st->GetParams(asked, reply.get()), 0);
  EXPECT_TRUE(asked[0].Value.empty());
  EXPECT_EQ(asked[1].Value, std::vector<uint8_t>{7});
  TqrSqlParamList none;
  // With no parameters there is nothing to ask, so the call succeeds without a request.
  EXPECT_EQ(Cost([&] { return st->GetParams(none, reply.get()); }), std::make_pair(0, uint64_t{0}));

  // Direct execution: stage, sections and the result cursor.
  qrOwned<TqrMemoryStream> p(create<TqrMemoryStream>()), v(create<TqrMemoryStream>()), e(create<TqrMemoryStream>()),
      out(create<TqrMemoryStream>());
  // Kind 3, so the value travels both ways; the two bytes found in the list afterwards have come
  // back with the reply.
  TqrSqlParamList direct = {{"X", 3, 3, {9, 9}}};
  uint8_t stage = 0;
  TqrAbstractCursor* dc = nullptr;
  EXPECT_EQ(db->StatementExecDirect(3000, 0, u"SELECT * FROM T", p.get(), direct, v.get(), &dc, omReadOnly, e.get(),
                                    out.get(), stage),
            0);
  EXPECT_EQ(stage, 5);
  ASSERT_NE(dc, nullptr);
  EXPECT_EQ(direct[0].Value, (std::vector<uint8_t>{9, 9}));
  EXPECT_GT(e->GetSize(), 4);
  EXPECT_EQ(e->GetPosition(), 0) << "a section's stream is rewound";
  int64_t count = 0;
  EXPECT_EQ(dc->GetRecordCount(count), 0);
  EXPECT_EQ(count, 2);
  // Freed here because the next call is given the same variable. That call fails and must leave it
  // null, so there is no second cursor to free.
  TqrAbstractServerObject::SafeFree(dc);
  EXPECT_EQ(db->StatementExecDirect(3000, 0, u"select * from Nope", p.get(), direct, v.get(), &dc, omReadOnly,
                                    e.get(), nullptr, stage),
            qrErrNoSuchTable);
  EXPECT_EQ(stage, 3);
  EXPECT_EQ(dc, nullptr);
  TqrAbstractServerObject::SafeFree(st);
  EXPECT_EQ(served->GetObjectCount(skStatements), 0) << "the server's statement closed with it";
}

// Values read back that do not fit the parameters asked for: 9986, never a
// read past the reply; the parameters before the mismatch keep their values.
TEST(RemoteReplies, ReturnedValuesMustFitTheParameters) {
  // Collects in a plain byte vector whatever the given function writes, so each case can spell out
  // a reply by hand.
  auto reply = [](auto write) {
    TqrRemoteBody b;
    write(b);
    return b.bytes;
  };
  // A is an output of field type 3, B an input of field type 4. The reader has to find exactly
  // this shape in the reply.
  const TqrSqlParamList asked = {{"A", 2, 3, {}}, {"B", 1, 4, {}}};
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    int32_t code;
  };
  // A reply is the number of parameters and then, for each, its field type, the length of its
  // value and, if that is not 0, the bytes. The good one reads 2; 3, 1, "z"; 4, 0. Each of the
  // others breaks one rule, such as a length of 900 with a single byte behind it, or a non-zero
  // length for B, which as an input has no value to return.
  const Case cases[] = {
      {"as asked", reply([](TqrRemoteBody& b) { b.Integer(2); b.Integer(3); b.Integer(1); b.ListBegin(); b.Raw("z", 1);
                                                 b.ListEnd(); b.Integer(4); b.Integer(0); }), 0},
      {"another count", reply([](TqrRemoteBody& b) { b.Integer(1); b.Integer(3); b.Integer(0); }), qrErrInvalidParameter},
      {"another field type", reply([](TqrRemoteBody& b) { b.Integer(2); b.Integer(5); b.Integer(0); b.Integer(4);
                                                           b.Integer(0); }), qrErrInvalidParameter},
      {"a value for an input", reply([](TqrRemoteBody& b) { b.Integer(2); b.Integer(3); b.Integer(0); b.Integer(4);
                                                             b.Integer(1); }), qrErrInvalidParameter},
      {"a length past the reply", reply([](TqrRemoteBody& b) { b.Integer(2); b.Integer(3); b.Integer(900);
                                                                b.ListBegin(); b.Raw("z", 1); b.ListEnd(); }),
       qrErrInvalidParameter},
      {"trailing bytes", reply([](TqrRemoteBody& b) { b.Integer(2); b.Integer(3); b.Integer(0); b.Integer(4); b.Integer(0);
                                                       b.Integer(0); }), qrErrInvalidParameter},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so a value filled in by an earlier one cannot hide a mistake.
    TqrSqlParamList params = asked;
    EXPECT_EQ(qrReadRemoteParams(c.bytes, params), c.code) << c.what;
    if (c.code == 0) {
      EXPECT_EQ(params[0].Value, std::vector<uint8_t>{'z'});
    }
  }
  TqrSqlParamList params = asked;
  (void)qrReadRemoteParams(cases[2].bytes, params);
  EXPECT_TRUE(params[0].Value.empty()) << "an empty value before the mismatch is kept";
}

// The session as plug-ins see it: a stream reply replaces (mode 1, rewound)
// or is appended (mode 2); a failure reaches the server's session too, and
// only its own failure message is sent.
TEST_F(RemoteEngineTest, PluginRequestsAndFailureReachTheServer) {
  auto* s = static_cast<TqrRemoteSession*>(Open());
  ASSERT_NE(s, nullptr);
  IqrSessionRequests& requests = *s;
  TqrRemoteBody set;
  set.String("Colour");
  set.String("blue");
  // Filled beforehand, so the check for an empty vector shows that old contents are dropped even
  // when the server has nothing to return.
  std::vector<uint8_t> reply{9, 9};
  EXPECT_EQ(requests.Request(this, 0, 0x1F4, set.bytes.data(), uint32_t(set.bytes.size()), reply, 5000), 0);
  EXPECT_TRUE(reply.empty());
  TqrRemoteBody get;
  get.String("colour");
  // The literal is split because a hex escape takes in all hex digits that follow it, and the b of
  // blue is one. The whole reply is 6 bytes long, the second being the length of "blue".
  std::string expected = "\x06\x04" "blue";
  struct Case {
    uint8_t mode;
    std::string before;
    std::string after;
    int64_t position;
  };
  // Mode 2 keeps "ab" and ends behind the new bytes, at 2 + 6 = 8. Mode 1 starts with 9 old bytes,
  // more than the reply has, so the comparison over the full size also shows that the stream was
  // cut to 6.
  for (const Case& c : {Case{1, "old bytes", expected, 0}, Case{2, "ab", "ab" + expected, 8}}) {
    qrOwned<TqrMemoryStream> out(create<TqrMemoryStream>());
    ASSERT_EQ(out->Write(c.before.data(), int32_t(c.before.size())), int32_t(c.before.size()));
    EXPECT_EQ(requests.RequestToStream(this, 0, 0x1F5, get.bytes.data(), uint32_t(get.bytes.size()), *out, c.mode,
                                       5000),
              0);
    std::string got(static_cast<const char*>(out->Memory()), size_t(out->GetSize()));
    EXPECT_EQ(got, c.after) << int(c.mode);
    EXPECT_EQ(out->GetPosition(), c.position) << int(c.mode);
  }

  TqrAbstractSession* servedSession = nullptr;
  // Exactly one session is open, so the last one visited is the twin of s. Its lock is checked
  // before the failure, to make sure the flag is set by that and was not there already.
  served->Sessions().ForEach([&](TqrAbstractSession* x) { servedSession = x; });
  ASSERT_NE(servedSession, nullptr);
  EXPECT_FALSE(servedSession->GetLock()->GetFailed());
  const uint64_t before = remote->RequestsSent();
  s->Failed(false, false);
  EXPECT_EQ(remote->RequestsSent(), before + 1);
  EXPECT_TRUE(s->GetLock()->GetFailed());
  EXPECT_TRUE(servedSession->GetLock()->GetFailed());
  TqrAbstractServerObject::SafeFree(s);
}

// Replies of a rogue server: every mutation reads fully or is refused with
// 11276, never half-filled.
TEST(RemoteReplies, MutatedRepliesAreRefusedOrReadWhole) {
  // Two well-formed bodies serve as seeds: a flag with two integers, and a list of four strings
  // that reads as two pairs. Both are first read unchanged, so that later refusals are known to
  // come from the changes.
  TqrRemoteBody open;
  open.Boolean(true);
  open.Integer(0x1234);
  open.Integer(0x56789);
  TqrRemoteBody list;
  list.ListBegin();
  for (const char* n : {"ALPHA", "/mem/a", "BETA", "/mem/b"}) list.String(n);
  list.ListEnd();
  bool own = false;
  int32_t c = 0, d = 0;
  ASSERT_EQ(qrReadReplyOpen(open.bytes, own, c, d), 0);
  EXPECT_TRUE(own);
  EXPECT_EQ(c, 0x1234);
  EXPECT_EQ(d, 0x56789);
  std::vector<std::pair<std::string, std::string>> pairs;
  ASSERT_EQ(qrReadReplyPairs(list.bytes, pairs), 0);
  EXPECT_EQ(pairs.size(), 2u);
  // Trailing bytes and a cut body are refused.
  auto longer = open.bytes;
  longer.push_back(0);
  EXPECT_EQ(qrReadReplyOpen(longer, own, c, d), qrErrLostConnection);
  auto shorter = list.bytes;
  shorter.pop_back();
  EXPECT_EQ(qrReadReplyPairs(shorter, pairs), qrErrLostConnection);

  const char* scale = std::getenv("QR_FUZZ_SCALE");
  // A missing scale counts as 1, and so does one that is zero, negative or no number, as atoi
  // gives 0 for text. With 34 the loop makes 68,000 rounds, each over both seeds.
  const int rounds = 2000 * (scale ? std::max(1, std::atoi(scale)) : 1);
  // A fixed seed gives the same byte sequences on each run, so a failing round can be repeated.
  std::mt19937 rng(77);
  for (int i = 0; i < rounds; ++i) {
    for (const auto* seed : {&open.bytes, &list.bytes}) {
      std::vector<uint8_t> b = *seed;
      // About one body in three is cut to a random length between 0 and its full size; it never
      // grows.
      if (rng() % 3 == 0) b.resize(rng() % (b.size() + 1));
      // Up to three bytes are overwritten, possibly the same one twice or with the value it had. A
      // changed body can thus still be valid, which is why a successful read is accepted below.
      for (int e = 0; e < 3 && !b.empty(); ++e) b[rng() % b.size()] = static_cast<uint8_t>(rng());
      // The marker shows whether a refused reply has touched the caller's list: it must still be
      // there, and alone.
      std::vector<std::string> strings{"kept"};
      const int32_t r = qrReadReplyStrings(b, strings);
      if (r != 0) {
        EXPECT_EQ(r, qrErrLostConnection);
        EXPECT_EQ(strings, std::vector<std::string>{"kept"}) << "a refused reply fills nothing";
      }
      (void)qrReadReplyPairs(b, pairs);
      (void)qrReadReplyOpen(b, own, c, d);
      // The results of the other readers are dropped, since any outcome is allowed for a random
      // body; they are run to show that they come back from it without a crash.
      std::string v;
      (void)qrReadReplyString(b, v);
    }
  }
}

}  // namespace
