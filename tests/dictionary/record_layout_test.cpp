/*
 * Checks how field types and units turn into lengths, offsets and record sizes, and how values
 * then go into and out of a record buffer. The sizes build on each other: CalcFieldSize gives a
 * field's length, the lengths add up to offsets and the logical length, padding gives the data
 * length, and the null bitmap behind it completes the record. Buffer tests take their size from
 * GetRecordLength and call InitRecord before they store anything. The remaining tests change the
 * field list itself and check that numbers, indexes and layout stay in step or that the change is
 * refused.
 */
#include "tests/dictionary/dictionary_test_support.h"
#include <cstring>
#include <functional>

using namespace qr;
using namespace qrtest;

namespace {
using FT = TqrFieldType;
using Layout = DictionaryTest;
using RecordBuffer = DictionaryTest;
using Fields = DictionaryTest;

// Decimals and the required flag are left out because MakeLayout passes 0 and false for them.
struct FieldSpec {
  FT type;
  int32_t units;
};

// Names the fields F0, F1 and so on by position, which later checks such as the search for F2 rely
// on. The version is set before the fields because it affects the padding of the data length.
DictPtr MakeLayout(const std::vector<FieldSpec>& specs, int32_t version = 3) {
  DictPtr d = NewDictionary();
  d->SetVersion(version);
  for (size_t i = 0; i < specs.size(); ++i)
    d->GetFieldsDescriptor()->AddField("F" + std::to_string(i), "", specs[i].type, specs[i].units, 0, false);
  return d;
}
}  // namespace

TEST(FieldSize, CalcFieldSizeRules) {
  // Units and decimals are corrected, not refused. Byte takes 0 or anything above 3 as 3, and
  // Currency raises 3 units to 5 and fixes its decimals at 4. FmtBCD keeps units above decimals,
  // so 10 and 12 become 13 and 12, and its length is (units + 1) / 2 + 2: 14 / 2 + 2 = 9. AutoInc
  // and RecRev drop the required flag. The unknown type 31 leaves its inputs alone.
  struct Case {
    FT type;
    int32_t units, decimals;
    bool required;
    int32_t wantUnits, wantDecimals;
    bool wantRequired;
    int32_t wantLength;
  } cases[] = {
      {FT::qrtBoolean, 5, 3, true, 0, 0, true, 1},
      {FT::qrtChar, 0, 0, false, 1, 0, false, 1},
      {FT::qrtWideChar, 7, 1, false, 1, 0, false, 2},
      {FT::qrtByte, 0, 2, false, 3, 0, false, 1},
      {FT::qrtByte, 2, 0, false, 2, 0, false, 1},
      {FT::qrtInt8, 4, 0, false, 3, 0, false, 1},
      {FT::qrtWord16, 6, 0, false, 5, 0, false, 2},
      {FT::qrtInt16, 3, 0, false, 3, 0, false, 2},
      {FT::qrtWord32, 0, 0, false, 10, 0, false, 4},
      {FT::qrtInt32, 11, 0, false, 10, 0, false, 4},
      {FT::qrtInt64, 21, 0, false, 20, 0, false, 8},
      {FT::qrtAutoInc, 5, 2, true, 10, 0, false, 4},
      {FT::qrtSingle, 7, 2, false, 7, 2, false, 4},
      {FT::qrtDouble, 15, 4, false, 15, 4, false, 8},
      {FT::qrtExtended, 19, 6, false, 19, 6, false, 10},
      {FT::qrtCurrency, 0, 9, false, 20, 4, false, 8},
      {FT::qrtCurrency, 3, 4, false, 5, 4, false, 8},
      {FT::qrtBCD, 30, 2, false, 18, 2, false, 8},
      {FT::qrtBCD, 10, -1, false, 10, 4, false, 8},
      {FT::qrtDate, 3, 3, false, 0, 0, false, 4},
      {FT::qrtTime, 0, 0, false, 0, 0, false, 4},
      {FT::qrtDateTime, 1, 1, false, 0, 0, false, 8},
      {FT::qrtInterval, 0, 0, false, 0, 0, false, 8},
      {FT::qrtBlob, 5, 0, false, 0, 0, false, 8},
      {FT::qrtBlobMemo, 0, 0, false, 0, 0, false, 8},
      {FT::qrtBlobGraphic, 0, 0, false, 0, 0, false, 8},
      {FT::qrtBlobWideMemo, 0, 0, false, 0, 0, false, 8},
      {FT::qrtByteArray, 16, 3, false, 16, 0, false, 16},
      // Text: decimals 0 stays variable-length; decimals above 0 mark
      // fixed-length text and take the units.
      {FT::qrtShortString, 300, 0, false, 255, 0, false, 256},
      {FT::qrtShortString, 300, 1, false, 255, 255, false, 256},
      {FT::qrtShortString, 10, 0, false, 10, 0, false, 11},
      {FT::qrtShortString, 10, 1, false, 10, 10, false, 11},
      {FT::qrtShortString, 0, 5, false, 0, 0, false, 1},
      {FT::qrtNullString, 30, 0, false, 30, 0, false, 31},
      {FT::qrtNullString, 6, 6, false, 6, 6, false, 7},
      {FT::qrtNullString, 6, 2, false, 6, 6, false, 7},
      {FT::qrtWideString, 20, 0, false, 20, 0, false, 42},
      {FT::qrtWideString, 20, 3, false, 20, 20, false, 42},
      {FT::qrtRecRev, 0, 0, true, 10, 0, false, 4},
      {FT::qrtGuid, 4, 4, false, 0, 0, false, 16},
      {FT::qrtFmtBCD, 10, 12, false, 13, 12, false, 9},
      {FT::qrtFmtBCD, 70, 2, false, 64, 2, false, 34},
      {FT::qrtFmtBCD, 5, -3, false, 5, 0, false, 5},
      {FT::qrtFmtBCD, 5, 70, false, 64, 63, false, 34},
      {static_cast<FT>(31), 7, 3, true, 7, 3, true, -1},
  };
  for (const Case& c : cases) {
    // Units, decimals and required are passed in and changed in place, so each row works on
    // copies. Length starts at -1, which no known type yields, so a type that is not handled
    // stands out.
    int32_t units = c.units, decimals = c.decimals, length = -1;
    bool required = c.required;
    TqrFieldDescriptor::CalcFieldSize(c.type, units, decimals, required, length);
    SCOPED_TRACE(testing::Message() << "type " << static_cast<int>(c.type) << " units " << c.units << " decimals "
                                    << c.decimals);
    EXPECT_EQ(units, c.wantUnits);
    EXPECT_EQ(decimals, c.wantDecimals);
    EXPECT_EQ(required, c.wantRequired);
    EXPECT_EQ(length, c.wantLength);
  }
}

