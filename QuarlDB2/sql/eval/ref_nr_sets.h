// Sets of record reference numbers with union, intersection and difference:
// the full-text CONTAINS scan collects each search word's records in one,
// combines them by the search's operators and visits the result.
//
// Owns: the entry blocks (through the pool).
// Invariants:
//  1. A number is held at most once; number n lies in bucket n mod 16381.
//  2. Iterate visits buckets 0 .. 16380 in order, each chain from the most
//     recently added number of the bucket.
//  3. Entries come from 1024-entry blocks; removed entries are unlinked and
//     their slots not reused until Clear.
#pragma once

#include <cstdint>

namespace qr {

// A grow-only allocator of 16-byte entries, 1024 to a block.
class TqrSqlRefNrPool {
 public:
  static constexpr int32_t kEntriesPerBlock = 1024;
  static constexpr int32_t kEntrySize = 16;
  // The link to the older block, then the entry slots.
  static constexpr int32_t kBlockSize = 8 + kEntriesPerBlock * kEntrySize;

  TqrSqlRefNrPool() = default;
  ~TqrSqlRefNrPool();
  TqrSqlRefNrPool(const TqrSqlRefNrPool&) = delete;
  TqrSqlRefNrPool& operator=(const TqrSqlRefNrPool&) = delete;

  // The next free slot; a block that cannot be had raises the out-of-memory
  // error.
  void* Alloc();
  int64_t BlockCount() const { return blockCount_; }

 private:
  struct Block;
  Block* blocks_ = nullptr;
  int32_t used_ = kEntriesPerBlock;
  int64_t blockCount_ = 0;
};

class TqrSqlRefNrSet {
 public:
  static constexpr uint32_t kBucketCount = 16381;  // a prime
  using TVisitor = void (*)(void* userData, void* data, uint64_t refNr);

  TqrSqlRefNrSet();
  ~TqrSqlRefNrSet();
  TqrSqlRefNrSet(const TqrSqlRefNrSet&) = delete;
  TqrSqlRefNrSet& operator=(const TqrSqlRefNrSet&) = delete;

  void Add(uint64_t refNr);
  bool Contains(uint64_t refNr) const;
  void Iterate(void* data, TVisitor visitor, void* userData) const;
  // Union.
  void AddAll(const TqrSqlRefNrSet& other);
  // removeContained: difference (drop what other holds); otherwise
  // intersection (drop what other lacks).
  void Filter(const TqrSqlRefNrSet& other, bool removeContained);
  // Frees every entry block and empties the set.
  void Clear();
  int64_t Count() const { return count_; }

 private:
  struct Entry {
    uint64_t RefNr;
    Entry* Next;
  };
  static_assert(sizeof(Entry) == TqrSqlRefNrPool::kEntrySize);
  Entry** buckets_;
  TqrSqlRefNrPool* pool_;
  int64_t count_ = 0;
};

}  // namespace qr
