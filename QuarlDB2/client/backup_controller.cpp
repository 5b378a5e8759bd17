/*
 * Copies tables between two databases, one table at a time. Backup and Restore both enter Run,
 * which activates the controller, sets the mode and hands Copy the two databases in the wanted
 * order. Copy opens the target exclusively, starts a snapshot on the source and lets
 * TqrBackupCopyRun walk the table list. That class writes the controller's action text, progress
 * and counters as it goes. Scope guards in Run and Copy undo the mode, the snapshot and the
 * exclusive opening on the way out, so their order of declaration matters.
 */
#include "client/backup_controller.h"
#include "client/qrdb.h"
#include "dictionary/storage_descriptors.h"
#include "dictionary/table_descriptors.h"
#include "dictionary/table_names.h"
#include "foundation/consistency_check.h"
#include "foundation/little_endian.h"
#include "foundation/memory_stream.h"
#include "foundation/platform_exceptions.h"
#include "foundation/qrllErrors.h"
#include "mapping/qrsdTableMapperDescriptor.h"
#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <utility>
#include <vector>

namespace qr {

namespace {

constexpr int32_t kOpenAttempts = 50;
constexpr int32_t kOpenRetryMs = 200;
constexpr int32_t kRebuildPollMs = 250;
// One hour: the in-engine copy moves a whole table in a single call, so the time-out has to cover
// all its records.
constexpr int32_t kInEngineTimeoutMs = 3600000;

// Offsets in a task's status record: the final error and the percentage.
constexpr size_t kTaskErrorOffset = 20;
// The error fills bytes 20 to 23 as a little-endian 32-bit number; the percentage is the single
// byte after it.
constexpr size_t kTaskPercentOffset = 24;

// Work takes Org's layout without indices; the auto-increment descriptor
// stays, of Org's class, so the copied values can be set.
void StripIndices(TqrBaseTableDescriptor& work, const TqrBaseTableDescriptor& org) {
  if (work.GetIndicesDescriptor()) work.RemoveIndicesDescriptor();
  if (const TqrBaseAutoIncDescriptor* autoInc = org.GetAutoIncDescriptor(); autoInc && !work.GetAutoIncDescriptor())
    work.CreateAutoIncDescriptor(&autoInc->ClassType());
  const TqrTablesDescriptor* nested = org.GetTablesDescriptor();
  TqrTablesDescriptor* workNested = work.GetTablesDescriptor();
  if (!nested || !workNested) return;
  for (int32_t i = 0; i < nested->Count(); ++i) {
    const TqrNestedTableDescriptor* sub = nested->GetTableAt(i);
    // Nested tables are paired by name, not by position, and the recursion reaches every depth.
    // One that Work lacks is skipped.
    if (TqrNestedTableDescriptor* w = workNested->GetTable(sub->GetName())) StripIndices(*w, *sub);
  }
}

// Clearing the name makes the next OpenOn reopen the view, since OpenOn only keeps a view whose
// name matches.
void CloseAndForget(TqrTable& table) {
  try {
    table.Close();
  } catch (...) {
    // Closing on the way out of a failure: the failure is what matters.
  }
  table.SetTableName("");
}

// The dictionary the engine presents for an open table.
TqrBaseTableDescriptor* TableDescriptor(TqrTable& table) {
  // Null when there is no engine cursor. Callers test for it, and a dynamic_cast of null stays
  // null.
  TqrAbstractCursor* cursor = table.EngineCursor();
  return cursor ? cursor->GetTableDescriptor() : nullptr;
}

// Opens a table view on a name, leaving it alone when it is already open there.
void OpenOn(TqrTable& table, const std::string& name, const std::string& password) {
  // The password is not compared: a view already open on this name keeps the password it was
  // opened with.
  if (table.Active() && table.TableName() == name) return;
  table.Close();
  table.SetTableName(name);
  table.SetPassword(password);
  table.Open();
}

// Moves the stream position, so a caller has to seek before it uses the stream again. A short read
// raises an error instead of yielding a partly filled number.
int32_t ReadLE32At(TqrMemoryStream& stream, int64_t offset) {
  uint8_t bytes[4] = {};
  stream.Seek(offset, soBeginning);
  if (stream.Read(bytes, 4) != 4) throw EqrDatabaseError::CreateCode(qrErrInvalidParameter);
  return static_cast<int32_t>(qrGetLE32(bytes));
}

}  // namespace

// One copy from the source database into the target database.
class TqrBackupCopyRun {
 public:
  TqrBackupCopyRun(TqrBackupController& c, TqrDatabase& source, TqrDatabase& target)
      : c_(c), source_(source), target_(target) {
    src_->SetDatabase(&source);
    src_->SetSession(source.Session());
    dst_->SetDatabase(&target);
    dst_->SetSession(target.Session());
  }

