// The salary form (frmEditSalary): one worker's pay, month by month.  It
// shows one month of the worker-year record, recomputes the month whenever
// an entry is left, and writes the year back into its edit copy of the
// worker when the record is left; the record edit frame saves the copy.
// From it the personal data, the bonus choice, the overtime hours and the
// ITS help are reached.
//
// Entries are written into the month only when their text was changed since
// the month was shown, so a month shown and left unchanged stays exactly as
// stored (amounts are shown in whole francs, the record keeps fractions).
#pragma once

#include "framework/QREdTabl.h"
#include "framework/gui/fraDBNav.h"
#include "framework/vxDBUtil.h"
#include "payroll/core/salary.h"
#include "payroll/core/worker_year.h"
#include "payroll/data/company_open.h"
#include "payroll/data/dialog_prompts.h"
#include "payroll/data/payroll_tables.h"
#include "payroll/gui/EPerson.h"
#include "payroll/gui/ESalaryDialogs.h"
#include <QtCore/QElapsedTimer>
#include <QtWidgets/QWidget>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace payroll {

// The warning line when amounts are entered by hand ("" when none is).
std::string ManualWarningText(bool seniorityManual, bool bonusesManual);

class TfrmEditSalary : public QWidget {
 public:
  TfrmEditSalary(QWidget* parent, TPayrollData& data, CompanySession& session, vx::TDBUtil& util);
  ~TfrmEditSalary() override;

  // Runs once the form has closed (the browse form shows the saved worker).
  std::function<void()> Closed;

  // The steps of the form, public for the form tests.
  void OnAfterDataLoaded();
  void ShowMonth(int m);
  void StoreMonth(int m);
  void UpdateMonthControls(int m);
  void EnableMonthControls(int m);
  void BuildBonusLines();
  void edSalaryCalc();
  void LeaveRecord();
  void ChangeMonth(int step);
  void btnPersonalDatClick();
  void btnTempClick();
  void btnCopyMonthClick();
  void btnBonusesClick();
  void btnCopyHourFeeClick();
  void btnOverHoursClick();
  void btnCalcNetClick();
  void pnlTaxPercentClick();

  int CurrentMonth() const;
  WorkerYear& Year() { return year_; }
  const CompanyRates& Rates() const { return rates_; }

  struct BonusLine {
    uint16_t No = 0;
    std::string Name;
    double Sum = 0;
  };
  std::array<std::vector<BonusLine>, 4> BonusLines;  // by kind 1 to 3

  vx::TQREditTable* EditTable;
  vx::FieldBinder* Binder;
  vx::TDBEditFrame* DBEditFrame1;
  TfrmEditPerson* PersonForm;
  TfrmSetBonus* SetBonusForm;
  TfrmEdOverHours* OverHoursForm;
  TfrmTaxHelp* TaxHelpForm;

  QLabel *lblMonth, *lblSeniority, *lblName, *lblWarning, *lblBenefits, *lblBaseSalary, *lblOverLine,
      *lblSocSecRates;
  std::array<QLabel*, 4> lblDim{};
  QWidget *pnlSeniority, *pnlHoursDays, *pnlHoliday;
  QPushButton* pnlTaxPercent;
  // The entries the form reads or changes by name; the others are found by
  // their control's name (Entry) where the form lays them out.
  QLineEdit *edBaseSalary, *edAnciennity, *edDailyFee, *edHourlyFee, *edHoursWeek, *edContractSalary, *edAddSal,
      *edAddSalSoc, *edAddSalTaxSoc, *edIndSalTax, *edTaxCat, *edTax, *edExactHourFee, *edOverSum, *edDaysTotal,
      *edHoursTotal;
  QLineEdit *edContribAccount, *edContrib2Account, *edOwnAccount;
  std::array<QLineEdit*, 4> edSalaryDim{}, edContribDim{}, edContrib2Dim{};
  QLineEdit *edContribPerC, *edContrib2PerC, *edSalaryPerC;
  QComboBox* cmbTaxType;
  QPushButton *btnPersonalDat, *btnTemp, *btnCopyMonth, *btnBonuses, *btnCopyHourFee, *btnOverHours, *btnCalcNet,
      *Button2;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  // An entry of a month's amount or rate, and its field of the year.
  struct NumberEntry {
    QLineEdit* Edit;
    const WorkerYearField* Field;  // months of 8-byte amounts or 4-byte rates
    bool Rate() const { return Field->Entry.As == YearEntry::Decimals; }  // shown with decimals
    bool Input() const { return Field->Entry.Input; }                   // stored back from the form
    double Get(const WorkerYear& w, int i) const;
    void Set(WorkerYear& w, int i, double v) const;
  };
  // An entry of a month's account or dimension number.
  struct AccountEntry {
    QLineEdit* Edit;
    const WorkerYearField* Field;
    int Dim() const { return Field->Entry.Dim; }  // -1 for the account
    int32_t* Months(WorkerYear& w) const { return MonthsOf<int32_t>(w, *Field); }
  };
  // Construction (ESalary_form.cpp): the controls, the members that name
  // them, the layout.
  void BuildForm();
  void FindEntries();
  void LayOut();
  QLineEdit* NewEdit(const char* name, bool input);
  QLineEdit* Entry(const char* control) const;
  // What leaving an entry and clicking a button do.
  void ConnectEntries();
  // A handler through the exception handler; the form stays the active window.
  void Handle(const std::function<void()>& work);
  bool KeyDown(QKeyEvent* event);
  void ReadCompany();
  void ReadBonuses();
  BonusLookup Lookup() const;
  void CopyToFollowingMonths(QWidget* control);
  void SetShownText(QLineEdit* edit, const QString& text);
  bool Changed(QLineEdit* edit) const;
  void WriteRecord();
  Record EditRecord();

  TPayrollData& data_;
  CompanySession& session_;
  vx::TDBUtil& util_;
  qr::qrOwned<vx::TQREditTable> table_;
  std::vector<NumberEntry> numbers_;
  std::vector<AccountEntry> accounts_;
  WorkerYear year_{};
  WorkerYear loaded_{};
  CompanyRates rates_;
  PayPeriod period_;
  OvertimeAmounts overtime_{};
  std::map<uint32_t, BonusChoice> bonuses_;
  std::unique_ptr<DialogPrompts> prompts_;
  int rememberedKind_ = 0;
  std::string ref_;
  // The texts ShowMonth put into the entries; a different text was typed.
  std::map<const QLineEdit*, QString> shown_;
  int shownTaxType_ = 0;
  bool storeAll_ = false;  // the previous month's values are shown: all are the month's
  bool busy_ = false;
  // Started when a handler of the form may have shown a message box.
  QElapsedTimer reclaim_;
};

}  // namespace payroll
