// Table maintenance tasks of the in-process engine: rebuilding an index, its
// errors, and cancels at random points that must leave the old index whole.
#include "contract/object_call.h"
#include "foundation/little_endian.h"
#include "foundation/memory_stream.h"
#include "foundation/qrllErrors.h"
#include "foundation/sync_point.h"
#include "server/cursor/server_cursor.h"
#include "server/maintenance/server_rebuild_index.h"
#include "server/maintenance/server_recover.h"
#include "storage/block_access.h"
#include "storage/simulated_file_system.h"
#include "storage/tables/table_harness.h"
#include "tests/server/server_world.h"
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <thread>

namespace qr::server_test {
namespace {

// Rows of the cancel tests: a short run by default, the full size with
// QR_LONG_TESTS set.
int32_t CancelRows() { return std::getenv("QR_LONG_TESTS") ? 200000 : 20000; }

// The status fields of the wire record.
TqrTaskStatusRecord DecodeStatus(const TqrTaskStatus& raw) {
  TqrTaskStatusRecord s;
  s.Total = qrGetLE32(raw.Bytes + 8);
  s.Read = qrGetLE32(raw.Bytes + 12);
  s.Written = qrGetLE32(raw.Bytes + 16);
  s.Result = static_cast<int32_t>(qrGetLE32(raw.Bytes + 20));
  s.Percent = raw.Bytes[24];
  s.Finished = raw.Bytes[25] != 0;
  return s;
}

// A table "T" (Id:Int32, Code:Int32) with a unique index "ById" (number 1)
// and an index "ByCode" allowing duplicates (number 2; 0 is the sequential one), in a database of one session.
class Maintenance : public ServerWorld {
 protected:
  void SetUp() override {
    ServerWorld::SetUp();
    session = Session();
    db = Open(session, dir.path);
    ASSERT_EQ(db->TableBuild(false, "T", "", TableDictionary().get(), tsPersistent, false), 0);
  }

  // Id, Code (and Note:ShortString:10 when asked) with the two indices.
  static qrOwned<TqrServerDataDict> TableDictionary(TqrFieldType idType = TqrFieldType::qrtInt32,
                                                    TqrFieldType codeType = TqrFieldType::qrtInt32,
                                                    bool note = false) {
    qrOwned<TqrServerDataDict> dict(qrNewItem<TqrServerDataDict>());
    dict->GetFieldsDescriptor()->AddField("Id", "", idType, 0, 0, false);
    dict->GetFieldsDescriptor()->AddField("Code", "", codeType, 0, 0, false);
    if (note) dict->GetFieldsDescriptor()->AddField("Note", "", TqrFieldType::qrtShortString, 10, 0, false);
    TqrIndexDescriptor* byId = dict->GetIndicesDescriptor()->AddIndex("ById", 0, nullptr, nullptr, "", 0);
    static_cast<TqrCompKeyDescriptor*>(byId->GetKeyDescriptor())->AddKeyField(0);
    TqrIndexDescriptor* byCode = dict->GetIndicesDescriptor()->AddIndex("ByCode", 0, nullptr, nullptr, "", 2);
    static_cast<TqrCompKeyDescriptor*>(byCode->GetKeyDescriptor())->AddKeyField(1);
    return dict;
  }

  // Deletes the rows whose Id is a multiple of `every`.
  void DeleteEvery(int32_t every) {
    TqrServerTableCursor* c = OpenCursor();
    TqrFieldsDescriptor& f = *c->GetDictionary()->GetFieldsDescriptor();
    std::vector<uint8_t> rec(static_cast<size_t>(f.GetRecordLength()));
    ASSERT_EQ(db->TransactionStart(false, false), 0);
    ASSERT_EQ(c->SetToBegin(), 0);
    while (c->RecordGetNext(qrltNoLock, rec.data()) == 0) {
      Variant id;
      f.GetFieldAsVariant(rec.data(), 0, id);
      if (id.AsInteger() % every == 0) {
        ASSERT_EQ(c->RecordDelete(rec.data()), 0);
      }
    }
    ASSERT_EQ(db->TransactionCommit(), 0);
    TqrAbstractServerObject::SafeFree(c);
  }

  // The table names of the folder other than "T".
  std::vector<std::string> OtherTables() {
    TqrStrings list;
    EXPECT_EQ(db->TableGetList(list), 0);
    std::vector<std::string> other;
    for (const std::string& n : list)
      if (!qrSameText(n, "T")) other.push_back(n);
    return other;
  }

  TqrServerTableCursor* OpenCursor(TqrShareMode share = smShared, const std::string& table = "T") {
    TqrAbstractCursor* c = nullptr;
    EXPECT_EQ(db->CursorOpen(c, table, "", omReadWrite, share, 10000, false), 0);
    return static_cast<TqrServerTableCursor*>(c);
  }

  // Rows Id 1..n with Code = (Id * 7919) % 1000.
  void Fill(int32_t n) {
    TqrServerTableCursor* c = OpenCursor();
    TqrFieldsDescriptor& f = *c->GetDictionary()->GetFieldsDescriptor();
    std::vector<uint8_t> rec(static_cast<size_t>(f.GetRecordLength()));
    ASSERT_EQ(db->TransactionStart(false, false), 0);
    for (int32_t id = 1; id <= n; ++id) {
      f.InitRecord(rec.data());
      f.SetFieldFromVariant(rec.data(), 0, Variant(id));
      f.SetFieldFromVariant(rec.data(), 1, Variant(static_cast<int32_t>((int64_t{id} * 7919) % 1000)));
      ASSERT_EQ(c->RecordInsert(qrltNoLock, rec.data()), 0);
    }
    ASSERT_EQ(db->TransactionCommit(), 0);
    TqrAbstractServerObject::SafeFree(c);
  }

  // The (Code, Id) pairs in the order of index `index`.
  std::vector<std::pair<int32_t, int32_t>> ReadByIndex(const std::string& index) {
    std::vector<std::pair<int32_t, int32_t>> rows;
    TqrServerTableCursor* c = OpenCursor();
    EXPECT_EQ(c->SwitchToIndex(index, 0, false), 0);
    TqrFieldsDescriptor& f = *c->GetDictionary()->GetFieldsDescriptor();
    std::vector<uint8_t> rec(static_cast<size_t>(f.GetRecordLength()));
    EXPECT_EQ(c->SetToBegin(), 0);
    while (c->RecordGetNext(qrltNoLock, rec.data()) == 0) {
      Variant id, code;
      f.GetFieldAsVariant(rec.data(), 0, id);
      f.GetFieldAsVariant(rec.data(), 1, code);
      rows.emplace_back(code.AsInteger(), id.AsInteger());
    }
    TqrAbstractServerObject::SafeFree(c);
    return rows;
  }

  std::vector<std::string> VerifyTable(const std::string& table = "T") {
    TqrServerTableCursor* c = OpenCursor(smShared, table);
    std::vector<std::string> faults;
    {
      // The committed state, as a tool reads it, and a transaction's view
      // of it find the same.
      PadlockGuard g(c->RootTable()->EnginePadlock());
      TqrTableHarness& h = c->RootTable()->Harness();
      faults = h.Verify(nullptr);
      qrOwned<TqrTableTransaction> t = h.StartTransaction();
      EXPECT_EQ(h.Verify(t.get()), faults);
      t->Rollback();
    }
    TqrAbstractServerObject::SafeFree(c);
    return faults;
  }

  // Waits for the task's thread to end; the final status.
  static TqrTaskStatusRecord WaitFor(TqrAbstractTaskInfo* task) {
    auto* t = static_cast<TqrServerTaskInfo*>(task);
    while (t->IsRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    bool finished = false;
    TqrTaskStatus raw;
    EXPECT_EQ(task->GetStatus(finished, raw), 0);
    EXPECT_TRUE(finished);
    return DecodeStatus(raw);
  }

  // Starts a task through start, waits for its end and frees it: the final
  // status; a start that fails gives its code as the result and no task.
  static TqrTaskStatusRecord RunTask(const std::function<int32_t(TqrAbstractTaskInfo*&)>& start) {
    TqrAbstractTaskInfo* task = nullptr;
    TqrTaskStatusRecord status;
    status.Result = start(task);
    if (status.Result != 0) {
      EXPECT_EQ(task, nullptr);
      return status;
    }
    status = WaitFor(task);
    TqrAbstractServerObject::SafeFree(task);
    return status;
  }

  // A table Id:Int32 (unique index "ById"), Data:Blob (and Extra:Int32 when
  // asked) with a nested table "Lines" (No:Int32).
  static qrOwned<TqrServerDataDict> BlobDictionary(bool extra = false) {
    qrOwned<TqrServerDataDict> dict = Dictionary();
    dict->GetFieldsDescriptor()->AddField("Data", "", TqrFieldType::qrtBlob, 0, 0, false);
    if (extra) dict->GetFieldsDescriptor()->AddField("Extra", "", TqrFieldType::qrtInt32, 0, 0, false);
    TqrIndexDescriptor* byId = dict->GetIndicesDescriptor()->AddIndex("ById", 0, nullptr, nullptr, "", 0);
    static_cast<TqrCompKeyDescriptor*>(byId->GetKeyDescriptor())->AddKeyField(0);
    TqrNestedTableDescriptor* lines = dict->GetTablesDescriptor()->AddTable("Lines");
    lines->GetFieldsDescriptor()->AddField("No", "", TqrFieldType::qrtInt32, 0, 0, false);
    lines->CreateRecordDescriptor();
    return dict;
  }

  // The BLOB of row id: several blocks long, its bytes tied to the id; none
  // (a null field) for multiples of 7.
  static std::string BlobText(int32_t id) {
    if (id % 7 == 0) return {};
    std::string text(static_cast<size_t>(3000 + (id * 37) % 9000), '\0');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + (id + i / 61) % 26);
    return text;
  }

