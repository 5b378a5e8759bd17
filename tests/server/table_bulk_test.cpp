// Bulk operations of server table cursors: counts at once and as tasks,
// batches read and stored, copies and deletes of every record.
#include "foundation/little_endian.h"
#include "foundation/memory_stream.h"
#include "foundation/qrllErrors.h"
#include "foundation/vector_stream.h"
#include "server/cursor/server_cursor.h"
#include "server/maintenance/server_task.h"
#include "storage/simulated_file_system.h"
#include "storage/tables/qrseBlobEngineSegmented.h"
#include "tests/server/disk_world.h"
#include "tests/server/memory_pages.h"
#include "tests/support/fuzz_scale.h"
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <thread>

namespace qr::server_test {
namespace {

void BatchTestPut32(std::vector<uint8_t>& out, uint32_t v) {
  const size_t at = out.size();
  out.resize(at + 4);
  qrPutLE32(out.data() + at, v);
}

// Tables "T" and "U" (Id:Int32 with a unique index "ById") on a simulated
// disk, one session, one database, a cursor on each table.
class BulkOnDisk : public ServerOnDisk {
 protected:
  void SetUp() override {
    ServerOnDisk::SetUp();
    for (const char* name : {"T", "U"}) BuildIdTable(name);
    ASSERT_EQ(database->CursorOpen(cursor, "T", "", omReadWrite, smShared, 5000, false), 0);
    ASSERT_EQ(database->CursorOpen(target, "U", "", omReadWrite, smShared, 5000, false), 0);
    record.assign(static_cast<size_t>(Fields().GetRecordLength()), 0);
  }
  TqrFieldsDescriptor& Fields() { return *cursor->GetDictionary()->GetFieldsDescriptor(); }
  int32_t Insert(TqrAbstractCursor* c, int32_t id) {
    Fields().InitRecord(record.data());
    Fields().SetFieldFromVariant(record.data(), 0, Variant(id));
    return c->RecordInsert(qrltNoLock, record.data());
  }
  void Fill(TqrAbstractCursor* c, int32_t from, int32_t to) {
    ASSERT_EQ(database->TransactionStart(false, false), 0);
    for (int32_t id = from; id <= to; ++id) ASSERT_EQ(Insert(c, id), 0);
    ASSERT_EQ(database->TransactionCommit(), 0);
  }
  int64_t Count(TqrAbstractCursor* c) {
    int64_t n = -1;
    EXPECT_EQ(c->GetRecordCountEx(0, n, false), 0);
    return n;
  }
  int32_t IdOf(const uint8_t* row) {
    Variant v;
    Fields().GetFieldAsVariant(row, 0, v);
    return v.AsInteger();
  }
  // The ids of a cursor's records in its order.
  std::vector<int32_t> Ids(TqrAbstractCursor* c) {
    std::vector<int32_t> ids;
    EXPECT_EQ(c->SetToBegin(), 0);
    for (;;) {
      const int32_t r = c->RecordGetNext(qrltNoLock, record.data());
      if (r != 0) {
        EXPECT_EQ(r, qrErrEndOfTable);
        break;
      }
      Variant v;
      Fields().GetFieldAsVariant(record.data(), 0, v);
      ids.push_back(v.AsInteger());
    }
    return ids;
  }
  // Waits for a task's end: its status, finished.
  static TqrTaskStatusRecord WaitFor(TqrAbstractTaskInfo* task) {
    TqrTaskStatus raw;
    bool finished = false;
    for (int i = 0; i < 20000; ++i) {
      EXPECT_EQ(task->GetStatus(finished, raw), 0);
      if (finished && !static_cast<TqrServerTaskInfo*>(task)->IsRunning()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(finished);
    TqrTaskStatusRecord s;
    s.Total = qrGetLE32(raw.Bytes + 8);
    s.Read = qrGetLE32(raw.Bytes + 12);
    s.Written = qrGetLE32(raw.Bytes + 16);
    s.Result = static_cast<int32_t>(qrGetLE32(raw.Bytes + 20));
    s.Percent = raw.Bytes[24];
    s.Finished = raw.Bytes[25] != 0;
    return s;
  }

  TqrAbstractCursor* cursor = nullptr;
  TqrAbstractCursor* target = nullptr;
  std::vector<uint8_t> record;
};

// Copies and deletes of every record: the records a copy stores, and the
// refusals that change nothing.
TEST_F(BulkOnDisk, CopyAndDeleteEveryRecord) {
  Fill(cursor, 1, 50);
  ASSERT_EQ(Insert(target, 1000), 0);
  ASSERT_EQ(cursor->CopyRecords(target, 0, 0), 0);
  std::vector<int32_t> ids = Ids(cursor);
  ids.insert(ids.begin(), 1000);  // physical order: the first record stays first
  EXPECT_EQ(Ids(target), ids);
  EXPECT_EQ(cursor->CopyRecords(target, 0, 0), qrErrKeyViolation) << "the copied ids are there already";
  EXPECT_EQ(Count(target), 51);
  EXPECT_EQ(cursor->CopyRecords(cursor, 0, 0), qrErrSameTable);
  EXPECT_EQ(cursor->CopyRecords(target, 2, 0), qrErrInvalidParameter);
  EXPECT_EQ(Count(target), 51);

  // Within a range: only what the cursor sees is deleted.
  ASSERT_EQ(target->SwitchToIndex("ById", 0, false), 0);
  std::vector<uint8_t> from(record.size());
  Fields().InitRecord(from.data());
  Fields().SetFieldFromVariant(from.data(), 0, Variant(int32_t{41}));
  ASSERT_EQ(target->RangeSet(0, 0, false, from.data(), true, 0, 0, false, nullptr, true), 0);
  ASSERT_EQ(target->DeleteRecords(), 0);
  ASSERT_EQ(target->RangeReset(), 0);
  EXPECT_EQ(Count(target), 40);
  ASSERT_EQ(target->DeleteRecords(), 0);
  EXPECT_EQ(Count(target), 0);
  EXPECT_EQ(Count(cursor), 50);
}

// The data blocks of a cursor's table (0 once the table was emptied in one
// step; deleting record by record keeps its emptied blocks for reuse).
uint32_t DataBlocks(TqrAbstractCursor* c) {
  TqrTableHarness& h = static_cast<TqrServerTableCursor*>(c)->RootTable()->Harness();
  qrOwned<TqrTableTransaction> t = h.StartTransaction();
  uint32_t blocks = 0;
  EXPECT_EQ(h.Records().Verify(t.get(), &blocks), std::vector<std::string>{});
  EXPECT_EQ(h.Verify(t.get()), std::vector<std::string>{});
  t->Rollback();
  return blocks;
}

// DeleteRecords on a cursor nothing narrows empties the table in one step;
// a forced implicit level, or a range over every record, keeps the record
// by record path; either way nothing is left and the table checks out.
TEST_F(BulkOnDisk, DeletingEveryRecordEmptiesTheTableInOneStepOnlyWhenNothingNarrows) {
  struct Case {
    const char* what;
    bool oneStep;
    std::function<void(TqrAbstractCursor*)> narrow;
  };
  std::vector<uint8_t> from(record.size());
  const Case cases[] = {
      {"nothing narrows", true, [](TqrAbstractCursor*) {}},
      {"forced implicit levels", false,
       [](TqrAbstractCursor* c) { static_cast<TqrServerTableCursor*>(c)->ForceImplicitTransactions(); }},
      {"a range over every id", false,
       [&](TqrAbstractCursor* c) {
         ASSERT_EQ(c->SwitchToIndex("ById", 0, false), 0);
         Fields().InitRecord(from.data());
         Fields().SetFieldFromVariant(from.data(), 0, Variant(int32_t{1}));
         ASSERT_EQ(c->RangeSet(0, 0, false, from.data(), true, 0, 0, false, nullptr, true), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TqrAbstractCursor* d = nullptr;
    ASSERT_EQ(database->CursorOpen(d, "T", "", omReadWrite, smShared, 5000, false), 0);
    Fill(d, 1, 700);
    ASSERT_GT(DataBlocks(d), 1u);
    c.narrow(d);
    ASSERT_EQ(d->DeleteRecords(), 0);
    EXPECT_EQ(Count(d), 0);
    EXPECT_EQ(DataBlocks(d) == 0, c.oneStep);
    // The cursor is before the first record; the table takes rows again.
    EXPECT_EQ(d->RecordGetNext(qrltNoLock, record.data()), qrErrEndOfTable);
    ASSERT_EQ(Insert(d, 5), 0);
    ASSERT_EQ(d->RangeReset(), 0);
    EXPECT_EQ(Ids(d), std::vector<int32_t>{5});
    ASSERT_EQ(d->DeleteRecords(), 0);
    TqrAbstractServerObject::SafeFree(d);
  }
}

// A copy puts the target cursor back where it was, whatever number of
// records its inserts moved it over.
TEST_F(BulkOnDisk, ACopyKeepsTheTargetCursorsPlace) {
  Fill(cursor, 1, 3);
  ASSERT_EQ(Insert(target, 1000), 0);
  ASSERT_EQ(Insert(target, 2000), 0);
  ASSERT_EQ(target->SetToBegin(), 0);
  ASSERT_EQ(target->RecordGetNext(qrltNoLock, record.data()), 0);
  ASSERT_EQ(cursor->CopyRecords(target, 0, 0), 0);
  ASSERT_EQ(target->RecordGet(qrltNoLock, record.data()), 0);
  Variant v;
  Fields().GetFieldAsVariant(record.data(), 0, v);
  EXPECT_EQ(v.AsInteger(), 1000);
  EXPECT_EQ(Count(target), 5);
}

// A copy into an empty table its cursor alone reads stores the records
// first and builds the keys at the end; with a second cursor on the target
// each record goes in with its keys.  Either way the target holds the
// source's records in its physical order, its index gives them in key
// order, the table checks out, and it takes and refuses keys afterwards.
TEST_F(BulkOnDisk, ACopyIntoANewTableGivesTheSameTableWithItsKeysBuiltAtTheEnd) {
  std::vector<int32_t> ids(900);
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<int32_t>(i + 1);
  std::shuffle(ids.begin(), ids.end(), std::mt19937(7));
  ASSERT_EQ(database->TransactionStart(false, false), 0);
  for (int32_t id : ids) ASSERT_EQ(Insert(cursor, id), 0);
  ASSERT_EQ(database->TransactionCommit(), 0);
  std::vector<int32_t> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  struct Case {
    const char* what;
    bool secondReader;  // another cursor on the target
    bool sourceByKey;   // the source read through its index: keys arrive sorted
  };
  for (const Case& c : {Case{"alone, physical order", false, false}, Case{"alone, key order", false, true},
                        Case{"another reader", true, false}}) {
    SCOPED_TRACE(c.what);
    TqrAbstractCursor* other = nullptr;
    if (c.secondReader) {
      ASSERT_EQ(database->CursorOpen(other, "U", "", omReadOnly, smShared, 5000, false), 0);
    }
    ASSERT_EQ(cursor->SwitchToIndex(c.sourceByKey ? "ById" : "", c.sourceByKey ? 0 : -1, false), 0);
    ASSERT_EQ(cursor->CopyRecords(target, 0, 0), 0);
    EXPECT_EQ(Ids(target), c.sourceByKey ? sorted : ids);
    DataBlocks(target);
    ASSERT_EQ(target->SwitchToIndex("ById", 0, false), 0);
    EXPECT_EQ(Ids(target), sorted);
    EXPECT_EQ(Insert(target, 450), qrErrKeyViolation);
    ASSERT_EQ(Insert(target, 5000), 0);
    sorted.push_back(5000);
    EXPECT_EQ(Ids(target), sorted);
    sorted.pop_back();
    ASSERT_EQ(target->SwitchToIndex("", -1, false), 0);
    ASSERT_EQ(target->DeleteRecords(), 0);
    if (other) TqrAbstractServerObject::SafeFree(other);
  }
}

// A copy through a key reads its source a block at a time in long runs:
// the target still gets the records in key order, across runs, with the
// deleted records and those outside the range left out.
TEST_F(BulkOnDisk, ACopyThroughAKeyStoresTheKeyOrderWhateverBlocksTheRecordsLieIn) {
  constexpr int32_t kRows = 17000;  // more than one run of the source read
  std::vector<int32_t> ids(kRows);
  for (int32_t i = 0; i < kRows; ++i) ids[static_cast<size_t>(i)] = i + 1;
  std::shuffle(ids.begin(), ids.end(), std::mt19937(11));
  ASSERT_EQ(database->TransactionStart(false, false), 0);
  for (int32_t id : ids) ASSERT_EQ(Insert(cursor, id), 0);
  ASSERT_EQ(database->TransactionCommit(), 0);
  ASSERT_EQ(cursor->SwitchToIndex("ById", 0, false), 0);
  ASSERT_EQ(database->TransactionStart(false, false), 0);
  ASSERT_EQ(cursor->SetToBegin(), 0);
  while (cursor->RecordGetNext(qrltNoLock, record.data()) == 0)
    if (IdOf(record.data()) % 3 == 0) {
      ASSERT_EQ(cursor->RecordDelete(record.data()), 0);
    }
  ASSERT_EQ(database->TransactionCommit(), 0);
  std::vector<uint8_t> low(record.size()), high(record.size());
  Fields().InitRecord(low.data());
  Fields().InitRecord(high.data());
  Fields().SetFieldFromVariant(low.data(), 0, Variant(int32_t{101}));
  Fields().SetFieldFromVariant(high.data(), 0, Variant(int32_t{16900}));
  // Each into a table of its own: blocks a delete freed would come back in
  // another order.
  struct Case {
    const char* what;
    const char* table;
    bool ranged;
    int32_t from, to;
  };
  for (const Case& c : {Case{"whole key", "V", false, 1, kRows}, Case{"within a range", "W", true, 101, 16900}}) {
    SCOPED_TRACE(c.what);
    BuildIdTable(c.table);
    TqrAbstractCursor* into = nullptr;
    ASSERT_EQ(database->CursorOpen(into, c.table, "", omReadWrite, smShared, 5000, false), 0);
    if (c.ranged) {
      ASSERT_EQ(cursor->RangeSet(0, 0, false, low.data(), true, 0, 0, false, high.data(), true), 0);
    }
    std::vector<int32_t> expected;
    for (int32_t id = c.from; id <= c.to; ++id)
      if (id % 3 != 0) expected.push_back(id);
    ASSERT_EQ(cursor->CopyRecords(into, 0, 0), 0);
    EXPECT_EQ(Ids(into), expected) << "the target's records in physical order";
    DataBlocks(into);
    TqrAbstractServerObject::SafeFree(into);
  }
}

// A copy through a key sizes its runs by the source's committed count: the
// rows a caller's transaction added since (here as many again, between the
// committed ones) come in further runs, and the target still gets every row
// in key order.
TEST_F(BulkOnDisk, ACopyThroughAKeyTakesTheRowsItsCountMissedInLaterRuns) {
  constexpr int32_t kRows = 40000;
  std::vector<int32_t> ids(kRows);
  for (int32_t i = 0; i < kRows; ++i) ids[static_cast<size_t>(i)] = i + 1;
  std::shuffle(ids.begin(), ids.end(), std::mt19937(13));
  ASSERT_EQ(database->TransactionStart(false, false), 0);
  for (int32_t id : ids)
    if (id % 2 == 1) {
      ASSERT_EQ(Insert(cursor, id), 0);
    }
  ASSERT_EQ(database->TransactionCommit(), 0);
  BuildIdTable("V");
  TqrAbstractCursor* into = nullptr;
  ASSERT_EQ(database->CursorOpen(into, "V", "", omReadWrite, smShared, 5000, false), 0);
  ASSERT_EQ(cursor->SwitchToIndex("ById", 0, false), 0);
  ASSERT_EQ(database->TransactionStart(false, false), 0);
  for (int32_t id : ids)
    if (id % 2 == 0) {
      ASSERT_EQ(Insert(cursor, id), 0);
    }
  ASSERT_EQ(cursor->CopyRecords(into, 0, 0), 0);
  ASSERT_EQ(database->TransactionCommit(), 0);
  std::vector<int32_t> expected(ids);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Ids(into), expected) << "the target's records in physical order";
  TqrAbstractServerObject::SafeFree(into);
}

// A copy through a key sizes its runs by the source's committed count: when
// that count is exact, the buffer of the runs is never grown just to find
// the end (a larger buffer is fresh memory for nothing), so what the copies
// keep between them is no more than before or than the source's records.
TEST_F(BulkOnDisk, ACopyThroughAKeyWhoseCountIsExactTakesNoLargerRunBuffer) {
  constexpr int32_t kRows = 50000;
  std::vector<int32_t> ids(kRows);
  for (int32_t i = 0; i < kRows; ++i) ids[static_cast<size_t>(i)] = i + 1;
  std::shuffle(ids.begin(), ids.end(), std::mt19937(17));
  ASSERT_EQ(database->TransactionStart(false, false), 0);
  for (int32_t id : ids) ASSERT_EQ(Insert(cursor, id), 0);
  ASSERT_EQ(database->TransactionCommit(), 0);
  ASSERT_EQ(cursor->SwitchToIndex("ById", 0, false), 0);
  const size_t before = qrKeptCopyRunBytes();
  const size_t source = size_t{kRows} * static_cast<size_t>(Fields().GetRecordLength());
  BuildIdTable("V");
  TqrAbstractCursor* into = nullptr;
  ASSERT_EQ(database->CursorOpen(into, "V", "", omReadWrite, smShared, 5000, false), 0);
  ASSERT_EQ(cursor->CopyRecords(into, 0, 0), 0);
  std::vector<int32_t> expected(ids);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Ids(into), expected);
  EXPECT_LE(qrKeptCopyRunBytes(), std::max(before, source));
  TqrAbstractServerObject::SafeFree(into);
}

// A copy through a key long enough for a run of several slices: the same
// key order whether the cache stays still while the run is taken, or another
// session keeps writing (its commits make the run start again in one hold).
TEST_F(BulkOnDisk, ALongCopyThroughAKeyKeepsTheKeyOrderWhileAnotherSessionWrites) {
  constexpr int32_t kRows = 60000;  // slices of 16,384 rows
  std::vector<int32_t> ids(kRows);
  for (int32_t i = 0; i < kRows; ++i) ids[static_cast<size_t>(i)] = i + 1;
  std::shuffle(ids.begin(), ids.end(), std::mt19937(12));
  ASSERT_EQ(database->TransactionStart(false, false), 0);
  for (int32_t id : ids) {
    if (id % 7 != 0) {
      ASSERT_EQ(Insert(cursor, id), 0);
    }
  }
  ASSERT_EQ(database->TransactionCommit(), 0);
  ASSERT_EQ(cursor->SwitchToIndex("ById", 0, false), 0);
  BuildIdTable("Busy");
  std::vector<uint8_t> low(record.size()), high(record.size());
  Fields().InitRecord(low.data());
  Fields().InitRecord(high.data());
  Fields().SetFieldFromVariant(low.data(), 0, Variant(int32_t{20001}));
  Fields().SetFieldFromVariant(high.data(), 0, Variant(int32_t{59990}));
  struct Case {
    const char* what;
    const char* table;
    bool ranged, busy;
    int32_t from, to;
  };
  std::atomic<int32_t> busyId{0};  // the busy table's ids, over every case
  for (const Case& c : {Case{"still", "V", false, false, 1, kRows}, Case{"busy", "W", false, true, 1, kRows},
                        Case{"ranged and busy", "X", true, true, 20001, 59990}}) {
    SCOPED_TRACE(c.what);
    BuildIdTable(c.table);
    TqrAbstractCursor* into = nullptr;
    ASSERT_EQ(database->CursorOpen(into, c.table, "", omReadWrite, smShared, 5000, false), 0);
    if (c.ranged) {
      ASSERT_EQ(cursor->RangeSet(0, 0, false, low.data(), true, 0, 0, false, high.data(), true), 0);
    }
    std::vector<int32_t> expected;
    for (int32_t id = c.from; id <= c.to; ++id)
      if (id % 7 != 0) expected.push_back(id);
    std::atomic<bool> copying{true};
    std::atomic<bool> writing{c.busy};
    std::atomic<int32_t> written{0};
    std::thread writer;
    if (c.busy) {
      auto write = [&] {
        TqrAbstractSession* s = nullptr;
        TqrAbstractDatabase* d = nullptr;
        TqrAbstractCursor* busy = nullptr;
        ASSERT_NO_FATAL_FAILURE(OpenSession(engine, s, d));
        ASSERT_EQ(d->CursorOpen(busy, "Busy", "", omReadWrite, smShared, 5000, false), 0);
        std::vector<uint8_t> row(record.size());
        TqrFieldsDescriptor& fields = *busy->GetDictionary()->GetFieldsDescriptor();
        while (copying.load()) {
          fields.InitRecord(row.data());
          fields.SetFieldFromVariant(row.data(), 0, Variant(++busyId));
          ASSERT_EQ(busy->RecordInsert(qrltNoLock, row.data()), 0);
          ++written;
        }
        TqrAbstractServerObject::SafeFree(s);
      };
      // The writer outlives this block: it takes its own copy of write.
      writer = std::thread([&, write] {
        write();
        writing = false;
      });
      while (writing.load() && written.load() < 10) std::this_thread::yield();
    }
    const int32_t r = cursor->CopyRecords(into, 0, 0);
    copying = false;
    if (writer.joinable()) writer.join();
    ASSERT_EQ(r, 0);
    EXPECT_EQ(Ids(into), expected) << "the target's records in physical order";
    if (c.ranged) {
      EXPECT_EQ(cursor->RangeReset(), 0);
    }
    TqrAbstractServerObject::SafeFree(into);
  }
}

// Duplicate keys met while the keys are built at the end: the code of a
// record-by-record copy, nothing of the copy left, and inside a caller's
// transaction that transaction refuses to commit.
TEST_F(BulkOnDisk, ADuplicateInACopyIntoANewTableLeavesItAsItWas) {
  ASSERT_EQ(database->TableBuild(false, "W", "", ServerWorld::Dictionary().get(), tsPersistent, false), 0);
  TqrAbstractCursor* plain = nullptr;  // no index: duplicates allowed
  ASSERT_EQ(database->CursorOpen(plain, "W", "", omReadWrite, smShared, 5000, false), 0);
  for (int32_t id : {7, 3, 9, 3, 1}) ASSERT_EQ(Insert(plain, id), 0);
  for (bool callerTransaction : {false, true}) {
    SCOPED_TRACE(callerTransaction ? "inside a transaction" : "alone");
    if (callerTransaction) {
      ASSERT_EQ(database->TransactionStart(false, false), 0);
    }
    EXPECT_EQ(plain->CopyRecords(target, 0, 0), qrErrKeyViolation);
    if (callerTransaction) {
      EXPECT_EQ(database->TransactionCommit(), qrErrTransactionCorrupt);
      ASSERT_EQ(database->TransactionRollback(), 0);
    }
    EXPECT_EQ(Count(target), 0);
    DataBlocks(target);
    ASSERT_EQ(Insert(target, 3), 0);
    EXPECT_EQ(Ids(target), std::vector<int32_t>{3});
    ASSERT_EQ(target->DeleteRecords(), 0);
  }
  TqrAbstractServerObject::SafeFree(plain);
}

// Tables of Id:Int32 (unique index "ById"), Grp:Int32 (index "ByGrp" with
// duplicates: Id % 7), Name:ShortString:10 and a memo on some rows; the
// copies' temporary storage in memory, counted.
class CopyReadOnce : public BulkOnDisk {
 protected:
  void SetUp() override {
    BulkOnDisk::SetUp();
    previousStorage = TemporaryStorageClass;
    TemporaryStorageClass = &MemoryPages::Make;
  }
  void TearDown() override {
    qrSetCopyReading({});
    TemporaryStorageClass = previousStorage;
    BulkOnDisk::TearDown();
  }
  void BuildWide(const std::string& name) {
    qrOwned<TqrServerDataDict> dict = ServerWorld::Dictionary();
    TqrFieldsDescriptor& f = *dict->GetFieldsDescriptor();
    f.AddField("Grp", "", TqrFieldType::qrtInt32, 0, 0, false);
    f.AddField("Name", "", TqrFieldType::qrtShortString, 10, 0, false);
    f.AddField("Note", "", TqrFieldType::qrtBlobMemo, 0, 0, false);
    qrUseBlobEngine(*dict, qrDefaultEngineName);
    TqrIndexDescriptor* byId = dict->GetIndicesDescriptor()->AddIndex("ById", 0, nullptr, nullptr, "", 0);
    static_cast<TqrCompKeyDescriptor*>(byId->GetKeyDescriptor())->AddKeyField(0);
    TqrIndexDescriptor* byGrp = dict->GetIndicesDescriptor()->AddIndex("ByGrp", 0, nullptr, nullptr, "", 2);
    static_cast<TqrCompKeyDescriptor*>(byGrp->GetKeyDescriptor())->AddKeyField(1);
    ASSERT_EQ(database->TableBuild(false, name, "", dict.get(), tsPersistent, false), 0);
  }
  static TqrFieldsDescriptor& Wide(TqrAbstractCursor* c) { return *c->GetDictionary()->GetFieldsDescriptor(); }
  int32_t Put(TqrAbstractCursor* c, int32_t id) {
    TqrFieldsDescriptor& f = Wide(c);
    wide.assign(static_cast<size_t>(f.GetRecordLength()), 0);
    f.InitRecord(wide.data());
    f.SetFieldFromVariant(wide.data(), 0, Variant(id));
    f.SetFieldFromVariant(wide.data(), 1, Variant(id % 7));
    f.SetFieldFromVariant(wide.data(), 2, Variant("n" + std::to_string(id)));
    if (id % 5 == 1) {
      const std::string note(static_cast<size_t>(id % 13 + 1), char('a' + id % 26));
      uint64_t n = 0;
      if (int32_t r = c->BlobCreate(3, n)) return r;
      if (int32_t r = c->BlobWrite(3, n, 0, static_cast<int32_t>(note.size()), note.data())) return r;
      f.SetFieldNull(3, wide.data(), false);
      qrPutLE64(f.GetFieldPointer(3, wide.data()), n);
    }
    return c->RecordInsert(qrltNoLock, wide.data());
  }
  // Each row in the cursor's order as "id,grp,name" and, with notes, ",memo"
  // ("-" when null).
  std::vector<std::string> Rows(TqrAbstractCursor* c, bool notes) {
    TqrFieldsDescriptor& f = Wide(c);
    wide.assign(static_cast<size_t>(f.GetRecordLength()), 0);
    std::vector<std::string> rows;
    EXPECT_EQ(c->SetToBegin(), 0);
    while (c->RecordGetNext(qrltNoLock, wide.data()) == 0) {
      Variant id, grp, name;
      f.GetFieldAsVariant(wide.data(), 0, id);
      f.GetFieldAsVariant(wide.data(), 1, grp);
      f.GetFieldAsVariant(wide.data(), 2, name);
      std::string line = std::to_string(id.AsInteger()) + "," + std::to_string(grp.AsInteger()) + "," + name.AsString();
      if (notes) {
        std::string note = "-";
        if (!f.IsFieldNull(3, wide.data())) {
          const uint64_t n = qrGetLE64(f.GetFieldPointer(3, wide.data()));
          int64_t length = 0;
          EXPECT_EQ(c->BlobGetLength(3, n, length, false), 0);
          qrOwned<TqrMemoryStream> m(qr::create<TqrMemoryStream>());
          EXPECT_EQ(c->BlobRead(3, n, 0, static_cast<int32_t>(length), m.get(), false), 0);
          note.assign(static_cast<const char*>(m->Memory()), static_cast<size_t>(m->GetSize()));
        }
        line += "," + note;
      }
      rows.push_back(line);
    }
    return rows;
  }

  std::vector<uint8_t> wide;
  TqrTempStorageClass previousStorage = nullptr;
};

// A copy through a key of a source larger than the cache reads it once in
// record order, its runs kept in temporary storage; against the same copy
// with its runs read by blocks it gives the same records in the same order
// (the source's through its key) and the same keys in every index, whatever
// the key walked (unique or with duplicates), the holes deletes left, BLOB
// fields, a range, rows a caller's transaction added, or no row at all.
TEST_F(CopyReadOnce, ASourceReadOnceGivesWhatRunsReadByBlocksGive) {
  constexpr int32_t kRows = 2500;
  BuildWide("S");
  BuildWide("Empty");
  TqrAbstractCursor* s = nullptr;
  ASSERT_EQ(database->CursorOpen(s, "S", "", omReadWrite, smShared, 5000, false), 0);
  std::vector<int32_t> ids(kRows);
  std::iota(ids.begin(), ids.end(), 1);
  std::shuffle(ids.begin(), ids.end(), std::mt19937(29));
  ASSERT_EQ(database->TransactionStart(false, false), 0);
  for (int32_t id : ids) ASSERT_EQ(Put(s, id), 0);
  ASSERT_EQ(database->TransactionCommit(), 0);
  // Holes inside the record blocks.
  ASSERT_EQ(database->TransactionStart(false, false), 0);
  ASSERT_EQ(s->SetToBegin(), 0);
  std::vector<uint8_t> at(static_cast<size_t>(Wide(s).GetRecordLength()));
  while (s->RecordGetNext(qrltNoLock, at.data()) == 0) {
    Variant id;
    Wide(s).GetFieldAsVariant(at.data(), 0, id);
    if (id.AsInteger() % 4 == 0) {
      ASSERT_EQ(s->RecordDelete(at.data()), 0);
    }
  }
  ASSERT_EQ(database->TransactionCommit(), 0);
  TqrAbstractServerObject::SafeFree(s);
  std::vector<uint8_t> low(at.size()), high(at.size());
  struct Case {
    const char* what;
    const char* source;
    const char* index;
    uint8_t blobMode;
    bool ranged, callerRows, readOnce;
  };
  const Case cases[] = {
      {"unique key", "S", "ById", 0, false, false, true},
      {"key with duplicates", "S", "ByGrp", 0, false, false, true},
      {"memos copied: record by record", "S", "ById", 1, false, false, false},
      {"within a range", "S", "ById", 0, true, false, true},
      {"rows a caller's transaction added", "S", "ByGrp", 0, false, true, true},
      {"no row", "Empty", "ById", 0, false, false, false},
  };
  int made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> rows[2], byId[2], byGrp[2], model[2];
    for (int once = 0; once < 2; ++once) {
      // Runs of 256 records, and any source more than the cache holds.
      qrSetCopyReading(TqrCopyReading{1, 1, once == 1});
      const std::string name = "C" + std::to_string(++made);
      BuildWide(name);
      TqrAbstractCursor* from = nullptr;
      TqrAbstractCursor* into = nullptr;
      ASSERT_EQ(database->CursorOpen(from, c.source, "", omReadWrite, smShared, 5000, false), 0);
      ASSERT_EQ(database->CursorOpen(into, name, "", omReadWrite, smShared, 5000, false), 0);
      ASSERT_EQ(from->SwitchToIndex(c.index, 0, false), 0);
      if (c.ranged) {
        TqrFieldsDescriptor& f = Wide(from);
        f.InitRecord(low.data());
        f.InitRecord(high.data());
        f.SetFieldFromVariant(low.data(), 0, Variant(int32_t{300}));
        f.SetFieldFromVariant(high.data(), 0, Variant(int32_t{2100}));
        ASSERT_EQ(from->RangeSet(0, 0, false, low.data(), true, 0, 0, false, high.data(), true), 0);
      }
      if (c.callerRows) {
        ASSERT_EQ(database->TransactionStart(false, false), 0);
        for (int32_t id = kRows + 600; id > kRows; --id) ASSERT_EQ(Put(from, id), 0);
      }
      const uint64_t written = MemoryPages::Written;
      ASSERT_EQ(from->CopyRecords(into, c.blobMode, 0), 0);
      EXPECT_EQ(MemoryPages::Written > written, once == 1 && c.readOnce) << "read once";
      rows[once] = Rows(into, true);
      model[once] = Rows(from, false);
      ASSERT_EQ(into->SwitchToIndex("ById", 0, false), 0);
      byId[once] = Rows(into, true);
      ASSERT_EQ(into->SwitchToIndex("ByGrp", 0, false), 0);
      byGrp[once] = Rows(into, true);
      if (c.callerRows) {
        ASSERT_EQ(database->TransactionRollback(), 0);
      }
      TqrAbstractServerObject::SafeFree(into);
      TqrAbstractServerObject::SafeFree(from);
    }
    EXPECT_EQ(rows[1], rows[0]) << "the target's records in physical order";
    EXPECT_EQ(byId[1], byId[0]);
    EXPECT_EQ(byGrp[1], byGrp[0]);
    // The target's physical order is the source's through its key.
    std::vector<std::string> stored;
    for (const std::string& r : rows[1]) stored.push_back(r.substr(0, r.rfind(',')));
    EXPECT_EQ(stored, model[1]);
    EXPECT_EQ(rows[1].size(), c.source == std::string("Empty") ? 0u : model[1].size());
    if (c.blobMode == 0) {
      for (const std::string& r : rows[1]) ASSERT_EQ(r.back(), '-') << r;
    }
  }
}

// A spread that another session's commits meet (the cache's stamp moves
// between its slices) gives up what it took and the runs are read by
// blocks: the target still gets every row in key order, and the temporary
// storage gets every page back.
TEST_F(CopyReadOnce, ASpreadThatAnotherSessionsCommitsMeetStillGivesTheKeyOrder) {
  constexpr int32_t kRows = 20000;
  std::vector<int32_t> ids(kRows);
  std::iota(ids.begin(), ids.end(), 1);
  std::shuffle(ids.begin(), ids.end(), std::mt19937(31));
  ASSERT_EQ(database->TransactionStart(false, false), 0);
  for (int32_t id : ids) ASSERT_EQ(Insert(cursor, id), 0);
  ASSERT_EQ(database->TransactionCommit(), 0);
  ASSERT_EQ(cursor->SwitchToIndex("ById", 0, false), 0);
  BuildIdTable("Busy");
  qrSetCopyReading(TqrCopyReading{1, 1, true});
  std::atomic<bool> copying{true};
  std::atomic<int32_t> written{0};
  std::thread writer([&] {
    TqrAbstractSession* ws = nullptr;
    TqrAbstractDatabase* wd = nullptr;
    TqrAbstractCursor* busy = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenSession(engine, ws, wd));
    ASSERT_EQ(wd->CursorOpen(busy, "Busy", "", omReadWrite, smShared, 5000, false), 0);
    std::vector<uint8_t> row(record.size());
    TqrFieldsDescriptor& fields = *busy->GetDictionary()->GetFieldsDescriptor();
    for (int32_t id = 1; copying.load(); ++id) {
      fields.InitRecord(row.data());
      fields.SetFieldFromVariant(row.data(), 0, Variant(id));
      ASSERT_EQ(busy->RecordInsert(qrltNoLock, row.data()), 0);
      ++written;
    }
    TqrAbstractServerObject::SafeFree(ws);
  });
  while (written.load() < 10) std::this_thread::yield();
  for (const char* name : {"V", "W"}) {
    BuildIdTable(name);
    TqrAbstractCursor* into = nullptr;
    ASSERT_EQ(database->CursorOpen(into, name, "", omReadWrite, smShared, 5000, false), 0);
    EXPECT_EQ(cursor->CopyRecords(into, 0, 0), 0);
    std::vector<int32_t> expected(ids);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Ids(into), expected) << "the target's records in physical order";
    TqrAbstractServerObject::SafeFree(into);
  }
  copying = false;
  writer.join();
}

// A record filter on Id: even ids pass.
bool EvenIds(intptr_t data, const uint8_t* record) {
  auto* fields = reinterpret_cast<TqrFieldsDescriptor*>(data);
  Variant v;
  fields->GetFieldAsVariant(record, 0, v);
  return v.AsInteger() % 2 == 0;
}

// Batches of plain records are read in runs: across runs and record
// limits, both ways, with a filter and a range on, they hold exactly what
// reading record by record gives, and the cursor goes on from there.
TEST_F(BulkOnDisk, BatchesReadInRunsMatchRecordByRecordReads) {
  Fill(cursor, 1, 600);
  ASSERT_EQ(cursor->SwitchToIndex("ById", 0, false), 0);
  // The ids of a batch, its status and count checked against its size.
  auto batch = [&](int32_t maxRecords, bool forward, int32_t& status) {
    qrOwned<TqrMemoryStream> m(qr::create<TqrMemoryStream>());
    EXPECT_EQ(cursor->RecordGetBatch(INT32_MAX, 0, m.get(), maxRecords, forward), 0);
    const auto* p = static_cast<const uint8_t*>(m->Memory());
    status = static_cast<int32_t>(qrGetLE32(p));
    const uint32_t count = qrGetLE32(p + 4);
    const size_t entry = 4 + record.size();
    // An early end keeps the length word of the entry it could not read.
    EXPECT_EQ(static_cast<size_t>(m->GetSize()), 8 + count * entry + (status != 0 ? 4 : 0));
    std::vector<int32_t> ids;
    for (uint32_t i = 0; i < count; ++i) {
      EXPECT_EQ(qrGetLE32(p + 8 + i * entry), record.size());
      Variant v;
      Fields().GetFieldAsVariant(p + 12 + i * entry, 0, v);
      ids.push_back(v.AsInteger());
    }
    return ids;
  };
  auto idsBetween = [](int32_t from, int32_t to, int32_t step) {
    std::vector<int32_t> ids;
    for (int32_t id = from; step > 0 ? id <= to : id >= to; id += step) ids.push_back(id);
    return ids;
  };
  int32_t status = -1;
  ASSERT_EQ(cursor->SetToBegin(), 0);
  EXPECT_EQ(batch(257, true, status), idsBetween(1, 257, 1));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(batch(0, true, status), idsBetween(258, 600, 1));
  EXPECT_EQ(status, qrErrEndOfTable);
  EXPECT_TRUE(batch(0, true, status).empty());
  EXPECT_EQ(status, qrErrEndOfTable);
  ASSERT_EQ(cursor->SetToEnd(), 0);
  EXPECT_EQ(batch(300, false, status), idsBetween(600, 301, -1));
  ASSERT_EQ(cursor->RecordGetPrior(qrltNoLock, record.data()), 0);
  Variant v;
  Fields().GetFieldAsVariant(record.data(), 0, v);
  EXPECT_EQ(v.AsInteger(), 300) << "the cursor goes on after the batch's last record";

  // Even ids from 101 to 499 only.
  TqrFilterHandle h = 0;
  ASSERT_EQ(cursor->FilterAddCallback(reinterpret_cast<intptr_t>(&Fields()), EvenIds, h), 0);
  ASSERT_EQ(cursor->FilterActivate(h), 0);
  ASSERT_EQ(cursor->FilterSetTimeout(60000), 0);
  std::vector<uint8_t> from(record.size()), to(record.size());
  Fields().InitRecord(from.data());
  Fields().InitRecord(to.data());
  Fields().SetFieldFromVariant(from.data(), 0, Variant(int32_t{101}));
  Fields().SetFieldFromVariant(to.data(), 0, Variant(int32_t{499}));
  ASSERT_EQ(cursor->RangeSet(0, 0, false, from.data(), true, 0, 0, false, to.data(), true), 0);
  ASSERT_EQ(cursor->SetToBegin(), 0);
  EXPECT_EQ(batch(0, true, status), idsBetween(102, 498, 2));
  EXPECT_EQ(status, qrErrEndOfTable);
  ASSERT_EQ(cursor->SetToEnd(), 0);
  EXPECT_EQ(batch(0, false, status), idsBetween(498, 102, -2));
  EXPECT_EQ(status, qrErrBeginningOfTable);
}

// A memory stream takes a batch's records in place, any other stream a copy
// of the batch: both get the same bytes, also a stream reused after a longer
// batch, and a limit too small for one entry gives the header alone.
TEST_F(BulkOnDisk, ABatchIsTheSameBytesInEveryKindOfStream) {
  Fill(cursor, 1, 600);
  ASSERT_EQ(cursor->SwitchToIndex("ById", 0, false), 0);
  qrOwned<TqrMemoryStream> reused(qr::create<TqrMemoryStream>());
  ASSERT_EQ(cursor->SetToBegin(), 0);
  ASSERT_EQ(cursor->RecordGetBatch(INT32_MAX, 0, reused.get(), 0, true), 0);
  const struct {
    int32_t maxBytes, maxRecords;
  } cases[] = {{INT32_MAX, 300}, {INT32_MAX, 0}, {1000, 0}, {8, 0}, {INT32_MAX, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "maxBytes " << c.maxBytes << " maxRecords " << c.maxRecords);
    qrOwned<TqrVectorStream> copied(qr::create<TqrVectorStream>());
    ASSERT_EQ(cursor->SetToBegin(), 0);
    ASSERT_EQ(cursor->RecordGetBatch(c.maxBytes, 0, reused.get(), c.maxRecords, true), 0);
    ASSERT_EQ(cursor->SetToBegin(), 0);
    ASSERT_EQ(cursor->RecordGetBatch(c.maxBytes, 0, copied.get(), c.maxRecords, true), 0);
    EXPECT_EQ(reused->GetSize(), reused->Seek(0, soCurrent)) << "the position is at the batch's end";
    const auto* p = static_cast<const uint8_t*>(reused->Memory());
    const std::vector<uint8_t> inPlace(p, p + reused->GetSize());
    EXPECT_EQ(inPlace, copied->Take());
    EXPECT_GE(inPlace.size(), 8u);
  }
}

// On the sequential access index a walk steps through each record block in
// place: deleted records inside blocks are skipped, batches may end inside a
// block and go on from there, both directions agree with the key order (the
// ids were stored in that order), and records stored or deleted by another
// cursor in the middle of a walk are seen as a fresh walk sees them.
TEST_F(BulkOnDisk, WalksInRecordOrderSkipDeletedRecordsInsideBlocks) {
  Fill(cursor, 1, 1500);
  ASSERT_EQ(database->TransactionStart(false, false), 0);
  ASSERT_EQ(cursor->SetToBegin(), 0);
  while (cursor->RecordGetNext(qrltNoLock, record.data()) == 0) {
    const int32_t id = IdOf(record.data());
    if (id % 7 == 0 || (id >= 100 && id <= 130) || (id >= 900 && id <= 1300)) {
      ASSERT_EQ(cursor->RecordDelete(nullptr), 0);
    }
  }
  ASSERT_EQ(database->TransactionCommit(), 0);
  TqrAbstractCursor* byKey = nullptr;
  ASSERT_EQ(database->CursorOpen(byKey, "T", "", omReadWrite, smShared, 5000, false), 0);
  ASSERT_EQ(byKey->SwitchToIndex("ById", 0, false), 0);
  const std::vector<int32_t> want = Ids(byKey);
  ASSERT_EQ(want.size(), 1500u - 1500 / 7 - 27 - 344);
  int32_t index = -1;
  ASSERT_EQ(cursor->GetIndexID(index), 0);
  ASSERT_EQ(index, 0) << "a cursor opens on the sequential access index";
  EXPECT_EQ(Ids(cursor), want);
  std::vector<int32_t> backward;
  ASSERT_EQ(cursor->SetToEnd(), 0);
  while (cursor->RecordGetPrior(qrltNoLock, record.data()) == 0) backward.push_back(IdOf(record.data()));
  EXPECT_EQ(backward, std::vector<int32_t>(want.rbegin(), want.rend()));

  // Batches of 97 records end inside blocks; a record read after each goes
  // on from the batch's last.
  std::vector<int32_t> batched;
  ASSERT_EQ(cursor->SetToBegin(), 0);
  for (int32_t status = 0; status == 0;) {
    qrOwned<TqrMemoryStream> m(qr::create<TqrMemoryStream>());
    ASSERT_EQ(cursor->RecordGetBatch(INT32_MAX, 0, m.get(), 97, true), 0);
    const auto* p = static_cast<const uint8_t*>(m->Memory());
    status = static_cast<int32_t>(qrGetLE32(p));
    const uint32_t count = qrGetLE32(p + 4);
    for (uint32_t i = 0; i < count; ++i) batched.push_back(IdOf(p + 12 + i * (4 + record.size())));
    if (status == 0 && cursor->RecordGetNext(qrltNoLock, record.data()) == 0) batched.push_back(IdOf(record.data()));
  }
  EXPECT_EQ(batched, want);

  // Another cursor stores a record (into a slot a delete freed) and deletes
  // one ahead of a walk standing on 97.
  ASSERT_EQ(cursor->SetToBegin(), 0);
  while (cursor->RecordGetNext(qrltNoLock, record.data()) == 0 && IdOf(record.data()) != 97) {
  }
  ASSERT_EQ(IdOf(record.data()), 97);
  ASSERT_EQ(Insert(byKey, 5000), 0);
  Fields().InitRecord(record.data());
  Fields().SetFieldFromVariant(record.data(), 0, Variant(int32_t{99}));
  ASSERT_EQ(byKey->SetToKey(TqrSearchKeyAction::skaEqualFirst, 1, 0, false, record.data()), 0);
  ASSERT_EQ(byKey->RecordGetNext(qrltNoLock, record.data()), 0);
  ASSERT_EQ(byKey->RecordDelete(nullptr), 0);
  ASSERT_EQ(byKey->SwitchToIndex("", 0, false), 0);
  const std::vector<int32_t> fresh = Ids(byKey);
  auto at97 = std::find(fresh.begin(), fresh.end(), 97);
  ASSERT_NE(at97, fresh.end());
  ASSERT_EQ(cursor->RecordGetPrior(qrltNoLock, record.data()), 0);
  EXPECT_EQ(IdOf(record.data()), *(at97 - 1));
  std::vector<int32_t> rest;
  while (cursor->RecordGetNext(qrltNoLock, record.data()) == 0) rest.push_back(IdOf(record.data()));
  EXPECT_EQ(rest, std::vector<int32_t>(at97, fresh.end()));
  EXPECT_NE(std::find(rest.begin(), rest.end(), 5000), rest.end());
  TqrAbstractServerObject::SafeFree(byKey);
}

// A walk in record order goes on from the index's leaf copy at each record
// block's end: records stored or deleted under it, by another cursor of its
// transaction or by another session's commits, are seen as they are, in both
// directions, whether the change falls inside a block or at its end.
TEST_F(BulkOnDisk, WalksInRecordOrderSeeChangesMadeBetweenSteps) {
  constexpr int32_t kRows = 3000;
  Fill(cursor, 1, kRows);
  TqrAbstractSession* session2 = nullptr;
  TqrAbstractDatabase* database2 = nullptr;
  ASSERT_NO_FATAL_FAILURE(OpenSession(engine, session2, database2));
  struct Case {
    const char* name;
    bool sameTransaction;  // else another session, each change committed
    bool insert;           // else the walk's next record is deleted
    bool forward;
  };
  const Case cases[] = {
      {"delete, same transaction, forward", true, false, true},
      {"delete, same transaction, backward", true, false, false},
      {"insert, same transaction, forward", true, true, true},
      {"insert, same transaction, backward", true, true, false},
      {"delete, other session, forward", false, false, true},
      {"delete, other session, backward", false, false, false},
      {"insert, other session, forward", false, true, true},
      {"insert, other session, backward", false, true, false},
  };
  // Every third record of the middle third changes the table under the walk.
  auto changesAt = [](int32_t id) { return id > kRows / 3 && id <= 2 * kRows / 3 && id % 3 == 0; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(cursor->DeleteRecords(), 0);
    Fill(cursor, 1, kRows);
    TqrAbstractCursor* other = nullptr;
    TqrAbstractDatabase* owner = c.sameTransaction ? database : database2;
    ASSERT_EQ(owner->CursorOpen(other, "T", "", omReadWrite, smShared, 5000, false), 0);
    ASSERT_EQ(other->SwitchToIndex("ById", 0, false), 0);
    if (c.sameTransaction) {
      ASSERT_EQ(database->TransactionStart(false, false), 0);
    }
    // Refilled, the records' order is the order of the blocks the file
    // hands out again, not the ids'.
    const std::vector<int32_t> before = Ids(cursor);
    std::map<int32_t, size_t> at;
    for (size_t i = 0; i < before.size(); ++i) at[before[i]] = i;
    const int step = c.forward ? 1 : -1;
    std::vector<int32_t> walked;
    std::vector<std::pair<int32_t, int32_t>> stored;  // (record, where the walk stood)
    size_t changes = 0;
    ASSERT_EQ(c.forward ? cursor->SetToBegin() : cursor->SetToEnd(), 0);
    std::vector<uint8_t> row(record.size());
    auto next = [&] {
      return c.forward ? cursor->RecordGetNext(qrltNoLock, row.data()) : cursor->RecordGetPrior(qrltNoLock, row.data());
    };
    while (next() == 0) {
      const int32_t id = IdOf(row.data());
      walked.push_back(id);
      if (id > kRows || !changesAt(id)) continue;
      if (c.insert) {
        ASSERT_EQ(Insert(other, kRows + id), 0);
        ++changes;
        stored.emplace_back(kRows + id, id);
        continue;
      }
      // The record next in the walk's direction; never one deleted before.
      const auto i = static_cast<int64_t>(at[id]) + step;
      if (i < 0 || i >= static_cast<int64_t>(before.size())) continue;
      Fields().InitRecord(record.data());
      Fields().SetFieldFromVariant(record.data(), 0, Variant(before[static_cast<size_t>(i)]));
      ASSERT_EQ(other->SetToKey(TqrSearchKeyAction::skaEqualFirst, 1, 0, false, record.data()), 0);
      ASSERT_EQ(other->RecordGetNext(qrltNoLock, record.data()), 0);
      ASSERT_EQ(other->RecordDelete(nullptr), 0);
      ++changes;
    }
    ASSERT_GT(changes, 100u);
    // What a fresh walk sees now, less the records stored behind the walk
    // (before the record it stood on when they were stored).
    std::vector<int32_t> after = Ids(cursor);
    ASSERT_EQ(after.size(), c.insert ? before.size() + changes : before.size() - changes);
    std::map<int32_t, size_t> now;
    for (size_t i = 0; i < after.size(); ++i) now[after[i]] = i;
    std::set<int32_t> behind;
    for (const auto& [id, standing] : stored)
      if (c.forward ? now[id] < now[standing] : now[id] > now[standing]) behind.insert(id);
    if (!c.forward) std::reverse(after.begin(), after.end());
    std::vector<int32_t> want;
    for (int32_t id : after)
      if (!behind.count(id)) want.push_back(id);
    EXPECT_EQ(walked, want);
    if (c.sameTransaction) {
      ASSERT_EQ(database->TransactionCommit(), 0);
    }
    TqrAbstractServerObject::SafeFree(other);
  }
}

// Deleting every record of a cursor that nothing narrows goes in runs and
// keeps each record's own checks: a record another cursor holds stops it
// with the code the record-by-record path gives, and nothing is deleted;
// inside a caller's transaction the records come back with its rollback.
TEST_F(BulkOnDisk, DeletingEveryRecordKeepsRecordLocksAndTransactions) {
  Fill(cursor, 1, 600);
  TqrAbstractCursor* other = nullptr;
  ASSERT_EQ(database->CursorOpen(other, "T", "", omReadWrite, smShared, 5000, false), 0);
  ASSERT_EQ(other->SetToBegin(), 0);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(other->RecordGetNext(qrltNoLock, record.data()), 0);
  ASSERT_EQ(other->RecordGet(qrltWriteLock, record.data()), 0);
  const int32_t inRuns = cursor->DeleteRecords();
  EXPECT_NE(inRuns, 0);
  EXPECT_EQ(Count(cursor), 600);
  // A range over every id (deleted in key order) stops the same way.
  ASSERT_EQ(cursor->SwitchToIndex("ById", 0, false), 0);
  std::vector<uint8_t> from(record.size());
  Fields().InitRecord(from.data());
  Fields().SetFieldFromVariant(from.data(), 0, Variant(int32_t{1}));
  ASSERT_EQ(cursor->RangeSet(0, 0, false, from.data(), true, 0, 0, false, nullptr, true), 0);
  EXPECT_EQ(cursor->DeleteRecords(), inRuns);
  EXPECT_EQ(Count(cursor), 600);
  ASSERT_EQ(cursor->RangeReset(), 0);
  ASSERT_EQ(other->RecordLockRelease(true), 0);
  TqrAbstractServerObject::SafeFree(other);

  ASSERT_EQ(database->TransactionStart(false, false), 0);
  ASSERT_EQ(cursor->DeleteRecords(), 0);
  EXPECT_EQ(Count(cursor), 0);
  EXPECT_TRUE(Ids(cursor).empty());
  ASSERT_EQ(database->TransactionRollback(), 0);
  EXPECT_EQ(Count(cursor), 600);
  EXPECT_EQ(Ids(cursor).size(), 600u);

  ASSERT_EQ(cursor->DeleteRecords(), 0);
  EXPECT_EQ(Count(cursor), 0);
  EXPECT_TRUE(Ids(cursor).empty());
  ASSERT_EQ(Insert(cursor, 7), 0);
  EXPECT_EQ(Ids(cursor), std::vector<int32_t>{7});
}

// A range deletes exactly the rows it holds, over several runs, in key
// order; bounds exclusive or open at one end keep what lies outside.
TEST_F(BulkOnDisk, DeletingARangeTakesItsRowsOnly) {
  struct Case {
    int32_t from, to;  // 0: open
    bool inclusive;
    int32_t firstGone, lastGone;  // the rows the range holds; every other row stays
  };
  const Case cases[] = {{201, 800, true, 201, 800}, {201, 800, false, 202, 799}, {0, 700, true, 1, 700},
                        {650, 0, true, 650, 1000}};
  ASSERT_EQ(cursor->SwitchToIndex("ById", 0, false), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << ".." << c.to << (c.inclusive ? " inclusive" : " exclusive"));
    ASSERT_EQ(cursor->RangeReset(), 0);
    ASSERT_EQ(cursor->DeleteRecords(), 0);
    Fill(cursor, 1, 1000);
    std::vector<uint8_t> from(record.size()), to(record.size());
    Fields().InitRecord(from.data());
    Fields().InitRecord(to.data());
    Fields().SetFieldFromVariant(from.data(), 0, Variant(c.from));
    Fields().SetFieldFromVariant(to.data(), 0, Variant(c.to));
    ASSERT_EQ(cursor->RangeSet(0, 0, false, c.from ? from.data() : nullptr, c.inclusive, 0, 0, false,
                               c.to ? to.data() : nullptr, c.inclusive),
              0);
    ASSERT_EQ(cursor->DeleteRecords(), 0);
    EXPECT_TRUE(Ids(cursor).empty());
    ASSERT_EQ(cursor->RangeReset(), 0);
    std::vector<int32_t> left;
    for (int32_t id = 1; id <= 1000; ++id)
      if (id < c.firstGone || id > c.lastGone) left.push_back(id);
    EXPECT_EQ(Ids(cursor), left);
    EXPECT_EQ(Count(cursor), static_cast<int64_t>(left.size()));
  }
}

// Told of every record written or removed: the disk is full from the
// hundredth on (the storage's code for a failed write, raised midway).
class DiskFullAfter : public TqrTableExtension {
  QR_CLASS(DiskFullAfter, TqrTableExtension)
 public:
  int left = -1;  // records until the disk is full; -1: never
  void RecordInserted(TqrBaseTransaction*, int64_t, const uint8_t*) override { Step(); }
  void RecordDeleted(TqrBaseTransaction*, int64_t, const uint8_t*) override { Step(); }

