// The browse form over a company's tables, made as the program makes its
// forms and driven through the script surface: its keys, the sort list, the
// search, and the grabs of the browse and bonus forms.
#include "framework/vxDBUtil.h"
#include "framework/vxUtils.h"
#include "payroll/data/company_list.h"
#include "payroll/gui/DSalBrws.h"
#include "payroll/gui/payroll_program.h"
#include "server/server_session.h"
#include "startup/engine_startup.h"
#include "tests/framework_gui/qt_app.h"
#include "tests/payroll_gui/payroll_folders.h"
#include "tests/payroll_gui/payroll_forms.h"
#include <QtGui/QFontMetrics>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QTabWidget>
#include <QtWidgets/QTableView>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// Three workers whose numbers and names sort differently, two bonus types
// (12 used by worker 001).
const char kFixture[] =
    "company.SocContrib=3.6\ncompany.CurrentMonth=3\ncompany.LockedUntil=0\ncompany.PaymentDate=25\ncompany.RoundNet=5\n"
    "company.AdminUserName=quorv\ncompany.AdminUserPwd=quorv\ncompany.CashAccount=5711\n"
    "company.SocSecAccountNo=4311\ncompany.TaxAccountNo=4471\ncompany.LogTaxAccountNo=4472\n"
    "worker.001.FamilyName=ZOLA\nworker.001.ForeName=Ines\nworker.001.Permanent=1\nworker.001.Bonuses[1]=12\n"
    "worker.002.FamilyName=ABDOU\nworker.002.ForeName=Sali\nworker.002.Permanent=1\nworker.002.Used=1\n"
    "worker.003.FamilyName=MAIGA\nworker.003.ForeName=Oumar\nworker.003.Permanent=1\nworker.003.NoSocSec=1\n"
    "bonus.12.Name=Transport\nbonus.12.BonusType=1\nbonus.12.Sum=5000\n"
    "bonus.14.Name=Logement\nbonus.14.BonusType=2\nbonus.14.SocSec=1\nbonus.14.Sum=1250000\n";

// These steps lead from the first form to the open browse form, and Run puts them before the steps
// of a test. The company, office and year must match the Companies.ini that SetUp writes, and the
// name and password must match the AdminUserName and AdminUserPwd of kFixture. The last step names
// frmSalaryBrowse, so a test's own steps start on that form.
const char kLogin[] =
    "choose cmbCompany \"ABC SARL (ABC)\"\nchoose cmbOffice Bamako\nchoose cmbYear 2024\nclick btnBrowse\n"
    "window frmWrenLogin\ntype edUsername quorv\ntype edPassword quorv\nclick btnLogin\nwindow frmSalaryBrowse\n";

// Each test gets its own folders, tables, engine and forms, so the deleted bonus and the marked
// worker of TheFormsKeys do not reach another test.
class Browse : public ::testing::Test {
 protected:
  // The order matters: the ini and the fixture text are written first, the tables are made from
  // the fixture, and the engine is up before the forms start on the data folder.
  void SetUp() override {
    guitest::App();
    root_ = guitest::MakePayrollFolders("payroll_browse");
    // The stream is a temporary, closed at the end of the statement, so the text is on disk before
    // a later step reads it.
    std::ofstream(root_ / "config/Wrenware/Companies.ini")
        << "[ABC]\nName=ABC SARL\nOffices=Bamako;Kayes\nYears=2024;2025\nDims=2\nDim0=Dept\nDim1=Projet\n";
    std::ofstream(root_ / "abc.fix") << kFixture;
    // A failure here leaves SetUp at once. GoogleTest then skips the test body but still calls
    // TearDown, with startup_ and forms_ still empty.
    ASSERT_EQ(guitest::CreateCompanyTables(root_ / "data", root_ / "abc.fix"), 0);
    startup_ = std::make_unique<qr::EngineStartup>();
    forms_ = guitest::StartForms((root_ / "data").string());
  }
  // Undoes SetUp in reverse: the forms go before the engine they were started on, and the folder
  // goes last, once neither uses its files.
  void TearDown() override {
    guitest::StopForms(forms_);
    startup_.reset();
    fs::remove_all(root_);
  }
  guitest::ScriptRun Run(const QString& steps) { return guitest::RunScript(QString::fromUtf8(kLogin) + steps); }

