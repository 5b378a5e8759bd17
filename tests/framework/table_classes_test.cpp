/*
 * Tests the table classes and the database utilities against real tables in a served and a local
 * database. One fixture loads records of a server table into an edit copy, changes them there and
 * saves them back, checking stamps, filters, ranges and numbering on the way. The other fills a
 * one-column table and asks the utilities for last and vacant numbers, and copies records between
 * two tables. Both need the data module open before a table is made, and the edit copies also need
 * the local database prepared.
 */
#include "client/qrdb.h"
#include "dictionary/field_descriptors.h"
#include "dictionary/index_descriptors.h"
#include "dictionary/qrsdDataDictionary.h"
#include "foundation/platform_exceptions.h"
#include "framework/QREdTabl.h"
#include "framework/QRVXTabl.h"
#include "framework/uQuarlDM.h"
#include "framework/vxDBUtil.h"
#include "startup/engine_startup.h"
#include "tests/framework/data_module_world.h"
#include "tests/framework/framework_test_support.h"
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace table_classes_test {

using framework_test::DataModuleWorld;
using framework_test::RecordingPrompts;
using framework_test::TempFolder;
using FT = qr::TqrFieldType;

// Halves and quarters are exact in binary, so the stamps survive storage without rounding. The two
// values differ, so a test can tell a fresh stamp from the date a record already had.
constexpr qr::TDateTime kStamp = 45000.5;
constexpr qr::TDateTime kAdded = 44000.25;

// Items(Id AutoInc, Master Int32, Name ShortString 20, DateAdded,
// LastModified, AddedUser, ModifiedUser) with the indices byId and
// byMaster (Master, Id).
void MakeItems(qr::TqrDatabase& db, const std::string& name, bool extra = false) {
  // The dictionary belongs to this function and is freed on return; CreateTable gets a plain
  // pointer to it for the call.
  qr::qrOwned<qr::TqrDataDictionary> d(qr::qrNewDataDictionary());
  qr::TqrFieldsDescriptor& f = *d->GetFieldsDescriptor();
  f.AddField("Id", "", FT::qrtAutoInc, 0, 0, false);
  f.AddField("Master", "", FT::qrtInt32, 0, 0, false);
  f.AddField("Name", "", FT::qrtShortString, 20, 0, false);
  f.AddField("DateAdded", "", FT::qrtDateTime, 0, 0, false);
  f.AddField("LastModified", "", FT::qrtDateTime, 0, 0, false);
  f.AddField("AddedUser", "", FT::qrtByte, 0, 0, false);
  f.AddField("ModifiedUser", "", FT::qrtByte, 0, 0, false);
  // Added last, so the field numbers used by the indices below are the same with and without it.
  if (extra) f.AddField("Extra", "", FT::qrtInt32, 0, 0, false);
  auto index = [&](const char* indexName, std::initializer_list<int32_t> keys) {
    qr::TqrIndexDescriptor* i = d->GetIndicesDescriptor()->AddIndex(indexName, 0, nullptr, nullptr, "", 2);
    // Keys are field numbers, counted from 0 in the order of the AddField calls. The cast relies
    // on AddIndex having made a composite key descriptor.
    for (int32_t k : keys) static_cast<qr::TqrCompKeyDescriptor*>(i->GetKeyDescriptor())->AddKeyField(k);
  };
  index("byId", {0});
  // Master (1) comes before Id (0), so a range on Master alone takes one master's records
  // together, in Id order.
  index("byMaster", {1, 0});
  db.CreateTable(false, name, 0, d.get(), "");
}

// Id is left to the engine's counter, and without a date DateAdded stays null.
void AddItem(qr::TDataSet& t, int32_t master, const char* name, std::optional<qr::TDateTime> added = {}) {
  t.Append();
  t.FieldByName("Master")->SetAsInteger(master);
  t.FieldByName("Name")->SetAsString(name);
  if (added) t.FieldByName("DateAdded")->SetAsVariant(qr::Variant::FromDateTime(*added));
  t.Post();
}

class EnvRuntime {
 public:
  explicit EnvRuntime(const std::string& path) {
    // The value is copied at once, because setenv may invalidate the pointer that getenv returned.
    // An empty optional means the variable was not set, which differs from set but empty, so the
    // destructor knows whether to restore or remove it.
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) old_ = old;
    ::setenv("XDG_RUNTIME_DIR", path.c_str(), 1);
  }
  ~EnvRuntime() {
    if (old_)
      ::setenv("XDG_RUNTIME_DIR", old_->c_str(), 1);
    else
      ::unsetenv("XDG_RUNTIME_DIR");
  }

 private:
  std::optional<std::string> old_;
};

