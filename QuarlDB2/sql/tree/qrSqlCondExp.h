// Expression nodes: the base every value expression and search condition
// derives from, the predicate and grammar-function bases, column and routine
// references, simple expressions with their terms, the factors, and the
// condition tree (OR of AND of optionally negated predicates).  This is the
// structural layer: fields, copies, comparison, stream and SQL text, plus the
// structural answers the parser needs (aggregates, the NULL literal, row
// independence without a context); binding and evaluation come later.
//
// Owns: each node owns its child nodes (freed in reverse field order, list
// items last first); operator tokens are borrowed from the parser's token
// list.
// Invariants:
//  1. Every persistent field is in the class's field list, so Clone gives an
//     Equals node and every single-field change breaks Equals.
//  2. A node read from a stream is the parent of the children read for it,
//     and a child of the wrong class is refused before it is created.
//  3. ToString writes text that reads back as an Equals tree.
#pragma once

#include "foundation/variant.h"
#include "sql/tree/node_fields.h"
#include "sql/tree/qrsqlBase.h"
#include "sql/tree/sql_aggregates.h"
#include "sql/tree/sql_literals.h"
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace qr {

class TqrSqlAbstractFunc;

class TStringList;
class TqrSqlAggregate;
class TqrSqlCPContains;
class TqrSqlCondExp;
class TqrSqlFieldProxy;
class TqrSqlSimpleExpression;
class TqrSqlTableProxy;

// Comparison operator codes of predicates, key conditions and row ranges.
enum TqrSqlCompareOp : uint8_t {
  qrCmpNone = 0,
  qrCmpEqual = 1,
  qrCmpLessOrEqual = 2,
  qrCmpLess = 3,
  qrCmpGreater = 4,
  qrCmpGreaterOrEqual = 5,
  qrCmpNotEqual = 6,
  qrCmpPrefix = 7,
  qrCmpPrefix2 = 8,
  qrCmpIn = 9,
  qrCmpNotIn = 10,
};
// "=", "<=", ...; "" for code 0 and codes past 10.
const char* qrSqlCompareOpText(uint8_t op);
// The operator that negates op (0 for codes past 10).
uint8_t qrSqlNegatedCompareOp(uint8_t op);
// The operator with the operands swapped; false for an operator that cannot
// be turned around (7 and above).
bool qrSqlMirroredCompareOp(uint8_t op, uint8_t& mirrored);

// Three-valued truth of predicates and conditions.
enum TqrSqlTruth : uint8_t { qrSqlFalse = 0, qrSqlTrue = 1, qrSqlUnknown = 2 };
// Boolean for True and False, Null for Unknown.
Variant qrSqlTruthValue(uint8_t truth);
// A value read as a truth: Null (and Empty) is Unknown.
uint8_t qrSqlValueTruth(const Variant& value);
// `left op right` for two non-null values with the tolerances of the
// comparison predicate (operators 1 to 6); text compares under the locale.
bool qrSqlCompareHolds(uint8_t op, const Variant& left, const Variant& right, uint32_t locale);
// The result type of `left op right` for "+" (0), "-" (1), "||" (2), "*"
// (10) and "/" (11); the operator token positions a mismatch.
TqrFieldType qrSqlResultType(TqrFieldType left, TqrFieldType right, int op, const TqrSqlTokenRef& token);

// ---------------------------------------------------------------------------
// Bases

class TqrSqlExprNode : public TqrSqlNode {
  QR_CLASS(TqrSqlExprNode, TqrSqlNode)
 public:
  explicit TqrSqlExprNode(TqrSqlNode* parent) : TqrSqlNode(parent) {}

  // Slots added after the node base's.
  // Computes IsConstant and sets ConstantChecked.
  virtual void CheckConstant(TqrSqlContext* context);
  // True when the node is an aggregate expression: every factor an aggregate
  // or, unless strict, a literal.
  virtual bool IsAggregate(bool /*strict*/) { return false; }
  // True for a node whose value depends on the current row whatever its
  // parts are (a column, a sub-query, an aggregate, the row number).
  virtual bool DependsOnRowItself() const { return false; }

  // Runs CheckConstant once and answers the cached flag.
  bool IsConstant(TqrSqlContext* context);
  // True when no node of the subtree reads a column, a routine, a
  // sub-query, an aggregate or the row number: literals, "?" and grammar
  // functions and conditions over them.
  bool IsRowIndependentWithoutContext();
  // Statement error "Operator/operand mismatch", with the token's position.
  [[noreturn]] static void RaiseOperatorMismatch(const TqrSqlTokenRef& token);
  // The node's value in the context's current row; classes that do not
  // evaluate yet raise "Method not implemented:NAME".
  virtual void GetValue(TqrSqlContext* context, Variant& value);
  // The locale of a text value (0: none).
  virtual uint32_t GetLocale(TqrSqlContext* /*context*/) { return 0; }
  // Statement error "Type mismatch" unless the node's value can stand where
  // a value of the type is expected; nodes without a rule accept any.
  virtual void CheckType(TqrSqlContext* /*context*/, TqrFieldType /*type*/) {}

  // Questions about the names a node reads.  Unless a class answers for
  // itself, a node asks its operands: "any" for the three References
  // questions, "every" for CollectFieldsOfTable.
  // True when a column read below is a field of that table.
  virtual bool ReferencesTable(TqrSqlContext* context, TqrSqlTableProxy* table);
  // True when a column qualified by the name (or a routine of that name)
  // is read below.
  virtual bool ReferencesTableName(std::string_view tableName);
  virtual bool ReferencesColumn(std::string_view tableName, std::string_view columnName);
  // Adds the names of the table's columns read below to the list; false as
  // soon as a column has no table qualifier or an operand cannot tell.
  virtual bool CollectFieldsOfTable(std::string_view tableName, TStringList& list);
  // True for a predicate holding a sub-query that a rewrite must not
  // duplicate; conditions ask their predicates.
  virtual bool HasSubquery() { return false; }

  bool ConstantFlag = false;
  bool ConstantChecked = false;
};

// Predicates: comparison, BETWEEN, IN, LIKE, IS, EXISTS, UNIQUE, MATCH,
// CONTAINS.  A predicate's value is Boolean and never constant.
class TqrSqlCP : public TqrSqlExprNode {
  QR_CLASS(TqrSqlCP, TqrSqlExprNode)
 public:
  explicit TqrSqlCP(TqrSqlNode* parent) : TqrSqlExprNode(parent) {}
  void CheckConstant(TqrSqlContext*) override {
    ConstantChecked = true;
    ConstantFlag = false;
  }
  TqrFieldType GetDataType(TqrSqlContext*) override { return TqrFieldType::qrtBoolean; }
  int32_t GetUnits(TqrSqlContext*) override { return 1; }
  virtual void Prepare(TqrSqlContext* /*context*/) { Prepared = true; }
  // Prepare, unless a "?" among the operands has no value yet: a statement
  // is bound before its parameters are set, and their types decide how it
  // compares, so such a predicate prepares when it first runs.
  void PrepareUnlessAwaitingParameters(TqrSqlContext* context);
  // The truth kept for a predicate whose operands are all foldable (set
  // with ConstantFlag by Prepare).
  uint8_t ConstantTruth = 0;
  // The predicate's truth in the current row.
  virtual uint8_t Evaluate(TqrSqlContext* context);
  // One rewrite step inside the predicate: the first parenthesised
  // condition among its operands whose Normalize changes something.
  virtual bool Reduce();
  void GetValue(TqrSqlContext* context, Variant& value) override { value = qrSqlTruthValue(Evaluate(context)); }
  // A truth value stands only where a Boolean is expected.
  void CheckType(TqrSqlContext* context, TqrFieldType type) override;
  // "Type mismatch (%s <> %s) when comparing %s " unless the types are
  // comparable (options NONSTRICTASSIGNMENT, EXTENDED_DATETIME_COMPATIBLE).
  static void CheckComparable(TqrSqlContext* context, TqrFieldType first, TqrFieldType second, std::string_view text);

  bool Prepared = false;
};

// Grammar functions: CASE, COALESCE, NULLIF, POSITION, SUBSTRING, TRIM,
// EXTRACT, CHAR_LENGTH, OCTET_LENGTH, SYSTEM_ROW#, CAST.
class TqrSqlSimpleFunc : public TqrSqlExprNode {
  QR_CLASS(TqrSqlSimpleFunc, TqrSqlExprNode)
 public:
  explicit TqrSqlSimpleFunc(TqrSqlNode* parent) : TqrSqlExprNode(parent) {}
  // A function is constant only when its class says so.
  void CheckConstant(TqrSqlContext*) override { ConstantChecked = true; }
  // Default name of the result column.
  virtual std::string GetColumnName() const = 0;
  // The value: computed once and kept when the function is foldable
  // (qrSqlIsFoldable), else computed per call by ComputeValue.
  void GetValue(TqrSqlContext* context, Variant& value) override;
  // The result type, resolved once by ResolveType (which also checks the
  // arguments' types) and kept.
  TqrFieldType GetDataType(TqrSqlContext* context) override;
  int32_t GetDecimals(TqrSqlContext*) override { return 0; }
  int32_t GetUnits(TqrSqlContext*) override { return 0; }
  virtual void ComputeValue(TqrSqlContext* context, Variant& value);
  virtual TqrFieldType ResolveType(TqrSqlContext* context);

  // Not copied, not streamed.
  bool TypeKnown = false;
  TqrFieldType ResultType = TqrFieldType::qrtBoolean;
  bool ConstantKnown = false;
  Variant ConstantValue;
  void Iterate(TqrSqlIterateProc callback, void* userData, void*, bool) override { callback(userData, this, nullptr); }
};

// Derives Assign, Equals, the stream and Iterate (the node, then its owned
// children in field order) of an expression class from its field list.
template <class Self, class Base>
class TqrSqlExprFieldNode : public TqrSqlFieldNode<Self, Base> {
 public:
  using TqrSqlFieldNode<Self, Base>::TqrSqlFieldNode;
  void Iterate(TqrSqlIterateProc callback, void* userData, void* data, bool flag) override {
    this->IterateFields(callback, userData, data, flag);
  }
};

// ---------------------------------------------------------------------------
// Column and routine references

// A column (name, table.name, database.table.name), table.* in a select
// list, a local variable or routine parameter, or a routine call with
// arguments.  Names compare with ASCII case folding; an empty column name
// stands for all columns ("t.*", or "*" without a table name).
class TqrSqlFieldRef : public TqrSqlFieldNode<TqrSqlFieldRef, TqrSqlNode> {
  QR_SQL_NODE(TqrSqlFieldRef, TqrSqlNode)
 public:
  explicit TqrSqlFieldRef(TqrSqlNode* parent) : TqrSqlFieldNode(parent) {}
  ~TqrSqlFieldRef() override;

  // Column name, table name, argument count and arguments; version 2 (only
  // written when there is one) adds the database qualifier.
  static std::span<const TqrSqlField<TqrSqlFieldRef>> Fields();
  int32_t GetStreamVersion() const override { return GetDatabaseName().empty() ? 1 : 2; }
  std::u16string ToString() const override;
  void Iterate(TqrSqlIterateProc callback, void* userData, void* data, bool flag) override {
    IterateFields(callback, userData, data, flag);
  }

  std::string GetFieldName() const { return column_.Get(); }
  void SetFieldName(std::string_view name) { column_.Set(name); }
  void SetFieldToken(TqrSqlTokenRef token) { column_.SetToken(token); }
  std::string GetTableName() const { return table_.Get(); }
  void SetTableName(std::string_view name) { table_.Set(name); }
  void SetTableToken(TqrSqlTokenRef token) { table_.SetToken(token); }
  std::string GetDatabaseName() const { return database_.Get(); }
  void SetDatabaseName(std::string_view name) { database_.Set(name); }
  void SetDatabaseToken(TqrSqlTokenRef token) { database_.SetToken(token); }
  // table.*: a table name and an empty column name.
  bool IsAllColumns() const { return GetFieldName().empty() && !GetTableName().empty(); }
  // The name began with a double quote in the source.
  bool IsQuoted() const;
  // " at line %d, pos %d" of the column-name token; "" without one.
  std::string GetPositionText() const { return column_.Token().PositionText(); }

  // Takes the argument over (its parent becomes this reference).
  TqrSqlSimpleExpression* AddArgument(TqrSqlSimpleExpression* argument);
  TqrSqlSimpleExpression* GetArgument(int32_t index) const { return arguments_.Get(index); }
  int32_t GetArgumentCount() const { return arguments_.Count(); }

  // Binding: a local variable (which shadows a column), then a column of
  // the record behind the context's outer-column resolver, then a routine
  // through the resolvers (the statement database's hub, or the process-wide
  // hub without a database); else "Unable to resolve the identifier".
  enum TBinding : uint8_t { Unbound = 0, Variable = 1, OuterColumn = 2, RoutineCall = 3 };
  void Bind(TqrSqlContext* context);
  // Forgets the binding and lets go of a resolved routine.
  void ResetBinding();
  // The routine a call is bound to; null otherwise.
  TqrSqlAbstractFunc* BoundRoutine() const { return Routine; }
  void GetValue(TqrSqlContext* context, Variant& value);
  TqrFieldType GetDataType(TqrSqlContext* context) override;
  int32_t GetDecimals(TqrSqlContext* context) override;
  int32_t GetUnits(TqrSqlContext* context) override;
  uint32_t GetLocale(TqrSqlContext* context);

  // A routine call asks its arguments; a plain column is true when bound
  // to a field of the table.
  bool ReferencesTable(TqrSqlContext* context, TqrSqlTableProxy* table);
  // The qualifier is the name, an argument refers to it, or the reference
  // is an unqualified routine call of that name.
  bool ReferencesTableName(std::string_view tableName);
  // Qualifier and column match, an argument refers to the column, or an
  // unqualified column of that name sits in a SELECT reading the table.
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName);
  // False without a table qualifier (routine calls included); the column
  // name is added when the qualifier is the table's name.
  bool CollectFieldsOfTable(std::string_view tableName, TStringList& list);

  // Not copied, not streamed.
  // The field a plain column is bound to (borrowed); null until a statement
  // binds the reference to a table's field.
  TqrSqlFieldProxy* Field = nullptr;
  uint8_t Binding = Unbound;
  int32_t BoundIndex = -1;
  TqrFieldType BoundType = TqrFieldType::qrtInt32;
  uint32_t BoundLocale = 0;
  int32_t BoundDecimals = 0;
  int32_t BoundUnits = 0;
  // Held from binding to ResetBinding; released, not freed.
  TqrSqlAbstractFunc* Routine = nullptr;

 private:
  void BindRoutine(TqrSqlContext* context, const std::string& name);

  TqrSqlName column_;
  TqrSqlName table_;
  TqrSqlOwnedNodes<TqrSqlSimpleExpression> arguments_;
  TqrSqlName database_;
};

