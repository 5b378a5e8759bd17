// The rebuild-index task: the index emptied and filled again from the
// records, in one transaction.
#include "server/maintenance/server_rebuild_index.h"
#include "dictionary/qrsdKeyEngineToken.h"
#include "foundation/qrllErrors.h"

namespace qr {
namespace {

uint32_t RecordTotal(TqrServerTableCursor* cursor) {
  PadlockGuard g(cursor->RootTable()->EnginePadlock());
  const int32_t n = cursor->Data().Records().GetRecordCount(nullptr);
  return n > 0 ? static_cast<uint32_t>(n) : 0;
}

}  // namespace

int32_t qrResolveIndexNumber(TqrDataDictionary& dictionary, std::string_view indexName, int32_t& indexNumber) {
  TqrBaseIndicesDescriptor* indices = dictionary.GetIndicesDescriptor();
  if (!indices) return qrErrNoSuchIndex;
  if (!indexName.empty()) indexNumber = indices->GetIndexNumber(indexName);
  if (indexNumber < 0 || indexNumber >= indices->Count()) return qrErrNoSuchIndex;
  return 0;
}

TqrBaseServerRebuildIndexTaskInfo::TqrBaseServerRebuildIndexTaskInfo(TqrServerTableCursor* cursor,
                                                                     int32_t indexNumber)
    : TqrServerTaskInfo(cursor->Database()->GetSession(), 3, RecordTotal(cursor)),
      database_(cursor->Database()),
      cursor_(cursor),
      indexNumber_(indexNumber) {}

void TqrBaseServerRebuildIndexTaskInfo::Execute() {
  (void)Rebuild();
  WorkEnded();
  (void)UpdateProgress(processed_, committed_, result_);
}

int32_t TqrBaseServerRebuildIndexTaskInfo::Rebuild() {
  result_ = 0;
  processed_ = committed_ = 0;
  TqrServerTransContext* context = cursor_->Context();
  bool own = false;
  try {
    result_ = RebuildSteps(own);
  } catch (...) {
    result_ = HandleCurrentException();
  }
  try {
    if (result_ == 0 && own) {
      result_ = context->CommitTransaction();
      if (result_ == 0) {
        own = false;
        committed_ = processed_;
      }
    }
    if (result_ != 0) {
      // The index is emptied or half filled: the old one comes back only
      // with the whole transaction.
      if (own)
        (void)context->RollbackTransaction();
      else if (context->InTransaction())
        (void)context->MarkTransactionCorrupted();
    }
  } catch (...) {
    if (result_ == 0) result_ = HandleCurrentException();
  }
  if (result_ == 0 && UpdateProgress(processed_, committed_, 0)) result_ = qrErrUpdateAborted;
  return result_;
}

int32_t TqrBaseServerRebuildIndexTaskInfo::RebuildSteps(bool& ownTransaction) {
  // On the task's thread, with the objects handed to the task.
  const SessionLockHeld inSession = qrTaskObjectsHeld();
  TqrServerTransContext* context = cursor_->Context();
  if (!context->InTransaction()) {
    if (int32_t r = context->InternalStartTransaction(inSession, false, false)) return r;
    ownTransaction = true;
  }
  if (int32_t r = cursor_->AcquireTableTransLock(true, false)) return r;
  TqrServerRootTable* table = cursor_->RootTable();
  TqrBaseIndicesEngine* indices = cursor_->DataIndices();
  if (!indices || indexNumber_ < 0 || indexNumber_ >= indices->GetIndexCount()) return qrErrNoSuchIndex;
  TqrBaseIndexEngine* index = indices->GetIndexEngine(indexNumber_);
  TqrBaseKeyEngine& keys = index->KeyEngine();
  if (!keys.CanRebuildIndex() || keys.Is<TqrBaseTokenKeyEngine>()) return qrErrNotSupported;
  TqrBaseTransaction* t = cursor_->CurrentTransaction();
  TqrBlockIndexTransaction it(*t);
  {
    PadlockGuard g(table->EnginePadlock());
    index->Truncate(it);
  }
  // The cursor leaves the emptied index for the physical order.
  if (int32_t r = cursor_->InternalSwitchToIndex(inSession, {}, -1, false)) return r;
  cursor_->InternalSetToBegin(inSession);
  // The keys are sorted and the index built bottom-up at the end; a
  // repeated key of a unique index shows there.
  qrOwned<TqrBaseBulkBuilder> builder;
  {
    PadlockGuard g(table->EnginePadlock());
    builder.reset(index->CreateBulkBuilder(it));
  }
  builder->ExpectRecords(RecordTotal(cursor_));
  // The records are read block by block in place, under the engine padlock
  // for the whole walk (the table is locked for writing by this transaction
  // anyway): no block lookup and no copy per record.
  struct Walk {
    TqrBaseServerRebuildIndexTaskInfo* Task;
    TqrBaseBulkBuilder* Builder;
    IqrIndexTransaction* It;
    const int64_t* Ref;
    int32_t Code;
  };
  int64_t ref = 0;
  Walk walk{this, builder.get(), &it, &ref, 0};
  const TqrRecordCallback onRecord = [](void* data, intptr_t, uint8_t* rec, uint32_t, uint32_t) -> int32_t {
    auto* w = static_cast<Walk*>(data);
    const uint32_t n = ++w->Task->processed_;
    w->Code = w->Builder->AddRecord(*w->Ref, rec, *w->It);
    if (w->Code == 0 && n % 10 == 0 && w->Task->UpdateProgress(n, w->Task->committed_, 0))
      w->Code = qrErrUpdateAborted;
    return w->Code != 0 ? 1 : 0;
  };
  {
    PadlockGuard g(table->EnginePadlock());
    // Blocks the cache does not hold are read many at a time.
    TqrReadAheadScope ahead(cursor_->Data().File());
    uint8_t* lent = nullptr;
    cursor_->Data().Records().ScanForward(t, ref, &lent, onRecord, &walk, 0, nullptr);
  }
  int32_t code = walk.Code;
  if (code == 0) {
    PadlockGuard g(table->EnginePadlock());
    code = builder->Finish();
  }
  return code;
}

TqrServerRebuildIndexTaskInfo::TqrServerRebuildIndexTaskInfo(TqrServerTableCursor* cursor, int32_t indexNumber)
    : TqrBaseServerRebuildIndexTaskInfo(cursor, indexNumber) {}

void TqrServerRebuildIndexTaskInfo::FreeOwned() {
  TqrAbstractServerObject* cursor = cursor_;
  TqrAbstractServerObject* database = database_;
  cursor_ = nullptr;
  database_ = nullptr;
  TqrAbstractServerObject::SafeFree(cursor);
  TqrAbstractServerObject::SafeFree(database);
}

void TqrServerRebuildIndexTaskInfo::WorkEnded() { FreeOwned(); }

void TqrServerRebuildIndexTaskInfo::DoDestroy() {
  TqrBaseServerRebuildIndexTaskInfo::DoDestroy();
  // A task that never ran still holds what its preparation handed it.
  FreeOwned();
}

}  // namespace qr
