/*
 * Exercises the client datasets against an in-memory engine and a server engine that keeps its
 * tables in a temporary folder. The Datasets fixture starts the engine named by the test
 * parameter, opens a session and a database on alias DB, and hands out table datasets that it
 * keeps until TearDown. Tests make a table through a data dictionary, fill it through an engine
 * cursor or a posting dataset, act on the dataset and compare what it shows with a fresh engine
 * cursor. Derived fixtures add tables, a second session, or cursors that answer with prepared
 * data. Datasets must go before their database, the database before its session, and the session
 * before the engine.
 */
#include "client/client_database.h"
#include "client/client_session.h"
#include "client/qrdb.h"
#include "contract/qrsrTimeoutHandling.h"
#include "dictionary/index_descriptors.h"
#include "dictionary/qrsdDataDictionary.h"
#include "foundation/class_info.h"
#include "foundation/datetime.h"
#include "foundation/little_endian.h"
#include "foundation/memory_stream.h"
#include "foundation/qrllErrors.h"
#include "foundation/thread_deadline.h"
#include "memory_engine/memory_engine.h"
#include "server/server_engine.h"
#include "startup/engine_startup.h"
#include "tests/client/client_world.h"
#include "tests/foundation/alloc_counter.h"
#include "tests/sql/engine/server_engine_helpers.h"
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <gtest/gtest.h>

namespace qr {
namespace {

using memory_engine::TqrMemoryCursor;
using memory_engine::TqrMemoryDatabase;
using memory_engine::TqrMemoryServerEngine;
using FT = TqrFieldType;

// A table dataset whose tests may put it in states and buffers the indexed
// dataset and the filters would (set-key, filter).
class ProbeTable : public TqrTable {
 public:
  using TqrTable::TqrTable;
  // Jumps straight to a state, without the calls that normally lead there. A test that uses it has
  // to go back to dsBrowse or dsEdit itself before it carries on with ordinary operations.
  void EnterState(TDataSetState s) { SetState(s); }
  // Keeps the bare pointer and copies nothing, so the buffer has to stay alive for as long as
  // fields are read or written in dsFilter.
  void SetFilterRecord(uint8_t* record) { filterRecordBuffer_ = record; }
  // Hands out the active record as the key record, so a field write in dsSetKey lands in the
  // buffer that the same field then reads back. The answer is false while there is no active
  // buffer.
  bool GetKeyRecBuf(uint8_t*& buffer) override {
    buffer = ActiveBuffer();
    return buffer != nullptr;
  }
};

// Test parameter: SetUp branches on it, and the instantiations at the end decide which suites run
// with which value.
enum class EngineKind { Memory, Server };

// Every case runs on the in-memory engine and on the server engine over a
// fresh temporary folder, through the client components only.
class Datasets : public ::testing::TestWithParam<EngineKind> {
 protected:
  // Declared first, so it is constructed before the other members and destroyed after them;
  // whatever they do happens while the startup object exists.
  EngineStartup startup_{Subsystem::Server};
  // Set in the Memory case alone. TearDown resets it after the session that pointed at it.
  qrOwned<TqrMemoryServerEngine> memory;
  // Owned by hand: TearDown frees it with qr::free. It stays null in the Memory case, and TearDown
  // tests for that.
  TqrServerEngine* server = nullptr;
  // Borrowed pointer to whichever of the two engines is running, for tests that open further
  // sessions on the same engine.
  TqrBaseServerEngine* engine = nullptr;
  // Empty in the Memory case; a non-empty value tells TearDown that there is a directory to
  // remove.
  std::string folder;
  qrOwned<TqrSession> session{create<TqrSession>(nullptr)};
  qrOwned<TqrDatabase> db{create<TqrDatabase>(nullptr)};
  // Owns the datasets handed out as references. The vector may grow at will, because the
  // references point at the heap objects and not at its elements.
  std::vector<qrOwned<TqrDataset>> sets;

  bool OnServer() const { return GetParam() == EngineKind::Server; }

  // Timeout handling starts before either engine exists and is stopped last in TearDown. A failed
  // ASSERT here returns at once; googletest then skips the test body but still runs TearDown,
  // which therefore has to cope with members that were never set.
  void SetUp() override {
    qrStartTimeoutHandling();
    if (OnServer()) {
      qrSetThreadTimeout(0, true);
      folder = test::NewTempFolder("qrdatasets");
      ASSERT_FALSE(folder.empty());
      server = test::NewServerEngine();
      // The engine has to be started before the alias is added, since AddAliasDB works through a
      // session opened on it.
      server->ChangeState(qrcsStarted);
      ASSERT_EQ(test::AddAliasDB(*server, folder), 0);
      engine = server;
    } else {
      memory.reset(create<TqrMemoryServerEngine>());
      memory->SetActive(true);
      // The in-memory engine takes its alias straight into its map. The path is a mere name here:
      // no directory is made for it and none is removed afterwards.
      memory->Aliases()["DB"] = "/mem/db";
      engine = memory.get();
    }
    // Both branches meet here with an engine that knows alias DB, so the tests need not care which
    // one they got.
    test::OpenAliasDB(*session, *db, engine);
  }
  // Takes things down from the user to the used: datasets, database, session, engine, then the
  // folder. Another order would leave an object pointing at something already destroyed.
  void TearDown() override {
    sets.clear();
    db.reset();
    session.reset();
    memory.reset();
    if (server) qr::free(server);
    server = nullptr;
    if (!folder.empty()) {
      std::error_code ec;
      // The error_code overload does not throw, so a file that cannot be removed does not stop the
      // rest of the teardown.
      std::filesystem::remove_all(folder, ec);
    }
    qrStopTimeoutHandling();
  }

