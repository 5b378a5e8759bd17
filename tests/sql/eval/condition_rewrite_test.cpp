// Condition rewrites through SqlRowEvaluator::Reduce: the rewritten text of
// each rule, the cases that must stay as written, the batch's verbose plan
// log, and random conditions whose truth must survive every rewrite.
#include "foundation/qrsdTypes.h"
#include "foundation/variant.h"
#include "sql/eval/qrsqlEngine.h"
#include "sql/tree/qrSqlCondExp.h"
#include "sql/tree/qrsqlTableExp.h"
#include "sql/tree/statement_blocks.h"
#include "startup/engine_startup.h"
#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace qr {
namespace {

using FT = TqrFieldType;

std::string Narrow(const std::u16string& w) {
  std::string s;
  for (char16_t c : w) s.push_back(char(c & 0xFF));
  return s;
}

std::vector<SqlRowField> ThreeColumns() {
  return {SqlRowField{"a", FT::qrtInt32, 0, 0, 0}, SqlRowField{"b", FT::qrtInt32, 0, 0, 0},
          SqlRowField{"c", FT::qrtInt32, 0, 0, 0}};
}

class ConditionRewrites : public ::testing::Test {
 protected:
  EngineStartup startup{Subsystem::Sql};

  static std::string Reduced(const std::string& text) {
    try {
      SqlRowEvaluator e(std::string_view(text), ThreeColumns());
      e.Reduce();
      return Narrow(e.ConditionText());
    } catch (const std::exception& ex) {
      return std::string("error: ") + ex.what();
    }
  }
};

TEST_F(ConditionRewrites, EachRuleRewritesAsExpected) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      // NOT over comparisons, with the corrected inverse table.
      {"NOT (NOT a = 1)", "a = 1"},
      {"NOT a = 1", "a <> 1"},
      {"NOT a > 5", "a <= 5"},
      {"NOT a <= 5", "a > 5"},
      {"NOT a >= 5", "a < 5"},
      // BETWEEN over literal bounds splits; NOT BETWEEN stays.
      {"a BETWEEN 1 AND 5", "a >= 1 AND a <= 5"},
      {"NOT (a NOT BETWEEN 1 AND 5)", "a >= 1 AND a <= 5"},
      {"a NOT BETWEEN 1 AND 5", "a NOT BETWEEN  1 AND  5"},
      // Implied conditions through qualified columns.
      {"t.a = t.b AND t.b = 5", "t.a = t.b AND t.b = 5 AND t.a = 5"},
      {"t.a = t.b AND 5 >= t.b", "t.a = t.b AND 5 >= t.b AND t.a <= 5"},
      {"t.a = t.b AND t.b = 5 AND t.a = 5", "t.a = t.b AND t.b = 5 AND t.a = 5"},
      {"t.a = t.b AND t.b = t.c", "t.a = t.b AND t.b = t.c AND t.a = t.c AND t.c = t.a"},
      // UPPER(x) LIKE over an upper-case pattern.
      {"UPPER(a) LIKE 'AB%'", "a LIKE 'AB%' IGNORE CASE"},
      {"UPPER(a) NOT LIKE 'A!_%' ESCAPE '!'", "a NOT LIKE 'A!_%' ESCAPE'!' IGNORE CASE"},
      // Distribution, duplicates, absorption, unwrapping.
      {"(a = 1 OR a = 2) AND b = 3", "a = 1 AND b = 3 OR a = 2 AND b = 3"},
      {"a = 1 OR (a = 1 AND b = 2)", "a = 1"},
      {"a = 1 OR a = 1", "a = 1"},
      {"a = 1 AND a = 1", "a = 1"},
      {"((a = 1 AND (b = 1)))", "a = 1 AND b = 1"},
      {"NOT (a = 1 AND b = 2)", "NOT ( a = 1 AND b = 2)"},
  };
  for (const Case& c : cases) EXPECT_EQ(Reduced(c.text), c.want) << c.text;
}

