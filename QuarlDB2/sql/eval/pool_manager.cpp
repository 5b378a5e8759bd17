#include "sql/eval/pool_manager.h"
#include <algorithm>
#include <atomic>
#include <sys/mman.h>
#include <unistd.h>

namespace qr {

namespace {

std::atomic<int64_t> poolCommitsLeft{-1};

}  // namespace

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
  reservedBytes_ = (bytes + commitStep_ - 1) / commitStep_ * commitStep_;
  void* p = mmap(nullptr, reservedBytes_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    reservedBytes_ = 0;
    return;
  }
  base_ = static_cast<uint8_t*>(p);
  committedEnd_ = nextItem_ = base_;
  reservedEnd_ = base_ + reservedBytes_;
}

TqrSqlPoolManager::~TqrSqlPoolManager() {
  if (base_) munmap(base_, reservedBytes_);
}

void* TqrSqlPoolManager::Alloc() {
  if (!base_) return nullptr;
  while (nextItem_ >= committedEnd_) {
    if (committedEnd_ >= reservedEnd_) return nullptr;
    int64_t left = poolCommitsLeft.load();
    if (left == 0) return nullptr;
    if (left > 0) poolCommitsLeft.compare_exchange_strong(left, left - 1);
    if (mprotect(committedEnd_, commitStep_, PROT_READ | PROT_WRITE) != 0) return nullptr;
    committedEnd_ += commitStep_;
  }
  void* item = nextItem_;
  nextItem_ += itemSize_;
  return item;
}

}  // namespace qr