TEST_F(Layout, OffsetsAndLengths) {
  // Fields are packed without gaps: after a Boolean the Int32 starts at 1 and the next field at 5.
  // The logical length is the plain sum, and the data length rounds it up to a multiple of 4
  // except in version 1. The record pads before the bitmap in every version, so 6 bytes of fields
  // give 8 + 4 = 12 whether the data length is 8 or 6.
  struct Case {
    std::vector<FieldSpec> fields;
    int32_t version;
    std::vector<int32_t> offsets;
    int32_t logical, data, record;
  } cases[] = {
      {{{FT::qrtBoolean, 0}, {FT::qrtInt32, 0}, {FT::qrtShortString, 10}}, 3, {0, 1, 5}, 16, 16, 20},
      {{{FT::qrtBoolean, 0}, {FT::qrtInt32, 0}, {FT::qrtChar, 0}}, 3, {0, 1, 5}, 6, 8, 12},
      {{{FT::qrtBoolean, 0}, {FT::qrtInt32, 0}, {FT::qrtChar, 0}}, 2, {0, 1, 5}, 6, 8, 12},
      {{{FT::qrtBoolean, 0}, {FT::qrtInt32, 0}, {FT::qrtChar, 0}}, 1, {0, 1, 5}, 6, 6, 12},
      {{{FT::qrtWideString, 5}, {FT::qrtExtended, 0}}, 3, {0, 12}, 22, 24, 28},
      {{{FT::qrtWideString, 5}, {FT::qrtExtended, 0}}, 1, {0, 12}, 22, 22, 28},
      {{{FT::qrtFmtBCD, 10}, {FT::qrtGuid, 0}, {FT::qrtByteArray, 3}}, 3, {0, 7, 23}, 26, 28, 32},
  };
  for (const Case& c : cases) {
    DictPtr d = MakeLayout(c.fields, c.version);
    TqrFieldsDescriptor* f = d->GetFieldsDescriptor();
    SCOPED_TRACE(testing::Message() << "case with logical " << c.logical << " version " << c.version);
    for (size_t i = 0; i < c.offsets.size(); ++i) EXPECT_EQ(f->GetField(static_cast<int32_t>(i))->fdOffset, c.offsets[i]);
    EXPECT_EQ(f->GetLogicalLength(), c.logical);
    EXPECT_EQ(f->GetDataLength(), c.data);
    EXPECT_EQ(f->GetRecordLength(), c.record);
    d->CheckValid(false);
    f->RecalcOffsets();  // recomputing gives the same figures, also in version 1
    EXPECT_EQ(f->GetDataLength(), c.data);
  }
}

