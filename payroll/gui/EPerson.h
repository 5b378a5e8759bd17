// The worker's personal data (frmEditPerson), shown modally over the salary
// form and bound to its edit copy of the worker.  The family name and a
// reference no other worker has are required whenever the form closes,
// whichever way it is closed; the form stays open until they are given.
#pragma once

#include "framework/QREdTabl.h"
#include "framework/gui/vxDBControls.h"
#include "framework/vxDBUtil.h"
#include "payroll/core/worker_year.h"
#include "payroll/gui/ESalaryDialogs.h"
#include <QtWidgets/QDialog>
#include <QtCore/QString>
#include <map>
#include <string>

class QCheckBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace payroll {

class TfrmEditPerson : public QDialog {
 public:
  // `table` is the salary form's edit copy, `year` its worker-year record,
  // `workers` the worker table the reference must be new in.
  TfrmEditPerson(QWidget* parent, vx::TQREditTable& table, WorkerYear& year, vx::TQRVXTable& workers,
                 vx::TDBUtil& util);
  ~TfrmEditPerson() override;
  int OpenYear = 0;

  // FormShow: the controls from the edit copy and the record.
  void FormShow();
  void btnBrutSalClick();
  void btnCloseClick();
  // The reference and family name check (FormCloseQuery): true when the
  // form may close; otherwise the error is shown and the focus set.
  bool MayClose();

  vx::FieldBinder* Binder;
  std::map<std::string, QLineEdit*> Edits;  // "ed" + field name, by field name
  QLineEdit *edRef, *edFamilyName, *edForeName;
  QCheckBox *ckNoSocSec, *ckManBonuses, *ckPayViaBank;
  vx::TDBIntComboBox* cmbLastHolidayMonth;
  vx::TDBIntComboBox* cmbThisHolidayMonth;
  QPlainTextEdit* memNotes;
  QPushButton* btnBrutSal;
  QPushButton* btnClose;
  TfrmBrutSalLastYear* BrutSalForm;

 protected:
  void done(int result) override;

 private:
  void StoreNotes();
  vx::TQREditTable& table_;
  WorkerYear& year_;
  vx::TQRVXTable& workers_;
  vx::TDBUtil& util_;
  QString openedRef_;
};

}  // namespace payroll
