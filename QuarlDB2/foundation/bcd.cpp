/*
 * Converts decimals between packed digits, text, doubles, currency and variants, with
 * DecimalNumber as the exact middle form. A TBcd is checked and unpacked by qrBcdToDecimal before
 * it is compared, printed or turned into a double or currency, and integers come back through
 * qrDecimalToBcd. Text and currency build their digit strings themselves, and MakeBcd does the
 * packing for all three. Stored field values take a separate path: qrFmtBcdToBcd shifts digits to
 * the field's point and returns flags, which the checked variants turn into exceptions.
 */
#include "bcd.h"

#include <algorithm>
#include <cstring>

#include "decimal_number.h"
#include "qrllExceptions.h"
#include "variant.h"

namespace qr {
namespace {

[[noreturn]] void BcdOverflow() { throw EqrBcdOverflow(qrErrOutOfRange, "BCD overflow"); }

// Looked up on each call, so parsing and printing follow a change of the settings at once: "1,5"
// parses only while the separator is a comma.
char CurrentDecimalSeparator() { return qrDefaultFormatSettings().DecimalSeparator; }

// The precision test must come first, since Digit indexes the 32 bytes without a check of its own.
// A nibble can hold 10 to 15, hence the test of each digit.
bool ValidBcd(const TBcd& v) {
  if (v.Precision < 1 || v.Precision > 64) return false;
  for (int i = 0; i < v.Precision; ++i)
    if (v.Digit(i) > 9) return false;
  return true;
}

// Replaces one nibble and keeps its neighbour, so digits can be set in any order; d must fit in
// four bits.
void SetDigit(uint8_t* digits, int i, int d) {
  if (i % 2 == 0)
    digits[i / 2] = static_cast<uint8_t>((digits[i / 2] & 0x0F) | (d << 4));
  else
    digits[i / 2] = static_cast<uint8_t>((digits[i / 2] & 0xF0) | d);
}

// Checks nothing: callers pass 1 to 64 characters '0' to '9' and places of at most 63, as a larger
// count would spill into the special and sign bits.
TBcd MakeBcd(std::string_view digits, int places, bool negative) {
  TBcd b;
  b.Precision = static_cast<uint8_t>(digits.size());
  b.SignSpecialPlaces = static_cast<uint8_t>(places | (negative ? 0x80 : 0));
  for (size_t i = 0; i < digits.size(); ++i) SetDigit(b.Fraction, static_cast<int>(i), digits[i] - '0');
  return b;
}

// The zero that the text conversions give: precision 8, 2 places.
TBcd TextZero() { return MakeBcd("00000000", 2, false); }

}  // namespace

// ------------------------------------------------------------ exact bridges

bool qrBcdToDecimal(const TBcd& value, DecimalNumber& out) {
  // On failure out keeps its old value. 123.45 becomes digits "12345" with exponent -2; leading
  // zeros are kept.
  if (!ValidBcd(value)) return false;
  DecimalNumber d;
  d.negative = value.IsNegative();
  for (int i = 0; i < value.Precision; ++i) d.digits += static_cast<char>('0' + value.Digit(i));
  d.exponent = -value.Places();
  out = std::move(d);
  return true;
}

TBcd qrDecimalToBcd(const DecimalNumber& d0) {
  DecimalNumber d = d0;
  bool neg = d.negative;
  d.Normalize();
  // Zero comes back without its sign.
  if (d.digits.empty()) return MakeBcd("0", 0, false);
  std::string digits = d.digits;
  int places = 0;
  if (d.exponent >= 0) {
    // Tested before the zeros are appended, so a huge exponent raises instead of allocating.
    if (digits.size() + static_cast<size_t>(d.exponent) > 64) throw EBcdOverflowException("BCD overflow");
    digits.append(static_cast<size_t>(d.exponent), '0');
  } else {
    places = -d.exponent;
    // Digits before the point: "12345" with exponent -2 gives 3. For 0.05 it is 1 - 2 = -1, so one
    // zero goes in front and "05" is stored with 2 places.
    int intDigits = static_cast<int>(digits.size()) - places;
    if (intDigits > 64) throw EBcdOverflowException("BCD overflow");
    if (intDigits < 0) {
      // At most 63 places are kept, so zeros past 64 would only be cut
      // again: a text like "1e-999999999" must not fill memory with them.
      digits.insert(0, static_cast<size_t>(std::min(-intDigits, 64)), '0');
      intDigits = 0;
    }
    // Cut fraction digits beyond what 64 digits and 63 places can hold.
    int keep = std::min(places, std::min(63, 64 - intDigits));
    digits.resize(static_cast<size_t>(intDigits + keep));
    places = keep;
    if (digits.empty()) return MakeBcd("0", 0, false);
  }
  return MakeBcd(digits, places, neg);
}

TBcd qrInt64ToBcd(int64_t value) { return qrDecimalToBcd(DecimalFromInt64(value)); }

TBcd qrCurrencyToBcd(Currency value) {
  // Negated as unsigned, because the lowest int64 has no positive counterpart.
  uint64_t mag = value.Value < 0 ? 0 - static_cast<uint64_t>(value.Value) : static_cast<uint64_t>(value.Value);
  std::string digits = std::to_string(mag);
  digits.insert(0, 32 - digits.size(), '0');
  return MakeBcd(digits, 4, value.Value < 0);
}

// ------------------------------------------------------------ stored form

uint8_t qrFmtBcdToBcd(const TBcd& source, uint8_t* buffer, int precision, int scale) {
  // These checks precede the first write, so a refused call leaves buffer untouched.
  if (precision < 1 || precision > 64 || scale < 0 || scale > 63 || !ValidBcd(source)) BcdOverflow();
  std::memset(buffer, 0, qrBcdBufferSize);
  buffer[0] = static_cast<uint8_t>(precision);
  buffer[1] = static_cast<uint8_t>(scale | (source.SignSpecialPlaces & 0xC0));
  const int sp = source.Precision, ss = source.Places();
  uint8_t flags = 0;
  for (int i = 0; i < sp; ++i) {
    int digit = source.Digit(i);
    // Target position of source digit i. 123.45 into P 6, S 1 gives e = 5 - 3 + i, so the digits
    // land at 2 to 6; the last 5 falls at 6, past the end, and sets the precision flag. The field
    // holds 00123.4.
    int e = (precision - scale) - (sp - ss) + i;
    if (e < 0) {
      if (digit) flags |= qrBcdOverflowFlag;
    } else if (e < precision) {
      SetDigit(buffer + 2, e, digit);
    } else if (digit) {
      flags |= qrBcdPrecisionLostFlag;
    }
  }
  return flags;
}

void qrFmtBcdToBcdChecked(const TBcd& source, int precision, int scale, uint8_t allowed, uint8_t* buffer) {
  // The cut value is already in buffer when this raises.
  if (qrFmtBcdToBcd(source, buffer, precision, scale) & ~allowed) BcdOverflow();
}

uint8_t qrCurrToBcd(uint8_t* buffer, int precision, int scale, Currency value) {
  return qrFmtBcdToBcd(qrCurrencyToBcd(value), buffer, precision, scale);
}

uint8_t qrCurrToBcdChecked(int precision, int scale, uint8_t allowed, Currency value, uint8_t* buffer) {
  if (qrCurrToBcd(buffer, precision, scale, value) & ~allowed) BcdOverflow();
  // Allowed flags are not passed on, so a caller that must know about dropped digits needs
  // qrCurrToBcd.
  return 0;
}

void qrVariantToBcd(const Variant& value, int precision, int scale, size_t length, uint8_t* buffer) {
  if (precision < 1 || precision > 64 || length < qrFmtBcdSize(precision)) BcdOverflow();
  // The result is built aside so that an overflow leaves the caller's buffer as it was.
  uint8_t work[qrBcdBufferSize];
  qrFmtBcdToBcdChecked(qrVariantToFmtBcd(value), precision, scale, qrBcdPrecisionLostFlag, work);
  std::memcpy(buffer, work, std::min(length, qrBcdBufferSize));
}

TBcd qrVariantToFmtBcd(const Variant& value) { return value.AsBcd(); }

Variant qrBcdToVariant(const TBcd& value) { return Variant(value); }

Currency qrVariantToCurrencyChecked(const Variant& value, int precision, int scale) {
  Currency c;
  try {
    c = value.AsCurrency();
  } catch (const EVariantOverflowError&) {
    BcdOverflow();
  }
  int64_t v = c.Value;
  if (scale >= 0 && scale < 4) {
    int64_t divisor = 1;
    for (int k = scale; k < 4; ++k) divisor *= 10;
    int64_t q = v / divisor, r = v % divisor;
    int64_t twice = r < 0 ? -2 * r : 2 * r;
    // Division truncates toward zero, so rounding steps away from it. At scale 2, 1.2350 is 12350:
    // q 123, r 50, a tie with q odd, giving 1.24; 1.2450 stays at 1.24.
    if (twice > divisor || (twice == divisor && (q & 1))) q += v < 0 ? -1 : 1;
    // Rounding up near the ends of the range can pass int64 when scaled back.
    if (__builtin_mul_overflow(q, divisor, &v)) BcdOverflow();
  }
  int n = precision - scale;
  if (n <= 0) BcdOverflow();
  // Currency has at most 15 integer digits, so a wider field needs no limit.
  if (n <= 14) {
    int64_t limit = 1;
    for (int k = 0; k < n; ++k) limit *= 10;
    int64_t intPart = v / qrCurrencyScale;
    // The integer part has at most n digits: DECIMAL(4,2) ends at 99.99.
    if (intPart >= limit || intPart <= -limit) BcdOverflow();
  } else if (v == INT64_MIN) {
    BcdOverflow();
  }
  return Currency{v};
}

// ------------------------------------------------------------ routines

double qrBcdToDouble(const TBcd& value) {
  qrBcdToStr(value);  // the same refusals as the text it stands for
  DecimalNumber d;
  if (!qrBcdToDecimal(value, d)) throw EBcdOverflowException("BCD overflow");
  return DecimalToDouble(d);
}

int qrBcdCompare(const TBcd& a, const TBcd& b) {
  DecimalNumber da, db;
  if (!qrBcdToDecimal(a, da) || !qrBcdToDecimal(b, db)) throw EBcdOverflowException("BCD overflow");
  return DecimalCompare(da, db);
}

bool qrTryStrToBcdSep(std::string_view text, char separator, TBcd& out) {
  size_t seps = 0, digits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9')
      ++digits;
    else if (c == separator)
      ++seps;
    else if (c != '-' || i != 0)  // a "-" elsewhere is no number
      return false;
  }
  if (text.empty() || text == "0") {
    out = TextZero();
    return true;
  }
  if (seps > 1 || digits == 0) return false;
  // Kept in step with p by skip, so it still points at the separator after leading zeros and the
  // sign are dropped: for "-0.5" it goes from 3 to 1.
  size_t d = 0;  // 1-based position of the separator in what is left, 0 when none
  if (size_t at = text.find(separator); at != std::string_view::npos) d = at + 1;
  size_t p = 0;
  auto skip = [&] {
    ++p;
    if (d > 0) --d;
  };
  while (p < text.size() && text[p] == '0') skip();
  bool negative = false;
  if (p < text.size() && text[p] == '-') {
    negative = true;
    skip();
    if (p < text.size() && text[p] == '0') skip();
  }
  std::string_view rest = text.substr(p);
  if (rest.size() > 64) {
    // The 64 characters kept include the separator. Only fraction digits may be cut, so a longer
    // text fails unless its separator lies within them.
    if (d == 0 || d > 64) return false;
    rest = rest.substr(0, 64);
  }
  std::string packed;
  for (char c : rest)
    if (c != separator) packed += c;
  if (packed.empty()) {
    // Nothing but zeros, a sign or a separator: a zero.
    out = TextZero();
    return true;
  }
  int places = d > 0 ? static_cast<int>(rest.size() - d) : 0;
  out = MakeBcd(packed, places, negative);
  return true;
}

