// Expression nodes: references, factors, terms and simple expressions,
// aggregates and the condition tree: golden texts and stream bytes, copies,
// single-field changes, and the structural answers the parser asks.
#include "foundation/memory_stream.h"
#include "sql/tree/qrSqlCondExp.h"
#include "sql/tree/statement_blocks.h"
#include "tests/sql/tree/expr_helpers.h"
#include "tests/sql/tree/tree_helpers.h"
#include <string>
#include <gtest/gtest.h>

namespace qr {
namespace {

using namespace test;

// Builds small trees by hand and compares their SQL text and stream bytes with values spelled out
// in each test. The wanted streams are joined from node headers and field bytes in the order they
// are written, a parent's fields before its children. The helpers here supply the integer parts: a
// value is eight bytes, low byte first, so 7 is 07 and seven zero bytes. CheckCopiesAndFields
// takes a node's own output as reference, so exact comparisons, where a test has them, come before
// it.
std::string Int64(int64_t v) {
  Bytes b;
  // The value is made unsigned before the shift, so a negative one is split by its bit pattern: -1
  // gives eight FF bytes.
  for (int i = 0; i < 8; ++i) b.byte(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
  return b.s;
}
// An integer literal as a node item.
std::string IntItem(int64_t v) { return Node("TqrSqlIntegerLiteral") + Int64(v); }
// A simple expression of one integer literal factor.
std::string IntExprItem(int64_t v) {
  // The expression writes its term count, the term its operator and factor count, and the factor
  // its operator and negation byte, followed by the node it holds.
  return Node("TqrSqlSimpleExpression") + Bytes().i32(1).s + Node("TqrSqlTerm") + Bytes().i32(0).i32(1).s +
         Node("TqrSqlFacLit") + Bytes().i32(0).byte(0).s + IntItem(v);
}

using SqlExpressions = SqlExpressionTest;

TEST_F(SqlExpressions, FieldRefTextsBytesAndFields) {
  auto plain = Make<TqrSqlFieldRef>();
  plain->SetFieldName("a b");
  EXPECT_EQ(Narrow(plain->ToString()), " \"a b\"");
  // The field name comes before the table name, then the argument count; an absent table is still
  // written, as an empty string.
  EXPECT_EQ(Write(*plain), Node("TqrSqlFieldRef") + Bytes().ansi("a b").ansi("").i32(0).s);
  // This reference has no arguments, so that field is left out here; the call below, with two,
  // tries it.
  CheckCopiesAndFields(*plain, {"Arguments"});

  auto all = Make<TqrSqlFieldRef>();
  // A table name without a field name means all columns of that table.
  all->SetTableName("t");
  EXPECT_TRUE(all->IsAllColumns());
  EXPECT_EQ(Narrow(all->ToString()), " t.*");
  auto star = Make<TqrSqlFieldRef>();
  EXPECT_EQ(Narrow(star->ToString()), " *") << "not an empty quoted name";

  // The database qualifier needs version 2.
  auto full = Make<TqrSqlFieldRef>();
  full->SetDatabaseName("db");
  full->SetTableName("t");
  full->SetFieldName("a");
  EXPECT_EQ(Narrow(full->ToString()), " db.t.a");
  // The database name comes last, after the argument count, and the header carries version 2;
  // without one, as above, the node is written in the earlier layout.
  EXPECT_EQ(Write(*full), Node("TqrSqlFieldRef", 2) + Bytes().ansi("a").ansi("t").i32(0).ansi("db").s);
  CheckCopiesAndFields(*full, {"Arguments"});

  auto call = Make<TqrSqlFieldRef>();
  call->SetFieldName("UPPER");
  call->AddArgument(TextExpr(u"x", call.get()));
  call->AddArgument(IntExpr(2, call.get()));
  EXPECT_EQ(Narrow(call->ToString()), " UPPER('x', 2)");
  EXPECT_EQ(call->GetArgument(1)->Parent(), call.get());
  CheckCopiesAndFields(*call);

  auto upper = Make<TqrSqlFieldRef>();
  upper->SetTableName("T");
  upper->SetFieldName("A");
  auto lower = Make<TqrSqlFieldRef>();
  lower->SetTableName("t");
  lower->SetFieldName("a");
  EXPECT_TRUE(upper->Equals(*lower)) << "names compare without regard to case";
  // Both are t.a, so only the db qualifier can make them differ.
  EXPECT_FALSE(full->Equals(*lower)) << "the database qualifier counts";

  // An argument of another class is refused before it is made.
  std::string bad = Node("TqrSqlFieldRef") + Bytes().ansi("f").ansi("").i32(1).s + IntItem(1);
  // The stream promises one argument but goes on with a bare integer literal, where an argument is
  // a whole simple expression.
  EXPECT_THROW(Read(bad), EqrSqlException);
}

TEST_F(SqlExpressions, GoldenFactorBytes) {
  auto e = Make<TqrSqlSimpleExpression>();
  auto* t = e->AddTerm(TqrSqlTerm::Create(e.get()));
  auto* lit = static_cast<TqrSqlFacLit*>(t->AddFactor(TqrSqlFacLit::Create(t)));
  lit->Set(TqrSqlIntegerLiteral::Create(lit))->Value = 7;
  auto* col = static_cast<TqrSqlFacColumn*>(t->AddFactor(TqrSqlFacColumn::Create(t)));
  // The operator belongs to the factor it stands before: set on t.a, it prints between 7 and t.a.
  // The first factor's operator is written to the stream but not shown in the text.
  col->Operator = TqrSqlFac::Divide;
  col->Negated = true;
  col->SetFieldRef(Ref("t", "a", col));
  auto* agg = static_cast<TqrSqlFacAgg*>(t->AddFactor(TqrSqlFacAgg::Create(t)));
  auto* count = agg->Set(TqrSqlAggregate::Create(agg));
  count->Kind = TqrSqlAggregate::Sum;
  count->Distinct = true;
  count->SetArgument(IntExpr(1, count));
  auto* sub = static_cast<TqrSqlFacSub*>(t->AddFactor(TqrSqlFacSub::Create(t)));
  sub->Set(TqrSqlSetPasswords::Create(sub));
  auto* t2 = e->AddTerm(TqrSqlTerm::Create(e.get()));
  t2->Operator = TqrSqlTerm::Concat;
  auto* cond = static_cast<TqrSqlFacCond*>(t2->AddFactor(TqrSqlFacCond::Create(t2)));
  // A condition without terms is allowed: it prints as empty parentheses and writes a term count
  // of 0.
  cond->Set(TqrSqlCondExp::Create(cond));

  EXPECT_EQ(Narrow(e->ToString()), " 7 /  -  t.a *  SUM( DISTINCT 1) *  (SET PASSWORDS) ||  ()");
  std::string want = Node("TqrSqlSimpleExpression") + Bytes().i32(2).s +
                     Node("TqrSqlTerm") + Bytes().i32(0).i32(4).s +
                     Node("TqrSqlFacLit") + Bytes().i32(0).byte(0).s + IntItem(7) +
                     Node("TqrSqlFacColumn") + Bytes().i32(1).byte(1).s +
                     Node("TqrSqlFieldRef") + Bytes().ansi("a").ansi("t").i32(0).s +
                     Node("TqrSqlFacAgg") + Bytes().i32(0).byte(0).s +
                     Node("TqrSqlAggregate") + Bytes().i32(3).byte(1).byte(1).s + IntExprItem(1) +
                     Node("TqrSqlFacSub") + Bytes().i32(0).byte(0).s + Node("TqrSqlSetPasswords") +
                     Bytes().i32(0).i32(0).s +
                     Node("TqrSqlTerm") + Bytes().i32(2).i32(1).s +
                     Node("TqrSqlFacCond") + Bytes().i32(0).byte(0).s + Node("TqrSqlCondExp") + Bytes().i32(0).s;
  // The second term's operator, Concat, is the 2 in its header, and the column factor's 1 and 1
  // are Divide and the negation.
  EXPECT_EQ(Write(*e), want);
  CheckCopiesAndFields(*e);
  // Each inner node is also checked as the root of a stream of its own, apart from the tree around
  // it.
  CheckCopiesAndFields(*t);
  CheckCopiesAndFields(*lit);
  CheckCopiesAndFields(*col);
  CheckCopiesAndFields(*agg);
  CheckCopiesAndFields(*count);
  CheckCopiesAndFields(*sub);
  CheckCopiesAndFields(*cond);

  // A factor holds only its own kind of node.
  std::string wrong = Node("TqrSqlFacLit") + Bytes().i32(0).byte(0).s + Node("TqrSqlFieldRef") +
                      Bytes().ansi("a").ansi("").i32(0).s;
  EXPECT_THROW(Read(wrong), EqrSqlException);
}

TEST_F(SqlExpressions, ParametersAreNumberedAndRefuseTheStream) {
  auto batch = Make<TqrSqlBlock>();
  auto* statement = TqrSqlSetPasswords::Create(batch.get());
  batch->AddStatement(statement);
  // The chain from expression to statement to batch is complete before the first parameter is
  // made. The batch is declared first and so destroyed last, after the expression that points into
  // it.
  auto e = Make<TqrSqlSimpleExpression>(statement);
  auto* p0 = AddSingleFactor<TqrSqlFacParm>(*e);
  auto* p1 = AddSingleFactor<TqrSqlFacParm>(*e);
  EXPECT_EQ(p0->ParamIndex, 0);
  EXPECT_EQ(p1->ParamIndex, 1);
  EXPECT_EQ(Narrow(e->ToString()), " ? /* 0 */ +  ? /* 1 */");
  EXPECT_THROW(Write(*e), Exception);
  // Parameters cannot be written, so the shared copy check is no use here. The clone has no parent
  // yet keeps its number: it equals parameter 1 and differs from parameter 0.
  qrOwned<TqrSqlNode> copy(p1->Clone(nullptr));
  EXPECT_TRUE(copy->Equals(*p1));
  EXPECT_FALSE(copy->Equals(*p0));
  EXPECT_TRUE(e->IsRowIndependentWithoutContext());
  EXPECT_FALSE(e->IsParameter()) << "two terms";
}

TEST_F(SqlExpressions, StructuralAnswers) {
  auto null = Make<TqrSqlSimpleExpression>();
  AddSingleFactor<TqrSqlFacLit>(*null)->Set(TqrSqlNullLiteral::Create(nullptr));
  EXPECT_TRUE(null->IsNullLiteral());
  EXPECT_TRUE(null->IsLiteral());
  EXPECT_TRUE(null->IsRowIndependentWithoutContext());

  // ColExpr returns a raw pointer, and with no parent to take it the test must own it.
  auto column = qrOwned<TqrSqlSimpleExpression>(ColExpr("", "a", nullptr));
  EXPECT_FALSE(column->IsNullLiteral());
  // A column's value changes from row to row, unlike the literal above and the parameters in the
  // test before.
  EXPECT_FALSE(column->IsRowIndependentWithoutContext());

  // SUM(a) + 1: contains an aggregate; it is one only when literals count.
  auto sum = Make<TqrSqlSimpleExpression>();
  auto* agg = AddSingleFactor<TqrSqlFacAgg>(*sum)->Set(TqrSqlAggregate::Create(nullptr));
  agg->Kind = TqrSqlAggregate::Sum;
  agg->SetArgument(ColExpr("", "a", agg));
  AddSingleFactor<TqrSqlFacLit>(*sum)->Set(TqrSqlIntegerLiteral::Create(nullptr));
  EXPECT_TRUE(sum->ContainsAggregate(true));
  // The flag decides whether the literal term counts against the answer: with true the added
  // literal makes it no aggregate, with false it is passed over.
  EXPECT_FALSE(sum->IsAggregate(true));
  EXPECT_TRUE(sum->IsAggregate(false));
  EXPECT_FALSE(sum->IsRowIndependentWithoutContext());
  EXPECT_EQ(Narrow(agg->ToString()), " SUM( ALL a)");
  // An aggregate with nothing set is COUNT(*). It has no argument, so that field is left out of
  // the check below.
  auto star = Make<TqrSqlAggregate>();
  EXPECT_EQ(Narrow(star->ToString()), " COUNT(*)");
  CheckCopiesAndFields(*star, {"Argument"});
}

}  // namespace
}  // namespace qr
