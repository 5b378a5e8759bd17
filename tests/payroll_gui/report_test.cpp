// The report dialog and its preview over a company's tables, made as the
// program makes its forms: the "to" month of each report type, printing
// to a PDF printer, the spreadsheet rows and numbers, and the grabs of the
// dialog and of the preview showing a payslip.
#include "framework/vxDBUtil.h"
#include "framework/vxUtils.h"
#include "payroll/data/company_list.h"
#include "payroll/gui/DFastRep.h"
#include "payroll/gui/payroll_program.h"
#include "payroll/report/report_xlsx.h"
#include "server/server_session.h"
#include "startup/engine_startup.h"
#include "tests/framework_gui/qt_app.h"
#include "tests/payroll_gui/payroll_folders.h"
#include "tests/payroll_gui/payroll_forms.h"
#include <QtCore/QTimer>
#include <QtPrintSupport/QPrinter>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// Builds one company's tables with qrtool, logs in through the menu and works the report dialog
// and its preview, then reads the printed PDF back with command-line tools. ReportForms leaves
// each of its tests at the open browse form; from there the dialog is shown directly or opened
// through the print button by Reports(). The preview is reached through the dialog's OnPreview
// hook, which has to be set before the script starts. The last test needs none of this and passes
// hand-made content to the spreadsheet functions.
#define EXPECT_REPORT_SCRIPT(steps)                                                 \
  do {                                                                              \
    const guitest::ScriptRun run_ = (steps);                                        \
    EXPECT_TRUE(run_.Ok) << run_.Transcript.join(QLatin1Char('\n')).toStdString();  \
  } while (false)

