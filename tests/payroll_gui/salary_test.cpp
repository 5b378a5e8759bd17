// The salary form and its satellites over a company's tables, made as the
// program makes its forms and driven through the script surface: the tax
// type copied to the following months, the additions that follow the bonus
// choice, the holiday month, locked months, the warning line, the personal
// data's checks; the bonus choice, last year's gross and the ITS help on
// their own; and the grabs of the seven forms.
#include "framework/vxUtils.h"
#include "payroll/data/company_list.h"
#include "payroll/data/table_source.h"
#include "payroll/gui/DSalBrws.h"
#include "payroll/gui/ESalary.h"
#include "payroll/gui/ESalaryDialogs.h"
#include "payroll/gui/payroll_program.h"
#include "server/server_session.h"
#include "startup/engine_startup.h"
#include "tests/framework_gui/qt_app.h"
#include "tests/payroll_gui/payroll_folders.h"
#include "tests/payroll_gui/payroll_forms.h"
#include <QtCore/QTimer>
#include <QtWidgets/QApplication>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLayout>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTableWidget>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// March open, January and February locked; 001 permanent with bonus 12
// (kind 1) and 14 (kind 2), her July the holiday month under the holiday
// formula; 002 an expatriate.
const char kSalaryFixture[] =
    "company.SocSecTot=22\ncompany.SocContrib=3.6\ncompany.LogTax=1\ncompany.CurrentMonth=3\ncompany.LockedUntil=2\n"
    "company.PaymentDate=25\ncompany.RoundNet=5\ncompany.OverHour1=1.1\ncompany.OverHour2=1.35\n"
    "company.OverHour3=1.5\ncompany.OverHour4=2\ncompany.UseHolidayFormula=1\n"
    "company.AdminUserName=quorv\ncompany.AdminUserPwd=quorv\ncompany.CashAccount=5711\n"
    "company.SocSecAccountNo=4311\ncompany.TaxAccountNo=4471\ncompany.LogTaxAccountNo=4472\n"
    "worker.001.FamilyName=DIALLO\nworker.001.ForeName=Awa\nworker.001.StartedDate=2018-03-15\n"
    "worker.001.Permanent=1\nworker.001.Bonuses[1]=12\nworker.001.Bonuses[2]=14\n"
    "worker.001.LastHolidayMonth=7\nworker.001.LastHolidayYear=2023\nworker.001.ThisHolidayMonth=7\n"
    "worker.002.FamilyName=KEITA\nworker.002.ForeName=Moussa\nworker.002.NoSocSec=1\n"
    "worker.002.StartedDate=2023-01-02\nworker.002.Permanent=1\n"
    "bonus.12.Name=Transport\nbonus.12.BonusType=1\nbonus.12.Sum=5000\n"
    "bonus.14.Name=Logement\nbonus.14.BonusType=2\nbonus.14.SocSec=1\nbonus.14.Sum=12500\n";

// Every Run starts with these steps, so they must agree with what Start writes: the company,
// office and year choices come from Companies.ini, and the login is the fixture's
// company.AdminUserName and company.AdminUserPwd. They end on frmSalaryBrowse, where a test's own
// steps take over.
const char kSalaryLogin[] =
    "choose cmbCompany \"ABC SARL (ABC)\"\nchoose cmbOffice Bamako\nchoose cmbYear 2024\nclick btnBrowse\n"
    "window frmWrenLogin\ntype edUsername quorv\ntype edPassword quorv\nclick btnLogin\nwindow frmSalaryBrowse\n";

