// ORDER BY sorts the builder's rows in memory and DISTINCT drops repeated
// rows while they are gathered; both give way to the work table's sorted
// copies past their memory budgets.  With no memory at all the result is
// the work table's alone, so every budget must give exactly its rows, ties
// and Nulls in the same places.
#include "foundation/qrllWideString.h"
#include "sql/exec/distinct_gatherer.h"
#include "sql/exec/row_sorter.h"
#include "sql/parse/qrSQLParse.h"
#include "sql/proxy/qrsqlProxies.h"
#include "sql/tree/qrSqlContext.h"
#include "sql/tree/qrsqlTableExp.h"
#include "sql/tree/statement_blocks.h"
#include "tests/sql/proxy/server_host_helpers.h"
#include <memory>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace qr::test {
namespace {

class SortedRows : public EngineProxyTest {
 protected:
  ~SortedRows() override {
    TqrSqlRowSorter::SetDefaultBudget(savedSorterBudget_);
    TqrSqlDistinctGatherer::SetDefaultBudget(savedGathererBudget_);
  }

  // t(id, v, s): 60 rows, v repeating with Nulls (ties), s in mixed case
  // with Nulls, and (v, s) repeating so DISTINCT has work to do.
  void MakeTable() {
    qrOwned<TqrSqlFieldDefList> defs(create<TqrSqlFieldDefList>());
    defs->Add("id", TqrFieldType::qrtInt32);
    defs->Add("v", TqrFieldType::qrtInt32);
    defs->Add("s", TqrFieldType::qrtShortString, 8);
    TqrSqlDatabaseProxy::CreateTableArgs args;
    args.Name = "t";
    args.Fields = defs.get();
    proxy->CreateTable(args);
    qrOwned<TqrSqlTableProxy> t(proxy->OpenTable(nullptr, "", "", true, 1, "", "t"));
    const char* texts[] = {"b", "A", "a", "B", "ab", "Ab"};
    for (int id = 1; id <= 60; ++id) {
      t->InitRecord();
      t->FieldAt(0)->SetValue(Variant(id), false, true);
      if (id % 7 == 0)
        t->FieldAt(1)->SetNull();
      else
        t->FieldAt(1)->SetValue(Variant((id * 37) % 5), false, true);
      if (id % 11 == 0)
        t->FieldAt(2)->SetNull();
      else
        t->FieldAt(2)->SetValue(Variant(texts[(id * 13) % 6]), false, true);
      t->InsertRecord();
    }
  }

  // The rows as "a,b;c,d", Nulls as N.
  std::string Run(const std::string& sql) {
    std::unique_ptr<TTokenList> tokens;
    qrOwned<TqrSqlBlock> batch(qrSqlParseText(std::make_shared<const std::u16string>(qrUtf8ToWide(sql)), tokens));
    auto* te = static_cast<TqrSqlTableExp*>(batch->Statement(0));
    te->SetDatabase(proxy.get());
    int32_t read = 0;
    qrOwned<TqrSqlTableProxy> r(te->SingleSelect()->BuildResultTable(&context, read));
    std::string out;
    for (bool more = r->First(); more; more = r->Next()) {
      if (!out.empty()) out += ";";
      for (int32_t f = 0; f < r->GetFieldCount(); ++f) {
        Variant v;
        r->FieldAt(f)->GetValue(v);
        out += (f ? "," : "") + (v.IsEmptyOrNull() ? std::string("N") : v.AsString());
      }
    }
    return out;
  }

  TqrSqlContext context{0, 45000.0};