TEST_F(Layout, NullBitmapGrowsByWords) {
  // One bit per field in 32-bit words, tried on both sides of each limit. With 33 Booleans the
  // data is 36 bytes and the bitmap 2 words, so the record takes 36 + 8 = 44.
  for (int32_t n : {31, 32, 33, 64, 65}) {
    DictPtr d = MakeLayout(std::vector<FieldSpec>(static_cast<size_t>(n), FieldSpec{FT::qrtBoolean, 0}));
    const int32_t words = (n + 31) / 32;
    EXPECT_EQ(d->GetFieldsDescriptor()->GetNullBitmapWords(), words);
    EXPECT_EQ(d->GetFieldsDescriptor()->GetRecordLength(), ((n + 3) & ~3) + 4 * words) << n;
  }
}

TEST_F(RecordBuffer, InitRecordMarksEveryFieldNull) {
  DictPtr d = MakeLayout(std::vector<FieldSpec>(9, FieldSpec{FT::qrtByte, 0}));
  TqrFieldsDescriptor* f = d->GetFieldsDescriptor();
  ASSERT_EQ(f->GetRecordLength(), 16);
  // The eight extra bytes hold a pattern that must survive, so a write past the record would show.
  std::vector<uint8_t> buf(f->GetRecordLength() + 8, 0xAA);
  f->InitRecord(buf.data());
  // Nine data bytes are padded to 12, then comes the bitmap. Null bits are set in whole bytes:
  // nine fields need two bytes of 0xFF, so the bits of seven fields that do not exist are set as
  // well, and the rest of the word is 0.
  const std::vector<uint8_t> want = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0xAA, 0xAA};
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 18), want);
  for (int32_t i = 0; i < 9; ++i) EXPECT_TRUE(f->IsFieldNull(i, buf.data()));
  f->InitRecord(nullptr);  // nothing to do
}

TEST_F(RecordBuffer, ValuesAndNullFlags) {
  DictPtr d = MakeLayout({{FT::qrtInt32, 0}, {FT::qrtShortString, 10}, {FT::qrtInt16, 0}});
  TqrFieldsDescriptor* f = d->GetFieldsDescriptor();
  std::vector<uint8_t> rec(static_cast<size_t>(f->GetRecordLength()));
  f->InitRecord(rec.data());

  const int32_t v = 0x01020304;
  // Storing a value also clears the null bit that InitRecord set.
  f->SetFieldValue(0, rec.data(), &v);
  EXPECT_FALSE(f->IsFieldNull(0, rec.data()));
  int32_t out = 0;
  bool isNull = true;
  f->GetFieldValue(0, rec.data(), isNull, &out);
  EXPECT_FALSE(isNull);
  EXPECT_EQ(out, v);
  EXPECT_EQ(f->GetFieldPointer(0, rec.data()), rec.data());

  // Filled out to the field's full 11 bytes, the length byte and 10 characters, although only
  // three characters are used.
  const uint8_t text[11] = {3, 'a', 'b', 'c'};
  f->SetFieldValue(1, rec.data(), text);
  TqrFieldType type;
  int32_t length;
  const uint8_t* data = nullptr;
  EXPECT_TRUE(f->GetFieldData(1, rec.data(), type, length, data));
  EXPECT_EQ(type, FT::qrtShortString);
  EXPECT_EQ(length, 11);
  // The string field follows the 4-byte Int32, and the pointer leads to its length byte and not to
  // the first character.
  EXPECT_EQ(data, rec.data() + 4);

  // Setting null wipes the value too, so old data does not stay in the record, and GetFieldPointer
  // then gives null.
  f->SetFieldNull(0, rec.data(), true);
  EXPECT_TRUE(f->IsFieldNull(0, rec.data()));
  EXPECT_EQ(std::vector<uint8_t>(rec.begin(), rec.begin() + 4), std::vector<uint8_t>(4, 0));
  EXPECT_EQ(f->GetFieldPointer(0, rec.data()), nullptr);
  f->SetFieldNull(0, rec.data(), false);  // clears the bit only
  EXPECT_FALSE(f->IsFieldNull(0, rec.data()));
  // A null pointer as the value means the same as setting the field to null, including the wipe
  // that the byte at 5 shows.
  f->SetFieldValue(1, rec.data(), nullptr);
  EXPECT_TRUE(f->IsFieldNull(1, rec.data()));
  EXPECT_EQ(rec[5], 0);

  // The fields are 0 to 2. A number out of range makes GetFieldData answer false, while
  // IsFieldNull and SetFieldValue raise an error. Without a record, a valid field counts as null.
  EXPECT_FALSE(f->GetFieldData(3, rec.data(), type, length, data));
  EXPECT_TRUE(f->IsFieldNull(2, nullptr));
  ExpectError<EqrFieldsDescriptorException>([&] { f->IsFieldNull(3, rec.data()); }, 9999,
                                            "QuarlDB: Index out of bounds: 3 [$270F/9999]");
  ExpectError<EqrFieldsDescriptorException>([&] { f->SetFieldValue(-1, rec.data(), &v); }, 9999);
}

