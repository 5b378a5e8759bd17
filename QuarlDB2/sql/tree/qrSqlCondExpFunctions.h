// Grammar-function nodes: CASE with its WHEN clauses, COALESCE, NULLIF,
// POSITION, SUBSTRING, TRIM, EXTRACT, CHAR_LENGTH, OCTET_LENGTH, SYSTEM_ROW#
// and CAST.  Structural layer: fields, copies, comparison, stream, SQL text,
// Iterate and the aggregate answer.
//
// Owns: each function owns its argument expressions, clause lists and
// compare options; the CAST token is borrowed.
// Invariants:
//  1. Fields the first stream version cannot hold (CAST's code page, locale
//     and compare options, a TRIM without characters) are written under
//     version 2, and only when present, so version-1 readers keep reading
//     every tree they could before.
//  2. ToString writes text the parser reads back as an Equals function.
#pragma once

#include "sql/tree/node_fields.h"
#include "sql/tree/qrSqlCondExp.h"
#include "sql/tree/qrSqlCondExpPredicates.h"
#include "sql/tree/qrsqlBase.h"
#include <cstdint>
#include <span>
#include <string>

namespace qr {

// ---------------------------------------------------------------------------
// CASE, COALESCE, NULLIF

// WHEN condition THEN result (none for THEN NULL).
class TqrSqlWhenClause : public TqrSqlExprFieldNode<TqrSqlWhenClause, TqrSqlExprNode> {
  QR_SQL_NODE(TqrSqlWhenClause, TqrSqlExprNode)
 public:
  explicit TqrSqlWhenClause(TqrSqlNode* parent) : TqrSqlExprFieldNode(parent) {}
  static std::span<const TqrSqlField<TqrSqlWhenClause>> Fields();
  std::u16string ToString() const override;
  template <class U = TqrSqlCondExp>
  U* SetCondition(U* c) { return qrSqlAdopt(Condition, c, this); }
  template <class U = TqrSqlSimpleExpression>
  U* SetResult(U* e) { return qrSqlAdopt(Result, e, this); }

  qrOwned<TqrSqlCondExp> Condition;
  qrOwned<TqrSqlSimpleExpression> Result;
};

// WHEN value THEN result (none for THEN NULL) of a simple CASE.
class TqrSqlSimpleWhenClause : public TqrSqlExprFieldNode<TqrSqlSimpleWhenClause, TqrSqlExprNode> {
  QR_SQL_NODE(TqrSqlSimpleWhenClause, TqrSqlExprNode)
 public:
  explicit TqrSqlSimpleWhenClause(TqrSqlNode* parent) : TqrSqlExprFieldNode(parent) {}
  static std::span<const TqrSqlField<TqrSqlSimpleWhenClause>> Fields();
  std::u16string ToString() const override;
  template <class U = TqrSqlSimpleExpression>
  U* SetValue(U* e) { return qrSqlAdopt(Value, e, this); }
  template <class U = TqrSqlSimpleExpression>
  U* SetResult(U* e) { return qrSqlAdopt(Result, e, this); }

  qrOwned<TqrSqlSimpleExpression> Value;
  qrOwned<TqrSqlSimpleExpression> Result;
};

// The clauses of a searched CASE; its text begins with one blank per clause.
class TqrSqlWhenClauseList : public TqrSqlNodeList {
  QR_SQL_NODE(TqrSqlWhenClauseList, TqrSqlNodeList)
 public:
  explicit TqrSqlWhenClauseList(TqrSqlNode* parent) : TqrSqlNodeList(parent) {}
  std::u16string ToString() const override;
};

// The clauses of a simple CASE, written one after the other.
class TqrSqlSimpleWhenClauseList : public TqrSqlNodeList {
  QR_SQL_NODE(TqrSqlSimpleWhenClauseList, TqrSqlNodeList)
 public:
  explicit TqrSqlSimpleWhenClauseList(TqrSqlNode* parent) : TqrSqlNodeList(parent) {}
  std::u16string ToString() const override;
};

// Simple CASE (Operand and SimpleWhens) or searched CASE (Whens), with an
// optional ELSE.  Stream: Operand, Whens, SimpleWhens, ElseResult, each as
// an optional node.
class TqrSqlsfCase : public TqrSqlExprFieldNode<TqrSqlsfCase, TqrSqlSimpleFunc> {
  QR_SQL_NODE(TqrSqlsfCase, TqrSqlSimpleFunc)
 public:
  explicit TqrSqlsfCase(TqrSqlNode* parent) : TqrSqlExprFieldNode(parent) {}
  static std::span<const TqrSqlField<TqrSqlsfCase>> Fields();
  std::u16string ToString() const override;
  std::string GetColumnName() const override { return "CASE"; }
  // Every THEN result and the ELSE result (absent ones skipped).
  bool IsAggregate(bool strict) override;
  template <class U = TqrSqlSimpleExpression>
  U* SetOperand(U* e) { return qrSqlAdopt(Operand, e, this); }
  template <class U = TqrSqlWhenClauseList>
  U* SetWhens(U* l) { return qrSqlAdopt(Whens, l, this); }
  template <class U = TqrSqlSimpleWhenClauseList>
  U* SetSimpleWhens(U* l) { return qrSqlAdopt(SimpleWhens, l, this); }
  template <class U = TqrSqlSimpleExpression>
  U* SetElseResult(U* e) { return qrSqlAdopt(ElseResult, e, this); }