// SetUp makes just the application and the folders. A test calls Start itself, because the tables
// depend on the extra fixture lines it passes, then drives the forms through Run and checks the
// outcome in the tables through Stored.
class SalaryForm : public ::testing::Test {
 protected:
  void SetUp() override {
    guitest::App();
    // Holds the configuration, the fixture text and the data folder; TearDown removes it whole.
    root_ = guitest::MakePayrollFolders("payroll_salary");
  }
  // The forms over fresh tables made from the fixture and `extra` lines.
  void Start(const std::string& extra = "") {
    // The section name and Name give the choice "ABC SARL (ABC)" that the login script looks for.
    // Renaming the company, its first office or its first year here breaks the login of every test
    // that uses Run.
    std::ofstream(root_ / "config/Wrenware/Companies.ini")
        << "[ABC]\nName=ABC SARL\nOffices=Bamako;Kayes\nYears=2024;2025\nDims=2\nDim0=Dept\nDim1=Projet\n"
           "Dim1Text=1\nOvertime=1\n";
    // The extra lines come after the fixed ones, so a test can add months to 002 or a whole new
    // worker 003 without touching the shared text.
    std::string fixture = kSalaryFixture + extra;
    // Last year's gross: 1 000 francs an hour in every month.
    for (int m = 1; m <= 12; ++m) fixture += "worker.001.BrutSalaryLastYear[" + std::to_string(m) + "]=173330\n";
    // The temporary stream is closed at the end of this statement, so the fixture is complete on
    // disk before CreateCompanyTables is given its path.
    std::ofstream(root_ / "abc.fix") << fixture;
    // A test may call Start more than once, as the warning line's test does for each case.
    // Emptying the data folder keeps one case's saved workers out of the next.
    fs::remove_all(root_ / "data");
    fs::create_directories(root_ / "data");
    // On failure this returns from Start before the engine and the forms are made, so forms_ then
    // holds nothing for Salary or Stored to use.
    ASSERT_EQ(guitest::CreateCompanyTables(root_ / "data", root_ / "abc.fix"), 0);
    startup_ = std::make_unique<qr::EngineStartup>();
    forms_ = guitest::StartForms((root_ / "data").string());
  }
  // Undoes Start in the opposite order: the forms go while the engine is still up. TearDown calls
  // it again after a test that has already stopped by itself, so both steps must bear being
  // repeated.
  void Stop() {
    guitest::StopForms(forms_);
    startup_.reset();
  }
  void TearDown() override {
    // The forms work on tables inside root_, so they are stopped before the folder is removed.
    Stop();
    fs::remove_all(root_);
  }
  // Goes through the company choice and the login first, so it fits once after each Start. Steps
  // that continue in a form already open go straight to guitest::RunScript.
  guitest::ScriptRun Run(const QString& steps) {
    return guitest::RunScript(QString::fromUtf8(kSalaryLogin) + steps);
  }
  // Needs a Start before it, and the reference must not be kept past Stop, which takes the forms
  // down.
  payroll::TfrmEditSalary& Salary() { return *forms_->browse->SalaryForm; }
  // The stored worker-year record of a worker.
  payroll::WorkerYear Stored(const std::string& ref) {
    // Reads the table itself and not the form's fields, so a check made through it proves that the
    // value was saved. The month arrays of the result count from 0: index 2 is March, although the
    // fixture writes March as [3].
    for (const payroll::Record& r : payroll::ReadTableRecords(*forms_->data.tblWorker, payroll::WorkerTable()))
      if (r.GetString("Ref") == ref) return payroll::LoadWorkerYear(r);
    // Marks the test as failed but lets it go on with a blank record, so the checks after it may
    // fail too; this message is the one to read first.
    ADD_FAILURE() << "no worker " << ref;
    return {};
  }

  // Members are destroyed in reverse order of declaration, so forms_ goes before startup_, the
  // same order as in Stop.
  fs::path root_;
  std::unique_ptr<qr::EngineStartup> startup_;
  std::unique_ptr<payroll::PayrollForms> forms_;
};

// The script runs once; its transcript explains a failure.
#define EXPECT_SALARY_SCRIPT(script)                                                  \
  do {                                                                               \
    const guitest::ScriptRun salaryRun = (script);                                   \
    EXPECT_TRUE(salaryRun.Ok) << salaryRun.Transcript.join(QLatin1Char('\n')).toStdString(); \
  } while (false)

// Both workers start with tax type 0 in all months. For 001 the answer yes carries type 1 from
// March to December and leaves the locked January and February at 0; for 002 the answer no leaves
// type 2 in March alone.
TEST_F(SalaryForm, TheTaxTypeChosenInMarchGoesToTheFollowingMonthsOnYesOnly) {
  Start();
  EXPECT_SALARY_SCRIPT(Run(QStringLiteral(
      "key F3\nwindow frmEditSalary\n"
      "choose cmbTaxType \"Expatrié taxable au Mali\"\n"
      "dialog confirm \"Voulez-vous copier ce nouveau valeur aux mois suivants?\" -> yes\n"
      "key Ctrl+Return\nwindow frmSalaryBrowse\n"
      // 002: No keeps the choice in March alone.
      "choose GRDSalary 002\nkey F3\nwindow frmEditSalary\n"
      "choose cmbTaxType \"Expatrié taxable à la patrie\"\n"
      "dialog confirm \"Voulez-vous copier ce nouveau valeur aux mois suivants?\" -> no\n"
      // F6 is CalcNet, an expatriate's: a net of 0 needs a gross of 0.
      "key F6\ndialog confirm \"Le salaire brut, à partir d'un net de 0\\rest calculé à la somme de 0\\r...\" -> no\n"
      "key Ctrl+Return\nwindow frmSalaryBrowse\n")));
  const payroll::WorkerYear awa = Stored("001"), moussa = Stored("002");
  // The loop counts months from 1 for the failure message, hence the m - 1 in the index.
  for (int m = 1; m <= 12; ++m) {
    EXPECT_EQ(awa.TaxType[m - 1], m >= 3 ? 1 : 0) << m;
    EXPECT_EQ(moussa.TaxType[m - 1], m == 3 ? 2 : 0) << m;
  }
}

