// Constant folding: a condition whose parts need no row is computed once
// and kept, and folding never changes an answer.  Each random condition is
// evaluated twice: as written (its literals fold) and with every literal
// turned into a "?" of the same value (parameters never fold), on every row
// of two nullable columns; the three-valued answers must agree, and no node
// that reads a column or a parameter may hold a kept value.
#include "foundation/qrsdTypes.h"
#include "foundation/variant.h"
#include "sql/eval/qrsqlEngine.h"
#include "sql/tree/qrSqlCondExp.h"
#include "sql/tree/qrSqlCondExpPredicates.h"
#include "sql/tree/qrsqlTableExp.h"
#include "startup/engine_startup.h"
#include <cstdint>
#include <random>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace qr {
namespace {

using FT = TqrFieldType;

std::vector<SqlRowField> TwoColumns() {
  return {SqlRowField{"a", FT::qrtInt32, 0, 0, 0}, SqlRowField{"b", FT::qrtInt32, 0, 0, 0}};
}

// A random condition written twice: with literals, and with "?" in their
// place (the values in params, in text order).
struct TwinText {
  std::string folded;
  std::string unfolded;
  std::vector<TqrSqlParamValue> params;

  void Both(const std::string& s) {
    folded += s;
    unfolded += s;
  }
  void Int(int value) {
    folded += std::to_string(value);
    unfolded += "?";
    TqrSqlParamValue p;
    p.Value = Variant(int32_t(value));
    p.DataType = FT::qrtInt32;
    p.Set = true;
    params.push_back(p);
  }
  void Truth(int which) {
    static const char* const words[] = {"TRUE", "FALSE", "UNKNOWN"};
    folded += words[which];
    unfolded += "?";
    TqrSqlParamValue p;
    p.Value = which == 2 ? Variant::Null() : Variant(which == 0);
    p.DataType = FT::qrtBoolean;
    p.Set = true;
    params.push_back(p);
  }
};

class ConditionGenerator {
 public:
  explicit ConditionGenerator(uint32_t seed) : rng_(seed) {}

  TwinText Condition() {
    TwinText t;
    Cond(t, 3);
    return t;
  }

 private:
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  // Integer values: literals, NULL (cast to an integer), columns,
  // and sums, differences and products of them.
  void Value(TwinText& t, int depth) {
    int k = Pick(depth > 0 ? 7 : 4);
    switch (k) {
      case 0: t.Int(Pick(5)); break;
      case 1:
        t.folded += "CAST(NULL AS INTEGER)";
        t.unfolded += "CAST(? AS INTEGER)";
        t.params.push_back(TqrSqlParamValue{Variant::Null(), FT::qrtInt32, 0, true});
        break;
      case 2: t.Both(Pick(2) ? "a" : "b"); break;
      case 3:
        t.Both("-");
        t.Int(Pick(4));
        break;
      default:
        t.Both("(");
        Value(t, depth - 1);
        t.Both(k == 4 ? " + " : k == 5 ? " - " : " * ");
        Value(t, depth - 1);
        t.Both(")");
        break;
    }
  }

  void Predicate(TwinText& t, int depth) {
    static const char* const ops[] = {" = ", " <> ", " < ", " <= ", " > ", " >= "};
    switch (Pick(5)) {
      case 0:
        Value(t, depth);
        t.Both(ops[Pick(6)]);
        Value(t, depth);
        break;
      case 1:
        Value(t, depth);
        t.Both(Pick(2) ? " BETWEEN " : " NOT BETWEEN ");
        Value(t, depth);
        t.Both(" AND ");
        Value(t, depth);
        break;
      case 2: {
        Value(t, depth);
        t.Both(Pick(2) ? " IN (" : " NOT IN (");
        int n = 1 + Pick(3);
        for (int i = 0; i < n; ++i) {
          if (i) t.Both(", ");
          Value(t, 0);
        }
        t.Both(")");
        break;
      }
      case 3:
        Value(t, depth);
        t.Both(Pick(2) ? " IS NULL" : " IS NOT NULL");
        break;
      default: t.Truth(Pick(3)); break;
    }
  }

  void Cond(TwinText& t, int depth) {
    int terms = 1 + Pick(depth > 0 ? 3 : 1);
    for (int i = 0; i < terms; ++i) {
      if (i) t.Both(" OR ");
      int factors = 1 + Pick(3);
      for (int j = 0; j < factors; ++j) {
        if (j) t.Both(" AND ");
        if (Pick(3) == 0) t.Both("NOT ");
        if (depth > 0 && Pick(4) == 0) {
          t.Both("(");
          Cond(t, depth - 1);
          t.Both(")");
        } else {
          Predicate(t, 1);
        }
      }
    }
  }

