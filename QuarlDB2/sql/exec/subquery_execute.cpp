// What the sub-query predicates and scalar sub-query factors ask of a
// SELECT: its result kept between uses and built again when it may have
// changed (a correlated query for every outer row, any query for every new
// statement run), the membership, existence and single-value questions,
// and the comparisons with ALL and ANY.  Columns of enclosing queries are
// found here for the binding of a correlated query.
//
// Owns: the kept result table of each SELECT used as a sub-query.
// Invariants:
//  1. A kept result serves only the statement run it was built in, and a
//     correlated query keeps none between uses.
//  2. ALL and ANY are three-valued whatever the order of the rows: a Null
//     row makes an answer Unknown only when no row decides it.
#include "foundation/platform_exceptions.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllWideString.h"
#include "foundation/qrsdTypes.h"
#include "foundation/variant.h"
#include "foundation/variant_ops.h"
#include "sql/proxy/qrsqlProxies.h"
#include "sql/sql_errors.h"
#include "sql/tree/qrSqlCondExp.h"
#include "sql/tree/qrSqlCondExpPredicates.h"
#include "sql/tree/qrSqlContext.h"
#include "sql/tree/qrSqlDataManip.h"
#include "sql/tree/qrsqlTableExp.h"
#include <algorithm>
#include <string>
#include <vector>

