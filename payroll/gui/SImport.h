// The import form (frmImport): its one button asks for a legacy employee
// file and replaces the open company's workers by the file's employees.
// The file is read whole before the table is touched, and the replacement
// runs in one transaction: a file that cannot be read leaves the table as
// it was.
#pragma once

#include "payroll/data/payroll_tables.h"
#include <QtWidgets/QDialog>
#include <functional>
#include <string>

class QLabel;
class QPushButton;

namespace payroll {

class TfrmImport : public QDialog {
 public:
  TfrmImport(QWidget* parent, TPayrollData& data);

  // The file to import (tests give one); unset, an open dialog starting in
  // the user's home folder.
  std::function<bool(std::string& path)> ChooseImportFile;
  // Runs after workers were imported (the browse form reads its grids).
  std::function<void()> Imported;

  void Button1Click();

  QLabel* lblInfo;
  QPushButton* Button1;

 private:
  TPayrollData& data_;
};

}  // namespace payroll
