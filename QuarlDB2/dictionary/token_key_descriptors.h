// Key descriptors of full-text token indices.  A bit-array token key stands
// for one token (optionally of one extractor) in one segment of record
// locations; a main-index token key is a token (optionally with the record's
// location) in an ordinary index of the table.  Their layouts and order
// belong to the engines of qrsdKeyEngineToken; here are the settings, the
// key lengths and the stream bodies.
//
// Invariants:
//   1. Token keys have no null state (MayContainNulls is false).
//   2. The settings are copied in by the full-text index that uses the key
//      when it is validated; every setter checks that the dictionary may be
//      changed.
//   3. A main-index key with the location is written as body version 2,
//      which peers below 20700 cannot read: writing it for them fails with
//      `qrErrIncompatibleVersion` (12039) instead of sending what they would misread.
#pragma once

#include "dictionary/index_descriptors.h"
#include <cstdint>

namespace qr {

// The longest token a key may keep, so key lengths stay in 16 bits.
constexpr int32_t qrMaxTokenKeySize = 16000;
QR_DECLARE_EXCEPTION(EqrBitArrayTokenKeyDescriptorException, EqrBaseKeyDescriptorException);
QR_DECLARE_EXCEPTION(EqrMainIndexTokenKeyDescriptorException, EqrBaseKeyDescriptorException);

// Peers from this version read main-index token keys with the location.
constexpr int32_t qrTokenKeyLocationVersion = 20700;

class TqrBitArrayTokenKeyDescriptor : public TqrBaseKeyDescriptor {
  QR_DESCRIPTOR_CLASS(TqrBitArrayTokenKeyDescriptor, TqrBaseKeyDescriptor)
  QR_ITEM_EXCEPTION(EqrBitArrayTokenKeyDescriptorException)
 public:
  int32_t GetMaxTokenSize() const { return maxTokenSize_; }
  void SetMaxTokenSize(int32_t n);
  bool GetPerFieldIndex() const { return perFieldIndex_; }
  void SetPerFieldIndex(bool on);
  bool GetReverse() const { return reverse_; }
  void SetReverse(bool on);
  uint32_t GetLocale() const { return locale_; }
  void SetLocale(uint32_t lcid);
  uint32_t GetFlags() const { return flags_; }
  void SetFlags(uint32_t flags);

  // 2 x MaxTokenSize + 4, + 2 with PerFieldIndex.
  int32_t GetKeyLength() override;
  bool MayContainNulls() override { return false; }
  bool IsEqual(const TqrDictionaryItem& other) const override;
  void WriteTo(TqrWriter& writer, int32_t peerVersion) const override;
  void ReadFrom(TqrReader& reader) override;

 private:
  int32_t maxTokenSize_ = 20;
  bool perFieldIndex_ = false;
  bool reverse_ = false;
  uint32_t locale_ = 0;
  uint32_t flags_ = 0;
};

class TqrMainIndexTokenKeyDescriptor : public TqrBaseKeyDescriptor {
  QR_DESCRIPTOR_CLASS(TqrMainIndexTokenKeyDescriptor, TqrBaseKeyDescriptor)
  QR_ITEM_EXCEPTION(EqrMainIndexTokenKeyDescriptorException)
 public:
  int32_t GetMaxTokenSize() const { return maxTokenSize_; }
  void SetMaxTokenSize(int32_t n);
  uint32_t GetLocale() const { return locale_; }
  void SetLocale(uint32_t lcid);
  uint32_t GetFlags() const { return flags_; }
  void SetFlags(uint32_t flags);
  bool GetIncludeLocation() const { return includeLocation_; }
  void SetIncludeLocation(bool on);

  // 2 x MaxTokenSize + 2, + 4 with IncludeLocation.
  int32_t GetKeyLength() override;
  bool MayContainNulls() override { return false; }
  bool IsEqual(const TqrDictionaryItem& other) const override;
  void WriteTo(TqrWriter& writer, int32_t peerVersion) const override;
  void ReadFrom(TqrReader& reader) override;

 private:
  int32_t maxTokenSize_ = 20;
  uint32_t locale_ = 0;
  uint32_t flags_ = 0;
  bool includeLocation_ = false;
};

}  // namespace qr
