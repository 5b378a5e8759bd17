// One Reduce step of a SELECT: its WHERE condition simplifies itself, else
// at most one query rewrite applies:
//  - an outer join whose null-extended rows the WHERE condition rejects
//    becomes an inner (or one-sided) join;
//  - an IN sub-query that is an AND factor of the only WHERE term becomes
//    a DISTINCT derived table joined by "=";
//  - an EXISTS whose query is one correlated equality becomes an IN
//    sub-query of the enclosing query.
// New parts are parsed from SQL text and cloned into the tree, so the
// rewritten tree holds no token of a foreign token list.
//
// Invariants:
//  1. A rewrite applies only where the result cannot change: names that
//     could reach another table after the rewrite (unqualified columns,
//     correlations), row multiplicity (the derived table is DISTINCT and
//     the factor stands in the only AND term) and Null rules (NOT IN and
//     negated factors stay) are checked first; what cannot be checked
//     (no database to read the tables' columns from) is left unrewritten.
//  2. A rewrite changes the statement for good: its text, stream and later
//     bindings are the rewritten ones.
#include "dictionary/field_descriptors.h"
#include "foundation/platform_exceptions.h"
#include "foundation/qrllWideString.h"
#include "foundation/qrsdTypes.h"
#include "sql/lex/CocoaBaseW.h"
#include "sql/parse/qrSQLParse.h"
#include "sql/proxy/qrsqlProxies.h"
#include "sql/tree/qrSqlCondExp.h"
#include "sql/tree/qrSqlCondExpPredicates.h"
#include "sql/tree/qrsqlTableExp.h"
#include "sql/tree/statement_blocks.h"
#include <memory>
#include <string>
#include <vector>