  fs::path root_;
  std::unique_ptr<qr::EngineStartup> startup_;
  std::unique_ptr<payroll::PayrollForms> forms_;
};

// GoogleTest streams the message only on failure, so the transcript shows up just for a run that
// is not Ok.
#define EXPECT_SCRIPT(run) EXPECT_TRUE((run).Ok) << (run).Transcript.join(QLatin1Char('\n')).toStdString()

// By Nom the order is ABDOU (002), MAIGA (003), ZOLA (001); rows and columns count from 1. "ma"
// lands on MAIGA, and "n", which begins no name, goes on to the next one in order, ZOLA. A new
// sort order empties the search. The bonus page has a sort list of its own: by Numero row 2 is
// bonus 14, by Description Logement (14) comes before Transport (12).
TEST_F(Browse, TheSortListAndTheSearchMoveThroughTheWorkers) {
  const auto run = Run(QStringLiteral(
      "expect cmbSorting current Nom\n"
      "expect GRDSalary cell 1 2 \"ABDOU, Sali\"\nexpect GRDSalary cell 3 2 \"ZOLA, Ines\"\n"
      "type edSearch ma\nexpect GRDSalary current 003\n"
      "type edSearch n\nexpect GRDSalary current 001\n"
      "choose cmbSorting Numero\nexpect edSearch text \"\"\nexpect GRDSalary cell 1 2 \"ZOLA, Ines\"\n"
      "choose cmbSorting Nom\nexpect GRDSalary cell 1 1 002\n"
      "choose pcPages Primes\nexpect cmbSorting items \"Numero|Description|Somme|Préference\"\n"
      "expect cmbSorting current Numero\nexpect GRDBonus cell 2 6 \"1 250 000\"\nexpect GRDBonus cell 2 4 Oui\n"
      "choose cmbSorting Description\nexpect GRDBonus cell 1 2 Logement\n"));
  EXPECT_SCRIPT(run);
}

// Worker 002 has Used=1 and bonus 12 is held by worker 001, so both leave btnDelete disabled.
// BitBtn2 tells viewing from editing: disabled after Enter, enabled after F3. F4 proposes 15, one
// past the highest number, 14. Bonus 14 is held by nobody, so F5 gets as far as the question and
// leaves one row.
TEST_F(Browse, TheFormsKeys) {
  const auto run = Run(QStringLiteral(
      // F9 marks the current worker; F5 refuses a used worker without the override.
      "choose GRDSalary 002\nkey F9\nexpect btnDelete enabled 0\nkey F5\n"
      "expect GRDSalary rows 3\n"
      // On the bonus page: Enter views, F3 edits, F4 adds.
      "choose pcPages Primes\nchoose GRDBonus 12\nexpect btnDelete enabled 0\n"
      "key Return\nwindow frmEditBonus\nexpect edName text Transport\nexpect BitBtn2 enabled 0\nkey Escape\n"
      "window frmSalaryBrowse\nkey F3\nwindow frmEditBonus\nexpect BitBtn2 enabled 1\nexpect edSum text 5000\n"
      "key Escape\nwindow frmSalaryBrowse\nkey F4\nwindow frmEditBonus\nexpect edNo text 15\nkey Escape\n"
      // F5 deletes an unused bonus after the question.
      "window frmSalaryBrowse\nchoose GRDBonus 14\nexpect btnDelete enabled 1\nkey F5\n"
      "dialog confirm \"Voulez-vous vraiment effacer ceci pour toujours??\" -> yes\nexpect GRDBonus rows 1\n"
      // Escape closes the browse form.
      "key Escape\nwindow frmPayrollMenu\n"));
  EXPECT_SCRIPT(run);
  vx::TQRVXTable& workers = *forms_->data.tblWorker;
  ASSERT_TRUE(workers.Active());
  // The key below is a worker number, so the index by number is chosen first; the browse form had
  // opened sorted by name.
  workers.SetIndexName("idxNo");
  // This stops the test when 002 is not found, as the next line would then read the field of some
  // other record.
  ASSERT_TRUE(workers.FindKey({qr::Variant(std::string("002"))}));
  EXPECT_TRUE(workers.FieldByName("Selected")->AsBoolean());
}