// A server table "Items" with two records and an edit copy of it in the
// local database.
class EditCopies : public ::testing::Test {
 protected:
  // The runtime folder and its variable come before the data module, so the module is built with
  // them in place and destroyed before they go.
  qr::EngineStartup startup_{qr::Subsystem::Server};
  RecordingPrompts prompts;
  TempFolder runtime{"qr-edit-runtime"};
  EnvRuntime env{runtime.Path()};
  DataModuleWorld w{"qr-edit"};
  // Plain pointers without ownership: the server table comes from AddTable, and the edit table is
  // created with the module as its owner.
  vx::TQRVXTable* server = nullptr;
  vx::TQREditTable* edit = nullptr;

  void SetUp() override {
    ASSERT_TRUE(w.Open());
    ASSERT_TRUE(w.dm.PrepareLocalDB());
    MakeItems(*w.dm.qrRemoteDB, "Items");
    server = &w.AddTable("tblItems", "Items");
    server->SetTableName("Items");
    server->SetIndexName("byId");
    server->Open();
    // The two records get the Ids 1 and 2, which the tests below count on.
    AddItem(*server, 1, "a", kAdded);
    AddItem(*server, 1, "b", kAdded);
    edit = qr::create<vx::TQREditTable>(w.module.get());
    edit->SetName("edtItems");
    edit->SetDatabase(w.dm.qrLocalDB.get());
    edit->ServerTable = server;
  }
  // Tests that expect stamps call this first; the others leave the handler unset.
  void Stamp() {
    edit->OnServerTimeStamp = [](qr::TDataSet*, qr::TDateTime& dt, vx::TEditMode&) { dt = kStamp; };
  }
  static qr::Variant Value(qr::TDataSet& t, const char* field) { return t.FieldByName(field)->AsVariant(); }
};

TEST_F(EditCopies, ANewRecordGetsDateAddedAndTheTargetsOwnNumber) {
  Stamp();
  edit->LoadAppendRecord();
  EXPECT_EQ(edit->TableName(), "<Items>");
  edit->FieldByName("Master")->SetAsInteger(1);
  edit->FieldByName("Name")->SetAsString("new");
  edit->Post();
  EXPECT_TRUE(edit->Posted());
  edit->AppendRecordTo(*server);
  EXPECT_FALSE(edit->Posted());
  // The server table held Ids 1 and 2, so the new record takes 3 from the server's own counter and
  // not a number from the copy.
  EXPECT_EQ(server->FieldByName("Id")->AsInteger(), 3);
  EXPECT_EQ(server->FieldByName("Name")->AsString(), "new");
  EXPECT_DOUBLE_EQ(server->FieldByName("DateAdded")->AsFloat(), kStamp);
  // A new record is stamped in DateAdded alone; LastModified is for later edits.
  EXPECT_TRUE(server->FieldByName("LastModified")->IsNull());
}

TEST_F(EditCopies, AnEditedRecordGetsLastModifiedAndKeepsDateAdded) {
  Stamp();
  // Puts the server table on Id 1, since LoadData takes the current record; the count of 1 shows
  // the other one stayed behind.
  server->First();
  edit->LoadData();
  EXPECT_EQ(edit->GetRecordCount(), 1);
  edit->Edit();
  edit->FieldByName("Name")->SetAsString("changed");
  // No Post comes before this call, so the save itself must take over the pending edit.
  edit->SaveCurrentRecordTo(*server);
  EXPECT_EQ(server->FieldByName("Id")->AsInteger(), 1);
  EXPECT_EQ(server->FieldByName("Name")->AsString(), "changed");
  EXPECT_DOUBLE_EQ(server->FieldByName("DateAdded")->AsFloat(), kAdded);
  EXPECT_DOUBLE_EQ(server->FieldByName("LastModified")->AsFloat(), kStamp);
}

