/*
 * Describes how a field gets a value when a record arrives without one, and moves those rules to
 * and from the dictionary stream. The base class holds the settings for when and where a rule
 * applies, and refuses field types through a bit set that subclasses override. The constant rule
 * also stores raw bytes plus a snapshot of the field's shape. Reading, writing and caching that
 * constant first go through Refresh, which compares the snapshot with the live field and
 * re-encodes the bytes if they differ. Stream bodies nest: a subclass writes the base part first
 * and must read it back in the same order.
 */
#include "dictionary/default_value_descriptors.h"

#include <algorithm>

#include "dictionary/field_descriptors.h"
#include "dictionary/stream_helpers.h"
#include "foundation/value_conversion.h"

namespace qr {

using namespace dictionary_stream;

namespace {

using FT = TqrFieldType;

TqrFieldShape ShapeOf(TqrFieldDescriptor& field) {
  TqrFieldShape s;
  s.type = field.FieldType();
  s.codePage = field.GetStorageCodePage();
  s.units = field.fdUnits;
  s.decimals = field.fdDecPl;
  s.length = field.fdLength;
  return s;
}

// A negative length counts as 0; cast directly, -1 would become an enormous buffer size.
size_t ByteLength(int32_t length) { return length > 0 ? static_cast<size_t>(length) : 0; }

// Also true for an empty vector, so a value of length 0 is not sent through conversion.
bool AllZero(const std::vector<uint8_t>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace

// ---- base --------------------------------------------------------------------------

void TqrBaseDefaultValueDescriptor::Create(TqrObject* owner) {
  applyOnInsert_ = true;
  applyOnModify_ = false;
  overwriteNonNull_ = false;
  applyAt_ = qrApplyAtBoth;
  TqrDictionaryItem::Create(owner);
  // The lookup climbs from this item, so it works only after the base Create has set the parent.
  TqrFieldDescriptor* field = GetFieldDescriptor();
  // Only BLOB types are refused this early; the other types a subclass does not support are
  // reported by Validate.
  if (field && qrIsBlobFieldType(field->FieldType()))
    RaiseError(qrErrInvalidFieldDescriptor, "\"%s\" is not supported for field type \"%s\"",
               {ClassName(), qrFieldTypeEnumName(field->FieldType())});
}

TqrFieldDescriptor* TqrBaseDefaultValueDescriptor::GetFieldDescriptor() const {
  // FindRelated is not const, hence the cast. A missing field raises, while null means a node owns
  // the slot but it is empty, which is why callers still test the result.
  return static_cast<TqrFieldDescriptor*>(
      const_cast<TqrBaseDefaultValueDescriptor*>(this)->GetRelatedDescriptor(TqrFieldDescriptor::StaticClass()));
}

void TqrBaseDefaultValueDescriptor::SetApplyOnInsert(bool value) {
  CheckModifiable();
  applyOnInsert_ = value;
}

void TqrBaseDefaultValueDescriptor::SetApplyOnModify(bool value) {
  CheckModifiable();
  applyOnModify_ = value;
}

void TqrBaseDefaultValueDescriptor::SetOverwriteNonNull(bool value) {
  CheckModifiable();
  overwriteNonNull_ = value;
}

void TqrBaseDefaultValueDescriptor::SetApplyAt(TqrApplyAt value) {
  CheckModifiable();
  // Drops bits outside the two sides: 7 becomes 3 (both), and 4 becomes 0, which applies the rule
  // on neither side.
  applyAt_ = value & qrApplyAtBoth;
}

bool TqrBaseDefaultValueDescriptor::HasDefaultSettings() const {
  return applyOnInsert_ && !applyOnModify_ && !overwriteNonNull_ && applyAt_ == qrApplyAtBoth;
}

void TqrBaseDefaultValueDescriptor::CheckFieldType() const {
  const TqrFieldDescriptor* field = GetFieldDescriptor();
  if (!field) return;
  const int type = static_cast<int>(field->FieldType());
  // The range test keeps the shift defined, since shifting a 32-bit value by 32 or more is not.
  // Type 5, for example, tests the bit with value 32.
  if (type >= 0 && type < 32 && (GetUnsupportedTypes() & (uint32_t{1} << type)) != 0)
    RaiseError(qrErrInvalidFieldDescriptor, "\"%s\" is not supported for field type \"%s\"",
               {ClassName(), qrFieldTypeEnumName(field->FieldType())});
}

void TqrBaseDefaultValueDescriptor::Validate() {
  TqrDictionaryItem::Validate();
  CheckFieldType();
}

bool TqrBaseDefaultValueDescriptor::IsEqual(const TqrDictionaryItem& other) const {
  if (!TqrDictionaryItem::IsEqual(other)) return false;
  // The cast holds because the base comparison has already established that both items have
  // exactly the same class.
  const auto& o = static_cast<const TqrBaseDefaultValueDescriptor&>(other);
  return applyOnInsert_ == o.applyOnInsert_ && applyOnModify_ == o.applyOnModify_ &&
         overwriteNonNull_ == o.overwriteNonNull_ && applyAt_ == o.applyAt_;
}

void TqrBaseDefaultValueDescriptor::WriteTo(TqrWriter& writer, int32_t peerVersion) const {
  WriteItemHeader(writer, peerVersion);
  if (peerVersion < kLegacyPeer) {
    // The legacy form has no settings: only the defaults can be sent.
    if (!HasDefaultSettings()) RaiseError(qrErrIncompatibleVersion);
    return;
  }
  writer.WriteIdent("BDVD");
  writer.WriteInteger(int32_t{1});
  writer.WriteBoolean(applyOnInsert_);
  writer.WriteBoolean(applyOnModify_);
  writer.WriteBoolean(overwriteNonNull_);
  // The set travels as two booleans, server first, so a client-only rule (2) is sent as false,
  // true. ReadFrom depends on this order.
  writer.WriteBoolean((applyAt_ & qrApplyAtServer) != 0);
  writer.WriteBoolean((applyAt_ & qrApplyAtClient) != 0);
}

void TqrBaseDefaultValueDescriptor::ReadFrom(TqrReader& reader) {
  ReadItemHeader(reader);
  // The target may already carry other settings, and a legacy body returns before any are read, so
  // the defaults go in first.
  applyOnInsert_ = true;
  applyOnModify_ = false;
  overwriteNonNull_ = false;
  applyAt_ = qrApplyAtBoth;
  // The check only looks ahead. In a constant's legacy body the next value is the integer version,
  // which must be left for the subclass to read.
  if (reader.NextValue() != vaIdent) return;  // a legacy body: the defaults
  // Another identifier here is damaged input, not a programming error.
  ExpectIdent(reader, "BDVD", *this);
  ExpectVersion(reader.ReadInteger(), 1, 1, *this);
  applyOnInsert_ = reader.ReadBoolean();
  applyOnModify_ = reader.ReadBoolean();
  overwriteNonNull_ = reader.ReadBoolean();
  const bool server = reader.ReadBoolean();
  const bool client = reader.ReadBoolean();
  applyAt_ = static_cast<TqrApplyAt>((server ? qrApplyAtServer : 0) | (client ? qrApplyAtClient : 0));
}

// ---- constant ----------------------------------------------------------------------

void TqrConstDefaultValueDescriptor::Create(TqrObject* owner) {
  TqrBaseDefaultValueDescriptor::Create(owner);
  value_.clear();
  codePagePending_ = false;
  // Without a field the snapshot keeps its initial length of 0, so the value has no bytes.
  if (TqrFieldDescriptor* field = GetFieldDescriptor()) shape_ = ShapeOf(*field);
}

std::vector<uint8_t> TqrConstDefaultValueDescriptor::Bytes() const {
  if (value_.empty()) return std::vector<uint8_t>(ByteLength(shape_.length), 0);
  return value_;
}

// Const because getters and WriteTo need it; it changes only mutable members. The old bytes are
// decoded with the old snapshot into a Variant, which the field then encodes in its present shape.
void TqrConstDefaultValueDescriptor::Refresh(bool convert) const {
  TqrFieldDescriptor* field = GetFieldDescriptor();
  if (!field) return;
  TqrFieldShape now = ShapeOf(*field);
  // The bytes just read already use the field's code page, so it is adopted before the comparison;
  // otherwise the difference would trigger a needless conversion.
  if (codePagePending_) {
    shape_.codePage = now.codePage;
    codePagePending_ = false;
  }
  // With matching shapes nothing is written, which is what lets threads share a cached dictionary.
  if (now == shape_) return;
  std::vector<uint8_t> fresh(ByteLength(now.length), 0);
  const std::vector<uint8_t> old = Bytes();
  // Zero bytes are the value nobody set: they stay zero in any shape (zero
  // dates and decimals have no value to convert).
  if (convert && !AllZero(old)) {
    try {
      Variant v = qrFieldToVariant(shape_.type, shape_.codePage, old.size(), old.data(), shape_.decimals);
      field->VariantToData(fresh.data(), v);
    } catch (const std::bad_alloc&) {
      // Running out of memory says nothing about the value, so it is not reported as a failed
      // transformation.
      throw;
    } catch (...) {
      // Value and snapshot stay as they were: the next use fails the same
      // way until the value is set again.
      RaiseError(qrErrInvalidFieldTransformation);
    }
  }
  // Bytes and snapshot change together, after the conversion has succeeded, because the bytes can
  // be decoded only with the shape they were written in.
  value_ = std::move(fresh);
  shape_ = now;
}

Variant TqrConstDefaultValueDescriptor::GetValue() const {
  Refresh(true);
  Variant v;
  std::vector<uint8_t> bytes = Bytes();
  if (TqrFieldDescriptor* field = GetFieldDescriptor()) field->DataToVariant(bytes.data(), v);
  return v;
}

void TqrConstDefaultValueDescriptor::SetValue(const Variant& value) {
  CheckModifiable();
  // Adopts the new shape without converting: the old value is about to be replaced, and one that
  // cannot convert must not block its replacement.
  Refresh(false);
  TqrFieldDescriptor* field = GetFieldDescriptor();
  std::vector<uint8_t> bytes(ByteLength(shape_.length), 0);
  // Encoding goes to a local buffer, so an exception here leaves no half-written bytes in value_.
  if (field) field->VariantToData(bytes.data(), value);
  value_ = std::move(bytes);
}

std::vector<uint8_t> TqrConstDefaultValueDescriptor::GetValueBytes() const {
  Refresh(true);
  return Bytes();
}

void TqrConstDefaultValueDescriptor::BeginCache() {
  // Once the cache is active other threads may be reading, so a repeated call must not refresh
  // again.
  if (!GetCacheActive()) {
    try {
      Refresh(true);
    } catch (const EqrBaseException&) {
      // A value that does not convert keeps failing on use (invariant 1);
      // switching the cache on must not fail because of it.
    }
  }
  TqrBaseDefaultValueDescriptor::BeginCache();
}

bool TqrConstDefaultValueDescriptor::IsEqual(const TqrDictionaryItem& other) const {
  if (!TqrBaseDefaultValueDescriptor::IsEqual(other)) return false;
  // Compares expanded bytes, so an unset value of length 4 equals four stored zero bytes.
  return Bytes() == static_cast<const TqrConstDefaultValueDescriptor&>(other).Bytes();
}

void TqrConstDefaultValueDescriptor::WriteTo(TqrWriter& writer, int32_t peerVersion) const {
  TqrBaseDefaultValueDescriptor::WriteTo(writer, peerVersion);
  // The stream carries neither shape nor byte count, so the bytes must match the field's present
  // shape before they are written.
  Refresh(true);
  writer.WriteInteger(int32_t{1});
  const std::vector<uint8_t> bytes = Bytes();
  if (!bytes.empty()) writer.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
}

void TqrConstDefaultValueDescriptor::ReadFrom(TqrReader& reader) {
  TqrBaseDefaultValueDescriptor::ReadFrom(reader);
  ExpectVersion(reader.ReadInteger(), 1, 1, *this);
  // The count comes from the snapshot, so the field's length has to be known before this
  // descriptor reads its body.
  const size_t n = ByteLength(shape_.length);
  // Checked before the buffer is made: the length came from the stream.
  if (static_cast<int64_t>(n) > qrReaderBytesLeft(reader)) RaiseError(qrErrStreamVersion);
  std::vector<uint8_t> bytes(n);
  ReadRawBytes(reader, bytes.data(), n, *this);
  value_ = std::move(bytes);
  // The field's own locale follows its default in the stream.
  codePagePending_ = true;
}

// ---- the other classes -------------------------------------------------------------

uint32_t TqrCurrentDateTimeDefaultValueDescriptor::GetUnsupportedTypes() const {
  // Lists the supported types and inverts the set, so a newly added field type is refused until it
  // is named here.
  return qrAllFieldTypes &
         ~(qrFieldTypeBit(FT::qrtDate) | qrFieldTypeBit(FT::qrtTime) | qrFieldTypeBit(FT::qrtDateTime));
}

uint32_t TqrCurrentUserDefaultValueDescriptor::GetUnsupportedTypes() const {
  return qrAllFieldTypes & ~(qrFieldTypeBit(FT::qrtShortString) | qrFieldTypeBit(FT::qrtNullString) |
                             qrFieldTypeBit(FT::qrtWideString));
}

uint32_t TqrAutoGuidDefaultValueDescriptor::GetUnsupportedTypes() const {
  return qrAllFieldTypes & ~qrFieldTypeBit(FT::qrtGuid);
}

uint32_t TqrEmptyDefaultValueDescriptor::GetUnsupportedTypes() const {
  // Lists the refused types instead, so a newly added field type is accepted unless it is named
  // here.
  return qrBlobFieldTypes | qrFieldTypeBit(FT::qrtDate) | qrFieldTypeBit(FT::qrtTime) |
         qrFieldTypeBit(FT::qrtDateTime) | qrFieldTypeBit(FT::qrtInterval);
}

}  // namespace qr
