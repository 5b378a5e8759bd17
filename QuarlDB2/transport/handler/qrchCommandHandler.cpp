/*
 * Serves wire requests: Process looks the message id up in the table the constructor fills, runs
 * the handler on a Call that holds the request, the result and the reply, and then sends the
 * reply. A handler here decodes its body before it touches an object, finds its target through the
 * calling session, and reports by setting c.Result and filling c.Reply. What a handler throws
 * becomes an error code in Process. Sessions come and go through AddSession, RemoveSession and
 * SessionFailed instead, which share engine_ and the log helpers with the handlers.
 */
#include "transport/handler/qrchCommandHandler.h"
#include "contract/cursor_contract.h"
#include "contract/mapper_streams.h"
#include "contract/server_contract.h"
#include "dictionary/field_descriptors.h"
#include "dictionary/index_descriptors.h"
#include "dictionary/qrsdFilterDescriptorBase.h"
#include "dictionary/table_descriptors.h"
#include "foundation/component.h"
#include "foundation/little_endian.h"
#include "foundation/memory_stream.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include "foundation/qrsdConst.h"
#include "foundation/reader_writer.h"
#include "foundation/variant.h"
#include "foundation/vector_stream.h"
#include "transport/handler/qrchCommandCall.h"
#include "transport/qrllDataMessageQueue.h"
#include "transport/wire/frame.h"
#include "transport/wire/qrchMessageTable.h"
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qr {
using namespace command_handler;
namespace {

// Equal texts, compared in a time that does not tell how much of a password
// matched.
bool SameSecret(std::string_view a, std::string_view b) {
  // Unequal lengths mark a difference here but do not end the loop, which runs over all of a and
  // wraps around b. With a "abab" and b "ab" each XOR gives 0, and only this starting value makes
  // them differ. An empty b is taken as zeros, because the modulo would otherwise divide by zero.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ (b.empty() ? 0 : b[i % b.size()]));
  return diff == 0;
}

bool KnownUser(const std::vector<std::pair<std::string, std::string>>& users, const std::string& name,
               const std::string& password) {
  // Goes through the whole list without stopping at a match. One entry with the same name and
  // password is enough, so a name listed twice can be used with either password.
  bool known = false;
  for (const auto& [n, p] : users) known |= n == name && SameSecret(p, password);
  return known;
}

}  // namespace

// Replaces the engine and moves the component link along with it, so that the link and engine_
// name the same engine afterwards. Null detaches the handler, and setting the current engine again
// returns early without linking twice.
void TqrServerCommandHandler::SetServerEngine(TqrBaseServerEngine* engine) {
  TqrBaseServerEngine* old = engine_.load();
  if (old == engine) return;
  if (old != nullptr) UnlinkFrom(old);
  engine_.store(engine);
  if (engine != nullptr) LinkTo(engine);
}

bool TqrServerCommandHandler::DependsOn(TqrComponent* component) const {
  // The engine counts as a dependency for as long as engine_ points to it; everything else is left
  // to the base class.
  return (component != nullptr && component == engine_.load()) || TqrBaseCommandHandler::DependsOn(component);
}

void TqrServerCommandHandler::HandleNotification(TqrComponent* sender, uint8_t action, void* data) {
  TqrBaseCommandHandler::HandleNotification(sender, action, data);
  if (action == qrnaDestroying && sender != nullptr && sender == engine_.load()) {
    // Deactivate runs while engine_ still names the engine being destroyed. Clearing the pointer
    // afterwards makes AddSession and OnSession answer qrErrNoServerEngine instead of using a dead
    // object.
    Deactivate();
    engine_.store(nullptr);
  }
}

// Registers a member function for each message id. Where several ids share one function, it can
// tell them apart by c.Id, with the kind in the high byte and the operation in the low byte. Older
// and newer forms of a message, such as DatabaseTableRename and DatabaseTableRename2, go to the
// same function.
TqrServerCommandHandler::TqrServerCommandHandler(TComponent* owner)
    : TqrBaseCommandHandler(owner), filterIds_(NewFilterIds()) {
  using H = TqrServerCommandHandler;
  SetHandler(msg::SessionAliasAdd, &H::SessionAliasAdd);
  SetHandler(msg::SessionAliasDelete, &H::SessionAliasDelete);
  SetHandler(msg::SessionAliasModify, &H::SessionAliasModify);
  SetHandler(msg::SessionAliasGetList, &H::SessionAliasGetList);
  SetHandler(msg::SessionAliasGetPath, &H::SessionAliasGetPath);
  SetHandler(msg::SessionCloseInactiveFolders, &H::SessionCloseInactive);
  SetHandler(msg::SessionCloseInactiveTables, &H::SessionCloseInactive);
  SetHandler(msg::SessionDatabaseOpen, &H::SessionDatabaseOpen);
  SetHandler(msg::SessionDatabaseOpen2, &H::SessionDatabaseOpen);
  SetHandler(msg::SessionGetRegisteredEngines, &H::SessionGetRegisteredEngines);
  SetHandler(msg::SessionPasswordAdd, &H::SessionPassword);
  SetHandler(msg::SessionPasswordRemove, &H::SessionPassword);
  SetHandler(msg::SessionPasswordRemoveAll, &H::SessionPassword);
  SetHandler(msg::SessionTransContextCreate, &H::SessionTransContextCreate);
  SetHandler(msg::SessionFailed, &H::SessionFailedMessage);
  SetHandler(msg::SessionFailedPermanent, &H::SessionFailedMessage);
  // KindTask is absent here although it has options below. ObjectSetTimeout casts its object to
  // TqrAbstractTimeoutObject without a check, so a kind may join this list only if its class
  // derives from that type.
  for (uint16_t kind :
       {msg::KindSession, msg::KindDatabase, msg::KindCursor, msg::KindStatement, msg::KindTransContext})
    SetHandler(kind | msg::OpSetTimeout, &H::ObjectSetTimeout);
  // Registers the whole run of ids from OpOptionClear to OpOptionListEffective, so the option
  // operations have to keep consecutive numbers. ObjectOption knows the same set and treats the
  // last as its default case.
  for (uint16_t kind :
       {msg::KindSession, msg::KindDatabase, msg::KindCursor, msg::KindStatement, msg::KindTask, msg::KindTransContext})
    for (uint16_t op = msg::OpOptionClear; op <= msg::OpOptionListEffective; ++op)
      SetHandler(kind | op, &H::ObjectOption);
  // No session id is in this list: a session is released through RemoveSession, which also tells
  // the transport's listeners.
  for (uint16_t id :
       {msg::DatabaseClose, msg::CursorClose, msg::StatementClose, msg::TaskClose, msg::TransContextClose})
    SetHandler(id, &H::ObjectClose);
  for (uint16_t id : {msg::CursorFilterAddCustom, msg::CursorKeyFilterAddCustom}) SetHandler(id, &H::CursorFilterAdd);
  for (uint16_t id : {msg::CursorFilterActivate, msg::CursorFilterDeactivate, msg::CursorFilterRemove,
                      msg::CursorKeyFilterActivate, msg::CursorKeyFilterDeactivate, msg::CursorKeyFilterRemove})
    SetHandler(id, &H::CursorFilterById);
  SetHandler(msg::DatabaseStatementAlloc, &H::DatabaseStatementAlloc);
  SetHandler(msg::DatabaseStatementExecDirect, &H::DatabaseStatementExecDirect);
  SetHandler(msg::StatementPrepare, &H::StatementPrepare);
  SetHandler(msg::StatementExec, &H::StatementExec);
  SetHandler(msg::StatementSetParams, &H::StatementSetParams);
  SetHandler(msg::StatementGetParams, &H::StatementGetParams);
  SetHandler(msg::DatabaseCursorOpen, &H::DatabaseCursorOpen);
  SetHandler(msg::DatabaseCursorOpen2, &H::DatabaseCursorOpen);
  for (uint16_t id : {msg::CursorSetToBegin, msg::CursorSetToEnd, msg::CursorGetIndexID, msg::CursorRangeReset})
    SetHandler(id, &H::CursorSimple);
  for (uint16_t id : {msg::CursorRecordGet, msg::CursorRecordGetNext, msg::CursorRecordGetPrior})
    SetHandler(id, &H::CursorRecordRead);
  SetHandler(msg::CursorGetBookmark, &H::CursorGetBookmark);
  SetHandler(msg::CursorSetToBookmark, &H::CursorSetToBookmark);
  SetHandler(msg::CursorRecordInsert, &H::CursorRecordChange);
  SetHandler(msg::CursorRecordModify, &H::CursorRecordChange);
  SetHandler(msg::CursorRecordDelete, &H::CursorRecordDelete);
  SetHandler(msg::CursorSetToKey, &H::CursorSetToKey);
  SetHandler(msg::CursorRecordGetForKey, &H::CursorRecordGetForKey);
  SetHandler(msg::CursorSetToFilter, &H::CursorSetToFilter);
  for (uint16_t id : {msg::CursorTableStreamGetList, msg::CursorTableStreamWrite, msg::CursorTableStreamRead,
                      msg::CursorTableStreamDelete})
    SetHandler(id, &H::CursorTableStream);
  for (uint16_t id : {msg::CursorRecordGetBatch, msg::CursorRecordInsertBatch, msg::CursorRecordGetBatch2})
    SetHandler(id, &H::CursorBatch);
  for (uint16_t id : {msg::CursorBlobCreate2, msg::CursorBlobCreateFile2, msg::CursorBlobDelete2, msg::CursorBlobFree2,
                      msg::CursorBlobRead2, msg::CursorBlobWrite2, msg::CursorBlobTruncate2, msg::CursorBlobGetLength2})
    SetHandler(id, &H::CursorBlob);
  for (uint16_t id : {msg::CursorBlobCreate, msg::CursorBlobCreateFile, msg::CursorBlobDelete, msg::CursorBlobFree,
                      msg::CursorBlobRead, msg::CursorBlobWrite, msg::CursorBlobTruncate, msg::CursorBlobGetLength,
                      msg::CursorBlobGetLengthEx})
    SetHandler(id, &H::CursorBlob);
  for (uint16_t id :
       {msg::CursorFilterSetTimeout, msg::CursorCopyRecords, msg::CursorDeleteRecords, msg::CursorCopyRecordsEx,
        msg::CursorTableIsLocked, msg::CursorTableLockAcquire, msg::CursorTableLockRelease, msg::CursorGetRecordCount,
        msg::CursorGetRecordCountAsync, msg::CursorGetRecordCountEx, msg::CursorGetRecordCountExAsync})
    SetHandler(id, &H::CursorTableMessage);
  for (uint16_t id : {msg::CursorSetToCursor, msg::CursorRecNoGet, msg::CursorRecNoSet, msg::CursorRecordIsLocked,
                      msg::CursorRecordLockRelease, msg::CursorAutoIncGet, msg::CursorAutoIncSet,
                      msg::CursorSwitchToIndex, msg::CursorDuplicate})
    SetHandler(id, &H::CursorPacked);
  SetHandler(msg::CursorChangePassword, &H::CursorChangePassword);
  SetHandler(msg::CursorCompareBookmarks, &H::CursorCompareBookmarks);
  SetHandler(msg::CursorCompareKeys, &H::CursorCompareKeys);
  SetHandler(msg::CursorRangeSet, &H::CursorRangeSet);
  for (uint16_t id : {msg::DatabaseTablePack, msg::DatabaseTableRebuildIndex, msg::DatabaseTablePack2,
                      msg::DatabaseTableRebuildIndex2, msg::DatabaseTableRecover2})
    SetHandler(id, &H::DatabaseTableTask);
  SetHandler(msg::DatabaseTableBackup, &H::DatabaseTableBackup);
  SetHandler(msg::TaskGetStatus, &H::TaskGetStatus);
  SetHandler(msg::TaskCancel, &H::TaskCancel);
  // Databases and transaction contexts answer the same transaction operations. TransTarget takes
  // each kind other than KindDatabase as a transaction context, so a third kind added here needs a
  // branch there.
  for (uint16_t kind : {msg::KindDatabase, msg::KindTransContext}) {
    SetHandler(kind | msg::OpTransactionStart, &H::TransactionStart);
    SetHandler(kind | msg::OpTransactionStartWith, &H::TransactionStartWith);
    for (uint16_t op : {msg::OpTransactionCommit, msg::OpTransactionRollback, msg::OpTransactionCorrupted})
      SetHandler(kind | op, &H::TransactionSimple);
    SetHandler(kind | msg::OpTransactionGetLevel, &H::TransactionGetLevel);
  }
  for (uint16_t id : {msg::DatabaseTableDelete, msg::DatabaseTableEmpty, msg::DatabaseTableRecover,
                      msg::DatabaseTableExists, msg::DatabaseTableGetDictionary, msg::DatabaseTableDelete2,
                      msg::DatabaseTableEmpty2, msg::DatabaseTableExists2, msg::DatabaseTableGetDictionary2})
    SetHandler(id, &H::DatabaseTableByName);
  SetHandler(msg::DatabaseTableRename, &H::DatabaseTableRename);
  SetHandler(msg::DatabaseTableRename2, &H::DatabaseTableRename);
  SetHandler(msg::DatabaseTableBuild, &H::DatabaseTableBuild);
  SetHandler(msg::DatabaseTableRestructure, &H::DatabaseTableRestructure);
  SetHandler(msg::DatabaseTableRestructure2, &H::DatabaseTableRestructure);
  SetHandler(msg::DatabaseTableAddIndex, &H::DatabaseTableAddIndex);
  SetHandler(msg::DatabaseTableDropIndex, &H::DatabaseTableDropIndex);
  SetHandler(msg::DatabaseTableDropIndex2, &H::DatabaseTableDropIndex);
  SetHandler(msg::DatabaseTableChangePassword, &H::DatabaseTableChangePassword);
  SetHandler(msg::nmDatabaseTableAutoIncGet, &H::DatabaseTableAutoIncGet);
  SetHandler(msg::DatabaseTableGetList, &H::DatabaseList);
  SetHandler(msg::DatabaseGetChangedTables, &H::DatabaseList);
  SetHandler(msg::DatabaseGetFreeSpace, &H::DatabaseGetFreeSpace);
  SetHandler(msg::DatabaseGetPath, &H::DatabaseGetPath);
}

TqrServerCommandHandler::Handler TqrServerCommandHandler::Find(uint32_t id) const {
  // The one id above the table (the first generation's database close) is
  // found by its low 16 bits.
  if (id > 4095) return (id & 0xFFFF) == msg::DatabaseCloseV1 ? &TqrServerCommandHandler::ObjectClose : nullptr;
  // Slots 1 to 4094 can be reached; 0 and 4095 answer null just like an id with no handler, and
  // Process then turns to DefaultHandler.
  if (id == 0 || id >= 4095) return nullptr;
  return table_[id];
}

void TqrServerCommandHandler::LogLine(std::string_view text) const {
  // Tests Logging() itself, so callers check c.Logging mainly to spare the work of building a text
  // that would be dropped.
  if (Logging()) log_->LogText(text, 0, 1, qrLogDefaultCategory, 0, 0, qrLogAllMask);
}

void TqrServerCommandHandler::LogDump(std::string_view label, const void* data, int64_t length) const {
  if (!Logging() || length < 0) return;
  // Only a log that also implements IqrDataDumpLog receives dumps. For another log the cast gives
  // null and the dump is skipped without a word.
  if (auto* dumps = dynamic_cast<IqrDataDumpLog*>(log_))
    dumps->LogData(label, data, length, 0, 1, qrLogDefaultCategory, 0, 0, qrLogAllMask);
}

void TqrServerCommandHandler::LogResult(int32_t result) const {
  if (!Logging()) return;
  if (result == 0) return LogLine("-OK-");
  auto [pendingCode, pendingText] = EqrBaseException::GetPendingError();
  // The pending text is used only when it was recorded for this very code, since one left over
  // from another failure would describe the wrong error. Without a match, result 8706 is logged as
  // "*ERROR* $2202" followed by the general message for that code.
  std::string text = pendingCode == result && !pendingText.empty() ? pendingText : qrErrorCodeToMessage(result);
  LogLine("*ERROR* $" + Hex(static_cast<uint32_t>(result)) + " [" + text + "]");
}

void TqrServerCommandHandler::DefaultHandler(TqrDataMessage& message) { (void)ProcessPlugins(message); }

TqrGuid TqrServerCommandHandler::GetServerGUID() {
  TqrGuid g{};
  // Loads the pointer once and works on that copy. Without an engine the answer keeps its initial
  // zero bytes.
  if (TqrBaseServerEngine* e = engine_.load()) {
    TqrServerGUID s;
    e->GetServerGUID(s);
    std::memcpy(g.data(), s.Bytes, g.size());
  }
  return g;
}

// Opens a session in the engine and returns its handle. The checks run in the order version,
// engine, user, and the first to fail decides the error. An empty users_ list skips the user check
// here, but the name and password go to the engine either way.
int32_t TqrServerCommandHandler::AddSession(TqrBaseTransport& transport, const std::string& userName,
                                            const std::string& password, const std::string& address,
                                            uint32_t timeout, uint32_t clientVersion, uint32_t& sessionId,
                                            uint32_t& serverVersion) {
  if (Logging()) {
    LogLine("AddSession");
    LogLine(FieldLine("UserID", userName));
    LogLine(FieldLine("Timeout", std::to_string(static_cast<int32_t>(timeout))));
    LogLine(FieldLine("ClientVers", std::to_string(static_cast<int32_t>(clientVersion))));
  }
  // Both outputs are set before any check, so a refused client still learns the server's version
  // and gets session id 0.
  sessionId = 0;
  serverVersion = qrCommandHandlerServerVersion;
  int32_t r = 0;
  TqrBaseServerEngine* engine = engine_.load();
  // Only the hundreds are compared, and only a newer client is refused. If the server were at 750,
  // a client at 799 would pass, as both give 7, while one at 800 would be turned away.
  if (qrCommandHandlerServerVersion / 100 < clientVersion / 100) {
    r = qrErrIncompatibleVersion;
  } else if (engine == nullptr) {
    r = qrErrNoServerEngine;
  } else if (!users_.empty() && !KnownUser(users_, userName, password)) {
    // One answer for a wrong name and a wrong password.
    EqrBaseException::SetPendingError(0, {});
    r = qrErrUnknownUser;
  } else {
    TqrAbstractSession* s = nullptr;
    r = engine->SessionOpenVersioned(s, userName, password, address, timeout, static_cast<int32_t>(clientVersion));
    if (r == 0) {
      // Set before the handle leaves this function and before the listeners are told, so nobody
      // who learns of the session here finds it without its path setting.
      s->SetPathsRestricted(pathsRestricted_);
      sessionId = s->GetHandle();
      NotifySessionAdded(transport, userName, sessionId);
    }
  }
  LogResult(r);
  return r;
}

// The frame RemoveSession and SessionFailed share: the log header, the
// session found by its handle, the result logged.
template <class F>
int32_t TqrServerCommandHandler::OnSession(const char* label, uint32_t sessionId, F&& action) {
  if (Logging()) {
    LogLine(label);
    LogLine(FieldLine("SessionID", Hex(sessionId)));
  }
  int32_t r = 0;
  if (engine_.load() == nullptr) {
    r = qrErrNoServerEngine;
  } else {
    try {
      TqrAbstractSession* s = nullptr;
      r = TqrAbstractSession::SessionFromHandle(sessionId, s);
      // The action runs only on a session that was found. Whatever the lookup or the action throws
      // is answered as qrErrInvalidHandle and does not reach the caller.
      if (r == 0) action(s);
    } catch (...) {
      r = qrErrInvalidHandle;
    }
  }
  LogResult(r);
  return r;
}

int32_t TqrServerCommandHandler::RemoveSession(TqrBaseTransport& transport, uint32_t sessionId) {
  // Done outside OnSession, so the session's filters are dropped even when there is no engine or
  // the handle is no longer known.
  ForgetSessionFilters(sessionId);
  return OnSession("RemoveSession", sessionId, [&](TqrAbstractSession* s) {
    // The listeners are told first, while the session object still exists; SafeFree comes last
    // because s must not be used after it.
    NotifySessionRemoved(transport, sessionId);
    TqrAbstractServerObject::SafeFree(s);
  });
}

void TqrServerCommandHandler::SessionFailed(TqrBaseTransport& transport, uint32_t sessionId) {
  (void)OnSession("SessionFailed", sessionId, [&](TqrAbstractSession* s) {
    NotifySessionLost(transport, sessionId);
    // Unlike RemoveSession, this path does not call SafeFree and leaves the filters in place. The
    // function returns nothing, so an unknown handle shows only in the log.
    qrMarkSessionFailed(s, true);
  });
}

void TqrServerCommandHandler::Process(TqrDataMessage& message) {
  Handler h = Find(message.MessageId);
  // An id without a handler leaves here before a Call is built, so Process sends no reply of its
  // own for it.
  if (h == nullptr) return DefaultHandler(message);
  // Logging is sampled once for the request, so tests of c.Logging within one handler agree with
  // each other even if the log is switched meanwhile.
  Call c(message, Logging());
  try {
    (this->*h)(c);
  } catch (const BadRequestBody&) {
    // Comes from Call's Read functions when the body does not decode. The handlers below read the
    // body first, so no object has been looked up or changed by then.
    c.Result = qrErrInvalidParameter;
    c.Reply.clear();
    LogResult(c.Result);
  } catch (...) {
    // A filer value of the wrong kind, or one running past the body.
    qrConvertException();
    c.Result = qrErrUnexpected;
    // A handler may have filled part of the reply before it threw; clearing it keeps half an
    // answer from going out with the error code.
    c.Reply.clear();
    LogResult(c.Result);
  }
  try {
    // Runs after both handlers of exceptions, so it works on the final result and reply, for
    // failed requests as well, and before anything is sent.
    HideServedPaths(c);
  } catch (...) {
    // The text goes as it was; the reply goes whatever happens.
    EqrBaseException::SetPendingError(0, {});
  }
  // Sends c.ReplyId, which starts as the request's message id. An empty reply goes as a null
  // pointer with length 0, not as the data pointer of an empty vector.
  TqrBaseTransport::Reply(c.ReplyId, c.Result, c.Reply.empty() ? nullptr : c.Reply.data(),
                          static_cast<uint32_t>(c.Reply.size()));
}

// ---- the handler pattern's pieces ------------------------------------------------

void TqrServerCommandHandler::LogHeader(const Call& c, bool sessionLine, LogFields fields) const {
  if (!c.Logging) return;
  LogLine(qrMessageLogName(c.Id));
  // Messages whose layout has no session line pass false for sessionLine; the extra fields follow
  // in the order given.
  if (sessionLine) LogLine(FieldLine("SessionID", Hex(c.Msg.SessionHandle)));
  for (const auto& [label, value] : fields) LogLine(FieldLine(label, value));
}

void TqrServerCommandHandler::LogFieldsAfterOk(const Call& c, LogFields fields) const {
  if (!c.Logging) return;
  LogResult(c.Result);
  // Output values mean something only when the operation succeeded, so after an error just the
  // error line is written.
  if (c.Result == 0)
    for (const auto& [label, value] : fields) LogLine(FieldLine(label, value));
}

namespace {

// The kind's object for the per-object messages: the session itself, a
// database or a transaction context.
int32_t PerObject(TqrServerCommandHandler::Call& c, uint32_t handle, TqrExtendableServerObject*& object) {
  object = nullptr;
  const uint16_t kind = c.Id & 0xFF00;
  // Must come first: it fills c.Session, which the session branch returns directly and which
  // ObjectOfSession then uses without a second lookup.
  int32_t r = CallingSession(c);
  if (r != 0) return r;
  if (kind == msg::KindSession) {
    object = c.Session;
  } else if (kind == msg::KindDatabase || kind == msg::KindDatabaseV1) {
    // The typed local is needed because ObjectOfSession deduces the class to look for from the
    // pointer it is given; the result is then widened to the common base.
    TqrAbstractDatabase* d = nullptr;
    r = ObjectOfSession(c, handle, d);
    object = d;
  } else if (kind == msg::KindCursor) {
    TqrAbstractCursor* cur = nullptr;
    r = ObjectOfSession(c, handle, cur);
    object = cur;
  } else if (kind == msg::KindStatement) {
    TqrAbstractStatement* st = nullptr;
    r = ObjectOfSession(c, handle, st);
    object = st;
  } else if (kind == msg::KindTask) {
    TqrAbstractTaskInfo* t = nullptr;
    r = ObjectOfSession(c, handle, t);
    object = t;
  } else {
    // Any kind not named above is looked up as a transaction context, so a new kind needs its own
    // branch before this one.
    TqrAbstractTransContext* t = nullptr;
    r = ObjectOfSession(c, handle, t);
    object = t;
  }
  return r;
}

// Gives the log label for the handle a message carries. The three database kinds share one label,
// and a session gets an empty one because its messages have no handle besides the session's own.
std::string HandleLabel(uint16_t id) {
  switch (id & 0xFF00) {
    case msg::KindDatabase:
    case msg::KindDatabase2:
    case msg::KindDatabaseV1: return "DBaseID";
    case msg::KindCursor: return "CursorID";
    case msg::KindStatement: return "StmtID";
    case msg::KindTask: return "TaskID";
    case msg::KindTransContext: return "TransCtx";
    default: return "";
  }
}

}  // namespace

// ---- per-object messages ------------------------------------------------------------

void TqrServerCommandHandler::ObjectSetTimeout(Call& c) {
  const bool session = (c.Id & 0xFF00) == msg::KindSession;
  // A session's body carries just the timeout, so it is read in the shorter layout into the same
  // struct. Its Handle is then not taken from the wire, which does no harm because PerObject
  // ignores the handle for a session.
  const auto b = c.ReadGeneration<wire::HandleTimeoutBody, wire::TimeoutBody>(session);
  const uint32_t handle = b.Handle;
  const int32_t timeout = b.Value;
  LogHeader(c, true, {});
  if (c.Logging && !session) LogLine(FieldLine(HandleLabel(c.Id), Hex(handle)));
  LogLine(c.Logging ? FieldLine("Timeout", std::to_string(timeout)) : std::string());
  TqrExtendableServerObject* o = nullptr;
  c.Result = PerObject(c, handle, o);
  // An unchecked downcast, valid only because the constructor registers this handler for kinds
  // whose classes have a timeout. The signed wire value is passed on as unsigned, so -1 becomes
  // 0xFFFFFFFF.
  if (c.Result == 0) static_cast<TqrAbstractTimeoutObject*>(o)->SetTimeout(static_cast<uint32_t>(timeout));
  LogResult(c.Result);
}

void TqrServerCommandHandler::ObjectOption(Call& c) {
  const bool session = (c.Id & 0xFF00) == msg::KindSession;
  const uint8_t op = c.Id & 0xFF;
  // These two flags decide the body layout, the log lines and the reply, so a new option operation
  // must be sorted into them first.
  const bool list = op == msg::OpOptionList || op == msg::OpOptionListEffective, set = op == msg::OpOptionSet;
  // The option bodies differ only by which of handle, name and value they carry.
  wire::OptionSetBody b;
  // Picks the layout by two questions: is the target the session (no handle), and is the operation
  // set, by name, or list. A session list request matches none of the branches, since it carries
  // no field, and b stays as constructed.
  if (session && set) b = c.ReadAs<wire::OptionSetBody, wire::SessionOptionSetBody>();
  else if (session && !list) b = c.ReadAs<wire::OptionSetBody, wire::SessionOptionNameBody>();
  else if (set) b = c.Read<wire::OptionSetBody>();
  else if (!list) b = c.ReadAs<wire::OptionSetBody, wire::OptionNameBody>();
  else if (!session) b = c.ReadAs<wire::OptionSetBody, wire::OptionListBody>();
  const uint32_t handle = b.Handle;
  std::string name = std::move(b.Name), value = std::move(b.Value);
  if (c.Logging) {
    LogLine(qrMessageLogName(c.Id));
    LogLine(FieldLine("SessionID", Hex(c.Msg.SessionHandle)));
    if (!session) LogLine(FieldLine(HandleLabel(c.Id), Hex(handle)));
    if (!list) LogLine(FieldLine("Name", name));
    if (set) LogLine(FieldLine("Value", value));
  }
  TqrExtendableServerObject* o = nullptr;
  c.Result = PerObject(c, handle, o);
  if (c.Result == 0) {
    TqrStrings names;
    // The default case is OpOptionListEffective, the only registered operation left. The variable
    // value is input for a set and output for the two get operations.
    switch (op) {
      case msg::OpOptionClear: c.Result = o->OptionClear(name); break;
      case msg::OpOptionSet: c.Result = o->OptionSet(name, value); break;
      case msg::OpOptionGet: c.Result = o->OptionGet(name, value); break;
      case msg::OpOptionGetEffective: c.Result = o->OptionGetEffective(name, value); break;
      case msg::OpOptionList: c.Result = o->OptionList(names); break;
      default: c.Result = o->OptionListEffective(names); break;
    }
    // Only the get and list operations have a reply body; clear and set answer with the result
    // code alone.
    if (c.Result == 0 && (op == msg::OpOptionGet || op == msg::OpOptionGetEffective)) c.Put(wire::StringReply{value});
    else if (c.Result == 0 && list) c.Put(wire::StringListReply{names});
  }
  LogResult(c.Result);
}

void TqrServerCommandHandler::ObjectClose(Call& c) {
  const uint32_t handle = c.Read<wire::HandleBody>().Handle;
  if (c.Logging) {
    LogLine(qrMessageLogName(c.Id));
    LogLine(FieldLine("SessionID", Hex(c.Msg.SessionHandle)));
    LogLine(FieldLine(HandleLabel(c.Id), Hex(handle)));
  }
  TqrExtendableServerObject* o = nullptr;
  c.Result = PerObject(c, handle, o);
  if (c.Result == 0) TqrAbstractServerObject::SafeFree(o);
  // Runs only after the cursor was found in the calling session, so a wrong handle cannot drop
  // filters that belong to another cursor. It uses the handle from the body, because the object
  // has been released by now.
  if (c.Result == 0 && c.Id == msg::CursorClose) ForgetCursorFilters(handle);
  LogResult(c.Result);
}

// ---- transactions -----------------------------------------------------------------

namespace {

// The database or transaction context the body's handle names.
int32_t TransTarget(TqrServerCommandHandler::Call& c, uint32_t handle, TqrBaseTransContext*& target) {
  target = nullptr;
  // A database can itself be the target of a transaction, as its class converts to
  // TqrBaseTransContext. Each other kind is looked up as a separate transaction context.
  if ((c.Id & 0xFF00) == msg::KindDatabase) {
    TqrAbstractDatabase* d = nullptr;
    int32_t r = ObjectOfSession(c, handle, d);
    target = d;
    return r;
  }
  TqrAbstractTransContext* t = nullptr;
  int32_t r = ObjectOfSession(c, handle, t);
  target = t;
  return r;
}

}  // namespace

void TqrServerCommandHandler::TransactionStart(Call& c) {
  const auto req = c.Read<wire::TransactionStartBody>();
  const auto& handle = req.Handle;
  const auto& failSafe = req.FailSafe;
  const auto& snapshot = req.Snapshot;
  LogHeader(c, true, {});
  if (c.Logging) {
    LogLine(FieldLine(HandleLabel(c.Id), Hex(handle)));
    LogLine(FieldLine("FailSafe", Bool(failSafe)));
    LogLine(FieldLine("Snapshot", Bool(snapshot)));
  }
  TqrBaseTransContext* t = nullptr;
  c.Result = TransTarget(c, handle, t);
  // Starts only when the target was found; otherwise the lookup's error stays in c.Result and
  // becomes the answer.
  if (c.Result == 0) c.Result = t->TransactionStart(failSafe, snapshot);
  LogResult(c.Result);
}

void TqrServerCommandHandler::TransactionStartWith(Call& c) {
  const auto req = c.Read<wire::TransactionStartWithBody>();
  const auto& handle = req.Handle;
  const auto& failSafe = req.FailSafe;
  const auto& snapshot = req.Snapshot;
  const auto& handles = req.Cursors;
  // Every cursor first: a bad one stops everything, before the log header.
  std::vector<TqrAbstractCursor*> cursors;
  c.Result = CallingSession(c);
  // An empty list passes straight through and gives an empty vector. A handle sent twice is looked
  // up twice and puts its cursor in the vector twice.
  for (uint32_t h : handles) {
    if (c.Result != 0) break;
    TqrAbstractCursor* cur = nullptr;
    c.Result = ObjectOfSession(c, h, cur);
    // After a failed lookup this may add a null pointer, but the next round breaks off and the
    // return below keeps the vector from being used.
    cursors.push_back(cur);
  }
  // The log then shows only the result line, without the message name or session, because the
  // header has not been written yet.
  if (c.Result != 0) return LogResult(c.Result);
  LogHeader(c, true, {});
  if (c.Logging) {
    LogLine(FieldLine(HandleLabel(c.Id), Hex(handle)));
    LogLine(FieldLine("FailSafe", Bool(failSafe)));
    LogLine(FieldLine("Snapshot", Bool(snapshot)));
  }
  TqrBaseTransContext* t = nullptr;
  c.Result = TransTarget(c, handle, t);
  if (c.Result == 0) c.Result = t->TransactionStartWith(failSafe, snapshot, cursors);
  LogResult(c.Result);
}

void TqrServerCommandHandler::TransactionSimple(Call& c) {
  const uint32_t handle = c.Read<wire::HandleBody>().Handle;
  LogHeader(c, true, {});
  if (c.Logging) LogLine(FieldLine(HandleLabel(c.Id), Hex(handle)));
  TqrBaseTransContext* t = nullptr;
  c.Result = TransTarget(c, handle, t);
  if (c.Result == 0) {
    const uint8_t op = c.Id & 0xFF;
    // The last arm stands for OpTransactionCorrupted without testing for it. The constructor
    // registers only these three operations, so another one added there would mark the transaction
    // corrupted unless it gets its own arm.
    c.Result = op == msg::OpTransactionCommit     ? t->TransactionCommit()
               : op == msg::OpTransactionRollback ? t->TransactionRollback()
                                                  : t->TransactionCorrupted();
  }
  LogResult(c.Result);
}

void TqrServerCommandHandler::TransactionGetLevel(Call& c) {
  const uint32_t handle = c.Read<wire::HandleBody>().Handle;
  LogHeader(c, true, {});
  if (c.Logging) LogLine(FieldLine(HandleLabel(c.Id), Hex(handle)));
  // Puts a level of 0 in the reply beforehand, so an answer with an error code still has a body of
  // the expected shape.
  c.Put(wire::Value32Reply{});
  int32_t level = 0;
  TqrBaseTransContext* t = nullptr;
  c.Result = TransTarget(c, handle, t);
  if (c.Result == 0) c.Result = t->TransactionGetLevel(level);
  // The level travels as its 32-bit pattern, so -1 would go out as 0xFFFFFFFF, while the log line
  // below prints it signed.
  if (c.Result == 0) c.Put(wire::Value32Reply{static_cast<uint32_t>(level)});
  LogFieldsAfterOk(c, {{"TransLvl", std::to_string(level)}});
}

}  // namespace qr
