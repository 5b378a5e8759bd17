// Key engines: the layout, building and ordering of one index's keys.
//
// An index never looks inside its keys: it asks the key engine chosen by the
// class of its key descriptor (the class name with "Descriptor" replaced by
// "Engine", looked up in the key-engine family) to build a key from a record,
// to compare two keys, and to show one.  Key buffers are KeyLength bytes from
// a per-size item pool, because indices allocate keys on every operation.
//
// Partial comparison (CompareKeys / CompareRecords): field count 0 and
// partial 0 compare every field whole; count 0 and partial > 0 compare the
// first field partially; count n > 0 and partial 0 the first min(n, fields)
// whole; count n and partial > 0 the first min(n, fields - 1) whole and the
// next partially.  The first difference decides.
//
// Invariants:
//   1. Keys handed in from outside are untrusted: engines read them only
//      within KeyLength bytes.
//   2. A build that does not answer 0 has written nothing the caller may use.
//   3. The key descriptor outlives the engine; the engine owns its filter.
#pragma once

#include "dictionary/field_descriptors.h"
#include "dictionary/index_descriptors.h"
#include "dictionary/qrsdFilterEngineBase.h"
#include "foundation/engine_registry.h"
#include "foundation/qrllMemoryManager.h"
#include "foundation/variant.h"
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qr {

QR_DECLARE_EXCEPTION(EqrBaseKeyEngineException, EqrBaseRegisterableEngineException);

// BuildKey answers: the key was built, or the record has no entry here.
constexpr int32_t qrKeyBuilt = 0;
constexpr int32_t qrKeyNoEntry = 1;

class TqrBaseKeyEngine : public TqrBaseRegisterableEngine, public IqrFieldsSource {
  QR_CLASS(TqrBaseKeyEngine, TqrBaseRegisterableEngine)
  QR_ENGINE_FAMILY_REGISTRY
 public:
  using ExceptionType = EqrBaseKeyEngineException;

  // Keeps the descriptor, takes the key length and the pool, and creates
  // and activates the key's filter when it has one.
  virtual void Create(TqrBaseKeyDescriptor& descriptor);
  void BeforeDestruction() override;
  // Descendants check that the descriptor is theirs and names what exists.
  virtual void CheckDescriptor(TqrBaseKeyDescriptor& descriptor) { (void)descriptor; }

  // The engine for the descriptor, owned by the caller; `qrErrUnsupportedEngine` (15503) "Unknown Key
  // engine: "<name>"" when its class is not registered.
  static TqrBaseKeyEngine* CreateForDescriptor(TqrBaseKeyDescriptor& descriptor);
  // Runs the engine class's CheckDescriptor (`qrErrUnsupportedEngine` (15503) as above).
  static void CheckKeyDescriptor(TqrBaseKeyDescriptor& descriptor);

  TqrBaseKeyDescriptor* GetKeyDescriptor() const { return descriptor_; }
  uint16_t KeyLength() const { return keyLength_; }
  TqrBaseFilterEngine* Filter() const { return filter_; }

  virtual bool CanRebuildIndex() { return true; }
  // A cleared key from the pool; give it back with FreeKey.
  uint8_t* NewKey();
  // Takes the key out of the variable (leaving null); null does nothing.
  void FreeKey(uint8_t*& key);
  void CopyKey(const uint8_t* source, uint8_t* destination) const;

  virtual void InitKey(uint8_t* key) = 0;
  // qrKeyBuilt, qrKeyNoEntry (filtered, unless forced), or `qrErrInvalidParameter` (9986) without a
  // record buffer.
  [[nodiscard]] virtual int32_t BuildKey(const uint8_t* record, uint8_t* key, bool force, int64_t refNr) = 0;
  virtual int CompareKeys(const uint8_t* key1, const uint8_t* key2, int32_t fieldCount, int32_t partial) = 0;
  virtual int CompareKey(const uint8_t* key1, const uint8_t* key2) { return CompareKeys(key1, key2, 0, 0); }
  // Builds both keys (forced) and compares them; a failed build raises its
  // code.
  virtual int CompareRecords(const uint8_t* record1, const uint8_t* record2, int64_t ref1, int64_t ref2,
                             int32_t fieldCount, int32_t partial);
  int CompareRecordRefs(const uint8_t* record1, const uint8_t* record2, int64_t ref1, int64_t ref2) {
    return CompareRecords(record1, record2, ref1, ref2, 0, 0);
  }
  int CompareRecordsFull(const uint8_t* record1, const uint8_t* record2) {
    return CompareRecords(record1, record2, 0, 0, 0, 0);
  }
  // One key field's value (Null for a null field); `qrErrInvalidDescriptorNumber` (9999) for a number out
  // of range.
  virtual void KeyToVariant(const uint8_t* key, int32_t fieldNo, Variant& value) = 0;
  // Every key field's value, in key order.
  void KeyToVariants(const uint8_t* key, std::vector<Variant>& values);
  // The values as a violation report prints them: NULL, EMPTY, strings in
  // single quotes with inner quotes doubled, joined by ", ".  Never raises.
  std::string KeyToText(const uint8_t* key);
  virtual bool KeyHasNull(const uint8_t* key) {
    (void)key;
    return false;
  }
  // Bytes before the first field's data.
  virtual int32_t GetDataOffset() = 0;

  // IqrFieldsSource (with a key in place of a record)
  void GetFieldAsVariant(const uint8_t* key, int32_t fieldNo, Variant& value) override {
    KeyToVariant(key, fieldNo, value);
  }
  int32_t GetSourceFlag() override { return 0; }
  void* GetSourceObject() override { return nullptr; }
  int32_t GetSourceExtra() override { return 0; }

 protected:
  void SetKeyLength(uint16_t length);
  // The record filter rejects the record (only when not forced).
  bool Filtered(const uint8_t* record, bool force) const { return !force && filter_ && !filter_->MatchRecord(record); }

 private:
  TqrBaseKeyDescriptor* descriptor_ = nullptr;
  uint16_t keyLength_ = 0;
  TqrPoolHandle pool_{};
  TqrBaseFilterEngine* filter_ = nullptr;
};

// A key from an engine's pool, given back when the holder goes, so that no
// path out of a scope (an error from a damaged file included) loses it.
class TqrOwnedKey {
 public:
  explicit TqrOwnedKey(TqrBaseKeyEngine& engine) : engine_(engine), key_(engine.NewKey()) {}
  ~TqrOwnedKey() { engine_.FreeKey(key_); }
  TqrOwnedKey(const TqrOwnedKey&) = delete;
  TqrOwnedKey& operator=(const TqrOwnedKey&) = delete;
  uint8_t* get() const { return key_; }

 private:
  TqrBaseKeyEngine& engine_;
  uint8_t* key_;
};

// Registers the composite and reference key engines and the key field
// engines; counted like qrRegisterDictionary.
void qrRegisterKeyEngines();
void qrUnregisterKeyEngines();

}  // namespace qr
