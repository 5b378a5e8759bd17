// Token index maintenance: for each record change the token indices of a
// full-text index read the old and the new record's tokens, keep each set
// once, sorted and normalised as the index compares them, and change the
// index only for the tokens that differ.
//
// A main-index token index keeps one key per token and record in an
// ordinary index of the table (the key optionally carries the record's
// location); a bit-array token index keeps, per token, arrays of record
// locations in BLOBs found through B*-trees of token keys.
//
// Invariants:
//   1. The sets compare tokens exactly as the index's key engine does
//      (collation, truncation to the key's token size), so a token the set
//      holds once has one key.
//   2. A change that leaves a record's indexed text as it was changes no key
//      and no BLOB.
//   3. A refused change raises `qrErrKeyViolation` (9729) and leaves what was done so far to the
//      calling transaction.
#pragma once

#include "storage/tables/qrseFulltextEngineCursor.h"
#include "storage/tables/qrseFulltextEngineTable.h"
#include <cstdint>
#include <vector>

namespace qr {

class TqrBaseIndexPath;
class TqrFulltextIndexCursorEngine;
class TqrMainIndexTokenKeyEngine;
class TqrBitArrayTokenKeyEngine;

QR_DECLARE_EXCEPTION(EqrBaseTokenIndexCursorEngineException, EqrBaseRegisterableEngineException);
QR_DECLARE_EXCEPTION(EqrMainIndexTokenIndexCursorEngineException, EqrBaseTokenIndexCursorEngineException);
QR_DECLARE_EXCEPTION(EqrBitArrayTokenIndexCursorEngineException, EqrBaseTokenIndexCursorEngineException);

// The field word of tokens taken over all extractors.
constexpr uint16_t qrAllFieldsWord = 0xFFFF;

// The tokens of one source, each kept once: per extractor (per-field) and
// over all extractors (combined), as the flags ask.
class TqrUniqueTokenContainer : public TqrObject {
  QR_CLASS(TqrUniqueTokenContainer, TqrObject)
 public:
  // Reads the source (reset first) to its end.
  TqrUniqueTokenContainer(TqrBaseTokenSourceCursorEngine& source, bool perField, bool combined,
                          IqrWideStringTransformerRef transformer, IqrWideStringComparerRef comparer);
  void BeforeDestruction() override;
  // Null when not kept.
  TqrWideStringList* Combined() const { return combined_.get(); }
  int32_t FieldCount() const { return static_cast<int32_t>(perField_.size()); }
  // Null for a field without tokens.
  TqrWideStringList* PerField(int32_t field) const {
    return field >= 0 && field < FieldCount() ? perField_[static_cast<size_t>(field)].get() : nullptr;
  }

 private:
  qrOwned<TqrWideStringList> NewList() const;
  IqrWideStringTransformerRef transformer_;
  IqrWideStringComparerRef comparer_;
  qrOwned<TqrWideStringList> combined_;
  std::vector<qrOwned<TqrWideStringList>> perField_;
};

// Where a token's key or bit goes: the record's reference number (main
// index) and its location.
struct TqrTokenReference {
  int64_t RefNr = 0;
  uint32_t Location = 0;
};

class TqrBaseTokenIndexCursorEngine : public TqrBaseRegisterableEngine {
  QR_CLASS(TqrBaseTokenIndexCursorEngine, TqrBaseRegisterableEngine)
  QR_ENGINE_FAMILY_REGISTRY
 public:
  using ExceptionType = EqrBaseTokenIndexCursorEngineException;
  // The sources are borrowed; with filters of its own the engine reads them
  // through its own filter hubs.
  virtual void Create(TqrFulltextIndexCursorEngine& parent, TqrBaseTokenSourceCursorEngine& newSource,
                      TqrBaseTokenSourceCursorEngine& oldSource, TqrBaseTokenIndexTableEngine& tableEngine);
  void BeforeDestruction() override;
  // `qrErrNotSupported` (12289) here; answers a result code.
  [[nodiscard]] virtual int32_t UpdateRecord(TqrBaseTransaction* t, const uint8_t* oldRecord, int64_t oldRefNr,
                                             const uint8_t* newRecord, int64_t newRefNr);

  TqrFulltextIndexCursorEngine& Parent() const { return *parent_; }
  TqrBaseTokenIndexTableEngine& TableEngine() const { return *tableEngine_; }
  TqrBaseTokenSourceCursorEngine& NewSource() const { return *newSource_; }
  TqrBaseTokenSourceCursorEngine& OldSource() const { return *oldSource_; }

