#include "sql/eval/pool_manager.h"
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>

namespace qr {

namespace {

std::atomic<int64_t> poolCommitsLeft{-1};

// Ranges given back, kept for the next pools of the same thread with their
// pages still mapped read-write: a statement's hash join then writes into
// pages an earlier statement touched instead of faulting in fresh ones.
// Bounded in count and in read-write bytes; the rest is unmapped.
constexpr size_t kKeptRanges = 4;
constexpr size_t kKeptBytes = 32u * 1024 * 1024;

struct KeptRange {
  uint8_t* Base = nullptr;
  size_t Reserved = 0;   // the whole mapping
  size_t Writable = 0;   // from Base on, read-write
};

struct KeptRanges {
  KeptRange Items[kKeptRanges];
  size_t Count = 0;
  size_t WritableBytes = 0;
  ~KeptRanges() {
    for (size_t i = 0; i < Count; ++i) munmap(Items[i].Base, Items[i].Reserved);
  }
  // The smallest kept range that covers `bytes` from an address a multiple
  // of `align`, taken out; false: none.
  bool Take(size_t bytes, size_t align, KeptRange& out) {
    size_t best = Count;
    for (size_t i = 0; i < Count; ++i)
      if (Items[i].Reserved >= bytes && reinterpret_cast<uintptr_t>(Items[i].Base) % align == 0 &&
          (best == Count || Items[i].Reserved < Items[best].Reserved))
        best = i;
    if (best == Count) return false;
    out = Items[best];
    Items[best] = Items[--Count];
    WritableBytes -= out.Writable;
    return true;
  }
  // False when the bound leaves no room: the caller unmaps it.
  bool Keep(const KeptRange& range) {
    if (Count == kKeptRanges || range.Writable > kKeptBytes - WritableBytes) return false;
    Items[Count++] = range;
    WritableBytes += range.Writable;
    return true;
  }
};

KeptRanges& Kept() {
  static thread_local KeptRanges kept;
  return kept;
}

// Steps of whole huge pages go to a range aligned to them and marked for
// them: a step then costs one fault instead of one per small page, which
// on a host where a first write to a page is slow is most of a large hash
// join's build.
constexpr size_t kHugePage = 2u * 1024 * 1024;

uint8_t* Reserve(size_t bytes, bool huge) {
  const size_t extra = huge ? kHugePage : 0;
  void* p = mmap(nullptr, bytes + extra, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  auto* base = static_cast<uint8_t*>(p);
  if (!huge) return base;
  // The unaligned head and tail go back, so the range is exactly `bytes`.
  auto* aligned = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(base) + kHugePage - 1) & ~(kHugePage - 1));
  if (aligned > base) munmap(base, size_t(aligned - base));
  if (size_t tail = size_t(base + bytes + extra - (aligned + bytes)); tail > 0) munmap(aligned + bytes, tail);
#ifdef MADV_HUGEPAGE
  madvise(aligned, bytes, MADV_HUGEPAGE);
#endif
  return aligned;
}

}  // namespace

size_t TqrSqlPoolManager::HugePageSize() { return kHugePage; }

size_t TqrSqlPoolManager::PageSize() {
  static const size_t page = [] {
    const long n = sysconf(_SC_PAGESIZE);
    return n > 0 ? size_t(n) : size_t(4096);
  }();
  return page;
}

void TqrSqlPoolManager::SetCommitRefusalForTesting(int64_t commitsLeft) { poolCommitsLeft = commitsLeft; }

TqrSqlPoolManager::TqrSqlPoolManager(size_t itemSize, size_t itemCount) {
  if (itemCount == 0) return;
  // The step is the smallest whole number of pages that holds one item;
  // items are widened until they tile it exactly, so none straddles a step.
  const size_t page = std::max<size_t>(PageSize(), 4096);
  const size_t size = std::max<size_t>(itemSize, 1);
  commitStep_ = (size + page - 1) / page * page;
  itemSize_ = size;
  while (commitStep_ % itemSize_ != 0) ++itemSize_;
  if (itemCount > (SIZE_MAX - commitStep_) / itemSize_) return;
  // The last step may reach past the count's bytes: the range covers it.
  const size_t bytes = itemCount * itemSize_;
  const size_t needed = (bytes + commitStep_ - 1) / commitStep_ * commitStep_;
  KeptRange kept;
  const bool huge = commitStep_ % kHugePage == 0;
  if (Kept().Take(needed, huge ? kHugePage : 1, kept)) {
    base_ = kept.Base;
    reservedBytes_ = kept.Reserved;
    writableEnd_ = base_ + kept.Writable;
  } else {
    base_ = Reserve(needed, huge);
    if (!base_) return;
    reservedBytes_ = needed;
    writableEnd_ = base_;
  }
  committedEnd_ = nextItem_ = base_;
  // A kept range may be larger: items stop at this pool's own count.
  reservedEnd_ = base_ + needed;
}

TqrSqlPoolManager::~TqrSqlPoolManager() {
  if (!base_) return;
  const KeptRange range{base_, reservedBytes_, size_t(std::max(writableEnd_, committedEnd_) - base_)};
  if (!Kept().Keep(range)) munmap(base_, reservedBytes_);
}

void* TqrSqlPoolManager::Alloc() {
  if (!base_) return nullptr;
  while (nextItem_ >= committedEnd_) {
    if (committedEnd_ >= reservedEnd_) return nullptr;
    int64_t left = poolCommitsLeft.load();
    if (left == 0) return nullptr;
    if (left > 0) poolCommitsLeft.compare_exchange_strong(left, left - 1);
    // Pages an earlier pool of the range made writable stay so.
    if (committedEnd_ + commitStep_ > writableEnd_ &&
        mprotect(committedEnd_, commitStep_, PROT_READ | PROT_WRITE) != 0)
      return nullptr;
    committedEnd_ += commitStep_;
  }
  void* item = nextItem_;
  nextItem_ += itemSize_;
  return item;
}

}  // namespace qr
