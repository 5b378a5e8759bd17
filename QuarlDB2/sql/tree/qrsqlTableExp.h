// Query nodes: SELECT with its select list, FROM items, joins, set
// operations (UNION, EXCEPT, INTERSECT), GROUP BY and ORDER BY items, and
// the VALUES rows of INSERT.  This is the structural layer: fields, copies,
// comparison, stream and SQL text; binding and execution come later.
//
// Owns: each node owns its child nodes (freed in reverse field order, list
// items last first); a FROM item owns its argument wrappers, which own their
// expressions.
// Invariants:
//  1. Every field that changes a query's meaning is in its class's field
//     list: Equals compares it, Assign copies it and the stream carries it
//     (TOP, INTERSECT operands, a FROM item's function and arguments,
//     collation names).
//  2. ToString writes text that reads back as the same query: EXCEPT and
//     INTERSECT are written as such.
//  3. A field the original stream form cannot hold is written only in the
//     class's next version, and only when the node needs it (an ORDER BY
//     position item).
#pragma once

#include "sql/tree/node_fields.h"
#include "sql/tree/qrSqlCondExp.h"
#include "sql/tree/qrSqlCondExpPredicates.h"
#include "sql/tree/qrsqlBase.h"
#include "sql/tree/statement_fields.h"
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace qr {

class TStringList;
class TqrSqlSELECT;
class TqrSqlTableProxy;
class TqrSqlTableExp;
struct TqrSqlSelectRun;
// Frees a SELECT's execution state where its type is known.
struct TqrSqlSelectRunDeleter {
  void operator()(TqrSqlSelectRun* run) const;
};
struct TqrSqlLiveColumn;
struct TqrSqlSubQueryState;
struct TqrSqlSubQueryStateDeleter {
  void operator()(TqrSqlSubQueryState* state) const;
};

// Node lists that only name their items' class.
#define QR_SQL_NODE_LIST(Cls)                                    \
  class Cls : public TqrSqlNodeList {                            \
    QR_SQL_NODE(Cls, TqrSqlNodeList)                             \
   public:                                                       \
    explicit Cls(TqrSqlNode* parent) : TqrSqlNodeList(parent) {} \
  };

QR_SQL_NODE_LIST(TqrSqlGroupColumnList)
QR_SQL_NODE_LIST(TqrSqlOrderList)
QR_SQL_NODE_LIST(TqrSqlSelectionList)
QR_SQL_NODE_LIST(TqrSqlTableRefList)
QR_SQL_NODE_LIST(TqrSqlUsingList)

// One argument of a routine call: the expression, owned.
class TqrSqlExecParm : public TqrObject {
  QR_CLASS(TqrSqlExecParm, TqrObject)
 public:
  explicit TqrSqlExecParm(TqrSqlSimpleExpression* expression) : Expression(expression) {}
  TqrSqlSimpleExpression* GetExpression() const { return Expression.get(); }
  std::u16string ToString() const;

  qrOwned<TqrSqlSimpleExpression> Expression;
};

// Argument wrappers (std::vector<qrOwned<TqrSqlExecParm>>) of a node whose
// AddArgument wraps an expression: an Integer count, then the expressions
// as nodes; compared and copied pairwise.
template <auto M, class N = typename sql_fields::MemberTraits<M>::Node>
TqrSqlField<N> qrSqlExecParmsField(const char* name) {
  return {name,
          [](const N& n, TqrSqlPSMWriter& w) {
            w.WriteInteger(static_cast<int32_t>((n.*M).size()));
            for (const qrOwned<TqrSqlExecParm>& a : n.*M) w.WriteNode(*a->Expression);
          },
          [](N& n, TqrSqlPSMReader& r) {
            (n.*M).clear();
            for (int32_t i = r.ReadCount(sql_fields::kMinNodeBytes); i > 0; --i)
              n.AddArgument(r.template ReadNodeOf<TqrSqlSimpleExpression>(&n).release());
          },
          [](const N& a, const N& b) {
            if ((a.*M).size() != (b.*M).size()) return false;
            for (size_t i = 0; i < (a.*M).size(); ++i)
              if (!TqrSqlNode::NodesEqual((a.*M)[i]->GetExpression(), (b.*M)[i]->GetExpression())) return false;
            return true;
          },
          [](N& to, const N& from) {
            (to.*M).clear();
            for (const qrOwned<TqrSqlExecParm>& a : from.*M)
              to.AddArgument(static_cast<TqrSqlSimpleExpression*>(a->GetExpression()->Clone(&to)));
          },
          [](N& n) {
            if (!(n.*M).empty()) (n.*M).pop_back();
          }};
}
// Wraps the expression (taken over; its parent becomes owner) and appends it.
void qrSqlAddExecParm(std::vector<qrOwned<TqrSqlExecParm>>& list, TqrSqlSimpleExpression* expression,
                      TqrSqlNode* owner);
// The arguments' texts joined by ", ".
std::u16string qrSqlExecParmsText(const std::vector<qrOwned<TqrSqlExecParm>>& list);

// A GROUP BY column: [table.]column with an optional locale clause.
class TqrSqlGroupColumn : public TqrSqlFieldLeaf<TqrSqlGroupColumn, TqrSqlBaseColumn> {
  QR_SQL_NODE(TqrSqlGroupColumn, TqrSqlBaseColumn)
 public:
  explicit TqrSqlGroupColumn(TqrSqlNode* parent) : TqrSqlFieldLeaf(parent) {}
  // Table, Column (ignoring case), CompareFlags, LocaleId, LocaleName.
  static std::span<const TqrSqlField<TqrSqlGroupColumn>> Fields();
  // " [table.]column".
  std::u16string ToString() const override;
  std::string GetQualifiedName() const;

  qrOwned<TqrSqlCompareFlags> CompareFlags;
  int32_t LocaleId = 0;
  TqrSqlName LocaleName;
};

// The column of an ORDER BY item.
class TqrSqlOrderColumn : public TqrSqlFieldLeaf<TqrSqlOrderColumn, TqrSqlBaseColumn> {
  QR_SQL_NODE(TqrSqlOrderColumn, TqrSqlBaseColumn)
 public:
  explicit TqrSqlOrderColumn(TqrSqlNode* parent) : TqrSqlFieldLeaf(parent) {}
  // Table, Column (ignoring case).
  static std::span<const TqrSqlField<TqrSqlOrderColumn>> Fields();
  // " [table.]column".
  std::u16string ToString() const override;
};

// An ORDER BY item: a column or a select-list position, direction,
// collation and options, and the null ordering.
class TqrSqlOrderItem : public TqrSqlFieldTree<TqrSqlOrderItem, TqrSqlNode> {
  QR_SQL_NODE(TqrSqlOrderItem, TqrSqlNode)
 public:
  enum TNullOrder : uint8_t { NullsFirst = 0, NullsLast = 1, NullsAsAscend = 2, NoNulls = 3, NullsOnly = 4 };
  explicit TqrSqlOrderItem(TqrSqlNode* parent) : TqrSqlFieldTree(parent) {}
  // Column, Descending, Position, IgnoreCase, CompareFlags, LocaleId,
  // NullOrder, CollationName.  Version 1 holds the column as a required
  // node; a position item (no column) writes version 2, where it is
  // optional.
  static std::span<const TqrSqlField<TqrSqlOrderItem>> Fields();
  int32_t GetStreamVersion() const override { return Column ? 1 : 2; }
  // The column or " n", " DESC" or " ASC", " LOCALE n", " IGNORE CASE",
  // the options, the null ordering.
  std::u16string ToString() const override;

  qrOwned<TqrSqlOrderColumn> Column;
  bool Descending = false;
  int32_t Position = 0;
  bool IgnoreCase = false;
  qrOwned<TqrSqlCompareFlags> CompareFlags;
  int32_t LocaleId = 0;
  uint8_t NullOrder = NullsFirst;
  TqrSqlName CollationName;
};

// The column reference a select item is, through the parenthesised
// condition that holds a select item's value; null for other expressions.
TqrSqlFieldRef* qrSqlSelectedColumn(TqrSqlSimpleExpression* expression);

// One select-list item: an expression and its AS name.
class TqrSqlSelection : public TqrSqlFieldTree<TqrSqlSelection, TqrSqlColumnDefiner> {
  QR_SQL_NODE(TqrSqlSelection, TqrSqlColumnDefiner)
 public:
  explicit TqrSqlSelection(TqrSqlNode* parent) : TqrSqlFieldTree(parent) {}
  // Expression, AsColumn (optional).
  static std::span<const TqrSqlField<TqrSqlSelection>> Fields();
  // The expression, " AS" and the name.
  std::u16string ToString() const override;
  // The AS name, else the column's name (EXPR for other expressions), made
  // an identifier and, when taken, suffixed "_2", "_3", ...
  void DefineColumn(TqrSqlColumnListOwner& owner) override;

  qrOwned<TqrSqlSimpleExpression> Expression;
  qrOwned<TqrSqlColumn> AsColumn;
};

// One column of a USING list.
class TqrSqlUsingItem : public TqrSqlFieldLeaf<TqrSqlUsingItem, TqrSqlNode> {
  QR_SQL_NODE(TqrSqlUsingItem, TqrSqlNode)
 public:
  explicit TqrSqlUsingItem(TqrSqlNode* parent) : TqrSqlFieldLeaf(parent) {}
  static std::span<const TqrSqlField<TqrSqlUsingItem>> Fields();
  // " " and the name.
  std::u16string ToString() const override;

  TqrSqlName Name;
};

// A FROM item: a named table or view, a parenthesised table expression, or
// a table-valued function call; optionally with an alias and column names.
class TqrSqlTableRef : public TqrSqlFieldNode<TqrSqlTableRef, TqrSqlNode> {
  QR_SQL_NODE(TqrSqlTableRef, TqrSqlNode)
 public:
  explicit TqrSqlTableRef(TqrSqlNode* parent);
  ~TqrSqlTableRef() override;
  // TableName, DatabaseName, Nested, ColumnNames, Alias, FunctionName,
  // Arguments (count and expressions); names ignoring case.
  static std::span<const TqrSqlField<TqrSqlTableRef>> Fields();
  // " [db.]table", " (expression)" or " TABLE(function(arguments))"; " AS alias";
  // " (columns)".
  std::u16string ToString() const override;
  // The item; on a deep visit the nested expression; the column list.
  void Iterate(TqrSqlIterateProc callback, void* userData, void* data, bool flag) override;

  // Wraps the expression (taken over; its parent becomes this item).
  void AddArgument(TqrSqlSimpleExpression* expression);
  int32_t GetArgumentCount() const { return static_cast<int32_t>(Arguments.size()); }
  TqrSqlSimpleExpression* GetArgument(int32_t index) const { return Arguments.at(index)->GetExpression(); }
  // The alias, else the table name, else "UNNAMED".
  std::string GetDisplayName() const;

  TqrSqlName TableName;
  TqrSqlName DatabaseName;
  qrOwned<TqrSqlTableExp> Nested;
  qrOwned<TqrSqlNodeList> ColumnNames;
  TqrSqlName Alias;
  TqrSqlName FunctionName;
  std::vector<qrOwned<TqrSqlExecParm>> Arguments;
};

// left [NATURAL] kind JOIN right [ON condition | USING (columns)].
class TqrSqlJoinTableExp : public TqrSqlFieldTree<TqrSqlJoinTableExp, TqrSqlLockNode> {
  QR_SQL_NODE(TqrSqlJoinTableExp, TqrSqlLockNode)
 public:
  enum TKind : uint8_t { Cross = 0, Inner = 1, Left = 2, Right = 3, Full = 4 };
  explicit TqrSqlJoinTableExp(TqrSqlNode* parent) : TqrSqlFieldTree(parent) {}
  // JoinKind, Natural, LeftTable, RightTable, OnCondition, UsingList.
  static std::span<const TqrSqlField<TqrSqlJoinTableExp>> Fields();
  std::u16string ToString() const override;

  uint8_t JoinKind = Inner;
  bool Natural = false;
  qrOwned<TqrSqlTableRef> LeftTable;
  qrOwned<TqrSqlTableRef> RightTable;
  qrOwned<TqrSqlCondExp> OnCondition;
  qrOwned<TqrSqlUsingList> UsingList;
};

class TqrSqlNonJoinTableExp;

// An operand of a set operation: a SELECT, a parenthesised non-join
// expression or a table-valued CALL; IntersectAll for an INTERSECT operand.
class TqrSqlNonJoinTablePrimary : public TqrSqlFieldTree<TqrSqlNonJoinTablePrimary, TqrSqlNode> {
  QR_SQL_NODE(TqrSqlNonJoinTablePrimary, TqrSqlNode)
 public:
  explicit TqrSqlNonJoinTablePrimary(TqrSqlNode* parent);
  ~TqrSqlNonJoinTablePrimary() override;
  // Nested, Select, Call (each optional), IntersectAll.
  static std::span<const TqrSqlField<TqrSqlNonJoinTablePrimary>> Fields();
  // The CALL's or SELECT's text, else " (" nested ")".
  std::u16string ToString() const override;

  qrOwned<TqrSqlNonJoinTableExp> Nested;
  qrOwned<TqrSqlSELECT> Select;
  qrOwned<TqrSqlRootNode> Call;
  bool IntersectAll = false;
};

// A first operand and its INTERSECT operands; All and SetOperation (0
// UNION, 1 EXCEPT) for a term that follows the first of a table expression.
class TqrSqlNonJoinTableTerm : public TqrSqlFieldTree<TqrSqlNonJoinTableTerm, TqrSqlNode> {
  QR_SQL_NODE(TqrSqlNonJoinTableTerm, TqrSqlNode)
 public:
  enum TSetOperation : uint8_t { Union = 0, Except = 1 };
  explicit TqrSqlNonJoinTableTerm(TqrSqlNode* parent) : TqrSqlFieldTree(parent) {}
  // FirstOperand, All, SetOperation, IntersectOperands.
  static std::span<const TqrSqlField<TqrSqlNonJoinTableTerm>> Fields();
  // The first operand, then " INTERSECT [ALL]" and each operand.
  std::u16string ToString() const override;

  void AddIntersect(TqrSqlNonJoinTablePrimary* operand, bool all);

  qrOwned<TqrSqlNonJoinTablePrimary> FirstOperand;
  bool All = false;
  uint8_t SetOperation = Union;
  TqrSqlOwnedNodes<TqrSqlNonJoinTablePrimary> IntersectOperands;
};

class TqrSqlNonJoinTableExp : public TqrSqlFieldTree<TqrSqlNonJoinTableExp, TqrSqlNode> {
  QR_SQL_NODE(TqrSqlNonJoinTableExp, TqrSqlNode)
 public:
  explicit TqrSqlNonJoinTableExp(TqrSqlNode* parent) : TqrSqlFieldTree(parent) {}
  static std::span<const TqrSqlField<TqrSqlNonJoinTableExp>> Fields();
  // The term's text.
  std::u16string ToString() const override;

  qrOwned<TqrSqlNonJoinTableTerm> Term;
};

// A table expression: a join, a non-join expression or a nested table
// expression, followed by UNION or EXCEPT terms.
class TqrSqlTableExp : public TqrSqlFieldTree<TqrSqlTableExp, TqrSqlRootNode> {
  QR_SQL_NODE(TqrSqlTableExp, TqrSqlRootNode)
 public:
  explicit TqrSqlTableExp(TqrSqlNode* parent) : TqrSqlFieldTree(parent) {}
  // Join, NonJoin, NestedTableExp (each optional), Terms.
  static std::span<const TqrSqlField<TqrSqlTableExp>> Fields();
  // The first operand, then " UNION " or " EXCEPT ", " ALL " and each term.
  std::u16string ToString() const override;

  // One UNION (except false) or EXCEPT term, in order.
  void AddSetOperation(TqrSqlNonJoinTableTerm* term, bool except, bool all);
  int32_t GetTermCount() const { return Terms.Count(); }
  // The query a table expression of one SELECT forwards to; null otherwise.
  TqrSqlSELECT* SingleSelect() const;
  void Bind(bool first, TqrSqlContext* context) override;
  int32_t Execute(TqrSqlContext* context, bool& requestLive, TqrServerBaseCursor*& cursor, int32_t& rowsRead,
                  int32_t& rowsAffected) override;
  void Unbind() override;
  // The rows as a new temporary table the caller owns: the query's result,
  // or the set operations applied to their operands' results.  Without
  // rows only the columns.
  TqrSqlTableProxy* BuildResultTable(TqrSqlContext* context, int32_t& rowsRead, bool rows = true);
  // A statement with set operations: their result's cursor handed out.
  int32_t ExecuteSetOperations(TqrSqlContext* context, bool& requestLive, TqrServerBaseCursor*& cursor,
                               int32_t& rowsRead, int32_t& rowsAffected);
  // Unbinds every query of the expression.
  void UnbindQueries();
  // One rewrite step: the first of its queries (outermost first) whose
  // Reduce changes something.
  bool Reduce() override;
  // Whether a part of the expression (its join, its queries, its nested
  // expression, its set-operation terms) reads the table or its column.
  bool ReferencesTable(std::string_view tableName) override;
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName) override;

  qrOwned<TqrSqlJoinTableExp> Join;
  qrOwned<TqrSqlNonJoinTableExp> NonJoin;
  qrOwned<TqrSqlTableExp> NestedTableExp;
  TqrSqlOwnedNodes<TqrSqlNonJoinTableTerm> Terms;
};

