// The external merge sort: up to 1 MB of records are sorted in memory (by
// permuting 32-bit record numbers, never by moving records); beyond that,
// sorted runs are spilled into temporary tables and merged five at a time,
// the last merge feeding delivery directly.
//
// Owns: the buffer, the order, the run tables (each dropped when its cursor
// is released: merged, exhausted, or at destruction) and the record copies
// used while merging and delivering.
//
// Invariants:
//   1. The buffer holds RecordCount records, record i at i * RecordStride;
//      RecordCount never exceeds MaxRecords, so memory stays bounded by the
//      buffer whatever the input size.
//   2. Every run holds at least one record, in key order.
//   3. The merge cursors are the first MergeCount runs, each standing on
//      the record its head copy holds.
//   4. A delivery that failed answers its code to every later call; it
//      never looks like the end of the records.
#pragma once

#include "storage/tables/qrsrSortEngineBase.h"
#include <cstdint>
#include <functional>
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
  // The run tables alive now.
  size_t RunCount() const { return runs_.size(); }
  // An order of the caller's own for records whose bytes the index's key
  // engine cannot compare (an index's entries: key image and reference);
  // set before the first Put.  Groups follow it too.
  using TqrRecordOrder = std::function<int(const uint8_t* a, const uint8_t* b)>;
  void SetRecordOrder(TqrRecordOrder order) { recordOrder_ = std::move(order); }

 private:
  uint8_t* BufferRecord(uint32_t n) { return buffer_.data() + static_cast<size_t>(n) * recordStride_; }
  void SortBuffer();
  [[nodiscard]] int32_t MakeRun();
  [[nodiscard]] int32_t StartDelivery();
  void OpenMergeCursors(size_t count);
  // The smallest head record of the merge cursors into output; its cursor
  // moves on (and goes when exhausted).
  void TakeSmallest(uint8_t* output);
  void MergeFirstRuns();
  // The next record in order: a pointer valid until the next call.
  [[nodiscard]] int32_t Next(const uint8_t*& record);
  void PutBack(const uint8_t* record);
  int Compare(const uint8_t* a, const uint8_t* b) {
    return recordOrder_ ? recordOrder_(a, b) : keyEngine_->CompareRecordsFull(a, b);
  }

  std::vector<uint8_t> buffer_;
  std::vector<uint32_t> order_;
  int32_t maxRecords_ = 0;
  int32_t bufferOffset_ = 0;
  int32_t recordCount_ = 0;
  int64_t totalCount_ = 0;
  int32_t readIndex_ = 0;
  std::vector<qrOwned<TqrTemporaryTable>> runs_;
  TqrTemporaryTable* mergeCursors_[kFanIn] = {};
  std::vector<uint8_t> heads_[kFanIn];
  int32_t mergeCount_ = 0;
  std::vector<uint8_t> mergeRecord_;
  std::vector<uint8_t> current_;
  std::vector<uint8_t> pending_;
  bool hasPending_ = false;
  int32_t state_ = 0;  // 0 new, 1 receiving, 2 delivering
  int32_t failed_ = 0;
  int32_t runsWritten_ = 0;
  int32_t mergePasses_ = 0;
  TqrRecordOrder recordOrder_;
};

// Installs the merge sort as the sort engine class when none is set, and
// takes it out again when it is still the one set.
void qrRegisterMergeSortEngine();
void qrUnregisterMergeSortEngine();

}  // namespace qr
