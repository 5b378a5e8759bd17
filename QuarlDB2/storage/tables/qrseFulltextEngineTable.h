// The table-side full-text engines: one engine per descriptor of the
// "Fulltext" tree, shared by every cursor of the table, and the bit-array
// storage over the BLOBs of "Fulltext$Blob".
//
// Owns: the indices engine of "Fulltext$Indices", the BLOB engine of
// "Fulltext$Blob" and the engine tree; borrows the table's main indices
// engine and block accesses.
//
// Bit-array format (one BLOB per array): bytes 0-3 the count of set bits
// (little-endian, at least 1 while the BLOB exists); from byte 4 the bits,
// bit b being bit (b mod 8) of byte 4 + b div 8; the BLOB ends after the
// byte of the highest bit ever set.  Bit numbers stay below 2^19.
//
// Invariants:
//   1. After construction nothing here changes: all cursors read it at once.
//   2. A bit array with no bit set does not exist; a refused bit change
//      leaves the array as it was (the bit and the count are checked before
//      anything is written, the count is written last).
#pragma once

#include "dictionary/qrsdDataDictionaryFulltext.h"
#include "storage/tables/qrsrFulltextEngineBase.h"
#include "storage/tables/qrsrIndexEngineBase.h"
#include <cstdint>
#include <vector>

namespace qr {

class TqrFulltextIndexTableEngine;
class TqrBitArrayTokenIndexTableEngine;
class TqrTokenExtractorHubTableEngine;
class TqrTokenFilterHubTableEngine;
class TqrTokenIndexHubTableEngine;

QR_DECLARE_EXCEPTION(EqrFulltextTableEngineException, EqrBaseFulltextTableEngineException);
QR_DECLARE_EXCEPTION(EqrFulltextIndexTableEngineException, EqrBaseRegisterableEngineException);
QR_DECLARE_EXCEPTION(EqrBaseTokenExtractorTableEngineException, EqrBaseRegisterableEngineException);
QR_DECLARE_EXCEPTION(EqrBaseTokenFilterTableEngineException, EqrBaseRegisterableEngineException);
QR_DECLARE_EXCEPTION(EqrBaseTokenIndexTableEngineException, EqrBaseRegisterableEngineException);
QR_DECLARE_EXCEPTION(EqrBaseBitArrayStorageHandlerTableEngineException, EqrBaseRegisterableEngineException);
QR_DECLARE_EXCEPTION(EqrSimpleBitArrayStorageHandlerTableEngineException,
                     EqrBaseBitArrayStorageHandlerTableEngineException);

// Bit numbers of a bit array stay below this.
constexpr uint32_t qrBitArrayBitLimit = 1u << 19;

class TqrFulltextTableEngine : public TqrBaseFulltextTableEngine {
  QR_CLASS_WITH_FACTORY(TqrFulltextTableEngine, TqrBaseFulltextTableEngine,
                        []() -> ::qr::TqrObject* { return ::qr::create<TqrFulltextTableEngine>(); })
 public:
  using ExceptionType = EqrFulltextTableEngineException;

  void Create(TqrFulltextDescriptor& descriptor, TqrBaseTransaction* transaction, TqrBaseIndicesEngine* mainIndices,
              const TqrBlockAccessList& accesses) override;
  // One engine per full-text index, in descriptor order.
  virtual void CreateIndexEngines(TqrBaseTransaction* transaction);
  void BeforeDestruction() override;

  TqrFulltextDescriptor& Descriptor() const { return *descriptor_; }
  TqrBaseIndicesEngine* MainIndices() const { return mainIndices_; }
  // The B*-trees of "Fulltext$Indices" and the BLOBs of "Fulltext$Blob";
  // null when the descriptor has none.
  TqrBaseIndicesEngine* TokenTrees() const { return tokenTrees_.get(); }
  TqrBaseBlobEngine* Blobs() const { return blobs_.get(); }
  const TqrBlockAccessList& Accesses() const { return accesses_; }
  int32_t Count() const { return static_cast<int32_t>(indices_.size()); }
  TqrFulltextIndexTableEngine& GetIndexEngine(int32_t i) const { return *indices_.at(static_cast<size_t>(i)); }