// Where a query hands over its rows one at a time instead of storing them
// (see TqrSqlSELECT::BuildResultTable): Row is called with each row in the
// record buffer of the result table, whose fields read it.
struct TqrSqlRowSink {
  void (*Row)(void* data, TqrSqlTableProxy& row) = nullptr;
  void* Data = nullptr;
  // Set by BuildResultTable: the rows went to Row and the table stays empty.
  bool Streamed = false;
};

// SELECT [DISTINCT] [TOP n [PERCENT] [, start]] list [INTO t] FROM ...
// [WHERE] [GROUP BY] [HAVING] [ORDER BY].
class TqrSqlSELECT : public TqrSqlFieldNode<TqrSqlSELECT, TqrSqlColumnListOwner> {
  QR_SQL_NODE(TqrSqlSELECT, TqrSqlColumnListOwner)
 public:
  explicit TqrSqlSELECT(TqrSqlNode* parent);
  ~TqrSqlSELECT() override;
  // Distinct, TopCount, TopStart, TopPercent, SelectList, IntoTableName,
  // IntoDatabaseName, FromList, Where, GroupList, Having, OrderList.  A
  // version-1 TopCount of 0 reads as no TOP.
  static std::span<const TqrSqlField<TqrSqlSELECT>> Fields();
  int32_t GetStreamVersion() const override { return 2; }
  std::u16string ToString() const override;
  // Nothing unless flag (sub-queries are entered); then the SELECT and its
  // clauses.
  void Iterate(TqrSqlIterateProc callback, void* userData, void* data, bool flag) override;

