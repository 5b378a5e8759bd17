// The record text of the table and rule commands: a field list
// NAME:TYPE[:SIZE[:DECIMALS]], records as comma-separated values (double
// quotes around a value holding a comma, "" for a quote inside, an unquoted
// null for a null field) and each field's value as those values spell it.
// A value that cannot be read raises qr::EConvertError with a sentence
// naming it.
#pragma once

#include "dictionary/qrsdDataDictionary.h"
#include "foundation/datetime.h"
#include "foundation/variant.h"
#include "qrtool.h"
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qrtool {

struct Token {
  std::string text;
  bool quoted = false;
};

[[noreturn]] void Fail(const std::string& why);
bool SameWord(const std::string& a, const char* b);
int64_t ParseInteger(const std::string& text, long long low = INT64_MIN, long long high = INT64_MAX);
double ParseFloat(const std::string& text);
qr::TDateTime ParseDateTime(const std::string& text, bool date, bool time);
std::vector<uint8_t> ParseHex(const std::string& text);
// A value text of these types is text (a GUID's too), an integer, or hex bytes.
bool IsTextType(qr::TqrFieldType t);
bool IsIntegerType(qr::TqrFieldType t);
bool IsBytesType(qr::TqrFieldType t);
// A text as a CSV value: in double quotes (a quote inside doubled) when it
// is empty, holds a comma, a quote or a line break, or reads as null.
std::string CsvText(const std::string& text);
// A decimal number's text with its fraction padded with zeros to
// `decimals` places (never cut), as an exact numeric of that scale prints.
std::string DecimalText(std::string text, int32_t decimals);
// The field's value as a value text spells it.
qr::Variant FieldValue(qr::TqrFieldType type, const Token& v);
// A field's type, size and decimals as the field notation spells them after
// the name: TYPE[:SIZE[:DECIMALS]].  Every command that takes fields parses
// them with ParseFieldTypeSpec and words its own message.
struct FieldTypeSpec {
  qr::TqrFieldType type{};
  int32_t units = 0;
  int32_t decimals = 0;
};
// The part of a TYPE[:SIZE[:DECIMALS]] text that is wrong, as written, and
// the range a size or decimals part must be in.
struct FieldTypeSpecError {
  enum Part { kNone, kType, kSize, kDecimals };
  Part part = kNone;
  std::string text;
  long long low = 0, high = 0;
  explicit operator bool() const { return part != kNone; }
};
// TYPE as ParseFieldType takes it, SIZE 0..MaxFieldUnits(TYPE), DECIMALS
// 0..64; parts left out are 0.  Without `withDecimals` everything after the
// first colon is the size.  Parts are checked in order; the first wrong one
// is answered.
FieldTypeSpecError ParseFieldTypeSpec(const std::string& text, FieldTypeSpec& spec, bool withDecimals = true);
// TYPE[:SIZE[:DECIMALS]]; a wrong part fails with its message.
void ParseType(const std::string& spec, qr::TqrFieldType& type, int32_t& units, int32_t& decimals);
// Fields NAME:TYPE[:SIZE[:DECIMALS]], one per argument or several in one
// argument separated by blanks; at least one.
void AddSchemaFields(qr::TqrFieldsDescriptor& fields, const std::vector<std::string>& specs);
// Comma-separated values.
std::vector<Token> SplitValues(const std::string& text, char separator = ',');
// A record of the fields from comma-separated values: one per field, or,
// with columns, one per column, which names the field number it fills (the
// other fields stay as InitRecord leaves them).  A BLOB field's value goes
// to blobValue when given: it fills the field in the record and answers
// true, or answers false to leave the value to the usual reading.
using BlobValueHook = std::function<bool(int32_t field, const Token& value, uint8_t* record)>;
std::vector<uint8_t> MakeRecord(qr::TqrFieldsDescriptor& fields, const std::string& text, const std::string& what,
                                const std::vector<int32_t>* columns = nullptr, const BlobValueHook& blobValue = {});
// The same from values already split (text names the line in messages).
std::vector<uint8_t> MakeRecordFromValues(qr::TqrFieldsDescriptor& fields, const std::vector<Token>& items,
                                          const std::string& text, const std::string& what,
                                          const std::vector<int32_t>* columns = nullptr,
                                          const BlobValueHook& blobValue = {});
// One comparison of field number fieldNumber (0-based) named name, as
// canexpr-eval reads it: OP [CONSTANT] [case] [partial N], as a compiled
// expression for a simple-expression filter.
std::vector<uint8_t> ComparisonExpression(const std::vector<Token>& words, qr::TqrFieldType type, int32_t fieldNumber,
                                          const std::string& name);
// A field's value as SplitValues reads it back.
std::string ValueText(qr::TqrFieldsDescriptor& fields, int32_t n, const uint8_t* record);
// Escape(ValueText(...)) appended to out; integers and ASCII text go
// straight from the record without a value or a text made on the way.
void AppendValueText(std::string& out, qr::TqrFieldsDescriptor& fields, int32_t n, const uint8_t* record);

}  // namespace qrtool
