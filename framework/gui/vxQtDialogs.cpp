// Dialogs are modal windows whose kind and text sit in dynamic properties,
// so a script sees what the user sees without reading the platform's
// drawing.  The exception handler never lets a second exception escape:
// it runs inside event delivery, where nothing may leave Qt.
#include "framework/gui/vxQtDialogs.h"
#include "framework/gui/vxScreenKeeper.h"
#include <QtCore/QLibraryInfo>
#include <QtCore/QLocale>
#include <QtCore/QPointer>
#include <QtCore/QTranslator>
#include "foundation/consistency_check.h"
#include "foundation/platform_exceptions.h"
#include "framework/vxUtils.h"
#include <QtGui/QAction>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtPrintSupport/QPrinterInfo>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMenuBar>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#if defined(QR_SANITIZED)
// The font configuration library under Qt keeps what it reads for the life
// of the process (nobody calls its clean-up), and Qt's VNC platform never
// frees its screen's buffers: not leaks of ours.  Weak, as the report
// library says the first to programs that link both.
extern "C" __attribute__((weak)) const char* __lsan_default_suppressions() {
  // The leak checker calls this by its fixed name and reads one rule a line; a leak whose stack
  // passes through a library named after "leak:" is not reported.
  return "leak:libfontconfig.so\nleak:libqvnc.so\n";
}
// Stops the leak checker from listing the suppressions it matched. It is weak too, so a strong
// definition elsewhere in the program takes its place.
extern "C" __attribute__((weak)) const char* __lsan_default_options() { return "print_suppressions=0"; }
#endif

