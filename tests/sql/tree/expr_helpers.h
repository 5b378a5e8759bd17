// Builders and checks the expression-node tests share.
#pragma once

#include "sql/tree/node_fields.h"
#include "sql/tree/qrSqlCondExp.h"
#include "sql/tree/qrSqlCondExpFunctions.h"
#include "sql/tree/qrSqlCondExpPredicates.h"
#include "sql/tree/sql_literals.h"
#include "sql/tree/statement_blocks.h"
#include "startup/engine_startup.h"
#include "tests/sql/tree/tree_helpers.h"
#include <set>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace qr::test {

// An expression of one term of one factor under parent.
template <class F>
F* AddSingleFactor(TqrSqlSimpleExpression& e, uint8_t termOp = TqrSqlTerm::Plus) {
  // Each call appends a term of its own, so two calls on one expression give two terms joined by
  // the second one's operator, not two factors of one term.
  auto* t = e.AddTerm(TqrSqlTerm::Create(&e));
  t->Operator = termOp;
  return static_cast<F*>(t->AddFactor(F::Create(t)));
}

// The parent is only given to the new node; nothing here puts the expression into that parent. The
// caller must hand the result to a setter or list of the parent, or own it when the parent is
// null.
inline TqrSqlSimpleExpression* IntExpr(int64_t value, TqrSqlNode* parent) {
  auto* e = TqrSqlSimpleExpression::Create(parent);
  auto* f = AddSingleFactor<TqrSqlFacLit>(*e);
  f->Set(TqrSqlIntegerLiteral::Create(f))->Value = value;
  return e;
}

// The text is given plain, without quotes: x comes out as 'x' in the SQL text.
inline TqrSqlSimpleExpression* TextExpr(std::u16string text, TqrSqlNode* parent) {
  auto* e = TqrSqlSimpleExpression::Create(parent);
  auto* f = AddSingleFactor<TqrSqlFacLit>(*e);
  f->Set(TqrSqlStringLiteral::Create(f))->SetText(std::move(text));
  return e;
}

// An empty table name leaves the column unqualified, so "" and "a" print as a, while "t" and "a"
// print as t.a.
inline TqrSqlFieldRef* Ref(std::string_view table, std::string_view column, TqrSqlNode* parent) {
  auto* r = TqrSqlFieldRef::Create(parent);
  r->SetTableName(table);
  r->SetFieldName(column);
  return r;
}

// The reference needs its factor as parent, so the factor is added first and the reference set
// into it afterwards.
inline TqrSqlSimpleExpression* ColExpr(std::string_view table, std::string_view column, TqrSqlNode* parent) {
  auto* e = TqrSqlSimpleExpression::Create(parent);
  auto* f = AddSingleFactor<TqrSqlFacColumn>(*e);
  f->SetFieldRef(Ref(table, column, f));
  return e;
}

// A condition of one term of one factor holding the predicate.
inline TqrSqlCondExp* CondOf(TqrSqlCP* predicate, TqrSqlNode* parent, bool negated = false) {
  // The predicate exists before the factor that will hold it, which is why callers make it with a
  // null parent. The negation goes on the factor and leaves the predicate itself unchanged.
  auto* c = TqrSqlCondExp::Create(parent);
  auto* t = c->AddTerm(TqrSqlCondTerm::Create(c));
  auto* f = t->AddFactor(TqrSqlCondFactor::Create(t));
  f->Negated = negated;
  f->SetPredicate(predicate);
  return c;
}

// The engine started through the SQL classes around each test.
class SqlExpressionTest : public ::testing::Test {
 protected:
  // As a member it is built before the test body and destroyed after it, so trees held in a body's
  // locals are freed while the engine is still up.
  EngineStartup startup{Subsystem::Sql};

  // The golden text, which the scanner must read.
  static void ExpectText(const TqrSqlNode& node, std::string_view want) {
    // A mismatch does not stop the check, so the scanner still runs, and on the text the node
    // really gave rather than on the wanted one.
    std::string text = Narrow(node.ToString());
    EXPECT_EQ(text, want);
    Tokens(text);
  }
};

