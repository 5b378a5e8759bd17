// Unnamed temporary tables (their lifetime, in memory or in a file of their own) and indices
// added to and dropped from tables, which must be all or nothing.
#include "foundation/qrllErrors.h"
#include "server/cursor/server_cursor.h"
#include "storage/block_cache.h"
#include "tests/server/server_world.h"
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace qr::server_test {
namespace {

// Rows (Id, Code) of a table with fields Id:Int32 and Code:Int32.
using Rows = std::vector<std::pair<int32_t, int32_t>>;
using Names = std::vector<std::string>;

// Index 0 of every table the engine builds.
const std::string kSeq = "Sequential Access Index";

class IndexAndTemp : public ServerWorld {
 protected:
  void SetUp() override {
    ServerWorld::SetUp();
    session = Session();
    db = Open(session, dir.path);
  }

  // The engine started again with a temporary storage of `tempStoreMB`
  // (0: none) and a cache of `cacheMB`, with a new session and database.
  void Restart(int32_t tempStoreMB, int32_t cacheMB) {
    TqrAbstractServerObject::SafeFree(db);
    db = nullptr;
    TqrAbstractServerObject::SafeFree(session);
    session = nullptr;
    engine->ChangeState(qrcsInactive);
    engine->SetTempStoreSize(tempStoreMB);
    engine->SetMaxRAM(cacheMB);
    session = Session();
    db = Open(session, dir.path);
  }

  // Id and Code; with byId a unique index "ById" on Id.
  static qrOwned<TqrServerDataDict> TwoFields(bool byId) {
    qrOwned<TqrServerDataDict> dict(qrNewItem<TqrServerDataDict>());
    dict->GetFieldsDescriptor()->AddField("Id", "", TqrFieldType::qrtInt32, 0, 0, false);
    dict->GetFieldsDescriptor()->AddField("Code", "", TqrFieldType::qrtInt32, 0, 0, false);
    if (byId) {
      TqrIndexDescriptor* x = dict->GetIndicesDescriptor()->AddIndex("ById", 0, nullptr, nullptr, "", 0);
      static_cast<TqrCompKeyDescriptor*>(x->GetKeyDescriptor())->AddKeyField(0);
    }
    return dict;
  }

  // An index over field `field` (unique or allowing duplicates), on a
  // dictionary of its own that the caller keeps while the index is used.
  struct Index {
    Index(const std::string& name, int32_t field, bool unique) : dict(TwoFields(false)) {
      TqrIndexDescriptor* x = dict->GetIndicesDescriptor()->AddIndex(name, 0, nullptr, nullptr, "", unique ? 0 : 2);
      static_cast<TqrCompKeyDescriptor*>(x->GetKeyDescriptor())->AddKeyField(field);
      descriptor = x;
    }
    qrOwned<TqrServerDataDict> dict;
    TqrIndexDescriptor* descriptor;
  };

  TqrServerTableCursor* OpenCursor(TqrShareMode share = smShared, TqrServerDatabase* in = nullptr) {
    TqrAbstractCursor* c = nullptr;
    EXPECT_EQ((in ? in : db)->CursorOpen(c, "T", "", omReadWrite, share, 10000, false), 0);
    return static_cast<TqrServerTableCursor*>(c);
  }

  static void Insert(TqrAbstractCursor* c, const Rows& rows) {
    TqrFieldsDescriptor& f = *c->GetDictionary()->GetFieldsDescriptor();
    std::vector<uint8_t> rec(static_cast<size_t>(f.GetRecordLength()));
    for (const auto& [id, code] : rows) {
      f.InitRecord(rec.data());
      f.SetFieldFromVariant(rec.data(), 0, Variant(id));
      f.SetFieldFromVariant(rec.data(), 1, Variant(code));
      ASSERT_EQ(c->RecordInsert(qrltNoLock, rec.data()), 0);
    }
  }

  // The rows from the cursor's first record on, in its current order.
  static Rows ReadAll(TqrAbstractCursor* c) {
    TqrFieldsDescriptor& f = *c->GetDictionary()->GetFieldsDescriptor();
    std::vector<uint8_t> rec(static_cast<size_t>(f.GetRecordLength()));
    Rows rows;
    EXPECT_EQ(c->SetToBegin(), 0);
    while (c->RecordGetNext(qrltNoLock, rec.data()) == 0) {
      Variant id, code;
      f.GetFieldAsVariant(rec.data(), 0, id);
      f.GetFieldAsVariant(rec.data(), 1, code);
      rows.emplace_back(id.AsInteger(), code.AsInteger());
    }
    return rows;
  }

  // The rows in the order of the named index, through a new cursor.
  Rows ReadBy(const std::string& index) {
    TqrServerTableCursor* c = OpenCursor();
    EXPECT_EQ(c->SwitchToIndex(index, 0, false), 0);
    Rows rows = ReadAll(c);
    TqrAbstractServerObject::SafeFree(c);
    return rows;
  }

  static std::vector<std::string> Verify(TqrServerTableCursor* c) {
    PadlockGuard g(c->RootTable()->EnginePadlock());
    return c->RootTable()->Harness().Verify(nullptr);
  }

  // The index names of the table as a fresh reader of its file sees them.
  std::vector<std::string> StoredIndexNames() {
    qrOwned<TqrServerDataDict> d(qrNewItem<TqrServerDataDict>());
    EXPECT_EQ(db->TableGetDictionary("T", "", d.get()), 0);
    std::vector<std::string> names;
    if (TqrMainIndicesDescriptor* x = d->GetIndicesDescriptor())
      for (int32_t i = 0; i < x->Count(); ++i) names.push_back(x->GetIndex(i)->GetName());
    return names;
  }

  // The files of the folder with extension ext (with its dot).
  std::vector<std::string> FilesWith(const std::string& ext) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path))
      if (e.path().extension() == ext) names.push_back(e.path().filename().string());
    return names;
  }

  // A table "T" with Codes that repeat: (1,30) (2,10) (3,20) (4,10).
  void MakeTable(bool byId) {
    ASSERT_EQ(db->TableBuild(false, "T", "", TwoFields(byId).get(), tsPersistent, false), 0);
    TqrServerTableCursor* c = OpenCursor();
    Insert(c, {{1, 30}, {2, 10}, {3, 20}, {4, 10}});
    TqrAbstractServerObject::SafeFree(c);
  }

  TqrServerSession* session = nullptr;
  TqrServerDatabase* db = nullptr;
};