// ---------------------------------------------------------------------------
// Factors

// One operand of a term: the multiplicative operator before it (0 "*" or
// first, 1 "/"), an optional unary minus, and the node it holds.
class TqrSqlFac : public TqrSqlExprNode {
  QR_CLASS(TqrSqlFac, TqrSqlExprNode)
 public:
  enum : uint8_t { Times = 0, Divide = 1 };
  explicit TqrSqlFac(TqrSqlNode* parent) : TqrSqlExprNode(parent) {}
  void CheckConstant(TqrSqlContext*) override { ConstantChecked = true; }

  virtual bool IsLiteral() const { return false; }
  virtual bool IsNullLiteral() const { return false; }
  // The held node; null for a parameter.
  virtual TqrSqlNode* Operand() const = 0;
  // A number's scale and precision are the held node's, so that they reach
  // the result column through nested conditions and functions; text keeps
  // none here (its length decides nothing through a factor).
  int32_t GetDecimals(TqrSqlContext* context) override;
  int32_t GetUnits(TqrSqlContext* context) override;

  uint8_t Operator = Times;
  bool Negated = false;
  TqrSqlTokenRef OperatorToken;  // not copied, not streamed
  bool TypeKnown = false;
  TqrFieldType DataType = TqrFieldType::qrtBoolean;
  // The value of a constant factor (sign applied), computed by its first
  // constant check; not copied, not streamed.
  Variant ConstantValue;