// Returns what the command prints to standard output, or an empty string if the pipe cannot be
// opened. The exit status is dropped, so callers add 2>&1 to get a failure's message into the text
// they check.
std::string CommandOutput(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

class ReportForms : public ::testing::Test {
 protected:
  void SetUp() override {
    guitest::App();
    root_ = guitest::MakePayrollFolders("payroll_report");
    std::ofstream(root_ / "config/Wrenware/Companies.ini")
        << "[ABC]\nName=ABC SARL\nOffices=Bamako;Kayes\nYears=2024;2025\nDims=2\nDim0=Dept\nDim1=Projet\n"
           "Dim1Text=1\nOvertime=1\n";
    {
      std::ifstream in(fs::path(__FILE__).parent_path().parent_path() / "payroll/fixtures/abc-2024.fix");
      // The end of the block closes this file, so it is complete before qrtool reads it.
      std::ofstream out(root_ / "abc.fix");
      std::string line;
      // Drops the fixture's lines that begin with company.AdminUser; the two written after the
      // loop take their place, so the script below can log in as quorv.
      while (std::getline(in, line))
        if (line.rfind("company.AdminUser", 0) != 0) out << line << '\n';
      out << "company.AdminUserName=quorv\ncompany.AdminUserPwd=quorv\n";
    }
    // A failure here ends SetUp and skips the test body, but TearDown still runs, with forms_
    // still null, which StopForms allows for.
    ASSERT_EQ(guitest::CreateCompanyTables(root_ / "data", root_ / "abc.fix"), 0);
    startup_ = std::make_unique<qr::EngineStartup>();
    forms_ = guitest::StartForms((root_ / "data").string());
    // With the tables already there, the click leads straight to the login, without the question
    // that the menu tests answer for a new company.
    EXPECT_REPORT_SCRIPT(guitest::RunScript(QStringLiteral(
        "choose cmbCompany \"ABC SARL (ABC)\"\nchoose cmbOffice Bamako\nchoose cmbYear 2024\nclick btnBrowse\n"
        "window frmWrenLogin\ntype edUsername quorv\ntype edPassword quorv\nclick btnLogin\n"
        "window frmSalaryBrowse\n")));
  }
  void TearDown() override {
    // The browse form may still be open and the user logged in, so StopForms closes the other
    // forms first and clears the login that the process shares.
    guitest::StopForms(forms_);
    startup_.reset();
    fs::remove_all(root_);
  }
  // The browse form's print button opens the dialog modally; the steps run in it.
  guitest::ScriptRun Reports(const QString& steps) {
    // Queued, as a direct click would sit in the modal dialog before the script had begun. The
    // steps must close the dialog again for the click to return.
    QTimer::singleShot(0, forms_->browse->btnPrint, &QPushButton::click);
    return guitest::RunScript(QStringLiteral("window frmSalaryFastReport\n") + steps);
  }

  fs::path root_;
  std::unique_ptr<qr::EngineStartup> startup_;
  std::unique_ptr<payroll::PayrollForms> forms_;
};

TEST_F(ReportForms, OnlyTheListReportsTakeARangeOfMonths) {
  payroll::TfrmSalaryFastReport& dialog = *forms_->reports;
  dialog.FormShow();
  dialog.show();
  // Types 1, 2 and 5 take a range, and only while ckHideTo is unchecked.
  const bool kRange[6] = {false, true, true, false, false, true};
  for (bool single : {false, true}) {
    dialog.ckHideTo->setChecked(single);
    for (int type = 0; type < 6; ++type) {
      dialog.cmbRepType->setCurrentIndex(type);
      // Set again for each type, because a single-month pass moves the "to" list. In such a pass
      // the 7 chosen next must give way to 4.
      dialog.cmbFromPer->setCurrentIndex(4);
      dialog.cmbToPer->setCurrentIndex(7);
      const bool range = kRange[type] && !single;
      SCOPED_TRACE(testing::Message() << "type " << type << (single ? " single" : ""));
      EXPECT_EQ(dialog.cmbToPer->isVisible(), range);
      EXPECT_EQ(dialog.lblToPer->isVisible(), range);
      EXPECT_EQ(dialog.lblFromPer->text(), range ? QString::fromUtf8("\xc3\x80 partir du mois de") : QStringLiteral("Du mois de"));
      // A single month: the "to" list follows the "from" month.
      EXPECT_EQ(dialog.cmbToPer->currentIndex(), range ? 7 : 4);
      // Request() counts months from 1 and the lists from 0: index 7 is month 8, index 4 is month
      // 5.
      EXPECT_EQ(dialog.Request().LastMonth, range ? 8 : 5);
    }
  }
  dialog.hide();
}

TEST_F(ReportForms, PrintingGivesTheReportsPagesAndThePreviewIsGrabbed) {
  const std::string printed = (root_ / "printed.pdf").string();
  int previewPages = 0, previewPage = -1;
  forms_->reports->OnPreview = [&](payroll::TfrmReportPreview& preview) {
    previewPages = preview.PageCount();
    // Sends the print to a PDF file that can be read back; returning true lets the printing go on.
    preview.SetUpPrinter = [printed](QPrinter& printer) {
      printer.setOutputFormat(QPrinter::PdfFormat);
      printer.setOutputFileName(QString::fromStdString(printed));
      return true;
    };
    // Deferred to the event loop, so the grabs are not taken inside the hook itself. With the
    // preview as its context object, the timer is dropped if the preview is destroyed first.
    QTimer::singleShot(0, &preview, [&preview, &previewPage, this] {
      previewPage = preview.CurrentPage();
      EXPECT_TRUE(guitest::Grab(&preview, QStringLiteral("frmReportPreview")));
      EXPECT_TRUE(guitest::Grab(forms_->reports.get(), QStringLiteral("frmSalaryFastReport")));
    });
  };
  // March gives two payslips, so btnPrior is off on page 1 and btnNext on page 2. The last steps
  // close both windows and end at the browse form.
  EXPECT_REPORT_SCRIPT(Reports(QStringLiteral(
      "choose cmbRepType \"Bulletin de paie\"\nchoose cmbFromPer Mars\nclick btnCont\nwindow frmReportPreview\n"
      "expect lblPages text \"page 1 / 2\"\nexpect btnXlsx enabled 0\nexpect btnPrior enabled 0\n"
      "click btnNext\nexpect lblPages text \"page 2 / 2\"\nexpect btnNext enabled 0\nclick btnFirst\n"
      "click btnPrint\nclick btnClosePreview\nwindow frmSalaryFastReport\nclick btnCancel\nwindow frmSalaryBrowse\n")));
  EXPECT_EQ(previewPages, 2);
  // CurrentPage() counts from 0, while the label counts from 1.
  EXPECT_EQ(previewPage, 0);
  std::istringstream info(CommandOutput("pdfinfo " + printed + " 2>&1"));
  std::string key, pages;
  // Reads word by word up to the label, whose number follows. If the label never comes, the stream
  // runs out, pages stays empty and the check fails.
  while (info >> key && key != "Pages:") {
  }
  info >> pages;
  EXPECT_EQ(pages, "2");
  // Each page is one paid worker's payslip of March.
  const std::string text = CommandOutput("pdftotext -layout " + printed + " - 2>&1");
  EXPECT_NE(text.find("Bulletin de Paie - du 25 Mars, 2024"), std::string::npos) << text;
  EXPECT_NE(text.find("DIALLO"), std::string::npos) << text;
}

TEST(ReportSheet, ListRowsThenTheSummaryWithAmountsAsNumbers) {
  payroll::ReportContent content;
  content.Type = 5;
  content.Columns = {"Coût total", "Autres", "Sal. brut", "ITS", "Salaire net", "Av. nature"};
  content.Bands = {
      {"row", {{"lblNo", "P001"}, {"lblName", "DIALLO, Awa"}, {"lblCol0", "106 000"}, {"lblCol5", "0"}}, 1},
      {"summary", {{"lblCol0Tot", "106 000"}, {"lblSummary", "Données de 0 salarié(s)"}}, -1}};
  // Gives a heading row, the list row, a blank row, then the summary split into totals and its
  // closing text. Number and name take the first two columns, so lblCol0 lands in column 2.
  const std::vector<std::vector<std::string>> rows = payroll::ReportSheetRows(content);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0][0], "No.");
  EXPECT_EQ(rows[0][2], "Coût total");
  EXPECT_EQ(rows[1][0], "P001");
  EXPECT_EQ(rows[1][2], "106 000");
  EXPECT_TRUE(rows[2].empty());
  EXPECT_EQ(rows[3][1], "Total");
  EXPECT_EQ(rows[4][0], "Données de 0 salarié(s)");
  const struct {
    const char* text;
    bool number;
    double value;
  } kCells[] = {{"106 000", true, 106000}, {"-1 250,50", true, -1250.5}, {"3,6", true, 3.6}, {"0", true, 0},
                {"Expatrié", false, 0},   {"12 000*", false, 0},        {"2,0 %", false, 0}, {"", false, 0},
                {"-", false, 0},          {"1,2,3", false, 0}};
  // A cell with anything besides one number, such as 12 000* or 2,0 %, stays text. Unlike in
  // ParseNumberText, empty text is not read as 0.
  for (const auto& c : kCells) {
    double value = 0;
    EXPECT_EQ(payroll::SheetNumber(c.text, value), c.number) << c.text;
    if (c.number) {
      EXPECT_DOUBLE_EQ(value, c.value) << c.text;
    }
  }
  // The payslips have no rows; a file that cannot be written leaves nothing.
  struct Kept : payroll::Prompts {
    std::vector<std::string> errors;
    void ShowError(const std::string& text) override { errors.push_back(text); }
  } prompts;
  // The folder does not exist, so nothing can be written there; the .tmp name is checked as well,
  // since no partial file may stay behind.
  const fs::path missing = fs::temp_directory_path() / "payroll_sheet_missing_folder" / "x.xlsx";
  EXPECT_FALSE(payroll::WriteReportXlsx(content, missing.string(), prompts));
  EXPECT_FALSE(fs::exists(missing.string() + ".tmp"));
  content.Type = 0;
  EXPECT_FALSE(payroll::WriteReportXlsx(content, (fs::temp_directory_path() / "payroll_sheet_x.xlsx").string(), prompts));
  EXPECT_FALSE(fs::exists(fs::temp_directory_path() / "payroll_sheet_x.xlsx"));
  // Each of the two refusals reports once. ASSERT stops the test here if the count is wrong,
  // before errors[0] could be read from an empty list.
  ASSERT_EQ(prompts.errors.size(), 2u);
  EXPECT_EQ(prompts.errors[0], "Cannot write to file " + missing.string());
}

}  // namespace
