/*
 * Checks how a cursor turns a record's fields into variants, then how filters narrow its walk over
 * a table. The fixture builds a table with BLOB and plain fields, opens one cursor on it and keeps
 * one record buffer. Tests put values into that buffer, with BLOB bytes stored through the cursor
 * and only their number in the record, and read them back through the cursor or its fields
 * interface. The filter tests insert rows first and walk them with the same buffer, so a walk
 * overwrites whatever the buffer held.
 */
#include "dictionary/can_expression.h"
#include "foundation/variant.h"
#include "startup/engine_startup.h"
#include "tests/contract/engine_fixture.h"
#include "tests/support/engine_errors.h"
#include <cstring>
#include <gtest/gtest.h>

using namespace qr;
using namespace qr::test;

namespace {

// A table with one field of each BLOB kind beside plain fields.
struct CursorFields : EngineFixture {
  // As a member it is built before SetUp makes the dictionary, and it goes only after TearDown has
  // run.
  EngineStartup startup{Subsystem::Dictionary};
  // These numbers are the order of the AddField calls in SetUp, counted from zero, so the two must
  // change together. The last is 6, which is why other tests expect 7 fields and use 7 as the
  // first bad number.
  enum { fId, fData, fPicture, fNotes, fText, fWide, fName };
  TqrAbstractCursor* cur = nullptr;
  // Taken from the open cursor's table, not from the dictionary built in SetUp, which is given up
  // when SetUp returns.
  TqrFieldsDescriptor* fields = nullptr;
  std::vector<uint8_t> record;

  void SetUp() override {
    EngineFixture::SetUp();
    qrOwned<TqrDataDictionary> dict(qrNewDataDictionary());
    TqrFieldsDescriptor* f = dict->GetFieldsDescriptor();
    f->AddField("Id", "", TqrFieldType::qrtInt32, 0, 0, false);
    f->AddField("Data", "", TqrFieldType::qrtBlob, 0, 0, false);
    f->AddField("Picture", "", TqrFieldType::qrtBlobGraphic, 0, 0, false);
    // Russian: code page 1251.
    f->AddField("Notes", "", TqrFieldType::qrtBlobMemo, 0, 0, false)->CreateLocaleDescriptor()->SetLocale(0x0419);
    f->AddField("Text", "", TqrFieldType::qrtBlobMemo, 0, 0, false);  // no locale: code page 1252
    f->AddField("Wide", "", TqrFieldType::qrtBlobWideMemo, 0, 0, false);
    f->AddField("Name", "", TqrFieldType::qrtShortString, 10, 0, false);
    TqrAbstractSession* s = OpenSession();
    TqrAbstractDatabase* db = OpenDatabase(s);
    // A failed ASSERT leaves SetUp at once, and the test body is then skipped, so tests can use
    // `cur` without checking it.
    ASSERT_EQ(db->TableBuild(false, "Things", "", dict.get(), tsPersistent, false), 0);
    // A second build under the same name must be refused, and the open below still has to succeed
    // after that refusal.
    EXPECT_EQ(db->TableBuild(false, "Things", "", dict.get(), tsPersistent, false), 13060);
    ASSERT_EQ(db->CursorOpen(cur, "Things", "", omReadWrite, smShared, 0, false), 0);
    fields = cur->GetTableDescriptor()->GetFieldsDescriptor();
    record.resize(fields->GetRecordLength());
    // Leaves the fields null, which the tests rely on when they read a field before storing
    // anything in it.
    fields->InitRecord(record.data());
  }
  void TearDown() override {
    EngineFixture::TearDown();
  }