// Bonus 12 is of kind 1 and its 5 000 goes to edAddSal; bonus 14 is of kind 2 and its 12 500 goes
// to edAddSalSoc. Both stay at their stored 0 until a base salary is there. Typing the advances
// afterwards checks that leaving another field gives the same sums and does not add them twice.
TEST_F(SalaryForm, WithABaseSalaryTheAdditionsAreTheBonusSumsAfterEveryExit) {
  Start();
  EXPECT_SALARY_SCRIPT(Run(QStringLiteral(
      "key F3\nwindow frmEditSalary\n"
      // Without a base salary the additions stay as stored.
      "expect edAddSal text 0\n"
      "type edBaseSalary 100000\nexpect edAddSal text \"5 000\"\nexpect edAddSalSoc text \"12 500\"\n"
      "expect edBrutSalary text \"118 500\"\n"
      "type edAdvances 2000\nexpect edAddSal text \"5 000\"\nexpect edReceived text ...\n"
      "expect edAddSalSoc enabled 0\nexpect lblWarning text \"\"\n"
      // The bonus choice: only 14 stays, the sums follow at once.
      "click btnBonuses\nwindow frmSetBonus\nexpect lblSum1 text \"5 000\"\nexpect lblSum2 text \"12 500\"\n"
      "check clbBonus \"12    Transport ; 5 000\" off\nexpect lblSum1 text 0\nclick btnOK\n"
      "window frmEditSalary\nexpect edAddSal text 0\nexpect edAddSalSoc text \"12 500\"\n"
      "key Ctrl+Return\nwindow frmSalaryBrowse\n")));
  const payroll::WorkerYear awa = Stored("001");
  EXPECT_EQ(awa.BaseSalary[2], 100000);
  EXPECT_EQ(awa.AddSal[2], 0);
  EXPECT_EQ(awa.AddSalSoc[2], 12500);
  EXPECT_EQ(awa.Advances[2], 2000);
  // With 12 unticked, 14 moves from the second slot to the first and the freed slot becomes 0: the
  // stored choice has no gaps.
  EXPECT_EQ(awa.Bonuses[0], 14);
  EXPECT_EQ(awa.Bonuses[1], 0);
}

// The exact rate is the base over 173.33 hours: 100 000 / 173.33 = 576.9, shown as 577. Ten hours
// at the fixture's factor 1.1 give 577 x 10 x 1.1 = 6 347, and 1.5 hours at factor 2 give 1 731.
// Their total of 8 078 raises the gross from 118 500 to 126 578. Hours are typed with a decimal
// comma.
TEST_F(SalaryForm, OvertimeNeedsAnHourlyRateAndAddsItsAmountsToTheGross) {
  Start();
  EXPECT_SALARY_SCRIPT(Run(QStringLiteral(
      "key F3\nwindow frmEditSalary\ntype edBaseSalary 100000\nexpect edExactHourFee text 577\n"
      "click btnOverHours\ndialog error \"Il faut enregistrer un taux par heure d'abord.\"\n"
      // The exact rate taken as the hourly rate: the overtime window opens.
      "click btnCopyHourFee\nexpect btnCopyHourFee enabled 0\nclick btnOverHours\nwindow frmEdOverHours\n"
      "expect frmEdOverHours title \"DIALLO, Awa - Mars\"\nexpect lblOHCat1 text \"Heures à 110% =\"\n"
      "type edOHours1 10\nexpect lblOHAmount1 text \"6 347\"\ntype edOHours4 1,5\nexpect lblOHAmount4 text \"1 731\"\n"
      "expect edTotal text \"8 078\"\nclick btnClose\nwindow frmEditSalary\n"
      "expect edOverSum text \"8 078\"\nexpect edBrutSalary text \"126 578\"\n"
      "key Ctrl+Return\nwindow frmSalaryBrowse\n")));
  const payroll::WorkerYear awa = Stored("001");
  EXPECT_EQ(awa.HourlyFee[2], 577);
  // The first index is the month and the second the overtime category, both from 0, so [2][3] is
  // March's fourth category, typed in edOHours4.
  EXPECT_EQ(awa.OverHours[2][0], 10);
  EXPECT_EQ(awa.OverHours[2][3], 1.5);
}

