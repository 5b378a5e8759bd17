// The cursor behaviour of the engine contract, checked through the contract
// only: the in-memory engine and the server engine run the same cases.
// Where the engines still differ, the case says how and why.
#include "contract/qrsrTimeoutHandling.h"
#include "dictionary/qrsdDataDictionary.h"
#include "foundation/memory_stream.h"
#include "foundation/qrllErrors.h"
#include "foundation/reader_writer.h"
#include "memory_engine/memory_engine.h"
#include "server/cursor/server_cursor.h"
#include "storage/tables/table_harness.h"
#include "tests/server/server_world.h"
#include "tests/support/fuzz_scale.h"
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace qr::server_test {
namespace {

// One engine, session and database; the cases see only the contract.
struct CursorEngine {
  virtual ~CursorEngine() = default;
  virtual TqrAbstractDatabase* Database() = 0;
  virtual TqrAbstractSession* OwnSession() = 0;
  // A second session of the same engine over the same tables.
  virtual TqrAbstractDatabase* OtherSessionDatabase() = 0;
  // The same folder opened read-only by the first session.
  virtual TqrAbstractDatabase* ReadOnlyDatabase() = 0;
  // A session of a client older than the BLOB cache (none: the engine
  // treats every client alike).
  virtual TqrAbstractDatabase* OldClientDatabase() { return nullptr; }
  // The faults a walk of the table's stored structures finds.
  virtual std::vector<std::string> Verify(TqrAbstractCursor*) { return {}; }
  virtual bool IsServer() const = 0;
  // Builds the cases' table of the name with the layout; the name a cursor
  // opens it by.
  virtual int32_t Build(TqrAbstractDatabase* in, const std::string& name, TqrDataDictionary* layout) {
    return in->TableBuild(false, name, "", layout, tsPersistent, false);
  }
  virtual std::string Name(const std::string& name) const { return name; }
};

class MemoryCursorEngine : public CursorEngine {
 public:
  MemoryCursorEngine() {
    qrStartTimeoutHandling();
    engine_.reset(create<memory_engine::TqrMemoryServerEngine>());
    engine_->SetActive(true);
    engine_->Folder("/mem/db");
    database_ = OpenDatabase(session_);
  }
  ~MemoryCursorEngine() override {
    engine_.reset();
    qrStopTimeoutHandling();
  }
  TqrAbstractDatabase* Database() override { return database_; }
  TqrAbstractSession* OwnSession() override { return session_; }
  TqrAbstractDatabase* OtherSessionDatabase() override { return OpenDatabase(other_); }
  TqrAbstractDatabase* ReadOnlyDatabase() override {
    TqrAbstractDatabase* d = nullptr;
    EXPECT_EQ(session_->DatabaseOpen(d, "Path", "/mem/db", nullptr, omReadOnly, smShared, 0), 0);
    return d;
  }
  bool IsServer() const override { return false; }

 private:
  TqrAbstractDatabase* OpenDatabase(TqrAbstractSession*& s) {
    EXPECT_EQ(engine_->SessionOpen(s, "tester", "", "", 0), 0);
    TqrAbstractDatabase* d = nullptr;
    EXPECT_EQ(s->DatabaseOpen(d, "Path", "/mem/db", nullptr, omReadWrite, smShared, 0), 0);
    return d;
  }
  ServerClasses classes_;  // the dictionary's classes
  qrOwned<memory_engine::TqrMemoryServerEngine> engine_;
  TqrAbstractSession* session_ = nullptr;
  TqrAbstractSession* other_ = nullptr;
  TqrAbstractDatabase* database_ = nullptr;
};

// inMemory: the tables of a folder in memory, whose records the engine
// keeps in a private directory of its temporary folder.
class ServerCursorEngine : public CursorEngine {
 public:
  explicit ServerCursorEngine(bool inMemory = false) : path_(inMemory ? "#conformance" : dir_.path) {
    engine_ = create<TqrServerEngine>(nullptr);
    engine_->SetName("ServerEngine");
    if (inMemory) engine_->SetTempStorePath(temp_.path);
    engine_->PhysicalMemorySource = [](uint64_t& bytes) {
      bytes = uint64_t{1} << 30;
      return true;
    };
    engine_->SetMaxRAM(16);
    engine_->ChangeState(qrcsStarted);
    database_ = OpenDatabase(session_);
  }
  ~ServerCursorEngine() override { qr::free(engine_); }
  TqrAbstractDatabase* Database() override { return database_; }
  TqrAbstractSession* OwnSession() override { return session_; }
  TqrAbstractDatabase* OtherSessionDatabase() override { return OpenDatabase(other_); }
  TqrAbstractDatabase* ReadOnlyDatabase() override {
    TqrAbstractDatabase* d = nullptr;
    EXPECT_EQ(session_->DatabaseOpen(d, "Path", path_, nullptr, omReadOnly, smShared, 10000), 0);
    return d;
  }
  TqrAbstractDatabase* OldClientDatabase() override {
    TqrAbstractSession* s = nullptr;
    EXPECT_EQ(engine_->SessionOpenVersioned(s, "", "", "", 10000, 10000), 0);
    TqrAbstractDatabase* d = nullptr;
    EXPECT_EQ(s->DatabaseOpen(d, "Path", path_, nullptr, omReadWrite, smShared, 10000), 0);
    return d;
  }
  std::vector<std::string> Verify(TqrAbstractCursor* cursor) override {
    TqrTableHarness& h = static_cast<TqrServerTableCursor*>(cursor)->RootTable()->Harness();
    qrOwned<TqrTableTransaction> t = h.StartTransaction();
    std::vector<std::string> faults = h.Verify(t.get());
    t->Rollback();
    return faults;
  }
  bool IsServer() const override { return true; }

 private:
  TqrAbstractDatabase* OpenDatabase(TqrAbstractSession*& s) {
    EXPECT_EQ(engine_->SessionOpen(s, "", "", "", 10000), 0);
    TqrAbstractDatabase* d = nullptr;
    EXPECT_EQ(s->DatabaseOpen(d, "Path", path_, nullptr, omReadWrite, smShared, 10000), 0);
    return d;
  }
  ServerClasses classes_;
  TempDir dir_, temp_;
  std::string path_;
  TqrServerEngine* engine_ = nullptr;
  TqrAbstractSession* session_ = nullptr;
  TqrAbstractSession* other_ = nullptr;
  TqrAbstractDatabase* database_ = nullptr;
};

// The cases' tables are nested tables "Rows" of root tables of their name,
// whose own records (a field "Key") stay out of the cases' way: every
// record, index, lock and BLOB of a case lives in the root table's file
// under the nested table's owner id.
class NestedServerCursorEngine : public ServerCursorEngine {
 public:
  int32_t Build(TqrAbstractDatabase* in, const std::string& name, TqrDataDictionary* layout) override {
    qrOwned<TqrDataDictionary> root(qrNewDataDictionary());
    root->GetFieldsDescriptor()->AddField("Key", "", TqrFieldType::qrtInt32, 0, 0, false);
    TqrNestedTableDescriptor* rows = root->GetTablesDescriptor()->AddTable("Rows");
    qrOwned<TqrMemoryStream> stream(create<TqrMemoryStream>());
    {
      qrOwned<TqrWriter> writer(create<TqrWriter>(stream.get()));
      layout->TqrBaseTableDescriptor::WriteTo(*writer, qrDictionaryOwnVersion);
      writer->FlushBuffer();
    }
    stream->SetPosition(0);
    qrOwned<TqrReader> reader(create<TqrReader>(stream.get()));
    {
      // The layout's items take ids of the root's dictionary.
      TqrAssignDepthScope keepIds;
      rows->ReadFrom(*reader);
    }
    if (int32_t r = in->TableBuild(false, name, "", root.get(), tsPersistent, false)) return r;
    // A root record with the nested table's first reference number.
    TqrAbstractCursor* c = nullptr;
    if (int32_t r = in->CursorOpen(c, name, "", omReadWrite, smShared, 10000, false)) return r;
    std::vector<uint8_t> row(static_cast<size_t>(root->GetFieldsDescriptor()->GetRecordLength()));
    c->GetDictionary()->GetFieldsDescriptor()->InitRecord(row.data());
    int32_t r = c->RecordInsert(qrltNoLock, row.data());
    TqrAbstractServerObject::SafeFree(c);
    return r;
  }
  std::string Name(const std::string& name) const override { return name + ":Rows"; }
};

using CursorEngineMaker = std::function<std::unique_ptr<CursorEngine>()>;

// Table "T" (Id:Int32, Grp:Int32) with the unique index "ById" (Id) and
// "ByGrp" (Grp, duplicates allowed), holding the rows of Rows().
class CursorConformance : public ::testing::TestWithParam<CursorEngineMaker> {
 protected:
  std::unique_ptr<CursorEngine> world = GetParam()();
  TqrAbstractDatabase* db = world->Database();

  void SetUp() override {
    qrOwned<TqrDataDictionary> d(qrNewDataDictionary());
    TqrFieldsDescriptor* f = d->GetFieldsDescriptor();
    f->AddField("Id", "", TqrFieldType::qrtInt32, 0, 0, false);
    f->AddField("Grp", "", TqrFieldType::qrtInt32, 0, 0, false);
    auto index = [&](const char* name, int32_t field, uint8_t duplicates) {
      TqrIndexDescriptor* i = d->GetIndicesDescriptor()->AddIndex(name, 0, nullptr, nullptr, "", duplicates);
      static_cast<TqrCompKeyDescriptor*>(i->GetKeyDescriptor())->AddKeyField(field);
    };
    index("ById", 0, 0);
    index("ByGrp", 1, 2);
    ASSERT_EQ(world->Build(db, "T", d.get()), 0);
    c = OpenCursor();
    ASSERT_NE(c, nullptr);
    for (auto [id, grp] : Rows()) ASSERT_EQ(Insert(c, id, grp), 0) << id;
  }
  void TearDown() override { world.reset(); }

  static std::vector<std::pair<int32_t, int32_t>> Rows() { return {{30, 2}, {10, 1}, {50, 3}, {20, 1}, {40, 2}}; }

  TqrAbstractCursor* OpenCursor(TqrOpenMode mode = omReadWrite, TqrAbstractDatabase* in = nullptr) {
    TqrAbstractCursor* cur = nullptr;
    EXPECT_EQ((in ? in : db)->CursorOpen(cur, world->Name("T"), "", mode, smShared, 10000, false), 0);
    return cur;
  }
  static TqrFieldsDescriptor& Fields(TqrAbstractCursor* cur) { return *cur->GetDictionary()->GetFieldsDescriptor(); }
  static std::vector<uint8_t> Row(TqrAbstractCursor* cur, int32_t id, int32_t grp) {
    std::vector<uint8_t> r(static_cast<size_t>(Fields(cur).GetRecordLength()));
    Fields(cur).InitRecord(r.data());
    Fields(cur).SetFieldFromVariant(r.data(), 0, Variant(id));
    Fields(cur).SetFieldFromVariant(r.data(), 1, Variant(grp));
    return r;
  }
  static int32_t Insert(TqrAbstractCursor* cur, int32_t id, int32_t grp) {
    auto r = Row(cur, id, grp);
    return cur->RecordInsert(qrltNoLock, r.data());
  }
  static int32_t Field(TqrAbstractCursor* cur, const std::vector<uint8_t>& r, int32_t n = 0) {
    Variant v;
    Fields(cur).GetFieldAsVariant(r.data(), n, v);
    return static_cast<int32_t>(v.AsInteger());
  }
  // The id of the current record, or -code when there is none.
  static int32_t Current(TqrAbstractCursor* cur) {
    std::vector<uint8_t> r(static_cast<size_t>(Fields(cur).GetRecordLength()));
    int32_t got = cur->RecordGet(qrltNoLock, r.data());
    return got == 0 ? Field(cur, r) : -got;
  }
  // Ids from the current position on, forward or backward, and the code
  // that ended the walk.
  static std::vector<int32_t> Walk(TqrAbstractCursor* cur, bool forward = true, int32_t* ended = nullptr) {
    std::vector<int32_t> ids;
    std::vector<uint8_t> r(static_cast<size_t>(Fields(cur).GetRecordLength()));
    int32_t got;
    while ((got = forward ? cur->RecordGetNext(qrltNoLock, r.data()) : cur->RecordGetPrior(qrltNoLock, r.data())) == 0)
      ids.push_back(Field(cur, r));
    if (ended) *ended = got;
    return ids;
  }
  static std::vector<int32_t> All(TqrAbstractCursor* cur) {
    EXPECT_EQ(cur->SetToBegin(), 0);
    return Walk(cur);
  }
  // A key of index "ById" or "ByGrp" built from a record holding the value.
  std::vector<uint8_t> Key(int32_t value) { return Row(c, value, value); }

  TqrAbstractCursor* c = nullptr;
};

TEST_P(CursorConformance, WalksStopAtBothEndsWithTheirCodes) {
  int32_t ended = 0;
  ASSERT_EQ(c->SwitchToIndex("ById", -1, false), 0);
  ASSERT_EQ(c->SetToBegin(), 0);
  EXPECT_EQ(Walk(c, true, &ended), (std::vector<int32_t>{10, 20, 30, 40, 50}));
  EXPECT_EQ(ended, qrErrEndOfTable);
  EXPECT_EQ(Current(c), -qrErrEndOfTable) << "a failed step leaves the cursor at the end";
  EXPECT_EQ(Walk(c, false, &ended), (std::vector<int32_t>{50, 40, 30, 20, 10}));
  EXPECT_EQ(ended, qrErrBeginningOfTable);
  EXPECT_EQ(Current(c), -qrErrBeginningOfTable);
  ASSERT_EQ(c->SetToEnd(), 0);
  EXPECT_EQ(Walk(c, false), (std::vector<int32_t>{50, 40, 30, 20, 10}));
  // On an empty range both first steps fail at once.
  auto low = Key(100), high = Key(200);
  ASSERT_EQ(c->RangeSet(1, 0, false, low.data(), true, 1, 0, false, high.data(), true), 0);
  EXPECT_TRUE(Walk(c, true, &ended).empty());
  EXPECT_EQ(ended, qrErrEndOfTable);
  ASSERT_EQ(c->SetToEnd(), 0);
  EXPECT_TRUE(Walk(c, false, &ended).empty());
  EXPECT_EQ(ended, qrErrBeginningOfTable);
}

TEST_P(CursorConformance, IndicesOrderTheWalkAndUnknownIndicesAreRefused) {
  struct Case {
    const char* name;
    int32_t number;
    int32_t result;
    int32_t id;  // the index number GetIndexID answers after a success
  };
  for (const Case& k : std::vector<Case>{{"ById", -1, 0, 1},
                                          {"bygrp", -1, 0, 2},
                                          {"", 1, 0, 1},
                                          {"NoSuch", -1, qrErrNoSuchIndex, 1},
                                          {"", 3, qrErrNoSuchIndex, 1},
                                          {"", -2, qrErrNoSuchIndex, 1}}) {
    ASSERT_EQ(c->SwitchToIndex("ById", -1, false), 0);
    EXPECT_EQ(c->SwitchToIndex(k.name, k.number, false), k.result) << k.name << k.number;
    int32_t n = -9;
    EXPECT_EQ(c->GetIndexID(n), 0);
    EXPECT_EQ(n, k.id) << k.name << k.number;
  }
  ASSERT_EQ(c->SwitchToIndex("ByGrp", -1, false), 0);
  // Equal keys keep the order in which the records came.
  EXPECT_EQ(All(c), (std::vector<int32_t>{10, 20, 30, 40, 50}));
}

TEST_P(CursorConformance, KeepPositionNeedsACurrentRecordAndKeepsTheOldIndexWithout) {
  ASSERT_EQ(c->SwitchToIndex("ById", -1, false), 0);
  ASSERT_EQ(c->SetToBegin(), 0);
  EXPECT_EQ(c->SwitchToIndex("ByGrp", -1, true), qrErrNoCurrentRecord);
  int32_t n = -9;
  ASSERT_EQ(c->GetIndexID(n), 0);
  EXPECT_EQ(n, 1) << "a refused switch keeps the index";
  // On a record the new index goes on from it.
  auto key = Key(30);
  ASSERT_EQ(c->SetToKey(TqrSearchKeyAction::skaEqualFirst, 1, 0, false, key.data()), 0);
  ASSERT_EQ(Walk(c).front(), 30);
  ASSERT_EQ(c->SetToKey(TqrSearchKeyAction::skaEqualFirst, 1, 0, false, key.data()), 0);
  std::vector<uint8_t> r(static_cast<size_t>(Fields(c).GetRecordLength()));
  ASSERT_EQ(c->RecordGetNext(qrltNoLock, r.data()), 0);
  ASSERT_EQ(c->SwitchToIndex("ByGrp", -1, true), 0);
  EXPECT_EQ(Current(c), 30);
  EXPECT_EQ(Walk(c), (std::vector<int32_t>{40, 50}));
}

TEST_P(CursorConformance, KeySearchesPlaceTheCursorBeforeTheFoundRecord) {
  ASSERT_EQ(c->SwitchToIndex("ById", -1, false), 0);
  struct Case {
    TqrSearchKeyAction action;
    int32_t key;
    int32_t result;
    int32_t next;   // the id RecordGetNext reads after the search (0: none)
    int32_t prior;  // the id RecordGetPrior reads after a second search (0: none)
  };
  using A = TqrSearchKeyAction;
  for (const Case& k : std::vector<Case>{{A::skaEqualFirst, 30, 0, 30, 20},
                                          {A::skaEqualFirst, 35, qrErrRecordNotFound, -1, -1},
                                          {A::skaGreaterEqual, 35, 0, 40, 30},
                                          {A::skaGreaterEqual, 60, 0, 0, 50},
                                          {A::skaGreater, 30, 0, 40, 30},
                                          {A::skaEqualLast, 30, 0, 40, 30},
                                          {A::skaSmallerEqual, 35, 0, 40, 30},
                                          {A::skaSmaller, 30, 0, 30, 20},
                                          {A::skaSmaller, 5, 0, 10, 0}}) {
    auto key = Key(k.key);
    std::vector<uint8_t> r(static_cast<size_t>(Fields(c).GetRecordLength()));
    ASSERT_EQ(c->SetToKey(k.action, 1, 0, false, key.data()), k.result)
        << static_cast<int>(k.action) << " " << k.key;
    if (k.result != 0) continue;
    int32_t got = c->RecordGetNext(qrltNoLock, r.data());
    EXPECT_EQ(got == 0 ? Field(c, r) : 0, k.next) << static_cast<int>(k.action) << " " << k.key;
    ASSERT_EQ(c->SetToKey(k.action, 1, 0, false, key.data()), 0);
    got = c->RecordGetPrior(qrltNoLock, r.data());
    EXPECT_EQ(got == 0 ? Field(c, r) : 0, k.prior) << static_cast<int>(k.action) << " " << k.key;
  }
  // Key operations need an index.  The in-memory engine has no physical
  // order to switch to (9997).
  ASSERT_EQ(c->SwitchToIndex("", -1, false), world->IsServer() ? 0 : qrErrNoSuchIndex);
  int32_t n = -9;
  ASSERT_EQ(c->GetIndexID(n), 0);
  if (world->IsServer()) {
    EXPECT_EQ(n, -1);
    auto key = Key(30);
    int8_t cmp = 0;
    EXPECT_EQ(c->SetToKey(A::skaEqualFirst, 1, 0, false, key.data()), qrErrNoAssociatedIndex);
    EXPECT_EQ(c->RangeSet(1, 0, false, key.data(), true, 1, 0, false, key.data(), true), qrErrNoAssociatedIndex);
    EXPECT_EQ(c->CompareKeys(1, 0, false, key.data(), false, key.data(), cmp), qrErrNoAssociatedIndex);
  }
}

TEST_P(CursorConformance, SearchesFindNothingOutsideTheRange) {
  ASSERT_EQ(c->SwitchToIndex("ById", -1, false), 0);
  auto low = Key(20), high = Key(40);
  ASSERT_EQ(c->RangeSet(1, 0, false, low.data(), true, 1, 0, false, high.data(), true), 0);
  auto outside = Key(50), inside = Key(30);
  // The in-memory engine searches the whole index and answers 0 here.
  if (world->IsServer()) {
    EXPECT_EQ(c->SetToKey(TqrSearchKeyAction::skaEqualFirst, 1, 0, false, outside.data()), qrErrRecordNotFound);
  }
  ASSERT_EQ(c->SetToKey(TqrSearchKeyAction::skaEqualFirst, 1, 0, false, inside.data()), 0);
  EXPECT_EQ(Walk(c), (std::vector<int32_t>{30, 40}));
}

TEST_P(CursorConformance, RangesHonourInclusiveAndExclusiveBoundsAndASwitchDropsThem) {
  ASSERT_EQ(c->SwitchToIndex("ById", -1, false), 0);
  struct Case {
    int32_t low;  // 0: open
    bool lowIn;
    int32_t high;  // 0: open
    bool highIn;
    std::vector<int32_t> ids;
  };
  for (const Case& k : std::vector<Case>{{20, true, 40, true, {20, 30, 40}},
                                          {20, false, 40, true, {30, 40}},
                                          {10, false, 40, false, {20, 30}},
                                          {0, true, 30, true, {10, 20, 30}},
                                          {35, true, 0, true, {40, 50}},
                                          {30, false, 30, true, {}}}) {
    auto low = Key(k.low), high = Key(k.high);
    ASSERT_EQ(c->RangeSet(1, 0, false, k.low ? low.data() : nullptr, k.lowIn, 1, 0, false,
                          k.high ? high.data() : nullptr, k.highIn),
              0);
    EXPECT_EQ(All(c), k.ids) << k.low << (k.lowIn ? "]" : ")") << k.high << (k.highIn ? "]" : ")");
    ASSERT_EQ(c->SetToEnd(), 0);
    std::vector<int32_t> backward(k.ids.rbegin(), k.ids.rend());
    EXPECT_EQ(Walk(c, false), backward) << k.low << " " << k.high;
    int64_t count = -1;
    ASSERT_EQ(c->GetRecordCountEx(4, count, false), 0);
    EXPECT_EQ(count, static_cast<int64_t>(k.ids.size()));
    ASSERT_EQ(c->GetRecordCountEx(0, count, false), 0);
    EXPECT_EQ(count, 5) << "kind 0 counts the table";
  }
  // Switching, even to the same index, drops the range.
  ASSERT_EQ(c->SwitchToIndex("ById", -1, false), 0);
  EXPECT_EQ(All(c).size(), 5u);
  auto low = Key(20);
  ASSERT_EQ(c->RangeSet(1, 0, false, low.data(), true, 0, 0, false, nullptr, true), 0);
  ASSERT_EQ(c->RangeReset(), 0);
  EXPECT_EQ(All(c).size(), 5u);
}

TEST_P(CursorConformance, GetForKeyWalksEveryRecordOfAKeyThenAnswersNotFound) {
  ASSERT_EQ(c->SwitchToIndex("ByGrp", -1, false), 0);
  std::vector<uint8_t> r(static_cast<size_t>(Fields(c).GetRecordLength()));
  auto key = Key(1);
  std::vector<int32_t> seen;
  bool first = true;
  int32_t got;
  while ((got = c->RecordGetForKey(1, 0, false, key.data(), r.data(), true, first)) == 0) {
    seen.push_back(Field(c, r));
    first = false;
  }
  EXPECT_EQ(got, qrErrRecordNotFound);
  EXPECT_EQ(seen, (std::vector<int32_t>{10, 20}));
  // Backward from the last one.
  seen.clear();
  first = true;
  auto two = Key(2);
  while ((got = c->RecordGetForKey(1, 0, false, two.data(), r.data(), false, first)) == 0) {
    seen.push_back(Field(c, r));
    first = false;
  }
  EXPECT_EQ(got, qrErrRecordNotFound);
  EXPECT_EQ(seen, (std::vector<int32_t>{40, 30}));
  auto none = Key(9);
  EXPECT_EQ(c->RecordGetForKey(1, 0, false, none.data(), r.data(), true, true), qrErrRecordNotFound);
}

// A point lookup on the unique index: one call positions and reads, the
// key's buffer may be the record's, the cursor stays on the record found
// and a further call for the same key finds no second one.
TEST_P(CursorConformance, GetForKeyOnAUniqueIndexReadsTheOneRecordAndStaysOnIt) {
  ASSERT_EQ(c->SwitchToIndex("ById", -1, false), 0);
  struct Case {
    int32_t id;
    bool forward;
    int32_t code, grp;
    std::vector<int32_t> after;  // RecordGetNext from there
  };
  for (const Case& k : std::vector<Case>{{30, true, 0, 2, {40, 50}},
                                         {10, false, 0, 1, {20, 30, 40, 50}},
                                         {50, true, 0, 3, {}},
                                         {35, true, qrErrRecordNotFound, 0, {}},
                                         {5, false, qrErrRecordNotFound, 0, {}}}) {
    auto r = Key(k.id);
    ASSERT_EQ(c->RecordGetForKey(1, 0, false, r.data(), r.data(), k.forward, true), k.code) << k.id;
    if (k.code != 0) continue;
    EXPECT_EQ(Field(c, r, 0), k.id);
    EXPECT_EQ(Field(c, r, 1), k.grp) << k.id;
    EXPECT_EQ(c->RecordGetForKey(1, 0, false, r.data(), r.data(), k.forward, false), qrErrRecordNotFound) << k.id;
    ASSERT_EQ(c->RecordGetForKey(1, 0, false, Key(k.id).data(), r.data(), k.forward, true), 0) << k.id;
    EXPECT_EQ(Walk(c), k.after) << k.id;
  }
  // A range leaves out what lies beyond it.
  auto low = Key(20), high = Key(40), r = Key(50);
  ASSERT_EQ(c->RangeSet(1, 0, false, low.data(), true, 1, 0, false, high.data(), true), 0);
  EXPECT_EQ(c->RecordGetForKey(1, 0, false, r.data(), r.data(), true, true), qrErrRecordNotFound);
  auto in = Key(40);
  ASSERT_EQ(c->RecordGetForKey(1, 0, false, in.data(), in.data(), true, true), 0);
  EXPECT_EQ(Field(c, in, 1), 2);
}

TEST_P(CursorConformance, KeysCompareByTheCurrentIndexOverTheGivenFields) {
  ASSERT_EQ(c->SwitchToIndex("ByGrp", -1, false), 0);
  struct Case {
    int32_t id1, grp1, id2, grp2;
    int8_t answer;
  };
  for (const Case& k : std::vector<Case>{{1, 1, 2, 2, -1}, {9, 2, 1, 2, 0}, {1, 3, 9, 2, 1}}) {
    auto a = Row(c, k.id1, k.grp1), b = Row(c, k.id2, k.grp2);
    int8_t cmp = 7;
    ASSERT_EQ(c->CompareKeys(1, 0, false, a.data(), false, b.data(), cmp), 0);
    EXPECT_EQ(cmp, k.answer) << k.grp1 << " vs " << k.grp2;
  }
}

TEST_P(CursorConformance, BookmarksComeBackToTheirRecordsInIndexOrder) {
  ASSERT_EQ(c->SwitchToIndex("ById", -1, false), 0);
  std::vector<uint8_t> r(static_cast<size_t>(Fields(c).GetRecordLength()));
  std::vector<uint8_t> b20(256), b40(256);
  ASSERT_EQ(c->SetToBegin(), 0);
  ASSERT_EQ(c->RecordGetNext(qrltNoLock, r.data()), 0);
  ASSERT_EQ(c->RecordGetNext(qrltNoLock, r.data()), 0);
  ASSERT_EQ(c->GetBookmark(r.data(), b20.data()), 0);
  ASSERT_EQ(c->RecordGetNext(qrltNoLock, r.data()), 0);
  ASSERT_EQ(c->RecordGetNext(qrltNoLock, r.data()), 0);
  ASSERT_EQ(c->GetBookmark(r.data(), b40.data()), 0);
  const auto size = static_cast<int32_t>(b20.size());
  int8_t cmp = 0;
  ASSERT_EQ(c->CompareBookmarks(b20.data(), b40.data(), size, cmp), 0);
  EXPECT_EQ(cmp, -1);
  ASSERT_EQ(c->CompareBookmarks(b40.data(), b20.data(), size, cmp), 0);
  EXPECT_EQ(cmp, 1);
  ASSERT_EQ(c->CompareBookmarks(b40.data(), b40.data(), size, cmp), 0);
  EXPECT_EQ(cmp, 0);
  ASSERT_EQ(c->SetToBookmark(b20.data(), size), 0);
  EXPECT_EQ(Current(c), 20);
  EXPECT_EQ(Walk(c), (std::vector<int32_t>{30, 40, 50}));
  // A bookmark outside the range puts the cursor at that end.
  auto low = Key(30);
  ASSERT_EQ(c->RangeSet(1, 0, false, low.data(), true, 0, 0, false, nullptr, true), 0);
  (void)c->SetToBookmark(b20.data(), size);
  EXPECT_EQ(Walk(c), (std::vector<int32_t>{30, 40, 50}));
}

TEST_P(CursorConformance, ASecondCursorFollowsAndSeesTheFirstCursorsChanges) {
  ASSERT_EQ(c->SwitchToIndex("ById", -1, false), 0);
  TqrAbstractCursor* d = OpenCursor();
  ASSERT_EQ(d->SwitchToIndex("ByGrp", -1, false), 0);
  auto key = Key(40);
  ASSERT_EQ(c->SetToKey(TqrSearchKeyAction::skaEqualFirst, 1, 0, false, key.data()), 0);
  std::vector<uint8_t> r(static_cast<size_t>(Fields(c).GetRecordLength()));
  ASSERT_EQ(c->RecordGetNext(qrltNoLock, r.data()), 0);
  ASSERT_EQ(d->SetToCursor(c), 0);
  EXPECT_EQ(Current(d), 40);
  EXPECT_EQ(Walk(d), (std::vector<int32_t>{50})) << "the second cursor goes on in its own index";
  // A record changed by one cursor is read as changed by the other.
  auto changed = Row(c, 40, 9);
  ASSERT_EQ(c->RecordModify(changed.data(), true), 0);
  ASSERT_EQ(d->SetToEnd(), 0);
  ASSERT_EQ(d->RecordGetPrior(qrltNoLock, r.data()), 0);
  EXPECT_EQ(Field(d, r), 40);
  EXPECT_EQ(Field(d, r, 1), 9);
  // Another table's cursor cannot be followed.
  qrOwned<TqrDataDictionary> dict(qrNewDataDictionary());
  dict->GetFieldsDescriptor()->AddField("Id", "", TqrFieldType::qrtInt32, 0, 0, false);
  ASSERT_EQ(db->TableBuild(false, "U", "", dict.get(), tsPersistent, false), 0);
  TqrAbstractCursor* u = nullptr;
  ASSERT_EQ(db->CursorOpen(u, "U", "", omReadWrite, smShared, 10000, false), 0);
  EXPECT_EQ(u->SetToCursor(c), qrErrCursorOfOtherTable);
}

TEST_P(CursorConformance, WritesKeepTheIndicesInStepAndRefuseDuplicateKeys) {
  ASSERT_EQ(c->SwitchToIndex("ById", -1, false), 0);
  int64_t count = 0;
  EXPECT_EQ(Insert(c, 30, 7), qrErrKeyViolation);
  ASSERT_EQ(c->GetRecordCount(count), 0);
  EXPECT_EQ(count, 5) << "a refused insert stores nothing";
  // A modify onto another record's key is refused and changes nothing.
  auto key = Key(20);
  ASSERT_EQ(c->SetToKey(TqrSearchKeyAction::skaEqualFirst, 1, 0, false, key.data()), 0);
  std::vector<uint8_t> r(static_cast<size_t>(Fields(c).GetRecordLength()));
  ASSERT_EQ(c->RecordGetNext(qrltNoLock, r.data()), 0);
  auto clash = Row(c, 50, 1);
  EXPECT_EQ(c->RecordModify(clash.data(), true), qrErrKeyViolation);
  EXPECT_EQ(All(c), (std::vector<int32_t>{10, 20, 30, 40, 50}));
  // A modify that moves the record: the cursor follows it.
  ASSERT_EQ(c->SetToKey(TqrSearchKeyAction::skaEqualFirst, 1, 0, false, key.data()), 0);
  ASSERT_EQ(c->RecordGetNext(qrltNoLock, r.data()), 0);
  auto moved = Row(c, 45, 3);
  ASSERT_EQ(c->RecordModify(moved.data(), true), 0);
  EXPECT_EQ(Current(c), 45);
  EXPECT_EQ(Walk(c), (std::vector<int32_t>{50}));
  ASSERT_EQ(c->SwitchToIndex("ByGrp", -1, false), 0);
  EXPECT_EQ(All(c), (std::vector<int32_t>{10, 30, 40, 50, 45}));
  // A delete leaves the cursor where the record was: the next step reads its successor.
  ASSERT_EQ(c->SwitchToIndex("ById", -1, false), 0);
  auto thirty = Key(30);
  ASSERT_EQ(c->SetToKey(TqrSearchKeyAction::skaEqualFirst, 1, 0, false, thirty.data()), 0);
  ASSERT_EQ(c->RecordGetNext(qrltNoLock, r.data()), 0);
  ASSERT_EQ(c->RecordDelete(nullptr), 0);
  EXPECT_EQ(c->RecordGet(qrltNoLock, r.data()) == 0, false) << "the deleted record is not read";
  ASSERT_EQ(c->RecordGetNext(qrltNoLock, r.data()), 0);
  EXPECT_EQ(Field(c, r), 40);
  EXPECT_EQ(All(c), (std::vector<int32_t>{10, 40, 45, 50}));
  // Without a current record there is nothing to change.
  // The server answers its position's code (at the beginning: 8705); the
  // in-memory engine answers 8709 for every place without a record.
  ASSERT_EQ(c->SetToBegin(), 0);
  const int32_t none = world->IsServer() ? qrErrBeginningOfTable : qrErrNoCurrentRecord;
  EXPECT_EQ(c->RecordModify(moved.data(), true), none);
  EXPECT_EQ(c->RecordDelete(nullptr), none);
  EXPECT_EQ(All(c), (std::vector<int32_t>{10, 40, 45, 50}));
}

// The cursor stays on the record it inserted, at the record's key in its
// index: a walk on from there reads the record's neighbours.
TEST_P(CursorConformance, AnInsertLeavesTheCursorOnTheNewRecordInItsIndex) {
  struct Case {
    const char* index;
    bool inTransaction, forward;
    int32_t id, grp;
    std::vector<int32_t> walk;
  };
  const Case cases[] = {
      {"ById", false, true, 25, 9, {30, 40, 50}},
      {"ById", true, false, 45, 9, {40, 30, 25, 20, 10}},
      // Equal keys of an index with duplicates: the newest record last.
      {"ByGrp", true, true, 26, 1, {30, 40, 50, 25, 45}},
      {"ByGrp", false, false, 46, 2, {40, 30, 26, 20, 10}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.index) + " " + std::to_string(k.id));
    ASSERT_EQ(c->SwitchToIndex(k.index, -1, false), 0);
    if (k.inTransaction) {
      ASSERT_EQ(db->TransactionStart(false, false), 0);
    }
    ASSERT_EQ(Insert(c, k.id, k.grp), 0);
    EXPECT_EQ(Current(c), k.id);
    EXPECT_EQ(Walk(c, k.forward), k.walk);
    if (k.inTransaction) {
      ASSERT_EQ(db->TransactionCommit(), 0);
    }
  }
}

TEST_P(CursorConformance, ReadOnlyCursorsRefuseWritesAndDuplicatesKeepIndexRangeAndPlace) {
  TqrAbstractCursor* ro = OpenCursor(omReadOnly);
  ASSERT_NE(ro, nullptr);
  // The in-memory engine does not keep open modes: its cursors all write.
  const bool keepsModes = world->IsServer();
  if (keepsModes) {
    EXPECT_NE(Insert(ro, 60, 1), 0);
  }
  EXPECT_EQ(All(ro).size(), 5u);
  ASSERT_EQ(c->SwitchToIndex("ById", -1, false), 0);
  auto low = Key(20), high = Key(40);
  ASSERT_EQ(c->RangeSet(1, 0, false, low.data(), true, 1, 0, false, high.data(), true), 0);
  std::vector<uint8_t> r(static_cast<size_t>(Fields(c).GetRecordLength()));
  ASSERT_EQ(c->SetToBegin(), 0);
  ASSERT_EQ(c->RecordGetNext(qrltNoLock, r.data()), 0);
  TqrAbstractCursor* dup = nullptr;
  ASSERT_EQ(c->Duplicate(omReadWrite, dup), 0);
  int32_t n = -9;
  ASSERT_EQ(dup->GetIndexID(n), 0);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(Current(dup), 20);
  EXPECT_EQ(Walk(dup), (std::vector<int32_t>{30, 40})) << "the duplicate keeps the range";
  TqrAbstractServerObject::SafeFree(dup);
  // A read-only cursor's duplicate is read-only too.
  ASSERT_EQ(ro->Duplicate(omReadWrite, dup), 0);
  if (keepsModes) {
    EXPECT_NE(Insert(dup, 61, 1), 0);
  }
  EXPECT_EQ(All(c), (std::vector<int32_t>{20, 30, 40}));
}

bool EveryOtherTen(intptr_t data, const uint8_t* record) {
  Variant v;
  reinterpret_cast<TqrFieldsDescriptor*>(data)->GetFieldAsVariant(record, 0, v);
  return v.AsInteger() % 20 == 0;
}

TEST_P(CursorConformance, FiltersHideRecordsFromWalksCountsAndRecordNumbers) {
  ASSERT_EQ(c->SwitchToIndex("ById", -1, false), 0);
  // A time-out, so that a slow machine's tick does not end a filtered read.
  ASSERT_EQ(c->FilterSetTimeout(60000), 0);
  TqrFilterHandle h{};
  ASSERT_EQ(c->FilterAddCallback(reinterpret_cast<intptr_t>(&Fields(c)), EveryOtherTen, h), 0);
  EXPECT_EQ(All(c).size(), 5u) << "a filter is added inactive";
  ASSERT_EQ(c->FilterActivate(h), 0);
  EXPECT_EQ(All(c), (std::vector<int32_t>{20, 40}));
  ASSERT_EQ(c->SetToEnd(), 0);
  EXPECT_EQ(Walk(c, false), (std::vector<int32_t>{40, 20}));
  int64_t count = -1;
  ASSERT_EQ(c->GetRecordCountEx(4, count, false), 0);
  EXPECT_EQ(count, 2);
  ASSERT_EQ(c->GetRecordCountEx(0, count, false), 0);
  EXPECT_EQ(count, 5);
  ASSERT_EQ(c->RecNoSet(2, false), 0);
  EXPECT_EQ(Current(c), 40);
  int64_t recNo = 0;
  ASSERT_EQ(c->RecNoGet(recNo, false), 0);
  EXPECT_EQ(recNo, 2);
  ASSERT_EQ(c->RecNoGet(recNo, true), 0);
  EXPECT_EQ(recNo, 1);
  EXPECT_EQ(c->RecNoSet(3, false), qrErrEndOfTable);
  EXPECT_EQ(c->RecNoSet(0, false), qrErrBeginningOfTable);
  // Off, the records come back; removed, the handle is gone.
  ASSERT_EQ(c->FilterDeactivate(h), 0);
  EXPECT_EQ(All(c).size(), 5u);
  ASSERT_EQ(c->FilterActivate(h), 0);
  EXPECT_EQ(All(c).size(), 2u);
  ASSERT_EQ(c->FilterRemove(h), 0);
  EXPECT_EQ(All(c).size(), 5u);
  EXPECT_NE(c->FilterActivate(h), 0);
}

TEST_P(CursorConformance, AnotherSessionSeesCommittedRecordsOnly) {
  TqrAbstractDatabase* other = world->OtherSessionDatabase();
  TqrAbstractCursor* o = OpenCursor(omReadWrite, other);
  ASSERT_NE(o, nullptr);
  ASSERT_EQ(o->SwitchToIndex("ById", -1, false), 0);
  EXPECT_EQ(All(o), (std::vector<int32_t>{10, 20, 30, 40, 50}));
  if (!world->IsServer()) GTEST_SKIP() << "the in-memory engine keeps no transactions apart";
  ASSERT_EQ(db->TransactionStart(false, false), 0);
  ASSERT_EQ(Insert(c, 60, 1), 0);
  ASSERT_EQ(db->TransactionRollback(), 0);
  EXPECT_EQ(All(o).size(), 5u);
  EXPECT_EQ(All(c).size(), 5u) << "a rollback takes the insert back";
}

// Tables kept in memory serve cursors like tables in files: the records
// stay after the cursor closes, a folder-wide one is seen from another
// session, a database's own one only from its database, and a delete ends
// the records.
TEST_P(CursorConformance, TablesKeptInMemoryKeepTheirRecordsBetweenCursors) {
  TqrAbstractDatabase* other = world->OtherSessionDatabase();
  for (const auto& [name, shared] : {std::pair<std::string, bool>{"<Kept>", true}, {"##Own", false}}) {
    ASSERT_EQ(db->TableBuild(false, name, "", c->GetDictionary(), tsPersistent, false), 0) << name;
    TqrAbstractCursor* m = nullptr;
    ASSERT_EQ(db->CursorOpen(m, name, "", omReadWrite, smShared, 10000, false), 0) << name;
    for (auto [id, grp] : Rows()) ASSERT_EQ(Insert(m, id, grp), 0) << name;
    TqrAbstractServerObject::SafeFree(m);
    ASSERT_EQ(db->CursorOpen(m, name, "", omReadOnly, smShared, 10000, false), 0) << name;
    ASSERT_EQ(m->SwitchToIndex("ById", -1, false), 0) << name;
    EXPECT_EQ(All(m), (std::vector<int32_t>{10, 20, 30, 40, 50})) << name;
    TqrAbstractServerObject::SafeFree(m);
    // The in-memory engine keeps every table for the whole engine, so its
    // "##" tables are seen from every database.
    const bool seen = shared || !world->IsServer();
    TqrAbstractCursor* o = nullptr;
    EXPECT_EQ(other->CursorOpen(o, name, "", omReadOnly, smShared, 10000, false), seen ? 0 : qrErrNoSuchTable)
        << name;
    if (o) {
      EXPECT_EQ(All(o).size(), 5u) << name;
    }
    TqrAbstractServerObject::SafeFree(o);
    ASSERT_EQ(db->TableDelete(name, ""), 0) << name;
    ASSERT_EQ(db->TableBuild(false, name, "", c->GetDictionary(), tsPersistent, false), 0) << name;
    ASSERT_EQ(db->CursorOpen(m, name, "", omReadOnly, smShared, 10000, false), 0) << name;
    EXPECT_TRUE(All(m).empty()) << name;
    TqrAbstractServerObject::SafeFree(m);
  }
}

// Table "R" (Id, Val, Rev) keeps record revisions: a modify must carry the
// revision the stored record has, and stores the next one.
TEST_P(CursorConformance, RevisionsRefuseAModifyOfARecordChangedSinceItWasRead) {
  qrOwned<TqrDataDictionary> d(qrNewDataDictionary());
  TqrFieldsDescriptor* f = d->GetFieldsDescriptor();
  f->AddField("Id", "", TqrFieldType::qrtInt32, 0, 0, false);
  f->AddField("Val", "", TqrFieldType::qrtInt32, 0, 0, false);
  f->AddField("Rev", "", TqrFieldType::qrtRecRev, 0, 0, false);
  TqrIndexDescriptor* byId = d->GetIndicesDescriptor()->AddIndex("ById", 0, nullptr, nullptr, "", 0);
  static_cast<TqrCompKeyDescriptor*>(byId->GetKeyDescriptor())->AddKeyField(0);
  ASSERT_EQ(world->Build(db, "R", d.get()), 0);
  TqrAbstractCursor *mine = nullptr, *theirs = nullptr;
  ASSERT_EQ(db->CursorOpen(mine, world->Name("R"), "", omReadWrite, smShared, 10000, false), 0);
  TqrAbstractDatabase* other = world->OtherSessionDatabase();
  ASSERT_EQ(other->CursorOpen(theirs, world->Name("R"), "", omReadWrite, smShared, 10000, false), 0);
  ASSERT_EQ(mine->SwitchToIndex("ById", -1, false), 0);
  ASSERT_EQ(theirs->SwitchToIndex("ById", -1, false), 0);
  TqrFieldsDescriptor& fields = Fields(mine);
  const size_t length = static_cast<size_t>(fields.GetRecordLength());
  auto row = [&](int32_t id, int32_t val, const Variant& rev) {
    std::vector<uint8_t> r(length);
    fields.InitRecord(r.data());
    fields.SetFieldFromVariant(r.data(), 0, Variant(id));
    fields.SetFieldFromVariant(r.data(), 1, Variant(val));
    if (!rev.IsNull()) fields.SetFieldFromVariant(r.data(), 2, rev);
    return r;
  };
  // The revision in a buffer, -1 for null.
  auto rev = [&](const std::vector<uint8_t>& r) {
    if (fields.IsFieldNull(2, r.data())) return int64_t{-1};
    Variant v;
    fields.GetFieldAsVariant(r.data(), 2, v);
    return v.AsInt64();
  };
  // Reads record id into r through cursor cur.
  auto read = [&](TqrAbstractCursor* cur, int32_t id, std::vector<uint8_t>& r) {
    r.assign(length, 0);
    auto key = row(id, 0, Variant::Null());
    EXPECT_EQ(cur->SetToKey(TqrSearchKeyAction::skaEqualFirst, 1, 0, false, key.data()), 0);
    EXPECT_EQ(cur->RecordGetNext(qrltNoLock, r.data()), 0) << id;
  };
  auto set = [&](std::vector<uint8_t>& r, int32_t field, int32_t value) {
    fields.SetFieldFromVariant(r.data(), field, Variant(value));
  };

  // A new record starts at 0 unless its writer gave a revision.
  for (auto [id, given, stored] : std::vector<std::tuple<int32_t, Variant, int64_t>>{
           {1, Variant::Null(), 0}, {2, Variant(7), 7}, {3, Variant::Null(), 0}}) {
    auto r = row(id, 0, given);
    ASSERT_EQ(mine->RecordInsert(qrltNoLock, r.data()), 0);
    EXPECT_EQ(rev(r), stored) << "the caller's buffer holds what was stored";
    read(mine, id, r);
    EXPECT_EQ(rev(r), stored) << id;
  }

  std::vector<uint8_t> m, t, check;
  read(mine, 1, m);
  read(theirs, 1, t);
  set(m, 1, 10);
  ASSERT_EQ(mine->RecordModify(m.data(), true), 0);
  EXPECT_EQ(rev(m), 1) << "the modify hands the stored revision back";
  // The other reader's copy is stale now: refused, and nothing changes.
  set(t, 1, 20);
  EXPECT_EQ(theirs->RecordModify(t.data(), true), qrErrRecordChanged);
  EXPECT_EQ(rev(t), 0) << "a refused modify leaves the caller's revision";
  read(mine, 1, check);
  EXPECT_EQ(Field(mine, check, 1), 10);
  EXPECT_EQ(rev(check), 1);
  // Read afresh, the same change goes through and the revision moves on.
  read(theirs, 1, t);
  set(t, 1, 20);
  ASSERT_EQ(theirs->RecordModify(t.data(), true), 0);
  EXPECT_EQ(rev(t), 2);
  EXPECT_EQ(mine->RecordModify(m.data(), true), qrErrRecordChanged) << "an own stale copy is refused too";

  // A modify refused for another reason (a duplicate key) keeps the
  // revision the caller read, so the corrected retry is not taken for
  // somebody else's change.
  read(mine, 1, m);
  set(m, 0, 2);
  set(m, 1, 30);
  EXPECT_EQ(mine->RecordModify(m.data(), true), qrErrKeyViolation);
  EXPECT_EQ(rev(m), 2);
  set(m, 0, 1);
  ASSERT_EQ(mine->RecordModify(m.data(), true), 0);
  EXPECT_EQ(rev(m), 3);

  // A null revision in the modified record counts as 0.
  read(mine, 3, m);
  fields.SetFieldNull(2, m.data(), true);
  ASSERT_EQ(mine->RecordModify(m.data(), true), 0);
  read(mine, 3, check);
  EXPECT_EQ(rev(check), 1);
  // Records read back as they were written last.
  read(theirs, 1, check);
  EXPECT_EQ(Field(theirs, check, 1), 30);
  EXPECT_EQ(rev(check), 3);
  read(theirs, 2, check);
  EXPECT_EQ(rev(check), 7);
}

// The sequential access index (index 0) orders by reference number and its
// keys are reference numbers: a small number names no record on either
// engine, the number a bookmark carries names its record, and the ends of a
// range are always inclusive there.  A bookmark belongs to its index.
TEST_P(CursorConformance, TheSequentialIndexTakesReferenceNumbersAndBookmarksKeepToTheirIndex) {
  ASSERT_EQ(c->SwitchToIndex("", 0, false), 0);
  auto raw = [](int64_t n) {
    std::vector<uint8_t> k(8);
    std::memcpy(k.data(), &n, 8);
    return k;
  };
  std::vector<uint8_t> r(static_cast<size_t>(Fields(c).GetRecordLength()));
  for (int64_t small : {1, 2, 3}) {
    auto k = raw(small);
    EXPECT_EQ(c->RecordGetForKey(1, 0, true, k.data(), r.data(), true, true), qrErrRecordNotFound) << small;
    EXPECT_EQ(c->SetToKey(TqrSearchKeyAction::skaEqualFirst, 1, 0, true, k.data()), qrErrRecordNotFound) << small;
  }
  auto two = raw(2), one = raw(1), three = raw(3);
  ASSERT_EQ(c->RangeSet(1, 0, true, nullptr, true, 1, 0, true, two.data(), true), 0);
  EXPECT_TRUE(Walk(c).empty());
  ASSERT_EQ(c->RangeSet(1, 0, true, one.data(), false, 1, 0, true, three.data(), false), 0);
  EXPECT_TRUE(Walk(c).empty());
  ASSERT_EQ(c->RangeReset(), 0);
  // Insertion order; the third record's bookmark key is its number.
  EXPECT_EQ(All(c), (std::vector<int32_t>{30, 10, 50, 20, 40}));
  std::vector<uint8_t> b(256);
  ASSERT_EQ(c->SetToBegin(), 0);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(c->RecordGetNext(qrltNoLock, r.data()), 0);
  ASSERT_EQ(c->GetBookmark(r.data(), b.data()), 0);
  Variant number;
  ASSERT_EQ(c->GetBookmarkKey(b.data(), 0, number), 0);
  auto key = raw(number.AsInt64());
  ASSERT_EQ(c->RecordGetForKey(1, 0, true, key.data(), r.data(), true, true), 0);
  EXPECT_EQ(Field(c, r), 50);
  ASSERT_EQ(c->RangeSet(1, 0, true, key.data(), true, 1, 0, true, nullptr, true), 0);
  EXPECT_EQ(Walk(c), (std::vector<int32_t>{50, 20, 40}));
  ASSERT_EQ(c->RangeReset(), 0);
  // Another index takes none of this index's bookmarks.
  const auto size = static_cast<int32_t>(b.size());
  int8_t cmp = 0;
  ASSERT_EQ(c->SwitchToIndex("ById", -1, false), 0);
  EXPECT_EQ(c->SetToBookmark(b.data(), size), qrErrBookmarkMismatch);
  EXPECT_EQ(c->CompareBookmarks(b.data(), b.data(), size, cmp), qrErrBookmarkMismatch);
  ASSERT_EQ(c->SwitchToIndex("", 0, false), 0);
  ASSERT_EQ(c->SetToBookmark(b.data(), size), 0);
  EXPECT_EQ(Current(c), 50);
  // A changed byte is a foreign bookmark too.
  b[13] ^= 1;
  EXPECT_EQ(c->SetToBookmark(b.data(), size), qrErrBookmarkMismatch);
}

// Table locks hold between sessions: what another session's write lock and
// read lock refuse to this one, and that releasing them lets it through.
TEST_P(CursorConformance, TableLocksOfOneSessionHoldAgainstAnother) {
  // No time-out: a refusal answers at once instead of after a wait.
  TqrAbstractCursor* o = nullptr;
  ASSERT_EQ(world->OtherSessionDatabase()->CursorOpen(o, world->Name("T"), "", omReadWrite, smShared, 0, false), 0);
  ASSERT_EQ(o->SwitchToIndex("ById", -1, false), 0);
  ASSERT_EQ(c->SwitchToIndex("ById", -1, false), 0);
  std::vector<uint8_t> r(static_cast<size_t>(Fields(c).GetRecordLength()));
  struct Case {
    TqrLockType held;
    int32_t readLocked, insert, modify, remove, readLock, writeLock;
  };
  for (const Case& k : std::vector<Case>{
           {qrltWriteLock, qrErrRecordLocked, qrErrFileLocked, qrErrRecordLockFailed, qrErrRecordLocked,
            qrErrFileLocked, qrErrFileLocked},
           {qrltReadLock, qrErrRecordLocked, qrErrFileLocked, qrErrRecordLockFailed, qrErrRecordLocked, 0,
            qrErrFileLocked}}) {
    const int held = static_cast<int>(k.held);
    ASSERT_EQ(c->TableLockAcquire(k.held), 0) << held;
    TqrLockPresent present = lpNotAtAll;
    ASSERT_EQ(o->TableIsLocked(k.held, present), 0);
    EXPECT_EQ(present, lpYesByAnother) << held;
    ASSERT_EQ(c->TableIsLocked(k.held, present), 0);
    EXPECT_EQ(present, lpYesByUs) << held;
    ASSERT_EQ(o->SetToBegin(), 0);
    EXPECT_EQ(o->RecordGetNext(qrltWriteLock, r.data()), k.readLocked) << held;
    ASSERT_EQ(o->SetToBegin(), 0);
    ASSERT_EQ(o->RecordGetNext(qrltNoLock, r.data()), 0) << "reading without a lock is free";
    EXPECT_EQ(Insert(o, 60, 1), k.insert) << held;
    auto changed = Row(o, 10, 7);
    EXPECT_EQ(o->RecordModify(changed.data(), true), k.modify) << held;
    EXPECT_EQ(o->RecordDelete(nullptr), k.remove) << held;
    EXPECT_EQ(o->TableLockAcquire(qrltReadLock), k.readLock) << held;
    EXPECT_EQ(o->TableLockAcquire(qrltWriteLock), k.writeLock) << held;
    ASSERT_EQ(o->TableLockRelease(qrltNoLock, true), 0);
    ASSERT_EQ(c->TableLockRelease(k.held, false), 0);
    EXPECT_EQ(Insert(o, 80 + held, 1), 0) << held;
  }
  EXPECT_EQ(All(o), (std::vector<int32_t>{10, 20, 30, 40, 50, 81, 82}));
}

// A transaction that has the table to itself already still meets another
// session's table lock at every insert: a lock taken between two inserts
// refuses the next one until it goes, and the refusal leaves the
// transaction going on.
TEST_P(CursorConformance, TableLocksOfAnotherSessionRefuseInsertsInsideATransaction) {
  if (!world->IsServer()) GTEST_SKIP() << "the in-memory engine keeps no transactions apart";
  TqrAbstractCursor* o = nullptr;
  ASSERT_EQ(world->OtherSessionDatabase()->CursorOpen(o, world->Name("T"), "", omReadWrite, smShared, 0, false), 0);
  ASSERT_EQ(o->SwitchToIndex("ById", -1, false), 0);
  c->SetTimeout(0);  // a refusal answers at once instead of after a wait
  ASSERT_EQ(db->TransactionStart(false, false), 0);
  ASSERT_EQ(Insert(c, 60, 1), 0);
  for (TqrLockType held : {qrltWriteLock, qrltReadLock}) {
    const int h = static_cast<int>(held);
    ASSERT_EQ(o->TableLockAcquire(held), 0) << h;
    EXPECT_EQ(Insert(c, 61, 1), qrErrFileLocked) << h;
    ASSERT_EQ(o->TableLockRelease(held, false), 0) << h;
  }
  ASSERT_EQ(Insert(c, 61, 1), 0);
  ASSERT_EQ(db->TransactionCommit(), 0);
  EXPECT_EQ(All(o), (std::vector<int32_t>{10, 20, 30, 40, 50, 60, 61}));
}

// A table with a BLOB field, and a cursor on it holding one record (Id 1)
// whose BLOB reads "one".
class BlobConformance : public CursorConformance {
 protected:
  void SetUp() override {
    CursorConformance::SetUp();
    qrOwned<TqrDataDictionary> d(qrNewDataDictionary());
    d->GetFieldsDescriptor()->AddField("Id", "", TqrFieldType::qrtInt32, 0, 0, false);
    d->GetFieldsDescriptor()->AddField("Data", "", TqrFieldType::qrtBlob, 0, 0, false);
    ASSERT_EQ(world->Build(db, "B", d.get()), 0);
    b = OpenBlobCursor(db);
    ASSERT_NE(b, nullptr);
    first = NewRecord(b, 1, "one");
    ASSERT_EQ(b->RecordInsert(qrltNoLock, first.data()), 0);
  }
  TqrAbstractCursor* OpenBlobCursor(TqrAbstractDatabase* in) {
    TqrAbstractCursor* cur = nullptr;
    EXPECT_EQ(in->CursorOpen(cur, world->Name("B"), "", omReadWrite, smShared, 10000, false), 0);
    return cur;
  }
  // A record with a BLOB of the text made by the cursor (no BLOB for "").
  std::vector<uint8_t> NewRecord(TqrAbstractCursor* cur, int32_t id, const std::string& text) {
    std::vector<uint8_t> r(static_cast<size_t>(Fields(cur).GetRecordLength()));
    Fields(cur).InitRecord(r.data());
    Fields(cur).SetFieldFromVariant(r.data(), 0, Variant(id));
    if (!text.empty()) {
      uint64_t n = 0;
      EXPECT_EQ(cur->BlobCreate(1, n), 0);
      EXPECT_EQ(cur->BlobWrite(1, n, 0, static_cast<int32_t>(text.size()), text.data()), 0);
      SetBlob(cur, r, n);
    }
    return r;
  }
  static void SetBlob(TqrAbstractCursor* cur, std::vector<uint8_t>& r, uint64_t n) {
    Fields(cur).SetFieldNull(1, r.data(), false);
    std::memcpy(Fields(cur).GetFieldPointer(1, r.data()), &n, 8);
  }
  static uint64_t BlobOf(TqrAbstractCursor* cur, const std::vector<uint8_t>& r) {
    if (Fields(cur).IsFieldNull(1, r.data())) return 0;
    uint64_t n = 0;
    std::memcpy(&n, Fields(cur).GetFieldPointer(1, r.data()), 8);
    return n;
  }
  // Every record as "id:text", reading each BLOB through the cursor.
  std::vector<std::string> Rows(TqrAbstractCursor* cur) {
    std::vector<std::string> rows;
    std::vector<uint8_t> r(static_cast<size_t>(Fields(cur).GetRecordLength()));
    EXPECT_EQ(cur->SetToBegin(), 0);
    while (cur->RecordGetNext(qrltNoLock, r.data()) == 0) {
      std::string text;
      if (uint64_t n = BlobOf(cur, r)) {
        int64_t length = 0;
        EXPECT_EQ(cur->BlobGetLength(1, n, length, false), 0);
        qrOwned<TqrMemoryStream> s(qr::create<TqrMemoryStream>());
        EXPECT_EQ(cur->BlobRead(1, n, 0, static_cast<int32_t>(length), s.get(), false), 0);
        text.assign(static_cast<const char*>(s->Memory()), static_cast<size_t>(s->GetSize()));
      }
      rows.push_back(std::to_string(Field(cur, r)) + ":" + text);
    }
    return rows;
  }
  // Deletes the record with that Id (the order of the records is the engine's).
  void DeleteId(TqrAbstractCursor* cur, int32_t id) {
    std::vector<uint8_t> r(first.size());
    ASSERT_EQ(cur->SetToBegin(), 0);
    while (cur->RecordGetNext(qrltNoLock, r.data()) == 0)
      if (Field(cur, r) == id) {
        ASSERT_EQ(cur->RecordDelete(nullptr), 0);
        return;
      }
    FAIL() << "no record " << id;
  }
  TqrAbstractCursor* b = nullptr;
  std::vector<uint8_t> first;
};

// A record's BLOB field is input: only a BLOB the cursor made for it (or,
// in a modify, the one the record holds) is taken; anything else is
// refused with nothing stored, so no two records ever share a BLOB.
TEST_P(BlobConformance, RecordsTakeOnlyBlobsTheirCursorMadeForThem) {
  std::vector<TqrAbstractDatabase*> databases{db};
  if (TqrAbstractDatabase* old = world->OldClientDatabase()) databases.push_back(old);
  for (TqrAbstractDatabase* in : databases) {
    TqrAbstractCursor* cur = OpenBlobCursor(in);
    TqrAbstractCursor* other = OpenBlobCursor(in);
    std::vector<uint8_t> r(first.size());
    ASSERT_EQ(cur->SetToBegin(), 0);
    ASSERT_EQ(cur->RecordGetNext(qrltNoLock, r.data()), 0);
    const uint64_t stored = BlobOf(cur, r);
    ASSERT_NE(stored, 0u);
    uint64_t othersOwn = 0;
    ASSERT_EQ(other->BlobCreate(1, othersOwn), 0);
    struct Case {
      const char* what;
      uint64_t number;
    };
    for (const Case& k : std::vector<Case>{{"record 1's BLOB under a new key", stored},
                                           {"a number no BLOB has", 33214047251857408ull},
                                           {"another cursor's new BLOB", othersOwn}}) {
      std::vector<uint8_t> copy = r;
      Fields(cur).SetFieldFromVariant(copy.data(), 0, Variant(2));
      SetBlob(cur, copy, k.number);
      EXPECT_EQ(cur->RecordInsert(qrltNoLock, copy.data()), qrErrInvalidParameter) << k.what;
    }
    EXPECT_EQ(Rows(cur), (std::vector<std::string>{"1:one"})) << "nothing stored";
    // The cursor's own new BLOB goes in once.
    std::vector<uint8_t> mine = NewRecord(cur, 2, "two");
    std::vector<uint8_t> again = mine;
    ASSERT_EQ(cur->RecordInsert(qrltNoLock, mine.data()), 0);
    Fields(cur).SetFieldFromVariant(again.data(), 0, Variant(3));
    EXPECT_EQ(cur->RecordInsert(qrltNoLock, again.data()), qrErrInvalidParameter) << "a BLOB already stored";
    // A modify keeps its own BLOB or takes a new one, never another record's.
    ASSERT_EQ(cur->RecordGet(qrltNoLock, r.data()), 0);
    std::vector<uint8_t> swapped = r;
    SetBlob(cur, swapped, stored);
    EXPECT_EQ(cur->RecordModify(swapped.data(), true), qrErrInvalidParameter);
    Fields(cur).SetFieldFromVariant(r.data(), 0, Variant(4));
    EXPECT_EQ(cur->RecordModify(r.data(), true), 0) << "the record's own BLOB stays";
    // Deleting record 1 leaves the other record's BLOB whole.
    DeleteId(cur, 1);
    EXPECT_EQ(Rows(cur), (std::vector<std::string>{"4:two"}));
    EXPECT_EQ(world->Verify(cur), std::vector<std::string>{});
    // Back to record 1 alone for the next session.
    DeleteId(cur, 4);
    first = NewRecord(cur, 1, "one");
    ASSERT_EQ(cur->RecordInsert(qrltNoLock, first.data()), 0);
  }
}

// Records read back and sent again with bytes changed at random, as a
// client's damaged frames would: whatever is taken leaves the table whole.
TEST_P(BlobConformance, MutatedCopiesOfARecordLeaveTheTableWhole) {
  std::mt19937 rng(105);
  std::vector<uint8_t> r(first.size());
  ASSERT_EQ(b->SetToBegin(), 0);
  ASSERT_EQ(b->RecordGetNext(qrltNoLock, r.data()), 0);
  int taken = 0;
  for (int round = test::FuzzRounds(2000); round > 0; --round) {
    std::vector<uint8_t> copy = r;
    for (int m = static_cast<int>(rng() % 3); m >= 0; --m) copy[rng() % copy.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    if (b->RecordInsert(qrltNoLock, copy.data()) == 0) {
      ++taken;
      EXPECT_EQ(BlobOf(b, copy), 0u) << "a record took a BLOB it does not own";
    }
  }
  EXPECT_GT(taken, 0) << "some copies lose their BLOB and are stored";
  // Record 1 is the one record with a BLOB; it goes, and its BLOB with it.
  int withBlob = 0;
  ASSERT_EQ(b->SetToBegin(), 0);
  while (b->RecordGetNext(qrltNoLock, r.data()) == 0)
    if (BlobOf(b, r) != 0) {
      ++withBlob;
      ASSERT_EQ(b->RecordDelete(nullptr), 0);
    }
  EXPECT_EQ(withBlob, 1);
  std::vector<std::string> rows = Rows(b);
  EXPECT_EQ(rows.size(), static_cast<size_t>(taken));
  for (const std::string& row : rows) EXPECT_EQ(row.substr(row.find(':')), ":") << row;
  EXPECT_EQ(world->Verify(b), std::vector<std::string>{});
}

// The database operations refuse as the server engine does: names first,
// then a read-only database; batches and copies between tables of other
// layouts store nothing.
TEST_P(CursorConformance, DatabasesCheckNamesOpenModesAndLayouts) {
  TqrAbstractDatabase* ro = world->ReadOnlyDatabase();
  qrOwned<TqrDataDictionary> d(qrNewDataDictionary());
  d->GetFieldsDescriptor()->AddField("Id", "", TqrFieldType::qrtInt32, 0, 0, false);
  struct Case {
    const char* what;
    std::function<int32_t()> run;
    int32_t result;
  };
  for (const Case& k : std::vector<Case>{
           {"build", [&] { return ro->TableBuild(false, "X", "", d.get(), tsPersistent, false); },
            qrErrDatabaseReadOnly},
           {"delete", [&] { return ro->TableDelete("T", ""); }, qrErrDatabaseReadOnly},
           {"empty", [&] { return ro->TableEmpty("T", ""); }, qrErrDatabaseReadOnly},
           {"rename", [&] { return ro->TableRename("T", "T2", ""); }, qrErrDatabaseReadOnly},
           {"delete bad name", [&] { return db->TableDelete("bad/name", ""); }, qrErrInvalidTableName},
           {"delete bad name read-only", [&] { return ro->TableDelete("bad/name", ""); }, qrErrInvalidTableName},
           {"empty bad name", [&] { return db->TableEmpty("bad/name", ""); }, qrErrInvalidTableName}}) {
    EXPECT_EQ(k.run(), k.result) << k.what;
  }
  EXPECT_EQ(All(c).size(), 5u) << "the table is still there";
  // Id:Int32 Name:ShortString:20 into Name:ShortString:5 and Id:Int32 Name:ShortString:5.
  auto build = [&](const char* name, std::vector<std::pair<const char*, int32_t>> fields) {
    qrOwned<TqrDataDictionary> dd(qrNewDataDictionary());
    for (auto [field, size] : fields)
      dd->GetFieldsDescriptor()->AddField(field, "", size ? TqrFieldType::qrtShortString : TqrFieldType::qrtInt32,
                                          size, 0, false);
    EXPECT_EQ(db->TableBuild(false, name, "", dd.get(), tsPersistent, false), 0);
    TqrAbstractCursor* cur = nullptr;
    EXPECT_EQ(db->CursorOpen(cur, name, "", omReadWrite, smShared, 10000, false), 0);
    return cur;
  };
  TqrAbstractCursor* wide = build("Wide", {{"Id", 0}, {"Name", 20}});
  TqrAbstractCursor* narrow = build("Narrow", {{"Id", 0}, {"Name", 5}});
  TqrAbstractCursor* turned = build("Turned", {{"Name", 5}, {"Id", 0}});
  std::vector<uint8_t> r(static_cast<size_t>(Fields(wide).GetRecordLength()));
  Fields(wide).InitRecord(r.data());
  Fields(wide).SetFieldFromVariant(r.data(), 0, Variant(1));
  Fields(wide).SetFieldFromVariant(r.data(), 1, Variant(std::string("abcdefghij")));
  ASSERT_EQ(wide->RecordInsert(qrltNoLock, r.data()), 0);
  qrOwned<TqrMemoryStream> batch(qr::create<TqrMemoryStream>());
  ASSERT_EQ(wide->SetToBegin(), 0);
  ASSERT_EQ(wide->RecordGetBatch(1 << 16, TqrRecordGetBatchExOptions{}, batch.get(), 0, true), 0);
  EXPECT_EQ(narrow->RecordInsertBatch(batch.get()), qrErrInvalidParameter) << "a longer record is not cut";
  EXPECT_EQ(wide->CopyRecordsEx(turned, 1, 0, true), qrErrIncompatibleDictionaries);
  EXPECT_EQ(wide->CopyRecordsEx(narrow, 1, 0, true), qrErrIncompatibleDictionaries);
  for (TqrAbstractCursor* cur : {narrow, turned}) EXPECT_TRUE(All(cur).empty());
  // The batch of the wide table goes back into a table like it.
  TqrAbstractCursor* same = build("Same", {{"Id", 0}, {"Name", 20}});
  EXPECT_EQ(same->RecordInsertBatch(batch.get()), 0);
  EXPECT_EQ(All(same), (std::vector<int32_t>{1}));
}

std::string EngineName(const ::testing::TestParamInfo<CursorEngineMaker>&) { return "engine"; }

INSTANTIATE_TEST_SUITE_P(Memory, CursorConformance,
                         ::testing::Values(CursorEngineMaker([] { return std::make_unique<MemoryCursorEngine>(); })),
                         EngineName);
INSTANTIATE_TEST_SUITE_P(Server, CursorConformance,
                         ::testing::Values(CursorEngineMaker([] { return std::make_unique<ServerCursorEngine>(); })),
                         EngineName);
INSTANTIATE_TEST_SUITE_P(ServerFolderInMemory, CursorConformance,
                         ::testing::Values(CursorEngineMaker([] { return std::make_unique<ServerCursorEngine>(true); })),
                         EngineName);
INSTANTIATE_TEST_SUITE_P(ServerNestedTable, CursorConformance,
                         ::testing::Values(CursorEngineMaker([] {
                           return std::make_unique<NestedServerCursorEngine>();
                         })),
                         EngineName);
INSTANTIATE_TEST_SUITE_P(Memory, BlobConformance,
                         ::testing::Values(CursorEngineMaker([] { return std::make_unique<MemoryCursorEngine>(); })),
                         EngineName);
INSTANTIATE_TEST_SUITE_P(Server, BlobConformance,
                         ::testing::Values(CursorEngineMaker([] { return std::make_unique<ServerCursorEngine>(); })),
                         EngineName);
INSTANTIATE_TEST_SUITE_P(ServerFolderInMemory, BlobConformance,
                         ::testing::Values(CursorEngineMaker([] { return std::make_unique<ServerCursorEngine>(true); })),
                         EngineName);
INSTANTIATE_TEST_SUITE_P(ServerNestedTable, BlobConformance,
                         ::testing::Values(CursorEngineMaker([] {
                           return std::make_unique<NestedServerCursorEngine>();
                         })),
                         EngineName);

}  // namespace
}  // namespace qr::server_test
