/*
 * Turns text, integers and doubles into a sign, a digit string and a power of ten, and turns those
 * back into scaled integers, doubles or plain text. Both readers of doubles write the value as
 * decimal text and pass it to ParseDecimalText. Converters that work by digit position normalize a
 * copy first, so callers may pass numbers with surplus zeros. A conversion that returns false
 * leaves its output parameter unwritten.
 */
#include "foundation/decimal_number.h"
#include "foundation/format.h"
#include <charconv>
#include <cmath>
#include <limits>

namespace qr {

// Dropping leading zeros leaves the exponent alone, while each trailing zero dropped raises it by
// one: "00120" with exponent 0 becomes "12" with exponent 1. The sign is not touched.
void DecimalNumber::Normalize() {
  size_t lead = digits.find_first_not_of('0');
  if (lead == std::string::npos) {
    digits.clear();
    exponent = 0;
    return;
  }
  digits.erase(0, lead);
  size_t last = digits.find_last_not_of('0');
  exponent += static_cast<int>(digits.size() - 1 - last);
  digits.resize(last + 1);
}

bool ParseDecimalText(std::string_view s, char sep, DecimalNumber& out) {
  size_t i = 0, n = s.size();
  while (i < n && s[i] == ' ') ++i;
  DecimalNumber d;
  if (i < n && (s[i] == '+' || s[i] == '-')) d.negative = s[i++] == '-';
  size_t mantissaDigits = 0;
  int fractionDigits = 0;
  while (i < n && s[i] >= '0' && s[i] <= '9') {
    d.digits += s[i++];
    ++mantissaDigits;
  }
  if (i < n && s[i] == sep) {
    ++i;
    while (i < n && s[i] >= '0' && s[i] <= '9') {
      d.digits += s[i++];
      ++mantissaDigits;
      ++fractionDigits;
    }
  }
  // The digits may stand on either side of the separator: "5." and ".5" pass, "." does not.
  if (mantissaDigits == 0) return false;
  long exp = 0;
  if (i < n && (s[i] == 'E' || s[i] == 'e')) {
    ++i;
    bool expNeg = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) expNeg = s[i++] == '-';
    size_t start = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') {
      // Saturate: anything this large is out of every target's range anyway.
      if (exp < 100000000) exp = exp * 10 + (s[i] - '0');
      ++i;
    }
    if (i == start) return false;
    if (expNeg) exp = -exp;
  }
  while (i < n && s[i] == ' ') ++i;
  if (i != n) return false;
  // Digits were gathered without the separator, so the exponent makes up for it: "12.50E3" gives
  // "1250" and 3 - 2 = 1, which Normalize turns into "125" with exponent 2. The saturated exp is
  // at most nine digits long and fits an int.
  d.exponent = static_cast<int>(exp) - fractionDigits;
  bool neg = d.negative;
  d.Normalize();
  d.negative = neg;
  out = std::move(d);
  return true;
}

DecimalNumber DecimalFromUInt64(uint64_t v) {
  DecimalNumber d;
  d.digits = std::to_string(v);
  d.Normalize();
  return d;
}

DecimalNumber DecimalFromInt64(int64_t v) {
  // Negating in unsigned arithmetic also works for the lowest int64_t, whose magnitude 2^63 has no
  // signed counterpart.
  DecimalNumber d = DecimalFromUInt64(v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v));
  d.negative = v < 0;
  return d;
}

bool DecimalFromDouble(double v, DecimalNumber& out) {
  if (!std::isfinite(v)) return false;
  // Rounding to 15 digits hides binary noise: 0.1 + 0.2 arrives here as "0.3". A negative zero is
  // written as "0" and loses its sign.
  return ParseDecimalText(FormatFloatGeneral(v, 15, 0, '.'), '.', out);
}

bool DecimalFromDoubleShortest(double v, DecimalNumber& out) {
  if (!std::isfinite(v)) return false;
  char buf[64];
  // Without a precision argument to_chars writes the shortest text that reads back to the same
  // double. It writes "-0e+00" for a negative zero, so the sign survives here.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return ParseDecimalText(std::string_view(buf, static_cast<size_t>(r.ptr - buf)), '.', out);
}

namespace {

// |value| as an unsigned 128-bit integer when it has at most 38 digits.
bool DigitsToU128(std::string_view digits, size_t zeros, unsigned __int128& out) {
  // 10^38 - 1 is below 2^128, so the loops below cannot overflow.
  if (digits.size() + zeros > 38) return false;
  unsigned __int128 v = 0;
  for (char c : digits) v = v * 10 + static_cast<unsigned>(c - '0');
  for (size_t k = 0; k < zeros; ++k) v *= 10;
  out = v;
  return true;
}

bool FitSigned(unsigned __int128 mag, bool negative, int64_t& out) {
  const unsigned __int128 limit = static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
  if (mag > limit) return false;
  // The negation is done unsigned so that a magnitude of 2^63 gives the lowest int64_t without
  // signed overflow.
  out = negative ? static_cast<int64_t>(0 - static_cast<uint64_t>(mag)) : static_cast<int64_t>(mag);
  return true;
}

}  // namespace

