/*
 * Turns a tagged value into whatever scalar a caller asks for, or raises an error naming the
 * source and target kinds. Each conversion switches on the tag `vt_` and takes the matching
 * alternative out of `v_`, so the two must be set together: `std::get` throws if they disagree.
 * Integer targets go through `IntegerIn`, which works in 128 bits and checks the range once. Text
 * input is first fetched with `Text`, which brings both string kinds to 8-bit text, and is then
 * offered to one parser after another.
 */
#include "foundation/variant.h"
#include "foundation/decimal_number.h"
#include "foundation/qrllWideString.h"
#include <cfloat>
#include <cmath>

namespace qr {
namespace {

// Returns null for a code without a name, which `VarTypeAsText` relies on to switch to its
// hexadecimal form. The caller must strip the array flag first, because a flagged code matches no
// case here.
const char* BaseTypeName(TVarType t) {
  switch (t) {
    case varEmpty: return "Empty";
    case varNull: return "Null";
    case varSmallint: return "Smallint";
    case varInteger: return "Integer";
    case varSingle: return "Single";
    case varDouble: return "Double";
    case varCurrency: return "Currency";
    case varDate: return "Date";
    case varOleStr: return "OleStr";
    case varBoolean: return "Boolean";
    case varShortInt: return "ShortInt";
    case varByte: return "Byte";
    case varWord: return "Word";
    case varLongWord: return "LongWord";
    case varInt64: return "Int64";
    case varUInt64: return "UInt64";
    case varString: return "String";
    case varFMTBcd: return "FMTBcdVariantType";
    default: return nullptr;
  }
}

// A Boolean text read as a number: True is -1.
bool BoolTextAsNumber(std::string_view text, int64_t& out) {
  bool b;
  // Setting bit 0x20 folds ASCII letters to lower case: 'T' is 0x54 and becomes 0x74, 't'. The
  // size test comes first, so the loop cannot read past the shorter text, and surrounding blanks
  // make the match fail.
  auto same = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
    return true;
  };
  if (same(text, "true"))
    b = true;
  else if (same(text, "false"))
    b = false;
  else
    return false;
  out = b ? -1 : 0;
  return true;
}

}  // namespace

std::string VarTypeAsText(TVarType type) {
  // The mask drops the array flag before the lookup: 0x2011 is looked up as 0x0011 and gives
  // "Array Byte". An unnamed code such as 0x0123 gives "$0123", so error messages can still be
  // built for it.
  const char* base = BaseTypeName(type & varTypeMask);
  std::string name = base ? base : Format("$%.4x", {int(type & varTypeMask)});
  if (type & varArray) name = "Array " + name;
  return name;
}

void VarCastError(TVarType source, TVarType target) {
  throw EVariantTypeCastError(Format("Could not convert variant of type (%s) into type (%s)",
                                     {VarTypeAsText(source), VarTypeAsText(target)}));
}

void VarOverflowError(TVarType source, TVarType target) {
  throw EVariantOverflowError(Format("Overflow while converting variant of type (%s) into type (%s)",
                                     {VarTypeAsText(source), VarTypeAsText(target)}));
}

Variant Variant::Null() {
  Variant v;
  v.vt_ = varNull;
  return v;
}

Variant Variant::FromDateTime(TDateTime d) {
  // The constructor tags the value as Double; changing the tag afterwards keeps the stored number
  // and makes it a Date. Dates, Singles and Doubles thus share the double alternative and differ
  // by tag alone.
  Variant v(d);
  v.vt_ = varDate;
  return v;
}

Variant Variant::FromBytes(std::vector<uint8_t> bytes, int lowBound) {
  Variant v;
  // Both the array flag and the element kind are set: `IsArray` tests the flag, and the type name
  // is built from the two parts.
  v.vt_ = varArray | varByte;
  v.v_ = ByteArray{std::move(bytes), lowBound};
  return v;
}

// Currency is left out although it too is stored as an int64, since that integer counts units of
// 1/10000 and is not the value itself.
bool Variant::IsOrdinal() const {
  switch (vt_) {
    case varBoolean: case varShortInt: case varByte: case varSmallint: case varWord:
    case varInteger: case varLongWord: case varInt64: case varUInt64:
      return true;
    default:
      return false;
  }
}

