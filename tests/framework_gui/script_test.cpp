// The script surface: how a line becomes words, how texts compare, how a
// step fails (and that the failure names the line), and the dump format.
#include "framework/gui/vxFormScript.h"
#include "framework/gui/vxQtDialogs.h"
#include "tests/framework_gui/qt_app.h"
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>
#include <QtCore/QTranslator>
#include <QtGui/QAction>
#include <QtGui/QImage>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTableWidget>
#include <QtWidgets/QVBoxLayout>
#include <memory>
#include <gtest/gtest.h>

namespace {

// Parse is called directly, with no form or application. A line that cannot be split still yields
// one step, whose first word is !error and whose second is the message, so the error can be
// reported when the step's turn comes.
TEST(FormScript, LinesSplitIntoWords) {
  struct Case {
    const char* line;
    QStringList words;
  };
  const Case cases[] = {
      {"click btnLogin", {"click", "btnLogin"}},
      {"  type   edName   \"two words\"  ", {"type", "edName", "two words"}},
      {"expect lbl text \"a \\\"quoted\\\" \\\\ word\"", {"expect", "lbl", "text", "a \"quoted\" \\ word"}},
      {"expect lbl text \"line\\rnext\"", {"expect", "lbl", "text", "line\rnext"}},
      {"type ed \"\"", {"type", "ed", ""}},
      {"click btnA # the rest is a comment", {"click", "btnA"}},
      {"expect lbl text a#b", {"expect", "lbl", "text", "a#b"}},
      {"type ed \"# kept\"", {"type", "ed", "# kept"}},
      {"type ed \"unclosed", {"!error", "unclosed quote"}},
      {"type ed \"bad \\q escape\"", {"!error", "unknown escape \\q"}},
  };
  for (const Case& c : cases) {
    const auto steps = vx::FormScript::Parse(QString::fromUtf8(c.line));
    // Stops the test when the count is wrong, because steps[0] is read next.
    ASSERT_EQ(steps.size(), 1u) << c.line;
    EXPECT_EQ(steps[0].Words, c.words) << c.line;
  }
  // Blank and comment lines make no step; line numbers count every line.
  const auto steps = vx::FormScript::Parse(QStringLiteral("# head\n\nclick a\r\n  # more\nclick b"));
  // The five lines are a comment, a blank, `click a` ended by CR LF, an indented comment and
  // `click b`, so the two steps carry the numbers 3 and 5.
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].Line, 3);
  EXPECT_EQ(steps[1].Line, 5);
}

// The label's line breaks and the \r of the script are brought to one form before they are
// compared. A trailing ... turns the comparison into a match of the beginning only; without it the
// whole text must agree.
TEST(FormScript, TextsCompareWithLineBreaksAndPrefixes) {
  guitest::App();
  QDialog form;
  form.setObjectName(QStringLiteral("frmTexts"));
  auto* label = new QLabel(QStringLiteral("first\nsecond line"), &form);
  label->setObjectName(QStringLiteral("lblTwo"));
  form.show();
  struct Case {
    const char* expected;
    bool ok;
  };
  const Case cases[] = {
      {"first\\rsecond line", true},  // LF written \r
      {"first\\rsec...", true},       // a beginning
      {"first...", true},
      {"first\\rsecond", false},      // not the whole text
      {"First\\rsecond line", false},  // case counts
      {"second...", false},
  };
  for (const Case& c : cases) {
    // A step that does not match is tried until its limit, so the short limit of 100 ms keeps the
    // cases that are meant to fail quick.
    const auto run = guitest::RunScript(QStringLiteral("expect lblTwo text \"%1\"").arg(QString::fromUtf8(c.expected)), 100);
    EXPECT_EQ(run.Ok, c.ok) << c.expected << ": " << run.Transcript.join('|').toStdString();
  }
  // CR LF and lone CR in the shown text compare the same.
  label->setText(QStringLiteral("a\r\nb\rc"));
  EXPECT_TRUE(guitest::RunScript(QStringLiteral("expect lblTwo text \"a\\rb\\rc\""), 100).Ok);
}

