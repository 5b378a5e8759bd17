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

constexpr std::string_view kKindListNames[] = {"setAutoIncEngines",        "setBlobEngines",
                                               "setIndicesEngines",        "setEncryptionEngines",
                                               "setDefaultDescriptors",    "setValidationDescriptors",
                                               "setRecordDescriptors",     "setRIActionDescriptors"};
constexpr std::string_view kOpenModeNames[] = {"omReadOnly", "omWriteOnly", "omReadWrite"};
constexpr std::string_view kShareModeNames[] = {"smExclusive", "smShared", "smShareRead"};
constexpr std::string_view kScopeNames[] = {"tsPersistent", "tsTempGlobal", "tsTempDatabase", "tsTempUnnamed"};

// Equal texts, compared in a time that does not tell how much of a password
// matched.
bool SameSecret(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ (b.empty() ? 0 : b[i % b.size()]));
  return diff == 0;
}

bool KnownUser(const std::vector<std::pair<std::string, std::string>>& users, const std::string& name,
               const std::string& password) {
  bool known = false;
  for (const auto& [n, p] : users) known |= n == name && SameSecret(p, password);
  return known;
}

}  // namespace

void TqrServerCommandHandler::SetServerEngine(TqrBaseServerEngine* engine) {
  TqrBaseServerEngine* old = engine_.load();
  if (old == engine) return;
  if (old != nullptr) UnlinkFrom(old);
  engine_.store(engine);
  if (engine != nullptr) LinkTo(engine);
}

bool TqrServerCommandHandler::DependsOn(TqrComponent* component) const {
  return (component != nullptr && component == engine_.load()) || TqrBaseCommandHandler::DependsOn(component);
}

void TqrServerCommandHandler::HandleNotification(TqrComponent* sender, uint8_t action, void* data) {
  TqrBaseCommandHandler::HandleNotification(sender, action, data);
  if (action == qrnaDestroying && sender != nullptr && sender == engine_.load()) {
    Deactivate();
    engine_.store(nullptr);
  }
}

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
  SetHandler(msg::SessionDatabaseOpen2, &H::SessionDatabaseOpen2);
  SetHandler(msg::SessionGetRegisteredEngines, &H::SessionGetRegisteredEngines);
  SetHandler(msg::SessionPasswordAdd, &H::SessionPassword);
  SetHandler(msg::SessionPasswordRemove, &H::SessionPassword);
  SetHandler(msg::SessionPasswordRemoveAll, &H::SessionPassword);
  SetHandler(msg::SessionTransContextCreate, &H::SessionTransContextCreate);
  SetHandler(msg::SessionFailed, &H::SessionFailedMessage);
  SetHandler(msg::SessionFailedPermanent, &H::SessionFailedMessage);
  for (uint16_t kind :
       {msg::KindSession, msg::KindDatabase, msg::KindCursor, msg::KindStatement, msg::KindTransContext})
    SetHandler(kind | msg::OpSetTimeout, &H::ObjectSetTimeout);
  for (uint16_t kind :
       {msg::KindSession, msg::KindDatabase, msg::KindCursor, msg::KindStatement, msg::KindTask, msg::KindTransContext})
    for (uint16_t op = msg::OpOptionClear; op <= msg::OpOptionListEffective; ++op)
      SetHandler(kind | op, &H::ObjectOption);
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
  if (id == 0 || id >= 4095) return nullptr;
  return table_[id];
}

void TqrServerCommandHandler::LogLine(std::string_view text) const {
  if (Logging()) log_->LogText(text, 0, 1, qrLogDefaultCategory, 0, 0, qrLogAllMask);
}

void TqrServerCommandHandler::LogDump(std::string_view label, const void* data, int64_t length) const {
  if (!Logging() || length < 0) return;
  if (auto* dumps = dynamic_cast<IqrDataDumpLog*>(log_))
    dumps->LogData(label, data, length, 0, 1, qrLogDefaultCategory, 0, 0, qrLogAllMask);
}

void TqrServerCommandHandler::LogResult(int32_t result) const {
  if (!Logging()) return;
  if (result == 0) return LogLine("-OK-");
  auto [pendingCode, pendingText] = EqrBaseException::GetPendingError();
  std::string text = pendingCode == result && !pendingText.empty() ? pendingText : qrErrorCodeToMessage(result);
  LogLine("*ERROR* $" + Hex(static_cast<uint32_t>(result)) + " [" + text + "]");
}

void TqrServerCommandHandler::DefaultHandler(TqrDataMessage& message) { (void)ProcessPlugins(message); }

TqrGuid TqrServerCommandHandler::GetServerGUID() {
  TqrGuid g{};
  if (TqrBaseServerEngine* e = engine_.load()) {
    TqrServerGUID s;
    e->GetServerGUID(s);
    std::memcpy(g.data(), s.Bytes, g.size());
  }
  return g;
}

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
  sessionId = 0;
  serverVersion = qrCommandHandlerServerVersion;
  int32_t r = 0;
  TqrBaseServerEngine* engine = engine_.load();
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
      if (r == 0) action(s);
    } catch (...) {
      r = qrErrInvalidHandle;
    }
  }
  LogResult(r);
  return r;
}

int32_t TqrServerCommandHandler::RemoveSession(TqrBaseTransport& transport, uint32_t sessionId) {
  ForgetSessionFilters(sessionId);
  return OnSession("RemoveSession", sessionId, [&](TqrAbstractSession* s) {
    NotifySessionRemoved(transport, sessionId);
    TqrAbstractServerObject::SafeFree(s);
  });
}

void TqrServerCommandHandler::SessionFailed(TqrBaseTransport& transport, uint32_t sessionId) {
  (void)OnSession("SessionFailed", sessionId, [&](TqrAbstractSession* s) {
    NotifySessionLost(transport, sessionId);
    qrMarkSessionFailed(s, true);
  });
}

void TqrServerCommandHandler::Process(TqrDataMessage& message) {
  Handler h = Find(message.MessageId);
  if (h == nullptr) return DefaultHandler(message);
  Call c(message, Logging());
  try {
    (this->*h)(c);
  } catch (const BadRequestBody&) {
    c.Result = qrErrInvalidParameter;
    c.Reply.clear();
    LogResult(c.Result);
  } catch (...) {
    // A filer value of the wrong kind, or one running past the body.
    qrConvertException();
    c.Result = qrErrUnexpected;
    c.Reply.clear();
    LogResult(c.Result);
  }
  try {
    HideServedPaths(c);
  } catch (...) {
    // The text goes as it was; the reply goes whatever happens.
    EqrBaseException::SetPendingError(0, {});
  }
  TqrBaseTransport::Reply(c.ReplyId, c.Result, c.Reply.empty() ? nullptr : c.Reply.data(),
                          static_cast<uint32_t>(c.Reply.size()));
}

// ---- the handler pattern's pieces ------------------------------------------------

void TqrServerCommandHandler::LogHeader(const Call& c, bool sessionLine, LogFields fields) const {
  if (!c.Logging) return;
  LogLine(qrMessageLogName(c.Id));
  if (sessionLine) LogLine(FieldLine("SessionID", Hex(c.Msg.SessionHandle)));
  for (const auto& [label, value] : fields) LogLine(FieldLine(label, value));
}

void TqrServerCommandHandler::LogFieldsAfterOk(const Call& c, LogFields fields) const {
  if (!c.Logging) return;
  LogResult(c.Result);
  if (c.Result == 0)
    for (const auto& [label, value] : fields) LogLine(FieldLine(label, value));
}

namespace {

// The kind's object for the per-object messages: the session itself, a
// database or a transaction context.
int32_t PerObject(TqrServerCommandHandler::Call& c, uint32_t handle, TqrExtendableServerObject*& object) {
  object = nullptr;
  const uint16_t kind = c.Id & 0xFF00;
  int32_t r = CallingSession(c);
  if (r != 0) return r;
  if (kind == msg::KindSession) {
    object = c.Session;
  } else if (kind == msg::KindDatabase || kind == msg::KindDatabaseV1) {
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
    TqrAbstractTransContext* t = nullptr;
    r = ObjectOfSession(c, handle, t);
    object = t;
  }
  return r;
}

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

// A reader over one byte field of a request (a dictionary, an index, the
// streams of a restructure); the stream under it lives as long as it does.
class BodyFieldReader {
 public:
  explicit BodyFieldReader(TqrBodyBytes bytes)
      : in_(create<RequestBodyStream>(bytes.data(), static_cast<int64_t>(bytes.size()))),
        reader_(create<TqrReader>(in_.get())) {}
  TqrReader& operator*() const { return *reader_; }
  TqrReader* operator->() const { return reader_.get(); }

 private:
  qrOwned<RequestBodyStream> in_;
  qrOwned<TqrReader> reader_;
};

// An index message's body in either generation, as the second.
wire::TableIndex2Body ReadTableIndex(TqrServerCommandHandler::Call& c, uint16_t firstGeneration) {
  if (c.Id != firstGeneration) return c.Read<wire::TableIndex2Body>();
  const auto first = c.Read<wire::TableIndexBody>();
  wire::TableIndex2Body b;
  b.Handle = first.Handle;
  b.Table = first.Table;
  b.Index = first.Index;
  b.IndexId = first.IndexId;
  return b;
}

}  // namespace

// ---- session messages ---------------------------------------------------------------

void TqrServerCommandHandler::SessionAliasAdd(Call& c) {
  const auto req = c.Read<wire::AliasAddBody>();
  const auto& alias = req.Alias;
  const auto& path = req.Path;
  LogHeader(c, true, {{"Alias", alias}, {"Path", path}});
  c.Result = CallingSession(c);
  if (c.Result == 0) c.Result = CheckAliasChange(c, alias);
  if (c.Result == 0) c.Result = c.Session->AliasAdd(alias, path);
  LogResult(c.Result);
}

void TqrServerCommandHandler::SessionAliasDelete(Call& c) {
  const std::string alias = c.Read<wire::AliasBody>().Alias;
  LogHeader(c, true, {{"Alias", alias}});
  c.Result = CallingSession(c);
  if (c.Result == 0) c.Result = CheckAliasChange(c, alias);
  if (c.Result == 0) c.Result = c.Session->AliasDelete(alias);
  LogResult(c.Result);
}