namespace qr {

struct TqrSqlSubQueryState {
  qrOwned<TqrSqlTableProxy> Result;
  bool Rows = false;          // the result holds all rows, not only the shape
  uint64_t RunSerial = 0;     // the statement run it was built in
  const TqrSqlContext* Context = nullptr;
  // IN over a kept result: its values, sorted once, searched per use.
  bool LookupBuilt = false;
  bool LookupUsable = false;
  std::vector<Variant> Lookup;
};

void TqrSqlSubQueryStateDeleter::operator()(TqrSqlSubQueryState* state) const { delete state; }

namespace {

std::string QueryText(const TqrSqlSELECT& query) { return qrWideStringToString(query.ToString()); }

// A value as the scalar-query message shows it.
std::string ShownValue(const Variant& value) {
  if (value.IsEmptyOrNull()) return "<null>";
  try {
    return value.AsString();
  } catch (const std::exception&) {
    return "?";
  }
}

void CollectNestedQueries(TqrSqlNode* node, TqrSqlSELECT* self, std::vector<TqrSqlSELECT*>& out) {
  if (!node) return;
  struct Walk {
    TqrSqlSELECT* Self;
    std::vector<TqrSqlSELECT*>* Out;
    static void Visit(void* user, TqrSqlNode* n, void*) {
      auto* w = static_cast<Walk*>(user);
      if (n != w->Self && n->Is<TqrSqlSELECT>()) w->Out->push_back(static_cast<TqrSqlSELECT*>(n));
    }
  } walk{self, &out};
  node->Iterate(&Walk::Visit, &walk, nullptr, true);
}

// The queries under the select list and the conditions, at any depth;
// derived tables in FROM are the binding's own.
std::vector<TqrSqlSELECT*> NestedQueries(TqrSqlSELECT* self) {
  std::vector<TqrSqlSELECT*> out;
  CollectNestedQueries(self->SelectList.get(), self, out);
  CollectNestedQueries(self->WhereCondition.get(), self, out);
  CollectNestedQueries(self->HavingCondition.get(), self, out);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Names of enclosing queries

TqrSqlFieldProxy* qrSqlFindOuterField(TqrSqlSELECT* query, std::string_view qualifier, std::string_view column,
                                      const std::string& position) {
  std::vector<TqrSqlSELECT*> passed{query};
  for (TqrSqlNode* p = query->Parent(); p; p = p->Parent()) {
    // A FROM item's query sees no columns of the query it stands in.
    if (p->Is<TqrSqlTableRef>()) return nullptr;
    // UPDATE and DELETE read their target's record while a sub-query of
    // theirs runs.
    TqrSqlFieldProxy* target = nullptr;
    if (p->Is<TqrSqlUPDATE>()) target = static_cast<TqrSqlUPDATE*>(p)->FindTargetField(qualifier, column);
    if (p->Is<TqrSqlDELETE>()) target = static_cast<TqrSqlDELETE*>(p)->FindTargetField(qualifier, column);
    if (target) {
      for (TqrSqlSELECT* q : passed) q->Correlated = true;
      return target;
    }
    if (!p->Is<TqrSqlSELECT>()) continue;
    auto* outer = static_cast<TqrSqlSELECT*>(p);
    if (TqrSqlFieldProxy* field = outer->FindSourceField(qualifier, column, position)) {
      for (TqrSqlSELECT* q : passed) q->Correlated = true;
      return field;
    }
    passed.push_back(outer);
  }
  return nullptr;
}

void TqrSqlSELECT::UnbindNestedQueries() {
  for (TqrSqlSELECT* q : NestedQueries(this)) q->Unbind();
}

void TqrSqlSELECT::ForgetSubQueryResults() {
  for (TqrSqlSELECT* q : NestedQueries(this)) q->subQuery_.reset();
}

// ---------------------------------------------------------------------------
// The kept result

bool TqrSqlSELECT::MustReexecute(TqrSqlContext* context) const {
  if (Correlated || !subQuery_ || !subQuery_->Result) return true;
  return subQuery_->Context != context || subQuery_->RunSerial != (context ? context->RunSerial : 0);
}

void TqrSqlSELECT::BindAsSubQuery(TqrSqlContext* context) {
  if (bound_) return;
  if (!Database())
    for (TqrSqlNode* p = Parent(); p; p = p->Parent())
      if (p->Is<TqrSqlRootNode>() && static_cast<TqrSqlRootNode*>(p)->Database()) {
        SetDatabase(static_cast<TqrSqlRootNode*>(p)->Database());
        break;
      }
  Bind(false, context);
}

TqrSqlTableProxy* TqrSqlSELECT::SubQueryResult(TqrSqlContext* context, bool rows) {
  if (!IntoTableName.Get().empty()) RaiseStatementError("\"INTO\" cannot be used in this context");
  BindAsSubQuery(context);
  if (!MustReexecute(context) && (subQuery_->Rows || !rows)) return subQuery_->Result.get();
  if (!subQuery_) subQuery_.reset(new TqrSqlSubQueryState);
  int32_t rowsRead = 0;
  subQuery_->LookupBuilt = false;
  subQuery_->Lookup.clear();
  subQuery_->Result.reset(BuildResultTable(context, rowsRead, rows, subQuery_->Result.release()));
  // Binding (a correlated name found) may come with the first build.
  subQuery_->Rows = rows;
  subQuery_->Context = context;
  subQuery_->RunSerial = context ? context->RunSerial : 0;
  return subQuery_->Result.get();
}

void TqrSqlSELECT::GetFirstColumnShape(TqrSqlContext* context, TqrFieldType& type, int32_t& units,
                                       int32_t& decimals, uint32_t& locale) {
  TqrSqlTableProxy* result = SubQueryResult(context, false);
  if (result->GetFieldCount() == 0) RaiseStatementError("Single-column sub-query expected");
  TqrSqlFieldProxy* field = result->FieldAt(0);
  type = field->FieldType();
  units = field->GetUnits();
  decimals = field->GetDecimals();
  locale = field->GetLocale() ? field->GetLocaleId() : 0;
}

// ---------------------------------------------------------------------------
// Services

void TqrSqlSELECT::ExecuteSubQuery(TqrSqlContext* context) {
  if (SubQueryResult(context, false)->GetFieldCount() != 1) RaiseStatementError("Single-column sub-query expected");
}

bool TqrSqlSELECT::HasRows(TqrSqlContext* context) { return SubQueryResult(context, true)->First(); }

void TqrSqlSELECT::GetScalarValue(TqrSqlContext* context, Variant& value) {
  TqrSqlTableProxy* result = SubQueryResult(context, true);
  value = Variant::Null();
  if (!result->First()) return;
  if (result->GetFieldCount() != 1)
    throw EqrSqlException(qrErrUnexpected, "Single-value query expected:\"" + QueryText(*this) + "\"");
  result->FieldAt(0)->GetValue(value);
  if (!result->Next()) return;
  Variant second;
  result->FieldAt(0)->GetValue(second);
  throw Exception("Scalar sub-query expected:\"" + QueryText(*this) + "\". First two row values in sub-query result were: (" +
                  ShownValue(value) + "),(" + ShownValue(second) + ")");
}

bool TqrSqlSELECT::ContainsValue(TqrSqlContext* context, const Variant& value) {
  if (value.IsEmptyOrNull()) return false;
  TqrSqlTableProxy* result = SubQueryResult(context, true);
  if (result->GetFieldCount() != 1) throw Exception("Error in IN clause: Single-column query expected");
  TqrSqlFieldProxy* field = result->FieldAt(0);
  const uint32_t locale = field->GetLocale() ? field->GetLocaleId() : 0;
  // A result kept for later uses is searched in a sorted copy of its
  // values; one rebuilt for every use is read once anyway.
  if (!Correlated && subQuery_) {
    TqrSqlSubQueryState& state = *subQuery_;
    if (!state.LookupBuilt) BuildLookup(state, field, locale);
    if (state.LookupUsable && LookupOrderable(value) &&
        (state.Lookup.empty() || state.Lookup.front().IsText() == value.IsText())) {
      const std::vector<Variant>& values = state.Lookup;
      auto less = [&](const Variant& a, const Variant& b) { return VariantCompare(a, b, locale) < 0; };
      auto at = std::lower_bound(values.begin(), values.end(), value, less);
      // Equal within the comparison's tolerance: a neighbour of the place.
      if (at != values.end() && qrSqlCompareHolds(qrCmpEqual, value, *at, locale)) return true;
      return at != values.begin() && qrSqlCompareHolds(qrCmpEqual, value, *(at - 1), locale);
    }
  }
  Variant row;
  for (bool more = result->First(); more; more = result->Next()) {
    field->GetValue(row);
    if (!row.IsEmptyOrNull() && qrSqlCompareHolds(qrCmpEqual, value, row, locale)) return true;
  }
  return false;
}

// Values whose order is VariantCompare's and whose equality is that order's
// (within the float tolerance, which keeps equal values neighbours): whole
// numbers, floats and texts; Booleans, dates and the rest are scanned.
bool TqrSqlSELECT::LookupOrderable(const Variant& value) {
  switch (value.VarType()) {
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
    case varUInt64:
    case varSingle:
    case varDouble:
    case varOleStr:
    case varString: return true;
    default: return false;
  }
}

void TqrSqlSELECT::BuildLookup(TqrSqlSubQueryState& state, TqrSqlFieldProxy* field, uint32_t locale) {
  state.LookupBuilt = true;
  state.LookupUsable = false;
  state.Lookup.clear();
  TqrSqlTableProxy* result = state.Result.get();
  Variant row;
  for (bool more = result->First(); more; more = result->Next()) {
    field->GetValue(row);
    if (row.IsEmptyOrNull()) continue;
    if (!LookupOrderable(row) || (!state.Lookup.empty() && state.Lookup.front().IsText() != row.IsText())) return;
    state.Lookup.push_back(row);
  }
  try {
    std::sort(state.Lookup.begin(), state.Lookup.end(),
              [&](const Variant& a, const Variant& b) { return VariantCompare(a, b, locale) < 0; });
  } catch (const std::exception&) {
    return;  // values that do not compare: scanned
  }
  state.LookupUsable = true;
}

bool TqrSqlSELECT::MatchValue(TqrSqlContext* context, const Variant& value) {
  TqrSqlTableProxy* result = SubQueryResult(context, true);
  if (value.IsEmptyOrNull()) return true;
  TqrSqlFieldProxy* field = result->FieldAt(0);
  const uint32_t locale = field->GetLocale() ? field->GetLocaleId() : 0;
  Variant row;
  for (bool more = result->First(); more; more = result->Next()) {
    field->GetValue(row);
    if (!row.IsEmptyOrNull() && qrSqlCompareHolds(qrCmpEqual, value, row, locale)) return true;
  }
  return false;
}

bool TqrSqlSELECT::HasDuplicateRows(TqrSqlContext* context) {
  TqrSqlTableProxy* result = SubQueryResult(context, true);
  std::vector<TqrSqlFieldProxy*> fields;
  std::vector<uint32_t> locales;
  for (int32_t c = 0; c < result->GetFieldCount(); ++c) {
    TqrSqlFieldProxy* field = result->FieldAt(c);
    if (field->IsHidden()) continue;
    fields.push_back(field);
    locales.push_back(field->GetLocale() ? field->GetLocaleId() : 0);
  }
  // Sorted, equal rows lie side by side; a row with a Null equals none.
  std::vector<std::vector<Variant>> rows;
  for (bool more = result->First(); more; more = result->Next()) {
    std::vector<Variant> row(fields.size());
    bool null = false;
    for (size_t c = 0; c < fields.size() && !null; ++c) {
      fields[c]->GetValue(row[c]);
      null = row[c].IsEmptyOrNull();
    }
    if (!null) rows.push_back(std::move(row));
  }
  auto less = [&](const std::vector<Variant>& a, const std::vector<Variant>& b) {
    for (size_t c = 0; c < a.size(); ++c)
      if (const int order = VariantCompare(a[c], b[c], locales[c]); order != 0) return order < 0;
    return false;
  };
  std::sort(rows.begin(), rows.end(), less);
  for (size_t r = 1; r < rows.size(); ++r) {
    bool equal = true;
    for (size_t c = 0; c < fields.size() && equal; ++c)
      equal = qrSqlCompareHolds(qrCmpEqual, rows[r - 1][c], rows[r][c], locales[c]);
    if (equal) return true;
  }
  return false;
}

namespace {

// value op ALL / ANY over the sub-query's one column.  ALL is True without
// rows and False at the first row that fails; ANY is False without rows and
// True at the first row that satisfies; either is else Unknown when a row
// (or the value) was Null.
uint8_t CompareEachRow(TqrSqlTableProxy* result, const Variant& value, uint8_t op, bool all) {
  if (result->GetFieldCount() != 1) TqrSqlNode::RaiseStatementError("Single-column sub-query expected");
  TqrSqlFieldProxy* field = result->FieldAt(0);
  const uint32_t locale = field->GetLocale() ? field->GetLocaleId() : 0;
  uint8_t answer = all ? qrSqlTrue : qrSqlFalse;
  Variant row;
  for (bool more = result->First(); more; more = result->Next()) {
    field->GetValue(row);
    if (value.IsEmptyOrNull() || row.IsEmptyOrNull()) {
      answer = qrSqlUnknown;
      continue;
    }
    if (qrSqlCompareHolds(op, value, row, locale) != all) return all ? qrSqlFalse : qrSqlTrue;
  }
  return answer;
}

}  // namespace

uint8_t TqrSqlSELECT::CompareAll(TqrSqlContext* context, const Variant& value, uint8_t op) {
  return CompareEachRow(SubQueryResult(context, true), value, op, true);
}

uint8_t TqrSqlSELECT::CompareAny(TqrSqlContext* context, const Variant& value, uint8_t op) {
  return CompareEachRow(SubQueryResult(context, true), value, op, false);
}

// ---------------------------------------------------------------------------
// Scalar sub-query factor

namespace {

TqrSqlSELECT* ScalarQuery(TqrSqlFacSub& factor) {
  if (!factor.Node || !factor.Node->Is<TqrSqlSELECT>()) TqrSqlNode::RaiseNotImplemented("GetScalarValue");
  return static_cast<TqrSqlSELECT*>(factor.Node.get());
}

}  // namespace

void TqrSqlFacSub::GetValue(TqrSqlContext* context, Variant& value) {
  ScalarQuery(*this)->GetScalarValue(context, value);
  if (Negated && !value.IsEmptyOrNull()) value = VariantNegate(value);
}

TqrFieldType TqrSqlFacSub::GetDataType(TqrSqlContext* context) {
  if (!TypeKnown) {
    int32_t units = 0, decimals = 0;
    uint32_t locale = 0;
    ScalarQuery(*this)->GetFirstColumnShape(context, DataType, units, decimals, locale);
    // A negated integer computes in 64 bits.
    if (Negated && qrFieldCategory(DataType) == TqrFieldCategory::Integer) DataType = TqrFieldType::qrtInt64;
    TypeKnown = true;
  }
  return DataType;
}

int32_t TqrSqlFacSub::GetDecimals(TqrSqlContext* context) {
  TqrFieldType type;
  int32_t units = 0, decimals = 0;
  uint32_t locale = 0;
  ScalarQuery(*this)->GetFirstColumnShape(context, type, units, decimals, locale);
  return decimals;
}

int32_t TqrSqlFacSub::GetUnits(TqrSqlContext* context) {
  TqrFieldType type;
  int32_t units = 0, decimals = 0;
  uint32_t locale = 0;
  ScalarQuery(*this)->GetFirstColumnShape(context, type, units, decimals, locale);
  return units;
}

uint32_t TqrSqlFacSub::GetLocale(TqrSqlContext* context) {
  TqrFieldType type;
  int32_t units = 0, decimals = 0;
  uint32_t locale = 0;
  ScalarQuery(*this)->GetFirstColumnShape(context, type, units, decimals, locale);
  return locale;
}

}  // namespace qr