  // Makes a BLOB holding `bytes` and stores its number in the field.
  void PutBlob(int field, const std::vector<uint8_t>& bytes) {
    uint64_t blob = 0;
    ASSERT_EQ(cur->BlobCreate(field, blob), 0);
    // With no bytes the write is skipped but the number is still stored, so the field is not null
    // and points at an empty BLOB. That is a different path from a field that was never set.
    if (!bytes.empty()) {
      ASSERT_EQ(cur->BlobWrite(field, blob, 0, static_cast<int32_t>(bytes.size()), bytes.data()), 0);
    }
    // The record takes the 64-bit BLOB number, not the bytes. A second call for the same field
    // makes a new BLOB and replaces the number.
    fields->SetFieldValue(field, record.data(), &blob);
  }
  // Reads from the local buffer rather than from a stored row, so a test can check a conversion
  // without inserting anything.
  Variant Get(int field) {
    Variant v;
    cur->GetFieldAsVariant(record.data(), field, v);
    return v;
  }
};

TEST_F(CursorFields, NullAndEmptyBlobsGiveNull) {
  for (int f : {fData, fPicture, fNotes, fText, fWide}) {
    EXPECT_TRUE(Get(f).IsNull()) << f;  // null field
    PutBlob(f, {});
    EXPECT_TRUE(Get(f).IsNull()) << f;  // empty BLOB
  }
  // A plain field that was not set since InitRecord gives null as well, without any BLOB involved.
  EXPECT_TRUE(Get(fId).IsNull());
}

TEST_F(CursorFields, BinaryBlobsGiveByteArraysFromOne) {
  PutBlob(fData, {0x00, 0xFF, 0x7F});
  PutBlob(fPicture, {'G', 'I', 'F', '8'});
  Variant data = Get(fData);
  ASSERT_TRUE(data.IsArray());
  // The arrays count from one, so three bytes give the bounds 1 and 3, and the four bytes of the
  // picture end at 4.
  EXPECT_EQ(data.VarArrayLowBound(), 1);
  EXPECT_EQ(data.VarArrayHighBound(), 3);
  EXPECT_EQ(data.Bytes(), (std::vector<uint8_t>{0x00, 0xFF, 0x7F}));
  Variant picture = Get(fPicture);
  EXPECT_EQ(picture.VarArrayHighBound(), 4);
  EXPECT_EQ(picture.Bytes(), (std::vector<uint8_t>{'G', 'I', 'F', '8'}));
}

// The byte 0x80 stands in both memos and tells the code pages apart: with the Russian locale it
// becomes U+0402, without a locale U+20AC. A conversion that used one code page for both fields
// would fail on it.
TEST_F(CursorFields, MemosAreConvertedWithTheFieldsCodePage) {
  PutBlob(fNotes, {0xC0, 0xC1, 0x80});  // 1251: А, Б, Ђ
  PutBlob(fText, {0x80, 'a', 0xE9});    // 1252: €, a, é
  Variant notes = Get(fNotes), text = Get(fText);
  EXPECT_EQ(notes.VarType(), varOleStr);
  EXPECT_EQ(notes.AsWideString(), u"\u0410\u0411\u0402");
  EXPECT_EQ(text.AsWideString(), u"\u20ACa\u00E9");
}

TEST_F(CursorFields, WideMemosKeepTheirCharacters) {
  std::u16string wide = u"h\u00E9\U0001F600";
  // The last character needs two UTF-16 units, so the text is 4 units and 8 bytes long. With the
  // odd byte added below the BLOB has 9 bytes and must still give the same 4 units.
  std::vector<uint8_t> bytes(wide.size() * 2);
  std::memcpy(bytes.data(), wide.data(), bytes.size());
  PutBlob(fWide, bytes);
  EXPECT_EQ(Get(fWide).AsWideString(), wide);
  bytes.push_back(0x41);  // an odd byte count: the last byte is no character
  PutBlob(fWide, bytes);
  EXPECT_EQ(Get(fWide).AsWideString(), wide);
}

TEST_F(CursorFields, PlainFieldsUseTheFieldConversion) {
  int32_t id = 42;
  fields->SetFieldValue(fId, record.data(), &id);
  EXPECT_EQ(Get(fId).AsInteger(), 42);
  fields->SetFieldFromVariant(record.data(), fName, Variant("abc"));
  EXPECT_EQ(Get(fName).AsString(), "abc");  // a variable-length text reads back as stored
}

TEST_F(CursorFields, BadFieldNumbersAndBlobErrorsRaiseTheEngineClass) {
  // Valid numbers run from 0 to 6, so the list takes one below, the first one above and one far
  // outside.
  for (int bad : {-1, 7, 1000}) {
    SCOPED_TRACE(bad);
    ExpectError<EqrMemoryEngineException>([&] { Get(bad); }, 9999);
  }
  // No BLOB was made in this test, so the number names none. The field itself is not null, so the
  // read gets as far as the BLOB and fails there with a code of its own.
  uint64_t unknown = 777;
  fields->SetFieldValue(fData, record.data(), &unknown);
  ExpectError<EqrMemoryEngineException>([&] { Get(fData); }, 10030);
}

TEST_F(CursorFields, TheCursorIsAFieldsSource) {
  IqrFieldsSource* source = cur;
  EXPECT_EQ(source->GetSourceFlag(), 1);
  EXPECT_EQ(source->GetSourceObject(), cur);
  EXPECT_EQ(source->GetSourceExtra(), 0);
  EXPECT_EQ(source->GetFieldCount(), 7);
  // The field was added as "Wide", so the search by name ignores case.
  EXPECT_EQ(source->GetFieldIndex("wide"), fWide);
  EXPECT_EQ(source->GetFieldIndex("nope"), -1);
  EXPECT_EQ(source->GetFieldTypeSource(fName)->GetFieldType(), TqrFieldType::qrtShortString);
  fields->SetFieldFromVariant(record.data(), fName, Variant("xy"));
  TqrFieldType type{};
  int32_t units = 0;
  bool isNull = true;
  const uint8_t* data = nullptr;
  ASSERT_TRUE(source->GetFieldInfo(fName, "", record.data(), type, units, isNull, data));
  EXPECT_FALSE(isNull);
  // The length is that of the stored text, 2 for "xy", not the 10 the field was declared with.
  EXPECT_EQ(units, 2);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), 2), "xy");
  // An unknown number is answered with false here, whereas reading it as a variant raises.
  EXPECT_FALSE(source->GetFieldInfo(99, "", record.data(), type, units, isNull, data));
  // Through the interface, BLOBs are read through the cursor as well.
  PutBlob(fData, {1, 2});
  Variant v;
  source->GetFieldAsVariant(record.data(), fData, v);
  EXPECT_EQ(v.Bytes(), (std::vector<uint8_t>{1, 2}));
}

