/*
 * Builds, changes, checks, compares and tears down the tree of descriptors behind a table's
 * layout, with the data dictionary as the root table and nested tables repeating the same
 * structure below it. Methods such as AddTable and CreateRecordDescriptor call CheckModifiable and
 * then fill an owned slot or list; the Free methods skip that check, for use by Clear and
 * tear-down. Create has to run first, because it makes the containers that the rest work on. Clear
 * is virtual, so ResetLayout, AssignLayout and BeforeDestruction of the base table reach the
 * dictionary's version, which rebuilds a default layout unless it is destroying.
 */
#include "dictionary/table_descriptors.h"

#include "dictionary/field_descriptors.h"
#include "dictionary/index_descriptors.h"
#include "dictionary/storage_descriptors.h"

namespace qr {

const char* const qrDefaultEngineName = "ux0pPdsccau";

// Folds only the ASCII letters a to z to upper case and compares the rest as unsigned bytes, so
// the order does not depend on the locale. When one text is a prefix of the other, the shorter
// comes first: "ab" and "AB1" agree on two characters, and 2 < 3 puts "ab" first. Texts that
// differ only in ASCII case are equivalent, which makes them the same key in the constraints_ map.
bool TqrTextLess::operator()(const std::string& a, const std::string& b) const {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 32);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// ---- table -----------------------------------------------------------------

namespace {

// Fills an optional slot of a table with a new descriptor of the class, made
// under the section name.
template <class T>
T* FillNamedSlot(TqrDictionaryItem& owner, qrOwned<T>& slot, const ClassInfo& cls, const char* name) {
  // The new item is made before qrFillSlot runs, so if making it throws, the slot still holds its
  // former descriptor.
  return qrFillSlot(slot, qrMakeItemOfClass<T>(cls, static_cast<TqrObject*>(&owner), std::string(name)));
}

}  // namespace

void TqrBaseTableDescriptor::Create(TqrObject* owner) {
  TqrLocalizedDictionaryItem::Create(owner);
  fields_.reset(qrNewItem<TqrFieldsDescriptor>(static_cast<TqrObject*>(this)));
  customs_.reset(qrNewItem<TqrCustomDescsDescriptor>(static_cast<TqrObject*>(this)));
  tables_.reset(qrNewItem<TqrTablesDescriptor>(static_cast<TqrObject*>(this)));
}

// Tears down in two passes. Clear does the normal work with notifications; if it throws half way,
// the statements after it free whatever was left. After a successful Clear they find most slots
// already empty.
void TqrBaseTableDescriptor::BeforeDestruction() {
  // The map holds bare pointers into the parts, so it is emptied before the parts are freed.
  constraints_.clear();
  try {
    Clear(true);
  } catch (...) {
    // A listener refused during tear-down: the parts go away regardless.
  }
  if (indices_) {
    // The indices are still here only if Clear was interrupted before releasing them. Detaching
    // the listeners first keeps them from being called again while the descriptor goes away.
    indices_->GetListeners().DetachAll(TqrListenKind::Indices);
    indices_.reset();
  }
  if (customs_) customs_->FreeCustoms();
  if (tables_) tables_->FreeTables();
  FreeRecord();
  FreeBlob();
  FreeAutoInc();
  fields_.reset();
  customs_.reset();
  tables_.reset();
  TqrLocalizedDictionaryItem::BeforeDestruction();
}

TqrBaseTableDescriptor::TqrBaseTableDescriptor() = default;
TqrBaseTableDescriptor::~TqrBaseTableDescriptor() = default;

// Empties the three containers but keeps them, since AssignLayout and the Add methods need them
// afterwards; the other slots end up null. The destroying flag makes no difference at this level,
// only in the dictionary's override.
void TqrBaseTableDescriptor::Clear(bool destroying) {
  if (customs_) customs_->FreeCustoms();
  FreeIndices(true);
  if (fields_) fields_->ClearFields(false);
  FreeRecord();
  FreeBlob();
  FreeLocaleDescriptor();
  FreeAutoInc();
  if (tables_) tables_->FreeTables();
}

void TqrBaseTableDescriptor::FreeRecord() { record_.reset(); }
void TqrBaseTableDescriptor::FreeBlob() { blob_.reset(); }
void TqrBaseTableDescriptor::FreeAutoInc() { autoInc_.reset(); }

void TqrBaseTableDescriptor::FreeIndices(bool notify) {
  if (!indices_) return;
  // The indices are cleared while the descriptor is still in its slot, so a listener that is told
  // about it can still reach the table's indices. If a listener throws, the slot stays filled.
  indices_->ClearIndices(notify);
  indices_.reset();
}

// A nested table is owned by a TqrTablesDescriptor, not directly by its table, so the search goes
// up the parents until it meets a table. The result is null for the root.
TqrBaseTableDescriptor* TqrBaseTableDescriptor::EnclosingTable() const {
  return FindParent<TqrBaseTableDescriptor>();
}

TqrBaseRecordDescriptor* TqrBaseTableDescriptor::CreateRecordDescriptor(const ClassInfo* cls) {
  CheckModifiable();
  return FillNamedSlot(*this, record_, cls ? *cls : TqrBaseRecordDescriptor::StaticClass(), "Record");
}

// Without a class the heap variant is made here, whereas the record, indices and AutoInc slots
// fall back on their base class.
TqrBaseBlobDescriptor* TqrBaseTableDescriptor::CreateBlobDescriptor(const ClassInfo* cls) {
  CheckModifiable();
  return FillNamedSlot(*this, blob_, cls ? *cls : TqrHeapBlobDescriptor::StaticClass(), "Blob");
}

TqrMainIndicesDescriptor* TqrBaseTableDescriptor::CreateIndicesDescriptor(const ClassInfo* cls) {
  CheckModifiable();
  // Unlike the other slots, this one is emptied before the new descriptor is made, so the old
  // indices are cleared with notifications. If making the new one throws, the table is left
  // without indices.
  FreeIndices(true);
  indices_ = qrMakeItemOfClass<TqrMainIndicesDescriptor>(cls ? *cls : TqrMainIndicesDescriptor::StaticClass(),
                                                         static_cast<TqrObject*>(this), std::string("Indices"));
  return indices_.get();
}

TqrBaseAutoIncDescriptor* TqrBaseTableDescriptor::CreateAutoIncDescriptor(const ClassInfo* cls) {
  CheckModifiable();
  return FillNamedSlot(*this, autoInc_, cls ? *cls : TqrBaseAutoIncDescriptor::StaticClass(), "AutoInc");
}

void TqrBaseTableDescriptor::RemoveRecordDescriptor() {
  CheckModifiable();
  FreeRecord();
}

void TqrBaseTableDescriptor::RemoveBlobDescriptor() {
  CheckModifiable();
  FreeBlob();
}

void TqrBaseTableDescriptor::RemoveAutoIncDescriptor() {
  CheckModifiable();
  FreeAutoInc();
}

void TqrBaseTableDescriptor::RemoveIndicesDescriptor() {
  CheckModifiable();
  FreeIndices(true);
}

// CheckModifiable runs only when a descriptor has to be made, so a read-only dictionary that
// already has indices can still be asked.
TqrMainIndicesDescriptor* TqrBaseTableDescriptor::EnsureIndicesDescriptor() {
  if (!indices_) CreateIndicesDescriptor();
  return indices_.get();
}

int32_t TqrBaseTableDescriptor::GetFieldIndex(std::string_view name) const {
  return fields_ ? fields_->FieldIndex(name) : -1;
}

int32_t TqrBaseTableDescriptor::GetIndexNumber(std::string_view name) const {
  return indices_ ? indices_->GetIndexNumber(name) : -1;
}

int32_t TqrBaseTableDescriptor::GetKeyLength(int32_t indexNumber) const {
  if (!indices_ || indexNumber < 0 || indexNumber >= indices_->Count())
    throw EqrBaseTableDescriptorException(qrErrInvalidDescriptorNumber, "Index out of bounds: %d", {indexNumber});
  return indices_->GetIndex(indexNumber)->GetKeyDescriptor()->GetKeyLength();
}

// With a key length of 10 the answer is 24 + 10 = 34. Without indices the number is ignored and
// not checked; with them, a number out of range raises in GetKeyLength.
int32_t TqrBaseTableDescriptor::GetBookmarkSize(int32_t indexNumber) const {
  if (!indices_) return 24;
  return 24 + GetKeyLength(indexNumber);
}

TqrDictionaryItem* TqrBaseTableDescriptor::FindConstraintItem(const std::string& name) const {
  auto it = constraints_.find(name);
  return it == constraints_.end() ? nullptr : it->second;
}

// Takes one step per call and hands the remainder to the table it reached. For "..:b" the head is
// ".." and the rest "b"; the enclosing table then looks up "b", and that table gets the empty path
// and returns itself. Without a colon the whole path is the head, as substr accepts npos as a
// length.
TqrBaseTableDescriptor* TqrBaseTableDescriptor::ResolveTablePath(const std::string& path) {
  if (path.empty()) return this;
  const size_t colon = path.find(':');
  const std::string head = path.substr(0, colon);
  const std::string rest = colon == std::string::npos ? std::string() : path.substr(colon + 1);
  if (head == ".") return ResolveTablePath(rest);
  if (head == "..") {
    TqrBaseTableDescriptor* up = EnclosingTable();
    if (!up) throw EqrBaseTableDescriptorException(qrErrNoSuchTable);
    return up->ResolveTablePath(rest);
  }
  return tables_->GetTable(head)->ResolveTablePath(rest);
}

void TqrBaseTableDescriptor::ResetLayout() {
  // This check has to come before Clear, because the dictionary's Clear drops the read-only flag
  // itself and would empty a read-only dictionary.
  CheckModifiable();
  Clear(false);
}

// Only answers the question and registers nothing. An item without a constraint name skips the
// uniqueness test; index and key descriptors decide for themselves whether they fit this table,
// and other items are accepted.
bool TqrBaseTableDescriptor::CanAddConstraintItem(TqrDictionaryItem* item) {
  if (!item->GetConstraintName().empty() && FindConstraintItem(item->GetConstraintName())) return false;
  if (item->Is<TqrIndexDescriptor>()) return static_cast<TqrIndexDescriptor*>(item)->IsValidForTable(this);
  if (item->Is<TqrBaseKeyDescriptor>()) return static_cast<TqrBaseKeyDescriptor*>(item)->IsValidForTable(this);
  return true;
}

void TqrBaseTableDescriptor::RegisterConstraintName(TqrDictionaryItem* item, const std::string& name) {
  // emplace would silently keep the earlier entry for a name already present, so the clash is
  // raised here. Names that differ only in ASCII case clash too.
  if (constraints_.count(name))
    throw EqrBaseTableDescriptorException(qrErrNameNotUnique, "Constraint name already in use: \"%s\"", {name});
  constraints_.emplace(name, item);
}

void TqrBaseTableDescriptor::UnregisterConstraintName(TqrDictionaryItem* item, const std::string& name) {
  constraints_.erase(name);
}

// A class that this table itself belongs to is answered with the table, so a request for a general
// base class never gets as far as the slots.
bool TqrBaseTableDescriptor::FindRelated(const ClassInfo& cls, TqrDictionaryItem*& item,
                                         TqrDictionaryItem* requester) {
  if (InheritsFrom(cls)) {
    item = this;
    return true;
  }
  struct Slot {
    const ClassInfo& cls;
    TqrDictionaryItem* item;
  };
  const Slot slots[] = {
      {TqrTablesDescriptor::StaticClass(), tables_.get()},
      {TqrCustomDescsDescriptor::StaticClass(), customs_.get()},
      {TqrFieldsDescriptor::StaticClass(), fields_.get()},
      {TqrMainIndicesDescriptor::StaticClass(), indices_.get()},
      {TqrBaseBlobDescriptor::StaticClass(), blob_.get()},
      {TqrBaseRecordDescriptor::StaticClass(), record_.get()},
      {TqrBaseAutoIncDescriptor::StaticClass(), autoInc_.get()},
  };
  for (const Slot& s : slots) {
    if (cls.InheritsFrom(s.cls)) {
      // True means that the class belongs to a slot, not that the slot is filled: asking for the
      // BLOB descriptor of a table without one gives true and a null item.
      item = s.item;
      return true;
    }
  }
  return TqrLocalizedDictionaryItem::FindRelated(cls, item, requester);
}

// The record is required, while the BLOB, indices and AutoInc are checked only if present.
// Validating tables_ validates each nested table in turn, so one call covers the whole subtree.
void TqrBaseTableDescriptor::Validate() {
  TqrLocalizedDictionaryItem::Validate();
  if (!fields_) throw EqrBaseTableDescriptorException(qrErrInvalidRecordStructure, "FieldsDescriptor requires a minimum of one field");
  if (!record_) throw EqrBaseTableDescriptorException(qrErrInvalidDescriptor, "A record descriptor is required");
  fields_->Validate();
  record_->Validate();
  if (blob_) blob_->Validate();
  if (indices_) indices_->Validate();
  if (autoInc_) autoInc_->Validate();
  if (customs_) customs_->Validate();
  if (tables_) tables_->Validate();
}

bool TqrBaseTableDescriptor::IsEqual(const TqrDictionaryItem& other) const {
  if (!TqrLocalizedDictionaryItem::IsEqual(other)) return false;
  const auto& o = static_cast<const TqrBaseTableDescriptor&>(other);
  return qrItemsEqual(fields_.get(), o.fields_.get()) && qrItemsEqual(record_.get(), o.record_.get()) &&
         qrItemsEqual(blob_.get(), o.blob_.get()) && qrItemsEqual(autoInc_.get(), o.autoInc_.get()) &&
         qrItemsEqual(indices_.get(), o.indices_.get()) && qrItemsEqual(customs_.get(), o.customs_.get()) &&
         qrItemsEqual(tables_.get(), o.tables_.get());
}

void TqrBaseTableDescriptor::AssignLayout(TqrBaseTableDescriptor& source) {
  CheckModifiable();
  // For a dictionary this call also builds the default stream, record, file and index. The record
  // made at the end replaces that default one.
  Clear(false);
  if (TqrLocaleDescriptor* locale = source.GetOwnLocaleDescriptor())
    CreateLocaleDescriptor(&locale->ClassType())->Assign(*locale);
  TqrFieldsDescriptor* sourceFields = source.GetFieldsDescriptor();
  for (int32_t i = 0; sourceFields && i < sourceFields->Count(); ++i) {
    TqrFieldDescriptor* f = sourceFields->GetField(i);
    TqrFieldDescriptor* copy = fields_->AddField(f->GetName(), f->GetDescription(), f->FieldType(), f->fdUnits,
                                                 f->fdDecPl, false, &f->ClassType());
    if (TqrLocaleDescriptor* locale = f->GetOwnLocaleDescriptor())
      copy->CreateLocaleDescriptor(&locale->ClassType())->Assign(*locale);
  }
  TqrTablesDescriptor* sourceTables = source.GetTablesDescriptor();
  for (int32_t i = 0; sourceTables && i < sourceTables->Count(); ++i) {
    TqrNestedTableDescriptor* t = sourceTables->GetTableAt(i);
    // AssignLayout calls itself for each nested table, so tables at every depth get their fields
    // copied and the same variable record with compression.
    tables_->AddTable(t->GetName(), &t->ClassType())->AssignLayout(*t);
  }
  auto* record = static_cast<TqrHeapRecordDescriptor*>(CreateRecordDescriptor(&TqrHeapRecordDescriptor::StaticClass()));
  record->SetRecordEngine("Variable");
  record->CreateRecordCompressionDescriptor()->SetEngine("Smart");
}

// ---- nested table ------------------------------------------------------------

void TqrNestedTableDescriptor::Create(TqrObject* owner, const std::string& name) {
  // The name is checked before the base Create makes the containers, so a refused name leaves
  // nothing built.
  qrCheckItemName<EqrNestedTableDescriptorException>(name, qrErrInvalidTableName, false, true);
  TqrBaseTableDescriptor::Create(owner);
  name_ = name;
}

// Puts the names together from the root down: with a base name "db", table "b" nested in "a" gives
// "db:a:b".
std::string TqrNestedTableDescriptor::GetTableName() const {
  if (TqrBaseTableDescriptor* up = EnclosingTable()) return up->GetTableName() + ":" + name_;
  return name_;
}

bool TqrNestedTableDescriptor::IsEqual(const TqrDictionaryItem& other) const {
  return TqrBaseTableDescriptor::IsEqual(other) &&
         qrSameText(name_, static_cast<const TqrNestedTableDescriptor&>(other).name_);
}

// ---- nested tables container ------------------------------------------------

TqrNestedTableDescriptor* TqrTablesDescriptor::AddTable(const std::string& name, const ClassInfo* cls) {
  CheckModifiable();
  qrCheckItemName<EqrTablesDescriptorException>(name, qrErrInvalidTableName, false, true);
  tables_.CheckNewKey(*this, name, qrErrNameNotUnique, "Duplicated table name: %s");
  return tables_.Add(qrMakeItemOfClass<TqrNestedTableDescriptor>(cls ? *cls : TqrNestedTableDescriptor::StaticClass(),
                                                                 static_cast<TqrObject*>(this), name));
}

int32_t TqrTablesDescriptor::FindTable(std::string_view name) const {
  return tables_.Find(name);
}

TqrNestedTableDescriptor* TqrTablesDescriptor::GetTable(std::string_view name) const {
  int32_t i = FindTable(name);
  if (i < 0) RaiseError(qrErrNoSuchTable);
  return tables_[static_cast<size_t>(i)];
}

// Replaces whatever the list held. The pointers are borrowed and become invalid once the tables
// are freed.
void TqrTablesDescriptor::GetTableNames(std::vector<std::pair<std::string, TqrNestedTableDescriptor*>>& list) const {
  list.clear();
  for (TqrNestedTableDescriptor* t : tables_) list.emplace_back(t->GetName(), t);
}

void TqrTablesDescriptor::ClearTables() {
  CheckModifiable();
  FreeTables();
}

void TqrTablesDescriptor::FreeTables() { tables_.Clear(); }

void TqrTablesDescriptor::Validate() {
  TqrDictionaryItem::Validate();
  tables_.CheckUniqueKeys(*this, "Duplicated table descriptor name: %s");
  tables_.ValidateEach();
}

bool TqrTablesDescriptor::IsEqual(const TqrDictionaryItem& other) const {
  if (!TqrDictionaryItem::IsEqual(other)) return false;
  const auto& o = static_cast<const TqrTablesDescriptor&>(other);
  return tables_.Equals(o.tables_);
}

void TqrTablesDescriptor::BeforeDestruction() {
  // The nested tables go first, while the container that owns them is still whole.
  FreeTables();
  TqrDictionaryItem::BeforeDestruction();
}

// ---- custom descriptors -------------------------------------------------------

void TqrBaseCustomDescriptor::Create(TqrObject* owner, const std::string& name) {
  qrCheckItemName<EqrBaseCustomDescriptorException>(name, qrErrInvalidName, false, true);
  TqrDictionaryItem::Create(owner);
  name_ = name;
}

void TqrBaseCustomDescriptor::Validate() {
  TqrDictionaryItem::Validate();
  qrCheckItemName<EqrBaseCustomDescriptorException>(name_, qrErrInvalidName, false, true);
}

bool TqrBaseCustomDescriptor::IsEqual(const TqrDictionaryItem& other) const {
  // Names are compared byte for byte here, so "Stats" and "stats" make two descriptors unequal.
  return TqrDictionaryItem::IsEqual(other) && name_ == static_cast<const TqrBaseCustomDescriptor&>(other).name_;
}

TqrBaseCustomDescriptor* TqrCustomDescsDescriptor::AddCustom(const std::string& name, const ClassInfo* cls) {
  CheckModifiable();
  qrCheckItemName<EqrCustomDescsDescriptorException>(name, qrErrInvalidName, false, true);
  customs_.CheckNewKey(*this, name, qrErrNameNotUnique, "Duplicated custom descriptor name: %s");
  return customs_.Add(qrMakeItemOfClass<TqrBaseCustomDescriptor>(cls ? *cls : TqrBaseCustomDescriptor::StaticClass(),
                                                                 static_cast<TqrObject*>(this), name));
}

int32_t TqrCustomDescsDescriptor::FindCustom(std::string_view name) const {
  return customs_.Find(name);
}

// A position outside 0 to Count() - 1 is ignored, so the negative answer of FindCustom for an
// absent name may be passed on as it is. The read-only check comes first and raises even for such
// a position.
void TqrCustomDescsDescriptor::RemoveCustom(int32_t position) {
  CheckModifiable();
  if (position < 0 || position >= Count()) return;
  customs_.Remove(static_cast<size_t>(position));
}

void TqrCustomDescsDescriptor::ClearCustoms() {
  CheckModifiable();
  FreeCustoms();
}

void TqrCustomDescsDescriptor::FreeCustoms() { customs_.Clear(); }

void TqrCustomDescsDescriptor::Validate() {
  TqrDictionaryItem::Validate();
  customs_.CheckUniqueKeys(*this, "Duplicated custom descriptor name: %s");
  customs_.ValidateEach();
}

bool TqrCustomDescsDescriptor::IsEqual(const TqrDictionaryItem& other) const {
  if (!TqrDictionaryItem::IsEqual(other)) return false;
  const auto& o = static_cast<const TqrCustomDescsDescriptor&>(other);
  return customs_.Equals(o.customs_);
}

void TqrCustomDescsDescriptor::BeforeDestruction() {
  FreeCustoms();
  TqrDictionaryItem::BeforeDestruction();
}

// ---- data dictionary -----------------------------------------------------------

void TqrDataDictionary::Create() {
  TqrBaseTableDescriptor::Create(nullptr);
  files_.reset(qrNewItem<TqrFilesDescriptor>(static_cast<TqrObject*>(this)));
  ResetLayout();
}

void TqrDataDictionary::BeforeDestruction() {
  // With the flag down, CheckModifiable passes for the rest of the tear-down. The base method then
  // calls the dictionary's Clear(true), which still works on files_, so the files and stream slots
  // are released after it.
  readOnly_ = false;
  TqrBaseTableDescriptor::BeforeDestruction();
  FreeStream();
  files_.reset();
}

TqrDataDictionary::TqrDataDictionary() = default;
TqrDataDictionary::~TqrDataDictionary() = default;

void TqrDataDictionary::FreeStream() { stream_.reset(); }

void TqrDataDictionary::Clear(bool destroying) {
  // Dropped first because the default parts below are made by methods that call CheckModifiable.
  readOnly_ = false;
  baseName_.clear();
  TqrBaseTableDescriptor::Clear(destroying);
  EndCache();
  if (files_) files_->ClearFiles(false);
  version_ = 3;
  FreeStream();
  headerSignature_ = "QR!2";
  encryptionEngine_.clear();
  // Tear-down stops here with the slots empty; otherwise a default stream, record, file and
  // sequential index are made, so that a cleared dictionary has the stream and record that
  // CheckValid asks for.
  if (destroying) return;
  CreateStreamDescriptor();
  CreateRecordDescriptor();
  files_->AddFile("", 0, "Data/DataDict File");
  CreateIndicesDescriptor()->AddIndex("Sequential Access Index", 0, nullptr, &TqrRefKeyDescriptor::StaticClass(),
                                      "Sequential Access Index", 0);
}

void TqrDataDictionary::CheckModifiable() const {
  if (readOnly_) RaiseError(qrErrDictionaryReadOnly);
}

void TqrDataDictionary::SetVersion(int32_t version) {
  CheckModifiable();
  if (version < 1 || version > 3) RaiseError(qrErrInvalidDescriptor, "Invalid dictionary version: %d", {version});
  version_ = version;
}

void TqrDataDictionary::MakeReadOnly() {
  // The flag is set before the cache starts, so the tree can no longer change when caching begins.
  readOnly_ = true;
  BeginCache();
}

void TqrDataDictionary::SetHeaderSignature(const std::string& signature) {
  CheckModifiable();
  // The stream and the file header carry exactly four bytes.
  if (signature.size() != 4) RaiseError(qrErrInvalidDescriptor, "Invalid header signature: \"%s\"", {signature});
  headerSignature_ = signature;
}

void TqrDataDictionary::SetEncryptionEngine(const std::string& name) {
  CheckModifiable();
  encryptionEngine_ = name;
}

TqrBaseStreamDescriptor* TqrDataDictionary::CreateStreamDescriptor(const ClassInfo* cls) {
  CheckModifiable();
  return FillNamedSlot(*this, stream_, cls ? *cls : TqrBaseStreamDescriptor::StaticClass(), "Stream");
}

void TqrDataDictionary::RemoveStreamDescriptor() {
  CheckModifiable();
  FreeStream();
}

int32_t TqrDataDictionary::GetUsableBlockSize(int32_t blockSizeCode) const { return qrBlockSizeOfCode(blockSizeCode); }

// Aligns the table's own fields and then goes down into its nested tables, ending at tables that
// have none.
void TqrDataDictionary::UpgradeDataLengths(TqrBaseTableDescriptor& table) {
  table.GetFieldsDescriptor()->AlignDataLength();
  TqrTablesDescriptor* tables = table.GetTablesDescriptor();
  for (int32_t i = 0; tables && i < tables->Count(); ++i) UpgradeDataLengths(*tables->GetTableAt(i));
}

// The upgrade steps run in sequence, so version 1 passes through 2 and reaches 3 in one call. Each
// step asks CheckModifiable only when it has something to change, so a read-only dictionary at
// version 3 with signature "QR!2" can still be checked with upgrade set. Upgraded values stay in
// place even if the validation after them raises.
void TqrDataDictionary::CheckValid(bool upgrade) {
  if (upgrade) {
    if (version_ == 1) {
      CheckModifiable();
      version_ = 2;
      // Nested tables share the dictionary's version, so their data lengths
      // follow the same rule.
      UpgradeDataLengths(*this);
    }
    if (version_ == 2) {
      CheckModifiable();
      version_ = 3;
    }
    if (headerSignature_ == "QR!1") {
      CheckModifiable();
      headerSignature_ = "QR!2";
    }
  }
  if (!stream_) RaiseError(qrErrInvalidDescriptor, "A stream descriptor is required");
  stream_->Validate();
  files_->Validate();
  // The base method knows nothing of the stream and files, which is why they are validated
  // separately above. Loading or saving code that needs a full check has to call CheckValid rather
  // than Validate.
  TqrBaseTableDescriptor::Validate();
}

bool TqrDataDictionary::FindRelated(const ClassInfo& cls, TqrDictionaryItem*& item, TqrDictionaryItem* requester) {
  // A class that the dictionary itself belongs to goes straight to the base method, which answers
  // with this object. As there, a true answer may come with a null item, for example after
  // RemoveStreamDescriptor.
  if (!InheritsFrom(cls)) {
    if (cls.InheritsFrom(TqrFilesDescriptor::StaticClass())) {
      item = files_.get();
      return true;
    }
    if (cls.InheritsFrom(TqrBaseStreamDescriptor::StaticClass())) {
      item = stream_.get();
      return true;
    }
  }
  return TqrBaseTableDescriptor::FindRelated(cls, item, requester);
}

// The version, base name, header signature, ID counter and read-only flag are not compared here,
// so dictionaries that differ only in those can be equal.
bool TqrDataDictionary::IsEqual(const TqrDictionaryItem& other) const {
  if (!TqrBaseTableDescriptor::IsEqual(other)) return false;
  const auto& o = static_cast<const TqrDataDictionary&>(other);
  return qrSameText(encryptionEngine_, o.encryptionEngine_) && qrItemsEqual(stream_.get(), o.stream_.get()) &&
         qrItemsEqual(files_.get(), o.files_.get());
}

void TqrDataDictionary::AssignLayout(TqrBaseTableDescriptor& source) {
  TqrBaseTableDescriptor::AssignLayout(source);
  // Clear(false) in the base method has made the default sequential index again; it is removed
  // here so that the copy starts without indices.
  RemoveIndicesDescriptor();
}

}  // namespace qr
