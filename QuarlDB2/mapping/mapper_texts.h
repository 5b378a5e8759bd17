// Texts that the floating-point, currency, date, time and GUID converters
// write into text fields, and the instance state those converters share.
//
// A converter that writes a text or needs the target's size holds a copy of
// the target field's shape and of its locale's format settings, taken when
// the pair is resolved: later changes of the field or of the locale tables
// do not reach a running mapping.
//
// Texts are made as UTF-16 (the format settings hold theirs in the
// locale's ANSI code page and are widened through it) and stored in the
// target field's code page.  A checking routine always checks the text it
// made (never a sample of the source type), so a checking mapping never
// cuts a number or a date; a best-fit routine cuts between characters.
//
// The text of a number: 15 significant digits; fixed notation for
// 1E-4 <= |x| < 1E15, else one digit, the separator, the other digits, "E",
// a "-" for a negative exponent and the exponent without leading zeros
// ("1E15", "1.5E-5"); no thousands separators; zero is "0".
#pragma once

#include "foundation/decimal_number.h"
#include "foundation/format.h"
#include "mapping/mapper_routines.h"
#include "mapping/qrsdFieldMapper.h"
#include <cstdint>
#include <string>
#include <string_view>

namespace qr {

class TqrFieldDescriptor;

class TqrTextTargetMapper : public TqrScalarTargetMapper {
  QR_CLASS(TqrTextTargetMapper, TqrScalarTargetMapper)
 public:
  explicit TqrTextTargetMapper(TqrFieldDescriptor& target);

  // A text of the format settings as UTF-16.
  std::u16string Widen(std::string_view settingsText) const;
  // Char, WideChar, ShortString, NullString or WideString target: 0, or
  // `qrErrInvalidFieldTransformation` (10002) when the text does not fit and fit is false (nothing written).
  // Char and WideChar get the text's first character (0 when empty).
  [[nodiscard]] int32_t StoreText(std::u16string_view text, bool fit, uint8_t* target) const;

  const TqrFieldType TargetType;
  // The target's storage code page; 0 is the default code page.
  const uint32_t TargetCodePage;
  // The target field's locale, or the system default when it has none.
  const TFormatSettings Settings;
  const uint32_t SettingsCodePage;
  const char16_t DecimalSeparator;
};

// A converter class with a text-target instance.
#define QR_TEXT_TARGET_MAPPER_CLASS(Cls)                                                                              \
  class Cls : public TqrTextTargetMapper {                                                                            \
    QR_CLASS(Cls, TqrTextTargetMapper)                                                                                \
   public:                                                                                                            \
    using TqrTextTargetMapper::TqrTextTargetMapper;                                                                   \
    static TqrBaseFieldMapper* ResolveMapping(TqrFieldDescriptor& sourceField, TqrAbstractCursor* sourceCursor,       \
                                              TqrFieldDescriptor& targetField, TqrAbstractCursor* targetCursor,       \
                                              const TqrFieldMapperDescriptor* descriptor, TqrFieldMapMethod& method); \
  }

// The number's text; d need not be normalized and may have any number of
// digits (they are rounded to 15, halves away from zero).
std::u16string qrDecimalNumberText(DecimalNumber d, char16_t decimalSeparator);
// NaN and infinities give "NAN", "INF", "-INF".
std::u16string qrFloatNumberText(double value, char16_t decimalSeparator);
// The exact stored currency value (x 10000), then rounded to 15 digits.
std::u16string qrCurrencyNumberText(int64_t value, char16_t decimalSeparator);

namespace mapper_routines {

// The instance a text-target routine runs on.
inline const TqrTextTargetMapper& Self(const void* context) {
  return *static_cast<const TqrTextTargetMapper*>(context);
}

}  // namespace mapper_routines

}  // namespace qr
