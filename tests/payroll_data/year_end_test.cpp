/*
 * Tests the closing of a payroll year: locking months, making next year's tables, carrying the
 * data over, and replacing the workers from a legacy file. The carry of one worker is first
 * checked in memory against worked figures. The fixture then opens company ABC for 2024 and runs
 * the steps on its tables, where next year's tables must be made before a transfer. Results are
 * read through separate table components, so the module's own filter and position do not affect
 * them.
 */
#include "payroll/data/year_end.h"
#include "client/qrdb.h"
#include "foundation/datetime.h"
#include "foundation/platform_exceptions.h"
#include "foundation/variant.h"
#include "framework/QRVXTabl.h"
#include "framework/uQuarlDM.h"
#include "framework/vxDBUtil.h"
#include "framework/vxGauge.h"
#include "framework/vxLogin.h"
#include "payroll/core/legacy_import.h"
#include "payroll/core/payroll_data.h"
#include "payroll/core/record_codec.h"
#include "payroll/core/salary.h"
#include "payroll/core/worker_year.h"
#include "payroll/data/company_open.h"
#include "payroll/data/import_apply.h"
#include "payroll/data/payroll_tables.h"
#include "payroll/data/table_source.h"
#include "startup/engine_startup.h"
#include "tests/framework/data_module_world.h"
#include "tests/framework/framework_test_support.h"
#include "tests/payroll/payroll_test_support.h"
#include "tests/payroll_data/company_world.h"
#include <algorithm>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>
#include <gtest/gtest.h>

