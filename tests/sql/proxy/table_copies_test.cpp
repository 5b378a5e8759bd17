// The table proxy's copies (a window of rows, DISTINCT, sorted, renamed),
// the UNIQUE test, the record copier's block and field-by-field modes and
// the record hash, on the in-memory and the server engine.
#include "foundation/qrllWideString.h"
#include "sql/proxy/qrsqlProxies.h"
#include "tests/sql/proxy/proxy_helpers.h"
#include "tests/sql/proxy/server_host_helpers.h"
#include <algorithm>
#include <memory>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace qr::test {
namespace {

// Builds small tables of known rows through the table proxy, runs a copy, index, copier or hash
// operation on them and checks the outcome, mostly as row texts. The TEST_P cases get many of
// their tables from Table(), which stores rows in the given order, so stored and sorted order can
// be told apart. Two tests compare the host's file list before and after to see that temporary
// files went away. The record copier needs a source on a current record and an initialised target
// before Execute, and an insert after it. The record hash test has its own in-memory host and uses
// tables without rows.
class TableCopiesTest : public EngineProxyTest {
 protected:
  // A table of (i Int32, s WideString:5) rows; Null where the variant is.
  qrOwned<TqrSqlTableProxy> Table(const std::string& name, const std::vector<std::pair<Variant, Variant>>& rows) {
    // The arguments take a plain pointer to these definitions, so the owner has to live until
    // CreateTable has returned.
    qrOwned<TqrSqlFieldDefList> defs(create<TqrSqlFieldDefList>());
    defs->Add("i", TqrFieldType::qrtInt32);
    defs->Add("s", TqrFieldType::qrtWideString, 5);
    TqrSqlDatabaseProxy::CreateTableArgs args;
    args.Name = name;
    args.Fields = defs.get();
    proxy->CreateTable(args);
    qrOwned<TqrSqlTableProxy> t(proxy->OpenTable(nullptr, "", "", true, 1, "", name));
    // A Null variant is not written at all: the field keeps the state InitRecord gave it, which
    // the tests read back as NULL. InitRecord therefore has to run for each row, or a value of the
    // row before could stay in the buffer.
    for (const auto& [i, s] : rows) {
      t->InitRecord();
      if (!i.IsNull()) t->FieldAt(0)->SetValue(i, false, true);
      if (!s.IsNull()) t->FieldAt(1)->SetValue(s, false, true);
      t->InsertRecord();
    }
    return t;
  }
};

// Each TEST_P body runs twice, once per parameter value, so an expectation has to hold on both
// engines. The last argument makes the test's name suffix from the parameter.
INSTANTIATE_TEST_SUITE_P(Engines, TableCopiesTest, ::testing::Values(false, true), EngineProxyTest::EngineName);

using CopyRows = std::vector<std::string>;

TEST_P(TableCopiesTest, CopyRangeTakesTheWindowOfRows) {
  auto t = Table("w", {{3, u"c"}, {1, u"a"}, {2, Variant::Null()}});
  // Taken after the source table exists, so its own files are in the list and a difference at the
  // end can come only from the copies.
  const std::vector<std::string> files = host->FolderFiles();
  struct Case {
    int64_t limit, offset;
    CopyRows rows;
  };
  // Offsets count from zero in stored order: limit 1 from offset 1 skips "3,c" and yields "1,a".
  // INT64_MAX stands for no limit, and pairing it with offset 2 matters because the sum of the two
  // would overflow int64_t.
  const Case cases[] = {
      {1, 1, {"1,a"}},
      {0, 0, {}},
      {INT64_MAX, 0, {"3,c", "1,a", "2,NULL"}},
      {INT64_MAX, 2, {"2,NULL"}},
      // An offset at the row count, and past it, copies nothing.
      {5, 3, {}},
      {5, 7, {}},
      {2, 0, {"3,c", "1,a"}},
  };
  // The copy is released at the end of each pass, so by the file comparison below every copy has
  // been closed.
  for (const Case& c : cases) {
    qrOwned<TqrSqlTableProxy> copy(t->CopyRange(nullptr, c.limit, c.offset, true, false));
    EXPECT_TRUE(copy->OwnsTable);
    EXPECT_EQ(RowTexts(*copy), c.rows) << c.limit << " from " << c.offset;
  }
  // Each copy's table went with its proxy.
  EXPECT_EQ(host->FolderFiles(), files);
}

TEST_P(TableCopiesTest, MaterializeTreatsNullsAsEqualAndLeavesTheStoredTableAlone) {
  auto t = Table("d", {{1, u"a"}, {1, Variant::Null()}, {1, u"a"}, {1, Variant::Null()}, {0, u"A"}});
  // The reference numbers are recorded in stored order before the copy, so a sort done in place
  // would show up as a different sequence afterwards.
  std::vector<uint64_t> refs;
  for (bool ok = t->First(); ok; ok = t->Next()) refs.push_back(t->GetRefNr());
  // Five rows become three: both (1,a) rows merge, and so do both (1,NULL) rows, because Null
  // equals Null here. The result comes out ordered by i and then s with Null first, hence "0,A",
  // "1,NULL", "1,a". The last argument is true for a case-sensitive comparison; the call on "ci"
  // below passes false.
  qrOwned<TqrSqlTableProxy> copy(t->Materialize(nullptr, false, false, false, true, true));
  EXPECT_EQ(RowTexts(*copy), (CopyRows{"0,A", "1,NULL", "1,a"}));
  // The stored table keeps its order and its reference numbers.
  std::vector<uint64_t> after;
  for (bool ok = t->First(); ok; ok = t->Next()) after.push_back(t->GetRefNr());
  EXPECT_EQ(after, refs);
  EXPECT_EQ(RowTexts(*t), (CopyRows{"1,a", "1,NULL", "1,a", "1,NULL", "0,A"}));

  // Case-insensitively "a" and "A" are one value.
  auto u = Table("ci", {{1, u"a"}, {1, u"A"}, {2, u"b"}});
  // Only the number of rows is checked, since (1,a) and (1,A) fold into one and either spelling
  // could be the one kept.
  qrOwned<TqrSqlTableProxy> folded(u->Materialize(nullptr, false, false, false, true, false));
  EXPECT_EQ(folded->GetRecordCount(), 2);
}

// UNIQUE follows another rule than DISTINCT: two (1,NULL) rows are no duplicates here, while
// Materialize merges them. A change to the shared idea of equality has to keep both results.
TEST_P(TableCopiesTest, ContainsDuplicateRowsCountsNullsAsDifferent) {
  auto nulls = Table("n", {{1, Variant::Null()}, {1, Variant::Null()}});
  EXPECT_FALSE(nulls->ContainsDuplicateRows(true));
  // The equal rows are first and third with another between them, so comparing neighbours in
  // stored order would miss them.
  auto twice = Table("t2", {{2, u"x"}, {1, u"y"}, {2, u"x"}});
  EXPECT_TRUE(twice->ContainsDuplicateRows(true));
  auto cased = Table("c", {{2, u"x"}, {2, u"X"}});
  EXPECT_FALSE(cased->ContainsDuplicateRows(true));
  EXPECT_TRUE(cased->ContainsDuplicateRows(false));
}

TEST_P(TableCopiesTest, SortedAndRenamedCopies) {
  // The rows are stored so that each sorting rule shows: (1,b) comes before (1,a), which needs s
  // as the tie-breaker, and the Null in i has to move to the front.
  auto t = Table("s", {{3, u"c"}, {1, u"b"}, {Variant::Null(), u"z"}, {1, u"a"}});
  qrOwned<TqrSqlTableProxy> sorted(t->CreateSortedCopy(nullptr));
  EXPECT_EQ(sorted->CurrentIndexName(), "#SORTINDEX");
  EXPECT_EQ(RowTexts(*sorted), (CopyRows{"NULL,z", "1,a", "1,b", "3,c"}));
  // One new name for two columns renames the first and leaves "s" as it was. The count of 4 shows
  // that this copy drops no rows.
  qrOwned<TqrSqlTableProxy> renamed(t->CopyWithColumnNames({"n"}, false));
  EXPECT_EQ(renamed->FieldAt(0)->GetName(), "n");
  EXPECT_EQ(renamed->FieldAt(1)->GetName(), "s");
  EXPECT_EQ(renamed->GetRecordCount(), 4);
}

TEST_P(TableCopiesTest, LargeObjectsRefuseAnOrderUnlessSkipped) {
  // Table() makes no large object column, so this test defines its own layout with a memo field.
  qrOwned<TqrSqlFieldDefList> defs(create<TqrSqlFieldDefList>());
  defs->Add("i", TqrFieldType::qrtInt32);
  defs->Add("m", TqrFieldType::qrtBlobMemo);
  qrOwned<TqrSqlTableProxy> t(proxy->CreateTempTable(nullptr, *defs));
  t->InitRecord();
  t->FieldAt(0)->SetValue(Variant(1), false, true);
  t->FieldAt(1)->SetValue(Variant(u"memo"), false, true);
  t->InsertRecord();
  // A try block is used instead of EXPECT_THROW because the message text is checked too.
  // ADD_FAILURE reports the case where no exception comes; an exception of another type would
  // leave the test.
  try {
    qrOwned<TqrSqlTableProxy> copy(t->Materialize(nullptr, false, false, false, true, true));
    ADD_FAILURE() << "a BLOB column was ordered";
  } catch (const EqrSqlTableProxyException& e) {
    EXPECT_NE(std::string(e.what()).find("Columns of large object type are not allowed"), std::string::npos) << e.what();
  }
  // With the third flag true the memo column no longer stops the ordering, and its value still
  // arrives in the copy: the row reads "1,memo".
  qrOwned<TqrSqlTableProxy> copy(t->Materialize(nullptr, false, false, true, true, true));
  EXPECT_EQ(RowTexts(*copy), (CopyRows{"1,memo"}));
}

// Two temporary tables of one layout copy by block; a BLOB column makes the
// copy field by field, and both give the same rows.
TEST_P(TableCopiesTest, RecordCopierMovesBlocksOnlyForIdenticalLayouts) {
  // Both passes use the same steps and differ only in the memo field, so the change of copy mode
  // can be put down to that column alone.
  for (bool blob : {false, true}) {
    qrOwned<TqrSqlFieldDefList> defs(create<TqrSqlFieldDefList>());
    defs->Add("i", TqrFieldType::qrtInt32);
    defs->Add("s", TqrFieldType::qrtWideString, 4);
    if (blob) defs->Add("m", TqrFieldType::qrtBlobMemo);
    qrOwned<TqrSqlTableProxy> a(proxy->CreateTempTable(nullptr, *defs));
    qrOwned<TqrSqlTableProxy> b(proxy->CreateTempTable(nullptr, *defs));
    a->InitRecord();
    a->FieldAt(0)->SetValue(Variant(7), false, true);
    a->FieldAt(1)->SetValue(Variant(u"ab"), false, true);
    if (blob) a->FieldAt(2)->SetValue(Variant(u"long text"), false, true);
    a->InsertRecord();
    TqrSqlRecordCopier copier(true, false);
    // Fields are paired at equal positions in both tables, which is what lets the layouts match
    // when there is no BLOB.
    for (int32_t f = 0; f < a->GetFieldCount(); ++f) copier.AddFieldPair(a->FieldAt(f), b->FieldAt(f));
    // The pairs hold field objects and not values, so the source has to stand on its record and
    // the target buffer has to be initialised before Execute moves the data. InsertRecord then
    // stores what Execute left in the buffer.
    ASSERT_TRUE(a->First());
    b->InitRecord();
    copier.Execute();
    b->InsertRecord();
    EXPECT_EQ(copier.BlockCopy(), !blob);
    EXPECT_EQ(copier.HasBlob(), blob);
    EXPECT_EQ(RowTexts(*b), RowTexts(*a));
  }
}

// A column pair out of order or of another type is copied field by field
// through conversions.
TEST_P(TableCopiesTest, RecordCopierConvertsPairsOutOfOrder) {
  // The source is (i, s) and the target (s, i), so the pairs cross: field 1 goes to field 0 and
  // field 0 to field 1. The second pair also widens Int32 to Int64, and the row (5,x) arrives as
  // "x,5".
  auto a = Table("src", {{5, u"x"}});
  qrOwned<TqrSqlFieldDefList> defs(create<TqrSqlFieldDefList>());
  defs->Add("s", TqrFieldType::qrtWideString, 5);
  defs->Add("i", TqrFieldType::qrtInt64);
  qrOwned<TqrSqlTableProxy> b(proxy->CreateTempTable(nullptr, *defs));
  TqrSqlRecordCopier copier(false, false);
  copier.AddFieldPair(a->FieldAt(1), b->FieldAt(0));
  copier.AddFieldPair(a->FieldAt(0), b->FieldAt(1));
  ASSERT_TRUE(a->First());
  b->InitRecord();
  copier.Execute();
  b->InsertRecord();
  EXPECT_FALSE(copier.BlockCopy());
  EXPECT_TRUE(copier.FieldByField());
  EXPECT_EQ(RowTexts(*b), (CopyRows{"x,5"}));
}

// Pairs that keep one layout up to a point: the copy falls back to field by
// field when a later pair breaks the layout or the source record is longer,
// and every pair, the early ones included, still lands in its own column.
TEST_P(TableCopiesTest, RecordCopierKeepsEarlyPairsWhenTheLayoutBreaksLater) {
  // One target layout and the result expected from it; targetLast has no effect when targetHasLast
  // is false.
  struct Case {
    const char* name;
    TqrFieldType targetLast;  // the type of the target's third column
    bool targetHasLast;       // false: the target stops after two columns
    bool blockCopy;
    std::string row;
  };
  // The first two columns agree in all three cases, so the layout breaks at the third pair or, for
  // the shorter target, not until the record ends. In that last case both pairs match and block
  // mode still has to be given up, as the source record holds an extra Int32.
  const Case cases[] = {
      {"same layout", TqrFieldType::qrtInt32, true, true, "7,ab,9"},
      {"last pair converts", TqrFieldType::qrtInt64, true, false, "7,ab,9"},
      {"source longer", TqrFieldType::qrtInt32, false, false, "7,ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qrOwned<TqrSqlFieldDefList> sourceDefs(create<TqrSqlFieldDefList>());
    sourceDefs->Add("i", TqrFieldType::qrtInt32);
    sourceDefs->Add("s", TqrFieldType::qrtWideString, 4);
    sourceDefs->Add("k", TqrFieldType::qrtInt32);
    qrOwned<TqrSqlFieldDefList> targetDefs(create<TqrSqlFieldDefList>());
    targetDefs->Add("i", TqrFieldType::qrtInt32);
    targetDefs->Add("s", TqrFieldType::qrtWideString, 4);
    if (c.targetHasLast) targetDefs->Add("k", c.targetLast);
    qrOwned<TqrSqlTableProxy> a(proxy->CreateTempTable(nullptr, *sourceDefs));
    qrOwned<TqrSqlTableProxy> b(proxy->CreateTempTable(nullptr, *targetDefs));
    a->InitRecord();
    a->FieldAt(0)->SetValue(Variant(7), false, true);
    a->FieldAt(1)->SetValue(Variant(u"ab"), false, true);
    a->FieldAt(2)->SetValue(Variant(9), false, true);
    a->InsertRecord();
    TqrSqlRecordCopier copier(true, false);
    // The loop runs over the target's fields, so with a two-column target the source's k stays
    // unpaired and its 9 is not copied.
    for (int32_t f = 0; f < b->GetFieldCount(); ++f) copier.AddFieldPair(a->FieldAt(f), b->FieldAt(f));
    // The count is read before Execute: 3 pairs, or 2 for the short target. Early pairs have to
    // stay registered even while the layout still allows a block, because a later fallback needs
    // them.
    EXPECT_EQ(copier.CopierCount(), b->GetFieldCount());
    ASSERT_TRUE(a->First());
    b->InitRecord();
    copier.Execute();
    b->InsertRecord();
    EXPECT_EQ(copier.BlockCopy(), c.blockCopy);
    EXPECT_EQ(RowTexts(*b), (CopyRows{c.row}));
  }
}

// A private sort index orders the table's own records, keeps their
// reference numbers, takes key ranges, and goes with the proxy.
TEST_P(TableCopiesTest, SortIndexReadsTheTableInItsOrder) {
  // Taken before the table exists, so the comparison at the end covers the table's files as well
  // as those of the sort index.
  const std::vector<std::string> before = host->FolderFiles();
  {
    auto t = Table("si", {{3, u"c"}, {1, u"b"}, {2, u"a"}, {1, u"a"}});
    // The reference numbers in stored order: refs[0] belongs to (3,c), refs[1] to (1,b), refs[2]
    // to (2,a) and refs[3] to (1,a).
    std::vector<uint64_t> refs;
    for (bool ok = t->First(); ok; ok = t->Next()) refs.push_back(t->GetRefNr());
    // This ordinary index makes two refusals testable: it already leads with i, so a sort index on
    // (i, s) returns false, and its name is taken, so reusing "byI" throws.
    t->AddIndex("byI", {"i"}, 2, false, false);
    EXPECT_FALSE(t->AddSortIndex("x", {"i", "s"})) << "an index leads with i";
    EXPECT_FALSE(t->AddSortIndex("x", {"s", "i", "s", "i"})) << "four columns";
    EXPECT_THROW(t->AddSortIndex("byI", {"s"}), EqrSqlTableProxyException);
    ASSERT_TRUE(t->AddSortIndex("bySI", {"s", "i"}));
    EXPECT_TRUE(t->IndexExists("bySI"));
    t->SwitchToIndex("bySI");
    TqrSqlIndexDetails d;
    ASSERT_TRUE(t->GetIndexDetails("bySI", d));
    // The segments hold field numbers in key order: s is field 1 and i is field 0.
    ASSERT_EQ(d.Segments.size(), 2u);
    EXPECT_EQ(d.Segments[0].FieldNumber, 1);
    EXPECT_EQ(d.Segments[1].FieldNumber, 0);
    // Collects rows during IterateRecords. The callback is a plain function pointer, so the object
    // travels as an untyped pointer, and the values are read from the proxy, which stands on the
    // current record during the call.
    struct Seen {
      TqrSqlTableProxy* t;
      std::vector<std::string> rows;
      std::vector<uint64_t> refs;
      static bool Take(void* self, void*) {
        auto* me = static_cast<Seen*>(self);
        Variant i, s;
        me->t->FieldAt(0)->GetValue(i);
        me->t->FieldAt(1)->GetValue(s);
        me->rows.push_back(i.AsString() + "," + s.AsString());
        me->refs.push_back(me->t->GetRefNr());
        return true;
      }
    } seen{t.get(), {}, {}};
    // Ordered by s and then i, the rows come as (1,a), (2,a), (1,b), (3,c), which is the stored
    // order reversed. The reference numbers 3, 2, 1, 0 of the list above show that the index reads
    // the table's own records and not a copy with new numbers.
    t->IterateRecords(nullptr, false, true, &Seen::Take, &seen);
    EXPECT_EQ(seen.rows, (CopyRows{"1,a", "2,a", "1,b", "3,c"}));
    EXPECT_EQ(seen.refs, (std::vector<uint64_t>{refs[3], refs[2], refs[1], refs[0]}));
    // Only the rows are cleared; refs goes on growing and is not looked at again.
    seen.rows.clear();
    // The bounds name just the leading column s, although the index has two, so both rows with s =
    // "a" fall inside, whatever their i.
    t->SetRange({Variant(u"a")}, {Variant(u"a")}, 0, true, true, 1, 1);
    t->IterateRecords(nullptr, false, true, &Seen::Take, &seen);
    EXPECT_EQ(seen.rows, (CopyRows{"1,a", "2,a"}));
    t->ResetRange();
    t->SwitchToIndex("byI");
    // Two rows have i = 1, and the one stored first, (1,b), leads. Under "bySI" the first row
    // would be "1,a", so this also shows that the switch took effect.
    EXPECT_EQ(RowTexts(*t).front(), "1,b");
  }
  // The inner block has closed the table proxy by now, and with it the sort index, before the
  // table itself is dropped.
  proxy->DropTable("si");
  EXPECT_EQ(host->FolderFiles(), before);
}

TEST_P(TableCopiesTest, IndexNamesAndThePrimaryKey) {
  auto t = Table("ix", {{1, u"a"}});
  // The name gets the first number not yet in use. Asking does not reserve it: the number moves on
  // to 1 only after an index named "...#0" has been added.
  EXPECT_EQ(t->MakeIndexName("$SQL$INDEX#"), "$SQL$INDEX#0");
  t->AddIndex("$SQL$INDEX#0", {"i"}, 2, false, false);
  EXPECT_EQ(t->MakeIndexName("$SQL$INDEX#"), "$SQL$INDEX#1");
  // Sort indices count (by their exact names).
  ASSERT_TRUE(t->AddSortIndex("$SQL$INDEX#1", {"s"}));
  EXPECT_EQ(t->MakeIndexName("$SQL$INDEX#"), "$SQL$INDEX#2");
  // The dictionary lookup ignores case. A sort index counts when a new name is made but cannot be
  // found here, so an empty result does not mean that the name is free.
  EXPECT_TRUE(t->FindIndexDescriptor("$sql$index#0"));
  EXPECT_FALSE(t->FindIndexDescriptor("$SQL$INDEX#1")) << "a sort index is not in the dictionary";
  EXPECT_FALSE(t->HasPrimaryKey());
  t->AddIndex("pk", {"i"}, 0, true, false);
  EXPECT_TRUE(t->HasPrimaryKey());
  EXPECT_EQ(t->GetDefaultIndexName(), "pk");
}

// SELECT ... INTO: a table of that name is replaced; the columns are
// renamed in order; a plain structure drops the indices.
TEST_P(TableCopiesTest, CreateTableFromReplacesAnExistingTable) {
  auto t = Table("src", {{3, u"c"}, {1, u"a"}});
  t->AddIndex("byI", {"i"}, 2, false, false);
  auto old = Table("dest", {{9, u"old"}, {8, u"old"}, {7, u"old"}});
  // The proxy on the old table is closed first, so that the table is not open when CreateTableFrom
  // replaces it.
  old.reset();
  t->CreateTableFrom("", "dest", true, {"n"}, true);
  qrOwned<TqrSqlTableProxy> made(proxy->OpenTable(nullptr, "", "", true, 0, "", "dest"));
  ASSERT_TRUE(made);
  EXPECT_EQ(made->FieldAt(0)->GetName(), "n");
  EXPECT_EQ(made->FieldAt(1)->GetName(), "s");
  // Two rows, and none of the three "old" ones: the earlier table was replaced and not appended
  // to.
  EXPECT_EQ(RowTexts(*made), (CopyRows{"3,c", "1,a"}));
  EXPECT_FALSE(made->IndexExists("byI"));
  EXPECT_FALSE(made->HasPrimaryKey());
  made.reset();
  // The structure kept, no rows; and a local temporary table of the proxy.
  t->CreateTableFrom("", "shape", false, {}, false);
  made.reset(proxy->OpenTable(nullptr, "", "", true, 0, "", "shape"));
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->IndexExists("byI"));
  EXPECT_EQ(made->GetRecordCount(), 0);
  made.reset();
  t->CreateTableFrom("", "#tmp", true, {"a", "b"}, true);
  // A name starting with "#" makes a temporary table of this proxy, which is opened through
  // OpenTempTable and not OpenTable.
  made.reset(proxy->OpenTempTable(nullptr, "#tmp"));
  ASSERT_TRUE(made);
  EXPECT_EQ(made->FieldAt(1)->GetName(), "b");
  EXPECT_EQ(made->GetRecordCount(), 2);
}

TEST_P(TableCopiesTest, CreateIndexBuildsOrTakesTheIndexBack) {
  auto t = Table("ci2", {{2, u"b"}, {1, u"B"}, {1, u"a"}});
  // s ignoring case, descending; then i.
  std::vector<TqrIndexFieldDef> segs(2);
  segs[0].FieldNumber = 1;
  segs[0].IgnoreCase = true;
  segs[0].Descending = true;
  segs[1].FieldNumber = 0;
  t->CreateIndex("byS", 2, false, segs, "");
  t->SwitchToIndex("byS");
  // Ignoring case, "B" and "b" are equal and come first in descending order; i then puts (1,B)
  // before (2,b), and (1,a) is last.
  EXPECT_EQ(RowTexts(*t), (CopyRows{"1,B", "2,b", "1,a"}));
  TqrSqlIndexDetails d;
  ASSERT_TRUE(t->GetIndexDetails("byS", d));
  EXPECT_TRUE(d.Segments[0].IgnoreCase);
  EXPECT_FALSE(d.Segments[0].Ascending);
  // A unique index over repeated keys fails to build and is gone again.
  std::vector<TqrIndexFieldDef> byI(1);
  EXPECT_THROW(t->CreateIndex("u", 1, false, byI, ""), EqrSqlTableProxyException);
  EXPECT_FALSE(t->IndexExists("u"));
  // The same segments in the other order, i then s. The pairs (1,B), (1,a) and (2,b) are distinct,
  // so the key can be built even though i alone repeats. A second primary key is refused
  // afterwards.
  t->CreateIndex("pk", 0, true, {segs[1], segs[0]}, "");
  EXPECT_TRUE(t->HasPrimaryKey());
  EXPECT_THROW(t->CreateIndex("pk2", 0, true, segs, ""), EqrSqlTableProxyException);
  t->DropIndex("byS");
  EXPECT_FALSE(t->IndexExists("byS"));
  EXPECT_THROW(t->DropIndex("byS"), EqrSqlTableProxyException);
  EXPECT_EQ(TqrIndexFieldDef::FromCompareFlags(0, false, false, 1u << 17, 0, TqrNullBehaviour::nbTop).Kind(), 2);
  EXPECT_EQ(TqrIndexFieldDef::FromCompareFlags(0, false, true, 0, 2048, TqrNullBehaviour::nbTop).Kind(), 1);
}

TEST(RecordHash, TuplesAreFoundOnceAndSurviveGrowth) {
  // Declared first and so destroyed last: the host, the proxy and the tables are gone before the
  // engine shuts down.
  EngineStartup startup{Subsystem::Sql};
  MemoryHostDatabase host;
  qrOwned<TqrSqlDatabaseProxy> proxy(create<TqrSqlDatabaseProxy>(host.Database(), 0, 0));
  qrOwned<TqrSqlFieldDefList> defs(create<TqrSqlFieldDefList>());
  defs->Add("i", TqrFieldType::qrtInt32);
  qrOwned<TqrSqlTableProxy> a(proxy->CreateTempTable(nullptr, *defs));
  qrOwned<TqrSqlTableProxy> b(proxy->CreateTempTable(nullptr, *defs));

  // One member: the XOR of the halves of its reference number.
  const uint64_t r = 0x0000000500000003ull;
  // The halves are 5 and 3, and 5 XOR 3 is 6.
  EXPECT_EQ(TqrNRecordHash::TupleHash(&r, 1), 6u);
  const uint64_t pair[] = {1, 2};
  // With several members the running hash is shifted left by one bit before the next is mixed in:
  // 1 becomes 2, and 2 XOR 2 gives 0. The shift makes the order of the members count.
  EXPECT_EQ(TqrNRecordHash::TupleHash(pair, 2), 2u ^ (1u << 1));

  TqrNRecordHash hash;
  hash.AddTable(a.get());
  hash.AddTable(b.get());
  EXPECT_EQ(hash.BucketCount(), 16843u);
  // The override stands in for the reference number of a current record, so the tables need no
  // rows. With two tables an entry is the pair (1, 9): adding it again returns false, and the pair
  // (1, 1) is not found although 1 is known for the first table.
  a->ReferenceOverride = 1;
  b->ReferenceOverride = 9;
  EXPECT_TRUE(hash.AddCurrentRow());
  EXPECT_FALSE(hash.AddCurrentRow());
  EXPECT_EQ(hash.EntryCount(), 1);
  b->ReferenceOverride = 1;
  EXPECT_FALSE(hash.ContainsCurrentRow());

  // 4 x 16843 entries stay; the next one grows the list to 33703 buckets.
  TqrNRecordHash big;
  big.AddTable(a.get());
  // Multiples of 7919 give 67372 distinct keys, and neither 1 nor 2 is among them, so those two
  // can serve below as the entry that triggers growth and as the key that is absent.
  for (uint64_t k = 1; k <= 4 * 16843; ++k) {
    a->ReferenceOverride = k * 7919;
    ASSERT_TRUE(big.AddCurrentRow());
  }
  EXPECT_EQ(big.BucketCount(), 16843u);
  a->ReferenceOverride = 1;
  EXPECT_TRUE(big.AddCurrentRow());
  EXPECT_EQ(big.EntryCount(), 67373);
  EXPECT_EQ(big.BucketCount(), 33703u);
  EXPECT_EQ(big.SizeIndex(), 9);
  // After growth an entry belongs to a bucket chosen with the new count, so each earlier key is
  // looked up again; one left in its old bucket would be missed.
  for (uint64_t k = 1; k <= 4 * 16843; ++k) {
    a->ReferenceOverride = k * 7919;
    ASSERT_TRUE(big.ContainsCurrentRow()) << k;
  }
  a->ReferenceOverride = 2;
  EXPECT_FALSE(big.ContainsCurrentRow());
}

}  // namespace
}  // namespace qr::test
