/*
 * Small helpers for building forms: they decode UTF-8 texts, name the controls, colour
 * backgrounds, attach edit tables to the local database and route button clicks through a form's
 * guard.
 */
#include "payroll/gui/form_parts.h"
#include "framework/QREdTabl.h"
#include "framework/uQuarlDM.h"
#include <QtGui/QPalette>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QWidget>

namespace payroll {

QString FormText(const char* text) { return QString::fromUtf8(text); }
// The length goes along, so the text need not end at its first zero byte.
QString FormText(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QPushButton* FormButton(QWidget* parent, const char* name, const char* caption) {
  auto* b = new QPushButton(FormText(caption), parent);
  b->setObjectName(QString::fromLatin1(name));
  b->setAutoDefault(false);
  return b;
}

QLabel* FormLabel(QWidget* parent, const char* name, const char* text) {
  auto* l = new QLabel(FormText(text), parent);
  l->setObjectName(QString::fromLatin1(name));
  return l;
}

void UseLocalDatabase(vx::TQREditTable& table) {
  // Without a data module the table keeps the session and database it had.
  if (vx::TQuarlDM* dm = vx::QuarlDM()) {
    table.SetSession(dm->qrLocalSE.get());
    table.SetDatabase(dm->qrLocalDB.get());
  }
}

void SetBackground(QWidget* w, const QColor& colour) {
  // A child widget paints no background of its own unless this is on, so the Window colour alone
  // would not show.
  w->setAutoFillBackground(colour.isValid());
  QPalette p = w->palette();
  // A default QPalette carries the application's colours, so an invalid colour undoes an earlier
  // one.
  p.setColor(QPalette::Window, colour.isValid() ? colour : QPalette().color(QPalette::Window));
  p.setColor(QPalette::Base, colour.isValid() ? colour : QPalette().color(QPalette::Base));
  w->setPalette(p);
}

void ConnectButtons(QWidget* form, const FormGuard& guard, std::initializer_list<ButtonHandler> table) {
  // Guard and handler are copied into the connection, because the table's rows end with this call
  // while clicks come later.
  for (const ButtonHandler& row : table)
    QObject::connect(row.Button, &QAbstractButton::clicked, form, [guard, handler = row.Handler] { guard(handler); });
}

}  // namespace payroll
