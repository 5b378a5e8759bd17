// The field proxy, the column definition and variant lists, and the support
// objects of the SQL proxies (the table and database proxies have files of
// their own).
#include "sql/proxy/qrsqlProxies.h"
#include "dictionary/table_names.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllWideString.h"
#include "foundation/qrsdConst.h"
#include "foundation/value_conversion.h"
#include "sql/tree/sql_type_rules.h"
#include <algorithm>
#include <cstring>

namespace qr {

// Moves values between SQL variants and the raw record buffers of table cursors, and keeps the
// lists that describe columns and hold values. A field proxy caches descriptor data from its owner
// table's cursor, then reads and writes through the owner's current record buffer; for a BLOB the
// record holds only a number, and the content goes through the cursor. Column definition lists
// enforce unique names and merge the types of set operations. The remaining classes tie cached
// dictionaries and database proxies to the lifetime of a database, and the blit copier moves
// equally shaped fields without any variant in between.
const std::vector<std::string>& qrSqlSystemTableNames() {
  static const std::vector<std::string> names = {"#META",
                                                  "#TABLES",
                                                  "#FIELDS",
                                                  "#INDICES",
                                                  "#INDEXES",
                                                  "#INDEXFIELDS",
                                                  "#FILES",
                                                  "#DUMMY",
                                                  "#FUNCTIONS",
                                                  "#PROCEDURES",
                                                  "#PROCEDURE_ARGUMENTS",
                                                  "#TRIGGERS",
                                                  "#VIEWS",
                                                  "#COLLATIONS",
                                                  "#CODEPAGES",
                                                  "#CHECK_CONSTRAINTS",
                                                  "#REFERENCES",
                                                  "#FUNCTION_ARGUMENTS",
                                                  "#SCHEMAS",
                                                  "#FOREIGNKEY_CONSTRAINTS",
                                                  "#FOREIGNKEY_CONSTRAINTS_REFERENCING_COLUMNS",
                                                  "#FOREIGNKEY_CONSTRAINTS_REFERENCED_COLUMNS"};
  return names;
}

// Changes only the bytes a to z, whatever the locale, so "#Tables" becomes "#TABLES" while
// accented letters stay as they are. The dictionary cache builds its keys with this, so a change
// here changes which table names share an entry.
std::string qrSqlUpperName(std::string_view name) {
  std::string r(name);
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return r;
}

// The prefix test comes first, so ordinary table names are rejected without walking the list.
bool IsSystemTableName(std::string_view name) {
  if (!qrIsLocalTempTableName(name)) return false;
  for (const std::string& n : qrSqlSystemTableNames())
    if (qrSameText(n, name)) return true;
  return false;
}

// ---------------------------------------------------------------------------
// Field proxy

TqrSqlFieldProxy::TqrSqlFieldProxy(TqrSqlTableProxy* owner, int32_t fieldIndex)
    : owner_(owner), fieldIndex_(fieldIndex) {
  // Rebind fills every cached member from the owner's cursor and does not check it for null, so
  // the owner needs an open cursor before its field proxies are made.
  Rebind();
}

// Has to run again whenever the owner gets another cursor, because the cached descriptor pointers
// belong to the dictionary of the earlier one. The field index and a name kept in name_ survive
// the rebind.
void TqrSqlFieldProxy::Rebind() {
  cursor_ = owner_->GetCursor();
  fields_ = cursor_->GetDictionary()->GetFieldsDescriptor();
  field_ = fields_->GetField(fieldIndex_);
  realType_ = field_->FieldType();
  // Auto-increment and record-revision columns look like plain Word32 to readers through type_,
  // while realType_ keeps the stored type for the code that writes.
  type_ = realType_ == TqrFieldType::qrtAutoInc || realType_ == TqrFieldType::qrtRecRev ? TqrFieldType::qrtWord32
                                                                                         : realType_;
  isBlob_ = realType_ == TqrFieldType::qrtBlob || realType_ == TqrFieldType::qrtBlobMemo ||
            realType_ == TqrFieldType::qrtBlobGraphic || realType_ == TqrFieldType::qrtBlobWideMemo;
  length_ = field_->fdLength;
  offset_ = field_->fdOffset;
  TqrLocaleDescriptor* locale = field_->GetLocaleDescriptor();
  // Code page 0 marks a field without a locale; the BLOB memo conversions then use the default
  // ANSI code page.
  codePage_ = locale ? locale->GetStorageCodePage() : 0;
  units_ = field_->fdUnits;
  decimals_ = field_->fdDecPl;
}

// A name set on the proxy wins over the one in the dictionary.
std::string TqrSqlFieldProxy::GetName() { return name_.empty() ? field_->GetName() : name_; }

std::string TqrSqlFieldProxy::GetDescription() { return field_->GetDescription(); }

bool TqrSqlFieldProxy::IsNull() { return fields_->IsFieldNull(fieldIndex_, owner_->RecordBuffer()); }

// Scales the field length by type: a ShortString of length 20 gives 160, a Word32 of length 4
// gives 16. A GUID has a fixed hint that ignores the length.
int32_t TqrSqlFieldProxy::GetSizeHint() {
  switch (type_) {
    case TqrFieldType::qrtBlobMemo:
    case TqrFieldType::qrtShortString:
    case TqrFieldType::qrtNullString:
    case TqrFieldType::qrtWideString:
    case TqrFieldType::qrtBlobWideMemo: return length_ * 8;
    case TqrFieldType::qrtGuid: return 320;
    default: return length_ * 4;
  }
}

void TqrSqlFieldProxy::SetNull() { fields_->SetFieldNull(fieldIndex_, owner_->RecordBuffer(), true); }

// The address is worked out on each call, so it follows the owner to another record buffer.
// Callers should not keep the pointer across such a change.
uint8_t* TqrSqlFieldProxy::GetDataAddress() { return owner_->RecordBuffer() + offset_; }

// The null flags lie behind the field data, eight fields to a byte. Field 10 gives 10 >> 3 = 1,
// the second flag byte after the data.
int32_t TqrSqlFieldProxy::NullFlagByte() const { return fields_->GetDataLength() + (fieldIndex_ >> 3); }

TqrLocaleDescriptor* TqrSqlFieldProxy::GetLocale() { return field_->GetLocaleDescriptor(); }

// A field without a locale descriptor still yields an id, so callers need no null check.
uint32_t TqrSqlFieldProxy::GetLocaleId() {
  TqrLocaleDescriptor* l = GetLocale();
  return l ? l->GetLocale() : 2048;
}

bool TqrSqlFieldProxy::IsHidden() { return field_->GetHidden(); }

// The number is copied out with memcpy because the field offset need not be aligned for a 64-bit
// read. A Null field gives 0, and the other BLOB methods here take 0 to mean that there is no
// BLOB.
uint64_t TqrSqlFieldProxy::GetBlobNr() {
  if (IsNull()) return 0;
  uint64_t n = 0;
  std::memcpy(&n, GetDataAddress(), sizeof n);
  return n;
}

// Zero is turned into Null instead of being stored, which mirrors GetBlobNr. A real number also
// has to clear the null flag, or the next read would still report 0.
void TqrSqlFieldProxy::SetBlobNr(uint64_t blobNr) {
  if (blobNr == 0) {
    SetNull();
    return;
  }
  std::memcpy(GetDataAddress(), &blobNr, sizeof blobNr);
  fields_->SetFieldNull(fieldIndex_, owner_->RecordBuffer(), false);
}

// Returns true only for a BLOB that the host reports as a link. A cursor without a host, a Null
// field and a failed lookup all give false, so the outputs count only when the result is true.
bool TqrSqlFieldProxy::GetBlobLink(std::string& tableName, uint64_t& blobNr) {
  tableName.clear();
  blobNr = 0;
  SqlHostCursor* host = qrSqlHostOf(cursor_);
  uint64_t n = GetBlobNr();
  bool isLink = false;
  if (!host || n == 0) return false;
  if (host->HostBlobGetLink(fieldIndex_, n, isLink, tableName, blobNr) != 0) return false;
  return isLink;
}

void TqrSqlFieldProxy::GetValue(Variant& value) {
  if (IsNull()) {
    value = Variant::Null();
    return;
  }
  if (isBlob_) {
    ReadBlob(value);
    return;
  }
  // Decoding uses type_, so an auto-increment column arrives as an ordinary Word32 value.
  value = qrFieldToVariant(type_, codePage_, static_cast<size_t>(length_), GetDataAddress(), 0);
}

void TqrSqlFieldProxy::ReadBlob(Variant& value) {
  uint64_t n = GetBlobNr();
  if (n == 0) {
    value = Variant::Null();
    return;
  }
  int64_t length = 0;
  // A length that cannot be read leaves the value as the caller passed it.
  if (cursor_->BlobGetLength(fieldIndex_, n, length, false) != 0) return;
  // A BLOB of length zero reads as Null, so empty content and no content look the same to SQL.
  // WriteBlob follows the same rule by not keeping empty BLOBs.
  if (length == 0) {
    value = Variant::Null();
    return;
  }
  TqrMemoryStream stream;
  int32_t r = cursor_->BlobRead(fieldIndex_, n, 0, static_cast<int32_t>(length), &stream, false);
  const auto* data = static_cast<const uint8_t*>(stream.Memory());
  const size_t got = r == 0 ? static_cast<size_t>(stream.GetSize()) : 0;
  if (realType_ == TqrFieldType::qrtBlobWideMemo) {
    // Two bytes make one UTF-16 unit and an odd last byte is dropped: 7 bytes give 3 units.
    std::u16string text(got / 2, u'\0');
    if (!text.empty()) std::memcpy(text.data(), data, text.size() * 2);
    value = Variant(text);
  } else if (realType_ == TqrFieldType::qrtBlobMemo) {
    std::string bytes(reinterpret_cast<const char*>(data), got);
    value = Variant(qrStringToWideString(bytes, codePage_ ? codePage_ : qrDefaultAnsiCodePage));
  } else {
    value = Variant::FromBytes(std::vector<uint8_t>(data, data + got));
  }
}

// Stores a variant in the current record and returns false for an empty or null value, true
// otherwise. BLOB values go to WriteBlob; the rest are converted straight into the record buffer.
// Failures are thrown, not returned.
bool TqrSqlFieldProxy::SetValue(const Variant& value, bool allowTruncation, bool useFormatSettings) {
  if (owner_->ReadOnlyValues)
    throw EqrSqlFieldProxyException("The value of column %s.%s cannot be modified in this context",
                                    {owner_->TableName(), GetName()});
  if (value.IsEmpty() || value.IsNull()) {
    if (isBlob_) {
      // The BLOB must go before the field is set to Null, because the record holds the number
      // needed to delete it. If the delete fails, the exception leaves the field still pointing at
      // its BLOB.
      uint64_t n = GetBlobNr();
      if (n != 0) {
        int32_t r = cursor_->BlobDelete(fieldIndex_, n);
        if (r != 0) throw EqrSqlFieldProxyException(r);
      }
    }
    SetNull();
    return false;
  }
  if (isBlob_) {
    WriteBlob(value);
    return true;
  }
  uint8_t* data = GetDataAddress();
  fields_->SetFieldNull(fieldIndex_, owner_->RecordBuffer(), false);
  try {
    const TFormatSettings& fs =
        useFormatSettings ? owner_->DatabaseProxy()->FormatSettings() : qrGetFormatSettings(qrGetDefaultLCID());
    // Conversion is driven by realType_, not type_: only auto-increment is mapped to Word32 here,
    // so a record-revision field reaches the converter under its own type.
    qrVariantToFieldFmt(fs, realType_ == TqrFieldType::qrtAutoInc ? TqrFieldType::qrtWord32 : realType_, codePage_,
                        units_, decimals_, value, data, static_cast<size_t>(length_), allowTruncation);
  } catch (const EqrBaseException& e) {
    // Keeps the engine's error code and adds the field name, since the converter is not told which
    // column it is filling. Other standard exceptions carry no code and get only the name.
    throw EqrSqlFieldProxyException(e.ErrorCode, std::string(e.what()) + " [Field: " + GetName() + "]");
  } catch (const std::exception& e) {
    throw EqrSqlFieldProxyException(std::string(e.what()) + " [Field: " + GetName() + "]");
  }
  return true;
}

// First brings the value into its stored byte form, then creates, overwrites or deletes the BLOB.
// The order of the cases matters: a byte array is stored untouched in any kind of BLOB, and a memo
// is encoded in the field's code page before the wide-string case can claim it.
void TqrSqlFieldProxy::WriteBlob(const Variant& value) {
  std::vector<uint8_t> bytes;
  if (value.IsArray()) {
    bytes = value.Bytes();
  } else if (realType_ == TqrFieldType::qrtBlobMemo) {
    std::string s = qrWideStringToString(value.AsWideString(), codePage_ ? codePage_ : qrDefaultAnsiCodePage);
    bytes.assign(s.begin(), s.end());
  } else if (value.VarType() == varOleStr || realType_ == TqrFieldType::qrtBlobWideMemo) {
    // Wide strings are stored as UTF-16 here even when the BLOB is not a wide memo, so "abc" takes
    // 6 bytes.
    std::u16string w = value.AsWideString();
    bytes.resize(w.size() * 2);
    if (!w.empty()) std::memcpy(bytes.data(), w.data(), bytes.size());
  } else {
    std::string s = value.AsString();
    bytes.assign(s.begin(), s.end());
  }
  uint64_t n = GetBlobNr();
  const auto size = static_cast<int32_t>(bytes.size());
  if (n == 0) {
    // No BLOB is created for empty content; the field just becomes Null.
    if (bytes.empty()) {
      SetNull();
      return;
    }
    // A BLOB that could not be made or filled is an error, not a silent Null.
    int32_t r = cursor_->BlobCreate(fieldIndex_, n);
    if (r != 0) throw EqrSqlFieldProxyException(r);
    r = cursor_->BlobWrite(fieldIndex_, n, 0, size, bytes.data());
    if (r != 0) {
      (void)cursor_->BlobDelete(fieldIndex_, n);  // the write's code is the one reported
      throw EqrSqlFieldProxyException(r);
    }
    // The number enters the record only after the content was written, so a failed write never
    // leaves the field pointing at a half-made BLOB.
    SetBlobNr(n);
    return;
  }
  // Emptying an existing BLOB deletes it. SetNull follows the delete, so a failed delete leaves
  // the number in the record.
  if (bytes.empty()) {
    int32_t r = cursor_->BlobDelete(fieldIndex_, n);
    if (r != 0) throw EqrSqlFieldProxyException(r);
    SetNull();
    return;
  }
  int64_t length = 0;
  int32_t r = cursor_->BlobGetLength(fieldIndex_, n, length, false);
  if (r != 0) throw EqrSqlFieldProxyException(r);
  // Writing starts at offset 0 and would leave the old tail in place. Replacing 100 bytes by 40
  // therefore truncates to 40 first; content of equal or greater length needs no truncation.
  if (size < length && (r = cursor_->BlobTruncate(fieldIndex_, n, size)) != 0) throw EqrSqlFieldProxyException(r);
  if ((r = cursor_->BlobWrite(fieldIndex_, n, 0, size, bytes.data())) != 0) throw EqrSqlFieldProxyException(r);
}

// ---------------------------------------------------------------------------
// Column definitions

TqrSqlFieldDef& TqrSqlFieldDefList::InsertField(int32_t position, const std::string& name,
                                                const std::string& description, const void* expression,
                                                TqrLocaleDescriptor* locale, bool hidden, const Variant& defaultValue,
                                                int32_t defaultKind, bool required, int32_t seed, int32_t step,
                                                int32_t decimals, int32_t units, TqrFieldType type) {
  // The check runs before anything is inserted, so a duplicate leaves the list unchanged. Contains
  // compares exactly, which lets "Id" and "ID" stand side by side.
  if (Contains(name)) throw EqrSqlProxyException(qrErrNameNotUnique, "Duplicate column name: %s", {name});
  // String columns declared without a size get 255 units; other types keep their 0.
  if (units == 0 && (type == TqrFieldType::qrtShortString || type == TqrFieldType::qrtNullString ||
                     type == TqrFieldType::qrtWideString))
    units = 255;
  TqrSqlFieldDef d;
  d.Name = name;
  d.Description = description;
  d.Expression = expression;
  d.Locale = locale;
  d.Hidden = hidden;
  d.DefaultValue = defaultValue;
  d.DefaultKind = defaultKind;
  d.Required = required;
  d.AutoIncSeed = seed;
  d.AutoIncStep = step;
  d.Decimals = decimals;
  d.Units = units;
  d.Type = type;
  // Positions outside the list are pulled to its ends: with three columns, -1 inserts at the front
  // and 10 appends.
  position = std::clamp(position, 0, GetCount());
  // The returned reference is good only until the next insertion, which may move the elements.
  return *defs_.insert(defs_.begin() + position, std::move(d));
}

TqrSqlFieldDef& TqrSqlFieldDefList::AddField(const std::string& name, const std::string& description,
                                             const void* expression, TqrLocaleDescriptor* locale, bool hidden,
                                             const Variant& defaultValue, int32_t defaultKind, bool required,
                                             int32_t seed, int32_t step, int32_t decimals, int32_t units,
                                             TqrFieldType type) {
  return InsertField(GetCount(), name, description, expression, locale, hidden, defaultValue, defaultKind, required,
                     seed, step, decimals, units, type);
}

// InsertField has no parameter for the aggregate flag, so it is set afterwards through the
// returned reference. The column gets no default value, is not required, and has an auto-increment
// seed and step of 1.
TqrSqlFieldDef& TqrSqlFieldDefList::AddFieldEx(const std::string& name, const std::string& description,
                                               const void* expression, TqrLocaleDescriptor* locale, bool hidden,
                                               bool aggregate, int32_t decimals, int32_t units, TqrFieldType type) {
  TqrSqlFieldDef& d =
      AddField(name, description, expression, locale, hidden, Variant(), 0, false, 1, 1, decimals, units, type);
  d.Aggregate = aggregate;
  return d;
}

// Short form for a visible, optional column without expression, locale or default value.
TqrSqlFieldDef& TqrSqlFieldDefList::Add(const std::string& name, TqrFieldType type, int32_t units, int32_t decimals) {
  return AddField(name, "", nullptr, nullptr, false, Variant(), 0, false, 1, 1, decimals, units, type);
}

bool TqrSqlFieldDefList::Contains(std::string_view name) const {
  for (const TqrSqlFieldDef& d : defs_)
    if (d.Name == name) return true;
  return false;
}

// Marks the first column whose name matches exactly, including case, and throws if there is none.
void TqrSqlFieldDefList::SetRequired(std::string_view name) {
  for (TqrSqlFieldDef& d : defs_)
    if (d.Name == name) {
      d.Required = true;
      return;
    }
  throw EqrSqlProxyException("Column not found:\"%s\"", {std::string(name)});
}

// Pairs columns by position, not by name, and changes only this list. Columns beyond the shorter
// list are left alone, so equal counts are the caller's concern. An incompatible pair throws, but
// the pairs before it have already been merged.
void TqrSqlFieldDefList::MergeUnionTypes(TqrSqlFieldDefList& other) {
  using T = TqrFieldType;
  const int32_t n = std::min(GetCount(), other.GetCount());
  for (int32_t i = 0; i < n; ++i) {
    TqrSqlFieldDef& mine = GetItem(i);
    const TqrSqlFieldDef& theirs = other.GetItem(i);
    if (!qrSqlCanJoinTypes(mine.Type, theirs.Type))
      throw EqrSqlProxyException("Union/except/intersect error: Types %s and %s are not compatible",
                                 {std::string(qrFieldTypeNames(mine.Type).sqlName),
                                  std::string(qrFieldTypeNames(theirs.Type).sqlName)});
    const T result = qrSqlJoinedType(mine.Type, theirs.Type);
    mine.Type = result;
    // For these types the wider side wins, so 10 and 30 units give 30. Other result types keep the
    // units this list already had.
    if (result == T::qrtByteArray || result == T::qrtShortString || result == T::qrtNullString ||
        result == T::qrtWideString || result == T::qrtBCD || result == T::qrtFmtBCD)
      mine.Units = std::max(mine.Units, theirs.Units);
    // For strings a 0 on either side wins: 5 and 0 give 0, while 5 and 8 give 8. Every other type
    // takes the larger number, so 2 and 0 give 2.
    if (qrSqlIsStringType(result))
      mine.Decimals = mine.Decimals != 0 && theirs.Decimals != 0 ? std::max(mine.Decimals, theirs.Decimals) : 0;
    else
      mine.Decimals = std::max(mine.Decimals, theirs.Decimals);
  }
}

// ---------------------------------------------------------------------------
// Variant list

int32_t TqrVariantList::GetValue(int32_t i, Variant& value) const {
  // A slot that was never written counts as an invalid index, and the caller's value is left
  // untouched in both cases.
  if (i < 0 || i >= Count() || !entries_[static_cast<size_t>(i)]) return qrErrInvalidParameter;
  value = entries_[static_cast<size_t>(i)]->Value;
  return 0;
}

// The lenient counterpart of GetValue: a bad index or an unwritten slot gives Null without a
// locale and still returns 0, so callers cannot tell it from a stored Null.
int32_t TqrVariantList::GetValueAndLocale(int32_t i, TqrLocaleDescriptor*& locale, Variant& value) const {
  locale = nullptr;
  value = Variant::Null();
  if (i < 0 || i >= Count() || !entries_[static_cast<size_t>(i)]) return 0;
  locale = entries_[static_cast<size_t>(i)]->Locale;
  value = entries_[static_cast<size_t>(i)]->Value;
  return 0;
}

// Creates the entry on first write. The list does not grow here: an index outside it, including a
// negative one, which turns into a huge unsigned number, makes at() throw.
TVariantListEntry& TqrVariantList::Entry(int32_t i) {
  auto& slot = entries_.at(static_cast<size_t>(i));
  if (!slot) slot = std::make_unique<TVariantListEntry>();
  return *slot;
}

// Replaces value and locale but leaves the entry's data type as it was; SetTypedValue sets all
// three.
void TqrVariantList::SetValue(int32_t i, const Variant& value, TqrLocaleDescriptor* locale) {
  TVariantListEntry& e = Entry(i);
  e.Value = value;
  e.Locale = locale;
}

// Keeps the locale and data type from an earlier write.
void TqrVariantList::SetValueOnly(int32_t i, const Variant& value) { Entry(i).Value = value; }

void TqrVariantList::SetTypedValue(int32_t i, const Variant& value, TqrFieldType type, TqrLocaleDescriptor* locale) {
  TVariantListEntry& e = Entry(i);
  e.Value = value;
  e.DataType = type;
  e.Locale = locale;
}

// Gives direct access for changes in place, or nullptr where GetValue would report an error. The
// entry is a separate heap object, so the pointer lasts as long as that entry does.
Variant* TqrVariantList::GetValueRef(int32_t i) {
  if (i < 0 || i >= Count() || !entries_[static_cast<size_t>(i)]) return nullptr;
  return &entries_[static_cast<size_t>(i)]->Value;
}

// There is no sensible type for an unwritten slot, so this throws where the value getters return a
// code or Null.
TqrFieldType TqrVariantList::GetDataType(int32_t i) const {
  if (i < 0 || i >= Count() || !entries_[static_cast<size_t>(i)])
    throw EqrSqlProxyException(qrErrInvalidParameter, "Variant list entry %d was never written", {i});
  return entries_[static_cast<size_t>(i)]->DataType;
}

// ---------------------------------------------------------------------------
// Dictionary cache and secondary databases

void TqrSqlDictionaryCache::BeforeDestruction() {
  // The cache owns its dictionaries through raw pointers, so they have to be freed one by one
  // before the list is cleared.
  for (auto& [name, dictionary] : cache_) qrFreeAndNil(dictionary);
  cache_.clear();
  TqrObject::BeforeDestruction();
}

// Returns a cached dictionary or reads it from the database on first use. Entries are sorted by
// upper-cased name for the binary search, so "Orders" and "ORDERS" share one. The cache keeps
// ownership; callers must not free the result.
TqrDataDictionary* TqrSqlDictionaryCache::GetDictionary(const std::string& tableName) {
  std::string key = qrSqlUpperName(tableName);
  auto it = std::lower_bound(cache_.begin(), cache_.end(), key,
                             [](const auto& entry, const std::string& k) { return entry.first < k; });
  if (it != cache_.end() && it->first == key) return it->second;
  qrOwned<TqrDataDictionary> dictionary(qrNewDataDictionary());
  // On failure the owner frees the new dictionary and nothing is cached, so a later call asks the
  // database again.
  if (database_->TableGetDictionary(tableName, "", dictionary.get()) != 0) return nullptr;
  TqrDataDictionary* result = dictionary.release();
  // The iterator from the search marks the place that keeps the list sorted. It was taken before
  // the read, so nothing in between may change the cache.
  cache_.insert(it, {key, result});
  return result;
}

void TqrSqlSecondaryDatabase::BeforeDestruction() {
  proxy_.reset();
  TqrObject::BeforeDestruction();
}

// ---------------------------------------------------------------------------
// Database-proxy extender

namespace {

// Both extender classes below register under this one owner object, which is created on first use.
TqrEngineExtenderOwner& ProxyExtenderOwner() {
  static TqrEngineExtenderOwner owner;
  return owner;
}

}  // namespace

TqrSqlDatabaseProxyExtender::TqrSqlDatabaseProxyExtender(TqrAbstractDatabase* database, uint32_t locale,
                                                         int32_t dictionaryMode)
    : TqrBaseEngineExtender(&ProxyExtenderOwner(), database),
      proxy_(create<TqrSqlDatabaseProxy>(database, dictionaryMode, locale)) {}

void TqrSqlDatabaseProxyExtender::BeforeDestruction() {
  proxy_.reset();
  TqrBaseEngineExtender::BeforeDestruction();
}

int32_t TqrSqlDatabaseProxyExtender::Notify(uint8_t action, bool before, TqrNotifyArgs) {
  // The proxy is closed while the database still exists, before its destruction goes ahead. Other
  // notifications are ignored.
  if (action == qreaDestroying && before && proxy_) proxy_->Close();
  return 0;
}

TqrSqlSecondaryDatabaseWatch::TqrSqlSecondaryDatabaseWatch(TqrAbstractDatabase* database,
                                                           TqrSqlDatabaseProxy* opener)
    : TqrBaseEngineExtender(&ProxyExtenderOwner(), database), database_(database), opener_(opener) {}

// Tells the opener to forget a secondary database that is about to be destroyed, so that it keeps
// no dangling pointer to it.
int32_t TqrSqlSecondaryDatabaseWatch::Notify(uint8_t action, bool before, TqrNotifyArgs) {
  if (action == qreaDestroying && before && opener_) {
    TqrSqlDatabaseProxy* opener = opener_;
    // Cleared before the call, so a repeated or nested notification cannot report the same
    // database twice.
    opener_ = nullptr;
    opener->ForgetSecondary(database_);
  }
  return 0;
}

TqrSqlDatabaseProxy* TqrSqlDatabaseProxyExtender::GetProxy(TqrAbstractDatabase* database, uint32_t locale,
                                                           int32_t dictionaryMode) {
  // An existing extender is reused, so all callers share one proxy per database. The locale and
  // dictionary mode take effect only in the call that creates it; later callers get the proxy as
  // it was first set up.
  if (auto* found = database->FindExtender<TqrSqlDatabaseProxyExtender>()) return found->Proxy();
  // The extender links itself into the database, which frees it.
  return create<TqrSqlDatabaseProxyExtender>(database, locale, dictionaryMode)->Proxy();
}

TqrSqlDatabaseProxy* TqrSqlDatabaseProxyExtender::GetProxyForCursor(TqrAbstractCursor* cursor, uint32_t locale,
                                                                    int32_t dictionaryMode) {
  return GetProxy(cursor->GetDatabase(), locale, dictionaryMode);
}

// ---------------------------------------------------------------------------
// Field copiers

TqrSqlBlitFieldCopier::TqrSqlBlitFieldCopier(TqrSqlFieldProxy* source, TqrSqlFieldProxy* target)
    : source_(source->OwnerTable()),
      sourceField_(source->FieldIndex()),
      targetField_(target->FieldIndex()),
      sourceFields_(source->OwnerTable()->Dictionary()->GetFieldsDescriptor()),
      targetFields_(target->OwnerTable()->Dictionary()->GetFieldsDescriptor()),
      target_(target->OwnerTable()->RecordBuffer()),
      length_(source->GetLength()) {
  // Execute copies raw bytes with one length for both sides, so type and length must match
  // exactly. The real types are compared, which keeps an auto-increment field from passing as a
  // Word32.
  if (source->RealType() != target->RealType() || source->GetLength() != target->GetLength())
    throw EqrSqlAbstractFieldCopierException(qrErrInvalidFieldType, "Blit copy between fields of other types");
}

// Copies one field of the current source record. The source buffer is fetched on each call, so the
// source may move between records, but the target buffer was captured at construction and must
// stay in place for the copier's lifetime.
void TqrSqlBlitFieldCopier::Execute() {
  const uint8_t* from = source_->RecordBuffer();
  // A Null source sets only the target's null flag; the target's old data bytes stay behind it.
  if (sourceFields_->IsFieldNull(sourceField_, from)) {
    targetFields_->SetFieldNull(targetField_, target_, true);
    return;
  }
  targetFields_->SetFieldNull(targetField_, target_, false);
  std::memcpy(targetFields_->GetFieldPointer(targetField_, target_),
              sourceFields_->GetFieldPointer(sourceField_, from), static_cast<size_t>(length_));
}

}  // namespace qr
