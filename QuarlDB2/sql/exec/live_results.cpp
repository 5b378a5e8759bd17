// A live result: a client that asks for an updatable cursor gets a cursor
// on the query's single base table (its index, its key range, the WHERE
// as its filter) instead of a copy.  Every refusal is logged with its
// reason and leaves the copied result to the caller.
//
// Invariants:
//  1. The cursor shows exactly the rows the copy would: the WHERE condition
//     is always its filter; a key range only narrows what the filter reads
//     and is set only where the key orders as the comparison does (integer
//     keys, and text keys without locale for equality).
//  2. A query whose filter text could read anything but the table's own
//     columns (a sub-query, a parameter, a variable, a qualified or outer
//     name) or whose columns need a mapping is refused.
#include "contract/sql_server_host.h"
#include "dictionary/field_descriptors.h"
#include "dictionary/qrsdFilterEngineSQL.h"
#include "foundation/format.h"
#include "foundation/platform_exceptions.h"
#include "foundation/qrllWideString.h"
#include "foundation/variant.h"
#include "sql/eval/qrSqlRowRange.h"
#include "sql/proxy/qrsqlProxies.h"
#include "sql/tree/qrSqlCondExp.h"
#include "sql/tree/qrSqlCondExpPredicates.h"
#include "sql/tree/qrSqlContext.h"
#include "sql/tree/qrsqlTableExp.h"
#include "sql/tree/statement_blocks.h"
#include <string>
#include <vector>

namespace qr {

namespace {

const char* const kCannot = ", live request cannot be satisfied";

struct LiveLog {
  TqrSqlBlock* Block;
  void Line(const std::string& text) const {
    if (Block && Block->Logging()) Block->Log(text);
  }
  void Verbose(const std::string& text) const {
    if (Block && Block->Logging()) Block->LogVerbose(text);
  }
  bool Refuse(const std::string& reason) const {
    Line(reason + kCannot);
    return false;
  }
};

bool HoldsNode(TqrSqlNode* node, bool (*match)(TqrSqlNode*)) {
  if (!node) return false;
  struct Walk {
    TqrSqlNode* Self;
    bool (*Match)(TqrSqlNode*);
    bool Found = false;
    static void Visit(void* user, TqrSqlNode* n, void*) {
      auto* w = static_cast<Walk*>(user);
      if (n != w->Self && w->Match(n)) w->Found = true;
    }
  } walk{node, match};
  node->Iterate(&Walk::Visit, &walk, nullptr, true);
  return walk.Found;
}

bool IsQuery(TqrSqlNode* n) { return n->Is<TqrSqlRootNode>(); }

// Every name of the condition is a column of the table, unqualified: the
// filter text is evaluated against the table's record alone.
bool ReadsOnlyTable(TqrSqlNode* where, TqrSqlTableProxy* table) {
  struct Walk {
    TqrSqlTableProxy* Table;
    bool Ok = true;
    static void Visit(void* user, TqrSqlNode* n, void*) {
      auto* w = static_cast<Walk*>(user);
      if (n->Is<TqrSqlFacParm>()) w->Ok = false;
      if (!n->Is<TqrSqlFieldRef>()) return;
      auto* ref = static_cast<TqrSqlFieldRef*>(n);
      if (ref->GetArgumentCount() > 0) return;  // a function: its arguments are walked too
      if (!ref->GetTableName().empty() || !ref->Field || ref->Field->OwnerTable() != w->Table) w->Ok = false;
    }
  } walk{table};
  where->Iterate(&Walk::Visit, &walk, nullptr, true);
  return walk.Ok;
}

// Whether the key segment can carry the operator: its order is the
// comparison's (see the row ranges' rule).
bool SegmentCarries(const TqrSqlIndexSegmentInfo& segment, TqrSqlFieldProxy* field, uint8_t op) {
  using FT = TqrFieldType;
  const FT t = field->RealType();
  const bool integer = t == FT::qrtByte || t == FT::qrtWord16 || t == FT::qrtWord32 || t == FT::qrtInt8 ||
                       t == FT::qrtInt16 || t == FT::qrtInt32 || t == FT::qrtInt64 || t == FT::qrtAutoInc;
  if (integer) return true;
  if (!qrIsStringFieldType(t) || field->GetDecimals() > 0 || field->GetLocale() || segment.Locale) return false;
  return op == qrCmpEqual && !segment.IgnoreCase;
}

}  // namespace

// ---------------------------------------------------------------------------
// Key ranges

namespace {

struct RangeSearch {
  TqrSqlContext* Context;
  TqrSqlTableProxy* Table;
  TqrSqlCondTerm* Term;
  const TqrSqlIndexSegmentInfoArray& Segments;
  LiveLog Log;
  std::vector<Variant> Low, High;
  std::vector<TqrSqlCondFactor*> Used;