// Copying the month fills the fields and turns the month's name to capitals, AVRIL; the name
// returns to its usual form once a field has been left and the values are stored. The extra lines
// give 002 a March to copy from.
TEST_F(SalaryForm, ThePreviousMonthsValuesBecomeThisMonthsWhenAFieldIsLeft) {
  Start("worker.002.BaseSalary[3]=300000\nworker.002.TaxCat[3]=5\nworker.002.Advances[3]=1000\n");
  EXPECT_SALARY_SCRIPT(Run(QStringLiteral(
      "choose cmbMonths Avril\nchoose GRDSalary 002\nkey F3\nwindow frmEditSalary\n"
      "expect edBaseSalary text 0\nclick btnCopyMonth\nexpect lblMonth text \"Salarié AVRIL\"\n"
      "expect edBaseSalary text \"300 000\"\nexpect edTaxCat text 5\n"
      // Leaving a field unchanged stores them all into April.
      "type edReimburse1 0\nexpect lblMonth text \"Salarié Avril\"\nexpect edBaseSalary text \"300 000\"\n"
      "type edReimburse2 0\nkey Ctrl+Return\nwindow frmSalaryBrowse\n")));
  const payroll::WorkerYear moussa = Stored("002");
  EXPECT_EQ(moussa.BaseSalary[3], 300000);
  EXPECT_EQ(moussa.TaxCat[3], 5);
  EXPECT_EQ(moussa.Advances[3], 1000);
  // March, the source of the copy, must keep its own values.
  EXPECT_EQ(moussa.BaseSalary[2], 300000);
  // No fixture line gives a net salary, so a figure above 0 shows that April was calculated and
  // not just copied.
  EXPECT_GT(moussa.NetSalary[3], 0);
}

// The copy question comes before the conversion, so a wrong account is asked about first and
// refused afterwards. The wrong text stays in the field, and Ctrl+Return meets the same error and
// keeps the window open until the account is corrected.
TEST_F(SalaryForm, AWrongAccountStopsTheStoringAndTheSaveEveryTime) {
  Start();
  EXPECT_SALARY_SCRIPT(Run(QStringLiteral(
      "key F3\nwindow frmEditSalary\ntype edSalaryAccount 66x2\n"
      "dialog confirm \"Voulez-vous copier ce nouveau valeur aux mois suivants?\" -> no\n"
      "dialog error \"Erreur de conversion de numero!\"\nexpect edSalaryAccount text 66x2\n"
      "key Ctrl+Return\ndialog error \"Erreur de conversion de numero!\"\nwindow frmEditSalary\n"
      "type edSalaryAccount *6622\n"
      "dialog confirm \"Voulez-vous copier ce nouveau valeur aux mois suivants?\" -> no\n"
      "expect edSalaryAccount text *6622\nkey Ctrl+Return\nwindow frmSalaryBrowse\n")));
  const payroll::WorkerYear awa = Stored("001");
  // A leading star is stored as a negative account number: *6622 becomes -6622.
  EXPECT_EQ(awa.SalaryAccount[2], -6622);
  // The answer was no, so April still has no account. An account that was not filled in reads as
  // kEmptyNumber, not as 0.
  EXPECT_EQ(awa.SalaryAccount[3], payroll::kEmptyNumber);
}

// The amount is 2.5 days x 11 months = 27.5 days at 4 000 francs, which makes 110 000. Moving on
// to August must bring back the ordinary caption and an editable base, so the holiday state
// belongs to the month shown and not to the worker.
TEST_F(SalaryForm, TheHolidayMonthShowsTheAllowanceInADisabledBase) {
  Start();
  EXPECT_SALARY_SCRIPT(Run(QStringLiteral(
      "choose cmbMonths Juillet\nkey F3\nwindow frmEditSalary\n"
      // Six months of this year (none paid) and six of last year at
      // 173 330: 4 000 a day, 2.5 days for each of 11 months.
      "expect lblBaseSalary text \"Indemnité de congé\"\nexpect edBaseSalary text \"110 000\"\n"
      "expect edBaseSalary enabled 0\nexpect edAnciennity enabled 0\nexpect pnlHoliday visible 1\n"
      "key Shift+PgUp\nexpect lblMonth text \"Salarié Août\"\nexpect lblBaseSalary text \"Salaire de base\"\n"
      "expect edBaseSalary enabled 1\nexpect pnlHoliday visible 0\n")));
}

// The fixture locks the months up to February. Shift+PgDown goes back a month and Shift+PgUp goes
// forward, so the script closes the fields and opens them again within one visit. F3 opens the
// form for editing, Return for viewing, where even the open March stays disabled.
TEST_F(SalaryForm, LockedMonthsAreShownButNotEditable) {
  Start();
  EXPECT_SALARY_SCRIPT(Run(QStringLiteral(
      "key F3\nwindow frmEditSalary\nexpect lblName text \"Permanent 001 -> DIALLO, Awa\"\n"
      "expect btnTemp text \"Changer au Temporaire\"\n"
      "key Shift+PgDown\nexpect lblMonth text \"Salarié Février\"\n"
      "expect edBaseSalary enabled 0\nexpect edSalaryAccount enabled 0\nexpect btnBonuses enabled 0\n"
      "expect BitBtn2 enabled 0\nexpect btnTemp enabled 0\n"
      "key Shift+PgUp\nexpect lblMonth text \"Salarié Mars\"\nexpect edBaseSalary enabled 1\n"
      "expect BitBtn2 enabled 1\nexpect btnTemp enabled 1\n"
      // Nothing typed: leaving asks nothing.
      "key Escape\nwindow frmSalaryBrowse\n"
      // Viewing keeps every month closed.
      "key Return\nwindow frmEditSalary\nexpect edBaseSalary enabled 0\nexpect BitBtn2 enabled 0\n")));
}

