// Boolean and integer converters: tables of source value, target field and
// mode against the target bytes or the refusal.
#include "dictionary/qrsdDataDictionary.h"
#include "foundation/extended.h"
#include "foundation/hex.h"
#include "mapping/qrsdFieldMapper.h"
#include "mapping/qrsdFieldMapperDescriptor.h"
#include "mapping/register_mapping.h"
#include "tests/mapping/converter_cases.h"
#include "tests/mapping/mapping_fixture.h"
#include <cstring>
#include <gtest/gtest.h>

using namespace qr;
using namespace qr::test;

namespace {

using FT = TqrFieldType;
using Converters = RegisteredMapping;

// Converts source bytes into a zero-filled target field of the given shape.
Outcome Convert(FT sourceType, const Bytes& source, FT targetType, int32_t units, int32_t decimals, bool bestFit) {
  // The locale is not passed, so it keeps its default; integer texts contain no decimal separator
  // that could depend on it.
  return ConvertOnce(sourceType, source, {targetType, units, decimals}, bestFit ? Mode::BestFit : Mode::Checking);
}

// One row per conversion, judged in both modes. It is flatter than ConversionCase, with units and
// decimals beside the type, and RunCases translates it.
struct Case {
  FT source;
  Bytes value;
  FT target;
  int32_t units, decimals;
  // Expected target bytes (prefix) or 10002, per mode.
  int32_t checkCode;
  // Left empty when checking mode refuses the value, as there are then no converted bytes to
  // compare.
  Bytes checkBytes;
  int32_t fitCode;
  Bytes fitBytes;
};

void RunCases(const std::vector<Case>& cases) {
  std::vector<ConversionCase> all;
  // The field order has to match ConversionCase: checking code and bytes before best-fit code and
  // bytes. Swapping the pairs would still compile, because their types are the same.
  for (const Case& c : cases)
    all.push_back({c.source, c.value, {c.target, c.units, c.decimals}, c.checkCode, c.checkBytes, c.fitCode, c.fitBytes});
  RunConversionCases(all);
}

Bytes Text(const std::string& s, bool shortString) { return shortString ? ShortText(s) : NullText(s); }
// Widens character by character, which is right for the digits and minus signs used here but would
// not decode UTF-8.
Bytes WideOf(const std::string& s) { return WideText(std::u16string(s.begin(), s.end())); }
// Ten bytes is the size of an extended value: 8 of mantissa and 2 of sign and exponent.
Bytes Ext(double v) {
  Bytes b(10);
  qrDoubleToExtended(v, b.data());
  return b;
}

TEST_F(Converters, IntegerToIntegerWidensAndNarrows) {
  // Best fit goes to the nearest bound: 300 gives 255 for a Byte and -5 gives 0 for a Word16. The
  // byte 0xFF shows that the source type decides the widening: as Int8 it is -1 in an Int64, as
  // Byte it is 255 in an Int16. AutoInc and RecRev behave as unsigned 32-bit values.
  RunCases({
      {FT::qrtInt16, Le<int16_t>(300), FT::qrtByte, 0, 0, L, {}, 0, {255}},
      {FT::qrtInt16, Le<int16_t>(-5), FT::qrtWord16, 0, 0, L, {}, 0, Le<uint16_t>(0)},
      {FT::qrtByte, {200}, FT::qrtInt8, 0, 0, L, {}, 0, {127}},
      {FT::qrtWord32, Le<uint32_t>(3000000000u), FT::qrtInt32, 0, 0, L, {}, 0, Le<int32_t>(2147483647)},
      {FT::qrtInt8, {0xFF}, FT::qrtInt64, 0, 0, 0, Le<int64_t>(-1), 0, Le<int64_t>(-1)},
      {FT::qrtByte, {0xFF}, FT::qrtInt16, 0, 0, 0, Le<int16_t>(255), 0, Le<int16_t>(255)},
      {FT::qrtInt64, Le<int64_t>(INT64_MIN), FT::qrtAutoInc, 0, 0, L, {}, 0, Le<uint32_t>(0)},
      {FT::qrtRecRev, Le<uint32_t>(70000), FT::qrtWord16, 0, 0, L, {}, 0, Le<uint16_t>(65535)},
      {FT::qrtInt32, Le<int32_t>(-32768), FT::qrtInt16, 0, 0, 0, Le<int16_t>(-32768), 0, Le<int16_t>(-32768)},
  });
}

TEST_F(Converters, IntegerToScalarTargets) {
  // The largest whole amount whose product with 10000 fits 8 bytes, 922337203685477. One more is
  // refused by checking mode, and best fit writes this bound, so no fraction is added to reach the
  // maximum.
  const int64_t bound = INT64_MAX / 10000;
  // 4294967296 has only zeros in its low 32 bits, so a converter that looked at just those would
  // call it false. 2 to the power 53 plus 1 lies between two doubles and is rounded to the even
  // one, which checking mode accepts.
  RunCases({
      {FT::qrtInt64, Le<int64_t>(4294967296), FT::qrtBoolean, 0, 0, L, {}, 0, {0xFF}},
      {FT::qrtInt32, Le<int32_t>(1), FT::qrtBoolean, 0, 0, 0, {0xFF}, 0, {0xFF}},
      {FT::qrtInt8, {0}, FT::qrtBoolean, 0, 0, 0, {0x00}, 0, {0x00}},
      {FT::qrtInt64, Le<int64_t>(bound + 1), FT::qrtCurrency, 0, 0, L, {}, 0, Le<int64_t>(bound * 10000)},
      {FT::qrtInt64, Le<int64_t>(-bound), FT::qrtCurrency, 0, 0, 0, Le<int64_t>(-bound * 10000), 0,
       Le<int64_t>(-bound * 10000)},
      {FT::qrtWord32, Le<uint32_t>(4294967295u), FT::qrtCurrency, 0, 0, 0, Le<int64_t>(42949672950000), 0,
       Le<int64_t>(42949672950000)},
      {FT::qrtInt64, Le<int64_t>((int64_t{1} << 53) + 1), FT::qrtDouble, 0, 0, 0, Le<double>(9007199254740992.0), 0,
       Le<double>(9007199254740992.0)},
      {FT::qrtInt16, Le<int16_t>(-3), FT::qrtSingle, 0, 0, 0, Le<float>(-3), 0, Le<float>(-3)},
      {FT::qrtInt32, Le<int32_t>(-1000), FT::qrtExtended, 0, 0, 0, Ext(-1000), 0, Ext(-1000)},
      // The extended form holds every 64-bit value exactly.
      {FT::qrtInt64, Le<int64_t>(INT64_MIN), FT::qrtExtended, 0, 0, 0,
       {0, 0, 0, 0, 0, 0, 0, 0x80, 0x3E, 0xC0}, 0, {0, 0, 0, 0, 0, 0, 0, 0x80, 0x3E, 0xC0}},
      {FT::qrtInt8, {0xFF}, FT::qrtByteArray, 1, 0, 0, {0xFF}, 0, {0xFF}},
      {FT::qrtWord16, Le<uint16_t>(0x1234), FT::qrtByteArray, 4, 0, 0, {0x34, 0x12, 0, 0}, 0, {0x34, 0x12, 0, 0}},
  });
  // A byte array too small for the source has no converter.
  EXPECT_FALSE(Convert(FT::qrtInt32, Le<int32_t>(1), FT::qrtByteArray, 3, 0, true).resolved);
  // Four bytes is the exact size of an Int32, so this is the smallest array that is served, even
  // in checking mode.
  EXPECT_TRUE(Convert(FT::qrtInt32, Le<int32_t>(1), FT::qrtByteArray, 4, 0, false).resolved);
  // Targets outside the 21 are not served.
  for (FT t : {FT::qrtDate, FT::qrtTime, FT::qrtGuid, FT::qrtBlob, FT::qrtFmtBCD, FT::qrtInterval})
    EXPECT_FALSE(Convert(FT::qrtInt16, Le<int16_t>(1), t, 16, 0, true).resolved) << qrFieldTypeEnumName(t);
}

TEST_F(Converters, IntegerToBcdKeepsTheFieldsDigits) {
  // The limit is the number of integer digits, units minus decimals. A (3, 1) field has two: 99
  // fits, while 120 becomes 99.9, stored as 999000, and -120 becomes the same with a minus sign.
  // Boolean 0xFF counts as -1 here and gives -10000.
  RunCases({
      {FT::qrtInt16, Le<int16_t>(999), FT::qrtBCD, 2, 0, L, {}, 0, Le<int64_t>(990000)},
      {FT::qrtInt16, Le<int16_t>(1234), FT::qrtBCD, 3, 0, L, {}, 0, Le<int64_t>(9990000)},
      {FT::qrtInt16, Le<int16_t>(99), FT::qrtBCD, 3, 1, 0, Le<int64_t>(990000), 0, Le<int64_t>(990000)},
      {FT::qrtInt16, Le<int16_t>(120), FT::qrtBCD, 3, 1, L, {}, 0, Le<int64_t>(999000)},
      {FT::qrtInt16, Le<int16_t>(-120), FT::qrtBCD, 3, 1, L, {}, 0, Le<int64_t>(-999000)},
      // Enough integer digits: written directly.
      {FT::qrtInt16, Le<int16_t>(-32768), FT::qrtBCD, 5, 0, 0, Le<int64_t>(-327680000), 0, Le<int64_t>(-327680000)},
      // Int64 beyond what x 10000 fits 8 bytes.
      {FT::qrtInt64, Le<int64_t>(INT64_MAX), FT::qrtBCD, 20, 4, L, {}, 0, Le<int64_t>(INT64_MAX / 10000 * 10000)},
      {FT::qrtInt64, Le<int64_t>(123456789012), FT::qrtBCD, 20, 4, 0, Le<int64_t>(1234567890120000), 0,
       Le<int64_t>(1234567890120000)},
      {FT::qrtBoolean, {0xFF}, FT::qrtBCD, 1, 0, 0, Le<int64_t>(-10000), 0, Le<int64_t>(-10000)},
  });
}

TEST_F(Converters, IntegerToTextTargets) {
  // The widest Int8 text is -128 with four characters. In three, best fit leaves -12, a different
  // number, which is why checking mode must refuse it; 100 in the same field passes because the
  // actual text is measured. The last Int64 is 4294967301: its first digit is 4, whereas a
  // converter that used only the low 32 bits would see 5.
  RunCases({
      // The widest Int8 text does not fit ShortString(3): checking mode checks.
      {FT::qrtInt8, {0x80}, FT::qrtShortString, 3, 0, L, {}, 0, Text("-12", true)},
      {FT::qrtInt8, {100}, FT::qrtShortString, 3, 0, 0, Text("100", true), 0, Text("100", true)},
      // It fits ShortString(4): one cutting routine that cannot lose anything.
      {FT::qrtInt8, {0x80}, FT::qrtShortString, 4, 0, 0, Text("-128", true), 0, Text("-128", true)},
      {FT::qrtInt32, Le<int32_t>(123), FT::qrtWideString, 2, 0, L, {}, 0, WideOf("12")},
      {FT::qrtInt32, Le<int32_t>(12), FT::qrtWideString, 2, 0, 0, WideOf("12"), 0, WideOf("12")},
      {FT::qrtWord32, Le<uint32_t>(4294967295u), FT::qrtNullString, 5, 0, L, {}, 0, Text("42949", false)},
      {FT::qrtInt64, Le<int64_t>(-5), FT::qrtNullString, 2, 0, 0, Text("-5", false), 0, Text("-5", false)},
      {FT::qrtInt32, Le<int32_t>(7), FT::qrtChar, 0, 0, 0, {'7'}, 0, {'7'}},
      {FT::qrtInt32, Le<int32_t>(12), FT::qrtChar, 0, 0, L, {}, 0, {'1'}},
      {FT::qrtInt32, Le<int32_t>(-3), FT::qrtChar, 0, 0, L, {}, 0, {'-'}},
      {FT::qrtInt64, Le<int64_t>((int64_t{1} << 32) + 5), FT::qrtWideChar, 0, 0, L, {}, 0, {'4', 0}},
      {FT::qrtByte, {9}, FT::qrtWideChar, 0, 0, 0, {'9', 0}, 0, {'9', 0}},
  });
}

TEST_F(Converters, BooleanSource) {
  // Two forms of true are tested, 0xFF and 1, because the numeric results depend on the stored
  // byte.
  const Bytes t{0xFF}, one{1}, f{0};
  // True does not become the same number everywhere: 0xFF gives 255 as Int16, -1 as Int64 and
  // Double, and 1 as Word32. With byte 1 the currency is 10000, which is 1.0, but a byte array
  // still gets 0xFF. Texts and characters are '1' or '0', so one character is enough, and checking
  // mode refuses none of these rows.
  RunCases({
      {FT::qrtBoolean, t, FT::qrtInt16, 0, 0, 0, Le<int16_t>(255), 0, Le<int16_t>(255)},
      {FT::qrtBoolean, t, FT::qrtInt64, 0, 0, 0, Le<int64_t>(-1), 0, Le<int64_t>(-1)},
      {FT::qrtBoolean, t, FT::qrtWord32, 0, 0, 0, Le<uint32_t>(1), 0, Le<uint32_t>(1)},
      {FT::qrtBoolean, t, FT::qrtInt8, 0, 0, 0, {0xFF}, 0, {0xFF}},
      {FT::qrtBoolean, t, FT::qrtDouble, 0, 0, 0, Le<double>(-1), 0, Le<double>(-1)},
      {FT::qrtBoolean, t, FT::qrtExtended, 0, 0, 0, Ext(-1), 0, Ext(-1)},
      {FT::qrtBoolean, one, FT::qrtCurrency, 0, 0, 0, Le<int64_t>(10000), 0, Le<int64_t>(10000)},
      {FT::qrtBoolean, one, FT::qrtByteArray, 3, 0, 0, {0xFF, 0, 0}, 0, {0xFF, 0, 0}},
      {FT::qrtBoolean, f, FT::qrtChar, 0, 0, 0, {'0'}, 0, {'0'}},
      {FT::qrtBoolean, one, FT::qrtShortString, 1, 0, 0, Text("1", true), 0, Text("1", true)},
      {FT::qrtBoolean, one, FT::qrtNullString, 1, 0, 0, Text("1", false), 0, Text("1", false)},
      {FT::qrtBoolean, f, FT::qrtWideString, 1, 0, 0, WideOf("0"), 0, WideOf("0")},
      {FT::qrtBoolean, one, FT::qrtWideChar, 0, 0, 0, {'1', 0}, 0, {'1', 0}},
  });
}

TEST_F(Converters, MatrixHoldsOneClassPerServedCell) {
  int cells = 0;
  for (int s = 0; s < qrFieldTypeCount; ++s)
    for (int t = 0; t < qrFieldTypeCount; ++t) {
      const auto& cell = qrFieldMapperCell(static_cast<FT>(s), static_cast<FT>(t));
      // More than one class in a cell would mean a pair was registered twice, and the later
      // converter would then be tried before the earlier one.
      EXPECT_LE(cell.size(), 1u);
      cells += cell.empty() ? 0 : 1;
    }
  // Boolean and integer sources 10 x 21; floating-point and currency 5 x 21,
  // date and time 3 x 7, GUID 5; text, byte-array, character and BLOB
  // converters 162.
  EXPECT_EQ(cells, 10 * 21 + 131 + 162);
  EXPECT_EQ(qrFieldMapperCell(FT::qrtAutoInc, FT::qrtBCD).at(0).Class->Name(), "TqrWord32Mapper");
  // A mapping without a descriptor uses the checking routines.
  qrOwned<TqrDataDictionary> d(qrNewDataDictionary());
  auto* s = d->GetFieldsDescriptor()->AddField("S", "", FT::qrtInt16, 0, 0, false);
  auto* t = d->GetFieldsDescriptor()->AddField("T", "", FT::qrtByte, 0, 0, false);
  TqrFieldMapMethod method;
  qrOwned<TqrBaseFieldMapper> c(qrCreateFieldMapper(*s, nullptr, *t, nullptr, nullptr, method));
  // The method is what counts and not the returned object: a resolver may return null and still
  // supply a routine.
  ASSERT_TRUE(method);
  const Bytes src = Le<int16_t>(256);
  uint8_t out = 0;
  // 256 is one above the largest Byte. The code 10002 shows that the checking routine was chosen;
  // best fit would return 0 and write 255.
  EXPECT_EQ(method(src.data(), &out), 10002);
}

}  // namespace
