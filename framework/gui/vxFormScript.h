// The script surface: forms driven step by step from a text, the way a
// user drives them, by `payroll --script` and by the form tests alike.
//
// One step a line; words split at blanks, "..." groups words (\" \\ \r
// inside), "#" starts a comment.  A NAME is an object name looked up in the
// active window (the modal dialog, else the frontmost window), then in the
// other visible ones.  Checks and lookups are retried for up to 10 s.
// Texts compare exactly, line breaks (CR, LF, CR LF) written "\r"; an
// expected text ending in "..." compares its beginning.
//
// The runner steps from the event loop, one step per timer shot: a step
// that opens a modal dialog blocks inside that dialog's own loop, where the
// next steps go on (that is how a script answers the dialogs it causes).
// The step index moves on before such a step acts, so a re-entered runner
// never repeats one.
//
// While a dialog is open only `dialog` (or `file`) answers it; `expect`,
// `dump` and `grab` look at the dialog itself (a message box's buttons are
// btnYes, btnNo, btnOk, btnCancel, btnHelp), every other step fails.
//
// Once the script ends, dialogs still open or opened later are cancelled
// (SetClosingDown) while the runner lives.
//
// The transcript (each dialog answered, each file chosen, the first
// failure, then "script: ok" or "script: failed") goes to a FILE*.
#pragma once

#include <QtCore/QElapsedTimer>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <cstdio>
#include <functional>
#include <vector>

class QWidget;

namespace vx {

class FormScript : public QObject {
 public:
  struct Step {
    int Line = 0;
    QString Text;       // the line as written, for the failure report
    QStringList Words;  // the step's words, quotes and escapes resolved
  };
  // Splits a script into its steps; a line it cannot read (an unclosed
  // quote, an unknown escape) becomes a step that fails with the reason.
  static std::vector<Step> Parse(const QString& text);

  explicit FormScript(const QString& text, std::FILE* transcript = stdout);
  // Starts stepping from the event loop; `finished(ok)` runs once, after
  // the last line of the transcript.
  void Start(std::function<void(bool ok)> finished);
  // A line of the transcript from the program ("activated by a second
  // start").
  void Note(const QString& line);
  // How long a step may wait (10 s unless changed; tests of failing steps
  // shorten it).
  void SetStepLimit(int ms) { limitMs_ = ms; }
  bool Finished() const { return finished_; }
  bool Ok() const { return ok_; }
  // The transcript lines written so far.
  const QStringList& Transcript() const { return transcript_; }

 private:
  enum class Outcome { Done, Retry, Fail, Acted };
  void Schedule(int ms);
  void Tick();
  Outcome Run(const Step& step, QString& reason);
  // The steps by verb; each sets `reason` when it answers Retry or Fail.
  static bool Need(const QStringList& w, int n, QString& reason);
  // False, with the reason, while the named object is hidden or disabled.
  static bool Usable(const QStringList& w, QObject* target, QString& reason);
  Outcome Act(const std::function<void()>& action);
  static Outcome DialogOpen(QWidget* dialog, QString& reason);
  Outcome RunDialog(const QStringList& w, QWidget* dialog, QString& reason);
  Outcome RunFile(const QStringList& w, QWidget* dialog, QString& reason);
  Outcome RunOnWindow(const QStringList& w, QString& reason);
  Outcome RunKey(const QStringList& w, QString& reason);
  Outcome RunExpect(const QStringList& w, QObject* target, QString& reason);
  Outcome RunClick(const QStringList& w, QObject* target, QString& reason);
  Outcome RunType(const QStringList& w, QObject* target, QString& reason);
  Outcome RunChoose(const QStringList& w, QObject* target, QString& reason);
  Outcome RunCheck(const QStringList& w, QObject* target, QString& reason);
  void Finish(bool ok);
  void Write(const QString& line);

  std::vector<Step> steps_;
  size_t index_ = 0;
  QElapsedTimer stepClock_;
  bool finished_ = false, ok_ = false;
  qint64 limitMs_ = 10000;
  std::function<void(bool)> onFinished_;
  std::FILE* out_;
  QStringList transcript_;
};

// The active window as the script sees it: the modal dialog, else the
// active window, else the frontmost visible one.
QWidget* ScriptActiveWindow();
// The named object NAME in the active window, then in the other visible
// windows (a widget or an action), else null.
QObject* FindScriptObject(const QString& name);
// The lines of --dump-form for a form: the form, then each named widget
// or action, depth-first, two blanks of indent per named ancestor inside
// the form.
QStringList DumpForm(QWidget* form);
// A text for the transcript and the dump: line breaks as \r, quotes and
// backslashes escaped.
QString ScriptQuoted(const QString& text);

}  // namespace vx