 private:
  TqrFulltextIndexCursorEngine* parent_ = nullptr;
  TqrBaseTokenIndexTableEngine* tableEngine_ = nullptr;
  TqrBaseTokenSourceCursorEngine* newSource_ = nullptr;
  TqrBaseTokenSourceCursorEngine* oldSource_ = nullptr;
  TqrTokenFilterHubCursorEngine* newFilters_ = nullptr;  // owned
  TqrTokenFilterHubCursorEngine* oldFilters_ = nullptr;  // owned
};

class TqrTokenIndexHubCursorEngine : public TqrBaseTokenIndexCursorEngine {
  QR_CLASS_WITH_FACTORY(TqrTokenIndexHubCursorEngine, TqrBaseTokenIndexCursorEngine,
                        []() -> ::qr::TqrObject* { return ::qr::create<TqrTokenIndexHubCursorEngine>(); })
 public:
  void Create(TqrFulltextIndexCursorEngine& parent, TqrBaseTokenSourceCursorEngine& newSource,
              TqrBaseTokenSourceCursorEngine& oldSource, TqrBaseTokenIndexTableEngine& tableEngine) override;
  virtual void CreateTokenIndices();
  void BeforeDestruction() override;
  // Each member in order; the first failure's code.
  [[nodiscard]] int32_t UpdateRecord(TqrBaseTransaction* t, const uint8_t* oldRecord, int64_t oldRefNr,
                                     const uint8_t* newRecord, int64_t newRefNr) override;
  int32_t Count() const { return static_cast<int32_t>(members_.size()); }
  TqrBaseTokenIndexCursorEngine& Get(int32_t i) const { return *members_.at(static_cast<size_t>(i)); }

 private:
  std::vector<qrOwned<TqrBaseTokenIndexCursorEngine>> members_;
};

class TqrBaseProcessingTokenIndexCursorEngine : public TqrBaseTokenIndexCursorEngine {
  QR_CLASS(TqrBaseProcessingTokenIndexCursorEngine, TqrBaseTokenIndexCursorEngine)
 public:
  virtual uint32_t GetCompareFlags() { return 0; }
  virtual int32_t GetMaxTokenSize() = 0;
  virtual void UpdateToken(TqrBaseTransaction* t, const TqrWideString& token, bool add,
                           const TqrTokenReference& reference, uint16_t fieldWord) = 0;
  const IqrWideStringComparerRef& Comparer() const { return comparer_; }
  const IqrWideStringTransformerRef& Transformer() const { return transformer_; }

 protected:
  // The comparer and transformer of the token index's effective locale;
  // run once the key engines are taken.
  void SetUpCollation();
  qrOwned<TqrUniqueTokenContainer> Collect(TqrBaseTokenSourceCursorEngine& source, bool perField, bool combined) const;
  // Removes the tokens only the old container holds, adds those only the
  // new one holds.
  void CompareContainers(TqrBaseTransaction* t, const TqrUniqueTokenContainer& oldTokens,
                         const TqrUniqueTokenContainer& newTokens, const TqrTokenReference& reference);
  // Brings the index from the old record's tokens to the new one's (either
  // null when that record does not take part): only the differences when
  // both go to the same reference, else all of them out and in.
  void ApplyChange(TqrBaseTransaction* t, const TqrTokenReference* oldRef, const TqrTokenReference* newRef,
                   bool perField, bool combined);
  // Removes or adds every token of the container.
  void ProcessContainer(TqrBaseTransaction* t, const TqrUniqueTokenContainer& tokens, bool add,
                        const TqrTokenReference& reference);

