// The payroll program's forms made as the start makes them, driven through
// the script surface on the offscreen platform: the main form's lists and
// remembered selection, the company opened for a login, the login's
// refusals, log-off, the run mode's error, and the grabs of the forms.
#include "framework/gui/vxQtDialogs.h"
#include "framework/vxUtils.h"
#include "payroll/data/company_list.h"
#include "payroll/gui/DSalMenu.h"
#include "payroll/gui/payroll_program.h"
#include "server/server_session.h"
#include "startup/engine_startup.h"
#include "tests/framework_gui/qt_app.h"
#include "tests/payroll_gui/payroll_folders.h"
#include "tests/payroll_gui/payroll_forms.h"
#include <QtCore/QTimer>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QLabel>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// Runs the payroll menu as a user would: each test writes a company list, may store a remembered
// selection, then starts the engine and forms over folders of its own and, save for the first
// test, plays a script of clicks, choices and expected dialogs. List and selection must be in
// place before Start(), as the forms are filled from them there. Besides the script's outcome, the
// tests check what it leaves behind: stored selection, table files, clipboard and login state. The
// two companies differ in offices and years, so a list left over from the other one shows up.
const char kAbcList[] =
    "[ABC]\nName=ABC SARL\nOffices=Bamako;Kayes\nYears=2024;2025\nDims=2\nDim0=Dept\nDim1=Projet\nDim1Text=1\n"
    "Overtime=1\n[XYZ]\nName=XYZ SA\nOffices=Gao\nYears=2023\n";

// Fresh configuration, data and runtime folders per test; the forms made
// over them as the program makes them, with QR_NOW's clock.
class PayrollMenu : public ::testing::Test {
 protected:
  // MakePayrollFolders must run before WriteList and Start(): it makes config/Wrenware, which the
  // list is written into, and points the XDG variables at this test's root.
  void SetUp() override {
    guitest::App();
    root_ = guitest::MakePayrollFolders("payroll_gui");
  }
  // Undoes Start() in reverse: the forms use the engine, so they are freed first, then the engine,
  // and the folders go when neither is left to use them.
  void TearDown() override {
    forms_.reset();
    startup_.reset();
    fs::remove_all(root_);
  }
  // The temporary stream closes at the end of the statement, so the whole text is written before
  // Start() loads it; an earlier list is overwritten.
  void WriteList(const std::string& text) { std::ofstream(root_ / "config/Wrenware/Companies.ini") << text; }
  // The company is remembered by its place in the list, counted from 0, but office and year by
  // their text: "1", "Gao", "2023" stands for XYZ SA, Gao, 2023.
  void Remember(const std::string& company, const std::string& office, const std::string& year) {
    vx::RegWriteString(false, "Solvenda", "LastCompany", company);
    vx::RegWriteString(false, "Solvenda", "LastOffice", office);
    vx::RegWriteString(false, "Solvenda", "LastYear", year);
  }
  // The returned menu belongs to forms_ and is gone once that is reset.
  payroll::TfrmPayrollMenu& Start(const std::string& runMode = "") {
    startup_ = std::make_unique<qr::EngineStartup>();
    forms_ = guitest::StartForms((root_ / "data").string(), runMode);
    return *forms_->menu;
  }
  std::string Read(const char* name) { return vx::RegReadString(false, "Solvenda", name); }

  fs::path root_;
  // Declared before forms_, so that member destruction also frees the forms first.
  std::unique_ptr<qr::EngineStartup> startup_;
  std::unique_ptr<payroll::PayrollForms> forms_;
};

