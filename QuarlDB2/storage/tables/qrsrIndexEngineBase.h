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
//   3. A refusal is reported as `qrErrKeyViolation` (9729) with the report lines of KeyViolation
//      as the thread's pending error text; a record's key missing from its
//      index as `qrErrCorruptFile` (8962) (MissingKey), the transaction then
//      corrupt.
#pragma once

#include "dictionary/qrsdBookmarkHandling.h"
#include "dictionary/qrsdKeyEngineBase.h"
#include <cstdint>
#include <string>
#include <vector>

namespace qr {

QR_DECLARE_EXCEPTION(EqrBaseIndicesEngineException, EqrBaseRegisterableEngineException);
QR_DECLARE_EXCEPTION(EqrBaseIndexEngineException, EqrBaseRegisterableEngineException);

class TqrBaseFileHeaderAccess;
class TqrBaseTransaction;
class TqrBlockAccess;

// What the index engines need of the calling transaction.
class IqrIndexTransaction {
 public:
  // The indices no longer match the records: the transaction can only be
  // rolled back.
  virtual void MarkCorrupt() = 0;
  // MarkCorrupt for a change of fileName that failed half-way: a storage
  // transaction keeps the name for the error its commit then gives.
  virtual void MarkCorruptIn(const std::string& fileName) { MarkCorrupt(); }
  // The storage transaction whose block versions the index pages are, or
  // null for indices that keep no blocks.
  virtual TqrBaseTransaction* BlockTransaction() { return nullptr; }

 protected:
  ~IqrIndexTransaction() = default;
};

// A storage transaction seen by the index engines.
class TqrBlockIndexTransaction final : public IqrIndexTransaction {
 public:
  explicit TqrBlockIndexTransaction(TqrBaseTransaction& transaction) : transaction_(transaction) {}
  void MarkCorrupt() override;
  void MarkCorruptIn(const std::string& fileName) override;
  TqrBaseTransaction* BlockTransaction() override { return &transaction_; }

 private:
  TqrBaseTransaction& transaction_;
};

// One end of a key range: the bound's key with its comparison limits;
// Exclusive leaves the bound's own key outside the range.
struct TqrRangeBound {
  const uint8_t* Key = nullptr;
  int32_t FieldCount = 0;
  int32_t PartialLength = 0;
  bool Exclusive = false;
  bool Present = false;
};

// Operations named in key-violation reports.
enum class TqrKeyOperation { Insert, Delete, ModifyDelete, ModifyInsert };

class TqrBaseIndicesEngine;
class TqrBaseIndexEngine;
class TqrBaseBulkBuilder;

// One index's entry in the table's index header, opened for one operation
// and freed after it.  The file header is opened on first use and given
// back with the accessor.
class TqrBaseIndexHeaderAccess : public TqrObject {
  QR_CLASS(TqrBaseIndexHeaderAccess, TqrObject)
 public:
  virtual int32_t GetRoot() = 0;
  virtual void SetRoot(int32_t root) = 0;
  virtual int32_t GetBlockCount() = 0;
  virtual void SetBlockCount(int32_t count) = 0;
  virtual int32_t GetKeyCount() = 0;
  virtual void SetKeyCount(int32_t count) = 0;
  virtual uint64_t GetLastTransaction() = 0;
  virtual void Create(TqrBaseTransaction* transaction, int32_t partialLength, int32_t fieldCount, bool forWrite,
                      bool fileForWrite, TqrBaseIndexEngine& indexEngine);
  void BeforeDestruction() override;
  // Gives back what the operation took (images, the file header), so that
  // the object can be made ready by Create for another operation.
  virtual void Reset();

  // The table file's header through the index's block access.
  TqrBaseFileHeaderAccess& GetFileHeader();
  void SetKeyLayout(int32_t fieldCount, int32_t partialLength) {
    FieldCount = fieldCount;
    PartialLength = partialLength;
  }

  TqrBaseTransaction* Transaction = nullptr;
  TqrBaseIndexEngine* IndexEngine = nullptr;
  int32_t IndexNumber = 0;
  bool ForWrite = false;
  bool FileForWrite = false;
  int32_t FieldCount = 0;
  int32_t PartialLength = 0;

