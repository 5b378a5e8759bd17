// SELECT built into a result table on both engines: joins, derived tables,
// ordering and TOP give the same rows on each, and one bound query run
// again sees the rows inserted since, through the same sources.
#include "foundation/qrllWideString.h"
#include "sql/parse/qrSQLParse.h"
#include "sql/proxy/qrsqlProxies.h"
#include "sql/tree/qrSqlContext.h"
#include "sql/tree/qrsqlTableExp.h"
#include "sql/tree/statement_blocks.h"
#include "tests/sql/exec/query_fixture.h"
#include <memory>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace qr::test {
namespace {

class SelectExecute : public QueryTest {
 protected:
  std::unique_ptr<Query> Prepare(const std::string& sql) { return Parse(sql, false, false); }
};

TEST_P(SelectExecute, QueriesGiveTheSameRowsOnEveryEngine) {
  Make("a", {{1, 10}, {2, 20}, {3, -1}, {4, 40}});
  Make("b", {{1, 100}, {1, 101}, {3, 300}, {5, 500}});
  struct Case {
    const char* sql;
    const char* rows;
  };
  const std::vector<Case> cases = {
      {"SELECT a.id, b.v FROM a, b WHERE a.id = b.id AND b.v > 100", "1,101;3,300"},
      {"SELECT a.id, b.v FROM a LEFT JOIN b ON a.id = b.id ORDER BY 1, 2", "1,100;1,101;2,N;3,300;4,N"},
      {"SELECT id FROM a FULL JOIN b USING (id) ORDER BY id DESC", "5;4;3;2;1;1"},
      {"SELECT a.v FROM a ORDER BY v DESC", "N;40;20;10"},
      {"SELECT a.v FROM a ORDER BY v DESC NULLS LAST", "40;20;10;N"},
      {"SELECT DISTINCT b.id FROM b ORDER BY 1", "1;3;5"},
      {"SELECT TOP 2, 2 d.w FROM (SELECT v * 2 AS w FROM b) d ORDER BY w", "202;600"},
      {"SELECT TOP 1, 2 a.id FROM a, b WHERE a.id = b.id", "1"},
  };
  for (const Case& c : cases) {
    auto q = Prepare(c.sql);
    EXPECT_EQ(Run(*q), c.rows) << c.sql;
  }
}

TEST_P(SelectExecute, ARunAgainSeesNewRowsThroughItsSources) {
  Make("a", {{1, 10}, {2, 20}});
  Make("b", {{1, 100}});
  auto q = Prepare(
      "SELECT a.id, d.n, b.v FROM a LEFT JOIN b ON a.id = b.id, (SELECT TOP 1 v AS n FROM b ORDER BY v DESC) d "
      "ORDER BY 1");
  EXPECT_EQ(Run(*q), "1,100,100;2,100,N");
  Insert("b", {{2, 200}});
  Insert("a", {{3, 30}});
  EXPECT_EQ(Run(*q), "1,200,100;2,200,200;3,200,N");
  EXPECT_EQ(Run(*q), "1,200,100;2,200,200;3,200,N");
}

// A batch binds its statements before it runs the first: what a bound
// query reads is read when it runs.
TEST_P(SelectExecute, RowsAreReadWhenTheQueryRunsNotWhenItBinds) {
  Make("a", {{1, 10}});
  Make("b", {{1, 100}});
  auto q = Prepare("SELECT d.v, j.id FROM (SELECT v FROM b) d, (a JOIN b USING (id)) j ORDER BY 1, 2");
  q->select->Bind(false, &context);
  Insert("b", {{2, 200}});
  Insert("a", {{2, 20}});
  EXPECT_EQ(Run(*q), "100,1;100,2;200,1;200,2");
}

INSTANTIATE_TEST_SUITE_P(Engines, SelectExecute, ::testing::Values(false, true), EngineProxyTest::EngineName);

}  // namespace
}  // namespace qr::test
