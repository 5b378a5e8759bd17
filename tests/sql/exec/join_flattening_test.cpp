// Which joins of a FROM list the query rewrite turns into plain FROM items,
// and the query each becomes: the sides in the join's place, the ON
// condition's factors in every OR term of WHERE.
#include "foundation/qrllWideString.h"
#include "sql/parse/qrSQLParse.h"
#include "sql/tree/qrsqlTableExp.h"
#include "sql/tree/statement_blocks.h"
#include "startup/engine_startup.h"
#include <memory>
#include <string>
#include <gtest/gtest.h>

namespace qr {
namespace {

// Parses one SELECT, optionally runs the batch's rewrites, and compares the statement printed back
// as text. One test lists joins with the exact text they must become; the other lists joins whose
// text must be the same with and without the rewrite. Both go through Rewritten, which evens out
// spacing so that only the wording counts.
class JoinFlattening : public ::testing::Test {
 protected:
  // Each test gets its own fixture object, so the engine is started before the test body and lives
  // until it ends.
  EngineStartup startup{Subsystem::Sql};

  // The statement's text after the batch's rewrites, blanks collapsed.
  static std::string Rewritten(const std::string& sql, bool rewrite = true) {
    std::unique_ptr<TTokenList> tokens;
    qrOwned<TqrSqlBlock> batch = qrSqlParseText(std::make_shared<const std::u16string>(qrUtf8ToWide(sql)), tokens);
    if (rewrite) (void)batch->Reduce();
    std::string out;
    for (char c : qrWideStringToString(batch->Statement(0)->ToString())) {
      // Drops a blank at the start, after another blank or after an opening parenthesis; "(  a
      // JOIN b )" ends as "(a JOIN b)".
      if (c == ' ' && (out.empty() || out.back() == ' ' || out.back() == '(')) continue;
      if (c == ')' && !out.empty() && out.back() == ' ') out.pop_back();
      out.push_back(c);
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  }
};

// AND binds tighter than OR, so the ON factor has to be repeated in both terms of the OR case.
// With chained joins the outer ON's factors come before the inner ones.
TEST_F(JoinFlattening, SimpleJoinsBecomeFromItemsInTheirPlace) {
  struct Case {
    const char* sql;
    const char* rewritten;
  } cases[] = {
      {"SELECT * FROM a CROSS JOIN b", "SELECT * FROM a, b"},
      {"SELECT * FROM a JOIN b ON a.x = b.y AND a.z > 0", "SELECT * FROM a, b WHERE a.x = b.y AND a.z > 0"},
      {"SELECT * FROM c, a JOIN b ON a.x = b.y, d", "SELECT * FROM c, a, b, d WHERE a.x = b.y"},
      {"SELECT * FROM a JOIN b ON a.x = b.y WHERE a.q = 1 OR b.q = 2", "SELECT * FROM a, b WHERE a.q = 1 AND a.x = b.y OR b.q = 2 AND a.x = b.y"},
      {"SELECT * FROM a JOIN b ON a.x = b.y JOIN c ON c.k = b.k", "SELECT * FROM a, b, c WHERE c.k = b.k AND a.x = b.y"},
      {"SELECT * FROM a CROSS JOIN b CROSS JOIN c", "SELECT * FROM a, b, c"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.rewritten, Rewritten(c.sql)) << c.sql;
}

TEST_F(JoinFlattening, JoinsThatNeedTheirOwnRowsStay) {
  const char* stay[] = {
      "SELECT * FROM a LEFT JOIN b ON a.x = b.y",
      "SELECT * FROM a FULL JOIN b ON a.x = b.y",
      "SELECT * FROM a JOIN b ON a.x = b.y OR a.z = b.z",
      "SELECT * FROM a NATURAL JOIN b",
      "SELECT * FROM a JOIN b USING (x)",
      "SELECT * FROM a JOIN b",
      "SELECT * FROM (a JOIN b ON a.x = b.y) j",
      "SELECT * FROM a LEFT JOIN (b JOIN c ON b.k = c.k) ON a.x = b.y",
  };
  // The expected text is printed by the same parser without Reduce, so formatting differences
  // cannot fail the test.
  for (const char* sql : stay) EXPECT_EQ(Rewritten(sql, false), Rewritten(sql)) << sql;
}

}  // namespace
}  // namespace qr
