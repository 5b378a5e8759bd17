// Bulk operations of server table cursors: counts at once and as tasks,
// batches read and stored, copies and deletes of every record.
#include "foundation/little_endian.h"
#include "foundation/memory_stream.h"
#include "foundation/qrllErrors.h"
#include "server/server_cursor.h"
#include "server/server_task.h"
#include "storage/simulated_file_system.h"
#include "tests/server/server_world.h"
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace qr::server_test {
namespace {

// Tables "T" and "U" (Id:Int32 with a unique index "ById") on a simulated
// disk, one session, one database, a cursor on each table.
class BulkOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    fs = std::make_shared<SimulatedFileSystem>();
    previous = qrSetFileSystem(fs);
    {
      FileOpenMode mode;
      mode.create = true;
      std::unique_ptr<FileHandle> h;
      ASSERT_EQ(fs->Open("/db/readme", mode, &h), 0);
    }
    engine = qr::create<TqrServerEngine>(nullptr);
    engine->SetName("ServerEngine");
    engine->SetMaxRAM(8);
    engine->SetTempStoreSize(0);
    engine->ChangeState(qrcsStarted);
    TqrAbstractSession* s = nullptr;
    ASSERT_EQ(engine->SessionOpen(s, "", "", "", 5000), 0);
    session = s;
    ASSERT_EQ(s->DatabaseOpen(database, "Path", "/db", nullptr, omReadWrite, smShared, 5000), 0);
    for (const char* name : {"T", "U"}) {
      qrOwned<TqrServerDataDict> dict = ServerWorld::Dictionary();
      TqrIndexDescriptor* index = dict->GetIndicesDescriptor()->AddIndex("ById", 0, nullptr, nullptr, "", 0);
      static_cast<TqrCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(0);
      ASSERT_EQ(database->TableBuild(false, name, "", dict.get(), tsPersistent, false), 0);
    }
    ASSERT_EQ(database->CursorOpen(cursor, "T", "", omReadWrite, smShared, 5000, false), 0);
    ASSERT_EQ(database->CursorOpen(target, "U", "", omReadWrite, smShared, 5000, false), 0);
    record.assign(static_cast<size_t>(Fields().GetRecordLength()), 0);
  }
  void TearDown() override {
    fs->ClearFaults();
    qr::free(engine);
    qrSetFileSystem(previous);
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

  ServerClasses classes;
  std::shared_ptr<SimulatedFileSystem> fs;
  std::shared_ptr<FileSystem> previous;
  TqrServerEngine* engine = nullptr;
  TqrAbstractSession* session = nullptr;
  TqrAbstractDatabase* database = nullptr;
  TqrAbstractCursor* cursor = nullptr;
  TqrAbstractCursor* target = nullptr;
  std::vector<uint8_t> record;
};

// A record filter on Id: even ids pass.
bool EvenIds(intptr_t data, const uint8_t* record) {
  auto* fields = reinterpret_cast<TqrFieldsDescriptor*>(data);
  Variant v;
  fields->GetFieldAsVariant(record, 0, v);
  return v.AsInteger() % 2 == 0;
}

// Every mode, at once and as a task, in physical order and on an index with
// a range, with a filter on: the same counts, and the cursor's place kept.
TEST_F(BulkOnDisk, CountsOfEveryModeAtOnceAndAsTasks) {
  Fill(cursor, 1, 10);
  TqrFilterHandle h = 0;
  ASSERT_EQ(cursor->FilterAddCallback(reinterpret_cast<intptr_t>(&Fields()), EvenIds, h), 0);
  ASSERT_EQ(cursor->FilterActivate(h), 0);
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

}  // namespace
}  // namespace qr::server_test
