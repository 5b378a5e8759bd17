// Rebuilding one index of a table as a background task.
//
// The rebuild empties the index and inserts the key of every record again,
// all inside one transaction: no step commits, so a refused key
// (`qrErrKeyViolation` (9729)), an error or a cancel (`qrErrUpdateAborted` (13062)) rolls the
// transaction back and leaves the old index whole.  What the cache cannot
// hold of the transaction's blocks goes to the buffer manager's temporary
// storage.
//
// TqrBaseServerRebuildIndexTaskInfo works on a cursor its caller keeps (the
// SQL engine runs it so, inside the caller's transaction when one is open:
// it then neither commits nor rolls back but marks a failed transaction
// corrupt).  TqrServerRebuildIndexTaskInfo owns its cursor and the second
// database under it and frees both when its work ends, so the table's
// exclusive use ends with the task.
// Invariants:
//   1. Without a transaction of the caller, the index after the task is
//      either the old one (result not 0) or exactly the keys of the records.
//   2. The cursor is used only from the task's thread while the task runs.
#pragma once

#include "server/cursor/server_cursor.h"
#include "server/maintenance/server_task.h"
#include <cstdint>

namespace qr {

class TqrBaseServerRebuildIndexTaskInfo : public TqrServerTaskInfo {
  QR_CLASS(TqrBaseServerRebuildIndexTaskInfo, TqrServerTaskInfo)
 public:
  // The total is the table's record count outside transactions.
  TqrBaseServerRebuildIndexTaskInfo(TqrServerTableCursor* cursor, int32_t indexNumber);

  // Runs the rebuild on the calling thread (what Execute does); the result.
  [[nodiscard]] int32_t Rebuild();
  int32_t GetResult() const { return result_; }
  uint32_t GetProcessed() const { return processed_; }

 protected:
  void Execute() override;
  // Called once the work ended, on the task's thread.
  virtual void WorkEnded() {}

  TqrServerDatabase* database_;
  TqrServerTableCursor* cursor_;

 private:
  int32_t RebuildSteps(bool& ownTransaction);
  int32_t indexNumber_;
  int32_t result_ = 0;
  uint32_t processed_ = 0;
  uint32_t committed_ = 0;
};

class TqrServerRebuildIndexTaskInfo : public TqrBaseServerRebuildIndexTaskInfo {
  QR_CLASS(TqrServerRebuildIndexTaskInfo, TqrBaseServerRebuildIndexTaskInfo)
 public:
  // Takes the cursor and its database (a second database of the session).
  TqrServerRebuildIndexTaskInfo(TqrServerTableCursor* cursor, int32_t indexNumber);

 protected:
  void WorkEnded() override;
  void DoDestroy() override;

 private:
  void FreeOwned();
};

// The number of the index named (without regard to case) or numbered in the
// table's dictionary: 0, or `qrErrNoSuchIndex` (9997) when there is none.
[[nodiscard]] int32_t qrResolveIndexNumber(TqrDataDictionary& dictionary, std::string_view indexName,
                                           int32_t& indexNumber);

}  // namespace qr
