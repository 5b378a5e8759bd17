// The SQL proxies over the in-memory engine: field values (BLOBs included),
// column definitions and variant lists, the table proxy's records, bulk
// inserts, indices and ranges, and the database proxy's tables, temporary
// tables, aliases, transactions and dictionary cache.
#include "dictionary/default_value_descriptors.h"
#include "foundation/qrsdConst.h"
#include "memory_engine/memory_indices.h"
#include "sql/tree/sql_type_rules.h"
#include "tests/sql/proxy/proxy_helpers.h"
#include "tests/support/engine_errors.h"
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace qr::test {
namespace {

using FieldProxyTest = ProxyTest;
using TableProxyTest = ProxyTest;
using DatabaseProxyTest = ProxyTest;

// Reads from whichever row the proxy's record buffer holds now, so a caller must first position
// the proxy or fill the buffer with InitRecord and SetValue.
Variant Get(TqrSqlTableProxy& t, int32_t field) {
  Variant v;
  t.FieldAt(field)->GetValue(v);
  return v;
}

// Returns the length in bytes, or -1 when the field holds no BLOB, because a handle of 0 means
// there is none. The length comes from the cursor rather than the field proxy, so it shows what
// the engine stored.
int64_t BlobLength(TqrSqlTableProxy& t, int32_t field) {
  int64_t n = -1;
  uint64_t blob = t.FieldAt(field)->GetBlobNr();
  if (blob == 0) return -1;
  EXPECT_EQ(t.GetCursor()->BlobGetLength(field, blob, n, false), 0);
  return n;
}

// An auto-increment column has two types: FieldType gives the unsigned 32-bit type that
// expressions work with, and RealType still gives qrtAutoInc. The value from GetLastAutoInc must
// match the first of these, hence varLongWord.
TEST_F(FieldProxyTest, TypesSizesAndAutoIncrementReadAsUnsigned32) {
  Build("T", {"Id:AutoInc", "Name:WideString:5", "Memo:BlobMemo", "N:Int32"});
  auto t = Open("T");
  struct Case {
    int32_t field;
    TqrFieldType type;
    bool blob;
  };
  for (const Case& k : std::vector<Case>{{0, TqrFieldType::qrtWord32, false},
                                         {1, TqrFieldType::qrtWideString, false},
                                         {2, TqrFieldType::qrtBlobMemo, true},
                                         {3, TqrFieldType::qrtInt32, false}}) {
    EXPECT_EQ(t->FieldAt(k.field)->FieldType(), k.type) << k.field;
    EXPECT_EQ(t->FieldAt(k.field)->IsBlobField(), k.blob) << k.field;
  }
  EXPECT_EQ(t->FieldAt(0)->RealType(), TqrFieldType::qrtAutoInc);
  EXPECT_EQ(t->FieldAt(3)->GetSizeHint(), 16);
  EXPECT_EQ(t->FieldAt(3)->GetLocaleId(), 2048u);
  // The Id is passed as an Empty variant so that the engine assigns it. The second row therefore
  // reads 2, and GetLastAutoInc reports the same number.
  Insert(*t, {Variant(), Variant(u"a"), Variant(), Variant(5)});
  Insert(*t, {Variant(), Variant(u"b"), Variant(), Variant(6)});
  ASSERT_TRUE(t->First());
  ASSERT_TRUE(t->Next());
  Variant id = Get(*t, 0);
  EXPECT_EQ(id.AsInt64(), 2);
  Variant last;
  proxy->GetLastAutoInc(last);
  EXPECT_EQ(last.VarType(), varLongWord);
  EXPECT_EQ(last.AsInt64(), 2);
}

// Follows one BLOB handle through a rewrite and a deletion. The handle is kept in a local variable
// so that the engine can still be asked about it after the field has let go of it.
TEST_F(FieldProxyTest, MemoWritesTruncateAndEmptyTextDeletesTheBlob) {
  Build("T", {"N:Int32", "Memo:BlobMemo", "Wide:BlobWideMemo", "Bin:Blob", "Bin2:Blob"});
  auto t = Open("T");
  t->InitRecord();
  auto* memo = t->FieldAt(1);
  EXPECT_TRUE(memo->SetValue(Variant(u"long text here"), false, true));
  // The text has 14 characters and the plain memo stores 14 bytes, one for each. The wide memo
  // further down stores the 3 characters of its text in 6 bytes.
  EXPECT_EQ(BlobLength(*t, 1), 14);
  uint64_t blob = memo->GetBlobNr();
  memo->SetValue(Variant(u"short"), false, true);
  EXPECT_EQ(memo->GetBlobNr(), blob) << "rewritten in place";
  // The length falls from 14 to 5 under the same handle, so the rewrite also cuts off the tail of
  // the longer text. Without that cut the field would read back as "short" followed by old
  // characters.
  EXPECT_EQ(BlobLength(*t, 1), 5);
  EXPECT_EQ(Get(*t, 1).AsWideString(), u"short");
  // An empty text deletes the BLOB and leaves the field null.
  EXPECT_TRUE(memo->SetValue(Variant(u""), false, true));
  // SetValue returned true for the empty text although the field ends up null, whereas it returns
  // false for Variant::Null further down. The return value therefore does not tell whether the
  // field is null afterwards; IsNull does.
  EXPECT_TRUE(memo->IsNull());
  int64_t n = 0;
  EXPECT_EQ(t->GetCursor()->BlobGetLength(1, blob, n, false), qrErrInvalidBlobHandle);
  // Wide memos keep UTF-16; byte arrays from 1 copy whole.
  t->FieldAt(2)->SetValue(Variant(u"zoë"), false, true);
  // Column 2 is the wide memo, and its text includes a character outside ASCII, so a store that
  // narrowed the text could change it.
  EXPECT_EQ(Get(*t, 2).AsWideString(), u"zoë");
  EXPECT_EQ(BlobLength(*t, 2), 6);
  std::vector<uint8_t> bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  t->FieldAt(3)->SetValue(Variant::FromBytes(bytes), false, true);
  Variant read = Get(*t, 3);
  // The variant read from one BLOB field is written to the other unchanged, which checks that the
  // form GetValue produces is one that SetValue accepts without losing bytes.
  t->FieldAt(4)->SetValue(read, false, true);
  EXPECT_EQ(Get(*t, 4).Bytes(), bytes);
  // Null deletes too.
  uint64_t bin = t->FieldAt(3)->GetBlobNr();
  // The handle was taken before this write because the field no longer has it afterwards. Asking
  // the cursor about the old handle shows that the BLOB itself is gone and that the field was not
  // merely set to null.
  EXPECT_FALSE(t->FieldAt(3)->SetValue(Variant::Null(), false, true));
  EXPECT_EQ(t->GetCursor()->BlobGetLength(3, bin, n, false), qrErrInvalidBlobHandle);
}

// Covers the ways a write can fail: a value that does not fit, a value that does not convert, a
// proxy set to read-only, and an engine that cannot make the BLOB. The first three are told apart
// by message, the last by error code.
TEST_F(FieldProxyTest, FailedBlobCallsAndBadValuesRaise) {
  Build("T", {"N:Int32", "Memo:BlobMemo", "S:ShortString:3"});
  auto t = Open("T");
  t->InitRecord();
  // A value too wide, and a text that is no number, name the field.
  auto wide = RaisedEngineError([&] { t->FieldAt(2)->SetValue(Variant(u"abcdef"), false, true); });
  ASSERT_TRUE(wide);
  EXPECT_NE(wide->ErrorMsg.find("[Field: S]"), std::string::npos) << wide->ErrorMsg;
  // Column S holds 3 characters and the value has 6. The second argument lets the value be cut, so
  // the write that raised an error just above now succeeds.
  EXPECT_TRUE(t->FieldAt(2)->SetValue(Variant(u"abcdef"), true, false)) << "truncation allowed for keys";
  auto bad = RaisedEngineError([&] { t->FieldAt(0)->SetValue(Variant(u"x1"), false, true); });
  ASSERT_TRUE(bad);
  EXPECT_NE(bad->ErrorMsg.find("[Field: N]"), std::string::npos) << bad->ErrorMsg;
  // Read-only values refuse any write.
  t->ReadOnlyValues = true;
  auto refused = RaisedEngineError([&] { t->FieldAt(0)->SetValue(Variant(1), false, true); });
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->ErrorMsg.find("The value of column T.N cannot be modified in this context"), std::string::npos);
  // Writing must be allowed again before the BLOB case below; otherwise that write would be
  // refused for being read-only and would never reach the engine's own error.
  t->ReadOnlyValues = false;
  // A BLOB that cannot be made is an error with the engine's code, not a silent Null.
  ASSERT_EQ(db->TableDelete("T", ""), 0);
  // The table is deleted while its proxy is still open. The record buffer belongs to the proxy and
  // still works, but storing a memo needs the engine, which no longer knows the table.
  EXPECT_EQ(ErrorOf([&] { t->FieldAt(1)->SetValue(Variant(u"memo"), false, true); }), qrErrNoSuchTable);
  EXPECT_TRUE(t->FieldAt(1)->IsNull());
}

TEST(FieldDefListTest, DefinitionsAndVariantListEntries) {
  // These tests use no fixture, so they start the SQL subsystem themselves. The startup object is
  // declared first and so is destroyed last, after the lists that depend on it.
  EngineStartup startup{Subsystem::Sql};
  qrOwned<TqrSqlFieldDefList> list(create<TqrSqlFieldDefList>());
  // Add without a size gives a text column 255 units and a number 0. InsertField treats a size of
  // 0 for a ShortString the same way, which gives 255 again.
  EXPECT_EQ(list->Add("W", TqrFieldType::qrtWideString).Units, 255);
  EXPECT_EQ(list->Add("I", TqrFieldType::qrtInt32).Units, 0);
  EXPECT_EQ(list->InsertField(0, "F", "", nullptr, nullptr, false, Variant(), 0, false, 1, 1, 0, 0,
                              TqrFieldType::qrtShortString)
                .Units,
            255);
  // Inserting at position 0 moves the others up, so the order is now F, W, I. That is why the
  // column made required below is looked up at position 2.
  EXPECT_EQ(list->GetItem(0).Name, "F");
  EXPECT_TRUE(list->Contains("W"));
  // Names must be unique in a list whatever the type: "W" is already there as text, and adding it
  // as a number is still refused.
  EXPECT_EQ(ErrorOf([&] { list->Add("W", TqrFieldType::qrtInt32); }), qrErrNameNotUnique);
  list->SetRequired("I");
  EXPECT_TRUE(list->GetItem(2).Required);
  auto missing = RaisedEngineError([&] { list->SetRequired("Z"); });
  ASSERT_TRUE(missing);
  EXPECT_NE(missing->ErrorMsg.find("Column not found:\"Z\""), std::string::npos);

  TqrVariantList values(2);
  TqrLocaleDescriptor* locale = reinterpret_cast<TqrLocaleDescriptor*>(&values);  // only compared
  // The value and the locale both start out filled so that the first pass shows the call
  // overwriting them. A position without a value is no error here: the result is 0 with a Null
  // value and no locale.
  Variant v = Variant(7);
  for (int32_t i : {-1, 1, 2}) {
    EXPECT_EQ(values.GetValueAndLocale(i, locale, v), 0) << i;
    EXPECT_TRUE(v.IsNull()) << i;
    EXPECT_EQ(locale, nullptr) << i;
    EXPECT_EQ(values.GetValueRef(i), nullptr) << i;
  }
  // GetValue is stricter than GetValueAndLocale: position 0 is an error, not a Null. The first
  // value is stored at position 1.
  EXPECT_EQ(values.GetValue(0, v), qrErrInvalidParameter);
  values.SetTypedValue(1, Variant(5), TqrFieldType::qrtInt32, nullptr);
  EXPECT_EQ(values.GetValue(1, v), 0);
  EXPECT_EQ(v.AsInteger(), 5);
  EXPECT_EQ(values.GetDataType(1), TqrFieldType::qrtInt32);
  // SetTypedValue stores the type together with the value, while SetValueOnly replaces just the
  // value. Code that uses the second must make sure the type given earlier still fits.
  values.SetValueOnly(1, Variant(6));
  EXPECT_EQ(values.GetDataType(1), TqrFieldType::qrtInt32) << "type untouched";
  EXPECT_EQ(values.GetValueRef(1)->AsInteger(), 6);
}

// The columns of a set operation: the joined type, the larger units, and
// decimals that text columns keep only when both sides have some.
TEST(FieldDefListTest, UnionColumnsTakeTheJoinedTypeAndTheLargerSizes) {
  EngineStartup startup{Subsystem::Sql};
  using T = TqrFieldType;
  // Each row holds the left column, the right column and the expected result. With decimals 2 and
  // 0 a text column ends with 0, and with 2 and 3 it ends with 3. In the last row, Int32 with
  // Double, the left side's 4 units and 1 decimal stay although the right side has 9 units.
  struct Case {
    T left;
    int32_t leftUnits, leftDecimals;
    T right;
    int32_t rightUnits, rightDecimals;
    T type;
    int32_t units, decimals;
  };
  const Case cases[] = {
      {T::qrtNullString, 10, 0, T::qrtNullString, 30, 0, T::qrtNullString, 30, 0},
      {T::qrtNullString, 10, 2, T::qrtNullString, 5, 0, T::qrtNullString, 10, 0},
      {T::qrtNullString, 10, 2, T::qrtNullString, 5, 3, T::qrtNullString, 10, 3},
      {T::qrtNullString, 10, 0, T::qrtWideString, 20, 0, T::qrtWideString, 20, 0},
      {T::qrtBCD, 10, 2, T::qrtBCD, 12, 4, T::qrtBCD, 12, 4},
      {T::qrtInt32, 0, 0, T::qrtInt32, 0, 0, T::qrtInt32, 0, 0},
      {T::qrtInt32, 4, 1, T::qrtDouble, 9, 0, qrSqlJoinedType(T::qrtInt32, T::qrtDouble), 4, 1},
  };
  for (const Case& k : cases) {
    qrOwned<TqrSqlFieldDefList> left(create<TqrSqlFieldDefList>());
    qrOwned<TqrSqlFieldDefList> right(create<TqrSqlFieldDefList>());
    left->Add("A", k.left, k.leftUnits, k.leftDecimals);
    right->Add("B", k.right, k.rightUnits, k.rightDecimals);
    // The merge changes the left list in place and only reads the right one. A caller that still
    // needs the left column's own type must save it before the merge.
    left->MergeUnionTypes(*right);
    const TqrSqlFieldDef& d = left->GetItem(0);
    const std::string what = std::string(qrFieldTypeDisplayName(k.left)) + "/" +
                             std::string(qrFieldTypeDisplayName(k.right));
    EXPECT_EQ(d.Type, k.type) << what;
    EXPECT_EQ(d.Units, k.units) << what;
    EXPECT_EQ(d.Decimals, k.decimals) << what;
    EXPECT_EQ(right->GetItem(0).Type, k.right) << "the other list stays as it was";
  }
  qrOwned<TqrSqlFieldDefList> left(create<TqrSqlFieldDefList>());
  qrOwned<TqrSqlFieldDefList> right(create<TqrSqlFieldDefList>());
  left->Add("A", T::qrtBoolean);
  right->Add("B", T::qrtBlob);
  ASSERT_FALSE(qrSqlCanJoinTypes(T::qrtBoolean, T::qrtBlob));
  auto refused = RaisedEngineError([&] { left->MergeUnionTypes(*right); });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->ErrorMsg,
            "Union/except/intersect error: Types BOOLEAN and BINARY LARGE OBJECT are not compatible");
  // A refused merge leaves the column's type as it was, so the type is checked before it is
  // changed.
  EXPECT_EQ(left->GetItem(0).Type, T::qrtBoolean);
}

