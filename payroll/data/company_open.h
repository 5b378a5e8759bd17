// Opening a company for the user: the selection of the main form (company,
// office, year) made into the tables' prefix, the engine and the payroll
// database started, the company's tables named, checked or created, the
// user logged in against the company record, and the tables opened; and
// the log-off that undoes it.
#pragma once

#include "framework/vxDBUtil.h"
#include "framework/vxLogin.h"
#include "payroll/data/payroll_tables.h"
#include <functional>
#include <string>

namespace payroll {

// The status form's lines ("Authentication...", "Opening database tables").
class StatusSink {
 public:
  virtual ~StatusSink() = default;
  virtual void ShowStatus(const std::string& text) = 0;
  virtual void CloseStatus() {}
};

// The main form's buttons that may open a company whose basic data are
// still missing ("&Employeur", "Restaurer", "&Quitter") carry this tag.
constexpr int kBasicDataTag = 1;

// The prefix of the wrong length, as the error dialog says it.
std::string PrefixLengthMessage(const std::string& prefix);
// The question before a missing set of tables is created.
std::string CreationMessage(const std::string& companyName, int year, const std::string& folder);

// The open company as the session names it (the class has an operation of
// the same name).
using CompanySelection = OpenCompany;

class CompanySession {
 public:
  // The data module (vx::QuarlDM()) must exist for the session's life.
  CompanySession(TPayrollData& data, vx::TDBUtil& util, vx::LoginDialogDriver& loginDriver);

  // What the main form's three lists select: the company (code, name, the
  // list's dimension settings), the office with its position, the year.
  CompanySelection Selection;
  StatusSink* Status = nullptr;
  vx::TfrmWrenLogin LoginForm;
  // The office of the opened company, for the report titles.
  std::string OfficeName;
  // The main form's OnActivate (status labels, open year), the closing of
  // the program's other forms, and the restore driver (unset: RestoreCompany
  // with the program's zipper); each optional.
  std::function<void()> OnActivate, CloseOtherForms, RestoreDriver;
  // Told once the prefix is built (whatever its length), and after a
  // successful login.
  std::function<void(const std::string& prefix)> OnPrefix;
  std::function<void()> OnLoggedIn;

  // Stores the month state of the company open so far, builds the prefix
  // and connects the company.  True when it is open and the user logged in;
  // a refused question or a stop ends with false.
  bool OpenCompany(int buttonTag = 0);
  bool ConnectCompany(vx::TQRVXTable& table, int buttonTag);
  // The check of the current user and, when it does not accept, the login
  // dialog; true when the check accepts afterwards.
  bool Login(int level, vx::TQRVXTable& table);
  // True when the user was logged off; nobody logged in shows nobodyText
  // (unless silent) and changes nothing.
  bool LogOff(const std::string& nobodyText, const std::string& confirmText, bool silent);
  // The restore offered for a partial set of tables: the prefix built
  // again, then the restore driver.
  void RestoreOffer();

 private:
  bool BuildPrefix();
  TPayrollData& data_;
  vx::TDBUtil& util_;
  vx::LoginDialogDriver& loginDriver_;
};

}  // namespace payroll
