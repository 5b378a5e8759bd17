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

// The answers to the confirmations in order, the last one again when they
// run out (yes when none was given).
class CompanyDialogs : public vx::UserPrompts {
 public:
  explicit CompanyDialogs(std::deque<bool> answers) : answers_(std::move(answers)), previous_(vx::SetUserPrompts(this)) {}
  ~CompanyDialogs() override { vx::SetUserPrompts(previous_); }
  CompanyDialogs(const CompanyDialogs&) = delete;
  CompanyDialogs& operator=(const CompanyDialogs&) = delete;
  bool ChooseFolder(const std::string& caption, std::string&) override {
    std::fprintf(stderr, "folder: %s -> no\n", EscapeOneLine(caption).c_str());
    return false;
  }

 protected:
  void Show(Kind kind, const std::string& text, int) override {
    static const char* const kNames[] = {"info", "warning", "error", "message"};
    std::fprintf(stderr, "%s: %s\n", kNames[static_cast<int>(kind)], EscapeOneLine(text).c_str());
  }
  bool Confirm(const std::string& text, int) override {
    bool yes = last_;
    if (!answers_.empty()) {
      yes = answers_.front();
      answers_.pop_front();
    }
    last_ = yes;
    std::fprintf(stderr, "confirm: %s -> %s\n", EscapeOneLine(text).c_str(), yes ? "yes" : "no");
    return yes;
  }

 private:
  std::deque<bool> answers_;
  bool last_ = true;
  vx::UserPrompts* previous_;
};

class StatusLines : public payroll::StatusSink {
 public:
  void ShowStatus(const std::string& text) override { std::fprintf(stderr, "status: %s\n", EscapeOneLine(text).c_str()); }
};

// The login dialog pressed once per user and password pair, then cancelled.
class ScriptedLogin : public vx::LoginDialogDriver {
 public:
  explicit ScriptedLogin(std::vector<std::pair<std::string, std::string>> pairs) : pairs_(std::move(pairs)) {}
  void ShowModal(vx::TfrmWrenLogin& dialog) override {
    dialog.FormShow();
    for (const auto& [user, password] : pairs_) {
      dialog.edUsername = user;
      dialog.edPassword = password;
      std::fprintf(stderr, "login: %s\n", EscapeOneLine(user).c_str());
      if (dialog.btnLoginClick()) return;
    }
    dialog.btnCancelClick();
  }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// The company of the options from the company list; false after the
// sentence that says why.
bool SelectFromList(const CompanyArgs& c, payroll::OpenCompany& open) {
  std::string error;
  try {
    const std::string path = payroll::CompanyListPath();
    if (path.empty()) {
      Failure("company list", "neither XDG_CONFIG_HOME nor HOME names a folder");
      return false;
    }
    if (!payroll::SelectCompany(payroll::LoadCompanyList(path), c.code, c.office, c.year, open, error)) {
      std::fprintf(stderr, "qrtool: %s\n", Escape(error).c_str());
      return false;
    }
  } catch (const qr::Exception& e) {
    std::fprintf(stderr, "qrtool: %s\n", Escape(e.Message()).c_str());
    return false;
  }
  return true;
}

// The data module in embedded mode, serving --data as "Solvenda" when
// given (else the alias files decide), with the payroll's tables.
struct CompanyEngine {
  qr::EngineStartup startup;
  vx::TQuarlDM dm;
  vx::TDBUtil util;
  payroll::TPayrollData data;

  explicit CompanyEngine(const std::string& dataFolder) {
    dm.DBAppType = dm.SetDBAppType("");
    if (!dataFolder.empty()) {
      const std::string folder = std::filesystem::absolute(dataFolder).lexically_normal().string();
      dm.LoadAliases = [folder](qr::TqrServerEngine& engine) {
        engine.GetAliasHandler()->ClearAll();
        (void)engine.GetAliasHandler()->Add("Solvenda", folder);
      };
    }
  }
  int OpenedTables() const {
    int n = 0;
    for (vx::TQRVXTable* t : data.Tables()) n += t->Active() ? 1 : 0;
    return n;
  }
};

bool CheckDataFolder(const CompanyArgs& c) {
  std::error_code error;
  if (!c.data.empty() && !std::filesystem::is_directory(c.data, error)) {
    Failure(Escape(c.data), "not a folder");
    return false;
  }
  return true;
}

class TablesOfCompany : public CompanyTables {
 public:
  explicit TablesOfCompany(const std::string& data) : engine_(data), dialogs_({false}) {}
  bool Open(const payroll::OpenCompany& open, bool companyDefaults) {
    vx::TQuarlDM& dm = engine_.dm;
    vx::TableNaming naming;
    if (!payroll::BuildCompanyPrefix(naming, open.Code, open.OfficeIndex, std::to_string(open.Year))) {
      vx::Prompts().ShowErrorDlg(payroll::PrefixLengthMessage(naming.TablePrefix));
      return false;
    }
    dm.TablePrefix = naming.TablePrefix;
    dm.TableIDStart = naming.TableIDStart;
    dm.TableIDLength = naming.TableIDLength;
    if (!dm.StartServer("Payroll", "WrenPayrollServer") || !dm.OpenDatabase("Solvenda")) return false;
    dm.DBAssignTableProps(engine_.data.Module(), *dm.qrRemoteDB, engine_.util.ScratchTable.get(), dm.qrRemoteSE.get());
    dm.DBSetTablePrefix(naming.TablePrefix, engine_.data.Tables(), payroll::TPayrollData::Suffixes());
    std::string missing;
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
        dm.OpenAllTables(engine_.data.Module(), *dm.qrRemoteDB);
        engine_.data.LoadMonthState();
        engine_.data.SetIndexNames();
      }
    } catch (const qr::EAbort&) {
      return false;
    }
    if (engine_.OpenedTables() != 4) return false;
    source_ = std::make_unique<payroll::TableSource>(engine_.data, open);
    return true;
  }
  payroll::Source& Source() override { return *source_; }
  payroll::TPayrollData& Data() override { return engine_.data; }

 private:
  CompanyEngine engine_;
  CompanyDialogs dialogs_;
  std::unique_ptr<payroll::TableSource> source_;
};