  // Rows 1..n of the BLOB table name.
  void FillBlobs(const std::string& name, int32_t n) {
    TqrServerTableCursor* c = OpenCursor(smShared, name);
    TqrFieldsDescriptor& f = *c->GetDictionary()->GetFieldsDescriptor();
    std::vector<uint8_t> rec(static_cast<size_t>(f.GetRecordLength()));
    ASSERT_EQ(db->TransactionStart(false, false), 0);
    for (int32_t id = 1; id <= n; ++id) {
      f.InitRecord(rec.data());
      f.SetFieldFromVariant(rec.data(), 0, Variant(id));
      if (const std::string text = BlobText(id); !text.empty()) {
        uint64_t number = 0;
        ASSERT_EQ(c->BlobCreate(1, number), 0);
        ASSERT_EQ(c->BlobWrite(1, number, 0, static_cast<int32_t>(text.size()), text.data()), 0);
        f.SetFieldNull(1, rec.data(), false);
        qrPutLE64(f.GetFieldPointer(1, rec.data()), number);
      }
      ASSERT_EQ(c->RecordInsert(qrltNoLock, rec.data()), 0);
    }
    ASSERT_EQ(db->TransactionCommit(), 0);
    TqrAbstractServerObject::SafeFree(c);
  }

  // A short stand-in for BLOB content in failure messages: length and hash
  // ("" for none).
  static std::string Digest(const std::string& text) {
    return text.empty() ? std::string()
                        : std::to_string(text.size()) + "/" + std::to_string(std::hash<std::string>{}(text));
  }

  // Id to the digest of the BLOB ("" for a null field) of every row of
  // table name.
  std::map<int32_t, std::string> ReadBlobs(const std::string& name) {
    std::map<int32_t, std::string> rows;
    TqrServerTableCursor* c = OpenCursor(smShared, name);
    TqrFieldsDescriptor& f = *c->GetDictionary()->GetFieldsDescriptor();
    std::vector<uint8_t> rec(static_cast<size_t>(f.GetRecordLength()));
    EXPECT_EQ(c->SetToBegin(), 0);
    while (c->RecordGetNext(qrltNoLock, rec.data()) == 0) {
      Variant id;
      f.GetFieldAsVariant(rec.data(), 0, id);
      std::string& text = rows[static_cast<int32_t>(id.AsInteger())];
      const uint64_t number = f.IsFieldNull(1, rec.data()) ? 0 : qrGetLE64(f.GetFieldPointer(1, rec.data()));
      if (number == 0) continue;
      int64_t length = -1;
      EXPECT_EQ(c->BlobGetLength(1, number, length, false), 0);
      qrOwned<TqrMemoryStream> data(qr::create<TqrMemoryStream>());
      EXPECT_EQ(c->BlobRead(1, number, 0, static_cast<int32_t>(length) + 1, data.get(), false), 0);
      text = Digest(std::string(static_cast<const char*>(data->Memory()), static_cast<size_t>(data->GetSize())));
    }
    TqrAbstractServerObject::SafeFree(c);
    return rows;
  }

