/*
 * Tests the payroll data module on four real tables, without a company session: the fixture names,
 * creates and opens them itself. The tests write through the table components and read back
 * through records, which shows what was stored and not just what the module holds in memory. They
 * cover the month state, the company defaults, null arrays and the worker filter. The last tests
 * need no tables: they check the texts of the list columns and the reading of a company list from
 * text.
 */
#include "client/qrdb.h"
#include "foundation/platform_exceptions.h"
#include "foundation/variant.h"
#include "framework/QRVXTabl.h"
#include "framework/uQuarlDM.h"
#include "framework/vxDBUtil.h"
#include "payroll/core/payroll_data.h"
#include "payroll/core/worker_year.h"
#include "payroll/data/company_list.h"
#include "payroll/data/payroll_tables.h"
#include "payroll/data/table_source.h"
#include "startup/engine_startup.h"
#include "tests/framework/data_module_world.h"
#include "tests/framework/framework_test_support.h"
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace payroll_tables_module_test {

using framework_test::DataModuleWorld;
using framework_test::RecordingPrompts;

// The lowest 32-bit integer, which marks an array entry as empty. It differs from 0, which is a
// value of its own.
constexpr int32_t kEmpty = static_cast<int32_t>(0x80000000u);

// The payroll's four tables of company ABCS024, created empty and open.
class PayrollTables : public ::testing::Test {
 protected:
  // The order counts: the database is opened, the prefix set and the module bound before the
  // tables get their properties and names, and they can be opened only after that. A failed ASSERT
  // here keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(w.Open());
    w.dm.TablePrefix = "ABCS024";
    data.Bind(*w.dm.qrRemoteDB, *w.dm.qrRemoteSE);
    // Queued ahead of the calls below because the tables do not exist yet and their creation is
    // put as a question.
    prompts.answers = {true};
    w.dm.DBAssignTableProps(data.Module(), *w.dm.qrRemoteDB, util.ScratchTable.get(), w.dm.qrRemoteSE.get());
    w.dm.DBAssignNames2Tables(data.Module(), *w.dm.qrRemoteDB, data.Tables(), payroll::TPayrollData::Suffixes(), "",
                              nullptr, nullptr);
    w.dm.OpenAllTables(data.Module(), *w.dm.qrRemoteDB);
    for (vx::TQRVXTable* t : data.Tables()) ASSERT_TRUE(t->Active());
  }
  // Sets three fields and leaves the others null, the dimension arrays among them. NoSocSec is
  // what the filter goes by: true counts as expatriate, false as national.
  void AddWorker(const std::string& ref, const std::string& family, bool noSocSec) {
    data.tblWorker->Append();
    data.tblWorker->FieldByName("Ref")->SetAsString(ref);
    data.tblWorker->FieldByName("FamilyName")->SetAsString(family);
    data.tblWorker->FieldByName("NoSocSec")->SetAsBoolean(noSocSec);
    data.tblWorker->Post();
  }
  // Reads through the module's own worker table, so the result follows the filter and index in
  // force at the moment.
  std::vector<std::string> WorkerRefs() {
    std::vector<std::string> refs;
    for (const payroll::Record& r : payroll::ReadTableRecords(*data.tblWorker, payroll::WorkerTable()))
      refs.push_back(r.GetString("Ref"));
    return refs;
  }

  // First of the members, so the engine is started before anything that uses it and goes last.
  qr::EngineStartup startup_{qr::Subsystem::Server};
  RecordingPrompts prompts;
  // The user's data folder, where a new company's backup folder is made.
  framework_test::TempFolder home{"qr-pt-home"};
  // Set before the data module is made, so that the default backup folder falls under the test's
  // folder and not the real user's.
  framework_test::EnvironmentVariable dataHome{"XDG_DATA_HOME", home.Path()};
  DataModuleWorld w{"qr-pt-data"};
  vx::TDBUtil util;
  payroll::TPayrollData data;
};

