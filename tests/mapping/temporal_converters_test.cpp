// Date, time, date-time and GUID converters: tables of source value, target
// field and mode against the target bytes, the refusal or null, with texts
// in the target field's locale.
#include "mapping/temporal_mappers.h"
#include "tests/mapping/converter_cases.h"
#include "tests/mapping/mapping_fixture.h"
#include <limits>

using namespace qr;
using namespace qr::test;

namespace {

using FT = TqrFieldType;
using Converters = RegisteredMapping;

// Day numbers count from 1 for 0001-01-01. From 730120, the 24 years up to 2024 add 8766 days and
// 15 January 14 more, which gives 738900.
constexpr int32_t kZeroPoint = 693594;  // 1899-12-30
constexpr int32_t k2000 = 730120;       // 2000-01-01
constexpr int32_t k2024 = 738900;       // 2024-01-15
constexpr int64_t kDay = 86400000;

Bytes Day(int32_t day) { return Le<int32_t>(day); }
// Times are milliseconds since midnight: 13:45:30.250 is 49530250.
Bytes Ms(int32_t ms) { return Le<int32_t>(ms); }
// A date-time is one double of milliseconds on the day-number scale, so day 2 at midnight is
// 172800000. The sum is formed in 64-bit integers first and stays far below 2^53, so the
// conversion to double is exact.
Bytes Stamp(int64_t day, int64_t ms) { return Le<double>(static_cast<double>(day * kDay + ms)); }

// An lcid of 0 leaves the target without a locale of its own; its texts then come out as they do
// for 0x0409.
TargetShape TimeTarget(FT type, int32_t units = 0, uint32_t lcid = 0) { return {type, units, 0, lcid}; }

// For conversions that lose nothing: checking and best fit must both return 0 and the same bytes.
ConversionCase Same(FT source, Bytes value, TargetShape target, Bytes want) {
  return {source, value, target, 0, want, 0, want};
}

TEST_F(Converters, TemporalToTemporal) {
  // A date-time at midnight converts to a date even when checking, because no time of day is
  // dropped; at ten o'clock the same pair is refused. Valid days run from 1 to 3652059, so the
  // cases sit on both sides of each end. NaN has its own case because it compares false with both
  // limits.
  RunConversionCases({
      Same(FT::qrtDate, Day(2), TimeTarget(FT::qrtDateTime), Le<double>(172800000.0)),
      Same(FT::qrtDate, Day(k2024), TimeTarget(FT::qrtDate), Day(k2024)),
      Same(FT::qrtTime, Ms(49530250), TimeTarget(FT::qrtTime), Ms(49530250)),
      Same(FT::qrtDateTime, Stamp(k2000, 1), TimeTarget(FT::qrtDateTime), Stamp(k2000, 1)),
      // A date-time split with integer arithmetic: exactly ten hours.
      {FT::qrtDateTime, Stamp(k2024, 36000000), TimeTarget(FT::qrtDate), L, {}, 0, Day(k2024)},
      {FT::qrtDateTime, Stamp(k2024, 36000000), TimeTarget(FT::qrtTime), L, {}, 0, Ms(36000000)},
      {FT::qrtDateTime, Stamp(3652059, kDay - 1), TimeTarget(FT::qrtTime), L, {}, 0, Ms(86399999)},
      Same(FT::qrtDateTime, Stamp(k2024, 0), TimeTarget(FT::qrtDate), Day(k2024)),
      // Outside the valid range: refused when checking, null in best fit.
      {FT::qrtDate, Day(0), TimeTarget(FT::qrtDateTime), L, {}, 1, {}},
      {FT::qrtDate, Day(3652060), TimeTarget(FT::qrtDateTime), L, {}, 1, {}},
      {FT::qrtDateTime, Le<double>(std::numeric_limits<double>::quiet_NaN()), TimeTarget(FT::qrtDate), L, {}, 1, {}},
      {FT::qrtDateTime, Le<double>(-1.0), TimeTarget(FT::qrtTime), L, {}, 1, {}},
      {FT::qrtDateTime, Stamp(3652060, 0), TimeTarget(FT::qrtDate), L, {}, 1, {}},
  });
}

TEST_F(Converters, DroppedPartsExistOnlyInBestFitAndTakeTheZeroPoint) {
  // 13:45:30.250 into DateTime: a valid value on the zero point's day.
  Outcome o = ConvertOnce(FT::qrtTime, Ms(49530250), TimeTarget(FT::qrtDateTime), Mode::BestFit, 0xAA);
  // Stops here if no routine was found, since the code and target read below would mean nothing.
  ASSERT_TRUE(o.resolved);
  EXPECT_EQ(o.code, 0);
  // The time is added to the zero point: 693594 * 86400000 + 49530250 = 59926571130250.
  EXPECT_EQ(o.target, Stamp(kZeroPoint, 49530250));
  o = ConvertOnce(FT::qrtTime, Ms(49530250), TimeTarget(FT::qrtDate), Mode::BestFit, 0xAA);
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.target, Day(kZeroPoint));
  o = ConvertOnce(FT::qrtDate, Day(k2024), TimeTarget(FT::qrtTime), Mode::BestFit, 0xAA);
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.target, Ms(0));
  // The source is still checked although none of its value reaches the target: a negative time
  // gives null (code 1), not the zero point's day.
  o = ConvertOnce(FT::qrtTime, Ms(-5), TimeTarget(FT::qrtDate), Mode::BestFit, 0xAA);
  EXPECT_EQ(o.code, 1);
  // The source values are valid here, so the refusal depends on the pair of types and the mode,
  // and it comes before a value is converted.
  for (Mode mode : {Mode::Checking, Mode::NoDescriptor}) {
    EXPECT_FALSE(ConvertOnce(FT::qrtTime, Ms(0), TimeTarget(FT::qrtDateTime), mode).resolved);
    EXPECT_FALSE(ConvertOnce(FT::qrtTime, Ms(0), TimeTarget(FT::qrtDate), mode).resolved);
    EXPECT_FALSE(ConvertOnce(FT::qrtDate, Day(1), TimeTarget(FT::qrtTime), mode).resolved);
  }
}