int PayrollCompany(const Args& args) {
  const char* name = "payroll-company";
  Args a = args;
  CompanyArgs c;
  int status = 0;
  if (!TakeCompanyArgs(name, a, false, c, status)) return status;
  int tag = 0;
  std::deque<bool> answers;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (size_t i = 0; i < a.size(); ++i) {
    const bool hasValue = i + 1 < a.size();
    if (a[i] == "--button") {
      static const std::pair<const char*, int> kButtons[] = {
          {"browse", 0}, {"employer", payroll::kBasicDataTag}, {"backup", 0}, {"restore", payroll::kBasicDataTag}};
      bool known = false;
      for (const auto& [button, buttonTag] : kButtons)
        if (hasValue && a[i + 1] == button) {
          tag = buttonTag;
          known = true;
        }
      if (!known) return BadArgument(name, "--button takes browse, employer, backup or restore");
      ++i;
    } else if (a[i] == "--user") {
      if (!hasValue || i + 3 >= a.size() || a[i + 2] != "--password")
        return BadArgument(name, "--user U is followed by --password P");
      pairs.emplace_back(a[i + 1], a[i + 3]);
      i += 3;
    } else if (a[i] == "--answer") {
      if (!hasValue || (a[i + 1] != "yes" && a[i + 1] != "no")) return BadArgument(name, "--answer takes yes or no");
      answers.push_back(a[++i] == "yes");
    } else {
      return BadArgument(name, "unexpected argument " + Quoted(a[i]));
    }
  }
  if (!c.given) return Usage(name);
  payroll::OpenCompany open;
  if (!SelectFromList(c, open) || !CheckDataFolder(c)) return 1;
  const std::optional<double> now = PayrollNow();
  if (!now) return 1;
  CompanyDialogs dialogs(answers);
  StatusLines statusLines;
  ScriptedLogin login(pairs);
  CompanyEngine engine(c.data);
  engine.data.OpenYear = static_cast<uint16_t>(open.Year);
  payroll::CompanySession session(engine.data, engine.util, login);
  session.Selection = open;
  session.Status = &statusLines;
  session.LoginForm.Now = [now] { return *now; };
  session.OnPrefix = [](const std::string& prefix) { std::printf("prefix=%s\n", Escape(prefix).c_str()); };
  session.OnLoggedIn = [] {
    std::printf("level=%d user=%s\n", vx::Login().LoginLevel, Escape(vx::Login().LoginUserID).c_str());
  };
  const bool ok = session.OpenCompany(tag);
  if (const int opened = engine.OpenedTables()) {
    const payroll::MonthState& m = engine.data.Month;
    std::printf("opened=%d locked=%d current=%d last=%d\n", opened, m.LockedUntil, m.CurrentMonth, m.LastMonth);
  }
  return ok ? 0 : 1;
}

}  // namespace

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
    if (args[i - 1] == "--company") c.given = true;
  }
  if (c.given && (c.office.empty() || c.year.empty())) {
    status = BadArgument(name, "--company CODE takes --office NAME and --year YEAR");
    return false;
  }
  if (!c.given && (!c.office.empty() || !c.year.empty() || !c.data.empty() || !c.user.empty())) {
    status = BadArgument(name, "--office, --year, --data and --user name a company with --company");
    return false;
  }
  args = std::move(rest);
  return true;
}

std::optional<double> PayrollNow() {
  const char* fixed = std::getenv("QR_NOW");
  if (!fixed) return qr::qrSystemNow();
  std::optional<qr::TDateTime> now = ParseIsoDateTime(fixed, true, true);
  if (!now) now = ParseIsoDateTime(fixed, true, false);
  if (!now) std::fprintf(stderr, "qrtool: QR_NOW %s is not YYYY-MM-DD[Thh:mm[:ss]]\n", Quoted(fixed).c_str());
  return now;
}

std::unique_ptr<CompanyTables> OpenCompanyTables(const CompanyArgs& c, bool companyDefaults) {
  payroll::OpenCompany open;
  if (!SelectFromList(c, open) || !CheckDataFolder(c)) return nullptr;
  const std::optional<double> now = PayrollNow();
  if (!now) return nullptr;
  open.User = c.user;
  open.Now = *now;
  auto tables = std::make_unique<TablesOfCompany>(c.data);
  if (!tables->Open(open, companyDefaults)) return nullptr;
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
