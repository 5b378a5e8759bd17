// Exact decimal numbers for the conversions that must not pass through binary
// floating point: text to currency, currency and decimals to text, packed
// BCD to currency, and the rounding rules between them.
//
// A DecimalNumber is a sign, a string of decimal digits and a power of ten.
// Invariant after Normalize(): no leading or trailing zero digits; zero is the
// empty digit string with exponent 0 (its sign is kept, for callers that care
// about a negative zero).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qr {

struct DecimalNumber {
  bool negative = false;
  std::string digits;  // '0'..'9'
  int exponent = 0;    // value = digits x 10^exponent

  bool IsZero() const { return digits.find_first_not_of('0') == std::string::npos; }
  void Normalize();
};

// The platform's number syntax: [blanks][+|-]digits[sep digits][E[+|-]digits][blanks]
// with at least one mantissa digit.  False when the text is anything else.
bool ParseDecimalText(std::string_view text, char decimalSep, DecimalNumber& out);

DecimalNumber DecimalFromInt64(int64_t v);
DecimalNumber DecimalFromUInt64(uint64_t v);
// A finite double as the platform writes it (15 significant digits); false
// for NaN and infinities.
bool DecimalFromDouble(double v, DecimalNumber& out);
// A finite double as its shortest decimal text that reads back to the same
// double (at most 17 digits); false for NaN and infinities.
bool DecimalFromDoubleShortest(double v, DecimalNumber& out);

// value x 10^places rounded to an integer, ties to even; false when the
// result does not fit a signed 64-bit integer.
bool DecimalToScaledInt64(const DecimalNumber& d, int places, int64_t& out);
// The same in 128 bits; false beyond 38 digits.
bool DecimalToScaledInt128(const DecimalNumber& d, int places, __int128& out);
// The integer part (cut towards zero); false when it does not fit.
bool DecimalTruncToInt64(const DecimalNumber& d, int64_t& out);
// The nearest double (correctly rounded); +-inf when beyond its range.
double DecimalToDouble(const DecimalNumber& d);
// -1, 0, 1; a negative zero equals zero.
int DecimalCompare(const DecimalNumber& a, const DecimalNumber& b);
// Plain text without exponent: "-12.5", "0.05", "0".
std::string DecimalToPlainText(const DecimalNumber& d, char decimalSep);

}  // namespace qr
