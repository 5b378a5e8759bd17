// A run of records appended to one table by one writer inside one
// transaction (a copy into an empty table, a maintenance task filling its
// work table): the record engine keeps in hand what every insert of the run
// would fetch again (for the static engine the file header, opened for
// writing, and the data block being filled).
//
// Owns: the engine's hold for the run.  Borrows the engine and the
// transaction, which outlive the session.
//
// Invariants:
//   1. The table after a run is the table the same records inserted one by
//      one make: the same RefNrs, blocks, header fields and free chains.
//   2. At every moment between two appends the header and the blocks hold
//      what the inserts so far would have left: a count, a rollback, or a
//      commit the cache forces mid-run sees a consistent table.
//   3. The hold is dropped and taken again whenever the transaction's levels
//      moved (a level started, committed or rolled back) or the engine gave
//      blocks back; after End (or an append that raised) nothing is held.
//   4. Calls run under the table's engine padlock, like any record change.
//   5. The owner ends the run before it rolls back the transaction, or a
//      level the run appended in: a rollback frees the versions of blocks
//      new in that level, pinned or not, and the run's pin would outlive
//      them.  A level rolled back under the run that it did not append in
//      (a failed BLOB write's own level) is fine.
#pragma once

#include "storage/tables/qrsrRecordEngineBase.h"
#include <cstdint>
#include <memory>

namespace qr {

class TqrRecordAppendSession {
 public:
  TqrRecordAppendSession(TqrBaseRecordEngine& engine, TqrBaseTransaction* transaction)
      : engine_(engine), transaction_(transaction), hold_(engine.NewAppendHold()) {}
  ~TqrRecordAppendSession() { End(); }
  TqrRecordAppendSession(const TqrRecordAppendSession&) = delete;
  TqrRecordAppendSession& operator=(const TqrRecordAppendSession&) = delete;

  // Stores a copy of the record, as InsertRecord would; answers its RefNr.
  int64_t Append(const uint8_t* record);
  // Gives back what the run holds; later appends are plain inserts.
  void End() { hold_.reset(); }

  TqrBaseRecordEngine& Engine() const { return engine_; }
  TqrBaseTransaction* Transaction() const { return transaction_; }

 private:
  TqrBaseRecordEngine& engine_;
  TqrBaseTransaction* transaction_;
  std::unique_ptr<TqrRecordAppendHold> hold_;
};

}  // namespace qr
