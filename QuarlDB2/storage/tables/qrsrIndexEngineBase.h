// The indices engine and the index engine bases: how a record change becomes
// key operations on every index of a table, all or nothing.
//
// The indices engine owns one index engine per index descriptor, in index
// number order, and two key buffers per index.  InsertRecordKeys undoes the
// keys it already inserted when an index refuses; ModifyRecordKeys touches
// only indices whose key or reference changed and restores them when one
// refuses; a failed undo or a failed delete marks the transaction corrupt,
// since the indices then no longer match the records.
//
// Invariants:
//   1. IndexEngine(i)->IndexNumber() == i, and the engines follow the
//      descriptor's indices one to one except inside AddIndex/RemoveIndex.
//   2. Key buffers exist exactly while the set of indices is unchanged.
//   3. A refusal is reported as 9729 with the report lines of KeyViolation
//      as the thread's pending error text.
#pragma once

#include "dictionary/qrsdBookmarkHandling.h"
#include "dictionary/qrsdKeyEngineBase.h"
#include <cstdint>
#include <string>
#include <vector>

namespace qr {

QR_DECLARE_EXCEPTION(EqrBaseIndicesEngineException, EqrBaseRegisterableEngineException);
QR_DECLARE_EXCEPTION(EqrBaseIndexEngineException, EqrBaseRegisterableEngineException);

// What the index engines need of the calling transaction.
class IqrIndexTransaction {
 public:
  // The indices no longer match the records: the transaction can only be
  // rolled back.
  virtual void MarkCorrupt() = 0;

 protected:
  ~IqrIndexTransaction() = default;
};

// Operations named in key-violation reports.
enum class TqrKeyOperation { Insert, Delete, ModifyDelete, ModifyInsert };

class TqrBaseIndicesEngine;
class TqrBaseBulkBuilder;

class TqrBaseIndexEngine : public TqrBaseRegisterableEngine {
  QR_CLASS(TqrBaseIndexEngine, TqrBaseRegisterableEngine)
  QR_ENGINE_FAMILY_REGISTRY
 public:
  using ExceptionType = EqrBaseIndexEngineException;

  // Takes ownership of keyEngine (also when it fails).
  virtual void Create(TqrBaseIndicesEngine& owner, TqrIndexDescriptor& descriptor, TqrBaseKeyEngine* keyEngine);
  void BeforeDestruction() override;

  // The engine registered under the descriptor's index engine name; 15503
  // "Unknown index engine: "<name>"" when none is.  Owns keyEngine.
  static TqrBaseIndexEngine* CreateForDescriptor(TqrBaseIndicesEngine& owner, TqrIndexDescriptor& descriptor,
                                                 TqrBaseKeyEngine* keyEngine);

  TqrBaseIndicesEngine& IndicesEngine() const { return *owner_; }
  TqrBaseKeyEngine& KeyEngine() const { return *keyEngine_; }
  TqrBookmarkHandler& BookmarkHandler() const { return *bookmarks_; }
  int32_t IndexNumber() const { return indexNumber_; }
  void SetIndexNumber(int32_t n) { indexNumber_ = n; }
  const std::string& IndexName() const { return indexName_; }
  bool AllowsDuplicates() const { return allowsDuplicates_; }
  bool UniqueIgnoringNulls() const { return uniqueIgnoringNulls_; }
  bool IsRefKey() const { return isRefKey_; }
  // The name key-violation reports give for the index's file.
  virtual std::string FileName() const { return fileName_; }

  // Removes every entry.
  virtual void Truncate(IqrIndexTransaction& t) = 0;
  // False when the entry was not there.
  virtual bool DeleteKey(IqrIndexTransaction& t, const uint8_t* key, int64_t refNr) = 0;
  // False when the duplicates mode refuses the entry.
  virtual bool InsertKey(IqrIndexTransaction& t, const uint8_t* key, int64_t refNr) = 0;
  // A builder for filling this index alone, owned by the caller.
  virtual TqrBaseBulkBuilder* CreateBulkBuilder(IqrIndexTransaction& t);

  // Stores the report as the thread's pending error and answers 9729.
  int32_t KeyViolation(TqrKeyOperation operation, const uint8_t* key, int64_t refNr);

