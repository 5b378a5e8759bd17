// Text readers of the text-to-scalar converters.
#include "mapping/text_readers.h"
#include "foundation/datetime.h"
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace qr {

namespace {

// Plain ASCII test: unlike std::isdigit it depends on no locale and takes negative char values, so
// bytes above 127 in field text simply fail it.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Answers -1 for a character that is no hex digit; the integer reader takes a negative value as
// the end of the number.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Folds only A to Z and leaves other bytes alone, so the machine's locale cannot change which
// words match.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameWord(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (size_t i = 0; i < text.size(); ++i)
    if (Lower(text[i]) != Lower(word[i])) return false;
  return true;
}

// Ceiling for collecting digits. A 64-bit value lies below it, so a magnitude of kSaturated + 1
// fails every limit test, and multiplying that by 16 still fits in 128 bits.
constexpr unsigned __int128 kSaturated = static_cast<unsigned __int128>(1) << 64;

// A negative magnitude of exactly 2^63 takes the saturating branch and is still exact, since it is
// INT64_MIN; the positive one becomes INT64_MAX.
int64_t Signed(bool negative, unsigned __int128 magnitude) {
  // Saturates at +-2^63 so that callers clamp in the right direction.
  constexpr unsigned __int128 top = static_cast<unsigned __int128>(1) << 63;
  if (magnitude >= top) return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  const int64_t v = static_cast<int64_t>(magnitude);
  return negative ? -v : v;
}

}  // namespace

// Collects digits up to the first character that does not fit, then judges: "12a" answers 12 with
// Ok false, so best fit can store the 12.
TqrIntegerText qrReadIntegerText(std::string_view text, int bits) {
  TqrIntegerText r;
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  bool hex = false;
  if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
    hex = true;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  unsigned __int128 magnitude = 0;
  size_t digits = 0;
  for (; i < text.size(); ++i, ++digits) {
    const int d = hex ? HexValue(text[i]) : (IsDigit(text[i]) ? text[i] - '0' : -1);
    if (d < 0) break;
    magnitude = magnitude * (hex ? 16 : 10) + static_cast<unsigned>(d);
    // Once past the ceiling the magnitude stays there, however many digits follow; the loop goes
    // on only to find where the digits end.
    if (magnitude > kSaturated) magnitude = kSaturated + 1;
  }
  // A sign or prefix without digits, such as "$", is not complete and leaves the value 0.
  const bool complete = digits > 0 && i == text.size();
  if (hex) {
    const unsigned __int128 limit = bits == 32 ? 0xFFFFFFFFull : ~uint64_t{0};
    if (magnitude > limit) {
      r.Value = Signed(negative, magnitude);
      return r;
    }
    // The digits are a bit pattern: at 32 bits "$80000000" goes through int32_t and reads as
    // -2147483648, while at 64 bits it is 2147483648.
    int64_t pattern = bits == 32 ? static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(magnitude)))
                                 : static_cast<int64_t>(static_cast<uint64_t>(magnitude));
    // -(INT64_MIN) stays INT64_MIN, as the 64-bit pattern negates.
    r.Value = negative ? static_cast<int64_t>(uint64_t{0} - static_cast<uint64_t>(pattern)) : pattern;
    r.Ok = complete;
    return r;
  }
  r.Value = Signed(negative, magnitude);
  // The negative side reaches one further: at 32 bits "-2147483648" is accepted and "2147483648"
  // fails, with Value still 2147483648 for the caller to clamp.
  const unsigned __int128 limit =
      (static_cast<unsigned __int128>(1) << (bits - 1)) - (negative ? 0 : 1);
  r.Ok = complete && magnitude <= limit;
  return r;
}

// Reduces the text to digits and a power of ten without rounding. "0012.50e1" collects "1250" with
// two digits behind the point, so the exponent is -2 + 1 = -1; dropping the last zero gives "125"
// with exponent 0.
TqrDecimalText qrReadDecimalText(std::string_view text, char* scratch) {
  TqrDecimalText r;
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) r.Negative = text[i++] == '-';
  size_t n = 0;            // significant digits kept in scratch
  int64_t afterPoint = 0;  // mantissa digits behind the point
  bool point = false, anyDigit = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (IsDigit(c)) {
      anyDigit = true;
      // Zeros behind the point count even when they are not kept: "0.05" keeps "5" and gets
      // exponent -2.
      if (point) ++afterPoint;
      if (n > 0 || c != '0') scratch[n++] = c;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  auto finish = [&](int64_t exponent) {
    // Trailing zeros only move the exponent.
    while (n > 0 && scratch[n - 1] == '0') --n, ++exponent;
    r.Digits = std::string_view(scratch, n);
    r.Exponent = n == 0 ? 0 : exponent;
  };
  if (!anyDigit && !point) {
    finish(0);
    return r;
  }
  int64_t exponent = -afterPoint;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    size_t j = i + 1;
    bool negativeExp = false;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) negativeExp = text[j++] == '-';
    int64_t e = 0;
    size_t expDigits = 0;
    // The exponent stops growing at 10^9, so it cannot overflow, but the remaining digits are
    // still consumed and the text can be accepted.
    for (; j < text.size() && IsDigit(text[j]); ++j, ++expDigits)
      if (e < 1'000'000'000) e = e * 10 + (text[j] - '0');
    // An "e" without digits fails the text, yet the mantissa before it stays as the partial value:
    // "12e" answers 12.
    if (expDigits == 0) {
      finish(exponent);
      return r;
    }
    exponent += negativeExp ? -e : e;
    i = j;
  }
  finish(exponent);
  r.Ok = i == text.size();
  return r;
}

