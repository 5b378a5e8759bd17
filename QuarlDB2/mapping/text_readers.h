// The readers that turn a field's text into a number, a Boolean, a date or a
// time when a text field is mapped onto a scalar field.
//
// Each reader sees the whole text and either accepts all of it or fails;
// a failing number reader still answers the partial value formed by the
// characters before the one it rejected, which best-fit conversions store.
// Readers never look at the machine's locale: the decimal point is always
// ".", dates and times follow the format settings they are given.
#pragma once

#include "foundation/format.h"
#include <cstdint>
#include <string_view>

namespace qr {

struct TqrIntegerText {
  bool Ok = false;
  // The value; when the reader failed, the partial value, or the value
  // saturated to +-2^63 when the digits went beyond what the reader holds.
  int64_t Value = 0;
};

// Optional leading blanks, an optional sign, decimal digits or a hex prefix
// ("$", "x", "X", "0x", "0X") and hex digits, nothing after.  bits is 32 or
// 64: a decimal value outside the signed range of that width fails, a hex
// value is a bit pattern of that width ('$FFFFFFFF' is -1 at 32 bits) and
// fails when it needs more bits.  The sign applies to hex values too.
TqrIntegerText qrReadIntegerText(std::string_view text, int bits);

// The floating-point grammar: optional leading blanks, an optional sign,
// digits with at most one ".", an optional exponent; nothing after.  A point
// alone reads as 0.
struct TqrDecimalText {
  bool Ok = false;
  bool Negative = false;
  // Significant digits (no leading zeros) and the power of ten of the last.
  std::string_view Digits;
  int64_t Exponent = 0;
};
// Digits points into scratch, which must hold text.size() bytes; on failure
// the fields describe the partial number.
TqrDecimalText qrReadDecimalText(std::string_view text, char* scratch);

// The nearest value of T (float, double, long double), ties to even.
// overflow is set when the magnitude is beyond T's largest finite value;
// the answer is then that largest value with the number's sign.
template <class T>
T qrDecimalTextTo(const TqrDecimalText& number, bool& overflow);

// value x 10000 rounded to an integer, ties to even; false when that is
// outside +-9223372036854775807 (out holds the limit with the number's sign).
bool qrDecimalTextToCurrency(const TqrDecimalText& number, int64_t& out);

// "1", "Y", "Yes", "T", "True" and "0", "N", "No", "F", "False", whole text,
// ASCII case ignored, no blanks trimmed.
enum class TqrBooleanText { True, False, Neither };
TqrBooleanText qrReadBooleanText(std::string_view text);

// The date, time and date-time readers over the format settings; the whole
// text must be read.  Date: day number (1 = 0001-01-01); time: milliseconds
// of the day; date-time: day number x 86400000 + milliseconds.
bool qrReadDateText(std::string_view text, const TFormatSettings& fs, int32_t& day);
bool qrReadTimeText(std::string_view text, const TFormatSettings& fs, int32_t& msecs);
bool qrReadDateTimeText(std::string_view text, const TFormatSettings& fs, double& value);

}  // namespace qr
