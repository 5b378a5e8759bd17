// Storage descriptors: the files of a table and the engines that keep its
// records, BLOBs, heaps, compression, auto-increment values and streams.
//
// Each engine descriptor names a registered storage engine; those that live
// in a file carry the file's number and follow file renumbering (refusing
// the removal of their file with `qrErrObjectInUse` (15502)); those that own a section of the
// table file header carry its name.  The storage engines read these
// descriptors; nothing here touches a file.
//
// Invariants:
//   1. A file's number is its position; file 0 has an empty extension, every
//      other file a valid, unique extension.
//   2. A block-size code is always 0..4 (4096 << code bytes).
#pragma once

#include "dictionary/dictionary_item.h"
#include "dictionary/owned_item_list.h"
#include <cstdint>
#include <string>
#include <vector>

namespace qr {

// The engine a record compression descriptor starts with.
extern const char* const qrDefaultCompressionEngine;

// Bytes of a block-size code (0..4), or 0 for another code.
int32_t qrBlockSizeOfCode(int32_t code);

class TqrFileDescriptor : public TqrDictionaryItem {
  QR_DESCRIPTOR_CLASS(TqrFileDescriptor, TqrDictionaryItem)
  QR_ENGINE_FAMILY_REGISTRY
  QR_ITEM_EXCEPTION(EqrFileDescriptorException)
 public:
  virtual void Create(TqrObject* owner, const std::string& extension);

  const std::string& GetExtension() const { return extension_; }
  const std::string& GetDescription() const { return description_; }
  void SetDescription(const std::string& text);
  int32_t GetNumber() const { return number_; }
  void SetNumber(int32_t number) { number_ = number; }
  uint8_t GetBlockSize() const { return blockSize_; }
  // Raises `qrErrInvalidDescriptor` (10004) for a code outside 0..4.
  void SetBlockSize(uint8_t code);
  int32_t GetBlockSizeBytes() const { return qrBlockSizeOfCode(blockSize_); }
  // Raises `qrErrInvalidDescriptor` (10004) "%d is not a valid BlockSize" for a size not in the table.
  void SetBlockSizeBytes(int32_t bytes);
  int32_t GetInitialSize() const { return initialSize_; }
  void SetInitialSize(int32_t n);
  int32_t GetGrowSize() const { return growSize_; }
  void SetGrowSize(int32_t n);
  // The owning dictionary's usable size of this file's blocks (`qrErrObjectNotFound` (8712)
  // outside a dictionary).
  int32_t GetUsableBlockSize() const;

  void Validate() override;
  bool IsEqual(const TqrDictionaryItem& other) const override;
  void WriteTo(TqrWriter& writer, int32_t peerVersion) const override;
  void ReadFrom(TqrReader& reader) override;

 private:
  friend class TqrFilesDescriptor;
  friend class TqrDataDictionary;
  std::string extension_;
  std::string description_;
  uint8_t blockSize_ = 0;
  int32_t initialSize_ = 4;
  int32_t growSize_ = 1;
  int32_t number_ = 0;
};

// Files are listed by their extension.
struct TqrFileExtensionKey {
  static const std::string& Of(const TqrFileDescriptor& file) { return file.GetExtension(); }
};

class TqrFilesDescriptor : public TqrDictionaryItem {
  QR_DESCRIPTOR_CLASS(TqrFilesDescriptor, TqrDictionaryItem)
  QR_ENGINE_FAMILY_REGISTRY
  QR_ITEM_EXCEPTION(EqrFilesDescriptorException)
 public:
  virtual void ClearFiles(bool notify);

  TqrFileDescriptor* AddFile(const std::string& extension, uint8_t blockSizeCode, const std::string& description,
                             const ClassInfo* cls = nullptr);
  int32_t FindFile(std::string_view extension) const;
  int32_t Count() const { return static_cast<int32_t>(files_.size()); }
  TqrFileDescriptor* GetFile(int32_t number) const { return files_[static_cast<size_t>(number)]; }

  TqrItemListeners& GetListeners() { return listeners_; }
  void Validate() override;
  bool IsEqual(const TqrDictionaryItem& other) const override;
  void WriteTo(TqrWriter& writer, int32_t peerVersion) const override;
  void ReadFrom(TqrReader& reader) override;
  void BeforeDestruction() override;

