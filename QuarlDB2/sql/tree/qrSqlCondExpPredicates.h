// Predicate nodes: comparison with its ALL/ANY clause and the compare
// options, BETWEEN, IN with its value-list and sub-query sets, EXISTS,
// UNIQUE, MATCH, IS, the full-text CONTAINS with its search terms, and LIKE.
// Structural layer: fields, copies, comparison, stream, SQL text, Iterate.
//
// Owns: each predicate owns its operands, sets, clauses and queries; the
// operator token is borrowed.
// Invariants:
//  1. A query operand is a statement node; the reader refuses anything else.
//  2. ToString writes text the parser reads back as an Equals predicate.
#pragma once

#include "sql/tree/like_pattern.h"
#include "sql/tree/node_fields.h"
#include "sql/tree/qrSqlCondExp.h"
#include "sql/tree/qrsqlBase.h"
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qr {

class TqrSqlConstantComparer;
class TqrSqlNativeComparer;

// The five string-compare options of a collation.  Stream: five Booleans
// (kana type, non-space, symbols, width, string sort); Iterate reports
// nothing.
class TqrSqlCompareFlags : public TqrSqlFieldNode<TqrSqlCompareFlags, TqrSqlNode> {
  QR_SQL_NODE(TqrSqlCompareFlags, TqrSqlNode)
 public:
  explicit TqrSqlCompareFlags(TqrSqlNode* parent) : TqrSqlFieldNode(parent) {}
  static std::span<const TqrSqlField<TqrSqlCompareFlags>> Fields();
  // " IGNORE KANA TYPE IGNORE NONSPACE ..." for the options set.
  std::u16string ToString() const override;
  void Iterate(TqrSqlIterateProc, void*, void*, bool) override {}

  bool IgnoreSymbols = false;
  bool IgnoreNonSpace = false;
  bool IgnoreWidth = false;
  bool IgnoreKanaType = false;
  bool UseStringSort = false;
};

// A collation clause as the parser reads it back: " COLLATE 'name'" or
// " LOCALE n" (also for locale 0 when options follow), then the options;
// "" when neither a collation nor options are held.
std::u16string qrSqlCollationText(std::string_view collation, int32_t locale, const TqrSqlCompareFlags* flags);

// ALL or ANY over a single-column query.  Stream: IsAll, the query.
class TqrSqlAllOrAnyClause : public TqrSqlExprFieldNode<TqrSqlAllOrAnyClause, TqrSqlNode> {
  QR_SQL_NODE(TqrSqlAllOrAnyClause, TqrSqlNode)
 public:
  explicit TqrSqlAllOrAnyClause(TqrSqlNode* parent) : TqrSqlExprFieldNode(parent) {}
  static std::span<const TqrSqlField<TqrSqlAllOrAnyClause>> Fields();
  std::u16string ToString() const override;
  template <class U = TqrSqlRootNode>
  U* SetQuery(U* query) { return qrSqlAdopt(Query, query, this); }

  qrOwned<TqrSqlRootNode> Query;
  bool IsAll = false;
};

// value op value, value op ALL/ANY (query), or a bare expression (operator
// 0).  Stream: Left, Operator as Integer, then Right and the clause each as
// Integer 1 and the node, or Integer 0.
class TqrSqlCPSimple : public TqrSqlExprFieldNode<TqrSqlCPSimple, TqrSqlCP> {
  QR_SQL_NODE(TqrSqlCPSimple, TqrSqlCP)
 public:
  explicit TqrSqlCPSimple(TqrSqlNode* parent) : TqrSqlExprFieldNode(parent) {}
  static std::span<const TqrSqlField<TqrSqlCPSimple>> Fields();
  std::u16string ToString() const override;
  // A bare expression answers for its operand; a comparison is none.
  bool IsAggregate(bool strict) override;
  bool IsPlainExpression() const { return Operator == qrCmpNone; }

  template <class U = TqrSqlSimpleExpression>

  U* SetLeft(U* e) { return qrSqlAdopt(Left, e, this); }
  template <class U = TqrSqlSimpleExpression>
  U* SetRight(U* e) { return qrSqlAdopt(Right, e, this); }
  template <class U = TqrSqlAllOrAnyClause>
  U* SetAllOrAny(U* c) { return qrSqlAdopt(AllOrAny, c, this); }

  qrOwned<TqrSqlSimpleExpression> Left;
  qrOwned<TqrSqlSimpleExpression> Right;
  uint8_t Operator = qrCmpNone;
  qrOwned<TqrSqlAllOrAnyClause> AllOrAny;
  TqrSqlTokenRef OperatorToken;  // not copied, not streamed

  // Checks the operand types (comparable before the right operand's type
  // check), the trim flags and the locales.
  void Prepare(TqrSqlContext* context) override;
  // Constant when the left operand is and, with an operator, the right
  // one is and no ALL/ANY query is asked: the truth is kept.
  void CheckConstant(TqrSqlContext* context) override;
  // Null in either operand is Unknown; a bare expression is its value read
  // as a truth.  "=" and "<>" tolerate 1e-10 on floating values and 1 ms
  // on dates; "%" and "%%" are begins with / does not begin with.
  uint8_t Evaluate(TqrSqlContext* context) override;

  // The truth in the current row, without the constant check.
  uint8_t Compute(TqrSqlContext* context);
  // Set by Prepare: trailing blanks leave that operand's text.
  bool TrimLeft = false;
  bool TrimRight = false;
  // The locale that orders texts (0: code units).
  uint32_t CompareLocale = 0;
  // Set by Prepare for "=" and "<>" between two columns whose stored bytes
  // decide; not copied, not streamed.
  std::shared_ptr<TqrSqlNativeComparer> Comparer;
  // Set by Prepare for a comparison of a column with a number or date
  // literal (either side); not copied, not streamed.
  std::shared_ptr<TqrSqlConstantComparer> ConstantComparer;
  // Without operator the left operand answers; with ALL/ANY the left
  // operand or the query; else either operand.  CollectFieldsOfTable asks
  // both operands, never the query.
  bool ReferencesTable(TqrSqlContext* context, TqrSqlTableProxy* table) override;
  bool ReferencesTableName(std::string_view tableName) override;
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName) override;
  bool CollectFieldsOfTable(std::string_view tableName, TStringList& list) override;
};