TEST_F(Converters, TemporalTextsFollowTheTargetLocale) {
  // 9:05:03 is 32703 seconds, or 32703000 ms; twelve hours more make it 21:05:03, the PM case.
  const int32_t morning = (9 * 3600 + 5 * 60 + 3) * 1000;
  // A date-time shows its time of day from the first full second on: 500 ms gives the date alone,
  // 1000 ms adds 00:00:01. A plain time shows midnight as 00:00:00. Capacity counts characters of
  // the finished text: "9:05:03 AM" has ten and loses two in a field of eight, while "10:00:00"
  // fits exactly.
  RunConversionCases({
      Same(FT::qrtDate, Day(k2024), TimeTarget(FT::qrtShortString, 30), ShortText("1/15/2024")),
      Same(FT::qrtDate, Day(k2024), TimeTarget(FT::qrtShortString, 30, 0x0409), ShortText("1/15/2024")),
      Same(FT::qrtDate, Day(k2024), TimeTarget(FT::qrtNullString, 30, 0x040C), NullText("15/01/2024")),
      Same(FT::qrtDate, Day(k2024), TimeTarget(FT::qrtWideString, 30, 0x0407), WideText(u"15.01.2024")),
      Same(FT::qrtTime, Ms(morning), TimeTarget(FT::qrtNullString, 30), NullText("9:05:03 AM")),
      Same(FT::qrtTime, Ms(morning + 12 * 3600000), TimeTarget(FT::qrtNullString, 30, 0x0409), NullText("9:05:03 PM")),
      Same(FT::qrtTime, Ms(morning), TimeTarget(FT::qrtWideString, 30, 0x040C), WideText(u"09:05:03")),
      Same(FT::qrtTime, Ms(0), TimeTarget(FT::qrtShortString, 30, 0x0407), ShortText("00:00:00")),
      // Milliseconds alone are no time of day.
      Same(FT::qrtDateTime, Stamp(k2000, 500), TimeTarget(FT::qrtShortString, 30), ShortText("1/1/2000")),
      Same(FT::qrtDateTime, Stamp(k2000, 36000000), TimeTarget(FT::qrtShortString, 30), ShortText("1/1/2000 10:00:00 AM")),
      Same(FT::qrtDateTime, Stamp(k2000, 1000), TimeTarget(FT::qrtNullString, 30, 0x040C), NullText("01/01/2000 00:00:01")),
      Same(FT::qrtDateTime, Stamp(k2000, 36000000), TimeTarget(FT::qrtWideString, 30, 0x0407), WideText(u"01.01.2000 10:00:00")),
      // The text made is checked, whatever the time of day.
      {FT::qrtDate, Day(k2024), TimeTarget(FT::qrtWideString, 6, 0x040C), L, {}, 0, WideText(u"15/01/")},
      {FT::qrtTime, Ms(morning), TimeTarget(FT::qrtNullString, 8), L, {}, 0, NullText("9:05:03 ")},
      {FT::qrtTime, Ms(36000000), TimeTarget(FT::qrtNullString, 8, 0x0407), 0, NullText("10:00:00"), 0, NullText("10:00:00")},
      {FT::qrtDateTime, Stamp(k2000, 36000000), TimeTarget(FT::qrtShortString, 10, 0x0407), L, {}, 0, ShortText("01.01.2000")},
      {FT::qrtTime, Ms(qrMSecsPerDay), TimeTarget(FT::qrtShortString, 30), L, {}, 1, {}},
      {FT::qrtDate, Day(-1), TimeTarget(FT::qrtWideString, 30), L, {}, 1, {}},
  });
}

