// The filter slice of TqrSqlSELECT and its Reduce step (the sub-query
// services are exec/subquery_execute.cpp's).
#include "foundation/variant.h"
#include "sql/tree/qrSqlCondExp.h"
#include "sql/tree/qrSqlCondExpPredicates.h"
#include "sql/tree/qrSqlContext.h"
#include "sql/tree/qrsqlTableExp.h"
#include <vector>

namespace qr {

// Only a query with a WHERE and no grouping, HAVING or ordering qualifies; the select list and
// FROM are not looked at.
bool TqrSqlSELECT::IsFilterCapable() const {
  return WhereCondition && !GroupList && !HavingCondition && !OrderList;
}

void TqrSqlSELECT::BindFilter(TqrSqlContext* context) {
  // TqrSqlFilterStatement::Create compares the exception text with this wording to reword the
  // error, so the two literals must stay identical.
  if (!WhereCondition) RaiseStatementError("Stand-alone SQL statement expected");
  // The returned type is dropped; the call is made for its effect on the condition, before the
  // predicates are prepared.
  WhereCondition->GetDataType(context);
  struct Walk {
    static void Visit(void* ctx, TqrSqlNode* node, void*) {
      if (!node->Is<TqrSqlCP>()) return;
      auto* cp = static_cast<TqrSqlCP*>(node);
      cp->PrepareUnlessAwaitingParameters(static_cast<TqrSqlContext*>(ctx));
    }
  };
  // The last argument keeps the walk out of sub-queries, so only this condition's own predicates
  // are prepared here.
  WhereCondition->Iterate(&Walk::Visit, context, nullptr, false);
}

uint8_t TqrSqlSELECT::EvaluateCondition(TqrSqlContext* context) {
  // A missing WHERE counts as True, matching the Variant(true) of GetConditionValue.
  if (!WhereCondition) return qrSqlTrue;
  return WhereCondition->Evaluate(context);
}

void TqrSqlSELECT::GetConditionValue(TqrSqlContext* context, Variant& value) {
  if (!WhereCondition) {
    value = Variant(true);
    return;
  }
  WhereCondition->GetValue(context, value);
}

bool TqrSqlTableExp::Reduce() {
  struct Walk {
    static void Visit(void* out, TqrSqlNode* node, void*) {
      if (node->Is<TqrSqlSELECT>()) static_cast<std::vector<TqrSqlSELECT*>*>(out)->push_back(static_cast<TqrSqlSELECT*>(node));
    }
  };
  // Collected first: a rewrite may free queries later in the walk.
  std::vector<TqrSqlSELECT*> queries;
  Iterate(&Walk::Visit, &queries, nullptr, true);
  // Stops at the first change because the remaining pointers may be stale: flattening an IN
  // factor, for example, frees its sub-query, which the deep walk has collected too. True
  // therefore means the tree changed and another call may find more.
  for (TqrSqlSELECT* q : queries)
    if (q->Reduce()) return true;
  return false;
}

}  // namespace qr
