// The mapping cursor's construction (index choice, presented index), its
// forwarding of inner operations, record conversion, bookmarks and filters.
#include "server/cursor/qrsrServerCursorMapping.h"
#include "contract/object_call.h"
#include "dictionary/index_descriptors.h"
#include "dictionary/record_revision.h"
#include "foundation/consistency_check.h"
#include "foundation/little_endian.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllUtils.h"

namespace qr {

// --- handler ---------------------------------------------------------------------------------------

void TqrBaseMappingHandler::SetPresentedDictionary(TqrDataDictionary* dictionary) {
  // Takes ownership of the dictionary. Passing the one already held keeps it, since freeing it
  // first would leave all three pointers set to a freed object.
  if (owned_ && owned_ != dictionary) qrFreeAndNil(owned_);
  owned_ = dictionary;
  PresentedDictionary = dictionary;
  // The same object once more under another pointer: only owned_ is ever freed, the other two
  // borrow it.
  PresentedTable = dictionary;
}

// The borrowed pointers are cleared along with the owned one, so neither outlives the dictionary.
void TqrBaseMappingHandler::BeforeDestruction() {
  qrFreeAndNil(owned_);
  PresentedDictionary = nullptr;
  PresentedTable = nullptr;
  TqrObject::BeforeDestruction();
}

// --- filter engine ---------------------------------------------------------------------------------

TqrMappingFilterEngine::TqrMappingFilterEngine(TqrServerMappingCursor* cursor,
                                               std::function<TqrBaseFilterEngine*()> chain)
    : cursor_(cursor), chain_(std::move(chain)) {
  // Bound to the inner cursor, because the records it is asked about are the inner cursor's; there
  // is no descriptor behind it, hence the null.
  TqrBaseFilterEngine::Create(nullptr, cursor->Inner());
  // MapRecordFromInner writes a whole presented record here, so the size comes from the presented
  // table and not from the inner one.
  presented_.assign(static_cast<size_t>(cursor->GetTableDescriptor()->GetFieldsDescriptor()->GetRecordLength()), 0);
  SetActive(true);
}

// Activity is that of the chain at this moment. The chain is fetched anew on each call because it
// may still be null when the engine is made and may be set or replaced later.
bool TqrMappingFilterEngine::GetActive() const {
  TqrBaseFilterEngine* chain = chain_();
  return chain && chain->GetActive();
}

// The engine was created without a descriptor, so there is none to hand out; callers get an
// exception instead of a null pointer.
TqrBaseFilterDescriptor* TqrMappingFilterEngine::GetDescriptor() const {
  throw EqrMappingFilterEngine(qrErrNotSupported);
}

// Judges an inner record by converting it to the presented layout and asking the chain. Without a
// chain, or with an inactive one, the record passes and the conversion is saved. A record that
// cannot be converted counts as not matching, so it is hidden and the error code goes no further.
bool TqrMappingFilterEngine::MatchRecord(const uint8_t* innerRecord) {
  TqrBaseFilterEngine* chain = chain_();
  if (!chain || !chain->GetActive()) return true;
  // The buffer is reused from record to record: without this, a field the mapping does not set
  // would still show the value of the record before.
  cursor_->GetTableDescriptor()->GetFieldsDescriptor()->InitRecord(presented_.data());
  if (cursor_->Handler()->MapRecordFromInner(innerRecord, presented_.data()) != 0) return false;
  return chain->MatchRecord(presented_.data());
}

// --- life ------------------------------------------------------------------------------------------

TqrServerMappingCursor::TqrServerMappingCursor(TqrServerBaseCursor* inner, TqrBaseMappingHandler* handler)
    : TqrServerBaseCursor(inner->Database(), inner->OpenMode(), inner->GetTimeout()),
      inner_(inner),
      handler_(handler) {}

// The order matters: the inner index is settled first, then presented, then the buffers are sized,
// and the filter engine joins the inner cursor last, when the presented table can already be read.
// A failure in any step leaves by exception.
void TqrServerMappingCursor::DoAfterConstruction() {
  // From here on only this cursor frees the inner one.
  inner_->DetachFromParent();
  ChooseInnerIndex();
  // A starting value that PresentIndex replaces: 0 when the index is presented, a negative number
  // when it is hidden. It stays as it is only if the inner cursor has no usable index.
  presentedIndexId_ = innerIndexId_;
  PresentIndex();
  innerBuffer_.assign(static_cast<size_t>(inner_->GetTableDescriptor()->GetFieldsDescriptor()->GetRecordLength()),
                      0);
  presentedBuffer_.assign(static_cast<size_t>(GetTableDescriptor()->GetFieldsDescriptor()->GetRecordLength()), 0);
  // The handle is not kept, as the engine is never taken off again; it lives as long as the inner
  // cursor.
  TqrFilterHandle unused = 0;
  // The lambda reads filter_ at each call, so filters added to this cursor later work inside the
  // inner cursor's reads without registering anything again.
  auto* presented = qr::create<TqrMappingFilterEngine>(this, [this] { return filter_.get(); });
  if (int32_t r = inner_->InternalFilterAddEngine(qrSessionLockHeldHere(*this), presented, unused))
    throw EqrBaseException(r);
  handler_->SetMappingCursor(this);
  TqrServerBaseCursor::DoAfterConstruction();
}

// Gives an inner cursor without a current index the best one the presented fields allow: first a
// key of the reference kind, then the default index, then the first index whose key fields are all
// presented.
void TqrServerMappingCursor::ChooseInnerIndex() {
  // Made inside the inner cursor's session call.
  const SessionLockHeld inSession = qrSessionLockHeldHere(*this);
  if (int32_t r = inner_->InternalGetIndexID(inSession, innerIndexId_)) throw EqrBaseException(r);
  TqrMainIndicesDescriptor* indices = inner_->GetTableDescriptor()->GetIndicesDescriptor();
  // An index the inner cursor already stands on is kept, even if a key field of it turns out not
  // to be presented; PresentIndex deals with that case.
  if (innerIndexId_ >= 0 || !indices || indices->Count() == 0) return;
  // Accepts only composite keys without a key filter whose fields all have a presented number.
  // Another kind of key fails the cast and is refused.
  auto allPresented = [&](TqrIndexDescriptor* index) {
    auto* key = dynamic_cast<TqrCompKeyDescriptor*>(index->GetKeyDescriptor());
    if (!key || key->HasKeyFilter()) return false;
    for (int32_t k = 0; k < key->GetKeyFieldCount(); ++k)
      if (handler_->MapFieldFromInner(key->GetKeyField(k)->GetFieldNumber()) < 0) return false;
    return true;
  };
  // -1 means nothing found yet, and each later pass runs only while it stands, so an earlier pass
  // wins over a later one.
  int32_t chosen = -1;
  for (int32_t i = 0; i < indices->Count() && chosen < 0; ++i) {
    TqrBaseKeyDescriptor* key = indices->GetIndex(i)->GetKeyDescriptor();
    if (key && key->Is<TqrRefKeyDescriptor>() && !key->HasKeyFilter()) chosen = i;
  }
  // The default index number is checked against the list before use, as it may be negative or lie
  // past the end.
  const int32_t fallback = indices->GetDefaultIndex();
  if (chosen < 0 && fallback >= 0 && fallback < indices->Count() && allPresented(indices->GetIndex(fallback)))
    chosen = fallback;
  // The first fit wins. With no reference key, index 0 (the default) on a hidden field, index 1
  // with a key filter and index 2 fully presented, the default is refused and this loop settles on
  // 2.
  for (int32_t i = 0; i < indices->Count() && chosen < 0; ++i)
    if (allPresented(indices->GetIndex(i))) chosen = i;
  // Nothing fits: innerIndexId_ stays negative and the presented table ends up without indices.
  if (chosen < 0) return;
  if (int32_t r = inner_->InternalSwitchToIndex(inSession, {}, chosen, false)) throw EqrBaseException(r);
  // Asked again after the switch, so innerIndexId_ holds the number the inner cursor itself
  // reports; bookmarks are stamped with it later.
  if (int32_t r = inner_->InternalGetIndexID(inSession, innerIndexId_)) throw EqrBaseException(r);
}

// The presented table keeps only the inner cursor's current index, renumbered
// to the presented fields; an index with a key field that is not presented is
// not presented at all (negative id).
void TqrServerMappingCursor::PresentIndex() {
  TqrBaseTableDescriptor& presented = *handler_->PresentedTable;
  // Done before any early return, so indices the handler's dictionary brought along are never
  // presented by mistake.
  presented.RemoveIndicesDescriptor();
  TqrMainIndicesDescriptor* innerIndices = inner_->GetTableDescriptor()->GetIndicesDescriptor();
  if (innerIndexId_ < 0 || !innerIndices || innerIndexId_ >= innerIndices->Count()) return;
  TqrIndexDescriptor& innerIndex = *innerIndices->GetIndex(innerIndexId_);
  auto* innerComp = dynamic_cast<TqrCompKeyDescriptor*>(innerIndex.GetKeyDescriptor());
  // Every key field is checked before anything is built, so a hidden field leaves no half-made
  // index behind. Keys that are not composite name no fields here and go on to be copied as they
  // are.
  if (innerComp)
    for (int32_t k = 0; k < innerComp->GetKeyFieldCount(); ++k)
      if (handler_->MapFieldFromInner(innerComp->GetKeyField(k)->GetFieldNumber()) < 0) {
        // The result is negative for every valid index number: 0 becomes -1 and 2 becomes -3.
        // keyEngine_ and bookmarks_ stay null on this path, which makes the bookmark methods pass
        // straight through to the inner cursor.
        presentedIndexId_ = -1 - innerIndexId_;
        return;
      }
  TqrMainIndicesDescriptor* indices = presented.CreateIndicesDescriptor(&innerIndices->ClassType());
  TqrIndexDescriptor* index = indices->AddIndexCopy(innerIndex);
  if (auto* comp = dynamic_cast<TqrCompKeyDescriptor*>(index->GetKeyDescriptor())) {
    // Holds the settings of one key field while the list is rebuilt; the descriptors themselves do
    // not survive ClearKeyFields.
    struct Saved {
      int32_t Number;
      bool Ascending;
      TqrNullBehaviour Nulls;
      int32_t Bytes, Chars;
      std::string Engine, Description;
    };
    std::vector<Saved> saved;
    for (int32_t k = 0; k < comp->GetKeyFieldCount(); ++k) {
      TqrKeyFieldDescriptor& f = *comp->GetKeyField(k);
      // Only the field number changes. If inner field 2 is presented as field 0, a key on 2
      // becomes a key on 0 with the same direction, null behaviour and limits. The number cannot
      // be negative here, as the check above has returned in that case.
      saved.push_back({handler_->MapFieldFromInner(f.GetFieldNumber()), f.GetAscending(), f.GetNullBehaviour(),
                       f.GetKeyByteLimit(), f.GetKeyCharLimit(), f.GetKeyFieldEngine(), f.GetDescription()});
    }
    comp->ClearKeyFields();
    for (const Saved& s : saved) {
      TqrKeyFieldDescriptor* f = comp->AddKeyField(s.Number);
      f->SetAscending(s.Ascending);
      f->SetNullBehaviour(s.Nulls);
      // A zero limit or an empty engine name means nothing was set, so the new key field keeps
      // what AddKeyField gave it.
      if (s.Bytes) f->SetKeyByteLimit(s.Bytes);
      if (s.Chars) f->SetKeyCharLimit(s.Chars);
      if (!s.Engine.empty()) f->SetKeyFieldEngine(s.Engine);
      f->SetDescription(s.Description);
    }
    // Must come after the fields are replaced and before the check below, which would otherwise
    // risk comparing a length worked out for the old fields.
    comp->InvalidateKeyLength();
  }
  // Both indices must produce keys of one length, because bookmarks travel between the two
  // numberings as raw bytes: only the index number and the hash are rewritten, the key inside
  // stays where it is.
  QR_CHECK(index->GetKeyDescriptor()->GetKeyLength() == innerIndex.GetKeyDescriptor()->GetKeyLength(),
           "qrsrServerCursorMapping");
  keyEngine_.reset(TqrBaseKeyEngine::CreateForDescriptor(*index->GetKeyDescriptor()));
  // Made for index 0, the only number a presented index can have. The handler borrows the key
  // engine and so must be freed before it.
  bookmarks_.reset(qr::create<TqrBookmarkHandler>(0, keyEngine_.get()));
  bookmarkBuffer_.assign(static_cast<size_t>(bookmarks_->GetBookmarkSize()), 0);
  presentedIndexId_ = 0;
}

// Runs from both Shutdown and DoDestroy; the second run finds null pointers and does nothing.
void TqrServerMappingCursor::FreeOwned() {
  qrFreeAndNil(handler_);
  if (inner_) {
    TqrServerBaseCursor* inner = inner_;
    // Cleared before the inner cursor is freed, so that code reached during its destruction finds
    // null and not a cursor half gone.
    inner_ = nullptr;
    TqrAbstractServerObject::SafeFree(inner);
  }
}

// The base shuts down first, while the handler and the inner cursor still exist.
void TqrServerMappingCursor::Shutdown() {
  TqrServerBaseCursor::Shutdown();
  FreeOwned();
}

void TqrServerMappingCursor::DoDestroy() {
  // The base frees this cursor's filter chain; the inner cursor's engine
  // that reads it goes with the inner cursor below.
  TqrServerBaseCursor::DoDestroy();
  FreeOwned();
  // The bookmark handler goes before the key engine it points to.
  qrFreeAndNil(bookmarks_);
  qrFreeAndNil(keyEngine_);
}

// Still answers after FreeOwned has cleared inner_, with an empty name.
void TqrServerMappingCursor::GetTableName(std::string& name) {
  if (inner_) inner_->GetTableName(name);
  else name.clear();
}

// The callback is replaced under the padlock, so code holding it never sees the callback change
// halfway.
void TqrServerMappingCursor::SetChangeCallback(std::function<void()> callback) {
  PadlockGuard g(*padlock_);
  TqrServerBaseCursor::SetChangeCallback(std::move(callback));
}

// Renames the field in the presented table only; the inner table keeps its own name. A name that
// belongs to another field is refused, while giving a field the name it already has succeeds.
int32_t TqrServerMappingCursor::RenameField(int32_t fieldNumber, std::string_view newName) {
  TqrFieldsDescriptor& fields = *handler_->PresentedTable->GetFieldsDescriptor();
  if (fieldNumber < 0 || fieldNumber >= fields.Count()) return qrErrInvalidDescriptorNumber;
  if (const int32_t at = fields.FieldIndex(newName); at >= 0 && at != fieldNumber) return qrErrNameNotUnique;
  fields.GetField(fieldNumber)->SetName(std::string(newName));
  return 0;
}

// --- forwarded unchanged ---------------------------------------------------------------------------

int32_t TqrServerMappingCursor::AcquireTableTransLock(bool exclusive, bool noWait) {
  // Locks, transaction state and record position all belong to the inner cursor. This cursor keeps
  // no second copy of them that could get out of step.
  return inner_->AcquireTableTransLock(exclusive, noWait);
}
void TqrServerMappingCursor::ReleaseTableTransLock() { inner_->ReleaseTableTransLock(); }
int32_t TqrServerMappingCursor::CheckTransactionState() { return inner_->CheckTransactionState(); }
void TqrServerMappingCursor::InternalSetToBegin(const SessionLockHeld& inSession) {
  inner_->InternalSetToBegin(inSession);
}
int32_t TqrServerMappingCursor::InternalSetToCursor(const SessionLockHeld& inSession, TqrAbstractCursor* other) {
  // Another mapping cursor is unwrapped first, so the inner cursor is positioned from an inner
  // cursor and not from its wrapper.
  auto* mapping = dynamic_cast<TqrServerMappingCursor*>(other);
  return inner_->InternalSetToCursor(inSession, mapping ? mapping->inner_ : other);
}
void TqrServerMappingCursor::InternalSetToEnd(const SessionLockHeld& inSession) { inner_->InternalSetToEnd(inSession); }
// One size serves both numberings, since restamping a bookmark changes bytes in place and adds
// none.
int32_t TqrServerMappingCursor::GetBookmarkSize() { return inner_->GetBookmarkSize(); }
int32_t TqrServerMappingCursor::InternalRecNoGet(const SessionLockHeld& inSession, int64_t& number, bool fromEnd) {
  return inner_->InternalRecNoGet(inSession, number, fromEnd);
}
int32_t TqrServerMappingCursor::InternalRecNoSet(const SessionLockHeld& inSession, int64_t number, bool fromEnd) {
  return inner_->InternalRecNoSet(inSession, number, fromEnd);
}
int32_t TqrServerMappingCursor::InternalRecordIsLocked(const SessionLockHeld& inSession, TqrLockType lockType,
                                                       TqrLockPresent& present) {
  return inner_->InternalRecordIsLocked(inSession, lockType, present);
}
int32_t TqrServerMappingCursor::InternalRecordLockRelease(const SessionLockHeld& inSession, bool all) {
  return inner_->InternalRecordLockRelease(inSession, all);
}
int32_t TqrServerMappingCursor::InternalTableIsLocked(const SessionLockHeld& inSession, TqrLockType lockType,
                                                      TqrLockPresent& present) {
  return inner_->InternalTableIsLocked(inSession, lockType, present);
}
// The inner cursor deletes through its filter chain, which holds this
// cursor's filters: what they hide stays.
int32_t TqrServerMappingCursor::InternalDeleteRecords(const SessionLockHeld& inSession) {
  return inner_->InternalDeleteRecords(inSession);
}
int32_t TqrServerMappingCursor::InternalTableStreamGetList(const SessionLockHeld& inSession, TqrStrings& list) {
  return inner_->InternalTableStreamGetList(inSession, list);
}
int32_t TqrServerMappingCursor::InternalTableStreamRead(const SessionLockHeld& inSession, std::string_view name,
                                                        TStream* stream) {
  return inner_->InternalTableStreamRead(inSession, name, stream);
}
int32_t TqrServerMappingCursor::InternalTableStreamWrite(const SessionLockHeld& inSession, std::string_view name,
                                                         TStream* stream) {
  return inner_->InternalTableStreamWrite(inSession, name, stream);
}
int32_t TqrServerMappingCursor::InternalTableStreamDelete(const SessionLockHeld& inSession, std::string_view name) {
  return inner_->InternalTableStreamDelete(inSession, name);
}
int32_t TqrServerMappingCursor::InternalTableLockAcquire(const SessionLockHeld& inSession, TqrLockType lockType) {
  return inner_->InternalTableLockAcquire(inSession, lockType);
}
int32_t TqrServerMappingCursor::InternalTableLockRelease(const SessionLockHeld& inSession, TqrLockType lockType,
                                                         bool all) {
  return inner_->InternalTableLockRelease(inSession, lockType, all);
}
int32_t TqrServerMappingCursor::InternalAutoIncGet(const SessionLockHeld& inSession, int64_t& value) {
  return inner_->InternalAutoIncGet(inSession, value);
}
int32_t TqrServerMappingCursor::InternalAutoIncSet(const SessionLockHeld& inSession, int64_t value) {
  return inner_->InternalAutoIncSet(inSession, value);
}
IqrFieldsSource* TqrServerMappingCursor::GetKeyFieldsSource() { return inner_->GetKeyFieldsSource(); }
int32_t TqrServerMappingCursor::InternalChangePassword(const SessionLockHeld& inSession, std::string_view password) {
  return inner_->InternalChangePassword(inSession, password);
}
void TqrServerMappingCursor::GetTablePassword(std::string& password) { inner_->GetTablePassword(password); }
int32_t TqrServerMappingCursor::InternalGetRecordCount(const SessionLockHeld& inSession, uint8_t kind, int64_t& count,
                                                       bool estimate) {
  return inner_->InternalGetRecordCount(inSession, kind, count, estimate);
}

// --- field numbers translated ----------------------------------------------------------------------

int32_t TqrServerMappingCursor::InternalBlobCreate(const SessionLockHeld& inSession, int32_t fieldNumber,
                                                   uint64_t& blobNumber) {
  // Here and in the BLOB calls below, the field number arrives in the presented numbering and is
  // translated. The BLOB number passes unchanged, because the BLOB is stored by the inner table.
  return inner_->InternalBlobCreate(inSession, handler_->MapFieldToInner(fieldNumber), blobNumber);
}
int32_t TqrServerMappingCursor::InternalBlobRead(const SessionLockHeld& inSession, int32_t fieldNumber,
                                                 uint64_t blobNumber, int64_t offset, int32_t length, TStream* stream,
                                                 bool readOriginal) {
  return inner_->InternalBlobRead(inSession, handler_->MapFieldToInner(fieldNumber), blobNumber, offset, length, stream,
                                  readOriginal);
}
int32_t TqrServerMappingCursor::InternalBlobWrite(const SessionLockHeld& inSession, int32_t fieldNumber,
                                                  uint64_t blobNumber, int64_t offset, int32_t length,
                                                  const void* data) {
  return inner_->InternalBlobWrite(inSession, handler_->MapFieldToInner(fieldNumber), blobNumber, offset, length, data);
}
int32_t TqrServerMappingCursor::InternalBlobGetLength(const SessionLockHeld& inSession, int32_t fieldNumber,
                                                      uint64_t blobNumber, int64_t& length, bool readOriginal) {
  return inner_->InternalBlobGetLength(inSession, handler_->MapFieldToInner(fieldNumber), blobNumber, length,
                                       readOriginal);
}

// The source cursor of a copy reads in its own numbering; only the fields
// of this cursor are presented ones.
int32_t TqrServerMappingCursor::InternalBlobCreateFile(const SessionLockHeld& inSession, int32_t fieldNumber,
                                                       std::string_view fileName, uint64_t& blobNumber) {
  return inner_->InternalBlobCreateFile(inSession, handler_->MapFieldToInner(fieldNumber), fileName, blobNumber);
}
int32_t TqrServerMappingCursor::InternalBlobDelete(const SessionLockHeld& inSession, int32_t fieldNumber,
                                                   uint64_t blobNumber) {
  return inner_->InternalBlobDelete(inSession, handler_->MapFieldToInner(fieldNumber), blobNumber);
}
int32_t TqrServerMappingCursor::InternalBlobFree(const SessionLockHeld& inSession, int32_t fieldNumber,
                                                 uint64_t blobNumber) {
  return inner_->InternalBlobFree(inSession, handler_->MapFieldToInner(fieldNumber), blobNumber);
}
int32_t TqrServerMappingCursor::InternalBlobTruncate(const SessionLockHeld& inSession, int32_t fieldNumber,
                                                     uint64_t blobNumber, int64_t length) {
  return inner_->InternalBlobTruncate(inSession, handler_->MapFieldToInner(fieldNumber), blobNumber, length);
}
int32_t TqrServerMappingCursor::InternalBlobGetLengthEx(const SessionLockHeld& inSession, int32_t fieldNumber,
                                                        uint64_t blobNumber, int64_t& length) {
  return inner_->InternalBlobGetLengthEx(inSession, handler_->MapFieldToInner(fieldNumber), blobNumber, length);
}
int32_t TqrServerMappingCursor::BlobCreateLink(int32_t fieldNumber, std::string_view tableName,
                                               uint64_t sourceNumber, uint64_t& blobNumber) {
  return inner_->BlobCreateLink(handler_->MapFieldToInner(fieldNumber), tableName, sourceNumber, blobNumber);
}
int32_t TqrServerMappingCursor::InternalBlobCopyFrom(const SessionLockHeld& inSession, TqrServerBaseCursor* source,
                                                     int32_t sourceField, uint64_t sourceNumber, int32_t targetField,
                                                     uint64_t& targetNumber, int64_t count) {
  // sourceField is passed on untouched: translating it with this cursor's handler would pick a
  // wrong field of the source cursor.
  return inner_->InternalBlobCopyFrom(inSession, source, sourceField, sourceNumber,
                                      handler_->MapFieldToInner(targetField), targetNumber, count);
}
int32_t TqrServerMappingCursor::InternalBlobAppendFrom(const SessionLockHeld& inSession, TqrServerBaseCursor* source,
                                                       int32_t sourceField, int64_t count, int32_t targetField,
                                                       uint64_t targetNumber, uint64_t sourceNumber) {
  // The order of arguments differs from InternalBlobCopyFrom: the count comes before the target
  // field, and the target number before the source number. Both numbers have the same type, so the
  // compiler would not notice a swap.
  return inner_->InternalBlobAppendFrom(inSession, source, sourceField, count, handler_->MapFieldToInner(targetField),
                                        targetNumber, sourceNumber);
}
bool TqrServerMappingCursor::GetBlobLinkInfo(int32_t fieldNumber, uint64_t blobNumber, std::string& tableName,
                                             uint64_t& sourceNumber) {
  return inner_->GetBlobLinkInfo(handler_->MapFieldToInner(fieldNumber), blobNumber, tableName, sourceNumber);
}

// --- records ---------------------------------------------------------------------------------------

int32_t TqrServerMappingCursor::ReadMapped(int32_t r, uint8_t* record) {
  // Takes the result of an inner read that has just filled innerBuffer_. An error, or the end of
  // the records, goes back as it is with the caller's record untouched; a null record means the
  // caller wanted only the move or the lock.
  if (r != 0 || !record) return r;
  return handler_->MapRecordFromInner(innerBuffer_.data(), record);
}

int32_t TqrServerMappingCursor::InternalRecordGet(const SessionLockHeld& inSession, TqrLockType lockType,
                                                  uint8_t* record) {
  // The inner read is an argument, so it has finished before ReadMapped looks at the buffer. A
  // null record is passed on as null, which spares the inner cursor a copy nobody reads.
  return ReadMapped(inner_->InternalRecordGet(inSession, lockType, record ? innerBuffer_.data() : nullptr), record);
}
int32_t TqrServerMappingCursor::InternalRecordGetNext(const SessionLockHeld& inSession, TqrLockType lockType,
                                                      uint8_t* record) {
  return ReadMapped(inner_->InternalRecordGetNext(inSession, lockType, record ? innerBuffer_.data() : nullptr), record);
}
int32_t TqrServerMappingCursor::InternalRecordGetPrior(const SessionLockHeld& inSession, TqrLockType lockType,
                                                       uint8_t* record) {
  return ReadMapped(inner_->InternalRecordGetPrior(inSession, lockType, record ? innerBuffer_.data() : nullptr),
                    record);
}
int32_t TqrServerMappingCursor::InternalRecordDelete(const SessionLockHeld& inSession) {
  return inner_->InternalRecordDelete(inSession);
}

int32_t TqrServerMappingCursor::InternalRecordInsert(const SessionLockHeld& inSession, TqrLockType lockType,
                                                     uint8_t options, uint8_t* record) {
  if (!record) return qrErrInvalidParameter;
  // Defaults and validations work on the presented record and therefore run before it is
  // converted. Defaults come first, so the validation sees the values they filled in.
  if ((options & qrInsertSetDefault) && defaults_) defaults_->ApplyInsertDefaults(record);
  if ((options & qrInsertValidate) && validations_) validations_->ValidateRecord(nullptr, record);
  // innerBuffer_ still holds whatever was read last; without this, fields that are not presented
  // would be stored with another record's values.
  inner_->GetTableDescriptor()->GetFieldsDescriptor()->InitRecord(innerBuffer_.data());
  if (int32_t r = handler_->MapRecordToInner(record, innerBuffer_.data())) return r;
  return inner_->InternalRecordInsert(inSession, lockType, options, innerBuffer_.data());
}

int32_t TqrServerMappingCursor::InternalRecordModify(const SessionLockHeld& inSession, uint8_t* record,
                                                     bool releaseLock) {
  if (!record) return qrErrInvalidParameter;
  if (defaults_) defaults_->ApplyModifyDefaults(record);
  if (validations_) {
    // The validation compares the old record with the new one, so the stored one is read into
    // presentedBuffer_, without a lock. This read also goes through innerBuffer_.
    if (int32_t r = InternalRecordGet(inSession, qrltNoLock, presentedBuffer_.data())) return r;
    validations_->ValidateRecord(presentedBuffer_.data(), record);
  }
  // The stored record is the base onto which the caller's fields are laid. With inner fields 1, 2,
  // 3 and the middle one not presented, a caller changing the first to 5 stores 5, 2, 3; starting
  // from an empty record would lose the 2.
  if (int32_t r = inner_->InternalRecordGet(inSession, qrltNoLock, innerBuffer_.data())) return r;
  if (int32_t r = handler_->MapRecordToInner(record, innerBuffer_.data())) return r;
  if (int32_t r = inner_->InternalRecordModify(inSession, innerBuffer_.data(), releaseLock)) return r;
  // The caller's next modify must carry the revision just stored, as it
  // would after a modify on the inner cursor itself.
  TqrFieldsDescriptor& innerFields = *inner_->GetTableDescriptor()->GetFieldsDescriptor();
  // A negative number means the table has no revision field. One that exists but is not presented
  // also ends as negative, and then there is nothing to hand back.
  const int32_t innerRevision = qrRecordRevisionField(innerFields);
  const int32_t presented = innerRevision < 0 ? -1 : handler_->MapFieldFromInner(innerRevision);
  if (presented >= 0) {
    Variant value;
    // Read from innerBuffer_ after the modify, which is where the inner cursor has left the new
    // revision.
    innerFields.GetFieldAsVariant(innerBuffer_.data(), innerRevision, value);
    handler_->PresentedTable->GetFieldsDescriptor()->SetFieldFromVariant(record, presented, value);
  }
  return 0;
}

void TqrServerMappingCursor::IterateRecords(uint8_t* record, bool backward, const TqrIterateRecordCallback& onRecord) {
  uint8_t* target = record ? record : presentedBuffer_.data();
  // A buffer of its own and not innerBuffer_: a callback that reads through this cursor would
  // otherwise overwrite the record the iteration is working on.
  std::vector<uint8_t> inner(innerBuffer_.size());
  inner_->IterateRecords(inner.data(), backward, [&](uint8_t* innerRecord, int64_t refNr) {
    if (!onRecord) return false;
    // A failed conversion answers the same false as a callback that declines; the error code
    // itself is not passed on.
    if (handler_->MapRecordFromInner(innerRecord, target) != 0) return false;
    return onRecord(target, refNr);
  });
}

// --- bookmarks -------------------------------------------------------------------------------------

namespace {
// Writes the index number at bytes 4 to 7 and then the hash at bytes 0 to 3. The order is fixed
// because the hash covers everything from byte 4 on, the index number included: for a size of 40
// it runs over 36 bytes.
void StampBookmark(uint8_t* bookmark, int32_t size, int32_t indexId) {
  qrPutLE32(bookmark + 4, static_cast<uint32_t>(indexId));
  qrPutLE32(bookmark, qrElfHash(bookmark + 4, static_cast<size_t>(size - 4)));
}
}  // namespace

int32_t TqrServerMappingCursor::InternalGetBookmark(const SessionLockHeld& inSession, uint8_t* bookmark, int32_t size) {
  // The inner cursor writes the bookmark with its own index number. If that is 3, the stamp below
  // turns it into 0, the number callers of this cursor know; the position and key in it stay as
  // written.
  const int32_t r = inner_->InternalGetBookmark(inSession, bookmark, size);
  if (r != 0 || !bookmarks_ || !bookmark) return r;
  // The stamp hashes GetBookmarkSize() bytes, so a shorter buffer would be read past its end.
  if (size < bookmarks_->GetBookmarkSize()) return qrErrInvalidParameter;
  StampBookmark(bookmark, bookmarks_->GetBookmarkSize(), 0);
  return 0;
}

int32_t TqrServerMappingCursor::InternalCompareBookmarks(const SessionLockHeld& inSession, const uint8_t* b1,
                                                         const uint8_t* b2, int8_t& answer) {
  // Bookmarks given out for a presented index carry index number 0 and a hash to match, so they
  // are compared by the handler made for that number and not by the inner cursor.
  if (!bookmarks_) return inner_->InternalCompareBookmarks(inSession, b1, b2, answer);
  if (!b1 || !b2) return qrErrInvalidParameter;
  int result = 0;
  const int32_t r = bookmarks_->CompareBookmarks(b1, b2, bookmarks_->GetBookmarkSize(), result);
  answer = static_cast<int8_t>(result);
  return r;
}

int32_t TqrServerMappingCursor::InternalSetToBookmark(const SessionLockHeld& inSession, const uint8_t* bookmark,
                                                      int32_t size) {
  // A bookmark that does not pass as one of the presented index goes to the inner cursor
  // unchanged, which then accepts or refuses it by its own rules.
  if (!bookmarks_ || !bookmark || bookmarks_->CheckBookmark(bookmark, size) != 0)
    return inner_->InternalSetToBookmark(inSession, bookmark, size);
  const int32_t n = bookmarks_->GetBookmarkSize();
  // The reverse of InternalGetBookmark: index number 0 becomes innerIndexId_ again, with a new
  // hash. It is done on a copy, since the caller's bookmark is const and must stay valid for the
  // next use.
  std::copy(bookmark, bookmark + n, bookmarkBuffer_.begin());
  StampBookmark(bookmarkBuffer_.data(), n, innerIndexId_);
  return inner_->InternalSetToBookmark(inSession, bookmarkBuffer_.data(), n);
}

int32_t TqrServerMappingCursor::InternalGetBookmarkKey(const SessionLockHeld& inSession, const uint8_t* bookmark,
                                                       int32_t fieldNumber, Variant& value) {
  if (!bookmarks_) return inner_->InternalGetBookmarkKey(inSession, bookmark, fieldNumber, value);
  if (!bookmark) return qrErrInvalidParameter;
  std::vector<Variant> values;
  if (int32_t r = bookmarks_->GetBookmarkKey(bookmark, bookmarks_->GetBookmarkSize(), values)) return r;
  // fieldNumber counts the fields within the key, not those of the table: a key of two fields
  // accepts 0 and 1.
  if (fieldNumber < 0 || static_cast<size_t>(fieldNumber) >= values.size()) return qrErrInvalidDescriptorNumber;
  value = values[static_cast<size_t>(fieldNumber)];
  return 0;
}

// --- filters and indices ---------------------------------------------------------------------------

int32_t TqrServerMappingCursor::InternalFilterSetTimeout(const SessionLockHeld& inSession, uint32_t ms) {
  // Set on both cursors, as the presented filters run inside the inner cursor's reads. If the base
  // refuses, the inner timeout stays as it was.
  if (int32_t r = TqrServerBaseCursor::InternalFilterSetTimeout(inSession, ms)) return r;
  return inner_->InternalFilterSetTimeout(inSession, ms);
}

int32_t TqrServerMappingCursor::InternalSetToFilter(const SessionLockHeld& inSession, TqrBaseFilterEngine* recordFilter,
                                                    TqrBaseFilterEngine* keyFilter, bool forward) {
  // Without a record filter there is nothing to convert. The key filter is passed on as given in
  // both cases.
  if (!recordFilter) return inner_->InternalSetToFilter(inSession, nullptr, keyFilter, forward);
  // The filter expects presented records while the inner cursor supplies its own, so it is wrapped
  // in the same engine that serves the filter chain. The wrapper lives only for this call.
  qrOwned<TqrMappingFilterEngine> wrapper(
      qr::create<TqrMappingFilterEngine>(this, [recordFilter] { return recordFilter; }));
  return inner_->InternalSetToFilter(inSession, wrapper.get(), keyFilter, forward);
}

int32_t TqrServerMappingCursor::InternalGetIndexID(const SessionLockHeld& inSession, int32_t& number) {
  // 0 for a presented index, negative otherwise: with inner index 2 hidden, the answer is -3.
  number = presentedIndexId_;
  return 0;
}

int32_t TqrServerMappingCursor::InternalSwitchToIndex(const SessionLockHeld& inSession, std::string_view name,
                                                      int32_t number, bool) {
  if (!name.empty() && number != -1) return qrErrNotSupported;
  // The order is settled at construction. Asking for the current number changes nothing, and so
  // does -1, which stands for no number given; another number ends in the error below.
  if (number == -1 || number == presentedIndexId_) return 0;
  return EqrBaseException::ReturnPendingError(qrErrNoSuchIndex, {});
}

// --- refused ---------------------------------------------------------------------------------------

int32_t TqrServerMappingCursor::InternalSetToKey(const SessionLockHeld& inSession, TqrSearchKeyAction, const uint8_t*,
                                                 bool, int32_t, int32_t) {
  // This and the key calls that follow answer without touching the inner cursor, so its position
  // and range stay as they were.
  return qrErrNotSupported;
}
int32_t TqrServerMappingCursor::InternalRecordGetForKey(const SessionLockHeld& inSession, const uint8_t*, bool, int32_t,
                                                        int32_t, bool, bool, uint8_t*) {
  return qrErrNotSupported;
}
int32_t TqrServerMappingCursor::InternalRangeSet(const SessionLockHeld& inSession, int32_t, int32_t, bool,
                                                 const uint8_t*, bool, int32_t, int32_t, bool, const uint8_t*, bool) {
  return qrErrNotSupported;
}
int32_t TqrServerMappingCursor::InternalCompareKeys(const SessionLockHeld& inSession, const uint8_t*, bool,
                                                    const uint8_t*, bool, int32_t, int32_t, int8_t&) {
  return qrErrNotSupported;
}
int32_t TqrServerMappingCursor::InternalDuplicate(const SessionLockHeld& inSession, TqrOpenMode,
                                                  TqrAbstractCursor*& cursor, bool) {
  // Cleared even though the call is refused, so the caller is not left with an old pointer that
  // looks like a new cursor.
  cursor = nullptr;
  return qrErrNotSupported;
}

}  // namespace qr

