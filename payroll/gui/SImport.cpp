/*
 * Builds a one-button dialog and runs the import behind it: a click goes through vx::Guarded to
 * Button1Click, which gets a path from the ChooseImportFile hook or from ChooseFile, passes it to
 * ApplyImport with the borrowed data_, and then tells Imported.
 */
#include "payroll/gui/SImport.h"
#include "framework/gui/vxQtDialogs.h"
#include "payroll/data/import_apply.h"
#include "payroll/gui/file_choice.h"
#include <QtCore/QDir>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

namespace payroll {

TfrmImport::TfrmImport(QWidget* parent, TPayrollData& data) : QDialog(parent), data_(data) {
  setObjectName(QStringLiteral("frmImport"));
  setWindowTitle(QStringLiteral("Import"));
  lblInfo = new QLabel(QString::fromUtf8("Remplace tous les salari\xc3\xa9s de la liste par ceux d'un fichier "
                                         "d'employ\xc3\xa9s de l'ancien programme (Employee.DA9)."),
                       this);
  lblInfo->setObjectName(QStringLiteral("lblImportInfo"));
  lblInfo->setWordWrap(true);
  Button1 = new QPushButton(QStringLiteral("Importer"), this);
  Button1->setObjectName(QStringLiteral("Button1"));
  Button1->setAutoDefault(false);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(lblInfo);
  layout->addStretch(1);
  layout->addWidget(Button1, 0, Qt::AlignHCenter);
  connect(Button1, &QPushButton::clicked, this, [this] { vx::Guarded(this, [this] { Button1Click(); }); });
  resize(380, 150);
}

void TfrmImport::Button1Click() {
  std::string path;
  // An installed hook replaces the dialog altogether: its false counts as a cancel, and no dialog
  // follows.
  if (ChooseImportFile) {
    if (!ChooseImportFile(path)) return;
  } else {
    FileChoice choice;
    choice.Caption = QString::fromUtf8("Fichier d'employ\xc3\xa9s \xc3\xa0 importer");
    choice.Folder = QDir::homePath();
    if (!ChooseFile(this, choice, path)) return;
  }
  (void)ApplyImport(data_, path);
  // Reached only once ApplyImport has returned: a cancelled choice left above, and an exception
  // passes this line on its way to the guard.
  if (Imported) Imported();
}

}  // namespace payroll
