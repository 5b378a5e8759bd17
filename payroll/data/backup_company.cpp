/*
 * Saves a company's tables to a ZIP archive and brings them back, using the local database's
 * folder as a staging area. Both drivers begin with Prepare, which closes the company's tables,
 * settles the table list and asks for the folder, and then arm StagingCleanup. A backup runs the
 * controller, closes the local database and zips the folder; a restore unpacks the archive, copies
 * into work tables and only then swaps them for the live ones. The controller belongs to the data
 * module, so ControllerRun lends it handlers for one run.
 */
#include "payroll/data/backup_company.h"

#include "client/backup_controller.h"
#include "client/client_errors.h"
#include "foundation/datetime.h"
#include "foundation/platform_exceptions.h"
#include "framework/QRVXTabl.h"
#include "framework/uQuarlDM.h"
#include "framework/vxVCLZip.h"
#include <cstdio>
#include <memory>
#include <optional>

namespace payroll {

namespace {

// The zipper receives these by position, so their order is fixed. Some literals are split before
// "es" because e is a hex digit and would be read into the escape in front of it.
const std::vector<std::string>& BackupTexts() {
  static const std::vector<std::string> texts = {"Backup", "une copie de cette base de donn\xc3\xa9" "es!",
                                                 "En copiant la base de donn\xc3\xa9" "es.",
                                                 "Aucun backup a \xc3\xa9t\xc3\xa9 pris!"};
  return texts;
}

const std::vector<std::string>& RestoreTexts() {
  static const std::vector<std::string> texts = {
      "Backup", "Ce backup trouv\xc3\xa9:", "Voulez-vous remplacer les donn\xc3\xa9s courant avec ce backup?",
      "En restaurant la base de donn\xc3\xa9" "es", "Aucun backup valid trouv\xc3\xa9 sur la disquette!"};
  return texts;
}

// The work table a restored table is copied into first.
std::string WorkName(const std::string& table) { return table + "_Restore"; }

vx::TQuarlDM& BackupDataModule() {
  vx::TQuarlDM* dm = vx::QuarlDM();
  if (!dm) throw qr::Exception("A backup or restore needs the application's data module");
  return *dm;
}

// The parts both drivers share: the backup folder, the local database
// prepared, the company's tables closed, the table list and the folder
// question.
struct Staging {
  vx::TQuarlDM& dm;
  std::vector<std::string> tables;
  std::string folder;
  std::string stagingFolder;
  std::string archive;
};

// False when the driver ends without any change.
bool Prepare(TPayrollData& data, const std::string& suffix, const std::vector<vx::TQRVXTable*>& leftOut,
             vx::TVCLZipper& zipper, Staging& s) {
  std::string backupPath;
  // BackupPath has to be read before CloseAllTables below; a closed table or a null field leaves
  // the path empty.
  if (data.tblCompany && data.tblCompany->Active()) {
    data.tblCompany->First();
    if (qr::TField* f = data.tblCompany->FindField("BackupPath"); f && !f->IsNull()) backupPath = f->AsString();
  }
  if (!s.dm.PrepareLocalDB()) return false;
  s.dm.CloseAllTables(data.Module());
  s.tables = s.dm.TableNames;
  std::vector<qr::TqrTable*> out(leftOut.begin(), leftOut.end());
  vx::TQuarlDM::RemoveTableNames(s.tables, out);
  s.folder = BackupFolderFor(backupPath);
  if (!zipper.VCLZipCheckPath(kBackupFolderPrompt, s.folder)) {
    // Closed by hand because the callers arm StagingCleanup only after Prepare returns true.
    s.dm.CloseLocalDB();
    return false;
  }
  s.stagingFolder = s.dm.qrLocalDB->AliasPath() + "/";
  // A prefix of AB and a suffix of 05 give AB05.ZIP.
  s.archive = s.dm.TablePrefix + suffix + ".ZIP";
  return true;
}

// The local database closed and the staging folder emptied on every way out.
struct StagingCleanup {
  Staging& s;
  vx::TVCLZipper& zipper;
  // An exception leaving a destructor during unwinding would end the program, so nothing escapes.
  // The database is closed first so that its files are released before the folder is emptied.
  ~StagingCleanup() {
    try {
      s.dm.CloseLocalDB();
      zipper.DeleteZipFolder(s.stagingFolder);
    } catch (...) {
      // What raised first is what the caller hears of.
    }
  }
};

// The controller's progress and work-table naming for one run, reset after it.
class ControllerRun {
 public:
  ControllerRun(qr::TqrBackupController& c, BackupProgressSink* progress) : c_(c) {
    if (progress)
      c_.OnTableProgress = [progress](qr::TqrBackupController* sender, int32_t percent) {
        progress->TableProgress(sender->CurrentAction(), percent);
      };
  }
  // The controller outlives this run, and its handler holds a raw progress pointer that the caller
  // may destroy afterwards.
  ~ControllerRun() {
    c_.OnTableProgress = nullptr;
    c_.OnTargetName = nullptr;
  }
  ControllerRun(const ControllerRun&) = delete;
  ControllerRun& operator=(const ControllerRun&) = delete;
  qr::TqrBackupController& Controller() { return c_; }

