// Root tables open for cursors: one object per table file of a folder that
// has cursors (or table links) on it, holding the table's engines, its lock
// container, its transaction-link lists and its cursor list.
//
// A folder keeps its open root tables by name under its table-list padlock;
// a table leaves the folder (and closes its file) once it has no cursor, no
// table link and no use, or when a table operation (delete, empty, rename,
// overwrite) closes it, which a table with cursors refuses (`qrErrTableOpen` (10031)).
//
// Owns: the harness (the file, dictionary and engines), the lock container,
// the padlocks.  Borrowed: the folder and the cursors in its list.
// Invariants:
//   1. Every call into the table's engines runs under EnginePadlock: the
//      engines keep work buffers, so two threads never use them at once.
//      Nobody waits for a lock (record, table or link) while holding it.
//   2. The cursor list changes only under CursorPadlock.
//   3. The table is freed only under the folder's table-list padlock, with
//      no cursor, no link and a use count of 0.
#pragma once

#include "server/server_transaction.h"
#include "storage/tables/qrsrTableLockContainer.h"
#include "storage/tables/table_fulltext.h"
#include "storage/tables/table_harness.h"
#include "storage/tables/table_indices.h"
#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qr {

class TqrServerFolder;
struct TqrMemoryTableEntry;
class TqrServerTableCursor;

class TqrServerRootTable : public TqrTableLinkLists {
 public:
  // Opens the main file `file` of the folder with the passwords (the first
  // that fits opens an encrypted table).
  TqrServerRootTable(TqrServerFolder* folder, std::string name, const std::string& file,
                     const std::vector<std::string>& passwords);
  // Makes a temporary table (unnamed, or holding the records of a table
  // kept in memory): the file is created from the dictionary (taken over)
  // and removed again when the table closes.
  TqrServerRootTable(TqrServerFolder* folder, std::string name, const std::string& file,
                     qrOwned<TqrServerDataDict> dictionary, TqrTableScope scope = tsTempUnnamed);
  ~TqrServerRootTable() override;

  // The lock container forgets the transaction that owned the table's changes.
  void ReleaseTransactionLocks(TqrBaseTransaction* transaction) override;
  // A rollback that takes back a password change gives the open table its
  // former pass phrase again.
  void NotifyRollback(TqrBaseTransaction* transaction) override;
  // Re-keys the main file's header in the transaction (EnginePadlock held):
  // `qrErrNotSupported` (12289) raised for a file without encryption.  The
  // open table takes the new pass phrase at once; a rollback of the level
  // that holds the change gives the old one back.
  void ChangePassword(TqrBaseTransaction* transaction, const std::string& password);
  // 0 when one of the passwords opens the open table, else `qrErrInvalidPassword` (10015).
  [[nodiscard]] int32_t CheckPasswords(const std::vector<std::string>& passwords) const;

  TqrServerFolder* Folder() const { return folder_; }
  const std::string& Name() const { return name_; }
  const std::string& Password() const { return password_; }
  TqrTableHarness& Harness() const { return *harness_; }
  TqrServerDataDict& Dictionary() const { return harness_->Dictionary(); }
  // Null when the table has no indices (also once its last index was dropped).
  TqrBaseIndicesEngine* Indices() const {
    return indices_ && indices_->Indices().GetIndexCount() > 0 ? &indices_->Indices() : nullptr;
  }
  // The indices extension, also without indices; null when the table never had any.
  TqrIndicesExtension* IndicesExtension() const { return indices_; }
  void SetIndicesExtension(TqrIndicesExtension* extension) { indices_ = extension; }
  bool IsTemporary() const { return temporary_; }
  TqrTableLockContainer& Locks() const { return *locks_; }
  // The record and table locks of the root table or of one of its nested
  // tables: each table has its own, so equal reference numbers of two tables
  // never meet.
  TqrTableLockContainer& Locks(const TqrTableHarness& data) const;
  TqrPadlock& EnginePadlock() const { return *enginePadlock_; }
  TqrPadlock& CursorPadlock() const { return *cursorPadlock_; }
  // The key of the table in a transaction's list: folder path and name.
  std::string LinkKey() const;
  // No cursor, no link, no use, and no block image kept for a snapshot
  // transaction (the file's counter points into this table).
  bool Idle();
  // Committed images of the table's file still kept for snapshot
  // transactions.
  int32_t LiveSnapshotBlocks() const { return snapshotBlocks_.load(std::memory_order_acquire); }
  // The number of the transaction that last changed the table, as the
  // transaction (null: the committed state) sees the main file's header.
  // Waits while a commit closes the table's gate.
  uint64_t GetLastChangedNumber(TqrBaseTransaction* transaction);
  // The name the table's changes are reported under: its file's name, or
  // for the records of a table kept in memory that table's name; empty for
  // an unnamed temporary table.
  std::string ReportedName() const;

  std::vector<TqrServerTableCursor*> Cursors;  // CursorPadlock
  int32_t UseCount = 0;                        // the folder's table-list padlock