 protected:
  // " - " when negated.
  std::u16string SignText() const { return Negated ? u" - " : u""; }
};

// A factor that holds one node of class T.  Stream: Operator as Integer,
// Negated as Boolean, the node.
template <class Self, class T>
class TqrSqlFacOf : public TqrSqlExprFieldNode<Self, TqrSqlFac> {
 public:
  using TqrSqlExprFieldNode<Self, TqrSqlFac>::TqrSqlExprFieldNode;
  static std::span<const TqrSqlField<Self>> Fields() {
    static const TqrSqlField<Self> fields[] = {
        qrSqlInt32Field<&Self::Operator, Self>("Operator"),
        qrSqlBoolField<&Self::Negated, Self>("Negated"),
        qrSqlChildField<&Self::Node, qrSqlRequired, Self>("Node"),
    };
    return fields;
  }
  TqrSqlNode* Operand() const override { return Node.get(); }
  // Takes the node over (its parent becomes this factor) and answers it.
  template <class U>
  U* Set(U* node) {
    Node.reset(node);
    if (node) node->SetParent(this);
    return node;
  }
  std::u16string ToString() const override { return this->SignText() + (Node ? Node->ToString() : u""); }

  qrOwned<T> Node;
};

class TqrSqlFacLit : public TqrSqlFacOf<TqrSqlFacLit, TqrSqlLiteral> {
  QR_SQL_NODE(TqrSqlFacLit, TqrSqlFac)
 public:
  explicit TqrSqlFacLit(TqrSqlNode* parent) : TqrSqlFacOf(parent) {}
  bool IsAggregate(bool strict) override { return !strict; }
  bool IsLiteral() const override { return true; }
  bool IsNullLiteral() const override { return Node && Node->Is<TqrSqlNullLiteral>(); }
  // Constant unless an interval (which only shifts a date-time).
  void CheckConstant(TqrSqlContext* context) override;
  void GetValue(TqrSqlContext* context, Variant& value) override;
  TqrFieldType GetDataType(TqrSqlContext* context) override;
  int32_t GetDecimals(TqrSqlContext* context) override;
  int32_t GetUnits(TqrSqlContext* context) override;
  void CheckType(TqrSqlContext* context, TqrFieldType type) override;
  // True when the literal's value is Null (UNKNOWN included).
  bool IsNull(TqrSqlContext* context);
};

