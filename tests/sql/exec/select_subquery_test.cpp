// Sub-queries and the SELECT rewrites on both engines: a rewritten query
// answers as the query did, the rewrites that cannot keep the answer leave
// the query alone, a rewritten tree is an ordinary one, and a kept
// sub-query result never outlives the run it was built for.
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

class SelectSubquery : public QueryTest {
 protected:
  // Parsed with the database attached; rewritten when asked (as the
  // server statement does before binding).
  std::unique_ptr<Query> Prepare(const std::string& sql, bool rewrite, bool database = true) {
    return Parse(sql, rewrite, database);
  }
  static std::string Text(const Query& q) { return qrWideToUtf8(q.batch->Statement(0)->ToString()); }
};

// Each query once as written and once rewritten: the same rows, and the
// rewrite applied (its mark in the text) or not.
TEST_P(SelectSubquery, ARewrittenQueryAnswersAsTheQueryDid) {
  Make("a", {{1, 10}, {2, 20}, {3, -1}, {4, 40}});
  Make("b", {{2, 7}, {2, 7}, {3, 8}, {5, -1}});
  struct Case {
    const char* sql;
    const char* rows;
    const char* mark;  // in the rewritten text; null: the text stays
  };
  const std::vector<Case> cases = {
      // IN: a DISTINCT derived table, the sub-query's WHERE kept.
      {"SELECT q.id FROM a q WHERE q.id IN (SELECT id FROM b) ORDER BY 1", "2;3", "flattened_in_table_1"},
      {"SELECT q.id FROM a q WHERE q.id IN (SELECT id FROM b WHERE v = 8)", "3", "WHERE v = 8) AS flattened_in_table_1"},
      {"SELECT a.id, a.v FROM a WHERE a.id IN (SELECT b.id FROM b) AND a.v > 0", "2,20", "flattened_in_table_1"},
      // Left alone: NOT IN, a correlation, an OR, a name the new item would
      // capture, a star, a negated factor.
      {"SELECT q.id FROM a q WHERE q.id NOT IN (SELECT id FROM b) ORDER BY 1", "1;4", nullptr},
      {"SELECT q.id FROM a q WHERE q.id IN (SELECT id FROM b WHERE b.v = q.v - 13)", "2", nullptr},
      {"SELECT q.id FROM a q WHERE q.id IN (SELECT id FROM b) OR q.id = 1 ORDER BY 1", "1;2;3", nullptr},
      {"SELECT q.id FROM a q WHERE id > 2 AND q.id IN (SELECT id FROM b)", "3", nullptr},
      {"SELECT * FROM a q WHERE q.id IN (SELECT id FROM b)", "2,20;3,N", nullptr},
      {"SELECT q.id FROM a q WHERE NOT q.id IN (SELECT id FROM b) ORDER BY 1", "1;4", nullptr},
      // EXISTS with one correlated equality becomes IN; others stay.
      {"SELECT id FROM a WHERE EXISTS (SELECT * FROM b WHERE b.id = a.id) ORDER BY 1", "2;3", " IN (SELECT DISTINCT"},
      {"SELECT id FROM a WHERE NOT EXISTS (SELECT * FROM b WHERE b.id = a.id) ORDER BY 1", "1;4", nullptr},
      {"SELECT id, CASE WHEN EXISTS (SELECT * FROM b WHERE b.id = a.id) THEN 1 ELSE 0 END FROM a ORDER BY 1",
       "1,0;2,1;3,1;4,0", nullptr},
      {"SELECT id FROM a WHERE id > 2 OR EXISTS (SELECT * FROM b WHERE b.id = a.id) ORDER BY 1", "2;3;4", nullptr},
      // Outer joins whose null-extended rows the WHERE rejects.
      {"SELECT a.id, b.v FROM a LEFT JOIN b ON a.id = b.id WHERE b.v > 7", "3,8", "WHERE b.v > 7 AND a.id = b.id"},
      {"SELECT a.id FROM a LEFT JOIN b ON a.id = b.id WHERE b.v IS NULL ORDER BY 1", "1;4", nullptr},
      {"SELECT a.id, b.id FROM a FULL JOIN b ON a.id = b.id WHERE a.v = 20", "2,2;2,2", "LEFT OUTER JOIN"},
      {"SELECT a.id, b.id FROM a RIGHT JOIN b ON a.id = b.id WHERE a.v = 20 OR b.v = 8 ORDER BY 2", "2,2;2,2;3,3", nullptr},
      // A Null tested against an empty query: NOT IN holds, so the
      // null-extended rows stay; IN fails, so they go.
      {"SELECT a.id FROM a LEFT JOIN b ON a.id = b.id WHERE b.v NOT IN (SELECT id FROM b WHERE v > 99) ORDER BY 1",
       "1;2;2;3;4", nullptr},
      {"SELECT a.id FROM a LEFT JOIN b ON a.id = b.id WHERE NOT b.v IN (SELECT id FROM b WHERE v > 99) ORDER BY 1",
       "1;2;2;3;4", nullptr},
      {"SELECT a.id FROM a LEFT JOIN b ON a.id = b.id WHERE b.v IN (SELECT v FROM b) ORDER BY 1", "2;2;3",
       "AND a.id = b.id"},
  };
  for (const Case& c : cases) {
    auto plain = Prepare(c.sql, false);
    const std::string before = Text(*plain);
    EXPECT_EQ(Run(*plain), c.rows) << c.sql;
    auto rewritten = Prepare(c.sql, true);
    EXPECT_EQ(Run(*rewritten), c.rows) << Text(*rewritten);
    if (c.mark)
      EXPECT_NE(Text(*rewritten).find(c.mark), std::string::npos) << Text(*rewritten);
    else
      EXPECT_EQ(Text(*rewritten), before);
  }
}