  TqrServerSession* session = nullptr;
  TqrServerDatabase* db = nullptr;
};

TEST_F(Maintenance, RebuildIndexRefillsTheIndexFromTheRecords) {
  Fill(500);
  const auto before = ReadByIndex("ByCode");
  ASSERT_EQ(before.size(), 500u);
  for (const auto& [name, number] : {std::pair<std::string, int32_t>{"bycode", 0}, {"", 1}, {"", 0}}) {
    SCOPED_TRACE(name + "/" + std::to_string(number));
    TqrAbstractTaskInfo* task = nullptr;
    ASSERT_EQ(db->TableRebuildIndex("T", "", name, number, task), 0);
    ASSERT_NE(task, nullptr);
    const TqrTaskStatusRecord status = WaitFor(task);
    EXPECT_EQ(status.Result, 0);
    EXPECT_EQ(status.Read, 500u);
    EXPECT_EQ(status.Written, 500u);
    EXPECT_EQ(status.Percent, 100);
    TqrAbstractServerObject::SafeFree(task);
    EXPECT_EQ(ReadByIndex("ByCode"), before);
    EXPECT_EQ(ReadByIndex("ById").size(), 500u);
    EXPECT_EQ(VerifyTable(), std::vector<std::string>{});
  }
  // The task gave the table back: an exclusive cursor opens again.
  TqrServerTableCursor* c = OpenCursor(smExclusive);
  EXPECT_NE(c, nullptr);
  TqrAbstractServerObject::SafeFree(c);
}

TEST_F(Maintenance, RebuildIndexRefusesWhatCannotStartAndLeavesNoTask) {
  Fill(3);
  struct Case {
    const char* table;
    const char* index;
    int32_t number;
    int32_t code;
  };
  const Case cases[] = {
      {"T", "Nope", 0, qrErrNoSuchIndex},  {"T", "", 3, qrErrNoSuchIndex},
      {"T", "", -1, qrErrNoSuchIndex},     {"", "", 0, qrErrNoSuchTable},
      {"Missing", "", 0, qrErrNoSuchTable}, {"T", "Bad\x01", 0, qrErrInvalidIndexName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.table) + "/" + c.index);
    TqrAbstractTaskInfo* task = reinterpret_cast<TqrAbstractTaskInfo*>(1);
    EXPECT_EQ(db->TableRebuildIndex(c.table, "", c.index, c.number, task), c.code);
    EXPECT_EQ(task, nullptr);
  }
  // Another cursor on the table excludes the task's exclusive one.
  TqrServerTableCursor* other = OpenCursor();
  TqrAbstractTaskInfo* task = nullptr;
  EXPECT_EQ(db->TableRebuildIndex("T", "", "ById", 0, task), qrErrNoExclusiveUse);
  EXPECT_EQ(task, nullptr);
  TqrAbstractServerObject::SafeFree(other);
  // A read-only database changes nothing.
  TqrServerDatabase* ro = Open(session, dir.path, omReadOnly);
  EXPECT_EQ(ro->TableRebuildIndex("T", "", "ById", 0, task), qrErrDatabaseReadOnly);
  EXPECT_EQ(task, nullptr);
  EXPECT_EQ(VerifyTable(), std::vector<std::string>{});
}

// A duplicate key refused half-way leaves the old unique index whole: the
// rebuild commits nothing before its end.  The duplicate is put in behind
// the indices' back, through the record engine.
TEST_F(Maintenance, RebuildIndexRefusedByADuplicateKeepsTheOldIndex) {
  Fill(400);
  {
    TqrServerTableCursor* c = OpenCursor();
    TqrFieldsDescriptor& f = *c->GetDictionary()->GetFieldsDescriptor();
    std::vector<uint8_t> rec(static_cast<size_t>(f.GetRecordLength()));
    f.InitRecord(rec.data());
    f.SetFieldFromVariant(rec.data(), 0, Variant(int32_t{200}));
    f.SetFieldFromVariant(rec.data(), 1, Variant(int32_t{7}));
    ASSERT_EQ(db->TransactionStart(false, false), 0);
    ASSERT_EQ(c->AcquireTableTransLock(true, false), 0);
    {
      PadlockGuard g(c->RootTable()->EnginePadlock());
      int64_t ref = 0;
      c->RootTable()->Harness().Records().InsertRecord(c->CurrentTransaction(), ref, rec.data());
    }
    ASSERT_EQ(db->TransactionCommit(), 0);
    TqrAbstractServerObject::SafeFree(c);
  }
  const auto before = ReadByIndex("ById");
  ASSERT_EQ(before.size(), 400u);
  TqrAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(db->TableRebuildIndex("T", "", "ById", 0, task), 0);
  const TqrTaskStatusRecord status = WaitFor(task);
  EXPECT_EQ(status.Result, qrErrKeyViolation);
  EXPECT_EQ(status.Written, 0u);
  TqrAbstractServerObject::SafeFree(task);
  EXPECT_EQ(ReadByIndex("ById"), before);
  // The index allowing duplicates takes the extra record.
  ASSERT_EQ(db->TableRebuildIndex("T", "", "ByCode", 0, task), 0);
  EXPECT_EQ(WaitFor(task).Result, 0);
  TqrAbstractServerObject::SafeFree(task);
  EXPECT_EQ(ReadByIndex("ByCode").size(), 401u);
}

// A cancel anywhere in the rebuild leaves the old index as it was: the
// rebuild commits nothing before its end.
TEST_F(Maintenance, RebuildIndexCancelledAtRandomPointsKeepsTheOldIndex) {
  const int32_t rows = CancelRows();
  Fill(rows);
  const auto before = ReadByIndex("ByCode");
  std::mt19937 random(44);
  int cancelled = 0;
  for (int run = 0; run < 10; ++run) {
    const uint32_t at = std::uniform_int_distribution<uint32_t>(0, static_cast<uint32_t>(rows))(random);
    SCOPED_TRACE("cancel at " + std::to_string(at));
    TqrAbstractTaskInfo* task = nullptr;
    ASSERT_EQ(db->TableRebuildIndex("T", "", "ByCode", 0, task), 0);
    for (;;) {
      bool finished = false;
      TqrTaskStatus raw;
      ASSERT_EQ(task->GetStatus(finished, raw), 0);
      const TqrTaskStatusRecord s = DecodeStatus(raw);
      if (finished || s.Read >= at) break;
      std::this_thread::yield();
    }
    EXPECT_EQ(task->Cancel(), 0);
    const TqrTaskStatusRecord status = WaitFor(task);
    EXPECT_TRUE(status.Result == qrErrUpdateAborted || status.Result == 0) << status.Result;
    cancelled += status.Result == qrErrUpdateAborted;
    TqrAbstractServerObject::SafeFree(task);
    EXPECT_EQ(ReadByIndex("ByCode"), before);
    EXPECT_EQ(VerifyTable(), std::vector<std::string>{});
  }
  EXPECT_GT(cancelled, 0);  // the cancels landed inside the work
}

TEST_F(Maintenance, FreeingARunningRebuildFromAnotherThreadCancelsAndJoinsIt) {
  Fill(CancelRows());
  const auto before = ReadByIndex("ById");
  TqrAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(db->TableRebuildIndex("T", "", "ById", 0, task), 0);
  std::thread freer([task] { TqrAbstractServerObject::SafeFree(task); });
  freer.join();
  EXPECT_EQ(ReadByIndex("ById"), before);
  EXPECT_EQ(VerifyTable(), std::vector<std::string>{});
}

// What a running task works in goes only after the task stopped: the
// session closed, the database that started the task closed, or the engine
// stopped while each kind of task runs cancels the work and joins its thread
// first (the address sanitizer sees any use of what was freed), and the
// table is whole afterwards.
TEST_F(Maintenance, ClosingWhatARunningTaskWorksInStopsTheTaskFirst) {
  const int32_t rows = 5000;
  Fill(rows);
  auto wider = TableDictionary(TqrFieldType::qrtInt64);
  using Start = std::function<int32_t(TqrServerDatabase* target, TqrAbstractTaskInfo*& task)>;
  const std::pair<const char*, Start> tasks[] = {
      {"reindex", [&](TqrServerDatabase*, TqrAbstractTaskInfo*& t) { return db->TableRebuildIndex("T", "", "ByCode", 0, t); }},
      {"pack", [&](TqrServerDatabase*, TqrAbstractTaskInfo*& t) { return db->TablePack("T", "", t); }},
      {"restructure",
       [&](TqrServerDatabase*, TqrAbstractTaskInfo*& t) { return db->TableRestructure("T", "", wider.get(), nullptr, t); }},
      {"backup", [&](TqrServerDatabase* target, TqrAbstractTaskInfo*& t) { return db->TableBackup("T", "", target, t); }},
      {"recover", [&](TqrServerDatabase*, TqrAbstractTaskInfo*& t) { return db->TableRecover("T", "", t); }},
  };
  for (const char* closer : {"session", "database", "engine"}) {
    for (const auto& [kind, start] : tasks) {
      SCOPED_TRACE(std::string(closer) + " closed under " + kind);
      TempDir backupDir;
      TqrServerDatabase* target = Open(session, backupDir.path);
      TqrAbstractTaskInfo* task = nullptr;
      ASSERT_EQ(start(target, task), 0);
      if (closer == std::string("session")) {
        TqrAbstractServerObject::SafeFree(session);
      } else if (closer == std::string("database")) {
        // The backup's work runs in this database's transaction context.
        TqrAbstractServerObject::SafeFree(db);
        EXPECT_FALSE(static_cast<TqrServerTaskInfo*>(task)->IsRunning());
        bool finished = false;
        TqrTaskStatus raw;
        EXPECT_EQ(task->GetStatus(finished, raw), 0);
        EXPECT_TRUE(finished);
        TqrAbstractServerObject::SafeFree(task);
        TqrAbstractServerObject::SafeFree(session);
      } else {
        engine->ChangeState(qrcsStopped);
      }
      session = Session();
      db = Open(session, dir.path);
      EXPECT_EQ(ReadByIndex("ById").size(), static_cast<size_t>(rows));
      EXPECT_EQ(VerifyTable(), std::vector<std::string>{});
    }
  }
}

// A backup's work runs in the transaction context of the database that
// started it; a context of the session's own that goes first stops the task.
TEST_F(Maintenance, ClosingTheContextABackupWorksInStopsTheBackupFirst) {
  const int32_t rows = 5000;
  Fill(rows);
  TempDir backupDir;
  TqrServerDatabase* target = Open(session, backupDir.path);
  TqrAbstractTransContext* context = nullptr;
  ASSERT_EQ(session->TransContextCreate(context, 10000), 0);
  TqrAbstractDatabase* source = nullptr;
  ASSERT_EQ(session->DatabaseOpen(source, "Path", dir.path, context, omReadWrite, smShared, 10000), 0);
  TqrAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(source->TableBackup("T", "", target, task), 0);
  TqrAbstractServerObject::SafeFree(context);
  EXPECT_FALSE(static_cast<TqrServerTaskInfo*>(task)->IsRunning());
  TqrAbstractServerObject::SafeFree(task);
  TqrAbstractServerObject::SafeFree(source);
  EXPECT_EQ(ReadByIndex("ById").size(), static_cast<size_t>(rows));
  EXPECT_EQ(VerifyTable(), std::vector<std::string>{});
}

// The SQL engine's use: the base task on the caller's cursor, inside the
// caller's transaction, which keeps the decision.
TEST_F(Maintenance, RebuildOnACallersCursorStaysInTheCallersTransaction) {
  Fill(50);
  TqrServerTableCursor* c = OpenCursor();
  ASSERT_EQ(db->TransactionStart(false, false), 0);
  auto* task = qr::create<TqrBaseServerRebuildIndexTaskInfo>(c, 1);
  EXPECT_EQ(task->Rebuild(), 0);
  EXPECT_EQ(task->GetProcessed(), 50u);
  int32_t level = -1;
  EXPECT_EQ(db->TransactionGetLevel(level), 0);  // still open
  EXPECT_EQ(db->TransactionCommit(), 0);
  TqrAbstractServerObject::SafeFree(task);
  TqrAbstractServerObject::SafeFree(c);
  EXPECT_EQ(ReadByIndex("ByCode").size(), 50u);
  EXPECT_EQ(VerifyTable(), std::vector<std::string>{});
}

TEST_F(Maintenance, PackKeepsEveryLiveRowAndLeavesNoWorkTable) {
  Fill(1000);
  DeleteEvery(3);
  const auto before = ReadByIndex("ByCode");
  ASSERT_EQ(before.size(), 667u);
  const TqrTaskStatusRecord status = RunTask([&](TqrAbstractTaskInfo*& t) { return db->TablePack("T", "", t); });
  EXPECT_EQ(status.Result, 0);
  EXPECT_EQ(status.Read, 667u);
  EXPECT_EQ(status.Written, 667u);
  EXPECT_EQ(status.Percent, 100);
  EXPECT_EQ(ReadByIndex("ByCode"), before);
  EXPECT_EQ(ReadByIndex("ById").size(), 667u);
  EXPECT_EQ(OtherTables(), std::vector<std::string>{});
  EXPECT_EQ(VerifyTable(), std::vector<std::string>{});
}

// Tables kept in memory are packed, restructured and reindexed through a
// work table of their own scope whose records they then take over: the
// rows stay, the old records go, and no work table is left; a database's
// own table stays its own.
TEST_F(Maintenance, TablesKeptInMemoryArePackedRestructuredAndReindexed) {
  ASSERT_EQ(db->TableDelete("T", ""), 0);
  TqrServerDatabase* onDisk = db;
  TqrServerDatabase* inMemory = Open(session, "#space");
  const auto hiddenTables = [&](TqrServerDatabase* d) {
    const std::string where = d->Folder()->IsInMemory() ? d->Folder()->PrivatePath() : dir.path + "/";
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(where)) n += e.path().extension() == ".qrtmp";
    return n;
  };
  struct Case {
    const char* what;
    TqrServerDatabase* d;
    TqrTableScope scope;
  };
  for (const Case& k : {Case{"the folder's", onDisk, tsTempGlobal}, Case{"a database's own", onDisk, tsTempDatabase},
                        Case{"a folder in memory's", inMemory, tsPersistent}}) {
    db = k.d;
    ASSERT_EQ(db->TableBuild(false, "T", "", TableDictionary().get(), k.scope, false), 0) << k.what;
    Fill(300);
    DeleteEvery(3);
    const auto before = ReadByIndex("ByCode");
    ASSERT_EQ(before.size(), 200u) << k.what;
    // A restructure that fails keeps the records and lets go of the table:
    // it can be renamed and, at the end, deleted.
    auto narrow = TableDictionary(TqrFieldType::qrtInt32, TqrFieldType::qrtInt8);
    EXPECT_EQ(RunTask([&](TqrAbstractTaskInfo*& t) { return db->TableRestructure("T", "", narrow.get(), nullptr, t); })
                  .Result,
              qrErrInvalidFieldTransformation)
        << k.what;
    EXPECT_EQ(OtherTables(), std::vector<std::string>{}) << k.what;
    ASSERT_EQ(db->TableRename("T", "T2", ""), 0) << k.what;
    ASSERT_EQ(db->TableRename("T2", "T", ""), 0) << k.what;
    EXPECT_EQ(ReadByIndex("ByCode"), before) << k.what;
    const TqrTaskStatusRecord packed = RunTask([&](TqrAbstractTaskInfo*& t) { return db->TablePack("T", "", t); });
    EXPECT_EQ(packed.Result, 0) << k.what;
    EXPECT_EQ(packed.Written, 200u) << k.what;
    EXPECT_EQ(ReadByIndex("ByCode"), before) << k.what;
    auto wider = TableDictionary(TqrFieldType::qrtInt64);
    EXPECT_EQ(RunTask([&](TqrAbstractTaskInfo*& t) { return db->TableRestructure("T", "", wider.get(), nullptr, t); })
                  .Result,
              0)
        << k.what;
    qrOwned<TqrServerDataDict> now(qrNewItem<TqrServerDataDict>());
    ASSERT_EQ(db->TableGetDictionary("T", "", now.get()), 0);
    EXPECT_EQ(now->GetFieldsDescriptor()->GetField(0)->GetFieldType(), TqrFieldType::qrtInt64) << k.what;
    EXPECT_EQ(RunTask([&](TqrAbstractTaskInfo*& t) { return db->TableRebuildIndex("T", "", "ByCode", 0, t); }).Result,
              0)
        << k.what;
    EXPECT_EQ(ReadByIndex("ByCode"), before) << k.what;
    EXPECT_EQ(OtherTables(), std::vector<std::string>{}) << k.what;
    EXPECT_EQ(VerifyTable(), std::vector<std::string>{}) << k.what;
    EXPECT_EQ(hiddenTables(db), 1u) << k.what;
    // Another database of the folder sees a folder's table, never a
    // database's own one.
    TqrServerDatabase* other = Open(session, db->Folder()->IsInMemory() ? "#space" : dir.path);
    bool exists = false;
    ASSERT_EQ(other->TableExists("T", "", exists, false), 0);
    EXPECT_EQ(exists, k.scope != tsTempDatabase) << k.what;
    TqrAbstractServerObject::SafeFree(other);
    ASSERT_EQ(db->TableDelete("T", ""), 0) << k.what;
    EXPECT_EQ(hiddenTables(db), 0u) << k.what;
  }
  db = onDisk;
}