  qrOwned<TqrSqlSimpleExpression> Operand;
  qrOwned<TqrSqlSimpleWhenClauseList> SimpleWhens;
  qrOwned<TqrSqlWhenClauseList> Whens;
  qrOwned<TqrSqlSimpleExpression> ElseResult;

  // The first THEN result's type (qrtBoolean when it is NULL), joined by
  // every further result through the field-type matrices; "Error: Type
  // mismatch between cases in CASE statement" when one may not join.
  TqrFieldType ResolveType(TqrSqlContext* context) override;
  void ComputeValue(TqrSqlContext* context, Variant& value) override;
  void CheckType(TqrSqlContext* context, TqrFieldType type) override;
  // The results' common locale; "Incompatible locales in expression:%s".
  uint32_t GetLocale(TqrSqlContext* context) override;
  int32_t GetDecimals(TqrSqlContext* context) override;
  int32_t GetUnits(TqrSqlContext* context) override;
};

// COALESCE(argument, ...).  Stream: the argument count, the arguments.
class TqrSqlsfCoalesce : public TqrSqlExprFieldNode<TqrSqlsfCoalesce, TqrSqlSimpleFunc> {
  QR_SQL_NODE(TqrSqlsfCoalesce, TqrSqlSimpleFunc)
 public:
  explicit TqrSqlsfCoalesce(TqrSqlNode* parent) : TqrSqlExprFieldNode(parent) {}
  static std::span<const TqrSqlField<TqrSqlsfCoalesce>> Fields();
  std::u16string ToString() const override;
  std::string GetColumnName() const override { return "COALESCE"; }
  bool IsAggregate(bool strict) override;
  TqrSqlSimpleExpression* AddArgument(TqrSqlSimpleExpression* argument);

  TqrSqlOwnedNodes<TqrSqlSimpleExpression> Arguments;

  // Two numeric types join by the field-type result matrix; otherwise a
  // later argument's type replaces one it promotes past, and a text after
  // a number makes the result text.
  TqrFieldType ResolveType(TqrSqlContext* context) override;
  void ComputeValue(TqrSqlContext* context, Variant& value) override;
  void CheckType(TqrSqlContext* context, TqrFieldType type) override;
  uint32_t GetLocale(TqrSqlContext* context) override;
  int32_t GetDecimals(TqrSqlContext* context) override;
  int32_t GetUnits(TqrSqlContext* context) override;
};

// NULLIF(first, second).
class TqrSqlsfNullIf : public TqrSqlExprFieldNode<TqrSqlsfNullIf, TqrSqlSimpleFunc> {
  QR_SQL_NODE(TqrSqlsfNullIf, TqrSqlSimpleFunc)
 public:
  explicit TqrSqlsfNullIf(TqrSqlNode* parent) : TqrSqlExprFieldNode(parent) {}
  static std::span<const TqrSqlField<TqrSqlsfNullIf>> Fields();
  std::u16string ToString() const override;
  std::string GetColumnName() const override { return "NULLIF"; }
  template <class U = TqrSqlSimpleExpression>
  U* SetFirst(U* e) { return qrSqlAdopt(First, e, this); }
  template <class U = TqrSqlSimpleExpression>
  U* SetSecond(U* e) { return qrSqlAdopt(Second, e, this); }

  qrOwned<TqrSqlSimpleExpression> First;
  qrOwned<TqrSqlSimpleExpression> Second;

