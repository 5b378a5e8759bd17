// The application's dialogs and application-wide services as Qt windows:
// the message dialogs of vx::UserPrompts (QMessageBox, the tone through
// QApplication::beep), the folder choice, the exception handler that shows
// an error and copies it to the clipboard, the help menu, the help pop-up
// and the help page made from a form, the start-up checks, and the form
// placement helpers.
//
// Every dialog shown here carries two dynamic properties, "vxKind" (info,
// warning, error, confirm, message, file) and "vxText" (the text as the
// program wrote it, line breaks as "\r"), so that the script surface can
// recognise and answer it whatever the platform draws.
#pragma once

#include "framework/vxPrompts.h"
#include <QtWidgets/QApplication>
#include <QtWidgets/QDialog>
#include <QtWidgets/QMainWindow>
#include <exception>
#include <functional>
#include <memory>
#include <string>

class QMenu;
class QTranslator;

namespace vx {

// A program text (UTF-8, line breaks "\r", "\n" or "\r\n") as Qt shows it.
QString ToQt(const std::string& text);
// Line breaks of any kind written as "\r": how the script compares texts.
QString CanonicalBreaks(const QString& text);

// Set once the program is ending (its main form closes, a signal came, a
// script is over): from then on no dialog is shown; each is answered as
// cancelled (No, no folder), so no nested loop can hold the end up.
void SetClosingDown(bool closing);
bool ClosingDown();

class QtUserPrompts : public UserPrompts, private ToneSink {
 public:
  QtUserPrompts();
  bool ChooseFolder(const std::string& caption, std::string& folder) override;

 protected:
  void Show(Kind kind, const std::string& text, int helpContext) override;
  bool Confirm(const std::string& text, int helpContext) override;

 private:
  void PlayTone(int frequencyHz, int milliseconds) override;
};

// The application's exception handler: an information (a failed check of
// the program's assumptions, a conversion error) or an incident, shown
// modally; Yes to an incident closes every other visible form.  The
// message goes to the clipboard in both cases.  `mainForm` may be null.
void WrenException(QWidget* mainForm, const std::exception& error);
void WrenException(QWidget* mainForm, const std::string& message, bool incident);

// Runs `work`, handing any exception to WrenException: the handlers of
// buttons and menus run through it.
void Guarded(QWidget* mainForm, const std::function<void()>& work);

// The QApplication whose event delivery hands an escaping exception to the
// exception handler instead of letting it cross Qt.
class ScreenKeeper;

// On a platform without a window manager the application places and
// stacks its windows through `Keeper` (vxScreenKeeper); elsewhere it is null.
class GuiApplication : public QApplication {
 public:
  GuiApplication(int& argc, char** argv);
  bool notify(QObject* receiver, QEvent* event) override;
  QWidget* MainForm = nullptr;
  ScreenKeeper* Keeper = nullptr;
};

// Appends "&Help" with its seven items to the form's menu bar (actions
// actHelpContents, actHelpOnThisWindow, actHelpContextSensitive,
// actHelpKeywordSearch, actHelpPartialSearch, actHelpHowToUse,
// actHelpAbout).  The help items open the help page of the active form;
// About runs `showAbout`.
QMenu* AddHelpMenu(QMainWindow* form, const std::function<void()>& showAbout);
// Gives every named control of the form the pop-up items "What is this?"
// (its hint in a message) and "Help on &This window" (the help page).
void AddHelpPopup(QWidget* form);
// The help page of a form (frmHelp): its caption, then each named
// control's text and hint.  Made (not shown) with `parent`; shown modally.
QDialog* MakeHelpPage(QWidget* form, QWidget* parent);
void ShowHelpPage(QWidget* form);
// The page's text (what ShowHelpPage shows).
QString HelpPageText(QWidget* form);

// The checks of the machine a form needs: a screen at least 800 pixels
// wide and a default printer (QPrinterInfo), each a warning.
bool CheckStartupEnvironment();

// Qt's own texts (standard buttons, file and print dialogs) in `language`
// ("fr"), from the Qt translations installed on the machine; installed in
// the application for the life of the result, null when none is found.
std::unique_ptr<QTranslator> InstallQtTranslations(const QString& language);

// Moves a form back onto the screen (the framework's rule).
void KeepFormOnScreen(QWidget* form);
// Closes every visible top-level form except `keep`: modal dialogs are
// rejected, the others closed (their close handlers run).
void CloseOtherForms(QWidget* keep);

// Waits, at most `limitMs`, until no thread of Qt's thread pools is left in
// the process; true when none is.  The application's destructor stops the
// pool threads (painting spreads large fills over them) and deletes them as
// soon as each has signalled its end, but each thread still has its own
// exit to run, and that exit releases the thread's Qt data.  A program that
// returns from main at once runs exit() beside such threads: the library's
// static data is torn down under them, and a leak check at exit finds their
// data held by a thread already half gone.  Called after the application
// object is destroyed, before the program returns.
bool AwaitPoolThreadsGone(int limitMs);

}  // namespace vx