// Loading corrects the current month but passes the locked and last months on unchanged; storing
// writes all three, provided the table is open.
TEST_F(PayrollTables, TheMonthStateLoadsFromTheCompanyAndGoesBack) {
  // The table starts empty; this gives the edits below a company record to work on.
  data.SetCompanyDefaults();
  struct Case {
    int current, locked, last, loadedCurrent;
  };
  // A current month outside 1 to 12 loads as 1, as 0 and 13 do here, while 7 stays 7.
  const Case cases[] = {{0, 0, 0, 1}, {13, 2, 1, 1}, {7, 6, 5, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.current);
    data.tblCompany->First();
    data.tblCompany->Edit();
    data.tblCompany->FieldByName("CurrentMonth")->SetAsInteger(c.current);
    data.tblCompany->FieldByName("LockedUntil")->SetAsInteger(c.locked);
    data.tblCompany->FieldByName("LastMonth")->SetAsInteger(c.last);
    data.tblCompany->Post();
    // Zero stands for no year chosen; loading puts 1980 in its place. It is reset in each round
    // because the load before has already filled it.
    data.OpenYear = 0;
    data.LoadMonthState();
    EXPECT_EQ(data.OpenYear, 1980);
    EXPECT_EQ(data.Month.CurrentMonth, c.loadedCurrent);
    EXPECT_EQ(data.Month.LockedUntil, c.locked);
    EXPECT_EQ(data.Month.LastMonth, c.last);
  }
  // The order is locked, current, last, as the checks below read them back.
  data.Month = {4, 9, 8};
  data.StoreMonthState();
  // Emptied so that the values checked next can come only from the table.
  data.Month = {};
  data.LoadMonthState();
  EXPECT_EQ(data.Month.LockedUntil, 4);
  EXPECT_EQ(data.Month.CurrentMonth, 9);
  EXPECT_EQ(data.Month.LastMonth, 8);
  // Stored only while the table is open.
  w.dm.SafeCloseTable(*data.tblCompany);
  // With the table closed these values are dropped without an error, so the 9 stored before is
  // still there after the reopening.
  data.Month = {1, 1, 1};
  data.StoreMonthState();
  ASSERT_TRUE(w.dm.SafeOpenTable(*w.dm.qrRemoteDB, *data.tblCompany));
  data.LoadMonthState();
  EXPECT_EQ(data.Month.CurrentMonth, 9);
}

// Defaults come in twice: Append fills a new record at once, before Post, and SetCompanyDefaults
// completes one that exists without touching values already set.
TEST_F(PayrollTables, CompanyDefaultsKeepWhatIsSetAndLeaveTheTableAsFound) {
  data.tblCompany->Append();
  EXPECT_EQ(data.tblCompany->FieldByName("AdminUserName")->AsString(), "quorv");
  EXPECT_EQ(data.tblCompany->FieldByName("BackupPath")->AsString(), home / "Wrenware/Sauvegardes/");
  // These three values differ from the defaults 5, 0x9DFFFF and false, so an overwrite would be
  // noticed.
  data.tblCompany->FieldByName("RoundNet")->SetAsInteger(25);
  data.tblCompany->FieldByName("StripeColor")->SetAsFloat(255);
  data.tblCompany->FieldByName("NonStdBonuses")->SetAsBoolean(true);
  data.tblCompany->Post();
  // Closed on purpose: SetCompanyDefaults has to open the table for its work and leave it closed
  // again.
  w.dm.SafeCloseTable(*data.tblCompany);
  data.SetCompanyDefaults();
  EXPECT_FALSE(data.tblCompany->Active());
  ASSERT_TRUE(w.dm.SafeOpenTable(*w.dm.qrRemoteDB, *data.tblCompany));
  const std::vector<payroll::Record> company = payroll::ReadTableRecords(*data.tblCompany, payroll::CompanyTable());
  // Still one record: the defaults went into the existing one and added none.
  ASSERT_EQ(company.size(), 1u);
  EXPECT_EQ(company[0].GetInt("RoundNet"), 25);
  EXPECT_EQ(company[0].GetFloat("StripeColor"), 255);
  EXPECT_TRUE(company[0].GetBool("NonStdBonuses"));
  EXPECT_FALSE(company[0].IsNull("NonStdAnciennity") || company[0].GetBool("NonStdAnciennity"));
}