namespace vx {

// CR LF must be replaced before the lone CR: "a\r\nb" becomes "a\nb", while the other order would
// give two breaks. The length is passed along, so a zero byte inside the text does not cut it
// short.
QString ToQt(const std::string& text) {
  QString s = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  s.replace(QLatin1String("\r\n"), QLatin1String("\n"));
  s.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  return s;
}

// The counterpart of ToQt for scripts, which write a break as "\r": "a\r\nb\nc" becomes "a\rb\rc".
// Here again the pair goes first, else it would end up as two breaks.
QString CanonicalBreaks(const QString& text) {
  QString s = text;
  s.replace(QLatin1String("\r\n"), QLatin1String("\r"));
  s.replace(QLatin1Char('\n'), QLatin1Char('\r'));
  return s;
}

namespace {

// While this is true, message boxes and the folder dialog answer without opening. Setting it does
// not close a dialog that is already open.
bool closingDown = false;

// The order must match the Kind enumeration and the icon table in Show, since all are reached by
// the same number. A number outside 0 to 3 gives "message".
const char* KindName(int kind) {
  static const char* const kNames[] = {"info", "warning", "error", "message"};
  return kind >= 0 && kind < 4 ? kNames[kind] : "message";
}

// A message box marked for the script surface.  The Help button of a
// dialog with a help context does nothing: there is no help file.
int RunMessageBox(QMessageBox::Icon icon, const char* kind, const std::string& text,
                  QMessageBox::StandardButtons buttons, QMessageBox::StandardButton escape) {
  // Closing down gives the answer that Esc would give, so a question counts as No and no new
  // nested loop starts.
  if (closingDown) return static_cast<int>(escape);
  // A modal dialog comes before the active window, so that a box raised from within it opens above
  // it and is not blocked by it.
  QWidget* parent = QApplication::activeModalWidget();
  if (!parent) parent = QApplication::activeWindow();
  QMessageBox box(icon, QGuiApplication::applicationDisplayName(), ToQt(text), buttons, parent);
  box.setObjectName(QStringLiteral("dlgMessage"));
  box.setProperty("vxKind", QString::fromLatin1(kind));
  // The property keeps the breaks in the script's form, while the visible text uses Qt's, so a
  // script can compare the text exactly.
  box.setProperty("vxText", CanonicalBreaks(QString::fromUtf8(text.c_str())));
  // Esc and the window's close button thus give the same answer as the closing-down path above.
  box.setEscapeButton(escape);
  // Named, so a script can read the buttons' texts (the translated ones).
  static const std::pair<QMessageBox::StandardButton, const char*> kButtonNames[] = {{QMessageBox::Yes, "btnYes"},
                                                                                     {QMessageBox::No, "btnNo"},
                                                                                     {QMessageBox::Ok, "btnOk"},
                                                                                     {QMessageBox::Cancel, "btnCancel"},
                                                                                     {QMessageBox::Help, "btnHelp"}};
  // The table lists all buttons used in this file; button() gives null for those this box lacks,
  // and they are skipped.
  for (const auto& [button, name] : kButtonNames)
    if (QAbstractButton* b = box.button(button)) b->setObjectName(QLatin1String(name));
  // The box runs a nested event loop in which the parent may be deleted; the QPointer then turns
  // null, where a plain pointer would dangle.
  QPointer<QWidget> over = parent;
  box.exec();
  // The window the box was shown over is active again (platforms without a
  // window manager may hand activation to another window).
  if (over && over->isVisible() && !closingDown) over->activateWindow();
  // No button is recorded when the box was ended from code, as CloseOtherForms does with reject;
  // this too counts as the escape button.
  QAbstractButton* clicked = box.clickedButton();
  return clicked ? static_cast<int>(box.standardButton(clicked)) : static_cast<int>(escape);
}

}  // namespace

void SetClosingDown(bool closing) { closingDown = closing; }
bool ClosingDown() { return closingDown; }

QtUserPrompts::QtUserPrompts() { SetToneSink(this); }

// Both numbers are dropped, because the system beep takes neither.
void QtUserPrompts::PlayTone(int, int) { QApplication::beep(); }

// The kind indexes the icon table without a range check, so a new kind needs an entry here and in
// KindName, at the same place. A nonzero help context adds the Help button, except for plain
// messages.
void QtUserPrompts::Show(Kind kind, const std::string& text, int helpContext) {
  static const QMessageBox::Icon kIcons[] = {QMessageBox::Information, QMessageBox::Warning, QMessageBox::Critical,
                                             QMessageBox::NoIcon};
  const int k = static_cast<int>(kind);
  QMessageBox::StandardButtons buttons = QMessageBox::Ok;
  if (helpContext != 0 && kind != Kind::Message) buttons |= QMessageBox::Help;
  RunMessageBox(kIcons[k], KindName(k), text, buttons, QMessageBox::Ok);
}

// Just an explicit Yes gives true; No, Esc, a closed box and closing down all give false, so
// callers should word the question so that No is the harmless answer.
bool QtUserPrompts::Confirm(const std::string& text, int helpContext) {
  QMessageBox::StandardButtons buttons = QMessageBox::Yes | QMessageBox::No;
  if (helpContext != 0) buttons |= QMessageBox::Help;
  return RunMessageBox(QMessageBox::Question, "confirm", text, buttons, QMessageBox::No) == QMessageBox::Yes;
}

// `folder` is the starting place on entry and the choice on return. It is left untouched when the
// answer is false, so the caller keeps its earlier value.
bool QtUserPrompts::ChooseFolder(const std::string& caption, std::string& folder) {
  if (closingDown) return false;
  QWidget* parent = QApplication::activeModalWidget();
  if (!parent) parent = QApplication::activeWindow();
  QFileDialog dialog(parent, ToQt(caption), QString::fromStdString(folder));
  dialog.setObjectName(QStringLiteral("dlgFolder"));
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly, true);
  // Qt's own dialog is made of widgets and runs in this process, so a script can find and answer
  // it; the platform's native one could not be reached in that way.
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  dialog.setProperty("vxKind", QStringLiteral("file"));
  dialog.setProperty("vxText", CanonicalBreaks(ToQt(caption)));
  if (dialog.exec() != QDialog::Accepted) return false;
  // A script's answer is taken as given; the user's is the selected folder.
  QString chosen = dialog.property("vxChosen").toString();
  // The property is empty unless something set it while the dialog was open, and then the dialog's
  // own selection counts.
  if (chosen.isEmpty() && !dialog.selectedFiles().isEmpty()) chosen = dialog.selectedFiles().first();
  if (chosen.isEmpty()) return false;
  folder = chosen.toStdString();
  // Callers can append a file name directly: "/srv/data" becomes "/srv/data/", while "/" stays as
  // it is. The text is not empty at this point, so back() has a character to read.
  if (folder.back() != '/') folder += '/';
  return true;
}