  // The name list is read once, before the first copy. With no handlers set, every table is taken,
  // keeps its name and overwrites a target table of that name.
  void AllTables() {
    TqrStrings names;
    source_.GetTableNames(&names);
    for (const std::string& name : names) {
      bool use = true;
      if (c_.OnIncludeTable) c_.OnIncludeTable(&c_, name, use);
      if (!use) continue;
      std::string targetName = name;
      if (c_.OnTargetName) c_.OnTargetName(&c_, name, targetName);
      if (target_.TableExists(targetName, "")) {
        bool overwrite = true;
        if (c_.OnOverwriteTable) c_.OnOverwriteTable(&c_, targetName, overwrite);
        if (!overwrite) continue;
      }
      for (;;) {
        try {
          OneTable(name, targetName);
          break;
        } catch (const EDatabaseError& e) {
          // Both views are let go before the handler decides, so a retry starts from fresh
          // openings and a skipped table leaves nothing open. Only EDatabaseError comes here;
          // other exceptions leave the loop at once.
          CloseAndForget(*src_);
          CloseAndForget(*dst_);
          TqrErrorAction action = eaFail;
          if (c_.OnReportError) c_.OnReportError(&c_, name, e, action);
          if (action == eaFail) throw;
          if (action == eaAbort) throw EAbort("Operation aborted");
          if (action == eaTryNext) break;
          // Any other answer copies the same table again.
        }
      }
    }
  }

  void CloseBoth() {
    CloseAndForget(*src_);
    CloseAndForget(*dst_);
  }

