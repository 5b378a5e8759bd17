// payroll-backup, payroll-restore: a company's tables archived in its backup
// folder and restored from there, as the main form's buttons do; db-copy:
// the backup controller between two folders of the embedded engine.
// Dialogs go to stderr as payroll-company writes them; the folder question
// as "folder: CAPTION [START] -> CHOSEN" (or "-> cancel").
#include "client/backup_controller.h"
#include "client/client_database.h"
#include "client/client_session.h"
#include "client/qrdb.h"
#include "contract/qrsrTimeoutHandling.h"
#include "dictionary/table_descriptors.h"
#include "foundation/platform_exceptions.h"
#include "framework/uQuarlDM.h"
#include "framework/vxPrompts.h"
#include "framework/vxVCLZip.h"
#include "payroll/data/backup_company.h"
#include "payroll/data/payroll_tables.h"
#include "payroll_company.h"
#include "payroll_prompts.h"
#include "server/server_engine.h"
#include "startup/engine_startup.h"
#include "transport/handler/qrchCommandHandler.h"
#include "transport/media/qrtwWinsockTransport.h"
#include "transport/remote/qrreRemoteServerEngine.h"
#include <algorithm>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qrtool {
namespace {

// A dialog text on one line with its backslashes as they are ("A:\\").
std::string FolderText(const std::string& text) {
  // The text is cut at its backslashes, each piece is escaped without them, and the backslash is
  // put back as it was, so EscapeOneLine does not see one. For "A:\x" the loop finds the backslash
  // at 2, adds "A:" and the backslash and sets start to 3; the return adds "x". A trailing
  // backslash leaves an empty last piece, since substr at the very end is still valid.
  std::string out;
  size_t start = 0;
  for (size_t slash = text.find('\\'); slash != std::string::npos; slash = text.find('\\', start)) {
    out += EscapeOneLine(text.substr(start, slash - start)) + "\\";
    start = slash + 1;
  }
  return out + EscapeOneLine(text.substr(start));
}

// The scripted dialogs, the folder question answered with the --folder
// folder, else with the start folder, an empty one cancelling.
class ArchiveDialogs : public ScriptedDialogs {
 public:
  ArchiveDialogs(std::deque<bool> answers, std::optional<std::string> folder)
      : ScriptedDialogs(std::move(answers)), folder_(std::move(folder)) {}

  // On entry folder holds the start folder; it is overwritten only when the question is answered,
  // so a cancel leaves the caller's value as it was.
  bool ChooseFolder(const std::string& caption, std::string& folder) override {
    // A given --folder wins even when it is empty: that cancels although the company has a start
    // folder of its own.
    std::string chosen = folder_ ? *folder_ : folder;
    // The folder handed back ends in a slash: "bk" becomes "bk/", "bk/" stays. An empty one gets
    // no slash, or it would turn into the root folder instead of a cancel.
    if (!chosen.empty() && chosen.back() != '/') chosen += '/';
    const bool ok = !chosen.empty();
    // Written before folder is overwritten, so the brackets show the start folder and not the
    // chosen one.
    std::fprintf(stderr, "folder: %s [%s] -> %s\n", FolderText(caption).c_str(), FolderText(folder).c_str(),
                 ok ? FolderText(chosen).c_str() : "cancel");
    if (!ok) {
      // Read by the commands after the driver has returned; once set it stays set, also when a
      // later question is answered.
      cancelled = true;
      return false;
    }
    folder = chosen;
    return true;
  }
  bool cancelled = false;

