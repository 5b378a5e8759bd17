// The external merge sort.
#include "storage/tables/qrseSortEngineMerge.h"
#include "dictionary/qrsdKeyEngineComp.h"
#include "foundation/consistency_check.h"
#include "foundation/little_endian.h"
#include "foundation/qrllErrors.h"
#include "foundation/thread_deadline.h"
#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

namespace qr {

// Sorts records of fixed length by the key engine's comparison, spilling to temporary tables when
// the memory budget is used up. Put fills a buffer; a full one is sorted through an array of
// record numbers and becomes a run, kept in memory or written to a temporary table. The first read
// closes input through StartDelivery, which picks one of three ways: straight from the sorted
// buffer, run after run when the whole input came in order, or through a heap of runs merged by
// their smallest record. Next serves all three, and GetNext, Iterate and IterateGroup are built on
// it. Once delivery has started, Put is refused.
void TqrMergeSortEngine::Create(TqrTemporaryTableProvider* database, const TqrIndexDescriptor& index,
                                TqrDataDictionary& table) {
  TqrBaseSortEngine::Create(database, index, table);
  maxRecords_ = kBufferSize / recordStride_;
  if (maxRecords_ < 1)
    throw EqrMergeSortEngineException(qrErrInvalidParameter, "Records of %d bytes are too long to sort",
                                      {recordLength_});
  // Only the bytes of records put are ever read: no need to clear them.
  buffer_.reset(new uint8_t[static_cast<size_t>(kBufferSize)]);
  order_.reset(new uint32_t[static_cast<size_t>(maxRecords_)]);
  const size_t length = static_cast<size_t>(recordLength_);
  lastCopy_.assign(length, 0);
  mergeRecord_.assign(length, 0);
  current_.assign(length, 0);
  pending_.assign(length, 0);
  BindKeyPrefix();
}

// Sets up the shortcut in which two keys are first compared as 64-bit words. It applies only when
// the first key field is a short string without collation whose whole length is part of the key;
// in every other case keyPrefix_ keeps its default. Later key fields don't matter here, since
// equal words lead to the full comparison.
void TqrMergeSortEngine::BindKeyPrefix() {
  keyPrefix_ = KeyPrefix{};
  // Only the engines whose record comparison is the one read here.
  const ClassInfo& keyClass = keyEngine_->ClassType();
  // The class objects are compared by identity, so a subclass of either engine is refused too: it
  // could order records differently from the words.
  if (&keyClass != &TqrCompKeyEngine::StaticClass() && &keyClass != &TqrNoNullCompKeyEngine::StaticClass()) return;
  const auto& comp = static_cast<const TqrCompKeyEngine&>(*keyEngine_);
  if (comp.KeyFieldCount() == 0) return;
  const TqrCompositeKeyFieldEngine& e = *comp.KeyFieldEngine(0);
  if (&e.ClassType() != &TqrCompositeKeyFieldEngine::StaticClass() || e.FieldType != TqrFieldType::qrtShortString ||
      e.Collator() || !e.ExactKey || e.KeyFieldLength != e.FieldLength || e.KeyFieldLength < 1)
    return;
  TqrFieldsDescriptor* fields = sortDictionary_->GetFieldsDescriptor();
  const int8_t nullOrder = comp.NullOrder(0);
  const bool nulls = comp.NullFlagBytes() > 0;
  // A null that compares equal to values has no place in the words' order.
  if (!fields || (nulls && nullOrder == 0)) return;
  // KeyPrefixOf reads the field without checking bounds, so the whole field must lie inside the
  // record.
  if (e.FieldOffset < 0 || e.FieldOffset + e.FieldLength > recordLength_) return;
  keyPrefix_.Offset = e.FieldOffset;
  // The field's first byte holds the string's length, which leaves one byte less for characters.
  keyPrefix_.Room = static_cast<size_t>(e.KeyFieldLength - 1);
  keyPrefix_.NullField = nulls ? e.FieldNumber : -1;
  keyPrefix_.NullPrefix = nullOrder > 0 ? 0 : UINT64_MAX;  // a null answers -nullOrder against a value
  keyPrefix_.Upper = (e.CompareFlags & 1) != 0;
  keyPrefix_.Descending = !e.Ascending;
  keyPrefix_.Fields = fields;
}

// The first eight characters, big-endian, padded with zeros: a string that
// sorts first never gets the greater word, and equal strings equal words.
uint64_t TqrMergeSortEngine::KeyPrefixOf(const uint8_t* record) const {
  const KeyPrefix& k = keyPrefix_;
  // A null returns before the descending flip below, because its word already stands for its final
  // place. It may share that word with an empty string; the full comparison then decides.
  if (k.NullField >= 0 && k.Fields->IsFieldNullFast(k.NullField, record)) return k.NullPrefix;
  const uint8_t* field = record + k.Offset;
  // The length byte is capped by the field's room, so characters outside the field never enter the
  // word.
  const size_t n = std::min<size_t>({field[0], k.Room, 8});
  uint8_t bytes[8] = {};
  // A field of eight characters or more is read whole; the bytes past the
  // string are masked off below.
  std::memcpy(bytes, field + 1, k.Room >= 8 ? 8 : n);
  // The first character in the most significant byte.
  uint64_t word = __builtin_bswap64(qrGetLE64(bytes));
  // Keeps the top n bytes: for "ab", n is 2, the shift is 48 and the lower six bytes become zero.
  // An empty string is handled apart because shifting a 64-bit value by 64 is undefined.
  if (n < 8) word = n == 0 ? 0 : word & ~uint64_t{0} << (64 - 8 * n);
  if (k.Upper) {
    // 'a'..'z' lose 0x20: the lanes holding them found without a loop.
    const uint64_t ones = 0x0101010101010101, high = ones * 0x80;
    const uint64_t seven = word & ~high;  // each lane's low seven bits
    // Adding 0x1F sets a lane's top bit from 0x61 ('a') up, and adding 5 in the next line does so
    // from 0x7B, just past 'z'. The low seven bits are at most 0x7F, so no sum exceeds 0x9E and
    // nothing carries into the next lane.
    const uint64_t atLeastA = (seven + ones * (0x80 - 'a')) & high;
    const uint64_t aboveZ = (seven + ones * (0x80 - 'z' - 1)) & high;
    const uint64_t lower = atLeastA & ~aboveZ & ~word;  // and the lane's top bit clear
    // Each matching lane holds 0x80, and shifted right by two that is 0x20. For 'b' (0x62) the
    // sums are 0x81 and 0x67, so the lane matches and becomes 0x42, 'B'.
    word -= lower >> 2;
  }
  // Inverting the word reverses its order, so the merge and the sort can compare words upwards for
  // both directions.
  return k.Descending ? ~word : word;
}

void TqrMergeSortEngine::BeforeDestruction() {
  // The heap holds plain pointers to runs that runs_ owns, so it is emptied before they are
  // destroyed.
  heap_.clear();
  advancePending_ = false;
  while (!runs_.empty()) runs_.pop_back();
  TqrBaseSortEngine::BeforeDestruction();
}

// Quicksort of the record numbers: median of three as pivot for ranges of
// more than 15 records, insertion sort below; the smaller part first, the
// larger on a stack, so the stack never holds more than log2(MaxRecords)
// ranges.
void TqrMergeSortEngine::SortBuffer() {
  bufferSorted_ = true;
  // The numbers are set even when no sort follows: a buffer that came in order is read through
  // this identity order.
  for (int32_t i = 0; i < recordCount_; ++i) order_[static_cast<size_t>(i)] = static_cast<uint32_t>(i);
  if (recordCount_ < 2 || bufferInOrder_) return;
  uint32_t* o = order_.get();
  if (recordPrefix_) {
    qrCheckTimeout();
    prefixed_.resize(static_cast<size_t>(recordCount_));
    for (int32_t i = 0; i < recordCount_; ++i)
      prefixed_[static_cast<size_t>(i)] = {Prefix(BufferRecord(static_cast<uint32_t>(i))), static_cast<uint32_t>(i)};
    // The words travel with the record numbers here, so most comparisons need not touch the
    // records. This relies on a record that sorts first never having the greater word.
    std::sort(prefixed_.begin(), prefixed_.end(), [&](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first < b.first;
      return Compare(BufferRecord(a.second), BufferRecord(b.second)) < 0;
    });
    for (int32_t i = 0; i < recordCount_; ++i) o[i] = prefixed_[static_cast<size_t>(i)].second;
    return;
  }
  // The key's own words order records as the key does, and equal words
  // fall back on the whole comparison: the same answers, so the same order
  // of equal keys, only sooner.
  const bool words = UsePrefix();
  if (words) {
    qrCheckTimeout();
    prefixed_.resize(static_cast<size_t>(recordCount_));
    // Only the numbers in order_ move during the sort. The words stay at their record's number,
    // which is how less looks them up.
    for (int32_t i = 0; i < recordCount_; ++i)
      prefixed_[static_cast<size_t>(i)].first = Prefix(BufferRecord(static_cast<uint32_t>(i)));
  }
  auto less = [&](uint32_t a, uint32_t b) {
    if (words && prefixed_[a].first != prefixed_[b].first) return prefixed_[a].first < prefixed_[b].first;
    return Compare(BufferRecord(a), BufferRecord(b)) < 0;
  };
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
      // The pivot waits at hi - 1, outside the part being scanned, until its final place i is
      // known. The scans start at lo + 1 and hi - 2, because the median step has already put o[lo]
      // and o[hi] on their proper sides.
      const uint32_t pivot = o[hi - 1];
      int32_t i = lo, j = hi - 1;
      for (;;) {
        // Both scans stop at records equal to the pivot. This keeps them within the range and
        // splits a run of equal keys near the middle instead of all to one side.
        while (less(o[++i], pivot)) {
        }
        while (less(pivot, o[--j])) {
        }
        if (i >= j) break;
        std::swap(o[i], o[j]);
      }
      std::swap(o[i], o[hi - 1]);
      QR_CHECK(top < 32, "qrseSortEngineMerge");
      // The larger part is put on the stack and the loop goes on with the smaller, which is at
      // most half the range. That halving is what keeps 32 entries enough.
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

// Turns the buffer into a run and leaves it empty for more input. On an error code the buffered
// records and their count are unchanged, and bufferSorted_ stays set, so another attempt doesn't
// sort again.
int32_t TqrMergeSortEngine::MakeRun() {
  const bool inOrder = bufferInOrder_;
  if (!bufferSorted_) SortBuffer();
  // A buffer in order needs no array of numbers, so its run is charged for the records alone;
  // otherwise four bytes per possible record are added.
  const int64_t bytes = int64_t{kBufferSize} + (inOrder ? 0 : int64_t{maxRecords_} * 4);
  auto run = std::make_unique<Run>();
  run->count = recordCount_;
  if (memoryBytes_ + bytes <= budget_) {
    // The buffer becomes the run; last_ keeps pointing into it.
    run->records = std::move(buffer_);
    // A run without an order array is read by position, in StartRun and AdvanceRun alike. In that
    // case order_ stays with the engine and is used for the next buffer.
    if (!inOrder) run->order = std::move(order_);
    buffer_.reset(new uint8_t[static_cast<size_t>(kBufferSize)]);
    if (!order_) order_.reset(new uint32_t[static_cast<size_t>(maxRecords_)]);
    memoryBytes_ += bytes;
    ++memoryRuns_;
  } else {
    if (int32_t r = database_->CreateTemporary(*runDictionary_, qrGetRemainingTimeout(), run->table)) return r;
    for (int32_t i = 0; i < recordCount_; ++i)
      if (int32_t r = run->table->RecordInsert(BufferRecord(order_[static_cast<size_t>(i)]))) return r;  // run dropped
    run->head.assign(static_cast<size_t>(recordLength_), 0);
    // The next Put overwrites the buffer, yet its first record must still be compared with the
    // last one of this run. The copy keeps that record available.
    std::memcpy(lastCopy_.data(), last_, static_cast<size_t>(recordLength_));
    last_ = lastCopy_.data();
  }
  run->seq = runSeq_++;
  runs_.push_back(std::move(run));
  ++runsWritten_;
  recordCount_ = 0;
  bufferOffset_ = 0;
  bufferInOrder_ = true;
  bufferSorted_ = false;
  return 0;
}

int32_t TqrMergeSortEngine::Put(const uint8_t* record) {
  QR_CHECK(state_ != 2, "qrseSortEngineMerge");
  if (!record) return qrErrInvalidParameter;
  state_ = 1;
  // A full buffer is turned into a run only when another record arrives. Input that exactly fills
  // the buffer is therefore sorted and delivered without any run.
  if (recordCount_ == maxRecords_)
    if (int32_t r = MakeRun()) return r;
  uint8_t* at = buffer_.get() + bufferOffset_;
  std::memcpy(at, record, static_cast<size_t>(recordLength_));
  // One compare per record while the order still matters: a buffer in
  // order needs no sort, and input all in order no merge.
  if (last_ && (recordCount_ > 0 ? bufferInOrder_ : allInOrder_) && Compare(last_, at) > 0) {
    allInOrder_ = false;
    // A step back at the first record of a new buffer breaks only the overall order. With buffers
    // {1, 2} and {1, 3}, both stay in order and need no sort, but their runs must be merged.
    if (recordCount_ > 0) bufferInOrder_ = false;
  }
  last_ = at;
  bufferOffset_ += recordStride_;
  ++recordCount_;
  ++totalCount_;
  return 0;
}

// Places the run on its first record and answers false when it has none. A run in a table is read
// through its head buffer, so run.at keeps one address while the bytes there change.
bool TqrMergeSortEngine::StartRun(Run& run) {
  run.next = 0;
  if (!run.table) {
    if (run.count == 0) return false;
    run.at = run.records.get() + static_cast<size_t>(run.order ? run.order[0] : 0) * recordStride_;
    SetRunPrefix(run);
    return true;
  }
  int32_t r = run.table->SetToBegin();
  if (!r) r = run.table->RecordGetNext(run.head.data());
  if (r == qrErrEndOfTable) return false;
  if (r) throw EqrMergeSortEngineException(r);
  run.at = run.head.data();
  SetRunPrefix(run);
  return true;
}

bool TqrMergeSortEngine::AdvanceRun(Run& run) {
  if (!run.table) {
    if (++run.next >= run.count) return false;
    const uint32_t n = run.order ? run.order[static_cast<size_t>(run.next)] : static_cast<uint32_t>(run.next);
    run.at = run.records.get() + static_cast<size_t>(n) * recordStride_;
    SetRunPrefix(run);
    return true;
  }
  const int32_t r = run.table->RecordGetNext(run.head.data());
  if (r == qrErrEndOfTable) return false;
  if (r) throw EqrMergeSortEngineException(r);
  // The address is the same but the record is new, so the stored prefix has to be computed again.
  SetRunPrefix(run);
  return true;
}

// Destroys the run together with its records or table. The caller must already have taken it out
// of the heap, and pointers to its records end here.
void TqrMergeSortEngine::DropRun(Run* run) {
  const auto it = std::find_if(runs_.begin(), runs_.end(), [&](const std::unique_ptr<Run>& r) { return r.get() == run; });
  QR_CHECK(it != runs_.end(), "qrseSortEngineMerge");
  runs_.erase(it);
}

void TqrMergeSortEngine::HeapUp(std::vector<Run*>& heap, size_t i) {
  while (i > 0) {
    const size_t parent = (i - 1) / 2;
    if (!Before(heap[i], heap[parent])) break;
    std::swap(heap[i], heap[parent]);
    i = parent;
  }
}

void TqrMergeSortEngine::HeapDown(std::vector<Run*>& heap, size_t i) {
  const size_t n = heap.size();
  for (;;) {
    size_t least = i;
    const size_t l = 2 * i + 1, r = l + 1;
    if (l < n && Before(heap[l], heap[least])) least = l;
    if (r < n && Before(heap[r], heap[least])) least = r;
    if (least == i) return;
    std::swap(heap[i], heap[least]);
    i = least;
  }
}

// Starts each run and builds the heap from those that have a record. It needs a separate list of
// pointers, because dropping an empty run erases it from runs_.
void TqrMergeSortEngine::OpenMerge(std::vector<Run*>& heap, const std::vector<Run*>& runs) {
  heap.clear();
  for (Run* run : runs) {
    if (!StartRun(*run)) {  // an empty run has nothing to give
      DropRun(run);
      continue;
    }
    heap.push_back(run);
    HeapUp(heap, heap.size() - 1);
  }
}

void TqrMergeSortEngine::AdvanceTop(std::vector<Run*>& heap) {
  Run* top = heap.front();
  if (AdvanceRun(*top)) {
    HeapDown(heap, 0);
    return;
  }
  // The last run takes the place of the drained one and sinks to its position. The drained run is
  // dropped only after it has left the heap, since comparisons read the runs.
  heap.front() = heap.back();
  heap.pop_back();
  if (!heap.empty()) HeapDown(heap, 0);
  DropRun(top);
}

void TqrMergeSortEngine::StartFront() {
  while (!runs_.empty() && !StartRun(*runs_.front())) runs_.erase(runs_.begin());
}

// The first five spilled runs into one new spilled run, so that delivery
// never reads more than five temporary tables at once.
void TqrMergeSortEngine::MergeFirstSpilledRuns() {
  std::vector<Run*> inputs;
  for (const std::unique_ptr<Run>& run : runs_)
    if (run->table && inputs.size() < static_cast<size_t>(kFanIn)) inputs.push_back(run.get());
  auto out = std::make_unique<Run>();
  if (int32_t r = database_->CreateTemporary(*runDictionary_, qrGetRemainingTimeout(), out->table))
    throw EqrMergeSortEngineException(r);
  out->head.assign(static_cast<size_t>(recordLength_), 0);
  out->seq = runSeq_++;
  TqrTemporaryTable* target = out->table.get();
  // The output joins runs_ at the end, so older spilled runs are taken first in the next round.
  // Ownership moves with it, which is why target was fetched before.
  runs_.push_back(std::move(out));
  std::vector<Run*> heap;
  OpenMerge(heap, inputs);
  uint32_t n = 0;
  while (!heap.empty()) {
    if (int32_t r = target->RecordInsert(heap.front()->at)) throw EqrMergeSortEngineException(r);
    AdvanceTop(heap);
    if (++n % 1000 == 0) qrCheckTimeout();
  }
}

int32_t TqrMergeSortEngine::StartDelivery() {
  if (failed_) return failed_;
  if (state_ == 2) return 0;
  // Makes Next report the end at once if there is nothing to read. With no records at all, the
  // first call answers the end of the table here and later calls get the same answer from Next.
  readIndex_ = recordCount_;
  state_ = 2;
  if (totalCount_ == 0) return qrErrEndOfTable;
  try {
    if (runs_.empty()) {
      if (!bufferSorted_) SortBuffer();
      readIndex_ = 0;
      return 0;
    }
    if (recordCount_ > 0)
      if (int32_t r = MakeRun()) return failed_ = r;
    // The passes a sort merging its runs five at a time makes before the
    // last merge, however the runs are actually merged.
    for (int32_t runs = runsWritten_; runs > kFanIn; runs -= kFanIn - 1) ++mergePasses_;
    merging_ = true;
    // When each run begins no lower than the previous one ended, reading them in the order they
    // were made is already the sorted result. Only the front run is then open at a time.
    if (allInOrder_) {
      sequential_ = true;
      StartFront();
      return 0;
    }
    // Each round replaces five spilled runs with one: 13 become 9, then 5. Runs in memory don't
    // count, as they need no open table, and they all join the final merge.
    for (;;) {
      const auto spilled = std::count_if(runs_.begin(), runs_.end(), [](const std::unique_ptr<Run>& r) { return r->table != nullptr; });
      if (spilled <= kFanIn) break;
      MergeFirstSpilledRuns();
    }
    std::vector<Run*> all;
    for (const std::unique_ptr<Run>& run : runs_) all.push_back(run.get());
    OpenMerge(heap_, all);
  } catch (...) {
    failed_ = qrConvertException(std::current_exception());
    throw;
  }
  return 0;
}

int32_t TqrMergeSortEngine::Next(const uint8_t*& record) {
  if (hasPending_) {
    hasPending_ = false;
    // The swap leaves the returned record in current_, so a following PutBack, which writes to
    // pending_, can't overwrite it.
    std::swap(pending_, current_);
    record = current_.data();
    return 0;
  }
  if (failed_) return failed_;
  if (merging_) {
    // The record handed out last stays where it is until this call.
    try {
      // The advance is put off to this point because it may refill the head buffer or destroy the
      // run that holds the record handed out last.
      if (advancePending_) {
        advancePending_ = false;
        if (!sequential_) {
          AdvanceTop(heap_);
        } else if (!AdvanceRun(*runs_.front())) {
          runs_.erase(runs_.begin());
          StartFront();
        }
      }
    } catch (...) {
      failed_ = qrConvertException(std::current_exception());
      throw;
    }
    const Run* top = sequential_ ? (runs_.empty() ? nullptr : runs_.front().get()) : (heap_.empty() ? nullptr : heap_.front());
    if (!top) return qrErrEndOfTable;
    record = top->at;
    advancePending_ = true;
    return 0;
  }
  if (readIndex_ >= recordCount_) return qrErrEndOfTable;
  record = BufferRecord(order_[static_cast<size_t>(readIndex_++)]);
  return 0;
}

// Holds a single record, which Next returns before anything else. The position in the runs is
// untouched, so delivery then goes on where it was.
void TqrMergeSortEngine::PutBack(const uint8_t* record) {
  if (record != pending_.data()) std::memcpy(pending_.data(), record, static_cast<size_t>(recordLength_));
  hasPending_ = true;
}

// A null record skips one record without copying it.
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
  // Decided once before the loop, because without a caller's buffer record itself is set to point
  // at engine memory at each step.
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
      // A copy is needed, since the next read may overwrite or free the bytes that at points to.
      previous.assign(at, at + recordLength_);
    }
    if (copy)
      std::memcpy(record, at, static_cast<size_t>(recordLength_));
    else
      record = const_cast<uint8_t*>(at);
    any = true;
    if (routine && routine(routineData, callerData, record, 0, 0) == 1) return false;
  }
  // True means at least one record was delivered and the end was reached. An empty sort, an error
  // or a routine answering 1 all give false.
  return any;
}

// Delivers the records whose key equals that of the first one read, and answers true when the
// group ends. After a routine has answered 1, the next call treats the following record as the
// start of a group, even if its key is the same.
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
      // This record opens the next group. It has already been read, so it is put back for the next
      // call to begin with.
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
  // An engine class that is already set stays in place, and the function below clears the setting
  // only if it still names this engine.
  if (!qrGetSortEngineClass()) qrSetSortEngineClass(&TqrMergeSortEngine::StaticClass());
}

void qrUnregisterMergeSortEngine() {
  if (qrGetSortEngineClass() == &TqrMergeSortEngine::StaticClass()) qrSetSortEngineClass(nullptr);
}

}  // namespace qr