// The buffer is written when a record arrives and finds it full, not when the last place is taken.
// Of 600 rows, the 257th and the 513th trigger a write, and EndBulkInsert writes the remaining 88,
// which makes 3 batches.
TEST_F(TableProxyTest, BulkInsertsFlushInBatchesOf256) {
  Build("T", {"N:Int32", "S:WideString:8"});
  auto t = Open("T");
  t->BeginBulkInsert();
  // Bulk inserts do not nest. A second BeginBulkInsert is an error, and the one already open
  // carries on, as the loop below shows.
  EXPECT_EQ(ErrorOf([&] { t->BeginBulkInsert(); }), qrErrInvalidParameter);
  for (int32_t i = 0; i < 600; ++i) {
    t->InitRecord();
    t->FieldAt(0)->SetValue(Variant(i), false, true);
    t->InsertRecord();
    if (i == 255) {
      EXPECT_EQ(t->GetRecordCount(), 0) << "nothing written before the buffer is full";
    }
    if (i == 256) {
      EXPECT_EQ(t->GetRecordCount(), 256);
    }
  }
  // Two full buffers, 512 rows, are in the table, and 88 are still held by the proxy.
  // GetRecordCount does not include buffered rows.
  EXPECT_EQ(t->GetRecordCount(), 512);
  t->EndBulkInsert(false);
  EXPECT_EQ(t->BulkBatches(), 3);
  EXPECT_EQ(t->GetRecordCount(), 600);
  // An aborted bulk drops what it buffered.
  t->BeginBulkInsert();
  // This row sits only in the buffer, so ending with true loses it and the count stays at 600.
  // Rows written by an earlier flush would be a different matter, and this case does not cover
  // them.
  Insert(*t, {Variant(1000)});
  t->EndBulkInsert(true);
  EXPECT_EQ(t->GetRecordCount(), 600);
  // A table with a BLOB field inserts straight through.
  Build("B", {"N:Int32", "Memo:BlobMemo"});
  auto b = Open("B");
  b->BeginBulkInsert();
  Insert(*b, {Variant(1), Variant(u"m")});
  EXPECT_EQ(b->GetRecordCount(), 1);
  b->EndBulkInsert(false);
  // The row was already counted before EndBulkInsert, and no batch was written. BeginBulkInsert
  // can therefore be called on a table with BLOBs without first looking at its columns.
  EXPECT_EQ(b->BulkBatches(), 0);
}