// value [NOT] BETWEEN low AND high.  Stream: Negated, Value, Low, High.
class TqrSqlCPBetween : public TqrSqlExprFieldNode<TqrSqlCPBetween, TqrSqlCP> {
  QR_SQL_NODE(TqrSqlCPBetween, TqrSqlCP)
 public:
  explicit TqrSqlCPBetween(TqrSqlNode* parent) : TqrSqlExprFieldNode(parent) {}
  static std::span<const TqrSqlField<TqrSqlCPBetween>> Fields();
  std::u16string ToString() const override;
  template <class U = TqrSqlSimpleExpression>
  U* SetValue(U* e) { return qrSqlAdopt(Value, e, this); }
  template <class U = TqrSqlSimpleExpression>
  U* SetLow(U* e) { return qrSqlAdopt(Low, e, this); }
  template <class U = TqrSqlSimpleExpression>
  U* SetHigh(U* e) { return qrSqlAdopt(High, e, this); }

  bool Negated = false;
  qrOwned<TqrSqlSimpleExpression> Value;
  qrOwned<TqrSqlSimpleExpression> Low;
  qrOwned<TqrSqlSimpleExpression> High;

  // Low and high are checked against the value's type.
  void Prepare(TqrSqlContext* context) override;
  // Variant order without locale, tolerance or trimming; a Null among the
  // three is Unknown even when one bound decides.
  uint8_t Evaluate(TqrSqlContext* context) override;

  // Set by Prepare when the value is a column and both bounds are number
  // or date literals: value >= low and value <= high; not copied, not
  // streamed.
  std::shared_ptr<TqrSqlConstantComparer> LowComparer;
  std::shared_ptr<TqrSqlConstantComparer> HighComparer;

 private:
  uint8_t Compute(TqrSqlContext* context);
};

// The set of an IN predicate: a value list or a sub-query, NOT IN when
// negated.
class TqrSqlIn : public TqrSqlExprNode {
  QR_CLASS(TqrSqlIn, TqrSqlExprNode)
 public:
  explicit TqrSqlIn(TqrSqlNode* parent) : TqrSqlExprNode(parent) {}
  // The type the tested value must be comparable with; false when the set
  // gives none to check (a list of NULLs).
  virtual bool GetElementType(TqrSqlContext* context, TqrFieldType& type) = 0;
  // Decides, once the predicate is prepared, how the tested expression's
  // values are compared with the set's.
  virtual void PrepareComparisons(TqrSqlContext*, TqrSqlSimpleExpression*) {}
  // Membership exclusive-or Negated of the value of `tested` (not Null).
  virtual bool ContainsValue(TqrSqlContext* context, TqrSqlSimpleExpression* tested, const Variant& value) = 0;
  bool Negated = false;

