// What a query reads, asked by the statements that drop or change a table
// or column (is it still used by a view, a routine, a check?) and by the
// rewrites that move conditions between queries.  Each question walks the
// query's own parts; a part holding a query asks that query.
#include "foundation/platform_stringlist.h"
#include "sql/tree/qrSqlCondExp.h"
#include "sql/tree/qrsqlTableExp.h"
#include <string>

namespace qr {

namespace {

bool Same(std::string_view a, std::string_view b) { return qrSameText(a, b); }

// Declared ahead because the calls are circular: a join asks its sides, a side asks its nested
// table expression, and that expression may hold a join again.
bool ItemReferencesTable(TqrSqlTableRef* item, std::string_view name);
bool ItemReferencesColumn(TqrSqlTableRef* item, std::string_view table, std::string_view column);

// Asks the left side, the right side and then the ON condition, stopping at the first match. An
// absent part counts as no reference.
bool JoinReferencesTable(TqrSqlJoinTableExp* join, std::string_view name) {
  return (join->LeftTable && ItemReferencesTable(join->LeftTable.get(), name)) ||
         (join->RightTable && ItemReferencesTable(join->RightTable.get(), name)) ||
         (join->OnCondition && join->OnCondition->ReferencesTableName(name));
}

// The ON condition can name the column directly, while the two sides can only contribute what
// their nested expressions read.
bool JoinReferencesColumn(TqrSqlJoinTableExp* join, std::string_view table, std::string_view column) {
  return (join->LeftTable && ItemReferencesColumn(join->LeftTable.get(), table, column)) ||
         (join->RightTable && ItemReferencesColumn(join->RightTable.get(), table, column)) ||
         (join->OnCondition && join->OnCondition->ReferencesColumn(table, column));
}

// A FROM item names the table, or its nested expression reads it.
bool ItemReferencesTable(TqrSqlTableRef* item, std::string_view name) {
  // A table name settles the answer alone. Quotes are stripped from the item's name only, so the
  // caller passes the name unquoted.
  if (!item->TableName.Get().empty()) return Same(qrSqlStripQuotes(item->TableName.Get()), name);
  // TABLE(f(...)) refers to the function and to what its arguments read.
  if (!item->FunctionName.Get().empty()) {
    // The function's own name is matched against the same argument as table names, so one question
    // serves for dropping a routine as well as a table.
    if (Same(qrSqlStripQuotes(item->FunctionName.Get()), name)) return true;
    for (int32_t i = 0; i < item->GetArgumentCount(); ++i)
      if (item->GetArgument(i)->ReferencesTableName(name)) return true;
    return false;
  }
  return item->Nested && item->Nested->ReferencesTable(name);
}

// A plain table in FROM names no column by itself, so it answers false here; columns read from it
// turn up in the select list and the conditions of the query.
bool ItemReferencesColumn(TqrSqlTableRef* item, std::string_view table, std::string_view column) {
  return item->Nested && item->Nested->ReferencesColumn(table, column);
}

// Needed ahead of NonJoinReferences, since an operand may nest another non-join expression and the
// two functions call each other.
bool OperandReferences(TqrSqlNonJoinTablePrimary* operand, std::string_view table, std::string_view column,
                       bool asColumn);

// One walk serves both questions: asColumn picks which one the SELECTs at the leaves are asked.
// When it is false the column is ignored, and callers pass an empty one. A null expression, or one
// without a term, reads nothing.
bool NonJoinReferences(TqrSqlNonJoinTableExp* expression, std::string_view table, std::string_view column,
                       bool asColumn) {
  TqrSqlNonJoinTableTerm* term = expression ? expression->Term.get() : nullptr;
  if (!term) return false;
  if (term->FirstOperand && OperandReferences(term->FirstOperand.get(), table, column, asColumn)) return true;
  for (TqrSqlNonJoinTablePrimary* operand : term->IntersectOperands.Items())
    if (OperandReferences(operand, table, column, asColumn)) return true;
  return false;
}

bool OperandReferences(TqrSqlNonJoinTablePrimary* operand, std::string_view table, std::string_view column,
                       bool asColumn) {
  // The recursion ends here: an operand with its own SELECT hands the question to that query, and
  // Nested is followed only when there is none.
  if (operand->Select)
    return asColumn ? operand->Select->ReferencesColumn(table, column) : operand->Select->ReferencesTable(table);
  return operand->Nested && NonJoinReferences(operand->Nested.get(), table, column, asColumn);
}

// Puts the same question to the terms held directly in the expression's Terms list, which
// NonJoinReferences does not see. For a term with first operand A and intersect operands B and C,
// it asks A, B, C in turn and stops at the first that answers true.
bool TermsReference(TqrSqlTableExp& expression, std::string_view table, std::string_view column, bool asColumn) {
  for (TqrSqlNonJoinTableTerm* term : expression.Terms.Items()) {
    if (term->FirstOperand && OperandReferences(term->FirstOperand.get(), table, column, asColumn)) return true;
    for (TqrSqlNonJoinTablePrimary* operand : term->IntersectOperands.Items())
      if (OperandReferences(operand, table, column, asColumn)) return true;
  }
  return false;
}

}  // namespace

// The parts are tested independently rather than as alternatives, so whichever are filled in get
// asked; an expression with none of them answers false. The empty column goes with asColumn false
// and is never read.
bool TqrSqlTableExp::ReferencesTable(std::string_view tableName) {
  return (Join && JoinReferencesTable(Join.get(), tableName)) ||
         (NonJoin && NonJoinReferences(NonJoin.get(), tableName, {}, false)) ||
         (NestedTableExp && NestedTableExp->ReferencesTable(tableName)) || TermsReference(*this, tableName, {}, false);
}

// Must cover the same four parts as ReferencesTable; a new kind of part has to be added to both.
bool TqrSqlTableExp::ReferencesColumn(std::string_view tableName, std::string_view columnName) {
  return (Join && JoinReferencesColumn(Join.get(), tableName, columnName)) ||
         (NonJoin && NonJoinReferences(NonJoin.get(), tableName, columnName, true)) ||
         (NestedTableExp && NestedTableExp->ReferencesColumn(tableName, columnName)) ||
         TermsReference(*this, tableName, columnName, true);
}

bool TqrSqlSELECT::ReferencesTable(std::string_view tableName) {
  for (int32_t i = 0; FromList && i < FromList->GetCount(); ++i) {
    auto* item = static_cast<TqrSqlTableRef*>(FromList->GetItem(i));
    const std::string alias = qrSqlStripQuotes(item->Alias.Get());
    // An alias equal to the asked name ends the search with false, before INTO, the select list or
    // the conditions are examined. In FROM Orders AS Customers, the name Customers stands for
    // Orders, so a question about a table Customers is answered no.
    if (!alias.empty() && Same(alias, tableName)) return false;
  }
  const std::string into = qrSqlStripQuotes(IntoTableName.Get());
  // The target of SELECT INTO counts as a reference although the query does not read it.
  if (!into.empty() && Same(into, tableName)) return true;
  for (int32_t i = 0; SelectList && i < SelectList->GetCount(); ++i) {
    auto* selection = static_cast<TqrSqlSelection*>(SelectList->GetItem(i));
    if (selection->Expression && selection->Expression->ReferencesTableName(tableName)) return true;
  }
  // This is a second pass over FROM because the alias of a later item must be able to settle the
  // question before an earlier item's table name is matched.
  for (int32_t i = 0; FromList && i < FromList->GetCount(); ++i)
    if (ItemReferencesTable(static_cast<TqrSqlTableRef*>(FromList->GetItem(i)), tableName)) return true;
  return (WhereCondition && WhereCondition->ReferencesTableName(tableName)) ||
         (HavingCondition && HavingCondition->ReferencesTableName(tableName));
}

// Unlike ReferencesTable, no alias is examined here; the table name is passed on unchanged, and
// matching a qualifier against it is left to the expressions.
bool TqrSqlSELECT::ReferencesColumn(std::string_view tableName, std::string_view columnName) {
  for (int32_t i = 0; SelectList && i < SelectList->GetCount(); ++i) {
    auto* selection = static_cast<TqrSqlSelection*>(SelectList->GetItem(i));
    if (selection->Expression && selection->Expression->ReferencesColumn(tableName, columnName)) return true;
  }
  for (int32_t i = 0; FromList && i < FromList->GetCount(); ++i)
    if (ItemReferencesColumn(static_cast<TqrSqlTableRef*>(FromList->GetItem(i)), tableName, columnName)) return true;
  return (WhereCondition && WhereCondition->ReferencesColumn(tableName, columnName)) ||
         (HavingCondition && HavingCondition->ReferencesColumn(tableName, columnName));
}

// Asks about an open table proxy instead of a name. The FROM list is not consulted: what counts is
// whether the select list, WHERE or HAVING reads the given table. The call also binds the query as
// a side effect.
bool TqrSqlSELECT::DependsOnTable(TqrSqlContext* context, TqrSqlTableProxy* table) {
  // Only bound names know their tables.
  BindAsSubQuery(context);
  for (int32_t i = 0; SelectList && i < SelectList->GetCount(); ++i) {
    auto* selection = static_cast<TqrSqlSelection*>(SelectList->GetItem(i));
    if (selection->Expression && selection->Expression->ReferencesTable(context, table)) return true;
  }
  return (WhereCondition && WhereCondition->ReferencesTable(context, table)) ||
         (HavingCondition && HavingCondition->ReferencesTable(context, table));
}

// True means that the parts asked could all be collected. On false the list may already hold names
// added by earlier parts, so its content is then incomplete.
bool TqrSqlSELECT::CollectFieldsOfTable(std::string_view tableName, TStringList& list) {
  // A select list left out stands for every column: nothing to list.
  if (!SelectList) return false;
  for (int32_t i = 0; i < SelectList->GetCount(); ++i) {
    auto* selection = static_cast<TqrSqlSelection*>(SelectList->GetItem(i));
    // One select item without an expression, or one that cannot be collected, fails the whole
    // query.
    if (!selection->Expression || !selection->Expression->CollectFieldsOfTable(tableName, list)) return false;
  }
  // An absent condition adds no fields and counts as success, unlike an absent select list.
  return (!WhereCondition || WhereCondition->CollectFieldsOfTable(tableName, list)) &&
         (!HavingCondition || HavingCondition->CollectFieldsOfTable(tableName, list));
}

}  // namespace qr
