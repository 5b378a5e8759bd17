// The bonus type form (frmEditBonus): number, descriptive name, sum and the
// two tax marks of one bonus type, edited through the record edit frame on
// an edit copy of the bonus table.  The tax marks give the bonus's type:
// neither 1, INPS only 2, INPS and ITS 3; ITS alone is refused.
#pragma once

#include "framework/QREdTabl.h"
#include "framework/gui/fraDBNav.h"
#include "framework/vxDBUtil.h"
#include "payroll/data/payroll_tables.h"
#include <QtWidgets/QWidget>
#include <functional>

class QCheckBox;
class QLineEdit;

namespace payroll {

class TfrmEditBonus : public QWidget {
 public:
  // The edit copy lives in the data module's local database.
  TfrmEditBonus(QWidget* parent, TPayrollData& data, vx::TDBUtil& util);
  ~TfrmEditBonus() override;

  // Runs once the form has closed (the browse form shows the saved bonus).
  std::function<void()> Closed;

  vx::TQREditTable* EditTable;
  vx::FieldBinder* Binder;
  vx::TDBEditFrame* DBEditFrame1;
  QLineEdit* edNo;
  QLineEdit* edName;
  QLineEdit* edSum;
  QCheckBox* ckSocSec;
  QCheckBox* ckTax;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void AfterDataLoaded();
  void BoolValidate(bool& accept);
  TPayrollData& data_;
  vx::TDBUtil& util_;
  qr::qrOwned<vx::TQREditTable> table_;
};

}  // namespace payroll
