// Key field engines: how one record field becomes one slot of a composite
// key, and how two slots (or the same field of two records) compare.
//
// A key slot holds the field's stored bytes (possibly shortened), not a
// byte-comparable transform; order comes from the per-type routine that
// Create binds once.  Everything that depends on the type, the direction,
// the locale and truncation is decided there, so a comparison is one
// indirect call and a sign multiply.
//
// Invariants:
//   1. Slots are read only within KeyFieldLength bytes: string scans stop at
//      the slot end even when a forged key has no terminator or a length
//      byte past the slot.
//   2. Float slots compare as a total order (NaN == NaN, below every number;
//      -0 == +0), so a tree never loses or duplicates an entry through NaN.
//   3. A descending field answers the negated ascending result.
//   4. The engine is immutable after Create; any thread owning the index may
//      use it.
//   5. A shortened or converted string slot holds whole characters only: a
//      multi-byte character or a UTF-16 surrogate pair is kept whole or
//      dropped, never cut, and a slot's text is in KeyCodePage.
// The registry maps engine names (case-insensitive; the default engine is
// registered under the empty name) to classes.
#pragma once

#include "dictionary/field_descriptors.h"
#include "dictionary/index_descriptors.h"
#include "foundation/locale_services.h"
#include "foundation/variant.h"
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qr {

QR_DECLARE_EXCEPTION(EqrCompositeKeyFieldEngineException, EqrBaseException);

// The partial lengths that stand for "the length of the string in key 1 /
// key 2" rather than a count.
constexpr int32_t qrPartialLengthOfKey1 = 0x7FFFFFFE;
constexpr int32_t qrPartialLengthOfKey2 = 0x7FFFFFFD;

class TqrCompositeKeyFieldEngine : public TqrPersistent, public IqrFieldTypeSource {
  QR_CLASS_WITH_FACTORY(TqrCompositeKeyFieldEngine, TqrPersistent,
                        []() -> ::qr::TqrObject* { return ::qr::create<TqrCompositeKeyFieldEngine>(); })
 public:
  using CompareFn = int (*)(const TqrCompositeKeyFieldEngine&, const uint8_t*, const uint8_t*);
  using PartialFn = int (*)(const TqrCompositeKeyFieldEngine&, const uint8_t*, const uint8_t*, int32_t);
  using BuildFn = void (*)(const TqrCompositeKeyFieldEngine&, const uint8_t* field, uint8_t* slot);
  using ToVariantFn = void (*)(const TqrCompositeKeyFieldEngine&, const uint8_t* slot, Variant&);

  // Binds every routine for the key field; a BLOB or unknown field type
  // raises `qrErrNotSupported` (12289).  The descriptor and its field must outlive the engine.
  virtual void Create(TqrKeyFieldDescriptor& keyField);
  static void CheckDescriptor(TqrKeyFieldDescriptor&) {}

  // -1, 0 or 1 in the field's direction.
  int CompareKeyField(const uint8_t* slot1, const uint8_t* slot2) const {
    return sign_ * compareKey_(*this, slot1, slot2);
  }
  int CompareRecordField(const uint8_t* field1, const uint8_t* field2) const {
    return sign_ * compareRecord_(*this, field1, field2);
  }
  bool HasPartialCompare() const { return partialKey_ != nullptr; }
  // Whole comparison for types without a partial one.
  int PartialCompareKeyField(const uint8_t* slot1, const uint8_t* slot2, int32_t partial) const {
    return partialKey_ ? sign_ * partialKey_(*this, slot1, slot2, partial) : CompareKeyField(slot1, slot2);
  }
  int PartialCompareRecordField(const uint8_t* field1, const uint8_t* field2, int32_t partial) const {
    return partialRecord_ ? sign_ * partialRecord_(*this, field1, field2, partial) : CompareRecordField(field1, field2);
  }
  // field points at the field inside the record buffer.
  void BuildKeyField(const uint8_t* field, uint8_t* slot) const { build_(*this, field, slot); }
  void FieldToVariant(const uint8_t* slot, Variant& value) const { toVariant_(*this, slot, value); }

  // IqrFieldTypeSource
  TqrFieldType GetFieldType() override { return FieldType; }
  int32_t GetUnits() override { return Units; }
  int32_t GetDecimals() override { return Decimals; }
  TqrLocaleDescriptor* GetLocaleDescriptor() override { return Locale; }

  TqrFieldType FieldType = TqrFieldType::qrtBoolean;
  int32_t Decimals = 0;
  int32_t FieldLength = 0;
  int32_t FieldOffset = 0;
  int32_t FieldNumber = 0;
  int32_t KeyChars = 0;
  int32_t KeyFieldLength = 0;
  int32_t CopyLength = 0;
  int32_t Units = 0;
  uint32_t LocaleID = 0;
  uint32_t CompareFlags = 0;
  TqrLocaleDescriptor* Locale = nullptr;
  uint16_t StorageCodePage = 0;
  uint16_t KeyCodePage = 0;
  // A character of the storage (key) code page may take more than one byte.
  bool FieldIsMultiByte = false;
  bool KeyIsMultiByte = false;
  bool Ascending = true;
  bool NullsLast = false;
  bool FilterNull = false;
  bool FilterNonNull = false;
  bool ExactKey = true;
  // A GUID compared as its text (text key fields).
  bool GuidAsText = false;

  // The collator of LocaleID and CompareFlags (or the default locale for
  // wide text without a locale); null for types that do not collate.
  const TqrCollator* Collator() const { return collator_.get(); }

 protected:
  // Lets a descendant replace the build routine after Create.
  void SetBuildKeyField(BuildFn fn) { build_ = fn; }

 private:
  void BindComparisons();
  void BindBuild();

  int32_t fieldUnits_ = 0;
  int sign_ = 1;
  CompareFn compareKey_ = nullptr;
  CompareFn compareRecord_ = nullptr;
  PartialFn partialKey_ = nullptr;
  PartialFn partialRecord_ = nullptr;
  BuildFn build_ = nullptr;
  ToVariantFn toVariant_ = nullptr;
  std::shared_ptr<const TqrCollator> collator_;
};

// Keeps only the digits of string fields; never an exact key.
class TqrNumbersOnlyCKFE : public TqrCompositeKeyFieldEngine {
  QR_CLASS_WITH_FACTORY(TqrNumbersOnlyCKFE, TqrCompositeKeyFieldEngine,
                        []() -> ::qr::TqrObject* { return ::qr::create<TqrNumbersOnlyCKFE>(); })
 public:
  void Create(TqrKeyFieldDescriptor& keyField) override;
};

// Registry of key field engine classes by name (empty = the default engine).
// A second registration of a name raises EStringListError.
void qrRegisterKeyFieldEngine(const ClassInfo& cls, std::string_view name);
// Removes every entry of cls or a class below it.
void qrUnregisterKeyFieldEngine(const ClassInfo& cls);
// The engine named by the key field descriptor, created for it; `qrErrUnsupportedEngine` (15503)
// "CompositeKeyFieldEngine "<name>" is not registered" for an unknown name.
// The caller owns the engine.
TqrCompositeKeyFieldEngine* qrCreateKeyFieldEngine(TqrKeyFieldDescriptor& keyField);
void qrCheckKeyFieldDescriptor(TqrKeyFieldDescriptor& keyField);

// Registers the default engine under "" and TqrNumbersOnlyCKFE under
// "NumbersOnly"; counted, as qrRegisterDictionary is.
void qrRegisterKeyFieldEngines();
void qrUnregisterKeyFieldEngines();

}  // namespace qr