TEST_F(Maintenance, WorkAndBackupNamesSkipTakenOnes) {
  for (const char* taken : {"_PACK", "_PACK1", "T_Backup"})
    ASSERT_EQ(db->TableBuild(false, taken, "", Dictionary().get(), tsPersistent, false), 0);
  EXPECT_EQ(db->UniqueTableName("_PACK"), "_PACK2");
  EXPECT_EQ(db->UniqueTableName("_REST"), "_REST");
  EXPECT_EQ(db->UniqueTableName("T_Backup"), "T_Backup1");
  // The pack swaps through "T_Backup1" and removes it; the tables that were
  // there stay.
  Fill(20);
  EXPECT_EQ(RunTask([&](TqrAbstractTaskInfo*& t) { return db->TablePack("T", "", t); }).Result, 0);
  EXPECT_EQ(OtherTables(), (std::vector<std::string>{"T_Backup", "_PACK", "_PACK1"}));
  EXPECT_EQ(ReadByIndex("ById").size(), 20u);
}

TEST_F(Maintenance, RestructureChangesTheDictionaryAndKeepsTheRows) {
  Fill(300);
  const auto before = ReadByIndex("ByCode");
  auto wider = TableDictionary(TqrFieldType::qrtInt64, TqrFieldType::qrtInt32, true);
  const TqrTaskStatusRecord status =
      RunTask([&](TqrAbstractTaskInfo*& t) { return db->TableRestructure("T", "", wider.get(), nullptr, t); });
  EXPECT_EQ(status.Result, 0);
  EXPECT_EQ(status.Written, 300u);
  qrOwned<TqrServerDataDict> now(qrNewItem<TqrServerDataDict>());
  ASSERT_EQ(db->TableGetDictionary("T", "", now.get()), 0);
  EXPECT_EQ(now->GetFieldsDescriptor()->GetField(0)->GetFieldType(), TqrFieldType::qrtInt64);
  EXPECT_EQ(now->GetFieldsDescriptor()->Count(), 3);
  EXPECT_EQ(ReadByIndex("ByCode"), before);
  EXPECT_EQ(OtherTables(), std::vector<std::string>{});
  EXPECT_EQ(VerifyTable(), std::vector<std::string>{});
}

// A cancel that reaches a restructure once its swap has begun changes
// nothing: the table is replaced and the status says so (0), never 13062
// for a table that was in fact restructured.
TEST_F(Maintenance, ACancelDuringTheSwapIsTooLateAndTheStatusSaysSo) {
  Fill(30);
  const auto before = ReadByIndex("ByCode");
  auto wider = TableDictionary(TqrFieldType::qrtInt64);
  TqrAbstractTaskInfo* task = nullptr;
  {
    TqrSyncPointGate gate("restructure-swap");
    ASSERT_EQ(db->TableRestructure("T", "", wider.get(), nullptr, task), 0);
    ASSERT_TRUE(gate.WaitReached(20000));
    EXPECT_EQ(task->Cancel(), 0);
    gate.Release();
    const TqrTaskStatusRecord status = WaitFor(task);
    EXPECT_EQ(status.Result, 0);
    EXPECT_EQ(status.Written, 30u);
  }
  TqrAbstractServerObject::SafeFree(task);
  qrOwned<TqrServerDataDict> now(qrNewItem<TqrServerDataDict>());
  ASSERT_EQ(db->TableGetDictionary("T", "", now.get()), 0);
  EXPECT_EQ(now->GetFieldsDescriptor()->GetField(0)->GetFieldType(), TqrFieldType::qrtInt64);
  EXPECT_EQ(ReadByIndex("ByCode"), before);
  EXPECT_EQ(OtherTables(), std::vector<std::string>{});
  EXPECT_EQ(VerifyTable(), std::vector<std::string>{});
}