// The reference points into this variant's own storage, so it must not be used after the variant
// is assigned to or destroyed.
const std::vector<uint8_t>& Variant::Bytes() const {
  if (!IsArray()) throw EVariantNotAnArrayError("Variant is not an array");
  return std::get<ByteArray>(v_).bytes;
}

int Variant::VarArrayLowBound() const {
  if (!IsArray()) throw EVariantNotAnArrayError("Variant is not an array");
  return std::get<ByteArray>(v_).lowBound;
}

int Variant::VarArrayHighBound() const {
  if (!IsArray()) throw EVariantNotAnArrayError("Variant is not an array");
  const ByteArray& a = std::get<ByteArray>(v_);
  // The bound is inclusive: three bytes from low bound 1 give 3. An empty array gives the low
  // bound minus 1, so a loop from low to high runs zero times.
  return a.lowBound + static_cast<int>(a.bytes.size()) - 1;
}

// Shared by the integer getters, which pass their own limits and then narrow the result. Cases
// that set `v` fall through to the range check at the end, while Empty and Boolean results return
// early because 0, -1 and `max` already fit. An Integer holding 300 read as a Byte gets through
// the switch and then raises the overflow error.
__int128 Variant::IntegerIn(TVarType target, __int128 min, __int128 max) const {
  __int128 v = 0;
  switch (vt_) {
    case varEmpty:
      return 0;
    case varBoolean:
      // True has all bits set: -1, or the largest value of an unsigned target.
      return std::get<int64_t>(v_) ? (min < 0 ? -1 : max) : 0;
    case varShortInt: case varByte: case varSmallint: case varWord:
    case varInteger: case varLongWord: case varInt64: case varCurrency:
      v = std::get<int64_t>(v_);
      if (vt_ == varCurrency) {
        DecimalNumber d = DecimalFromInt64(std::get<int64_t>(v_));
        // Moving the exponent turns stored units into the value: 12345 units become 1.2345, which
        // is then reduced to zero decimals.
        d.exponent -= 4;
        DecimalToScaledInt128(d, 0, v);  // |value / 10000| always fits
      }
      break;
    case varUInt64:
      v = std::get<uint64_t>(v_);
      break;
    case varSingle: case varDouble: case varDate: {
      double d = std::get<double>(v_);
      // NaN and infinities have no integer form, and casting a double outside the 128-bit range is
      // undefined. The limit 1e38 lies below 2^127, about 1.7e38, so the cast is defined; the
      // target's own range is checked later.
      if (!std::isfinite(d) || std::fabs(d) >= 1e38) VarOverflowError(vt_, target);
      // In the default rounding mode ties go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
      v = static_cast<__int128>(std::nearbyint(d));
      break;
    }
    case varFMTBcd: {
      DecimalNumber d;
      if (!qrBcdToDecimal(std::get<TBcd>(v_), d)) VarCastError(vt_, target);
      if (!DecimalToScaledInt128(d, 0, v)) VarOverflowError(vt_, target);
      break;
    }
    case varString: case varOleStr: {
      std::string text = Text();
      int64_t i;
      double d;
      // The integer parser goes first because a double holds integers exactly only up to 2^53. The
      // text "9007199254740993" would come out as 9007199254740992 if it were read as a float.
      if (TryStrToInt64(text, i)) {
        v = i;
      } else if (TryStrToFloat(text, d)) {
        if (std::fabs(d) >= 1e38) VarOverflowError(vt_, target);
        v = static_cast<__int128>(std::nearbyint(d));
      } else if (BoolTextAsNumber(text, i)) {
        return i ? (min < 0 ? -1 : max) : 0;
      } else {
        VarCastError(vt_, target);
      }
      break;
    }
    default:
      VarCastError(vt_, target);
  }
  if (v < min || v > max) VarOverflowError(vt_, target);
  return v;
}

bool Variant::AsBoolean() const {
  switch (vt_) {
    case varEmpty: return false;
    case varBoolean: case varShortInt: case varByte: case varSmallint: case varWord:
    case varInteger: case varLongWord: case varInt64: case varCurrency:
      // Compares the raw stored integer without rounding, so a Currency of 0.0001 is True although
      // it reads as 0 through the integer getters.
      return std::get<int64_t>(v_) != 0;
    case varUInt64: return std::get<uint64_t>(v_) != 0;
    case varSingle: case varDouble: case varDate: return std::get<double>(v_) != 0;
    case varFMTBcd: {
      DecimalNumber d;
      if (!qrBcdToDecimal(std::get<TBcd>(v_), d)) VarCastError(vt_, varBoolean);
      return !d.IsZero();
    }
    case varString: case varOleStr: {
      bool b;
      if (!TryStrToBool(Text(), b)) VarCastError(vt_, varBoolean);
      return b;
    }
    default:
      VarCastError(vt_, varBoolean);
  }
}