// The reduced LIKE evaluates as UPPER(s) LIKE 'AB%' would.
TEST_F(ConditionRewrites, UpperLikeBecomesIgnoreCase) {
  std::vector<SqlRowField> text = {SqlRowField{"s", FT::qrtWideString, 10, 0, 0}};
  SqlRowEvaluator e(std::string_view("UPPER(s) LIKE 'AB%'"), text);
  EXPECT_TRUE(e.Reduce());
  EXPECT_EQ(e.Evaluate({Variant(u"abc")}), qrSqlTrue);
  EXPECT_EQ(e.Evaluate({Variant(u"xab")}), qrSqlFalse);
  EXPECT_EQ(e.Evaluate({Variant::Null()}), qrSqlUnknown);
}

// Where the original rules would change a row's truth, nothing is rewritten.
TEST_F(ConditionRewrites, UnsoundRewritesAreNotMade) {
  struct Case {
    const char* text;
    const char* want;
    const char* why;
  } cases[] = {
      // a = 5, b Null, c = 9: BETWEEN is Unknown, the split halves False.
      {"a BETWEEN b AND c", "a BETWEEN  b AND  c", "a nullable bound is not split"},
      {"a BETWEEN NULL AND 5", "a BETWEEN NULL AND  5", "a Null bound is not split"},
      // Copying a column or a routine call would read or run it again.
      {"t.a = t.b AND t.b = c", "t.a = t.b AND t.b = c", "a column value is not copied"},
      {"t.a = t.b AND t.b = f(1)", nullptr, "a routine is not copied"},
      // IGNORE CASE upper-cases the pattern too: UPPER(a) LIKE 'ab%' is
      // never True, a LIKE 'ab%' IGNORE CASE would be for 'AB'.
      {"UPPER(a) LIKE 'ab%'", "UPPER(a) LIKE 'ab%'", "a pattern with lower case stays"},
      {"UPPER(a) LIKE b", "UPPER(a) LIKE  b", "a pattern that is no literal stays"},
      {"UPPER(a) LIKE 'A%' ESCAPE 'e'", "UPPER(a) LIKE 'A%' ESCAPE'e'", "a lower-case escape stays"},
      {"x.UPPER(a) LIKE 'A%'", "UPPER(a) LIKE 'A%'", "a qualified routine stays"},
      // Inside a sub-query's parenthesis nothing is distributed.
      {"(a IN (SELECT b FROM t) OR a = 2) AND b = 3", "( a IN (SELECT  b FROM t) OR a = 2) AND b = 3",
       "a sub-query is not distributed"},
  };
  for (const Case& c : cases) {
    std::string got = Reduced(c.text);
    if (c.want)
      EXPECT_EQ(got, c.want) << c.why;
    else
      EXPECT_EQ(got.find("t.a ="), got.rfind("t.a =")) << c.why << ": " << got;
  }
  // More than 30 terms are left as they are (duplicates included).
  std::string many = "a = 1";
  for (int i = 0; i < 30; ++i) many += " OR a = 1";
  EXPECT_EQ(Reduced(many), many);
  std::string thirty = "a = 1";
  for (int i = 0; i < 29; ++i) thirty += " OR a = 1";
  EXPECT_EQ(Reduced(thirty), "a = 1");
}