TEST_F(EditCopies, WithoutAHandlerNoStampIsWritten) {
  server->First();
  edit->LoadData();
  edit->Edit();
  edit->FieldByName("Name")->SetAsString("changed");
  edit->SaveCurrentRecordTo(*server);
  EXPECT_TRUE(server->FieldByName("LastModified")->IsNull());
  EXPECT_DOUBLE_EQ(server->FieldByName("DateAdded")->AsFloat(), kAdded);
  edit->LoadAppendRecord();
  edit->FieldByName("Name")->SetAsString("new");
  edit->AppendRecordTo(*server);
  EXPECT_EQ(server->FieldByName("Name")->AsString(), "new");
  // The handler is the source of the stamps: without it a new record gets no date, and the edited
  // one above keeps the date it had.
  EXPECT_TRUE(server->FieldByName("DateAdded")->IsNull());
  EXPECT_TRUE(server->FieldByName("LastModified")->IsNull());
}

TEST_F(EditCopies, AFilteredServerTableLosesItsFilterAndKeepsItsRecord) {
  AddItem(*server, 1, "bb");
  // The pattern fits "b" and "bb" but not "a". Last then stands on "bb", the third record, so a
  // LoadData that lost the position while dropping the filter would show another name. The final
  // count of 3 includes "a" again.
  server->SetFilter("Name = 'b*'");
  server->SetFiltered(true);
  server->Last();
  ASSERT_EQ(server->FieldByName("Name")->AsString(), "bb");
  edit->LoadData();
  EXPECT_FALSE(server->Filtered());
  EXPECT_EQ(server->FieldByName("Name")->AsString(), "bb");
  EXPECT_EQ(edit->FieldByName("Name")->AsString(), "bb");
  EXPECT_EQ(server->GetRecordCount(), 3);
}

TEST_F(EditCopies, ADetailSaveReplacesOnlyItsMastersRecords) {
  AddItem(*server, 1, "c");
  AddItem(*server, 2, "x");
  AddItem(*server, 2, "y");
  // The detail type makes LoadData take the whole range instead of one record. The range keeps
  // Master 1, that is a, b and c, and leaves x and y out.
  server->TableType = vx::ttDetail;
  server->SetIndexName("byMaster");
  server->SetRange({qr::Variant(int32_t{1})}, {qr::Variant(int32_t{1})});
  edit->LoadData();
  ASSERT_EQ(edit->GetRecordCount(), 3);
  edit->First();
  edit->Edit();
  edit->FieldByName("Name")->SetAsString("a2");
  edit->Post();
  edit->SaveDetailTableTo(*server);
  // Still 3 inside the range: the saved records replaced the old ones, where plain appending would
  // give 6. After CancelRange the list must also show Master 2 untouched.
  EXPECT_EQ(server->GetRecordCount(), 3);
  server->CancelRange();
  std::vector<std::string> names;
  for (server->First(); !server->Eof(); server->Next())
    names.push_back(server->FieldByName("Master")->AsString() + server->FieldByName("Name")->AsString());
  EXPECT_EQ(names, (std::vector<std::string>{"1a2", "1b", "1c", "2x", "2y"}));
}

