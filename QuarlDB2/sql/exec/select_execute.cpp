// SELECT over one FROM table on the plain path: the table's rows one by
// one, WHERE through the expression evaluation, the select list written to
// a temporary table of the statement's database proxy, whose cursor is the
// result.  DISTINCT, ORDER BY and TOP work on the rows gathered before the
// result is written.
#include "foundation/variant.h"
#include "sql/eval/qrSqlContext.h"
#include "sql/proxy/qrsqlProxies.h"
#include "sql/sql_server_host.h"
#include "sql/tree/qrSqlCondExp.h"
#include "sql/tree/qrsqlTableExp.h"
#include <algorithm>
#include <string>
#include <vector>

namespace qr {

namespace {

using Row = std::vector<Variant>;

// Two non-null values: numbers as numbers, texts byte-wise, the rest
// (dates and times) through their numeric value.
int CompareValues(const Variant& a, const Variant& b) {
  if (a.IsText() && b.IsText()) {
    const std::string x = a.AsString(), y = b.AsString();
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (a.IsOrdinal() && b.IsOrdinal()) {
    const int64_t x = a.AsInt64(), y = b.AsInt64();
    return x < y ? -1 : x > y ? 1 : 0;
  }
  const double x = a.AsDouble(), y = b.AsDouble();
  return x < y ? -1 : x > y ? 1 : 0;
}

// Two Nulls are equal, a Null below any value.
int CompareNullable(const Variant& a, const Variant& b) {
  if (a.IsNull() || b.IsNull()) return a.IsNull() == b.IsNull() ? 0 : a.IsNull() ? -1 : 1;
  return CompareValues(a, b);
}

struct OrderKey {
  size_t Column = 0;
  bool Descending = false;
  uint8_t NullOrder = TqrSqlOrderItem::NullsFirst;
};

}  // namespace

TqrSqlSELECT::~TqrSqlSELECT() { Unbind(); }

void TqrSqlSELECT::Unbind() {
  // References bound to the fields of the table about to close forget them.
  if (source_) {
    struct Forget {
      static void Visit(void*, TqrSqlNode* node, void*) {
        if (!node->Is<TqrSqlFieldRef>()) return;
        auto* ref = static_cast<TqrSqlFieldRef*>(node);
        if (!ref->Field) return;
        ref->Field = nullptr;
        ref->ResetBinding();
      }
    };
    if (SelectList) SelectList->Iterate(&Forget::Visit, nullptr, nullptr, false);
    if (WhereCondition) WhereCondition->Iterate(&Forget::Visit, nullptr, nullptr, false);
  }
  qrFreeAndNil(source_);
  resultExpressions_.clear();
  resultFields_.clear();
  bound_ = false;
}

void TqrSqlSELECT::Bind(bool, TqrSqlContext* context) {
  if (bound_) return;
  // What a failed or deferred binding left goes first.
  Unbind();
  if (GroupList || HavingCondition) RaiseNotImplemented("GROUP BY");
  if (!IntoTableName.Get().empty()) RaiseNotImplemented("SELECT INTO");
  if (!FromList || FromList->GetCount() != 1) RaiseNotImplemented("SELECT over several tables");
  auto* from = static_cast<TqrSqlTableRef*>(FromList->GetItem(0));
  if (from->Nested && from->Nested->Join) RaiseNotImplemented("joined tables");
  if (from->Nested || !from->FunctionName.Get().empty()) RaiseNotImplemented("derived table");
  TqrSqlDatabaseProxy* database = Database();
  if (!database) RaiseNotImplemented("SELECT without a database");
  const std::string tableName = qrSqlStripQuotes(from->TableName.Get());
  const std::string alias = qrSqlStripQuotes(from->Alias.Get());
  TqrSqlTableProxy* source = database->OpenTable(this, qrSqlStripQuotes(from->DatabaseName.Get()), "", true, 0,
                                                 alias, tableName);
  // Left to the execution, which binds again: an earlier statement of the
  // batch may make the table.
  if (!source) return;
  source_ = source;
  const std::string shownName = alias.empty() ? tableName : alias;

  // Every column reference of the select list and WHERE to its field.
  struct Walk {
    TqrSqlSELECT* Select;
    TqrSqlTableProxy* Table;
    std::string Name;
    TqrSqlContext* Context;
    static void Visit(void* self, TqrSqlNode* node, void*) {
      // Aggregates need the grouping path, which this one is not.
      if (node->Is<TqrSqlAggregate>()) RaiseNotImplemented("aggregates");
      if (!node->Is<TqrSqlFieldRef>()) return;
      auto* w = static_cast<Walk*>(self);
      auto* ref = static_cast<TqrSqlFieldRef*>(node);
      if (ref->GetFieldName().empty() || ref->GetArgumentCount() > 0) return;
      const std::string table = qrSqlStripQuotes(ref->GetTableName());
      TqrSqlFieldProxy* field = nullptr;
      if (table.empty() || qrSameText(table, w->Name))
        field = w->Table->FieldByName(qrSqlStripQuotes(ref->GetFieldName()));
      // Not a column: a variable or a function without arguments binds
      // itself, or raises that the name is unknown.
      if (!field && table.empty()) return ref->Bind(w->Context);
      if (!field) RaiseUnresolvedIdentifier(ref->GetTableName(), ref->GetFieldName(), ref->GetPositionText());
      ref->Field = field;
      ref->Binding = TqrSqlFieldRef::OuterColumn;
      ref->BoundIndex = field->FieldIndex();
      ref->BoundType = field->FieldType();
      ref->BoundUnits = field->GetUnits();
      ref->BoundDecimals = field->GetDecimals();
      ref->BoundLocale = field->GetLocaleId();
    }
  } walk{this, source, shownName, context};

  Columns().Clear();
  const int32_t items = SelectList ? SelectList->GetCount() : 0;
  auto addStar = [&] {
    for (int32_t f = 0; f < source->GetFieldCount(); ++f) {
      TqrSqlFieldProxy* field = source->FieldAt(f);
      if (field->IsHidden()) continue;
      std::string name = field->GetName();
      std::string candidate = name;
      for (int n = 2; Columns().Contains(candidate); ++n) {
        const std::string suffix = "_" + std::to_string(n);
        candidate = name.substr(0, 128 - suffix.size()) + suffix;
      }
      Columns().Add(candidate, nullptr);
      resultExpressions_.push_back(nullptr);
      resultFields_.push_back(f);
    }
  };
  if (items == 0) addStar();
  for (int32_t i = 0; i < items; ++i) {
    auto* selection = static_cast<TqrSqlSelection*>(SelectList->GetItem(i));
    TqrSqlFieldRef* column = qrSqlSelectedColumn(selection->Expression.get());
    if (column && column->GetFieldName().empty()) {
      if (!column->GetTableName().empty() && !qrSameText(qrSqlStripQuotes(column->GetTableName()), shownName))
        RaiseUnresolvedIdentifier(column->GetTableName(), "*", column->GetPositionText());
      addStar();
      continue;
    }
    selection->Expression->Iterate(&Walk::Visit, &walk, nullptr, false);
    selection->Expression->GetDataType(context);
    selection->DefineColumn(*this);
    resultExpressions_.push_back(selection->Expression.get());
    resultFields_.push_back(-1);
  }
  if (WhereCondition) {
    WhereCondition->Iterate(&Walk::Visit, &walk, nullptr, false);
    BindFilter(context);
  }
  bound_ = true;
}

int32_t TqrSqlSELECT::Execute(TqrSqlContext* context, bool& requestLive, TqrServerBaseCursor*& cursor,
                              int32_t& rowsRead, int32_t& rowsAffected) {
  cursor = nullptr;
  rowsAffected = 0;
  if (!bound_) Bind(false, context);
  if (!bound_) RaiseCannotOpenTable(static_cast<TqrSqlTableRef*>(FromList->GetItem(0))->GetDisplayName());
  requestLive = false;
  const size_t width = resultExpressions_.size();

  // ORDER BY items name result columns or give positions; a column not
  // selected is carried as a hidden one after the visible ones.
  std::vector<OrderKey> keys;
  std::vector<TqrSqlFieldProxy*> hidden;
  for (int32_t i = 0; OrderList && i < OrderList->GetCount(); ++i) {
    auto* item = static_cast<TqrSqlOrderItem*>(OrderList->GetItem(i));
    OrderKey key{0, item->Descending, item->NullOrder};
    if (!item->Column) {
      if (item->Position < 1 || size_t(item->Position) > width)
        RaiseStatementError("Invalid ORDER BY position " + std::to_string(item->Position));
      key.Column = size_t(item->Position - 1);
    } else {
      const std::string name = qrSqlStripQuotes(item->Column->GetColumnName());
      const std::string table = qrSqlStripQuotes(item->Column->GetTableName());
      int32_t at = table.empty() ? Columns().IndexOfName(name) : -1;
      // A qualified name is the FROM table's column: the result column that
      // shows it, else a hidden one.
      TqrSqlFieldProxy* field = nullptr;
      if (at < 0 && (table.empty() || qrSameText(table, source_->Alias().empty() ? source_->TableName()
                                                                                  : source_->Alias())))
        field = source_->FieldByName(name);
      for (size_t c = 0; field && at < 0 && c < width; ++c) {
        TqrSqlFieldRef* ref = resultExpressions_[c] ? qrSqlSelectedColumn(resultExpressions_[c]) : nullptr;
        if (resultExpressions_[c] ? ref && ref->Field == field : resultFields_[c] == field->FieldIndex())
          at = int32_t(c);
      }
      if (at >= 0) {
        key.Column = size_t(at);
      } else {
        if (!field) RaiseUnresolvedIdentifier(item->Column->GetTableName(), item->Column->GetColumnName(), "");
        if (Distinct) RaiseStatementError("ORDER BY column \"" + name + "\" must be in the select list of a DISTINCT query");
        key.Column = width + hidden.size();
        hidden.push_back(field);
      }
    }
    keys.push_back(key);
  }

  std::vector<Row> rows;
  rowsRead = 0;
  for (bool more = source_->First(); more; more = source_->Next()) {
    ++rowsRead;
    if (WhereCondition && WhereCondition->Evaluate(context) != qrSqlTrue) continue;
    Row row(width + hidden.size());
    for (size_t c = 0; c < width; ++c) {
      if (resultExpressions_[c])
        resultExpressions_[c]->GetValue(context, row[c]);
      else
        source_->FieldAt(resultFields_[c])->GetValue(row[c]);
      if (row[c].IsEmpty()) row[c] = Variant::Null();
    }
    for (size_t h = 0; h < hidden.size(); ++h) {
      hidden[h]->GetValue(row[width + h]);
      if (row[width + h].IsEmpty()) row[width + h] = Variant::Null();
    }
    rows.push_back(std::move(row));
  }

  if (Distinct) {
    std::vector<Row> kept;
    std::vector<size_t> order(rows.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    auto less = [&](size_t a, size_t b) {
      for (size_t c = 0; c < width; ++c)
        if (int d = CompareNullable(rows[a][c], rows[b][c])) return d < 0;
      return a < b;
    };
    std::sort(order.begin(), order.end(), less);
    std::vector<bool> keep(rows.size(), false);
    for (size_t i = 0; i < order.size(); ++i) {
      bool same = i > 0;
      for (size_t c = 0; same && c < width; ++c) same = CompareNullable(rows[order[i]][c], rows[order[i - 1]][c]) == 0;
      if (!same) keep[order[i]] = true;
    }
    for (size_t i = 0; i < rows.size(); ++i)
      if (keep[i]) kept.push_back(std::move(rows[i]));
    rows.swap(kept);
  }

  if (!keys.empty()) {
    // NO NULLS and NULLS ONLY drop rows before the order is taken.
    std::erase_if(rows, [&](const Row& r) {
      for (const OrderKey& k : keys) {
        if (k.NullOrder == TqrSqlOrderItem::NoNulls && r[k.Column].IsNull()) return true;
        if (k.NullOrder == TqrSqlOrderItem::NullsOnly && !r[k.Column].IsNull()) return true;
      }
      return false;
    });
    std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
      for (const OrderKey& k : keys) {
        const Variant& x = a[k.Column];
        const Variant& y = b[k.Column];
        if (x.IsNull() || y.IsNull()) {
          if (x.IsNull() == y.IsNull()) continue;
          // Nulls come first in both directions unless NULLS LAST.
          const bool nullFirst = k.NullOrder != TqrSqlOrderItem::NullsLast &&
                                 !(k.NullOrder == TqrSqlOrderItem::NullsAsAscend && k.Descending);
          return x.IsNull() == nullFirst;
        }
        if (int d = CompareValues(x, y)) return k.Descending ? d > 0 : d < 0;
      }
      return false;
    });
  }

