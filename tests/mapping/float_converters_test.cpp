// Floating-point and currency converters: tables of source value, target
// field and mode against the target bytes or the refusal, and the text of a
// number in the target field's locale.
#include "foundation/extended.h"
#include "mapping/float_mappers.h"
#include "tests/mapping/converter_cases.h"
#include "tests/mapping/mapping_fixture.h"
#include <cmath>
#include <limits>

using namespace qr;
using namespace qr::test;

namespace {

using FT = TqrFieldType;
using Converters = RegisteredMapping;

// Currency and BCD fields store the amount times 10000 in 8 bytes. Their clamped negative limit is
// -kMaxStored and not kMinStored, so the range is symmetric; Int64 targets do use kMinStored.
constexpr int64_t kMaxStored = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinStored = std::numeric_limits<int64_t>::min();

Bytes D(double v) { return Le<double>(v); }
Bytes F(float v) { return Le<float>(v); }
// Takes the stored integer and not the amount: 12.56 is C(125600).
Bytes C(int64_t stored) { return Le<int64_t>(stored); }
// Goes through a double, so it can only build values a double holds. Values outside that range or
// with a longer mantissa need XRaw.
Bytes X(double v) {
  Bytes b(qrExtendedSize);
  qrDoubleToExtended(v, b.data());
  return b;
}
// An extended value from its mantissa and sign/exponent word.
Bytes XRaw(uint64_t mantissa, uint16_t signExponent) {
  // The mantissa comes first, low byte first, followed by the 16-bit word with the sign in its top
  // bit. The mantissa's leading 1 is stored, so 0x8000000000000000 means 1.0, and the exponent has
  // a bias of 16383.
  Bytes b = Le<uint64_t>(mantissa);
  b.push_back(static_cast<uint8_t>(signExponent & 0xFF));
  b.push_back(static_cast<uint8_t>(signExponent >> 8));
  return b;
}

// units is the length of a text or byte array, or the total digits of a BCD field, and decimals is
// how many of those digits follow the point. With lcid left at 0 the expected texts use a point.
TargetShape T(FT type, int32_t units = 0, int32_t decimals = 0, uint32_t lcid = 0) {
  return {type, units, decimals, lcid};
}

TEST_F(Converters, FloatToIntegerRoundsHalvesToEvenAndClamps) {
  // NaN has no nearest integer. The cases expect the lowest value of the target: 0 for Byte and
  // 0x80, which is -128, for Int8.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // After the target shape, each row gives code and bytes for checking mode, then code and bytes
  // for best fit. Ties go to the even neighbour: 2.5 gives 2, 3.5 gives 4 and -2.5 gives -2.
  // Checking mode refuses a fraction, yet it accepts 1e-17 as 0 because so small a difference
  // counts as equal.
  RunConversionCases({
      {FT::qrtDouble, D(2.5), T(FT::qrtInt32), L, {}, 0, Le<int32_t>(2)},
      {FT::qrtDouble, D(3.5), T(FT::qrtInt32), L, {}, 0, Le<int32_t>(4)},
      {FT::qrtDouble, D(3.0), T(FT::qrtInt32), 0, Le<int32_t>(3), 0, Le<int32_t>(3)},
      {FT::qrtDouble, D(-2.5), T(FT::qrtInt16), L, {}, 0, Le<int16_t>(-2)},
      {FT::qrtSingle, F(300.7f), T(FT::qrtByte), L, {}, 0, {255}},
      {FT::qrtSingle, F(-0.4f), T(FT::qrtByte), L, {}, 0, {0}},
      {FT::qrtSingle, F(std::numeric_limits<float>::quiet_NaN()), T(FT::qrtByte), L, {}, 0, {0}},
      {FT::qrtDouble, D(nan), T(FT::qrtInt8), L, {}, 0, {0x80}},
      // 127.5 is above the bound, not rounded past it.
      {FT::qrtDouble, D(127.5), T(FT::qrtInt8), L, {}, 0, {127}},
      {FT::qrtDouble, D(-128.0), T(FT::qrtInt8), 0, {0x80}, 0, {0x80}},
      {FT::qrtDouble, D(4294967295.0), T(FT::qrtAutoInc), 0, Le<uint32_t>(4294967295u), 0, Le<uint32_t>(4294967295u)},
      {FT::qrtExtended, X(65536.0), T(FT::qrtWord16), L, {}, 0, Le<uint16_t>(65535)},
      // 2^63 is beyond Int64 although the double of Int64's largest is 2^63.
      {FT::qrtDouble, D(9223372036854775808.0), T(FT::qrtInt64), L, {}, 0, Le<int64_t>(kMaxStored)},
      {FT::qrtDouble, D(-9223372036854775808.0), T(FT::qrtInt64), 0, Le<int64_t>(kMinStored), 0,
       Le<int64_t>(kMinStored)},
      {FT::qrtDouble, D(-1e300), T(FT::qrtInt64), L, {}, 0, Le<int64_t>(kMinStored)},
      {FT::qrtDouble, D(1e-17), T(FT::qrtInt32), 0, Le<int32_t>(0), 0, Le<int32_t>(0)},
  });
}

TEST_F(Converters, FloatToBooleanComparesWithTheSourcesTolerance) {
  // Zero is false and the rest is true, but checking mode accepts only values within tolerance of
  // 0 or 1. 0.00005 passes as 0 for a Single, while for a Double it is a loss and becomes true.
  // Extended draws its line between 1e-17 and 1e-15. -1.0 is true in best fit but is still refused
  // by checking mode.
  RunConversionCases({
      {FT::qrtSingle, F(0.00005f), T(FT::qrtBoolean), 0, {0x00}, 0, {0x00}},
      {FT::qrtDouble, D(0.00005), T(FT::qrtBoolean), L, {}, 0, {0xFF}},
      {FT::qrtDouble, D(1.0 + 1e-13), T(FT::qrtBoolean), 0, {0xFF}, 0, {0xFF}},
      {FT::qrtDouble, D(-1.0), T(FT::qrtBoolean), L, {}, 0, {0xFF}},
      {FT::qrtExtended, X(1e-17), T(FT::qrtBoolean), 0, {0x00}, 0, {0x00}},
      {FT::qrtExtended, X(1e-15), T(FT::qrtBoolean), L, {}, 0, {0xFF}},
  });
}

TEST_F(Converters, FloatToCurrencyComparesBoundsBeforeConverting) {
  // The value is multiplied by 10000 and rounded, so 0.1 gives 1000. Single 0.1 is slightly more
  // than 0.1 and is refused in checking mode, while the Double is close enough to pass. 1e15
  // exceeds the largest amount, 922337203685477.5807, and is clamped before the conversion to an
  // integer could overflow. NaN ends at the largest amount here, unlike the integer targets, where
  // it gives the lowest value.
  RunConversionCases({
      {FT::qrtSingle, F(0.1f), T(FT::qrtCurrency), L, {}, 0, C(1000)},
      {FT::qrtDouble, D(0.1), T(FT::qrtCurrency), 0, C(1000), 0, C(1000)},
      {FT::qrtDouble, D(0.00005), T(FT::qrtCurrency), L, {}, 0, C(0)},
      {FT::qrtDouble, D(0.00015), T(FT::qrtCurrency), L, {}, 0, C(1)},
      {FT::qrtDouble, D(1e15), T(FT::qrtCurrency), L, {}, 0, C(kMaxStored)},
      {FT::qrtDouble, D(-1e15), T(FT::qrtCurrency), L, {}, 0, C(-kMaxStored)},
      {FT::qrtDouble, D(-922337203685477.5808), T(FT::qrtCurrency), L, {}, 0, C(-kMaxStored)},
      {FT::qrtDouble, D(std::numeric_limits<double>::quiet_NaN()), T(FT::qrtCurrency), L, {}, 0, C(kMaxStored)},
      {FT::qrtDouble, D(-12.5), T(FT::qrtCurrency), 0, C(-125000), 0, C(-125000)},
      // The product's fraction counts, not the decimal digits of the text.
      {FT::qrtDouble, D(-12.3456), T(FT::qrtCurrency), L, {}, 0, C(-123456)},
  });
}

TEST_F(Converters, FloatToFloatKeepsTheSignWhenClamping) {
  // Checking mode tolerates rounding but not a change of magnitude: Double 0.1 to Single passes
  // although digits are lost, while 1e-50 is refused because it would turn into zero. The word
  // 0xC400 is the sign bit plus exponent 0x4400, so that value is -2 to the power 1025, just
  // beyond a double, and gives -1.7e308.
  RunConversionCases({
      {FT::qrtDouble, D(-1e39), T(FT::qrtSingle), L, {}, 0, F(-3.4e38f)},
      {FT::qrtDouble, D(1e39), T(FT::qrtSingle), L, {}, 0, F(3.4e38f)},
      // The bound is the constant 3.4E38 itself.
      {FT::qrtDouble, D(3.402e38), T(FT::qrtSingle), L, {}, 0, F(3.4e38f)},
      {FT::qrtDouble, D(1e-50), T(FT::qrtSingle), L, {}, 0, F(0.0f)},
      {FT::qrtDouble, D(0.0), T(FT::qrtSingle), 0, F(0.0f), 0, F(0.0f)},
      {FT::qrtDouble, D(0.1), T(FT::qrtSingle), 0, F(0.1f), 0, F(0.1f)},
      {FT::qrtSingle, F(0.1f), T(FT::qrtDouble), 0, D(static_cast<double>(0.1f)), 0, D(static_cast<double>(0.1f))},
      {FT::qrtDouble, D(-0.1), T(FT::qrtExtended), 0, X(-0.1), 0, X(-0.1)},
      // Beyond double's range: the largest double with the sign.
      {FT::qrtExtended, XRaw(0x8000000000000000ull, 0xC400), T(FT::qrtDouble), L, {}, 0, D(-1.7e308)},
      // Below double's range the value reads as zero: checking notices.
      {FT::qrtExtended, XRaw(0x8000000000000000ull, 0x0001), T(FT::qrtDouble), L, {}, 0, D(0.0)},
      {FT::qrtExtended, XRaw(0, 0), T(FT::qrtDouble), 0, D(0.0), 0, D(0.0)},
      {FT::qrtExtended, X(12.25), T(FT::qrtSingle), 0, F(12.25f), 0, F(12.25f)},
  });
  // Same type: the stored bytes, also those no double holds.
  const Bytes third = XRaw(0xAAAAAAAAAAAAAAABull, 0x3FFD);
  // The mantissa and exponent of third are those of one third, with more bits than a double has.
  // The Single bytes are a NaN pattern. Both would be at risk in a trip through arithmetic, so
  // equal types must copy the bytes.
  RunConversionCases({
      {FT::qrtExtended, third, T(FT::qrtExtended), 0, third, 0, third},
      {FT::qrtSingle, Bytes{1, 2, 0x80, 0x7F}, T(FT::qrtSingle), 0, Bytes{1, 2, 0x80, 0x7F}, 0,
       Bytes{1, 2, 0x80, 0x7F}},
  });
}

TEST_F(Converters, FloatToBcdGoesThroughTheExactDecimal) {
  // Excess decimals are cut and not rounded: 12.34567 with four decimals is stored as 123456, and
  // 12.35 with one decimal becomes 12.3, stored as 123000. Too many integer digits give all nines,
  // so 1234 in three digits is 999 and infinity in a (4, 2) field is 99.99. For 1e15 in (18, 2)
  // the field has digits enough but the 8 bytes do not; the limit is then kMaxStored with its last
  // two decimals, which the field does not have, set to zero.
  RunConversionCases({
      {FT::qrtDouble, D(0.00001), T(FT::qrtBCD, 10, 4), L, {}, 0, C(0)},
      {FT::qrtDouble, D(12.34567), T(FT::qrtBCD, 10, 4), L, {}, 0, C(123456)},
      {FT::qrtDouble, D(-12.34567), T(FT::qrtBCD, 10, 4), L, {}, 0, C(-123456)},
      {FT::qrtDouble, D(12.3), T(FT::qrtBCD, 10, 4), 0, C(123000), 0, C(123000)},
      {FT::qrtDouble, D(12.35), T(FT::qrtBCD, 5, 1), L, {}, 0, C(123000)},
      // Beyond the field's digits: its largest magnitude.
      {FT::qrtDouble, D(1234.0), T(FT::qrtBCD, 3, 0), L, {}, 0, C(9990000)},
      {FT::qrtDouble, D(-1e20), T(FT::qrtBCD, 20, 4), L, {}, 0, C(-kMaxStored)},
      {FT::qrtDouble, D(1e15), T(FT::qrtBCD, 18, 2), L, {}, 0, C(kMaxStored / 100 * 100)},
      {FT::qrtDouble, D(std::numeric_limits<double>::infinity()), T(FT::qrtBCD, 4, 2), L, {}, 0, C(999900)},
      // Single 0.1 has more digits than four decimals hold.
      {FT::qrtSingle, F(0.1f), T(FT::qrtBCD, 10, 4), L, {}, 0, C(1000)},
      {FT::qrtExtended, XRaw(0x8000000000000000ull, 0x0001), T(FT::qrtBCD, 10, 4), L, {}, 0, C(0)},
  });
}

TEST_F(Converters, CurrencySources) {
  // To integers the stored amount is divided by 10000 with ties to even: 126.5 gives 126 and -2.5
  // gives -2. 127.5 to Int8 also gives 127, because it lies above the bound. To BCD the decimals
  // are cut, so 12.34 in (3, 1) is 12.3, and 1234 in the same field becomes 99.9. kMinStored is
  // replaced by -kMaxStored; between equal types checking mode accepts that, but from Currency to
  // BCD it reports a loss.
  RunConversionCases({
      {FT::qrtCurrency, C(2554000), T(FT::qrtByte), L, {}, 0, {255}},
      {FT::qrtCurrency, C(1275000), T(FT::qrtInt8), L, {}, 0, {127}},
      {FT::qrtCurrency, C(1265000), T(FT::qrtInt8), L, {}, 0, {126}},
      {FT::qrtCurrency, C(-1265000), T(FT::qrtInt8), L, {}, 0, {static_cast<uint8_t>(-126)}},
      {FT::qrtCurrency, C(-25000), T(FT::qrtInt64), L, {}, 0, Le<int64_t>(-2)},
      {FT::qrtCurrency, C(kMaxStored), T(FT::qrtInt64), L, {}, 0, Le<int64_t>(922337203685478)},
      {FT::qrtCurrency, C(-50000), T(FT::qrtWord32), L, {}, 0, Le<uint32_t>(0)},
      {FT::qrtCurrency, C(10000), T(FT::qrtBoolean), 0, {0xFF}, 0, {0xFF}},
      {FT::qrtCurrency, C(20000), T(FT::qrtBoolean), L, {}, 0, {0xFF}},
      {FT::qrtCurrency, C(0), T(FT::qrtBoolean), 0, {0x00}, 0, {0x00}},
      {FT::qrtCurrency, C(kMinStored), T(FT::qrtCurrency), 0, C(-kMaxStored), 0, C(-kMaxStored)},
      {FT::qrtBCD, C(kMinStored), T(FT::qrtBCD, 20, 4), 0, C(-kMaxStored), 0, C(-kMaxStored)},
      {FT::qrtCurrency, C(123400), T(FT::qrtBCD, 3, 1), L, {}, 0, C(123000)},
      {FT::qrtCurrency, C(12340000), T(FT::qrtBCD, 3, 1), L, {}, 0, C(999000)},
      {FT::qrtBCD, C(-123000), T(FT::qrtBCD, 3, 1), 0, C(-123000), 0, C(-123000)},
      {FT::qrtCurrency, C(kMinStored), T(FT::qrtBCD, 19, 4), L, {}, 0, C(-kMaxStored)},
      {FT::qrtCurrency, C(125600), T(FT::qrtDouble), 0, D(12.56), 0, D(12.56)},
      {FT::qrtCurrency, C(kMaxStored), T(FT::qrtDouble), 0, D(922337203685477.5807), 0, D(922337203685477.5807)},
      {FT::qrtCurrency, C(-5000), T(FT::qrtSingle), 0, F(-0.5f), 0, F(-0.5f)},
      {FT::qrtCurrency, C(-5000), T(FT::qrtExtended), 0, X(-0.5), 0, X(-0.5)},
      {FT::qrtCurrency, C(0x0102030405060708), T(FT::qrtByteArray, 8), 0, C(0x0102030405060708), 0,
       C(0x0102030405060708)},
  });
}

TEST_F(Converters, NumberTextsFollowTheTargetLocale) {
  // Thirty characters are more than the longest text below needs, so these cases test the wording
  // of a number and never its cutting.
  const TargetShape wide = T(FT::qrtWideString, 30);
  // Builds a row in which checking mode and best fit must both succeed with the same bytes.
  auto same = [](FT source, Bytes value, TargetShape target, Bytes want) {
    return ConversionCase{source, value, target, 0, want, 0, want};
  };
  // A text has at most 15 significant digits. 999999999999999 is still written out, while 1e15
  // switches to exponent form; at the small end 0.0001 is written out and 0.00001 becomes 1E-5.
  // Single 0.1 is widened first and so shows the digits of its real value. The same limit rounds
  // the largest currency amounts to whole numbers. Locales 0x040C and 0x0407 give a comma, 0x0409
  // a point.
  RunConversionCases({
      same(FT::qrtDouble, D(1e15), wide, WideText(u"1E15")),
      same(FT::qrtDouble, D(999999999999999.0), wide, WideText(u"999999999999999")),
      same(FT::qrtDouble, D(0.00001), wide, WideText(u"1E-5")),
      same(FT::qrtDouble, D(-0.000015), wide, WideText(u"-1.5E-5")),
      same(FT::qrtDouble, D(0.0001), wide, WideText(u"0.0001")),
      same(FT::qrtDouble, D(0.1), wide, WideText(u"0.1")),
      same(FT::qrtDouble, D(0.0), wide, WideText(u"0")),
      same(FT::qrtDouble, D(-123456789012345678.0), wide, WideText(u"-1.23456789012346E17")),
      same(FT::qrtDouble, D(std::numeric_limits<double>::quiet_NaN()), wide, WideText(u"NAN")),
      same(FT::qrtSingle, F(0.1f), wide, WideText(u"0.100000001490116")),
      same(FT::qrtExtended, X(2.5e-300), wide, WideText(u"2.5E-300")),
      same(FT::qrtCurrency, C(125600), wide, WideText(u"12.56")),
      same(FT::qrtCurrency, C(kMinStored + 1), wide, WideText(u"-922337203685478")),
      same(FT::qrtCurrency, C(1), wide, WideText(u"0.0001")),
      same(FT::qrtBCD, C(-5), wide, WideText(u"-0.0005")),
      // The separator of the target's locale.
      same(FT::qrtDouble, D(-1.25), T(FT::qrtWideString, 30, 0, 0x040C), WideText(u"-1,25")),
      same(FT::qrtDouble, D(1.5e-7), T(FT::qrtNullString, 30, 0, 0x0407), NullText("1,5E-7")),
      same(FT::qrtCurrency, C(12345), T(FT::qrtShortString, 30, 0, 0x0409), ShortText("1.2345")),
      same(FT::qrtCurrency, C(12345), T(FT::qrtShortString, 30, 0, 0x0407), ShortText("1,2345")),
  });
}

TEST_F(Converters, TextTargetsCheckTheTextTheyMade) {
  // Checking mode refuses a text longer than the field, and best fit keeps its beginning without
  // rounding: 12.5678 in five characters is 12.56 and not 12.57. The separator counts as a
  // character. A character target takes just the first one, so 12 gives '1' and -3 gives '-', and
  // checking mode accepts only one-character texts such as 7. -922337203685478 has exactly 16
  // characters and so passes at that length.
  RunConversionCases({
      {FT::qrtDouble, D(12.5678), T(FT::qrtNullString, 5, 0, 0x040C), L, {}, 0, NullText("12,56")},
      {FT::qrtDouble, D(12.5678), T(FT::qrtNullString, 5, 0, 0x0407), L, {}, 0, NullText("12,56")},
      {FT::qrtDouble, D(12.5678), T(FT::qrtNullString, 5, 0, 0x0409), L, {}, 0, NullText("12.56")},
      {FT::qrtDouble, D(12.567), T(FT::qrtNullString, 6), 0, NullText("12.567"), 0, NullText("12.567")},
      // Although every double's widest text (-1.7E308) fits eight
      // characters, a longer text is refused, not cut.
      {FT::qrtDouble, D(0.123456789), T(FT::qrtShortString, 8), L, {}, 0, ShortText("0.123456")},
      {FT::qrtCurrency, C(-9223372036854775807), T(FT::qrtWideString, 16), 0, WideText(u"-922337203685478"), 0,
       WideText(u"-922337203685478")},
      {FT::qrtCurrency, C(1234567), T(FT::qrtWideString, 5), L, {}, 0, WideText(u"123.4")},
      {FT::qrtDouble, D(7.0), T(FT::qrtChar), 0, {'7'}, 0, {'7'}},
      {FT::qrtDouble, D(12.0), T(FT::qrtChar), L, {}, 0, {'1'}},
      {FT::qrtDouble, D(-3.0), T(FT::qrtWideChar), L, {}, 0, {'-', 0}},
      {FT::qrtDouble, D(0.5), T(FT::qrtChar, 0, 0, 0x0407), L, {}, 0, {'0'}},
      {FT::qrtSingle, F(9.0f), T(FT::qrtWideChar), 0, {'9', 0}, 0, {'9', 0}},
      {FT::qrtCurrency, C(90000), T(FT::qrtChar), 0, {'9'}, 0, {'9'}},
      {FT::qrtCurrency, C(100000), T(FT::qrtWideChar), L, {}, 0, {'1', 0}},
      {FT::qrtCurrency, C(5000), T(FT::qrtChar), L, {}, 0, {'0'}},
  });
}

TEST_F(Converters, FloatAndCurrencyPairsWithoutConverter) {
  // Byte arrays smaller than the stored value.
  EXPECT_FALSE(ConvertOnce(FT::qrtSingle, F(1), T(FT::qrtByteArray, 3), Mode::BestFit).resolved);
  // The smallest array that works is the size of the stored value: 4 bytes for Single, 10 for
  // Extended and 8 for BCD. The other three checks use one byte less, and even best fit finds no
  // converter there.
  EXPECT_TRUE(ConvertOnce(FT::qrtSingle, F(1), T(FT::qrtByteArray, 4), Mode::Checking).resolved);
  EXPECT_FALSE(ConvertOnce(FT::qrtExtended, X(1), T(FT::qrtByteArray, 9), Mode::BestFit).resolved);
  EXPECT_FALSE(ConvertOnce(FT::qrtBCD, C(1), T(FT::qrtByteArray, 7), Mode::BestFit).resolved);
  // Sixteen units are passed so that a refusal cannot come from a target that is too short; the
  // pair of types itself has no converter.
  for (FT source : {FT::qrtSingle, FT::qrtDouble, FT::qrtExtended, FT::qrtCurrency, FT::qrtBCD})
    for (FT t : {FT::qrtDate, FT::qrtTime, FT::qrtDateTime, FT::qrtGuid, FT::qrtBlob, FT::qrtFmtBCD, FT::qrtInterval})
      EXPECT_FALSE(ConvertOnce(source, C(0), T(t, 16), Mode::BestFit).resolved)
          << qrFieldTypeEnumName(source) << " " << qrFieldTypeEnumName(t);
  // BCD sources share the currency converter because both store the amount times 10000. at(0)
  // throws on an empty cell, so a missing registration fails the test and does not read past the
  // end.
  EXPECT_EQ(qrFieldMapperCell(FT::qrtBCD, FT::qrtWideString).at(0).Class->Name(), "TqrCurrencyMapper");
  EXPECT_EQ(qrFieldMapperCell(FT::qrtExtended, FT::qrtRecRev).at(0).Class->Name(), "TqrExtendedMapper");
}

}  // namespace
