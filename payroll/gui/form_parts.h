// What the payroll's forms share when they are built: texts from UTF-8,
// named buttons and labels (the script surface finds controls by name), a
// background colour, the edit copy on the local database, and the table of
// button -> handler that wires a form's buttons through its exception
// handler.
//
// A handler runs only through the form's guard, so a failure in it shows its
// message and leaves the form as it was; nothing here holds state.
#pragma once

#include <QtCore/QString>
#include <QtGui/QColor>
#include <functional>
#include <initializer_list>
#include <string>

class QAbstractButton;
class QLabel;
class QPushButton;
class QWidget;

namespace vx {
class TQREditTable;
}

namespace payroll {

QString FormText(const char* text);
QString FormText(const std::string& text);

// A button that Return in a dialog never presses unasked.
QPushButton* FormButton(QWidget* parent, const char* name, const char* caption);
QLabel* FormLabel(QWidget* parent, const char* name, const char* text);

// The form's edit copy in the data module's local database (when there is
// a data module).
void UseLocalDatabase(vx::TQREditTable& table);

// An invalid colour gives the widget its palette's colours back.
void SetBackground(QWidget* w, const QColor& colour);

// One row of a form's button table: the click runs the handler.
struct ButtonHandler {
  QAbstractButton* Button;
  std::function<void()> Handler;
};

// Runs a handler as the form runs its steps (vx::Guarded for most forms).
using FormGuard = std::function<void(const std::function<void()>&)>;

// Connects each button's click to its handler through `guard`; the
// connections end with `form`.
void ConnectButtons(QWidget* form, const FormGuard& guard, std::initializer_list<ButtonHandler> table);

}  // namespace payroll
