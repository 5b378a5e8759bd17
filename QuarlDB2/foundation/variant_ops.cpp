// Variant arithmetic and order; see variant_ops.h for the result kinds.
#include "foundation/variant_ops.h"
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace qr {

namespace {

// The classes that choose a rule for arithmetic and comparison. Several variant kinds share one
// class, so a new variant kind must be placed in `KindOf` before the operators treat it properly.
enum class OpKind { Null, Empty, Integer, Floating, Money, Date, Text, Bytes };

OpKind KindOf(const Variant& v) {
  TVarType t = v.VarType();
  // Arrays are tested before the switch because the combined code 0x2011 matches no case and would
  // end up as Floating.
  if (v.IsArray()) return OpKind::Bytes;
  switch (t) {
    case varNull: return OpKind::Null;
    case varEmpty: return OpKind::Empty;
    case varSingle:
    case varDouble:
    // Decimals are classed with the doubles, so they are computed and compared through `AsDouble`,
    // and digits beyond a double's precision do not take part.
    case varFMTBcd: return OpKind::Floating;
    case varCurrency: return OpKind::Money;
    case varDate: return OpKind::Date;
    case varOleStr:
    case varString: return OpKind::Text;
    default: return v.IsOrdinal() ? OpKind::Integer : OpKind::Floating;
  }
}

[[noreturn]] void RaiseIntOverflow() { throw EIntOverflow("Integer overflow"); }

// Integer results are computed in 128 bits and narrowed here, so an out-of-range result raises an
// error instead of wrapping.
Variant FromInt128(__int128 r) {
  if (r < INT64_MIN || r > INT64_MAX) RaiseIntOverflow();
  return Variant(int64_t(r));
}

Variant MoneyFrom(__int128 units) {
  if (units < INT64_MIN || units > INT64_MAX) RaiseIntOverflow();
  return Variant(Currency{int64_t(units)});
}

// The value of an integer kind (Boolean True is -1; UInt64 above INT64_MAX
// keeps its value).
__int128 IntValue(const Variant& v) {
  // `AsInt64` would raise an overflow for a UInt64 above INT64_MAX, so that kind is read through
  // its own getter.
  if (v.VarType() == varUInt64) return __int128(v.AsUInt64());
  return v.AsInt64();
}

// A text operand of an arithmetic operator is read as Double; Empty as 0.
Variant Numeric(const Variant& v, OpKind& kind) {
  if (kind == OpKind::Text) {
    kind = OpKind::Floating;
    return Variant(v.AsDouble());
  }
  if (kind == OpKind::Empty) {
    kind = OpKind::Integer;
    return Variant(int64_t(0));
  }
  if (kind == OpKind::Bytes) VarCastError(v.VarType(), varDouble);
  return v;
}

bool NullResult(OpKind a, OpKind b) { return a == OpKind::Null || b == OpKind::Null; }

enum class Arith { Add, Subtract, Multiply, Divide };

// Rounds a Currency product or quotient (in 1/10000 units, scaled by
// `scale`) to the nearest unit, ties away from zero as the platform does.
__int128 RoundScaled(__int128 value, __int128 scale) {
  __int128 q = value / scale, r = value % scale;
  // Comparing twice the remainder with the scale avoids fractions. With scale 10000, -15000 gives
  // quotient -1 and remainder -5000, so the result is -2. The direction comes from `value` because
  // the quotient may be 0 and carry no sign, as with -6000, which gives -1.
  if (2 * (r < 0 ? -r : r) >= scale) q += value < 0 ? -1 : 1;
  return q;
}

// The order of the tests decides the kind of the result: Null, then two texts, two Empties, Date,
// Floating, Money and finally Integer. Moving a branch changes result types; a Date plus a Double,
// for instance, stays a Date because Date is tested before Floating.
Variant Arithmetic(Arith op, const Variant& av, const Variant& bv) {
  OpKind ka = KindOf(av), kb = KindOf(bv);
  if (NullResult(ka, kb)) return Variant::Null();
  // Must run before `Numeric`, which would turn both texts into numbers. "1" + "2" gives "12",
  // while "3" - "1" goes on to the Double branch and gives 2.
  if (op == Arith::Add && ka == OpKind::Text && kb == OpKind::Text) {
    if (av.VarType() == varString && bv.VarType() == varString) return Variant(av.AsString() + bv.AsString());
    return Variant(av.AsWideString() + bv.AsWideString());
  }
  // Two Empties give Empty for every operator, division included, since this comes before the zero
  // checks. A single Empty counts as integer 0, so Empty + 5 gives Int64 5.
  if (ka == OpKind::Empty && kb == OpKind::Empty) return Variant();
  Variant a = Numeric(av, ka), b = Numeric(bv, kb);

  if (ka == OpKind::Date || kb == OpKind::Date) {
    double x = a.AsDouble(), y = b.AsDouble();
    switch (op) {
      case Arith::Add: return Variant::FromDateTime(x + y);
      case Arith::Subtract:
        // The difference of two dates is a number of days, so it is returned as a Double and not
        // as a Date.
        if (ka == OpKind::Date && kb == OpKind::Date) return Variant(x - y);
        return Variant::FromDateTime(x - y);
      case Arith::Multiply: return Variant(x * y);
      case Arith::Divide:
        if (y == 0) throw EZeroDivide("Floating point division by zero");
        return Variant(x / y);
    }
  }
  if (ka == OpKind::Floating || kb == OpKind::Floating) {
    double x = a.AsDouble(), y = b.AsDouble();
    switch (op) {
      case Arith::Add: return Variant(x + y);
      case Arith::Subtract: return Variant(x - y);
      case Arith::Multiply: return Variant(x * y);
      case Arith::Divide:
        if (y == 0) throw EZeroDivide("Floating point division by zero");
        return Variant(x / y);
    }
  }
  if (ka == OpKind::Money || kb == OpKind::Money) {
    // Units of 1/10000.  Products and quotients scale only the operand that
    // needs it, so no intermediate passes 128 bits.
    bool bothMoney = ka == OpKind::Money && kb == OpKind::Money;
    __int128 x = ka == OpKind::Money ? __int128(a.AsCurrency().Value) : IntValue(a);
    __int128 y = kb == OpKind::Money ? __int128(b.AsCurrency().Value) : IntValue(b);
    // Sums need both sides in the same unit, so a plain integer is scaled up: 1.5 + 2 becomes
    // 15000 + 20000 = 35000 units, or 3.5.
    __int128 sx = ka == OpKind::Money ? x : x * qrCurrencyScale;
    __int128 sy = kb == OpKind::Money ? y : y * qrCurrencyScale;
    switch (op) {
      case Arith::Add: return MoneyFrom(sx + sy);
      case Arith::Subtract: return MoneyFrom(sx - sy);
      case Arith::Multiply:
        // Multiplying two amounts applies the scale twice, so one factor is divided out: 1.5 * 2.0
        // is 15000 * 20000 / 10000 = 30000 units. With a plain integer the product is already in
        // units.
        return MoneyFrom(bothMoney ? RoundScaled(x * y, qrCurrencyScale) : x * y);
      case Arith::Divide:
        if (y == 0) throw EZeroDivide("Floating point division by zero");
        // The scale cancels out between two amounts, leaving a plain ratio, which is returned as a
        // Double.
        if (bothMoney) return Variant(double(x) / double(y));
        if (ka == OpKind::Money) return MoneyFrom(RoundScaled(x, y));
        return MoneyFrom(RoundScaled(x * qrCurrencyScale * qrCurrencyScale, y));
    }
  }
  __int128 x = IntValue(a), y = IntValue(b);
  switch (op) {
    case Arith::Add: return FromInt128(x + y);
    case Arith::Subtract: return FromInt128(x - y);
    case Arith::Multiply: {
      // |x|, |y| < 2^64: the product fits 128 bits.
      return FromInt128(x * y);
    }
    case Arith::Divide:
      if (y == 0) throw EDivByZero("Division by zero");
      return FromInt128(x / y);  // truncates toward zero; INT64_MIN / -1 is out of range
  }
  return Variant::Null();
}

template <class T>
int VariantSign(T v) {
  return v < 0 ? -1 : v > 0 ? 1 : 0;
}

}  // namespace

// -1, 0, 1 for doubles with NaN lowest and -0 == +0.
int VariantCompareDoubles(double x, double y) {
  // NaN needs its own test because both `<` and `>` are false for it, and the last line would then
  // report it equal to every number.
  bool nx = std::isnan(x), ny = std::isnan(y);
  if (nx || ny) return nx && ny ? 0 : nx ? -1 : 1;
  return x < y ? -1 : x > y ? 1 : 0;
}

// An exact integer against a double.
int VariantCompareIntDouble(__int128 x, double y) {
  if (std::isnan(y)) return 1;
  if (y >= 0x1p64) return -1;
  if (y < -0x1p64) return 1;
  double t = std::trunc(y);
  __int128 ti = __int128(t);
  if (x != ti) return x < ti ? -1 : 1;
  // The whole parts are equal here, so the fraction decides. For 3 against 3.5 it is 0.5 and the
  // result is -1; for -3 against -3.5 it is -0.5 and the result is 1.
  double frac = y - t;
  return frac > 0 ? -1 : frac < 0 ? 1 : 0;
}

Variant VariantAdd(const Variant& a, const Variant& b) { return Arithmetic(Arith::Add, a, b); }
Variant VariantSubtract(const Variant& a, const Variant& b) { return Arithmetic(Arith::Subtract, a, b); }
Variant VariantMultiply(const Variant& a, const Variant& b) { return Arithmetic(Arith::Multiply, a, b); }
Variant VariantDivide(const Variant& a, const Variant& b) { return Arithmetic(Arith::Divide, a, b); }

Variant VariantNegate(const Variant& av) {
  OpKind k = KindOf(av);
  if (k == OpKind::Null || k == OpKind::Empty) return av;
  Variant a = Numeric(av, k);
  switch (k) {
    // Negating in 128 bits lets INT64_MIN be caught as an overflow, while a UInt64 of 2^63
    // correctly becomes INT64_MIN.
    case OpKind::Integer: return FromInt128(-IntValue(a));
    case OpKind::Money: return MoneyFrom(-__int128(a.AsCurrency().Value));
    case OpKind::Date: return Variant::FromDateTime(-a.AsDouble());
    default: return Variant(-a.AsDouble());
  }
}

int VariantCompare(const Variant& av, const Variant& bv, LCID lcid) {
  OpKind ka = KindOf(av), kb = KindOf(bv);
  auto rank = [](OpKind k) { return k == OpKind::Null ? 0 : k == OpKind::Empty ? 1 : 2; };
  // Settles every pair that contains Null or Empty. Empty sorts below the number 0 here, although
  // arithmetic reads it as 0.
  if (rank(ka) < 2 || rank(kb) < 2) return VariantSign(rank(ka) - rank(kb));
  if (ka == OpKind::Bytes || kb == OpKind::Bytes) {
    if (ka != kb) VarCastError(ka == OpKind::Bytes ? bv.VarType() : av.VarType(), varArray | 0x11);
    const auto& x = av.Bytes();
    const auto& y = bv.Bytes();
    size_t n = std::min(x.size(), y.size());
    // An empty vector may have a null data pointer, which `memcmp` must not be given even for
    // length 0.
    int c = n ? std::memcmp(x.data(), y.data(), n) : 0;
    if (c != 0) return VariantSign(c);
    return VariantSign(int64_t(x.size()) - int64_t(y.size()));
  }
  if (ka == OpKind::Text && kb == OpKind::Text) {
    if (lcid != 0) {
      // The collator returns 1, 2 or 3 for less, equal or greater, so subtracting 2 gives -1, 0 or
      // 1.
      int r = qrCompareStringW(lcid, 0, av.AsWideString(), bv.AsWideString());
      // An unknown locale (0) falls back to code units below.
      if (r != 0) return r - 2;
    }
    std::u16string x = av.AsWideString(), y = bv.AsWideString();
    // Two texts are compared as text even when both look like numbers, so "10" sorts before "9".
    return VariantSign(x.compare(y));
  }
  Variant a = Numeric(av, ka), b = Numeric(bv, kb);
  bool exactA = ka == OpKind::Integer || ka == OpKind::Money;
  bool exactB = kb == OpKind::Integer || kb == OpKind::Money;
  // Brings integers and amounts to units of 1/10000 so that they compare exactly: 2 against 2.0001
  // is 20000 against 20001. A scaled 64-bit integer stays far below the 128-bit limit.
  auto units = [](const Variant& v, OpKind k) {
    return k == OpKind::Money ? __int128(v.AsCurrency().Value) : IntValue(v) * qrCurrencyScale;
  };
  if (exactA && exactB) {
    if (ka == OpKind::Integer && kb == OpKind::Integer) return VariantSign(IntValue(a) - IntValue(b));
    return VariantSign(units(a, ka) - units(b, kb));
  }
  if (ka == OpKind::Integer && !exactB) return VariantCompareIntDouble(IntValue(a), b.AsDouble());
  // The helper takes the integer first, so the operands are swapped and the sign is turned back.
  if (kb == OpKind::Integer && !exactA) return -VariantCompareIntDouble(IntValue(b), a.AsDouble());
  return VariantCompareDoubles(a.AsDouble(), b.AsDouble());
}

bool VariantEquals(const Variant& a, const Variant& b, LCID lcid) { return VariantCompare(a, b, lcid) == 0; }

}  // namespace qr