class TqrSqlFacColumn : public TqrSqlFacOf<TqrSqlFacColumn, TqrSqlFieldRef> {
  QR_SQL_NODE(TqrSqlFacColumn, TqrSqlFac)
 public:
  explicit TqrSqlFacColumn(TqrSqlNode* parent) : TqrSqlFacOf(parent) {}
  TqrSqlFieldRef* SetFieldRef(TqrSqlFieldRef* ref) { return Set(ref); }
  bool DependsOnRowItself() const override { return true; }
  void GetValue(TqrSqlContext* context, Variant& value) override;
  TqrFieldType GetDataType(TqrSqlContext* context) override;
  int32_t GetDecimals(TqrSqlContext* context) override;
  uint32_t GetLocale(TqrSqlContext* context) override;
  // Another type of the column's group passes (texts, numbers, dates and
  // times; a BLOB takes short texts and BLOBs; a Boolean others only under
  // NONSTRICTASSIGNMENT); else "Type mismatch" at the column.
  void CheckType(TqrSqlContext* context, TqrFieldType type) override;
};

// A parenthesised condition used as a value.
class TqrSqlFacCond : public TqrSqlFacOf<TqrSqlFacCond, TqrSqlCondExp> {
  QR_SQL_NODE(TqrSqlFacCond, TqrSqlFac)
 public:
  explicit TqrSqlFacCond(TqrSqlNode* parent) : TqrSqlFacOf(parent) {}
  bool IsAggregate(bool strict) override;
  // Constant when the condition is.
  void CheckConstant(TqrSqlContext* context) override;
  std::u16string ToString() const override;
  void GetValue(TqrSqlContext* context, Variant& value) override;
  TqrFieldType GetDataType(TqrSqlContext* context) override;
  uint32_t GetLocale(TqrSqlContext* context) override;
  void CheckType(TqrSqlContext* context, TqrFieldType type) override;
};

class TqrSqlFacFunc : public TqrSqlFacOf<TqrSqlFacFunc, TqrSqlSimpleFunc> {
  QR_SQL_NODE(TqrSqlFacFunc, TqrSqlFac)
 public:
  explicit TqrSqlFacFunc(TqrSqlNode* parent) : TqrSqlFacOf(parent) {}
  bool IsAggregate(bool strict) override { return Node && Node->IsAggregate(strict); }
  // Constant when the function is foldable.
  void CheckConstant(TqrSqlContext* context) override;
  // The function's value (negated under a unary minus), type and size.
  void GetValue(TqrSqlContext* context, Variant& value) override;
  TqrFieldType GetDataType(TqrSqlContext* context) override;
  int32_t GetDecimals(TqrSqlContext* context) override { return Node->GetDecimals(context); }
  int32_t GetUnits(TqrSqlContext* context) override { return Node->GetUnits(context); }
  uint32_t GetLocale(TqrSqlContext* context) override { return Node->GetLocale(context); }
  void CheckType(TqrSqlContext* context, TqrFieldType type) override { Node->CheckType(context, type); }
  // A function's columns are never handed out by name.
  bool CollectFieldsOfTable(std::string_view, TStringList&) override { return false; }
};