 private:
  std::optional<std::string> folder_;
};

struct ArchiveArgs {
  CompanyArgs company;
  // An absent option differs from an empty one: --comment "" gives an empty comment where no
  // --comment gives the default one, and an empty password is refused.
  std::optional<std::string> folder, comment, password;
  std::deque<bool> answers;
};

// 0 when the arguments are whole; else the usage status.
int ReadArchiveArgs(const char* name, const Args& args, bool backup, ArchiveArgs& out) {
  // A copy, because TakeCompanyArgs removes the company options it reads and leaves the rest for
  // the loop below.
  Args a = args;
  int status = 0;
  // The backup flag doubles as the switch for --user. On a restore --user is left in the list and
  // ends as an unexpected argument, as --comment does.
  if (!TakeCompanyArgs(name, a, backup, out.company, status)) return status;
  for (size_t i = 0; i < a.size(); ++i) {
    const bool hasValue = i + 1 < a.size();
    if (a[i] == "--folder" || (backup && a[i] == "--comment") || a[i] == "--password") {
      if (!hasValue) return BadArgument(name, a[i] + " takes a value");
      // The slot is bound while a[i] is still the option; only the next line steps on to the
      // value. The value is taken whatever it looks like, and a repeated option keeps its last
      // value.
      std::optional<std::string>& slot = a[i] == "--folder" ? out.folder : a[i] == "--comment" ? out.comment : out.password;
      slot = a[++i];
    } else if (a[i] == "--answer") {
      // The value's presence is tested first, so a[i + 1] is read only when it exists.
      if (!hasValue || (a[i + 1] != "yes" && a[i + 1] != "no")) return BadArgument(name, "--answer takes yes or no");
      out.answers.push_back(a[++i] == "yes");
    } else {
      return BadArgument(name, "unexpected argument " + Quoted(a[i]));
    }
  }
  // Tested after the loop, so a misspelt option is named before the missing company leads to the
  // plain usage.
  if (!out.company.given) return Usage(name);
  if (out.password && out.password->empty()) return BadArgument(name, "--password takes a password");
  return 0;
}

// Both commands build their zipper here, so the same --password sets up writing and reading alike.
// Without one the zipper's default constructor decides.
std::unique_ptr<vx::TVCLZipper> MakeBackupZipper(const ArchiveArgs& z) {
  return z.password ? std::make_unique<vx::TVCLZipper>(*z.password) : std::make_unique<vx::TVCLZipper>();
}

// Runs a driver; 1 after the error's message when it raises (the silent
// abort says nothing).
template <class F>
int RunDriver(const char* name, F&& driver) {
  // The driver hands back its result through captured variables, as only a status is returned
  // here. The abort has its own handler ahead of the general one, which would print a message for
  // it. Exceptions outside std::exception pass through.
  try {
    driver();
    return 0;
  } catch (const qr::EAbort&) {
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qrtool: %s: %s\n", name, MessageText(e.what()).c_str());
    return 1;
  }
}

int PayrollBackup(const Args& args) {
  const char* name = "payroll-backup";
  ArchiveArgs z;
  if (int rc = ReadArchiveArgs(name, args, true, z)) return rc;
  std::string comment;
  // The comment is settled before the tables are opened, so an unreadable QR_NOW ends the command
  // with nothing opened.
  if (z.comment) {
    comment = *z.comment;
  } else {
    const std::optional<double> now = PayrollNow();
    // PayrollNow has already written the message, so the status is enough.
    if (!now) return 1;
    comment = payroll::BackupComment(z.company.user, *now);
  }
  // With false the company record's defaults are not written, so opening for a backup does not
  // change that record. OpenCompanyTables reads the clock again by itself; without QR_NOW its time
  // can be slightly later than the one in the comment.
  std::unique_ptr<CompanyTables> tables = OpenCompanyTables(z.company, false);
  if (!tables) return 1;
  // Made after the tables, which carry scripted dialogs of their own with the single answer no,
  // and destroyed before them.
  ArchiveDialogs dialogs(z.answers, z.folder);
  std::unique_ptr<vx::TVCLZipper> zipper = MakeBackupZipper(z);
  payroll::BackupOutcome outcome;
  // The zipper is only lent to the driver and stays owned here. A raised error returns before
  // outcome is printed.
  if (RunDriver(name, [&] { outcome = payroll::BackupCompany(tables->Data(), payroll::kBackupSuffix, {}, comment, zipper.get()); }))
    return 1;
  // A cancelled question need not raise, so RunDriver can report success; without this test counts
  // would be printed for a backup that was not made.
  if (dialogs.cancelled) return 1;
  std::printf("written=%d verified=%d\n", outcome.Written, outcome.Verified ? 1 : 0);
  // The status follows the verification alone: files written but not verified still give 1.
  return outcome.Verified ? 0 : 1;
}

int PayrollRestore(const Args& args) {
  const char* name = "payroll-restore";
  ArchiveArgs z;
  if (int rc = ReadArchiveArgs(name, args, false, z)) return rc;
  // The live tables are opened first, as the driver works through their data module; a company
  // that cannot be opened is not restored.
  std::unique_ptr<CompanyTables> tables = OpenCompanyTables(z.company, false);
  if (!tables) return 1;
  ArchiveDialogs dialogs(z.answers, z.folder);
  std::unique_ptr<vx::TVCLZipper> zipper = MakeBackupZipper(z);
  payroll::BackupOutcome outcome;
  if (RunDriver(name, [&] { outcome = payroll::RestoreCompany(tables->Data(), payroll::kBackupSuffix, {}, zipper.get()); }))
    return 1;
  if (dialogs.cancelled) return 1;
  std::printf("extracted=%d restored=%d\n", outcome.Extracted, outcome.Restored);
  // Zero of zero is a failure, so an archive that yields no table does not pass as restored.
  // Extracted 4 with restored 4 gives 0, extracted 4 with restored 3 gives 1.
  return outcome.Restored > 0 && outcome.Restored == outcome.Extracted ? 0 : 1;
}

// --- db-copy ------------------------------------------------------------------

// FROM reached through a TCP server on the loopback address of this process.
class LoopbackServer {
 public:
  // The served engine is borrowed and has to outlive this object. The server must be listening
  // before the client can learn its port, and the client must be running before the remote engine
  // is made active over it.
  explicit LoopbackServer(qr::TqrBaseServerEngine* served) {
    qr::qrStartTimeoutHandling();
    handler_.SetServerEngine(served);
    server_.SetCommandHandler(&handler_);
    server_.ListenAddresses = {"127.0.0.1"};
    // Port 0 lets the system pick a free port, so parallel runs do not collide; the real number is
    // known only after Start.
    server_.Port = 0;
    server_.Start();
    const std::string bound = server_.BoundAddresses().at(0);
    client_.Mode = qr::qrtmSend;
    client_.ServerName = "127.0.0.1";
    client_.Port = static_cast<uint16_t>(std::stoi(bound.substr(bound.rfind(':') + 1)));
    client_.Timeout = 5000;
    client_.Start();
    remote_->SetTransport(&client_);
    remote_->SetActive(true);
  }
  // Taken down from the user to the used: the remote engine speaks through the client, and the
  // client is connected to the server. The timeout handling started first in the constructor is
  // stopped last.
  ~LoopbackServer() {
    remote_.reset();
    client_.Stop();
    server_.Stop();
    qr::qrStopTimeoutHandling();
  }
  // Copying is barred because the server and the remote engine hold pointers to members of this
  // very object.
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  qr::TqrRemoteServerEngine* Remote() const { return remote_.get(); }