// Under index "ab" the rows run (Null,9), (1,1), (1,2), (2,1), (3,Null), with Null sorting first.
// The expected results below follow from this order, and both limits are included.
TEST_F(TableProxyTest, RangesDropEmptyTrailingValuesButKeepALoneNull) {
  Build("T", {"A:Int32", "B:Int32"}, {"ab:2:A+B"});
  auto t = Open("T");
  for (auto [a, b] : std::vector<std::pair<Variant, Variant>>{
           {Variant(1), Variant(1)}, {Variant(1), Variant(2)}, {Variant(2), Variant(1)},
           {Variant::Null(), Variant(9)}, {Variant(3), Variant::Null()}})
    Insert(*t, {a, b});
  t->SwitchToIndex("ab");
  // The range from (1,2) to (2,1) compares whole keys: it skips (1,1) and includes (1,2) and
  // (2,1), so column A reads 1, 2. With an Empty second value only A is compared, and both rows
  // with A equal to 1 are found.
  struct Case {
    const char* what;
    std::vector<Variant> low, high;
    std::vector<int64_t> want;  // column A, -1 for Null
  };
  const std::vector<Case> cases = {
      {"both segments", {Variant(1), Variant(2)}, {Variant(2), Variant(1)}, {1, 2}},
      {"Empty trailing value drops its segment", {Variant(1), Variant()}, {Variant(1), Variant()}, {1, 1}},
      {"Null trailing value of two segments drops too", {Variant(1), Variant::Null()}, {Variant(1), Variant::Null()},
       {1, 1}},
      {"a lone Null is a range on Null", {Variant::Null()}, {Variant::Null()}, {-1}},
      {"a lone Empty leaves the limit open", {Variant()}, {Variant(1)}, {-1, 1, 1}},
  };
  for (const Case& k : cases) {
    // The size of the high list is passed before that of the low list, the reverse of the order of
    // the lists themselves. The lists in each case here are equally long, so this test would not
    // notice the two being swapped.
    t->SetRange(k.low, k.high, 0, true, true, static_cast<int32_t>(k.high.size()),
                static_cast<int32_t>(k.low.size()));
    EXPECT_EQ(Column0(*t), k.want) << k.what;
  }
  // One value given for an index of two segments limits the first segment only, so the row (2,1)
  // is found whatever its B is.
  t->SetRangeEqual(Variant(2));
  EXPECT_EQ(Column0(*t), (std::vector<int64_t>{2}));
  // Switching to the current index keeps the cursor (and its range) as it is.
  t->SwitchToIndex("ab");
  // The count is still the 1 row of the range on 2. Had the cursor been opened anew, all 5 rows
  // would be counted, as they are after ResetRange.
  EXPECT_EQ(t->GetRecordCount(), 1);
  t->ResetRange();
  EXPECT_EQ(t->GetRecordCount(), 5);
}

