// The record edit frame on a small form over tables of the embedded engine:
// numbering a new master with its details inside one transaction, the
// questions before changes are lost, validation, single-record tables,
// the save of F2, and the integer combo box.
#include "client/client_database.h"
#include "client/qrdb.h"
#include "dictionary/field_descriptors.h"
#include "dictionary/index_descriptors.h"
#include "dictionary/qrsdDataDictionary.h"
#include "framework/gui/fraDBNav.h"
#include "startup/engine_startup.h"
#include "tests/framework/data_module_world.h"
#include "tests/framework_gui/qt_app.h"
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QVBoxLayout>
#include <memory>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace edit_frame_test {

using framework_test::DataModuleWorld;
using framework_test::EnvironmentVariable;
using framework_test::TempFolder;
using FT = qr::TqrFieldType;

// A table with an engine-numbered Id, the Int32 fields `ints` (the first
// keys the index byKey), a text field Name (unique when `uniqueName`) and
// the audit time stamps.
void MakeTable(qr::TqrDatabase& db, const std::string& name, std::vector<std::string> ints, bool uniqueName = false) {
  qr::qrOwned<qr::TqrDataDictionary> d(qr::qrNewDataDictionary());
  qr::TqrFieldsDescriptor& f = *d->GetFieldsDescriptor();
  // The order of the AddField calls fixes the field numbers the indexes use: Id is 0, the integers
  // start at 1, and Name follows them.
  f.AddField("Id", "", FT::qrtAutoInc, 0, 0, false);
  for (const std::string& i : ints) f.AddField(i, "", FT::qrtInt32, 0, 0, false);
  f.AddField("Name", "", FT::qrtShortString, 20, 0, false);
  f.AddField("DateAdded", "", FT::qrtDateTime, 0, 0, false);
  f.AddField("LastModified", "", FT::qrtDateTime, 0, 0, false);
  auto index = [&](const char* indexName, int32_t field, bool unique) {
    // The last argument is the reverse of unique, so byKey, made with false, accepts equal keys,
    // as several detail rows of one master need.
    qr::TqrIndexDescriptor* i = d->GetIndicesDescriptor()->AddIndexSimple(
        indexName, 0, nullptr, &qr::TqrCompKeyDescriptor::StaticClass(), "", !unique);
    static_cast<qr::TqrCompKeyDescriptor*>(i->GetKeyDescriptor())->AddKeyField(field);
  };
  index("byKey", 1, false);
  // With the single integer No, Name is field 2.
  index("byName", static_cast<int32_t>(ints.size()) + 1, uniqueName);
  // The engine gets a plain pointer; the dictionary stays owned by d and is released when the
  // function returns.
  db.CreateTable(false, name, 0, d.get(), "");
}

int Count(qr::TDataSet& t) {
  // Counting moves the cursor and leaves it at the end, so callers go back with First before they
  // read a record.
  int n = 0;
  for (t.First(); !t.Eof(); t.Next()) ++n;
  return n;
}

// Members are built in the order declared and destroyed in reverse: the runtime folder exists
// before the environment variable names it, and both are in place before the world w opens its
// databases. The form comes after w, so it is gone before the tables it shows.
class EditFrame : public ::testing::Test {
 protected:
  qr::EngineStartup startup_{qr::Subsystem::Server};
  TempFolder runtime{"qr-frame-runtime"};
  EnvironmentVariable env{"XDG_RUNTIME_DIR", runtime.Path()};
  DataModuleWorld w{"qr-frame"};
  std::unique_ptr<QWidget> form;
  // This pointer and the two edits below belong to the form's widget tree; after form.reset() they
  // dangle until the next MakeForm.
  vx::TDBEditFrame* frame = nullptr;
  QLineEdit* edKey = nullptr;
  QLineEdit* edName = nullptr;

