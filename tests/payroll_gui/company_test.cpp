// The company form and the import form over a company's tables, made as the
// program makes its forms and driven through the script surface: the
// defaults of empty values, the INPS total, the month lock, next year's
// tables and the transfer through the buttons, the import of a header-only
// and of a cut legacy file, and the grabs of both forms.
#include "framework/vxDBUtil.h"
#include "framework/vxUtils.h"
#include "payroll/data/company_list.h"
#include "payroll/gui/ECompany.h"
#include "payroll/gui/SImport.h"
#include "payroll/gui/number_text.h"
#include "payroll/gui/payroll_program.h"
#include "server/server_session.h"
#include "startup/engine_startup.h"
#include "tests/framework_gui/qt_app.h"
#include "tests/payroll_gui/payroll_folders.h"
#include "tests/payroll_gui/payroll_forms.h"
#include <QtCore/QDir>
#include <QtCore/QTimer>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTabWidget>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// A company whose record holds some rates and lacks others, two workers.
const char kCompanyFixture[] =
    "company.SocSec1=5\ncompany.SocSec3=7\ncompany.SocContrib=3.2\ncompany.OverHour2=1.6\ncompany.CurrentMonth=3\ncompany.LockedUntil=2\n"
    "company.PaymentDate=25\ncompany.RoundNet=5\ncompany.BackupPath=/srv/paie\n"
    "company.AdminUserName=quorv\ncompany.AdminUserPwd=quorv\ncompany.CashAccount=5711\n"
    "company.SocSecAccountNo=4311\ncompany.TaxAccountNo=4471\ncompany.LogTaxAccountNo=4472\n"
    "worker.001.FamilyName=ZOLA\nworker.001.ForeName=Ines\nworker.001.Permanent=1\nworker.001.BaseSalary[12]=90000\n"
    "worker.001.SalaryAccount[12]=6611\nworker.001.OwnAccount=4211\n"
    "worker.002.FamilyName=ABDOU\nworker.002.ForeName=Sali\nworker.002.Permanent=1\n";

// The choice and the login are separate strings because the button clicked between them decides
// which form opens: btnUser for the company form, btnBrowse for the browse form.
const char kCompanyChoice[] = "choose cmbCompany \"ABC SARL (ABC)\"\nchoose cmbOffice Bamako\nchoose cmbYear 2024\n";
// The name and password must equal AdminUserName and AdminUserPwd in kCompanyFixture.
const char kCompanyLogin[] = "window frmWrenLogin\ntype edUsername quorv\ntype edPassword quorv\nclick btnLogin\n";

// Each test works on freshly made tables, so a locked month, a new year or an import that empties
// the workers stays within its own test. Results are checked twice over: on the forms through
// scripts, and in the stored tables through Dump.
class CompanyForms : public ::testing::Test {
 protected:
  void SetUp() override {
    guitest::App();
    root_ = guitest::MakePayrollFolders("payroll_company");
    std::ofstream(root_ / "config/Wrenware/Companies.ini")
        << "[ABC]\nName=ABC SARL\nOffices=Bamako;Kayes\nYears=2024;2025\nDims=2\nDim0=Dept\nDim1=Projet\n";
    std::ofstream(root_ / "abc.fix") << kCompanyFixture;
    // Without tables the forms have nothing to open, so a failure ends SetUp here and the test
    // body is skipped; TearDown still runs.
    ASSERT_EQ(guitest::CreateCompanyTables(root_ / "data", root_ / "abc.fix"), 0);
    startup_ = std::make_unique<qr::EngineStartup>();
    forms_ = guitest::StartForms(Data());
  }
  // The forms stop before the engine, and the folder is removed when both are gone.
  void TearDown() override {
    guitest::StopForms(forms_);
    startup_.reset();
    fs::remove_all(root_);
  }
  std::string Data() const { return (root_ / "data").string(); }
  // The stored lines of payroll-dump for `prefix` that start with `start`.
  std::string Dump(const std::string& prefix, const std::string& start) {
    // payroll-dump is a separate process that reads the tables from disk, so the program's own
    // hold on them is given up first. Tests that use Dump therefore call it after their last form
    // step.
    forms_->dm.CloseDatabase();
    std::string lines;
    // Error output joins the normal output, so with an empty `start` it also appears in the text a
    // failing check prints.
    const std::string command = std::string(QR_QRTOOL) + " payroll-dump " + Data() + " " + prefix + " 2>&1";
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char line[4096];
      // fgets keeps the line end, so each returned line carries its "\n". Tests search with it to
      // pin the whole value: "company.SocSec3=10.5\n" does not match a stored 10.55. The rfind
      // from position 0 is a test for "starts with".
      while (std::fgets(line, sizeof line, pipe))
        if (std::string(line).rfind(start, 0) == 0) lines += line;
      pclose(pipe);
    }
    return lines;
  }
  // Opens the company form (the "&Employeur" button and the login), then the steps.
  guitest::ScriptRun Company(const QString& steps) {
    return guitest::RunScript(QString::fromUtf8(kCompanyChoice) + QStringLiteral("click btnUser\n") +
                              QString::fromUtf8(kCompanyLogin) + QStringLiteral("window frmEditCompany\n") + steps);
  }
  // The same way in as Company, but through btnBrowse, ending on the browse form.
  guitest::ScriptRun Browse(const QString& steps) {
    return guitest::RunScript(QString::fromUtf8(kCompanyChoice) + QStringLiteral("click btnBrowse\n") +
                              QString::fromUtf8(kCompanyLogin) + QStringLiteral("window frmSalaryBrowse\n") + steps);
  }

  fs::path root_;
  std::unique_ptr<qr::EngineStartup> startup_;
  std::unique_ptr<payroll::PayrollForms> forms_;
};