// --- temporary tables ---------------------------------------------------------------------------

TEST_F(IndexAndTemp, TemporaryTableServesItsCursorAndLeavesNothingBehind) {
  TqrServerTableCursor* a = nullptr;
  TqrServerTableCursor* b = nullptr;
  ASSERT_EQ(TqrServerTableCursor::CreateTemporary(db, 10000, *TwoFields(true), a), 0);
  ASSERT_EQ(TqrServerTableCursor::CreateTemporary(db, 10000, *TwoFields(false), b), 0);
  Insert(a, {{3, 1}, {1, 2}, {2, 3}});
  Insert(b, {{7, 7}});
  // Two tables of their own, listed nowhere; with the cache's temporary
  // storage there, neither has a file at all.
  EXPECT_TRUE(FilesWith(".qrtmp").empty());
  ASSERT_EQ(a->SwitchToIndex("ById", 0, false), 0);
  EXPECT_EQ(ReadAll(a), (Rows{{1, 2}, {2, 3}, {3, 1}}));
  EXPECT_EQ(ReadAll(b), (Rows{{7, 7}}));
  EXPECT_TRUE(Verify(a).empty());
  TqrStrings list;
  ASSERT_EQ(db->TableGetList(list), 0);
  EXPECT_TRUE(list.empty());
  // A unique key is kept like on any table.
  std::vector<uint8_t> rec(static_cast<size_t>(a->GetDictionary()->GetFieldsDescriptor()->GetRecordLength()));
  a->GetDictionary()->GetFieldsDescriptor()->InitRecord(rec.data());
  a->GetDictionary()->GetFieldsDescriptor()->SetFieldFromVariant(rec.data(), 0, Variant(int32_t{2}));
  EXPECT_EQ(a->RecordInsert(qrltNoLock, rec.data()), qrErrKeyViolation);
  TqrAbstractServerObject::SafeFree(a);
  EXPECT_EQ(ReadAll(b), (Rows{{7, 7}}));
  TqrAbstractServerObject::SafeFree(b);
  EXPECT_TRUE(FilesWith(".qrtmp").empty());
}

