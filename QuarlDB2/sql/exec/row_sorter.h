// ORDER BY's rows sorted in memory: the row builder fills the work table's
// record buffer, the sorter keeps each record image with its key (built by
// the key engine of the order's index, so text compares by its column's
// locale and Nulls go where the index puts them) and sorts the images with
// a stable sort, ties in the order the rows came.  Reading the result puts
// each image back into the work table's record buffer, where the work
// table's fields read it.
//
// Rows that arrived in key order stay as they came.  Where keys repeat
// (grouping: many rows, few groups) the sort orders one key of each
// distinct byte string and hands out each one's rows in arrival order; keys
// that differ in bytes yet compare equal merge their rows by arrival, so
// the order is the stable sort's either way.
//
// Under a limit (TOP n of an ORDER BY) the sorter keeps the first n rows of
// that order alone, in a bounded heap ordered by key and then arrival, so
// the rows it hands out are the first n of the full stable sort.
//
// Past the memory budget the images gathered so far go into the work table
// and every later row too; the table is then sorted through the index, as
// it would have been without the sorter.  Either way the order is the
// index's.
//
// Owns: the images, their keys and the key engine.  The work table and the
// index are borrowed and outlive the sorter.
#pragma once

#include "foundation/qrllMemoryManager.h"
#include "sql/exec/row_builder.h"
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qr {

class TqrBaseKeyEngine;
class TqrIndexDescriptor;

class TqrSqlRowSorter {
 public:
  // The memory a new rowsorter may use unless told otherwise (64 MB until set).
  static size_t DefaultBudget();
  static void SetDefaultBudget(size_t bytes);

  // Raises when the order's key cannot be sorted in memory.
  TqrSqlRowSorter(TqrSqlTableProxy* work, TqrIndexDescriptor& index, size_t budgetBytes = DefaultBudget());
  ~TqrSqlRowSorter();
  TqrSqlRowSorter(const TqrSqlRowSorter&) = delete;
  TqrSqlRowSorter& operator=(const TqrSqlRowSorter&) = delete;

  // A row builder consumer; data is the sorter.
  static bool Consume(void* data, TqrSqlRowBuilder& builder);
  // Keeps only the first `rows` rows of the order; before the first Add.
  // Ignored (every row kept) when that many rows would not fit the budget.
  void KeepFirst(size_t rows);
  // The work table's current record buffer as a row.
  void Add();
  // Ends the gathering and sorts.
  void Finish();

  // The rows in order, each into the work table's record buffer.
  bool First();
  bool Next();
  int64_t Count();
  bool Spilled() const { return spilled_; }
  // Whether the row Next just read has the key of the row read before it
  // (false for the first row, and once spilled).
  bool SameKeyAsPrevious() const;

 private:
  void Spill();
  // The stable order through the distinct keys; false (order untouched)
  // when too many keys are distinct for it to pay.
  bool OrderByDistinctKeys();
  void AddLimited();
  // The heap's order: by key, then by arrival.
  bool LimitedBefore(uint32_t a, uint32_t b) const;

  TqrSqlTableProxy* work_;
  TqrIndexDescriptor& index_;
  size_t budget_;
  qrOwned<TqrBaseKeyEngine> keys_;
  size_t keyLength_ = 0;
  size_t recordLength_ = 0;
  // Each entry: the key, then the record image.
  std::vector<uint8_t> entries_;
  std::vector<uint32_t> order_;
  size_t at_ = 0;
  bool spilled_ = false;
  // Under KeepFirst: the row count kept, each kept slot's arrival number,
  // the rows seen so far and the key of the row being offered.
  bool limited_ = false;
  size_t limit_ = 0;
  std::vector<uint64_t> arrivals_;
  uint64_t seen_ = 0;
  std::vector<uint8_t> candidate_;
};

}  // namespace qr