  // The factor's key condition on the table with a constant value; false
  // (and the reason logged) otherwise.
  bool Condition(TqrSqlCondFactor* f, TqrSqlKeyCondition& k, Variant& value) {
    if (!qrSqlGetKeyCondition(f, Context, Table, false, k) || k.NullRelation || k.Operator == qrCmpIn) return false;
    Log.Verbose("  Found relation:\"" + qrWideStringToString(f->ToString()) + "\"");
    auto* e = k.Value && k.Value->Is<TqrSqlSimpleExpression>() ? static_cast<TqrSqlSimpleExpression*>(k.Value) : nullptr;
    if (!e || !e->IsConstant(Context)) {
      Log.Verbose("  key does not match conditions:");
      Log.Verbose("    argument is not a simple expression");
      return false;
    }
    e->GetValue(Context, value);
    return true;
  }

  bool Fits(TqrSqlKeyCondition& k, const TqrSqlIndexSegmentInfo& segment) {
    TqrSqlFieldProxy* field = Table->FieldAt(segment.FieldNumber);
    if (k.Field != field) {
      Log.Verbose("  key does not match conditions:");
      Log.Verbose("    not the right column name (\"" + k.Field->GetName() + "\" vs \"" + field->GetName() + "\")");
      return false;
    }
    if (!SegmentCarries(segment, field, k.Operator)) {
      Log.Verbose("  key does not match conditions:");
      Log.Verbose("    case mismatch");
      return false;
    }
    return true;
  }

  // The closing bound of a half-open range: the first factor on the same
  // field with the wanted operator.
  bool FindRangeClosure(int32_t depth, uint8_t wanted, bool high) {
    Log.Verbose("  Looking for closure expression");
    for (TqrSqlCondFactor* f : Term->Factors.Items()) {
      TqrSqlKeyCondition k;
      Variant value;
      if (!Condition(f, k, value)) continue;
      if (k.Field != Table->FieldAt(Segments[size_t(depth)].FieldNumber)) {
        Log.Verbose("  key does not match conditions");
        continue;
      }
      if (k.Operator != wanted) {
        Log.Verbose("  not the right operator");
        continue;
      }
      if (value.IsEmptyOrNull()) continue;
      (high ? High : Low)[size_t(depth)] = value;
      Used.push_back(f);
      Log.Verbose("  Range closed!");
      return true;
    }
    Log.Verbose("  none found");
    return false;
  }

