// Interval literals in date-time arithmetic: reading the amounts from the
// literal's text, and moving a date-time by them.
//
// Invariants:
//  1. The text is read once, on first use; a bad text raises every time it
//     is used and never leaves half-read amounts behind.
//  2. Month steps keep the day of month and the time of day, falling back
//     to the last day of a shorter month.
#include "foundation/datetime.h"
#include "foundation/platform_exceptions.h"
#include "sql/tree/sql_literals.h"
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

namespace qr {

namespace {

// The numbers are used in two ways. Parse combines them as StartField * 10 + EndField, so YEAR TO
// MONTH is 12, DAY TO SECOND is 36 and DAY alone is 30, which needs each value to stay below 10.
// Their order matters too: StartField <= kMonth separates the month-based intervals from the
// time-based ones.
enum : uint8_t { kNoField = 0, kYear = 1, kMonth = 2, kDay = 3, kHour = 4, kMinute = 5, kSecond = 6 };

// The decimal value of the digits in text; other characters are skipped.
int32_t IntervalDigits(std::string_view text) {
  // The limit stops the sum before it leaves int32_t: a digit is added while v is below 100000000,
  // so the largest result is 999999999. Text without digits gives 0.
  int64_t v = 0;
  for (char c : text)
    if (c >= '0' && c <= '9' && v < 100000000) v = v * 10 + (c - '0');
  return int32_t(v);
}

[[noreturn]] void IntervalSeparatorExpected(const char* separator) {
  TqrSqlNode::RaiseStatementError(std::string("Syntax error in interval literal: \"") + separator + "\" expected");
}

// Splits text at the first separator into head and rest.
void IntervalSplit(std::string_view& text, char separator, std::string_view& head) {
  size_t at = text.find(separator);
  if (at == std::string_view::npos) {
    // Builds a one-character, zero-terminated string for the message.
    char s[2] = {separator, 0};
    IntervalSeparatorExpected(s);
  }
  // Both views keep pointing into the caller's buffer, which must outlive them. Splitting "3
  // 04:05" at the blank leaves "3" in head and "04:05" in text, ready for the next split.
  head = text.substr(0, at);
  text = text.substr(at + 1);
}

double IncMonths(double dateTime, int64_t months) {
  int y = 0, m = 0, d = 0;
  DecodeDate(dateTime, y, m, d);
  // Counting in months makes the carry between years plain division. From 31 January 2023, one
  // month more gives 2023 * 12 + 0 + 1 = 24277, which is year 2023 and month 2; the day then drops
  // from 31 to 28.
  int64_t total = int64_t(y) * 12 + (m - 1) + months;
  // Integer division in C++ rounds toward zero, so a negative total is rounded down by hand. A
  // total of -1 gives year -1 and month 12, which keeps the month within 1 to 12.
  int64_t ny = total >= 0 ? total / 12 : -((-total + 11) / 12);
  int nm = int(total - ny * 12) + 1;
  // Must precede DaysInMonth and EncodeDate, which would otherwise receive a year outside the
  // calendar, narrowed to int.
  if (ny < 1 || ny > 9999) throw EConvertError("Invalid argument to date encode");
  int nd = std::min(d, DaysInMonth(int(ny), nm));
  double time = std::fabs(dateTime - std::trunc(dateTime));
  double date = EncodeDate(int(ny), nm, nd);
  // The time of day is a fraction measured away from zero: in -1.25 the day is -1 and the time is
  // 0.25, or 06:00. For a date before day zero it is therefore subtracted.
  return date >= 0 ? date + time : date - time;
}

}  // namespace

double qrSqlAddTimeToDateTime(double dateTime, int32_t hours, int32_t minutes, int32_t seconds) {
  int h = 0, mi = 0, s = 0, ms = 0;
  DecodeTime(dateTime, h, mi, s, ms);
  // The remainder lies between -59 and 59 and the clock's seconds between 0 and 59, so one
  // correction by 60 is enough here. Whole minutes contained in the seconds join the minutes
  // below.
  int64_t sec = int64_t(s) + seconds % 60, carry = 0;
  if (sec < 0) {
    sec += 60;
    carry = -1;
  } else if (sec >= 60) {
    sec -= 60;
    carry = 1;
  }
  int64_t min = int64_t(mi) + seconds / 60 + carry + minutes % 60;
  carry = 0;
  if (min < 0) {
    min += 60;
    carry = -1;
  } else if (min >= 60) {
    min -= 60;
    carry = 1;
  }
  int64_t hour = int64_t(h) + minutes / 60 + carry + hours % 24;
  // Whole days are taken out of the hours first, then adjusted by one when the clock crosses
  // midnight. At 02:00 with hours of -30, hour becomes 2 - 6 = -4, so 20:00, and days becomes -1 -
  // 1 = -2. At 23:59:30 with 45 seconds, the carries run through to 00:00:15 and one day more.
  int64_t days = hours / 24;
  if (hour < 0) {
    hour += 24;
    days -= 1;
  } else if (hour > 23) {
    hour -= 24;
    days += 1;
  }
  if (sec < 0 || sec > 59 || min < 0 || min > 59 || hour < 0 || hour > 23)
    throw EConvertError("Invalid argument to time encode");
  // Milliseconds pass through unchanged, as the amounts have no finer unit than the second.
  return std::trunc(dateTime) + EncodeTime(int(hour), int(min), int(sec), ms) + double(days);
}

void TqrSqlIntervalLiteral::GetValue(TqrSqlContext*, Variant& value) { value = Variant(std::u16string()); }

void TqrSqlIntervalLiteral::Parse() {
  if (parsed_) return;
  std::string written = GetText();
  // The view, and each piece split from it, points into written, which therefore has to live until
  // the end of the method.
  std::string_view text = written;
  if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') text = text.substr(1, text.size() - 2);
  for (char c : text)
    if (c != ' ' && c != '-' && c != ':' && !(c >= '0' && c <= '9'))
      throw Exception("Invalid character in interval literal" + Token().PositionText() + ":" + std::string(1, c));
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  // The amounts are gathered in locals and copied to the members after the switch, so an exception
  // on the way leaves parsed_ false and the members untouched, and the next use parses and raises
  // again.
  int32_t years = 0, months = 0, days = 0, hours = 0, minutes = 0, seconds = 0;
  std::string_view head;
  // The compound forms peel off their largest field and fall through to the next smaller form. For
  // DAY TO SECOND and "3 04:05:06", days is 3, then hours 4, then minutes 5 and seconds 6; an
  // earlier EndField leaves the chain by break.
  switch (StartField * 10 + EndField) {
    case kYear * 10: years = IntervalDigits(text); break;
    case kYear * 10 + kMonth:
      IntervalSplit(text, '-', head);
      years = IntervalDigits(head);
      months = IntervalDigits(text);
      break;
    case kMonth * 10: months = IntervalDigits(text); break;
    case kDay * 10: days = IntervalDigits(text); break;
    case kDay * 10 + kHour:
    case kDay * 10 + kMinute:
    case kDay * 10 + kSecond:
      IntervalSplit(text, ' ', head);
      days = IntervalDigits(head);
      if (EndField == kHour) {
        hours = IntervalDigits(text);
        break;
      }
      [[fallthrough]];
    case kHour * 10 + kMinute:
    case kHour * 10 + kSecond:
      IntervalSplit(text, ':', head);
      hours = IntervalDigits(head);
      if (EndField == kMinute) {
        minutes = IntervalDigits(text);
        break;
      }
      [[fallthrough]];
    case kMinute * 10 + kSecond:
      IntervalSplit(text, ':', head);
      minutes = IntervalDigits(head);
      seconds = IntervalDigits(text);
      break;
    case kHour * 10: hours = IntervalDigits(text); break;
    case kMinute * 10: minutes = IntervalDigits(text); break;
    case kSecond * 10: seconds = IntervalDigits(text); break;
    default: RaiseStatementError("Syntax error in interval literal");
  }
  years_ = years;
  // One member serves both units, as no accepted form has months and minutes together. Shift
  // applies the same test on StartField when reading it back.
  monthsOrMinutes_ = StartField <= kMonth ? months : minutes;
  days_ = days;
  hours_ = hours;
  seconds_ = seconds;
  parsed_ = true;
}

double TqrSqlIntervalLiteral::Shift(double dateTime, int sign) {
  Parse();
  // A negative literal turns the direction round, so subtracting it moves the date-time forward.
  if (Negative) sign = -sign;
  int32_t minutes = StartField <= kMonth ? 0 : monthsOrMinutes_;
  switch (StartField) {
    // Widened to 64 bits before the multiplication, since up to 999999999 years times 12 does not
    // fit int32_t.
    case kYear: return IncMonths(dateTime, sign * (int64_t(years_) * 12 + (EndField == kMonth ? monthsOrMinutes_ : 0)));
    case kMonth: return IncMonths(dateTime, sign * int64_t(monthsOrMinutes_));
    case kDay:
      // Days are added separately as whole units, because qrSqlAddTimeToDateTime takes nothing
      // larger than hours.
      return qrSqlAddTimeToDateTime(dateTime, sign * hours_, sign * minutes, sign * seconds_) + sign * days_;
    default: return qrSqlAddTimeToDateTime(dateTime, sign * hours_, sign * minutes, sign * seconds_);
  }
}

double TqrSqlIntervalLiteral::AddToDateTime(double dateTime) { return Shift(dateTime, 1); }
double TqrSqlIntervalLiteral::SubtractFromDateTime(double dateTime) { return Shift(dateTime, -1); }

}  // namespace qr