  // Table NAME with Id:Int32, Name:ShortString:20 and the extra fields.
  void MakeTable(const std::string& name, const std::function<void(TqrFieldsDescriptor&)>& extra = {}) {
    qrOwned<TqrDataDictionary> dict(qrNewDataDictionary());
    TqrFieldsDescriptor& f = *dict->GetFieldsDescriptor();
    // Id gets field index 0 and Name index 1, and AddRows writes by these two numbers. Putting a
    // field in front of them would break it.
    f.AddField("Id", "", FT::qrtInt32, 0, 0, false);
    f.AddField("Name", "", FT::qrtShortString, 20, 0, false);
    // Extra fields start at index 2, which the dataset shows as FieldNo 3 because its numbers
    // count from 1.
    if (extra) extra(f);
    db->CreateTable(false, name, 0, dict.get(), "");
  }
  // Rows through the engine cursor, so reading tests do not lean on posting.
  void AddRows(const std::string& table, std::initializer_list<std::pair<int32_t, const char*>> rows) {
    TqrAbstractCursor* c = nullptr;
    ASSERT_EQ(db->EngineDatabase()->CursorOpen(c, table, "", omReadWrite, smShared, 0, false), 0);
    TqrFieldsDescriptor& f = *c->GetTableDescriptor()->GetFieldsDescriptor();
    // Room for the bare record, without a bookmark. One buffer serves all the rows and is
    // initialised again for each.
    std::vector<uint8_t> rec(static_cast<size_t>(f.GetRecordLength()));
    for (auto [id, name] : rows) {
      f.InitRecord(rec.data());
      // The null flag is kept apart from the value bytes, so writing a value takes both steps:
      // clear the flag, then copy the bytes.
      f.SetFieldNull(0, rec.data(), false);
      std::memcpy(f.GetFieldPointer(0, rec.data()), &id, 4);
      // A null pointer for the name skips the field and leaves it as InitRecord made it.
      if (name) {
        f.SetFieldNull(1, rec.data(), false);
        uint8_t* p = f.GetFieldPointer(1, rec.data());
        // A short string is a length byte followed by its characters without a terminator: "ann"
        // is stored as 3, 'a', 'n', 'n'. The field was made for 20 characters, so longer names do
        // not belong here.
        p[0] = static_cast<uint8_t>(std::strlen(name));
        std::memcpy(p + 1, name, std::strlen(name));
      }
      ASSERT_EQ(c->RecordInsert(qrltNoLock, rec.data()), 0);
    }
    TqrAbstractServerObject::SafeFree(c);
  }
  // The new dataset belongs to the fixture and lives until TearDown, even after a test closes it.
  // It bears the table's name, which then appears in error messages; two datasets on one table
  // share that name. Pass open as false to set a filter, order, database or block size before the
  // first read.
  ProbeTable& Table(const std::string& table, bool open = true) {
    auto* t = create<ProbeTable>(nullptr);
    sets.emplace_back(t);
    t->SetName(table);
    t->SetDatabase(db.get());
    t->SetTableName(table);
    if (open) t->Open();
    return *t;
  }
  // The Ids from the current record on, moving with Next until Eof.
  static std::string Ids(TqrDataset& t) {
    // Consumes the dataset: it ends at Eof, so a second call gives an empty string unless
    // something moves the dataset back. Records 1, 2 and 3 read from the first give "1,2,3"; from
    // record 2 on they give "2,3".
    std::string ids;
    while (!t.Eof() && !t.IsEmpty()) {
      ids += (ids.empty() ? "" : ",") + t.FieldByName("Id")->AsString();
      t.Next();
    }
    return ids;
  }
  // Returns the text of the exception, or a fixed phrase when nothing was thrown, so that a
  // missing error fails the comparison with a readable message.
  static std::string Message(const std::function<void()>& f) {
    try {
      f();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no exception";
  }
  // Gives -1 when nothing was thrown. That differs from 0, which is the code of a database error
  // carrying no engine code. Exceptions of other types pass through and fail the test.
  static int32_t Code(const std::function<void()>& f) {
    try {
      f();
    } catch (const EqrDatabaseError& e) {
      return e.ErrorCode;
    }
    return -1;
  }
  // The bookmark size of a cursor's index 0, as the dataset computes it.
  static size_t BookmarkBytes(TqrAbstractCursor* c) {
    // A table without index descriptors has no index 0 to ask, so 24 bytes are taken instead.
    TqrMainIndicesDescriptor* indices = c->GetTableDescriptor()->GetIndicesDescriptor();
    return indices && indices->Count() > 0 ? static_cast<size_t>(c->GetTableDescriptor()->GetBookmarkSize(0)) : 24;
  }
  // The records of the table as a fresh engine cursor counts them.
  int64_t EngineCount(const std::string& table) {
    // Opens a cursor of its own, so what it counts is what the engine holds and not an insert
    // still waiting in a dataset's buffer. EXPECT is used because a googletest ASSERT cannot stand
    // in a function that returns a value; -1 marks a failed open.
    TqrAbstractCursor* c = nullptr;
    int64_t n = -1;
    EXPECT_EQ(db->EngineDatabase()->CursorOpen(c, table, "", omReadOnly, smShared, 0, false), 0);
    if (c) {
      EXPECT_EQ(c->GetRecordCount(n), 0);
    }
    TqrAbstractServerObject::SafeFree(c);
    return n;
  }
};

bool EndsWith(const std::string& s, const std::string& tail) {
  // The length test comes first: with a tail longer than the text, the unsigned subtraction would
  // wrap round.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// --- navigation ---------------------------------------------------------------

TEST_P(Datasets, NavigationAndFlipOrder) {
  MakeTable("T");
  AddRows("T", {{1, "ann"}, {2, "bob"}, {3, "cy"}});
  ProbeTable& t = Table("T");
  EXPECT_TRUE(t.Bof());
  EXPECT_EQ(Ids(t), "1,2,3");
  EXPECT_TRUE(t.Eof());
  t.Last();
  EXPECT_EQ(t.FieldByName("Name")->AsString(), "cy");
  t.Prior();
  EXPECT_EQ(t.FieldByName("Id")->AsInteger(), 2);
  // MoveBy returns the distance really covered. From record 2 there is a single record before it,
  // so asking for -5 gives -1 and sets Bof.
  EXPECT_EQ(t.MoveBy(-5), -1);
  EXPECT_TRUE(t.Bof());
  EXPECT_EQ(t.MoveBy(2), 2);
  EXPECT_EQ(t.FieldByName("Id")->AsInteger(), 3);

  // Flipped, the same navigation sees the records the other way round.
  t.SetFlipOrder(true);
  // Flipping swaps the ends, so First now goes to the engine's last record, Id 3.
  t.First();
  EXPECT_EQ(Ids(t), "3,2,1");
  t.Last();
  EXPECT_EQ(t.FieldByName("Id")->AsInteger(), 1);
  t.SetOptions(qrDataSetOption(dsoRecNoSupport));
  // Every engine's cursors count record numbers.
  ASSERT_TRUE(t.EngineCursor()->RecNoSupported());
  EXPECT_EQ(t.GetRecNo(), 3);  // the last of the flipped order, asked from the engine's end
  // Record numbers follow the dataset's order: flipped, 1, 2 and 3 stand for Ids 3, 2 and 1, so
  // number 3 is Id 1.
  t.SetRecNo(3);
  EXPECT_EQ(t.FieldByName("Id")->AsInteger(), 1);
  EXPECT_EQ(t.GetRecordCount(), 3);
}

TEST_P(Datasets, FindRecordsInBothOrders) {
  MakeTable("T");
  AddRows("T", {{1, "a"}, {2, "b"}, {3, "c"}});
  ProbeTable& t = Table("T");
  for (bool flip : {false, true}) {
    t.SetFlipOrder(flip);
    // The expected ends swap with the order while the middle record is Id 2 both ways, so one set
    // of checks serves both rounds.
    const int first = flip ? 3 : 1, last = flip ? 1 : 3;
    EXPECT_TRUE(t.FindLast());
    EXPECT_EQ(t.FieldByName("Id")->AsInteger(), last);
    // At the last record there is nothing further to find; the result is false and the FindPrior
    // that follows still starts from that record.
    EXPECT_FALSE(t.FindNext());
    EXPECT_TRUE(t.FindPrior());
    EXPECT_EQ(t.FieldByName("Id")->AsInteger(), 2);
    EXPECT_TRUE(t.FindFirst());
    EXPECT_EQ(t.FieldByName("Id")->AsInteger(), first);
    // A find that fails at the first record leaves the dataset on it.
    EXPECT_FALSE(t.FindPrior());
    EXPECT_EQ(t.FieldByName("Id")->AsInteger(), first);
  }
}

// Without records Bof and Eof hold together, and moving in either order neither raises an error
// nor makes a record appear.
TEST_P(Datasets, EmptyTableOpenedFlippedReportsTheEnd) {
  MakeTable("T");
  for (bool flip : {false, true}) {
    ProbeTable& t = Table("T", false);
    // Set before Open, so that the opening itself already has to look for its first record from
    // the engine's end.
    t.SetFlipOrder(flip);
    t.Open();
    EXPECT_TRUE(t.IsEmpty());
    EXPECT_TRUE(t.Bof() && t.Eof());
    t.Last();
    EXPECT_TRUE(t.Eof());
    t.Next();
    EXPECT_TRUE(t.IsEmpty());
  }
}

// The server engine's reads allocate within the engine; the in-memory
// engine's do not, so there the dataset's own navigation is what is measured.
class NavigationDatasets : public Datasets {};

TEST_P(NavigationDatasets, NavigationAllocatesNothing) {
  MakeTable("T");
  // Forty records make the rounds long enough for a small allocation per move to show in the byte
  // count.
  for (int i = 0; i < 40; ++i) AddRows("T", {{i, "x"}});
  ProbeTable& t = Table("T");
  // One trip to each end before the meter starts, so that whatever is set up on the first moves is
  // not counted against navigation.
  t.Last();
  t.First();
  qrtest::AllocationMeter meter;
  for (int round = 0; round < 3; ++round) {
    while (!t.Eof()) t.Next();
    while (!t.Bof()) t.Prior();
    t.Last();
    t.First();
    // Leaves the round on Id 20, so the next one starts its forward walk in the middle of the
    // table.
    t.MoveBy(20);
  }
  // Not a single byte may be allocated in three rounds of Next, Prior, Last, First and MoveBy.
  EXPECT_EQ(meter.Bytes(), 0u);
}

// --- bookmarks ----------------------------------------------------------------

TEST_P(Datasets, BookmarksCompareAndGo) {
  MakeTable("T");
  AddRows("T", {{1, "a"}, {2, "b"}, {3, "c"}});
  ProbeTable& t = Table("T");
  TBookmark first = t.GetBookmark();
  t.Next();
  TBookmark second = t.GetBookmark();
  const TBookmark null;
  // The expected results hold for the unflipped order. An empty bookmark sorts after a real one:
  // null against second gives 1, first against null gives -1, and two empty ones are equal.
  struct Case {
    const TBookmark *a, *b;
    int32_t plain;
  } cases[] = {{&null, &null, 0}, {&null, &second, 1}, {&first, &null, -1}, {&first, &second, -1},
               {&second, &first, 1}, {&first, &first, 0}};
  for (bool flip : {false, true}) {
    t.SetFlipOrder(flip);
    // Flipping negates each result, the ones with an empty bookmark included; 0 stays 0.
    for (const Case& c : cases) EXPECT_EQ(t.CompareBookmarks(*c.a, *c.b), flip ? -c.plain : c.plain);
  }
  t.SetFlipOrder(false);
  // Moves away first, or going to the bookmark of the first record would prove nothing.
  t.Last();
  t.GotoBookmark(first);
  EXPECT_EQ(t.FieldByName("Id")->AsInteger(), 1);
  EXPECT_TRUE(t.BookmarkValid(second));
  EXPECT_FALSE(t.BookmarkValid(null));
  // Going to an empty bookmark is an error, whereas BookmarkValid merely answers false for it.
  EXPECT_EQ(Code([&] { t.GotoBookmark(null); }), qrErrBookmarkMismatch);
}

// --- fields and definitions -----------------------------------------------------

TEST_P(Datasets, FieldDefinitionsSkipTypesWithoutPlatformTypeAndMarkRecRev) {
  MakeTable("T", [](TqrFieldsDescriptor& f) {
    f.AddField("Amount", "", FT::qrtFmtBCD, 10, 2, false);  // no platform type
    f.AddField("Rev", "", FT::qrtRecRev, 0, 0, false);
    f.AddField("Note", "", FT::qrtBlobMemo, 0, 0, false);
  });
  ProbeTable& t = Table("T");
  // The engine has five fields, Id, Name, Amount, Rev and Note. Amount gets no definition, which
  // leaves four.
  ASSERT_EQ(t.FieldDefs.Count(), 4);
  EXPECT_EQ(t.FieldDefs.Find("Amount"), nullptr);
  // FieldNo keeps the engine's position counted from 1, so Rev stays 4 even though it is the third
  // definition. Numbering the definitions themselves would read the wrong column.
  EXPECT_EQ(t.FieldDefs.Find("Rev")->FieldNo, 4);
  EXPECT_TRUE(t.FieldDefs.Find("Rev")->InternalCalcField);
  EXPECT_EQ(t.FieldDefs.Find("Note")->FieldNo, 5);
  EXPECT_EQ(t.FieldByName("Rev")->FieldKind, fkInternalCalc);
  EXPECT_TRUE(t.FieldByName("Note")->Is<TqrMemoField>());
  EXPECT_TRUE(t.HasRecRevField());
}

// --- editing and posting --------------------------------------------------------

TEST_P(Datasets, InsertEditCancelDelete) {
  MakeTable("T");
  AddRows("T", {{1, "ann"}});
  ProbeTable& t = Table("T");
  t.Append();
  EXPECT_EQ(t.State(), dsInsert);
  t.FieldByName("Id")->SetAsInteger(2);
  t.FieldByName("Name")->SetAsString("bob");
  t.Post();
  EXPECT_EQ(t.State(), dsBrowse);
  EXPECT_EQ(t.FieldByName("Name")->AsString(), "bob");  // the cursor stands on the stored record
  // The count comes from another cursor, which shows that the post reached the engine.
  EXPECT_EQ(EngineCount("T"), 2);

  t.First();
  t.Edit();
  t.FieldByName("Name")->SetAsString("anna");
  // Cancel gives up the buffer, so the field reads "ann" again.
  t.Cancel();
  EXPECT_EQ(t.FieldByName("Name")->AsString(), "ann");
  t.Edit();
  t.FieldByName("Name")->Clear();
  EXPECT_TRUE(t.FieldByName("Name")->IsNull());
  t.Post();
  // Going to the first record reads it again, so the null is now seen as stored and not as left in
  // the edit buffer.
  t.First();
  EXPECT_TRUE(t.FieldByName("Name")->IsNull());

  t.Insert();
  t.FieldByName("Id")->SetAsInteger(9);
  // The cancelled insert never becomes a record: the engine still counts two.
  t.Cancel();
  EXPECT_EQ(EngineCount("T"), 2);
  t.First();
  t.Delete();
  EXPECT_EQ(EngineCount("T"), 1);
  // After a delete the dataset stands on the record that followed the deleted one.
  EXPECT_EQ(t.FieldByName("Id")->AsInteger(), 2);
}

// A value the field's converter refuses leaves the record as it was.
TEST_P(Datasets, RefusedValuesLeaveTheRecordAlone) {
  MakeTable("T", [](TqrFieldsDescriptor& f) { f.AddField("Small", "", FT::qrtInt8, 0, 0, false); });
  AddRows("T", {{1, "a"}});
  ProbeTable& t = Table("T");
  TField* small = t.FieldByName("Small");
  t.Edit();
  // An Int8 field holds -128 to 127: -5 is taken, while 200 is refused and must not overwrite the
  // -5 already in the buffer.
  small->SetAsInteger(-5);
  EXPECT_EQ(Code([&] { small->SetAsInteger(200); }), qrErrOutOfRange);
  EXPECT_EQ(small->AsInteger(), -5);
  t.Post();
  EXPECT_EQ(small->AsInteger(), -5);
}

// Both datasets are opened while the record exists, so the second one still shows it after the
// first has deleted it. Its own delete finds the record gone and treats that as done.
TEST_P(Datasets, DeletingARecordAnotherDatasetDeletedFirstIsQuiet) {
  MakeTable("T");
  AddRows("T", {{1, "a"}});
  ProbeTable& a = Table("T");
  ProbeTable& b = Table("T");
  a.Delete();
  EXPECT_NO_THROW(b.Delete());
  EXPECT_EQ(EngineCount("T"), 0);
}

TEST_P(Datasets, RequiredFieldIsCheckedBeforeTheEngine) {
  MakeTable("T", [](TqrFieldsDescriptor& f) { f.AddField("Code", "", FT::qrtInt32, 0, 0, true); });
  ProbeTable& t = Table("T");
  t.Append();
  t.FieldByName("Id")->SetAsInteger(1);
  // The dataset checks required fields itself before it calls the engine. The refused post keeps
  // the insert state and the values typed so far, so filling in Code is enough for the next Post
  // to succeed.
  EXPECT_EQ(Message([&] { t.Post(); }), "Field 'Code' must have a value");
  EXPECT_EQ(t.State(), dsInsert);
  EXPECT_EQ(t.FieldByName("Id")->AsInteger(), 1);
  EXPECT_EQ(EngineCount("T"), 0);
  t.FieldByName("Code")->SetAsInteger(5);
  t.Post();
  EXPECT_EQ(EngineCount("T"), 1);
}

TEST_P(Datasets, ReadOnlyFieldsByState) {
  MakeTable("T", [](TqrFieldsDescriptor& f) { f.AddField("Rev", "", FT::qrtRecRev, 0, 0, false); });
  AddRows("T", {{1, "a"}});
  ProbeTable& t = Table("T");
  TField* name = t.FieldByName("Name");
  // Set on the client's field object; the table's definition does not change.
  name->ReadOnly = true;
  // In browse state the check for editing comes first, so the message speaks of the state and not
  // of the read-only field.
  EXPECT_TRUE(EndsWith(Message([&] { name->SetAsString("x"); }), "DataSet not in editing mode [no error code]"));
  t.Edit();
  EXPECT_EQ(Code([&] { name->SetAsString("x"); }), qrErrFieldReadOnly);
  // A revision field refuses values while editing although nothing set its ReadOnly flag.
  EXPECT_EQ(Code([&] { t.FieldByName("Rev")->SetAsInteger(3); }), qrErrFieldReadOnly);
  t.Cancel();
  // Set-key and filter states write read-only fields.
  t.EnterState(dsSetKey);
  name->SetAsString("key");
  EXPECT_EQ(name->AsString(), "key");
  t.EnterState(dsBrowse);
  // A copy of the whole record buffer stands in as the filter record, so writes made in dsFilter
  // do not touch the active record.
  std::vector<uint8_t> filterRecord(t.ActiveBuffer(), t.ActiveBuffer() + t.RecordBufferSize());
  t.SetFilterRecord(filterRecord.data());
  t.EnterState(dsFilter);
  EXPECT_NO_THROW(name->SetAsString("seen"));
  // The filter state lifts the ReadOnly flag of Name, but a revision field still refuses.
  EXPECT_EQ(Code([&] { t.FieldByName("Rev")->SetAsInteger(4); }), qrErrFieldReadOnly);
  t.EnterState(dsBrowse);
}

TEST_P(Datasets, OptimisticLockingNeedsARecRevField) {
  MakeTable("T");
  MakeTable("R", [](TqrFieldsDescriptor& f) { f.AddField("Rev", "", FT::qrtRecRev, 0, 0, false); });
  AddRows("T", {{1, "a"}});
  AddRows("R", {{1, "a"}});
  ProbeTable& t = Table("T");
  // The option itself is accepted on a table without a revision field; the refusal comes when Edit
  // needs the field.
  t.SetOptions(qrDataSetOption(dsoOptimisticLocks));
  const std::string m = Message([&] { t.Edit(); });
  // The bracket shows the code in hexadecimal and decimal: $3001 is 12288 + 1 = 12289.
  EXPECT_TRUE(EndsWith(m, "A RecRev field is required for optimistic locking [$3001/12289]")) << m;
  EXPECT_EQ(t.State(), dsBrowse);

  ProbeTable& r = Table("R");
  r.SetOptions(qrDataSetOption(dsoOptimisticLocks));
  r.Edit();
  // Options cannot change in the middle of an edit. The R in the message is the dataset's name,
  // given by Table.
  EXPECT_EQ(Message([&] { r.SetOptions(0); }), "QuarlDB: R: DataSet in editing mode [no error code]");
  r.FieldByName("Name")->SetAsString("b");
  r.Post();
  EXPECT_EQ(r.FieldByName("Name")->AsString(), "b");
}

TEST_P(Datasets, PostAndKeepEditingAfterInsertStaysInEdit) {
  MakeTable("T");
  ProbeTable& t = Table("T");
  t.Append();
  t.FieldByName("Id")->SetAsInteger(7);
  t.PostAndKeepEditing();
  // The insert has become a stored record, so the state is dsEdit and the next post changes that
  // record where it would otherwise add one.
  EXPECT_EQ(t.State(), dsEdit);
  EXPECT_EQ(EngineCount("T"), 1);
  // The posted values are now the old record.
  t.FieldByName("Id")->SetAsInteger(8);
  // In dsOldValue fields read the old record, so Id gives the posted 7 while the edit buffer holds
  // 8. The state has to go back to dsEdit before Post.
  t.EnterState(dsOldValue);
  EXPECT_EQ(t.FieldByName("Id")->AsInteger(), 7);
  t.EnterState(dsEdit);
  t.Post();
  t.First();
  EXPECT_EQ(Ids(t), "8");
  // Still one record: the second post changed 7 into 8.
  EXPECT_EQ(EngineCount("T"), 1);
}

TEST_P(Datasets, ClosingTheDatabaseClosesTheDataset) {
  MakeTable("T");
  ProbeTable& t = Table("T");
  ASSERT_TRUE(t.Active());
  // Deactivating the database also closes the datasets on it and drops their engine cursors.
  db->Deactivate();
  EXPECT_FALSE(t.Active());
  EXPECT_EQ(t.EngineCursor(), nullptr);
  t.Open();  // reopens the database through the cursor component
  EXPECT_TRUE(db->GetActive());
}

TEST_P(Datasets, DatabaseTimeoutsAndTransactionsReachTheDatasets) {
  MakeTable("T");
  ProbeTable& t = Table("T");
  ProbeTable& own = Table("T");
  // A timeout set on the dataset wins over the database's later one: own keeps 77 while t follows
  // the database to 1234.
  own.SetTimeout(77);
  db->SetTimeout(1234);
  EXPECT_EQ(t.EngineCursor()->GetTimeout(), 1234u);
  EXPECT_EQ(own.EngineCursor()->GetTimeout(), 77u);
  EXPECT_EQ(db->GetCursorCount(), 2);
  db->TransactionStartWith({&t, &own}, false);
  EXPECT_TRUE(db->InTransaction());
  db->Rollback();
  own.Close();
  // The number in the message counts from 0: own is the second in the list, so it is table 1, with
  // its name in brackets.
  EXPECT_EQ(Message([&] { db->TransactionStartWith({&t, &own}, false); }),
            "QuarlDB: DB: Table 1 (T) must be active [no error code]");
}

// The dataset outlives both local objects, because the fixture frees it only in TearDown. It
// therefore has to let go of session and database when the session is destroyed.
TEST_P(Datasets, RemovingTheSessionClosesTheDatasetAndForgetsIt) {
  MakeTable("T");
  qrOwned<TqrSession> s2(create<TqrSession>(nullptr));
  s2->SetServerEngine(engine);
  s2->Activate();
  qrOwned<TqrDatabase> d2(create<TqrDatabase>(nullptr));
  d2->SetSession(s2.get());
  d2->SetAliasName("DB");
  ProbeTable& t = Table("T", false);
  // Replaces the fixture's database that Table has just set, which is why the dataset was left
  // closed.
  t.SetDatabase(d2.get());
  t.Open();
  EXPECT_EQ(t.GetSession(), s2.get());
  // Destroyed before the database that uses it, on purpose: the dataset must close and report
  // neither a session nor a database.
  s2.reset();
  EXPECT_FALSE(t.Active());
  EXPECT_EQ(t.GetSession(), nullptr);
  EXPECT_EQ(t.GetDatabase(), nullptr);
}

TEST_P(Datasets, TableOperations) {
  MakeTable("T");
  AddRows("T", {{1, "a"}, {2, "b"}});
  ProbeTable& t = Table("T");
  EXPECT_TRUE(t.Exists());
  // Emptying works on an open dataset and leaves it open, now without records.
  t.EmptyTable();
  EXPECT_TRUE(t.Active());
  EXPECT_TRUE(t.IsEmpty());
  t.Close();
  t.DeleteTable();
  EXPECT_FALSE(t.Exists());
  EXPECT_NO_THROW(t.DeleteTable());  // a missing table is no error
  // With an empty name Exists answers false without an error, while an operation that needs the
  // table raises one.
  t.SetTableName("");
  EXPECT_FALSE(t.Exists());
  EXPECT_EQ(Code([&] { t.EmptyTable(); }), qrErrInvalidTableName);
  ProbeTable& missing = Table("Nope", false);
  EXPECT_EQ(Code([&] { missing.Open(); }), qrErrNoSuchTable);
  EXPECT_FALSE(missing.Active());
}

TEST_P(Datasets, PassThroughOperations) {
  // Both tables need an auto-increment field for the calls that set and read its value.
  auto seq = [](TqrFieldsDescriptor& f) { f.AddField("Seq", "", FT::qrtAutoInc, 0, 0, false); };
  MakeTable("T", seq);
  MakeTable("U", seq);
  AddRows("T", {{1, "a"}, {2, "b"}});
  ProbeTable& t = Table("T");
  ProbeTable& u = Table("U");
  t.SetAutoIncValue(41);
  EXPECT_EQ(t.GetAutoIncValue(), 41);
  qrOwned<TqrMemoryStream> m(create<TqrMemoryStream>());
  m->WriteBuffer("abc", 3);
  t.WriteTableStream("Notes", m.get());
  TqrStrings names;
  t.GetTableStreamList(names);
  // The server engine lists its dictionary stream too; the in-memory engine
  // keeps names in upper case.
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return qrSameText(n, "Notes"); }),
            1);
  u.CopyRecords(&t, 1, true, 0);
  EXPECT_EQ(u.GetRecordCount(), 2);
  t.Last();
  ProbeTable& t2 = Table("T");
  // Takes t2, another dataset on the same table, to the record on which t stands, Id 2.
  t2.GotoCurrent(&t);
  EXPECT_EQ(t2.FieldByName("Id")->AsInteger(), 2);

