#include "transport/handler/qrchCommandHandler.h"
#include "contract/cursor_contract.h"
#include "contract/server_contract.h"
#include "dictionary/field_descriptors.h"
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

TqrServerCommandHandler::TqrServerCommandHandler() : filterIds_(NewFilterIds()) {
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
    SetHandler(kind | 0x01, &H::TransactionStart);
    SetHandler(kind | 0x02, &H::TransactionStartWith);
    for (uint16_t op : {0x03, 0x04, 0x05}) SetHandler(kind | op, &H::TransactionSimple);
    SetHandler(kind | 0x06, &H::TransactionGetLevel);
  }
  for (uint16_t id : {msg::DatabaseTableDelete, msg::DatabaseTableEmpty, msg::DatabaseTableRecover,
                      msg::DatabaseTableExists, msg::DatabaseTableGetDictionary, msg::DatabaseTableDelete2,
                      msg::DatabaseTableEmpty2, msg::DatabaseTableExists2, msg::DatabaseTableGetDictionary2})
    SetHandler(id, &H::DatabaseTableByName);
  SetHandler(msg::DatabaseTableRename, &H::DatabaseTableRename);
  SetHandler(msg::DatabaseTableRename2, &H::DatabaseTableRename);
  SetHandler(msg::DatabaseTableBuild, &H::DatabaseTableBuild);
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
  const uint16_t kind = c.Id >> 8;
  int32_t r = CallingSession(c);
  if (r != 0) return r;
  if (kind == 0x01) {
    object = c.Session;
  } else if (kind == 0x02 || kind == 0x21) {
    TqrAbstractDatabase* d = nullptr;
    r = ObjectOfSession(c, handle, d);
    object = d;
  } else if (kind == 0x03) {
    TqrAbstractCursor* cur = nullptr;
    r = ObjectOfSession(c, handle, cur);
    object = cur;
  } else if (kind == 0x04) {
    TqrAbstractStatement* st = nullptr;
    r = ObjectOfSession(c, handle, st);
    object = st;
  } else if (kind == 0x05) {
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
  switch (id >> 8) {
    case 0x02:
    case 0x07:
    case 0x21: return "DBaseID";
    case 0x03: return "CursorID";
    case 0x04: return "StmtID";
    case 0x05: return "TaskID";
    case 0x09: return "TransCtx";
    default: return "";
  }
}

void WriteStringList(TqrWriter& w, const TqrStrings& list) {
  w.WriteListBegin();
  for (const std::string& s : list) w.WriteString(s);
  w.WriteListEnd();
}

}  // namespace

// ---- session messages ---------------------------------------------------------------

void TqrServerCommandHandler::SessionAliasAdd(Call& c) {
  c.Need(512);
  std::string alias = c.SStr(0), path = c.SStr(256);
  LogHeader(c, true, {{"Alias", alias}, {"Path", path}});
  c.Result = CallingSession(c);
  if (c.Result == 0) c.Result = CheckAliasChange(c, alias);
  if (c.Result == 0) c.Result = c.Session->AliasAdd(alias, path);
  LogResult(c.Result);
}

void TqrServerCommandHandler::SessionAliasDelete(Call& c) {
  c.Need(256);
  std::string alias = c.SStr(0);
  LogHeader(c, true, {{"Alias", alias}});
  c.Result = CallingSession(c);
  if (c.Result == 0) c.Result = CheckAliasChange(c, alias);
  if (c.Result == 0) c.Result = c.Session->AliasDelete(alias);
  LogResult(c.Result);
}

void TqrServerCommandHandler::SessionAliasModify(Call& c) {
  c.Need(768);
  std::string alias = c.SStr(0), name = c.SStr(256), path = c.SStr(512);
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
    TqrWriter& w = c.W();
    w.WriteListBegin();
    for (const TqrAliasDescriptor& a : list) {
      w.WriteString(a.Name);
      w.WriteString(a.Path);
    }
    w.WriteListEnd();
    c.TakeWritten();
  }
  LogResult(c.Result);
}

void TqrServerCommandHandler::SessionAliasGetPath(Call& c) {
  c.Need(256);
  std::string alias = c.SStr(0);
  LogHeader(c, true, {{"Alias", alias}});
  c.Fixed(256);
  std::string path;
  c.Result = CallingSession(c);
  if (c.Result == 0) c.Result = c.Session->AliasGetPath(alias, path);
  // A short string holds 255 characters: a longer path would reach the
  // client as another folder.
  if (c.Result == 0 && path.size() > 255) c.Result = qrErrInvalidParameter;
  if (c.Result == 0) {
    c.Reply[0] = static_cast<uint8_t>(path.size());
    std::memcpy(c.Reply.data() + 1, path.data(), path.size());
  }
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
  c.Need(518);
  std::string type = c.SStr(0), alias = c.SStr(256);
  const uint8_t om = c.U8(512), sm = c.U8(513);
  const int32_t timeout = c.I32(514);
  if (om > omReadWrite || sm > smShareRead) throw BadRequestBody{};
  LogHeader(c, true,
            {{"AliasType", type}, {"Alias", alias}, {"OpenMode", std::string(kOpenModeNames[om])},
             {"ShareMode", std::string(kShareModeNames[sm])}, {"Timeout", std::to_string(timeout)}});
  c.Fixed(4);
  TqrAbstractDatabase* db = nullptr;
  c.Result = CallingSession(c);
  if (c.Result == 0) c.Result = CheckDatabaseLimit(c);
  if (c.Result == 0) c.Result = CheckPathOpen(c, type, alias);
  if (c.Result == 0)
    c.Result = c.Session->DatabaseOpen(db, type, alias, nullptr, TqrOpenMode(om), TqrShareMode(sm),
                                       static_cast<uint32_t>(timeout));
  if (c.Result == 0) qrPutLE32(c.Reply.data(), db->GetHandle());
  LogFieldsAfterOk(c, {{"DBaseID", Hex(db ? db->GetHandle() : 0)}});
}

