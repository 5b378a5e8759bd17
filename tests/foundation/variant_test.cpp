/*
 * Checks how Variant values, numeric texts and day-number dates convert into one another, mostly
 * with tables of inputs and expected results. Convert turns an outcome, whether value or
 * exception, into one string, so a row can expect a number and the next row an error message in
 * the same column. The numeric and date tests then call the text, currency and calendar functions
 * directly, with the default settings or with a TFormatSettings passed in. Expected values depend
 * on rounding to even, on Currency counting ten-thousandths, and on day 0 being 1899-12-30.
 */
#include "foundation/variant.h"
#include "foundation/datetime.h"
#include "foundation/numeric_text.h"
#include "foundation/qrllWideString.h"
#include <cmath>
#include <limits>
#include <string>
#include <gtest/gtest.h>

using namespace qr;

namespace {

// The converted value as text, or "!" and the exception's message.
std::string Convert(const Variant& v, TVarType target) {
  // The conversion and the rendering of its result both run inside the try, so a throw from either
  // becomes text. Anything not derived from std::exception passes through and fails the test.
  try {
    switch (target) {
      case varBoolean: return v.AsBoolean() ? "True" : "False";
      // std::to_string promotes the 8-bit value to int, so -1 prints as "-1" and not as a
      // character.
      case varShortInt: return std::to_string(v.AsShortInt());
      case varByte: return std::to_string(v.AsByte());
      case varSmallint: return std::to_string(v.AsSmallint());
      case varWord: return std::to_string(v.AsWord());
      case varInteger: return std::to_string(v.AsInteger());
      case varLongWord: return std::to_string(v.AsLongWord());
      case varInt64: return std::to_string(v.AsInt64());
      case varUInt64: return std::to_string(v.AsUInt64());
      case varSingle: return SingleToStr(v.AsSingle());
      case varDouble: return FloatToStr(v.AsDouble());
      case varCurrency: return CurrToStr(v.AsCurrency());
      // A date is rendered as its day number, which is why the expected side of a date row is
      // built with FloatToStr(EncodeDate(...)).
      case varDate: return FloatToStr(v.AsDateTime());
      case varOleStr: return qrWideToUtf8(v.AsWideString());
      case varString: return v.AsString();
      case varFMTBcd: return qrBcdToStr(v.AsBcd());
      // No row expects "?", so a target without a case here makes its row fail instead of passing
      // unnoticed.
      default: return "?";
    }
  } catch (const std::exception& e) {
    return std::string("!") + e.what();
  }
}

// The leading "!" matches the one Convert puts before a message. This text is expected when the
// source cannot be read as the target at all, such as Null or "abc" to Integer.
std::string CastError(const char* from, const char* to) {
  return std::string("!Could not convert variant of type (") + from + ") into type (" + to + ")";
}
// Expected when the source is a number but outside the target's range: 300 to Byte, or NaN to
// Int64. A text that reads as a number counts too, so "300" to Byte overflows while "abc" is a
// cast error.
std::string Overflow(const char* from, const char* to) {
  return std::string("!Overflow while converting variant of type (") + from + ") into type (" + to + ")";
}

}  // namespace

// The C++ type of the argument alone picks the variant type: 1 gives Integer, 1u LongWord, 1LL
// Int64 and 1.0f Single. Null, dates and byte arrays come from named functions instead. An array's
// type is the varArray flag combined with the element type, and its name is built the same way,
// "Array Byte".
TEST(Variant, KindsOfConstructedValues) {
  struct Case {
    Variant v;
    TVarType type;
    const char* name;
  } cases[] = {
      {Variant(), varEmpty, "Empty"},
      {Variant::Null(), varNull, "Null"},
      {Variant(true), varBoolean, "Boolean"},
      {Variant(int8_t(1)), varShortInt, "ShortInt"},
      {Variant(uint8_t(1)), varByte, "Byte"},
      {Variant(int16_t(1)), varSmallint, "Smallint"},
      {Variant(uint16_t(1)), varWord, "Word"},
      {Variant(1), varInteger, "Integer"},
      {Variant(1u), varLongWord, "LongWord"},
      {Variant(1LL), varInt64, "Int64"},
      {Variant(1ULL), varUInt64, "UInt64"},
      {Variant(1.0f), varSingle, "Single"},
      {Variant(1.0), varDouble, "Double"},
      {Variant(Currency{1}), varCurrency, "Currency"},
      {Variant::FromDateTime(1), varDate, "Date"},
      {Variant(u"w"), varOleStr, "OleStr"},
      {Variant("s"), varString, "String"},
      {Variant(qrInt64ToBcd(1)), varFMTBcd, "FMTBcdVariantType"},
      {Variant::FromBytes({1, 2}), varArray | varByte, "Array Byte"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.VarType(), c.type) << c.name;
    EXPECT_EQ(VarTypeAsText(c.v.VarType()), c.name);
  }
  // The type groups are not obvious: Currency counts as a float although it holds an integer, BCD
  // counts as numeric, and a date does not although it is kept as a number of days.
  EXPECT_TRUE(Variant(2).IsOrdinal());
  EXPECT_TRUE(Variant(Currency{}).IsFloat());
  EXPECT_FALSE(Variant::FromDateTime(0).IsNumeric());
  EXPECT_TRUE(Variant(qrInt64ToBcd(0)).IsNumeric());
}