  // The depth of the deepest segment the term gives a bound for (-1:
  // none); segments before it have equal low and high values.
  int32_t BuildKeyRange(int32_t depth) {
    if (depth >= int32_t(Segments.size())) {
      Log.Verbose("Not enough columns in index key");
      return depth - 1;
    }
    const TqrSqlIndexSegmentInfo& segment = Segments[size_t(depth)];
    Log.Verbose("Considering equality expressions (if any)");
    for (TqrSqlCondFactor* f : Term->Factors.Items()) {
      TqrSqlKeyCondition k;
      Variant value;
      if (!Condition(f, k, value) || k.Operator != qrCmpEqual || !Fits(k, segment)) continue;
      if (value.IsEmptyOrNull()) {
        Log.Verbose("  NULL value argument");
        return -1;
      }
      Low[size_t(depth)] = High[size_t(depth)] = value;
      Used.push_back(f);
      Log.Verbose("  equal range found");
      return BuildKeyRange(depth + 1);
    }
    if (!segment.Ascending) return depth - 1;
    Log.Verbose("Considering non-equality expressions (if any)");
    for (TqrSqlCondFactor* f : Term->Factors.Items()) {
      TqrSqlKeyCondition k;
      Variant value;
      if (!Condition(f, k, value) || k.Operator == qrCmpEqual || !Fits(k, segment)) continue;
      if (value.IsEmptyOrNull()) {
        Log.Verbose("  NULL value argument");
        return -1;
      }
      switch (k.Operator) {
        case qrCmpLessOrEqual:
          High[size_t(depth)] = value;
          Log.Verbose("  <= sub-range found");
          (void)FindRangeClosure(depth, qrCmpGreaterOrEqual, false);
          break;
        case qrCmpGreaterOrEqual:
          Low[size_t(depth)] = value;
          Log.Verbose("  >= sub-range found");
          (void)FindRangeClosure(depth, qrCmpLessOrEqual, true);
          break;
        default:
          // Strict bounds would need open range ends; the filter keeps
          // them exact, so they narrow nothing here.
          Log.Verbose("  unsupported operator");
          continue;
      }
      Used.push_back(f);
      return depth;
    }
    return depth - 1;
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// The live request

TqrSqlTableProxy* TqrSqlSELECT::TryLiveResult(TqrSqlContext* context, std::vector<TqrSqlLiveColumn>& columns) {
  columns.clear();
  LiveLog log{GetBlock()};
  log.Line("Live result requested");
  auto refuse = [&](const std::string& reason) -> TqrSqlTableProxy* {
    log.Refuse(reason);
    return nullptr;
  };
  bool intermediate = false;
  TqrSqlTableProxy* table = SourceCount() > 0 ? SourceTable(0, intermediate) : nullptr;

  if (HoldsNode(WhereCondition.get(), &IsQuery) || HoldsNode(SelectList.get(), &IsQuery))
    return refuse("Query has sub query");
  if (!IntoTableName.Get().empty()) return refuse("Query has INTO clause");
  const std::string tableName = table ? table->TableName() : std::string();
  if (!intermediate && IsSystemTableName(tableName)) return refuse("Request is for a system table");
  if (SourceCount() != 1) return refuse("Request is for multi-table query");
  if (intermediate || !table || tableName.empty()) return refuse("Outermost table is an intermediate result");
  if ((GroupList && GroupList->GetCount() > 0) || HavingCondition) return refuse("Query is grouped");
  if (TopCount >= 0) return refuse("Request is limited");
  if (Distinct) return refuse("Request is for distinct values");
  auto* item = static_cast<TqrSqlTableRef*>(FromList->GetItem(0));
  if (!item->DatabaseName.Get().empty()) return refuse("Table is not part of the current default database");
  // A cursor on the table shows its columns as they are: every other list
  // would need a mapping of the record.
  const bool singleStar = SelectList == nullptr || SelectList->GetCount() == 0 ||
                          (SelectList->GetCount() == 1 && [&] {
                            TqrSqlFieldRef* c = qrSqlSelectedColumn(
                                static_cast<TqrSqlSelection*>(SelectList->GetItem(0))->Expression.get());
                            return c && c->GetFieldName().empty() && c->GetTableName().empty();
                          }());
  // Otherwise each column is a field of the table under its own name, or
  // an expression over the table's columns worked out for every record.
  for (int32_t i = 0; !singleStar && i < SelectList->GetCount(); ++i) {
    TqrSqlSimpleExpression* e = static_cast<TqrSqlSelection*>(SelectList->GetItem(i))->Expression.get();
    std::string text = qrWideStringToString(e->ToString());
    text.erase(0, text.find_first_not_of(' '));
    TqrSqlFieldRef* c = qrSqlSelectedColumn(e);
    if (!qrSqlLiveMapper() || (c && c->GetFieldName().empty()) || i >= Columns().GetCount())
      return refuse("A Column requested (" + text + ") is not all simple source columns");
    TqrSqlLiveColumn column;
    column.Name = Columns().GetColumn(i).GetName();
    if (c && c->Field && c->Field->OwnerTable() == table && qrSameText(c->Field->GetName(), column.Name)) {
      column.BaseField = c->Field->FieldIndex();
      columns.push_back(std::move(column));
      continue;
    }
    column.Type = e->GetDataType(context);
    if (qrIsBlobFieldType(column.Type) || column.Type == TqrFieldType::qrtByteArray)
      return refuse("Column expression \"" + text + "\" is a BLOB expression");
    if (!ReadsOnlyTable(e, table))
      return refuse("A Column requested (" + text + ") is not all simple source columns");
    column.Expression = e->ToString();
    column.Units = e->GetUnits(context);
    column.Decimals = e->GetDecimals(context);
    if (qrIsStringFieldType(column.Type) && column.Units <= 0) column.Units = 255;
    columns.push_back(std::move(column));
  }
  if (WhereCondition && !ReadsOnlyTable(WhereCondition.get(), table))
    return refuse("Not able to build valid SQL filter");

  // ORDER BY: the first index whose leading segments give that order.
  std::string matched;
  std::vector<std::string> names;
  for (int32_t i = 0; i < table->GetIndexCount(); ++i) names.push_back(table->GetIndexNameAt(i));
  if (OrderList && OrderList->GetCount() > 0) {
    log.Verbose("Query is ordered - look for matching index");
    log.Verbose("  Columns:");
    for (int32_t c = 0; c < Columns().GetCount(); ++c) log.Verbose("  " + Columns().GetColumn(c).GetName());
    for (const std::string& name : names) {
      log.Verbose("Considering index: " + name);
      TqrSqlIndexDetails details;
      if (!table->GetIndexDetails(name, details)) continue;
      if (int32_t(details.Segments.size()) < OrderList->GetCount()) {
        log.Verbose("  not all requested columns present in key");
        continue;
      }
      bool match = true;
      for (int32_t k = 0; match && k < OrderList->GetCount(); ++k) {
        auto* order = static_cast<TqrSqlOrderItem*>(OrderList->GetItem(k));
        const TqrSqlIndexSegmentInfo& segment = details.Segments[size_t(k)];
        const std::string column = order->Column ? qrSqlStripQuotes(order->Column->GetColumnName()) : std::string();
        const std::string field = table->FieldAt(segment.FieldNumber)->GetName();
        const std::string position = "  Column #" + std::to_string(k);
        if (column.empty() || !qrSameText(column, field)) {
          log.Verbose("  Column \"" + column + "\" not present in key");
          match = false;
        } else if (order->Descending == segment.Ascending) {
          log.Verbose(position + " is sorted in the wrong direction");
          match = false;
        } else if (order->IgnoreCase != segment.IgnoreCase) {
          log.Verbose(position + " has different casing semantics");
          match = false;
        } else if ((segment.Locale != nullptr) != (order->LocaleId != 0) || segment.Locale ||
                   table->FieldAt(segment.FieldNumber)->GetLocale()) {
          // Text keys under a locale order as the key's collation says,
          // which an ORDER BY item does not name.
          log.Verbose(position + " has different locale semantics");
          match = false;
        } else {
          const TqrNullBehaviour wanted = order->NullOrder == TqrSqlOrderItem::NullsLast ? TqrNullBehaviour::nbBottom
                                          : order->NullOrder == TqrSqlOrderItem::NullsAsAscend
                                              ? TqrNullBehaviour::nbAsAscend
                                              : TqrNullBehaviour::nbTop;
          if (order->NullOrder == TqrSqlOrderItem::NoNulls || order->NullOrder == TqrSqlOrderItem::NullsOnly ||
              wanted != segment.NullBehaviour) {
            log.Verbose(position + " has different null behaviour");
            match = false;
          }
        }
      }
      if (match) {
        matched = name;
        break;
      }
    }
    if (matched.empty()) return refuse("Query is ordered in a way that does not match an existing index");
    log.Line("Found matching index:" + matched);
  }

  // The cursor the client changes the table through: the table opened
  // anew for writing (the query's own source is read-only).
  auto fresh = [&]() -> TqrSqlTableProxy* {
    TqrSqlTableProxy* t = Database()->OpenTable(this, "", "", true, 1, table->Alias(), tableName);
    if (!t) throw Exception("The table cannot be opened for writing");
    return t;
  };
  const bool trueWhere =
      !WhereCondition || (WhereCondition->IsConstant(context) && WhereCondition->Evaluate(context) == qrSqlTrue);
  qrOwned<TqrSqlTableProxy> clone;
  try {
    if (trueWhere) {
      clone.reset(fresh());
      if (!matched.empty()) clone->SwitchToIndex(matched);
    } else {
      log.Verbose("Query has a WHERE clause");
      TqrSqlCondTerm* term = WhereCondition->Terms.Count() == 1 ? WhereCondition->Terms.Get(0) : nullptr;
      auto tryIndex = [&](const std::string& name, int32_t& depth) -> qrOwned<TqrSqlTableProxy> {
        TqrSqlIndexDetails details;
        depth = -1;
        if (!table->GetIndexDetails(name, details) || details.Segments.empty()) return {};
        log.Verbose("Trying to build range using index " + name);
        RangeSearch search{context, table, term, details.Segments, log, {}, {}, {}};
        search.Low.assign(details.Segments.size(), Variant());
        search.High.assign(details.Segments.size(), Variant());
        depth = search.BuildKeyRange(0);
        if (depth < 0) {
          log.Verbose("Did not find range");
          return {};
        }
        log.Verbose("Found range. Depth:" + std::to_string(depth + 1));
        int32_t lows = 0, highs = 0;
        while (lows < int32_t(search.Low.size()) && !search.Low[size_t(lows)].IsEmpty()) ++lows;
        while (highs < int32_t(search.High.size()) && !search.High[size_t(highs)].IsEmpty()) ++highs;
        qrOwned<TqrSqlTableProxy> c(fresh());
        c->SwitchToIndex(name);
        c->SetRange(search.Low, search.High, 0, true, true, highs, lows);
        return c;
      };
      if (!matched.empty()) {
        log.Verbose("Index previously selected. Looking for possible ranges on that index");
        int32_t depth = -1;
        if (term) clone = tryIndex(matched, depth);
        if (!clone) {
          clone.reset(fresh());
          clone->SwitchToIndex(matched);
        }
      } else {
        log.Verbose("No index previously selected. Looking for possible ranges on any index");
        int32_t best = -1;
        for (const std::string& name : term ? names : std::vector<std::string>{}) {
          int32_t depth = -1;
          qrOwned<TqrSqlTableProxy> c = tryIndex(name, depth);
          if (!c || depth < best) continue;
          log.Verbose("Best so far");
          best = depth;
          clone = std::move(c);
        }
        if (!clone) clone.reset(fresh());
      }
      // The WHERE as the cursor's filter.
      qrOwned<TqrSqlFilterDescriptor> filter(create<TqrSqlFilterDescriptor>());
      filter->Create(WhereCondition->ToString());
      TqrFilterHandle handle = 0;
      int32_t r = clone->GetCursor()->FilterAddCustom(filter.get(), handle);
      if (r == 0) r = clone->GetCursor()->FilterActivate(handle);
      if (r != 0) return refuse("Not able to build valid SQL filter");
    }
  } catch (const std::exception&) {
    return refuse("Not able to build valid SQL filter");
  }
  return clone.release();
}

}  // namespace qr