// A scalar sub-query; any statement node is accepted as the query.
class TqrSqlFacSub : public TqrSqlFacOf<TqrSqlFacSub, TqrSqlNode> {
  QR_SQL_NODE(TqrSqlFacSub, TqrSqlFac)
 public:
  explicit TqrSqlFacSub(TqrSqlNode* parent) : TqrSqlFacOf(parent) {}
  bool DependsOnRowItself() const override { return true; }
  std::u16string ToString() const override;
  // The query's answers (its table test, its root-node questions).
  bool ReferencesTable(TqrSqlContext* context, TqrSqlTableProxy* table) override;
  bool ReferencesTableName(std::string_view tableName) override;
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName) override;
  bool CollectFieldsOfTable(std::string_view tableName, TStringList& list) override;
  // The query's single value (Null without rows; more than one row
  // raises), and the shape of its first column.
  void GetValue(TqrSqlContext* context, Variant& value) override;
  TqrFieldType GetDataType(TqrSqlContext* context) override;
  int32_t GetDecimals(TqrSqlContext* context) override;
  int32_t GetUnits(TqrSqlContext* context) override;
  uint32_t GetLocale(TqrSqlContext* context) override;
};

class TqrSqlFacAgg : public TqrSqlFacOf<TqrSqlFacAgg, TqrSqlAggregate> {
  QR_SQL_NODE(TqrSqlFacAgg, TqrSqlFac)
 public:
  explicit TqrSqlFacAgg(TqrSqlNode* parent) : TqrSqlFacOf(parent) {}
  bool IsAggregate(bool) override { return true; }
  bool DependsOnRowItself() const override { return true; }
  // The aggregate's result for the current group (negated under a minus).
  void GetValue(TqrSqlContext* context, Variant& value) override;
  TqrFieldType GetDataType(TqrSqlContext* context) override;
  int32_t GetDecimals(TqrSqlContext* context) override;
  int32_t GetUnits(TqrSqlContext* context) override;
  uint32_t GetLocale(TqrSqlContext* context) override;
  void CheckType(TqrSqlContext* context, TqrFieldType type) override;
};

// A positional parameter "?", numbered in the order the parser creates
// them within its batch.  It cannot be streamed.
class TqrSqlFacParm : public TqrSqlExprFieldNode<TqrSqlFacParm, TqrSqlFac> {
  QR_SQL_NODE(TqrSqlFacParm, TqrSqlFac)
 public:
  // Takes the batch's next parameter number.
  explicit TqrSqlFacParm(TqrSqlNode* parent);
  // Operator, Negated and ParamIndex: copied and compared, never streamed.
  static std::span<const TqrSqlField<TqrSqlFacParm>> Fields();
  void LoadFromReader(TqrSqlPSMReader& reader) override;
  void SaveToWriter(TqrSqlPSMWriter& writer) const override;
  // " ? /* n */" until a value is bound.
  std::u16string ToString() const override;
  TqrSqlNode* Operand() const override { return nullptr; }
  // The batch's value for this "?" (its type cached until ResetBinding).
  void GetValue(TqrSqlContext* context, Variant& value) override;
  TqrFieldType GetDataType(TqrSqlContext* context) override;
  uint32_t GetLocale(TqrSqlContext* context) override;
  void ResetBinding() { TypeKnown = false; }

  int32_t ParamIndex = 0;
};

// ---------------------------------------------------------------------------
// Simple expressions

// Factors joined by "*" or "/".
class TqrSqlTerm : public TqrSqlExprFieldNode<TqrSqlTerm, TqrSqlExprNode> {
  QR_SQL_NODE(TqrSqlTerm, TqrSqlExprNode)
 public:
  enum : uint8_t { Plus = 0, Minus = 1, Concat = 2 };
  explicit TqrSqlTerm(TqrSqlNode* parent) : TqrSqlExprFieldNode(parent) {}
  // Operator as Integer, then the factors.
  static std::span<const TqrSqlField<TqrSqlTerm>> Fields();
  std::u16string ToString() const override;
  bool IsAggregate(bool strict) override;

  TqrSqlFac* AddFactor(TqrSqlFac* factor);
  int32_t GetFactorCount() const { return Factors.Count(); }
  TqrSqlFac* GetFactor(int32_t index) const { return Factors.Get(index); }
  // Constant when every factor is; the value is then computed once.
  void CheckConstant(TqrSqlContext* context) override;
  // The factors joined by "*" and "/"; Null in any gives Null.
  void GetValue(TqrSqlContext* context, Variant& value) override;
  TqrFieldType GetDataType(TqrSqlContext* context) override;
  uint32_t GetLocale(TqrSqlContext* context) override;
  // An exact-numeric product carries the scales of its factors added, a
  // quotient four decimals, never more than four (the exact types hold a
  // currency); any other term its factors' largest decimals.
  int32_t GetDecimals(TqrSqlContext* context) override;
  int32_t GetUnits(TqrSqlContext* context) override;

  bool TypeKnown = false;
  TqrFieldType DataType = TqrFieldType::qrtBoolean;
  Variant ConstantValue;  // not copied, not streamed
  uint8_t Operator = Plus;
  TqrSqlTokenRef OperatorToken;  // not copied, not streamed
  TqrSqlOwnedNodes<TqrSqlFac> Factors;
};

