#include "client/platform_params.h"
#include "client/platform_dataset.h"
#include "foundation/class_info.h"
#include "foundation/format.h"

namespace qr {

namespace {

TFieldType ParamTypeOfVariant(const Variant& value) {
  if (value.IsArray()) return ftBlob;
  switch (value.VarType() & varTypeMask) {
    case varSmallint: case varShortInt: case varByte: return ftSmallint;
    case varWord: return ftWord;
    case varInteger: return ftInteger;
    case varLongWord: case varInt64: case varUInt64: return ftLargeint;
    case varSingle: case varDouble: return ftFloat;
    case varCurrency: return ftCurrency;
    case varDate: return ftDateTime;
    case varBoolean: return ftBoolean;
    case varOleStr: return ftWideString;
    case varString: return ftString;
    case varFMTBcd: return ftFMTBcd;
    default: return ftUnknown;
  }
}

}  // namespace

void TParam::SetValue(const Variant& value) {
  if (DataType == ftUnknown) DataType = ParamTypeOfVariant(value);
  value_ = value.IsEmpty() ? Variant::Null() : value;
}

void TParam::AssignField(const TField& field) {
  DataType = field.DataType;
  value_ = field.IsNull() ? Variant::Null() : field.AsVariant();
}

int32_t TParam::GetDataSize() const {
  if (IsNull()) return 0;
  switch (DataType) {
    case ftString: case ftFixedChar: case ftMemo: case ftFmtMemo:
      return static_cast<int32_t>(value_.AsString().size()) + 1;
    case ftWideString: case ftFixedWideChar: case ftWideMemo:
      return (static_cast<int32_t>(value_.AsWideString().size()) + 1) * 2;
    case ftBlob: case ftGraphic: case ftBytes: case ftVarBytes:
      return value_.IsArray() ? static_cast<int32_t>(value_.Bytes().size())
                              : static_cast<int32_t>(value_.AsString().size());
    case ftGuid: return 39;
    case ftSmallint: case ftWord: case ftBoolean: return 2;
    case ftInteger: case ftAutoInc: case ftDate: case ftTime: return 4;
    case ftLargeint: case ftFloat: case ftCurrency: case ftDateTime: return 8;
    case ftBCD: case ftFMTBcd: return static_cast<int32_t>(sizeof(TBcd));
    default: return 0;
  }
}

bool TParam::operator==(const TParam& other) const {
  if (Name != other.Name || DataType != other.DataType || ParamType != other.ParamType || Bound != other.Bound)
    return false;
  if (IsNull() || other.IsNull()) return IsNull() == other.IsNull();
  if (value_.IsArray() || other.value_.IsArray())
    return value_.IsArray() && other.value_.IsArray() && value_.Bytes() == other.value_.Bytes();
  return value_.VarType() == other.value_.VarType() && value_.AsString() == other.value_.AsString();
}

TParam* TParams::FindParam(std::string_view name) {
  for (TParam& p : items_)
    if (qrSameText(p.Name, name)) return &p;
  return nullptr;
}

TParam& TParams::ParamByName(std::string_view name) {
  if (TParam* p = FindParam(name)) return *p;
  throw EDatabaseError(Format("Parameter '%s' not found", {std::string(name)}));
}

void TParams::AssignValues(const TParams& source) {
  for (const TParam& s : source.items_) {
    for (TParam& p : items_) {
      if (!qrSameText(p.Name, s.Name)) continue;
      p.DataType = s.DataType;
      p.ParamType = s.ParamType;
      p.Bound = s.Bound;
      p.value_ = s.value_;
      break;
    }
  }
}

}  // namespace qr