 private:
  TqrServerFolder* folder_;
  std::string name_;
  std::string password_;
  qrOwned<TqrTableHarness> harness_;
  TqrIndicesExtension* indices_ = nullptr;  // owned by the harness
  bool temporary_ = false;
  bool scratch_ = false;  // an unnamed work table: its file is never synced
  std::string file_;  // the temporary table's file, removed on close
  qrOwned<TqrTableLockContainer> locks_;
  std::vector<std::pair<const TqrTableHarness*, qrOwned<TqrTableLockContainer>>> nestedLocks_;
  // A lock container for every nested table of the harness, and theirs.
  void MakeNestedLocks(const TqrTableHarness& harness);
  qrOwned<TqrPadlock> enginePadlock_;
  qrOwned<TqrPadlock> cursorPadlock_;
  std::atomic<int32_t> snapshotBlocks_{0};
  bool counted_ = false;  // in the engine's "Tables" statistic
  // A password change a running transaction holds: the transaction, its
  // level count when the change was made, and what the table had before.
  struct KeyChange {
    TqrBaseTransaction* Transaction = nullptr;
    size_t Depth = 0;
    std::string Password;
    std::string Phrase;
  };
  KeyChange keyChange_;  // EnginePadlock
  // Gives the file's encryption engine the pass phrase back (EnginePadlock held).
  void RestorePhrase(const std::string& phrase);

  // Adds the table to its engine's "Tables" statistic (the destructor takes it out).
  void CountIn();
};

// Follows a path of nested-table names below the root's harness ("Lines",
// "Lines:Notes", with "." for the same table and ".." for the parent); 0
// with the path of the table reached written plainly (empty: the root
// itself), else `qrErrNoSuchTable` (10024) with a pending text naming the
// step that leads nowhere, or `qrErrNotSupported` (12289) for a nested table
// its file keeps no records for.
[[nodiscard]] int32_t qrResolveNestedPath(TqrTableHarness& root, const std::string& rootName, const std::string& path,
                                          std::string& resolved);

// The folder's open root table of the name, opened when it is not open yet
// (raising the table's error when it cannot be).  Call under the folder's
// table-list padlock; the table's use count is raised: give it back with
// qrReleaseRootTable.
TqrServerRootTable* qrAcquireRootTable(TqrServerFolder& folder, const std::string& name, const std::string& file,
                                       const std::vector<std::string>& passwords);
// Lowers the use count; frees the table when it became idle and closes
// when idle (qrCloseIdleRootTables).  Takes the folder's table-list padlock.
void qrReleaseRootTable(TqrServerFolder& folder, TqrServerRootTable* table);
// The open root table of the name or null (table-list padlock held).
TqrServerRootTable* qrFindRootTable(TqrServerFolder& folder, const std::string& name);
// Closes an open root table of the name for a table operation: `qrErrTableOpen` (10031) while it
// has cursors or links, else 0 (table-list padlock held).
[[nodiscard]] int32_t qrCloseRootTableForOperation(TqrServerFolder& folder, const std::string& name);
// Calls the close-request handler of every cursor of the table (outside
// the table's cursor padlock); handlers may close their cursors.
void qrRequestCursorsClose(TqrServerRootTable& table);
// Frees the idle open tables that close when idle (table-list padlock
// held): temporary tables always, persistent ones only when the engine has
// seoCloseInactiveTables, or when all is set (CloseInactiveTables, a failed
// folder about to recover).  A persistent table otherwise stays open with
// its file, so that the cache keeps its blocks for the next statement.
void qrCloseIdleRootTables(TqrServerFolder& folder, bool all = false);
// Removes the files of temporary tables another run left in the folder (a
// crash); the folder's lock makes sure no other process uses them.
void qrRemoveStaleTemporaryTables(TqrServerFolder& folder);
// A new hidden temporary table of the folder made from the dictionary,
// listed among its open tables with a use count of 1 (raises the table's
// error).  Table-list padlock held.
TqrServerRootTable* qrMakeTemporaryTable(TqrServerFolder& folder, qrOwned<TqrServerDataDict> dictionary,
                                         TqrTableScope scope = tsTempUnnamed);

// Tables kept in memory (entries of the folder or of a database), all with
// the folder's table-list padlock held.
// The table holding the entry's records, made on first use, with its use
// count raised for the caller (give it back with qrReleaseRootTable);
// `qrErrNotSupported` (12289) with its reason where the folder has no disk to keep them.
[[nodiscard]] int32_t qrAcquireMemoryTable(TqrServerFolder& folder, TqrMemoryTableEntry& entry,
                                           TqrServerRootTable*& table);
// Closes the entry's records for a table operation (delete, empty,
// overwrite): `qrErrTableOpen` (10031) while cursors use them; the entry's dictionary takes
// the table's (indices added or dropped through cursors) first.
[[nodiscard]] int32_t qrDropMemoryTable(TqrServerFolder& folder, TqrMemoryTableEntry& entry);
// Lets go of the entry's records when the entry goes with its owner; the
// table closes with its last cursor.
void qrLetGoMemoryTable(TqrServerFolder& folder, TqrMemoryTableEntry& entry);
// The entry's dictionary as it stands (the open table's when there is one).
TqrServerDataDict& qrMemoryTableDictionary(TqrServerFolder& folder, TqrMemoryTableEntry& entry);
// A rename of the entry: the open table's dictionary takes the new name.
void qrRenameMemoryTable(TqrServerFolder& folder, TqrMemoryTableEntry& entry, const std::string& name);

}  // namespace qr