  // Datasets of another session neither copy nor share positions.
  qrOwned<TqrSession> s2(create<TqrSession>(nullptr));
  s2->SetServerEngine(engine);
  s2->Activate();
  qrOwned<TqrDatabase> db2(create<TqrDatabase>(nullptr));
  db2->SetSession(s2.get());
  db2->SetAliasName("DB");
  {
    // Kept out of the fixture's list: it has to be destroyed before the local database and
    // session, which the inner block ensures.
    qrOwned<ProbeTable> far(create<ProbeTable>(nullptr));
    far->SetDatabase(db2.get());
    far->SetTableName("T");
    far->Open();
    EXPECT_EQ(Code([&] { u.CopyRecords(far.get(), 1, true, 0); }), qrErrDifferentSessions);
    // Here the tables differ as well, U against T, and the error names the table rather than the
    // session.
    EXPECT_EQ(Code([&] { u.GotoCurrent(far.get()); }), qrErrCursorOfOtherTable);
  }
}

// --- BLOB streams ----------------------------------------------------------------

class DatasetBlobs : public Datasets {
 protected:
  // Adds table T with a BLOB field at index 2. AddRows does not fill it, so the single record
  // starts with a null BLOB.
  void SetUp() override {
    Datasets::SetUp();
    MakeTable("T", [](TqrFieldsDescriptor& f) { f.AddField("B", "", FT::qrtBlob, 0, 0, false); });
    AddRows("T", {{1, "a"}});
  }
  // Reads three bytes at a time to cross chunk borders: "hello world!" takes four full reads and a
  // fifth that returns 0. The stream is freed on return, so the caller may move or edit
  // afterwards.
  static std::string ReadAll(TqrDataset& t, TField* f) {
    qrOwned<TStream> s = t.CreateBlobStream(f, bmRead);
    std::string text;
    char chunk[3];
    for (int32_t n; (n = s->Read(chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(n));
    return text;
  }
};

TEST_P(DatasetBlobs, WriteReadAppendTruncate) {
  ProbeTable& t = Table("T");
  TField* b = t.FieldByName("B");
  EXPECT_EQ(ReadAll(t, b), "");  // a null BLOB reads nothing
  t.Edit();
  {
    // Each stream lives in its own block and is gone before the next step, because an open one
    // blocks operations on the record.
    qrOwned<TStream> s = t.CreateBlobStream(b, bmWrite);
    s->WriteBuffer("hello world", 11);
  }
  EXPECT_TRUE(static_cast<TBlobField*>(b)->Modified);
  {
    qrOwned<TStream> s = t.CreateBlobStream(b, bmReadWrite);
    s->Seek(0, soEnd);
    s->WriteBuffer("!", 1);
    // The text is now 12 bytes long. From offset 5 there are 7 left, so a request for 32 returns
    // 7.
    s->Seek(5, soBeginning);
    char buf[32];
    EXPECT_EQ(s->Read(buf, 32), 7);  // reading past the end gives the bytes up to it
  }
  t.Post();
  // Post resets the flag that writing through the stream had set.
  EXPECT_FALSE(static_cast<TBlobField*>(b)->Modified);
  EXPECT_EQ(ReadAll(t, b), "hello world!");
  t.Edit();
  {
    qrOwned<TStream> s = t.CreateBlobStream(b, bmWrite);  // write mode empties first
    s->WriteBuffer("ab", 2);
  }
  {
    qrOwned<TStream> s = t.CreateBlobStream(b, bmReadWrite);
    // Cuts "ab" down to its first byte, and the stored BLOB then has size 1.
    s->SetSize(1);
  }
  t.Post();
  EXPECT_EQ(ReadAll(t, b), "a");
  EXPECT_EQ(static_cast<TBlobField*>(b)->BlobSize(), 1);
}

TEST_P(DatasetBlobs, OpeningRules) {
  ProbeTable& t = Table("T");
  TField* b = t.FieldByName("B");
  // The dataset is in browse state, so opening a stream for writing is refused.
  const std::string m = Message([&] { t.CreateBlobStream(b, bmWrite); });
  EXPECT_TRUE(EndsWith(m, "The BLOB stream is being opened for read/write access but the DataSet is not being edited "
                          "[no error code]"))
      << m;
  EXPECT_EQ(t.OpenBlobStreamCount(), 0);  // a refused stream is not left in the list
  {
    qrOwned<TStream> s = t.CreateBlobStream(b, bmRead);
    // A stream opened for reading cannot be resized either, and this reports the same code as
    // writing to a read-only field.
    EXPECT_EQ(Code([&] { s->SetSize(0); }), qrErrFieldReadOnly);
    // Any operation that moves or changes the record waits for the stream.
    for (auto op : std::vector<std::function<void()>>{[&] { t.Next(); }, [&] { t.Edit(); }, [&] { t.Delete(); },
                                                       [&] { t.Close(); }, [&] { t.Append(); }})
      EXPECT_TRUE(EndsWith(Message(op), "All BLOB streams must be freed before executing this operation [no error code]"));
  }
  EXPECT_EQ(Code([&] { t.CreateBlobStream(t.FieldByName("Id"), bmRead); }), qrErrNotABlob);
  EXPECT_EQ(Code([&] { t.CreateBlobStream(nullptr, bmRead); }), qrErrInvalidParameter);
  t.Edit();
  // The dataset is being edited now, so what stands in the way is the field's own flag, with a
  // message of its own.
  b->ReadOnly = true;
  EXPECT_TRUE(EndsWith(Message([&] { t.CreateBlobStream(b, bmWrite); }),
                       "The field is readonly but BLOB stream is being opened for read/write access [no error code]"));
  t.Cancel();
}

TEST_P(DatasetBlobs, BatchAppendStreamsKeepTheirDataInMemory) {
  ProbeTable& t = Table("T");
  TField* b = t.FieldByName("B");
  {
    // Opened for writing without Edit: this stream class needs no editing state, unlike the
    // streams from CreateBlobStream.
    qrOwned<TqrBatchAppendBlobStream> w(create<TqrBatchAppendBlobStream>(b, bmWrite));
    w->WriteBuffer("abcdef", 6);
    w->Seek(4, soBeginning);
    // Cuts at the current position, 4, so "abcdef" becomes "abcd". The data outlives the writing
    // stream, and the reader created next finds it.
    w->Truncate();
  }
  qrOwned<TqrBatchAppendBlobStream> r(create<TqrBatchAppendBlobStream>(b, bmRead));
  char buf[8] = {};
  EXPECT_EQ(r->Read(buf, 8), 4);
  EXPECT_EQ(std::string(buf, 4), "abcd");
  EXPECT_EQ(r->Write("x", 1), 0);  // a read stream writes nothing
  // These streams are counted in the list of open ones too, and leave it when they are freed.
  EXPECT_EQ(t.OpenBlobStreamCount(), 1);
  r.reset();
  EXPECT_EQ(t.OpenBlobStreamCount(), 0);
  EXPECT_TRUE(b->IsNull());  // the record itself is untouched
}

TEST_P(DatasetBlobs, ReadsInChunks) {
  ProbeTable& t = Table("T");
  TField* b = t.FieldByName("B");
  std::string big(5000, 'x');
  // The pattern repeats after 26 bytes, and neither 64 nor 100 is a multiple of that, so a chunk
  // that is lost, doubled or swapped changes the text.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  t.Edit();
  {
    qrOwned<TStream> s = t.CreateBlobStream(b, bmWrite);
    // 5000 is not a multiple of 64: 78 chunks make 4992 bytes and 8 remain, so the write ends with
    // a short chunk.
    static_cast<TqrBlobStream*>(s.get())->ChunkSize = 64;
    s->WriteBuffer(big.data(), static_cast<int32_t>(big.size()));
  }
  t.Post();
  qrOwned<TStream> s = t.CreateBlobStream(b, bmRead);
  static_cast<TqrBlobStream*>(s.get())->ChunkSize = 100;
  std::string back(6000, '\0');
  // Asks for more than there is; the result is the real length and not the requested one.
  EXPECT_EQ(s->Read(back.data(), 6000), 5000);
  back.resize(5000);
  EXPECT_EQ(back, big);
}

// --- block reads -------------------------------------------------------------------

TEST_P(Datasets, BlockReadsForwardBackwardAndAcrossClose) {
  MakeTable("T");
  AddRows("T", {{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}, {5, "e"}});
  ProbeTable& t = Table("T", false);
  t.SetBlockReadSize(1);  // before open: remembered; one record per batch
  t.Open();
  EXPECT_EQ(t.State(), dsBlockRead);
  EXPECT_EQ(Ids(t), "1,2,3,4,5");
  t.Close();
  t.Open();
  // The block size was set once and Close did not clear it, so opening again goes straight into
  // block reading.
  EXPECT_EQ(t.State(), dsBlockRead);  // kept across close
  t.SetBlockReadSize(60);
  EXPECT_EQ(Ids(t), "1,2,3,4,5");
  t.Close();
  // Changed while closed, so that the batches are read from the engine's last record backwards.
  t.SetFlipOrder(true);
  t.Open();
  EXPECT_EQ(Ids(t), "5,4,3,2,1");
  // Block reading goes one way, in the dataset's order, so jumping to the end is refused.
  EXPECT_TRUE(EndsWith(Message([&] { t.Last(); }), "Operation not allowed on a unidirectional dataset"));
  // Size 0 ends block reading and brings back the browse state, in which First is allowed again.
  t.SetBlockReadSize(0);
  EXPECT_EQ(t.State(), dsBrowse);
  t.First();
  EXPECT_EQ(Ids(t), "5,4,3,2,1");
}

TEST_P(Datasets, BlockReadBookmarksAndBlobs) {
  MakeTable("T", [](TqrFieldsDescriptor& f) { f.AddField("B", "", FT::qrtBlob, 0, 0, false); });
  AddRows("T", {{1, "a"}, {2, "b"}});
  {
    ProbeTable& w = Table("T");
    // The BLOB goes into record 2 and record 1 keeps a null one, so the block read meets both
    // kinds.
    w.Last();
    w.Edit();
    w.FieldByName("B")->SetAsString("payload");
    w.Post();
  }
  ProbeTable& t = Table("T");
  t.SetBlockReadSize(1000);
  TBookmark first = t.GetBookmark();
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(t.FieldByName("B")->AsString(), "");
  t.Next();
  qrOwned<TStream> s = t.CreateBlobStream(t.FieldByName("B"), bmRead);
  // With the BLOBs in the batch the stream is of another class, one for block mode.
  EXPECT_TRUE(s->Is<TqrBlockModeBlobStream>());
  char buf[16] = {};
  EXPECT_EQ(s->Read(buf, 16), 7);
  EXPECT_EQ(std::string(buf, 7), "payload");
  EXPECT_EQ(Code([&] { s->SetSize(0); }), qrErrFieldReadOnly);
  s.reset();
  t.SetBlockReadSize(0);
  // A bookmark taken during block reading stays usable once the dataset navigates normally again.
  t.GotoBookmark(first);
  EXPECT_EQ(t.FieldByName("Id")->AsInteger(), 1);

  // Replaces the default set of options: with gboBlobs alone the batches carry no bookmarks, so
  // asking for one is refused.
  t.BlockReadOptions = qrBatchOption(gboBlobs);
  t.SetBlockReadSize(1000);
  EXPECT_EQ(Code([&] { t.GetBookmark(); }), qrErrNotSupported);
  t.BlockReadOptions = 0;  // without BLOBs in the batch the stream reads from the engine
  t.SetBlockReadSize(1000);
  t.Next();
  EXPECT_EQ(t.FieldByName("B")->AsString(), "payload");
}

// A cursor that answers RecordGetBatch with a prepared stream.
class ScriptedBatchCursor : public TqrMemoryCursor {
 public:
  using TqrMemoryCursor::TqrMemoryCursor;
  // Prepared answers, handed out from the front, one for each call.
  std::vector<std::vector<uint8_t>> batches;
  // The arguments are ignored, the size limit included. It returns 0 even for a batch that reports
  // an error, because the status travels in the first word of the stream. Once the script is used
  // up, the stream is empty and the call itself reports the end of the table.
  int32_t RecordGetBatch(int32_t, TqrRecordGetBatchExOptions, TStream* stream, int32_t, bool) override {
    stream->SetSize(0);
    if (batches.empty()) return qrErrEndOfTable;
    stream->WriteBuffer(batches.front().data(), static_cast<int32_t>(batches.front().size()));
    batches.erase(batches.begin());
    return 0;
  }
};

class ScriptedTable : public TqrTable {
 public:
  using TqrTable::TqrTable;
  // Has to be filled before Open, which copies it into the cursor; a later change does not reach
  // the open cursor.
  std::vector<std::vector<uint8_t>> batches;

 protected:
  // Takes the place of the normal opening, so it has to set cursor, table descriptor and field
  // descriptor itself. The cast holds for the in-memory engine's database alone, which is why the
  // fixture that uses this class runs on that engine.
  void OpenServerCursor() override {
    auto* d = static_cast<TqrMemoryDatabase*>(GetDatabase()->EngineDatabase());
    auto* c = create<ScriptedBatchCursor>(d, 1000, TableName());
    c->batches = batches;
    engineCursor_ = c;
    tableDescriptor_ = c->GetTableDescriptor();
    fields_ = tableDescriptor_->GetFieldsDescriptor();
  }
};

// Builds a batch by hand: status word, count word, then for each entry a length word and its
// bytes, all little-endian. One entry of 3 bytes gives 8 + 4 + 3 = 15 bytes. The count is passed
// separately from the entries so that a test can make the two disagree.
std::vector<uint8_t> Batch(uint32_t status, uint32_t count, const std::vector<std::vector<uint8_t>>& entries) {
  std::vector<uint8_t> b(8);
  qrPutLE32(b.data(), status);
  qrPutLE32(b.data() + 4, count);
  for (const auto& e : entries) {
    size_t at = b.size();
    b.resize(at + 4 + e.size());
    qrPutLE32(b.data() + at, static_cast<uint32_t>(e.size()));
    std::memcpy(b.data() + at + 4, e.data(), e.size());
  }
  return b;
}

// Cases that replace the in-memory engine's cursor with a scripted one.
class MemoryDatasets : public Datasets {};

TEST_P(MemoryDatasets, BatchesAreCheckedAndTimedOutEmptyBatchesShowNoRecord) {
  MakeTable("T");
  AddRows("T", {{1, "a"}});
  TqrAbstractCursor* c = nullptr;
  ASSERT_EQ(db->EngineDatabase()->CursorOpen(c, "T", "", omReadWrite, smShared, 0, false), 0);
  const size_t recordLength = static_cast<size_t>(c->GetTableDescriptor()->GetFieldsDescriptor()->GetRecordLength());
  // A real record from the engine with zeroed room for a bookmark behind it, the shape that a
  // batch entry has during a default block read.
  std::vector<uint8_t> record(recordLength + BookmarkBytes(c), 0);
  ASSERT_EQ(c->SetToBegin(), 0);
  ASSERT_EQ(c->RecordGetNext(qrltNoLock, record.data()), 0);
  TqrAbstractServerObject::SafeFree(c);

  struct Case {
    const char* what;
    std::vector<uint8_t> batch;
    // Statuses for a timeout or the end of the table open the dataset without an error, showing as
    // many records as the batch holds. Other errors, and batches whose numbers do not fit their
    // bytes, make Open fail.
    int32_t error;  // 0: opens; then rows shown
    int rows;
  } cases[] = {
      {"timed out, empty", Batch(qrErrFilterTimeout, 0, {}), 0, 0},
      {"end, empty", Batch(qrErrEndOfTable, 0, {}), 0, 0},
      {"one record then end", Batch(qrErrEndOfTable, 1, {record}), 0, 1},
      {"count beyond the bytes", Batch(0, 5, {record}), qrErrInvalidParameter, 0},
      {"entry shorter than a record", Batch(0, 1, {std::vector<uint8_t>(3, 0)}), qrErrInvalidParameter, 0},
      {"size word past the end", [&] {
         auto b = Batch(0, 1, {record});
         // Offset 8 is the length word of the first entry, just behind status and count. A length
         // of 1 << 30 reaches far past the end of the stream.
         qrPutLE32(b.data() + 8, 1u << 30);
         return b;
       }(), qrErrInvalidParameter, 0},
      {"truncated header", std::vector<uint8_t>(5, 0), qrErrInvalidParameter, 0},
      {"a failed read", Batch(qrErrNoCurrentRecord, 0, {}), qrErrNoCurrentRecord, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto* t = create<ScriptedTable>(nullptr);
    sets.emplace_back(t);
    t->SetDatabase(db.get());
    t->SetTableName("T");
    t->batches = {k.batch};
    // Set before Open, so the opening itself reads the scripted batch and the check happens there.
    t->SetBlockReadSize(100);
    if (k.error) {
      EXPECT_EQ(Code([&] { t->Open(); }), k.error);
      continue;
    }
    t->Open();
    int rows = 0;
    while (!t->Eof() && !t->IsEmpty()) {
      EXPECT_EQ(t->FieldByName("Id")->AsInteger(), 1);
      ++rows;
      t->Next();
    }
    EXPECT_EQ(rows, k.rows);
  }
}

// --- the memory engine's batch layout ----------------------------------------------

TEST_P(Datasets, EngineBatchLayoutAndInsertBatch) {
  MakeTable("T", [](TqrFieldsDescriptor& f) { f.AddField("B", "", FT::qrtBlob, 0, 0, false); });
  MakeTable("U", [](TqrFieldsDescriptor& f) { f.AddField("B", "", FT::qrtBlob, 0, 0, false); });
  AddRows("T", {{1, "a"}, {2, "b"}});
  {
    ProbeTable& w = Table("T");
    w.Edit();
    w.FieldByName("B")->SetAsString("xyz");
    w.Post();
  }
  TqrAbstractCursor* c = nullptr;
  ASSERT_EQ(db->EngineDatabase()->CursorOpen(c, "T", "", omReadWrite, smShared, 0, false), 0);
  TqrFieldsDescriptor& f = *c->GetTableDescriptor()->GetFieldsDescriptor();
  const uint32_t recordLength = static_cast<uint32_t>(f.GetRecordLength());
  const auto bm = static_cast<uint32_t>(BookmarkBytes(c));
  qrOwned<TqrMemoryStream> s(create<TqrMemoryStream>());
  ASSERT_EQ(c->SetToBegin(), 0);
  // The limit is the largest 32-bit value, so both records fit and the read runs on to the end of
  // the table, which becomes the status.
  ASSERT_EQ(c->RecordGetBatch(0x7FFFFFFF, qrBatchOption(gboBlobs) | qrBatchOption(gboBookmarks), s.get(), -1, true), 0);
  const auto* b = static_cast<const uint8_t*>(s->Memory());
  // status, count, then entries: length (record + bookmark + BLOB block),
  // record, bookmark, block; the failed read's length word last.
  EXPECT_EQ(qrGetLE32(b), static_cast<uint32_t>(qrErrEndOfTable));
  EXPECT_EQ(qrGetLE32(b + 4), 2u);
  // The first entry holds the record, its bookmark and a BLOB block made of a 4-byte length and
  // the 3 bytes "xyz".
  EXPECT_EQ(qrGetLE32(b + 8), recordLength + bm + 4 + 3);
  // Status, count and the entry's length word take 4 bytes each, so the first record starts at
  // byte 12.
  const uint8_t* rec1 = b + 12;
  // Inside a batch the BLOB field holds the offset of its block from the start of the stream: 12 +
  // recordLength + bm.
  EXPECT_EQ(qrGetLE64(f.GetFieldPointer(2, rec1)), 12u + recordLength + bm);
  EXPECT_EQ(qrGetLE32(b + 12 + recordLength + bm), 3u);
  EXPECT_EQ(std::memcmp(b + 12 + recordLength + bm + 4, "xyz", 3), 0);
  // The first entry ends 4 + 3 = 7 bytes after its bookmark, and there the second length word
  // begins.
  const size_t second = 12 + recordLength + bm + 7;
  // The BLOB of the second record is null, so its entry has no block and is 7 bytes shorter.
  EXPECT_EQ(qrGetLE32(b + second), recordLength + bm);
  EXPECT_TRUE(f.IsFieldNull(2, b + second + 4));
  // The last 4 bytes are the length word of the read that found no further record; it is not part
  // of the count.
  EXPECT_EQ(static_cast<size_t>(s->GetSize()), second + 4 + recordLength + bm + 4);
  // A size limit is tested before each entry: below 9 bytes no entry fits.
  ASSERT_EQ(c->SetToBegin(), 0);
  // With limit 8 the header alone fills the stream: 8 bytes, status 0 and no entry.
  ASSERT_EQ(c->RecordGetBatch(8, 0, s.get(), -1, true), 0);
  EXPECT_EQ(s->GetSize(), 8);
  EXPECT_EQ(qrGetLE32(static_cast<const uint8_t*>(s->Memory())), 0u);
  // With limit 9 the first entry is tested at size 8 and goes in whole, although it runs past the
  // limit; the next one no longer passes, so the count is 1.
  ASSERT_EQ(c->RecordGetBatch(9, 0, s.get(), -1, true), 0);
  EXPECT_EQ(qrGetLE32(static_cast<const uint8_t*>(s->Memory()) + 4), 1u);

  // Without bookmarks the same stream inserts both records and the BLOB.
  ASSERT_EQ(c->SetToBegin(), 0);
  ASSERT_EQ(c->RecordGetBatch(0x7FFFFFFF, qrBatchOption(gboBlobs), s.get(), -1, true), 0);
  std::vector<uint8_t> good(static_cast<const uint8_t*>(s->Memory()),
                            static_cast<const uint8_t*>(s->Memory()) + s->GetSize());
  TqrAbstractCursor* u = nullptr;
  ASSERT_EQ(db->EngineDatabase()->CursorOpen(u, "U", "", omReadWrite, smShared, 0, false), 0);
  // Damaged copies are refused whole.
  auto damaged = [&](size_t at, uint32_t value) {
    // Starts from the good batch each time, so a copy differs from it in one 32-bit word.
    std::vector<uint8_t> d = good;
    qrPutLE32(d.data() + at, value);
    return d;
  };
  // The four damages are a count of 3 for two entries, a huge entry length, a length of 2 that is
  // shorter than a record, and a BLOB offset beyond the stream. Subtracting rec1 gives the field's
  // offset within a record, and 12 leads to the first record of the stream.
  for (const auto& bad : {damaged(4, 3), damaged(8, 1u << 31), damaged(8, 2), damaged(12 + f.GetFieldPointer(2, rec1) - rec1, 1u << 30)}) {
    qrOwned<TqrMemoryStream> in(create<TqrMemoryStream>());
    in->WriteBuffer(bad.data(), static_cast<int32_t>(bad.size()));
    EXPECT_EQ(u->RecordInsertBatch(in.get()), qrErrInvalidParameter);
    // Nothing at all was inserted, not even the records that come before or after the damaged
    // word.
    EXPECT_EQ(EngineCount("U"), 0);
  }
  qrOwned<TqrMemoryStream> in(create<TqrMemoryStream>());
  in->WriteBuffer(good.data(), static_cast<int32_t>(good.size()));
  ASSERT_EQ(u->RecordInsertBatch(in.get()), 0);
  EXPECT_EQ(EngineCount("U"), 2);
  TqrAbstractServerObject::SafeFree(u);
  TqrAbstractServerObject::SafeFree(c);
  ProbeTable& check = Table("U");
  EXPECT_EQ(check.FieldByName("B")->AsString(), "xyz");
}

}  // namespace
}  // namespace qr

namespace qr {
namespace {

// --- windows of several records, events, calculated fields -----------------------

class WindowLink : public TDataLink {
 public:
  // Counts the change notices, to show that the dataset told its link about moves and edits.
  int changes = 0;
  void DataSetChanged() override { ++changes; }
};

TEST_P(Datasets, AWindowOfSeveralRecordsNavigatesAndEditsLikeOne) {
  MakeTable("T");
  AddRows("T", {{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}, {5, "e"}});
  ProbeTable& t = Table("T");
  qrOwned<TDataSource> source(create<TDataSource>(nullptr));
  WindowLink link;
  link.SetDataSource(source.get());
  // Asks for a window of three records before the dataset is attached, so it starts out with
  // several buffers.
  link.SetBufferCount(3);
  source->SetDataSet(&t);
  t.First();
  EXPECT_EQ(Ids(t), "1,2,3,4,5");
  t.Last();
  std::string back;
  // Prior at the first record sets Bof and ends the loop after that record was read, which gives
  // all five: "54321".
  while (!t.Bof()) {
    back += t.FieldByName("Id")->AsString();
    t.Prior();
  }
  EXPECT_EQ(back, "54321");
  t.First();
  t.MoveBy(2);
  // Positions in the window count from 0, so the third record, reached by MoveBy(2), is row 2.
  EXPECT_EQ(link.ActiveRecord(), 2);
  t.Insert();  // before record 3
  t.FieldByName("Id")->SetAsInteger(9);
  t.Cancel();
  // The cancelled insert leaves the window on the record in front of which it had been opened.
  EXPECT_EQ(t.FieldByName("Id")->AsInteger(), 3);
  t.Delete();
  EXPECT_EQ(t.FieldByName("Id")->AsInteger(), 4);
  t.First();
  EXPECT_EQ(Ids(t), "1,2,4,5");
  EXPECT_GT(link.changes, 0);
  // Detaches the dataset, so it no longer points at a source that is destroyed when the test ends.
  source->SetDataSet(nullptr);
}

TEST_P(Datasets, EventsAndCalculatedFields) {
  MakeTable("T");
  AddRows("T", {{1, "a"}, {2, "b"}});
  ProbeTable& t = Table("T", false);
  auto* twice = create<TField>(nullptr);
  twice->FieldName = "Twice";
  twice->DataType = ftInteger;
  // Not backed by a table column: its value comes from OnCalcFields for each record.
  twice->FieldKind = fkCalculated;
  // Persistent fields: the data fields are named too.
  for (const char* n : {"Id", "Name"}) {
    auto* f = create<TField>(nullptr);
    f->FieldName = n;
    f->DataType = std::string(n) == "Id" ? ftInteger : ftString;
    f->Size = 20;
    t.AddField(f);
  }
  t.AddField(twice);
  std::string log;
  t.OnCalcFields = [&](TDataSet*) { twice->SetAsInteger(2 * t.FieldByName("Id")->AsInteger()); };
  // Runs when a new record is begun. The Id of 100 set here calls for a new calculation, so Twice
  // shows 200 before the test has assigned anything.
  t.OnNewRecord = [&](TDataSet*) {
    log += "new;";
    t.FieldByName("Id")->SetAsInteger(100);
  };
  t.BeforePost = [&](TDataSet*) { log += "beforepost;"; };
  t.AfterScroll = [&](TDataSet*) { log += "scroll;"; };
  t.Open();
  EXPECT_EQ(twice->AsInteger(), 2);
  t.Next();
  EXPECT_EQ(twice->AsInteger(), 4);
  // Opening and Next have logged scrolls already; clearing leaves the events of the append and its
  // post.
  log.clear();
  t.Append();
  EXPECT_EQ(t.FieldByName("Id")->AsInteger(), 100);
  EXPECT_EQ(twice->AsInteger(), 200);  // recomputed on the field change
  t.Post();
  // The new record is filled first, then the scroll to it is reported, and BeforePost comes with
  // the post.
  EXPECT_EQ(log, "new;scroll;beforepost;");
  EXPECT_EQ(EngineCount("T"), 3);
  EXPECT_EQ(Code([&] { twice->SetAsInteger(1); }), 0);  // outside editing: refused, no code
}

TEST_P(Datasets, PostErrorsGoToTheHandler) {
  MakeTable("T", [](TqrFieldsDescriptor& f) { f.AddField("Code", "", FT::qrtInt32, 0, 0, true); });
  ProbeTable& t = Table("T");
  int calls = 0;
  // Captured by reference, so the test can change the handler's answer between posts without
  // installing it again.
  TDataAction answer = daRetry;
  t.OnPostError = [&](TDataSet*, EDatabaseError& e, TDataAction& action) {
    ++calls;
    EXPECT_STREQ(e.what(), "Field 'Code' must have a value");
    // Filling the field belongs to the retry answer; retrying without it would meet the same error
    // again.
    if (answer == daRetry) t.FieldByName("Code")->SetAsInteger(1);
    action = answer;
  };
  t.Append();
  t.FieldByName("Id")->SetAsInteger(1);
  t.Post();  // retried after the handler filled the field
  // One call is enough: the second attempt finds Code filled.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(EngineCount("T"), 1);

  answer = daAbort;
  t.Append();
  // Abort raises the silent EAbort and keeps the insert open, so the same record can be posted
  // once more below.
  EXPECT_THROW(t.Post(), EAbort);
  EXPECT_EQ(t.State(), dsInsert);
  answer = daFail;
  // Fail passes the original error on. With the retry and the abort this is the third call of the
  // handler.
  EXPECT_THROW(t.Post(), EDatabaseError);
  EXPECT_EQ(calls, 3);
  t.Cancel();
  EXPECT_EQ(EngineCount("T"), 1);
}

// --- memo fields ------------------------------------------------------------------

TEST_P(Datasets, MemoFieldsConvertTheirStorage) {
  MakeTable("T", [](TqrFieldsDescriptor& f) {
    f.AddField("M", "", FT::qrtBlobMemo, 0, 0, false);
    f.AddField("W", "", FT::qrtBlobWideMemo, 0, 0, false);
  });
  AddRows("T", {{1, "a"}});
  ProbeTable& t = Table("T");
  auto* m = static_cast<TqrMemoField*>(t.FieldByName("M"));
  auto* w = static_cast<TqrMemoField*>(t.FieldByName("W"));
  EXPECT_TRUE(w->IsWide);
  t.Edit();
  m->SetAsString("caf\xE9");  // platform text, code page 1252
  // The same platform bytes go into the wide memo, which converts them: the single byte E9 becomes
  // U+00E9.
  w->SetAsString("caf\xE9");
  t.Post();
  EXPECT_EQ(m->AsString(), "caf\xE9");
  EXPECT_EQ(w->AsString(), "caf\xE9");
  EXPECT_EQ(w->AsVariant().AsWideString(), u"caf\u00E9");
  {
    // The wide memo keeps UTF-16: 4 characters, 8 bytes.
    qrOwned<TStream> raw = t.CreateEngineBlobStream(w, bmRead);
    EXPECT_EQ(raw->GetSize(), 8);
  }
  // A read-write stream that changes the text replaces it.
  t.Edit();
  {
    qrOwned<TStream> s = t.CreateBlobStream(w, bmReadWrite);
    s->Seek(0, soEnd);
    s->WriteBuffer("!", 1);
  }
  t.Post();
  EXPECT_EQ(w->AsString(), "caf\xE9!");
  t.Edit();
  // An empty text is stored as null and not as a BLOB of length 0.
  w->SetAsVariant(Variant(std::u16string()));
  t.Post();
  EXPECT_TRUE(w->IsNull());
}

// --- BLOB reads that meet a changed record ------------------------------------------

// A cursor whose BLOB reads fail once with a "BLOB moved" code, and whose
// record is gone when the dataset reads it again.
class MovingBlobCursor : public TqrMemoryCursor {
 public:
  using TqrMemoryCursor::TqrMemoryCursor;
  // While set, reading the record reports it as deleted, as if it had vanished between the BLOB
  // read and the check that follows.
  bool recordGone = false;
  // Number of BLOB reads still to fail. It starts at 1, so the first read fails and later ones go
  // to the real engine.
  int failures = 1;
  // The failing path leaves two stray bytes in the stream before it returns the error, so a caller
  // that keeps them shows "zz" in its result.
  int32_t BlobRead(int32_t field, uint64_t blob, int64_t offset, int32_t length, TStream* stream,
                   bool original) override {
    if (failures > 0) {
      --failures;
      stream->WriteBuffer("zz", 2);  // partial bytes of the failed read are dropped
      return qrErrInvalidBlockNumber;
    }
    return TqrMemoryCursor::BlobRead(field, blob, offset, length, stream, original);
  }
  int32_t RecordGet(TqrLockType lock, uint8_t* record) override {
    if (recordGone) return qrErrRecordDeleted;
    return TqrMemoryCursor::RecordGet(lock, record);
  }
};

class MovingBlobTable : public TqrTable {
 public:
  using TqrTable::TqrTable;
  // The same object as engineCursor_, kept with its real type so that a test can set its switches.
  // It is valid only while the table is open.
  MovingBlobCursor* cursor = nullptr;