// The verbose plan log of a batch's Reduce, line by line.
TEST_F(ConditionRewrites, VerbosePlanLogShowsEachStep) {
  SqlRowEvaluator e(std::string_view("NOT a > 1 AND a BETWEEN 1 AND 5"), ThreeColumns());
  e.Batch()->SetVerbose(true);
  size_t before = e.Batch()->PlanLog()->size();
  EXPECT_TRUE(e.Reduce());
  std::vector<std::string> lines(e.Batch()->PlanLog()->begin() + long(before), e.Batch()->PlanLog()->end());
  std::vector<std::string> want = {
      " ",
      " ",
      "Simplifying: SELECT * FROM x WHERE NOT a > 1 AND a BETWEEN  1 AND  5;",
      "Simplification Loop 1",
      "New form:SELECT * FROM x WHERE a <= 1 AND a BETWEEN  1 AND  5;",
      " ",
      "Simplification Loop 2",
      "New form:SELECT * FROM x WHERE a <= 1 AND a >= 1 AND a <= 5;",
      " ",
      " ",
  };
  EXPECT_EQ(lines, want);

  SqlRowEvaluator same(std::string_view("a = 1"), ThreeColumns());
  same.Batch()->SetVerbose(true);
  before = same.Batch()->PlanLog()->size();
  EXPECT_FALSE(same.Reduce());
  lines.assign(same.Batch()->PlanLog()->begin() + long(before), same.Batch()->PlanLog()->end());
  EXPECT_EQ(lines, (std::vector<std::string>{" ", " ", "Simplifying: SELECT * FROM x WHERE a = 1;", "  no change", " ",
                                             " "}));
}

std::string RowText(const SqlRowValues& row) {
  std::string s;
  for (const Variant& v : row) s += (s.empty() ? "" : ",") + (v.IsNull() ? std::string("NULL") : std::to_string(v.AsInt64()));
  return s;
}

// Random conditions over three nullable columns, evaluated on all 27 rows of
// {Null, 1, 2}^3 before and after Reduce: the truth never changes, Unknown
// included.  Qualified columns bring implied comparisons into play.
TEST_F(ConditionRewrites, RewritesKeepTheTruthOfEveryRow) {
  std::mt19937 rng(107);
  bool qualified = false;
  const char* plain[] = {"a", "b", "c"};
  const char* dotted[] = {"x.a", "x.b", "x.c"};
  const char* const* columns = plain;
  const char* ops[] = {"=", "<>", "<", "<=", ">", ">="};
  // Nulls come from the columns (a literal NULL cannot be compared).
  const char* values[] = {"1", "2"};
  auto column = [&] { return std::string(columns[rng() % 3]); };
  auto operand = [&] { return rng() % 3 ? std::string(values[rng() % 2]) : column(); };
  std::function<std::string(int)> condition;
  auto predicate = [&](int depth) -> std::string {
    switch (rng() % (depth > 0 ? 7 : 6)) {
      case 0: return column() + " " + ops[rng() % 6] + " " + operand();
      case 1: return operand() + " " + ops[rng() % 6] + " " + column();
      case 2: return column() + (rng() % 2 ? " NOT" : "") + " BETWEEN " + operand() + " AND " + operand();
      case 3: return column() + (rng() % 2 ? " NOT" : "") + " IN (" + operand() + ", " + operand() + ")";
      case 4: return column() + (rng() % 2 ? " IS NOT NULL" : " IS NULL");
      case 5: return "NOT " + column() + " " + ops[rng() % 6] + " " + operand();
      default: return std::string(rng() % 2 ? "NOT " : "") + "(" + condition(depth - 1) + ")";
    }
  };
  condition = [&](int depth) {
    std::string text;
    int terms = 1 + int(rng() % 3);
    for (int t = 0; t < terms; ++t) {
      if (t) text += " OR ";
      int factors = 1 + int(rng() % 3);
      for (int f = 0; f < factors; ++f) text += (f ? " AND " : "") + predicate(depth);
    }
    return text;
  };
  std::vector<SqlRowValues> rows;
  const Variant domain[] = {Variant::Null(), Variant(int32_t(1)), Variant(int32_t(2))};
  for (const Variant& x : domain)
    for (const Variant& y : domain)
      for (const Variant& z : domain) rows.push_back({x, y, z});
  int rewritten = 0;
  for (int i = 0; i < 800; ++i) {
    qualified = i % 2 == 1;
    columns = qualified ? dotted : plain;
    std::string text = condition(2);
    SqlRowEvaluator before(std::string_view(text), ThreeColumns());
    SqlRowEvaluator after(std::string_view(text), ThreeColumns());
    if (after.Reduce()) ++rewritten;
    for (const SqlRowValues& row : rows) {
      uint8_t was = before.Evaluate(row), is = after.Evaluate(row);
      ASSERT_EQ(was, is) << text << "\n  became " << Narrow(after.ConditionText()) << "\n  row " << RowText(row);
    }
  }
  EXPECT_GT(rewritten, 400);  // the generator does reach the rewrites
}