// Two independent switches decide the text: the company's NonStdAnciennity for the seniority and
// the worker's ManBonuses for the additions. The four cases are their four combinations; 002 has
// no manual bonuses and 003 has.
TEST_F(SalaryForm, TheWarningLineNamesWhatIsEnteredByHand) {
  const struct {
    const char* company;
    const char* ref;
    const char* text;
  } cases[] = {
      {"", "002", ""},
      {"", "003", " ATTENTION! Primes MANUELS!! "},
      {"company.NonStdAnciennity=1\n", "002", " ATTENTION! Ancienneté MANUELS!! "},
      {"company.NonStdAnciennity=1\n", "003", " ATTENTION! Ancienneté et Primes MANUELS!! "},
  };
  for (const auto& c : cases) {
    // Worker 003 is written in every case, also where 002 is the one chosen, so the cases differ
    // only in the company line and the choice.
    Start(std::string(c.company) +
          "worker.003.FamilyName=COULIBALY\nworker.003.Permanent=1\nworker.003.ManBonuses=1\n");
    const auto run = Run(QStringLiteral("choose GRDSalary %1\nkey F3\nwindow frmEditSalary\n"
                                        "expect lblWarning text \"%2\"\n")
                             .arg(QString::fromUtf8(c.ref), QString::fromUtf8(c.text)));
    EXPECT_SALARY_SCRIPT(run);
    // The manual amounts are the ones the user may type.
    const bool seniority = std::string(c.company).find("NonStdAnciennity") != std::string::npos;
    // Follows from the fixture line above, which gives ManBonuses to 003 alone.
    const bool bonuses = std::string(c.ref) == "003";
    // Read while the form is still open on the worker, therefore before Stop.
    EXPECT_EQ(Salary().edAnciennity->isEnabled(), seniority) << c.text;
    EXPECT_EQ(Salary().edAddSalSoc->isEnabled(), bonuses) << c.text;
    // The next round's Start clears the data folder, so the forms over these tables must be gone
    // by then.
    Stop();
  }
}

// btnClose and Escape run the same checks, and a refusal leaves the window open. A reference of
// blanks counts as none, and 002 is refused because another worker has it, while 001 passes as her
// own. Ticking ckManBonuses opens edAddSalSoc as soon as the salary form is back.
TEST_F(SalaryForm, ThePersonalDataNeedAFamilyNameAndAReferenceHoweverTheyClose) {
  Start();
  EXPECT_SALARY_SCRIPT(Run(QStringLiteral(
      "key F3\nwindow frmEditSalary\nclick btnPersonalDat\nwindow frmEditPerson\n"
      "type edFamilyName \"\"\nclick btnClose\n"
      "dialog error \"Il faut registrer le nom de famille et le prenom!\"\nwindow frmEditPerson\n"
      "type edFamilyName DIALLO\ntype edRef \"  \"\nkey Escape\n"
      "dialog error \"Il faut donner une code de reference!\"\nwindow frmEditPerson\n"
      "type edRef 002\nkey Escape\ndialog error \"Cette reference est déjà utilisée!\"\n"
      // The reference it had is no other worker's.
      "type edRef 001\ntype edForeName Aminata\ncheck ckManBonuses on\nclick btnClose\nwindow frmEditSalary\n"
      "expect lblName text \"Permanent 001 -> DIALLO, Aminata\"\nexpect edAddSalSoc enabled 1\n"
      "key Ctrl+Return\nwindow frmSalaryBrowse\n")));
  EXPECT_TRUE(Stored("001").ManBonuses);
}

// Last year's gross is entered two dialogs deep, but it reaches the table with the salary form's
// own save. Changing the advances as well checks that neither change overwrites the other.
TEST_F(SalaryForm, LastYearsGrossEnteredInThePersonalDataIsSavedWithTheWorker) {
  Start();
  EXPECT_SALARY_SCRIPT(Run(QStringLiteral("key F3\nwindow frmEditSalary\nexpect btnCalcNet enabled 0\n")));
  payroll::TfrmEditSalary& salary = Salary();
  // Called directly because the personal data window is not opened by the script here.
  salary.PersonForm->FormShow();
  payroll::TfrmBrutSalLastYear* form = salary.PersonForm->BrutSalForm;
  // Must be set before the click below: the timer fires from the event loop that runs while the
  // gross window is open, then fills January's amount and presses Save. With the form as its
  // context, the timer is dropped if the form is destroyed.
  QTimer::singleShot(0, form, [form] {
    form->lstBrutSalLY->item(0, 1)->setText(QStringLiteral("99 000"));
    form->btnSave->click();
  });
  salary.PersonForm->btnBrutSalClick();
  // A month changed too: the year written back holds the new amounts.
  EXPECT_SALARY_SCRIPT(
      guitest::RunScript(QStringLiteral("type edAdvances 500\nkey Ctrl+Return\nwindow frmSalaryBrowse\n")));
  const payroll::WorkerYear awa = Stored("001");
  EXPECT_EQ(awa.Advances[2], 500);
  EXPECT_EQ(awa.BrutSalaryLastYear[0], 99000);
  EXPECT_EQ(awa.BrutSalaryLastYear[1], 173330);
  // The fixture gave July 173 330 like the other months. Her last holiday was July 2023, so saving
  // the window turns that row into 0.
  EXPECT_EQ(awa.BrutSalaryLastYear[6], 0);  // last year's holiday month
}

