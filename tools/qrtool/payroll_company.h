// A company named on the command line by --company CODE --office NAME
// --year YEAR [--data DIR] [--user NAME]: looked up in the company list,
// and its tables opened as the program opens them after a login.
#pragma once

#include "payroll/core/source.h"
#include "payroll/data/payroll_tables.h"
#include "qrtool.h"
#include <memory>
#include <optional>
#include <string>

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

// The open company's source over its tables, alive with the engine that
// serves them.
class CompanyTables {
 public:
  virtual ~CompanyTables() = default;
  virtual payroll::Source& Source() = 0;
  // The payroll data module whose tables are open.
  virtual payroll::TPayrollData& Data() = 0;
};
// Nullptr after the message that says why (exit 1).  Without
// companyDefaults the company record's defaults are not written (a backup
// or restore leaves the records as it found them).
std::unique_ptr<CompanyTables> OpenCompanyTables(const CompanyArgs& c, bool companyDefaults = true);

}  // namespace qrtool