 protected:
  // " NOT IN (" or " IN (".
  std::u16string Opening() const { return Negated ? u" NOT IN (" : u" IN ("; }
};

// Stream: Negated, the value list.
class TqrSqlInSimple : public TqrSqlExprFieldNode<TqrSqlInSimple, TqrSqlIn> {
  QR_SQL_NODE(TqrSqlInSimple, TqrSqlIn)
 public:
  explicit TqrSqlInSimple(TqrSqlNode* parent) : TqrSqlExprFieldNode(parent) {}
  static std::span<const TqrSqlField<TqrSqlInSimple>> Fields();
  std::u16string ToString() const override;
  template <class U = TqrSqlSimpleExpressionList>
  U* SetValues(U* l) { return qrSqlAdopt(Values, l, this); }

  qrOwned<TqrSqlSimpleExpressionList> Values;

  // The first value's type that is not the NULL literal.
  bool GetElementType(TqrSqlContext* context, TqrFieldType& type) override;
  // Null values are skipped; an item is found when "=" between the tested
  // expression and it would be True.
  bool ContainsValue(TqrSqlContext* context, TqrSqlSimpleExpression* tested, const Variant& value) override;
  // "="'s rule between the tested expression and each item.
  void PrepareComparisons(TqrSqlContext* context, TqrSqlSimpleExpression* tested) override;

 private:
  // Made by PrepareComparisons (or on first use); not copied, not streamed.
  std::vector<TqrSqlEqualityRule> rules_;
  // Per item: whether its value is the same for every row and execution,
  // and that value, trimmed by its rule, once read.
  std::vector<uint8_t> foldable_;
  std::vector<std::optional<Variant>> kept_;
};

// Stream: Negated, the query.
class TqrSqlInSub : public TqrSqlExprFieldNode<TqrSqlInSub, TqrSqlIn> {
  QR_SQL_NODE(TqrSqlInSub, TqrSqlIn)
 public:
  explicit TqrSqlInSub(TqrSqlNode* parent) : TqrSqlExprFieldNode(parent) {}
  static std::span<const TqrSqlField<TqrSqlInSub>> Fields();
  std::u16string ToString() const override;
  bool DependsOnRowItself() const override { return true; }
  template <class U = TqrSqlRootNode>
  U* SetQuery(U* query) { return qrSqlAdopt(Query, query, this); }

  qrOwned<TqrSqlRootNode> Query;
  bool ServedByKeyScan = false;
  bool ReferencesTable(TqrSqlContext* context, TqrSqlTableProxy* table) override;
  bool ReferencesTableName(std::string_view tableName) override;
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName) override;
  bool CollectFieldsOfTable(std::string_view tableName, TStringList& list) override;
  bool HasSubquery() override { return true; }

  // Both run the query through the SELECT's services.
  bool GetElementType(TqrSqlContext* context, TqrFieldType& type) override;
  bool ContainsValue(TqrSqlContext* context, TqrSqlSimpleExpression* tested, const Variant& value) override;
};

// value [NOT] IN (...).  Stream: the set, then the value; Iterate: the
// value, then the set.
class TqrSqlCPIn : public TqrSqlFieldNode<TqrSqlCPIn, TqrSqlCP> {
  QR_SQL_NODE(TqrSqlCPIn, TqrSqlCP)
 public:
  explicit TqrSqlCPIn(TqrSqlNode* parent) : TqrSqlFieldNode(parent) {}
  static std::span<const TqrSqlField<TqrSqlCPIn>> Fields();
  std::u16string ToString() const override;
  void Iterate(TqrSqlIterateProc callback, void* userData, void* data, bool flag) override;
  template <class U = TqrSqlSimpleExpression>
  U* SetValue(U* e) { return qrSqlAdopt(Value, e, this); }
  template <class U = TqrSqlIn>
  U* SetSet(U* set) { return qrSqlAdopt(Set, set, this); }

  qrOwned<TqrSqlSimpleExpression> Value;
  qrOwned<TqrSqlIn> Set;
  TqrSqlTokenRef OperatorToken;  // IN; not copied, not streamed

  // The value must be comparable with the set's element type.
  void Prepare(TqrSqlContext* context) override;
  // Null value: Unknown; else the set's membership.
  uint8_t Evaluate(TqrSqlContext* context) override;
  bool HasSubquery() override { return Set && Set->HasSubquery(); }