TEST_F(CursorFields, StoredDictionaryComesBack) {
  qrOwned<TqrDataDictionary> copy(qrNewDataDictionary());
  // The table was built as "Things", so this lookup ignores case too.
  ASSERT_EQ(cur->GetDatabase()->TableGetDictionary("things", "", copy.get()), 0);
  EXPECT_EQ(copy->GetFieldsDescriptor()->Count(), 7);
  // The locale given to the field in SetUp must survive storing, since the code page follows from
  // it.
  EXPECT_EQ(copy->GetFieldsDescriptor()->GetField(fNotes)->GetStorageCodePage(), 1251);
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Filter helpers

struct CursorFilters : CursorFields {
  // Inserts records with Id 1..5.
  void Fill() {
    for (int32_t id = 1; id <= 5; ++id) {
      // One buffer serves all five rows, so it is cleared each time and only Id is set; the other
      // fields are stored as null.
      fields->InitRecord(record.data());
      fields->SetFieldValue(fId, record.data(), &id);
      ASSERT_EQ(cur->RecordInsert(qrltNoLock, record.data()), 0);
    }
  }
  std::vector<int32_t> Ids() {
    std::vector<int32_t> ids;
    // Each call walks from the start, so the answers of two calls can be compared. The walk stops
    // at the first non-zero code, whichever it is.
    EXPECT_EQ(cur->SetToBegin(), 0);
    while (cur->RecordGetNext(qrltNoLock, record.data()) == 0) ids.push_back(Get(fId).AsInteger());
    return ids;
  }
  // The callback gets only a number and the raw record, no object, so it finds the field's offset
  // through the static `gFields`.
  static bool EvenIds(intptr_t fieldNumber, const uint8_t* rec) {
    int32_t id = 0;
    // Copied instead of read through a cast pointer, because a field's offset in the record need
    // not be aligned for an int32.
    std::memcpy(&id, rec + gFields->GetField(static_cast<int32_t>(fieldNumber))->fdOffset, sizeof id);
    return id % 2 == 0;
  }
  // Outlives the single test, so a test that lets EvenIds run must first point it at its own
  // descriptor.
  static inline TqrFieldsDescriptor* gFields = nullptr;
};

TEST_F(CursorFilters, CallbackAndExpressionFiltersThroughTheHelpers) {
  Fill();
  gFields = fields;
  TqrFilterHandle even = 0, small = 0;
  ASSERT_EQ(cur->FilterAddCallback(fId, &CursorFilters::EvenIds, even), 0);
  ASSERT_NE(even, 0u);
  EXPECT_EQ(Ids(), (std::vector<int32_t>{1, 2, 3, 4, 5}));  // a new filter is inactive
  ASSERT_EQ(cur->FilterActivate(even), 0);
  EXPECT_EQ(Ids(), (std::vector<int32_t>{2, 4}));

  TqrCanExprBuilder b;  // Id < 4
  // Expressions count fields from one, hence fId + 1.
  std::vector<uint8_t> blob = b.Build(b.Compare(canLT, false, 0, b.Field(fId + 1, "Id"), b.Int32(4)));
  ASSERT_EQ(cur->FilterAddSimpleExpression(blob, small), 0);
  ASSERT_EQ(cur->FilterActivate(small), 0);
  // Active filters all have to accept a record: 2 and 4 are even, 1 to 3 are below 4, and only 2
  // is both.
  EXPECT_EQ(Ids(), (std::vector<int32_t>{2}));
  ASSERT_EQ(cur->FilterDeactivate(even), 0);
  EXPECT_EQ(Ids(), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(cur->FilterRemove(small), 0);
  EXPECT_EQ(cur->FilterActivate(small), 10050);  // gone
  // Removing handle zero succeeds and changes nothing.
  EXPECT_EQ(cur->FilterRemove(0), 0);
  EXPECT_EQ(Ids(), (std::vector<int32_t>{1, 2, 3, 4, 5}));
}

TEST_F(CursorFilters, RefusedFiltersLeaveNothingBehind) {
  // A blob whose size word claims more than there is: the descriptor is
  // refused before the cursor sees it.
  std::vector<uint8_t> cut = {0, 0, 0x40, 0, 1, 2};
  // Starts as non-zero so that the zero expected below shows the refusal cleared it.
  TqrFilterHandle h = 1;
  EXPECT_EQ(cur->FilterAddSimpleExpression(cut, h), 9986);
  EXPECT_EQ(h, 0u);
  // The cursor refuses: key filters need an index this engine lacks.
  std::vector<uint8_t> empty;
  EXPECT_EQ(cur->KeyFilterAddSimpleExpression(empty, h), 12289);
  EXPECT_EQ(cur->KeyFilterAddCallback(0, &CursorFilters::EvenIds, h), 12289);
  // A cursor over a table without a dictionary refuses record filters too.
  TqrAbstractCursor* raw = OpenCursor(cur->GetDatabase(), "Raw", 8);
  EXPECT_EQ(raw->FilterAddCallback(0, &CursorFilters::EvenIds, h), 12289);
  EXPECT_EQ(h, 0u);
}

}  // namespace
