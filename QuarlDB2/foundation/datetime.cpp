/*
 * Converts between calendar dates, clock times, text and TDateTime, a count of days whose fraction
 * is the time of day. Parsing runs a Scanner through ScanDate and ScanTime, which check ranges in
 * TryEncodeDate and TryEncodeTime. Decoding goes through DateTimeToTimeStamp, which rounds to
 * whole milliseconds before splitting day from time, so date and time parts of one value agree.
 * Formatting walks the format letters in AppendFormat, which calls itself for the locale's own
 * formats and shares one DateParts cache. The Try functions answer false on bad input, while their
 * counterparts raise EConvertError.
 */
#include "foundation/datetime.h"
#include "foundation/platform_exceptions.h"
#include <chrono>
#include <cmath>
#include <cstdio>

namespace qr {
namespace {

// Indexed by the result of IsLeapYear: row 0 is a common year, row 1 a leap year.
constexpr int kMonthDays[2][12] = {{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
                                   {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31}};

// Shared by EncodeDate and DateTimeToTimeStamp, so decoding or formatting an out-of-range value
// raises this text as well.
[[noreturn]] void DateEncodeError() { throw EConvertError("Invalid argument to date encode"); }

// Days from 0001-01-01 (= 1) of a valid date.
int32_t DaysOf(int y, int m, int d) {
  int day = d;
  for (int k = 0; k < m - 1; ++k) day += kMonthDays[IsLeapYear(y)][k];
  int i = y - 1;
  // Whole years before y, plus their leap days. For 2024-03-01, i is 2023: 738395 + 505 - 20 + 5 +
  // 61 = 738946.
  return i * 365 + i / 4 - i / 100 + i / 400 + day;
}

// Inverse of DaysOf: peels off 400-, 100-, 4- and 1-year blocks, then months. Needs t >= 1, which
// DateTimeToTimeStamp guarantees.
void DaysToDate(int32_t t, int& year, int& month, int& day) {
  constexpr int d1 = 365, d4 = d1 * 4 + 1, d100 = d4 * 25 - 1, d400 = d100 * 4 + 1;
  t -= 1;
  int y = 1;
  y += t / d400 * 400;
  t %= d400;
  int i = t / d100, d = t % d100;
  // The last day of a 400-year block divides out as a fifth century, since the fourth is one day
  // longer. For 0400-12-31, d is 0 and i is 4, so it becomes century 3, day 36524.
  if (i == 4) {
    --i;
    d += d100;
  }
  y += i * 100;
  i = d / d4;
  d %= d4;
  y += i * 4;
  i = d / d1;
  d %= d1;
  // The same correction for December 31 of a leap year: day 1460 of a 4-year block gives i = 4 and
  // becomes year 3, day 365.
  if (i == 4) {
    --i;
    d += d1;
  }
  y += i;
  const int* md = kMonthDays[IsLeapYear(y)];
  int m = 0;
  while (d >= md[m]) d -= md[m++];
  year = y;
  month = m + 1;
  day = d + 1;
}

// The year is that of the UTC clock, not of local time.
int CurrentYear() {
  auto now = std::chrono::system_clock::now();
  auto days = std::chrono::floor<std::chrono::days>(now);
  return static_cast<int>(std::chrono::year_month_day(days).year());
}

// ------------------------------------------------------------ text scanning

struct Scanner {
  std::string_view s;
  size_t pos = 0;

  void Blanks() {
    while (pos < s.size() && s[pos] == ' ') ++pos;
  }
  bool AtEnd() const { return pos >= s.size(); }
  // Up to four digits (the platform stops once the value reaches 1000).
  // A digit right after that is refused: left behind, it would be read as
  // the next part ("1/1/20201" as 2020 and hour 1).
  bool Number(int& value, int& length) {
    // Blanks are skipped before each part, so "1 / 2 / 2020" scans like "1/2/2020". A failed scan
    // does not move the position back.
    Blanks();
    size_t start = pos;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && n < 1000) n = n * 10 + (s[pos++] - '0');
    // The length counts characters, leading zeros included; ScanDate uses it to tell "20" from
    // "0020".
    length = static_cast<int>(pos - start);
    if (!length || (pos < s.size() && s[pos] >= '0' && s[pos] <= '9')) return false;
    value = n;
    return true;
  }
  bool Char(char c) {
    Blanks();
    if (pos < s.size() && s[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }
  bool Text(std::string_view t) {
    Blanks();
    // An empty text never matches; otherwise an empty AM string in the settings would turn every
    // time into a morning one.
    if (t.empty() || s.size() - pos < t.size()) return false;
    for (size_t i = 0; i < t.size(); ++i) {
      char a = s[pos + i], b = t[i];
      if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 32);
      if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 32);
      if (a != b) return false;
    }
    pos += t.size();
    return true;
  }
};

enum class DateOrder { MDY, DMY, YMD };

// The first year, month or day letter decides: "dd/mm/yyyy" gives DMY. A format with none of them
// falls back to MDY.
DateOrder GetDateOrder(std::string_view fmt) {
  for (char c : fmt) switch (c) {
      case 'E': case 'e': case 'Y': case 'y': return DateOrder::YMD;
      case 'M': case 'm': return DateOrder::MDY;
      case 'D': case 'd': return DateOrder::DMY;
      default: break;
    }
  return DateOrder::MDY;
}

bool ScanDate(Scanner& sc, TDateTime& out, const TFormatSettings& fs) {
  DateOrder order = GetDateOrder(fs.ShortDateFormat);
  int n1, n2, n3, l1, l2, l3;
  if (!(sc.Number(n1, l1) && sc.Char(fs.DateSeparator) && sc.Number(n2, l2))) return false;
  int y, m, d;
  if (sc.Char(fs.DateSeparator)) {
    if (!sc.Number(n3, l3)) return false;
    int yearLen;
    switch (order) {
      case DateOrder::MDY: y = n3; yearLen = l3; m = n1; d = n2; break;
      case DateOrder::DMY: y = n3; yearLen = l3; m = n2; d = n1; break;
      default: y = n1; yearLen = l1; m = n2; d = n3; break;
    }
    // A year typed with one or two digits is placed in a sliding century. With the current year
    // 2025 and a window of 50, pivot is 1975: 80 becomes 1980, while 30 first becomes 1930 and
    // then 2030. A window of 0 keeps the pivot year's century.
    if (yearLen <= 2) {
      int pivot = CurrentYear() - fs.TwoDigitYearCenturyWindow;
      y += pivot / 100 * 100;
      if (fs.TwoDigitYearCenturyWindow > 0 && y < pivot) y += 100;
    }
  } else {
    // With two numbers only, the current year is used, and the YMD order reads them as month and
    // day.
    y = CurrentYear();
    if (order == DateOrder::DMY) {
      d = n1;
      m = n2;
    } else {
      m = n1;
      d = n2;
    }
  }
  // Accepts a separator after the year; the blanks are then skipped so that the caller finds
  // either the end or the start of a time.
  sc.Char(fs.DateSeparator);
  sc.Blanks();
  return TryEncodeDate(y, m, d, out);
}

bool ScanTime(Scanner& sc, TDateTime& out, const TFormatSettings& fs) {
  // Answers the hours to add, or -1 without a marker. The settings' own strings are tried before
  // the plain English ones.
  auto ampm = [&]() -> int {
    if (sc.Text(fs.TimeAMString) || sc.Text("AM")) return 0;
    if (sc.Text(fs.TimePMString) || sc.Text("PM")) return 12;
    return -1;
  };
  int baseHour = ampm();
  int hour, min = 0, sec = 0, msec = 0, len;
  if (!sc.Number(hour, len)) return false;
  if (sc.Char(fs.TimeSeparator)) {
    if (!sc.Number(min, len)) return false;
    if (sc.Char(fs.TimeSeparator)) {
      if (!sc.Number(sec, len)) return false;
      // The digits count milliseconds and are not a decimal fraction: "1.5" is 1 second and 5
      // milliseconds.
      if (sc.Char(fs.DecimalSeparator) && !sc.Number(msec, len)) return false;
    }
  }
  // A marker may stand before or after the time, but not both: after a leading one, a trailing one
  // stays unread and the caller's end test refuses the text.
  if (baseHour < 0) baseHour = ampm();
  if (baseHour >= 0) {
    // With a marker the hour must be 1 to 12. 12 counts as 0 first, so 12 AM is hour 0 and 12 PM
    // is hour 12.
    if (hour == 0 || hour > 12) return false;
    if (hour == 12) hour = 0;
    hour += baseHour;
  }
  sc.Blanks();
  return TryEncodeTime(hour, min, sec, msec, out);
}

// ------------------------------------------------------------ formatting

void AppendNumber(std::string& out, int value, int digits) {
  char buf[32];
  // The digits are a minimum width filled with zeros: 7 at width 2 gives "07", and 12 at width 1
  // stays "12".
  std::snprintf(buf, sizeof buf, "%0*d", digits, value);
  out += buf;
}

bool StartsNoCase(std::string_view s, size_t i, std::string_view t) {
  // Needs i <= s.size(), or the unsigned subtraction wraps.
  if (s.size() - i < t.size()) return false;
  for (size_t k = 0; k < t.size(); ++k) {
    char a = s[i + k], b = t[k];
    if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 32);
    if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 32);
    if (a != b) return false;
  }
  return true;
}

