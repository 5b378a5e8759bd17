/*
 * Checks the converters that turn a field's stored bytes into the platform's buffer layout and
 * back, and the tables that pair engine types with platform types. The conversion tests add a
 * descriptor to the fixture's dictionary, ask GetConverters for a pair of callables and run them
 * on raw buffers. `owned` receives a mapper made for that one field and stays null where a static
 * one serves, so it is kept in scope as long as the pair is used. The tables are filled by the
 * client start-up, which the fixture holds for its whole life; the last test does without the
 * fixture to see them empty.
 */
#include "client/field_mappers.h"
#include "client/client_errors.h"
#include "dictionary/index_descriptors.h"
#include "dictionary/qrsdDataDictionary.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include "startup/engine_startup.h"
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace qr {
namespace {

class FieldMappers : public ::testing::Test {
 protected:
  // Declared before the dictionary, so it is destroyed after it: the descriptors are gone before
  // the start-up is undone.
  EngineStartup startup_{Subsystem::Client};
  qrOwned<TqrDataDictionary> dict_{qrNewDataDictionary()};

  // The name is F and the number of fields so far, so fields made in one test differ: F0, then F1.
  // The dictionary owns the descriptor, and the reference must not be used after it.
  TqrFieldDescriptor& Field(TqrFieldType type, int32_t units = 0, int32_t decimals = 0, bool required = false) {
    return *dict_->GetFieldsDescriptor()->AddField("F" + std::to_string(dict_->GetFieldsDescriptor()->Count()), "",
                                                   type, units, decimals, required);
  }
};

// Takes ints so that a case can mix character literals with values such as 0xFE without casts.
// Each is reduced to its low byte.
std::vector<uint8_t> Bytes(std::initializer_list<int> b) { return std::vector<uint8_t>(b.begin(), b.end()); }

TEST_F(FieldMappers, ValuesBothWays) {
  struct Case {
    TqrFieldType type;
    int32_t units;
    // Length the platform text is filled to with blanks; 0 asks for no filling.
    uint16_t padding;
    std::vector<uint8_t> engine;    // stored bytes
    std::vector<uint8_t> platform;  // what the platform reads
    std::vector<uint8_t> back;      // what writing `platform` stores (empty: same as engine)
  };
  // Copies the bytes of the double as the host holds them, which is also the form the converters
  // read and write.
  auto dbl = [](double d) {
    std::vector<uint8_t> v(8);
    std::memcpy(v.data(), &d, 8);
    return v;
  };
  // The currency bytes 0x39 0x30 are 0x3039 = 12345 with the low byte first, in ten-thousandths,
  // hence 1.2345. The byte 0xFE is -2 as qrtInt8 and widens to FE FF, but 254 as qrtByte and
  // widens to FE 00. A true boolean reads as FF FF and is stored back as FF, not 1, so it is the
  // one case with its own `back`. The short string's leading 2 is its length, which gives way to a
  // terminator on the platform side.
  const Case cases[] = {
      {TqrFieldType::qrtBoolean, 0, 0, Bytes({1}), Bytes({0xFF, 0xFF}), Bytes({0xFF})},
      {TqrFieldType::qrtBoolean, 0, 0, Bytes({0}), Bytes({0, 0}), {}},
      {TqrFieldType::qrtInt8, 0, 0, Bytes({0xFE}), Bytes({0xFE, 0xFF}), {}},
      {TqrFieldType::qrtByte, 0, 0, Bytes({0xFE}), Bytes({0xFE, 0x00}), {}},
      {TqrFieldType::qrtCurrency, 0, 0, Bytes({0x39, 0x30, 0, 0, 0, 0, 0, 0}), dbl(1.2345), {}},
      {TqrFieldType::qrtChar, 0, 0, Bytes({'A'}), Bytes({'A', 0}), {}},
      // A padded null string reads with blanks and stores without them.
      {TqrFieldType::qrtNullString, 5, 5, Bytes({'a', 'b', 0, 0, 0, 0}), Bytes({'a', 'b', ' ', ' ', ' ', 0}), {}},
      {TqrFieldType::qrtNullString, 5, 0, Bytes({'a', 'b', 0, 0, 0, 0}), Bytes({'a', 'b', 0, 0, 0, 0}), {}},
      {TqrFieldType::qrtShortString, 3, 0, Bytes({2, 'x', 'y', 0}), Bytes({'x', 'y', 0, 0}), {}},
      {TqrFieldType::qrtWideString, 2, 0, Bytes({'h', 0, 'i', 0, 0, 0}), Bytes({'h', 0, 'i', 0, 0, 0}), {}},
      {TqrFieldType::qrtByteArray, 3, 0, Bytes({1, 2, 3}), Bytes({1, 2, 3}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    TqrFieldDescriptor& f = Field(c.type, c.units);
    std::unique_ptr<TqrBaseVclFieldMapper> owned;
    TqrFieldConverter toVcl, toEngine;
    const TqrBaseVclFieldMapper* m = TqrBaseVclFieldMapper::GetConverters(f, c.padding, owned, toVcl, toEngine);
    ASSERT_NE(m, nullptr);
    // The converters get bare pointers and no sizes. Both lengths are therefore asserted before a
    // call, so that a wrong one ends the test instead of running past a buffer.
    ASSERT_EQ(m->VclBufferSize(), static_cast<int32_t>(c.platform.size()));
    ASSERT_EQ(f.fdLength, static_cast<int32_t>(c.engine.size()));
    std::vector<uint8_t> platform(c.platform.size(), 0);
    toVcl(c.engine.data(), platform.data());
    EXPECT_EQ(platform, c.platform);
    // The 0xCC fill shows that the converter writes the whole field: a byte it left out, say a
    // zero behind the text, would fail the comparison.
    std::vector<uint8_t> engine(c.engine.size(), 0xCC);
    toEngine(c.platform.data(), engine.data());
    EXPECT_EQ(engine, c.back.empty() ? c.engine : c.back);
  }
}

TEST_F(FieldMappers, WritesThatCutOrRound) {
  std::unique_ptr<TqrBaseVclFieldMapper> owned;
  TqrFieldConverter toVcl, toEngine;
  // A text longer than the field keeps its first characters.
  TqrBaseVclFieldMapper::GetConverters(Field(TqrFieldType::qrtShortString, 3), 0, owned, toVcl, toEngine);
  const char text[] = "abcdef";
  uint8_t stored[4];
  toEngine(reinterpret_cast<const uint8_t*>(text), stored);
  // The literal is in two parts because a, b and c are hex digits and would be read into the \x03
  // escape. The expected bytes are the length 3 and then abc, which fill the four-byte field
  // exactly.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(stored), 4), std::string("\x03" "abc", 4));

  TqrBaseVclFieldMapper::GetConverters(Field(TqrFieldType::qrtCurrency), 0, owned, toVcl, toEngine);
  struct {
    double value;
    int64_t stored;
  } rounding[] = {{1.5, 15000}, {1.23456, 12346}, {0.00004, 0}, {-2.25, -22500}};
  // Values are scaled by 10000 and rounded: 1.23456 gives 12345.6 and stores 12346, while 0.00004
  // gives 0.4 and stores 0.
  for (auto r : rounding) {
    int64_t out = 0;
    toEngine(reinterpret_cast<const uint8_t*>(&r.value), reinterpret_cast<uint8_t*>(&out));
    EXPECT_EQ(out, r.stored) << r.value;
  }
  // Scaled by 10000 this is far beyond the 64-bit range of about 9.2e18, so the write raises
  // instead of storing a wrapped number.
  double huge = 1e300;
  int64_t out = 0;
  EXPECT_THROW(toEngine(reinterpret_cast<const uint8_t*>(&huge), reinterpret_cast<uint8_t*>(&out)), EqrDatabaseError);
}

// A platform value the narrower engine field cannot hold is refused with
// 9985 and leaves the stored bytes alone; the bounds themselves store.
TEST_F(FieldMappers, NarrowFieldsRefuseValuesOutOfRange) {
  struct Case {
    TqrFieldType type;
    std::vector<uint8_t> platform;
    bool refused;
  };
  // Low byte first, as the platform holds a 16-bit integer: 200 becomes C8 00 and -129 becomes 7F
  // FF.
  auto i16 = [](int16_t v) { return Bytes({v & 0xFF, (v >> 8) & 0xFF}); };
  auto dbl = [](double d) {
    std::vector<uint8_t> v(8);
    std::memcpy(v.data(), &d, 8);
    return v;
  };
  // Each bound stands beside the first value past it: 127 and 128, -128 and -129, 255 and 256. The
  // 200 would fit one byte as a bit pattern, yet it would read back as -56, so the signed type
  // refuses it. For qrtSingle the limit is the largest float, about 3.4e38.
  const Case cases[] = {
      {TqrFieldType::qrtInt8, i16(127), false},   {TqrFieldType::qrtInt8, i16(-128), false},
      {TqrFieldType::qrtInt8, i16(128), true},    {TqrFieldType::qrtInt8, i16(-129), true},
      {TqrFieldType::qrtInt8, i16(200), true},    {TqrFieldType::qrtByte, i16(255), false},
      {TqrFieldType::qrtByte, i16(256), true},    {TqrFieldType::qrtSingle, dbl(3.4028234e38), false},
      {TqrFieldType::qrtSingle, dbl(1e40), true}, {TqrFieldType::qrtSingle, dbl(-1e40), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    TqrFieldDescriptor& f = Field(c.type);
    std::unique_ptr<TqrBaseVclFieldMapper> owned;
    TqrFieldConverter toVcl, toEngine;
    TqrBaseVclFieldMapper::GetConverters(f, 0, owned, toVcl, toEngine);
    std::vector<uint8_t> engine(static_cast<size_t>(f.fdLength), 0xCC);
    if (c.refused) {
      try {
        toEngine(c.platform.data(), engine.data());
        // Reached when the converter did not throw. ADD_FAILURE notes this without leaving the
        // test, so the buffer is still compared below.
        ADD_FAILURE() << "stored";
      } catch (const EqrDatabaseError& e) {
        EXPECT_EQ(e.ErrorCode, qrErrOutOfRange);
      }
      // The untouched fill shows that the range is checked before the first byte is written.
      EXPECT_EQ(engine, std::vector<uint8_t>(engine.size(), 0xCC));
    } else {
      toEngine(c.platform.data(), engine.data());
      std::vector<uint8_t> back(c.platform.size(), 0);
      toVcl(engine.data(), back.data());
      // 3.4028234e38 has no exact float form, so it comes back as the nearest float widened to a
      // double. The integer cases come back unchanged.
      EXPECT_EQ(back, c.type == TqrFieldType::qrtSingle ? dbl(static_cast<float>(3.4028234e38)) : c.platform);
    }
  }
}

// Text stored in another code page reads and writes in the platform's (1252).
TEST_F(FieldMappers, StringsTranslateThroughTheStorageCodePage) {
  struct Case {
    TqrFieldType type;
    int32_t units;
    uint16_t padding, codePage;
    std::vector<uint8_t> engine, platform, back;  // back empty: same as engine
  };
  // In the padded case the platform buffer follows the padding of 6 and not the 4 units: one
  // translated character, five blanks and the terminator make 7 bytes, against 5 stored ones. In
  // the UTF-8 case C3 A9 shrinks to E9, so the text is shorter on the platform side though both
  // buffers have 5 bytes.
  const Case cases[] = {
      // 437 keeps e-acute at 0x82 and a-grave at 0x85; 1252 at 0xE9 and 0xE0.
      {TqrFieldType::qrtNullString, 5, 0, 437, Bytes({0x82, 0x85, 0, 0, 0, 0}), Bytes({0xE9, 0xE0, 0, 0, 0, 0}), {}},
      {TqrFieldType::qrtShortString, 3, 0, 437, Bytes({2, 0x82, 'x', 0}), Bytes({0xE9, 'x', 0, 0}), {}},
      // Padded: blanks after the translated text, dropped again on writing.
      {TqrFieldType::qrtNullString, 4, 6, 437, Bytes({0x82, 0, 0, 0, 0}), Bytes({0xE9, ' ', ' ', ' ', ' ', ' ', 0}),
       {}},
      // Two stored bytes of UTF-8 are one platform character.
      {TqrFieldType::qrtNullString, 4, 0, 65001, Bytes({0xC3, 0xA9, 'a', 0, 0}), Bytes({0xE9, 'a', 0, 0, 0}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.type)) + "/" + std::to_string(c.codePage));
    TqrFieldDescriptor& f = Field(c.type, c.units);
    f.CreateLocaleDescriptor()->SetOverrideCodePage(c.codePage);
    std::unique_ptr<TqrBaseVclFieldMapper> owned;
    TqrFieldConverter toVcl, toEngine;
    ASSERT_NE(TqrBaseVclFieldMapper::GetConverters(f, c.padding, owned, toVcl, toEngine), nullptr);
    // Goes through `owned` and not the returned pointer, so it relies on a mapper having been made
    // for this field; a static one would leave `owned` null.
    ASSERT_EQ(owned->VclBufferSize(), static_cast<int32_t>(c.platform.size()));
    std::vector<uint8_t> platform(c.platform.size(), 0);  // the text ends at its terminator
    toVcl(c.engine.data(), platform.data());
    EXPECT_EQ(platform, c.platform);
    std::vector<uint8_t> engine(c.engine.size(), 0xCC);
    toEngine(c.platform.data(), engine.data());
    EXPECT_EQ(engine, c.back.empty() ? c.engine : c.back);
  }
}

TEST_F(FieldMappers, TranslationFailuresAndTheFieldsSwitch) {
  std::unique_ptr<TqrBaseVclFieldMapper> owned;
  TqrFieldConverter toVcl, toEngine;
  // Two platform characters need four UTF-8 bytes: refused, nothing cut.
  TqrFieldDescriptor& utf8 = Field(TqrFieldType::qrtNullString, 3);
  utf8.CreateLocaleDescriptor()->SetOverrideCodePage(65001);
  TqrBaseVclFieldMapper::GetConverters(utf8, 0, owned, toVcl, toEngine);
  const uint8_t twoAccents[] = {0xE9, 0xE0, 0, 0};
  // Distinct non-zero bytes, so that a write begun before the refusal would show in the
  // comparison.
  uint8_t stored[4] = {1, 2, 3, 4};
  try {
    toEngine(twoAccents, stored);
    FAIL();
  } catch (const EqrDatabaseError& e) {
    EXPECT_EQ(e.Message(), "Insufficient field size after translation into storage codepage [no error code]");
  }
  EXPECT_EQ(std::vector<uint8_t>(stored, stored + 4), Bytes({1, 2, 3, 4}));  // the record is left as it was

  // A character the storage code page lacks is stored as '?' (the euro sign
  // has no place in 437).
  TqrFieldDescriptor& dos = Field(TqrFieldType::qrtNullString, 3);
  dos.CreateLocaleDescriptor()->SetOverrideCodePage(437);
  {
    // A separate owner and pair, because the outer ones must still serve the UTF-8 field when its
    // switch is tested below.
    std::unique_ptr<TqrBaseVclFieldMapper> m;
    TqrFieldConverter toV, toE;
    TqrBaseVclFieldMapper::GetConverters(dos, 0, m, toV, toE);
    const uint8_t euro[] = {0x80, 'a', 0, 0};
    toE(euro, stored);
    EXPECT_EQ(std::vector<uint8_t>(stored, stored + 4), Bytes({'?', 'a', 0, 0}));
  }

  // A field whose transliteration is off runs the plain pair.
  struct Switch : IqrTransliteratingField {
    bool on = false;
    bool GetTransliterate() const override { return on; }
  } field;
  // The pair was fetched before this binding and still follows the switch, which is asked at the
  // time of the call. Off, E9 E0 is stored as it is and fits; on, the same text is refused again
  // for its four UTF-8 bytes.
  ASSERT_TRUE(owned->BindField(&field));
  toEngine(twoAccents, stored);
  EXPECT_EQ(std::vector<uint8_t>(stored, stored + 4), Bytes({0xE9, 0xE0, 0, 0}));
  field.on = true;
  EXPECT_THROW(toEngine(twoAccents, stored), EqrDatabaseError);

  // A code page no converter knows: the operating-system error, named after
  // the mapper when writing and unknown when reading.
  TqrFieldDescriptor& bad = Field(TqrFieldType::qrtNullString, 3);
  bad.CreateLocaleDescriptor()->SetOverrideCodePage(9999);
  TqrBaseVclFieldMapper::GetConverters(bad, 0, owned, toVcl, toEngine);
  const uint8_t text[] = {'a', 0, 0, 0};
  uint8_t platform[4];
  struct {
    bool write;
    const char* action;
  } failures[] = {{true, "TqrNullStringVclFieldMapper.MapVclDataToQuarlTranslate"}, {false, "[unknown]"}};
  for (auto c : failures) {
    try {
      c.write ? toEngine(text, stored) : toVcl(text, platform);
      FAIL() << c.action;
    } catch (const EqrBaseException& e) {
      EXPECT_EQ(e.ErrorCode, qrErrOsError);
      EXPECT_NE(e.Message().find(c.action), std::string::npos) << e.Message();
    }
  }
  // With a padding of 3 the writer is the padded one, and the error names that method. The throw
  // is checked on its own first, since the try block below would pass silently if nothing were
  // thrown.
  TqrBaseVclFieldMapper::GetConverters(bad, 3, owned, toVcl, toEngine);
  EXPECT_THROW(toEngine(text, stored), EqrBaseException);
  try {
    toEngine(text, stored);
  } catch (const EqrBaseException& e) {
    EXPECT_NE(e.Message().find("MapVclDataToQuarlTranslatePadded"), std::string::npos) << e.Message();
  }
}

TEST_F(FieldMappers, RecRevIsReadOnly) {
  TqrFieldDescriptor& f = Field(TqrFieldType::qrtRecRev);
  TFieldType type;
  TFieldAttributes attrs;
  int32_t size;
  // Read-only shows twice: as the attribute given to the platform, and in the writer, which raises
  // if it is called all the same.
  TqrBaseVclFieldMapper::GetFieldInfo(f, type, attrs, size);
  EXPECT_EQ(type, ftInteger);
  EXPECT_EQ(attrs, qrAttr(faReadonly));
  std::unique_ptr<TqrBaseVclFieldMapper> owned;
  TqrFieldConverter toVcl, toEngine;
  TqrBaseVclFieldMapper::GetConverters(f, 0, owned, toVcl, toEngine);
  EXPECT_EQ(owned, nullptr);  // static: nothing made for the field
  uint8_t v[4] = {}, e[4] = {};
  try {
    toEngine(v, e);
    FAIL();
  } catch (const EqrDatabaseError& err) {
    EXPECT_EQ(err.Message(), "RecRev fields are read-only [$2906/10502]");
  }
}

TEST_F(FieldMappers, BcdPrecisionAndScale) {
  struct {
    // Units of 0 count as not given. Decimals of 2 then give precision 18, which leaves sixteen
    // digits before the point, as 20 with scale 4 does; decimals of 0 or 7 fall back to 20 and 4.
    // Units that are given are taken with their decimals as they stand.
    int32_t units, decimals, precision, scale;
  } cases[] = {{0, 2, 18, 2}, {0, 0, 20, 4}, {0, 7, 20, 4}, {20, 4, 20, 4}, {10, 2, 10, 2}};
  for (auto c : cases) {
    TqrFieldDescriptor& f = Field(TqrFieldType::qrtBCD, 10, 2);
    f.fdUnits = c.units;  // as a descriptor read from a peer may hold them
    f.fdDecPl = c.decimals;
    TqrBcdVclFieldMapper m(f);
    EXPECT_EQ(m.Precision, c.precision) << c.units << "," << c.decimals;
    EXPECT_EQ(m.Scale, c.scale);
    EXPECT_EQ(m.NeedNormalize, c.precision != 20 || c.scale != 4);
  }
  // 12.345 into a field of scale 2 keeps 12.34 (digits beyond the scale go).
  std::unique_ptr<TqrBaseVclFieldMapper> owned;
  TqrFieldConverter toVcl, toEngine;
  TqrBaseVclFieldMapper::GetConverters(Field(TqrFieldType::qrtBCD, 10, 2), 0, owned, toVcl, toEngine);
  ASSERT_NE(owned, nullptr);
  TBcd in = qrStrToBcd("12.345");
  // Stored as a 64-bit count of ten-thousandths: 12.34 is 123400, where an uncut 12.345 would be
  // 123450.
  int64_t out = 0;
  toEngine(reinterpret_cast<const uint8_t*>(&in), reinterpret_cast<uint8_t*>(&out));
  EXPECT_EQ(out, 123400);
  TBcd back;
  toVcl(reinterpret_cast<const uint8_t*>(&out), reinterpret_cast<uint8_t*>(&back));
  EXPECT_EQ(qrBcdToStr(back), "12.34");
}

TEST_F(FieldMappers, DescriptionsAndTables) {
  TFieldType type;
  TFieldAttributes attrs;
  int32_t size;
  TqrFieldDescriptor& hidden = Field(TqrFieldType::qrtInt32, 0, 0, true);
  hidden.SetHidden(true);
  TqrBaseVclFieldMapper::GetFieldInfo(hidden, type, attrs, size);
  EXPECT_EQ(attrs, qrAttr(faHiddenCol) | qrAttr(faReadonly) | qrAttr(faRequired));
  std::unique_ptr<TqrBaseVclFieldMapper> owned;
  TqrFieldConverter toVcl, toEngine;
  // A hidden field still has a description but no mapper, and the converter is left empty. A
  // caller has to test the result before using the pair.
  EXPECT_EQ(TqrBaseVclFieldMapper::GetConverters(hidden, 0, owned, toVcl, toEngine), nullptr);
  EXPECT_FALSE(toVcl);

  // This engine type has no mapper, so its description is ftUnknown with size 0 and no converters
  // come back.
  TqrFieldDescriptor& fmt = Field(TqrFieldType::qrtFmtBCD, 10, 2);
  TqrBaseVclFieldMapper::GetFieldInfo(fmt, type, attrs, size);
  EXPECT_EQ(type, ftUnknown);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(TqrBaseVclFieldMapper::GetConverters(fmt, 0, owned, toVcl, toEngine), nullptr);

  TqrBaseVclFieldMapper::GetFieldInfo(Field(TqrFieldType::qrtGuid), type, attrs, size);
  EXPECT_EQ(type, ftGuid);
  // The length of a GUID as text: 32 hex digits, 4 hyphens and 2 braces.
  EXPECT_EQ(size, 38);
  TqrBaseVclFieldMapper::GetFieldInfo(Field(TqrFieldType::qrtWideString, 12), type, attrs, size);
  EXPECT_EQ(type, ftWideString);
  EXPECT_EQ(size, 12);
  EXPECT_EQ(attrs, 0);
  TqrBaseVclFieldMapper::GetFieldInfo(Field(TqrFieldType::qrtNullString, 5), type, attrs, size, 5);
  EXPECT_EQ(attrs, qrAttr(faFixed));
  TqrBaseVclFieldMapper::GetFieldInfo(Field(TqrFieldType::qrtByteArray, 5), type, attrs, size, 5);
  EXPECT_EQ(attrs, 0);  // byte arrays are never padded

  // Both start with values that the first call must replace, so an output left unset would be
  // noticed.
  int32_t engineSize = -1;
  TqrFieldType engineType = TqrFieldType::qrtBoolean;
  TqrBaseVclFieldMapper::GetEngineFieldInfo(ftString, 11, engineSize, engineType);
  EXPECT_EQ(engineType, TqrFieldType::qrtNullString);
  EXPECT_EQ(engineSize, 11);  // 10 characters and the terminator
  TqrBaseVclFieldMapper::GetEngineFieldInfo(ftVariant, 11, engineSize, engineType);
  EXPECT_EQ(engineSize, 0);

  // The order is name, type, size, precision, required, attributes. The size of 8 becomes the
  // units and the required flag passes into the descriptor.
  TFieldDef def{"Name", ftFixedChar, 8, 0, true, 0};
  TqrFieldDescriptor* added = TqrBaseVclFieldMapper::AddFieldDescriptor(*dict_->GetFieldsDescriptor(), def);
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->FieldType(), TqrFieldType::qrtNullString);
  EXPECT_EQ(added->GetUnits(), 8);
  EXPECT_TRUE(added->fdRequired);
  EXPECT_EQ(TqrBaseVclFieldMapper::AddFieldDescriptor(*dict_->GetFieldsDescriptor(), {"X", ftVariant}), nullptr);
}

// A fixed-character definition makes a padded field of its length.
TEST_F(FieldMappers, FixedCharacterDefinitionsArePadded) {
  struct Case {
    TFieldType type;
    TFieldAttributes attrs;
    int32_t size;
    TqrFieldType engineType;
    uint16_t padding;
  } cases[] = {
      {ftFixedChar, 0, 8, TqrFieldType::qrtNullString, 8},
      {ftString, qrAttr(faFixed), 6, TqrFieldType::qrtNullString, 6},
      {ftString, 0, 6, TqrFieldType::qrtNullString, 0},
      {ftWideString, qrAttr(faFixed), 4, TqrFieldType::qrtWideString, 4},
      {ftBytes, qrAttr(faFixed), 4, TqrFieldType::qrtByteArray, 0},  // bytes are never padded
      {ftInteger, qrAttr(faFixed), 0, TqrFieldType::qrtInt32, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    TFieldDef def{"D" + std::to_string(n++), c.type, c.size, 0, false, c.attrs};
    // No case expects 77, so the expected zeros prove that the call sets the output even for a
    // field without padding.
    uint16_t padding = 77;
    TqrFieldDescriptor* f = TqrBaseVclFieldMapper::AddFieldDescriptor(*dict_->GetFieldsDescriptor(), def, &padding);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->FieldType(), c.engineType);
    EXPECT_EQ(padding, c.padding);
    TFieldType type;
    TFieldAttributes attrs;
    int32_t size;
    TqrBaseVclFieldMapper::GetFieldInfo(*f, type, attrs, size, padding);
    // Feeds the padding back into the description: a fixed definition has to come out as fixed
    // again, and the byte and integer cases lose the attribute because their padding is 0.
    EXPECT_EQ((attrs & qrAttr(faFixed)) != 0, c.padding > 0);
  }
  // The padded field reads its text filled with blanks to its length.
  uint16_t padding = 0;
  TqrFieldDescriptor* f =
      TqrBaseVclFieldMapper::AddFieldDescriptor(*dict_->GetFieldsDescriptor(), {"Code", ftFixedChar, 4}, &padding);
  std::unique_ptr<TqrBaseVclFieldMapper> owned;
  TqrFieldConverter toVcl, toEngine;
  TqrBaseVclFieldMapper::GetConverters(*f, padding, owned, toVcl, toEngine);
  // Four units and the terminator. The two characters are followed by two blanks to reach the
  // length of 4.
  const uint8_t stored[] = {'a', 'b', 0, 0, 0};
  uint8_t platform[5] = {};
  toVcl(stored, platform);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(platform)), "ab  ");
  // Without a definition the platform has no mapper for, nothing is added.
  padding = 9;
  // The 9 set above must become 0 although no field is made, so a padding left from an earlier
  // definition is not carried on.
  EXPECT_EQ(TqrBaseVclFieldMapper::AddFieldDescriptor(*dict_->GetFieldsDescriptor(), {"V", ftVariant}, &padding),
            nullptr);
  EXPECT_EQ(padding, 0);
}

// A plain test, since the fixture's start-up object would fill the tables before the first check
// could see them empty.
TEST(FieldMapperTables, EmptyUntilRegisteredAndAfterUnregistered) {
  EXPECT_EQ(TqrBaseVclFieldMapper::ForEngineType(TqrFieldType::qrtInt32), nullptr);
  {
    EngineStartup startup(Subsystem::Client);
    // Walks the engine types by number, which relies on the enumerators running from 0 without
    // gaps.
    for (int t = 0; t < qrFieldTypeCount; ++t) {
      auto type = static_cast<TqrFieldType>(t);
      const TqrBaseVclFieldMapper* m = TqrBaseVclFieldMapper::ForEngineType(type);
      if (type == TqrFieldType::qrtFmtBCD) {
        EXPECT_EQ(m, nullptr);
      } else {
        // An assertion, because the next line uses the pointer.
        ASSERT_NE(m, nullptr) << t;
        EXPECT_EQ(m->EngineFieldType(), type);
      }
    }
    EXPECT_EQ(TqrBaseVclFieldMapper::ForPlatformType(ftFloat)->MapperClassName(), "TqrDoubleVclFieldMapper");
    // Asked while the start-up is active, so null here means that this platform type has no
    // mapper, not that the table is empty.
    EXPECT_EQ(TqrBaseVclFieldMapper::ForPlatformType(ftVarBytes), nullptr);
  }
  EXPECT_EQ(TqrBaseVclFieldMapper::ForPlatformType(ftFloat), nullptr);
}

}  // namespace
}  // namespace qr