void TqrServerCommandHandler::SessionDatabaseOpen2(Call& c) {
  TqrReader& r = c.F();
  std::string type = r.ReadString(), alias = r.ReadString();
  const int32_t ctxHandle = r.ReadInteger(), om = r.ReadInteger(), sm = r.ReadInteger(), timeout = r.ReadInteger();
  if (om < 0 || om > omReadWrite || sm < 0 || sm > smShareRead) throw BadRequestBody{};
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
    TqrWriter& w = c.W();
    w.WriteBoolean(ctx == nullptr);
    if (ctx == nullptr) {
      ownCtx = db->GetTransContext() ? db->GetTransContext()->GetHandle() : 0;
      w.WriteInteger(static_cast<int32_t>(ownCtx));
    }
    w.WriteInteger(static_cast<int32_t>(db->GetHandle()));
    c.TakeWritten();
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
  c.Need(1);
  const uint8_t kind = c.U8(0);
  if (kind > setRIActionDescriptors) throw BadRequestBody{};
  LogHeader(c, true, {{"SubEngine", std::string(kKindListNames[kind])}});
  TqrStrings list;
  c.Result = CallingSession(c);
  if (c.Result == 0) c.Result = c.Session->GetRegisteredEngines(TqrClassListType(kind), list);
  if (c.Result == 0) {
    WriteStringList(c.W(), list);
    c.TakeWritten();
  }
  LogResult(c.Result);
}

void TqrServerCommandHandler::SessionPassword(Call& c) {
  std::string password;
  if (c.Id != msg::SessionPasswordRemoveAll) password = c.F().ReadString();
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
  c.Need(4);
  const int32_t timeout = c.I32(0);
  LogHeader(c, false, {{"Timeout", std::to_string(timeout)}});
  c.Fixed(4);
  TqrAbstractTransContext* ctx = nullptr;
  c.Result = CallingSession(c);
  if (c.Result == 0) c.Result = c.Session->TransContextCreate(ctx, static_cast<uint32_t>(timeout));
  if (c.Result == 0) qrPutLE32(c.Reply.data(), ctx->GetHandle());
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
  const bool session = (c.Id >> 8) == 0x01;
  c.Need(session ? 4 : 8);
  const uint32_t handle = session ? 0 : c.U32(0);
  const int32_t timeout = c.I32(session ? 0 : 4);
  LogHeader(c, true, {});
  if (c.Logging && !session) LogLine(FieldLine(HandleLabel(c.Id), Hex(handle)));
  LogLine(c.Logging ? FieldLine("Timeout", std::to_string(timeout)) : std::string());
  TqrExtendableServerObject* o = nullptr;
  c.Result = PerObject(c, handle, o);
  if (c.Result == 0) static_cast<TqrAbstractTimeoutObject*>(o)->SetTimeout(static_cast<uint32_t>(timeout));
  LogResult(c.Result);
}

void TqrServerCommandHandler::ObjectOption(Call& c) {
  const bool session = (c.Id >> 8) == 0x01;
  const uint8_t op = c.Id & 0xFF;
  TqrReader& r = c.F();
  const uint32_t handle = session ? 0 : static_cast<uint32_t>(r.ReadInteger());
  std::string name, value;
  if (op != 0xF7 && op != 0xF8) name = r.ReadString();
  if (op == 0xF4) value = r.ReadString();
  if (c.Logging) {
    LogLine(qrMessageLogName(c.Id));
    LogLine(FieldLine("SessionID", Hex(c.Msg.SessionHandle)));
    if (!session) LogLine(FieldLine(HandleLabel(c.Id), Hex(handle)));
    if (op != 0xF7 && op != 0xF8) LogLine(FieldLine("Name", name));
    if (op == 0xF4) LogLine(FieldLine("Value", value));
  }
  TqrExtendableServerObject* o = nullptr;
  c.Result = PerObject(c, handle, o);
  if (c.Result == 0) {
    TqrStrings list;
    switch (op) {
      case 0xF3: c.Result = o->OptionClear(name); break;
      case 0xF4: c.Result = o->OptionSet(name, value); break;
      case 0xF5: c.Result = o->OptionGet(name, value); break;
      case 0xF6: c.Result = o->OptionGetEffective(name, value); break;
      case 0xF7: c.Result = o->OptionList(list); break;
      default: c.Result = o->OptionListEffective(list); break;
    }
    if (c.Result == 0 && (op == 0xF5 || op == 0xF6)) {
      c.W().WriteString(value);
      c.TakeWritten();
    } else if (c.Result == 0 && (op == 0xF7 || op == 0xF8)) {
      WriteStringList(c.W(), list);
      c.TakeWritten();
    }
  }
  LogResult(c.Result);
}