TEST_F(IndexAndTemp, TemporaryTableWithoutTemporaryStorageLivesInAFile) {
  // No storage to swap its blocks to: the table's blocks go to a file of
  // its own, which goes with the last cursor.
  Restart(0, 16);
  TqrServerTableCursor* a = nullptr;
  ASSERT_EQ(TqrServerTableCursor::CreateTemporary(db, 10000, *TwoFields(true), a), 0);
  Insert(a, {{2, 1}, {1, 2}});
  EXPECT_EQ(FilesWith(".qrtmp").size(), 1u);
  ASSERT_EQ(a->SwitchToIndex("ById", 0, false), 0);
  EXPECT_EQ(ReadAll(a), (Rows{{1, 2}, {2, 1}}));
  EXPECT_TRUE(Verify(a).empty());
  TqrAbstractServerObject::SafeFree(a);
  EXPECT_TRUE(FilesWith(".qrtmp").empty());
}

TEST_F(IndexAndTemp, TemporaryTableBeyondTheCacheKeepsEveryRecord) {
  // A table in memory larger than the cache: its blocks go to the
  // temporary storage and come back whole, committed or not.
  Restart(64, 1);
  TqrServerTableCursor* a = nullptr;
  ASSERT_EQ(TqrServerTableCursor::CreateTemporary(db, 10000, *TwoFields(true), a), 0);
  constexpr int32_t kRows = 300000;
  Rows rows;
  for (int32_t i = 0; i < kRows; ++i) rows.emplace_back(int32_t(int64_t(i) * 7919 % kRows), i);
  ASSERT_EQ(db->TransactionStart(false, false), 0);
  Insert(a, Rows(rows.begin(), rows.begin() + kRows / 2));
  ASSERT_EQ(db->TransactionCommit(), 0);
  ASSERT_EQ(db->TransactionStart(false, false), 0);
  Insert(a, Rows(rows.begin() + kRows / 2, rows.end()));
  EXPECT_GT(engine->GetBufferManager()->TemporaryStorage()->GetInUse(), 0u);
  ASSERT_EQ(db->TransactionCommit(), 0);
  EXPECT_TRUE(FilesWith(".qrtmp").empty());
  ASSERT_EQ(a->SwitchToIndex("ById", 0, false), 0);
  const Rows read = ReadAll(a);
  ASSERT_EQ(read.size(), size_t(kRows));
  for (int32_t i = 0; i < kRows; ++i) {
    ASSERT_EQ(read[size_t(i)].first, i);
    ASSERT_EQ(int64_t(read[size_t(i)].second) * 7919 % kRows, i);
  }
  EXPECT_TRUE(Verify(a).empty());
  TqrAbstractServerObject::SafeFree(a);
}

TEST_F(IndexAndTemp, TemporaryTableGoesWithItsDatabaseAndItsTransaction) {
  // A table written in a transaction that is still open when its cursor
  // closes stays until the transaction lets it go; closing the database
  // (and so the folder) removes it at the latest.
  TqrServerTableCursor* c = nullptr;
  ASSERT_EQ(TqrServerTableCursor::CreateTemporary(db, 10000, *TwoFields(true), c), 0);
  ASSERT_EQ(db->TransactionStart(false, false), 0);
  Insert(c, {{1, 1}, {2, 2}});
  TqrServerTableCursor* d = nullptr;
  ASSERT_EQ(TqrServerTableCursor::CreateTemporary(db, 10000, *TwoFields(false), d), 0);
  Insert(d, {{5, 5}});
  TqrAbstractServerObject::SafeFree(c);
  ASSERT_EQ(db->TransactionRollback(), 0);
  EXPECT_TRUE(ReadAll(d).empty());
  // d still open: the database's close frees it with its table.
  TqrAbstractServerObject::SafeFree(db);
  db = nullptr;
  TqrAbstractServerObject::SafeFree(session);
  session = nullptr;
  EXPECT_TRUE(FilesWith(".qrtmp").empty());
}

TEST_F(IndexAndTemp, FilesACrashLeftAreRemovedWhenTheFolderOpensAgain) {
  TqrAbstractServerObject::SafeFree(db);
  TqrAbstractServerObject::SafeFree(session);
  engine->ChangeState(qrcsInactive);
  std::ofstream(dir.path + "/qrtemp,999999999,3.qrtmp") << "left by a crash";
  std::ofstream(dir.path + "/notes.qrtmp") << "not ours";
  std::ofstream(dir.path + "/qrtemp,999999999,3.qr1") << "not a temporary table";
  session = Session();
  db = Open(session, dir.path);
  std::vector<std::string> left = FilesWith(".qrtmp");
  EXPECT_EQ(left, std::vector<std::string>{"notes.qrtmp"});
  EXPECT_TRUE(std::filesystem::exists(dir.path + "/qrtemp,999999999,3.qr1"));
}

