// Native comparers of two fields' stored bytes.
#include "sql/eval/qrSqlNativeComparer.h"
#include "sql/proxy/qrsqlProxies.h"
#include <cstring>

namespace qr {

namespace {

bool IsNativeText(TqrFieldType t) {
  return t == TqrFieldType::qrtChar || t == TqrFieldType::qrtWideChar || qrIsStringFieldType(t);
}

// The stored text's bytes up to its terminator (or the field's length).
size_t StoredTextLength(TqrFieldType t, const uint8_t* p, int32_t length) {
  const size_t n = length > 0 ? static_cast<size_t>(length) : 0;
  switch (t) {
    case TqrFieldType::qrtShortString: return n == 0 ? 0 : 1 + std::min<size_t>(p[0], n - 1);
    case TqrFieldType::qrtNullString: {
      size_t k = 0;
      while (k < n && p[k] != 0) ++k;
      return k;
    }
    case TqrFieldType::qrtWideString: {
      size_t k = 0;
      while (k + 1 < n && (p[k] != 0 || p[k + 1] != 0)) k += 2;
      return k;
    }
    default: return n;
  }
}

}  // namespace

uint8_t TqrSqlNativeComparer::CompareEqual() const {
  if (LeftField->IsNull() || RightField->IsNull()) return 0;
  const uint8_t* a = LeftField->GetDataAddress();
  const uint8_t* b = RightField->GetDataAddress();
  if (type_ == TqrFieldType::qrtBoolean) return (a[0] != 0) == (b[0] != 0) ? 2 : 1;
  if (IsNativeText(type_)) {
    const size_t la = StoredTextLength(type_, a, LeftField->GetLength());
    const size_t lb = StoredTextLength(type_, b, RightField->GetLength());
    return la == lb && std::memcmp(a, b, la) == 0 ? 2 : 1;
  }
  const int32_t n = LeftField->GetLength();
  return std::memcmp(a, b, static_cast<size_t>(n > 0 ? n : 0)) == 0 ? 2 : 1;
}

std::unique_ptr<TqrSqlNativeComparer> qrSqlCreateNativeComparer(TqrSqlFieldProxy* left, TqrSqlFieldProxy* right) {
  if (!left || !right || left->RealType() != right->RealType()) return nullptr;
  if (left->OwnerTable()->MetaTable || right->OwnerTable()->MetaTable) return nullptr;
  if (left->IsCalculated() || right->IsCalculated()) return nullptr;
  const TqrFieldType t = left->RealType();
  switch (qrFieldCategory(t)) {
    case TqrFieldCategory::Boolean:
    case TqrFieldCategory::Integer:
      if (left->GetLength() != right->GetLength()) return nullptr;
      break;
    case TqrFieldCategory::Character:
    case TqrFieldCategory::String:
      // A locale collates and a fixed length trims: the bytes would not tell.
      if (left->GetLocale() || right->GetLocale() || left->GetDecimals() > 0 || right->GetDecimals() > 0 ||
          t == TqrFieldType::qrtChar || t == TqrFieldType::qrtWideChar)
        return nullptr;
      break;
    default: return nullptr;
  }
  return std::make_unique<TqrSqlNativeComparer>(left, right, t);
}

}  // namespace qr
