// qr::Format: the platform's Format, which every engine message goes through.
//
// Directives: "%" [index ":"] ["-"] [width] ["." precision] type, with "*" for
// width or precision taken from the arguments, and types d u x e f g n m p s
// ("%%" is a percent sign).  Integers print with %d %u %x (hex digits upper
// case; a negative 32-bit value prints as its 32-bit two's complement), floats
// with %e %f %g %n %m, texts and characters with %s.  A directive that does not
// match its argument raises EConvertError with the platform's texts, so a wrong
// message format is caught the first time it runs.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace qr {

// The platform's format settings: separators, date/time and currency forms
// of a locale.  qrGetFormatSettings(LCID) fills one from the locale table;
// the defaults are those of LCID 0x0409, so nothing depends on the machine.
struct TFormatSettings {
  char DecimalSeparator = '.';
  char ThousandSeparator = ',';
  char DateSeparator = '/';
  char TimeSeparator = ':';
  char ListSeparator = ',';
  std::string ShortDateFormat = "M/d/yyyy";
  std::string LongDateFormat = "dddd, MMMM d, yyyy";
  std::string ShortTimeFormat = "h:mm AMPM";
  std::string LongTimeFormat = "h:mm:ss AMPM";
  std::string TimeAMString = "AM";
  std::string TimePMString = "PM";
  std::string CurrencyString = "$";
  uint8_t CurrencyFormat = 0;  // 0 "$1", 1 "1$", 2 "$ 1", 3 "1 $"
  uint8_t NegCurrFormat = 0;   // 0 "($1)" ... as the platform numbers them
  uint8_t CurrencyDecimals = 2;
  uint16_t TwoDigitYearCenturyWindow = 50;
  std::string ShortMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::string LongMonthNames[12] = {"January", "February", "March",     "April",   "May",      "June",
                                    "July",    "August",   "September", "October", "November", "December"};
  std::string ShortDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  std::string LongDayNames[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
};

// The settings of LCID 0x0409 (the engine's default locale).
const TFormatSettings& qrDefaultFormatSettings();

struct FormatArg {
  enum class Kind { Int32, Int64, UInt64, Float, Text, Pointer };
  Kind kind;
  int64_t i = 0;
  double d = 0;
  std::string s;
  const void* p = nullptr;

  FormatArg(int v) : kind(Kind::Int32), i(v) {}
  FormatArg(unsigned v) : kind(Kind::Int64), i(v) {}
  FormatArg(long v) : kind(Kind::Int64), i(v) {}
  FormatArg(long long v) : kind(Kind::Int64), i(v) {}
  FormatArg(unsigned long v) : kind(Kind::UInt64), i(static_cast<int64_t>(v)) {}
  FormatArg(unsigned long long v) : kind(Kind::UInt64), i(static_cast<int64_t>(v)) {}
  FormatArg(double v) : kind(Kind::Float), d(v) {}
  FormatArg(char c) : kind(Kind::Text), s(1, c) {}
  FormatArg(const char* v) : kind(Kind::Text), s(v ? v : "") {}
  FormatArg(std::string v) : kind(Kind::Text), s(std::move(v)) {}
  FormatArg(std::string_view v) : kind(Kind::Text), s(v) {}
  FormatArg(const void* v) : kind(Kind::Pointer), p(v) {}
};

using FormatArgs = std::vector<FormatArg>;

std::string Format(std::string_view fmt, const FormatArgs& args);
inline std::string Format(std::string_view fmt, std::initializer_list<FormatArg> args) {
  return Format(fmt, FormatArgs(args));
}

// The platform's float-to-text forms used by Format and by value conversions,
// with '.' as the decimal separator unless another is given.
std::string FormatFloatFixed(double v, int decimals, char decimalSep = '.', char thousandSep = 0);
std::string FormatFloatGeneral(double v, int precision = 15, int minExpDigits = 0, char decimalSep = '.');
std::string FormatFloatExponent(double v, int precision = 15, int minExpDigits = 3, char decimalSep = '.');

}  // namespace qr
