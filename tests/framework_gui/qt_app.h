// The form tests' Qt application (offscreen unless QR_TEST_PLATFORM says, the program's dialogs
// installed) and the script runner they drive forms with: the same script
// surface `payroll --script` uses.
#pragma once

#include "framework/gui/vxFormScript.h"
#include "framework/gui/vxQtDialogs.h"
#include <QtCore/QDir>
#include <QtCore/QEventLoop>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>
#include <cstdlib>

namespace guitest {

inline vx::GuiApplication& App() {
  static int argc = 1;
  static char name[] = "test_gui";
  static char* argv[] = {name, nullptr};
  static vx::GuiApplication* app = [] {
    // QR_TEST_PLATFORM runs the same tests on another platform (the VNC
    // screen, where the program places and stacks its own windows).
    const char* platform = std::getenv("QR_TEST_PLATFORM");
    setenv("QT_QPA_PLATFORM", platform && *platform ? platform : "offscreen", 1);
    auto* a = new vx::GuiApplication(argc, argv);
    static vx::QtUserPrompts prompts;
    vx::SetUserPrompts(&prompts);
    return a;
  }();
  return *app;
}

struct ScriptRun {
  bool Ok = false;
  QStringList Transcript;
};

// Runs a script against the forms shown now; a step waits at most
// `limitMs`.  Dialogs still open at the end are closed (so nested loops end).
inline ScriptRun RunScript(const QString& text, int limitMs = 3000) {
  App();
  vx::FormScript script(text, nullptr);
  script.SetStepLimit(limitMs);
  QEventLoop loop;
  bool done = false;
  script.Start([&](bool) {
    while (QWidget* modal = QApplication::activeModalWidget()) {
      if (auto* dialog = qobject_cast<QDialog*>(modal))
        dialog->reject();
      else
        modal->hide();
    }
    done = true;
    loop.quit();
  });
  if (!done) loop.exec();
  // The next forms of the test show their dialogs again.
  vx::SetClosingDown(false);
  return {script.Ok(), script.Transcript()};
}

// The form's picture in build/screens/NAME.png; false when it cannot be written.
inline bool Grab(QWidget* form, const QString& name) {
  QDir().mkpath(QStringLiteral(QR_SCREENS_DIR));
  return form->grab().save(QStringLiteral(QR_SCREENS_DIR) + QLatin1Char('/') + name + QStringLiteral(".png"), "PNG");
}

}  // namespace guitest