TEST_F(PayrollMenu, TheRememberedSelectionIsTakenWhenAllThreeAreInTheLists) {
  WriteList(kAbcList);
  struct Case {
    const char *company, *office, *year;
    const char *shownCompany, *shownOffice, *shownYear;
  };
  // Office and year are matched independently: Mopti is not among ABC's offices, so the office
  // stays blank while 2024 is still selected. A company index past the end, 7 in a list of two,
  // leaves all three blank, but an empty one falls back to the first company.
  const Case cases[] = {
      {"0", "Kayes", "2025", "ABC SARL (ABC)", "Kayes", "2025"},
      {"1", "Gao", "2023", "XYZ SA (XYZ)", "Gao", "2023"},
      {"0", "Mopti", "2024", "ABC SARL (ABC)", "", "2024"},  // an office no longer listed
      {"0", "Kayes", "1999", "ABC SARL (ABC)", "Kayes", ""},
      {"7", "Kayes", "2024", "", "", ""},  // the company is gone: nothing to list
      {"", "", "", "ABC SARL (ABC)", "", ""},  // never remembered: the first company
  };
  for (const Case& c : cases) {
    Remember(c.company, c.office, c.year);
    payroll::TfrmPayrollMenu& menu = Start();
    // An editable combo box can show text that is not one of its items, so a missing selection is
    // told by index -1 and counted as empty.
    const auto current = [](QComboBox* list) { return list->currentIndex() < 0 ? QString() : list->currentText(); };
    EXPECT_EQ(current(menu.cmbCompany).toStdString(), c.shownCompany) << c.company << c.office << c.year;
    EXPECT_EQ(current(menu.cmbOffice).toStdString(), c.shownOffice) << c.company << c.office << c.year;
    EXPECT_EQ(current(menu.cmbYear).toStdString(), c.shownYear) << c.company << c.office << c.year;
    // Start() builds the new engine before it lets go of the old one, so both are freed here to
    // keep two from existing at once.
    forms_.reset();
    startup_.reset();
  }
}

TEST_F(PayrollMenu, ChangingTheCompanyRefillsBothListsAndTheYearListItself) {
  WriteList(kAbcList);
  Remember("0", "Kayes", "2025");
  payroll::TfrmPayrollMenu& menu = Start();
  // The year list keeps a year typed into it: changing it refills nothing.
  menu.cmbYear->addItem(QStringLiteral("2031"));
  // Picking 2031 must leave the office at Kayes and the added year in place. Picking XYZ then
  // replaces both lists, so 2031 disappears along with ABC's own years, and no office is selected
  // until the script chooses one.
  const auto run = guitest::RunScript(QStringLiteral(
      "choose cmbYear 2031\nexpect cmbYear items \"2024|2025|2031\"\nexpect cmbOffice current Kayes\n"
      "choose cmbCompany \"XYZ SA (XYZ)\"\nexpect cmbOffice items Gao\nexpect cmbYear items 2023\n"
      "expect cmbOffice current \"\"\nchoose cmbOffice Gao\nchoose cmbYear 2023"));
  EXPECT_TRUE(run.Ok) << run.Transcript.join('\n').toStdString();
  // XYZ is the second section, hence index 1. The selection is stored while the menu is still open
  // and nobody has logged in.
  EXPECT_EQ(Read("LastCompany"), "1");
  EXPECT_EQ(Read("LastOffice"), "Gao");
  EXPECT_EQ(Read("LastYear"), "2023");
  EXPECT_TRUE(guitest::Grab(&menu, QStringLiteral("frmPayrollMenu")));
}

TEST_F(PayrollMenu, BrowseOpensTheCompanyForTheUserAndLogOffEndsIt) {
  WriteList(kAbcList);
  payroll::TfrmPayrollMenu& menu = Start();
  // The first btnLogOff comes with nobody logged in and gives an error. The name typed as quorv is
  // shown as QUORV, and the time is the fixed clock of StartForms, day 45384 plus 10/24. The
  // message about 'Employeur' appears because the new company has no basic data yet. The three
  // lists stay locked from login to log-off, which keeps the selection in step with the open
  // company.
  const auto run = guitest::RunScript(QStringLiteral(
      "window frmPayrollMenu\n"
      "expect frmPayrollMenu title \"Wrenware Gestion de Salaire\"\n"
      "expect lblServer text \"Mode serveur interne. Pas encore connecté à un serveur.\"\n"
      "expect lblInfo text \"Personne connecté\"\n"
      "click btnLogOff\n"
      "dialog error \"Personne est connectée!\"\n"
      "choose cmbCompany \"ABC SARL (ABC)\"\nchoose cmbOffice Bamako\nchoose cmbYear 2024\n"
      "click btnBrowse\n"
      "dialog confirm \"Did you select the right company, office and year?...\" -> yes\n"
      "window frmWrenLogin\n"
      "expect edUsername text \"\"\n"
      "grab " QR_SCREENS_DIR "/frmWrenLogin.png\n"
      "type edUsername quorv\ntype edPassword quorv\nclick btnLogin\n"
      "dialog message \"Selectionnez d'abord le bouton 'Employeur' ou 'Restaurer'\\rpour enregistrer et valider les "
      "données fondamentales de la societé!\"\n"
      "expect lblInfo text \"Utilisateur courant:  \\\"QUORV\\\" connecté le 02/04/2024 à 10:00:00 heures\\r\"\n"
      "expect cmbCompany enabled 0\nexpect cmbOffice enabled 0\nexpect cmbYear enabled 0\n"
      "expect lblServer text \"Mode serveur interne. Serveur: Embedded local server\"\n"
      "click btnLogOff\n"
      "dialog confirm \"Confirmez la déconnection!\" -> yes\n"
      "expect lblInfo text \"Personne connecté\"\n"
      "expect cmbCompany enabled 1"));
  EXPECT_TRUE(run.Ok) << run.Transcript.join('\n').toStdString();
  // The table prefix is company code, S, office index and two-digit year: ABC, S, 0 for Bamako and
  // 24 give ABCS024. The folder started empty, so opening the company made this file.
  EXPECT_TRUE(fs::exists(root_ / "data/ABCS024P.qr1"));
  // The login state is shared by the whole process and outlives the forms, so log-off has to clear
  // it as well as close the tables.
  EXPECT_EQ(vx::Login().LoginUserID, "");
  EXPECT_FALSE(forms_->data.tblCompany->Active());
  (void)menu;
}

