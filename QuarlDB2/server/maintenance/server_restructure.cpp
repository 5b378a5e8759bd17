// The restructure task: streams and records copied through the mapper into
// the work table, then the names swapped (or the target's folder tidied for
// a backup).
#include "server/maintenance/server_restructure.h"
#include "dictionary/record_revision.h"
#include "dictionary/table_names.h"
#include "foundation/lock_order.h"
#include "foundation/memory_stream.h"
#include "foundation/qrllErrors.h"
#include "foundation/sync_point.h"
#include "mapping/qrsdFieldMapperEngineBase.h"
#include "storage/crash_point.h"
#include "storage/tables/record_append_session.h"
#include "storage/tables/table_indices.h"
#include <optional>

namespace qr {
namespace {

// The streams a table copy carries over; "DICT" is the dictionary the work
// table was built with.
constexpr std::string_view kDictionaryStream = "DICT";

uint32_t TableRecordCount(TqrServerTableCursor* cursor, TqrBaseTransaction* t) {
  PadlockGuard g(cursor->RootTable()->EnginePadlock());
  const int32_t n = cursor->Data().Records().GetRecordCount(t);
  return n > 0 ? static_cast<uint32_t>(n) : 0;
}

}  // namespace

// --- node ----------------------------------------------------------------------------------------------------

TqrServerRestructureNode::TqrServerRestructureNode(TqrServerRestructureContainer* container,
                                                   TqrServerTableCursor* source, TqrServerTableCursor* target,
                                                   TqrBaseRecordMapperDescriptor* mapping)
    : container_(container), source_(source), target_(target), mapping_(mapping) {
  if (mapping_) sourceCount_ = TableRecordCount(source_.get(), nullptr);
}

void TqrServerRestructureNode::BeforeDestruction() {
  qrFreeAndNil(target_);
  qrFreeAndNil(source_);
  TqrObject::BeforeDestruction();
}

int32_t TqrServerRestructureNode::Run() {
  count_ = committed_ = 0;
  if (!mapping_) return 0;
  TqrServerTransContext* context = target_->Context();
  bool open = false;
  int32_t r;
  try {
    r = CopyRecords(open);
    if (r == 0) {
      r = context->CommitTransaction();
      if (r == 0) {
        open = false;
        committed_ = count_;
      }
    }
  } catch (...) {
    r = target_->HandleCurrentException();
  }
  if (r != 0) {
    if (open)
      (void)context->RollbackTransaction();
    else if (context->InTransaction())
      (void)context->MarkTransactionCorrupted();
  }
  container_->NoteCounts(count_, committed_);
  if (r == 0 && TableRecordCount(source_.get(), nullptr) != TableRecordCount(target_.get(), nullptr))
    r = qrErrCorruptFile;
  if (r == 0 && !container_->Progress(count_, committed_)) r = qrErrUpdateAborted;
  return r;
}

int32_t TqrServerRestructureNode::CopyRecords(bool& open) {
  // On the task's thread, with the objects handed to the task.
  const SessionLockHeld inSession = qrTaskObjectsHeld();
  TqrServerTransContext* context = target_->Context();
  if (int32_t r = source_->InternalSwitchToIndex(inSession, {}, -1, false)) return r;
  source_->InternalSetToBegin(inSession);
  qrOwned<TqrBaseRecordMapperEngine> engine(
      TqrBaseRecordMapperEngine::CreateForDescriptor(mapping_, source_.get(), target_.get()));
  if (int32_t r = context->InternalStartTransaction(inSession, false, false)) return r;
  open = true;
  if (int32_t r = target_->AcquireTableTransLock(true, false)) return r;
  TqrServerRootTable* table = target_->RootTable();
  TqrFieldsDescriptor& targetFields = *target_->Data().Dictionary().GetFieldsDescriptor();
  std::vector<uint8_t> sourceRecord(
      static_cast<size_t>(source_->GetDictionary()->GetFieldsDescriptor()->GetRecordLength()));
  std::vector<uint8_t> targetRecord(static_cast<size_t>(targetFields.GetRecordLength()));
  TqrBaseTransaction* t = target_->CurrentTransaction();
  const int32_t revisionField = qrRecordRevisionField(targetFields);
  // The work table's indices are built at the end from sorted keys, not by
  // a descent per record.
  TqrBlockIndexTransaction indexTransaction(*t);
  qrOwned<TqrBaseBulkBuilder> keys;
  if (TqrBaseIndicesEngine* indices = target_->DataIndices()) {
    PadlockGuard g(table->EnginePadlock());
    keys.reset(indices->CreateBulkBuilder(indexTransaction));
  }
  // Sized once for the source's rows: no regrowth and copy of the entries.
  if (keys) keys->ExpectRecords(sourceCount_);
  const TqrTableExtension* keysTaken = keys ? target_->DataIndicesExtension() : nullptr;
  // The work table is filled by this task alone, in one transaction: the
  // record engine keeps its header and the block being filled across rows.
  std::optional<TqrRecordAppendSession> run;
  run.emplace(target_->Data().Records(), t);
  const auto endRun = [&] {
    PadlockGuard g(table->EnginePadlock());
    run.reset();
  };
  engine->BeginMapping();
  int32_t code = 0;
  // One record: mapped, stored as it is (no defaults, no counter, no
  // notices, no locks), its keys handed to the builders.  The BLOBs the
  // mapper copied wait in the target cursor's BLOB cache until a record
  // takes them; unclaimed, the cursor's close would delete them.
  const auto copyOne = [&](const uint8_t* record) -> bool {
    ++count_;
    targetFields.InitRecord(targetRecord.data());
    code = engine->MapRecord(record, targetRecord.data());
    if (code == 0) {
      PadlockGuard g(table->EnginePadlock());
      TqrBaseBlobHandler& blobs = target_->BlobHandler();
      if (blobs.HasPendingBlobs()) code = blobs.PrepareInsert(t, targetRecord.data());
      if (code == 0) {
        qrInitRecordRevision(targetFields, revisionField, targetRecord.data());
        const int64_t refNr = target_->Data().AppendRecord(*run, targetRecord.data(), keysTaken);
        if (keys) code = keys->AddRecord(refNr, targetRecord.data(), indexTransaction);
      }
    }
    if (code == 0 && count_ % 10 == 0 && !container_->Progress(count_, committed_)) code = qrErrUpdateAborted;
    return code != 0;
  };
  try {
    if (CanReadInBlocks()) {
      const int32_t r = CopyInBlocks(copyOne);
      if (code == 0) code = r;
    } else {
      source_->IterateRecords(sourceRecord.data(), false,
                              [&](uint8_t* record, int64_t) -> bool { return copyOne(record); });
    }
  } catch (...) {
    endRun();
    throw;
  }
  endRun();
  if (code == 0 && keys) {
    PadlockGuard g(table->EnginePadlock());
    code = keys->Finish();
  }
  engine->EndMapping();
  if (code != 0) return code;
  // The work table counts on from where the source stood, so no value the
  // source handed out is handed out again.
  int64_t counter = 0;
  if (source_->InternalAutoIncGet(inSession, counter) == 0 && counter > 0) {
    const int32_t r = target_->InternalAutoIncSet(inSession, counter);
    if (r != 0 && r != qrErrNotSupported) return r;
  }
  return 0;
}

// BLOBs are read and written through the cursors, which take their own
// locks; records with BLOB fields therefore go through the source cursor,
// the others are read in place.
bool TqrServerRestructureNode::CanReadInBlocks() const {
  for (TqrServerTableCursor* c : {source_.get(), target_.get()}) {
    TqrFieldsDescriptor& fields = *c->Data().Dictionary().GetFieldsDescriptor();
    for (int32_t i = 0; i < fields.Count(); ++i)
      if (fields.GetField(i)->IsBlob()) return false;
  }
  return true;
}

// The source's records are read block by block in place, under its engine
// padlock for the whole walk (the table is open exclusively and held by its
// transaction lock meanwhile): no cursor step and no block lookup per record.
int32_t TqrServerRestructureNode::CopyInBlocks(const std::function<bool(const uint8_t*)>& copyOne) {
  if (int32_t r = source_->AcquireTableTransLock(false, false)) return r;
  struct Walk {
    const std::function<bool(const uint8_t*)>* CopyOne;
  } walk{&copyOne};
  // The source's engine padlock is held while each record goes into the
  // work table, which only this task reaches: the work table's padlocks are
  // ordered among themselves, not against the source's.
  const TqrRecordCallback onRecord = [](void* data, intptr_t, uint8_t* rec, uint32_t, uint32_t) -> int32_t {
    TqrLockOrderFrame frame;
    return (*static_cast<Walk*>(data)->CopyOne)(rec) ? 1 : 0;
  };
  try {
    TqrServerRootTable* table = source_->RootTable();
    PadlockGuard g(table->EnginePadlock());
    // The record blocks come in ascending order: those the cache lacks are
    // read many at a time.
    TqrReadAheadScope ahead(source_->Data().File());
    int64_t ref = 0;
    uint8_t* lent = nullptr;
    source_->Data().Records().ScanForward(source_->CurrentTransaction(), ref, &lent, onRecord, &walk, 0, nullptr);
  } catch (...) {
    source_->ReleaseTableTransLock();
    throw;
  }
  source_->ReleaseTableTransLock();
  return 0;
}

// --- container -----------------------------------------------------------------------------------------------

TqrServerRestructureContainer::TqrServerRestructureContainer(TqrServerTableCursor* source,
                                                             TqrBaseTableMapperDescriptor& mapper,
                                                             TqrServerTableCursor* target)
    : sourceDatabase_(source->Database()) {
  if (target->Database() != source->Database()) otherDatabase_.reset(target->Database());
  mapper_.reset(mapper.Clone());
  password_ = source->RootTable()->Password();
  sourceName_ = source->RootTable()->Name();
  targetName_ = target->RootTable()->Name();
  nodes_.emplace_back(qr::create<TqrServerRestructureNode>(this, source, target, mapper_->RecordMapping()));
}

int32_t TqrServerRestructureContainer::AddNestedNodes(const TqrBaseTableMapperDescriptor& mapper,
                                                      const std::string& sourcePath, const std::string& targetPath) {
  // Under the session lock of the preparation.
  TqrServerTableCursor* root = nodes_.front()->Source();
  TqrServerTableCursor* rootTarget = nodes_.front()->Target();
  for (int32_t i = 0; i < mapper.NestedCount(); ++i) {
    const TqrBaseTableMapperDescriptor& nested = *mapper.Nested(i);
    const std::string& targetName = nested.TargetTableName == "." ? nested.TableName : nested.TargetTableName;
    const std::string from = sourcePath + qrChildNameSeparator + nested.TableName;
    const std::string to = targetPath + qrChildNameSeparator + targetName;
    // A nested table its file keeps no records for has none to copy.
    {
      TqrTableHarness& rootHarness = root->RootTable()->Harness();
      const size_t colon = sourcePath.find(qrChildNameSeparator);
      TqrTableHarness* parent =
          colon == std::string::npos ? &rootHarness : rootHarness.FindNested(sourcePath.substr(colon + 1));
      if (parent && parent->NestedWithoutStorage(nested.TableName)) continue;
    }
    // The nested cursors join the root cursors, which made the share check.
    TqrServerTableCursor* source = nullptr;
    if (int32_t r = qrOpenTableCursor(root->Database(), from, password_, omReadOnly, root->ShareMode(),
                                      root->GetTimeout(), true, source))
      return r;
    TqrServerTableCursor* target = nullptr;
    if (int32_t r = qrOpenTableCursor(rootTarget->Database(), to, password_, omReadWrite, rootTarget->ShareMode(),
                                      rootTarget->GetTimeout(), true, target)) {
      TqrAbstractServerObject::SafeFree(source);
      return r;
    }
    nodes_.emplace_back(qr::create<TqrServerRestructureNode>(this, source, target, nested.RecordMapping()));
    if (int32_t r = AddNestedNodes(nested, from, to)) return r;
  }
  return 0;
}

void TqrServerRestructureContainer::SetMemorySwap(const std::string& sourceName, const std::string& targetName,
                                                  TqrMemoryTableEntry* local) {
  folder_ = sourceDatabase_->Folder();
  qrAssertHeld(folder_->TableListPadlock());
  memory_ = true;
  sourceName_ = sourceName;
  targetName_ = targetName;
  if (local) {
    ++local->Busy;
    localSource_ = local;
  }
}

void TqrServerRestructureContainer::ReleaseLocalSource() {
  if (!localSource_) return;
  qrAssertHeld(folder_->TableListPadlock());
  --localSource_->Busy;
  localSource_ = nullptr;
}

int32_t TqrServerRestructureContainer::SwapMemory(TqrServerFolder& folder) {
  auto& memory = folder.MemoryTables();
  auto target = memory.find(targetName_);
  if (target == memory.end()) return qrErrNoSuchTable;
  TqrMemoryTableEntry* source = localSource_;
  ReleaseLocalSource();
  if (!source) {
    auto it = memory.find(sourceName_);
    if (it == memory.end()) return qrErrNoSuchTable;
    source = &it->second;
  }
  if (int32_t r = qrDropMemoryTable(folder, *source)) return r;
  // The work table's records (and, after a restructure, its layout)
  // become the table's; the work entry's use of them passes on with them.
  source->Dictionary->Assign(qrMemoryTableDictionary(folder, target->second));
  source->Store = std::move(target->second.Store);
  memory.erase(target);
  qrRenameMemoryTable(folder, *source, sourceName_);
  return 0;
}

void TqrServerRestructureContainer::BeforeDestruction() {
  if (localSource_) {
    PadlockGuard g(folder_->TableListPadlock());
    ReleaseLocalSource();
  }
  FreeNodes();
  FreeDatabases();
  TqrObject::BeforeDestruction();
}

void TqrServerRestructureContainer::FreeNodes() {
  while (!nodes_.empty()) {
    qrOwned<TqrServerRestructureNode> n = std::move(nodes_.back());
    nodes_.pop_back();
    qrFreeAndNil(n);
  }
}

void TqrServerRestructureContainer::FreeDatabases() {
  qrFreeAndNil(otherDatabase_);
  qrFreeAndNil(sourceDatabase_);
}

uint32_t TqrServerRestructureContainer::Total() const {
  uint32_t total = 0;
  for (const auto& n : nodes_) total += n->SourceCount();
  return total;
}

bool TqrServerRestructureContainer::Progress(uint32_t count, uint32_t committed) {
  read_ = readBefore_ + count;
  written_ = writtenBefore_ + committed;
  return !task_ || !task_->UpdateProgress(read_, written_, 0);
}

int32_t TqrServerRestructureContainer::CopyStreams() {
  // On the task's thread, with the objects handed to the task.
  const SessionLockHeld inSession = qrTaskObjectsHeld();
  TqrServerTableCursor* source = nodes_.front()->Source();
  TqrServerTableCursor* target = nodes_.front()->Target();
  TqrServerTransContext* context = target->Context();
  std::vector<std::string> names;
  int32_t r;
  try {
    {
      PadlockGuard g(source->RootTable()->EnginePadlock());
      r = source->RootTable()->Harness().Streams().GetStreamNames(nullptr, names);
    }
    for (size_t i = 0; r == 0 && i < names.size(); ++i) {
      const std::string& name = names[i];
      if (qrSameText(name, kDictionaryStream)) continue;
      qrOwned<TqrMemoryStream> data(qr::create<TqrMemoryStream>());
      {
        PadlockGuard g(source->RootTable()->EnginePadlock());
        r = source->RootTable()->Harness().Streams().ReadStreamByName(nullptr, name, *data);
      }
      data->SetPosition(0);
      if (r == 0 && !context->InTransaction()) r = context->InternalStartTransaction(inSession, false, false);
      if (r == 0) r = target->AcquireTableTransLock(true, false);
      if (r == 0) {
        PadlockGuard g(target->RootTable()->EnginePadlock());
        r = target->RootTable()->Harness().Streams().WriteStreamByName(target->CurrentTransaction(), name, *data);
      }
    }
    // Called as a function, not through the macro: tests make the commit's
    // write fail here in every build (one atomic load per copy).
    qrSyncPoint("table-copy-streams-commit");
    if (r == 0 && context->InTransaction()) r = context->CommitTransaction();
  } catch (...) {
    r = target->HandleCurrentException();
  }
  // Whatever stopped the copy (a failed commit too) leaves no transaction
  // open: it would hold the work table, which the failure's cleanup must
  // delete.
  if (r != 0) {
    while (context->InTransaction() && context->RollbackTransaction() == 0) {
    }
  }
  return r;
}

int32_t TqrServerRestructureContainer::Execute() {
  // On the task's thread, with the objects handed to the task.
  const SessionLockHeld inSession = qrTaskObjectsHeld();
  readBefore_ = writtenBefore_ = read_ = written_ = 0;
  int32_t result;
  try {
    result = CopyStreams();
    for (size_t i = 0; result == 0 && i < nodes_.size(); ++i) {
      result = nodes_[i]->Run();
      readBefore_ = read_;
      writtenBefore_ = written_;
    }
  } catch (...) {
    result = qrConvertException();
  }
  try {
    TqrServerDatabase* targetDatabase = TargetDatabase();
    const bool sameDatabase = !otherDatabase_;
    FreeNodes();
    if (sameDatabase) {
      result = Swap(result);
    } else {
      if (result == 0 && task_ && !task_->EnterFinalStep()) result = qrErrUpdateAborted;
      // A backup that failed leaves no half table in the target folder.
      if (result != 0) (void)targetDatabase->InternalDeleteTable(inSession, targetName_, password_);
      PadlockGuard g(targetDatabase->Folder()->TableListPadlock());
      qrCloseIdleRootTables(*targetDatabase->Folder(), true);
    }
  } catch (...) {
    if (result == 0) result = qrConvertException();
  }
  FreeDatabases();
  return result;
}

int32_t TqrServerRestructureContainer::Swap(int32_t result) {
  // On the task's thread, with the objects handed to the task.
  const SessionLockHeld inSession = qrTaskObjectsHeld();
  TqrServerDatabase* db = sourceDatabase_.get();
  TqrServerFolder* folder = db->Folder();
  PadlockGuard g(folder->TableListPadlock());
  int32_t r = result;
  // A cancel that comes after this point no longer stops the swap, and the
  // task's status says the table was replaced.
  if (r == 0 && task_ && !task_->EnterFinalStep()) r = qrErrUpdateAborted;
  // Called as a function: tests cancel here in every build.
  if (r == 0) qrSyncPoint("restructure-swap");
  if (r == 0) {
    if (memory_) {
      r = SwapMemory(*folder);
    } else {
      const std::string backup = db->UniqueTableName(sourceName_ + "_Backup");
      r = db->InternalRenameTable(inSession, sourceName_, backup, password_);
      if (r == 0) {
        qrCrashPoint("restructure-source-renamed");
        r = db->InternalRenameTable(inSession, targetName_, sourceName_, password_);
        if (r == 0) {
          qrCrashPoint("restructure-target-renamed");
          (void)db->InternalDeleteTable(inSession, backup, password_);
        } else {
          (void)db->InternalRenameTable(inSession, backup, sourceName_, password_);
        }
      }
    }
  }
  if (r != 0) (void)db->InternalDeleteTable(inSession, targetName_, password_);
  return r;
}

// --- task ----------------------------------------------------------------------------------------------------

TqrServerRestructureTaskInfo::TqrServerRestructureTaskInfo(TqrServerRestructureContainer* container)
    : TqrServerTaskInfo(container->Session(), 3, container->Total()), container_(container) {
  container_->SetTask(this);
}

void TqrServerRestructureTaskInfo::Execute() {
  const int32_t result = container_->Execute();
  const uint32_t read = container_->Read(), written = container_->Written();
  (void)UpdateProgress(read, written, result);
}

void TqrServerRestructureTaskInfo::DoDestroy() {
  TqrServerTaskInfo::DoDestroy();  // joins a running thread first
  qrFreeAndNil(container_);
}

}  // namespace qr
