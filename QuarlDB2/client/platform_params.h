// The platform's query parameters: a named value with a field type and a
// direction, and the ordered list a statement dataset keeps.  A name may
// occur more than once; lookups by name find the first (case-insensitive).
#pragma once

#include "client/platform_fields.h"
#include "foundation/variant.h"
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qr {

class TField;

enum TParamType : uint8_t { ptUnknown, ptInput, ptOutput, ptInputOutput, ptResult };

class TParam {
 public:
  TParam() = default;
  TParam(std::string name, TFieldType dataType, TParamType paramType)
      : Name(std::move(name)), DataType(dataType), ParamType(paramType) {}

  std::string Name;
  TFieldType DataType = ftUnknown;
  TParamType ParamType = ptUnknown;
  // Set when a program gave the value; a value taken from a master field
  // leaves it unset, so the next master record replaces it.
  bool Bound = false;

  const Variant& Value() const { return value_; }
  // A parameter of unknown type takes the type the value suggests.
  void SetValue(const Variant& value);
  bool IsNull() const { return value_.IsEmptyOrNull(); }
  void Clear() { value_ = Variant::Null(); }
  // The field's type and value; Bound stays as it was.
  void AssignField(const TField& field);
  // Bytes of the value in the platform's buffer form of DataType (text: its
  // length), 0 for null.
  int32_t GetDataSize() const;
  bool operator==(const TParam& other) const;

 private:
  friend class TParams;
  Variant value_ = Variant::Null();
};

class TParams {
 public:
  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  bool Empty() const { return items_.empty(); }
  TParam& operator[](int32_t i) { return items_[static_cast<size_t>(i)]; }
  const TParam& operator[](int32_t i) const { return items_[static_cast<size_t>(i)]; }
  TParam& Add(TParam param) { return items_.emplace_back(std::move(param)); }
  void Clear() { items_.clear(); }
  // Null when absent.
  TParam* FindParam(std::string_view name);
  // Raises "Parameter '%s' not found" when absent.
  TParam& ParamByName(std::string_view name);
  // Every parameter of this list that has a same-named one in source takes
  // its type and value.
  void AssignValues(const TParams& source);
  bool IsEqual(const TParams& other) const { return items_ == other.items_; }
  auto begin() { return items_.begin(); }
  auto end() { return items_.end(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::vector<TParam> items_;
};

}  // namespace qr