bool qrTryStrToBcd(std::string_view text, TBcd& out) { return qrTryStrToBcdSep(text, CurrentDecimalSeparator(), out); }

TBcd qrStrToBcdSep(std::string_view text, char separator) {
  TBcd b;
  if (!qrTryStrToBcdSep(text, separator, b)) throw EBcdException(Format("%s is not a valid BCD value", {text}));
  return b;
}

TBcd qrStrToBcd(std::string_view text) { return qrStrToBcdSep(text, CurrentDecimalSeparator()); }

TBcd qrDoubleToBcd(double value) { return qrStrToBcd(FloatToStr(value)); }

bool qrBcdToCurr(const TBcd& value, Currency& out) {
  DecimalNumber d;
  if (!qrBcdToDecimal(value, d)) return false;
  int64_t units;
  // Scaled by 10000: 1.23445 is 12344.5 units and becomes 12344. A false result leaves out
  // unchanged.
  if (!DecimalToScaledInt64(d, 4, units)) return false;
  out.Value = units;
  return true;
}

std::string qrBcdToStr(const TBcd& value) {
  if (value.Precision == 0 || value.Precision > 64) throw EBcdOverflowException("BCD overflow");
  DecimalNumber d;
  // Also raises for a digit nibble above 9, which the precision test lets through.
  if (!qrBcdToDecimal(value, d)) throw EBcdOverflowException("BCD overflow");
  return DecimalToPlainText(d, CurrentDecimalSeparator());
}

// Filled by position, in the order of the struct's members; their signatures all differ, so a
// swapped pair does not compile.
const TqrBcdRoutines qrBcdRoutines = {
    qrBcdToDouble, qrBcdCompare,    qrStrToBcd,      qrStrToBcdSep,
    qrDoubleToBcd, qrTryStrToBcd, qrTryStrToBcdSep, qrBcdToCurr,
};

}  // namespace qr
