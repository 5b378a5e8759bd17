/*
 * Implements the index side of a table's dictionary: locales, key fields, composite keys, single
 * indexes and the list that owns them. An index owns one key and a composite key owns its key
 * fields, while fields and files are referred to by number and looked up afresh on each use.
 * Because those numbers shift when the lists change, key fields and indexes follow change notices
 * that come in two rounds, a checking round that may refuse by raising and a second that
 * renumbers. Setters ask CheckModifiable before they store, and Validate checks the numbers
 * against the lists around them. Key lengths are summed on demand and kept only while the
 * dictionary is cached.
 */
#include "dictionary/index_descriptors.h"
#include "dictionary/field_descriptors.h"
#include "dictionary/qrsdFilterDescriptorBase.h"
#include "dictionary/storage_descriptors.h"
#include "dictionary/table_descriptors.h"
#include "foundation/locale_table.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllUtils.h"
#include <limits>

namespace qr {

namespace {
// Brings a 64-bit length back to 32 bits, stopping at the largest int32_t instead of wrapping to a
// negative length. Only the upper end is limited, so callers pass sums that are not below the
// 32-bit range.
int32_t ClampLength32(int64_t v) {
  return v > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max() : static_cast<int32_t>(v);
}

// Indexed by the numeric value of TqrNullBehaviour, so the order here must follow the enum's
// values 0 to 4.
const char* const kNullBehaviourNames[] = {"nbTop", "nbBottom", "nbAsAscend", "nbFilterNull", "nbFilterNonNull"};
}  // namespace

// A value outside 0 to 4 gives an empty string, not null, so the result can be used as text
// without a test.
const char* qrNullBehaviourName(TqrNullBehaviour b) {
  const int i = static_cast<int>(b);
  return i >= 0 && i <= 4 ? kNullBehaviourNames[i] : "";
}

// On an unknown name the answer is false and b keeps the value the caller gave it.
bool qrNullBehaviourFromName(std::string_view name, TqrNullBehaviour& b) {
  for (int i = 0; i <= 4; ++i)
    if (qrSameText(name, kNullBehaviourNames[i])) {
      b = static_cast<TqrNullBehaviour>(i);
      return true;
    }
  return false;
}

// ---- locale ------------------------------------------------------------------

void TqrLocaleDescriptor::Create(TqrObject* owner) {
  TqrDictionaryItem::Create(owner);
  locale_ = qrConvertDefaultLocale(qrLOCALE_SYSTEM_DEFAULT);
}

void TqrLocaleDescriptor::SetLocale(uint32_t lcid) {
  CheckModifiable();
  // Zero is stored as it is and means that no locale is set: CheckLocaleInstalled accepts it and
  // GetAnsiCodePage answers 0 for it. Any other id goes through the platform's conversion of
  // default ids.
  locale_ = lcid == 0 ? 0 : qrConvertDefaultLocale(lcid);
}

// Builds the flags from the five option slots. The slot order must stay the same as in
// SetCompareFlags, or a set of flags would not survive being stored and read back.
uint32_t TqrLocaleDescriptor::GetCompareFlags() const {
  uint32_t flags = 0;
  if (options_[0]) flags |= qrCompareIgnoreKanaType;
  if (options_[1]) flags |= qrCompareIgnoreNonSpace;
  if (options_[2]) flags |= qrCompareIgnoreSymbols;
  if (options_[3]) flags |= qrCompareIgnoreWidth;
  if (options_[4]) flags |= qrCompareStringSort;
  return flags;
}

// Overwrites all five options: a flag missing from the argument clears its slot, and bits other
// than these five are dropped.
void TqrLocaleDescriptor::SetCompareFlags(uint32_t flags) {
  CheckModifiable();
  options_[0] = (flags & qrCompareIgnoreKanaType) != 0;
  options_[1] = (flags & qrCompareIgnoreNonSpace) != 0;
  options_[2] = (flags & qrCompareIgnoreSymbols) != 0;
  options_[3] = (flags & qrCompareIgnoreWidth) != 0;
  options_[4] = (flags & qrCompareStringSort) != 0;
}

void TqrLocaleDescriptor::SetOption(int index, bool value) {
  CheckModifiable();
  if (index < 0 || index > 4) RaiseError(qrErrInvalidDescriptorNumber, "Index out of bounds: %d", {index});
  options_[index] = value;
}

void TqrLocaleDescriptor::SetOverrideCodePage(uint16_t codePage) {
  CheckModifiable();
  overrideCodePage_ = codePage;
}

void TqrLocaleDescriptor::CheckLocaleInstalled() const {
  // Locale 0 passes without a question to the system, since it names no locale.
  if (locale_ != 0 && !qrIsValidLocale(locale_))
    RaiseError(qrErrInvalidLanguageDriver, "Locale not supported/installed: %d", {static_cast<long long>(locale_)});
}

uint16_t TqrLocaleDescriptor::GetAnsiCodePage() const {
  if (locale_ == 0) return 0;
  // Asked while a stream is read, before validation: the locale is named
  // here, not left to an operating-system error.  Locales whose text only
  // Unicode holds answer 0.
  CheckLocaleInstalled();
  return static_cast<uint16_t>(qrLocaleAnsiCodePage(locale_));
}

// An override other than 0 wins and the locale is then not looked at. The answer is 0 when there
// is neither an override nor a locale.
uint16_t TqrLocaleDescriptor::GetStorageCodePage() const {
  return overrideCodePage_ ? overrideCodePage_ : GetAnsiCodePage();
}

void TqrLocaleDescriptor::Validate() {
  TqrDictionaryItem::Validate();
  CheckLocaleInstalled();
  // The override is checked even when the locale is 0, because GetStorageCodePage would still use
  // it.
  if (overrideCodePage_ != 0 && !qrIsValidCodePage(overrideCodePage_))
    RaiseError(qrErrInvalidLanguageDriver, "Invalid codepage: %d", {static_cast<int>(overrideCodePage_)});
}

bool TqrLocaleDescriptor::IsEqual(const TqrDictionaryItem& other) const {
  if (!TqrDictionaryItem::IsEqual(other)) return false;
  const auto& o = static_cast<const TqrLocaleDescriptor&>(other);
  for (int i = 0; i < 5; ++i)
    if (options_[i] != o.options_[i]) return false;
  return locale_ == o.locale_ && overrideCodePage_ == o.overrideCodePage_;
}

// ---- key fields ------------------------------------------------------------------

void TqrKeyFieldDescriptor::Create(TqrObject* owner, int32_t fieldNumber) {
  TqrLocalizedDictionaryItem::Create(owner);
  ascending_ = true;
  fieldNumber_ = fieldNumber;
  // A key field that stands for its parent field has no number to keep up to date, so it does not
  // listen for changes in the field list.
  if (fieldNumber != qrKeyFieldOfParent) ListenToFields();
}

// Finds the field in one of two ways: the related field itself for qrKeyFieldOfParent, otherwise
// the numbered entry of the related field list. Answers null when there is no such list or the
// number is outside it, so callers must test the result.
TqrFieldDescriptor* TqrKeyFieldDescriptor::GetFieldDescriptor() {
  if (fieldNumber_ == qrKeyFieldOfParent) return FindRelatedOf<TqrFieldDescriptor>();
  TqrFieldsDescriptor* fields = FindRelatedOf<TqrFieldsDescriptor>();
  if (!fields || fieldNumber_ < 0 || fieldNumber_ >= fields->Count()) return nullptr;
  return fields->GetField(fieldNumber_);
}

// Tests the number against the fields of the table passed in, not against the list this key field
// is related to. A null table, or one without fields, gives false.
bool TqrKeyFieldDescriptor::IsFieldNumberValid(TqrBaseTableDescriptor* table) {
  TqrFieldsDescriptor* fields = table ? table->GetFieldsDescriptor() : nullptr;
  return fields && fieldNumber_ >= 0 && fieldNumber_ < fields->Count();
}

bool TqrKeyFieldDescriptor::MayBeNull() {
  // With nbFilterNull the answer is false before the field is even looked up.
  if (nullBehaviour_ == TqrNullBehaviour::nbFilterNull) return false;
  TqrFieldDescriptor* f = GetFieldDescriptor();
  // A field that cannot be found counts as nullable, the cautious answer.
  return !f || !f->fdRequired;
}

// Starts from the field's stored length and applies the limits set for the key. For a string of 50
// units with a limit of 10 characters, a wide string takes (10 + 1) * 2 = 22 bytes; another string
// type takes 11, or 30 if the byte limit is 30. A character limit of 0, or one not below the
// field's units, leaves the full length. An unknown field gives 0.
int32_t TqrKeyFieldDescriptor::GetKeyLength() {
  TqrFieldDescriptor* f = GetFieldDescriptor();
  if (!f) return 0;
  int32_t length = f->fdLength;
  const TqrFieldType type = f->FieldType();
  if (type == TqrFieldType::qrtByteArray) {
    // For byte arrays the byte limit can only shorten: 0 or a limit at or above the field's length
    // changes nothing.
    if (overrideBytes_ > 0 && overrideBytes_ < length) length = overrideBytes_;
  } else if (qrIsStringFieldType(type)) {
    if (overrideChars_ > 0 && overrideChars_ < f->fdUnits) {
      // Widened before adding and doubling, so that a very large limit cannot overflow 32 bits.
      int64_t chars = int64_t{overrideChars_} + 1;
      if (type == TqrFieldType::qrtWideString) {
        length = ClampLength32(chars * 2);
      } else {
        // Locale sort keys may need more bytes than characters.
        length = ClampLength32(chars > overrideBytes_ ? chars : overrideBytes_);
      }
    }
  }
  return length;
}

// Counts characters without the extra one that GetKeyLength adds: a limit of 10 on a 50-unit
// string gives 10 here. Fields that are not strings, and unknown fields, give 0.
int32_t TqrKeyFieldDescriptor::GetKeyChars() {
  TqrFieldDescriptor* f = GetFieldDescriptor();
  if (!f || !qrIsStringFieldType(f->FieldType())) return 0;
  int32_t chars = f->fdUnits;
  if (overrideChars_ > 0 && overrideChars_ < chars) chars = overrideChars_;
  return chars;
}

// A change of limits alters the sum held by the composite key, so the parent is told to drop it.
// Any other kind of parent is left alone.
void TqrKeyFieldDescriptor::InvalidateOwnerKeyLength() {
  if (TqrDictionaryItem* p = GetParentItem())
    if (p->Is<TqrCompKeyDescriptor>()) static_cast<TqrCompKeyDescriptor*>(p)->InvalidateKeyLength();
}

void TqrKeyFieldDescriptor::SetDescription(const std::string& text) {
  CheckModifiable();
  description_ = text;
}

void TqrKeyFieldDescriptor::SetKeyFieldEngine(const std::string& name) {
  CheckModifiable();
  keyFieldEngine_ = name;
}

void TqrKeyFieldDescriptor::SetAscending(bool ascending) {
  CheckModifiable();
  ascending_ = ascending;
}

void TqrKeyFieldDescriptor::SetKeyByteLimit(int32_t n) {
  // Setting the present value again returns before CheckModifiable, so it raises nothing even
  // where changes are refused.
  if (n == overrideBytes_) return;
  CheckModifiable();
  InvalidateOwnerKeyLength();
  overrideBytes_ = n;
}

void TqrKeyFieldDescriptor::SetKeyCharLimit(int32_t n) {
  // As with the byte limit, an unchanged value is accepted without asking whether changes are
  // allowed.
  if (n == overrideChars_) return;
  CheckModifiable();
  InvalidateOwnerKeyLength();
  overrideChars_ = n;
}

void TqrKeyFieldDescriptor::SetNullBehaviour(TqrNullBehaviour b) {
  CheckModifiable();
  nullBehaviour_ = b;
}

// The indexed field's locale comes first; the general lookup through the base class is used only
// when the field cannot be found.
TqrLocaleDescriptor* TqrKeyFieldDescriptor::GetInheritedLocaleDescriptor() {
  if (TqrFieldDescriptor* f = GetFieldDescriptor()) return f->GetLocaleDescriptor();
  return TqrLocalizedDictionaryItem::GetInheritedLocaleDescriptor();
}

// Follows changes in the field list. In the checking round it raises if the field it refers to is
// to be removed, which a negative newNumber marks; a mere move passes. In the second round the
// stored number is adjusted by qrRenumber.
void TqrKeyFieldDescriptor::FieldsChanged(bool checking, int32_t oldNumber, int32_t newNumber) {
  if (fieldNumber_ == qrKeyFieldOfParent) return;
  if (checking) {
    if (oldNumber == fieldNumber_ && newNumber < 0) {
      TqrFieldDescriptor* f = GetFieldDescriptor();
      // The message names the field if it can still be found and falls back to its number
      // otherwise.
      RaiseError(qrErrObjectInUse, "Cannot remove field %s because it is still referenced by an index",
                 {f ? f->GetName() : std::to_string(fieldNumber_)});
    }
    // The checking round must change nothing, because another listener may still refuse.
    return;
  }
  fieldNumber_ = qrRenumber(fieldNumber_, oldNumber, newNumber);
}

void TqrKeyFieldDescriptor::Validate() {
  TqrLocalizedDictionaryItem::Validate();
  if (fieldNumber_ == qrKeyFieldOfParent) {
    // For a field of the parent, what counts is that a related field exists; there is no number to
    // test against a list.
    if (!FindRelatedOf<TqrFieldDescriptor>()) RaiseError(qrErrInvalidDescriptorNumber, "Invalid field number: %d", {fieldNumber_});
    return;
  }
  TqrFieldsDescriptor* fields = FindRelatedOf<TqrFieldsDescriptor>();
  // Without a related field list the number goes unchecked, so a key outside a table can still be
  // validated.
  if (fields && (fieldNumber_ < 0 || fieldNumber_ >= fields->Count()))
    RaiseError(qrErrInvalidDescriptorNumber, "Invalid field number: %d", {fieldNumber_});
}

bool TqrKeyFieldDescriptor::IsEqual(const TqrDictionaryItem& other) const {
  if (!TqrLocalizedDictionaryItem::IsEqual(other)) return false;
  const auto& o = static_cast<const TqrKeyFieldDescriptor&>(other);
  return fieldNumber_ == o.fieldNumber_ && description_ == o.description_ &&
         qrSameText(keyFieldEngine_, o.keyFieldEngine_) && ascending_ == o.ascending_ &&
         overrideBytes_ == o.overrideBytes_ && overrideChars_ == o.overrideChars_ &&
         nullBehaviour_ == o.nullBehaviour_;
}

void TqrTextKeyFieldDescriptor::SetIgnoreCase(bool ignoreCase) {
  CheckModifiable();
  ignoreCase_ = ignoreCase;
}

bool TqrTextKeyFieldDescriptor::IsEqual(const TqrDictionaryItem& other) const {
  // The base comparison stands first, so the cast to the text class is reached only when it has
  // succeeded.
  return TqrKeyFieldDescriptor::IsEqual(other) &&
         ignoreCase_ == static_cast<const TqrTextKeyFieldDescriptor&>(other).ignoreCase_;
}

// ---- key filter --------------------------------------------------------------------

TqrBaseKeyDescriptor::TqrBaseKeyDescriptor() = default;
TqrBaseKeyDescriptor::~TqrBaseKeyDescriptor() = default;

void TqrBaseKeyDescriptor::SetKeyFilter(TqrBaseFilterDescriptor* filter) {
  CheckModifiable();
  // Returning here matters: resetting the slot with the filter it already holds would free the
  // object that is about to be stored.
  if (filter == keyFilter_.get()) return;
  keyFilter_.reset();
  // The key owns the filter from here on and frees it in BeforeDestruction. A null filter just
  // leaves the slot empty.
  keyFilter_.reset(filter);
}

void TqrBaseKeyDescriptor::BeforeDestruction() {
  // The filter goes while this key is still whole, before the base class is taken down.
  keyFilter_.reset();
  TqrDictionaryItem::BeforeDestruction();
}

// ---- composite keys --------------------------------------------------------------

TqrKeyFieldDescriptor* TqrCompKeyDescriptor::AddKeyField(int32_t fieldNumber, const ClassInfo* cls) {
  return InsertKeyField(GetKeyFieldCount(), fieldNumber, cls);
}

TqrKeyFieldDescriptor* TqrCompKeyDescriptor::InsertKeyField(int32_t position, int32_t fieldNumber,
                                                            const ClassInfo* cls) {
  CheckModifiable();
  // A position equal to the count is allowed and appends, which is how AddKeyField uses this
  // method; with 3 key fields, 0 to 3 are valid.
  if (position < 0 || position > GetKeyFieldCount()) RaiseError(qrErrInvalidDescriptorNumber, "Index out of bounds: %d", {position});
  // The new key field is created with this key as its owner. Without a class from the caller,
  // GetKeyFieldClass decides.
  TqrKeyFieldDescriptor* kf = keyFields_.Insert(
      static_cast<size_t>(position),
      qrMakeItemOfClass<TqrKeyFieldDescriptor>(cls ? *cls : GetKeyFieldClass(), static_cast<TqrObject*>(this),
                                               fieldNumber));
  InvalidateKeyLength();
  return kf;
}

// Does not ask CheckModifiable, so BeforeDestruction can use it on a key that refuses changes;
// ClearKeyFields is the checked way in.
void TqrCompKeyDescriptor::FreeKeyFields() {
  keyFields_.Clear();
  InvalidateKeyLength();
}

void TqrCompKeyDescriptor::ClearKeyFields() {
  CheckModifiable();
  FreeKeyFields();
}

int32_t TqrCompKeyDescriptor::GetKeyLength() {
  // Only a cached (read-only) dictionary keeps the answer: otherwise any
  // field may change size, or come to exist, without telling the key.
  if (GetCacheActive()) {
    const int32_t cached = keyLength_.load(std::memory_order_relaxed);
    // A negative value means that no length is stored, and the sum is then worked out below.
    if (cached >= 0) return cached;
  }
  // Summed in 64 bits, since several long fields together can pass the 32-bit range; the result is
  // clamped at the end.
  int64_t sum = NullFlagBytes();
  for (TqrKeyFieldDescriptor* kf : keyFields_) sum += kf->GetKeyLength();
  return ClampLength32(sum);
}

void TqrCompKeyDescriptor::BeginCache() {
  // The length is computed before the base call, while the cache is not yet active, so
  // GetKeyLength really sums and does not return an older stored value. If the cache is already
  // active, the stored length is kept.
  if (!GetCacheActive()) {
    InvalidateKeyLength();
    keyLength_.store(GetKeyLength(), std::memory_order_relaxed);
  }
  TqrBaseKeyDescriptor::BeginCache();
}

void TqrCompKeyDescriptor::EndCache() {
  TqrBaseKeyDescriptor::EndCache();
  // Dropped after the base call, because fields may change size once the cache has ended.
  InvalidateKeyLength();
}

// One nullable key field is enough; a key without fields gives false.
bool TqrCompKeyDescriptor::MayContainNulls() {
  for (TqrKeyFieldDescriptor* kf : keyFields_)
    if (kf->MayBeNull()) return true;
  return false;
}

bool TqrCompKeyDescriptor::IsValidForTable(TqrBaseTableDescriptor* table) {
  // A key without fields fits no table, although the loop below would find nothing wrong with it.
  if (keyFields_.empty()) return false;
  for (TqrKeyFieldDescriptor* kf : keyFields_)
    if (!kf->IsFieldNumberValid(table)) return false;
  return true;
}

void TqrCompKeyDescriptor::Validate() {
  TqrBaseKeyDescriptor::Validate();
  if (keyFields_.empty()) RaiseError(qrErrInvalidDescriptor, "Composite key requires a minimum of one field");
  keyFields_.ValidateEach();
}

bool TqrCompKeyDescriptor::IsEqual(const TqrDictionaryItem& other) const {
  if (!TqrBaseKeyDescriptor::IsEqual(other)) return false;
  const auto& o = static_cast<const TqrCompKeyDescriptor&>(other);
  return keyFields_.Equals(o.keyFields_);
}

void TqrCompKeyDescriptor::BeforeDestruction() {
  FreeKeyFields();
  TqrBaseKeyDescriptor::BeforeDestruction();
}

void TqrNoNullCompKeyDescriptor::Validate() {
  TqrCompKeyDescriptor::Validate();
  // Looks at fdRequired itself, not MayBeNull, so setting nbFilterNull does not make an optional
  // field acceptable here. A field that cannot be found is passed over.
  for (int32_t i = 0; i < GetKeyFieldCount(); ++i) {
    TqrFieldDescriptor* f = GetKeyField(i)->GetFieldDescriptor();
    if (f && !f->fdRequired) RaiseError(qrErrInvalidDescriptor, "Field \"%s\" is not marked as required", {f->GetName()});
  }
}

// ---- index -------------------------------------------------------------------------

void TqrIndexDescriptor::Create(TqrObject* owner, const ClassInfo* keyClass, int32_t fileNumber,
                                const std::string& name) {
  TqrDictionaryItem::Create(owner);
  // The name is checked before it is stored, so a refused name never reaches name_.
  qrCheckItemName<EqrIndexDescriptorException>(name, qrErrInvalidIndexName, false, true);
  name_ = name;
  fileNumber_ = fileNumber;
  // Listening lets FilesChanged keep fileNumber_ right when files are removed or moved.
  ListenToFiles();
  // The key is owned by this index; without a class from the caller it is a composite key that has
  // no fields yet.
  key_ = qrMakeItemOfClass<TqrBaseKeyDescriptor>(keyClass ? *keyClass : TqrCompKeyDescriptor::StaticClass(),
                                                 static_cast<TqrObject*>(this));
  indexEngine_ = qrDefaultEngineName;
}

// Makes an index without an owner, so its number has to come from the caller; in a list, AddIndex
// assigns it from the position.
void TqrIndexDescriptor::CreateStandalone(int32_t number, const ClassInfo* keyClass, int32_t fileNumber,
                                          const std::string& name) {
  Create(nullptr, keyClass, fileNumber, name);
  number_ = number;
}

void TqrIndexDescriptor::BeforeDestruction() {
  key_.reset();
  TqrDictionaryItem::BeforeDestruction();
}

void TqrIndexDescriptor::SetIndexEngine(const std::string& name) {
  CheckModifiable();
  indexEngine_ = name;
}

void TqrIndexDescriptor::SetDescription(const std::string& text) {
  CheckModifiable();
  description_ = text;
}

void TqrIndexDescriptor::SetDuplicates(uint8_t mode) {
  CheckModifiable();
  duplicates_ = mode;
}

// Null when there is no related file list or the number is outside it.
TqrFileDescriptor* TqrIndexDescriptor::GetFileDescriptor() {
  TqrFilesDescriptor* files = FindRelatedOf<TqrFilesDescriptor>();
  if (!files || fileNumber_ < 0 || fileNumber_ >= files->Count()) return nullptr;
  return files->GetFile(fileNumber_);
}

// Uses the files of the given table, not those around this index. Both the file number and the key
// must fit.
bool TqrIndexDescriptor::IsValidForTable(TqrBaseTableDescriptor* table) {
  TqrFilesDescriptor* files = table ? table->FindRelatedOf<TqrFilesDescriptor>() : nullptr;
  if (!files || fileNumber_ < 0 || fileNumber_ >= files->Count()) return false;
  return key_->IsValidForTable(table);
}

// The same two rounds as for key fields, here for files: removal of the file in use is refused,
// and a later notice renumbers.
void TqrIndexDescriptor::FilesChanged(bool checking, int32_t oldNumber, int32_t newNumber) {
  if (checking) {
    if (oldNumber == fileNumber_ && newNumber < 0)
      RaiseError(qrErrObjectInUse, "Cannot remove file %d because it is still referenced by an index", {fileNumber_});
    return;
  }
  fileNumber_ = qrRenumber(fileNumber_, oldNumber, newNumber);
}

void TqrIndexDescriptor::Validate() {
  TqrDictionaryItem::Validate();
  qrCheckItemName<EqrIndexDescriptorException>(name_, qrErrInvalidIndexName, false, true);
  TqrFilesDescriptor* files = FindRelatedOf<TqrFilesDescriptor>();
  if (files && (fileNumber_ < 0 || fileNumber_ >= files->Count()))
    RaiseError(qrErrInvalidDescriptorNumber, "Invalid file number: %d", {fileNumber_});
  key_->Validate();
}

// The index's own number is not compared, only its content. Engine names go through qrSameText,
// while the name and description must match exactly.
bool TqrIndexDescriptor::IsEqual(const TqrDictionaryItem& other) const {
  if (!TqrDictionaryItem::IsEqual(other)) return false;
  const auto& o = static_cast<const TqrIndexDescriptor&>(other);
  return name_ == o.name_ && description_ == o.description_ && qrSameText(indexEngine_, o.indexEngine_) &&
         fileNumber_ == o.fileNumber_ && duplicates_ == o.duplicates_ && qrItemsEqual(key_.get(), o.key_.get());
}

// ---- indices -------------------------------------------------------------------

void TqrBaseIndicesDescriptor::Create(TqrObject* owner, const std::string& sectionName) {
  TqrDictionaryItem::Create(owner);
  sectionName_ = sectionName;
  indicesEngine_ = qrDefaultEngineName;
}

void TqrBaseIndicesDescriptor::BeforeDestruction() {
  // Listeners are detached before the indexes they may refer to are freed.
  listeners_.DetachAll(TqrListenKind::Indices);
  FreeIndices();
  TqrDictionaryItem::BeforeDestruction();
}

// Neither asks permission nor tells listeners, so it also serves destruction; ClearIndices adds
// both.
void TqrBaseIndicesDescriptor::FreeIndices() { indices_.Clear(); }

void TqrBaseIndicesDescriptor::SetIndicesEngine(const std::string& name) {
  CheckModifiable();
  indicesEngine_ = name;
}

TqrIndexDescriptor* TqrBaseIndicesDescriptor::FindIndex(std::string_view name) const {
  int32_t i = GetIndexNumber(name);
  // GetIndexNumber gives a negative number for an unknown name, which becomes null here.
  return i < 0 ? nullptr : indices_[static_cast<size_t>(i)];
}

int32_t TqrBaseIndicesDescriptor::GetIndexNumber(std::string_view name) const {
  return indices_.Find(name);
}

void TqrBaseIndicesDescriptor::NotifyIndicesChanged(bool checking, int32_t oldNumber, int32_t newNumber) {
  listeners_.Notify(TqrListenKind::Indices, checking, oldNumber, newNumber);
}

// With notify, listeners are asked about every index before any is freed, so a refusal leaves the
// list whole. For 3 indexes the notices run 2, 1, 0, then the list is emptied, then 2, 1, 0 again
// as done. Going down from the last, each removal leaves the lower numbers as they were.
void TqrBaseIndicesDescriptor::ClearIndices(bool notify) {
  CheckModifiable();
  // Taken before the list is emptied, since Count() is 0 by the time of the second loop.
  const int32_t count = Count();
  if (notify)
    for (int32_t i = count - 1; i >= 0; --i) NotifyIndicesChanged(true, i, -1);
  FreeIndices();
  indicesEngine_ = qrDefaultEngineName;
  if (notify)
    for (int32_t i = count - 1; i >= 0; --i) NotifyIndicesChanged(false, i, -1);
}

// Name, uniqueness and file number are checked before the index is created, so a refused call
// leaves the list unchanged. The file number is tested only if a related file list exists.
TqrIndexDescriptor* TqrBaseIndicesDescriptor::AddIndex(const std::string& name, int32_t fileNumber,
                                                       const ClassInfo* indexClass, const ClassInfo* keyClass,
                                                       const std::string& description, uint8_t duplicates) {
  CheckModifiable();
  qrCheckItemName<EqrBaseIndicesDescriptorException>(name, qrErrInvalidIndexName, false, true);
  indices_.CheckNewKey(*this, name, qrErrIndexExists, "Duplicated index name: %s");
  TqrFilesDescriptor* files = FindRelatedOf<TqrFilesDescriptor>();
  if (files && (fileNumber < 0 || fileNumber >= files->Count()))
    RaiseError(qrErrInvalidDescriptorNumber, "Invalid file number: %d", {fileNumber});
  TqrIndexDescriptor* idx = indices_.Add(qrMakeItemOfClass<TqrIndexDescriptor>(
      indexClass ? *indexClass : GetDefaultIndexClass(), static_cast<TqrObject*>(this),
      keyClass ? keyClass : &GetDefaultKeyClass(), fileNumber, name));
  idx->duplicates_ = duplicates;
  idx->description_ = description;
  // The new index is last, so its number is Count() - 1. It must be set before the notice, which
  // passes it on.
  idx->SetNumber(Count() - 1);
  // An old number of -1 marks an addition. There is no checking round for it.
  NotifyIndicesChanged(false, -1, idx->GetNumber());
  return idx;
}

TqrIndexDescriptor* TqrBaseIndicesDescriptor::AddIndexSimple(const std::string& name, int32_t fileNumber,
                                                             const ClassInfo* indexClass, const ClassInfo* keyClass,
                                                             const std::string& description, bool allowDuplicates) {
  // Maps the yes or no answer to the stored duplicate modes 2 and 0.
  return AddIndex(name, fileNumber, indexClass, keyClass, description, allowDuplicates ? 2 : 0);
}

void TqrBaseIndicesDescriptor::Validate() {
  TqrDictionaryItem::Validate();
  if (indices_.empty()) RaiseError(qrErrInvalidIndexDescriptors, "IndicesDescriptor requires a minimum of one index");
  if (indices_.size() > 256) RaiseError(qrErrTooManyIndexes);
  indices_.CheckUniqueKeys(*this, "Duplicated index name: %s");
  for (size_t i = 0; i < indices_.size(); ++i) {
    // Validation also restores the rule that an index's number is its position in the list.
    indices_[i]->SetNumber(static_cast<int32_t>(i));
    indices_[i]->Validate();
  }
}

bool TqrBaseIndicesDescriptor::IsEqual(const TqrDictionaryItem& other) const {
  if (!TqrDictionaryItem::IsEqual(other)) return false;
  const auto& o = static_cast<const TqrBaseIndicesDescriptor&>(other);
  return qrSameText(indicesEngine_, o.indicesEngine_) && indices_.Equals(o.indices_);
}

void TqrMainIndicesDescriptor::Create(TqrObject* owner, const std::string& sectionName) {
  TqrBaseIndicesDescriptor::Create(owner, sectionName);
  // -1 means that there is no default, as fits an empty list.
  defaultIndex_ = -1;
}

void TqrMainIndicesDescriptor::NotifyIndicesChanged(bool checking, int32_t oldNumber, int32_t newNumber) {
  TqrBaseIndicesDescriptor::NotifyIndicesChanged(checking, oldNumber, newNumber);
  // The default moves only in the second round, so a refused change leaves it as it was.
  if (checking) return;
  defaultIndex_ = qrRenumber(defaultIndex_, oldNumber, newNumber);
  // If no default is left while indexes remain, the first one takes over. The first index added to
  // an empty list is covered too, since Count() is already 1 when the notice comes.
  if (defaultIndex_ < 0 && Count() > 0) defaultIndex_ = 0;
}

void TqrMainIndicesDescriptor::ClearIndices(bool notify) {
  TqrBaseIndicesDescriptor::ClearIndices(notify);
  defaultIndex_ = -1;
}

// Asks the listeners, removes the index, renumbers those behind it and then reports the removal. A
// number out of range is ignored, not raised.
void TqrMainIndicesDescriptor::RemoveIndex(int32_t number) {
  CheckModifiable();
  if (number < 0 || number >= Count()) return;
  // Must come before the removal: a listener that raises here leaves the list and its numbers
  // untouched.
  NotifyIndicesChanged(true, number, -1);
  TqrOwnedItemList<TqrIndexDescriptor>& list = Indices();
  list.Remove(static_cast<size_t>(number));
  // Closes the gap: after removing index 1 of 4, the former 2 and 3 become 1 and 2.
  for (int32_t i = number; i < Count(); ++i) list[static_cast<size_t>(i)]->SetNumber(i);
  // Sent when the list is already shorter, so the choice of a new default sees the remaining
  // count.
  NotifyIndicesChanged(false, number, -1);
}

void TqrMainIndicesDescriptor::RemoveIndexByName(std::string_view name) {
  int32_t i = GetIndexNumber(name);
  if (i >= 0) RemoveIndex(i);
}

// An empty list always gets -1, whatever number is passed. Otherwise a negative number selects
// index 0, and one at or past the count raises.
void TqrMainIndicesDescriptor::SetDefaultIndex(int32_t number) {
  CheckModifiable();
  if (Count() == 0) {
    defaultIndex_ = -1;
    return;
  }
  if (number < 0) {
    defaultIndex_ = 0;
    return;
  }
  if (number >= Count()) RaiseError(qrErrInvalidDescriptorNumber, "Invalid default index number: %d", {number});
  defaultIndex_ = number;
}

// Repairs as well as checks: a missing default becomes 0 when there are indexes, and only a
// default past the end raises.
void TqrMainIndicesDescriptor::Validate() {
  TqrBaseIndicesDescriptor::Validate();
  if (Count() == 0)
    defaultIndex_ = -1;
  else if (defaultIndex_ < 0)
    defaultIndex_ = 0;
  else if (defaultIndex_ >= Count())
    throw EqrBaseIndicesDescriptorException(qrErrInvalidDescriptorNumber, "Invalid default index number: %d", {defaultIndex_});
}

bool TqrMainIndicesDescriptor::IsEqual(const TqrDictionaryItem& other) const {
  return TqrBaseIndicesDescriptor::IsEqual(other) &&
         defaultIndex_ == static_cast<const TqrMainIndicesDescriptor&>(other).defaultIndex_;
}

}  // namespace qr
