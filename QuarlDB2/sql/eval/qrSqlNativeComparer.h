// Native comparers: "column = column" and "column <> column" decided on the
// two fields' stored bytes instead of through values.  One is made only
// where the stored comparison gives the general path's answer: integer and
// Boolean fields, and text fields that have no locale and no fixed length
// on either side (where neither collation nor trimming plays a part).
#pragma once

#include "foundation/qrsdTypes.h"
#include <cstdint>
#include <memory>

namespace qr {

class TqrSqlFieldProxy;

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

}  // namespace qr
