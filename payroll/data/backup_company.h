// A company's backup and restore: its four tables staged in the local
// database by the backup controller and packed into (or unpacked from) one
// archive in the company's backup folder by the zipper.
//
// A restore never leaves a company half-restored: each table is first
// copied into a work table of the payroll database ("NAME_Restore"); only
// when every table is copied is each live table replaced by its copy.  A
// failure before that deletes the work tables and leaves the live tables as
// they were.
//
// Both drivers leave the company's tables closed (the next OpenCompany
// opens them) and empty the staging folder.  Dialogs go through
// vx::Prompts(); the folder question is ChooseFolder with kBackupFolderPrompt,
// starting at the company's BackupPath.  Errors of the controller propagate.
#pragma once

#include "payroll/data/payroll_tables.h"
#include <cstdint>
#include <string>
#include <vector>

namespace vx {
class TVCLZipper;
class TQRVXTable;
}  // namespace vx

namespace payroll {

inline constexpr const char* kBackupFolderPrompt = "Lecteur et repertoire \xc3\xa0 utiliser (normalement A:\\)";
// The suffix of the archive's name the payroll passes ("KXQS024!.ZIP").
inline constexpr const char* kBackupSuffix = "!";

// Where the copy stands: the controller's action text and the percentage of
// the current table.
class BackupProgressSink {
 public:
  virtual ~BackupProgressSink() = default;
  virtual void TableProgress(const std::string& action, int32_t percent) = 0;
};

// What a run did.
struct BackupOutcome {
  int32_t Written = 0;     // archive entries written by a backup
  bool Verified = false;   // the backup's archive verified
  int32_t Extracted = 0;   // table files unpacked by a restore
  int32_t Restored = 0;    // tables copied back by a restore
};

// "Copié par l'utilisateur USER le dd/mm/yyyy HH:MM:SS".
std::string BackupComment(const std::string& user, double when);

// The company of the payroll data module (its prefix set in vx::QuarlDM(),
// its company table open or closed).  `zipper` null: the program's zipper.
BackupOutcome BackupCompany(TPayrollData& data, const std::string& suffix, const std::vector<vx::TQRVXTable*>& leftOut,
                            const std::string& comment, vx::TVCLZipper* zipper = nullptr,
                            BackupProgressSink* progress = nullptr);
BackupOutcome RestoreCompany(TPayrollData& data, const std::string& suffix,
                             const std::vector<vx::TQRVXTable*>& leftOut, vx::TVCLZipper* zipper = nullptr,
                             BackupProgressSink* progress = nullptr);

}  // namespace payroll
