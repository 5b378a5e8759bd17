// Native comparers of two fields' stored bytes.
#include "foundation/datetime.h"
#include "foundation/little_endian.h"
#include "foundation/variant_ops.h"
#include "sql/eval/qrSqlNativeComparer.h"
#include "sql/proxy/qrsqlProxies.h"
#include "sql/tree/qrSqlCondExp.h"
#include <cmath>
#include <cstring>

namespace qr {

namespace {

bool IsNativeText(TqrFieldType t) {
  return t == TqrFieldType::qrtChar || t == TqrFieldType::qrtWideChar || qrIsStringFieldType(t);
}

// The stored text's bytes up to its terminator (or the field's length).
size_t StoredTextLength(TqrFieldType t, const uint8_t* p, int32_t length) {
  // A field length of zero or less counts as no bytes, which keeps the unsigned arithmetic below
  // from wrapping.
  const size_t n = length > 0 ? static_cast<size_t>(length) : 0;
  switch (t) {
    // The first byte holds the character count and is part of the compared bytes. The count is
    // capped by the field: with a length of 11 and a first byte of 200 the result is 1 + 10 = 11,
    // so nothing past the field is read.
    case TqrFieldType::qrtShortString: return n == 0 ? 0 : 1 + std::min<size_t>(p[0], n - 1);
    case TqrFieldType::qrtNullString: {
      size_t k = 0;
      while (k < n && p[k] != 0) ++k;
      return k;
    }
    case TqrFieldType::qrtWideString: {
      // Moves two bytes at a time, as the terminator is a whole zero character; a single zero byte
      // is normal inside UTF-16 text. The test k + 1 < n keeps the second byte within the field.
      size_t k = 0;
      while (k + 1 < n && (p[k] != 0 || p[k + 1] != 0)) k += 2;
      return k;
    }
    default: return n;
  }
}

}  // namespace

// Answers with three values: 0 when either side is Null, 1 when the values differ and 2 when they
// are equal.
uint8_t TqrSqlNativeComparer::CompareEqual() const {
  if (LeftField->IsNull() || RightField->IsNull()) return 0;
  const uint8_t* a = LeftField->GetDataAddress();
  const uint8_t* b = RightField->GetDataAddress();
  // Any nonzero byte means true, so 1 and 255 are equal although their bytes differ. This has to
  // be tested before the byte comparison.
  if (type_ == TqrFieldType::qrtBoolean) return (a[0] != 0) == (b[0] != 0) ? 2 : 1;
  if (IsNativeText(type_)) {
    const size_t la = StoredTextLength(type_, a, LeftField->GetLength());
    const size_t lb = StoredTextLength(type_, b, RightField->GetLength());
    // What lies behind a terminator is left over and must not count, so both lengths are measured
    // first and memcmp runs over the text alone when they agree.
    return la == lb && std::memcmp(a, b, la) == 0 ? 2 : 1;
  }
  const int32_t n = LeftField->GetLength();
  // Uses the left length for both sides; qrSqlCreateNativeComparer has already refused boolean and
  // integer fields of unequal length.
  return std::memcmp(a, b, static_cast<size_t>(n > 0 ? n : 0)) == 0 ? 2 : 1;
}

// Gives a comparer just for fields where equal bytes and equal values mean the same. A null
// pointer is not an error but tells the caller that this pair cannot be compared by its bytes. The
// proxies are not owned by the result's creator here and are passed on as plain pointers.
std::unique_ptr<TqrSqlNativeComparer> qrSqlCreateNativeComparer(TqrSqlFieldProxy* left, TqrSqlFieldProxy* right) {
  if (!left || !right || left->RealType() != right->RealType()) return nullptr;
  if (left->OwnerTable()->MetaTable || right->OwnerTable()->MetaTable) return nullptr;
  if (left->IsCalculated() || right->IsCalculated()) return nullptr;
  const TqrFieldType t = left->RealType();
  switch (qrFieldCategory(t)) {
    case TqrFieldCategory::Boolean:
    case TqrFieldCategory::Integer:
      if (left->GetLength() != right->GetLength()) return nullptr;
      break;
    case TqrFieldCategory::Character:
    case TqrFieldCategory::String:
      // A locale collates and a fixed length trims: the bytes would not tell.
      if (left->GetLocale() || right->GetLocale() || left->GetDecimals() > 0 || right->GetDecimals() > 0 ||
          t == TqrFieldType::qrtChar || t == TqrFieldType::qrtWideChar)
        return nullptr;
      break;
    // Other categories are refused because their bytes need not decide equality: floating-point
    // 0.0 and -0.0, for instance, are equal but stored differently.
    default: return nullptr;
  }
  return std::make_unique<TqrSqlNativeComparer>(left, right, t);
}

namespace {

// One millisecond in days: "=" on two dates tolerates less than that.
constexpr double kDateEqualTolerance = 1.0 / 86400000.0;

using ConstantNumber = TqrSqlConstantComparer::Number;


// Expects a type that qrSqlIsNumberFieldType accepts and a field that is not Null. The integer
// cases set no kind and rely on a fresh Number being an integer.
ConstantNumber ReadNumber(TqrFieldType t, const uint8_t* p) {
  ConstantNumber n;
  switch (t) {
    case TqrFieldType::qrtByte: n.integer = p[0]; break;
    case TqrFieldType::qrtWord16: n.integer = qrLoadLE<uint16_t>(p); break;
    case TqrFieldType::qrtInt8: n.integer = static_cast<int8_t>(p[0]); break;
    case TqrFieldType::qrtInt16: n.integer = qrLoadLE<int16_t>(p); break;
    case TqrFieldType::qrtInt32: n.integer = qrLoadLE<int32_t>(p); break;
    case TqrFieldType::qrtInt64: n.integer = qrLoadLE<int64_t>(p); break;
    case TqrFieldType::qrtWord32: {
      // The value above the signed range is a Double.
      const uint32_t v = qrLoadLE<uint32_t>(p);
      // 3000000000, for example, is returned as Floating and so is compared with a Double constant
      // under the tolerance of LooseEqual, while smaller values stay integers.
      if (v < 0x80000000u) {
        n.integer = int32_t(v);
      } else {
        n.kind = ConstantNumber::Floating;
        n.real = double(v);
      }
      break;
    }
    case TqrFieldType::qrtSingle:
      n.kind = ConstantNumber::Floating;
      n.real = double(qrLoadLE<float>(p));
      break;
    case TqrFieldType::qrtDouble:
      n.kind = ConstantNumber::Floating;
      n.real = qrLoadLE<double>(p);
      break;
    default:  // qrtDate
      n.kind = ConstantNumber::Date;
      // Subtracting qrDateDelta moves the stored day number to the day count used by date-time
      // values, so it can be compared with a Date constant.
      n.real = double(qrLoadLE<int32_t>(p)) - qrDateDelta;
      break;
  }
  return n;
}

// "=" and "<>" go through LooseEqual and are exact opposites of each other, while the ordering
// operators use Compare, which applies none of LooseEqual's tolerances. The last case takes
// whatever is left, which relies on Create having checked the operator's range.
bool Holds(uint8_t op, const ConstantNumber& l, const ConstantNumber& r) {
  switch (op) {
    case qrCmpEqual: return TqrSqlConstantComparer::LooseEqual(l, r);
    case qrCmpNotEqual: return !TqrSqlConstantComparer::LooseEqual(l, r);
    case qrCmpLess: return TqrSqlConstantComparer::Compare(l, r) < 0;
    case qrCmpLessOrEqual: return TqrSqlConstantComparer::Compare(l, r) <= 0;
    case qrCmpGreater: return TqrSqlConstantComparer::Compare(l, r) > 0;
    default: return TqrSqlConstantComparer::Compare(l, r) >= 0;  // qrCmpGreaterOrEqual
  }
}

}  // namespace

bool TqrSqlConstantComparer::FromValue(const Variant& value, Number& out) {
  // Resetting first means a refused value does not leave an earlier number in out.
  out = Number();
  const TVarType t = value.VarType();
  if (value.IsArray()) return false;
  if (t == varDouble || t == varSingle) {
    out.kind = Number::Floating;
    out.real = value.AsDouble();
    return true;
  }
  if (t == varDate) {
    out.kind = Number::Date;
    out.real = value.AsDouble();
    return true;
  }
  // Booleans are refused before the ordinal test, so they are not compared as the numbers 0 and 1.
  if (t == varBoolean || !value.IsOrdinal()) return false;
  // A larger unsigned value would turn negative in the signed integer member and reverse
  // comparisons.
  if (t == varUInt64 && value.AsUInt64() > uint64_t(INT64_MAX)) return false;
  out.integer = value.AsInt64();
  return true;
}

int TqrSqlConstantComparer::Compare(const Number& l, const Number& r) {
  const bool li = l.kind == Number::Integer, ri = r.kind == Number::Integer;
  // Two integers are compared as such, because a Double cannot hold every 64-bit value:
  // 9007199254740993 would become 9007199254740992 and look equal to it.
  if (li && ri) return l.integer < r.integer ? -1 : l.integer > r.integer ? 1 : 0;
  if (li) return VariantCompareIntDouble(l.integer, r.real);
  // The helper takes the integer first, so the operands are swapped and the sign of the answer is
  // turned back.
  if (ri) return -VariantCompareIntDouble(r.integer, l.real);
  return VariantCompareDoubles(l.real, r.real);
}

bool TqrSqlConstantComparer::LooseEqual(const Number& l, const Number& r) {
  if (l.kind == Number::Floating && r.kind == Number::Floating) {
    // NaN needs its own answer, as any difference with it is NaN and fails the tolerance test.
    // Here two NaNs are equal and a NaN equals no other number.
    if (std::isnan(l.real) || std::isnan(r.real)) return std::isnan(l.real) && std::isnan(r.real);
    return std::fabs(l.real - r.real) < 1e-10;
  }
  if (l.kind == Number::Date && r.kind == Number::Date) return std::fabs(l.real - r.real) < kDateEqualTolerance;
  // Reached by integers and by mixed kinds, such as a Date against a Double, which get no
  // tolerance here.
  return Compare(l, r) == 0;
}

std::unique_ptr<TqrSqlConstantComparer> TqrSqlConstantComparer::Create(TqrSqlFieldRef* column, uint8_t op,
                                                                       const Variant& constant) {
  // The range test depends on qrCmpEqual being the lowest and qrCmpNotEqual the highest of the
  // comparison operators.
  if (!column || op < qrCmpEqual || op > qrCmpNotEqual) return nullptr;
  Number n;
  if (!FromValue(constant, n)) return nullptr;
  return std::unique_ptr<TqrSqlConstantComparer>(new TqrSqlConstantComparer(column, op, n));
}

std::unique_ptr<TqrSqlConstantComparer> TqrSqlConstantComparer::ForOperands(TqrSqlContext* context,
                                                                            TqrSqlSimpleExpression* column,
                                                                            uint8_t op,
                                                                            TqrSqlSimpleExpression* constant) {
  TqrSqlFac* c = column ? column->SingleFactor() : nullptr;
  // Accepts nothing but a bare column: a sign, a surrounding expression or arguments would make
  // the value differ from what the record stores.
  if (!c || c->Negated || !c->Is<TqrSqlFacColumn>()) return nullptr;
  TqrSqlFieldRef* ref = static_cast<TqrSqlFacColumn*>(c)->Node.get();
  if (!ref || ref->GetArgumentCount() != 0) return nullptr;
  TqrSqlFac* k = constant ? constant->SingleFactor() : nullptr;
  if (!k || !k->Is<TqrSqlFacLit>() || k->IsNullLiteral()) return nullptr;
  // An interval literal is an amount to shift a date by and its GetValue yields a text, so it is
  // no number to compare with.
  if (constant->GetDataType(context) == TqrFieldType::qrtInterval) return nullptr;
  Variant value;
  // The constant is evaluated once, here, and kept as a Number, so deciding a row does not
  // evaluate it again.
  constant->GetValue(context, value);
  return Create(ref, op, value);
}

bool TqrSqlConstantComparer::Readable(TqrSqlFieldProxy* field) {
  // The answer is remembered for the last field seen and worked out again when the column is bound
  // to another one, so the checks are not repeated for each row.
  if (field != field_) {
    field_ = field;
    readable_ = !field->OwnerTable()->MetaTable && !field->IsCalculated() && qrSqlIsNumberFieldType(field->FieldType());
  }
  return readable_;
}

// Returns whether it could decide, with the outcome in truth. On false, truth is left as it was
// and the caller has to evaluate the comparison in the general way.
bool TqrSqlConstantComparer::Decide(uint8_t& truth) {
  // Only a column bound to a field reads the record; variables, routine
  // calls and references not bound yet take the general path.
  TqrSqlFieldProxy* field = column_->Field;
  if (!field || column_->Binding != TqrSqlFieldRef::OuterColumn || column_->GetArgumentCount() != 0 ||
      !Readable(field))
    return false;
  // Has to come before the read: a Null makes the comparison unknown, whatever bytes the field
  // holds.
  if (field->IsNull()) {
    truth = qrSqlUnknown;
    return true;
  }
  truth = Holds(op_, ReadNumber(field->FieldType(), field->GetDataAddress()), constant_) ? qrSqlTrue : qrSqlFalse;
  return true;
}

// Keep in step with ReadNumber, whose default case reads any type it does not list as a date. A
// type added here alone would be accepted by Readable and then decoded as a day number.
bool qrSqlIsNumberFieldType(TqrFieldType t) {
  switch (t) {
    case TqrFieldType::qrtByte:
    case TqrFieldType::qrtWord16:
    case TqrFieldType::qrtInt8:
    case TqrFieldType::qrtInt16:
    case TqrFieldType::qrtInt32:
    case TqrFieldType::qrtInt64:
    case TqrFieldType::qrtWord32:
    case TqrFieldType::qrtSingle:
    case TqrFieldType::qrtDouble:
    case TqrFieldType::qrtDate: return true;
    default: return false;
  }
}

}  // namespace qr