// Terms joined by "+", "-" or "||": the value expression of every statement.
class TqrSqlSimpleExpression : public TqrSqlExprFieldNode<TqrSqlSimpleExpression, TqrSqlExprNode> {
  QR_SQL_NODE(TqrSqlSimpleExpression, TqrSqlExprNode)
 public:
  explicit TqrSqlSimpleExpression(TqrSqlNode* parent) : TqrSqlExprFieldNode(parent) {}
  static std::span<const TqrSqlField<TqrSqlSimpleExpression>> Fields();
  std::u16string ToString() const override;
  // Every term a single factor that answers IsAggregate.
  bool IsAggregate(bool strict) override;
  // Some factor answers IsAggregate.
  bool ContainsAggregate(bool strict);
  // One term of one factor that is the NULL literal.
  bool IsNullLiteral() const;
  bool IsLiteral() const;
  bool IsParameter() const;
  // The factor of a single-term, single-factor expression; else null.
  TqrSqlFac* SingleFactor() const;

  TqrSqlTerm* AddTerm(TqrSqlTerm* term);
  int32_t GetTermCount() const { return Terms.Count(); }
  TqrSqlTerm* GetTerm(int32_t index) const { return Terms.Get(index); }
  // Constant when every term is; the value is then computed once.
  void CheckConstant(TqrSqlContext* context) override;
  // The terms joined by "+", "-" and "||"; Null in any gives Null.
  void GetValue(TqrSqlContext* context, Variant& value) override;
  TqrFieldType GetDataType(TqrSqlContext* context) override;
  uint32_t GetLocale(TqrSqlContext* context) override;
  // A single factor's decimals and units; otherwise the terms' largest
  // decimals (a sum keeps the larger scale; joined text none) and the sum
  // of the terms' units.
  int32_t GetDecimals(TqrSqlContext* context) override;
  int32_t GetUnits(TqrSqlContext* context) override;
  // Every factor's CheckType.
  void CheckType(TqrSqlContext* context, TqrFieldType type) override;
  // Some factor is Null: a NULL literal or a factor whose value is Null.
  bool HasNullFactor(TqrSqlContext* context);

  bool TypeKnown = false;
  TqrFieldType DataType = TqrFieldType::qrtBoolean;
  Variant ConstantValue;  // not copied, not streamed
  TqrSqlOwnedNodes<TqrSqlTerm> Terms;
};

// A list of simple expressions (IN lists and other value lists).
class TqrSqlSimpleExpressionList : public TqrSqlNodeList {
  QR_SQL_NODE(TqrSqlSimpleExpressionList, TqrSqlNodeList)
 public:
  explicit TqrSqlSimpleExpressionList(TqrSqlNode* parent) : TqrSqlNodeList(parent) {}
  TqrSqlSimpleExpression* GetExpression(int32_t index) const {
    return static_cast<TqrSqlSimpleExpression*>(GetItem(index));
  }
};

// ---------------------------------------------------------------------------
// Aggregates

// COUNT, MIN, MAX, SUM, AVG, MED, STD or LIST over an expression (none for
// COUNT(*)), optionally DISTINCT.  Stream: Kind as Integer, Distinct, the
// argument's presence and the argument.
class TqrSqlAggregate : public TqrSqlExprFieldNode<TqrSqlAggregate, TqrSqlNode> {
  QR_SQL_NODE(TqrSqlAggregate, TqrSqlNode)
 public:
  enum TKind : uint8_t { Count = 0, Min = 1, Max = 2, Sum = 3, Avg = 4, Med = 5, Std = 6, List = 7 };
  explicit TqrSqlAggregate(TqrSqlNode* parent) : TqrSqlExprFieldNode(parent) {}
  static std::span<const TqrSqlField<TqrSqlAggregate>> Fields();
  // " COUNT(*)", " SUM( DISTINCT expression)"; a kind past 7 writes its
  // number, which no parser reads.
  std::u16string ToString() const override;
  static const char* KindName(uint8_t kind);
  TqrSqlSimpleExpression* SetArgument(TqrSqlSimpleExpression* argument);
  ~TqrSqlAggregate() override;

  // The result type: qrtInt64 for COUNT; SUM of integers qrtInt64, of
  // floating values qrtDouble; MED and STD of integers qrtDouble; LIST
  // qrtNullString over text (else "The LIST aggregate function expects an
  // argument of character type").
  TqrFieldType GetDataType(TqrSqlContext* context) override;
  int32_t GetDecimals(TqrSqlContext* context) override;
  int32_t GetUnits(TqrSqlContext* context) override;
  uint32_t GetLocale(TqrSqlContext* context);
  // A numeric type is always accepted; else the result type must equal it
  // (the three date-time types pass for one another), else "Type mismatch".
  void CheckType(TqrSqlContext* context, TqrFieldType type);
  // False for SUM, AVG, MED and STD over a type that is not numeric.
  bool SupportsType(TqrFieldType type) const;
  // "SUM(DISTINCT price)", "COUNT()".
  std::string GetColumnName(bool qualified) const;

  // Life cycle of one execution: prepare (new accumulator, and under
  // DISTINCT a new duplicate filter), then per group StartGroup, one
  // AccumulateRow per row, GetValue (repeatable); ResetCounter ends it.
  void PrepareForExpression(TqrSqlSimpleExpression* expression, TqrSqlContext* context);
  // Reads the field of the current record instead (a grouping or aggregate
  // table's field); under DISTINCT the filter takes the field's locale and
  // is built for every kind (MIN and MAX still ignore it).
  void PrepareForField(TqrSqlFieldProxy* field);
  void StartGroup();
  void AccumulateRow(TqrSqlContext* context);
  // n rows at once: as many AccumulateRow calls.
  void AccumulateRows(TqrSqlContext* context, uint64_t n);
  // The group's result; the integer 0 before preparation.
  void GetValue(TqrSqlContext* context, Variant& value);
  void ResetCounter();