 private:
  // The order is fixed: the definition is read first because the target is built from it, the
  // records go in while there are no indices, and auto-increment values are set again after the
  // rebuild. The table counts as done only when all of this has succeeded.
  void OneTable(const std::string& name, const std::string& targetName) {
    const bool restore = c_.Mode() == TqrBackupMode::Restore;
    c_.currentAction_ = "Copying data dictionary ...";
    OpenOn(*src_, name, "");
    if (c_.OnAfterTableOpen) c_.OnAfterTableOpen(&c_, src_.get(), true);

    qrOwned<TqrMemoryStream> dictStream(create<TqrMemoryStream>());
    if (restore) {
      try {
        src_->ReadTableStream(qrBackupOrgDictStream, dictStream.get());
      } catch (const std::exception&) {
        // Whatever a failed read left behind has to go, because the size test below decides
        // whether DICT is read instead.
        dictStream->Clear();
      }
    }
    // On a backup this is the normal path, as nothing has been read yet. On a restore it serves a
    // source table whose stored definition is absent or empty.
    if (dictStream->GetSize() == 0) src_->ReadTableStream("DICT", dictStream.get());
    qrOwned<TqrDataDictionary> org(qrNewDataDictionary());
    qrOwned<TqrDataDictionary> work(qrNewDataDictionary());
    dictStream->Seek(0, soBeginning);
    (void)org->LoadFromStream(*dictStream, targetName);
    // Work is stripped to create the table, while Org stays complete for the nested-table walk and
    // the index rebuild.
    work->Assign(*org);
    StripIndices(*work, *org);

    std::string password;
    if (c_.OnGetPasswordEvent) c_.OnGetPasswordEvent(&c_, password);

    // Overwrites without asking, since AllTables has already put the question. This also lets a
    // retry replace the table a failed attempt left.
    target_.CreateTable(true, targetName, 0, work.get(), password);
    OpenOn(*dst_, targetName, password);
    dst_->First();
    if (c_.OnAfterTableOpen) c_.OnAfterTableOpen(&c_, dst_.get(), false);

    if (!restore) {
      // Loading the dictionary moved the position, so the stream is rewound to be stored whole.
      dictStream->Seek(0, soBeginning);
      dst_->WriteTableStream(qrBackupOrgDictStream, dictStream.get());
    }
    TqrStrings streams;
    src_->GetTableStreamList(streams);
    for (const std::string& stream : streams) {
      // The target got its definition from CreateTable, so the source's DICT is not laid over it.
      // The stored full definition was either written just above or, on a restore, is left out of
      // the target.
      if (qrSameText(stream, "DICT") || qrSameText(stream, qrBackupOrgDictStream)) continue;
      qrOwned<TqrMemoryStream> bytes(create<TqrMemoryStream>());
      src_->ReadTableStream(stream, bytes.get());
      bytes->Seek(0, soBeginning);
      dst_->WriteTableStream(stream, bytes.get());
    }

    // A failed attempt at this or an earlier table may have left entries here.
    autoIncs_.clear();
    RecordsOf(name, targetName, password, *org);

    if (restore || c_.KeepIndexes) {
      CloseAndForget(*dst_);
      RebuildIndices(targetName, password, *org);
      // There is one entry for each table copied, nested ones included. A source table without an
      // auto-increment descriptor was noted with 0, and the descriptor test keeps that 0 from
      // being set on a table that has none.
      for (const auto& [table, value] : autoIncs_) {
        OpenOn(*dst_, table, password);
        const TqrBaseTableDescriptor* d = TableDescriptor(*dst_);
        if (d && d->GetAutoIncDescriptor()) dst_->SetAutoIncValue(value);
        dst_->Close();
      }
    }
    CloseBoth();
    c_.currentAction_.clear();
    ++c_.tablesDone_;
  }

  // The records of a table, then of each of its nested tables.
  void RecordsOf(const std::string& name, const std::string& targetName, const std::string& password,
                 const TqrBaseTableDescriptor& layout) {
    // For the top table both views are already open from OneTable and stay as they are. For a
    // nested table they move to its qualified name.
    OpenOn(*src_, name, "");
    OpenOn(*dst_, targetName, password);
    int64_t value = 0;
    if (const TqrBaseTableDescriptor* d = TableDescriptor(*src_); d && d->GetAutoIncDescriptor()) {
      value = src_->GetAutoIncValue();
      dst_->SetAutoIncValue(value);
    }
    c_.currentAction_ = "Copying records...";
    c_.Progress(0);
    TqrBaseSession* from = src_->GetSession();
    TqrBaseSession* to = dst_->GetSession();
    // The engine copies records only between cursors of one session; two
    // sessions of one engine take the batch path like two engines.
    if (from && from == to && from->GetServerEngine() == to->GetServerEngine()) {
      src_->SetTimeout(kInEngineTimeoutMs);
      dst_->SetTimeout(kInEngineTimeoutMs);
      int32_t blockBytes = 0;
      if (auto* dict = dynamic_cast<TqrDataDictionary*>(TableDescriptor(*dst_)))
        if (TqrFilesDescriptor* files = dict->GetFilesDescriptor(); files && files->Count() > 0)
          blockBytes = files->GetFile(0)->GetBlockSizeBytes();
      // With 10 MB and 4096-byte blocks this gives 10485760 / 4096 = 2560. When no file descriptor
      // is found the divisor is 1, and from 2048 MB on the result would pass INT32_MAX, hence the
      // cap below.
      const int64_t count = MaxBytes() / std::max<int64_t>(blockBytes, 1);
      dst_->CopyRecords(src_.get(), 1, false, static_cast<int32_t>(std::min<int64_t>(count, INT32_MAX)));
    } else {
      Batches();
    }
    autoIncs_.emplace_back(targetName, value);
    c_.Progress(100);
    dst_->Close();

    const TqrTablesDescriptor* nested = layout.GetTablesDescriptor();
    // The children come from Org's definition, the layout the target was made from, and their
    // names are built by appending to both parents' names. Each parent's records are in before its
    // children's.
    for (int32_t i = 0; nested && i < nested->Count(); ++i) {
      const TqrNestedTableDescriptor* sub = nested->GetTableAt(i);
      RecordsOf(name + qrChildNameSeparator + sub->GetName(), targetName + qrChildNameSeparator + sub->GetName(),
                password, *sub);
    }
  }

