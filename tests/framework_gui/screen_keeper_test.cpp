// Windows on a screen no window manager keeps: where a shown window goes,
// and that the script's `window` and `dialog` steps see a window hidden
// behind another or hanging off the screen.  The stacking cases need the
// VNC screen (ctest framework_gui.vnc runs them there) and skip elsewhere.
#include "framework/gui/vxQtDialogs.h"
#include "framework/gui/vxScreenKeeper.h"
#include "framework/vxPrompts.h"
#include "tests/framework_gui/qt_app.h"
#include <QtCore/QEvent>
#include <QtCore/QTimer>
#include <QtGui/QScreen>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <memory>
#include <gtest/gtest.h>

namespace {

// PlaceWindow is checked on plain rectangles, so this test needs no application and no real
// screen. Each expected corner starts from centring the window over the opener, or over the screen
// when the opener rectangle is null, and is then moved so that the window lies inside the screen.
TEST(ScreenKeeper, PlacesWindowsCentredOverTheOpenerAndWhollyOnTheScreen) {
  const QRect screen(0, 0, 1000, 800);
  struct Case {
    const char* what;
    QRect over;
    QSize size;
    QPoint expected;
  };
  // For the right edge case, the opener's centre is x = 700 + 150 = 850, so a window 500 wide
  // would start at 600 and end at 1100; it is pulled left to 1000 - 500 = 500. At the bottom, the
  // centre y = 750 puts a 300 high window at 600, ending at 900, so it goes up to 500. The
  // oversized window would centre at (-100, -50), and its corner is held at (0, 0).
  const Case cases[] = {
      {"no opener: centred on the screen", QRect(), QSize(400, 200), QPoint(300, 300)},
      {"centred over the opener", QRect(100, 100, 600, 400), QSize(200, 100), QPoint(300, 250)},
      {"an opener at the right edge: pulled left", QRect(700, 100, 300, 200), QSize(500, 100), QPoint(500, 150)},
      {"an opener at the top left: pushed right and down", QRect(0, 0, 100, 100), QSize(300, 300), QPoint(0, 0)},
      {"an opener at the bottom: pulled up", QRect(200, 700, 200, 100), QSize(200, 300), QPoint(200, 500)},
      {"as large as the screen", QRect(50, 50, 100, 100), QSize(1000, 800), QPoint(0, 0)},
      {"larger than the screen: its top left corner on the screen's", QRect(), QSize(1200, 900), QPoint(0, 0)},
  };
  for (const Case& c : cases) {
    const QRect place = vx::PlaceWindow(screen, c.over, c.size);
    // The size is compared as well as the corner because placing must only move a window, even one
    // larger than the screen.
    EXPECT_EQ(place.topLeft(), c.expected) << c.what;
    EXPECT_EQ(place.size(), c.size) << c.what;
  }
}

// A form that raises itself when it first loses the keyboard, as a form
// kept above the others did when its own question took the keyboard.
class RaiseOnDeactivate : public QObject {
 public:
  // It returns false so that the form still handles the event itself. The cast relies on the
  // filter being installed on widgets only.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::WindowDeactivate && !raised_) {
      // The flag is set before raise(), so a second deactivation caused by the raise cannot start
      // another one. With the form raising itself again and again, the question could never stay
      // in front.
      raised_ = true;
      static_cast<QWidget*>(watched)->raise();
    }
    return false;
  }

 private:
  bool raised_ = false;
};

