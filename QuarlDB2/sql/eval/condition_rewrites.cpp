// Condition rewrites: each operation performs at most one rewrite of a
// search condition and answers whether the tree changed; statements repeat
// Normalize until it answers false.
//
// Invariants:
//  1. A rewrite never changes the three-valued truth of any row.  Implied
//     comparisons are marked Implied and left out of their term's truth:
//     deciding, t.a = 5 gained from t.a = t.b AND t.b = 5 would make the
//     term False where t.b is Null and the term Unknown.
//  2. Removed items are freed; a part that stays where its old place is
//     dropped moves there (taken out, adopted), copies are made with Clone,
//     so no node is shared between two places of the tree.
//  3. Implied values are row independent: literals, "?", and grammar
//     functions over them.  A column, routine or sub-query on the value side
//     is never copied, since copying would evaluate it a second time.
#include "foundation/qrllExceptions.h"
#include "sql/tree/like_pattern.h"
#include "sql/tree/qrSqlCondExp.h"
#include "sql/tree/qrSqlCondExpPredicates.h"
#include "sql/tree/qrsqlBase.h"
#include "sql/tree/sql_literals.h"
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace qr {

namespace {

constexpr int32_t kMaxNormalizedTerms = 30;
// Nodes walked by the steps of one condition's rewrite, added up: some tens
// of milliseconds of work.  The largest conditions of the sqllogictest
// corpus need less than a quarter of it.
constexpr int64_t kRewriteBudget = 1'000'000;
// Nodes one spread of AND over OR may add.  The budget is checked between
// steps, so without this one step could copy the rest of a large term into
// each of thirty new terms and build a tree many times the budget.
constexpr int64_t kMaxSpreadNodes = kRewriteBudget / 4;

int64_t NodeCount(TqrSqlNode* node) {
  struct Walk {
    static void Visit(void* count, TqrSqlNode*, void*) { ++*static_cast<int64_t*>(count); }
  };
  int64_t count = 0;
  node->Iterate(&Walk::Visit, &count, nullptr, true);
  return count;
}

// The condition of a bare expression that is exactly one parenthesised
// condition; null for anything else.
TqrSqlCondExp* ParenthesisedCondition(TqrSqlCP* predicate) {
  auto* simple = dynamic_cast<TqrSqlCPSimple*>(predicate);
  if (!simple || !simple->IsPlainExpression() || simple->AllOrAny || simple->Right || !simple->Left) return nullptr;
  TqrSqlFac* f = simple->Left->SingleFactor();
  if (!f || f->Negated || !f->Is<TqrSqlFacCond>()) return nullptr;
  return static_cast<TqrSqlFacCond*>(f)->Node.get();
}

// The single term of a one-term parenthesised condition.
TqrSqlCondTerm* ParenthesisedTerm(TqrSqlCP* predicate) {
  TqrSqlCondExp* inner = ParenthesisedCondition(predicate);
  return inner && inner->GetTermCount() == 1 ? inner->GetTerm(0) : nullptr;
}

bool HoldsSubquery(TqrSqlNode* node) {
  struct Walk {
    static void Visit(void* found, TqrSqlNode* n, void*) {
      if (n->Is<TqrSqlRootNode>() || n->Is<TqrSqlFacSub>() || n->Is<TqrSqlAllOrAnyClause>())
        *static_cast<bool*>(found) = true;
    }
  };
  bool found = false;
  node->Iterate(&Walk::Visit, &found, nullptr, true);
  return found;
}

// The size of each factor of a term and whether it holds a sub-query, from
// one walk: a condition asks about spreading every parenthesised factor in
// every step, and walking the other factors once per candidate cost the
// square of the term's size.
struct FactorSizes {
  std::vector<int64_t> Nodes;
  std::vector<bool> Subquery;
  int64_t TotalNodes = 0;
  int32_t Subqueries = 0;
};

void MeasureFactors(TqrSqlCondTerm* term, FactorSizes& sizes) {
  for (int32_t k = 0; k < term->GetFactorCount(); ++k) {
    TqrSqlCondFactor* f = term->GetFactor(k);
    sizes.Nodes.push_back(NodeCount(f));
    sizes.Subquery.push_back(HoldsSubquery(f));
    sizes.TotalNodes += sizes.Nodes.back();
    sizes.Subqueries += sizes.Subquery.back() ? 1 : 0;
  }
}

// Whether spreading factor k's parenthesised condition `inner` over its
// term keeps the condition within the cap on terms and the spread within
// its share of the budget: each inner term is moved once, the term's other
// factors copied once per inner term.  A sub-query among those factors
// stops it: each copy would be a query of its own, run again and rewritten
// again.  The cheap check goes first; the sizes are measured on first need.
bool SpreadFits(const TqrSqlCondExp& condition, TqrSqlCondTerm* term, int32_t k, TqrSqlCondExp* inner,
                FactorSizes& sizes) {
  const int32_t terms = condition.GetTermCount() - 1 + inner->GetTermCount();
  if (terms > kMaxNormalizedTerms) return false;
  if (sizes.Nodes.empty()) MeasureFactors(term, sizes);
  const size_t at = size_t(k);
  // The factor's sub-query, if any, lies in `inner`: the factor adds only
  // the plain wrappers of a parenthesis around it.
  if (sizes.Subqueries > 0) return false;
  const int64_t others = sizes.TotalNodes - sizes.Nodes[at];
  return NodeCount(inner) + others * inner->GetTermCount() <= kMaxSpreadNodes;
}

template <class T>
void FreeItem(TqrSqlOwnedNodes<T>& items, T* item) {
  if (!items.Remove(item)) throw Exception("Item not found");
  qrOwned<T> gone(item);
}

// Rule 1 of both levels: for each item from the first, the later items from
// the last down are compared with it; the first equal one goes.
template <class T>
bool RemoveDuplicate(TqrSqlOwnedNodes<T>& items) {
  for (int32_t i = 0; i < items.Count(); ++i)
    for (int32_t j = items.Count() - 1; j > i; --j)
      if (TqrSqlNode::NodesEqual(items.Get(i), items.Get(j))) {
        FreeItem(items, items.Get(j));
        return true;
      }
  return false;
}

// Equal factors where one may be Implied and the other not.
bool SameFactor(const TqrSqlCondFactor* a, const TqrSqlCondFactor* b) {
  return a->Negated == b->Negated && TqrSqlNode::NodesEqual(a->Predicate.get(), b->Predicate.get());
}

// Rule 1 for factors: an implied copy of a factor goes before a duplicate
// that decides, which is never dropped for it.
bool RemoveDuplicateFactor(TqrSqlOwnedNodes<TqrSqlCondFactor>& items) {
  for (int32_t i = 0; i < items.Count(); ++i)
    for (int32_t j = items.Count() - 1; j > i; --j) {
      TqrSqlCondFactor *a = items.Get(i), *b = items.Get(j);
      if (!SameFactor(a, b)) continue;
      FreeItem(items, a->Implied && !b->Implied ? a : b);
      return true;
    }
  return false;
}

template <class T>
T* CloneUnder(const T* node, TqrSqlNode* parent) {
  return static_cast<T*>(node->Clone(parent));
}

// Takes an item out of its list without freeing it, for a new owner to
// adopt: a part whose old place is dropped moves instead of being copied
// and freed (on a large condition that copying was most of a rewrite).
template <class T>
T* TakeOut(TqrSqlOwnedNodes<T>& items, T* item) {
  if (!items.Remove(item)) throw Exception("Item not found");
  return item;
}

// A single column with a table qualifier (no routine call, no minus).
TqrSqlFieldRef* QualifiedColumn(TqrSqlSimpleExpression* e) {
  TqrSqlFac* f = e ? e->SingleFactor() : nullptr;
  if (!f || f->Negated || !f->Is<TqrSqlFacColumn>()) return nullptr;
  auto* ref = static_cast<TqrSqlFieldRef*>(f->Operand());
  if (!ref || ref->GetTableName().empty() || ref->GetFieldName().empty() || ref->GetArgumentCount() > 0) return nullptr;
  return ref;
}

TqrSqlSimpleExpression* ColumnExpression(TqrSqlNode* parent, const std::string& table, const std::string& column) {
  qrOwned<TqrSqlSimpleExpression> e(TqrSqlSimpleExpression::Create(parent));
  TqrSqlTerm* term = e->AddTerm(TqrSqlTerm::Create(e.get()));
  auto* fac = static_cast<TqrSqlFacColumn*>(term->AddFactor(TqrSqlFacColumn::Create(term)));
  TqrSqlFieldRef* ref = fac->SetFieldRef(TqrSqlFieldRef::Create(fac));
  ref->SetTableName(table);
  ref->SetFieldName(column);
  return e.release();
}

TqrSqlCPSimple* Comparison(TqrSqlNode* parent, TqrSqlSimpleExpression* left, uint8_t op,
                           TqrSqlSimpleExpression* right) {
  qrOwned<TqrSqlCPSimple> cp(TqrSqlCPSimple::Create(parent));
  cp->SetLeft(left);
  cp->Operator = op;
  cp->SetRight(right);
  return cp.release();
}

// A bound BETWEEN may be split only when a Null bound cannot make one half
// False while the whole stays Unknown: both bounds non-Null literals.
bool IsNonNullLiteral(TqrSqlSimpleExpression* e) {
  TqrSqlFac* f = e ? e->SingleFactor() : nullptr;
  if (!f || !f->IsLiteral() || f->IsNullLiteral()) return false;
  TqrSqlNode* lit = f->Operand();
  if (lit && lit->Is<TqrSqlBooleanLiteral>() &&
      static_cast<TqrSqlBooleanLiteral*>(lit)->Value() == TqrSqlBooleanLiteral::Unknown)
    return false;
  return true;
}

struct TRelEntry {
  uint8_t Operator = 0;
  int32_t Target = -1;                      // a row, or -1
  TqrSqlSimpleExpression* Value = nullptr;  // borrowed from the term
  bool Derived = false;
};

struct TRelRow {
  std::string Table;
  std::string Column;
  std::vector<TRelEntry> Entries;
};

int32_t RowOf(std::vector<TRelRow>& rows, const TqrSqlFieldRef* ref) {
  std::string table = ref->GetTableName(), column = ref->GetFieldName();
  for (size_t i = 0; i < rows.size(); ++i)
    if (qrSameText(rows[i].Table, table) && qrSameText(rows[i].Column, column)) return int32_t(i);
  rows.push_back({table, column, {}});
  return int32_t(rows.size() - 1);
}

bool HasEntry(const TRelRow& row, const TRelEntry& e) {
  for (const TRelEntry& x : row.Entries)
    if (x.Operator == e.Operator && x.Target == e.Target &&
        (x.Value == e.Value || (x.Value && e.Value && TqrSqlNode::NodesEqual(x.Value, e.Value))))
      return true;
  return false;
}

// The text of an expression that is exactly one string literal; false for
// anything else (a Unicode literal with a bad escape included).
bool LiteralText(TqrSqlSimpleExpression* e, std::u16string& text) {
  TqrSqlFac* f = e ? e->SingleFactor() : nullptr;
  if (!f || f->Negated || !f->IsLiteral()) return false;
  TqrSqlNode* lit = f->Operand();
  try {
    if (lit && lit->Is<TqrSqlStringLiteral>()) {
      text = static_cast<TqrSqlStringLiteral*>(lit)->GetText();
      return true;
    }
    if (lit && lit->Is<TqrSqlUnicodeLiteral>()) {
      text = static_cast<TqrSqlUnicodeLiteral*>(lit)->GetText();
      return true;
    }
  } catch (const Exception&) {
  }
  return false;
}

bool UpperCaseLiteral(TqrSqlSimpleExpression* e) {
  std::u16string text;
  return LiteralText(e, text) && qrSqlUpperCase(text, 0) == text;
}

// The one argument of UPPER(arg) written without qualifier; null otherwise.
TqrSqlSimpleExpression* UpperArgument(TqrSqlSimpleExpression* e) {
  TqrSqlFac* f = e ? e->SingleFactor() : nullptr;
  if (!f || f->Negated || !f->Is<TqrSqlFacColumn>()) return nullptr;
  auto* ref = static_cast<TqrSqlFieldRef*>(f->Operand());
  if (!ref || !ref->GetTableName().empty() || !ref->GetDatabaseName().empty() || ref->GetArgumentCount() != 1 ||
      !qrSameText(ref->GetFieldName(), "UPPER"))
    return nullptr;
  return ref->GetArgument(0);
}

}  // namespace

bool TqrSqlCPLike::Reduce() {
  if (TqrSqlCP::Reduce()) return true;
  TqrSqlSimpleExpression* argument = UpperArgument(Value.get());
  if (!argument || !UpperCaseLiteral(Pattern.get()) || (Escape && !UpperCaseLiteral(Escape.get()))) return false;
  SetValue(CloneUnder(argument, nullptr));  // frees the UPPER call
  IgnoreCase = true;
  return true;
}

namespace {

bool IsParenthesised(TqrSqlNode* n) {
  return n->Is<TqrSqlCondExp>() && n->Parent() && n->Parent()->Is<TqrSqlFacCond>();
}

}  // namespace

bool TqrSqlCP::Reduce() {
  // The outermost parenthesised conditions only: each one's Normalize
  // reaches those nested in it.  Asking the nested ones from here as well
  // would normalise a condition once per path down to it, which doubles
  // with every level of parentheses.  The first change ends it (the rest
  // may be gone by then, so they are collected beforehand).
  // The walk stops at each parenthesised condition, so a node is walked
  // once per step, not once per parenthesis around it.
  struct Walk {
    TqrSqlNode* Top;
    std::vector<TqrSqlCondExp*> Inner;
    static bool Visit(void* self, TqrSqlNode* n) {
      if (!IsParenthesised(n)) return true;
      auto* walk = static_cast<Walk*>(self);
      for (TqrSqlNode* up = n->Parent(); up && up != walk->Top; up = up->Parent())
        if (IsParenthesised(up)) return false;
      walk->Inner.push_back(static_cast<TqrSqlCondExp*>(n));
      return false;
    }
  };
  Walk walk{this, {}};
  qrSqlIteratePruned(this, &Walk::Visit, &walk, false);
  std::vector<TqrSqlCondExp*>& inner = walk.Inner;
  for (TqrSqlCondExp* c : inner)
    if (c->NormalizeStep()) return true;
  return false;
}

bool TqrSqlCondFactor::Reduce() {
  if (!Predicate) return false;
  if (TqrSqlCondTerm* term = ParenthesisedTerm(Predicate.get()); term && term->GetFactorCount() == 1) {
    TqrSqlCondFactor* innerFactor = term->GetFactor(0);
    bool negated = Negated != innerFactor->Negated;
    SetPredicate(innerFactor->Predicate.release());  // frees the parenthesis around it
    Negated = negated;
    return true;
  }
  if (Predicate->Reduce()) return true;
  if (Negated) {
    auto* simple = dynamic_cast<TqrSqlCPSimple*>(Predicate.get());
    if (simple && simple->Operator >= qrCmpEqual && simple->Operator <= qrCmpNotIn && !simple->AllOrAny) {
      simple->Operator = qrSqlNegatedCompareOp(simple->Operator);
      Negated = false;
      return true;
    }
  }
  return false;
}

bool TqrSqlCondTerm::Reduce() {
  if (RemoveDuplicateFactor(Factors)) return true;
  for (int32_t i = 0; i < Factors.Count(); ++i) {
    TqrSqlCondFactor* f = Factors.Get(i);
    if (auto* b = dynamic_cast<TqrSqlCPBetween*>(f->Predicate.get());
        b && b->Negated == f->Negated && IsNonNullLiteral(b->Low.get()) && IsNonNullLiteral(b->High.get())) {
      // Everything that allocates comes first, so a failure leaves the
      // BETWEEN whole; then its operands move into the two comparisons.
      qrOwned<TqrSqlCondFactor> low(TqrSqlCondFactor::Create(this));
      qrOwned<TqrSqlSimpleExpression> value(CloneUnder(b->Value.get(), nullptr));
      TqrSqlCPSimple* lowBound = low->SetPredicate(Comparison(low.get(), nullptr, qrCmpGreaterOrEqual, nullptr));
      qrOwned<TqrSqlCPSimple> high(Comparison(f, nullptr, qrCmpLessOrEqual, nullptr));
      InsertFactor(i, low.release());
      lowBound->SetLeft(value.release());
      lowBound->SetRight(b->Low.release());
      high->SetLeft(b->Value.release());
      high->SetRight(b->High.release());
      f->SetPredicate(high.release());  // frees the BETWEEN
      f->Negated = false;
      return true;
    }
    if (TqrSqlCondTerm* inner = f->Negated ? nullptr : ParenthesisedTerm(f->Predicate.get())) {
      // Owned by this term's list from here on, so freed with it if adding
      // one fails.
      TqrSqlCondFactor* first = inner->GetFactor(0);
      while (inner->GetFactorCount() > 1) AddFactor(TakeOut(inner->Factors, inner->GetFactor(1)));
      bool negated = first->Negated;
      f->SetPredicate(first->Predicate.release());  // frees the parenthesis, and inner with it
      f->Negated = negated;
      return true;
    }
    if (f->Reduce()) return true;
  }
  // Every factor has answered "no change" by now; asking them again would
  // repeat the whole walk below this term for nothing, once more per level.
  return DeriveImpliedConditions();
}

bool TqrSqlCondTerm::DeriveImpliedConditions() {
  std::vector<TRelRow> rows;
  for (int32_t i = 0; i < Factors.Count(); ++i) {
    TqrSqlCondFactor* f = Factors.Get(i);
    auto* cp = dynamic_cast<TqrSqlCPSimple*>(f->Predicate.get());
    if (f->Negated || !cp || cp->AllOrAny || cp->Operator < qrCmpEqual || cp->Operator > qrCmpGreaterOrEqual) continue;
    uint8_t mirrored = 0;
    if (!qrSqlMirroredCompareOp(cp->Operator, mirrored)) continue;
    TqrSqlFieldRef* left = QualifiedColumn(cp->Left.get());
    TqrSqlFieldRef* right = QualifiedColumn(cp->Right.get());
    if (left && right) {
      int32_t l = RowOf(rows, left), r = RowOf(rows, right);
      rows[size_t(l)].Entries.push_back({cp->Operator, r, nullptr, false});
      rows[size_t(r)].Entries.push_back({mirrored, l, nullptr, false});
    } else if (left && cp->Right && cp->Right->IsRowIndependentWithoutContext()) {
      rows[size_t(RowOf(rows, left))].Entries.push_back({cp->Operator, -1, cp->Right.get(), false});
    } else if (right && cp->Left && cp->Left->IsRowIndependentWithoutContext()) {
      rows[size_t(RowOf(rows, right))].Entries.push_back({mirrored, -1, cp->Left.get(), false});
    }
  }
  bool derived = false;
  for (size_t i = 0; i < rows.size(); ++i) {
    for (size_t k = rows[i].Entries.size(); k-- > 0;) {
      TRelEntry e = rows[i].Entries[k];
      if (e.Operator != qrCmpEqual || e.Target < 0) continue;
      std::vector<TRelEntry> from = rows[size_t(e.Target)].Entries;
      for (const TRelEntry& x : from) {
        if (x.Target == int32_t(i)) continue;
        TRelEntry copy = x;
        copy.Derived = true;
        if (HasEntry(rows[i], copy)) continue;
        rows[i].Entries.push_back(copy);
        derived = true;
      }
    }
  }
  if (!derived) return false;
  bool added = false;
  for (const TRelRow& row : rows)
    for (const TRelEntry& e : row.Entries) {
      if (!e.Derived) continue;
      qrOwned<TqrSqlCondFactor> f(TqrSqlCondFactor::Create(this));
      TqrSqlSimpleExpression* right = e.Target >= 0
                                          ? ColumnExpression(nullptr, rows[size_t(e.Target)].Table,
                                                             rows[size_t(e.Target)].Column)
                                          : CloneUnder(e.Value, nullptr);
      f->SetPredicate(Comparison(f.get(), ColumnExpression(nullptr, row.Table, row.Column), e.Operator, right));
      f->Implied = true;
      bool present = false;
      for (int32_t i = 0; i < Factors.Count() && !present; ++i) present = SameFactor(Factors.Get(i), f.get());
      if (present) continue;
      AddFactor(f.release());
      added = true;
    }
  return added;
}

bool TqrSqlCondExp::Normalize() {
  // Over the cap as written: NormalizeStep would answer false at once, so
  // the copy kept for a rewrite that never starts is not made.
  if (rewriteGivenUp_ || (!asWritten_ && Terms.Count() > kMaxNormalizedTerms)) return false;
  // A step walks the whole condition (and more where AND spreads over OR),
  // so each one costs its size; nested spreads can make the condition grow
  // with every step.  A statement asks again after every change anywhere in
  // it (a sub-query's own rewrite, say), so the work of those checks counts
  // too: the budget runs over the whole preparation, not one run of steps.
  rewriteWork_ += NodeCount(this);
  if (rewriteWork_ > kRewriteBudget) {
    rewriteGivenUp_ = true;
    qrOwned<TqrSqlCondExp> written(asWritten_.release());
    // A rewrite that had come to its end keeps its result: only the checks
    // after it ran out.
    if (!written || rewriteSettled_) return false;
    Terms.Clear();
    while (written->GetTermCount() > 0) AddTerm(TakeOut(written->Terms, written->GetTerm(0)));
    return true;
  }
  if (!asWritten_) asWritten_.reset(CloneUnder(this, nullptr));
  rewriteSettled_ = !NormalizeStep();
  return !rewriteSettled_;
}

bool TqrSqlCondExp::NormalizeStep() {
  if (Terms.Count() > kMaxNormalizedTerms) return false;
  if (RemoveDuplicate(Terms)) return true;
  TqrSqlCondTerm* spreadTerm = nullptr;
  TqrSqlCondFactor* spreadFactor = nullptr;
  for (int32_t i = 0; i < Terms.Count() && !spreadFactor; ++i) {
    TqrSqlCondTerm* t = Terms.Get(i);
    if (t->GetFactorCount() == 1 && !t->GetFactor(0)->Negated) {
      if (TqrSqlCondExp* parenthesis = ParenthesisedCondition(t->GetFactor(0)->Predicate.get());
          parenthesis && parenthesis->GetTermCount() == 1) {
        TqrSqlCondTerm* inner = TakeOut(parenthesis->Terms, parenthesis->GetTerm(0));
        inner->SetParent(this);
        Terms.Insert(i, inner);
        FreeItem(Terms, t);
        return true;
      }
    }
    if (t->Reduce()) return true;
    FactorSizes sizes;
    for (int32_t k = 0; k < t->GetFactorCount(); ++k) {
      TqrSqlCondFactor* f = t->GetFactor(k);
      TqrSqlCondExp* inner = f->Negated ? nullptr : ParenthesisedCondition(f->Predicate.get());
      if (inner && SpreadFits(*this, t, k, inner, sizes)) {
        spreadTerm = t;
        spreadFactor = f;
        break;
      }
    }
  }
  if (spreadFactor) {
    // The inner terms move; the spread term's other factors are copied into
    // each but the last, which takes them over.
    TqrSqlCondExp* inner = ParenthesisedCondition(spreadFactor->Predicate.get());
    while (inner->GetTermCount() > 0) {
      TqrSqlCondTerm* term = AddTerm(TakeOut(inner->Terms, inner->GetTerm(0)));
      const bool last = inner->GetTermCount() == 0;
      for (int32_t k = 0; k < spreadTerm->GetFactorCount();) {
        TqrSqlCondFactor* other = spreadTerm->GetFactor(k);
        if (other == spreadFactor) {
          ++k;
        } else if (last) {
          term->AddFactor(TakeOut(spreadTerm->Factors, other));
        } else {
          term->AddFactor(CloneUnder(other, term));
          ++k;
        }
      }
    }
    FreeItem(Terms, spreadTerm);
    return true;
  }
  // Every term has answered "no change" by now (a spread would have ended
  // the walk before a term went unasked).
  // Absorption: A OR (A AND B) keeps A.
  for (int32_t j = 0; j < Terms.Count(); ++j) {
    TqrSqlCondTerm* a = Terms.Get(j);
    for (int32_t k = 0; k < Terms.Count(); ++k) {
      TqrSqlCondTerm* b = Terms.Get(k);
      if (k == j || b->GetFactorCount() <= a->GetFactorCount()) continue;
      bool all = true;
      for (int32_t x = 0; x < a->GetFactorCount() && all; ++x) {
        bool found = false;
        for (int32_t y = 0; y < b->GetFactorCount() && !found; ++y)
          found = TqrSqlNode::NodesEqual(a->GetFactor(x), b->GetFactor(y));
        all = found;
      }
      if (all) {
        FreeItem(Terms, b);
        return true;
      }
    }
  }
  return false;
}

}  // namespace qr