 private:
  friend class TqrDataDictionary;
  void FreeFiles();
  TqrItemListeners listeners_;
  TqrOwnedItemList<TqrFileDescriptor, TqrFileExtensionKey> files_;
};

// What the descriptors that name an engine and little else share: the name
// (compared without case) and the body "version 1, engine".  It declares no
// class info: the class tree runs from each of them straight to
// TqrDictionaryItem.
class TqrEngineNameDescriptor : public TqrDictionaryItem {
 public:
  void Create(TqrObject* owner) override;
  bool IsEqual(const TqrDictionaryItem& other) const override;
  void WriteTo(TqrWriter& writer, int32_t peerVersion) const override;
  void ReadFrom(TqrReader& reader) override;

 protected:
  // defaultEngine: the engine a new descriptor names.
  explicit TqrEngineNameDescriptor(const char* defaultEngine) : defaultEngine_(defaultEngine) {}
  const std::string& GetEngine() const { return engine_; }
  void SetEngine(const std::string& name);

  std::string engine_;

 private:
  const char* defaultEngine_;
};

class TqrBaseBlockHeapDescriptor : public TqrEngineNameDescriptor {
  QR_DESCRIPTOR_CLASS(TqrBaseBlockHeapDescriptor, TqrDictionaryItem)
  QR_ENGINE_FAMILY_REGISTRY
  QR_ITEM_EXCEPTION(EqrBaseBlockHeapDescriptorException)
 public:
  TqrBaseBlockHeapDescriptor() : TqrEngineNameDescriptor(qrDefaultEngineName) {}
  using TqrEngineNameDescriptor::GetEngine;
  using TqrEngineNameDescriptor::SetEngine;
};

class TqrBaseHeapDescriptor : public TqrEngineNameDescriptor {
  QR_DESCRIPTOR_CLASS(TqrBaseHeapDescriptor, TqrDictionaryItem)
  QR_ENGINE_FAMILY_REGISTRY
  QR_ITEM_EXCEPTION(EqrBaseHeapDescriptorException)
 public:
  TqrBaseHeapDescriptor() : TqrEngineNameDescriptor(qrDefaultEngineName) {}
  using TqrEngineNameDescriptor::GetEngine;
  using TqrEngineNameDescriptor::SetEngine;
  TqrBaseBlockHeapDescriptor* GetBlockHeapDescriptor() const { return blockHeap_.get(); }
  TqrBaseBlockHeapDescriptor* CreateBlockHeapDescriptor(const ClassInfo* cls = nullptr);

  void Validate() override;
  bool IsEqual(const TqrDictionaryItem& other) const override;
  // Its own body: version 2 with the optional block heap (legacy peers
  // version 1).
  void WriteTo(TqrWriter& writer, int32_t peerVersion) const override;
  void ReadFrom(TqrReader& reader) override;
  void BeforeDestruction() override;

 private:
  qrOwned<TqrBaseBlockHeapDescriptor> blockHeap_;
};

class TqrBaseRecordCompressionDescriptor : public TqrEngineNameDescriptor {
  QR_DESCRIPTOR_CLASS(TqrBaseRecordCompressionDescriptor, TqrDictionaryItem)
  QR_ENGINE_FAMILY_REGISTRY
  QR_ITEM_EXCEPTION(EqrBaseRecordCompressionDescriptorException)
 public:
  TqrBaseRecordCompressionDescriptor() : TqrEngineNameDescriptor(qrDefaultCompressionEngine) {}
  using TqrEngineNameDescriptor::GetEngine;
  using TqrEngineNameDescriptor::SetEngine;
};

// What the record, BLOB and AutoInc descriptors share: the engine they
// name, the file it lives in (followed through renumbering, its removal
// refused with `qrErrObjectInUse` (15502)) and the header section they own.  It declares no class
// info: the class tree runs from each of them straight to TqrDictionaryItem.
class TqrFileEngineDescriptor : public TqrDictionaryItem {
 public:
  virtual void Create(TqrObject* owner, const std::string& headerSection);
  const std::string& GetHeaderSection() const { return slot_.headerSection; }
  int32_t GetFileNumber() const { return slot_.fileNumber; }
  // Raises `qrErrInvalidDescriptorNumber` (9999) for a number outside the table's files.
  void SetFileNumber(int32_t n);

