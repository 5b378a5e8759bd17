// Type rules of the expression nodes (see sql_type_rules.h).
#include "sql/tree/sql_type_rules.h"
#include <cstdint>
#include <initializer_list>

namespace qr {

namespace {

using T = TqrFieldType;

// The ordinal indexes both join tables and picks the bit in the type masks, so the order of the
// enumeration and the numbers in this file have to change together.
int TypeOrdinal(T t) { return static_cast<int>(t); }
// Guards every table lookup and shift below. A value cast from an unknown integer must be stopped
// here, before it is used as an index.
bool TypeValid(T t) { return qrIsValidFieldType(TypeOrdinal(t)); }

// Row: the type so far; column: the type that joins it.
constexpr uint8_t kJoinResult[qrFieldTypeCount][qrFieldTypeCount] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30},
    {1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30},
    {2, 2, 2, 4, 5, 9, 9, 9, 9, 9, 9, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 20, 22, 23, 24, 25, 26, 27, 28, 29, 30},
    {3, 3, 2, 4, 4, 5, 7, 7, 8, 9, 5, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30},
    {4, 4, 2, 4, 4, 5, 8, 8, 8, 9, 5, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30},
    {5, 5, 5, 5, 5, 5, 9, 9, 9, 9, 5, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30},
    {8, 8, 8, 8, 8, 9, 6, 7, 8, 9, 9, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30},
    {8, 8, 8, 8, 8, 9, 7, 7, 8, 9, 9, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30},
    {8, 8, 8, 8, 8, 9, 8, 8, 8, 9, 9, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30},
    {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 12, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30},
    {5, 5, 5, 5, 5, 5, 9, 9, 9, 9, 5, 12, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30},
    {11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 12, 29, 12},
    {12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 12, 29, 12},
    {13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 13, 29, 13},
    {14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30},
    {15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 12, 13, 14, 15, 17, 17, 15, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30},
    {16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 12, 13, 14, 17, 16, 17, 16, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30},
    {17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 12, 13, 14, 17, 17, 17, 17, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30},
    {18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 27, 28, 18, 30},
    {19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 20, 21, 22, 19, 19, 19, 19, 19, 19, 29, 19},
    {20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 29, 20},
    {21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21},
    {22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22},
    {23, 23, 23, 23, 23, 23, 23, 23, 23, 23, 23, 23, 23, 23, 23, 23, 23, 23, 23, 19, 20, 21, 22, 23, 24, 25, 23, 23, 23, 29, 23},
    {24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 20, 20, 21, 24, 24, 25, 24, 24, 24, 29, 24},
    {25, 25, 25, 25, 25, 25, 25, 25, 25, 25, 25, 25, 25, 25, 25, 25, 25, 25, 25, 25, 29, 29, 21, 22, 25, 25, 25, 25, 25, 29, 25},
    {5, 5, 5, 5, 5, 5, 9, 9, 9, 9, 9, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30},
    {27, 27, 27, 27, 27, 27, 27, 27, 27, 27, 27, 27, 27, 27, 27, 27, 27, 27, 27, 27, 27, 27, 27, 27, 27, 27, 27, 27, 27, 27, 27},
    {28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 12, 12, 13, 28, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30},
    {29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29},
    {30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 30, 29, 30},
};

// Bit masks of the type ordinals a row admits.
constexpr uint32_t TypeBits(std::initializer_list<int> ordinals) {
  // Each ordinal sets one bit, so {3, 5} gives 8 + 32 = 40, and a repeated ordinal changes
  // nothing. The 31 ordinals, 0 to 30, fit in 32 bits; an ordinal of 32 or more would need a wider
  // mask in every user of these constants.
  uint32_t m = 0;
  for (int o : ordinals) m |= uint32_t(1) << o;
  return m;
}
// Holds all the ordinals that qrSqlIsIntegerType lists, plus 11 to 14, 28 and 30. Keep it a
// superset: qrSqlPromoteTypes asks for a numeric type first, and only then does
// qrSqlPromoteNumeric look for integers.
constexpr uint32_t kNumericBits = TypeBits({3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 26, 28, 30});
constexpr uint32_t kStringBits = TypeBits({1, 2, 20, 23, 24, 25, 29});
// Indexed by the type so far; the mask holds the types that may join it. The relation is not
// symmetric: row 18 admits 17 and 18, but row 17 admits only 17. A new field type needs a row here
// as well as a row and a column in kJoinResult.
constexpr uint32_t kJoinAllowed[qrFieldTypeCount] = {
    TypeBits({0}),    kStringBits,  TypeBits({2}),    kNumericBits, kNumericBits, kNumericBits, kNumericBits,
    kNumericBits, kNumericBits, kNumericBits, kNumericBits, kNumericBits, kNumericBits, kNumericBits,
    kNumericBits, TypeBits({15}),   TypeBits({16}),   TypeBits({17}),   TypeBits({17, 18}), TypeBits({19, 21}), kStringBits,
    TypeBits({19, 21}), TypeBits({22}), kStringBits,  kStringBits,  kStringBits,  kNumericBits, TypeBits({27}),
    kNumericBits, kStringBits,  kNumericBits,
};