// Only 003 has NoSocSec=1, so it alone remains with ckNationals off. It is not marked as used, so
// F5 reaches the question; answering No must leave both the row and the filter. Going through
// frmEditBonus, a form and not a message, brings back all three rows and the check mark.
TEST_F(Browse, FiltersHoldOverADialogAndGoWhenAnotherFormWasActive) {
  const auto run = Run(QStringLiteral(
      "check ckNationals off\nexpect GRDSalary rows 1\nexpect GRDSalary current 003\n"
      "key F5\ndialog confirm \"Voulez-vous vraiment effacer ceci pour toujours??\" -> no\n"
      "expect GRDSalary rows 1\nexpect ckNationals checked 0\n"
      // The bonus form comes and goes: the worker list is whole again.
      "choose pcPages Primes\nclick btnEdit\nwindow frmEditBonus\nkey Escape\nwindow frmSalaryBrowse\n"
      "choose pcPages Salariés\nexpect GRDSalary rows 3\nexpect ckNationals checked 1\n"));
  EXPECT_SCRIPT(run);
}

// Each column is as wide as its widest text, title or cell (not a fixed
// width that cuts a long name or wastes room on a number); the last one
// takes the room left.
TEST_F(Browse, ColumnsFitTheirContents) {
  // With no steps of its own the run stops at the opened browse form, its grids filled and laid
  // out.
  EXPECT_SCRIPT(Run(QString()));
  payroll::TfrmSalaryBrowse& browse = *forms_->browse;
  for (QTableView* grid : {browse.GRDSalary, browse.GRDBonus}) {
    SCOPED_TRACE(grid->objectName().toStdString());
    QAbstractItemModel* model = grid->model();
    const QFontMetrics cells(grid->font());
    // The header can have a font other than the cells, so the titles are measured with their own
    // metrics.
    const QFontMetrics titles(grid->horizontalHeader()->font());
    // The loop stops before the last column, whose width depends on the room left and not on its
    // text.
    for (int c = 0; c + 1 < model->columnCount(); ++c) {
      int widest = titles.horizontalAdvance(model->headerData(c, Qt::Horizontal).toString());
      for (int r = 0; r < model->rowCount(); ++r)
        widest = std::max(widest, cells.horizontalAdvance(model->index(r, c).data().toString()));
      EXPECT_GE(grid->columnWidth(c), widest) << "column " << c;
      // The 40 pixels leave room for margins: a widest text of 60 accepts widths from 60 to 100.
      EXPECT_LE(grid->columnWidth(c), widest + 40) << "column " << c;
    }
  }
}

TEST_F(Browse, TheFormsAreGrabbed) {
  payroll::TfrmSalaryBrowse& browse = *forms_->browse;
  auto grab = [](QWidget* w, const char* name) {
    // EXPECT and not ASSERT, so one failed grab is reported by its name and the others are still
    // made.
    EXPECT_TRUE(guitest::Grab(w, QString::fromLatin1(name))) << name;
  };
  EXPECT_SCRIPT(Run(QString()));
  grab(&browse, "frmSalaryBrowse");
  browse.pcPages->setCurrentIndex(1);
  grab(&browse, "frmSalaryBrowse-Primes");
  browse.pcPages->setCurrentIndex(2);
  grab(&browse, "frmSalaryBrowse-Budget");
  // Back to the bonus page first, since btnEdit opens frmEditBonus from there.
  browse.pcPages->setCurrentIndex(1);
  // RunScript is called directly because Run would begin again with the company choice and the
  // login.
  EXPECT_SCRIPT(guitest::RunScript(QStringLiteral("click btnEdit\nwindow frmEditBonus\n")));
  grab(browse.BonusForm.get(), "frmEditBonus");
}

}  // namespace