// Deeply parenthesised conditions: every level of parentheses is walked
// once per step, not once per path down to it, so they reduce at once, and
// still keep every row's truth.
TEST_F(ConditionRewrites, DeepParenthesesReduceAndKeepTheirTruth) {
  const char* levels[] = {"(b = 1 OR c = 2 AND (%s))", "(NOT (a = 2 OR (%s)) OR c IS NULL)", "(a <> 1 AND (%s) OR b = 2)"};
  std::string text = "a = 1";
  for (int depth = 0; depth < 27; ++depth) {
    std::string level = levels[depth % 3];
    text = level.replace(level.find("%s"), 2, text);
  }
  std::vector<SqlRowValues> rows;
  const Variant domain[] = {Variant::Null(), Variant(int32_t(1)), Variant(int32_t(2))};
  for (const Variant& x : domain)
    for (const Variant& y : domain)
      for (const Variant& z : domain) rows.push_back({x, y, z});
  SqlRowEvaluator before(std::string_view(text), ThreeColumns());
  SqlRowEvaluator after(std::string_view(text), ThreeColumns());
  EXPECT_TRUE(after.Reduce());
  EXPECT_NE(Narrow(after.ConditionText()), Narrow(before.ConditionText()));
  for (const SqlRowValues& row : rows)
    ASSERT_EQ(before.Evaluate(row), after.Evaluate(row))
        << text << "\n  became " << Narrow(after.ConditionText()) << "\n  row " << RowText(row);
}

// Each level spreads its own ORs over copies of the level inside, which
// never fit one spread: the condition multiplies at every level, in steps
// each within the caps.  Past the rewrite's budget the condition is kept as
// written; a shallower one of the same form is still rewritten.
TEST_F(ConditionRewrites, ARewritePastItsBudgetKeepsTheConditionAsWritten) {
  auto nested = [](int depth) {
    std::string text = "a IN (7, 8)";
    for (int k = 1; k <= depth; ++k) {
      const std::string n = std::to_string(k);
      text = "(a = " + n + " OR b = " + n + ") AND (a = 1" + n + " OR c = " + n + ") AND (b = 2" + n + " OR c = 1" + n +
             ") AND (a = 3" + n + " OR b = 3" + n + ") AND (a = 4" + n + " OR c = 4" + n + ") AND (" + text +
             " OR c = 5" + n + ")";
    }
    return text;
  };
  for (int depth : {1, 4}) {
    const std::string text = nested(depth);
    SqlRowEvaluator written(std::string_view(text), ThreeColumns());
    SqlRowEvaluator after(std::string_view(text), ThreeColumns());
    after.Reduce();
    const bool same = Narrow(after.ConditionText()) == Narrow(written.ConditionText());
    EXPECT_EQ(same, depth > 1) << "depth " << depth << ": " << Narrow(after.ConditionText()).substr(0, 300);
  }
}