TEST_F(Converters, TemporalTextsAreStoredInTheTargetsCodePage) {
  const int32_t afternoon = (15 * 3600 + 4 * 60 + 5) * 1000;
  // The Korean text starts with a two-character day-half designator of two bytes per character.
  // Three bytes hold BF C0, but the second character would need a fourth byte, so it is left out
  // whole.
  RunConversionCases({
      // Greek day-half designators: UTF-16 in a wide field, code page 1253
      // bytes in an 8-bit one.
      Same(FT::qrtTime, Ms(afternoon), TimeTarget(FT::qrtWideString, 20, 0x0408), WideText(u"3:04:05 \u03BC.\u03BC.")),
      Same(FT::qrtTime, Ms(afternoon), TimeTarget(FT::qrtNullString, 20, 0x0408), NullText("3:04:05 \xEC.\xEC.")),
      // A double-byte code page is cut between characters.
      {FT::qrtTime, Ms(afternoon), TimeTarget(FT::qrtNullString, 3, 0x0412), L, {}, 0, Bytes{0xBF, 0xC0, 0}},
  });
}

TEST_F(Converters, GuidTextsAndBytes) {
  // The first three groups of a GUID are stored low byte first, so 78 56 34 12 reads as 12345678;
  // the last eight bytes stand in text order.
  const Bytes guid{0x78, 0x56, 0x34, 0x12, 0xBC, 0x9A, 0xF0, 0xDE, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  const std::string text = "{12345678-9ABC-DEF0-0123-456789ABCDEF}";
  RunConversionCases({
      Same(FT::qrtGuid, guid, TimeTarget(FT::qrtGuid), guid),
      Same(FT::qrtGuid, guid, TimeTarget(FT::qrtByteArray, 16), guid),
      Same(FT::qrtGuid, guid, TimeTarget(FT::qrtNullString, 38), NullText(text)),
      Same(FT::qrtGuid, guid, TimeTarget(FT::qrtShortString, 40, 0x0407), ShortText(text)),
      Same(FT::qrtGuid, guid, TimeTarget(FT::qrtWideString, 38), WideText(std::u16string(text.begin(), text.end()))),
  });
  // The text takes 38 characters: 32 digits, four hyphens and two braces. With room for 37 no
  // routine is given, even in best fit, so a GUID text is never cut.
  for (FT t : {FT::qrtNullString, FT::qrtShortString, FT::qrtWideString})
    EXPECT_FALSE(ConvertOnce(FT::qrtGuid, guid, TimeTarget(t, 37), Mode::BestFit).resolved);
  // The same holds for bytes: 15 cannot take the 16 of a GUID.
  EXPECT_FALSE(ConvertOnce(FT::qrtGuid, guid, TimeTarget(FT::qrtByteArray, 15), Mode::BestFit).resolved);
}

TEST_F(Converters, TemporalByteArraysAndPairsWithoutConverter) {
  // Four bytes would hold the day number, yet the pair is declined; the eight-byte array below is
  // accepted.
  EXPECT_FALSE(ConvertOnce(FT::qrtDate, Day(k2024), TimeTarget(FT::qrtByteArray, 4), Mode::BestFit).resolved);
  // Eight bytes: the day number in the first four, the rest untouched.
  Outcome o = ConvertOnce(FT::qrtDate, Day(k2024), TimeTarget(FT::qrtByteArray, 8), Mode::Checking, 0xAA);
  ASSERT_TRUE(o.resolved);
  Bytes want = Day(k2024);
  // The fill byte 0xAA must survive in the last four bytes, which shows that the converter writes
  // four bytes and does not clear the rest.
  want.insert(want.end(), 4, 0xAA);
  EXPECT_EQ(o.target, want);
  // A date-time uses all eight bytes, the stored double unchanged.
  o = ConvertOnce(FT::qrtDateTime, Stamp(k2024, 1), TimeTarget(FT::qrtByteArray, 8), Mode::Checking);
  EXPECT_EQ(o.target, Stamp(k2024, 1));
  // Best fit is the most lenient mode, so a pair declined here has no converter to fall back on.
  // The source value plays no part, as the check ends at the missing routine.
  for (FT source : {FT::qrtDate, FT::qrtTime, FT::qrtDateTime})
    for (FT t : {FT::qrtInt32, FT::qrtDouble, FT::qrtCurrency, FT::qrtBoolean, FT::qrtChar, FT::qrtGuid,
                 FT::qrtInterval, FT::qrtBlob})
      EXPECT_FALSE(ConvertOnce(source, Day(1), TimeTarget(t, 16), Mode::BestFit).resolved)
          << qrFieldTypeEnumName(source) << " " << qrFieldTypeEnumName(t);
  EXPECT_FALSE(ConvertOnce(FT::qrtGuid, Bytes(16), TimeTarget(FT::qrtDate), Mode::BestFit).resolved);
  // at(0) throws on an empty cell, so a missing registration fails the test instead of reading
  // past the end.
  EXPECT_EQ(qrFieldMapperCell(FT::qrtDateTime, FT::qrtNullString).at(0).Class->Name(), "TqrDateTimeMapper");
  EXPECT_EQ(qrFieldMapperCell(FT::qrtGuid, FT::qrtByteArray).at(0).Class->Name(), "TqrGuidMapper");
}

}  // namespace