struct DateParts {
  bool haveDate = false, haveTime = false;
  int year = 0, month = 0, day = 0, dow = 0, hour = 0, min = 0, sec = 0, msec = 0;
};

// The parts of the value a format needs, decoded once per value.
void NeedDate(DateParts& p, TDateTime value) {
  // Decoding is put off until a letter asks for it, so a format of plain text never raises for a
  // value out of range.
  if (p.haveDate) return;
  DecodeDate(value, p.year, p.month, p.day);
  p.dow = DayOfWeek(value);
  p.haveDate = true;
}

void NeedTime(DateParts& p, TDateTime value) {
  if (p.haveTime) return;
  DecodeTime(value, p.hour, p.min, p.sec, p.msec);
  p.haveTime = true;
}

// A 12-hour clock when an AM/PM marker follows before the next hour.
bool TwelveHourClock(std::string_view f, size_t from) {
  bool quoted = false;
  for (size_t k = from; k < f.size(); ++k) {
    char c = f[k];
    if (c == '\'' || c == '"') {
      quoted = !quoted;
    } else if (!quoted && (c == 'A' || c == 'a')) {
      return StartsNoCase(f, k, "AM/PM") || StartsNoCase(f, k, "A/P") || StartsNoCase(f, k, "AMPM");
    } else if (!quoted && (c == 'H' || c == 'h')) {
      return false;
    }
  }
  return false;
}

