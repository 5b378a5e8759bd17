// The payroll's four record layouts as plain data, and a record held in
// memory by field.
//
// The layouts are the program's own, never read from a file: the fixture
// loader, the worker-year codec and (later) the table definitions all read
// field names, types and sizes from here, so a field is spelled once.
// A `Record` holds one value per field of its layout or null; byte-array
// fields hold their raw little-endian bytes exactly as a table stores them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace payroll {

enum class FieldType { Boolean, Byte, Word16, Word32, Int32, Single, Double, Extended, DateTime, ShortString, ByteArray };

// How a byte-array field is cut into elements.
enum class ArrayKind {
  None,
  MonthFlags,  // 12 x 8-bit
  Accounts,    // 12 x signed 32-bit, null reads as twelve empty markers
  Rates,       // 12 x 4-byte float
  Amounts,     // 12 x 8-byte float
  Ledger,      // 13 x 8-byte float
  OverHours,   // 12 months x 4 categories x 4-byte float, month-major
  Bonuses,     // 25 x unsigned 16-bit
};

struct ArrayShape {
  int Count = 0;        // elements
  int ElementSize = 0;  // bytes per element
};
ArrayShape ShapeOf(ArrayKind kind);

struct FieldDef {
  const char* Name;
  FieldType Type;
  int Units;  // characters of a short string, bytes of a byte array, else display digits or 0
  ArrayKind Array = ArrayKind::None;
  bool Account = false;  // an account or dimension number: 0x80000000 is empty
};

// One key field of an index: a text key compares ignoring case.
struct KeyFieldDef {
  const char* Field;
  bool Text = false;
};

struct IndexDef {
  const char* Name;
  bool Unique;
  std::span<const KeyFieldDef> Keys;
};

struct TableDef {
  char Id;  // "W", "P", "R", "B"
  std::span<const FieldDef> Fields;
  std::span<const IndexDef> Indices = {};
  // -1 when the layout has no field of that name (names compare exactly).
  int IndexOf(std::string_view name) const;
};

const TableDef& WorkerTable();   // "W"
const TableDef& CompanyTable();  // "P"
const TableDef& BonusTable();    // "R"
const TableDef& BudgetTable();   // "B"

// The layout of a one-letter table ID (compared exactly), or null.
const TableDef* FindTable(std::string_view id);

// The empty account or dimension.
constexpr int32_t kEmptyNumber = INT32_MIN;

using FieldValue = std::variant<bool, int64_t, double, std::string, std::vector<uint8_t>>;

class Record {
 public:
  explicit Record(const TableDef& table) : table_(&table), values_(table.Fields.size()) {}

  const TableDef& Table() const { return *table_; }
  bool IsNull(std::string_view field) const;
  const std::optional<FieldValue>& Value(int index) const { return values_.at(index); }
  void SetValue(int index, std::optional<FieldValue> value) { values_.at(index) = std::move(value); }

  // Typed reads; a null field reads as false, 0, "" (byte arrays: see
  // NullArrayBytes).  Reading a field the layout lacks is a programming
  // error and raises.
  bool GetBool(std::string_view field) const;
  int64_t GetInt(std::string_view field) const;
  double GetFloat(std::string_view field) const;
  std::string GetString(std::string_view field) const;
  std::vector<uint8_t> GetBytes(std::string_view field) const;

  void SetBool(std::string_view field, bool value);
  void SetInt(std::string_view field, int64_t value);
  void SetFloat(std::string_view field, double value);
  void SetString(std::string_view field, std::string value);
  void SetBytes(std::string_view field, std::vector<uint8_t> value);

 private:
  int Require(std::string_view field) const;
  const TableDef* table_;
  std::vector<std::optional<FieldValue>> values_;
};

// What a null byte-array field reads as: zeros, or empty markers for the
// account and dimension arrays.
std::vector<uint8_t> NullArrayBytes(const FieldDef& field);

}  // namespace payroll
