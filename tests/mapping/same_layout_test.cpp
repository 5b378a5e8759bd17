// Equal layouts of floating-point, currency, date, time and GUID fields copy
// their stored bytes unchanged, so a record engine may copy whole records.
#include "mapping/qrsrFieldMapperEngine.h"
#include "mapping/qrsrRecordMapperEngine.h"
#include "tests/mapping/mapping_fixture.h"
#include <gtest/gtest.h>

using namespace qr;
using namespace qr::test;

namespace {

using FT = TqrFieldType;
using SameLayout = MappingFixture;

TEST_F(SameLayout, CopyFieldsInPlaceAndKeepNulls) {
  const std::vector<FieldSpec> specs = {{"S", FT::qrtSingle}, {"D", FT::qrtDouble},    {"X", FT::qrtExtended},
                                        {"Day", FT::qrtDate}, {"T", FT::qrtTime},      {"Stamp", FT::qrtDateTime},
                                        {"G", FT::qrtGuid},   {"B", FT::qrtBCD, 20, 4}};
  auto* s = Table("S", specs);
  auto* t = Table("T", specs);
  qrOwned<TqrRecordMapperDescriptor> d(create<TqrRecordMapperDescriptor>());
  for (const FieldSpec& f : specs) {
    d->AddFieldMapping(f.name, f.name, TqrDataLossAction::dlaFail);
    qrOwned<TqrFieldMapperDescriptor> one(
        qrNewFieldMapperDescriptor(nullptr, f.name, f.name, TqrDataLossAction::dlaFail));
    qrOwned<TqrBaseFieldMapperEngine> e(TqrBaseFieldMapperEngine::CreateForDescriptor(one.get(), s, t));
    // The BCD copy replaces the one stored value below the smallest currency.
    EXPECT_EQ(static_cast<TqrFieldMapperEngine*>(e.get())->CopiesInPlace(), f.type != FT::qrtBCD) << f.name;
  }
  qrOwned<TqrBaseRecordMapperEngine> e(TqrBaseRecordMapperEngine::CreateForDescriptor(d.get(), s, t));
  auto src = Record(s), dst = Record(t);
  uint8_t pattern = 1;
  for (int32_t n = 0; n < Fields(s).Count(); ++n) {
    if (n == 2) continue;  // X stays null
    std::vector<uint8_t> bytes(static_cast<size_t>(Fields(s).GetField(n)->fdLength));
    for (uint8_t& b : bytes) b = pattern++;
    Fields(s).SetFieldValue(n, src.data(), bytes.data());
  }
  ASSERT_EQ(e->MapRecord(src.data(), dst.data()), 0);
  EXPECT_EQ(dst, src);
  EXPECT_TRUE(Fields(t).IsFieldNull(2, dst.data()));
}

}  // namespace
