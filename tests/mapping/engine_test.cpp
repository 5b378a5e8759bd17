// Record and field mapper engines on the in-memory engine: converter lookup,
// construction failures, null and default handling, data-loss actions and
// AutoInc numbering.
#include "foundation/memory_stream.h"
#include "mapping/mapper_services.h"
#include "mapping/qrsdFieldMapperBase.h"
#include "mapping/qrsrFieldMapperEngine.h"
#include "mapping/qrsrFieldMapperEngineAutoInc.h"
#include "mapping/qrsrRecordMapperEngine.h"
#include "tests/mapping/mapping_fixture.h"
#include <gtest/gtest.h>

using namespace qr;
using namespace qr::test;

namespace {

using FT = TqrFieldType;

// Test converters for the empty Date -> Date cell: each writes its tag into
// the first target byte, or declines when told to.
template <int Tag>
class TagMapper : public TqrBaseFieldMapper {
  QR_CLASS(TagMapper, TqrBaseFieldMapper)
 public:
  // Each Tag instantiation has its own copy of the two statics, so First and Second are steered
  // separately. They outlive a test, which is why a test that changes one sets it back at its end.
  static inline bool decline = false;
  static inline int32_t result = 0;
  // The source bytes are ignored, and the tag is written before result is returned. With a
  // non-zero result the target has therefore already been changed when the engine sees the code.
  static int32_t Write(const void*, const uint8_t*, uint8_t* target) {
    target[0] = Tag;
    return result;
  }
  static TqrBaseFieldMapper* ResolveMapping(TqrFieldDescriptor&, TqrAbstractCursor*, TqrFieldDescriptor&,
                                            TqrAbstractCursor*, const TqrFieldMapperDescriptor*,
                                            TqrFieldMapMethod& method) {
    // Clearing first makes a decline visible as an empty method. The return value is null either
    // way, because Write is static and needs no mapper object.
    method.Clear();
    if (!decline) method.Code = &Write;
    return nullptr;
  }
};
using First = TagMapper<1>;
using Second = TagMapper<2>;

// Base for the engine tests: a test fills the shared descriptor through Map and then builds an
// engine from it. A changed mapping is followed by a new engine, because field names and
// converters are resolved while the engine is constructed.
struct MapperEngine : MappingFixture {
  qrOwned<TqrRecordMapperDescriptor> descriptor{create<TqrRecordMapperDescriptor>()};

