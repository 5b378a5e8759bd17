// The server end of the wire protocol: a transport hands every request of a
// session to this handler, which finds the message's handler, turns the
// handle in the body into a live server object of the calling session, calls
// the engine contract on it and replies once.  It also opens, frees and fails
// the engine sessions behind the transport's logins.
//
// Owns: the dispatch table (built by the constructor, read-only afterwards).
// Borrows: the server engine and the event log.
// Invariants:
//   - request bodies are hostile input: every handler decodes its message's
//     body struct (transport/wire/bodies.h) before anything runs; a body that
//     is short, holds a value of the wrong kind, a count or length past its
//     end or a value outside its field is refused with
//     `qrErrInvalidParameter` (9986);
//   - a value the reply's field cannot hold (a 32-bit auto-increment value, a
//     path longer than a short string) is refused with
//     `qrErrInvalidParameter` (9986), never cut;
//   - every request is answered exactly once; ids without a handler go to
//     the plug-ins, and when none answers the transport says
//     `qrErrUnknownMessage` (15522).
// Concurrency: handlers run on many server threads at a time; the handler
// keeps no per-request state.  Serialising one session's objects is the
// engine's business (its session lock).
#pragma once

#include "contract/base_server_engine.h"
#include "transport/qrllTransport.h"
#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qr {

class TqrBaseLog;
class TqrReader;
class TqrAbstractSession;
class TqrAbstractCursor;
class TqrAbstractDatabase;

// The data-dump entry of an event log: a log that writes dumps implements it
// beside TqrBaseLog; the handler's dumps go nowhere in a log without it.
class IqrDataDumpLog {
 public:
  virtual ~IqrDataDumpLog() = default;
  virtual void LogData(std::string_view label, const void* data, int64_t length, int32_t errorCode, int32_t level,
                       std::string_view category, int32_t param1, int32_t param2, uint32_t mask) = 0;
};

// The version announced at every login; a client whose version / 100 is
// above ours / 100 is refused.
constexpr uint32_t qrCommandHandlerServerVersion = 20705;

class TqrServerCommandHandler : public TqrBaseCommandHandler {
  QR_CLASS(TqrServerCommandHandler, TqrBaseCommandHandler)
 public:
  explicit TqrServerCommandHandler(TComponent* owner = nullptr);

  // Filters of live cursors by their wire ids (for tests: how many).
  size_t FilterIdCount() const;

  // Needs no session open on the old engine; the same engine again does
  // nothing.  The engine is notify-linked and the handler depends on it: the
  // engine's stop stops the handler (and so its transports), its
  // destruction deactivates the handler and makes it forget the engine.
  void SetServerEngine(TqrBaseServerEngine* engine);
  TqrBaseServerEngine* GetServerEngine() const { return engine_.load(); }
  bool DependsOn(TqrComponent* component) const override;
  void HandleNotification(TqrComponent* sender, uint8_t action, void* data) override;

  // What a client over the wire may reach (set before serving).  Open (the
  // default): any folder by path, and alias changes.  Restricted: a by-path
  // open names a folder inside a folder of the session's aliases (symbolic
  // links resolved first; anything else answers
  // `qrErrNoSuchDirectory` (10018), naming no path), and alias additions,
  // changes and deletions answer `qrErrNotSupported` (12289).
  void SetPathsRestricted(bool value) { pathsRestricted_ = value; }
  bool PathsRestricted() const { return pathsRestricted_; }
  // When set, error texts name a folder of an alias by the alias
  // ("Work:T.qr1"), never by the server's path.
  void SetNameFoldersByAlias(bool value) { foldersByAlias_ = value; }
  // With a non-empty list only these names log in, with their password;
  // any other login answers `qrErrUnknownUser` (10036) and opens no
  // session.  An empty list leaves logins to the engine.
  void SetUsers(std::vector<std::pair<std::string, std::string>> users) { users_ = std::move(users); }
  // What one session may hold open over the wire; one more answers
  // `qrErrTooManyClients` (9486) and the session goes on.
  struct SessionLimits {
    size_t Databases = 256;
    size_t Cursors = 1024;
  };
  void SetSessionLimits(SessionLimits limits) { limits_ = limits; }
  SessionLimits GetSessionLimits() const { return limits_; }

