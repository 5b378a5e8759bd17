// GROUP BY, HAVING and aggregates on both engines, with and without an
// index that gives the groups; one bound query run again starts its groups
// afresh and sees the rows inserted since, and a run that fails leaves the
// query able to run again.
#include "foundation/qrllWideString.h"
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

class GroupExecute : public EngineProxyTest {
 protected:
  // A table (g INT, v INT) with the rows; -1 stands for Null.
  void MakeTable(const std::string& name, const std::vector<std::vector<int>>& rows) {
    MakeIntTable(name, {"g", "v"}, rows);
  }
  void AddRows(const std::string& name, const std::vector<std::vector<int>>& rows) { InsertIntRows(name, rows); }
  void IndexOn(const std::string& name, const std::string& column) {
    qrOwned<TqrSqlTableProxy> t(proxy->OpenTable(nullptr, "", "", true, 1, "", name));
    t->AddIndex(name + "_" + column, {column}, 2, false, false);
  }

  struct Bound {
    std::unique_ptr<TTokenList> tokens;
    qrOwned<TqrSqlBlock> batch;
    TqrSqlSELECT* select = nullptr;
  };
  std::unique_ptr<Bound> Parse(const std::string& sql) {
    auto q = std::make_unique<Bound>();
    q->batch = qrSqlParseText(std::make_shared<const std::u16string>(qrUtf8ToWide(sql)), q->tokens);
    auto* te = static_cast<TqrSqlTableExp*>(q->batch->Statement(0));
    te->SetDatabase(proxy.get());
    q->select = te->SingleSelect();
    return q;
  }
  // The rows as "a,b;c,d", Nulls as N.
  std::string Rows(Bound& q) {
    int32_t read = 0;
    qrOwned<TqrSqlTableProxy> r(q.select->BuildResultTable(&context, read));
    return RowsText(*r);
  }

  TqrSqlContext context{0, 45000.0};
};

struct GroupCase {
  const char* sql;
  const char* rows;
};

// Each query twice: on a table without index (sorted intermediate table)
// and with an index on g (the groups and distinct rows from the index).
TEST_P(GroupExecute, TheIndexGivesTheRowsTheSortGives) {
  const std::vector<std::vector<int>> rows = {{2, 5}, {-1, 1}, {1, 3}, {2, 4}, {-1, 2}, {2, -1}};
  MakeTable("plain", rows);
  MakeTable("indexed", rows);
  IndexOn("indexed", "g");
  const std::vector<GroupCase> cases = {
      {"SELECT g, COUNT(*), COUNT(v), SUM(v) FROM %t GROUP BY g ORDER BY g", "N,2,2,3;1,1,1,3;2,3,2,9"},
      {"SELECT g, COUNT(*) FROM %t GROUP BY g ORDER BY g DESC", "N,2;2,3;1,1"},
      {"SELECT COUNT(*) FROM %t GROUP BY g ORDER BY 1", "1;2;3"},
      {"SELECT DISTINCT g FROM %t ORDER BY g", "N;1;2"},
      {"SELECT g, MIN(v), MAX(v) FROM %t GROUP BY g HAVING COUNT(*) > 1 ORDER BY g", "N,1,2;2,4,5"},
      {"SELECT MIN(g), MAX(g), COUNT(*), COUNT(g) FROM %t", "1,2,6,4"},
      {"SELECT MAX(g) FROM %t", "2"},
      {"SELECT MIN(g) FROM %t", "1"},
      {"SELECT TOP 1, 2 g, COUNT(*) FROM %t GROUP BY g ORDER BY g", "1,1"},
  };
  for (const GroupCase& c : cases)
    for (const char* table : {"plain", "indexed"}) {
      std::string sql = c.sql;
      sql.replace(sql.find("%t"), 2, table);
      auto q = Parse(sql);
      EXPECT_EQ(Rows(*q), c.rows) << sql;
    }
}

// The counters, the distinct filters and the group holder of one run do not
// leak into the next.
TEST_P(GroupExecute, ARunAgainStartsItsGroupsAfresh) {
  MakeTable("a", {{1, 10}, {1, 20}, {2, 30}});
  IndexOn("a", "g");
  const std::vector<std::pair<const char*, std::pair<const char*, const char*>>> cases = {
      {"SELECT g, SUM(v), COUNT(DISTINCT v) FROM a GROUP BY g ORDER BY g", {"1,30,2;2,30,1", "1,30,2;2,60,1;3,5,1"}},
      {"SELECT g, COUNT(*) FROM a GROUP BY g ORDER BY g", {"1,2;2,1", "1,2;2,2;3,1"}},
      {"SELECT COUNT(*), MAX(g), AVG(v) FROM a", {"3,2,20", "5,3,19"}},
      {"SELECT COUNT(*) FROM a", {"3", "5"}},
  };
  std::vector<std::unique_ptr<Bound>> queries;
  for (const auto& c : cases) {
    queries.push_back(Parse(c.first));
    EXPECT_EQ(Rows(*queries.back()), c.second.first) << c.first;
  }
  AddRows("a", {{2, 30}, {3, 5}});
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(Rows(*queries[i]), cases[i].second.second) << cases[i].first;
    EXPECT_EQ(Rows(*queries[i]), cases[i].second.second) << cases[i].first << " (third run)";
  }
}

// A HAVING that fails in the middle of the groups leaves the references it
// read pointing at the table again: once the failing rows are outnumbered
// by others the query runs.
TEST_P(GroupExecute, AFailedRunLeavesTheQueryWhole) {
  MakeTable("a", {{1, 10}, {2, 20}});
  auto q = Parse("SELECT g, SUM(v) FROM a GROUP BY g HAVING 100 / (COUNT(*) - 1) > g ORDER BY g");
  EXPECT_ANY_THROW(Rows(*q));
  AddRows("a", {{1, 11}, {2, 21}});
  EXPECT_EQ(Rows(*q), "1,21;2,41");
}

INSTANTIATE_TEST_SUITE_P(Engines, GroupExecute, ::testing::Values(false, true), EngineProxyTest::EngineName);

}  // namespace
}  // namespace qr::test