TEST_F(TableProxyTest, IndicesAreDescribedAndAdded) {
  Build("T", {"N:Int32", "S:WideString:10", "W:WideString:4000", "M:BlobMemo"}, {"byN:1:N"});
  auto t = Open("T");
  // The engine may have indices besides "byN", so the count is only given a lower bound. Valid
  // positions end at count - 1, and any other gives the unknown name instead of an error.
  const int32_t count = t->GetIndexCount();
  ASSERT_GE(count, 1);
  EXPECT_EQ(t->GetIndexNameAt(count), qrSqlUnknownIndexName);
  EXPECT_EQ(t->GetIndexNameAt(-1), qrSqlUnknownIndexName);
  EXPECT_EQ(t->GetIndexNumber("nosuch"), -1);
  EXPECT_EQ(t->CurrentIndexName(), qrSqlUnknownIndexName);
  Insert(*t, {Variant(2), Variant(u"b")});
  Insert(*t, {Variant(1), Variant(u"B")});
  Insert(*t, {Variant(3), Variant(u"a")});
  t->AddIndex("byS", {"S", "M"}, 2, false, true);
  TqrSqlIndexDetails d;
  ASSERT_TRUE(t->GetIndexDetails("byS", d));
  EXPECT_EQ(d.Duplicates, 2);
  ASSERT_EQ(d.Segments.size(), 1u) << "a BLOB column is left out of the key";
  EXPECT_TRUE(d.Segments[0].TextKey);
  EXPECT_TRUE(d.Segments[0].IgnoreCase);
  t->SwitchToIndex("byS");
  // "b" and "B" are equal when case is ignored, so their rows follow in the order they were
  // inserted: 2 before 1. The row with "a" comes first.
  EXPECT_EQ(Column0(*t), (std::vector<int64_t>{3, 2, 1})) << "case ignored, then by number";
  // A key too wide for a page adds nothing and says nothing.
  const int32_t before = t->GetIndexCount();
  t->AddIndex("byW", {"W"}, 2, false, false);
  // No error is raised here, so a caller that depends on the index must check for it, by count or
  // with IndexExists.
  EXPECT_EQ(t->GetIndexCount(), before);
  // A unique index the records contradict is an error, and is not there.
  EXPECT_EQ(ErrorOf([&] { Insert(*t, {Variant(3), Variant(u"c")}); }), qrErrKeyViolation) << "byN is unique";
  // Now rows 3 and 4 both hold "a", which is what makes the unique index on S impossible. Its
  // build fails on the rows already stored, not on a later insert.
  Insert(*t, {Variant(4), Variant(u"a")});
  EXPECT_EQ(ErrorOf([&] { t->AddIndex("uqS", {"S"}, 0, false, false); }), qrErrKeyViolation);
  EXPECT_FALSE(t->IndexExists("uqS"));
  auto unknown = RaisedEngineError([&] { t->AddIndex("x", {"Nope"}, 2, false, false); });
  ASSERT_TRUE(unknown);
  EXPECT_NE(unknown->ErrorMsg.find("Error in AddIndex list. Unknown column:Nope"), std::string::npos);
  auto bad = RaisedEngineError([&] { t->SwitchToIndex("nosuch"); });
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->ErrorCode, qrErrNoSuchIndex);
  EXPECT_NE(bad->ErrorMsg.find("Unable to set active index to \"nosuch\" on table \"T\". Reason: "),
            std::string::npos);
  // The optimizer's questions.
  EXPECT_EQ(t->FindIndexForColumns({0}, false, true, false, false), "byN");
  // Column names match in any case, so "n" finds N. The last argument decides whether an index of
  // mode 1, which "byN" is, may count as unique. S alone is not enough, because "byS" allows
  // duplicates.
  EXPECT_TRUE(t->HasUniqueKeyAmong({"n", "S"}, true));
  EXPECT_FALSE(t->HasUniqueKeyAmong({"S"}, true));
  EXPECT_FALSE(t->HasUniqueKeyAmong({"N"}, false)) << "mode 1 counts only when asked";
  EXPECT_TRUE(t->HasIndexWithLeadingColumns({"S"}, 1));
  std::vector<std::string> names;
  // The return value is the number of index names put into the list.
  EXPECT_EQ(t->GetIndexesForColumn(t->FieldAt(0), false, true, false, names), 1);
  EXPECT_EQ(names, (std::vector<std::string>{"byN"}));
}