// Each script fails at a known step, and the FAIL line must give the line number, the step as
// written and the reason.
TEST(FormScript, AFailureNamesItsLineAndStopsTheScript) {
  guitest::App();
  QDialog form;
  form.setObjectName(QStringLiteral("frmFail"));
  auto* button = new QPushButton(QStringLiteral("Go"), &form);
  button->setObjectName(QStringLiteral("btnGo"));
  // The button is there but disabled, which makes the click fail for a different reason than a
  // missing control does.
  button->setEnabled(false);
  auto* edit = new QLineEdit(&form);
  edit->setObjectName(QStringLiteral("edName"));
  form.show();
  struct Case {
    const char* script;
    const char* failure;
  };
  const Case cases[] = {
      {"window frmFail\nclick btnGo\ntype edName never", "FAIL line 2: click btnGo: btnGo is hidden or disabled"},
      {"click btnMissing", "FAIL line 1: click btnMissing: btnMissing not found"},
      {"\n\nwindow frmOther", "FAIL line 3: window frmOther: the active window is frmFail"},
      {"expect edName text x", "FAIL line 1: expect edName text x: edName text is \"\""},
      {"dialog info \"Hello\"", "FAIL line 1: dialog info \"Hello\": no dialog is open"},
      {"expect edName colour 1", "FAIL line 1: expect edName colour 1: unknown property colour"},
      {"jump edName", "FAIL line 1: jump edName: unknown step jump"},
  };
  for (const Case& c : cases) {
    const auto run = guitest::RunScript(QString::fromUtf8(c.script), 100);
    EXPECT_FALSE(run.Ok) << c.script;
    // Exactly two entries are expected, the failure and the closing line. The assertion also
    // guards the two index reads below.
    ASSERT_EQ(run.Transcript.size(), 2) << c.script;
    EXPECT_EQ(run.Transcript[0].toStdString(), c.failure);
    EXPECT_EQ(run.Transcript[1].toStdString(), "script: failed");
  }
  EXPECT_EQ(edit->text(), QString());  // nothing after the failure ran
}

// One click opens two dialogs in turn from inside the button's handler, so the script has to
// answer them while that handler is still running. Later runs click the same button again, which
// works because RunScript closes the dialogs a failed script leaves open and so lets the handler
// return.
TEST(FormScript, DialogsAreAnsweredAndWritten) {
  guitest::App();
  QDialog form;
  form.setObjectName(QStringLiteral("frmAsk"));
  auto* button = new QPushButton(QStringLiteral("Ask"), &form);
  button->setObjectName(QStringLiteral("btnAsk"));
  auto* answer = new QLabel(&form);
  answer->setObjectName(QStringLiteral("lblAnswer"));
  // The label is written only after both dialogs have been answered, so an `expect lblAnswer` step
  // can see the new text only once the handler has come to its end.
  QObject::connect(button, &QPushButton::clicked, &form, [answer] {
    const int yes = vx::Prompts().ConfirmDlg("Sure?\rReally sure?");
    vx::Prompts().ShowErrorDlg("Refused \"quoted\"");
    answer->setText(yes == vx::kDialogYes ? QStringLiteral("yes") : QStringLiteral("no"));
  });
  form.show();
  const auto run = guitest::RunScript(QStringLiteral(
      "click btnAsk\ndialog confirm \"Sure?\\rReally...\" -> no\ndialog error \"Refused \\\"quoted\\\"\"\n"
      "expect lblAnswer text no"));
  EXPECT_TRUE(run.Ok) << run.Transcript.join('\n').toStdString();
  // The transcript holds the full text of a dialog even when the step gave only its beginning.
  // Line breaks and quotes are written as escapes, so each dialog stays on one line.
  EXPECT_EQ(run.Transcript, (QStringList{"dialog confirm: Sure?\\rReally sure? -> no",
                                         "dialog error: Refused \\\"quoted\\\" -> ok", "script: ok"}));
  // A step that acts, or looks at another window, fails while the dialog
  // is open; the wrong kind fails at once.
  for (const char* step : {"expect lblAnswer text no", "click btnAsk", "window frmAsk"}) {
    const auto wrong = guitest::RunScript(QStringLiteral("click btnAsk\n") + QString::fromLatin1(step), 200);
    // value(0) gives an empty string when the transcript is empty, so a missing line shows up as a
    // failed comparison and not as an index out of range.
    EXPECT_EQ(wrong.Transcript.value(0).toStdString(),
              "FAIL line 2: " + std::string(step) + ": a dialog is open: confirm: \"Sure?\\rReally sure?\"");
  }
  const auto kind = guitest::RunScript(QStringLiteral("click btnAsk\ndialog warning \"Sure?...\""), 200);
  EXPECT_EQ(kind.Transcript.value(0).toStdString(),
            "FAIL line 2: dialog warning \"Sure?...\": the dialog is confirm: \"Sure?\\rReally sure?\"");
  // While the dialog is open the looking steps look at it: its buttons'
  // texts (Qt's, translated when a translation is loaded), its dump, its
  // picture.
  const QString grabbed = QDir::temp().filePath(QStringLiteral("script-dialog-grab.png"));
  // A picture left by an earlier run would otherwise satisfy the check on the file below.
  QFile::remove(grabbed);
  for (const char* language : {"en", "fr"}) {
    SCOPED_TRACE(language);
    const auto translation = vx::InstallQtTranslations(QString::fromLatin1(language));
    const bool french = QLatin1String(language) == QLatin1String("fr");
    // Only the French pass insists on a loaded translation; the English texts are Qt's own source
    // texts and need none.
    if (french) {
      ASSERT_TRUE(translation) << "Qt's French translations (scripts/setup installs them)";
    }
    // The looking steps come before the answer because they need the confirm dialog still open.
    // The last step then returns to the form and reads the label the handler wrote.
    const auto looked = guitest::RunScript(
        QStringLiteral("click btnAsk\nexpect btnYes text \"%1\"\nexpect btnNo text \"%2\"\ndump\ngrab %3\n"
                       "dialog confirm \"Sure?...\" -> yes\ndialog error \"Refused...\"\nexpect lblAnswer text yes")
            .arg(french ? QStringLiteral("&Oui") : QStringLiteral("&Yes"),
                 french ? QStringLiteral("&Non") : QStringLiteral("&No"), grabbed));
    EXPECT_TRUE(looked.Ok) << looked.Transcript.join('\n').toStdString();
    // The pattern allows for indentation, since the button may be nested in the dump, and exactly
    // one line may match.
    EXPECT_TRUE(looked.Transcript.filter(QRegularExpression(QStringLiteral("^ *btnYes QPushButton"))).size() == 1)
        << looked.Transcript.join('\n').toStdString();
    // An image that cannot be loaded is null and has width 0, so this checks both that the file
    // exists and that it is a readable picture.
    EXPECT_TRUE(QImage(grabbed).width() > 0);
    QFile::remove(grabbed);
  }
}