  // TOP n [PERCENT] [, s]: rows s ... s+n-1, s counting from 1.
  size_t first = 0, count = rows.size();
  if (TopCount >= 0) {
    const size_t start = TopStart > 1 ? size_t(TopStart - 1) : 0;
    first = std::min(start, rows.size());
    const size_t n = TopPercent ? rows.size() * size_t(TopCount) / 100 : size_t(TopCount);
    count = std::min(n, rows.size() - first);
  }

  TqrSqlFieldDefList defs;
  for (size_t c = 0; c < width; ++c) {
    const std::string name = Columns().GetColumn(int32_t(c)).GetName();
    if (resultExpressions_[c]) {
      TqrSqlSimpleExpression* e = resultExpressions_[c];
      TqrFieldType type = e->GetDataType(context);
      int32_t units = e->GetUnits(context);
      if (qrIsStringFieldType(type) && units <= 0) units = 255;
      defs.Add(name, type, units, e->GetDecimals(context));
    } else {
      TqrSqlFieldProxy* f = source_->FieldAt(resultFields_[c]);
      defs.Add(name, f->FieldType(), f->GetUnits(), f->GetDecimals());
    }
  }
  qrOwned<TqrSqlTableProxy> result(Database()->CreateTempTable(this, defs));
  for (size_t i = first; i < first + count; ++i) {
    result->InitRecord();
    for (size_t c = 0; c < width; ++c) {
      if (rows[i][c].IsNull())
        result->GetField(int32_t(c))->SetNull();
      else
        result->GetField(int32_t(c))->SetValue(rows[i][c], true, false);
    }
    result->InsertRecord();
  }

