// Records appended to a table that starts empty and that no other cursor
// reads, as a copy of a whole table does: each record stored without a key
// insert per index, every index built bottom-up at the end from the sorted
// keys (keys arriving in order are not sorted again).
//
// Owns: the bulk builder and its index transaction, and the append run on
// the target's records (the file header and the block being filled held
// from the first record to Finish).  Borrows the target
// cursor, which outlives it, and its storage transaction (the caller's
// level, open from Start to Finish).
//
// Invariants:
//   1. Start answers false, and nothing changes, unless the target's table
//      holds no record, its indices are its only extension, it has at least
//      one index, and nothing hears of each record (no references, no
//      extender, no forced implicit level) or reads the table meanwhile (the
//      target is its table's only cursor).
//   2. Each record gets what the record-by-record insert gives a copied
//      record: its pending BLOBs claimed, its revision set, and the table's
//      rules (required fields, validations, CHECK conditions) checked,
//      always: a load never stores what a cursor insert would refuse.
//   3. A key a unique index meets twice answers `qrErrKeyViolation` (9729) at
//      Finish, with the level marked corrupt: the caller rolls it back.
#pragma once

#include "storage/tables/qrsrIndexEngineBase.h"
#include "storage/tables/record_append_session.h"
#include <cstdint>
#include <memory>

namespace qr {

class TqrServerTableCursor;
class TqrBaseTransaction;
class TqrTableExtension;

class TqrServerBulkAppend {
 public:
  explicit TqrServerBulkAppend(TqrServerTableCursor& target) : target_(target) {}
  ~TqrServerBulkAppend();
  TqrServerBulkAppend(const TqrServerBulkAppend&) = delete;
  TqrServerBulkAppend& operator=(const TqrServerBulkAppend&) = delete;

  // Whether the records may go in this way; true makes the builder.
  [[nodiscard]] bool Start();
  // How many records are about to come (a hint): the key arrays are sized
  // once instead of growing as the records arrive.
  void ExpectRecords(int64_t count);
  // Stores one record; 0 or a code (the table's rules and BLOB claims raise).
  [[nodiscard]] int32_t Append(uint8_t* record);
  // Ends the record run, then builds every index from the keys of the
  // records appended.
  [[nodiscard]] int32_t Finish();

 private:
  TqrServerTableCursor& target_;
  TqrBaseTransaction* transaction_ = nullptr;
  const TqrTableExtension* indices_ = nullptr;
  std::unique_ptr<TqrBlockIndexTransaction> indexTransaction_;
  qrOwned<TqrBaseBulkBuilder> keys_;
  std::unique_ptr<TqrRecordAppendSession> records_;
};

}  // namespace qr