// The steps go through the controls as a user would, so the edit's own signals count too: `type`
// replaces the old text and then leaves the field.
TEST(FormScript, ChooseTypeAndCheckActOnTheirControls) {
  guitest::App();
  QDialog form;
  form.setObjectName(QStringLiteral("frmEdit"));
  auto* layout = new QVBoxLayout(&form);
  auto* combo = new QComboBox(&form);
  combo->setObjectName(QStringLiteral("cmbPick"));
  combo->addItems({QStringLiteral("one"), QStringLiteral("two words")});
  auto* edit = new QLineEdit(QStringLiteral("old text"), &form);
  edit->setObjectName(QStringLiteral("edText"));
  int finished = 0;
  // Qt sends editingFinished when Return is pressed or the field loses the keyboard, so the
  // counter shows how often the field was left.
  QObject::connect(edit, &QLineEdit::editingFinished, &form, [&finished] { ++finished; });
  auto* box = new QPushButton(QStringLiteral("Flag"), &form);
  box->setObjectName(QStringLiteral("chkFlag"));
  // A checkable push button stands in for a check box, which shows that `check` works on any
  // checkable button of this kind.
  box->setCheckable(true);
  for (QWidget* w : {static_cast<QWidget*>(combo), static_cast<QWidget*>(edit), static_cast<QWidget*>(box)})
    layout->addWidget(w);
  form.show();
  // `check chkFlag on` is given twice on purpose: it sets a state and does not toggle, so the flag
  // must still be 1 after the second. Items are written joined by |, and `rows` counts the two
  // entries of the combo box.
  const auto run = guitest::RunScript(QStringLiteral(
      "choose cmbPick \"two words\"\nexpect cmbPick current \"two words\"\nexpect cmbPick items \"one|two words\"\n"
      "type edText new\nexpect edText text new\ncheck chkFlag on\nexpect chkFlag checked 1\ncheck chkFlag on\n"
      "expect chkFlag checked 1\nexpect chkFlag enabled 1\nexpect cmbPick rows 2"));
  EXPECT_TRUE(run.Ok) << run.Transcript.join('\n').toStdString();
  EXPECT_EQ(finished, 1);  // the field was left once
  // Choosing an entry that is not in the list must fail the step, not leave the old choice
  // standing with a pass.
  EXPECT_FALSE(guitest::RunScript(QStringLiteral("choose cmbPick three"), 100).Ok);
}

