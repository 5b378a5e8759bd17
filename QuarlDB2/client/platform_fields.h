// The platform's field vocabulary the client datasets speak: the 42 field
// types with their names, the field attributes and the BCD record (the
// foundation's TBcd).  Only what the field mappers and datasets use.
#pragma once

#include "foundation/bcd.h"
#include <cstdint>
#include <optional>
#include <string_view>

namespace qr {

enum TFieldType : uint8_t {
  ftUnknown, ftString, ftSmallint, ftInteger, ftWord, ftBoolean, ftFloat, ftCurrency, ftBCD, ftDate, ftTime,
  ftDateTime, ftBytes, ftVarBytes, ftAutoInc, ftBlob, ftMemo, ftGraphic, ftFmtMemo, ftParadoxOle, ftDBaseOle,
  ftTypedBinary, ftCursor, ftFixedChar, ftWideString, ftLargeint, ftADT, ftArray, ftReference, ftDataSet,
  ftOraBlob, ftOraClob, ftVariant, ftInterface, ftIDispatch, ftGuid, ftTimeStamp, ftFMTBcd, ftFixedWideChar,
  ftWideMemo, ftOraTimeStamp, ftOraInterval
};
constexpr int qrPlatformFieldTypeCount = 42;

// "ftString" for ftString; "" outside the range.
std::string_view qrPlatformFieldTypeName(int type);
// The type whose name is `name` (case-insensitive, with or without "ft").
std::optional<TFieldType> qrPlatformFieldTypeFromName(std::string_view name);

// The platform's field attributes (a set, one bit each).
enum TFieldAttribute : uint8_t { faHiddenCol = 0, faReadonly = 1, faRequired = 2, faLink = 3, faUnNamed = 4, faFixed = 5 };
using TFieldAttributes = uint8_t;
constexpr TFieldAttributes qrAttr(TFieldAttribute a) { return static_cast<TFieldAttributes>(1u << a); }

// What a string field mapper reads of the platform string field bound to it:
// whether the field translates its text between code pages.
class IqrTransliteratingField {
 public:
  virtual bool GetTransliterate() const = 0;

 protected:
  ~IqrTransliteratingField() = default;
};

}  // namespace qr