  // Construction errors leave through this call as exceptions, so the failure tests wrap just this
  // call and need no records.
  qrOwned<TqrBaseRecordMapperEngine> Engine(TqrAbstractCursor* source, TqrAbstractCursor* target) {
    return qrOwned<TqrBaseRecordMapperEngine>(
        TqrBaseRecordMapperEngine::CreateForDescriptor(descriptor.get(), source, target));
  }
  // Hands back the new entry so that a caller can still set UseDefaults on it before the engine is
  // built.
  TqrFieldMapperDescriptor* Map(const std::string& s, const std::string& t,
                                TqrDataLossAction a = TqrDataLossAction::dlaFail) {
    return descriptor->AddFieldMapping(s, t, a);
  }
};

TEST_F(MapperEngine, LookupTriesTheLastRegisteredConverterFirst) {
  auto* s = Table("S", {{"D", FT::qrtInterval}});
  auto* t = Table("T", {{"D", FT::qrtInterval}});
  Map("D", "D");
  // The empty cell: no converter, so the engine cannot be built.
  ExpectError<EqrFieldMapperEngineException>([&] { Engine(s, t); }, 10002,
                                             "QuarlDB: Invalid field transformation. [$2712/10002]");
  qrRegisterFieldMapper<First>(FT::qrtInterval, FT::qrtInterval);
  qrRegisterFieldMapper<Second>(FT::qrtInterval, FT::qrtInterval);
  // With false, Second supplies its routine and the tag is 2. With true, Second leaves the method
  // empty and the lookup goes on to First, giving 1. The engine is built inside the loop because
  // the flag is read during the lookup.
  for (bool secondDeclines : {false, true}) {
    Second::decline = secondDeclines;
    auto e = Engine(s, t);
    auto src = Record(s), dst = Record(t);
    // Marks the source field as not null without giving it a value. A null source would not need
    // the converter, and then no tag would show which one was chosen.
    Fields(s).SetFieldNull(0, src.data(), false);
    ASSERT_EQ(e->MapRecord(src.data(), dst.data()), 0);
    EXPECT_EQ(dst[0], secondDeclines ? 1 : 2);
    EXPECT_FALSE(Fields(t).IsFieldNull(0, dst.data()));
  }
  Second::decline = false;
}

TEST_F(MapperEngine, ConstructionFailures) {
  auto* s = Table("S", {{"A", FT::qrtInt32}});
  auto* t = Table("T", {{"B", FT::qrtInt32}, {"When", FT::qrtDate}});
  struct Case {
    std::string source, target;
    int32_t code;
    std::string text;
  } cases[] = {
      {"A", "When", 10002, "Invalid field transformation."},
      {"A", "Nope", 10038, "Invalid field name. Field \"Nope\" not in target dictionary"},
      {"Nope", "B", 10038, "Invalid field name. Field \"Nope\" not in source dictionary"},
  };
  for (const Case& c : cases) {
    // The cases share one descriptor. Without the clearing, the bad mapping of the first case
    // would still be there and fail again in the later ones.
    descriptor->ClearFieldMappings();
    Map(c.source, c.target);
    auto e = CatchEngineError([&] { Engine(s, t); });
    EXPECT_EQ(e.ErrorCode, c.code);
    // GetErrorText is the bare text, without the product prefix and the bracketed code that the
    // full messages checked by ExpectError carry.
    EXPECT_EQ(e.GetErrorText(), c.text);
  }
}

// A field family class without an engine.
class TqrOddFieldMapperDescriptor : public TqrFieldMapperDescriptor {
  QR_CLASS_WITH_FACTORY(TqrOddFieldMapperDescriptor, TqrFieldMapperDescriptor,
                        []() -> TqrObject* { return create<TqrOddFieldMapperDescriptor>(); })
};

TEST_F(MapperEngine, DescriptorWithoutEngineIs15503) {
  auto* s = Table("S", {{"A", FT::qrtInt32}});
  auto* t = Table("T", {{"A", FT::qrtInt32}});
  descriptor->AddFieldMapping("A", "A", TqrDataLossAction::dlaFail, &TqrOddFieldMapperDescriptor::StaticClass());
  // The expected name shows the rule for finding an engine: the descriptor's class name with its
  // ending Descriptor replaced by Engine. As no class of that name is registered, construction
  // fails before any converter matters.
  ExpectError<EqrFieldMapperEngineException>([&] { Engine(s, t); }, 15503,
                                             "QuarlDB: Unknown FieldMapper engine: \"TqrOddFieldMapperEngine\" [$3C8F/15503]");
}

TEST_F(MapperEngine, TargetNameOfAnotherCaseIsFound) {
  auto* s = Table("S", {{"Amount", FT::qrtInt16}});
  auto* t = Table("T", {{"AMOUNT", FT::qrtInt64}});
  Map("amount", "amount");
  auto e = Engine(s, t);
  auto src = Record(s), dst = Record(t);
  // A negative value also checks the widening: the Int16 -7 must arrive as the Int64 -7 and not as
  // 65529.
  Set(s, src, "Amount", Variant(int16_t{-7}));
  ASSERT_EQ(e->MapRecord(src.data(), dst.data()), 0);
  EXPECT_EQ(Get(t, dst, "AMOUNT").AsInt64(), -7);
}

TEST_F(MapperEngine, NullsDefaultsAndUnmappedFields) {
  auto* s = Table("S", {{"A", FT::qrtInt32}, {"B", FT::qrtInt32}});
  // Only A and Filled carry a default. A is mapped, so its default depends on UseDefaults; Filled
  // is unmapped, so its default depends on FillUnmappedFields.
  auto* t = Table("T", {{"A", FT::qrtInt32, 0, 0, Variant(int32_t{11})},
                        {"B", FT::qrtInt32},
                        {"Filled", FT::qrtInt16, 0, 0, Variant(int16_t{5})},
                        {"Plain", FT::qrtInt16}});
  // The two switches are independent. In the first case a null A stays null while Filled still
  // gets 5; in the second the null A becomes 11; in the third A has the value 3, so its default is
  // not used although UseDefaults is set.
  struct Case {
    bool useDefaults, fill, sourceNull;
    Variant a, filled;
  } cases[] = {
      {false, true, true, Variant::Null(), Variant(int16_t{5})},
      {true, true, true, Variant(int32_t{11}), Variant(int16_t{5})},
      {true, false, false, Variant(int32_t{3}), Variant::Null()},
      {false, false, false, Variant(int32_t{3}), Variant::Null()},
  };
  for (const Case& c : cases) {
    descriptor->ClearFieldMappings();
    Map("A", "A")->UseDefaults = c.useDefaults;
    Map("B", "B");
    descriptor->FillUnmappedFields = c.fill;
    auto e = Engine(s, t);
    auto src = Record(s), dst = Record(t);
    // B is left null in the source in each case, which makes the 99 put into the target below a
    // value that has to disappear.
    if (!c.sourceNull) Set(s, src, "A", Variant(int32_t{3}));
    // Whatever the caller put in the target is overwritten by a null source.
    Set(t, dst, "B", Variant(int32_t{99}));
    ASSERT_EQ(e->MapRecord(src.data(), dst.data()), 0);
    EXPECT_EQ(Get(t, dst, "A").IsNull(), c.a.IsNull());
    if (!c.a.IsNull()) {
      EXPECT_EQ(Get(t, dst, "A").AsInteger(), c.a.AsInteger());
    }
    EXPECT_TRUE(Get(t, dst, "B").IsNull());
    EXPECT_EQ(Get(t, dst, "Filled").IsNull(), c.filled.IsNull());
    if (!c.filled.IsNull()) {
      EXPECT_EQ(Get(t, dst, "Filled").AsInteger(), 5);
    }
    // Plain has no default, so it stays null even when unmapped fields are filled.
    EXPECT_TRUE(Get(t, dst, "Plain").IsNull());
  }
}

TEST_F(MapperEngine, DataLossActions) {
  auto* s = Table("S", {{"V", FT::qrtInt32}, {"W", FT::qrtInt32}});
  auto* t = Table("T", {{"V", FT::qrtByte, 0, 0, Variant(uint8_t{42})}, {"W", FT::qrtByte}});
  // The value 300 does not fit a Byte. dlaFail returns 10002, dlaNull gives null or, with
  // UseDefaults, the default 42, and dlaBestFit gives the nearest Byte, 255.
  struct Case {
    TqrDataLossAction action;
    bool useDefaults;
    int32_t code;
    std::optional<int> v;  // the target after the record; nullopt: null
    // W is mapped after V and its 7 fits a Byte, so W being null afterwards means that the record
    // ended at V.
    bool wTouched;
  } cases[] = {
      {TqrDataLossAction::dlaFail, false, 10002, std::nullopt, false},
      {TqrDataLossAction::dlaNull, false, 0, std::nullopt, true},
      {TqrDataLossAction::dlaNull, true, 0, 42, true},
      {TqrDataLossAction::dlaBestFit, false, 0, 255, true},
  };
  for (const Case& c : cases) {
    descriptor->ClearFieldMappings();
    Map("V", "V", c.action)->UseDefaults = c.useDefaults;
    Map("W", "W", c.action);
    auto e = Engine(s, t);
    auto src = Record(s), dst = Record(t);
    Set(s, src, "V", Variant(int32_t{300}));
    Set(s, src, "W", Variant(int32_t{7}));
    EXPECT_EQ(e->MapRecord(src.data(), dst.data()), c.code);
    // The first failing field ends the record: later fields are not touched.
    EXPECT_EQ(!Get(t, dst, "W").IsNull(), c.wTouched);
    // After a failed record the content of V is not part of the contract checked here, so v is
    // unused in that case.
    if (c.code != 0) continue;
    EXPECT_EQ(Get(t, dst, "V").IsNull(), !c.v.has_value());
    if (c.v) {
      EXPECT_EQ(Get(t, dst, "V").AsInteger(), *c.v);
    }
  }
}

TEST_F(MapperEngine, NullActionNullsOnlyLossAndNullResults) {
  auto* s = Table("S", {{"D", FT::qrtDate}});
  auto* t = Table("T", {{"D", FT::qrtDate}});
  qrRegisterFieldMapper<First>(FT::qrtDate, FT::qrtDate);
  Map("D", "D", TqrDataLossAction::dlaNull);
  // Results 1 and 10002 both turn into a null target and a successful record. The unrelated code
  // 9999 must come back unchanged, so that dlaNull cannot hide other failures.
  for (int32_t result : {1, 10002, 9999}) {
    First::result = result;
    auto e = Engine(s, t);
    auto src = Record(s), dst = Record(t);
    Fields(s).SetFieldNull(0, src.data(), false);
    EXPECT_EQ(e->MapRecord(src.data(), dst.data()), result == 9999 ? 9999 : 0) << result;
    if (result != 9999) {
      EXPECT_TRUE(Fields(t).IsFieldNull(0, dst.data()));
    }
  }
  // Reset because the static would make First fail in later tests that register it.
  First::result = 0;
}

// Source and target have the same two fields. Whether Id is copied, numbered or left null depends
// on the mappings each test adds before calling Run.
struct AutoIncMapping : MapperEngine {
  TqrAbstractCursor* source = nullptr;
  TqrAbstractCursor* target = nullptr;
  void SetUp() override {
    // The base set-up has to come first, since Table works on what it prepares.
    MapperEngine::SetUp();
    source = Table("S", {{"Id", FT::qrtAutoInc}, {"N", FT::qrtInt32}});
    target = Table("T", {{"Id", FT::qrtAutoInc}, {"N", FT::qrtInt32}});
  }
  // Maps records whose Id is the given value (nullopt: null); answers the
  // target Ids (0 for null) and the last result code.
  std::vector<int64_t> Run(const std::vector<std::optional<uint32_t>>& ids, int32_t* lastCode = nullptr) {
    // A new engine for each run picks up the current mappings and switches, and no numbering state
    // is carried over in the engine itself.
    auto e = Engine(source, target);
    e->BeginMapping();
    std::vector<int64_t> out;
    for (auto id : ids) {
      auto src = Record(source), dst = Record(target);
      // Raw bytes: values above 2^31 do not pass through a variant.
      if (id) Fields(source).SetFieldValue(0, src.data(), &*id);
      int32_t r = e->MapRecord(src.data(), dst.data());
      // Overwritten for each record, so a failure in the middle of a run is not visible here; only
      // the last record's code is.
      if (lastCode) *lastCode = r;
      uint32_t value = 0;
      bool isNull = true;
      Fields(target).GetFieldValue(0, dst.data(), isNull, &value);
      // The ids are unsigned 32-bit values widened to 64 bits, so 0xFFFFFFFF stays positive. A
      // stored 0 would look the same as null, so the tests do not use 0 as an id.
      out.push_back(isNull ? 0 : value);
    }
    e->EndMapping();
    return out;
  }
  int64_t Counter(TqrAbstractCursor* c) {
    // Starts at a value no test expects, so a counter that was not read cannot pass for a real
    // one.
    int64_t v = -1;
    EXPECT_EQ(c->AutoIncGet(v), 0);
    return v;
  }
};

TEST_F(AutoIncMapping, CopiedValuesKeepTheCounterAtLeastTheLargest) {
  Map("Id", "Id");
  Map("N", "N");
  // The source counter 10 is below the largest copied id 30, so the target ends at 30. The second
  // run copies only 5, but the source counter is then 50, and that becomes the target's counter.
  ASSERT_EQ(source->AutoIncSet(10), 0);
  EXPECT_EQ(Run({5, 30, 7}), (std::vector<int64_t>{5, 30, 7}));
  EXPECT_EQ(Counter(target), 30);
  ASSERT_EQ(source->AutoIncSet(50), 0);
  Run({5});
  EXPECT_EQ(Counter(target), 50);
}

TEST_F(AutoIncMapping, UnmappedAutoIncIsNumberedFromOne) {
  Map("N", "N");
  // The old counter 77 must have no influence: numbering gives 1, 2, 3, and afterwards the counter
  // is 3, lower than before.
  ASSERT_EQ(target->AutoIncSet(77), 0);
  EXPECT_EQ(Run({std::nullopt, std::nullopt, std::nullopt}), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(Counter(target), 3);
  // Without filling, the field stays null and nothing is numbered.
  descriptor->FillUnmappedFields = false;
  EXPECT_EQ(Run({std::nullopt}), (std::vector<int64_t>{0}));
}

TEST_F(AutoIncMapping, NumberingNeverWraps) {
  // UseDefaults makes a null Id take the next number. After the copied 0xFFFFFFFE that is
  // 0xFFFFFFFF, the last one 32 bits can hold, and it is still handed out with code 0.
  Map("Id", "Id")->UseDefaults = true;
  int32_t code = -1;
  const auto ids = Run({0xFFFFFFFEu, std::nullopt}, &code);
  EXPECT_EQ(ids[1], 0xFFFFFFFF);
  EXPECT_EQ(code, 0);
  auto e = Engine(source, target);
  // Set after the engine is built but before BeginMapping. With the counter at the maximum, the
  // null Id of the next record has no number left, and the record fails with 9731 instead of
  // starting again at 0.
  ASSERT_EQ(source->AutoIncSet(0xFFFFFFFF), 0);
  e->BeginMapping();
  auto src = Record(source), dst = Record(target);
  EXPECT_EQ(e->MapRecord(src.data(), dst.data()), 9731);
  EXPECT_EQ(EqrBaseException(9731).GetErrorText(), "Maximum AutoInc value has been reached");
}

TEST(SpecialEngines, OneClassPerType) {
  qrRegisterMapping();
  TqrBaseFieldMapperEngine::RegisterSpecialEngine(TqrFieldMapperEngineAutoInc::StaticClass(), FT::qrtAutoInc);
  // Registering the same class for the type before this was accepted; a different class for a type
  // that is already taken throws.
  EXPECT_EQ(MessageOf<EqrFieldMapperEngineException>([] {
              TqrBaseFieldMapperEngine::RegisterSpecialEngine(TqrFieldMapperEngine::StaticClass(), FT::qrtAutoInc);
            }),
            "QuarlDB: A special Field Mapper has already been registered for this FieldType [no error code]");
  EXPECT_FALSE(TqrBaseFieldMapperEngine::HasSpecialEngine(FT::qrtInt32));
  // Unregistering has to empty both registries, the special engines and the converter cells, or
  // later tests would start with leftovers.
  qrUnregisterMapping();
  EXPECT_FALSE(TqrBaseFieldMapperEngine::HasSpecialEngine(FT::qrtAutoInc));
  EXPECT_EQ(qrFieldMapperCellCount(), 0);
}

}  // namespace

namespace {

TEST_F(MapperEngine, ContractCursorAccessCopiesBlobsAndCounters) {
  auto* s = Table("S", {{"B", FT::qrtBlob}});
  auto* t = Table("T", {{"B", FT::qrtBlob}});
  qrOwned<TqrMapperCursorAccess> from(qrMapperCursorAccess(s));
  qrOwned<TqrMapperCursorAccess> to(qrMapperCursorAccess(t));
  uint64_t blob = 0, copy = 0;
  ASSERT_EQ(from->BlobCreate(0, blob), 0);
  const std::string data = "mapped bytes";
  ASSERT_EQ(from->BlobWrite(0, blob, 0, static_cast<int32_t>(data.size()), data.data()), 0);
  // The copy runs from one cursor's access object to the other's and returns a handle that is
  // valid for the target, which is why everything after it reads through to.
  ASSERT_EQ(from->BlobCopy(0, blob, *to, 0, copy), 0);
  int64_t length = 0;
  ASSERT_EQ(to->BlobGetLength(0, copy, length), 0);
  EXPECT_EQ(length, static_cast<int64_t>(data.size()));
  qrOwned<TqrMemoryStream> read(create<TqrMemoryStream>());
  ASSERT_EQ(to->BlobRead(0, copy, 0, static_cast<int32_t>(length), read.get()), 0);
  EXPECT_EQ(std::string(static_cast<const char*>(read->Memory()), static_cast<size_t>(read->GetSize())), data);
  EXPECT_EQ(to->BlobDelete(0, copy), 0);
  // A missing BLOB's failure is passed on and nothing is made.
  EXPECT_NE(from->BlobCopy(0, blob + 100, *to, 0, copy), 0);
  // copy still held the handle of the deleted BLOB, so the failing call must have set it to zero
  // itself.
  EXPECT_EQ(copy, 0u);
  int64_t counter = -1;
  ASSERT_EQ(to->AutoIncRestore(41), 0);
  ASSERT_EQ(to->AutoIncGet(counter), 0);
  EXPECT_EQ(counter, 41);
}

}  // namespace
