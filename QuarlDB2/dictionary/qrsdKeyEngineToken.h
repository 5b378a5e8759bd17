// Key engines of full-text token indices: how a token becomes a key, and how
// token keys order.
//
// Bit-array token key (little-endian):  segment word (2) | token length n (2)
//   | MaxTokenSize code units | field word (2, only per field).
// Main-index token key:  token length n (2) | MaxTokenSize code units |
//   location (4, only with IncludeLocation, the key's last bytes).
//
// Invariants:
//   1. A key holds whole characters: a token cut at MaxTokenSize never ends
//      in the first half of a surrogate pair, and a reversed token keeps each
//      pair in its own order.
//   2. Keys from outside are untrusted: a stored length above MaxTokenSize is
//      read as MaxTokenSize, so no comparison reads past the key.
//   3. Order: segment word (unsigned), then the token (empty first; without a
//      locale the UTF-16 little-endian bytes, shorter first on a tie; with a
//      locale its collation), then the field word (signed, so the
//      all-extractors word 0xFFFF comes first).  The main-index key orders by
//      token only, never by location.
//   4. Token keys are built only by BuildTokenKey; BuildKey from a record
//      answers `qrErrNotSupported` (12289) (bit array) or "no entry" (main index).
#pragma once

#include "dictionary/qrsdKeyEngineBase.h"
#include "dictionary/token_key_descriptors.h"
#include "foundation/locale_services.h"
#include <memory>
#include <string_view>

namespace qr {

// The shared part of both token engines: length, token and comparison.
class TqrBaseTokenKeyEngine : public TqrBaseKeyEngine {
  QR_CLASS(TqrBaseTokenKeyEngine, TqrBaseKeyEngine)
 public:
  int32_t MaxTokenSize() const { return maxTokenSize_; }
  uint32_t Locale() const { return locale_; }
  uint32_t Flags() const { return flags_; }

  void InitKey(uint8_t* key) override;
  // Token keys have no data in front of their first field.
  int32_t GetDataOffset() override { return 0; }

 protected:
  // Takes the token settings; a locale or flags the collation does not
  // know raise `qrErrNotSupported` (12289).
  void SetTokenSettings(int32_t maxTokenSize, uint32_t locale, uint32_t flags);
  // The stored length at lengthAt, clamped to MaxTokenSize.
  uint16_t TokenLength(const uint8_t* key, size_t lengthAt) const;
  // Compares tokens of lengths n1 and n2 whose code units start at t1, t2.
  int CompareTokens(const uint8_t* t1, size_t n1, const uint8_t* t2, size_t n2) const;
  // How many of the token's units a key keeps (never half a pair).
  size_t KeptUnits(std::u16string_view token) const;
  Variant TokenVariant(const uint8_t* key, size_t lengthAt) const;

 private:
  int32_t maxTokenSize_ = 0;
  uint32_t locale_ = 0;
  uint32_t flags_ = 0;
  std::shared_ptr<const TqrCollator> collator_;
};

class TqrBitArrayTokenKeyEngine : public TqrBaseTokenKeyEngine {
  QR_CLASS_WITH_FACTORY(TqrBitArrayTokenKeyEngine, TqrBaseTokenKeyEngine,
                        []() -> ::qr::TqrObject* { return ::qr::create<TqrBitArrayTokenKeyEngine>(); })
 public:
  // The field word of a key over all extractors; the segment word of a
  // token's segment directory.
  static constexpr uint16_t kAllFields = 0xFFFF;
  static constexpr uint16_t kDirectorySegment = 0xFFFF;

  void Create(TqrBaseKeyDescriptor& descriptor) override;
  void CheckDescriptor(TqrBaseKeyDescriptor& descriptor) override;
  bool PerFieldIndex() const { return perField_; }
  bool Reverse() const { return reverse_; }

