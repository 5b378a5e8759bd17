/*
 * Exercises packed decimal numbers: reading and writing them as text, converting them to the
 * stored byte form, and comparing and rounding them. Tables of cases drive most tests; Describe
 * turns a value into a readable line, Hex shows stored bytes, and OverflowMessage turns the coded
 * overflow error into text to compare. Two exception families occur, the platform's own with plain
 * messages and EqrBcdOverflow with code 9985. The last test also measures allocated bytes, to show
 * that huge exponents are settled without writing the number out.
 */
#include "foundation/bcd.h"
#include "foundation/decimal_number.h"
#include "foundation/hex.h"
#include "foundation/qrllExceptions.h"
#include "foundation/variant.h"
#include "tests/foundation/alloc_counter.h"
#include <cstring>
#include <string>
#include <gtest/gtest.h>

using namespace qr;

namespace {

std::string Hex(const uint8_t* p, size_t n) { return qrBytesToHex(p, n); }

// "P=5 S=2 neg=0 digits=12345"
std::string Describe(const TBcd& b) {
  std::string digits;
  // Precision is a plain byte, so the loop also stops at 64, the largest number of digits a value
  // may have.
  for (int i = 0; i < b.Precision && i < 64; ++i) digits += static_cast<char>('0' + b.Digit(i));
  return "P=" + std::to_string(b.Precision) + " S=" + std::to_string(b.Places()) +
         " neg=" + std::to_string(b.IsNegative() ? 1 : 0) + " digits=" + digits;
}

TBcd Bcd(std::string_view text) { return qrStrToBcd(text); }

const std::string kBcdOverflow = "QuarlDB: BCD overflow [$2701/9985]";

// Returns the message so that a missing exception shows up as a text mismatch. Exceptions of other
// types pass through and fail the test.
template <class F>
std::string OverflowMessage(F f) {
  try {
    f();
  } catch (const EqrBcdOverflow& e) {
    EXPECT_EQ(e.ErrorCode, 9985);
    return e.Message();
  }
  return "no exception";
}

}  // namespace

TEST(PackedBcd, TextParsing) {
  // Leading zeros are dropped, so "0.5" has one digit and one place. Zero and the empty text are
  // special: both give eight zero digits with two places.
  struct Case {
    const char* text;
    char sep;
    const char* result;  // Describe(), or "" when the text is refused
  } cases[] = {
      {"123.45", '.', "P=5 S=2 neg=0 digits=12345"},
      {"0.5", '.', "P=1 S=1 neg=0 digits=5"},
      {"-12", '.', "P=2 S=0 neg=1 digits=12"},
      {"-0.5", '.', "P=1 S=1 neg=1 digits=5"},
      {"1,5", ',', "P=2 S=1 neg=0 digits=15"},
      {"0012", '.', "P=2 S=0 neg=0 digits=12"},
      {"5.", '.', "P=1 S=0 neg=0 digits=5"},
      {"", '.', "P=8 S=2 neg=0 digits=00000000"},
      {"0", '.', "P=8 S=2 neg=0 digits=00000000"},
      {"1 5", '.', ""},
      {"+1", '.', ""},
      {" 1", '.', ""},
      {"1e5", '.', ""},
      {"1,5", '.', ""},
      {"1.2.3", '.', ""},
      {"1-2", '.', ""},
      {"-", '.', ""},
      {".", '.', ""},
  };
  for (const auto& c : cases) {
    TBcd b;
    bool ok = qrTryStrToBcdSep(c.text, c.sep, b);
    EXPECT_EQ(ok ? Describe(b) : "", c.result) << c.text;
  }
}

TEST(PackedBcd, LongTextsKeepTheFirst64Characters) {
  // The text has 40 + 1 + 40 = 81 characters. The first 64 hold 40 digits, the point and 23
  // decimals, hence precision 63 and 23 places.
  std::string intPart(40, '7'), frac(40, '3');
  TBcd b;
  ASSERT_TRUE(qrTryStrToBcdSep(intPart + "." + frac, '.', b));
  EXPECT_EQ(b.Precision, 63);
  EXPECT_EQ(b.Places(), 23);
  // An integer part of 65 digits is refused instead of cut, with or without decimals behind it.
  EXPECT_FALSE(qrTryStrToBcdSep(std::string(65, '9'), '.', b));
  EXPECT_FALSE(qrTryStrToBcdSep(std::string(65, '9') + ".5", '.', b));
}