 private:
  TqrFulltextDescriptor* descriptor_ = nullptr;
  TqrBaseIndicesEngine* mainIndices_ = nullptr;
  TqrBlockAccessList accesses_;
  qrOwned<TqrBaseIndicesEngine> tokenTrees_;
  qrOwned<TqrBaseBlobEngine> blobs_;
  std::vector<qrOwned<TqrFulltextIndexTableEngine>> indices_;
};

class TqrFulltextIndexTableEngine : public TqrBaseRegisterableEngine {
  QR_CLASS_WITH_FACTORY(TqrFulltextIndexTableEngine, TqrBaseRegisterableEngine,
                        []() -> ::qr::TqrObject* { return ::qr::create<TqrFulltextIndexTableEngine>(); })
  QR_ENGINE_FAMILY_REGISTRY
 public:
  using ExceptionType = EqrFulltextIndexTableEngineException;

  virtual void Create(TqrFulltextTableEngine& parent, TqrFulltextIndexDescriptor& descriptor);
  void BeforeDestruction() override;

  TqrFulltextTableEngine& Parent() const { return *parent_; }
  TqrFulltextIndexDescriptor& Descriptor() const { return *descriptor_; }
  TqrTokenExtractorHubTableEngine& Extractors() const { return *extractors_; }
  TqrTokenFilterHubTableEngine& Filters() const { return *filters_; }
  TqrTokenIndexHubTableEngine& TokenIndices() const { return *tokenIndices_; }

 private:
  TqrFulltextTableEngine* parent_ = nullptr;
  TqrFulltextIndexDescriptor* descriptor_ = nullptr;
  qrOwned<TqrTokenExtractorHubTableEngine> extractors_;
  qrOwned<TqrTokenFilterHubTableEngine> filters_;
  qrOwned<TqrTokenIndexHubTableEngine> tokenIndices_;
};

class TqrBaseTokenSourceTableEngine : public TqrBaseRegisterableEngine {
  QR_CLASS(TqrBaseTokenSourceTableEngine, TqrBaseRegisterableEngine)
 public:
  TqrFulltextIndexTableEngine& Parent() const { return *parent_; }

 protected:
  void SetParent(TqrFulltextIndexTableEngine& parent) { parent_ = &parent; }

 private:
  TqrFulltextIndexTableEngine* parent_ = nullptr;
};

// ---- extractors -------------------------------------------------------------------------

class TqrBaseTokenExtractorTableEngine : public TqrBaseTokenSourceTableEngine {
  QR_CLASS(TqrBaseTokenExtractorTableEngine, TqrBaseTokenSourceTableEngine)
  QR_ENGINE_FAMILY_REGISTRY
 public:
  using ExceptionType = EqrBaseTokenExtractorTableEngineException;
  // Makes the filter hub engine when the extractor's own hub has members.
  virtual void Create(TqrFulltextIndexTableEngine& parent, TqrBaseTokenExtractorDescriptor& descriptor);
  void BeforeDestruction() override;
  TqrBaseTokenExtractorDescriptor& Descriptor() const { return *descriptor_; }
  // Null when the extractor has no filters of its own.
  TqrTokenFilterHubTableEngine* Filters() const { return filters_.get(); }

 private:
  TqrBaseTokenExtractorDescriptor* descriptor_ = nullptr;
  qrOwned<TqrTokenFilterHubTableEngine> filters_;
};

class TqrTokenExtractorHubTableEngine : public TqrBaseTokenExtractorTableEngine {
  QR_CLASS_WITH_FACTORY(TqrTokenExtractorHubTableEngine, TqrBaseTokenExtractorTableEngine,
                        []() -> ::qr::TqrObject* { return ::qr::create<TqrTokenExtractorHubTableEngine>(); })
 public:
  void Create(TqrFulltextIndexTableEngine& parent, TqrBaseTokenExtractorDescriptor& descriptor) override;
  void BeforeDestruction() override;
  int32_t Count() const { return static_cast<int32_t>(members_.size()); }
  TqrBaseTokenExtractorTableEngine& Get(int32_t i) const { return *members_.at(static_cast<size_t>(i)); }

