// Row ranges, key relations and their nested execution.
#include "foundation/platform_exceptions.h"
#include "foundation/qrsdTypes.h"
#include "foundation/thread_deadline.h"
#include "sql/eval/qrSqlRowRange.h"
#include "sql/proxy/qrsqlProxies.h"
#include "sql/sql_errors.h"
#include "sql/tree/qrSqlCondExp.h"
#include "sql/tree/qrSqlCondExpPredicates.h"
#include "sql/tree/qrSqlContext.h"
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace qr {

namespace {

bool SameQualifier(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Removes one enclosing pair of double quotes, so a quoted My Col becomes plain My Col. A lone
// quote character is too short to be a pair, and quotes inside the name stay.
std::string Unquoted(std::string name) {
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') return name.substr(1, name.size() - 2);
  return name;
}

// The field of `table` that the expression is exactly (no sign, no
// operator), or null.
TqrSqlFieldProxy* ColumnOf(TqrSqlSimpleExpression* e, TqrSqlTableProxy* table) {
  if (!e) return nullptr;
  TqrSqlFac* fac = e->SingleFactor();
  // A signed column is refused because its key orders the other way round: -a < 5 is no limit a <
  // 5.
  if (!fac || fac->Negated || !fac->Is<TqrSqlFacColumn>()) return nullptr;
  TqrSqlFieldRef* ref = static_cast<TqrSqlFacColumn*>(fac)->Node.get();
  if (!ref || ref->GetArgumentCount() > 0 || !ref->Field) return nullptr;
  return ref->Field->OwnerTable() == table ? ref->Field : nullptr;
}

bool ReadsTable(TqrSqlExprNode* e, TqrSqlContext* context, TqrSqlTableProxy* table) {
  return e && e->ReferencesTable(context, table);
}


void KeyTypeRange(TqrFieldType t, long double& low, long double& high) {
  switch (t) {
    case TqrFieldType::qrtByte: low = 0, high = 255; return;
    case TqrFieldType::qrtWord16: low = 0, high = 65535; return;
    case TqrFieldType::qrtWord32:
    case TqrFieldType::qrtAutoInc: low = 0, high = 4294967295.0L; return;
    case TqrFieldType::qrtInt8: low = -128, high = 127; return;
    case TqrFieldType::qrtInt16: low = -32768, high = 32767; return;
    case TqrFieldType::qrtInt32: low = -2147483648.0L, high = 2147483647.0L; return;
    // Reached for qrtInt64, the one integer key type not listed above; qrSqlFitKeyBound turns
    // other types away before it asks.
    default: low = -9223372036854775808.0L, high = 9223372036854775807.0L; return;
  }
}

// The value as an exact long double where it is a number (Boolean is not).
bool NumberOf(const Variant& v, long double& out) {
  switch (v.VarType()) {
    case varShortInt:
    case varSmallint:
    case varInteger:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64: out = static_cast<long double>(v.AsInt64()); return true;
    case varUInt64: out = static_cast<long double>(v.AsUInt64()); return true;
    // Currency is an integer count of ten-thousandths: 12500 stands for 1.25.
    case varCurrency: out = static_cast<long double>(v.AsCurrency().Value) / 10000.0L; return true;
    case varSingle:
    case varDouble:
    case varFMTBcd: {
      const double d = v.AsDouble();
      if (!std::isfinite(d)) return false;
      out = d;
      return true;
    }
    default: return false;
  }
}

// Whether two values offered to IN name the same key.
bool SameKeyValue(const Variant& a, const Variant& b) {
  if (a.IsText() || b.IsText()) return a.IsText() && b.IsText() && a.AsWideString() == b.AsWideString();
  long double x = 0, y = 0;
  // Numbers compare by value whatever their variant type, so 2 and 2.0 are the same key.
  if (NumberOf(a, x) && NumberOf(b, y)) return x == y;
  return false;
}

// The table in storage order: its index without key fields (the index of
// references), when it has one.
void SwitchToNaturalOrder(TqrSqlTableProxy* table) {
  // When every index has key segments, nothing is switched and the table stays on its current
  // index.
  for (int32_t i = 0; i < table->GetIndexCount(); ++i) {
    const std::string name = table->GetIndexNameAt(i);
    TqrSqlIndexDetails d;
    if (table->GetIndexDetails(name, d) && d.Segments.empty()) {
      table->SwitchToIndex(name);
      return;
    }
  }
}

Variant IntegerVariant(long double k) {
  if (k > 9223372036854775807.0L) return Variant(static_cast<uint64_t>(k));
  return Variant(static_cast<int64_t>(k));
}

// Which operators a key segment of this kind can carry.  Integer keys order
// as their values compare.  A variable-length text key without locale
// groups every text equal to a value (ignoring case or not), but its order
// is the key's collation, not the code-unit order of a comparison: it
// serves equalities only.  Other types compare with tolerances or through
// conversions the key does not share, so they take no part.
bool SegmentServes(const TqrSqlIndexSegmentInfo& seg, TqrSqlFieldProxy* field, uint8_t op) {
  const TqrFieldType t = field->RealType();
  if (qrSqlIsIntegerKeyType(t)) return true;
  if (!qrIsStringFieldType(t) || field->GetDecimals() > 0 || field->GetLocale() || seg.Locale) return false;
  return op == qrCmpEqual;
}

// A text filter serves a key only where "=" compares code units: under a
// locale (a column's, or the default one of literals) it finds texts equal
// whose keys differ, such as one with an ignorable character more.
bool ComparesCodeUnits(TqrSqlCondFactor* factor, const TqrSqlKeyCondition& k) {
  // A Null test or a key that is not text passes at once. For text, only a prepared simple
  // comparison with compare locale 0 passes, so an IN list over a text column does not.
  if (k.NullRelation || !k.Field || !qrIsStringFieldType(k.Field->RealType())) return true;
  auto* cp = dynamic_cast<TqrSqlCPSimple*>(factor->Predicate.get());
  return cp && cp->Prepared && cp->CompareLocale == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Key conditions and binding

bool qrSqlGetKeyCondition(TqrSqlCondFactor* factor, TqrSqlContext* context, TqrSqlTableProxy* table, bool bind,
                          TqrSqlKeyCondition& out) {
  // Recognises four shapes: column op value, value op column, column IS NULL and column IN list.
  // out is cleared first but may be partly filled when false is returned, so callers must read it
  // only after true.
  out = {};
  TqrSqlCP* p = factor ? factor->Predicate.get() : nullptr;
  if (!p || !table) return false;
  if (bind) p->PrepareUnlessAwaitingParameters(context);
  uint8_t op = qrCmpNone;
  if (p->Is<TqrSqlCPSimple>()) {
    auto* s = static_cast<TqrSqlCPSimple*>(p);
    if (s->AllOrAny || !s->Right || s->Operator < qrCmpEqual || s->Operator > qrCmpGreaterOrEqual) return false;
    // The value must be known before the table is read. a = a + 1 depends on the row itself and
    // gives no key.
    if (TqrSqlFieldProxy* f = ColumnOf(s->Left.get(), table); f && !ReadsTable(s->Right.get(), context, table)) {
      out.Field = f;
      out.Value = s->Right.get();
      op = s->Operator;
    } else if (TqrSqlFieldProxy* g = ColumnOf(s->Right.get(), table);
               g && !ReadsTable(s->Left.get(), context, table)) {
      out.Field = g;
      out.Value = s->Left.get();
      // The operator turns round with the sides: 5 < a is kept as a > 5.
      if (!qrSqlMirroredCompareOp(s->Operator, op)) return false;
    } else {
      return false;
    }
  } else if (p->Is<TqrSqlCPIs>()) {
    auto* is = static_cast<TqrSqlCPIs*>(p);
    if (is->IsKind != TqrSqlCPIs::IsNull || is->Negated || factor->Negated) return false;
    out.Field = ColumnOf(is->Value.get(), table);
    if (!out.Field) return false;
    out.NullRelation = true;
    out.Operator = qrCmpEqual;
    return true;
  } else if (p->Is<TqrSqlCPIn>()) {
    auto* in = static_cast<TqrSqlCPIn*>(p);
    if (factor->Negated || !in->Set || in->Set->Negated || !in->Set->Is<TqrSqlInSimple>()) return false;
    auto* list = static_cast<TqrSqlInSimple*>(in->Set.get())->Values.get();
    out.Field = ColumnOf(in->Value.get(), table);
    if (!out.Field || !list || list->GetCount() == 0) return false;
    // One list member that reads the table spoils the whole list, since each member must be
    // computable before the table is positioned.
    for (int32_t i = 0; i < list->GetCount(); ++i)
      if (ReadsTable(list->GetExpression(i), context, table)) return false;
    out.Value = list;
    out.Operator = qrCmpIn;
    return true;
  } else {
    return false;
  }
  // NOT (a < 5) serves as a >= 5. NOT (a = 5) turns into an inequality, which no single key range
  // covers, so false is returned.
  out.Operator = factor->Negated ? qrSqlNegatedCompareOp(op) : op;
  return out.Operator != qrCmpNotEqual;
}

void qrSqlBindColumns(TqrSqlNode* node, const std::vector<TqrSqlTableProxy*>& tables,
                      const std::vector<std::string>& names) {
  struct Walk {
    const std::vector<TqrSqlTableProxy*>* tables;
    const std::vector<std::string>* names;
    static void Visit(void* self, TqrSqlNode* n, void*) {
      if (!n->Is<TqrSqlFieldRef>()) return;
      auto* me = static_cast<Walk*>(self);
      auto* ref = static_cast<TqrSqlFieldRef*>(n);
      if (ref->GetArgumentCount() > 0 || !ref->GetDatabaseName().empty() || ref->GetFieldName().empty()) return;
      const std::string column = Unquoted(ref->GetFieldName());
      const std::string qualifier = Unquoted(ref->GetTableName());
      TqrSqlFieldProxy* found = nullptr;
      for (size_t t = 0; t < me->tables->size(); ++t) {
        // A qualifier has to equal the name at the table's own position in names; a table beyond
        // the end of that list can only be reached by unqualified columns.
        if (!qualifier.empty() && (t >= me->names->size() || !SameQualifier(qualifier, (*me->names)[t]))) continue;
        TqrSqlFieldProxy* f = (*me->tables)[t]->FieldByName(column);
        if (!f) continue;
        // The tables are looked through even after a match, because the same column in a second
        // table makes the name ambiguous.
        if (found) throw Exception("Ambiguous column name:" + column);
        found = f;
      }
      if (!found) return;
      ref->Field = found;
      ref->Binding = TqrSqlFieldRef::OuterColumn;
      ref->BoundIndex = found->FieldIndex();
      ref->BoundType = found->FieldType();
      // A field without a locale compares as a text without one.
      ref->BoundLocale = found->GetLocale() ? found->GetLocaleId() : 0;
      ref->BoundDecimals = found->GetDecimals();
      ref->BoundUnits = found->GetUnits();
    }
  } walk{&tables, &names};
  node->Iterate(&Walk::Visit, &walk, nullptr, true);
}

// Levels run from the last range, scanned outermost, down to 0. A factor's RangeLevel is the
// lowest range it reads, so at level 1 of three ranges a factor on ranges 1 and 2 is ready, while
// one on ranges 0 and 2 has to wait.
uint8_t qrSqlEvaluateFromLevel(TqrSqlCondTerm* term, int32_t level, TqrSqlContext* context) {
  if (term->RangeVerdict == qrSqlTrue) return qrSqlTrue;
  if (term->IsConstant(context)) return term->ConstantTruth;
  uint8_t result = qrSqlTrue;
  for (TqrSqlCondFactor* f : term->Factors.Items()) {
    if (f->Implied || f->RangeLevel < level) continue;
    const uint8_t t = f->Evaluate(context);
    // AND in three-valued logic: one False settles the result, and an Unknown is remembered
    // because a later factor may still be False.
    if (t == qrSqlFalse) return qrSqlFalse;
    if (t == qrSqlUnknown) result = qrSqlUnknown;
  }
  return result;
}

namespace {

// A term takes a verdict only when all its factors share it. True beside 0 gives 0, and a term
// without factors gets 0, so the term is evaluated as usual.
void RecomputeTermVerdict(TqrSqlCondFactor* factor) {
  TqrSqlNode* parent = factor->Parent();
  if (!parent || !parent->Is<TqrSqlCondTerm>()) return;
  auto* term = static_cast<TqrSqlCondTerm*>(parent);
  uint8_t verdict = term->GetFactorCount() > 0 ? term->GetFactor(0)->RangeVerdict : 0;
  for (TqrSqlCondFactor* f : term->Factors.Items())
    if (f->RangeVerdict != verdict) verdict = 0;
  term->RangeVerdict = verdict;
}

}  // namespace

// Factor and term change together, because qrSqlEvaluateFromLevel looks at the term's verdict
// first. Each call needs a later qrSqlClearVerdict, or rows outside the range would pass untested.
void qrSqlSetVerdictTrue(TqrSqlCondFactor* factor) {
  factor->RangeVerdict = qrSqlTrue;
  RecomputeTermVerdict(factor);
}

void qrSqlClearVerdict(TqrSqlCondFactor* factor) {
  factor->RangeVerdict = 0;
  RecomputeTermVerdict(factor);
}

// Turns a bound on a column into one on its integer key. Keep means use op and value as now set,
// Empty that no key can match, Open that the bound limits nothing. exact is only ever lowered to
// false, so one flag can gather several calls.
TqrSqlBoundFit qrSqlFitKeyBound(uint8_t keyType, uint8_t& op, Variant& value, bool& exact) {
  const auto type = static_cast<TqrFieldType>(keyType);
  if (!qrSqlIsIntegerKeyType(type)) return TqrSqlBoundFit::Keep;
  long double v = 0;
  if (!NumberOf(value, v)) {
    // Text, for example, cannot be placed among integer keys. An equality passes on with its value
    // unchanged, while a range operator becomes no bound at all.
    exact = false;
    return op == qrCmpEqual ? TqrSqlBoundFit::Keep : TqrSqlBoundFit::Open;
  }
  long double low = 0, high = 0;
  KeyTypeRange(type, low, high);
  const bool integral = std::floor(v) == v;
  switch (op) {
    case qrCmpEqual:
      // a = 2.5 matches no integer, and a = 300 no qrtByte, whose keys end at 255.
      if (!integral || v < low || v > high) return TqrSqlBoundFit::Empty;
      value = IntegerVariant(v);
      return TqrSqlBoundFit::Keep;
    case qrCmpGreater:
    case qrCmpGreaterOrEqual: {
      // The least key the bound admits.
      long double k = op == qrCmpGreater ? std::floor(v) + 1 : std::ceil(v);
      // a > 255 on a qrtByte needs at least 256, so nothing matches.
      if (k > high) return TqrSqlBoundFit::Empty;
      // a > -1 on a qrtByte admits every key from 0, so no bound is needed.
      if (k <= low) return TqrSqlBoundFit::Open;
      // a > 2.5 becomes a >= 3 and clears exact. An integral a > 7 keeps its operator and value.
      if (!integral) exact = false;
      if (!integral || op == qrCmpGreaterOrEqual) {
        op = qrCmpGreaterOrEqual;
        value = IntegerVariant(k);
      } else {
        value = IntegerVariant(v);
      }
      return TqrSqlBoundFit::Keep;
    }
    case qrCmpLess:
    case qrCmpLessOrEqual: {
      // The greatest key the bound admits.
      long double k = op == qrCmpLess ? std::ceil(v) - 1 : std::floor(v);
      // The mirror case: a < 2.5 becomes a <= 2. On a qrtByte, a < 0 asks for -1 at most and is
      // empty, while a <= 255 is open.
      if (k < low) return TqrSqlBoundFit::Empty;
      if (k >= high) return TqrSqlBoundFit::Open;
      if (!integral) exact = false;
      if (!integral || op == qrCmpLessOrEqual) {
        op = qrCmpLessOrEqual;
        value = IntegerVariant(k);
      } else {
        value = IntegerVariant(v);
      }
      return TqrSqlBoundFit::Keep;
    }
    default: return TqrSqlBoundFit::Keep;
  }
}

// ---------------------------------------------------------------------------
// Key relation

TqrSqlKeySegment& TqrSqlKeyRelation::AddSegment() {
  segments_.emplace_back();
  return segments_.back();
}

TqrSqlKeySegment& TqrSqlKeyRelation::GetSegment(int32_t index) {
  if (index < 0 || index >= GetSegmentCount()) throw EListError("Index out of range");
  return segments_[static_cast<size_t>(index)];
}

// Counts the leading segments settled by values. An equality on the first, IN on the second and >
// on the third give 2; an equality after the > no longer counts.
int32_t TqrSqlKeyRelation::GetEqualityPrefixLength() const {
  int32_t n = 0;
  for (const TqrSqlKeySegment& s : segments_) {
    if (s.Operator != qrCmpEqual && s.Operator != qrCmpIn) break;
    ++n;
  }
  return n;
}

bool TqrSqlKeyRelation::LastSegmentIsEquality() const {
  return !segments_.empty() && (segments_.back().Operator == qrCmpEqual || segments_.back().Operator == qrCmpIn);
}

// An equality settles both ends, and a second operator supplies the missing one. a > 3 alone stays
// open above.
bool TqrSqlKeyRelation::IsClosedInterval() const {
  return LastSegmentIsEquality() || (!segments_.empty() && segments_.back().SecondOperator != 0);
}

// ---------------------------------------------------------------------------
// Row range

TqrSqlRowRange::~TqrSqlRowRange() {
  if (ownsRelation_) delete relation_;
}

// Takes ownership and deletes the relation owned so far, so the same pointer must not be passed in
// again. Null leaves the range without a relation.
void TqrSqlRowRange::SetKeyRelation(TqrSqlKeyRelation* relation) {
  if (ownsRelation_) delete relation_;
  relation_ = relation;
  ownsRelation_ = relation != nullptr;
}

// The copy borrows the relation, so the source has to keep it alive as long as the copy uses it. A
// later SetKeyRelation on the copy gives it one of its own.
void TqrSqlRowRange::CopyFrom(const TqrSqlRowRange& other) {
  if (ownsRelation_) delete relation_;
  Table = other.Table;
  relation_ = other.relation_;
  ownsRelation_ = false;
  PreservedSide = other.PreservedSide;
  OuterPartner = other.OuterPartner;
}

// Fills both key vectors for the first n segments. A Null value makes the result false, since no
// comparison with Null is True; the remaining values are computed all the same.
bool TqrSqlRowRange::ComputeKeyValues(TqrSqlContext* context, int32_t n) {
  LowKeys.assign(static_cast<size_t>(n), Variant());
  HighKeys.assign(static_cast<size_t>(n), Variant());
  bool empty = false;
  for (int32_t i = 0; i < n; ++i) {
    TqrSqlKeySegment& s = relation_->GetSegment(i);
    // IS NULL looks for the Null key itself, so Null here does not make the range empty.
    if (s.NullRelation) {
      LowKeys[size_t(i)] = HighKeys[size_t(i)] = Variant::Null();
      continue;
    }
    auto* e = dynamic_cast<TqrSqlSimpleExpression*>(s.Value);
    if (!e) throw Exception("Internal error: a key value is not an expression");
    e->GetDataType(context);
    Variant v;
    e->GetValue(context, v);
    if (v.IsEmptyOrNull()) empty = true;
    if (s.TrimValue && v.IsText()) {
      std::u16string text = v.AsWideString();
      while (!text.empty() && text.back() == u' ') text.pop_back();
      v = v.VarType() == varString ? Variant(Variant(text).AsString()) : Variant(text);
    }
    LowKeys[size_t(i)] = HighKeys[size_t(i)] = v;
  }
  for (int32_t i = 0; i < n; ++i) {
    TqrSqlKeySegment& s = relation_->GetSegment(i);
    if (!s.SecondOperator) continue;
    auto* e = dynamic_cast<TqrSqlSimpleExpression*>(s.SecondValue);
    if (!e) throw Exception("Internal error: a key value is not an expression");
    e->GetDataType(context);
    Variant v;
    e->GetValue(context, v);
    if (v.IsEmptyOrNull()) empty = true;
    // The names follow the order of the operators, not of the values: for a < 9 with the second
    // operator a > 3, HighKeys holds 3. ScanKeyRange sorts them by operator.
    HighKeys[size_t(i)] = v;
  }
  return !empty;
}

namespace {

// One side of a key range as the proxy takes it: the row range's own key
// values where they serve as they are, so that a seek copies none.
struct Bound {
  const std::vector<Variant>* Keys = nullptr;
  int32_t Count = 0;
  bool Inclusive = true;
};

bool IsLowerOp(uint8_t op) { return op == qrCmpGreater || op == qrCmpGreaterOrEqual; }

}  // namespace

// Works in a set order: compute the values, fit them to the key types, build both key sides, set
// verdicts, read the range, then undo verdicts and range. The early returns all come before this
// method sets a range or a verdict.
void TqrSqlRowRange::ScanKeyRange(TqrSqlContext* context, TqrSqlRowRangeList& list, bool reverse) {
  const int32_t n = relation_->GetSegmentCount();
  if (!ComputeKeyValues(context, n)) return;
  TqrSqlKeySegment& last = relation_->GetSegment(n - 1);

  // Fit every value to its key type.  Segments before the last, and an
  // equality on the last, must match exactly; the last segment's bounds are
  // taken by their meaning (lower or upper limit of the value), so a
  // descending segment is handled after this.
  bool exact = true;
  for (int32_t i = 0; i < n; ++i) {
    TqrSqlKeySegment& s = relation_->GetSegment(i);
    if (i == n - 1 && s.Operator != qrCmpEqual) break;
    if (s.NullRelation) continue;
    uint8_t op = qrCmpEqual;
    if (qrSqlFitKeyBound(uint8_t(s.Field->RealType()), op, LowKeys[size_t(i)], exact) == TqrSqlBoundFit::Empty)
      return;
    HighKeys[size_t(i)] = LowKeys[size_t(i)];
  }
  bool haveLower = false, haveUpper = false, lowerIncl = true, upperIncl = true;
  Variant lower, upper;
  int32_t partial = 0;
  const bool prefix = last.Operator == qrCmpPrefix;
  if (prefix) {
    partial = static_cast<int32_t>(LowKeys[size_t(n - 1)].AsWideString().size());
  } else if (last.Operator != qrCmpEqual) {
    auto take = [&](uint8_t op, Variant value) {
      if (op < qrCmpLessOrEqual || op > qrCmpGreaterOrEqual) throw Exception("Internal error: unexpected key operator");
      switch (qrSqlFitKeyBound(uint8_t(last.Field->RealType()), op, value, exact)) {
        case TqrSqlBoundFit::Empty: return false;
        // A side without a bound may let in keys the condition has not decided, so the rows must
        // still be tested.
        case TqrSqlBoundFit::Open: exact = false; return true;
        case TqrSqlBoundFit::Keep: break;
      }
      if (IsLowerOp(op)) {
        haveLower = true, lower = value, lowerIncl = op == qrCmpGreaterOrEqual;
      } else {
        haveUpper = true, upper = value, upperIncl = op == qrCmpLessOrEqual;
      }
      return true;
    };
    if (!take(last.Operator, LowKeys[size_t(n - 1)])) return;
    // With a second operator both calls apply, each landing on the side its own operator names: a
    // > 3 and a < 9 give lower 3 and upper 9.
    if (last.SecondOperator && !take(last.SecondOperator, HighKeys[size_t(n - 1)])) return;
  }

  // The verdict short cut: an equality range on keys that hold the values
  // exactly visits only rows that satisfy the relation's factor.
  TqrSqlCondFactor* factor = relation_->Factor;
  bool verdict = factor && factor->Predicate && !factor->Predicate->Is<TqrSqlCPIs>() && exact;
  for (int32_t i = 0; verdict && i < n; ++i) {
    const TqrSqlKeySegment& s = relation_->GetSegment(i);
    if (s.Operator != qrCmpEqual || s.TextKey || !qrSqlIsIntegerKeyType(s.Field->RealType())) verdict = false;
  }

  Bound low{&LowKeys}, high{&HighKeys};
  std::vector<Variant> lowerKeys, upperKeys;
  if (prefix) {
    // The leading n - 1 keys match in full and the prefix through partial: a = 1 with b starting
    // with "ab" gives count 1 and partial 2.
    high.Keys = &LowKeys;
    low.Count = high.Count = n - 1;
  } else if (last.Operator == qrCmpEqual) {
    // Both sides hold the same values (set above): one key serves both.
    high.Keys = &LowKeys;
    low.Count = high.Count = n;
  } else {
    // In value terms; a descending segment exchanges the key sides.
    lowerKeys = LowKeys, upperKeys = LowKeys;
    Bound vlow{&lowerKeys}, vhigh{&upperKeys};
    // A side without its own bound keeps the leading equalities alone. a = 1 AND b > 5 gives the
    // low key (1, 5), exclusive, and the high key (1), inclusive.
    vlow.Count = haveLower ? n : n - 1;
    vhigh.Count = haveUpper ? n : n - 1;
    if (haveLower) lowerKeys[size_t(n - 1)] = lower;
    if (haveUpper) upperKeys[size_t(n - 1)] = upper;
    vlow.Inclusive = !haveLower || lowerIncl;
    vhigh.Inclusive = !haveUpper || upperIncl;
    // With b descending, larger values come first, so the same condition has the low key (1) and
    // the high key (1, 5).
    if (last.Ascending) {
      low = vlow, high = vhigh;
    } else {
      low = vhigh, high = vlow;
    }
  }

  // Equalities on every segment of a unique key name one record at most:
  // the scan stops on it instead of stepping on to the range's end.  (A
  // unique index may hold several records whose key has a Null; no
  // equality range takes them.)
  bool single = relation_->UniqueIndex && !prefix && n == relation_->KeyFieldCount;
  for (int32_t i = 0; single && i < n; ++i) {
    const TqrSqlKeySegment& s = relation_->GetSegment(i);
    if (s.Operator != qrCmpEqual || s.NullRelation || LowKeys[size_t(i)].IsEmptyOrNull()) single = false;
  }
  struct Only {
    static bool Record(void* object, void* data) {
      TqrSqlRowRangeList::RecordStep(object, data);
      return false;
    }
  };

  // A count whose term the range decides needs the keys alone: every
  // factor of the term answers True for the range's keys.
  const bool keysOnly =
      !prefix && DecidesTerm(list, exact, last.Operator == qrCmpEqual || (haveLower && haveUpper));
  TqrSqlCondFactor* second = keysOnly ? last.SecondFactor : nullptr;
  // DecidesTerm has shown that each factor of the term holds for these keys, so the verdict also
  // applies to range operators here.
  if (keysOnly) verdict = true;
  const uint64_t before = list.RowsRead;
  // Set before reading, because RecordStep evaluates the term for each record found.
  if (verdict) qrSqlSetVerdictTrue(factor);
  if (second) qrSqlSetVerdictTrue(second);
  auto clearVerdicts = [&] {
    if (verdict) qrSqlClearVerdict(factor);
    if (second) qrSqlClearVerdict(second);
  };
  try {
    if (low.Count > 0 || high.Count > 0 || partial > 0)
      Table->SetRange(*low.Keys, *high.Keys, partial, low.Inclusive, high.Inclusive, high.Count, low.Count);
    Table->IterateRecords(&list, reverse, !keysOnly, single ? &Only::Record : &TqrSqlRowRangeList::RecordStep, &list);
    Table->ResetRange();
  } catch (...) {
    // The verdicts go first, as they must not survive the range they were made for. A second
    // failure in the clean-up is swallowed, so that the first one is what the caller sees.
    clearVerdicts();
    try {
      Table->ResetRange();
      SwitchToNaturalOrder(Table);
    } catch (...) {
    }
    throw;
  }
  clearVerdicts();
  // The difference counts this scan's records only, since RowsRead runs on across scans.
  if (keysOnly) list.KeysCounted += list.RowsRead - before;
}

// True when keys alone can answer a count. It needs one range with one integer segment, bounds at
// both ends and no factor beyond the relation's: a > 3 AND a < 9 qualifies, while a further b = 1
// needs the record.
bool TqrSqlRowRange::DecidesTerm(const TqrSqlRowRangeList& list, bool exact, bool bothEnds) const {
  if (!list.RowsOnlyCounted || list.OuterJoin || list.GetCount() != 1 || !list.Term || !exact || !bothEnds ||
      relation_->GetSegmentCount() != 1)
    return false;
  const TqrSqlKeySegment& s = relation_->GetSegment(0);
  if (s.NullRelation || s.TextKey || !s.ExactColumn || (s.SecondFactor && !s.SecondExactColumn) || !s.Field ||
      !qrSqlIsIntegerKeyType(s.Field->RealType()))
    return false;
  TqrSqlCondFactor* factor = relation_->Factor;
  if (!factor || !factor->Predicate || factor->Predicate->Is<TqrSqlCPIs>()) return false;
  for (TqrSqlCondFactor* f : list.Term->Factors.Items())
    if (f != factor && f != s.SecondFactor) return false;
  return true;
}

// Reads one equality range after another, so rows come in the order of the list and not of the
// key.
void TqrSqlRowRange::ScanIn(TqrSqlContext* context, TqrSqlRowRangeList& list, bool reverse) {
  TqrSqlKeySegment& s = relation_->GetSegment(0);
  if (relation_->GetSegmentCount() != 1) throw Exception("Internal error: an IN relation has more than one segment");
  auto* values = dynamic_cast<TqrSqlSimpleExpressionList*>(s.Value);
  // The keys of IN over a sub-query are the sub-query's rows, and
  // sub-queries do not run yet.
  if (!values)
    throw EqrSqlException(qrErrNotSupported, "IN over a sub-query cannot key a row range: sub-queries do not run yet");
  std::vector<Variant> seen;
  try {
    for (int32_t i = 0; i < values->GetCount(); ++i) {
      TqrSqlSimpleExpression* e = values->GetExpression(i);
      e->GetDataType(context);
      Variant v;
      e->GetValue(context, v);
      // A Null in the list equals no key, so it adds no rows; unlike in ComputeKeyValues, the
      // other values still count.
      if (v.IsEmptyOrNull()) continue;
      if (v.IsText() && qrSqlHoldsFixedText(context, e)) {
        // As "=" compares them: a literal's trailing blanks do not count.
        std::u16string text = v.AsWideString();
        while (!text.empty() && text.back() == u' ') text.pop_back();
        v = v.VarType() == varString ? Variant(Variant(text).AsString()) : Variant(text);
      }
      uint8_t op = qrCmpEqual;
      bool exact = true;
      // For an integer key, 2.5 is dropped here and 2.0 becomes 2 before it is compared with the
      // values already seen.
      if (qrSqlFitKeyBound(uint8_t(s.Field->RealType()), op, v, exact) == TqrSqlBoundFit::Empty) continue;
      // IN (1, 1) would otherwise deliver the same rows twice.
      if (std::any_of(seen.begin(), seen.end(), [&](const Variant& old) { return SameKeyValue(old, v); })) continue;
      seen.push_back(v);
      LowKeys.assign(1, v);
      HighKeys.assign(1, v);
      Table->SetRange(LowKeys, HighKeys, 0, true, true, 1, 1);
      Table->IterateRecords(&list, reverse, true, &TqrSqlRowRangeList::RecordStep, &list);
      // Stop ends the record iteration of one value only; without this test the next value would
      // start anew.
      if (list.Stop) break;
    }
    Table->ResetRange();
  } catch (...) {
    try {
      Table->ResetRange();
      SwitchToNaturalOrder(Table);
    } catch (...) {
    }
    throw;
  }
}

// Prefers the key relation, which needs a factor, a segment and an index that exists. Otherwise
// the side filters are tried as a key range, and failing that the table is read in storage order.
void TqrSqlRowRange::Scan(TqrSqlContext* context, TqrSqlRowRangeList& list, bool reverse) {
  if (relation_ && relation_->Factor && relation_->GetSegmentCount() > 0 && Table->IndexExists(relation_->IndexName)) {
    Table->SwitchToIndex(relation_->IndexName);
    if (relation_->GetSegment(0).Operator == qrCmpIn)
      ScanIn(context, list, reverse);
    else
      ScanKeyRange(context, list, reverse);
    return;
  }
  FiltersNotRanged = true;
  bool ranged = false;
  TqrSqlAppliedRange applied;
  if (!SideFilters.empty()) {
    ranged = ApplyFilterRange(context, Table, SideFilters, &applied);
    FiltersNotRanged = !ranged;
  }
  if (!ranged) SwitchToNaturalOrder(Table);
  // Scans nest, and an inner level calls this method while the outer one is still iterating. The
  // outer list is therefore saved and put back on both ways out.
  const std::vector<TqrSqlCondFactor*>* saved = list.sideFilters_;
  list.sideFilters_ = !ranged && !SideFilters.empty() ? &SideFilters : nullptr;
  try {
    if (!applied.Empty) Table->IterateRecords(&list, reverse, true, &TqrSqlRowRangeList::RecordStep, &list);
    if (ranged) Table->ResetRange();
  } catch (...) {
    list.sideFilters_ = saved;
    if (ranged) {
      try {
        Table->ResetRange();
      } catch (...) {
      }
    }
    throw;
  }
  list.sideFilters_ = saved;
}

namespace {

// The filters a key range is sought for, with the key test each answers.
struct RangeFilters {
  TqrSqlContext* context;
  TqrSqlTableProxy* table;
  std::vector<TqrSqlCondFactor*>& filters;

  // A filter whose key test raises once bound (its operands cannot be
  // compared) is taken out of the list; later tests only read.
  void DropRaising() {
    // Goes backwards so that erasing a filter does not shift those still to be visited. This is
    // also the one pass that binds; Test asks with bind false.
    for (size_t i = filters.size(); i-- > 0;) {
      TqrSqlKeyCondition k;
      try {
        (void)qrSqlGetKeyCondition(filters[i], context, table, true, k);
      } catch (const std::exception&) {
        filters.erase(filters.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  bool Test(size_t i, TqrSqlKeyCondition& k) const {
    try {
      return qrSqlGetKeyCondition(filters[i], context, table, false, k) && ComparesCodeUnits(filters[i], k);
    } catch (const std::exception&) {
      return false;
    }
  }
  static bool SingleValue(const TqrSqlKeyCondition& k) {
    return k.NullRelation || (k.Value && k.Value->Is<TqrSqlSimpleExpression>());
  }
  // Filter i is an equality of the segment's field with one value.
  bool EqualOn(size_t i, const TqrSqlIndexSegmentInfo& seg, TqrSqlKeyCondition& k) const {
    return Test(i, k) && k.Operator == qrCmpEqual && SingleValue(k) && k.Field->FieldIndex() == seg.FieldNumber &&
           SegmentServes(seg, k.Field, qrCmpEqual);
  }
  // The leading segments of the index the filters serve: equalities, then
  // one range operator on an ascending segment.
  int32_t ServedSegments(const TqrSqlIndexDetails& d) const {
    // For an index on a, b, c, the filters a = 1, b > 5 and c = 2 give 2: after a range on b, the
    // keys are no longer in order of c.
    int32_t count = 0;
    for (; count < static_cast<int32_t>(d.Segments.size()); ++count) {
      const TqrSqlIndexSegmentInfo& seg = d.Segments[size_t(count)];
      bool found = false;
      for (size_t i = filters.size(); i-- > 0;) {
        TqrSqlKeyCondition k;
        if (EqualOn(i, seg, k)) {
          found = true;
          break;
        }
      }
      if (!found) break;
    }
    if (count < static_cast<int32_t>(d.Segments.size()) && d.Segments[size_t(count)].Ascending) {
      const TqrSqlIndexSegmentInfo& seg = d.Segments[size_t(count)];
      for (size_t i = 0; i < filters.size(); ++i) {
        TqrSqlKeyCondition k;
        if (Test(i, k) && k.Operator >= qrCmpLessOrEqual && k.Operator <= qrCmpGreaterOrEqual && SingleValue(k) &&
            k.Field->FieldIndex() == seg.FieldNumber && SegmentServes(seg, k.Field, k.Operator)) {
          ++count;
          break;
        }
      }
    }
    return count;
  }
  // The index serving the most segments (the first of equals); 0 when
  // none serves one.
  int32_t ChooseIndex(std::string& bestIndex, TqrSqlIndexDetails& bestDetails) const {
    int32_t bestCount = 0;
    for (int32_t x = 0; x < table->GetIndexCount(); ++x) {
      const std::string name = table->GetIndexNameAt(x);
      TqrSqlIndexDetails d;
      // An index with a filter may lack some of the table's rows, and one without segments has no
      // key to bound.
      if (!table->GetIndexDetails(name, d) || d.HasFilter || d.Segments.empty()) continue;
      const int32_t count = ServedSegments(d);
      if (count > bestCount) {
        bestCount = count;
        bestIndex = name;
        bestDetails = d;
      }
    }
    return bestCount;
  }
};

// The key range on the chosen index's served segments.
struct FilterKeyRange {
  explicit FilterKeyRange(int32_t segments)
      : low(size_t(segments)), high(size_t(segments)), lowCount(segments), highCount(segments) {}
  std::vector<Variant> low, high;
  int32_t lowCount, highCount;
  bool lowIncl = true, highIncl = true, empty = false;
  // The segment a range operator serves; -1 when equalities serve all.
  int32_t rangeSegment = -1;
};

// A range operator's filter on the range segment.
struct RangeLimit {
  uint8_t Op;
  TqrSqlCondFactor* Factor;
  TqrSqlSimpleExpression* Value;
  TqrSqlFieldProxy* Field;
};

// The equalities' values into both bounds; the segment no equality serves
// becomes the range segment.
void ComputeEqualValues(const RangeFilters& f, const TqrSqlIndexDetails& details, int32_t segments, FilterKeyRange& r) {
  // ServedSegments counts equalities first and a range operator last, so at most the last segment
  // finds no equality and becomes the range segment.
  for (int32_t s = 0; s < segments; ++s) {
    const TqrSqlIndexSegmentInfo& seg = details.Segments[size_t(s)];
    bool found = false;
    for (size_t i = 0; i < f.filters.size() && !found; ++i) {
      TqrSqlKeyCondition k;
      if (!f.EqualOn(i, seg, k)) continue;
      found = true;
      Variant v = Variant::Null();
      if (!k.NullRelation) {
        auto* e = static_cast<TqrSqlSimpleExpression*>(k.Value);
        e->GetValue(f.context, v);
        // No row equals Null, so the range is empty; an IS NULL filter keeps the Null set above as
        // its key.
        if (v.IsEmptyOrNull()) r.empty = true;
        if (v.IsText() && static_cast<TqrSqlCPSimple*>(f.filters[i]->Predicate.get())->Prepared) {
          // A comparison that trims the value's trailing blanks matches
          // the key without them.
          auto* cp = static_cast<TqrSqlCPSimple*>(f.filters[i]->Predicate.get());
          // The value may stand on either side of the operator, and each side has its own trim
          // flag.
          const bool trims = cp->Left.get() == e ? cp->TrimLeft : cp->TrimRight;
          if (trims) {
            std::u16string t = v.AsWideString();
            while (!t.empty() && t.back() == u' ') t.pop_back();
            v = v.VarType() == varString ? Variant(Variant(t).AsString()) : Variant(t);
          }
        }
        uint8_t op = qrCmpEqual;
        bool exact = true;
        if (!r.empty && qrSqlFitKeyBound(uint8_t(k.Field->RealType()), op, v, exact) == TqrSqlBoundFit::Empty)
          r.empty = true;
      }
      r.low[size_t(s)] = r.high[size_t(s)] = v;
    }
    if (!found) r.rangeSegment = s;
  }
}

// Applies one limit to its bound of the range segment; false when it
// excludes every key.
bool ApplyRangeLimit(TqrSqlContext* context, const RangeLimit& l, FilterKeyRange& r) {
  Variant v;
  l.Value->GetValue(context, v);
  if (v.IsEmptyOrNull()) return false;
  uint8_t op = l.Op;
  bool exact = true;
  const bool lower = IsLowerOp(op);
  if (v.IsText()) {
    auto* cp = static_cast<TqrSqlCPSimple*>(l.Factor->Predicate.get());
    const bool trims = cp->Left.get() == l.Value ? cp->TrimLeft : cp->TrimRight;
    std::u16string t = v.AsWideString();
    if (trims)
      while (!t.empty() && t.back() == u' ') t.pop_back();
    // A text longer than the key holds is cut to fit, so its bound
    // must admit the cut text.
    if (t.size() > static_cast<size_t>(std::max(l.Field->GetUnits(), 0))) {
      // With room for 3 units, > "abcd" becomes >= "abc". Keeping > would skip the key "abc"
      // itself.
      t.resize(static_cast<size_t>(std::max(l.Field->GetUnits(), 0)));
      op = lower ? qrCmpGreaterOrEqual : qrCmpLessOrEqual;
    }
    v = v.VarType() == varString ? Variant(Variant(t).AsString()) : Variant(t);
  }
  const int32_t s = r.rangeSegment;
  switch (qrSqlFitKeyBound(uint8_t(l.Field->RealType()), op, v, exact)) {
    case TqrSqlBoundFit::Empty: return false;
    case TqrSqlBoundFit::Open:
      if (lower) {
        r.lowCount = s, r.lowIncl = true;
      } else {
        r.highCount = s, r.highIncl = true;
      }
      return true;
    case TqrSqlBoundFit::Keep: break;
  }
  if (lower) {
    r.low[size_t(s)] = v, r.lowCount = s + 1, r.lowIncl = op == qrCmpGreaterOrEqual;
  } else {
    r.high[size_t(s)] = v, r.highCount = s + 1, r.highIncl = op == qrCmpLessOrEqual;
  }
  return true;
}

// The range segment's bounds: every range filter sets its own bound in
// turn, the first of the other direction the opposite one.
void ComputeRangeLimits(const RangeFilters& f, const TqrSqlIndexDetails& details, FilterKeyRange& r) {
  const TqrSqlIndexSegmentInfo& seg = details.Segments[size_t(r.rangeSegment)];
  // Collected first, because each limit looks for a partner of the other direction among all of
  // them. b > 3 and b < 9 set low 3 and high 9.
  std::vector<RangeLimit> limits;
  for (size_t i = 0; i < f.filters.size(); ++i) {
    TqrSqlKeyCondition k;
    if (f.Test(i, k) && k.Operator >= qrCmpLessOrEqual && k.Operator <= qrCmpGreaterOrEqual && !k.NullRelation &&
        k.Value && k.Value->Is<TqrSqlSimpleExpression>() && k.Field->FieldIndex() == seg.FieldNumber &&
        SegmentServes(seg, k.Field, k.Operator))
      limits.push_back({k.Operator, f.filters[i], static_cast<TqrSqlSimpleExpression*>(k.Value), k.Field});
  }
  for (const RangeLimit& l : limits) {
    if (r.empty) break;
    if (!ApplyRangeLimit(f.context, l, r)) {
      r.empty = true;
      break;
    }
    const bool lower = IsLowerOp(l.Op);
    const RangeLimit* other = nullptr;
    for (const RangeLimit& o : limits)
      if (IsLowerOp(o.Op) != lower) {
        other = &o;
        break;
      }
    if (other) {
      if (!ApplyRangeLimit(f.context, *other, r)) r.empty = true;
    } else if (lower) {
      // No filter limits the other side, so it ends with the equalities: a = 1 AND b > 5 has a
      // high key of just (1).
      r.highCount = r.rangeSegment, r.highIncl = true;
    } else {
      r.lowCount = r.rangeSegment, r.lowIncl = true;
    }
  }
}

}  // namespace

bool TqrSqlRowRange::ApplyFilterRange(TqrSqlContext* context, TqrSqlTableProxy* table,
                                      std::vector<TqrSqlCondFactor*>& filters, TqrSqlAppliedRange* applied) {
  // True means the chosen index is current and its range set or cleared; false leaves index and
  // range untouched, though filters may have lost entries to DropRaising.
  RangeFilters f{context, table, filters};
  f.DropRaising();
  std::string bestIndex;
  TqrSqlIndexDetails bestDetails;
  const int32_t bestCount = f.ChooseIndex(bestIndex, bestDetails);
  if (bestCount < 1) return false;

  // Values before the index is switched: a value that cannot be computed
  // leaves the table unranged.
  FilterKeyRange r(bestCount);
  try {
    ComputeEqualValues(f, bestDetails, bestCount, r);
    // The last counted segment was counted by a range operator.
    if (r.rangeSegment >= 0) ComputeRangeLimits(f, bestDetails, r);
  } catch (const std::exception&) {
    return false;
  }

  table->SwitchToIndex(bestIndex);
  // applied, when given, receives just the keys in use on each side, and Empty, which tells the
  // caller that there is nothing to read.
  if (applied) {
    applied->IndexName = bestIndex;
    applied->Empty = r.empty;
    applied->Low.assign(r.low.begin(), r.low.begin() + r.lowCount);
    applied->High.assign(r.high.begin(), r.high.begin() + r.highCount);
    applied->LowCount = r.lowCount;
    applied->HighCount = r.highCount;
    applied->LowInclusive = r.lowIncl;
    applied->HighInclusive = r.highIncl;
  }
  // An empty range without a caller to tell leaves the whole index to read:
  // the filters still decide every row.
  if (!r.empty && (r.lowCount > 0 || r.highCount > 0))
    table->SetRange(r.low, r.high, 0, r.lowIncl, r.highIncl, r.highCount, r.lowCount);
  else
    table->ResetRange();
  return true;
}

// ---------------------------------------------------------------------------
// Range list

void TqrSqlRowRangeList::Add(TqrSqlRowRange* range) { ranges_.push_back(range); }

// The new range becomes level 0, the innermost, and every other range moves one level outwards.
void TqrSqlRowRangeList::InsertFirst(TqrSqlRowRange* range) { ranges_.insert(ranges_.begin(), range); }

// Hands the range back without deleting it; from here on it belongs to the caller.
TqrSqlRowRange* TqrSqlRowRangeList::Delete(int32_t index) {
  TqrSqlRowRange* r = GetRange(index);
  ranges_.erase(ranges_.begin() + index);
  return r;
}

void TqrSqlRowRangeList::Clear() {
  for (TqrSqlRowRange* r : ranges_) delete r;
  ranges_.clear();
}

// Each copy borrows its key relation from the other list's range, so those relations have to live
// longer than the copies.
void TqrSqlRowRangeList::CopyFrom(const TqrSqlRowRangeList& other) {
  Clear();
  for (TqrSqlRowRange* r : other.ranges_) {
    auto* copy = new TqrSqlRowRange(r->Table);
    copy->CopyFrom(*r);
    ranges_.push_back(copy);
  }
  OuterJoin = other.OuterJoin;
}

bool TqrSqlRowRangeList::UsesFactor(const TqrSqlCondFactor* factor) const {
  for (TqrSqlRowRange* r : ranges_)
    if (r->KeyRelation() && r->KeyRelation()->Factor == factor) return true;
  return false;
}

// A range whose key values read the table can only be scanned while that table is positioned, so
// the index found matters for the nesting order.
int32_t TqrSqlRowRangeList::FindDependentRange(TqrSqlContext* context, TqrSqlTableProxy* table) const {
  for (int32_t i = 0; i < GetCount(); ++i) {
    TqrSqlKeyRelation* k = ranges_[size_t(i)]->KeyRelation();
    for (int32_t s = 0; k && s < k->GetSegmentCount(); ++s) {
      TqrSqlKeySegment& seg = k->GetSegment(s);
      for (TqrSqlNode* v : {seg.Value, seg.SecondValue}) {
        auto* e = dynamic_cast<TqrSqlExprNode*>(v);
        if (e && e->ReferencesTable(context, table)) return i;
        if (auto* list = dynamic_cast<TqrSqlSimpleExpressionList*>(v))
          for (int32_t j = 0; j < list->GetCount(); ++j)
            if (list->GetExpression(j)->ReferencesTable(context, table)) return i;
      }
    }
  }
  return -1;
}

void TqrSqlRowRangeList::AssignRangeLevels(TqrSqlContext* context, TqrSqlCondTerm* term) const {
  for (TqrSqlCondFactor* f : term->Factors.Items()) {
    // GetCount() stands for a factor that reads none of the tables; being above every level, it is
    // tested at each outer one. Otherwise the first hit is the lowest level.
    f->RangeLevel = GetCount();
    for (int32_t i = 0; i < GetCount(); ++i)
      if (f->ReferencesTable(context, ranges_[size_t(i)]->Table)) {
        f->RangeLevel = i;
        break;
      }
  }
}

void TqrSqlRowRangeList::Execute(TqrSqlContext* context, TqrSqlCondTerm* term, bool reverse, void* userRow,
                                 TqrSqlRowCallback callback, void* callbackData) {
  Reverse = reverse;
  Term = term;
  KeysCounted = 0;
  RowCallback = callback;
  CallbackData = callbackData;
  UserRow = userRow;
  context_ = context;
  sideFilters_ = nullptr;
  if (ranges_.empty()) return;
  // The levels only tell which factors an outer level may test before the
  // inner ones are scanned; a single range has no inner level.
  if (GetCount() > 1) AssignRangeLevels(context, term);
  // The last range is the outermost; each of its records that passes starts a full scan of the
  // next lower level.
  CurrentLevel = GetCount() - 1;
  ScanLevel();
}

void TqrSqlRowRangeList::ScanLevel() {
  // Reset for each scan, so that level 0 reports matches for the current outer record alone.
  RowMatched = false;
  ranges_[size_t(CurrentLevel)]->Scan(context_, *this, Reverse);
  // No inner row matched the outer record: it is delivered once with the inner table set to Null,
  // as an outer join demands. Not after Stop, when the caller wants no more rows.
  if (OuterJoin && CurrentLevel == 0 && !RowMatched && !Stop) {
    ranges_[0]->Table->SetNullRecord();
    if (RowCallback) RowCallback(CallbackData, UserRow);
  }
}

bool TqrSqlRowRangeList::RecordStep(void* object, void*) {
  auto* me = static_cast<TqrSqlRowRangeList*>(object);
  TqrSqlContext* context = me->context_;
  if (!context) throw Exception("Internal error: a record step without an SQL context");
  if (me->sideFilters_)
    for (TqrSqlCondFactor* f : *me->sideFilters_)
      if (f->Evaluate(context) != qrSqlTrue) return true;
  if (++me->RowsRead % 1024 == 0) qrCheckTimeout();
  if (me->CurrentLevel > 0) {
    // An outer join cannot drop the outer record here, since a condition that fails must still
    // lead to the row with Nulls.
    if (me->OuterJoin || qrSqlEvaluateFromLevel(me->Term, me->CurrentLevel, context) == qrSqlTrue) {
      const std::vector<TqrSqlCondFactor*>* saved = me->sideFilters_;
      // The same function serves every level, so the level and side filters are restored on both
      // ways out, or the outer scan would go on as if it were the inner one.
      --me->CurrentLevel;
      try {
        me->ScanLevel();
      } catch (...) {
        ++me->CurrentLevel;
        me->sideFilters_ = saved;
        throw;
      }
      ++me->CurrentLevel;
      me->sideFilters_ = saved;
    }
    return !me->Stop;
  }
  // At level 0 all tables stand on a record, so the whole term can be evaluated; only True counts
  // as a match, not Unknown.
  if (me->Term->Evaluate(context) == qrSqlTrue) {
    me->RowMatched = true;
    if (!me->Stop && me->RowCallback && !me->RowCallback(me->CallbackData, me->UserRow)) me->Stop = true;
  }
  return !me->Stop;
}

// These are the types whose keys order as their values do, and bounds, index choice and verdicts
// rely on it. A type added here also needs its limits in KeyTypeRange, or it gets the 64-bit ones.
bool qrSqlIsIntegerKeyType(TqrFieldType t) {
  switch (t) {
    case TqrFieldType::qrtByte:
    case TqrFieldType::qrtWord16:
    case TqrFieldType::qrtWord32:
    case TqrFieldType::qrtInt8:
    case TqrFieldType::qrtInt16:
    case TqrFieldType::qrtInt32:
    case TqrFieldType::qrtInt64:
    case TqrFieldType::qrtAutoInc: return true;
    default: return false;
  }
}

}  // namespace qr
