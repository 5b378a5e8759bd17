/*
 * Computes the byte layout of records from typed fields, and reads, writes and checks record
 * buffers laid out that way. CalcFieldSize turns a type with its units and decimals into
 * normalised values and a length, and the fields descriptor adds these lengths up into offsets, a
 * logical length and a data length. At dataLength_ a bitmap starts with one bit per field, where a
 * set bit means null; the record methods find both bit and bytes from these shared numbers.
 * Changing the size of a field in place needs RecalcOffsets afterwards. Validate recomputes the
 * layout and raises on a mismatch, so it belongs before buffers are sized from stored lengths.
 */
#include "dictionary/field_descriptors.h"
#include "dictionary/index_descriptors.h"
#include "dictionary/storage_descriptors.h"
#include "dictionary/table_descriptors.h"
#include "foundation/qrllErrors.h"
#include "foundation/value_conversion.h"
#include <array>
#include <cstring>
#include <limits>

namespace qr {

namespace {

using FT = TqrFieldType;

// Saturates instead of wrapping, so a sum that is too large stays a large positive length.
// Validate compares the 64-bit sum with the stored value, so a clamped length shows up there as a
// mismatch.
int32_t Clamp32(int64_t v) {
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

// Adding 3 and clearing the two low bits gives the next multiple of 4: 13 becomes 16, and 16 stays
// 16. The 64-bit type leaves room for the addition near the 32-bit limit.
int64_t RoundUp4(int64_t v) { return (v + 3) & ~int64_t{3}; }

// Sized types keep their units as given: negative ones would make negative
// lengths, which reach memset and memcpy as huge sizes.
bool SizeFits(TqrFieldType type, int32_t units, int32_t length) {
  // For these types the length follows from the units, so a bad count becomes a bad size. The
  // other types get a fixed length or have their units corrected by CalcFieldSize.
  const bool sized = type == FT::qrtByteArray || type == FT::qrtShortString || type == FT::qrtNullString ||
                     type == FT::qrtWideString;
  return !(sized && units < 0) && length >= 0 && length <= qrMaxFieldLength;
}

// Units outside 1..max become max rather than an error: with max 5, 3 stays 3, while 0 and 7 both
// become 5.
int KeptOr(int32_t units, int32_t max) { return units >= 1 && units <= max ? units : max; }

// Builds the table at compile time, with each type compatible with itself and with the members of
// its group. The loops visit every pair in both orders, so the table is symmetric. A new type that
// shares another's storage has to be added to a group here, or it matches itself alone.
constexpr std::array<std::array<bool, qrFieldTypeCount>, qrFieldTypeCount> MakeCompatibility() {
  std::array<std::array<bool, qrFieldTypeCount>, qrFieldTypeCount> t{};
  for (int i = 0; i < qrFieldTypeCount; ++i) t[i][i] = true;
  // Shorter groups are filled up with -1, which the loop below skips before indexing.
  const std::array<std::array<int, 4>, 4> groups = {{
      {int(FT::qrtWord32), int(FT::qrtAutoInc), int(FT::qrtRecRev), -1},
      {int(FT::qrtCurrency), int(FT::qrtBCD), int(FT::qrtFmtBCD), -1},
      {int(FT::qrtDateTime), int(FT::qrtInterval), -1, -1},
      {int(FT::qrtBlob), int(FT::qrtBlobMemo), int(FT::qrtBlobGraphic), int(FT::qrtBlobWideMemo)},
  }};
  for (const auto& g : groups)
    for (int a : g)
      for (int b : g)
        if (a >= 0 && b >= 0) t[a][b] = true;
  return t;
}

constexpr auto kCompatibility = MakeCompatibility();

}  // namespace

bool qrFieldTypesCompatible(TqrFieldType a, TqrFieldType b) {
  int x = static_cast<int>(a), y = static_cast<int>(b);
  // Values that are not field types must not index the table; two of them match when they are the
  // same number.
  if (!qrIsValidFieldType(x) || !qrIsValidFieldType(y)) return x == y;
  return kCompatibility[x][y];
}

bool qrIsBlobFieldType(TqrFieldType t) { return qrFieldCategory(t) == TqrFieldCategory::Blob; }

// ---- field descriptor ------------------------------------------------------

void TqrFieldDescriptor::Create(TqrObject* owner, const std::string& name, const std::string& description,
                                TqrFieldType type, int32_t units, int32_t decimals, bool required) {
  TqrDictionaryItem::Create(owner);
  // The name is checked before anything is stored, so a bad name leaves the descriptor's members
  // unset.
  qrCheckItemName<EqrFieldDescriptorException>(name, qrErrInvalidFieldName, false, true);
  name_ = name;
  description_ = description;
  type_ = type;
  fdUnits = units;
  fdDecPl = decimals;
  fdRequired = required;
  // The units are judged as the caller gave them, before CalcFieldSize writes the normalised
  // values back into the same members.
  CheckSize();
  CalcFieldSize(type_, fdUnits, fdDecPl, fdRequired, fdLength);
}

// Works on its arguments alone: units, decimals and required are corrected in place and length is
// set from them. Running it again on its own results changes nothing, and Validate depends on that
// to detect stored values that do not follow the rules. A new case has to keep this property.
void TqrFieldDescriptor::CalcFieldSize(TqrFieldType type, int32_t& units, int32_t& decimals, bool& required,
                                       int32_t& length) {
  switch (type) {
    case FT::qrtBoolean: units = 0; decimals = 0; length = 1; break;
    case FT::qrtChar: units = 1; decimals = 0; length = 1; break;
    case FT::qrtWideChar: units = 1; decimals = 0; length = 2; break;
    case FT::qrtByte:
    case FT::qrtInt8: units = KeptOr(units, 3); decimals = 0; length = 1; break;
    case FT::qrtWord16:
    case FT::qrtInt16: units = KeptOr(units, 5); decimals = 0; length = 2; break;
    case FT::qrtWord32:
    case FT::qrtInt32: units = KeptOr(units, 10); decimals = 0; length = 4; break;
    case FT::qrtInt64: units = KeptOr(units, 20); decimals = 0; length = 8; break;
    // The required flag is forced off for this type whatever the caller asked for, which is why
    // ChangeType also saves and restores it.
    case FT::qrtAutoInc: units = 10; decimals = 0; length = 4; required = false; break;
    // Units and decimals of the three floating-point types pass through unchanged; the length does
    // not depend on them.
    case FT::qrtSingle: length = 4; break;
    case FT::qrtDouble: length = 8; break;
    case FT::qrtExtended: length = 10; break;
    case FT::qrtCurrency:
    case FT::qrtBCD: {
      // Decimals outside 0..4 become 4, and the units may reach 16 plus the decimals. With 2
      // decimals, units 0 become 18; units 2 become 3, because the units must exceed the decimals.
      if (decimals < 0 || decimals > 4) decimals = 4;
      int32_t max = 16 + decimals;
      if (units < 1 || units > max) units = max;
      if (units <= decimals) units = decimals + 1;
      length = 8;
      break;
    }
    case FT::qrtDate:
    case FT::qrtTime: units = 0; decimals = 0; length = 4; break;
    case FT::qrtDateTime:
    case FT::qrtInterval: units = 0; decimals = 0; length = 8; break;
    case FT::qrtBlob:
    case FT::qrtBlobMemo:
    case FT::qrtBlobGraphic:
    case FT::qrtBlobWideMemo: units = 0; decimals = 0; length = 8; break;
    case FT::qrtByteArray: decimals = 0; length = units; break;
    // Text decimals are a flag kept in the units' shape: 0 is variable-length
    // text, anything above 0 is fixed-length (blank-padded) text and becomes
    // the units, so converters can test "decimals > 0" alone.
    case FT::qrtShortString:
      // The extra byte in the length holds the text's length, and one byte counts no further than
      // 255. Units of 300 become 255, with a length of 256.
      if (units > 255) units = 255;
      if (decimals > 0) decimals = units;
      // The addition is done in 64 bits because units of 2147483647 plus 1 would overflow an
      // int32_t.
      length = Clamp32(int64_t{units} + 1);
      break;
    case FT::qrtNullString:
      if (decimals > 0) decimals = units;
      length = Clamp32(int64_t{units} + 1);
      break;
    case FT::qrtWideString:
      if (decimals > 0) decimals = units;
      // Two bytes per character, with one more character than the units: units 10 give a length of
      // 22.
      length = Clamp32((int64_t{units} + 1) * 2);
      break;
    case FT::qrtRecRev: units = 10; decimals = 0; length = 4; required = false; break;
    case FT::qrtGuid: units = 0; decimals = 0; length = 16; break;
    case FT::qrtFmtBCD:
      // Decimals are limited first, to 63 at most, so that units raised to decimals + 1 still stay
      // within 64.
      if (decimals < 0) decimals = 0;
      if (decimals > 63) decimals = 63;
      if (units <= decimals)
        units = decimals + 1;
      else if (units > 64)
        units = 64;
      // Two digits share a byte, an odd count is rounded up, and 2 more bytes are added: units 10
      // give 5 + 2 = 7, units 64 give 32 + 2 = 34.
      length = (units + 1) / 2 + 2;
      break;
    default: break;  // not a field type: nothing changes
  }
}

// Runs the size rules on copies, so the field stays as it was whether or not the check raises.
void TqrFieldDescriptor::CheckSize() const {
  int32_t units = fdUnits, decimals = fdDecPl, length = 0;
  bool required = fdRequired;
  CalcFieldSize(type_, units, decimals, required, length);
  if (!SizeFits(type_, fdUnits, length))
    RaiseError(qrErrInvalidFieldDescriptor, "Units out of range for field %s: %d", {name_, fdUnits});
}

// Checks before it writes, so units that are out of range raise while the stored values are still
// untouched.
void TqrFieldDescriptor::RecalcSize() {
  CheckSize();
  CalcFieldSize(type_, fdUnits, fdDecPl, fdRequired, fdLength);
}

// Resizes this field alone. The offsets of the fields behind it and the owner's record lengths
// keep their old values until RecalcOffsets runs on the owner.
void TqrFieldDescriptor::ChangeType(TqrFieldType type, int32_t units, int32_t decimals) {
  CheckModifiable();
  const TqrFieldType oldType = type_;
  // RecalcSize reads the members, so the new values have to be stored before they can be checked.
  // These copies put the old definition back if it raises.
  const int32_t oldUnits = fdUnits, oldDecimals = fdDecPl, oldLength = fdLength;
  const bool oldRequired = fdRequired;
  type_ = type;
  fdUnits = units;
  fdDecPl = decimals;
  try {
    RecalcSize();
  } catch (...) {
    type_ = oldType;
    fdUnits = oldUnits;
    fdDecPl = oldDecimals;
    fdLength = oldLength;
    fdRequired = oldRequired;
    throw;
  }
}

bool TqrFieldDescriptor::IsBlob() const { return qrIsBlobFieldType(type_); }

void TqrFieldDescriptor::SetName(const std::string& name) {
  CheckModifiable();
  qrCheckItemName<EqrFieldDescriptorException>(name, qrErrInvalidFieldName, false, true);
  // A field without a fields descriptor above it has no siblings to clash with. Finding this same
  // field under the name is no clash either, so setting the current name again passes.
  if (TqrFieldsDescriptor* fields = FindParent<TqrFieldsDescriptor>())
    if (const int32_t at = fields->FieldIndex(name); at >= 0 && fields->GetField(at) != this)
      RaiseError(qrErrNameNotUnique, "Duplicated field name: %s", {name});
  name_ = name;
}

void TqrFieldDescriptor::SetDescription(const std::string& description) {
  CheckModifiable();
  description_ = description;
}

void TqrFieldDescriptor::SetHidden(bool hidden) {
  CheckModifiable();
  hidden_ = hidden;
}

TqrBaseDefaultValueDescriptor* TqrFieldDescriptor::CreateDefaultValueDescriptor(const ClassInfo& cls) {
  CheckModifiable();
  // The old descriptor is released before the new one is made, so a failure in between leaves the
  // field without a default value. The returned pointer stays owned by the field and ends with the
  // next create or remove.
  defaultValue_.reset();
  defaultValue_ = qrMakeItemOfClass<TqrBaseDefaultValueDescriptor>(cls, static_cast<TqrObject*>(this));
  return defaultValue_.get();
}

void TqrFieldDescriptor::RemoveDefaultValue() {
  CheckModifiable();
  defaultValue_.reset();
}

TqrFieldValidationsDescriptor* TqrFieldDescriptor::CreateValidationsDescriptor(const ClassInfo& cls) {
  CheckModifiable();
  validations_.reset();
  validations_ = qrMakeItemOfClass<TqrFieldValidationsDescriptor>(cls, static_cast<TqrObject*>(this));
  return validations_.get();
}

void TqrFieldDescriptor::RemoveValidations() {
  CheckModifiable();
  validations_.reset();
}

void TqrFieldDescriptor::DataToVariant(const uint8_t* data, Variant& value) {
  // A null pointer stands for a null field, as GetFieldPointer returns it.
  if (!data) {
    value = Variant::Null();
    return;
  }
  value = qrFieldToVariant(type_, GetStorageCodePage(), static_cast<size_t>(fdLength), data, fdDecPl);
}

// Writes fdLength bytes at data and does not touch the null bit, which lies in the record's bitmap
// and is handled by SetFieldFromVariant.
void TqrFieldDescriptor::VariantToData(uint8_t* data, const Variant& value) {
  const size_t size = static_cast<size_t>(fdLength);
  if (value.IsEmptyOrNull()) {
    std::memset(data, 0, size);
    return;
  }
  try {
    qrVariantToField(type_, GetStorageCodePage(), fdUnits, fdDecPl, value, data, size);
  } catch (...) {
    // A conversion may fail after writing part of the value; zeroing keeps that partial value out
    // of the record.
    std::memset(data, 0, size);
    throw;
  }
}

// Returning true means this class of item is answered here, not that one exists: item is null when
// the field has no default value or no validations.
bool TqrFieldDescriptor::FindRelated(const ClassInfo& cls, TqrDictionaryItem*& item, TqrDictionaryItem* requester) {
  if (cls.InheritsFrom(TqrBaseDefaultValueDescriptor::StaticClass())) {
    item = defaultValue_.get();
    return true;
  }
  if (cls.InheritsFrom(TqrFieldValidationsDescriptor::StaticClass())) {
    item = validations_.get();
    return true;
  }
  return TqrLocalizedDictionaryItem::FindRelated(cls, item, requester);
}

void TqrFieldDescriptor::Validate() {
  TqrLocalizedDictionaryItem::Validate();
  qrCheckItemName<EqrFieldDescriptorException>(name_, qrErrInvalidFieldName, false, true);
  // The rules are run on copies that start from the stored values, and a difference means the
  // stored ones break the rules. A Word16 field stored with units 9 is reported as expected 5,
  // found 9.
  int32_t units = fdUnits, decimals = fdDecPl, length = fdLength;
  bool required = fdRequired;
  CalcFieldSize(type_, units, decimals, required, length);
  if (units != fdUnits)
    RaiseError(qrErrInvalidRecordStructure, "fdUnits is wrong for field %d (%s). Expected %d found %d.", {number_, name_, units, fdUnits});
  if (decimals != fdDecPl)
    RaiseError(qrErrInvalidRecordStructure, "fdDecPl is wrong for field %d (%s). Expected %d found %d.",
               {number_, name_, decimals, fdDecPl});
  if (required != fdRequired)
    RaiseError(qrErrInvalidRecordStructure, "fdRequired is wrong for field %d (%s). Expected %s found %s.",
               {number_, name_, required ? "True" : "False", fdRequired ? "True" : "False"});
  if (length != fdLength)
    RaiseError(qrErrInvalidRecordStructure, "fdLength is wrong for field %d (%s). Expected %d found %d.", {number_, name_, length, fdLength});
  if (defaultValue_) defaultValue_->Validate();
  if (validations_) validations_->Validate();
  // Validation also changes the table: an AutoInc or blob field makes it create the matching
  // descriptor when it has none yet.
  switch (type_) {
    case FT::qrtAutoInc:
      if (TqrBaseTableDescriptor* table = FindParent<TqrBaseTableDescriptor>())
        if (!table->GetAutoIncDescriptor()) table->CreateAutoIncDescriptor();
      break;
    case FT::qrtBlob:
    case FT::qrtBlobMemo:
    case FT::qrtBlobGraphic:
    case FT::qrtBlobWideMemo:
      if (TqrBaseTableDescriptor* table = FindParent<TqrBaseTableDescriptor>())
        if (!table->GetBlobDescriptor()) table->CreateBlobDescriptor();
      break;
    case FT::qrtByteArray:
    case FT::qrtShortString:
    case FT::qrtNullString:
    case FT::qrtWideString:
      // Units of 0 pass CheckSize, which refuses negative ones, so a sized field without room for
      // content is refused here.
      if (fdUnits <= 0) RaiseError(qrErrInvalidFieldDescriptor, "Units must be > 0");
      // The comparisons above cannot notice a length over qrMaxFieldLength when it correctly
      // follows from the units; this call does.
      CheckSize();
      break;
    default: break;
  }
}

bool TqrFieldDescriptor::IsEqual(const TqrDictionaryItem& other) const {
  if (!TqrLocalizedDictionaryItem::IsEqual(other)) return false;
  const auto& o = static_cast<const TqrFieldDescriptor&>(other);
  // Types compare by compatibility, not identity: an AutoInc field equals a Word32 field with
  // units 10 that is not required, if the rest matches.
  return name_ == o.name_ && description_ == o.description_ && qrFieldTypesCompatible(type_, o.type_) &&
         fdUnits == o.fdUnits && fdDecPl == o.fdDecPl && fdOffset == o.fdOffset && fdLength == o.fdLength &&
         fdRequired == o.fdRequired && qrItemsEqual(defaultValue_.get(), o.defaultValue_.get()) &&
         qrItemsEqual(validations_.get(), o.validations_.get()) && hidden_ == o.hidden_;
}

void TqrFieldDescriptor::BeforeDestruction() {
  // The owned items go before the base class tears down, while the field they belong to is still
  // whole.
  validations_.reset();
  defaultValue_.reset();
  TqrLocalizedDictionaryItem::BeforeDestruction();
}

// ---- fields descriptor -----------------------------------------------------

int32_t TqrFieldsDescriptor::DictionaryVersion() const {
  const TqrDataDictionary* d = FindParent<TqrDataDictionary>();
  // Without a dictionary above it the descriptor acts as version 3, so its data length is rounded
  // to a multiple of 4.
  return d ? d->GetVersion() : 3;
}

// Gives the position of the null bitmap. For a logical length of 13, version 1 puts the bitmap
// directly at 13, and other versions put it at 16.
int32_t TqrFieldsDescriptor::DataLengthFor(int32_t logicalLength) const {
  if (DictionaryVersion() == 1) return logicalLength;
  return Clamp32(RoundUp4(logicalLength));
}

void TqrFieldsDescriptor::CheckNumber(int32_t number) const {
  if (number < 0 || number >= Count()) RaiseError(qrErrInvalidDescriptorNumber, "Index out of bounds: %d", {number});
}

int32_t TqrFieldsDescriptor::FieldIndex(std::string_view name) const {
  return fields_.Find(name);
}

int32_t TqrFieldsDescriptor::GetFieldIndex(std::string_view name) { return FieldIndex(name); }

TqrFieldDescriptor* TqrFieldsDescriptor::AddField(const std::string& name, const std::string& description,
                                                  TqrFieldType type, int32_t units, int32_t decimals, bool required,
                                                  const ClassInfo* cls) {
  CheckModifiable();
  qrCheckItemName<EqrFieldsDescriptorException>(name, qrErrInvalidFieldName, false, true);
  fields_.CheckNewKey(*this, name, qrErrNameNotUnique, "Duplicated field name: %s");
  const TqrDataDictionary* dictionary = GetParentOf<TqrDataDictionary>();
  TqrFieldDescriptor* field = fields_.Add(
      qrMakeItemOfClass<TqrFieldDescriptor>(cls ? *cls : TqrFieldDescriptor::StaticClass(),
                                            static_cast<TqrObject*>(this), name, description, type, units, decimals,
                                            required));
  field->SetNumber(Count() - 1);
  // The new field starts where the packed fields end, with no padding between them. With a logical
  // length of 5, a 4-byte field gets offset 5, the logical length becomes 9, and the data length
  // becomes 12, or 9 in version 1.
  field->fdOffset = logicalLength_;
  logicalLength_ = Clamp32(int64_t{logicalLength_} + field->fdLength);
  dataLength_ = dictionary->GetVersion() == 1 ? logicalLength_ : Clamp32(RoundUp4(logicalLength_));
  return field;
}

// Takes over a field whose layout is already set: it gives it a number but computes no offset and
// no record length. SetStoredLengths supplies the lengths, and Validate checks the whole against
// the fields.
TqrFieldDescriptor* TqrFieldsDescriptor::AppendReadField(qrOwned<TqrFieldDescriptor> field) {
  TqrFieldDescriptor* f = fields_.Add(std::move(field));
  f->SetNumber(Count() - 1);
  return f;
}

void TqrFieldsDescriptor::RemoveField(int32_t number) {
  CheckModifiable();
  // A number out of range is ignored here, unlike in the methods that call CheckNumber.
  if (number < 0 || number >= Count()) return;
  // Listeners hear of the removal while the field is still in the list and can be looked up by its
  // number.
  listeners_.Notify(TqrListenKind::Fields, true, number, -1);
  qrOwned<TqrFieldDescriptor> removed = fields_.Take(static_cast<size_t>(number));
  int64_t offset = removed->fdOffset;
  // Later fields move up by one number and close the gap. With lengths 4, 2 and 8, removing field
  // 1 gives the last field number 1 and offset 4, and the logical length becomes 12.
  for (int32_t i = number; i < Count(); ++i) {
    TqrFieldDescriptor* f = fields_[static_cast<size_t>(i)];
    f->SetNumber(i);
    f->fdOffset = Clamp32(offset);
    offset += f->fdLength;
  }
  // The second call is made when another field has taken over this number; after removing the last
  // field there is none.
  if (number < Count()) listeners_.Notify(TqrListenKind::Fields, false, number, -1);
  logicalLength_ = fields_.empty() ? 0 : Clamp32(int64_t{fields_.back()->fdOffset} + fields_.back()->fdLength);
  dataLength_ = DataLengthFor(logicalLength_);
  removed.reset();  // only now: its offset placed the fields after it
}

// Drops the fields without notifying listeners or resetting the lengths; ClearFields does both
// around this call.
void TqrFieldsDescriptor::FreeFields() { fields_.Clear(); }

void TqrFieldsDescriptor::ClearFields(bool notify) {
  CheckModifiable();
  if (notify)
    for (int32_t i = Count() - 1; i >= 0; --i) listeners_.Notify(TqrListenKind::Fields, true, i, -1);
  validations_.reset();
  // The count is kept because Count() is 0 by the time the second round of notifications runs.
  int32_t count = Count();
  logicalLength_ = 0;
  dataLength_ = 0;
  FreeFields();
  if (notify)
    for (int32_t i = count - 1; i >= 0; --i) listeners_.Notify(TqrListenKind::Fields, false, i, -1);
}

TqrFieldsValidationsDescriptor* TqrFieldsDescriptor::CreateValidationsDescriptor(const ClassInfo& cls) {
  CheckModifiable();
  validations_.reset();
  validations_ = qrMakeItemOfClass<TqrFieldsValidationsDescriptor>(cls, static_cast<TqrObject*>(this));
  return validations_.get();
}

void TqrFieldsDescriptor::RemoveValidations() {
  CheckModifiable();
  validations_.reset();
}

void TqrFieldsDescriptor::RecalcOffsets() {
  CheckModifiable();
  // A first pass over the whole list, so that one bad field raises before the offset or size of
  // another has been changed.
  for (const TqrFieldDescriptor* f : fields_) f->CheckSize();
  int64_t sum = 0;
  for (TqrFieldDescriptor* f : fields_) {
    f->fdOffset = Clamp32(sum);
    // The size is refreshed before it is added, since the next offset must follow from the new
    // length.
    f->RecalcSize();
    sum += f->fdLength;
  }
  logicalLength_ = Clamp32(sum);
  dataLength_ = DataLengthFor(logicalLength_);
}

// Rounds whatever the dictionary version is, whereas DataLengthFor leaves version 1 lengths alone.
void TqrFieldsDescriptor::AlignDataLength() {
  CheckModifiable();
  dataLength_ = Clamp32(RoundUp4(logicalLength_));
}

// Stores the lengths as given, without comparing them with the fields; that comparison is made in
// Validate.
void TqrFieldsDescriptor::SetStoredLengths(int32_t logicalLength, int32_t dataLength) {
  logicalLength_ = logicalLength;
  dataLength_ = dataLength;
}

int32_t TqrFieldsDescriptor::GetRecordLength() const {
  // While the cache is active the length comes from BeginCache, and later changes to the fields do
  // not show in it.
  if (GetCacheActive()) return cachedRecordLength_;
  // Version 1 keeps its data length unrounded, so the rounding is added here. A data length of 13
  // with one bitmap word gives 16 + 4 = 20, the same as in the other versions, although the bitmap
  // itself starts at 13.
  int64_t data = DictionaryVersion() == 1 ? RoundUp4(dataLength_) : dataLength_;
  return Clamp32(data + 4 * int64_t{GetNullBitmapWords()});
}

void TqrFieldsDescriptor::GetFieldNames(std::vector<std::pair<std::string, TqrFieldDescriptor*>>& list) const {
  list.clear();
  list.reserve(fields_.size());
  for (TqrFieldDescriptor* f : fields_) list.emplace_back(f->GetName(), f);
}

// Gives the first match; number keeps its old value when there is none.
bool TqrFieldsDescriptor::FindAutoIncField(int32_t& number) const {
  for (size_t i = 0; i < fields_.size(); ++i)
    if (fields_[i]->FieldType() == FT::qrtAutoInc) {
      number = static_cast<int32_t>(i);
      return true;
    }
  return false;
}

bool TqrFieldsDescriptor::FindRecRevField(int32_t& number) const {
  for (size_t i = 0; i < fields_.size(); ++i)
    if (fields_[i]->FieldType() == FT::qrtRecRev) {
      number = static_cast<int32_t>(i);
      return true;
    }
  return false;
}

bool TqrFieldsDescriptor::GetBlobFields(std::vector<int32_t>* list) const {
  // Without a list the caller wants a yes or no, so the search can stop at the first blob.
  if (!list) {
    for (TqrFieldDescriptor* f : fields_)
      if (f->IsBlob()) return true;
    return false;
  }
  list->clear();
  for (size_t i = 0; i < fields_.size(); ++i)
    if (fields_[i]->IsBlob()) list->push_back(static_cast<int32_t>(i));
  return !list->empty();
}

// Compares lengths and types in order, which is enough for equal offsets because fields are
// packed; names, units and decimals may differ. The list is usable on a true result: a different
// count leaves it untouched, and a later mismatch leaves it partly filled.
bool TqrFieldsDescriptor::IsLayoutCompatible(const TqrFieldsDescriptor& other, std::vector<int32_t>* list) const {
  if (Count() != other.Count()) return false;
  if (list) list->clear();
  for (int32_t i = 0; i < Count(); ++i) {
    const TqrFieldDescriptor* a = GetField(i);
    const TqrFieldDescriptor* b = other.GetField(i);
    if (a->fdLength != b->fdLength || !qrFieldTypesCompatible(a->FieldType(), b->FieldType())) return false;
    if (list && a->IsBlob()) list->push_back(i);
  }
  return true;
}

// ---- record buffers --------------------------------------------------------

void TqrFieldsDescriptor::InitRecord(uint8_t* record) const {
  if (!record || fields_.empty()) return;
  std::memset(record, 0, static_cast<size_t>(GetRecordLength()));
  // Starts the record with each field null and its bytes zero. Whole bytes are set, so 10 fields
  // give 2 bytes of 0xFF, and bits 10 to 15 are set without belonging to a field.
  std::memset(record + dataLength_, 0xFF, static_cast<size_t>((Count() + 7) / 8));
}

// Checks neither the number nor the pointer, so callers must have done both. Field 10 is bit 2 of
// the second bitmap byte.
bool TqrFieldsDescriptor::IsFieldNullFast(int32_t number, const uint8_t* record) const {
  // Bit i of the little-endian word array is bit i mod 8 of byte i div 8.
  return (record[dataLength_ + (number >> 3)] >> (number & 7)) & 1;
}

bool TqrFieldsDescriptor::IsFieldNull(int32_t number, const uint8_t* record) const {
  CheckNumber(number);
  return !record || IsFieldNullFast(number, record);
}

// The destination needs room for fdLength bytes, and it is left untouched when the field is null.
void TqrFieldsDescriptor::GetFieldValue(int32_t number, const uint8_t* record, bool& isNull,
                                        void* destination) const {
  CheckNumber(number);
  isNull = !record || IsFieldNullFast(number, record);
  if (!isNull && destination) {
    const TqrFieldDescriptor* f = GetField(number);
    std::memmove(destination, record + f->fdOffset, static_cast<size_t>(f->fdLength));
  }
}

void TqrFieldsDescriptor::SetFieldValue(int32_t number, uint8_t* record, const void* source) const {
  CheckNumber(number);
  const TqrFieldDescriptor* f = GetField(number);
  uint8_t& bits = record[dataLength_ + (number >> 3)];
  // For field 10 and a data length of 16, the bit lies in byte 17 with mask 4.
  const uint8_t mask = static_cast<uint8_t>(1u << (number & 7));
  if (source) {
    bits = static_cast<uint8_t>(bits & ~mask);
    std::memmove(record + f->fdOffset, source, static_cast<size_t>(f->fdLength));
  } else {
    bits = static_cast<uint8_t>(bits | mask);
    // A null field's bytes are cleared too, so the old value does not linger behind the null bit.
    std::memset(record + f->fdOffset, 0, static_cast<size_t>(f->fdLength));
  }
}

void TqrFieldsDescriptor::SetFieldNull(int32_t number, uint8_t* record, bool null) const {
  CheckNumber(number);
  uint8_t& bits = record[dataLength_ + (number >> 3)];
  const uint8_t mask = static_cast<uint8_t>(1u << (number & 7));
  // Clearing the bit leaves the data bytes as they are; the caller is expected to write the value
  // next, as SetFieldFromVariant does.
  if (!null) {
    bits = static_cast<uint8_t>(bits & ~mask);
    return;
  }
  bits = static_cast<uint8_t>(bits | mask);
  const TqrFieldDescriptor* f = GetField(number);
  std::memset(record + f->fdOffset, 0, static_cast<size_t>(f->fdLength));
}

// Null means either no record or a null field. The number is not range-checked here, so it must
// already be valid.
uint8_t* TqrFieldsDescriptor::GetFieldPointer(int32_t number, uint8_t* record) const {
  if (!record || IsFieldNullFast(number, record)) return nullptr;
  return record + GetField(number)->fdOffset;
}

const uint8_t* TqrFieldsDescriptor::GetFieldPointer(int32_t number, const uint8_t* record) const {
  if (!record || IsFieldNullFast(number, record)) return nullptr;
  return record + GetField(number)->fdOffset;
}

// Returns false for a null field as well, but type and length are then filled in; for a number out
// of range no output is set.
bool TqrFieldsDescriptor::GetFieldData(int32_t number, const uint8_t* record, TqrFieldType& type, int32_t& length,
                                       const uint8_t*& data) const {
  if (number < 0 || number >= Count()) return false;
  const TqrFieldDescriptor* f = GetField(number);
  type = f->FieldType();
  length = f->fdLength;
  data = GetFieldPointer(number, record);
  return data != nullptr;
}

void TqrFieldsDescriptor::GetFieldAsVariant(const uint8_t* record, int32_t number, Variant& value) {
  CheckNumber(number);
  if (!record || IsFieldNullFast(number, record)) {
    value = Variant::Null();
    return;
  }
  GetField(number)->DataToVariant(record + GetField(number)->fdOffset, value);
}

void TqrFieldsDescriptor::SetFieldFromVariant(uint8_t* record, int32_t number, const Variant& value) {
  if (value.IsEmptyOrNull()) {
    SetFieldNull(number, record, true);
    return;
  }
  // This call also checks the number, and so guards the GetField calls in the next statement.
  SetFieldNull(number, record, false);
  GetField(number)->VariantToData(record + GetField(number)->fdOffset, value);
}

void TqrFieldsDescriptor::SetFieldFromVariantByName(uint8_t* record, std::string_view name, const Variant& value) {
  // A name that is not found gives a negative index, which the number check in SetFieldNull turns
  // into an error.
  SetFieldFromVariant(record, FieldIndex(name), value);
}

// The name argument is ignored and the number alone selects the field. Unlike GetFieldData, it
// returns true for a null field and still points data at its bytes, so callers must look at
// isNull.
bool TqrFieldsDescriptor::GetFieldInfo(int32_t fieldNo, std::string_view, const uint8_t* buffer, TqrFieldType& type,
                                       int32_t& units, bool& isNull, const uint8_t*& data) {
  if (fieldNo < 0 || fieldNo >= Count()) return false;
  const TqrFieldDescriptor* f = GetField(fieldNo);
  isNull = !buffer || IsFieldNullFast(fieldNo, buffer);
  type = f->FieldType();
  units = f->fdUnits;
  data = buffer ? buffer + f->fdOffset : nullptr;
  if (type == FT::qrtShortString && data) {
    // The length byte comes from the record: never let it reach past the
    // field.
    int32_t stored = data[0];
    // One byte of the field is the length byte. With fdLength 11 there is room for 10, so a stored
    // 200 gives units 10 and a stored 4 gives units 4.
    int32_t room = f->fdLength > 0 ? f->fdLength - 1 : 0;
    units = stored < room ? stored : room;
    ++data;
  }
  return true;
}

// ---- whole descriptor ------------------------------------------------------

void TqrFieldsDescriptor::BeginCache() {
  // The length has to be worked out before the cache becomes active, since GetRecordLength then
  // returns the cached value. A nested call keeps the one already there.
  if (!GetCacheActive()) cachedRecordLength_ = GetRecordLength();
  TqrDictionaryItem::BeginCache();
}

void TqrFieldsDescriptor::Validate() {
  TqrDictionaryItem::Validate();
  if (fields_.empty()) RaiseError(qrErrInvalidRecordStructure, "FieldsDescriptor requires a minimum of one field");
  // Summed in 64 bits without clamping, so offsets and lengths that were clamped to 32 bits no
  // longer match and are reported.
  int64_t sum = 0;
  bool autoInc = false, recRev = false;
  for (int32_t i = 0; i < Count(); ++i) {
    TqrFieldDescriptor* f = GetField(i);
    if (f->fdOffset != sum)
      RaiseError(qrErrInvalidRecordStructure, "fdOffset is wrong for field %d (%s). Expected %d found %d.",
                 {i, f->GetName(), static_cast<long long>(sum), f->fdOffset});
    for (int32_t j = 0; j < i; ++j)
      if (qrSameText(GetField(j)->GetName(), f->GetName()))
        RaiseError(qrErrNameNotUnique, "Duplicated field name: %s", {f->GetName()});
    // The number is set before the field validates itself, because its error messages quote it.
    f->SetNumber(i);
    f->Validate();
    if (f->FieldType() == FT::qrtAutoInc) {
      if (autoInc) RaiseError(qrErrDuplicateAutoInc);
      autoInc = true;
    }
    if (f->FieldType() == FT::qrtRecRev) {
      if (recRev) RaiseError(qrErrDuplicateRecRev);
      recRev = true;
    }
    sum += f->fdLength;
  }
  // The lengths size every record buffer: they must follow from the fields,
  // or a buffer would be too small for its fields or its null bitmap.
  if (sum != logicalLength_)
    RaiseError(qrErrInvalidRecordStructure, "Logical record length is wrong. Expected %d found %d.",
               {static_cast<long long>(sum), logicalLength_});
  const int64_t data = DictionaryVersion() == 1 ? sum : RoundUp4(sum);
  if (data != dataLength_)
    RaiseError(qrErrInvalidRecordStructure, "Data length is wrong. Expected %d found %d.", {static_cast<long long>(data), dataLength_});
  // GetRecordLength would clamp a larger total, and buffers of that size would end before the
  // bitmap does.
  if (RoundUp4(data) + 4 * int64_t{GetNullBitmapWords()} > std::numeric_limits<int32_t>::max())
    RaiseError(qrErrInvalidRecordStructure, "Record length exceeds %d bytes", {std::numeric_limits<int32_t>::max()});
  if (validations_) validations_->Validate();
}

bool TqrFieldsDescriptor::IsEqual(const TqrDictionaryItem& other) const {
  if (!TqrDictionaryItem::IsEqual(other)) return false;
  const auto& o = static_cast<const TqrFieldsDescriptor&>(other);
  // Equal counts are settled first, so the loop below can use the same index in both descriptors.
  if (Count() != o.Count() || logicalLength_ != o.logicalLength_ || dataLength_ != o.dataLength_) return false;
  if (!qrItemsEqual(validations_.get(), o.validations_.get())) return false;
  for (int32_t i = 0; i < Count(); ++i)
    if (!GetField(i)->IsEqual(*o.GetField(i))) return false;
  return true;
}

void TqrFieldsDescriptor::BeforeDestruction() {
  // Listeners are detached before the fields go, so none stays attached to a descriptor whose
  // fields are being freed.
  listeners_.DetachAll(TqrListenKind::Fields);
  validations_.reset();
  FreeFields();
  TqrDictionaryItem::BeforeDestruction();
}

}  // namespace qr
