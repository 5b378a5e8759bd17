// Filling an empty B*-tree from many records at once: each record's entry
// (key image and reference) goes into the external merge sort, and at the
// end the tree is built bottom-up from the sorted entries: leaves filled in
// key order and linked, then each level of nodes above them, then the
// index header.  Far fewer page reads and writes than a descent per record,
// and every page is written once.
//
// Owns: the merge sort and its run tables (memory), the entry buffers.
// Borrows the index engine and the transaction, which outlive it.
//
// Invariants:
//   1. Entries leave the sort in the tree's own order (key, then reference
//      when the index keeps references), so the leaves come out sorted.
//   2. A unique index meeting two equal keys (unless it ignores keys with
//      nulls and the key has one) answers `qrErrKeyViolation` (9729) with the
//      index's report and marks the transaction corrupt: pages already
//      written belong to a transaction that can only be rolled back.
//   3. An index that is not empty when Finish starts takes its entries one by
//      one through InsertKey (the result is the same tree content).
//   4. Pages of a level are filled evenly, so no page but the root holds
//      fewer than half of what it can.
//   5. Entries that arrive in ascending order (the index of references
//      always, a key index of a table read in key order) are never sorted,
//      whatever their number: the merge sort sees the order and hands its
//      runs back one after the other.
//   6. Keys whose first field is an integer skip the merge sort: entries go
//      one after the other into one flat buffer (no allocation per entry),
//      their 64-bit prefixes are radix sorted with the entry's position, and
//      only entries whose prefixes tie are compared whole.  The sort's
//      runs were in memory anyway; the flat buffer holds the same entries
//      with less overhead and is read in place while the leaves are filled.
//      Those arrays are the process's: a builder takes them when it starts
//      and gives them back when it ends, so the next build, of whatever
//      table (a pack or a copy builds the indices of a new file), reuses
//      their memory; their old bytes are never read, flatCount_ entries
//      being written before any is read.  At most 64 MiB of them stays
//      between builds.
#pragma once

#include "foundation/large_buffer.h"
#include "storage/tables/qrseIndexEngineStaticKeyBstarTree.h"
#include "storage/tables/qrseSortEngineMerge.h"
#include "storage/tables/temporary_tables.h"
#include <cstdint>
#include <vector>

namespace qr {

// Bytes of capacity the builds left for the next one (invariant 6).
size_t qrKeptBulkBuildBytes();

class TqrBstarTreeBulkBuilder : public TqrBaseBulkBuilder {
  QR_CLASS(TqrBstarTreeBulkBuilder, TqrBaseBulkBuilder)
 public:
  // t is the storage transaction the pages are written in.
  TqrBstarTreeBulkBuilder(TqrStaticKeyBstarTreeIndexEngine& index, TqrBaseTransaction& t);
  void AfterConstruction() override;
  void BeforeDestruction() override;

  // Builds the record's key and hands it to the sort; records without an
  // entry in this index (a filtered key) are skipped.
  [[nodiscard]] int32_t AddRecord(int64_t refNr, const uint8_t* record, IqrIndexTransaction& t) override;
  // Builds the tree from everything added; 0, `qrErrKeyViolation` (9729) or a sort's code.
  [[nodiscard]] int32_t Finish() override;
  void ExpectRecords(int64_t count) override;

 private:
  struct Built {
    std::vector<uint32_t> Blocks;      // pages of one level, in key order
    std::vector<uint8_t> Separators;   // each page's last entry (node key size each)
  };
  int CompareEntries(const uint8_t* a, const uint8_t* b) const;
  [[nodiscard]] int32_t NextEntry(const uint8_t*& key, int64_t& ref);
  [[nodiscard]] int32_t InsertOneByOne();
  [[nodiscard]] int32_t BuildLeaves(TqrBaseIndexHeaderAccess& h, int64_t count, Built& leaves);
  uint32_t BuildNodes(TqrBaseIndexHeaderAccess& h, Built level);
  uint8_t* NewPage(TqrBaseIndexHeaderAccess& h, uint8_t type, PinnedBlock& pin);
  [[nodiscard]] int32_t Refuse(const uint8_t* key, int64_t ref);
  int64_t EntryCount() const;
  // Orders the flat entries (invariant 6).
  void SortFlat();

  TqrStaticKeyBstarTreeIndexEngine& index_;
  TqrBaseTransaction& transaction_;
  TqrMemoryTemporaryTables runs_;
  qrOwned<TqrDataDictionary> entries_;
  qrOwned<TqrMergeSortEngine> sort_;
  uint32_t keyOffset_ = 0;  // the key image within an entry record
  uint8_t* key_ = nullptr;  // owned: a key buffer of the index's key engine
  std::vector<uint8_t> entry_;
  int32_t pages_ = 0;
  bool finished_ = false;
  // Invariant 6: flat_ set when the key gives a prefix; the entries (key
  // image, then the reference, entrySize_ bytes each) in arrival order
  // (flatCount_ of them; the buffer's size is its capacity), and each one's
  // prefix with its position, put in order by Finish.
  bool flat_ = false;
  TqrIntegerKeyLayout layout_;
  uint32_t entrySize_ = 0;
  TqrLargeVector<uint8_t> flatEntries_;
  TqrLargeVector<std::pair<uint64_t, uint32_t>> flatOrder_;
  TqrLargeVector<std::pair<uint64_t, uint32_t>> flatSorting_;  // the radix sort's other array
  size_t flatCount_ = 0;
  size_t flatNext_ = 0;
};

}  // namespace qr