 private:
  TqrBaseIndicesEngine* owner_ = nullptr;
  TqrBaseKeyEngine* keyEngine_ = nullptr;
  TqrBookmarkHandler* bookmarks_ = nullptr;
  int32_t indexNumber_ = 0;
  std::string indexName_;
  std::string fileName_;
  bool allowsDuplicates_ = false;
  bool uniqueIgnoringNulls_ = false;
  bool isRefKey_ = false;
};

class TqrBaseIndicesEngine : public TqrBaseRegisterableEngine {
  QR_CLASS(TqrBaseIndicesEngine, TqrBaseRegisterableEngine)
  QR_ENGINE_FAMILY_REGISTRY
 public:
  using ExceptionType = EqrBaseIndicesEngineException;

  // Creates the index engines of the descriptor's indices in order.
  virtual void Create(TqrBaseIndicesDescriptor& descriptor, IqrIndexTransaction* t);
  void BeforeDestruction() override;

  TqrBaseIndicesDescriptor& Descriptor() const { return *descriptor_; }
  int32_t GetIndexCount() const { return static_cast<int32_t>(indices_.size()); }
  TqrBaseIndexEngine* GetIndexEngine(int32_t n) const { return indices_[static_cast<size_t>(n)]; }

  // The descriptor already holds the new index as its last; 15425 else.
  void AddIndex(IqrIndexTransaction& t, int32_t number);
  // The descriptor already dropped the index; 15425 else.
  void RemoveIndex(IqrIndexTransaction& t, int32_t number);
  virtual void IndexAdded(IqrIndexTransaction& t, int32_t number) { (void)t, (void)number; }
  virtual void IndexRemoved(IqrIndexTransaction& t, int32_t number) { (void)t, (void)number; }

  // 0, or the first failure's code with the indices as before the call.
  int32_t InsertRecordKeys(IqrIndexTransaction& t, const uint8_t* record, int64_t refNr);
  // 0, or the first failure's code; the transaction is then corrupt.
  int32_t DeleteRecordKeys(IqrIndexTransaction& t, const uint8_t* record, int64_t refNr);
  int32_t ModifyRecordKeys(IqrIndexTransaction& t, const uint8_t* oldRecord, int64_t oldRef, int64_t newRef,
                           const uint8_t* newRecord);

  // None without indices, the index's own for one, else a hub.
  TqrBaseBulkBuilder* CreateBulkBuilder(IqrIndexTransaction& t);

 private:
  struct Buffers {
    uint8_t* key1 = nullptr;
    uint8_t* key2 = nullptr;
    bool has1 = false, has2 = false;
    int changed = 0;
  };
  void AddIndexEngine(TqrIndexDescriptor& descriptor);
  void AllocateBuffers();
  void FreeBuffers();
  void CheckNumber(bool ok, int32_t number) const;

  TqrBaseIndicesDescriptor* descriptor_ = nullptr;
  std::vector<TqrBaseIndexEngine*> indices_;  // owned
  std::vector<Buffers> buffers_;
};

// Bulk building: records handed in one by one, then Finish.
class TqrBaseBulkBuilder : public TqrObject {
  QR_CLASS(TqrBaseBulkBuilder, TqrObject)
 public:
  virtual int32_t AddRecord(int64_t refNr, const uint8_t* record, IqrIndexTransaction& t) = 0;
  virtual int32_t Finish() = 0;
};

// One builder per index, in index order; the first failure stops a call.
class TqrBulkBuilderHub : public TqrBaseBulkBuilder {
  QR_CLASS(TqrBulkBuilderHub, TqrBaseBulkBuilder)
 public:
  void Add(TqrBaseBulkBuilder* builder) { builders_.push_back(builder); }
  int32_t AddRecord(int64_t refNr, const uint8_t* record, IqrIndexTransaction& t) override;
  int32_t Finish() override;
  void BeforeDestruction() override;

 private:
  std::vector<TqrBaseBulkBuilder*> builders_;  // owned
};

// Inserts each record's key; a refused key is a violation and makes the
// transaction corrupt.
class TqrDefaultIndexBulkBuilder : public TqrBaseBulkBuilder {
  QR_CLASS(TqrDefaultIndexBulkBuilder, TqrBaseBulkBuilder)
 public:
  explicit TqrDefaultIndexBulkBuilder(TqrBaseIndexEngine& index);
  int32_t AddRecord(int64_t refNr, const uint8_t* record, IqrIndexTransaction& t) override;
  int32_t Finish() override { return 0; }
  void BeforeDestruction() override;
  TqrBaseIndexEngine& IndexEngine() const { return index_; }

 private:
  TqrBaseIndexEngine& index_;
  uint8_t* key_;
};

}  // namespace qr
