// Type checks of expression nodes: whether a literal, column, function,
// condition or whole expression can stand where a value of a given type is
// expected, the sizes and decimals of literal factors, and the evaluation of
// function factors.
//
// Invariants:
//  1. A check raises the statement error "Type mismatch" (with a detail
//     where one is known) and changes nothing.
//  2. A type check never evaluates a row-dependent operand.
#include "foundation/qrsdTypes.h"
#include "foundation/variant.h"
#include "foundation/variant_ops.h"
#include "sql/tree/qrSqlCondExp.h"
#include "sql/tree/qrSqlContext.h"
#include "sql/tree/sql_literals.h"
#include "sql/tree/sql_type_rules.h"
#include <algorithm>
#include <string>

namespace qr {

namespace {

using FT = TqrFieldType;

// The check is strict by default: a null context, an unset option or any value other than "1" all
// give false.
bool NonStrictAssignment(TqrSqlContext* context) {
  std::string value;
  return context && context->GetOption("NONSTRICTASSIGNMENT", value) && value == "1";
}

bool IsBlobType(FT t) { return qrFieldCategory(t) == TqrFieldCategory::Blob; }

// Numbers a numeric literal may stand for: the integers but the record
// revision, the floats and the exact numbers.
bool IsLiteralNumberType(FT t) {
  // The record revision is left out although its category is integer, so a caller that accepts it
  // has to name it separately, as the float literal branch of CheckType does.
  const TqrFieldCategory c = qrFieldCategory(t);
  return (c == TqrFieldCategory::Integer && t != FT::qrtRecRev) || c == TqrFieldCategory::Float ||
         c == TqrFieldCategory::Decimal;
}

}  // namespace

void TqrSqlLiteral::CheckType(TqrSqlContext* context, FT type) {
  // Null and blob literals fit every target type, so they leave before any rule is tried.
  if (Is<TqrSqlNullLiteral>() || Is<TqrSqlBlobLiteral>()) return;
  bool ok = false;
  std::string where;
  if (Is<TqrSqlBooleanLiteral>()) {
    ok = type == FT::qrtBoolean;
  } else if (Is<TqrSqlIntegerLiteral>()) {
    // The Boolean case is raised here rather than through the common exit so that the message can
    // name the option that permits it. Past this point a Boolean target means the option is on,
    // which is why the next test accepts it without asking again.
    if (type == FT::qrtBoolean && !NonStrictAssignment(context))
      RaiseTypeMismatch(
          "(Boolean is not compatible with integer. Use NONSTRICTASSIGNMENT option for query if needed.)");
    ok = type == FT::qrtBoolean || IsLiteralNumberType(type) || qrIsStringFieldType(type);
  } else if (Is<TqrSqlFloatLiteral>()) {
    ok = IsLiteralNumberType(type) || type == FT::qrtRecRev;
  } else if (Is<TqrSqlStringLiteral>() || Is<TqrSqlUnicodeLiteral>()) {
    // Text literals also fit blob targets. They are the only kind that supplies its position as
    // the error detail; the other kinds reach the common exit with an empty one.
    ok = qrSqlIsStringType(type) || IsBlobType(type) || type == FT::qrtBlobGraphic;
    where = Is<TqrSqlStringLiteral>() ? static_cast<TqrSqlStringLiteral*>(this)->PositionText()
                                      : static_cast<TqrSqlUnicodeLiteral*>(this)->PositionText();
  } else if (Is<TqrSqlDateLiteral>() || Is<TqrSqlIntervalLiteral>()) {
    ok = type == FT::qrtDate || type == FT::qrtDateTime;
  } else if (Is<TqrSqlTimeLiteral>() || Is<TqrSqlTimestampLiteral>()) {
    ok = type == FT::qrtTime || type == FT::qrtDateTime;
  } else if (Is<TqrSqlGuidLiteral>()) {
    ok = type == FT::qrtGuid;
  } else {
    // Literal kinds not named above are accepted for any type, so a new kind passes unchecked
    // until it gets its own branch.
    ok = true;
  }
  if (!ok) RaiseTypeMismatch(where);
}

int32_t TqrSqlFacLit::GetDecimals(TqrSqlContext* context) {
  // A string literal is fixed text: its decimals are its length.
  if (Node->Is<TqrSqlStringLiteral>() || Node->Is<TqrSqlUnicodeLiteral>()) return GetUnits(context);
  return Node->GetDecimals(context);
}

// Text and blob literals are measured from their own content, so 'abc' has 3 units. The base
// version in TqrSqlFac would give 0 for string types. Other literals answer through their node.
int32_t TqrSqlFacLit::GetUnits(TqrSqlContext* context) {
  if (Node->Is<TqrSqlStringLiteral>()) return int32_t(static_cast<TqrSqlStringLiteral*>(Node.get())->GetText().size());
  if (Node->Is<TqrSqlUnicodeLiteral>())
    return int32_t(static_cast<TqrSqlUnicodeLiteral*>(Node.get())->GetText().size());
  if (Node->Is<TqrSqlBlobLiteral>()) return int32_t(static_cast<TqrSqlBlobLiteral*>(Node.get())->GetBytes().size());
  return Node->GetUnits(context);
}

void TqrSqlFacLit::CheckType(TqrSqlContext* context, FT type) { Node->CheckType(context, type); }

void TqrSqlFacColumn::CheckType(TqrSqlContext* context, FT type) {
  FT own = Node->GetDataType(context);
  // An identical type always fits, whatever its family. The chain below only decides between
  // different types, and a column type that no branch names then fits nothing but itself.
  if (own == type) return;
  auto numeric = [](FT t) { return IsLiteralNumberType(t); };
  bool ok = false;
  if (qrSqlIsStringType(own)) {
    ok = qrSqlIsStringType(type);
  } else if (numeric(own)) {
    ok = numeric(type);
  } else if (qrSqlIsDateTimeType(own)) {
    ok = qrSqlIsDateTimeType(type);
  } else if (own == FT::qrtBlob || own == FT::qrtBlobGraphic) {
    ok = type == FT::qrtChar || type == FT::qrtWideChar || qrIsStringFieldType(type) || type == FT::qrtBlob ||
         type == FT::qrtBlobGraphic;
  } else if (own == FT::qrtBoolean) {
    // With the option on, a Boolean column fits any target type, not just numbers; with it off,
    // only Boolean, which has already returned above.
    ok = NonStrictAssignment(context);
  }
  if (!ok) RaiseTypeMismatch(Node->GetPositionText());
}

void TqrSqlFacCond::CheckType(TqrSqlContext* context, FT type) { Node->CheckType(context, type); }

// Gives 0 both for a factor without an operand and for one of a string type, so callers can add or
// compare the result without a test of their own.
int32_t TqrSqlFac::GetDecimals(TqrSqlContext* context) {
  TqrSqlNode* node = Operand();
  return node && !qrSqlIsStringType(GetDataType(context)) ? node->GetDecimals(context) : 0;
}

int32_t TqrSqlFac::GetUnits(TqrSqlContext* context) {
  TqrSqlNode* node = Operand();
  return node && !qrSqlIsStringType(GetDataType(context)) ? node->GetUnits(context) : 0;
}

// Only a condition that is merely a wrapped expression has decimals to report; a real comparison
// or logical combination gives 0.
int32_t TqrSqlCondExp::GetDecimals(TqrSqlContext* context) {
  TqrSqlSimpleExpression* e = BareExpression();
  return e ? e->GetDecimals(context) : 0;
}

int32_t TqrSqlCondExp::GetUnits(TqrSqlContext* context) {
  TqrSqlSimpleExpression* e = BareExpression();
  return e ? e->GetUnits(context) : 0;
}

void TqrSqlCP::CheckType(TqrSqlContext*, FT type) {
  if (type != FT::qrtBoolean) RaiseTypeMismatch("");
}

// A bare expression is judged by its own factors. Anything else yields a truth value and so fits
// only Boolean.
void TqrSqlCondExp::CheckType(TqrSqlContext* context, FT type) {
  if (TqrSqlSimpleExpression* e = BareExpression()) {
    e->CheckType(context, type);
    return;
  }
  if (type != FT::qrtBoolean) RaiseTypeMismatch("");
}

// Each factor is tested against the target on its own, not the type of the combined result. For an
// integer target, 1 + 'a' passes the 1 and raises at 'a'. The first factor that fails ends the
// check.
void TqrSqlSimpleExpression::CheckType(TqrSqlContext* context, FT type) {
  for (int32_t i = 0; i < Terms.Count(); ++i) {
    TqrSqlTerm* t = Terms.Get(i);
    for (int32_t j = 0; j < t->GetFactorCount(); ++j) t->GetFactor(j)->CheckType(context, type);
  }
}

namespace {

constexpr int32_t kExactDecimalsMax = 4;  // the exact types hold a currency
constexpr int32_t kExactDigitsMax = 20;

bool IsExactType(FT t) { return t == FT::qrtBCD || t == FT::qrtFmtBCD; }

}  // namespace

// In an exact product the decimals add up, limited to 4: factors with 2 and 3 decimals give min(5,
// 4) = 4, and with 1 and 2 they give 3. A division sets 4 at once, whatever came before. Other
// result types take the largest count among the factors. At least one factor must exist, since the
// first is read without a test.
int32_t TqrSqlTerm::GetDecimals(TqrSqlContext* context) {
  TqrSqlFac* first = Factors.Get(0);
  if (Factors.Count() == 1) return first->GetDecimals(context);
  int32_t d = first->GetDecimals(context);
  if (IsExactType(GetDataType(context))) {
    for (int32_t i = 1; i < Factors.Count(); ++i) {
      TqrSqlFac* f = Factors.Get(i);
      d = f->Operator == TqrSqlFac::Divide ? kExactDecimalsMax
                                           : std::min(d + f->GetDecimals(context), kExactDecimalsMax);
    }
    return std::min(d, kExactDecimalsMax);
  }
  for (int32_t i = 1; i < Factors.Count(); ++i) d = std::max(d, Factors.Get(i)->GetDecimals(context));
  return d;
}

int32_t TqrSqlTerm::GetUnits(TqrSqlContext* context) {
  TqrSqlFac* first = Factors.Get(0);
  if (Factors.Count() == 1 || !IsExactType(GetDataType(context))) return first->GetUnits(context);
  int32_t s = 0;
  for (int32_t i = 0; i < Factors.Count(); ++i) {
    TqrSqlFac* f = Factors.Get(i);
    // A factor that is not exact has no digit count of its own to offer, so it counts as the full
    // 20.
    s = std::max(s, IsExactType(f->GetDataType(context)) ? f->GetUnits(context) : kExactDigitsMax);
  }
  // Digits and decimals share the 20 places. An exact factor with 10 units and 2 decimals times an
  // integer with no decimals gives s = 20 and 2 decimals, hence min(20, 18) = 18.
  return std::min(s, kExactDigitsMax - GetDecimals(context));
}

int32_t TqrSqlSimpleExpression::GetDecimals(TqrSqlContext* context) {
  // A lone factor answers before the string test below, so a single text literal keeps its length
  // as decimals while joined text gets 0.
  if (TqrSqlFac* f = SingleFactor()) return f->GetDecimals(context);
  if (Terms.Count() == 1) return Terms.Get(0)->GetDecimals(context);
  // Joined text is variable text, whatever its parts were.
  if (qrSqlIsStringType(GetDataType(context))) return 0;
  int32_t d = 0;
  for (int32_t i = 0; i < Terms.Count(); ++i) d = std::max(d, Terms.Get(i)->GetDecimals(context));
  return d;
}

int32_t TqrSqlSimpleExpression::GetUnits(TqrSqlContext* context) {
  TqrSqlFac* f = SingleFactor();
  if (f) return f->GetUnits(context);
  if (Terms.Count() == 1) return Terms.Get(0)->GetUnits(context);
  int32_t sum = 0;
  for (int32_t i = 0; i < Terms.Count(); ++i) {
    TqrSqlTerm* t = Terms.Get(i);
    // The units of the terms add up, so 'abc' joined with 'de' gives 3 + 2 = 5. A term of several
    // factors adds nothing to the sum.
    if (t->GetFactorCount() == 1) sum += t->GetFactor(0)->GetUnits(context);
  }
  return sum;
}

// Stops at the first null found, so later factors are not evaluated. Literals answer through
// IsNull; every other factor is evaluated in the given context, and an empty value counts as null
// too.
bool TqrSqlSimpleExpression::HasNullFactor(TqrSqlContext* context) {
  for (int32_t i = 0; i < Terms.Count(); ++i) {
    TqrSqlTerm* t = Terms.Get(i);
    for (int32_t j = 0; j < t->GetFactorCount(); ++j) {
      TqrSqlFac* f = t->GetFactor(j);
      if (f->Is<TqrSqlFacLit>()) {
        if (static_cast<TqrSqlFacLit*>(f)->IsNull(context)) return true;
        continue;
      }
      Variant v;
      f->GetValue(context, v);
      if (v.IsEmptyOrNull()) return true;
    }
  }
  return false;
}

// Independence of the row is not enough: a parameter can have another value at the next execution,
// so a result that contains one must not be kept. The walk can only clear the flag, so one such
// node anywhere visited decides the answer. A null node is not foldable.
bool qrSqlIsFoldable(TqrSqlExprNode* node) {
  if (!node || !node->IsRowIndependentWithoutContext()) return false;
  bool foldable = true;
  node->Iterate(
      [](void* user, TqrSqlNode* n, void*) {
        if (n->Is<TqrSqlFacParm>() || n->Is<TqrSqlIntervalLiteral>()) *static_cast<bool*>(user) = false;
      },
      &foldable, nullptr, false);
  return foldable;
}

// ---------------------------------------------------------------------------
// Function factors

void TqrSqlSimpleFunc::ComputeValue(TqrSqlContext*, Variant&) { RaiseNotImplemented(ClassName()); }
// A function without a type rule of its own raises here, and since GetValue settles an unknown
// type first, that happens before ComputeValue is reached.
FT TqrSqlSimpleFunc::ResolveType(TqrSqlContext*) { RaiseNotImplemented(ClassName()); }

void TqrSqlSimpleFunc::GetValue(TqrSqlContext* context, Variant& value) {
  if (ConstantKnown) {
    value = ConstantValue;
    return;
  }
  // The type is settled first, so ComputeValue can rely on ResultType.
  if (!TypeKnown) GetDataType(context);
  ComputeValue(context, value);
  // The tree is walked once, after the first successful computation. If ComputeValue raises,
  // nothing is recorded and the next call starts afresh.
  if (!ConstantChecked) {
    ConstantChecked = true;
    ConstantFlag = qrSqlIsFoldable(this);
  }
  if (ConstantFlag) {
    ConstantValue = value;
    ConstantKnown = true;
  }
}

// The type is resolved on the first call and kept, so later calls with another context get the
// same answer. If ResolveType raises, TypeKnown stays false and the next call tries again.
FT TqrSqlSimpleFunc::GetDataType(TqrSqlContext* context) {
  if (!TypeKnown) {
    ResultType = ResolveType(context);
    TypeKnown = true;
  }
  return ResultType;
}

void TqrSqlFacFunc::CheckConstant(TqrSqlContext* context) {
  // Both flags are set before the value is computed, because GetValue asks IsConstant again and
  // must then take the evaluating path. If that evaluation raises, the factor stays marked as
  // checked and not constant.
  ConstantChecked = true;
  ConstantFlag = false;
  if (!qrSqlIsFoldable(Node.get())) return;
  Variant v;
  GetValue(context, v);
  ConstantValue = std::move(v);
  ConstantFlag = true;
}

void TqrSqlFacFunc::GetValue(TqrSqlContext* context, Variant& value) {
  // The stored constant came from this same method and already carries the sign, so it is returned
  // without negating it again.
  if (IsConstant(context)) {
    value = ConstantValue;
    return;
  }
  Node->GetValue(context, value);
  if (Negated) value = VariantNegate(value);
}

FT TqrSqlFacFunc::GetDataType(TqrSqlContext* context) {
  if (!TypeKnown) {
    FT t = Node->GetDataType(context);
    // Negation computes in 64 bits.
    DataType = Negated && qrSqlIsIntegerType(t) ? FT::qrtInt64 : t;
    TypeKnown = true;
  }
  return DataType;
}

}  // namespace qr