// The validity test must come first, because shifting by a negative count or by 32 or more is
// undefined. The shift binds tighter than the mask, so the expression reads as (bits >> ordinal) &
// 1.
bool InTypeSet(T t, uint32_t bits) { return TypeValid(t) && (bits >> TypeOrdinal(t) & 1) != 0; }

}  // namespace

bool qrSqlIsStringType(T t) { return InTypeSet(t, kStringBits); }
bool qrSqlIsTextOrBlobType(T t) { return InTypeSet(t, kStringBits | TypeBits({19, 21})); }
bool qrSqlIsIntegerType(T t) { return InTypeSet(t, TypeBits({3, 4, 5, 6, 7, 8, 9, 10, 26})); }
bool qrSqlIsNumericType(T t) { return InTypeSet(t, kNumericBits); }
bool qrSqlIsDateTimeType(T t) { return InTypeSet(t, TypeBits({15, 16, 17})); }

// Does not check that its arguments are numeric; qrSqlPromoteTypes does that before calling.
T qrSqlPromoteNumeric(T a, T b) {
  bool ia = qrSqlIsIntegerType(a), ib = qrSqlIsIntegerType(b);
  // Must precede the equality test, otherwise two equal integer types would keep their own type
  // instead of widening to qrtInt64.
  if (ia && ib) return T::qrtInt64;
  if (a == b) return a;
  if (ia) return b;
  if (ib) return a;
  // Reached only by two different types of which neither is an integer, such as qrtCurrency with
  // qrtBCD.
  return T::qrtExtended;
}

// The switch picks the rule by a, the tests inside it look at b. The order of the arguments can
// matter: qrtChar with qrtShortString gives qrtNullString, while qrtShortString with qrtChar gives
// qrtShortString.
T qrSqlPromoteString(T a, T b) {
  auto any = [b](std::initializer_list<T> set) {
    for (T t : set)
      if (t == b) return true;
    return false;
  };
  switch (a) {
    case T::qrtChar:
    case T::qrtNullString:
      // Even two qrtChar values give qrtNullString, so equal types do not always come back
      // unchanged.
      if (any({T::qrtChar, T::qrtShortString, T::qrtNullString})) return T::qrtNullString;
      if (any({T::qrtWideChar, T::qrtWideString})) return T::qrtWideString;
      if (b == T::qrtBlobMemo || b == T::qrtBlobWideMemo) return b;
      return a;
    case T::qrtWideChar:
    case T::qrtWideString:
      // A wide type on the left never narrows: a memo partner gives the wide memo, and any other
      // partner gives qrtWideString, also when both sides are qrtWideChar.
      return any({T::qrtBlobMemo, T::qrtBlobWideMemo}) ? T::qrtBlobWideMemo : T::qrtWideString;
    case T::qrtBlobWideMemo: return T::qrtBlobWideMemo;
    case T::qrtBlobMemo:
      if (any({T::qrtChar, T::qrtBlobMemo, T::qrtShortString, T::qrtNullString})) return T::qrtBlobMemo;
      if (b == T::qrtWideChar) return T::qrtWideString;
      if (any({T::qrtWideString, T::qrtBlobWideMemo})) return T::qrtBlobWideMemo;
      return a;
    case T::qrtShortString:
      if (any({T::qrtChar, T::qrtShortString})) return T::qrtShortString;
      if (any({T::qrtWideChar, T::qrtWideString})) return T::qrtWideString;
      if (any({T::qrtBlobMemo, T::qrtNullString, T::qrtBlobWideMemo})) return b;
      return a;
    default: return a;
  }
}

// A mixed pair, such as a number and a text, is not converted: the left type wins, so swapping the
// arguments changes the result.
T qrSqlPromoteTypes(T a, T b) {
  if (qrSqlIsNumericType(a) && qrSqlIsNumericType(b)) return qrSqlPromoteNumeric(a, b);
  if (qrSqlIsStringType(a) && qrSqlIsStringType(b)) return qrSqlPromoteString(a, b);
  return a;
}

// Both types are checked before sofar is used as an index. The answer depends on which type came
// first, so pass the accumulated type as sofar.
bool qrSqlCanJoinTypes(T sofar, T joining) {
  return TypeValid(sofar) && TypeValid(joining) && InTypeSet(joining, kJoinAllowed[TypeOrdinal(sofar)]);
}

// Does not consult kJoinAllowed: a pair that qrSqlCanJoinTypes refuses still gets a table entry,
// so ask that function first where the pair may be illegal.
T qrSqlJoinedType(T sofar, T joining) {
  if (!TypeValid(sofar) || !TypeValid(joining)) return sofar;
  // The order matters here too: 3 joined by 6 gives 7, but 6 joined by 3 gives 8. For a list of
  // values, feed each result back in as the next sofar.
  return T(kJoinResult[TypeOrdinal(sofar)][TypeOrdinal(joining)]);
}

}  // namespace qr
