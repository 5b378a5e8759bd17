// Composite key engines: keys made of one or more record fields.
//
// Key layout of TqrCompKeyEngine (KeyLength = NullFlagBytes + the slots):
//   [null flags: (fields + 7) div 8 bytes; bit i mod 8 of byte i div 8 set
//    = key field i is null][slot of key field 0][slot 1]... (no gaps)
// TqrNoNullCompKeyEngine has no flag bytes: its slots start at offset 0.
// A null field's slot is all zeros.  With the default null behaviour a null
// sorts before every value in either direction; NullsLast puts it after.
//
// Invariants:
//   1. Each key field's routines are bound once (Part of its field engine);
//      a comparison walks a flat array of slots, one indirect call per field,
//      and stops at the first difference.
//   2. Record comparisons read the fields in place and never build a key,
//      and neither the record filter nor the null filters apply to them.
#pragma once

#include "dictionary/qrsdKeyEngineBase.h"
#include "dictionary/qrsdKeyFieldEngineBase.h"
#include <string>
#include <utility>
#include <vector>

namespace qr {

class TqrCompKeyEngine : public TqrBaseKeyEngine {
  QR_CLASS_WITH_FACTORY(TqrCompKeyEngine, TqrBaseKeyEngine,
                        []() -> ::qr::TqrObject* { return ::qr::create<TqrCompKeyEngine>(); })
 public:
  void Create(TqrBaseKeyDescriptor& descriptor) override;
  void BeforeDestruction() override;
  // The descriptor must be a composite key whose key fields name registered
  // key field engines.
  void CheckDescriptor(TqrBaseKeyDescriptor& descriptor) override;

  void InitKey(uint8_t* key) override;
  [[nodiscard]] int32_t BuildKey(const uint8_t* record, uint8_t* key, bool force, int64_t refNr) override;
  int CompareKeys(const uint8_t* key1, const uint8_t* key2, int32_t fieldCount, int32_t partial) override;
  int CompareRecords(const uint8_t* record1, const uint8_t* record2, int64_t ref1, int64_t ref2, int32_t fieldCount,
                     int32_t partial) override;
  void KeyToVariant(const uint8_t* key, int32_t fieldNo, Variant& value) override;
  bool KeyHasNull(const uint8_t* key) override;
  int32_t GetDataOffset() override { return nullFlagBytes_; }

  [[nodiscard]] bool GetFieldInfo(int32_t fieldNo, std::string_view fieldName, const uint8_t* key, TqrFieldType& type,
                                  int32_t& units, bool& isNull, const uint8_t*& data) override;
  int32_t GetFieldIndex(std::string_view name) override;
  int32_t GetFieldCount() override { return static_cast<int32_t>(slots_.size()); }
  IqrFieldTypeSource* GetFieldTypeSource(int32_t fieldNo) override;

  int32_t KeyFieldCount() const { return static_cast<int32_t>(slots_.size()); }
  int32_t NullFlagBytes() const { return nullFlagBytes_; }
  TqrCompositeKeyFieldEngine* KeyFieldEngine(int32_t i) const { return slots_[static_cast<size_t>(i)].engine; }
  int8_t NullOrder(int32_t i) const { return slots_[static_cast<size_t>(i)].nullOrder; }
  // Where key field i's slot starts in the key.
  int32_t SlotOffset(int32_t i) const { return slots_[static_cast<size_t>(i)].offset; }

 protected:
  // False for the no-null engine: no flag bytes, null bits never read.
  virtual bool HasNullFlags() const { return true; }

 private:
  struct Slot {
    TqrCompositeKeyFieldEngine* engine;  // owned
    int32_t offset;
    int8_t nullOrder;
  };
  template <class Source>
  int Compare(const Source& source, const uint8_t* a, const uint8_t* b, int32_t fieldCount, int32_t partial) const;
  bool KeyFieldIsNull(const uint8_t* key, size_t i) const {
    return nullFlagBytes_ && (key[i >> 3] >> (i & 7) & 1) != 0;
  }

  TqrFieldsDescriptor* fields_ = nullptr;
  int32_t nullFlagBytes_ = 0;
  std::vector<Slot> slots_;
  // Sorted by name without case; the first key field keeps a repeated name.
  std::vector<std::pair<std::string, int32_t>> names_;
};

class TqrNoNullCompKeyEngine : public TqrCompKeyEngine {
  QR_CLASS_WITH_FACTORY(TqrNoNullCompKeyEngine, TqrCompKeyEngine,
                        []() -> ::qr::TqrObject* { return ::qr::create<TqrNoNullCompKeyEngine>(); })
 protected:
  bool HasNullFlags() const override { return false; }
};

}  // namespace qr