 private:
  qr::TqrBackupController& c_;
};

// Runs while another exception is being handled, so each failure is swallowed and the remaining
// tables are still tried.
void DeleteWorkTables(qr::TqrDatabase& db, const std::vector<std::string>& tables) {
  for (const std::string& t : tables) {
    try {
      if (db.TableExists(WorkName(t), "")) db.DeleteTable(WorkName(t), "");
    } catch (...) {
      // The next restore overwrites a work table left behind.
    }
  }
}

}  // namespace

std::string BackupComment(const std::string& user, double when) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, ms = 0;
  qr::DecodeDate(when, year, month, day);
  qr::DecodeTime(when, hour, minute, second, ms);
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "%02d/%02d/%04d %02d:%02d:%02d", day, month, year, hour, minute, second);
  return "Copi\xc3\xa9 par l'utilisateur " + user + " le " + stamp;
}

BackupOutcome BackupCompany(TPayrollData& data, const std::string& suffix, const std::vector<vx::TQRVXTable*>& leftOut,
                            const std::string& comment, vx::TVCLZipper* zipper, BackupProgressSink* progress) {
  BackupOutcome outcome;
  std::optional<vx::TVCLZipper> own;
  if (!zipper) zipper = &own.emplace();
  Staging s{BackupDataModule(), {}, {}, {}, {}};
  if (!Prepare(data, suffix, leftOut, *zipper, s)) return outcome;
  // Declared after own and s so that it is destroyed before them; its destructor uses the zipper
  // and the staging data.
  StagingCleanup cleanup{s, *zipper};
  {
    ControllerRun run(*s.dm.qrBackupController1, progress);
    run.Controller().Backup();
  }
  // Closed so that the table files are released before they are zipped; the cleanup closes again
  // on the way out.
  s.dm.CloseLocalDB();
  outcome.Verified = zipper->BackupTables(s.folder, s.archive, comment, s.stagingFolder, s.tables, BackupTexts());
  outcome.Written = zipper->FilesWritten();
  return outcome;
}

BackupOutcome RestoreCompany(TPayrollData& data, const std::string& suffix,
                             const std::vector<vx::TQRVXTable*>& leftOut, vx::TVCLZipper* zipper,
                             BackupProgressSink* progress) {
  BackupOutcome outcome;
  std::optional<vx::TVCLZipper> own;
  if (!zipper) zipper = &own.emplace();
  Staging s{BackupDataModule(), {}, {}, {}, {}};
  if (!Prepare(data, suffix, leftOut, *zipper, s)) return outcome;
  StagingCleanup cleanup{s, *zipper};
  const bool unpacked = zipper->RestoreTables(s.folder, s.archive, s.stagingFolder, s.tables, RestoreTexts());
  // Recorded before the early return, so the caller sees the count of a failed unpacking too.
  outcome.Extracted = zipper->FilesExtracted();
  if (!unpacked) return outcome;

  // Every table into its work table first; the live tables change only
  // once all are copied.
  qr::TqrDatabase& payroll = *s.dm.qrRemoteDB;
  {
    ControllerRun run(*s.dm.qrBackupController1, progress);
    // Redirects each table to its work name: Workers is restored into Workers_Restore.
    run.Controller().OnTargetName = [](qr::TqrBackupController*, const std::string& name, std::string& target) {
      target = WorkName(name);
    };
    try {
      run.Controller().Restore();
      // A table missing from the backup is found here, while the live tables are still untouched.
      for (const std::string& t : s.tables)
        if (!payroll.TableExists(WorkName(t), ""))
          throw qr::EqrDatabaseError::CreateText(nullptr, "The backup holds no table " + t);
    } catch (...) {
      DeleteWorkTables(payroll, s.tables);
      throw;
    }
    outcome.Restored = run.Controller().TablesDone();
  }
  // Outside the try above: once a live table is deleted, its work table holds the restored data,
  // and the handler there would delete it. The old table goes first to free its name for the
  // rename.
  for (const std::string& t : s.tables) {
    if (payroll.TableExists(t, "")) payroll.DeleteTable(t, "");
    qr::qrCheckDatabaseResult(payroll.EngineDatabase()->TableRename(WorkName(t), t, ""));
  }
  return outcome;
}

}  // namespace payroll