 protected:
  // Same duty as in the other scripted table: cursor, table descriptor and field descriptor have
  // to be set together.
  void OpenServerCursor() override {
    auto* d = static_cast<TqrMemoryDatabase*>(GetDatabase()->EngineDatabase());
    cursor = create<MovingBlobCursor>(d, 1000, TableName());
    engineCursor_ = cursor;
    tableDescriptor_ = cursor->GetTableDescriptor();
    fields_ = tableDescriptor_->GetFieldsDescriptor();
  }
};

class MemoryDatasetBlobs : public DatasetBlobs {};

TEST_P(MemoryDatasetBlobs, ReadsRetryWhenTheBlobMovedAndStopWhenTheRecordIsGone) {
  {
    ProbeTable& w = Table("T");
    w.Edit();
    w.FieldByName("B")->SetAsString("abc");
    w.Post();
  }
  auto* t = create<MovingBlobTable>(nullptr);
  sets.emplace_back(t);
  t->SetDatabase(db.get());
  t->SetTableName("T");
  t->Open();
  // Same BLOB number on the fresh record: no change, the error stands.
  EXPECT_EQ(Code([&] { ReadAll(*t, t->FieldByName("B")); }), qrErrInvalidBlockNumber);
  // The record is gone: the read ends quietly and the field reads as null.
  t->cursor->failures = 1;
  t->cursor->recordGone = true;
  // The stray "zz" must not appear either: the result is empty because the partial bytes were
  // dropped.
  EXPECT_EQ(ReadAll(*t, t->FieldByName("B")), "");
  EXPECT_TRUE(t->FieldByName("B")->IsNull());
}

// --- filters, locate and lookup ----------------------------------------------------

class DatasetFilters : public Datasets {
 protected:
  void SetUp() override {
    Datasets::SetUp();
    MakeTable("F", [](TqrFieldsDescriptor& f) {
      f.AddField("Alias", "", FT::qrtShortString, 20, 0, false);
      f.AddField("Born", "", FT::qrtDate, 0, 0, false);
      f.AddField("Flag", "", FT::qrtBoolean, 0, 0, false);
    });
    ProbeTable& w = Table("F");
    // A null name and a year of 0 leave their fields unset, so record 4 has neither Name nor Born.
    // That lets the cases test how null values compare.
    struct Row {
      int32_t id;
      const char *name, *alias;
      int y;
      bool flag;
    } rows[] = {{1, "ann", "ann", 1990, false}, {2, "bob", "rob", 2001, true}, {3, "bea", "bea", 2005, true},
                {4, nullptr, "x", 0, false}, {5, "o'neil", "o", 1999, true}};
    for (const Row& r : rows) {
      w.Append();
      w.FieldByName("Id")->SetAsInteger(r.id);
      if (r.name) w.FieldByName("Name")->SetAsString(r.name);
      w.FieldByName("Alias")->SetAsString(r.alias);
      // Each Born date is 1 June of the given year, so record 3 falls exactly on 2005-06-01, the
      // bound used in a date case.
      if (r.y) w.FieldByName("Born")->SetAsVariant(Variant::FromDateTime(EncodeDate(r.y, 6, 1)));
      w.FieldByName("Flag")->SetAsBoolean(r.flag);
      w.Post();
    }
  }
  // Sets text, options and the switch on a closed dataset, so the filter is already in force when
  // Open looks for the first record.
  ProbeTable& Filtered(const std::string& text, TqrFilterOptions options = 0) {
    ProbeTable& t = Table("F", false);
    t.SetFilter(text);
    t.SetFilterOptions(options);
    t.SetFiltered(true);
    t.Open();
    return t;
  }
  static int32_t Id(TqrDataset& t) { return static_cast<int32_t>(t.FieldByName("Id")->AsInteger()); }
};

TEST_P(DatasetFilters, FilterTextSelectsRecords) {
  const TqrFilterOptions nocase = qrFilterOption(foCaseInsensitive), whole = qrFilterOption(foNoPartialCompare);
  // A comparison with a null field does not hold: Id 4 fails "Name = Alias", yet passes NOT (Name
  // = 'bea'). With foNoPartialCompare the star is an ordinary character and matches no name. The
  // date case leaves out Id 3, because its Born equals the upper bound and the test is "less
  // than".
  struct Case {
    const char* text;
    TqrFilterOptions options;
    const char* ids;
  } cases[] = {
      {"Name = 'b*'", 0, "2,3"},
      {"Name = 'b*'", whole, ""},
      {"Name = 'B*'", nocase, "2,3"},
      {"name = 'BOB'", nocase, "2"},
      {"name = 'BOB'", 0, ""},
      {"Name <> 'b*'", 0, "1,2,3,4,5"},  // only = reads the star as a prefix
      {"Id > 1 AND NOT (Name = 'bea')", 0, "2,4,5"},
      {"[Id] <= 2 or Name='bea'", 0, "1,2,3"},
      {"Name IS NULL", 0, "4"},
      {"Name is not null and Id <> 1", 0, "2,3,5"},
      {"3 < Id", 0, "4,5"},
      {"Id >= 2.5", 0, "3,4,5"},
      {"Id = -1 OR Id = 1", 0, "1"},
      {"Name = 'o''neil'", 0, "5"},
      {"Name = Alias", 0, "1,3"},
      {"Born >= '2000-01-01' AND Born < '2005-06-01'", 0, "2"},
      {"Flag = true and not (Id = 5)", 0, "2,3"},
      {"((Id = 1) OR (Id = 2)) AND (Flag = FALSE)", 0, "1"},
  };
  for (const Case& c : cases) {
    ProbeTable& t = Filtered(c.text, c.options);
    EXPECT_EQ(Ids(t), c.ids) << c.text;
    t.SetFiltered(false);
    // Switching the filter off returns to the first record by itself; without that, Ids would
    // start at the end and give nothing.
    EXPECT_EQ(Ids(t), "1,2,3,4,5") << c.text;
    t.Close();
  }
}

TEST_P(DatasetFilters, BadFilterTextNamesItsPositionAndKeepsTheOldFilter) {
  // Positions count characters from 1. "Name = " has 7 characters, so the missing value is
  // reported at 8, one past the end; an unterminated literal is reported at its opening quote.
  struct Case {
    const char* text;
    const char* where;
  } cases[] = {
      {"Name = ", "position 8"},
      {"Nope = 1", "position 1: unknown field 'Nope'"},
      {"Id = 1 AND", "position 11"},
      {"(Id = 1", "position 8: ')' expected"},
      {"Name = 'abc", "position 8: unterminated text literal"},
      {"Id = 'x'", "position 6: 'x' is not a number"},
      {"1 = 2", "position 1: a comparison needs a field"},
      {"Born = 5", "position 8"},
      {"Born = '2001-02-30'", "position 8"},
      {"Id = 1 Id = 2", "position 8"},
      {"Id ! 1", "position 4"},
      {"[Id = 1", "position 1: unterminated field name"},
  };
  ProbeTable& t = Filtered("Id < 3");
  for (const Case& c : cases) {
    const std::string m = Message([&] { t.SetFilter(c.text); });
    EXPECT_NE(m.find(c.where), std::string::npos) << c.text << ": " << m;
    // The refused text replaces nothing: the property still reads as before, and the records below
    // still follow it.
    EXPECT_EQ(t.Filter(), "Id < 3");
    t.First();
    EXPECT_EQ(Ids(t), "1,2") << c.text;
  }
  // Deep nesting is refused, not a stack overflow.
  std::string deep(5000, '(');
  EXPECT_NE(Message([&] { t.SetFilter(deep + "Id = 1"); }).find("nested too deeply"), std::string::npos);
  // A bad text set while closed is raised at open.
  ProbeTable& closed = Table("F", false);
  // A closed dataset accepts the text without checking it, since its fields are not open yet.
  closed.SetFilter("Id = ");
  EXPECT_NE(Message([&] { closed.Open(); }).find("position 6"), std::string::npos);
  EXPECT_FALSE(closed.Active());
}

TEST_P(DatasetFilters, ChangesResyncOnlyWhenSomethingChanged) {
  ProbeTable& t = Filtered("Id > 1");
  t.Next();
  EXPECT_EQ(Id(t), 3);
  t.SetFilter("Id > 1");  // unchanged: stays
  EXPECT_EQ(Id(t), 3);
  // Id 3 is also the first record of the new filter, so the list that follows is what shows the
  // change.
  t.SetFilter("Id > 2");  // changed: to the first record
  EXPECT_EQ(Id(t), 3);
  EXPECT_EQ(Ids(t), "3,4,5");
  // Without FilterResync the position is kept.
  t.FilterResync = false;
  t.First();
  t.Next();
  // The new filter would let Id 1 through as well, but without a resync the dataset stays on Id 4.
  t.SetFilter("Id > 0");
  EXPECT_EQ(Id(t), 4);
  t.FilterResync = true;
  // Filtered with an empty text and no handler still moves to the first record.
  t.SetFilter("");
  t.Last();
  // The switch is already on. Setting it again still takes the dataset from the last record to the
  // first.
  t.SetFiltered(true);
  EXPECT_EQ(Id(t), 1);
  EXPECT_TRUE(t.Bof());
  // Options change the filter too.
  t.SetFilter("Name = 'BOB'");
  EXPECT_TRUE(t.IsEmpty());
  // The text stays the same and "BOB" now matches "bob", so a change of options alone has to run
  // the filter again.
  t.SetFilterOptions(qrFilterOption(foCaseInsensitive));
  EXPECT_EQ(Ids(t), "2");
}

TEST_P(DatasetFilters, SqlFiltersGoToTheEngine) {
  ProbeTable& t = Filtered("Name = 'bob'");
  EXPECT_EQ(t.FilterType(), ftSimple);
  // The same text as an SQL condition is made again as one; without an SQL
  // engine the engine's refusal is raised.
  const int32_t code = Code([&] { t.SetFilterType(ftSqlWhere); });
  if (code == -1) {
    EXPECT_EQ(t.FilterType(), ftSqlWhere);
    EXPECT_EQ(Ids(t), "2");
  } else {
    EXPECT_NE(code, 0);
    // A refused switch keeps the simple filter in force, not a dataset without any filter.
    EXPECT_EQ(t.FilterType(), ftSimple);
    EXPECT_EQ(Ids(t), "2");
  }
}

TEST_P(DatasetFilters, OnFilterRecordSeesTheRecordAndJoinsTheTextFilter) {
  ProbeTable& t = Filtered("Id > 1");
  std::vector<TDataSetState> states;
  // Notes the state in which the handler runs. Its verdict joins the text filter: Id > 1 leaves 2
  // to 5, and Flag then removes 4.
  t.SetOnFilterRecord([&](TDataSet* d, bool& accept) {
    states.push_back(d->State());
    accept = d->FieldByName("Flag")->AsBoolean();
  });
  EXPECT_EQ(Ids(t), "2,3,5");
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.front(), dsFilter);
  EXPECT_EQ(t.State(), dsBrowse);
  // An error in the handler reaches the caller; the dataset stays usable.
  t.SetOnFilterRecord([](TDataSet* d, bool&) {
    if (d->FieldByName("Id")->AsInteger() == 3) throw EDatabaseError("refused by the handler");
  });
  t.First();
  // Record 2 passes, so First succeeds; the error appears when reading moves on to record 3, and
  // the state is dsBrowse again afterwards.
  EXPECT_EQ(Message([&] { Ids(t); }), "refused by the handler");
  EXPECT_EQ(t.State(), dsBrowse);
  t.SetOnFilterRecord(nullptr);
  t.First();
  EXPECT_EQ(Ids(t), "2,3,4,5");
  // Unfiltered, FindNext still applies the filters.
  t.SetFilter("Flag = true");
  t.SetFiltered(false);
  // The dataset is unfiltered now, so this is Id 1, whose Flag is false.
  t.First();
  EXPECT_TRUE(t.FindNext());
  EXPECT_EQ(Id(t), 2);
  EXPECT_TRUE(t.FindNext());
  EXPECT_EQ(Id(t), 3);
  t.Next();
  EXPECT_EQ(Id(t), 4);  // plain navigation is not filtered
}

TEST_P(DatasetFilters, LocateFindsTheFirstMatchInTheDatasetsOrder) {
  const TLocateOptions partial = qrLocateOption(loPartialKey), nocase = qrLocateOption(loCaseInsensitive);
  struct Case {
    const char* fields;
    std::vector<Variant> values;
    TLocateOptions options;
    int32_t id;  // 0: not found
  } cases[] = {
      {"Name", {Variant("bob")}, 0, 2},
      {"Name", {Variant("b")}, partial, 2},
      {"Name", {Variant("b")}, 0, 0},
      {"Name", {Variant("BOB")}, nocase, 2},
      {"Name", {Variant("BOB")}, 0, 0},
      {"Name", {Variant("BE")}, nocase | partial, 3},
      {"Id;Name", {Variant(3), Variant("bea")}, 0, 3},
      {"Id;Name", {Variant(3), Variant("bob")}, 0, 0},
      {"Id; Flag", {Variant("5"), Variant(true)}, 0, 5},
      {"Name", {Variant::Null()}, 0, 4},
      {"Born", {Variant("2005-06-01")}, 0, 3},
  };
  ProbeTable& t = Table("F");
  for (const Case& c : cases) {
    // Starts from Id 5, so a hit has to move and a miss can be told by the record staying there.
    t.Last();
    const bool found = t.Locate(c.fields, c.values, c.options);
    EXPECT_EQ(found, c.id != 0) << c.fields;
    EXPECT_EQ(Id(t), c.id != 0 ? c.id : 5) << c.fields;  // a miss leaves the record
  }
  // Flipped, the first match is the last in the engine's order.
  t.SetFlipOrder(true);
  // The flipped order is 5, 4, 3, 2, 1, so the first name with "b" is "bea", Id 3; unflipped it
  // was "bob", Id 2.
  EXPECT_TRUE(t.Locate("Name", Variant("b"), partial));
  EXPECT_EQ(Id(t), 3);
  t.SetFlipOrder(false);
  // Only the filtered records are searched.
  t.SetFilter("Id <> 2");
  t.SetFiltered(true);
  // Id 2 matches the search but is filtered out, so the next match, Id 3, is found.
  EXPECT_TRUE(t.Locate("Name", Variant("b"), partial));
  EXPECT_EQ(Id(t), 3);
  EXPECT_NE(Message([&] { t.Locate("Nope", Variant(1), 0); }).find("Nope"), std::string::npos);
  // Two fields are named and one value is given, which is refused before any search.
  EXPECT_NE(Message([&] { t.Locate("Id;Name", Variant(1), 0); }).find("Not enough key values"), std::string::npos);
}

TEST_P(DatasetFilters, LookupReadsWithoutMoving) {
  ProbeTable& t = Table("F");
  t.Next();
  int scrolls = 0;
  // Installed after the move to Id 2, so it counts scrolls caused by the lookups alone.
  t.AfterScroll = [&](TDataSet*) { ++scrolls; };
  std::vector<Variant> r = t.Lookup("Name", {Variant("bea")}, "Id;Alias");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].AsInteger(), 3);
  EXPECT_EQ(r[1].AsString(), "bea");
  EXPECT_EQ(Id(t), 2);
  // A miss gives an empty list, which differs from a list holding a null value.
  EXPECT_TRUE(t.Lookup("Name", {Variant("zed")}, "Id").empty());
  EXPECT_EQ(Id(t), 2);
  EXPECT_EQ(scrolls, 0);
  t.Next();  // the engine cursor comes back to the dataset's record first
  EXPECT_EQ(Id(t), 3);
}

// Two sessions over one table "R" with a record revision.  The server
// engine alone serves record locks between sessions and another session's
// delete under an optimistic edit (ServerDatasets); both engines keep
// revisions (RevisionDatasets).
class ServerDatasets : public Datasets {
 protected:
  // The second session and its database come after the base members, and the database after its
  // session, so each is destroyed before what it uses.
  qrOwned<TqrSession> otherSession;
  qrOwned<TqrDatabase> otherDb;