// The tree is built to show the rules of the dump: named children follow in the order they were
// created, each nested one indented under its named ancestor.
TEST(FormScript, DumpListsNamedControlsDepthFirst) {
  guitest::App();
  QDialog form;
  form.setObjectName(QStringLiteral("frmDump"));
  form.setWindowTitle(QStringLiteral("Dump \"me\""));
  auto* panel = new QWidget(&form);
  panel->setObjectName(QStringLiteral("pnlTop"));
  // This widget has no name, so it gets no line and adds no indentation, yet the button inside it
  // is still listed, one level under pnlTop.
  auto* unnamed = new QWidget(panel);
  auto* button = new QPushButton(QStringLiteral("&Go"), unnamed);
  button->setObjectName(QStringLiteral("btnGo"));
  button->setToolTip(QStringLiteral("Goes\nnow"));
  button->setEnabled(false);
  auto* combo = new QComboBox(&form);
  combo->setObjectName(QStringLiteral("cmbList"));
  combo->addItems({QStringLiteral("a"), QStringLiteral("b")});
  auto* hidden = new QLabel(QStringLiteral("x"), &form);
  hidden->setObjectName(QStringLiteral("lblHidden"));
  // Hidden explicitly, so that the dump marks it as hidden once the form itself is shown.
  hidden->hide();
  auto* other = new QDialog(&form);  // another window: not part of this form
  other->setObjectName(QStringLiteral("frmOther"));
  form.show();
  EXPECT_EQ(vx::DumpForm(&form),
            (QStringList{"frmDump QDialog text=\"Dump \\\"me\\\"\"", "pnlTop QWidget",
                         "  btnGo QPushButton text=\"&Go\" tip=\"Goes\\rnow\" disabled",
                         "cmbList QComboBox items=\"a|b\"", "lblHidden QLabel text=\"x\" hidden"}));
}

// Covers keys that reach shortcuts, a key typed into a field, the answer to a folder choice and
// the steps that read a table.
TEST(FormScript, KeysFoldersAndTables) {
  guitest::App();
  QDialog form;
  form.setObjectName(QStringLiteral("frmKeys"));
  auto* layout = new QVBoxLayout(&form);
  auto* edit = new QLineEdit(&form);
  edit->setObjectName(QStringLiteral("edKeys"));
  layout->addWidget(edit);
  QStringList pressed;
  const char* const shortcuts[] = {"F3", "Shift+PgUp", "Ctrl+Return", "Shift+Alt+F12"};
  for (const char* keys : shortcuts) {
    auto* action = new QAction(&form);
    action->setShortcut(QKeySequence::fromString(QString::fromLatin1(keys)));
    // A window shortcut fires only while its window is the active one, which is why the form is
    // activated before the script starts.
    action->setShortcutContext(Qt::WindowShortcut);
    form.addAction(action);
    // The lambda copies the pointer, not the text; that holds because it points to a string
    // literal, which lives as long as the program.
    QObject::connect(action, &QAction::triggered, &form, [&pressed, keys] { pressed << QString::fromLatin1(keys); });
  }
  auto* choose = new QPushButton(QStringLiteral("Folder"), &form);
  choose->setObjectName(QStringLiteral("btnFolder"));
  // ChooseFolder gets the starting folder in this string and writes the choice back into it, with
  // a slash at its end.
  std::string folder = "start";
  bool chosen = false;
  QObject::connect(choose, &QPushButton::clicked, &form,
                   [&] { chosen = vx::Prompts().ChooseFolder("Lecteur et repertoire", folder); });
  auto* table = new QTableWidget(2, 2, &form);
  table->setObjectName(QStringLiteral("grdRows"));
  const char* const cells[2][2] = {{"1", "Ann"}, {"2", "Bob"}};
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 2; ++c) table->setItem(r, c, new QTableWidgetItem(QString::fromLatin1(cells[r][c])));
  // Only the first cell of the second row is coloured, and `color 2 red` finds it. The script
  // counts rows and columns from 1, so `cell 2 2` is item (1, 1), Bob.
  table->item(1, 0)->setForeground(QBrush(Qt::red));
  layout->addWidget(choose);
  layout->addWidget(table);
  form.show();
  form.activateWindow();
  // `key Ctrl+Return` names no control and must still reach the form's shortcut. The plain `x`
  // matches no shortcut, so it ends up as text in the edit.
  const auto run = guitest::RunScript(QStringLiteral(
      "key edKeys F3\nkey edKeys Shift+PgUp\nkey Ctrl+Return\nkey edKeys Shift+Alt+F12\nkey edKeys x\n"
      "click btnFolder\nfile /srv/backup\n"
      "expect grdRows rows 2\nexpect grdRows cell 2 2 Bob\nexpect grdRows color 2 red\n"
      "expect grdRows color 1 default\nchoose grdRows 2\nexpect grdRows current 2"));
  EXPECT_TRUE(run.Ok) << run.Transcript.join('\n').toStdString();
  // The order counts as well as the content: each shortcut fired once, in the order of the
  // script's lines.
  EXPECT_EQ(pressed, (QStringList{"F3", "Shift+PgUp", "Ctrl+Return", "Shift+Alt+F12"}));
  EXPECT_EQ(edit->text(), QStringLiteral("x"));
  EXPECT_TRUE(chosen);
  EXPECT_EQ(folder, "/srv/backup/");
  EXPECT_EQ(run.Transcript.value(0).toStdString(), "file: Lecteur et repertoire -> /srv/backup");
  EXPECT_FALSE(guitest::RunScript(QStringLiteral("key edKeys Nonsense+Key"), 100).Ok);
}

}  // namespace