 private:
  uint8_t Compute(TqrSqlContext* context);
};

// EXISTS (query).
class TqrSqlCPExists : public TqrSqlExprFieldNode<TqrSqlCPExists, TqrSqlCP> {
  QR_SQL_NODE(TqrSqlCPExists, TqrSqlCP)
 public:
  explicit TqrSqlCPExists(TqrSqlNode* parent) : TqrSqlExprFieldNode(parent) {}
  static std::span<const TqrSqlField<TqrSqlCPExists>> Fields();
  std::u16string ToString() const override;
  template <class U = TqrSqlRootNode>
  U* SetQuery(U* query) { return qrSqlAdopt(Query, query, this); }

  qrOwned<TqrSqlRootNode> Query;

  // Binds the query (its result's shape, no rows), as IN binds its own: a
  // name it cannot resolve fails the statement whether or not a row asks.
  void Prepare(TqrSqlContext* context) override;
  // The SELECT's HasRows.
  uint8_t Evaluate(TqrSqlContext* context) override;
  // The query's answers.  HasSubquery is true: until queries are bound
  // no correlation mark tells otherwise, and a copy would run it twice.
  bool ReferencesTable(TqrSqlContext* context, TqrSqlTableProxy* table) override;
  bool ReferencesTableName(std::string_view tableName) override;
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName) override;
  bool CollectFieldsOfTable(std::string_view tableName, TStringList& list) override;
  bool HasSubquery() override { return true; }
};

// UNIQUE (table expression).
class TqrSqlCPUnique : public TqrSqlExprFieldNode<TqrSqlCPUnique, TqrSqlCP> {
  QR_SQL_NODE(TqrSqlCPUnique, TqrSqlCP)
 public:
  explicit TqrSqlCPUnique(TqrSqlNode* parent) : TqrSqlExprFieldNode(parent) {}
  static std::span<const TqrSqlField<TqrSqlCPUnique>> Fields();
  std::u16string ToString() const override;
  template <class U = TqrSqlRootNode>
  U* SetTableExpression(U* t) { return qrSqlAdopt(TableExpression, t, this); }

  qrOwned<TqrSqlRootNode> TableExpression;

  // True when no two rows of the table expression are equal.
  uint8_t Evaluate(TqrSqlContext* context) override;
  // The table expression's answers (a SELECT's for CollectFieldsOfTable,
  // else false).
  bool ReferencesTable(TqrSqlContext* context, TqrSqlTableProxy* table) override;
  bool ReferencesTableName(std::string_view tableName) override;
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName) override;
  bool CollectFieldsOfTable(std::string_view tableName, TStringList& list) override;
  bool HasSubquery() override { return true; }
};

// value MATCH [UNIQUE] [PARTIAL | FULL] (query).  Stream: MatchKind as
// Integer, MatchUnique, then Value and Query each as optional nodes.
class TqrSqlCPMatch : public TqrSqlExprFieldNode<TqrSqlCPMatch, TqrSqlCP> {
  QR_SQL_NODE(TqrSqlCPMatch, TqrSqlCP)
 public:
  enum : uint8_t { Simple = 0, Partial = 1, Full = 2 };
  explicit TqrSqlCPMatch(TqrSqlNode* parent) : TqrSqlExprFieldNode(parent) {}
  static std::span<const TqrSqlField<TqrSqlCPMatch>> Fields();
  std::u16string ToString() const override;
  template <class U = TqrSqlSimpleExpression>
  U* SetValue(U* e) { return qrSqlAdopt(Value, e, this); }
  template <class U = TqrSqlRootNode>
  U* SetQuery(U* query) { return qrSqlAdopt(Query, query, this); }

  uint8_t MatchKind = Simple;
  bool MatchUnique = false;
  qrOwned<TqrSqlSimpleExpression> Value;
  qrOwned<TqrSqlRootNode> Query;

  // Runs the query as a one-column sub-query.
  void Prepare(TqrSqlContext* context) override;
  // The SELECT's MatchValue.
  uint8_t Evaluate(TqrSqlContext* context) override;
  // The value or the query for the table test and the columns; the
  // value alone for the names.
  bool ReferencesTable(TqrSqlContext* context, TqrSqlTableProxy* table) override;
  bool ReferencesTableName(std::string_view tableName) override;
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName) override;
  bool CollectFieldsOfTable(std::string_view tableName, TStringList& list) override;
  bool HasSubquery() override { return true; }
};