// Takes a null array the whole way, from the table to a worker's year and back, and checks that it
// comes out as twelve empty markers and not as zeros.
TEST_F(PayrollTables, ANullDimensionArrayLoadsAsEmptyMarkersAndIsStoredAsThem) {
  AddWorker("001", "DIALLO", false);
  payroll::TableSource before(data, {});
  ASSERT_EQ(before.WorkerCount(), 1u);
  // AddWorker did not set this field, so it is null and not yet an array of markers.
  ASSERT_TRUE(before.Worker(0).IsNull("SalaryDim3"));
  const payroll::WorkerYear year = payroll::LoadWorkerYear(before.Worker(0));
  for (int32_t v : year.SalaryDim3) EXPECT_EQ(v, kEmpty);
  // A copy, so the markers go into a record of the test's own before their bytes are put into the
  // table.
  payroll::Record stored = before.Worker(0);
  payroll::StoreWorkerYear(year, stored);
  data.tblWorker->First();
  data.tblWorker->Edit();
  data.tblWorker->FieldByName("SalaryDim3")->SetAsVariant(qr::Variant::FromBytes(stored.GetBytes("SalaryDim3")));
  data.tblWorker->Post();
  payroll::TableSource after(data, {});
  const std::vector<uint8_t> bytes = after.Worker(0).GetBytes("SalaryDim3");
  // Twelve months of four bytes each.
  ASSERT_EQ(bytes.size(), 48u);
  for (size_t i = 0; i < 12; ++i) {
    int32_t v;
    // Copied out because a byte vector cannot be read through an int32_t pointer without breaking
    // the aliasing rules.
    std::memcpy(&v, bytes.data() + 4 * i, 4);
    EXPECT_EQ(v, kEmpty);
  }
}

// The two flags each let one group through, so with both off nobody is listed.
TEST_F(PayrollTables, TheWorkerFilterTakesExpatriatesNationalsBothOrNobody) {
  // Added out of order, so that the sorted list below can come only from the index. Worker 002 has
  // no family name, for the name column at the end.
  AddWorker("003", "KEITA", true);
  AddWorker("001", "DIALLO", false);
  AddWorker("002", "", true);
  data.SetIndexNames();
  EXPECT_EQ(WorkerRefs(), (std::vector<std::string>{"001", "002", "003"}));
  struct Case {
    bool expatriates, nationals;
    std::vector<std::string> refs;
  };
  const Case cases[] = {{false, false, {}}, {true, false, {"002", "003"}}, {false, true, {"001"}},
                        {true, true, {"001", "002", "003"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.expatriates) + std::to_string(c.nationals));
    data.ExpatriatesOnly = c.expatriates;
    data.NationalsOnly = c.nationals;
    // Switched off and on again so that the table goes through the filter anew with the changed
    // flags.
    data.tblWorker->SetFiltered(false);
    data.tblWorker->SetFiltered(true);
    EXPECT_EQ(WorkerRefs(), c.refs);
  }
  data.tblWorker->SetFiltered(false);
  // The list's name column.
  const std::vector<payroll::Record> workers = payroll::ReadTableRecords(*data.tblWorker, payroll::WorkerTable());
  // Family name, comma, first name; without a family name the comma goes too.
  EXPECT_EQ(payroll::FamForeText(workers[0].GetString("FamilyName"), "Awa"), "DIALLO, Awa");
  EXPECT_EQ(payroll::FamForeText(workers[1].GetString("FamilyName"), "Awa"), "Awa");
}

// The month arrays are twelve 32-bit integers in month order. March is entry 2, at byte 8, and the
// text functions take the month counted from 1.
TEST(PayrollTexts, ListColumnsShowTheCurrentMonth) {
  payroll::Record worker(payroll::WorkerTable());
  std::vector<uint8_t> accounts(48, 0);
  const int32_t march = -4711, dim = 12;
  std::memcpy(accounts.data() + 8, &march, 4);
  worker.SetBytes("SalaryAccount", accounts);
  std::memcpy(accounts.data() + 8, &dim, 4);
  worker.SetBytes("SalaryDim1", accounts);
  // A negative account is shown as its digits after an asterisk: -4711 becomes *4711. February
  // holds 0 and shows "0", unlike a null field, which shows nothing.
  EXPECT_EQ(payroll::SalaryAccountText(worker, 3), "*4711");
  EXPECT_EQ(payroll::SalaryAccountText(worker, 2), "0");
  EXPECT_EQ(payroll::SalaryDimText(worker, 1, 3), "12");
  EXPECT_EQ(payroll::SalaryDimText(worker, 0, 3), "");  // null: the empty marker
  EXPECT_EQ(payroll::OwnAccountText(worker), "");
  EXPECT_EQ(payroll::BooleanFR(true), "Oui");
  EXPECT_EQ(payroll::BooleanFR(false), "Non");
}