void TqrServerCommandHandler::SessionAliasModify(Call& c) {
  const auto req = c.Read<wire::AliasModifyBody>();
  const auto& alias = req.Alias;
  const auto& name = req.NewName;
  const auto& path = req.NewPath;
  LogHeader(c, true, {{"Alias", alias}, {"NewName", name}, {"NewPath", path}});
  c.Result = CallingSession(c);
  if (c.Result == 0) c.Result = CheckAliasChange(c, alias, name);
  if (c.Result == 0) c.Result = c.Session->AliasModify(alias, name, path);
  LogResult(c.Result);
}

void TqrServerCommandHandler::SessionAliasGetList(Call& c) {
  LogHeader(c, true, {});
  c.Result = CallingSession(c);
  TqrAliasList list;
  if (c.Result == 0) c.Result = c.Session->AliasGetList(list);
  if (c.Result == 0) {
    wire::AliasListReply reply;
    for (const TqrAliasDescriptor& a : list) reply.Aliases.emplace_back(a.Name, a.Path);
    c.Put(reply);
  }
  LogResult(c.Result);
}

void TqrServerCommandHandler::SessionAliasGetPath(Call& c) {
  const std::string alias = c.Read<wire::AliasBody>().Alias;
  LogHeader(c, true, {{"Alias", alias}});
  c.Put(wire::AliasBody{});
  std::string path;
  c.Result = CallingSession(c);
  if (c.Result == 0) c.Result = c.Session->AliasGetPath(alias, path);
  // A short string holds 255 characters: a longer path would reach the
  // client as another folder.
  if (c.Result == 0 && path.size() > 255) c.Result = qrErrInvalidParameter;
  if (c.Result == 0) c.Put(wire::AliasBody{path});
  LogFieldsAfterOk(c, {{"Path", path}});
}

void TqrServerCommandHandler::SessionCloseInactive(Call& c) {
  LogHeader(c, true, {});
  c.Result = CallingSession(c);
  if (c.Result == 0)
    c.Result =
        c.Id == msg::SessionCloseInactiveFolders ? c.Session->CloseInactiveFolders() : c.Session->CloseInactiveTables();
  LogResult(c.Result);
}

void TqrServerCommandHandler::SessionDatabaseOpen(Call& c) {
  auto req = c.Read<wire::DatabaseOpenBody>();
  auto& type = req.AliasType;
  auto& alias = req.Alias;
  auto& om = req.OpenMode;
  auto& sm = req.ShareMode;
  auto& timeout = req.Timeout;
  LogHeader(c, true,
            {{"AliasType", type}, {"Alias", alias}, {"OpenMode", std::string(kOpenModeNames[om])},
             {"ShareMode", std::string(kShareModeNames[sm])}, {"Timeout", std::to_string(timeout)}});
  c.Put(wire::Value32Reply{});
  TqrAbstractDatabase* db = nullptr;
  c.Result = CallingSession(c);
  if (c.Result == 0) c.Result = CheckDatabaseLimit(c);
  if (c.Result == 0) c.Result = CheckPathOpen(c, type, alias);
  if (c.Result == 0)
    c.Result = c.Session->DatabaseOpen(db, type, alias, nullptr, TqrOpenMode(om), TqrShareMode(sm),
                                       static_cast<uint32_t>(timeout));
  if (c.Result == 0) c.Put(wire::Value32Reply{db->GetHandle()});
  LogFieldsAfterOk(c, {{"DBaseID", Hex(db ? db->GetHandle() : 0)}});
}

void TqrServerCommandHandler::SessionDatabaseOpen2(Call& c) {
  auto req = c.Read<wire::DatabaseOpen2Body>();
  auto& type = req.AliasType;
  auto& alias = req.Alias;
  auto& ctxHandle = req.Context;
  auto& om = req.OpenMode;
  auto& sm = req.ShareMode;
  auto& timeout = req.Timeout;
  LogHeader(c, true,
            {{"AliasType", type}, {"Alias", alias}, {"OpenMode", std::string(kOpenModeNames[om])},
             {"ShareMode", std::string(kShareModeNames[sm])}, {"Timeout", std::to_string(timeout)}});
  TqrAbstractTransContext* ctx = nullptr;
  c.Result = CallingSession(c);
  if (c.Result == 0 && ctxHandle != 0) c.Result = ObjectOfSession(c, static_cast<uint32_t>(ctxHandle), ctx);
  if (c.Result == 0) c.Result = CheckDatabaseLimit(c);
  if (c.Result == 0) c.Result = CheckPathOpen(c, type, alias);
  TqrAbstractDatabase* db = nullptr;
  if (c.Result == 0)
    c.Result = c.Session->DatabaseOpen(db, type, alias, ctx, TqrOpenMode(om), TqrShareMode(sm),
                                       static_cast<uint32_t>(timeout));
  uint32_t ownCtx = 0;
  if (c.Result == 0) {
    if (ctx == nullptr) ownCtx = db->GetTransContext() ? db->GetTransContext()->GetHandle() : 0;
    c.Put(wire::DatabaseOpen2Reply{ctx == nullptr, ownCtx, db->GetHandle()});
  }
  if (c.Logging) {
    LogResult(c.Result);
    if (c.Result == 0) {
      if (ctx == nullptr) LogLine(FieldLine("TransCtx", Hex(ownCtx)));
      LogLine(FieldLine("DBaseID", Hex(db->GetHandle())));
    }
  }
}

void TqrServerCommandHandler::SessionGetRegisteredEngines(Call& c) {
  const uint8_t kind = c.Read<wire::RegisteredEnginesBody>().Kind;
  LogHeader(c, true, {{"SubEngine", std::string(kKindListNames[kind])}});
  TqrStrings list;
  c.Result = CallingSession(c);
  if (c.Result == 0) c.Result = c.Session->GetRegisteredEngines(TqrClassListType(kind), list);
  if (c.Result == 0) c.Put(wire::StringListReply{list});
  LogResult(c.Result);
}

void TqrServerCommandHandler::SessionPassword(Call& c) {
  std::string password;
  if (c.Id != msg::SessionPasswordRemoveAll) password = c.Read<wire::PasswordBody>().Value;
  LogHeader(c, true, {});
  c.Result = CallingSession(c);
  if (c.Result == 0) {
    if (c.Id == msg::SessionPasswordAdd)
      c.Result = c.Session->PasswordAdd(password);
    else if (c.Id == msg::SessionPasswordRemove)
      c.Result = c.Session->PasswordRemove(password);
    else c.Result = c.Session->PasswordRemoveAll();
  }
  LogResult(c.Result);
}

void TqrServerCommandHandler::SessionTransContextCreate(Call& c) {
  const int32_t timeout = c.Read<wire::TimeoutBody>().Value;
  LogHeader(c, false, {{"Timeout", std::to_string(timeout)}});
  c.Put(wire::Value32Reply{});
  TqrAbstractTransContext* ctx = nullptr;
  c.Result = CallingSession(c);
  if (c.Result == 0) c.Result = c.Session->TransContextCreate(ctx, static_cast<uint32_t>(timeout));
  if (c.Result == 0) c.Put(wire::Value32Reply{ctx->GetHandle()});
  LogFieldsAfterOk(c, {{"TransCtx", Hex(ctx ? ctx->GetHandle() : 0)}});
}

void TqrServerCommandHandler::SessionFailedMessage(Call& c) {
  LogHeader(c, true, {});
  c.Result = CallingSession(c);
  if (c.Result == 0) qrMarkSessionFailed(c.Session, c.Id == msg::SessionFailedPermanent);
  LogResult(c.Result);
}

// ---- per-object messages ------------------------------------------------------------

void TqrServerCommandHandler::ObjectSetTimeout(Call& c) {
  const bool session = (c.Id & 0xFF00) == msg::KindSession;
  wire::HandleTimeoutBody b;
  if (session) b.Value = c.Read<wire::TimeoutBody>().Value;
  else b = c.Read<wire::HandleTimeoutBody>();
  const uint32_t handle = b.Handle;
  const int32_t timeout = b.Value;
  LogHeader(c, true, {});
  if (c.Logging && !session) LogLine(FieldLine(HandleLabel(c.Id), Hex(handle)));
  LogLine(c.Logging ? FieldLine("Timeout", std::to_string(timeout)) : std::string());
  TqrExtendableServerObject* o = nullptr;
  c.Result = PerObject(c, handle, o);
  if (c.Result == 0) static_cast<TqrAbstractTimeoutObject*>(o)->SetTimeout(static_cast<uint32_t>(timeout));
  LogResult(c.Result);
}

void TqrServerCommandHandler::ObjectOption(Call& c) {
  const bool session = (c.Id & 0xFF00) == msg::KindSession;
  const uint8_t op = c.Id & 0xFF;
  const bool list = op == msg::OpOptionList || op == msg::OpOptionListEffective, set = op == msg::OpOptionSet;
  // The option bodies differ only by which of handle, name and value they carry.
  const auto all = [](const auto& b) { return wire::OptionSetBody{b.Handle, b.Name, b.Value}; };
  wire::OptionSetBody b;
  if (session && set) b = all(c.Read<wire::SessionOptionSetBody>());
  else if (session && !list) b = all(c.Read<wire::SessionOptionNameBody>());
  else if (set) b = c.Read<wire::OptionSetBody>();
  else if (!list) b = all(c.Read<wire::OptionNameBody>());
  else if (!session) b = all(c.Read<wire::OptionListBody>());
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
    switch (op) {
      case msg::OpOptionClear: c.Result = o->OptionClear(name); break;
      case msg::OpOptionSet: c.Result = o->OptionSet(name, value); break;
      case msg::OpOptionGet: c.Result = o->OptionGet(name, value); break;
      case msg::OpOptionGetEffective: c.Result = o->OptionGetEffective(name, value); break;
      case msg::OpOptionList: c.Result = o->OptionList(names); break;
      default: c.Result = o->OptionListEffective(names); break;
    }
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
  if (c.Result == 0 && c.Id == msg::CursorClose) ForgetCursorFilters(handle);
  LogResult(c.Result);
}

// ---- transactions -----------------------------------------------------------------