 private:
  std::vector<qrOwned<TqrBaseTokenExtractorTableEngine>> members_;
};

class TqrFieldTokenExtractorTableEngine : public TqrBaseTokenExtractorTableEngine {
  QR_CLASS_WITH_FACTORY(TqrFieldTokenExtractorTableEngine, TqrBaseTokenExtractorTableEngine,
                        []() -> ::qr::TqrObject* { return ::qr::create<TqrFieldTokenExtractorTableEngine>(); })
 public:
  TqrFieldTokenExtractorDescriptor& FieldDescriptor() const {
    return static_cast<TqrFieldTokenExtractorDescriptor&>(Descriptor());
  }
};

// ---- filters ------------------------------------------------------------------------------

class TqrBaseTokenFilterTableEngine : public TqrBaseTokenSourceTableEngine {
  QR_CLASS(TqrBaseTokenFilterTableEngine, TqrBaseTokenSourceTableEngine)
  QR_ENGINE_FAMILY_REGISTRY
 public:
  using ExceptionType = EqrBaseTokenFilterTableEngineException;
  virtual void Create(TqrFulltextIndexTableEngine& parent, TqrBaseTokenFilterDescriptor& descriptor);
  TqrBaseTokenFilterDescriptor& Descriptor() const { return *descriptor_; }

 private:
  TqrBaseTokenFilterDescriptor* descriptor_ = nullptr;
};

class TqrTokenFilterHubTableEngine : public TqrBaseTokenFilterTableEngine {
  QR_CLASS_WITH_FACTORY(TqrTokenFilterHubTableEngine, TqrBaseTokenFilterTableEngine,
                        []() -> ::qr::TqrObject* { return ::qr::create<TqrTokenFilterHubTableEngine>(); })
 public:
  void Create(TqrFulltextIndexTableEngine& parent, TqrBaseTokenFilterDescriptor& descriptor) override;
  void BeforeDestruction() override;
  int32_t Count() const { return static_cast<int32_t>(members_.size()); }
  TqrBaseTokenFilterTableEngine& Get(int32_t i) const { return *members_.at(static_cast<size_t>(i)); }

 private:
  std::vector<qrOwned<TqrBaseTokenFilterTableEngine>> members_;
};

// The filter engines hold nothing beyond their base: each filter descriptor
// class has one so that, by the naming rule, it has a cursor engine too.
#define QR_FULLTEXT_FILTER_TABLE_ENGINE(Cls, Parent)                                   \
  class Cls : public Parent {                                                          \
    QR_CLASS_WITH_FACTORY(Cls, Parent, []() -> ::qr::TqrObject* { return ::qr::create<Cls>(); }) \
  };

class TqrBaseSeparatorTokenFilterTableEngine : public TqrBaseTokenFilterTableEngine {
  QR_CLASS(TqrBaseSeparatorTokenFilterTableEngine, TqrBaseTokenFilterTableEngine)
};
class TqrBaseLocaleMappingTokenFilterTableEngine : public TqrBaseTokenFilterTableEngine {
  QR_CLASS(TqrBaseLocaleMappingTokenFilterTableEngine, TqrBaseTokenFilterTableEngine)
};
class TqrBaseFoldStringTokenFilterTableEngine : public TqrBaseTokenFilterTableEngine {
  QR_CLASS(TqrBaseFoldStringTokenFilterTableEngine, TqrBaseTokenFilterTableEngine)
};
QR_FULLTEXT_FILTER_TABLE_ENGINE(TqrWideCharSeparatorTokenFilterTableEngine, TqrBaseSeparatorTokenFilterTableEngine)
QR_FULLTEXT_FILTER_TABLE_ENGINE(TqrCategorySeparatorTokenFilterTableEngine, TqrBaseSeparatorTokenFilterTableEngine)
QR_FULLTEXT_FILTER_TABLE_ENGINE(TqrLowercaseLocaleMappingTokenFilterTableEngine,
                                TqrBaseLocaleMappingTokenFilterTableEngine)
QR_FULLTEXT_FILTER_TABLE_ENGINE(TqrUppercaseLocaleMappingTokenFilterTableEngine,
                                TqrBaseLocaleMappingTokenFilterTableEngine)
QR_FULLTEXT_FILTER_TABLE_ENGINE(TqrCustomLocaleMappingTokenFilterTableEngine, TqrBaseLocaleMappingTokenFilterTableEngine)
QR_FULLTEXT_FILTER_TABLE_ENGINE(TqrPreComposeFoldStringTokenFilterTableEngine, TqrBaseFoldStringTokenFilterTableEngine)
QR_FULLTEXT_FILTER_TABLE_ENGINE(TqrDecomposeFoldStringTokenFilterTableEngine, TqrBaseFoldStringTokenFilterTableEngine)
QR_FULLTEXT_FILTER_TABLE_ENGINE(TqrCustomFoldStringTokenFilterTableEngine, TqrBaseFoldStringTokenFilterTableEngine)
#undef QR_FULLTEXT_FILTER_TABLE_ENGINE

// ---- token indices ------------------------------------------------------------------------

class TqrBaseTokenIndexTableEngine : public TqrBaseRegisterableEngine {
  QR_CLASS(TqrBaseTokenIndexTableEngine, TqrBaseRegisterableEngine)
  QR_ENGINE_FAMILY_REGISTRY
 public:
  using ExceptionType = EqrBaseTokenIndexTableEngineException;
  // Makes the filter hub engine when the token index's own hub has members.
  virtual void Create(TqrFulltextIndexTableEngine& parent, TqrBaseTokenIndexDescriptor& descriptor);
  void BeforeDestruction() override;
  TqrFulltextIndexTableEngine& Parent() const { return *parent_; }
  TqrBaseTokenIndexDescriptor& Descriptor() const { return *descriptor_; }
  TqrTokenFilterHubTableEngine* Filters() const { return filters_.get(); }

