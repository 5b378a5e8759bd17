// Evaluation of the set, sub-query, IS, CONTAINS and LIKE predicates, and
// the hand-over of a CONTAINS predicate to the row builder.
//
// Invariants:
//  1. A predicate whose operands are all foldable computes its truth once,
//     in Prepare, and answers it from then on (a Null operand keeps
//     Unknown).
//  2. The sub-query forms reach their queries only through the SELECT's
//     services.
#include "foundation/platform_exceptions.h"
#include "foundation/qrsdConst.h"
#include "foundation/qrsdTypes.h"
#include "foundation/variant.h"
#include "foundation/variant_ops.h"
#include "sql/eval/qrSqlNativeComparer.h"
#include "sql/proxy/qrsqlProxies.h"
#include "sql/tree/like_pattern.h"
#include "sql/tree/qrSqlCondExp.h"
#include "sql/tree/qrSqlCondExpPredicates.h"
#include "sql/tree/qrSqlContext.h"
#include "sql/tree/qrsqlTableExp.h"
#include "sql/tree/sql_type_rules.h"
#include <string>

namespace qr {

namespace {

using PT = TqrFieldType;

// Yields only True or False: a caller that can meet a Null has to return Unknown itself before it
// gets here.
uint8_t TruthOf(bool value) { return value ? qrSqlTrue : qrSqlFalse; }

// The type test has to come before the static_cast. A missing query, or one that is no SELECT,
// raises "not implemented" under the service name given, so each caller passes the name of what it
// is about to ask for.
TqrSqlSELECT* SelectOf(TqrSqlRootNode* query, const char* service) {
  if (!query || !query->Is<TqrSqlSELECT>()) TqrSqlNode::RaiseNotImplemented(service);
  return static_cast<TqrSqlSELECT*>(query);
}

// The three operands of a predicate are foldable (an absent one counts).
bool AllFoldable(TqrSqlExprNode* a, TqrSqlExprNode* b = nullptr, TqrSqlExprNode* c = nullptr) {
  return (!a || qrSqlIsFoldable(a)) && (!b || qrSqlIsFoldable(b)) && (!c || qrSqlIsFoldable(c));
}

// An expression of an IN list; a list read from a stream may hold any node.
TqrSqlSimpleExpression* InListItem(TqrSqlSimpleExpressionList* list, int32_t i) {
  TqrSqlNode* node = list->GetItem(i);
  // Checked before the cast, since the list's type does not guarantee what its nodes are.
  if (!node->Is<TqrSqlSimpleExpression>()) TqrSqlNode::RaiseStatementError("Internal error");
  return static_cast<TqrSqlSimpleExpression*>(node);
}

// Node text for messages, one byte per UTF-16 unit as the node texts are
// built from 8-bit names and literals.
std::string MessageText(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (char16_t c : text) out.push_back(c < 0x100 ? char(c) : '?');
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// BETWEEN

void TqrSqlCPBetween::Prepare(TqrSqlContext* context) {
  // The tested value's type is found first because both bounds are checked against it.
  PT t = Value->GetDataType(context);
  Low->CheckType(context, t);
  High->CheckType(context, t);
  // The high comparer is made only when there is a low one, so a non-null HighComparer implies a
  // LowComparer. Compute relies on this and tests HighComparer alone. If either bound has none,
  // both are compared as values.
  LowComparer = TqrSqlConstantComparer::ForOperands(context, Value.get(), qrCmpGreaterOrEqual, Low.get());
  HighComparer = LowComparer ? TqrSqlConstantComparer::ForOperands(context, Value.get(), qrCmpLessOrEqual, High.get())
                             : nullptr;
  // Set after the type checks, so a check that raises is run again at the next Evaluate, and
  // before the constant is computed: if Compute raises, ConstantFlag is not set here and later
  // calls compute again.
  Prepared = true;
  if (AllFoldable(Value.get(), Low.get(), High.get())) {
    ConstantTruth = Compute(context);
    ConstantFlag = true;
  }
  ConstantChecked = true;
}

// Tries the two comparers on the stored field first and reads the three operands as values only
// when they are absent or cannot decide.
uint8_t TqrSqlCPBetween::Compute(TqrSqlContext* context) {
  // Both bounds read the same field: either both decide or neither.
  if (uint8_t low = qrSqlUnknown, high = qrSqlUnknown;
      HighComparer && LowComparer->Decide(low) && HighComparer->Decide(high)) {
    // Testing the low bound alone is enough, as both comparers read the same field. It must come
    // before the line below, which would turn Unknown into False, or into True under NOT.
    if (low == qrSqlUnknown) return qrSqlUnknown;
    return TruthOf((low == qrSqlTrue && high == qrSqlTrue) != Negated);
  }
  Variant v, lo, hi;
  Value->GetValue(context, v);
  Low->GetValue(context, lo);
  High->GetValue(context, hi);
  // A Null among the three answers before Negated is applied, so NOT BETWEEN is Unknown here as
  // well.
  if (v.IsEmptyOrNull() || lo.IsEmptyOrNull() || hi.IsEmptyOrNull()) return qrSqlUnknown;
  // Both ends are inclusive: 3 BETWEEN 3 AND 7 compares as 0 and below 0, so it is inside; with
  // NOT, true != true gives False.
  bool inside = VariantCompare(v, lo) >= 0 && VariantCompare(v, hi) <= 0;
  return TruthOf(inside != Negated);
}

uint8_t TqrSqlCPBetween::Evaluate(TqrSqlContext* context) {
  if (!Prepared) Prepare(context);
  return ConstantFlag ? ConstantTruth : Compute(context);
}

// ---------------------------------------------------------------------------
// IN

bool TqrSqlInSimple::GetElementType(TqrSqlContext* context, PT& type) {
  // The first item that is not a NULL literal speaks for the whole list. A list that is empty or
  // holds only NULL literals returns false with `type` untouched, and TqrSqlCPIn::Prepare then
  // skips its comparability check.
  for (int32_t i = 0; i < Values->GetCount(); ++i) {
    TqrSqlSimpleExpression* e = InListItem(Values.get(), i);
    if (e->IsNullLiteral()) continue;
    type = e->GetDataType(context);
    return true;
  }
  return false;
}

// Compares the value with the items in list order and stops at the first match, so items after it
// are not evaluated for this row. An empty list finds nothing and answers Negated.
bool TqrSqlInSimple::ContainsValue(TqrSqlContext* context, TqrSqlSimpleExpression* tested, const Variant& value) {
  const int32_t count = Values->GetCount();
  // The rules, foldable flags and kept items are indexed by list position, so a differing count
  // means they must be rebuilt before they are used.
  if (rules_.size() != static_cast<size_t>(count)) PrepareComparisons(context, tested);
  // Whether the tested value loses its trailing blanks depends on it alone,
  // so it is trimmed once for all the items.
  const Variant* left = &value;
  Variant trimmed;
  // The count test guards rules_[0], which an empty list does not have.
  if (count > 0 && rules_[0].TrimLeft) {
    trimmed = value;
    qrSqlTrimForEquality(true, trimmed);
    left = &trimmed;
  }
  bool found = false;
  Variant computed;
  for (int32_t i = 0; i < count && !found; ++i) {
    const size_t at = static_cast<size_t>(i);
    const Variant* item = &computed;
    if (kept_[at]) {
      item = &*kept_[at];
    } else {
      InListItem(Values.get(), i)->GetValue(context, computed);
      // Trimmed before it is stored, so a kept item is ready for qrSqlEqualsTrimmed and later rows
      // neither evaluate nor trim it again.
      if (!computed.IsEmptyOrNull()) qrSqlTrimForEquality(rules_[at].TrimRight, computed);
      // Read when first reached, as an item that is not kept is, so an
      // item that fails fails at the same row.
      if (foldable_[at]) kept_[at] = computed;
    }
    // A Null item matches nothing, and the search goes on: 5 IN (NULL, 5) still reaches the second
    // item and is found.
    if (item->IsEmptyOrNull()) continue;
    found = qrSqlEqualsTrimmed(rules_[at], *left, *item);
  }
  return found != Negated;
}

// Fills three parallel vectors, one entry per item. The kept slots start out empty and are filled
// by ContainsValue; clearing them drops values read under an earlier preparation.
void TqrSqlInSimple::PrepareComparisons(TqrSqlContext* context, TqrSqlSimpleExpression* tested) {
  rules_.clear();
  foldable_.clear();
  kept_.clear();
  for (int32_t i = 0; i < Values->GetCount(); ++i) {
    TqrSqlSimpleExpression* item = InListItem(Values.get(), i);
    rules_.push_back(qrSqlEqualityRuleOf(context, tested, item));
    foldable_.push_back(qrSqlIsFoldable(item));
  }
  kept_.resize(rules_.size());
}

// Gets the query's result to count its columns, and only then asks for the shape of the first: a
// query of several columns has no single type to compare with.
bool TqrSqlInSub::GetElementType(TqrSqlContext* context, PT& type) {
  int32_t units = 0, decimals = 0;
  uint32_t locale = 0;
  TqrSqlSELECT* query = SelectOf(Query.get(), "ExecuteToTable");
  if (query->SubQueryResult(context, false)->GetFieldCount() != 1)
    throw Exception("Error in IN clause: Single-column query expected");
  query->GetFirstColumnShape(context, type, units, decimals, locale);
  return true;
}

bool TqrSqlInSub::ContainsValue(TqrSqlContext* context, TqrSqlSimpleExpression*, const Variant& value) {
  // Answers true without running the query, whatever the value and Negated are: with this flag
  // set, choosing the rows is left to the key scan.
  if (ServedByKeyScan) return true;
  return SelectOf(Query.get(), "ContainsValue")->ContainsValue(context, value) != Negated;
}

// Order matters: the element type is checked against the value's before the comparison rules are
// made, and the rules exist before a constant truth is computed from them.
void TqrSqlCPIn::Prepare(TqrSqlContext* context) {
  PT valueType = Value->GetDataType(context);
  PT element;
  if (Set->GetElementType(context, element)) {
    // The predicate's text is built for the error message only, and left out when the operator has
    // no position in the statement.
    std::u16string text = OperatorToken.Valid() ? u"(" + ToString() + u")" : u"";
    CheckComparable(context, element, valueType, OperatorToken.PositionText() + MessageText(text));
  }
  Set->PrepareComparisons(context, Value.get());
  Prepared = true;
  ConstantChecked = true;
  // Only a value list can make the predicate constant. A sub-query's rows are not known from its
  // operands, so that form is computed at every call. This test also makes the cast to
  // TqrSqlInSimple below valid.
  bool foldable = Set->Is<TqrSqlInSimple>() && AllFoldable(Value.get());
  if (foldable) {
    TqrSqlSimpleExpressionList* values = static_cast<TqrSqlInSimple*>(Set.get())->Values.get();
    for (int32_t i = 0; i < values->GetCount() && foldable; ++i) foldable = qrSqlIsFoldable(InListItem(values, i));
  }
  if (foldable) {
    ConstantTruth = Compute(context);
    ConstantFlag = true;
  }
}

// Settles a Null value first and leaves the rest to the set, which applies its own Negated; it
// must not be applied again here.
uint8_t TqrSqlCPIn::Compute(TqrSqlContext* context) {
  Variant v;
  Value->GetValue(context, v);
  // For a query without rows, NULL IN gives False and NULL NOT IN gives True. With a value list,
  // or a query served by a key scan, a Null value is Unknown and HasRows is not asked.
  if (v.IsEmptyOrNull()) {
    // Null is in no row of an empty query, and Unknown against any row.
    if (Set->Is<TqrSqlInSub>() && !static_cast<TqrSqlInSub*>(Set.get())->ServedByKeyScan &&
        !SelectOf(static_cast<TqrSqlInSub*>(Set.get())->Query.get(), "HasRows")->HasRows(context))
      return TruthOf(Set->Negated);
    return qrSqlUnknown;
  }
  return TruthOf(Set->ContainsValue(context, Value.get(), v));
}

uint8_t TqrSqlCPIn::Evaluate(TqrSqlContext* context) {
  if (!Prepared) Prepare(context);
  return ConstantFlag ? ConstantTruth : Compute(context);
}

// ---------------------------------------------------------------------------
// EXISTS, UNIQUE, MATCH

void TqrSqlCPExists::Prepare(TqrSqlContext* context) {
  (void)SelectOf(Query.get(), "ExecuteToTable")->SubQueryResult(context, false);
  Prepared = true;
}

// Asks the query at each call and keeps no constant truth. The answer is True or False, not
// Unknown. Prepare is not called from here, so setting Prepared only records that evaluation has
// begun.
uint8_t TqrSqlCPExists::Evaluate(TqrSqlContext* context) {
  Prepared = true;
  return TruthOf(SelectOf(Query.get(), "HasRows")->HasRows(context));
}

uint8_t TqrSqlCPUnique::Evaluate(TqrSqlContext* context) {
  Prepared = true;
  TqrSqlRootNode* query = TableExpression.get();
  // A table expression that is just one SELECT is unwrapped to it. Any other stays as it is and
  // makes SelectOf raise, as a missing one does.
  if (query && query->Is<TqrSqlTableExp>())
    if (TqrSqlSELECT* single = static_cast<TqrSqlTableExp*>(query)->SingleSelect()) query = single;
  return TruthOf(!SelectOf(query, "HasDuplicateRows")->HasDuplicateRows(context));
}

// Runs the sub-query once; Evaluate then matches each row's value against it. Prepared is set
// last, so a query that raises is run again at the next Evaluate.
void TqrSqlCPMatch::Prepare(TqrSqlContext* context) {
  SelectOf(Query.get(), "ExecuteSubQuery")->ExecuteSubQuery(context);
  Prepared = true;
}

uint8_t TqrSqlCPMatch::Evaluate(TqrSqlContext* context) {
  if (!Prepared) Prepare(context);
  Variant v;
  // Without a tested value, MatchValue gets the default-constructed Variant.
  if (Value) Value->GetValue(context, v);
  return TruthOf(SelectOf(Query.get(), "MatchValue")->MatchValue(context, v));
}

// ---------------------------------------------------------------------------
// IS

void TqrSqlCPIs::Prepare(TqrSqlContext* context) {
  PT t = Value->GetDataType(context);
  // Only IS UNKNOWN insists on a Boolean operand; the other kinds pass here whatever the type.
  if (IsKind == IsUnknown && t != PT::qrtBoolean)
    throw Exception("Type mismatch. IS UNKNOWN may only be used in connection with Boolean expression");
  Prepared = true;
  ConstantChecked = true;
  if (AllFoldable(Value.get())) {
    ConstantTruth = Compute(context);
    ConstantFlag = true;
  }
}

// Every path ends in TruthOf, so IS answers True or False even for a Null operand, which is what
// sets it apart from the other predicates.
uint8_t TqrSqlCPIs::Compute(TqrSqlContext* context) {
  if (IsKind == IsNull) {
    // The filter form asks its field directly for Null and does not evaluate Value; with no field
    // set it falls through to the expression.
    if (Is<TqrSqlCPIsNullFilterOnField>())
      if (TqrSqlFieldProxy* field = static_cast<TqrSqlCPIsNullFilterOnField*>(this)->Field)
        return TruthOf(field->IsNull() != Negated);
    return TruthOf(Value->HasNullFactor(context) != Negated);
  }
  Variant v;
  Value->GetValue(context, v);
  bool null = v.IsEmptyOrNull();
  switch (IsKind) {
    // The conditional covers the whole comparison: a Null is not true, so IS TRUE gives False and
    // IS NOT TRUE gives True, and AsBoolean is not called on it.
    case IsTrue: return TruthOf(null ? Negated : v.AsBoolean() != Negated);
    case IsFalse: return TruthOf(null ? Negated : !v.AsBoolean() != Negated);
    // Only IS UNKNOWN is left here, IS NULL having returned above: for a Boolean, unknown means
    // Null.
    default: return TruthOf(null != Negated);
  }
}

uint8_t TqrSqlCPIs::Evaluate(TqrSqlContext* context) {
  if (!Prepared) Prepare(context);
  return ConstantFlag ? ConstantTruth : Compute(context);
}

// ---------------------------------------------------------------------------
// CONTAINS

uint8_t TqrSqlCPContains::Evaluate(TqrSqlContext*) { throw Exception("CONTAINS cannot be called in this context"); }

// Returns the predicate only when it is the term's sole factor. With two or more factors a single
// CONTAINS among them raises, even beside an ordinary comparison; without one the answer is null.
TqrSqlCPContains* TqrSqlCondTerm::GetContainsPredicate() {
  auto held = [](TqrSqlCondFactor* f) -> TqrSqlCPContains* {
    return f->Predicate && f->Predicate->Is<TqrSqlCPContains>() ? static_cast<TqrSqlCPContains*>(f->Predicate.get())
                                                                  : nullptr;
  };
  if (Factors.Count() == 1) return held(Factors.Get(0));
  for (int32_t i = 0; i < Factors.Count(); ++i)
    if (held(Factors.Get(i)))
      throw Exception(
          "Combining separate CONTAINS clauses with AND in a single table expression is not currently supported");
  return nullptr;
}

TqrSqlCPContains* TqrSqlCondExp::GetContainsPredicate() {
  // A lone term applies its own AND rule. With several terms, each is asked in turn, so a term
  // that joins CONTAINS by AND raises that message before the OR one is reached.
  if (Terms.Count() == 1) return Terms.Get(0)->GetContainsPredicate();
  for (int32_t i = 0; i < Terms.Count(); ++i)
    if (Terms.Get(i)->GetContainsPredicate())
      throw Exception(
          "Combining separate CONTAINS phrases with OR in a single table expression is not currently supported");
  return nullptr;
}

// ---------------------------------------------------------------------------
// LIKE

void TqrSqlCPLike::Prepare(TqrSqlContext* context) {
  PT t = Value->GetDataType(context);
  switch (t) {
    case PT::qrtChar:
    case PT::qrtWideChar:
    case PT::qrtShortString:
    case PT::qrtNullString:
    case PT::qrtWideString: Pattern->CheckType(context, t); break;
    case PT::qrtBlob:
    case PT::qrtBlobMemo:
    case PT::qrtBlobGraphic:
    // Blob columns have their pattern checked as a string, not as the column's own type.
    case PT::qrtBlobWideMemo: Pattern->CheckType(context, PT::qrtNullString); break;
    default:
      RaiseStatementError("The LIKE operator cannot be applied to columns of type " +
                          std::string(qrFieldTypeNames(t).displayName));
  }
  if (Escape) Escape->GetDataType(context);
  Locale = Value->GetLocale(context);
  TrimValue = qrSqlHoldsFixedText(context, Value.get());
  // Must be set before Compute runs below, which uses it to decide whether the compiled pattern is
  // kept. The reset that follows drops a pattern compiled under an earlier preparation.
  patternFoldable_ = AllFoldable(Pattern.get(), Escape.get());
  compiled_.reset();
  Prepared = true;
  ConstantChecked = true;
  if (patternFoldable_ && AllFoldable(Value.get())) {
    ConstantTruth = Compute(context);
    ConstantFlag = true;
  }
}

uint8_t TqrSqlCPLike::Compute(TqrSqlContext* context) {
  Variant v;
  Value->GetValue(context, v);
  if (v.IsEmptyOrNull()) return qrSqlUnknown;
  // Blanks are cut at both ends. In "  ab  " the first non-blank is at 2 and the last at 3, so two
  // characters are taken from 2. A value of blanks only has no such position and is matched
  // unchanged.
  if (TrimValue && !v.IsArray()) {
    std::u16string s = v.AsWideString();
    size_t b = s.find_first_not_of(u' ');
    if (b != std::u16string::npos) {
      size_t e = s.find_last_not_of(u' ');
      v = Variant(s.substr(b, e - b + 1));
    }
  }
  // A foldable pattern is compiled at the first value that is not Null and then reused for later
  // rows.
  if (!compiled_) {
    Variant pattern, escape;
    Pattern->GetValue(context, pattern);
    if (Escape) Escape->GetValue(context, escape);
    // A Null pattern or escape leaves compiled_ empty, so the operands are read again for the next
    // value.
    if (pattern.IsEmptyOrNull() || (Escape && escape.IsEmptyOrNull())) return qrSqlUnknown;
    compiled_ = std::make_unique<TqrSqlLikePattern>(pattern.AsWideString(), IgnoreCase,
                                                   Escape ? escape.AsWideString() : std::u16string(),
                                                   Pattern->GetLocale(context) ? Pattern->GetLocale(context) : Locale);
  }
  bool match = compiled_->Matches(v, Locale);
  // A pattern that is not foldable may differ in the next record, so it is compiled afresh for
  // each value.
  if (!patternFoldable_) compiled_.reset();
  return TruthOf(match != Negated);
}

uint8_t TqrSqlCPLike::Evaluate(TqrSqlContext* context) {
  if (!Prepared) Prepare(context);
  return ConstantFlag ? ConstantTruth : Compute(context);
}

// Turns the pattern into a key condition on a plain column. It declines with an ESCAPE clause, a
// pattern that is not foldable or is Null, or any underscore; `op` and `key` are written only when
// it returns true.
bool TqrSqlCPLike::GetPrefixKey(TqrSqlContext* context, uint8_t& op, std::u16string& key) {
  TqrSqlFac* f = Value ? Value->SingleFactor() : nullptr;
  if (!f || !f->Is<TqrSqlFacColumn>() || Escape || !qrSqlIsFoldable(Pattern.get())) return false;
  Variant p;
  Pattern->GetValue(context, p);
  if (p.IsEmptyOrNull()) return false;
  std::u16string text = p.AsWideString();
  if (text.find(u'_') != std::u16string::npos) return false;
  size_t percent = text.find(u'%');
  // Without a wildcard the pattern is a plain comparison: LIKE 'abc' becomes = 'abc', and NOT LIKE
  // becomes <>.
  if (percent == std::u16string::npos) {
    key = text;
    op = Negated ? qrCmpNotEqual : qrCmpEqual;
    return true;
  }
  // A leading percent leaves no prefix to search by.
  if (text.size() < 2 || percent == 0) return false;
  // 'abc%' has its percent at 3, so the key is "abc" with the prefix operator, or its negated form
  // under NOT.
  key = text.substr(0, percent);
  op = Negated ? qrCmpPrefix2 : qrCmpPrefix;
  return true;
}

// Returns an expression this predicate keeps, or null when the pattern gives no key. A later call
// with a different key replaces it, so the pointer should not be held across a change of the
// pattern.
TqrSqlSimpleExpression* TqrSqlCPLike::GetKeyExpression(TqrSqlContext* context, uint8_t& op, bool& exact) {
  std::u16string key;
  if (!GetPrefixKey(context, op, key)) return nullptr;
  // Can only clear the caller's flag: a comparison that ignores case is not exact, and a flag that
  // came in false stays so.
  exact = exact && !IgnoreCase;
  // Kept between calls; a pattern changed by Assign or a rewrite gives a
  // new key.
  TqrSqlFac* held = KeyExpression ? KeyExpression->SingleFactor() : nullptr;
  auto* literal = held && held->Operand() && held->Operand()->Is<TqrSqlStringLiteral>()
                      ? static_cast<TqrSqlStringLiteral*>(held->Operand())
                      : nullptr;
  if (!literal || literal->GetText() != key) {
    // Built from the top down, as each node is created with its parent: expression, term, factor,
    // literal. The tree is held locally until it is complete, so an exception on the way leaves
    // the earlier KeyExpression in place.
    qrOwned<TqrSqlSimpleExpression> e(TqrSqlSimpleExpression::Create(this));
    TqrSqlTerm* t = e->AddTerm(TqrSqlTerm::Create(e.get()));
    auto* f = static_cast<TqrSqlFacLit*>(t->AddFactor(TqrSqlFacLit::Create(t)));
    TqrSqlStringLiteral* text = f->Set(TqrSqlStringLiteral::Create(f));
    text->SetText(key);
    // A key beyond 8-bit text stays wide, like the pattern it came from.
    for (char16_t c : key)
      if (c > 0xFF) text->SetNational(true);
    KeyExpression = std::move(e);
  }
  return KeyExpression.get();
}

}  // namespace qr
