// The file dialogs of the payroll's forms: open and save, marked for the
// script surface (vxKind "file", vxText the caption) so that a script can
// answer them with a path, whatever the platform draws.
#pragma once

#include <QtCore/QString>
#include <string>

class QWidget;

namespace payroll {

struct FileChoice {
  QString Caption;
  QString Folder;        // where the dialog starts
  QString ProposedName;  // a save dialog's file name
  QString Filter;        // "PDF (*.pdf)"; empty for every file
  bool Save = false;
};

// True with `path` set when the user (or a script) chose a file.
bool ChooseFile(QWidget* parent, const FileChoice& choice, std::string& path);

}  // namespace payroll