// A restructure that fails leaves the table as it was and no work table:
// data that would be lost, and a table another session uses.
TEST_F(Maintenance, FailedRestructureLeavesTheTableAndNoWorkTable) {
  Fill(200);
  const auto before = ReadByIndex("ByCode");
  // Codes reach 999: an Int8 cannot hold them.
  auto narrow = TableDictionary(TqrFieldType::qrtInt32, TqrFieldType::qrtInt8);
  TqrAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(db->TableRestructure("T", "", narrow.get(), nullptr, task), 0);
  EXPECT_EQ(WaitFor(task).Result, qrErrInvalidFieldTransformation);
  TqrAbstractServerObject::SafeFree(task);
  EXPECT_EQ(ReadByIndex("ByCode"), before);
  EXPECT_EQ(OtherTables(), std::vector<std::string>{});
  // A code repeated: a unique index over the codes is refused when the work
  // table's keys are built, after every row was copied.
  {
    TqrServerTableCursor* c = OpenCursor();
    TqrFieldsDescriptor& f = *c->GetDictionary()->GetFieldsDescriptor();
    std::vector<uint8_t> rec(static_cast<size_t>(f.GetRecordLength()));
    f.InitRecord(rec.data());
    f.SetFieldFromVariant(rec.data(), 0, Variant(int32_t{1000}));
    f.SetFieldFromVariant(rec.data(), 1, Variant(int32_t{919}));  // row 1's
    ASSERT_EQ(c->RecordInsert(qrltNoLock, rec.data()), 0);
    TqrAbstractServerObject::SafeFree(c);
  }
  const auto withRepeat = ReadByIndex("ByCode");
  auto unique = TableDictionary();
  TqrMainIndicesDescriptor* indices = unique->GetIndicesDescriptor();
  indices->GetIndex(indices->GetIndexNumber("ByCode"))->SetDuplicates(0);
  ASSERT_EQ(db->TableRestructure("T", "", unique.get(), nullptr, task), 0);
  EXPECT_EQ(WaitFor(task).Result, qrErrKeyViolation);
  TqrAbstractServerObject::SafeFree(task);
  EXPECT_EQ(ReadByIndex("ByCode"), withRepeat);
  EXPECT_EQ(OtherTables(), std::vector<std::string>{});

  TqrAbstractSession* other = nullptr;
  ASSERT_EQ(engine->SessionOpen(other, "", "", "", 10000), 0);
  TqrServerDatabase* otherDb = Open(static_cast<TqrServerSession*>(other), dir.path);
  TqrAbstractCursor* cursor = nullptr;
  ASSERT_EQ(otherDb->CursorOpen(cursor, "T", "", omReadOnly, smShared, 10000, false), 0);
  auto same = TableDictionary();
  EXPECT_EQ(db->TableRestructure("T", "", same.get(), nullptr, task), qrErrNoExclusiveUse);
  EXPECT_EQ(task, nullptr);
  EXPECT_EQ(db->TablePack("T", "", task), qrErrNoExclusiveUse);
  EXPECT_EQ(OtherTables(), std::vector<std::string>{});
  TqrAbstractServerObject::SafeFree(other);
  EXPECT_EQ(db->TableRestructure("T:Lines", "", same.get(), nullptr, task), qrErrInvalidParameter);
  EXPECT_EQ(db->TablePack("", "", task), qrErrNoSuchTable);
  EXPECT_EQ(VerifyTable(), std::vector<std::string>{});
}

TEST_F(Maintenance, RestructureCancelledAtRandomPointsKeepsTheSource) {
  const int32_t rows = CancelRows();
  Fill(rows);
  const auto before = ReadByIndex("ByCode");
  std::mt19937 random(4401);
  int cancelled = 0;
  for (int run = 0; run < 10; ++run) {
    const uint32_t at = std::uniform_int_distribution<uint32_t>(0, static_cast<uint32_t>(rows))(random);
    SCOPED_TRACE("cancel at " + std::to_string(at));
    auto same = TableDictionary();
    TqrAbstractTaskInfo* task = nullptr;
    ASSERT_EQ(db->TableRestructure("T", "", same.get(), nullptr, task), 0);
    for (;;) {
      bool finished = false;
      TqrTaskStatus raw;
      ASSERT_EQ(task->GetStatus(finished, raw), 0);
      if (finished || DecodeStatus(raw).Read >= at) break;
      std::this_thread::yield();
    }
    EXPECT_EQ(task->Cancel(), 0);
    const TqrTaskStatusRecord status = WaitFor(task);
    EXPECT_TRUE(status.Result == qrErrUpdateAborted || status.Result == 0) << status.Result;
    cancelled += status.Result == qrErrUpdateAborted;
    TqrAbstractServerObject::SafeFree(task);
    EXPECT_EQ(ReadByIndex("ByCode"), before);
    EXPECT_EQ(OtherTables(), std::vector<std::string>{});
    EXPECT_EQ(VerifyTable(), std::vector<std::string>{});
  }
  EXPECT_GT(cancelled, 0);  // the cancels landed inside the work
}

TEST_F(Maintenance, BackupCopiesTheTableIntoAnotherFolder) {
  Fill(250);
  DeleteEvery(5);
  const auto before = ReadByIndex("ByCode");
  TempDir otherDir;
  TqrServerDatabase* target = Open(session, otherDir.path);
  TqrAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(db->TableBackup("T", "", target, task), 0);
  const TqrTaskStatusRecord status = WaitFor(task);
  EXPECT_EQ(status.Result, 0);
  EXPECT_EQ(status.Written, 200u);
  TqrAbstractServerObject::SafeFree(task);
  EXPECT_EQ(ReadByIndex("ByCode"), before);  // the source stays
  TqrServerDatabase* source = db;
  db = target;
  EXPECT_EQ(ReadByIndex("ByCode"), before);
  EXPECT_EQ(VerifyTable(), std::vector<std::string>{});
  db = source;
  // A second backup finds the table there.
  EXPECT_EQ(db->TableBackup("T", "", target, task), qrErrTableExists);
  EXPECT_EQ(task, nullptr);
}

TEST_F(Maintenance, BackupRefusesTargetsItCannotUse) {
  Fill(5);
  TqrServerDatabase* sameFolder = Open(session, dir.path);
  TqrAbstractSession* other = nullptr;
  ASSERT_EQ(engine->SessionOpen(other, "", "", "", 10000), 0);
  TempDir otherDir;
  TqrServerDatabase* foreign = Open(static_cast<TqrServerSession*>(other), otherDir.path);
  TqrServerDatabase* readOnly = Open(session, otherDir.path, omReadOnly);
  struct Case {
    TqrAbstractDatabase* target;
    int32_t code;
  };
  for (const Case& c : {Case{sameFolder, qrErrSameTable}, Case{foreign, qrErrDifferentSessions},
                        Case{nullptr, qrErrInvalidParameter}, Case{readOnly, qrErrDatabaseReadOnly}}) {
    TqrAbstractTaskInfo* task = nullptr;
    EXPECT_EQ(db->TableBackup("T", "", c.target, task), c.code);
    EXPECT_EQ(task, nullptr);
  }
  TqrStrings list;
  ASSERT_EQ(foreign->TableGetList(list), 0);
  EXPECT_TRUE(list.empty());
  TqrAbstractServerObject::SafeFree(other);
}

int32_t CountScanned(void* count, intptr_t, uint8_t*, uint32_t, uint32_t) {
  ++*static_cast<uint32_t*>(count);
  return 0;
}

// Data blocks overwritten with random bytes: the recovery neither crashes
// nor over-reads (the sanitizer build runs it too), and every record still
// readable in the file ends in "T_Recovered" or "T_Failed".
TEST_F(Maintenance, RecoverSavesTheReadableRowsOfADamagedFile) {
  const int32_t rows = 5000;
  Fill(rows);
  std::string path;
  uint32_t blockSize = 0, blocks = 0;
  {
    TqrServerTableCursor* c = OpenCursor();
    TqrBaseFile* file = c->RootTable()->Harness().File();
    path = file->FileName;
    blockSize = file->GetBlockSize();
    blocks = qrGetFileBlockCount(file);
    TqrAbstractServerObject::SafeFree(c);
  }
  ASSERT_GT(blocks, 20u);
  std::mt19937 random(1234);
  const uint32_t damaged = std::max<uint32_t>(1, blocks / 100);
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f.good()) << path;
    std::vector<char> noise(blockSize);
    for (uint32_t i = 0; i < damaged; ++i) {
      const uint32_t block = std::uniform_int_distribution<uint32_t>(1, blocks - 1)(random);
      for (char& b : noise) b = static_cast<char>(random());
      f.seekp(static_cast<std::streamoff>(uint64_t{block} * blockSize));
      f.write(noise.data(), static_cast<std::streamsize>(noise.size()));
    }
  }
  // What the damaged file still holds, block by block from the disk.
  uint32_t readable = 0;
  {
    TqrServerTableCursor* c = OpenCursor();
    TqrServerRootTable* table = c->RootTable();
    {
      PadlockGuard g(table->EnginePadlock());
      (void)qrScanFile(table->Harness().File(), [&](uint32_t block, const uint8_t* image) {
        if (image && block > 0)
          (void)table->Harness().Records().ScanBlockImage(image, block, nullptr, &CountScanned, &readable, 0);
        return 0;
      });
    }
    TqrAbstractServerObject::SafeFree(c);
  }
  EXPECT_GE(readable, static_cast<uint32_t>(rows) * 9 / 10);
  // An earlier recovery's tables are replaced.
  ASSERT_EQ(db->TableBuild(false, "T_Failed", "", Dictionary().get(), tsPersistent, false), 0);
  TqrAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(db->TableRecover("T", "", task), 0);
  const TqrTaskStatusRecord status = WaitFor(task);
  EXPECT_EQ(status.Result, 0);
  EXPECT_EQ(status.Read, blocks);
  auto& container = static_cast<TqrServerRecoverTaskInfo*>(task)->Container();
  EXPECT_EQ(container.Recovered() + container.Failed(), readable);
  TqrAbstractServerObject::SafeFree(task);
  int64_t recovered = 0, failed = 0;
  for (auto [table, count] : {std::pair<const char*, int64_t*>{"T_Recovered", &recovered}, {"T_Failed", &failed}}) {
    TqrServerTableCursor* c = OpenCursor(smShared, table);
    EXPECT_EQ(c->GetRecordCountEx(0, *count, false), 0);
    TqrAbstractServerObject::SafeFree(c);
  }
  EXPECT_EQ(recovered + failed, static_cast<int64_t>(readable));
  EXPECT_EQ(VerifyTable("T_Recovered"), std::vector<std::string>{});
}