  TqrFieldType ResolveType(TqrSqlContext* context) override;
  void ComputeValue(TqrSqlContext* context, Variant& value) override;
  void CheckType(TqrSqlContext* context, TqrFieldType type) override;
  uint32_t GetLocale(TqrSqlContext* context) override { return First->GetLocale(context); }
  int32_t GetUnits(TqrSqlContext* context) override { return First->GetUnits(context); }
  // The first argument's scale: the value is that argument's or Null.
  int32_t GetDecimals(TqrSqlContext* context) override { return First->GetDecimals(context); }
};

// ---------------------------------------------------------------------------
// String and extraction functions

// POSITION(needle IN haystack [USING OCTETS]).  Stream: Needle, the optional
// Haystack, UsingOctets as Integer.
class TqrSqlsfPosition : public TqrSqlExprFieldNode<TqrSqlsfPosition, TqrSqlSimpleFunc> {
  QR_SQL_NODE(TqrSqlsfPosition, TqrSqlSimpleFunc)
 public:
  explicit TqrSqlsfPosition(TqrSqlNode* parent) : TqrSqlExprFieldNode(parent) {}
  static std::span<const TqrSqlField<TqrSqlsfPosition>> Fields();
  std::u16string ToString() const override;
  std::string GetColumnName() const override { return "POSITION"; }
  template <class U = TqrSqlSimpleExpression>
  U* SetNeedle(U* e) { return qrSqlAdopt(Needle, e, this); }
  template <class U = TqrSqlSimpleExpression>
  U* SetHaystack(U* e) { return qrSqlAdopt(Haystack, e, this); }

  qrOwned<TqrSqlSimpleExpression> Needle;
  qrOwned<TqrSqlSimpleExpression> Haystack;
  uint8_t UsingOctets = 0;

  TqrFieldType ResolveType(TqrSqlContext* context) override;
  void ComputeValue(TqrSqlContext* context, Variant& value) override;
  void CheckType(TqrSqlContext* context, TqrFieldType type) override;
};

// SUBSTRING(source FROM start [FOR length] [USING OCTETS]).  Stream: Source,
// Start, the optional Length, UsingOctets as Integer.
class TqrSqlsfSubString : public TqrSqlExprFieldNode<TqrSqlsfSubString, TqrSqlSimpleFunc> {
  QR_SQL_NODE(TqrSqlsfSubString, TqrSqlSimpleFunc)
 public:
  explicit TqrSqlsfSubString(TqrSqlNode* parent) : TqrSqlExprFieldNode(parent) {}
  static std::span<const TqrSqlField<TqrSqlsfSubString>> Fields();
  std::u16string ToString() const override;
  std::string GetColumnName() const override { return "SUBSTRING"; }
  template <class U = TqrSqlSimpleExpression>
  U* SetSource(U* e) { return qrSqlAdopt(Source, e, this); }
  template <class U = TqrSqlSimpleExpression>
  U* SetStart(U* e) { return qrSqlAdopt(Start, e, this); }
  template <class U = TqrSqlSimpleExpression>
  U* SetLength(U* e) { return qrSqlAdopt(Length, e, this); }

  qrOwned<TqrSqlSimpleExpression> Source;
  qrOwned<TqrSqlSimpleExpression> Start;
  qrOwned<TqrSqlSimpleExpression> Length;
  uint8_t UsingOctets = 0;

  TqrFieldType ResolveType(TqrSqlContext* context) override;
  void ComputeValue(TqrSqlContext* context, Variant& value) override;
  void CheckType(TqrSqlContext* context, TqrFieldType type) override;
  uint32_t GetLocale(TqrSqlContext* context) override { return Source->GetLocale(context); }
  int32_t GetUnits(TqrSqlContext* context) override { return Source->GetUnits(context); }
};

// TRIM([BOTH | LEADING | TRAILING] [chars] [FROM source]).  Stream:
// TrimChars as a node (version 2, written only without it: as an optional
// node), the optional Source, TrimMode as Integer.
class TqrSqlsfTrim : public TqrSqlExprFieldNode<TqrSqlsfTrim, TqrSqlSimpleFunc> {
  QR_SQL_NODE(TqrSqlsfTrim, TqrSqlSimpleFunc)
 public:
  enum : uint8_t { Both = 0, Leading = 1, Trailing = 2 };
  explicit TqrSqlsfTrim(TqrSqlNode* parent) : TqrSqlExprFieldNode(parent) {}
  static std::span<const TqrSqlField<TqrSqlsfTrim>> Fields();
  int32_t GetStreamVersion() const override { return TrimChars ? 1 : 2; }
  std::u16string ToString() const override;
  std::string GetColumnName() const override { return "TRIM"; }
  bool IsAggregate(bool strict) override;
  template <class U = TqrSqlSimpleExpression>
  U* SetTrimChars(U* e) { return qrSqlAdopt(TrimChars, e, this); }
  template <class U = TqrSqlSimpleExpression>
  U* SetSource(U* e) { return qrSqlAdopt(Source, e, this); }

