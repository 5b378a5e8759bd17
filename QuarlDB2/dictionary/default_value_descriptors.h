// Default-value descriptors: the value a field receives when a record is
// inserted or modified without one (a constant, the current date and time,
// the current user, a new GUID, or an empty value).
//
// They only describe the rule; the default-value engines apply it.  A
// descriptor hangs in its field descriptor (the field owns it), and each
// class supports a set of field types (GetUnsupportedTypes: bit n set = type
// n refused).  BLOB fields take no default: construction on one fails.
//
// The constant keeps its value in the field's native form together with the
// field's shape (type, storage code page, units, decimals, length) at the
// time the value was stored.  Invariants:
//   1. When the field's shape changes, the next use converts the value to
//      the new shape (Refresh); a value that does not convert raises `qrErrInvalidFieldTransformation` (10002)
//      every time and is kept as it was, never silently replaced by zeros.
//   2. An empty value array stands for zero bytes of the snapshot length,
//      so a length read from a damaged stream allocates nothing.
//   3. A value read from a stream is in the field's shape as written; the
//      field's own locale (read after its default) becomes the snapshot's
//      code page at the first use, without conversion.
//   4. While the cache is active (a read-only dictionary, read by many
//      threads) value and snapshot are not written: BeginCache refreshes
//      them first, and a value that failed to convert there fails again on
//      each use without being touched.
#pragma once

#include "dictionary/dictionary_item.h"
#include "foundation/qrsdTypes.h"
#include "foundation/variant.h"
#include <cstdint>
#include <vector>

namespace qr {

class TqrFieldDescriptor;

// Where a rule applies: a set of the two sides.
using TqrApplyAt = uint8_t;
constexpr TqrApplyAt qrApplyAtServer = 1;
constexpr TqrApplyAt qrApplyAtClient = 2;
constexpr TqrApplyAt qrApplyAtBoth = qrApplyAtServer | qrApplyAtClient;

// Bit sets of field types (bit n = TqrFieldType n).
constexpr uint32_t qrFieldTypeBit(TqrFieldType t) { return uint32_t{1} << static_cast<int>(t); }
constexpr uint32_t qrAllFieldTypes = (uint32_t{1} << qrFieldTypeCount) - 1;
constexpr uint32_t qrBlobFieldTypes = qrFieldTypeBit(TqrFieldType::qrtBlob) | qrFieldTypeBit(TqrFieldType::qrtBlobMemo) |
                                      qrFieldTypeBit(TqrFieldType::qrtBlobGraphic) |
                                      qrFieldTypeBit(TqrFieldType::qrtBlobWideMemo);

class TqrBaseDefaultValueDescriptor : public TqrDictionaryItem {
  QR_CLASS(TqrBaseDefaultValueDescriptor, TqrDictionaryItem)
  QR_ENGINE_FAMILY_REGISTRY
  QR_ITEM_EXCEPTION(EqrBaseDefaultValueDescriptorException)
 public:
  // Defaults the settings, joins the owner (a field descriptor) and refuses
  // a BLOB field with `qrErrInvalidFieldDescriptor` (10001).
  void Create(TqrObject* owner) override;
  virtual uint32_t GetUnsupportedTypes() const { return qrBlobFieldTypes; }

  bool GetApplyOnInsert() const { return applyOnInsert_; }
  void SetApplyOnInsert(bool value);
  bool GetApplyOnModify() const { return applyOnModify_; }
  void SetApplyOnModify(bool value);
  bool GetOverwriteNonNull() const { return overwriteNonNull_; }
  void SetOverwriteNonNull(bool value);
  TqrApplyAt GetApplyAt() const { return applyAt_; }
  void SetApplyAt(TqrApplyAt value);
  // True while every setting has its default (what the legacy form can
  // carry).
  bool HasDefaultSettings() const;

  // The field the default belongs to (`qrErrObjectNotFound` (8712) outside a field).
  TqrFieldDescriptor* GetFieldDescriptor() const;