// Return and Tab walk the entries in the order the form has always made
// them: the year's entries from the field table with the form's own (the
// day and hour totals, the contract salary, the salary's share) in place.
TEST_F(SalaryForm, ReturnWalksTheEntriesInTheFormsOrder) {
  Start();
  EXPECT_SALARY_SCRIPT(Run(QStringLiteral("key F3\nwindow frmEditSalary\n")));
  payroll::TfrmEditSalary& salary = Salary();
  QStringList walked;
  // The focus chain is a ring, so the walk ends when it is back at the form itself. The test on
  // window() leaves out line edits that belong to another window.
  for (QWidget* w = salary.nextInFocusChain(); w != &salary; w = w->nextInFocusChain())
    if (qobject_cast<QLineEdit*>(w) && w->window() == &salary) walked << w->objectName();
  // Compared as one string, so that a failure prints the whole order and shows which entry moved.
  EXPECT_EQ(walked.join(QLatin1Char(' ')).toStdString(),
            "edBaseSalary edAnciennity edDays edDailyFee edDaysTotal edHours edHourlyFee edHoursTotal edHoursWeek "
            "edContractSalary edAddSal edAddSalSoc edAddSalTaxSoc edIndSalTax edIndSalSocSec edTaxCat edAdvances "
            "edReimburse1 edReimburse2 edBrutSalary edTaxBase edTax edSocSecContribSum edNetSalary edRoundSum "
            "edReceived edRealCost edLogTax edExactHourFee edOverSum edSalaryAccount edContribAccount "
            "edContrib2Account edOwnAccount edSalaryDim0 edContribDim0 edContrib2Dim0 edSalaryDim1 edContribDim1 "
            "edContrib2Dim1 edSalaryDim2 edContribDim2 edContrib2Dim2 edSalaryDim3 edContribDim3 edContrib2Dim3 "
            "edContribPerC edContrib2PerC edSalaryPerC");
}

// F4 opens the personal data at once for a new worker, who starts as a temporary one. F2 saves 004
// and asks for the next with an empty reference. The grid ends with four rows: 001 and 002 from
// the fixture, then 004 and 005.
TEST_F(SalaryForm, NewWorkersAskForTheirPersonalDataOnceEach) {
  Start();
  EXPECT_SALARY_SCRIPT(Run(QStringLiteral(
      "key F4\nwindow frmEditPerson\ntype edRef 004\ntype edFamilyName SIDIBE\nclick btnClose\n"
      "window frmEditSalary\nexpect lblName text \"Temporaire 004 -> SIDIBE, \"\ntype edBaseSalary 50000\n"
      // F2 saves and starts the next one.
      "key F2\nwindow frmEditPerson\nexpect edRef text \"\"\ntype edRef 005\ntype edFamilyName TOURE\n"
      "click btnClose\nwindow frmEditSalary\nexpect edBaseSalary text 0\nkey Ctrl+Return\nwindow frmSalaryBrowse\n"
      "expect GRDSalary rows 4\n")));
  EXPECT_EQ(Stored("004").BaseSalary[2], 50000);
  // The 50 000 typed for 004 must not linger in the form for 005.
  EXPECT_EQ(Stored("005").BaseSalary[2], 0);
}