// The marker starting with "A" at i (AM/PM, A/P, AMPM, a day's long or
// short name, else the letter itself); answers the characters it took.
size_t AppendMarker(std::string& out, std::string_view f, size_t i, TDateTime value, const TFormatSettings& fs,
                    DateParts& p) {
  NeedTime(p, value);
  if (StartsNoCase(f, i, "AM/PM")) {
    // The marker is copied out of the format, which keeps its case: at 15:00 "am/pm" gives "pm".
    // AMPM below takes the settings' strings instead.
    out += f.substr(p.hour >= 12 ? i + 3 : i, 2);
    return 5;
  }
  if (StartsNoCase(f, i, "A/P")) {
    out += f[p.hour >= 12 ? i + 2 : i];
    return 3;
  }
  if (StartsNoCase(f, i, "AMPM")) {
    out += p.hour < 12 ? fs.TimeAMString : fs.TimePMString;
    return 4;
  }
  if (StartsNoCase(f, i, "AAAA") || StartsNoCase(f, i, "AAA")) {
    NeedDate(p, value);
    const bool longName = StartsNoCase(f, i, "AAAA");
    out += longName ? fs.LongDayNames[p.dow - 1] : fs.ShortDayNames[p.dow - 1];
    return longName ? 4 : 3;
  }
  out += f[i];
  return 1;
}

