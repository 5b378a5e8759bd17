// The 31 field types of engine tables.
//
// Shared by the dictionary, record layout, keys, conversions, SQL and the
// client components; stored in dictionaries by ordinal and by enumeration name,
// so neither the order nor the names may change.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qr {

enum class TqrFieldType : uint8_t {
  qrtBoolean, qrtChar, qrtWideChar, qrtByte, qrtWord16, qrtWord32, qrtInt8, qrtInt16,
  qrtInt32, qrtInt64, qrtAutoInc, qrtSingle, qrtDouble, qrtExtended, qrtCurrency,
  qrtDate, qrtTime, qrtDateTime, qrtInterval, qrtBlob, qrtBlobMemo, qrtBlobGraphic,
  qrtByteArray, qrtShortString, qrtNullString, qrtWideString, qrtRecRev, qrtGuid,
  qrtBCD, qrtBlobWideMemo, qrtFmtBCD
};

constexpr int qrFieldTypeCount = 31;

constexpr bool qrIsValidFieldType(int ordinal) { return ordinal >= 0 && ordinal < qrFieldTypeCount; }

// What a field type is, in one table that every module asks instead of
// listing types again.
enum class TqrFieldCategory : uint8_t {
  Unknown,    // an ordinal that is no field type
  Boolean,
  Character,  // one character: qrtChar, qrtWideChar
  Integer,    // the integer types, qrtAutoInc and qrtRecRev among them
  Float,      // qrtSingle, qrtDouble, qrtExtended
  Decimal,    // exact numbers: qrtCurrency, qrtBCD, qrtFmtBCD
  Temporal,   // qrtDate, qrtTime, qrtDateTime, qrtInterval
  Guid,
  Bytes,      // qrtByteArray
  String,     // qrtShortString, qrtNullString, qrtWideString
  Blob,       // the four BLOB types: the record holds the BLOB's number
};

struct TqrFieldTypeTraits {
  TqrFieldCategory category;
  // Bytes of the value in a record; 0 when the field's units decide it.
  uint8_t fixedSize;
  // A number that can be negative.
  bool isSigned;
  // The field's size follows its units (characters, bytes or digits).
  bool hasUnits;
  // The value reads and prints as text: the character and string types, and
  // a GUID, whose value is its braced text (it is stored as 16 bytes).
  bool text;
  // Its text is UTF-16 (qrtWideChar, qrtWideString, qrtBlobWideMemo).
  bool wide;
};

namespace field_type_traits_detail {
using C = TqrFieldCategory;
// In the order of TqrFieldType.
inline constexpr TqrFieldTypeTraits kTable[qrFieldTypeCount] = {
    {C::Boolean, 1, false, false, false, false},    // qrtBoolean
    {C::Character, 1, false, false, true, false},   // qrtChar
    {C::Character, 2, false, false, true, true},    // qrtWideChar
    {C::Integer, 1, false, false, false, false},    // qrtByte
    {C::Integer, 2, false, false, false, false},    // qrtWord16
    {C::Integer, 4, false, false, false, false},    // qrtWord32
    {C::Integer, 1, true, false, false, false},     // qrtInt8
    {C::Integer, 2, true, false, false, false},     // qrtInt16
    {C::Integer, 4, true, false, false, false},     // qrtInt32
    {C::Integer, 8, true, false, false, false},     // qrtInt64
    {C::Integer, 4, false, false, false, false},    // qrtAutoInc
    {C::Float, 4, true, false, false, false},       // qrtSingle
    {C::Float, 8, true, false, false, false},       // qrtDouble
    {C::Float, 10, true, false, false, false},      // qrtExtended
    {C::Decimal, 8, true, false, false, false},     // qrtCurrency
    {C::Temporal, 4, false, false, false, false},   // qrtDate
    {C::Temporal, 4, false, false, false, false},   // qrtTime
    {C::Temporal, 8, false, false, false, false},   // qrtDateTime
    {C::Temporal, 8, false, false, false, false},   // qrtInterval
    {C::Blob, 8, false, false, false, false},       // qrtBlob
    {C::Blob, 8, false, false, false, false},       // qrtBlobMemo
    {C::Blob, 8, false, false, false, false},       // qrtBlobGraphic
    {C::Bytes, 0, false, true, false, false},       // qrtByteArray
    {C::String, 0, false, true, true, false},       // qrtShortString
    {C::String, 0, false, true, true, false},       // qrtNullString
    {C::String, 0, false, true, true, true},        // qrtWideString
    {C::Integer, 4, false, false, false, false},    // qrtRecRev
    {C::Guid, 16, false, false, true, false},       // qrtGuid
    {C::Decimal, 8, true, false, false, false},     // qrtBCD
    {C::Blob, 8, false, false, false, true},        // qrtBlobWideMemo
    {C::Decimal, 0, true, true, false, false},      // qrtFmtBCD
};
inline constexpr TqrFieldTypeTraits kUnknown = {C::Unknown, 0, false, false, false, false};
}  // namespace field_type_traits_detail

constexpr const TqrFieldTypeTraits& qrFieldTypeTraits(TqrFieldType t) {
  const int i = static_cast<int>(t);
  return qrIsValidFieldType(i) ? field_type_traits_detail::kTable[i] : field_type_traits_detail::kUnknown;
}
constexpr TqrFieldCategory qrFieldCategory(TqrFieldType t) { return qrFieldTypeTraits(t).category; }
// qrtShortString, qrtNullString, qrtWideString.
constexpr bool qrIsStringFieldType(TqrFieldType t) { return qrFieldCategory(t) == TqrFieldCategory::String; }

// The enumeration name ("qrtBlob"), as type information and the dictionary
// stream spell it.
std::string_view qrFieldTypeEnumName(TqrFieldType t);
// The type of an enumeration name, compared without case; empty when none.
std::optional<TqrFieldType> qrFieldTypeFromEnumName(std::string_view name);

}  // namespace qr
