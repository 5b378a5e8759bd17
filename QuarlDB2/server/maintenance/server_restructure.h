// Copying a table through a table mapper into a new table as a background
// task: restructure and pack (within one database, ending with a swap of
// the names) and backup (into a database on another folder).
//
// The container owns the source and target cursors (through its node), its
// own copy of the mapper and the databases the preparation opened.  The copy
// runs in one implicit transaction on the target; the target's streams are
// copied first and any failure of theirs stops the task before a swap.
//
// The swap (same database, persistent folder) never loses data: the source
// is renamed to "<name>_Backup" (or that name followed by 1, 2, ... when
// taken), the target to the source's name, then the backup is deleted.  A
// crash between the two renames leaves no table under the source's name, the
// old data under the backup name and the new under the work name; renaming
// those two back repairs it.  QR_CRASH_AT points "restructure-source-renamed"
// and "restructure-target-renamed" stop the process after each rename; the
// sync point "table-copy-streams-commit" marks the streams written to the
// work table, before their commit (no padlock held); "restructure-swap" the
// point past which a cancel no longer stops the swap (the folder's table-list
// padlock held).
// Invariants:
//   1. On a result other than 0 the source table is unchanged and the work
//      table is deleted.
//   2. The cursors are used only from the task's thread while it runs.
//   3. A task's status never reads `qrErrUpdateAborted` (13062) for a table that was replaced.
#pragma once

#include "mapping/qrsdTableMapperDescriptor.h"
#include "server/cursor/server_cursor.h"
#include "server/maintenance/server_task.h"
#include <cstdint>
#include <functional>
#include <string>

namespace qr {

class TqrServerRestructureContainer;
class TqrServerRestructureTaskInfo;

// One table of the copy: its two cursors and its record mapping.
class TqrServerRestructureNode : public TqrObject {
  QR_CLASS(TqrServerRestructureNode, TqrObject)
 public:
  // Takes both cursors; mapping is borrowed from the container's mapper (null:
  // the table's records are not copied).
  TqrServerRestructureNode(TqrServerRestructureContainer* container, TqrServerTableCursor* source,
                           TqrServerTableCursor* target, TqrBaseRecordMapperDescriptor* mapping);
  // Copies the records; 0 or the first failure's code (the node's
  // transaction then rolled back).
  [[nodiscard]] int32_t Run();
  uint32_t SourceCount() const { return sourceCount_; }
  TqrServerTableCursor* Source() const { return source_.get(); }
  TqrServerTableCursor* Target() const { return target_.get(); }

 protected:
  void BeforeDestruction() override;

 private:
  [[nodiscard]] int32_t CopyRecords(bool& open);
  bool CanReadInBlocks() const;
  // copyOne answers true to stop; the code is the caller's.
  [[nodiscard]] int32_t CopyInBlocks(const std::function<bool(const uint8_t*)>& copyOne);
  TqrServerRestructureContainer* container_;
  qrOwnedServerObject<TqrServerTableCursor> source_;
  qrOwnedServerObject<TqrServerTableCursor> target_;
  TqrBaseRecordMapperDescriptor* mapping_;
  uint32_t sourceCount_ = 0;
  uint32_t count_ = 0;
  uint32_t committed_ = 0;
};

class TqrServerRestructureContainer : public TqrObject {
  QR_CLASS(TqrServerRestructureContainer, TqrObject)
 public:
  // Takes the two cursors and the databases under them (one database when
  // both lie in the same); copies the mapper.
  TqrServerRestructureContainer(TqrServerTableCursor* source, TqrBaseTableMapperDescriptor& mapper,
                                TqrServerTableCursor* target);

  // A node for each nested table the mapper maps, below the tables at
  // sourcePath and targetPath (the root tables' names at first); the
  // cursors' opening code when one fails.  Under the session lock.
  [[nodiscard]] int32_t AddNestedNodes(const TqrBaseTableMapperDescriptor& mapper, const std::string& sourcePath,
                                       const std::string& targetPath);
  [[nodiscard]] int32_t AddNestedNodes() { return AddNestedNodes(*mapper_, sourceName_, targetName_); }
  // The whole work (the task's Execute): streams, records, swap; the result.
  [[nodiscard]] int32_t Execute();
  uint32_t Total() const;
  TqrServerSession* Session() const { return sourceDatabase_->Session(); }
  TqrServerDatabase* TargetDatabase() const { return otherDatabase_ ? otherDatabase_.get() : sourceDatabase_.get(); }
  // Progress of the current node: false when a cancel was asked.
  bool Progress(uint32_t count, uint32_t committed);
  // The counts of the current node, without a report.
  void NoteCounts(uint32_t count, uint32_t committed) {
    read_ = readBefore_ + count;
    written_ = writtenBefore_ + committed;
  }
  void SetTask(TqrServerRestructureTaskInfo* task) { task_ = task; }
  // The source is a table kept in memory (of the folder, or `local`, one
  // of a database's own): the swap gives the entry the work table's
  // records.  The local entry stays busy until then.  The folder's
  // table-list padlock held.
  void SetMemorySwap(const std::string& sourceName, const std::string& targetName, TqrMemoryTableEntry* local);
  uint32_t Read() const { return read_; }
  uint32_t Written() const { return written_; }

 protected:
  void BeforeDestruction() override;

 private:
  [[nodiscard]] int32_t CopyStreams();
  [[nodiscard]] int32_t Swap(int32_t result);
  [[nodiscard]] int32_t SwapMemory(TqrServerFolder& folder);
  void ReleaseLocalSource();
  void FreeNodes();
  void FreeDatabases();

  TqrServerRestructureTaskInfo* task_ = nullptr;
  std::vector<qrOwned<TqrServerRestructureNode>> nodes_;
  qrOwnedServerObject<TqrServerDatabase> sourceDatabase_;
  // The target's database where it is another than the source's (a backup).
  qrOwnedServerObject<TqrServerDatabase> otherDatabase_;
  qrOwned<TqrBaseTableMapperDescriptor> mapper_;
  std::string password_;
  std::string sourceName_;
  std::string targetName_;
  bool memory_ = false;
  TqrServerFolder* folder_ = nullptr;
  TqrMemoryTableEntry* localSource_ = nullptr;  // busy while set
  uint32_t readBefore_ = 0, writtenBefore_ = 0, read_ = 0, written_ = 0;
};

class TqrServerRestructureTaskInfo : public TqrServerTaskInfo {
  QR_CLASS(TqrServerRestructureTaskInfo, TqrServerTaskInfo)
 public:
  // Takes the container.
  explicit TqrServerRestructureTaskInfo(TqrServerRestructureContainer* container);

 protected:
  void Execute() override;
  void DoDestroy() override;

 private:
  qrOwned<TqrServerRestructureContainer> container_;
};

}  // namespace qr
