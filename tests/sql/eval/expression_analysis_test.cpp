// The analysis questions of expression trees: table names, columns, the
// columns of one table by name, the table test through bound fields, and
// the sub-query mark the rewrites consult (LIKE's prefix fitness included).
#include "foundation/platform_stringlist.h"
#include "foundation/qrsdTypes.h"
#include "sql/eval/qrsqlEngine.h"
#include "sql/proxy/qrsqlProxies.h"
#include "sql/tree/qrSqlCondExp.h"
#include "sql/tree/qrSqlCondExpPredicates.h"
#include "sql/tree/qrsqlTableExp.h"
#include "startup/engine_startup.h"
#include "tests/sql/proxy/proxy_helpers.h"
#include <string>
#include <utility>
#include <vector>
#include <gtest/gtest.h>

namespace qr {
namespace {

// The WHERE condition of the wrapped statement, parsed and not bound.
TqrSqlCondExp* Condition(SqlRowEvaluator& e) { return e.Select()->WhereCondition.get(); }

std::string Joined(const TStringList& list) {
  std::string s;
  for (int32_t i = 0; i < list.Count(); ++i) s += (i ? "," : "") + list.Strings(i);
  return s;
}

class ExpressionAnalysis : public ::testing::Test {
 protected:
  EngineStartup startup{Subsystem::Sql};
};

// Each case asks about table "t": whether the name is referred to, whether
// column t.a is, and which of t's columns are read by name ("-" when the
// condition cannot tell because a column is unqualified or a function
// hides it).
TEST_F(ExpressionAnalysis, NamesAndColumnsOfATable) {
  struct Case {
    const char* text;
    bool tableName;
    bool columnA;
    const char* collected;
  } cases[] = {
      {"t.a = 1", true, true, "a"},
      {"T.A = 1", true, true, "A"},
      {"u.a = 1", false, false, ""},
      {"1 = 1 AND TRUE", false, false, ""},
      {"t.a + t.b * 2 > u.c", true, true, "a,b"},
      {"t.a BETWEEN u.c AND t.b", true, true, "a,b"},
      {"t.b IN (1, t.a, NULL)", true, true, "b,a"},
      {"t.b IS NOT NULL OR NOT t.c = 2", true, false, "b,c"},
      // The escape is read, but only the value's columns are handed out.
      {"u.s LIKE t.p ESCAPE t.a", true, true, ""},
      {"t.s LIKE u.p", true, false, "s"},
      // A function hides its columns from the list, not from the names.
      {"CHAR_LENGTH(t.a) > 2", true, true, "-"},
      {"CASE WHEN u.b > 1 THEN t.a END = 1", true, true, "-"},
      {"COALESCE(u.b, 0) = 1", false, false, "-"},
      // Unqualified: the column of the statement's FROM item x, not of t.
      {"a = 1", false, false, "-"},
      {"t.a = 1 OR b = 2", true, true, "-"},
      // A parenthesised condition answers through its terms.
      {"(t.a = 1 OR t.b = 2) AND u.c = 3", true, true, "a,b"},
  };
  for (const Case& c : cases) {
    SqlRowEvaluator e(c.text, {});
    TqrSqlCondExp* cond = Condition(e);
    EXPECT_EQ(cond->ReferencesTableName("t"), c.tableName) << c.text;
    EXPECT_EQ(cond->ReferencesColumn("t", "a"), c.columnA) << c.text;
    TStringList list;
    bool complete = cond->CollectFieldsOfTable("t", list);
    EXPECT_EQ(complete ? Joined(list) : std::string("-"), c.collected) << c.text;
  }
}

// An unqualified column belongs to the statement's FROM item: the filter
// wraps the condition in a SELECT from x, so a refers to x.a only.
TEST_F(ExpressionAnalysis, UnqualifiedColumnsBelongToTheFromItem) {
  SqlRowEvaluator e("a = 1 AND y.b = 2", {});
  TqrSqlCondExp* cond = Condition(e);
  EXPECT_TRUE(cond->ReferencesColumn("x", "a"));
  EXPECT_TRUE(cond->ReferencesColumn("X", "A"));
  EXPECT_FALSE(cond->ReferencesColumn("t", "a"));
  EXPECT_FALSE(cond->ReferencesColumn("x", "b"));
  EXPECT_TRUE(cond->ReferencesColumn("y", "b"));
  EXPECT_FALSE(cond->ReferencesTableName("x"));
}

// A sub-query predicate is marked so that no rewrite copies it; the
// comparison, BETWEEN and IS forms are not.
TEST_F(ExpressionAnalysis, SubqueryMarks) {
  struct Case {
    const char* text;
    bool marked;
  } cases[] = {
      {"a = 1", false},
      {"a BETWEEN 1 AND 2", false},
      {"a IS NULL", false},
      {"a IN (1, 2)", false},
      {"a IN (SELECT b FROM u)", true},
      {"a NOT IN (SELECT b FROM u)", true},
      {"EXISTS (SELECT * FROM u)", true},
      {"a = 1 OR NOT EXISTS (SELECT * FROM u)", true},
      {"a = 1 AND a IN (SELECT b FROM u)", true},
  };
  for (const Case& c : cases) {
    SqlRowEvaluator e(c.text, {});
    EXPECT_EQ(Condition(e)->HasSubquery(), c.marked) << c.text;
  }
}

// LIKE is fit as a prefix restriction only for a pattern computable ahead
// of the rows, without ESCAPE or "_", of two characters or more, whose
// first "%" comes after its first character.
TEST_F(ExpressionAnalysis, LikePrefixFitness) {
  struct Case {
    const char* text;
    bool unfit;
  } cases[] = {
      {"s LIKE 'ab%'", false},
      {"s LIKE 'a%'", false},
      {"s LIKE 'ab%c%'", false},
      {"s LIKE 'a' || 'b%'", false},
      {"s LIKE 'ab'", true},
      {"s LIKE '%ab'", true},
      {"s LIKE 'a_b%'", true},
      {"s LIKE '%'", true},
      {"s LIKE ''", true},
      {"s LIKE 'ab%' ESCAPE '!'", true},
      {"s LIKE ?", true},
      {"s LIKE s", true},
      {"s LIKE CAST(NULL AS VARCHAR(3))", true},
  };
  for (const Case& c : cases) {
    SqlRowEvaluator e(c.text, {});
    EXPECT_EQ(Condition(e)->HasSubquery(), c.unfit) << c.text;
  }
}

// The table test follows the fields the columns are bound to, so two
// tables of the same name shape stay apart; LIKE's escape is no column of
// the tested table, and CONTAINS reads an index, no row.
class ExpressionTableTest : public test::ProxyTest {};

TEST_F(ExpressionTableTest, BoundFieldsDecide) {
  Build("T", {"A:Int32", "S:WideString:5"});
  Build("U", {"A:Int32", "S:WideString:5"});
  qrOwned<TqrSqlTableProxy> t = Open("T");
  qrOwned<TqrSqlTableProxy> u = Open("U");
  qrOwned<TqrSqlTableProxy> t2 = Open("T");
  std::pair<TqrSqlTableProxy*, TqrSqlTableProxy*> tables{t.get(), u.get()};
  auto bindAll = [&](TqrSqlCondExp* cond) {
    cond->Iterate(
        [](void* user, TqrSqlNode* node, void*) {
          if (!node->Is<TqrSqlFieldRef>()) return;
          auto* ref = static_cast<TqrSqlFieldRef*>(node);
          auto* tables = static_cast<std::pair<TqrSqlTableProxy*, TqrSqlTableProxy*>*>(user);
          TqrSqlTableProxy* owner = qrSameText(ref->GetTableName(), "t") ? tables->first : tables->second;
          ref->Field = owner->FieldByName(ref->GetFieldName());
        },
        &tables, nullptr, false);
  };
  struct Case {
    const char* text;
    bool readsT;
    bool readsU;
  } cases[] = {
      {"t.a = 1", true, false},
      {"u.a + 1 = 2 OR 1 = 1", false, true},
      {"t.a = u.a", true, true},
      {"t.s LIKE 'x%' ESCAPE u.s", true, false},
      {"'x' LIKE u.s", false, true},
      {"CHAR_LENGTH(u.s) > t.a", true, true},
      {"CONTAINS(ix, 'word')", false, false},
  };
  for (const Case& c : cases) {
    SqlRowEvaluator e(c.text, {});
    TqrSqlCondExp* cond = Condition(e);
    bindAll(cond);
    EXPECT_EQ(cond->ReferencesTable(nullptr, t.get()), c.readsT) << c.text;
    EXPECT_EQ(cond->ReferencesTable(nullptr, u.get()), c.readsU) << c.text;
    // Another proxy of the same table is another table to the optimizer.
    EXPECT_FALSE(cond->ReferencesTable(nullptr, t2.get())) << c.text;
  }
  // Unbound columns refer to no table.
  SqlRowEvaluator unbound("t.a = 1", {});
  EXPECT_FALSE(Condition(unbound)->ReferencesTable(nullptr, t.get()));
}

}  // namespace
}  // namespace qr
