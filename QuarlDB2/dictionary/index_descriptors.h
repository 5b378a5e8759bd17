// Locale, key, key-field and index descriptors.
//
// A table's indices are one TqrMainIndicesDescriptor holding
// TqrIndexDescriptor items; each index owns a key descriptor that says how
// its key is built from a record: the record's reference number
// (TqrRefKeyDescriptor), a row of key fields with null flags
// (TqrCompKeyDescriptor) or without (TqrNoNullCompKeyDescriptor).  Key
// engines and the indices engine are built from these; this module only
// describes them, computes key lengths and keeps numbers straight when
// fields, files or indices are renumbered.
//
// Invariants:
//   1. An index's number is its position in its indices descriptor; the
//      default index is -1 exactly when there are no indices.
//   2. A composite key's cached length is -1 or the length its key fields
//      give; every change of its key fields or their limits invalidates it.
//   3. A key field naming a field by number listens to the table's field
//      renumbering and refuses the removal of its field (`qrErrObjectInUse` (15502)).
#pragma once

#include "dictionary/dictionary_item.h"
#include "dictionary/owned_item_list.h"
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace qr {

class TqrBaseFilterDescriptor;

class TqrBaseTableDescriptor;
class TqrFieldDescriptor;
class TqrFileDescriptor;

class TqrLocaleDescriptor : public TqrDictionaryItem {
  QR_DESCRIPTOR_CLASS(TqrLocaleDescriptor, TqrDictionaryItem)
  QR_ENGINE_FAMILY_REGISTRY
  QR_ITEM_EXCEPTION(EqrLocaleDescriptorException)
 public:
  // Sets the locale to the default LCID and every option false.
  void Create(TqrObject* owner) override;

  uint32_t GetLocale() const { return locale_; }
  // 0 stays 0; any other value is normalised as the system does for its
  // default and neutral identifiers.
  void SetLocale(uint32_t lcid);
  uint32_t GetCompareFlags() const;
  void SetCompareFlags(uint32_t flags);
  bool GetIgnoreKanaType() const { return options_[0]; }
  bool GetIgnoreNonSpace() const { return options_[1]; }
  bool GetIgnoreSymbols() const { return options_[2]; }
  bool GetIgnoreWidth() const { return options_[3]; }
  bool GetStringSort() const { return options_[4]; }
  bool GetOption(int index) const { return options_[index]; }
  void SetOption(int index, bool value);
  uint16_t GetOverrideCodePage() const { return overrideCodePage_; }
  void SetOverrideCodePage(uint16_t codePage);
  // The locale's default ANSI code page; 0 for locale 0.  A locale the
  // system does not have raises `qrErrInvalidLanguageDriver` (10043), as Validate does.
  uint16_t GetAnsiCodePage() const;
  uint16_t GetStorageCodePage() const;

  void Validate() override;
  bool IsEqual(const TqrDictionaryItem& other) const override;
  void WriteTo(TqrWriter& writer, int32_t peerVersion) const override;
  void ReadFrom(TqrReader& reader) override;

  static constexpr uint32_t qrCompareIgnoreKanaType = 0x10000;
  static constexpr uint32_t qrCompareIgnoreNonSpace = 0x2;
  static constexpr uint32_t qrCompareIgnoreSymbols = 0x4;
  static constexpr uint32_t qrCompareIgnoreWidth = 0x20000;
  static constexpr uint32_t qrCompareStringSort = 0x1000;

 private:
  void CheckLocaleInstalled() const;
  uint32_t locale_ = 0;
  bool options_[5] = {false, false, false, false, false};
  uint16_t overrideCodePage_ = 0;
};

// ---- keys --------------------------------------------------------------------

class TqrBaseKeyDescriptor : public TqrDictionaryItem {
  QR_CLASS(TqrBaseKeyDescriptor, TqrDictionaryItem)
  QR_ENGINE_FAMILY_REGISTRY
  QR_ITEM_EXCEPTION(EqrBaseKeyDescriptorException)
 public:
  virtual bool IsValidForTable(TqrBaseTableDescriptor* table) { return true; }
  virtual int32_t GetKeyLength() = 0;
  virtual bool MayContainNulls() { return true; }
  // Out of line: the filter's class is only declared here.
  TqrBaseKeyDescriptor();
  ~TqrBaseKeyDescriptor() override;

  // The optional filter of the key's records.
  bool HasKeyFilter() const { return keyFilter_ != nullptr; }
  TqrBaseFilterDescriptor* GetKeyFilter() const { return keyFilter_.get(); }
  // Replaces the filter; the key owns the new one (null removes it).
  void SetKeyFilter(TqrBaseFilterDescriptor* filter);

  void WriteTo(TqrWriter& writer, int32_t peerVersion) const override;
  void ReadFrom(TqrReader& reader) override;
  void BeforeDestruction() override;

 private:
  qrOwned<TqrBaseFilterDescriptor> keyFilter_;
};

class TqrRefKeyDescriptor : public TqrBaseKeyDescriptor {
  QR_DESCRIPTOR_CLASS(TqrRefKeyDescriptor, TqrBaseKeyDescriptor)
  QR_ITEM_EXCEPTION(EqrRefKeyDescriptorException)
 public:
  int32_t GetKeyLength() override { return 8; }
  bool MayContainNulls() override { return false; }
  void WriteTo(TqrWriter& writer, int32_t peerVersion) const override;
  void ReadFrom(TqrReader& reader) override;
};

enum class TqrNullBehaviour : uint8_t { nbTop, nbBottom, nbAsAscend, nbFilterNull, nbFilterNonNull };
const char* qrNullBehaviourName(TqrNullBehaviour b);
bool qrNullBehaviourFromName(std::string_view name, TqrNullBehaviour& b);

class TqrKeyFieldDescriptor : public TqrLocalizedDictionaryItem {
  QR_DESCRIPTOR_CLASS(TqrKeyFieldDescriptor, TqrLocalizedDictionaryItem)
  QR_ENGINE_FAMILY_REGISTRY
  QR_ITEM_EXCEPTION(EqrKeyFieldDescriptorException)
 public:
  // A field number, or qrKeyFieldOfParent for the field descriptor above.
  virtual void Create(TqrObject* owner, int32_t fieldNumber);
  virtual bool IsFieldNumberValid(TqrBaseTableDescriptor* table);
  virtual bool MayBeNull();

  int32_t GetFieldNumber() const { return fieldNumber_; }
  TqrFieldDescriptor* GetFieldDescriptor();
  int32_t GetKeyLength();
  int32_t GetKeyChars();

  const std::string& GetDescription() const { return description_; }
  void SetDescription(const std::string& text);
  const std::string& GetKeyFieldEngine() const { return keyFieldEngine_; }
  void SetKeyFieldEngine(const std::string& name);
  bool GetAscending() const { return ascending_; }
  void SetAscending(bool ascending);
  int32_t GetKeyByteLimit() const { return overrideBytes_; }
  void SetKeyByteLimit(int32_t n);
  int32_t GetKeyCharLimit() const { return overrideChars_; }
  void SetKeyCharLimit(int32_t n);
  TqrNullBehaviour GetNullBehaviour() const { return nullBehaviour_; }
  void SetNullBehaviour(TqrNullBehaviour b);

  TqrLocaleDescriptor* GetInheritedLocaleDescriptor() override;
  void FieldsChanged(bool checking, int32_t oldNumber, int32_t newNumber) override;
  void Validate() override;
  bool IsEqual(const TqrDictionaryItem& other) const override;
  void WriteTo(TqrWriter& writer, int32_t peerVersion) const override;
  void ReadFrom(TqrReader& reader) override;

 protected:
  void InvalidateOwnerKeyLength();

 private:
  int32_t fieldNumber_ = 0;
  std::string description_;
  std::string keyFieldEngine_;
  bool ascending_ = true;
  int32_t overrideBytes_ = 0;
  int32_t overrideChars_ = 0;
  TqrNullBehaviour nullBehaviour_ = TqrNullBehaviour::nbTop;
};

class TqrTextKeyFieldDescriptor : public TqrKeyFieldDescriptor {
  QR_DESCRIPTOR_CLASS(TqrTextKeyFieldDescriptor, TqrKeyFieldDescriptor)
  QR_ITEM_EXCEPTION(EqrTextKeyFieldDescriptorException)
 public:
  bool GetIgnoreCase() const { return ignoreCase_; }
  void SetIgnoreCase(bool ignoreCase);
  bool IsEqual(const TqrDictionaryItem& other) const override;
  void WriteTo(TqrWriter& writer, int32_t peerVersion) const override;
  void ReadFrom(TqrReader& reader) override;

 private:
  bool ignoreCase_ = false;
};

class TqrExtTextKeyFieldDescriptor : public TqrTextKeyFieldDescriptor {
  QR_DESCRIPTOR_CLASS(TqrExtTextKeyFieldDescriptor, TqrTextKeyFieldDescriptor)
  QR_ITEM_EXCEPTION(EqrExtTextKeyFieldDescriptorException)
 public:
  void WriteTo(TqrWriter& writer, int32_t peerVersion) const override;
  void ReadFrom(TqrReader& reader) override;
};

class TqrCompKeyDescriptor : public TqrBaseKeyDescriptor {
  QR_DESCRIPTOR_CLASS(TqrCompKeyDescriptor, TqrBaseKeyDescriptor)
  QR_ITEM_EXCEPTION(EqrCompKeyDescriptorException)
 public:
  virtual TqrKeyFieldDescriptor* AddKeyField(int32_t fieldNumber, const ClassInfo* cls = nullptr);
  virtual TqrKeyFieldDescriptor* InsertKeyField(int32_t position, int32_t fieldNumber, const ClassInfo* cls = nullptr);
  virtual const ClassInfo& GetKeyFieldClass() const { return TqrKeyFieldDescriptor::StaticClass(); }

  TqrKeyFieldDescriptor* GetKeyField(int32_t position) const { return keyFields_[static_cast<size_t>(position)]; }
  int32_t GetKeyFieldCount() const { return static_cast<int32_t>(keyFields_.size()); }
  void ClearKeyFields();
  void InvalidateKeyLength() { keyLength_.store(-1, std::memory_order_relaxed); }

  bool IsValidForTable(TqrBaseTableDescriptor* table) override;
  // The null-flag bytes and the key fields' lengths, from the fields as they
  // are now; kept only while the cache is active.
  int32_t GetKeyLength() override;
  bool MayContainNulls() override;
  void BeginCache() override;
  void EndCache() override;
  void Validate() override;
  bool IsEqual(const TqrDictionaryItem& other) const override;
  void WriteTo(TqrWriter& writer, int32_t peerVersion) const override;
  void ReadFrom(TqrReader& reader) override;
  void BeforeDestruction() override;

 protected:
  // Bytes of null flags in front of the key fields' bytes.
  virtual int32_t NullFlagBytes() const { return (GetKeyFieldCount() + 7) / 8; }

 private:
  void FreeKeyFields();
  TqrOwnedItemList<TqrKeyFieldDescriptor> keyFields_;
  // Computed when the cache switches on (a read-only dictionary), -1 else.
  std::atomic<int32_t> keyLength_{-1};
};

class TqrNoNullCompKeyDescriptor : public TqrCompKeyDescriptor {
  QR_DESCRIPTOR_CLASS(TqrNoNullCompKeyDescriptor, TqrCompKeyDescriptor)
  QR_ITEM_EXCEPTION(EqrNoNullCompKeyDescriptorException)
 public:
  void Validate() override;
  void WriteTo(TqrWriter& writer, int32_t peerVersion) const override;
  void ReadFrom(TqrReader& reader) override;

 protected:
  int32_t NullFlagBytes() const override { return 0; }
};

// ---- indices -------------------------------------------------------------

class TqrIndexDescriptor : public TqrDictionaryItem {
  QR_DESCRIPTOR_CLASS(TqrIndexDescriptor, TqrDictionaryItem)
  QR_ENGINE_FAMILY_REGISTRY
  QR_ITEM_EXCEPTION(EqrIndexDescriptorException)
 public:
  // Checks the name (`qrErrInvalidIndexName` (10022)), listens to file changes and makes the key
  // descriptor of the class (default TqrCompKeyDescriptor).
  virtual void Create(TqrObject* owner, const ClassInfo* keyClass, int32_t fileNumber, const std::string& name);
  // An index without owner, numbered, as a lone index definition travels.
  void CreateStandalone(int32_t number, const ClassInfo* keyClass, int32_t fileNumber, const std::string& name);
  virtual bool IsValidForTable(TqrBaseTableDescriptor* table);

  const std::string& GetName() const { return name_; }
  int32_t GetNumber() const { return number_; }
  void SetNumber(int32_t number) { number_ = number; }
  const std::string& GetIndexEngine() const { return indexEngine_; }
  void SetIndexEngine(const std::string& name);
  const std::string& GetDescription() const { return description_; }
  void SetDescription(const std::string& text);
  int32_t GetFileNumber() const { return fileNumber_; }
  uint8_t GetDuplicates() const { return duplicates_; }
  void SetDuplicates(uint8_t mode);
  TqrBaseKeyDescriptor* GetKeyDescriptor() const { return key_.get(); }
  TqrFileDescriptor* GetFileDescriptor();

  // A lone index definition: classes, number, name, file number and body.
  void WriteToWriter(TqrWriter& writer) const;
  static TqrIndexDescriptor* CreateFromReader(TqrReader& reader);

  void FilesChanged(bool checking, int32_t oldNumber, int32_t newNumber) override;
  void Validate() override;
  bool IsEqual(const TqrDictionaryItem& other) const override;
  void WriteTo(TqrWriter& writer, int32_t peerVersion) const override;
  void ReadFrom(TqrReader& reader) override;
  void BeforeDestruction() override;

 private:
  friend class TqrBaseIndicesDescriptor;
  std::string name_;
  std::string indexEngine_;
  std::string description_;
  int32_t fileNumber_ = 0;
  qrOwned<TqrBaseKeyDescriptor> key_;
  uint8_t duplicates_ = 0;
  int32_t number_ = 0;
};

class TqrBaseIndicesDescriptor : public TqrDictionaryItem {
  QR_DESCRIPTOR_CLASS(TqrBaseIndicesDescriptor, TqrDictionaryItem)
  QR_ENGINE_FAMILY_REGISTRY
  QR_ITEM_EXCEPTION(EqrBaseIndicesDescriptorException)
 public:
  virtual void Create(TqrObject* owner, const std::string& sectionName);
  virtual const ClassInfo& GetDefaultKeyClass() const { return TqrCompKeyDescriptor::StaticClass(); }
  virtual const ClassInfo& GetDefaultIndexClass() const { return TqrIndexDescriptor::StaticClass(); }
  virtual void NotifyIndicesChanged(bool checking, int32_t oldNumber, int32_t newNumber);
  virtual void ClearIndices(bool notify);
  // duplicates: 0 none, 2 allowed, 1 the third mode (peers of 20400 on).
  virtual TqrIndexDescriptor* AddIndex(const std::string& name, int32_t fileNumber, const ClassInfo* indexClass,
                                       const ClassInfo* keyClass, const std::string& description, uint8_t duplicates);
  virtual TqrIndexDescriptor* AddIndexSimple(const std::string& name, int32_t fileNumber, const ClassInfo* indexClass,
                                             const ClassInfo* keyClass, const std::string& description,
                                             bool allowDuplicates);

  const std::string& GetSectionName() const { return sectionName_; }
  int32_t Count() const { return static_cast<int32_t>(indices_.size()); }
  TqrIndexDescriptor* GetIndex(int32_t number) const { return indices_[static_cast<size_t>(number)]; }
  TqrIndexDescriptor* FindIndex(std::string_view name) const;
  int32_t GetIndexNumber(std::string_view name) const;
  const std::string& GetIndicesEngine() const { return indicesEngine_; }
  void SetIndicesEngine(const std::string& name);

  // The index entries of a stream body (count excluded), in place of the
  // present indices when read; the legacy form shares them.
  void WriteIndexEntries(TqrWriter& writer, int32_t peerVersion) const;
  void ReadIndexEntries(TqrReader& reader, int32_t count);

  TqrItemListeners& GetListeners() { return listeners_; }
  void Validate() override;
  bool IsEqual(const TqrDictionaryItem& other) const override;
  void WriteTo(TqrWriter& writer, int32_t peerVersion) const override;
  void ReadFrom(TqrReader& reader) override;
  void BeforeDestruction() override;

 protected:
  TqrOwnedItemList<TqrIndexDescriptor>& Indices() { return indices_; }
  void FreeIndices();

 private:
  std::string sectionName_;
  TqrItemListeners listeners_;
  TqrOwnedItemList<TqrIndexDescriptor> indices_;
  std::string indicesEngine_;
};

class TqrMainIndicesDescriptor : public TqrBaseIndicesDescriptor {
  QR_DESCRIPTOR_CLASS(TqrMainIndicesDescriptor, TqrBaseIndicesDescriptor)
  QR_ENGINE_FAMILY_REGISTRY
  QR_ITEM_EXCEPTION(EqrMainIndicesDescriptorException)
 public:
  void Create(TqrObject* owner, const std::string& sectionName) override;
  TqrIndexDescriptor* AddIndexCopy(const TqrIndexDescriptor& source);
  void RemoveIndex(int32_t number);
  void RemoveIndexByName(std::string_view name);
  int32_t GetDefaultIndex() const { return defaultIndex_; }
  void SetDefaultIndex(int32_t number);

  void NotifyIndicesChanged(bool checking, int32_t oldNumber, int32_t newNumber) override;
  void ClearIndices(bool notify) override;
  void Validate() override;
  bool IsEqual(const TqrDictionaryItem& other) const override;
  void WriteTo(TqrWriter& writer, int32_t peerVersion) const override;
  void ReadFrom(TqrReader& reader) override;

 private:
  int32_t defaultIndex_ = -1;
};

}  // namespace qr