 private:
  qr::TqrServerCommandHandler handler_;
  qr::TqrWinsockTransport server_;
  qr::TqrWinsockTransport client_;
  qr::qrOwned<qr::TqrRemoteServerEngine> remote_{qr::create<qr::TqrRemoteServerEngine>()};
};

// The embedded engine with a session and a database on each folder.
struct CopyWorld {
  // Declared first, so it is set up before the engine and the sessions and is torn down after
  // them.
  qr::EngineStartup startup{qr::Subsystem::Server};
  qr::qrOwned<qr::TqrServerEngine> engine{qr::create<qr::TqrServerEngine>(nullptr)};
  // Stays null for a local copy.
  std::unique_ptr<LoopbackServer> loopback;
  qr::qrOwned<qr::TqrSession> fromSession{qr::create<qr::TqrSession>(nullptr)};
  qr::qrOwned<qr::TqrSession> toSession{qr::create<qr::TqrSession>(nullptr)};
  qr::qrOwned<qr::TqrDatabase> from{qr::create<qr::TqrDatabase>(nullptr)};
  qr::qrOwned<qr::TqrDatabase> to{qr::create<qr::TqrDatabase>(nullptr)};
  qr::qrOwned<qr::TqrBackupController> controller{qr::create<qr::TqrBackupController>(nullptr)};

