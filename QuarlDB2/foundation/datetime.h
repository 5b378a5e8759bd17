// TDateTime: the platform's date-time value, and its conversions.
//
// A TDateTime is a double of days since 1899-12-30 00:00.  The integral part
// is the day, the absolute value of the fraction the time of day, so for
// dates before 1899-12-30 the time is subtracted: -1.25 is 1899-12-29 06:00.
// A TTimeStamp counts days from 1 for 0001-01-01 and milliseconds of the day;
// the stored date, time and date-time field forms are built on it.
// Text is read and written with a TFormatSettings, never the machine's locale.
// Valid dates run from 0001-01-01 to 9999-12-31; conversions outside that
// range fail instead of overflowing.
#pragma once

#include "foundation/format.h"
#include <cstdint>
#include <string>
#include <string_view>

namespace qr {

using TDateTime = double;

struct TTimeStamp {
  int32_t Time = 0;  // milliseconds since midnight
  int32_t Date = 0;  // days, 1 = 0001-01-01
};

constexpr int32_t qrDateDelta = 693594;  // TTimeStamp.Date of 1899-12-30 (TDateTime 0)
constexpr int32_t qrMSecsPerDay = 86400000;
constexpr int32_t qrMaxTimeStampDate = 3652059;  // 9999-12-31

bool IsLeapYear(int year);
int DaysInMonth(int year, int month);

// Raise EConvertError "Invalid argument to date encode" / "... time encode".
bool TryEncodeDate(int year, int month, int day, TDateTime& out);
TDateTime EncodeDate(int year, int month, int day);
bool TryEncodeTime(int hour, int min, int sec, int msec, TDateTime& out);
TDateTime EncodeTime(int hour, int min, int sec, int msec);
// A date and a time of day joined by the rule for negative values.
TDateTime qrComposeDateTime(TDateTime date, TDateTime time);

// Raise EConvertError "Invalid argument to date encode" outside the valid range.
void DecodeDate(TDateTime value, int& year, int& month, int& day);
void DecodeTime(TDateTime value, int& hour, int& min, int& sec, int& msec);
// 1 = Sunday .. 7 = Saturday.
int DayOfWeek(TDateTime value);

// The time of day is rounded to the millisecond.
bool TryDateTimeToTimeStamp(TDateTime value, TTimeStamp& out);
TTimeStamp DateTimeToTimeStamp(TDateTime value);  // raises as DecodeDate
TDateTime TimeStampToDateTime(TTimeStamp ts);
double TimeStampToMSecs(TTimeStamp ts);
// From milliseconds since 0001-01-01 00:00 (day number x 86400000 + ms of the
// day, day numbers as in TTimeStamp); false when outside the valid range.
bool TryMSecsToDateTime(double msecs, TDateTime& out);

// The platform's date and time texts: dates in the order of ShortDateFormat
// with DateSeparator (two-digit years through TwoDigitYearCenturyWindow, a
// missing year is the current one), times "h[:m[:s[.z]]]" with
// TimeSeparator and an optional AM/PM marker.
bool TryStrToDate(std::string_view text, TDateTime& out, const TFormatSettings& fs = qrDefaultFormatSettings());
bool TryStrToTime(std::string_view text, TDateTime& out, const TFormatSettings& fs = qrDefaultFormatSettings());
bool TryStrToDateTime(std::string_view text, TDateTime& out, const TFormatSettings& fs = qrDefaultFormatSettings());
// EConvertError "'%s' is not a valid date" / "... time" / "... date and time".
TDateTime StrToDate(std::string_view text, const TFormatSettings& fs = qrDefaultFormatSettings());
TDateTime StrToTime(std::string_view text, const TFormatSettings& fs = qrDefaultFormatSettings());
TDateTime StrToDateTime(std::string_view text, const TFormatSettings& fs = qrDefaultFormatSettings());

// The platform's date-time format letters (c d dd ddd dddd ddddd dddddd m mm
// mmm mmmm yy yyyy h hh n nn s ss z zzz t tt am/pm a/p ampm / : and quoted
// literals; m after h means minutes).
std::string FormatDateTime(std::string_view format, TDateTime value,
                           const TFormatSettings& fs = qrDefaultFormatSettings());
// Format "c": the short date, and the long time unless it is midnight.
std::string DateTimeToStr(TDateTime value, const TFormatSettings& fs = qrDefaultFormatSettings());

}  // namespace qr