TEST_F(RecordBuffer, ShortStringLengthIsBoundedByTheField) {
  DictPtr d = MakeLayout({{FT::qrtInt32, 0}, {FT::qrtShortString, 10}});
  TqrFieldsDescriptor* f = d->GetFieldsDescriptor();
  std::vector<uint8_t> rec(static_cast<size_t>(f->GetRecordLength()));
  f->InitRecord(rec.data());
  // The test writes into the buffer directly, which does not touch the null bit, so the bit has to
  // be cleared by hand.
  f->SetFieldNull(1, rec.data(), false);
  TqrFieldType type;
  int32_t units = 0;
  bool isNull = true;
  const uint8_t* data = nullptr;
  rec[4] = 3;
  ASSERT_TRUE(f->GetFieldInfo(1, "", rec.data(), type, units, isNull, data));
  EXPECT_EQ(units, 3);
  // Here the pointer skips the length byte and units holds the current length, unlike
  // GetFieldData, which reports the whole field.
  EXPECT_EQ(data, rec.data() + 5);
  EXPECT_FALSE(isNull);
  rec[4] = 200;  // a damaged length byte must not reach past the field
  ASSERT_TRUE(f->GetFieldInfo(1, "", rec.data(), type, units, isNull, data));
  EXPECT_EQ(units, 10);
  // A missing record is no error: the field's type is still known, and the value is reported as
  // null.
  ASSERT_TRUE(f->GetFieldInfo(0, "", nullptr, type, units, isNull, data));
  EXPECT_TRUE(isNull);
  EXPECT_EQ(data, nullptr);
  EXPECT_FALSE(f->GetFieldInfo(2, "", rec.data(), type, units, isNull, data));
}

TEST_F(Fields, RemoveFieldRenumbersAndRespectsIndices) {
  DictPtr d = MakeLayout({{FT::qrtInt32, 0}, {FT::qrtShortString, 10}, {FT::qrtInt16, 0}});
  TqrFieldsDescriptor* f = d->GetFieldsDescriptor();
  TqrIndexDescriptor* idx = d->GetIndicesDescriptor()->AddIndex("ByF2", 0, nullptr, nullptr, "", 0);
  // The key points at F2 by number, so it must follow when a field in front of F2 goes away.
  TqrKeyFieldDescriptor* kf = static_cast<TqrCompKeyDescriptor*>(idx->GetKeyDescriptor())->AddKeyField(2);

  f->RemoveField(1);
  ASSERT_EQ(f->Count(), 2);
  EXPECT_EQ(f->GetField(1)->GetName(), "F2");
  EXPECT_EQ(f->GetField(1)->GetNumber(), 1);
  // F2 moves into the place of the string, right behind the 4-byte Int32. The logical length
  // becomes 4 + 2 = 6 and the data length 8.
  EXPECT_EQ(f->GetField(1)->fdOffset, 4);
  EXPECT_EQ(f->GetLogicalLength(), 6);
  EXPECT_EQ(f->GetDataLength(), 8);
  EXPECT_EQ(kf->GetFieldNumber(), 1);

  // The key now holds number 1, so the field cannot go. The check must come before any change,
  // because a half-done removal would leave the key with a wrong number.
  ExpectError<EqrKeyFieldDescriptorException>(
      [&] { f->RemoveField(1); }, 15502,
      "QuarlDB: Cannot remove field F2 because it is still referenced by an index [$3C8E/15502]");
  EXPECT_EQ(f->Count(), 2);
  EXPECT_EQ(kf->GetFieldNumber(), 1);
  f->RemoveField(7);  // out of range: nothing
  EXPECT_EQ(f->Count(), 2);
  ExpectError<EqrKeyFieldDescriptorException>([&] { f->ClearFields(true); }, 15502);
  EXPECT_EQ(f->Count(), 2);
  // F0 is not part of the key, so it may go, and the key field moves from 1 to 0.
  f->RemoveField(0);
  EXPECT_EQ(kf->GetFieldNumber(), 0);
  d->CheckValid(false);
}

