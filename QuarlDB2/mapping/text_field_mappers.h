// Converters whose source is a text field (short, null-terminated or wide
// string) into another text field or into a scalar field, and the field-text
// helpers that every converter touching text shares.
//
// A converter decides at creation, from the two fields' lengths, code pages
// and fixed-length flags and the data-loss action, which routine runs per
// record.  Best fit (dlaBestFit) cuts, clamps or falls back; checking (every
// other action, or no descriptor) answers `qrErrInvalidFieldTransformation` (10002) where information would be
// lost.  Invariants every routine keeps:
//   - a source text is read only within its field: a short string's length
//     byte is bounded by the field, a terminator is searched for within it;
//   - a routine writes only inside the target field (its fdLength bytes);
//   - cutting never splits a character: a surrogate pair or a double-byte
//     character is kept or dropped whole;
//   - no fixed working rooms: texts of any length that the fields hold convert.
// A code page of 0 stands for the default ANSI code page; a non-zero code
// page the system does not know fails when the converter is created (`qrErrOsError` (11047)).
#pragma once

#include "foundation/format.h"
#include "mapping/qrsdFieldMapperBase.h"
#include <cstdint>
#include <string>
#include <string_view>

namespace qr {

// What a converter keeps of a field.
struct TqrTextFieldShape {
  TqrFieldType Type = TqrFieldType::qrtShortString;
  int32_t Length = 0;  // fdLength
  int32_t Units = 0;
  int32_t Decimals = 0;
  uint16_t CodePage = 0;  // storage code page of the effective locale, 0 without one
  uint32_t Locale = 0;    // LCID of the effective locale, 0 without one

  // Fixed-length text: fdDecPl > 0.
  bool Fixed() const { return Decimals > 0; }
  bool IsWide() const { return Type == TqrFieldType::qrtWideString; }
};

// The shape of the field; raises `qrErrOsError` (11047) when its code page is unknown.
TqrTextFieldShape qrTextFieldShape(TqrFieldDescriptor& field);
bool qrMapperBestFit(const TqrFieldMapperDescriptor* descriptor);
// The 22 types a text field can be read into (not the text, BLOB, interval
// and FmtBCD types).
bool qrIsTextReadTarget(TqrFieldType type);
// Bytes (8-bit target) or code units (wide target) a text field holds.
int32_t qrTextFieldCapacity(const TqrTextFieldShape& field);

// The text of an 8-bit text field, bounded by the field.
std::string_view qrFieldBytes(const TqrTextFieldShape& field, const uint8_t* data);
// The text of a wide text field (or of any units), bounded by the field.
std::u16string qrFieldUnits(const TqrTextFieldShape& field, const uint8_t* data);
// Stores n bytes into an 8-bit text field (n <= its capacity).
void qrStoreFieldBytes(const TqrTextFieldShape& field, uint8_t* target, const char* bytes, size_t n);
// Stores n units and a zero unit into a wide text field (n <= its capacity).
void qrStoreFieldUnits(uint8_t* target, const char16_t* units, size_t n);
// The empty text of the field's type.
void qrStoreEmptyText(const TqrTextFieldShape& field, uint8_t* target);

// State of every text converter: the two fields and the choices made at
// creation.
class TqrTextFieldMapper : public TqrBaseFieldMapper {
  QR_CLASS(TqrTextFieldMapper, TqrBaseFieldMapper)
 public:
  TqrTextFieldMapper(const TqrTextFieldShape& source, const TqrTextFieldShape& target, bool bestFit)
      : Source(source), Target(target), BestFit(bestFit) {}
  const TqrTextFieldShape Source;
  const TqrTextFieldShape Target;
  const bool BestFit;
  bool Trim = false;      // drop trailing blanks (variable-length into fixed-length)
  bool ReEncode = false;  // through UTF-16 between the two code pages
  bool Cutting = false;   // 8-bit copy that cuts instead of checking
  const TFormatSettings* FormatSettings = nullptr;
};

#define QR_TEXT_MAPPER_CLASS(Cls)                                                                              \
  class Cls : public TqrTextFieldMapper {                                                                      \
    QR_CLASS(Cls, TqrTextFieldMapper)                                                                          \
   public:                                                                                                     \
    using TqrTextFieldMapper::TqrTextFieldMapper;                                                              \
    static TqrBaseFieldMapper* ResolveMapping(TqrFieldDescriptor& sourceField, TqrAbstractCursor* sourceCursor, \
                                              TqrFieldDescriptor& targetField, TqrAbstractCursor* targetCursor, \
                                              const TqrFieldMapperDescriptor* descriptor,                     \
                                              TqrFieldMapMethod& method);                                     \
  }

// Text to text.
QR_TEXT_MAPPER_CLASS(TqrShortStringToShortStringMapper);
QR_TEXT_MAPPER_CLASS(TqrShortStringToNullStringMapper);
QR_TEXT_MAPPER_CLASS(TqrNullStringToNullStringMapper);
QR_TEXT_MAPPER_CLASS(TqrNullStringToShortStringMapper);
QR_TEXT_MAPPER_CLASS(TqrWideStringToAnsiStringMapper);
QR_TEXT_MAPPER_CLASS(TqrAnsiStringToWideStringMapper);
QR_TEXT_MAPPER_CLASS(TqrWideStringToWideStringMapper);
// Text to scalar.
QR_TEXT_MAPPER_CLASS(TqrShortStringMapper);
QR_TEXT_MAPPER_CLASS(TqrNullStringMapper);
QR_TEXT_MAPPER_CLASS(TqrWideStringMapper);
// Byte array and characters.
QR_TEXT_MAPPER_CLASS(TqrByteArrayMapper);
QR_TEXT_MAPPER_CLASS(TqrCharMapper);
QR_TEXT_MAPPER_CLASS(TqrWideCharMapper);

// The instance constructors of the text-to-text classes, for converters
// that hand BLOB content on to them: the converter for the pair with the
// source's shape given, or null with an empty method when it declines.
TqrTextFieldMapper* qrCreateTextToTextMapper(const TqrTextFieldShape& source, const TqrTextFieldShape& target,
                                             const TqrFieldMapperDescriptor* descriptor, TqrFieldMapMethod& method);

// Converts a text, given as the bytes of the converter's 8-bit source type
// or as UTF-16 units, into the converter's target field.
[[nodiscard]] int32_t qrConvertTextBytes(const TqrTextFieldMapper& mapper, std::string_view bytes, uint8_t* target);
[[nodiscard]] int32_t qrConvertTextUnits(const TqrTextFieldMapper& mapper, std::u16string_view units, uint8_t* target);

// Registers the text, byte-array and character classes in their cells.
void qrRegisterTextMappers();

#undef QR_TEXT_MAPPER_CLASS

}  // namespace qr