// A script's run, its transcript shown when it failed.
#define EXPECT_COMPANY_SCRIPT(steps)                                                    \
  do {                                                                                  \
    const guitest::ScriptRun run_ = (steps);                                            \
    EXPECT_TRUE(run_.Ok) << run_.Transcript.join(QLatin1Char('\n')).toStdString();     \
  } while (false)

// The fixture holds SocSec1=5 and SocSec3=7 but no SocSec2, so f1 and f3 keep their values while
// f2 takes the default 8. The total of 25,00 includes f3, so raising that from 7 to 10,5 gives
// 28,50. Ctrl+Return stores the form and goes back to the menu.
TEST_F(CompanyForms, DefaultsFillOnlyEmptyValuesAndTheTotalFollowsTheCompanyRates) {
  EXPECT_COMPANY_SCRIPT(Company(QStringLiteral(
      // Stored values stay; the missing ones take the defaults.
      "choose pcPages \"Securité sociale\"\n"
      "expect f1 text 5\nexpect f2 text 8\nexpect f3 text 7\nexpect f6 text 2\nexpect f7 text \"3,2\"\n"
      "expect lblSocSecTot text \"25,00\"\n"
      "choose pcPages Divers\nexpect edOverHour1 text \"1,1\"\nexpect edOverHour2 text \"1,6\"\n"
      "expect edBackupPath text /srv/paie\n"
      // f1 to f6 make the total; the employee rates f7 and f8 do not.
      "choose pcPages \"Securité sociale\"\n"
      "type f3 \"10,5\"\nexpect lblSocSecTot text \"28,50\"\n"
      "type f7 9\ntype f8 4\nexpect lblSocSecTot text \"28,50\"\n"
      "key Ctrl+Return\nwindow frmPayrollMenu\n")));
  // The forms show a decimal comma, the dump a point: 10,5 typed is 10.5 stored.
  const std::string stored = Dump("ABCS024", "company.SocSec");
  EXPECT_NE(stored.find("company.SocSec3=10.5\n"), std::string::npos) << stored;
  EXPECT_NE(stored.find("company.SocSecTot=28.5\n"), std::string::npos) << stored;
  // The fixture never set SocSec2, so this shows that a default seen on the form is stored along
  // with the rest.
  EXPECT_NE(stored.find("company.SocSec2=8\n"), std::string::npos) << stored;
}