TEST_F(Fields, LayoutCompatibility) {
  auto fields = [](std::vector<FieldSpec> specs) { return MakeLayout(specs); };
  DictPtr memo = fields({{FT::qrtInt32, 0}, {FT::qrtBlobMemo, 0}});
  DictPtr blob = fields({{FT::qrtInt32, 0}, {FT::qrtBlob, 0}});
  // The old entry 99 must vanish: the call refills the list and does not append to it. Field 1,
  // the BLOB column, is what remains.
  std::vector<int32_t> list = {99};
  EXPECT_TRUE(memo->GetFieldsDescriptor()->IsLayoutCompatible(*blob->GetFieldsDescriptor(), &list));
  EXPECT_EQ(list, std::vector<int32_t>{1});

  DictPtr i32 = fields({{FT::qrtInt32, 0}});
  DictPtr w32 = fields({{FT::qrtWord32, 0}});
  DictPtr autoinc = fields({{FT::qrtAutoInc, 0}});
  // Equal size is not enough: Int32 and Word32 both take 4 bytes but do not match, whereas Word32
  // and AutoInc do.
  EXPECT_FALSE(i32->GetFieldsDescriptor()->IsLayoutCompatible(*w32->GetFieldsDescriptor(), nullptr));
  EXPECT_TRUE(w32->GetFieldsDescriptor()->IsLayoutCompatible(*autoinc->GetFieldsDescriptor(), nullptr));
  EXPECT_FALSE(i32->GetFieldsDescriptor()->IsLayoutCompatible(*memo->GetFieldsDescriptor(), nullptr));
  DictPtr s10 = fields({{FT::qrtShortString, 10}});
  DictPtr s11 = fields({{FT::qrtShortString, 11}});
  EXPECT_FALSE(s10->GetFieldsDescriptor()->IsLayoutCompatible(*s11->GetFieldsDescriptor(), nullptr));

  // The expected answer, written out apart from the code under test. Types in one row match each
  // other, and a type in none of the rows matches only itself.
  const std::vector<std::vector<FT>> groups = {{FT::qrtWord32, FT::qrtAutoInc, FT::qrtRecRev},
                                               {FT::qrtCurrency, FT::qrtBCD, FT::qrtFmtBCD},
                                               {FT::qrtDateTime, FT::qrtInterval},
                                               {FT::qrtBlob, FT::qrtBlobMemo, FT::qrtBlobGraphic, FT::qrtBlobWideMemo}};
  auto sameGroup = [&](FT a, FT b) {
    for (const auto& g : groups)
      if (std::find(g.begin(), g.end(), a) != g.end() && std::find(g.begin(), g.end(), b) != g.end()) return true;
    return a == b;
  };
  // Runs through each ordered pair, so a rule that holds in only one direction would fail too. A
  // new field type is covered at once and must be added to a group if it has partners.
  for (int a = 0; a < qrFieldTypeCount; ++a)
    for (int b = 0; b < qrFieldTypeCount; ++b)
      EXPECT_EQ(qrFieldTypesCompatible(FT(a), FT(b)), sameGroup(FT(a), FT(b))) << a << " " << b;
}