  CopyWorld(const std::string& fromFolder, const std::string& toFolder, bool remote) {
    engine->SetName("ServerEngine");
    engine->SetTableExtension("qr1");
    engine->Activate();
    // The server is started only once the engine it serves is active.
    if (remote) loopback = std::make_unique<LoopbackServer>(engine.get());
    fromSession->SetName("FromSession");
    toSession->SetName("ToSession");
    fromSession->SetServerEngine(remote ? static_cast<qr::TqrBaseServerEngine*>(loopback->Remote()) : engine.get());
    toSession->SetServerEngine(engine.get());
    from->SetName("FromDatabase");
    to->SetName("ToDatabase");
    // One session when both are local: the records are then copied inside the engine.
    from->SetSession(remote ? fromSession.get() : toSession.get());
    to->SetSession(toSession.get());
    from->SetAliasPath(fromFolder);
    to->SetAliasPath(toFolder);
    controller->SetName("BackupController");
    // FROM is the original and TO the clone in both directions; DbCopy picks the direction by
    // calling Backup or Restore, not by swapping the databases.
    controller->SetOriginalDatabase(from.get());
    controller->SetCloneDatabase(to.get());
  }
  // The order follows who uses whom: the controller holds the databases, they hold the sessions,
  // and the sessions hold an engine. The loopback goes after fromSession, which may be using its
  // remote engine, and before the engine it serves.
  ~CopyWorld() {
    controller.reset();
    from.reset();
    to.reset();
    fromSession.reset();
    toSession.reset();
    loopback.reset();
    // An exception leaving a destructor during unwinding would end the program and hide the first
    // error, so it is swallowed.
    try {
      engine->ChangeState(qr::qrcsInactive);
    } catch (...) {
    }
  }
};

int DbCopy(const Args& a) {
  const char* name = "db-copy";
  std::vector<std::string> folders;
  bool restore = false, keep = false, remote = false;
  std::optional<std::string> prefix;
  // -1 means not given and leaves the controller's own default in force; the parser accepts
  // nothing below 1.
  long long batchSize = -1, maxTransMb = -1;
  for (size_t i = 0; i < a.size(); ++i) {
    const bool hasValue = i + 1 < a.size();
    if (a[i] == "--restore") {
      restore = true;
    } else if (a[i] == "--keep-indexes") {
      keep = true;
    } else if (a[i] == "--remote") {
      remote = true;
    } else if (a[i] == "--prefix") {
      if (!hasValue) return BadArgument(name, "--prefix takes a table-name prefix");
      prefix = a[++i];
    } else if (a[i] == "--batch-size" || a[i] == "--max-trans-mb") {
      long long& slot = a[i] == "--batch-size" ? batchSize : maxTransMb;
      // Both options share this branch and differ only in target and upper limit: 2147483647 for
      // the batch size, 2047 for the transaction.
      if (!hasValue || !ParseIntIn(a[i + 1], 1, a[i] == "--batch-size" ? 0x7FFFFFFF : 2047, slot))
        return BadArgument(name, a[i] + (a[i] == "--batch-size" ? " takes 1 to 2147483647 bytes" : " takes 1 to 2047"));
      ++i;
    } else if (a[i].rfind("--", 0) == 0) {
      // A folder whose name begins with two dashes has to be written with a path, such as
      // "./--old".
      return BadArgument(name, "unknown option " + Quoted(a[i]));
    } else {
      folders.push_back(a[i]);
    }
  }
  if (folders.size() != 2) return Usage(name);
  // With an error code is_directory returns false for a missing or unreadable path instead of
  // throwing.
  std::error_code error;
  for (const std::string& f : folders)
    if (!std::filesystem::is_directory(f, error)) return Failure(Escape(f), "not a folder");
  // Made absolute and tidied by text alone: "./a/../from" becomes the working folder plus "from",
  // and symbolic links are not followed.
  const std::string fromFolder = std::filesystem::absolute(folders[0]).lexically_normal().string();
  const std::string toFolder = std::filesystem::absolute(folders[1]).lexically_normal().string();
  try {
    // Built inside the try, so a failure to start the engine or the loopback server ends in the
    // same one-line message as a failed copy.
    CopyWorld w(fromFolder, toFolder, remote);
    qr::TqrBackupController& c = *w.controller;
    c.KeepIndexes = keep;
    if (batchSize > 0) c.BatchSize = static_cast<uint32_t>(batchSize);
    if (maxTransMb > 0) c.MaxTransSizeMB = static_cast<uint32_t>(maxTransMb);
    if (prefix)
      c.OnIncludeTable = [p = *prefix](qr::TqrBackupController*, const std::string& table, bool& use) {
        // A name shorter than the prefix fails: "KX" against "KXQ" compares unequal. An empty
        // prefix lets every table through.
        use = table.compare(0, p.size(), p) == 0 && table.size() >= p.size();
      };
    std::vector<std::string> copied;
    c.OnAfterTableOpen = [&copied](qr::TqrBackupController*, qr::TqrTable* table, bool isSource) {
      // The event comes for both sides of a copy; only the target's name is kept, for the listing
      // below.
      if (!isSource) copied.push_back(table->TableName());
    };
    if (restore)
      c.Restore();
    else
      c.Backup();
    std::sort(copied.begin(), copied.end());
    // unique drops only neighbouring duplicates, so the sort must come first: W, R, W becomes R,
    // W, W and then R, W. The sort also gives the printed order.
    copied.erase(std::unique(copied.begin(), copied.end()), copied.end());
    // A restore writes into FROM, so the tables are counted there.
    qr::TqrDatabase& target = restore ? *w.from : *w.to;
    for (const std::string& table : copied) {
      // Each copied table is opened anew in the target, so the printed figures are read from what
      // was stored and not taken from the controller.
      qr::qrOwned<qr::TqrTable> t(qr::create<qr::TqrTable>(nullptr));
      t->SetDatabase(&target);
      t->SetSession(target.Session());
      t->SetTableName(table);
      t->Open();
      int64_t autoInc = 0;
      qr::TqrBaseTableDescriptor* d = t->EngineCursor()->GetTableDescriptor();
      // The value is asked for only where the table has an auto-increment descriptor; other tables
      // print 0.
      if (d && d->GetAutoIncDescriptor()) autoInc = t->GetAutoIncValue();
      std::printf("%s records=%d autoinc=%lld\n", Escape(table).c_str(), t->GetRecordCount(),
                  static_cast<long long>(autoInc));
      t->Close();
    }
    // This is the controller's own count, independent of the names gathered above.
    std::printf("tables=%d\n", c.TablesDone());
  } catch (const qr::EAbort&) {
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qrtool: %s: %s\n", name, MessageText(e.what()).c_str());
    return 1;
  }
  return 0;
}

}  // namespace