  std::mt19937 rng_;
};

// True when the subtree reads something that may differ between rows or
// executions.
bool ReadsRowOrParameter(TqrSqlNode* node) {
  bool reads = false;
  node->Iterate(
      [](void* user, TqrSqlNode* n, void*) {
        if (n->Is<TqrSqlFieldRef>() || n->Is<TqrSqlFacParm>() || n->Is<TqrSqlFacColumn>())
          *static_cast<bool*>(user) = true;
      },
      &reads, nullptr, false);
  return reads;
}

// Every node holding a kept value reads neither a row nor a parameter.
void ExpectNothingVariableFolded(TqrSqlCondExp* cond, const std::string& text) {
  std::vector<TqrSqlExprNode*> folded;
  cond->Iterate(
      [](void* user, TqrSqlNode* n, void*) {
        if (!n->Is<TqrSqlExprNode>()) return;
        auto* e = static_cast<TqrSqlExprNode*>(n);
        if (e->ConstantChecked && e->ConstantFlag) static_cast<std::vector<TqrSqlExprNode*>*>(user)->push_back(e);
      },
      &folded, nullptr, false);
  for (TqrSqlExprNode* e : folded)
    EXPECT_FALSE(ReadsRowOrParameter(e)) << text << ": " << e->ClassName() << " folded";
}

std::string Answer(SqlRowEvaluator& e, const SqlRowValues& row) {
  try {
    uint8_t t = e.Evaluate(row);
    return t == qrSqlTrue ? "T" : t == qrSqlFalse ? "F" : "U";
  } catch (const std::exception& ex) {
    return std::string("error: ") + ex.what();
  }
}

class ConstantFolding : public ::testing::Test {
 protected:
  EngineStartup startup{Subsystem::Sql};
};

TEST_F(ConstantFolding, FoldedAndUnfoldedConditionsAgree) {
  const Variant values[] = {Variant::Null(), Variant(int32_t(-1)), Variant(int32_t(0)), Variant(int32_t(2))};
  ConditionGenerator gen(20261213);
  // Errors agree too, but a generator that mostly fails would prove nothing.
  int answered = 0, asked = 0;
  for (int round = 0; round < 400; ++round) {
    TwinText t = gen.Condition();
    SqlRowEvaluator folded(t.folded, TwoColumns());
    SqlRowEvaluator unfolded(t.unfolded, TwoColumns());
    unfolded.SetParams(t.params);
    for (const Variant& a : values)
      for (const Variant& b : values) {
        SqlRowValues row = {a, b};
        std::string want = Answer(unfolded, row);
        ASSERT_EQ(Answer(folded, row), want) << t.folded;
        ++asked;
        if (want.rfind("error: ", 0) != 0) ++answered;
      }
    ExpectNothingVariableFolded(folded.Select()->WhereCondition.get(), t.folded);
    ExpectNothingVariableFolded(unfolded.Select()->WhereCondition.get(), t.unfolded);
  }
  EXPECT_GT(answered, asked * 9 / 10);
}

// A condition, a term, a factor, a comparison and an arithmetic expression
// without columns keep their answer after the first evaluation; a part that
// reads a column next to them does not.
TEST_F(ConstantFolding, ConstantPartsAreKept) {
  SqlRowEvaluator e("(1 + 2 * 3 = 7 AND NOT CAST(NULL AS INTEGER) > 0) OR a = 1", TwoColumns());
  EXPECT_EQ(e.Evaluate({Variant(int32_t(5)), Variant::Null()}), qrSqlUnknown);
  TqrSqlCondExp* cond = e.Select()->WhereCondition.get();
  ASSERT_EQ(cond->GetTermCount(), 2);
  TqrSqlCondTerm* constant = cond->GetTerm(0);
  ASSERT_EQ(constant->GetFactorCount(), 1);
  // The parenthesised AND is one factor holding a bare condition.
  EXPECT_TRUE(constant->ConstantChecked && constant->ConstantFlag);
  EXPECT_EQ(constant->ConstantTruth, qrSqlUnknown);
  EXPECT_TRUE(constant->ConstantValue.IsNull());
  TqrSqlCondTerm* column = cond->GetTerm(1);
  EXPECT_TRUE(column->ConstantChecked);
  EXPECT_FALSE(column->ConstantFlag);
  EXPECT_FALSE(cond->ConstantFlag);
  // The answers stay right row after row.
  EXPECT_EQ(e.Evaluate({Variant(int32_t(1)), Variant::Null()}), qrSqlTrue);
  EXPECT_EQ(e.Evaluate({Variant::Null(), Variant::Null()}), qrSqlUnknown);

  SqlRowEvaluator whole("2 * 3 - 1 = 5 AND 'x' || 'y' = 'xy'", TwoColumns());
  EXPECT_EQ(whole.Evaluate({Variant::Null(), Variant::Null()}), qrSqlTrue);
  TqrSqlCondExp* c = whole.Select()->WhereCondition.get();
  EXPECT_TRUE(c->ConstantChecked && c->ConstantFlag);
  EXPECT_EQ(c->ConstantTruth, qrSqlTrue);
  auto* eq = static_cast<TqrSqlCPSimple*>(c->GetTerm(0)->GetFactor(0)->Predicate.get());
  EXPECT_TRUE(eq->Left->ConstantFlag);
  EXPECT_EQ(eq->Left->ConstantValue.AsInt64(), 5);
}

// Folding is lazy: a constant part is computed when evaluation reaches
// it, so a failing constant that OR or AND never reaches fails nothing.
TEST_F(ConstantFolding, UnreachedConstantsDoNotFail) {
  SqlRowEvaluator e("a = 1 OR 1 / 0 = 1", TwoColumns());
  EXPECT_EQ(e.Evaluate({Variant(int32_t(1)), Variant::Null()}), qrSqlTrue);
  EXPECT_THROW(e.Evaluate({Variant(int32_t(2)), Variant::Null()}), std::exception);
  SqlRowEvaluator f("a = 1 AND 1 / 0 = 1", TwoColumns());
  EXPECT_EQ(f.Evaluate({Variant(int32_t(2)), Variant::Null()}), qrSqlFalse);
}

}  // namespace
}  // namespace qr