  void SetUp() override {
    Datasets::SetUp();
    MakeTable("R", [](TqrFieldsDescriptor& f) { f.AddField("Rev", "", FT::qrtRecRev, 0, 0, false); });
    AddRows("R", {{1, "a"}, {2, "b"}});
    otherSession.reset(create<TqrSession>(nullptr));
    otherSession->SetName("S2");
    otherSession->SetServerEngine(engine);
    otherSession->Activate();
    otherDb.reset(create<TqrDatabase>(nullptr));
    otherDb->SetName("DB2");
    otherDb->SetSession(otherSession.get());
    otherDb->SetAliasName("DB");
    otherDb->SetTimeout(0);  // a lock conflict answers at once
    otherDb->Activate();
  }
  // Datasets of both sessions go first, then the second database and session. The base TearDown
  // then finds an empty list and frees the engine last.
  void TearDown() override {
    sets.clear();
    otherDb.reset();
    otherSession.reset();
    Datasets::TearDown();
  }
  // A dataset on "R" of the second session.
  ProbeTable& Other() {
    // Built by hand, because Table ties its dataset to the first session's database.
    auto* t = create<ProbeTable>(nullptr);
    sets.emplace_back(t);
    t->SetDatabase(otherDb.get());
    t->SetTableName("R");
    t->Open();
    return *t;
  }
  ProbeTable& Optimistic() {
    ProbeTable& t = Table("R");
    t.SetOptions(qrDataSetOption(dsoOptimisticLocks));
    return t;
  }
};

TEST_P(ServerDatasets, PessimisticEditsLockTheRecordForOtherSessions) {
  ProbeTable& t = Table("R");
  ProbeTable& other = Other();
  t.Edit();
  // With the database timeout at 0 the conflict is reported at once, for an edit and for a delete
  // alike.
  EXPECT_EQ(Code([&] { other.Edit(); }), qrErrRecordLocked);
  EXPECT_EQ(Code([&] { other.Delete(); }), qrErrRecordLocked);
  EXPECT_EQ(other.State(), dsBrowse);
  // The other records stay free.
  other.Next();
  other.Edit();
  other.Cancel();
  // Back to record 1, the one that t holds locked, for the check after the post.
  other.First();
  t.FieldByName("Name")->SetAsString("x");
  t.Post();
  other.Edit();  // released by the post
  other.Cancel();

  // Kept after PostKeepLock, released by a cancelled edit.
  t.Edit();
  t.FieldByName("Name")->SetAsString("y");
  // Posts and leaves edit state but keeps the lock, so the other session is still refused until an
  // edit is cancelled.
  t.PostKeepingLock();
  EXPECT_EQ(Code([&] { other.Edit(); }), qrErrRecordLocked);
  t.Edit();
  t.Cancel();
  other.Edit();
  // The cancelled second edit released the lock and left the posted "y" alone.
  EXPECT_EQ(other.FieldByName("Name")->AsString(), "y");
  other.Cancel();

  // PostAndKeepEditing stays in edit holding the lock.
  t.Edit();
  t.FieldByName("Name")->SetAsString("z");
  t.PostAndKeepEditing();
  EXPECT_EQ(t.State(), dsEdit);
  EXPECT_EQ(Code([&] { other.Edit(); }), qrErrRecordLocked);
  t.Cancel();
  other.Edit();
  // Cancel gives up what came after PostAndKeepEditing; the "z" posted by it stays.
  EXPECT_EQ(other.FieldByName("Name")->AsString(), "z");
  other.Cancel();
}

TEST_P(ServerDatasets, OptimisticEditsHoldNoLockAndMeetAnotherSessionsDelete) {
  ProbeTable& t = Optimistic();
  ProbeTable& other = Other();
  t.Edit();
  other.Edit();  // no lock held by the optimistic edit
  other.Cancel();
  t.FieldByName("Name")->SetAsString("x");
  other.Delete();
  // The conflict shows at the post, because the optimistic edit took no lock that could have
  // stopped the delete.
  EXPECT_EQ(Code([&] { t.Post(); }), qrErrRecordDeletedOrMoved);
  // The refused post stays in edit state, so the caller decides what becomes of the values; Cancel
  // ends it without an error although the record is gone.
  EXPECT_EQ(t.State(), dsEdit);
  EXPECT_NO_THROW(t.Cancel());
  EXPECT_EQ(t.State(), dsBrowse);

  // A cancel after the delete is quiet too.
  t.Refresh();
  t.First();
  EXPECT_EQ(t.FieldByName("Id")->AsInteger(), 2);
  t.Edit();
  other.First();
  other.Delete();
  EXPECT_NO_THROW(t.Cancel());
  EXPECT_EQ(EngineCount("R"), 0);
}

// Record revisions are kept by both engines.
class RevisionDatasets : public ServerDatasets {};

TEST_P(RevisionDatasets, OptimisticPostOfARecordAnotherSessionChangedIsRefused) {
  ProbeTable& t = Optimistic();
  ProbeTable& other = Other();
  // Both edits start from the same revision of record 1, and neither excludes the other: t holds
  // no lock.
  t.Edit();
  other.Edit();
  other.FieldByName("Name")->SetAsString("theirs");
  other.Post();
  t.FieldByName("Name")->SetAsString("mine");
  // The other post has moved the revision on, so the one that t read no longer matches and its
  // change is refused without overwriting "theirs".
  EXPECT_EQ(Code([&] { t.Post(); }), qrErrRecordChanged);
  t.Cancel();
  other.Refresh();
  EXPECT_EQ(other.FieldByName("Name")->AsString(), "theirs");
  // Read afresh, the same edit goes through and the revision moves on.
  t.Refresh();
  const int32_t before = t.FieldByName("Rev")->AsInteger();
  t.Edit();
  t.FieldByName("Name")->SetAsString("mine");
  t.Post();
  EXPECT_NE(t.FieldByName("Rev")->AsInteger(), before);
}

TEST_P(ServerDatasets, FilterTimeoutsRepeatUnlessTheHandlerCancels) {
  ProbeTable& t = Table("R");
  t.SetFilterTimeout(1);
  int asked = 0;
  bool cancel = true;
  // The dataset asks the handler after a timeout: true gives up with the timeout error, false lets
  // the search go on.
  t.OnServerFilterTimeout = [&](TqrDataset*, bool& c) {
    ++asked;
    c = cancel;
  };
  // A slow handler: each refused record passes the 1 ms filter deadline.
  t.SetOnFilterRecord([](TDataSet* d, bool& accept) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    // Record 1 is refused after 3 ms, already past the 1 ms limit, so a timeout comes before
    // record 2 is reached.
    accept = d->FieldByName("Id")->AsInteger() == 2;
  });
  EXPECT_EQ(Code([&] { t.SetFiltered(true); }), qrErrFilterTimeout);
  EXPECT_GT(asked, 0);
  cancel = false;
  t.First();
  EXPECT_EQ(t.FieldByName("Id")->AsInteger(), 2);
  // Without a handler the search goes on as well.
  t.OnServerFilterTimeout = nullptr;
  t.First();
  EXPECT_EQ(Ids(t), "2");
}

