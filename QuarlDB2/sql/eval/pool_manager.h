// Fixed-size items handed out from one reserved address range whose memory
// is committed one step at a time as items are taken.  The hash join keeps
// its nodes, key entries and duplicate-record copies in three of these,
// sized for the driving table's record count, so that the build allocates
// nothing per record and costs memory only as far as it is filled.
//
// Owns: the reserved range.  The destructor gives it back to a small cache
// of its thread (a few ranges, 32 MB of written pages at most), from which
// the next pool of a size it covers takes it with its pages still mapped;
// what the cache has no room for is unmapped.  Items of a range taken from
// the cache are not zeroed.
// Invariants:
//  1. Items come out in address order, ItemSize apart, never given back one
//     by one; an item is never handed out twice.
//  2. Alloc answers null (never throws) once the range is spent, when
//     nothing was reserved, or when the system refuses to commit a step;
//     every item of a committed step is handed out, so the count is in
//     effect rounded up to whole steps.
//  3. ItemSize divides CommitStep, a whole number of system pages.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qr {

class TqrSqlPoolManager {
 public:
  // An item count of 0 reserves nothing.
  TqrSqlPoolManager(size_t itemSize, size_t itemCount);
  ~TqrSqlPoolManager();
  TqrSqlPoolManager(const TqrSqlPoolManager&) = delete;
  TqrSqlPoolManager& operator=(const TqrSqlPoolManager&) = delete;

  // The next item, or null (see invariant 2).
  void* Alloc();

  // A commit step that is a whole number of these (items of that size, say)
  // is backed by huge pages where the system has them.
  static size_t HugePageSize();

  size_t ItemSize() const { return itemSize_; }
  size_t CommitStep() const { return commitStep_; }
  bool Reserved() const { return base_ != nullptr; }

  // The system page size the steps are multiples of.
  static size_t PageSize();
  // Test seam: refuse every commit after this many more (negative: never).
  static void SetCommitRefusalForTesting(int64_t commitsLeft);

 private:
  size_t itemSize_ = 0;
  size_t commitStep_ = 0;
  size_t reservedBytes_ = 0;
  uint8_t* base_ = nullptr;
  uint8_t* committedEnd_ = nullptr;
  uint8_t* writableEnd_ = nullptr;  // read-write from an earlier pool of the range
  uint8_t* nextItem_ = nullptr;
  uint8_t* reservedEnd_ = nullptr;
};

// The memory a query may take for scratch work such as a hash table: what
// the engine reports free, but never less than 64 MB, so that small joins
// are always allowed.
inline constexpr uint64_t qrSqlScratchMemoryFloor = 64ull * 1024 * 1024;
inline uint64_t qrSqlFreeScratchMemory(uint64_t reported) {
  return reported > qrSqlScratchMemoryFloor ? reported : qrSqlScratchMemoryFloor;
}

}  // namespace qr
