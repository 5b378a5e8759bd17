// Routine and procedural statements: parameter and variable definitions,
// DECLARE, SET, IF with ELSEIF, WHILE, REPEAT, BREAK, CONTINUE, RETURN,
// CALL, LOG, DROP ROUTINE and DROP TRIGGER, with their fields, copies,
// comparison, stream and SQL text.  Running them belongs to the execution
// layer.
//
// Owns: each statement owns its child nodes and definitions (freed in
// reverse field order); a definition owns its default literal.
// Invariants:
//  1. DROP ROUTINE's kind (ROUTINE, PROCEDURE, FUNCTION) is part of its
//     meaning: a PROCEDURE or FUNCTION drop writes version 2, which carries
//     it; version 1 reads as DROP ROUTINE.
#pragma once

#include "sql/tree/node_fields.h"
#include "sql/tree/qrsqlBase.h"
#include "sql/tree/qrsqlDataDef.h"
#include "sql/tree/qrsqlTableExp.h"
#include "sql/tree/sql_literals.h"
#include "sql/tree/statement_blocks.h"
#include "sql/tree/statement_fields.h"
#include <span>
#include <string>
#include <vector>

namespace qr {

// One routine parameter or local variable: type, size, decimals, mode,
// code page and locale (by name or number), default kind and literal.
class TqrSqlParmDef : public TqrObject {
  QR_CLASS(TqrSqlParmDef, TqrObject)
 public:
  enum TMode : uint8_t { In = 0, Out = 1, InOut = 2 };
  TqrSqlParmDef() = default;
  // A copy; the default literal cloned under parent.
  TqrSqlParmDef* Clone(TqrSqlNode* parent) const;
  // Every field, the default literals by Equals; names ignoring case.
  bool SameDefinition(const TqrSqlParmDef& other) const;
  std::u16string GetNameText() const { return qrSqlWiden(Name); }

  int32_t Decimals = 0;
  int32_t Size = 0;
  std::string Name;
  uint8_t DataType = 0;
  uint8_t Mode = In;
  std::string CodePageName;
  int32_t CodePage = 0;
  std::string LocaleName;
  int32_t Locale = 0;
  int32_t DefaultKind = 0;
  qrOwned<TqrSqlLiteral> Default;
};
using TqrSqlParmDefs = std::vector<qrOwned<TqrSqlParmDef>>;

// The result-type code of a function that returns a table.
inline constexpr int32_t kSqlResultTypeTable = 6;

// DECLARE names type [DEFAULT value].
class TqrSqlDECLAREStatement : public TqrSqlFieldLeaf<TqrSqlDECLAREStatement, TqrSqlRootNode> {
  QR_SQL_NODE(TqrSqlDECLAREStatement, TqrSqlRootNode)
 public:
  explicit TqrSqlDECLAREStatement(TqrSqlNode* parent) : TqrSqlFieldLeaf(parent) {}
  // Variables: count, then per variable name, type, decimals, size, code
  // page name, locale name, locale, code page, default kind, optional
  // default literal.
  static std::span<const TqrSqlField<TqrSqlDECLAREStatement>> Fields();
  // "DECLARE " and the names.
  std::u16string ToString() const override;

  // One INOUT variable per name, each with its own clone of the default
  // (which is freed).
  void AddVariables(const std::vector<std::string>& names, const TqrSqlParmDef& type, TqrSqlLiteral* defaultLiteral);
  // Nothing: a routine declares its variables before its body runs.
  int32_t Execute(TqrSqlContext* context, bool& requestLive, TqrServerBaseCursor*& cursor, int32_t& rowsRead,
                  int32_t& rowsAffected) override;
  bool ReferencesTable(std::string_view) override { return false; }
  bool ReferencesColumn(std::string_view, std::string_view) override { return false; }
  const TqrSqlParmDef& GetVariable(int32_t index) const { return *Variables.at(index); }

