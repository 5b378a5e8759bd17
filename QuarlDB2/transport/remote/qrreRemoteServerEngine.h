// The client's server engine: every contract operation of a session, its
// databases and transaction contexts becomes one request through a
// transport (any medium: its Login, Request, Post and CloseSession),
// answered by the server's command handler.
//
// Owns: the engine owns its sessions (through the contract's lists); a
// session owns its reply queue and alias cache; a database owns the
// transaction context the server made for it.
// Invariants:
//   - a request runs inside the session lock: a second thread on one session
//     is refused with `qrErrIllegalReentry` (8455) at once, as by every engine,
//     so the reply queue is only touched by the lock's owner;
//   - a value wider than its wire field (a time-out above 2^31 - 1, a name or
//     path of more than 255 bytes in a short string) is refused with
//     `qrErrInvalidParameter` (9986) before anything is sent, never cut;
//   - replies are checked before use: a body of the wrong length or a filer
//     value that does not read gives `qrErrLostConnection` (11276) and
//     creates no object.
// Cursors carry their table's dictionary: record, key and bookmark sizes in
// request bodies come from it.  A restructure's mapping is written by the
// mapping library's registered functions (contract/mapper_streams.h); without
// them a restructure that names a mapping answers `qrErrNotSupported` (12289).
#pragma once