// Ties go to the even neighbour in the target's own unit. For Currency that unit is a
// ten-thousandth: 0.00015 is 1.5 units and becomes 2, "0.0002"; "0.00005" is 0.5 units and becomes
// 0; the decimal 12.34565 is 123456.5 units and becomes 123456, "12.3456". True is -1 cut to the
// target's width, hence 255 for Byte and 65535 for Word.
TEST(Variant, ConversionRulesAndMessages) {
  struct Case {
    // Byte strings and wide strings are converted through a single-byte code page: U+20AC becomes
    // the byte 80, and that byte comes back as the euro sign.
    Variant v;
    TVarType target;
    // Either the value as Convert renders it or "!" and the whole message. Wide results are given
    // in UTF-8, so one euro sign is three bytes here.
    std::string result;
  } cases[] = {
      // Empty reads as zero, Null as nothing.
      {Variant(), varInteger, "0"},
      {Variant(), varString, ""},
      {Variant(), varBoolean, "False"},
      {Variant::Null(), varInteger, CastError("Null", "Integer")},
      {Variant::Null(), varString, CastError("Null", "String")},
      {Variant::Null(), varOleStr, CastError("Null", "OleStr")},
      // True has all bits set.
      {Variant(true), varInteger, "-1"},
      {Variant(true), varByte, "255"},
      {Variant(true), varWord, "65535"},
      {Variant(true), varDouble, "-1"},
      {Variant(true), varCurrency, "-1"},
      {Variant(true), varString, "True"},
      {Variant(false), varOleStr, "False"},
      // Integer ranges.
      {Variant(int64_t(5000000000)), varInteger, Overflow("Int64", "Integer")},
      {Variant(300), varByte, Overflow("Integer", "Byte")},
      {Variant(-1), varLongWord, Overflow("Integer", "LongWord")},
      {Variant(-129), varShortInt, Overflow("Integer", "ShortInt")},
      {Variant(65535), varWord, "65535"},
      {Variant(std::numeric_limits<uint64_t>::max()), varInt64, Overflow("UInt64", "Int64")},
      {Variant(std::numeric_limits<uint64_t>::max()), varString, "18446744073709551615"},
      {Variant(int64_t(-5)), varUInt64, Overflow("Int64", "UInt64")},
      // Floats round with ties to even.
      {Variant(2.5), varInteger, "2"},
      {Variant(3.5), varInteger, "4"},
      {Variant(-2.5), varInteger, "-2"},
      {Variant(2.4999), varByte, "2"},
      {Variant(1e300), varInteger, Overflow("Double", "Integer")},
      {Variant(std::nan("")), varInt64, Overflow("Double", "Int64")},
      {Variant(1e300), varSingle, Overflow("Double", "Single")},
      {Variant(1e300), varCurrency, Overflow("Double", "Currency")},
      {Variant(0.00015), varCurrency, "0.0002"},
      {Variant(1.5), varString, "1.5"},
      {Variant(1e20), varString, "1E20"},
      {Variant(0.1 + 0.2), varString, "0.3"},
      {Variant(0.1f), varString, "0.1"},
      {Variant(0.1f), varDouble, "0.100000001490116"},
      // Currency is exact.
      {Variant(Currency{15000}), varString, "1.5"},
      {Variant(Currency{25000}), varInteger, "2"},
      {Variant(Currency{35000}), varInteger, "4"},
      {Variant(Currency{INT64_MIN}), varString, "-922337203685477.5808"},
      {Variant(Currency{INT64_MIN}), varFMTBcd, "-922337203685477.5808"},
      {Variant(Currency{-1}), varDouble, "-0.0001"},
      // Texts, read with the default settings.
      {Variant("12"), varInteger, "12"},
      {Variant(" 12 "), varInteger, "12"},
      {Variant("$FF"), varInteger, "255"},
      {Variant("1.5"), varInteger, "2"},
      {Variant("2.5"), varInteger, "2"},
      {Variant("300"), varByte, Overflow("String", "Byte")},
      {Variant("abc"), varInteger, CastError("String", "Integer")},
      {Variant(u"abc"), varDouble, CastError("OleStr", "Double")},
      {Variant("1,5"), varDouble, CastError("String", "Double")},
      {Variant("TRUE"), varInteger, "-1"},
      {Variant("true"), varBoolean, "True"},
      {Variant("False"), varBoolean, "False"},
      {Variant("0.0"), varBoolean, "False"},
      {Variant("-1"), varBoolean, "True"},
      {Variant("yes"), varBoolean, CastError("String", "Boolean")},
      {Variant("12.34567"), varCurrency, "12.3457"},
      {Variant("0.00005"), varCurrency, "0"},
      {Variant("922337203685477.5807"), varCurrency, "922337203685477.5807"},
      {Variant("1e30"), varCurrency, Overflow("String", "Currency")},
      {Variant(" 1.5E3 "), varFMTBcd, "1500"},
      {Variant("x"), varFMTBcd, "!x is not a valid BCD value"},
      {Variant(u"\u20AC"), varString, "\x80"},
      {Variant("\x80"), varOleStr, "\xE2\x82\xAC"},
      {Variant("3/15/2023"), varDate, FloatToStr(EncodeDate(2023, 3, 15))},
      {Variant("15.3.2023"), varDate, CastError("String", "Date")},
      // Decimals.
      {Variant(qrStrToBcd("12.5")), varInteger, "12"},
      {Variant(qrStrToBcd("13.5")), varInteger, "14"},
      {Variant(qrStrToBcd("-12.5")), varDouble, "-12.5"},
      {Variant(qrStrToBcd("12.34565")), varCurrency, "12.3456"},
      {Variant(qrStrToBcd("1000000000000000")), varCurrency, Overflow("FMTBcdVariantType", "Currency")},
      {Variant(qrStrToBcd("0.5")), varBoolean, "True"},
      {Variant(1.5), varFMTBcd, "1.5"},
      {Variant(int64_t(-9007199254740993)), varFMTBcd, "-9007199254740993"},
      // Arrays convert to nothing else.
      {Variant::FromBytes({1}), varInteger, CastError("Array Byte", "Integer")},
      {Variant::FromBytes({1}), varString, CastError("Array Byte", "String")},
      {Variant::FromBytes({1}), varDate, CastError("Array Byte", "Date")},
  };
  // Rows carry no name, so the source and target types are printed to tell which one failed.
  for (const auto& c : cases)
    EXPECT_EQ(Convert(c.v, c.target), c.result) << VarTypeAsText(c.v.VarType()) << " -> " << VarTypeAsText(c.target);
}

