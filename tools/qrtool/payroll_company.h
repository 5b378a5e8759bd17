// A company named on the command line by --company CODE --office NAME
// --year YEAR [--data DIR] [--user NAME]: looked up in the company list,
// and its tables opened as the program opens them after a login.
#pragma once

#include "framework/uQuarlDM.h"
#include "framework/vxDBUtil.h"
#include "framework/vxLogin.h"
#include "payroll/core/source.h"
#include "payroll/data/company_open.h"
#include "payroll/data/payroll_tables.h"
#include "payroll_prompts.h"
#include "qrtool.h"
#include "startup/engine_startup.h"
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qrtool {

struct CompanyArgs {
  std::string code, office, year, data, user;
  bool given = false;  // --company was given
};

// Takes the company options out of `args` (the rest stays in order);
// false with status set on a usage error.  `withUser` accepts --user.
bool TakeCompanyArgs(const char* name, Args& args, bool withUser, CompanyArgs& c, int& status);

// The reports' clock: QR_NOW (YYYY-MM-DD[Thh:mm[:ss]]) when set, else the
// machine's; nullopt after a message when QR_NOW is no such time.
std::optional<double> PayrollNow();

// The company of the options from the company list, with the list's
// years of that company when asked; false after the sentence that says why.
bool SelectFromList(const CompanyArgs& c, payroll::OpenCompany& open, std::vector<std::string>* years = nullptr);
// False after the message when --data names no folder.
bool CheckDataFolder(const CompanyArgs& c);

// The data module in embedded mode, serving --data as "Solvenda" when
// given (else the alias files decide), with the payroll's tables.
struct CompanyEngine {
  qr::EngineStartup startup;
  vx::TQuarlDM dm;
  vx::TDBUtil util;
  payroll::TPayrollData data;

  explicit CompanyEngine(const std::string& dataFolder);
  int OpenedTables() const;
};

// The status form's lines as "status: TEXT".
class StatusLines : public payroll::StatusSink {
 public:
  void ShowStatus(const std::string& text) override;
};

// The login dialog pressed once per user and password pair ("login: USER"),
// then cancelled.
class ScriptedLogin : public vx::LoginDialogDriver {
 public:
  explicit ScriptedLogin(LoginPairs pairs) : pairs_(std::move(pairs)) {}
  void ShowModal(vx::TfrmWrenLogin& dialog) override;

 private:
  LoginPairs pairs_;
};

// A company opened for a user as the main form's buttons open it: the
// engine serving --data, the status lines, the scripted login dialog and
// the commands' clock around the company session of `open`.
struct CompanyLogin {
  CompanyLogin(const std::string& dataFolder, const payroll::OpenCompany& open, LoginPairs pairs, double now);
  CompanyEngine engine;
  StatusLines status;
  ScriptedLogin login;
  payroll::CompanySession session;
};

// The open company's tables and their source, alive with the engine that
// serves them.
class CompanyTables {
 public:
  virtual ~CompanyTables() = default;
  // The tables read once, when first asked.
  virtual payroll::Source& Source() = 0;
  virtual payroll::TPayrollData& Data() = 0;
  virtual vx::TDBUtil& Util() = 0;
  virtual const payroll::OpenCompany& Open() const = 0;
};
// payroll-import FILE --apply with the company options: the worker table
// replaced by the file's employees.
int PayrollImportApply(const Args& args);

// Nullptr after the message that says why (exit 1).  Without
// companyDefaults the company record's defaults are not written (a backup
// or restore leaves the records as it found them).
std::unique_ptr<CompanyTables> OpenCompanyTables(const CompanyArgs& c, bool companyDefaults = true);

}  // namespace qrtool