namespace qr {

namespace {

std::string Plain(const std::string& name) { return qrSqlStripQuotes(name); }

bool SameRewriteName(std::string_view a, std::string_view b) { return !a.empty() && qrSameText(a, b); }

std::u16string NodeText(const TqrSqlNode* node) { return node ? node->ToString() : std::u16string(); }

std::u16string Q(std::string_view name) { return qrSqlQuoteName(name); }

std::u16string UpperAscii(std::u16string text) {
  for (char16_t& c : text)
    if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
  return text;
}

// The name a FROM item is known by: its alias, else its table name.
std::string FromItemName(const TqrSqlTableRef* item) {
  const std::string alias = Plain(item->Alias.Get());
  return alias.empty() ? Plain(item->TableName.Get()) : alias;
}

// A FROM item that names a stored table (no derived table, join or
// table function).
bool IsPlainTable(const TqrSqlTableRef* item) {
  return item && !item->Nested && item->FunctionName.Get().empty() && !item->TableName.Get().empty();
}

// The column an expression is: one term, one unsigned column factor, no
// arguments; null otherwise.
TqrSqlFieldRef* RewriteColumnOf(TqrSqlSimpleExpression* expression) {
  TqrSqlFac* f = expression ? expression->SingleFactor() : nullptr;
  if (!f || f->Negated || !f->Is<TqrSqlFacColumn>()) return nullptr;
  auto* ref = static_cast<TqrSqlFieldRef*>(f->Operand());
  if (!ref || ref->GetArgumentCount() > 0 || ref->GetFieldName().empty()) return nullptr;
  return ref;
}

TqrSqlSELECT* RewriteSelectOf(TqrSqlNode* node) {
  return node && node->Is<TqrSqlSELECT>() ? static_cast<TqrSqlSELECT*>(node) : nullptr;
}

TqrSqlTableRef* FromItem(TqrSqlSELECT& query, int32_t i) {
  return static_cast<TqrSqlTableRef*>(query.FromList->GetItem(i));
}

// The column names of a stored table; false when it cannot be read (no
// database, no such table).
struct ColumnInfo {
  std::string Name;
  TqrFieldType Type;
  // Text that "=" and DISTINCT might tell apart differently: fixed-length
  // (compared without trailing blanks) or under a locale.
  bool TextRules = false;
};

bool ReadColumns(TqrSqlSELECT& owner, const TqrSqlTableRef* item, std::vector<ColumnInfo>& columns) {
  TqrSqlDatabaseProxy* database = owner.Database();
  if (!database || !IsPlainTable(item)) return false;
  qrOwned<TqrSqlTableProxy> table;
  try {
    table.reset(database->OpenTable(&owner, Plain(item->DatabaseName.Get()), "", false, 0, "",
                                    Plain(item->TableName.Get())));
  } catch (const std::exception&) {
    return false;
  }
  if (!table) return false;
  for (int32_t i = 0; i < table->GetFieldCount(); ++i)
    if (TqrSqlFieldProxy* f = table->FieldAt(i); !f->IsHidden())
      columns.push_back({f->GetName(), f->FieldType(),
                         qrIsStringFieldType(f->FieldType()) && (f->GetDecimals() > 0 || f->GetLocale() != nullptr)});
  return true;
}

const ColumnInfo* FindColumn(const std::vector<ColumnInfo>& columns, std::string_view name) {
  for (const ColumnInfo& c : columns)
    if (SameRewriteName(c.Name, name)) return &c;
  return nullptr;
}

bool HasColumn(const std::vector<ColumnInfo>& columns, std::string_view name) { return FindColumn(columns, name); }

// Every column reference below node (sub-queries entered when deep).
std::vector<TqrSqlFieldRef*> References(TqrSqlNode* node, bool deep) {
  std::vector<TqrSqlFieldRef*> out;
  if (!node) return out;
  struct Walk {
    static void Visit(void* user, TqrSqlNode* n, void*) {
      if (n->Is<TqrSqlFieldRef>()) static_cast<std::vector<TqrSqlFieldRef*>*>(user)->push_back(static_cast<TqrSqlFieldRef*>(n));
    }
  };
  node->Iterate(&Walk::Visit, &out, nullptr, deep);
  return out;
}

bool HoldsQuery(TqrSqlNode* node) {
  bool found = false;
  if (!node) return false;
  struct Walk {
    TqrSqlNode* Self;
    bool* Found;
    static void Visit(void* user, TqrSqlNode* n, void*) {
      auto* w = static_cast<Walk*>(user);
      if (n != w->Self && n->Is<TqrSqlRootNode>()) *w->Found = true;
    }
  } walk{node, &found};
  node->Iterate(&Walk::Visit, &walk, nullptr, true);
  return found;
}

bool HoldsAggregate(TqrSqlNode* node) {
  bool found = false;
  if (!node) return false;
  struct Walk {
    static void Visit(void* user, TqrSqlNode* n, void*) {
      if (n->Is<TqrSqlAggregate>()) *static_cast<bool*>(user) = true;
    }
  };
  node->Iterate(&Walk::Visit, &found, nullptr, false);
  return found;
}

// A query over one stored table whose every name is its own: each column
// reference is qualified by the table's name, or unqualified and one of
// its columns.  No nested query, grouping, TOP or INTO.
bool IsSelfContained(TqrSqlSELECT& query, const std::vector<ColumnInfo>& columns) {
  if (!query.FromList || query.FromList->GetCount() != 1 || !IsPlainTable(FromItem(query, 0))) return false;
  if (query.GroupList || query.HavingCondition || query.TopCount >= 0 || !query.IntoTableName.Get().empty())
    return false;
  if (HoldsQuery(query.SelectList.get()) || HoldsQuery(query.WhereCondition.get())) return false;
  if (HoldsAggregate(query.SelectList.get()) || HoldsAggregate(query.WhereCondition.get())) return false;
  const std::string name = FromItemName(FromItem(query, 0));
  for (TqrSqlNode* part : {static_cast<TqrSqlNode*>(query.SelectList.get()), static_cast<TqrSqlNode*>(query.WhereCondition.get())})
    for (TqrSqlFieldRef* ref : References(part, false)) {
      if (ref->GetArgumentCount() > 0) continue;  // a routine call: its arguments are walked too
      const std::string qualifier = Plain(ref->GetTableName());
      const std::string column = Plain(ref->GetFieldName());
      if (column.empty()) return false;  // "*" and friends
      if (!qualifier.empty() ? !SameRewriteName(qualifier, name) : !HasColumn(columns, column)) return false;
    }
  return true;
}

// A statement parsed from text; its query, as a clone under the parent,
// is what callers keep.
struct Parsed {
  std::unique_ptr<TTokenList> Tokens;
  qrOwned<TqrSqlBlock> Block;
  TqrSqlSELECT* Query = nullptr;
};

bool ParseQuery(const std::u16string& text, Parsed& out) {
  try {
    out.Block = qrSqlParseText(std::make_shared<const std::u16string>(text), out.Tokens);
  } catch (const std::exception&) {
    return false;
  }
  if (!out.Block || out.Block->StatementCount() != 1) return false;
  TqrSqlRootNode* statement = out.Block->Statement(0);
  if (statement->Is<TqrSqlTableExp>()) out.Query = static_cast<TqrSqlTableExp*>(statement)->SingleSelect();
  if (!out.Query) out.Query = RewriteSelectOf(statement);
  return out.Query != nullptr;
}

// ---------------------------------------------------------------------------
// Outer joins

// Some AND factor of the term compares a column qualified by `name` with
// an operator from "=" to NOT IN: a null-extended row of that table makes
// the factor Unknown, so the term cannot be True.
bool TermRejects(TqrSqlCondTerm* term, std::string_view name) {
  for (TqrSqlCondFactor* f : term->Factors.Items()) {
    TqrSqlCP* p = f->Predicate.get();
    auto qualified = [&](TqrSqlSimpleExpression* e) {
      TqrSqlFieldRef* ref = RewriteColumnOf(e);
      return ref && SameRewriteName(Plain(ref->GetTableName()), name);
    };
    if (p && p->Is<TqrSqlCPSimple>()) {
      auto* s = static_cast<TqrSqlCPSimple*>(p);
      if (s->Operator < qrCmpEqual || s->Operator > qrCmpNotEqual || s->AllOrAny) continue;
      if (qualified(s->Left.get()) || qualified(s->Right.get())) return true;
    } else if (p && p->Is<TqrSqlCPIn>()) {
      auto* in = static_cast<TqrSqlCPIn*>(p);
      // A Null tested against an empty query is False for IN and True for
      // NOT IN: under a NOT such a factor lets the null-extended row through.
      const bool query = in->Set && in->Set->Is<TqrSqlInSub>();
      if (query && (in->Set->Negated != f->Negated)) continue;
      if (qualified(in->Value.get())) return true;
    }
  }
  return false;
}

bool RejectsNullExtended(TqrSqlCondExp* where, const TqrSqlTableRef* side) {
  if (!where || where->Terms.Count() == 0 || !side || side->Nested) return false;
  const std::string name = FromItemName(side);
  if (name.empty()) return false;
  for (TqrSqlCondTerm* term : where->Terms.Items())
    if (!TermRejects(term, name)) return false;
  return true;
}

bool RewriteOuterJoin(TqrSqlSELECT& query) {
  if (!query.WhereCondition || !query.FromList) return false;
  for (int32_t i = 0; i < query.FromList->GetCount(); ++i) {
    TqrSqlTableRef* item = FromItem(query, i);
    TqrSqlTableExp* e = item->Nested.get();
    if (!e || !e->Join || e->NonJoin || e->NestedTableExp || e->Terms.Count() > 0) continue;
    TqrSqlJoinTableExp* join = e->Join.get();
    TqrSqlCondExp* where = query.WhereCondition.get();
    switch (join->JoinKind) {
      case TqrSqlJoinTableExp::Left:
        if (!RejectsNullExtended(where, join->RightTable.get())) continue;
        join->JoinKind = TqrSqlJoinTableExp::Inner;
        return true;
      case TqrSqlJoinTableExp::Right:
        if (!RejectsNullExtended(where, join->LeftTable.get())) continue;
        join->JoinKind = TqrSqlJoinTableExp::Inner;
        return true;
      case TqrSqlJoinTableExp::Full:
        if (RejectsNullExtended(where, join->LeftTable.get())) {
          join->JoinKind = TqrSqlJoinTableExp::Left;
          return true;
        }
        if (RejectsNullExtended(where, join->RightTable.get())) {
          join->JoinKind = TqrSqlJoinTableExp::Right;
          return true;
        }
        continue;
      default: continue;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// IN flattening

const char* const kFlattenedPrefix = "flattened_in_table_";

std::u16string InnerColumnText(TqrSqlFieldRef* column) {
  const std::string qualifier = Plain(column->GetTableName());
  return (qualifier.empty() ? std::u16string() : Q(qualifier) + u".") + Q(Plain(column->GetFieldName()));
}

bool FlattenIn(TqrSqlSELECT& query) {
  if (!query.WhereCondition || query.WhereCondition->Terms.Count() != 1) return false;
  if (!query.FromList || query.FromList->GetCount() != 1 || !query.SelectList || query.SelectList->GetCount() == 0)
    return false;
  TqrSqlTableRef* item = FromItem(query, 0);
  if (!IsPlainTable(item)) return false;
  const std::string name = FromItemName(item);
  // Every select item reads the table by its name, so that the new FROM
  // item adds no result column.
  const std::u16string prefix = UpperAscii(Q(name) + u".");
  for (int32_t i = 0; i < query.SelectList->GetCount(); ++i) {
    std::u16string text = NodeText(query.SelectList->GetItem(i));
    const size_t b = text.find_first_not_of(u' ');
    text = b == std::u16string::npos ? std::u16string() : UpperAscii(text.substr(b));
    if (text.compare(0, prefix.size(), prefix) != 0) return false;
  }
  std::vector<ColumnInfo> outerColumns;
  if (!ReadColumns(query, item, outerColumns)) return false;

  TqrSqlCondTerm* term = query.WhereCondition->Terms.Get(0);
  for (TqrSqlCondFactor* factor : term->Factors.Items()) {
    if (factor->Negated || !factor->Predicate || !factor->Predicate->Is<TqrSqlCPIn>()) continue;
    auto* in = static_cast<TqrSqlCPIn*>(factor->Predicate.get());
    if (!in->Set || !in->Set->Is<TqrSqlInSub>() || in->Set->Negated) continue;
    TqrSqlSELECT* sub = RewriteSelectOf(static_cast<TqrSqlInSub*>(in->Set.get())->Query.get());
    TqrSqlFieldRef* outer = RewriteColumnOf(in->Value.get());
    if (!sub || !outer) continue;
    const std::string outerQualifier = Plain(outer->GetTableName());
    const std::string outerColumn = Plain(outer->GetFieldName());
    if (!outerQualifier.empty() ? !SameRewriteName(outerQualifier, name) : !HasColumn(outerColumns, outerColumn)) continue;
    if (!sub->SelectList || sub->SelectList->GetCount() != 1) continue;
    auto* selection = static_cast<TqrSqlSelection*>(sub->SelectList->GetItem(0));
    TqrSqlFieldRef* inner = qrSqlSelectedColumn(selection->Expression.get());
    if (!inner || inner->GetArgumentCount() > 0 || inner->GetFieldName().empty()) continue;
    std::vector<ColumnInfo> innerColumns;
    if (!sub->FromList || sub->FromList->GetCount() != 1 || !ReadColumns(*sub, FromItem(*sub, 0), innerColumns) ||
        !IsSelfContained(*sub, innerColumns))
      continue;
    const std::string innerColumn = Plain(inner->GetFieldName());
    // DISTINCT needs an order on the column, and must keep apart only
    // values "=" keeps apart: otherwise an outer row could meet two.
    const ColumnInfo* innerInfo = FindColumn(innerColumns, innerColumn);
    if (!innerInfo || qrIsBlobFieldType(innerInfo->Type) || innerInfo->Type == TqrFieldType::qrtByteArray ||
        innerInfo->Type == TqrFieldType::qrtInterval || innerInfo->TextRules)
      continue;

    // The new FROM item's column must not capture a name of the query:
    // an unqualified reference elsewhere to a column of that name would
    // become ambiguous.
    bool clash = false;
    for (TqrSqlFieldRef* ref : References(&query, true)) {
      if (ref->GetArgumentCount() > 0 || !ref->GetTableName().empty()) continue;
      bool inSub = false;
      for (TqrSqlNode* p = ref; p && !inSub; p = p->Parent()) inSub = p == sub;
      if (!inSub && SameRewriteName(Plain(ref->GetFieldName()), innerColumn)) clash = true;
    }
    if (query.OrderList)
      for (int32_t i = 0; i < query.OrderList->GetCount(); ++i) {
        auto* order = static_cast<TqrSqlOrderItem*>(query.OrderList->GetItem(i));
        if (order->Column && order->Column->GetTableName().empty() &&
            SameRewriteName(Plain(order->Column->GetColumnName()), innerColumn))
          clash = true;
      }
    if (clash) continue;

    const std::string derivedName = kFlattenedPrefix + std::to_string(query.FromList->GetCount());
    const TqrSqlTableRef* innerItem = FromItem(*sub, 0);
    const std::u16string derived =
        u"SELECT * FROM (SELECT DISTINCT " + InnerColumnText(inner) + u" FROM" + NodeText(innerItem) +
        (sub->WhereCondition ? u" WHERE" + NodeText(sub->WhereCondition.get()) : u"") + u") " + Q(derivedName) +
        u" WHERE " + Q(derivedName) + u"." + Q(innerColumn) + u" = " + Q(name) + u"." + Q(outerColumn);
    Parsed parsed;
    if (!ParseQuery(derived, parsed) || !parsed.Query->FromList || parsed.Query->FromList->GetCount() != 1 ||
        !parsed.Query->WhereCondition || parsed.Query->WhereCondition->Terms.Count() != 1 ||
        parsed.Query->WhereCondition->Terms.Get(0)->Factors.Count() != 1)
      continue;
    TqrSqlNode* newItem = parsed.Query->FromList->GetItem(0)->Clone(query.FromList->Owner());
    query.FromList->Add(newItem);
    // The comparison takes the IN factor's place (and frees its query).
    factor->Assign(*parsed.Query->WhereCondition->Terms.Get(0)->Factors.Get(0));
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// EXISTS to IN

bool RewriteExists(TqrSqlSELECT& query) {
  if (!query.WhereCondition || query.WhereCondition->Terms.Count() != 1 || !query.FromList ||
      query.FromList->GetCount() == 0)
    return false;
  TqrSqlTableRef* first = FromItem(query, 0);
  if (!IsPlainTable(first)) return false;
  const std::string outerName = FromItemName(first);
  TqrSqlCondTerm* term = query.WhereCondition->Terms.Get(0);
  for (TqrSqlCondFactor* factor : term->Factors.Items()) {
    if (factor->Negated || !factor->Predicate || !factor->Predicate->Is<TqrSqlCPExists>()) continue;
    TqrSqlSELECT* sub = RewriteSelectOf(static_cast<TqrSqlCPExists*>(factor->Predicate.get())->Query.get());
    if (!sub || !sub->FromList || sub->FromList->GetCount() != 1) continue;
    TqrSqlTableRef* innerItem = FromItem(*sub, 0);
    if (!IsPlainTable(innerItem) || !innerItem->DatabaseName.Get().empty()) continue;
    if (sub->GroupList || sub->HavingCondition || sub->TopCount >= 0 || !sub->IntoTableName.Get().empty()) continue;
    if (HoldsAggregate(sub->SelectList.get())) continue;
    if (!sub->WhereCondition || sub->WhereCondition->Terms.Count() != 1) continue;
    TqrSqlCondTerm* innerTerm = sub->WhereCondition->Terms.Get(0);
    if (innerTerm->Factors.Count() != 1) continue;
    TqrSqlCondFactor* only = innerTerm->Factors.Get(0);
    if (only->Negated || !only->Predicate || !only->Predicate->Is<TqrSqlCPSimple>()) continue;
    auto* eq = static_cast<TqrSqlCPSimple*>(only->Predicate.get());
    if (eq->Operator != qrCmpEqual || eq->AllOrAny) continue;
    TqrSqlFieldRef* left = RewriteColumnOf(eq->Left.get());
    TqrSqlFieldRef* right = RewriteColumnOf(eq->Right.get());
    if (!left || !right) continue;
    // One side the enclosing query's first table by its name, the other a
    // column of the inner table (its name, or a name the table has: the
    // inner table hides the outer one).
    std::vector<ColumnInfo> innerColumns;
    if (!ReadColumns(*sub, innerItem, innerColumns)) continue;
    const std::string innerName = FromItemName(innerItem);
    auto isOuter = [&](TqrSqlFieldRef* r) {
      return SameRewriteName(Plain(r->GetTableName()), outerName) && !SameRewriteName(outerName, innerName);
    };
    auto isInner = [&](TqrSqlFieldRef* r) {
      const std::string q = Plain(r->GetTableName());
      return (q.empty() ? true : SameRewriteName(q, innerName)) && HasColumn(innerColumns, Plain(r->GetFieldName()));
    };
    TqrSqlFieldRef* outer = nullptr;
    TqrSqlFieldRef* inner = nullptr;
    if (isOuter(left) && isInner(right)) outer = left, inner = right;
    else if (isOuter(right) && isInner(left)) outer = right, inner = left;
    if (!outer) continue;

    const std::u16string text = u"SELECT * FROM x WHERE " + Q(outerName) + u"." + Q(Plain(outer->GetFieldName())) +
                                u" IN (SELECT DISTINCT " + Q(Plain(inner->GetFieldName())) + u" FROM" +
                                NodeText(innerItem) + u")";
    Parsed parsed;
    if (!ParseQuery(text, parsed) || !parsed.Query->WhereCondition ||
        parsed.Query->WhereCondition->Terms.Count() != 1 ||
        parsed.Query->WhereCondition->Terms.Get(0)->Factors.Count() != 1)
      continue;
    // In place of the EXISTS factor, which frees its query.
    factor->Assign(*parsed.Query->WhereCondition->Terms.Get(0)->Factors.Get(0));
    return true;
  }
  return false;
}

}  // namespace

bool TqrSqlSELECT::Reduce() {
  if (ReduceFromList()) return true;
  if (WhereCondition && WhereCondition->Normalize()) return true;
  return RewriteOuterJoin(*this) || FlattenIn(*this) || RewriteExists(*this);
}

}  // namespace qr
