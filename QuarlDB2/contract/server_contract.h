// The engine contract: sessions, transaction contexts, databases, statements
// and tasks (the cursor is in cursor_contract.h).  The in-process engine and
// the remote engine implement every abstract operation; client datasets, the
// command handler and the SQL engine call them without knowing which one they
// hold.
//
// Conventions of every operation: the result is an error code, 0 for success;
// out arguments are cleared first and valid only when the result is 0; an
// object returned through an out argument belongs to the caller, who frees it
// with SafeFree.
//
// Ownership and links (each list changes only under its padlock; padlocks are
// re-entrant, so an owner that frees children under a list's padlock lets each
// child unlink itself):
//   engine -> sessions (freed when the engine stops);
//   session -> databases, transaction contexts, tasks (freed by the failure
//     clean-up or the session's destruction at the latest);
//   database -> cursors, statements, its own transaction context;
//   transaction context -> the databases using it (not owned: when the
//     context goes, each gets a context of its own).
// The session lock, created by the session, is shared by all its objects.
#pragma once

#include "contract/child_list.h"
#include "contract/server_object.h"
#include "dictionary/index_positions.h"
#include "foundation/qrllWideString.h"
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qr {

class TStream;
class TqrDataDictionary;
class TqrIndexDescriptor;
class TqrBaseTableMapperDescriptor;
class TqrAbstractDatabase;
class TqrAbstractTransContext;
class TqrAbstractCursor;
class TqrAbstractStatement;
class TqrAbstractTaskInfo;

// The engine's version number: the client version of a session opened
// without one, and what the abstract session reports.
constexpr int32_t qrServerEngineVersion = 20705;

enum TqrOpenMode : uint8_t { omReadOnly, omWriteOnly, omReadWrite };
enum TqrShareMode : uint8_t { smExclusive, smShared, smShareRead };
enum TqrLockType : uint8_t { qrltNoLock, qrltReadLock, qrltWriteLock };
enum TqrLockPresent : uint8_t { lpNotAtAll, lpYesByUs, lpYesByAnother };
enum TqrRecordGetBatchExOption : uint8_t { gboBlobs, gboBookmarks, gboBackwards };
// A set of TqrRecordGetBatchExOption: bit n stands for option n.
using TqrRecordGetBatchExOptions = uint8_t;
constexpr TqrRecordGetBatchExOptions qrBatchOption(TqrRecordGetBatchExOption o) { return uint8_t(1u << o); }
// Where a table lives within a folder: a table file, an in-memory table of
// the folder, an in-memory table of one database, an unnamed in-memory table.
enum TqrTableScope : uint8_t { tsPersistent = 0, tsTempGlobal = 1, tsTempDatabase = 2, tsTempUnnamed = 3 };
enum TqrClassListType : uint8_t {
  setAutoIncEngines,
  setBlobEngines,
  setIndicesEngines,
  setEncryptionEngines,
  setDefaultDescriptors,
  setValidationDescriptors,
  setRecordDescriptors,
  setRIActionDescriptors
};

// One statement parameter: values travel to the statement for the types 0,
// 1 and 3 and back from it for 2, 3 and 4.
struct TqrSqlParamDesc {
  std::string Name;
  uint8_t ParamType = 0;  // 0 unknown, 1 input, 2 output, 3 input/output, 4 result
  uint8_t DataType = 0;
  std::vector<uint8_t> Value;
};
using TqrSqlParamList = std::vector<TqrSqlParamDesc>;

// One entry of a session's alias list.
struct TqrAliasDescriptor {
  std::string Name;
  std::string Path;
};
using TqrAliasList = std::vector<TqrAliasDescriptor>;

// A task's 26-byte status record, little-endian, sent over the wire as is.
struct TqrTaskStatus {
  uint8_t Bytes[26] = {};
};

// ---------------------------------------------------------------------------

class TqrAbstractSession : public TqrAbstractTimeoutObject, public IntrusiveListNode<> {
  QR_CLASS(TqrAbstractSession, TqrAbstractTimeoutObject)
 public:
  TqrAbstractSession(TqrBaseServerEngine* engine, uint32_t timeout, std::string userName, std::string password,
                     std::string connectedFrom);
  ~TqrAbstractSession() override;

  TqrBaseServerEngine* GetServerEngine() override { return engine_; }
  // Fails the lock with clean-up and waits for it, then closes the extenders.
  void Shutdown() override;

  virtual int32_t GetClientVersion() { return qrServerEngineVersion; }
  virtual int32_t GetServerVersion() { return qrServerEngineVersion; }
  // Takes the session out of the engine's list (under the engine's padlock).
  virtual void UnlinkFromEngine();
  // The session lock's SetFailed.
  virtual void Failed(bool withCleanup, bool wait);
  // Shuts down and frees every task, database and transaction context of the
  // session; the lock runs it once after a failure.
  virtual void CleanupAfterFailure();
  [[nodiscard]] static int32_t SessionFromHandle(uint32_t handle, TqrAbstractSession*& session) noexcept;

  [[nodiscard]] virtual int32_t AliasAdd(std::string_view alias, std::string_view path) = 0;
  [[nodiscard]] virtual int32_t AliasDelete(std::string_view alias) = 0;
  [[nodiscard]] virtual int32_t AliasModify(std::string_view alias, std::string_view newAlias, std::string_view newPath) = 0;
  [[nodiscard]] virtual int32_t AliasGetList(TqrAliasList& list) = 0;
  [[nodiscard]] virtual int32_t AliasGetPath(std::string_view alias, std::string& path) = 0;
  [[nodiscard]] virtual int32_t PasswordAdd(std::string_view password) = 0;
  [[nodiscard]] virtual int32_t PasswordRemove(std::string_view password) = 0;
  [[nodiscard]] virtual int32_t PasswordRemoveAll() = 0;
  [[nodiscard]] virtual int32_t CloseInactiveFolders() = 0;
  [[nodiscard]] virtual int32_t CloseInactiveTables() = 0;
  // aliasType is "Name" or "Path"; transContext may be null (the database
  // then makes a context of its own).
  [[nodiscard]] virtual int32_t DatabaseOpen(TqrAbstractDatabase*& database, std::string_view aliasType,
                               std::string_view aliasOrPath, TqrAbstractTransContext* transContext,
                               TqrOpenMode openMode, TqrShareMode shareMode, uint32_t timeout) = 0;
  [[nodiscard]] virtual int32_t TransContextCreate(TqrAbstractTransContext*& transContext, uint32_t timeout) = 0;
  [[nodiscard]] virtual int32_t GetRegisteredEngines(TqrClassListType kind, TqrStrings& list) = 0;
  // Adds the session's description lines with their detail markers.
  virtual void GetInfo(TqrStrings& list);

  TqrSimpleLock* GetLock() const { return lock_; }
  double GetConnectedSince() const { return connectedSince_; }
  const std::string& GetUserName() const { return userName_; }
  const std::string& GetPassword() const { return password_; }
  const std::string& GetConnectedFrom() const { return connectedFrom_; }
  bool GetAuthenticated() const { return authenticated_; }
  void SetAuthenticated(bool value) { authenticated_ = value; }
  bool GetFailureCleanedUp() const { return failureCleanedUp_; }
  // A session of a server whose clients reach only the folders of their
  // aliases (served_reach.h): set once by whoever opens the session for a
  // client, before the client's first request.
  bool GetPathsRestricted() const { return pathsRestricted_; }
  void SetPathsRestricted(bool value) { pathsRestricted_ = value; }
  TqrAbstractDatabase* GetFirstDatabase() const;
  TqrAbstractTransContext* GetFirstTransContext() const;
  TqrAbstractTaskInfo* GetFirstTask() const;
  TqrAbstractSession* GetNextSession() const { return TqrChildList<TqrAbstractSession>::Next(this); }
  // The children link themselves in and out.
  TqrChildList<TqrAbstractDatabase>& Databases() { return databases_; }
  TqrChildList<TqrAbstractTransContext>& TransContexts() { return transContexts_; }
  TqrChildList<TqrAbstractTaskInfo>& Tasks() { return tasks_; }

 protected:
  void BeginDestroy() override;
  void DoDestroy() override;
  void LinkToParent() override;
  void UnlinkFromParent() override { UnlinkFromEngine(); }

 private:
  bool failureCleanedUp_ = false;
  TqrBaseServerEngine* engine_;
  TqrChildList<TqrAbstractDatabase> databases_{TqrLockLevel::SessionDatabases};
  TqrChildList<TqrAbstractTransContext> transContexts_{TqrLockLevel::SessionTransContexts};
  TqrChildList<TqrAbstractTaskInfo> tasks_{TqrLockLevel::SessionTasks};
  double connectedSince_;
  std::string userName_;
  std::string password_;
  bool authenticated_ = false;
  bool pathsRestricted_ = false;
  std::string connectedFrom_;
  bool deferredRelease_ = false;
  TqrSimpleLock* lock_;
};

// The six transaction operations.
class TqrBaseTransContext : public TqrAbstractTimeoutObject {
  QR_CLASS(TqrBaseTransContext, TqrAbstractTimeoutObject)
 public:
  using TqrAbstractTimeoutObject::TqrAbstractTimeoutObject;

  // A start inside a running transaction opens a nested level; with snapshot
  // the transaction sees every table as it was when it first read it.
  [[nodiscard]] virtual int32_t TransactionStart(bool failSafe, bool snapshot) = 0;
  // Starts a transaction that takes the given cursors' tables at once.
  [[nodiscard]] virtual int32_t TransactionStartWith(bool failSafe, bool snapshot, std::span<TqrAbstractCursor* const> cursors) = 0;
  [[nodiscard]] virtual int32_t TransactionCommit() = 0;
  [[nodiscard]] virtual int32_t TransactionRollback() = 0;
  [[nodiscard]] virtual int32_t TransactionCorrupted() = 0;
  [[nodiscard]] virtual int32_t TransactionGetLevel(int32_t& level) = 0;
};

class TqrAbstractTransContext : public TqrBaseTransContext, public IntrusiveListNode<> {
  QR_CLASS(TqrAbstractTransContext, TqrBaseTransContext)
 public:
  TqrAbstractTransContext(TqrAbstractSession* session, uint32_t timeout);
  ~TqrAbstractTransContext() override;

  void Shutdown() override;
  // Ends what is open (the implementations roll back); empty here.
  virtual void EndTransactions() {}
  // Marks the context closed, then ends its transactions.
  virtual void Close();

  bool GetClosed() const { return closed_; }
  TqrAbstractSession* GetSession() const { return session_; }
  TqrAbstractDatabase* GetFirstDatabase() const;
  // The databases using the context link themselves in and out.
  TqrChildList<TqrAbstractDatabase, TqrInTransContext>& Databases() { return databases_; }

 protected:
  void DoDestroy() override;
  void LinkToParent() override;
  void UnlinkFromParent() override;

 private:
  TqrAbstractSession* session_;
  bool closed_ = false;
  TqrChildList<TqrAbstractDatabase, TqrInTransContext> databases_{TqrLockLevel::TransContextDatabases};
};

class TqrAbstractDatabase : public TqrBaseTransContext,
                            public IntrusiveListNode<>,
                            public IntrusiveListNode<TqrInTransContext> {
  QR_CLASS(TqrAbstractDatabase, TqrBaseTransContext)
 public:
  // Without a context the database asks the session for one (with the same
  // time-out) and owns it.
  TqrAbstractDatabase(TqrAbstractSession* session, TqrAbstractTransContext* transContext, uint32_t timeout);
  ~TqrAbstractDatabase() override;

  // Options inherited by a database come from its context, then the session.
  TqrExtendableServerObject* GetParent() override;
  void Shutdown() override;
  // Stores the time-out and passes it to the own transaction context.
  void SetTimeout(uint32_t ms) override;

  // Forwarded to the transaction context in use.
  [[nodiscard]] int32_t TransactionStart(bool failSafe, bool snapshot) override;
  [[nodiscard]] int32_t TransactionStartWith(bool failSafe, bool snapshot, std::span<TqrAbstractCursor* const> cursors) override;
  [[nodiscard]] int32_t TransactionCommit() override;
  [[nodiscard]] int32_t TransactionRollback() override;
  [[nodiscard]] int32_t TransactionCorrupted() override;
  [[nodiscard]] int32_t TransactionGetLevel(int32_t& level) override;

  [[nodiscard]] virtual int32_t TableBuild(bool overwrite, std::string_view tableName, std::string_view password,
                             TqrDataDictionary* dictionary, TqrTableScope tableScope, bool allowReservedName) = 0;
  [[nodiscard]] virtual int32_t TablePack(std::string_view tableName, std::string_view password, TqrAbstractTaskInfo*& task) = 0;
  // The target database must belong to the same session (else `qrErrDifferentSessions` (10760)).
  [[nodiscard]] virtual int32_t TableBackup(std::string_view tableName, std::string_view password, TqrAbstractDatabase* target,
                              TqrAbstractTaskInfo*& task) = 0;
  [[nodiscard]] virtual int32_t TableRebuildIndex(std::string_view tableName, std::string_view password,
                                    std::string_view indexName, int32_t indexNumber, TqrAbstractTaskInfo*& task) = 0;
  [[nodiscard]] virtual int32_t TableRestructure(std::string_view tableName, std::string_view password,
                                   TqrDataDictionary* newDictionary, TqrBaseTableMapperDescriptor* mapper,
                                   TqrAbstractTaskInfo*& task) = 0;
  [[nodiscard]] virtual int32_t TableAddIndex(std::string_view tableName, std::string_view password, TqrIndexDescriptor* index,
                                bool makeDefault) = 0;
  [[nodiscard]] virtual int32_t TableDropIndex(std::string_view tableName, std::string_view password, std::string_view indexName,
                                 int32_t indexNumber) = 0;
  [[nodiscard]] virtual int32_t TableRename(std::string_view tableName, std::string_view newName, std::string_view password) = 0;
  [[nodiscard]] virtual int32_t TableRecover(std::string_view tableName, std::string_view password, TqrAbstractTaskInfo*& task) = 0;
  [[nodiscard]] virtual int32_t TableDelete(std::string_view tableName, std::string_view password) = 0;
  [[nodiscard]] virtual int32_t TableEmpty(std::string_view tableName, std::string_view password) = 0;
  [[nodiscard]] virtual int32_t TableChangePassword(std::string_view tableName, std::string_view oldPassword,
                                      std::string_view newPassword) = 0;
  [[nodiscard]] virtual int32_t TableExists(std::string_view tableName, std::string_view password, bool& exists,
                              bool allowReservedName) = 0;
  [[nodiscard]] virtual int32_t TableGetDictionary(std::string_view tableName, std::string_view password,
                                     TqrDataDictionary* dictionary) = 0;
  [[nodiscard]] virtual int32_t TableGetList(TqrStrings& list) = 0;
  [[nodiscard]] virtual int32_t TableAutoIncGet(std::string_view tableName, std::string_view password, int64_t& value) = 0;
  [[nodiscard]] virtual int32_t GetChangedTables(TqrStrings& list) = 0;
  [[nodiscard]] virtual int32_t CursorOpen(TqrAbstractCursor*& cursor, std::string_view tableName, std::string_view password,
                             TqrOpenMode openMode, TqrShareMode shareMode, uint32_t timeout,
                             bool allowReservedName) = 0;
  [[nodiscard]] virtual int32_t StatementAlloc(TqrAbstractStatement*& statement, uint32_t timeout) = 0;
  // StatementAlloc, Prepare, SetParams, Exec and (with a return stream)
  // GetParams in one call; `stage` tells which steps ran (1 to 5).
  [[nodiscard]] virtual int32_t StatementExecDirect(uint32_t timeout, uint8_t statementKind, const TqrWideString& sql,
                                      TStream* prepareReply, TqrSqlParamList& params, TStream* paramReply,
                                      TqrAbstractCursor** cursor, TqrOpenMode openMode, TStream* execReply,
                                      TStream* paramReturn, uint8_t& stage) = 0;
  // Kilobytes free to the caller on the folder's volume.
  [[nodiscard]] virtual int32_t GetFreeSpace(int64_t& kilobytes) = 0;
  [[nodiscard]] virtual int32_t GetPath(std::string& path) = 0;

  TqrAbstractSession* GetSession() const { return session_; }
  TqrAbstractTransContext* GetTransContext() const { return transContext_; }
  TqrAbstractTransContext* GetOwnTransContext() const { return ownTransContext_; }
  TqrAbstractCursor* GetFirstCursor() const;
  TqrAbstractStatement* GetFirstStatement() const;
  // The children link themselves in and out.
  TqrChildList<TqrAbstractCursor>& Cursors() { return cursors_; }
  TqrChildList<TqrAbstractStatement>& Statements() { return statements_; }

  // For the transaction context in use when it goes away: UnlinkFromContext
  // leaves it (under its padlock), TakeOwnTransContext then makes a context
  // of the database's own through the session and links into it.
  void UnlinkFromContext();
  void TakeOwnTransContext();

 protected:
  void DoDestroy() override;
  // Also links into the given transaction context, or makes one of its own.
  void LinkToParent() override;
  void UnlinkFromParent() override;

 private:
  void LinkIntoContext(TqrAbstractTransContext* context);

  TqrAbstractSession* session_;
  TqrAbstractTransContext* transContext_;
  TqrAbstractTransContext* ownTransContext_ = nullptr;
  TqrChildList<TqrAbstractCursor> cursors_{TqrLockLevel::DatabaseCursors};
  TqrChildList<TqrAbstractStatement> statements_{TqrLockLevel::DatabaseStatements};
};

class TqrAbstractStatement : public TqrAbstractTimeoutObject, public IntrusiveListNode<> {
  QR_CLASS(TqrAbstractStatement, TqrAbstractTimeoutObject)
 public:
  TqrAbstractStatement(TqrAbstractDatabase* database, uint32_t timeout);
  ~TqrAbstractStatement() override;

  // kind 0: the text is an SQL statement; 1: it names a stored procedure.
  [[nodiscard]] virtual int32_t Prepare(uint8_t statementKind, const TqrWideString& text, TStream* reply) = 0;
  [[nodiscard]] virtual int32_t Exec(TqrAbstractCursor** cursor, TqrOpenMode openMode, TStream* reply) = 0;
  [[nodiscard]] virtual int32_t SetParams(TqrSqlParamList& params, TStream* reply) = 0;
  [[nodiscard]] virtual int32_t GetParams(TqrSqlParamList& params, TStream* stream) = 0;

  TqrAbstractDatabase* GetDatabase() const { return database_; }

 protected:
  void LinkToParent() override;
  void UnlinkFromParent() override;

 private:
  TqrAbstractDatabase* database_;
};

class TqrAbstractTaskInfo : public TqrExtendableServerObject, public IntrusiveListNode<> {
  QR_CLASS(TqrAbstractTaskInfo, TqrExtendableServerObject)
 public:
  explicit TqrAbstractTaskInfo(TqrAbstractSession* session);
  ~TqrAbstractTaskInfo() override;

  // Cancels, then closes the extenders.
  void Shutdown() override;
  [[nodiscard]] virtual int32_t GetStatus(bool& completed, TqrTaskStatus& status) = 0;
  [[nodiscard]] virtual int32_t Cancel() = 0;

  TqrAbstractSession* GetSession() const { return session_; }

 protected:
  void LinkToParent() override;
  void UnlinkFromParent() override;

 private:
  TqrAbstractSession* session_;
};

// Fails a session from outside (a transport whose connection was lost): calls
// its Failed (no wait) unless it is null or being destroyed.
void qrMarkSessionFailed(TqrAbstractSession* session, bool withCleanup);

}  // namespace qr
