// The recover task: a raw scan of the source file, each record found stored
// in the recovered table or, refused there, in the failed table.
#include "server/maintenance/server_recover.h"
#include "contract/qrsrTimeoutHandling.h"
#include "foundation/little_endian.h"
#include "foundation/lock_order.h"
#include "foundation/qrllErrors.h"
#include "storage/block_access.h"
#include <algorithm>

namespace qr {

TqrServerRecoverContainer::TqrServerRecoverContainer(TqrServerTableCursor* source, TqrServerTableCursor* failed,
                                                     TqrServerTableCursor* target)
    : source_(source),
      failedCursor_(failed),
      target_(target),
      sourceDatabase_(source->Database()),
      targetDatabase_(target->Database()) {
  QR_CHECK(failed->Database() == target->Database(), "server_recover");
  PadlockGuard g(source_->RootTable()->EnginePadlock());
  // The scan reads the committed blocks on disk.  Blocks past the committed
  // end belong to no table: a transaction that grew the file may have
  // written them early and then rolled back or died.
  TqrBaseFile* file = source_->RootTable()->Harness().File();
  total_ = qrGetFileBlockCount(file);
  if (file->CommittedBlockCount > 0) total_ = std::min(total_, file->CommittedBlockCount);
  TqrFieldsDescriptor& fields = *source_->GetDictionary()->GetFieldsDescriptor();
  buffer_.resize(static_cast<size_t>(fields.GetRecordLength()));
  (void)fields.GetBlobFields(&blobFields_);
}

void TqrServerRecoverContainer::BeforeDestruction() {
  FreeAll();
  TqrObject::BeforeDestruction();
}

void TqrServerRecoverContainer::FreeAll() {
  TqrAbstractServerObject* objects[] = {failedCursor_, target_, source_};
  failedCursor_ = target_ = source_ = nullptr;
  for (TqrAbstractServerObject* o : objects) TqrAbstractServerObject::SafeFree(o);
  TqrServerDatabase* target = targetDatabase_;
  TqrServerDatabase* source = sourceDatabase_;
  targetDatabase_ = sourceDatabase_ = nullptr;
  if (target && target != source) TqrAbstractServerObject::SafeFree(target);
  TqrAbstractServerObject::SafeFree(source);
}

int32_t TqrServerRecoverContainer::OnRecord(void* self, intptr_t, uint8_t* record, uint32_t, uint32_t) {
  auto* c = static_cast<TqrServerRecoverContainer*>(self);
  // The source's engine padlock is held; the record goes into the tables the
  // recovery built and holds exclusively, which no other thread reaches: their
  // padlocks are ordered among themselves, not against the source's.
  TqrLockOrderFrame frame;
  c->code_ = c->RecoverRecord(record);
  return c->code_ != 0 ? 1 : 0;
}

int32_t TqrServerRecoverContainer::CopyBlobs(TqrServerTableCursor* into, bool& damaged) {
  // On the task's thread, with the objects handed to the task.
  const SessionLockHeld inSession = qrTaskObjectsHeld();
  TqrFieldsDescriptor& fields = *into->GetDictionary()->GetFieldsDescriptor();
  TqrServerTransContext* context = into->Context();
  for (int32_t field : blobFields_) {
    if (fields.IsFieldNull(field, buffer_.data())) continue;
    uint8_t* slot = fields.GetFieldPointer(field, buffer_.data());
    const uint64_t number = qrGetLE64(slot);
    if (number == 0) continue;
    // A BLOB of its own level: one that cannot be read whole leaves nothing
    // in the table, and the field no number of the damaged file.
    int32_t outer = 0;
    if (int32_t r = context->TransactionLevel(outer)) return r;
    if (int32_t r = context->InternalStartTransaction(inSession, false, false)) return r;
    uint64_t copied = 0;
    int32_t r;
    try {
      r = into->InternalBlobCopyFrom(inSession, source_, field, number, field, copied, -1);
    } catch (...) {
      r = source_->HandleCurrentException();
    }
    if (r == 0) r = context->CommitTransaction();
    if (r == 0) {
      qrPutLE64(slot, copied);
    } else {
      int32_t level = 0;
      while (context->TransactionLevel(level) == 0 && level > outer && context->RollbackTransaction() == 0) {
      }
      fields.SetFieldNull(field, buffer_.data(), true);
      damaged = true;
    }
  }
  return 0;
}

int32_t TqrServerRecoverContainer::RecoverRecord(const uint8_t* record) {
  // On the task's thread, with the objects handed to the task.
  const SessionLockHeld inSession = qrTaskObjectsHeld();
  // The image belongs to the scan: the tables get a copy.
  std::copy(record, record + buffer_.size(), buffer_.begin());
  TqrServerTransContext* context = target_->Context();
  if (int32_t r = context->InternalStartTransaction(inSession, false, false)) return r;
  bool damaged = false;
  int32_t r = CopyBlobs(target_, damaged);
  // A record whose BLOB is lost never lands in the recovered table: it would
  // pass for whole there.
  if (r == 0 && damaged) r = qrErrRecoveryFailed;
  if (r == 0) r = target_->InternalRecordInsert(inSession, qrltNoLock, qrInsertValidate, buffer_.data());
  if (r == 0) {
    ++recovered_;
  } else {
    (void)context->RollbackTransaction();
    if ((r = context->InternalStartTransaction(inSession, false, false))) return r;
    std::copy(record, record + buffer_.size(), buffer_.begin());
    damaged = false;
    r = CopyBlobs(failedCursor_, damaged);
    if (r == 0) r = failedCursor_->InternalRecordInsert(inSession, qrltNoLock, 0, buffer_.data());
    if (r == 0) ++failed_;
  }
  if (r != 0)
    (void)context->RollbackTransaction();
  else
    r = context->CommitTransaction();
  return r;
}

int32_t TqrServerRecoverContainer::Scan() {
  TqrServerRootTable* table = source_->RootTable();
  TqrBaseRecordEngine& records = table->Harness().Records();
  TqrBaseFile* file = table->Harness().File();
  bool cancelled = false;
  const int answer = qrScanFile(file, [&](uint32_t block, const uint8_t* image) -> int {
    if (block >= total_) return 0;  // past the committed end
    ++read_;
    if (image && block > 0) {
      ++written_;
      int32_t r;
      {
        PadlockGuard g(table->EnginePadlock());
        r = records.ScanBlockImage(image, block, nullptr, &OnRecord, this, 0);
      }
      if (r != 0 && code_ != 0) return 1;
    }
    if (task_ && task_->UpdateProgress(read_, written_, 0)) {
      cancelled = true;
      return 1;
    }
    return 0;
  });
  if (cancelled) return qrErrUpdateAborted;
  if (code_ != 0) return code_;
  return answer == 1 ? qrErrRecoveryFailed : 0;
}

int32_t TqrServerRecoverContainer::Execute() {
  // On the task's thread, with the objects handed to the task.
  const SessionLockHeld inSession = qrTaskObjectsHeld();
  read_ = written_ = recovered_ = failed_ = 0;
  code_ = 0;
  qrSetThreadTimeout(86400000, true);
  TqrServerTransContext* context = target_->Context();
  int32_t result = 0;
  bool open = false;
  try {
    result = context->InternalStartTransaction(inSession, false, false);
    open = result == 0;
    if (result == 0) result = target_->AcquireTableTransLock(true, false);
    if (result == 0) result = failedCursor_->AcquireTableTransLock(true, false);
    if (result == 0) result = Scan();
    if (result == 0) {
      result = context->CommitTransaction();
      if (result == 0) open = false;
    }
  } catch (...) {
    result = target_->HandleCurrentException();
  }
  // What was stored per record stays only with the outer commit; a failed
  // or cancelled recovery leaves the two tables empty.
  if (open) {
    while (context->InTransaction()) (void)context->RollbackTransaction();
  }
  return result;
}

TqrServerRecoverTaskInfo::TqrServerRecoverTaskInfo(TqrServerRecoverContainer* container)
    : TqrServerTaskInfo(container->Session(), 3, container->Total()), container_(container) {
  container_->SetTask(this);
}

void TqrServerRecoverTaskInfo::Execute() {
  const int32_t result = container_->Execute();
  (void)UpdateProgress(container_->Read(), container_->Written(), result);
}

void TqrServerRecoverTaskInfo::DoDestroy() {
  TqrServerTaskInfo::DoDestroy();
  qrFreeAndNil(container_);
}

}  // namespace qr
