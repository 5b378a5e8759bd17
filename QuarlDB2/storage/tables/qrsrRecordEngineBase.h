// The record engine family: the operations every engine that keeps a table's
// records offers, addressed by 64-bit reference numbers (RefNr, 0 = no
// record).  The table's record descriptor names the engine; the engine works
// inside the caller's transaction through the block access of the file the
// descriptor names, and keeps no record state between calls.
//
// A scan's record pointer variable works in two modes: pointing at a buffer,
// each visited record is copied into it; null, it is pointed at the record
// inside the block, valid only during the callback.  A filter that reports
// itself inactive counts as none.
#pragma once

#include "storage/tables/qrsrSubEngineBase.h"
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qr {

class TqrBufferManager;

// A reader's private copy of the data block its reads keep going to (a scan
// in the order the records were stored reads one block many times running).
// The copy is taken at the second read running in a block and serves reads
// for as long as nothing could have changed what the transaction sees: the
// same engine, transaction and levels, no block taken for writing, no
// commit, no rollback.  One per reader (a cursor); never shared.  A reader
// that walks in record order says so (InOrder): the copy is then taken at
// the first read in a block, and ReadOnInBlock serves the block's next
// records from it.
struct TqrRecordReadHint {
  bool InOrder = false;
  const void* Engine = nullptr;
  uint32_t Block = 0;      // the block copied, 0: no copy
  uint32_t LastBlock = 0;  // the block the previous read went to
  const TqrBaseTransaction* Transaction = nullptr;
  uint64_t TransactionNumber = 0;
  uint64_t LevelEpoch = 0;
  uint64_t UndoEpoch = 0;
  uint64_t Commits = 0;
  uint64_t Changes = 0;
  std::vector<uint8_t> Image;
  // Set with the copy by an engine whose copies a reader may step in on its
  // own (record_hint_steps.h): the owner of the counters above and the
  // slots' layout.
  const TqrBufferManager* Manager = nullptr;
  uint32_t SlotsOffset = 0;
  uint32_t SlotSize = 0;
  uint32_t Slots = 0;
  uint32_t RecordLength = 0;
  // The address of the next block's memory still to be asked for, and the
  // bytes left there: a number, never read through, only prefetched by the
  // steps in the copy (record_hint_steps.h).
  uintptr_t Ahead = 0;
  uint32_t AheadLeft = 0;
  void Clear() {
    Engine = nullptr;
    Block = 0;
    LastBlock = 0;
    Ahead = 0;
    AheadLeft = 0;
  }
};

// What an engine keeps in hand between the records of an append run
// (TqrRecordAppendSession): pins and header accesses it would otherwise take
// again for every record.  Freeing it gives everything back.
class TqrRecordAppendHold {
 public:
  virtual ~TqrRecordAppendHold() = default;
};

// Scan callbacks: (user data, context, record, slot, block); 1 stops.
using TqrRecordCallback = int32_t (*)(void* userData, intptr_t context, uint8_t* record, uint32_t slot,
                                      uint32_t block);
// UpdateAllRecords: (user data, record in place); non-zero is raised.
using TqrRecordFunction = int32_t (*)(void* userData, uint8_t* record);
// RewriteAllRecords: (user data, RefNr, record in place); non-zero stops the walk.
using TqrRecordRewrite = int32_t (*)(void* userData, int64_t refNr, uint8_t* record);
// A count filed under a commit generation.  Threads that share an engine
// may count at once (a task's count beside a cursor's): the pair is kept
// with a sequence number, so a reader never takes one half of each of two
// stores, and a writer that loses the race only leaves the count unfiled.
class TqrCommittedCount {
 public:
  bool Find(uint64_t generation, int32_t& count) const {
    const uint64_t before = sequence_.load(std::memory_order_acquire);
    if (before & 1) return false;
    const uint64_t filed = generation_.load(std::memory_order_relaxed);
    count = count_.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    return filed == generation && sequence_.load(std::memory_order_relaxed) == before;
  }
  void Store(uint64_t generation, int32_t count) {
    uint64_t before = sequence_.load(std::memory_order_relaxed);
    if ((before & 1) || !sequence_.compare_exchange_strong(before, before + 1, std::memory_order_acquire)) return;
    std::atomic_thread_fence(std::memory_order_release);
    generation_.store(generation, std::memory_order_relaxed);
    count_.store(count, std::memory_order_relaxed);
    sequence_.store(before + 2, std::memory_order_release);
  }

 private:
  std::atomic<uint64_t> sequence_{0};
  std::atomic<uint64_t> generation_{0};
  std::atomic<int32_t> count_{0};
};

class TqrBaseRecordEngine : public TqrBaseSubEngine {
  QR_CLASS(TqrBaseRecordEngine, TqrBaseSubEngine)
  QR_SUB_ENGINE_FAMILY(EqrBaseRecordEngineException, "Record")
 public:
  // The virtual constructor.  With a transaction (creation) the engine sets
  // up its header section; without one it finds it.
  virtual void Create(TqrBaseRecordDescriptor& descriptor, const TqrBlockAccessList& accesses,
                      TqrBaseTransaction* transaction);
  // Null when the table has no record descriptor.
  static qrOwned<TqrBaseRecordEngine> CreateEngine(TqrBaseTableDescriptor& table, const TqrBlockAccessList& accesses,
                                                   TqrBaseTransaction* transaction);
  static void CheckDictionary(TqrBaseTableDescriptor& table);

  // Stores a copy of the record and answers its RefNr.
  virtual void InsertRecord(TqrBaseTransaction* t, int64_t& refNr, const uint8_t* record) = 0;
  virtual void DeleteRecord(TqrBaseTransaction* t, int64_t refNr) = 0;
  // An append run's hold; null for an engine whose appends are plain
  // inserts.  Nothing is fetched until the first append.
  virtual std::unique_ptr<TqrRecordAppendHold> NewAppendHold() { return nullptr; }
  // InsertRecord for one record of a run: the same RefNr, blocks and header
  // fields, with what the run's next record needs kept in hold.
  virtual void AppendRecord(TqrBaseTransaction* t, TqrRecordAppendHold& hold, int64_t& refNr, const uint8_t* record) {
    (void)hold;
    InsertRecord(t, refNr, record);
  }
  // The first record after from (0: the first record); 0 when none.
  virtual void GetNextRecord(TqrBaseTransaction* t, int64_t& refNr, int64_t from, uint8_t* buffer) = 0;
  // The last record before from (0: the last record); 0 when none.
  virtual void GetPriorRecord(TqrBaseTransaction* t, int64_t& refNr, int64_t from, uint8_t* buffer) = 0;
  virtual void ReadRecord(TqrBaseTransaction* t, uint8_t* buffer, int64_t refNr) = 0;
  // Whether ReadRecordHinted may run on several threads at once, each with
  // its own hint and buffer, while no thread changes the table: true only
  // for an engine whose reads keep no state of their own in the engine.
  virtual bool ReadsConcurrently() const { return false; }
  // ReadRecord for a reader that keeps a hint; the same results and errors.
  virtual void ReadRecordHinted(TqrBaseTransaction* t, uint8_t* buffer, int64_t refNr, TqrRecordReadHint& hint) {
    (void)hint;
    ReadRecord(t, buffer, refNr);
  }
  // For a reader walking in record order: up to max live records that
  // follow refNr (precede it, backward) in refNr's own block, copied to out
  // one every stride bytes (their references into refs, when given)
  // through the hint's copy of that block (taken when the hint holds no
  // current one).  Answers how many; refNr becomes the last one's.  0 when
  // the block holds none past refNr, or when the engine keeps no blocks of
  // records (the caller then steps as usual).
  virtual uint32_t ReadOnInBlock(TqrBaseTransaction* t, int64_t& refNr, uint8_t* out, size_t stride, int64_t* refs,
                                 uint32_t max, bool forward, TqrRecordReadHint& hint) {
    (void)t, (void)refNr, (void)out, (void)stride, (void)refs, (void)max, (void)forward, (void)hint;
    return 0;
  }
  // ReadRecord for each of n references, record i copied to out + i *
  // stride; the same results and errors, in an order of the engine's
  // choosing (each block once).  A failure leaves what out holds undefined.
  // pause, when given, is called now and then with no block pinned (the
  // caller may let go of its padlock in it); false from it stops the read
  // and the answer is false.
  virtual bool ReadRecords(TqrBaseTransaction* t, const int64_t* refs, uint32_t n, uint8_t* out, size_t stride,
                           const std::function<bool()>* pause = nullptr) {
    (void)pause;
    for (uint32_t i = 0; i < n; ++i) ReadRecord(t, out + i * stride, refs[i]);
    return true;
  }
  // Copies the old record into oldBuffer (when given), then stores record.
  virtual void UpdateRecord(TqrBaseTransaction* t, const uint8_t* record, int64_t refNr, uint8_t* oldBuffer) = 0;
  virtual int32_t GetRecordCount(TqrBaseTransaction* t) = 0;
  // refNr ends at the record whose callback answered 1, else 0.
  virtual void ScanForward(TqrBaseTransaction* t, int64_t& refNr, uint8_t** record, TqrRecordCallback callback,
                           void* userData, intptr_t context, TqrBaseFilterEngine* filter) = 0;
  virtual void ScanBackward(TqrBaseTransaction* t, int64_t& refNr, uint8_t** record, TqrRecordCallback callback,
                            void* userData, intptr_t context, TqrBaseFilterEngine* filter) = 0;
  // 1-based positions; `qrErrEndOfTable` (8706) at the end of the table, `qrErrNoCurrentRecord` (8709) when refNr is no
  // (passing) record.
  virtual int32_t GetRecordPosition(TqrBaseTransaction* t, TqrBaseFilterEngine* filter, int64_t refNr,
                                    int32_t& position, bool backwards) = 0;
  virtual int32_t GetRecordAtPosition(TqrBaseTransaction* t, int32_t position, int64_t& refNr,
                                      TqrBaseFilterEngine* filter, bool backwards) = 0;
  // 0 for a version-1 file, else BlockOwnerID.
  virtual uint32_t GetBlockOwnerID() const { return isVersion1File_ ? 0 : BlockOwnerID; }
  // The records of a block image the caller holds; the last callback result.
  [[nodiscard]] virtual int32_t ScanBlockImage(const uint8_t* image, uint32_t blockNumber, uint8_t** record,
                                               TqrRecordCallback callback, void* userData, intptr_t context) = 0;
  // The callback's result for the record, 0 when the filter rejects it.
  [[nodiscard]] virtual int32_t ProcessRecord(TqrBaseTransaction* t, uint8_t** record, int64_t refNr,
                                              TqrRecordCallback callback, void* userData, intptr_t context,
                                              TqrBaseFilterEngine* filter) = 0;
  virtual void UpdateAllRecords(TqrBaseTransaction* t, TqrRecordFunction function, void* userData) = 0;
  // Whether RewriteAllRecords can run: records of one length, stored in place.
  virtual bool CanRewriteAllRecords() const { return false; }
  // Hands every record, in physical order, to function in place for
  // writing, with its RefNr, a block taken once for all its records; the
  // first non-zero answer stops the walk and is answered.  Slots stay
  // where they are: no free chain or count moves.
  [[nodiscard]] virtual int32_t RewriteAllRecords(TqrBaseTransaction* t, TqrRecordRewrite function, void* userData);
  // Whether EmptyRecords can drop every record at once; an engine that
  // cannot leaves its records to DeleteRecord one by one.
  virtual bool CanEmptyRecords() const { return false; }
  // Gives every data block back to the file and leaves the engine as a new
  // table's, inside the transaction (rolled back with it).
  virtual void EmptyRecords(TqrBaseTransaction* t) { (void)t; }
  // Whether the records lie in one data block at most, so that after
  // EmptyRecords the blocks of new records come in ascending numbers, as a
  // new table's do; false where the engine cannot tell.
  virtual bool InOneBlockAtMost(TqrBaseTransaction* t) {
    (void)t;
    return false;
  }
  // Forgets state cached for the transaction; nothing here.
  virtual void DropTransactionCache(TqrBaseTransaction* t) { (void)t; }

  // What a walk over the engine's structures found: one line per fault,
  // empty when every invariant holds (an engine without checks answers
  // empty); dataBlocks receives the number of blocks walked.
  virtual std::vector<std::string> Verify(TqrBaseTransaction* t, uint32_t* dataBlocks = nullptr) {
    if (dataBlocks) *dataBlocks = 0;
    return {};
  }

  TqrBlockAccess* Access() const { return access_; }
  uint16_t GetRecordLength() const { return recordLength_; }

 protected:
  // A filter that reports itself inactive counts as none.
  static bool Passes(TqrBaseFilterEngine* filter, const uint8_t* record);
  // Calls the callback with the record at place, or with a copy of it in
  // *record's buffer, as the record pointer variable asks; a pointer into
  // the engine's memory is valid only during the callback.
  int32_t HandOver(uint8_t* place, uint8_t** record, TqrRecordCallback callback, void* userData, intptr_t context,
                   uint32_t slot, uint32_t block) const;
  // ProcessRecord's hand-over: *record (when given) points at place during
  // the callback, whatever it pointed at before.
  static int32_t Lend(uint8_t* place, uint8_t** record, TqrRecordCallback callback, void* userData,
                      intptr_t context, uint32_t slot, uint32_t block);

  // The record count outside any transaction: the committed header's,
  // read again only once a commit has moved the file's generation.  A
  // transaction's count is always read from its own view.
  template <class ReadCount>
  int32_t CountRecords(TqrBaseTransaction* t, ReadCount&& read) {
    uint64_t generation = 0;
    int32_t count = 0;
    if (!t && FindCommittedCount(generation, count)) return count;
    count = read();
    if (!t && generation != 0) committedCount_.Store(generation, count);
    return count;
  }
  // Answers true with the count filed for the committed images as they are
  // now; otherwise sets generation to what a count read now is filed under
  // (0: not to be filed, as for a temporary file).  A failed folder raises
  // as a read would.
  bool FindCommittedCount(uint64_t& generation, int32_t& count);

  TqrCommittedCount committedCount_;
  TqrBlockAccess* access_ = nullptr;
  uint16_t recordLength_ = 0;
  std::vector<uint8_t> workBuffer_;
  bool isVersion1File_ = false;
};

// The record length a table's record descriptor stores (data and null
// bitmap); `qrErrRecordTooLarge` (15495) when it does not fit the engine's 16 bits.
uint16_t qrTableRecordLength(TqrBaseTableDescriptor& table);

}  // namespace qr
