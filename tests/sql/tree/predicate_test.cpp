// Predicate nodes and the condition tree over them: golden texts (which the
// scanner reads back) and stream bytes, copies, single-field changes, the
// operator tables, and operands taken over by their predicate.
#include "sql/tree/qrSqlCondExp.h"
#include "sql/tree/qrSqlCondExpPredicates.h"
#include "sql/tree/statement_blocks.h"
#include "tests/sql/tree/expr_helpers.h"
#include "tests/sql/tree/tree_helpers.h"
#include <string>
#include <gtest/gtest.h>

namespace qr {
namespace {

using namespace test;

// A statement standing in for a query.
TqrSqlRootNode* Query(TqrSqlNode* parent, int32_t mode = 1) {
  // In mode 1 this writes SET PASSWORDS ADD 'p', the text that the expected strings show wherever
  // a query belongs. It lets predicates with a subquery be tested without building a SELECT.
  auto* q = TqrSqlSetPasswords::Create(parent);
  q->SetMode(mode);
  q->AddPassword("p");
  return q;
}

using SqlPredicates = SqlExpressionTest;

TEST_F(SqlPredicates, OperatorTables) {
  // The index is the operator number used in the tree, so the order of this table matters: 2 to 5
  // are <=, <, > and >=, and the arithmetic below relies on it.
  const char* texts[] = {"", "=", "<=", "<", ">", ">=", "<>", "%", "%%", "IN", "NOTIN"};
  for (uint8_t op = 0; op <= 10; ++op) {
    EXPECT_STREQ(qrSqlCompareOpText(op), texts[op]);
    EXPECT_EQ(qrSqlNegatedCompareOp(qrSqlNegatedCompareOp(op)), op) << int(op);
    if (op >= 2 && op <= 5) {
      // Negation moves an ordering operator by two places: <= (2) becomes > (4), and < (3) becomes
      // >= (5), and back again.
      EXPECT_EQ(qrSqlNegatedCompareOp(op), op < 4 ? op + 2 : op - 2) << "NOT (a op b)";
      uint8_t m = 0;
      qrSqlMirroredCompareOp(op, m);
      // Swapping the operands pairs numbers that add up to 7: <= (2) with >= (5), and < (3) with >
      // (4).
      EXPECT_EQ(m, 7 - op) << "b op' a";
    }
    // Only operators 0 to 6 have a mirrored form; for 7 to 10 the function reports false. For
    // those that have one, mirroring twice must lead back to the start.
    uint8_t m = 99;
    EXPECT_EQ(qrSqlMirroredCompareOp(op, m), op <= 6) << int(op);
    if (op <= 6) {
      uint8_t back = 99;
      qrSqlMirroredCompareOp(m, back);
      EXPECT_EQ(back, op);
    }
  }
  EXPECT_STREQ(qrSqlCompareOpText(11), "");
}

TEST_F(SqlPredicates, ComparisonAndConditionTree) {
  // Builds three conditions in two terms: terms are joined by OR and the factors within a term by
  // AND.
  auto cond = Make<TqrSqlCondExp>();
  auto* term = cond->AddTerm(TqrSqlCondTerm::Create(cond.get()));
  auto* f1 = term->AddFactor(TqrSqlCondFactor::Create(term));
  auto* eq = TqrSqlCPSimple::Create(f1);
  // The operand is built under the factor, then taken over.
  eq->SetLeft(ColExpr("t", "a", f1));
  eq->Operator = qrCmpGreaterOrEqual;
  eq->SetRight(IntExpr(5, f1));
  f1->SetPredicate(eq);
  // The left operand was created with the factor as its parent. SetLeft must repoint it to the
  // predicate, or the tree would have a child whose parent link skips a level.
  EXPECT_EQ(eq->Left->Parent(), eq);
  EXPECT_EQ(eq->Parent(), f1);
  auto* f2 = term->AddFactor(TqrSqlCondFactor::Create(term));
  f2->Negated = true;
  auto* any = f2->SetPredicate(TqrSqlCPSimple::Create(f2));
  any->SetLeft(ColExpr("", "b", any));
  any->Operator = qrCmpNotEqual;
  // A quantified comparison has its query in AllOrAny and leaves Right empty, which is why Right
  // is named in the check of this predicate below.
  any->SetAllOrAny(TqrSqlAllOrAnyClause::Create(any))->SetQuery(Query(any->AllOrAny.get()));
  auto* term2 = cond->AddTerm(TqrSqlCondTerm::Create(cond.get()));
  // A predicate with neither operator nor right side is a bare condition and writes just its left
  // operand.
  auto* bare = term2->AddFactor(TqrSqlCondFactor::Create(term2))->SetPredicate(TqrSqlCPSimple::Create(nullptr));
  bare->SetLeft(ColExpr("", "flag", bare));

  ExpectText(*cond, " t.a >= 5 AND NOT b <> ANY (SET PASSWORDS ADD 'p') OR flag");
  CheckCopiesAndFields(*cond);
  CheckCopiesAndFields(*term);
  CheckCopiesAndFields(*f2);
  CheckCopiesAndFields(*eq, {"AllOrAny"});
  CheckCopiesAndFields(*any, {"Right"});
  CheckCopiesAndFields(*any->AllOrAny);

  // The leading i32 of 0 is the factor's missing NOT. Within the comparison, 5 is the operator >=,
  // the 1 announces the right operand and the final 0 says that there is no ALL or ANY clause.
  EXPECT_EQ(Write(*f1), Node("TqrSqlCondFactor") + Bytes().i32(0).s + Node("TqrSqlCPSimple") +
                            Write(*eq->Left) + Bytes().i32(5).i32(1).s + Write(*eq->Right) + Bytes().i32(0).s);
  // Only the value 1 reads as NOT.
  std::string seven = Write(*f2);
  // The byte right after the class header is the first of the NOT flag, so this turns the stored 1
  // into 7.
  seven[Node("TqrSqlCondFactor").size()] = 7;
  EXPECT_FALSE(static_cast<TqrSqlCondFactor&>(*Read(seven)).Negated);
  // An implied comparison is written as version 2, its flag last; a plain
  // factor stays version 1.
  f1->Implied = true;
  CheckCopiesAndFields(*f1);
  std::string implied = Write(*f1);
  EXPECT_EQ(implied.substr(0, Node("TqrSqlCondFactor", 2).size()), Node("TqrSqlCondFactor", 2));
  EXPECT_EQ(implied.back(), '\1');
  f1->Implied = false;

  // RemoveFactor does not free the factor but leaves it to the caller, so it gets an owner at
  // once. A second removal throws because the term no longer holds it.
  term->RemoveFactor(f2);
  qrOwned<TqrSqlCondFactor> removed(f2);
  EXPECT_EQ(term->GetFactorCount(), 1);
  EXPECT_THROW(term->RemoveFactor(f2), Exception);
  // Releasing the pointer gives ownership back to the term. The factor now stands first, where it
  // was second before.
  term->InsertFactor(0, removed.release());
  EXPECT_EQ(term->GetFactor(0), f2);
}

TEST_F(SqlPredicates, GoldenTextsOfEveryPredicate) {
  auto between = Make<TqrSqlCPBetween>();
  between->Negated = true;
  between->SetValue(ColExpr("", "a", between.get()));
  between->SetLow(IntExpr(1, between.get()));
  between->SetHigh(IntExpr(9, between.get()));
  ExpectText(*between, " a NOT BETWEEN  1 AND  9");
  CheckCopiesAndFields(*between);
  // After the NOT flag the three operands follow without presence bytes, so none of them can be
  // left out of a stream.
  EXPECT_EQ(Write(*between), Node("TqrSqlCPBetween") + '\1' + Write(*between->Value) + Write(*between->Low) +
                                 Write(*between->High));

  auto inList = Make<TqrSqlCPIn>();
  inList->SetValue(ColExpr("", "a", inList.get()));
  auto* simple = inList->SetSet(TqrSqlInSimple::Create(inList.get()));
  // The NOT of an IN predicate belongs to the set and not to the predicate, so it is streamed with
  // the set.
  simple->Negated = true;
  auto* values = simple->SetValues(TqrSqlSimpleExpressionList::Create(simple));
  values->Add(IntExpr(1, values));
  values->Add(TextExpr(u"x", values));
  ExpectText(*inList, " a NOT IN ( 1, 'x')");
  CheckCopiesAndFields(*inList);
  CheckCopiesAndFields(*simple);
  // The stream has the set before the value, the reverse of the text. Iterate below follows the
  // order of the text, so the two orders must not be confused.
  EXPECT_EQ(Write(*inList), Node("TqrSqlCPIn") + Write(*simple) + Write(*inList->Value));
  std::vector<std::string> order;
  inList->Iterate([](void* u, TqrSqlNode* n, void*) { static_cast<std::vector<std::string>*>(u)->emplace_back(n->ClassName()); },
                  &order, nullptr, false);
  // This has to be an assertion that stops the test, as the next line reads the second entry.
  ASSERT_GE(order.size(), 3u);
  EXPECT_EQ(order[1], "TqrSqlSimpleExpression") << "the value before the set";

  auto inSub = Make<TqrSqlCPIn>();
  inSub->SetValue(ColExpr("", "a", inSub.get()));
  auto* sub = inSub->SetSet(TqrSqlInSub::Create(inSub.get()));
  sub->SetQuery(Query(sub));
  ExpectText(*inSub, " a IN (SET PASSWORDS ADD 'p')");
  CheckCopiesAndFields(*sub);
  EXPECT_FALSE(inSub->IsRowIndependentWithoutContext());

  auto exists = Make<TqrSqlCPExists>();
  exists->SetQuery(Query(exists.get()));
  ExpectText(*exists, " EXISTS (SET PASSWORDS ADD 'p')");
  CheckCopiesAndFields(*exists);

  auto unique = Make<TqrSqlCPUnique>();
  unique->SetTableExpression(Query(unique.get()));
  ExpectText(*unique, " UNIQUE (SET PASSWORDS ADD 'p')");
  CheckCopiesAndFields(*unique);

  auto match = Make<TqrSqlCPMatch>();
  match->MatchKind = TqrSqlCPMatch::Full;
  match->MatchUnique = true;
  match->SetValue(ColExpr("", "a", match.get()));
  match->SetQuery(Query(match.get()));
  ExpectText(*match, " a MATCH UNIQUE FULL (SET PASSWORDS ADD 'p')");
  CheckCopiesAndFields(*match);
  EXPECT_EQ(Write(*match), Node("TqrSqlCPMatch") + Bytes().i32(2).byte(1).byte(1).s + Write(*match->Value) + '\1' +
                               Write(*match->Query));

  // Both classes are created by name and go through the same steps. They must write the same text,
  // and their streams differ only in the class name.
  for (auto* cls : {&TqrSqlCPIs::StaticClass(), &TqrSqlCPIsNullFilterOnField::StaticClass()}) {
    qrOwned<TqrSqlCPIs> is(static_cast<TqrSqlCPIs*>(qrPSMCreateNode(cls->Name(), nullptr)));
    is->IsKind = TqrSqlCPIs::IsUnknown;
    is->Negated = true;
    is->SetValue(ColExpr("", "a", is.get()));
    ExpectText(*is, " a IS NOT UNKNOWN");
    CheckCopiesAndFields(*is);
    // The kind is an i32, 3 for UNKNOWN, and the NOT flag comes last, after the value.
    EXPECT_EQ(Write(*is), Node(cls->Name()) + Bytes().i32(3).s + Write(*is->Value) + '\1');
  }

  auto like = Make<TqrSqlCPLike>();
  like->Negated = true;
  like->IgnoreCase = true;
  like->SetValue(ColExpr("", "a", like.get()));
  like->SetPattern(TextExpr(u"a%", like.get()));
  like->SetEscape(TextExpr(u"\\", like.get()));
  ExpectText(*like, " a NOT LIKE 'a%' ESCAPE'\\' IGNORE CASE");
  CheckCopiesAndFields(*like);
  // The escape comes first here, then two flag bytes, the pattern and the value, which is nearly
  // the reverse of the order in the text.
  EXPECT_EQ(Write(*like), Node("TqrSqlCPLike") + '\1' + Write(*like->Escape) + '\1' + '\1' + Write(*like->Pattern) +
                              Write(*like->Value));

  auto contains = Make<TqrSqlCPContains>();
  contains->SetIndexName("body");
  // The first term gets one factor and the second gets two, of which the one with f == 1 is
  // negated. That yields 'x' OR 'x' AND NOT 'y'.
  for (int t = 0; t < 2; ++t) {
    auto* term = contains->AddTerm(TqrSqlFullTextSearchTerm::Create(contains.get()));
    for (int f = 0; f <= t; ++f) {
      auto* factor = term->AddFactor(TqrSqlFullTextSearchFactor::Create(term));
      factor->Negated = f == 1;
      factor->SetExpression(TextExpr(f == 0 ? u"x" : u"y", factor));
    }
  }
  ExpectText(*contains,  " CONTAINS(body, 'x' OR 'x' AND NOT 'y')");
  CheckCopiesAndFields(*contains);
  CheckCopiesAndFields(*contains->Terms.Get(1));
  CheckCopiesAndFields(*contains->Terms.Get(1)->Factors.Get(1));
  EXPECT_FALSE(contains->IsRowIndependentWithoutContext());

  auto flags = Make<TqrSqlCompareFlags>();
  flags->IgnoreKanaType = flags->IgnoreNonSpace = flags->IgnoreSymbols = flags->IgnoreWidth = flags->UseStringSort = true;
  ExpectText(*flags, " IGNORE KANA TYPE IGNORE NONSPACE IGNORE SYMBOLS IGNORE WIDTH USE STRING SORT");
  CheckCopiesAndFields(*flags);
  // This leaves only the nonspace and width flags set. As the bytes follow the order of the words
  // in the text, the second and fourth are 1. The explicit length keeps the zero bytes in the
  // expected string.
  flags->IgnoreKanaType = flags->IgnoreSymbols = flags->UseStringSort = false;
  EXPECT_EQ(Write(*flags), Node("TqrSqlCompareFlags") + std::string("\0\1\0\1\0", 5));
}

TEST_F(SqlPredicates, MissingOperandsAreNotStreamed) {
  auto between = Make<TqrSqlCPBetween>();
  EXPECT_THROW(Write(*between), EqrSqlException);
  // A query where an expression belongs is refused.
  std::string bad = Node("TqrSqlCPExists") + Write(*qrOwned<TqrSqlNode>(IntExpr(1, nullptr)));
  // The bytes hold an integer expression at the place where EXISTS reads its query. The reader
  // checks the class of the child and throws.
  EXPECT_THROW(Read(bad), EqrSqlException);
}

TEST_F(SqlPredicates, AggregateConditions) {
  // (SUM(a)) as a bare condition is an aggregate; negated or compared it is not.
  auto make = [](bool negated, uint8_t op) {
    auto* p = TqrSqlCPSimple::Create(nullptr);
    auto* e = p->SetLeft(TqrSqlSimpleExpression::Create(p));
    auto* agg = AddSingleFactor<TqrSqlFacAgg>(*e)->Set(TqrSqlAggregate::Create(nullptr));
    agg->Kind = TqrSqlAggregate::Sum;
    agg->SetArgument(ColExpr("", "a", agg));
    p->Operator = op;
    // Operator 0 means no comparison, so the right operand is added only for a real operator;
    // otherwise the predicate stays a bare condition over SUM(a).
    if (op) p->SetRight(IntExpr(1, p));
    // The condition has no parent to free it, so the lambda hands it out owned, and each one lives
    // until its check is done.
    return qrOwned<TqrSqlCondExp>(CondOf(p, nullptr, negated));
  };
  EXPECT_TRUE(make(false, 0)->IsAggregate(true));
  EXPECT_FALSE(make(true, 0)->IsAggregate(true));
  EXPECT_FALSE(make(false, qrCmpEqual)->IsAggregate(true));
}

}  // namespace
}  // namespace qr