  // Widened before multiplying: 4096 MB is 4294967296 bytes, which would wrap to 0 in 32 bits.
  int64_t MaxBytes() const { return int64_t{c_.MaxTransSizeMB} * 1048576; }

  void Batches() {
    // Five seconds for each megabyte of a transaction, so 10 MB gives 50000 ms.
    const int32_t timeout =
        static_cast<int32_t>(std::min<int64_t>(int64_t{c_.MaxTransSizeMB} * 5000, INT32_MAX));
    src_->SetTimeout(timeout);
    dst_->SetTimeout(timeout);
    const int64_t maxBytes = MaxBytes();
    const int32_t batchBytes = static_cast<int32_t>(std::min<uint32_t>(c_.BatchSize, INT32_MAX));
    // The count is fetched only for a progress handler. A 0 also switches the percentage off
    // below, which keeps the division from meeting a zero.
    const int32_t recordCount = c_.OnTableProgress ? src_->GetRecordCount() : 0;
    qrOwned<TqrMemoryStream> batch(create<TqrMemoryStream>());
    target_.TransactionStartWith({dst_.get()}, false);
    try {
      qrCheckDatabaseResult(src_->EngineCursor()->SetToBegin());
      int64_t total = 0;
      int64_t bytes = 0;
      bool last = false;
      while (!last) {
        batch->Clear();
        qrCheckDatabaseResult(
            src_->EngineCursor()->RecordGetBatch(batchBytes, qrBatchOption(gboBlobs), batch.get(), 0, true));
        // A batch starts with a result code in bytes 0 to 3 and its record count in bytes 4 to 7.
        // End of table can arrive together with the last records, so the batch is still inserted
        // before the loop ends.
        const int32_t result = ReadLE32At(*batch, 0);
        const int32_t count = ReadLE32At(*batch, 4);
        total += count;
        if (result == qrErrEndOfTable)
          last = true;
        else
          qrCheckDatabaseResult(result);
        // The result code is overwritten with 0 so that the insert does not receive the read's
        // end-of-table code.
        uint8_t zero[4] = {};
        batch->Seek(0, soBeginning);
        batch->Write(zero, 4);
        batch->Seek(0, soBeginning);
        qrCheckDatabaseResult(dst_->EngineCursor()->RecordInsertBatch(batch.get()));
        bytes += batch->GetSize();
        // Batches of exactly 131072 bytes reach a 10 MB limit after 80. A new transaction starts
        // at once, so the commit after the loop has one to close even if the last batch hit the
        // limit.
        if (bytes >= maxBytes) {
          target_.Commit();
          ++c_.batchCommits_;
          target_.TransactionStartWith({dst_.get()}, false);
          bytes = 0;
        }
        if (c_.OnTableProgress && recordCount != 0)
          c_.Progress(static_cast<int32_t>(
              std::min<int64_t>(std::llround(static_cast<double>(total) / recordCount * 100.0), 100)));
      }
      target_.Commit();
      ++c_.batchCommits_;
    } catch (...) {
      // The half-copied target table goes; the error is then reported.
      try {
        // Rollback undoes only the open transaction; batches committed earlier stay in the table,
        // which is why it is deleted as well. The separate try blocks let the deletion go ahead
        // when the rollback fails.
        if (target_.InTransaction()) target_.Rollback();
      } catch (...) {
      }
      try {
        dst_->Cancel();
        dst_->Close();
        if (TqrBaseSession* s = target_.Session()) s->CloseInactiveTables();
        dst_->DeleteTable();
      } catch (...) {
        // The original error says what went wrong.
      }
      throw;
    }
  }