template <class T>
T qrDecimalTextTo(const TqrDecimalText& number, bool& overflow) {
  overflow = false;
  if (number.Digits.empty()) return number.Negative ? -T(0) : T(0);
  // Far beyond every range: answer without building a huge text.
  const int64_t magnitude = static_cast<int64_t>(number.Digits.size()) + number.Exponent;
  T v = 0;
  if (magnitude > 6000) {
    overflow = true;
    v = std::numeric_limits<T>::max();
  } else if (magnitude < -6000) {
    v = 0;
  } else {
    std::string s(number.Digits);
    s += 'e';
    s += std::to_string(number.Exponent);
    auto res = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars reports too large and too small with the same code and leaves v alone; the sign
    // of the magnitude tells which it was.
    if (res.ec == std::errc::result_out_of_range) {
      overflow = magnitude > 0;
      v = overflow ? std::numeric_limits<T>::max() : T(0);
    } else if (std::isinf(v)) {
      overflow = true;
      v = std::numeric_limits<T>::max();
    }
  }
  return number.Negative ? -v : v;
}

// The template's body is only in this file, so the three types callers may use are instantiated
// here.
template float qrDecimalTextTo<float>(const TqrDecimalText&, bool&);
template double qrDecimalTextTo<double>(const TqrDecimalText&, bool&);
template long double qrDecimalTextTo<long double>(const TqrDecimalText&, bool&);

// Works in integers, so no binary rounding creeps in. "12.34567" has digits 1234567 and exponent
// -5: shift is -1, six digits are kept as 123456, and the dropped 7 rounds up to 123457.
bool qrDecimalTextToCurrency(const TqrDecimalText& number, int64_t& out) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const std::string_view d = number.Digits;
  const int64_t shift = number.Exponent + 4;  // power of ten of the last digit, scaled
  unsigned __int128 whole = 0;
  bool overflow = false;
  int64_t keep = static_cast<int64_t>(d.size()) + (shift < 0 ? shift : 0);
  if (keep < 0) keep = 0;
  for (int64_t i = 0; i < keep && !overflow; ++i) {
    whole = whole * 10 + static_cast<unsigned>(d[static_cast<size_t>(i)] - '0');
    overflow = whole > static_cast<unsigned __int128>(kMax);
  }
  // The first significant digit is not zero, so even a huge exponent ends this loop by overflow
  // after a few rounds.
  for (int64_t i = 0; i < shift && !overflow && !d.empty(); ++i) {
    whole *= 10;
    overflow = whole > static_cast<unsigned __int128>(kMax);
  }
  if (!overflow && shift < 0 && keep < static_cast<int64_t>(d.size())) {
    // Ties to even on the first dropped digit and whether any other is set.
    const size_t first = static_cast<size_t>(keep);
    // When the number starts below the first dropped place, that place holds an unwritten zero:
    // "0.000005" rounds to 0, although its only digit is 5.
    const bool firstDroppedIsLead = static_cast<int64_t>(d.size()) + shift >= 0;
    const char lead = firstDroppedIsLead ? d[first] : '0';
    bool rest = false;
    for (size_t i = firstDroppedIsLead ? first + 1 : first; i < d.size(); ++i) rest = rest || d[i] != '0';
    // An exact half goes to the even neighbour: "0.00015" is 1.5 units and becomes 2, "0.00005" is
    // 0.5 and becomes 0.
    if (lead > '5' || (lead == '5' && (rest || (whole & 1)))) ++whole;
    overflow = whole > static_cast<unsigned __int128>(kMax);
  }
  if (overflow) {
    out = number.Negative ? -kMax : kMax;
    return false;
  }
  out = number.Negative ? -static_cast<int64_t>(whole) : static_cast<int64_t>(whole);
  return true;
}

TqrBooleanText qrReadBooleanText(std::string_view text) {
  for (std::string_view w : {"1", "Y", "Yes", "T", "True"})
    if (SameWord(text, w)) return TqrBooleanText::True;
  for (std::string_view w : {"0", "N", "No", "F", "False"})
    if (SameWord(text, w)) return TqrBooleanText::False;
  return TqrBooleanText::Neither;
}

bool qrReadDateText(std::string_view text, const TFormatSettings& fs, int32_t& day) {
  TDateTime dt = 0;
  TTimeStamp ts;
  if (!TryStrToDate(text, dt, fs) || !TryDateTimeToTimeStamp(dt, ts)) return false;
  day = ts.Date;
  return true;
}

bool qrReadTimeText(std::string_view text, const TFormatSettings& fs, int32_t& msecs) {
  TDateTime dt = 0;
  // Written as a negated comparison so that a NaN is refused as well.
  if (!TryStrToTime(text, dt, fs) || !(dt >= 0)) return false;
  const double ms = std::nearbyint(dt * qrMSecsPerDay);
  // A time that rounds up to a full day is refused, since it would no longer be a millisecond of
  // that day.
  if (!(ms >= 0 && ms < qrMSecsPerDay)) return false;
  msecs = static_cast<int32_t>(ms);
  return true;
}

bool qrReadDateTimeText(std::string_view text, const TFormatSettings& fs, double& value) {
  TDateTime dt = 0;
  TTimeStamp ts;
  if (!TryStrToDateTime(text, dt, fs) || !TryDateTimeToTimeStamp(dt, ts)) return false;
  value = static_cast<double>(ts.Date) * qrMSecsPerDay + ts.Time;
  return true;
}

}  // namespace qr