  // Every message is logged when enabled and a log is attached.
  void SetEventLog(TqrBaseLog* log) override { log_ = log; }
  void SetEventLogEnabled(bool value) override { logEnabled_ = value; }
  bool Logging() const { return logEnabled_ && log_ != nullptr; }

  int32_t AddSession(TqrBaseTransport& transport, const std::string& userName, const std::string& password,
                     const std::string& address, uint32_t timeout, uint32_t clientVersion, uint32_t& sessionId,
                     uint32_t& serverVersion) override;
  int32_t RemoveSession(TqrBaseTransport& transport, uint32_t sessionId) override;
  void SessionFailed(TqrBaseTransport& transport, uint32_t sessionId) override;
  void Process(TqrDataMessage& message) override;
  TqrGuid GetServerGUID() override;

  // One request being served: its body, the reply being built.
  struct Call;
  using Handler = void (TqrServerCommandHandler::*)(Call&);
  using LogFields = std::initializer_list<std::pair<std::string_view, std::string>>;
  using ReplyLines = std::vector<std::pair<std::string_view, std::string>>;

  // Log entries (nothing unless logging): a line; the result line ("-OK-",
  // or the code in hex with the pending text of that code, else its
  // message); a header (log name, SessionID unless left out, then fields).
  void LogLine(std::string_view text) const;
  void LogResult(int32_t result) const;
  void LogHeader(const Call& c, bool sessionLine, LogFields fields) const;
  void LogFieldsAfterOk(const Call& c, LogFields fields) const;
  // A data dump of `length` bytes; a negative length writes nothing.
  void LogDump(std::string_view label, const void* data, int64_t length) const;
  // The record dump (with a line per field when the cursor is known) and
  // the bookmark dump.
  void LogRecord(TqrAbstractCursor* cursor, const uint8_t* record, int64_t length) const;
  void LogBookmark(const uint8_t* bookmark, int64_t length) const;

 protected:
  // Ids the plug-ins serve, or that no handler knows.
  virtual void DefaultHandler(TqrDataMessage& message);
  void SetHandler(uint16_t id, Handler h) { table_[id] = h; }