// The first two cases put a question over its form with the keeper on and then off, and the last
// two do the same with a form hanging off the right edge. The passes without the keeper show that
// the script steps really notice a bad screen, so the passes with it mean something.
TEST(ScreenKeeper, ScriptStepsSeeWhatTheScreenShows) {
  vx::GuiApplication& app = guitest::App();
  if (!vx::PlatformWithoutWindowManager()) GTEST_SKIP() << "needs the VNC screen (ctest framework_gui.vnc)";
  // An assertion that ends the test, since Keeper is dereferenced in each case below.
  ASSERT_NE(app.Keeper, nullptr);
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  struct Case {
    const char* what;
    bool keeper;
    bool raisesItself;
    QPoint at;
    bool question;
    const char* failure;  // a part of the FAIL line, or empty when the script passes
  };
  const Case cases[] = {
      {"the question above a form that raises itself", true, true, QPoint(10, 10), true, ""},
      {"the question kept behind its form", false, true, QPoint(10, 10), true, "the window dlgMessage is covered"},
      {"a form placed off the right edge, moved back", true, false, QPoint(screen.width() - 100, 0), false, ""},
      {"a form left off the right edge", false, false, QPoint(screen.width() - 100, 0), false,
       "the window frmAsking is not whole on the screen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The keeper is switched before the form exists, so the whole life of the form runs under the
    // case's setting.
    app.Keeper->SetEnabled(c.keeper);
    auto form = std::make_unique<QWidget>();
    form->setObjectName(QStringLiteral("frmAsking"));
    auto* grid = new QGridLayout(form.get());
    for (int row = 0; row < 6; ++row) {
      grid->addWidget(new QLabel(QStringLiteral("Champ %1").arg(row), form.get()), row, 0);
      grid->addWidget(new QLineEdit(QStringLiteral("valeur %1").arg(row * 17), form.get()), row, 1);
    }
    grid->addWidget(new QPushButton(QStringLiteral("Enr.+Fermer"), form.get()), 6, 1);
    form->resize(420, 320);
    form->move(c.at);
    // A new filter for each case starts with its flag cleared, so the form raises itself once per
    // case.
    RaiseOnDeactivate raiser;
    if (c.raisesItself) form->installEventFilter(&raiser);
    form->show();
    form->activateWindow();
    // ConfirmDlg does not return until it is answered, so it is queued and starts inside the event
    // loop that RunScript runs. Called directly here, it would keep the script that answers it
    // from starting.
    if (c.question) QTimer::singleShot(0, form.get(), [] { vx::Prompts().ConfirmDlg("Garder les modifications?"); });
    const guitest::ScriptRun run = guitest::RunScript(
        c.question ? QStringLiteral("dialog confirm \"Garder les modifications?\" -> yes")
                   : QStringLiteral("window frmAsking"),
        2000);
    const QString transcript = run.Transcript.join(QLatin1Char('\n'));
    if (*c.failure) {
      EXPECT_FALSE(run.Ok) << transcript.toStdString();
      EXPECT_TRUE(transcript.contains(QLatin1String(c.failure))) << transcript.toStdString();
    } else {
      EXPECT_TRUE(run.Ok) << transcript.toStdString();
      // frameGeometry includes the window's frame, so the title bar and borders must be on the
      // screen too.
      EXPECT_TRUE(screen.contains(form->frameGeometry()));
    }
    form->removeEventFilter(&raiser);
    form->hide();
    // Lets the hiding take effect before the next case shows its own form in the same place.
    QCoreApplication::processEvents();
  }
  // The application object is shared by the tests of this process, so the keeper is left on for
  // the next one.
  app.Keeper->SetEnabled(true);
}

// A form closed and shown again (an edit form opened a second time) is
// drawn again, not left a hole the windows below show through.
TEST(ScreenKeeper, AFormClosedAndShownAgainIsDrawnAgain) {
  vx::GuiApplication& app = guitest::App();
  if (!vx::PlatformWithoutWindowManager()) GTEST_SKIP() << "needs the VNC screen (ctest framework_gui.vnc)";
  ASSERT_NE(app.Keeper, nullptr);
  QWidget opener;
  opener.setObjectName(QStringLiteral("frmOpener"));
  opener.resize(300, 200);
  opener.show();
  for (const bool keeper : {true, false}) {
    SCOPED_TRACE(keeper ? "kept" : "the keeper disabled");
    app.Keeper->SetEnabled(keeper);
    // Qt::Window makes the form a window of its own although it has a parent. The unique_ptr
    // deletes it at the end of each pass, which also takes it off the opener's list of children,
    // so the opener does not delete it again.
    auto form = std::make_unique<QWidget>(&opener, Qt::Window);
    form->setObjectName(QStringLiteral("frmAgain"));
    auto* grid = new QGridLayout(form.get());
    for (int row = 0; row < 6; ++row)
      grid->addWidget(new QLabel(QStringLiteral("Ligne %1").arg(row), form.get()), row, 0);
    form->resize(420, 320);
    form->show();
    EXPECT_TRUE(guitest::RunScript(QStringLiteral("window frmAgain"), 2000).Ok);
    // Without Qt::WA_DeleteOnClose, close() only hides the widget, so the same object can be shown
    // a second time below.
    EXPECT_TRUE(form->close());
    QCoreApplication::processEvents();
    form->show();
    const guitest::ScriptRun again = guitest::RunScript(QStringLiteral("window frmAgain"), 1000);
    const QString transcript = again.Transcript.join(QLatin1Char('\n'));
    // The second showing must succeed with the keeper and fail without it; the failing pass proves
    // that the `window` step detects a form that is not drawn.
    EXPECT_EQ(again.Ok, keeper) << transcript.toStdString();
    if (!keeper) {
      EXPECT_TRUE(transcript.contains(QLatin1String("the window frmAgain is covered"))) << transcript.toStdString();
    }
    form->hide();
  }
  app.Keeper->SetEnabled(true);
}

}  // namespace