// Pack, restructure and backup copy every BLOB with its row (a new BLOB in
// the new table, never the old table's number) and keep the nested tables
// with their records.
TEST_F(Maintenance, CopiesCarryBlobsAndNestedTables) {
  ASSERT_EQ(db->TableBuild(false, "B", "", BlobDictionary().get(), tsPersistent, false), 0);
  FillBlobs("B", 120);
  const std::map<int32_t, std::string> before = ReadBlobs("B");
  ASSERT_EQ(before.size(), 120u);
  const auto lines = [&] {
    std::vector<int64_t> seen;
    TqrServerTableCursor* c = OpenCursor(smShared, "B:Lines");
    if (!c) return seen;
    TqrFieldsDescriptor& f = *c->GetDictionary()->GetFieldsDescriptor();
    std::vector<uint8_t> rec(static_cast<size_t>(f.GetRecordLength()));
    EXPECT_EQ(c->SetToBegin(), 0);
    while (c->RecordGetNext(qrltNoLock, rec.data()) == 0) {
      Variant v;
      f.GetFieldAsVariant(rec.data(), 0, v);
      seen.push_back(v.AsInteger());
    }
    TqrAbstractServerObject::SafeFree(c);
    return seen;
  };
  {
    TqrServerTableCursor* c = OpenCursor(smShared, "B:Lines");
    ASSERT_NE(c, nullptr);
    TqrFieldsDescriptor& f = *c->GetDictionary()->GetFieldsDescriptor();
    std::vector<uint8_t> rec(static_cast<size_t>(f.GetRecordLength()));
    for (int32_t no = 1; no <= 300; ++no) {
      f.InitRecord(rec.data());
      f.SetFieldFromVariant(rec.data(), 0, Variant(no));
      ASSERT_EQ(c->RecordInsert(qrltNoLock, rec.data()), 0);
    }
    TqrAbstractServerObject::SafeFree(c);
  }
  const std::vector<int64_t> linesBefore = lines();
  ASSERT_EQ(linesBefore.size(), 300u);
  TempDir otherDir;
  TqrServerDatabase* other = Open(session, otherDir.path);
  auto wider = BlobDictionary(true);
  struct Case {
    const char* name;
    std::function<int32_t(TqrAbstractTaskInfo*&)> start;
    TqrServerDatabase* result;
  };
  const Case cases[] = {
      {"pack", [&](TqrAbstractTaskInfo*& t) { return db->TablePack("B", "", t); }, db},
      {"restructure", [&](TqrAbstractTaskInfo*& t) { return db->TableRestructure("B", "", wider.get(), nullptr, t); },
       db},
      {"backup", [&](TqrAbstractTaskInfo*& t) { return db->TableBackup("B", "", other, t); }, other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunTask(c.start).Result, 0);
    TqrServerDatabase* source = db;
    db = c.result;
    EXPECT_EQ(ReadBlobs("B"), before);
    qrOwned<TqrServerDataDict> now(qrNewItem<TqrServerDataDict>());
    ASSERT_EQ(db->TableGetDictionary("B", "", now.get()), 0);
    ASSERT_NE(now->GetTablesDescriptor(), nullptr);
    EXPECT_EQ(now->GetTablesDescriptor()->Count(), 1);
    EXPECT_EQ(lines(), linesBefore);
    EXPECT_EQ(VerifyTable("B"), std::vector<std::string>{});
    db = source;
  }
  // The old table's BLOBs went with it: the pack and the restructure left
  // no table but "T" and "B" behind.
  EXPECT_EQ(OtherTables(), std::vector<std::string>{"B"});
}

// A nested table's index is rebuilt from the nested table's own records,
// never from its root's.
TEST_F(Maintenance, RebuildIndexOfANestedTableReadsItsOwnRecords) {
  qrOwned<TqrServerDataDict> dict = TableDictionary();
  TqrNestedTableDescriptor* lines = dict->GetTablesDescriptor()->AddTable("Lines");
  lines->GetFieldsDescriptor()->AddField("No", "", TqrFieldType::qrtInt32, 0, 0, false);
  lines->CreateRecordDescriptor();
  TqrIndexDescriptor* byNo = lines->EnsureIndicesDescriptor()->AddIndex("ByNo", 0, nullptr, nullptr, "", 0);
  static_cast<TqrCompKeyDescriptor*>(byNo->GetKeyDescriptor())->AddKeyField(0);
  ASSERT_EQ(db->TableBuild(true, "T", "", dict.get(), tsPersistent, false), 0);
  Fill(50);
  TqrServerTableCursor* c = OpenCursor(smShared, "T:Lines");
  ASSERT_NE(c, nullptr);
  TqrFieldsDescriptor& f = *c->GetDictionary()->GetFieldsDescriptor();
  std::vector<uint8_t> rec(static_cast<size_t>(f.GetRecordLength()));
  for (int32_t no : {30, 10, 20}) {
    f.InitRecord(rec.data());
    f.SetFieldFromVariant(rec.data(), 0, Variant(no));
    ASSERT_EQ(c->RecordInsert(qrltNoLock, rec.data()), 0);
  }
  TqrAbstractServerObject::SafeFree(c);
  const TqrTaskStatusRecord status =
      RunTask([&](TqrAbstractTaskInfo*& t) { return db->TableRebuildIndex("T:Lines", "", "ByNo", 0, t); });
  EXPECT_EQ(status.Result, 0);
  EXPECT_EQ(status.Written, 3u);
  c = OpenCursor(smShared, "T:Lines");
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->SwitchToIndex("ByNo", -1, false), 0);
  std::vector<int64_t> seen;
  ASSERT_EQ(c->SetToBegin(), 0);
  // The table closed with its last cursor: its fields are the new cursor's.
  TqrFieldsDescriptor& now = *c->GetDictionary()->GetFieldsDescriptor();
  while (c->RecordGetNext(qrltNoLock, rec.data()) == 0) {
    Variant v;
    now.GetFieldAsVariant(rec.data(), 0, v);
    seen.push_back(v.AsInteger());
  }
  EXPECT_EQ(seen, (std::vector<int64_t>{10, 20, 30}));
  TqrAbstractServerObject::SafeFree(c);
  EXPECT_EQ(ReadByIndex("ById").size(), 50u);
  EXPECT_EQ(VerifyTable(), std::vector<std::string>{});
}

// A table file whose dictionary names a nested table the file keeps no
// records for (as files were made before nested tables held records)
// opens as before; a cursor on the nested table says why it cannot be had,
// and a pack gives the nested table a place of its own.
TEST_F(Maintenance, APackGivesANestedTableWithoutRecordsInItsFileAPlace) {
  Fill(20);
  {
    TqrServerTableCursor* c = OpenCursor();
    ASSERT_NE(c, nullptr);
    TqrServerRootTable* table = c->RootTable();
    {
      PadlockGuard g(table->EnginePadlock());
      TqrTableHarness& h = table->Harness();
      qrOwned<TqrServerDataDict> d(qrNewItem<TqrServerDataDict>());
      d->Assign(h.Dictionary());
      TqrNestedTableDescriptor* lines = d->GetTablesDescriptor()->AddTable("Lines");
      lines->GetFieldsDescriptor()->AddField("No", "", TqrFieldType::qrtInt32, 0, 0, false);
      lines->CreateRecordDescriptor();
      qrOwned<TqrTableTransaction> t = h.StartTransaction();
      d->SaveToTableFile(h.Streams(), t.get());
      t->Commit();
    }
    TqrAbstractServerObject::SafeFree(c);
  }
  // The file was changed behind the open table: it opens again from the file.
  ASSERT_EQ(db->Session()->CloseInactiveTables(), 0);
  TqrAbstractCursor* c = nullptr;
  EXPECT_EQ(db->CursorOpen(c, "T:Lines", "", omReadWrite, smShared, 10000, false), qrErrNotSupported);
  EXPECT_NE(EqrBaseException::GetPendingError().second.find(
                "The file of table \"T\" keeps no records for its nested table \"Lines\""),
            std::string::npos)
      << EqrBaseException::GetPendingError().second;
  EXPECT_EQ(ReadByIndex("ById").size(), 20u);
  EXPECT_EQ(VerifyTable(), std::vector<std::string>{});
  const TqrTaskStatusRecord packed = RunTask([&](TqrAbstractTaskInfo*& t) { return db->TablePack("T", "", t); });
  EXPECT_EQ(packed.Result, 0);
  EXPECT_EQ(packed.Written, 20u);
  ASSERT_EQ(db->CursorOpen(c, "T:Lines", "", omReadWrite, smShared, 10000, false), 0);
  TqrFieldsDescriptor& f = *c->GetDictionary()->GetFieldsDescriptor();
  std::vector<uint8_t> rec(static_cast<size_t>(f.GetRecordLength()));
  f.InitRecord(rec.data());
  f.SetFieldFromVariant(rec.data(), 0, Variant(5));
  EXPECT_EQ(c->RecordInsert(qrltNoLock, rec.data()), 0);
  int64_t count = 0;
  EXPECT_EQ(c->GetRecordCount(count), 0);
  EXPECT_EQ(count, 1);
  TqrAbstractServerObject::SafeFree(c);
  EXPECT_EQ(ReadByIndex("ById").size(), 20u);
  EXPECT_EQ(VerifyTable(), std::vector<std::string>{});
}

