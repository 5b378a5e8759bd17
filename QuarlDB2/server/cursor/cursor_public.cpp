// The server cursor's public operations: the wrapper around each inner
// operation, insert options, lock failure reasons and the filter chains.
#include "contract/object_call.h"
#include "dictionary/qrsdFilterEngineHub.h"
#include "foundation/qrllErrors.h"
#include "foundation/thread_deadline.h"
#include "server/cursor/cursor_scopes.h"
#include "server/cursor/server_cursor.h"
#include "server/maintenance/server_task.h"

namespace qr {

// A database whose context is of another class leaves context_ null. A cursor opened read-only is
// marked with qrErrTableReadOnly, the code that Wrap then returns for operations with the
// read-only check.
TqrServerBaseCursor::TqrServerBaseCursor(TqrServerDatabase* database, TqrOpenMode openMode, uint32_t timeout)
    : TqrAbstractCursor(database, timeout), openMode_(openMode) {
  context_ = dynamic_cast<TqrServerTransContext*>(database->GetTransContext());
  failureReason_.reset(qr::create<TqrLockFailureReason>());
  if (openMode == omReadOnly) MakeReadOnly(qrErrTableReadOnly);
}

void TqrServerBaseCursor::DoAfterConstruction() {
  TqrAbstractCursor::DoAfterConstruction();
  // Records of a first-version dictionary are laid out differently; such
  // tables are read as they are and written only after an upgrade.
  if (!readOnly_ && GetDictionary() && GetDictionary()->GetVersion() < 2) MakeReadOnly(qrErrHigherTableLevel);
  // Handlers are made just where the fields call for them, so defaults_ and validations_ may stay
  // empty. They get a pointer to this cursor, which is why they are made after the base class has
  // finished its part.
  TqrFieldsDescriptor* fields = GetDictionary() ? GetDictionary()->GetFieldsDescriptor() : nullptr;
  if (fields) {
    defaults_.reset(TqrDefaultValueHandler::CreateIfNeeded(*fields, TqrRuleSide::Server, this));
    validations_.reset(TqrValidationsHandler::CreateIfNeeded(*fields, TqrRuleSide::Server, this));
  }
  // A new cursor stands at the beginning. Construction does not run through Wrap, so
  // qrObjectBeingMade supplies the SessionLockHeld argument that the session call would otherwise
  // give.
  InternalSetToBegin(qrObjectBeingMade(*this));
}

// These engines were created with links to the cursor or its fields, so they are freed before the
// base class takes the cursor down. Shutdown and DoDestroy both call this; after the first call
// the pointers are empty and the second finds nothing left to free.
void TqrServerBaseCursor::FreeRuleEngines() {
  qrFreeAndNil(filter_);
  qrFreeAndNil(keyFilter_);
  qrFreeAndNil(defaults_);
  qrFreeAndNil(validations_);
}

void TqrServerBaseCursor::Shutdown() {
  FreeRuleEngines();
  TqrAbstractCursor::Shutdown();
}

void TqrServerBaseCursor::DoDestroy() {
  FreeRuleEngines();
  failureReason_.reset();
  TqrAbstractCursor::DoDestroy();
}

std::string TqrServerBaseCursor::GetRuleUserName() {
  TqrAbstractSession* s = Database()->GetSession();
  return s ? s->GetUserName() : std::string();
}

// Every failure leaves as a code: the session lock's refusals (another
// thread inside, a failed session) become the result with their text.
template <class F>
int32_t TqrServerBaseCursor::Wrap(bool readOnlyCheck, F&& inner) {
  // The refusal comes before the session is entered, so a guarded operation on a read-only cursor
  // takes no lock. readOnlyCode_ keeps the reason: qrErrTableReadOnly for the open mode,
  // qrErrHigherTableLevel for a first-version dictionary.
  if (readOnlyCheck && readOnly_) return readOnlyCode_;
  return qrObjectCall(*this, qrCursorCall, {}, std::forward<F>(inner));
}

// Wrap is a template whose body lives in this source file, so other source files cannot
// instantiate it. This form takes a std::function and gives such callers the same check, session
// entry and error handling.
int32_t TqrServerBaseCursor::WrapCall(bool readOnlyCheck, const std::function<int32_t(const SessionLockHeld&)>& inner) {
  return Wrap(readOnlyCheck, inner);
}

int32_t TqrServerBaseCursor::BlobCopyFrom(TqrServerBaseCursor* source, int32_t sourceField, uint64_t sourceNumber,
                                          int32_t targetField, uint64_t& targetNumber, int64_t count) {
  return Wrap(false, [&](const SessionLockHeld& inSession) {
    return InternalBlobCopyFrom(inSession, source, sourceField, sourceNumber, targetField, targetNumber, count);
  });
}

// The parameter order differs from BlobCopyFrom: count comes before the target field, and
// sourceNumber is last. Both BLOB numbers are uint64_t, so exchanged arguments would compile and
// address the wrong BLOBs. The target number is an input here, while BlobCopyFrom takes it by
// reference.
int32_t TqrServerBaseCursor::BlobAppendFrom(TqrServerBaseCursor* source, int32_t sourceField, int64_t count,
                                            int32_t targetField, uint64_t targetNumber, uint64_t sourceNumber) {
  return Wrap(false, [&](const SessionLockHeld& inSession) {
    return InternalBlobAppendFrom(inSession, source, sourceField, count, targetField, targetNumber, sourceNumber);
  });
}

void TqrServerBaseCursor::OptionChanged(std::string_view name, std::string_view value) {
  TqrAbstractCursor::OptionChanged(name, value);
  // Three option names map to bits of insertOptions_, which RecordInsert hands to the inner
  // insert. Another name leaves bit at 0 and the flags alone. A value other than True clears the
  // bit, so a misspelt value switches the option off.
  uint8_t bit = 0;
  if (qrSameText(name, qrOptionInsertSetDefault)) bit = qrInsertSetDefault;
  else if (qrSameText(name, qrOptionInsertSetAutoInc)) bit = qrInsertSetAutoInc;
  else if (qrSameText(name, qrOptionInsertValidate)) bit = qrInsertValidate;
  if (!bit) return;
  if (qrSameText(value, "True")) insertOptions_ |= bit;
  else insertOptions_ &= static_cast<uint8_t>(~bit);
}

// Turns the collected lock conflict into a pending error. The details are copied into text before
// Clear empties the reason, and Clear is needed so that the next failure does not repeat this
// conflict. If the conflict lies within the same session, qrErrConflictingLock replaces the code
// given.
int32_t TqrServerBaseCursor::ReturnLockError(int32_t code) {
  TqrLockFailureReason& reason = *failureReason_;
  std::string text;
  if (reason.Count() > 0) {
    text = std::string(qrOriginMarker) + "\r\r" + reason.Text();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  }
  if (reason.SameSession) code = qrErrConflictingLock;
  reason.Clear();
  return EqrBaseException::ReturnPendingError(code, text);
}

int32_t TqrServerBaseCursor::CheckTransactionState() {
  TqrServerTransaction* t = CurrentTransaction();
  return t ? t->GetStateError() : 0;
}

// The base answer; the table cursor overrides it and allows the change for unnamed temporary
// tables.
int32_t TqrServerBaseCursor::RenameField(int32_t, std::string_view) { return qrErrNotSupported; }

// Stores the moment at which time is up, not the length, so FilterTimedOut needs one comparison
// per call. A later change of filterTimeout_ takes effect at the next start.
void TqrServerBaseCursor::StartFilterTimer() { filterDeadline_ = qrTickCount64() + filterTimeout_; }

// Inside a deadline scope the thread's deadline decides and the filter's own time is ignored;
// outside, the filter's time decides. Started at tick 100000 with 5000 ms, the filter still has
// time at 105000 and is out at 105001, while a thread deadline counts as reached on its very tick.
// The code is left alone while time remains.
bool TqrServerBaseCursor::FilterTimedOut(int32_t& code) {
  const uint64_t now = qrTickCount64();
  if (deadlineScope_ <= 0) {
    if (now > filterDeadline_) {
      code = qrErrFilterTimeout;
      return true;
    }
    return false;
  }
  if (now >= qrGetThreadDeadline64()) {
    code = qrErrTimeout;
    return true;
  }
  return false;
}

// Takes ownership of the engine. The first filter is the head of the chain itself, the second
// makes a hub holding both, and later ones go into that hub. The handle is made from the engine,
// not from the head, so it does not depend on the head staying the same.
int32_t TqrServerBaseCursor::AddToChain(qrOwnedAtomic<TqrBaseFilterEngine>& chain, TqrBaseFilterEngine* engine,
                                        TqrFilterHandle& handle) {
  if (!chain) {
    chain.reset(engine);
  } else if (auto* hub = dynamic_cast<TqrFilterEngineHub*>(chain.get())) {
    hub->AddEngine(engine);
  } else {
    // The hub takes the old head: the chain gives it up without freeing it.
    TqrBaseFilterEngine* joined = TqrFilterEngineHub::CreateForEngines(chain.get(), engine);
    (void)chain.release();
    // Without the release above, reset would free the old head that the hub now holds. The hub is
    // created before the release, so if that raises, the chain still has its head.
    chain.reset(joined);
  }
  handle = qrFilterHandle(engine);
  return 0;
}

// The chain must not be empty; the callers check that. Remove gets the head by reference and may
// put another in its place, and the chain then has to follow. With the head unchanged, the chain
// is left alone and the result is passed on.
int32_t TqrServerBaseCursor::RemoveFromChain(qrOwnedAtomic<TqrBaseFilterEngine>& chain, TqrFilterHandle handle) {
  TqrBaseFilterEngine* head = chain.get();
  const int32_t r = head->Remove(handle, head);
  if (head != chain.get()) {
    // The old head freed itself.
    (void)chain.release();
    chain.reset(head);
  }
  return r;
}

int32_t TqrServerBaseCursor::InternalKeyFilterAddCustom(const SessionLockHeld& inSession,
                                                        TqrBaseFilterDescriptor* descriptor, TqrFilterHandle& filter) {
  if (!descriptor) return qrErrInvalidParameter;
  // This filter reads its fields from the index key, not from the record. On a table cursor
  // without an index GetKeyFieldsSource raises before an engine exists, so the chain is not
  // touched.
  TqrBaseFilterEngine* engine = TqrBaseFilterEngine::CreateForDescriptor(*descriptor, GetKeyFieldsSource());
  return AddToChain(keyFilter_, engine, filter);
}

// --- public operations -----------------------------------------------------------------------------

int32_t TqrServerBaseCursor::SetToBegin() {
  return Wrap(false, [&](const SessionLockHeld& inSession) {
    InternalSetToBegin(inSession);
    return 0;
  });
}

int32_t TqrServerBaseCursor::SetToCursor(TqrAbstractCursor* other) {
  // Setting a cursor to itself succeeds without entering the session, so the state of the session
  // is not checked either.
  if (other == this) return 0;
  return Wrap(false, [&](const SessionLockHeld& inSession) { return InternalSetToCursor(inSession, other); });
}

int32_t TqrServerBaseCursor::SetToEnd() {
  return Wrap(false, [&](const SessionLockHeld& inSession) {
    InternalSetToEnd(inSession);
    return 0;
  });
}

int32_t TqrServerBaseCursor::SetToFilter(TqrBaseFilterDescriptor* recordFilter, TqrBaseFilterDescriptor* keyFilter,
                                         bool forward) {
  return Wrap(false, [&](const SessionLockHeld& inSession) -> int32_t {
    // These engines serve one search, apart from the cursor's chains, and are freed when the
    // lambda ends, by an exception too. A null descriptor leaves its engine empty, and the inner
    // search skips that test. They are switched on here, since no handle is given out for a later
    // FilterActivate.
    qrOwned<TqrBaseFilterEngine> record, key;
    if (recordFilter) record.reset(TqrBaseFilterEngine::CreateForDescriptor(*recordFilter, this));
    if (keyFilter) key.reset(TqrBaseFilterEngine::CreateForDescriptor(*keyFilter, GetKeyFieldsSource()));
    if (record) record->SetActive(true);
    if (key) key->SetActive(true);
    return InternalSetToFilter(inSession, record.get(), key.get(), forward);
  });
}

int32_t TqrServerBaseCursor::GetBookmark(const uint8_t*, uint8_t* bookmark) {
  return Wrap(false, [&](const SessionLockHeld& inSession) {
    return InternalGetBookmark(inSession, bookmark, GetBookmarkSize());
  });
}

int32_t TqrServerBaseCursor::CompareBookmarks(const uint8_t* bookmark1, const uint8_t* bookmark2, int32_t,
                                              int8_t& comparison) {
  return Wrap(false, [&](const SessionLockHeld& inSession) {
    return InternalCompareBookmarks(inSession, bookmark1, bookmark2, comparison);
  });
}

int32_t TqrServerBaseCursor::SetToBookmark(const uint8_t* bookmark, int32_t size) {
  return Wrap(false,
              [&](const SessionLockHeld& inSession) { return InternalSetToBookmark(inSession, bookmark, size); });
}

int32_t TqrServerBaseCursor::GetBookmarkKey(const uint8_t* bookmark, int32_t fieldNumber, Variant& value) {
  // Emptied before Wrap, so that a call refused at the session lock also leaves no old value
  // behind.
  value = Variant();
  return Wrap(false, [&](const SessionLockHeld& inSession) {
    return InternalGetBookmarkKey(inSession, bookmark, fieldNumber, value);
  });
}

int32_t TqrServerBaseCursor::RecNoGet(int64_t& recordNumber, bool fromEnd) {
  return Wrap(false, [&](const SessionLockHeld& inSession) -> int32_t {
    // The scope is opened here because the table cursor's InternalRecNoGet goes to its engines
    // without opening one itself. If Acquire fails, the inner operation does not run. RecNoSet and
    // AutoIncGet follow the same pattern.
    TransLockScope scope(*this);
    if (int32_t r = scope.Acquire()) return r;
    return InternalRecNoGet(inSession, recordNumber, fromEnd);
  });
}

int32_t TqrServerBaseCursor::RecNoSet(int64_t recordNumber, bool fromEnd) {
  return Wrap(false, [&](const SessionLockHeld& inSession) -> int32_t {
    TransLockScope scope(*this);
    if (int32_t r = scope.Acquire()) return r;
    return InternalRecNoSet(inSession, recordNumber, fromEnd);
  });
}

int32_t TqrServerBaseCursor::RecordGet(TqrLockType lockType, uint8_t* record) {
  return Wrap(false, [&](const SessionLockHeld& inSession) { return InternalRecordGet(inSession, lockType, record); });
}

int32_t TqrServerBaseCursor::RecordGetNext(TqrLockType lockType, uint8_t* record) {
  return Wrap(false,
              [&](const SessionLockHeld& inSession) { return InternalRecordGetNext(inSession, lockType, record); });
}

int32_t TqrServerBaseCursor::RecordGetPrior(TqrLockType lockType, uint8_t* record) {
  return Wrap(false,
              [&](const SessionLockHeld& inSession) { return InternalRecordGetPrior(inSession, lockType, record); });
}

int32_t TqrServerBaseCursor::RecordInsert(TqrLockType lockType, uint8_t* record) {
  return Wrap(false, [&](const SessionLockHeld& inSession) {
    // The flags collected by OptionChanged take effect here: they tell the inner insert which of
    // the default, auto-increment and validation steps are wanted.
    return InternalRecordInsert(inSession, lockType, insertOptions_, record);
  });
}

int32_t TqrServerBaseCursor::RecordModify(uint8_t* record, bool releaseLock) {
  return Wrap(false,
              [&](const SessionLockHeld& inSession) { return InternalRecordModify(inSession, record, releaseLock); });
}

int32_t TqrServerBaseCursor::RecordDelete(uint8_t*) {
  return Wrap(false, [&](const SessionLockHeld& inSession) { return InternalRecordDelete(inSession); });
}

int32_t TqrServerBaseCursor::RecordIsLocked(TqrLockType lockType, TqrLockPresent& present) {
  present = lpNotAtAll;
  return Wrap(false,
              [&](const SessionLockHeld& inSession) { return InternalRecordIsLocked(inSession, lockType, present); });
}

int32_t TqrServerBaseCursor::RecordLockRelease(bool all) {
  return Wrap(false, [&](const SessionLockHeld& inSession) { return InternalRecordLockRelease(inSession, all); });
}

int32_t TqrServerBaseCursor::AutoIncGet(int64_t& value) {
  value = 0;
  return Wrap(false, [&](const SessionLockHeld& inSession) -> int32_t {
    TransLockScope scope(*this);
    if (int32_t r = scope.Acquire()) return r;
    return InternalAutoIncGet(inSession, value);
  });
}

int32_t TqrServerBaseCursor::AutoIncSet(int64_t value) {
  return Wrap(true, [&](const SessionLockHeld& inSession) { return InternalAutoIncSet(inSession, value); });
}

int32_t TqrServerBaseCursor::FilterAddCustom(TqrBaseFilterDescriptor* descriptor, TqrFilterHandle& filter) {
  // The handle stays 0 when the call fails. FilterRemove reads 0 as the whole chain, so a caller
  // must look at the result before passing the handle on.
  filter = 0;
  return Wrap(false, [&](const SessionLockHeld& inSession) -> int32_t {
    if (!descriptor) return qrErrInvalidParameter;
    return AddToChain(filter_, TqrBaseFilterEngine::CreateForDescriptor(*descriptor, this), filter);
  });
}

int32_t TqrServerBaseCursor::FilterSetTimeout(uint32_t ms) {
  // Stored under the session lock without a deadline of its own.
  return qrObjectCall(*this, qrCursorSetting, {},
                      [&](const SessionLockHeld& inSession) { return InternalFilterSetTimeout(inSession, ms); });
}

int32_t TqrServerBaseCursor::InternalFilterSetTimeout(const SessionLockHeld&, uint32_t ms) {
  // A filtered search already under way keeps its old limit, because StartFilterTimer has worked
  // out the end of its time beforehand.
  filterTimeout_ = ms;
  return 0;
}

int32_t TqrServerBaseCursor::FilterActivate(TqrFilterHandle filter) {
  return Wrap(false, [&](const SessionLockHeld& inSession) {
    // With no chain yet, any handle is refused here; otherwise the head of the chain looks the
    // handle up, be it a single filter or a hub.
    return filter_ ? filter_->Activate(filter) : qrErrInvalidFilterHandle;
  });
}

int32_t TqrServerBaseCursor::FilterDeactivate(TqrFilterHandle filter) {
  return Wrap(false, [&](const SessionLockHeld& inSession) {
    return filter_ ? filter_->Deactivate(filter) : qrErrInvalidFilterHandle;
  });
}

int32_t TqrServerBaseCursor::FilterRemove(TqrFilterHandle filter) {
  return Wrap(false, [&](const SessionLockHeld& inSession) -> int32_t {
    if (!filter_) return qrErrInvalidFilterHandle;
    // Handle 0 frees the whole chain at once, so the handles given out earlier for it must not be
    // used again. Another handle goes through RemoveFromChain and concerns one filter.
    if (filter == 0) {
      qrFreeAndNil(filter_);
      return 0;
    }
    return RemoveFromChain(filter_, filter);
  });
}

int32_t TqrServerBaseCursor::SwitchToIndex(std::string_view indexName, int32_t indexNumber, bool keepPosition) {
  return Wrap(false, [&](const SessionLockHeld& inSession) {
    return InternalSwitchToIndex(inSession, indexName, indexNumber, keepPosition);
  });
}

int32_t TqrServerBaseCursor::GetIndexID(int32_t& indexNumber) {
  return Wrap(false, [&](const SessionLockHeld& inSession) { return InternalGetIndexID(inSession, indexNumber); });
}

int32_t TqrServerBaseCursor::SetToKey(TqrSearchKeyAction action, int32_t fieldCount, int32_t partialLength,
                                      bool dataIsKey, const uint8_t* keyOrRecord) {
  return Wrap(false, [&](const SessionLockHeld& inSession) {
    return InternalSetToKey(inSession, action, keyOrRecord, dataIsKey, fieldCount, partialLength);
  });
}

int32_t TqrServerBaseCursor::RecordGetForKey(int32_t fieldCount, int32_t partialLength, bool dataIsKey,
                                             const uint8_t* keyOrRecord, uint8_t* record, bool matchFirst,
                                             bool firstCall) {
  return Wrap(false, [&](const SessionLockHeld& inSession) {
    // matchFirst becomes the forward argument and picks the direction through equal keys: true
    // starts at the first, false at the last. firstCall is true to start a search and false to go
    // on from the current position. The two flags change places on the way to the inner call.
    return InternalRecordGetForKey(inSession, keyOrRecord, dataIsKey, fieldCount, partialLength, firstCall, matchFirst,
                                   record);
  });
}

int32_t TqrServerBaseCursor::RangeReset() {
  return Wrap(false, [&](const SessionLockHeld& inSession) {
    InternalRangeReset(inSession);
    return 0;
  });
}

int32_t TqrServerBaseCursor::RangeSet(int32_t startFieldCount, int32_t startPartialLength, bool startDataIsKey,
                                      const uint8_t* startKeyOrRecord, bool startInclusive, int32_t endFieldCount,
                                      int32_t endPartialLength, bool endDataIsKey, const uint8_t* endKeyOrRecord,
                                      bool endInclusive) {
  return Wrap(false, [&](const SessionLockHeld& inSession) -> int32_t {
    int32_t r;
    {
      // Two ways to fail need two cleanups: UndoOnRaise drops the range when the inner call
      // raises, and the test below does so when it returns a code. Either way a failed RangeSet
      // leaves no range, not the former one.
      UndoOnRaise reset([&] { InternalRangeReset(inSession); });
      r = InternalRangeSet(inSession, startFieldCount, startPartialLength, startDataIsKey, startKeyOrRecord,
                           startInclusive, endFieldCount, endPartialLength, endDataIsKey, endKeyOrRecord, endInclusive);
    }
    if (r != 0) InternalRangeReset(inSession);
    return r;
  });
}

int32_t TqrServerBaseCursor::CompareKeys(int32_t fieldCount, int32_t partialLength, bool firstDataIsKey,
                                         const uint8_t* first, bool secondDataIsKey, const uint8_t* second,
                                         int8_t& comparison) {
  return Wrap(false, [&](const SessionLockHeld& inSession) {
    return InternalCompareKeys(inSession, first, firstDataIsKey, second, secondDataIsKey, fieldCount, partialLength,
                               comparison);
  });
}

int32_t TqrServerBaseCursor::KeyFilterAddCustom(TqrBaseFilterDescriptor* descriptor, TqrFilterHandle& filter) {
  filter = 0;
  return Wrap(false, [&](const SessionLockHeld& inSession) {
    return InternalKeyFilterAddCustom(inSession, descriptor, filter);
  });
}

int32_t TqrServerBaseCursor::KeyFilterActivate(TqrFilterHandle filter) {
  return Wrap(false, [&](const SessionLockHeld& inSession) {
    return keyFilter_ ? keyFilter_->Activate(filter) : qrErrInvalidFilterHandle;
  });
}

int32_t TqrServerBaseCursor::KeyFilterDeactivate(TqrFilterHandle filter) {
  return Wrap(false, [&](const SessionLockHeld& inSession) {
    return keyFilter_ ? keyFilter_->Deactivate(filter) : qrErrInvalidFilterHandle;
  });
}

int32_t TqrServerBaseCursor::KeyFilterRemove(TqrFilterHandle filter) {
  return Wrap(false, [&](const SessionLockHeld& inSession) -> int32_t {
    if (!keyFilter_) return qrErrInvalidFilterHandle;
    if (filter == 0) {
      qrFreeAndNil(keyFilter_);
      return 0;
    }
    return RemoveFromChain(keyFilter_, filter);
  });
}

int32_t TqrServerBaseCursor::RecordGetBatch(int32_t maxBytes, TqrRecordGetBatchExOptions options, TStream* stream,
                                            int32_t maxRecords, bool forward) {
  return Wrap(false, [&](const SessionLockHeld& inSession) {
    return InternalRecordGetBatch(inSession, maxBytes, options, stream, maxRecords, forward);
  });
}
int32_t TqrServerBaseCursor::RecordInsertBatch(TStream* batch) {
  return Wrap(true, [&](const SessionLockHeld& inSession) { return InternalRecordInsertBatch(inSession, batch); });
}

int32_t TqrServerBaseCursor::CopyRecords(TqrAbstractCursor* destination, uint8_t blobCopyMode,
                                         int32_t maxTransactionSize) {
  return Wrap(false, [&](const SessionLockHeld& inSession) {
    // The same inner copy as CopyRecordsEx, with the validation check fixed to on. In the inner
    // call that flag comes before maxTransactionSize; bool and int32_t convert to each other
    // silently, so a swap would compile.
    return InternalCopyRecords(inSession, destination, blobCopyMode, true, maxTransactionSize);
  });
}
int32_t TqrServerBaseCursor::CopyRecordsEx(TqrAbstractCursor* destination, uint8_t blobCopyMode,
                                           int32_t maxTransactionSize, bool checkValidations) {
  return Wrap(false, [&](const SessionLockHeld& inSession) {
    return InternalCopyRecords(inSession, destination, blobCopyMode, checkValidations, maxTransactionSize);
  });
}
int32_t TqrServerBaseCursor::DeleteRecords() {
  return Wrap(true, [&](const SessionLockHeld& inSession) { return InternalDeleteRecords(inSession); });
}
// The base answer for a cursor without bulk copying. A class that supports it overrides this inner
// operation, while the public call with its session handling stays the same. InternalDeleteRecords
// and the table stream operations below are set up alike.
int32_t TqrServerBaseCursor::InternalCopyRecords(const SessionLockHeld& inSession, TqrAbstractCursor*, uint8_t, bool,
                                                 int32_t) {
  return qrErrNotSupported;
}
int32_t TqrServerBaseCursor::InternalDeleteRecords(const SessionLockHeld& inSession) { return qrErrNotSupported; }
int32_t TqrServerBaseCursor::BlobCreateFile(int32_t fieldNumber, std::string_view fileName, uint64_t& blobNumber) {
  blobNumber = 0;
  return Wrap(true, [&](const SessionLockHeld& inSession) {
    return InternalBlobCreateFile(inSession, fieldNumber, fileName, blobNumber);
  });
}
int32_t TqrServerBaseCursor::BlobDelete(int32_t fieldNumber, uint64_t blobNumber) {
  return Wrap(true,
              [&](const SessionLockHeld& inSession) { return InternalBlobDelete(inSession, fieldNumber, blobNumber); });
}
int32_t TqrServerBaseCursor::BlobFree(int32_t fieldNumber, uint64_t blobNumber) {
  return Wrap(true,
              [&](const SessionLockHeld& inSession) { return InternalBlobFree(inSession, fieldNumber, blobNumber); });
}
int32_t TqrServerBaseCursor::BlobTruncate(int32_t fieldNumber, uint64_t blobNumber, int64_t length) {
  return Wrap(true, [&](const SessionLockHeld& inSession) {
    return InternalBlobTruncate(inSession, fieldNumber, blobNumber, length);
  });
}
int32_t TqrServerBaseCursor::TableStreamGetList(TqrStrings& list) {
  // Emptied even if the call is then refused, so old names cannot be taken for the answer.
  list.clear();
  return Wrap(false, [&](const SessionLockHeld& inSession) { return InternalTableStreamGetList(inSession, list); });
}
int32_t TqrServerBaseCursor::TableStreamWrite(std::string_view streamName, TStream* stream) {
  return Wrap(
      true, [&](const SessionLockHeld& inSession) { return InternalTableStreamWrite(inSession, streamName, stream); });
}
int32_t TqrServerBaseCursor::TableStreamRead(std::string_view streamName, TStream* stream) {
  return Wrap(false,
              [&](const SessionLockHeld& inSession) { return InternalTableStreamRead(inSession, streamName, stream); });
}
int32_t TqrServerBaseCursor::TableStreamDelete(std::string_view streamName) {
  return Wrap(true, [&](const SessionLockHeld& inSession) { return InternalTableStreamDelete(inSession, streamName); });
}
int32_t TqrServerBaseCursor::InternalTableStreamGetList(const SessionLockHeld& inSession, TqrStrings&) {
  return qrErrNotSupported;
}
int32_t TqrServerBaseCursor::InternalTableStreamRead(const SessionLockHeld& inSession, std::string_view, TStream*) {
  return qrErrNotSupported;
}
int32_t TqrServerBaseCursor::InternalTableStreamWrite(const SessionLockHeld& inSession, std::string_view, TStream*) {
  return qrErrNotSupported;
}
int32_t TqrServerBaseCursor::InternalTableStreamDelete(const SessionLockHeld& inSession, std::string_view) {
  return qrErrNotSupported;
}
int32_t TqrServerBaseCursor::TableIsLocked(TqrLockType lockType, TqrLockPresent& present) {
  present = lpNotAtAll;
  return Wrap(false,
              [&](const SessionLockHeld& inSession) { return InternalTableIsLocked(inSession, lockType, present); });
}
int32_t TqrServerBaseCursor::TableLockAcquire(TqrLockType lockType) {
  return Wrap(false, [&](const SessionLockHeld& inSession) { return InternalTableLockAcquire(inSession, lockType); });
}
int32_t TqrServerBaseCursor::TableLockRelease(TqrLockType lockType, bool all) {
  return Wrap(false,
              [&](const SessionLockHeld& inSession) { return InternalTableLockRelease(inSession, lockType, all); });
}
int32_t TqrServerBaseCursor::GetRecordCountAsync(TqrAbstractTaskInfo*& task) {
  // The plain GetRecordCount also uses kind 4, so both forms ask for the same kind of count.
  return GetRecordCountExAsync(4, task);
}
int32_t TqrServerBaseCursor::GetRecordCountExAsync(uint8_t kind, TqrAbstractTaskInfo*& task) {
  task = nullptr;
  // The inner operation creates the task under the session lock and sets start if the task still
  // has to be set going. It is held in made until success is certain; up to then the caller's task
  // stays null.
  TqrServerTaskInfo* made = nullptr;
  bool start = false;
  int32_t r = Wrap(false, [&](const SessionLockHeld& inSession) {
    return InternalGetRecordCountExAsync(inSession, kind, made, start);
  });
  if (r == 0 && start) {
    // The task's thread takes the session over: started once this thread
    // has left it.
    try {
      made->Start();
    } catch (...) {
      // Start runs outside Wrap, so an exception from it has to be turned into a code by hand.
      r = HandleCurrentException();
    }
  }
  if (r != 0) {
    // Serves a refusal inside Wrap and a failed start alike: the caller gets a code and no task,
    // so a task already made has to be freed here.
    TqrAbstractServerObject::SafeFree(made);
    return r;
  }
  task = made;
  return 0;
}

int32_t TqrServerBaseCursor::InternalGetRecordCountExAsync(const SessionLockHeld&, uint8_t, TqrServerTaskInfo*& task,
                                                           bool& start) {
  // Both outputs are set although the call fails, so GetRecordCountExAsync finds no task to start
  // and none to free.
  task = nullptr;
  start = false;
  return qrErrNotSupported;
}

int32_t TqrServerBaseCursor::BlobCreate(int32_t fieldNumber, uint64_t& blobNumber) {
  blobNumber = 0;
  return Wrap(true,
              [&](const SessionLockHeld& inSession) { return InternalBlobCreate(inSession, fieldNumber, blobNumber); });
}

int32_t TqrServerBaseCursor::BlobRead(int32_t fieldNumber, uint64_t blobNumber, int64_t offset, int32_t length,
                                      TStream* stream, bool readOriginal) {
  return Wrap(false, [&](const SessionLockHeld& inSession) {
    return InternalBlobRead(inSession, fieldNumber, blobNumber, offset, length, stream, readOriginal);
  });
}

int32_t TqrServerBaseCursor::BlobWrite(int32_t fieldNumber, uint64_t blobNumber, int64_t offset, int32_t length,
                                       const void* data) {
  return Wrap(true, [&](const SessionLockHeld& inSession) {
    return InternalBlobWrite(inSession, fieldNumber, blobNumber, offset, length, data);
  });
}

int32_t TqrServerBaseCursor::BlobGetLength(int32_t fieldNumber, uint64_t blobNumber, int64_t& length,
                                           bool readOriginal) {
  length = 0;
  return Wrap(false, [&](const SessionLockHeld& inSession) {
    return InternalBlobGetLength(inSession, fieldNumber, blobNumber, length, readOriginal);
  });
}

int32_t TqrServerBaseCursor::BlobGetLengthEx(int32_t fieldNumber, uint64_t blobNumber, int64_t& length) {
  length = 0;
  return Wrap(false, [&](const SessionLockHeld& inSession) {
    return InternalBlobGetLengthEx(inSession, fieldNumber, blobNumber, length);
  });
}

int32_t TqrServerBaseCursor::Duplicate(TqrOpenMode openMode, TqrAbstractCursor*& cursor) {
  cursor = nullptr;
  return Wrap(false,
              [&](const SessionLockHeld& inSession) { return InternalDuplicate(inSession, openMode, cursor, false); });
}

int32_t TqrServerBaseCursor::ChangePassword(std::string_view password) {
  return Wrap(true, [&](const SessionLockHeld& inSession) { return InternalChangePassword(inSession, password); });
}

int32_t TqrServerBaseCursor::GetRecordCount(int64_t& count) {
  count = 0;
  return Wrap(false,
              [&](const SessionLockHeld& inSession) { return InternalGetRecordCount(inSession, 4, count, false); });
}

int32_t TqrServerBaseCursor::GetRecordCountEx(uint8_t kind, int64_t& count, bool estimate) {
  count = 0;
  return Wrap(false, [&](const SessionLockHeld& inSession) {
    // With estimate set, the table cursor may answer a range count from the index and leave the
    // filters out. Pass false where the exact number matters.
    return InternalGetRecordCount(inSession, kind, count, estimate);
  });
}

}  // namespace qr