  qrOwned<TqrSqlSimpleExpression> TrimChars;
  qrOwned<TqrSqlSimpleExpression> Source;
  uint8_t TrimMode = Both;

  // With both arguments the character one must be a CHAR or hold exactly
  // one character: else "Type mismatch in Trim. First parameter ...".  A
  // Null text or character gives Null.
  TqrFieldType ResolveType(TqrSqlContext* context) override;
  void ComputeValue(TqrSqlContext* context, Variant& value) override;
  void CheckType(TqrSqlContext* context, TqrFieldType type) override;
  uint32_t GetLocale(TqrSqlContext* context) override;
  int32_t GetUnits(TqrSqlContext* context) override;
};

// EXTRACT(field FROM source).  Stream: Source, DatePart as Integer.
class TqrSqlsfExtract : public TqrSqlExprFieldNode<TqrSqlsfExtract, TqrSqlSimpleFunc> {
  QR_SQL_NODE(TqrSqlsfExtract, TqrSqlSimpleFunc)
 public:
  explicit TqrSqlsfExtract(TqrSqlNode* parent) : TqrSqlExprFieldNode(parent) {}
  static std::span<const TqrSqlField<TqrSqlsfExtract>> Fields();
  std::u16string ToString() const override;
  std::string GetColumnName() const override { return "EXTRACT"; }
  template <class U = TqrSqlSimpleExpression>
  U* SetSource(U* e) { return qrSqlAdopt(Source, e, this); }

  qrOwned<TqrSqlSimpleExpression> Source;
  uint8_t DatePart = 1;

  TqrFieldType ResolveType(TqrSqlContext* context) override;
  void ComputeValue(TqrSqlContext* context, Variant& value) override;
  void CheckType(TqrSqlContext* context, TqrFieldType type) override;
};

// CHAR_LENGTH(source [USING OCTETS]).  Stream: Source, UsingOctets.
class TqrSqlsfCharLen : public TqrSqlExprFieldNode<TqrSqlsfCharLen, TqrSqlSimpleFunc> {
  QR_SQL_NODE(TqrSqlsfCharLen, TqrSqlSimpleFunc)
 public:
  explicit TqrSqlsfCharLen(TqrSqlNode* parent) : TqrSqlExprFieldNode(parent) {}
  static std::span<const TqrSqlField<TqrSqlsfCharLen>> Fields();
  std::u16string ToString() const override;
  std::string GetColumnName() const override { return "CHAR_LENGTH"; }
  bool IsAggregate(bool strict) override { return Source && Source->IsAggregate(strict); }
  template <class U = TqrSqlSimpleExpression>
  U* SetSource(U* e) { return qrSqlAdopt(Source, e, this); }

  qrOwned<TqrSqlSimpleExpression> Source;
  uint8_t UsingOctets = 0;

  TqrFieldType ResolveType(TqrSqlContext* context) override;
  void ComputeValue(TqrSqlContext* context, Variant& value) override;
  void CheckType(TqrSqlContext* context, TqrFieldType type) override;
};

// OCTET_LENGTH(source).
class TqrSqlsfOctetLen : public TqrSqlExprFieldNode<TqrSqlsfOctetLen, TqrSqlSimpleFunc> {
  QR_SQL_NODE(TqrSqlsfOctetLen, TqrSqlSimpleFunc)
 public:
  explicit TqrSqlsfOctetLen(TqrSqlNode* parent) : TqrSqlExprFieldNode(parent) {}
  static std::span<const TqrSqlField<TqrSqlsfOctetLen>> Fields();
  std::u16string ToString() const override;
  std::string GetColumnName() const override { return "OCTET_LENGTH"; }
  bool IsAggregate(bool strict) override { return Source && Source->IsAggregate(strict); }
  template <class U = TqrSqlSimpleExpression>
  U* SetSource(U* e) { return qrSqlAdopt(Source, e, this); }

  qrOwned<TqrSqlSimpleExpression> Source;