// One of every expression class that can be streamed (all but "?"), each
// with its fields set: a list of conditions and expressions.
inline qrOwned<TqrSqlNodeList> ExpressionSample() {
  // The list owns the whole sample. Its five entries, in order, are the literals, the other
  // factors, the functions, the predicates and a plain expression list.
  auto list = qrOwned<TqrSqlNodeList>(TqrSqlNodeList::Create(nullptr));
  TqrSqlNodeList* l = list.get();
  // A password statement stands wherever the sample needs a query, which keeps these tests free of
  // the select classes.
  auto query = [](TqrSqlNode* parent) {
    auto* q = TqrSqlSetPasswords::Create(parent);
    q->AddPassword("p");
    return q;
  };
  // Literals, one factor each, in one expression.
  auto* lits = static_cast<TqrSqlSimpleExpression*>(l->Add(TqrSqlSimpleExpression::Create(l)));
  auto lit = [&](TqrSqlLiteral* literal) {
    auto* t = lits->AddTerm(TqrSqlTerm::Create(lits));
    // The new term is already counted here: the first literal sees a count of 1 and gets Plus, the
    // second sees 2 and gets Concat, as do the rest.
    t->Operator = lits->GetTermCount() > 1 ? TqrSqlTerm::Concat : TqrSqlTerm::Plus;
    t->AddFactor(TqrSqlFacLit::Create(t));
    static_cast<TqrSqlFacLit*>(t->GetFactor(0))->Set(literal);
    // The literal was made with a null parent because its factor did not exist yet; the link
    // upwards is set once the factor holds it.
    literal->SetParent(t->GetFactor(0));
    return literal;
  };
  lit(TqrSqlNullLiteral::Create(nullptr));
  static_cast<TqrSqlBooleanLiteral*>(lit(TqrSqlBooleanLiteral::Create(nullptr)))->SetValue(TqrSqlBooleanLiteral::Unknown);
  static_cast<TqrSqlIntegerLiteral*>(lit(TqrSqlIntegerLiteral::Create(nullptr)))->Value = -7;
  static_cast<TqrSqlFloatLiteral*>(lit(TqrSqlFloatLiteral::Create(nullptr)))->SetText("1.5E3");
  // Date, time, timestamp and interval texts are given with their quotes, unlike the string
  // literal below, whose text is plain.
  static_cast<TqrSqlDateLiteral*>(lit(TqrSqlDateLiteral::Create(nullptr)))->SetText("'2009-01-31'");
  static_cast<TqrSqlTimeLiteral*>(lit(TqrSqlTimeLiteral::Create(nullptr)))->SetText("'12:30:45'");
  static_cast<TqrSqlTimestampLiteral*>(lit(TqrSqlTimestampLiteral::Create(nullptr)))->SetText("'2009-01-31 12:30:45'");
  static_cast<TqrSqlGuidLiteral*>(lit(TqrSqlGuidLiteral::Create(nullptr)))->SetText("{ab}");
  auto* str = static_cast<TqrSqlStringLiteral*>(lit(TqrSqlStringLiteral::Create(nullptr)));
  // The apostrophe is given once, as plain text. The class test scans the text of the whole
  // sample, so the rendered literal has to stay readable with a quote inside it.
  str->SetText(u"it's");
  str->SetNational(true);
  // The C++ escape makes this one backslash and four digits, five characters in all.
  static_cast<TqrSqlUnicodeLiteral*>(lit(TqrSqlUnicodeLiteral::Create(nullptr)))->SetRawText(u"\\0041");
  static_cast<TqrSqlBlobLiteral*>(lit(TqrSqlBlobLiteral::Create(nullptr)))->SetBracketText("[1F]");
  auto* interval = static_cast<TqrSqlIntervalLiteral*>(lit(TqrSqlIntervalLiteral::Create(nullptr)));
  interval->SetText("'2'");
  interval->StartField = 3;

  // Factors of the other kinds: - t.a / (b = 1) * SUM(DISTINCT c) * (query)
  // * CHAR_LENGTH('x').
  auto* facs = static_cast<TqrSqlSimpleExpression*>(l->Add(TqrSqlSimpleExpression::Create(l)));
  // These factors all share one term, so each is joined to the one before by its own Operator;
  // only the condition changes it, to Divide.
  auto* t = facs->AddTerm(TqrSqlTerm::Create(facs));
  auto* col = static_cast<TqrSqlFacColumn*>(t->AddFactor(TqrSqlFacColumn::Create(t)));
  col->Negated = true;
  col->SetFieldRef(Ref("t", "a", col));
  auto* cond = static_cast<TqrSqlFacCond*>(t->AddFactor(TqrSqlFacCond::Create(t)));
  cond->Operator = TqrSqlFac::Divide;
  // The comparison gets a null parent because CondOf builds the condition around it later; its
  // operands can already name it as theirs.
  auto* eq = TqrSqlCPSimple::Create(nullptr);
  eq->SetLeft(ColExpr("", "b", eq));
  eq->Operator = qrCmpEqual;
  eq->SetRight(IntExpr(1, eq));
  cond->Set(CondOf(eq, cond));
  // Set returns the aggregate, so agg is the node inside the factor, not the factor.
  auto* agg = static_cast<TqrSqlFacAgg*>(t->AddFactor(TqrSqlFacAgg::Create(t)))->Set(TqrSqlAggregate::Create(nullptr));
  agg->Kind = TqrSqlAggregate::Sum;
  agg->Distinct = true;
  agg->SetArgument(ColExpr("", "c", agg));
  auto* sub = static_cast<TqrSqlFacSub*>(t->AddFactor(TqrSqlFacSub::Create(t)));
  sub->Set(query(sub));
  auto* fn = static_cast<TqrSqlFacFunc*>(t->AddFactor(TqrSqlFacFunc::Create(t)));
  // Set runs before the argument is evaluated, an order C++17 guarantees, so fn->Node already
  // holds the function when it is named as parent.
  fn->Set(TqrSqlsfCharLen::Create(nullptr))->SetSource(TextExpr(u"x", fn->Node.get()));

  // Functions, each a factor of one expression.
  auto* funcs = static_cast<TqrSqlSimpleExpression*>(l->Add(TqrSqlSimpleExpression::Create(l)));
  // The function joins the tree first and comes back with its own type, so the code below can fill
  // its fields without a cast. Each one becomes a separate term.
  auto fun = [&](auto* f) {
    auto* fac = AddSingleFactor<TqrSqlFacFunc>(*funcs, TqrSqlTerm::Plus);
    fac->Set(f);
    return f;
  };
  // The searched form has no operand: each clause carries a whole condition, here a compared with
  // a query, and there is an ELSE.
  auto* searched = fun(TqrSqlsfCase::Create(nullptr));
  auto* whens = searched->SetWhens(TqrSqlWhenClauseList::Create(searched));
  auto* w = static_cast<TqrSqlWhenClause*>(whens->Add(TqrSqlWhenClause::Create(whens)));
  auto* gt = TqrSqlCPSimple::Create(nullptr);
  gt->SetLeft(ColExpr("", "a", gt));
  gt->Operator = qrCmpGreater;
  // The quantified query takes the place of the right operand, which stays unset. The clause is in
  // place before query() reads it back as its parent.
  gt->SetAllOrAny(TqrSqlAllOrAnyClause::Create(gt))->SetQuery(query(gt->AllOrAny.get()));
  w->SetCondition(CondOf(gt, w));
  w->SetResult(IntExpr(1, w));
  searched->SetElseResult(IntExpr(2, searched));
  // The simple form compares one operand with plain values, so it uses the other clause list. It
  // has no ELSE, so the sample holds a CASE with and one without.
  auto* simple = fun(TqrSqlsfCase::Create(nullptr));
  simple->SetOperand(ColExpr("", "a", simple));
  auto* sw = simple->SetSimpleWhens(TqrSqlSimpleWhenClauseList::Create(simple));
  auto* s1 = static_cast<TqrSqlSimpleWhenClause*>(sw->Add(TqrSqlSimpleWhenClause::Create(sw)));
  s1->SetValue(IntExpr(1, s1));
  s1->SetResult(TextExpr(u"one", s1));
  auto* coalesce = fun(TqrSqlsfCoalesce::Create(nullptr));
  coalesce->AddArgument(ColExpr("", "a", coalesce));
  coalesce->AddArgument(IntExpr(0, coalesce));
  auto* nullIf = fun(TqrSqlsfNullIf::Create(nullptr));
  nullIf->SetFirst(ColExpr("", "a", nullIf));
  nullIf->SetSecond(IntExpr(0, nullIf));
  auto* position = fun(TqrSqlsfPosition::Create(nullptr));
  position->SetNeedle(TextExpr(u"b", position));
  position->SetHaystack(ColExpr("", "s", position));
  position->UsingOctets = 1;
  auto* substring = fun(TqrSqlsfSubString::Create(nullptr));
  substring->SetSource(ColExpr("", "s", substring));
  substring->SetStart(IntExpr(2, substring));
  substring->SetLength(IntExpr(3, substring));
  auto* trim = fun(TqrSqlsfTrim::Create(nullptr));
  trim->TrimMode = TqrSqlsfTrim::Leading;
  trim->SetSource(ColExpr("", "s", trim));
  auto* extract = fun(TqrSqlsfExtract::Create(nullptr));
  extract->SetSource(ColExpr("", "d", extract));
  auto* octets = fun(TqrSqlsfOctetLen::Create(nullptr));
  octets->SetSource(ColExpr("", "s", octets));
  fun(TqrSqlsfSystemRow::Create(nullptr));
  auto* cast = fun(TqrSqlsfCast::Create(nullptr));
  cast->TargetType = static_cast<uint8_t>(TqrFieldType::qrtWideString);
  cast->Size = 4;
  cast->Decimals = 1;
  cast->SetArgument(ColExpr("", "s", cast));
  cast->SetLocaleName("de_DE");
  // The sample makes compare flags only here; without this line the class test would not find
  // TqrSqlCompareFlags in the listing.
  cast->SetCompareFlags(TqrSqlCompareFlags::Create(cast))->IgnoreWidth = true;

  // Predicates, one term each, ORed.
  auto* preds = static_cast<TqrSqlCondExp*>(l->Add(TqrSqlCondExp::Create(l)));
  // The predicate is placed in a term of its own before its fields are set, and returned with its
  // own type for that.
  auto pred = [&](auto* p) {
    auto* term = preds->AddTerm(TqrSqlCondTerm::Create(preds));
    term->AddFactor(TqrSqlCondFactor::Create(term))->SetPredicate(p);
    return p;
  };
  auto* between = pred(TqrSqlCPBetween::Create(nullptr));
  between->SetValue(ColExpr("", "a", between));
  between->SetLow(IntExpr(1, between));
  between->SetHigh(IntExpr(2, between));
  // IN appears twice because its set is one of two classes: a list of values here, a query below.
  auto* inList = pred(TqrSqlCPIn::Create(nullptr));
  inList->SetValue(ColExpr("", "a", inList));
  // SetValues returns the list, which then serves as the parent of its own items.
  auto* values = inList->SetSet(TqrSqlInSimple::Create(inList))->SetValues(TqrSqlSimpleExpressionList::Create(nullptr));
  values->Add(IntExpr(1, values));
  auto* inSub = pred(TqrSqlCPIn::Create(nullptr));
  inSub->SetValue(ColExpr("", "a", inSub));
  auto* set = inSub->SetSet(TqrSqlInSub::Create(inSub));
  // The negation of this IN sits on the set node, not on the predicate.
  set->Negated = true;
  set->SetQuery(query(set));
  pred(TqrSqlCPExists::Create(nullptr))->SetQuery(query(nullptr));
  pred(TqrSqlCPUnique::Create(nullptr))->SetTableExpression(query(nullptr));
  auto* match = pred(TqrSqlCPMatch::Create(nullptr));
  match->MatchKind = TqrSqlCPMatch::Partial;
  match->SetValue(ColExpr("", "a", match));
  match->SetQuery(query(match));
  auto* is = pred(TqrSqlCPIs::Create(nullptr));
  is->SetValue(ColExpr("", "a", is));
  auto* isField = pred(TqrSqlCPIsNullFilterOnField::Create(nullptr));
  isField->Negated = true;
  isField->SetValue(ColExpr("", "a", isField));
  auto* contains = pred(TqrSqlCPContains::Create(nullptr));
  contains->SetIndexName("body");
  auto* fts = contains->AddTerm(TqrSqlFullTextSearchTerm::Create(contains));
  // The factor is added before the argument is evaluated, so Factors.Get(0) finds it and can be
  // the parent of the text.
  fts->AddFactor(TqrSqlFullTextSearchFactor::Create(fts))->SetExpression(TextExpr(u"x", fts->Factors.Get(0)));
  auto* like = pred(TqrSqlCPLike::Create(nullptr));
  like->SetValue(ColExpr("", "a", like));
  like->SetPattern(TextExpr(u"a%", like));
  like->SetEscape(TextExpr(u"!", like));
  // With only a left operand and no comparison set, the predicate is the bare column flag.
  auto* bare = pred(TqrSqlCPSimple::Create(nullptr));
  bare->SetLeft(ColExpr("", "flag", bare));

  // The same list class as inside IN, here standing directly in the sample.
  auto* values2 = static_cast<TqrSqlSimpleExpressionList*>(l->Add(TqrSqlSimpleExpressionList::Create(l)));
  values2->Add(IntExpr(3, values2));
  return list;
}

// The same checks against the node's own bytes and text, the fields named
// in `unchecked` not tried.
template <class T>
void CheckCopiesAndFields(const T& node, const std::vector<std::string>& unchecked = {}) {
  // The reference bytes and text come from the node itself, so this checks copies and changes
  // against the node, not that its output is right; exact values need their own comparison. The
  // node must be one that can be written, which rules out parameters.
  CheckCopiesAndFields(node, Write(node), Narrow(node.ToString()), {},
                       std::set<std::string>(unchecked.begin(), unchecked.end()));
}

}  // namespace qr::test
