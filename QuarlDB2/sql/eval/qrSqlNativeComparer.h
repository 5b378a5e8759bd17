// Native comparers: "column = column" and "column <> column" decided on the
// two fields' stored bytes instead of through values.  One is made only
// where the stored comparison gives the general path's answer: integer and
// Boolean fields, and text fields that have no locale and no fixed length
// on either side (where neither collation nor trimming plays a part).
//
// Constant comparers: "column op constant" for a numeric or date column and
// a numeric or date constant, the column's value read from its stored bytes
// as a number and compared by the general path's rules (exact integers, the
// double order with NaN lowest, the tolerance of "=" on floating values and
// on dates), so the answer is the general path's.
#pragma once

#include "foundation/qrsdTypes.h"
#include "foundation/variant.h"
#include <cstdint>
#include <memory>

namespace qr {

class TqrSqlContext;
class TqrSqlFieldProxy;
class TqrSqlFieldRef;
class TqrSqlSimpleExpression;

class TqrSqlNativeComparer {
 public:
  TqrSqlNativeComparer(TqrSqlFieldProxy* left, TqrSqlFieldProxy* right, TqrFieldType type)
      : LeftField(left), RightField(right), type_(type) {}
  // 0 when either field is Null, 1 unequal, 2 equal.
  uint8_t CompareEqual() const;

  TqrSqlFieldProxy* LeftField;
  TqrSqlFieldProxy* RightField;

 private:
  TqrFieldType type_;
};

// A comparer for the two fields, or null where none gives the general
// path's answer (other types, differing types, a locale, a fixed length, a
// meta-table).
std::unique_ptr<TqrSqlNativeComparer> qrSqlCreateNativeComparer(TqrSqlFieldProxy* left, TqrSqlFieldProxy* right);

// The field types whose stored bytes read as a number the way the field's
// value would (see qrFieldToVariant): integers, floats and dates.
bool qrSqlIsNumberFieldType(TqrFieldType t);

class TqrSqlConstantComparer {
 public:
  // A number as the general path sees it: an exact integer, a Double, or a
  // date (days as a Double).
  struct Number {
    enum Kind : uint8_t { Integer, Floating, Date };
    Kind kind = Integer;
    int64_t integer = 0;
    double real = 0;
  };

  // Null where the constant is no number or date, or op is not one of the
  // six comparison operators.  The column is read through its reference at
  // every test, so a reference pointed at another field (a group's holder)
  // is followed.
  static std::unique_ptr<TqrSqlConstantComparer> Create(TqrSqlFieldRef* column, uint8_t op, const Variant& constant);
  // The same for two operands: `column` a plain column (no sign, no
  // arguments) and `constant` a literal other than NULL and intervals; null
  // for other operands.
  static std::unique_ptr<TqrSqlConstantComparer> ForOperands(TqrSqlContext* context, TqrSqlSimpleExpression* column,
                                                             uint8_t op, TqrSqlSimpleExpression* constant);

  // The truth of "column op constant" in the current record: false (and
  // truth untouched) where the column is not bound to a stored field of a
  // numeric or date type, which leaves the test to the general path.
  bool Decide(uint8_t& truth);

  // The general path's order and "=" of two numbers.
  static int Compare(const Number& l, const Number& r);
  static bool LooseEqual(const Number& l, const Number& r);
  // The constant's number; false for a value that is none.
  static bool FromValue(const Variant& value, Number& out);

 private:
  TqrSqlConstantComparer(TqrSqlFieldRef* column, uint8_t op, const Number& constant)
      : column_(column), op_(op), constant_(constant) {}
  // Whether the field's stored value reads as a Number (cached per field).
  bool Readable(TqrSqlFieldProxy* field);

  TqrSqlFieldRef* column_;
  uint8_t op_;
  Number constant_;
  TqrSqlFieldProxy* field_ = nullptr;
  bool readable_ = false;
};

}  // namespace qr