// Reference numbers are given in the order of insertion and stay with their record. After the
// second of three rows is deleted, its number finds nothing and the third row is still found under
// its own.
TEST_F(TableProxyTest, RecordsByReferenceNumberAndTheEndOfData) {
  Build("T", {"N:Int32"});
  auto t = Open("T");
  for (int32_t n : {10, 20, 30}) Insert(*t, {Variant(n)});
  std::vector<uint64_t> refs;
  for (bool ok = t->First(); ok; ok = t->Next()) refs.push_back(t->GetRefNr());
  constexpr uint64_t k1 = memory_engine::kFirstRefNr;
  EXPECT_EQ(refs, (std::vector<uint64_t>{k1, k1 + 1, k1 + 2}));
  EXPECT_TRUE(t->EndOfData());
  EXPECT_EQ(t->GetRefNr(), 0u) << "past the end";
  // A nonzero override is returned in place of the cursor's number, even past the end of the data.
  // It must be set back to 0 before real numbers are needed again.
  t->ReferenceOverride = 42;
  EXPECT_EQ(t->GetRefNr(), 42u);
  t->ReferenceOverride = 0;
  t->GotoRefNr(k1 + 1);
  EXPECT_EQ(Get(*t, 0).AsInteger(), 20);
  ASSERT_EQ(t->DeleteRecord(), 0);
  EXPECT_EQ(t->GetRecordByID(qrltNoLock, k1 + 1), qrErrRecordNotFound);
  t->GotoRefNr(k1 + 2);
  EXPECT_EQ(Get(*t, 0).AsInteger(), 30) << "numbers do not shift after a delete";
  t->FieldAt(0)->SetValue(Variant(31), false, true);
  ASSERT_EQ(t->ModifyRecord(), 0);
  EXPECT_EQ(Column0(*t), (std::vector<int64_t>{10, 31}));
  // Iteration with and without the record buffer.
  struct Sum {
    // The callback is a plain function pointer and cannot capture anything, so the proxy and the
    // totals travel through the object pointer.
    TqrSqlTableProxy* t;
    int64_t total = 0;
    int calls = 0;
  } sum{t.get()};
  auto add = [](void* object, void*) {
    auto* s = static_cast<Sum*>(object);
    ++s->calls;
    s->total += Get(*s->t, 0).AsInt64();
    return true;
  };
  t->IterateRecords(nullptr, false, true, add, &sum);
  // 10 and 31 are left, since 20 was deleted and 30 changed to 31. The callback reads the field
  // through the proxy, so the sum is right only if each record was loaded into the buffer before
  // the call.
  EXPECT_EQ(sum.total, 41);
  EXPECT_TRUE(t->EndOfData());
  t->SetNullRecord();
  EXPECT_TRUE(t->FieldAt(0)->IsNull());
  // The table has a single field, at position 0, so 1 is the first position out of range. GetField
  // raises for it, while FieldByName answers an unknown name with null.
  EXPECT_THROW(t->GetField(1), ERangeError);
  EXPECT_EQ(t->FieldByName("n"), t->FieldAt(0));
  EXPECT_EQ(t->FieldByName("x"), nullptr);
  // A clone is a second cursor over the same table.
  qrOwned<TqrSqlTableProxy> clone(t->Clone(nullptr));
  // The clone has its own position and is closed on its own, so walking it to the end leaves the
  // first proxy where it was.
  EXPECT_TRUE(clone->OwnsTable);
  EXPECT_EQ(Column0(*clone), (std::vector<int64_t>{10, 31}));
}

// INSERT fills the defaults before it stores the row; keys are walked
// without touching the row the statement holds.
TEST_F(TableProxyTest, DefaultsFillTheRecordAndKeysWalkWithoutIt) {
  qrOwned<TqrSqlFieldDefList> defs(create<TqrSqlFieldDefList>());
  // The number after the default's value is its kind; 1 is a constant, here 7. The other kinds are
  // listed in the table further down.
  defs->AddField("N", "", nullptr, nullptr, false, Variant(7), 1, false, 1, 1, 0, 0, TqrFieldType::qrtInt32);
  defs->Add("S", TqrFieldType::qrtWideString, 5);
  TqrSqlDatabaseProxy::CreateTableArgs args;
  args.Name = "D";
  // The arguments hold a bare pointer to the list, so the list must live until CreateTable
  // returns.
  args.Fields = defs.get();
  proxy->CreateTable(args);
  auto t = Open("D");
  t->InitRecord();
  t->FieldAt(1)->SetValue(Variant(u"x"), false, true);
  // ApplyDefaults must run after the statement's own values are set and before
  // InsertRecordPrepared. It fills only fields that are still null, so running it after InitRecord
  // but before SetValue would give the same row at the cost of needless work.
  t->ApplyDefaults();
  EXPECT_EQ(Get(*t, 0).AsInteger(), 7);
  EXPECT_EQ(Get(*t, 1).AsWideString(), u"x") << "a present value stays";
  ASSERT_EQ(t->InsertRecordPrepared(), 0);
  t->InitRecord();
  t->FieldAt(0)->SetValue(Variant(3), false, true);
  t->ApplyDefaults();
  EXPECT_EQ(Get(*t, 0).AsInteger(), 3) << "a default fills only a null field";
  ASSERT_EQ(t->InsertRecordPrepared(), 0);
  // Each default kind becomes its rule in the new table's dictionary.
  struct Kind {
    int32_t kind;
    TqrFieldType type;
    const char* rule;  // null: no default
  };
  const Kind kinds[] = {{0, TqrFieldType::qrtInt32, nullptr},
                        {1, TqrFieldType::qrtInt32, nullptr},  // an Empty constant is ignored
                        {2, TqrFieldType::qrtWideString, "TqrEmptyDefaultValueDescriptor"},
                        {3, TqrFieldType::qrtDateTime, "TqrCurrentDateTimeDefaultValueDescriptor"},
                        {6, TqrFieldType::qrtGuid, "TqrAutoGuidDefaultValueDescriptor"},
                        {7, TqrFieldType::qrtWideString, "TqrCurrentUserDefaultValueDescriptor"}};
  qrOwned<TqrSqlFieldDefList> kindDefs(create<TqrSqlFieldDefList>());
  for (const Kind& k : kinds)
    kindDefs->AddField("F" + std::to_string(k.kind), "", nullptr, nullptr, false, Variant(), k.kind, false, 1, 1, 0,
                       k.type == TqrFieldType::qrtWideString ? 10 : 0, k.type);
  args.Name = "KINDS";
  args.Fields = kindDefs.get();
  proxy->CreateTable(args);
  auto kindTable = Open("KINDS");
  for (size_t i = 0; i < std::size(kinds); ++i) {
    TqrBaseDefaultValueDescriptor* rule = kindTable->FieldAt(static_cast<int32_t>(i))->Descriptor()->GetDefaultValueDescriptor();
    // A column without a default has no rule object at all, so null is compared as "none". Kind 1
    // with an Empty constant gives the same result as kind 0.
    EXPECT_EQ(rule ? std::string(rule->ClassName()) : std::string("none"), kinds[i].rule ? kinds[i].rule : "none")
        << kinds[i].kind;
  }
  // A table without defaults leaves the record alone.
  Build("P", {"N:Int32"});
  auto plain = Open("P");
  plain->InitRecord();
  plain->ApplyDefaults();
  EXPECT_TRUE(plain->FieldAt(0)->IsNull());

  struct Walk {
    std::vector<uint64_t> refs;
    void* set = nullptr;
  } walk;
  int marker = 0;
  t->InitRecord();
  t->FieldAt(0)->SetValue(Variant(99), false, true);
  // The walk hands over only the first pointer and each record's number. The row being built in
  // the buffer, with 99 in N, must survive it, because a statement may check keys while holding a
  // row it has not stored yet.
  t->IterateKeys(&marker, [](void* data, void* set, uint64_t refNr) {
    auto* w = static_cast<Walk*>(data);
    w->refs.push_back(refNr);
    w->set = set;
    return true;
  }, &walk);
  EXPECT_EQ(walk.refs, (std::vector<uint64_t>{memory_engine::kFirstRefNr, memory_engine::kFirstRefNr + 1}));
  EXPECT_EQ(walk.set, &marker);
  EXPECT_EQ(Get(*t, 0).AsInteger(), 99) << "the record buffer is not filled";
  walk.refs.clear();
  t->IterateKeys(&marker, [](void* data, void*, uint64_t refNr) {
    static_cast<Walk*>(data)->refs.push_back(refNr);
    return false;
  }, &walk);
  EXPECT_EQ(walk.refs.size(), 1u) << "false stops";
}

