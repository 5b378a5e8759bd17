/*
 * Gathers rows as entries of key plus record image, sorts 32-bit row numbers instead of moving the
 * images, and hands each row back through the work table's record buffer. A sorter is in one of
 * three modes: gathering in memory, limited by KeepFirst, or spilled. Add, Finish and the reading
 * calls branch on that mode. KeepFirst must come before the first row, Finish after the last one,
 * and First before Next. Gathering and reading share that one record buffer, so each overwrites
 * what it held.
 */
#include "sql/exec/row_sorter.h"
#include "dictionary/index_descriptors.h"
#include "dictionary/qrsdKeyEngineBase.h"
#include "foundation/qrllErrors.h"
#include "sql/proxy/qrsqlProxies.h"
#include "sql/sql_errors.h"
#include <algorithm>
#include <atomic>
#include <cstring>
#include <numeric>
#include <string_view>
#include <unordered_map>

namespace qr {

namespace {

// Relaxed access is enough because no other data is published with this number. A sorter copies
// its budget when constructed, so a later change does not reach it.
std::atomic<size_t> defaultRowSorterBudget{size_t(64) << 20};

// The distinct keys pay when they are at most one in eight rows; a first
// stretch of mostly distinct keys gives up early.
constexpr size_t kDistinctShare = 8;
constexpr size_t kDistinctProbeRows = 512;
// Can never be a real row number: Add spills once UINT32_MAX rows are held, so the highest number
// is one below this.
constexpr uint32_t kNoRow = UINT32_MAX;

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

void TqrSqlRowSorter::KeepFirst(size_t rows) {
  // The cost of one kept row: key, image, its 4-byte place in order_ and its 8-byte arrival
  // number.
  const size_t entry = keyLength_ + recordLength_ + sizeof(uint32_t) + sizeof(uint64_t);
  // Dividing the budget avoids the overflow that rows * entry could have. With 64 MB and 132 bytes
  // a row, 508400 rows are accepted and 508401 ignored. As the request may be ignored, the caller
  // must still count rows itself, as BuildResultTable does.
  if (!order_.empty() || spilled_ || (rows > 0 && rows > budget_ / entry)) return;
  limited_ = true;
  limit_ = rows;
  entries_.reserve(rows * (keyLength_ + recordLength_));
  order_.reserve(rows);
  arrivals_.reserve(rows);
  candidate_.resize(keyLength_);
}

// Arrival numbers are unique, so no two slots tie. Slots are reused, so a slot number says nothing
// about when its row came.
bool TqrSqlRowSorter::LimitedBefore(uint32_t a, uint32_t b) const {
  const size_t entry = keyLength_ + recordLength_;
  const int32_t c = keys_->CompareKeys(entries_.data() + size_t(a) * entry, entries_.data() + size_t(b) * entry, 0, 0);
  return c < 0 || (c == 0 && arrivals_[a] < arrivals_[b]);
}

// The heap's front is the last of the kept rows, the one to give up next. With a limit of 2 and
// keys 5, 3, 4, the front is 5 when 4 arrives; 4 takes over its slot and Finish yields 3, 4.
void TqrSqlRowSorter::AddLimited() {
  const uint64_t arrival = seen_++;
  if (limit_ == 0) return;
  const size_t entry = keyLength_ + recordLength_;
  auto before = [this](uint32_t a, uint32_t b) { return LimitedBefore(a, b); };
  const int64_t refNr = static_cast<int64_t>(std::min<uint64_t>(arrival + 1, INT64_MAX));
  if (order_.size() < limit_) {
    const uint32_t slot = static_cast<uint32_t>(order_.size());
    entries_.resize(entries_.size() + entry);
    uint8_t* at = entries_.data() + size_t(slot) * entry;
    if (const int32_t r = keys_->BuildKey(work_->RecordBuffer(), at, true, refNr); r != qrKeyBuilt)
      throw EqrSqlException(r);
    std::memcpy(at + keyLength_, work_->RecordBuffer(), recordLength_);
    arrivals_.push_back(arrival);
    order_.push_back(slot);
    std::push_heap(order_.begin(), order_.end(), before);
    return;
  }
  // Full: the row replaces the last of the kept ones when its key sorts
  // before that one's (a tie arrived later and stays out).
  if (const int32_t r = keys_->BuildKey(work_->RecordBuffer(), candidate_.data(), true, refNr); r != qrKeyBuilt)
    throw EqrSqlException(r);
  const uint32_t last = order_.front();
  uint8_t* at = entries_.data() + size_t(last) * entry;
  // Comparing keys alone is enough, since the offered row arrived after every kept one.
  if (keys_->CompareKeys(candidate_.data(), at, 0, 0) >= 0) return;
  // The heap calls compare through entries_, so the old key must stay in place until pop_heap has
  // moved its slot to the back. Only then may the slot be overwritten and pushed again.
  std::pop_heap(order_.begin(), order_.end(), before);
  std::memcpy(at, candidate_.data(), keyLength_);
  std::memcpy(at + keyLength_, work_->RecordBuffer(), recordLength_);
  arrivals_[last] = arrival;
  std::push_heap(order_.begin(), order_.end(), before);
}

void TqrSqlRowSorter::Add() {
  if (limited_) {
    AddLimited();
    return;
  }
  if (spilled_) {
    work_->InsertRecord();
    return;
  }
  const size_t entry = keyLength_ + recordLength_;
  const size_t count = order_.size();
  // The budget covers the entries and order_. With 120-byte entries and a budget of 1000, the
  // eighth row needs 992 bytes and fits; the ninth would need 1116 and spills.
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
  // Until Finish, order_[i] equals i. Spill and both stable orderings rely on that to see the rows
  // in arrival order.
  order_.push_back(static_cast<uint32_t>(count));
}

void TqrSqlRowSorter::Spill() {
  const size_t entry = keyLength_ + recordLength_;
  for (uint32_t i : order_) {
    std::memcpy(work_->RecordBuffer(), entries_.data() + size_t(i) * entry + keyLength_, recordLength_);
    work_->InsertRecord();
  }
  // Swapping with an empty vector gives the memory back, which clear() would not do.
  std::vector<uint8_t>().swap(entries_);
  std::vector<uint32_t>().swap(order_);
  spilled_ = true;
}

void TqrSqlRowSorter::Finish() {
  if (limited_) {
    // A plain sort gives the stable result here because LimitedBefore settles ties by arrival.
    std::sort(order_.begin(), order_.end(), [this](uint32_t a, uint32_t b) { return LimitedBefore(a, b); });
    return;
  }
  if (spilled_) {
    const int32_t r = work_->SortRecordsBy(index_);
    if (r != 0) throw EqrSqlException(r);
    return;
  }
  const size_t entry = keyLength_ + recordLength_;
  const uint8_t* base = entries_.data();
  TqrBaseKeyEngine* keys = keys_.get();
  // Rows that arrive in key order (a table read along a fitting index, or
  // filled in that order) are left as they came: one pass tells.
  const auto unsorted = std::adjacent_find(order_.begin(), order_.end(), [&](uint32_t a, uint32_t b) {
    return keys->CompareKeys(base + size_t(a) * entry, base + size_t(b) * entry, 0, 0) > 0;
  });
  // Equal neighbours do not count as unsorted, and neither an empty set nor a single row has a
  // pair to fail.
  if (unsorted == order_.end()) return;
  if (OrderByDistinctKeys()) return;
  std::stable_sort(order_.begin(), order_.end(), [&](uint32_t a, uint32_t b) {
    return keys->CompareKeys(base + size_t(a) * entry, base + size_t(b) * entry, 0, 0) < 0;
  });
}

// Sorts one row per distinct key, then expands each into its chain: 8000 rows in 10 groups need a
// sort of 10 entries. The map's views point into entries_, which must not grow meanwhile.
bool TqrSqlRowSorter::OrderByDistinctKeys() {
  const size_t count = order_.size();
  if (count < kDistinctProbeRows) return false;
  const size_t entry = keyLength_ + recordLength_;
  const uint8_t* base = entries_.data();
  auto keyOf = [&](uint32_t row) { return base + size_t(row) * entry; };
  // Each distinct key's first and last row; `next` chains a key's rows in
  // arrival order (order_ holds the rows as they came).
  std::unordered_map<std::string_view, uint32_t> ids;
  std::vector<uint32_t> first, last, next(count, kNoRow);
  const size_t limit = count / kDistinctShare;
  for (size_t i = 0; i < count; ++i) {
    const uint32_t row = order_[i];
    const auto [at, fresh] =
        ids.try_emplace(std::string_view(reinterpret_cast<const char*>(keyOf(row)), keyLength_), uint32_t(first.size()));
    if (fresh) {
      // With 8000 rows the limit is 1000 keys, and the next new one gives up. The early test runs
      // at row index 512 alone, when that row's key is new and more than 256 came before it.
      if (first.size() >= limit || (i == kDistinctProbeRows && first.size() > kDistinctProbeRows / 2)) return false;
      first.push_back(row);
      last.push_back(row);
    } else {
      next[last[at->second]] = row;
      last[at->second] = row;
    }
  }
  TqrBaseKeyEngine* keys = keys_.get();
  auto less = [&](uint32_t a, uint32_t b) { return keys->CompareKeys(keyOf(a), keyOf(b), 0, 0) < 0; };
  std::vector<uint32_t> distinct(first.size());
  std::iota(distinct.begin(), distinct.end(), 0u);
  std::stable_sort(distinct.begin(), distinct.end(), [&](uint32_t a, uint32_t b) { return less(first[a], first[b]); });
  std::vector<uint32_t> sorted;
  sorted.reserve(count);
  // The keys are sorted by now, so "not less" than the run's first key means equal to it.
  for (size_t d = 0; d < distinct.size();) {
    // The run of keys equal to this one under the order.
    size_t e = d + 1;
    while (e < distinct.size() && !less(first[distinct[d]], first[distinct[e]])) ++e;
    // Marks where this run starts. If two equal-comparing keys hold rows 0, 3 and row 1, their
    // chains give 0, 3, 1, and sorting from here restores 0, 1, 3.
    const size_t from = sorted.size();
    for (size_t k = d; k < e; ++k)
      for (uint32_t row = first[distinct[k]]; row != kNoRow; row = next[row]) sorted.push_back(row);
    // Rows are numbered as they came.
    if (e - d > 1) std::sort(sorted.begin() + std::ptrdiff_t(from), sorted.end());
    d = e;
  }
  order_.swap(sorted);
  return true;
}

// Can be called again to reread the rows, as a TOP percentage that must first count them does.
bool TqrSqlRowSorter::First() {
  if (spilled_) return work_->First();
  at_ = 0;
  return Next();
}

bool TqrSqlRowSorter::Next() {
  if (spilled_) return work_->Next();
  if (at_ >= order_.size()) return false;
  const size_t entry = keyLength_ + recordLength_;
  // at_ ends up one past the row just read, which SameKeyAsPrevious depends on.
  std::memcpy(work_->RecordBuffer(), entries_.data() + size_t(order_[at_++]) * entry + keyLength_, recordLength_);
  return true;
}

bool TqrSqlRowSorter::SameKeyAsPrevious() const {
  if (spilled_ || at_ < 2 || at_ > order_.size()) return false;
  const size_t entry = keyLength_ + recordLength_;
  return keys_->CompareKeys(entries_.data() + size_t(order_[at_ - 1]) * entry,
                            entries_.data() + size_t(order_[at_ - 2]) * entry, 0, 0) == 0;
}

// Under a limit this counts the rows kept, not the rows seen.
int64_t TqrSqlRowSorter::Count() { return spilled_ ? work_->GetRecordCount() : static_cast<int64_t>(order_.size()); }

}  // namespace qr
