// Full-text descriptors: how a table's records are cut into tokens and where
// the tokens are kept.
//
// The description is one custom descriptor named "Fulltext" of the table:
//   TqrFulltextDescriptor ── full-text indices (owned, in creation order)
//                         ── "Fulltext$Blob" BLOB store of the bit arrays
//                         ── "Fulltext$Indices" B*-trees of the token keys
//   TqrFulltextIndexDescriptor ── location index number (a main index)
//                              ── extractor hub, filter hub, token index hub
//   extractors and token indices each own a filter hub; a bit-array token
//   index owns its storage handler.
// The engines of qrsrFulltextEngineBase / qrseFulltextEngineTable are built
// from this tree by class name; here the tree is described, streamed,
// validated and kept in step with the table's field and index numbering.
//
// Invariants:
//   1. A hub member's Number is its position in the hub; an item outside a
//      hub has Number 0.  A stream whose stored number differs is refused
//      (`qrErrStreamVersion` (15498)).
//   2. Location index, main index and extractor field numbers follow the
//      renumbering of the table's indices and fields; the removal of the
//      index or field they name is refused (`qrErrObjectInUse` (15502)).
//   3. A storage handler is never streamed: validation makes it again.
//   4. An item with a locale of its own writes body version 2 with the
//      locale; without one, version 1 as before, so the tokens' collation
//      survives the trip through the table file.
#pragma once

