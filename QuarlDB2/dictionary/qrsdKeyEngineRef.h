// The reference key engine: the key of a table's sequential-access index is
// the record's reference number, 8 bytes, signed little-endian.  Its one
// field is "RefNr" (qrtInt64).
#pragma once

#include "dictionary/qrsdKeyEngineBase.h"

namespace qr {

// One object plays two parts: it is the engine of the key and also the type source of the key's
// single field. It adds no data of its own, so type questions can be answered without a
// descriptor.
class TqrRefKeyEngine : public TqrBaseKeyEngine, public IqrFieldTypeSource {
  QR_CLASS_WITH_FACTORY(TqrRefKeyEngine, TqrBaseKeyEngine,
                        []() -> ::qr::TqrObject* { return ::qr::create<TqrRefKeyEngine>(); })
 public:
  void Create(TqrBaseKeyDescriptor& descriptor) override;
  void CheckDescriptor(TqrBaseKeyDescriptor& descriptor) override;

  void InitKey(uint8_t* key) override;
  [[nodiscard]] int32_t BuildKey(const uint8_t* record, uint8_t* key, bool force, int64_t refNr) override;
  // The implementation ignores fieldCount and partial, because a reference is compared whole or
  // not at all.
  int CompareKeys(const uint8_t* key1, const uint8_t* key2, int32_t fieldCount, int32_t partial) override;
  // Compares the references; CompareRecordsFull (zero references) answers 0.
  int CompareRecords(const uint8_t* record1, const uint8_t* record2, int64_t ref1, int64_t ref2, int32_t fieldCount,
                     int32_t partial) override;
  void KeyToVariant(const uint8_t* key, int32_t fieldNo, Variant& value) override;
  // The reference starts at the first byte of the key.
  int32_t GetDataOffset() override { return 0; }

  [[nodiscard]] bool GetFieldInfo(int32_t fieldNo, std::string_view fieldName, const uint8_t* key, TqrFieldType& type,
                                  int32_t& units, bool& isNull, const uint8_t*& data) override;
  int32_t GetFieldIndex(std::string_view name) override;
  int32_t GetFieldCount() override { return 1; }
  // Hands out the engine itself, so the pointer must not be freed or used after the engine is
  // gone. Here -1 gives null, although KeyToVariant accepts it.
  IqrFieldTypeSource* GetFieldTypeSource(int32_t fieldNo) override { return fieldNo == 0 ? this : nullptr; }

  TqrFieldType GetFieldType() override { return TqrFieldType::qrtInt64; }
  int32_t GetUnits() override { return 0; }
  int32_t GetDecimals() override { return 0; }
  TqrLocaleDescriptor* GetLocaleDescriptor() override { return nullptr; }
};

}  // namespace qr
