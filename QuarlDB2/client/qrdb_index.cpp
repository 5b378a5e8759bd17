// The indexed dataset: the index the cursor reads in, the key buffers and
// key searches, key ranges, master/detail links and index-assisted Locate.
#include "client/qrdb.h"
#include "dictionary/index_descriptors.h"
#include "dictionary/index_positions.h"
#include "dictionary/token_key_descriptors.h"
#include "foundation/class_info.h"
#include "foundation/format.h"
#include "foundation/little_endian.h"
#include "foundation/platform_exceptions.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllWideString.h"
#include <algorithm>
#include <charconv>
#include <cstring>

namespace qr {

namespace {

// Compare the last given text field only up to the length of its value.
constexpr int32_t kPartialToValue = 0x7FFFFFFE;

// Decides where a partial key may apply, and in LocateRecord whether an empty text is a value or a
// null. Memo fields do not count as text here.
bool IsTextPlatformType(TFieldType t) { return t == ftString || t == ftFixedChar || t == ftWideString; }

// Lets BuildTokenKey turn whole numbers into digits; floating-point values fall to the default and
// are refused there.
bool IsIntegerVariant(const Variant& v) {
  switch (v.VarType()) {
    case varSmallint: case varInteger: case varShortInt: case varByte: case varWord: case varLongWord:
    case varInt64: case varUInt64: return true;
    default: return false;
  }
}

// Assigns a value the way the platform's value assignment does: Null clears.
void AssignValue(TField* field, const Variant& value) {
  if (value.IsEmptyOrNull()) field->Clear();
  else field->SetAsVariant(value);
}

// Skips empty names but keeps spaces, unlike KeyFieldList: "A; B" gives "A" and " B".
std::vector<std::string> SplitNames(std::string_view names) {
  std::vector<std::string> list;
  size_t start = 0;
  while (start <= names.size()) {
    size_t semi = names.find(';', start);
    if (semi == std::string_view::npos) semi = names.size();
    if (semi > start) list.emplace_back(names.substr(start, semi - start));
    start = semi + 1;
  }
  return list;
}

}  // namespace

// ---------------------------------------------------------------------------
// Master link

void TMasterDataLink::SetFieldNames(std::string_view names) {
  fieldNames_ = names;
  // Looks the names up again and moves the detail's range to match them.
  ActiveChanged();
}

// Rebuilds the field list from the names. An empty list means the link has no effect, which
// RecordChanged, ApplyMasterRange and DoOnNewRecord rely on. The fields are found even while the
// detail is closed, so the list is ready when it opens; the range itself is touched only on an
// open detail.
void TMasterDataLink::ActiveChanged() {
  fields_.clear();
  if (!owner_ || owner_->IsDestroying()) return;
  const bool live = Active() && DataSource()->State() != dsInactive;
  if (live && !fieldNames_.empty()) {
    for (const std::string& name : SplitNames(fieldNames_)) fields_.push_back(DataSet()->FieldByName(name));
  }
  if (!owner_->Active()) return;
  if (live && !fields_.empty()) owner_->MasterChanged();
  else owner_->MasterDisabled();
}

// A null field stands for the whole record and always moves on to MasterChanged; a change to one
// field matters only if it is a link field.
void TMasterDataLink::RecordChanged(TField* field) {
  if (!owner_ || owner_->IsDestroying() || !owner_->Active() || fields_.empty() || !Active()) return;
  // In dsSetKey the master's fields hold a search key, not its current record, so the detail must
  // not follow them.
  if (DataSet()->State() == dsSetKey) return;
  if (field && std::find(fields_.begin(), fields_.end(), field) == fields_.end()) return;
  owner_->MasterChanged();
}

void TMasterDataLink::CheckBrowseMode() {
  // A detail's pending change is posted before its master moves or changes.
  if (owner_ && !owner_->IsDestroying() && owner_->Active()) owner_->CheckBrowseMode();
}

// ---------------------------------------------------------------------------
// Construction, index information

TqrIndexDataSet::TqrIndexDataSet(TComponent* owner) : TqrDataset(owner), masterLink_(this) {}

TqrIndexDataSet::~TqrIndexDataSet() = default;

void TqrIndexDataSet::BeforeDestruction() {
  TqrDataset::BeforeDestruction();
  // The link lets go of its source while this object still exists. The link's own handlers test
  // IsDestroying and leave an owner that is going away alone.
  masterLink_.SetDataSource(nullptr);
}

void TqrIndexDataSet::SwitchToChosenIndex() {
  // An empty name keeps the index the cursor opened on.
  if (indexName_.empty()) return;
  CheckResult(engineCursor_->SwitchToIndex(indexName_, -1, false));
}

// Besides the bookmark size this refreshes what is known of the current index: key fields, key
// kind and key length. AllocKeyBuffers sizes its buffers from these values, so it has to run
// afterwards. The early returns leave currentIndex_ at -1 or a key without fields, which
// IndexLeadsWith and GetIndexField turn down.
int32_t TqrIndexDataSet::CalcBookmarkSize() {
  const int32_t size = TqrDataset::CalcBookmarkSize();
  keyFieldNos_.clear();
  keyCaseIns_.clear();
  keyKind_ = KeyKind::Fields;
  keyLength_ = 0;
  currentIndex_ = -1;
  TqrMainIndicesDescriptor* indices = tableDescriptor_ ? tableDescriptor_->GetIndicesDescriptor() : nullptr;
  if (!indices || indices->Count() == 0) return size;
  int32_t index = 0;
  // The engine is asked rather than indexName_, which is empty while the default index is in use.
  CheckResult(engineCursor_->GetIndexID(index));
  if (index < 0 || index >= indices->Count()) return size;
  currentIndex_ = index;
  TqrBaseKeyDescriptor* key = indices->GetIndex(index)->GetKeyDescriptor();
  if (!key) return size;
  keyLength_ = key->GetKeyLength();
  if (auto* comp = dynamic_cast<TqrCompKeyDescriptor*>(key)) {
    for (int32_t k = 0; k < comp->GetKeyFieldCount(); ++k) {
      TqrKeyFieldDescriptor* kf = comp->GetKeyField(k);
      // Descriptors number fields from 0 and TField::FieldNo from 1; the stored number is the
      // latter, so field 0 becomes 1.
      keyFieldNos_.push_back(kf->GetFieldNumber() + 1);
      auto* text = dynamic_cast<TqrTextKeyFieldDescriptor*>(kf);
      keyCaseIns_.push_back(text && text->GetIgnoreCase());
    }
  } else if (dynamic_cast<TqrRefKeyDescriptor*>(key)) {
    keyKind_ = KeyKind::RefNr;
  } else if (dynamic_cast<TqrMainIndexTokenKeyDescriptor*>(key)) {
    keyKind_ = KeyKind::Token;
  }
  return size;
}

bool TqrIndexDataSet::IsIndexFieldNo(int32_t fieldNo) const {
  return std::find(keyFieldNos_.begin(), keyFieldNos_.end(), fieldNo) != keyFieldNos_.end();
}

// Maps a position in the key to the dataset's field: with keyFieldNos_ 3 and 1, position 0 gives
// the field whose FieldNo is 3. Calculated fields are passed over. If the dataset has no field
// object for that column, the error names it from the table's descriptor.
TField* TqrIndexDataSet::GetIndexField(int32_t index) {
  if (index < 0 || index >= static_cast<int32_t>(keyFieldNos_.size())) DatabaseError("Field index out of range");
  const int32_t n = keyFieldNos_[static_cast<size_t>(index)];
  for (int32_t f = 0; f < FieldCount(); ++f)
    if (Fields(f)->FieldNo == n && !Fields(f)->Calculated()) return Fields(f);
  const std::string name = fields_ ? fields_->GetField(n - 1)->GetName() : std::to_string(n);
  DatabaseError(Format("Cannot access index field '%s'", {name}));
}

// ---------------------------------------------------------------------------
// Index selection and definitions

void TqrIndexDataSet::SetIndexName(std::string_view name) {
  if (qrSameText(name, indexName_)) return;
  if (!Active()) {
    indexName_ = name;
    return;
  }
  CheckBrowseMode();
  // The range was built from the old index's key, so it goes before the switch. The engine cursor
  // is then brought to the dataset's current record, which the switch below tries to keep.
  ResetRange();
  UpdateCursorPos();
  FreeKeyBuffers();
  // No name is the table's default index, which the cursor opened on; a
  // negative default with indices present means the first.
  int32_t number = -1;
  if (name.empty()) {
    TqrMainIndicesDescriptor* indices = tableDescriptor_ ? tableDescriptor_->GetIndicesDescriptor() : nullptr;
    number = indices ? std::max(indices->GetDefaultIndex(), 0) : -1;
  }
  // The first try asks to stay on the current record. Where there is none to stay on, as in an
  // empty table or after a deletion, the second try switches without it.
  int32_t r = engineCursor_->SwitchToIndex(name, number, true);
  if (r == qrErrBeginningOfTable || r == qrErrEndOfTable || r == qrErrRecordDeleted || r == qrErrNoCurrentRecord)
    r = engineCursor_->SwitchToIndex(name, number, false);
  if (r != 0) {
    // An unknown index leaves the dataset open on its old one.
    AllocKeyBuffers();
    CheckResult(r);
  }
  indexName_ = name;
  // A cached duplicate was chosen because the old index did not suit the search; the new one may.
  ResetLocateIndex();
  try {
    RebuildBuffers([&] {
      // The relayout comes first because the key buffers take their size from the new key's kind
      // and length.
      RelayoutForIndex();
      AllocKeyBuffers();
    });
  } catch (...) {
    // The cursor already reads in the new index, so a failure here cannot fall back to the old
    // layout.
    Close();
    throw;
  }
  // The range was dropped above, so a linked detail needs it again, now built on the new index's
  // fields.
  ApplyMasterRange();
  Resync({});
}

// Finds an index with the same fields in the same order and number: "A;B" does not select an index
// on A, B, C or one on B, A. The first match wins.
void TqrIndexDataSet::SetIndexFieldNames(std::string_view names) {
  CheckActive();
  const std::vector<TField*> wanted = KeyFieldList(names);
  UpdateIndexDefs();
  for (const IndexDef& d : indexDefs_) {
    if (d.Fields.size() != wanted.size()) continue;
    bool same = true;
    for (size_t i = 0; i < wanted.size() && same; ++i) same = qrSameText(d.Fields[i], wanted[i]->FieldName);
    if (same) {
      SetIndexName(d.Name);
      return;
    }
  }
  DatabaseError("No index for fields '" + std::string(names) + "'");
}

// Reads the definitions from the table's descriptor. Without a cursor one is opened for the
// purpose, and it is closed again on success and on error alike.
void TqrIndexDataSet::UpdateIndexDefs() {
  const bool briefly = !engineCursor_;
  if (briefly) OpenCursor(true);
  try {
    indexDefs_.clear();
    TqrMainIndicesDescriptor* indices = tableDescriptor_ ? tableDescriptor_->GetIndicesDescriptor() : nullptr;
    // A negative default index counts as index 0, the same rule as in SetIndexName.
    const int32_t primary = indices && indices->GetDefaultIndex() >= 0 ? indices->GetDefaultIndex() : 0;
    for (int32_t i = 0; indices && i < indices->Count(); ++i) {
      TqrIndexDescriptor* index = indices->GetIndex(i);
      IndexDef d;
      d.Name = index->GetName();
      d.Primary = i == primary;
      d.Unique = index->GetDuplicates() == 0;
      // Token and reference number keys have no field list: the cast gives null and Fields stays
      // empty.
      auto* key = dynamic_cast<TqrCompKeyDescriptor*>(index->GetKeyDescriptor());
      for (int32_t k = 0; key && k < key->GetKeyFieldCount(); ++k) {
        TqrKeyFieldDescriptor* kf = key->GetKeyField(k);
        TqrFieldDescriptor* f = kf->GetFieldDescriptor();
        const std::string name = f ? f->GetName() : std::to_string(kf->GetFieldNumber());
        d.Fields.push_back(name);
        if (!kf->GetAscending()) d.DescFields.push_back(name);
        if (auto* text = dynamic_cast<TqrTextKeyFieldDescriptor*>(kf); text && text->GetIgnoreCase())
          d.CaseInsFields.push_back(name);
      }
      // Set only when the whole key ignores case, since both lists must be equal: a key of a
      // case-insensitive text and an integer does not qualify. Descending follows the same rule.
      d.CaseInsensitive = key && d.CaseInsFields == d.Fields;
      d.Descending = key && d.DescFields == d.Fields;
      indexDefs_.push_back(std::move(d));
    }
  } catch (...) {
    if (briefly) CloseCursor();
    throw;
  }
  if (briefly) CloseCursor();
}

void TqrIndexDataSet::GetIndexNames(std::vector<std::string>& names) {
  UpdateIndexDefs();
  names.clear();
  for (const IndexDef& d : indexDefs_) names.push_back(d.Name);
}

// ---------------------------------------------------------------------------
// Key buffers

int32_t TqrIndexDataSet::HeaderInt(const KeyBuffer& k, size_t at) {
  // A key buffer starts with a header: byte 0 says that values were set, byte 1 that the key is
  // exclusive, the integer at 2 is the field count and the one at 6 the partial length. The key
  // itself follows at kKeyHeaderSize. The integers lie at unaligned offsets, so they are loaded
  // byte-wise rather than through a pointer cast.
  return qrLoadLE<int32_t>(k.data() + at);
}

void TqrIndexDataSet::SetHeaderInt(KeyBuffer& k, size_t at, int32_t value) { qrStoreLE(k.data() + at, value); }

// Gives all key buffers one size, so they can be copied and compared whole. A token key length of
// 40 takes 42 bytes, the count and 20 characters; a reference number gets at least the 8 bytes
// BuildRefNrKey writes.
void TqrIndexDataSet::AllocKeyBuffers() {
  // A token key is a 16-bit count and up to key length / 2 characters.
  const int32_t keyBytes = keyKind_ == KeyKind::Fields ? RecordBufferSize()
                           : keyKind_ == KeyKind::Token ? keyLength_ + 2
                                                        : std::max(keyLength_, 8);
  for (KeyBuffer& k : keyBuffers_) {
    k.assign(static_cast<size_t>(kKeyHeaderSize + keyBytes), 0);
    InitKeyBuffer(k);
  }
  editing_ = -1;
}

void TqrIndexDataSet::FreeKeyBuffers() {
  // Swapping with an empty vector releases the memory, which clear would not. Empty buffers also
  // tell RangeActive and SetCursorRange that there is no range to handle.
  for (KeyBuffer& k : keyBuffers_) KeyBuffer().swap(k);
  editing_ = -1;
}

// A zeroed header means no values set, inclusive, the default field count and no partial compare.
// For a key of fields the rest is a record image and is initialised like an empty record.
void TqrIndexDataSet::InitKeyBuffer(KeyBuffer& k) {
  std::fill(k.begin(), k.end(), 0);
  if (keyKind_ == KeyKind::Fields && k.size() > static_cast<size_t>(kKeyHeaderSize))
    InternalInitRecord(k.data() + kKeyHeaderSize);
}

// Gives the record image behind the header of the buffer being edited, so that fields can work on
// it as on a record. Token and reference number keys hold no record, so false is returned for
// them.
bool TqrIndexDataSet::GetKeyRecBuf(uint8_t*& buffer) {
  buffer = nullptr;
  if (editing_ >= 0 && keyKind_ == KeyKind::Fields && !keyBuffers_[editing_].empty())
    buffer = keyBuffers_[editing_].data() + kKeyHeaderSize;
  return buffer != nullptr;
}

// Number of fields to compare in full. A count of 0 in the header stands for the whole key. A
// partial compare takes the last field out of the count: three key fields with a partial length
// give 2, and the third is matched by its beginning.
int32_t TqrIndexDataSet::KeyCount(const KeyBuffer& k) const {
  int32_t count = HeaderInt(k, 2);
  if (count == 0) count = keyKind_ == KeyKind::Fields ? static_cast<int32_t>(keyFieldNos_.size()) : 1;
  if (HeaderInt(k, 6) > 0) --count;
  return count;
}

// Puts the dataset in dsSetKey, where field assignments go to the chosen key buffer until Post or
// Cancel ends it. Without clear the earlier values stay and can be changed one by one.
void TqrIndexDataSet::EditKeyBuffer(TqrKeyIndex keyIndex, bool clear) {
  CheckBrowseMode();
  KeyBuffer& k = keyBuffers_[keyIndex];
  // Saved before the buffer is cleared, so that Cancel brings back the values from before the
  // edit.
  keyBuffers_[kiSave] = k;
  if (clear) InitKeyBuffer(k);
  editing_ = keyIndex;
  SetState(dsSetKey);
  SetModified(Modified(k));
  DataEvent(deDataSetChange, 0);
}

void TqrIndexDataSet::SetKey() { EditKeyBuffer(kiLookup, true); }
void TqrIndexDataSet::EditKey() { EditKeyBuffer(kiLookup, false); }
void TqrIndexDataSet::SetRangeStart() { EditKeyBuffer(kiRangeStart, true); }
void TqrIndexDataSet::SetRangeEnd() { EditKeyBuffer(kiRangeEnd, true); }
void TqrIndexDataSet::EditRangeStart() { EditKeyBuffer(kiRangeStart, false); }
void TqrIndexDataSet::EditRangeEnd() { EditKeyBuffer(kiRangeEnd, false); }

bool TqrIndexDataSet::KeyExclusive() const {
  if (editing_ < 0) DatabaseError("Dataset is not in set-key state");
  return keyBuffers_[editing_][1] != 0;
}

void TqrIndexDataSet::SetKeyExclusive(bool value) {
  if (editing_ < 0) DatabaseError("Dataset is not in set-key state");
  keyBuffers_[editing_][1] = value ? 1 : 0;
}

// This is the raw header value: 0 means that the whole key is used, as KeyCount reads it.
int32_t TqrIndexDataSet::KeyFieldCount() const {
  if (editing_ < 0) DatabaseError("Dataset is not in set-key state");
  return HeaderInt(keyBuffers_[editing_], 2);
}

void TqrIndexDataSet::SetKeyFieldCount(int32_t value) {
  if (editing_ < 0) DatabaseError("Dataset is not in set-key state");
  // The count may not exceed the key's fields, since searches and ranges pass it to the engine as
  // the number of fields to compare.
  if (value < 0 || value > static_cast<int32_t>(keyFieldNos_.size())) DatabaseError("Field index out of range");
  SetHeaderInt(keyBuffers_[editing_], 2, value);
}

void TqrIndexDataSet::Post() {
  TqrDataset::Post();
  if (State() != dsSetKey) return;
  // Sent before the modified flag is read, so that changes still pending in linked controls are
  // counted in it.
  DataEvent(deCheckBrowseMode, 0);
  keyBuffers_[editing_][0] = TDataSet::Modified() ? 1 : 0;
  SetState(dsBrowse);
  // Cleared after the buffer has been used above: editing_ is the index of that buffer, and -1
  // means none is being edited.
  editing_ = -1;
  DataEvent(deDataSetChange, 0);
}

void TqrIndexDataSet::Cancel() {
  if (State() != dsSetKey) {
    TqrDataset::Cancel();
    return;
  }
  // Undoes the edit from the copy EditKeyBuffer took, header included.
  keyBuffers_[editing_] = keyBuffers_[kiSave];
  DataEvent(deCheckBrowseMode, 0);
  SetState(dsBrowse);
  editing_ = -1;
  DataEvent(deDataSetChange, 0);
}

void TqrIndexDataSet::SetFieldData(TField* field, const void* buffer) {
  // While a key is edited, values outside the index would have no effect on a search, so assigning
  // them is an error. With no key fields known, just the calculated and non-data fields are
  // refused.
  if (State() == dsSetKey &&
      (field->Calculated() || field->FieldNo < 1 || (!keyFieldNos_.empty() && !IsIndexFieldNo(field->FieldNo))))
    DatabaseError(Format("Field '%s' is not indexed and cannot be modified", {field->DisplayName()}));
  TqrDataset::SetFieldData(field, buffer);
}

// Fills a key buffer in one call, without the user-visible edit state of EditKeyBuffer. The two
// value lists are joined to one key. In options, bit 1 makes the key exclusive and bit 2 asks for
// a partial compare of the last text field.
void TqrIndexDataSet::SetKeyFields(TqrKeyIndex keyIndex, const std::vector<Variant>& values, uint8_t options,
                                   const std::vector<Variant>& moreValues) {
  if (keyFieldNos_.empty() && keyKind_ == KeyKind::Fields) DatabaseError("No index currently active");
  CheckActive();
  std::vector<const Variant*> all;
  for (const Variant& v : values) all.push_back(&v);
  for (const Variant& v : moreValues) all.push_back(&v);
  const TDataSetState old = SetTempState(dsSetKey);
  const int32_t oldEditing = editing_;
  const bool oldModified = TDataSet::Modified();
  KeyBuffer& k = keyBuffers_[keyIndex];
  editing_ = keyIndex;
  // Runs on success and on error: the dataset must not stay in dsSetKey with this buffer selected.
  auto restore = [&] {
    RestoreState(old);
    editing_ = oldEditing;
    SetModified(oldModified);
  };
  try {
    InitKeyBuffer(k);
    if (keyKind_ == KeyKind::Token) {
      BuildTokenKey(k, all, options);
    } else if (keyKind_ == KeyKind::RefNr) {
      BuildRefNrKey(k, all);
    } else {
      SetModified(false);
      // The values go to the leading key fields in order; one value too many fails in
      // GetIndexField. Two values on a three-field index store a count of 2, so the third field is
      // not compared.
      for (size_t i = 0; i < all.size(); ++i) AssignValue(GetIndexField(static_cast<int32_t>(i)), *all[i]);
      SetHeaderInt(k, 2, static_cast<int32_t>(all.size()));
      k[1] = (options & 1) ? 1 : 0;
      k[0] = TDataSet::Modified() ? 1 : 0;
      const bool partial = (options & 2) && !all.empty() &&
                           IsTextPlatformType(GetIndexField(static_cast<int32_t>(all.size()) - 1)->DataType);
      SetHeaderInt(k, 6, partial ? kPartialToValue : 0);
    }
  } catch (...) {
    restore();
    throw;
  }
  restore();
}

// Writes a 16-bit character count followed by UTF-16 text. A missing or null value returns early
// and leaves the cleared buffer, which counts as no key.
void TqrIndexDataSet::BuildTokenKey(KeyBuffer& k, const std::vector<const Variant*>& values, uint8_t options) {
  static const std::string kBad = "Invalid value for field '<Token>'";
  if (values.size() > 1) DatabaseError(kBad);
  if (values.empty() || values[0]->IsEmptyOrNull()) return;
  const Variant& v = *values[0];
  std::string text;
  if (IsIntegerVariant(v)) text = std::to_string(v.AsInt64());
  else if (v.IsText()) text = v.AsString();
  else DatabaseError(kBad);
  TqrWideString wide = qrStringToWideString(text);
  // Characters take two bytes, so a key length of 40 keeps 20 of them and a longer text is cut.
  size_t n = std::min(wide.size(), static_cast<size_t>(std::max(keyLength_, 0) / 2));
  // Never half a surrogate pair.
  if (n > 0 && wide[n - 1] >= 0xD800 && wide[n - 1] <= 0xDBFF) --n;
  if (n == 0) return;
  k[0] = 1;
  SetHeaderInt(k, 2, 1);
  k[1] = (options & 1) ? 1 : 0;
  SetHeaderInt(k, 6, (options & 2) ? kPartialToValue : 0);
  const auto count = static_cast<uint16_t>(n);
  std::memcpy(k.data() + kKeyHeaderSize, &count, 2);
  std::memcpy(k.data() + kKeyHeaderSize + 2, wide.data(), n * 2);
}

// Stores the number as 8 bytes behind the header. No value, null or 0 leaves byte 0 clear, so the
// buffer counts as having no key.
void TqrIndexDataSet::BuildRefNrKey(KeyBuffer& k, const std::vector<const Variant*>& values) {
  static const std::string kBad = "Invalid value for field '<RefNr>'";
  if (values.size() > 1) DatabaseError(kBad);
  int64_t number = 0;
  if (!values.empty() && !values[0]->IsEmptyOrNull()) {
    const Variant& v = *values[0];
    if (v.VarType() == varInt64 || v.VarType() == varUInt64) {
      number = v.AsInt64();
    } else if (v.IsText()) {
      const std::string text = v.AsString();
      const char* end = text.data() + text.size();
      auto [p, ec] = std::from_chars(text.data(), end, number);
      // The whole text must be a number: from_chars stops at the first other character, so "12a"
      // leaves p before the end and is refused, as is a number too large for 64 bits.
      if (ec != std::errc() || p != end || text.empty())
        throw EConvertError(Format("'%s' is not a valid integer value", {text}));
    } else {
      DatabaseError(kBad);
    }
  }
  k[0] = number != 0 ? 1 : 0;
  std::memcpy(k.data() + kKeyHeaderSize, &number, 8);
}

// ---------------------------------------------------------------------------
// Key searches

bool TqrIndexDataSet::GotoKey() {
  CheckBiDirectional();
  CheckBrowseMode();
  DoBeforeScroll();
  // The engine search below moves the cursor away from the dataset's current record, so its known
  // position is given up first.
  CursorPosChanged();
  const KeyBuffer& k = keyBuffers_[kiLookup];
  int32_t r;
  bool first = true;
  do {
    // The flag first is true on the initial call and false when the search goes on after a filter
    // timeout.
    r = engineCursor_->RecordGetForKey(KeyCount(k), HeaderInt(k, 6), KeyOnlyIndex(), k.data() + kKeyHeaderSize,
                                       TempRecord(), !FlipOrder(), first);
    RaiseFilterError();
    first = false;
  } while (r == qrErrFilterTimeout && !DoServerFilterTimeout());
  if (r == qrErrRecordNotFound || r == qrErrNoCurrentRecord || r == qrErrEndOfTable || r == qrErrBeginningOfTable)
    return false;
  CheckResult(r);
  // The record was found, so the dataset has to show exactly that one.
  Resync(rmExact | rmCenter);
  DoAfterScroll();
  return true;
}

void TqrIndexDataSet::GotoNearest() {
  CheckBiDirectional();
  CheckBrowseMode();
  CursorPosChanged();
  if (NoRead()) return;
  const KeyBuffer& k = keyBuffers_[kiLookup];
  const bool exclusive = k[1] != 0;
  using A = TqrSearchKeyAction;
  // In reversed reading order the next record has the smaller key. With keys 3, 5, 8 and a search
  // for 5, an inclusive search finds 5 either way; an exclusive one finds 8 normally and 3 when
  // flipped.
  const A action = FlipOrder() ? (exclusive ? A::skaSmaller : A::skaSmallerEqual)
                               : (exclusive ? A::skaGreater : A::skaGreaterEqual);
  int32_t r = engineCursor_->SetToKey(action, KeyCount(k), HeaderInt(k, 6), KeyOnlyIndex(), k.data() + kKeyHeaderSize);
  RaiseFilterError();
  // When DoServerFilterTimeout lets the search go on, it continues from where the cursor stopped
  // by reading the following record in the dataset's direction.
  if (r == qrErrFilterTimeout && !DoServerFilterTimeout()) {
    r = FlipOrder() ? engineCursor_->RecordGetPrior(qrltNoLock, TempRecord())
                    : engineCursor_->RecordGetNext(qrltNoLock, TempRecord());
    RaiseFilterError();
  }
  // Nothing at or after the key leaves the cursor at the end: the dataset
  // shows its last record.
  if (r == qrErrRecordNotFound || r == qrErrEndOfTable || r == qrErrBeginningOfTable) r = 0;
  CheckResult(r);
  // Without rmExact, since the cursor may stand at the end rather than on a record.
  Resync(rmCenter);
}

// Fills the lookup buffer as an inclusive key, which replaces what SetKey or EditKey left in it,
// and then searches like GotoKey.
bool TqrIndexDataSet::FindKey(const std::vector<Variant>& values) {
  CheckBrowseMode();
  SetKeyFields(kiLookup, values, 0);
  return GotoKey();
}

void TqrIndexDataSet::FindNearest(const std::vector<Variant>& values, bool exclusive) {
  CheckBrowseMode();
  SetKeyFields(kiLookup, values, exclusive ? 1 : 0);
  GotoNearest();
}

// ---------------------------------------------------------------------------
// Ranges

bool TqrIndexDataSet::RangeActive() const {
  // Looks at the range the cursor has now, not at the one being edited; a limit at one end is
  // enough.
  return !keyBuffers_[kiCurRangeStart].empty() &&
         (Modified(keyBuffers_[kiCurRangeStart]) || Modified(keyBuffers_[kiCurRangeEnd]));
}

// Hands the edited range to the engine and returns true only if that changed the cursor's range.
// The buffers are compared whole, so a new exclusive flag or field count is a change too.
bool TqrIndexDataSet::SetCursorRange() {
  if (NoRead() || keyBuffers_[kiRangeStart].empty()) return false;
  if (keyBuffers_[kiRangeStart] == keyBuffers_[kiCurRangeStart] &&
      keyBuffers_[kiRangeEnd] == keyBuffers_[kiCurRangeEnd])
    return false;
  const KeyBuffer* low = &keyBuffers_[kiRangeStart];
  const KeyBuffer* high = &keyBuffers_[kiRangeEnd];
  // Read backwards, the dataset's start is the engine's upper end.
  if (FlipOrder()) std::swap(low, high);
  const bool keyOnly = KeyOnlyIndex();
  ++rangeCalls_;
  // An end without values is passed as null and stays open. The engine wants to know whether an
  // end is included, the reverse of the exclusive flag in byte 1.
  CheckResult(engineCursor_->RangeSet(
      KeyCount(*low), HeaderInt(*low, 6), keyOnly, Modified(*low) ? low->data() + kKeyHeaderSize : nullptr,
      (*low)[1] == 0, KeyCount(*high), HeaderInt(*high, 6), keyOnly,
      Modified(*high) ? high->data() + kKeyHeaderSize : nullptr, (*high)[1] == 0));
  // Copied after the engine has accepted the range, so RangeActive does not report one that was
  // refused.
  keyBuffers_[kiCurRangeStart] = keyBuffers_[kiRangeStart];
  keyBuffers_[kiCurRangeEnd] = keyBuffers_[kiRangeEnd];
  // A cached duplicate knows nothing of the range, so Locate must choose its cursor anew.
  ResetLocateIndex();
  return true;
}

void TqrIndexDataSet::ApplyRange() {
  CheckBrowseMode();
  if (SetCursorRange()) First();
}

bool TqrIndexDataSet::ResetRange() {
  if (NoRead() || !RangeActive()) return false;
  ++rangeCalls_;
  CheckResult(engineCursor_->RangeReset());
  // Just the copies of the applied range are cleared. The edited start and end stay, so a later
  // ApplyRange sees a difference and sets them again.
  InitKeyBuffer(keyBuffers_[kiCurRangeStart]);
  InitKeyBuffer(keyBuffers_[kiCurRangeEnd]);
  ResetLocateIndex();
  return true;
}

void TqrIndexDataSet::CancelRange() {
  CheckBrowseMode();
  // The engine cursor goes to the current record first, so the dataset can stay on it once the
  // other records are back.
  UpdateCursorPos();
  if (ResetRange()) Resync({});
}

// Both ends are inclusive and may give fewer values than the key has fields: 10 and 20 on an index
// of A and B select the records with A from 10 to 20, whatever B holds. An empty list leaves that
// end open.
void TqrIndexDataSet::SetRange(const std::vector<Variant>& startValues, const std::vector<Variant>& endValues) {
  CheckBrowseMode();
  SetKeyFields(kiRangeStart, startValues, 0);
  SetKeyFields(kiRangeEnd, endValues, 0);
  ApplyRange();
}

// ---------------------------------------------------------------------------
// Master/detail

void TqrIndexDataSet::SetMasterSource(TDataSource* source) {
  // A chain of masters leading back here would update itself without end.
  for (TDataSource* s = source; s;) {
    auto* ds = dynamic_cast<TqrIndexDataSet*>(s->DataSet());
    if (s->DataSet() == this) DatabaseError("Circular datalinks are not allowed");
    s = ds ? ds->MasterSource() : nullptr;
  }
  masterLink_.SetDataSource(source);
}

void TqrIndexDataSet::SetMasterFields(std::string_view names) { masterLink_.SetFieldNames(names); }

// Builds a range whose start and end are the same key, made of the master's values. With one link
// field holding 7, on an index of A and B, the detail shows the records with A equal to 7.
void TqrIndexDataSet::SetLinkRanges(const std::vector<TField*>& masterFields) {
  KeyBuffer& start = keyBuffers_[kiRangeStart];
  const TDataSetState old = SetTempState(dsSetKey);
  const int32_t oldEditing = editing_;
  const bool oldModified = TDataSet::Modified();
  editing_ = kiRangeStart;
  auto restore = [&] {
    RestoreState(old);
    editing_ = oldEditing;
    SetModified(oldModified);
  };
  try {
    InitKeyBuffer(start);
    // Set outright, so that a master whose link fields are null still limits the detail instead of
    // leaving the range open.
    start[0] = 1;
    for (size_t i = 0; i < masterFields.size(); ++i) {
      // Link fields pair with key fields by position, so the detail's index has to begin with the
      // matching fields in the same order.
      TField* key = GetIndexField(static_cast<int32_t>(i));
      if (masterFields[i]->IsNull()) key->Clear();
      else key->SetAsVariant(masterFields[i]->AsVariant());
    }
    SetHeaderInt(start, 2, static_cast<int32_t>(masterFields.size()));
  } catch (...) {
    restore();
    throw;
  }
  restore();
  // The copy takes the header along, so both ends compare the same number of fields.
  keyBuffers_[kiRangeEnd] = start;
}

// Pending edits in the detail are settled before its range moves. ApplyRange goes to the first
// record only if the link values differ from those in use.
void TqrIndexDataSet::MasterChanged() {
  CheckBrowseMode();
  SetLinkRanges(masterLink_.Fields());
  ApplyRange();
}

void TqrIndexDataSet::MasterDisabled() { CancelRange(); }

// Like MasterChanged but without moving to the first record; SetIndexName calls Resync itself
// afterwards.
void TqrIndexDataSet::ApplyMasterRange() {
  if (!masterLink_.Active() || masterLink_.Fields().empty()) return;
  SetLinkRanges(masterLink_.Fields());
  SetCursorRange();
}

// Copies the master's link values into the new record so that it falls within the detail's range.
// This comes before the inherited step, so the user's handler already finds them and may change
// them.
void TqrIndexDataSet::DoOnNewRecord() {
  if (masterLink_.Active() && !masterLink_.Fields().empty()) {
    const std::vector<TField*>& master = masterLink_.Fields();
    for (size_t i = 0; i < master.size(); ++i) {
      TField* key = GetIndexField(static_cast<int32_t>(i));
      if (master[i]->IsNull()) key->Clear();
      else key->SetAsVariant(master[i]->AsVariant());
    }
  }
  TqrDataset::DoOnNewRecord();
}

// ---------------------------------------------------------------------------
// Index-assisted Locate

void TqrIndexDataSet::ResetLocateIndex() {
  // Frees the duplicate kept for repeated searches. Changes of index, range or filter come through
  // here, because they can change which cursor LocateRecord may use.
  if (locateCursor_) TqrAbstractServerObject::SafeFree(locateCursor_);
  locateCursor_ = nullptr;
  locateFields_.clear();
  locateCaseIns_ = false;
}

void TqrIndexDataSet::CloseServerCursor() {
  // The duplicate goes before the cursor it was made from.
  ResetLocateIndex();
  TqrDataset::CloseServerCursor();
}

// Tells whether the index can find the given fields directly: they must be its leading fields in
// the same order. An index on A, B, C serves "A" and "A;B", but not "B" or "B;A".
bool TqrIndexDataSet::IndexLeadsWith(int32_t index, const std::vector<TField*>& keys, bool caseInsensitive) const {
  TqrMainIndicesDescriptor* indices = tableDescriptor_ ? tableDescriptor_->GetIndicesDescriptor() : nullptr;
  if (!indices || index < 0 || index >= indices->Count()) return false;
  auto* comp = dynamic_cast<TqrCompKeyDescriptor*>(indices->GetIndex(index)->GetKeyDescriptor());
  if (!comp || comp->GetKeyFieldCount() < static_cast<int32_t>(keys.size())) return false;
  for (size_t i = 0; i < keys.size(); ++i) {
    TqrKeyFieldDescriptor* kf = comp->GetKeyField(static_cast<int32_t>(i));
    if (keys[i]->FieldNo < 1 || kf->GetFieldNumber() + 1 != keys[i]->FieldNo) return false;
    if (!qrIsStringFieldType(fields_->GetField(keys[i]->FieldNo - 1)->FieldType())) continue;
    auto* text = dynamic_cast<TqrTextKeyFieldDescriptor*>(kf);
    // A text field must be indexed with the same case rule as the search, or the index would find
    // too much or too little. For other fields the case option has no meaning.
    if ((text && text->GetIgnoreCase()) != caseInsensitive) return false;
  }
  return true;
}

// Prefers a key search to the inherited filter search. It tries the current index, then the
// duplicate kept from an earlier search, then a new duplicate on a suitable index.
bool TqrIndexDataSet::LocateRecord(std::string_view keyFields, const std::vector<Variant>& keyValues,
                                   TLocateOptions options, bool sync) {
  CheckBrowseMode();
  CursorPosChanged();
  if (NoRead()) return false;
  const std::vector<TField*> keys = KeyFieldList(keyFields);
  const bool caseInsensitive = (options & qrLocateOption(loCaseInsensitive)) != 0;
  TqrAbstractCursor* cursor = nullptr;
  if (!keys.empty() && keyKind_ == KeyKind::Fields && IndexLeadsWith(currentIndex_, keys, caseInsensitive)) {
    // This cursor carries the dataset's range and filters itself, so it can be used even when they
    // are set.
    cursor = engineCursor_;
  } else if (locateCursor_ && qrSameText(locateFields_, keyFields) && locateCaseIns_ == caseInsensitive) {
    cursor = locateCursor_;
  } else {
    ResetLocateIndex();
    // A duplicate reads past the dataset's range and filters: the dataset
    // searches its own records then.
    TqrMainIndicesDescriptor* indices = tableDescriptor_ ? tableDescriptor_->GetIndicesDescriptor() : nullptr;
    if (!keys.empty() && !RangeActive() && !Filtered() && indices) {
      for (int32_t i = 0; i < indices->Count(); ++i) {
        if (!IndexLeadsWith(i, keys, caseInsensitive)) continue;
        TqrAbstractCursor* dup = nullptr;
        // The duplicate changes index on its own, so the order the dataset reads in is not
        // disturbed.
        int32_t r = engineCursor_->Duplicate(omReadOnly, dup);
        if (r == 0) r = dup->SwitchToIndex(indices->GetIndex(i)->GetName(), -1, false);
        if (r != 0) {
          // Freed before the error is raised, since the duplicate has not been stored and nothing
          // else would release it.
          if (dup) TqrAbstractServerObject::SafeFree(dup);
          CheckResult(r);
        }
        // Kept with its fields and case rule, so the next Locate on the same fields goes straight
        // to the search with new values.
        locateCursor_ = dup;
        locateFields_ = keyFields;
        locateCaseIns_ = caseInsensitive;
        cursor = dup;
        break;
      }
    }
  }
  // An empty field list also ends up here and is reported by the inherited method.
  if (!cursor) return TqrDataset::LocateRecord(keyFields, keyValues, options, sync);
  if (keyValues.size() < keys.size()) DatabaseError("Not enough key values for the key fields");

  // The key: an empty record whose key fields hold the values.
  std::vector<uint8_t> key(static_cast<size_t>(RecordBufferSize()), 0);
  InternalInitRecord(key.data());
  const TDataSetState old = SetTempState(dsFilter);
  uint8_t* oldFilterRecord = filterRecordBuffer_;
  // In dsFilter state field assignments go to filterRecordBuffer_, so the values land in the key
  // record and the current record is not touched. The old pointer and state are put back on both
  // ways out.
  filterRecordBuffer_ = key.data();
  try {
    for (size_t i = 0; i < keys.size(); ++i) {
      TField* f = keys[i];
      const Variant& v = keyValues[i];
      // An empty text for a field that holds no text asks for a null value.
      if (v.IsEmptyOrNull() || (v.IsText() && v.AsString().empty() && !IsTextPlatformType(f->DataType))) f->Clear();
      else f->SetAsVariant(v);
    }
  } catch (...) {
    filterRecordBuffer_ = oldFilterRecord;
    RestoreState(old);
    throw;
  }
  filterRecordBuffer_ = oldFilterRecord;
  RestoreState(old);
  const bool partial =
      (options & qrLocateOption(loPartialKey)) != 0 && IsTextPlatformType(keys.back()->DataType);
  // Two keys with a partial last one give a count of 1: the first is compared in full and the
  // second up to the length of its value, as in KeyCount.
  const auto count = static_cast<int32_t>(keys.size()) - (partial ? 1 : 0);
  int32_t r;
  bool first = true;
  do {
    r = cursor->RecordGetForKey(count, partial ? kPartialToValue : 0, false, key.data(), TempRecord(), !FlipOrder(),
                                first);
    RaiseFilterError();
    first = false;
  } while (r == qrErrFilterTimeout && !DoServerFilterTimeout());
  // After a hit on the duplicate the dataset's own cursor is moved to the same record, which
  // Locate needs for its Resync. Without sync the record in TempRecord is enough.
  if (r == 0 && sync && cursor != engineCursor_) r = engineCursor_->SetToCursor(cursor);
  if (r != 0 && r != qrErrNoCurrentRecord && r != qrErrRecordNotFound && r != qrErrEndOfTable &&
      r != qrErrBeginningOfTable && r != qrErrRecordDeleted)
    CheckResult(r);
  return r == 0;
}

}  // namespace qr