// The button offers the month after LockedUntil: 0 gives Janvier, 7 gives month 8, Août, and 11
// gives Decembre. At 12 no month is left and the button is hidden.
TEST_F(CompanyForms, TheLockButtonNamesTheNextMonthAndHidesOnceDecemberIsLocked) {
  // isVisibleTo below also counts the parents between the button and the form, a hidden tab page
  // among them, so the Admin page is opened first.
  EXPECT_COMPANY_SCRIPT(Company(QStringLiteral("choose pcPages Admin\n")));
  payroll::TfrmEditCompany& form = *forms_->company;
  // The accented letters are written as UTF-8 bytes because toStdString returns UTF-8, which makes
  // the comparison independent of the source file's encoding.
  const struct {
    int locked;
    const char* text;  // "" hidden
  } kCases[] = {{0, "Boucler definitivement le mois de Janvier"},
                {1, "Boucler definitivement le mois de F\xc3\xa9vrier"},
                {7, "Boucler definitivement le mois de Ao\xc3\xbbt"},
                {11, "Boucler definitivement le mois de Decembre"},
                {12, ""}};
  for (const auto& c : kCases) {
    forms_->data.Month.LockedUntil = c.locked;
    // The month is set directly in memory, so the button has to be brought up to date by hand
    // before it is checked.
    form.UpdateLockButton();
    EXPECT_EQ(form.btnLockMonth->isVisibleTo(&form), *c.text != 0) << c.locked;
    // An empty text stands for a hidden button, whose caption is of no interest.
    if (*c.text) {
      EXPECT_EQ(form.btnLockMonth->text().toStdString(), c.text) << c.locked;
    }
  }
  // One month a click, in order; No locks nothing.
  forms_->data.Month.LockedUntil = 2;
  // The last case left the button hidden at 12; with 2 it is shown again and offers Mars, which
  // the script can click.
  form.UpdateLockButton();
  // After No the caption still says Mars. After Yes it moves on to Avril, so a further click would
  // lock the next month and not the same one again.
  EXPECT_COMPANY_SCRIPT(guitest::RunScript(QStringLiteral(
      "click btnLockMonth\ndialog confirm \"Cliquer sur YES fermera les données\\rjusqu'au mois de\\rMARS!...\" -> no\n"
      "expect btnLockMonth text \"Boucler definitivement le mois de Mars\"\n"
      "click btnLockMonth\ndialog confirm \"Cliquer sur YES fermera les données\\rjusqu'au mois de\\rMARS!...\" -> yes\n"
      "expect btnLockMonth text \"Boucler definitivement le mois de Avril\"\n"
      "key Ctrl+Return\nwindow frmPayrollMenu\n")));
  // The value is checked in memory here and in the stored record below.
  EXPECT_EQ(forms_->data.Month.LockedUntil, 3);
  EXPECT_EQ(Dump("ABCS024", "company.LockedUntil="), "company.LockedUntil=3\n");
}

// The two buttons depend on each other: btnCopyNames refuses until btnNewYear has made the 2025
// tables. Creating them takes two confirmations and leaves the company form open, while the
// successful copy ends on the menu.
TEST_F(CompanyForms, NextYearIsCreatedAndFilledThroughTheButtons) {
  // Before next year's tables exist, the transfer refuses and changes nothing.
  EXPECT_COMPANY_SCRIPT(Company(QStringLiteral(
      "choose pcPages Admin\nclick btnCopyNames\n"
      "dialog error \"Some year 2025 tables don't seem to be created.\\r\\rPlease click the button 'Creation des "
      "fichiers de l'année prochaine' before trying again.\"\n"
      "window frmEditCompany\n"
      "click btnNewYear\n"
      "dialog confirm \"This application will now check whether\\rBamako's Salary tables for the year 2025...\" -> yes\n"
      "dialog confirm \"Did you select the right company, office and year?...\" -> yes\n"
      "dialog info \"Bamako's 2025 Salary tables are now ready\\rto be updated with Salary data from 2024.\\r\\r"
      "Please select desired action.\"\n"
      "window frmEditCompany\n"
      "click btnCopyNames\n"
      "dialog info \"All SELECTED data has now been copied from\\ryear 2024 to 2025....\"\n"
      "window frmPayrollMenu\n")));
  EXPECT_FALSE(forms_->company->isVisible());
  // This year is open again, next year holds the company and both workers.
  EXPECT_EQ(forms_->data.OpenYear, 2024);
  // Every line starts with the empty string, so this returns the whole dump of next year's tables.
  const std::string next = Dump("ABCS025", "");
  // This year is locked until month 2, but the new year starts with no month locked.
  EXPECT_NE(next.find("company.LockedUntil=0\n"), std::string::npos) << next;
  // The fixture sets only BaseSalary[12]=90000. December's salary becomes the first value of the
  // new year and the other eleven months are 0; the salary account below follows the same rule.
  EXPECT_NE(next.find("worker.001.BaseSalary=90000,0,0,0,0,0,0,0,0,0,0,0\n"), std::string::npos) << next;
  EXPECT_NE(next.find("worker.001.SalaryAccount=6611,0,0,0,0,0,0,0,0,0,0,0\n"), std::string::npos) << next;
  // Worker 002 has no salary at all and must be carried over all the same.
  EXPECT_NE(next.find("worker.002."), std::string::npos) << next;
}

