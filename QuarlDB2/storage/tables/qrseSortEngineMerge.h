// The external merge sort: up to 1 MB of records are sorted in memory (by
// permuting 32-bit record numbers, never by moving records).  Beyond that,
// each full buffer becomes a sorted run: kept in memory as it stands (the
// buffer and its order move into the run, nothing is copied) while the runs
// held stay within the memory budget, written into a temporary table once
// it is reached.  Delivery merges every run at once through a heap; spilled
// runs are first merged five at a time until at most five are left, so no
// more than five temporary tables are ever read together.  Records that
// arrive in key order are never sorted: their runs are delivered one after
// the other.
//
// The runs written and the five-way merge passes are counted as the sort
// of a run per buffer merged five at a time needs them, whatever the run
// storage: the figures tools print depend on the input only.
//
// Owns: the buffer, the runs (each dropped when merged, exhausted, or at
// destruction) and the record copies used while merging and delivering.
//
// Invariants:
//   1. The buffer holds RecordCount records, record i at i * RecordStride;
//      RecordCount never exceeds MaxRecords, so memory stays bounded by the
//      buffer plus the budget whatever the input size.
//   2. Every run holds at least one record, in key order.
//   3. While merging, the heap holds each run that has a record left,
//      standing on its smallest one.
//   4. A delivery that failed answers its code to every later call; it
//      never looks like the end of the records.
#pragma once

