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

// The enumeration name ("qrtBlob"), as type information and the dictionary
// stream spell it.
std::string_view qrFieldTypeEnumName(TqrFieldType t);
// The type of an enumeration name, compared without case; empty when none.
std::optional<TqrFieldType> qrFieldTypeFromEnumName(std::string_view name);

}  // namespace qr