  TqrSqlParmDefs Variables;
};

// SET [qualifier.]target value | NULL | DEFAULT.
class TqrSqlSETStatement : public TqrSqlFieldTree<TqrSqlSETStatement, TqrSqlRootNode> {
  QR_SQL_NODE(TqrSqlSETStatement, TqrSqlRootNode)
 public:
  enum TKind : int32_t { Null = 0, Default = 1, Expression = 2 };
  explicit TqrSqlSETStatement(TqrSqlNode* parent) : TqrSqlFieldTree(parent) {}
  // TargetName (ignoring case), Kind, Value (optional), ColumnTarget,
  // Qualifier (ignoring case).
  static std::span<const TqrSqlField<TqrSqlSETStatement>> Fields();
  // "SET " [qualifier "."] target, then the value, " NULL" or " DEFAULT".
  std::u16string ToString() const override;
  // Outside preparation: the TIME into TIMESTAMP check.
  void Bind(bool first, TqrSqlContext* context) override;
  int32_t Execute(TqrSqlContext* context, bool& requestLive, TqrServerBaseCursor*& cursor, int32_t& rowsRead,
                  int32_t& rowsAffected) override;
  bool ReferencesTable(std::string_view tableName) override;
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName) override;
  void Unbind() override;

  TqrSqlName TargetName;
  int32_t Kind = Null;
  qrOwned<TqrSqlCondExp> Value;
  bool ColumnTarget = false;
  TqrSqlName Qualifier;
};

// ELSEIF condition THEN block.
class TqrSqlElseIfBlock : public TqrSqlFieldTree<TqrSqlElseIfBlock, TqrSqlNode> {
  QR_SQL_NODE(TqrSqlElseIfBlock, TqrSqlNode)
 public:
  explicit TqrSqlElseIfBlock(TqrSqlNode* parent) : TqrSqlFieldTree(parent) {}
  static std::span<const TqrSqlField<TqrSqlElseIfBlock>> Fields();
  std::u16string ToString() const override;

  qrOwned<TqrSqlCondExp> Condition;
  qrOwned<TqrSqlStatementBlock> Block;
};

// IF condition THEN ... [ELSEIF ...] [ELSE ...] END IF.
class TqrSqlIfStatement : public TqrSqlFieldTree<TqrSqlIfStatement, TqrSqlRootNode> {
  QR_SQL_NODE(TqrSqlIfStatement, TqrSqlRootNode)
 public:
  explicit TqrSqlIfStatement(TqrSqlNode* parent) : TqrSqlFieldTree(parent) {}
  // Condition, ThenBlock, ElseBlock (both optional), ElseIfs.
  static std::span<const TqrSqlField<TqrSqlIfStatement>> Fields();
  std::u16string ToString() const override;

  // Takes both over.
  void AddElseIf(TqrSqlCondExp* condition, TqrSqlStatementBlock* block);
  int32_t Execute(TqrSqlContext* context, bool& requestLive, TqrServerBaseCursor*& cursor, int32_t& rowsRead,
                  int32_t& rowsAffected) override;
  bool ReferencesTable(std::string_view tableName) override;
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName) override;
  void Unbind() override;

  qrOwned<TqrSqlCondExp> Condition;
  qrOwned<TqrSqlStatementBlock> ThenBlock;
  qrOwned<TqrSqlStatementBlock> ElseBlock;
  TqrSqlOwnedNodes<TqrSqlElseIfBlock> ElseIfs;
};

// A statement block that is a loop body (BREAK and CONTINUE stop at it).
class TqrPSMSqlStatementBlock : public TqrSqlStatementBlock {
  QR_SQL_NODE(TqrPSMSqlStatementBlock, TqrSqlStatementBlock)
 public:
  explicit TqrPSMSqlStatementBlock(TqrSqlNode* parent) : TqrSqlStatementBlock(parent) {}
  bool IsLoopBody() override { return true; }
};

// The loops: a condition and a body (the inherited statement list stays
// empty).
template <class Self>
class TqrSqlLoop : public TqrSqlFieldTree<Self, TqrPSMSqlStatementBlock> {
 public:
  using TqrSqlFieldTree<Self, TqrPSMSqlStatementBlock>::TqrSqlFieldTree;
  static std::span<const TqrSqlField<Self>> Fields() {
    static const TqrSqlField<Self> fields[] = {
        qrSqlChildField<&Self::Condition, qrSqlRequired, Self>("Condition"),
        qrSqlChildField<&Self::Body, qrSqlRequired, Self>("Body"),
    };
    return fields;
  }