#include "storage/tables/qrsrSortEngineBase.h"
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace qr {

QR_DECLARE_ENGINE_EXCEPTION(EqrMergeSortEngineException, EqrBaseSortEngineException);

class TqrMergeSortEngine : public TqrBaseSortEngine {
  QR_CLASS_WITH_FACTORY(TqrMergeSortEngine, TqrBaseSortEngine,
                        []() -> TqrObject* { return qr::create<TqrMergeSortEngine>(); })
 public:
  using ExceptionType = EqrMergeSortEngineException;
  static constexpr int32_t kBufferSize = 1048576;
  static constexpr int32_t kFanIn = 5;
  // Runs kept in memory at most (bytes); beyond it they are spilled.
  static constexpr int64_t kMemoryBudget = int64_t{128} << 20;

  void Create(TqrTemporaryTableProvider* database, const TqrIndexDescriptor& index, TqrDataDictionary& table) override;
  void BeforeDestruction() override;

  int32_t GetNext(uint8_t* record) override;
  int32_t Put(const uint8_t* record) override;
  bool Iterate(uint8_t*& record, bool* groupStart, void* callerData, TqrSortRoutine routine,
               void* routineData) override;
  bool IterateGroup(uint8_t*& record, void* callerData, TqrSortRoutine routine, void* routineData) override;

  int32_t MaxRecords() const { return maxRecords_; }
  int64_t TotalCount() const override { return totalCount_; }
  // Runs written from the buffer (the buffer at delivery included when
  // runs exist), and merges of runs into a new run done before delivery.
  int32_t RunsWritten() const { return runsWritten_; }
  int32_t MergePasses() const { return mergePasses_; }
  // The runs alive now (in memory and spilled).
  size_t RunCount() const { return runs_.size(); }
  // Runs held in memory at most, in bytes (0: every run is spilled); set
  // before the first Put.
  void SetMemoryBudget(int64_t bytes) { budget_ = bytes < 0 ? 0 : bytes; }
  // Runs kept in memory so far, and whether every record so far came in order.
  int32_t MemoryRuns() const { return memoryRuns_; }
  bool InputInOrder() const { return allInOrder_; }
  // An order of the caller's own for records whose bytes the index's key
  // engine cannot compare (an index's entries: key image and reference);
  // set before the first Put.  Groups follow it too.
  using TqrRecordOrder = std::function<int(const uint8_t* a, const uint8_t* b)>;
  void SetRecordOrder(TqrRecordOrder order) { recordOrder_ = std::move(order); }
  // A word per record that orders like the record order (a before b only
  // when prefix(a) <= prefix(b), equal records equal words): the buffer is
  // sorted by it, the record order breaking ties.  Set before the first Put.
  using TqrRecordPrefix = std::function<uint64_t(const uint8_t* record)>;
  void SetRecordPrefix(TqrRecordPrefix prefix) { recordPrefix_ = std::move(prefix); }

 private:
  // A sorted run: in memory (the records as a buffer held them and their
  // order, none when they came in order) or in a temporary table.
  struct Run {
    uint64_t prefix = 0;  // of the record the run stands on, when prefixes are used
    std::unique_ptr<uint8_t[]> records;
    std::unique_ptr<uint32_t[]> order;
    int32_t count = 0;
    int32_t next = 0;
    qrOwned<TqrTemporaryTable> table;
    std::vector<uint8_t> head;
    const uint8_t* at = nullptr;  // the record the run stands on
    int64_t seq = 0;              // equal keys: the older run first
  };
  uint8_t* BufferRecord(uint32_t n) { return buffer_.get() + static_cast<size_t>(n) * recordStride_; }
  void SortBuffer();
  [[nodiscard]] int32_t MakeRun();
  [[nodiscard]] int32_t StartDelivery();
  // Puts the run on its first record (false when it has none).
  bool StartRun(Run& run);
  // Moves the run on (false past its last record).
  bool AdvanceRun(Run& run);
  void DropRun(Run* run);
  bool Before(const Run* a, const Run* b) {
    if (a->prefix != b->prefix) return a->prefix < b->prefix;
    const int c = Compare(a->at, b->at);
    return c != 0 ? c < 0 : a->seq < b->seq;
  }
  void HeapDown(std::vector<Run*>& heap, size_t i);
  void HeapUp(std::vector<Run*>& heap, size_t i);
  // Starts the runs given and makes the heap of those with records.
  void OpenMerge(std::vector<Run*>& heap, const std::vector<Run*>& runs);
  // Moves the heap's top run on (dropping it when exhausted).
  void AdvanceTop(std::vector<Run*>& heap);
  // Drops the first runs until one stands on a record.
  void StartFront();
  void MergeFirstSpilledRuns();
  // The next record in order: a pointer valid until the next call.
  [[nodiscard]] int32_t Next(const uint8_t*& record);
  void PutBack(const uint8_t* record);
  int Compare(const uint8_t* a, const uint8_t* b) {
    return recordOrder_ ? recordOrder_(a, b) : keyEngine_->CompareRecordsFull(a, b);
  }

  // The key's own prefix: the first key field a short string whose order
  // is its bytes' (no collation), read in place in the record.
  struct KeyPrefix {
    int32_t Offset = 0;       // the field's length byte in the record
    size_t Room = 0;          // characters the comparison reads at most
    int32_t NullField = -1;   // the field number when nulls are told apart
    uint64_t NullPrefix = 0;  // a null's word: before or after every value
    bool Upper = false;       // compared without ASCII case
    bool Descending = false;
    const TqrFieldsDescriptor* Fields = nullptr;
  };
  void BindKeyPrefix();
  bool UsePrefix() const { return recordPrefix_ || (keyPrefix_.Fields && !recordOrder_); }
  uint64_t Prefix(const uint8_t* record) const { return recordPrefix_ ? recordPrefix_(record) : KeyPrefixOf(record); }
  uint64_t KeyPrefixOf(const uint8_t* record) const;
  void SetRunPrefix(Run& run) const {
    if (UsePrefix()) run.prefix = Prefix(run.at);
  }

  KeyPrefix keyPrefix_;
  std::unique_ptr<uint8_t[]> buffer_;
  std::unique_ptr<uint32_t[]> order_;
  int32_t maxRecords_ = 0;
  int32_t bufferOffset_ = 0;
  int32_t recordCount_ = 0;
  int64_t totalCount_ = 0;
  int32_t readIndex_ = 0;
  bool bufferSorted_ = false;  // order_ holds the buffer's order
  std::vector<std::unique_ptr<Run>> runs_;
  int64_t runSeq_ = 0;
  int64_t budget_ = kMemoryBudget;
  int64_t memoryBytes_ = 0;
  int32_t memoryRuns_ = 0;
  // Input order: the last record put, and whether the buffer's records and
  // all records so far came in key order.
  const uint8_t* last_ = nullptr;
  std::vector<uint8_t> lastCopy_;
  bool bufferInOrder_ = true;
  bool allInOrder_ = true;
  // Delivery: the merge heap, or the runs one after the other when every
  // record came in order; the run to move on at the next call.
  std::vector<Run*> heap_;
  bool merging_ = false;
  bool sequential_ = false;
  bool advancePending_ = false;
  std::vector<uint8_t> mergeRecord_;
  std::vector<uint8_t> current_;
  std::vector<uint8_t> pending_;
  bool hasPending_ = false;
  int32_t state_ = 0;  // 0 new, 1 receiving, 2 delivering
  int32_t failed_ = 0;
  int32_t runsWritten_ = 0;
  int32_t mergePasses_ = 0;
  TqrRecordOrder recordOrder_;
  TqrRecordPrefix recordPrefix_;
  std::vector<std::pair<uint64_t, uint32_t>> prefixed_;  // the buffer's (prefix, record) pairs, reused
};

// Installs the merge sort as the sort engine class when none is set, and
// takes it out again when it is still the one set.
void qrRegisterMergeSortEngine();
void qrUnregisterMergeSortEngine();

}  // namespace qr