#include "dictionary/index_descriptors.h"
#include "dictionary/table_descriptors.h"
#include "foundation/locale_services.h"
#include "foundation/qrllWideStringCategories.h"
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qr {

class TqrBaseBlobDescriptor;
class TqrFieldDescriptor;
class TqrFieldsDescriptor;
class TqrTokenExtractorHubDescriptor;
class TqrTokenFilterHubDescriptor;
class TqrTokenIndexHubDescriptor;
class TqrBaseBitArrayStorageHandlerDescriptor;

QR_DECLARE_EXCEPTION(EqrFulltextDescriptorException, EqrBaseCustomDescriptorException);
QR_DECLARE_EXCEPTION(EqrTokenIndicesDescriptorException, EqrBaseIndicesDescriptorException);
QR_DECLARE_EXCEPTION(EqrBaseFulltextDictionaryItemException, EqrDictionaryItemException);
QR_DECLARE_EXCEPTION(EqrFulltextIndexDescriptorException, EqrBaseFulltextDictionaryItemException);
QR_DECLARE_EXCEPTION(EqrBaseFulltextIndexDictionaryItemException, EqrBaseFulltextDictionaryItemException);
QR_DECLARE_EXCEPTION(EqrNumberedFulltextIndexDictionaryItemException, EqrBaseFulltextIndexDictionaryItemException);
QR_DECLARE_EXCEPTION(EqrBaseTokenSourceDescriptorException, EqrNumberedFulltextIndexDictionaryItemException);
QR_DECLARE_EXCEPTION(EqrBaseTokenExtractorDescriptorException, EqrBaseTokenSourceDescriptorException);
QR_DECLARE_EXCEPTION(EqrTokenExtractorHubDescriptorException, EqrBaseTokenExtractorDescriptorException);
QR_DECLARE_EXCEPTION(EqrFieldTokenExtractorDescriptorException, EqrBaseTokenExtractorDescriptorException);
QR_DECLARE_EXCEPTION(EqrBaseTokenFilterDescriptorException, EqrBaseTokenSourceDescriptorException);
QR_DECLARE_EXCEPTION(EqrTokenFilterHubDescriptorException, EqrBaseTokenFilterDescriptorException);
QR_DECLARE_EXCEPTION(EqrBaseSeparatorTokenFilterDescriptorException, EqrBaseTokenFilterDescriptorException);
QR_DECLARE_EXCEPTION(EqrWideCharSeparatorTokenFilterDescriptorException, EqrBaseSeparatorTokenFilterDescriptorException);
QR_DECLARE_EXCEPTION(EqrCategorySeparatorTokenFilterDescriptorException, EqrBaseSeparatorTokenFilterDescriptorException);
QR_DECLARE_EXCEPTION(EqrBaseLocaleMappingTokenFilterDescriptorException, EqrBaseTokenFilterDescriptorException);
QR_DECLARE_EXCEPTION(EqrLowercaseLocaleMappingTokenFilterDescriptorException,
                     EqrBaseLocaleMappingTokenFilterDescriptorException);
QR_DECLARE_EXCEPTION(EqrUppercaseLocaleMappingTokenFilterDescriptorException,
                     EqrBaseLocaleMappingTokenFilterDescriptorException);
QR_DECLARE_EXCEPTION(EqrCustomLocaleMappingTokenFilterDescriptorException,
                     EqrBaseLocaleMappingTokenFilterDescriptorException);
QR_DECLARE_EXCEPTION(EqrBaseFoldStringTokenFilterDescriptorException, EqrBaseTokenFilterDescriptorException);
QR_DECLARE_EXCEPTION(EqrPreComposeFoldStringTokenFilterDescriptorException, EqrBaseFoldStringTokenFilterDescriptorException);
QR_DECLARE_EXCEPTION(EqrDecomposeFoldStringTokenFilterDescriptorException, EqrBaseFoldStringTokenFilterDescriptorException);
QR_DECLARE_EXCEPTION(EqrCustomFoldStringTokenFilterDescriptorException, EqrBaseFoldStringTokenFilterDescriptorException);
QR_DECLARE_EXCEPTION(EqrBaseTokenIndexDescriptorException, EqrNumberedFulltextIndexDictionaryItemException);
QR_DECLARE_EXCEPTION(EqrTokenIndexHubDescriptorException, EqrBaseTokenIndexDescriptorException);
QR_DECLARE_EXCEPTION(EqrBitArrayTokenIndexDescriptorException, EqrBaseTokenIndexDescriptorException);
QR_DECLARE_EXCEPTION(EqrMainIndexTokenIndexDescriptorException, EqrBaseTokenIndexDescriptorException);
QR_DECLARE_EXCEPTION(EqrBaseBitArrayStorageHandlerDescriptorException, EqrBaseFulltextIndexDictionaryItemException);
QR_DECLARE_EXCEPTION(EqrSimpleBitArrayStorageHandlerDescriptorException,
                     EqrBaseBitArrayStorageHandlerDescriptorException);

// The name of the custom descriptor and of the two storage slots it owns.
extern const char* const qrFulltextName;
extern const char* const qrFulltextBlobName;
extern const char* const qrFulltextIndicesName;

// ---- containers ---------------------------------------------------------------------

// The B*-trees of the bit-array token indices; a class of its own so that
// items find it by class.
class TqrTokenIndicesDescriptor : public TqrBaseIndicesDescriptor {
  QR_DESCRIPTOR_CLASS(TqrTokenIndicesDescriptor, TqrBaseIndicesDescriptor)
  QR_ITEM_EXCEPTION(EqrTokenIndicesDescriptorException)
 public:
  // Removes the index of that name (ignoring case), telling the listeners;
  // an unknown name does nothing.
  void RemoveIndexByName(std::string_view name);
};

class TqrFulltextIndexDescriptor;

class TqrFulltextDescriptor : public TqrBaseCustomDescriptor {
  QR_DESCRIPTOR_CLASS(TqrFulltextDescriptor, TqrBaseCustomDescriptor)
  QR_ITEM_EXCEPTION(EqrFulltextDescriptorException)
 public:
  TqrFulltextDescriptor();
  ~TqrFulltextDescriptor() override;

  // An empty name becomes "Default"; a used name raises `qrErrNameNotUnique` (10009).  The class
  // defaults to TqrFulltextIndexDescriptor; a negative location index
  // number takes the default location index.
  TqrFulltextIndexDescriptor* AddFulltextIndex(const std::string& name, const ClassInfo* cls = nullptr,
                                               int32_t locationIndexNumber = -1);
  int32_t Count() const { return static_cast<int32_t>(indices_.size()); }
  TqrFulltextIndexDescriptor* GetFulltextIndex(int32_t i) const { return indices_.at(static_cast<size_t>(i)); }
  int32_t FindFulltextIndex(std::string_view name) const { return indices_.Find(name); }
  // A position out of range does nothing.
  void RemoveFulltextIndex(int32_t position);

  TqrBaseBlobDescriptor* GetBlobDescriptor() const { return blob_.get(); }
  TqrTokenIndicesDescriptor* GetIndicesDescriptor() const { return tokenIndices_.get(); }
  // Replace the slot by a new descriptor of the class (defaults
  // TqrHeapBlobDescriptor, TqrTokenIndicesDescriptor).
  TqrBaseBlobDescriptor* CreateBlobDescriptor(const ClassInfo* cls = nullptr);
  TqrTokenIndicesDescriptor* CreateIndicesDescriptor(const ClassInfo* cls = nullptr);
  // The indices descriptor, made when absent.
  TqrTokenIndicesDescriptor* EnsureIndicesDescriptor();

  bool FindRelated(const ClassInfo& cls, TqrDictionaryItem*& item, TqrDictionaryItem* requester) override;
  void Validate() override;
  bool IsEqual(const TqrDictionaryItem& other) const override;
  void WriteTo(TqrWriter& writer, int32_t peerVersion) const override;
  void ReadFrom(TqrReader& reader) override;
  void BeforeDestruction() override;

 private:
  void FreeParts();
  TqrOwnedItemList<TqrFulltextIndexDescriptor> indices_;
  qrOwned<TqrBaseBlobDescriptor> blob_;
  qrOwned<TqrTokenIndicesDescriptor> tokenIndices_;
};

// The table's "Fulltext" descriptor converted to cls (default
// TqrFulltextDescriptor): null when the table has none, EInvalidCast when it
// is of another class.
TqrFulltextDescriptor* qrFindFulltextDescriptor(const TqrBaseTableDescriptor& table, const ClassInfo* cls = nullptr);
// The same, added when absent.
TqrFulltextDescriptor* qrGetFulltextDescriptor(TqrBaseTableDescriptor& table);

// ---- items ------------------------------------------------------------------------

class TqrBaseFulltextDictionaryItem : public TqrLocalizedDictionaryItem {
  QR_CLASS(TqrBaseFulltextDictionaryItem, TqrLocalizedDictionaryItem)
  QR_ITEM_EXCEPTION(EqrBaseFulltextDictionaryItemException)
 public:
  void WriteTo(TqrWriter& writer, int32_t peerVersion) const override;
  void ReadFrom(TqrReader& reader) override;
  // The full-text descriptor above, or null.
  TqrFulltextDescriptor* GetFulltextDescriptor() const { return FindParent<TqrFulltextDescriptor>(); }

 protected:
  // The effective locale's LCID and compare flags, 0 and 0 without one.
  void GetEffectiveCollation(uint32_t& locale, uint32_t& flags);
};

class TqrFulltextIndexDescriptor : public TqrBaseFulltextDictionaryItem {
  QR_DESCRIPTOR_CLASS(TqrFulltextIndexDescriptor, TqrBaseFulltextDictionaryItem)
  QR_ENGINE_FAMILY_REGISTRY
  QR_ITEM_EXCEPTION(EqrFulltextIndexDescriptorException)
 public:
  TqrFulltextIndexDescriptor();
  ~TqrFulltextIndexDescriptor() override;

  // Checks the name (`qrErrInvalidName` (10068)) and the location index (`qrErrInvalidDescriptor` (10004); a negative
  // number takes FindDefaultLocationIndex), makes the three hubs and
  // listens to the table's index numbering.
  virtual void Create(TqrObject* owner, int32_t locationIndexNumber, const std::string& name);

  const std::string& GetName() const { return name_; }
  int32_t GetLocationIndexNumber() const { return locationIndex_; }
  void SetLocationIndexNumber(int32_t number);
  TqrTokenExtractorHubDescriptor* GetTokenExtractorHub() const { return extractors_.get(); }
  TqrTokenFilterHubDescriptor* GetTokenFilterHub() const { return filters_.get(); }
  TqrTokenIndexHubDescriptor* GetTokenIndexHub() const { return tokenIndices_.get(); }

  // An index of the table whose key is one unsigned 32-bit or
  // auto-increment field and that does not allow duplicates.
  bool IsValidLocationIndex(int32_t number);
  // `qrErrInvalidDescriptor` (10004) "Invalid location index (%d)" when the number is not valid.
  void CheckLocationIndex(int32_t number);
  // The default index when valid, else the lowest valid one, else -1.
  int32_t FindDefaultLocationIndex();
  TqrIndexDescriptor* GetLocationIndex();

  void IndicesChanged(bool checking, int32_t oldNumber, int32_t newNumber) override;
  void Validate() override;
  bool IsEqual(const TqrDictionaryItem& other) const override;
  void WriteTo(TqrWriter& writer, int32_t peerVersion) const override;
  void ReadFrom(TqrReader& reader) override;
  void BeforeDestruction() override;

 private:
  using TqrDictionaryItem::Create;
  std::string name_;
  int32_t locationIndex_ = -1;
  qrOwned<TqrTokenExtractorHubDescriptor> extractors_;
  qrOwned<TqrTokenFilterHubDescriptor> filters_;
  qrOwned<TqrTokenIndexHubDescriptor> tokenIndices_;
};

class TqrBaseFulltextIndexDictionaryItem : public TqrBaseFulltextDictionaryItem {
  QR_CLASS(TqrBaseFulltextIndexDictionaryItem, TqrBaseFulltextDictionaryItem)
  QR_ITEM_EXCEPTION(EqrBaseFulltextIndexDictionaryItemException)
 public:
  void WriteTo(TqrWriter& writer, int32_t peerVersion) const override;
  void ReadFrom(TqrReader& reader) override;
  // The full-text index above, or null.
  TqrFulltextIndexDescriptor* GetFulltextIndex() const { return FindParent<TqrFulltextIndexDescriptor>(); }
};

class TqrNumberedFulltextIndexDictionaryItem : public TqrBaseFulltextIndexDictionaryItem {
  QR_CLASS(TqrNumberedFulltextIndexDictionaryItem, TqrBaseFulltextIndexDictionaryItem)
  QR_ITEM_EXCEPTION(EqrNumberedFulltextIndexDictionaryItemException)
 public:
  int32_t GetNumber() const { return number_; }
  void SetNumber(int32_t number) { number_ = number; }
  void WriteTo(TqrWriter& writer, int32_t peerVersion) const override;
  void ReadFrom(TqrReader& reader) override;

 private:
  int32_t number_ = 0;
};

class TqrBaseTokenSourceDescriptor : public TqrNumberedFulltextIndexDictionaryItem {
  QR_CLASS(TqrBaseTokenSourceDescriptor, TqrNumberedFulltextIndexDictionaryItem)
  QR_ITEM_EXCEPTION(EqrBaseTokenSourceDescriptorException)
 public:
  void WriteTo(TqrWriter& writer, int32_t peerVersion) const override;
  void ReadFrom(TqrReader& reader) override;
};

// ---- hubs -------------------------------------------------------------------------

// The members of a hub: names (unique without case) with their items, in
// order; a member's Number is its position.
template <class Member>
class TqrFulltextHubMembers {
 public:
  TqrFulltextHubMembers() = default;
  TqrFulltextHubMembers(const TqrFulltextHubMembers&) = delete;
  TqrFulltextHubMembers& operator=(const TqrFulltextHubMembers&) = delete;
  ~TqrFulltextHubMembers() { Clear(); }

  int32_t Count() const { return static_cast<int32_t>(members_.size()); }
  Member* Get(int32_t i) const { return members_.at(static_cast<size_t>(i)).second.get(); }
  const std::string& Name(int32_t i) const { return members_.at(static_cast<size_t>(i)).first; }
  int32_t Find(std::string_view name) const {
    for (size_t i = 0; i < members_.size(); ++i)
      if (qrSameText(members_[i].first, name)) return static_cast<int32_t>(i);
    return -1;
  }
  Member* Add(std::string name, qrOwned<Member> member) {
    member->SetNumber(Count());
    members_.emplace_back(std::move(name), std::move(member));
    return members_.back().second.get();
  }
  void Delete(int32_t i) {
    if (i < 0 || i >= Count()) return;
    // Freed while still listed: a token index finds its own name on the way
    // out, to drop the trees named after it.
    qrOwned<Member>& slot = members_[static_cast<size_t>(i)].second;
    free(slot.get());
    (void)slot.release();
    members_.erase(members_.begin() + i);
    for (int32_t k = i; k < Count(); ++k) members_[static_cast<size_t>(k)].second->SetNumber(k);
  }
  // From the last member to the first.
  void Clear() {
    while (!members_.empty()) Delete(Count() - 1);
  }

 private:
  std::vector<std::pair<std::string, qrOwned<Member>>> members_;
};

class TqrBaseTokenFilterDescriptor;
class TqrBaseTokenExtractorDescriptor;
class TqrBaseTokenIndexDescriptor;

class TqrBaseTokenExtractorDescriptor : public TqrBaseTokenSourceDescriptor {
  QR_CLASS(TqrBaseTokenExtractorDescriptor, TqrBaseTokenSourceDescriptor)
  QR_ENGINE_FAMILY_REGISTRY
  QR_ITEM_EXCEPTION(EqrBaseTokenExtractorDescriptorException)
 public:
  TqrBaseTokenExtractorDescriptor();
  ~TqrBaseTokenExtractorDescriptor() override;
  // Makes the extractor's own filter hub.
  void Create(TqrObject* owner) override;
  TqrTokenFilterHubDescriptor* GetTokenFilterHub() const { return filters_.get(); }
  void Validate() override;
  bool IsEqual(const TqrDictionaryItem& other) const override;
  void WriteTo(TqrWriter& writer, int32_t peerVersion) const override;
  void ReadFrom(TqrReader& reader) override;
  void BeforeDestruction() override;

 private:
  qrOwned<TqrTokenFilterHubDescriptor> filters_;
};

class TqrBaseTokenFilterDescriptor : public TqrBaseTokenSourceDescriptor {
  QR_CLASS(TqrBaseTokenFilterDescriptor, TqrBaseTokenSourceDescriptor)
  QR_ENGINE_FAMILY_REGISTRY
  QR_ITEM_EXCEPTION(EqrBaseTokenFilterDescriptorException)
 public:
  void WriteTo(TqrWriter& writer, int32_t peerVersion) const override;
  void ReadFrom(TqrReader& reader) override;
};

class TqrBaseTokenIndexDescriptor : public TqrNumberedFulltextIndexDictionaryItem {
  QR_CLASS(TqrBaseTokenIndexDescriptor, TqrNumberedFulltextIndexDictionaryItem)
  QR_ENGINE_FAMILY_REGISTRY
  QR_ITEM_EXCEPTION(EqrBaseTokenIndexDescriptorException)
 public:
  TqrBaseTokenIndexDescriptor();
  ~TqrBaseTokenIndexDescriptor() override;
  // Makes the token index's own filter hub.
  void Create(TqrObject* owner) override;
  TqrTokenFilterHubDescriptor* GetTokenFilterHub() const { return filters_.get(); }
  // The name under which the owning token index hub keeps this index; empty
  // outside a token index hub.
  std::string GetName() const;
  void Validate() override;
  bool IsEqual(const TqrDictionaryItem& other) const override;
  void WriteTo(TqrWriter& writer, int32_t peerVersion) const override;
  void ReadFrom(TqrReader& reader) override;
  void BeforeDestruction() override;

 private:
  qrOwned<TqrTokenFilterHubDescriptor> filters_;
};

class TqrTokenExtractorHubDescriptor : public TqrBaseTokenExtractorDescriptor {
  QR_DESCRIPTOR_CLASS(TqrTokenExtractorHubDescriptor, TqrBaseTokenExtractorDescriptor)
  QR_ITEM_EXCEPTION(EqrTokenExtractorHubDescriptorException)
 public:
  // The name must be an identifier (`qrErrInvalidName` (10068)) not yet in the hub (`qrErrNameNotUnique` (10009)); the
  // class defaults to TqrFieldTokenExtractorDescriptor.
  TqrBaseTokenExtractorDescriptor* AddTokenExtractor(const std::string& name, const ClassInfo* cls = nullptr);
  void Delete(int32_t position);
  void Clear();
  int32_t Count() const { return members_.Count(); }
  TqrBaseTokenExtractorDescriptor* GetTokenExtractor(int32_t i) const { return members_.Get(i); }
  const std::string& GetName(int32_t i) const { return members_.Name(i); }
  int32_t Find(std::string_view name) const { return members_.Find(name); }

  void Validate() override;
  bool IsEqual(const TqrDictionaryItem& other) const override;
  void WriteTo(TqrWriter& writer, int32_t peerVersion) const override;
  void ReadFrom(TqrReader& reader) override;
  void BeforeDestruction() override;

 private:
  TqrFulltextHubMembers<TqrBaseTokenExtractorDescriptor> members_;
};

class TqrTokenFilterHubDescriptor : public TqrBaseTokenFilterDescriptor {
  QR_DESCRIPTOR_CLASS(TqrTokenFilterHubDescriptor, TqrBaseTokenFilterDescriptor)
  QR_ITEM_EXCEPTION(EqrTokenFilterHubDescriptorException)
 public:
  // An empty name becomes "Default"; the class defaults to
  // TqrWideCharSeparatorTokenFilterDescriptor.
  TqrBaseTokenFilterDescriptor* AddTokenFilter(const std::string& name, const ClassInfo* cls = nullptr);
  void Delete(int32_t position);
  void Clear();
  int32_t Count() const { return members_.Count(); }
  TqrBaseTokenFilterDescriptor* GetTokenFilter(int32_t i) const { return members_.Get(i); }
  const std::string& GetName(int32_t i) const { return members_.Name(i); }
  int32_t Find(std::string_view name) const { return members_.Find(name); }

  void Validate() override;
  bool IsEqual(const TqrDictionaryItem& other) const override;
  void WriteTo(TqrWriter& writer, int32_t peerVersion) const override;
  void ReadFrom(TqrReader& reader) override;
  void BeforeDestruction() override;

 private:
  TqrFulltextHubMembers<TqrBaseTokenFilterDescriptor> members_;
};

class TqrTokenIndexHubDescriptor : public TqrBaseTokenIndexDescriptor {
  QR_DESCRIPTOR_CLASS(TqrTokenIndexHubDescriptor, TqrBaseTokenIndexDescriptor)
  QR_ITEM_EXCEPTION(EqrTokenIndexHubDescriptorException)
 public:
  // An empty name becomes "Default"; the class defaults to
  // TqrBitArrayTokenIndexDescriptor.
  TqrBaseTokenIndexDescriptor* AddTokenIndex(const std::string& name, const ClassInfo* cls = nullptr);
  void Delete(int32_t position);
  void Clear();
  int32_t Count() const { return members_.Count(); }
  TqrBaseTokenIndexDescriptor* GetTokenIndex(int32_t i) const { return members_.Get(i); }
  const std::string& GetName(int32_t i) const { return members_.Name(i); }
  int32_t Find(std::string_view name) const { return members_.Find(name); }

  void Validate() override;
  bool IsEqual(const TqrDictionaryItem& other) const override;
  void WriteTo(TqrWriter& writer, int32_t peerVersion) const override;
  void ReadFrom(TqrReader& reader) override;
  void BeforeDestruction() override;

 private:
  TqrFulltextHubMembers<TqrBaseTokenIndexDescriptor> members_;
};

// ---- extractors -----------------------------------------------------------------------

class TqrFieldTokenExtractorDescriptor : public TqrBaseTokenExtractorDescriptor {
  QR_DESCRIPTOR_CLASS(TqrFieldTokenExtractorDescriptor, TqrBaseTokenExtractorDescriptor)
  QR_ITEM_EXCEPTION(EqrFieldTokenExtractorDescriptorException)
 public:
  // Listens to the table's field numbering.
  void Create(TqrObject* owner) override;
  int32_t GetFieldNumber() const { return fieldNumber_; }
  void SetFieldNumber(int32_t number);
  // The field at FieldNumber; null for a negative number or without fields.
  TqrFieldDescriptor* GetField();

  void FieldsChanged(bool checking, int32_t oldNumber, int32_t newNumber) override;
  void Validate() override;
  bool IsEqual(const TqrDictionaryItem& other) const override;
  void WriteTo(TqrWriter& writer, int32_t peerVersion) const override;
  void ReadFrom(TqrReader& reader) override;

 private:
  int32_t fieldNumber_ = -1;
};

// ---- filters --------------------------------------------------------------------------

class TqrBaseSeparatorTokenFilterDescriptor : public TqrBaseTokenFilterDescriptor {
  QR_CLASS(TqrBaseSeparatorTokenFilterDescriptor, TqrBaseTokenFilterDescriptor)
  QR_ITEM_EXCEPTION(EqrBaseSeparatorTokenFilterDescriptorException)
 public:
  int32_t GetSeparatorDistance() const { return separatorDistance_; }
  void SetSeparatorDistance(int32_t distance);
  void WriteTo(TqrWriter& writer, int32_t peerVersion) const override;
  void ReadFrom(TqrReader& reader) override;

 private:
  int32_t separatorDistance_ = 1;
};

class TqrWideCharSeparatorTokenFilterDescriptor : public TqrBaseSeparatorTokenFilterDescriptor {
  QR_DESCRIPTOR_CLASS(TqrWideCharSeparatorTokenFilterDescriptor, TqrBaseSeparatorTokenFilterDescriptor)
  QR_ITEM_EXCEPTION(EqrWideCharSeparatorTokenFilterDescriptorException)
 public:
  char16_t GetSeparatorChar() const { return separatorChar_; }
  void SetSeparatorChar(char16_t c);
  void WriteTo(TqrWriter& writer, int32_t peerVersion) const override;
  void ReadFrom(TqrReader& reader) override;

 private:
  char16_t separatorChar_ = u' ';
};

// Categories 9, 10, 11, 21-25, 44, 45 and 53: blanks, line and paragraph
// separators, punctuation that opens, closes, quotes or stands alone.
constexpr TqrCategorySet qrDefaultSeparatorCategorySet = {0x00, 0x0E, 0xE0, 0x03, 0x00, 0x30, 0x20};

class TqrCategorySeparatorTokenFilterDescriptor : public TqrBaseSeparatorTokenFilterDescriptor {
  QR_DESCRIPTOR_CLASS(TqrCategorySeparatorTokenFilterDescriptor, TqrBaseSeparatorTokenFilterDescriptor)
  QR_ITEM_EXCEPTION(EqrCategorySeparatorTokenFilterDescriptorException)
 public:
  const TqrCategorySet& GetSeparatorCategories() const { return categories_; }
  void SetSeparatorCategories(const TqrCategorySet& set);
  void WriteTo(TqrWriter& writer, int32_t peerVersion) const override;
  void ReadFrom(TqrReader& reader) override;

 private:
  TqrCategorySet categories_ = qrDefaultSeparatorCategorySet;
};

class TqrBaseLocaleMappingTokenFilterDescriptor : public TqrBaseTokenFilterDescriptor {
  QR_CLASS(TqrBaseLocaleMappingTokenFilterDescriptor, TqrBaseTokenFilterDescriptor)
  QR_ITEM_EXCEPTION(EqrBaseLocaleMappingTokenFilterDescriptorException)
 public:
  // The locale-mapping flags of the filter.
  virtual uint32_t GetMapFlags() const = 0;
  void WriteTo(TqrWriter& writer, int32_t peerVersion) const override;
  void ReadFrom(TqrReader& reader) override;
};

class TqrLowercaseLocaleMappingTokenFilterDescriptor : public TqrBaseLocaleMappingTokenFilterDescriptor {
  QR_DESCRIPTOR_CLASS(TqrLowercaseLocaleMappingTokenFilterDescriptor, TqrBaseLocaleMappingTokenFilterDescriptor)
  QR_ITEM_EXCEPTION(EqrLowercaseLocaleMappingTokenFilterDescriptorException)
 public:
  uint32_t GetMapFlags() const override { return LCMAP_LOWERCASE; }
};

class TqrUppercaseLocaleMappingTokenFilterDescriptor : public TqrBaseLocaleMappingTokenFilterDescriptor {
  QR_DESCRIPTOR_CLASS(TqrUppercaseLocaleMappingTokenFilterDescriptor, TqrBaseLocaleMappingTokenFilterDescriptor)
  QR_ITEM_EXCEPTION(EqrUppercaseLocaleMappingTokenFilterDescriptorException)
 public:
  uint32_t GetMapFlags() const override { return LCMAP_UPPERCASE; }
};

class TqrCustomLocaleMappingTokenFilterDescriptor : public TqrBaseLocaleMappingTokenFilterDescriptor {
  QR_DESCRIPTOR_CLASS(TqrCustomLocaleMappingTokenFilterDescriptor, TqrBaseLocaleMappingTokenFilterDescriptor)
  QR_ITEM_EXCEPTION(EqrCustomLocaleMappingTokenFilterDescriptorException)
 public:
  uint32_t GetMapFlags() const override { return static_cast<uint32_t>(mapFlags_); }
  void SetMapFlags(int32_t flags);
  void WriteTo(TqrWriter& writer, int32_t peerVersion) const override;
  void ReadFrom(TqrReader& reader) override;

 private:
  int32_t mapFlags_ = 0;
};

class TqrBaseFoldStringTokenFilterDescriptor : public TqrBaseTokenFilterDescriptor {
  QR_CLASS(TqrBaseFoldStringTokenFilterDescriptor, TqrBaseTokenFilterDescriptor)
  QR_ITEM_EXCEPTION(EqrBaseFoldStringTokenFilterDescriptorException)
 public:
  // The folding flags of the filter.
  virtual uint32_t GetMapFlags() const = 0;
  void WriteTo(TqrWriter& writer, int32_t peerVersion) const override;
  void ReadFrom(TqrReader& reader) override;
};

class TqrPreComposeFoldStringTokenFilterDescriptor : public TqrBaseFoldStringTokenFilterDescriptor {
  QR_DESCRIPTOR_CLASS(TqrPreComposeFoldStringTokenFilterDescriptor, TqrBaseFoldStringTokenFilterDescriptor)
  QR_ITEM_EXCEPTION(EqrPreComposeFoldStringTokenFilterDescriptorException)
 public:
  uint32_t GetMapFlags() const override { return MAP_PRECOMPOSED; }
};

class TqrDecomposeFoldStringTokenFilterDescriptor : public TqrBaseFoldStringTokenFilterDescriptor {
  QR_DESCRIPTOR_CLASS(TqrDecomposeFoldStringTokenFilterDescriptor, TqrBaseFoldStringTokenFilterDescriptor)
  QR_ITEM_EXCEPTION(EqrDecomposeFoldStringTokenFilterDescriptorException)
 public:
  uint32_t GetMapFlags() const override { return MAP_COMPOSITE; }
};

class TqrCustomFoldStringTokenFilterDescriptor : public TqrBaseFoldStringTokenFilterDescriptor {
  QR_DESCRIPTOR_CLASS(TqrCustomFoldStringTokenFilterDescriptor, TqrBaseFoldStringTokenFilterDescriptor)
  QR_ITEM_EXCEPTION(EqrCustomFoldStringTokenFilterDescriptorException)
 public:
  uint32_t GetMapFlags() const override { return static_cast<uint32_t>(foldFlags_); }
  void SetFoldFlags(int32_t flags);
  void WriteTo(TqrWriter& writer, int32_t peerVersion) const override;
  void ReadFrom(TqrReader& reader) override;

 private:
  int32_t foldFlags_ = 0;
};

// ---- token indices ----------------------------------------------------------------------

class TqrBitArrayTokenIndexDescriptor : public TqrBaseTokenIndexDescriptor {
  QR_DESCRIPTOR_CLASS(TqrBitArrayTokenIndexDescriptor, TqrBaseTokenIndexDescriptor)
  QR_ITEM_EXCEPTION(EqrBitArrayTokenIndexDescriptorException)
 public:
  TqrBitArrayTokenIndexDescriptor();
  ~TqrBitArrayTokenIndexDescriptor() override;

  int32_t GetMaxTokenSize() const { return maxTokenSize_; }
  void SetMaxTokenSize(int32_t n);
  bool GetPerFieldIndex() const { return perField_; }
  void SetPerFieldIndex(bool on);
  bool GetPerLocationIndex() const { return perLocation_; }
  void SetPerLocationIndex(bool on);
  bool GetSegmentIndex() const { return segment_; }
  void SetSegmentIndex(bool on);
  TqrBaseBitArrayStorageHandlerDescriptor* GetBitArrayStorageHandler() const { return handler_.get(); }
  // Replaces the handler by one of the class (default
  // TqrSimpleBitArrayStorageHandlerDescriptor).
  TqrBaseBitArrayStorageHandlerDescriptor* CreateBitArrayStorageHandler(const ClassInfo* cls = nullptr);

  // Full-text index name "$" token index name, then "$" suffix when given.
  std::string GetIndexName(std::string_view suffix = {}) const;
  // The token tree and the reversed-token tree in "Fulltext$Indices", or
  // null.
  TqrIndexDescriptor* FindIndex() const;
  TqrIndexDescriptor* FindReverseIndex() const;
  void DropIndex();
  void DropReverseIndex();

  void Validate() override;
  bool IsEqual(const TqrDictionaryItem& other) const override;
  void WriteTo(TqrWriter& writer, int32_t peerVersion) const override;
  void ReadFrom(TqrReader& reader) override;
  void BeforeDestruction() override;

 private:
  TqrIndexDescriptor* FindNamedIndex(const std::string& name) const;
  void DropNamedIndex(const std::string& name);
  int32_t maxTokenSize_ = 20;
  bool perField_ = false;
  bool perLocation_ = true;
  bool segment_ = false;
  qrOwned<TqrBaseBitArrayStorageHandlerDescriptor> handler_;
};

class TqrMainIndexTokenIndexDescriptor : public TqrBaseTokenIndexDescriptor {
  QR_DESCRIPTOR_CLASS(TqrMainIndexTokenIndexDescriptor, TqrBaseTokenIndexDescriptor)
  QR_ITEM_EXCEPTION(EqrMainIndexTokenIndexDescriptorException)
 public:
  // Listens to the table's index numbering.
  void Create(TqrObject* owner) override;
  int32_t GetMainIndexNumber() const { return mainIndex_; }
  void SetMainIndexNumber(int32_t number);
  bool GetIgnoreCase() const { return ignoreCase_; }
  void SetIgnoreCase(bool on);
  // Checks MainIndexNumber (`qrErrNoSuchIndex` (9997), `qrErrInvalidDescriptor` (10004)) and answers that index.
  TqrIndexDescriptor* GetMainIndex();

  void IndicesChanged(bool checking, int32_t oldNumber, int32_t newNumber) override;
  void Validate() override;
  bool IsEqual(const TqrDictionaryItem& other) const override;
  void WriteTo(TqrWriter& writer, int32_t peerVersion) const override;
  void ReadFrom(TqrReader& reader) override;

 private:
  int32_t mainIndex_ = -1;
  bool ignoreCase_ = true;
};

// ---- storage handlers ---------------------------------------------------------------------

class TqrBaseBitArrayStorageHandlerDescriptor : public TqrBaseFulltextIndexDictionaryItem {
  QR_CLASS(TqrBaseBitArrayStorageHandlerDescriptor, TqrBaseFulltextIndexDictionaryItem)
  QR_ENGINE_FAMILY_REGISTRY
  QR_ITEM_EXCEPTION(EqrBaseBitArrayStorageHandlerDescriptorException)
};

class TqrSimpleBitArrayStorageHandlerDescriptor : public TqrBaseBitArrayStorageHandlerDescriptor {
  QR_DESCRIPTOR_CLASS(TqrSimpleBitArrayStorageHandlerDescriptor, TqrBaseBitArrayStorageHandlerDescriptor)
  QR_ITEM_EXCEPTION(EqrSimpleBitArrayStorageHandlerDescriptorException)
 public:
  // Makes the full-text descriptor's BLOB store when it has none.
  void Validate() override;
};

// Registers the descriptor classes in their families; counted like
// qrRegisterDictionary, which calls it.
void qrRegisterFulltextDescriptors();
void qrUnregisterFulltextDescriptors();

}  // namespace qr