TEST_F(IndexAndTemp, TemporaryTableRefusals) {
  TqrServerTableCursor* c = nullptr;
  // A dictionary the engines refuse: nothing made.
  qrOwned<TqrServerDataDict> empty(qrNewItem<TqrServerDataDict>());
  EXPECT_NE(TqrServerTableCursor::CreateTemporary(db, 10000, *empty, c), 0);
  EXPECT_EQ(c, nullptr);
  EXPECT_TRUE(FilesWith(".qrtmp").empty());
  // A folder in memory keeps the file in its private directory.
  TqrAbstractDatabase* memory = nullptr;
  ASSERT_EQ(session->DatabaseOpen(memory, "Path", "#mem", nullptr, omReadWrite, smShared, 10000), 0);
  EXPECT_EQ(TqrServerTableCursor::CreateTemporary(static_cast<TqrServerDatabase*>(memory), 10000, *TwoFields(false), c),
            0);
  ASSERT_NE(c, nullptr);
  TqrAbstractServerObject::SafeFree(c);
  TqrAbstractServerObject::SafeFree(memory);
}

// --- adding indices -------------------------------------------------------------------------------

TEST_F(IndexAndTemp, AddedIndexHoldsEveryRecordAndIsStored) {
  MakeTable(true);
  TqrServerTableCursor* c = OpenCursor();
  Index byCode("ByCode", 1, false);
  ASSERT_EQ(c->AddIndex(*byCode.descriptor, true), 0);
  EXPECT_TRUE(Verify(c).empty());
  // Later changes keep it.
  Insert(c, {{5, 15}});
  TqrAbstractServerObject::SafeFree(c);
  EXPECT_EQ(ReadBy("ByCode"), (Rows{{2, 10}, {4, 10}, {5, 15}, {3, 20}, {1, 30}}));
  // The file says so: a new run opens the table with the index as default.
  TqrAbstractServerObject::SafeFree(db);
  TqrAbstractServerObject::SafeFree(session);
  engine->ChangeState(qrcsInactive);
  session = Session();
  db = Open(session, dir.path);
  EXPECT_EQ(StoredIndexNames(), (Names{kSeq, "ById", "ByCode"}));
  c = OpenCursor();
  EXPECT_TRUE(Verify(c).empty());
  qrOwned<TqrServerDataDict> d(qrNewItem<TqrServerDataDict>());
  ASSERT_EQ(db->TableGetDictionary("T", "", d.get()), 0);
  EXPECT_EQ(d->GetIndicesDescriptor()->GetDefaultIndex(), 2);
  TqrAbstractServerObject::SafeFree(c);
}

