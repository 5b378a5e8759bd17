// The analysis questions of expression nodes: which tables, table names and
// columns an expression reads, which columns of a table it reads by name,
// and whether a predicate holds a sub-query that a rewrite must not copy.
// The optimizer, the row ranges and the rewrites ask them before anything
// is evaluated.
//
// Invariants:
//  1. A node that does not answer for itself asks its direct operands (the
//     nodes Iterate reaches whose parent is the node or a list of the node):
//     "any" for the References questions, "every" for CollectFieldsOfTable.
//  2. A sub-query answers through its statement (the root-node questions,
//     the SELECT's table test and column list), never by walking into it:
//     its names live in their own scope.
//  3. Asking never binds, evaluates a row or changes the tree; only LIKE's
//     HasSubquery computes a pattern that needs neither row nor context.
#include "foundation/platform_stringlist.h"
#include "sql/proxy/qrsqlProxies.h"
#include "sql/tree/qrSqlCondExp.h"
#include "sql/tree/qrSqlCondExpPredicates.h"
#include "sql/tree/qrsqlBase.h"
#include "sql/tree/qrsqlTableExp.h"
#include <string>
#include <string_view>
#include <vector>

namespace qr {

namespace {

// The nodes that answer for `node`: its children, and the items of its
// lists (a list reports its items only).
std::vector<TqrSqlNode*> DirectOperands(TqrSqlNode* node) {
  // Iterate hands its visitor only untyped pointers, so the owner and the result list travel
  // together in this local struct behind the user pointer.
  struct Walk {
    TqrSqlNode* owner;
    std::vector<TqrSqlNode*> found;
    static void Visit(void* user, TqrSqlNode* n, void*) {
      auto* w = static_cast<Walk*>(user);
      // The node itself must not count as its own operand: the question would come straight back
      // to it and never end.
      if (n == w->owner) return;
      TqrSqlNode* p = n->Parent();
      // Only nodes one level down are kept. In f(a + b, c) the call's operands are a + b and c;
      // the inner a and b have another parent and are asked by a + b in its turn.
      if (p == w->owner || (p && p->Is<TqrSqlNodeList>() && p->Parent() == w->owner)) w->found.push_back(n);
    }
  } walk{node, {}};
  node->Iterate(&Walk::Visit, &walk, nullptr, false);
  return walk.found;
}

std::string WithoutQuotes(const std::string& name) { return qrSqlStripQuotes(name); }

// Only the first name loses its quotes. The wanted name is compared as passed, so a caller holding
// a quoted name must strip it first.
bool SameName(const std::string& name, std::string_view want) { return qrSameText(WithoutQuotes(name), want); }

// A statement under an expression: SELECT's table test, else no statement
// kind reads an outer table yet.
bool QueryDependsOnTable(TqrSqlRootNode* query, TqrSqlContext* context, TqrSqlTableProxy* table) {
  // An absent query reads no table, but a statement that is not a SELECT raises on the next line:
  // answering false would claim that the table is not read.
  if (!query) return false;
  if (!query->Is<TqrSqlSELECT>()) TqrSqlNode::RaiseNotImplemented("DependsOnTable");
  return static_cast<TqrSqlSELECT*>(query)->DependsOnTable(context, table);
}

// False means that the column list cannot be relied on as complete. A missing query answers false
// here, while NodeCollects answers true for a missing operand.
bool QueryCollects(TqrSqlRootNode* query, std::string_view tableName, TStringList& list) {
  if (!query || !query->Is<TqrSqlSELECT>()) return false;
  return static_cast<TqrSqlSELECT*>(query)->CollectFieldsOfTable(tableName, list);
}

// Works through the root node's own slot, so a statement of another kind can be asked by name
// where QueryDependsOnTable would raise.
bool QueryReferencesTableName(TqrSqlRootNode* query, std::string_view tableName) {
  return query && query->ReferencesTable(tableName);
}

bool QueryReferencesColumn(TqrSqlRootNode* query, std::string_view tableName, std::string_view columnName) {
  return query && query->ReferencesColumn(tableName, columnName);
}

// Each question for any node: expression nodes and references answer
// themselves, statements through their root-node slots, the rest
// (literals, aggregates, lists, compare flags) through their operands.
bool NodeReferencesTable(TqrSqlNode* node, TqrSqlContext* context, TqrSqlTableProxy* table);
bool NodeReferencesTableName(TqrSqlNode* node, std::string_view tableName);
bool NodeReferencesColumn(TqrSqlNode* node, std::string_view tableName, std::string_view columnName);
bool NodeCollects(TqrSqlNode* node, std::string_view tableName, TStringList& list);

// Stops at the first operand that says yes. The expression node's base method calls this helper
// and this helper calls NodeReferencesTable, so the question goes down one level per round until a
// column, a statement or an operand-free node settles it.
bool AnyOperandReferencesTable(TqrSqlNode* node, TqrSqlContext* context, TqrSqlTableProxy* table) {
  for (TqrSqlNode* n : DirectOperands(node))
    if (NodeReferencesTable(n, context, table)) return true;
  return false;
}
bool AnyOperandReferencesTableName(TqrSqlNode* node, std::string_view tableName) {
  for (TqrSqlNode* n : DirectOperands(node))
    if (NodeReferencesTableName(n, tableName)) return true;
  return false;
}
bool AnyOperandReferencesColumn(TqrSqlNode* node, std::string_view tableName, std::string_view columnName) {
  for (TqrSqlNode* n : DirectOperands(node))
    if (NodeReferencesColumn(n, tableName, columnName)) return true;
  return false;
}
// A node without operands answers true and adds nothing. When a later operand answers false, names
// added by the earlier ones stay in the list, so after false the list is only partial and must not
// be used as the full set.
bool EveryOperandCollects(TqrSqlNode* node, std::string_view tableName, TStringList& list) {
  for (TqrSqlNode* n : DirectOperands(node))
    if (!NodeCollects(n, tableName, list)) return false;
  return true;
}

// The type tests decide who answers. An expression node is asked through its own method so that a
// predicate's override takes part; a statement never reaches the operand walk in the last line,
// which would mix its inner names with the outer ones.
bool NodeReferencesTable(TqrSqlNode* node, TqrSqlContext* context, TqrSqlTableProxy* table) {
  if (!node) return false;
  if (node->Is<TqrSqlExprNode>()) return static_cast<TqrSqlExprNode*>(node)->ReferencesTable(context, table);
  if (node->Is<TqrSqlFieldRef>()) return static_cast<TqrSqlFieldRef*>(node)->ReferencesTable(context, table);
  if (node->Is<TqrSqlRootNode>()) return QueryDependsOnTable(static_cast<TqrSqlRootNode*>(node), context, table);
  return AnyOperandReferencesTable(node, context, table);
}
bool NodeReferencesTableName(TqrSqlNode* node, std::string_view tableName) {
  if (!node) return false;
  if (node->Is<TqrSqlExprNode>()) return static_cast<TqrSqlExprNode*>(node)->ReferencesTableName(tableName);
  if (node->Is<TqrSqlFieldRef>()) return static_cast<TqrSqlFieldRef*>(node)->ReferencesTableName(tableName);
  if (node->Is<TqrSqlRootNode>()) return QueryReferencesTableName(static_cast<TqrSqlRootNode*>(node), tableName);
  return AnyOperandReferencesTableName(node, tableName);
}
bool NodeReferencesColumn(TqrSqlNode* node, std::string_view tableName, std::string_view columnName) {
  if (!node) return false;
  if (node->Is<TqrSqlExprNode>())
    return static_cast<TqrSqlExprNode*>(node)->ReferencesColumn(tableName, columnName);
  if (node->Is<TqrSqlFieldRef>())
    return static_cast<TqrSqlFieldRef*>(node)->ReferencesColumn(tableName, columnName);
  if (node->Is<TqrSqlRootNode>())
    return QueryReferencesColumn(static_cast<TqrSqlRootNode*>(node), tableName, columnName);
  return AnyOperandReferencesColumn(node, tableName, columnName);
}
// A missing operand reads no column and so cannot spoil the list, hence true. TqrSqlCPSimple
// relies on this when it has no right side.
bool NodeCollects(TqrSqlNode* node, std::string_view tableName, TStringList& list) {
  if (!node) return true;
  if (node->Is<TqrSqlExprNode>())
    return static_cast<TqrSqlExprNode*>(node)->CollectFieldsOfTable(tableName, list);
  if (node->Is<TqrSqlFieldRef>()) return static_cast<TqrSqlFieldRef*>(node)->CollectFieldsOfTable(tableName, list);
  if (node->Is<TqrSqlRootNode>()) return QueryCollects(static_cast<TqrSqlRootNode*>(node), tableName, list);
  return EveryOperandCollects(node, tableName, list);
}

}  // namespace

// ---------------------------------------------------------------------------
// Base: the operands answer

bool TqrSqlExprNode::ReferencesTable(TqrSqlContext* context, TqrSqlTableProxy* table) {
  // The default for expression nodes that have no answer of their own. A node holding a statement
  // needs an override like those below if the statement is kept where Iterate does not report it
  // as a direct operand.
  return AnyOperandReferencesTable(this, context, table);
}
bool TqrSqlExprNode::ReferencesTableName(std::string_view tableName) {
  return AnyOperandReferencesTableName(this, tableName);
}
bool TqrSqlExprNode::ReferencesColumn(std::string_view tableName, std::string_view columnName) {
  return AnyOperandReferencesColumn(this, tableName, columnName);
}
bool TqrSqlExprNode::CollectFieldsOfTable(std::string_view tableName, TStringList& list) {
  return EveryOperandCollects(this, tableName, list);
}

// True as soon as one factor says so, which makes the whole AND term unfit for copying; the OR
// level below repeats this over its terms.
bool TqrSqlCondTerm::HasSubquery() {
  for (TqrSqlCondFactor* f : Factors.Items())
    if (f->HasSubquery()) return true;
  return false;
}
bool TqrSqlCondExp::HasSubquery() {
  for (TqrSqlCondTerm* t : Terms.Items())
    if (t->HasSubquery()) return true;
  return false;
}

// ---------------------------------------------------------------------------
// Column and routine references

bool TqrSqlFieldRef::ReferencesTable(TqrSqlContext* context, TqrSqlTableProxy* table) {
  // A reference with arguments is a call, so the tables it reads are those of its arguments.
  if (GetArgumentCount() > 0) return AnyOperandReferencesTable(this, context, table);
  // Compares the bound field's owner by pointer, not by name. A column with no field attached
  // answers false, so this question is only telling after fields have been attached.
  return table && Field && Field->OwnerTable() == table;
}

// Goes by the written text alone. Asked for "t": t.a answers true through its qualifier, a plain a
// answers false, and t(a) answers true because an unqualified call is also matched by its own
// name.
bool TqrSqlFieldRef::ReferencesTableName(std::string_view tableName) {
  if (SameName(GetTableName(), tableName)) return true;
  if (GetArgumentCount() == 0) return false;
  if (GetTableName().empty() && SameName(GetFieldName(), tableName)) return true;
  return AnyOperandReferencesTableName(this, tableName);
}

bool TqrSqlFieldRef::ReferencesColumn(std::string_view tableName, std::string_view columnName) {
  // For a call the name is that of the routine, not of a column, so only the arguments can name
  // the column.
  if (GetArgumentCount() > 0) return AnyOperandReferencesColumn(this, tableName, columnName);
  if (!SameName(GetFieldName(), columnName)) return false;
  // A written qualifier settles the matter without looking at the FROM list: asked for column a of
  // t, t.a is a match and u.a is not.
  if (!GetTableName().empty()) return SameName(GetTableName(), tableName);
  // An unqualified column belongs to whichever FROM item has it; a SELECT
  // that reads the table may read the column from there.
  TqrSqlRootNode* statement = OwningStatement();
  if (!statement || !statement->Is<TqrSqlSELECT>()) return false;
  TqrSqlTableRefList* from = static_cast<TqrSqlSELECT*>(statement)->FromList.get();
  if (!from) return false;
  // FROM items that are not plain table references are passed over, so an unqualified column
  // matches only when the table is listed directly in the owning SELECT.
  for (int32_t i = 0; i < from->GetCount(); ++i) {
    TqrSqlNode* item = from->GetItem(i);
    if (item->Is<TqrSqlTableRef>() && SameName(static_cast<TqrSqlTableRef*>(item)->TableName.Get(), tableName))
      return true;
  }
  return false;
}

// Asked for table t: t.a adds a and answers true, u.b adds nothing and still answers true, and a
// plain b answers false because its table cannot be told from the text. A call answers false as
// well, whatever its arguments are.
bool TqrSqlFieldRef::CollectFieldsOfTable(std::string_view tableName, TStringList& list) {
  if (GetArgumentCount() > 0 || GetTableName().empty()) return false;
  if (SameName(GetTableName(), tableName)) list.Add(WithoutQuotes(GetFieldName()));
  return true;
}

// ---------------------------------------------------------------------------
// Sub-query factor

bool TqrSqlFacSub::ReferencesTable(TqrSqlContext* context, TqrSqlTableProxy* table) {
  // A factor whose node is missing or is not a statement reads no outer table; the check also
  // guards the cast.
  return Node && Node->Is<TqrSqlRootNode>() &&
         QueryDependsOnTable(static_cast<TqrSqlRootNode*>(Node.get()), context, table);
}
bool TqrSqlFacSub::ReferencesTableName(std::string_view tableName) {
  return NodeReferencesTableName(Node.get(), tableName);
}
bool TqrSqlFacSub::ReferencesColumn(std::string_view tableName, std::string_view columnName) {
  return NodeReferencesColumn(Node.get(), tableName, columnName);
}
bool TqrSqlFacSub::CollectFieldsOfTable(std::string_view tableName, TStringList& list) {
  // Here a node that is not a statement answers false, the cautious reply for a list that has to
  // be complete.
  return Node && Node->Is<TqrSqlRootNode>() && QueryCollects(static_cast<TqrSqlRootNode*>(Node.get()), tableName, list);
}

// ---------------------------------------------------------------------------
// Predicates

bool TqrSqlCPSimple::ReferencesTable(TqrSqlContext* context, TqrSqlTableProxy* table) {
  if (NodeReferencesTable(Left.get(), context, table)) return true;
  // Without an operator the predicate is a bare value, and Left was its only operand.
  if (Operator == qrCmpNone) return false;
  // Under ALL or ANY the query stands in place of the right operand, so it is asked instead of
  // Right.
  if (AllOrAny) return QueryDependsOnTable(AllOrAny->Query.get(), context, table);
  return NodeReferencesTable(Right.get(), context, table);
}
bool TqrSqlCPSimple::ReferencesTableName(std::string_view tableName) {
  // Either side may be null; NodeReferencesTableName takes that as reading nothing.
  return NodeReferencesTableName(Left.get(), tableName) || NodeReferencesTableName(Right.get(), tableName);
}
bool TqrSqlCPSimple::ReferencesColumn(std::string_view tableName, std::string_view columnName) {
  return NodeReferencesColumn(Left.get(), tableName, columnName) ||
         NodeReferencesColumn(Right.get(), tableName, columnName);
}
bool TqrSqlCPSimple::CollectFieldsOfTable(std::string_view tableName, TStringList& list) {
  return NodeCollects(Left.get(), tableName, list) && NodeCollects(Right.get(), tableName, list);
}

bool TqrSqlInSub::ReferencesTable(TqrSqlContext* context, TqrSqlTableProxy* table) {
  return QueryDependsOnTable(Query.get(), context, table);
}
bool TqrSqlInSub::ReferencesTableName(std::string_view tableName) {
  return QueryReferencesTableName(Query.get(), tableName);
}
bool TqrSqlInSub::ReferencesColumn(std::string_view tableName, std::string_view columnName) {
  return QueryReferencesColumn(Query.get(), tableName, columnName);
}
bool TqrSqlInSub::CollectFieldsOfTable(std::string_view tableName, TStringList& list) {
  return QueryCollects(Query.get(), tableName, list);
}

bool TqrSqlCPExists::ReferencesTable(TqrSqlContext* context, TqrSqlTableProxy* table) {
  // EXISTS has no operand beside its query, so the query's answer is the predicate's answer in all
  // four questions.
  return QueryDependsOnTable(Query.get(), context, table);
}
bool TqrSqlCPExists::ReferencesTableName(std::string_view tableName) {
  return QueryReferencesTableName(Query.get(), tableName);
}
bool TqrSqlCPExists::ReferencesColumn(std::string_view tableName, std::string_view columnName) {
  return QueryReferencesColumn(Query.get(), tableName, columnName);
}
bool TqrSqlCPExists::CollectFieldsOfTable(std::string_view tableName, TStringList& list) {
  return QueryCollects(Query.get(), tableName, list);
}

bool TqrSqlCPUnique::ReferencesTable(TqrSqlContext* context, TqrSqlTableProxy* table) {
  // TableExpression plays the part here that Query plays in EXISTS.
  return QueryDependsOnTable(TableExpression.get(), context, table);
}
bool TqrSqlCPUnique::ReferencesTableName(std::string_view tableName) {
  return QueryReferencesTableName(TableExpression.get(), tableName);
}
bool TqrSqlCPUnique::ReferencesColumn(std::string_view tableName, std::string_view columnName) {
  return QueryReferencesColumn(TableExpression.get(), tableName, columnName);
}
bool TqrSqlCPUnique::CollectFieldsOfTable(std::string_view tableName, TStringList& list) {
  return QueryCollects(TableExpression.get(), tableName, list);
}

bool TqrSqlCPMatch::ReferencesTable(TqrSqlContext* context, TqrSqlTableProxy* table) {
  return NodeReferencesTable(Value.get(), context, table) || QueryDependsOnTable(Query.get(), context, table);
}
bool TqrSqlCPMatch::ReferencesTableName(std::string_view tableName) {
  return NodeReferencesTableName(Value.get(), tableName);
}
bool TqrSqlCPMatch::ReferencesColumn(std::string_view tableName, std::string_view columnName) {
  return NodeReferencesColumn(Value.get(), tableName, columnName);
}
bool TqrSqlCPMatch::CollectFieldsOfTable(std::string_view tableName, TStringList& list) {
  // Both sides must give a complete list, and the query is not asked once the value has failed.
  return NodeCollects(Value.get(), tableName, list) && QueryCollects(Query.get(), tableName, list);
}

bool TqrSqlCPLike::ReferencesTable(TqrSqlContext* context, TqrSqlTableProxy* table) {
  return NodeReferencesTable(Value.get(), context, table) || NodeReferencesTable(Pattern.get(), context, table);
}
bool TqrSqlCPLike::CollectFieldsOfTable(std::string_view tableName, TStringList& list) {
  return NodeCollects(Value.get(), tableName, list);
}

// Despite its name this answers false only for a fixed pattern that has no "_" and has its first
// "%" after at least one character. 'ab%' gives false; '%b', 'a_%', 'abc', a lone '%' and a
// pattern with ESCAPE give true.
bool TqrSqlCPLike::HasSubquery() {
  if (Escape || !Pattern || !Pattern->IsRowIndependentWithoutContext()) return true;
  std::u16string text;
  try {
    Variant v;
    // The null context is allowed because the test above let through only patterns that need
    // neither a row nor a context.
    Pattern->GetValue(nullptr, v);
    if (v.IsEmptyOrNull()) return true;
    text = v.AsWideString();
  } catch (const std::exception&) {
    // A pattern that cannot be computed counts as one not to copy, so the question itself does not
    // fail the statement.
    return true;
  }
  size_t percent = text.find(u'%');
  return text.find(u'_') != std::u16string::npos || text.size() < 2 || percent == std::u16string::npos ||
         percent == 0;
}

}  // namespace qr