 private:
  TqrBaseFileHeaderAccess* fileHeader_ = nullptr;  // owned
};

class TqrBaseIndexEngine : public TqrBaseRegisterableEngine {
  QR_CLASS(TqrBaseIndexEngine, TqrBaseRegisterableEngine)
  QR_ENGINE_FAMILY_REGISTRY
 public:
  using ExceptionType = EqrBaseIndexEngineException;

  // Takes ownership of keyEngine (also when it fails).
  virtual void Create(TqrBaseIndicesEngine& owner, TqrIndexDescriptor& descriptor, TqrBaseKeyEngine* keyEngine);
  void BeforeDestruction() override;

  // The engine registered under the descriptor's index engine name; `qrErrUnsupportedEngine` (15503)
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
  // The access of the file that holds the index; null when the indices
  // engine was made without block accesses.
  TqrBlockAccess* BlockAccess() const;
  int32_t FileNumber() const { return fileNumber_; }
  // An accessor of the indices engine's header class, owned by the caller.
  qrOwned<TqrBaseIndexHeaderAccess> CreateHeaderAccess(TqrBaseTransaction* transaction, bool forWrite,
                                                       bool fileForWrite, int32_t partialLength = 0,
                                                       int32_t fieldCount = 0);
  // The name key-violation reports give for the index's file: the name of
  // the file its entries live in (the table's own file for an index kept
  // there), the descriptor's extension only when no file is attached.
  virtual std::string FileName() const;

  // Removes every entry.
  virtual void Truncate(IqrIndexTransaction& t) = 0;
  // False when the entry was not there.
  [[nodiscard]] virtual bool DeleteKey(IqrIndexTransaction& t, const uint8_t* key, int64_t refNr) = 0;
  // Removes the entries (key i at keys + i * KeyLength, refs[i]) for i <
  // count, given in any order.  False, with missing the number of an entry
  // that was not there, once one is missing: the entries before it in the
  // index's order are gone, the others may be.  The default removes them one
  // by one in the order given.
  [[nodiscard]] virtual bool DeleteKeys(IqrIndexTransaction& t, const uint8_t* keys, const int64_t* refs, size_t count,
                                        size_t& missing);
  // False when the duplicates mode refuses the entry.
  [[nodiscard]] virtual bool InsertKey(IqrIndexTransaction& t, const uint8_t* key, int64_t refNr) = 0;
  // A builder for filling this index alone, owned by the caller.
  virtual TqrBaseBulkBuilder* CreateBulkBuilder(IqrIndexTransaction& t);

  // Stores the report as the thread's pending error and answers `qrErrKeyViolation` (9729).
  [[nodiscard]] int32_t KeyViolation(TqrKeyOperation operation, const uint8_t* key, int64_t refNr);
  // A record's key that is not in the index: damage, not a refusal.  Marks
  // the transaction corrupt (naming the file), stores a report naming the
  // file, the index, the key and the RefNr as the pending error and answers
  // `qrErrCorruptFile` (8962).
  [[nodiscard]] int32_t MissingKey(IqrIndexTransaction& t, TqrKeyOperation operation, const uint8_t* key,
                                   int64_t refNr);

 private:
  TqrBaseIndicesEngine* owner_ = nullptr;
  TqrBaseKeyEngine* keyEngine_ = nullptr;
  TqrBookmarkHandler* bookmarks_ = nullptr;
  int32_t indexNumber_ = 0;
  int32_t fileNumber_ = 0;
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

  // Creates the index engines of the descriptor's indices in order.  The
  // block accesses (one per file of the table, borrowed) must outlive the
  // engine.
  virtual void Create(TqrBaseIndicesDescriptor& descriptor, IqrIndexTransaction* t,
                      std::vector<TqrBlockAccess*> blockAccesses = {});
  void BeforeDestruction() override;

  // The owner id of the blocks the indices allocate.
  int32_t OwnerId() const;
  int32_t GetBlockAccessCount() const { return static_cast<int32_t>(blockAccesses_.size()); }
  TqrBlockAccess* GetBlockAccess(int32_t fileNumber) const {
    return fileNumber >= 0 && fileNumber < GetBlockAccessCount() ? blockAccesses_[static_cast<size_t>(fileNumber)]
                                                                  : nullptr;
  }
  // A new accessor of the concrete engine's header class; engines without
  // an index header raise `qrErrNotSupported` (12289).
  virtual TqrBaseIndexHeaderAccess* NewHeaderAccess();