// An incident asks whether to close the other forms and Yes does so, sparing mainForm; any other
// error is just shown. In both cases the bare message, not the longer text of the box, goes to the
// clipboard, and only once the box is answered.
void WrenException(QWidget* mainForm, const std::string& message, bool incident) {
  const std::string text = WrenExceptionText(incident, message);
  int answer;
  if (incident)
    answer = RunMessageBox(QMessageBox::Critical, "error", text, QMessageBox::Yes | QMessageBox::No | QMessageBox::Help,
                           QMessageBox::No);
  else
    answer = RunMessageBox(QMessageBox::Information, "info", text, QMessageBox::Ok | QMessageBox::Help,
                           QMessageBox::Ok);
  if (incident && answer == QMessageBox::Yes) CloseOtherForms(mainForm);
  if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(QString::fromUtf8(message.c_str()));
}

// A failed assertion or conversion is shown as information; every other type is an incident. So a
// std::runtime_error brings the critical box with the Yes and No question, and its what() is the
// message.
void WrenException(QWidget* mainForm, const std::exception& error) {
  const bool information = dynamic_cast<const qr::EAssertionFailed*>(&error) != nullptr ||
                           dynamic_cast<const qr::EConvertError*>(&error) != nullptr;
  const auto* own = dynamic_cast<const qr::Exception*>(&error);
  WrenException(mainForm, own ? own->Message() : std::string(error.what()), !information);
}

// Returns normally after a caught exception: the rest of `work` is skipped, but the caller's next
// lines run. Handlers are tried in order, so the silent one must stay ahead of the general one. A
// thrown value of a type outside these two passes through.
void Guarded(QWidget* mainForm, const std::function<void()>& work) {
  try {
    work();
  } catch (const qr::EAbort&) {
    // The silent abort: the operation ends without a message.
  } catch (const std::exception& e) {
    WrenException(mainForm, e);
  }
}

GuiApplication::GuiApplication(int& argc, char** argv) : QApplication(argc, argv) {
  if (PlatformWithoutWindowManager()) {
    Keeper = new ScreenKeeper(this);
    // A filter on the application object sees the events of every object in its thread before they
    // are delivered, so the keeper need not be attached to each window. It is a child of the
    // application and is deleted with it.
    installEventFilter(Keeper);
  }
}

// Catches what slots and event handlers throw without a Guarded of their own. Answering true
// reports the event as handled, so Qt goes on as after a normal delivery.
bool GuiApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const qr::EAbort&) {
    return true;
  } catch (const std::exception& e) {
    // Showing the error opens a dialog and can throw in its turn. The inner block turns that into
    // a line on stderr, which still carries the first error's text.
    try {
      WrenException(MainForm, e);
    } catch (...) {
      std::fprintf(stderr, "payroll: %s\n", e.what());
    }
    return true;
  }
}

namespace {

// The control's own text as the help page and the script read it.
QString ShownControlText(QObject* o) {
  // Windows are tested first, so that a dialog or main window answers with its title whatever its
  // class.
  if (auto* w = qobject_cast<QWidget*>(o); w && w->isWindow()) return w->windowTitle();
  if (auto* l = qobject_cast<QLabel*>(o)) return l->text();
  if (auto* b = qobject_cast<QAbstractButton*>(o)) return b->text();
  // An edit that hides its input gives no text, which keeps a typed password off the help page.
  if (auto* e = qobject_cast<QLineEdit*>(o)) return e->echoMode() == QLineEdit::Normal ? e->text() : QString();
  if (auto* c = qobject_cast<QComboBox*>(o)) return c->currentText();
  if (auto* g = qobject_cast<QGroupBox*>(o)) return g->title();
  if (auto* a = qobject_cast<QAction*>(o)) return a->text();
  return {};
}

QString ControlHint(QObject* o) {
  if (auto* w = qobject_cast<QWidget*>(o)) return w->toolTip();
  // An action without a tooltip of its own answers with its text stripped of the "&", so "&Print"
  // would give the hint "Print". Comparing with the stripped text drops such a repetition.
  if (auto* a = qobject_cast<QAction*>(o)) return a->toolTip() == a->text().remove(QLatin1Char('&')) ? QString()
                                                                                                       : a->toolTip();
  return {};
}

}  // namespace

QString HelpPageText(QWidget* form) {
  QString page = form->windowTitle() + QLatin1String("\n\n");
  const QList<QWidget*> children = form->findChildren<QWidget*>();
  for (QWidget* w : children) {
    // Passes over unnamed widgets, Qt's inner parts, and children that are windows of their own.
    // isVisibleTo asks whether a widget would show if the form did, so the page can be built while
    // the form itself is hidden.
    if (w->objectName().isEmpty() || w->objectName().startsWith(QLatin1String("qt_")) || !w->isVisibleTo(form) ||
        w->window() != form)
      continue;
    const QString text = ShownControlText(w).remove(QLatin1Char('&'));
    const QString hint = ControlHint(w);
    if (text.isEmpty() && hint.isEmpty()) continue;
    // A control without text is listed under its object name, so the empty login edit gives
    // "edUsername: Remplir avec votre nom d'utilisateur", while a button gives its caption without
    // the "&".
    page += text.isEmpty() ? w->objectName() : text;
    if (!hint.isEmpty()) page += QLatin1String(": ") + hint;
    page += QLatin1Char('\n');
  }
  return page;
}

