// The "#" meta-tables read through the database proxy on the in-memory
// engine (and, where marked, the server engine): the names they answer to,
// the tables they leave out, the narrowing to one table, and the SQL
// texts of column defaults.
#include "dictionary/qrsdDataDictionaryRefInt.h"
#include "foundation/datetime.h"
#include "proxy_helpers.h"
#include "sql/eval/qrsqlEngine.h"
#include "sql/tree/qrsqlTableExp.h"
#include "tests/sql/proxy/server_host_helpers.h"
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace qr::test {
namespace {

// The tests build a small database, open a meta-table by its name like any other table and compare
// one column at a time, in row order, with a list of texts. ColumnOf reads a meta-table whole.
// Walked, in the second fixture, first hands over a WHERE condition and shows which rows the
// meta-table still produces, before any query would filter them. Since whole columns are compared,
// a table added to a test's database changes the expected lists of that test.
class MetaTableTest : public ProxyTest {
 protected:
  // One column of every row, as text ("NULL" for Null).
  std::vector<std::string> ColumnOf(const std::string& table, const std::string& column) {
    qrOwned<TqrSqlTableProxy> t(proxy->OpenTable(nullptr, "", "", true, 0, "", table));
    EXPECT_TRUE(t) << table;
    std::vector<std::string> out;
    // The early returns give an empty list, which some tests expect; the EXPECT above has already
    // recorded the failure, so such a test still fails.
    if (!t) return out;
    EXPECT_TRUE(t->MetaTable);
    TqrSqlFieldProxy* f = t->FieldByName(column);
    EXPECT_TRUE(f) << column;
    if (!f) return out;
    for (bool ok = t->First(); ok; ok = t->Next()) {
      Variant v;
      f->GetValue(v);
      // A Null and the text "NULL" look the same in the result, so a test that must tell them
      // apart needs a second column.
      out.push_back(v.IsNull() ? "NULL" : v.AsString());
    }
    return out;
  }
};

TEST_F(MetaTableTest, NamesAnswerInAnyCaseAndOthersStayTemporaryTables) {
  for (const std::string& name : qrSqlSystemTableNames()) {
    std::string lower = name;
    // The cast to unsigned char is needed because tolower is undefined for negative char values
    // other than EOF.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(proxy->TableExists(lower)) << lower;
  }
  EXPECT_FALSE(proxy->TableExists("#METAX"));
  // The same count is expected at the end of TableNameConditionNarrowsTheWalk; a change to the
  // rows of #META touches both places.
  EXPECT_EQ(ColumnOf("#meta", "METATABLE_NAME").size(), 22u);
  // One row holding a Null, not an empty table: the list has one entry.
  EXPECT_EQ(ColumnOf("#Dummy", "#DUMMY"), (std::vector<std::string>{"NULL"}));
}

TEST_F(MetaTableTest, EmptyDatabaseAndTheEnginesOwnTablesListNothing) {
  for (const char* t : {"#TABLES", "#FIELDS", "#FILES"}) EXPECT_TRUE(ColumnOf(t, "TABLE_NAME").empty()) << t;
  qrOwned<TqrDataDictionary> d(MakeDictionary({"A:Int32"}));
  // This table really exists in the database, yet none of the lists below may show it.
  ASSERT_EQ(db->TableBuild(false, "$SQL$FUNCTIONS", "", d.get(), tsPersistent, true), 0);
  Build("Orders", {"A:Int32", "B:WideString:5"});
  Build("customers", {"A:Int32"});
  // Sorted without case; each name as it was made.
  EXPECT_EQ(ColumnOf("#TABLES", "TABLE_NAME"), (std::vector<std::string>{"customers", "Orders"}));
  EXPECT_EQ(ColumnOf("#TABLES", "TABLE_INDEX"), (std::vector<std::string>{"0", "1"}));
  // TABLE_INDEX repeats for each field of a table: customers is 0 with one field, Orders is 1 with
  // two, which gives 0, 1, 1.
  EXPECT_EQ(ColumnOf("#FIELDS", "TABLE_INDEX"), (std::vector<std::string>{"0", "1", "1"}));
  EXPECT_EQ(ColumnOf("#FIELDS", "FIELD_NAME"), (std::vector<std::string>{"A", "A", "B"}));
  EXPECT_EQ(ColumnOf("#FILES", "TABLE_NAME"), (std::vector<std::string>{"customers", "Orders"}));
  EXPECT_EQ(ColumnOf("#TABLES", "RECORD_ENGINE"), (std::vector<std::string>{"Static", "Static"}));
}

TEST_F(MetaTableTest, DefaultsShowAsSqlText) {
  using T = TqrFieldType;
  struct Case {
    const char* name;
    T type;
    int32_t units;
    // Kind 1 takes its text from value. Kinds 2, 3, 5, 6 and 7 carry an empty value and show as a
    // keyword, and kind 0 means that the field has no default.
    int32_t kind;
    Variant value;
    const char* text;
  };
  // Doubles show one digit before the point and no trailing zeros, so -0.00125 becomes -1.25E-3
  // and 100.0 becomes 1E2. Fractions of a second appear only when there are some: 0 ms ends in
  // 13:05:09, 250 ms in 08:30:00.250. A quote inside a string is doubled.
  const std::vector<Case> cases = {
      {"F1", T::qrtDouble, 0, 1, Variant(2.50), "2.5E0"},
      {"F2", T::qrtDouble, 0, 1, Variant(100.0), "1E2"},
      {"F3", T::qrtDouble, 0, 1, Variant(-0.00125), "-1.25E-3"},
      {"F4", T::qrtDate, 0, 1, Variant::FromDateTime(EncodeDate(2007, 1, 31)), "DATE'2007-01-31'"},
      {"F5", T::qrtDateTime, 0, 1, Variant::FromDateTime(EncodeDate(2007, 1, 31) + EncodeTime(13, 5, 9, 0)),
       "TIMESTAMP'2007-01-31 13:05:09'"},
      {"F6", T::qrtTime, 0, 1, Variant::FromDateTime(EncodeTime(8, 30, 0, 250)), "TIME'08:30:00.250'"},
      {"F7", T::qrtWideString, 10, 1, Variant(u"it's"), "'it''s'"},
      {"F8", T::qrtBoolean, 0, 1, Variant(true), "TRUE"},
      {"F9", T::qrtInt32, 0, 1, Variant(-42), "-42"},
      {"F10", T::qrtDateTime, 0, 5, Variant(), "CURRENT_TIMESTAMP"},
      {"F11", T::qrtDate, 0, 3, Variant(), "CURRENT_DATE"},
      {"F12", T::qrtGuid, 0, 6, Variant(), "NEWGUID"},
      {"F13", T::qrtInt32, 0, 2, Variant(), "EMPTY"},
      {"F14", T::qrtWideString, 20, 7, Variant(), "CURRENT_USER"},
      {"F15", T::qrtInt32, 0, 0, Variant(), "NULL"},
  };
  qrOwned<TqrSqlFieldDefList> defs(create<TqrSqlFieldDefList>());
  // The fields are added in the order of the cases and D is the only table, so row i of #FIELDS
  // belongs to case i.
  for (const Case& c : cases)
    defs->AddField(c.name, "", nullptr, nullptr, false, c.value, c.kind, false, 1, 1, 0, c.units, c.type);
  TqrSqlDatabaseProxy::CreateTableArgs args;
  args.Name = "D";
  args.Fields = defs.get();
  proxy->CreateTable(args);
  const std::vector<std::string> texts = ColumnOf("#FIELDS", "FIELD_DEFAULTVALUE");
  const std::vector<std::string> has = ColumnOf("#FIELDS", "FIELD_HASDEFAULT");
  // ASSERT, because the loop below indexes texts by case number.
  ASSERT_EQ(texts.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(texts[i], cases[i].text) << cases[i].name;
    // This column settles what the text "NULL" of F15 leaves open: only kind 0 reports False.
    EXPECT_EQ(has[i], cases[i].kind == 0 ? "False" : "True") << cases[i].name;
  }
}

TEST_F(MetaTableTest, CheckConstraintsShowTrimmedClauses) {
  qrOwned<TqrSqlFieldDefList> defs(create<TqrSqlFieldDefList>());
  defs->Add("i", TqrFieldType::qrtInt32);
  TqrSqlDatabaseProxy::CreateTableArgs args;
  args.Name = "c";
  args.Fields = defs.get();
  // Blanks and the tab go from both ends of the clause, while those inside stay: "  i > 0 \t" is
  // listed as "i > 0".
  args.Checks = {{"positive", u"  i > 0 \t"}, {"", u"i < 100"}};
  proxy->CreateTable(args);
  // A table without checks must add no row, not even one of Nulls.
  Build("plain", {"A:Int32"});
  EXPECT_EQ(ColumnOf("#CHECK_CONSTRAINTS", "CHECK_CONSTRAINT_NAME"),
            (std::vector<std::string>{"positive", "$SQL$DEFAULTCHECK1"}));
  EXPECT_EQ(ColumnOf("#CHECK_CONSTRAINTS", "CHECK_CONSTRAINT_TABLE_NAME"), (std::vector<std::string>{"c", "c"}));
  EXPECT_EQ(ColumnOf("#CHECK_CONSTRAINTS", "CHECK_CONSTRAINT_CHECK_CLAUSE"),
            (std::vector<std::string>{"i > 0", "i < 100"}));
}

// Master M's references to detail D: one with no columns at all (its index
// is missing and it has no sources), one over D.P -> M.Id, one without a
// rule action.  The column tables go on past the empty reference.
TEST_F(MetaTableTest, ForeignKeysListRulesKeysAndColumns) {
  Build("D", {"Id:Int32", "P:Int32"}, {"ixP:2:P"});
  qrOwned<TqrDataDictionary> m(MakeDictionary({"Id:Int32", "Other:Int32"}, {"pk:0:Id"}));
  // The references go into the dictionary of M in memory, so all calls must come before the
  // TableBuild that stores it. Field number 0 is Id, the first field of M, which the referenced
  // columns below confirm.
  auto reference = [&](const char* index, bool source, const ClassInfo* action) {
    TqrReferenceDescriptor* ref = qrGetRefIntegrityDescriptor(*m)->AddReference();
    static_cast<TqrTableTargetCursorDescriptor*>(ref->GetTargetCursor())->SetTableName("D");
    ref->SetTargetIndexName(index);
    if (source) static_cast<TqrFieldSourceDescriptor*>(ref->AddSource())->SetFieldNumber(0);
    if (action) ref->AddAction(action);
  };
  reference("ixNone", false, &TqrCascadeDeleteActionDescriptor::StaticClass());
  reference("ixP", true, &TqrClearModifyActionDescriptor::StaticClass());
  reference("ixP", true, &TqrTargetRequiredActionDescriptor::StaticClass());
  ASSERT_EQ(db->TableBuild(false, "M", "", m.get(), tsPersistent, false), 0);

  EXPECT_EQ(ColumnOf("#REFERENCES", "REFERENCING_TABLE"), (std::vector<std::string>{"M"}));
  // All three references are counted here, while the constraint table lists two: the one with only
  // the target-required action gives no row there.
  EXPECT_EQ(ColumnOf("#REFERENCES", "REFERENCE_COUNT"), (std::vector<std::string>{"3"}));
  const std::string fk = "#FOREIGNKEY_CONSTRAINTS";
  // The direction turns round: the reference is stored with master M, but the constraint belongs
  // to D and names M as the table it refers to.
  EXPECT_EQ(ColumnOf(fk, "FK_CONSTRAINT_TABLE_NAME"), (std::vector<std::string>{"D", "D"}));
  // D has no index ixNone, so the first constraint has no name; the second takes the name of its
  // target index.
  EXPECT_EQ(ColumnOf(fk, "FK_CONSTRAINT_NAME"), (std::vector<std::string>{"NULL", "ixP"}));
  EXPECT_EQ(ColumnOf(fk, "FK_CONSTRAINT_REFERENCES_TABLE_NAME"), (std::vector<std::string>{"M", "M"}));
  // pk is found through the source field Id. The first reference has no source, so no key of M can
  // be matched to it.
  EXPECT_EQ(ColumnOf(fk, "FK_CONSTRAINT_REFERENCES_CONSTRAINT_NAME"), (std::vector<std::string>{"NULL", "pk"}));
  // Each rule comes from its own action, and a missing one shows as Null: the clear-on-modify
  // action of ixP gives SET NULL for update and nothing for delete, the cascade-delete action of
  // the first reference the reverse.
  EXPECT_EQ(ColumnOf(fk, "FK_CONSTRAINT_UPDATE_RULE"), (std::vector<std::string>{"NULL", "SET NULL"}));
  EXPECT_EQ(ColumnOf(fk, "FK_CONSTRAINT_DELETE_RULE"), (std::vector<std::string>{"CASCADE", "NULL"}));
  const std::string referencing = "#FOREIGNKEY_CONSTRAINTS_REFERENCING_COLUMNS";
  EXPECT_EQ(ColumnOf(referencing, "FK_CONSTRAINT_NAME"), (std::vector<std::string>{"ixP"}));
  EXPECT_EQ(ColumnOf(referencing, "FK_CONSTRAINT_REFERENCING_COLUMNS_INDEX"), (std::vector<std::string>{"0"}));
  // P comes from the fields of D's index ixP, whereas Id in the referenced columns comes from the
  // reference's source field.
  EXPECT_EQ(ColumnOf(referencing, "FK_CONSTRAINT_REFERENCING_COLUMNS_NAME"), (std::vector<std::string>{"P"}));
  const std::string referenced = "#FOREIGNKEY_CONSTRAINTS_REFERENCED_COLUMNS";
  EXPECT_EQ(ColumnOf(referenced, "FK_CONSTRAINT_NAME"), (std::vector<std::string>{"ixP"}));
  EXPECT_EQ(ColumnOf(referenced, "FK_CONSTRAINT_REFERENCED_COLUMNS_NAME"), (std::vector<std::string>{"Id"}));
}

// The same database on the in-memory and on the server engine (whose table
// names keep their letter case, where the in-memory engine's are upper case).
class MetaTableEnginesTest : public EngineProxyTest {
 protected:
  void Build(const std::string& name, const std::vector<std::string>& fields,
             const std::vector<std::string>& indices = {}) {
    qrOwned<TqrDataDictionary> d(MakeDictionary(fields, indices));
    // The table is built on the engine's database directly, not through the proxy. A failing
    // ASSERT leaves only this helper; the test goes on with the failure recorded.
    ASSERT_EQ(host->Database()->TableBuild(false, name, "", d.get(), tsPersistent, false), 0);
  }
  // One column of the rows a meta-table walks after AnalyzeSelect with the
  // condition (none: no analysis), upper case.
  std::vector<std::string> Walked(const char* table, const char* column, const char* where, const char* alias = "") {
    qrOwned<TqrSqlTableProxy> t(proxy->OpenTable(nullptr, "", "", true, 0, alias, table));
    // Declared outside the if, so that the parsed condition lives until the last row has been
    // read.
    std::unique_ptr<SqlRowEvaluator> condition;
    if (where) {
      condition = std::make_unique<SqlRowEvaluator>(std::string_view(where), std::vector<SqlRowField>{});
      // The analysis has to come before First, and it is the only use made of the condition: rows
      // that do not satisfy it still appear in the result unless the meta-table itself skipped
      // them.
      t->AnalyzeSelect(condition->Select());
    }
    std::vector<std::string> out;
    for (bool ok = t->First(); ok; ok = t->Next()) {
      Variant v;
      t->FieldByName(column)->GetValue(v);
      // Upper case makes one expected list fit both engines, whose table names differ in letter
      // case.
      out.push_back(v.IsNull() ? "NULL" : qrSqlUpperName(v.AsString()));
    }
    return out;
  }
};

INSTANTIATE_TEST_SUITE_P(Engines, MetaTableEnginesTest, ::testing::Values(false, true),
                         EngineProxyTest::EngineName);

// A condition TABLE_NAME = constant narrows the walking meta-tables to that
// table before any row is read; anything else leaves every table for the
// query to filter.
TEST_P(MetaTableEnginesTest, TableNameConditionNarrowsTheWalk) {
  for (const char* t : {"#TABLES", "#FIELDS", "#FILES"}) EXPECT_TRUE(Walked(t, "TABLE_NAME", nullptr).empty()) << t;
  Build("a", {"X:Int32"});
  Build("b", {"X:Int32", "Y:Int32"}, {"ixY:2:Y"});
  Build("c", {"X:Int32"});
  // The routine tables are tables of the database that no meta-table shows.
  proxy->RoutineDictionary();
  struct Case {
    const char* where;
    std::vector<std::string> tables;  // TABLE_NAME of the #TABLES rows walked
  };
  const std::vector<std::string> all = {"A", "B", "C"};
  // Narrowing needs an equality with a constant that must hold for the whole condition, so a term
  // under AND counts but one under OR or NOT does not. The column may stand on either side or
  // inside UPPER or LOWER, and the constant may be an expression such as 'b' || ''. A qualifier
  // has to be the alias m. Two different names under AND leave all tables rather than none, which
  // is still right because the query filters afterwards. An unknown name such as 'x' narrows to no
  // table at all.
  const std::vector<Case> cases = {
      {nullptr, all},
      {"TABLE_NAME = 'b'", {"B"}},
      {"'b' = TABLE_NAME", {"B"}},
      {"UPPER(TABLE_NAME) = 'B'", {"B"}},
      {"lower(table_name) = 'b' AND X = 1", {"B"}},
      {"TABLE_NAME = 'b' AND TABLE_NAME = 'B'", {"B"}},
      {"TABLE_NAME = 'b' || ''", {"B"}},
      {"m.TABLE_NAME = 'b'", {"B"}},
      {"TABLE_NAME = 'x'", {}},
      {"TABLE_NAME = 'a' AND TABLE_NAME = 'b'", all},
      {"TABLE_NAME = 'a' OR TABLE_NAME = 'b'", all},
      {"TABLE_NAME = 'b%'", all},
      {"NOT TABLE_NAME = 'b'", all},
      {"TABLE_NAME <> 'b'", all},
      {"TABLE_NAME = ?", all},
      {"other.TABLE_NAME = 'b'", all},
      {"TRIM(TABLE_NAME) = 'b'", all},
  };
  for (const Case& c : cases) EXPECT_EQ(Walked("#TABLES", "TABLE_NAME", c.where, "m"), c.tables) << c.where;
  // TABLE_INDEX: the full list's position, except in #INDICES; a table with
  // only its sequential access index has no #INDEXFIELDS row.
  const char* b = "TABLE_NAME = 'B'";
  // a, b and c stand at 0, 1 and 2 in the full list, and b keeps its 1 although it is the only
  // table walked.
  EXPECT_EQ(Walked("#TABLES", "TABLE_INDEX", b), (std::vector<std::string>{"1"}));
  EXPECT_EQ(Walked("#FIELDS", "TABLE_INDEX", b), (std::vector<std::string>{"1", "1"}));
  EXPECT_EQ(Walked("#FILES", "TABLE_INDEX", b), (std::vector<std::string>{"1"}));
  EXPECT_EQ(Walked("#INDEXFIELDS", "TABLE_INDEX", b), (std::vector<std::string>{"1"}));
  // #INDICES counts only the walked tables, so b becomes 0 here. It has two rows, one for the
  // sequential access index and one for ixY.
  EXPECT_EQ(Walked("#INDICES", "TABLE_INDEX", b), (std::vector<std::string>{"0", "0"}));
  EXPECT_EQ(Walked("#INDICES", "INDEX_NAME", b), (std::vector<std::string>{"SEQUENTIAL ACCESS INDEX", "IXY"}));
  // Without a condition the numbers follow the full list again: one index for a, two for b, one
  // for c.
  EXPECT_EQ(Walked("#INDICES", "TABLE_INDEX", nullptr), (std::vector<std::string>{"0", "1", "1", "2"}));
  EXPECT_TRUE(Walked("#INDEXFIELDS", "TABLE_NAME", "TABLE_NAME = 'a'").empty());
  // Tables that list no database table are not narrowed.
  EXPECT_EQ(Walked("#META", "METATABLE_INDEX", b).size(), 22u);
}

TEST_F(MetaTableTest, ReadsAreForwardOnlyAndWithoutRecordNumbers) {
  Build("a", {"X:Int32"});
  qrOwned<TqrSqlTableProxy> t(proxy->OpenTable(nullptr, "", "", true, 0, "", "#TABLES"));
  int rows = 0;
  // The callback gets &rows back as its first argument; it returns true to go on to the next
  // record.
  auto count = [](void* object, void*) {
    ++*static_cast<int*>(object);
    return true;
  };
  t->IterateRecords(nullptr, false, true, count, &rows);
  EXPECT_EQ(rows, 1);
  // The null record of an outer join lasts until the next First.
  ASSERT_TRUE(t->First());
  // Every field reads as Null from here although the cursor stood on a real row; the following
  // First has to bring the values back.
  t->SetNullRecord();
  EXPECT_TRUE(t->FieldByName("TABLE_NAME")->IsNull());
  ASSERT_TRUE(t->First());
  EXPECT_FALSE(t->FieldByName("TABLE_NAME")->IsNull());
  try {
    // The second argument asks for backward reading; with false the same call worked above.
    // ADD_FAILURE is reached only if nothing is thrown, and an exception of another type is not
    // caught here and fails the test as well.
    t->IterateRecords(nullptr, true, true, count, &rows);
    ADD_FAILURE() << "read backwards";
  } catch (const EqrSqlTableProxyException& e) {
    EXPECT_EQ(e.GetErrorCode(), qrErrNotSupported);
  }
  try {
    (void)t->GetRecordByID(qrltNoLock, 1);
    ADD_FAILURE() << "read by record number";
  } catch (const EqrSqlTableProxyException& e) {
    EXPECT_EQ(e.GetErrorText(), "GetRecordByID is not supported on virtual meta-tables");
  }
}

}  // namespace
}  // namespace qr::test
