/*
 * Copies values between a packed table buffer and a `Record`, with each field found by name
 * through the descriptor. Both directions walk the record's own layout and split the fields three
 * ways by the type the descriptor gives: short strings and byte arrays are copied raw at the
 * field's offset, and the rest pass through a `Variant`. Null state is settled before any data is
 * touched: decoding tests it first, and encoding starts from an initialised buffer and skips null
 * values.
 */
#include "payroll/core/record_codec.h"

#include "dictionary/field_descriptors.h"
#include "foundation/variant.h"
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

namespace payroll {

namespace {

// One field of the buffer, or nothing when it is null there.
std::optional<FieldValue> DecodeField(qr::TqrFieldsDescriptor& fields, const uint8_t* buffer, int32_t number,
                                      FieldType type) {
  // `number` must be a valid, non-null field of this buffer; `DecodeRecord` filters out the others
  // before it calls here.
  qr::TqrFieldDescriptor* field = fields.GetField(number);
  const uint8_t* data = buffer + field->fdOffset;
  const int32_t units = field->GetUnits();
  if (field->FieldType() == qr::TqrFieldType::qrtShortString) {
    // The first byte is the length. With a capacity of 7 and a length byte of 200, 7 characters
    // are taken, so the read stays inside the field.
    const size_t length = std::min<size_t>(data[0], static_cast<size_t>(units));
    return std::string(reinterpret_cast<const char*>(data + 1), length);
  }
  if (field->FieldType() == qr::TqrFieldType::qrtByteArray) return std::vector<uint8_t>(data, data + units);
  qr::Variant v;
  fields.GetFieldAsVariant(buffer, number, v);
  if (v.IsNull()) return std::nullopt;
  // `FieldValue` has one integer and one floating alternative, so the integer types all widen to
  // 64 bits and the float types to double.
  switch (type) {
    case FieldType::Boolean: return v.AsBoolean();
    case FieldType::Byte:
    case FieldType::Word16:
    case FieldType::Word32:
    case FieldType::Int32: return v.AsInt64();
    case FieldType::DateTime: return v.AsDateTime();
    default: return v.AsDouble();
  }
}

}  // namespace

void DecodeRecord(qr::TqrFieldsDescriptor& fields, const uint8_t* buffer, Record& record) {
  const TableDef& table = record.Table();
  for (size_t i = 0; i < table.Fields.size(); ++i) {
    const FieldDef& def = table.Fields[i];
    const int32_t number = fields.FieldIndex(def.Name);
    if (number < 0 || fields.IsFieldNull(number, buffer))
      record.SetValue(static_cast<int>(i), std::nullopt);
    else
      record.SetValue(static_cast<int>(i), DecodeField(fields, buffer, number, def.Type));
  }
}

std::vector<uint8_t> EncodeRecord(qr::TqrFieldsDescriptor& fields, const Record& record) {
  std::vector<uint8_t> buffer(static_cast<size_t>(fields.GetRecordLength()));
  // This must come before any write: fields skipped in the loop keep the state they are given
  // here.
  fields.InitRecord(buffer.data());
  const TableDef& table = record.Table();
  for (size_t i = 0; i < table.Fields.size(); ++i) {
    const FieldDef& def = table.Fields[i];
    const std::optional<FieldValue>& value = record.Value(static_cast<int>(i));
    const int32_t number = fields.FieldIndex(def.Name);
    if (number < 0 || !value) continue;
    qr::TqrFieldDescriptor* field = fields.GetField(number);
    uint8_t* data = buffer.data() + field->fdOffset;
    const size_t units = static_cast<size_t>(field->GetUnits());
    if (field->FieldType() == qr::TqrFieldType::qrtShortString) {
      const std::string text = record.GetString(def.Name);
      // The length has to fit in one byte, hence the cap of 255 beside the field's capacity.
      const size_t length = std::min({text.size(), units, size_t{255}});
      data[0] = static_cast<uint8_t>(length);
      std::memcpy(data + 1, text.data(), length);
      // The raw copy bypasses the engine's setter, so the null state has to be cleared by hand.
      fields.SetFieldNull(number, buffer.data(), false);
      continue;
    }
    if (field->FieldType() == qr::TqrFieldType::qrtByteArray) {
      const std::vector<uint8_t>* bytes = std::get_if<std::vector<uint8_t>>(&*value);
      if (!bytes) continue;
      std::memcpy(data, bytes->data(), std::min(bytes->size(), units));
      fields.SetFieldNull(number, buffer.data(), false);
      continue;
    }
    qr::Variant v;
    // The typed getters convert between the numeric alternatives, so an integer held for a float
    // field is still written as its value.
    switch (def.Type) {
      case FieldType::Boolean: v = qr::Variant(record.GetBool(def.Name)); break;
      case FieldType::Byte:
      case FieldType::Word16:
      case FieldType::Word32:
      case FieldType::Int32: v = qr::Variant(record.GetInt(def.Name)); break;
      case FieldType::DateTime: v = qr::Variant::FromDateTime(record.GetFloat(def.Name)); break;
      default: v = qr::Variant(record.GetFloat(def.Name)); break;
    }
    fields.SetFieldFromVariant(buffer.data(), number, v);
  }
  return buffer;
}

}  // namespace payroll
