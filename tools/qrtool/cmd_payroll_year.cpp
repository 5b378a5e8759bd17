// payroll-lock, payroll-next-year, payroll-transfer and payroll-import
// --apply: the company form's year-end operations and the import form's
// import on a company's tables.  Dialogs, status and gauge lines go to
// stderr as payroll-company writes them.
#include "foundation/platform_exceptions.h"
#include "payroll/core/legacy_import.h"
#include "payroll/data/company_open.h"
#include "payroll/data/import_apply.h"
#include "payroll/data/year_end.h"
#include "payroll_company.h"
#include "payroll_prompts.h"
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qrtool {
namespace {

// The company options, then the command's own; false with status set on a
// usage error.
bool ReadYearOptions(const char* name, const Args& args, CompanyArgs& c, std::deque<bool>& answers, LoginPairs* pairs,
                     int& status) {
  // TakeCompanyArgs works on a copy, since the caller's arguments are constant. What it leaves
  // there is what PayrollOptions reads next.
  Args a = args;
  if (!TakeCompanyArgs(name, a, false, c, status)) return false;
  PayrollOptions p(name, a);
  // Each option is offered to the answers first, then to the login pairs. A command that passes a
  // null pairs pointer has no login, so --user and --password count as unexpected there.
  while (p.Next())
    if (!p.Answer(answers) && !(pairs && p.Login(*pairs))) p.Unexpected();
  status = p.Status();
  // A missing company is reported only when nothing else was wrong, so the first error's status is
  // kept.
  if (!status && !c.given) status = Usage(name);
  return status == 0;
}

// The work on the company's tables, opened as after a login, with the
// answers to its questions; a refused question or an error ends it with 1.
int OnCompanyTables(const char* name, const CompanyArgs& c, std::deque<bool> answers,
                    const std::function<int(CompanyTables&)>& work) {
  // A null result ends the command with 1, and nothing is printed for it here.
  std::unique_ptr<CompanyTables> tables = OpenCompanyTables(c);
  if (!tables) return 1;
  // Set up once the tables are open and kept until the work returns, so the answers are in place
  // for any question the work asks. The deque came in by value, so the caller's own stays as it
  // was.
  ScriptedDialogs dialogs(std::move(answers));
  try {
    // The work's return value becomes the exit status, so each command's lambda decides between 0
    // and 1 itself.
    return work(*tables);
  } catch (const qr::EAbort&) {
    return 1;
  } catch (const qr::Exception& e) {
    return Failure(name, Escape(e.Message()));
  }
}

int PayrollLock(const Args& args) {
  const char* name = "payroll-lock";
  CompanyArgs c;
  std::deque<bool> answers;
  int status = 0;
  if (!ReadYearOptions(name, args, c, answers, nullptr, status)) return status;
  return OnCompanyTables(name, c, answers, [](CompanyTables& tables) {
    payroll::TPayrollData& data = tables.Data();
    // The month is read again after this call, so both printed lines describe the state it left
    // behind. They are printed when nothing was locked as well; only the exit status differs.
    const bool locked = payroll::LockNextMonth(data);
    const std::string button = payroll::LockButtonText(data.Month.LockedUntil);
    // An empty caption stands for a button that is not shown and is printed as "hidden".
    std::printf("LockedUntil=%d\nbutton=%s\n", data.Month.LockedUntil,
                button.empty() ? "hidden" : EscapeOneLine(button).c_str());
    return locked ? 0 : 1;
  });
}

// Does not go through OnCompanyTables, because it opens the company with a login session of its
// own and hands that session on to the step that creates the tables.
int PayrollNextYear(const Args& args) {
  const char* name = "payroll-next-year";
  CompanyArgs c;
  std::deque<bool> answers;
  LoginPairs pairs;
  int status = 0;
  if (!ReadYearOptions(name, args, c, answers, &pairs, status)) return status;
  payroll::OpenCompany open;
  std::vector<std::string> years;
  // Selecting the company fills in both open and the list of its years. The data folder is checked
  // only when that worked.
  if (!SelectFromList(c, open, &years) || !CheckDataFolder(c)) return 1;
  // Without a usable time the command ends before the login object is made, so no company is
  // opened.
  const std::optional<double> now = PayrollNow();
  if (!now) return 1;
  // Declared before the login object and so destroyed after it: the scripted answers are there for
  // as long as the session is.
  ScriptedDialogs dialogs(answers);
  CompanyLogin company(c.data, open, pairs, *now);
  try {
    // The company form is reached through the employer's button.
    if (!company.session.OpenCompany(payroll::kBasicDataTag)) return 1;
    // Needs the session opened above, since it works on that session and on the engine's data; the
    // years found in the company list tell it what may follow.
    const payroll::NextYear next = payroll::CreateNextYear(company.session, company.engine.data, years);
    // Not ready means exit status 1 and no line on stdout, so a script can rely on the status
    // alone.
    if (!next.Ready) return 1;
    std::printf("next=%s opened=%d\n", Escape(next.Prefix).c_str(), next.Opened);
  } catch (const qr::EAbort&) {
    return 1;
  } catch (const qr::Exception& e) {
    return Failure(name, Escape(e.Message()));
  }
  return 0;
}

int PayrollTransfer(const Args& args) {
  const char* name = "payroll-transfer";
  CompanyArgs c;
  std::deque<bool> answers;
  int status = 0;
  if (!ReadYearOptions(name, args, c, answers, nullptr, status)) return status;
  return OnCompanyTables(name, c, answers, [](CompanyTables& tables) {
    // Lives for the whole transfer, so the progress lines come out while it runs.
    GaugeLines gauge;
    payroll::TransferCounts counts;
    // The counts are filled through the reference and printed only on success. Note the order P,
    // W, R, which differs from the line of payroll-create.
    if (!payroll::TransferToNextYear(tables.Data(), tables.Util(), tables.Open(), counts)) return 1;
    std::printf("P=%d W=%d R=%d\n", counts.Company, counts.Workers, counts.Bonuses);
    return 0;
  });
}

}  // namespace

// Stands outside the unnamed namespace because payroll-import in cmd_payroll_tables.cpp calls it
// when --apply is among the arguments. It reads its options itself rather than through
// ReadYearOptions, as it takes a file name and no answers.
int PayrollImportApply(const Args& args) {
  const char* name = "payroll-import";
  Args a = args;
  CompanyArgs c;
  int status = 0;
  // Runs first, so that --year is read here as part of the company's options; in the form without
  // --apply it is the open year instead.
  if (!TakeCompanyArgs(name, a, false, c, status)) return status;
  std::string file;
  bool apply = false, haveFile = false;
  PayrollOptions p(name, a);
  while (p.Next()) {
    if (p.Flag("--apply", apply)) continue;
    // The first argument that does not begin with two dashes is the file. With "e.da9 x" the name
    // e.da9 is taken and x is reported as unexpected, as is an unknown option.
    if (!haveFile && p.Current().rfind("--", 0) != 0) {
      file = p.Current();
      haveFile = true;
    } else {
      p.Unexpected();
    }
  }
  if (p.Status()) return p.Status();
  // All three parts are required; the file's place among the options does not matter.
  if (!haveFile || !apply || !c.given) return Usage(name);
  // Passes no answers. The lambda may hold the file name by reference because OnCompanyTables runs
  // it before it returns.
  return OnCompanyTables(name, c, {}, [&file](CompanyTables& tables) {
    // The import runs while the arguments of printf are evaluated, so when it throws no "imported"
    // line is printed and OnCompanyTables turns the error into status 1.
    std::printf("imported=%zu\n", payroll::ApplyImport(tables.Data(), file));
    return 0;
  });
}

// Does not list the import: --apply is a form of payroll-import, whose entry in
// PayrollTableCommands describes both forms.
const std::vector<Command>& PayrollYearCommands() {
  static const std::vector<Command> commands = {
      {"payroll-lock", "locks the next month of a company's year for good, as the company form's button does",
       "rm -rf pl && mkdir -p cfg/Wrenware pl && printf '[ABC]\\nName=ABC SARL\\nOffices=Bamako\\nYears=2024\\n' > "
       "cfg/Wrenware/Companies.ini && printf 'company.SocContrib=3.6\\ncompany.LockedUntil=2\\n' > pl.fix && "
       "qrtool payroll-create pl ABCS024 --fixture pl.fix > /dev/null && XDG_CONFIG_HOME=$PWD/cfg qrtool payroll-lock "
       "--company ABC --office Bamako --year 2024 --data pl --answer yes",
       "--company CODE --office NAME --year YEAR [--data DIR] [--answer yes|no]",
       "  --company, --office, --year, --data  the company's tables, as payroll-company names them\n"
       "  --answer         the answer to the question (default yes)\n"
       "asks before month LockedUntil + 1 is locked, then stores the lock in the company record;\n"
       "prints LockedUntil=N and button=TEXT (the lock button's caption afterwards, hidden once\n"
       "December is locked); exit 0 when a month was locked, 1 when not (December locked already,\n"
       "or the answer no)\n",
       PayrollLock},
      {"payroll-next-year", "checks and creates a company's tables for the next year of the company list",
       "rm -rf pn && mkdir -p cfg/Wrenware pn && printf '[ABC]\\nName=ABC SARL\\nOffices=Bamako\\nYears=2024;2025\\n' > "
       "cfg/Wrenware/Companies.ini && XDG_CONFIG_HOME=$PWD/cfg qrtool payroll-next-year --company ABC "
       "--office Bamako --year 2024 --data pn --user quorv --password quorv --answer yes",
       "--company CODE --office NAME --year YEAR [--data DIR] [--user U --password P]... [--answer yes|no]...",
       "  --company, --office, --year, --data  the company, as payroll-company names it\n"
       "  --user --password  the login dialog's presses, as payroll-company\n"
       "  --answer         the answers to the confirmations, in order (default yes)\n"
       "opens the company as the employer's button does, then checks next year's tables and\n"
       "creates them after the question; the open year is connected again afterwards; prints\n"
       "next=PREFIX opened=N when next year's tables are ready (exit 0), else exit 1\n",
       PayrollNextYear},
      {"payroll-transfer", "carries a company's record, workers and bonus types into next year's tables",
       "rm -rf pt && mkdir -p cfg/Wrenware pt && printf '[ABC]\\nName=ABC SARL\\nOffices=Bamako\\nYears=2024;2025\\n' > "
       "cfg/Wrenware/Companies.ini && printf 'company.SocContrib=3.6\\ncompany.CashAccount=5711\\n' > pt.fix && "
       "qrtool payroll-create pt ABCS024 --fixture pt.fix > /dev/null && qrtool payroll-create pt ABCS025 > "
       "/dev/null && XDG_CONFIG_HOME=$PWD/cfg qrtool payroll-transfer --company ABC --office Bamako --year 2024 "
       "--data pt",
       "--company CODE --office NAME --year YEAR [--data DIR] [--answer yes|no]...",
       "  --company, --office, --year, --data  the company's tables, as payroll-company names them\n"
       "  --answer         the answers to the confirmations, in order (default yes)\n"
       "copies the company record (unless next year's has its cash account), the workers next\n"
       "year lacks, with January from December and every month recomputed in next year's\n"
       "state, and the bonus types next year lacks; prints P=N W=N R=N, the records added;\n"
       "progress as \"gauge: TEXT\"; exit 1 when next year's tables cannot be used\n",
       PayrollTransfer},
  };
  return commands;
}

}  // namespace qrtool