// The high bound is the low bound plus the size less one. The low bound is 1 unless given, so four
// bytes span 1 to 4.
TEST(Variant, ByteArrayBounds) {
  Variant a = Variant::FromBytes({1, 2, 3, 4});
  EXPECT_EQ(a.VarArrayLowBound(), 1);
  EXPECT_EQ(a.VarArrayHighBound(), 4);
  EXPECT_EQ(a.Bytes().size(), 4u);
  // With low bound 0 and no bytes the high bound is 0 + 0 - 1 = -1, so a loop from low to high
  // runs zero times.
  Variant z = Variant::FromBytes({}, 0);
  EXPECT_EQ(z.VarArrayHighBound(), -1);
  // The message is compared as well as the type, so the exception is caught by hand. FAIL is
  // reached only when nothing was thrown; without it a missing exception would pass.
  try {
    Variant(5).Bytes();
    FAIL();
  } catch (const EVariantNotAnArrayError& e) {
    EXPECT_EQ(std::string(e.what()), "Variant is not an array");
  }
}

// Hexadecimal texts fill all 64 bits, so $FFFFFFFFFFFFFFFF is -1, while the decimal
// 9223372036854775808 is one past INT64_MAX and refused. Blanks may lead but not trail here,
// unlike the Variant conversion, which reads " 12 " as 12.
TEST(NumericText, IntegerTexts) {
  struct Case {
    const char* text;
    bool ok;
    // Looked at only when ok is true; the 0 in refused rows promises nothing about the output
    // argument.
    int64_t value;
  } cases[] = {
      {"0", true, 0},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775807", true, INT64_MAX},
      {"9223372036854775808", false, 0},
      {"$7FFFFFFFFFFFFFFF", true, INT64_MAX},
      {"$FFFFFFFFFFFFFFFF", true, -1},
      {"0x10", true, 16},
      {" +5", true, 5},
      {"5 ", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {"1.0", false, 0},
      {"$", false, 0},
  };
  for (const auto& c : cases) {
    int64_t v = 0;
    EXPECT_EQ(TryStrToInt64(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  try {
    StrToInt64("12a");
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(std::string(e.what()), "'12a' is not a valid integer value");
  }
}

// Reading and writing both take the decimal separator from the settings passed in, and from the
// defaults, which use a point, when none are passed.
TEST(NumericText, FloatsAndCurrencyFollowTheSettings) {
  TFormatSettings comma;
  comma.DecimalSeparator = ',';
  EXPECT_EQ(StrToFloat("1,5", comma), 1.5);
  EXPECT_EQ(StrToFloat(" -2.5E-1 "), -0.25);
  try {
    // The separator replaces the point rather than adding to it: with a comma set, "1.5" is an
    // error.
    StrToFloat("1.5", comma);
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(std::string(e.what()), "'1.5' is not a valid floating point value");
  }
  double d;
  // A number too large for a double is refused, not turned into infinity. A point without digits
  // after it is accepted, but an exponent without digits before it is not.
  EXPECT_FALSE(TryStrToFloat("1e400", d));
  EXPECT_TRUE(TryStrToFloat("1.", d));
  EXPECT_FALSE(TryStrToFloat("e5", d));
  // Value counts ten-thousandths: 1.23456 is 12345.6 units and rounds to 12346.
  EXPECT_EQ(StrToCurr("1,23456", comma).Value, 12346);
  // The range is that of int64 and so is not symmetric: -922337203685477.5808 is exactly
  // INT64_MIN, and the same digits without the sign are one unit too many.
  EXPECT_EQ(StrToCurr("-922337203685477.5808").Value, INT64_MIN);
  EXPECT_THROW(StrToCurr("922337203685477.5808"), EConvertError);
  EXPECT_EQ(CurrToStr(Currency{15000}, comma), "1,5");
  EXPECT_EQ(CurrToStr(Currency{-1}), "-0.0001");
  EXPECT_EQ(CurrToStr(Currency{0}), "0");
  // Plain notation reaches down to 0.00001, and 1E-6 is the first with an exponent. At most 15
  // significant digits are written, so 123456789012345680 ends in ...346E17.
  EXPECT_EQ(FloatToStr(1e-6), "1E-6");
  EXPECT_EQ(FloatToStr(0.00001), "0.00001");
  EXPECT_EQ(FloatToStr(123456789012345680.0), "1.23456789012346E17");
  EXPECT_EQ(FloatToStr(-1.5, comma), "-1,5");
  Currency c;
  // Doubles of this size are 0.125 apart, so .5807 is stored as .625.
  EXPECT_FALSE(qrTryDoubleToCurrency(922337203685477.5807, c));  // the double is above the limit
  EXPECT_FALSE(qrTryDoubleToCurrency(std::nan(""), c));
  // This fraction, .5, is held exactly by a double, so the result is known to the last unit.
  EXPECT_TRUE(qrTryDoubleToCurrency(-922337203685477.5, c));
  EXPECT_EQ(c.Value, -9223372036854775000);
  EXPECT_EQ(qrCurrencyToDouble(Currency{12345}), 1.2345);
}

// Values count days from 1899-12-30, with the time of day as the fraction. Time stamps count from
// 0001-01-01 as day 1, which puts qrDateDelta, their distance, at 693594: -693593 + 693594 = 1.
TEST(DateTime, EncodingAndTheRuleForNegativeValues) {
  EXPECT_EQ(EncodeDate(1899, 12, 30), 0);
  EXPECT_EQ(EncodeDate(1899, 12, 31), 1);
  EXPECT_EQ(EncodeDate(1, 1, 1), -693593);
  EXPECT_EQ(EncodeDate(9999, 12, 31), 2958465);
  EXPECT_EQ(EncodeDate(2000, 2, 29), 36585);
  try {
    EncodeDate(2023, 2, 29);
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(std::string(e.what()), "Invalid argument to date encode");
  }
  EXPECT_THROW(EncodeTime(24, 0, 0, 0), EConvertError);

  // Before 1899-12-30 the time of day is subtracted.
  TDateTime v = qrComposeDateTime(EncodeDate(1899, 12, 29), EncodeTime(6, 0, 0, 0));
  // Day -1 and 6:00, a quarter of a day, give -1 - 0.25. A plain sum would be -0.75, which reads
  // as 18:00 on day 0.
  EXPECT_EQ(v, -1.25);
  int y, m, d, h, n, s, ms;
  DecodeDate(v, y, m, d);
  DecodeTime(v, h, n, s, ms);
  EXPECT_EQ(std::to_string(y) + "-" + std::to_string(m) + "-" + std::to_string(d) + " " + std::to_string(h), "1899-12-29 6");
  // The day is cut toward zero, -1, and shifted: -1 + 693594 = 693593. The time is the fraction
  // without its sign: 0.25 of 86400000 ms is 21600000.
  TTimeStamp ts = DateTimeToTimeStamp(v);
  EXPECT_EQ(ts.Date, 693593);
  EXPECT_EQ(ts.Time, 21600000);
  EXPECT_EQ(TimeStampToDateTime(ts), -1.25);
  // Inside the first day before 1899-12-30 the sign does not matter.
  EXPECT_EQ(DateTimeToTimeStamp(-0.25).Date, qrDateDelta);
  // -0.25 and 0.25 both mean 6:00 on day 0, so the way back returns the positive form. Code must
  // not expect the sign to survive here.
  EXPECT_EQ(TimeStampToDateTime(DateTimeToTimeStamp(-0.25)), 0.25);
  EXPECT_THROW(DateTimeToTimeStamp(1e10), EConvertError);
  EXPECT_THROW(DateTimeToTimeStamp(std::nan("")), EConvertError);
}

TEST(DateTime, DaysRoundTripOverTheWholeRange) {
  // Stepping by 997 days samples the range with changing months and weekdays without visiting each
  // day. ASSERT stops at the first bad day instead of reporting the rest as well.
  for (int32_t day = 1; day <= qrMaxTimeStampDate; day += 997) {
    TDateTime v = TimeStampToDateTime(TTimeStamp{0, day});
    int y, m, d;
    DecodeDate(v, y, m, d);
    ASSERT_EQ(EncodeDate(y, m, d), v) << day;
    ASSERT_EQ(DateTimeToTimeStamp(v).Date, day);
  }
  // The ends of the range: 86400000 is midnight of day 1, and 315537983999999 is the last
  // millisecond of 9999-12-31, day 3652059. All three are whole numbers below 2^53, so the
  // comparison can be exact.
  for (double msecs : {86400000.0, 63000000000000.0 + 12345, 315537983999999.0}) {
    TDateTime v;
    ASSERT_TRUE(TryMSecsToDateTime(msecs, v));
    EXPECT_EQ(TimeStampToMSecs(DateTimeToTimeStamp(v)), msecs);
  }
  TDateTime v;
  // The last value is one millisecond past the end of year 9999, directly after the largest one
  // accepted above.
  for (double bad : {0.0, -5.0, 1e300, std::nan(""), 315537984000000.0}) EXPECT_FALSE(TryMSecsToDateTime(bad, v)) << bad;
  EXPECT_EQ(DayOfWeek(EncodeDate(2023, 3, 5)), 1);  // a Sunday
}

// The order of day and month and the separators come from the settings. Under the defaults
// 3/15/2023 is month first; under dmy the same text is refused. A time alone gives a value on day
// 0, and an AM or PM mark may stand before the hour.
TEST(DateTime, TextWithFormatSettings) {
  TFormatSettings dmy;
  dmy.ShortDateFormat = "dd.MM.yyyy";
  dmy.DateSeparator = '.';
  dmy.LongTimeFormat = "hh:nn:ss";
  struct Case {
    const char* text;
    const TFormatSettings* fs;
    TDateTime value;  // NaN: refused
  } cases[] = {
      {"3/15/2023", &qrDefaultFormatSettings(), EncodeDate(2023, 3, 15)},
      {" 3/15/2023 1:30:15 PM", &qrDefaultFormatSettings(), EncodeDate(2023, 3, 15) + EncodeTime(13, 30, 15, 0)},
      {"3/15/2023 13:30", &qrDefaultFormatSettings(), EncodeDate(2023, 3, 15) + EncodeTime(13, 30, 0, 0)},
      {"13:30:15.250", &qrDefaultFormatSettings(), EncodeTime(13, 30, 15, 250)},
      {"12:00 AM", &qrDefaultFormatSettings(), 0},
      {"pm 1", &qrDefaultFormatSettings(), EncodeTime(13, 0, 0, 0)},
      {"1/1/1800 6:00", &qrDefaultFormatSettings(), qrComposeDateTime(EncodeDate(1800, 1, 1), 0.25)},
      {"0:00 PM", &qrDefaultFormatSettings(), std::nan("")},
      {"2/30/2023", &qrDefaultFormatSettings(), std::nan("")},
      {"3/15/2023 x", &qrDefaultFormatSettings(), std::nan("")},
      {"15.03.2023", &dmy, EncodeDate(2023, 3, 15)},
      {"3/15/2023", &dmy, std::nan("")},
      // More than four year digits are no year and no hour after it.
      {"1/1/20201", &qrDefaultFormatSettings(), std::nan("")},
      {"1/1/10000", &qrDefaultFormatSettings(), std::nan("")},
      {"1/1/10000 1:00", &qrDefaultFormatSettings(), std::nan("")},
      {"01/01/02020", &qrDefaultFormatSettings(), EncodeDate(2020, 1, 1)},
  };
  for (const auto& c : cases) {
    TDateTime v = 0;
    bool ok = TryStrToDateTime(c.text, v, *c.fs);
    // NaN marks a refusal because no ordinary number could: 0 is a valid result, the one for
    // "12:00 AM".
    EXPECT_EQ(ok, !std::isnan(c.value)) << c.text;
    if (ok) {
      // 1e-9 of a day is about 0.09 ms. That forgives rounding in the sums of date and time but
      // not an error of one millisecond.
      EXPECT_NEAR(v, c.value, 1e-9) << c.text;
    }
  }
  try {
    StrToDateTime("2/30/2023");
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(std::string(e.what()), "'2/30/2023' is not a valid date and time");
  }
  // The narrower functions refuse the other half: a time is no date, and further down a date is no
  // time. Each names its own kind in the message.
  EXPECT_THROW(StrToDate("13:00"), EConvertError);
  try {
    StrToDate("1/1/10000");
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(std::string(e.what()), "'1/1/10000' is not a valid date");
  }
  EXPECT_THROW(StrToTime("3/15/2023"), EConvertError);
}

// In a format, m means the month, but after an hour it means minutes: compare yyyy-mm-dd with
// h:mm. An a/p or AM/PM mark switches the hour to twelve-hour form, so 13:07 prints as 1:07, while
// hh without a mark prints 13. Quoted parts are copied as they are.
TEST(DateTime, Formatting) {
  TDateTime day = EncodeDate(2023, 3, 5);
  TDateTime at = day + EncodeTime(13, 7, 9, 250);
  struct Case {
    const char* format;
    TDateTime value;
    const char* text;
  } cases[] = {
      {"", day, "3/5/2023"},
      {"c", at, "3/5/2023 1:07:09 PM"},
      {"yyyy-mm-dd hh:nn:ss.zzz", at, "2023-03-05 13:07:09.250"},
      {"dddd d mmmm yy", at, "Sunday 5 March 23"},
      {"ddd mmm", at, "Sun Mar"},
      {"h:mm a/p", at, "1:07 p"},
      {"h:mm AM/PM", day, "12:00 AM"},
      {"'at' hh", at, "at 13"},
      {"\"d\"d", at, "d5"},
      {"t", at, "1:07 PM"},
      {"c", EncodeTime(6, 0, 0, 0), "12/30/1899 6:00:00 AM"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDateTime(c.format, c.value), c.text) << c.format;
  // Day -1 with 0.25 subtracted prints as 6:00 on 12/29, the same rule as in the encoding test.
  EXPECT_EQ(DateTimeToStr(-1.25), "12/29/1899 6:00:00 AM");
}