namespace qr {

// The handler is consumed in every case, whether the call succeeds or not. The inner cursor is
// consumed only once construction begins; after a null argument or a refused session lock it still
// belongs to the caller.
int32_t qrCreateMappingCursor(TqrServerBaseCursor* inner, TqrBaseMappingHandler* handler,
                              TqrServerMappingCursor*& cursor) {
  cursor = nullptr;
  if (!inner || !handler) {
    qrFreeAndNil(handler);
    return qrErrInvalidParameter;
  }
  bool handed = false;
  // Construction switches indices and adds a filter on the inner cursor, both of which need its
  // session lock, so the whole of it runs inside one call on that cursor.
  const int32_t r = qrObjectCall(*inner, qrCursorSetting, {}, [&]() -> int32_t {
    // Set before the construction and not after it: a construction that throws has already freed
    // the handler, and the cleanup below would free it a second time. The caller's cursor stays
    // null then, as the assignment is never reached.
    handed = true;
    try {
      cursor = qr::create<TqrServerMappingCursor>(inner, handler);
    } catch (...) {
      // The failed construction freed the inner cursor and the handler.
      return qrConvertException();
    }
    return 0;
  });
  // Refused by the session lock: the handler was never handed over.
  if (!handed) qrFreeAndNil(handler);
  return r;
}

}  // namespace qr
