// Builders and checks the expression-node tests share.
#pragma once

#include "sql/node_fields.h"
#include "sql/qrSqlCondExp.h"
#include "sql/sql_literals.h"
#include "sql/tree_helpers.h"
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace qr::test {

// An expression of one term of one factor under parent.
template <class F>
F* AddSingleFactor(TqrSqlSimpleExpression& e, uint8_t termOp = TqrSqlTerm::Plus) {
  auto* t = e.AddTerm(TqrSqlTerm::Create(&e));
  t->Operator = termOp;
  return static_cast<F*>(t->AddFactor(F::Create(t)));
}

inline TqrSqlSimpleExpression* IntExpr(int64_t value, TqrSqlNode* parent) {
  auto* e = TqrSqlSimpleExpression::Create(parent);
  auto* f = AddSingleFactor<TqrSqlFacLit>(*e);
  f->Set(TqrSqlIntegerLiteral::Create(f))->Value = value;
  return e;
}

inline TqrSqlSimpleExpression* TextExpr(std::u16string text, TqrSqlNode* parent) {
  auto* e = TqrSqlSimpleExpression::Create(parent);
  auto* f = AddSingleFactor<TqrSqlFacLit>(*e);
  f->Set(TqrSqlStringLiteral::Create(f))->SetText(std::move(text));
  return e;
}

inline TqrSqlFieldRef* Ref(std::string_view table, std::string_view column, TqrSqlNode* parent) {
  auto* r = TqrSqlFieldRef::Create(parent);
  r->SetTableName(table);
  r->SetFieldName(column);
  return r;
}

inline TqrSqlSimpleExpression* ColExpr(std::string_view table, std::string_view column, TqrSqlNode* parent) {
  auto* e = TqrSqlSimpleExpression::Create(parent);
  auto* f = AddSingleFactor<TqrSqlFacColumn>(*e);
  f->SetFieldRef(Ref(table, column, f));
  return e;
}

// A condition of one term of one factor holding the predicate.
inline TqrSqlCondExp* CondOf(TqrSqlCP* predicate, TqrSqlNode* parent, bool negated = false) {
  auto* c = TqrSqlCondExp::Create(parent);
  auto* t = c->AddTerm(TqrSqlCondTerm::Create(c));
  auto* f = t->AddFactor(TqrSqlCondFactor::Create(t));
  f->Negated = negated;
  f->SetPredicate(predicate);
  return c;
}

// Clone is Equals and writes the same bytes; each single-field change
// breaks Equals (fields named in `unchecked` excepted); the stream reads
// back Equals, writes the same bytes and the same text.
template <class T>
void CheckCopiesAndFields(const T& node, const std::vector<std::string>& unchecked = {}) {
  SCOPED_TRACE(std::string(node.ClassName()));
  std::string bytes = Write(node);
  qrOwned<TqrSqlNode> copy(node.Clone(nullptr));
  EXPECT_TRUE(copy->Equals(node));
  EXPECT_TRUE(node.Equals(*copy));
  EXPECT_EQ(Write(*copy), bytes);
  EXPECT_EQ(copy->ToString(), node.ToString());
  for (const TqrSqlField<T>& f : T::Fields()) {
    if (std::find(unchecked.begin(), unchecked.end(), f.Name) != unchecked.end()) continue;
    qrOwned<T> changed(static_cast<T*>(node.Clone(nullptr)));
    f.Mutate(*changed);
    EXPECT_FALSE(changed->Equals(node)) << f.Name;
    EXPECT_FALSE(node.Equals(*changed)) << f.Name;
  }
  qrOwned<TqrSqlNode> back = Read(bytes);
  EXPECT_TRUE(back->Equals(node));
  EXPECT_EQ(Write(*back), bytes);
  EXPECT_EQ(back->ToString(), node.ToString());
}

}  // namespace qr::test
