#include "sql/exec/row_sorter.h"
#include "dictionary/index_descriptors.h"
#include "dictionary/qrsdKeyEngineBase.h"
#include "foundation/qrllErrors.h"
#include "sql/proxy/qrsqlProxies.h"
#include "sql/sql_errors.h"
#include <algorithm>
#include <atomic>
#include <cstring>

namespace qr {

namespace {

std::atomic<size_t> defaultRowSorterBudget{size_t(64) << 20};

}  // namespace

size_t TqrSqlRowSorter::DefaultBudget() { return defaultRowSorterBudget.load(std::memory_order_relaxed); }

void TqrSqlRowSorter::SetDefaultBudget(size_t bytes) {
  defaultRowSorterBudget.store(bytes, std::memory_order_relaxed);
}

TqrSqlRowSorter::TqrSqlRowSorter(TqrSqlTableProxy* work, TqrIndexDescriptor& index, size_t budgetBytes)
    : work_(work), index_(index), budget_(budgetBytes) {
  TqrBaseKeyDescriptor* key = index.GetKeyDescriptor();
  if (!key) throw EqrSqlTableProxyException(qrErrInvalidIndexDescriptor);
  keys_.reset(TqrBaseKeyEngine::CreateForDescriptor(*key));
  keyLength_ = keys_->KeyLength();
  // The engine keeps its length in 16 bits: a longer key would not fit the
  // entries, so such an order is left to the work table.
  if (keyLength_ == 0 || static_cast<int64_t>(key->GetKeyLength()) != static_cast<int64_t>(keyLength_))
    throw EqrSqlTableProxyException(qrErrInvalidIndexDescriptor);
  recordLength_ = static_cast<size_t>(work->RecordLength());
}

TqrSqlRowSorter::~TqrSqlRowSorter() = default;

bool TqrSqlRowSorter::Consume(void* data, TqrSqlRowBuilder& builder) {
  builder.FillRow();
  static_cast<TqrSqlRowSorter*>(data)->Add();
  return true;
}

void TqrSqlRowSorter::Add() {
  if (spilled_) {
    work_->InsertRecord();
    return;
  }
  const size_t entry = keyLength_ + recordLength_;
  const size_t count = order_.size();
  if (entries_.size() + entry + (count + 1) * sizeof(uint32_t) > budget_ || count >= UINT32_MAX) {
    // The current row waits in a copy while the others take the buffer.
    std::vector<uint8_t> current(work_->RecordBuffer(), work_->RecordBuffer() + recordLength_);
    Spill();
    std::memcpy(work_->RecordBuffer(), current.data(), recordLength_);
    work_->InsertRecord();
    return;
  }
  // Grown by doubling, but never past the budget.
  if (entries_.size() + entry > entries_.capacity())
    entries_.reserve(std::min(std::max(entries_.size() + entry, entries_.capacity() * 2), budget_));
  entries_.resize(entries_.size() + entry);
  uint8_t* at = entries_.data() + count * entry;
  if (const int32_t r = keys_->BuildKey(work_->RecordBuffer(), at, true, static_cast<int64_t>(count) + 1);
      r != qrKeyBuilt)
    throw EqrSqlException(r);
  std::memcpy(at + keyLength_, work_->RecordBuffer(), recordLength_);
  order_.push_back(static_cast<uint32_t>(count));
}

void TqrSqlRowSorter::Spill() {
  const size_t entry = keyLength_ + recordLength_;
  for (uint32_t i : order_) {
    std::memcpy(work_->RecordBuffer(), entries_.data() + size_t(i) * entry + keyLength_, recordLength_);
    work_->InsertRecord();
  }
  std::vector<uint8_t>().swap(entries_);
  std::vector<uint32_t>().swap(order_);
  spilled_ = true;
}

void TqrSqlRowSorter::Finish() {
  if (spilled_) {
    const int32_t r = work_->SortRecordsBy(index_);
    if (r != 0) throw EqrSqlException(r);
    return;
  }
  const size_t entry = keyLength_ + recordLength_;
  const uint8_t* base = entries_.data();
  TqrBaseKeyEngine* keys = keys_.get();
  std::stable_sort(order_.begin(), order_.end(), [&](uint32_t a, uint32_t b) {
    return keys->CompareKeys(base + size_t(a) * entry, base + size_t(b) * entry, 0, 0) < 0;
  });
}

bool TqrSqlRowSorter::First() {
  if (spilled_) return work_->First();
  at_ = 0;
  return Next();
}

bool TqrSqlRowSorter::Next() {
  if (spilled_) return work_->Next();
  if (at_ >= order_.size()) return false;
  const size_t entry = keyLength_ + recordLength_;
  std::memcpy(work_->RecordBuffer(), entries_.data() + size_t(order_[at_++]) * entry + keyLength_, recordLength_);
  return true;
}

bool TqrSqlRowSorter::SameKeyAsPrevious() const {
  if (spilled_ || at_ < 2 || at_ > order_.size()) return false;
  const size_t entry = keyLength_ + recordLength_;
  return keys_->CompareKeys(entries_.data() + size_t(order_[at_ - 1]) * entry,
                            entries_.data() + size_t(order_[at_ - 2]) * entry, 0, 0) == 0;
}

int64_t TqrSqlRowSorter::Count() { return spilled_ ? work_->GetRecordCount() : static_cast<int64_t>(order_.size()); }

}  // namespace qr
