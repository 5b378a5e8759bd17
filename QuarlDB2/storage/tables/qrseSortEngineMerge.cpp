// The external merge sort.
#include "storage/tables/qrseSortEngineMerge.h"
#include "foundation/consistency_check.h"
#include "foundation/qrllErrors.h"
#include "foundation/thread_deadline.h"
#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

namespace qr {

void TqrMergeSortEngine::Create(TqrTemporaryTableProvider* database, const TqrIndexDescriptor& index,
                                TqrDataDictionary& table) {
  TqrBaseSortEngine::Create(database, index, table);
  maxRecords_ = kBufferSize / recordStride_;
  if (maxRecords_ < 1)
    throw EqrMergeSortEngineException(qrErrInvalidParameter, "Records of %d bytes are too long to sort",
                                      {recordLength_});
  buffer_.assign(static_cast<size_t>(kBufferSize), 0);
  order_.assign(static_cast<size_t>(maxRecords_), 0);
  const size_t length = static_cast<size_t>(recordLength_);
  for (std::vector<uint8_t>& head : heads_) head.assign(length, 0);
  mergeRecord_.assign(length, 0);
  current_.assign(length, 0);
  pending_.assign(length, 0);
}

void TqrMergeSortEngine::BeforeDestruction() {
  mergeCount_ = 0;
  while (!runs_.empty()) runs_.pop_back();
  TqrBaseSortEngine::BeforeDestruction();
}

// Quicksort of the record numbers: median of three as pivot for ranges of
// more than 15 records, insertion sort below; the smaller part first, the
// larger on a stack, so the stack never holds more than log2(MaxRecords)
// ranges.
void TqrMergeSortEngine::SortBuffer() {
  for (int32_t i = 0; i < recordCount_; ++i) order_[static_cast<size_t>(i)] = static_cast<uint32_t>(i);
  if (recordCount_ < 2) return;
  uint32_t* o = order_.data();
  auto less = [&](uint32_t a, uint32_t b) { return Compare(BufferRecord(a), BufferRecord(b)) < 0; };
  struct Range {
    int32_t lo, hi;
  };
  Range stack[32];
  int top = 0;
  int32_t lo = 0, hi = recordCount_ - 1;
  uint32_t steps = 0;
  for (;;) {
    while (hi - lo + 1 > 15) {
      if (++steps % 100 == 0) qrCheckTimeout();
      const int32_t mid = lo + (hi - lo) / 2;
      if (less(o[mid], o[lo])) std::swap(o[mid], o[lo]);
      if (less(o[hi], o[lo])) std::swap(o[hi], o[lo]);
      if (less(o[hi], o[mid])) std::swap(o[hi], o[mid]);
      // o[lo] <= pivot <= o[hi] bound both scans below.
      std::swap(o[mid], o[hi - 1]);
      const uint32_t pivot = o[hi - 1];
      int32_t i = lo, j = hi - 1;
      for (;;) {
        while (less(o[++i], pivot)) {
        }
        while (less(pivot, o[--j])) {
        }
        if (i >= j) break;
        std::swap(o[i], o[j]);
      }
      std::swap(o[i], o[hi - 1]);
      QR_CHECK(top < 32, "qrseSortEngineMerge");
      if (i - lo < hi - i) {
        stack[top++] = {i + 1, hi};
        hi = i - 1;
      } else {
        stack[top++] = {lo, i - 1};
        lo = i + 1;
      }
    }
    for (int32_t i = lo + 1; i <= hi; ++i) {
      const uint32_t v = o[i];
      int32_t j = i - 1;
      while (j >= lo && less(v, o[j])) {
        o[j + 1] = o[j];
        --j;
      }
      o[j + 1] = v;
    }
    if (top == 0) break;
    --top;
    lo = stack[top].lo;
    hi = stack[top].hi;
  }
}

int32_t TqrMergeSortEngine::MakeRun() {
  SortBuffer();
  qrOwned<TqrTemporaryTable> run;
  if (int32_t r = database_->CreateTemporary(*runDictionary_, qrGetRemainingTimeout(), run)) return r;
  for (int32_t i = 0; i < recordCount_; ++i)
    if (int32_t r = run->RecordInsert(BufferRecord(order_[static_cast<size_t>(i)]))) return r;  // run dropped
  runs_.push_back(std::move(run));
  ++runsWritten_;
  recordCount_ = 0;
  bufferOffset_ = 0;
  return 0;
}

int32_t TqrMergeSortEngine::Put(const uint8_t* record) {
  QR_CHECK(state_ != 2, "qrseSortEngineMerge");
  if (!record) return qrErrInvalidParameter;
  state_ = 1;
  if (recordCount_ == maxRecords_)
    if (int32_t r = MakeRun()) return r;
  std::memcpy(buffer_.data() + bufferOffset_, record, static_cast<size_t>(recordLength_));
  bufferOffset_ += recordStride_;
  ++recordCount_;
  ++totalCount_;
  return 0;
}

void TqrMergeSortEngine::OpenMergeCursors(size_t count) {
  mergeCount_ = 0;
  for (size_t i = 0; i < count && i < runs_.size();) {
    TqrTemporaryTable* run = runs_[i].get();
    int32_t r = run->SetToBegin();
    if (!r) r = run->RecordGetNext(heads_[mergeCount_].data());
    if (r == qrErrEndOfTable) {  // an empty run has nothing to give
      runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(i));
      --count;
      continue;
    }
    if (r) throw EqrMergeSortEngineException(r);
    mergeCursors_[mergeCount_++] = run;
    ++i;
  }
}