  TqrBaseIndicesDescriptor& Descriptor() const { return *descriptor_; }
  int32_t GetIndexCount() const { return static_cast<int32_t>(indices_.size()); }
  TqrBaseIndexEngine* GetIndexEngine(int32_t n) const { return indices_[static_cast<size_t>(n)].get(); }

  // The descriptor already holds the new index as its last; `qrErrIndexNumberOutOfRange` (15425) else.
  void AddIndex(IqrIndexTransaction& t, int32_t number);
  // The descriptor already dropped the index; `qrErrIndexNumberOutOfRange` (15425) else.
  void RemoveIndex(IqrIndexTransaction& t, int32_t number);
  // The two halves of RemoveIndex, for callers that must keep the engines
  // as they are until the transaction committed: the index's blocks and
  // header entry go in the transaction (the engines untouched), and the
  // engine leaves memory without a block written (also the undo of an
  // AddIndex whose transaction was rolled back).
  void RemoveIndexBlocks(IqrIndexTransaction& t, int32_t number);
  void ForgetIndexEngine(int32_t number);
  virtual void IndexAdded(IqrIndexTransaction& t, int32_t number) { (void)t, (void)number; }
  virtual void IndexRemoved(IqrIndexTransaction& t, int32_t number) { (void)t, (void)number; }
  // What the engine keeps in memory of index number, dropped (no I/O).
  virtual void IndexForgotten(int32_t number) { (void)number; }
  // Brackets the key changes of one record across the indices (calls
  // nest): an engine whose indices share header pages may keep the one it
  // fetched for writing until the outermost bracket closes.  Never throws
  // on closing.
  virtual void HoldHeaderPages(bool on) noexcept { (void)on; }

  // 0, or the first failure's code with the indices as before the call.
  [[nodiscard]] int32_t InsertRecordKeys(IqrIndexTransaction& t, const uint8_t* record, int64_t refNr);
  // 0, or the first failure's code; the transaction is then corrupt.
  [[nodiscard]] int32_t DeleteRecordKeys(IqrIndexTransaction& t, const uint8_t* record, int64_t refNr);
  // The keys of count records (record i at records + i * recordLength, its
  // reference refs[i]) out of every index, an index at a time, so that an
  // index removes the keys that share a page together.  0, or the first
  // failure's code; the transaction is then corrupt.
  [[nodiscard]] int32_t DeleteRecordsKeys(IqrIndexTransaction& t, const uint8_t* records, size_t recordLength,
                                          const int64_t* refs, size_t count);
  [[nodiscard]] int32_t ModifyRecordKeys(IqrIndexTransaction& t, const uint8_t* oldRecord, int64_t oldRef,
                                         int64_t newRef, const uint8_t* newRecord);
  // The key the last InsertRecordKeys stored in `index`, when that call
  // succeeded for refNr and no key change through this engine came since;
  // else null (the index took no entry, or the buffers moved on).  It is the
  // key a forced build gives, so a caller placing a cursor on the new record
  // need not build it again.  Valid until the next change.
  const uint8_t* InsertedKey(const TqrBaseIndexEngine* index, int64_t refNr) const;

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
  std::vector<TqrBlockAccess*> blockAccesses_;
  std::vector<qrOwned<TqrBaseIndexEngine>> indices_;
  std::vector<Buffers> buffers_;
  // Set by a successful InsertRecordKeys, cleared by every other change of
  // the key buffers: what InsertedKey answers from.
  bool inserted_ = false;
  int64_t insertedRef_ = 0;
  // The keys and references of DeleteRecordsKeys, kept between calls.
  std::vector<uint8_t> batchKeys_;
  std::vector<int64_t> batchRefs_;
};

// A position in one index: on an entry, on the crack before or after one,
// at either end, or unknown.  The key and reference say which entry; Deleted
// tells that the entry went since the path was set.
class TqrBaseIndexPath : public TqrObject {
  QR_CLASS(TqrBaseIndexPath, TqrObject)
 public:
  // A key buffer of the engine's key engine; without engine the default
  // bookmark handler.
  virtual void Create(TqrBaseIndexEngine* indexEngine);
  void BeforeDestruction() override;
  // From a path of the same engine: position, reference, key and Deleted.
  virtual void Assign(const TqrBaseIndexPath& source);
  virtual void Clear();
  void SetToEof();
  void SetToBof();
  void SetToCrackBefore();
  void SetToCrackAfter();
  void MarkDeleted();
  // On the record's entry (the key forced; a build failure leaves the key
  // invalid).
  void SetToRecord(const uint8_t* record, int64_t refNr);
  // On the entry of a key built already for refNr.
  void SetToEntry(const uint8_t* key, int64_t refNr);