TEST_F(PayrollMenu, RefusedLoginsAndPrefixes) {
  // With eleven offices, O11 has index 10, whose two digits stretch the prefix to KXQS1024: eight
  // characters where seven are required.
  WriteList(std::string(kAbcList) + "[KXQ]\nName=Onze\nOffices=O1;O2;O3;O4;O5;O6;O7;O8;O9;O10;O11\nYears=2024\n");
  Start();
  // The name QUORV is found in capitals, but the password QUORV is refused where quorv is accepted
  // in the other tests, so case counts in the password. The login form comes back after the first
  // two refusals; after the third the menu is in front again with nobody logged in.
  const auto run = guitest::RunScript(QStringLiteral(
      "choose cmbCompany \"ABC SARL (ABC)\"\nchoose cmbOffice Bamako\nchoose cmbYear 2024\n"
      "click btnUser\n"
      "dialog confirm \"Did you select the right company...\" -> yes\n"
      "window frmWrenLogin\ntype edUsername QUORV\ntype edPassword QUORV\nclick btnLogin\n"
      "dialog error \"Password not recognized!\"\n"
      "window frmWrenLogin\ntype edUsername stranger\ntype edPassword x\nclick btnLogin\n"
      "dialog error \"This user ID doesn't exist!\"\n"
      "window frmWrenLogin\ntype edUsername \"\"\ntype edPassword \"\"\nclick btnLogin\n"
      "dialog error \"An empty UserID is not recommended!\"\n"
      "window frmPayrollMenu\nexpect lblInfo text \"Personne connecté\"\n"
      "click btnBrowse\nwindow frmWrenLogin\nclick btnCancel\nwindow frmPayrollMenu\n"
      "choose cmbCompany \"Onze (KXQ)\"\nchoose cmbOffice O11\nchoose cmbYear 2024\nclick btnBrowse\n"
      "dialog error \"Le préfixe des tableaux \\\"KXQS1024\\\" n'a pas 7 caractères!\"\n"
      "window frmPayrollMenu"));
  EXPECT_TRUE(run.Ok) << run.Transcript.join('\n').toStdString();
  // The prefix must be refused before any table is created.
  EXPECT_FALSE(fs::exists(root_ / "data/KXQS1024P.qr1"));
}

TEST_F(PayrollMenu, AnUnknownRunModeIsAnIncidentOnTheClipboardAndTheFormStillOpens) {
  WriteList(kAbcList);
  // Text left on the clipboard by something earlier could otherwise pass for this run's incident.
  QGuiApplication::clipboard()->clear();
  // FormShow runs once the script is stepping, as the program starts it.
  vx::FormScript script(QStringLiteral(
                            "dialog error \"Wrenware Program Incident...\\r\\rError message: Unknown commandline "
                            "parameter: \\\"X\\\"...\" -> no\nwindow frmPayrollMenu"),
                        nullptr);
  script.SetStepLimit(3000);
  QEventLoop loop;
  // Ends the loop whether the script passed or failed; the outcome is read from Ok() afterwards.
  script.Start([&loop](bool) { loop.quit(); });
  // forms_ is assigned only when StartForms returns, after the dialog has been answered, so the
  // menu's position is checked once the loop has ended.
  QTimer::singleShot(0, [this] { Start("X"); });
  loop.exec();
  EXPECT_TRUE(script.Ok()) << script.Transcript().join('\n').toStdString();
  // The clipboard gets the bare message, without the heading that the dialog puts before it.
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("Unknown commandline parameter: \"X\""));
  EXPECT_EQ(forms_->menu->pos(), QPoint(2, 2));
}

