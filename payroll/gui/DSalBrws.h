// The browse form (frmSalaryBrowse): the employees, the bonus types and the
// budget view of the open company, office and year, and the starting point
// for adding, viewing, changing and deleting them, for choosing the current
// month and for the reports.
//
// The grids show the live tables; they are read again after every change
// the form makes.  The bonus and salary forms are made here; the worker
// form is a hook (EditWorker) that opens the salary form.
#pragma once

#include "framework/gui/vxDBControls.h"
#include "framework/vxDBUtil.h"
#include "payroll/data/company_open.h"
#include "payroll/data/payroll_tables.h"
#include "payroll/gui/EBonus.h"
#include "payroll/gui/ESalary.h"
#include <QtWidgets/QWidget>
#include <functional>
#include <memory>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QTableView;

namespace payroll {

// A grid row's colour on the worker and budget pages: red for a worker not
// permanent in the current month, blue for an expatriate (unless selected).
vx::DatasetTableModel::RowColour WorkerRowColour(bool permanent, bool expatriate);

// True when some worker's bonus list holds the bonus number (read through a
// table of its own: the worker table does not move).
bool BonusInUse(vx::TQRVXTable& workers, uint32_t number);

class TfrmSalaryBrowse : public QWidget {
 public:
  TfrmSalaryBrowse(QWidget* parent, TPayrollData& data, CompanySession& session, vx::TDBUtil& util);
  ~TfrmSalaryBrowse() override;

  // The salary form for a worker (data mode, button mode); the report and
  // import forms.
  std::function<void(vx::TEditMode mode, int kind)> EditWorker;
  std::function<void()> ShowReports, ShowImport;

  // Shows the form on the open company (FormShow, then FormActivate).
  void Open();
  void FormShow();
  void FormActivate();
  void PageChange();
  void UpdateDeleteButton();
  void btnAddClick();
  void btnEditClick(bool view);
  void btnDeleteClick();
  void cmbSortingClick();
  void edSearchChange();
  void cmbMonthsChange();
  void FilterClick();
  // Reads the grids again and follows the tables' current records.
  void RefreshGrids();
  bool DeleteOverride() const { return override_; }

  std::unique_ptr<TfrmEditBonus> BonusForm;
  // The salary form, which EditWorker opens unless another is set.
  std::unique_ptr<TfrmEditSalary> SalaryForm;
  QTabWidget* pcPages;
  QTableView* GRDSalary;
  QTableView* GRDBonus;
  QTableView* GRDBudget;
  QPushButton *btnFirst, *btnPrior, *btnNext, *btnLast, *btnAdd, *btnDelete, *btnEdit, *btnView, *btnPrint, *btnClose,
      *btnImport;
  QComboBox* cmbSorting;
  QLineEdit* edSearch;
  QComboBox* cmbMonths;
  QLabel* lblLocked;
  QCheckBox* ckExpatriates;
  QCheckBox* ckNationals;

 protected:
  void changeEvent(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  // Construction: the grids' columns, then the controls and their layout
  // (DSalBrws_form.cpp).
  void BuildModels();
  void BuildForm();
  bool KeyDown(QKeyEvent* event);
  vx::TQRVXTable& PageTable();
  QTableView* PageGrid();
  void Navigate(int step);
  void SyncGrid(QTableView* grid);
  void Guard(const std::function<void()>& work);
  bool WorkersPage() const;
  TPayrollData& data_;
  CompanySession& session_;
  vx::TDBUtil& util_;
  vx::DatasetTableModel* workers_;
  vx::DatasetTableModel* bonuses_;
  vx::DatasetTableModel* budget_;
  bool override_ = false;
  bool workerEmpty_ = false;
  bool syncing_ = false;
  bool shown_ = false;
  bool lostToDialog_ = false;
};

}  // namespace payroll