QDialog* MakeHelpPage(QWidget* form, QWidget* parent) {
  auto* page = new QDialog(parent);
  page->setObjectName(QStringLiteral("frmHelp"));
  page->setWindowTitle(QStringLiteral("Aide - ") + form->windowTitle());
  auto* layout = new QVBoxLayout(page);
  auto* memo = new QPlainTextEdit(page);
  memo->setObjectName(QStringLiteral("memHelp"));
  memo->setReadOnly(true);
  // The text is taken once, when the page is made; later changes in the form do not reach it.
  memo->setPlainText(HelpPageText(form));
  memo->setMinimumSize(420, 260);
  layout->addWidget(memo);
  auto* close = new QPushButton(QStringLiteral("&Fermer"), page);
  close->setObjectName(QStringLiteral("btnClose"));
  close->setDefault(true);
  QObject::connect(close, &QPushButton::clicked, page, &QDialog::accept);
  layout->addWidget(close, 0, Qt::AlignRight);
  return page;
}

void ShowHelpPage(QWidget* form) {
  if (!form) return;
  // The page has a parent but is owned here as well: deleting it when the function ends removes it
  // from the parent's children, so pages do not pile up over the form's life. An open modal dialog
  // becomes the parent, so the page can be used above it.
  std::unique_ptr<QDialog> page(
      MakeHelpPage(form, QApplication::activeModalWidget() ? QApplication::activeModalWidget() : form));
  page->exec();
}

namespace {

// The form a help item speaks of: the modal dialog, else the active
// window, else the form the menu belongs to.
QWidget* HelpTarget(QWidget* fallback) {
  if (QWidget* modal = QApplication::activeModalWidget()) return modal;
  if (QWidget* active = QApplication::activeWindow()) return active;
  return fallback;
}

}  // namespace

QMenu* AddHelpMenu(QMainWindow* form, const std::function<void()>& showAbout) {
  QMenu* menu = form->menuBar()->addMenu(QStringLiteral("&Help"));
  menu->setObjectName(QStringLiteral("mnuHelp"));
  static const char* const kItems[][2] = {{"actHelpContents", "&Contents"},
                                          {"actHelpOnThisWindow", "Help on &This window"},
                                          {"actHelpContextSensitive", "Context &sensitive help"},
                                          {"actHelpKeywordSearch", "&Keyword Search"},
                                          {"actHelpPartialSearch", "&Partial Search"},
                                          {"actHelpHowToUse", "How to &use Help"},
                                          {"actHelpAbout", "&About this software"}};
  for (const auto& item : kItems) {
    QAction* action = menu->addAction(QString::fromUtf8(item[1]));
    action->setObjectName(QString::fromLatin1(item[0]));
    // Compared as a std::string because comparing two char pointers would compare addresses. Every
    // entry but this one opens the same help page.
    const bool about = std::string(item[0]) == "actHelpAbout";
    // With the form as context the connection ends when the form is deleted. `showAbout` is
    // captured by copy, since the caller's object may be gone by the time the item is chosen.
    QObject::connect(action, &QAction::triggered, form, [form, about, showAbout] {
      Guarded(form, [&] {
        if (about) {
          if (showAbout) showAbout();
        } else {
          ShowHelpPage(HelpTarget(form));
        }
      });
    });
  }
  return menu;
}

