// qr::Variant: the tagged value that dictionaries, filters, key ranges, the
// client components and the SQL engine exchange, with the platform's
// conversion rules.
//
// Kinds (VarType codes as the platform numbers them): Empty, Null, Boolean,
// signed and unsigned integers of 8, 16, 32 and 64 bits, Single, Double,
// Currency, Date (a TDateTime), OleStr (UTF-16), String (bytes in the default
// code page, 1252), FMTBcd (a TBcd) and one-dimensional byte arrays (with a
// low bound, 1 unless made otherwise).
//
// Conversions follow the platform: Empty reads as 0, "" or False; Null and
// arrays refuse every scalar conversion with EVariantTypeCastError "Could not
// convert variant of type (%s) into type (%s)"; a value outside the target's
// range raises EVariantOverflowError "Overflow while converting variant of
// type (%s) into type (%s)"; floating values round to integers with ties to
// even; True reads as -1 (all bits set in an unsigned target); texts are read
// and written with the default format settings (LCID 0x0409), "True" and
// "False" being Boolean texts.  Text and decimals reach Currency exactly.
#pragma once

#include "foundation/bcd.h"
#include "foundation/datetime.h"
#include "foundation/numeric_text.h"
#include "foundation/platform_exceptions.h"
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qr {

using TVarType = uint16_t;

constexpr TVarType varEmpty = 0x0000;
constexpr TVarType varNull = 0x0001;
constexpr TVarType varSmallint = 0x0002;
constexpr TVarType varInteger = 0x0003;
constexpr TVarType varSingle = 0x0004;
constexpr TVarType varDouble = 0x0005;
constexpr TVarType varCurrency = 0x0006;
constexpr TVarType varDate = 0x0007;
constexpr TVarType varOleStr = 0x0008;
constexpr TVarType varBoolean = 0x000B;
constexpr TVarType varShortInt = 0x0010;
constexpr TVarType varByte = 0x0011;
constexpr TVarType varWord = 0x0012;
constexpr TVarType varLongWord = 0x0013;
constexpr TVarType varInt64 = 0x0014;
constexpr TVarType varUInt64 = 0x0015;
constexpr TVarType varString = 0x0100;
constexpr TVarType varFMTBcd = 0x010F;  // the decimal variant type
constexpr TVarType varTypeMask = 0x0FFF;
constexpr TVarType varArray = 0x2000;

QR_DECLARE_EXCEPTION(EVariantTypeCastError, EVariantError);
QR_DECLARE_EXCEPTION(EVariantOverflowError, EVariantError);
QR_DECLARE_EXCEPTION(EVariantNotAnArrayError, EVariantError);

// "Integer", "OleStr", "FMTBcdVariantType", "Array Byte", ...
std::string VarTypeAsText(TVarType type);
[[noreturn]] void VarCastError(TVarType source, TVarType target);
[[noreturn]] void VarOverflowError(TVarType source, TVarType target);

class Variant {
 public:
  Variant() = default;  // Empty
  static Variant Null();

  Variant(bool v) : vt_(varBoolean), v_(int64_t(v)) {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, char8_t> &&
             !std::same_as<T, char16_t> && !std::same_as<T, char32_t> && !std::same_as<T, wchar_t>)
  Variant(T v) : vt_(IntegerType<T>()) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) == 8)
      v_ = uint64_t(v);
    else
      v_ = int64_t(v);
  }
  Variant(float v) : vt_(varSingle), v_(double(v)) {}
  Variant(double v) : vt_(varDouble), v_(v) {}
  Variant(Currency v) : vt_(varCurrency), v_(v.Value) {}
  Variant(const TBcd& v) : vt_(varFMTBcd), v_(v) {}
  Variant(std::u16string v) : vt_(varOleStr), v_(std::move(v)) {}
  Variant(std::u16string_view v) : Variant(std::u16string(v)) {}
  Variant(const char16_t* v) : Variant(v ? std::u16string(v) : std::u16string()) {}
  Variant(std::string v) : vt_(varString), v_(std::move(v)) {}
  Variant(std::string_view v) : Variant(std::string(v)) {}
  Variant(const char* v) : Variant(std::string(v ? v : "")) {}

  static Variant FromDateTime(TDateTime v);
  // A byte array with bounds lowBound .. lowBound + size - 1.
  static Variant FromBytes(std::vector<uint8_t> bytes, int lowBound = 1);

  TVarType VarType() const { return vt_; }
  bool IsEmpty() const { return vt_ == varEmpty; }
  bool IsNull() const { return vt_ == varNull; }
  bool IsEmptyOrNull() const { return vt_ == varEmpty || vt_ == varNull; }
  bool IsArray() const { return (vt_ & varArray) != 0; }
  // String or OleStr.
  bool IsText() const { return vt_ == varString || vt_ == varOleStr; }
  // The integer kinds and Boolean.
  bool IsOrdinal() const;
  // Single, Double, Currency.
  bool IsFloat() const { return vt_ == varSingle || vt_ == varDouble || vt_ == varCurrency; }
  // Ordinal, float or decimal.
  bool IsNumeric() const { return IsOrdinal() || IsFloat() || vt_ == varFMTBcd; }

  bool AsBoolean() const;
  int8_t AsShortInt() const { return static_cast<int8_t>(IntegerIn(varShortInt, INT8_MIN, INT8_MAX)); }
  uint8_t AsByte() const { return static_cast<uint8_t>(IntegerIn(varByte, 0, UINT8_MAX)); }
  int16_t AsSmallint() const { return static_cast<int16_t>(IntegerIn(varSmallint, INT16_MIN, INT16_MAX)); }
  uint16_t AsWord() const { return static_cast<uint16_t>(IntegerIn(varWord, 0, UINT16_MAX)); }
  int32_t AsInteger() const { return static_cast<int32_t>(IntegerIn(varInteger, INT32_MIN, INT32_MAX)); }
  uint32_t AsLongWord() const { return static_cast<uint32_t>(IntegerIn(varLongWord, 0, UINT32_MAX)); }
  int64_t AsInt64() const { return static_cast<int64_t>(IntegerIn(varInt64, INT64_MIN, INT64_MAX)); }
  uint64_t AsUInt64() const { return static_cast<uint64_t>(IntegerIn(varUInt64, 0, UINT64_MAX)); }
  float AsSingle() const;
  double AsDouble() const;
  Currency AsCurrency() const;
  TDateTime AsDateTime() const;
  std::u16string AsWideString() const;
  // Bytes in the default code page.
  std::string AsString() const;
  TBcd AsBcd() const;

  // The bytes of a byte array; EVariantNotAnArrayError "Variant is not an
  // array" for any other kind.
  const std::vector<uint8_t>& Bytes() const;
  int VarArrayLowBound() const;
  int VarArrayHighBound() const;

 private:
  struct ByteArray {
    std::vector<uint8_t> bytes;
    int lowBound = 1;
  };
  template <class T>
  static constexpr TVarType IntegerType() {
    if constexpr (std::is_signed_v<T>)
      return sizeof(T) == 1 ? varShortInt : sizeof(T) == 2 ? varSmallint : sizeof(T) == 4 ? varInteger : varInt64;
    else
      return sizeof(T) == 1 ? varByte : sizeof(T) == 2 ? varWord : sizeof(T) == 4 ? varLongWord : varUInt64;
  }
  // The value as an integer of the target kind's range (rounded, ties to even).
  __int128 IntegerIn(TVarType target, __int128 min, __int128 max) const;
  std::string Text() const;  // the value's text for text targets (not arrays, not Null)

  TVarType vt_ = varEmpty;
  std::variant<std::monostate, int64_t, uint64_t, double, std::u16string, std::string, TBcd, ByteArray> v_;
};

}  // namespace qr
