#include "dictionary/storage_descriptors.h"

#include "dictionary/table_descriptors.h"

namespace qr {

const char* const qrDefaultCompressionEngine = "Smart";

int32_t qrBlockSizeOfCode(int32_t code) { return code >= 0 && code <= 4 ? 4096 << code : 0; }

namespace {

// The checks and renumbering shared by record, BLOB and AutoInc descriptors.
void CheckFileNumber(TqrDictionaryItem& item, int32_t n) {
  TqrFilesDescriptor* files = item.FindRelatedOf<TqrFilesDescriptor>();
  if (files && (n < 0 || n >= files->Count())) item.RaiseError(9999, "Invalid file number: %d", {n});
}

void FileChanged(TqrDictionaryItem& item, int32_t& fileNumber, bool checking, int32_t o, int32_t n,
                 const char* user) {
  if (checking) {
    if (o == fileNumber && n < 0)
      item.RaiseError(15502, std::string("Cannot remove file %d because it is still referenced by ") + user,
                      {fileNumber});
    return;
  }
  fileNumber = qrRenumber(fileNumber, o, n);
}

void InitSlot(TqrDictionaryItem& item, TqrFileEngineSlot& slot, const std::string& headerSection) {
  slot.headerSection = headerSection;
  slot.engine = qrDefaultEngineName;
  item.ListenToFiles();
}

bool SlotsEqual(const TqrFileEngineSlot& a, const TqrFileEngineSlot& b) {
  return a.fileNumber == b.fileNumber && qrSameText(a.engine, b.engine);
}

}  // namespace

// ---- files -------------------------------------------------------------------

void TqrFileDescriptor::Create(TqrObject* owner, const std::string& extension) {
  TqrDictionaryItem::Create(owner);
  extension_ = extension;
}

void TqrFileDescriptor::SetDescription(const std::string& text) {
  CheckModifiable();
  description_ = text;
}

void TqrFileDescriptor::SetBlockSize(uint8_t code) {
  if (code == blockSize_) return;
  CheckModifiable();
  // Codes index the table of block sizes; another value would size blocks
  // from outside it.
  if (code > 4) RaiseError(10004, "%d is not a valid BlockSize code", {static_cast<int>(code)});
  blockSize_ = code;
}

void TqrFileDescriptor::SetBlockSizeBytes(int32_t bytes) {
  for (int32_t code = 0; code <= 4; ++code) {
    if (qrBlockSizeOfCode(code) == bytes) {
      SetBlockSize(static_cast<uint8_t>(code));
      return;
    }
  }
  RaiseError(10004, "%d is not a valid BlockSize", {bytes});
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
  if (number_ == 0) {
    if (!extension_.empty()) RaiseError(10042, "Invalid file extension: \"%s\"", {extension_});
  } else {
    qrCheckItemName<EqrFileDescriptorException>(extension_, 10042, false, true);
  }
}

bool TqrFileDescriptor::IsEqual(const TqrDictionaryItem& other) const {
  if (!TqrDictionaryItem::IsEqual(other)) return false;
  const auto& o = static_cast<const TqrFileDescriptor&>(other);
  return extension_ == o.extension_ && description_ == o.description_ && blockSize_ == o.blockSize_ &&
         initialSize_ == o.initialSize_ && growSize_ == o.growSize_;
}

TqrFileDescriptor* TqrFilesDescriptor::AddFile(const std::string& extension, uint8_t blockSizeCode,
                                               const std::string& description, const ClassInfo* cls) {
  CheckModifiable();
  const bool valid = files_.empty() ? extension.empty() : qrCheckIdentifier(extension, 10042, false, true) == 0;
  if (!valid) RaiseError(10042, "Invalid file extension: \"%s\"", {extension});
  if (FindFile(extension) >= 0) RaiseError(10009, "Duplicated file extension: \"%s\"", {extension});
  if (blockSizeCode > 4) RaiseError(10004, "%d is not a valid BlockSize code", {static_cast<int>(blockSizeCode)});
  TqrFileDescriptor* f = qrNewItemOfClass<TqrFileDescriptor>(cls ? *cls : TqrFileDescriptor::StaticClass(),
                                                             static_cast<TqrObject*>(this), extension);
  f->description_ = description;
  f->blockSize_ = blockSizeCode;
  files_.push_back(f);
  f->number_ = Count() - 1;
  return f;
}

int32_t TqrFilesDescriptor::FindFile(std::string_view extension) const {
  for (size_t i = 0; i < files_.size(); ++i)
    if (qrSameText(files_[i]->GetExtension(), extension)) return static_cast<int32_t>(i);
  return -1;
}

void TqrFilesDescriptor::FreeFiles() {
  while (!files_.empty()) {
    TqrFileDescriptor* f = files_.back();
    files_.pop_back();
    qr::free(f);
  }
}

void TqrFilesDescriptor::ClearFiles(bool notify) {
  CheckModifiable();
  const int32_t count = Count();
  if (notify)
    for (int32_t i = count - 1; i >= 0; --i) listeners_.Notify(TqrListenKind::Files, true, i, -1);
  FreeFiles();
  if (notify)
    for (int32_t i = count - 1; i >= 0; --i) listeners_.Notify(TqrListenKind::Files, false, i, -1);
}

void TqrFilesDescriptor::Validate() {
  TqrDictionaryItem::Validate();
  if (files_.empty()) RaiseError(10003, "FilesDescriptor requires a minimum of one file");
  for (size_t i = 0; i < files_.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (qrSameText(files_[i]->GetExtension(), files_[j]->GetExtension()))
        RaiseError(10009, "Duplicated file extension: \"%s\"", {files_[i]->GetExtension()});
  for (size_t i = 0; i < files_.size(); ++i) {
    files_[i]->number_ = static_cast<int32_t>(i);
    files_[i]->Validate();
  }
}

bool TqrFilesDescriptor::IsEqual(const TqrDictionaryItem& other) const {
  if (!TqrDictionaryItem::IsEqual(other)) return false;
  const auto& o = static_cast<const TqrFilesDescriptor&>(other);
  if (files_.size() != o.files_.size()) return false;
  for (size_t i = 0; i < files_.size(); ++i)
    if (!files_[i]->IsEqual(*o.files_[i])) return false;
  return true;
}

void TqrFilesDescriptor::BeforeDestruction() {
  listeners_.DetachAll(TqrListenKind::Files);
  FreeFiles();
  TqrDictionaryItem::BeforeDestruction();
}

// ---- block heap, heap, compression ----------------------------------------

void TqrBaseBlockHeapDescriptor::Create(TqrObject* owner) {
  TqrDictionaryItem::Create(owner);
  engine_ = qrDefaultEngineName;
}

void TqrBaseBlockHeapDescriptor::SetEngine(const std::string& name) {
  CheckModifiable();
  engine_ = name;
}

bool TqrBaseBlockHeapDescriptor::IsEqual(const TqrDictionaryItem& other) const {
  return TqrDictionaryItem::IsEqual(other) &&
         qrSameText(engine_, static_cast<const TqrBaseBlockHeapDescriptor&>(other).engine_);
}

void TqrBaseHeapDescriptor::Create(TqrObject* owner) {
  TqrDictionaryItem::Create(owner);
  engine_ = qrDefaultEngineName;
}

void TqrBaseHeapDescriptor::SetEngine(const std::string& name) {
  CheckModifiable();
  engine_ = name;
}

TqrBaseBlockHeapDescriptor* TqrBaseHeapDescriptor::CreateBlockHeapDescriptor(const ClassInfo* cls) {
  CheckModifiable();
  TqrBaseBlockHeapDescriptor* made = qrNewItemOfClass<TqrBaseBlockHeapDescriptor>(
      cls ? *cls : TqrBaseBlockHeapDescriptor::StaticClass(), static_cast<TqrObject*>(this));
  qrFreeAndNil(blockHeap_);
  blockHeap_ = made;
  return made;
}

void TqrBaseHeapDescriptor::Validate() {
  TqrDictionaryItem::Validate();
  if (!blockHeap_) CreateBlockHeapDescriptor();
  blockHeap_->Validate();
}

bool TqrBaseHeapDescriptor::IsEqual(const TqrDictionaryItem& other) const {
  if (!TqrDictionaryItem::IsEqual(other)) return false;
  const auto& o = static_cast<const TqrBaseHeapDescriptor&>(other);
  return qrSameText(engine_, o.engine_) && qrItemsEqual(blockHeap_, o.blockHeap_);
}

void TqrBaseHeapDescriptor::BeforeDestruction() {
  qrFreeAndNil(blockHeap_);
  TqrDictionaryItem::BeforeDestruction();
}

void TqrBaseRecordCompressionDescriptor::Create(TqrObject* owner) {
  TqrDictionaryItem::Create(owner);
  engine_ = qrDefaultCompressionEngine;
}

void TqrBaseRecordCompressionDescriptor::SetEngine(const std::string& name) {
  CheckModifiable();
  engine_ = name;
}

bool TqrBaseRecordCompressionDescriptor::IsEqual(const TqrDictionaryItem& other) const {
  return TqrDictionaryItem::IsEqual(other) &&
         qrSameText(engine_, static_cast<const TqrBaseRecordCompressionDescriptor&>(other).engine_);
}

// ---- record --------------------------------------------------------------------

void TqrBaseRecordDescriptor::Create(TqrObject* owner, const std::string& headerSection) {
  TqrDictionaryItem::Create(owner);
  InitSlot(*this, slot_, headerSection);
}

void TqrBaseRecordDescriptor::SetRecordEngine(const std::string& name) {
  CheckModifiable();
  slot_.engine = name;
}

void TqrBaseRecordDescriptor::SetFileNumber(int32_t n) {
  CheckModifiable();
  CheckFileNumber(*this, n);
  slot_.fileNumber = n;
}

void TqrBaseRecordDescriptor::FilesChanged(bool checking, int32_t oldNumber, int32_t newNumber) {
  FileChanged(*this, slot_.fileNumber, checking, oldNumber, newNumber, "a record engine");
}

void TqrBaseRecordDescriptor::Validate() {
  TqrDictionaryItem::Validate();
  CheckFileNumber(*this, slot_.fileNumber);
}

bool TqrBaseRecordDescriptor::IsEqual(const TqrDictionaryItem& other) const {
  return TqrDictionaryItem::IsEqual(other) && SlotsEqual(slot_, static_cast<const TqrBaseRecordDescriptor&>(other).slot_);
}

TqrBaseHeapDescriptor* TqrHeapRecordDescriptor::CreateHeapDescriptor(const ClassInfo* cls) {
  CheckModifiable();
  TqrBaseHeapDescriptor* made = qrNewItemOfClass<TqrBaseHeapDescriptor>(
      cls ? *cls : TqrBaseHeapDescriptor::StaticClass(), static_cast<TqrObject*>(this));
  qrFreeAndNil(heap_);
  heap_ = made;
  return made;
}

TqrBaseRecordCompressionDescriptor* TqrHeapRecordDescriptor::CreateRecordCompressionDescriptor(const ClassInfo* cls) {
  CheckModifiable();
  TqrBaseRecordCompressionDescriptor* made = qrNewItemOfClass<TqrBaseRecordCompressionDescriptor>(
      cls ? *cls : TqrBaseRecordCompressionDescriptor::StaticClass(), static_cast<TqrObject*>(this));
  qrFreeAndNil(compression_);
  compression_ = made;
  return made;
}

void TqrHeapRecordDescriptor::Validate() {
  TqrBaseRecordDescriptor::Validate();
  if (!heap_) CreateHeapDescriptor();
  heap_->Validate();
  if (compression_) compression_->Validate();
}

bool TqrHeapRecordDescriptor::IsEqual(const TqrDictionaryItem& other) const {
  if (!TqrBaseRecordDescriptor::IsEqual(other)) return false;
  const auto& o = static_cast<const TqrHeapRecordDescriptor&>(other);
  return qrItemsEqual(heap_, o.heap_) && qrItemsEqual(compression_, o.compression_);
}

void TqrHeapRecordDescriptor::BeforeDestruction() {
  qrFreeAndNil(compression_);
  qrFreeAndNil(heap_);
  TqrBaseRecordDescriptor::BeforeDestruction();
}

// ---- BLOB ----------------------------------------------------------------------

void TqrBaseBlobDescriptor::Create(TqrObject* owner, const std::string& headerSection) {
  TqrDictionaryItem::Create(owner);
  InitSlot(*this, slot_, headerSection);
}

void TqrBaseBlobDescriptor::SetBlobEngine(const std::string& name) {
  CheckModifiable();
  slot_.engine = name;
}

void TqrBaseBlobDescriptor::SetFileNumber(int32_t n) {
  CheckModifiable();
  CheckFileNumber(*this, n);
  slot_.fileNumber = n;
}

void TqrBaseBlobDescriptor::FilesChanged(bool checking, int32_t oldNumber, int32_t newNumber) {
  FileChanged(*this, slot_.fileNumber, checking, oldNumber, newNumber, "a blob engine");
}

void TqrBaseBlobDescriptor::Validate() {
  TqrDictionaryItem::Validate();
  CheckFileNumber(*this, slot_.fileNumber);
}

bool TqrBaseBlobDescriptor::IsEqual(const TqrDictionaryItem& other) const {
  return TqrDictionaryItem::IsEqual(other) && SlotsEqual(slot_, static_cast<const TqrBaseBlobDescriptor&>(other).slot_);
}

TqrBaseHeapDescriptor* TqrHeapBlobDescriptor::CreateHeapDescriptor(const ClassInfo* cls) {
  CheckModifiable();
  TqrBaseHeapDescriptor* made = qrNewItemOfClass<TqrBaseHeapDescriptor>(
      cls ? *cls : TqrBaseHeapDescriptor::StaticClass(), static_cast<TqrObject*>(this));
  qrFreeAndNil(heap_);
  heap_ = made;
  return made;
}

void TqrHeapBlobDescriptor::Validate() {
  TqrBaseBlobDescriptor::Validate();
  if (!heap_) CreateHeapDescriptor();
  heap_->Validate();
}

bool TqrHeapBlobDescriptor::IsEqual(const TqrDictionaryItem& other) const {
  return TqrBaseBlobDescriptor::IsEqual(other) && qrItemsEqual(heap_, static_cast<const TqrHeapBlobDescriptor&>(other).heap_);
}

void TqrHeapBlobDescriptor::BeforeDestruction() {
  qrFreeAndNil(heap_);
  TqrBaseBlobDescriptor::BeforeDestruction();
}

// ---- AutoInc -------------------------------------------------------------------

void TqrBaseAutoIncDescriptor::Create(TqrObject* owner, const std::string& headerSection) {
  TqrDictionaryItem::Create(owner);
  InitSlot(*this, slot_, headerSection);
}

void TqrBaseAutoIncDescriptor::SetAutoIncEngine(const std::string& name) {
  CheckModifiable();
  slot_.engine = name;
}

void TqrBaseAutoIncDescriptor::SetFileNumber(int32_t n) {
  CheckModifiable();
  CheckFileNumber(*this, n);
  slot_.fileNumber = n;
}

void TqrBaseAutoIncDescriptor::FilesChanged(bool checking, int32_t oldNumber, int32_t newNumber) {
  FileChanged(*this, slot_.fileNumber, checking, oldNumber, newNumber, "an autoinc engine");
}

void TqrBaseAutoIncDescriptor::Validate() {
  TqrDictionaryItem::Validate();
  CheckFileNumber(*this, slot_.fileNumber);
}

bool TqrBaseAutoIncDescriptor::IsEqual(const TqrDictionaryItem& other) const {
  return TqrDictionaryItem::IsEqual(other) &&
         SlotsEqual(slot_, static_cast<const TqrBaseAutoIncDescriptor&>(other).slot_);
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
  TqrDictionaryItem::Create(owner);
  headerSection_ = headerSection;
  engine_ = qrDefaultEngineName;
}

void TqrBaseStreamDescriptor::SetStreamEngine(const std::string& name) {
  CheckModifiable();
  engine_ = name;
}

bool TqrBaseStreamDescriptor::IsEqual(const TqrDictionaryItem& other) const {
  return TqrDictionaryItem::IsEqual(other) &&
         qrSameText(engine_, static_cast<const TqrBaseStreamDescriptor&>(other).engine_);
}

}  // namespace qr
