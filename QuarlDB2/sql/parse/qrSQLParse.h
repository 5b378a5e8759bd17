// The SQL grammar: turns a token list into a statement batch (TqrSqlBlock)
// in two passes over the same tokens.  Pass 1 (Parse) recognises and writes
// down every decision; pass 2 (Build) reads the decisions back and creates
// the nodes, so a failed alternative never allocates.
//
// Every production is one member routine that serves both passes: while
// recognising it only tests tokens and records choices, options and
// repetitions; while building it follows the records (the same calls read
// instead of write) and creates or sets nodes.  The routines are spread over
// qrSQLParse.cpp (batches, procedural statements, routines and triggers),
// sql_parse_queries.cpp, sql_parse_expressions.cpp and sql_parse_ddl.cpp.
//
// Owns: the batch being built until the caller takes it; the token list is
// the caller's and must outlive the parser and the tree.
// Invariants:
//  1. Alternatives are tried in their fixed order; the first that succeeds
//     wins, so the order in each Choice decides the language.
//  2. query_expression, query_term, search_condition and value_expression
//     go through the memo: without it each level of parentheses around a set
//     operation doubles the work.
//  3. A full parse stack is reported at the token where it filled
//     ("nesting too deep"), never as an unrelated expected list.
//  4. Numbers are range-checked when built; none wraps.
#pragma once

