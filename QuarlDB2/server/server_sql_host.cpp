// The host services the SQL proxies need of the server engine beyond the
// contract (contract/sql_server_host.h), served by the table cursor and the
// database themselves: every cursor service runs in the public operation
// frame (deadline, session lock, exceptions to codes), as a contract call
// does, because the proxies call several of them per record.
//
// Reference numbers are the record engine's own, so they stay with their
// record across other records' inserts and deletes.  Temporary tables and a
// physical sort by a key that is no index are not served yet
// (`qrErrNotSupported` (12289)).
#include "contract/qrsrTimeoutHandling.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include "server/cursor/server_cursor.h"
#include "server/maintenance/server_rebuild_index.h"
#include "server/server_database.h"
#include "server/server_engine.h"
#include "server/server_folder.h"
#include "storage/block_cache.h"
#include <cstdint>
#include <string>
#include <vector>

namespace qr {
namespace {

// The storage refusals of a number that names no record of the table.
bool NamesNoRecord(int32_t code) {
  return code == qrErrRecordDeleted || code == qrErrInvalidRecordReference || code == qrErrInvalidBlockNumber;
}

}  // namespace

// --- cursor ------------------------------------------------------------------------------------------------

int32_t TqrServerTableCursor::HostGetRefNr(uint64_t& refNr) {
  refNr = 0;
  return WrapCall(false, [&](const SessionLockHeld& inSession) -> int32_t {
    PadlockGuard g(table_->EnginePadlock());
    if (path_->IsOnKey() && path_->RefNr > 0) refNr = static_cast<uint64_t>(path_->RefNr);
    return 0;
  });
}

int32_t TqrServerTableCursor::HostGotoRefNr(uint64_t refNr) {
  return WrapCall(false, [&](const SessionLockHeld& inSession) -> int32_t {
    if (refNr == 0 || refNr > static_cast<uint64_t>(INT64_MAX)) return qrErrRecordNotFound;
    if (int32_t r = AcquireTableTransLock(false, false)) return r;
    int32_t r = 0;
    try {
      PadlockGuard g(table_->EnginePadlock());
      try {
        Data().Records().ReadRecord(StorageTransaction(), oldRecord_.data(), static_cast<int64_t>(refNr));
      } catch (const EqrBaseException& e) {
        if (!NamesNoRecord(e.ErrorCode)) throw;
        r = qrErrRecordNotFound;
      }
      // A record outside the range or the filters is none of this cursor's.
      if (r == 0 && RecordRangeCheck(oldRecord_.data(), static_cast<int64_t>(refNr)) != 0) r = qrErrRecordNotFound;
      if (r == 0) SetPathToRecord(oldRecord_.data(), static_cast<int64_t>(refNr));
    } catch (...) {
      r = HandleCurrentException();
    }
    ReleaseTableTransLock();
    return r;
  });
}

int32_t TqrServerTableCursor::HostGetRecordByID(TqrLockType lockType, uint64_t refNr, uint8_t* record) {
  if (int32_t r = HostGotoRefNr(refNr)) return r;
  return RecordGet(lockType, record);
}

int32_t TqrServerTableCursor::HostIterateRecords(bool backward, uint8_t* record,
                                                 const TqrSqlRecordVisitor& visitor) {
  // One pointer captured: the frame's std::function keeps it in its own
  // storage, so a seek per outer row of a join allocates nothing here.
  struct Walk {
    TqrServerTableCursor* Cursor;
    bool Backward;
    uint8_t* Record;
    const TqrSqlRecordVisitor* Visitor;
  } walk{this, backward, record, &visitor};
  return WrapCall(false, [w = &walk](const SessionLockHeld& inSession) -> int32_t {
    TqrServerTableCursor& c = *w->Cursor;
    if (w->Backward)
      c.InternalSetToEnd(inSession);
    else
      c.InternalSetToBegin(inSession);
    // Each step takes the table's commit gate for itself.  The visitor runs
    // SQL work of its own (a nested range reads another table): a gate held
    // across it would take two tables' gates in the order of the nesting,
    // not of their addresses, and keep commits out meanwhile.
    for (;;) {
      const int32_t r = c.GetNextOrPrior(qrltNoLock, w->Record, !w->Backward);
      if (r == qrErrEndOfTable || r == qrErrBeginningOfTable) return 0;
      if (r != 0) return r;
      if (!(*w->Visitor)(static_cast<uint64_t>(c.path_->RefNr))) return 0;
    }
  });
}

int32_t TqrServerTableCursor::HostBlobGetLink(int32_t fieldNumber, uint64_t blobNumber, bool& isLink,
                                              std::string& tableName, uint64_t& targetNumber) {
  isLink = false;
  tableName.clear();
  targetNumber = 0;
  return WrapCall(false, [&](const SessionLockHeld& inSession) -> int32_t {
    isLink = GetBlobLinkInfo(fieldNumber, blobNumber, tableName, targetNumber);
    return 0;
  });
}

int32_t TqrServerTableCursor::HostBlobCreateLink(int32_t fieldNumber, std::string_view tableName,
                                                 uint64_t targetNumber, uint64_t& blobNumber) {
  blobNumber = 0;
  return WrapCall(true, [&](const SessionLockHeld& inSession) -> int32_t {
    // A link to a table or BLOB that is not there would read as nothing
    // later: the target is checked now.
    TqrServerTableCursor* target = nullptr;
    if (int32_t r = qrOpenTableCursor(Database(), std::string(tableName), "", omReadOnly, smShared, GetTimeout(),
                                      true, target))
      return r;
    // BLOB numbers are the table's, whichever field holds them.
    std::vector<int32_t> blobFields;
    int32_t r = target->GetDictionary()->GetFieldsDescriptor()->GetBlobFields(&blobFields) && !blobFields.empty()
                    ? 0
                    : qrErrInvalidBlobHandle;
    int64_t length = 0;
    if (r == 0) r = target->InternalBlobGetLength(inSession, blobFields.front(), targetNumber, length, false);
    TqrAbstractServerObject::SafeFree(target);
    if (r != 0) return r;
    // A link is stored in a transaction; outside one the call makes its own.
    const bool own = !context_->InTransaction();
    if (own && (r = context_->InternalStartTransaction(inSession, false, false))) return r;
    r = BlobCreateLink(fieldNumber, tableName, targetNumber, blobNumber);
    if (own) {
      const int32_t end = r == 0 ? context_->CommitTransaction() : context_->RollbackTransaction();
      if (r == 0) r = end;
      if (r != 0) blobNumber = 0;
    }
    return r;
  });
}

void TqrServerTableCursor::HostSetReleaseHook(TqrSqlReleaseHook hook, void* data) {
  releaseHook_ = hook;
  releaseHookData_ = hook ? data : nullptr;
}

bool TqrServerTableCursor::HostRefillable() {
  if (!table_->IsTemporary() || IsNested()) return false;
  {
    PadlockGuard g(table_->CursorPadlock());
    if (standbySpoilt_ || table_->Cursors.size() != 1 || table_->Cursors.front() != this) return false;
  }
  try {
    PadlockGuard g(table_->EnginePadlock());
    // Blocks given back go on the file's free list and come out again last
    // first: from one block only, new records still get ascending numbers.
    return Data().CanEmptyRecords() && Data().Records().InOneBlockAtMost(StorageTransaction());
  } catch (...) {
    (void)qrConvertException();
    return false;
  }
}

int32_t TqrServerTableCursor::HostAddIndex(const TqrIndexDescriptor& descriptor, bool primary) {
  return WrapCall(false, [&](const SessionLockHeld& inSession) -> int32_t { return AddIndex(descriptor, primary); });
}

int32_t TqrServerTableCursor::HostDropIndex(int32_t indexNumber) {
  return WrapCall(false, [&](const SessionLockHeld& inSession) -> int32_t { return DropIndex({}, indexNumber); });
}

int32_t TqrServerTableCursor::HostSortRecords(TqrBaseKeyDescriptor& key) {
  return WrapCall(false, [&](const SessionLockHeld& inSession) -> int32_t {
    // The key as the index the merge sort orders by; its field numbers are
    // the table's.
    qrOwned<TqrIndexDescriptor> index = qrInstantiate<TqrIndexDescriptor>(TqrIndexDescriptor::StaticClass());
    index->CreateStandalone(0, &key.ClassType(), 0, "SortKey");
    index->GetKeyDescriptor()->Assign(key);
    return SortRecords(*index);
  });
}

int32_t TqrServerTableCursor::HostRebuildIndexTask(int32_t indexNumber, TqrAbstractTaskInfo*& task) {
  task = nullptr;
  int32_t r = WrapCall(false, [&](const SessionLockHeld& inSession) -> int32_t {
    TqrBaseIndicesEngine* indices = DataIndices();
    return indices && indexNumber >= 0 && indexNumber < indices->GetIndexCount() ? 0 : qrErrNoSuchIndex;
  });
  if (r != 0) return r;
  // Started outside the operation frame: the task's thread uses this
  // cursor through that frame itself.
  auto* rebuild = qr::create<TqrBaseServerRebuildIndexTaskInfo>(this, indexNumber);
  rebuild->Start();
  task = rebuild;
  return 0;
}

// --- database ----------------------------------------------------------------------------------------------

int32_t TqrServerDatabase::HostCreateTemporary(TqrDataDictionary& dictionary, uint32_t timeout,
                                               TqrAbstractCursor*& cursor) {
  cursor = nullptr;
  TqrServerTableCursor* made = nullptr;
  const int32_t r = TqrServerTableCursor::CreateTemporary(this, timeout, dictionary, made);
  cursor = made;
  return r;
}

TqrPadlock& TqrServerDatabase::HostFolderPadlock() { return folder_->SqlPadlock(); }

uint32_t TqrServerDatabase::HostGetLastAutoInc() { return folder_->SqlLastAutoInc().load(); }

void TqrServerDatabase::HostSetLastAutoInc(uint32_t value) { folder_->SqlLastAutoInc().store(value); }

bool TqrServerDatabase::HostInSnapshotTransaction() {
  auto* context = dynamic_cast<TqrServerTransContext*>(GetTransContext());
  TqrServerTransaction* t = context ? context->Transaction() : nullptr;
  return t && t->IsSnapshot();
}

int32_t TqrServerDatabase::HostTransactionStart(bool failSafe, bool snapshot, bool implicit,
                                                std::span<TqrAbstractCursor* const> cursors) {
  auto* context = dynamic_cast<TqrServerTransContext*>(GetTransContext());
  if (!context) return qrErrInvalidHandle;
  const bool outermost = !context->InTransaction();
  const int32_t r = cursors.empty() ? TransactionStart(failSafe, snapshot)
                                    : TransactionStartWith(failSafe, snapshot, cursors);
  if (r == 0 && outermost) implicitTransaction_ = implicit ? context->TransactionNumber() : 0;
  return r;
}

TqrAbstractCursor* TqrServerDatabase::HostContractCursor(TqrServerBaseCursor* cursor) { return cursor; }

bool TqrServerDatabase::HostImplicitTransaction() {
  auto* context = dynamic_cast<TqrServerTransContext*>(GetTransContext());
  return context && implicitTransaction_ != 0 && context->TransactionNumber() == implicitTransaction_;
}

int32_t TqrServerDatabase::HostWalkDictionaries(const TqrSqlDictionaryVisitor& visitor) {
  TqrStrings names;
  if (int32_t r = TableGetList(names)) return r;
  for (const std::string& name : names) {
    qrOwned<TqrDataDictionary> dictionary(qrNewDataDictionary());
    // A table that went since the list was read, or that a password
    // guards, has no dictionary to show; anything else is a failure.
    const int32_t r = TableGetDictionary(name, "", dictionary.get());
    if (r == qrErrNoSuchTable || r == qrErrInvalidPassword) continue;
    if (r != 0) return r;
    if (!visitor(name, *dictionary)) break;
  }
  return 0;
}

uint32_t TqrServerDatabase::HostGetSqlDefaultLocale() {
  return qrEffectiveSqlDefaultLocale(*this);
}

int32_t TqrServerDatabase::HostGetClientVersion() { return Session()->GetClientVersion(); }

std::string TqrServerDatabase::HostTableExtension() { return folder_->Engine()->GetTableExtension(); }

uint64_t TqrServerDatabase::HostFreeScratchMemory() {
  TqrBufferManager* buffers = folder_->Engine()->GetBufferManager();
  return buffers ? buffers->GetAvailableMemory() : 0;
}

}  // namespace qr