// The bounds on what one spread of AND over OR may build: a sub-query
// beside the OR is never copied into each new term (each copy would be a
// query of its own), and a spread that would take the condition past its 30
// terms is not made.  Either way the truth of every row stays.
TEST_F(ConditionRewrites, ASpreadCopiesNoSubqueryAndStaysWithinTheTermCap) {
  std::string forty = "(a = 0";
  for (int k = 1; k < 40; ++k) forty += " OR a = " + std::to_string(k);
  forty += ") AND b = 5";
  struct Case {
    std::string text;
    size_t selects;  // sub-queries the rewritten text holds
  } cases[] = {
      {"(a = 1 OR b = 2) AND c IN (SELECT b FROM t)", 1},
      {"(a = 1 OR b = 2) AND (c = 3 OR c IN (SELECT b FROM t WHERE b > 1))", 1},
      {forty, 0},
      {forty + " AND (c = 1 OR c = 2)", 0},
  };
  for (const Case& c : cases) {
    SqlRowEvaluator e(std::string_view(c.text), ThreeColumns());
    e.Reduce();
    const std::string after = Narrow(e.ConditionText());
    size_t selects = 0;
    for (size_t at = after.find("SELECT"); at != std::string::npos; at = after.find("SELECT", at + 1)) ++selects;
    EXPECT_EQ(selects, c.selects) << c.text << "\n  became " << after;
    EXPECT_LE(e.Select()->WhereCondition->GetTermCount(), 30) << c.text << "\n  became " << after.substr(0, 300);
    if (c.selects) continue;
    SqlRowEvaluator before(std::string_view(c.text), ThreeColumns());
    for (int32_t a : {0, 39, 40})
      for (int32_t b : {4, 5})
        for (int32_t cc : {1, 3}) {
          const SqlRowValues row{Variant(a), Variant(b), Variant(cc)};
          ASSERT_EQ(before.Evaluate(row), e.Evaluate(row)) << c.text << "\n  row " << RowText(row);
        }
  }
}

// A statement asks its condition again after every change elsewhere in it
// (a sub-query's own rewrite); those checks count against the budget, and
// when they use it up the condition keeps the form its rewrite ended with.
TEST_F(ConditionRewrites, ChecksAfterTheRewriteEndedKeepItsResult) {
  SqlRowEvaluator e(std::string_view("NOT a = 1 AND (b = 2 OR c = 3)"), ThreeColumns());
  e.Reduce();
  const std::string normal = Narrow(e.ConditionText());
  ASSERT_EQ(normal, "b = 2 AND a <> 1 OR c = 3 AND a <> 1");
  TqrSqlCondExp* where = e.Select()->WhereCondition.get();
  // Far more checks than the budget pays for at this size.
  for (int k = 0; k < 100000; ++k) ASSERT_FALSE(where->Normalize()) << "check " << k;
  EXPECT_EQ(Narrow(e.ConditionText()), normal);
}

// A WHERE of 86 comparisons, ANDed groups of ORs of ANDs, three of them IN
// over a sub-query (which no rewrite spreads): the rewrite ends within a
// bounded number of steps and never produces more OR terms than its cap.
// The same shape with value lists in place of the sub-queries keeps the
// truth of every row.
TEST_F(ConditionRewrites, AnEightySixTermConditionRewritesInBoundedSteps) {
  auto shape = [](bool subqueries) {
    // No two comparisons contradict or absorb each other, so nothing
    // shrinks what the spreads of AND over OR multiply.
    const char* columns[] = {"a", "b", "c"};
    int n = 0;
    auto comparison = [&] {
      const std::string column = columns[n % 3];
      const int at = n++;
      if (at == 19 || at == 49 || at == 79)
        return column + (subqueries ? " IN (SELECT b FROM t WHERE c > 1)" : " IN (0, 2)");
      return column + (at % 2 ? " <> " : " < ") + std::to_string(at + 3);
    };
    std::string text;
    while (n < 86) {
      if (!text.empty()) text += " AND ";
      if (86 - n < 6) {
        text += comparison();
        continue;
      }
      // One by one: the order in which operands are evaluated is not fixed.
      const std::string a = comparison(), b = comparison(), c = comparison(), d = comparison(), e = comparison(),
                        f = comparison();
      text += "((" + a + " AND (" + b + " OR " + c + ") AND " + d + ") OR (" + e + " AND " + f + "))";
    }
    return text;
  };
  const std::string text = shape(true);
  size_t subqueries = 0;
  for (size_t at = text.find("SELECT"); at != std::string::npos; at = text.find("SELECT", at + 1)) ++subqueries;
  ASSERT_EQ(subqueries, 3u);
  SqlRowEvaluator e(std::string_view(text), ThreeColumns());
  e.Batch()->SetVerbose(true);
  e.Reduce();
  int64_t loops = 0;
  for (const std::string& line : *e.Batch()->PlanLog())
    if (line.rfind("Simplification Loop", 0) == 0) ++loops;
  TqrSqlCondExp* reduced = e.Select()->WhereCondition.get();
  ASSERT_NE(reduced, nullptr);
  EXPECT_LE(reduced->GetTermCount(), 31) << Narrow(e.ConditionText()).substr(0, 300);
  EXPECT_LE(loops, 200);

  const std::string lists = shape(false);
  std::vector<SqlRowValues> rows;
  const Variant domain[] = {Variant::Null(), Variant(int32_t(0)), Variant(int32_t(1)), Variant(int32_t(2))};
  for (const Variant& x : domain)
    for (const Variant& y : domain)
      for (const Variant& z : domain) rows.push_back({x, y, z});
  SqlRowEvaluator before(std::string_view(lists), ThreeColumns());
  SqlRowEvaluator after(std::string_view(lists), ThreeColumns());
  after.Reduce();
  for (const SqlRowValues& row : rows)
    ASSERT_EQ(before.Evaluate(row), after.Evaluate(row)) << "row " << RowText(row);
}