  qrOwned<TqrSqlCondExp> Condition;
  qrOwned<TqrSqlStatementBlock> Body;
};

// WHILE condition DO ... END WHILE.
class TqrSqlWHILE : public TqrSqlLoop<TqrSqlWHILE> {
  QR_SQL_NODE(TqrSqlWHILE, TqrPSMSqlStatementBlock)
 public:
  explicit TqrSqlWHILE(TqrSqlNode* parent) : TqrSqlLoop(parent) {}
  std::u16string ToString() const override;
  void Bind(bool, TqrSqlContext*) override {}
  int32_t Execute(TqrSqlContext* context, bool& requestLive, TqrServerBaseCursor*& cursor, int32_t& rowsRead,
                  int32_t& rowsAffected) override;
  bool ReferencesTable(std::string_view tableName) override;
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName) override;
  void Unbind() override;
  bool Reduce() override { return false; }
};

// REPEAT ... UNTIL condition END REPEAT.
class TqrSqlREPEAT : public TqrSqlLoop<TqrSqlREPEAT> {
  QR_SQL_NODE(TqrSqlREPEAT, TqrPSMSqlStatementBlock)
 public:
  explicit TqrSqlREPEAT(TqrSqlNode* parent) : TqrSqlLoop(parent) {}
  std::u16string ToString() const override;
  void Bind(bool, TqrSqlContext*) override {}
  int32_t Execute(TqrSqlContext* context, bool& requestLive, TqrServerBaseCursor*& cursor, int32_t& rowsRead,
                  int32_t& rowsAffected) override;
  bool ReferencesTable(std::string_view tableName) override;
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName) override;
  void Unbind() override;
  bool Reduce() override { return false; }
};

// RETURN value | RETURN query.
class TqrSqlRETURN : public TqrSqlFieldTree<TqrSqlRETURN, TqrSqlRootNode> {
  QR_SQL_NODE(TqrSqlRETURN, TqrSqlRootNode)
 public:
  explicit TqrSqlRETURN(TqrSqlNode* parent) : TqrSqlFieldTree(parent) {}
  // Integer 0 and the value, or 1 and the query.
  static std::span<const TqrSqlField<TqrSqlRETURN>> Fields();
  // " RETURN " and the value or the query (without the SELECT * FROM the
  // parser wraps it in).
  std::u16string ToString() const override;
  // Refused: a RETURN runs only inside a routine body, which is not bound
  // with its batch.
  void Bind(bool first, TqrSqlContext* context) override;
  int32_t Execute(TqrSqlContext* context, bool& requestLive, TqrServerBaseCursor*& cursor, int32_t& rowsRead,
                  int32_t& rowsAffected) override;
  bool ReferencesTable(std::string_view tableName) override;
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName) override;
  void Unbind() override;

  qrOwned<TqrSqlSELECT> Query;
  qrOwned<TqrSqlCondExp> Value;
};

// CALL [db.]routine(arguments).
class TqrSqlExecStatement : public TqrSqlFieldNode<TqrSqlExecStatement, TqrSqlRootNode> {
  QR_SQL_NODE(TqrSqlExecStatement, TqrSqlRootNode)
 public:
  explicit TqrSqlExecStatement(TqrSqlNode* parent) : TqrSqlFieldNode(parent) {}
  // DatabaseName, RoutineName (ignoring case), Arguments, FunctionCall.
  static std::span<const TqrSqlField<TqrSqlExecStatement>> Fields();
  std::u16string ToString() const override;
  // The node, then each argument's expression.
  void Iterate(TqrSqlIterateProc callback, void* userData, void* data, bool flag) override;