  bool Distinct = false;
  int32_t TopCount = -1;
  int32_t TopStart = -1;
  bool TopPercent = false;
  qrOwned<TqrSqlSelectionList> SelectList;
  TqrSqlName IntoTableName;
  TqrSqlName IntoDatabaseName;
  qrOwned<TqrSqlTableRefList> FromList;
  qrOwned<TqrSqlCondExp> WhereCondition;
  qrOwned<TqrSqlGroupColumnList> GroupList;
  qrOwned<TqrSqlCondExp> HavingCondition;
  qrOwned<TqrSqlOrderList> OrderList;
  // Set by the parser while the WHERE condition is built.
  bool InWhereClause = false;

  // Opens the FROM table and binds the select list and WHERE to its
  // fields.  A table that does not exist yet is left to the execution,
  // which binds again (an earlier statement of the batch may make it).
  void Bind(bool first, TqrSqlContext* context) override;
  // The rows as a temporary table whose cursor is handed to the caller.
  int32_t Execute(TqrSqlContext* context, bool& requestLive, TqrServerBaseCursor*& cursor, int32_t& rowsRead,
                  int32_t& rowsAffected) override;
  void Unbind() override;

  // The filter slice: "SELECT * FROM x WHERE condition" evaluated against
  // the record behind the context's outer-column hooks, no table opened.
  // Capable: a WHERE and neither GROUP BY, HAVING nor ORDER BY.
  bool IsFilterCapable() const;
  // Binds the condition's names and prepares its predicates.
  void BindFilter(TqrSqlContext* context);
  uint8_t EvaluateCondition(TqrSqlContext* context) override;
  // The condition's value: a bare expression's own, else Boolean or Null.
  void GetConditionValue(TqrSqlContext* context, Variant& value);
  // One rewrite step: a join of the FROM list flattened, else one of the
  // WHERE condition (its Normalize).
  bool Reduce() override;
  // Replaces the first FROM item that is a CROSS join, or an INNER join
  // with an ON condition of one AND term, by its two sides, the ON
  // condition going to the WHERE condition; false when there is none.
  bool ReduceFromList();
  // False for a correlation name of its own FROM items (the inner name
  // hides the outer table); else the INTO table, the select list, a FROM
  // item, WHERE or HAVING naming it.
  bool ReferencesTable(std::string_view tableName) override;
  // The select list, a FROM item's query, WHERE or HAVING reading it.
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName) override;

  // Services of the sub-query predicates (truth values for the
  // comparisons with ALL and ANY).
  bool HasRows(TqrSqlContext* context);
  void GetScalarValue(TqrSqlContext* context, Variant& value);
  bool ContainsValue(TqrSqlContext* context, const Variant& value);
  bool MatchValue(TqrSqlContext* context, const Variant& value);
  // Two rows without Nulls that are equal in every column.
  bool HasDuplicateRows(TqrSqlContext* context);
  uint8_t CompareAll(TqrSqlContext* context, const Variant& value, uint8_t op);
  uint8_t CompareAny(TqrSqlContext* context, const Variant& value, uint8_t op);
  void ExecuteSubQuery(TqrSqlContext* context);
  // Set by binding when a column of an enclosing query is read: the result
  // then depends on the outer row and is rebuilt for every use.
  bool Correlated = false;
  // The current result of the query used as a sub-query (owned by this
  // node): built again when correlated, when the context runs another
  // statement, or when rows are asked of a result built for its shape only.
  TqrSqlTableProxy* SubQueryResult(TqrSqlContext* context, bool rows);
  bool MustReexecute(TqrSqlContext* context) const;
  // Binds (with the enclosing statement's database) unless bound.
  void BindAsSubQuery(TqrSqlContext* context);
  // Drops the kept results of the queries nested in this one's select
  // list and conditions, so that the next use builds them anew.
  void ForgetSubQueryResults();
  // The field of one of this query's FROM sources that the name reaches
  // while bound (null when none); raises on an ambiguous name.
  // (qrSqlFindOuterField asks the enclosing queries, outward, and marks
  // the queries it passes Correlated.)
  TqrSqlFieldProxy* FindSourceField(std::string_view qualifier, std::string_view column, const std::string& position);
  // A cursor on the single base table that shows the query's rows (the
  // caller owns the proxy and hands out its cursor); null, with the reason
  // in the plan log, when the query cannot be answered so.
  // Columns, when given, are what the cursor must show through a mapping
  // (empty: the table's own record).
  TqrSqlTableProxy* TryLiveResult(TqrSqlContext* context, std::vector<TqrSqlLiveColumn>& columns);
  // The FROM sources while bound: their count, and the table of one
  // (intermediate: a derived table's or a join's result).
  int32_t SourceCount() const;
  TqrSqlTableProxy* SourceTable(int32_t index, bool& intermediate) const;
  // The type, units, decimals and locale of the first result column.
  void GetFirstColumnShape(TqrSqlContext* context, TqrFieldType& type, int32_t& units, int32_t& decimals,
                           uint32_t& locale);
  // Whether WHERE or HAVING reads a column of the outer table; the columns
  // of the named table the query reads.
  bool DependsOnTable(TqrSqlContext* context, TqrSqlTableProxy* table);
  bool CollectFieldsOfTable(std::string_view tableName, TStringList& list);

  // The rows into a new temporary table (the caller owns the proxy; its
  // owner node is this SELECT): what Execute hands out and a derived table
  // reads.  Binds first when not bound.  Without rows only the shape: the
  // columns, no table read.
  // A reused table (taken over) is emptied and filled again when it has the
  // work table's fields, else freed: a sub-query rebuilt for every outer
  // row makes no new table each time.
  // With a sink, a query whose rows need no second pass (no grouping,
  // DISTINCT, ORDER BY, TOP PERCENT, row numbers or large objects) hands
  // them to it in the order they would have been stored, and the returned
  // table stays empty; other queries fill the table and leave the sink
  // unused (Streamed false).
  TqrSqlTableProxy* BuildResultTable(TqrSqlContext* context, int32_t& rowsRead, bool rows = true,
                                     TqrSqlTableProxy* reuse = nullptr, TqrSqlRowSink* sink = nullptr);
  // True when the batch holds a later statement that is a query: a SELECT
  // INTO a local temporary table then leaves its result there.
  bool LaterQueryInBatch() const;
  // The FROM table whose absence left the query unbound; empty once bound.
  std::string PendingTable() const;

 private:
  // Not copied, not streamed: the FROM sources while bound, the result
  // columns and the ORDER BY keys.
  std::unique_ptr<TqrSqlSelectRun, TqrSqlSelectRunDeleter> run_;
  bool bound_ = false;
  std::unique_ptr<TqrSqlSubQueryState, TqrSqlSubQueryStateDeleter> subQuery_;
  // Unbinds the queries nested in the select list and the conditions.
  void UnbindNestedQueries();
  // IN's sorted copy of a kept result (see ContainsValue).
  static bool LookupOrderable(const Variant& value);
  static void BuildLookup(TqrSqlSubQueryState& state, TqrSqlFieldProxy* field, uint32_t locale);
};

