/*
 * Asks for one path with a modal Qt file dialog, to open or to save, and hands it back through
 * `path`, which stays untouched whenever the answer is false.
 */
#include "payroll/gui/file_choice.h"
#include "framework/gui/vxQtDialogs.h"
#include <QtCore/QDir>
#include <QtWidgets/QApplication>
#include <QtWidgets/QFileDialog>

namespace payroll {

bool ChooseFile(QWidget* parent, const FileChoice& choice, std::string& path) {
  // exec() below runs a nested event loop; once the program is closing no new one is started, and
  // the caller sees a cancel.
  if (vx::ClosingDown()) return false;
  if (!parent) parent = QApplication::activeModalWidget();
  if (!parent) parent = QApplication::activeWindow();
  QFileDialog dialog(parent, choice.Caption, choice.Folder.isEmpty() ? QDir::homePath() : choice.Folder);
  dialog.setObjectName(choice.Save ? QStringLiteral("dlgSave") : QStringLiteral("dlgOpen"));
  // Qt's own dialog is an ordinary widget of this process, so its object name and properties serve
  // to find and answer it.
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  dialog.setAcceptMode(choice.Save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  dialog.setFileMode(choice.Save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
  if (!choice.Filter.isEmpty()) dialog.setNameFilter(choice.Filter);
  if (choice.Save && !choice.ProposedName.isEmpty()) dialog.selectFile(choice.ProposedName);
  dialog.setProperty("vxKind", QStringLiteral("file"));
  dialog.setProperty("vxText", vx::CanonicalBreaks(choice.Caption));
  if (dialog.exec() != QDialog::Accepted) return false;
  // A script's answer is taken as given; the user's is the selected file.
  QString chosen = dialog.property("vxChosen").toString();
  // Both file modes select a single file, so the first entry is the whole answer.
  if (chosen.isEmpty() && !dialog.selectedFiles().isEmpty()) chosen = dialog.selectedFiles().first();
  if (chosen.isEmpty()) return false;
  path = chosen.toStdString();
  return true;
}

}  // namespace payroll