  bool IsOnKey() const { return Position == TqrIndexPathPosition::ippOnKey; }
  bool IsOnCrack() const {
    return Position == TqrIndexPathPosition::ippOnCrackBefore || Position == TqrIndexPathPosition::ippOnCrackAfter;
  }
  bool IsEof() const { return Position == TqrIndexPathPosition::ippEof; }
  bool IsBof() const { return Position == TqrIndexPathPosition::ippBof; }
  bool IsDeleted() const { return Deleted; }
  // 0 on an entry; `qrErrRecordDeleted` (8708) deleted, `qrErrBeginningOfTable` (8705) at the beginning, `qrErrEndOfTable` (8706) at the end,
  // `qrErrNoCurrentRecord` (8709) elsewhere.
  [[nodiscard]] int32_t CheckPosition() const;

  int32_t GetBookmarkSize() const { return BookmarkHandler->GetBookmarkSize(); }
  // 0, or `qrErrInvalidParameter` (9986) when size is too small.
  [[nodiscard]] int32_t GetBookmark(uint8_t* buffer, int32_t size) const;
  [[nodiscard]] int32_t CheckBookmark(const uint8_t* bookmark, int32_t size) const {
    return BookmarkHandler->CheckBookmark(bookmark, size);
  }
  // Takes position, reference and key from a checked bookmark (`qrErrBookmarkMismatch` (10021)
  // otherwise, the path unchanged).
  [[nodiscard]] virtual int32_t SetToBookmark(const uint8_t* bookmark, int32_t size);

  TqrBaseIndexEngine* IndexEngine = nullptr;
  uint8_t* Key = nullptr;  // owned
  int64_t RefNr = 0;
  bool KeyValid = false;
  TqrIndexPathPosition Position = TqrIndexPathPosition::ippUnknown;
  bool Deleted = false;
  TqrBookmarkHandler* BookmarkHandler = nullptr;
};

// Bulk building: records handed in one by one, then Finish.
class TqrBaseBulkBuilder : public TqrObject {
  QR_CLASS(TqrBaseBulkBuilder, TqrObject)
 public:
  [[nodiscard]] virtual int32_t AddRecord(int64_t refNr, const uint8_t* record, IqrIndexTransaction& t) = 0;
  [[nodiscard]] virtual int32_t Finish() = 0;
  // About how many records will come (a hint for sizing buffers once; any
  // number may come).
  virtual void ExpectRecords(int64_t) {}
};

// One builder per index, in index order; the first failure stops a call.
class TqrBulkBuilderHub : public TqrBaseBulkBuilder {
  QR_CLASS(TqrBulkBuilderHub, TqrBaseBulkBuilder)
 public:
  // Takes ownership of the builder.
  void Add(TqrBaseBulkBuilder* builder) {
    qrOwned<TqrBaseBulkBuilder> owned(builder);
    builders_.push_back(std::move(owned));
  }
  [[nodiscard]] int32_t AddRecord(int64_t refNr, const uint8_t* record, IqrIndexTransaction& t) override;
  [[nodiscard]] int32_t Finish() override;
  void ExpectRecords(int64_t count) override {
    for (const qrOwned<TqrBaseBulkBuilder>& b : builders_) b->ExpectRecords(count);
  }
  void BeforeDestruction() override;

 private:
  std::vector<qrOwned<TqrBaseBulkBuilder>> builders_;
};

// Inserts each record's key; a refused key is a violation and makes the
// transaction corrupt.
class TqrDefaultIndexBulkBuilder : public TqrBaseBulkBuilder {
  QR_CLASS(TqrDefaultIndexBulkBuilder, TqrBaseBulkBuilder)
 public:
  explicit TqrDefaultIndexBulkBuilder(TqrBaseIndexEngine& index);
  [[nodiscard]] int32_t AddRecord(int64_t refNr, const uint8_t* record, IqrIndexTransaction& t) override;
  [[nodiscard]] int32_t Finish() override { return 0; }
  void BeforeDestruction() override;
  TqrBaseIndexEngine& IndexEngine() const { return index_; }

 private:
  TqrBaseIndexEngine& index_;
  uint8_t* key_;
};

}  // namespace qr
