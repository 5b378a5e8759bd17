// Numbers and their text: the Currency type and the platform's conversions
// between integers, floating point, currency, Booleans and text.
//
// Text is read and written with a TFormatSettings (decimal separator); the
// defaults are those of LCID 0x0409, never the machine's locale.  Currency is
// a signed 64-bit count of 1/10000 units, converted exactly: text and
// decimals never pass through binary floating point on their way to it.
// Failed conversions raise EConvertError with the platform's texts.
#pragma once

#include "foundation/format.h"
#include <cstdint>
#include <string>
#include <string_view>

namespace qr {

// value x 10000 in a signed 64-bit integer.
struct Currency {
  int64_t Value = 0;

  static constexpr Currency FromUnits(int64_t units) { return Currency{units}; }
  friend constexpr bool operator==(Currency a, Currency b) { return a.Value == b.Value; }
};

constexpr int64_t qrCurrencyScale = 10000;

// Rounds to the nearest 1/10000 (ties to even); false for NaN, infinities and
// values outside the currency range.
bool qrTryDoubleToCurrency(double value, Currency& out);
// The nearest double to the currency value.
double qrCurrencyToDouble(Currency value);

// "[blanks][+|-]digits" or hexadecimal "$1F" / "0x1F"; leading blanks only.
bool TryStrToInt64(std::string_view text, int64_t& out);
// Raises EConvertError "'%s' is not a valid integer value".
int64_t StrToInt64(std::string_view text);

// "[blanks][+|-]digits[sep digits][E[+|-]digits][blanks]", sep the settings'
// decimal separator; the result must be finite.
bool TryStrToFloat(std::string_view text, double& out, const TFormatSettings& fs = qrDefaultFormatSettings());
// Raises EConvertError "'%s' is not a valid floating point value".
double StrToFloat(std::string_view text, const TFormatSettings& fs = qrDefaultFormatSettings());

// The float syntax, read exactly and rounded to 1/10000 (ties to even);
// false also when the value is outside the currency range.
bool TryStrToCurr(std::string_view text, Currency& out, const TFormatSettings& fs = qrDefaultFormatSettings());
// Raises EConvertError "'%s' is not a valid floating point value".
Currency StrToCurr(std::string_view text, const TFormatSettings& fs = qrDefaultFormatSettings());

// "True"/"False" without regard to case, or a number (not 0 is True).
bool TryStrToBool(std::string_view text, bool& out, const TFormatSettings& fs = qrDefaultFormatSettings());
// "True" / "False".
std::string BoolToStr(bool value);

// General form, 15 significant digits ("1.5", "1E20", "-0.001").
std::string FloatToStr(double value, const TFormatSettings& fs = qrDefaultFormatSettings());
// General form with the 7 significant digits of a single.
std::string SingleToStr(float value, const TFormatSettings& fs = qrDefaultFormatSettings());
// The exact value with at most 4 decimals, trailing zeros removed ("1.5", "-3").
std::string CurrToStr(Currency value, const TFormatSettings& fs = qrDefaultFormatSettings());

}  // namespace qr