// ChooseColour and ChooseBackupFolder are replaced by functions that record the value they are
// handed, write a choice back through the same reference and return true for an accepted dialog.
// This tests the start value and the stored result without a dialog on screen.
TEST_F(CompanyForms, TheColourAndBackupDialogsStartFromTheStoredValues) {
  EXPECT_COMPANY_SCRIPT(Company(QString()));
  payroll::TfrmEditCompany& form = *forms_->company;
  uint32_t startColour = 0;
  form.ChooseColour = [&](uint32_t& colour) {
    startColour = colour;
    // Read as 0x00BBGGRR this is blue 33, green 66 and red 99.
    colour = 0x00336699;
    return true;
  };
  std::string startFolder;
  form.ChooseBackupFolder = [&](std::string& folder) {
    startFolder = folder;
    folder = "/srv/copies/";
    return true;
  };
  // The stored "A:\\" of older data reads as the user's backup folder.
  form.edBackupPath->setText(QStringLiteral("A:\\"));
  // The text set above exists only in the edit field, so the folder handed to the chooser comes
  // from the form and not from the stored /srv/paie.
  EXPECT_COMPANY_SCRIPT(guitest::RunScript(QStringLiteral("click btnColor\nclick btnBackupPath\n"
                                                          "expect edBackupPath text /srv/copies/\n"
                                                          "key Ctrl+Return\nwindow frmPayrollMenu\n")));
  // An empty StripeColor took the default (0x9DFFFF, stored as 0x00BBGGRR).
  EXPECT_EQ(startColour, 0x9DFFFFu);
  EXPECT_EQ(startFolder, payroll::DefaultBackupFolder());
  // Only the fixed end of the path is checked, as what comes before it depends on the user running
  // the test.
  EXPECT_NE(startFolder.find("/Wrenware/Sauvegardes/"), std::string::npos);
  const std::string stored = Dump("ABCS024", "company.");
  // 3368601 is 0x00336699 in decimal, the colour written back by ChooseColour.
  EXPECT_NE(stored.find("company.StripeColor=3368601\n"), std::string::npos) << stored;
  EXPECT_NE(stored.find("company.BackupPath=/srv/copies/\n"), std::string::npos) << stored;
}