// value IS [NOT] NULL | TRUE | FALSE | UNKNOWN.  Stream: IsKind as Integer,
// Value, Negated.
class TqrSqlCPIs : public TqrSqlExprFieldNode<TqrSqlCPIs, TqrSqlCP> {
  QR_SQL_NODE(TqrSqlCPIs, TqrSqlCP)
 public:
  enum : uint8_t { IsNull = 0, IsTrue = 1, IsFalse = 2, IsUnknown = 3 };
  explicit TqrSqlCPIs(TqrSqlNode* parent) : TqrSqlExprFieldNode(parent) {}
  static std::span<const TqrSqlField<TqrSqlCPIs>> Fields();
  std::u16string ToString() const override;
  template <class U = TqrSqlSimpleExpression>
  U* SetValue(U* e) { return qrSqlAdopt(Value, e, this); }

  uint8_t IsKind = IsNull;
  qrOwned<TqrSqlSimpleExpression> Value;
  bool Negated = false;

  // IS UNKNOWN needs a Boolean value.
  void Prepare(TqrSqlContext* context) override;
  // Never Unknown: IS NULL asks whether some factor is Null, the others read
  // the value (Null is neither TRUE nor FALSE).
  uint8_t Evaluate(TqrSqlContext* context) override;

 private:
  uint8_t Compute(TqrSqlContext* context);
};

// IS [NOT] NULL over a column bound to its field: the same fields and
// stream; the field is set up at binding.
class TqrSqlCPIsNullFilterOnField : public TqrSqlCPIs {
  QR_SQL_NODE(TqrSqlCPIsNullFilterOnField, TqrSqlCPIs)
 public:
  explicit TqrSqlCPIsNullFilterOnField(TqrSqlNode* parent) : TqrSqlCPIs(parent) {}
  TqrSqlFieldProxy* Field = nullptr;  // borrowed
};

// One [NOT] expression of a full-text search term.  Stream: the
// expression, then Negated.
class TqrSqlFullTextSearchFactor : public TqrSqlExprFieldNode<TqrSqlFullTextSearchFactor, TqrSqlNode> {
  QR_SQL_NODE(TqrSqlFullTextSearchFactor, TqrSqlNode)
 public:
  explicit TqrSqlFullTextSearchFactor(TqrSqlNode* parent) : TqrSqlExprFieldNode(parent) {}
  static std::span<const TqrSqlField<TqrSqlFullTextSearchFactor>> Fields();
  std::u16string ToString() const override;
  template <class U = TqrSqlSimpleExpression>
  U* SetExpression(U* e) { return qrSqlAdopt(Expression, e, this); }

  qrOwned<TqrSqlSimpleExpression> Expression;
  bool Negated = false;
};

// The AND of its factors.
class TqrSqlFullTextSearchTerm : public TqrSqlExprFieldNode<TqrSqlFullTextSearchTerm, TqrSqlNode> {
  QR_SQL_NODE(TqrSqlFullTextSearchTerm, TqrSqlNode)
 public:
  explicit TqrSqlFullTextSearchTerm(TqrSqlNode* parent) : TqrSqlExprFieldNode(parent) {}
  static std::span<const TqrSqlField<TqrSqlFullTextSearchTerm>> Fields();
  std::u16string ToString() const override;
  TqrSqlFullTextSearchFactor* AddFactor(TqrSqlFullTextSearchFactor* factor);
  // Frees every factor.
  void Clear() { Factors.Clear(); }

  TqrSqlOwnedNodes<TqrSqlFullTextSearchFactor> Factors;
};

// CONTAINS(index, term OR term ...).  Stream: the index name, then the
// terms.
class TqrSqlCPContains : public TqrSqlExprFieldNode<TqrSqlCPContains, TqrSqlCP> {
  QR_SQL_NODE(TqrSqlCPContains, TqrSqlCP)
 public:
  explicit TqrSqlCPContains(TqrSqlNode* parent) : TqrSqlExprFieldNode(parent) {}
  static std::span<const TqrSqlField<TqrSqlCPContains>> Fields();
  std::u16string ToString() const override;
  bool DependsOnRowItself() const override { return true; }
  TqrSqlFullTextSearchTerm* AddTerm(TqrSqlFullTextSearchTerm* term);
  // Frees every term.
  void Clear() { Terms.Clear(); }
  std::string GetIndexName() const { return indexName_.Get(); }
  void SetIndexName(std::string_view name) { indexName_.Set(name); }
  void SetIndexToken(TqrSqlTokenRef token) { indexName_.SetToken(token); }