  void SetUp() override {
    guitest::App();
    ASSERT_TRUE(w.Open());
    ASSERT_TRUE(w.dm.PrepareLocalDB());
    // A fixed time makes the audit stamps predictable, and 45384.5 is exact in binary. The clock
    // is global, so TearDown must clear it or later tests would run on this time.
    vx::FrameClock().Local = [] { return 45384.5; };
  }
  void TearDown() override {
    vx::FrameClock().Local = nullptr;
    if (form) form->hide();
    form.reset();
  }
  // Creates the table in the server database and returns it open on byKey. An empty key switches
  // the automatic numbering off, as the single-record table needs.
  vx::TQRVXTable& Server(const std::string& name, std::vector<std::string> ints, const std::string& key,
                         bool uniqueName = false) {
    MakeTable(*w.dm.qrRemoteDB, name, ints, uniqueName);
    vx::TQRVXTable& t = w.AddTable("tbl" + name, name);
    t.SetTableName(name);
    t.SetIndexName("byKey");
    t.AutoIncField = key;
    t.AutoIncFieldIndex = key.empty() ? "" : "byKey";
    t.DisplayName = name;
    t.Open();
    return t;
  }
  // Makes the editing copy of a server table: it lives in the local session and database and
  // reaches the server through ServerTable. The form and frame work on the copy, so what is typed
  // does not touch the server table until it is saved.
  vx::TQREditTable* Copy(vx::TQRVXTable& server) {
    auto* e = qr::create<vx::TQREditTable>(w.module.get());
    e->SetName("edt" + std::string(server.Name()));
    e->SetSession(w.dm.qrLocalSE.get());
    e->SetDatabase(w.dm.qrLocalDB.get());
    e->ServerTable = &server;
    return e;
  }
  // The form frmTest: edKey and edName bound to the master copy, the frame.
  void MakeForm(vx::TQRVXTable& server, const std::string& keyField) {
    form = std::make_unique<QWidget>(nullptr, Qt::Window);
    // The scripts find windows and controls by object name, so these names must match the ones in
    // the script texts.
    form->setObjectName(QStringLiteral("frmTest"));
    vx::TQREditTable* master = Copy(server);
    auto* binder = new vx::FieldBinder(form.get(), master);
    edKey = new QLineEdit(form.get());
    edKey->setObjectName(QStringLiteral("edKey"));
    edName = new QLineEdit(form.get());
    edName->setObjectName(QStringLiteral("edName"));
    binder->Bind(edKey, keyField);
    binder->Bind(edName, "Name");
    frame = new vx::TDBEditFrame(form.get());
    frame->MasterTable = master;
    frame->DataSource = binder;
    auto* layout = new QVBoxLayout(form.get());
    layout->addWidget(edKey);
    layout->addWidget(edName);
    layout->addWidget(frame);
  }
  static void Add(qr::TDataSet& t, const std::vector<std::pair<const char*, qr::Variant>>& values) {
    t.Append();
    for (const auto& [field, v] : values) t.FieldByName(field)->SetAsVariant(v);
    t.Post();
  }
  // Three orders numbered 1 to 3, named a, b, c.
  vx::TQRVXTable& Orders() {
    vx::TQRVXTable& orders = Server("Orders", {"No"}, "No");
    // The letter follows the number: i = 1 gives 'a' and i = 3 gives 'c'.
    for (int i = 1; i <= 3; ++i)
      Add(orders, {{"No", qr::Variant(int64_t{i})}, {"Name", qr::Variant(std::string(1, char('a' + i - 1)))}});
    // The frame opens on the server table's current record, so this makes the tests start at a.
    orders.First();
    return orders;
  }
};

// Runs the same save twice, once with rows that fit and once with a detail row that is refused.
// The first run must store the master and both details under one new number; the second must leave
// the three tables empty and no transaction open. The table names carry a suffix because both
// rounds share one database.
TEST_F(EditFrame, ANewMasterNumbersItsDetailsAndAFailingDetailLeavesNothing) {
  for (const bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "the second detail table refuses a row" : "all rows fit");
    const std::string suffix = failing ? "2" : "1";
    vx::TQRVXTable& orders = Server("Orders" + suffix, {"No"}, "No");
    // 41 counts as the last number used, so the saved master must get 42.
    orders.SetAutoIncValue(41);
    vx::TQRVXTable& lines = Server("Lines" + suffix, {"Order"}, "Order");
    vx::TQRVXTable& notes = Server("Notes" + suffix, {"Order"}, "Order");
    for (vx::TQRVXTable* t : {&lines, &notes}) t->TableType = vx::ttDetail;
    MakeForm(orders, "No");
    frame->DetailTables = {Copy(lines), Copy(notes)};
    frame->EdFormEdit(vx::emAppend, 4, "ADMIN");
    edName->setText(QStringLiteral("order"));
    // setText clears the edit's modified flag, as a change made by the program; setting it again
    // makes the text count as typed.
    edName->setModified(true);
    for (vx::TQREditTable* d : frame->DetailTables) {
      // The first row needs no Append: starting the master in append mode has already put the
      // detail copies into a state that takes values. The second row goes through Add, which
      // appends.
      d->FieldByName("Name")->SetAsString("one");
      d->Post();
      Add(*d, {{"Name", qr::Variant(std::string("two"))}});
    }
    // The second detail table refuses its second row (the copy, made before,
    // does not check it).
    int written = 0;
    if (failing)
      notes.FieldByName("Name")->OnValidate = [&written](qr::TField*) {
        // Counts the values written to the server table: the first row passes and the second
        // throws, so the failure comes with part of the details already written.
        if (++written == 2) throw qr::EDatabaseError("refused");
      };
    // The failure reaches the exception handler, whose dialog the end of
    // the script closes.
    const auto run = guitest::RunScript(QStringLiteral("key edName Ctrl+Return\n"));
    // The handler holds a reference to the local written, so it must be removed before this round
    // ends.
    notes.FieldByName("Name")->OnValidate = nullptr;
    EXPECT_TRUE(run.Ok) << run.Transcript.join(QLatin1Char('\n')).toStdString();
    if (!failing) {
      ASSERT_EQ(Count(orders), 1);
      orders.First();
      EXPECT_EQ(orders.FieldByName("No")->AsInteger(), 42);
      EXPECT_DOUBLE_EQ(orders.FieldByName("DateAdded")->AsFloat(), 45384.5);
      for (vx::TQRVXTable* t : {&lines, &notes}) {
        ASSERT_EQ(Count(*t), 2);
        // Nobody typed a value for Order; the save must have put the master's new number into both
        // details.
        for (t->First(); !t->Eof(); t->Next()) EXPECT_EQ(t->FieldByName("Order")->AsInteger(), 42);
      }
    } else {
      EXPECT_EQ(Count(orders), 0);
      EXPECT_EQ(Count(lines), 0);
      EXPECT_EQ(Count(notes), 0);
      // Empty tables alone would not show that the transaction was ended; one left open would
      // block or swallow later work.
      EXPECT_FALSE(dynamic_cast<qr::TqrDatabase*>(orders.GetDatabase())->InTransaction());
    }
    form->hide();
    // The form goes before the next round, since MakeForm sets the frame and edit pointers anew
    // and scripts look controls up by name.
    form.reset();
  }
}

