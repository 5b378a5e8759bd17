// The framework's forms on the offscreen platform: the gauge, the rebuild
// progress, the status window, the about form, the login dialog, the help
// page, the exception handler and the form helpers.  Each form is grabbed
// to build/screens/ for a look.
#include "foundation/consistency_check.h"
#include "foundation/platform_exceptions.h"
#include "framework/gui/vxForms.h"
#include "framework/gui/vxQtDialogs.h"
#include "tests/framework_gui/qt_app.h"
#include <QtCore/QTimer>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtTest/QTest>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMainWindow>
#include <QtWidgets/QMenu>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>
#include <memory>
#include <gtest/gtest.h>

namespace {

TEST(GaugeForm, OneBarOrTwoBarsWithTheOverallSteps) {
  guitest::App();
  vx::TfrmGauge gauge;
  // A step total of 0 gives the single bar; the 100 further down brings in the second bar and its
  // label.
  gauge.StartProgress("Copy", 0);
  // 1 of 4 is 25 percent. The return value tells the caller whether to stop, and false means go
  // on.
  EXPECT_FALSE(gauge.UpdateProgress("Table W", 4, 1));
  EXPECT_EQ(gauge.height(), 93);
  EXPECT_TRUE(gauge.Gauge2->isHidden());
  EXPECT_TRUE(gauge.lblComplete->isHidden());
  EXPECT_EQ(gauge.Gauge1->value(), 25);
  EXPECT_EQ(gauge.lblProgress->text(), QStringLiteral("Table W"));
  EXPECT_EQ(gauge.windowTitle(), QStringLiteral("Copy"));

  gauge.StartProgress("Rebuild", 100);
  // The second bar shows the overall steps: 50 of the 100 given to StartProgress.
  gauge.Model().StepCounter = 50;
  gauge.UpdateProgress("Table P", 0, 0);  // a count of 0 keeps the first bar
  EXPECT_EQ(gauge.height(), 137);
  EXPECT_FALSE(gauge.Gauge2->isHidden());
  EXPECT_FALSE(gauge.lblComplete->isHidden());
  EXPECT_EQ(gauge.Gauge2->value(), 50);
  // The new start has reset this bar from 25, and a count of 0 leaves it there instead of dividing
  // by it.
  EXPECT_EQ(gauge.Gauge1->value(), 0);
  // Values past the ends stay inside the bar.
  gauge.UpdateProgress("Table P", 10, 30);
  // 30 of 10 would be 300 percent.
  EXPECT_EQ(gauge.Gauge1->value(), 100);
  EXPECT_TRUE(guitest::Grab(&gauge, QStringLiteral("frmGauge")));
  gauge.EndProgress();
  // The override cursor belongs to the whole application, so one left behind would affect the
  // tests that follow.
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST(GaugeForm, NoToTheAbortQuestionLeavesTheOperationRunning) {
  guitest::App();
  vx::TfrmGauge gauge;
  gauge.StartProgress("Copy", 0);
  // The script runs the click and answers the modal question, then returns; its effect shows in
  // the next UpdateProgress.
  const auto no = guitest::RunScript(QStringLiteral(
      "click btnAbort\ndialog confirm \"Do you really want to abort the\\rCopy operation?\" -> no"));
  EXPECT_TRUE(no.Ok) << no.Transcript.join('\n').toStdString();
  EXPECT_FALSE(gauge.UpdateProgress("Table W", 2, 1));
  const auto yes = guitest::RunScript(QStringLiteral("click btnAbort\ndialog confirm \"Do you really...\" -> yes"));
  EXPECT_TRUE(yes.Ok);
  // Yes does not interrupt anything by itself: the request is kept and handed to the caller as
  // true at the next update.
  EXPECT_TRUE(gauge.UpdateProgress("Table W", 2, 2));
  gauge.EndProgress();
}

TEST(RebuildProgressForm, ShowsRecordsSpeedErrorsAndCancel) {
  guitest::App();
  vx::TfrmRebuildProgress form;
  form.StartRebuild("Packing Table KXQS024W");
  EXPECT_EQ(form.windowTitle(), QStringLiteral("Packing Table KXQS024W"));
  EXPECT_TRUE(form.lbProgress->isHidden());
  vx::TaskProgress status;
  status.Total = 3000;
  // Nothing done and no time passed: 0 records, no speed.
  EXPECT_FALSE(form.ShowStatus(status, 0));
  EXPECT_EQ(form.lbProgress->text(), QStringLiteral("Processing record 0 of 3 000"));
  EXPECT_TRUE(form.lbSpeed->isHidden());
  status.Done = 1500;
  status.Percent = 50;
  form.ShowStatus(status, 2000);
  // 1500 records in 2000 ms make 750 a second.
  EXPECT_EQ(form.lbSpeed->text(), QStringLiteral("Speed: 750 records/second"));
  EXPECT_FALSE(form.lbSpeed->isHidden());
  EXPECT_EQ(form.pbPercentComplete->value(), 50);
  EXPECT_TRUE(guitest::Grab(&form, QStringLiteral("frmRebuildProgress")));
  // An error in the status is shown; Cancel is answered at the next status.
  QTimer::singleShot(0, &form, [&form] {
    vx::TaskProgress failed;
    failed.Error = 9729;
    // This call waits in its modal message, so it is started from a timer and the script below can
    // close the dialog.
    form.ShowStatus(failed, 10);
  });
  const auto run = guitest::RunScript(QStringLiteral(
      "dialog message \"Error 9729 was triggered during the operation (...\"\nclick btnCancel"));
  EXPECT_TRUE(run.Ok) << run.Transcript.join('\n').toStdString();
  // The click on Cancel was only noted; this status is the first chance to report it.
  EXPECT_TRUE(form.ShowStatus(status, 2000));
}

TEST(StatusForm, ShowsEachStatus) {
  guitest::App();
  vx::TfrmStatus form;
  form.SetStatus("Authentication...");
  form.SetStatus("Opening database tables");
  // The test calls no show: SetStatus brings the form up by itself.
  EXPECT_TRUE(form.isVisible());
  EXPECT_EQ(form.lblStatus->text(), QStringLiteral("Opening database tables"));
  // The label holds the latest status, while the memo keeps the earlier ones as well, one a line.
  EXPECT_EQ(form.memStatus->toPlainText(), QStringLiteral("Authentication...\nOpening database tables"));
  EXPECT_TRUE(guitest::Grab(&form, QStringLiteral("frmStatus")));
}

TEST(AboutForm, ShowsTheEngineTextAndTheProgramFile) {
  guitest::App();
  std::string version = "Database engine not yet initialized.\rLog on to a server to get version information";
  // The reader captures version by reference, so the later assignment reaches the form without a
  // new one being made.
  vx::TfrmAboutWren about(nullptr, [&version] { return version; });
  about.show();
  // In the expected texts "..." stands for a part that varies, such as the size and date of the
  // test program.
  EXPECT_TRUE(guitest::RunScript(QStringLiteral(
                  "window frmAboutWren\nexpect frmAboutWren title About....\n"
                  "expect lblDatabaseVersion text \"Database engine not yet initialized.\\rLog on to a server to get "
                  "version information\"\nexpect lblReportEngine text \"Report engine 4.15\"\n"
                  "expect lblApplicationInfo text \"Product Name: \"\nexpect lblVersionInfo text \"File Version: 0.0 - "
                  "file size: ...\"\nexpect lblFileDate text \"EXE compiled on ...\"\nexpect btnGreat text &Great!"))
                  .Ok);
  EXPECT_TRUE(guitest::Grab(&about, QStringLiteral("frmAboutWren")));
  QTest::mouseClick(about.btnGreat, Qt::LeftButton);
  EXPECT_FALSE(about.isVisible());
  // The text is read each time the form is shown.
  version = "Connected";
  about.show();
  // Without a fresh read on show, this would still be the text of the first display.
  EXPECT_EQ(about.lblDatabaseVersion->text(), QStringLiteral("Connected"));
}

TEST(LoginForm, NeverPrefilledAndCancelPutsTheShownTextsBack) {
  guitest::App();
  vx::TfrmWrenLoginForm form(nullptr, [] { return std::string("Payroll @ 10.0.0.2 @ port"); });
  vx::TfrmWrenLogin model;
  QTimer::singleShot(0, &form, [] {});
  form.edUsername->setText(QStringLiteral("kept"));
  bool checked = false;
  // ShowModal blocks, so the checks of the open dialog run from timers inside its event loop. This
  // one is queued before the script that cancels, and checked proves that it ran.
  QTimer::singleShot(0, &form, [&] {
    checked = true;
    EXPECT_EQ(form.lblServerName->text(), QStringLiteral("10.0.0.2"));
    EXPECT_EQ(form.edPassword->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(guitest::Grab(&form, QStringLiteral("frmWrenLogin")));
  });
  const auto run = [&] {
    QTimer::singleShot(0, &form, [] {
      guitest::RunScript(QStringLiteral("window frmWrenLogin\ntype edUsername other\nclick btnCancel"));
    });
    // Returns once the nested script has clicked btnCancel.
    form.ShowModal(model);
  };
  run();
  EXPECT_TRUE(checked);
  // The script typed other over the name; Cancel must bring back the text that was there when the
  // dialog opened.
  EXPECT_EQ(form.edUsername->text(), QStringLiteral("kept"));
  form.ClearEdits();
  EXPECT_EQ(form.edUsername->text(), QString());
  EXPECT_EQ(form.edPassword->text(), QString());
  struct Case {
    const char* connectedTo;
    const char* label;
  };
  // The label is the trimmed part after the first @ and up to the next one, if there is one. No @
  // gives an empty label, and so does the nothing between the two in "@@".
  const Case cases[] = {{"Embedded local server", ""},
                        {"Payroll @ 10.0.0.2 @ port 9000", "10.0.0.2"},
                        {"Payroll@ host ", "host"},
                        {"@@", ""}};
  for (const Case& c : cases) EXPECT_EQ(vx::TfrmWrenLoginForm::ServerLabelText(c.connectedTo), c.label) << c.connectedTo;
}

TEST(HelpPage, MadeFromTheActiveFormsControls) {
  guitest::App();
  QMainWindow form;
  form.setObjectName(QStringLiteral("frmMain"));
  form.setWindowTitle(QStringLiteral("Main"));
  auto* central = new QWidget(&form);
  form.setCentralWidget(central);
  auto* button = new QPushButton(QStringLiteral("&Employees"), central);
  button->setObjectName(QStringLiteral("btnWorkers"));
  button->setToolTip(QStringLiteral("Edit the employees"));
  auto* hidden = new QLabel(QStringLiteral("secret"), central);
  hidden->setObjectName(QStringLiteral("lblHidden"));
  // A hidden control must stay out of the help text, which lists what the user can see.
  hidden->hide();
  bool about = false;
  vx::AddHelpMenu(&form, [&about] { about = true; });
  form.show();
  // The & that marks the access key is removed from Employees, and the tool tip supplies the
  // explanation.
  EXPECT_EQ(vx::HelpPageText(&form), QStringLiteral("Main\n\nEmployees: Edit the employees\n"));
  const auto run = guitest::RunScript(QStringLiteral(
      "click actHelpContents\nwindow frmHelp\nexpect frmHelp title \"Aide - Main\"\n"
      "expect memHelp text \"Main\\r\\rEmployees: Edit the employees\\r\"\nclose\nwindow frmMain\nclick actHelpAbout"));
  EXPECT_TRUE(run.Ok) << run.Transcript.join('\n').toStdString();
  EXPECT_TRUE(about);
  // "What is this?" from a control's pop-up menu shows its hint.
  vx::AddHelpPopup(&form);
  // The signal is sent directly instead of through a mouse click. The menu then runs its own event
  // loop, in which the next timer fires and picks the entry.
  QTimer::singleShot(0, button, [button] { emit button->customContextMenuRequested(QPoint(2, 2)); });
  QTimer::singleShot(0, [] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(menu, nullptr);  // the pop-up is open: its loop runs this
    EXPECT_EQ(menu->objectName(), QStringLiteral("frmMainPopHelpMenu"));
    // Return triggers the active action, so the first entry has to be made active before the key
    // is sent.
    menu->setActiveAction(menu->actions().value(0));
    QTest::keyClick(menu, Qt::Key_Return);
  });
  const auto what = guitest::RunScript(QStringLiteral("dialog message \"Edit the employees\""));
  EXPECT_TRUE(what.Ok) << what.Transcript.join('\n').toStdString();
  // The caller owns the page that MakeHelpPage returns.
  std::unique_ptr<QDialog> page(vx::MakeHelpPage(&form, nullptr));
  page->show();
  EXPECT_TRUE(guitest::Grab(page.get(), QStringLiteral("frmHelp")));
}

TEST(ExceptionHandler, IncidentsAndInformationGoToTheirDialogAndTheClipboard) {
  guitest::App();
  struct Case {
    std::function<void()> raise;
    const char* kind;
    const char* text;
    const char* clipboard;
  };
  // The exception class decides the dialog: the general and the standard exception are reported as
  // incidents, the failed conversion and the failed assertion as information. The clipboard gets
  // the bare message in both kinds, without the text around it.
  const Case cases[] = {
      {[] { throw qr::Exception("Table is busy"); }, "error",
       "Wrenware Program Incident...\\r\\rError message: Table is busy\\rError code:  \\r\\rPLEASE...", "Table is busy"},
      {[] { throw std::runtime_error("plain"); }, "error", "Wrenware Program Incident...\\r\\rError message: plain...",
       "plain"},
      {[] { throw qr::EConvertError("'x' is not a valid integer"); }, "info",
       "Wrenware Program Information...\\r\\rMessage: 'x' is not a valid integer\\rCode:  \\r\\rSelect OK to close "
       "this window.\\r",
       "'x' is not a valid integer"},
      {[] { throw qr::EAssertionFailed("Assertion failed (x, line 3)"); }, "info",
       "Wrenware Program Information...\\r\\rMessage: Assertion failed (x, line 3)...", "Assertion failed (x, line 3)"},
  };
  for (const Case& c : cases) {
    // Cleared per case, so that the text of the case before cannot satisfy the check.
    QGuiApplication::clipboard()->clear();
    // Raised in event delivery: the application hands it to the handler.
    QTimer::singleShot(0, [&c] { c.raise(); });
    const auto run = guitest::RunScript(
        QStringLiteral("dialog %1 \"%2\"").arg(QString::fromLatin1(c.kind), QString::fromUtf8(c.text)));
    EXPECT_TRUE(run.Ok) << c.text << run.Transcript.join('\n').toStdString();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), c.clipboard);
  }
  // Yes to an incident closes every other visible form.
  QWidget main, other;
  main.setObjectName(QStringLiteral("frmMainForm"));
  other.setObjectName(QStringLiteral("frmOtherForm"));
  main.show();
  other.show();
  // The first argument is the form to keep: on yes main stays visible and other is closed.
  QTimer::singleShot(0, [&main] { vx::WrenException(&main, "broken", true); });
  EXPECT_TRUE(guitest::RunScript(QStringLiteral("dialog error \"Wrenware Program Incident...\" -> yes")).Ok);
  EXPECT_TRUE(main.isVisible());
  EXPECT_FALSE(other.isVisible());
  // The silent abort shows nothing.
  bool after = false;
  // Guarded must swallow the abort; if it let it through, the line after would not be reached. No
  // script is running here to close a dialog.
  vx::Guarded(&main, [] { throw qr::EAbort("Operation aborted"); });
  after = true;
  EXPECT_TRUE(after);
}

TEST(FormHelpers, KeepFormOnScreenAndCloseOtherForms) {
  guitest::App();
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  QWidget form;
  form.resize(300, 200);
  // Places the 300 pixel wide form 200 pixels past the right edge and 40 above the top, so both
  // directions need correcting.
  form.move(screen.width() - 100, -40);
  form.show();
  vx::KeepFormOnScreen(&form);
  // QRect::right() is left + width - 1, hence the + 1. The form ends one pixel inside the screen,
  // the same margin as at the top.
  EXPECT_EQ(form.frameGeometry().right() + 1, screen.width() - 1);
  EXPECT_EQ(form.y(), 1);
  QWidget a, b;
  a.show();
  b.show();
  vx::CloseOtherForms(&a);
  EXPECT_TRUE(a.isVisible());
  EXPECT_FALSE(b.isVisible());
  // The form from the first half is still open and must be closed too, not just the newer b.
  EXPECT_FALSE(form.isVisible());
}

}  // namespace