TEST_F(EditCopies, TheTableClassFindsIndexNumbersKeysAndPassesItsSettings) {
  std::vector<std::string> names;
  server->GetIndexNames(names);
  // Every dictionary starts with the engine's sequential index.
  ASSERT_EQ(names, (std::vector<std::string>{"Sequential Access Index", "byId", "byMaster"}));
  // The index number is the position in the list of names, counted from 0, so byId is 1 after the
  // sequential index.
  EXPECT_EQ(server->GetIndexNumber(), 1);
  server->SetIndexName("byMaster");
  EXPECT_EQ(server->GetIndexNumber(), 2);
  qr::qrOwned<vx::TQRVXTable> unnamed(qr::create<vx::TQRVXTable>(nullptr));
  // A table without a name has no index to number and answers -1.
  EXPECT_EQ(unnamed->GetIndexNumber(), -1);
  EXPECT_EQ(unnamed->TableNo, -1);
  // Looks in byId while byMaster is the selected index; the table must still be open afterwards.
  EXPECT_TRUE(server->KeyExistsInIndex("byId", {qr::Variant(int32_t{2})}));
  EXPECT_FALSE(server->KeyExistsInIndex("byId", {qr::Variant(int32_t{9})}));
  EXPECT_TRUE(server->Active());
  server->TableNo = 12;
  server->AutoIncField = "Id";
  server->AutoIncFieldIndex = "byId";
  server->IDFieldType = vx::itInteger;
  server->TableType = vx::ttMaster;
  server->CopyPropsTo(*edit);
  EXPECT_EQ(edit->TableNo, 12);
  EXPECT_EQ(edit->AutoIncField, "Id");
  EXPECT_EQ(edit->AutoIncFieldIndex, "byId");
  EXPECT_EQ(edit->IDFieldType, vx::itInteger);
  EXPECT_EQ(edit->TableType, vx::ttMaster);
  // AutoOpen and DisplayName were not set in this test; the display name was given to AddTable in
  // SetUp.
  EXPECT_TRUE(edit->AutoOpen);
  EXPECT_EQ(edit->DisplayName, "Items");
}

TEST_F(EditCopies, ACopyNeedsAnActiveLocalDatabase) {
  w.dm.CloseLocalDB();
  try {
    edit->LoadData();
    ADD_FAILURE();
  } catch (const qr::Exception& e) {
    // The full text is compared, so a change to the message in the table class has to be made here
    // too.
    EXPECT_EQ(e.Message(), "Local Database is not active, call PrepareLocalDB! (MyComps/QREdTabl, line 160)");
  }
}

// The database utilities over a table Nums(No Int32) indexed by idxNo.
class DatabaseUtilities : public ::testing::Test {
 protected:
  qr::EngineStartup startup_{qr::Subsystem::Server};
  RecordingPrompts prompts;
  DataModuleWorld w{"qr-dbutil"};
  vx::TDBUtil util;
  // Has no owner and is declared after the module, so it is destroyed before the database it is
  // attached to.
  qr::qrOwned<qr::TqrTable> nums{qr::create<qr::TqrTable>(nullptr)};

  void SetUp() override {
    ASSERT_TRUE(w.Open());
    qr::qrOwned<qr::TqrDataDictionary> d(qr::qrNewDataDictionary());
    d->GetFieldsDescriptor()->AddField("No", "", FT::qrtInt32, 0, 0, false);
    qr::TqrIndexDescriptor* i = d->GetIndicesDescriptor()->AddIndex("idxNo", 0, nullptr, nullptr, "", 2);
    static_cast<qr::TqrCompKeyDescriptor*>(i->GetKeyDescriptor())->AddKeyField(0);
    w.dm.qrRemoteDB->CreateTable(false, "Nums", 0, d.get(), "");
    // Connects the utilities' scratch table to the same database and session.
    w.dm.DBAssignTableProps(*w.module, *w.dm.qrRemoteDB, util.ScratchTable.get(), w.dm.qrRemoteSE.get());
    nums->SetDatabase(w.dm.qrRemoteDB.get());
    nums->SetTableName("Nums");
  }
  // Replaces the contents, inserting in the order given, and leaves the table closed, so the
  // utilities start from a closed table.
  void Fill(std::initializer_list<int32_t> numbers) {
    nums->Close();
    nums->EmptyTable();
    nums->Open();
    for (int32_t n : numbers) {
      nums->Append();
      nums->FieldByName("No")->SetAsInteger(n);
      nums->Post();
    }
    nums->Close();
  }
};

