// payroll-company: a company opened for a user as the main form's buttons
// open it (prefix, engine, tables named, checked or created, login, tables
// opened); and the company tables the payroll commands read.  Dialogs go to
// stderr as payroll-open writes them, the login dialog's presses as
// "login: USER", the status form's lines as "status: TEXT".
#include "dictionary/rule_cursor.h"
#include "foundation/component_base.h"
#include "foundation/platform_exceptions.h"
#include "framework/uQuarlDM.h"
#include "framework/vxDBUtil.h"
#include "framework/vxLogin.h"
#include "framework/vxPrompts.h"
#include "payroll/core/company_session.h"
#include "payroll/data/company_list.h"
#include "payroll/data/company_open.h"
#include "payroll/data/payroll_tables.h"
#include "payroll/data/table_source.h"
#include "payroll_company.h"
#include "payroll_prompts.h"
#include "server/server_engine.h"
#include "server/server_session.h"
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace qrtool {
namespace {

// Keeps one company's tables open for as long as the object lives. OpenTables must have returned
// true before the accessors are of use; OpenCompanyTables drops the object otherwise.
class TablesOfCompany : public CompanyTables {
 public:
  // The one scripted answer is no, so a confirmation asked while the tables open is declined.
  explicit TablesOfCompany(const std::string& data) : engine_(data), dialogs_({false}) {}
  // The steps depend on each other: the prefix names the tables, the server and database must be
  // up before the tables are bound to them, and the tables are checked under their final names
  // before one is opened. Each failure returns false, and the caller then discards the object.
  bool OpenTables(const payroll::OpenCompany& open, bool companyDefaults) {
    vx::TQuarlDM& dm = engine_.dm;
    vx::TableNaming naming;
    // The year goes in as text, 2024 as "2024". On failure the prefix built so far is still used
    // for the message.
    if (!payroll::BuildCompanyPrefix(naming, open.Code, open.OfficeIndex, std::to_string(open.Year))) {
      vx::Prompts().ShowErrorDlg(payroll::PrefixLengthMessage(naming.TablePrefix));
      return false;
    }
    dm.TablePrefix = naming.TablePrefix;
    dm.TableIDStart = naming.TableIDStart;
    dm.TableIDLength = naming.TableIDLength;
    if (!dm.StartServer("Payroll", "WrenPayrollServer") || !dm.OpenDatabase("Solvenda")) return false;
    // The remote database and engine are used only from here on, after StartServer and
    // OpenDatabase have both succeeded.
    dm.DBAssignTableProps(engine_.data.Module(), *dm.qrRemoteDB, engine_.util.ScratchTable.get(), dm.qrRemoteSE.get());
    dm.DBSetTablePrefix(naming.TablePrefix, engine_.data.Tables(), payroll::TPayrollData::Suffixes());
    std::string missing;
    // Only the result 2 counts as complete; any other ends the open with the names gathered in
    // missing.
    if (dm.DBCheckTables(engine_.data.Module(), *dm.qrRemoteDB, false, missing) != 2) {
      std::fprintf(stderr, "qrtool: the tables of %s are missing: %s\n", naming.TablePrefix.c_str(),
                   EscapeOneLine(missing).c_str());
      return false;
    }
    engine_.data.OpenYear = static_cast<uint16_t>(open.Year);
    try {
      if (companyDefaults) {
        engine_.data.OpenPayrollTables();
      } else {
        // As OpenPayrollTables, without writing the company record's defaults.
        if (!dm.PrepareLocalDB()) vx::Prompts().ShowMessage("Could not open local dabase storage");
        // A local database that would not open is only reported above; the company's tables are
        // opened all the same.
        dm.OpenAllTables(engine_.data.Module(), *dm.qrRemoteDB);
        // The month state and the index names are set after the tables are open, as the last steps
        // of this path.
        engine_.data.LoadMonthState();
        engine_.data.SetIndexNames();
      }
    } catch (const qr::EAbort&) {
      return false;
    }
    // All four tables or none: a command must not work on a company that is only partly open.
    if (engine_.OpenedTables() != 4) return false;
    // Records copied by the commands carry the commands' clock.
    engine_.util.Clock = [now = open.Now] { return now; };
    // Kept only on success, so Open and Source describe a company whose tables are really open.
    open_ = open;
    return true;
  }
  payroll::Source& Source() override {
    // Built at the first request and then reused. It takes open_, so it must not be asked for
    // before OpenTables has filled that in.
    if (!source_) source_ = std::make_unique<payroll::TableSource>(engine_.data, open_);
    return *source_;
  }
  payroll::TPayrollData& Data() override { return engine_.data; }
  vx::TDBUtil& Util() override { return engine_.util; }
  const payroll::OpenCompany& Open() const override { return open_; }

 private:
  // The engine is declared ahead of the source built on its data, so the source is destroyed
  // first.
  CompanyEngine engine_;
  ScriptedDialogs dialogs_;
  payroll::OpenCompany open_;
  std::unique_ptr<payroll::TableSource> source_;
};

int PayrollCompany(const Args& args) {
  const char* name = "payroll-company";
  Args a = args;
  CompanyArgs c;
  int status = 0;
  // With false --user is not taken as a company option here; it stays in the list and becomes half
  // of a login pair below.
  if (!TakeCompanyArgs(name, a, false, c, status)) return status;
  std::string button = "browse";
  std::deque<bool> answers;
  LoginPairs pairs;
  PayrollOptions p(name, a);
  while (p.Next())
    if (!p.Value("--button", button) && !p.Login(pairs) && !p.Answer(answers)) p.Unexpected();
  if (p.Status()) return p.Status();
  // The tag is what OpenCompany is given in place of the button. Employer and restore share the
  // tag that admits a company whose basic data are missing; browse and backup pass 0.
  static const std::pair<const char*, int> kButtons[] = {
      {"browse", 0}, {"employer", payroll::kBasicDataTag}, {"backup", 0}, {"restore", payroll::kBasicDataTag}};
  // A negative tag marks a button name that was not found.
  int tag = -1;
  for (const auto& [known, buttonTag] : kButtons)
    if (button == known) tag = buttonTag;
  if (tag < 0) return BadArgument(name, "--button takes browse, employer, backup or restore");
  if (!c.given) return Usage(name);
  payroll::OpenCompany open;
  if (!SelectFromList(c, open) || !CheckDataFolder(c)) return 1;
  const std::optional<double> now = PayrollNow();
  if (!now) return 1;
  // Declared before the company, so the scripted answers are in place while it is built and
  // outlast it.
  ScriptedDialogs dialogs(answers);
  CompanyLogin company(c.data, open, pairs, *now);
  payroll::CompanySession& session = company.session;
  // The lines are printed as the session reaches each stage, so a failed open still shows how far
  // it came.
  session.OnPrefix = [](const std::string& prefix) { std::printf("prefix=%s\n", Escape(prefix).c_str()); };
  session.OnLoggedIn = [] {
    std::printf("level=%d user=%s\n", vx::Login().LoginLevel, Escape(vx::Login().LoginUserID).c_str());
  };
  const bool ok = session.OpenCompany(tag);
  // Depends on the tables and not on ok: tables left open are reported even when the session did
  // not succeed, and the exit status tells the difference.
  if (const int opened = company.engine.OpenedTables()) {
    const payroll::MonthState& m = company.engine.data.Month;
    std::printf("opened=%d locked=%d current=%d last=%d\n", opened, m.LockedUntil, m.CurrentMonth, m.LastMonth);
  }
  return ok ? 0 : 1;
}

}  // namespace

// Messages are written here, so callers only return on false. The optional years receive the list
// of the first entry with the chosen code and are left alone when the pointer is null.
bool SelectFromList(const CompanyArgs& c, payroll::OpenCompany& open, std::vector<std::string>* years) {
  std::string error;
  try {
    const std::string path = payroll::CompanyListPath();
    if (path.empty()) {
      Failure("company list", "neither XDG_CONFIG_HOME nor HOME names a folder");
      return false;
    }
    const std::vector<payroll::CompanyEntry> list = payroll::LoadCompanyList(path);
    if (!payroll::SelectCompany(list, c.code, c.office, c.year, open, error)) {
      std::fprintf(stderr, "qrtool: %s\n", Escape(error).c_str());
      return false;
    }
    if (years)
      for (const payroll::CompanyEntry& entry : list)
        if (entry.Code == open.Code) {
          *years = entry.Years;
          break;
        }
  } catch (const qr::Exception& e) {
    std::fprintf(stderr, "qrtool: %s\n", Escape(e.Message()).c_str());
    return false;
  }
  return true;
}

bool CheckDataFolder(const CompanyArgs& c) {
  std::error_code error;
  // An empty folder passes, as it means that the alias files decide where the tables are.
  if (!c.data.empty() && !std::filesystem::is_directory(c.data, error)) {
    Failure(Escape(c.data), "not a folder");
    return false;
  }
  return true;
}

CompanyEngine::CompanyEngine(const std::string& dataFolder) {
  dm.DBAppType = dm.SetDBAppType("");
  if (!dataFolder.empty()) {
    // Fixed as an absolute path now, because the alias is registered later, when the callback
    // runs.
    const std::string folder = std::filesystem::absolute(dataFolder).lexically_normal().string();
    // Replaced only when a folder was given. The callback clears the handler first, so "Solvenda"
    // is then the sole alias.
    dm.LoadAliases = [folder](qr::TqrServerEngine& engine) {
      engine.GetAliasHandler()->ClearAll();
      (void)engine.GetAliasHandler()->Add("Solvenda", folder);
    };
  }
}

int CompanyEngine::OpenedTables() const {
  int n = 0;
  for (vx::TQRVXTable* t : data.Tables()) n += t->Active() ? 1 : 0;
  return n;
}

// The session is given the engine's data and utilities and the scripted login of this same object.
// The caller sets its own callbacks on the session afterwards and then calls OpenCompany.
CompanyLogin::CompanyLogin(const std::string& dataFolder, const payroll::OpenCompany& open, LoginPairs pairs,
                           double now)
    : engine(dataFolder), login(std::move(pairs)), session(engine.data, engine.util, login) {
  engine.data.OpenYear = static_cast<uint16_t>(open.Year);
  session.Selection = open;
  session.Status = &status;
  // The login form gets the one moment read at the start, so QR_NOW holds for it as well.
  session.LoginForm.Now = [now] { return now; };
}

void StatusLines::ShowStatus(const std::string& text) {
  std::fprintf(stderr, "status: %s\n", EscapeOneLine(text).c_str());
}

void ScriptedLogin::ShowModal(vx::TfrmWrenLogin& dialog) {
  // The form is shown before the first press, as a user would find it.
  dialog.FormShow();
  for (const auto& [user, password] : pairs_) {
    dialog.edUsername = user;
    dialog.edPassword = password;
    std::fprintf(stderr, "login: %s\n", EscapeOneLine(user).c_str());
    // The first accepted pair ends the dialog and later pairs are not tried. With two pairs of
    // which the first is refused, two "login:" lines appear. The password is not printed.
    if (dialog.btnLoginClick()) return;
  }
  // Reached when each pair was refused or none was given, so the dialog is closed and does not
  // wait for more.
  dialog.btnCancelClick();
}

// Splits the arguments: company options go into c, the others stay in args in their old order. On
// false, status holds the exit status and args is unchanged. True with c.given unset means that no
// company was named, and callers answer that with the usage.
bool TakeCompanyArgs(const char* name, Args& args, bool withUser, CompanyArgs& c, int& status) {
  Args rest;
  const std::pair<const char*, std::string*> kOptions[] = {
      {"--company", &c.code}, {"--office", &c.office}, {"--year", &c.year}, {"--data", &c.data}, {"--user", &c.user}};
  for (size_t i = 0; i < args.size(); ++i) {
    std::string* target = nullptr;
    for (const auto& [option, value] : kOptions)
      if (args[i] == option && (withUser || std::string(option) != "--user")) target = value;
    if (!target) {
      rest.push_back(args[i]);
      continue;
    }
    if (i + 1 >= args.size()) {
      status = BadArgument(name, args[i] + " takes a value");
      return false;
    }
    *target = args[++i];
    // i already stands on the value, so the option is one back. The flag records that --company
    // was there, even with an empty code.
    if (args[i - 1] == "--company") c.given = true;
  }
  if (c.given && (c.office.empty() || c.year.empty())) {
    status = BadArgument(name, "--company CODE takes --office NAME and --year YEAR");
    return false;
  }
  // The other options are refused on their own, where they would otherwise be dropped without a
  // word.
  if (!c.given && (!c.office.empty() || !c.year.empty() || !c.data.empty() || !c.user.empty())) {
    status = BadArgument(name, "--office, --year, --data and --user name a company with --company");
    return false;
  }
  args = std::move(rest);
  return true;
}

std::optional<double> PayrollNow() {
  const char* fixed = std::getenv("QR_NOW");
  // Only an unset variable means the system clock; one that is set but empty is parsed and
  // refused.
  if (!fixed) return qr::qrSystemNow();
  std::optional<qr::TDateTime> now = ParseIsoDateTime(fixed, true, true);
  // The second form is tried only when the first does not fit. If both fail, the message is
  // written here and callers just stop.
  if (!now) now = ParseIsoDateTime(fixed, true, false);
  if (!now) std::fprintf(stderr, "qrtool: QR_NOW %s is not YYYY-MM-DD[Thh:mm[:ss]]\n", Quoted(fixed).c_str());
  return now;
}

std::unique_ptr<CompanyTables> OpenCompanyTables(const CompanyArgs& c, bool companyDefaults) {
  payroll::OpenCompany open;
  if (!SelectFromList(c, open) || !CheckDataFolder(c)) return nullptr;
  const std::optional<double> now = PayrollNow();
  if (!now) return nullptr;
  // Set after the selection, which fills in the company, so that the user and the clock are not
  // overwritten by it.
  open.User = c.user;
  open.Now = *now;
  auto tables = std::make_unique<TablesOfCompany>(c.data);
  // On failure the half-opened object is freed on return and the caller gets null, with the reason
  // already on stderr where there is one.
  if (!tables->OpenTables(open, companyDefaults)) return nullptr;
  return tables;
}

const std::vector<Command>& PayrollCompanyCommands() {
  static const std::vector<Command> commands = {
      {"payroll-company", "opens a company for a user as the program's buttons do: prefix, tables, login",
       "mkdir -p cfg/Wrenware pc && printf '[ABC]\\nName=ABC SARL\\nOffices=Bamako\\nYears=2024\\n' > "
       "cfg/Wrenware/Companies.ini && XDG_CONFIG_HOME=$PWD/cfg qrtool payroll-company --company ABC --office Bamako "
       "--year 2024 --data pc --button employer --user quorv --password quorv --answer yes",
       "--company CODE --office NAME --year YEAR [--data DIR] [--button browse|employer|backup|restore]\n"
       "    [--user U --password P]... [--answer yes|no]...",
       "  --company, --office, --year  the company, one of its offices and years in the company list\n"
       "                   ($XDG_CONFIG_HOME/Wrenware/Companies.ini); unknown ones are refused\n"
       "  --data DIR       the folder served as the alias \"Solvenda\" (default: the alias files)\n"
       "  --button         the main form's button (default browse; employer and restore may open a\n"
       "                   company whose basic data are missing)\n"
       "  --user --password  the login dialog's presses, one pair each; cancelled after the last\n"
       "  --answer         the answers to the confirmations, in order (default yes)\n"
       "prints prefix=P, level=N user=ID after the login, opened=4 locked=L current=C last=M once\n"
       "the tables are open; dialogs, \"login: USER\" and \"status: TEXT\" on stderr; exit 0 when\n"
       "the company is open and the user logged in\n",
       PayrollCompany},
  };
  return commands;
}

}  // namespace qrtool