  void Validate() override;
  bool IsEqual(const TqrDictionaryItem& other) const override;
  void WriteTo(TqrWriter& writer, int32_t peerVersion) const override;
  void ReadFrom(TqrReader& reader) override;

 protected:
  // `qrErrInvalidFieldDescriptor` (10001) ""<class>" is not supported for field type "<type>"" when the
  // field's type is in the unsupported set.
  void CheckFieldType() const;

 private:
  bool applyOnInsert_ = true;
  bool applyOnModify_ = false;
  bool overwriteNonNull_ = false;
  TqrApplyAt applyAt_ = qrApplyAtBoth;
};

// The shape of a field that a stored value depends on.
struct TqrFieldShape {
  TqrFieldType type = TqrFieldType::qrtBoolean;
  uint16_t codePage = 0;
  int32_t units = 0;
  int32_t decimals = 0;
  int32_t length = 0;
  bool operator==(const TqrFieldShape&) const = default;
};

class TqrConstDefaultValueDescriptor : public TqrBaseDefaultValueDescriptor {
  QR_DESCRIPTOR_CLASS(TqrConstDefaultValueDescriptor, TqrBaseDefaultValueDescriptor)
  QR_ITEM_EXCEPTION(EqrConstDefaultValueDescriptorException)
 public:
  // Takes the field's shape; the value starts as zero bytes.
  void Create(TqrObject* owner) override;

  // The value converted to the field's present shape (`qrErrInvalidFieldTransformation` (10002) when it cannot
  // be).
  Variant GetValue() const;
  // Stores the value in the field's present shape; on failure the previous
  // value stays.
  void SetValue(const Variant& value);
  // The stored bytes (snapshot length), after bringing them to the field's
  // present shape.
  std::vector<uint8_t> GetValueBytes() const;
  const TqrFieldShape& GetShape() const { return shape_; }

  // Brings the value to the field's shape before the dictionary is shared:
  // readers of a cached dictionary then change nothing.
  void BeginCache() override;
  bool IsEqual(const TqrDictionaryItem& other) const override;
  void WriteTo(TqrWriter& writer, int32_t peerVersion) const override;
  void ReadFrom(TqrReader& reader) override;

 private:
  // Brings value and snapshot to the field's present shape, converting the
  // value when convert is true.
  void Refresh(bool convert) const;
  std::vector<uint8_t> Bytes() const;

  mutable std::vector<uint8_t> value_;  // empty: zeros of shape_.length
  mutable TqrFieldShape shape_;
  mutable bool codePagePending_ = false;
};

class TqrCurrentDateTimeDefaultValueDescriptor : public TqrBaseDefaultValueDescriptor {
  QR_DESCRIPTOR_CLASS(TqrCurrentDateTimeDefaultValueDescriptor, TqrBaseDefaultValueDescriptor)
 public:
  uint32_t GetUnsupportedTypes() const override;
};

class TqrCurrentUserDefaultValueDescriptor : public TqrBaseDefaultValueDescriptor {
  QR_DESCRIPTOR_CLASS(TqrCurrentUserDefaultValueDescriptor, TqrBaseDefaultValueDescriptor)
 public:
  uint32_t GetUnsupportedTypes() const override;
};

class TqrAutoGuidDefaultValueDescriptor : public TqrBaseDefaultValueDescriptor {
  QR_DESCRIPTOR_CLASS(TqrAutoGuidDefaultValueDescriptor, TqrBaseDefaultValueDescriptor)
 public:
  uint32_t GetUnsupportedTypes() const override;
};

class TqrEmptyDefaultValueDescriptor : public TqrBaseDefaultValueDescriptor {
  QR_DESCRIPTOR_CLASS(TqrEmptyDefaultValueDescriptor, TqrBaseDefaultValueDescriptor)
 public:
  uint32_t GetUnsupportedTypes() const override;
};

}  // namespace qr