void TqrMergeSortEngine::TakeSmallest(uint8_t* output) {
  int32_t best = 0;
  for (int32_t i = 1; i < mergeCount_; ++i)
    if (Compare(heads_[i].data(), heads_[best].data()) < 0) best = i;  // equal keys: the earlier cursor
  std::memcpy(output, heads_[best].data(), static_cast<size_t>(recordLength_));
  TqrTemporaryTable* cursor = mergeCursors_[best];
  const int32_t r = cursor->RecordGetNext(heads_[best].data());
  if (r == qrErrEndOfTable) {
    const auto it =
        std::find_if(runs_.begin(), runs_.end(), [&](const qrOwned<TqrTemporaryTable>& run) { return run.get() == cursor; });
    QR_CHECK(it != runs_.end(), "qrseSortEngineMerge");
    runs_.erase(it);
    --mergeCount_;
    if (best != mergeCount_) {
      mergeCursors_[best] = mergeCursors_[mergeCount_];
      std::swap(heads_[best], heads_[mergeCount_]);
    }
    mergeCursors_[mergeCount_] = nullptr;
  } else if (r) {
    throw EqrMergeSortEngineException(r);
  }
}

void TqrMergeSortEngine::MergeFirstRuns() {
  OpenMergeCursors(kFanIn);
  qrOwned<TqrTemporaryTable> out;
  if (int32_t r = database_->CreateTemporary(*runDictionary_, qrGetRemainingTimeout(), out))
    throw EqrMergeSortEngineException(r);
  TqrTemporaryTable* target = out.get();
  runs_.push_back(std::move(out));
  uint32_t n = 0;
  while (mergeCount_ > 0) {
    TakeSmallest(mergeRecord_.data());
    if (int32_t r = target->RecordInsert(mergeRecord_.data())) throw EqrMergeSortEngineException(r);
    if (++n % 1000 == 0) qrCheckTimeout();
  }
  ++mergePasses_;
}

int32_t TqrMergeSortEngine::StartDelivery() {
  if (failed_) return failed_;
  if (state_ == 2) return 0;
  readIndex_ = recordCount_;
  state_ = 2;
  if (totalCount_ == 0) return qrErrEndOfTable;
  try {
    if (runs_.empty()) {
      SortBuffer();
      readIndex_ = 0;
      return 0;
    }
    if (recordCount_ > 0)
      if (int32_t r = MakeRun()) return failed_ = r;
    while (runs_.size() > static_cast<size_t>(kFanIn)) MergeFirstRuns();
    OpenMergeCursors(runs_.size());
  } catch (...) {
    failed_ = qrConvertException(std::current_exception());
    throw;
  }
  return 0;
}

int32_t TqrMergeSortEngine::Next(const uint8_t*& record) {
  if (hasPending_) {
    hasPending_ = false;
    std::swap(pending_, current_);
    record = current_.data();
    return 0;
  }
  if (failed_) return failed_;
  if (mergeCount_ > 0) {
    try {
      TakeSmallest(current_.data());
    } catch (...) {
      failed_ = qrConvertException(std::current_exception());
      throw;
    }
    record = current_.data();
    return 0;
  }
  if (readIndex_ >= recordCount_) return qrErrEndOfTable;
  record = BufferRecord(order_[static_cast<size_t>(readIndex_++)]);
  return 0;
}

void TqrMergeSortEngine::PutBack(const uint8_t* record) {
  if (record != pending_.data()) std::memcpy(pending_.data(), record, static_cast<size_t>(recordLength_));
  hasPending_ = true;
}

int32_t TqrMergeSortEngine::GetNext(uint8_t* record) {
  if (int32_t r = StartDelivery()) return r;
  const uint8_t* at = nullptr;
  if (int32_t r = Next(at)) return r;
  if (record) std::memcpy(record, at, static_cast<size_t>(recordLength_));
  return 0;
}

bool TqrMergeSortEngine::Iterate(uint8_t*& record, bool* groupStart, void* callerData, TqrSortRoutine routine,
                                 void* routineData) {
  if (StartDelivery()) return false;
  const bool copy = record != nullptr;
  std::vector<uint8_t> previous;
  bool any = false;
  for (;;) {
    const uint8_t* at = nullptr;
    const int32_t r = Next(at);
    if (r == qrErrEndOfTable) break;
    if (r) return false;
    if (groupStart) {
      *groupStart = previous.empty() || Compare(previous.data(), at) != 0;
      previous.assign(at, at + recordLength_);
    }
    if (copy)
      std::memcpy(record, at, static_cast<size_t>(recordLength_));
    else
      record = const_cast<uint8_t*>(at);
    any = true;
    if (routine && routine(routineData, callerData, record, 0, 0) == 1) return false;
  }
  return any;
}

bool TqrMergeSortEngine::IterateGroup(uint8_t*& record, void* callerData, TqrSortRoutine routine,
                                      void* routineData) {
  if (StartDelivery()) return false;
  const bool copy = record != nullptr;
  std::vector<uint8_t> first;
  for (;;) {
    const uint8_t* at = nullptr;
    const int32_t r = Next(at);
    if (r == qrErrEndOfTable) return !first.empty();
    if (r) return false;
    if (first.empty()) {
      first.assign(at, at + recordLength_);
    } else if (Compare(first.data(), at) != 0) {
      PutBack(at);
      return true;
    }
    if (copy)
      std::memcpy(record, at, static_cast<size_t>(recordLength_));
    else
      record = const_cast<uint8_t*>(at);
    if (routine && routine(routineData, callerData, record, 0, 0) == 1) return false;
  }
}

void qrRegisterMergeSortEngine() {
  if (!qrGetSortEngineClass()) qrSetSortEngineClass(&TqrMergeSortEngine::StaticClass());
}

void qrUnregisterMergeSortEngine() {
  if (qrGetSortEngineClass() == &TqrMergeSortEngine::StaticClass()) qrSetSortEngineClass(nullptr);
}

}  // namespace qr