 private:
  TqrFulltextIndexTableEngine* parent_ = nullptr;
  TqrBaseTokenIndexDescriptor* descriptor_ = nullptr;
  qrOwned<TqrTokenFilterHubTableEngine> filters_;
};

class TqrTokenIndexHubTableEngine : public TqrBaseTokenIndexTableEngine {
  QR_CLASS_WITH_FACTORY(TqrTokenIndexHubTableEngine, TqrBaseTokenIndexTableEngine,
                        []() -> ::qr::TqrObject* { return ::qr::create<TqrTokenIndexHubTableEngine>(); })
 public:
  void Create(TqrFulltextIndexTableEngine& parent, TqrBaseTokenIndexDescriptor& descriptor) override;
  void BeforeDestruction() override;
  int32_t Count() const { return static_cast<int32_t>(members_.size()); }
  TqrBaseTokenIndexTableEngine& Get(int32_t i) const { return *members_.at(static_cast<size_t>(i)); }

 private:
  std::vector<qrOwned<TqrBaseTokenIndexTableEngine>> members_;
};

class TqrBaseBitArrayStorageHandlerTableEngine;

class TqrBitArrayTokenIndexTableEngine : public TqrBaseTokenIndexTableEngine {
  QR_CLASS_WITH_FACTORY(TqrBitArrayTokenIndexTableEngine, TqrBaseTokenIndexTableEngine,
                        []() -> ::qr::TqrObject* { return ::qr::create<TqrBitArrayTokenIndexTableEngine>(); })
 public:
  void Create(TqrFulltextIndexTableEngine& parent, TqrBaseTokenIndexDescriptor& descriptor) override;
  void BeforeDestruction() override;
  TqrBitArrayTokenIndexDescriptor& BitArrayDescriptor() const {
    return static_cast<TqrBitArrayTokenIndexDescriptor&>(Descriptor());
  }
  // Null without a storage handler descriptor.
  TqrBaseBitArrayStorageHandlerTableEngine* StorageHandler() const { return handler_.get(); }
  // The index engines of the token tree and the reversed tree (borrowed),
  // null when the tree does not exist.
  TqrBaseIndexEngine* TokenTree() const { return tree_; }
  TqrBaseIndexEngine* ReverseTree() const { return reverseTree_; }