  TqrFieldType ResolveType(TqrSqlContext* context) override;
  void ComputeValue(TqrSqlContext* context, Variant& value) override;
  void CheckType(TqrSqlContext* context, TqrFieldType type) override;
};

// SYSTEM_ROW#: the result row's number, written by the SELECT.
class TqrSqlsfSystemRow : public TqrSqlExprFieldNode<TqrSqlsfSystemRow, TqrSqlSimpleFunc> {
  QR_SQL_NODE(TqrSqlsfSystemRow, TqrSqlSimpleFunc)
 public:
  explicit TqrSqlsfSystemRow(TqrSqlNode* parent) : TqrSqlExprFieldNode(parent) {}
  static std::span<const TqrSqlField<TqrSqlsfSystemRow>> Fields() { return {}; }
  std::u16string ToString() const override { return u" SYSTEM_ROW#"; }
  std::string GetColumnName() const override { return "SYSTEM_ROW#"; }
  bool DependsOnRowItself() const override { return true; }
  // Null outside a SELECT's first column; typed qrtWord32.
  TqrFieldType ResolveType(TqrSqlContext* context) override;
  void ComputeValue(TqrSqlContext* context, Variant& value) override;
  void CheckType(TqrSqlContext* context, TqrFieldType type) override;
};

// ---------------------------------------------------------------------------
// CAST

// CAST(argument AS type), argument none for CAST(NULL AS type).  Stream
// version 1: TargetType, Decimals, the optional Argument, Size (Integers);
// version 2, written only when the type names a code page, character set,
// locale, collation or compare options, adds CodePage, CodePageName,
// LocaleId, LocaleName and the optional CompareFlags.
// The text CAST(value AS VARCHAR) makes of a non-null value of type `from`;
// false for a value no text cast takes.
bool qrSqlCastToText(const Variant& value, TqrFieldType from, std::u16string& text);

class TqrSqlsfCast : public TqrSqlExprFieldNode<TqrSqlsfCast, TqrSqlSimpleFunc> {
  QR_SQL_NODE(TqrSqlsfCast, TqrSqlSimpleFunc)
 public:
  explicit TqrSqlsfCast(TqrSqlNode* parent) : TqrSqlExprFieldNode(parent) {}
  static std::span<const TqrSqlField<TqrSqlsfCast>> Fields();
  int32_t GetStreamVersion() const override;
  // " CAST(" argument " AS" type [character set] [collation] " )".
  std::u16string ToString() const override;
  std::string GetColumnName() const override { return "CAST"; }
  bool IsAggregate(bool strict) override { return Argument && Argument->IsAggregate(strict); }
  template <class U = TqrSqlSimpleExpression>
  U* SetArgument(U* e) { return qrSqlAdopt(Argument, e, this); }
  template <class U = TqrSqlCompareFlags>
  U* SetCompareFlags(U* f) { return qrSqlAdopt(CompareFlags, f, this); }

  std::string GetCodePageName() const { return codePageName_.Get(); }
  void SetCodePageName(std::string_view name) { codePageName_.Set(name); }
  void SetCodePageToken(TqrSqlTokenRef token) { codePageName_.SetToken(token); }
  std::string GetLocaleName() const { return localeName_.Get(); }
  void SetLocaleName(std::string_view name) { localeName_.Set(name); }
  void SetLocaleToken(TqrSqlTokenRef token) { localeName_.SetToken(token); }

  int32_t CodePage = 0;
  int32_t LocaleId = 0;
  uint8_t TargetType = 0;
  int32_t Decimals = 0;
  qrOwned<TqrSqlSimpleExpression> Argument;
  int32_t Size = 0;
  qrOwned<TqrSqlCompareFlags> CompareFlags;
  TqrSqlTokenRef CastToken;  // not copied, not streamed

  // The conversion by target type and incoming kind; "Invalid cast" at
  // the keyword for what has no rule.
  TqrFieldType ResolveType(TqrSqlContext* context) override;
  void ComputeValue(TqrSqlContext* context, Variant& value) override;
  void CheckType(TqrSqlContext* context, TqrFieldType type) override;
  uint32_t GetLocale(TqrSqlContext* context) override;
  int32_t GetDecimals(TqrSqlContext*) override { return Decimals; }
  int32_t GetUnits(TqrSqlContext*) override { return Size; }

 private:
  // The text targets' conversion of a non-null value; false when it has none.
  bool CastToText(TqrSqlContext* context, const Variant& in, Variant& value);

  TqrSqlName localeName_;
  TqrSqlName codePageName_;
};

// The classes of this module, in their stream order.
void qrRegisterSqlFunctions();
void qrUnregisterSqlFunctions();

}  // namespace qr