// A pack carries the nested tables of nested tables too, each with its own
// records.
TEST_F(Maintenance, PackCarriesNestedTablesOfNestedTables) {
  qrOwned<TqrServerDataDict> dict = TableDictionary();
  TqrNestedTableDescriptor* lines = dict->GetTablesDescriptor()->AddTable("Lines");
  lines->GetFieldsDescriptor()->AddField("No", "", TqrFieldType::qrtInt32, 0, 0, false);
  lines->CreateRecordDescriptor();
  TqrNestedTableDescriptor* notes = lines->GetTablesDescriptor()->AddTable("Notes");
  notes->GetFieldsDescriptor()->AddField("Mark", "", TqrFieldType::qrtInt32, 0, 0, false);
  notes->CreateRecordDescriptor();
  ASSERT_EQ(db->TableBuild(true, "T", "", dict.get(), tsPersistent, false), 0);
  Fill(10);
  const auto put = [&](const std::string& table, std::initializer_list<int32_t> values) {
    TqrServerTableCursor* c = OpenCursor(smShared, table);
    ASSERT_NE(c, nullptr) << table;
    TqrFieldsDescriptor& f = *c->GetDictionary()->GetFieldsDescriptor();
    std::vector<uint8_t> rec(static_cast<size_t>(f.GetRecordLength()));
    for (int32_t v : values) {
      f.InitRecord(rec.data());
      f.SetFieldFromVariant(rec.data(), 0, Variant(v));
      ASSERT_EQ(c->RecordInsert(qrltNoLock, rec.data()), 0) << table;
    }
    TqrAbstractServerObject::SafeFree(c);
  };
  const auto read = [&](const std::string& table) {
    std::vector<int64_t> seen;
    TqrServerTableCursor* c = OpenCursor(smShared, table);
    if (!c) return seen;
    TqrFieldsDescriptor& f = *c->GetDictionary()->GetFieldsDescriptor();
    std::vector<uint8_t> rec(static_cast<size_t>(f.GetRecordLength()));
    EXPECT_EQ(c->SetToBegin(), 0);
    while (c->RecordGetNext(qrltNoLock, rec.data()) == 0) {
      Variant v;
      f.GetFieldAsVariant(rec.data(), 0, v);
      seen.push_back(v.AsInteger());
    }
    TqrAbstractServerObject::SafeFree(c);
    return seen;
  };
  put("T:Lines", {1, 2});
  put("T:Lines:Notes", {7, 8, 9});
  const TqrTaskStatusRecord packed = RunTask([&](TqrAbstractTaskInfo*& t) { return db->TablePack("T", "", t); });
  EXPECT_EQ(packed.Result, 0);
  EXPECT_EQ(packed.Written, 15u);
  EXPECT_EQ(read("T:Lines"), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(read("T:Lines:Notes"), (std::vector<int64_t>{7, 8, 9}));
  EXPECT_EQ(ReadByIndex("ById").size(), 10u);
  EXPECT_EQ(VerifyTable(), std::vector<std::string>{});
}

// A snapshot transaction that still reads the table's old blocks keeps a
// restructure and a recovery from starting (10031); once it ends they run.
// A transaction that grows the table may write its new blocks past the
// committed end before it commits; a crash or a rollback leaves them there.
// Their records never committed: the recovery reads the committed blocks
// only.  The stray block here is a copy of a committed data block, renumbered
// for its place past the end.
TEST_F(Maintenance, RecoverLeavesBlocksPastTheCommittedEndAlone) {
  const int32_t rows = 200;
  Fill(rows);
  std::string path;
  uint32_t blockSize = 0, fileBlocks = 0, dataBlock = 0;
  {
    TqrServerTableCursor* c = OpenCursor();
    TqrServerRootTable* table = c->RootTable();
    TqrBaseFile* file = table->Harness().File();
    path = file->FileName;
    blockSize = file->GetBlockSize();
    fileBlocks = qrGetFileBlockCount(file);
    {
      PadlockGuard g(table->EnginePadlock());
      (void)qrScanFile(file, [&](uint32_t block, const uint8_t* image) {
        uint32_t found = 0;
        if (image && block > 0 && dataBlock == 0)
          (void)table->Harness().Records().ScanBlockImage(image, block, nullptr, &CountScanned, &found, 0);
        if (found > 0) dataBlock = block;
        return 0;
      });
    }
    TqrAbstractServerObject::SafeFree(c);
  }
  ASSERT_GT(dataBlock, 0u);
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f.good()) << path;
    std::vector<char> copy(blockSize);
    f.seekg(static_cast<std::streamoff>(uint64_t{dataBlock} * blockSize));
    f.read(copy.data(), static_cast<std::streamsize>(copy.size()));
    qrPutLE32(reinterpret_cast<uint8_t*>(copy.data()) + 4, fileBlocks);
    f.seekp(static_cast<std::streamoff>(uint64_t{fileBlocks} * blockSize));
    f.write(copy.data(), static_cast<std::streamsize>(copy.size()));
    ASSERT_TRUE(f.good());
  }
  TqrAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(db->TableRecover("T", "", task), 0);
  EXPECT_EQ(WaitFor(task).Result, 0);
  auto& container = static_cast<TqrServerRecoverTaskInfo*>(task)->Container();
  EXPECT_EQ(container.Recovered(), static_cast<uint32_t>(rows));
  EXPECT_EQ(container.Failed(), 0u) << "records past the committed end were read";
  TqrAbstractServerObject::SafeFree(task);
}

TEST_F(Maintenance, LiveSnapshotBlocksKeepRestructureAndRecoverAway) {
  Fill(50);
  TqrAbstractSession* other = nullptr;
  ASSERT_EQ(engine->SessionOpen(other, "", "", "", 10000), 0);
  TqrServerDatabase* reader = Open(static_cast<TqrServerSession*>(other), dir.path);
  ASSERT_EQ(reader->TransactionStart(false, true), 0);
  {
    TqrAbstractCursor* c = nullptr;
    ASSERT_EQ(reader->CursorOpen(c, "T", "", omReadOnly, smShared, 10000, false), 0);
    int64_t n = 0;
    EXPECT_EQ(c->GetRecordCountEx(0, n, false), 0);
    EXPECT_EQ(n, 50);
    TqrAbstractServerObject::SafeFree(c);
  }
  DeleteEvery(2);  // the commit keeps the old images for the snapshot
  auto same = TableDictionary();
  const std::function<int32_t(TqrAbstractTaskInfo*&)> starts[] = {
      [&](TqrAbstractTaskInfo*& t) { return db->TableRestructure("T", "", same.get(), nullptr, t); },
      [&](TqrAbstractTaskInfo*& t) { return db->TableRecover("T", "", t); },
  };
  for (const auto& start : starts) EXPECT_EQ(RunTask(start).Result, qrErrTableOpen);
  EXPECT_EQ(OtherTables(), std::vector<std::string>{});
  ASSERT_EQ(reader->TransactionCommit(), 0);
  for (const auto& start : starts) EXPECT_EQ(RunTask(start).Result, 0);
  EXPECT_EQ(ReadByIndex("ById").size(), 25u);
  TqrAbstractServerObject::SafeFree(other);
}