 private:
  size_t savedSorterBudget_ = TqrSqlRowSorter::DefaultBudget();
  size_t savedGathererBudget_ = TqrSqlDistinctGatherer::DefaultBudget();
};

TEST_P(SortedRows, EveryMemoryBudgetGivesTheWorkTablesRows) {
  MakeTable();
  const std::vector<std::string> queries = {
      "SELECT id, v FROM t ORDER BY v",
      "SELECT id, v FROM t ORDER BY v DESC",
      "SELECT id, v FROM t ORDER BY v DESC NULLS LAST",
      "SELECT id, v, s FROM t ORDER BY s, v DESC",
      "SELECT id FROM t ORDER BY s DESC, v",
      "SELECT TOP 7, 5 id, v FROM t ORDER BY v, s",
      "SELECT TOP 10 PERCENT id FROM t ORDER BY v DESC",
      "SELECT id, v FROM t ORDER BY v NO NULLS",
      "SELECT TOP 30 PERCENT id, s FROM t ORDER BY s NULLS ONLY",
      "SELECT SYSTEM_ROW#, id FROM t ORDER BY v, id DESC",
      "SELECT id, v * 2 AS w FROM t WHERE id > 20 ORDER BY w, 1 DESC",
      "SELECT a.id, b.id FROM t a, t b WHERE a.id < 4 AND b.v = a.v ORDER BY b.s, 1",
      "SELECT DISTINCT v, s FROM t",
      "SELECT DISTINCT v FROM t ORDER BY v DESC",
      "SELECT DISTINCT s FROM t ORDER BY s",
      "SELECT DISTINCT TOP 3, 2 v, s FROM t ORDER BY s DESC, v",
      "SELECT DISTINCT v * 0 AS z, s FROM t WHERE v IS NOT NULL ORDER BY 2, 1",
      "SELECT DISTINCT a.v, b.s FROM t a, t b WHERE a.id = b.id + 1 ORDER BY 1, 2",
      // Rows that arrive in the order's key order, with and without ties,
      // and nearly so.
      "SELECT id, v FROM t ORDER BY id",
      "SELECT a.id, b.id FROM t a, t b WHERE b.id < 3 ORDER BY a.id",
      "SELECT id, v FROM t WHERE id < 59 OR id = 60 OR id = 59 ORDER BY id",
      "SELECT id FROM t ORDER BY id DESC",
  };
  // No memory: every row through the work table, the way that needs none.
  TqrSqlRowSorter::SetDefaultBudget(0);
  TqrSqlDistinctGatherer::SetDefaultBudget(0);
  std::vector<std::string> expected;
  for (const std::string& q : queries) expected.push_back(Run(q));
  // Room for a few rows, then the work table; then room for all.
  for (size_t budget : {size_t(1) << 9, TqrSqlRowSorter::DefaultBudget() + (size_t(64) << 20)}) {
    TqrSqlRowSorter::SetDefaultBudget(budget);
    TqrSqlDistinctGatherer::SetDefaultBudget(budget);
    for (size_t i = 0; i < queries.size(); ++i) EXPECT_EQ(Run(queries[i]), expected[i]) << queries[i] << " budget " << budget;
  }
  // The orders themselves, where the cases above would agree on a wrong one.
  EXPECT_EQ(Run("SELECT TOP 4 id, v FROM t ORDER BY v DESC NULLS LAST, id DESC"), "57,4;52,4;47,4;37,4");
  EXPECT_EQ(Run("SELECT TOP 3 id, v FROM t ORDER BY v"), "7,N;14,N;21,N");
  EXPECT_EQ(Run("SELECT DISTINCT v FROM t ORDER BY v"), "N;0;1;2;3;4");
}

// TOP n of an ORDER BY keeps only the first rows of the order while it
// reads: for every n (none, one, on a run of ties, all, more than all) and
// start, the rows are those the work table's full sort gives, and the
// first rows of the same order without TOP.
TEST_P(SortedRows, TopOfAnOrderGivesTheFirstRowsOfTheFullSort) {
  MakeTable();
  const std::vector<std::string> orders = {
      "id, v FROM t ORDER BY v",
      "id, v, s FROM t ORDER BY v DESC, s",
      "id, s FROM t ORDER BY s DESC NULLS LAST",
      "id, v * -1 AS w FROM t WHERE id > 9 ORDER BY w, 1 DESC",
      "a.id, b.id FROM t a, t b WHERE a.id < 4 AND b.v = a.v ORDER BY b.s, 1",
  };
  const std::vector<std::string> tops = {"0", "1", "3", "9", "10", "17", "59", "60", "61", "4, 1", "5, 8", "3, 60"};
  for (const std::string& order : orders) {
    TqrSqlRowSorter::SetDefaultBudget(0);
    const std::string whole = Run("SELECT " + order);
    std::vector<std::string> expected;
    for (const std::string& top : tops) expected.push_back(Run("SELECT TOP " + top + " " + order));
    TqrSqlRowSorter::SetDefaultBudget(size_t(64) << 20);
    ASSERT_EQ(Run("SELECT " + order), whole) << order;
    for (size_t i = 0; i < tops.size(); ++i) {
      const std::string got = Run("SELECT TOP " + tops[i] + " " + order);
      EXPECT_EQ(got, expected[i]) << "TOP " << tops[i] << " " << order;
      // Without a start, the first rows of the whole order.
      if (tops[i].find(',') == std::string::npos && !got.empty()) {
        EXPECT_EQ(whole.compare(0, got.size(), got), 0) << "TOP " << tops[i] << " " << order;
      }
    }
  }
}

// UNION without ALL sorts its rows in memory while they fit and through the
// work table past the budget (at once with none): every budget keeps the
// same row of each run of equal rows, in the same order.  Texts differing
// in case stay apart, Nulls fall together, and so do 0 and -0.
TEST_P(SortedRows, UnionGivesTheSameRowsAtEveryMemoryBudget) {
  MakeTable();
  auto run = [&](const std::string& sql) {
    std::unique_ptr<TTokenList> tokens;
    qrOwned<TqrSqlBlock> batch(qrSqlParseText(std::make_shared<const std::u16string>(qrUtf8ToWide(sql)), tokens));
    (void)batch->Reduce();
    auto* te = static_cast<TqrSqlTableExp*>(batch->Statement(0));
    te->SetDatabase(proxy.get());
    int32_t read = 0;
    qrOwned<TqrSqlTableProxy> r(te->BuildResultTable(&context, read));
    return RowsText(*r);
  };
  struct Case {
    const char* sql;
    const char* rows;  // at every budget
  } cases[] = {
      {"SELECT s FROM t WHERE id < 20 UNION SELECT s FROM t WHERE id > 40", "N;A;Ab;B;a;ab;b"},
      {"SELECT v FROM t WHERE id < 30 UNION SELECT v FROM t UNION ALL SELECT v FROM t WHERE id = 7", "N;0;1;2;3;4;N"},
      {"SELECT v * 0.0 AS z FROM t WHERE v > 0 UNION SELECT v * -0.0 FROM t", "N;0"},
      {"SELECT v, s FROM t WHERE id <= 3 UNION SELECT v, s FROM t WHERE id <= 3 UNION SELECT 9, 'x' FROM t", "1,B;2,A;4,a;9,x"},
  };
  const std::vector<size_t> budgets = {0, size_t(1) << 9, TqrSqlRowSorter::DefaultBudget() + (size_t(64) << 20)};
  for (const Case& c : cases)
    for (size_t budget : budgets) {
      TqrSqlRowSorter::SetDefaultBudget(budget);
      EXPECT_EQ(run(c.sql), c.rows) << c.sql << " budget " << budget;
    }
}

// GROUP BY sorts its intermediate rows in memory while they fit and through
// an index on them past the budget (at once with none): every budget gives
// the same groups in the same order, Nulls as one group first, and sums
// added in the same order.
TEST_P(SortedRows, GroupingGivesTheSameGroupsAtEveryMemoryBudget) {
  MakeTable();
  const std::vector<std::string> queries = {
      "SELECT v, COUNT(*) AS n, SUM(id) AS t FROM t GROUP BY v",
      "SELECT s, v, COUNT(s) AS n, MIN(id) AS m FROM t GROUP BY s, v",
      "SELECT s, SUM(id * 0.1) AS t, AVG(v) AS a FROM t WHERE id > 5 GROUP BY s HAVING COUNT(*) > 1",
      "SELECT v, SUM(v * -0.0) AS z FROM t GROUP BY v",
      "SELECT a.v, COUNT(*) AS n FROM t a, t b WHERE a.id = b.id + 1 GROUP BY a.v ORDER BY 2 DESC, 1",
  };
  TqrSqlRowSorter::SetDefaultBudget(0);
  std::vector<std::string> expected;
  for (const std::string& q : queries) expected.push_back(Run(q));
  for (size_t budget : {size_t(1) << 9, TqrSqlRowSorter::DefaultBudget() + (size_t(64) << 20)}) {
    TqrSqlRowSorter::SetDefaultBudget(budget);
    for (size_t i = 0; i < queries.size(); ++i) EXPECT_EQ(Run(queries[i]), expected[i]) << queries[i] << " budget " << budget;
  }
  // The groups themselves, where every budget would agree on wrong ones.
  EXPECT_EQ(Run(queries[0]), "N,8,252;0,11,355;1,11,338;2,10,265;3,10,315;4,10,305");
}

// Many rows over few keys take the sort through the distinct keys; keys of
// other bytes that the order ties (0 and -0) and Nulls keep their rows in
// arrival order, so ORDER BY and GROUP BY (sums added in the same order)
// give the work table's rows.  Mostly distinct keys keep the plain sort.
// The sort is the engines' own; one engine's work table is the reference
// (the other's many-row work tables take seconds).
TEST_P(SortedRows, RepeatedKeysGiveTheWorkTablesOrder) {
  if (GetParam()) GTEST_SKIP() << "the in-memory engine's work table is the reference";
  qrOwned<TqrSqlFieldDefList> defs(create<TqrSqlFieldDefList>());
  defs->Add("id", TqrFieldType::qrtInt32);
  defs->Add("v", TqrFieldType::qrtInt32);
  defs->Add("d", TqrFieldType::qrtDouble);
  TqrSqlDatabaseProxy::CreateTableArgs args;
  args.Name = "big";
  args.Fields = defs.get();
  proxy->CreateTable(args);
  {
    qrOwned<TqrSqlTableProxy> t(proxy->OpenTable(nullptr, "", "", true, 1, "", "big"));
    for (int id = 1; id <= 1200; ++id) {
      t->InitRecord();
      t->FieldAt(0)->SetValue(Variant(id), false, true);
      if (id % 13 == 0)
        t->FieldAt(1)->SetNull();
      else
        t->FieldAt(1)->SetValue(Variant((id * 37) % 7), false, true);
      const double d[] = {0.0, -0.0, 1.5, 0.1};
      t->FieldAt(2)->SetValue(Variant(d[(id * 7) % 4]), false, true);
      t->InsertRecord();
    }
  }
  const std::vector<std::string> queries = {
      "SELECT id FROM big ORDER BY v",
      "SELECT id, v FROM big ORDER BY d DESC, v",
      "SELECT id FROM big ORDER BY d",
      "SELECT id FROM big ORDER BY id DESC",
      "SELECT d, COUNT(*) AS n, SUM(id * 0.1) AS s FROM big GROUP BY d",
      "SELECT v, d, SUM(id * 0.01 + d) AS s, MIN(id) AS m FROM big GROUP BY v, d",
      // Keys in arrival order: left as they came.
      "SELECT id, v FROM big ORDER BY id",
      "SELECT id, SUM(d) AS s, COUNT(v) AS n FROM big GROUP BY id HAVING SUM(d) > 0",
  };
  TqrSqlRowSorter::SetDefaultBudget(0);
  std::vector<std::string> expected;
  for (const std::string& q : queries) expected.push_back(Run(q));
  TqrSqlRowSorter::SetDefaultBudget(TqrSqlRowSorter::DefaultBudget() + (size_t(64) << 20));
  for (size_t i = 0; i < queries.size(); ++i) EXPECT_EQ(Run(queries[i]), expected[i]) << queries[i];
  // 0 and -0 are one group; the first rows of the tie come as they came.
  EXPECT_EQ(Run("SELECT d, COUNT(*) AS n FROM big GROUP BY d"), "0,600;0.1,300;1.5,300");
  EXPECT_EQ(Run("SELECT TOP 4 id FROM big ORDER BY d"), "3;4;7;8");
}

INSTANTIATE_TEST_SUITE_P(Engines, SortedRows, ::testing::Values(false, true), EngineProxyTest::EngineName);

// The gatherer remembers images while its budget lasts; once it is spent
// the images it kept still drop their repeats and new ones pass every time.
TEST(DistinctGatherer, RemembersImagesWithinItsBudget) {
  struct Step {
    const char* image;
    bool admitted;
  };
  // Room for two one-byte images and their overhead, not three.
  TqrSqlDistinctGatherer gatherer(nullptr, 2 * (1 + 64) + 10);
  const std::vector<Step> steps = {{"a", true}, {"a", false}, {"b", true}, {"c", true},
                                   {"c", true}, {"b", false}, {"a", false}, {"", true}};
  for (const Step& s : steps) EXPECT_EQ(gatherer.Admit(s.image), s.admitted) << s.image;
  EXPECT_EQ(gatherer.RowsDropped(), 3);
  EXPECT_EQ(gatherer.RowsPassed(), 5);
}

}  // namespace
}  // namespace qr::test
