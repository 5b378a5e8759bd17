// SQL conditions and aggregates over tables of the in-memory engine: a
// cursor's SQL filter (hidden Unknown and False rows, options from the
// cursor's chain) and aggregates reading a table's fields through the field
// proxies.
#include "dictionary/qrsdFilterEngineSQL.h"
#include "sql/eval/qrsqlEngine.h"
#include "sql/tree/qrSqlCondExp.h"
#include "sql/tree/qrsqlTableExp.h"
#include "tests/sql/proxy/proxy_helpers.h"
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace qr::test {
namespace {

// Table F: Id, A, B (Int32) and Flag (Boolean), one cursor on it.
class SqlCursorFilter : public ProxyTest {
 protected:
  TqrAbstractCursor* cur = nullptr;
  TqrFieldsDescriptor* fields = nullptr;
  std::vector<uint8_t> record;

  void SetUp() override {
    Build("F", {"Id:Int32", "A:Int32", "B:Int32", "Flag:Boolean"});
    ASSERT_EQ(db->CursorOpen(cur, "F", "", omReadWrite, smShared, 0, false), 0);
    // Without a time-out a filtered read skips only within the current tick
    // (then answers 15444): a loaded machine would cut the rows short.
    ASSERT_EQ(cur->FilterSetTimeout(60000), 0);
    fields = cur->GetTableDescriptor()->GetFieldsDescriptor();
    record.resize(fields->GetRecordLength());
  }
  void TearDown() override {
    TqrAbstractServerObject::SafeFree(cur);
    ProxyTest::TearDown();
  }
  // A and B: a value, or INT32_MIN for Null.
  void Add(int32_t id, int32_t a, int32_t b, bool flag) {
    fields->InitRecord(record.data());
    fields->SetFieldFromVariant(record.data(), 0, Variant(id));
    if (a != INT32_MIN) fields->SetFieldFromVariant(record.data(), 1, Variant(a));
    if (b != INT32_MIN) fields->SetFieldFromVariant(record.data(), 2, Variant(b));
    fields->SetFieldFromVariant(record.data(), 3, Variant(flag));
    ASSERT_EQ(cur->RecordInsert(qrltNoLock, record.data()), 0);
  }
  std::vector<int32_t> Ids() {
    std::vector<int32_t> ids;
    EXPECT_EQ(cur->SetToBegin(), 0);
    while (cur->RecordGetNext(qrltNoLock, record.data()) == 0) {
      Variant v;
      fields->GetFieldAsVariant(record.data(), 0, v);
      ids.push_back(v.AsInteger());
    }
    return ids;
  }
  // Adds and activates an SQL filter; the cursor's answer.
  int32_t Filter(const std::u16string& condition, TqrFilterHandle& handle) {
    qrOwned<TqrSqlFilterDescriptor> d(create<TqrSqlFilterDescriptor>());
    d->Create(condition);
    handle = 0;
    int32_t r = cur->FilterAddCustom(d.get(), handle);
    if (r == 0) r = cur->FilterActivate(handle);
    return r;
  }
};

constexpr int32_t kNull = INT32_MIN;

// Rows whose condition is Unknown are hidden like those where it is False.
TEST_F(SqlCursorFilter, HidesRowsWhereTheConditionIsNotTrue) {
  Add(1, 1, 2, false);
  Add(2, -1, 2, false);
  Add(3, kNull, 2, false);
  Add(4, 1, kNull, false);
  Add(5, 5, 5, true);
  Add(6, kNull, kNull, true);
  TqrFilterHandle h = 0;
  ASSERT_EQ(Filter(u"A > 0 AND x.B < 10", h), 0);
  EXPECT_EQ(Ids(), (std::vector<int32_t>{1, 5}));
  // NOT of an Unknown stays Unknown: rows 3, 4 and 6 stay hidden.
  ASSERT_EQ(cur->FilterRemove(0), 0);
  ASSERT_EQ(Filter(u"NOT (A > 0 AND x.B < 10)", h), 0);
  EXPECT_EQ(Ids(), (std::vector<int32_t>{2}));
  // Rows 4 and 6 (x.B Null) are Unknown under the negation too.
  ASSERT_EQ(cur->FilterRemove(0), 0);
  ASSERT_EQ(Filter(u"NOT (x.A = x.B AND x.B = 2)", h), 0);
  EXPECT_EQ(Ids(), (std::vector<int32_t>{1, 2, 5}));
}

// NONSTRICTASSIGNMENT lets a Boolean column compare with a number; the
// filter takes it from the cursor, else its database, else its session.
TEST_F(SqlCursorFilter, OptionsComeFromTheCursorsChain) {
  Add(1, 1, 1, true);
  Add(2, 1, 1, false);
  TqrFilterHandle h = 0;
  EXPECT_NE(Filter(u"Flag = 1", h), 0);  // refused: no option anywhere
  EXPECT_EQ(Ids(), (std::vector<int32_t>{1, 2}));

  ASSERT_EQ(host->Session()->OptionSet("NONSTRICTASSIGNMENT", "1"), 0);
  ASSERT_EQ(Filter(u"Flag = 1", h), 0);
  EXPECT_EQ(Ids(), (std::vector<int32_t>{1}));
  ASSERT_EQ(cur->FilterRemove(0), 0);

  ASSERT_EQ(db->OptionSet("NONSTRICTASSIGNMENT", "0"), 0);  // the database's own wins
  EXPECT_NE(Filter(u"Flag = 1", h), 0);
  ASSERT_EQ(cur->FilterRemove(0), 0);

  ASSERT_EQ(cur->OptionSet("NONSTRICTASSIGNMENT", "1"), 0);  // and the cursor's over that
  ASSERT_EQ(Filter(u"Flag = 1", h), 0);
  EXPECT_EQ(Ids(), (std::vector<int32_t>{1}));
}

// ---------------------------------------------------------------------------
// Aggregates prepared for a table's field

using SqlFieldAggregates = ProxyTest;

TqrSqlAggregate* FirstAggregate(SqlRowEvaluator& e) {
  struct Find {
    static void Visit(void* out, TqrSqlNode* node, void*) {
      auto** found = static_cast<TqrSqlAggregate**>(out);
      if (!*found && node->Is<TqrSqlAggregate>()) *found = static_cast<TqrSqlAggregate*>(node);
    }
  };
  TqrSqlAggregate* a = nullptr;
  e.Select()->Iterate(&Find::Visit, &a, nullptr, true);
  return a;
}

std::string Text(const Variant& v) {
  if (v.IsNull()) return "NULL";
  std::string s = v.AsString();
  return s;
}

// Each kind over one field of every record: Nulls skipped, DISTINCT per
// value, MIN and MAX unchanged by DISTINCT although its filter is built.
TEST_F(SqlFieldAggregates, EveryKindReadsTheFieldOfTheCurrentRecord) {
  Build("G", {"N:Int32", "S:WideString:10", "B:Blob"});
  auto t = Open("G");
  const Variant null = Variant::Null();
  for (auto [n, s] : std::vector<std::pair<Variant, Variant>>{{Variant(3), Variant(u"b")},
                                                              {Variant(1), Variant(u"a")},
                                                              {null, null},
                                                              {Variant(3), Variant(u"B")},
                                                              {Variant(2), Variant(u"a")}})
    Insert(*t, {n, s, null});
  struct Case {
    const char* item;
    int32_t field;
    const char* want;
  } cases[] = {
      {"COUNT(n)", 0, "4"},          {"COUNT(DISTINCT n)", 0, "3"}, {"SUM(n)", 0, "9"},
      {"SUM(DISTINCT n)", 0, "6"},   {"AVG(n)", 0, "2"},            {"MIN(DISTINCT n)", 0, "1"},
      {"MAX(n)", 0, "3"},            {"MED(n)", 0, "2.5"},          {"COUNT(*)", 0, "5"},
      {"COUNT(DISTINCT s)", 1, "3"}, {"LIST(s)", 1, "a, b"},
  };
  for (const Case& c : cases) {
    SqlRowEvaluator e(std::string_view(c.item),
                      {SqlRowField{"n", TqrFieldType::qrtInt32, 0, 0, 0},
                       SqlRowField{"s", TqrFieldType::qrtWideString, 10, 0, 0}},
                      0, 0, SqlEvalKind::SelectItem);
    e.Prepare();
    TqrSqlAggregate* a = FirstAggregate(e);
    ASSERT_NE(a, nullptr) << c.item;
    a->PrepareForField(a->Argument ? t->FieldAt(c.field) : nullptr);
    EXPECT_EQ(a->Duplicates != nullptr, a->Distinct) << c.item;
    a->StartGroup();
    for (bool ok = t->First(); ok; ok = t->Next()) a->AccumulateRow(&e.Context());
    Variant v;
    a->GetValue(&e.Context(), v);
    EXPECT_EQ(Text(v), c.want) << c.item;
    a->ResetCounter();
    EXPECT_EQ(a->SourceField, nullptr);
    EXPECT_EQ(a->Counter, nullptr);
  }
}

// DISTINCT over a field of a type it cannot compare names the column.
TEST_F(SqlFieldAggregates, DistinctRefusesABlobField) {
  Build("H", {"N:Int32", "B:Blob"});
  auto t = Open("H");
  SqlRowEvaluator e(std::string_view("COUNT(DISTINCT n)"), {SqlRowField{"n", TqrFieldType::qrtInt32, 0, 0, 0}}, 0, 0,
                    SqlEvalKind::SelectItem);
  e.Prepare();
  TqrSqlAggregate* a = FirstAggregate(e);
  ASSERT_NE(a, nullptr);
  try {
    a->PrepareForField(t->FieldAt(1));
    FAIL() << "a BLOB field accepted under DISTINCT";
  } catch (const std::exception& ex) {
    EXPECT_NE(std::string(ex.what()).find("The column B has a data type (BINARY LARGE OBJECT), which is not supported "
                                          "in DISTINCT operations"),
              std::string::npos)
        << ex.what();
  }
  EXPECT_EQ(a->Counter, nullptr);
  EXPECT_EQ(a->SourceField, nullptr);
}

}  // namespace
}  // namespace qr::test