// The list is built on the first call and lives until the program ends, so callers may keep the
// reference.
const std::vector<Command>& PayrollBackupCommands() {
  static const std::vector<Command> commands = {
      {"payroll-backup", "archives a company's tables in its backup folder, as the \"Sauvegarder\" button does",
       "mkdir -p bk && XDG_CONFIG_HOME=$PWD/cfg qrtool payroll-backup --company ABC --office Bamako --year 2024 --data pc --folder bk",
       "--company CODE --office NAME --year YEAR [--data DIR] [--user NAME] [--folder F] [--comment TEXT]\n"
       "    [--answer yes|no]... [--password P]",
       "  --company, --office, --year, --data  the company as payroll-company names it; its tables\n"
       "                   are opened as after a login, without one\n"
       "  --folder F       the folder the user chooses (default: the company's BackupPath; an empty\n"
       "                   one cancels)\n"
       "  --comment TEXT   the archive's comment (default \"Copié par l'utilisateur USER le\n"
       "                   dd/mm/yyyy HH:MM:SS\" with --user and the clock, QR_NOW when set)\n"
       "  --answer         the answers to the confirmations, in order (default yes)\n"
       "  --password P     another archive password (tests only)\n"
       "prints written=N verified=0|1; dialogs on stderr, the folder question as\n"
       "\"folder: CAPTION [START] -> CHOSEN\" or \"-> cancel\"; exit 0 when the archive verified\n",
       PayrollBackup},
      {"payroll-restore", "restores a company's tables from the archive in its backup folder",
       "XDG_CONFIG_HOME=$PWD/cfg qrtool payroll-restore --company ABC --office Bamako --year 2024 --data pc --folder bk "
       "--answer yes",
       "--company CODE --office NAME --year YEAR [--data DIR] [--folder F] [--answer yes|no]... [--password P]",
       "  options as for payroll-backup.  Every table is copied into a work table \"NAME_Restore\"\n"
       "  first; the live tables are replaced only once all are copied.\n"
       "prints extracted=N restored=N (table files unpacked, tables copied back); exit 0 when\n"
       "every unpacked table was restored\n",
       PayrollRestore},
      {"db-copy", "copies the tables of one folder into another through the backup controller",
       "mkdir -p from to && qrtool db-copy from to",
       "FROM TO [--restore] [--prefix P] [--keep-indexes] [--remote] [--batch-size N] [--max-trans-mb N]",
       "  FROM, TO         folders of the embedded engine: the original and the clone database\n"
       "  --restore        copies TO's tables into FROM (default: FROM's into TO, without indices,\n"
       "                   each carrying its definition in the stream \"qrBackupOrgDict\")\n"
       "  --prefix P       only tables whose names start with P (case-sensitive)\n"
       "  --keep-indexes   rebuilds the indices on a backup too\n"
       "  --remote         reaches FROM through a TCP server on 127.0.0.1 of this process, so the\n"
       "                   records travel in batches\n"
       "  --batch-size N   bytes of one batch (default 131072)\n"
       "  --max-trans-mb N megabytes of batches per target transaction (default 10)\n"
       "prints NAME records=N autoinc=N per copied table (name order), then tables=N\n",
       DbCopy},
  };
  return commands;
}

}  // namespace qrtool