  void FilesChanged(bool checking, int32_t oldNumber, int32_t newNumber) override;
  void Validate() override;
  bool IsEqual(const TqrDictionaryItem& other) const override;
  // Body version 2 (engine, file number); legacy peers get version 1, the
  // engine alone.
  void WriteTo(TqrWriter& writer, int32_t peerVersion) const override;
  void ReadFrom(TqrReader& reader) override;

 protected:
  // holder: how the refusal `qrErrObjectInUse` (15502) names the descriptor ("a record engine").
  explicit TqrFileEngineDescriptor(const char* holder) : holder_(holder) {}
  void SetEngineName(const std::string& name);
  // The body after the item header.
  void WriteEngineBody(TqrWriter& writer, int32_t peerVersion) const;

  struct Slot {
    std::string headerSection;
    std::string engine;
    int32_t fileNumber = 0;
  };
  Slot slot_;

 private:
  // Raises `qrErrInvalidDescriptorNumber` (9999) unless n is one of the related files descriptor's files
  // (any n when no files descriptor answers).
  void CheckFileNumber(int32_t n);
  const char* holder_;
};

class TqrBaseRecordDescriptor : public TqrFileEngineDescriptor {
  QR_DESCRIPTOR_CLASS(TqrBaseRecordDescriptor, TqrDictionaryItem)
  QR_ENGINE_FAMILY_REGISTRY
  QR_ITEM_EXCEPTION(EqrBaseRecordDescriptorException)
 public:
  TqrBaseRecordDescriptor() : TqrFileEngineDescriptor("a record engine") {}
  const std::string& GetRecordEngine() const { return slot_.engine; }
  void SetRecordEngine(const std::string& name) { SetEngineName(name); }
  // Raises `qrErrIncompatibleVersion` (12039) for a legacy peer when the records live outside file 0.
  void WriteTo(TqrWriter& writer, int32_t peerVersion) const override;
};

// The heap a heap record or heap BLOB descriptor owns; validation makes the
// default one when there is none.  Sits between Base and the concrete class
// and declares no class info of its own.
template <class Base>
class TqrHeapOwningDescriptor : public Base {
 public:
  TqrBaseHeapDescriptor* GetHeapDescriptor() const { return heap_.get(); }
  // Replaces the heap by a new one of the class (default
  // TqrBaseHeapDescriptor).
  TqrBaseHeapDescriptor* CreateHeapDescriptor(const ClassInfo* cls = nullptr);

  void Validate() override;
  bool IsEqual(const TqrDictionaryItem& other) const override;
  void BeforeDestruction() override;

 protected:
  // The optional heap of the body; a version-1 body without one gets the
  // default heap.
  void ReadHeap(TqrReader& reader, int32_t version);

 private:
  qrOwned<TqrBaseHeapDescriptor> heap_;
};

template <class Base>
TqrBaseHeapDescriptor* TqrHeapOwningDescriptor<Base>::CreateHeapDescriptor(const ClassInfo* cls) {
  this->CheckModifiable();
  return qrFillSlot(heap_, qrMakeItemOfClass<TqrBaseHeapDescriptor>(cls ? *cls : TqrBaseHeapDescriptor::StaticClass(),
                                                                    static_cast<TqrObject*>(this)));
}

template <class Base>
void TqrHeapOwningDescriptor<Base>::Validate() {
  Base::Validate();
  if (!heap_) CreateHeapDescriptor();
  heap_->Validate();
}

template <class Base>
bool TqrHeapOwningDescriptor<Base>::IsEqual(const TqrDictionaryItem& other) const {
  const auto& o = static_cast<const TqrHeapOwningDescriptor&>(other);
  return Base::IsEqual(other) && qrItemsEqual(heap_.get(), o.heap_.get());
}

template <class Base>
void TqrHeapOwningDescriptor<Base>::BeforeDestruction() {
  heap_.reset();
  Base::BeforeDestruction();
}

class TqrHeapRecordDescriptor : public TqrHeapOwningDescriptor<TqrBaseRecordDescriptor> {
  QR_DESCRIPTOR_CLASS(TqrHeapRecordDescriptor, TqrBaseRecordDescriptor)
  QR_ITEM_EXCEPTION(EqrHeapRecordDescriptorException)
 public:
  TqrBaseRecordCompressionDescriptor* GetRecordCompressionDescriptor() const { return compression_.get(); }
  TqrBaseRecordCompressionDescriptor* CreateRecordCompressionDescriptor(const ClassInfo* cls = nullptr);

