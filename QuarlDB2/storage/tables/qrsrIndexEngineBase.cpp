/*
 * Keeps a table's indices in step with its records, and supplies the cursor positions and bulk
 * loaders that work on them. The indices engine holds one index engine per index descriptor and a
 * parallel list of key buffers, so the buffers are freed before the engine list changes and
 * allocated again afterwards. A record change goes index by index: the key is built into a buffer,
 * then inserted or deleted, and a refused insert is undone in the indices already done. Refused
 * and missing keys come back as result codes with their text left as the pending error.
 */
#include "storage/tables/qrsrIndexEngineBase.h"
#include "dictionary/storage_descriptors.h"
#include "foundation/consistency_check.h"
#include "foundation/little_endian.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include "storage/block_access.h"
#include <cstring>

namespace qr {

namespace {

constexpr const char* kIndexBaseModule = "qrsrIndexEngineBase";

const char* OperationName(TqrKeyOperation op) {
  switch (op) {
    case TqrKeyOperation::Insert:
      return "Insert";
    case TqrKeyOperation::Delete:
      return "Delete";
    case TqrKeyOperation::ModifyDelete:
      return "Modify/Delete";
    case TqrKeyOperation::ModifyInsert:
      return "Modify/Insert";
  }
  return "";
}

// Compares instead of subtracting, because the difference of two 64-bit numbers can overflow or
// lose its sign when cut to int.
int CompareNumbers(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

void TqrBlockIndexTransaction::MarkCorrupt() { transaction_.MarkCorrupt(); }

void TqrBlockIndexTransaction::MarkCorruptIn(const std::string& fileName) { transaction_.MarkCorrupt(fileName); }

// ---- index header access ----------------------------------------------------------

void TqrBaseIndexHeaderAccess::Create(TqrBaseTransaction* transaction, int32_t partialLength, int32_t fieldCount,
                                      bool forWrite, bool fileForWrite, TqrBaseIndexEngine& indexEngine) {
  Transaction = transaction;
  PartialLength = partialLength;
  FieldCount = fieldCount;
  ForWrite = forWrite;
  FileForWrite = fileForWrite;
  IndexEngine = &indexEngine;
  IndexNumber = indexEngine.IndexNumber();
}

// The header access owns the file header it opened; both this and Reset give it back, and after
// Reset the next GetFileHeader opens it again.
void TqrBaseIndexHeaderAccess::BeforeDestruction() { qrFreeAndNil(fileHeader_); }

void TqrBaseIndexHeaderAccess::Reset() { qrFreeAndNil(fileHeader_); }

// Opens the header on first use and keeps it, so later calls get the same object. The opening
// follows FileForWrite, not ForWrite, and that choice holds until Reset.
TqrBaseFileHeaderAccess& TqrBaseIndexHeaderAccess::GetFileHeader() {
  if (!fileHeader_) {
    TqrBlockAccess* access = IndexEngine->BlockAccess();
    QR_CHECK(access != nullptr, kIndexBaseModule);
    fileHeader_ = access->OpenHeader(Transaction, FileForWrite).release();
  }
  return *fileHeader_;
}

// ---- index engine ----------------------------------------------------------------

void TqrBaseIndexEngine::Create(TqrBaseIndicesEngine& owner, TqrIndexDescriptor& descriptor,
                                TqrBaseKeyEngine* keyEngine) {
  // Stored before anything that can throw: the caller has already given up ownership, so from here
  // on only this engine can free the key engine.
  keyEngine_ = keyEngine;
  owner_ = &owner;
  indexNumber_ = descriptor.GetNumber();
  indexName_ = descriptor.GetName();
  fileNumber_ = descriptor.GetFileNumber();
  bookmarks_ = create<TqrBookmarkHandler>(indexNumber_, keyEngine_);
  const uint8_t mode = descriptor.GetDuplicates();
  // Mode 0 gives a unique index. Mode 1 sets both flags: duplicates are let in, but with
  // uniqueness meant for keys without nulls. Any other mode allows duplicates outright.
  allowsDuplicates_ = mode != 0;
  uniqueIgnoringNulls_ = mode == 1;
  // A key that can't hold nulls gains nothing from mode 1, so the index is treated exactly as mode
  // 0, with both flags false.
  if (mode == 1 && !descriptor.GetKeyDescriptor()->MayContainNulls()) allowsDuplicates_ = uniqueIgnoringNulls_ = false;
  isRefKey_ = descriptor.GetKeyDescriptor()->Is<TqrRefKeyDescriptor>();
  if (TqrFileDescriptor* file = descriptor.GetFileDescriptor()) fileName_ = file->GetExtension();
}

void TqrBaseIndexEngine::BeforeDestruction() {
  // The bookmark handler was made with a pointer to the key engine, so it goes first.
  qrFreeAndNil(bookmarks_);
  qrFreeAndNil(keyEngine_);
  TqrBaseRegisterableEngine::BeforeDestruction();
}

// Takes ownership of keyEngine at once, even when it fails: an unknown engine name throws and the
// key engine is freed with the local owner. On success the caller owns the returned raw pointer.
TqrBaseIndexEngine* TqrBaseIndexEngine::CreateForDescriptor(TqrBaseIndicesEngine& owner, TqrIndexDescriptor& descriptor,
                                                            TqrBaseKeyEngine* keyEngine) {
  qrOwned<TqrBaseKeyEngine> key(keyEngine);
  const std::string& name = descriptor.GetIndexEngine();
  const ClassInfo& cls = qrFindEngineClass<TqrBaseIndexEngine>(name, "index");
  if (!cls.factory || !cls.InheritsFrom(StaticClass()))
    throw EqrBaseIndexEngineException(qrErrUnsupportedEngine, "Unknown %s engine: \"%s\"", {"index", name});
  qrOwned<TqrBaseIndexEngine> engine(static_cast<TqrBaseIndexEngine*>(cls.factory()));
  // Ownership of the key engine passes to the index engine here, whose BeforeDestruction frees it.
  engine->Create(owner, descriptor, key.release());
  return engine.release();
}

TqrBlockAccess* TqrBaseIndexEngine::BlockAccess() const { return owner_->GetBlockAccess(fileNumber_); }

std::string TqrBaseIndexEngine::FileName() const {
  // An index kept in the table's main file has no extension of its own: the
  // extension alone would name it "".
  if (TqrBlockAccess* access = owner_ ? BlockAccess() : nullptr; access && access->File) return access->GetFileName();
  return fileName_;
}

qrOwned<TqrBaseIndexHeaderAccess> TqrBaseIndexEngine::CreateHeaderAccess(TqrBaseTransaction* transaction,
                                                                         bool forWrite, bool fileForWrite,
                                                                         int32_t partialLength, int32_t fieldCount) {
  // The owner picks the header access class. The base NewHeaderAccess throws, so an indices engine
  // whose indices use this must override it.
  qrOwned<TqrBaseIndexHeaderAccess> access(owner_->NewHeaderAccess());
  access->Create(transaction, partialLength, fieldCount, forWrite, fileForWrite, *this);
  return access;
}

// Keys lie packed in one array, KeyLength bytes apart, with refs in the same order. Stops at the
// first key that isn't there and puts its position in missing; the keys before it are already
// deleted and stay so. On success missing is left untouched.
bool TqrBaseIndexEngine::DeleteKeys(IqrIndexTransaction& t, const uint8_t* keys, const int64_t* refs, size_t count,
                                    size_t& missing) {
  const size_t length = KeyEngine().KeyLength();
  for (size_t i = 0; i < count; ++i) {
    if (!DeleteKey(t, keys + i * length, refs[i])) {
      missing = i;
      return false;
    }
  }
  return true;
}

TqrBaseBulkBuilder* TqrBaseIndexEngine::CreateBulkBuilder(IqrIndexTransaction&) {
  return create<TqrDefaultIndexBulkBuilder>(*this);
}

// Reports a refused insert: leaves the details as the pending error and returns the code for the
// caller to pass on. It doesn't mark the file corrupt, since a duplicate key is an ordinary
// outcome once the caller has undone its earlier inserts.
int32_t TqrBaseIndexEngine::KeyViolation(TqrKeyOperation operation, const uint8_t* key, int64_t refNr) {
  std::string text = qrOriginMarker;
  text += "\r\nOperation: ";
  text += OperationName(operation);
  text += "\r\nFile: \"" + FileName() + "\"";
  text += "\r\nIndex: \"" + indexName_ + "\"";
  text += "\r\nKey: " + keyEngine_->KeyToText(key);
  text += "\r\nRefNr: " + std::to_string(refNr);
  EqrBaseException::SetPendingError(qrErrKeyViolation, text);
  return qrErrKeyViolation;
}

int32_t TqrBaseIndexEngine::MissingKey(IqrIndexTransaction& t, TqrKeyOperation operation, const uint8_t* key,
                                       int64_t refNr) {
  const std::string file = FileName();
  // An existing record without its index entry means that index and table disagree, so unlike a
  // key violation this marks the file corrupt before reporting.
  t.MarkCorruptIn(file);
  // Worded as the table's check reports the same damage.
  std::string text = qrOriginMarker + " [" + file + "] index " + indexName_ + ": the record of RefNr " +
                     std::to_string(refNr) + " has no entry";
  text += "\r\nOperation: ";
  text += OperationName(operation);
  text += "\r\nKey: " + keyEngine_->KeyToText(key);
  EqrBaseException::SetPendingError(qrErrCorruptFile, text);
  return qrErrCorruptFile;
}

// ---- indices engine -------------------------------------------------------------

void TqrBaseIndicesEngine::Create(TqrBaseIndicesDescriptor& descriptor, IqrIndexTransaction*,
                                  std::vector<TqrBlockAccess*> blockAccesses) {
  descriptor_ = &descriptor;
  blockAccesses_ = std::move(blockAccesses);
  // Engines are made in descriptor order, because AddIndexEngine insists that each index's number
  // equals the count of engines so far.
  for (int32_t i = 0; i < descriptor.Count(); ++i) AddIndexEngine(*descriptor.GetIndex(i));
  AllocateBuffers();
}

void TqrBaseIndicesEngine::BeforeDestruction() {
  // Must come before the engines go, as each buffer is freed through the key engine of its own
  // index.
  FreeBuffers();
  // The last index first, its slot emptied before it is freed.
  while (!indices_.empty()) {
    indices_.back().reset();
    indices_.pop_back();
  }
  TqrBaseRegisterableEngine::BeforeDestruction();
}

int32_t TqrBaseIndicesEngine::OwnerId() const { return static_cast<int32_t>(descriptor_->GetID()); }

TqrBaseIndexHeaderAccess* TqrBaseIndicesEngine::NewHeaderAccess() {
  throw EqrBaseIndicesEngineException(qrErrNotSupported);
}

void TqrBaseIndicesEngine::AddIndexEngine(TqrIndexDescriptor& descriptor) {
  QR_CHECK(descriptor.GetNumber() == GetIndexCount(), kIndexBaseModule);
  TqrBaseKeyEngine* key = TqrBaseKeyEngine::CreateForDescriptor(*descriptor.GetKeyDescriptor());
  // The slot is made first, so no growth of the vector can fail between making the engine and
  // storing it. If making it throws, the empty slot is taken off again and the list is as before.
  indices_.push_back(nullptr);
  try {
    indices_.back().reset(TqrBaseIndexEngine::CreateForDescriptor(*this, descriptor, key));
  } catch (...) {
    indices_.pop_back();
    throw;
  }
}

void TqrBaseIndicesEngine::AllocateBuffers() {
  // Drops the old buffers while the engine at each position is still the one that allocated them.
  // Callers that change the engine list must therefore call FreeBuffers themselves beforehand; it
  // leaves the buffer list empty, which makes this call harmless.
  FreeBuffers();
  inserted_ = false;
  buffers_.resize(indices_.size());
  for (size_t i = 0; i < indices_.size(); ++i) {
    buffers_[i].key1 = indices_[i]->KeyEngine().NewKey();
    buffers_[i].key2 = indices_[i]->KeyEngine().NewKey();
  }
}

void TqrBaseIndicesEngine::FreeBuffers() {
  // The remembered insert points into key1 of these buffers, so InsertedKey must stop answering
  // before they are freed.
  inserted_ = false;
  for (size_t i = 0; i < buffers_.size(); ++i) {
    indices_[i]->KeyEngine().FreeKey(buffers_[i].key1);
    indices_[i]->KeyEngine().FreeKey(buffers_[i].key2);
  }
  buffers_.clear();
}

void TqrBaseIndicesEngine::CheckNumber(bool ok, int32_t number) const {
  if (!ok)
    throw EqrBaseIndicesEngineException(qrErrIndexNumberOutOfRange,
                                        "Index number passed to routine is out of range [%d]", {number});
}

void TqrBaseIndicesEngine::AddIndex(IqrIndexTransaction& t, int32_t number) {
  // The descriptor must already hold the new index, as its last one, while the engine list doesn't
  // yet. With three engines, the descriptor counts four and number must be 3.
  CheckNumber(number == descriptor_->Count() - 1 && GetIndexCount() + 1 == descriptor_->Count(), number);
  FreeBuffers();
  try {
    AddIndexEngine(*descriptor_->GetIndex(number));
    IndexAdded(t, number);
  } catch (...) {
    // The existing indices need their buffers back even when the addition fails, since the record
    // operations index buffers_ without checking its size.
    AllocateBuffers();
    throw;
  }
  AllocateBuffers();
}

void TqrBaseIndicesEngine::RemoveIndex(IqrIndexTransaction& t, int32_t number) {
  // The reverse of AddIndex: the descriptor has already dropped the index, so the engine list must
  // be exactly one longer than the descriptor's.
  CheckNumber(number >= 0 && number < GetIndexCount() && GetIndexCount() == descriptor_->Count() + 1, number);
  RemoveIndexBlocks(t, number);
  ForgetIndexEngine(number);
}

void TqrBaseIndicesEngine::RemoveIndexBlocks(IqrIndexTransaction& t, int32_t number) {
  CheckNumber(number >= 0 && number < GetIndexCount(), number);
  // The index engine must still be in its place here, because it empties its own storage; only
  // ForgetIndexEngine takes it out of the list.
  indices_[static_cast<size_t>(number)]->Truncate(t);
  IndexRemoved(t, number);
}

void TqrBaseIndicesEngine::ForgetIndexEngine(int32_t number) {
  CheckNumber(number >= 0 && number < GetIndexCount(), number);
  FreeBuffers();
  qrOwned<TqrBaseIndexEngine> removed = std::move(indices_[static_cast<size_t>(number)]);
  indices_.erase(indices_.begin() + number);
  removed.reset();
  // Engines after the gap move down by one and must carry their new position as number. Removing
  // index 1 of four turns indices 2 and 3 into 1 and 2.
  for (size_t i = static_cast<size_t>(number); i < indices_.size(); ++i)
    indices_[i]->SetIndexNumber(static_cast<int32_t>(i));
  IndexForgotten(number);
  AllocateBuffers();
}

namespace {

// One record's key changes: the engine may keep the header pages it
// fetched for them until the last index is done.
class HeaderPagesHeld {
 public:
  // The destructor ends the hold on every way out, including the early error returns of the record
  // operations.
  explicit HeaderPagesHeld(TqrBaseIndicesEngine& engine) : engine_(engine) { engine_.HoldHeaderPages(true); }
  ~HeaderPagesHeld() { engine_.HoldHeaderPages(false); }
  HeaderPagesHeld(const HeaderPagesHeld&) = delete;
  HeaderPagesHeld& operator=(const HeaderPagesHeld&) = delete;

 private:
  TqrBaseIndicesEngine& engine_;
};

}  // namespace

// All or nothing: either every index that wants an entry gets one, or the keys already inserted
// are taken out and the error is returned. On success the keys stay in key1 and can be had through
// InsertedKey until the next record operation or buffer change.
int32_t TqrBaseIndicesEngine::InsertRecordKeys(IqrIndexTransaction& t, const uint8_t* record, int64_t refNr) {
  HeaderPagesHeld held(*this);
  inserted_ = false;
  int32_t result = 0;
  size_t i = 0;
  for (; i < indices_.size(); ++i) {
    Buffers& b = buffers_[i];
    const int32_t built = indices_[i]->KeyEngine().BuildKey(record, b.key1, false, refNr);
    b.has1 = built == qrKeyBuilt;
    // The index takes no entry for this record. has1 is now false, so the undo below passes over
    // it too.
    if (built == qrKeyNoEntry) continue;
    if (built != qrKeyBuilt) {
      result = built;
      break;
    }
    if (!indices_[i]->InsertKey(t, b.key1, refNr)) {
      result = indices_[i]->KeyViolation(TqrKeyOperation::Insert, b.key1, refNr);
      break;
    }
  }
  if (result == 0) {
    inserted_ = true;
    insertedRef_ = refNr;
    return 0;
  }
  // Starts at the index before the failed one, whose key never went in. A failure at index 2
  // undoes index 1, then index 0. A key that can't be removed again leaves an entry without a
  // record, hence the corrupt mark.
  while (i-- > 0) {
    if (buffers_[i].has1 && !indices_[i]->DeleteKey(t, buffers_[i].key1, refNr)) {
      t.MarkCorruptIn(indices_[i]->FileName());
      break;
    }
  }
  return result;
}

// Deletes without undo: a key that can't be built or found shows damage, so the file is marked
// corrupt and the work stops there. A record without an entry in some index is no error.
int32_t TqrBaseIndicesEngine::DeleteRecordKeys(IqrIndexTransaction& t, const uint8_t* record, int64_t refNr) {
  HeaderPagesHeld held(*this);
  inserted_ = false;
  for (size_t i = 0; i < indices_.size(); ++i) {
    Buffers& b = buffers_[i];
    const int32_t built = indices_[i]->KeyEngine().BuildKey(record, b.key2, false, refNr);
    if (built == qrKeyNoEntry) continue;
    if (built == qrKeyBuilt && !indices_[i]->DeleteKey(t, b.key2, refNr))
      return indices_[i]->MissingKey(t, TqrKeyOperation::Delete, b.key2, refNr);
    if (built != qrKeyBuilt) {
      t.MarkCorruptIn(indices_[i]->FileName());
      return built;
    }
  }
  return 0;
}

// Deletes the keys of many records, one whole index at a time, so that an index engine can handle
// its batch in one DeleteKeys call. The records lie recordLength bytes apart, with refs in the
// same order.
int32_t TqrBaseIndicesEngine::DeleteRecordsKeys(IqrIndexTransaction& t, const uint8_t* records, size_t recordLength,
                                                const int64_t* refs, size_t count) {
  inserted_ = false;
  for (size_t i = 0; i < indices_.size(); ++i) {
    TqrBaseIndexEngine& index = *indices_[i];
    uint8_t* key = buffers_[i].key2;
    const size_t length = index.KeyEngine().KeyLength();
    batchKeys_.resize(count * length);
    batchRefs_.clear();
    for (size_t r = 0; r < count; ++r) {
      const int32_t built = index.KeyEngine().BuildKey(records + r * recordLength, key, false, refs[r]);
      if (built == qrKeyNoEntry) continue;
      if (built != qrKeyBuilt) {
        t.MarkCorruptIn(index.FileName());
        return built;
      }
      // Keys are packed without gaps for skipped records. If record 1 of 0 to 2 has no entry, the
      // key of record 2 goes to slot 1, so the position that DeleteKeys reports counts slots, not
      // records, and is looked up in batchRefs_.
      std::memcpy(batchKeys_.data() + batchRefs_.size() * length, key, length);
      batchRefs_.push_back(refs[r]);
    }
    size_t missing = 0;
    if (!batchRefs_.empty() && !index.DeleteKeys(t, batchKeys_.data(), batchRefs_.data(), batchRefs_.size(), missing))
      return index.MissingKey(t, TqrKeyOperation::Delete, batchKeys_.data() + missing * length, batchRefs_[missing]);
  }
  return 0;
}

// Moves each index from the old key and reference to the new ones, leaving alone the indices where
// neither differs. The old key is in key1 and the new one in key2, and both stay there so that a
// refused insert can be undone from them.
int32_t TqrBaseIndicesEngine::ModifyRecordKeys(IqrIndexTransaction& t, const uint8_t* oldRecord, int64_t oldRef,
                                               int64_t newRef, const uint8_t* newRecord) {
  HeaderPagesHeld held(*this);
  inserted_ = false;
  // Puts index j back as it was: the new key out, the old key in.
  auto restore = [&](size_t j, bool removeNew) {
    Buffers& b = buffers_[j];
    if (removeNew && b.has2 && !indices_[j]->DeleteKey(t, b.key2, newRef)) return false;
    return !b.has1 || indices_[j]->InsertKey(t, b.key1, oldRef);
  };
  for (size_t i = 0; i < indices_.size(); ++i) {
    Buffers& b = buffers_[i];
    TqrBaseKeyEngine& keys = indices_[i]->KeyEngine();
    const int32_t r1 = keys.BuildKey(oldRecord, b.key1, false, oldRef);
    const int32_t r2 = keys.BuildKey(newRecord, b.key2, false, newRef);
    for (int32_t r : {r1, r2})
      if (r != qrKeyBuilt && r != qrKeyNoEntry) return r;
    b.has1 = r1 == qrKeyBuilt;
    b.has2 = r2 == qrKeyBuilt;
    // An entry on only one side is always a change; with none on either side there is nothing to
    // do.
    if (b.has1 != b.has2)
      b.changed = 1;
    else
      b.changed = b.has1 ? keys.CompareKey(b.key1, b.key2) : 0;
    // Equal keys still need a new entry when the record has moved, because the entry carries the
    // reference. Same key, old reference 7, new reference 9: changed becomes -1 and the entry is
    // replaced.
    if (b.changed == 0 && (b.has1 || b.has2)) b.changed = CompareNumbers(oldRef, newRef);
    if (b.changed == 0) continue;
    // The old entry goes first; otherwise a unique index could refuse the new one because of the
    // record's own old key.
    if (b.has1 && !indices_[i]->DeleteKey(t, b.key1, oldRef))
      return indices_[i]->MissingKey(t, TqrKeyOperation::ModifyDelete, b.key1, oldRef);
    if (b.has2 && !indices_[i]->InsertKey(t, b.key2, newRef)) {
      const int32_t result = indices_[i]->KeyViolation(TqrKeyOperation::ModifyInsert, b.key2, newRef);
      // In the failed index the new key never went in, so only the old one is put back. Earlier
      // indices need both steps, and those with changed 0 were never touched. If index 2 fails and
      // index 1 was unchanged, index 2 regains its old key, then index 0 is swapped back.
      bool restored = restore(i, false);
      for (size_t j = i; restored && j-- > 0;)
        if (buffers_[j].changed != 0) restored = restore(j, true);
      // A failed step ends the undo, leaving indices that no longer match the old record.
      if (!restored) t.MarkCorruptIn(indices_[i]->FileName());
      return result;
    }
  }
  return 0;
}

// Answers null for a table without indices, so callers must allow for that. A single index gets
// its own builder directly; the hub is only needed to feed several. The caller owns the result.
TqrBaseBulkBuilder* TqrBaseIndicesEngine::CreateBulkBuilder(IqrIndexTransaction& t) {
  if (indices_.empty()) return nullptr;
  if (indices_.size() == 1) return indices_[0]->CreateBulkBuilder(t);
  qrOwned<TqrBulkBuilderHub> hub(create<TqrBulkBuilderHub>());
  for (const qrOwned<TqrBaseIndexEngine>& index : indices_) hub->Add(index->CreateBulkBuilder(t));
  return hub.release();
}

// ---- index path ---------------------------------------------------------------------

void TqrBaseIndexPath::Create(TqrBaseIndexEngine* indexEngine) {
  IndexEngine = indexEngine;
  if (indexEngine) {
    Key = indexEngine->KeyEngine().NewKey();
    BookmarkHandler = &indexEngine->BookmarkHandler();
  } else {
    BookmarkHandler = &TqrBookmarkHandler::Default();
  }
}

void TqrBaseIndexPath::BeforeDestruction() {
  if (IndexEngine) IndexEngine->KeyEngine().FreeKey(Key);
}

void TqrBaseIndexPath::Assign(const TqrBaseIndexPath& source) {
  // Key buffers have the size and layout of their index, so positions can be copied only between
  // paths of the same index engine.
  QR_CHECK(source.IndexEngine == IndexEngine, kIndexBaseModule);
  RefNr = source.RefNr;
  Position = source.Position;
  KeyValid = source.KeyValid;
  if (KeyValid && Key) IndexEngine->KeyEngine().CopyKey(source.Key, Key);
  Deleted = source.Deleted;
}

// Resets the position but keeps the key buffer; its old bytes count for nothing once KeyValid is
// false.
void TqrBaseIndexPath::Clear() {
  RefNr = 0;
  KeyValid = false;
  Position = TqrIndexPathPosition::ippUnknown;
  Deleted = false;
}

void TqrBaseIndexPath::SetToEof() {
  Clear();
  Position = TqrIndexPathPosition::ippEof;
}

void TqrBaseIndexPath::SetToBof() {
  Clear();
  Position = TqrIndexPathPosition::ippBof;
}

// Only a path on a key or beside one can move to a crack; at either end of the table, or with no
// position, the call does nothing. Key and reference stay, as they tell where the crack is.
void TqrBaseIndexPath::SetToCrackBefore() {
  if (!IsOnCrack() && !IsOnKey()) return;
  Position = TqrIndexPathPosition::ippOnCrackBefore;
  Deleted = false;
}

void TqrBaseIndexPath::SetToCrackAfter() {
  if (!IsOnCrack() && !IsOnKey()) return;
  Position = TqrIndexPathPosition::ippOnCrackAfter;
  Deleted = false;
}

// Leaves the path just before the place of the deleted entry, with key and reference kept. Works
// only from a key, so marking twice changes nothing.
void TqrBaseIndexPath::MarkDeleted() {
  if (!IsOnKey()) return;
  Position = TqrIndexPathPosition::ippOnCrackBefore;
  Deleted = true;
}

// Gives the key built by the last successful InsertRecordKeys, so that it needn't be built again.
// Null when another operation came between, the reference differs, or the index took no entry. The
// pointer belongs to the buffers and lasts only as long as they do.
const uint8_t* TqrBaseIndicesEngine::InsertedKey(const TqrBaseIndexEngine* index, int64_t refNr) const {
  if (!inserted_ || insertedRef_ != refNr) return nullptr;
  for (size_t i = 0; i < indices_.size() && i < buffers_.size(); ++i)
    if (indices_[i].get() == index) return buffers_[i].has1 ? buffers_[i].key1 : nullptr;
  return nullptr;
}

void TqrBaseIndexPath::SetToEntry(const uint8_t* key, int64_t refNr) {
  Clear();
  if (IndexEngine) {
    IndexEngine->KeyEngine().CopyKey(key, Key);
    KeyValid = true;
  }
  RefNr = refNr;
  Position = TqrIndexPathPosition::ippOnKey;
}

void TqrBaseIndexPath::SetToRecord(const uint8_t* record, int64_t refNr) {
  Clear();
  // The path counts as on the record even when no key can be built; KeyValid then tells that the
  // key buffer must not be used.
  if (IndexEngine) KeyValid = IndexEngine->KeyEngine().BuildKey(record, Key, true, refNr) == qrKeyBuilt;
  RefNr = refNr;
  Position = TqrIndexPathPosition::ippOnKey;
}

int32_t TqrBaseIndexPath::CheckPosition() const {
  // Must be asked first: MarkDeleted sets the position to a crack, which the switch would report
  // as no current record.
  if (Deleted) return qrErrRecordDeleted;
  switch (Position) {
    case TqrIndexPathPosition::ippBof:
      return qrErrBeginningOfTable;
    case TqrIndexPathPosition::ippOnKey:
      return 0;
    case TqrIndexPathPosition::ippEof:
      return qrErrEndOfTable;
    default:
      return qrErrNoCurrentRecord;
  }
}

int32_t TqrBaseIndexPath::GetBookmark(uint8_t* buffer, int32_t size) const {
  return BookmarkHandler->WriteBookmark(buffer, size, Position, KeyValid, Deleted, RefNr, Key);
}

int32_t TqrBaseIndexPath::SetToBookmark(const uint8_t* bookmark, int32_t size) {
  // A refused bookmark leaves the path as it was, since nothing is changed before this check has
  // passed.
  if (int32_t r = BookmarkHandler->CheckBookmark(bookmark, size)) return r;
  Clear();
  Position = static_cast<TqrIndexPathPosition>(bookmark[8]);
  // A path without a key buffer ignores the bookmark's key and relies on the reference number.
  KeyValid = bookmark[9] != 0 && Key;
  Deleted = bookmark[10] != 0;
  RefNr = static_cast<int64_t>(qrGetLE64(bookmark + 12));
  if (KeyValid) std::memcpy(Key, bookmark + qrBookmarkHeaderSize, IndexEngine->KeyEngine().KeyLength());
  return 0;
}

// ---- bulk builders ----------------------------------------------------------------

int32_t TqrBulkBuilderHub::AddRecord(int64_t refNr, const uint8_t* record, IqrIndexTransaction& t) {
  for (const qrOwned<TqrBaseBulkBuilder>& b : builders_)
    if (int32_t r = b->AddRecord(refNr, record, t)) return r;
  return 0;
}

int32_t TqrBulkBuilderHub::Finish() {
  for (const qrOwned<TqrBaseBulkBuilder>& b : builders_)
    if (int32_t r = b->Finish()) return r;
  return 0;
}

void TqrBulkBuilderHub::BeforeDestruction() {
  while (!builders_.empty()) {
    builders_.back().reset();
    builders_.pop_back();
  }
}

TqrDefaultIndexBulkBuilder::TqrDefaultIndexBulkBuilder(TqrBaseIndexEngine& index)
    : index_(index), key_(index.KeyEngine().NewKey()) {}

void TqrDefaultIndexBulkBuilder::BeforeDestruction() { index_.KeyEngine().FreeKey(key_); }

// Loads by plain inserts, one record at a time, for index engines without a builder of their own.
// The key buffer is reused for every record.
int32_t TqrDefaultIndexBulkBuilder::AddRecord(int64_t refNr, const uint8_t* record, IqrIndexTransaction& t) {
  const int32_t built = index_.KeyEngine().BuildKey(record, key_, false, refNr);
  if (built == qrKeyNoEntry) return 0;
  if (built != qrKeyBuilt) return built;
  if (index_.InsertKey(t, key_, refNr)) return 0;
  // Nothing here takes back keys of earlier records or other indices, so a refused key leaves the
  // index incomplete and the file is marked corrupt, unlike in InsertRecordKeys, which can undo
  // its work.
  t.MarkCorruptIn(index_.FileName());
  return index_.KeyViolation(TqrKeyOperation::Insert, key_, refNr);
}

}  // namespace qr