TEST_F(PayrollMenu, AboutBeforeAnyLoginAndTheOtherFormsGrabbed) {
  WriteList(kAbcList);
  payroll::TfrmPayrollMenu& menu = Start();
  // Before a login the engine is not initialized, so the version label holds a hint instead of a
  // version. An expected text ending in "..." matches by its beginning, as for the help text here.
  const auto run = guitest::RunScript(QStringLiteral(
      "click actHelpAbout\nwindow frmAboutWren\n"
      "expect lblDatabaseVersion text \"Database engine not yet initialized.\\rLog on to a server to get version "
      "information\"\nclick btnGreat\nwindow frmPayrollMenu\n"
      "click actHelpOnThisWindow\nwindow frmHelp\nexpect memHelp text \"Wrenware Gestion de Salaire\\r\\r...\"\n"
      "close\nwindow frmPayrollMenu"));
  EXPECT_TRUE(run.Ok) << run.Transcript.join('\n').toStdString();
  // The caller owns what MakeSplash returns, so it is held here and freed at the end of the test.
  std::unique_ptr<QWidget> splash(payroll::MakeSplash());
  splash->show();
  EXPECT_TRUE(guitest::Grab(splash.get(), QStringLiteral("frmSplash")));
  // Form() also finds the gauge, which belongs to the progress object, and gives null for an
  // unknown name.
  EXPECT_EQ(forms_->Form(QStringLiteral("frmGauge")), forms_->progress->Gauge());
  EXPECT_EQ(forms_->Form(QStringLiteral("frmNone")), nullptr);
  (void)menu;
}

TEST_F(PayrollMenu, BackupAndRestoreRunTheirDriversOnceTheCompanyIsOpen) {
  WriteList(kAbcList);
  Remember("0", "Bamako", "2024");
  Start();
  // A reference to the hooks the buttons call, shared by the process: assigning to it below swaps
  // the real drivers for ones that only record.
  payroll::BackupHooks& hooks = payroll::CompanyBackupHooks();
  // The program's buttons run the company's drivers.
  EXPECT_TRUE(hooks.Backup && hooks.Restore);
  // Puts the real drivers back however the test is left; otherwise the shared hooks would keep
  // lambdas that refer to this test's calls and fixture after both are gone.
  struct DriversBack {
    ~DriversBack() { payroll::CompanyBackupHooks() = payroll::DriverBackupHooks(); }
  } driversBack;
  std::vector<std::string> calls;
  hooks.Backup = [&calls, this](payroll::TPayrollData& data, const std::string& comment) {
    EXPECT_EQ(&data, &forms_->data);
    calls.push_back("backup: " + comment);
  };
  hooks.Restore = [&calls](payroll::TPayrollData&) { calls.push_back("restore"); };
  // A restore needs no basic data: the script expects no message between the login and the
  // driver's call.
  const auto first = guitest::RunScript(QStringLiteral(
      "click btnRestore\ndialog confirm \"Did you select...\" -> yes\nwindow frmWrenLogin\n"
      "type edUsername quorv\ntype edPassword quorv\nclick btnLogin\nwait 50"));
  EXPECT_TRUE(first.Ok) << first.Transcript.join('\n').toStdString();
  // The company's basic data exist: a backup goes past the check.
  forms_->data.tblCompany->First();
  forms_->data.tblCompany->Edit();
  // In this fresh company, filling in this one field is what lets the backup through.
  forms_->data.tblCompany->FieldByName("SocContrib")->SetAsFloat(3.6);
  forms_->data.tblCompany->Post();
  // The user stays logged in: no second login.  Two scripts: opening the
  // company shows its status and lets events through, so a slow open would
  // let a script's next click run inside the backup's.
  for (const char* click : {"click btnBackUp\nwait 50", "click btnRestore\nwait 50"}) {
    const auto run = guitest::RunScript(QString::fromLatin1(click));
    EXPECT_TRUE(run.Ok) << run.Transcript.join('\n').toStdString();
  }
  // One restore after the login, then one call for each later click, in that order. The backup's
  // comment is built from the logged-in user and the fixed clock.
  EXPECT_EQ(calls, (std::vector<std::string>{"restore", "backup: Copi\xc3\xa9 par l'utilisateur QUORV le 02/04/2024 10:00:00",
                                            "restore"}));
}

}  // namespace
