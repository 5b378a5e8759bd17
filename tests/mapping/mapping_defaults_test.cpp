// Defaults that a mapping writes into target fields without a value: the
// target field's default-value engine (constant, current date, current user
// and a computed default of a class the test registers), made for the
// target cursor.
#include "dictionary/qrsdDefaultValueEngine.h"
#include "foundation/datetime.h"
#include "mapping/qrsrRecordMapperEngine.h"
#include "tests/mapping/mapping_fixture.h"
#include <cstring>
#include <gtest/gtest.h>

using namespace qr;
using namespace qr::test;

namespace {

using FT = TqrFieldType;

// A default computed per record, as an expression default is: the number of
// values made so far, plus 100.
class TqrCountingTestDefaultValueDescriptor : public TqrBaseDefaultValueDescriptor {
  QR_DESCRIPTOR_CLASS(TqrCountingTestDefaultValueDescriptor, TqrBaseDefaultValueDescriptor)
};

class TqrCountingTestDefaultValueEngine : public TqrBaseDefaultValueEngine {
  QR_CLASS_WITH_FACTORY(TqrCountingTestDefaultValueEngine, TqrBaseDefaultValueEngine,
                        []() -> TqrObject* { return create<TqrCountingTestDefaultValueEngine>(); })
 public:
  bool GetValue(uint8_t* field) override {
    const int32_t v = 100 + made_++;
    std::memcpy(field, &v, sizeof v);
    return true;
  }

 private:
  int32_t made_ = 0;
};

struct MappingDefaults : MappingFixture {
  qrOwned<TqrRecordMapperDescriptor> descriptor{create<TqrRecordMapperDescriptor>()};

  void SetUp() override {
    MappingFixture::SetUp();
    TqrBaseRegisterableDescriptor::RegisterDescriptor<TqrCountingTestDefaultValueDescriptor>();
    TqrBaseRegisterableEngine::RegisterEngine<TqrCountingTestDefaultValueEngine>();
    db = OpenDatabase(OpenSession("Ada"));
  }
  void TearDown() override {
    TqrBaseRegisterableEngine::UnregisterEngine<TqrCountingTestDefaultValueEngine>();
    TqrBaseRegisterableDescriptor::UnregisterDescriptor<TqrCountingTestDefaultValueDescriptor>();
    MappingFixture::TearDown();
  }

  // Target: Id Int32; C Int32 = 42; D Date = today; U ShortString:10 = the
  // user; N Int32 = the counting default.
  TqrAbstractCursor* Target() {
    qrOwned<TqrDataDictionary> dict(qrNewDataDictionary());
    TqrFieldsDescriptor& f = *dict->GetFieldsDescriptor();
    AddFieldSpecs(f, {{"Id", FT::qrtInt32}, {"C", FT::qrtInt32, 0, 0, Variant(int32_t{42})}});
    f.AddField("D", "", FT::qrtDate, 0, 0, false)
        ->CreateDefaultValueDescriptor(TqrCurrentDateTimeDefaultValueDescriptor::StaticClass());
    f.AddField("U", "", FT::qrtShortString, 10, 0, false)
        ->CreateDefaultValueDescriptor(TqrCurrentUserDefaultValueDescriptor::StaticClass());
    f.AddField("N", "", FT::qrtInt32, 0, 0, false)
        ->CreateDefaultValueDescriptor(TqrCountingTestDefaultValueDescriptor::StaticClass());
    EXPECT_EQ(db->TableBuild(true, "T", "", dict.get(), tsPersistent, false), 0);
    TqrAbstractCursor* c = nullptr;
    EXPECT_EQ(db->CursorOpen(c, "T", "", omReadWrite, smShared, 0, false), 0);
    return c;
  }
  qrOwned<TqrBaseRecordMapperEngine> Engine(TqrAbstractCursor* source, TqrAbstractCursor* target) {
    return qrOwned<TqrBaseRecordMapperEngine>(
        TqrBaseRecordMapperEngine::CreateForDescriptor(descriptor.get(), source, target));
  }
};

int32_t Today() { return DateTimeToTimeStamp(qrSystemNow()).Date; }

TEST_F(MappingDefaults, UnmappedFieldsGetEveryKindOfDefault) {
  auto* s = Table("S", {{"Id", FT::qrtInt32}});
  auto* t = Target();
  descriptor->AddFieldMapping("Id", "Id", TqrDataLossAction::dlaFail);
  descriptor->FillUnmappedFields = true;
  auto e = Engine(s, t);
  e->BeginMapping();
  for (int32_t r = 0; r < 2; ++r) {
    auto src = Record(s), dst = Record(t);
    Set(s, src, "Id", Variant(r));
    const int32_t before = Today();
    ASSERT_EQ(e->MapRecord(src.data(), dst.data()), 0);
    EXPECT_EQ(Get(t, dst, "C").AsInteger(), 42);
    const int32_t day = DateTimeToTimeStamp(Get(t, dst, "D").AsDateTime()).Date;
    EXPECT_TRUE(day == before || day == Today()) << day;
    EXPECT_EQ(Get(t, dst, "U").AsString(), "Ada");  // variable-length: read back as stored
    // Computed for every record.
    EXPECT_EQ(Get(t, dst, "N").AsInteger(), 100 + r);
  }
  e->EndMapping();

  // Without filling, unmapped fields keep what the caller put there.
  descriptor->FillUnmappedFields = false;
  auto plain = Engine(s, t);
  auto src = Record(s), dst = Record(t);
  Set(s, src, "Id", Variant(int32_t{1}));
  ASSERT_EQ(plain->MapRecord(src.data(), dst.data()), 0);
  for (const char* name : {"C", "D", "U", "N"}) EXPECT_TRUE(Get(t, dst, name).IsNull()) << name;
}

TEST_F(MappingDefaults, NullAndLostValuesTakeTheDefaultWhenTheMappingUsesDefaults) {
  auto* s = Table("S", {{"Id", FT::qrtInt32}, {"D", FT::qrtDate}, {"N", FT::qrtInt64}});
  auto* t = Target();
  descriptor->FillUnmappedFields = false;
  descriptor->AddFieldMapping("D", "D", TqrDataLossAction::dlaFail)->UseDefaults = true;
  descriptor->AddFieldMapping("N", "N", TqrDataLossAction::dlaNull)->UseDefaults = true;
  descriptor->AddFieldMapping("Id", "U", TqrDataLossAction::dlaFail)->UseDefaults = false;
  auto e = Engine(s, t);
  auto src = Record(s), dst = Record(t);
  // D null, N beyond Int32 (lost under dlaNull), Id null without defaults.
  Set(s, src, "N", Variant(int64_t{1} << 40));
  const int32_t before = Today();
  ASSERT_EQ(e->MapRecord(src.data(), dst.data()), 0);
  const int32_t day = DateTimeToTimeStamp(Get(t, dst, "D").AsDateTime()).Date;
  EXPECT_TRUE(day == before || day == Today()) << day;
  EXPECT_EQ(Get(t, dst, "N").AsInteger(), 100);
  EXPECT_TRUE(Get(t, dst, "U").IsNull());
  // A value that converts keeps its value.
  Set(s, src, "N", Variant(int64_t{7}));
  Set(s, src, "Id", Variant(int32_t{12}));
  ASSERT_EQ(e->MapRecord(src.data(), dst.data()), 0);
  EXPECT_EQ(Get(t, dst, "N").AsInteger(), 7);
  EXPECT_EQ(Get(t, dst, "U").AsString(), "12");
}

}  // namespace
