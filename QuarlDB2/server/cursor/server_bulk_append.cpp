/*
 * Fills an empty table by appending records and collecting their index keys on the side. Start
 * runs every check before it sets a member, Append stores a record and hands its reference to the
 * key builder, and Finish turns the keys into indices. The builder doubles as the sign that a run
 * is open.
 */
#include "server/cursor/server_bulk_append.h"
#include "dictionary/record_revision.h"
#include "server/cursor/server_cursor.h"
#include "storage/tables/table_indices.h"

namespace qr {

TqrServerBulkAppend::~TqrServerBulkAppend() {
  // Without a successful Start, or after Finish, there is nothing to release and the padlock is
  // not taken.
  if (!keys_ && !records_) return;
  // The builder's pages and the run's hold belong to the engine padlock's
  // structures.
  PadlockGuard g(target_.table_->EnginePadlock());
  records_.reset();
  keys_.reset();
}

bool TqrServerBulkAppend::Start() {
  TqrServerTableCursor& c = target_;
  if (c.refInt_ || c.forceImplicit_ || c.IsNested() || c.FindExtender<TqrBaseEngineExtender>()) return false;
  TqrServerRootTable& table = *c.table_;
  {
    PadlockGuard g(table.CursorPadlock());
    // Checked under the cursor padlock, which is let go before the engine padlock is taken.
    if (table.Cursors.size() != 1 || table.Cursors.front() != &c) return false;
  }
  TqrBaseTransaction* t = c.StorageTransaction();
  if (!t) return false;
  PadlockGuard g(table.EnginePadlock());
  TqrIndicesExtension* extension = table.IndicesExtension();
  TqrBaseIndicesEngine* indices = table.Indices();
  if (!extension || !indices || !table.Harness().OnlyExtension(extension)) return false;
  if (table.Harness().Records().GetRecordCount(t) != 0) return false;
  auto it = std::make_unique<TqrBlockIndexTransaction>(*t);
  qrOwned<TqrBaseBulkBuilder> keys(indices->CreateBulkBuilder(*it));
  if (!keys) return false;
  // Members are set only from here on, so a refused Start leaves the destructor nothing to do.
  transaction_ = t;
  indices_ = extension;
  indexTransaction_ = std::move(it);
  keys_ = std::move(keys);
  records_ = std::make_unique<TqrRecordAppendSession>(table.Harness().Records(), t);
  return true;
}

void TqrServerBulkAppend::ExpectRecords(int64_t count) {
  if (!keys_) return;
  PadlockGuard g(target_.table_->EnginePadlock());
  keys_->ExpectRecords(count);
}

int32_t TqrServerBulkAppend::Append(uint8_t* record) {
  TqrServerTableCursor& c = target_;
  TqrServerRootTable& table = *c.table_;
  TqrFieldsDescriptor& fields = *table.Dictionary().GetFieldsDescriptor();
  // BLOBs are claimed and the revision set before the rules run, so validation sees the record as
  // it will be stored. The engine padlock is not held during validation; it is taken again for the
  // append.
  if (c.blobHandler_->HasPendingBlobs()) {
    PadlockGuard g(table.EnginePadlock());
    if (int32_t r = c.blobHandler_->PrepareInsert(transaction_, record)) return r;
  }
  qrInitRecordRevision(fields, c.recRevField_, record);
  if (c.validations_) c.validations_->ValidateRecord(nullptr, record);
  PadlockGuard g(table.EnginePadlock());
  const int64_t refNr = table.Harness().AppendRecord(*records_, record, indices_);
  // The key is added under the same padlock hold as the append, with the reference that append
  // answered.
  return keys_->AddRecord(refNr, record, *indexTransaction_);
}

int32_t TqrServerBulkAppend::Finish() {
  PadlockGuard g(target_.table_->EnginePadlock());
  // Nothing of the run stays pinned into the index build and the commit.
  records_.reset();
  const int32_t r = keys_->Finish();
  keys_.reset();
  return r;
}

}  // namespace qr