  void AddArgument(TqrSqlSimpleExpression* expression) { qrSqlAddExecParm(Arguments, expression, this); }
  void AddParam(TqrSqlSimpleExpression* expression) { AddArgument(expression); }
  void Bind(bool, TqrSqlContext*) override {}
  int32_t Execute(TqrSqlContext* context, bool& requestLive, TqrServerBaseCursor*& cursor, int32_t& rowsRead,
                  int32_t& rowsAffected) override;
  bool ReferencesTable(std::string_view tableName) override;
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName) override;
  void Unbind() override;
  // The rows of a table-valued function called without CALL, as a new
  // proxy the caller owns; run again on every call.
  TqrSqlTableProxy* OpenAsTable(TqrSqlContext* context);

  TqrSqlName DatabaseName;
  TqrSqlName RoutineName;
  std::vector<qrOwned<TqrSqlExecParm>> Arguments;
  bool FunctionCall = false;  // invoked without CALL
};

// LOG(arguments).
class TqrSqlLogStatement : public TqrSqlFieldNode<TqrSqlLogStatement, TqrSqlRootNode> {
  QR_SQL_NODE(TqrSqlLogStatement, TqrSqlRootNode)
 public:
  explicit TqrSqlLogStatement(TqrSqlNode* parent) : TqrSqlFieldNode(parent) {}
  static std::span<const TqrSqlField<TqrSqlLogStatement>> Fields();
  std::u16string ToString() const override;
  void Iterate(TqrSqlIterateProc callback, void* userData, void* data, bool flag) override;

  void AddArgument(TqrSqlSimpleExpression* expression) { qrSqlAddExecParm(Arguments, expression, this); }
  void AddParam(TqrSqlSimpleExpression* expression) { AddArgument(expression); }
  void Bind(bool, TqrSqlContext*) override {}
  // With the batch's plan log on, one line of the values; otherwise
  // nothing is evaluated.
  int32_t Execute(TqrSqlContext* context, bool& requestLive, TqrServerBaseCursor*& cursor, int32_t& rowsRead,
                  int32_t& rowsAffected) override;
  bool ReferencesTable(std::string_view tableName) override;
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName) override;
  void Unbind() override;

  std::vector<qrOwned<TqrSqlExecParm>> Arguments;
};

// The engine version written first by the stored routine and trigger
// nodes.
inline constexpr int32_t kSqlEngineVersion = 20705;

// The part CREATE FUNCTION, CREATE PROCEDURE and CREATE TRIGGER share: the
// writer's engine version (written as kSqlEngineVersion, kept as read and
// not compared), name, database name, description and source text.
template <class Self>
class TqrSqlRoutineNode : public TqrSqlFieldNode<Self, TqrSqlCREATE> {
 public:
  using TqrSqlFieldNode<Self, TqrSqlCREATE>::TqrSqlFieldNode;

  int32_t StoredVersion = kSqlEngineVersion;
  TqrSqlName Name;
  TqrSqlName DatabaseName;
  std::u16string Description;
  std::u16string SourceText;
};

// CREATE PROCEDURE [db.]name (parameters) [characteristics] body.
class TqrSqlCREATEPROC : public TqrSqlRoutineNode<TqrSqlCREATEPROC> {
  QR_SQL_NODE(TqrSqlCREATEPROC, TqrSqlCREATE)
 public:
  explicit TqrSqlCREATEPROC(TqrSqlNode* parent) : TqrSqlRoutineNode(parent) {}
  // StoredVersion, Locale (from version 2), Name, Description, Parameters
  // (with their modes), Body, SourceText, NullCall, DataAccess; version 3
  // (written only when there is one) adds the database name.
  static std::span<const TqrSqlField<TqrSqlCREATEPROC>> Fields();
  int32_t GetStreamVersion() const override { return DatabaseName.Get().empty() ? 2 : 3; }
  // "CREATE PROCEDURE [db.]name([mode] name type, ...)", the
  // characteristics, the description, " AS BEGIN ... END".
  std::u16string ToString() const override;
  // The node, then the body.
  void Iterate(TqrSqlIterateProc callback, void* userData, void* data, bool flag) override;