  // `qrErrNotSupported` (12289): bit-array keys are never built from a record.
  [[nodiscard]] int32_t BuildKey(const uint8_t* record, uint8_t* key, bool force, int64_t refNr) override;
  // Field count and partial length are ignored.
  int CompareKeys(const uint8_t* key1, const uint8_t* key2, int32_t fieldCount, int32_t partial) override;
  // 0 the segment word (Word), 1 the token (Null when empty), 2 with
  // PerFieldIndex the field word (Smallint); -1 the token; else `qrErrInvalidDescriptorNumber` (9999).
  void KeyToVariant(const uint8_t* key, int32_t fieldNo, Variant& value) override;
  void BuildTokenKey(uint16_t segment, std::u16string_view token, uint8_t* key, uint16_t fieldWord) const;

  [[nodiscard]] bool GetFieldInfo(int32_t, std::string_view, const uint8_t*, TqrFieldType&, int32_t&, bool&,
                                  const uint8_t*&) override {
    return false;
  }
  int32_t GetFieldIndex(std::string_view) override { return -1; }
  int32_t GetFieldCount() override { return 0; }
  IqrFieldTypeSource* GetFieldTypeSource(int32_t) override { return nullptr; }

 private:
  bool perField_ = false;
  bool reverse_ = false;
};

class TqrMainIndexTokenKeyEngine : public TqrBaseTokenKeyEngine {
  QR_CLASS_WITH_FACTORY(TqrMainIndexTokenKeyEngine, TqrBaseTokenKeyEngine,
                        []() -> ::qr::TqrObject* { return ::qr::create<TqrMainIndexTokenKeyEngine>(); })
 public:
  void Create(TqrBaseKeyDescriptor& descriptor) override;
  void CheckDescriptor(TqrBaseKeyDescriptor& descriptor) override;
  void BeforeDestruction() override;
  bool IncludeLocation() const { return includeLocation_; }
  // The token index is kept by the full-text engine, never rebuilt from
  // records.
  bool CanRebuildIndex() override { return false; }

  // "No entry": records give no token keys.
  [[nodiscard]] int32_t BuildKey(const uint8_t* record, uint8_t* key, bool force, int64_t refNr) override;
  // The tokens only; a positive partial length compares prefixes of it.
  int CompareKeys(const uint8_t* key1, const uint8_t* key2, int32_t fieldCount, int32_t partial) override;
  // -1 or 0 the token (Null when empty), 1 with IncludeLocation the
  // location (LongWord); else `qrErrInvalidDescriptorNumber` (9999).
  void KeyToVariant(const uint8_t* key, int32_t fieldNo, Variant& value) override;
  void BuildTokenKey(std::u16string_view token, uint32_t location, uint8_t* key) const;

  // "Token" is field 0, "Location" field 1 (with IncludeLocation).
  [[nodiscard]] bool GetFieldInfo(int32_t fieldNo, std::string_view fieldName, const uint8_t* key, TqrFieldType& type,
                                  int32_t& units, bool& isNull, const uint8_t*& data) override;
  int32_t GetFieldIndex(std::string_view name) override;
  int32_t GetFieldCount() override { return includeLocation_ ? 2 : 1; }
  IqrFieldTypeSource* GetFieldTypeSource(int32_t fieldNo) override;
  // Describes the token's collation; null without a locale.
  TqrLocaleDescriptor* LocaleDescriptor() const { return localeDescriptor_; }

 private:
  struct FieldType final : IqrFieldTypeSource {
    TqrMainIndexTokenKeyEngine* engine = nullptr;
    TqrFieldType type = TqrFieldType::qrtWideString;
    TqrFieldType GetFieldType() override { return type; }
    int32_t GetUnits() override { return type == TqrFieldType::qrtWideString ? engine->MaxTokenSize() : 4; }
    int32_t GetDecimals() override { return 0; }
    TqrLocaleDescriptor* GetLocaleDescriptor() override { return engine->localeDescriptor_; }
  };
  bool includeLocation_ = false;
  TqrLocaleDescriptor* localeDescriptor_ = nullptr;  // owned
  FieldType tokenField_, locationField_;
};

}  // namespace qr
