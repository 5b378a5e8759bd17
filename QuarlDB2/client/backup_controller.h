// The backup controller: copies every table of one database into another,
// table by table (definition, table streams, records with their BLOBs,
// auto-increment value and, where wanted, indices).  Backup copies
// OriginalDatabase into CloneDatabase, Restore copies CloneDatabase back.
//
// Target tables are made without indices so the records go in fast; the
// full definition travels with a backup copy as the table stream
// "qrBackupOrgDict", and the indices are rebuilt from it by a restructure
// task (on a restore, and on a backup with KeepIndexes).  When both
// databases share one session (so one engine object) the records are copied
// inside the engine; otherwise they travel in batches of BatchSize bytes through
// this process, the target committing every MaxTransSizeMB megabytes.
//
// States: idle --Backup/Restore--> copying (the target open exclusively,
// the source in a snapshot transaction) --> idle, however the copy ends.
// Invariants:
//   1. one copy at a time: starting a second while one runs is a
//      consistency-check failure;
//   2. the target database is made shared and active again on every way out
//      once it was made exclusive;
//   3. a batch copy that fails rolls back and deletes its half-made target
//      table before the error is reported.
#pragma once

#include "client/client_database.h"
#include "client/client_errors.h"
#include <cstdint>
#include <exception>
#include <functional>
#include <string>

namespace qr {

class TqrTable;
class TqrBackupController;

// What a database error of one table leads to.
enum TqrErrorAction : uint8_t {
  eaFail,     // raise the error
  eaAbort,    // end the whole copy with the silent abort
  eaTryNext,  // go on with the next table
};

enum class TqrBackupMode : uint8_t { Idle, Backup, Restore };

using TqrOnTableNameEvent = std::function<void(TqrBackupController* sender, const std::string& tableName, bool& use)>;
using TqrAfterTableOpenEvent = std::function<void(TqrBackupController* sender, TqrTable* table, bool isSource)>;
using TqrOnTableProgressEvent = std::function<void(TqrBackupController* sender, int32_t percentDone)>;
using TqrOnReportErrorEvent = std::function<void(TqrBackupController* sender, const std::string& tableName,
                                                 const std::exception& error, TqrErrorAction& action)>;
using TqrOnGetPasswordEvent = std::function<void(TqrBackupController* sender, std::string& tablePassword)>;
// The name a copied table takes in the target (it starts as the source's).
using TqrOnTargetNameEvent =
    std::function<void(TqrBackupController* sender, const std::string& tableName, std::string& targetName)>;

// The stream a backup copy carries its full definition in.
inline constexpr const char* qrBackupOrgDictStream = "qrBackupOrgDict";

class TqrBackupController : public TqrDataAccessStateComponent {
  QR_CLASS(TqrBackupController, TqrDataAccessStateComponent)
 public:
  explicit TqrBackupController(TComponent* owner = nullptr) : TqrDataAccessStateComponent(owner) {}
  void BeforeDestruction() override;

  // --- published ---
  TqrDatabase* OriginalDatabase() const { return original_; }
  // Both setters need the controller inactive.
  void SetOriginalDatabase(TqrDatabase* database);
  TqrDatabase* CloneDatabase() const { return clone_; }
  void SetCloneDatabase(TqrDatabase* database);
  uint32_t BatchSize = 131072;
  uint32_t MaxTransSizeMB = 10;
  TqrOnTableNameEvent OnIncludeTable;
  TqrOnTableNameEvent OnOverwriteTable;
  TqrAfterTableOpenEvent OnAfterTableOpen;
  TqrOnTableProgressEvent OnTableProgress;
  TqrOnReportErrorEvent OnReportError;
  bool KeepIndexes = false;
  TqrOnGetPasswordEvent OnGetPasswordEvent;
  // A copy into work tables of other names (the restore of an application
  // that swaps its tables only once every one is copied).
  TqrOnTargetNameEvent OnTargetName;
  // Sleeps between the attempts to open the target exclusively (200 ms)
  // and between the polls of an index rebuild (250 ms); tests put a clock
  // of their own here.
  std::function<void(int32_t milliseconds)> Wait;

  // --- public state ---
  const std::string& CurrentAction() const { return currentAction_; }
  int32_t TablesDone() const { return tablesDone_; }
  TqrBackupMode Mode() const { return mode_; }
  // Target commits of the batch copies of the last copy.
  int32_t BatchCommits() const { return batchCommits_; }

  // Copies OriginalDatabase into CloneDatabase.
  void Backup();
  // Copies CloneDatabase into OriginalDatabase.
  void Restore();

  bool DependsOn(TqrComponent* component) const override;
  void HandleNotification(TqrComponent* sender, uint8_t action, void* data) override;

 protected:
  void DoActivate() override;

 private:
  void Run(TqrBackupMode mode);
  void Copy(TqrDatabase& source, TqrDatabase& target);
  void OpenTargetExclusively(TqrDatabase& target);
  void Pause(int32_t milliseconds);
  void Progress(int32_t percent);
  void SetDatabase(TqrDatabase*& slot, TqrDatabase* database);
  void ClearStatus();

  TqrDatabase* original_ = nullptr;
  TqrDatabase* clone_ = nullptr;
  std::string currentAction_;
  int32_t tablesDone_ = 0;
  int32_t batchCommits_ = 0;
  TqrBackupMode mode_ = TqrBackupMode::Idle;

  friend class TqrBackupCopyRun;
};

}  // namespace qr