// Works on the form alone, without tables. Of the four numbers given, 99 matches no offered bonus
// and is skipped, so Count is 3. The sums at first are 0 for kind 1, 12 500 for kind 2 and 700 +
// 300 = 1 000 for kind 3.
TEST(SalaryDialogs, TheBonusChoiceSumsByKindInTheKindsColours) {
  guitest::App();
  payroll::TfrmSetBonus form(nullptr);
  const std::vector<payroll::BonusChoice> bonuses = {
      {12, "Transport", 5000, 1}, {14, "Logement", 12500, 2}, {15, "Risque", 700, 3}, {16, "Panier", 300, 3}};
  // The slots after the four given ones are 0, which stands for no choice.
  const uint16_t selected[25] = {15, 14, 99, 16};  // 99 is no bonus type any more
  form.Prepare(bonuses, selected);
  EXPECT_EQ(form.lblSum1->text().toStdString(), "0");
  EXPECT_EQ(form.lblSum2->text().toStdString(), "12 500");
  EXPECT_EQ(form.lblSum3->text().toStdString(), "1 000");
  EXPECT_EQ(form.Count, 3);
  EXPECT_EQ(form.clbBonus->item(0)->text().toStdString(), "12    Transport ; 5 000");
  form.clbBonus->item(0)->setCheckState(Qt::Checked);
  // Row 2 is bonus 15, so kind 3 falls from 1 000 to the 300 of bonus 16. The sums follow the tick
  // itself, with no button pressed.
  form.clbBonus->item(2)->setCheckState(Qt::Unchecked);
  EXPECT_EQ(form.lblSum1->text().toStdString(), "5 000");
  EXPECT_EQ(form.lblSum3->text().toStdString(), "300");
  // The choice comes back in the order of the list, not in the order it was given (15, 14, 16),
  // and is closed by a 0.
  const uint16_t now[4] = {12, 14, 16, 0};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(form.Selected[i], now[i]) << i;
  EXPECT_EQ(payroll::BonusKindColour(1), QColor(Qt::red));
  EXPECT_EQ(payroll::BonusKindColour(2), QColor(Qt::blue));
  EXPECT_EQ(payroll::BonusKindColour(3), QColor(Qt::darkGreen));
  EXPECT_EQ(form.lblSum2->palette().color(QPalette::WindowText), QColor(Qt::blue));
}

// Month m starts with m thousand, so a row that is shifted or mixed up shows in its amount.
TEST(SalaryDialogs, LastYearsHolidayMonthReadsCongeAndIsStoredAsZero) {
  guitest::App();
  payroll::TfrmBrutSalLastYear form(nullptr);
  double amounts[12];
  for (int m = 0; m < 12; ++m) amounts[m] = 1000.0 * (m + 1);
  const QString conge = QString::fromUtf8("[Cong\xc3\xa9]");
  // The holiday of 2023 in 2024: July is the holiday row.
  form.Prepare(amounts, 7, 2023, 2024);
  EXPECT_EQ(form.lstBrutSalLY->item(6, 1)->text(), conge);
  EXPECT_FALSE(form.lstBrutSalLY->item(6, 1)->flags() & Qt::ItemIsEditable);
  EXPECT_EQ(form.lstBrutSalLY->item(0, 0)->text().toStdString(), "Janvier");
  EXPECT_EQ(form.lstBrutSalLY->item(11, 1)->text().toStdString(), "12 000");
  form.lstBrutSalLY->item(0, 1)->setText(QStringLiteral("125 000"));
  // A blank cell is stored as 0, while the next one, which is no number, keeps the amount it had,
  // 3 000.
  form.lstBrutSalLY->item(1, 1)->setText(QStringLiteral(" "));
  form.lstBrutSalLY->item(2, 1)->setText(QStringLiteral("douze"));
  form.StoreRows();
  // July is 0 because its row reads as the holiday, although 7 000 was handed in.
  const double expected[12] = {125000, 0, 3000, 4000, 5000, 6000, 0, 8000, 9000, 10000, 11000, 12000};
  for (int m = 0; m < 12; ++m) EXPECT_EQ(form.Amounts[m], expected[m]) << m + 1;
  // Another year's holiday is an ordinary month.
  form.Prepare(amounts, 7, 2022, 2024);
  EXPECT_EQ(form.lstBrutSalLY->item(6, 1)->text().toStdString(), "7 000");
}

// The expected figures follow 2.5% for each child and 10% more for the married: three children and
// married give 7.5 + 10 = 17.5. A given 10 could also mean married without children, but it is
// shown as single with four. The lists reach no further than 25 + 10 = 35, so 40 is shown as 35.
TEST(SalaryDialogs, TheItsHelpShowsAReductionAndProposesOne) {
  guitest::App();
  payroll::TfrmTaxHelp form(nullptr);
  const struct {
    double given;
    const char* status;
    const char* children;
    const char* label;
  } shown[] = {
      {10, "Célibatair(e)", "4", "La réduction d'ITS sera de 10%"},
      {17.5, "Marié(e)", "3", "La réduction d'ITS sera de 17,5%"},
      {0, "Célibatair(e)", "0", "La réduction d'ITS sera de 0%"},
      {40, "Marié(e)", "10 ou plus", "La réduction d'ITS sera de 35%"},
  };
  for (const auto& c : shown) {
    form.Prepare(c.given);
    EXPECT_EQ(form.cmbStatus->currentText().toStdString(), c.status) << c.given;
    EXPECT_EQ(form.cmbChildren->currentText().toStdString(), c.children) << c.given;
    EXPECT_EQ(form.lblResult->text().toStdString(), c.label) << c.given;
  }
  // The other direction: the user picks single and the last entry for children, and the form
  // proposes 10 x 2.5 = 25.
  form.cmbStatus->setCurrentIndex(1);
  form.cmbChildren->setCurrentIndex(10);
  EXPECT_EQ(form.Reduction, 25);
  EXPECT_EQ(form.lblResult->text().toStdString(), "La réduction d'ITS sera de 25%");
}

