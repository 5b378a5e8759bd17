// The company form (frmEditCompany): the company record of the open company,
// office and year on five pages, edited through the record edit frame on an
// edit copy of the company table, and the year-end operations: months
// locked for good one at a time, next year's tables created, the company,
// its workers and its bonus types carried over, the tables rebuilt.
//
// The defaults of a loaded record fill only empty values; the INPS total
// follows the six company rates (not the two employee rates) once the
// record is loaded.
#pragma once

#include "framework/QREdTabl.h"
#include "framework/gui/fraDBNav.h"
#include "framework/vxDBUtil.h"
#include "payroll/data/company_open.h"
#include "payroll/data/payroll_tables.h"
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QWidget>
#include <array>
#include <functional>
#include <string>
#include <vector>

class QCheckBox;
class QLabel;
class QPushButton;
class QTabWidget;

namespace payroll {

// A line edit whose field's number shows through `Format` (the bindings load
// numbers in their plain form); what the user types is left as typed.
class NumberEdit : public QLineEdit {
 public:
  NumberEdit(QWidget* parent, QString (*format)(double));

 private:
  QString (*format_)(double);
  bool formatting_ = false;
};

class TfrmEditCompany : public QWidget {
 public:
  TfrmEditCompany(QWidget* parent, TPayrollData& data, CompanySession& session, vx::TDBUtil& util);
  ~TfrmEditCompany() override;

  // The company list's years of the open company (next year is the entry
  // after the open one).
  std::function<std::vector<std::string>()> YearList;
  // The colour dialog (tests answer it): the start colour in, true with the
  // chosen one; unset, Qt's colour dialog.
  std::function<bool(uint32_t& colour)> ChooseColour;
  // The folder dialog of the backup folder; unset, the prompts' folder choice.
  std::function<bool(std::string& folder)> ChooseBackupFolder;

  // Loads the open company's record for editing and shows the form.
  void Open();
  void f1Change();
  void PageControl1Change();
  void UpdateLockButton();
  void btnLockMonthClick();
  void btnNewYearClick();
  void btnCopyNamesClick();
  void btnReBuildClick();
  void btnColorClick();
  void btnBackupPathClick();

  vx::TQREditTable* EditTable;
  vx::FieldBinder* Binder;
  vx::TDBEditFrame* DBEditFrame1;
  QTabWidget* pcPages;
  std::array<QLineEdit*, 8> f{};  // f1 to f8
  std::array<QLabel*, 6> lblSocSec{};
  QLabel* lblSocSecTot;
  QLabel* lblName1;
  QLabel* lblName2;
  QLineEdit *edA1, *edA2, *edPA1, *edPA2, *edZipCity, *edPhone, *edBankAccount, *edBankName, *edAccBankAccount,
      *edOurEmplNo, *edCashAccount, *edOurSocSecRegNo, *edSocSecAccountNo, *edOurTaxRegNo, *edTaxAccountNo, *edLogTax,
      *edLogTaxAccountNo, *edOverHour1, *edOverHour2, *edOverHour3, *edOverHour4, *edRoundNet, *edPaymentDate,
      *edBrowseUserName, *edBrowseUserPwd, *edNormalUserName, *edNormalUserPwd, *edAdminUserName, *edAdminUserPwd,
      *edBackupPath;
  QCheckBox *ckNonStdAnciennity, *ckNonStdBonuses, *ckUseHolidayFormula;
  QPushButton *btnLockMonth, *btnNewYear, *btnCopyNames, *btnReBuild, *btnColor, *btnBackupPath;

 private:
  // Construction (ECompany_form.cpp): the controls, then their pages.
  void BuildForm();
  void LayOut();
  void AfterDataLoaded();
  void ValidateCorpData();
  bool Editing() const;
  void Guard(const std::function<void()>& work);
  TPayrollData& data_;
  CompanySession& session_;
  vx::TDBUtil& util_;
  qr::qrOwned<vx::TQREditTable> table_;
  std::vector<QWidget*> nameHolders_;
  bool totalReady_ = false;
};

}  // namespace payroll