namespace {

// The database or transaction context the body's handle names.
int32_t TransTarget(TqrServerCommandHandler::Call& c, uint32_t handle, TqrBaseTransContext*& target) {
  target = nullptr;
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
  for (uint32_t h : handles) {
    if (c.Result != 0) break;
    TqrAbstractCursor* cur = nullptr;
    c.Result = ObjectOfSession(c, h, cur);
    cursors.push_back(cur);
  }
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
  c.Put(wire::Value32Reply{});
  int32_t level = 0;
  TqrBaseTransContext* t = nullptr;
  c.Result = TransTarget(c, handle, t);
  if (c.Result == 0) c.Result = t->TransactionGetLevel(level);
  if (c.Result == 0) c.Put(wire::Value32Reply{static_cast<uint32_t>(level)});
  LogFieldsAfterOk(c, {{"TransLvl", std::to_string(level)}});
}

// ---- database tables --------------------------------------------------------------

void TqrServerCommandHandler::DatabaseTableByName(Call& c) {
  wire::TableBody b;
  if ((c.Id & 0xFF00) == msg::KindDatabase) {
    const auto first = c.Read<wire::HandleNameBody>();
    b.Handle = first.Handle;
    b.Table = first.Name;
  } else {
    b = c.Read<wire::TableBody>();
  }
  const auto& handle = b.Handle;
  const auto& table = b.Table;
  const auto& password = b.Password;
  const uint8_t op = c.Id & 0xFF;
  if (op == msg::OpTableExists) c.Put(wire::ByteReply{});
  OnDatabase(c, handle, {{"TableName", table}}, [&](TqrAbstractDatabase& d, ReplyLines& after) -> int32_t {
    switch (op) {
      case msg::OpTableDelete: return d.TableDelete(table, password);
      case msg::OpTableEmpty: return d.TableEmpty(table, password);
      case msg::OpTableRecover: return qrErrNotSupported;
      case msg::OpTableExists: {
        bool exists = false;
        const int32_t r = d.TableExists(table, password, exists, false);
        if (r == 0) c.Put(wire::ByteReply{uint8_t(exists ? 1 : 0)});
        after.emplace_back("Exists", Bool(exists));
        return r;
      }
      default: {
        qrOwned<TqrDataDictionary> dict(qrNewDataDictionary());
        try {
          const int32_t r = d.TableGetDictionary(table, password, dict.get());
          if (r == 0) {
            qrOwned<TqrMemoryStream> out(create<TqrMemoryStream>());
            dict->SaveToStream(*out, d.GetSession()->GetClientVersion());
            const auto* p = static_cast<const uint8_t*>(out->Memory());
            c.Reply.assign(p, p + out->GetSize());
          }
          return r;
        } catch (...) {
          c.Reply.clear();
          return qrConvertException();
        }
      }
    }
  });
}

void TqrServerCommandHandler::DatabaseTableRename(Call& c) {
  wire::TableRename2Body b;
  if (c.Id == msg::DatabaseTableRename) {
    const auto first = c.Read<wire::TableRenameBody>();
    b.Handle = first.Handle;
    b.Table = first.Table;
    b.NewName = first.NewName;
  } else {
    b = c.Read<wire::TableRename2Body>();
  }
  const auto& handle = b.Handle;
  const auto& table = b.Table;
  const auto& newName = b.NewName;
  const auto& password = b.Password;
  OnDatabase(c, handle, {{"OldName", table}, {"NewName", newName}},
             [&](TqrAbstractDatabase& d, ReplyLines&) { return d.TableRename(table, newName, password); });
}

void TqrServerCommandHandler::DatabaseTableBuild(Call& c) {
  const auto req = c.Read<wire::TableBuildBody>();
  const auto& handle = req.Handle;
  const auto& overwrite = req.Overwrite;
  const auto& scope = req.Scope;
  const auto& password = req.Password;
  const auto& table = req.Table;
  const auto& dictionary = req.Dictionary;
  qrOwned<TqrDataDictionary> dict(qrNewDataDictionary());
  {
    BodyFieldReader r(dictionary);
    dict->ReadFromReader(*r);
  }
  OnDatabase(c, handle,
             {{"TableScope", std::string(kScopeNames[scope])}, {"Overwrite", Bool(overwrite)}, {"TableName", table}},
             [&](TqrAbstractDatabase& d, ReplyLines&) {
               return d.TableBuild(overwrite, table, password, dict.get(), TqrTableScope(scope), false);
             });
}

// The mapping travels as the mapping library writes it, and this side reads
// it through the functions that library registers: without them the request
// is refused, whatever it carries.
void TqrServerCommandHandler::DatabaseTableRestructure(Call& c) {
  const bool firstGeneration = c.Id == msg::DatabaseTableRestructure;
  wire::TableRestructure2Body b;
  if (firstGeneration) {
    const auto first = c.Read<wire::TableRestructureBody>();
    b.Handle = first.Handle;
    b.Table = first.Table;
    b.Streams = first.Streams;
  } else {
    b = c.Read<wire::TableRestructure2Body>();
  }
  const auto& table = b.Table;
  const auto& password = b.Password;
  c.Put(wire::Value32Reply{});
  OnDatabase(c, b.Handle, {{"TableName", table}}, [&](TqrAbstractDatabase& d, ReplyLines& after) {
    TqrAbstractTaskInfo* task = nullptr;
    int32_t r = 0;
    const TqrMapperStreams* streams = qrMapperStreams();
    if (streams == nullptr) {
      r = qrErrNotSupported;
    } else {
      try {
        qrOwned<TqrDataDictionary> dict(qrNewDataDictionary());
        BodyFieldReader reader(b.Streams);
        dict->ReadFromReader(*reader);
        auto freeMapper = [streams](TqrBaseTableMapperDescriptor* m) {
          if (m != nullptr) streams->Free(m);
        };
        std::unique_ptr<TqrBaseTableMapperDescriptor, decltype(freeMapper)> mapper(nullptr, freeMapper);
        if (firstGeneration) {
          // "target=source"; no "=" leaves the target without a source.
          std::vector<std::pair<std::string, std::string>> pairs;
          reader->ReadListBegin();
          while (!reader->EndOfList()) {
            const std::string entry = reader->ReadString();
            const size_t eq = entry.find('=');
            if (eq == std::string::npos) pairs.emplace_back(entry, std::string());
            else pairs.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
          }
          reader->ReadListEnd();
          mapper.reset(streams->FromFieldPairs(pairs));
        } else if (reader->BytesLeft() > 0) {
          // No mapping at all asks for the default one.
          mapper.reset(streams->Read(*reader));
        }
        r = d.TableRestructure(table, password, dict.get(), mapper.get(), task);
      } catch (...) {
        r = qrConvertException();
      }
    }
    if (r == 0 && task != nullptr) c.Put(wire::Value32Reply{task->GetHandle()});
    after.emplace_back("TaskID", Hex(task ? task->GetHandle() : 0));
    return r;
  });
}

void TqrServerCommandHandler::DatabaseTableAddIndex(Call& c) {
  const auto b = c.Read<wire::TableAddIndexBody>();
  const auto& table = b.Table;
  OnDatabase(c, b.Handle, {{"TableName", table}}, [&](TqrAbstractDatabase& d, ReplyLines&) {
    try {
      BodyFieldReader reader(b.Index);
      qrOwned<TqrIndexDescriptor> index(TqrIndexDescriptor::CreateFromReader(*reader));
      return d.TableAddIndex(table, b.Password, index.get(), b.MakeDefault);
    } catch (...) {
      return qrConvertException();
    }
  });
}

void TqrServerCommandHandler::DatabaseTableDropIndex(Call& c) {
  const wire::TableIndex2Body b = ReadTableIndex(c, msg::DatabaseTableDropIndex);
  const auto& handle = b.Handle;
  const auto& table = b.Table;
  const auto& password = b.Password;
  const auto& index = b.Index;
  const auto& indexId = b.IndexId;
  OnDatabase(c, handle, {{"TableName", table}, {"IndexName", index}, {"IndexID", std::to_string(indexId)}},
             [&](TqrAbstractDatabase& d, ReplyLines&) { return d.TableDropIndex(table, password, index, indexId); });
}

void TqrServerCommandHandler::DatabaseTableChangePassword(Call& c) {
  const auto req = c.Read<wire::TableChangePasswordBody>();
  const auto& handle = req.Handle;
  const auto& table = req.Table;
  const auto& current = req.Current;
  const auto& next = req.Next;
  OnDatabase(c, handle, {{"TableName", table}},
             [&](TqrAbstractDatabase& d, ReplyLines&) { return d.TableChangePassword(table, current, next); });
}

void TqrServerCommandHandler::DatabaseTableAutoIncGet(Call& c) {
  const auto req = c.Read<wire::TableAutoIncGetBody>();
  const auto& password = req.Password;
  const auto& handle = req.Handle;
  const auto& table = req.Table;
  c.Put(wire::Value32Reply{});
  OnDatabase(c, handle, {{"TableName", table}}, [&](TqrAbstractDatabase& d, ReplyLines& after) {
    int64_t value = 0;
    int32_t r = d.TableAutoIncGet(table, password, value);
    // The reply holds 32 bits: a larger counter is refused, never cut.
    if (r == 0 && (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()))
      r = qrErrInvalidParameter;
    if (r == 0) c.Put(wire::Value32Reply{static_cast<uint32_t>(value)});
    after.emplace_back("AutoInc", std::to_string(value));
    return r;
  });
}

// Pack, rebuild an index, recover: the operation answers a task, whose
// handle is the reply.
void TqrServerCommandHandler::DatabaseTableTask(Call& c) {
  const uint8_t op = c.Id & 0xFF;
  wire::TableIndex2Body b;
  if (op == msg::OpTableRebuildIndex) {
    b = ReadTableIndex(c, msg::DatabaseTableRebuildIndex);
  } else if ((c.Id & 0xFF00) == msg::KindDatabase) {
    const auto first = c.Read<wire::HandleNameBody>();
    b.Handle = first.Handle;
    b.Table = first.Name;
  } else {
    const auto second = c.Read<wire::TableBody>();
    b.Handle = second.Handle;
    b.Table = second.Table;
    b.Password = second.Password;
  }
  const auto& handle = b.Handle;
  const auto& table = b.Table;
  const auto& password = b.Password;
  const auto& index = b.Index;
  const auto& indexId = b.IndexId;
  c.Put(wire::Value32Reply{});
  auto run = [&](TqrAbstractDatabase& d, ReplyLines& after) {
    TqrAbstractTaskInfo* task = nullptr;
    int32_t r = op == msg::OpTablePack           ? d.TablePack(table, password, task)
                : op == msg::OpTableRebuildIndex ? d.TableRebuildIndex(table, password, index, indexId, task)
                                                 : d.TableRecover(table, password, task);
    if (r == 0 && task != nullptr) c.Put(wire::Value32Reply{task->GetHandle()});
    after.emplace_back("TaskID", Hex(task ? task->GetHandle() : 0));
    return r;
  };
  if (op == msg::OpTableRebuildIndex) OnDatabase(c, handle, {{"TableName", table}, {"IndexName", index}, {"IndexID", std::to_string(indexId)}}, run);
  else OnDatabase(c, handle, {{"TableName", table}}, run);
}

void TqrServerCommandHandler::DatabaseTableBackup(Call& c) {
  const auto req = c.Read<wire::TableBackupBody>();
  const auto& handle = req.Handle;
  const auto& table = req.Table;
  const auto& password = req.Password;
  const auto& targetHandle = req.Target;
  c.Put(wire::Value32Reply{});
  OnDatabase(c, handle, {{"TableName", table}, {"TrgDBaseID", Hex(targetHandle)}},
             [&](TqrAbstractDatabase& d, ReplyLines& after) {
               // The target is checked like the database, after it.
               TqrAbstractDatabase* target = nullptr;
               TqrAbstractTaskInfo* task = nullptr;
               int32_t res = ObjectOfSession(c, targetHandle, target);
               if (res == 0) res = d.TableBackup(table, password, target, task);
               if (res == 0 && task != nullptr) c.Put(wire::Value32Reply{task->GetHandle()});
               after.emplace_back("TaskID", Hex(task ? task->GetHandle() : 0));
               return res;
             });
}

void TqrServerCommandHandler::DatabaseList(Call& c) {
  OnDatabase(c, c.Read<wire::HandleBody>().Handle, {}, [&](TqrAbstractDatabase& d, ReplyLines&) {
    TqrStrings list;
    const int32_t r = c.Id == msg::DatabaseTableGetList ? d.TableGetList(list) : d.GetChangedTables(list);
    if (r == 0) c.Put(wire::StringListReply{list});
    return r;
  });
}

void TqrServerCommandHandler::DatabaseGetFreeSpace(Call& c) {
  const uint32_t handle = c.Read<wire::HandleBody>().Handle;
  c.Put(wire::Value64Reply{});
  OnDatabase(c, handle, {}, [&](TqrAbstractDatabase& d, ReplyLines& after) {
    int64_t space = 0;
    const int32_t r = d.GetFreeSpace(space);
    if (r == 0) c.Put(wire::Value64Reply{static_cast<uint64_t>(space)});
    after.emplace_back("FreeSpace", std::to_string(space));
    return r;
  });
}

void TqrServerCommandHandler::DatabaseGetPath(Call& c) {
  OnDatabase(c, c.Read<wire::HandleBody>().Handle, {}, [&](TqrAbstractDatabase& d, ReplyLines& after) {
    std::string path;
    const int32_t r = d.GetPath(path);
    if (r == 0) c.Reply.assign(path.begin(), path.end());
    after.emplace_back("Path", path);
    return r;
  });
}

// ---- tasks ------------------------------------------------------------------------

void TqrServerCommandHandler::TaskGetStatus(Call& c) {
  OnObject<TqrAbstractTaskInfo>(c, "TaskID", c.Read<wire::HandleBody>().Handle, {}, [&](TqrAbstractTaskInfo& t, ReplyLines&) {
    bool finished = false;
    TqrTaskStatus status;
    const int32_t r = t.GetStatus(finished, status);
    // The record crosses unchanged: its last byte is the finished flag.
    if (r == 0) c.Reply.assign(status.Bytes, status.Bytes + sizeof status.Bytes);
    return r;
  });
}

void TqrServerCommandHandler::TaskCancel(Call& c) {
  OnObject<TqrAbstractTaskInfo>(c, "TaskID", c.Read<wire::HandleBody>().Handle, {},
                                [](TqrAbstractTaskInfo& t, ReplyLines&) { return t.Cancel(); });
}

// ---- cursors ----------------------------------------------------------------------

namespace {

constexpr std::string_view kLockTypeNames[] = {"ltNoLock", "ltReadLock", "ltWriteLock"};
constexpr std::string_view kSearchKeyActionNames[] = {
    "skaEqualFirst",      "skaGreaterEqual", "skaGreater",         "skaEqualLast",       "skaSmallerEqual", "skaSmaller",
    "skaAnyEqual",        "skaAnyGreaterEqual", "skaAnyGreater",   "skaAnySmallerEqual", "skaAnySmaller"};

int32_t CursorRecordLength(TqrAbstractCursor& cur) {
  return cur.GetTableDescriptor()->GetFieldsDescriptor()->GetRecordLength();
}

// The bookmark size of the cursor's current index; -1 when it has none.
int32_t CursorBookmarkSize(TqrAbstractCursor& cur) {
  int32_t index = 0;
  if (cur.GetIndexID(index) != 0) return -1;
  try {
    return cur.GetTableDescriptor()->GetBookmarkSize(index);
  } catch (...) {
    (void)qrConvertException();
    return -1;
  }
}

// A record size the client asks for: none (0) or exactly the cursor's
// record; anything else would make the server read or write past a buffer
// of the client's size.
bool RecordSizeFits(TqrAbstractCursor& cur, int64_t size) { return size == 0 || size == CursorRecordLength(cur); }
// A bookmark size: none (0) or room for the whole bookmark.
bool BookmarkSizeFits(TqrAbstractCursor& cur, int64_t size) {
  const int32_t need = CursorBookmarkSize(cur);
  return size == 0 || (need > 0 && size >= need && size <= 0xFFFF);
}

// The bytes a key given in a body must have: the current index's key for a
// direct key, else a whole record; -1 when the cursor cannot say.
int64_t CursorKeySize(TqrAbstractCursor& cur, bool direct) {
  if (!direct) return CursorRecordLength(cur);
  int32_t index = 0;
  if (cur.GetIndexID(index) != 0) return -1;
  try {
    return cur.GetTableDescriptor()->GetKeyLength(index);
  } catch (...) {
    (void)qrConvertException();
    return -1;
  }
}

// A key of `length` bytes: none (0), or at least what the engine will read.
bool KeyFits(TqrAbstractCursor& cur, bool direct, int64_t length) {
  if (length == 0) return true;
  const int64_t need = CursorKeySize(cur, direct);
  return need > 0 && length >= need;
}

}  // namespace

void TqrServerCommandHandler::LogRecord(TqrAbstractCursor* cur, const uint8_t* record, int64_t length) const {
  if (!Logging()) return;
  LogDump("  Record", record, length);
  if (cur == nullptr || record == nullptr) return;
  TqrFieldsDescriptor* fields = cur->GetTableDescriptor()->GetFieldsDescriptor();
  if (length < fields->GetRecordLength()) return;
  for (int32_t i = 0; i < fields->Count(); ++i) {
    TqrFieldDescriptor* f = fields->GetField(i);
    const TqrFieldType type = f->FieldType();
    std::string text;
    switch (type) {
      case TqrFieldType::qrtBlob:
      case TqrFieldType::qrtBlobMemo:
      case TqrFieldType::qrtBlobGraphic:
      case TqrFieldType::qrtBlobWideMemo: text = "*** BLOB ***"; break;
      case TqrFieldType::qrtByteArray: text = "*** BYTES ***"; break;
      default:
        try {
          Variant v;
          cur->GetFieldAsVariant(record, i, v);
          text = v.IsNull() ? "*** NULL ***" : v.AsString();
        } catch (...) {
          (void)qrConvertException();
          text = "*** EXCEPT ***";
        }
    }
    LogLine("    Field #" + std::to_string(i) + " \"" + f->GetName() + "\" " +
            std::string(qrFieldTypeNames(type).constantName) + " [" + text + "]");
  }
}

void TqrServerCommandHandler::LogBookmark(const uint8_t* bookmark, int64_t length) const {
  if (!Logging()) return;
  LogDump("  Bookmark", bookmark, length);
}

void TqrServerCommandHandler::DatabaseCursorOpen(Call& c) {
  wire::CursorOpen2Body b;
  if (c.Id == msg::DatabaseCursorOpen) {
    const auto first = c.Read<wire::CursorOpenBody>();
    b.Handle = first.Handle;
    b.Table = first.Table;
    b.OpenMode = first.OpenMode;
    b.ShareMode = first.ShareMode;
    b.Timeout = first.Timeout;
  } else {
    b = c.Read<wire::CursorOpen2Body>();
  }
  const auto& handle = b.Handle;
  const auto& table = b.Table;
  const auto& password = b.Password;
  const auto& om = b.OpenMode;
  const auto& sm = b.ShareMode;
  const auto& timeout = b.Timeout;
  OnDatabase(c, handle,
             {{"TableName", table}, {"OpenMode", std::string(kOpenModeNames[om])},
              {"ShareMode", std::string(kShareModeNames[sm])}, {"Timeout", std::to_string(timeout)}},
             [&](TqrAbstractDatabase& d, ReplyLines& after) {
               TqrAbstractCursor* cur = nullptr;
               if (int32_t limit = CheckCursorLimit(d)) return limit;
               int32_t r = d.CursorOpen(cur, table, password, TqrOpenMode(om), TqrShareMode(sm),
                                        static_cast<uint32_t>(timeout), false);
               if (r != 0) return r;
               try {
                 int32_t index = 0;
                 r = cur->GetIndexID(index);
                 if (r == 0) {
                   qrOwned<TqrMemoryStream> out(create<TqrMemoryStream>());
                   cur->GetDictionary()->SaveToStream(*out, d.GetSession()->GetClientVersion());
                   c.Put(wire::CursorOpenReply{cur->GetHandle(), index,
                                               TqrBodyBytes(static_cast<const uint8_t*>(out->Memory()),
                                                            static_cast<size_t>(out->GetSize()))});
                   after.emplace_back("CursorID", Hex(cur->GetHandle()));
                 }
               } catch (...) {
                 r = qrConvertException();
               }
               if (r != 0) {
                 c.Reply.clear();
                 TqrAbstractServerObject::SafeFree(cur);
               }
               return r;
             });
}

void TqrServerCommandHandler::CursorSimple(Call& c) {
  OnObject<TqrAbstractCursor>(c, "CursorID", c.Read<wire::HandleBody>().Handle, {}, [&](TqrAbstractCursor& cur, ReplyLines& after) {
    switch (c.Id) {
      case msg::CursorSetToBegin:
        return cur.SetToBegin();
      case msg::CursorSetToEnd:
        return cur.SetToEnd();
      case msg::CursorRangeReset:
        return cur.RangeReset();
      default: {
        int32_t index = 0;
        c.Put(wire::Value32Reply{});
        const int32_t r = cur.GetIndexID(index);
        if (r == 0) c.Put(wire::Value32Reply{static_cast<uint32_t>(index)});
        after.emplace_back("IndexID", std::to_string(index));
        return r;
      }
    }
  });
}

void TqrServerCommandHandler::CursorRecordRead(Call& c) {
  const auto req = c.Read<wire::CursorReadBody>();
  const auto& handle = req.Handle;
  const auto& lock = req.Lock;
  const auto& recordSize = req.RecordSize;
  const auto& bookmarkSize = req.BookmarkSize;
  std::vector<uint8_t> record(recordSize);
  TqrAbstractCursor* found = nullptr;
  OnObject<TqrAbstractCursor>(
      c, "CursorID", handle,
      {{"LockType", std::string(kLockTypeNames[lock])}, {"RecordSize", std::to_string(recordSize)},
       {"BookmkSize", std::to_string(bookmarkSize)}},
      [&](TqrAbstractCursor& cur, ReplyLines&) {
        found = &cur;
        if (!RecordSizeFits(cur, recordSize) || !BookmarkSizeFits(cur, bookmarkSize)) return qrErrInvalidParameter;
        uint8_t* buffer = recordSize == 0 ? nullptr : record.data();
        const TqrLockType lt = TqrLockType(lock);
        return c.Id == msg::CursorRecordGet       ? cur.RecordGet(lt, buffer)
               : c.Id == msg::CursorRecordGetNext ? cur.RecordGetNext(lt, buffer)
                                                  : cur.RecordGetPrior(lt, buffer);
      });
  if (c.Result != 0) return;
  LogRecord(found, record.data(), recordSize);
  ReplyWithBookmark(c, *found, std::move(record), bookmarkSize, true);
}

// The record and then its bookmark, so that the client's next GetBookmark
// is answered from its queue.
void TqrServerCommandHandler::ReplyWithBookmark(Call& c, TqrAbstractCursor& cur, std::vector<uint8_t> record,
                                                uint16_t bookmarkSize, bool dumpBookmark) {
  if (bookmarkSize == 0) {
    c.Reply = std::move(record);
    return;
  }
  std::vector<uint8_t> bookmark(bookmarkSize);
  const int32_t bm = cur.GetBookmark(record.empty() ? nullptr : record.data(), bookmark.data());
  LogLine("CursorGetBookmark (multipart)");
  LogResult(bm);
  if (bm == 0 && dumpBookmark) LogBookmark(bookmark.data(), bookmarkSize);
  c.Reply.assign(record.size() + bookmarkSize + 2 * qrCompoundPartHeaderSize, 0);
  uint8_t* at = qrWriteCompoundPart(c.Reply.data(), c.Id, 0, record.data(), static_cast<uint32_t>(record.size()));
  (void)qrWriteCompoundPart(at, msg::CursorGetBookmark, bm, bookmark.data(), bookmarkSize);
  c.ReplyId = qrCompoundMessageId;
}

// A read by key: the record and then its bookmark, as the other reads, but
// the log has their result lines only.
void TqrServerCommandHandler::CursorRecordGetForKey(Call& c) {
  const auto req = c.Read<wire::RecordGetForKeyBody>();
  const auto& handle = req.Handle;
  const auto& fields = req.FieldCount;
  const auto& partial = req.PartialLength;
  const auto& matchFirst = req.MatchFirst;
  const auto& firstCall = req.FirstCall;
  const auto& recordSize = req.RecordSize;
  const auto& bookmarkSize = req.BookmarkSize;
  const auto& direct = req.Direct;
  const auto& key = req.Key;
  const int64_t keyLength = int64_t(key.size());
  std::vector<uint8_t> record(recordSize);
  TqrAbstractCursor* found = nullptr;
  OnObject<TqrAbstractCursor>(
      c, "CursorID", handle,
      {{"FldCount", std::to_string(fields)}, {"PartLen", std::to_string(partial)}, {"MatchFirst", Bool(matchFirst)},
       {"FirstCall", Bool(firstCall)}, {"RecordSize", std::to_string(recordSize)},
       {"BookmkSize", std::to_string(bookmarkSize)}, {"DirectKey", Bool(direct)}},
      [&](TqrAbstractCursor& cur, ReplyLines&) {
        found = &cur;
        if (!RecordSizeFits(cur, recordSize) || !BookmarkSizeFits(cur, bookmarkSize) || keyLength == 0 ||
            !KeyFits(cur, direct, keyLength))
          return qrErrInvalidParameter;
        return cur.RecordGetForKey(fields, partial, direct, key.data(), recordSize == 0 ? nullptr : record.data(),
                                   matchFirst, firstCall);
      });
  if (c.Result == 0) ReplyWithBookmark(c, *found, std::move(record), bookmarkSize, false);
}

// The descriptor's stream follows the handle; the forward flag after it is
// optional (255, forward, when the body ends with the descriptor).
void TqrServerCommandHandler::CursorSetToFilter(Call& c) {
  const auto req = c.Read<wire::HandleStreamBody>();
  const auto& handle = req.Handle;
  const auto& stream = req.Rest;
  qrOwned<RequestBodyStream> in(create<RequestBodyStream>(stream.data(), static_cast<int64_t>(stream.size())));
  TqrBaseFilterDescriptor* descriptor = nullptr;
  const int32_t read = TqrBaseFilterDescriptor::CreateFromStream(*in, descriptor);
  qrOwned<TqrBaseFilterDescriptor> owned(descriptor);
  uint8_t forward = 255;
  if (read == 0 && in->GetPosition() < in->GetSize()) forward = stream[size_t(in->GetPosition())];
  OnObject<TqrAbstractCursor>(c, "CursorID", handle, {}, [&](TqrAbstractCursor& cur, ReplyLines&) {
    if (read != 0) return read;
    return cur.SetToFilter(owned.get(), nullptr, forward != 0);
  });
}

// The filter time-out, table locks, counts, copies and deletion: packed
// bodies whose reply is at most a number.
void TqrServerCommandHandler::CursorTableMessage(Call& c) {
  uint32_t handle = 0, target = 0;
  uint8_t lock = 0, blobCopyMode = 0, kind = 0;
  bool all = false, checkValidations = false;
  int32_t timeout = 0, maxTransactionSize = 0;
  switch (c.Id) {
    case msg::CursorTableIsLocked:
    case msg::CursorTableLockAcquire: {
      const auto b = c.Read<wire::LockTypeBody>();
      handle = b.Handle, lock = b.Value;
      break;
    }
    case msg::CursorTableLockRelease: {
      const auto b = c.Read<wire::TableLockReleaseBody>();
      handle = b.Handle, lock = b.Value, all = b.Flag;
      break;
    }
    case msg::CursorGetRecordCountEx:
    case msg::CursorGetRecordCountExAsync: {
      const auto b = c.Read<wire::CountKindBody>();
      handle = b.Handle, kind = b.Value;
      break;
    }
    case msg::CursorCopyRecords: {
      const auto b = c.Read<wire::CopyRecordsBody>();
      handle = b.Handle, target = b.Target, blobCopyMode = b.BlobCopyMode, maxTransactionSize = b.MaxTransactionSize;
      break;
    }
    case msg::CursorCopyRecordsEx: {
      const auto b = c.Read<wire::CopyRecordsExBody>();
      handle = b.Handle, target = b.Target, blobCopyMode = b.BlobCopyMode, maxTransactionSize = b.MaxTransactionSize;
      checkValidations = b.CheckValidations;
      break;
    }
    case msg::CursorFilterSetTimeout: {
      const auto b = c.Read<wire::HandleTimeoutBody>();
      handle = b.Handle, timeout = b.Value;
      break;
    }
    default: handle = c.Read<wire::HandleBody>().Handle;  // deletion and the plain counts
  }
  const bool locks = c.Id >= msg::CursorTableIsLocked && c.Id <= msg::CursorTableLockRelease;
  std::vector<std::pair<std::string_view, std::string>> fields;
  if (locks) fields.emplace_back("LockType", std::string(kLockTypeNames[lock]));
  if (c.Id == msg::CursorTableLockRelease) fields.emplace_back("AllLocks", Bool(all));
  if (c.Id == msg::CursorFilterSetTimeout) fields.emplace_back("Timeout", std::to_string(timeout));
  if (c.Id == msg::CursorCopyRecords || c.Id == msg::CursorCopyRecordsEx) {
    fields.emplace_back("DestCurID", Hex(target));
    fields.emplace_back("MaxTransSz", std::to_string(maxTransactionSize));
  }
  if (c.Id == msg::CursorCopyRecordsEx) fields.emplace_back("ChkValFld", Bool(checkValidations));
  OnCursor(c, handle, fields, [&](TqrAbstractCursor& object, ReplyLines& after) -> int32_t {
    TqrAbstractCursor* cur = &object;
    // A count or a task handle in 4 bytes; a count past them is refused, never cut.
    auto count = [&](int32_t r, const int64_t& n) {
      c.Put(wire::Value32Reply{});
      if (r == 0 && (n < 0 || n > INT32_MAX)) r = qrErrInvalidParameter;
      if (r == 0) c.Put(wire::Value32Reply{static_cast<uint32_t>(n)});
      after.emplace_back("RecCount", std::to_string(n));
      return r;
    };
    auto task = [&](int32_t r, TqrAbstractTaskInfo* const& t) {
      c.Put(wire::Value32Reply{});
      if (r == 0 && t != nullptr) c.Put(wire::Value32Reply{t->GetHandle()});
      after.emplace_back("TaskID", Hex(t ? t->GetHandle() : 0));
      return r;
    };
    switch (c.Id) {
      case msg::CursorFilterSetTimeout:
        c.Result = timeout < 0 ? qrErrInvalidParameter : cur->FilterSetTimeout(static_cast<uint32_t>(timeout));
        break;
      case msg::CursorCopyRecords:
      case msg::CursorCopyRecordsEx: {
        TqrAbstractCursor* destination = nullptr;
        c.Result = ObjectOfSession(c, target, destination);
        if (c.Result == 0)
          c.Result = c.Id == msg::CursorCopyRecords
                         ? cur->CopyRecords(destination, blobCopyMode, maxTransactionSize)
                         : cur->CopyRecordsEx(destination, blobCopyMode, maxTransactionSize, checkValidations);
        break;
      }
      case msg::CursorDeleteRecords:
        c.Result = cur->DeleteRecords();
        break;
      case msg::CursorTableIsLocked: {
        TqrLockPresent present{};
        c.Result = cur->TableIsLocked(TqrLockType(lock), present);
        c.Put(wire::ByteReply{c.Result == 0 ? static_cast<uint8_t>(present) : uint8_t{0}});
        after.emplace_back("LockPrsnt", std::to_string(int(present)));
        break;
      }
      case msg::CursorTableLockAcquire:
        c.Result = cur->TableLockAcquire(TqrLockType(lock));
        break;
      case msg::CursorTableLockRelease:
        c.Result = cur->TableLockRelease(TqrLockType(lock), all);
        break;
      case msg::CursorGetRecordCount:
      case msg::CursorGetRecordCountEx: {
        int64_t n = 0;
        const int32_t r =
            c.Id == msg::CursorGetRecordCount ? cur->GetRecordCount(n) : cur->GetRecordCountEx(kind, n, false);
        c.Result = count(r, n);
        break;
      }
      default: {  // msg::CursorGetRecordCountAsync and msg::CursorGetRecordCountExAsync: a count as a task
        TqrAbstractTaskInfo* t = nullptr;
        const int32_t r = c.Id == msg::CursorGetRecordCountAsync ? cur->GetRecordCountAsync(t)
                                                                 : cur->GetRecordCountExAsync(kind, t);
        c.Result = task(r, t);
      }
    }
    return c.Result;
  });
}

// BLOBs in two generations: the first (039x) packed, naming no field
// (field -1), its read answering a count before the bytes; the second
// (089x) filer values after the cursor handle and the field number.  A read
// answers what it read, never more than a frame carries (a shorter read is
// a legal answer); a write's data must all be in the body.
void TqrServerCommandHandler::CursorBlob(Call& c) {
  const bool first = (c.Id & 0xFF00) == msg::KindCursor;
  const uint8_t op = c.Id & 0xFF;
  uint32_t handle = 0;
  int32_t field = -1, offset = 0, length = 0;
  std::string fileName;
  int64_t blob = 0;
  bool readOriginal = false;
  const uint8_t* data = nullptr;
  std::vector<std::pair<std::string_view, std::string>> fields;
  if (first) {
    switch (op) {
      case msg::OpBlobCreate: handle = c.Read<wire::HandleBody>().Handle; break;
      case msg::OpBlobCreateFile: {
        auto b = c.Read<wire::BlobCreateFileBody>();
        handle = b.Handle, fileName = std::move(b.Name);
        break;
      }
      case msg::OpBlobRead: {
        const auto b = c.Read<wire::BlobReadBody>();
        handle = b.Handle, blob = static_cast<int64_t>(b.Blob), offset = b.Offset, length = b.Length;
        break;
      }
      case msg::OpBlobWrite: {
        const auto b = c.Read<wire::BlobWriteBody>();
        handle = b.Handle, blob = static_cast<int64_t>(b.Blob), offset = b.Offset;
        length = static_cast<int32_t>(b.Data.size()), data = b.Data.data();
        break;
      }
      case msg::OpBlobTruncate: {
        const auto b = c.Read<wire::BlobTruncateBody>();
        handle = b.Handle, blob = static_cast<int64_t>(b.Blob), length = b.Length;
        break;
      }
      case msg::OpBlobGetLengthEx: {
        const auto b = c.Read<wire::BlobGetLengthExBody>();
        handle = b.Handle, blob = static_cast<int64_t>(b.Value), readOriginal = b.Flag;
        break;
      }
      default: {  // delete, free, length
        const auto b = c.Read<wire::BlobBody>();
        handle = b.Handle, blob = static_cast<int64_t>(b.Value);
      }
    }
  } else {
    // The second generation's bodies share their fields; each message reads its own.
    const auto take = [&](const auto& b) {
      handle = b.Handle, field = b.Field, fileName = b.FileName, blob = b.Blob;
      offset = b.Offset, length = b.Length, readOriginal = b.ReadOriginal;
    };
    switch (op) {
      case msg::OpBlobCreate: take(c.Read<wire::BlobCreate2Body>()); break;
      case msg::OpBlobCreateFile: take(c.Read<wire::BlobCreateFile2Body>()); break;
      case msg::OpBlobRead: take(c.Read<wire::BlobRead2Body>()); break;
      case msg::OpBlobWrite: {
        const auto b = c.Read<wire::BlobWrite2Body>();
        take(b);
        data = b.Data.data();
        break;
      }
      case msg::OpBlobTruncate: take(c.Read<wire::BlobTruncate2Body>()); break;
      case msg::OpBlobGetLengthEx: take(c.Read<wire::BlobGetLength2Body>()); break;
      default: take(c.Read<wire::BlobNumber2Body>());  // delete, free
    }
    fields.emplace_back("FieldNo", std::to_string(field));
  }
  if (op == msg::OpBlobCreateFile) fields.emplace_back("FileName", fileName);
  if (op != msg::OpBlobCreate && op != msg::OpBlobCreateFile) fields.emplace_back("BlobNr", std::to_string(blob));
  if (op == msg::OpBlobRead || op == msg::OpBlobWrite) {
    fields.emplace_back("Offset", std::to_string(offset));
    fields.emplace_back("Len", std::to_string(length));
  }
  if (op == msg::OpBlobTruncate) fields.emplace_back("BlobLength", std::to_string(length));
  if ((op == msg::OpBlobRead && !first) || op == msg::OpBlobGetLengthEx) fields.emplace_back("ReadOrg", Bool(readOriginal));
  OnCursor(c, handle, fields, [&](TqrAbstractCursor& cur, ReplyLines& after) -> int32_t {
    switch (op) {
      case msg::OpBlobCreate:
      case msg::OpBlobCreateFile: {
        uint64_t number = 0;
        const int32_t res = op == msg::OpBlobCreate ? cur.BlobCreate(field, number) : cur.BlobCreateFile(field, fileName, number);
        c.Put(wire::Value64Reply{res == 0 ? number : 0});
        after.emplace_back("BlobNr", std::to_string(number));
        return res;
      }
      case msg::OpBlobDelete: return cur.BlobDelete(field, static_cast<uint64_t>(blob));
      case msg::OpBlobFree: return cur.BlobFree(field, static_cast<uint64_t>(blob));
      case msg::OpBlobRead: {
        // The reply is sized by what was read, never by what was asked for.
        const int32_t most = static_cast<int32_t>(std::min<int64_t>(length, qrDefaultMaxFrameSize / 2));
        qrOwned<TqrMemoryStream> out(create<TqrMemoryStream>());
        const int32_t res = cur.BlobRead(field, static_cast<uint64_t>(blob), offset, most, out.get(), readOriginal);
        const int64_t got = res == 0 ? std::min<int64_t>(out->GetSize(), most) : 0;
        if (res == 0 && first) {
          c.Put(wire::Value32Reply{static_cast<uint32_t>(got)});
        }
        if (got > 0) {
          const auto* p = static_cast<const uint8_t*>(out->Memory());
          c.Reply.insert(c.Reply.end(), p, p + got);
        }
        after.emplace_back("BytesRead", std::to_string(got));
        return res;
      }
      case msg::OpBlobWrite: return cur.BlobWrite(field, static_cast<uint64_t>(blob), offset, length, data);
      case msg::OpBlobTruncate: return cur.BlobTruncate(field, static_cast<uint64_t>(blob), length);
      default: {  // the length, plain and with the original flag
        int64_t n = 0;
        int32_t res = cur.BlobGetLength(field, static_cast<uint64_t>(blob), n, readOriginal);
        if (res == 0 && (n < 0 || n > INT32_MAX)) res = qrErrInvalidParameter;
        c.Put(wire::Value32Reply{res == 0 ? static_cast<uint32_t>(n) : 0});
        after.emplace_back("Length", std::to_string(n));
        return res;
      }
    }
  });
  if (c.Result != 0) c.Reply.clear();
}

// The named streams inside a table.  A stream write carries its size and
// then that many raw bytes, all of which must be in the body.
void TqrServerCommandHandler::CursorTableStream(Call& c) {
  uint32_t handle = 0;
  std::string name;
  TqrBodyBytes data;
  if (c.Id == msg::CursorTableStreamWrite) {
    auto b = c.Read<wire::TableStreamWriteBody>();
    handle = b.Handle, name = std::move(b.Name), data = b.Data;
  } else if (c.Id == msg::CursorTableStreamGetList) {
    handle = c.Read<wire::HandleBody>().Handle;
  } else {
    auto b = c.Read<wire::HandleNameBody>();
    handle = b.Handle, name = std::move(b.Name);
  }
  ReplyLines fields;
  if (c.Id != msg::CursorTableStreamGetList) fields.emplace_back("Name", name);
  OnCursor(c, handle, fields, [&](TqrAbstractCursor& cur, ReplyLines&) -> int32_t {
    switch (c.Id) {
      case msg::CursorTableStreamGetList: {
        TqrStrings list;
        c.Result = cur.TableStreamGetList(list);
        if (c.Result == 0)
          for (const std::string& n : list) {
            c.Reply.insert(c.Reply.end(), n.begin(), n.end());
            c.Reply.push_back('\r');
            c.Reply.push_back('\n');
          }
        break;
      }
      case msg::CursorTableStreamWrite: {
        qrOwned<TqrMemoryStream> in(create<TqrMemoryStream>());
        if (!data.empty()) (void)in->Write(data.data(), static_cast<int32_t>(data.size()));
        in->SetPosition(0);
        c.Result = cur.TableStreamWrite(name, in.get());
        break;
      }
      case msg::CursorTableStreamRead: {
        qrOwned<TqrMemoryStream> out(create<TqrMemoryStream>());
        c.Result = cur.TableStreamRead(name, out.get());
        if (c.Result == 0 && out->GetSize() > int64_t(qrDefaultMaxFrameSize / 2)) c.Result = qrErrInvalidParameter;
        if (c.Result == 0 && out->GetSize() > 0) {
          const auto* p = static_cast<const uint8_t*>(out->Memory());
          c.Reply.assign(p, p + out->GetSize());
        }
        break;
      }
      default: c.Result = cur.TableStreamDelete(name);
    }
    return c.Result;
  });
  if (c.Result != 0) c.Reply.clear();
}

// Records in batches.  A read answers what the operation wrote, also when
// it failed, and never more than a frame carries (a shorter batch is a
// legal answer); an insert reads the whole body, whose first four bytes
// are the handle.
void TqrServerCommandHandler::CursorBatch(Call& c) {
  wire::RecordGetBatch2Body b;
  if (c.Id == msg::CursorRecordInsertBatch) {
    b.Handle = c.Read<wire::RecordInsertBatchBody>().Handle;
  } else if (c.Id == msg::CursorRecordGetBatch) {
    const auto one = c.Read<wire::RecordGetBatchBody>();
    b.Handle = one.Handle, b.ByteLimit = one.ByteLimit, b.Options = one.Options;
  } else {
    b = c.Read<wire::RecordGetBatch2Body>();
  }
  OnCursor(c, b.Handle, {}, [&](TqrAbstractCursor& cur, ReplyLines&) -> int32_t {
    if (c.Id == msg::CursorRecordInsertBatch) {
      qrOwned<RequestBodyStream> in(create<RequestBodyStream>(c.Msg.Data, static_cast<int64_t>(c.Length())));
      return cur.RecordInsertBatch(in.get());
    }
    constexpr uint32_t most = qrDefaultMaxFrameSize / 2;
    const uint32_t limit = std::min(b.ByteLimit, most);
    const int32_t count = b.RecordLimit;
    const uint8_t options = b.Options;
    // The batch is built in the reply itself: no mapping per call, no copy.
    qrOwned<TqrVectorStream> out(create<TqrVectorStream>());
    const int32_t r = cur.RecordGetBatch(static_cast<int32_t>(limit), options, out.get(), count,
                                         (options & qrBatchOption(gboBackwards)) == 0);
    c.Reply = out->Take();
    if (c.Reply.size() > most) c.Reply.resize(most);
    return r;
  });
}

void TqrServerCommandHandler::CursorGetBookmark(Call& c) {
  const auto req = c.Read<wire::GetBookmarkBody>();
  const auto& handle = req.Handle;
  const auto& size = req.Value;
  OnObject<TqrAbstractCursor>(c, "CursorID", handle, {{"BMSize", std::to_string(size)}},
                              [&](TqrAbstractCursor& cur, ReplyLines&) {
                                if (!BookmarkSizeFits(cur, size) || size == 0) return qrErrInvalidParameter;
                                c.Reply.assign(size, 0);
                                const int32_t r = cur.GetBookmark(nullptr, c.Reply.data());
                                if (r != 0) c.Reply.clear();
                                return r;
                              });
  if (c.Result == 0) LogBookmark(c.Reply.data(), int64_t(c.Reply.size()));
}

void TqrServerCommandHandler::CursorSetToBookmark(Call& c) {
  const auto req = c.Read<wire::SetToBookmarkBody>();
  const auto& handle = req.Handle;
  const auto& bookmark = req.Bookmark;
  const int64_t size = int64_t(bookmark.size());
  OnObject<TqrAbstractCursor>(c, "CursorID", handle, {{"BMSize", std::to_string(size)}},
                              [&](TqrAbstractCursor& cur, ReplyLines&) {
                                LogBookmark(bookmark.data(), size);
                                if (!BookmarkSizeFits(cur, size)) return qrErrInvalidParameter;
                                return cur.SetToBookmark(bookmark.data(), static_cast<int32_t>(size));
                              });
}

void TqrServerCommandHandler::CursorRecordChange(Call& c) {
  wire::RecordInsertBody b;
  if (c.Id == msg::CursorRecordInsert) {
    b = c.Read<wire::RecordInsertBody>();
  } else {
    const auto m = c.Read<wire::RecordModifyBody>();
    b.Handle = m.Handle, b.Release = m.Release, b.Record = m.Record, b.BookmarkSize = m.BookmarkSize;
  }
  const auto& handle = b.Handle;
  const auto& lock = b.Lock;
  const auto& release = b.Release;
  const auto& body = b.Record;
  const auto& bookmarkSize = b.BookmarkSize;
  const int32_t recordSize = static_cast<int32_t>(body.size());
  // The engine writes into the record: a copy of its own.
  std::vector<uint8_t> record(body.begin(), body.end());
  ReplyLines fields;
  if (c.Id == msg::CursorRecordInsert)
    fields.emplace_back("LockType", std::string(kLockTypeNames[lock]));
  else fields.emplace_back("ReleaseLck", Bool(release));
  fields.emplace_back("RecSize", std::to_string(recordSize));
  fields.emplace_back("BMSize", std::to_string(bookmarkSize));
  // The record is dumped also when the cursor is not there, without its fields.
  TqrAbstractCursor* cur = FrameOpen<TqrAbstractCursor>(c, "CursorID", handle, fields);
  LogRecord(cur, record.data(), recordSize);
  // The record must be the cursor's record exactly: the engine writes
  // defaults and numbers into a buffer of its own length.
  if (c.Result == 0 && (recordSize != CursorRecordLength(*cur) || !BookmarkSizeFits(*cur, bookmarkSize)))
    c.Result = qrErrInvalidParameter;
  if (c.Result == 0)
    c.Result = c.Id == msg::CursorRecordInsert ? cur->RecordInsert(TqrLockType(lock), record.data())
                                               : cur->RecordModify(record.data(), release);
  FrameClose(c, {});
  if (c.Result != 0) return;
  // The change, the record as the server now holds it, its bookmark.
  std::vector<uint8_t> stored(record.size()), bookmark(static_cast<size_t>(bookmarkSize));
  const int32_t reread = cur->RecordGet(qrltNoLock, stored.data());
  LogLine("CursorRecordGet (multipart)");
  LogResult(reread);
  if (reread == 0) LogRecord(cur, stored.data(), recordSize);
  const int32_t bm = bookmarkSize == 0 ? 0 : cur->GetBookmark(nullptr, bookmark.data());
  LogLine("CursorGetBookmark (multipart)");
  LogResult(bm);
  if (bm == 0) LogBookmark(bookmark.data(), bookmarkSize);
  c.Reply.assign(size_t(recordSize) + size_t(bookmarkSize) + 3 * qrCompoundPartHeaderSize, 0);
  uint8_t* at = qrWriteCompoundPart(c.Reply.data(), c.Id, 0, nullptr, 0);
  at = qrWriteCompoundPart(at, msg::CursorRecordGet, reread, stored.data(), uint32_t(recordSize));
  (void)qrWriteCompoundPart(at, msg::CursorGetBookmark, bm, bookmark.data(), uint32_t(bookmarkSize));
  c.ReplyId = qrCompoundMessageId;
}

void TqrServerCommandHandler::CursorRecordDelete(Call& c) {
  const auto req = c.Read<wire::RecordDeleteBody>();
  const auto& handle = req.Handle;
  const auto& recordSize = req.Value;
  TqrAbstractCursor* found = nullptr;
  OnObject<TqrAbstractCursor>(c, "CursorID", handle, {{"RecordSize", std::to_string(recordSize)}},
                              [&](TqrAbstractCursor& cur, ReplyLines&) {
                                found = &cur;
                                if (!RecordSizeFits(cur, recordSize)) return qrErrInvalidParameter;
                                // The body has the size asked for whenever the cursor was found.
                                c.Reply.assign(recordSize, 0);
                                return cur.RecordDelete(recordSize == 0 ? nullptr : c.Reply.data());
                              });
  if (c.Result == 0) LogRecord(found, c.Reply.data(), recordSize);
}

void TqrServerCommandHandler::CursorSetToKey(Call& c) {
  const auto req = c.Read<wire::SetToKeyBody>();
  const auto& handle = req.Handle;
  const auto& fields = req.FieldCount;
  const auto& partial = req.PartialLength;
  const auto& action = req.Action;
  const auto& direct = req.Direct;
  const auto& key = req.Key;
  const int64_t keyLength = int64_t(key.size());
  OnObject<TqrAbstractCursor>(
      c, "CursorID", handle,
      {{"Action", std::string(kSearchKeyActionNames[action])}, {"FldCount", std::to_string(fields)},
       {"PartLen", std::to_string(partial)}, {"DirectKey", Bool(direct)}},
      [&](TqrAbstractCursor& cur, ReplyLines&) {
        if (keyLength == 0 || !KeyFits(cur, direct, keyLength)) return qrErrInvalidParameter;
        return cur.SetToKey(TqrSearchKeyAction(action), fields, partial, direct, key.data());
      });
}

// RangeSet, then SetToBegin whatever RangeSet answered: two parts, so that
// the client's next SetToBegin is answered from its queue.
void TqrServerCommandHandler::CursorRangeSet(Call& c) {
  const auto body = c.Read<wire::RangeSetBody>();
  const uint32_t handle = body.Handle;
  struct Bound {
    int32_t fields, partial, length;
    bool inclusive, direct;
    const uint8_t* key;
  } b[2];
  for (size_t i = 0; i < 2; ++i) {
    const auto& e = body.Ends[i];
    b[i] = {e.FieldCount, e.PartialLength, static_cast<int32_t>(e.Key.size()), e.Inclusive, e.Direct,
            e.Key.empty() ? nullptr : e.Key.data()};
  }
  static constexpr std::string_view kLabels[2][5] = {{"FldCount1", "PartLen1", "KeyLen1", "KeyIncl1", "DirectKey1"},
                                                     {"FldCount2", "PartLen2", "KeyLen2", "KeyIncl2", "DirectKey2"}};
  ReplyLines fields;
  for (int i = 0; i < 2; ++i) {
    fields.emplace_back(kLabels[i][0], std::to_string(b[i].fields));
    fields.emplace_back(kLabels[i][1], std::to_string(b[i].partial));
    fields.emplace_back(kLabels[i][2], std::to_string(b[i].length));
    fields.emplace_back(kLabels[i][3], Bool(b[i].inclusive));
    fields.emplace_back(kLabels[i][4], Bool(b[i].direct));
  }
  TqrAbstractCursor* cur = FrameOpen<TqrAbstractCursor>(c, "CursorID", handle, fields);
  int32_t begin = c.Result;
  if (cur != nullptr) {
    if (!KeyFits(*cur, b[0].direct, b[0].length) || !KeyFits(*cur, b[1].direct, b[1].length))
      c.Result = qrErrInvalidParameter;
    else
      c.Result = cur->RangeSet(b[0].fields, b[0].partial, b[0].direct, b[0].key, b[0].inclusive, b[1].fields,
                               b[1].partial, b[1].direct, b[1].key, b[1].inclusive);
    begin = cur->SetToBegin();
  }
  const int32_t range = c.Result;
  FrameClose(c, {});
  LogLine("CursorSetToBegin (multipart)");
  LogResult(begin);
  c.Reply.assign(2 * qrCompoundPartHeaderSize, 0);
  (void)qrWriteCompoundPart(qrWriteCompoundPart(c.Reply.data(), msg::CursorRangeSet, range, nullptr, 0),
                            msg::CursorSetToBegin, begin, nullptr, 0);
  c.ReplyId = qrCompoundMessageId;
  c.Result = 0;
}

// The packed cursor messages whose reply is at most a number.
void TqrServerCommandHandler::CursorPacked(Call& c) {
  uint32_t handle = 0, value = 0;
  int32_t recNo = 0, indexId = 0;
  bool flag = false;
  uint8_t lock = 0, openMode = 0;
  std::string indexName;
  switch (c.Id) {
    case msg::CursorSetToCursor:
    case msg::CursorAutoIncSet: {
      const auto b = c.Read<wire::HandleValueBody>();
      handle = b.Handle, value = b.Value;
      break;
    }
    case msg::CursorRecNoGet: {
      const auto b = c.Read<wire::RecNoGetBody>();
      handle = b.Handle, flag = b.Flag;
      break;
    }
    case msg::CursorRecNoSet: {
      const auto b = c.Read<wire::RecNoSetBody>();
      handle = b.Handle, recNo = b.Value, flag = b.Flag;
      break;
    }
    case msg::CursorRecordIsLocked: {
      const auto b = c.Read<wire::LockTypeBody>();
      handle = b.Handle, lock = b.Value;
      break;
    }
    case msg::CursorRecordLockRelease: {
      const auto b = c.Read<wire::RecordLockReleaseBody>();
      handle = b.Handle, flag = b.Flag;
      break;
    }
    case msg::CursorSwitchToIndex: {
      auto b = c.Read<wire::SwitchToIndexBody>();
      handle = b.Handle, indexName = std::move(b.Index), indexId = b.IndexId, flag = b.KeepPosition;
      break;
    }
    case msg::CursorDuplicate: {
      const auto b = c.Read<wire::DuplicateBody>();
      handle = b.Handle, openMode = b.Value;
      break;
    }
    default: handle = c.Read<wire::HandleBody>().Handle;  // the auto-increment value
  }
  std::vector<std::pair<std::string_view, std::string>> fields;
  switch (c.Id) {
    case msg::CursorSetToCursor:
      fields = {{"SourceID", Hex(value)}};
      break;
    case msg::CursorRecNoSet:
      fields = {{"RecNo", std::to_string(recNo)}};
      break;
    case msg::CursorRecordIsLocked:
      fields = {{"LockType", std::string(kLockTypeNames[lock])}};
      break;
    case msg::CursorRecordLockRelease:
      fields = {{"AllLocks", Bool(flag)}};
      break;
    case msg::CursorAutoIncSet:
      fields = {{"AutoInc", std::to_string(value)}};
      break;
    case msg::CursorSwitchToIndex:
      fields = {{"IndexName", indexName}, {"IndexID", std::to_string(indexId)}, {"PosnOnRec", Bool(flag)}};
      break;
    case msg::CursorDuplicate:
      fields = {{"OpenMode", std::string(kOpenModeNames[openMode])}};
      break;
    default: break;
  }
  OnCursor(c, handle, fields, [&](TqrAbstractCursor& object, ReplyLines& after) -> int32_t {
    TqrAbstractCursor* cur = &object;
    auto reply32 = [&](int32_t r, uint32_t v, std::string_view label, std::string text) {
      c.Put(wire::Value32Reply{r == 0 ? v : 0});
      after.emplace_back(label, std::move(text));
      return r;
    };
    if (c.Result == 0) {
      switch (c.Id) {
        case msg::CursorSetToCursor: {
          TqrAbstractCursor* source = nullptr;
          c.Result = ObjectOfSession(c, value, source);
          if (c.Result == 0) c.Result = cur->SetToCursor(source);
          break;
        }
        case msg::CursorRecNoGet: {
          int64_t n = 0;
          int32_t r = cur->RecNoGet(n, flag);
          // The reply holds 32 bits: a larger number is refused, never cut.
          if (r == 0 && (n < INT32_MIN || n > INT32_MAX)) r = qrErrInvalidParameter;
          c.Result = reply32(r, static_cast<uint32_t>(n), "RecNo", std::to_string(n));
          break;
        }
        case msg::CursorRecNoSet:
          c.Result = cur->RecNoSet(recNo, flag);
          break;
        case msg::CursorRecordIsLocked: {
          TqrLockPresent present{};
          c.Result = cur->RecordIsLocked(TqrLockType(lock), present);
          c.Put(wire::ByteReply{c.Result == 0 ? static_cast<uint8_t>(present) : uint8_t{0}});
          after.emplace_back("LockPrsnt", std::to_string(int(present)));
          break;
        }
        case msg::CursorRecordLockRelease:
          c.Result = cur->RecordLockRelease(flag);
          break;
        case msg::CursorAutoIncGet: {
          int64_t v = 0;
          int32_t r = cur->AutoIncGet(v);
          if (r == 0 && (v < 0 || v > int64_t(UINT32_MAX))) r = qrErrInvalidParameter;
          c.Result = reply32(r, static_cast<uint32_t>(v), "AutoInc", std::to_string(v));
          break;
        }
        case msg::CursorAutoIncSet:
          c.Result = cur->AutoIncSet(value);
          break;
        case msg::CursorSwitchToIndex: {
          int32_t index = 0;
          int32_t r = cur->SwitchToIndex(indexName, indexId, flag);
          if (r == 0) r = cur->GetIndexID(index);
          c.Result = reply32(r, static_cast<uint32_t>(index), "IndexID", std::to_string(index));
          break;
        }
        default: {  // msg::CursorDuplicate: the copy and its index id, or nothing left behind
          c.Put(wire::DuplicateReply{});
          TqrAbstractCursor* copy = nullptr;
          int32_t index = 0;
          c.Result = cur->Duplicate(TqrOpenMode(openMode), copy);
          if (c.Result == 0) c.Result = copy->GetIndexID(index);
          if (c.Result == 0) {
            c.Put(wire::DuplicateReply{copy->GetHandle(), index});
            after.emplace_back("NewCurID", Hex(copy->GetHandle()));
            after.emplace_back("IndexID", std::to_string(index));
          } else if (copy != nullptr) {
            TqrAbstractServerObject::SafeFree(copy);
          }
        }
      }
    }
    return c.Result;
  });
}

void TqrServerCommandHandler::CursorChangePassword(Call& c) {
  const auto req = c.Read<wire::CursorPasswordBody>();
  const auto& handle = req.Handle;
  const auto& password = req.Password;
  OnObject<TqrAbstractCursor>(c, "CursorID", handle, {},
                              [&](TqrAbstractCursor& cur, ReplyLines&) { return cur.ChangePassword(password); });
}

void TqrServerCommandHandler::CursorCompareBookmarks(Call& c) {
  const auto req = c.Read<wire::CompareBookmarksBody>();
  const auto& handle = req.Handle;
  const auto& first = req.First;
  const auto& second = req.Second;
  const int64_t size = int64_t(first.size());
  OnObject<TqrAbstractCursor>(c, "CursorID", handle, {{"BMSize", std::to_string(size)}},
                              [&](TqrAbstractCursor& cur, ReplyLines& after) {
                                LogBookmark(first.data(), size);
                                LogBookmark(second.data(), size);
                                if (!BookmarkSizeFits(cur, size)) return qrErrInvalidParameter;
                                int8_t result = 0;
                                const int32_t res =
                                    cur.CompareBookmarks(first.data(), second.data(), int32_t(size), result);
                                c.Put(wire::ByteReply{res == 0 ? static_cast<uint8_t>(result) : uint8_t{0}});
                                after.emplace_back("CompRslt", std::to_string(result));
                                return res;
                              });
}

// Writes its header but no result line.
void TqrServerCommandHandler::CursorCompareKeys(Call& c) {
  const auto req = c.Read<wire::CompareKeysBody>();
  const auto& handle = req.Handle;
  const auto& fields = req.FieldCount;
  const auto& partial = req.PartialLength;
  const auto& direct1 = req.Direct1;
  const auto& direct2 = req.Direct2;
  const auto& key1 = req.Key1;
  const auto& key2 = req.Key2;
  const int32_t length1 = static_cast<int32_t>(key1.size()), length2 = static_cast<int32_t>(key2.size());
  const ReplyLines logged = {{"FldCount", std::to_string(fields)},   {"PartLen", std::to_string(partial)},
                             {"KeyLen1", std::to_string(length1)},   {"DirectKey1", Bool(direct1)},
                             {"KeyLen2", std::to_string(length2)},   {"DirectKey2", Bool(direct2)}};
  TqrAbstractCursor* cur = FrameOpen<TqrAbstractCursor>(c, "CursorID", handle, logged);
  if (c.Result == 0 && (!KeyFits(*cur, direct1, length1) || !KeyFits(*cur, direct2, length2)))
    c.Result = qrErrInvalidParameter;
  int8_t result = 0;
  if (c.Result == 0)
    c.Result = cur->CompareKeys(fields, partial, direct1, length1 == 0 ? nullptr : key1.data(), direct2,
                                length2 == 0 ? nullptr : key2.data(), result);
  if (c.Result == 0) c.Put(wire::ByteReply{static_cast<uint8_t>(result)});
}

}  // namespace qr
