/*
 * Converts between text, doubles, 64-bit integers, Booleans and the scaled Currency integer. Float
 * and currency text is first parsed into a DecimalNumber, which is then either rounded to a double
 * or scaled by 10^4 into integer units. The Try functions answer false on bad input and write
 * their result only when the whole conversion has succeeded. The raising forms wrap them and turn
 * that false into EConvertError. Currency output runs the other way, from units to a decimal with
 * its exponent lowered by 4, while floating-point output goes through one general formatter.
 */
#include "foundation/numeric_text.h"
#include "foundation/decimal_number.h"
#include "foundation/platform_exceptions.h"
#include <cmath>
#include <limits>

namespace qr {

bool qrTryDoubleToCurrency(double value, Currency& out) {
  // Rounded from the shortest decimal text of the double, so 0.00015 gives
  // 2 units (what the text says) and not 1 (what value x 10000 gives in binary).
  DecimalNumber d;
  if (!DecimalFromDoubleShortest(value, d)) return false;
  int64_t units;
  // Scaling by 4 decimal places does the rounding: 0.00015 becomes 1.5 units and the tie goes to
  // the even 2, while 0.00025 becomes 2.5 units and also gives 2.
  if (!DecimalToScaledInt64(d, 4, units)) return false;
  out.Value = units;
  return true;
}

double qrCurrencyToDouble(Currency value) {
  DecimalNumber d = DecimalFromInt64(value.Value);
  // Lowering the exponent divides by 10000 exactly in decimal, so the only rounding is the one in
  // DecimalToDouble. 15000 units become 15000E-4, which is 1.5.
  d.exponent -= 4;
  return DecimalToDouble(d);
}

bool TryStrToInt64(std::string_view s, int64_t& out) {
  size_t i = 0, n = s.size();
  while (i < n && s[i] == ' ') ++i;
  bool neg = false;
  // One sign at most is consumed here, and it must come before a hexadecimal prefix: "-$1F" gives
  // -31, while in "--5" the second sign reaches the digit loop and fails.
  if (i < n && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  unsigned base = 10;
  if (i < n && s[i] == '$') {
    base = 16;
    ++i;
  } else if (i + 1 < n && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  // Refuses texts without a digit: empty, blanks only, a lone sign, or a bare "$" or "0x".
  if (i == n) return false;
  // A 128-bit accumulator lets the range tests look at the true value instead of one that has
  // already wrapped.
  unsigned __int128 v = 0;
  for (; i < n; ++i) {
    char c = s[i];
    unsigned digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = static_cast<unsigned>(c - 'A' + 10);
    else
      return false;
    v = v * base + digit;
    // Tested after each digit, so v is at most 2^64 when the next digit is added and v * 16 + 15
    // stays far below 128 bits however long the text is. The exact limits, which depend on base
    // and sign, are applied after the loop.
    if (v > (static_cast<unsigned __int128>(1) << 64)) return false;
  }
  if (base == 16) {
    // Hexadecimal texts give the 64-bit pattern ("$FFFFFFFFFFFFFFFF" is -1).
    if (v > std::numeric_limits<uint64_t>::max()) return false;
    uint64_t u = static_cast<uint64_t>(v);
    // The sign negates the pattern modulo 2^64, so "-$1" gives the same all-ones pattern as
    // "$FFFFFFFFFFFFFFFF".
    out = static_cast<int64_t>(neg ? 0 - u : u);
    return true;
  }
  // The negative range reaches one further than the positive one: "-9223372036854775808" is
  // accepted, the same digits without the sign are refused.
  const unsigned __int128 limit = static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()) + (neg ? 1 : 0);
  if (v > limit) return false;
  // Negated as unsigned, because 2^63 has no positive int64_t form and a signed negation of it
  // would overflow.
  out = neg ? static_cast<int64_t>(0 - static_cast<uint64_t>(v)) : static_cast<int64_t>(v);
  return true;
}

int64_t StrToInt64(std::string_view text) {
  int64_t v;
  // v is read only after success; on failure it has not been assigned.
  if (!TryStrToInt64(text, v)) throw EConvertError(Format("'%s' is not a valid integer value", {text}));
  return v;
}

bool TryStrToFloat(std::string_view text, double& out, const TFormatSettings& fs) {
  DecimalNumber d;
  if (!ParseDecimalText(text, fs.DecimalSeparator, d)) return false;
  double v = DecimalToDouble(d);
  // Well-formed text can still be too large for a double, such as "1E999"; it is refused here
  // instead of being handed on as infinity.
  if (!std::isfinite(v)) return false;
  out = v;
  return true;
}

double StrToFloat(std::string_view text, const TFormatSettings& fs) {
  double v;
  if (!TryStrToFloat(text, v, fs)) throw EConvertError(Format("'%s' is not a valid floating point value", {text}));
  return v;
}

bool TryStrToCurr(std::string_view text, Currency& out, const TFormatSettings& fs) {
  DecimalNumber d;
  if (!ParseDecimalText(text, fs.DecimalSeparator, d)) return false;
  int64_t units;
  // Goes straight from decimal to units, without a double in between: "1.23455" is 12345.5 units
  // and rounds to the even 12346.
  if (!DecimalToScaledInt64(d, 4, units)) return false;
  out.Value = units;
  return true;
}

Currency StrToCurr(std::string_view text, const TFormatSettings& fs) {
  Currency c;
  if (!TryStrToCurr(text, c, fs)) throw EConvertError(Format("'%s' is not a valid floating point value", {text}));
  return c;
}

bool TryStrToBool(std::string_view text, bool& out, const TFormatSettings& fs) {
  // Folds ASCII letters on both sides, since the words it is given are in mixed case themselves.
  // Other bytes must match exactly, and blanks around the word are not skipped.
  auto same = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      char x = a[i], y = b[i];
      if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
      if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
      if (x != y) return false;
    }
    return true;
  };
  if (same(text, "True")) {
    out = true;
    return true;
  }
  if (same(text, "False")) {
    out = false;
    return true;
  }
  double v;
  // Anything but the two words must be a number in the float syntax, so "0.0" gives false and "-1"
  // gives true.
  if (!TryStrToFloat(text, v, fs)) return false;
  out = v != 0;
  return true;
}

std::string BoolToStr(bool value) { return value ? "True" : "False"; }

namespace {

// The general form writes no "+" in a positive exponent: "1E20".
std::string GeneralText(double value, int digits, char sep) {
  std::string s = FormatFloatGeneral(value, digits, 0, sep);
  // Removes only the plus sign, one character after the "E": "1E+20" becomes "1E20". A negative
  // exponent has no "E+" and keeps its minus.
  if (size_t e = s.find("E+"); e != std::string::npos) s.erase(e + 1, 1);
  return s;
}

}  // namespace

// 15 significant digits hide the binary tail of common decimals: 0.1 + 0.2 is written "0.3". The
// text therefore need not read back as the identical double.
std::string FloatToStr(double value, const TFormatSettings& fs) { return GeneralText(value, 15, fs.DecimalSeparator); }

// The float is widened to double on the call, which exposes its binary tail (0.1f becomes
// 0.100000001...); limiting the output to 7 digits brings back "0.1".
std::string SingleToStr(float value, const TFormatSettings& fs) { return GeneralText(value, 7, fs.DecimalSeparator); }

std::string CurrToStr(Currency value, const TFormatSettings& fs) {
  DecimalNumber d = DecimalFromInt64(value.Value);
  // Places the decimal point four digits from the right without a division: 15000 units are
  // written as "1.5".
  d.exponent -= 4;
  return DecimalToPlainText(d, fs.DecimalSeparator);
}

}  // namespace qr