TEST_F(IndexAndTemp, RefusedOrStoppedAddLeavesTheTableAsItWas) {
  // Each failure strikes while the index is half filled: the engines and the
  // file must both be as before, and the table must stay writable.
  struct Case {
    const char* what;
    bool tableHasIndex;
    bool unique;
    bool deadline;
    int32_t code;
  };
  const Case cases[] = {
      {"duplicate key on a table with indices", true, true, false, qrErrKeyViolation},
      {"duplicate key on a table without indices", false, true, false, qrErrKeyViolation},
      {"deadline on a table with indices", true, false, true, qrErrTimeout},
      {"deadline on a table without indices", false, false, true, qrErrTimeout},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    (void)db->TableDelete("T", "");
    MakeTable(k.tableHasIndex);
    TqrServerTableCursor* c = OpenCursor();
    if (!k.tableHasIndex) {
      // Its only index dropped, the table opens again without any.
      ASSERT_EQ(c->DropIndex({}, 0), 0);
      TqrAbstractServerObject::SafeFree(c);
      c = OpenCursor();
      ASSERT_EQ(c->RootTable()->IndicesExtension(), nullptr);
    }
    const std::vector<std::string> names = StoredIndexNames();
    Index byCode("ByCode", 1, k.unique);
    if (k.deadline) {
      qrSetThreadTimeout(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(c->AddIndex(*byCode.descriptor, true), k.code);
    qrSetThreadTimeout(0, true);
    EXPECT_EQ(c->GetDictionary()->GetIndicesDescriptor() ? c->GetDictionary()->GetIndicesDescriptor()->GetIndexNumber("ByCode") : -1, -1);
    EXPECT_EQ(StoredIndexNames(), names);
    EXPECT_EQ(c->RootTable()->Indices() != nullptr, k.tableHasIndex);
    EXPECT_EQ(c->SwitchToIndex("ByCode", 0, false), qrErrNoSuchIndex);
    Insert(c, {{9, 10}});
    EXPECT_TRUE(Verify(c).empty());
    EXPECT_EQ(ReadAll(c).size(), 5u);
    // The same index goes in once the data allows it.
    if (k.unique) {
      EXPECT_EQ(c->AddIndex(*Index("ById2", 0, true).descriptor, false), 0);
    } else {
      EXPECT_EQ(c->AddIndex(*byCode.descriptor, false), 0);
    }
    EXPECT_TRUE(Verify(c).empty());
    TqrAbstractServerObject::SafeFree(c);
  }
}

TEST_F(IndexAndTemp, AddIndexRefusals) {
  MakeTable(true);
  TqrServerTableCursor* c = OpenCursor();
  Index existing("byid", 1, false);  // names are compared ignoring case
  EXPECT_EQ(c->AddIndex(*existing.descriptor, false), qrErrIndexExists);
  Index badField("Bad", 1, false);
  static_cast<TqrCompKeyDescriptor*>(badField.descriptor->GetKeyDescriptor())->AddKeyField(7);
  EXPECT_EQ(c->AddIndex(*badField.descriptor, false), qrErrInvalidIndexDescriptor);
  ASSERT_EQ(db->TransactionStart(false, false), 0);
  EXPECT_EQ(c->AddIndex(*Index("ByCode", 1, false).descriptor, false), qrErrTransactionActive);
  ASSERT_EQ(db->TransactionCommit(), 0);
  EXPECT_EQ(StoredIndexNames(), (Names{kSeq, "ById"}));
  TqrAbstractServerObject::SafeFree(c);
  // Read-only cursors change nothing.
  TqrAbstractCursor* ro = nullptr;
  ASSERT_EQ(db->CursorOpen(ro, "T", "", omReadOnly, smShared, 10000, false), 0);
  EXPECT_NE(static_cast<TqrServerTableCursor*>(ro)->AddIndex(*Index("ByCode", 1, false).descriptor, false), 0);
  TqrAbstractServerObject::SafeFree(ro);
  EXPECT_EQ(StoredIndexNames(), (Names{kSeq, "ById"}));
}

// --- dropping indices -----------------------------------------------------------------------------

TEST_F(IndexAndTemp, DroppingTheCursorsIndexAndTheLastIndex) {
  MakeTable(true);
  TqrServerTableCursor* c = OpenCursor();
  ASSERT_EQ(c->AddIndex(*Index("ByCode", 1, false).descriptor, false), 0);
  ASSERT_EQ(c->SwitchToIndex("ByCode", 0, false), 0);
  // The cursor's own index: it goes to the default index (ById).
  ASSERT_EQ(c->DropIndex("ByCode", 0), 0);
  int32_t id = -2;
  ASSERT_EQ(c->GetIndexID(id), 0);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(ReadAll(c), (Rows{{1, 30}, {2, 10}, {3, 20}, {4, 10}}));
  // The last index: no indices engine, physical order, then nothing to drop.
  ASSERT_EQ(c->DropIndex({}, 0), 0);
  EXPECT_EQ(StoredIndexNames(), Names{"ById"});
  ASSERT_EQ(c->DropIndex("ById", 0), 0);
  ASSERT_EQ(c->GetIndexID(id), 0);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(c->RootTable()->Indices(), nullptr);
  EXPECT_TRUE(StoredIndexNames().empty());
  EXPECT_EQ(c->DropIndex({}, 0), qrErrTableNotIndexed);
  Insert(c, {{5, 5}});
  EXPECT_TRUE(Verify(c).empty());
  TqrAbstractServerObject::SafeFree(c);
  // A new run opens the table without indices, and a new first index takes
  // the place the old ones had in the file.
  TqrAbstractServerObject::SafeFree(db);
  TqrAbstractServerObject::SafeFree(session);
  engine->ChangeState(qrcsInactive);
  session = Session();
  db = Open(session, dir.path);
  c = OpenCursor();
  EXPECT_EQ(ReadAll(c).size(), 5u);
  ASSERT_EQ(c->AddIndex(*Index("ByCode", 1, false).descriptor, true), 0);
  EXPECT_TRUE(Verify(c).empty());
  TqrAbstractServerObject::SafeFree(c);
  EXPECT_EQ(ReadBy("ByCode"), (Rows{{5, 5}, {2, 10}, {4, 10}, {3, 20}, {1, 30}}));
}

TEST_F(IndexAndTemp, AnIndexAnotherCursorReadsAlongIsKept) {
  MakeTable(true);
  TqrServerTableCursor* c = OpenCursor();
  ASSERT_EQ(c->AddIndex(*Index("ByCode", 1, false).descriptor, false), 0);
  TqrServerTableCursor* other = OpenCursor();
  ASSERT_EQ(other->SwitchToIndex("ByCode", 0, false), 0);
  EXPECT_EQ(c->DropIndex("ByCode", 0), qrErrObjectInUse);
  EXPECT_EQ(StoredIndexNames(), (Names{kSeq, "ById", "ByCode"}));
  // An index before the other cursor's: its index moves down a number and
  // still reads in its order.
  ASSERT_EQ(c->DropIndex("ById", 0), 0);
  int32_t id = -2;
  ASSERT_EQ(other->GetIndexID(id), 0);
  EXPECT_EQ(id, 1);
  EXPECT_EQ(ReadAll(other), (Rows{{2, 10}, {4, 10}, {3, 20}, {1, 30}}));
  Insert(other, {{6, 12}});
  EXPECT_TRUE(Verify(c).empty());
  TqrAbstractServerObject::SafeFree(other);
  TqrAbstractServerObject::SafeFree(c);
}

TEST_F(IndexAndTemp, DropIndexRefusals) {
  MakeTable(true);
  TqrServerTableCursor* c = OpenCursor();
  EXPECT_EQ(c->DropIndex("Nope", 0), qrErrNoSuchIndex);
  EXPECT_EQ(c->DropIndex({}, 2), qrErrNoSuchIndex);
  EXPECT_EQ(c->DropIndex({}, -1), qrErrNoSuchIndex);
  ASSERT_EQ(db->TransactionStart(false, false), 0);
  EXPECT_EQ(c->DropIndex("ById", 0), qrErrTransactionActive);
  ASSERT_EQ(db->TransactionCommit(), 0);
  EXPECT_EQ(StoredIndexNames(), (Names{kSeq, "ById"}));
  TqrAbstractServerObject::SafeFree(c);
}

// --- through the database -------------------------------------------------------------------------

TEST_F(IndexAndTemp, DatabaseAddsAndDropsIndicesOnAnExclusiveCursor) {
  MakeTable(true);
  Index byCode("ByCode", 1, false);
  ASSERT_EQ(db->TableAddIndex("T", "", byCode.descriptor, false), 0);
  EXPECT_EQ(ReadBy("ByCode"), (Rows{{2, 10}, {4, 10}, {3, 20}, {1, 30}}));
  // An open cursor keeps the table from being taken exclusively.
  TqrServerTableCursor* c = OpenCursor();
  EXPECT_EQ(db->TableDropIndex("T", "", "ByCode", 0), qrErrNoExclusiveUse);
  TqrAbstractServerObject::SafeFree(c);
  EXPECT_EQ(db->TableDropIndex("T", "", "By*Code", 0), qrErrInvalidIndexName);
  EXPECT_EQ(db->TableDropIndex("Nope", "", "ByCode", 0), qrErrNoSuchTable);
  ASSERT_EQ(db->TableDropIndex("T", "", "", 2), 0);
  EXPECT_EQ(StoredIndexNames(), (Names{kSeq, "ById"}));
  // A read-only database changes no table.
  TqrServerDatabase* ro = Open(session, dir.path, omReadOnly);
  EXPECT_EQ(ro->TableAddIndex("T", "", byCode.descriptor, false), qrErrDatabaseReadOnly);
  EXPECT_EQ(ro->TableDropIndex("T", "", "ById", 0), qrErrDatabaseReadOnly);
  TqrAbstractServerObject::SafeFree(ro);
}

}  // namespace
}  // namespace qr::server_test
