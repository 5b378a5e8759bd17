// Predicate nodes (see qrSqlCondExpPredicates.h).
#include "sql/tree/qrSqlCondExpPredicates.h"
#include <string>

namespace qr {

namespace {

// A missing child prints as empty text, so a half-built tree can still be written out. Callers add
// no blank of their own in several places and rely on the child's text beginning with one.
std::u16string OperandText(const TqrSqlNode* node) { return node ? node->ToString() : std::u16string(); }

// A null child is skipped, so optional children need no test at the call. The child's own Iterate
// makes its callback and goes on into its subtree.
template <class T>
void IterateChild(const qrOwned<T>& child, TqrSqlIterateProc callback, void* userData, void* data, bool flag) {
  if (child) child->Iterate(callback, userData, data, flag);
}

}  // namespace

// ---------------------------------------------------------------------------
// Comparison

std::span<const TqrSqlField<TqrSqlCompareFlags>> TqrSqlCompareFlags::Fields() {
  using N = TqrSqlCompareFlags;
  // The table is static because the returned span only points at it; a plain local array would be
  // gone once the function returns. The other Fields functions here depend on the same thing.
  static const TqrSqlField<N> fields[] = {
      qrSqlBoolField<&N::IgnoreKanaType>("IgnoreKanaType"), qrSqlBoolField<&N::IgnoreNonSpace>("IgnoreNonSpace"),
      qrSqlBoolField<&N::IgnoreSymbols>("IgnoreSymbols"),   qrSqlBoolField<&N::IgnoreWidth>("IgnoreWidth"),
      qrSqlBoolField<&N::UseStringSort>("UseStringSort"),
  };
  return fields;
}

// Each set option adds its words with a leading blank, so the result can be appended directly to
// other text. IgnoreNonSpace with IgnoreWidth gives " IGNORE NONSPACE IGNORE WIDTH", and no
// options give empty text.
std::u16string TqrSqlCompareFlags::ToString() const {
  std::u16string text;
  if (IgnoreKanaType) text += u" IGNORE KANA TYPE";
  // The option is written as the parser reads it, in one word.
  if (IgnoreNonSpace) text += u" IGNORE NONSPACE";
  if (IgnoreSymbols) text += u" IGNORE SYMBOLS";
  if (IgnoreWidth) text += u" IGNORE WIDTH";
  if (UseStringSort) text += u" USE STRING SORT";
  return text;
}

// A collation name wins over the locale number, which is then not written at all. Without a name,
// the number is written when it is non-zero or when flags exist, so locale 0 with IgnoreWidth set
// becomes " LOCALE 0 IGNORE WIDTH". No name, locale 0 and null flags give empty text.
std::u16string qrSqlCollationText(std::string_view collation, int32_t locale, const TqrSqlCompareFlags* flags) {
  std::u16string text;
  if (!collation.empty())
    text = u" COLLATE " + qrSqlQuoteString(collation);
  else if (locale != 0 || flags)
    text = qrSqlWiden(" LOCALE " + std::to_string(locale));
  if (flags) text += flags->ToString();
  return text;
}

std::span<const TqrSqlField<TqrSqlAllOrAnyClause>> TqrSqlAllOrAnyClause::Fields() {
  using N = TqrSqlAllOrAnyClause;
  static const TqrSqlField<N> fields[] = {
      qrSqlBoolField<&N::IsAll>("IsAll"),
      qrSqlChildField<&N::Query, qrSqlRequired>("Query"),
  };
  return fields;
}

std::u16string TqrSqlAllOrAnyClause::ToString() const {
  // The leading blank matters: TqrSqlCPSimple appends this text straight after the comparison
  // operator.
  return (IsAll ? u" ALL (" : u" ANY (") + OperandText(Query.get()) + u")";
}

std::span<const TqrSqlField<TqrSqlCPSimple>> TqrSqlCPSimple::Fields() {
  using N = TqrSqlCPSimple;
  // Left is required, but Right and AllOrAny are optional: a bare expression needs neither, and
  // ToString writes at most one of them.
  static const TqrSqlField<N> fields[] = {
      qrSqlChildField<&N::Left, qrSqlRequired>("Left"),
      qrSqlInt32Field<&N::Operator>("Operator"),
      qrSqlChildField<&N::Right, qrSqlOptionalInt>("Right"),
      qrSqlChildField<&N::AllOrAny, qrSqlOptionalInt>("AllOrAny"),
  };
  return fields;
}

std::u16string TqrSqlCPSimple::ToString() const {
  std::u16string text = OperandText(Left.get());
  // Without an operator the node merely wraps Left, so Right and AllOrAny are left out of the text
  // even if they are set.
  if (Operator == qrCmpNone) return text;
  text += u" " + qrSqlWiden(qrSqlCompareOpText(Operator));
  // The quantified subquery takes the place of the right operand; when both are set, Right is not
  // written.
  return text + (AllOrAny ? AllOrAny->ToString() : OperandText(Right.get()));
}

// Only a bare wrapped expression passes on its operand's answer. With a real operator the result
// is false even when Left is an aggregate, and a missing Left also gives false.
bool TqrSqlCPSimple::IsAggregate(bool strict) { return Operator == qrCmpNone && Left && Left->IsAggregate(strict); }

// ---------------------------------------------------------------------------
// BETWEEN, IN, EXISTS, UNIQUE, MATCH, IS

std::span<const TqrSqlField<TqrSqlCPBetween>> TqrSqlCPBetween::Fields() {
  using N = TqrSqlCPBetween;
  static const TqrSqlField<N> fields[] = {
      qrSqlBoolField<&N::Negated>("Negated"),
      qrSqlChildField<&N::Value, qrSqlRequired>("Value"),
      qrSqlChildField<&N::Low, qrSqlRequired>("Low"),
      qrSqlChildField<&N::High, qrSqlRequired>("High"),
  };
  return fields;
}

// NOT goes between the value and the keyword, as in x NOT BETWEEN 1 AND 5, rather than in front of
// the whole predicate.
std::u16string TqrSqlCPBetween::ToString() const {
  return OperandText(Value.get()) + (Negated ? u" NOT" : u"") + u" BETWEEN " + OperandText(Low.get()) + u" AND " +
         OperandText(High.get());
}

std::span<const TqrSqlField<TqrSqlInSimple>> TqrSqlInSimple::Fields() {
  using N = TqrSqlInSimple;
  static const TqrSqlField<N> fields[] = {
      qrSqlBoolField<&N::Negated, N>("Negated"),
      qrSqlChildField<&N::Values, qrSqlRequired>("Values"),
  };
  return fields;
}

// Opening() has to supply everything up to and including the left parenthesis, since only the
// closing one is added here. The tested value is not part of this text; TqrSqlCPIn writes it
// first.
std::u16string TqrSqlInSimple::ToString() const { return Opening() + OperandText(Values.get()) + u")"; }

std::span<const TqrSqlField<TqrSqlInSub>> TqrSqlInSub::Fields() {
  using N = TqrSqlInSub;
  static const TqrSqlField<N> fields[] = {
      qrSqlBoolField<&N::Negated, N>("Negated"),
      qrSqlChildField<&N::Query, qrSqlRequired>("Query"),
  };
  return fields;
}

std::u16string TqrSqlInSub::ToString() const { return Opening() + OperandText(Query.get()) + u")"; }

std::span<const TqrSqlField<TqrSqlCPIn>> TqrSqlCPIn::Fields() {
  using N = TqrSqlCPIn;
  static const TqrSqlField<N> fields[] = {
      qrSqlChildField<&N::Set, qrSqlRequired>("Set"),
      qrSqlChildField<&N::Value, qrSqlRequired>("Value"),
  };
  return fields;
}

// No NOT is handled here because negation is stored on the set node, TqrSqlInSimple or
// TqrSqlInSub, whose text follows the value.
std::u16string TqrSqlCPIn::ToString() const { return OperandText(Value.get()) + OperandText(Set.get()); }

// Calls back for this node first, then visits Value before Set. That is the order of the SQL text,
// while the field table lists Set first.
void TqrSqlCPIn::Iterate(TqrSqlIterateProc callback, void* userData, void* data, bool flag) {
  callback(userData, this, data);
  IterateChild(Value, callback, userData, data, flag);
  IterateChild(Set, callback, userData, data, flag);
}

std::span<const TqrSqlField<TqrSqlCPExists>> TqrSqlCPExists::Fields() {
  static const TqrSqlField<TqrSqlCPExists> fields[] = {
      qrSqlChildField<&TqrSqlCPExists::Query, qrSqlRequired>("Query")};
  return fields;
}

std::u16string TqrSqlCPExists::ToString() const { return u" EXISTS (" + OperandText(Query.get()) + u")"; }

std::span<const TqrSqlField<TqrSqlCPUnique>> TqrSqlCPUnique::Fields() {
  static const TqrSqlField<TqrSqlCPUnique> fields[] = {
      qrSqlChildField<&TqrSqlCPUnique::TableExpression, qrSqlRequired>("TableExpression")};
  return fields;
}

std::u16string TqrSqlCPUnique::ToString() const { return u" UNIQUE (" + OperandText(TableExpression.get()) + u")"; }

std::span<const TqrSqlField<TqrSqlCPMatch>> TqrSqlCPMatch::Fields() {
  using N = TqrSqlCPMatch;
  static const TqrSqlField<N> fields[] = {
      qrSqlInt32Field<&N::MatchKind>("MatchKind"),
      qrSqlBoolField<&N::MatchUnique>("MatchUnique"),
      qrSqlChildField<&N::Value, qrSqlOptional>("Value"),
      qrSqlChildField<&N::Query, qrSqlOptional>("Query"),
  };
  return fields;
}

std::u16string TqrSqlCPMatch::ToString() const {
  std::u16string text = OperandText(Value.get()) + u" MATCH";
  // UNIQUE must come before PARTIAL or FULL. A MatchKind other than those two adds no word, so a
  // unique partial match reads " MATCH UNIQUE PARTIAL (" and then the query.
  if (MatchUnique) text += u" UNIQUE";
  if (MatchKind == Partial) text += u" PARTIAL";
  if (MatchKind == Full) text += u" FULL";
  return text + u" (" + OperandText(Query.get()) + u")";
}

std::span<const TqrSqlField<TqrSqlCPIs>> TqrSqlCPIs::Fields() {
  using N = TqrSqlCPIs;
  static const TqrSqlField<N> fields[] = {
      qrSqlInt32Field<&N::IsKind>("IsKind"),
      qrSqlChildField<&N::Value, qrSqlRequired>("Value"),
      qrSqlBoolField<&N::Negated>("Negated"),
  };
  return fields;
}

std::u16string TqrSqlCPIs::ToString() const {
  // IsKind is the index into this array, so the order of the words must stay in step with the
  // stored values. Kind 0 with Negated gives " IS NOT NULL"; a kind of 4 or more is written as its
  // number instead of reading past the end.
  static const char16_t* const kKinds[] = {u"NULL", u"TRUE", u"FALSE", u"UNKNOWN"};
  return OperandText(Value.get()) + u" IS" + (Negated ? u" NOT" : u"") + u" " +
         (IsKind < 4 ? kKinds[IsKind] : qrSqlWiden(std::to_string(IsKind)));
}

// ---------------------------------------------------------------------------
// CONTAINS

std::span<const TqrSqlField<TqrSqlFullTextSearchFactor>> TqrSqlFullTextSearchFactor::Fields() {
  using N = TqrSqlFullTextSearchFactor;
  static const TqrSqlField<N> fields[] = {
      qrSqlChildField<&N::Expression, qrSqlRequired>("Expression"),
      qrSqlBoolField<&N::Negated>("Negated"),
  };
  return fields;
}

std::u16string TqrSqlFullTextSearchFactor::ToString() const {
  return (Negated ? u" NOT " : u" ") + OperandText(Expression.get());
}

std::span<const TqrSqlField<TqrSqlFullTextSearchTerm>> TqrSqlFullTextSearchTerm::Fields() {
  static const TqrSqlField<TqrSqlFullTextSearchTerm> fields[] = {
      qrSqlChildrenField<&TqrSqlFullTextSearchTerm::Factors>("Factors")};
  return fields;
}

// The term becomes the factor's parent before the list receives it, and the caller gets back what
// the list's Add returns. A null factor skips the parent step but still goes to Add.
TqrSqlFullTextSearchFactor* TqrSqlFullTextSearchTerm::AddFactor(TqrSqlFullTextSearchFactor* factor) {
  if (factor) factor->SetParent(this);
  return Factors.Add(factor);
}

std::u16string TqrSqlFullTextSearchTerm::ToString() const {
  std::u16string text;
  // AND needs no trailing blank because a factor's text starts with one, either " " or " NOT ". A
  // negated second factor therefore follows the first as " AND NOT ".
  for (int32_t i = 0; i < Factors.Count(); ++i) text += (i > 0 ? u" AND" : u"") + Factors.Get(i)->ToString();
  return text;
}

std::span<const TqrSqlField<TqrSqlCPContains>> TqrSqlCPContains::Fields() {
  using N = TqrSqlCPContains;
  static const TqrSqlField<N> fields[] = {
      qrSqlTextField<&N::indexName_, false>("IndexName"),
      qrSqlChildrenField<&N::Terms>("Terms"),
  };
  return fields;
}

TqrSqlFullTextSearchTerm* TqrSqlCPContains::AddTerm(TqrSqlFullTextSearchTerm* term) {
  if (term) term->SetParent(this);
  return Terms.Add(term);
}

// Terms are joined by OR and the factors inside each term by AND. Since AND binds tighter, the
// text needs no parentheses: terms (a, b) and (c) read a AND b OR c. The comma after the index
// name has no blank because the first factor brings its own.
std::u16string TqrSqlCPContains::ToString() const {
  std::u16string text = u" CONTAINS(" + qrSqlQuoteName(GetIndexName()) + u",";
  for (int32_t i = 0; i < Terms.Count(); ++i) text += (i > 0 ? u" OR" : u"") + Terms.Get(i)->ToString();
  return text + u")";
}

// ---------------------------------------------------------------------------
// LIKE

std::span<const TqrSqlField<TqrSqlCPLike>> TqrSqlCPLike::Fields() {
  using N = TqrSqlCPLike;
  static const TqrSqlField<N> fields[] = {
      qrSqlChildField<&N::Escape, qrSqlOptional>("Escape"),
      qrSqlBoolField<&N::IgnoreCase>("IgnoreCase"),
      qrSqlBoolField<&N::Negated>("Negated"),
      qrSqlChildField<&N::Pattern, qrSqlRequired>("Pattern"),
      qrSqlChildField<&N::Value, qrSqlRequired>("Value"),
  };
  return fields;
}

std::u16string TqrSqlCPLike::ToString() const {
  std::u16string text = OperandText(Value.get()) + (Negated ? u" NOT" : u"") + u" LIKE " + OperandText(Pattern.get());
  // Nothing separates the keyword from its operand here, so the blank has to come from the escape
  // expression's own text.
  if (Escape) text += u" ESCAPE" + Escape->ToString();
  if (IgnoreCase) text += u" IGNORE CASE";
  return text;
}

// Visits this node, then Value, Pattern and Escape, following the SQL text and not the field
// table, which begins with Escape. A LIKE without an escape just skips the last step.
void TqrSqlCPLike::Iterate(TqrSqlIterateProc callback, void* userData, void* data, bool flag) {
  callback(userData, this, data);
  IterateChild(Value, callback, userData, data, flag);
  IterateChild(Pattern, callback, userData, data, flag);
  IterateChild(Escape, callback, userData, data, flag);
}

// ---------------------------------------------------------------------------
// Registration

namespace {

using PredicateClasses =
    TqrSqlNodeClasses<TqrSqlCPSimple, TqrSqlAllOrAnyClause, TqrSqlCompareFlags, TqrSqlCPBetween, TqrSqlCPIn,
                      TqrSqlInSimple, TqrSqlInSub, TqrSqlCPExists, TqrSqlCPUnique, TqrSqlCPMatch, TqrSqlCPIs,
                      TqrSqlCPIsNullFilterOnField, TqrSqlCPContains, TqrSqlFullTextSearchTerm,
                      TqrSqlFullTextSearchFactor, TqrSqlCPLike>;

}  // namespace

// Registering and unregistering work from the one PredicateClasses list, so a class added there is
// covered by both calls.
void qrRegisterSqlPredicates() { PredicateClasses::Register(); }
void qrUnregisterSqlPredicates() { PredicateClasses::Unregister(); }

}  // namespace qr