// --- the indexed dataset ----------------------------------------------------------

// Table "P" (Id, Name, Owner) with ByName (Name, case ignored), ById (unique)
// and ByOwner (Owner, Id); table "M" (Id, Name) with ById, as masters of P.
class IndexedDatasets : public Datasets {
 protected:
  // Field numbers count from 0 in the order in which the table's fields are added. nocase acts on
  // field 1, the Name, and on no other.
  struct IndexSpec {
    const char* name;
    std::vector<int32_t> fields;
    bool unique, nocase;
  };
  void MakeIndexed(const std::string& name, bool withOwner, const std::vector<IndexSpec>& indices) {
    qrOwned<TqrDataDictionary> dict(qrNewDataDictionary());
    TqrFieldsDescriptor& f = *dict->GetFieldsDescriptor();
    f.AddField("Id", "", FT::qrtInt32, 0, 0, false);
    f.AddField("Name", "", FT::qrtShortString, 20, 0, false);
    if (withOwner) f.AddField("Owner", "", FT::qrtInt32, 0, 0, false);
    for (const IndexSpec& s : indices) {
      TqrIndexDescriptor* index = dict->GetIndicesDescriptor()->AddIndex(s.name, 0, nullptr, nullptr, "", s.unique ? 0 : 2);
      auto* key = static_cast<TqrCompKeyDescriptor*>(index->GetKeyDescriptor());
      for (int32_t n : s.fields) {
        const bool text = s.nocase && n == 1;
        // Ignoring case is a property of the text key descriptor, so that class is requested for
        // it; null leaves the choice to the key descriptor. The cast below holds because the class
        // was asked for here.
        TqrKeyFieldDescriptor* k = key->AddKeyField(n, text ? &TqrTextKeyFieldDescriptor::StaticClass() : nullptr);
        if (text) static_cast<TqrTextKeyFieldDescriptor*>(k)->SetIgnoreCase(true);
      }
    }
    db->CreateTable(false, name, 0, dict.get(), "");
  }
  void SetUp() override {
    Datasets::SetUp();
    MakeIndexed("P", true, {{"ByName", {1}, false, true}, {"ById", {0}, true, false}, {"ByOwner", {2, 0}, false, false}});
    // Id, Name, Owner: two of owner 10, one of 20, none of 30.
    Fill("P", {{1, "ann", 10}, {2, "bob", 20}, {3, "Bea", 10}, {4, "cid", 0}, {5, "bo", 10}});
    MakeIndexed("M", false, {{"ById", {0}, true, false}});
    // The rows of M give the masters 10, 20 and 30. In P, Owner 10 has Ids 1, 3 and 5, Owner 20
    // has Id 2, Owner 30 has none, and Id 4 has a null Owner.
    Fill("M", {{10, "ten", 0}, {20, "twenty", 0}, {30, "thirty", 0}});
  }
  struct Row {
    int32_t id;
    const char* name;
    int32_t owner;
  };
  void Fill(const std::string& table, std::initializer_list<Row> rows) {
    TqrTable& w = Plain(table);
    for (const Row& r : rows) {
      w.Append();
      w.FieldByName("Id")->SetAsInteger(r.id);
      w.FieldByName("Name")->SetAsString(r.name);
      // Owner 0 means "leave it null". It also lets table M, which has no such field, be filled by
      // the same code.
      if (r.owner) w.FieldByName("Owner")->SetAsInteger(r.owner);
      w.Post();
    }
    w.Close();
  }
  // A table dataset of its own class (the probe's key buffer is not wanted here).
  TqrTable& Plain(const std::string& table, const std::string& index = "", bool open = true) {
    auto* t = create<TqrTable>(nullptr);
    sets.emplace_back(t);
    // The list's size makes the name unique, since several datasets on one table are open in these
    // tests.
    t->SetName(table + std::to_string(sets.size()));
    t->SetDatabase(db.get());
    t->SetTableName(table);
    t->SetIndexName(index);
    if (open) t->Open();
    return *t;
  }
  static int32_t Id(TqrDataset& t) { return static_cast<int32_t>(t.FieldByName("Id")->AsInteger()); }
  // The whole dataset in its present order and range, whatever the position was; like Ids, it ends
  // at Eof.
  static std::string All(TqrDataset& t) {
    t.First();
    return Ids(t);
  }
};