// The rewrites move the parts they keep: every node of the rewritten tree
// hangs under a parent that is itself in the tree (a part moved without
// being adopted would still name its freed parenthesis), and the text and
// truth are those of the copying rewrites.
TEST_F(ConditionRewrites, MovedPartsHangUnderTheirNewParents) {
  const char* texts[] = {
      "NOT (NOT (a = 1))",
      "a BETWEEN 1 AND 3 AND b = 2",
      "(a = 1 AND (b = 2 AND c = 3)) OR c = 4",
      "((a = 1 OR b = 2)) AND c = 3",
      "(a = 1 OR b = 2) AND (b = 3 OR c = 4) AND a < 9",
      "((((a = 1)))) OR (((b = 2 AND (c = 3 OR a = 4))))",
  };
  for (const char* text : texts) {
    SqlRowEvaluator e(std::string_view(text), ThreeColumns());
    e.Reduce();
    TqrSqlCondExp* where = e.Select()->WhereCondition.get();
    ASSERT_NE(where, nullptr) << text;
    struct Walk {
      static void Visit(void* all, TqrSqlNode* n, void*) { static_cast<std::vector<TqrSqlNode*>*>(all)->push_back(n); }
    };
    std::vector<TqrSqlNode*> all;
    where->Iterate(&Walk::Visit, &all, nullptr, true);
    for (size_t i = 1; i < all.size(); ++i)
      EXPECT_NE(std::find(all.begin(), all.end(), all[i]->Parent()), all.end())
          << text << ": " << Narrow(all[i]->ToString()) << " hangs outside the tree";
  }
}

// A pruned walk leaves out what lies below a node its visit declines, and
// the mark it leaves reaches no later walk.
TEST_F(ConditionRewrites, PrunedWalksStopWhereAsked) {
  SqlRowEvaluator e(std::string_view("a = 1 OR (b = 2 AND (c = 3 OR a = 4))"), ThreeColumns());
  TqrSqlCondExp* where = e.Select()->WhereCondition.get();
  struct Count {
    TqrSqlCondExp* Top;
    int Nodes = 0;
    int Conditions = 0;
    static bool StopAtInner(void* self, TqrSqlNode* n) {
      auto* c = static_cast<Count*>(self);
      ++c->Nodes;
      if (!n->Is<TqrSqlCondExp>() || n == c->Top) return true;
      ++c->Conditions;
      return false;
    }
    static bool All(void* self, TqrSqlNode* n) {
      auto* c = static_cast<Count*>(self);
      ++c->Nodes;
      if (n->Is<TqrSqlCondExp>() && n != c->Top) ++c->Conditions;
      return true;
    }
  };
  Count pruned{where}, full{where}, again{where};
  qrSqlIteratePruned(where, &Count::StopAtInner, &pruned, false);
  qrSqlIteratePruned(where, &Count::All, &full, false);
  EXPECT_EQ(pruned.Conditions, 1);
  EXPECT_EQ(full.Conditions, 2);
  EXPECT_LT(pruned.Nodes, full.Nodes);
  // Declining the top: nothing below it.
  Count top{nullptr};
  qrSqlIteratePruned(where, &Count::StopAtInner, &top, false);
  EXPECT_EQ(top.Nodes, 1);
  qrSqlIteratePruned(where, &Count::All, &again, false);
  EXPECT_EQ(again.Nodes, full.Nodes);
  EXPECT_EQ(qrSqlIterateSkip, nullptr);
}

