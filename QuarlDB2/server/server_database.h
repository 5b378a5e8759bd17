// Databases and transaction contexts of the in-process engine.
//
// A database is a session's view of one folder: it builds, deletes, empties,
// renames, checks and lists tables, reads their dictionaries, reports free
// space and the folder's path.  Tables private to the database ("##" names,
// scope database) live in its own list.  A transaction context owns at most
// one transaction with its nested levels; every database using the context
// works in it.
//
// Frame of every public operation: names checked first, the deadline from
// the object's time-out, the session lock, extender notices before and after,
// exceptions turned into codes.
// Invariants:
//   1. A read-only database (or folder) changes no table: `qrErrDatabaseReadOnly` (10501).
//   2. A failed build leaves no file; a delete whose password does not fit
//      deletes nothing (`qrErrInvalidPassword` (10015)).
//   3. A rename moves every file of the table or none.
#pragma once

#include "contract/object_call.h"
#include "contract/server_contract.h"
#include "contract/sql_server_host.h"
#include "server/cursor/server_blob_links.h"
#include "server/server_folder.h"
#include "server/server_session.h"
#include "server/server_transaction.h"
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qr {

class TqrServerTaskInfo;
class TqrServerTableCursor;

class TqrServerTransContext : public TqrAbstractTransContext {
  QR_CLASS(TqrServerTransContext, TqrAbstractTransContext)
 public:
  TqrServerTransContext(TqrServerSession* session, uint32_t timeout);

  [[nodiscard]] int32_t TransactionStart(bool failSafe, bool snapshot) override;
  [[nodiscard]] int32_t TransactionStartWith(bool failSafe, bool snapshot,
                                             std::span<TqrAbstractCursor* const> cursors) override;
  [[nodiscard]] int32_t TransactionCommit() override;
  [[nodiscard]] int32_t TransactionRollback() override;
  [[nodiscard]] int32_t TransactionCorrupted() override;
  [[nodiscard]] int32_t TransactionGetLevel(int32_t& level) override;
  void EndTransactions() override;
  void Close() override;

  // The forms cursors use for implicit transactions: no deadline, no lock.
  [[nodiscard]] int32_t InternalStartTransaction(const SessionLockHeld& inSession, bool failSafe, bool snapshot);
  [[nodiscard]] int32_t CommitTransaction();
  [[nodiscard]] int32_t RollbackTransaction();
  [[nodiscard]] int32_t MarkTransactionCorrupted();
  bool InTransaction() const { return transaction_ != nullptr; }
  // The nesting level of the running transaction (1 the outermost);
  // `qrErrNoTransaction` (10257) without one.
  [[nodiscard]] int32_t TransactionLevel(int32_t& level) const;
  // A task's work runs in this context (a backup's source): the context
  // stops such tasks before it goes.
  void LendToTask() { lentToTasks_ = true; }
  // The cursor hears from now on when levels of this context's transaction
  // end (committed or rolled back), until it unfollows.
  void FollowLevels(TqrServerTableCursor* cursor);
  void UnfollowLevels(TqrServerTableCursor* cursor);
  // The running transaction, or null.
  TqrServerTransaction* Transaction() const { return transaction_.get(); }
  // The transaction number of the running transaction; 0 without one.
  uint64_t TransactionNumber() const { return transaction_ ? transaction_->TransactionNumber : 0; }

 protected:
  // Tasks whose work borrowed this context stop before it shuts down.
  void BeginDestroy() override;
  void DoDestroy() override;

 private:
  // `qrErrNoTransaction` (10257) without a transaction, `qrErrIllegalReentry` (8455) while its level is in use.
  int32_t CheckEnd();
  // Tells the following cursors about the levels that ended since the
  // transaction had `before` levels.
  void LevelsEnded(size_t before, bool committed);
  qrOwned<TqrPadlock> padlock_;
  qrOwned<TqrServerTransaction> transaction_;
  std::atomic<bool> lentToTasks_{false};
  std::mutex followersMutex_;
  std::vector<TqrServerTableCursor*> followers_;
};

class TqrServerDatabase : public TqrAbstractDatabase, public SqlHostDatabase {
  QR_CLASS(TqrServerDatabase, TqrAbstractDatabase)
 public:
  TqrServerDatabase(TqrServerSession* session, TqrAbstractTransContext* transContext, uint32_t timeout,
                    TqrServerFolder* folder, TqrOpenMode openMode, TqrShareMode shareMode, std::string aliasName);

  [[nodiscard]] int32_t OptionGetInherited(std::string_view name, std::string& value) override;
  [[nodiscard]] int32_t TableBuild(bool overwrite, std::string_view tableName, std::string_view password,
                                   TqrDataDictionary* dictionary, TqrTableScope tableScope,
                                   bool allowReservedName) override;
  [[nodiscard]] int32_t TablePack(std::string_view tableName, std::string_view password,
                                  TqrAbstractTaskInfo*& task) override;
  [[nodiscard]] int32_t TableBackup(std::string_view tableName, std::string_view password,
                                    TqrAbstractDatabase* target, TqrAbstractTaskInfo*& task) override;
  [[nodiscard]] int32_t TableRebuildIndex(std::string_view tableName, std::string_view password,
                                          std::string_view indexName, int32_t indexNumber,
                                          TqrAbstractTaskInfo*& task) override;
  [[nodiscard]] int32_t TableRestructure(std::string_view tableName, std::string_view password,
                                         TqrDataDictionary* newDictionary, TqrBaseTableMapperDescriptor* mapper,
                                         TqrAbstractTaskInfo*& task) override;
  [[nodiscard]] int32_t TableAddIndex(std::string_view tableName, std::string_view password,
                                      TqrIndexDescriptor* index, bool makeDefault) override;
  [[nodiscard]] int32_t TableDropIndex(std::string_view tableName, std::string_view password,
                                       std::string_view indexName, int32_t indexNumber) override;
  [[nodiscard]] int32_t TableRename(std::string_view tableName, std::string_view newName,
                                    std::string_view password) override;
  [[nodiscard]] int32_t TableRecover(std::string_view tableName, std::string_view password,
                                     TqrAbstractTaskInfo*& task) override;
  [[nodiscard]] int32_t TableDelete(std::string_view tableName, std::string_view password) override;
  [[nodiscard]] int32_t TableEmpty(std::string_view tableName, std::string_view password) override;
  [[nodiscard]] int32_t TableChangePassword(std::string_view tableName, std::string_view oldPassword,
                                            std::string_view newPassword) override;
  [[nodiscard]] int32_t TableExists(std::string_view tableName, std::string_view password, bool& exists,
                                    bool allowReservedName) override;
  [[nodiscard]] int32_t TableGetDictionary(std::string_view tableName, std::string_view password,
                                           TqrDataDictionary* dictionary) override;
  [[nodiscard]] int32_t TableGetList(TqrStrings& list) override;
  [[nodiscard]] int32_t TableAutoIncGet(std::string_view tableName, std::string_view password,
                                        int64_t& value) override;
  [[nodiscard]] int32_t GetChangedTables(TqrStrings& list) override;
  [[nodiscard]] int32_t CursorOpen(TqrAbstractCursor*& cursor, std::string_view tableName,
                                   std::string_view password, TqrOpenMode openMode, TqrShareMode shareMode,
                                   uint32_t timeout, bool allowReservedName) override;
  [[nodiscard]] int32_t StatementAlloc(TqrAbstractStatement*& statement, uint32_t timeout) override;
  [[nodiscard]] int32_t StatementExecDirect(uint32_t timeout, uint8_t statementKind, const TqrWideString& sql,
                                            TStream* prepareReply, TqrSqlParamList& params, TStream* paramReply,
                                            TqrAbstractCursor** cursor, TqrOpenMode openMode, TStream* execReply,
                                            TStream* paramReturn, uint8_t& stage) override;
  // The steps of StatementExecDirect inside its lock.
  [[nodiscard]] int32_t ExecDirectSteps(uint32_t timeout, uint8_t statementKind, const TqrWideString& sql,
                                        TStream* prepareReply, TqrSqlParamList& params, TStream* paramReply,
                                        TqrAbstractCursor** cursor, TqrOpenMode openMode, TStream* execReply,
                                        TStream* outParams, uint8_t& stage);
  [[nodiscard]] int32_t GetFreeSpace(int64_t& kilobytes) override;
  [[nodiscard]] int32_t GetPath(std::string& path) override;

  TqrServerFolder* Folder() const { return folder_; }
  // Reads link BLOBs of this database's cursors (made on first use; under
  // the session lock).
  TqrBlobLinkHandler& BlobLinks();
  TqrServerSession* Session() const { return static_cast<TqrServerSession*>(GetSession()); }
  TqrOpenMode GetOpenMode() const { return openMode_; }
  TqrShareMode GetShareMode() const { return shareMode_; }
  const std::string& GetAliasName() const { return aliasName_; }
  // Joins the folder's database list (the session does it under that list's
  // padlock, after its share check); the database leaves it when freed.
  void AttachToFolder();
  // The main file of a table name ("" when there is none); the folder
  // extension replaces one the name carries.
  std::string MainFileOf(const std::string& name);
  // A database of this session on folder for a maintenance task: the share
  // check skipped, the own modes and time-out, context null for one of its own.
  [[nodiscard]] int32_t OpenSecondDatabase(TqrServerFolder* folder, TqrAbstractTransContext* context,
                                           TqrServerDatabase*& database);
  // Records a task started by this database, and the context its work
  // borrows (null when none), as the task's users.
  void LendToTask(TqrServerTaskInfo& task, TqrAbstractTransContext* borrowedContext);
  // Table steps of the maintenance tasks, without the session lock (the
  // folder's table-list padlock is taken inside): 0 or the code.
  [[nodiscard]] int32_t InternalDeleteTable(const SessionLockHeld& inSession, const std::string& name,
                                            const std::string& password);
  [[nodiscard]] int32_t InternalRenameTable(const SessionLockHeld& inSession, const std::string& oldName,
                                            const std::string& newName, const std::string& password);
  // The prefix when no table of that name exists, else the prefix followed
  // by 1, 2, ... the first free.  Call under the folder's table-list padlock.
  std::string UniqueTableName(const std::string& prefix);
  // Whether the table lives in files (not in memory).
  bool IsPersistentTable(const std::string& name);
  // Whether the table is one of this database's own in-memory tables (for
  // a maintenance task's database, of the database that started it).
  bool HoldsLocalTable(const std::string& name) const {
    const auto& tables = localsOwner_ ? localsOwner_->localTables_ : localTables_;
    return tables.count(name) != 0;
  }
  // The database's own table of the name (scope database) or null; under
  // the session lock.
  TqrMemoryTableEntry* LocalTable(const std::string& name) {
    auto& tables = localsOwner_ ? localsOwner_->localTables_ : localTables_;
    auto it = tables.find(name);
    return it == tables.end() ? nullptr : &it->second;
  }

  // SqlHostDatabase (server_sql_host.cpp).  A temporary table goes with the
  // last of its cursors (the one that made it and its duplicates).
  [[nodiscard]] int32_t HostCreateTemporary(TqrDataDictionary& dictionary, uint32_t timeout,
                                            TqrAbstractCursor*& cursor) override;
  TqrPadlock& HostFolderPadlock() override;
  uint32_t HostGetLastAutoInc() override;
  void HostSetLastAutoInc(uint32_t value) override;
  bool HostInSnapshotTransaction() override;
  [[nodiscard]] int32_t HostTransactionStart(bool failSafe, bool snapshot, bool implicit,
                                             std::span<TqrAbstractCursor* const> cursors) override;
  bool HostImplicitTransaction() override;
  [[nodiscard]] int32_t HostWalkDictionaries(const TqrSqlDictionaryVisitor& visitor) override;
  uint32_t HostGetSqlDefaultLocale() override;
  int32_t HostGetClientVersion() override;
  std::string HostAliasName() override { return aliasName_; }
  std::string HostTableExtension() override;
  TqrAbstractCursor* HostContractCursor(TqrServerBaseCursor* cursor) override;
  uint64_t HostFreeScratchMemory() override;

 protected:
  // The tasks this database started stop before it (and the transaction
  // context it may have lent them) shuts down.
  void BeginDestroy() override;
  void DoDestroy() override;

 private:
  // The folder-level steps (under the folder's table-list padlock).
  int32_t FolderTableExists(const std::string& name);
  // TableAddIndex and TableDropIndex: checks, notices, the exclusive cursor.
  int32_t TableIndexChange(const std::string& name, std::string_view password, uint8_t action, TqrNotifyArgs args,
                           const std::function<int32_t(TqrServerTableCursor&)>& change);
  int32_t FolderBuild(bool overwrite, const std::string& name, TqrTableScope scope, TqrDataDictionary& dictionary,
                      const std::string& password);
  int32_t FolderDelete(const std::string& name, const std::vector<std::string>& passwords);
  int32_t FolderRename(const std::string& oldName, const std::string& newName,
                       const std::vector<std::string>& passwords);
  int32_t FolderGetDictionary(const std::string& name, const std::vector<std::string>& passwords,
                              TqrDataDictionary* dictionary, std::string* password);
  void FolderTableList(TqrStrings& list);
  // The preparation of pack and restructure: the second database, the
  // exclusive source cursor, the work table "prefix[N]" and its cursor, the
  // task; everything made is undone on failure.
  int32_t PrepareCopy(const std::string& name, std::string_view password, uint8_t action, const char* prefix,
                      TqrDataDictionary* newDictionary, TqrBaseTableMapperDescriptor* mapper,
                      TqrServerTaskInfo*& made);
  std::string FileNameOf(const std::string& name, const std::string& extension) const;
  bool IsReadOnly() const { return openMode_ == omReadOnly || folder_->IsReadOnly(); }

  TqrServerFolder* folder_;
  TqrOpenMode openMode_;
  TqrShareMode shareMode_;
  std::string aliasName_;
  uint64_t changedMark_ = 0;
  std::map<std::string, TqrMemoryTableEntry, TqrNoCaseLess> localTables_;
  // A maintenance database on the same folder reaches the tables of the
  // database that opened it (which outlives it: it stops its tasks first).
  TqrServerDatabase* localsOwner_ = nullptr;
  bool attached_ = false;
  // This database started a task: it stops its tasks before it goes.
  // Databases that never did (the tasks' own, freed on their threads) leave
  // the session's task list alone.
  std::atomic<bool> startedTasks_{false};
  // The transaction a statement started implicitly (its number; 0 none).
  uint64_t implicitTransaction_ = 0;
  std::unique_ptr<TqrBlobLinkHandler> blobLinks_;  // made on first use
};

}  // namespace qr
