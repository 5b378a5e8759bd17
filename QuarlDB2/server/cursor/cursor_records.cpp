// The table cursor's record path: construction and destruction, the table
// transaction lock, the write protocol with implicit transactions, record
// insert, modify and delete, single-record reads with record locks,
// auto-increment and BLOBs.
#include "contract/qrsrTimeoutHandling.h"
#include "dictionary/record_revision.h"
#include "dictionary/table_names.h"
#include "foundation/format.h"
#include "foundation/little_endian.h"
#include "foundation/lock_order.h"
#include "foundation/qrllErrors.h"
#include "foundation/sync_point.h"
#include "server/cursor/copy_spread.h"
#include "server/cursor/cursor_scopes.h"
#include "server/cursor/server_blob_links.h"
#include "server/cursor/server_cursor.h"
#include "server/lock_waits.h"
#include "server/server_folder.h"
#include "server/server_session.h"
#include <algorithm>
#include <functional>
#include <optional>
#include <utility>

namespace qr {
namespace {

// The pseudo reference's high half: no stored record has it.
constexpr uint64_t kPseudoHigh = 2147483647;

std::atomic<uint32_t> gCursorIdentity{0};

bool LockConflict(TqrLockResult r) { return r >= lrConflictUnknown && r <= lrConflictTransaction; }

}  // namespace

// --- life ----------------------------------------------------------------------------------------------

TqrServerTableCursor::TqrServerTableCursor(TqrServerDatabase* database, bool blobCaching, TqrShareMode shareMode,
                                           TqrOpenMode openMode, uint32_t timeout, TqrServerRootTable* table,
                                           const std::string& nestedPath)
    : TqrServerBaseCursor(database, openMode, timeout), table_(table), data_(&table->Harness()),
      nestedPath_(nestedPath), shareMode_(shareMode), blobCaching_(blobCaching) {
  if (!nestedPath_.empty()) {
    data_ = table->Harness().FindNested(nestedPath_);
    if (!data_) throw EqrServerException(qrErrNoSuchTable);
  }
  pseudoRef_ = kPseudoHigh << 32 | (gCursorIdentity.fetch_add(1) + 1);
  shareHolder_ = {this, pseudoRef_};
}

TqrBaseIndicesEngine* TqrServerTableCursor::DataIndices() const {
  if (!IsNested()) return table_->Indices();
  TqrIndicesExtension* e = DataIndicesExtension();
  return e && e->Indices().GetIndexCount() > 0 ? &e->Indices() : nullptr;
}

TqrIndicesExtension* TqrServerTableCursor::DataIndicesExtension() const {
  if (!IsNested()) return table_->IndicesExtension();
  return data_->FindExtension<TqrIndicesExtension>();
}

IqrLockSession* TqrServerTableCursor::GetLockSession() const {
  // Asked at every lock request; the cursor's session never changes, and the
  // cross-cast costs more than the rest of an uncontended request.
  IqrLockSession* s = lockSession_.load(std::memory_order_relaxed);
  if (!s) {
    s = dynamic_cast<IqrLockSession*>(Database()->GetSession());
    lockSession_.store(s, std::memory_order_relaxed);
  }
  return s;
}

void TqrServerTableCursor::DoAfterConstruction() {
  TqrServerDataDict& dictionary = Data().Dictionary();
  TqrFieldsDescriptor& fields = *dictionary.GetFieldsDescriptor();
  oldRecord_.assign(Data().Records().GetRecordLength(), 0);
  if (!fields.FindAutoIncField(autoIncField_)) autoIncField_ = -1;
  recRevField_ = qrRecordRevisionField(fields);
  blobHandler_ = qrCreateBlobHandler(Data().Blobs(), fields, blobCaching_);
  recordBlobs_ = !blobHandler_->Is<TqrNullBlobHandler>();
  // A read-only cursor makes no BLOBs; the tasks' cursors that read in a
  // borrowed context are such, so only the context's own thread calls here.
  if (!readOnly_ && context_ && blobHandler_->FollowsTransactionLevels()) {
    context_->FollowLevels(this);
    followsLevels_ = true;
  }
  if (int32_t r = InternalSwitchToIndex(qrObjectBeingMade(*this), {}, 0, false)) throw EqrServerException(r);
  {
    PadlockGuard g(table_->CursorPadlock());
    table_->Cursors.push_back(this);
    inTableList_ = true;
  }
  TqrServerBaseCursor::DoAfterConstruction();
  const bool forced = forceImplicit_;
  refInt_.reset(TqrBaseRefIntegrityEngine::CreateForTable(dictionary, this));
  implicitForcedByRefs_ = refInt_ && !forced;
  insertTakesBack_ = implicitForcedByRefs_ && !refInt_->InsertChangesRows();
}

void TqrServerTableCursor::ForceImplicitTransactions() {
  TqrServerBaseCursor::ForceImplicitTransactions();
  insertTakesBack_ = implicitForcedByRefs_ = false;
}

void TqrServerTableCursor::SetIndex(TqrStaticKeyBstarTreeIndexEngine* index) {
  FreeKeyBuffers();
  index_ = index;
  NoteIndexOrder();
  qrOwned<TqrStaticKeyBstarTreeIndexPath> path(index ? index->CreateIndexPath()
                                                     : qrOwned<TqrStaticKeyBstarTreeIndexPath>(
                                                           qr::create<TqrStaticKeyBstarTreeIndexPath>()));
  if (!index) path->Create(nullptr);
  path->SetToBof();
  sparePath_.reset();
  path_ = std::move(path);
  if (index) {
    TqrBaseKeyEngine& keys = index->KeyEngine();
    searchKey_ = keys.NewKey();
    start_.Key = keys.NewKey();
    end_.Key = keys.NewKey();
  }
  start_.Present = end_.Present = false;
}

void TqrServerTableCursor::FreeKeyBuffers() {
  if (index_) {
    TqrBaseKeyEngine& keys = index_->KeyEngine();
    keys.FreeKey(searchKey_);
    keys.FreeKey(start_.Key);
    keys.FreeKey(end_.Key);
  }
  searchKey_ = start_.Key = end_.Key = nullptr;
}

void TqrServerTableCursor::InternalSetToBegin(const SessionLockHeld& inSession) {
  if (path_) path_->SetToBof();
}

void TqrServerTableCursor::InternalSetToEnd(const SessionLockHeld& inSession) {
  if (path_) path_->SetToEof();
}

TqrBaseTransaction* TqrServerTableCursor::StorageTransaction() const { return CurrentTransaction(); }

int32_t TqrServerTableCursor::Notify(uint8_t action, bool before, TqrNotifyArgs args) {
  if (refInt_)
    if (int32_t r = refInt_->Notify(action, before, args)) return r;
  return NotifyExtenders(action, before, args);
}

void TqrServerTableCursor::DoDestroy() {
  StopCountTask();
  if (table_ && blobHandler_ && blobHandler_->NeedsClosing()) SettleBlobEdits();
  if (followsLevels_) {
    context_->UnfollowLevels(this);
    followsLevels_ = false;
  }
  qrFreeAndNil(refInt_);
  if (table_) {
    Locks().ReleaseAllLocks(this);
    for (; readPortal_ > 0; --readPortal_) table_->LeaveCommitGate();
  }
  TqrServerBaseCursor::DoDestroy();
  if (table_) {
    PadlockGuard g(table_->EnginePadlock());
    FreeKeyBuffers();
    sparePath_.reset();
    path_.reset();
    blobHandler_.reset();
  }
  if (table_ && inTableList_) {
    PadlockGuard g(table_->CursorPadlock());
    auto& list = table_->Cursors;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    inTableList_ = false;
  }
  if (table_) {
    TqrServerFolder* folder = Database()->Folder();
    TqrServerRootTable* t = table_;
    table_ = nullptr;
    qrReleaseRootTable(*folder, t);
  }
}

void TqrServerTableCursor::TransactionLevelsEnded(size_t remaining, bool committed) {
  if (!table_ || !blobHandler_) return;
  PadlockGuard g(table_->EnginePadlock());
  blobHandler_->TransactionLevelsEnded(remaining, committed);
}

void TqrServerTableCursor::SettleBlobEdits() {
  // BLOBs of edits never stored go now, in a level of their own, so an
  // abandoned edit leaves nothing in the table.
  OwnLevel level(context_);
  try {
    int32_t r = context_ ? level.Start(qrObjectGoing(*this)) : qrErrNoTransaction;
    if (r == 0) r = AcquireTableTransLock(true, false);
    if (r == 0) {
      PadlockGuard g(table_->EnginePadlock());
      r = blobHandler_->CursorClosing(StorageTransaction());
    }
    if (r == 0) (void)level.Commit();
  } catch (...) {
    (void)HandleCurrentException();
  }
}

namespace {

// A transaction refused for a cycle of waits gives all its links back: the
// cycle may run through a link any of its levels holds.
void MarkOutermostDeadlocked(TqrServerTransaction* t) {
  TqrBaseTransactionLevel* level = t->InnermostLevel();
  while (level && level->Previous) level = level->Previous;
  if (level) level->MarkDeadlocked();
}

}  // namespace

// --- table transaction lock ----------------------------------------------------------------------------

TqrTableLink* TqrServerTableCursor::FindLink() const {
  TqrServerTransaction* t = CurrentTransaction();
  if (!t) return nullptr;
  const uint64_t stamp = t->LinksStamp();
  if (linkCache_.Transaction == t && linkCache_.Stamp == stamp) return linkCache_.Link;
  PadlockGuard g(table_->LockPadlock());
  TqrTableLink* found = nullptr;
  for (TqrTableLink* link : t->Links())
    if (link->Table == table_ && link->State == TqrTableLink::Granted) found = link;
  linkCache_ = {t, stamp, found};
  return found;
}

inline bool TqrServerTableCursor::HoldsTableForWrites() const {
  // The transaction's state is the caller's to check (every write checks it
  // first); a snapshot writes only unnamed temporary tables.
  const TqrServerTransaction* t = CurrentTransaction();
  if (!t || linkCache_.Transaction != t || !linkCache_.Link || linkCache_.Stamp != t->LinksStamp()) return false;
  if (t->IsSnapshot() && table_->Scope() != tsTempUnnamed) return false;
  return linkCache_.Link->Exclusive;
}

int32_t TqrServerTableCursor::TransactionLockError(TqrTableLink* link, bool exclusive, bool upgrade) {
  TqrLockFailureReason& reason = FailureReason();
  reason.Clear();
  const char* request = exclusive ? "exclusive" : "shared";
  const char* how = upgrade ? " upgrade " : " ";
  std::string line;
  if (link->ConflictKnown) {
    line = Format("The requested %s transaction lock%sfor table \"%s\" could not be granted due to ",
                  {std::string(request), std::string(how), TableName()});
    const std::string conflict = link->ConflictExclusive ? "exclusive" : "shared";
    line += link->ConflictMultiple ? Format("multiple conflicting %s locks.", {conflict})
                                   : Format("a conflicting %s transaction lock.", {conflict});
  } else {
    line = Format("The requested %s transaction lock%sfor table \"%s\" could not be granted.",
                  {std::string(request), std::string(how), TableName()});
  }
  line += qrErrorDetail("LockError.Type", "transaction");
  line += qrErrorDetail("LockError.RequestExclusive", exclusive ? "1" : "0");
  if (link->ConflictKnown) {
    line += qrErrorDetail("LockError.ConflictExclusive", link->ConflictExclusive ? "1" : "0");
    line += qrErrorDetail("LockError.ConflictMultiple", link->ConflictMultiple ? "1" : "0");
  }
  reason.Add(line);
  reason.Add("");
  if (link->ConflictKnown && link->ConflictSameSession) {
    reason.Add(qrErrorDetail("LockError.SameSession", "1"));
    reason.SameSession = true;
  } else if (!link->ConflictKnown || !link->ConflictSessionKnown) {
    reason.Add("The conflict occured with an unknown session." + qrErrorDetail("LockError.UnknownSession", "1"));
  } else {
    reason.Add(link->ConflictMultiple ? "One of the conflicting Sessions is:"
                                      : "The conflict occured with the following session:");
    for (const std::string& s : link->ConflictSession) reason.Add(s);
  }
  return ReturnLockError(qrErrLockTimeout);
}

int32_t TqrServerTableCursor::AcquireTableTransLock(bool exclusive, bool noWait) {
  try {
    TqrServerTransaction* t = CurrentTransaction();
    if (!t) {
      if (exclusive) return qrErrNoTransaction;
      if (shareMode_ != smExclusive) {
        // Outside transactions readers keep an exclusive commit from
        // writing the table under them.
        table_->EnterCommitGate();
        ++readPortal_;
      }
      return 0;
    }
    if (int32_t e = t->GetStateError()) return e;
    // A table no other transaction can see is written in a snapshot as well.
    if (exclusive && t->IsSnapshot() && table_->Scope() != tsTempUnnamed) return qrErrTableReadOnly;
    TqrTableLink* old = FindLink();
    if (old && (!exclusive || old->Exclusive)) return 0;
    TqrTableLink* link;
    if (old) {
      if (old->Snapshot) return qrErrTableReadOnly;
      PadlockGuard g(table_->LockPadlock());
      const auto& granted = table_->Granted();
      if (granted.size() == 1 && granted.front() == old && old->Level == t->Innermost()) {
        old->Exclusive = true;
        return 0;
      }
      if (TqrTableLink* pending = table_->Pending(); pending && pending->Level->Transaction != t) {
        // Two transactions upgrading on one table would wait for each other.
        old->Level->MarkDeadlocked();
        return EqrBaseException::ReturnPendingError(qrErrDeadlock, "");
      }
      link = TqrTableLink::Request(t, table_, true, old);
    } else {
      link = TqrTableLink::Request(t, table_, exclusive);
    }
    int32_t r = 0;
    {
      PadlockGuard g(table_->LockPadlock());
      if (link->State != TqrTableLink::Granted) r = qrErrLockTimeout;
    }
    if (r && !noWait) {
      TqrLockWait wait(t, table_, exclusive ? TqrLockWaitKind::ExclusiveLink : TqrLockWaitKind::SharedLink);
      if (wait.Deadlocked()) {
        // Waiting would close a cycle of transactions each waiting for the
        // next: this one gives way, whole.
        PadlockGuard g(table_->LockPadlock());
        if (link->State != TqrTableLink::Granted) {
          qr::free(link);
          MarkOutermostDeadlocked(t);
          return EqrBaseException::ReturnPendingError(qrErrDeadlock, "");
        }
        r = 0;
      } else {
        // The wait reads the state under the padlock and does not wait for a
        // request that has already failed.
        r = link->WaitForGrant();
      }
    }
    if (r) {
      PadlockGuard g(table_->LockPadlock());
      // A grant given between the wait's end and here still counts.
      if (link->State == TqrTableLink::Granted) {
        r = 0;
      } else {
        // Until it is freed, other sessions' releases retry the link and
        // rewrite its conflict fields: read them and free it under the padlock.
        r = TransactionLockError(link, exclusive, old != nullptr);
        qr::free(link);
        return r;
      }
    }
    link->FailureReason.clear();
    return 0;
  } catch (...) {
    return HandleCurrentException();
  }
}

int32_t TqrServerTableCursor::RefuseWaitAgainstPendingUpgrade() {
  TqrServerTransaction* t = CurrentTransaction();
  if (!t) return 0;
  TqrTableLink* own = FindLink();
  if (!own || own->Exclusive || own->Snapshot) return 0;
  PadlockGuard g(table_->LockPadlock());
  TqrTableLink* pending = table_->Pending();
  if (!pending || pending->Level->Transaction == t) return 0;
  // This change would upgrade the link too and be refused then; refused now
  // it never waits for a record held by the pending upgrade's transaction.
  own->Level->MarkDeadlocked();
  return EqrBaseException::ReturnPendingError(qrErrDeadlock, "");
}

int32_t TqrServerTableCursor::LockRecordToChange(RecordLockHold& lock, int32_t refusal) {
  if (int32_t e = RefuseWaitAgainstPendingUpgrade()) return e;
  TqrServerTransaction* t = CurrentTransaction();
  TqrTableLink* own = t ? FindLink() : nullptr;
  // Only a shared link can be what an upgrade here waits for: without one
  // the record's wait closes no cycle this side can see.
  std::optional<TqrLockWait> wait;
  if (own && !own->Exclusive && !own->Snapshot) {
    wait.emplace(t, table_, TqrLockWaitKind::Record);
    if (wait->Deadlocked()) {
      MarkOutermostDeadlocked(t);
      return EqrBaseException::ReturnPendingError(qrErrDeadlock, "");
    }
  }
  if (!qrLockGranted(lock.Acquire(false))) return ReturnLockError(refusal);
  return 0;
}

void TqrServerTableCursor::ReleaseTableTransLock() {
  if (readPortal_ > 0) {
    --readPortal_;
    table_->LeaveCommitGate();
  }
}

// --- write protocol ------------------------------------------------------------------------------------

int32_t TqrServerTableCursor::ShareCheck(ShareGrant& granted) {
  granted = {};
  if (shareMode_ == smExclusive) return 0;
  granted.Result = Locks().AcquireShareCheck(CurrentTransaction(), shareHolder_, granted.Fast, &FailureReason());
  if (LockConflict(granted.Result)) return ReturnLockError(qrErrFileLocked);
  FailureReason().Clear();
  return 0;
}

void TqrServerTableCursor::ReleaseShareCheck(const ShareGrant& granted) {
  Locks().ReleaseShareCheck(shareHolder_, granted.Result, granted.Fast);
}

int32_t TqrServerTableCursor::StartOwnWriteLevel(const SessionLockHeld& inSession, OwnLevel& level) {
  const int32_t r = level.Start(inSession);
  return r == 0 ? AcquireTableTransLock(true, false) : r;
}

int32_t TqrServerTableCursor::RunWrite(const SessionLockHeld& inSession,
                                       const std::function<int32_t(TqrBaseTransaction*)>& operation) {
  if (readOnly_) return readOnlyCode_;
  if (int32_t e = CheckTransactionState()) return e;
  ShareGrant granted;
  if (int32_t e = ShareCheck(granted)) return e;
  int32_t r;
  {
    OwnLevel level(context_);
    try {
      r = StartOwnWriteLevel(inSession, level);
      if (r == 0) {
        PadlockGuard g(table_->EnginePadlock());
        r = operation(StorageTransaction());
      }
      if (r == 0) r = level.Commit();
    } catch (...) {
      r = HandleCurrentException();
    }
  }
  ReleaseShareCheck(granted);
  return r;
}

// --- path helpers ---------------------------------------------------------------------------------------

int32_t TqrServerTableCursor::MakeKey(const uint8_t* keyOrRecord, bool isKey, uint8_t* key, int64_t refNr) {
  if (!keyOrRecord) return qrErrInvalidParameter;
  TqrBaseKeyEngine& keys = index_->KeyEngine();
  if (isKey) {
    keys.CopyKey(keyOrRecord, key);
    return 0;
  }
  return keys.BuildKey(keyOrRecord, key, true, refNr);
}

int TqrServerTableCursor::CheckRange(const uint8_t* key) const {
  if (!index_) return 0;
  TqrBaseKeyEngine& keys = index_->KeyEngine();
  if (start_.Present) {
    const int c = keys.CompareKeys(start_.Key, key, start_.FieldCount, start_.PartialLength);
    if (c > 0 || (c == 0 && start_.Exclusive)) return -1;
  }
  if (end_.Present) {
    const int c = keys.CompareKeys(end_.Key, key, end_.FieldCount, end_.PartialLength);
    if (c < 0 || (c == 0 && end_.Exclusive)) return 1;
  }
  return 0;
}

void TqrServerTableCursor::ApplyRangeToPath() {
  if (!start_.Present && !end_.Present) return;
  PadlockGuard g(table_->EnginePadlock());
  if (!index_ || !path_->KeyValid || !(path_->IsOnKey() || path_->IsOnCrack())) return;
  const int c = CheckRange(path_->Key);
  if (c < 0) path_->SetToBof();
  if (c > 0) path_->SetToEof();
}

void TqrServerTableCursor::SetPathToRecord(const uint8_t* record, int64_t refNr) {
  if (index_) {
    path_->SetToRecord(record, refNr);
  } else {
    path_->Clear();
    path_->RefNr = refNr;
    path_->Position = TqrIndexPathPosition::ippOnKey;
  }
}

void TqrServerTableCursor::SetPathToInserted(const uint8_t* record, int64_t refNr) {
  // The insert built the record's key for every index a moment ago, under
  // the same hold of the engine padlock: the path takes that one.
  if (index_)
    if (const TqrBaseIndicesEngine* indices = DataIndices())
      if (const uint8_t* key = indices->InsertedKey(index_, refNr)) {
        path_->SetToEntry(key, refNr);
        return;
      }
  SetPathToRecord(record, refNr);
}

void TqrServerTableCursor::PrepareSparePath() {
  qrAssertHeld(table_->EnginePadlock());
  if (sparePath_ && sparePath_->IndexEngine == path_->IndexEngine) return;
  sparePath_.reset();
  qrOwned<TqrStaticKeyBstarTreeIndexPath> spare(qr::create<TqrStaticKeyBstarTreeIndexPath>());
  spare->Create(index_);
  sparePath_ = std::move(spare);
}

int32_t TqrServerTableCursor::RepositionPath(TqrBaseTransaction* t) {
  if (index_ && path_->KeyValid) index_->RefreshPath(t, *path_);
  return path_->CheckPosition();
}

int32_t TqrServerTableCursor::RecordRangeCheck(const uint8_t* record, int64_t refNr) {
  PadlockGuard g(table_->EnginePadlock());
  if (index_) {
    const int32_t built = index_->KeyEngine().BuildKey(record, searchKey_, true, refNr);
    if (built == qrKeyNoEntry) return qrErrRecordLockFailed;
    if (built != qrKeyBuilt) return built;
    if (CheckRange(searchKey_) != 0) return qrErrRecordLockFailed;
    if (KeyFilterActive() && !keyFilter_->MatchRecord(searchKey_)) return qrErrRecordLockFailed;
  }
  if (FilterActive() && !filter_->MatchRecord(record)) return qrErrRecordLockFailed;
  return 0;
}

// --- insert ----------------------------------------------------------------------------------------------

int32_t TqrServerTableCursor::InternalRecordInsert(const SessionLockHeld& inSession, TqrLockType lockType,
                                                   uint8_t options, uint8_t* record) {
  if (readOnly_) return readOnlyCode_;
  if (int32_t e = CheckTransactionState()) return e;
  if (!record) return qrErrInvalidParameter;
  ShareGrant shareLock;
  if (int32_t e = ShareCheck(shareLock)) return e;
  TqrFieldsDescriptor& fields = *Data().Dictionary().GetFieldsDescriptor();
  const bool takeBack = insertTakesBack_ && context_->InTransaction() && !blobHandler_->HasPendingBlobs();
  const bool implicit =
      (forceImplicit_ && !takeBack) || !context_->InTransaction() || blobHandler_->NeedsImplicitTransaction();
  OwnLevel level(context_);
  bool autoFilled = false;
  uint32_t autoValue = 0;
  bool moved = false;
  // PrepareInsert ran inside a level of its own, which a failure rolls back.
  bool blobsPrepared = false;
  int32_t r = 0;
  try {
    if (implicit) r = level.Start(inSession);
    // The state was checked on entry; a level started since is a level of a
    // transaction that passed that check or a new one, whose links the cache
    // does not hold.
    if (r == 0 && !HoldsTableForWrites()) r = AcquireTableTransLock(true, false);
    TqrBaseTransaction* t = StorageTransaction();
    if (r == 0 && (options & qrInsertSetDefault) && defaults_) defaults_->ApplyInsertDefaults(record);
    if (r == 0 && autoIncField_ >= 0 && (options & qrInsertSetAutoInc) && Data().AutoInc()) {
      const uint8_t* given = fields.IsFieldNull(autoIncField_, record) ? nullptr
                                                                       : fields.GetFieldPointer(autoIncField_, record);
      if (!given || qrGetLE32(given) == 0) {
        PadlockGuard g(table_->EnginePadlock());
        autoValue = Data().AutoInc()->NextValue(t);
        fields.SetFieldNull(autoIncField_, record, false);
        qrPutLE32(fields.GetFieldPointer(autoIncField_, record), autoValue);
        autoFilled = true;
      }
    }
    if (r == 0 && recordBlobs_) {
      PadlockGuard g(table_->EnginePadlock());
      r = blobHandler_->CheckRecordBlobs(nullptr, record);
      if (r == 0 && blobHandler_->HasPendingBlobs()) {
        blobsPrepared = level.Open();
        r = blobHandler_->PrepareInsert(t, record);
      }
    }
    // Without references or extenders nobody hears the notices: their
    // arguments are not even built.
    if (r == 0 && (refInt_ || MayHaveExtenders())) {
      TqrNotifyArg args[] = {static_cast<int32_t>(lockType), static_cast<const void*>(record), int64_t{0}};
      r = Notify(qreaRecordInsert, true, args);
    }
    if (r == 0) qrInitRecordRevision(fields, recRevField_, record);
    if (r == 0 && (options & qrInsertValidate) && validations_) validations_->ValidateRecord(nullptr, record);
    if (r == 0 && lockType != qrltNoLock) r = RecordRangeCheck(record, 0);
    int64_t refNr = 0;
    if (r == 0) {
      PadlockGuard g(table_->EnginePadlock());
      PrepareSparePath();
      try {
        refNr = Data().InsertRecord(t, record);
      } catch (...) {
        // The record and its keys are taken back already; a counter value
        // taken inside a running transaction is given back too.
        if (!level.Open() && autoFilled) Data().AutoInc()->SetValue(t, autoValue - 1);
        throw;
      }
      // The old place stays whole in the spare until the insert succeeded.
      std::swap(path_, sparePath_);
      moved = true;
      SetPathToInserted(record, refNr);
    }
    if (r == 0 && lockType != qrltNoLock) {
      const TqrLockResult lr = Locks().AcquireRecordLock(CurrentTransaction(), this,
                                                                 static_cast<uint64_t>(refNr), true, &FailureReason());
      if (!qrLockGranted(lr)) {
        r = ReturnLockError(qrErrRecordLockFailed);
        (void)context_->MarkTransactionCorrupted();
      }
    }
    if (r == 0 && (refInt_ || MayHaveExtenders())) {
      TqrNotifyArg args[] = {static_cast<int32_t>(lockType), static_cast<const void*>(record), refNr};
      int32_t refused = 0;
      if (refInt_ && !level.Open() && takeBack) {
        try {
          refused = refInt_->Notify(qreaRecordInsert, false, args);
        } catch (...) {
          refused = HandleCurrentException();
        }
      }
      if (refused != 0) {
        r = refused;
        TakeBackInsert(refNr, lockType != qrltNoLock, autoFilled ? autoValue : 0);
      } else {
        r = refInt_ && !level.Open() && takeBack ? NotifyExtenders(qreaRecordInsert, false, args)
                                                 : Notify(qreaRecordInsert, false, args);
        if (r != 0) (void)context_->MarkTransactionCorrupted();
      }
    }
    if (r == 0 && level.Open()) r = level.Commit();
    if (r == 0 && recordBlobs_) {
      PadlockGuard g(table_->EnginePadlock());
      blobHandler_->RecordBlobsStored(record, StorageTransaction());
    }
    if (r == 0) ApplyRangeToPath();
  } catch (...) {
    r = HandleCurrentException();
  }
  if (r != 0) {
    // Only a level still open takes PrepareInsert's work back with it.
    blobsPrepared = blobsPrepared && level.Open();
    level.Rollback();
    if (moved) {
      PadlockGuard g(table_->EnginePadlock());
      std::swap(path_, sparePath_);
    }
    if (blobsPrepared) {
      PadlockGuard g(table_->EnginePadlock());
      (void)blobHandler_->InsertFailed();
    }
    if (autoFilled) fields.SetFieldNull(autoIncField_, record, true);
  }
  ReleaseShareCheck(shareLock);
  return r;
}

// Undoes an insert whose references refused it after the fact, inside the
// caller's transaction: nothing of the row stays, and the transaction goes
// on.  Only an undo that fails leaves the transaction corrupt.
void TqrServerTableCursor::TakeBackInsert(int64_t refNr, bool locked, uint32_t autoValue) {
  const auto [code, text] = EqrBaseException::GetPendingError();
  try {
    TqrBaseTransaction* t = StorageTransaction();
    PadlockGuard g(table_->EnginePadlock());
    Data().DeleteRecord(t, refNr);
    if (autoValue != 0) Data().AutoInc()->SetValue(t, autoValue - 1);
  } catch (...) {
    (void)context_->MarkTransactionCorrupted();
  }
  if (locked) Locks().ReleaseRecordLock(this, nullptr, static_cast<uint64_t>(refNr));
  // The refusal is what the caller hears, not a failure of the undo.
  (void)EqrBaseException::ReturnPendingError(code, text);
}

// --- modify ----------------------------------------------------------------------------------------------

int32_t TqrServerTableCursor::InternalRecordModify(const SessionLockHeld& inSession, uint8_t* record,
                                                   bool releaseLock) {
  if (readOnly_) return readOnlyCode_;
  if (int32_t e = CheckTransactionState()) return e;
  if (!record) return qrErrInvalidParameter;
  int32_t r = 0;
  bool tableLocked = false, stored = false;
  qrOwned<TqrStaticKeyBstarTreeIndexPath> saved;
  const int64_t ref = path_->RefNr;
  RecordLockHold lock(*this, static_cast<uint64_t>(ref));
  OwnLevel level(context_);
  TqrFieldsDescriptor& fields = *Data().Dictionary().GetFieldsDescriptor();
  const TqrRecordRevisionKeeper revision(fields, recRevField_, record);
  try {
    if (defaults_) defaults_->ApplyModifyDefaults(record);
    if (!releaseLock) r = RecordRangeCheck(record, ref);
    if (r == 0) r = path_->CheckPosition();
    if (r == 0) r = LockRecordToChange(lock, qrErrRecordLockFailed);
    if (r == 0 && (forceImplicit_ || !context_->InTransaction() || blobHandler_->NeedsImplicitTransaction())) {
      r = level.Start(inSession);
    }
    if (r == 0) r = AcquireTableTransLock(true, false);
    tableLocked = r == 0;
    TqrBaseTransaction* t = StorageTransaction();
    if (r == 0) {
      PadlockGuard g(table_->EnginePadlock());
      r = RepositionPath(t);
      if (r == 0 && KeyFilterActive() && (!path_->KeyValid || !keyFilter_->MatchRecord(path_->Key)))
        r = qrErrNoCurrentRecord;
      if (r == 0) Data().Records().ReadRecord(t, oldRecord_.data(), ref);
      if (r == 0 && FilterActive() && !filter_->MatchRecord(oldRecord_.data())) r = qrErrNoCurrentRecord;
    }
    // Somebody changed the record since the caller read it: `qrErrRecordChanged` (10259).
    if (r == 0) r = qrCheckRecordRevision(fields, recRevField_, oldRecord_.data(), record);
    if (r == 0) {
      PadlockGuard g(table_->EnginePadlock());
      r = blobHandler_->CheckRecordBlobs(oldRecord_.data(), record);
    }
    // The edit's BLOBs are settled around the store when it left any.
    const bool blobHooks = r == 0 && blobHandler_->HasPendingBlobs();
    if (blobHooks) {
      PadlockGuard g(table_->EnginePadlock());
      r = blobHandler_->PrepareModify(t, record);
    }
    if (r == 0) {
      TqrNotifyArg args[] = {static_cast<const void*>(record), static_cast<const void*>(oldRecord_.data()),
                             releaseLock, ref};
      r = Notify(qreaRecordModify, true, args);
    }
    if (r == 0 && validations_) validations_->ValidateRecord(oldRecord_.data(), record);
    if (r == 0) {
      PadlockGuard g(table_->EnginePadlock());
      saved.reset(qr::create<TqrStaticKeyBstarTreeIndexPath>());
      saved->Create(index_);
      saved->Assign(*path_);
      // A refusal inside takes the record and every key back (a failed
      // undo marks the transaction corrupt there).
      Data().UpdateRecord(t, ref, record);
      stored = true;
      SetPathToRecord(record, ref);
      // A record that leaves the cursor's view keeps the place it had.
      bool visible = CheckRange(index_ ? path_->Key : nullptr) == 0 || !index_;
      if (visible && FilterActive() && !filter_->MatchRecord(record)) visible = false;
      if (visible && index_ && KeyFilterActive() && (!path_->KeyValid || !keyFilter_->MatchRecord(path_->Key)))
        visible = false;
      if (!visible) {
        path_->Assign(*saved);
        path_->SetToCrackBefore();
        path_->MarkDeleted();
      }
    }
    if (r == 0 && !releaseLock) {
      const TqrLockResult again = path_->CheckPosition() == 0
                                      ? Locks().AcquireRecordLock(CurrentTransaction(), this,
                                                                          static_cast<uint64_t>(ref), true,
                                                                          &FailureReason())
                                      : lrConflictUnknown;
      if (!qrLockGranted(again)) {
        r = ReturnLockError(qrErrRecordLockFailed);
        (void)context_->MarkTransactionCorrupted();
      }
    }
    if (r == 0) {
      TqrNotifyArg args[] = {static_cast<const void*>(record), static_cast<const void*>(oldRecord_.data()),
                             releaseLock, ref};
      r = Notify(qreaRecordModify, false, args);
      if (r == 0 && blobHooks) {
        PadlockGuard g(table_->EnginePadlock());
        r = blobHandler_->FinishModify(t, oldRecord_.data(), record);
      }
      if (r != 0) (void)context_->MarkTransactionCorrupted();
    }
    if (r == 0 && level.Open()) r = level.Commit();
    if (r == 0) {
      PadlockGuard g(table_->EnginePadlock());
      blobHandler_->RecordBlobsStored(record, StorageTransaction());
    }
  } catch (...) {
    r = HandleCurrentException();
    if (stored && !level.Open()) (void)context_->MarkTransactionCorrupted();
  }
  if (r != 0) {
    level.Rollback();
    if (saved) {
      PadlockGuard g(table_->EnginePadlock());
      path_->Assign(*saved);
    }
    // The caller's retry carries the revision it read, not the one this
    // failed write would have stored.
    revision.Restore(record);
  }
  // A lock this call took goes again; one the caller held stays unless the
  // modify succeeded and was to release it.
  if (r == 0 && (lock.TookNew() || releaseLock)) lock.PassTo(tableLocked ? CurrentTransaction() : nullptr);
  lock.Release();
  return r;
}

// --- delete ----------------------------------------------------------------------------------------------

int32_t TqrServerTableCursor::InternalRecordDelete(const SessionLockHeld& inSession) {
  if (readOnly_) return readOnlyCode_;
  if (int32_t e = CheckTransactionState()) return e;
  int32_t r = path_->CheckPosition();
  if (r) return r;
  const int64_t ref = path_->RefNr;
  RecordLockHold lock(*this, static_cast<uint64_t>(ref));
  if (int32_t e = LockRecordToChange(lock, qrErrRecordLocked)) return e;
  OwnLevel level(context_);
  bool tableLocked = false, changed = false;
  qrOwned<TqrStaticKeyBstarTreeIndexPath> saved;
  try {
    if (forceImplicit_ || !context_->InTransaction()) r = level.Start(inSession);
    if (r == 0) r = AcquireTableTransLock(true, false);
    tableLocked = r == 0;
    TqrBaseTransaction* t = StorageTransaction();
    if (r == 0) {
      PadlockGuard g(table_->EnginePadlock());
      r = RepositionPath(t);
      if (r == 0 && KeyFilterActive() && (!path_->KeyValid || !keyFilter_->MatchRecord(path_->Key)))
        r = qrErrNoCurrentRecord;
      if (r == 0) Data().Records().ReadRecord(t, oldRecord_.data(), ref);
      if (r == 0 && FilterActive() && !filter_->MatchRecord(oldRecord_.data())) r = qrErrNoCurrentRecord;
    }
    if (r == 0) {
      TqrNotifyArg args[] = {static_cast<const void*>(oldRecord_.data()), ref};
      r = Notify(qreaRecordDelete, true, args);
    }
    if (r == 0) {
      PadlockGuard g(table_->EnginePadlock());
      saved.reset(qr::create<TqrStaticKeyBstarTreeIndexPath>());
      saved->Create(index_);
      saved->Assign(*path_);
      changed = true;
      Data().DeleteRecord(t, ref);
      if (index_) {
        index_->RefreshPath(t, *path_);
      } else {
        path_->SetToCrackBefore();
        path_->MarkDeleted();
      }
      r = blobHandler_->ReleaseRecordBlobs(t, oldRecord_.data());
    }
    if (r == 0) {
      TqrNotifyArg args[] = {static_cast<const void*>(oldRecord_.data()), ref};
      r = Notify(qreaRecordDelete, false, args);
    }
    if (r != 0 && changed) (void)context_->MarkTransactionCorrupted();
    if (r == 0 && level.Open()) r = level.Commit();
  } catch (...) {
    r = HandleCurrentException();
    if (changed && !level.Open()) (void)context_->MarkTransactionCorrupted();
  }
  if (r != 0) {
    level.Rollback();
    if (saved) {
      PadlockGuard g(table_->EnginePadlock());
      path_->Assign(*saved);
    }
  }
  if (r == 0) lock.PassTo(tableLocked ? CurrentTransaction() : nullptr);
  lock.Release();
  return r;
}

// --- reads -------------------------------------------------------------------------------------------------

int32_t TqrServerTableCursor::ReadCurrent(TqrBaseTransaction* t, uint8_t* record) {
  Data().Records().ReadRecordHinted(t, record, path_->RefNr, readHint_);
  return 0;
}

int32_t TqrServerTableCursor::InternalRecordGet(const SessionLockHeld& inSession, TqrLockType lockType,
                                                uint8_t* record) {
  int32_t r = 0;
  RecordLockHold lock(*this, static_cast<uint64_t>(path_->RefNr));
  if (lockType != qrltNoLock) {
    if ((r = path_->CheckPosition())) return r;
    if ((r = LockRecordToChange(lock, qrErrRecordLocked))) return r;
  }
  try {
    TransLockScope scope(*this);
    r = scope.Acquire(false);
    uint8_t* buffer = record ? record : (FilterActive() ? oldRecord_.data() : nullptr);
    if (r == 0) {
      PadlockGuard g(table_->EnginePadlock());
      TqrBaseTransaction* t = StorageTransaction();
      r = RepositionPath(t);
      if (r == 0 && KeyFilterActive() && (!path_->KeyValid || !keyFilter_->MatchRecord(path_->Key)))
        r = qrErrNoCurrentRecord;
      if (r == 0 && buffer) {
        r = ReadCurrent(t, buffer);
        if (r == 0 && FilterActive() && !filter_->MatchRecord(buffer)) r = qrErrNoCurrentRecord;
      }
    }
    if (r == 0 && buffer && NoticeHeard()) {
      TqrNotifyArg args[] = {static_cast<int32_t>(lockType), static_cast<const void*>(buffer), path_->RefNr};
      (void)Notify(qreaRecordRead, false, args);
    }
  } catch (...) {
    r = HandleCurrentException();
  }
  // Read with a lock, the record stays locked by the cursor.
  if (r == 0) lock.Keep();
  return r;
}

bool TqrServerTableCursor::Move(TqrBaseTransaction* t, bool forward) {
  qrAssertHeld(table_->EnginePadlock());
  if (index_) {
    TqrBaseFilterEngine* keyFilter = KeyFilterActive() ? keyFilter_.get() : nullptr;
    return forward ? index_->Next(t, *path_, keyFilter) : index_->Prior(t, *path_, keyFilter);
  }
  int64_t ref = 0;
  const int64_t from = (forward ? path_->IsBof() : path_->IsEof()) ? 0 : path_->RefNr;
  if (forward) Data().Records().GetNextRecord(t, ref, from, nullptr);
  else Data().Records().GetPriorRecord(t, ref, from, nullptr);
  if (ref == 0) {
    if (forward) path_->SetToEof();
    else path_->SetToBof();
    return false;
  }
  path_->Clear();
  path_->RefNr = ref;
  path_->Position = TqrIndexPathPosition::ippOnKey;
  return true;
}

int32_t TqrServerTableCursor::StepAndRead(TqrBaseTransaction* t, uint8_t* buffer, bool forward) {
  qrAssertHeld(table_->EnginePadlock());
  const int32_t atEnd = forward ? qrErrEndOfTable : qrErrBeginningOfTable;
  const Bound& near = forward ? start_ : end_;
  const Bound& far = forward ? end_ : start_;
  if (index_ && near.Present && (forward ? path_->IsBof() : path_->IsEof())) {
    using A = TqrSearchKeyAction;
    const A action = forward ? (near.Exclusive ? A::skaGreater : A::skaGreaterEqual)
                             : (near.Exclusive ? A::skaSmaller : A::skaSmallerEqual);
    // A bound on every field of a unique key is a whole key: the search
    // compares whole keys and steps over no run of equal ones.
    const bool found = index_->FindKey(t, near.Key, nullptr, action, *path_, 0,
                                       WholeKeyFieldCount(near.FieldCount, near.PartialLength), near.PartialLength);
    if (!found || (forward ? path_->IsEof() : path_->IsBof()) || !path_->IsOnKey()) {
      if (forward) path_->SetToEof();
      else path_->SetToBof();
      return atEnd;
    }
    if (forward) path_->SetToCrackBefore();
    else path_->SetToCrackAfter();
  }
  if (FilterActive()) StartFilterTimer();
  int32_t r = 0;
  for (;;) {
    const bool inBlock = buffer && ReadOnInRecordBlock(t, buffer, 0, nullptr, 1, forward) == 1;
    if (!inBlock && !Move(t, forward)) {
      r = atEnd;
    } else if (index_ && far.Present) {
      const int c = index_->KeyEngine().CompareKeys(far.Key, path_->Key, far.FieldCount, far.PartialLength);
      if (forward ? (c < 0 || (c == 0 && far.Exclusive)) : (c > 0 || (c == 0 && far.Exclusive))) r = atEnd;
    }
    if (r == 0 && buffer && !inBlock) r = ReadCurrent(t, buffer);
    if (r == atEnd) {
      if (forward) path_->SetToEof();
      else path_->SetToBof();
    }
    if (r != 0 || !FilterActive() || filter_->MatchRecord(buffer)) break;
    if (FilterTimedOut(r)) break;
  }
  return r;
}

int32_t TqrServerTableCursor::GetNextOrPrior(TqrLockType lockType, uint8_t* record, bool forward) {
  const int32_t atEnd = forward ? qrErrEndOfTable : qrErrBeginningOfTable;
  if (forward ? path_->IsEof() : path_->IsBof()) return atEnd;
  int32_t r = 0;
  try {
    const Bound& far = forward ? end_ : start_;
    uint8_t* buffer = record ? record : ((FilterActive() || far.Present) ? oldRecord_.data() : nullptr);
    // Outside a transaction, a step inside the block copy the cursor holds
    // reads nothing the table shares: the copy is the cursor's own, and
    // the buffer manager's counters tell whether a write or a commit came
    // since it was taken.  So it needs neither the commit gate nor the
    // engine padlock, and a commit meanwhile finds the read before it.
    // Inside a transaction the same holds while the transaction is sound
    // and already holds its link on the table (the step that took the copy
    // took it, and it stays until the transaction ends): the copy's stamps
    // then also tell whether this transaction changed or undid anything.
    bool inCopy = false;
    if (lockType == qrltNoLock && record && !FilterActive() && !far.Present) {
      TqrServerTransaction* t = CurrentTransaction();
      if (!t || (t->GetStateError() == 0 && FindLink())) {
        QR_SYNC_POINT("cursor-copy-step");
        inCopy = StepInBlockCopy(t, record, forward);
      }
    }
    if (!inCopy) {
      TransLockScope scope(*this);
      if ((r = scope.Acquire(false))) return r;
      {
        PadlockGuard g(table_->EnginePadlock());
        r = StepAndRead(StorageTransaction(), buffer, forward);
      }
      // A record lock may wait: not while this thread keeps commits out.
      scope.Release();
      if (r == 0 && lockType != qrltNoLock) {
        const TqrLockResult lock = Locks().AcquireRecordLock(
            CurrentTransaction(), this, static_cast<uint64_t>(path_->RefNr), false, &FailureReason());
        if (!qrLockGranted(lock)) {
          if (forward)
            path_->SetToCrackBefore();
          else
            path_->SetToCrackAfter();
          return ReturnLockError(qrErrRecordLocked);
        }
      }
    }
    if (r == 0 && buffer && NoticeHeard()) {
      TqrNotifyArg args[] = {static_cast<int32_t>(lockType), static_cast<const void*>(buffer), path_->RefNr};
      (void)Notify(qreaRecordRead, false, args);
    }
  } catch (...) {
    r = HandleCurrentException();
  }
  return r;
}

// Runs of reads for batches: the table transaction lock once per run and
// the engine padlock once per chunk, not per record.  The read notices go
// out after each chunk, in order; with references the reference engine
// sees every read at its own position, so each record goes alone.
int32_t TqrServerTableCursor::InternalReadRecords(const SessionLockHeld& inSession, bool forward, uint8_t* out,
                                                  size_t stride, uint32_t max, uint32_t& got) {
  got = 0;
  if (refInt_) return TqrServerBaseCursor::InternalReadRecords(inSession, forward, out, stride, max, got);
  const int32_t atEnd = forward ? qrErrEndOfTable : qrErrBeginningOfTable;
  constexpr uint32_t kChunk = 64;
  int64_t refs[kChunk];
  uint32_t n = 0;
  int32_t r = 0;
  // Unfiltered and unbounded, a walk in record order copies the rest of
  // each record block in one go.
  const bool runs = readHint_.InOrder && !FilterActive() && !start_.Present && !end_.Present;
  try {
    TransLockScope scope(*this);
    if ((r = scope.Acquire(false))) return r;
    while (r == 0 && got < max) {
      if (forward ? path_->IsEof() : path_->IsBof()) {
        r = atEnd;
        break;
      }
      const uint32_t chunk = std::min(max - got, kChunk);
      n = 0;
      {
        PadlockGuard g(table_->EnginePadlock());
        TqrBaseTransaction* t = StorageTransaction();
        while (n < chunk) {
          r = StepAndRead(t, out + (got + n) * stride, forward);
          if (r != 0) break;
          refs[n++] = path_->RefNr;
          if (runs) n += ReadOnInRecordBlock(t, out + (got + n) * stride, stride, refs + n, chunk - n, forward);
        }
      }
      const uint32_t read = n;
      n = 0;
      got += read;
      if (!NoticeHeard()) continue;
      for (uint32_t i = 0; i < read; ++i) {
        TqrNotifyArg args[] = {static_cast<int32_t>(qrltNoLock),
                               static_cast<const void*>(out + (got - read + i) * stride), refs[i]};
        (void)Notify(qreaRecordRead, false, args);
      }
    }
  } catch (...) {
    // Records read whole before the failure still count.
    got += n;
    r = HandleCurrentException();
  }
  return r;
}

namespace {

// Moves whenever an image some transaction sees may have changed: a
// commit, a block taken for writing, a rollback.
bool CopyCacheStamp(TqrBaseRecordEngine& records, uint64_t& stamp) {
  TqrBlockAccess* access = records.Access();
  TqrBufferManager* bm = access && access->File ? access->File->BufferManager : nullptr;
  if (!bm) return false;
  stamp = bm->CommitCount() + bm->ChangeCount();
  return true;
}

}  // namespace

// A walk on a key visits the record blocks at random: gathered first, a
// run's records are fetched a block at a time, every block once.  The
// references are taken a slice at a time, the engine padlock let go between
// slices so a long run does not keep other cursors of the table waiting;
// the records are read in the hold that finds the cache's stamp where the
// first slice left it, so references and records are still of one moment.
// The block reads let go of it every so many blocks under the same rule.
// When the stamp moved, the run is taken again from its start in one hold,
// a slice long at most, and quiet turns false: the caller's later runs are
// taken that way too.  A failed read counts no record of the run.
int32_t TqrServerTableCursor::ReadRunByBlocks(uint8_t* out, size_t stride, uint32_t max, uint32_t& got,
                                              std::vector<int64_t>& refs, bool& quiet) {
  constexpr uint32_t kSlice = 16384;
  got = 0;
  if (path_->IsEof()) return qrErrEndOfTable;
  uint32_t n = 0;
  int32_t r = 0;
  try {
    TransLockScope scope(*this);
    if ((r = scope.Acquire(false))) return r;
    TqrBaseRecordEngine& records = Data().Records();
    qrOwned<TqrStaticKeyBstarTreeIndexPath> start;
    uint64_t stamp = 0;
    bool sliced = quiet && max > kSlice;
    if (sliced) {
      PadlockGuard g(table_->EnginePadlock());
      sliced = CopyCacheStamp(records, stamp);
      if (sliced) {
        start.reset(qr::create<TqrStaticKeyBstarTreeIndexPath>());
        start->Create(index_);
        start->Assign(*path_);
      }
    }
    if (!sliced) max = std::min(max, kSlice);
    refs.resize(max);
    for (;;) {
      PadlockGuard g(table_->EnginePadlock());
      TqrBaseTransaction* t = StorageTransaction();
      if (sliced) {
        uint64_t now = 0;
        if (!CopyCacheStamp(records, now) || now != stamp) {
          sliced = quiet = false;
          path_->Assign(*start);
          max = std::min(max, kSlice);
          n = 0;
          r = 0;
        }
      }
      const uint32_t until = sliced ? std::min(max, n + kSlice) : max;
      while (r == 0 && n < until && (r = StepAndRead(t, nullptr, true)) == 0) refs[n++] = path_->RefNr;
      if (sliced && r == 0 && n < max) continue;
      // The reads let go of the padlock now and then as well; they stop
      // when the stamp moved meanwhile.
      const std::function<bool()> pause = [&] {
        table_->EnginePadlock().Unlock();
        table_->EnginePadlock().Lock();
        uint64_t now = 0;
        return CopyCacheStamp(records, now) && now == stamp;
      };
      if (n > 0 && !records.ReadRecords(t, refs.data(), n, out, stride, sliced ? &pause : nullptr)) {
        sliced = quiet = false;
        path_->Assign(*start);
        max = std::min(max, kSlice);
        n = 0;
        r = 0;
        continue;
      }
      break;
    }
    got = n;
    if (NoticeHeard()) {
      for (uint32_t i = 0; i < n; ++i) {
        TqrNotifyArg args[] = {static_cast<int32_t>(qrltNoLock), static_cast<const void*>(out + i * stride), refs[i]};
        (void)Notify(qreaRecordRead, false, args);
      }
    }
  } catch (...) {
    r = HandleCurrentException();
  }
  return r;
}

int32_t TqrServerTableCursor::SpreadByKey(TqrCopySpread& spread, size_t stride, bool& done) {
  constexpr uint32_t kSlice = 16384;
  done = false;
  TransLockScope scope(*this);
  if (int32_t r = scope.Acquire(false)) return r;
  TqrBaseRecordEngine& records = Data().Records();
  uint64_t stamp = 0;
  {
    PadlockGuard g(table_->EnginePadlock());
    if (!CopyCacheStamp(records, stamp)) return 0;
  }
  const auto still = [&] {
    uint64_t now = 0;
    return CopyCacheStamp(records, now) && now == stamp;
  };
  int32_t r = 0;
  while (r == 0) {
    PadlockGuard g(table_->EnginePadlock());
    if (!still()) return 0;
    TqrBaseTransaction* t = StorageTransaction();
    for (uint32_t i = 0; i < kSlice && (r = StepAndRead(t, nullptr, true)) == 0; ++i) spread.AddKey(path_->RefNr);
  }
  if (r != qrErrEndOfTable) return r;
  spread.EndKeys();
  // The blocks come in ascending order: those the cache lacks are read
  // many at a time.
  TqrReadAheadScope ahead(Data().File());
  const bool spreadOut = spread.Spread([&](const int64_t* refs, uint32_t n, uint8_t* out) {
    PadlockGuard g(table_->EnginePadlock());
    if (!still()) return false;
    return records.ReadRecords(StorageTransaction(), refs, n, out, stride, nullptr);
  });
  done = spreadOut;
  return 0;
}

int32_t TqrServerTableCursor::InternalRecordGetNext(const SessionLockHeld& inSession, TqrLockType lockType,
                                                    uint8_t* record) {
  return GetNextOrPrior(lockType, record, true);
}

int32_t TqrServerTableCursor::InternalRecordGetPrior(const SessionLockHeld& inSession, TqrLockType lockType,
                                                     uint8_t* record) {
  return GetNextOrPrior(lockType, record, false);
}

// --- record locks and auto-increment ------------------------------------------------------------------

int32_t TqrServerTableCursor::InternalRecordIsLocked(const SessionLockHeld& inSession, TqrLockType,
                                                     TqrLockPresent& present) {
  present = lpNotAtAll;
  if (int32_t r = path_->CheckPosition()) return r;
  const int state = Locks().GetRecordLockState(this, static_cast<uint64_t>(path_->RefNr));
  present = state == 1 ? lpYesByUs : state == 2 ? lpYesByAnother : lpNotAtAll;
  return 0;
}

int32_t TqrServerTableCursor::InternalRecordLockRelease(const SessionLockHeld& inSession, bool all) {
  if (all) {
    Locks().ReleaseRecordLocks(this);
    return 0;
  }
  if (int32_t r = path_->CheckPosition()) return r;
  Locks().ReleaseRecordLock(this, nullptr, static_cast<uint64_t>(path_->RefNr));
  return 0;
}

int32_t TqrServerTableCursor::InternalTableIsLocked(const SessionLockHeld& inSession, TqrLockType lockType,
                                                    TqrLockPresent& present) {
  present = lpNotAtAll;
  if (lockType != qrltReadLock && lockType != qrltWriteLock) return 0;
  const int state = lockType == qrltReadLock ? Locks().GetReadLockState(this)
                                             : Locks().GetWriteLockState(this);
  present = state == 1 ? lpYesByUs : state == 2 ? lpYesByAnother : lpNotAtAll;
  return 0;
}

int32_t TqrServerTableCursor::InternalTableLockAcquire(const SessionLockHeld& inSession, TqrLockType lockType) {
  TqrLockResult granted = lrConflictUnknown;
  if (lockType == qrltReadLock)
    granted = Locks().AcquireReadLock(CurrentTransaction(), this, false, &FailureReason());
  else if (lockType == qrltWriteLock)
    granted = Locks().AcquireWriteLock(CurrentTransaction(), this, false, &FailureReason());
  else
    FailureReason().Clear();
  return qrLockGranted(granted) ? 0 : ReturnLockError(qrErrFileLocked);
}

int32_t TqrServerTableCursor::InternalTableLockRelease(const SessionLockHeld& inSession, TqrLockType lockType,
                                                       bool all) {
  if (all) Locks().ReleaseTableLocks(this);
  else if (lockType == qrltReadLock) Locks().ReleaseReadLock(this);
  else if (lockType == qrltWriteLock) Locks().ReleaseWriteLock(this);
  return 0;
}

int32_t TqrServerTableCursor::InternalAutoIncGet(const SessionLockHeld& inSession, int64_t& value) {
  value = 0;
  TqrBaseAutoIncEngine* engine = Data().AutoInc();
  if (!engine) return 0;
  PadlockGuard g(table_->EnginePadlock());
  value = engine->GetValue(StorageTransaction());
  return 0;
}

int32_t TqrServerTableCursor::InternalAutoIncSet(const SessionLockHeld& inSession, int64_t value) {
  TqrBaseAutoIncEngine* engine = Data().AutoInc();
  if (!engine) return qrErrNotSupported;
  if (value < 0 || value > UINT32_MAX) return qrErrInvalidParameter;
  return RunWrite(inSession, [&](TqrBaseTransaction* t) {
    engine->SetValue(t, static_cast<uint32_t>(value));
    return 0;
  });
}

// --- BLOBs -----------------------------------------------------------------------------------------------

int32_t TqrServerTableCursor::InternalBlobCreate(const SessionLockHeld& inSession, int32_t fieldNumber,
                                                 uint64_t& blobNumber) {
  blobNumber = 0;
  return RunWrite(inSession,
                  [&](TqrBaseTransaction* t) { return blobHandler_->CreateBlob(t, fieldNumber, blobNumber); });
}

int32_t TqrServerTableCursor::InternalBlobWrite(const SessionLockHeld& inSession, int32_t fieldNumber,
                                                uint64_t blobNumber, int64_t offset, int32_t length, const void* data) {
  if (length < 0 || offset < 0) return qrErrInvalidParameter;
  return RunWrite(inSession, [&](TqrBaseTransaction* t) {
    return blobHandler_->WriteBlob(t, fieldNumber, blobNumber, offset, static_cast<uint32_t>(length), data);
  });
}

int32_t TqrServerTableCursor::InternalBlobRead(const SessionLockHeld& inSession, int32_t fieldNumber,
                                               uint64_t blobNumber, int64_t offset, int32_t length, TStream* stream,
                                               bool readOriginal) {
  if (!stream || length < 0 || offset < 0) return qrErrInvalidParameter;
  TqrBlobLinkRequest link;
  int32_t r;
  {
    TransLockScope scope(*this);
    if ((r = scope.Acquire(false)) != 0) return r;
    TqrBlobLinkCapture capture(link);
    PadlockGuard g(table_->EnginePadlock());
    r = blobHandler_->ReadBlob(StorageTransaction(), readOriginal, fieldNumber, blobNumber, offset,
                               static_cast<uint32_t>(length), *stream);
  }
  // A link is followed once this table's engines and commit gate are let
  // go: the linked table is opened under the folder's padlocks.  An
  // operation that still holds the gate around this read (a batch read
  // outside a transaction) does not follow it.
  if (link.Seen)
    r = readPortal_ > 0 ? qrErrNotSupported : Database()->BlobLinks().Read(inSession, link, offset, length, stream);
  return r;
}

int32_t TqrServerTableCursor::InternalBlobGetLength(const SessionLockHeld& inSession, int32_t fieldNumber,
                                                    uint64_t blobNumber, int64_t& length, bool readOriginal) {
  length = 0;
  TqrBlobLinkRequest link;
  int32_t r;
  {
    TransLockScope scope(*this);
    if ((r = scope.Acquire(false)) != 0) return r;
    TqrBlobLinkCapture capture(link);
    PadlockGuard g(table_->EnginePadlock());
    r = blobHandler_->GetBlobLength(StorageTransaction(), readOriginal, fieldNumber, blobNumber, length);
  }
  if (link.Seen) r = readPortal_ > 0 ? qrErrNotSupported : Database()->BlobLinks().Length(inSession, link, length);
  return r;
}

int32_t TqrServerTableCursor::InternalChangePassword(const SessionLockHeld& inSession, std::string_view password) {
  // The header's key section changes in the write transaction: after a
  // crash the old or the new pass phrase opens the file.
  return RunWrite(inSession, [&](TqrBaseTransaction* t) {
    table_->ChangePassword(t, std::string(password));
    return 0;
  });
}

// --- opening ---------------------------------------------------------------------------------------------

int32_t qrOpenTableCursor(TqrServerDatabase* database, const std::string& name, std::string_view password,
                          TqrOpenMode openMode, TqrShareMode shareMode, uint32_t timeout, bool skipShareCheck,
                          TqrServerTableCursor*& cursor) {
  cursor = nullptr;
  if (openMode == omWriteOnly) openMode = omReadWrite;
  if (database->GetOpenMode() == omReadOnly && openMode != omReadOnly) return qrErrDatabaseReadOnly;
  TqrServerFolder* folder = database->Folder();
  if (folder->IsReadOnly() && openMode != omReadOnly) return qrErrTableReadOnly;
  // A nested table ("Orders:Lines") is reached through its root table,
  // whose links and locks its cursors take.
  const size_t colon = name.find(qrChildNameSeparator);
  if (colon != std::string::npos) {
    const std::string root = name.substr(0, colon);
    TqrServerTableCursor* opened = nullptr;
    if (int32_t r = qrOpenTableCursor(database, root, password, openMode, shareMode, timeout, skipShareCheck, opened))
      return r;
    // Freed on every path but the one that hands it over, a raised one
    // included.
    qrOwnedServerObject<TqrServerTableCursor> rootCursor(opened);
    int32_t r = 0;
    std::string path;
    if ((r = qrResolveNestedPath(rootCursor->Data(), root, name.substr(colon + 1), path)) != 0) {
      // The pending text names the step.
    } else if (path.empty()) {
      cursor = rootCursor.release();
      return 0;
    } else {
      TqrServerRootTable* table = rootCursor->RootTable();
      {
        PadlockGuard g(folder->TableListPadlock());
        ++table->UseCount;
      }
      const bool caching = database->Session()->GetClientVersion() >= 20000;
      cursor = qr::create<TqrServerTableCursor>(database, caching, shareMode, openMode, timeout, table, path);
    }
    rootCursor.reset();
    return r;
  }
  auto notFound = [&] {
    return EqrBaseException::ReturnPendingError(
        qrErrNoSuchTable, Format("%s Root table \"%s\" not found", {std::string(qrOriginMarker), name}));
  };
  TqrServerRootTable* table;
  {
    PadlockGuard g(folder->TableListPadlock());
    TqrMemoryTableEntry* entry = database->LocalTable(name);
    if (!entry) {
      auto& memory = folder->MemoryTables();
      if (auto it = memory.find(name); it != memory.end()) entry = &it->second;
    }
    if (entry) {
      // An unnamed table is reached only through what made it.
      if (entry->Scope == tsTempUnnamed) return notFound();
      if (!entry->Password.empty() && !password.empty() && entry->Password != password) return qrErrInvalidPassword;
      if (int32_t r = qrAcquireMemoryTable(*folder, *entry, table)) return r;
    } else {
      if (folder->IsInMemory() || qrIsInMemoryTableName(name) || qrIsGlobalTempTableName(name)) return notFound();
      std::string file = database->MainFileOf(name);
      if (file.empty()) return notFound();
      table = qrAcquireRootTable(*folder, name, file, database->Session()->GetPasswordList(password));
    }
  }
  int32_t r = 0;
  // A file without write permission (or without any write bit, which
  // binds root too) was opened for reading only: a writing cursor is
  // refused now rather than failing at its first change.
  if (openMode != omReadOnly && !table->IsTemporary()) {
    TqrBaseFile* f = table->Harness().File();
    if (f != nullptr && !f->IsTemporary() && f->OpenAccess == 0) r = qrErrTableReadOnly;
  }
  if (r == 0 && !skipShareCheck) {
    PadlockGuard g(table->CursorPadlock());
    for (TqrServerTableCursor* other : table->Cursors) {
      if (other->ShareMode() == smExclusive || shareMode == smExclusive) {
        r = qrErrNoExclusiveUse;
        break;
      }
      const bool otherWrites = other->OpenMode() != omReadOnly;
      if (shareMode == smShared && openMode != omReadOnly) {
        if (other->ShareMode() == smShareRead) {
          r = qrErrNoExclusiveUse;
          break;
        }
        if (other->ShareMode() == smShared && otherWrites) break;
      } else if (shareMode == smShareRead) {
        if (otherWrites || (other->ShareMode() == smShareRead && openMode != omReadOnly)) {
          r = qrErrNoExclusiveUse;
          break;
        }
      }
    }
  }
  if (r != 0) {
    qrReleaseRootTable(*folder, table);
    return r;
  }
  const bool caching = database->Session()->GetClientVersion() >= 20000;
  // A failed construction leaves `cursor` null, and the cursor's
  // destruction gave the table's use back.
  cursor = qr::create<TqrServerTableCursor>(database, caching, shareMode, openMode, timeout, table);
  return 0;
}

}  // namespace qr