 private:
  void CompareLists(TqrBaseTransaction* t, const TqrWideStringList* oldList, const TqrWideStringList* newList,
                    uint16_t fieldWord, const TqrTokenReference& reference);
  void ProcessList(TqrBaseTransaction* t, const TqrWideStringList* list, bool add, uint16_t fieldWord,
                   const TqrTokenReference& reference);
  IqrWideStringComparerRef comparer_;
  IqrWideStringTransformerRef transformer_;
};

class TqrMainIndexTokenIndexCursorEngine : public TqrBaseProcessingTokenIndexCursorEngine {
  QR_CLASS_WITH_FACTORY(TqrMainIndexTokenIndexCursorEngine, TqrBaseProcessingTokenIndexCursorEngine,
                        []() -> ::qr::TqrObject* { return ::qr::create<TqrMainIndexTokenIndexCursorEngine>(); })
 public:
  using ExceptionType = EqrMainIndexTokenIndexCursorEngineException;
  void Create(TqrFulltextIndexCursorEngine& parent, TqrBaseTokenSourceCursorEngine& newSource,
              TqrBaseTokenSourceCursorEngine& oldSource, TqrBaseTokenIndexTableEngine& tableEngine) override;
  void BeforeDestruction() override;
  [[nodiscard]] int32_t UpdateRecord(TqrBaseTransaction* t, const uint8_t* oldRecord, int64_t oldRefNr,
                                     const uint8_t* newRecord, int64_t newRefNr) override;
  uint32_t GetCompareFlags() override;
  int32_t GetMaxTokenSize() override;
  void UpdateToken(TqrBaseTransaction* t, const TqrWideString& token, bool add, const TqrTokenReference& reference,
                   uint16_t fieldWord) override;

 private:
  // Whether the record takes part: there, and passing the key's filter.
  bool Counts(const uint8_t* record, int64_t refNr) const;
  uint32_t LocationOf(const uint8_t* record) const;
  TqrBaseIndexEngine* index_ = nullptr;
  TqrMainIndexTokenKeyEngine* keys_ = nullptr;
  uint8_t* key_ = nullptr;  // from the key engine's pool
  TqrFieldsDescriptor* fields_ = nullptr;
  int32_t locationField_ = -1;
};

class TqrStaticKeyBstarTreeIndexEngine;
class TqrStaticKeyBstarTreeIndexPath;

// Per token, bit arrays of the locations of the records that hold it: over
// all extractors (field word 0xFFFF) and/or per extractor, one array per
// segment of 2^19 locations, and with SegmentIndex a directory array
// (segment word 0xFFFF) of the segments that have one.
class TqrBitArrayTokenIndexCursorEngine : public TqrBaseProcessingTokenIndexCursorEngine {
  QR_CLASS_WITH_FACTORY(TqrBitArrayTokenIndexCursorEngine, TqrBaseProcessingTokenIndexCursorEngine,
                        []() -> ::qr::TqrObject* { return ::qr::create<TqrBitArrayTokenIndexCursorEngine>(); })
 public:
  using ExceptionType = EqrBitArrayTokenIndexCursorEngineException;
  void Create(TqrFulltextIndexCursorEngine& parent, TqrBaseTokenSourceCursorEngine& newSource,
              TqrBaseTokenSourceCursorEngine& oldSource, TqrBaseTokenIndexTableEngine& tableEngine) override;
  void BeforeDestruction() override;
  [[nodiscard]] int32_t UpdateRecord(TqrBaseTransaction* t, const uint8_t* oldRecord, int64_t oldRefNr,
                                     const uint8_t* newRecord, int64_t newRefNr) override;
  int32_t GetMaxTokenSize() override;
  void UpdateToken(TqrBaseTransaction* t, const TqrWideString& token, bool add, const TqrTokenReference& reference,
                   uint16_t fieldWord) override;

 private:
  // One B*-tree of token keys with what searching it needs.
  struct Tree {
    TqrStaticKeyBstarTreeIndexEngine* Engine = nullptr;
    TqrBitArrayTokenKeyEngine* Keys = nullptr;
    TqrStaticKeyBstarTreeIndexPath* Path = nullptr;  // owned
    uint8_t* Key = nullptr;                          // from the key engine's pool
  };
  void TakeTree(Tree& tree, TqrBaseIndexEngine* engine);
  static void FreeTree(Tree& tree);
  Tree tree_, reverse_;
  TqrBaseBitArrayStorageHandlerTableEngine* handler_ = nullptr;
  TqrFieldsDescriptor* fields_ = nullptr;
  int32_t locationField_ = -1;
  bool perField_ = false, perLocation_ = false, segments_ = false;
};

// The location field of a full-text index: the single key field of its
// location index.
int32_t qrLocationFieldNumber(TqrFulltextIndexDescriptor& descriptor);
// The record's location, or false when the field is null.
bool qrRecordLocation(TqrFieldsDescriptor& fields, int32_t field, const uint8_t* record, uint32_t& location);

// Registers the token index cursor engines; counted.
void qrRegisterTokenIndexCursorEngines();
void qrUnregisterTokenIndexCursorEngines();

}  // namespace qr