 private:
  qrOwned<TqrBaseBitArrayStorageHandlerTableEngine> handler_;
  TqrBaseIndexEngine* tree_ = nullptr;
  TqrBaseIndexEngine* reverseTree_ = nullptr;
};

class TqrMainIndexTokenIndexTableEngine : public TqrBaseTokenIndexTableEngine {
  QR_CLASS_WITH_FACTORY(TqrMainIndexTokenIndexTableEngine, TqrBaseTokenIndexTableEngine,
                        []() -> ::qr::TqrObject* { return ::qr::create<TqrMainIndexTokenIndexTableEngine>(); })
 public:
  // Takes the table index at MainIndexNumber from the main indices engine.
  void Create(TqrFulltextIndexTableEngine& parent, TqrBaseTokenIndexDescriptor& descriptor) override;
  TqrMainIndexTokenIndexDescriptor& MainDescriptor() const {
    return static_cast<TqrMainIndexTokenIndexDescriptor&>(Descriptor());
  }
  TqrBaseIndexEngine& Index() const { return *index_; }

 private:
  TqrBaseIndexEngine* index_ = nullptr;
};

// ---- bit-array storage -----------------------------------------------------------------------

class TqrBaseBitArrayStorageHandlerTableEngine : public TqrBaseRegisterableEngine {
  QR_CLASS(TqrBaseBitArrayStorageHandlerTableEngine, TqrBaseRegisterableEngine)
  QR_ENGINE_FAMILY_REGISTRY
 public:
  using ExceptionType = EqrBaseBitArrayStorageHandlerTableEngineException;
  virtual void Create(TqrBitArrayTokenIndexTableEngine& parent, TqrBaseBitArrayStorageHandlerDescriptor& descriptor);
  TqrBitArrayTokenIndexTableEngine& Parent() const { return *parent_; }
  TqrBaseBitArrayStorageHandlerDescriptor& Descriptor() const { return *descriptor_; }

  // Sets a bit not yet set (`qrErrKeyViolation` (9729) when it is).
  virtual void SetBit(TqrBaseTransaction* t, uint32_t bit, uint64_t blobNumber) = 0;
  // Clears a set bit (`qrErrKeyViolation` (9729) when it is not set); true when that was the last
  // bit and the array is gone.
  virtual bool ClearBit(TqrBaseTransaction* t, uint32_t bit, uint64_t blobNumber) = 0;
  // A new array holding the one bit.
  virtual uint64_t CreateBitArray(TqrBaseTransaction* t, uint32_t bit) = 0;

 private:
  TqrBitArrayTokenIndexTableEngine* parent_ = nullptr;
  TqrBaseBitArrayStorageHandlerDescriptor* descriptor_ = nullptr;
};

class TqrSimpleBitArrayStorageHandlerTableEngine : public TqrBaseBitArrayStorageHandlerTableEngine {
  QR_CLASS_WITH_FACTORY(TqrSimpleBitArrayStorageHandlerTableEngine, TqrBaseBitArrayStorageHandlerTableEngine,
                        []() -> ::qr::TqrObject* { return ::qr::create<TqrSimpleBitArrayStorageHandlerTableEngine>(); })
 public:
  using ExceptionType = EqrSimpleBitArrayStorageHandlerTableEngineException;
  // The BLOB store must exist (`qrErrInvalidDescriptor` (10004) otherwise).
  void Create(TqrBitArrayTokenIndexTableEngine& parent, TqrBaseBitArrayStorageHandlerDescriptor& descriptor) override;
  void SetBit(TqrBaseTransaction* t, uint32_t bit, uint64_t blobNumber) override;
  bool ClearBit(TqrBaseTransaction* t, uint32_t bit, uint64_t blobNumber) override;
  uint64_t CreateBitArray(TqrBaseTransaction* t, uint32_t bit) override;

 private:
  int64_t Length(TqrBaseTransaction* t, uint64_t blobNumber) const;
  uint8_t ReadByte(TqrBaseTransaction* t, int64_t offset, uint64_t blobNumber) const;
  uint32_t ReadCount(TqrBaseTransaction* t, uint64_t blobNumber) const;
  void WriteCount(TqrBaseTransaction* t, uint32_t count, uint64_t blobNumber) const;
  TqrBaseBlobEngine* blobs_ = nullptr;
};

// Registers the table engines; counted.
void qrRegisterFulltextTableEngines();
void qrUnregisterFulltextTableEngines();

}  // namespace qr