double Variant::AsDouble() const {
  switch (vt_) {
    case varEmpty: return 0;
    case varBoolean: return std::get<int64_t>(v_) ? -1 : 0;
    case varShortInt: case varByte: case varSmallint: case varWord:
    case varInteger: case varLongWord: case varInt64:
      return static_cast<double>(std::get<int64_t>(v_));
    case varUInt64: return static_cast<double>(std::get<uint64_t>(v_));
    case varSingle: case varDouble: case varDate: return std::get<double>(v_);
    case varCurrency: return qrCurrencyToDouble(Currency{std::get<int64_t>(v_)});
    case varFMTBcd: {
      DecimalNumber d;
      if (!qrBcdToDecimal(std::get<TBcd>(v_), d)) VarCastError(vt_, varDouble);
      return DecimalToDouble(d);
    }
    case varString: case varOleStr: {
      std::string text = Text();
      double d;
      int64_t b;
      if (TryStrToFloat(text, d)) return d;
      if (BoolTextAsNumber(text, b)) return static_cast<double>(b);
      VarCastError(vt_, varDouble);
    }
    default:
      VarCastError(vt_, varDouble);
  }
}

// Reads through `AsDouble`, whose cast error would name Double as the target, so the error is
// caught and raised again naming Single.
float Variant::AsSingle() const {
  double d;
  try {
    d = AsDouble();
  } catch (const EVariantTypeCastError&) {
    VarCastError(vt_, varSingle);
  }
  // NaN and infinities pass through unchanged, since a float can hold them; a finite value beyond
  // the float range is an error rather than a silent infinity.
  if (std::isfinite(d) && std::fabs(d) > FLT_MAX) VarOverflowError(vt_, varSingle);
  return static_cast<float>(d);
}

Currency Variant::AsCurrency() const {
  switch (vt_) {
    case varEmpty: return Currency{};
    case varBoolean: return Currency{std::get<int64_t>(v_) ? -qrCurrencyScale : 0};
    case varShortInt: case varByte: case varSmallint: case varWord:
    case varInteger: case varLongWord: case varInt64: {
      int64_t i = std::get<int64_t>(v_), r;
      // The multiplication itself detects overflow, because signed overflow is undefined and could
      // not be tested for afterwards.
      if (__builtin_mul_overflow(i, qrCurrencyScale, &r)) VarOverflowError(vt_, varCurrency);
      return Currency{r};
    }
    case varUInt64: {
      uint64_t u = std::get<uint64_t>(v_);
      // Dividing the limit instead of multiplying the value keeps the test free of overflow. The
      // largest whole amount accepted is 922337203685477.
      if (u > static_cast<uint64_t>(INT64_MAX / qrCurrencyScale)) VarOverflowError(vt_, varCurrency);
      return Currency{static_cast<int64_t>(u) * qrCurrencyScale};
    }
    case varSingle: case varDouble: case varDate: {
      Currency c;
      if (!qrTryDoubleToCurrency(std::get<double>(v_), c)) VarOverflowError(vt_, varCurrency);
      return c;
    }
    case varCurrency: return Currency{std::get<int64_t>(v_)};
    case varFMTBcd: {
      Currency c;
      DecimalNumber d;
      // Decoding first separates two failures: a BCD that cannot be decoded is a cast error, while
      // one that decodes but does not fit Currency is an overflow.
      if (!qrBcdToDecimal(std::get<TBcd>(v_), d)) VarCastError(vt_, varCurrency);
      if (!qrBcdToCurr(std::get<TBcd>(v_), c)) VarOverflowError(vt_, varCurrency);
      return c;
    }
    case varString: case varOleStr: {
      std::string text = Text();
      Currency c;
      DecimalNumber d;
      int64_t b;
      if (TryStrToCurr(text, c)) return c;
      // Reached when the Currency parser has refused the text. If it still parses as a decimal
      // number, it is reported as an overflow; otherwise Boolean words are tried, and last comes
      // the cast error.
      if (ParseDecimalText(text, qrDefaultFormatSettings().DecimalSeparator, d)) VarOverflowError(vt_, varCurrency);
      if (BoolTextAsNumber(text, b)) return Currency{b * qrCurrencyScale};
      VarCastError(vt_, varCurrency);
    }
    default:
      VarCastError(vt_, varCurrency);
  }
}