void AppendFormat(std::string& out, std::string_view f, TDateTime value, const TFormatSettings& fs, DateParts& p,
                  int nesting) {
  // The settings' formats may themselves contain C, T or DDDDD; the limit ends such a cycle, and
  // deeper levels add nothing.
  if (nesting > 2) return;
  auto getDate = [&] { NeedDate(p, value); };
  auto getTime = [&] { NeedTime(p, value); };
  char lastToken = ' ';
  size_t i = 0;
  while (i < f.size()) {
    char starter = f[i];
    char token = starter >= 'a' && starter <= 'z' ? static_cast<char>(starter - 32) : starter;
    if (token >= 'A' && token <= 'Z') {
      // An M after an hour means minutes. Only letters change lastToken, so the colon in "hh:mm"
      // does not break the link, and quoted text does not either.
      if (token == 'M' && lastToken == 'H') token = 'N';
      lastToken = token;
    }
    size_t count = 1;
    // A run counts only the same letter in the same case, so "Mm" is two tokens.
    auto getCount = [&] {
      while (i + count < f.size() && f[i + count] == starter) ++count;
    };
    switch (token) {
      case 'Y':
        getCount();
        getDate();
        if (count <= 2)
          AppendNumber(out, p.year % 100, 2);
        else
          AppendNumber(out, p.year, 4);
        i += count;
        break;
      case 'M':
        getCount();
        getDate();
        if (count <= 2)
          AppendNumber(out, p.month, static_cast<int>(count));
        else if (count == 3)
          out += fs.ShortMonthNames[p.month - 1];
        else
          out += fs.LongMonthNames[p.month - 1];
        i += count;
        break;
      case 'D':
        getCount();
        if (count <= 2) {
          getDate();
          AppendNumber(out, p.day, static_cast<int>(count));
        } else if (count == 3) {
          getDate();
          out += fs.ShortDayNames[p.dow - 1];
        } else if (count == 4) {
          getDate();
          out += fs.LongDayNames[p.dow - 1];
        } else if (count == 5) {
          AppendFormat(out, fs.ShortDateFormat, value, fs, p, nesting + 1);
        } else {
          AppendFormat(out, fs.LongDateFormat, value, fs, p, nesting + 1);
        }
        i += count;
        break;
      case 'H': {
        getCount();
        getTime();
        int h = p.hour;
        // With a marker ahead, hour 0 shows as 12 and 13 as 1.
        if (TwelveHourClock(f, i + count)) h = h == 0 ? 12 : (h > 12 ? h - 12 : h);
        AppendNumber(out, h, count > 2 ? 2 : static_cast<int>(count));
        i += count;
        break;
      }
      case 'N':
        getCount();
        getTime();
        AppendNumber(out, p.min, count > 2 ? 2 : static_cast<int>(count));
        i += count;
        break;
      case 'S':
        getCount();
        getTime();
        AppendNumber(out, p.sec, count > 2 ? 2 : static_cast<int>(count));
        i += count;
        break;
      case 'T':
        getCount();
        AppendFormat(out, count == 1 ? fs.ShortTimeFormat : fs.LongTimeFormat, value, fs, p, nesting + 1);
        i += count;
        break;
      case 'Z':
        getCount();
        getTime();
        AppendNumber(out, p.msec, count > 3 ? 3 : static_cast<int>(count));
        i += count;
        break;
      case 'A':
        i += AppendMarker(out, f, i, value, fs, p);
        break;
      case 'C':
        getCount();
        AppendFormat(out, fs.ShortDateFormat, value, fs, p, nesting + 1);
        getTime();
        // At exactly midnight, to the millisecond, only the date is written.
        if (p.hour || p.min || p.sec || p.msec) {
          out += ' ';
          AppendFormat(out, fs.LongTimeFormat, value, fs, p, nesting + 1);
        }
        i += count;
        break;
      case '/':
        if (fs.DateSeparator) out += fs.DateSeparator;
        ++i;
        break;
      case ':':
        if (fs.TimeSeparator) out += fs.TimeSeparator;
        ++i;
        break;
      case '\'':
      case '"': {
        size_t end = f.find(starter, i + 1);
        // An unclosed quote runs to the end of the format.
        if (end == std::string_view::npos) end = f.size();
        out += f.substr(i + 1, end - i - 1);
        i = end < f.size() ? end + 1 : end;
        break;
      }
      default:
        out += starter;
        ++i;
        break;
    }
  }
}

}  // namespace