// An implied comparison adds nothing to the truth of its term: where the
// column it goes through is Null the term stays Unknown (a NOT over it
// would otherwise turn a rejected row into an accepted one).
TEST_F(ConditionRewrites, ImpliedComparisonsKeepUnknownExactly) {
  const Variant N = Variant::Null();
  auto I = [](int32_t v) { return Variant(v); };
  struct Case {
    const char* text;
    SqlRowValues row;
    uint8_t want;
  } cases[] = {
      {"x.a = x.b AND x.b = 1", {I(2), N, N}, qrSqlUnknown},
      {"x.a = x.b AND x.b = 1", {I(1), N, N}, qrSqlUnknown},
      {"x.a = x.b AND x.b = 1", {I(2), I(2), N}, qrSqlFalse},
      {"x.a = x.b AND x.b = 1", {I(1), I(1), N}, qrSqlTrue},
      {"NOT (x.a = x.b AND x.b = 1)", {I(2), N, N}, qrSqlUnknown},
      {"NOT (x.a = x.b AND x.b = 1)", {I(2), I(2), N}, qrSqlTrue},
      {"x.a = x.b AND 1 >= x.b", {I(2), N, N}, qrSqlUnknown},
      {"x.a = x.b AND x.b < x.c AND x.c = 1", {I(5), N, I(1)}, qrSqlUnknown},
      {"x.a = x.b AND x.b = x.c AND x.c = 1", {I(2), N, N}, qrSqlUnknown},
      {"x.a = x.b AND x.b = x.c AND x.c = 1", {I(2), I(2), N}, qrSqlUnknown},
      {"x.a = x.b AND x.b = x.c AND x.c = 1", {I(2), I(2), I(2)}, qrSqlFalse},
      {"x.a = x.b AND x.b = x.c AND x.c = 1", {I(1), I(1), I(1)}, qrSqlTrue},
      {"x.a = x.b AND x.b = x.c", {I(1), N, I(2)}, qrSqlUnknown},
      {"NOT (x.a = x.b AND x.b = x.c)", {I(1), N, I(2)}, qrSqlUnknown},
      {"(x.a = x.b OR x.c = 2) AND x.b = 1", {I(2), N, I(1)}, qrSqlUnknown},
      {"x.a = x.b AND x.b = 1 OR x.c = 2", {I(2), N, I(1)}, qrSqlUnknown},
      {"x.a = x.b AND x.b = 1 AND x.a = 1", {I(2), N, N}, qrSqlFalse},
  };
  for (const Case& c : cases) {
    SqlRowEvaluator before(std::string_view(c.text), ThreeColumns());
    SqlRowEvaluator after(std::string_view(c.text), ThreeColumns());
    after.Reduce();
    EXPECT_EQ(before.Evaluate(c.row), c.want) << c.text << " row " << RowText(c.row);
    EXPECT_EQ(after.Evaluate(c.row), c.want)
        << c.text << " became " << Narrow(after.ConditionText()) << " row " << RowText(c.row);
  }
}

}  // namespace
}  // namespace qr