namespace payroll_year_end_test {

using framework_test::RecordingPrompts;

// The marker of an empty array entry, told apart from a stored 0.
constexpr int32_t kMarker = static_cast<int32_t>(0x80000000u);

// The number is the last month already locked, and both texts name the one after it: 0 gives
// January, 11 gives December. After December no month is left, so 12 and above give an empty
// button text.
TEST(LockTexts, EveryMonthOfTheButtonAndTheQuestion) {
  struct Case {
    int lockedUntil;
    const char* button;  // "" when hidden
    const char* month;   // in the question
  };
  const Case cases[] = {
      {0, "Janvier", "JANVIER"},   {1, "F\xc3\xa9vrier", "F\xc3\x89VRIER"}, {2, "Mars", "MARS"},
      {3, "Avril", "AVRIL"},       {4, "Mai", "MAI"},                      {5, "Juin", "JUIN"},
      {6, "Juillet", "JUILLET"},   {7, "Ao\xc3\xbbt", "AO\xc3\x9bT"},       {8, "Septembre", "SEPTEMBRE"},
      {9, "Octobre", "OCTOBRE"},   {10, "Novembre", "NOVEMBRE"},           {11, "Decembre", "DECEMBRE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lockedUntil);
    EXPECT_EQ(payroll::LockButtonText(c.lockedUntil), std::string("Boucler definitivement le mois de ") + c.button);
    // The literal is split before "es" because "e" is a hexadecimal digit and would be taken into
    // the escape before it.
    EXPECT_EQ(payroll::LockQuestion(c.lockedUntil),
              std::string("Cliquer sur YES fermera les donn\xc3\xa9" "es\rjusqu'au mois de\r") + c.month +
                  "!\r\rCliquez sur NO si vous ne comprenez pas des \rconsequences de cette action.");
  }
  EXPECT_EQ(payroll::LockButtonText(12), "");
  EXPECT_EQ(payroll::LockButtonText(13), "");
}

// ---------------------------------------------------------------------------
// One worker's year carried over, in memory.

payroll::WorkerYear ComputedYear(double started, const std::vector<std::pair<int, double>>& bases) {
  // Loading an empty record gives the year its starting state, with empty markers in the account
  // and dimension arrays; a bare WorkerYear is not relied on for that.
  payroll::WorkerYear w = payroll::LoadWorkerYear(payroll::Record(payroll::WorkerTable()));
  for (bool& p : w.Permanent) p = true;
  w.StartedDate = started;
  // The pairs count months from 1 and the arrays from 0, so {12, 100000} goes to BaseSalary[11].
  for (const auto& [month, base] : bases) w.BaseSalary[month - 1] = base;
  return w;
}

// Collects errors in place of showing them; the test expects none from either the computing or the
// carry.
class NoPrompts : public payroll::Prompts {
 public:
  void ShowError(const std::string& text) override { shown.push_back(text); }
  std::vector<std::string> shown;
};

// This year's months computed as the salary form computes them.
void ComputeAll(payroll::WorkerYear& w, int year, const payroll::CompanyRates& rates, NoPrompts& prompts) {
  // Seniority comes first in each month because the gross pay contains it: 100000 base and 6000
  // seniority make 106000.
  for (int m = 1; m <= 12; ++m) {
    payroll::ComputeSeniority(w, year, m, rates.PaymentDate, prompts);
    payroll::Recalculate(w, m, rates, payroll::PayPeriod{year, 0});
  }
}

// December's pay becomes next January's and is computed again by next year's rules; February to
// December are emptied, and this year's gross is kept as last year's.
TEST(CarryWorkerYear, JanuaryIsRecomputedInNextYearsState) {
  struct Case {
    const char* name;
    int year;
    double started;
    double januaryBase, decemberBase;
    float hourlyFee;
    float overHours[4];
    double anciennity, overSum, brut, tax, net, realCost;
  };
  // A start on 15 March 2018 makes six full years by January 2025, and the seniority is 6000 on
  // 100000. A start in June 2015 gives only one year by January 2017 and no seniority. In the
  // overtime case 173330 and 12000 make the gross of 185330.
  const Case cases[] = {
      // Seniority of 6 years in January 2025 (5 in January 2024), the 2017 scale.
      {"2024", 2024, qr::EncodeDate(2018, 3, 15), 90000, 100000, 0, {0, 0, 0, 0}, 6000, 0, 106000, 5689, 96495,
       125504},
      // Next year's scale, not this year's: 2016's scale would give another tax.
      {"2016", 2016, qr::EncodeDate(2015, 6, 1), 0, 100000, 0, {0, 0, 0, 0}, 0, 0, 100000, 4876, 91525, 0},
      // Next year's overtime multipliers.
      {"overtime", 2016, 0, 0, 173330, 1000, {0, 0, 4, 3}, 0, 12000, 185330, 20277, 158385, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NoPrompts prompts;
    const payroll::CompanyRates rates = payroll_test::AbcRates();
    payroll::WorkerYear w = ComputedYear(c.started, {{1, c.januaryBase}, {12, c.decemberBase}});
    // Index 11 is December, the month the carry takes as its source. What is set here must turn up
    // in January.
    w.HourlyFee[11] = c.hourlyFee;
    std::memcpy(w.OverHours[11], c.overHours, sizeof c.overHours);
    w.SalaryAccount[11] = 6611;
    w.ContribAccount[11] = 6612;
    w.ContribPerC[11] = 40;
    // Gives May entries other than 0, so that the loop over the later months can show they were
    // emptied.
    w.LogTax[4] = 1060;
    w.ExactHourFee[4] = 577;
    // The year has to be computed before the carry, which takes the twelve gross amounts from it.
    ComputeAll(w, c.year, rates, prompts);
    // A locked year: the carry must not depend on this year's lock.
    const payroll::WorkerYear before = w;
    // The year passed is the one carried into, so tax scale, seniority and overtime are those of
    // c.year + 1.
    payroll::CarryWorkerYear(w, rates, c.year + 1, prompts);
    EXPECT_TRUE(prompts.shown.empty());

    // Compared with the copy, since the carry has overwritten this year's own gross amounts in w.
    for (int m = 0; m < 12; ++m) EXPECT_EQ(w.BrutSalaryLastYear[m], before.BrutSalary[m]) << m + 1;
    EXPECT_EQ(w.BaseSalary[0], c.decemberBase);
    EXPECT_EQ(w.Anciennity[0], c.anciennity);
    EXPECT_EQ(w.OverSum[0], c.overSum);
    EXPECT_EQ(w.BrutSalary[0], c.brut);
    EXPECT_EQ(w.Tax[0], c.tax);
    EXPECT_EQ(w.NetSalary[0], c.net);
    // 0 in the table means that the case gives no figure for the cost, not that it should be 0.
    if (c.realCost) {
      EXPECT_EQ(w.RealCost[0], c.realCost);
    }
    EXPECT_EQ(w.SalaryAccount[0], 6611);
    EXPECT_EQ(w.ContribAccount[0], 6612);
    EXPECT_EQ(w.ContribPerC[0], 40);
    EXPECT_EQ(w.SalaryDim0[0], kMarker);  // December's empty dimension
    EXPECT_EQ(w.HourlyFee[0], c.hourlyFee);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(w.OverHours[0][k], c.overHours[k]);
    // From February on, the amounts are plain zeros. January keeps an empty dimension as the
    // marker, so the two kinds of empty stand side by side in one array.
    for (int m = 1; m < 12; ++m) {
      SCOPED_TRACE(m + 1);
      EXPECT_EQ(w.BaseSalary[m], 0);
      EXPECT_EQ(w.BrutSalary[m], 0);
      EXPECT_EQ(w.NetSalary[m], 0);
      EXPECT_EQ(w.LogTax[m], 0);
      EXPECT_EQ(w.ExactHourFee[m], 0);
      EXPECT_EQ(w.HourlyFee[m], 0);
      EXPECT_EQ(w.SalaryAccount[m], 0);  // the value 0, not the empty marker
      EXPECT_EQ(w.ContribDim1[m], 0);
      EXPECT_EQ(w.ContribPerC[m], 0);
      for (int k = 0; k < 4; ++k) EXPECT_EQ(w.OverHours[m][k], 0);
      // The one rate that is filled in and not emptied. The constant is a float because 3.6 as a
      // double would not compare equal.
      EXPECT_EQ(w.SocSecContribPerC[m], 3.6f);
    }
    EXPECT_TRUE(w.Used);
  }
}

// ---------------------------------------------------------------------------
// On the company's tables.

class QuorvLogin : public vx::LoginDialogDriver {
 public:
  // Logs in as the default administrator at the first press; a refusal cancels the dialog, so an
  // opening fails and does not wait.
  void ShowModal(vx::TfrmWrenLogin& dialog) override {
    dialog.FormShow();
    dialog.edUsername = "quorv";
    dialog.edPassword = "quorv";
    if (!dialog.btnLoginClick()) dialog.btnCancelClick();
  }
};

// Keeps the gauge's lines.
class GaugeRecorder : public vx::ProgressSink {
 public:
  // Installs itself as the progress sink and remembers the one before, which the destructor puts
  // back. Declared as a local, it records from that point to the end of the test.
  GaugeRecorder() : previous_(vx::SetProgressSink(this)) {}
  ~GaugeRecorder() override { vx::SetProgressSink(previous_); }
  void GaugeStart(const std::string& caption) override { lines.push_back("start: " + caption); }
  bool GaugeUpdate(const std::string& text, int position) override {
    // Text and position share one line, so a single comparison covers both.
    lines.push_back(text + " @" + std::to_string(position));
    return false;
  }
  void GaugeEnd() override { lines.push_back("end"); }
  std::vector<std::string> lines;

 private:
  vx::ProgressSink* previous_;
};

// The list decides which year is next: 2025 follows 2024, and nothing follows 2025.
const std::vector<std::string> kYears = {"2024", "2025"};

// Company ABC, office Bamako, 2024, opened by the default administrator
// with the employer's button; its record holds the rates and accounts.
class YearEnd : public ::testing::Test, protected payroll_data_test::CompanyWorld<RecordingPrompts, QuorvLogin> {
 protected:
  YearEnd() : CompanyWorld("qr-ye") {}
  // The login state is cleared first so that the dialog runs. The selection comes next, because
  // the table names are made from it, then the Yes for creating the tables, and the rates last,
  // once there is a record to hold them.
  void SetUp() override {
    vx::Login() = vx::LoginState{};
    session.Selection.Code = "ABC";
    session.Selection.Name = "ABC SARL";
    session.Selection.Office = "Bamako";
    session.Selection.Year = 2024;
    data.OpenYear = 2024;
    prompts.answers = {true};
    ASSERT_TRUE(session.OpenCompany(payroll::kBasicDataTag));
    SetCompany({{"SocSecTot", 22}, {"SocContrib", 3.6}, {"LogTax", 1}, {"OverHour1", 1.1}, {"OverHour2", 1.35},
                {"OverHour3", 1.5}, {"OverHour4", 2}, {"PaymentDate", 25}, {"CashAccount", 5711}});
    prompts.shown.clear();
  }
  // The login state is global and would otherwise reach the next test with a user still in it.
  void TearDown() override { vx::Login() = vx::LoginState{}; }

  // Numbers go in as floats whatever the field's own type; CashAccount and LockedUntil are later
  // read back as integers.
  void SetCompany(const std::vector<std::pair<const char*, double>>& values) {
    data.tblCompany->First();
    data.tblCompany->Edit();
    for (const auto& [field, value] : values) data.tblCompany->FieldByName(field)->SetAsFloat(value);
    data.tblCompany->Post();
  }
  // Appends a whole record through the record codec.
  static void Append(vx::TQRVXTable& t, const payroll::Record& record) {
    // Append starts a new current record, its buffer is then overwritten with the encoded bytes,
    // and Post stores it. The encoding uses this table's own field descriptors, so layout and
    // length match the buffer.
    t.Append();
    uint8_t* buffer = nullptr;
    ASSERT_TRUE(t.GetActiveRecBuf(buffer));
    const std::vector<uint8_t> bytes = payroll::EncodeRecord(*t.EngineFields(), record);
    std::memcpy(buffer, bytes.data(), bytes.size());
    t.Post();
  }
  // Starts from an empty year and sets only December's base salary, the month a transfer takes
  // over into January.
  void AddWorker(const std::string& ref, const std::string& family, double base = 0) {
    payroll::Record r(payroll::WorkerTable());
    payroll::WorkerYear w = payroll::LoadWorkerYear(r);
    w.BaseSalary[11] = base;
    payroll::StoreWorkerYear(w, r);
    r.SetString("Ref", ref);
    r.SetString("FamilyName", family);
    Append(*data.tblWorker, r);
  }
  void AddBonus(int no) {
    payroll::Record r(payroll::BonusTable());
    r.SetInt("No", no);
    Append(*data.tblBonus, r);
  }
  // A table of the folder read whole, workers and bonuses in number order.
  std::vector<payroll::Record> Read(const std::string& name, const payroll::TableDef& layout) {
    // A component of its own for each read, so the filter, index and position of the module's
    // tables are neither used nor disturbed.
    auto* t = qr::create<vx::TQRVXTable>(w.module.get());
    t->SetDatabase(w.dm.qrRemoteDB.get());
    t->SetSession(w.dm.qrRemoteSE.get());
    t->SetTableName(name);
    t->Open();
    // The company table, whose id is P, is read without setting an index; the others are put in
    // number order so that tests can rely on positions.
    if (layout.Id != 'P') t->SetIndexName("idxNo");
    std::vector<payroll::Record> records = payroll::ReadTableRecords(*t, layout);
    t->Close();
    return records;
  }
  static std::vector<std::string> Refs(const std::vector<payroll::Record>& workers) {
    std::vector<std::string> refs;
    for (const payroll::Record& r : workers) refs.push_back(r.GetString("Ref"));
    return refs;
  }
  bool Exists(const std::string& file) const { return std::filesystem::exists(w.folder.Path() + "/" + file); }
  void MakeNextYear() {
    // One Yes for the check of next year's tables and one for creating them.
    prompts.answers = {true, true};
    const payroll::NextYear next = payroll::CreateNextYear(session, data, kYears);
    ASSERT_TRUE(next.Ready);
    prompts.shown.clear();
  }
  bool Transfer(payroll::TransferCounts& counts) {
    return payroll::TransferToNextYear(data, util, session.Selection, counts);
  }
};

// Locks from February to March and from November to December, checking the stored record as well
// as the module's state.
TEST_F(YearEnd, MonthsAreLockedOneAtATimeAndNeverPastDecember) {
  SetCompany({{"LockedUntil", 2}});
  // LockNextMonth works from the state in the module, so the value just written to the table has
  // to be loaded first.
  data.LoadMonthState();
  prompts.answers = {false, true};
  EXPECT_FALSE(payroll::LockNextMonth(data));
  EXPECT_EQ(data.Month.LockedUntil, 2);
  EXPECT_TRUE(payroll::LockNextMonth(data));
  EXPECT_EQ(data.Month.LockedUntil, 3);
  EXPECT_EQ(prompts.shown.size(), 2u);
  // The question is built from the state before the lock: with February locked it asks about
  // March.
  EXPECT_EQ(prompts.shown[1], "confirm: " + payroll::LockQuestion(2));
  // A fresh read of the table, which shows that the lock was stored and not just kept in memory.
  payroll::TableSource stored(data, session.Selection);
  EXPECT_EQ(stored.Company().GetInt("LockedUntil"), 3);

  SetCompany({{"LockedUntil", 11}});
  data.LoadMonthState();
  prompts.shown.clear();
  // One answer more than needed: the second call returns false without asking, so the other Yes
  // stays unused.
  prompts.answers = {true, true};
  EXPECT_TRUE(payroll::LockNextMonth(data));
  EXPECT_EQ(data.Month.LockedUntil, 12);
  EXPECT_EQ(payroll::LockButtonText(data.Month.LockedUntil), "");
  EXPECT_FALSE(payroll::LockNextMonth(data));
  EXPECT_EQ(prompts.shown.size(), 1u);  // nothing asked with December locked
  EXPECT_EQ(payroll::TableSource(data, session.Selection).Company().GetInt("LockedUntil"), 12);
}

// Making next year's tables means opening them for a while, so the test also checks that session,
// tables and month state are back on 2024 afterwards.
TEST_F(YearEnd, NextYearsTablesAreMadeAfterTheQuestionsAndThisYearStaysOpen) {
  // The last year of the list: no next year, nothing made.
  session.Selection.Year = 2025;
  EXPECT_FALSE(payroll::CreateNextYear(session, data, kYears).Ready);
  EXPECT_EQ(prompts.shown, std::vector<std::string>{"error: The year list has no year after 2025."});
  session.Selection.Year = 2024;
  // Checks both years that a wrong step could have made: 2025 itself and the 2026 missing from the
  // list.
  EXPECT_FALSE(Exists("ABCS025P.qr1") || Exists("ABCS026P.qr1"));

  // No to the first question, then No to the creation question.
  for (const std::deque<bool>& answers : {std::deque<bool>{false}, std::deque<bool>{true, false}}) {
    prompts.shown.clear();
    prompts.answers = answers;
    EXPECT_FALSE(payroll::CreateNextYear(session, data, kYears).Ready);
    // As many messages as answers: a No ends the matter at once, with neither a further question
    // nor a closing message.
    EXPECT_EQ(prompts.shown.size(), answers.size());
    EXPECT_FALSE(Exists("ABCS025P.qr1"));
  }

  SetCompany({{"LockedUntil", 4}});
  data.LoadMonthState();
  data.Month.CurrentMonth = 5;  // shown by the module, not yet stored
  prompts.shown.clear();
  prompts.answers = {true, true};
  const payroll::NextYear next = payroll::CreateNextYear(session, data, kYears);
  EXPECT_TRUE(next.Ready);
  EXPECT_EQ(next.Prefix, "ABCS025");
  // The four tables of a company, whose files are looked for by suffix further down.
  EXPECT_EQ(next.Opened, 4);
  // Two questions and the closing information.
  ASSERT_EQ(prompts.shown.size(), 3u);
  EXPECT_EQ(prompts.shown[0],
            "confirm: This application will now check whether\rBamako's Salary tables for the year 2025\rexist or "
            "not.\r\rIf the tables do not already exist, you will be\rprompted if you want to create them.\r\rOK to "
            "proceed?");
  EXPECT_NE(prompts.shown[1].find("Les tableaux de ABC SARL pour l'ann\xc3\xa9" "e 2025 n'existent pas"),
            std::string::npos);
  EXPECT_EQ(prompts.shown[2],
            "info: Bamako's 2025 Salary tables are now ready\rto be updated with Salary data from 2024.\r\rPlease "
            "select desired action.");
  for (const char* id : {"W", "P", "R", "B"}) EXPECT_TRUE(Exists(std::string("ABCS025") + id + ".qr1")) << id;
  // This year again, with the month state the module held.
  EXPECT_EQ(session.Selection.Year, 2024);
  EXPECT_EQ(data.OpenYear, 2024);
  EXPECT_EQ(data.tblCompany->TableName(), "ABCS024P");
  for (vx::TQRVXTable* t : data.Tables()) EXPECT_TRUE(t->Active()) << t->TableName();
  EXPECT_EQ(data.Month.LockedUntil, 4);
  // The stored month was not 5, so this value can only have been kept by the module through the
  // change of year and back.
  EXPECT_EQ(data.Month.CurrentMonth, 5);
  // Next year's new company record has no basic data yet.
  EXPECT_TRUE(Read("ABCS025P", payroll::CompanyTable()).at(0).IsNull("CashAccount"));
}

// The transfer does not create missing tables itself; it refuses and points to the button that
// does.
TEST_F(YearEnd, ATransferBeforeNextYearsTablesExistStopsWithTheMessage) {
  AddWorker("001", "DIALLO", 100000);
  GaugeRecorder gauge;
  payroll::TransferCounts counts;
  EXPECT_FALSE(Transfer(counts));
  EXPECT_EQ(prompts.shown,
            std::vector<std::string>{"error: Some year 2025 tables don't seem to be created.\r\rPlease click the "
                                     "button 'Creation des fichiers de l'ann\xc3\xa9" "e prochaine' before trying "
                                     "again."});
  // The refusal must not leave half of a next year behind, which would later look as if the tables
  // had been made.
  EXPECT_FALSE(Exists("ABCS025W.qr1") || Exists("ABCS025P.qr1"));
  // The gauge is closed on the failing path too.
  EXPECT_EQ(gauge.lines.back(), "end");
}

// Runs three transfers into the same year: into empty tables, again after additions on both sides,
// and with the workers declined. A record already in next year is not copied a second time.
TEST_F(YearEnd, ATransferCarriesTheCompanyTheWorkersAndTheBonusesOnceEach) {
  // Set to 12 so that the reset of all three months in next year's record shows.
  SetCompany({{"LockedUntil", 12}, {"CurrentMonth", 12}, {"LastMonth", 12}});
  data.LoadMonthState();
  // Pads the number to three digits: 9 gives 009 and 10 gives 010.
  for (int i = 1; i <= 12; ++i) AddWorker((i < 10 ? "00" : "0") + std::to_string(i), "W" + std::to_string(i), 1000);
  AddWorker("007", "");  // a second 007 of an imported file
  AddBonus(1);
  AddBonus(2);
  MakeNextYear();

  GaugeRecorder gauge;
  payroll::TransferCounts counts;
  ASSERT_TRUE(Transfer(counts));
  EXPECT_EQ(counts.Company, 1);
  // Thirteen workers stand in the table, but the second 007 is left out and named in the message.
  EXPECT_EQ(counts.Workers, 12);
  EXPECT_EQ(counts.Bonuses, 2);
  ASSERT_EQ(prompts.shown.size(), 1u);
  EXPECT_EQ(prompts.shown[0],
            "info: All SELECTED data has now been copied from\ryear 2024 to 2025.\r\rJanuary salaries next year have "
            "been copied from\rdecember this year to have a point of departure.\r\rSalari\xc3\xa9(s) non "
            "transf\xc3\xa9r\xc3\xa9(s): 007 ");
  // One update for thirteen workers, at the tenth: 10 of 13 is 76.9 percent, cut to 76.
  EXPECT_EQ(gauge.lines, (std::vector<std::string>{"start: Copies all reuseable data from 2024 to 2025",
                                                   "Copying records from Tableau salari\xc3\xa9. record #10 @76", "end"}));
  const payroll::Record company = Read("ABCS025P", payroll::CompanyTable()).at(0);
  // The month state starts over, while the accounts and user names come across unchanged.
  EXPECT_EQ(company.GetInt("LockedUntil"), 0);
  EXPECT_EQ(company.GetInt("LastMonth"), 1);
  EXPECT_EQ(company.GetInt("CurrentMonth"), 1);
  EXPECT_EQ(company.GetInt("CashAccount"), 5711);
  EXPECT_EQ(company.GetString("AdminUserName"), "quorv");
  const std::vector<payroll::Record> workers = Read("ABCS025W", payroll::WorkerTable());
  ASSERT_EQ(workers.size(), 12u);
  const payroll::WorkerYear first = payroll::LoadWorkerYear(workers[0]);
  // December's 1000 has become January's base salary.
  EXPECT_EQ(first.BaseSalary[0], 1000);
  EXPECT_EQ(first.BrutSalaryLastYear[11], 0);  // never computed this year
  EXPECT_EQ(workers[0].GetString("FamilyName"), "W1");

  // A second transfer after next year locked February: every question
  // answered Yes; only the worker and the bonus made since are added,
  // next year's company record is kept.
  session.Selection.Year = 2025;
  // Opens next year itself to change its record. No dialog is needed, since the administrator is
  // still logged in.
  ASSERT_TRUE(session.OpenCompany(payroll::kBasicDataTag));
  SetCompany({{"LockedUntil", 2}});
  data.LoadMonthState();
  // The selection has to go back to 2024 because the transfer takes it as the source year.
  session.Selection.Year = 2024;
  ASSERT_TRUE(session.OpenCompany(payroll::kBasicDataTag));
  AddWorker("013", "NEW");
  AddBonus(3);
  prompts.shown.clear();
  // One Yes for each next-year table that already holds records: company, workers, bonuses.
  prompts.answers = {true, true, true};
  ASSERT_TRUE(Transfer(counts));
  EXPECT_EQ(counts.Company, 0);
  EXPECT_EQ(counts.Workers, 1);
  EXPECT_EQ(counts.Bonuses, 1);
  // Three questions and the closing message. The questions are searched for in the list, so their
  // order is not fixed by this check.
  ASSERT_EQ(prompts.shown.size(), 4u);
  for (const char* table : {"Tableau societ\xc3\xa9", "Tableau salari\xc3\xa9", "Tableau primes"})
    EXPECT_NE(std::find(prompts.shown.begin(), prompts.shown.end(),
                        std::string("confirm: The ") + table +
                            " table contains ALREADY some records!\rDo you still want to overwrite this with data from "
                            "last year?\rNOTE:  Existing records will not be overwritten."),
              prompts.shown.end())
        << table;
  // The workers carried the first time are now reported as not transferred, with number and name;
  // the empty first name leaves the comma before the semicolon.
  EXPECT_NE(prompts.shown[3].find("non transf\xc3\xa9r\xc3\xa9(s): 001 W1, ; 002 W2, ; "), std::string::npos);
  // Still February, as next year set it: a Yes to the question does not overwrite the company
  // record.
  EXPECT_EQ(Read("ABCS025P", payroll::CompanyTable()).at(0).GetInt("LockedUntil"), 2);
  EXPECT_EQ(Refs(Read("ABCS025W", payroll::WorkerTable())).back(), "013");
  EXPECT_EQ(Read("ABCS025R", payroll::BonusTable()).size(), 3u);

  // No to the workers' question adds no worker; the bonuses still go on.
  AddWorker("014", "LATE");
  AddBonus(4);
  prompts.shown.clear();
  // The No is the second answer, which belongs to the workers; a refusal skips that table and not
  // the rest.
  prompts.answers = {true, false, true};
  ASSERT_TRUE(Transfer(counts));
  EXPECT_EQ(counts.Workers, 0);
  EXPECT_EQ(counts.Bonuses, 1);
  // The twelve of the first transfer and 013 of the second; 014 stayed out.
  EXPECT_EQ(Read("ABCS025W", payroll::WorkerTable()).size(), 13u);
}

// ---------------------------------------------------------------------------
// The legacy import applied to the worker table.

std::vector<uint8_t> LegacyRecord(int32_t inUse, const std::string& ref, const std::string& family,
                                  const std::string& birth = "") {
  // A record of fixed size filled with zeros, so a field not written below reads as an empty text.
  std::vector<uint8_t> r(payroll::kLegacyRecordSize, 0);
  // The first four bytes hold a state number: the import takes records with 0 and skips the one
  // with 1.
  std::memcpy(r.data(), &inUse, 4);
  // A text is stored as a length byte followed by its characters, without a check of the room. The
  // number at 4 has five characters at most before it runs into the family name at 10.
  auto put = [&r](size_t at, const std::string& text) {
    r[at] = static_cast<uint8_t>(text.size());
    std::memcpy(r.data() + at + 1, text.data(), text.size());
  };
  put(4, ref);
  put(10, family);
  put(247, birth);
  return r;
}

// A file that cannot be read to its end must leave the table as it was, while a readable one
// replaces every worker, even with none.
TEST_F(YearEnd, AnImportReplacesTheWorkersWholeOrNotAtAll) {
  AddWorker("001", "OLD", 5000);
  AddWorker("002", "OLDER");
  data.ExpatriatesOnly = true;  // the browse form's filter does not hide workers from the import
  data.tblWorker->SetFiltered(true);
  const std::string before = w.folder.Path() + "/before.da9";
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> records;  // after the header
    size_t cut;                                 // bytes of the last record kept (0: whole)
    bool reads;
    std::vector<std::string> refs;
  };
  // The first case comes while 001 and 002 are still there, so it can show them kept. The header
  // alone then empties the table, and the last case fills it again, leaving out 021.
  const Case cases[] = {
      {"a record cut short", {LegacyRecord(0, "010", "A"), LegacyRecord(0, "011", "B")}, 1000, false,
       {"001", "002"}},
      {"header only", {}, 0, true, {}},
      {"letters and dates",
       {LegacyRecord(0, "020", "S{rensen", "1956"), LegacyRecord(1, "021", "SKIPPED"), LegacyRecord(0, "022", "]SE")},
       0, true, {"020", "022"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The header takes the room of one record; here it is all zeros.
    std::vector<uint8_t> bytes(payroll::kLegacyRecordSize, 0);
    for (const std::vector<uint8_t>& r : c.records) bytes.insert(bytes.end(), r.begin(), r.end());
    // Takes the last record off and adds back the bytes to keep: with a cut of 1000, the file ends
    // 1000 bytes into record 011.
    if (c.cut) bytes.resize(bytes.size() - payroll::kLegacyRecordSize + c.cut);
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the import reads it. Each round replaces the file of the one before.
    std::ofstream(before, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                  static_cast<std::streamsize>(bytes.size()));
    const std::vector<payroll::Record> old = Read("ABCS024W", payroll::WorkerTable());
    if (c.reads) {
      // The return value is the number of workers taken over, without the skipped one: 0 for the
      // header alone, 2 for the last case.
      EXPECT_EQ(payroll::ApplyImport(data, before), c.refs.size());
    } else {
      EXPECT_THROW(payroll::ApplyImport(data, before), payroll::ELegacyImportError);
    }
    const std::vector<payroll::Record> now = Read("ABCS024W", payroll::WorkerTable());
    EXPECT_EQ(Refs(now), c.refs);
    if (!c.reads) {
      ASSERT_EQ(now.size(), old.size());
      // The same numbers alone would not prove that nothing changed, so every field of every
      // worker is compared with the copy read before the import.
      for (size_t i = 0; i < now.size(); ++i)
        for (int f = 0; f < static_cast<int>(payroll::WorkerTable().Fields.size()); ++f)
          EXPECT_EQ(now[i].Value(f), old[i].Value(f)) << payroll::WorkerTable().Fields[f].Name;
    }
  }
  const std::vector<payroll::Record> imported = Read("ABCS024W", payroll::WorkerTable());
  // The old file writes national letters with ASCII signs: "{" becomes \xc3\xb8 in UTF-8 and "]"
  // becomes \xc3\x85.
  EXPECT_EQ(payroll::TextOf(imported[0], "FamilyName"), "S\xc3\xb8rensen");
  EXPECT_EQ(payroll::TextOf(imported[1], "FamilyName"), "\xc3\x85SE");
  // A birth date given as a year alone, 1956, is taken as 1 January of that year.
  EXPECT_EQ(imported[0].GetFloat("BirthDate"), qr::EncodeDate(1956, 1, 1));
  float rates[12];
  payroll::ReadRateArray(imported[0], "SocSecContribPerC", rates);
  // The legacy records hold zeros beyond the texts written, so the import itself fills this rate
  // in for all twelve months.
  for (float r : rates) EXPECT_EQ(r, 3.6f);
}

}  // namespace payroll_year_end_test
