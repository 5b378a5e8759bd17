// The payroll data module on the company's tables: the four managed tables
// (workers, company, bonus types, salary budget) owned by one data module
// component, the open year and month state, the worker filter, and the
// company record's first-time defaults.
//
// The tables are opened and closed by the framework's data module
// (vx::QuarlDM()), which must exist before this module is made.
#pragma once

#include "foundation/component_base.h"
#include "framework/QRVXTabl.h"
#include "payroll/core/payroll_data.h"
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace qr {
class TqrDatabase;
class TqrBaseSession;
}  // namespace qr

namespace payroll {

// The default administrator name and password of a new company record.
inline constexpr const char* kDefaultAdministrator = "quorv";
// A new company's stripe colour in the lists and reports.
constexpr int32_t kDefaultStripeColor = 0x9DFFFF;

class TPayrollData {
 public:
  // PayrollDataCreate: the tables with their settings and persistent
  // fields, the table definitions installed on the data module, the
  // payroll's number settings.
  TPayrollData();
  // PayrollDataDestroy: the tables, then the payroll database and its
  // session set inactive.
  ~TPayrollData();
  TPayrollData(const TPayrollData&) = delete;
  TPayrollData& operator=(const TPayrollData&) = delete;

  qr::TComponent& Module() { return *module_; }
  vx::TQRVXTable* tblWorker = nullptr;
  vx::TQRVXTable* tblCompany = nullptr;
  vx::TQRVXTable* tblBonus = nullptr;
  vx::TQRVXTable* tblSalBudget = nullptr;
  // The tables in the order they are named ("W", "P", "R", "B").
  std::vector<vx::TQRVXTable*> Tables() const { return {tblWorker, tblCompany, tblBonus, tblSalBudget}; }
  static const std::vector<std::string>& Suffixes();

  uint16_t OpenYear = 0;
  MonthState Month;
  bool ExpatriatesOnly = false;
  bool NationalsOnly = false;

  // Binds the tables to the payroll database and its session.
  void Bind(qr::TqrDatabase& database, qr::TqrBaseSession& session);

  // After a login: the local database (a failure is reported and the
  // opening goes on), every table, then the company defaults, the month
  // state and the index names.
  void OpenPayrollTables();
  // The company record exists and has its defaults (RoundNet 5, the stripe
  // colour, null non-standard flags false); the table is left open or closed as it was found.
  void SetCompanyDefaults();
  // The month state from the company record; an open year 0 becomes 1980.
  void LoadMonthState();
  // The month state into the company record, when the table is open.
  void StoreMonthState();
  void SetIndexNames();

  // The worker filter: expatriates (NoSocSec) when ExpatriatesOnly, nationals
  // when NationalsOnly; neither flag accepts nobody.
  static bool WorkerAccepted(bool expatriatesOnly, bool nationalsOnly, bool noSocSec);

 private:
  void NewCompanyRecord();
  qr::qrOwned<qr::TComponent> module_;
};

// "_FamFore": FamilyName + ", " + ForeName, ForeName alone without a family name.
std::string FamForeText(const std::string& familyName, const std::string& foreName);
// A Boolean of the bonus table as shown: "Oui" or "Non".
std::string BooleanFR(bool value);
// The worker list's columns for the current month: the salary account and
// own account through FormatAccount, a salary dimension as a number.
std::string SalaryAccountText(const Record& worker, int currentMonth);
std::string OwnAccountText(const Record& worker);
std::string SalaryDimText(const Record& worker, int dim, int currentMonth);

// The backup folder a company gets when it names none: the user's
// Wrenware/Sauvegardes under the XDG data folder, with a trailing '/', made
// when missing (empty when it cannot be made).
std::string DefaultBackupFolder();
// The folder a stored BackupPath stands for: blank, or a drive of older
// data ("A:\", "C:\..."), reads as DefaultBackupFolder(); any other text
// is kept.
std::string BackupFolderFor(const std::string& stored);

}  // namespace payroll