TEST_P(IndexedDatasets, KeySearches) {
  // By name the order is ann, Bea, bo, bob, cid, that is Ids 1, 3, 5, 2, 4. A search for "bc"
  // stops at "Bea", the first name not below it; flipped, it stops at "ann". By owner the key (10,
  // 4) is missing and lies between (10, 3) and (10, 5), so the nearest is Id 5.
  struct Case {
    const char* index;
    std::vector<Variant> key;
    bool flip, exclusive;
    bool found;       // FindKey's answer
    int32_t keyId;    // where FindKey leaves a found search
    int32_t nearId;   // where FindNearest goes
  } cases[] = {
      {"ByName", {Variant("BOB")}, false, false, true, 2, 2},
      {"ByName", {Variant("bea")}, false, true, true, 3, 5},     // exclusive: past "bea"
      {"ByName", {Variant("bc")}, false, false, false, 0, 3},    // nearest: "Bea"
      {"ByName", {Variant("zz")}, false, false, false, 0, 4},    // past the end: the last
      {"ByName", {Variant("bc")}, true, false, false, 0, 1},     // flipped: at or before
      {"ById", {Variant(int64_t{4})}, false, false, true, 4, 4},
      {"ById", {Variant(int64_t{0})}, true, false, false, 0, 1},  // flipped, nothing at or before: the last
      {"ByOwner", {Variant(int64_t{10})}, false, false, true, 1, 1},  // fewer values: the leading field
      {"ByOwner", {Variant(int64_t{10}), Variant(int64_t{3})}, false, false, true, 3, 3},
      {"ByOwner", {Variant(int64_t{10}), Variant(int64_t{4})}, false, false, false, 0, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.index) + " " + c.key[0].AsString() + (c.flip ? " flipped" : ""));
    TqrTable& t = Plain("P", c.index);
    t.SetFlipOrder(c.flip);
    t.Last();
    const int32_t before = Id(t);
    // The exclusive flag belongs to FindNearest alone: FindKey finds "bea" itself, while the
    // nearest search passes on to "bo".
    EXPECT_EQ(t.FindKey(c.key), c.found);
    // A failed search leaves the dataset where it was.
    EXPECT_EQ(Id(t), c.found ? c.keyId : before);
    t.FindNearest(c.key, c.exclusive);
    EXPECT_EQ(Id(t), c.nearId);
    EXPECT_EQ(t.State(), dsBrowse);
    t.Close();
  }
}

TEST_P(IndexedDatasets, SwitchingTheIndexKeepsTheRecord) {
  TqrTable& t = Plain("P", "ById");
  t.MoveBy(2);
  ASSERT_EQ(Id(t), 3);
  TBookmark byId = t.GetBookmark();
  t.SetIndexName("ByName");
  EXPECT_EQ(Id(t), 3);
  // Reading on from Id 3 now follows the names, which shows that the position was carried into the
  // new order.
  EXPECT_EQ(Ids(t), "3,5,2,4");
  // Bookmarks take the new index's layout; an unknown index changes nothing.
  t.First();
  EXPECT_EQ(Id(t), 1);
  EXPECT_EQ(Code([&] { t.SetIndexName("Nope"); }), qrErrNoSuchIndex);
  EXPECT_EQ(t.IndexName(), "ByName");
  EXPECT_EQ(All(t), "1,3,5,2,4");
  t.SetIndexName("ByOwner");
  // A null Owner sorts first, so Id 4 leads, followed by Owner 10 with Ids 1, 3, 5 and Owner 20
  // with Id 2.
  EXPECT_EQ(All(t), "4,1,3,5,2");
  t.SetIndexName("ById");
  // The bookmark was made under ById and fits again once that index is back.
  t.GotoBookmark(byId);
  EXPECT_EQ(Id(t), 3);
}

TEST_P(IndexedDatasets, AnEmptyIndexNameReturnsToTheOrderTheDatasetOpensIn) {
  const std::string opened = All(Plain("P"));
  TqrTable& t = Plain("P", "ByName");
  // Guards the test itself: if both orders were equal, the comparison after the switch would show
  // nothing.
  ASSERT_NE(All(t), opened);
  t.MoveBy(2);
  const int32_t current = Id(t);
  t.SetIndexName("");
  EXPECT_EQ(t.IndexName(), "");
  EXPECT_EQ(Id(t), current);
  EXPECT_EQ(All(t), opened);
  t.SetIndexName("ByOwner");
  EXPECT_EQ(All(t), "4,1,3,5,2");
}

TEST_P(IndexedDatasets, KeyEditingThroughFields) {
  TqrTable& t = Plain("P", "ByOwner");
  t.SetKey();
  EXPECT_EQ(t.State(), dsSetKey);
  t.FieldByName("Owner")->SetAsInteger(10);
  t.FieldByName("Id")->SetAsInteger(5);
  // Only the current index's key fields take values in set-key state.
  EXPECT_NE(Message([&] { t.FieldByName("Name")->SetAsString("x"); }).find("Field 'Name' is not indexed and cannot be modified"),
            std::string::npos);
  EXPECT_TRUE(t.GotoKey());  // posts the key first
  EXPECT_EQ(Id(t), 5);
  EXPECT_EQ(t.State(), dsBrowse);
  // EditKey keeps the key; KeyFieldCount narrows it to the leading field.
  t.EditKey();
  EXPECT_EQ(t.FieldByName("Id")->AsInteger(), 5);
  // Only Owner = 10 is compared now, so the search ends on the first record of that owner, Id 1,
  // and no longer on Id 5.
  t.SetKeyFieldCount(1);
  t.Post();
  EXPECT_TRUE(t.GotoKey());
  EXPECT_EQ(Id(t), 1);
  // SetKey clears it; Cancel brings the old key back.
  t.SetKey();
  EXPECT_TRUE(t.FieldByName("Owner")->IsNull());
  t.FieldByName("Owner")->SetAsInteger(20);
  // The key had been cleared and given Owner 20; cancelling restores the posted one, as the 10
  // read below shows.
  t.Cancel();
  t.EditKey();
  EXPECT_EQ(t.FieldByName("Owner")->AsInteger(), 10);
  t.Cancel();
  // ByOwner has two key fields, numbered 0 and 1.
  EXPECT_EQ(Message([&] { t.GetIndexField(2); }).find("Field index out of range") != std::string::npos, true);
  EXPECT_EQ(t.GetIndexField(0)->FieldName, "Owner");
  EXPECT_NE(Message([&] { t.KeyExclusive(); }).find("set-key"), std::string::npos);
}