 private:
  Handler Find(uint32_t id) const;
  // Session messages (qrchSessionMessages.cpp); per-object and transaction
  // messages (here).
  void SessionAliasAdd(Call& c);
  void SessionAliasDelete(Call& c);
  void SessionAliasModify(Call& c);
  void SessionAliasGetList(Call& c);
  void SessionAliasGetPath(Call& c);
  void SessionCloseInactive(Call& c);
  void SessionDatabaseOpen(Call& c);
  void SessionGetRegisteredEngines(Call& c);
  void SessionPassword(Call& c);
  void SessionTransContextCreate(Call& c);
  template <class F>
  int32_t OnSession(const char* label, uint32_t sessionId, F&& action);
  void SessionFailedMessage(Call& c);
  void ObjectSetTimeout(Call& c);
  void ObjectOption(Call& c);
  void ObjectClose(Call& c);
  void TransactionStart(Call& c);
  void TransactionStartWith(Call& c);
  void TransactionSimple(Call& c);
  void TransactionGetLevel(Call& c);
  // The frame of the database, cursor and statement handlers: the header,
  // the object found in the calling session, the operation, its result.
  using FieldSpan = std::span<const std::pair<std::string_view, std::string>>;
  template <class T, class Op>
  void OnObjectIn(Call& c, std::string_view label, uint32_t handle, FieldSpan fields, Op&& op);
  template <class T, class Op>
  void OnObject(Call& c, std::string_view label, uint32_t handle, LogFields fields, Op&& op) {
    OnObjectIn<T>(c, label, handle, FieldSpan(fields.begin(), fields.size()), std::forward<Op>(op));
  }
  template <class Op>
  void OnCursor(Call& c, uint32_t handle, const ReplyLines& fields, Op&& op) {
    OnObjectIn<TqrAbstractCursor>(c, "CursorID", handle, FieldSpan(fields), std::forward<Op>(op));
  }
  // The frame's two halves, for a handler with work of its own between
  // them: the header and fields, then the object (nullptr, its code in the
  // call's result, when the session has none); the result line and, after
  // "-OK-" only, the reply's fields.
  template <class T>
  T* FrameOpen(Call& c, std::string_view label, uint32_t handle, FieldSpan fields);
  void FrameClose(const Call& c, const ReplyLines& after) const;
  // A read's reply: the record alone or, with a bookmark size, the record
  // and then its bookmark.
  void ReplyWithBookmark(Call& c, TqrAbstractCursor& cursor, std::vector<uint8_t> record, uint16_t bookmarkSize,
                         bool dumpBookmark);
  // Database messages (qrchDatabaseMessages.cpp), task messages
  // (qrchTaskMessages.cpp), cursor messages (qrchCursorMessages.cpp).
  template <class Op>
  void OnDatabase(Call& c, uint32_t handle, LogFields fields, Op&& op);
  void DatabaseTableByName(Call& c);
  void DatabaseTableRename(Call& c);
  void DatabaseTableBuild(Call& c);
  void DatabaseTableRestructure(Call& c);
  void DatabaseTableAddIndex(Call& c);
  void DatabaseTableDropIndex(Call& c);
  void DatabaseTableChangePassword(Call& c);
  void DatabaseTableAutoIncGet(Call& c);
  void DatabaseTableTask(Call& c);
  void DatabaseTableBackup(Call& c);
  void TaskGetStatus(Call& c);
  void DatabaseCursorOpen(Call& c);
  void CursorSimple(Call& c);
  void CursorRecordRead(Call& c);
  void CursorGetBookmark(Call& c);
  void CursorRecordGetForKey(Call& c);
  void CursorSetToFilter(Call& c);
  void CursorTableMessage(Call& c);
  void CursorBlob(Call& c);
  void CursorTableStream(Call& c);
  void CursorBatch(Call& c);
  void CursorSetToBookmark(Call& c);
  void CursorRecordChange(Call& c);
  void CursorRecordDelete(Call& c);
  void CursorSetToKey(Call& c);
  void CursorRangeSet(Call& c);
  void CursorPacked(Call& c);
  void CursorChangePassword(Call& c);
  void CursorCompareBookmarks(Call& c);
  void CursorCompareKeys(Call& c);
  void TaskCancel(Call& c);
  void DatabaseList(Call& c);
  void DatabaseGetFreeSpace(Call& c);
  void DatabaseGetPath(Call& c);
  // Statements (qrchStatementMessages.cpp).
  template <class Op>
  void OnStatement(Call& c, uint32_t handle, LogFields fields, Op&& op);
  // Filters by wire id (qrchFilterMessages.cpp).
  struct FilterIds;
  static std::unique_ptr<FilterIds, void (*)(FilterIds*)> NewFilterIds();
  void CursorFilterAdd(Call& c);
  void CursorFilterById(Call& c);
  void ForgetCursorFilters(uint32_t cursorHandle);
  void ForgetSessionFilters(uint32_t sessionHandle);
  void DatabaseStatementAlloc(Call& c);
  void DatabaseStatementExecDirect(Call& c);
  void StatementPrepare(Call& c);
  void StatementExec(Call& c);
  void StatementSetParams(Call& c);
  void StatementGetParams(Call& c);

  // The restricted reach's checks (qrchServedReach.cpp): 0 when the call
  // may go on, else the refusal's code with its pending text set.
  int32_t CheckPathOpen(Call& c, std::string_view aliasType, std::string& path) const;
  int32_t CheckAliasChange(const Call& c, std::string_view alias, std::string_view newAlias = {}) const;
  int32_t CheckDatabaseLimit(const Call& c) const;
  int32_t CheckCursorLimit(TqrAbstractDatabase& database) const;
  // The pending error text of a failed call with the served folders' paths
  // replaced by their aliases.
  void HideServedPaths(Call& c) const;

  std::atomic<TqrBaseServerEngine*> engine_{nullptr};
  bool pathsRestricted_ = false;
  bool foldersByAlias_ = false;
  std::vector<std::pair<std::string, std::string>> users_;
  SessionLimits limits_;
  TqrBaseLog* log_ = nullptr;
  bool logEnabled_ = false;
  std::array<Handler, 4095> table_{};
  std::unique_ptr<FilterIds, void (*)(FilterIds*)> filterIds_;
};

}  // namespace qr