// Shifts the decimal point by places, then either appends zeros or cuts digits and rounds. For
// 12.345 and 2 places, "12345" with exponent -3 gives e = -1, so one digit is cut: 1234 and a
// dropped "5".
bool DecimalToScaledInt128(const DecimalNumber& d0, int places, __int128& out) {
  DecimalNumber d = d0;
  bool neg = d.negative;
  d.Normalize();
  if (d.digits.empty()) {
    out = 0;
    return true;
  }
  long e = static_cast<long>(d.exponent) + places;
  unsigned __int128 mag;
  if (e >= 0) {
    if (e > 38 || !DigitsToU128(d.digits, static_cast<size_t>(e), mag)) return false;
  } else {
    size_t cut = static_cast<size_t>(-e);
    std::string_view all(d.digits);
    if (cut > all.size()) {
      mag = 0;  // below 0.1: rounds to zero
    } else {
      std::string_view frac = all.substr(all.size() - cut);
      if (!DigitsToU128(all.substr(0, all.size() - cut), 0, mag)) return false;
      // Round half to even on the dropped digits.
      int first = frac[0] - '0';
      bool restNonZero = frac.substr(1).find_first_not_of('0') != std::string_view::npos;
      // A tie goes up only from an odd number: 12.345 at 2 places stays 1234, while 12.355 becomes
      // 1236. When all digits are cut, mag is 0 and even, so 0.5 gives 0 and 0.51 gives 1.
      if (first > 5 || (first == 5 && (restNonZero || (mag & 1)))) ++mag;
    }
  }
  // Staying within 2^126 keeps the signed cast and the negation below in range.
  if (mag > (static_cast<unsigned __int128>(1) << 126)) return false;
  out = neg ? -static_cast<__int128>(mag) : static_cast<__int128>(mag);
  return true;
}

bool DecimalToScaledInt64(const DecimalNumber& d, int places, int64_t& out) {
  __int128 v;
  if (!DecimalToScaledInt128(d, places, v) || v < INT64_MIN || v > INT64_MAX) return false;
  out = static_cast<int64_t>(v);
  return true;
}

bool DecimalTruncToInt64(const DecimalNumber& d0, int64_t& out) {
  DecimalNumber d = d0;
  bool neg = d.negative;
  d.Normalize();
  unsigned __int128 mag = 0;
  if (!d.digits.empty()) {
    if (d.exponent >= 0) {
      if (d.exponent > 38 || !DigitsToU128(d.digits, static_cast<size_t>(d.exponent), mag)) return false;
    } else {
      size_t cut = static_cast<size_t>(-static_cast<long>(d.exponent));
      // When the cut takes every digit the value is below one and mag stays 0. Otherwise 12.9,
      // "129" with exponent -1, keeps "12".
      if (cut < d.digits.size() && !DigitsToU128(std::string_view(d.digits).substr(0, d.digits.size() - cut), 0, mag))
        return false;
    }
  }
  return FitSigned(mag, neg && mag != 0, out);
}

double DecimalToDouble(const DecimalNumber& d) {
  if (d.IsZero()) return d.negative ? -0.0 : 0.0;
  std::string text = d.digits + "e" + std::to_string(d.exponent);
  double v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars leaves v unchanged in this case, so the result has to be chosen here.
  if (r.ec == std::errc::result_out_of_range) {
    // Either far too large or far too small: decide by the magnitude.
    long magnitude = static_cast<long>(d.digits.size()) + d.exponent;
    v = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return d.negative ? -v : v;
}

int DecimalCompare(const DecimalNumber& a0, const DecimalNumber& b0) {
  DecimalNumber a = a0, b = b0;
  bool an = a.negative, bn = b.negative;
  a.Normalize();
  b.Normalize();
  // Dropping the sign of a zero makes -0 and 0 compare equal.
  an = an && !a.digits.empty();
  bn = bn && !b.digits.empty();
  if (an != bn) return an ? -1 : 1;
  int sign = an ? -1 : 1;
  if (a.digits.empty() || b.digits.empty()) {
    if (a.digits.empty() && b.digits.empty()) return 0;
    return a.digits.empty() ? -sign : sign;
  }
  // Counts the places before the decimal point. With normalized digits the larger count is the
  // larger number: 99 has 2, 100 ("1" with exponent 2) has 3.
  long ma = static_cast<long>(a.digits.size()) + a.exponent, mb = static_cast<long>(b.digits.size()) + b.exponent;
  if (ma != mb) return ma < mb ? -sign : sign;
  size_t n = std::max(a.digits.size(), b.digits.size());
  for (size_t k = 0; k < n; ++k) {
    // The first digits now have the same weight, so the shorter string is read as if padded with
    // zeros: 1.2 against 1.25 compares '0' with '5'.
    char ca = k < a.digits.size() ? a.digits[k] : '0', cb = k < b.digits.size() ? b.digits[k] : '0';
    if (ca != cb) return ca < cb ? -sign : sign;
  }
  return 0;
}

std::string DecimalToPlainText(const DecimalNumber& d0, char sep) {
  DecimalNumber d = d0;
  bool neg = d.negative;
  d.Normalize();
  if (d.digits.empty()) return "0";
  std::string out = neg ? "-" : "";
  if (d.exponent >= 0) {
    out += d.digits;
    out.append(static_cast<size_t>(d.exponent), '0');
    return out;
  }
  size_t fracLen = static_cast<size_t>(-static_cast<long>(d.exponent));
  // The digits do not reach the decimal point, so zeros fill the gap: "5" with exponent -2 gives
  // "0.05".
  if (fracLen >= d.digits.size()) {
    out += '0';
    out += sep;
    out.append(fracLen - d.digits.size(), '0');
    out += d.digits;
  } else {
    out += d.digits.substr(0, d.digits.size() - fracLen);
    out += sep;
    out += d.digits.substr(d.digits.size() - fracLen);
  }
  return out;
}

}  // namespace qr