 private:
  void Step() {
    if (left < 0) return;
    if (left-- == 0) throw EqrServerException(qrErrWriteFailure, "No space left on device");
  }
};

// The disk fills up while a copy or a delete runs inside a caller's
// transaction: the operation answers the write's code, the transaction then
// refuses to commit (15443), and after its rollback nothing of it is left.
TEST_F(BulkOnDisk, DiskFullMidwayInsideACallersTransaction) {
  Fill(cursor, 1, 300);
  ASSERT_EQ(Insert(target, 900000), 0);
  struct Case {
    const char* what;
    TqrAbstractCursor* full;  // the table whose disk fills
    std::function<int32_t()> run;
  };
  const Case cases[] = {
      {"copy", target, [&] { return cursor->CopyRecords(target, 0, 0); }},
      {"delete", cursor, [&] { return cursor->DeleteRecords(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto* disk = qr::create<DiskFullAfter>();
    static_cast<TqrServerTableCursor*>(c.full)->RootTable()->Harness().AddExtension(qrOwned<TqrTableExtension>(disk));
    ASSERT_EQ(database->TransactionStart(false, false), 0);
    ASSERT_EQ(Insert(target, 900001), 0);
    disk->left = 100;
    EXPECT_EQ(c.run(), qrErrWriteFailure);
    disk->left = -1;
    EXPECT_EQ(database->TransactionCommit(), qrErrTransactionCorrupt);
    ASSERT_EQ(database->TransactionRollback(), 0);
    EXPECT_EQ(Count(cursor), 300);
    EXPECT_EQ(Ids(target), std::vector<int32_t>{900000});
  }
  // Outside a transaction the operation's own level is all there is.
  ASSERT_EQ(cursor->DeleteRecords(), 0);
  EXPECT_EQ(Count(cursor), 0);
}

// Every mode, at once and as a task, in physical order and on an index with
// a range, with a filter on: the same counts, and the cursor's place kept.
TEST_F(BulkOnDisk, CountsOfEveryModeAtOnceAndAsTasks) {
  Fill(cursor, 1, 10);
  TqrFilterHandle h = 0;
  ASSERT_EQ(cursor->FilterAddCallback(reinterpret_cast<intptr_t>(&Fields()), EvenIds, h), 0);
  ASSERT_EQ(cursor->FilterActivate(h), 0);
  // The reads below pass filtered records: without a filter time-out a
  // loaded machine's next tick would end them.
  ASSERT_EQ(cursor->FilterSetTimeout(60000), 0);
  std::vector<uint8_t> from(record.size()), to(record.size());
  Fields().InitRecord(from.data());
  Fields().InitRecord(to.data());
  Fields().SetFieldFromVariant(from.data(), 0, Variant(int32_t{3}));
  Fields().SetFieldFromVariant(to.data(), 0, Variant(int32_t{7}));
  struct Case {
    bool indexed;
    int64_t counts[5];
  };
  // Physical order: modes 0 to 2 the table, 3 and 4 the even ids.  On ById
  // with the range 3..7: the table, its keys, the range, the range's evens.
  for (const Case& c : {Case{false, {10, 10, 10, 5, 5}}, Case{true, {10, 10, 5, 2, 2}}}) {
    if (c.indexed) {
      ASSERT_EQ(cursor->SwitchToIndex("ById", 0, false), 0);
      ASSERT_EQ(cursor->RangeSet(0, 0, false, from.data(), true, 0, 0, false, to.data(), true), 0);
    }
    ASSERT_EQ(cursor->SetToBegin(), 0);
    ASSERT_EQ(cursor->RecordGetNext(qrltNoLock, record.data()), 0);  // on the first record that passes
    std::vector<uint8_t> first = record;
    for (uint8_t mode = 0; mode <= 4; ++mode) {
      SCOPED_TRACE("indexed " + std::to_string(c.indexed) + " mode " + std::to_string(mode));
      int64_t n = -1;
      ASSERT_EQ(cursor->GetRecordCountEx(mode, n, false), 0);
      EXPECT_EQ(n, c.counts[mode]);
      TqrAbstractTaskInfo* task = nullptr;
      ASSERT_EQ(cursor->GetRecordCountExAsync(mode, task), 0);
      ASSERT_NE(task, nullptr);
      const TqrTaskStatusRecord s = WaitFor(task);
      EXPECT_EQ(s.Result, 0);
      EXPECT_EQ(s.Read, static_cast<uint32_t>(c.counts[mode]));
      EXPECT_EQ(s.Written, s.Read);
      TqrAbstractServerObject::SafeFree(task);
      ASSERT_EQ(cursor->RecordGet(qrltNoLock, record.data()), 0);
      EXPECT_EQ(record, first) << "the count moved the cursor";
    }
  }
  int64_t n = 0;
  EXPECT_EQ(cursor->GetRecordCountEx(5, n, false), qrErrOutOfRange);
  TqrAbstractTaskInfo* task = nullptr;
  EXPECT_EQ(cursor->GetRecordCountExAsync(5, task), qrErrOutOfRange);
  EXPECT_EQ(task, nullptr);
}

// Held at a record of the walk until the test lets it go.
struct WalkGate {
  TqrFieldsDescriptor* fields;
  std::atomic<bool> reached{false};
  std::atomic<bool> release{false};
};
bool HoldAtTheHundredth(intptr_t data, const uint8_t* record) {
  auto* gate = reinterpret_cast<WalkGate*>(data);
  Variant v;
  gate->fields->GetFieldAsVariant(record, 0, v);
  if (v.AsInteger() == 100 && !gate->release.load()) {
    gate->reached = true;
    while (!gate->release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A count that walks holds its session on its own thread: any other thread
// entering the session is refused with 8455 meanwhile.  A cancel ends the
// walk with 13062; the session is free again, the cursor's filter is back
// and the cursor can count anew.
TEST_F(BulkOnDisk, AWalkingCountHoldsItsSessionUntilItIsCancelled) {
  Fill(cursor, 1, 300);
  WalkGate gate{&Fields()};
  TqrFilterHandle h = 0;
  ASSERT_EQ(cursor->FilterAddCallback(reinterpret_cast<intptr_t>(&gate), HoldAtTheHundredth, h), 0);
  ASSERT_EQ(cursor->FilterActivate(h), 0);
  TqrAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(cursor->GetRecordCountExAsync(3, task), 0);
  for (int i = 0; i < 20000 && !gate.reached.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(gate.reached.load());
  int64_t n = 0;
  EXPECT_EQ(cursor->GetRecordCountEx(0, n, false), qrErrIllegalReentry);
  int32_t other = 0;
  std::thread([&] { other = target->RecordGetNext(qrltNoLock, record.data()); }).join();
  EXPECT_EQ(other, qrErrIllegalReentry);
  TqrAbstractTaskInfo* second = nullptr;
  EXPECT_EQ(cursor->GetRecordCountExAsync(3, second), qrErrIllegalReentry);
  EXPECT_EQ(second, nullptr);

  ASSERT_EQ(task->Cancel(), 0);
  gate.release = true;
  const TqrTaskStatusRecord s = WaitFor(task);
  EXPECT_EQ(s.Result, qrErrUpdateAborted);
  EXPECT_LT(s.Read, 300u);
  ASSERT_EQ(cursor->GetRecordCountEx(3, n, false), 0);
  EXPECT_EQ(n, 300) << "the filter is back";
  TqrAbstractTaskInfo* again = nullptr;
  ASSERT_EQ(cursor->GetRecordCountExAsync(3, again), 0);
  EXPECT_EQ(WaitFor(again).Read, 300u);
  TqrAbstractServerObject::SafeFree(again);
  TqrAbstractServerObject::SafeFree(task);
}

// A cursor freed while its count walks stops the walk first (it reads
// through the cursor); the task stays readable and ends cancelled.
TEST_F(BulkOnDisk, ACursorFreedDuringItsCountStopsTheWalk) {
  Fill(cursor, 1, 300);
  WalkGate gate{&Fields()};
  TqrFilterHandle h = 0;
  ASSERT_EQ(cursor->FilterAddCallback(reinterpret_cast<intptr_t>(&gate), HoldAtTheHundredth, h), 0);
  ASSERT_EQ(cursor->FilterActivate(h), 0);
  TqrAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(cursor->GetRecordCountExAsync(4, task), 0);
  for (int i = 0; i < 20000 && !gate.reached.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(gate.reached.load());
  std::thread letGo([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    gate.release = true;
  });
  TqrAbstractServerObject::SafeFree(cursor);
  letGo.join();
  cursor = nullptr;
  const TqrTaskStatusRecord s = WaitFor(task);
  EXPECT_EQ(s.Result, qrErrUpdateAborted);
  EXPECT_LT(s.Read, 300u);
  TqrAbstractServerObject::SafeFree(task);
  int64_t n = 0;
  EXPECT_EQ(target->GetRecordCountEx(0, n, false), 0);
}

// Tables "B" and "B2": Id:Int32 (unique index), Name:ShortString:10 and a
// memo, with a cursor on each; B holds records with and without memos.
class BatchTables : public BulkOnDisk {
 protected:
  void SetUp() override {
    BulkOnDisk::SetUp();
    for (const char* name : {"B", "B2"}) {
      qrOwned<TqrServerDataDict> dict = ServerWorld::Dictionary();
      dict->GetFieldsDescriptor()->AddField("Name", "", TqrFieldType::qrtShortString, 10, 0, false);
      dict->GetFieldsDescriptor()->AddField("Note", "", TqrFieldType::qrtBlobMemo, 0, 0, false);
      qrUseBlobEngine(*dict, qrDefaultEngineName);
      TqrIndexDescriptor* index = dict->GetIndicesDescriptor()->AddIndex("ById", 0, nullptr, nullptr, "", 0);
      static_cast<TqrCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(0);
      ASSERT_EQ(database->TableBuild(false, name, "", dict.get(), tsPersistent, false), 0);
    }
    ASSERT_EQ(database->CursorOpen(b, "B", "", omReadWrite, smShared, 5000, false), 0);
    ASSERT_EQ(database->CursorOpen(b2, "B2", "", omReadWrite, smShared, 5000, false), 0);
    row.assign(static_cast<size_t>(B().GetRecordLength()), 0);
    for (int32_t id = 1; id <= 5; ++id)
      ASSERT_EQ(InsertRow(b, id, "n" + std::to_string(id), id % 2 ? std::string(static_cast<size_t>(id * 700), char('a' + id)) : ""), 0);
  }
  TqrFieldsDescriptor& B() { return *b->GetDictionary()->GetFieldsDescriptor(); }
  int32_t InsertRow(TqrAbstractCursor* c, int32_t id, const std::string& name, const std::string& note) {
    B().InitRecord(row.data());
    B().SetFieldFromVariant(row.data(), 0, Variant(id));
    B().SetFieldFromVariant(row.data(), 1, Variant(name));
    if (!note.empty()) {
      uint64_t n = 0;
      if (int32_t r = c->BlobCreate(2, n)) return r;
      if (int32_t r = c->BlobWrite(2, n, 0, static_cast<int32_t>(note.size()), note.data())) return r;
      B().SetFieldNull(2, row.data(), false);
      qrPutLE64(B().GetFieldPointer(2, row.data()), n);
    }
    return c->RecordInsert(qrltNoLock, row.data());
  }
  // Each row as "id,name,note".
  std::vector<std::string> Rows(TqrAbstractCursor* c) {
    std::vector<std::string> rows;
    EXPECT_EQ(c->SetToBegin(), 0);
    while (c->RecordGetNext(qrltNoLock, row.data()) == 0) {
      Variant id, name;
      B().GetFieldAsVariant(row.data(), 0, id);
      B().GetFieldAsVariant(row.data(), 1, name);
      std::string note;
      if (!B().IsFieldNull(2, row.data())) {
        const uint64_t n = qrGetLE64(B().GetFieldPointer(2, row.data()));
        int64_t length = 0;
        EXPECT_EQ(c->BlobGetLength(2, n, length, false), 0);
        qrOwned<TqrMemoryStream> m(qr::create<TqrMemoryStream>());
        EXPECT_EQ(c->BlobRead(2, n, 0, static_cast<int32_t>(length), m.get(), false), 0);
        note.assign(static_cast<const char*>(m->Memory()), static_cast<size_t>(m->GetSize()));
      }
      rows.push_back(std::to_string(id.AsInteger()) + "," + name.AsString() + "," + note);
    }
    return rows;
  }
  void Clear(TqrAbstractCursor* c) {
    ASSERT_EQ(c->SetToBegin(), 0);
    while (c->RecordGetNext(qrltNoLock, row.data()) == 0) ASSERT_EQ(c->RecordDelete(nullptr), 0);
  }
  std::vector<uint8_t> Batch(TqrAbstractCursor* c, TqrRecordGetBatchExOptions options, int32_t maxBytes = INT32_MAX) {
    qrOwned<TqrMemoryStream> m(qr::create<TqrMemoryStream>());
    EXPECT_EQ(c->SetToBegin(), 0);
    EXPECT_EQ(c->RecordGetBatch(maxBytes, options, m.get(), 0, true), 0);
    const auto* p = static_cast<const uint8_t*>(m->Memory());
    return std::vector<uint8_t>(p, p + m->GetSize());
  }
  int32_t Put(TqrAbstractCursor* c, const std::vector<uint8_t>& bytes) {
    qrOwned<TqrMemoryStream> m(qr::create<TqrMemoryStream>());
    if (!bytes.empty()) m->Write(bytes.data(), static_cast<int32_t>(bytes.size()));
    return c->RecordInsertBatch(m.get());
  }

  TqrAbstractCursor* b = nullptr;
  TqrAbstractCursor* b2 = nullptr;
  std::vector<uint8_t> row;
};

// A batch with its memos stores the same rows elsewhere; without the BLOB
// option the memos travel as null; limits end a batch between entries.
TEST_F(BatchTables, ABatchReadIsStoredBackWhole) {
  const std::vector<uint8_t> all = Batch(b, qrBatchOption(gboBlobs));
  EXPECT_EQ(static_cast<int32_t>(qrGetLE32(all.data())), qrErrEndOfTable);
  EXPECT_EQ(qrGetLE32(all.data() + 4), 5u);
  ASSERT_EQ(Put(b2, all), 0);
  EXPECT_EQ(Rows(b2), Rows(b));
  EXPECT_EQ(Rows(b2)[0], "1,n1," + std::string(700, 'b'));

  // Without the BLOB option a memo travels as its BLOB number, to be read
  // through the cursor.
  const std::vector<uint8_t> bare = Batch(b, 0);
  const uint8_t* first = bare.data() + 12;
  ASSERT_FALSE(B().IsFieldNull(2, first));
  int64_t length = 0;
  EXPECT_EQ(b->BlobGetLength(2, qrGetLE64(B().GetFieldPointer(2, first)), length, false), 0);
  EXPECT_EQ(length, 700);

  const size_t entry = 4 + static_cast<size_t>(B().GetRecordLength());
  for (int32_t limit : {0, 8, 9, static_cast<int32_t>(8 + entry), static_cast<int32_t>(9 + entry)}) {
    const std::vector<uint8_t> part = Batch(b, 0, limit);
    const uint32_t expected = limit <= 8 ? 0 : limit <= static_cast<int32_t>(8 + entry) ? 1 : 2;
    EXPECT_EQ(qrGetLE32(part.data() + 4), expected) << "max bytes " << limit;
    EXPECT_EQ(qrGetLE32(part.data()), 0u) << "a limit ended the batch";
  }
}

// Streams that do not hold together answer 9986 and store nothing; a
// batch refused midway (a duplicate key) leaves nothing either, also inside
// a running transaction, which still commits.
TEST_F(BatchTables, RefusedBatchesStoreNothing) {
  const std::vector<uint8_t> all = Batch(b, qrBatchOption(gboBlobs));
  const size_t recordLength = static_cast<size_t>(B().GetRecordLength());
  const size_t noteAt = 12 + static_cast<size_t>(B().GetField(2)->fdOffset);
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
  };
  const Case cases[] = {
      {"shorter than its header", [](auto& s) { s.resize(7); }},
      {"a count beyond the stream", [](auto& s) { qrPutLE32(s.data() + 4, 6); }},
      {"a huge count", [](auto& s) { qrPutLE32(s.data() + 4, 0xFFFFFFFFu); }},
      {"an entry shorter than a record", [&](auto& s) { qrPutLE32(s.data() + 8, static_cast<uint32_t>(recordLength - 1)); }},
      {"an entry past the end", [](auto& s) { qrPutLE32(s.data() + 8, 0x7FFFFFF0u); }},
      {"a BLOB offset inside the record", [&](auto& s) { qrPutLE64(s.data() + noteAt, 12); }},
      {"a BLOB offset past the end", [&](auto& s) { qrPutLE64(s.data() + noteAt, s.size() + 100); }},
      {"a BLOB offset far away", [&](auto& s) { qrPutLE64(s.data() + noteAt, 0xFFFFFFFFFFFFFFF0ull); }},
      {"a BLOB length past its entry", [&](auto& s) { qrPutLE32(s.data() + qrGetLE64(s.data() + noteAt), 0x7FFFFFFFu); }},
      {"the last entry cut short", [](auto& s) { s.resize(s.size() - 10); }},
  };
  ASSERT_EQ(InsertRow(b2, 9, "kept", "memo"), 0);
  const std::vector<std::string> before = Rows(b2);
  for (const Case& c : cases) {
    std::vector<uint8_t> s = all;
    c.damage(s);
    EXPECT_EQ(Put(b2, s), qrErrInvalidParameter) << c.what;
    EXPECT_EQ(Rows(b2), before) << c.what;
  }
  // Record 3 is there already: the batch stops at it and takes back 1 and 2.
  ASSERT_EQ(InsertRow(b2, 3, "dup", ""), 0);
  const std::vector<std::string> withThree = Rows(b2);
  EXPECT_EQ(Put(b2, all), qrErrKeyViolation);
  EXPECT_EQ(Rows(b2), withThree);
  ASSERT_EQ(database->TransactionStart(false, false), 0);
  EXPECT_EQ(Put(b2, all), qrErrKeyViolation);
  ASSERT_EQ(database->TransactionCommit(), 0);
  EXPECT_EQ(Rows(b2), withThree);
}

// A batch is stored only when each entry is exactly a record of this table
// followed by what batch reads put there: an optional bookmark of any of
// the table's indices, then the BLOB blocks.  Records of a table with a
// longer record, or stray bytes after a record, are refused with nothing
// stored instead of being cut to the record's length.
TEST_F(BatchTables, OnlyEntriesHoldingExactlyARecordOfTheTableAreStored) {
  // "W": the same fields with a longer Name, holding the same rows.
  qrOwned<TqrServerDataDict> dict = ServerWorld::Dictionary();
  dict->GetFieldsDescriptor()->AddField("Name", "", TqrFieldType::qrtShortString, 40, 0, false);
  dict->GetFieldsDescriptor()->AddField("Note", "", TqrFieldType::qrtBlobMemo, 0, 0, false);
  qrUseBlobEngine(*dict, qrDefaultEngineName);
  ASSERT_EQ(database->TableBuild(false, "W", "", dict.get(), tsPersistent, false), 0);
  TqrAbstractCursor* w = nullptr;
  ASSERT_EQ(database->CursorOpen(w, "W", "", omReadWrite, smShared, 5000, false), 0);
  TqrFieldsDescriptor& wf = *w->GetDictionary()->GetFieldsDescriptor();
  std::vector<uint8_t> wide(static_cast<size_t>(wf.GetRecordLength()));
  for (int32_t id = 1; id <= 3; ++id) {
    wf.InitRecord(wide.data());
    wf.SetFieldFromVariant(wide.data(), 0, Variant(id));
    wf.SetFieldFromVariant(wide.data(), 1, Variant(std::string("w") + std::to_string(id)));
    ASSERT_EQ(w->RecordInsert(qrltNoLock, wide.data()), 0);
  }

  const size_t recordLength = static_cast<size_t>(B().GetRecordLength());
  // The stream with k bytes of fill put after each entry's record.
  auto widened = [&](const std::vector<uint8_t>& in, size_t k, uint8_t fill) {
    std::vector<uint8_t> out(in.begin(), in.begin() + 8);
    size_t at = 8;
    for (uint32_t i = 0; i < qrGetLE32(in.data() + 4); ++i) {
      const uint32_t length = qrGetLE32(in.data() + at);
      const size_t from = at + 4, to = out.size() + 4;
      BatchTestPut32(out, static_cast<uint32_t>(length + k));
      out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(from),
                 in.begin() + static_cast<std::ptrdiff_t>(from + recordLength));
      out.insert(out.end(), k, fill);
      out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(from + recordLength),
                 in.begin() + static_cast<std::ptrdiff_t>(from + length));
      if (!B().IsFieldNull(2, out.data() + to)) {
        uint8_t* note = B().GetFieldPointer(2, out.data() + to);
        qrPutLE64(note, qrGetLE64(note) - from + to + k);
      }
      at = from + length;
    }
    return out;
  };
  const uint8_t blobs = qrBatchOption(gboBlobs), marks = qrBatchOption(gboBlobs) | qrBatchOption(gboBookmarks);
  const std::vector<uint8_t> plain = Batch(b, blobs);
  std::vector<uint8_t> onKey = Batch(b, marks);
  ASSERT_EQ(b->SwitchToIndex("ById", -1, false), 0);
  const std::vector<uint8_t> byId = Batch(b, marks);
  EXPECT_NE(qrGetLE32(byId.data() + 8), qrGetLE32(onKey.data() + 8)) << "the two indices' bookmarks differ in length";
  EXPECT_GT(qrGetLE32(onKey.data() + 8), qrGetLE32(plain.data() + 8)) << "bookmarks were written";

  // Deleted records' places are taken again in any order: compared sorted.
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  const std::vector<std::string> rows = sorted(Rows(b));
  struct Valid {
    const char* what;
    std::vector<uint8_t> stream;
  };
  for (const Valid& v : {Valid{"records and BLOBs", plain}, Valid{"with bookmarks of the sequential index", onKey},
                         Valid{"with bookmarks of a keyed index", byId}}) {
    Clear(b2);
    EXPECT_EQ(Put(b2, v.stream), 0) << v.what;
    EXPECT_EQ(sorted(Rows(b2)), rows) << v.what;
  }

  std::vector<uint8_t> damagedMark = onKey;
  damagedMark[12 + recordLength + 12] ^= 1;  // the first bookmark's reference
  struct Refused {
    const char* what;
    std::vector<uint8_t> stream;
  };
  const Refused refused[] = {
      {"records of a table with a longer record", Batch(w, blobs)},
      {"those records with bookmarks", Batch(w, marks)},
      {"one stray byte after each record", widened(plain, 1, 0)},
      {"a bookmark's length of zeros after each record", widened(plain, 24, 0)},
      {"stray bytes between bookmark and BLOB", widened(onKey, 3, 'x')},
      {"a bookmark that was changed", damagedMark},
  };
  Clear(b2);
  ASSERT_EQ(InsertRow(b2, 9, "kept", "memo"), 0);
  const std::vector<std::string> before = Rows(b2);
  for (const Refused& c : refused) {
    EXPECT_EQ(Put(b2, c.stream), qrErrInvalidParameter) << c.what;
    EXPECT_EQ(Rows(b2), before) << c.what;
  }
  // Inside a running transaction too: nothing is stored and the
  // transaction still commits.
  ASSERT_EQ(database->TransactionStart(false, false), 0);
  EXPECT_EQ(Put(b2, refused[0].stream), qrErrInvalidParameter);
  ASSERT_EQ(database->TransactionCommit(), 0);
  EXPECT_EQ(Rows(b2), before);
  TqrAbstractServerObject::SafeFree(w);
}

// A BLOB that cannot be read ends the batch like any failed read: with no
// entry written, the read's code is the result; the memo never travels as
// null.
TEST_F(BatchTables, AFailedBlobReadEndsTheBatchWithItsCode) {
  // A fresh cache: the memos' blocks must come from the disk.
  TqrAbstractServerObject::SafeFree(session);
  engine->ChangeState(qrcsInactive);
  engine->ChangeState(qrcsStarted);
  session = nullptr;
  ASSERT_NO_FATAL_FAILURE(OpenSession(engine, session, database));
  ASSERT_EQ(database->CursorOpen(b, "B", "", omReadWrite, smShared, 5000, false), 0);
  (void)Batch(b, 0);  // the records' and the index's blocks are read now
  qrOwned<TqrMemoryStream> m(qr::create<TqrMemoryStream>());
  ASSERT_EQ(b->SetToBegin(), 0);
  fs->InjectFault(1, EIO, SimulatedFileSystem::OpMask(SimulatedFileSystem::kRead), true);
  const int32_t r = b->RecordGetBatch(INT32_MAX, qrBatchOption(gboBlobs), m.get(), 0, true);
  fs->ClearFaults();
  EXPECT_NE(r, 0);
  EXPECT_NE(r, qrErrEndOfTable);
  EXPECT_EQ(r, qrErrReadFailure);
  EXPECT_EQ(m->GetSize(), 0) << "a failed batch leaves the stream untouched";
}

class BatchFuzz : public BatchTables {};

// Mutated batches (from a real one): any result, never a crash or an
// out-of-bounds access (run under AddressSanitizer), and a refused stream
// leaves the table as it was.
TEST_F(BatchFuzz, MutatedStreamsAreStoredWholeOrRefusedWithNothingStored) {
  const std::vector<uint8_t> seed = Batch(b, qrBatchOption(gboBlobs));
  std::mt19937_64 random(43);
  const int rounds = qr::test::FuzzRounds(150);
  int refused = 0;
  for (int round = 0; round < rounds; ++round) {
    std::vector<uint8_t> s = seed;
    const int changes = 1 + static_cast<int>(random() % 3);
    for (int k = 0; k < changes; ++k) {
      const size_t at = s.empty() ? 0 : random() % s.size();
      switch (random() % 6) {
        case 0:
          if (!s.empty()) s[at] ^= static_cast<uint8_t>(1u << (random() % 8));
          break;
        case 1:
          s.resize(random() % (s.size() + 1));
          break;
        case 2:
          if (s.size() >= 8) qrPutLE32(s.data() + 4, static_cast<uint32_t>(random() % 8 == 0 ? random() : random() % 8));
          break;
        case 3:
          if (s.size() >= 4 && at + 4 <= s.size()) qrPutLE32(s.data() + at, static_cast<uint32_t>(random() % 4096));
          break;
        case 4:
          if (at + 8 <= s.size()) qrPutLE64(s.data() + at, random() % (s.size() + 64));
          break;
        default:
          for (int n = static_cast<int>(random() % 40); n > 0; --n) s.push_back(static_cast<uint8_t>(random()));
      }
    }
    const std::vector<std::string> before = Rows(b2);
    const int32_t r = Put(b2, s);
    if (r != 0) {
      ++refused;
      ASSERT_EQ(Rows(b2), before) << "round " << round << " code " << r;
    }
    if (round % 10 == 9) Clear(b2);
  }
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace qr::server_test