  TqrAbstractCursor* handed = result->GetCursor();
  SqlHostCursor* host = qrSqlHostOf(handed);
  TqrServerBaseCursor* serverCursor = host ? host->HostServerCursor() : nullptr;
  if (!serverCursor) RaiseStatementError("The result cannot be handed over by this engine");
  (void)handed->SetToBegin();
  result->BorrowedCursor = true;
  result->CursorHandedOut = true;
  cursor = serverCursor;
  return 0;
}

// ---------------------------------------------------------------------------
// A table expression of one query forwards to it.

TqrSqlSELECT* TqrSqlTableExp::SingleSelect() const {
  if (Join || NestedTableExp || Terms.Count() > 0 || !NonJoin || !NonJoin->Term) return nullptr;
  const TqrSqlNonJoinTableTerm* term = NonJoin->Term.get();
  if (term->IntersectOperands.Count() > 0 || !term->FirstOperand) return nullptr;
  return term->FirstOperand->Select.get();
}

void TqrSqlTableExp::Bind(bool first, TqrSqlContext* context) {
  if (TqrSqlSELECT* select = SingleSelect()) {
    select->SetDatabase(Database());
    select->Bind(first, context);
  }
}

int32_t TqrSqlTableExp::Execute(TqrSqlContext* context, bool& requestLive, TqrServerBaseCursor*& cursor,
                                int32_t& rowsRead, int32_t& rowsAffected) {
  TqrSqlSELECT* select = SingleSelect();
  if (!select) RaiseNotImplemented(ClassName());
  select->SetDatabase(Database());
  return select->Execute(context, requestLive, cursor, rowsRead, rowsAffected);
}

void TqrSqlTableExp::Unbind() {
  if (TqrSqlSELECT* select = SingleSelect()) select->Unbind();
}

}  // namespace qr