// The first argument stands for the seniority, the second for the bonuses. The blanks at both ends
// are part of the text, and with nothing manual it is empty, without blanks.
TEST(SalaryDialogs, TheWarningTexts) {
  EXPECT_EQ(payroll::ManualWarningText(false, false), "");
  EXPECT_EQ(payroll::ManualWarningText(true, false), " ATTENTION! Anciennet\xc3\xa9 MANUELS!! ");
  EXPECT_EQ(payroll::ManualWarningText(false, true), " ATTENTION! Primes MANUELS!! ");
  EXPECT_EQ(payroll::ManualWarningText(true, true), " ATTENTION! Anciennet\xc3\xa9 et Primes MANUELS!! ");
}

// In a larger font (the VNC screen's) the long seniority caption must not
// squeeze the amounts beside it to their first digits.
TEST_F(SalaryForm, AmountsShowWholeInALargerFont) {
  // The font belongs to the whole application, so the destructor puts the old one back even when
  // an assertion leaves the test early. It has to be declared before Start, so that the forms are
  // built with the larger font.
  struct AppFont {
    QFont before = QApplication::font();
    AppFont() {
      QFont larger = before;
      larger.setPointSizeF(before.pointSizeF() * 1.4);
      QApplication::setFont(larger);
    }
    ~AppFont() { QApplication::setFont(before); }
  } larger;
  Start();
  EXPECT_SALARY_SCRIPT(Run(QStringLiteral("key F3\nwindow frmEditSalary\ntype edBaseSalary 100000\n")));
  // Carries out any pending layout now; otherwise the widths measured below could be those from
  // before the last change.
  Salary().layout()->activate();
  for (QLineEdit* edit : Salary().findChildren<QLineEdit*>()) {
    // The amounts are the right-aligned fields. Hidden ones are passed over, as their width need
    // not be the one the user would see.
    if (!edit->isVisible() || !(edit->alignment() & Qt::AlignRight)) continue;
    EXPECT_GE(edit->contentsRect().width(), edit->fontMetrics().horizontalAdvance(QStringLiteral("999 999 999")))
        << edit->objectName().toStdString();
  }
}

// Each form is filled with sample values before its picture is taken, apart from the overtime
// window, which is grabbed as it stands. Grabbing does not need the satellites to be opened by the
// script.
TEST_F(SalaryForm, TheFormsAreGrabbed) {
  Start();
  auto grab = [](QWidget* w, const char* name) {
    // A form that has not been shown may not have been laid out yet, so its layout is carried out
    // before the grab.
    if (w->layout()) w->layout()->activate();
    EXPECT_TRUE(guitest::Grab(w, QString::fromLatin1(name))) << name;
  };
  EXPECT_SALARY_SCRIPT(Run(QStringLiteral("key F3\nwindow frmEditSalary\ntype edBaseSalary 100000\n")));
  payroll::TfrmEditSalary& salary = Salary();
  grab(&salary, "frmEditSalary");
  salary.PersonForm->FormShow();
  grab(salary.PersonForm, "frmEditPerson");
  // July is the holiday month of 2023, so the picture includes the holiday row beside ordinary
  // amounts.
  double amounts[12] = {150000, 150000, 150000, 150000, 150000, 150000, 0, 160000, 160000, 160000, 160000, 160000};
  salary.PersonForm->BrutSalForm->Prepare(amounts, 7, 2023, 2024);
  grab(salary.PersonForm->BrutSalForm, "frmBrutSalLastYear");
  const uint16_t selected[25] = {12, 14};
  salary.SetBonusForm->Prepare({{12, "Transport", 5000, 1}, {14, "Logement", 12500, 2}, {15, "Risque", 700, 3}},
                               selected);
  grab(salary.SetBonusForm, "frmSetBonus");
  grab(salary.OverHoursForm, "frmEdOverHours");
  salary.TaxHelpForm->Prepare(17.5);
  grab(salary.TaxHelpForm, "frmTaxHelp");
  // Continues in the open salary form. The change to a temporary worker brings up the panel for
  // hours and days, so the same form is grabbed a second time under another name.
  EXPECT_SALARY_SCRIPT(guitest::RunScript(QStringLiteral(
      "click btnTemp\ndialog confirm \"Voulez-vous changer DIALLO, Awa\\r de Permanent à partir du mois de Mars\" -> yes\n"
      "expect pnlHoursDays visible 1\ntype edDays 20\ntype edDailyFee 4000\n")));
  grab(&salary, "frmEditSalary-Temporaire");
}

}  // namespace