TEST_F(TableProxyTest, NotificationsAndTheCursorHookRunAtTheEnd) {
  Build("T", {"N:Int32"});
  auto t = Open("T");
  // The callbacks cannot capture, so they reach the log and the counter as static variables.
  // Statics outlive a test run, so both are reset before use in case the test is repeated in one
  // process.
  static std::vector<std::string> log;
  log.clear();
  auto note = [](void* data, TqrSqlTableProxy*) { log.push_back(static_cast<const char*>(data)); };
  auto other = [](void* data, TqrSqlTableProxy*) { log.push_back(std::string("other ") + static_cast<const char*>(data)); };
  EXPECT_EQ(t->AddNotification(note, const_cast<char*>("a")), 0);
  EXPECT_EQ(t->AddNotification(other, const_cast<char*>("b")), 1);
  EXPECT_EQ(t->AddNotification(note, const_cast<char*>("c")), 2);
  // Removal goes by function, whatever data it was added with. The two entries of the other
  // function stay and run in the order they were added.
  t->RemoveNotifications(other);
  static int hooks = 0;
  hooks = 0;
  t->SetCursorHook([](void*, TqrAbstractCursor*) { ++hooks; }, nullptr);
  // Destroying the proxy is what runs the notifications. The table is deleted only afterwards, to
  // show that no hook is left behind that would call into a proxy already gone.
  t.reset();
  EXPECT_EQ(log, (std::vector<std::string>{"a", "c"}));
  ASSERT_EQ(db->TableDelete("T", ""), 0);
  EXPECT_EQ(hooks, 0) << "the proxy took its hook back before closing";
}

// Copiers move the source proxy's current row, whichever buffer it is, into
// one fixed target row: equal types byte for byte, others through a mapper
// that refuses to lose data.
TEST_F(TableProxyTest, FieldCopiersMoveValuesNullsAndRefusals) {
  Build("S", {"N:Int32", "X:Extended", "W:WideString:7"});
  Build("D", {"N:Int32", "Small:Int16", "X:Extended", "W:WideString:7"});
  auto s = Open("S");
  auto d = Open("D");
  std::vector<std::unique_ptr<TqrSqlAbstractFieldCopier>> blits, maps;
  blits.push_back(std::make_unique<TqrSqlBlitFieldCopier>(s->FieldAt(0), d->FieldAt(0)));
  blits.push_back(std::make_unique<TqrSqlNarrowBlitFieldCopier>(s->FieldAt(1), d->FieldAt(2)));
  blits.push_back(std::make_unique<TqrSqlNarrowBlitFieldCopier>(s->FieldAt(2), d->FieldAt(3)));
  maps.push_back(std::make_unique<TqrSqlMapFieldCopier>(s->FieldAt(0), d->FieldAt(1)));
  maps.push_back(std::make_unique<TqrSqlNarrowMapFieldCopier>(s->FieldAt(0), d->FieldAt(1)));
  // A byte copy needs equal types on both sides. Int32 to Int16 is refused when the copier is
  // made, so no row is ever copied with the wrong width.
  EXPECT_THROW(TqrSqlBlitFieldCopier(s->FieldAt(0), d->FieldAt(1)), EqrSqlAbstractFieldCopierException);
  d->InitRecord();
  for (auto* list : {&blits, &maps}) {
    for (auto& copier : *list) {
      // A value, then a null over it.
      s->InitRecord();
      s->FieldAt(0)->SetValue(Variant(1234), false, true);
      s->FieldAt(1)->SetValue(Variant(2.5), false, true);
      s->FieldAt(2)->SetValue(Variant(u"seven77"), false, true);
      copier->Execute();
    }
  }
  EXPECT_EQ(Get(*d, 0).AsInteger(), 1234);
  EXPECT_EQ(Get(*d, 1).AsInteger(), 1234);
  EXPECT_EQ(Get(*d, 2).AsDouble(), 2.5);
  EXPECT_EQ(Get(*d, 3).AsWideString(), u"seven77") << "an odd byte count moves whole";
  // The source row is now all null while the target still holds the values from before. Each
  // copier must therefore carry over the null state and not just skip the field.
  s->InitRecord();
  for (auto* list : {&blits, &maps})
    for (auto& copier : *list) copier->Execute();
  for (int32_t f = 0; f < 4; ++f) EXPECT_TRUE(d->FieldAt(f)->IsNull()) << f;
  // A value the target cannot hold raises the mapper's code in both forms.
  s->FieldAt(0)->SetValue(Variant(70000), false, true);
  // 70000 is above 32767, the largest Int16. The code starts at 0, so a copier that cut the value
  // without raising would fail the check.
  for (auto& copier : maps) {
    int32_t code = 0;
    try {
      copier->Execute();
    } catch (const EqrSqlMapFieldCopierException& e) {
      code = e.ErrorCode;
    }
    EXPECT_NE(code, 0);
    EXPECT_NE(code, 1);
  }
  // Reading follows the source's buffer as joins swap it.
  std::vector<uint8_t> other(static_cast<size_t>(s->RecordLength()));
  s->Dictionary()->GetFieldsDescriptor()->InitRecord(other.data());
  // The proxy takes the new buffer and hands back the old one, which the caller then owns. The new
  // one must have the table's record length and be initialised first, as it is here.
  other = s->ExchangeRecordBuffer(std::move(other));
  s->FieldAt(0)->SetValue(Variant(9), false, true);
  // The copier was made before the swap. It delivers 9 and not the 70000 in the old buffer, so it
  // looks up the source's buffer at each Execute and must not keep a pointer to it.
  blits[0]->Execute();
  EXPECT_EQ(Get(*d, 0).AsInteger(), 9);
}