  void RebuildIndices(const std::string& targetName, const std::string& password, TqrDataDictionary& org) {
    c_.currentAction_ = "Rebuilding Table Indexes...";
    c_.Progress(0);
    qrOwned<TqrTableMapperDescriptor> mapper(create<TqrTableMapperDescriptor>());
    // Org stands on both sides because the table already has Org's fields and differs only in its
    // missing indices.
    mapper->BuildDefaultMapping(org, org, TqrDataLossAction::dlaFail);
    // The table was made with the password the event gave; the rebuild
    // opens it with the same one.
    TqrAbstractTaskInfo* task = target_.RestructureTable(targetName, password, mapper.get(), &org);
    if (!task) return;
    // Frees the task also when a status check or a progress or wait handler throws.
    struct Release {
      TqrAbstractTaskInfo* task;
      ~Release() { TqrAbstractServerObject::SafeFree(task); }
    } release{task};
    TqrTaskStatus status;
    for (;;) {
      bool completed = false;
      qrCheckDatabaseResult(task->GetStatus(completed, status));
      if (completed) break;
      c_.Progress(status.Bytes[kTaskPercentOffset]);
      c_.Pause(kRebuildPollMs);
    }
    // GetStatus succeeding says only that the status could be read; the outcome of the rebuild
    // itself is in the record.
    qrCheckDatabaseResult(static_cast<int32_t>(qrGetLE32(status.Bytes + kTaskErrorOffset)));
    c_.Progress(100);
  }

