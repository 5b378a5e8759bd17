// The value of one SQL expression over a record of a given layout, outside
// any statement: the computed columns of a live result.  The expression is
// parsed once, wrapped as "SELECT * FROM x WHERE expression;", and each
// evaluation reads the record last given through the context's column
// hooks.
//
// Borrows: the fields descriptor, the cursor (may be null) and each record.
// Invariants:
//  1. A column reads as Null until a record was given, and where the record
//     holds none; a large object reads as Null when it is empty.
//  2. Without a cursor a large-object column is unknown: its value could not
//     be read.
#pragma once

#include "foundation/qrsdTypes.h"
#include "foundation/variant.h"
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qr {

class SqlRowEvaluator;
class TqrAbstractCursor;
class TqrFieldsDescriptor;

class TqrSqlColumnCalculator {
 public:
  // Token and syntax errors raise here and leave no object.
  TqrSqlColumnCalculator(TqrFieldsDescriptor* fields, std::u16string_view expression, TqrAbstractCursor* cursor);
  ~TqrSqlColumnCalculator();
  TqrSqlColumnCalculator(const TqrSqlColumnCalculator&) = delete;
  TqrSqlColumnCalculator& operator=(const TqrSqlColumnCalculator&) = delete;

  // The expression's value over the record.
  void Evaluate(const uint8_t* record, Variant& value);
  bool HasCursor() const { return cursor_ != nullptr; }
  const std::u16string& SqlText() const { return sqlText_; }

 private:
  static int32_t DescribeColumn(void* self, std::string_view name, TqrFieldType& type, uint32_t& locale,
                                int32_t& decimals, int32_t& units);
  static void GetColumnValue(void* self, int32_t number, Variant& value);
  void ReadBlob(int32_t number, uint64_t blobNumber, Variant& value);

  TqrFieldsDescriptor* fields_;
  TqrAbstractCursor* cursor_;
  const uint8_t* record_ = nullptr;
  std::u16string sqlText_;
  std::unique_ptr<SqlRowEvaluator> evaluator_;
};

}  // namespace qr