// One value of a VALUES row: DEFAULT, an expression, or NULL (neither).
class TqrSqlValueItem : public TqrSqlFieldTree<TqrSqlValueItem, TqrSqlNode> {
  QR_SQL_NODE(TqrSqlValueItem, TqrSqlNode)
 public:
  explicit TqrSqlValueItem(TqrSqlNode* parent) : TqrSqlFieldTree(parent) {}
  static std::span<const TqrSqlField<TqrSqlValueItem>> Fields();
  // "DEFAULT ", the expression, or "NULL ".
  std::u16string ToString() const override;
  // DEFAULT, NULL, or an expression that does not read the row.
  bool IsConstant() const;

  bool IsDefault = false;
  qrOwned<TqrSqlSimpleExpression> Expression;
};

// One parenthesised VALUES row.
class TqrSqlValueList : public TqrSqlNodeList {
  QR_SQL_NODE(TqrSqlValueList, TqrSqlNodeList)
 public:
  explicit TqrSqlValueList(TqrSqlNode* parent) : TqrSqlNodeList(parent) {}
  // "(" items ")".
  std::u16string ToString() const override;
  // Requires a TqrSqlValueItem; keeps AllConstant.
  TqrSqlNode* Add(TqrSqlNode* node) override;

  bool AllConstant = true;
};

// The rows of a VALUES clause.
class TqrSqlValueListList : public TqrSqlNodeList {
  QR_SQL_NODE(TqrSqlValueListList, TqrSqlNodeList)
 public:
  explicit TqrSqlValueListList(TqrSqlNode* parent) : TqrSqlNodeList(parent) {}
  // "VALUES " and the rows, each but the last followed by ",\r\n".
  std::u16string ToString() const override;
  // Requires a TqrSqlValueList; keeps AllConstant.
  TqrSqlNode* Add(TqrSqlNode* node) override;
  // Appends the other list's rows and empties it.
  void MoveRows(TqrSqlValueListList& other);

  bool AllConstant = true;
};

// The field of an enclosing query's source that a name of `query` reaches
// (null when none); `query` and the queries between are marked Correlated.
TqrSqlFieldProxy* qrSqlFindOuterField(TqrSqlSELECT* query, std::string_view qualifier, std::string_view column,
                                      const std::string& position);

// The classes of this module, in their stream order.
void qrRegisterSqlTableExp();
void qrUnregisterSqlTableExp();

}  // namespace qr