// The text mixes what a list may contain: a byte order mark, a comment line, CRLF endings in the
// first company and plain LF in the second.
TEST(CompanyList, ReadsEachCompanyInOrder) {
  const std::vector<payroll::CompanyEntry> list = payroll::ParseCompanyList(
      "\xEF\xBB\xBF; the companies\r\n[ABC]\r\nName=ABC SARL\r\nOffices=Bamako;Kayes\r\nYears=2024;2025\r\nDims=2\r\n"
      "Dim0=Dept\r\nDim1=Projet\r\nDim1Text=1\r\nOvertime=1\r\n\r\n[KXQ]\nName=Kx\nOffices=Gao\nYears=2031\n");
  ASSERT_EQ(list.size(), 2u);
  const payroll::CompanyEntry& a = list[0];
  EXPECT_EQ(a.Code, "ABC");
  EXPECT_EQ(a.Name, "ABC SARL");
  EXPECT_EQ(a.Offices, (std::vector<std::string>{"Bamako", "Kayes"}));
  EXPECT_EQ(a.Years, (std::vector<std::string>{"2024", "2025"}));
  EXPECT_EQ(a.Dims, 2);
  EXPECT_EQ(a.DimNames[1], "Projet");
  // Dim1Text=1 marks the second dimension as text; the first has no such line and stays false.
  EXPECT_TRUE(a.DimText[1] && !a.DimText[0]);
  EXPECT_TRUE(a.Overtime);
  EXPECT_FALSE(list[1].Overtime);

  payroll::OpenCompany open;
  std::string error;
  ASSERT_TRUE(payroll::SelectCompany(list, "ABC", "Kayes", "2025", open, error));
  // The index is the office's place in the list, counted from 0: Kayes comes after Bamako and gets
  // 1.
  EXPECT_EQ(open.OfficeIndex, 1);
  EXPECT_EQ(open.Year, 2025);
  EXPECT_EQ(open.Dims, 2);
  EXPECT_EQ(open.DimNames[0], "Dept");
  struct Refused {
    const char *code, *office, *year, *error;
  };
  // Gao and 2031 do occur in the list, but under KXQ, so an office or year is looked up only
  // within the company chosen.
  const Refused refused[] = {{"XYZ", "Bamako", "2024", "The company list has no company XYZ."},
                             {"ABC", "Gao", "2024", "The company ABC has no office \"Gao\"."},
                             {"ABC", "Bamako", "2031", "The company ABC has no year 2031."}};
  for (const Refused& r : refused) {
    EXPECT_FALSE(payroll::SelectCompany(list, r.code, r.office, r.year, open, error));
    EXPECT_EQ(error, r.error);
  }
}

TEST(CompanyList, RefusesAListItCannotReadWhole) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"Name=x\n", "Companies.ini:1: a value before the first company"},
      {"[A]\n[B]\n[A]\n", "Companies.ini:3: the company A is listed twice"},
      {"[A]\nDims=5\n", "Companies.ini:2: Dims takes 0 to 4"},
      {"[A]\nDim2Text=yes\n", "Companies.ini:2: Dim2Text takes 0 or 1"},
      {"[A]\nYears=2024;24\n", "Companies.ini:2: a year has four digits"},
      {"[A]\nOffices\n", "Companies.ini:2: a line is NAME=VALUE"},
      {"[A\n", "Companies.ini:1: a section line ends with \"]\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      payroll::ParseCompanyList(c.text);
      // Reached only when nothing was thrown. An exception of another type is not caught here and
      // fails the test as well.
      ADD_FAILURE() << "accepted";
    } catch (const payroll::ECompanyListError& e) {
      EXPECT_EQ(e.Message(), c.error);
    }
  }
  // A list file that does not exist counts as an empty list, not as an error.
  EXPECT_TRUE(payroll::LoadCompanyList("/nonexistent/Companies.ini").empty());
}

}  // namespace payroll_tables_module_test