  int32_t GetParamCount() const { return static_cast<int32_t>(Parameters.size()); }
  const TqrSqlParmDef& GetParam(int32_t index) const { return *Parameters.at(index); }
  // Refuses a repeated name: EqrSqlException qrErrNameNotUnique
  // "Duplicate name in parameter list:\"%s\" %s".
  void AddParam(qrOwned<TqrSqlParmDef> parameter);
  void Bind(bool, TqrSqlContext*) override {}
  // Stores the procedure.
  int32_t Execute(TqrSqlContext* context, bool& requestLive, TqrServerBaseCursor*& cursor, int32_t& rowsRead,
                  int32_t& rowsAffected) override;
  bool ReferencesTable(std::string_view tableName) override;
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName) override;
  void Unbind() override;
  bool Reduce() override;
  // Runs the body in a context of its own holding the parameters and the
  // declared variables; `arguments` holds a value per parameter on entry
  // and the OUT and INOUT values on return.
  int32_t ExecuteWithArgs(TqrSqlContext* caller, std::vector<Variant>& arguments, bool& requestLive,
                          TqrServerBaseCursor*& cursor, int32_t& rowsRead, int32_t& rowsAffected);

  int32_t Locale = 0;
  TqrSqlParmDefs Parameters;
  qrOwned<TqrSqlStatementBlock> Body;
  int32_t NullCall = 0;
  int32_t DataAccess = 1;
};

// CREATE FUNCTION [db.]name (parameters) RETURNS type [characteristics]
// body | RETURN condition | RETURN query.
class TqrSqlCREATEFUNC : public TqrSqlRoutineNode<TqrSqlCREATEFUNC> {
  QR_SQL_NODE(TqrSqlCREATEFUNC, TqrSqlCREATE)
 public:
  explicit TqrSqlCREATEFUNC(TqrSqlNode* parent) : TqrSqlRoutineNode(parent) {}
  // Frees a table result no call took.
  ~TqrSqlCREATEFUNC() override;
  // StoredVersion, Name, Description, Parameters, ResultType, ResultSize,
  // ResultDecimals, Body, BodyExpression, TableSource (each optional),
  // SourceText, NullCall, DataAccess, Deterministic; version 2 (written only
  // when there is one) adds the database name.
  static std::span<const TqrSqlField<TqrSqlCREATEFUNC>> Fields();
  int32_t GetStreamVersion() const override { return DatabaseName.Get().empty() ? 1 : 2; }
  // "CREATE FUNCTION [db.]name(name type, ...) RETURNS type", the
  // characteristics and description, then " AS BEGIN ... END", " RETURN"
  // and the condition, or " RETURN " and the query.
  std::u16string ToString() const override;
  void Iterate(TqrSqlIterateProc callback, void* userData, void* data, bool flag) override;

  int32_t GetParamCount() const { return static_cast<int32_t>(Parameters.size()); }
  const TqrSqlParmDef& GetParam(int32_t index) const { return *Parameters.at(index); }
  void AddParam(qrOwned<TqrSqlParmDef> parameter);
  void Bind(bool, TqrSqlContext*) override {}
  // Stores the function.
  int32_t Execute(TqrSqlContext* context, bool& requestLive, TqrServerBaseCursor*& cursor, int32_t& rowsRead,
                  int32_t& rowsAffected) override;
  bool ReferencesTable(std::string_view tableName) override;
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName) override;
  void Unbind() override;
  bool Reduce() override;
  // True when a call yields rows: RETURNS TABLE.
  bool ReturnsTable() const { return ResultType == kSqlResultTypeTable; }
  // The value of one call in a context of its own (the null-call rule
  // first); "Invalid function call" for a function that yields rows or has
  // no body.
  void EvaluateCall(TqrSqlContext* caller, const std::vector<Variant>& arguments, Variant& result);
  // The rows of one call, as a new proxy the caller owns.
  TqrSqlTableProxy* OpenTableResult(TqrSqlContext* caller, const std::vector<Variant>& arguments);

  TqrSqlParmDefs Parameters;
  int32_t ResultType = 0;
  int32_t ResultSize = 0;
  int32_t ResultDecimals = 0;
  qrOwned<TqrSqlStatementBlock> Body;
  qrOwned<TqrSqlCondExp> BodyExpression;
  qrOwned<TqrSqlSELECT> TableSource;
  int32_t NullCall = 0;
  int32_t DataAccess = 1;
  bool Deterministic = false;
  // The rows the last RETURN of a query handed over, owned until a call
  // takes them; not copied, compared or streamed.
  TqrSqlTableProxy* TableResult = nullptr;
};