TEST_P(IndexedDatasets, RangesFromKeyBuffers) {
  TqrTable& t = Plain("P", "ByName");
  // Fills both key buffers and applies them. Each bound is posted on its own, with its exclusive
  // flag set while its buffer is being edited. A null pointer leaves the field unset, which makes
  // that end open.
  auto range = [&](const char* from, const char* to, bool xfrom, bool xto) {
    t.SetRangeStart();
    if (from) t.FieldByName("Name")->SetAsString(from);
    t.SetKeyExclusive(xfrom);
    t.Post();
    t.SetRangeEnd();
    if (to) t.FieldByName("Name")->SetAsString(to);
    t.SetKeyExclusive(xto);
    t.Post();
    t.ApplyRange();
    return Ids(t);
  };
  struct Case {
    const char *from, *to;
    bool xfrom, xto;
    const char* ids;
  } cases[] = {
      {"b", "bz", false, false, "3,5,2"},
      {"bea", "bob", false, false, "3,5,2"},
      {"bea", "bob", true, false, "5,2"},
      {"bea", "bob", false, true, "3,5"},
      {"BO", nullptr, false, false, "5,2,4"},  // open end; the index ignores case
      {nullptr, "b", false, false, "1"},
      {"x", "y", false, false, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(range(c.from, c.to, c.xfrom, c.xto), c.ids) << c.from << ".." << c.to;
  // The same range again calls the engine no more.
  range("b", "bz", false, false);
  t.Next();
  const int32_t calls = t.RangeCalls();
  range("b", "bz", false, false);
  // The bounds are posted again but equal the ones in force, so the counter of engine calls stays
  // as it was.
  EXPECT_EQ(t.RangeCalls(), calls);
  t.CancelRange();
  EXPECT_FALSE(t.RangeActive());
  EXPECT_EQ(All(t), "1,3,5,2,4");
  t.CancelRange();  // nothing to cancel: no engine call
  // Of the two cancels the first reached the engine, which accounts for the one extra call.
  EXPECT_EQ(t.RangeCalls(), calls + 1);
  // Flipped, the bounds follow the dataset's order.
  t.SetFlipOrder(true);
  // The start is the first bound in the dataset's order, so flipped it is the upper one: from "bz"
  // down to "b" gives 2, 5, 3.
  EXPECT_EQ(range("bz", "b", false, false), "2,5,3");
  // A range set through values, and an index switch drops it.
  t.SetFlipOrder(false);
  t.SetRange({Variant("a")}, {Variant("b")});
  EXPECT_EQ(All(t), "1");
  // The range belongs to the name index, so switching to another index shows all records again.
  t.SetIndexName("ById");
  EXPECT_EQ(All(t), "1,2,3,4,5");
}

TEST_P(IndexedDatasets, MasterDetail) {
  TqrTable& master = Plain("M", "ById");
  qrOwned<TDataSource> source(create<TDataSource>(nullptr));
  source->SetDataSet(&master);
  TqrTable& detail = Plain("P", "ByOwner");
  detail.SetMasterSource(source.get());
  // The master's Id is matched with the first key field of the detail's index, Owner. Master 10
  // therefore shows Ids 1, 3 and 5.
  detail.SetMasterFields("Id");
  EXPECT_EQ(Ids(detail), "1,3,5");
  master.Next();
  EXPECT_EQ(All(detail), "2");
  master.Next();
  // Master 30 owns nothing: the detail is empty, not unrestricted.
  EXPECT_TRUE(detail.IsEmpty());
  // A new detail takes its master's key.
  master.Prior();
  detail.Insert();
  // The link fills the key field of the new record, so it falls into the range that is showing.
  EXPECT_EQ(detail.FieldByName("Owner")->AsInteger(), 20);
  detail.FieldByName("Id")->SetAsInteger(6);
  detail.Post();
  EXPECT_EQ(All(detail), "2,6");
  // Moving the master posts a pending detail edit first.
  detail.Edit();
  detail.FieldByName("Name")->SetAsString("moved");
  // The move changes the detail's range, so the edit has to be posted while its record is still
  // the current one.
  master.First();
  EXPECT_EQ(detail.State(), dsBrowse);
  EXPECT_EQ(All(detail), "1,3,5");
  // Disabling the master's source or closing the master cancels the range.
  source->SetEnabled(false);
  EXPECT_EQ(All(detail), "4,1,3,5,2,6");
  source->SetEnabled(true);
  EXPECT_EQ(All(detail), "1,3,5");
  master.Close();
  EXPECT_EQ(All(detail), "4,1,3,5,2,6");
  master.Open();
  EXPECT_EQ(All(detail), "1,3,5");
  // A detail opened under an open master starts on its range.
  detail.Close();
  detail.Open();
  EXPECT_EQ(Ids(detail), "1,3,5");
  // More master fields than key fields, and links back to the detail, are refused.
  EXPECT_NE(Message([&] { detail.SetMasterFields("Id;Id;Id"); }).find("Field index out of range"), std::string::npos);
  // Sets the link's field back after the refused list of three, which is one more than ByOwner has
  // key fields.
  detail.SetMasterFields("Id");
  qrOwned<TDataSource> detailSource(create<TDataSource>(nullptr));
  detailSource->SetDataSet(&detail);
  EXPECT_NE(Message([&] { detail.SetMasterSource(detailSource.get()); }).find("Circular"), std::string::npos);
  // Here the circle runs through two datasets: the detail already follows the master.
  EXPECT_NE(Message([&] { master.SetMasterSource(detailSource.get()); }).find("Circular"), std::string::npos);
  detail.SetMasterSource(nullptr);
  // Without a master source the range is gone and all records show, the added Id 6 included.
  EXPECT_EQ(All(detail), "4,1,3,5,2,6");
  detailSource.reset();
  source.reset();
}

TEST_P(IndexedDatasets, LocateThroughIndices) {
  // Whichever way the record is found, the dataset keeps its own order: Owner 10 with Id 5 is
  // found while ByName is current, and reading goes on by name with 5, 2, 4.
  struct Case {
    const char* index;
    const char* fields;
    std::vector<Variant> values;
    TLocateOptions options;
    bool found;
    const char* from;  // the dataset's records from the one found on
  } cases[] = {
      {"ById", "Name", {Variant("bo")}, 0, true, "5"},  // a duplicate on ByName
      {"ById", "Name", {Variant("BO")}, qrLocateOption(loCaseInsensitive), true, "5"},
      {"ById", "Name", {Variant("BE")}, qrLocateOption(loCaseInsensitive) | qrLocateOption(loPartialKey), true, "3,4,5"},
      {"ById", "Name", {Variant("zed")}, 0, false, "1,2,3,4,5"},
      {"ByName", "Name", {Variant("cid")}, qrLocateOption(loCaseInsensitive), true, "4"},  // its own index
      {"ByName", "Name", {Variant("B")}, qrLocateOption(loCaseInsensitive) | qrLocateOption(loPartialKey), true,
       "3,5,2,4"},
      {"ByName", "Owner;Id", {Variant(int64_t{10}), Variant(int64_t{5})}, 0, true, "5,2,4"},
      {"ByName", "Owner;Id", {Variant(int64_t{10}), Variant("")}, 0, false, "1,3,5,2,4"},  // empty text: null Id
      {"ByName", "Owner", {Variant::Null()}, 0, true, "4"},
      {"ByOwner", "Id", {Variant(int64_t{2})}, 0, true, "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.index) + " " + c.fields);
    TqrTable& t = Plain("P", c.index);
    t.First();
    EXPECT_EQ(t.Locate(c.fields, c.values, c.options), c.found);
    EXPECT_EQ(Ids(t), c.from);
    t.Close();
  }
  // The case-sensitive search finds nothing in the case-insensitive index,
  // searches the records, and honours a range.
  TqrTable& t = Plain("P", "ByOwner");
  // The stored name is "bo". An index that ignores case would offer it, so the hit has to be
  // compared again with case.
  EXPECT_FALSE(t.Locate("Name", Variant("BO"), 0));
  EXPECT_TRUE(t.Locate("Name", Variant("Bea"), 0));
  // The range holds Owner 20 alone, Id 2 "bob". "bo" exists in the table but lies outside, so it
  // is not found.
  t.SetRange({Variant(int64_t{20})}, {Variant(int64_t{20})});
  EXPECT_FALSE(t.Locate("Name", Variant("bo"), 0));
  EXPECT_TRUE(t.Locate("Name", Variant("bob"), 0));
  // Lookup reads through the index without moving.
  t.CancelRange();
  t.First();
  std::vector<Variant> r = t.Lookup("Name", {Variant("cid")}, "Id");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].AsInt64(), 4);
  // The dataset still stands on Id 4, the first by owner; the Next below goes on from there to Id
  // 1.
  EXPECT_EQ(Id(t), 4);
  t.Next();
  EXPECT_EQ(Id(t), 1);
}

TEST_P(IndexedDatasets, ReferenceNumberKeys) {
  TqrTable& t = Plain("P");  // the default index: "Sequential Access Index"
  EXPECT_TRUE(t.KeyOnlyIndex());
  // The key of this index is a single number, the record's reference number, so two values are
  // refused.
  EXPECT_NE(Message([&] { t.FindKey({Variant("1"), Variant("2")}); }).find("Invalid value for field '<RefNr>'"),
            std::string::npos);
  EXPECT_NE(Message([&] { t.FindKey({Variant(int32_t{1})}); }).find("Invalid value for field '<RefNr>'"),
            std::string::npos);
  // A single text value is read as an integer, and one that does not parse is refused with the
  // text quoted.
  EXPECT_NE(Message([&] { t.FindKey({Variant("x1")}); }).find("'x1' is not a valid integer value"), std::string::npos);
  // Field assignments have no key record to write on this index.
  t.SetKey();
  EXPECT_ANY_THROW(t.FieldByName("Id")->SetAsInteger(1));
  t.Cancel();
}

TEST_P(IndexedDatasets, IndexDefinitionsAndCreateTable) {
  // Read on a closed table, which is opened only for the moment.
  TqrTable& p = Plain("P", "", false);
  std::vector<std::string> names;
  // Opens the closed table for the moment, reads its indices and leaves it closed again.
  p.GetIndexNames(names);
  EXPECT_EQ(names, (std::vector<std::string>{"Sequential Access Index", "ByName", "ById", "ByOwner"}));
  EXPECT_FALSE(p.Active());
  // Entry 0 is the engine's sequential index, so ByName is entry 1 and ById entry 2.
  EXPECT_TRUE(p.IndexDefs()[1].CaseInsensitive);
  EXPECT_TRUE(p.IndexDefs()[2].Unique);

  TqrTable& n = Plain("N", "", false);
  auto field = [](const char* name, TFieldType type, int32_t size) {
    TDataSetFieldDef d;
    d.Name = name;
    d.DataType = type;
    d.Size = size;
    return d;
  };
  n.FieldDefs.Add(field("Id", ftInteger, 0));
  n.FieldDefs.Add(field("Name", ftString, 12));
  using Def = TqrIndexDataSet::IndexDef;
  Def seq;
  // A definition with the name of the engine's own index is passed over: the names read back hold
  // it once.
  seq.Name = "Sequential Access Index";
  seq.Fields = {"Id"};
  Def byName;
  byName.Name = "ByName";
  byName.Fields = {"Name", "Id"};
  // The spelling differs from the field's on purpose; read back from the table the name is "Name"
  // again.
  byName.CaseInsFields = {"name"};
  byName.DescFields = {"Id"};
  Def byId;
  byId.Name = "ById";
  byId.Fields = {"Id"};
  byId.Unique = byId.Primary = true;
  n.IndexDefs() = {seq, byName, byId};
  TqrDataDictionary* seen = nullptr;
  // The event lends the dictionary before the table is made. The test only checks that it got one
  // and does not follow the pointer afterwards.
  n.OnCreateTable = [&](TqrDataset*, TqrDataDictionary* d) { seen = d; };
  n.CreateTable();
  EXPECT_NE(seen, nullptr);
  // Empties the client's own list, so the names that follow have to come from the table just made.
  n.IndexDefs().clear();
  n.GetIndexNames(names);
  EXPECT_EQ(names, (std::vector<std::string>{"Sequential Access Index", "ByName", "ById"}));
  const Def& made = n.IndexDefs()[1];
  EXPECT_EQ(made.Fields, (std::vector<std::string>{"Name", "Id"}));
  EXPECT_EQ(made.CaseInsFields, (std::vector<std::string>{"Name"}));
  EXPECT_EQ(made.DescFields, (std::vector<std::string>{"Id"}));
  EXPECT_FALSE(made.Unique);
  EXPECT_TRUE(n.IndexDefs()[2].Unique && n.IndexDefs()[2].Primary);
  n.Open();
  EXPECT_EQ(n.IndexName(), "");
  n.Close();

  // No indices at all.
  n.SetTableName("N2");
  n.CreateTable(0, true);
  n.GetIndexNames(names);
  EXPECT_TRUE(names.empty());

  // Refusals, each leaving no table behind.
  struct Refusal {
    // Spoils one thing on an otherwise valid definition with a single Id field, so each refusal
    // has one cause.
    std::function<void(TqrTable&)> setUp;
    int32_t code;
    const char* text;
  } refusals[] = {
      {[](TqrTable& t) { t.SetTableName(""); }, qrErrInvalidTableName, "Invalid table name."},
      {[&](TqrTable& t) { t.FieldDefs.Add(field("V", ftVariant, 0)); }, qrErrInvalidFieldType,
       "Field type \"ftVariant\" specified for field \"V\" is not supported"},
      {[](TqrTable& t) {
         Def bad;
         bad.Name = "Bad";
         bad.Fields = {"Nope"};
         t.IndexDefs() = {bad};
       },
       qrErrInvalidFieldName, "Invalid field name."},
  };
  for (const Refusal& r : refusals) {
    TqrTable& t = Plain("R1", "", false);
    t.FieldDefs.Add(field("Id", ftInteger, 0));
    r.setUp(t);
    // Caught by hand, because both the code and the text of the error are compared.
    try {
      t.CreateTable();
      ADD_FAILURE() << r.text;
    } catch (const EqrDatabaseError& e) {
      EXPECT_EQ(e.ErrorCode, r.code);
      EXPECT_NE(std::string(e.what()).find(r.text), std::string::npos) << e.what();
    }
    EXPECT_FALSE(db->TableExists("R1", ""));
  }
  // An open table is neither created over nor packed.
  TqrTable& open = Plain("P");
  // Creating and packing both need the table closed; here a dataset still has it open.
  EXPECT_ANY_THROW(open.CreateTable());
  EXPECT_ANY_THROW(open.PackTable());
}

TEST_P(IndexedDatasets, PackTableHandsOverTheEnginesTask) {
  TqrTable& t = Plain("P");
  t.First();
  t.Delete();
  // Closed first, since packing an open table is refused.
  t.Close();
  TqrAbstractTaskInfo* task = t.PackTable();
  ASSERT_NE(task, nullptr);
  bool completed = false;
  TqrTaskStatus status{};
  // Packing runs in the background, so the task is polled. 2000 rounds of 5 ms allow it about 10
  // seconds.
  for (int i = 0; i < 2000 && !completed; ++i) {
    ASSERT_EQ(task->GetStatus(completed, status), 0);
    if (!completed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(completed);
  // The task was handed to the caller, who has to free it.
  TqrAbstractServerObject::SafeFree(task);
  t.Open();
  EXPECT_EQ(All(t), "2,3,4,5");
  t.Close();
  t.SetTableName("");
  EXPECT_EQ(Code([&] { (void)t.PackTable(); }), qrErrInvalidTableName);
  t.SetTableName("Nope");
  EXPECT_ANY_THROW((void)t.PackTable());
}

TEST_P(IndexedDatasets, ReadOnlyDatabaseOpensTablesReadOnly) {
  db->Deactivate();
  // Set while the database is inactive and taken over when it is activated again.
  db->SetReadOnly(true);
  db->Activate();
  TqrTable& t = Plain("P");
  EXPECT_TRUE(t.ReadOnly());
  EXPECT_FALSE(t.CanModify());
  EXPECT_ANY_THROW(t.Edit());
  EXPECT_EQ(All(t), "1,2,3,4,5");
}

// --- provider support ---------------------------------------------------------

class ProviderTable : public TqrTable {
 public:
  using TqrTable::TqrTable;
  // Counts the calls and does nothing else, so tests can tell how often parameters led to a reset.
  void PSReset() override { ++resets; }
  int resets = 0;
};

class ProviderDatasets : public IndexedDatasets {
 protected:
  using Def = TqrIndexDataSet::IndexDef;
  static Def MakeDef(const char* name, std::vector<std::string> fields, bool unique, bool primary) {
    Def d;
    d.Name = name;
    d.Fields = std::move(fields);
    d.Unique = unique;
    d.Primary = primary;
    return d;
  }
  // Table "Q" (Id, Name, Owner): ByName, ByOwner (Owner;Id, primary and
  // unique), ById (unique), after the engine's sequential index.
  void MakeQ() {
    TqrTable& q = Plain("Q", "", false);
    for (const char* name : {"Id", "Name", "Owner"}) {
      TDataSetFieldDef d;
      d.Name = name;
      d.DataType = std::string(name) == "Name" ? ftString : ftInteger;
      d.Size = std::string(name) == "Name" ? 20 : 0;
      q.FieldDefs.Add(d);
    }
    // ByOwner is primary here, whereas in P no index of the dictionary is marked so; the key-field
    // cases rely on that difference.
    q.IndexDefs() = {MakeDef("ByName", {"Name"}, false, false), MakeDef("ByOwner", {"Owner", "Id"}, true, true),
                     MakeDef("ById", {"Id"}, true, false)};
    q.CreateTable();
  }
  // A table dataset with only these fields (persistent fields), not yet open.
  ProviderTable& Subset(const std::string& table, const std::string& index, std::vector<const char*> fields) {
    auto* t = create<ProviderTable>(nullptr);
    sets.emplace_back(t);
    t->SetName(table + std::to_string(sets.size()));
    t->SetDatabase(db.get());
    t->SetTableName(table);
    t->SetIndexName(index);
    // Adding fields before Open restricts the dataset to them. An empty list adds none, and the
    // dataset then makes its fields from the table.
    for (const char* n : fields) {
      auto* f = create<TField>(nullptr);
      f->FieldName = n;
      f->DataType = std::string(n) == "Name" ? ftString : ftInteger;
      f->Size = std::string(n) == "Name" ? 20 : 0;
      t->AddField(f);
    }
    return *t;
  }
};

TEST_P(ProviderDatasets, IndexDefinitionsDefaultOrderAndKeyFields) {
  MakeQ();
  // The sequential index is the engine's own and never reaches a provider.
  std::vector<std::string> names;
  for (const Def& d : Plain("P", "", false).PSGetIndexDefs()) names.push_back(d.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"ByName", "ById", "ByOwner"}));

  const std::vector<const char*> all = {"Id", "Name", "Owner"};
  // Default order and key fields are chosen apart. With all fields Q keeps its current ByName as
  // the order, yet takes the key from the primary ByOwner. An index counts only if the dataset has
  // all its fields: with Id alone, ById is left for both.
  struct Case {
    const char* table;
    const char* index;
    std::vector<const char*> fields;
    const char* order;  // the default order's name, "" for none
    const char* keys;   // PSGetKeyFields
  } cases[] = {
      {"Q", "ByName", all, "ByName", "Owner;Id"},               // the current index
      {"Q", "ByName", {"Id", "Owner"}, "ByOwner", "Owner;Id"},  // its field missing: the primary one
      {"Q", "ByName", {"Id"}, "ById", "Id"},                    // the primary one's too: a unique one
      {"Q", "ById", {"Name", "Owner"}, "", ""},                 // nothing whose fields all exist
      {"P", "", all, "ById", "Id"},  // current and primary: the sequential index, which has no fields
      {"P", "ByOwner", all, "ByOwner", "Id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.table) + " " + c.index + " " + std::to_string(c.fields.size()) + " fields");
    ProviderTable& t = Subset(c.table, c.index, c.fields);
    t.Open();
    const std::optional<Def> order = t.PSGetDefaultOrder();
    EXPECT_EQ(order ? order->Name : "", c.order);
    EXPECT_EQ(t.PSGetKeyFields(), c.keys);
    t.Close();
  }
  // A copy: changing it leaves the dataset's definitions alone.
  ProviderTable& q = Subset("Q", "ByName", all);
  q.Open();
  std::optional<Def> order = q.PSGetDefaultOrder();
  ASSERT_TRUE(order);
  EXPECT_EQ(order->Fields, (std::vector<std::string>{"Name"}));
  order->Fields.clear();
  // Asked again, the dataset still gives the field that was cleared in the copy.
  EXPECT_EQ(q.PSGetDefaultOrder()->Fields, (std::vector<std::string>{"Name"}));
}

TEST_P(ProviderDatasets, ParametersSetARangeOrCancelIt) {
  using P = TqrIndexDataSet::TqrParam;
  // An unnamed parameter takes the key field at its own position, a named one the field of that
  // name. Owner 10 with Id 3 thus finds one record although the names come in reverse order.
  struct Case {
    TqrIndexDataSet::TqrParams params;
    const char* ids;
  } cases[] = {
      {{P{"", Variant(int64_t{10})}}, "1,3,5"},                                 // by position
      {{P{"", Variant(int64_t{10})}, P{"", Variant(int64_t{5})}}, "5"},         // both key fields
      {{P{"Id", Variant(int64_t{3})}, P{"Owner", Variant(int64_t{10})}}, "3"},  // by name, any order
      {{P{"Owner", Variant(int64_t{20})}}, "2"},
      {{P{"Owner", Variant(int64_t{30})}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ids);
    // Closed before: the parameters open it.
    ProviderTable& t = Subset("P", "ByOwner", {});
    t.PSSetParams(c.params);
    EXPECT_TRUE(t.Active());
    EXPECT_TRUE(t.RangeActive());
    EXPECT_EQ(Ids(t), c.ids);
    // Each call resets once, whether it sets a range or cancels one.
    EXPECT_EQ(t.resets, 1);
    // No parameters: the range goes, the dataset stays open.
    t.PSSetParams({});
    EXPECT_FALSE(t.RangeActive());
    EXPECT_EQ(All(t), "4,1,3,5,2");
    EXPECT_EQ(t.resets, 2);
  }
  // No parameters on a closed dataset leave it closed, but still reset.
  ProviderTable& closed = Subset("P", "ByOwner", {});
  closed.PSSetParams({});
  EXPECT_FALSE(closed.Active());
  EXPECT_EQ(closed.resets, 1);
  // Only key fields take values, and there are no more key fields than the index has.
  ProviderTable& t = Subset("P", "ByOwner", {});
  EXPECT_NE(Message([&] {
              t.PSSetParams({P{"Name", Variant("ann")}});
            }).find("Field 'Name' is not indexed"),
            std::string::npos);
  // Ends any key editing that the refused call left behind, before the next set of parameters.
  t.Cancel();
  EXPECT_NE(Message([&] {
              // Three values for an index of two key fields: the third has no field to go to.
              t.PSSetParams({P{"", Variant(int64_t{10})}, P{"", Variant(int64_t{1})}, P{"", Variant(int64_t{1})}});
            }).find("Field index out of range"),
            std::string::npos);
}

// A suite needs its own instantiation even when its fixture derives from an instantiated one, and
// the tests of a base fixture are not repeated for the derived one.
INSTANTIATE_TEST_SUITE_P(Memory, Datasets, ::testing::Values(EngineKind::Memory));
INSTANTIATE_TEST_SUITE_P(Server, Datasets, ::testing::Values(EngineKind::Server));
INSTANTIATE_TEST_SUITE_P(Memory, DatasetBlobs, ::testing::Values(EngineKind::Memory));
INSTANTIATE_TEST_SUITE_P(Server, DatasetBlobs, ::testing::Values(EngineKind::Server));
// Memory alone: the scripted cursors derive from the in-memory engine's cursor and cast its
// database type.
INSTANTIATE_TEST_SUITE_P(Memory, MemoryDatasets, ::testing::Values(EngineKind::Memory));
INSTANTIATE_TEST_SUITE_P(Memory, NavigationDatasets, ::testing::Values(EngineKind::Memory));
INSTANTIATE_TEST_SUITE_P(Memory, MemoryDatasetBlobs, ::testing::Values(EngineKind::Memory));
// Server alone: these cases need record locks between two sessions.
INSTANTIATE_TEST_SUITE_P(Server, ServerDatasets, ::testing::Values(EngineKind::Server));
INSTANTIATE_TEST_SUITE_P(Memory, RevisionDatasets, ::testing::Values(EngineKind::Memory));
INSTANTIATE_TEST_SUITE_P(Server, RevisionDatasets, ::testing::Values(EngineKind::Server));
INSTANTIATE_TEST_SUITE_P(Memory, DatasetFilters, ::testing::Values(EngineKind::Memory));
INSTANTIATE_TEST_SUITE_P(Server, DatasetFilters, ::testing::Values(EngineKind::Server));
INSTANTIATE_TEST_SUITE_P(Memory, IndexedDatasets, ::testing::Values(EngineKind::Memory));
INSTANTIATE_TEST_SUITE_P(Server, IndexedDatasets, ::testing::Values(EngineKind::Server));
INSTANTIATE_TEST_SUITE_P(Memory, ProviderDatasets, ::testing::Values(EngineKind::Memory));
INSTANTIATE_TEST_SUITE_P(Server, ProviderDatasets, ::testing::Values(EngineKind::Server));

}  // namespace
}  // namespace qr