// Without a database the tables' columns are unknown: an unqualified name
// might belong to the outer query, so nothing is flattened.
TEST_P(SelectSubquery, NothingIsFlattenedWhereNamesCannotBeChecked) {
  Make("a", {{1, 10}});
  Make("b", {{1, 7}});
  auto q = Prepare("SELECT q.id FROM a q WHERE q.id IN (SELECT id FROM b)", true, false);
  EXPECT_EQ(Text(*q).find("flattened_in_table_"), std::string::npos) << Text(*q);
}

// The rewritten text reads back as the same statement, and that one runs.
TEST_P(SelectSubquery, ARewrittenTreeIsAnOrdinaryStatement) {
  Make("a", {{1, 10}, {2, 20}});
  Make("b", {{2, 7}});
  for (const char* sql : {"SELECT q.id FROM a q WHERE q.id IN (SELECT id FROM b WHERE v < 9)",
                          "SELECT id FROM a WHERE EXISTS (SELECT * FROM b WHERE b.id = a.id)"}) {
    auto rewritten = Prepare(sql, true);
    auto again = Prepare(Text(*rewritten), false);
    EXPECT_EQ(Text(*again), Text(*rewritten));
    EXPECT_EQ(Run(*again), "2") << Text(*again);
  }
}

// A bound query run again reads its sub-queries again: rows inserted
// between runs count, in a plain and in a correlated sub-query.
TEST_P(SelectSubquery, ARunAgainReadsItsSubQueriesAgain) {
  Make("a", {{1, 10}, {2, 20}});
  Make("b", {{1, 7}});
  auto plain = Prepare("SELECT a.id FROM a WHERE a.id IN (SELECT b.id FROM b) ORDER BY 1", false);
  auto correlated = Prepare("SELECT a.id, (SELECT b.v FROM b WHERE b.id = a.id) FROM a ORDER BY 1", false);
  EXPECT_EQ(Run(*plain), "1");
  EXPECT_EQ(Run(*correlated), "1,7;2,N");
  Insert("b", {{2, 8}});
  EXPECT_EQ(Run(*plain), "1;2");
  EXPECT_EQ(Run(*correlated), "1,7;2,8");
}