// CREATE TRIGGER [db.]name BEFORE|AFTER events ON table [REFERENCING ...]
// [WHEN (condition)] body.
class TqrSqlCREATETRIGGER : public TqrSqlRoutineNode<TqrSqlCREATETRIGGER> {
  QR_SQL_NODE(TqrSqlCREATETRIGGER, TqrSqlCREATE)
 public:
  enum TEvent : int32_t { OnInsert = 1, OnUpdate = 2, OnDelete = 4 };
  enum TTiming : int32_t { Before = 0, After = 1 };
  explicit TqrSqlCREATETRIGGER(TqrSqlNode* parent) : TqrSqlRoutineNode(parent) {}
  // StoredVersion, Locale (from version 2), Name, DatabaseName, TableName,
  // Description, Events, Timing, Body, SourceText, UpdateColumns, OldAlias,
  // NewAlias, When.
  static std::span<const TqrSqlField<TqrSqlCREATETRIGGER>> Fields();
  int32_t GetStreamVersion() const override { return 2; }
  std::u16string ToString() const override;
  // The node, then the body.
  void Iterate(TqrSqlIterateProc callback, void* userData, void* data, bool flag) override;

  void Bind(bool, TqrSqlContext*) override {}
  // Stores the trigger; it never fires.
  int32_t Execute(TqrSqlContext* context, bool& requestLive, TqrServerBaseCursor*& cursor, int32_t& rowsRead,
                  int32_t& rowsAffected) override;
  bool ReferencesTable(std::string_view tableName) override;
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName) override;
  void Unbind() override;
  bool Reduce() override;
  std::string GetOldAlias() const { return OldAlias.Get(); }
  std::string GetNewAlias() const { return NewAlias.Get(); }

  int32_t Locale = 0;
  TqrSqlName TableName;
  int32_t Events = 0;
  int32_t Timing = Before;
  qrOwned<TqrSqlStatementBlock> Body;
  qrOwned<TqrSqlNodeList> UpdateColumns;
  TqrSqlName OldAlias;
  TqrSqlName NewAlias;
  qrOwned<TqrSqlCondExp> When;
};

// LEAVE.
class TqrSqlBreakStatement : public TqrSqlFieldLeaf<TqrSqlBreakStatement, TqrSqlRootNode> {
  QR_SQL_NODE(TqrSqlBreakStatement, TqrSqlRootNode)
 public:
  explicit TqrSqlBreakStatement(TqrSqlNode* parent) : TqrSqlFieldLeaf(parent) {}
  static std::span<const TqrSqlField<TqrSqlBreakStatement>> Fields() { return {}; }
  std::u16string ToString() const override { return u"LEAVE"; }
  int32_t Execute(TqrSqlContext* context, bool& requestLive, TqrServerBaseCursor*& cursor, int32_t& rowsRead,
                  int32_t& rowsAffected) override;
  bool ReferencesTable(std::string_view) override { return false; }
  bool ReferencesColumn(std::string_view, std::string_view) override { return false; }
};

// ITERATE.
class TqrSqlContinueStatement : public TqrSqlFieldLeaf<TqrSqlContinueStatement, TqrSqlRootNode> {
  QR_SQL_NODE(TqrSqlContinueStatement, TqrSqlRootNode)
 public:
  explicit TqrSqlContinueStatement(TqrSqlNode* parent) : TqrSqlFieldLeaf(parent) {}
  static std::span<const TqrSqlField<TqrSqlContinueStatement>> Fields() { return {}; }
  std::u16string ToString() const override { return u"ITERATE"; }
  int32_t Execute(TqrSqlContext* context, bool& requestLive, TqrServerBaseCursor*& cursor, int32_t& rowsRead,
                  int32_t& rowsAffected) override;
  bool ReferencesTable(std::string_view) override { return false; }
  bool ReferencesColumn(std::string_view, std::string_view) override { return false; }
};

