// Joins that need no join of their own become plain FROM items.  A CROSS
// join, and an INNER join whose ON condition is one AND term, give the same
// rows as their two sides listed in the FROM list with the ON condition's
// factors added to every OR term of the WHERE condition; as plain items
// they take part in the query's nested loops and its WHERE instead of being
// materialised first.  The sides take the join's place, so that SELECT *
// keeps its column order.  Outer joins, NATURAL and USING joins (their
// merged columns), ON conditions with OR, and joins with a correlation name
// or column names (which name the join as one table) stay joins; an INNER
// join without ON or USING is left for binding to refuse.
#include "sql/tree/qrSqlCondExp.h"
#include "sql/tree/qrsqlTableExp.h"
#include <vector>

namespace qr {

namespace {

// The join a FROM item stands for when it may be flattened; null otherwise.
TqrSqlJoinTableExp* FlattenableJoin(TqrSqlTableRef* item) {
  if (!item->Nested || !item->Alias.Get().empty() || item->ColumnNames) return nullptr;
  TqrSqlTableExp* exp = item->Nested.get();
  if (!exp->Join || exp->NonJoin || exp->NestedTableExp || exp->Terms.Count() > 0) return nullptr;
  TqrSqlJoinTableExp* join = exp->Join.get();
  if (!join->LeftTable || !join->RightTable || join->Natural || join->UsingList) return nullptr;
  if (join->JoinKind == TqrSqlJoinTableExp::Cross) return join->OnCondition ? nullptr : join;
  if (join->JoinKind != TqrSqlJoinTableExp::Inner || !join->OnCondition) return nullptr;
  return join->OnCondition->GetTermCount() == 1 ? join : nullptr;
}

}  // namespace

bool TqrSqlSELECT::ReduceFromList() {
  if (!FromList) return false;
  TqrSqlTableRefList& list = *FromList;
  for (int32_t i = 0; i < list.GetCount(); ++i) {
    auto* item = static_cast<TqrSqlTableRef*>(list.GetItem(i));
    TqrSqlJoinTableExp* join = FlattenableJoin(item);
    if (!join) continue;
    qrOwned<TqrSqlNode> left(join->LeftTable->Clone(&list));
    qrOwned<TqrSqlNode> right(join->RightTable->Clone(&list));
    if (join->OnCondition) {
      const TqrSqlCondTerm* on = join->OnCondition->GetTerm(0);
      if (!WhereCondition) {
        WhereCondition.reset(TqrSqlCondExp::Create(this));
        WhereCondition->AddTerm(TqrSqlCondTerm::Create(WhereCondition.get()));
      }
      for (int32_t t = 0; t < WhereCondition->GetTermCount(); ++t) {
        TqrSqlCondTerm* term = WhereCondition->GetTerm(t);
        for (int32_t f = 0; f < on->GetFactorCount(); ++f)
          term->AddFactor(static_cast<TqrSqlCondFactor*>(on->GetFactor(f)->Clone(term)));
      }
    }
    // The list is rebuilt with the sides in the join's place: it frees only
    // the item it hands back.
    std::vector<TqrSqlNode*> items;
    for (int32_t k = 0; k < list.GetCount(); ++k) items.push_back(list.GetItem(k));
    list.SetOwnsItems(false);
    list.Clear();
    list.SetOwnsItems(true);
    for (int32_t k = 0; k < int32_t(items.size()); ++k) {
      if (k != i) {
        list.Add(items[size_t(k)]);
        continue;
      }
      list.Add(left.release());
      list.Add(right.release());
    }
    qrOwned<TqrSqlNode> gone(item);
    return true;
  }
  return false;
}

}  // namespace qr