// 2000 is a leap year, 1900 is not.
bool IsLeapYear(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// The month must be 1 to 12, as it is not checked here.
int DaysInMonth(int year, int month) { return kMonthDays[IsLeapYear(year)][month - 1]; }

bool TryEncodeDate(int year, int month, int day, TDateTime& out) {
  // The month is tested before DaysInMonth uses it as an index. On failure out is left as it was.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return false;
  out = DaysOf(year, month, day) - qrDateDelta;
  return true;
}

TDateTime EncodeDate(int year, int month, int day) {
  TDateTime d;
  if (!TryEncodeDate(year, month, day, d)) DateEncodeError();
  return d;
}

bool TryEncodeTime(int hour, int min, int sec, int msec, TDateTime& out) {
  if (hour < 0 || hour >= 24 || min < 0 || min >= 60 || sec < 0 || sec >= 60 || msec < 0 || msec >= 1000)
    return false;
  // The time as a fraction of a day: 6:00 is 21600000 ms, or 0.25.
  out = (hour * 3600000.0 + min * 60000.0 + sec * 1000.0 + msec) / qrMSecsPerDay;
  return true;
}

TDateTime EncodeTime(int hour, int min, int sec, int msec) {
  TDateTime t;
  if (!TryEncodeTime(hour, min, sec, msec, t)) throw EConvertError("Invalid argument to time encode");
  return t;
}

// Before day zero the fraction still counts away from zero, so the time is subtracted: day -1 at
// 6:00 is -1.25, not -0.75.
TDateTime qrComposeDateTime(TDateTime date, TDateTime time) { return date < 0 ? date - time : date + time; }

bool TryDateTimeToTimeStamp(TDateTime value, TTimeStamp& out) {
  // Refuses NaN and infinity, and bounds the value so that the conversion to an integer cannot
  // overflow.
  if (!std::isfinite(value) || std::fabs(value) > 4000000.0) return false;
  // Rounding comes before the split, so a value a fraction of a millisecond short of midnight
  // carries into the next day and Time stays below a full day. -1.25 gives day -1 and 6:00.
  int64_t ms = static_cast<int64_t>(std::nearbyint(std::fabs(value) * qrMSecsPerDay));
  int64_t days = ms / qrMSecsPerDay;
  int64_t date = qrDateDelta + (value < 0 ? -days : days);
  if (date < 1 || date > qrMaxTimeStampDate) return false;
  out.Date = static_cast<int32_t>(date);
  out.Time = static_cast<int32_t>(ms % qrMSecsPerDay);
  return true;
}

TTimeStamp DateTimeToTimeStamp(TDateTime value) {
  TTimeStamp ts;
  if (!TryDateTimeToTimeStamp(value, ts)) DateEncodeError();
  return ts;
}

TDateTime TimeStampToDateTime(TTimeStamp ts) {
  TDateTime date = static_cast<double>(ts.Date) - qrDateDelta;
  TDateTime time = static_cast<double>(ts.Time) / qrMSecsPerDay;
  return date < 0 ? date - time : date + time;
}

// The day number is widened to double first, as the product does not fit in 32 bits.
double TimeStampToMSecs(TTimeStamp ts) { return static_cast<double>(ts.Date) * qrMSecsPerDay + ts.Time; }

bool TryMSecsToDateTime(double msecs, TDateTime& out) {
  // The lower bound is day 1 at midnight, the upper the end of the last day, so the casts below
  // stay in range. A fraction of a millisecond is cut off.
  if (!std::isfinite(msecs) || msecs < qrMSecsPerDay ||
      msecs >= (static_cast<double>(qrMaxTimeStampDate) + 1) * qrMSecsPerDay)
    return false;
  double days = std::floor(msecs / qrMSecsPerDay);
  TTimeStamp ts;
  ts.Date = static_cast<int32_t>(days);
  ts.Time = static_cast<int32_t>(msecs - days * qrMSecsPerDay);
  out = TimeStampToDateTime(ts);
  return true;
}

void DecodeDate(TDateTime value, int& year, int& month, int& day) {
  TTimeStamp ts = DateTimeToTimeStamp(value);
  DaysToDate(ts.Date, year, month, day);
}

void DecodeTime(TDateTime value, int& hour, int& min, int& sec, int& msec) {
  TTimeStamp ts = DateTimeToTimeStamp(value);
  int t = ts.Time;
  // 45296789 gives 12, 34, 56 and 789.
  hour = t / 3600000;
  min = t / 60000 % 60;
  sec = t / 1000 % 60;
  msec = t % 1000;
}

// 1 is Sunday and 7 is Saturday: day 1, 0001-01-01, is a Monday and gives 2.
int DayOfWeek(TDateTime value) { return DateTimeToTimeStamp(value).Date % 7 + 1; }

bool TryStrToDate(std::string_view text, TDateTime& out, const TFormatSettings& fs) {
  Scanner sc{text};
  // Text left after the date makes it fail, though out may have been written by then.
  return ScanDate(sc, out, fs) && sc.AtEnd();
}

bool TryStrToTime(std::string_view text, TDateTime& out, const TFormatSettings& fs) {
  Scanner sc{text};
  return ScanTime(sc, out, fs) && sc.AtEnd();
}

bool TryStrToDateTime(std::string_view text, TDateTime& out, const TFormatSettings& fs) {
  Scanner sc{text};
  TDateTime date, time = 0;
  // A date may stand alone or be followed by a time. If that fails, the whole text is scanned
  // again from its start as a time alone.
  if (ScanDate(sc, date, fs) && (sc.AtEnd() || (ScanTime(sc, time, fs) && sc.AtEnd()))) {
    out = qrComposeDateTime(date, time);
    return true;
  }
  return TryStrToTime(text, out, fs);
}

TDateTime StrToDate(std::string_view text, const TFormatSettings& fs) {
  TDateTime v;
  if (!TryStrToDate(text, v, fs)) throw EConvertError(Format("'%s' is not a valid date", {text}));
  return v;
}

TDateTime StrToTime(std::string_view text, const TFormatSettings& fs) {
  TDateTime v;
  if (!TryStrToTime(text, v, fs)) throw EConvertError(Format("'%s' is not a valid time", {text}));
  return v;
}

TDateTime StrToDateTime(std::string_view text, const TFormatSettings& fs) {
  TDateTime v;
  if (!TryStrToDateTime(text, v, fs)) throw EConvertError(Format("'%s' is not a valid date and time", {text}));
  return v;
}

std::string FormatDateTime(std::string_view format, TDateTime value, const TFormatSettings& fs) {
  std::string out;
  DateParts parts;
  // An empty format means "C", the short date followed by the long time.
  AppendFormat(out, format.empty() ? std::string_view("C") : format, value, fs, parts, 0);
  return out;
}

std::string DateTimeToStr(TDateTime value, const TFormatSettings& fs) { return FormatDateTime("C", value, fs); }

}  // namespace qr
