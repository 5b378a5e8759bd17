// Recovering the readable records of a damaged table as a background task.
//
// The task reads the table's file block by block, straight from the disk,
// and hands every record its record engine finds in a data block to the
// "<name>_Recovered" table; a record that table refuses (a key violation, a
// failed check) goes to "<name>_Failed".  Each record is stored in a nested
// level of one transaction on the targets, so a refused record leaves
// nothing behind; what the damaged source cannot give is skipped, never
// trusted: the source is only read.
// Owns: the three cursors and the databases under them.
// Invariants:
//   1. Every record the scan finds ends in exactly one of the two tables,
//      or the task ends with the code that kept it from both.
//   2. The source table is never written.
#pragma once

#include "server/cursor/server_cursor.h"
#include "server/maintenance/server_task.h"
#include <cstdint>
#include <vector>

namespace qr {

class TqrServerRecoverTaskInfo;

class TqrServerRecoverContainer : public TqrObject {
  QR_CLASS(TqrServerRecoverContainer, TqrObject)
 public:
  // Takes the three cursors and their databases (the failed and the
  // recovered tables lie in one database).
  TqrServerRecoverContainer(TqrServerTableCursor* source, TqrServerTableCursor* failed,
                            TqrServerTableCursor* target);

  // The whole work (the task's Execute); the result.
  [[nodiscard]] int32_t Execute();
  // The blocks of the source's file.
  uint32_t Total() const { return total_; }
  TqrServerSession* Session() const { return sourceDatabase_->Session(); }
  void SetTask(TqrServerRecoverTaskInfo* task) { task_ = task; }
  uint32_t Read() const { return read_; }
  uint32_t Written() const { return written_; }
  // Records stored in each table (for tests and the status).
  uint32_t Recovered() const { return recovered_; }
  uint32_t Failed() const { return failed_; }

 protected:
  void BeforeDestruction() override;

 private:
  static int32_t OnRecord(void* self, intptr_t context, uint8_t* record, uint32_t slot, uint32_t block);
  [[nodiscard]] int32_t RecoverRecord(const uint8_t* record);
  // Copies the BLOBs the record in buffer_ names into the table of into
  // and puts their new numbers in; a BLOB that cannot be copied whole is set
  // null and damaged set.  0 or a code that must stop the recovery.
  [[nodiscard]] int32_t CopyBlobs(TqrServerTableCursor* into, bool& damaged);
  [[nodiscard]] int32_t Scan();
  void FreeAll();

  TqrServerRecoverTaskInfo* task_ = nullptr;
  TqrServerTableCursor* source_;
  TqrServerTableCursor* failedCursor_;
  TqrServerTableCursor* target_;
  TqrServerDatabase* sourceDatabase_;
  TqrServerDatabase* targetDatabase_;
  std::vector<uint8_t> buffer_;
  std::vector<int32_t> blobFields_;
  uint32_t total_ = 0, read_ = 0, written_ = 0, recovered_ = 0, failed_ = 0;
  int32_t code_ = 0;
};

class TqrServerRecoverTaskInfo : public TqrServerTaskInfo {
  QR_CLASS(TqrServerRecoverTaskInfo, TqrServerTaskInfo)
 public:
  explicit TqrServerRecoverTaskInfo(TqrServerRecoverContainer* container);
  TqrServerRecoverContainer& Container() const { return *container_; }

 protected:
  void Execute() override;
  void DoDestroy() override;

 private:
  qrOwned<TqrServerRecoverContainer> container_;
};

}  // namespace qr