  // One group's running state, held apart while other groups take rows
  // (grouping through a hash of the groups).
  struct TGroupState {
    qrOwned<TAggCounter> Counter;
    std::unique_ptr<TqrSqlUniqueVariantList> Duplicates;
  };
  // A state without rows, of the kind the preparation made (empty before
  // preparation).
  TGroupState NewGroupState() const;
  // Exchanges the running state with `state`; a second exchange puts both
  // back.
  void SwapGroupState(TGroupState& state);

  uint8_t Kind = Count;
  qrOwned<TqrSqlSimpleExpression> Argument;
  bool Distinct = false;

  // Execution state: not copied, not compared, not streamed.
  qrOwned<TAggCounter> Counter;
  TqrSqlSimpleExpression* SourceExpression = nullptr;
  TqrSqlFieldProxy* SourceField = nullptr;  // borrowed
  std::unique_ptr<TqrSqlUniqueVariantList> Duplicates;
  uint32_t CounterLocale = 0;

 private:
  void CheckDistinctType(TqrSqlContext* context, TqrFieldType type, uint32_t locale);
  void CreateCounter(uint32_t locale);
};

// ---------------------------------------------------------------------------
// Conditions

// An optional NOT over one predicate.  Stream: the NOT flag as Integer
// (only 1 reads as negated), then the predicate.
class TqrSqlCondFactor : public TqrSqlExprFieldNode<TqrSqlCondFactor, TqrSqlExprNode> {
  QR_SQL_NODE(TqrSqlCondFactor, TqrSqlExprNode)
 public:
  explicit TqrSqlCondFactor(TqrSqlNode* parent) : TqrSqlExprFieldNode(parent) {}
  static std::span<const TqrSqlField<TqrSqlCondFactor>> Fields();
  std::u16string ToString() const override;
  bool IsAggregate(bool strict) override;
  // Takes the predicate over (its parent becomes this factor).
  template <class U = TqrSqlCP>
  U* SetPredicate(U* predicate) {
    return qrSqlAdopt(Predicate, predicate, this);
  }

  // Constant when the predicate is: its truth (NOT applied) is kept.
  void CheckConstant(TqrSqlContext* context) override;
  // The predicate's truth, negated by NOT (Unknown stays Unknown).
  uint8_t Evaluate(TqrSqlContext* context);
  // One rewrite step: unwrap a parenthesised single factor, else the
  // predicate's Reduce, else NOT over a comparison becomes the inverse
  // comparison.  True when the tree changed.
  bool Reduce();
  void GetValue(TqrSqlContext* context, Variant& value) override { value = qrSqlTruthValue(Evaluate(context)); }
  TqrFieldType GetDataType(TqrSqlContext*) override { return TqrFieldType::qrtBoolean; }

  // Written as version 2 only for an implied comparison.
  int32_t GetStreamVersion() const override { return Implied ? 2 : 1; }
  bool HasSubquery() override { return Predicate && Predicate->HasSubquery(); }

  bool Negated = false;
  qrOwned<TqrSqlCP> Predicate;
  // Added by DeriveImpliedConditions: the other factors of its term imply
  // it wherever they are all True, so it never decides the term's truth
  // (the term leaves it out) and serves only as a key condition.  Deciding
  // would turn Unknown into False where the column it goes through is Null,
  // and lose rows the "=" tolerance joins.
  bool Implied = false;
  int32_t RangeLevel = 0;
  uint8_t RangeVerdict = 0;
  // Kept by a constant factor; not copied, not streamed.
  uint8_t ConstantTruth = 0;
  Variant ConstantValue;
};

// The AND of its factors.
class TqrSqlCondTerm : public TqrSqlExprFieldNode<TqrSqlCondTerm, TqrSqlExprNode> {
  QR_SQL_NODE(TqrSqlCondTerm, TqrSqlExprNode)
 public:
  explicit TqrSqlCondTerm(TqrSqlNode* parent) : TqrSqlExprFieldNode(parent) {}
  static std::span<const TqrSqlField<TqrSqlCondTerm>> Fields();
  std::u16string ToString() const override;

  TqrSqlCondFactor* AddFactor(TqrSqlCondFactor* factor);
  void InsertFactor(int32_t index, TqrSqlCondFactor* factor);
  // Takes the factor out without freeing it; "Factor not found" when absent.
  void RemoveFactor(TqrSqlCondFactor* factor);
  int32_t GetFactorCount() const { return Factors.Count(); }
  TqrSqlCondFactor* GetFactor(int32_t index) const { return Factors.Get(index); }
  // Frees every factor.
  void Clear() { Factors.Clear(); }
  // The term's single CONTAINS predicate (see TqrSqlCondExp).
  TqrSqlCPContains* GetContainsPredicate();
  // Constant when every factor is (an Implied one included, so a term that
  // keys a row range is never folded away); the truth is kept.
  void CheckConstant(TqrSqlContext* context) override;
  // AND of the factors that are not Implied: False when one is False, else
  // Unknown when one is Unknown.
  uint8_t Evaluate(TqrSqlContext* context);
  // One rewrite step: duplicate factors, a positive BETWEEN over literal
  // bounds split in two, a parenthesised AND flattened, a factor's Reduce,
  // implied conditions.  True when the tree changed.
  bool Reduce();
  // Comparisons implied through equalities between qualified columns and
  // row-independent values, added as Implied factors; true when factors
  // were added.
  bool DeriveImpliedConditions();
  // Some factor holds a sub-query.
  bool HasSubquery() override;
  void GetValue(TqrSqlContext* context, Variant& value) override { value = qrSqlTruthValue(Evaluate(context)); }
  TqrFieldType GetDataType(TqrSqlContext*) override { return TqrFieldType::qrtBoolean; }