#include "contract/base_server_engine.h"
#include "contract/cursor_contract.h"
#include "contract/server_contract.h"
#include "foundation/qrllErrors.h"
#include "transport/qrllDataMessageQueue.h"
#include "transport/qrllTransport.h"
#include "transport/wire/bodies.h"
#include "transport/wire/qrchMessageTable.h"
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace qr {

class TqrRemoteSession;
class TqrBaseKeyEngine;
class TqrBookmarkHandler;
class TqrDataDictionary;

QR_DECLARE_ENGINE_EXCEPTION(EqrRemoteServerEngineException, EqrBaseException);

class TqrRemoteServerEngine : public TqrBaseServerEngine {
  QR_CLASS(TqrRemoteServerEngine, TqrBaseServerEngine)
 public:
  explicit TqrRemoteServerEngine(TComponent* owner = nullptr) : TqrBaseServerEngine(owner) {}

  TqrExceptionClass GetExceptionClass() override { return qrExceptionClassOf<EqrRemoteServerEngineException>(); }
  void GetServerGUID(TqrServerGUID& guid) override;
  // Logs in through the transport; the login's code unchanged on failure.
  [[nodiscard]] int32_t SessionOpenVersioned(TqrAbstractSession*& session, std::string_view userName,
                                             std::string_view password, std::string_view connectedFrom,
                                             uint32_t timeout, int32_t clientVersion) override;

  // Changing the transport needs an inactive engine (the same one again does not).
  void SetTransport(TqrBaseTransport* transport);
  TqrBaseTransport* GetTransport() const { return transport_; }
  bool GetCacheAliases() const { return cacheAliases_; }
  // Switching off invalidates every session's alias cache.
  void SetCacheAliases(bool value);
  int8_t RemoteThreadPriority = 0;
  // Clears the alias cache of every session (under the session padlock).
  void InvalidateAliasCaches();
  // Request frames sent by every session of the engine (for tests and tools).
  uint64_t RequestsSent() const { return requestsSent_.load(); }
  void CountRequest() { requestsSent_.fetch_add(1); }

 protected:
  void DoActivate() override;

 private:
  TqrBaseTransport* transport_ = nullptr;
  bool cacheAliases_ = false;
  std::atomic<uint64_t> requestsSent_{0};
};

// Plug-in clients reach the server through the session's IqrSessionRequests,
// which runs the same request routine (and session lock) as the remote objects.
class TqrRemoteSession : public TqrAbstractSession, public IqrSessionRequests {
  QR_CLASS(TqrRemoteSession, TqrAbstractSession)
 public:
  TqrRemoteSession(TqrRemoteServerEngine* engine, uint32_t remoteHandle, uint32_t serverVersion,
                   std::string connectedFrom, std::string password, std::string userName, uint32_t timeout,
                   int32_t clientVersion);

  int32_t GetClientVersion() override { return clientVersion_; }
  int32_t GetServerVersion() override { return static_cast<int32_t>(serverVersion_); }
  uint8_t GetPriority() override { return static_cast<uint8_t>(priority_); }
  void SetPriority(uint8_t p) override { priority_ = static_cast<int8_t>(p); }
  uint32_t GetRemoteHandle() const { return remoteHandle_; }
  TqrRemoteServerEngine* RemoteEngine() { return static_cast<TqrRemoteServerEngine*>(GetServerEngine()); }

  // One request of `requester` for message `msgId`: a reply already queued
  // for that id and requester is taken without a round trip (entries in
  // front of it are discarded); otherwise the request is sent and the first
  // queued reply must carry `msgId` (else `qrErrUnknownMessage` (15522)).  No reply at all:
  // `qrErrNotApplicable` (10756).  `reply` (may be null) gets the body.
  [[nodiscard]] int32_t Request(void* requester, uint32_t msgId, const std::vector<uint8_t>& body,
                                std::vector<uint8_t>* reply, uint32_t timeout);
  // The same with the message's body struct: a value its field cannot hold
  // (a name over 255 bytes) is refused with `qrErrInvalidParameter` (9986)
  // before anything is sent, never cut.
  template <class Body>
  [[nodiscard]] int32_t RequestBody(void* requester, uint32_t msgId, const Body& body, std::vector<uint8_t>* reply,
                                    uint32_t timeout) {
    std::vector<uint8_t> bytes;
    if (!body.Encode(bytes)) return qrErrInvalidParameter;
    return Request(requester, msgId, bytes, reply, timeout);
  }
  // The same exchange without the reply queue (nor the session lock: a
  // failure may be reported while another thread holds the session).
  // A copy of the reply queued at the front for `requester` and `msgId`,
  // left queued; false when the front holds another reply (or none).
  [[nodiscard]] bool PeekQueued(void* requester, uint32_t msgId, int32_t& code, std::vector<uint8_t>& data);
  [[nodiscard]] int32_t RequestDirect(uint32_t msgId, const std::vector<uint8_t>& body, std::vector<uint8_t>* reply,
                                      uint32_t timeout);
  // IqrSessionRequests: the routine above at the caller's priority.  Mode 1
  // replaces the stream's contents and rewinds it, mode 2 appends at its
  // position; the stream is written only when the reply is the one asked for.
  int32_t Request(void* requester, int32_t priority, uint32_t msgId, const void* data, uint32_t length,
                  std::vector<uint8_t>& reply, uint32_t timeout) override;
  int32_t RequestToStream(void* requester, int32_t priority, uint32_t msgId, const void* data, uint32_t length,
                          TStream& reply, uint8_t mode, uint32_t timeout) override;
  // Sent without a reply and without the reply queue.
  void Post(void* requester, int32_t priority, uint32_t msgId, const void* data, uint32_t length,
            uint32_t timeout) override;
  // The session lock's failure, then the server is told (msg::SessionFailedPermanent when
  // permanent, else msg::SessionFailed) without touching the reply queue.
  void Failed(bool withCleanup, bool wait) override;
  void InvalidateAliasCache() { aliasCacheValid_ = false; }
  // What "_CurrentClientInfo" holds: program, size, date, computer, user.
  static std::string ClientInfoText();

  int32_t OptionClear(std::string_view name) override;
  int32_t OptionSet(std::string_view name, std::string_view value) override;
  int32_t OptionGet(std::string_view name, std::string& value) override;
  int32_t OptionGetEffective(std::string_view name, std::string& value) override;
  int32_t OptionList(TqrStrings& list) override;
  int32_t OptionListEffective(TqrStrings& list) override;
  void SetTimeout(uint32_t ms) override;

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

 protected:
  void DoDestroy() override;

 private:
  int32_t Send(uint32_t msgId, const std::vector<uint8_t>& body, std::vector<uint8_t>* reply = nullptr) {
    return Request(this, msgId, body, reply, GetTimeout());
  }
  template <class Body>
  int32_t Send(uint32_t msgId, const Body& body, std::vector<uint8_t>* reply = nullptr) {
    return RequestBody(this, msgId, body, reply, GetTimeout());
  }
  int32_t Exchange(void* requester, int32_t priority, uint32_t msgId, const void* data, uint32_t length,
                   std::vector<uint8_t>* reply, uint32_t timeout);
  int8_t priority_;
  uint32_t remoteHandle_;
  uint32_t serverVersion_;
  int32_t clientVersion_;
  TqrDataMessageQueue queue_;
  std::vector<std::pair<std::string, std::string>> aliasCache_;
  bool aliasCacheValid_ = false;
};

class TqrRemoteTransContext : public TqrAbstractTransContext {
  QR_CLASS(TqrRemoteTransContext, TqrAbstractTransContext)
 public:
  TqrRemoteTransContext(TqrRemoteSession* session, uint32_t handle, bool closesOnServer, uint32_t timeout);

  uint32_t GetRemoteHandle() const { return handle_; }
  int32_t OptionClear(std::string_view name) override;
  int32_t OptionSet(std::string_view name, std::string_view value) override;
  int32_t OptionGet(std::string_view name, std::string& value) override;
  int32_t OptionGetEffective(std::string_view name, std::string& value) override;
  int32_t OptionList(TqrStrings& list) override;
  int32_t OptionListEffective(TqrStrings& list) override;
  void SetTimeout(uint32_t ms) override;
  int32_t TransactionStart(bool failSafe, bool snapshot) override;
  int32_t TransactionStartWith(bool failSafe, bool snapshot, std::span<TqrAbstractCursor* const> cursors) override;
  int32_t TransactionCommit() override;
  int32_t TransactionRollback() override;
  int32_t TransactionCorrupted() override;
  int32_t TransactionGetLevel(int32_t& level) override;

 protected:
  void DoDestroy() override;

 private:
  TqrRemoteSession* remote_;
  uint32_t handle_;
  bool closesOnServer_;
};

// A long server task (pack, rebuild, recover, backup) seen from the client:
// its status and its cancellation, each one request with the session's
// time-out; freeing it closes the server's task.
class TqrRemoteTaskInfo : public TqrAbstractTaskInfo {
  QR_CLASS(TqrRemoteTaskInfo, TqrAbstractTaskInfo)
 public:
  TqrRemoteTaskInfo(TqrRemoteSession* session, uint32_t handle);

  uint32_t GetRemoteHandle() const { return handle_; }
  uint8_t GetPriority() override { return static_cast<uint8_t>(priority_); }
  void SetPriority(uint8_t p) override { priority_ = static_cast<int8_t>(p); }
  int32_t OptionClear(std::string_view name) override;
  int32_t OptionSet(std::string_view name, std::string_view value) override;
  int32_t OptionGet(std::string_view name, std::string& value) override;
  int32_t OptionGetEffective(std::string_view name, std::string& value) override;
  int32_t OptionList(TqrStrings& list) override;
  int32_t OptionListEffective(TqrStrings& list) override;
  // The record as the server sent it; a reply of another size is
  // `qrErrLostConnection` (11276) with a zeroed record, not finished.
  int32_t GetStatus(bool& completed, TqrTaskStatus& status) override;
  int32_t Cancel() override;

 protected:
  void DoDestroy() override;

 private:
  TqrRemoteSession* remote_;
  uint32_t handle_;
  int8_t priority_;
};

class TqrRemoteDatabase : public TqrAbstractDatabase {
  QR_CLASS(TqrRemoteDatabase, TqrAbstractDatabase)
 public:
  // `ownContext`: the context the server made for this database, freed
  // with it (it sends no close of its own).
  TqrRemoteDatabase(TqrRemoteSession* session, uint32_t handle, TqrRemoteTransContext* context,
                    TqrRemoteTransContext* ownContext, uint32_t timeout);

  uint32_t GetRemoteHandle() const { return handle_; }
  int32_t OptionClear(std::string_view name) override;
  int32_t OptionSet(std::string_view name, std::string_view value) override;
  int32_t OptionGet(std::string_view name, std::string& value) override;
  int32_t OptionGetEffective(std::string_view name, std::string& value) override;
  int32_t OptionList(TqrStrings& list) override;
  int32_t OptionListEffective(TqrStrings& list) override;
  void SetTimeout(uint32_t ms) override;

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

 protected:
  void DoDestroy() override;

 private:
  // A request whose reply is exactly a task handle, the task made for it.
  template <class Body>
  int32_t TaskRequest(uint32_t msgId, const Body& body, TqrAbstractTaskInfo*& task);
  TqrRemoteSession* remote_;
  uint32_t handle_;
  TqrRemoteTransContext* ownContext_;
};

// A statement the server allocated for a remote database: each operation
// is one request; an execution with a result set makes a remote cursor of
// the statement's database from the dictionary in the execution reply.
// Replies are checked before use: a parameter read-back that does not fit
// the parameters asked for is `qrErrInvalidParameter` (9986) with the
// stream emptied, an execution reply that does not read is
// `qrErrLostConnection` (11276) with no cursor made.
class TqrRemoteStatement : public TqrAbstractStatement {
  QR_CLASS(TqrRemoteStatement, TqrAbstractStatement)
 public:
  TqrRemoteStatement(TqrRemoteDatabase* database, uint32_t handle, uint32_t timeout);

  uint32_t GetRemoteHandle() const { return handle_; }
  uint8_t GetPriority() override { return static_cast<uint8_t>(priority_); }
  void SetPriority(uint8_t p) override { priority_ = static_cast<int8_t>(p); }
  int32_t OptionClear(std::string_view name) override;
  int32_t OptionSet(std::string_view name, std::string_view value) override;
  int32_t OptionGet(std::string_view name, std::string& value) override;
  int32_t OptionGetEffective(std::string_view name, std::string& value) override;
  int32_t OptionList(TqrStrings& list) override;
  int32_t OptionListEffective(TqrStrings& list) override;
  void SetTimeout(uint32_t ms) override;
  int32_t Prepare(uint8_t statementKind, const TqrWideString& text, TStream* reply) override;
  int32_t Exec(TqrAbstractCursor** cursor, TqrOpenMode openMode, TStream* reply) override;
  int32_t SetParams(TqrSqlParamList& params, TStream* reply) override;
  int32_t GetParams(TqrSqlParamList& params, TStream* stream) override;

 protected:
  void DoDestroy() override;

 private:
  TqrRemoteSession* remote_;
  uint32_t handle_;
  int8_t priority_;
};

// The values handed back: count, field types and zeros must match the
// parameters, else `qrErrInvalidParameter` (9986); parameters before a
// mismatch keep their new values.
[[nodiscard]] int32_t qrReadRemoteParams(const std::vector<uint8_t>& reply, TqrSqlParamList& params);
// The cursor an execution reply names (none for handle 0); the stream is
// left after the dictionary.  A reply that does not read:
// `qrErrLostConnection` (11276).
[[nodiscard]] int32_t qrMakeResultCursor(TqrRemoteDatabase* database, TStream& reply, uint32_t timeout,
                                         uint8_t priority, TqrAbstractCursor*& cursor);

// A cursor seen from the client: each navigation, read and write is one
// request; the follow-up parts of compound replies (the stored record after
// an insert or modify, the bookmark after a read, the repositioning after a
// range set) stay queued and answer the next call without a round trip.
// Filters live on the server: their handles here are the 32-bit ids it
// gave them.  BLOBs go by field number (the second generation's messages).
//
// Invariants:
//   - every body carries sizes computed from the dictionary the server sent
//     when the cursor was opened, and a reply must have exactly the size
//     asked for, else `qrErrLostConnection` (11276);
//   - bookmarks are checked and compared locally only after the server's
//     bookmarks proved to be in the local handler's layout (a server engine
//     with bookmarks of its own gets them back unread).
class TqrRemoteCursor : public TqrAbstractCursor {
  QR_CLASS(TqrRemoteCursor, TqrAbstractCursor)
 public:
  // Takes the dictionary only when construction succeeds.
  TqrRemoteCursor(TqrRemoteDatabase* database, std::string tableName, TqrDataDictionary* dictionary,
                  int32_t indexId, uint32_t handle, uint32_t timeout);

  uint32_t GetRemoteHandle() const { return handle_; }
  TqrRemoteSession* RemoteSession() const { return remote_; }
  uint8_t GetPriority() override { return static_cast<uint8_t>(priority_); }
  void SetPriority(uint8_t p) override { priority_ = static_cast<int8_t>(p); }
  int32_t OptionClear(std::string_view name) override;
  int32_t OptionSet(std::string_view name, std::string_view value) override;
  int32_t OptionGet(std::string_view name, std::string& value) override;
  int32_t OptionGetEffective(std::string_view name, std::string& value) override;
  int32_t OptionList(TqrStrings& list) override;
  int32_t OptionListEffective(TqrStrings& list) override;
  void SetTimeout(uint32_t ms) override;

  TqrDataDictionary* GetDictionary() override { return dictionary_; }
  TqrBaseTableDescriptor* GetTableDescriptor() override { return table_; }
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

  // Sizes of request bodies: the record, a key of the current index (a
  // whole record when it is not direct; -1 for a direct key without an
  // index), a bookmark of the current index.
  int32_t RecordLength() const { return recordLength_; }
  int32_t KeySize(bool direct) const;
  int32_t BookmarkSize() const;

 protected:
  void DoDestroy() override;

 private:
  int32_t Send(uint32_t msgId, const std::vector<uint8_t>& body, std::vector<uint8_t>* reply = nullptr);
  // A request with the message's body struct; a successful reply must have
  // exactly `replySize` bytes (-1: any).
  template <class Body>
  int32_t Send(uint32_t msgId, const Body& body, std::vector<uint8_t>* reply = nullptr, int64_t replySize = -1);
  int32_t ByHandle(uint32_t msgId, std::vector<uint8_t>* reply = nullptr, int64_t replySize = -1) {
    return Send(msgId, wire::HandleBody{handle_}, reply, replySize);
  }
  int32_t Read(uint32_t msgId, TqrLockType lockType, uint8_t* record);
  int32_t Change(uint32_t msgId, TqrLockType lockType, bool releaseLock, uint8_t* record);
  int32_t CopyRecordsEx(TqrAbstractCursor* destination, uint8_t blobCopyMode, int32_t maxTransactionSize,
                        bool checkValidations, uint32_t msgId);
  template <class Body>
  int32_t Count(uint32_t msgId, const Body& body, int64_t& count);
  int32_t FilterAdd(uint32_t msgId, TqrBaseFilterDescriptor* descriptor, TqrFilterHandle& filter);
  int32_t FilterById(uint32_t msgId, TqrFilterHandle filter);
  template <class Body>
  int32_t CountTask(uint32_t msgId, const Body& body, TqrAbstractTaskInfo*& task);
  // The bookmark handler of the current index when the server's bookmarks
  // are known to be in its layout; null otherwise.
  TqrBookmarkHandler* LocalBookmarks() const;
  void LearnBookmarkLayout(const uint8_t* bookmark);
  void BuildKeyEngines();
  void FreeKeyEngines();

  TqrRemoteSession* remote_;
  int8_t priority_;
  uint32_t handle_;
  int32_t indexId_;
  std::string tableName_;
  TqrDataDictionary* dictionary_ = nullptr;
  TqrBaseTableDescriptor* table_ = nullptr;
  int32_t recordLength_ = 0;
  std::vector<TqrBaseKeyEngine*> keyEngines_;
  std::vector<TqrBookmarkHandler*> bookmarkHandlers_;
  enum class BookmarkLayout : uint8_t { Unknown, Local, Foreign };
  BookmarkLayout bookmarkLayout_ = BookmarkLayout::Unknown;
  // The ids the server gave this cursor's filters and key filters.
  std::vector<uint32_t> filterIds_, keyFilterIds_;
};

}  // namespace qr
