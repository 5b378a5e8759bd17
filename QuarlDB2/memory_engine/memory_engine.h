// A small in-memory server engine for tests: it implements the engine
// contract over folders held in memory, so that the contract's base behaviour
// and the layers above it (transports, client datasets) can be tested without
// the storage.
//
// Owns: the engine owns its folders (path -> tables) and its aliases; every
// contract object follows the ownership rules of the contract.
// Frame of every operation (as the in-process engine does it): the thread's
// deadline from the object's time-out; the session lock for databases,
// transaction contexts, cursors, statements and the session's password
// operations (its refusals leave as exceptions); extender notices before and
// after where the contract names one; exceptions become result codes through
// HandleException.
// Every operation holds the engine's padlock, so sessions may be served on
// several threads (a transport's).
#pragma once

#include "contract/qrsdServerEngine.h"
#include "contract/qrsrTimeoutHandling.h"
#include "contract/sql_server_host.h"
#include "dictionary/qrsdBookmarkHandling.h"
#include "dictionary/qrsdDataDictionary.h"
#include "dictionary/qrsdDefaultValueEngine.h"
#include "dictionary/qrsdValidationEngine.h"
#include "dictionary/rule_cursor.h"
#include "memory_engine/memory_indices.h"
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace qr::memory_engine {

class TqrMemoryCursor;

QR_DECLARE_ENGINE_EXCEPTION(EqrMemoryEngineException, EqrServerException);

struct MemoryFolder {
  // Names keep the case they were made with, as on the server engine, and
  // are found without case.
  std::map<std::string, MemoryTable, TqrTextLess> Tables;
};

class TqrMemoryServerEngine : public TqrBaseServerEngine {
  QR_CLASS(TqrMemoryServerEngine, TqrBaseServerEngine)
 public:
  explicit TqrMemoryServerEngine(TComponent* owner = nullptr) : TqrBaseServerEngine(owner) {}

  TqrExceptionClass GetExceptionClass() override { return qrExceptionClassOf<EqrMemoryEngineException>(); }
  void GetServerGUID(TqrServerGUID& guid) override;
  int32_t SessionOpenVersioned(TqrAbstractSession*& session, std::string_view userName, std::string_view password,
                               std::string_view connectedFrom, uint32_t timeout, int32_t clientVersion) override;

  // With authentication required only the users added here may log in.
  bool RequireAuthentication = false;
  void AddUser(const std::string& name, const std::string& password) { users_[name] = password; }

  std::map<std::string, std::string>& Aliases() { return aliases_; }
  MemoryFolder& Folder(const std::string& path) { return folders_[path]; }
  // With existing folders required, a database opened by a path that names
  // no folder made before gets `qrErrNoSuchDirectory` (10018).
  bool RequireExistingFolders = false;
  bool HasFolder(const std::string& path) const { return folders_.count(path) != 0; }
  TqrPadlock& FolderPadlock(const std::string& path);
  uint32_t& LastAutoInc(const std::string& path) { return lastAutoInc_[path]; }
  // Live cursors, for the release hooks.
  std::set<TqrMemoryCursor*>& Cursors() { return cursors_; }
  // Calls the release hook of every cursor on the table but `except`.
  void ReleaseTable(const std::string& path, const std::string& tableName, TqrMemoryCursor* except);
  // Taken around every operation (inside the session lock), so the engine
  // can serve sessions of several threads.
  std::recursive_mutex& Padlock() { return padlock_; }

 private:
  std::recursive_mutex padlock_;
  std::map<std::string, std::string> users_;
  std::map<std::string, std::string> aliases_;  // keys upper-cased
  std::map<std::string, MemoryFolder> folders_;
  std::map<std::string, qrOwned<TqrPadlock>> padlocks_;
  std::map<std::string, uint32_t> lastAutoInc_;
  std::set<TqrMemoryCursor*> cursors_;
};

class TqrMemorySession : public TqrAbstractSession {
  QR_CLASS(TqrMemorySession, TqrAbstractSession)
 public:
  TqrMemorySession(TqrMemoryServerEngine* engine, uint32_t timeout, std::string userName, std::string password,
                   std::string connectedFrom, int32_t clientVersion);

  int32_t GetClientVersion() override { return clientVersion_; }
  int32_t AliasAdd(std::string_view alias, std::string_view path) override;
  int32_t AliasDelete(std::string_view alias) override;
  int32_t AliasModify(std::string_view alias, std::string_view newAlias, std::string_view newPath) override;
  int32_t AliasGetList(TqrAliasList& list) override;
  int32_t AliasGetPath(std::string_view alias, std::string& path) override;
  int32_t PasswordAdd(std::string_view password) override;
  int32_t PasswordRemove(std::string_view password) override;
  int32_t PasswordRemoveAll() override;
  int32_t CloseInactiveFolders() override;
  int32_t CloseInactiveTables() override;
  int32_t DatabaseOpen(TqrAbstractDatabase*& database, std::string_view aliasType, std::string_view aliasOrPath,
                       TqrAbstractTransContext* transContext, TqrOpenMode openMode, TqrShareMode shareMode,
                       uint32_t timeout) override;
  int32_t TransContextCreate(TqrAbstractTransContext*& transContext, uint32_t timeout) override;
  int32_t GetRegisteredEngines(TqrClassListType kind, TqrStrings& list) override;

  TqrMemoryServerEngine* Engine() { return static_cast<TqrMemoryServerEngine*>(GetServerEngine()); }
  const std::set<std::string>& Passwords() const { return passwords_; }
  void CleanupAfterFailure() override;

 private:
  int32_t clientVersion_;
  std::set<std::string> passwords_;
};

class TqrMemoryTransContext : public TqrAbstractTransContext {
  QR_CLASS(TqrMemoryTransContext, TqrAbstractTransContext)
 public:
  using TqrAbstractTransContext::TqrAbstractTransContext;

  int32_t TransactionStart(bool failSafe, bool snapshot) override;
  int32_t TransactionStartWith(bool failSafe, bool snapshot, std::span<TqrAbstractCursor* const> cursors) override;
  int32_t TransactionCommit() override;
  int32_t TransactionRollback() override;
  int32_t TransactionCorrupted() override;
  int32_t TransactionGetLevel(int32_t& level) override;
  void EndTransactions() override { level_ = 0; }
  // The flags of the innermost open transaction.
  bool Snapshot() const { return !snapshot_.empty() && snapshot_.back(); }
  bool Implicit() const { return !implicit_.empty() && implicit_.back(); }
  int32_t Start(bool snapshot, bool implicit);

 private:
  int32_t level_ = 0;
  std::vector<bool> snapshot_;
  std::vector<bool> implicit_;
};

class TqrMemoryDatabase : public TqrAbstractDatabase, public SqlHostDatabase {
  QR_CLASS(TqrMemoryDatabase, TqrAbstractDatabase)
 public:
  TqrMemoryDatabase(TqrMemorySession* session, TqrAbstractTransContext* transContext, uint32_t timeout,
                    std::string path, TqrOpenMode openMode = omReadWrite);

  int32_t TableBuild(bool overwrite, std::string_view tableName, std::string_view password,
                     TqrDataDictionary* dictionary, TqrTableScope tableScope, bool allowReservedName) override;
  int32_t TablePack(std::string_view tableName, std::string_view password, TqrAbstractTaskInfo*& task) override;
  int32_t TableBackup(std::string_view tableName, std::string_view password, TqrAbstractDatabase* target,
                      TqrAbstractTaskInfo*& task) override;
  int32_t TableRebuildIndex(std::string_view tableName, std::string_view password, std::string_view indexName,
                            int32_t indexNumber, TqrAbstractTaskInfo*& task) override;
  int32_t TableRestructure(std::string_view tableName, std::string_view password, TqrDataDictionary* newDictionary,
                           TqrBaseTableMapperDescriptor* mapper, TqrAbstractTaskInfo*& task) override;
  int32_t TableAddIndex(std::string_view tableName, std::string_view password, TqrIndexDescriptor* index,
                        bool makeDefault) override;
  int32_t TableDropIndex(std::string_view tableName, std::string_view password, std::string_view indexName,
                         int32_t indexNumber) override;
  int32_t TableRename(std::string_view tableName, std::string_view newName, std::string_view password) override;
  int32_t TableRecover(std::string_view tableName, std::string_view password, TqrAbstractTaskInfo*& task) override;
  int32_t TableDelete(std::string_view tableName, std::string_view password) override;
  int32_t TableEmpty(std::string_view tableName, std::string_view password) override;
  int32_t TableChangePassword(std::string_view tableName, std::string_view oldPassword,
                              std::string_view newPassword) override;
  int32_t TableExists(std::string_view tableName, std::string_view password, bool& exists,
                      bool allowReservedName) override;
  int32_t TableGetDictionary(std::string_view tableName, std::string_view password,
                             TqrDataDictionary* dictionary) override;
  int32_t TableGetList(TqrStrings& list) override;
  int32_t TableAutoIncGet(std::string_view tableName, std::string_view password, int64_t& value) override;
  int32_t GetChangedTables(TqrStrings& list) override;
  int32_t CursorOpen(TqrAbstractCursor*& cursor, std::string_view tableName, std::string_view password,
                     TqrOpenMode openMode, TqrShareMode shareMode, uint32_t timeout, bool allowReservedName) override;
  int32_t StatementAlloc(TqrAbstractStatement*& statement, uint32_t timeout) override;
  int32_t StatementExecDirect(uint32_t timeout, uint8_t statementKind, const TqrWideString& sql,
                              TStream* prepareReply, TqrSqlParamList& params, TStream* paramReply,
                              TqrAbstractCursor** cursor, TqrOpenMode openMode, TStream* execReply,
                              TStream* paramReturn, uint8_t& stage) override;
  int32_t GetFreeSpace(int64_t& kilobytes) override;
  int32_t GetPath(std::string& path) override;

  // Makes a table of raw records of the given length, without a dictionary.
  int32_t CreateRawTable(std::string_view tableName, int32_t recordLength);

  MemoryFolder& Folder();
  MemoryTable* FindTable(std::string_view tableName);
  // 0 when the password (or one the session added) opens the table, else
  // `qrErrInvalidPassword` (10015).
  int32_t CheckPassword(const MemoryTable& table, std::string_view password);
  TqrMemorySession* Session() const { return static_cast<TqrMemorySession*>(GetSession()); }
  const std::string& Path() const { return path_; }

  // SqlHostDatabase
  int32_t HostCreateTemporary(TqrDataDictionary& dictionary, uint32_t timeout, TqrAbstractCursor*& cursor) override;
  TqrPadlock& HostFolderPadlock() override;
  uint32_t HostGetLastAutoInc() override;
  void HostSetLastAutoInc(uint32_t value) override;
  bool HostInSnapshotTransaction() override;
  int32_t HostTransactionStart(bool failSafe, bool snapshot, bool implicit,
                               std::span<TqrAbstractCursor* const> cursors) override;
  bool HostImplicitTransaction() override;
  int32_t HostWalkDictionaries(const TqrSqlDictionaryVisitor& visitor) override;
  uint32_t HostGetSqlDefaultLocale() override;
  int32_t HostGetClientVersion() override;
  std::string HostAliasName() override { return AliasName; }
  // No files: the extension a server engine gives its table files by default.
  std::string HostTableExtension() override { return "qr1"; }
  // Set when the database was opened by an alias.
  std::string AliasName;

 protected:
  void DoDestroy() override;

 private:
  TqrMemoryTransContext* Context() const;
  std::string path_;
  // A database opened read-only changes no table of its folder
  // (`qrErrDatabaseReadOnly` (10501)).
  TqrOpenMode openMode_;
};

class TqrMemoryStatement : public TqrAbstractStatement {
  QR_CLASS(TqrMemoryStatement, TqrAbstractStatement)
 public:
  using TqrAbstractStatement::TqrAbstractStatement;

  int32_t Prepare(uint8_t statementKind, const TqrWideString& text, TStream* reply) override;
  int32_t Exec(TqrAbstractCursor** cursor, TqrOpenMode openMode, TStream* reply) override;
  int32_t SetParams(TqrSqlParamList& params, TStream* reply) override;
  int32_t GetParams(TqrSqlParamList& params, TStream* stream) override;

  const TqrWideString& Text() const { return text_; }

 private:
  TqrWideString text_;
  bool prepared_ = false;
  TqrSqlParamList params_;
};

// A cursor over a table's records in the order of one of its indices (or
// of reference numbers), within a key range; record filters (tables with a
// dictionary only) hide records from the moves.  Its place is an entry of
// the order (which may since have gone) and where it stands to it.
class TqrMemoryCursor : public TqrAbstractCursor, public SqlHostCursor, public IqrRuleCursor {
  QR_CLASS(TqrMemoryCursor, TqrAbstractCursor)
 public:
  TqrMemoryCursor(TqrMemoryDatabase* database, uint32_t timeout, std::string tableName);

  // The dictionary the cursor was opened with: it stays while the cursor
  // does, even when the table is deleted or replaced under it.
  TqrDataDictionary* GetDictionary() override { return dictionary_ ? dictionary_.get() : Table().Dictionary.get(); }
  TqrBaseTableDescriptor* GetTableDescriptor() override { return GetDictionary(); }
  void GetTableName(std::string& name) override { name = tableName_; }
  int32_t SetToBegin() override;
  int32_t SetToCursor(TqrAbstractCursor* other) override;
  int32_t SetToEnd() override;
  int32_t SetToFilter(TqrBaseFilterDescriptor* recordFilter, TqrBaseFilterDescriptor* keyFilter,
                      bool forward) override;
  int32_t GetBookmark(const uint8_t* record, uint8_t* bookmark) override;
  int32_t CompareBookmarks(const uint8_t* bookmark1, const uint8_t* bookmark2, int32_t size,
                           int8_t& comparison) override;
  int32_t SetToBookmark(const uint8_t* bookmark, int32_t size) override;
  int32_t GetBookmarkKey(const uint8_t* bookmark, int32_t fieldNumber, Variant& value) override;
  bool RecNoSupported() override { return true; }
  int32_t RecNoGet(int64_t& recordNumber, bool fromEnd) override;
  int32_t RecNoSet(int64_t recordNumber, bool fromEnd) override;
  int32_t RecordGet(TqrLockType lockType, uint8_t* record) override;
  int32_t RecordGetNext(TqrLockType lockType, uint8_t* record) override;
  int32_t RecordGetPrior(TqrLockType lockType, uint8_t* record) override;
  int32_t RecordInsert(TqrLockType lockType, uint8_t* record) override;
  int32_t RecordModify(uint8_t* record, bool releaseLock) override;
  int32_t RecordDelete(uint8_t* record) override;
  int32_t RecordIsLocked(TqrLockType lockType, TqrLockPresent& present) override;
  int32_t RecordLockRelease(bool all) override;
  int32_t AutoIncGet(int64_t& value) override;
  int32_t AutoIncSet(int64_t value) override;
  int32_t FilterAddCustom(TqrBaseFilterDescriptor* descriptor, TqrFilterHandle& filter) override;
  int32_t FilterSetTimeout(uint32_t ms) override;
  int32_t FilterActivate(TqrFilterHandle filter) override;
  int32_t FilterDeactivate(TqrFilterHandle filter) override;
  int32_t FilterRemove(TqrFilterHandle filter) override;
  int32_t SwitchToIndex(std::string_view indexName, int32_t indexNumber, bool keepPosition) override;
  int32_t GetIndexID(int32_t& indexNumber) override;
  int32_t SetToKey(TqrSearchKeyAction action, int32_t fieldCount, int32_t partialLength, bool dataIsKey,
                   const uint8_t* keyOrRecord) override;
  int32_t RecordGetForKey(int32_t fieldCount, int32_t partialLength, bool dataIsKey, const uint8_t* keyOrRecord,
                          uint8_t* record, bool matchFirst, bool firstCall) override;
  int32_t RangeReset() override;
  int32_t RangeSet(int32_t startFieldCount, int32_t startPartialLength, bool startDataIsKey,
                   const uint8_t* startKeyOrRecord, bool startInclusive, int32_t endFieldCount,
                   int32_t endPartialLength, bool endDataIsKey, const uint8_t* endKeyOrRecord,
                   bool endInclusive) override;
  int32_t CompareKeys(int32_t fieldCount, int32_t partialLength, bool firstDataIsKey, const uint8_t* first,
                      bool secondDataIsKey, const uint8_t* second, int8_t& comparison) override;
  int32_t KeyFilterAddCustom(TqrBaseFilterDescriptor* descriptor, TqrFilterHandle& filter) override;
  int32_t KeyFilterActivate(TqrFilterHandle filter) override;
  int32_t KeyFilterDeactivate(TqrFilterHandle filter) override;
  int32_t KeyFilterRemove(TqrFilterHandle filter) override;
  int32_t RecordGetBatch(int32_t byteLimit, TqrRecordGetBatchExOptions options, TStream* stream, int32_t recordLimit,
                         bool forward) override;
  int32_t RecordInsertBatch(TStream* batch) override;
  int32_t CopyRecords(TqrAbstractCursor* destination, uint8_t blobCopyMode, int32_t maxTransactionSize) override;
  int32_t CopyRecordsEx(TqrAbstractCursor* destination, uint8_t blobCopyMode, int32_t maxTransactionSize,
                        bool checkValidations) override;
  int32_t DeleteRecords() override;
  int32_t BlobCreate(int32_t fieldNumber, uint64_t& blobNumber) override;
  int32_t BlobCreateFile(int32_t fieldNumber, std::string_view fileName, uint64_t& blobNumber) override;
  int32_t BlobDelete(int32_t fieldNumber, uint64_t blobNumber) override;
  int32_t BlobFree(int32_t fieldNumber, uint64_t blobNumber) override;
  int32_t BlobRead(int32_t fieldNumber, uint64_t blobNumber, int64_t offset, int32_t length, TStream* stream,
                   bool readOriginal) override;
  int32_t BlobWrite(int32_t fieldNumber, uint64_t blobNumber, int64_t offset, int32_t length,
                    const void* data) override;
  int32_t BlobTruncate(int32_t fieldNumber, uint64_t blobNumber, int64_t length) override;
  int32_t BlobGetLength(int32_t fieldNumber, uint64_t blobNumber, int64_t& length, bool readOriginal) override;
  int32_t BlobGetLengthEx(int32_t fieldNumber, uint64_t blobNumber, int64_t& length) override;
  int32_t TableStreamGetList(TqrStrings& list) override;
  int32_t TableStreamWrite(std::string_view streamName, TStream* stream) override;
  int32_t TableStreamRead(std::string_view streamName, TStream* stream) override;
  int32_t TableStreamDelete(std::string_view streamName) override;
  int32_t TableIsLocked(TqrLockType lockType, TqrLockPresent& present) override;
  int32_t TableLockAcquire(TqrLockType lockType) override;
  int32_t TableLockRelease(TqrLockType lockType, bool all) override;
  int32_t Duplicate(TqrOpenMode openMode, TqrAbstractCursor*& cursor) override;
  int32_t ChangePassword(std::string_view password) override;
  int32_t GetRecordCount(int64_t& count) override;
  int32_t GetRecordCountAsync(TqrAbstractTaskInfo*& task) override;
  int32_t GetRecordCountEx(uint8_t kind, int64_t& count, bool estimate) override;
  int32_t GetRecordCountExAsync(uint8_t kind, TqrAbstractTaskInfo*& task) override;

  // SqlHostCursor
  int32_t HostGetRefNr(uint64_t& refNr) override;
  int32_t HostGotoRefNr(uint64_t refNr) override;
  int32_t HostGetRecordByID(TqrLockType lockType, uint64_t refNr, uint8_t* record) override;
  int32_t HostIterateRecords(bool backward, uint8_t* record, const TqrSqlRecordVisitor& visitor) override;
  int32_t HostBlobGetLink(int32_t fieldNumber, uint64_t blobNumber, bool& isLink, std::string& tableName,
                          uint64_t& targetNumber) override;
  int32_t HostBlobCreateLink(int32_t fieldNumber, std::string_view tableName, uint64_t targetNumber,
                             uint64_t& blobNumber) override;
  void HostSetReleaseHook(TqrSqlReleaseHook hook, void* data) override;
  int32_t HostAddIndex(const TqrIndexDescriptor& descriptor, bool primary) override;
  int32_t HostDropIndex(int32_t indexNumber) override;
  int32_t HostSortRecords(TqrBaseKeyDescriptor& key) override;
  int32_t HostRebuildIndexTask(int32_t indexNumber, TqrAbstractTaskInfo*& task) override;
  TqrExtendableServerObject* HostSharedTable() override;

  // IqrRuleCursor: the session's user and the machine's clock, for the
  // table's default values.
  std::string GetRuleUserName() override;
  TDateTime GetRuleNow() override { return qrSystemNow(); }

  MemoryTable& Table();
  TqrMemoryDatabase* Database() const { return static_cast<TqrMemoryDatabase*>(GetDatabase()); }
  const std::string& TableKey() const { return tableName_; }
  // Makes the cursor the owner of a temporary table.
  void OwnTemporary(std::shared_ptr<MemoryTable> table);
  // Stores a record under the given number as it is: no counter, no rules,
  // no index entries (a restructure builds its work table's indices once
  // every record is in).  Its BLOBs must be ones this cursor made
  // (`qrErrInvalidParameter` (9986) else).
  int32_t StoreAsIs(uint64_t refNr, const uint8_t* record);
  void CallReleaseHook() {
    if (hook_) hook_(hookData_, this);
  }

 protected:
  void DoAfterConstruction() override;
  void DoDestroy() override;

 private:
  enum class Where : uint8_t { Bof, Before, On, After, Eof };
  using Iter = MemoryIndex::Entries::iterator;
  MemoryIndex& Order() { return Table().Order(index_); }
  // The entries of the range: [first, last).
  Iter RangeBegin();
  Iter RangeEnd();
  bool Accepts(const MemoryIndexEntry& e);
  // Moves to the next (step +1) or previous (-1) entry the range and the
  // filters accept; Eof or Bof past the ends.
  void Step(int step);
  // Copies the current record out; `qrErrBeginningOfTable` (8705) before the first,
  // `qrErrEndOfTable` (8706) after the last, `qrErrNoCurrentRecord` (8709) on a crack,
  // `qrErrRecordDeleted` (8708) when the record has gone.
  int32_t ReadCurrent(uint8_t* record);
  // Places the cursor on the record with that number in the current order.
  bool PlaceOn(uint64_t refNr);
  void OpenDefaultIndex();
  // Sizes the key storage of the place entries for the current index.
  void ReserveKeys();
  bool AutoIncOption();
  // The table's record rules of the server, run when the cursor's validate
  // option is True (an SQL CHECK among them); raises the rule's error.
  void Validate(const uint8_t* oldRecord, const uint8_t* record);
  // The table's default values of the server filled into a new record, when
  // the cursor's set-default option is True.
  void ApplyInsertDefaults(uint8_t* record);
  // The bookmark size of the current index, as the dataset computes it.
  int32_t BookmarkSize();
  // Writes the bookmark of the current place (on a record) into size bytes.
  int32_t WriteBookmark(uint8_t* bookmark, int32_t size);
  TqrBookmarkHandler& Bookmarks();
  // A record's BLOB fields come from outside: each non-null one holds a BLOB
  // this cursor made for that field and no record holds yet, or (old given)
  // the number the stored record holds there; else `qrErrInvalidParameter` (9986).
  int32_t CheckRecordBlobs(const uint8_t* old, const uint8_t* record);
  // The stored record holds its BLOBs now: they are no longer this cursor's.
  void RecordBlobsStored(const uint8_t* record);
  // Whether another session holds a table lock (a write lock when
  // writeOnly) on the cursor's table.
  bool LockedByOtherSession(bool writeOnly);
  void ReleaseTableLocks(int kind);  // 0 read, 1 write, 2 all

  TqrBaseFilterEngine* filter_ = nullptr;
  TqrBaseFilterEngine* searchFilter_ = nullptr;  // SetToFilter's, during its search only

  std::string tableName_;
  std::shared_ptr<MemoryTable> temporary_;  // a table this cursor owns
  std::weak_ptr<MemoryTable> sharedTemporary_;  // a duplicate's view of it
  std::shared_ptr<TqrDataDictionary> dictionary_;
  int32_t index_ = -1;
  Where where_ = Where::Bof;
  MemoryIndexEntry anchor_;
  MemoryIndexEntry placing_;  // scratch of PlaceOn
  bool hasLow_ = false, hasHigh_ = false;
  MemoryKeyBound low_, high_;
  TqrSqlReleaseHook hook_ = nullptr;
  void* hookData_ = nullptr;
  // BLOBs this cursor made that no stored record holds yet, with their field.
  std::map<uint64_t, int32_t> madeBlobs_;
  qrOwned<TqrBookmarkHandler> bookmarks_;  // of the current index
  // Built for one dictionary of the table, which it keeps alive: the rules
  // point into its fields.
  std::shared_ptr<TqrDataDictionary> validationsFor_;
  qrOwned<TqrValidationsHandler> validations_;
  std::shared_ptr<TqrDataDictionary> defaultsFor_;
  qrOwned<TqrDefaultValueHandler> defaults_;
};

// A task that finished when it was made, with the result of its work (0, or
// the code that stopped it, as a server task reports it); Cancel records the
// cancellation.
class TqrMemoryTaskInfo : public TqrAbstractTaskInfo {
  QR_CLASS(TqrMemoryTaskInfo, TqrAbstractTaskInfo)
 public:
  TqrMemoryTaskInfo(TqrAbstractSession* session, uint32_t total, int32_t result = 0);

  int32_t GetStatus(bool& completed, TqrTaskStatus& status) override;
  int32_t Cancel() override;
  int32_t CancelCount() const { return cancels_; }

 private:
  uint32_t total_;
  int32_t result_ = 0;
  int32_t cancels_ = 0;
};

}  // namespace qr::memory_engine