  TqrBackupController& c_;
  TqrDatabase& source_;
  TqrDatabase& target_;
  qrOwned<TqrTable> src_{create<TqrTable>(nullptr)};
  qrOwned<TqrTable> dst_{create<TqrTable>(nullptr)};
  std::vector<std::pair<std::string, int64_t>> autoIncs_;
};

void TqrBackupController::BeforeDestruction() {
  SetDatabase(original_, nullptr);
  SetDatabase(clone_, nullptr);
  TqrDataAccessStateComponent::BeforeDestruction();
}

void TqrBackupController::SetDatabase(TqrDatabase*& slot, TqrDatabase* database) {
  if (slot == database) return;
  if (!IsDestroying()) CheckInactive();
  TqrDatabase* old = slot;
  // The slot is a reference to original_ or clone_, so it is written before the unlink test. If
  // both named A and one now takes B, the test still finds A in the other and keeps the link.
  slot = database;
  // The two slots may name one database: keep the link while either does.
  if (old && old != original_ && old != clone_) UnlinkFrom(old);
  if (database) LinkTo(database);
}

void TqrBackupController::SetOriginalDatabase(TqrDatabase* database) { SetDatabase(original_, database); }
void TqrBackupController::SetCloneDatabase(TqrDatabase* database) { SetDatabase(clone_, database); }

bool TqrBackupController::DependsOn(TqrComponent* component) const {
  return component && (component == static_cast<TqrComponent*>(original_) ||
                       component == static_cast<TqrComponent*>(clone_));
}

void TqrBackupController::HandleNotification(TqrComponent* sender, uint8_t action, void* data) {
  if (action == qrnaDestroying && sender) {
    // Two separate tests, since one database may fill both slots.
    if (sender == static_cast<TqrComponent*>(original_)) original_ = nullptr;
    if (sender == static_cast<TqrComponent*>(clone_)) clone_ = nullptr;
  }
  TqrDataAccessStateComponent::HandleNotification(sender, action, data);
}

void TqrBackupController::DoActivate() {
  if (!original_) RaiseErrorMsg("OriginalDatabase must be assigned");
  if (!clone_) RaiseErrorMsg("CloneDatabase must be assigned");
  TqrDataAccessStateComponent::DoActivate();
}

void TqrBackupController::Backup() { Run(TqrBackupMode::Backup); }
void TqrBackupController::Restore() { Run(TqrBackupMode::Restore); }

void TqrBackupController::Pause(int32_t milliseconds) {
  if (Wait)
    Wait(milliseconds);
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void TqrBackupController::Progress(int32_t percent) {
  if (OnTableProgress) OnTableProgress(this, percent);
}

// The counters are kept so they can be read after the copy; the next Copy sets them to zero.
void TqrBackupController::ClearStatus() {
  currentAction_.clear();
  mode_ = TqrBackupMode::Idle;
}

// The mode changes only after the checks and Activate have passed, so a refused call leaves the
// controller idle. The controller stays active afterwards and must be deactivated before its
// databases can be changed.
void TqrBackupController::Run(TqrBackupMode mode) {
  QR_CHECK(mode_ == TqrBackupMode::Idle, "client/backup_controller");
  if (!original_) throw Exception("OriginalDatabase must be assigned");
  if (!clone_) throw Exception("CloneDatabase must be assigned");
  Activate();
  mode_ = mode;
  struct Idle {
    TqrBackupController& c;
    ~Idle() { c.ClearStatus(); }
  } idle{*this};
  if (mode == TqrBackupMode::Backup)
    Copy(*original_, *clone_);
  else
    Copy(*clone_, *original_);
}

// The database has to be inactive before SetExclusive will change the flag.
void TqrBackupController::OpenTargetExclusively(TqrDatabase& target) {
  target.Deactivate();
  target.SetExclusive(true);
  for (int32_t attempt = 1;; ++attempt) {
    try {
      target.Activate();
      return;
    } catch (const std::exception&) {
      // Setting a name clears the path and the reverse, so joining the two in the message shows
      // whichever is in use.
      if (attempt == kOpenAttempts)
        throw Exception("Could not open target database \"" + target.AliasName() + target.AliasPath() +
                        "\" exclusively, ensure database is not in use.");
    }
    Pause(kOpenRetryMs);
  }
}

// The source is activated before the target is touched, so a failure there leaves the target as it
// was. The guard on the target exists before the exclusive opening is tried, so running out of
// attempts also brings it back to shared.
void TqrBackupController::Copy(TqrDatabase& source, TqrDatabase& target) {
  source.Activate();
  // However the copy ends, the target is shared and active again.
  struct Shared {
    TqrDatabase& target;
    ~Shared() {
      try {
        target.Deactivate();
        target.SetExclusive(false);
        target.Activate();
      } catch (...) {
        // Left inactive: the next use reports why it cannot open.
      }
    }
  } shared{target};
  OpenTargetExclusively(target);

  tablesDone_ = 0;
  batchCommits_ = 0;
  currentAction_ = "Copying data dictionary ...";
  Progress(0);
  // The copy only reads the source, so its snapshot is ended by a rollback.
  source.TransactionStart(true);
  struct Snapshot {
    TqrDatabase& source;
    ~Snapshot() {
      try {
        if (source.InTransaction()) source.Rollback();
      } catch (...) {
      }
    }
  } snapshot{source};

  // Declared last, so it is destroyed first: the table views go before the snapshot is rolled back
  // and before the target is reopened as shared.
  TqrBackupCopyRun run(*this, source, target);
  // After a failure its own errors are dropped in favour of the first one; after a successful copy
  // they reach the caller.
  auto closeInactive = [&] {
    run.CloseBoth();
    if (TqrBaseSession* s = target.Session()) {
      s->CloseInactiveTables();
      s->CloseInactiveFolders();
    }
  };
  try {
    run.AllTables();
  } catch (...) {
    try {
      closeInactive();
    } catch (...) {
    }
    throw;
  }
  closeInactive();
}

}  // namespace qr