TEST(PackedBcd, StrToBcdRaisesThePlatformMessage) {
  try {
    qrStrToBcd("1x");
    FAIL();
  } catch (const EBcdException& e) {
    EXPECT_EQ(std::string(e.what()), "1x is not a valid BCD value");
  }
  // A float whose text has an exponent is no BCD text.
  try {
    qrDoubleToBcd(1e20);
    FAIL();
  } catch (const EBcdException& e) {
    EXPECT_EQ(std::string(e.what()), "1E20 is not a valid BCD value");
  }
  EXPECT_EQ(Describe(qrDoubleToBcd(-2.25)), "P=3 S=2 neg=1 digits=225");
}

TEST(PackedBcd, BcdToStr) {
  // Packs a value by hand, which allows leading and trailing zeros and precisions that the text
  // parser would not produce.
  auto make = [](int p, int s, bool neg, std::string digits) {
    TBcd b;
    b.Precision = static_cast<uint8_t>(p);
    b.SignSpecialPlaces = static_cast<uint8_t>(s | (neg ? 0x80 : 0));
    // Two digits share a byte, the even index in the high half: "1234" becomes 12 34 in
    // hexadecimal.
    for (size_t i = 0; i < digits.size(); ++i)
      b.Fraction[i / 2] |= static_cast<uint8_t>((digits[i] - '0') << (i % 2 ? 0 : 4));
    return b;
  };
  // Zeros that carry no value are left out and a zero loses its sign. Places may exceed the
  // digits: digit 5 with 3 places is 0.005.
  struct Case {
    TBcd value;
    const char* text;
  } cases[] = {
      {make(4, 2, false, "1200"), "12"},       {make(4, 2, false, "1234"), "12.34"},
      {make(3, 1, true, "005"), "-0.5"},       {make(2, 2, false, "05"), "0.05"},
      {make(1, 0, true, "0"), "0"},            {make(3, 1, true, "000"), "0"},
      {make(5, 0, false, "00120"), "120"},     {make(1, 3, false, "5"), "0.005"},
      {Bcd("123.45"), "123.45"},               {make(8, 2, false, "00000000"), "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(qrBcdToStr(c.value), c.text) << c.text;
  // 0 and 65 lie just outside the valid precisions of 1 to 64.
  for (int p : {0, 65}) {
    try {
      qrBcdToStr(make(p, 0, false, ""));
      FAIL();
    } catch (const EBcdOverflowException& e) {
      EXPECT_EQ(std::string(e.what()), "BCD overflow");
    }
  }
}

TEST(PackedBcd, FmtBcdToBcdAlignsAndCuts) {
  // The stored form is a precision byte, a byte with sign bit and places, then the digits packed
  // from the left. 123.456 as (5,2) is 05 02 12 34 50. As (4,2) the leading 1 is lost as well,
  // leaving 22 kept as 2345 with both flags set.
  struct Case {
    const char* source;
    bool negativeZero;
    int p, s;
    const char* bytes;  // the first (P + 1) div 2 + 2 bytes
    uint8_t flags;
  } cases[] = {
      {"123.456", false, 5, 2, "0502123450", qrBcdPrecisionLostFlag},  // the 6 is cut, not rounded
      {"123.456", false, 4, 2, "04022345", qrBcdOverflowFlag | qrBcdPrecisionLostFlag},
      {"-0.5", false, 3, 1, "03810050", 0},
      {"7", false, 6, 3, "0603007000", 0},
      {"0.001", false, 4, 2, "04020000", qrBcdPrecisionLostFlag},
      {"120", false, 2, 0, "020020", qrBcdOverflowFlag},
      {"0", true, 3, 1, "03810000", 0},  // a zero keeps its sign bit
  };
  for (const auto& c : cases) {
    TBcd src = Bcd(c.source);
    if (c.negativeZero) src.SignSpecialPlaces |= 0x80;
    uint8_t buf[qrBcdBufferSize];
    // The fill pattern makes a byte the conversion did not write visible in the checks below.
    std::memset(buf, 0xAA, sizeof buf);
    uint8_t flags = qrFmtBcdToBcd(src, buf, c.p, c.s);
    EXPECT_EQ(Hex(buf, qrFmtBcdSize(c.p)), c.bytes) << c.source << " " << c.p << "," << c.s;
    EXPECT_EQ(flags, c.flags) << c.source;
    for (size_t i = qrFmtBcdSize(c.p); i < sizeof buf; ++i) ASSERT_EQ(buf[i], 0) << "work buffer is zero-filled";
  }
  TBcd nz = Bcd("0");
  nz.SignSpecialPlaces |= 0x80;
  EXPECT_EQ(qrBcdToStr(nz), "0");
}

TEST(PackedBcd, CheckedConversionsRaiseOnlyOutsideAllowed) {
  uint8_t buf[qrBcdBufferSize];
  // The fourth argument names the losses the caller accepts. 1.239 as (4,2) drops the 9, which
  // passes with the precision flag and raises without it.
  EXPECT_NO_THROW(qrFmtBcdToBcdChecked(Bcd("1.239"), 4, 2, qrBcdPrecisionLostFlag, buf));
  EXPECT_EQ(Hex(buf, 4), "04020123");
  EXPECT_EQ(OverflowMessage([&] { qrFmtBcdToBcdChecked(Bcd("1.239"), 4, 2, 0, buf); }), kBcdOverflow);
  // 123 needs three integer digits and (4,2) has two. Accepting lost precision does not cover that
  // overflow.
  EXPECT_EQ(OverflowMessage([&] { qrFmtBcdToBcdChecked(Bcd("123"), 4, 2, qrBcdPrecisionLostFlag, buf); }),
            kBcdOverflow);
  // Precision and scale outside the stored form's limits.
  EXPECT_EQ(OverflowMessage([&] { qrFmtBcdToBcd(Bcd("1"), buf, 65, 0); }), kBcdOverflow);
  EXPECT_EQ(OverflowMessage([&] { qrFmtBcdToBcd(Bcd("1"), buf, 0, 0); }), kBcdOverflow);
  EXPECT_EQ(OverflowMessage([&] { qrFmtBcdToBcd(Bcd("1"), buf, 10, 64); }), kBcdOverflow);
}

TEST(PackedBcd, CurrencyToStoredForm) {
  uint8_t buf[qrBcdBufferSize];
  EXPECT_EQ(qrCurrToBcd(buf, 6, 2, Currency{123456}), qrBcdPrecisionLostFlag);  // 12.3456
  EXPECT_EQ(Hex(buf, 5), "0602001234");
  // The smallest Currency has a magnitude of 9223372036854775808, one more than a positive int64
  // can hold, so this catches a conversion that simply negates the value. Its 19 digits need
  // precision 19.
  EXPECT_EQ(qrCurrToBcd(buf, 19, 4, Currency{INT64_MIN}), 0);
  EXPECT_EQ(Hex(buf, 12), "138492233720368547758080");
  // -5000 is -0.5. The second byte is the sign bit 80 plus 2 places, and nothing is cut, so the
  // flags are 0.
  EXPECT_EQ(qrCurrToBcdChecked(6, 2, qrBcdPrecisionLostFlag, Currency{-5000}, buf), 0);
  EXPECT_EQ(Hex(buf, 5), "0682000050");
  EXPECT_EQ(OverflowMessage([&] { qrCurrToBcdChecked(3, 2, 0, Currency{123456}, buf); }), kBcdOverflow);
}

TEST(PackedBcd, VariantToStoredForm) {
  uint8_t buf[8];
  std::memset(buf, 0xAA, sizeof buf);
  // Too short a buffer: refused before anything is written.
  EXPECT_EQ(OverflowMessage([&] { qrVariantToBcd(Variant(1.5), 9, 2, 6, buf); }), kBcdOverflow);
  EXPECT_EQ(Hex(buf, 8), "AAAAAAAAAAAAAAAA");
  qrVariantToBcd(Variant("-12.345"), 5, 2, 5, buf);
  EXPECT_EQ(Hex(buf, 6), "0582012340AA");  // only Length bytes are written
  qrVariantToBcd(Variant(Currency{5}), 4, 4, 4, buf);
  EXPECT_EQ(Hex(buf, 4), "04040005");
  // 1000 has four integer digits, while (5,2) leaves room for three.
  EXPECT_EQ(OverflowMessage([&] { qrVariantToBcd(Variant(1000), 5, 2, 5, buf); }), kBcdOverflow);
  // This number is 2 to the 53rd plus 1, negated, which a double cannot hold. Getting all 16
  // digits back shows that the conversion does not pass through floating point.
  EXPECT_EQ(qrVariantToFmtBcd(Variant(int64_t(-9007199254740993))).Precision, 16);
  EXPECT_EQ(qrBcdToStr(qrVariantToFmtBcd(Variant(int64_t(-9007199254740993)))), "-9007199254740993");
  Variant v = qrBcdToVariant(Bcd("4.5"));
  EXPECT_EQ(v.VarType(), varFMTBcd);
  EXPECT_EQ(qrBcdToStr(qrVariantToFmtBcd(v)), "4.5");
}

TEST(PackedBcd, CurrencyCheckedAgainstPrecisionAndScale) {
  struct Case {
    Variant value;
    int p, s;
    int64_t units;  // F: EqrBcdOverflow expected
  };
  // Marks a case that must raise. The value is not the expected result of any row, so it cannot be
  // confused with one.
  constexpr int64_t F = INT64_MIN + 1;
  // Results are in ten-thousandths. Near the lower limit, INT64_MIN + 4 ends in 5804 and rounds at
  // 3 places to 5800, which is INT64_MIN + 8. INT64_MIN + 2 ends in 5806 and would round to 5810,
  // past the limit, so it raises.
  Case cases[] = {
      {Variant(2.5), 5, 0, 20000},          // ties to even
      {Variant(3.5), 5, 0, 40000},
      {Variant(-2.5), 5, 0, -20000},
      {Variant(1.23456), 10, 4, 12346},     // currency keeps 4 decimals
      {Variant(1.2345), 10, 3, 12340},      // 1.2345 -> 1.234 (even)
      {Variant(1.2355), 10, 3, 12360},
      {Variant(99.99), 4, 2, 999900},       // the largest DECIMAL(4,2)
      {Variant(100), 4, 2, F},              // needs three integer digits
      {Variant(100.9999), 4, 2, F},
      {Variant(99.995), 4, 2, F},           // rounds to 100.00
      {Variant(99.994), 4, 2, 999900},
      {Variant(-99.99), 4, 2, -999900},
      {Variant(-100), 4, 2, F},
      {Variant(0), 2, 2, F},                // P <= S takes nothing
      {Variant(1), 3, 4, F},
      {Variant("12.5"), 5, 1, 125000},
      {Variant(Currency{INT64_MAX}), 19, 0, F},  // rounding past the currency limit
      {Variant(Currency{INT64_MAX}), 19, 4, INT64_MAX},
      {Variant(Currency{INT64_MIN}), 19, 4, F},
      {Variant(Currency{INT64_MIN + 2}), 19, 3, F},
      {Variant(Currency{INT64_MIN + 4}), 19, 3, INT64_MIN + 8},
      {Variant(1e20), 30, 2, F},            // outside the currency range
      {Variant(99999999999999.0), 14, 0, 999999999999990000},
      {Variant(99999999999999.0), 15, 1, 999999999999990000},
  };
  for (const auto& c : cases) {
    if (c.units == F) {
      EXPECT_EQ(OverflowMessage([&] { qrVariantToCurrencyChecked(c.value, c.p, c.s); }), kBcdOverflow)
          << c.value.AsString() << " " << c.p << "," << c.s;
    } else {
      EXPECT_EQ(qrVariantToCurrencyChecked(c.value, c.p, c.s).Value, c.units)
          << c.value.AsString() << " " << c.p << "," << c.s;
    }
  }
  // Text that is no number is a cast error, kept apart from the overflow error.
  EXPECT_THROW(qrVariantToCurrencyChecked(Variant("abc"), 5, 2), EVariantTypeCastError);
}

TEST(PackedBcd, RoutineTableInItsOrder) {
  const TqrBcdRoutines& r = qrBcdRoutines;
  EXPECT_EQ(r.BcdToDouble(Bcd("-1.25")), -1.25);
  EXPECT_EQ(r.BcdCompare(Bcd("1.50"), Bcd("1.5")), 0);
  EXPECT_EQ(r.BcdCompare(Bcd("-1"), Bcd("0.5")), -1);
  EXPECT_EQ(r.BcdCompare(Bcd("10"), Bcd("9.99")), 1);
  EXPECT_EQ(Describe(r.StrToBcd("9.5")), "P=2 S=1 neg=0 digits=95");
  EXPECT_EQ(Describe(r.StrToBcdSep("9,5", ',')), "P=2 S=1 neg=0 digits=95");
  EXPECT_EQ(qrBcdToStr(r.DoubleToBcd(0.1)), "0.1");
  TBcd b;
  EXPECT_TRUE(r.TryStrToBcd("7", b));
  // With a comma as separator, the point in "7.5" is an invalid character.
  EXPECT_FALSE(r.TryStrToBcdSep("7.5", ',', b));
  Currency c;
  EXPECT_TRUE(r.BcdToCurr(Bcd("1.23455"), c));
  EXPECT_EQ(c.Value, 12346);  // ties to even
  EXPECT_TRUE(r.BcdToCurr(Bcd("1.23445"), c));
  EXPECT_EQ(c.Value, 12344);
  // The lower limit of Currency is reachable, but the same magnitude without the sign is one unit
  // too large, because the upper limit ends in 5807.
  EXPECT_TRUE(r.BcdToCurr(Bcd("-922337203685477.5808"), c));
  EXPECT_EQ(c.Value, INT64_MIN);
  EXPECT_FALSE(r.BcdToCurr(Bcd("922337203685477.5808"), c));
  EXPECT_FALSE(r.BcdToCurr(TBcd{}, c));  // precision 0
}

TEST(PackedBcd, CompareIgnoresSignOfZeroAndLayout) {
  // The parser gives zero without a sign, so the sign bit is set by hand. Comparison must still
  // treat it as equal to plain zero.
  TBcd nz = Bcd("0.0");
  nz.SignSpecialPlaces |= 0x80;
  EXPECT_EQ(qrBcdCompare(nz, Bcd("0")), 0);
  EXPECT_EQ(qrBcdCompare(Bcd("0.001"), Bcd("-1000")), 1);
  // Among negative values the larger magnitude is the smaller number, so -2 ranks above -10.
  EXPECT_EQ(qrBcdCompare(Bcd("-2"), Bcd("-10")), 1);
}

TEST(PackedBcd, ExponentsFarOutsideTheRangeSettleInLittleMemory) {
  // Beyond 63 places a value is the zero of 63 places, as it is just past them.
  const std::string zero63 = "P=63 S=63 neg=0 digits=" + std::string(63, '0');
  const std::string negZero63 = "P=63 S=63 neg=1 digits=" + std::string(63, '0');
  // 1e-62 still fits below the limit of 63 places, so its digit survives as the last of 62.
  const std::string tiny62 = "P=62 S=62 neg=0 digits=" + std::string(61, '0') + "1";
  // A reference, so the strings it names are declared before the table and must outlive it.
  struct Case {
    const char* text;
    const std::string& bcd;  // Describe() of the result, "overflow" for the error
  };
  const std::string overflow = "overflow";
  const Case cases[] = {
      {"1e-999999999", zero63},     {"1e-99999999999999999999", zero63}, {"123.45e-999999999", zero63},
      {"1e-70", zero63},            {"-1e-999999999", negZero63},        {"1e999999999", overflow},
      {"-1e99999999999999999999", overflow}, {"1e-62", tiny62},
  };
  for (const auto& c : cases) {
    // Created anew for each case, so the count covers that conversion and the small strings around
    // it.
    qrtest::AllocationMeter meter;
    std::string got;
    try {
      got = Describe(Variant(c.text).AsBcd());
    } catch (const EBcdOverflowException&) {
      got = "overflow";
    }
    EXPECT_EQ(got, c.bcd) << c.text;
    // Writing out an exponent of 999999999 digit by digit would take hundreds of megabytes, far
    // above this limit of 64 KB.
    EXPECT_LT(meter.Bytes(), 64u * 1024) << c.text;
  }
  // The other readers of decimal text settle such exponents too.
  qrtest::AllocationMeter meter;
  EXPECT_EQ(StrToFloat("1e-999999999"), 0.0);
  EXPECT_EQ(StrToCurr("-1e-999999999"), Currency{0});
  Currency c;
  EXPECT_FALSE(TryStrToCurr("1e999999999", c));
  uint8_t buf[qrBcdBufferSize];
  // The whole buffer size is passed as the length, although precision 10 needs only 5 + 2 = 7
  // bytes, the ones compared next.
  qrVariantToBcd(Variant("1e-999999999"), 10, 2, sizeof buf, buf);
  EXPECT_EQ(Hex(buf, 7), "0A020000000000");
  // One meter spans all the readers above, so together they have to stay below the limit.
  EXPECT_LT(meter.Bytes(), 64u * 1024);
}
