// UNION, EXCEPT and INTERSECT built into result tables on both engines, and
// a set operation run again (also as a derived table) reading the rows
// inserted since.
#include "foundation/qrllWideString.h"
#include "sql/exec/row_sorter.h"
#include "sql/parse/qrSQLParse.h"
#include "sql/proxy/qrsqlProxies.h"
#include "sql/tree/qrSqlContext.h"
#include "sql/tree/qrsqlTableExp.h"
#include "sql/tree/statement_blocks.h"
#include "tests/sql/exec/query_fixture.h"
#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace qr::test {
namespace {

class SetOperations : public QueryTest {
 protected:
  // A table of one INT column v holding the values; -1 stands for Null
  // (in place of the fixture's tables of two columns).
  void Make(const std::string& name, const std::vector<int>& values) {
    MakeIntTable(name, {"v"}, Rows(values));
  }
  void Insert(const std::string& name, const std::vector<int>& values) { InsertIntRows(name, Rows(values)); }
  static std::vector<std::vector<int>> Rows(const std::vector<int>& values) {
    std::vector<std::vector<int>> rows;
    for (int v : values) rows.push_back({v});
    return rows;
  }

  std::unique_ptr<Query> Prepare(const std::string& sql) { return Parse(sql, true, false); }
  // The rows the whole table expression builds as "a;b;c", Nulls as N.
  std::string Run(Query& q) {
    int32_t read = 0;
    qrOwned<TqrSqlTableProxy> r(q.expression->BuildResultTable(&context, read));
    return RowsText(*r);
  }
};

TEST_P(SetOperations, GiveTheSameRowsOnEveryEngine) {
  Make("a", {3, 1, -1, 1, 2, -1});
  Make("b", {1, -1, 4, 2, 2});
  struct Case {
    const char* sql;
    const char* rows;
  } cases[] = {
      {"SELECT v FROM a UNION SELECT v FROM b", "N;1;2;3;4"},
      {"SELECT v FROM b UNION ALL SELECT v FROM a WHERE v > 2", "1;N;4;2;2;3"},
      {"SELECT v FROM a EXCEPT SELECT v FROM b", "3"},
      {"SELECT v FROM a EXCEPT ALL SELECT v FROM b", "3;1;N"},
      {"SELECT v FROM a INTERSECT SELECT v FROM b", "N;1;2"},
      {"SELECT v FROM a INTERSECT ALL SELECT v FROM b", "1;N;2"},
      {"SELECT v FROM b INTERSECT ALL SELECT v FROM b INTERSECT ALL SELECT v FROM a", "1;N;2"},
      {"SELECT q.v FROM (SELECT v FROM a EXCEPT ALL SELECT v FROM b) q, b WHERE q.v = b.v", "1"},
  };
  for (const Case& c : cases) {
    auto q = Prepare(c.sql);
    EXPECT_EQ(Run(*q), c.rows) << c.sql;
  }
}

TEST_P(SetOperations, ARunAgainReadsTheRowsInsertedSince) {
  Make("a", {1, 2});
  Make("b", {2});
  auto top = Prepare("SELECT v FROM a EXCEPT SELECT v FROM b");
  auto derived = Prepare("SELECT q.v FROM (SELECT v FROM a INTERSECT SELECT v FROM b) q");
  EXPECT_EQ(Run(*top), "1");
  EXPECT_EQ(Run(*derived), "2");
  Insert("a", {3, 4});
  Insert("b", {1, 4});
  EXPECT_EQ(Run(*top), "3");
  EXPECT_EQ(Run(*derived), "1;2;4");
  EXPECT_EQ(Run(*derived), "1;2;4");
}

// De-duplication sorts in memory up to the sorter's budget and through the
// work table past it: the same rows in the same order either way.
TEST_P(SetOperations, RemoveDuplicatesAlikeInMemoryAndPastTheBudget) {
  Make("one", {3, 1, -1, 1, 2, -1});
  MakeIntTable("p", {"x", "y"}, {{2, 1}, {-1, 3}, {2, 1}, {1, -1}, {0, 0}, {-1, 3}});
  MakeIntTable("q", {"x", "y"}, {{1, -1}, {2, 0}, {0, 0}});
  struct Case {
    const char* sql;
    const char* rows;
  } cases[] = {
      {"SELECT x, y FROM p UNION SELECT x, y FROM q", "N,3;0,0;1,N;2,0;2,1"},
      {"SELECT y FROM p UNION SELECT x FROM q UNION SELECT v FROM one", "N;0;1;2;3"},
      {"SELECT x FROM p INTERSECT SELECT y FROM q", "N;0"},
      {"SELECT x, y FROM p INTERSECT SELECT x, y FROM q", "0,0;1,N"},
  };
  struct BudgetRestorer {
    size_t Saved = TqrSqlRowSorter::DefaultBudget();
    ~BudgetRestorer() { TqrSqlRowSorter::SetDefaultBudget(Saved); }
  } restorer;
  for (size_t budget : {restorer.Saved, size_t(64)}) {
    TqrSqlRowSorter::SetDefaultBudget(budget);
    for (const Case& c : cases) {
      auto q = Prepare(c.sql);
      EXPECT_EQ(Run(*q), c.rows) << c.sql << " (budget " << budget << ")";
    }
  }
}

// Operands whose rows come as long runs already in order (ascending with
// repeats, descending) and a Null each: every value once, in order.
TEST_P(SetOperations, AUnionOfOrderedRunsKeepsEveryValueOnceInOrder) {
  std::vector<int> a, b;
  std::set<int> all;
  for (int v = 0; v < 400; v += 2) a.insert(a.end(), {v, v});
  for (int v = 399; v >= 0; v -= 3) b.push_back(v);
  all.insert(a.begin(), a.end());
  all.insert(b.begin(), b.end());
  a.push_back(-1);
  b.push_back(-1);
  Make("a", a);
  Make("b", b);
  std::string expected = "N";
  for (int v : all) expected += ";" + std::to_string(v);
  auto q = Prepare("SELECT v FROM a UNION SELECT v FROM b");
  EXPECT_EQ(Run(*q), expected);
}

INSTANTIATE_TEST_SUITE_P(Engines, SetOperations, ::testing::Values(false, true), EngineProxyTest::EngineName);

}  // namespace
}  // namespace qr::test