#include "sql/lex/CocoaBaseW.h"
#include "sql/tree/qrsqlBase.h"
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qr {

class TqrSqlBlock;
class TqrSqlCondExp;
class TqrSqlCondFactor;
class TqrSqlCompareFlags;
class TqrSqlExecStatement;
class TqrSqlJoinTableExp;
class TqrSqlLiteral;
class TqrSqlNonJoinTablePrimary;
class TqrSqlNonJoinTableTerm;
class TqrSqlSELECT;
class TqrSqlSimpleExpression;
class TqrSqlSimpleFunc;
class TqrSqlStatementBlock;
class TqrSqlTableConstraint;
class TqrSqlTableElement;
class TqrSqlTableExp;
class TqrSqlTableRef;
class TqrSqlFac;

// The compare options of a collation clause, gathered before a node holds
// them.
struct TqrSqlCompareOptions {
  bool Present = false;  // COLLATE or LOCALE was written
  bool IgnoreKanaType = false, IgnoreNonSpace = false, IgnoreSymbols = false, IgnoreWidth = false;
  bool UseStringSort = false;
  // A new TqrSqlCompareFlags under parent, or null when none was written.
  TqrSqlCompareFlags* CreateNode(TqrSqlNode* parent) const;
};

// A collation clause and the ordering written after a sort column.
struct TqrSqlOrderingAttrs {
  TqrSqlTokenRef Collation;
  int32_t Locale = 0;
  TqrSqlCompareOptions Options;
  bool IgnoreCase = false;
  bool Descending = false;
  int32_t Nulls = 0;
};

// The attributes a data type clause gives.
struct TqrSqlTypeAttrs {
  int32_t FieldType = 0;
  int32_t Size = 0;
  int32_t Decimals = 0;
  int32_t AutoIncStart = 1;
  int32_t AutoIncStep = 1;
  int32_t CodePage = 0;
  TqrSqlTokenRef CharacterSet;
  int32_t Locale = 0;
  TqrSqlTokenRef Collation;
  TqrSqlCompareOptions Options;
};

// A default value clause: its kind and, for kind 1, the literal.
struct TqrSqlDefaultValue {
  int32_t Kind = 0;
  qrOwned<TqrSqlLiteral> Literal;
};

class TqrSQLParser : public TBaseParser {
 public:
  // The list must outlive the parser and the statement tree.
  explicit TqrSQLParser(const TTokenList* tokens);
  ~TqrSQLParser() override;

  // True when the whole list forms one batch; false on a syntax error or a
  // full parse stack (FurthestFailure/GetExpectedText or NestingTooDeep
  // then describe it).  Raises nothing.
  bool Parse() override;
  // Only after a successful Parse.  Raises the build-time errors (their own
  // texts); the partly built tree is then freed.
  void Build() override;
  std::string GetKindName(int kind) const override;

  // The batch Build made; the caller takes it.
  qrOwned<TqrSqlBlock> TakeResult();
  TqrSqlBlock* Result() const { return result_.get(); }

  // True when the last Parse failed because the parse stack filled.
  bool NestingTooDeep() const { return StackFullAt() >= 0; }
  // "Syntax error at line %d pos %d: %s expected", or "...: nesting too
  // deep" at the token where the stack filled.
  std::string SyntaxErrorMessage() const;
  // After a failed Parse: raises EqrSqlException with SyntaxErrorMessage,
  // the position details and qrErrSqlSyntaxError, or qrErrSqlNestingTooDeep
  // when the stack filled.
  [[noreturn]] void RaiseSyntaxError() const;

 private:
  // ---- both passes -------------------------------------------------------
  bool T(int kind);
  bool Name(TqrSqlTokenRef* out = nullptr);
  bool NameWord(TqrSqlTokenRef* out = nullptr);
  bool QualifiedName(TqrSqlTokenRef* qualifier, TqrSqlTokenRef* name);
  bool Integer32(int32_t* out);
  bool StringTok(TqrSqlTokenRef* out = nullptr);
  template <class F>
  bool Opt(F&& item);
  template <class F>
  int Choice(int count, F&& alternative);
  template <class F>
  void Many(F&& item);
  template <class F>
  bool Many1(F&& item);
  template <class I, class S>
  bool List(I&& item, S&& separator, bool optional = false);
  template <class I>
  bool CommaList(I&& item, bool optional = false);
  template <class F>
  bool Memoed(int production, F&& recognise);
  TqrSqlTokenRef Tok() const { return {tokens_, PrevToken()}; }
  // The token where a failed Parse is reported.
  int SyntaxErrorToken() const;
  // Raises EqrSqlException with the code and text and the token's position
  // as details: the build checks' refusals.
  [[noreturn]] void RaiseAt(int32_t code, std::string_view text, int token) const;
  [[noreturn]] void RaiseAt(int32_t code, std::string_view text, const TqrSqlTokenRef& token) const;
  // qrErrOutOfRange "Number out of range at line %d, pos %d".
  [[noreturn]] void RaiseNumberRange(int token) const;
  int64_t TokenInt64(int token, bool negative) const;

  // ---- batches and procedural statements (qrSQLParse.cpp) ----------------
  bool SqlBatch();
  bool BatchDirective();
  bool Sign(bool* on);
  bool DirectedStatement(TqrSqlStatementBlock* parent, bool topLevel);
  bool Statement(TqrSqlNode* parent, qrOwned<TqrSqlRootNode>* out);
  bool StatementList(TqrSqlNode* parent, qrOwned<TqrSqlStatementBlock>* out);
  bool CompoundStatement(TqrSqlNode* parent, qrOwned<TqrSqlStatementBlock>* out);
  bool RoutineBody(TqrSqlNode* parent, qrOwned<TqrSqlStatementBlock>* out);
  bool LogStatement(TqrSqlNode* parent, qrOwned<TqrSqlRootNode>* out);
  bool AssertStatement(TqrSqlNode* parent, qrOwned<TqrSqlRootNode>* out);
  bool ReturnStatement(TqrSqlNode* parent, qrOwned<TqrSqlRootNode>* out);
  bool ReturnQuery(TqrSqlNode* parent, qrOwned<TqrSqlTableExp>* out);
  bool DeclareStatement(TqrSqlNode* parent, qrOwned<TqrSqlRootNode>* out);
  bool SetStatement(TqrSqlNode* parent, qrOwned<TqrSqlRootNode>* out);
  bool IfStatement(TqrSqlNode* parent, qrOwned<TqrSqlRootNode>* out);
  bool WhileStatement(TqrSqlNode* parent, qrOwned<TqrSqlRootNode>* out);
  bool RepeatStatement(TqrSqlNode* parent, qrOwned<TqrSqlRootNode>* out);
  bool ProcedureCall(TqrSqlNode* parent, qrOwned<TqrSqlRootNode>* out);
  bool RoutineInvocation(TqrSqlNode* parent, qrOwned<TqrSqlExecStatement>* out);
  bool TryStatement(TqrSqlNode* parent, qrOwned<TqrSqlRootNode>* out);
  bool SignalStatement(TqrSqlNode* parent, qrOwned<TqrSqlRootNode>* out);
  bool SetPasswordsStatement(TqrSqlNode* parent, qrOwned<TqrSqlRootNode>* out);
  bool ArgumentList(TqrSqlNode* parent, std::vector<qrOwned<TqrSqlSimpleExpression>>* out);
  // Routines and triggers.
  bool CreateFunction(TqrSqlNode* parent, int createToken, qrOwned<TqrSqlRootNode>* out);
  bool FunctionReturnQuery(TqrSqlNode* parent, qrOwned<TqrSqlSELECT>* out);
  bool CreateProcedure(TqrSqlNode* parent, int createToken, qrOwned<TqrSqlRootNode>* out);
  bool ExternalName();
  bool RoutineCharacteristics(int32_t* nullCall, int32_t* dataAccess, int32_t* language, bool* deterministic);
  bool CreateTrigger(TqrSqlNode* parent, int createToken, qrOwned<TqrSqlRootNode>* out);
  std::u16string SourceFrom(int firstToken) const;

  // ---- queries and data manipulation (sql_parse_queries.cpp) -------------
  bool QueryExpression(TqrSqlNode* parent, qrOwned<TqrSqlTableExp>* out, TqrSqlTokenRef* correlation);
  bool QueryTerm(TqrSqlNode* parent, qrOwned<TqrSqlNonJoinTableTerm>* out);
  bool QueryPrimary(TqrSqlNode* parent, qrOwned<TqrSqlNonJoinTablePrimary>* out);
  bool ParenthesizedQuery(TqrSqlNode* parent, qrOwned<TqrSqlTableExp>* out, TqrSqlTokenRef* correlation);
  bool QuerySpecification(TqrSqlNode* parent, qrOwned<TqrSqlSELECT>* out);
  bool SelectItem(TqrSqlSELECT* select);
  bool FromItem(TqrSqlSELECT* select);
  bool TableReference(TqrSqlTableRef* ref);
  bool Correlation(TqrSqlTokenRef* out);
  bool JoinedTable(TqrSqlTableExp* enclosing, TqrSqlTokenRef* correlation);
  bool JoinOperand(TqrSqlNode* join, qrOwned<TqrSqlTableRef>* out);
  bool JoinClause(TqrSqlJoinTableExp* join);
  bool GroupColumn(TqrSqlSELECT* select);
  bool OrderItem(TqrSqlSELECT* select);
  bool Ordering(TqrSqlOrderingAttrs* out);
  bool Collation(TqrSqlOrderingAttrs* out);
  bool CompareOptions(TqrSqlCompareOptions* out);
  bool NameList(std::vector<TqrSqlTokenRef>* out);
  bool InsertStatement(TqrSqlNode* parent, qrOwned<TqrSqlRootNode>* out);
  bool ValueRow(TqrSqlNode* rows);
  bool UpdateStatement(TqrSqlNode* parent, qrOwned<TqrSqlRootNode>* out);
  bool DeleteStatement(TqrSqlNode* parent, qrOwned<TqrSqlRootNode>* out);
  bool WhereClause(TqrSqlNode* parent, qrOwned<TqrSqlCondExp>* out);
  // The INSERT just built joins the batch's last INSERT when both can be
  // one statement; answers true when it was merged (and freed).
  bool MergeInsert(TqrSqlBlock* batch, qrOwned<TqrSqlRootNode>& statement);

  // ---- conditions, expressions, literals (sql_parse_expressions.cpp) -----
 public:
  bool SearchCondition(TqrSqlNode* parent, qrOwned<TqrSqlCondExp>* out);
  bool ValueExpression(TqrSqlNode* parent, qrOwned<TqrSqlSimpleExpression>* out);

 private:
  bool BooleanTerm(TqrSqlCondExp* condition);
  bool BooleanFactor(TqrSqlNode* term);
  bool Predicate(TqrSqlCondFactor* factor);
  // The predicate after its first operand, one alternative per kind.
  bool PredicateTail(TqrSqlCondFactor* factor, qrOwned<TqrSqlSimpleExpression>& operand);
  bool ComparisonTail(TqrSqlCondFactor* factor, qrOwned<TqrSqlSimpleExpression>& operand);
  bool BetweenTail(TqrSqlCondFactor* factor, qrOwned<TqrSqlSimpleExpression>& operand);
  bool LikeTail(TqrSqlCondFactor* factor, qrOwned<TqrSqlSimpleExpression>& operand);
  bool InTail(TqrSqlCondFactor* factor, qrOwned<TqrSqlSimpleExpression>& operand);
  bool MatchTail(TqrSqlCondFactor* factor, qrOwned<TqrSqlSimpleExpression>& operand);
  bool IsTail(TqrSqlCondFactor* factor, qrOwned<TqrSqlSimpleExpression>& operand);
  bool ComparisonOperator(int32_t* code);
  bool FullTextTerm(TqrSqlNode* contains);
  bool Term(TqrSqlSimpleExpression* expression, uint8_t op, TqrSqlTokenRef opToken);
  bool SignedFactor(TqrSqlNode* term, uint8_t op, TqrSqlTokenRef opToken);
  bool Factor(TqrSqlNode* term, qrOwned<TqrSqlFac>* out);
  bool FieldReference(TqrSqlNode* factor, qrOwned<TqrSqlNode>* out);
  bool ExpressionList(TqrSqlNode* parent, std::vector<qrOwned<TqrSqlSimpleExpression>>* out);
  bool ValueOrNull(TqrSqlNode* parent, qrOwned<TqrSqlSimpleExpression>* out);
  bool Literal(TqrSqlNode* parent, qrOwned<TqrSqlLiteral>* out);
  bool StringLiteral(TqrSqlNode* parent, qrOwned<TqrSqlLiteral>* out);
  bool BooleanLiteral(TqrSqlNode* parent, qrOwned<TqrSqlLiteral>* out);
  bool IntervalLiteral(TqrSqlNode* parent, qrOwned<TqrSqlLiteral>* out);
  bool BlobLiteral(TqrSqlNode* parent, qrOwned<TqrSqlLiteral>* out);
  bool TokenLiteral(int keyword, TqrSqlNode* parent, qrOwned<TqrSqlLiteral>* out);
  bool DatetimeField(int32_t* code);
  bool UsingOctets(uint8_t* octets);
  // The functions with a syntax of their own, one alternative each.
  bool GrammarFunction(TqrSqlNode* parent, qrOwned<TqrSqlSimpleFunc>* out);
  bool CaseFunction(TqrSqlNode* parent, qrOwned<TqrSqlSimpleFunc>* out);
  bool CastFunction(TqrSqlNode* parent, qrOwned<TqrSqlSimpleFunc>* out);
  bool CharLengthFunction(TqrSqlNode* parent, qrOwned<TqrSqlSimpleFunc>* out);
  bool OctetLengthFunction(TqrSqlNode* parent, qrOwned<TqrSqlSimpleFunc>* out);
  bool CoalesceFunction(TqrSqlNode* parent, qrOwned<TqrSqlSimpleFunc>* out);
  bool ExtractFunction(TqrSqlNode* parent, qrOwned<TqrSqlSimpleFunc>* out);
  bool NullIfFunction(TqrSqlNode* parent, qrOwned<TqrSqlSimpleFunc>* out);
  bool PositionFunction(TqrSqlNode* parent, qrOwned<TqrSqlSimpleFunc>* out);
  bool SubstringFunction(TqrSqlNode* parent, qrOwned<TqrSqlSimpleFunc>* out);
  bool SystemRowFunction(TqrSqlNode* parent, qrOwned<TqrSqlSimpleFunc>* out);
  bool TrimFunction(TqrSqlNode* parent, qrOwned<TqrSqlSimpleFunc>* out);
  bool AggregateFunction(TqrSqlNode* parent, qrOwned<TqrSqlNode>* out);

  // ---- data definition (sql_parse_ddl.cpp) -------------------------------
  bool CreateStatement(TqrSqlNode* parent, qrOwned<TqrSqlRootNode>* out);
  bool CreateTable(TqrSqlNode* parent, qrOwned<TqrSqlRootNode>* out);
  bool TableDefinition(TqrSqlNode* table);
  bool TableElement(TqrSqlNode* table);
  bool ColumnDefinition(TqrSqlNode* parent, qrOwned<TqrSqlTableElement>* out);
  bool ConstraintName(TqrSqlTokenRef* out);
  bool TableConstraint(TqrSqlNode* parent, qrOwned<TqrSqlTableConstraint>* out);
  bool ColumnNameList(TqrSqlNode* parent, std::vector<TqrSqlTokenRef>* out);
  bool ReferentialActions(int32_t* onUpdate, int32_t* onDelete);
  bool CreateIndex(TqrSqlNode* parent, qrOwned<TqrSqlRootNode>* out);
  bool CreateView(TqrSqlNode* parent, int createToken, qrOwned<TqrSqlRootNode>* out);
  bool CreateAssembly();
  bool AlterTableStatement(TqrSqlNode* parent, qrOwned<TqrSqlRootNode>* out);
  bool AlterColumnAction(TqrSqlNode* alter);
  bool RenameClause(TqrSqlTokenRef* name, int32_t* mode);
  bool DropStatement(TqrSqlNode* parent, qrOwned<TqrSqlRootNode>* out);
  bool DataType(TqrSqlTypeAttrs* out);
  bool NumericType(TqrSqlTypeAttrs* out);
  bool CharacterType(TqrSqlTypeAttrs* out);
  bool CharacterTail(TqrSqlTypeAttrs* out, bool national);
  bool OptionalSize(int32_t* size);
  bool DefaultValue(TqrSqlNode* parent, TqrSqlDefaultValue* out);
  bool DefaultLiteral(TqrSqlNode* parent, qrOwned<TqrSqlLiteral>* out);
  bool IfExists(bool* on);

  bool build_ = false;
  qrOwned<TqrSqlBlock> result_;
};

// Tokenizes and parses `text` into a batch.  Raises EqrSqlException with
// the positioned message and details: qrErrSqlInvalidToken ("Invalid
// token: ..."), qrErrSqlSyntaxError or qrErrSqlNestingTooDeep ("Syntax error
// at line ..."), or a build error.
// `tokens` receives the token list, which the batch points into.
qrOwned<TqrSqlBlock> qrSqlParseText(const TqrSqlSource& text, std::unique_ptr<TTokenList>& tokens);

}  // namespace qr