// Works on the children present at the call, so it must run after the form is built; controls
// added later get no popup.
void AddHelpPopup(QWidget* form) {
  const QList<QWidget*> children = form->findChildren<QWidget*>();
  for (QWidget* w : children) {
    if (w->objectName().isEmpty() || w->objectName().startsWith(QLatin1String("qt_"))) continue;
    if (qobject_cast<QMenu*>(w) || qobject_cast<QMenuBar*>(w)) continue;
    // Leaves alone a control that already has its own popup, and also makes a second call
    // harmless: the policy set below would otherwise lead to two menus for one click.
    if (w->contextMenuPolicy() == Qt::CustomContextMenu) continue;
    w->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(w, &QWidget::customContextMenuRequested, w, [w, form](const QPoint& at) {
      QMenu menu(w);
      menu.setObjectName(form->objectName() + QStringLiteral("PopHelpMenu"));
      QAction* what = menu.addAction(QStringLiteral("What is this?"));
      QAction* page = menu.addAction(QStringLiteral("Help on &This window"));
      // A menu dismissed without a choice gives null, which matches neither action, so nothing
      // happens.
      QAction* chosen = menu.exec(w->mapToGlobal(at));
      Guarded(form, [&] {
        if (chosen == what) {
          const QString hint = w->toolTip().isEmpty() ? form->windowTitle() : w->toolTip();
          Prompts().ShowMessage(hint.toStdString());
        } else if (chosen == page) {
          ShowHelpPage(form);
        }
      });
    });
  }
}

bool CheckStartupEnvironment() {
  ScreenEnvironment environment;
  // Without a primary screen the width keeps the default of ScreenEnvironment.
  if (QScreen* screen = QGuiApplication::primaryScreen()) environment.ScreenWidth = screen->geometry().width();
  environment.HasDefaultPrinter = !QPrinterInfo::defaultPrinter().isNull();
  // No font-size or common-controls equivalent here: both pass.
  environment.PixelsPerInch = 96;
  environment.ComCtlMajor = 6;
  return CheckEnvironment(environment);
}

// The caller must keep the returned object for as long as the texts are wanted, because a
// QTranslator removes itself from the application when deleted. For "fr" the names tried include
// qtbase_fr. Null means that the file did not load or was not installed.
std::unique_ptr<QTranslator> InstallQtTranslations(const QString& language) {
  auto translator = std::make_unique<QTranslator>();
  if (!translator->load(QLocale(language), QStringLiteral("qtbase"), QStringLiteral("_"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath)) ||
      !QCoreApplication::installTranslator(translator.get()))
    return nullptr;
  return translator;
}

void KeepFormOnScreen(QWidget* form) {
  QScreen* screen = form->screen() ? form->screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect s = screen->geometry();
  // The frame's size is passed, not the form's, so that the title bar and borders count as well.
  // The arguments select the overload that computes the place from plain numbers.
  const FormPlace place =
      vx::KeepFormOnScreen(s.width(), s.height(), form->x(), form->y(), form->frameGeometry().width(),
                           form->frameGeometry().height());
  form->move(place.Left, place.Top);
}

void CloseOtherForms(QWidget* keep) {
  // Innermost modal dialog first, so each nested loop can end.
  while (QWidget* modal = QApplication::activeModalWidget()) {
    // When the window to keep is itself the innermost modal one, the loop stops there, as it would
    // otherwise find it again and again.
    if (modal == keep) break;
    if (auto* dialog = qobject_cast<QDialog*>(modal))
      dialog->reject();
    else
      modal->close();
    // A dialog may refuse to close and stay the active modal widget; hiding it takes it out of
    // that role, without which this loop would not end.
    if (QApplication::activeModalWidget() == modal) modal->hide();
  }
  // Comes after the modal dialogs are dealt with, since they block the windows beneath them.
  // close() is a request that a window's closeEvent may refuse, and the answer is not read here.
  const QList<QWidget*> tops = QApplication::topLevelWidgets();
  for (QWidget* w : tops)
    if (w != keep && w->isVisible() && !qobject_cast<QMenu*>(w)) w->close();
}

namespace {

// Qt names the threads of every QThreadPool so; the kernel keeps the first
// fifteen characters of a thread's name, which is all of it.
constexpr const char* kPoolThreadName = "Thread (pooled)";

// Each entry of this directory is one thread of the process, and its comm file holds the thread's
// name.
bool PoolThreadLeft() {
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return false;  // no way to look: nothing to wait for
  bool found = false;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    // A thread may end between the listing and the reading; its file then gives no line and the
    // entry counts as gone.
    if (std::getline(comm, name) && name == kPoolThreadName) {
      found = true;
      break;
    }
  }
  ::closedir(tasks);
  return found;
}

}  // namespace

// Looks once before testing the time, so a limit of 0 still gives a true answer when no pool
// thread is left. After that it looks again about every millisecond, and false means that one was
// still there at the deadline. The steady clock keeps the wait unaffected by changes of the system
// time.
bool AwaitPoolThreadsGone(int limitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (PoolThreadLeft()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace vx
