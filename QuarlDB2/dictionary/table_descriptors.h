// Table descriptors and the data dictionary, the root of the tree.
//
// A TqrBaseTableDescriptor holds a table's layout: fields (always), the
// record, BLOB, indices and AutoInc descriptors (each optional), custom
// descriptors and nested tables (containers, always), and the table's
// constraint names.  TqrDataDictionary is the root: it adds versions, the ID
// counter, the files and the stream descriptor, the header signature and the
// encryption engine name, and it reads and writes the dictionary stream.
//
// States of a dictionary and the operation behind each move:
//   new/cleared ──(Create/Add... of the other descriptors)──> built
//   built ──CheckValid──> valid ──MakeReadOnly──> read-only (cache on)
//   any ──LoadFromStream──> the stream's dictionary, or the default one on
//   failure.
// Invariants:
//   1. IDs only grow over a dictionary's life (Clear keeps the counter).
//   2. A read-only dictionary refuses every change with `qrErrDictionaryReadOnly` (15500).
//   3. The cache is on only while the tree does not change.
#pragma once

#include "dictionary/dictionary_item.h"
#include "dictionary/owned_item_list.h"
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qr {

class TqrFieldsDescriptor;
class TqrBaseRecordDescriptor;
class TqrBaseBlobDescriptor;
class TqrMainIndicesDescriptor;
class TqrBaseAutoIncDescriptor;
class TqrFilesDescriptor;
class TqrBaseStreamDescriptor;
class TqrTablesDescriptor;
class TqrCustomDescsDescriptor;
class TqrNestedTableDescriptor;

// Case-insensitive ordering of engine identifiers.
struct TqrTextLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

class TqrBaseTableDescriptor : public TqrLocalizedDictionaryItem {
  QR_CLASS(TqrBaseTableDescriptor, TqrLocalizedDictionaryItem)
  QR_ITEM_EXCEPTION(EqrBaseTableDescriptorException)
 public:
  // Empties the table; destroying: without rebuilding defaults.
  virtual void Clear(bool destroying);
  // Makes the fields, custom descriptors and tables containers.
  void Create(TqrObject* owner) override;
  virtual std::string GetTableName() const = 0;
  // Copies the source's locale, fields and nested tables (not its storage:
  // the copy stores variable records with "Smart" compression).
  virtual void AssignLayout(TqrBaseTableDescriptor& source);
  virtual bool CanAddConstraintItem(TqrDictionaryItem* item);

  TqrFieldsDescriptor* GetFieldsDescriptor() const { return fields_.get(); }
  TqrBaseRecordDescriptor* GetRecordDescriptor() const { return record_.get(); }
  TqrBaseBlobDescriptor* GetBlobDescriptor() const { return blob_.get(); }
  TqrMainIndicesDescriptor* GetIndicesDescriptor() const { return indices_.get(); }
  TqrBaseAutoIncDescriptor* GetAutoIncDescriptor() const { return autoInc_.get(); }
  TqrCustomDescsDescriptor* GetCustomDescriptors() const { return customs_.get(); }
  TqrTablesDescriptor* GetTablesDescriptor() const { return tables_.get(); }

  TqrBaseRecordDescriptor* CreateRecordDescriptor(const ClassInfo* cls = nullptr);
  TqrBaseBlobDescriptor* CreateBlobDescriptor(const ClassInfo* cls = nullptr);
  TqrMainIndicesDescriptor* CreateIndicesDescriptor(const ClassInfo* cls = nullptr);
  TqrBaseAutoIncDescriptor* CreateAutoIncDescriptor(const ClassInfo* cls = nullptr);
  void RemoveRecordDescriptor();
  void RemoveBlobDescriptor();
  void RemoveAutoIncDescriptor();
  // Clears the indices with notifications, then frees the slot.
  void RemoveIndicesDescriptor();
  TqrMainIndicesDescriptor* EnsureIndicesDescriptor();

  int32_t GetFieldIndex(std::string_view name) const;
  int32_t GetIndexNumber(std::string_view name) const;
  // `qrErrInvalidDescriptorNumber` (9999) "Index out of bounds: %d" for a number outside the indices.
  int32_t GetKeyLength(int32_t indexNumber) const;
  // 24 bytes of bookmark header plus the key length; 24 without indices.
  int32_t GetBookmarkSize(int32_t indexNumber) const;
  TqrDictionaryItem* FindConstraintItem(const std::string& name) const;
  // "" this table, "a:b" nested b in nested a, "." this, ".." the enclosing
  // table; `qrErrNoSuchTable` (10024) for a name or level that does not exist.
  TqrBaseTableDescriptor* ResolveTablePath(const std::string& path);
  void ResetLayout();

  void RegisterConstraintName(TqrDictionaryItem* item, const std::string& name) override;
  void UnregisterConstraintName(TqrDictionaryItem* item, const std::string& name) override;
  bool FindRelated(const ClassInfo& cls, TqrDictionaryItem*& item, TqrDictionaryItem* requester) override;
  void Validate() override;
  bool IsEqual(const TqrDictionaryItem& other) const override;
  void WriteTo(TqrWriter& writer, int32_t peerVersion) const override;
  void ReadFrom(TqrReader& reader) override;
  void BeforeDestruction() override;
  // Out of line: the slots' classes are only declared here.
  TqrBaseTableDescriptor();
  ~TqrBaseTableDescriptor() override;

 protected:
  // The slot operations without the modifiability check (tear-down, Clear).
  void FreeRecord();
  void FreeBlob();
  void FreeAutoInc();
  void FreeIndices(bool notify);
  TqrBaseTableDescriptor* EnclosingTable() const;

 private:
  qrOwned<TqrFieldsDescriptor> fields_;
  qrOwned<TqrBaseBlobDescriptor> blob_;
  qrOwned<TqrBaseRecordDescriptor> record_;
  qrOwned<TqrMainIndicesDescriptor> indices_;
  qrOwned<TqrBaseAutoIncDescriptor> autoInc_;
  qrOwned<TqrCustomDescsDescriptor> customs_;
  qrOwned<TqrTablesDescriptor> tables_;
  std::map<std::string, TqrDictionaryItem*, TqrTextLess> constraints_;
};

class TqrNestedTableDescriptor : public TqrBaseTableDescriptor {
  QR_DESCRIPTOR_CLASS(TqrNestedTableDescriptor, TqrBaseTableDescriptor)
  QR_ENGINE_FAMILY_REGISTRY
  QR_ITEM_EXCEPTION(EqrNestedTableDescriptorException)
 public:
  // Checks the name (`qrErrInvalidTableName` (10039)).
  virtual void Create(TqrObject* owner, const std::string& name);
  const std::string& GetName() const { return name_; }
  std::string GetTableName() const override;
  bool IsEqual(const TqrDictionaryItem& other) const override;

 private:
  using TqrBaseTableDescriptor::Create;
  std::string name_;
};

class TqrTablesDescriptor : public TqrDictionaryItem {
  QR_DESCRIPTOR_CLASS(TqrTablesDescriptor, TqrDictionaryItem)
  QR_ENGINE_FAMILY_REGISTRY
  QR_ITEM_EXCEPTION(EqrTablesDescriptorException)
 public:
  TqrNestedTableDescriptor* AddTable(const std::string& name, const ClassInfo* cls = nullptr);
  int32_t FindTable(std::string_view name) const;
  // `qrErrNoSuchTable` (10024) when absent.
  TqrNestedTableDescriptor* GetTable(std::string_view name) const;
  void GetTableNames(std::vector<std::pair<std::string, TqrNestedTableDescriptor*>>& list) const;
  void ClearTables();
  int32_t Count() const { return static_cast<int32_t>(tables_.size()); }
  TqrNestedTableDescriptor* GetTableAt(int32_t i) const { return tables_[static_cast<size_t>(i)]; }

  void Validate() override;
  bool IsEqual(const TqrDictionaryItem& other) const override;
  void WriteTo(TqrWriter& writer, int32_t peerVersion) const override;
  void ReadFrom(TqrReader& reader) override;
  void BeforeDestruction() override;

 private:
  friend class TqrBaseTableDescriptor;
  void FreeTables();
  TqrOwnedItemList<TqrNestedTableDescriptor> tables_;
};

class TqrBaseCustomDescriptor : public TqrDictionaryItem {
  QR_DESCRIPTOR_CLASS(TqrBaseCustomDescriptor, TqrDictionaryItem)
  QR_ENGINE_FAMILY_REGISTRY
  QR_ITEM_EXCEPTION(EqrBaseCustomDescriptorException)
 public:
  // Checks the name (`qrErrInvalidName` (10068)).
  virtual void Create(TqrObject* owner, const std::string& name);
  const std::string& GetName() const { return name_; }
  void Validate() override;
  bool IsEqual(const TqrDictionaryItem& other) const override;

 private:
  using TqrDictionaryItem::Create;
  std::string name_;
};

class TqrCustomDescsDescriptor : public TqrDictionaryItem {
  QR_DESCRIPTOR_CLASS(TqrCustomDescsDescriptor, TqrDictionaryItem)
  QR_ENGINE_FAMILY_REGISTRY
  QR_ITEM_EXCEPTION(EqrCustomDescsDescriptorException)
 public:
  TqrBaseCustomDescriptor* AddCustom(const std::string& name, const ClassInfo* cls = nullptr);
  int32_t FindCustom(std::string_view name) const;
  void RemoveCustom(int32_t position);
  void ClearCustoms();
  int32_t Count() const { return static_cast<int32_t>(customs_.size()); }
  TqrBaseCustomDescriptor* GetCustom(int32_t i) const { return customs_[static_cast<size_t>(i)]; }
  // The entries of a stream body (count excluded), in place of the present
  // descriptors when read; the legacy form shares them.
  void WriteCustomEntries(TqrWriter& writer, int32_t peerVersion) const;
  void ReadCustomEntries(TqrReader& reader, int32_t count);

  void Validate() override;
  bool IsEqual(const TqrDictionaryItem& other) const override;
  void WriteTo(TqrWriter& writer, int32_t peerVersion) const override;
  void ReadFrom(TqrReader& reader) override;
  void BeforeDestruction() override;

 private:
  friend class TqrBaseTableDescriptor;
  friend class TqrDataDictionary;
  void FreeCustoms();
  TqrOwnedItemList<TqrBaseCustomDescriptor> customs_;
};

class TqrDataDictionary : public TqrBaseTableDescriptor {
  QR_DESCRIPTOR_CLASS(TqrDataDictionary, TqrBaseTableDescriptor)
  QR_ITEM_EXCEPTION(EqrDataDictionaryException)
 public:
  // Builds the default dictionary (no owner).
  void Create();
  // Validates; with upgrade, first raises the version to 3 and the header
  // signature to "QR!2".
  virtual void CheckValid(bool upgrade);
  virtual int32_t GetUsableBlockSize(int32_t blockSizeCode) const;

  void Clear(bool destroying) override;
  std::string GetTableName() const override { return baseName_; }
  void AssignLayout(TqrBaseTableDescriptor& source) override;

  int32_t GetVersion() const { return version_; }
  void SetVersion(int32_t version);
  uint32_t GetCurrentID() const { return currentId_; }
  uint32_t NextID() { return ++currentId_; }
  const std::string& GetBaseName() const { return baseName_; }
  void SetBaseName(const std::string& name) { baseName_ = name; }
  bool GetReadOnly() const { return readOnly_; }
  // Read-only with the cache on.
  void MakeReadOnly();
  const std::string& GetHeaderSignature() const { return headerSignature_; }
  void SetHeaderSignature(const std::string& signature);
  const std::string& GetEncryptionEngine() const { return encryptionEngine_; }
  void SetEncryptionEngine(const std::string& name);
  TqrFilesDescriptor* GetFilesDescriptor() const { return files_.get(); }
  TqrBaseStreamDescriptor* GetStreamDescriptor() const { return stream_.get(); }
  TqrBaseStreamDescriptor* CreateStreamDescriptor(const ClassInfo* cls = nullptr);
  void RemoveStreamDescriptor();

  // The dictionary stream (frame and body) for a reader of peerVersion.
  void WriteToWriter(TqrWriter& writer, int32_t peerVersion) const;
  void SaveToStream(TStream& stream, int32_t peerVersion) const;
  // Reads a frame into this dictionary (a failure leaves it partly read).
  void ReadFromReader(TqrReader& reader);
  // Replaces the dictionary by the stream's and validates it; on failure
  // the default dictionary is built and the error passes on.  Answers 0:
  // failures raise, so callers need not look at the result.
  int32_t LoadFromStream(TStream& stream, const std::string& baseName);

  void CheckModifiable() const override;
  void Assign(const TqrDictionaryItem& source) override;
  bool FindRelated(const ClassInfo& cls, TqrDictionaryItem*& item, TqrDictionaryItem* requester) override;
  bool IsEqual(const TqrDictionaryItem& other) const override;
  void BeforeDestruction() override;
  // Out of line: the slots' classes are only declared here.
  TqrDataDictionary();
  ~TqrDataDictionary() override;

 protected:
  // For dictionaries that are made writable again by their owner (the
  // server's table dictionary); the caller ends the cache.
  void ClearReadOnlyFlag() { readOnly_ = false; }

 private:
  using TqrBaseTableDescriptor::Create;
  void FreeStream();
  void ReadLegacyBody(TqrReader& reader, int32_t streamVersion);
  void WriteLegacyBody(TqrWriter& writer, int32_t peerVersion, int32_t streamVersion) const;
  void UpgradeDataLengths(TqrBaseTableDescriptor& table);

  int32_t version_ = 3;
  uint32_t currentId_ = 0;
  std::string baseName_;
  bool readOnly_ = false;
  qrOwned<TqrFilesDescriptor> files_;
  qrOwned<TqrBaseStreamDescriptor> stream_;
  std::string headerSignature_ = "QR!2";
  std::string encryptionEngine_;
};

// Makes a new default dictionary.
inline TqrDataDictionary* qrNewDataDictionary() { return qrNewItem<TqrDataDictionary>(); }

}  // namespace qr