void TqrServerCommandHandler::ObjectClose(Call& c) {
  c.Need(4);
  const uint32_t handle = c.U32(0);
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
  if ((c.Id >> 8) == 0x02) {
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
  c.Need(6);
  const uint32_t handle = c.U32(0);
  const bool failSafe = c.U8(4) != 0, snapshot = c.U8(5) != 0;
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
  TqrReader& r = c.F();
  const uint32_t handle = static_cast<uint32_t>(r.ReadInteger());
  const bool failSafe = r.ReadBoolean(), snapshot = r.ReadBoolean();
  const int32_t n = c.Count(2);  // an Integer takes a tag and at least one byte
  std::vector<uint32_t> handles(static_cast<size_t>(n));
  for (uint32_t& h : handles) h = static_cast<uint32_t>(r.ReadInteger());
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
  c.Need(4);
  const uint32_t handle = c.U32(0);
  LogHeader(c, true, {});
  if (c.Logging) LogLine(FieldLine(HandleLabel(c.Id), Hex(handle)));
  TqrBaseTransContext* t = nullptr;
  c.Result = TransTarget(c, handle, t);
  if (c.Result == 0) {
    const uint8_t op = c.Id & 0xFF;
    c.Result = op == 0x03 ? t->TransactionCommit() : op == 0x04 ? t->TransactionRollback() : t->TransactionCorrupted();
  }
  LogResult(c.Result);
}

void TqrServerCommandHandler::TransactionGetLevel(Call& c) {
  c.Need(4);
  const uint32_t handle = c.U32(0);
  LogHeader(c, true, {});
  if (c.Logging) LogLine(FieldLine(HandleLabel(c.Id), Hex(handle)));
  c.Fixed(4);
  int32_t level = 0;
  TqrBaseTransContext* t = nullptr;
  c.Result = TransTarget(c, handle, t);
  if (c.Result == 0) c.Result = t->TransactionGetLevel(level);
  if (c.Result == 0) qrPutLE32(c.Reply.data(), static_cast<uint32_t>(level));
  LogFieldsAfterOk(c, {{"TransLvl", std::to_string(level)}});
}

// ---- database tables --------------------------------------------------------------

void TqrServerCommandHandler::DatabaseTableByName(Call& c) {
  uint32_t handle = 0;
  std::string table, password;
  if ((c.Id >> 8) == 0x02) {
    c.Need(260);
    handle = c.U32(0);
    table = c.SStr(4);
  } else {
    TqrReader& r = c.F();
    handle = static_cast<uint32_t>(r.ReadInteger());
    table = r.ReadString();
    password = r.ReadString();
  }
  const uint8_t op = c.Id & 0xFF;
  if (op == 0x21) c.Fixed(1);
  OnDatabase(c, handle, {{"TableName", table}}, [&](TqrAbstractDatabase& d, ReplyLines& after) -> int32_t {
    switch (op) {
      case 0x18: return d.TableDelete(table, password);
      case 0x19: return d.TableEmpty(table, password);
      case 0x1A: return qrErrNotSupported;
      case 0x21: {
        bool exists = false;
        const int32_t r = d.TableExists(table, password, exists, false);
        if (r == 0) c.Reply[0] = exists ? 1 : 0;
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
  uint32_t handle = 0;
  std::string table, newName, password;
  if (c.Id == msg::DatabaseTableRename) {
    c.Need(516);
    handle = c.U32(0);
    table = c.SStr(4);
    newName = c.SStr(260);
  } else {
    TqrReader& r = c.F();
    handle = static_cast<uint32_t>(r.ReadInteger());
    table = r.ReadString();
    newName = r.ReadString();
    password = r.ReadString();
  }
  OnDatabase(c, handle, {{"OldName", table}, {"NewName", newName}},
             [&](TqrAbstractDatabase& d, ReplyLines&) { return d.TableRename(table, newName, password); });
}

void TqrServerCommandHandler::DatabaseTableBuild(Call& c) {
  TqrReader& r = c.F();
  const uint32_t handle = static_cast<uint32_t>(r.ReadInteger());
  const bool overwrite = r.ReadBoolean();
  int32_t scope = tsPersistent;
  std::string password;
  const TValueType next = r.NextValue();
  if (next == vaInt8 || next == vaInt16 || next == vaInt32 || next == vaInt64) {
    scope = r.ReadInteger();
    password = r.ReadString();
  }
  if (scope < tsPersistent || scope > tsTempUnnamed) throw BadRequestBody{};
  std::string table = r.ReadString();
  qrOwned<TqrDataDictionary> dict(qrNewDataDictionary());
  dict->ReadFromReader(r);
  OnDatabase(c, handle,
             {{"TableScope", std::string(kScopeNames[scope])}, {"Overwrite", Bool(overwrite)}, {"TableName", table}},
             [&](TqrAbstractDatabase& d, ReplyLines&) {
               return d.TableBuild(overwrite, table, password, dict.get(), TqrTableScope(scope), false);
             });
}

void TqrServerCommandHandler::DatabaseTableDropIndex(Call& c) {
  uint32_t handle = 0;
  std::string table, password, index;
  int32_t indexId = 0;
  if (c.Id == msg::DatabaseTableDropIndex) {
    c.Need(520);
    handle = c.U32(0);
    table = c.SStr(4);
    index = c.SStr(260);
    indexId = c.I32(516);
  } else {
    TqrReader& r = c.F();
    handle = static_cast<uint32_t>(r.ReadInteger());
    table = r.ReadString();
    password = r.ReadString();
    index = r.ReadString();
    indexId = r.ReadInteger();
  }
  OnDatabase(c, handle, {{"TableName", table}, {"IndexName", index}, {"IndexID", std::to_string(indexId)}},
             [&](TqrAbstractDatabase& d, ReplyLines&) { return d.TableDropIndex(table, password, index, indexId); });
}

void TqrServerCommandHandler::DatabaseTableChangePassword(Call& c) {
  TqrReader& r = c.F();
  const uint32_t handle = static_cast<uint32_t>(r.ReadInteger());
  std::string table = r.ReadString(), current = r.ReadString(), next = r.ReadString();
  OnDatabase(c, handle, {{"TableName", table}},
             [&](TqrAbstractDatabase& d, ReplyLines&) { return d.TableChangePassword(table, current, next); });
}

void TqrServerCommandHandler::DatabaseTableAutoIncGet(Call& c) {
  std::string password;
  if (c.NextIsString()) password = c.F().ReadString();
  const uint32_t handle = static_cast<uint32_t>(c.F().ReadInteger());
  std::string table = c.F().ReadString();
  c.Fixed(4);
  OnDatabase(c, handle, {{"TableName", table}}, [&](TqrAbstractDatabase& d, ReplyLines& after) {
    int64_t value = 0;
    int32_t r = d.TableAutoIncGet(table, password, value);
    // The reply holds 32 bits: a larger counter is refused, never cut.
    if (r == 0 && (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()))
      r = qrErrInvalidParameter;
    if (r == 0) qrPutLE32(c.Reply.data(), static_cast<uint32_t>(value));
    after.emplace_back("AutoInc", std::to_string(value));
    return r;
  });
}

// Pack, rebuild an index, recover: the operation answers a task, whose
// handle is the reply.
void TqrServerCommandHandler::DatabaseTableTask(Call& c) {
  const uint8_t op = c.Id & 0xFF;
  uint32_t handle = 0;
  std::string table, password, index;
  int32_t indexId = 0;
  if ((c.Id >> 8) == 0x02) {
    c.Need(op == 0x13 ? 520 : 260);
    handle = c.U32(0);
    table = c.SStr(4);
    if (op == 0x13) {
      index = c.SStr(260);
      indexId = c.I32(516);
    }
  } else {
    TqrReader& r = c.F();
    handle = static_cast<uint32_t>(r.ReadInteger());
    table = r.ReadString();
    password = r.ReadString();
    if (op == 0x13) {
      index = r.ReadString();
      indexId = r.ReadInteger();
    }
  }
  c.Fixed(4);
  auto run = [&](TqrAbstractDatabase& d, ReplyLines& after) {
    TqrAbstractTaskInfo* task = nullptr;
    int32_t r = op == 0x12   ? d.TablePack(table, password, task)
                : op == 0x13 ? d.TableRebuildIndex(table, password, index, indexId, task)
                             : d.TableRecover(table, password, task);
    if (r == 0 && task != nullptr) qrPutLE32(c.Reply.data(), task->GetHandle());
    after.emplace_back("TaskID", Hex(task ? task->GetHandle() : 0));
    return r;
  };
  if (op == 0x13) OnDatabase(c, handle, {{"TableName", table}, {"IndexName", index}, {"IndexID", std::to_string(indexId)}}, run);
  else OnDatabase(c, handle, {{"TableName", table}}, run);
}

void TqrServerCommandHandler::DatabaseTableBackup(Call& c) {
  TqrReader& r = c.F();
  const uint32_t handle = static_cast<uint32_t>(r.ReadInteger());
  std::string table = r.ReadString(), password = r.ReadString();
  const uint32_t targetHandle = static_cast<uint32_t>(r.ReadInteger());
  c.Fixed(4);
  OnDatabase(c, handle, {{"TableName", table}, {"TrgDBaseID", Hex(targetHandle)}},
             [&](TqrAbstractDatabase& d, ReplyLines& after) {
               // The target is checked like the database, after it.
               TqrAbstractDatabase* target = nullptr;
               TqrAbstractTaskInfo* task = nullptr;
               int32_t res = ObjectOfSession(c, targetHandle, target);
               if (res == 0) res = d.TableBackup(table, password, target, task);
               if (res == 0 && task != nullptr) qrPutLE32(c.Reply.data(), task->GetHandle());
               after.emplace_back("TaskID", Hex(task ? task->GetHandle() : 0));
               return res;
             });
}

void TqrServerCommandHandler::DatabaseList(Call& c) {
  c.Need(4);
  OnDatabase(c, c.U32(0), {}, [&](TqrAbstractDatabase& d, ReplyLines&) {
    TqrStrings list;
    const int32_t r = c.Id == msg::DatabaseTableGetList ? d.TableGetList(list) : d.GetChangedTables(list);
    if (r == 0) {
      WriteStringList(c.W(), list);
      c.TakeWritten();
    }
    return r;
  });
}

void TqrServerCommandHandler::DatabaseGetFreeSpace(Call& c) {
  c.Need(4);
  c.Fixed(8);
  OnDatabase(c, c.U32(0), {}, [&](TqrAbstractDatabase& d, ReplyLines& after) {
    int64_t space = 0;
    const int32_t r = d.GetFreeSpace(space);
    if (r == 0) qrPutLE64(c.Reply.data(), static_cast<uint64_t>(space));
    after.emplace_back("FreeSpace", std::to_string(space));
    return r;
  });
}

void TqrServerCommandHandler::DatabaseGetPath(Call& c) {
  c.Need(4);
  OnDatabase(c, c.U32(0), {}, [&](TqrAbstractDatabase& d, ReplyLines& after) {
    std::string path;
    const int32_t r = d.GetPath(path);
    if (r == 0) c.Reply.assign(path.begin(), path.end());
    after.emplace_back("Path", path);
    return r;
  });
}

// ---- tasks ------------------------------------------------------------------------

void TqrServerCommandHandler::TaskGetStatus(Call& c) {
  c.Need(4);
  OnObject<TqrAbstractTaskInfo>(c, "TaskID", c.U32(0), {}, [&](TqrAbstractTaskInfo& t, ReplyLines&) {
    bool finished = false;
    TqrTaskStatus status;
    const int32_t r = t.GetStatus(finished, status);
    // The record crosses unchanged: its last byte is the finished flag.
    if (r == 0) c.Reply.assign(status.Bytes, status.Bytes + sizeof status.Bytes);
    return r;
  });
}

void TqrServerCommandHandler::TaskCancel(Call& c) {
  c.Need(4);
  OnObject<TqrAbstractTaskInfo>(c, "TaskID", c.U32(0), {},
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
  uint32_t handle = 0;
  std::string table, password;
  int32_t om = 0, sm = 0, timeout = 0;
  if (c.Id == msg::DatabaseCursorOpen) {
    c.Need(266);
    handle = c.U32(0);
    table = c.SStr(4);
    om = c.U8(260);
    sm = c.U8(261);
    timeout = c.I32(262);
  } else {
    TqrReader& r = c.F();
    handle = static_cast<uint32_t>(r.ReadInteger());
    table = r.ReadString();
    password = r.ReadString();
    om = r.ReadInteger();
    sm = r.ReadInteger();
    timeout = r.ReadInteger();
  }
  if (om < 0 || om > omReadWrite || sm < 0 || sm > smShareRead) throw BadRequestBody{};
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
                   TqrWriter& w = c.W();
                   w.WriteInteger(static_cast<int32_t>(cur->GetHandle()));
                   w.WriteInteger(index);
                   c.TakeWritten();
                   qrOwned<TqrMemoryStream> out(create<TqrMemoryStream>());
                   cur->GetDictionary()->SaveToStream(*out, d.GetSession()->GetClientVersion());
                   const auto* p = static_cast<const uint8_t*>(out->Memory());
                   c.Reply.insert(c.Reply.end(), p, p + out->GetSize());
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
  c.Need(4);
  OnObject<TqrAbstractCursor>(c, "CursorID", c.U32(0), {}, [&](TqrAbstractCursor& cur, ReplyLines& after) {
    switch (c.Id) {
      case msg::CursorSetToBegin:
        return cur.SetToBegin();
      case msg::CursorSetToEnd:
        return cur.SetToEnd();
      case msg::CursorRangeReset:
        return cur.RangeReset();
      default: {
        int32_t index = 0;
        c.Fixed(4);
        const int32_t r = cur.GetIndexID(index);
        if (r == 0) qrPutLE32(c.Reply.data(), static_cast<uint32_t>(index));
        after.emplace_back("IndexID", std::to_string(index));
        return r;
      }
    }
  });
}

void TqrServerCommandHandler::CursorRecordRead(Call& c) {
  c.Need(9);
  const uint8_t lock = c.U8(4);
  const uint16_t recordSize = qrGetLE16(c.Msg.Data + 5), bookmarkSize = qrGetLE16(c.Msg.Data + 7);
  if (lock > qrltWriteLock) throw BadRequestBody{};
  std::vector<uint8_t> record(recordSize);
  TqrAbstractCursor* found = nullptr;
  OnObject<TqrAbstractCursor>(
      c, "CursorID", c.U32(0),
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
  c.Need(19);
  const int32_t fields = c.I32(4), partial = c.I32(8);
  const bool matchFirst = c.U8(12) != 0, firstCall = c.U8(13) != 0, direct = c.U8(18) != 0;
  const uint16_t recordSize = qrGetLE16(c.Msg.Data + 14), bookmarkSize = qrGetLE16(c.Msg.Data + 16);
  const int64_t keyLength = int64_t(c.Length()) - 19;
  std::vector<uint8_t> record(recordSize);
  TqrAbstractCursor* found = nullptr;
  OnObject<TqrAbstractCursor>(
      c, "CursorID", c.U32(0),
      {{"FldCount", std::to_string(fields)}, {"PartLen", std::to_string(partial)}, {"MatchFirst", Bool(matchFirst)},
       {"FirstCall", Bool(firstCall)}, {"RecordSize", std::to_string(recordSize)},
       {"BookmkSize", std::to_string(bookmarkSize)}, {"DirectKey", Bool(direct)}},
      [&](TqrAbstractCursor& cur, ReplyLines&) {
        found = &cur;
        if (!RecordSizeFits(cur, recordSize) || !BookmarkSizeFits(cur, bookmarkSize) || keyLength == 0 ||
            !KeyFits(cur, direct, keyLength))
          return qrErrInvalidParameter;
        return cur.RecordGetForKey(fields, partial, direct, c.Msg.Data + 19, recordSize == 0 ? nullptr : record.data(),
                                   matchFirst, firstCall);
      });
  if (c.Result == 0) ReplyWithBookmark(c, *found, std::move(record), bookmarkSize, false);
}

// The descriptor's stream follows the handle; the forward flag after it is
// optional (255, forward, when the body ends with the descriptor).
void TqrServerCommandHandler::CursorSetToFilter(Call& c) {
  c.Need(4);
  qrOwned<RequestBodyStream> in(create<RequestBodyStream>(c.Msg.Data + 4, static_cast<int64_t>(c.Length()) - 4));
  TqrBaseFilterDescriptor* descriptor = nullptr;
  const int32_t read = TqrBaseFilterDescriptor::CreateFromStream(*in, descriptor);
  qrOwned<TqrBaseFilterDescriptor> owned(descriptor);
  uint8_t forward = 255;
  if (read == 0 && in->GetPosition() < in->GetSize()) forward = c.Msg.Data[4 + in->GetPosition()];
  OnObject<TqrAbstractCursor>(c, "CursorID", c.U32(0), {}, [&](TqrAbstractCursor& cur, ReplyLines&) {
    if (read != 0) return read;
    return cur.SetToFilter(owned.get(), nullptr, forward != 0);
  });
}

// The filter time-out, table locks, counts, copies and deletion: packed
// bodies whose reply is at most a number.
void TqrServerCommandHandler::CursorTableMessage(Call& c) {
  size_t need = 4;
  switch (c.Id) {
    case msg::CursorTableIsLocked:
    case msg::CursorTableLockAcquire:
    case msg::CursorGetRecordCountEx:
    case msg::CursorGetRecordCountExAsync:
      need = 5;
      break;
    case msg::CursorTableLockRelease:
      need = 6;
      break;
    case msg::CursorCopyRecords:
      need = 13;
      break;
    case msg::CursorCopyRecordsEx:
      need = 14;
      break;
    case msg::CursorDeleteRecords:
    case msg::CursorGetRecordCount:
    case msg::CursorGetRecordCountAsync:
      need = 4;
      break;
    default: need = 8;  // the filter time-out
  }
  c.Need(need);
  const uint32_t handle = c.U32(0);
  const bool locks = c.Id >= msg::CursorTableIsLocked && c.Id <= msg::CursorTableLockRelease;
  if (locks && c.U8(4) > qrltWriteLock) throw BadRequestBody{};
  std::vector<std::pair<std::string_view, std::string>> fields;
  if (locks) fields.emplace_back("LockType", std::string(kLockTypeNames[c.U8(4)]));
  if (c.Id == msg::CursorTableLockRelease) fields.emplace_back("AllLocks", Bool(c.U8(5) != 0));
  if (c.Id == msg::CursorFilterSetTimeout) fields.emplace_back("Timeout", std::to_string(c.I32(4)));
  if (c.Id == msg::CursorCopyRecords || c.Id == msg::CursorCopyRecordsEx) {
    fields.emplace_back("DestCurID", Hex(c.U32(4)));
    fields.emplace_back("MaxTransSz", std::to_string(c.I32(9)));
  }
  if (c.Id == msg::CursorCopyRecordsEx) fields.emplace_back("ChkValFld", Bool(c.U8(13) != 0));
  OnCursor(c, handle, fields, [&](TqrAbstractCursor& object, ReplyLines& after) -> int32_t {
    TqrAbstractCursor* cur = &object;
    // A count or a task handle in 4 bytes; a count past them is refused, never cut.
    auto count = [&](int32_t r, const int64_t& n) {
      c.Fixed(4);
      if (r == 0 && (n < 0 || n > INT32_MAX)) r = qrErrInvalidParameter;
      if (r == 0) qrPutLE32(c.Reply.data(), static_cast<uint32_t>(n));
      after.emplace_back("RecCount", std::to_string(n));
      return r;
    };
    auto task = [&](int32_t r, TqrAbstractTaskInfo* const& t) {
      c.Fixed(4);
      if (r == 0 && t != nullptr) qrPutLE32(c.Reply.data(), t->GetHandle());
      after.emplace_back("TaskID", Hex(t ? t->GetHandle() : 0));
      return r;
    };
    switch (c.Id) {
      case msg::CursorFilterSetTimeout:
        c.Result = c.I32(4) < 0 ? qrErrInvalidParameter : cur->FilterSetTimeout(c.U32(4));
        break;
      case msg::CursorCopyRecords:
      case msg::CursorCopyRecordsEx: {
        TqrAbstractCursor* target = nullptr;
        c.Result = ObjectOfSession(c, c.U32(4), target);
        if (c.Result == 0)
          c.Result = c.Id == msg::CursorCopyRecords ? cur->CopyRecords(target, c.U8(8), c.I32(9))
                                                    : cur->CopyRecordsEx(target, c.U8(8), c.I32(9), c.U8(13) != 0);
        break;
      }
      case msg::CursorDeleteRecords:
        c.Result = cur->DeleteRecords();
        break;
      case msg::CursorTableIsLocked: {
        TqrLockPresent present{};
        c.Result = cur->TableIsLocked(TqrLockType(c.U8(4)), present);
        c.Fixed(1);
        if (c.Result == 0) c.Reply[0] = static_cast<uint8_t>(present);
        after.emplace_back("LockPrsnt", std::to_string(int(present)));
        break;
      }
      case msg::CursorTableLockAcquire:
        c.Result = cur->TableLockAcquire(TqrLockType(c.U8(4)));
        break;
      case msg::CursorTableLockRelease:
        c.Result = cur->TableLockRelease(TqrLockType(c.U8(4)), c.U8(5) != 0);
        break;
      case msg::CursorGetRecordCount:
      case msg::CursorGetRecordCountEx: {
        int64_t n = 0;
        const int32_t r =
            c.Id == msg::CursorGetRecordCount ? cur->GetRecordCount(n) : cur->GetRecordCountEx(c.U8(4), n, false);
        c.Result = count(r, n);
        break;
      }
      default: {  // msg::CursorGetRecordCountAsync and msg::CursorGetRecordCountExAsync: a count as a task
        TqrAbstractTaskInfo* t = nullptr;
        const int32_t r = c.Id == msg::CursorGetRecordCountAsync ? cur->GetRecordCountAsync(t)
                                                                 : cur->GetRecordCountExAsync(c.U8(4), t);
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
  const bool first = (c.Id >> 8) == 0x03;
  const uint8_t op = c.Id & 0xFF;
  uint32_t handle = 0;
  int32_t field = -1, offset = 0, length = 0;
  std::string fileName;
  int64_t blob = 0;
  bool readOriginal = false;
  const uint8_t* data = nullptr;
  std::vector<std::pair<std::string_view, std::string>> fields;
  if (first) {
    static constexpr size_t kNeed[] = {0, 4, 260, 12, 12, 20, 20, 16, 12, 0, 13};
    c.Need(op >= 0x90 && size_t(op - 0x90) < std::size(kNeed) ? kNeed[op - 0x90] : 20);
    handle = c.U32(0);
    if (op == 0x92) fileName = c.SStr(4);
    if (op >= 0x93) blob = static_cast<int64_t>(qrGetLE64(c.Msg.Data + 4));
    if (op == 0x95 || op == 0x96) offset = c.I32(12), length = c.I32(16);
    if (op == 0x97) length = c.I32(12);
    if (op == 0x9A) readOriginal = c.U8(12) != 0;
    if (op == 0x96) {
      if (length < 0 || int64_t(length) > int64_t(c.Length()) - 20) throw BadRequestBody{};
      data = c.Msg.Data + 20;
    }
  } else {
    TqrReader& r = c.F();
    handle = static_cast<uint32_t>(r.ReadInteger());
    field = r.ReadInteger();
    fields.emplace_back("FieldNo", std::to_string(field));
    if (op == 0x92) fileName = r.ReadString();
    else if (op != 0x91) blob = r.ReadInt64();
    if (op == 0x95 || op == 0x96) offset = r.ReadInteger(), length = r.ReadInteger();
    if (op == 0x97) length = r.ReadInteger();
    if (op == 0x95 || op == 0x9A) readOriginal = r.ReadBoolean();
    if (op == 0x96) {
      // The data follows the last value untagged; it must all be there.
      if (length < 0 || length > r.BytesLeft()) throw BadRequestBody{};
      data = c.Msg.Data + (int64_t(c.Length()) - r.BytesLeft());
    }
  }
  if (offset < 0 || length < 0) throw BadRequestBody{};
  if (op == 0x92) fields.emplace_back("FileName", fileName);
  if (op != 0x91 && op != 0x92) fields.emplace_back("BlobNr", std::to_string(blob));
  if (op == 0x95 || op == 0x96) {
    fields.emplace_back("Offset", std::to_string(offset));
    fields.emplace_back("Len", std::to_string(length));
  }
  if (op == 0x97) fields.emplace_back("BlobLength", std::to_string(length));
  if ((op == 0x95 && !first) || op == 0x9A) fields.emplace_back("ReadOrg", Bool(readOriginal));
  OnCursor(c, handle, fields, [&](TqrAbstractCursor& cur, ReplyLines& after) -> int32_t {
    switch (op) {
      case 0x91:
      case 0x92: {
        uint64_t number = 0;
        const int32_t res = op == 0x91 ? cur.BlobCreate(field, number) : cur.BlobCreateFile(field, fileName, number);
        c.Fixed(8);
        if (res == 0) qrPutLE64(c.Reply.data(), number);
        after.emplace_back("BlobNr", std::to_string(number));
        return res;
      }
      case 0x93: return cur.BlobDelete(field, static_cast<uint64_t>(blob));
      case 0x94: return cur.BlobFree(field, static_cast<uint64_t>(blob));
      case 0x95: {
        // The reply is sized by what was read, never by what was asked for.
        const int32_t most = static_cast<int32_t>(std::min<int64_t>(length, qrDefaultMaxFrameSize / 2));
        qrOwned<TqrMemoryStream> out(create<TqrMemoryStream>());
        const int32_t res = cur.BlobRead(field, static_cast<uint64_t>(blob), offset, most, out.get(), readOriginal);
        const int64_t got = res == 0 ? std::min<int64_t>(out->GetSize(), most) : 0;
        if (res == 0 && first) {
          c.Fixed(4);
          qrPutLE32(c.Reply.data(), static_cast<uint32_t>(got));
        }
        if (got > 0) {
          const auto* p = static_cast<const uint8_t*>(out->Memory());
          c.Reply.insert(c.Reply.end(), p, p + got);
        }
        after.emplace_back("BytesRead", std::to_string(got));
        return res;
      }
      case 0x96: return cur.BlobWrite(field, static_cast<uint64_t>(blob), offset, length, data);
      case 0x97: return cur.BlobTruncate(field, static_cast<uint64_t>(blob), length);
      default: {  // 0x98, 0x9A
        int64_t n = 0;
        int32_t res = cur.BlobGetLength(field, static_cast<uint64_t>(blob), n, readOriginal);
        if (res == 0 && (n < 0 || n > INT32_MAX)) res = qrErrInvalidParameter;
        c.Fixed(4);
        if (res == 0) qrPutLE32(c.Reply.data(), static_cast<uint32_t>(n));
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
  std::vector<uint8_t> data;
  if (c.Id == msg::CursorTableStreamWrite) {
    TqrReader& r = c.F();
    handle = static_cast<uint32_t>(r.ReadInteger());
    name = r.ReadString();
    const int32_t size = r.ReadInteger();
    if (size < 0 || size > r.BytesLeft()) throw BadRequestBody{};
    const uint8_t* at = c.Msg.Data + (int64_t(c.Length()) - r.BytesLeft());
    data.assign(at, at + size);
  } else {
    c.Need(c.Id == msg::CursorTableStreamGetList ? 4 : 260);
    handle = c.U32(0);
    if (c.Id != msg::CursorTableStreamGetList) name = c.SStr(4);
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
  c.Need(c.Id == msg::CursorRecordGetBatch ? 9 : c.Id == msg::CursorRecordGetBatch2 ? 13 : 4);
  OnCursor(c, c.U32(0), {}, [&](TqrAbstractCursor& cur, ReplyLines&) -> int32_t {
    if (c.Id == msg::CursorRecordInsertBatch) {
      qrOwned<RequestBodyStream> in(create<RequestBodyStream>(c.Msg.Data, static_cast<int64_t>(c.Length())));
      return cur.RecordInsertBatch(in.get());
    }
    constexpr uint32_t most = qrDefaultMaxFrameSize / 2;
    const uint32_t limit = std::min(c.U32(4), most);
    const int32_t count = c.Id == msg::CursorRecordGetBatch2 ? c.I32(8) : -1;
    const uint8_t options = c.U8(c.Id == msg::CursorRecordGetBatch2 ? 12 : 8);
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
  c.Need(8);
  const uint32_t size = c.U32(4);
  OnObject<TqrAbstractCursor>(c, "CursorID", c.U32(0), {{"BMSize", std::to_string(size)}},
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
  TqrReader& r = c.F();
  const uint32_t handle = static_cast<uint32_t>(r.ReadInteger());
  const int64_t size = r.ReadInt64();
  r.ReadListBegin();
  if (size <= 0 || size > 0xFFFF || size > r.BytesLeft()) throw BadRequestBody{};
  std::vector<uint8_t> bookmark(static_cast<size_t>(size));
  r.Read(bookmark.data(), size);
  r.ReadListEnd();
  OnObject<TqrAbstractCursor>(c, "CursorID", handle, {{"BMSize", std::to_string(size)}},
                              [&](TqrAbstractCursor& cur, ReplyLines&) {
                                LogBookmark(bookmark.data(), size);
                                if (!BookmarkSizeFits(cur, size)) return qrErrInvalidParameter;
                                return cur.SetToBookmark(bookmark.data(), static_cast<int32_t>(size));
                              });
}

void TqrServerCommandHandler::CursorRecordChange(Call& c) {
  TqrReader& r = c.F();
  const uint32_t handle = static_cast<uint32_t>(r.ReadInteger());
  int32_t lock = 0;
  bool release = false;
  if (c.Id == msg::CursorRecordInsert)
    lock = r.ReadInteger();
  else release = r.ReadBoolean();
  const int32_t recordSize = r.ReadInteger();
  r.ReadListBegin();
  if (lock < 0 || lock > qrltWriteLock || recordSize < 0 || recordSize > r.BytesLeft()) throw BadRequestBody{};
  std::vector<uint8_t> record(static_cast<size_t>(recordSize));
  r.Read(record.data(), recordSize);
  r.ReadListEnd();
  const int32_t bookmarkSize = r.ReadInteger();
  if (bookmarkSize < 0 || bookmarkSize > 0xFFFF) throw BadRequestBody{};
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
  c.Need(6);
  const uint16_t recordSize = qrGetLE16(c.Msg.Data + 4);
  TqrAbstractCursor* found = nullptr;
  OnObject<TqrAbstractCursor>(c, "CursorID", c.U32(0), {{"RecordSize", std::to_string(recordSize)}},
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
  c.Need(14);
  const int32_t fields = c.I32(4), partial = c.I32(8);
  const uint8_t action = c.U8(12);
  const bool direct = c.U8(13) != 0;
  if (action > uint8_t(TqrSearchKeyAction::skaAnySmaller)) throw BadRequestBody{};
  const int64_t keyLength = int64_t(c.Length()) - 14;
  OnObject<TqrAbstractCursor>(
      c, "CursorID", c.U32(0),
      {{"Action", std::string(kSearchKeyActionNames[action])}, {"FldCount", std::to_string(fields)},
       {"PartLen", std::to_string(partial)}, {"DirectKey", Bool(direct)}},
      [&](TqrAbstractCursor& cur, ReplyLines&) {
        if (keyLength == 0 || !KeyFits(cur, direct, keyLength)) return qrErrInvalidParameter;
        return cur.SetToKey(TqrSearchKeyAction(action), fields, partial, direct, c.Msg.Data + 14);
      });
}

// RangeSet, then SetToBegin whatever RangeSet answered: two parts, so that
// the client's next SetToBegin is answered from its queue.
void TqrServerCommandHandler::CursorRangeSet(Call& c) {
  c.Need(32);
  const uint32_t handle = c.U32(0);
  struct Bound {
    int32_t fields, partial, length;
    bool inclusive, direct;
    const uint8_t* key;
  } b[2];
  for (int i = 0; i < 2; ++i) {
    const size_t at = 4 + size_t(i) * 14;
    b[i] = {c.I32(at), c.I32(at + 4), c.I32(at + 8), c.U8(at + 12) != 0, c.U8(at + 13) != 0, nullptr};
    if (b[i].length < 0) throw BadRequestBody{};
  }
  if (32 + int64_t(b[0].length) + b[1].length > int64_t(c.Length())) throw BadRequestBody{};
  b[0].key = b[0].length == 0 ? nullptr : c.Msg.Data + 32;
  b[1].key = b[1].length == 0 ? nullptr : c.Msg.Data + 32 + b[0].length;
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
  const size_t need = c.Id == msg::CursorSetToCursor || c.Id == msg::CursorAutoIncSet ? 8
                      : c.Id == msg::CursorRecNoSet                                   ? 9
                      : c.Id == msg::CursorSwitchToIndex                              ? 265
                                                                                      : 5;
  c.Need(c.Id == msg::CursorAutoIncGet ? 4 : need);
  const uint32_t handle = c.U32(0);
  if ((c.Id == msg::CursorRecordIsLocked && c.U8(4) > qrltWriteLock) ||
      (c.Id == msg::CursorDuplicate && c.U8(4) > omReadWrite))
    throw BadRequestBody{};
  std::vector<std::pair<std::string_view, std::string>> fields;
  switch (c.Id) {
    case msg::CursorSetToCursor:
      fields = {{"SourceID", Hex(c.U32(4))}};
      break;
    case msg::CursorRecNoSet:
      fields = {{"RecNo", std::to_string(c.I32(4))}};
      break;
    case msg::CursorRecordIsLocked:
      fields = {{"LockType", std::string(kLockTypeNames[c.U8(4)])}};
      break;
    case msg::CursorRecordLockRelease:
      fields = {{"AllLocks", Bool(c.U8(4) != 0)}};
      break;
    case msg::CursorAutoIncSet:
      fields = {{"AutoInc", std::to_string(c.U32(4))}};
      break;
    case msg::CursorSwitchToIndex:
      fields = {{"IndexName", c.SStr(4)}, {"IndexID", std::to_string(c.I32(260))}, {"PosnOnRec", Bool(c.U8(264) != 0)}};
      break;
    case msg::CursorDuplicate:
      fields = {{"OpenMode", std::string(kOpenModeNames[c.U8(4)])}};
      break;
    default: break;
  }
  OnCursor(c, handle, fields, [&](TqrAbstractCursor& object, ReplyLines& after) -> int32_t {
    TqrAbstractCursor* cur = &object;
    auto reply32 = [&](int32_t r, uint32_t v, std::string_view label, std::string text) {
      c.Fixed(4);
      if (r == 0) qrPutLE32(c.Reply.data(), v);
      after.emplace_back(label, std::move(text));
      return r;
    };
    if (c.Result == 0) {
      switch (c.Id) {
        case msg::CursorSetToCursor: {
          TqrAbstractCursor* source = nullptr;
          c.Result = ObjectOfSession(c, c.U32(4), source);
          if (c.Result == 0) c.Result = cur->SetToCursor(source);
          break;
        }
        case msg::CursorRecNoGet: {
          int64_t n = 0;
          int32_t r = cur->RecNoGet(n, c.U8(4) != 0);
          // The reply holds 32 bits: a larger number is refused, never cut.
          if (r == 0 && (n < INT32_MIN || n > INT32_MAX)) r = qrErrInvalidParameter;
          c.Result = reply32(r, static_cast<uint32_t>(n), "RecNo", std::to_string(n));
          break;
        }
        case msg::CursorRecNoSet:
          c.Result = cur->RecNoSet(c.I32(4), c.U8(8) != 0);
          break;
        case msg::CursorRecordIsLocked: {
          TqrLockPresent present{};
          c.Result = cur->RecordIsLocked(TqrLockType(c.U8(4)), present);
          c.Fixed(1);
          if (c.Result == 0) c.Reply[0] = static_cast<uint8_t>(present);
          after.emplace_back("LockPrsnt", std::to_string(int(present)));
          break;
        }
        case msg::CursorRecordLockRelease:
          c.Result = cur->RecordLockRelease(c.U8(4) != 0);
          break;
        case msg::CursorAutoIncGet: {
          int64_t v = 0;
          int32_t r = cur->AutoIncGet(v);
          if (r == 0 && (v < 0 || v > int64_t(UINT32_MAX))) r = qrErrInvalidParameter;
          c.Result = reply32(r, static_cast<uint32_t>(v), "AutoInc", std::to_string(v));
          break;
        }
        case msg::CursorAutoIncSet:
          c.Result = cur->AutoIncSet(c.U32(4));
          break;
        case msg::CursorSwitchToIndex: {
          int32_t index = 0;
          int32_t r = cur->SwitchToIndex(c.SStr(4), c.I32(260), c.U8(264) != 0);
          if (r == 0) r = cur->GetIndexID(index);
          c.Result = reply32(r, static_cast<uint32_t>(index), "IndexID", std::to_string(index));
          break;
        }
        default: {  // msg::CursorDuplicate: the copy and its index id, or nothing left behind
          c.Fixed(8);
          TqrAbstractCursor* copy = nullptr;
          int32_t index = 0;
          c.Result = cur->Duplicate(TqrOpenMode(c.U8(4)), copy);
          if (c.Result == 0) c.Result = copy->GetIndexID(index);
          if (c.Result == 0) {
            qrPutLE32(c.Reply.data(), copy->GetHandle());
            qrPutLE32(c.Reply.data() + 4, static_cast<uint32_t>(index));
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
  TqrReader& r = c.F();
  const uint32_t handle = static_cast<uint32_t>(r.ReadInteger());
  const std::string password = r.ReadString();
  OnObject<TqrAbstractCursor>(c, "CursorID", handle, {},
                              [&](TqrAbstractCursor& cur, ReplyLines&) { return cur.ChangePassword(password); });
}

void TqrServerCommandHandler::CursorCompareBookmarks(Call& c) {
  TqrReader& r = c.F();
  const uint32_t handle = static_cast<uint32_t>(r.ReadInteger());
  const int64_t size = r.ReadInt64();
  if (size <= 0 || size > 0xFFFF || 2 * size > r.BytesLeft()) throw BadRequestBody{};
  std::vector<uint8_t> first(static_cast<size_t>(size)), second(static_cast<size_t>(size));
  for (std::vector<uint8_t>* b : {&first, &second}) {
    r.ReadListBegin();
    r.Read(b->data(), size);
    r.ReadListEnd();
  }
  OnObject<TqrAbstractCursor>(c, "CursorID", handle, {{"BMSize", std::to_string(size)}},
                              [&](TqrAbstractCursor& cur, ReplyLines& after) {
                                LogBookmark(first.data(), size);
                                LogBookmark(second.data(), size);
                                if (!BookmarkSizeFits(cur, size)) return qrErrInvalidParameter;
                                int8_t result = 0;
                                const int32_t res =
                                    cur.CompareBookmarks(first.data(), second.data(), int32_t(size), result);
                                c.Fixed(1);
                                if (res == 0) c.Reply[0] = static_cast<uint8_t>(result);
                                after.emplace_back("CompRslt", std::to_string(result));
                                return res;
                              });
}

// Writes its header but no result line.
void TqrServerCommandHandler::CursorCompareKeys(Call& c) {
  c.Need(22);
  const uint32_t handle = c.U32(0);
  const int32_t fields = c.I32(4), partial = c.I32(8), length1 = c.I32(12), length2 = c.I32(17);
  const bool direct1 = c.U8(16) != 0, direct2 = c.U8(21) != 0;
  if (length1 < 0 || length2 < 0 || 22 + int64_t(length1) + length2 > int64_t(c.Length())) throw BadRequestBody{};
  const ReplyLines logged = {{"FldCount", std::to_string(fields)},   {"PartLen", std::to_string(partial)},
                             {"KeyLen1", std::to_string(length1)},   {"DirectKey1", Bool(direct1)},
                             {"KeyLen2", std::to_string(length2)},   {"DirectKey2", Bool(direct2)}};
  TqrAbstractCursor* cur = FrameOpen<TqrAbstractCursor>(c, "CursorID", handle, logged);
  if (c.Result == 0 && (!KeyFits(*cur, direct1, length1) || !KeyFits(*cur, direct2, length2)))
    c.Result = qrErrInvalidParameter;
  int8_t result = 0;
  if (c.Result == 0)
    c.Result = cur->CompareKeys(fields, partial, direct1, length1 == 0 ? nullptr : c.Msg.Data + 22, direct2,
                                length2 == 0 ? nullptr : c.Msg.Data + 22 + length1, result);
  if (c.Result == 0) c.Reply.assign(1, static_cast<uint8_t>(result));
}

}  // namespace qr