  TqrSqlOwnedNodes<TqrSqlCondFactor> Factors;
  uint8_t RangeVerdict = 0;
  // Kept by a constant term; not copied, not streamed.
  uint8_t ConstantTruth = 0;
  Variant ConstantValue;
};

// The OR of its terms: every search condition.
class TqrSqlCondExp : public TqrSqlExprFieldNode<TqrSqlCondExp, TqrSqlExprNode> {
  QR_SQL_NODE(TqrSqlCondExp, TqrSqlExprNode)
 public:
  explicit TqrSqlCondExp(TqrSqlNode* parent) : TqrSqlExprFieldNode(parent) {}
  static std::span<const TqrSqlField<TqrSqlCondExp>> Fields();
  std::u16string ToString() const override;
  // One term of one factor that is not negated: the predicate's answer.
  bool IsAggregate(bool strict) override;

  TqrSqlCondTerm* AddTerm(TqrSqlCondTerm* term);
  int32_t GetTermCount() const { return Terms.Count(); }
  TqrSqlCondTerm* GetTerm(int32_t index) const { return Terms.Get(index); }
  // Frees every term.
  void Clear() { Terms.Clear(); }
  // Constant when every term is: a truth is kept, or a bare expression's
  // value.
  void CheckConstant(TqrSqlContext* context) override;
  // OR: True when a term is True, else Unknown when one is Unknown.
  uint8_t Evaluate(TqrSqlContext* context);
  // One rewrite step (duplicates, unwrapping, the terms' Reduce, AND
  // distributed over a parenthesised OR, absorption); a statement repeats
  // it until it answers false.  A condition of more than 30 terms is left
  // alone.  The steps share a budget of work, the checks that find nothing
  // included: past it the condition answers false from then on, and goes
  // back to what it was before the first step unless its last step had
  // found nothing left to do.
  bool Normalize();
  // The same step without the budget, for a condition nested in one that
  // keeps it.
  bool NormalizeStep();
  // A bare value expression (one term, one factor, no NOT, no operator)
  // delivers its own value and type; any other condition a truth value.
  void GetValue(TqrSqlContext* context, Variant& value) override;
  TqrFieldType GetDataType(TqrSqlContext* context) override;
  uint32_t GetLocale(TqrSqlContext* context) override;
  // A bare expression's CheckType; any other condition stands for Booleans.
  void CheckType(TqrSqlContext* context, TqrFieldType type) override;
  // A bare expression's decimals and units; 0 for a truth value.
  int32_t GetDecimals(TqrSqlContext* context) override;
  int32_t GetUnits(TqrSqlContext* context) override;
  // The CONTAINS predicate that the row builder takes over: a condition of
  // one term of one factor holding one; none when no factor holds one.
  // Raises when CONTAINS is combined with other factors by AND or OR.
  TqrSqlCPContains* GetContainsPredicate();
  // The value expression of a bare condition; else null.
  TqrSqlSimpleExpression* BareExpression() const;
  // Some term holds a sub-query.
  bool HasSubquery() override;

  TqrSqlOwnedNodes<TqrSqlCondTerm> Terms;
  // Kept by a constant condition; not copied, not streamed.
  uint8_t ConstantTruth = 0;
  Variant ConstantValue;

 private:
  // The rewrite: the condition before its first step (a copy under no
  // parent), the work spent so far, and whether the last step found nothing
  // to do; not copied, not streamed.
  qrOwned<TqrSqlCondExp> asWritten_;
  int64_t rewriteWork_ = 0;
  bool rewriteGivenUp_ = false;
  bool rewriteSettled_ = false;
};

// A text that loses its outer blanks in comparisons, IN and LIKE: a string
// literal or a fixed-length CHAR column.
bool qrSqlHoldsFixedText(TqrSqlContext* context, TqrSqlSimpleExpression* expression);
// How "=" compares two bound operands: which of them lose their trailing
// blanks, and the locale that orders texts (0: code units).  An IN list
// compares its value with each item under the same rule, so that
// "x IN (a, b)" answers as "x = a OR x = b".
struct TqrSqlEqualityRule {
  bool TrimLeft = false;
  bool TrimRight = false;
  uint32_t Locale = 0;
};
TqrSqlEqualityRule qrSqlEqualityRuleOf(TqrSqlContext* context, TqrSqlSimpleExpression* left,
                                       TqrSqlSimpleExpression* right);
// "=" between two values that are not Null, under the rule.
bool qrSqlEqualsUnder(const TqrSqlEqualityRule& rule, Variant left, Variant right);
// One operand as "=" reads it where its side is trimmed (`trims`: the
// rule's TrimLeft or TrimRight): without its trailing blanks.
void qrSqlTrimForEquality(bool trims, Variant& value);
// qrSqlEqualsUnder for operands already passed through qrSqlTrimForEquality,
// so that a value compared with many others is trimmed once.
bool qrSqlEqualsTrimmed(const TqrSqlEqualityRule& rule, const Variant& left, const Variant& right);
// True when the subtree's value is the same for every row and every
// execution: no column, variable, "?", routine, sub-query, aggregate or row
// number.
bool qrSqlIsFoldable(TqrSqlExprNode* node);

// The classes of this module, in their stream order.
void qrRegisterSqlCondExp();
void qrUnregisterSqlCondExp();

}  // namespace qr