TEST_F(Fields, ValidationFindsEveryInconsistency) {
  struct Case {
    const char* name;
    // Spoils a table made of A, an Int32 at 0, and S, a string of 10 at 4, so the right lengths
    // are 15 and 16. Most rows write members directly, which skips the recalculation that would
    // repair them. The decimals row expects 10 because any value above 0 on text becomes the
    // units.
    std::function<void(TqrFieldsDescriptor*)> damage;
    int32_t code;
    std::string message;
  } cases[] = {
      {"length", [](TqrFieldsDescriptor* f) { f->GetField(0)->fdLength = 5; }, 10003,
       "QuarlDB: fdLength is wrong for field 0 (A). Expected 4 found 5. [$2713/10003]"},
      {"offset", [](TqrFieldsDescriptor* f) { f->GetField(1)->fdOffset = 7; }, 10003,
       "QuarlDB: fdOffset is wrong for field 1 (S). Expected 4 found 7. [$2713/10003]"},
      {"units", [](TqrFieldsDescriptor* f) { f->GetField(0)->fdUnits = 12; }, 10003,
       "QuarlDB: fdUnits is wrong for field 0 (A). Expected 10 found 12. [$2713/10003]"},
      {"decimals", [](TqrFieldsDescriptor* f) { f->GetField(1)->fdDecPl = 3; }, 10003,
       "QuarlDB: fdDecPl is wrong for field 1 (S). Expected 10 found 3. [$2713/10003]"},
      {"required", [](TqrFieldsDescriptor* f) { f->AddField("N", "", FT::qrtAutoInc, 0, 0, false)->fdRequired = true; },
       10003, "QuarlDB: fdRequired is wrong for field 2 (N). Expected False found True. [$2713/10003]"},
      {"logical", [](TqrFieldsDescriptor* f) { f->SetStoredLengths(20, 20); }, 10003,
       "QuarlDB: Logical record length is wrong. Expected 15 found 20. [$2713/10003]"},
      {"data", [](TqrFieldsDescriptor* f) { f->SetStoredLengths(15, 15); }, 10003,
       "QuarlDB: Data length is wrong. Expected 16 found 15. [$2713/10003]"},
      {"autoinc",
       [](TqrFieldsDescriptor* f) {
         // AddField accepts a second AutoInc field. The limit of one belongs to the table as a
         // whole and is checked only in validation, and the same goes for RecRev below.
         f->AddField("N1", "", FT::qrtAutoInc, 0, 0, false);
         f->AddField("N2", "", FT::qrtAutoInc, 0, 0, false);
       },
       15501, "QuarlDB: Duplicated autoinc field [$3C8D/15501]"},
      {"recrev",
       [](TqrFieldsDescriptor* f) {
         f->AddField("R1", "", FT::qrtRecRev, 0, 0, false);
         f->AddField("R2", "", FT::qrtRecRev, 0, 0, false);
       },
       15506, "QuarlDB: Duplicated RecRev field [$3C92/15506]"},
      {"units zero", [](TqrFieldsDescriptor* f) { f->AddField("Z", "", FT::qrtNullString, 0, 0, false); }, 10001,
       "QuarlDB: Units must be > 0 [$2711/10001]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DictPtr d = NewDictionary();
    TqrFieldsDescriptor* f = d->GetFieldsDescriptor();
    f->AddField("A", "", FT::qrtInt32, 0, 0, false);
    f->AddField("S", "", FT::qrtShortString, 10, 0, false);
    // The undamaged table must pass, so that the later error can only come from the damage.
    d->CheckValid(false);
    c.damage(f);
    try {
      d->CheckValid(false);
      ADD_FAILURE() << "accepted";
    } catch (const EqrBaseException& e) {
      EXPECT_EQ(e.ErrorCode, c.code);
      EXPECT_EQ(e.Message(), c.message);
      // A fault may be raised for one field or for the whole list, so either class is accepted.
      EXPECT_TRUE(e.InheritsFrom(EqrFieldsDescriptorException::StaticClass()) ||
                  e.InheritsFrom(EqrFieldDescriptorException::StaticClass()))
          << e.ClassType().Name();
    }
  }
}

TEST_F(Fields, AddFieldChecksNames) {
  DictPtr d = NewDictionary();
  TqrFieldsDescriptor* f = d->GetFieldsDescriptor();
  f->AddField("Alpha", "", FT::qrtInt32, 0, 0, false);
  ExpectError<EqrFieldsDescriptorException>([&] { f->AddField("ALPHA", "", FT::qrtInt32, 0, 0, false); }, 10009,
                                            "QuarlDB: Duplicated field name: ALPHA [$2719/10009]");
  ExpectError<EqrFieldsDescriptorException>([&] { f->AddField("", "", FT::qrtInt32, 0, 0, false); }, 10038,
                                            "QuarlDB: Invalid field name. Empty string is not allowed. [$2736/10038]");
  f->AddField("Gamma", "", FT::qrtInt32, 0, 0, false);
  // A rename clashes only with another field: changing letter case is a rename.
  ExpectError<EqrFieldDescriptorException>([&] { f->GetField(0)->SetName("GAMMA"); }, 10009,
                                           "QuarlDB: Duplicated field name: GAMMA [$2719/10009]");
  // The field's own name must be left out of the search for duplicates, or this change of case
  // would be refused.
  f->GetField(0)->SetName("ALPHA");
  EXPECT_EQ(f->GetField(0)->GetName(), "ALPHA");
  f->GetField(0)->SetName("Beta");
  EXPECT_EQ(f->FieldIndex("beta"), 0);
  EXPECT_EQ(f->Count(), 2);

  // A fields descriptor outside a dictionary has no version to lay out by.
  qrOwned<TqrFieldsDescriptor> loose(qrNewItem<TqrFieldsDescriptor>(static_cast<TqrObject*>(nullptr)));
  ExpectError<EqrDictionaryItemException>([&] { loose->AddField("A", "", FT::qrtInt32, 0, 0, false); }, 8712);
  // The failed call must not leave the field in the list.
  EXPECT_EQ(loose->Count(), 0);
}

TEST_F(Fields, SizesARecordCannotHoldAreRefused) {
  // Negative units would give negative lengths (and negative memset sizes);
  // huge ones a field that no record can hold beside its null bitmap.
  struct Case {
    // The limit applies to the length in bytes and is 2147483640. One byte more would be padded to
    // 2147483644, and with a 4-byte bitmap the record would reach 2147483648, past the range of
    // int32_t. NullString adds 1 for its end and WideString takes (units + 1) * 2, so their limits
    // in units are lower.
    FT type;
    int32_t units;
  } cases[] = {
      {FT::qrtByteArray, -1},          {FT::qrtShortString, -2},           {FT::qrtNullString, -5},
      {FT::qrtWideString, -1},         {FT::qrtByteArray, 2147483641},     {FT::qrtNullString, 2147483640},
      {FT::qrtWideString, 1073741820}, {FT::qrtByteArray, 2147483647},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(int(c.type)) + ":" + std::to_string(c.units));
    DictPtr d = NewDictionary();
    TqrFieldsDescriptor* f = d->GetFieldsDescriptor();
    f->AddField("A", "", FT::qrtInt32, 0, 0, false);
    ExpectError<EqrFieldDescriptorException>([&] { f->AddField("X", "", c.type, c.units, 0, false); }, 10001,
                                             "QuarlDB: Units out of range for field X: " + std::to_string(c.units) +
                                                 " [$2711/10001]");
    // The field is refused before it joins the list, so the count and the length still describe A
    // alone.
    EXPECT_EQ(f->Count(), 1);
    EXPECT_EQ(f->GetLogicalLength(), 4);

    // The same units set on a field in place: recomputing the layout
    // refuses them and leaves it as it was, and so does validation.
    TqrFieldDescriptor* s = f->AddField("S", "", c.type, 8, 0, false);
    // Kept from the layout with 8 units, to prove below that a failed recalculation writes nothing
    // back.
    const int32_t length = s->fdLength, logical = f->GetLogicalLength();
    s->fdUnits = c.units;
    ExpectError<EqrFieldDescriptorException>([&] { f->RecalcOffsets(); }, 10001);
    EXPECT_EQ(s->fdLength, length);
    EXPECT_EQ(f->GetLogicalLength(), logical);
    ExpectError<EqrFieldDescriptorException>([&] { s->RecalcSize(); }, 10001);
    EXPECT_EQ(s->fdLength, length);
  }
  // The largest sizes that fit are taken.
  DictPtr d = NewDictionary();
  EXPECT_EQ(d->GetFieldsDescriptor()->AddField("B", "", FT::qrtByteArray, 2147483640, 0, false)->fdLength, 2147483640);
  // (1073741819 + 1) * 2 = 2147483640, the same byte length as the largest byte array; one unit
  // more is among the refused cases.
  EXPECT_EQ(d->GetFieldsDescriptor()->AddField("W", "", FT::qrtWideString, 1073741819, 0, false)->fdLength,
            2147483640);
}