// BLOB blocks overwritten with random bytes: a row lands in "T_Recovered"
// only with every BLOB whole; a row whose BLOB is lost goes to "T_Failed"
// with that field null, never pointing at the damaged BLOB.
TEST_F(Maintenance, RecoverRefusesNestedNamesAndMissingTables) {
  TqrAbstractTaskInfo* task = nullptr;
  EXPECT_EQ(db->TableRecover("T:Lines", "", task), qrErrInvalidParameter);
  EXPECT_EQ(db->TableRecover("Missing", "", task), qrErrNoSuchTable);
  EXPECT_EQ(task, nullptr);
  EXPECT_EQ(OtherTables(), std::vector<std::string>{});
  // A table whose nested table holds rows would come back without them.
  qrOwned<TqrServerDataDict> dict = TableDictionary();
  TqrNestedTableDescriptor* lines = dict->GetTablesDescriptor()->AddTable("Lines");
  lines->GetFieldsDescriptor()->AddField("No", "", TqrFieldType::qrtInt32, 0, 0, false);
  lines->CreateRecordDescriptor();
  ASSERT_EQ(db->TableBuild(false, "N", "", dict.get(), tsPersistent, false), 0);
  TqrServerTableCursor* c = OpenCursor(smShared, "N:Lines");
  ASSERT_NE(c, nullptr);
  TqrFieldsDescriptor& f = *c->GetDictionary()->GetFieldsDescriptor();
  std::vector<uint8_t> rec(static_cast<size_t>(f.GetRecordLength()));
  f.InitRecord(rec.data());
  f.SetFieldFromVariant(rec.data(), 0, Variant(1));
  ASSERT_EQ(c->RecordInsert(qrltNoLock, rec.data()), 0);
  TqrAbstractServerObject::SafeFree(c);
  EXPECT_EQ(RunTask([&](TqrAbstractTaskInfo*& t) { return db->TableRecover("N", "", t); }).Result, qrErrNotSupported);
  EXPECT_EQ(OtherTables(), std::vector<std::string>{"N"}) << "no recovered or failed table is left";
}

// A recovery's work reaches the tables it builds through their inner
// operations, never through its session's lock: a client inside its session
// meanwhile (a call of its own under way) does not refuse the work, and a
// client lost under the work has its session cleaned up on the thread that
// saw the loss, which stops the work before freeing what it uses.
TEST_F(Maintenance, RecoverRunsBesideItsClientAndStopsWithALostOne) {
  ASSERT_EQ(db->TableBuild(false, "B", "", BlobDictionary().get(), tsPersistent, false), 0);
  const int32_t rows = 150;
  FillBlobs("B", rows);
  const std::map<int32_t, std::string> before = ReadBlobs("B");
  TqrAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(db->TableRecover("B", "", task), 0);
  {
    const SessionLockGuard client(session->GetLock());  // until the work has ended
    EXPECT_EQ(WaitFor(task).Result, 0);
  }
  EXPECT_EQ(static_cast<TqrServerRecoverTaskInfo*>(task)->Container().Recovered(), static_cast<uint32_t>(rows));
  TqrAbstractServerObject::SafeFree(task);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(db->TableRecover("B", "", task), 0);
    // What the transport does when the connection goes: the session fails
    // with a clean-up, and is freed once that has run.
    qrMarkSessionFailed(session, true);
    EXPECT_TRUE(session->GetLock()->WaitCleanupDone(600000));
    EXPECT_FALSE(session->GetFirstTask());
    TqrAbstractServerObject::SafeFree(session);
    session = Session();
    db = Open(session, dir.path);
  }
  EXPECT_EQ(ReadBlobs("B"), before);
  EXPECT_EQ(VerifyTable("B"), std::vector<std::string>{});
}

// BLOB blocks overwritten with random bytes: a row lands in "B_Recovered"
// only with its BLOB whole; a row whose BLOB is lost goes to "B_Failed" with
// that field null, never pointing at the damaged BLOB.
TEST_F(Maintenance, RecoverNeverKeepsARowThatPointsAtALostBlob) {
  ASSERT_EQ(db->TableBuild(false, "B", "", BlobDictionary().get(), tsPersistent, false), 0);
  const int32_t rows = 400;
  FillBlobs("B", rows);
  const std::map<int32_t, std::string> before = ReadBlobs("B");
  std::string path;
  uint32_t blockSize = 0;
  std::vector<uint32_t> otherBlocks;  // blocks that hold no record: BLOBs, the index
  {
    TqrServerTableCursor* c = OpenCursor(smShared, "B");
    TqrServerRootTable* table = c->RootTable();
    {
      PadlockGuard g(table->EnginePadlock());
      path = table->Harness().File()->FileName;
      blockSize = table->Harness().File()->GetBlockSize();
      (void)qrScanFile(table->Harness().File(), [&](uint32_t block, const uint8_t* image) {
        uint32_t found = 0;
        if (image && block > 0)
          (void)table->Harness().Records().ScanBlockImage(image, block, nullptr, &CountScanned, &found, 0);
        if (block > 0 && found == 0) otherBlocks.push_back(block);
        return 0;
      });
    }
    TqrAbstractServerObject::SafeFree(c);
  }
  // The damage is done to the file of a closed table, as a disk would.
  ASSERT_EQ(db->Session()->CloseInactiveTables(), 0);
  ASSERT_GT(otherBlocks.size(), 100u);
  std::mt19937 random(4402);
  std::shuffle(otherBlocks.begin(), otherBlocks.end(), random);
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f.good()) << path;
    std::vector<char> noise(blockSize);
    for (size_t i = 0; i < 12; ++i) {
      for (char& b : noise) b = static_cast<char>(random());
      f.seekp(static_cast<std::streamoff>(uint64_t{otherBlocks[i]} * blockSize));
      f.write(noise.data(), static_cast<std::streamsize>(noise.size()));
    }
  }
  EXPECT_EQ(RunTask([&](TqrAbstractTaskInfo*& t) { return db->TableRecover("B", "", t); }).Result, 0);
  const std::map<int32_t, std::string> recovered = ReadBlobs("B_Recovered");
  const std::map<int32_t, std::string> failed = ReadBlobs("B_Failed");
  EXPECT_EQ(recovered.size() + failed.size(), static_cast<size_t>(rows));
  EXPECT_GT(failed.size(), 0u) << "no damaged BLOB was noticed";
  for (const auto& [id, text] : recovered) EXPECT_EQ(text, before.at(id)) << "recovered row " << id;
  for (const auto& [id, text] : failed) {
    EXPECT_EQ(recovered.count(id), 0u) << id;
    EXPECT_TRUE(text.empty() || text == before.at(id)) << "failed row " << id;
  }
  EXPECT_EQ(VerifyTable("B_Recovered"), std::vector<std::string>{});
  EXPECT_EQ(VerifyTable("B_Failed"), std::vector<std::string>{});
}

// The same tables on a simulated disk whose writes can be made to fail.
class MaintenanceOnSimulatedDisk : public Maintenance {
 protected:
  void SetUp() override {
    fs = std::make_shared<SimulatedFileSystem>();
    previous = qrSetFileSystem(fs);
    {
      // The database's folder is found by a file in it.
      FileOpenMode mode;
      mode.create = true;
      std::unique_ptr<FileHandle> h;
      ASSERT_EQ(fs->Open(dir.path + "/readme", mode, &h), 0);
    }
    Maintenance::SetUp();
  }
  void TearDown() override {
    qrClearSyncPoints();
    fs->ClearFaults();
    Maintenance::TearDown();
    qrSetFileSystem(previous);
  }
  std::shared_ptr<SimulatedFileSystem> fs;
  std::shared_ptr<FileSystem> previous;
};

// The streams' write into the work table fails (a full disk): the copy stops
// there, nothing is swapped, the table keeps its rows and its stream, and
// no work table is left.
TEST_F(MaintenanceOnSimulatedDisk, AFailedStreamCopyStopsBeforeTheSwap) {
  Fill(60);
  const std::string note = "kept with the table";
  {
    TqrServerTableCursor* c = OpenCursor();
    qrOwned<TqrMemoryStream> data(qr::create<TqrMemoryStream>());
    data->Write(note.data(), static_cast<int32_t>(note.size()));
    data->SetPosition(0);
    ASSERT_EQ(c->TableStreamWrite("NOTE", data.get()), 0);
    TqrAbstractServerObject::SafeFree(c);
  }
  const auto before = ReadByIndex("ByCode");
  auto same = TableDictionary();
  const std::function<int32_t(TqrAbstractTaskInfo*&)> starts[] = {
      [&](TqrAbstractTaskInfo*& t) { return db->TablePack("T", "", t); },
      [&](TqrAbstractTaskInfo*& t) { return db->TableRestructure("T", "", same.get(), nullptr, t); },
  };
  for (const auto& start : starts) {
    qrSetSyncPointCallback("table-copy-streams-commit", [this] {
      fs->InjectFault(1, ENOSPC, SimulatedFileSystem::OpMask(SimulatedFileSystem::kWrite));
    });
    const int32_t result = RunTask(start).Result;
    qrSetSyncPointCallback("table-copy-streams-commit", {});
    fs->ClearFaults();
    EXPECT_NE(result, 0);
    EXPECT_EQ(ReadByIndex("ByCode"), before);
    EXPECT_EQ(OtherTables(), std::vector<std::string>{});
    TqrServerTableCursor* c = OpenCursor();
    qrOwned<TqrMemoryStream> data(qr::create<TqrMemoryStream>());
    EXPECT_EQ(c->TableStreamRead("NOTE", data.get()), 0);
    EXPECT_EQ(std::string(static_cast<const char*>(data->Memory()), static_cast<size_t>(data->GetSize())), note);
    TqrAbstractServerObject::SafeFree(c);
    EXPECT_EQ(VerifyTable(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace qr::server_test