// Texts are parsed as dates, not as numbers. Other scalar kinds supply their double as the date
// value, so Empty gives 0 and True gives -1.
TDateTime Variant::AsDateTime() const {
  switch (vt_) {
    case varString: case varOleStr: {
      TDateTime d;
      if (!TryStrToDateTime(Text(), d)) VarCastError(vt_, varDate);
      return d;
    }
    case varNull:
      VarCastError(vt_, varDate);
    default:
      if (IsArray()) VarCastError(vt_, varDate);
      try {
        return AsDouble();
      } catch (const EVariantTypeCastError&) {
        VarCastError(vt_, varDate);
      }
  }
}

std::string Variant::Text() const {
  switch (vt_) {
    case varEmpty: return std::string();
    case varBoolean: return BoolToStr(std::get<int64_t>(v_) != 0);
    case varShortInt: case varByte: case varSmallint: case varWord:
    case varInteger: case varLongWord: case varInt64:
      return std::to_string(std::get<int64_t>(v_));
    case varUInt64: return std::to_string(std::get<uint64_t>(v_));
    // The value was widened when stored, so 0.1f is held as about 0.10000000149. Narrowing it back
    // lets the text be made from the Single itself, without digits that come from the widening.
    case varSingle: return SingleToStr(static_cast<float>(std::get<double>(v_)));
    case varDouble: return FloatToStr(std::get<double>(v_));
    case varDate: return DateTimeToStr(std::get<double>(v_));
    case varCurrency: return CurrToStr(Currency{std::get<int64_t>(v_)});
    case varFMTBcd: return qrBcdToStr(std::get<TBcd>(v_));
    case varString: return std::get<std::string>(v_);
    case varOleStr: return qrWideStringToString(std::get<std::u16string>(v_), qrCP_ACP);
    default:
      VarCastError(vt_, varString);
  }
}

std::u16string Variant::AsWideString() const {
  // Wide text is returned directly, because going through `Text` would convert it to the 8-bit
  // code page and lose characters that page lacks.
  if (vt_ == varOleStr) return std::get<std::u16string>(v_);
  try {
    return qrStringToWideString(Text(), qrCP_ACP);
  } catch (const EVariantTypeCastError&) {
    VarCastError(vt_, varOleStr);
  }
}

std::string Variant::AsString() const { return Text(); }

TBcd Variant::AsBcd() const {
  switch (vt_) {
    case varFMTBcd: return std::get<TBcd>(v_);
    case varEmpty: return qrInt64ToBcd(0);
    case varBoolean: return qrInt64ToBcd(std::get<int64_t>(v_) ? -1 : 0);
    case varShortInt: case varByte: case varSmallint: case varWord:
    case varInteger: case varLongWord: case varInt64:
      return qrInt64ToBcd(std::get<int64_t>(v_));
    case varUInt64: return qrDecimalToBcd(DecimalFromUInt64(std::get<uint64_t>(v_)));
    case varCurrency: return qrCurrencyToBcd(Currency{std::get<int64_t>(v_)});
    case varSingle: case varDouble: case varDate: {
      DecimalNumber d;
      double x = std::get<double>(v_);
      // A Single goes through its own text so that the decimal follows the Single's digits rather
      // than those of the widened double.
      bool ok = vt_ == varSingle ? ParseDecimalText(SingleToStr(static_cast<float>(x)), '.', d) : DecimalFromDouble(x, d);
      if (!ok) VarOverflowError(vt_, varFMTBcd);
      return qrDecimalToBcd(d);
    }
    case varString: case varOleStr: {
      std::string text = Text();
      DecimalNumber d;
      // Unlike the other numeric conversions, this one does not try Boolean words, and a text that
      // fails to parse raises `EBcdException` instead of a cast error.
      if (!ParseDecimalText(text, qrDefaultFormatSettings().DecimalSeparator, d))
        throw EBcdException(Format("%s is not a valid BCD value", {text}));
      return qrDecimalToBcd(d);
    }
    default:
      VarCastError(vt_, varFMTBcd);
  }
}

}  // namespace qr