  void Validate() override;
  bool IsEqual(const TqrDictionaryItem& other) const override;
  void WriteTo(TqrWriter& writer, int32_t peerVersion) const override;
  void ReadFrom(TqrReader& reader) override;
  void BeforeDestruction() override;

 private:
  qrOwned<TqrBaseRecordCompressionDescriptor> compression_;
};

class TqrBaseBlobDescriptor : public TqrFileEngineDescriptor {
  QR_DESCRIPTOR_CLASS(TqrBaseBlobDescriptor, TqrDictionaryItem)
  QR_ENGINE_FAMILY_REGISTRY
  QR_ITEM_EXCEPTION(EqrBaseBlobDescriptorException)
 public:
  TqrBaseBlobDescriptor() : TqrFileEngineDescriptor("a blob engine") {}
  const std::string& GetBlobEngine() const { return slot_.engine; }
  void SetBlobEngine(const std::string& name) { SetEngineName(name); }
};

class TqrHeapBlobDescriptor : public TqrHeapOwningDescriptor<TqrBaseBlobDescriptor> {
  QR_DESCRIPTOR_CLASS(TqrHeapBlobDescriptor, TqrBaseBlobDescriptor)
  QR_ITEM_EXCEPTION(EqrHeapBlobDescriptorException)
 public:
  void WriteTo(TqrWriter& writer, int32_t peerVersion) const override;
  void ReadFrom(TqrReader& reader) override;
};

class TqrBaseAutoIncDescriptor : public TqrFileEngineDescriptor {
  QR_DESCRIPTOR_CLASS(TqrBaseAutoIncDescriptor, TqrDictionaryItem)
  QR_ENGINE_FAMILY_REGISTRY
  QR_ITEM_EXCEPTION(EqrBaseAutoIncDescriptorException)
 public:
  TqrBaseAutoIncDescriptor() : TqrFileEngineDescriptor("an autoinc engine") {}
  const std::string& GetAutoIncEngine() const { return slot_.engine; }
  void SetAutoIncEngine(const std::string& name) { SetEngineName(name); }
  // Its own body: version 1 with engine and file number for every peer.
  void WriteTo(TqrWriter& writer, int32_t peerVersion) const override;
  void ReadFrom(TqrReader& reader) override;
};

class TqrAdvAutoIncDescriptor : public TqrBaseAutoIncDescriptor {
  QR_DESCRIPTOR_CLASS(TqrAdvAutoIncDescriptor, TqrBaseAutoIncDescriptor)
  QR_ITEM_EXCEPTION(EqrAdvAutoIncDescriptorException)
 public:
  int32_t GetStartValue() const { return startValue_; }
  void SetStartValue(int32_t n);
  int32_t GetIncrement() const { return increment_; }
  void SetIncrement(int32_t n);
  bool IsEqual(const TqrDictionaryItem& other) const override;
  void WriteTo(TqrWriter& writer, int32_t peerVersion) const override;
  void ReadFrom(TqrReader& reader) override;

 private:
  int32_t startValue_ = 1;
  int32_t increment_ = 1;
};

class TqrBaseStreamDescriptor : public TqrEngineNameDescriptor {
  QR_DESCRIPTOR_CLASS(TqrBaseStreamDescriptor, TqrDictionaryItem)
  QR_ENGINE_FAMILY_REGISTRY
  QR_ITEM_EXCEPTION(EqrBaseStreamDescriptorException)
 public:
  TqrBaseStreamDescriptor() : TqrEngineNameDescriptor(qrDefaultEngineName) {}
  virtual void Create(TqrObject* owner, const std::string& headerSection);
  const std::string& GetHeaderSection() const { return headerSection_; }
  const std::string& GetStreamEngine() const { return GetEngine(); }
  void SetStreamEngine(const std::string& name) { SetEngine(name); }

 private:
  std::string headerSection_;
};

}  // namespace qr
