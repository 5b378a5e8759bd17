// Each step resolves its target first and acts last: a target that is
// missing, hidden or disabled is retried (the form may still be opening)
// until the step's 10 s are spent, and only an action that may block in a
// modal dialog moves the index on before it acts.
#include "framework/gui/vxFormScript.h"
#include "framework/gui/vxQtDialogs.h"
#include "framework/gui/vxScreenKeeper.h"
#include <QtCore/QFile>
#include <QtCore/QTimer>
#include <QtGui/QAction>
#include <QtGui/QKeyEvent>
#include <QtGui/QKeySequence>
#include <QtGui/QPixmap>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QAbstractItemView>
#include <QtWidgets/QApplication>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QDialog>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMenuBar>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QTabWidget>
#include <QtWidgets/QTableWidget>
#include <QtWidgets/QTextEdit>

// Qt's own way to let shortcuts see a synthetic key press first (the one
// its test library uses).
Q_GUI_EXPORT bool qt_sendShortcutOverrideEvent(QObject* o, ulong timestamp, int k, Qt::KeyboardModifiers mods,
                                               const QString& text = QString(), bool autorep = false,
                                               ushort count = 1);

namespace vx {

namespace {

// Tick waits this long between two tries of a step that returned Retry, so a step that never
// succeeds is tried some fifty times a second until limitMs_ has passed.
constexpr int kRetryMs = 20;

// Null counts as not shown, so callers may pass a window pointer unchecked. Menus and tooltips are
// top-level widgets too, and without this test an open popup could be taken for the form under
// test.
bool Shown(QWidget* w) { return w && w->isVisible() && !qobject_cast<QMenu*>(w) && !(w->windowType() == Qt::ToolTip); }

// Joins with single spaces whatever stood between the words in the script. A text with runs of
// spaces has to be quoted there, which makes it one word.
QString Words(const QStringList& words, int from) { return words.mid(from).join(QLatin1Char(' ')); }

// Expected text against the actual one: exact after line breaks are made
// "\r", or a prefix when the expected text ends in "...".
bool TextMatches(const QString& expected, const QString& actual) {
  // Both sides go through the same conversion, so it does not matter which line break a widget or
  // a script line uses.
  const QString e = CanonicalBreaks(expected), a = CanonicalBreaks(actual);
  // The three dots are cut off before the comparison: "Open..." matches "Open file" and also a
  // label that itself reads "Open...".
  if (e.endsWith(QLatin1String("..."))) return a.startsWith(e.left(e.size() - 3));
  return a == e;
}

// Only a modal window carrying the vxKind property counts as a question to be answered. Any other
// modal window gives null here and is handled as an ordinary window, which ScriptActiveWindow
// still puts first.
QWidget* ModalDialogOpen() {
  QWidget* modal = QApplication::activeModalWidget();
  return modal && modal->property("vxKind").isValid() ? modal : nullptr;
}

// The window test comes first, so a top-level widget yields its title whatever its class. Button
// and action texts keep their mnemonic sign: a button labelled "&Save" has to be expected as
// "&Save".
QString ObjectText(QObject* o) {
  if (auto* w = qobject_cast<QWidget*>(o); w && w->isWindow()) return w->windowTitle();
  if (auto* l = qobject_cast<QLabel*>(o)) return l->text();
  if (auto* b = qobject_cast<QAbstractButton*>(o)) return b->text();
  if (auto* e = qobject_cast<QLineEdit*>(o)) return e->text();
  if (auto* c = qobject_cast<QComboBox*>(o)) return c->currentText();
  if (auto* p = qobject_cast<QPlainTextEdit*>(o)) return p->toPlainText();
  if (auto* t = qobject_cast<QTextEdit*>(o)) return t->toPlainText();
  if (auto* g = qobject_cast<QGroupBox*>(o)) return g->title();
  if (auto* m = qobject_cast<QMenu*>(o)) return m->title();
  if (auto* a = qobject_cast<QAction*>(o)) return a->text();
  return {};
}

// Only combo boxes, list widgets and tab widgets have items here; other objects give an empty
// list. The callers join the list with '|', the form a script has to use in "expect NAME items".
QStringList ObjectItems(QObject* o) {
  QStringList items;
  if (auto* c = qobject_cast<QComboBox*>(o))
    for (int i = 0; i < c->count(); ++i) items << c->itemText(i);
  if (auto* l = qobject_cast<QListWidget*>(o))
    for (int i = 0; i < l->count(); ++i) items << l->item(i)->text();
  if (auto* t = qobject_cast<QTabWidget*>(o))
    for (int i = 0; i < t->count(); ++i) items << t->tabText(i);
  return items;
}

// The specific classes are tested before QAbstractItemView because a QListWidget is one as well.
// An object without a notion of a current item falls through to its text, so "current" also works
// on a line edit.
QString ObjectCurrent(QObject* o) {
  // Without a selected index the answer is empty, even if an editable combo box holds typed text;
  // that text is what ObjectText returns.
  if (auto* c = qobject_cast<QComboBox*>(o)) return c->currentIndex() < 0 ? QString() : c->currentText();
  if (auto* l = qobject_cast<QListWidget*>(o)) return l->currentItem() ? l->currentItem()->text() : QString();
  if (auto* t = qobject_cast<QTabWidget*>(o)) return t->currentIndex() < 0 ? QString() : t->tabText(t->currentIndex());
  if (auto* v = qobject_cast<QAbstractItemView*>(o)) {
    const QModelIndex at = v->currentIndex();
    // The row is named by its column 0, whichever column holds the current cell. RunChoose finds
    // rows by the same column, so a row chosen there reads back under the same text.
    return at.isValid() && v->model() ? v->model()->index(at.row(), 0).data(Qt::DisplayRole).toString() : QString();
  }
  return ObjectText(o);
}

// A widget counts as disabled when one of its ancestors is. Anything that is neither widget nor
// action answers false, and Usable therefore refuses it.
bool ObjectEnabled(QObject* o) {
  if (auto* w = qobject_cast<QWidget*>(o)) return w->isEnabled();
  if (auto* a = qobject_cast<QAction*>(o)) return a->isEnabled();
  return false;
}

// QWidget::isVisible needs the ancestors shown too, so a control on a tab page that is not in
// front counts as hidden until a step brings the page forward.
bool ObjectVisible(QObject* o) {
  if (auto* w = qobject_cast<QWidget*>(o)) return w->isVisible();
  if (auto* a = qobject_cast<QAction*>(o)) return a->isVisible();
  return false;
}

// Qt makes up an action's tooltip from its text when none was set. For "&Save" the plain text is
// "Save" and so is the made-up tip, so the result is empty and a dump lists only tips that add
// something.
QString ObjectTip(QObject* o) {
  if (auto* w = qobject_cast<QWidget*>(o)) return w->toolTip();
  if (auto* a = qobject_cast<QAction*>(o)) {
    QString plain = a->text();
    plain.remove(QLatin1Char('&'));
    return a->toolTip() == plain ? QString() : a->toolTip();
  }
  return {};
}

// The window itself is compared first because findChild looks only at descendants. It goes through
// all levels and finds actions as well as widgets; where a name occurs twice, one match is
// returned and the other is not reported.
QObject* FindIn(QWidget* window, const QString& name) {
  if (!window) return nullptr;
  if (window->objectName() == name) return window;
  if (QObject* o = window->findChild<QObject*>(name)) return o;
  return nullptr;
}

// The cell's display text, R and C from 1 (a table widget or any view
// over a table model).
QString CellText(QObject* o, int r, int c) {
  auto* view = qobject_cast<QAbstractItemView*>(o);
  QAbstractItemModel* model = view ? view->model() : nullptr;
  if (!model) return {};
  // Script cell 1 1 is model index 0, 0. An invalid index yields no data and so an empty string,
  // not an error.
  return model->index(r - 1, c - 1).data(Qt::DisplayRole).toString();
}

QString RowColour(QObject* o, int r) {
  auto* view = qobject_cast<QAbstractItemView*>(o);
  QAbstractItemModel* model = view ? view->model() : nullptr;
  if (!model) return QStringLiteral("default");
  // The foreground of column 0 stands for the whole row; colours set on other columns are not
  // seen.
  const QVariant colour = model->index(r - 1, 0).data(Qt::ForegroundRole);
  if (!colour.isValid()) return QStringLiteral("default");
  const QColor c = colour.value<QBrush>().color();
  // Only the exact pure colours are told apart: 255,0,0 is "red", while 254,0,0 already reads as
  // "default".
  if (c == QColor(Qt::red)) return QStringLiteral("red");
  if (c == QColor(Qt::blue)) return QStringLiteral("blue");
  return QStringLiteral("default");
}

// Delivers one key combination as a press and a release straight to the widget. The order follows
// a real key press: shortcuts are asked first, then the widget gets the events.
void SendKeys(QWidget* target, const QKeyCombination& combination) {
  const int key = static_cast<int>(combination.key());
  const Qt::KeyboardModifiers mods = combination.keyboardModifiers();
  QString text;
  // Qt's codes for letter keys are the upper-case ASCII codes, so key A (0x41) gives "a", and the
  // Shift line below turns it back into "A". With Ctrl or Alt held, and for keys outside this
  // range such as Enter or the arrows, the event carries no text.
  if (key >= 0x20 && key < 0x7f && !(mods & (Qt::ControlModifier | Qt::AltModifier)))
    text = QString(QChar(key)).toLower();
  if (mods & Qt::ShiftModifier) text = text.toUpper();
  // True means a shortcut took the key. Sending the press as well would let the widget handle the
  // same key a second time.
  if (qt_sendShortcutOverrideEvent(target, 0, key, mods, text)) return;
  QKeyEvent press(QEvent::KeyPress, key, mods, text);
  QApplication::sendEvent(target, &press);
  QKeyEvent release(QEvent::KeyRelease, key, mods, text);
  QApplication::sendEvent(target, &release);
}

}  // namespace

// Writes the escapes that Parse reads inside quotes, so dumped text can be pasted back into a
// script. The surrounding quotes are left to the caller, and a value such as C:\dir comes out as
// C:\\dir.
QString ScriptQuoted(const QString& text) {
  QString out;
  const QString t = CanonicalBreaks(text);
  for (QChar ch : t) {
    if (ch == QLatin1Char('\r'))
      out += QLatin1String("\\r");
    else if (ch == QLatin1Char('"'))
      out += QLatin1String("\\\"");
    else if (ch == QLatin1Char('\\'))
      out += QLatin1String("\\\\");
    else
      out += ch;
  }
  return out;
}

// A modal window wins because it blocks input to the others. Next comes the window Qt reports as
// active, and only when that is missing or not Shown are the top-level windows searched. Null
// means that nothing usable is open, which the steps treat as a reason to retry.
QWidget* ScriptActiveWindow() {
  if (QWidget* modal = QApplication::activeModalWidget()) return modal;
  QWidget* active = QApplication::activeWindow();
  if (Shown(active)) return active;
  // The offscreen and VNC platforms do not always hand activation back
  // when a window closes: the frontmost shown window, ordinary windows
  // before tool windows.
  QWidget* best = nullptr;
  const QList<QWidget*> tops = QApplication::topLevelWidgets();
  for (QWidget* w : tops) {
    if (!Shown(w)) continue;
    const bool tool = (w->windowType() == Qt::Tool);
    // The first ordinary window in the list is kept; a tool window holds the place only until an
    // ordinary one turns up.
    if (!best || ((best->windowType() == Qt::Tool) && !tool)) best = w;
  }
  return best;
}

// The active window is searched before the others, so a name used in two open forms means the one
// in front. It is then skipped in the loop because it has already been searched.
QObject* FindScriptObject(const QString& name) {
  QWidget* active = ScriptActiveWindow();
  if (QObject* o = FindIn(active, name)) return o;
  const QList<QWidget*> tops = QApplication::topLevelWidgets();
  for (QWidget* w : tops)
    if (w != active && Shown(w))
      if (QObject* o = FindIn(w, name)) return o;
  return nullptr;
}

QStringList DumpForm(QWidget* form) {
  QStringList lines;
  // A std::function, because the lambda has to call itself for the children.
  std::function<void(QObject*, int)> walk = [&](QObject* o, int depth) {
    // Another window the form owns is a form of its own.
    if (auto* w = qobject_cast<QWidget*>(o); w && w != form && w->isWindow() && !qobject_cast<QMenu*>(w)) return;
    const QString name = o->objectName();
    // Unnamed objects and Qt's internal "qt_" helpers get no line, but their children are still
    // walked: a named field inside an unnamed container is listed, at the container's own depth.
    const bool named = !name.isEmpty() && !name.startsWith(QLatin1String("qt_")) &&
                       (qobject_cast<QWidget*>(o) || qobject_cast<QAction*>(o));
    if (named) {
      QString line = QString(depth * 2, QLatin1Char(' ')) + name + QLatin1Char(' ') +
                     QString::fromLatin1(o->metaObject()->className());
      const QString text = ObjectText(o);
      // A combo box's text is only its current item, so it is left out here and its items are
      // listed further down.
      if (!text.isEmpty() && !qobject_cast<QComboBox*>(o)) line += QStringLiteral(" text=\"%1\"").arg(ScriptQuoted(text));
      const QString tip = ObjectTip(o);
      if (!tip.isEmpty()) line += QStringLiteral(" tip=\"%1\"").arg(ScriptQuoted(tip));
      const QStringList items = ObjectItems(o);
      if (!items.isEmpty()) line += QStringLiteral(" items=\"%1\"").arg(ScriptQuoted(items.join(QLatin1Char('|'))));
      if (!ObjectEnabled(o)) line += QStringLiteral(" disabled");
      // isVisibleTo asks whether the widget would show if the form did. A form that is itself
      // hidden thus does not mark all its controls as hidden, and the form's own line is exempt.
      if (auto* w = qobject_cast<QWidget*>(o); w ? !w->isVisibleTo(form) && w != form : !ObjectVisible(o))
        line += QStringLiteral(" hidden");
      lines << line;
    }
    // The form heads the list; its controls are indented by their named
    // ancestors inside it.
    for (QObject* child : o->children()) walk(child, depth + (named && o != form ? 1 : 0));
  };
  walk(form, 0);
  return lines;
}

// Reads the script line by line and each line character by character. Blank and comment lines
// yield no step. A malformed line becomes a step that fails when its turn comes, so the steps
// before it still run.
std::vector<FormScript::Step> FormScript::Parse(const QString& text) {
  std::vector<Step> steps;
  const QStringList lines = text.split(QLatin1Char('\n'));
  for (int n = 0; n < lines.size(); ++n) {
    QString line = lines[n];
    // A script saved with CR LF line ends would otherwise carry the CR into the last word.
    if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
    Step step;
    // Counted from 1 and over all lines, including those without a step, so the number in a FAIL
    // message fits a text editor.
    step.Line = n + 1;
    step.Text = line.trimmed();
    QString word, error;
    // inWord says that a word has begun even if it has no characters yet. This is how "" becomes
    // an empty word, the way to expect or type an empty text.
    bool inWord = false, quoted = false;
    for (int i = 0; i < line.size() && error.isEmpty(); ++i) {
      const QChar ch = line[i];
      if (quoted) {
        if (ch == QLatin1Char('"')) {
          // A closing quote ends the quoting but not the word: ab"c d"e is the single word abc de.
          quoted = false;
        } else if (ch == QLatin1Char('\\')) {
          // A backslash at the very end of the line finds no next character; the null QChar
          // matches no escape and the line is reported as an error.
          const QChar next = i + 1 < line.size() ? line[i + 1] : QChar();
          if (next == QLatin1Char('"') || next == QLatin1Char('\\'))
            word += next;
          else if (next == QLatin1Char('r'))
            word += QLatin1Char('\r');
          else
            error = QStringLiteral("unknown escape \\%1").arg(next);
          // Steps over the escaped character, or the quote in \" would be seen again and end the
          // quoting.
          ++i;
        } else {
          word += ch;
        }
      } else if (ch == QLatin1Char(' ') || ch == QLatin1Char('\t')) {
        if (inWord) step.Words << word;
        word.clear();
        inWord = false;
      } else if (ch == QLatin1Char('#') && !inWord) {
        // '#' opens a comment only where a word could start, so a#b stays one word.
        break;
      } else if (ch == QLatin1Char('"')) {
        quoted = inWord = true;
      } else {
        word += ch;
        inWord = true;
      }
    }
    if (quoted && error.isEmpty()) error = QStringLiteral("unclosed quote");
    if (inWord && error.isEmpty()) step.Words << word;
    // The words read so far are dropped and replaced by a verb of its own with the message behind
    // it; Run turns that into the step's failure.
    if (!error.isEmpty()) step.Words = QStringList{QStringLiteral("!error"), error};
    if (!step.Words.isEmpty()) steps.push_back(step);
  }
  return steps;
}

// The whole script is parsed up front. The transcript file may be null, in which case Write only
// collects the lines in memory.
FormScript::FormScript(const QString& text, std::FILE* transcript) : steps_(Parse(text)), out_(transcript) {}

// Returns at once: the steps run from the event loop, so the caller needs a running loop before
// anything happens. The closing-down state is cleared because Finish sets it at the end of a
// script.
void FormScript::Start(std::function<void(bool)> finished) {
  onFinished_ = std::move(finished);
  SetClosingDown(false);
  Schedule(0);
}

// The timer also fires inside the nested event loop of a modal dialog, and that lets the steps
// after a blocking action go on. With this as context, a pending tick is dropped when the object
// is destroyed.
void FormScript::Schedule(int ms) { QTimer::singleShot(ms, this, [this] { Tick(); }); }

void FormScript::Write(const QString& line) {
  transcript_ << line;
  if (out_) {
    std::fprintf(out_, "%s\n", line.toUtf8().constData());
    // Flushed after each line, so the transcript is complete up to the last step even if the
    // program hangs or crashes.
    std::fflush(out_);
  }
}

void FormScript::Note(const QString& line) { Write(line); }

void FormScript::Finish(bool ok) {
  // Only the first result counts; a later call must not write a second verdict or start another
  // timer.
  if (finished_) return;
  finished_ = true;
  ok_ = ok;
  Write(ok ? QStringLiteral("script: ok") : QStringLiteral("script: failed"));
  // Once the script is over no one answers: a dialog still open, or one a
  // handler opens while the forms close, is cancelled, so that every
  // nested loop ends.
  SetClosingDown(true);
  // A repeating timer rather than one pass, since closing one dialog can let the waiting code open
  // the next. It also fires within the dialogs' own loops.
  auto* closer = new QTimer(this);
  connect(closer, &QTimer::timeout, this, [] {
    while (QWidget* modal = QApplication::activeModalWidget()) {
      if (auto* dialog = qobject_cast<QDialog*>(modal))
        dialog->reject();
      else
        modal->hide();
      // A dialog may override reject() and stay open. Hiding it makes sure that the same window is
      // not met again and the loop moves on.
      if (QApplication::activeModalWidget() == modal) modal->hide();
    }
  });
  closer->start(10);
  // Deferred to the event loop, so the callback runs after Finish has returned and not in the
  // middle of a step.
  if (onFinished_) QTimer::singleShot(0, this, [this] { onFinished_(ok_); });
}

void FormScript::Tick() {
  if (finished_) return;
  if (index_ >= steps_.size()) {
    Finish(true);
    return;
  }
  // The index and step are copied because an action can open a dialog whose loop runs further
  // ticks before Run returns. By then index_ points to a later step.
  const size_t at = index_;
  const Step step = steps_[at];
  // Started on the first try and left running over the retries, so the limit covers the step as a
  // whole.
  if (!stepClock_.isValid()) stepClock_.start();
  QString reason;
  Outcome outcome;
  // An exception from a step becomes a failed step with its message, since it must not travel
  // through Qt's event loop.
  try {
    outcome = Run(step, reason);
  } catch (const std::exception& e) {
    outcome = Outcome::Fail;
    reason = QString::fromUtf8(e.what());
  }
  switch (outcome) {
    case Outcome::Acted:
      return;  // the step moved on and scheduled the next one itself
    case Outcome::Done:
      index_ = at + 1;
      // An invalid clock makes the next step start its own time from zero.
      stepClock_.invalidate();
      Schedule(0);
      return;
    case Outcome::Retry:
      // Once the time is spent, control leaves the switch and the reason from the last try goes
      // into the FAIL line.
      if (stepClock_.elapsed() < limitMs_) {
        Schedule(kRetryMs);
        return;
      }
      break;
    case Outcome::Fail:
      break;
  }
  // Text and reason are filled in by one arg() call, so a "%3" inside the step's text is printed
  // as it stands and not replaced.
  Write(QStringLiteral("FAIL line %1: %2: %3").arg(step.Line).arg(step.Text, reason));
  Finish(false);
}

// n counts the verb as well: "window NAME" needs 2.
bool FormScript::Need(const QStringList& w, int n, QString& reason) {
  if (w.size() >= n) return true;
  reason = QStringLiteral("too few words");
  return false;
}

// Uses w[1] in the message, so the caller must have checked that a name is there. Callers answer a
// false with Retry, because the control may be enabled or shown a moment later.
bool FormScript::Usable(const QStringList& w, QObject* target, QString& reason) {
  if (ObjectVisible(target) && ObjectEnabled(target)) return true;
  reason = w[1] + QStringLiteral(" is hidden or disabled");
  return false;
}

// Moves on before acting: the action may open a modal dialog whose loop
// runs the next steps.
FormScript::Outcome FormScript::Act(const std::function<void()>& action) {
  // Take "click" as step 4, opening a question, and "dialog" as step 5. The index goes to 5 and a
  // tick is queued before the click; the click does not return, the queued tick runs step 5 inside
  // the question's loop, and its answer lets step 4 return. Scheduled after action(), step 5 would
  // never run and the question would stay open.
  index_ += 1;
  stepClock_.invalidate();
  Schedule(0);
  action();
  return Outcome::Acted;
}

// Fails at once instead of retrying: only a dialog step answers the question, and that step is not
// the current one.
FormScript::Outcome FormScript::DialogOpen(QWidget* dialog, QString& reason) {
  reason = QStringLiteral("a dialog is open: %1: \"%2\"")
               .arg(dialog->property("vxKind").toString(), ScriptQuoted(dialog->property("vxText").toString()));
  return Outcome::Fail;
}

// dialog KIND TEXT [-> ANSWER]: the open question is the one expected; the
// answer presses its button.
FormScript::Outcome FormScript::RunDialog(const QStringList& w, QWidget* dialog, QString& reason) {
  const QString dialogKind = dialog ? dialog->property("vxKind").toString() : QString();
  if (!Need(w, 3, reason)) return Outcome::Fail;
  // Without "->" the step answers "ok", so a plain message needs only its kind and text.
  QString answer = QStringLiteral("ok");
  if (w.size() >= 5 && w[3] == QLatin1String("->")) answer = w[4];
  else if (w.size() != 3) {
    reason = QStringLiteral("dialog KIND TEXT [-> yes|no|ok|cancel]");
    return Outcome::Fail;
  }
  // A file dialog does not count here because RunFile answers those. Both cases are retried, since
  // the expected question may still be on its way.
  if (!dialog || dialogKind == QLatin1String("file")) {
    reason = QStringLiteral("no dialog is open");
    return Outcome::Retry;
  }
  const QString text = dialog->property("vxText").toString();
  // A different question fails at once, as waiting would not turn it into the expected one.
  if (dialogKind != w[1] || !TextMatches(w[2], text)) {
    reason = QStringLiteral("the dialog is %1: \"%2\"").arg(dialogKind, ScriptQuoted(text));
    return Outcome::Fail;
  }
  if (PlatformWithoutWindowManager()) {
    // WindowShownWhole gives the reason why the window is not fully seen; an empty string lets the
    // step go on.
    reason = WindowShownWhole(dialog);
    if (!reason.isEmpty()) return Outcome::Retry;
  }
  auto* box = qobject_cast<QMessageBox*>(dialog);
  QMessageBox::StandardButton wanted = QMessageBox::NoButton;
  const QMessageBox::StandardButton kChoices[][2] = {
      {QMessageBox::Yes, QMessageBox::Ok}, {QMessageBox::No, QMessageBox::Cancel},
      {QMessageBox::Ok, QMessageBox::Yes}, {QMessageBox::Cancel, QMessageBox::No}};
  const char* const kAnswers[] = {"yes", "no", "ok", "cancel"};
  for (int i = 0; i < 4; ++i)
    if (answer == QLatin1String(kAnswers[i]) && box)
      wanted = box->button(kChoices[i][0]) ? kChoices[i][0] : box->button(kChoices[i][1]) ? kChoices[i][1]
                                                                                          : QMessageBox::NoButton;
  // Reached for an answer word outside the four, for a box with neither button of the pair, and
  // for a dialog that is no QMessageBox.
  if (!box || wanted == QMessageBox::NoButton) {
    reason = QStringLiteral("the dialog has no answer ") + answer;
    return Outcome::Fail;
  }
  // Written before the click, because the click resumes the code behind the dialog, and later
  // transcript lines must follow this one.
  Write(QStringLiteral("dialog %1: %2 -> %3").arg(dialogKind, ScriptQuoted(text), answer));
  QAbstractButton* button = box->button(wanted);
  return Act([button] { button->click(); });
}

// file PATH: the open file dialog chooses PATH.
FormScript::Outcome FormScript::RunFile(const QStringList& w, QWidget* dialog, QString& reason) {
  const QString dialogKind = dialog ? dialog->property("vxKind").toString() : QString();
  if (!Need(w, 2, reason)) return Outcome::Fail;
  if (!dialog || dialogKind != QLatin1String("file")) {
    reason = QStringLiteral("no file dialog is open");
    return Outcome::Retry;
  }
  Write(QStringLiteral("file: %1 -> %2").arg(ScriptQuoted(dialog->property("vxText").toString()), w[1]));
  auto* chooser = qobject_cast<QDialog*>(dialog);
  // Set before done() ends the dialog, so the path is already on it when the dialog's loop
  // returns.
  chooser->setProperty("vxChosen", w[1]);
  return Act([chooser] { chooser->done(QDialog::Accepted); });
}

// window, close, grab, dump: steps on the active window.
FormScript::Outcome FormScript::RunOnWindow(const QStringList& w, QString& reason) {
  const QString& verb = w[0];
  if (verb == QLatin1String("window")) {
    if (!Need(w, 2, reason)) return Outcome::Fail;
    QWidget* active = ScriptActiveWindow();
    if (active && active->objectName() == w[1]) {
      // On a screen without a window manager the clerk sees the window
      // only if it is whole and on top: what the step checks there.
      if (PlatformWithoutWindowManager()) reason = WindowShownWhole(active);
      // The reason comes in empty from Tick on each try, so it is non-empty here only if
      // WindowShownWhole found something.
      return reason.isEmpty() ? Outcome::Done : Outcome::Retry;
    }
    reason = QStringLiteral("the active window is ") + (active ? active->objectName() : QStringLiteral("none"));
    return Outcome::Retry;
  }
  if (verb == QLatin1String("close")) {
    QWidget* active = ScriptActiveWindow();
    if (!active) {
      reason = QStringLiteral("no window is open");
      return Outcome::Retry;
    }
    // Goes through Act because closing may raise a question, for example from the window's close
    // event.
    return Act([active] { active->close(); });
  }
  if (verb == QLatin1String("grab") || verb == QLatin1String("dump")) {
    QWidget* active = ScriptActiveWindow();
    if (!active) {
      reason = QStringLiteral("no window is open");
      return Outcome::Retry;
    }
    if (verb == QLatin1String("dump")) {
      for (const QString& line : DumpForm(active)) Write(line);
      return Outcome::Done;
    }
    if (!Need(w, 2, reason)) return Outcome::Fail;
    // Saved as PNG whatever extension the path has. A failed write ends the script, unlike a
    // missing window, which is retried.
    if (!active->grab().save(w[1], "PNG")) {
      reason = QStringLiteral("cannot write ") + w[1];
      return Outcome::Fail;
    }
    return Outcome::Done;
  }
  reason = QStringLiteral("unknown step ") + verb;
  return Outcome::Fail;
}

// key [NAME] KEYS: the keys pressed in the named widget or the focused one.
FormScript::Outcome FormScript::RunKey(const QStringList& w, QString& reason) {
  if (!Need(w, 2, reason)) return Outcome::Fail;
  QObject* target = w.size() >= 3 ? FindScriptObject(w[1]) : nullptr;
  // "key Ctrl+S" goes to the focused widget, "key Name Ctrl+S" to the named one; the word count
  // alone decides which is meant.
  const QString keys = w.size() >= 3 ? w[2] : w[1];
  if (w.size() >= 3 && !target) {
    reason = w[1] + QStringLiteral(" not found");
    return Outcome::Retry;
  }
  QWidget* widget = qobject_cast<QWidget*>(target);
  // Also taken when the name belongs to something that is no widget, such as an action: the keys
  // then go to the active window's focus widget, or to the window itself if it has none.
  if (!widget) {
    QWidget* active = ScriptActiveWindow();
    widget = active ? (active->focusWidget() ? active->focusWidget() : active) : nullptr;
  }
  // Portable text keeps key names such as "Ctrl+S" the same in any user language. Only the first
  // combination of a sequence is sent.
  const QKeySequence sequence = QKeySequence::fromString(keys, QKeySequence::PortableText);
  if (!widget || sequence.isEmpty() || sequence[0].key() == Qt::Key_unknown) {
    reason = widget ? QStringLiteral("unknown keys ") + keys : QStringLiteral("no window is open");
    // Keys that cannot be read stay unreadable, so they fail; a missing window may still appear.
    return widget ? Outcome::Fail : Outcome::Retry;
  }
  if (!widget->isEnabled() || !widget->isVisible()) {
    reason = QStringLiteral("disabled or hidden");
    return Outcome::Retry;
  }
  // Shortcuts answer in the active window only: the window is activated
  // first, and given a moment (platforms activate a window later).
  if (QApplication::activeWindow() != widget->window() && !QApplication::activeModalWidget() &&
      stepClock_.elapsed() < 500) {
    // Asked again on each retry during the step's first 500 ms. After that the keys are sent
    // anyway, so a platform that never reports the window as active does not hold up the script.
    widget->window()->activateWindow();
    reason = QStringLiteral("the window is not active");
    return Outcome::Retry;
  }
  const QKeyCombination combination = sequence[0];
  return Act([widget, combination] {
    // The focus is set just before the keys, inside the action, so that retries leave it alone.
    widget->setFocus();
    SendKeys(widget, combination);
  });
}

// expect NAME PROPERTY VALUE...: retried until the object shows the value.
FormScript::Outcome FormScript::RunExpect(const QStringList& w, QObject* target, QString& reason) {
  // Four words are the minimum, so an empty value must be written as "". Only one word is
  // compared: a value with spaces needs quotes here, while "type" joins its words.
  if (!Need(w, 4, reason)) return Outcome::Fail;
  const QString prop = w[2];
  QString actual, expected = w.size() > 3 ? w[3] : QString();
  if (prop == QLatin1String("text")) actual = ObjectText(target);
  else if (prop == QLatin1String("title"))
    actual = qobject_cast<QWidget*>(target) ? qobject_cast<QWidget*>(target)->window()->windowTitle() : QString();
  else if (prop == QLatin1String("enabled")) actual = ObjectEnabled(target) ? QStringLiteral("1") : QStringLiteral("0");
  else if (prop == QLatin1String("visible")) actual = ObjectVisible(target) ? QStringLiteral("1") : QStringLiteral("0");
  else if (prop == QLatin1String("checked")) {
    auto* b = qobject_cast<QAbstractButton*>(target);
    auto* a = qobject_cast<QAction*>(target);
    // Anything that is neither button nor action reads as "0".
    actual = (b && b->isChecked()) || (a && a->isChecked()) ? QStringLiteral("1") : QStringLiteral("0");
  } else if (prop == QLatin1String("current")) actual = ObjectCurrent(target);
  else if (prop == QLatin1String("items")) actual = ObjectItems(target).join(QLatin1Char('|'));
  else if (prop == QLatin1String("rows")) {
    auto* v = qobject_cast<QAbstractItemView*>(target);
    auto* c = qobject_cast<QComboBox*>(target);
    // A view counts its model's rows, a combo box its items, and any other object gives 0.
    actual = QString::number(v && v->model() ? v->model()->rowCount() : c ? c->count() : 0);
  } else if (prop == QLatin1String("cell")) {
    // "expect Grid cell 2 3 12.50" has six words: row 2, column 3, and the value in w[5] instead
    // of w[3]. Colour takes only a row, so its value is w[4].
    if (!Need(w, 6, reason)) return Outcome::Fail;
    actual = CellText(target, w[3].toInt(), w[4].toInt());
    expected = w[5];
  } else if (prop == QLatin1String("color")) {
    if (!Need(w, 5, reason)) return Outcome::Fail;
    actual = RowColour(target, w[3].toInt());
    expected = w[4];
  } else {
    reason = QStringLiteral("unknown property ") + prop;
    return Outcome::Fail;
  }
  if (TextMatches(expected, actual)) return Outcome::Done;
  // Overwritten on each try, so a timeout reports the value the object had last.
  reason = QStringLiteral("%1 %2 is \"%3\"").arg(w[1], prop, ScriptQuoted(actual));
  return Outcome::Retry;
}

// click NAME: a button, an action or any widget pressed in its middle.
FormScript::Outcome FormScript::RunClick(const QStringList& w, QObject* target, QString& reason) {
  if (!Usable(w, target, reason)) return Outcome::Retry;
  // The button test precedes the general widget case, so buttons are pressed through click() and
  // get no synthetic mouse events.
  if (auto* b = qobject_cast<QAbstractButton*>(target)) return Act([b] { b->click(); });
  if (auto* a = qobject_cast<QAction*>(target)) return Act([a] { a->trigger(); });
  if (auto* p = qobject_cast<QWidget*>(target)) {
    return Act([p] {
      // The middle of the widget in its own coordinates: one of 100 by 20 is pressed at 50, 10.
      const QPointF at(p->width() / 2.0, p->height() / 2.0);
      QMouseEvent press(QEvent::MouseButtonPress, at, p->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, {});
      QApplication::sendEvent(p, &press);
      // The last button argument is the state after the event: the left button is the one
      // released, and none is held any more.
      QMouseEvent release(QEvent::MouseButtonRelease, at, p->mapToGlobal(at), Qt::LeftButton, Qt::NoButton, {});
      QApplication::sendEvent(p, &release);
    });
  }
  reason = w[1] + QStringLiteral(" cannot be clicked");
  return Outcome::Fail;
}

// type NAME TEXT: the text replaces the field's, then the field is left.
FormScript::Outcome FormScript::RunType(const QStringList& w, QObject* target, QString& reason) {
  if (!Need(w, 3, reason)) return Outcome::Fail;
  if (!Usable(w, target, reason)) return Outcome::Retry;
  // The words after the name are joined, so a simple text with single spaces needs no quotes.
  const QString text = Words(w, 2);
  QWidget* field = qobject_cast<QWidget*>(target);
  // An editable combo box is typed into through its inner line edit. One that is not editable
  // stays as it is and is refused below as taking no text.
  if (auto* c = qobject_cast<QComboBox*>(target); c && c->isEditable()) field = c->lineEdit();
  auto* edit = qobject_cast<QLineEdit*>(field);
  auto* memo = qobject_cast<QPlainTextEdit*>(field);
  if (!edit && !memo) {
    reason = w[1] + QStringLiteral(" takes no text");
    return Outcome::Fail;
  }
  return Act([field, edit, memo, text] {
    field->setFocus();
    if (edit) {
      // insert() replaces the selection and runs the result past the field's validator, as typed
      // input would be. The field may therefore end up with something other than the given text,
      // which is why the signal passes edit->text().
      edit->selectAll();
      edit->insert(text);
      emit edit->textEdited(edit->text());
    } else {
      memo->setPlainText(text);
    }
    // Leaving the field ends the edit; a window without focus (not
    // active) gets the end said directly.
    if (field->hasFocus())
      field->clearFocus();
    else if (edit)
      emit edit->editingFinished();
  });
}

// choose NAME ITEM: an item of a list, a combo box, a tab or a grid row.
FormScript::Outcome FormScript::RunChoose(const QStringList& w, QObject* target, QString& reason) {
  if (!Need(w, 3, reason)) return Outcome::Fail;
  if (!Usable(w, target, reason)) return Outcome::Retry;
  const QString item = w[2];
  if (auto* c = qobject_cast<QComboBox*>(target)) {
    const int i = c->findText(item, Qt::MatchExactly);
    if (i < 0) {
      reason = QStringLiteral("%1 has no item \"%2\"").arg(w[1], ScriptQuoted(item));
      // Retried because the list may be filled only after the form has opened; the same goes for
      // the lists, tabs and rows below.
      return Outcome::Retry;
    }
    return Act([c, i] {
      c->setCurrentIndex(i);
      // setCurrentIndex does not emit activated, which Qt keeps for a choice by the user. It is
      // sent by hand, even when the item was already the current one.
      emit c->activated(i);
    });
  }
  if (auto* l = qobject_cast<QListWidget*>(target)) {
    const QList<QListWidgetItem*> found = l->findItems(item, Qt::MatchExactly);
    if (found.isEmpty()) {
      reason = QStringLiteral("%1 has no item \"%2\"").arg(w[1], ScriptQuoted(item));
      return Outcome::Retry;
    }
    // If several items have the same text, the first one found is taken.
    return Act([l, f = found.first()] { l->setCurrentItem(f); });
  }
  if (auto* t = qobject_cast<QTabWidget*>(target)) {
    for (int i = 0; i < t->count(); ++i)
      if (t->tabText(i) == item) return Act([t, i] { t->setCurrentIndex(i); });
    reason = QStringLiteral("%1 has no tab \"%2\"").arg(w[1], ScriptQuoted(item));
    return Outcome::Retry;
  }
  // Comes after QListWidget, which is an item view too and would otherwise be caught here. The row
  // is found by the display text of column 0 and the first match wins.
  if (auto* v = qobject_cast<QAbstractItemView*>(target); v && v->model()) {
    QAbstractItemModel* m = v->model();
    for (int r = 0; r < m->rowCount(); ++r)
      if (m->index(r, 0).data(Qt::DisplayRole).toString() == item)
        return Act([v, m, r] { v->setCurrentIndex(m->index(r, 0)); });
    reason = QStringLiteral("%1 has no row \"%2\"").arg(w[1], ScriptQuoted(item));
    return Outcome::Retry;
  }
  reason = w[1] + QStringLiteral(" has no items");
  return Outcome::Fail;
}

// check NAME [ITEM] on|off: a check box or a list item's check.
FormScript::Outcome FormScript::RunCheck(const QStringList& w, QObject* target, QString& reason) {
  if (!Need(w, 3, reason)) return Outcome::Fail;
  // The state is the last word, so the item name can stand between it and the control's name.
  const QString state = w.last();
  if (state != QLatin1String("on") && state != QLatin1String("off")) {
    reason = QStringLiteral("check takes on or off");
    return Outcome::Fail;
  }
  if (!Usable(w, target, reason)) return Outcome::Retry;
  const bool on = state == QLatin1String("on");
  if (auto* b = qobject_cast<QAbstractButton*>(target); b && w.size() == 3) {
    // click() toggles, so it is pressed only when the state differs; a box that is already right
    // is left alone and emits nothing. Going through click() also sends the clicked signal, which
    // setChecked would not.
    return Act([b, on] {
      if (b->isChecked() != on) b->click();
    });
  }
  // With an item name the step has four words and sets that item's own check mark. A list with
  // only three words falls through to the failure below.
  if (auto* l = qobject_cast<QListWidget*>(target); l && w.size() == 4) {
    const QList<QListWidgetItem*> found = l->findItems(w[2], Qt::MatchExactly);
    if (found.isEmpty()) {
      reason = QStringLiteral("%1 has no item \"%2\"").arg(w[1], ScriptQuoted(w[2]));
      return Outcome::Retry;
    }
    return Act([f = found.first(), on] { f->setCheckState(on ? Qt::Checked : Qt::Unchecked); });
  }
  reason = w[1] + QStringLiteral(" cannot be checked");
  return Outcome::Fail;
}

// One try of one step. Retry means that the state may still come right, Fail that waiting cannot
// help, and Acted that Act has already moved the index and queued the next tick. The order of the
// tests matters: verbs that work without a window come first, then the dialog answers, then the
// guard against an open dialog.
FormScript::Outcome FormScript::Run(const Step& step, QString& reason) {
  const QStringList& w = step.Words;
  const QString verb = w[0];
  if (verb == QLatin1String("!error")) {
    reason = w.value(1);
    return Outcome::Fail;
  }
  if (verb == QLatin1String("wait")) {
    if (!Need(w, 2, reason)) return Outcome::Fail;
    // The time is measured by the step's own clock and checked on each retry, so the pause has to
    // stay below limitMs_ or Tick ends it as a failure.
    return stepClock_.elapsed() >= w[1].toLongLong() ? Outcome::Done : Outcome::Retry;
  }
  if (verb == QLatin1String("touch")) {
    if (!Need(w, 2, reason)) return Outcome::Fail;
    // Opening for append creates the file if it is missing and leaves the contents of an existing
    // one alone.
    QFile file(w[1]);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
      reason = QStringLiteral("cannot create ") + w[1];
      return Outcome::Fail;
    }
    return Outcome::Done;
  }
  QWidget* dialog = ModalDialogOpen();
  if (verb == QLatin1String("dialog")) return RunDialog(w, dialog, reason);
  if (verb == QLatin1String("file")) return RunFile(w, dialog, reason);
  // While a dialog is open the steps that only look (expect, dump, grab)
  // look at the dialog; anything else, or a look at another window, would
  // act past the question the user must answer first.
  if (dialog && verb != QLatin1String("expect") && verb != QLatin1String("dump") && verb != QLatin1String("grab"))
    return DialogOpen(dialog, reason);
  if (verb == QLatin1String("window") || verb == QLatin1String("close") || verb == QLatin1String("grab") ||
      verb == QLatin1String("dump"))
    return RunOnWindow(w, reason);
  if (verb == QLatin1String("key")) return RunKey(w, reason);
  // The remaining steps name an object.
  if (!Need(w, 2, reason)) return Outcome::Fail;
  // With a question open, the name is looked up only inside it. A name that is not there fails at
  // once through DialogOpen instead of being retried.
  QObject* target = dialog ? FindIn(dialog, w[1]) : FindScriptObject(w[1]);
  if (!target && dialog) return DialogOpen(dialog, reason);
  if (!target) {
    reason = w[1] + QStringLiteral(" not found");
    return Outcome::Retry;
  }
  if (verb == QLatin1String("expect")) return RunExpect(w, target, reason);
  if (verb == QLatin1String("click")) return RunClick(w, target, reason);
  if (verb == QLatin1String("type")) return RunType(w, target, reason);
  if (verb == QLatin1String("choose")) return RunChoose(w, target, reason);
  if (verb == QLatin1String("check")) return RunCheck(w, target, reason);
  // The verb is compared only after its object was found, so a misspelt verb with an unknown name
  // is reported as "not found" when the time is up.
  reason = QStringLiteral("unknown step ") + verb;
  return Outcome::Fail;
}

}  // namespace vx
