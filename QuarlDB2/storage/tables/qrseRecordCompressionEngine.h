// Record compression: what the variable record engine passes every record
// through before it stores it and after it reads it.
//
// "Null" never compresses (Compress answers 0, the record is stored as it
// is).  "Smart" packs the record buffer field by field: the null bitmap's
// first (n + 7) div 8 bytes, then for each non-null field its packed value
// (a short string's length byte and characters, a null-terminated string up
// to and with its zero byte or zero character, any other field its whole
// size).  The packed form carries no lengths of its own and is stored in
// table files, so it is a file format: reading it needs the same fields.
//
// Invariants:
//   1. A packed record is never longer than the record's data length plus
//      the bitmap bytes, so it fits a buffer of the record length.
//   2. Decompress reads only inside the packed length it is given and writes
//      only inside each field; packed input that ends early, or a string
//      that claims more than its field holds, raises `qrErrCorruptFile` (8962).
#pragma once

#include "dictionary/field_descriptors.h"
#include "storage/tables/qrsrSubEngineBase.h"
#include <cstdint>

namespace qr {

QR_DECLARE_ENGINE_EXCEPTION(EqrNullRecordCompressionEngineException, EqrBaseRecordCompressionEngineException);
QR_DECLARE_ENGINE_EXCEPTION(EqrSmartRecordCompressionEngineException, EqrBaseRecordCompressionEngineException);

class TqrNullRecordCompressionEngine : public TqrBaseRecordCompressionEngine {
  QR_CLASS_WITH_FACTORY(TqrNullRecordCompressionEngine, TqrBaseRecordCompressionEngine,
                        []() -> TqrObject* { return qr::create<TqrNullRecordCompressionEngine>(); })
 public:
  void Create(TqrBaseRecordCompressionDescriptor* descriptor) override;
  uint16_t Compress(const uint8_t* record, uint8_t* output) override;
  // Raises `qrErrNotSupported` (12289): nothing was ever packed by this engine.
  void Decompress(const uint8_t* packed, uint32_t packedLength, uint8_t* record) override;
};

class TqrSmartRecordCompressionEngine : public TqrBaseRecordCompressionEngine {
  QR_CLASS_WITH_FACTORY(TqrSmartRecordCompressionEngine, TqrBaseRecordCompressionEngine,
                        []() -> TqrObject* { return qr::create<TqrSmartRecordCompressionEngine>(); })
 public:
  // The fields are the descriptor's related fields descriptor (`qrErrObjectNotFound` (8712) when it
  // has none).
  void Create(TqrBaseRecordCompressionDescriptor* descriptor) override;
  // With the fields given directly (tools and tests).
  void CreateForFields(TqrFieldsDescriptor& fields) { fields_ = &fields; }

  uint16_t Compress(const uint8_t* record, uint8_t* output) override;
  void Decompress(const uint8_t* packed, uint32_t packedLength, uint8_t* record) override;

 private:
  TqrFieldsDescriptor* fields_ = nullptr;
};

}  // namespace qr