TEST_F(DatabaseUtilities, LastNumberIsTheLastInIndexOrder) {
  Fill({});
  // An empty table gives 0 rather than an error.
  EXPECT_EQ(util.QRLastNumber(*nums, "idxNo", "No"), 0);
  Fill({7, 1, 2});
  // 2 was inserted last, but 7 is last in the order of idxNo, so the index decides.
  EXPECT_EQ(util.QRLastNumber(*nums, "idxNo", "No"), 7);
  EXPECT_TRUE(util.QRKeyExist(*nums, "idxNo", {qr::Variant(int32_t{2})}));
  EXPECT_FALSE(util.QRKeyExist(*nums, "idxNo", {qr::Variant(int32_t{3})}));
  EXPECT_FALSE(util.ScratchTable->Active());
}

TEST_F(DatabaseUtilities, ReUseNumbersGivesTheFirstGap) {
  struct Case {
    std::initializer_list<int32_t> taken;
    int64_t candidate, vacant;
  } cases[] = {{{1, 2, 5}, 1, 3}, {{1, 2, 3}, 1, 4}, {{2, 3}, 1, 1}, {{}, 4, 4}};
  for (const Case& c : cases) {
    Fill(c.taken);
    EXPECT_EQ(util.QRReUseNumbers(*nums, "idxNo", c.candidate, "No"), c.vacant) << c.candidate;
  }
  Fill({1, 2, 5});
  std::string vacant;
  // An empty start text searches from the beginning and finds 3; "1x" is no number, so the user
  // sees the error and the call aborts.
  util.NextVacantNoStr(*nums, "", vacant, "idxNo");
  EXPECT_EQ(vacant, "3");
  EXPECT_THROW(util.NextVacantNoStr(*nums, "1x", vacant, "idxNo"), qr::EAbort);
  EXPECT_EQ(prompts.shown, std::vector<std::string>{"error: Please enter a valid number!"});
}

TEST_F(DatabaseUtilities, CopyRecordKeepsTargetValuesWhereTheSourceIsNullAndStampsTheCopy) {
  // The source has the field Extra and the target does not, so the copy has to pass over a field
  // without a counterpart.
  MakeItems(*w.dm.qrRemoteDB, "Source", true);
  MakeItems(*w.dm.qrRemoteDB, "Target");
  qr::qrOwned<qr::TqrTable> source(qr::create<qr::TqrTable>(nullptr));
  qr::qrOwned<qr::TqrTable> target(qr::create<qr::TqrTable>(nullptr));
  for (qr::TqrTable* t : {source.get(), target.get()}) {
    t->SetName(t == source.get() ? "tblSource" : "tblTarget");
    t->SetDatabase(w.dm.qrRemoteDB.get());
    t->SetTableName(t == source.get() ? "Source" : "Target");
    t->Open();
  }
  source->Append();
  source->FieldByName("Master")->SetAsInteger(5);
  source->FieldByName("Extra")->SetAsInteger(9);
  source->Post();
  AddItem(*target, 1, "keep", kAdded);
  // The login is shared by the whole program, so it is set back to 0 at the end; other tests would
  // otherwise stamp user 7.
  vx::Login().LoginUserNo = 7;
  util.Clock = [] { return kStamp; };
  target->Edit();
  util.CopyRecord(*source, *target, true);
  // The target was in edit mode before the call, so CopyRecord has also posted the record.
  EXPECT_EQ(target->State(), qr::dsBrowse);
  EXPECT_EQ(target->FieldByName("Master")->AsInteger(), 5);
  EXPECT_EQ(target->FieldByName("Name")->AsString(), "keep");
  // The stamp replaces the date the target record already had, even though the record was edited
  // and not new.
  EXPECT_DOUBLE_EQ(target->FieldByName("DateAdded")->AsFloat(), kStamp);
  EXPECT_EQ(target->FieldByName("AddedUser")->AsInteger(), 7);
  EXPECT_TRUE(target->FieldByName("LastModified")->IsNull());
  util.AppendRecordCopy(*source, *target, true);
  EXPECT_EQ(target->GetRecordCount(), 2);
  EXPECT_EQ(target->FieldByName("Master")->AsInteger(), 5);
  // An appended copy has no earlier value to keep, so the source's null Name stays null.
  EXPECT_TRUE(target->FieldByName("Name")->IsNull());
  vx::Login().LoginUserNo = 0;
}

}  // namespace table_classes_test