TEST_F(EditFrame, MoreThanTwoDetailTablesWriteNothing) {
  vx::TQRVXTable& orders = Server("Orders", {"No"}, "No");
  MakeForm(orders, "No");
  for (int i = 0; i < 3; ++i) {
    vx::TQRVXTable& d = Server("Detail" + std::to_string(i), {"Order"}, "Order");
    d.TableType = vx::ttDetail;
    frame->DetailTables.push_back(Copy(d));
  }
  frame->EdFormEdit(vx::emAppend, 4, "ADMIN");
  // The message is followed by a check that frmTest is still the window, so the refused save
  // neither closes the form nor writes the master.
  const auto run = guitest::RunScript(QStringLiteral("type edName x\nkey edName Ctrl+Return\n"
                                                     "dialog message \"Invalid number of Detail tables\"\nwindow frmTest"));
  EXPECT_TRUE(run.Ok) << run.Transcript.join(QLatin1Char('\n')).toStdString();
  EXPECT_EQ(Count(orders), 0);
}

TEST_F(EditFrame, LeavingOrClosingAChangedRecordAsksFirst) {
  vx::TQRVXTable& orders = Orders();
  MakeForm(orders, "No");
  frame->EdFormEdit(vx::emEdit, 5, "ADMIN");
  // The two questions run opposite ways. No to saving throws the change away and still moves on to
  // b; no to abandoning keeps the window and the typed text. BitBtn5 is disabled on the first
  // record and enabled once b is shown.
  const auto run = guitest::RunScript(QStringLiteral(
      "expect edName text a\n"
      "expect BitBtn5 enabled 0\nexpect BitBtn6 enabled 1\n"
      "type edName changed\nkey edName PgDown\n"
      "dialog confirm \"Orders a été modifié\\rvoulez-vous enregister les modifications??\" -> no\n"
      "expect edName text b\nexpect BitBtn5 enabled 1\n"
      "type edName kept\nclose\n"
      "dialog confirm \"Orders a été modifié\\rvoulez-vous abandonner les modifications??\" -> no\n"
      "window frmTest\nexpect edName text kept\n"
      "key edName Ctrl+End\n"));
  EXPECT_TRUE(run.Ok) << run.Transcript.join(QLatin1Char('\n')).toStdString();
  orders.First();
  EXPECT_EQ(orders.FieldByName("Name")->AsString(), "a");  // No discarded the change
  orders.Next();
  // The text kept was typed on this record and never saved.
  EXPECT_EQ(orders.FieldByName("Name")->AsString(), "b");
  EXPECT_TRUE(form->isVisible());
}

