// The small windows around the salary form: the ITS reduction help
// (frmTaxHelp), the choice of a worker's bonuses (frmSetBonus), the month's
// overtime hours (frmEdOverHours) and last year's gross salaries
// (frmBrutSalLastYear).  Each is shown modally by the salary or personal
// form, which hands it its values and takes back the result.
#pragma once

#include "payroll/core/payroll_data.h"
#include <QtGui/QColor>
#include <QtWidgets/QDialog>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QTableWidget;

namespace payroll {

class TfrmTaxHelp : public QDialog {
 public:
  explicit TfrmTaxHelp(QWidget* parent);
  // FormShow: the status and children the reduction shows as.
  void Prepare(double reduction);
  // The proposed reduction and its label from the two lists.
  void cmbStatusChange();
  double Reduction = 0;

  QComboBox* cmbStatus;
  QComboBox* cmbChildren;
  QLabel* lblResult;
  QPushButton* btnCopy;
  QPushButton* btnCancel;
};

// A bonus type as the choice lists it.
struct BonusChoice {
  uint16_t No = 0;
  std::string Name;  // UTF-8
  double Sum = 0;
  int Type = 0;
};
// The colour of a bonus type's sum: 1 red, 2 blue, 3 green, else black.
QColor BonusKindColour(int type);

class TfrmSetBonus : public QDialog {
 public:
  explicit TfrmSetBonus(QWidget* parent);
  // FormShow: every bonus type (in number order), checked when its number is
  // among `selected`; then the sums.
  void Prepare(const std::vector<BonusChoice>& bonuses, const uint16_t (&selected)[25]);
  // The checked numbers into Selected (the first 25), and the sums by kind.
  void clbBonusClickCheck();

  uint16_t Selected[25] = {};
  int Count = 0;
  BonusSums Sums;

  QListWidget* clbBonus;
  QLabel *lblSum1, *lblSum2, *lblSum3;
  QPushButton* btnOK;
  QPushButton* btnCancel;

 private:
  std::vector<BonusChoice> bonuses_;
  bool filling_ = false;
};

class TfrmEdOverHours : public QDialog {
 public:
  explicit TfrmEdOverHours(QWidget* parent);
  // Leaving an hour edit (the salary form recomputes and refills the window).
  std::function<void()> HoursLeft;

  std::array<QLineEdit*, 4> edOHours{};
  std::array<QLabel*, 4> lblOHCat{};
  std::array<QLabel*, 4> lblOHAmount{};
  QLabel* lblTotal;
  QLineEdit* edTotal;
  QPushButton* btnClose;
};

class TfrmBrutSalLastYear : public QDialog {
 public:
  explicit TfrmBrutSalLastYear(QWidget* parent);
  // FormShow: one row a month; the month of last year's holiday (when the
  // open year follows the holiday's year) reads "[Congé]" and is read-only.
  void Prepare(const double (&amounts)[12], int lastHolidayMonth, int lastHolidayYear, int openYear);
  // The rows into Amounts: blank, unreadable text and the holiday month count 0.
  void StoreRows();
  double Amounts[12] = {};

  QTableWidget* lstBrutSalLY;
  QPushButton* btnSave;
  QPushButton* btnCancel;

 protected:
  void done(int result) override;

 private:
  int holidayRow_ = -1;
};

}  // namespace payroll