TEST_F(DatabaseProxyTest, OpeningTablesByNameAndTheirErrors) {
  Build("T", {"N:Int32"});
  // Opening a missing table returns null, whereas DropTable raises an error for one. Callers of
  // OpenTable must check the result.
  EXPECT_EQ(proxy->OpenTable(nullptr, "", "", true, 0, "", "Missing"), nullptr);
  auto t = Open("t");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->TableName(), "T") << "the cursor's own spelling";
  EXPECT_TRUE(proxy->TableExists("T"));
  EXPECT_FALSE(proxy->TableExists("U"));
  EXPECT_TRUE(proxy->TableExists("#tables")) << "meta-table names exist";
  EXPECT_FALSE(proxy->TableExists("#mine"));
  EXPECT_EQ(proxy->OpenTable(nullptr, "", "", true, 0, "", "#mine"), nullptr);
  EXPECT_EQ(ErrorOf([&] { proxy->DropTable("Missing"); }), qrErrNoSuchTable);
}

TEST_F(DatabaseProxyTest, TemporaryAndReservedNames) {
  qrOwned<TqrSqlFieldDefList> defs(create<TqrSqlFieldDefList>());
  defs->Add("N", TqrFieldType::qrtInt32);
  TqrSqlDatabaseProxy::CreateTableArgs args;
  args.Fields = defs.get();
  struct Case {
    std::string name;
    const char* error;  // null: created
  };
  // The cases run in order and build on each other: the second "#Mine" fails only because the
  // first was created.
  for (const Case& k : std::vector<Case>{{"#META", "\"#META\" is a reserved table name"},
                                         {"#Mine", nullptr},
                                         {"#Mine", "Temporary table \"#Mine\" already exists"},
                                         {"##Global", nullptr}}) {
    args.Name = k.name;
    auto e = RaisedEngineError([&] { proxy->CreateTable(args); });
    if (k.error) {
      ASSERT_TRUE(e) << k.name;
      EXPECT_NE(e->ErrorMsg.find(k.error), std::string::npos) << e->ErrorMsg;
    } else {
      EXPECT_FALSE(e) << k.name << ": " << (e ? e->ErrorMsg : "");
    }
  }
  // "##" goes to the server database; "#" stays with the proxy.
  bool exists = false;
  ASSERT_EQ(db->TableExists("##Global", "", exists, false), 0);
  EXPECT_TRUE(exists);
  ASSERT_EQ(db->TableExists("#Mine", "", exists, false), 0);
  EXPECT_FALSE(exists);
  {
    // Both proxies live in this block, so they are closed before the table is dropped below.
    qrOwned<TqrSqlTableProxy> mine(proxy->OpenTable(nullptr, "", "", true, 1, "m", "#Mine"));
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->Alias(), "m");
    Insert(*mine, {Variant(5)});
    qrOwned<TqrSqlTableProxy> again(proxy->OpenTable(nullptr, "", "", true, 1, "", "#Mine"));
    EXPECT_EQ(Column0(*again), (std::vector<int64_t>{5})) << "every opening shares the table";
  }
  // TryDropTable returns the error code that DropTable raises, so a caller can choose whether a
  // missing table matters.
  EXPECT_EQ(proxy->TryDropTable("#Nope"), qrErrNoSuchTable);
  EXPECT_EQ(ErrorOf([&] { proxy->DropTable("#Nope"); }), qrErrNoSuchTable);
  EXPECT_EQ(proxy->TryDropTable("#Mine"), 0);
  EXPECT_FALSE(proxy->TableExists("#Mine"));
  // An unnamed temporary table of definitions, and a sort table keyed on them.
  defs->Add("S", TqrFieldType::qrtWideString, 5);
  qrOwned<TqrSqlTableProxy> sorted(proxy->CreateSortTable(nullptr, *defs, {1}, "#SORTINDEX"));
  Insert(*sorted, {Variant(1), Variant(u"b")});
  Insert(*sorted, {Variant(2), Variant(u"a")});
  // Key column 1 is S, so the row with "a" comes first although it was inserted second. The order
  // applies without a call to SwitchToIndex.
  EXPECT_EQ(Column0(*sorted), (std::vector<int64_t>{2, 1}));
  EXPECT_TRUE(sorted->OwnsTable);
  qrOwned<TqrSqlTableProxy> temp(proxy->CreateTempTable(nullptr, *defs));
  for (int32_t i = 0; i < temp->GetIndexCount(); ++i) {
    TqrSqlIndexDetails d;
    ASSERT_TRUE(temp->GetIndexDetails(temp->GetIndexNameAt(i), d));
    EXPECT_TRUE(d.Segments.empty()) << "no key index: " << temp->GetIndexNameAt(i);
  }
  EXPECT_EQ(temp->GetFieldCount(), 2);
}

TEST_F(DatabaseProxyTest, DefaultsKeysAndLocalesOfCreateTable) {
  qrOwned<TqrSqlFieldDefList> defs(create<TqrSqlFieldDefList>());
  TqrSqlDatabaseProxy::CreateTableArgs args;
  args.Fields = defs.get();
  args.Name = "K";
  defs->AddField("N", "", nullptr, nullptr, false, Variant(u"1"), 1, false, 1, 1, 0, 0, TqrFieldType::qrtInt32);
  // The default is the text "1" for a number column. It would convert, but the types are compared
  // and the table is refused.
  auto mismatch = RaisedEngineError([&] { proxy->CreateTable(args); });
  ASSERT_TRUE(mismatch);
  EXPECT_NE(mismatch->ErrorMsg.find("Type mismatch in DEFAULT expression for field \"N\""), std::string::npos);
  defs->GetItem(0).DefaultValue = Variant(1);
  defs->Add("M", TqrFieldType::qrtBlobMemo);
  args.Keys = {0, 1, 0, /*field*/ 1, 0, -1};
  auto blob = RaisedEngineError([&] { proxy->CreateTable(args); });
  ASSERT_TRUE(blob);
  EXPECT_NE(blob->ErrorMsg.find("not allowed in contexts where ordering is required: M."), std::string::npos);
  // The list describes two keys one after the other, each closed by -1. The first becomes the
  // primary key, unique and descending on column 0; the second becomes an ordinary index that
  // allows duplicates.
  args.Keys = {0, 1, 0, 0, 1, -1, 1, 0, 1, 0, 0, -1};
  args.LocaleId = 0x12345;
  auto locale = RaisedEngineError([&] { proxy->CreateTable(args); });
  ASSERT_TRUE(locale);
  // The message shows the id in decimal: 0x12345 is 74565.
  EXPECT_NE(locale->ErrorMsg.find("Invalid locale id:74565"), std::string::npos);
  args.LocaleId = 0x040C;
  proxy->CreateTable(args);
  auto k = Open("K");
  TqrSqlIndexDetails d;
  ASSERT_TRUE(k->GetIndexDetails("$SQL$PRIMARYKEY$INDEX#0", d));
  EXPECT_EQ(d.Duplicates, 0);
  ASSERT_EQ(d.Segments.size(), 1u);
  EXPECT_FALSE(d.Segments[0].Ascending);
  ASSERT_TRUE(k->GetIndexDetails("$SQL$INDEX#0", d));
  EXPECT_EQ(d.Duplicates, 2);
}

