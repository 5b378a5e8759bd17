// payroll-open, payroll-rebuild: a company's four payroll tables opened,
// checked, created, restructured or rebuilt through the framework's data
// module on the embedded engine, the way the program opens a company.
// Dialogs go to stderr one line each ("confirm: TEXT -> yes|no",
// "info|warning|error|message: TEXT"), progress as "gauge: TEXT" and
// "rebuild: TEXT".
#include "foundation/component_base.h"
#include "foundation/platform_exceptions.h"
#include "framework/QRVXTabl.h"
#include "framework/uQuarlDM.h"
#include "framework/vxDBUtil.h"
#include "framework/vxGauge.h"
#include "framework/vxPrompts.h"
#include "payroll/core/company_session.h"
#include "payroll/core/table_defs.h"
#include "payroll_prompts.h"
#include "qrtool.h"
#include "server/server_engine.h"
#include "server/server_session.h"
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace qrtool {
namespace {

// The gauge's caption and texts, each rebuild's caption and its final
// status line; counts the rebuilds whose task ended without an error.
class OpenProgress : public GaugeLines {
 public:
  // Clears what the previous rebuild left, so its text or result cannot be taken for this one's.
  // -1 stands for no status yet.
  void RebuildStart(const std::string& caption) override {
    Line("rebuild", caption);
    lastText_.clear();
    lastError_ = -1;
  }
  bool RebuildStatus(const vx::TaskProgress& status, const std::string& text) override {
    // Called over and over during a rebuild; only the latest text and error are kept, and
    // RebuildEnd prints the text once.
    lastText_ = text;
    lastError_ = status.Error;
    return false;
  }
  void RebuildEnd() override {
    if (!lastText_.empty()) Line("rebuild", lastText_);
    // A rebuild that sent no status still has -1 and is not counted; nor is one whose last status
    // carried an error.
    if (lastError_ == 0) ++Rebuilt;
  }
  int Rebuilt = 0;

 private:
  std::string lastText_;
  int32_t lastError_ = -1;
};

// One row per table. Empty auto-increment entries, as for tblCompany, mean that the table has no
// such field.
struct PayrollTableSetting {
  const char* component;
  const char* suffix;
  const char* displayName;
  const char* autoIncField;
  const char* autoIncIndex;
};
// The payroll data module's four tables.
const PayrollTableSetting kPayrollTables[] = {
    {"tblWorker", "W", "Tableau salari\xc3\xa9", "Ref", "idxNo"},
    {"tblCompany", "P", "Tableau societ\xc3\xa9", "", ""},
    {"tblBonus", "R", "Tableau primes", "No", "idxNo"},
    {"tblSalBudget", "B", "Tableau budget", "Ref", "byRef"},
};

struct OpenOptions {
  std::string data, prefix;
  std::deque<bool> answers;
};

// answers says whether --answer is allowed; payroll-rebuild passes false, so there the option is
// unexpected. Returns 0 or the exit status to hand on, with the message already written.
int ReadOpenOptions(const char* name, const Args& a, bool answers, OpenOptions& o) {
  PayrollOptions p(name, a);
  while (p.Next())
    if (!p.Value("--data", o.data) && !p.Value("--prefix", o.prefix) && !(answers && p.Answer(o.answers)))
      p.Unexpected();
  if (p.Status()) return p.Status();
  if (o.data.empty() || o.prefix.empty()) return Usage(name);
  // The length is counted in bytes, so an accented letter in UTF-8 counts as two. "KXQS024" has
  // seven and passes.
  if (static_cast<int>(o.prefix.size()) != payroll::kTablePrefixLength ||
      o.prefix.find_first_of(std::string("/\0", 2)) != std::string::npos)
    return BadArgument(name, "PREFIX " + Quoted(o.prefix) + " is not seven characters of a table name");
  std::error_code error;
  if (!std::filesystem::is_directory(o.data, error)) return Failure(Escape(o.data), "not a folder");
  return 0;
}

// The data module in embedded mode serving DIR as "Solvenda", and a data
// module component holding the four managed tables bound to it.
struct PayrollSession {
  // First member, so the engine's start-up precedes the data module and is undone after it.
  qr::EngineStartup startup;
  vx::TQuarlDM dm;
  vx::TDBUtil util;
  qr::qrOwned<qr::TComponent> module{qr::create<qr::TComponent>(nullptr)};
  // Borrowed pointers: the module owns the tables. The suffixes run parallel, suffix i belonging
  // to table i, and both lists are passed on together.
  std::vector<vx::TQRVXTable*> tables;
  std::vector<std::string> suffixes;

  // Only describes the session; the server and the database are opened by Start, which must
  // succeed before the tables are used.
  explicit PayrollSession(const OpenOptions& o) {
    dm.DBAppType = dm.SetDBAppType("");
    // Tells the data module how a table is laid out when it has to check or create one.
    dm.TableDefProc = payroll::DefinePayrollTable;
    dm.TableIDStart = payroll::kTableIdStart;
    dm.TableIDLength = payroll::kTableIdLength;
    dm.TablePrefix = o.prefix;
    const std::string folder = std::filesystem::absolute(o.data).lexically_normal().string();
    dm.LoadAliases = [folder](qr::TqrServerEngine& engine) {
      // Cleared first so that DIR is the only folder served, whatever aliases were there.
      engine.GetAliasHandler()->ClearAll();
      (void)engine.GetAliasHandler()->Add("Solvenda", folder);
    };
    module->SetName("PayrollData");
    for (const PayrollTableSetting& s : kPayrollTables) {
      // The module is the owner, so the raw pointer needs no release of its own.
      auto* t = qr::create<vx::TQRVXTable>(module.get());
      t->SetName(s.component);
      t->SetTimeout(10000);
      t->AutoOpen = true;
      t->DisplayName = s.displayName;
      t->AutoIncField = s.autoIncField;
      t->AutoIncFieldIndex = s.autoIncIndex;
      // The persistent fields of the form resource: every field of the layout.
      qr::qrOwned<qr::TqrDataDictionary> layout(qr::qrNewDataDictionary());
      // The layout comes from the same routine the data module uses, so the persistent fields
      // agree with the tables it creates. The dictionary is needed only for this turn of the loop.
      payroll::DefinePayrollTable(s.suffix, layout.get(), nullptr, nullptr);
      vx::AddPersistentFields(*t, *layout);
      tables.push_back(t);
      suffixes.push_back(s.suffix);
    }
  }
  // False (after the data module's message) when the database did not open.
  bool Start() {
    // The database is opened only after the server has started; the first failure stops the chain.
    if (!dm.StartServer("Payroll", "WrenPayrollServer") || !dm.OpenDatabase("Solvenda")) return false;
    dm.DBAssignTableProps(*module, *dm.qrRemoteDB, util.ScratchTable.get(), dm.qrRemoteSE.get());
    return true;
  }
  // Counts the data module's trace entries that begin with the given text. Callers end it with a
  // space, so "SafeCreateTable " does not match a longer word with the same beginning. An entry
  // shorter than the text does not match either.
  int Traced(const std::string& start) const {
    int n = 0;
    for (const std::string& entry : dm.TraceList)
      if (entry.compare(0, start.size(), start) == 0) ++n;
    return n;
  }
};

int PayrollOpen(const Args& a) {
  OpenOptions o;
  if (int rc = ReadOpenOptions("payroll-open", a, true, o)) return rc;
  // Made before the session, so the answers are ready for the first question and outlive the data
  // module.
  ScriptedDialogs dialogs(o.answers);
  PayrollSession s(o);
  if (!s.Start()) return 1;
  try {
    // Naming comes before opening: this step gives each table its name from prefix and suffix, and
    // OpenAllTables then works on the named ones.
    s.dm.DBAssignNames2Tables(*s.module, *s.dm.qrRemoteDB, s.tables, s.suffixes, "", nullptr, nullptr);
    s.dm.OpenAllTables(*s.module, *s.dm.qrRemoteDB);
  } catch (const qr::EAbort&) {
    // A refused question ends the open; the counts say how far it came.
  }
  int opened = 0;
  // Counted from the tables themselves, so the figure also holds when an abort cut the opening
  // short: with two of four open it prints opened=2 and the exit status is 1.
  for (vx::TQRVXTable* t : s.tables) opened += t->Active() ? 1 : 0;
  std::printf("created=%d opened=%d restructured=%d\n", s.Traced("SafeCreateTable "), opened,
              s.Traced("RestructureTable "));
  return opened == static_cast<int>(s.tables.size()) ? 0 : 1;
}

int PayrollRebuild(const Args& a) {
  OpenOptions o;
  if (int rc = ReadOpenOptions("payroll-rebuild", a, false, o)) return rc;
  // No answers are given, so the default yes applies to confirmations.
  ScriptedDialogs dialogs({});
  // Stands ahead of the session, so it is there for each rebuild and is destroyed after the data
  // module.
  OpenProgress progress;
  PayrollSession s(o);
  if (!s.Start()) return 1;
  // Only sets the names; unlike payroll-open there is no DBAssignNames2Tables step here.
  s.dm.DBSetTablePrefix(o.prefix, s.tables, s.suffixes);
  try {
    s.dm.RebuildAllTables(*s.dm.qrRemoteDB);
  } catch (const qr::EAbort&) {
  }
  std::printf("rebuilt=%d\n", progress.Rebuilt);
  // The status is 0 after an abort too; the printed count is what shows how many rebuilds
  // finished.
  return 0;
}

}  // namespace

// Built once on the first call; the reference stays valid until the program ends.
const std::vector<Command>& PayrollOpenCommands() {
  static const std::vector<Command> commands = {
      {"payroll-open", "opens a company's payroll tables the way the program does, creating missing ones",
       "rm -rf po && mkdir po && qrtool payroll-open --data po --prefix KXQS024 --answer yes",
       "--data DIR --prefix PREFIX [--answer yes|no]...",
       "  --data DIR       the folder served as the alias \"Solvenda\" (no alias file is read)\n"
       "  --prefix PREFIX  the company's seven-character table-name prefix\n"
       "  --answer         the answers to the confirmations, in order; the last one again when\n"
       "                   they run out (default yes)\n"
       "checks, creates, restructures and opens the four tables W, P, R, B; dialogs on stderr\n"
       "(\"confirm: TEXT -> yes|no\", \"info|warning|error|message: TEXT\", CR as \\r); prints\n"
       "created=N opened=N restructured=N; exit 0 when all four are open, else 1\n",
       PayrollOpen},
      {"payroll-rebuild", "packs and reindexes a company's payroll tables with progress lines",
       "rm -rf pr && mkdir pr && qrtool payroll-open --data pr --prefix KXQS024 > /dev/null 2>&1; "
       "qrtool payroll-rebuild --data pr --prefix KXQS024",
       "--data DIR --prefix PREFIX",
       "  --data DIR PREFIX  as payroll-open\n"
       "rebuilds every table; progress on stderr as \"gauge: TEXT\" (the caption, each table) and\n"
       "\"rebuild: TEXT\" (each rebuild's caption and its final \"Processing record\" line), dialogs\n"
       "as payroll-open; prints rebuilt=N\n",
       PayrollRebuild},
  };
  return commands;
}

}  // namespace qrtool