TEST_F(Fields, ValidationAddsTheStorageFieldsNeed) {
  DictPtr d = NewDictionary();
  d->GetFieldsDescriptor()->AddField("Id", "", FT::qrtAutoInc, 0, 0, false);
  d->GetFieldsDescriptor()->AddField("Notes", "", FT::qrtBlobMemo, 0, 0, false);
  // Validation adds to the dictionary as well as checking it: an AutoInc field calls for an
  // AutoInc descriptor and a BLOB field for a heap BLOB descriptor with its chain of heaps.
  // Neither was created by the test.
  d->CheckValid(false);
  ASSERT_NE(d->GetAutoIncDescriptor(), nullptr);
  EXPECT_EQ(d->GetAutoIncDescriptor()->ClassName(), "TqrBaseAutoIncDescriptor");
  EXPECT_EQ(d->GetAutoIncDescriptor()->GetHeaderSection(), "AutoInc");
  ASSERT_NE(d->GetBlobDescriptor(), nullptr);
  ASSERT_TRUE(d->GetBlobDescriptor()->Is<TqrHeapBlobDescriptor>());
  auto* heap = static_cast<TqrHeapBlobDescriptor*>(d->GetBlobDescriptor())->GetHeapDescriptor();
  ASSERT_NE(heap, nullptr);
  EXPECT_NE(heap->GetBlockHeapDescriptor(), nullptr);
  std::vector<int32_t> blobs;
  EXPECT_TRUE(d->GetFieldsDescriptor()->GetBlobFields(&blobs));
  EXPECT_EQ(blobs, std::vector<int32_t>{1});
  // Starts at a value that is not a field number, so that the 0 below must come from the search.
  int32_t n = -1;
  EXPECT_TRUE(d->GetFieldsDescriptor()->FindAutoIncField(n));
  EXPECT_EQ(n, 0);
  EXPECT_FALSE(d->GetFieldsDescriptor()->FindRecRevField(n));
}