// Plain functions, so no tables or forms are needed. RateText groups thousands and keeps the
// decimals there are, AmountText groups and rounds to a whole number (3.6 gives 4, 1.35 gives 1),
// and TwoDecimalsText shows two decimals without grouping. A tiny negative such as -0.00001 must
// come out as 0 without a minus sign.
TEST(FormNumbers, RatesAmountsAndTwoDecimalsAsTheFormsShowThem) {
  const struct {
    double value;
    const char *rate, *amount, *twoDecimals;
  } kCases[] = {
      // Rates are stored as 4-byte floats: 3.6 comes back as 3.5999999.
      {static_cast<float>(3.6), "3,6", "4", "3,60"},
      {static_cast<float>(1.35), "1,35", "1", "1,35"},
      {2, "2", "2", "2,00"},
      {22, "22", "22", "22,00"},
      {106000, "106 000", "106 000", "106000,00"},
      {-1234567.4, "-1 234 567,4", "-1 234 567", "-1234567,40"},
      {-0.00001, "0", "0", "0,00"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(payroll::RateText(c.value).toStdString(), c.rate) << c.value;
    EXPECT_EQ(payroll::AmountText(c.value).toStdString(), c.amount) << c.value;
    EXPECT_EQ(payroll::TwoDecimalsText(c.value).toStdString(), c.twoDecimals) << c.value;
  }
}

// The header record alone, then `extra` bytes of a record.
void WriteLegacyFile(const fs::path& path, size_t extra) {
  std::ofstream out(path, std::ios::binary);
  // 2520 bytes make up the header record. With `extra` 0 the file is complete but has no workers;
  // with 1000 it ends in the middle of a record. The length comes from the string's size, since
  // its content is zero bytes.
  const std::string header(2520 + extra, '\0');
  out.write(header.data(), static_cast<std::streamsize>(header.size()));
}

// The cut file goes first, while there are still two workers to lose; the header-only file then
// removes them.
TEST_F(CompanyForms, AnImportedHeaderOnlyFileEmptiesTheWorkersAndACutFileChangesNothing) {
  WriteLegacyFile(root_ / "cut.DA9", 1000);
  WriteLegacyFile(root_ / "empty.DA9", 0);
  EXPECT_COMPANY_SCRIPT(Browse(QStringLiteral("expect GRDSalary rows 2\n")));
  // The browse form's import button (kept hidden) opens the form modally.
  auto import = [this](const fs::path& file, const QString& more) {
    // A direct click would not return until the modal form closed. The timer delays it until
    // events are processed, which happens while RunScript is already running and can work the
    // import form.
    QTimer::singleShot(0, forms_->browse->btnImport, &QPushButton::click);
    // %1 is the file and %2 the steps expected between choosing it and returning to the import
    // form: an error dialog for the cut file, nothing for the header-only one. Escape then closes
    // the modal form, so the next call starts from the browse form again.
    return guitest::RunScript(QStringLiteral("window frmImport\nclick Button1\nfile %1\n%2"
                                             "window frmImport\nkey Escape\nwindow frmSalaryBrowse\n")
                                  .arg(QString::fromStdString(file.string()), more));
  };
  EXPECT_COMPANY_SCRIPT(import(root_ / "cut.DA9", QStringLiteral("dialog error \"...\" -> no\n")));
  // The refused import must leave both workers in the grid.
  EXPECT_COMPANY_SCRIPT(guitest::RunScript(QStringLiteral("expect GRDSalary rows 2\n")));
  EXPECT_COMPANY_SCRIPT(import(root_ / "empty.DA9", QString()));
  EXPECT_COMPANY_SCRIPT(guitest::RunScript(QStringLiteral("expect GRDSalary rows 0\n")));
  // The grid could be empty just because of a filter, so the stored tables are asked as well.
  EXPECT_EQ(Dump("ABCS024", "worker."), "");
}

TEST_F(CompanyForms, TheFormsAreGrabbed) {
  EXPECT_COMPANY_SCRIPT(Company(QString()));
  payroll::TfrmEditCompany& form = *forms_->company;
  EXPECT_TRUE(guitest::Grab(&form, QStringLiteral("frmEditCompany")));
  // Page 0 is the grab made above; pages 1 to 4 are saved under the numbers 2 to 5.
  for (int page = 1; page < 5; ++page) {
    form.pcPages->setCurrentIndex(page);
    // The company's name moves onto the page shown.
    EXPECT_TRUE(form.pcPages->currentWidget()->isAncestorOf(form.lblName1)) << page;
    EXPECT_TRUE(guitest::Grab(&form, QStringLiteral("frmEditCompany-%1").arg(page + 1))) << page;
  }
  EXPECT_COMPANY_SCRIPT(guitest::RunScript(QStringLiteral("key Escape\nwindow frmPayrollMenu\n")));
  // show() returns at once, unlike the modal opening through btnImport, so the form can be grabbed
  // from here without a timer. It is hidden again before TearDown stops the forms.
  forms_->import->show();
  EXPECT_TRUE(guitest::Grab(forms_->import.get(), QStringLiteral("frmImport")));
  forms_->import->hide();
}

}  // namespace