TEST_F(EditFrame, ValidationNamesTheFieldAndFocusesItsControl) {
  vx::TQRVXTable& orders = Orders();
  MakeForm(orders, "No");
  frame->OnValidate = [this](QObject*, vx::TValidateList& list) {
    vx::AddValidate(list, "Numero", "", 0, edKey);
    vx::AddValidate(list, "Nom", "", 2, edName);
  };
  frame->EdFormEdit(vx::emEdit, 5, "ADMIN");
  struct Case {
    const char* key;
    const char* name;
    const char* message;  // "" when the save goes through
    char focus;  // the control focused after: k(ey), n(ame), or none
  };
  // The order matters because the cases share one form: the first three are refused, which leaves
  // the edit on order 1, and the last one saves and turns the frame to a new record.
  const Case cases[] = {
      {"1", "", "Nom\\r cannot be empty!", 'n'},
      {"", "x", "Numero cannot be empty!", 'k'},
      {"2", "x", "Numero 2 already in use!", 'k'},
      {"1", "renamed", "", 0},  // its own key, unchanged, passes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "/" + c.name);
    QString steps = QStringLiteral("type edKey \"%1\"\ntype edName \"%2\"\nkey edName F2\n")
                        .arg(QString::fromUtf8(c.key), QString::fromUtf8(c.name));
    // The \\r in a message is the script's own escape, two characters here, and not a carriage
    // return.
    if (*c.message) steps += QStringLiteral("dialog message \"%1\"\n").arg(QString::fromUtf8(c.message));
    const auto run = guitest::RunScript(steps);
    EXPECT_TRUE(run.Ok) << run.Transcript.join(QLatin1Char('\n')).toStdString();
    if (c.focus) {
      // The form's own focusWidget answers even when the window is not active, which the
      // application-wide one does not.
      EXPECT_EQ(form->focusWidget(), c.focus == 'k' ? edKey : edName);
    }
  }
  // F2 saved the edited record as itself, then took a new one.
  EXPECT_EQ(Count(orders), 3);
  orders.First();
  EXPECT_EQ(orders.FieldByName("Name")->AsString(), "renamed");
  EXPECT_DOUBLE_EQ(orders.FieldByName("LastModified")->AsFloat(), 45384.5);
  // After a save with F2 the frame stays open for the next entry: append mode and an empty name.
  EXPECT_EQ(frame->EditMode(), vx::emAppend);
  EXPECT_EQ(edName->text(), QString());
}

TEST_F(EditFrame, ASingleRecordTableIsEditedOnItsFirstRecord) {
  vx::TQRVXTable& settings = Server("Settings", {"Key"}, "");
  settings.TableType = vx::ttSingleRecord;
  Add(settings, {{"Key", qr::Variant(int64_t{1})}, {"Name", qr::Variant(std::string("first"))}});
  Add(settings, {{"Key", qr::Variant(int64_t{2})}, {"Name", qr::Variant(std::string("second"))}});
  // Leaves the cursor on the second record on purpose, so that the frame has to go to the first
  // one itself.
  settings.Last();
  MakeForm(settings, "Key");
  frame->EdFormEdit(vx::emEdit, 3, "ADMIN");
  const auto run = guitest::RunScript(QStringLiteral(
      "expect edName text first\nexpect BitBtn1 enabled 0\nexpect BitBtn4 enabled 0\n"
      "type edName changed\nkey edName Ctrl+Return\n"));
  EXPECT_TRUE(run.Ok) << run.Transcript.join(QLatin1Char('\n')).toStdString();
  settings.First();
  EXPECT_EQ(settings.FieldByName("Name")->AsString(), "changed");
  // The second record must be untouched, or the save went to the wrong one.
  settings.Last();
  EXPECT_EQ(settings.FieldByName("Name")->AsString(), "second");
}

TEST_F(EditFrame, TheIntegerComboShowsAndWritesThePosition) {
  vx::TQRVXTable& orders = Orders();
  QWidget host;
  host.setObjectName(QStringLiteral("frmCombo"));
  auto* combo = new vx::TDBIntComboBox(&host);
  combo->setObjectName(QStringLiteral("cmbName"));
  combo->addItems({QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")});
  auto* binder = new vx::FieldBinder(&host, &orders);
  binder->Bind(combo, "Name");
  struct Case {
    const char* stored;
    int shown;
  };
  // The text field holds a position counted from 0, and three items allow 0 to 2: "1" shows B,
  // while 3, an empty text and a text that is no number show nothing.
  for (const Case& c : {Case{"1", 1}, Case{"", -1}, Case{"3", -1}, Case{"x", -1}}) {
    orders.Edit();
    orders.FieldByName("Name")->SetAsString(c.stored);
    EXPECT_EQ(combo->currentIndex(), c.shown) << c.stored;
  }
  host.show();
  const auto run = guitest::RunScript(QStringLiteral("choose cmbName C"));
  EXPECT_TRUE(run.Ok) << run.Transcript.join(QLatin1Char('\n')).toStdString();
  EXPECT_EQ(orders.FieldByName("Name")->AsString(), "2");
  // Drops the edit that the loop and the choice left pending, so that nothing is posted.
  orders.Cancel();
}

}  // namespace edit_frame_test