// DROP ROUTINE | PROCEDURE | FUNCTION [database.]name [IF EXISTS].
class TqrSqlDROPROUTINE : public TqrSqlFieldLeaf<TqrSqlDROPROUTINE, TqrSqlDROP> {
  QR_SQL_NODE(TqrSqlDROPROUTINE, TqrSqlDROP)
 public:
  enum TKind : int32_t { Routine = 0, Procedure = 1, Function = 2 };
  explicit TqrSqlDROPROUTINE(TqrSqlNode* parent) : TqrSqlFieldLeaf(parent) {}
  // DatabaseName, Name (ignoring case), IfExists, Option; Kind from
  // version 2.
  static std::span<const TqrSqlField<TqrSqlDROPROUTINE>> Fields();
  int32_t GetStreamVersion() const override { return Kind == Routine ? 1 : 2; }
  // "DROP ROUTINE", "PROCEDURE" or "FUNCTION", "IF EXISTS ", [database "."]
  // name.
  std::u16string ToString() const override;
  int32_t Execute(TqrSqlContext* context, bool& requestLive, TqrServerBaseCursor*& cursor, int32_t& rowsRead,
                  int32_t& rowsAffected) override;
  bool ReferencesTable(std::string_view) override { return false; }
  bool ReferencesColumn(std::string_view, std::string_view) override { return false; }

  TqrSqlName DatabaseName;
  TqrSqlName Name;
  bool IfExists = false;
  bool Option = false;  // the trailing RESTRICT: kept, no effect
  int32_t Kind = Routine;
};

// DROP TRIGGER [IF EXISTS] [database.]name.
class TqrSqlDROPTRIGGER : public TqrSqlFieldLeaf<TqrSqlDROPTRIGGER, TqrSqlDROP> {
  QR_SQL_NODE(TqrSqlDROPTRIGGER, TqrSqlDROP)
 public:
  explicit TqrSqlDROPTRIGGER(TqrSqlNode* parent) : TqrSqlFieldLeaf(parent) {}
  // Name, DatabaseName (ignoring case), IfExists.
  static std::span<const TqrSqlField<TqrSqlDROPTRIGGER>> Fields();
  // "DROP TRIGGER ", "IF EXISTS ", [database "."] name.
  std::u16string ToString() const override;
  int32_t Execute(TqrSqlContext* context, bool& requestLive, TqrServerBaseCursor*& cursor, int32_t& rowsRead,
                  int32_t& rowsAffected) override;
  bool ReferencesTable(std::string_view) override { return false; }
  bool ReferencesColumn(std::string_view, std::string_view) override { return false; }

  TqrSqlName Name;
  TqrSqlName DatabaseName;
  bool IfExists = false;
};

class TqrSqlAbstractFunc;

// Held while a stored routine or view runs: a thread inside more than
// kSqlMaxRoutineNesting of them at once (a routine or view that reaches
// itself) gets an error instead of exhausting its stack.
inline constexpr int32_t kSqlMaxRoutineNesting = 32;
class TqrSqlRoutineNesting {
 public:
  TqrSqlRoutineNesting();
  ~TqrSqlRoutineNesting();
  TqrSqlRoutineNesting(const TqrSqlRoutineNesting&) = delete;
  TqrSqlRoutineNesting& operator=(const TqrSqlRoutineNesting&) = delete;
};

// A routine a function call can hold for a stored function node (taken
// over); it frees itself when released.
TqrSqlAbstractFunc* qrSqlStoredFunctionCall(TqrSqlCREATEFUNC* function, TqrSqlDatabaseProxy* database,
                                            TqrSqlNode* caller);
// The rows of the table-valued function a FROM item calls, as a new proxy
// the caller owns; the function is loaded and run anew on every call.
TqrSqlTableProxy* qrSqlOpenTableFunction(TqrSqlTableRef* item, TqrSqlContext* context, TqrSqlDatabaseProxy* database);
// The variables of the DECLAREs of a batch, outside the routines it
// creates; borrowed from their statements.
std::vector<TqrSqlParmDef*> qrSqlBatchVariables(TqrSqlNode* batch);

// The classes of this module, in their stream order.
void qrRegisterSqlPSM();
void qrUnregisterSqlPSM();

}  // namespace qr