// A correlated query rebuilt for every outer row empties and refills one
// work table: inside a transaction (which keeps what its tables wrote until
// it ends) the folder holds as many work tables after many rows as after a
// few, whatever the column kinds of the result.
TEST_P(SelectSubquery, ACorrelatedQueryKeepsOneWorkTableForAllItsRuns) {
  std::vector<std::vector<int>> rows;
  for (int i = 1; i <= 40; ++i) rows.push_back({i, i % 7});
  Make("a", rows);
  auto workTables = [&] {
    if (!server) return 0;
    int n = 0;
    for (const std::string& f : server->FolderFiles()) n += f.rfind("qrtemp,", 0) == 0;
    return n;
  };
  struct Case {
    const char* sql;  // over the outer rows l.id < LIMIT
    const char* few;  // the answer for LIMIT 3
  };
  const std::vector<Case> cases = {
      {"SELECT COUNT(*) FROM a l WHERE l.id < LIMIT AND (SELECT MAX(s.v) FROM a s WHERE s.id = l.id) >= 0", "2"},
      {"SELECT COUNT(*) FROM a l WHERE l.id < LIMIT AND (SELECT s.v FROM a s WHERE s.id = l.id) >= 0", "2"},
      {"SELECT COUNT(*) FROM a l WHERE l.id < LIMIT AND (SELECT COUNT(*) + 0 FROM a s WHERE s.v = l.v) > 0", "2"},
      {"SELECT COUNT(*) FROM a l WHERE l.id < LIMIT AND EXISTS (SELECT s.id FROM a s WHERE s.v = l.v)", "2"},
      {"SELECT COUNT(*) FROM a l WHERE l.id < LIMIT AND (SELECT AVG(s.v * 1.5) FROM a s WHERE s.id = l.id) >= 0",
       "2"},
      {"SELECT COUNT(*) FROM a l WHERE l.id < LIMIT AND 'x' IN (SELECT 'x' FROM a s WHERE s.id = l.id)", "2"},
  };
  auto withLimit = [](std::string sql, int limit) {
    sql.replace(sql.find("LIMIT"), 5, std::to_string(limit));
    return sql;
  };
  TqrAbstractTransContext* transactions = host->Database()->GetTransContext();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    ASSERT_EQ(transactions->TransactionStart(false, false), 0);
    const int before = workTables();
    auto few = Prepare(withLimit(c.sql, 3), false);
    EXPECT_EQ(Run(*few), c.few);
    const int afterFew = workTables();
    auto many = Prepare(withLimit(c.sql, 40), false);
    EXPECT_EQ(Run(*many), "39");
    // Each statement leaves its own until the commit: the second as many
    // as the first.
    EXPECT_LE(workTables() - afterFew, afterFew - before);
    ASSERT_EQ(transactions->TransactionCommit(), 0);
  }
}

// A name a sub-query cannot resolve, or operands that do not compare, fail
// the statement even where no row comes to ask: over an empty table, in a
// CASE condition of the select list and behind EXISTS.
TEST_P(SelectSubquery, AWrongNameFailsTheStatementWithoutRows) {
  Make("a", {});
  Make("b", {{1, 7}});
  struct Case {
    const char* sql;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"SELECT CASE WHEN (SELECT b.v FROM b WHERE b.id = zz) = 1 THEN 1 END FROM a", "identifier \"zz\""},
      {"SELECT CASE WHEN a.id IN (SELECT b.id FROM b WHERE b.v = zz) THEN 1 END FROM a", "identifier \"zz\""},
      {"SELECT CASE WHEN EXISTS (SELECT * FROM b WHERE b.id = zz) THEN 1 END FROM a", "identifier \"zz\""},
      {"SELECT id FROM a WHERE EXISTS (SELECT * FROM b WHERE b.id = zz)", "identifier \"zz\""},
      {"SELECT id FROM a WHERE NOT EXISTS (SELECT * FROM b WHERE b.id = a.zz)", "identifier \"a\".\"zz\""},
      {"SELECT CASE WHEN a.id = 'x' THEN 1 END FROM a", "Type mismatch"},
  };
  for (const Case& c : cases) {
    auto q = Prepare(c.sql, false);
    try {
      Run(*q);
      ADD_FAILURE() << c.sql << " ran";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.sql << ": " << e.what();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, SelectSubquery, ::testing::Values(false, true), EngineProxyTest::EngineName);

}  // namespace
}  // namespace qr::test