TEST_F(DatabaseProxyTest, DatabasesByAlias) {
  ASSERT_EQ(host->Session()->AliasAdd("Main", "/mem/db"), 0);
  ASSERT_EQ(host->Session()->AliasAdd("Other", "/mem/other"), 0);
  host->Engine().Folder("/mem/other");
  // With this set, a folder that was not registered cannot be opened. "Other" has its folder from
  // the line above, while "Nowhere" fails both as an alias and as a path.
  host->Engine().RequireExistingFolders = true;
  EXPECT_EQ(proxy->GetDatabase(""), proxy.get());
  EXPECT_EQ(proxy->GetDatabase("MAIN"), proxy.get()) << "its own alias in another case";
  TqrSqlDatabaseProxy* other = proxy->GetDatabase("Other");
  ASSERT_NE(other, proxy.get());
  EXPECT_EQ(proxy->GetDatabase("Other"), other) << "cached under the same spelling";
  TqrSqlDatabaseProxy* other2 = proxy->GetDatabase("OTHER");
  EXPECT_NE(other2, other) << "the cache compares with case";
  // The two spellings of one alias made two entries, and the proxy's own alias made none.
  EXPECT_EQ(proxy->SecondaryCount(), 2);
  EXPECT_EQ(ErrorOf([&] { proxy->GetDatabase("Nowhere"); }), qrErrNoSuchDirectory)
      << "the second (by path) attempt's code";
  // A table of the other database through the alias argument.
  qrOwned<TqrDataDictionary> d(MakeDictionary({"N:Int32"}));
  ASSERT_EQ(other->Database()->TableBuild(false, "X", "", d.get(), tsPersistent, false), 0);
  qrOwned<TqrSqlTableProxy> x(proxy->OpenTable(nullptr, "Other", "", true, 0, "", "X"));
  EXPECT_TRUE(x);
  x.reset();
  // This drops the secondary databases, so the table opened through one of them is closed first.
  // Pointers that GetDatabase returned earlier must not be used after this call.
  proxy->ResetStatementState();
  EXPECT_EQ(proxy->SecondaryCount(), 0);
}

TEST_F(DatabaseProxyTest, TransactionsAndTheDictionaryCache) {
  EXPECT_EQ(ErrorOf([&] { proxy->Commit(); }), qrErrNoTransaction);
  ASSERT_EQ(proxy->StartTransactionWith({nullptr}, true, false), 0);
  EXPECT_TRUE(proxy->Host().HostInSnapshotTransaction()) << "no proxies: a snapshot";
  EXPECT_TRUE(proxy->Host().HostImplicitTransaction());
  {
    qrOwned<TqrSqlDatabaseProxy> inSnapshot(create<TqrSqlDatabaseProxy>(db, 0, 0));
    // The mode is fixed by the state of the database when the proxy is made. The inner proxy is
    // gone again before the commit.
    EXPECT_EQ(inSnapshot->DictionaryMode(), 3) << "routines are off inside a snapshot";
  }
  proxy->Commit();
  ASSERT_EQ(proxy->StartTransaction(false, false), 0);
  EXPECT_FALSE(proxy->Host().HostInSnapshotTransaction());
  proxy->Rollback();
  EXPECT_EQ(ErrorOf([&] { proxy->Rollback(); }), qrErrNoTransaction);

  Build("T", {"N:Int32"});
  // The cache works only between BeginDictionaryCache and EndDictionaryCache. The calls are
  // counted: two begins need two ends, and a third end is an error.
  EXPECT_EQ(ErrorOf([&] { proxy->GetCachedDictionary("T"); }), qrErrInvalidParameter);
  proxy->BeginDictionaryCache();
  proxy->BeginDictionaryCache();
  TqrDataDictionary* t = proxy->GetCachedDictionary("T");
  ASSERT_NE(t, nullptr);
  // This cache ignores the case of names, unlike the cache of databases by alias.
  EXPECT_EQ(proxy->GetCachedDictionary("t"), t) << "read once";
  EXPECT_EQ(proxy->GetCachedDictionary("Missing"), nullptr);
  Build("Missing", {"N:Int32"});
  EXPECT_NE(proxy->GetCachedDictionary("Missing"), nullptr) << "a failed read caches nothing";
  proxy->EndDictionaryCache();
  EXPECT_EQ(proxy->GetCachedDictionary("T"), t) << "still open at nesting 1";
  proxy->EndDictionaryCache();
  EXPECT_EQ(ErrorOf([&] { proxy->EndDictionaryCache(); }), qrErrInvalidParameter);
  EXPECT_EQ(proxy->GetCurrentUser(), "tester");
  Variant none;
  proxy->GetLastAutoInc(none);
  EXPECT_TRUE(none.IsNull());
}

TEST_F(DatabaseProxyTest, OneProxyPerDatabaseThroughTheExtender) {
  TqrSqlDatabaseProxy* a = TqrSqlDatabaseProxyExtender::GetProxy(db, 0x0409, 0);
  // The second call asks for another locale and still gets the first proxy with locale 0x0409.
  // Only the call that makes the proxy has its arguments applied.
  EXPECT_EQ(TqrSqlDatabaseProxyExtender::GetProxy(db, 0x040C, 1), a);
  EXPECT_EQ(a->Locale(), 0x0409u);
  qrOwned<TqrSqlFieldDefList> defs(create<TqrSqlFieldDefList>());
  defs->Add("N", TqrFieldType::qrtInt32);
  TqrSqlDatabaseProxy::CreateTableArgs args;
  args.Fields = defs.get();
  args.Name = "#Tmp";
  a->CreateTable(args);
  EXPECT_TRUE(a->TableExists("#Tmp"));
  // The database's end closes the proxy and frees its temporary tables.
  TqrAbstractServerObject::SafeFree(db);
  // The database is already freed and its proxy with it, so the pointer is cleared to keep later
  // code from using it.
  db = nullptr;
}

}  // namespace
}  // namespace qr::test
