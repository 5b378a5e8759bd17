// Variant arithmetic and order: the operators the SQL engine, filters and
// key ranges apply to qr::Variant values.
//
// Kinds of result: integers (and Boolean, read as its integer) compute in
// 64 bits and give Int64; an integer with a floating value gives Double;
// Currency with an integer or Currency gives Currency, with a floating value
// Double; a Date with a number gives a Date, and Date - Date gives Double
// days; a text with a number is read as Double first; two texts concatenate
// under "+" (a wide text when either is wide).  Decimals (FMTBcd) take part
// as Double.  Null (or Empty for an operand that is otherwise absent) in any
// operand gives Null.
//
// Invariants:
//  1. No operation wraps: a 64-bit or Currency result out of range raises
//     EIntOverflow "Integer overflow" (sums, products, INT64_MIN / -1,
//     negation of INT64_MIN).
//  2. Integer division truncates toward zero; dividing by an integer zero
//     raises EDivByZero, by a floating zero EZeroDivide.
//  3. The order is total: Null first, then Empty, then values; NaN equals
//     NaN and sorts below every number; -0 equals +0.
#pragma once

#include "foundation/locale_services.h"
#include "foundation/platform_exceptions.h"
#include "foundation/variant.h"

namespace qr {

QR_DECLARE_EXCEPTION(EDivByZero, Exception);
QR_DECLARE_EXCEPTION(EZeroDivide, Exception);

Variant VariantAdd(const Variant& a, const Variant& b);
Variant VariantSubtract(const Variant& a, const Variant& b);
Variant VariantMultiply(const Variant& a, const Variant& b);
Variant VariantDivide(const Variant& a, const Variant& b);
Variant VariantNegate(const Variant& a);

// -1, 0 or 1.  Numbers (integers, floating, Currency, Date, decimals,
// Boolean) compare by value across kinds; texts by UTF-16 code units (8-bit
// text read through code page 1252) unless lcid is non-zero, then through
// that locale's collator; byte arrays bytewise, a shorter prefix first.  A
// text against a number is read as a number (EVariantTypeCastError when it
// is none); a byte array against anything else raises the same error.
int VariantCompare(const Variant& a, const Variant& b, LCID lcid = 0);
bool VariantEquals(const Variant& a, const Variant& b, LCID lcid = 0);
// The number orders VariantCompare applies: two doubles (NaN lowest, NaN
// equal to NaN, -0 equal to +0), and an exact integer against a double.
int VariantCompareDoubles(double x, double y);
int VariantCompareIntDouble(__int128 x, double y);

}  // namespace qr