TEST_F(RecordBuffer, VariantsInAndOut) {
  DictPtr d = NewDictionary();
  TqrFieldsDescriptor* f = d->GetFieldsDescriptor();
  f->AddField("I", "", FT::qrtInt32, 0, 0, false);
  // Decimals above 0 make the text fixed-length, which changes how it is read back below. Field S
  // starts at byte 4, behind the Int32, and takes 11 bytes.
  f->AddField("S", "", FT::qrtShortString, 10, 10, false);  // fixed-length
  f->AddField("W", "", FT::qrtWideString, 5, 0, false);     // variable-length
  f->AddField("B", "", FT::qrtBoolean, 0, 0, false);
  f->AddField("C", "", FT::qrtCurrency, 10, 2, false);
  std::vector<uint8_t> rec(static_cast<size_t>(f->GetRecordLength()));
  f->InitRecord(rec.data());

  f->SetFieldFromVariant(rec.data(), 0, Variant(int32_t{-42}));
  // The lookup by name ignores letter case: the field is called S.
  f->SetFieldFromVariantByName(rec.data(), "s", Variant(u"abc"));
  f->SetFieldFromVariant(rec.data(), 2, Variant(u"xy"));
  f->SetFieldFromVariant(rec.data(), 3, Variant(true));
  f->SetFieldFromVariant(rec.data(), 4, Variant(12.5));
  Variant v;
  f->GetFieldAsVariant(rec.data(), 0, v);
  EXPECT_EQ(v.AsInteger(), -42);
  f->GetFieldAsVariant(rec.data(), 1, v);
  EXPECT_EQ(v.AsWideString(), u"abc       ");  // fixed-length text reads padded to its units
  EXPECT_EQ(rec[4], 3);                         // and is stored without the blanks
  f->GetFieldAsVariant(rec.data(), 2, v);
  EXPECT_EQ(v.AsWideString(), u"xy");  // variable-length text reads back as stored
  f->GetFieldAsVariant(rec.data(), 3, v);
  EXPECT_TRUE(v.AsBoolean());
  f->GetFieldAsVariant(rec.data(), 4, v);
  EXPECT_EQ(v.AsDouble(), 12.5);

  // A null Variant sets the null bit and does not store a zero as a value.
  f->SetFieldFromVariant(rec.data(), 0, Variant::Null());
  EXPECT_TRUE(f->IsFieldNull(0, rec.data()));
  f->GetFieldAsVariant(rec.data(), 0, v);
  EXPECT_TRUE(v.IsNull());

  // A damaged length byte is read within the field.
  rec[4] = 200;
  f->GetFieldAsVariant(rec.data(), 1, v);
  // The length byte claims 200, but reading stops at the 10 units of the field.
  EXPECT_EQ(v.AsWideString().size(), 10u);

  // A value that does not fit leaves the field zeroed.
  EXPECT_ANY_THROW(f->SetFieldFromVariant(rec.data(), 1, Variant(u"much too long a text")));
  // Bytes 4 to 14 are the length byte and the 10 characters. Zeroing them keeps a part of the
  // rejected text from being taken for a value.
  EXPECT_EQ(std::vector<uint8_t>(rec.begin() + 4, rec.begin() + 15), std::vector<uint8_t>(11, 0));
  ExpectError<EqrFieldsDescriptorException>([&] { f->GetFieldAsVariant(rec.data(), 5, v); }, 9999);
  // An unknown name is looked up as -1, and the ordinary range check then refuses that number,
  // which is why the message speaks of an index.
  ExpectError<EqrFieldsDescriptorException>([&] { f->SetFieldFromVariantByName(rec.data(), "Nope", Variant(1)); },
                                            9999, "QuarlDB: Index out of bounds: -1 [$270F/9999]");
}

// The traits table's sizes are the record layout's: a fixed-size type takes
// its size whatever units it is given, a sized type follows its units.
TEST(FieldSize, TraitsTableAgreesWithTheRecordLayout) {
  for (int i = 0; i < qrFieldTypeCount; ++i) {
    const auto type = static_cast<FT>(i);
    const TqrFieldTypeTraits& traits = qrFieldTypeTraits(type);
    // Gives the length for some units with nothing else set. The inner variable hides the lambda's
    // own name, which is harmless because the lambda does not call itself.
    auto length = [&](int32_t units) {
      int32_t decimals = 0, length = -1;
      bool required = false;
      TqrFieldDescriptor::CalcFieldSize(type, units, decimals, required, length);
      return length;
    };
    SCOPED_TRACE(qrFieldTypeEnumName(type));
    // Two different units reveal whether a type follows them: ShortString gives 5 and 21, while
    // Int32 gives 4 both times. Both numbers lie within the range of the sized types, since capped
    // units could give equal lengths.
    EXPECT_EQ(traits.hasUnits, length(4) != length(20));
    if (traits.fixedSize != 0) {
      EXPECT_EQ(length(4), traits.fixedSize);
    }
    // A fixed size of 0 in the table means that the length depends on the units, so the two
    // members must agree for each type.
    EXPECT_EQ(traits.hasUnits, traits.fixedSize == 0);
    EXPECT_EQ(qrIsBlobFieldType(type), traits.category == TqrFieldCategory::Blob);
  }
}