  TqrSqlOwnedNodes<TqrSqlFullTextSearchTerm> Terms;

  // The row builder searches the full-text index instead: evaluating the
  // predicate per row raises "CONTAINS cannot be called in this context".
  uint8_t Evaluate(TqrSqlContext* context) override;
  // The row builder reads the index, not the row: no name is referred to.
  bool ReferencesTable(TqrSqlContext*, TqrSqlTableProxy*) override { return false; }
  bool ReferencesTableName(std::string_view) override { return false; }
  bool ReferencesColumn(std::string_view, std::string_view) override { return false; }
  bool CollectFieldsOfTable(std::string_view, TStringList&) override { return true; }

 private:
  TqrSqlName indexName_;
};

// value [NOT] LIKE pattern [ESCAPE escape] [IGNORE CASE].  Stream: the
// optional Escape, IgnoreCase, Negated, Pattern, Value; Iterate: Value,
// Pattern, Escape.
class TqrSqlCPLike : public TqrSqlFieldNode<TqrSqlCPLike, TqrSqlCP> {
  QR_SQL_NODE(TqrSqlCPLike, TqrSqlCP)
 public:
  explicit TqrSqlCPLike(TqrSqlNode* parent) : TqrSqlFieldNode(parent) {}
  static std::span<const TqrSqlField<TqrSqlCPLike>> Fields();
  std::u16string ToString() const override;
  void Iterate(TqrSqlIterateProc callback, void* userData, void* data, bool flag) override;
  template <class U = TqrSqlSimpleExpression>
  U* SetValue(U* e) { return qrSqlAdopt(Value, e, this); }
  template <class U = TqrSqlSimpleExpression>
  U* SetPattern(U* e) { return qrSqlAdopt(Pattern, e, this); }
  template <class U = TqrSqlSimpleExpression>
  U* SetEscape(U* e) { return qrSqlAdopt(Escape, e, this); }

  qrOwned<TqrSqlSimpleExpression> Escape;
  bool IgnoreCase = false;
  bool Negated = false;
  qrOwned<TqrSqlSimpleExpression> Value;
  qrOwned<TqrSqlSimpleExpression> Pattern;

  // The value must be text (or a BLOB) and the pattern fit its type.
  void Prepare(TqrSqlContext* context) override;
  // An inner condition's rewrite, else UPPER(x) LIKE p becomes x LIKE p
  // IGNORE CASE; only where p (and the escape) are string literals that
  // upper-casing leaves alone, since IGNORE CASE upper-cases the pattern
  // too and UPPER(x) LIKE 'ab%' matches nothing.
  bool Reduce() override;
  // Null value, pattern or escape: Unknown.
  uint8_t Evaluate(TqrSqlContext* context) override;
  // The key condition the row ranges take from a constant pattern without
  // ESCAPE and "_" on a plain column: "begins with" (7, or 8 under NOT)
  // and the text before the first "%", or "=" (1, or 6 under NOT) and the
  // whole pattern when it holds no "%".  False otherwise.
  bool GetPrefixKey(TqrSqlContext* context, uint8_t& op, std::u16string& key);
  // The same key as a value expression (one string literal), made on the
  // first call that finds one and kept; exact stays true only when it was
  // and the match is not IGNORE CASE.  Null when there is no key.
  TqrSqlSimpleExpression* GetKeyExpression(TqrSqlContext* context, uint8_t& op, bool& exact);
  qrOwned<TqrSqlSimpleExpression> KeyExpression;  // not copied, not streamed
  // The value or the pattern; the escape is no column of any table.
  bool ReferencesTable(TqrSqlContext* context, TqrSqlTableProxy* table) override;
  // The value's columns only.
  bool CollectFieldsOfTable(std::string_view tableName, TStringList& list) override;
  // Whether the predicate is unfit as a prefix restriction: false only for
  // a pattern computable without context or row, without ESCAPE, holding
  // no "_", at least two characters long, whose first "%" is past its
  // first character.
  bool HasSubquery() override;

  // Set by Prepare; not copied, not streamed.
  uint32_t Locale = 0;
  bool TrimValue = false;

 private:
  uint8_t Compute(TqrSqlContext* context);
  std::unique_ptr<TqrSqlLikePattern> compiled_;
  bool patternFoldable_ = false;
};

// The classes of this module, in their stream order.
void qrRegisterSqlPredicates();
void qrUnregisterSqlPredicates();

}  // namespace qr
