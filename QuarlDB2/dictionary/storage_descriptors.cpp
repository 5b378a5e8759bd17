/*
 * Holds the storage settings of a table in memory: its numbered files, and the engine, heap,
 * compression and auto-increment choices that refer to those files. Setters check that the item
 * may be modified before they store a value. Descriptors that live in a file listen to the files
 * descriptor, which asks them before files are cleared and tells them afterwards. Validation runs
 * from an owner down to its sub-items and creates a required heap or block heap that is missing.
 * Equality also descends through the owned items.
 */
#include "dictionary/storage_descriptors.h"

#include "dictionary/table_descriptors.h"

namespace qr {

const char* const qrDefaultCompressionEngine = "Smart";

// Code 0 gives 4096 bytes, code 2 gives 16384 and code 4 gives 65536. The range test comes before
// the shift because shifting by a negative count is undefined.
int32_t qrBlockSizeOfCode(int32_t code) { return code >= 0 && code <= 4 ? 4096 << code : 0; }

namespace {

// Replaces an optional sub-item of owner by a new one of the class (default:
// the family's own); the old one goes only once the new one is made.
template <class T>
T* ReplaceSubItem(TqrDictionaryItem& owner, qrOwned<T>& slot, const ClassInfo* cls) {
  // Checked before anything is made, so a refusal leaves the current sub-item in its slot.
  owner.CheckModifiable();
  return qrFillSlot(slot, qrMakeItemOfClass<T>(cls ? *cls : T::StaticClass(), static_cast<TqrObject*>(&owner)));
}

}  // namespace

// ---- files -------------------------------------------------------------------

void TqrFileDescriptor::Create(TqrObject* owner, const std::string& extension) {
  // The extension is stored unchecked here; AddFile checks it beforehand and Validate checks it
  // again later.
  TqrDictionaryItem::Create(owner);
  extension_ = extension;
}

void TqrFileDescriptor::SetDescription(const std::string& text) {
  CheckModifiable();
  description_ = text;
}

void TqrFileDescriptor::SetBlockSize(uint8_t code) {
  // Setting the current code again returns before the modification check, so it succeeds even on
  // an item that may not be changed.
  if (code == blockSize_) return;
  CheckModifiable();
  // Codes index the table of block sizes; another value would size blocks
  // from outside it.
  if (code > 4) RaiseError(qrErrInvalidDescriptor, "%d is not a valid BlockSize code", {static_cast<int>(code)});
  blockSize_ = code;
}

void TqrFileDescriptor::SetBlockSizeBytes(int32_t bytes) {
  // Searches the five codes for the one whose size matches: 8192 finds code 1, while 5000 or 0
  // matches none and raises. The store goes through SetBlockSize and so keeps its modification
  // check.
  for (int32_t code = 0; code <= 4; ++code) {
    if (qrBlockSizeOfCode(code) == bytes) {
      SetBlockSize(static_cast<uint8_t>(code));
      return;
    }
  }
  RaiseError(qrErrInvalidDescriptor, "%d is not a valid BlockSize", {bytes});
}

void TqrFileDescriptor::SetInitialSize(int32_t n) {
  CheckModifiable();
  initialSize_ = n;
}

void TqrFileDescriptor::SetGrowSize(int32_t n) {
  CheckModifiable();
  growSize_ = n;
}

int32_t TqrFileDescriptor::GetUsableBlockSize() const {
  return GetParentOf<TqrDataDictionary>()->GetUsableBlockSize(blockSize_);
}

void TqrFileDescriptor::Validate() {
  TqrDictionaryItem::Validate();
  // Which rule applies depends on number_, so the number must be up to date;
  // TqrFilesDescriptor::Validate assigns it just before calling this.
  if (number_ == 0) {
    if (!extension_.empty()) RaiseError(qrErrInvalidFileExtension, "Invalid file extension: \"%s\"", {extension_});
  } else {
    qrCheckItemName<EqrFileDescriptorException>(extension_, qrErrInvalidFileExtension, false, true);
  }
}

bool TqrFileDescriptor::IsEqual(const TqrDictionaryItem& other) const {
  if (!TqrDictionaryItem::IsEqual(other)) return false;
  const auto& o = static_cast<const TqrFileDescriptor&>(other);
  // The file's number is not compared.
  return extension_ == o.extension_ && description_ == o.description_ && blockSize_ == o.blockSize_ &&
         initialSize_ == o.initialSize_ && growSize_ == o.growSize_;
}

TqrFileDescriptor* TqrFilesDescriptor::AddFile(const std::string& extension, uint8_t blockSizeCode,
                                               const std::string& description, const ClassInfo* cls) {
  CheckModifiable();
  // The first file must have an empty extension, and each later one must pass the identifier
  // check. All checks on the arguments come before Add, so a refused file never enters the list.
  const bool valid = files_.empty() ? extension.empty() : qrCheckIdentifier(extension, qrErrInvalidFileExtension, false, true) == 0;
  if (!valid) RaiseError(qrErrInvalidFileExtension, "Invalid file extension: \"%s\"", {extension});
  files_.CheckNewKey(*this, extension, qrErrNameNotUnique, "Duplicated file extension: \"%s\"");
  if (blockSizeCode > 4) RaiseError(qrErrInvalidDescriptor, "%d is not a valid BlockSize code", {static_cast<int>(blockSizeCode)});
  TqrFileDescriptor* f = files_.Add(qrMakeItemOfClass<TqrFileDescriptor>(
      cls ? *cls : TqrFileDescriptor::StaticClass(), static_cast<TqrObject*>(this), extension));
  f->description_ = description;
  // Written directly, without SetBlockSize; the range check above keeps the code within 0..4.
  f->blockSize_ = blockSizeCode;
  // Count() already includes the new file, so the third file gets number 2.
  f->number_ = Count() - 1;
  return f;
}

int32_t TqrFilesDescriptor::FindFile(std::string_view extension) const {
  return files_.Find(extension);
}

void TqrFilesDescriptor::FreeFiles() { files_.Clear(); }

void TqrFilesDescriptor::ClearFiles(bool notify) {
  CheckModifiable();
  // Kept because Count() is 0 once the files are freed, and the second round of notices still
  // needs the old numbers.
  const int32_t count = Count();
  // First round, with checking set: a listener may raise here while all files still exist. With
  // three files it asks about 2, 1 and 0, each with new number -1 for removal. The round after
  // FreeFiles reports the same removals as done.
  if (notify)
    for (int32_t i = count - 1; i >= 0; --i) listeners_.Notify(TqrListenKind::Files, true, i, -1);
  FreeFiles();
  if (notify)
    for (int32_t i = count - 1; i >= 0; --i) listeners_.Notify(TqrListenKind::Files, false, i, -1);
}

void TqrFilesDescriptor::Validate() {
  TqrDictionaryItem::Validate();
  if (files_.empty()) RaiseError(qrErrInvalidRecordStructure, "FilesDescriptor requires a minimum of one file");
  files_.CheckUniqueKeys(*this, "Duplicated file extension: \"%s\"");
  for (size_t i = 0; i < files_.size(); ++i) {
    // Renumbering by position must come before the file's own validation, which picks its
    // extension rule by number.
    files_[i]->number_ = static_cast<int32_t>(i);
    files_[i]->Validate();
  }
}

bool TqrFilesDescriptor::IsEqual(const TqrDictionaryItem& other) const {
  if (!TqrDictionaryItem::IsEqual(other)) return false;
  const auto& o = static_cast<const TqrFilesDescriptor&>(other);
  return files_.Equals(o.files_);
}

void TqrFilesDescriptor::BeforeDestruction() {
  // Listeners are detached before the files go, and without notices, so no descriptor can refuse
  // the destruction.
  listeners_.DetachAll(TqrListenKind::Files);
  FreeFiles();
  TqrDictionaryItem::BeforeDestruction();
}

// ---- block heap, heap, compression ----------------------------------------

void TqrEngineNameDescriptor::Create(TqrObject* owner) {
  TqrDictionaryItem::Create(owner);
  engine_ = defaultEngine_;
}

void TqrEngineNameDescriptor::SetEngine(const std::string& name) {
  CheckModifiable();
  engine_ = name;
}

bool TqrEngineNameDescriptor::IsEqual(const TqrDictionaryItem& other) const {
  return TqrDictionaryItem::IsEqual(other) &&
         qrSameText(engine_, static_cast<const TqrEngineNameDescriptor&>(other).engine_);
}

TqrBaseBlockHeapDescriptor* TqrBaseHeapDescriptor::CreateBlockHeapDescriptor(const ClassInfo* cls) {
  return ReplaceSubItem(*this, blockHeap_, cls);
}

void TqrBaseHeapDescriptor::Validate() {
  TqrDictionaryItem::Validate();
  // Validation can therefore change the descriptor: a missing block heap is created, which also
  // passes through CheckModifiable.
  if (!blockHeap_) CreateBlockHeapDescriptor();
  blockHeap_->Validate();
}

bool TqrBaseHeapDescriptor::IsEqual(const TqrDictionaryItem& other) const {
  return TqrEngineNameDescriptor::IsEqual(other) &&
         qrItemsEqual(blockHeap_.get(), static_cast<const TqrBaseHeapDescriptor&>(other).blockHeap_.get());
}

void TqrBaseHeapDescriptor::BeforeDestruction() {
  // The block heap was made with this descriptor as its owner, so it is released before the
  // owner's own teardown.
  blockHeap_.reset();
  TqrDictionaryItem::BeforeDestruction();
}

// ---- record, BLOB, AutoInc ------------------------------------------------------

void TqrFileEngineDescriptor::Create(TqrObject* owner, const std::string& headerSection) {
  TqrDictionaryItem::Create(owner);
  slot_.headerSection = headerSection;
  slot_.engine = qrDefaultEngineName;
  // Subscribes to file changes so that FilesChanged can keep slot_.fileNumber right. The number
  // starts at 0, the table's first file.
  ListenToFiles();
}

void TqrFileEngineDescriptor::SetEngineName(const std::string& name) {
  CheckModifiable();
  slot_.engine = name;
}

void TqrFileEngineDescriptor::SetFileNumber(int32_t n) {
  CheckModifiable();
  CheckFileNumber(n);
  slot_.fileNumber = n;
}

void TqrFileEngineDescriptor::CheckFileNumber(int32_t n) {
  TqrFilesDescriptor* files = FindRelatedOf<TqrFilesDescriptor>();
  // With three files, 0 to 2 pass and 3 raises; with an empty file list every number is refused.
  if (files && (n < 0 || n >= files->Count())) RaiseError(qrErrInvalidDescriptorNumber, "Invalid file number: %d", {n});
}

void TqrFileEngineDescriptor::FilesChanged(bool checking, int32_t oldNumber, int32_t newNumber) {
  if (checking) {
    // Only a removal of this descriptor's own file is refused. If it lives in file 2, a check of 2
    // to -1 raises, while a check of 2 to 1 passes. The checking call changes nothing; the number
    // moves in the later call.
    if (oldNumber == slot_.fileNumber && newNumber < 0)
      RaiseError(qrErrObjectInUse, std::string("Cannot remove file %d because it is still referenced by ") + holder_,
                 {slot_.fileNumber});
    return;
  }
  slot_.fileNumber = qrRenumber(slot_.fileNumber, oldNumber, newNumber);
}

void TqrFileEngineDescriptor::Validate() {
  TqrDictionaryItem::Validate();
  CheckFileNumber(slot_.fileNumber);
}

bool TqrFileEngineDescriptor::IsEqual(const TqrDictionaryItem& other) const {
  if (!TqrDictionaryItem::IsEqual(other)) return false;
  const Slot& o = static_cast<const TqrFileEngineDescriptor&>(other).slot_;
  // The header section is left out, so two descriptors that differ only in their section count as
  // equal.
  return slot_.fileNumber == o.fileNumber && qrSameText(slot_.engine, o.engine);
}

TqrBaseRecordCompressionDescriptor* TqrHeapRecordDescriptor::CreateRecordCompressionDescriptor(const ClassInfo* cls) {
  return ReplaceSubItem(*this, compression_, cls);
}

void TqrHeapRecordDescriptor::Validate() {
  TqrHeapOwningDescriptor::Validate();
  // Compression stays optional: unlike the heap, which the base validation creates when missing,
  // it is validated only if present.
  if (compression_) compression_->Validate();
}

bool TqrHeapRecordDescriptor::IsEqual(const TqrDictionaryItem& other) const {
  return TqrHeapOwningDescriptor::IsEqual(other) &&
         qrItemsEqual(compression_.get(), static_cast<const TqrHeapRecordDescriptor&>(other).compression_.get());
}

void TqrHeapRecordDescriptor::BeforeDestruction() {
  // Compression is released first, then the base class releases the heap.
  compression_.reset();
  TqrHeapOwningDescriptor::BeforeDestruction();
}

void TqrAdvAutoIncDescriptor::SetStartValue(int32_t n) {
  CheckModifiable();
  startValue_ = n;
}

void TqrAdvAutoIncDescriptor::SetIncrement(int32_t n) {
  CheckModifiable();
  increment_ = n;
}

bool TqrAdvAutoIncDescriptor::IsEqual(const TqrDictionaryItem& other) const {
  if (!TqrBaseAutoIncDescriptor::IsEqual(other)) return false;
  const auto& o = static_cast<const TqrAdvAutoIncDescriptor&>(other);
  return startValue_ == o.startValue_ && increment_ == o.increment_;
}

// ---- stream ----------------------------------------------------------------------

void TqrBaseStreamDescriptor::Create(TqrObject* owner, const std::string& headerSection) {
  // The base call names the default engine. Unlike the file engine descriptors, a stream
  // descriptor holds no file number and does not listen for file changes.
  TqrEngineNameDescriptor::Create(owner);
  headerSection_ = headerSection;
}

}  // namespace qr
