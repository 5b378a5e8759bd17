// The client's server engine: every contract operation of a session, its
// databases and transaction contexts becomes one request frame through a
// pooled transport, answered by the server's command handler.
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
// Cursors and statements come with the cursor messages; until then their
// operations answer `qrErrNotSupported` (12289), as do restructuring and
// adding an index, whose descriptors the transport cannot write.
#pragma once

#include "contract/base_server_engine.h"
#include "contract/server_contract.h"
#include "transport/qrllDataMessageQueue.h"
#include "transport/qrllTransport.h"
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qr {

class TqrBasePooledTransport;
class TqrRemoteSession;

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
  void SetTransport(TqrBasePooledTransport* transport);
  TqrBasePooledTransport* GetTransport() const { return transport_; }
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
  TqrBasePooledTransport* transport_ = nullptr;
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
  // The same exchange without the reply queue (nor the session lock: a
  // failure may be reported while another thread holds the session).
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
  // The session lock's failure, then the server is told (0x1F2 when
  // permanent, else 0x1F1) without touching the reply queue.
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
  int32_t TaskRequest(uint32_t msgId, const std::vector<uint8_t>& body, TqrAbstractTaskInfo*& task);
  TqrRemoteSession* remote_;
  uint32_t handle_;
  TqrRemoteTransContext* ownContext_;
};

}  // namespace qr
