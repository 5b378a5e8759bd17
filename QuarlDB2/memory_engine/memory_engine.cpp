#include "memory_engine/memory_engine.h"
#include "dictionary/index_descriptors.h"
#include "dictionary/qrsdBookmarkHandling.h"
#include "dictionary/qrsdFilterEngineHub.h"
#include "foundation/little_endian.h"
#include "foundation/qrllErrors.h"
#include "foundation/stream.h"
#include <algorithm>
#include <cstring>
#include <mutex>

namespace qr::memory_engine {
namespace {

constexpr int32_t kNotFound = qrErrObjectNotFound;
constexpr int32_t kAtBeginning = qrErrBeginningOfTable;
constexpr int32_t kAtEnd = qrErrEndOfTable;
constexpr int32_t kNoCurrentRecord = qrErrNoCurrentRecord;
constexpr int32_t kInvalidHandle = qrErrInvalidHandle;
constexpr int32_t kInvalidBlobOffset = qrErrInvalidBlobOffset;
constexpr int32_t kUnknownDatabase = qrErrUnknownDatabase;
constexpr int32_t kTableNotFound = qrErrNoSuchTable;
constexpr int32_t kInvalidBlobHandle = qrErrInvalidBlobHandle;
constexpr int32_t kBadLogin = qrErrUnknownUser;
constexpr int32_t kInvalidAliasName = qrErrInvalidAliasName;
constexpr int32_t kInvalidFilterHandle = qrErrInvalidFilterHandle;
constexpr int32_t kNotSameSession = qrErrDifferentSessions;
constexpr int32_t kNotSupported = qrErrNotSupported;
constexpr int32_t kInvalidParameter = qrErrInvalidParameter;
constexpr int32_t kTableExists = qrErrTableExists;

std::string Upper(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return r;
}

// The frame of every public operation: deadline, session lock, notices
// before and after, exceptions to codes.  The lock's refusals pass to the
// caller as exceptions.
template <class F>
int32_t Run(TqrAbstractTimeoutObject* object, bool lock, int action, TqrNotifyArgs args, F&& work) {
  qrSetThreadTimeout(object->GetTimeout());
  TqrSimpleLock* sessionLock = lock ? object->GetSessionLock() : nullptr;
  if (sessionLock) sessionLock->Acquire();
  int32_t r;
  try {
    // Served to several clients, the engine's folders and aliases are
    // shared by every session's thread.
    auto* engine = static_cast<TqrMemoryServerEngine*>(object->GetServerEngine());
    std::unique_lock<std::recursive_mutex> engineGuard;
    if (engine) engineGuard = std::unique_lock<std::recursive_mutex>(engine->Padlock());
    r = action >= 0 ? object->NotifyExtenders(static_cast<uint8_t>(action), true, args) : 0;
    if (r == 0) r = work();
    if (r == 0 && action >= 0) r = object->NotifyExtenders(static_cast<uint8_t>(action), false, args);
  } catch (...) {
    r = object->HandleCurrentException();
  }
  if (sessionLock) sessionLock->Release();
  return r;
}

template <class F>
int32_t Locked(TqrAbstractTimeoutObject* object, F&& work) {
  return Run(object, true, -1, {}, std::forward<F>(work));
}

}  // namespace

// ---------------------------------------------------------------------------
// Engine

void TqrMemoryServerEngine::GetServerGUID(TqrServerGUID& guid) {
  static const uint8_t id[16] = {0x51, 0x75, 0x61, 0x72, 0x6c, 0x4d, 0x65, 0x6d,
                                 0x6f, 0x72, 0x79, 0x45, 0x6e, 0x67, 0x69, 0x6e};
  std::memcpy(guid.Bytes, id, sizeof id);
}

int32_t TqrMemoryServerEngine::SessionOpenVersioned(TqrAbstractSession*& session, std::string_view userName,
                                                    std::string_view password, std::string_view connectedFrom,
                                                    uint32_t timeout, int32_t clientVersion) {
  session = nullptr;
  try {
    CheckStarted();
    qrSetThreadTimeout(timeout);
    std::lock_guard<std::recursive_mutex> guard(padlock_);
    auto* s = create<TqrMemorySession>(this, timeout, std::string(userName), std::string(password),
                                       std::string(connectedFrom), clientVersion);
    auto user = users_.find(std::string(userName));
    s->SetAuthenticated(user != users_.end() && user->second == password);
    if (RequireAuthentication && !s->GetAuthenticated()) {
      TqrAbstractServerObject::SafeFree(s);
      return EqrBaseException::ReturnPendingError(kBadLogin, "");
    }
    session = s;
    return 0;
  } catch (...) {
    return ExceptionToResult(std::current_exception(), nullptr);
  }
}

// ---------------------------------------------------------------------------
// Session

TqrMemorySession::TqrMemorySession(TqrMemoryServerEngine* engine, uint32_t timeout, std::string userName,
                                   std::string password, std::string connectedFrom, int32_t clientVersion)
    : TqrAbstractSession(engine, timeout, std::move(userName), std::move(password), std::move(connectedFrom)),
      clientVersion_(clientVersion) {}

int32_t TqrMemorySession::AliasAdd(std::string_view alias, std::string_view path) {
  TqrNotifyArg args[] = {std::string(alias), std::string(path)};
  return Run(this, false, qreaAliasAdd, args, [&] {
    if (alias.empty()) return kInvalidAliasName;
    auto [it, added] = Engine()->Aliases().emplace(Upper(alias), std::string(path));
    return added ? 0 : kInvalidAliasName;
  });
}

int32_t TqrMemorySession::AliasDelete(std::string_view alias) {
  TqrNotifyArg args[] = {std::string(alias)};
  return Run(this, false, qreaAliasDelete, args,
             [&] { return Engine()->Aliases().erase(Upper(alias)) ? 0 : kUnknownDatabase; });
}

int32_t TqrMemorySession::AliasModify(std::string_view alias, std::string_view newAlias, std::string_view newPath) {
  TqrNotifyArg args[] = {std::string(alias), std::string(newAlias), std::string(newPath)};
  return Run(this, false, qreaAliasModify, args, [&] {
    auto& aliases = Engine()->Aliases();
    if (!aliases.erase(Upper(alias))) return kUnknownDatabase;
    aliases[Upper(newAlias)] = std::string(newPath);
    return 0;
  });
}

int32_t TqrMemorySession::AliasGetList(TqrAliasList& list) {
  return Run(this, false, qreaAliasGetList, {}, [&] {
    for (const auto& [name, path] : Engine()->Aliases()) list.push_back({name, path});
    return 0;
  });
}

int32_t TqrMemorySession::AliasGetPath(std::string_view alias, std::string& path) {
  path.clear();
  TqrNotifyArg args[] = {std::string(alias)};
  return Run(this, false, qreaAliasGetPath, args, [&] {
    auto it = Engine()->Aliases().find(Upper(alias));
    if (it == Engine()->Aliases().end()) return kUnknownDatabase;
    path = it->second;
    return 0;
  });
}

int32_t TqrMemorySession::PasswordAdd(std::string_view password) {
  return Locked(this, [&] {
    passwords_.insert(std::string(password));
    return 0;
  });
}

int32_t TqrMemorySession::PasswordRemove(std::string_view password) {
  return Locked(this, [&] { return passwords_.erase(std::string(password)) ? 0 : kNotFound; });
}

int32_t TqrMemorySession::PasswordRemoveAll() {
  return Locked(this, [&] {
    passwords_.clear();
    return 0;
  });
}

int32_t TqrMemorySession::CloseInactiveFolders() {
  return Run(this, false, qreaCloseInactiveFolders, {}, [] { return 0; });
}

int32_t TqrMemorySession::CloseInactiveTables() {
  return Run(this, false, qreaCloseInactiveTables, {}, [] { return 0; });
}

int32_t TqrMemorySession::DatabaseOpen(TqrAbstractDatabase*& database, std::string_view aliasType,
                                       std::string_view aliasOrPath, TqrAbstractTransContext* transContext,
                                       TqrOpenMode, TqrShareMode, uint32_t timeout) {
  database = nullptr;
  return Run(this, false, -1, {}, [&] {
    if (transContext && transContext->GetOwningSession() != this) return kNotSameSession;
    std::string path;
    if (qrSameText(aliasType, "Name")) {
      auto it = Engine()->Aliases().find(Upper(aliasOrPath));
      if (it == Engine()->Aliases().end()) return kUnknownDatabase;
      path = it->second;
    } else {
      path = aliasOrPath;
    }
    database = create<TqrMemoryDatabase>(this, transContext, timeout, path);
    return 0;
  });
}

int32_t TqrMemorySession::TransContextCreate(TqrAbstractTransContext*& transContext, uint32_t timeout) {
  transContext = nullptr;
  return Run(this, false, -1, {}, [&] {
    // A failed session makes nothing new.
    if (GetLock()->GetFailed()) return kInvalidHandle;
    transContext = create<TqrMemoryTransContext>(this, timeout);
    return 0;
  });
}

int32_t TqrMemorySession::GetRegisteredEngines(TqrClassListType kind, TqrStrings& list) {
  TqrNotifyArg args[] = {static_cast<int32_t>(kind)};
  return Run(this, false, qreaGetRegisteredEngines, args, [&] {
    if (kind != setRecordDescriptors) return kNotFound;
    list.push_back("TqrMemoryRecordDescriptor");
    return 0;
  });
}

// ---------------------------------------------------------------------------
// Transaction context

int32_t TqrMemoryTransContext::TransactionStart(bool failSafe, bool snapshot) {
  TqrNotifyArg args[] = {failSafe, snapshot};
  return Run(this, true, qreaTransactionStart, args, [&] {
    ++level_;
    return 0;
  });
}

int32_t TqrMemoryTransContext::TransactionStartWith(bool failSafe, bool snapshot,
                                                    std::span<TqrAbstractCursor* const>) {
  return TransactionStart(failSafe, snapshot);
}

int32_t TqrMemoryTransContext::TransactionCommit() {
  return Run(this, true, qreaTransactionCommit, {}, [&] {
    if (level_ == 0) return kNotFound;
    --level_;
    return 0;
  });
}

int32_t TqrMemoryTransContext::TransactionRollback() {
  return Run(this, true, qreaTransactionRollback, {}, [&] {
    if (level_ == 0) return kNotFound;
    --level_;
    return 0;
  });
}

int32_t TqrMemoryTransContext::TransactionCorrupted() {
  return Locked(this, [] { return 0; });
}

int32_t TqrMemoryTransContext::TransactionGetLevel(int32_t& level) {
  level = 0;
  // As the server engine answers: no transaction is `qrErrNoTransaction` (10257), levels count
  // from 0.
  return Locked(this, [&] {
    if (level_ == 0) return qrErrNoTransaction;
    level = level_ - 1;
    return 0;
  });
}

// ---------------------------------------------------------------------------
// Database

TqrMemoryDatabase::TqrMemoryDatabase(TqrMemorySession* session, TqrAbstractTransContext* transContext,
                                     uint32_t timeout, std::string path)
    : TqrAbstractDatabase(session, transContext, timeout), path_(std::move(path)) {}

MemoryFolder& TqrMemoryDatabase::Folder() { return Session()->Engine()->Folder(path_); }

MemoryTable* TqrMemoryDatabase::FindTable(std::string_view tableName) {
  auto it = Folder().Tables.find(Upper(tableName));
  return it == Folder().Tables.end() ? nullptr : &it->second;
}

int32_t TqrMemoryDatabase::CreateRawTable(std::string_view tableName, int32_t recordLength) {
  return Locked(this, [&] {
    auto [it, added] = Folder().Tables.emplace(Upper(tableName), MemoryTable{});
    if (!added) return kTableExists;
    it->second.RecordLength = recordLength;
    return 0;
  });
}

int32_t TqrMemoryDatabase::TableBuild(bool overwrite, std::string_view tableName, std::string_view password,
                                      TqrDataDictionary* dictionary, TqrTableScope tableScope, bool) {
  TqrNotifyArg args[] = {std::string(tableName), static_cast<int32_t>(tableScope)};
  return Run(this, true, qreaTableBuild, args, [&] {
    if (!dictionary) return kInvalidHandle;
    if (FindTable(tableName) && !overwrite) return kTableExists;
    MemoryTable table;
    table.Dictionary.reset(qrNewDataDictionary(), [](TqrDataDictionary* d) { qr::free(d); });
    table.Dictionary->Assign(*dictionary);
    table.RecordLength = table.Dictionary->GetFieldsDescriptor()->GetRecordLength();
    table.Password = password;
    Folder().Tables[Upper(tableName)] = std::move(table);
    return 0;
  });
}

int32_t TqrMemoryDatabase::TablePack(std::string_view tableName, std::string_view, TqrAbstractTaskInfo*& task) {
  task = nullptr;
  TqrNotifyArg args[] = {std::string(tableName)};
  return Run(this, true, qreaTablePack, args, [&] {
    MemoryTable* t = FindTable(tableName);
    if (!t) return kTableNotFound;
    task = create<TqrMemoryTaskInfo>(GetSession(), static_cast<uint32_t>(t->Records.size()));
    return 0;
  });
}

int32_t TqrMemoryDatabase::TableBackup(std::string_view tableName, std::string_view, TqrAbstractDatabase* target,
                                       TqrAbstractTaskInfo*& task) {
  task = nullptr;
  TqrNotifyArg args[] = {std::string(tableName)};
  return Run(this, true, qreaTableBackup, args, [&] {
    if (!target || target->GetOwningSession() != GetOwningSession()) return kNotSameSession;
    MemoryTable* t = FindTable(tableName);
    if (!t) return kTableNotFound;
    static_cast<TqrMemoryDatabase*>(target)->Folder().Tables[Upper(tableName)] = *t;
    task = create<TqrMemoryTaskInfo>(GetSession(), static_cast<uint32_t>(t->Records.size()));
    return 0;
  });
}

int32_t TqrMemoryDatabase::TableRebuildIndex(std::string_view, std::string_view, std::string_view, int32_t,
                                             TqrAbstractTaskInfo*& task) {
  task = nullptr;
  return Locked(this, [] { return kNotSupported; });
}

int32_t TqrMemoryDatabase::TableRestructure(std::string_view, std::string_view, TqrDataDictionary*,
                                            TqrBaseTableMapperDescriptor*, TqrAbstractTaskInfo*& task) {
  task = nullptr;
  return Locked(this, [] { return kNotSupported; });
}

int32_t TqrMemoryDatabase::TableAddIndex(std::string_view, std::string_view, TqrIndexDescriptor*, bool) {
  return Locked(this, [] { return kNotSupported; });
}

int32_t TqrMemoryDatabase::TableDropIndex(std::string_view, std::string_view, std::string_view, int32_t) {
  return Locked(this, [] { return kNotSupported; });
}

int32_t TqrMemoryDatabase::TableRename(std::string_view tableName, std::string_view newName, std::string_view) {
  TqrNotifyArg args[] = {std::string(tableName), std::string(newName)};
  return Run(this, true, qreaTableRename, args, [&] {
    auto& tables = Folder().Tables;
    auto it = tables.find(Upper(tableName));
    if (it == tables.end()) return kTableNotFound;
    if (tables.count(Upper(newName))) return kTableExists;
    MemoryTable t = std::move(it->second);
    tables.erase(it);
    tables.emplace(Upper(newName), std::move(t));
    return 0;
  });
}

int32_t TqrMemoryDatabase::TableRecover(std::string_view tableName, std::string_view, TqrAbstractTaskInfo*& task) {
  task = nullptr;
  TqrNotifyArg args[] = {std::string(tableName)};
  return Run(this, true, qreaTableRecover, args, [&] {
    if (!FindTable(tableName)) return kTableNotFound;
    task = create<TqrMemoryTaskInfo>(GetSession(), 0);
    return 0;
  });
}

int32_t TqrMemoryDatabase::TableDelete(std::string_view tableName, std::string_view) {
  TqrNotifyArg args[] = {std::string(tableName)};
  return Run(this, true, qreaTableDelete, args,
             [&] { return Folder().Tables.erase(Upper(tableName)) ? 0 : kTableNotFound; });
}

int32_t TqrMemoryDatabase::TableEmpty(std::string_view tableName, std::string_view) {
  TqrNotifyArg args[] = {std::string(tableName)};
  return Run(this, true, qreaTableEmpty, args, [&] {
    MemoryTable* t = FindTable(tableName);
    if (!t) return kTableNotFound;
    t->Records.clear();
    t->Blobs.clear();
    return 0;
  });
}

int32_t TqrMemoryDatabase::TableChangePassword(std::string_view tableName, std::string_view,
                                               std::string_view newPassword) {
  return Locked(this, [&] {
    MemoryTable* t = FindTable(tableName);
    if (!t) return kTableNotFound;
    t->Password = newPassword;
    return 0;
  });
}

int32_t TqrMemoryDatabase::TableExists(std::string_view tableName, std::string_view, bool& exists, bool) {
  exists = false;
  TqrNotifyArg args[] = {std::string(tableName)};
  return Run(this, true, qreaTableExists, args, [&] {
    exists = FindTable(tableName) != nullptr;
    return 0;
  });
}

int32_t TqrMemoryDatabase::TableGetDictionary(std::string_view tableName, std::string_view,
                                              TqrDataDictionary* dictionary) {
  TqrNotifyArg args[] = {std::string(tableName)};
  return Run(this, true, qreaTableGetDictionary, args, [&] {
    MemoryTable* t = FindTable(tableName);
    if (!t) return kTableNotFound;
    if (!t->Dictionary) return kNotSupported;
    dictionary->Assign(*t->Dictionary);
    return 0;
  });
}

int32_t TqrMemoryDatabase::TableGetList(TqrStrings& list) {
  return Run(this, true, qreaTableGetList, {}, [&] {
    for (const auto& [name, t] : Folder().Tables) list.push_back(name);
    return 0;
  });
}

int32_t TqrMemoryDatabase::TableAutoIncGet(std::string_view tableName, std::string_view, int64_t& value) {
  value = 0;
  return Locked(this, [&] {
    MemoryTable* t = FindTable(tableName);
    if (!t) return kTableNotFound;
    value = t->AutoInc;
    return 0;
  });
}

int32_t TqrMemoryDatabase::GetChangedTables(TqrStrings&) {
  return Run(this, true, qreaGetChangedTables, {}, [] { return 0; });
}

int32_t TqrMemoryDatabase::CursorOpen(TqrAbstractCursor*& cursor, std::string_view tableName, std::string_view,
                                      TqrOpenMode, TqrShareMode, uint32_t timeout, bool) {
  cursor = nullptr;
  return Locked(this, [&] {
    if (!FindTable(tableName)) return kTableNotFound;
    cursor = create<TqrMemoryCursor>(this, timeout, Upper(tableName));
    return 0;
  });
}

int32_t TqrMemoryDatabase::StatementAlloc(TqrAbstractStatement*& statement, uint32_t timeout) {
  statement = nullptr;
  return Locked(this, [&] {
    statement = create<TqrMemoryStatement>(this, timeout);
    return 0;
  });
}

int32_t TqrMemoryDatabase::StatementExecDirect(uint32_t timeout, uint8_t statementKind, const TqrWideString& sql,
                                               TStream* prepareReply, TqrSqlParamList& params, TStream* paramReply,
                                               TqrAbstractCursor** cursor, TqrOpenMode openMode, TStream* execReply,
                                               TStream* paramReturn, uint8_t& stage) {
  stage = 0;
  if (cursor) *cursor = nullptr;
  TqrAbstractStatement* st = nullptr;
  int32_t r = StatementAlloc(st, timeout);
  if (r != 0) return r;
  stage = 1;
  qrOwned<TqrAbstractStatement> owned(st);
  if ((r = st->Prepare(statementKind, sql, prepareReply)) != 0) return r;
  stage = 2;
  if ((r = st->SetParams(params, paramReply)) != 0) return r;
  stage = 3;
  if ((r = st->Exec(cursor, openMode, execReply)) != 0) return r;
  stage = 4;
  if (paramReturn) {
    if ((r = st->GetParams(params, paramReturn)) != 0) return r;
    stage = 5;
  }
  return 0;
}

int32_t TqrMemoryDatabase::GetFreeSpace(int64_t& kilobytes) {
  kilobytes = 0;
  return Locked(this, [&] {
    kilobytes = int64_t{1} << 30;
    return 0;
  });
}

int32_t TqrMemoryDatabase::GetPath(std::string& path) {
  path.clear();
  return Locked(this, [&] {
    path = path_;
    return 0;
  });
}

// ---------------------------------------------------------------------------
// Statement

int32_t TqrMemoryStatement::Prepare(uint8_t statementKind, const TqrWideString& text, TStream*) {
  TqrNotifyArg args[] = {static_cast<int32_t>(statementKind)};
  return Run(this, true, qreaStatementPrepare, args, [&] {
    text_ = text;
    prepared_ = true;
    return 0;
  });
}

int32_t TqrMemoryStatement::Exec(TqrAbstractCursor** cursor, TqrOpenMode, TStream*) {
  if (cursor) *cursor = nullptr;
  return Run(this, true, qreaStatementExec, {}, [&] { return prepared_ ? 0 : kNotSupported; });
}

int32_t TqrMemoryStatement::SetParams(TqrSqlParamList& params, TStream*) {
  return Run(this, true, qreaStatementSetParams, {}, [&] {
    params_ = params;
    return 0;
  });
}

int32_t TqrMemoryStatement::GetParams(TqrSqlParamList& params, TStream*) {
  return Run(this, true, qreaStatementGetParams, {}, [&] {
    params = params_;
    return 0;
  });
}

// ---------------------------------------------------------------------------
// Task

TqrMemoryTaskInfo::TqrMemoryTaskInfo(TqrAbstractSession* session, uint32_t total)
    : TqrAbstractTaskInfo(session), total_(total) {}

int32_t TqrMemoryTaskInfo::GetStatus(bool& completed, TqrTaskStatus& status) {
  completed = true;
  status = {};
  auto put32 = [&](int at, uint32_t v) {
    for (int i = 0; i < 4; ++i) status.Bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put32(8, total_);
  put32(12, total_);
  put32(16, total_);
  put32(20, static_cast<uint32_t>(result_));
  status.Bytes[24] = 100;
  status.Bytes[25] = 1;
  return 0;
}

int32_t TqrMemoryTaskInfo::Cancel() {
  ++cancels_;
  return 0;
}

// ---------------------------------------------------------------------------
// Cursor

TqrMemoryCursor::TqrMemoryCursor(TqrMemoryDatabase* database, uint32_t timeout, std::string tableName)
    : TqrAbstractCursor(database, timeout), tableName_(std::move(tableName)) {}

MemoryTable& TqrMemoryCursor::Table() {
  MemoryTable* t = Database()->FindTable(tableName_);
  if (!t) throw EqrMemoryEngineException(kTableNotFound);
  return *t;
}

int32_t TqrMemoryCursor::ReadCurrent(uint8_t* record) {
  MemoryTable& t = Table();
  if (position_ < 0) return kAtBeginning;
  if (position_ >= static_cast<int64_t>(t.Records.size())) return kAtEnd;
  if (record) std::memcpy(record, t.Records[position_].data(), t.Records[position_].size());
  return 0;
}

int32_t TqrMemoryCursor::SetToBegin() {
  return Locked(this, [&] {
    position_ = -1;
    return 0;
  });
}

int32_t TqrMemoryCursor::SetToCursor(TqrAbstractCursor* other) {
  return Locked(this, [&] {
    auto* o = dynamic_cast<TqrMemoryCursor*>(other);
    if (!o || o->GetOwningSession() != GetOwningSession()) return kNotSameSession;
    position_ = o->position_;
    return 0;
  });
}

int32_t TqrMemoryCursor::SetToEnd() {
  return Locked(this, [&] {
    position_ = static_cast<int64_t>(Table().Records.size());
    return 0;
  });
}

int32_t TqrMemoryCursor::SetToFilter(TqrBaseFilterDescriptor*, TqrBaseFilterDescriptor*, bool) {
  return Locked(this, [] { return kNotSupported; });
}

int32_t TqrMemoryCursor::GetBookmark(const uint8_t*, uint8_t* bookmark) {
  return Locked(this, [&] {
    std::memcpy(bookmark, &position_, sizeof position_);
    return 0;
  });
}

int32_t TqrMemoryCursor::CompareBookmarks(const uint8_t* b1, const uint8_t* b2, int32_t, int8_t& comparison) {
  comparison = 0;
  return Locked(this, [&] {
    int64_t p1, p2;
    std::memcpy(&p1, b1, sizeof p1);
    std::memcpy(&p2, b2, sizeof p2);
    comparison = static_cast<int8_t>(p1 < p2 ? -1 : p1 > p2 ? 1 : 0);
    return 0;
  });
}

int32_t TqrMemoryCursor::SetToBookmark(const uint8_t* bookmark, int32_t size) {
  return Locked(this, [&] {
    if (size < static_cast<int32_t>(sizeof position_)) return kInvalidHandle;
    std::memcpy(&position_, bookmark, sizeof position_);
    return 0;
  });
}

int32_t TqrMemoryCursor::GetBookmarkKey(const uint8_t*, int32_t, Variant&) {
  return Locked(this, [] { return kNotSupported; });
}

int32_t TqrMemoryCursor::RecNoGet(int64_t& recordNumber, bool fromEnd) {
  recordNumber = 0;
  return Locked(this, [&] {
    int32_t r = ReadCurrent(nullptr);
    if (r != 0) return r;
    recordNumber = fromEnd ? static_cast<int64_t>(Table().Records.size()) - position_ : position_ + 1;
    return 0;
  });
}

int32_t TqrMemoryCursor::RecNoSet(int64_t recordNumber, bool fromEnd) {
  return Locked(this, [&] {
    auto count = static_cast<int64_t>(Table().Records.size());
    if (recordNumber <= 0) {
      position_ = fromEnd ? count : -1;
      return fromEnd ? kAtEnd : kAtBeginning;
    }
    if (recordNumber > count) {
      position_ = fromEnd ? -1 : count;
      return fromEnd ? kAtBeginning : kAtEnd;
    }
    position_ = fromEnd ? count - recordNumber : recordNumber - 1;
    return 0;
  });
}

int32_t TqrMemoryCursor::RecordGet(TqrLockType, uint8_t* record) {
  return Run(this, true, qreaRecordRead, {}, [&] { return ReadCurrent(record); });
}

void TqrMemoryCursor::DoDestroy() {
  qrFreeAndNil(filter_);
  TqrAbstractCursor::DoDestroy();
}

void TqrMemoryCursor::Step(int step) {
  MemoryTable& t = Table();
  auto count = static_cast<int64_t>(t.Records.size());
  do {
    position_ += step;
  } while (position_ >= 0 && position_ < count && filter_ && !filter_->MatchRecord(t.Records[position_].data()));
  if (position_ < -1) position_ = -1;
  if (position_ > count) position_ = count;
}

int32_t TqrMemoryCursor::RecordGetNext(TqrLockType, uint8_t* record) {
  return Run(this, true, qreaRecordRead, {}, [&] {
    Step(+1);
    return ReadCurrent(record);
  });
}

int32_t TqrMemoryCursor::RecordGetPrior(TqrLockType, uint8_t* record) {
  return Run(this, true, qreaRecordRead, {}, [&] {
    Step(-1);
    return ReadCurrent(record);
  });
}

int32_t TqrMemoryCursor::RecordInsert(TqrLockType lockType, uint8_t* record) {
  MemoryTable* t = Database()->FindTable(tableName_);
  auto refNr = static_cast<uint64_t>(t ? t->Records.size() + 1 : 0);
  TqrNotifyArg args[] = {static_cast<int32_t>(lockType), static_cast<const void*>(record), refNr};
  return Run(this, true, qreaRecordInsert, args, [&] {
    MemoryTable& table = Table();
    table.Records.emplace_back(record, record + table.RecordLength);
    position_ = static_cast<int64_t>(table.Records.size()) - 1;
    return 0;
  });
}

int32_t TqrMemoryCursor::RecordModify(uint8_t* record, bool releaseLock) {
  TqrNotifyArg args[] = {static_cast<const void*>(record), releaseLock};
  return Run(this, true, qreaRecordModify, args, [&] {
    int32_t r = ReadCurrent(nullptr);
    if (r != 0) return r == kAtBeginning || r == kAtEnd ? kNoCurrentRecord : r;
    MemoryTable& table = Table();
    table.Records[position_].assign(record, record + table.RecordLength);
    return 0;
  });
}

int32_t TqrMemoryCursor::RecordDelete(uint8_t* record) {
  return Run(this, true, qreaRecordDelete, {}, [&] {
    int32_t r = ReadCurrent(record);
    if (r != 0) return kNoCurrentRecord;
    MemoryTable& table = Table();
    table.Records.erase(table.Records.begin() + position_);
    return 0;
  });
}

int32_t TqrMemoryCursor::RecordIsLocked(TqrLockType, TqrLockPresent& present) {
  present = lpNotAtAll;
  return Locked(this, [] { return 0; });
}

int32_t TqrMemoryCursor::RecordLockRelease(bool) {
  return Locked(this, [] { return 0; });
}

int32_t TqrMemoryCursor::AutoIncGet(int64_t& value) {
  value = 0;
  return Locked(this, [&] {
    value = Table().AutoInc;
    return 0;
  });
}

int32_t TqrMemoryCursor::AutoIncSet(int64_t value) {
  return Locked(this, [&] {
    Table().AutoInc = value;
    return 0;
  });
}

int32_t TqrMemoryCursor::FilterAddCustom(TqrBaseFilterDescriptor* descriptor, TqrFilterHandle& filter) {
  filter = 0;
  return Locked(this, [&] {
    // Filters read fields through the dictionary.
    if (!descriptor || !Table().Dictionary) return kNotSupported;
    TqrBaseFilterEngine* engine = TqrBaseFilterEngine::CreateForDescriptor(*descriptor, this);
    if (!filter_) {
      filter_ = engine;
    } else if (auto* hub = dynamic_cast<TqrFilterEngineHub*>(filter_)) {
      hub->AddEngine(engine);
    } else {
      filter_ = TqrFilterEngineHub::CreateForEngines(filter_, engine);
    }
    filter = qrFilterHandle(engine);
    return 0;
  });
}

int32_t TqrMemoryCursor::FilterSetTimeout(uint32_t) {
  return Locked(this, [] { return 0; });
}

int32_t TqrMemoryCursor::FilterActivate(TqrFilterHandle filter) {
  return Locked(this, [&] { return filter_ ? filter_->Activate(filter) : kInvalidFilterHandle; });
}

int32_t TqrMemoryCursor::FilterDeactivate(TqrFilterHandle filter) {
  return Locked(this, [&] { return filter_ ? filter_->Deactivate(filter) : kInvalidFilterHandle; });
}

int32_t TqrMemoryCursor::FilterRemove(TqrFilterHandle filter) {
  return Locked(this, [&] {
    if (filter == 0) {
      qrFreeAndNil(filter_);
      return 0;
    }
    return filter_ ? filter_->Remove(filter, filter_) : kInvalidFilterHandle;
  });
}

int32_t TqrMemoryCursor::SwitchToIndex(std::string_view, int32_t, bool) {
  return Locked(this, [] { return kNotSupported; });
}

int32_t TqrMemoryCursor::GetIndexID(int32_t& indexNumber) {
  indexNumber = 0;
  return Locked(this, [] { return 0; });
}

int32_t TqrMemoryCursor::SetToKey(TqrSearchKeyAction, int32_t, int32_t, bool, const uint8_t*) {
  return Locked(this, [] { return kNotSupported; });
}

int32_t TqrMemoryCursor::RecordGetForKey(int32_t, int32_t, bool, const uint8_t*, uint8_t*, bool, bool) {
  return Locked(this, [] { return kNotSupported; });
}

int32_t TqrMemoryCursor::RangeReset() {
  return Locked(this, [] { return 0; });
}

int32_t TqrMemoryCursor::RangeSet(int32_t, int32_t, bool, const uint8_t*, bool, int32_t, int32_t, bool,
                                  const uint8_t*, bool) {
  return Locked(this, [] { return kNotSupported; });
}

int32_t TqrMemoryCursor::CompareKeys(int32_t, int32_t, bool, const uint8_t*, bool, const uint8_t*,
                                     int8_t& comparison) {
  comparison = 0;
  return Locked(this, [] { return kNotSupported; });
}

int32_t TqrMemoryCursor::KeyFilterAddCustom(TqrBaseFilterDescriptor*, TqrFilterHandle& filter) {
  filter = 0;
  return Locked(this, [] { return kNotSupported; });
}

int32_t TqrMemoryCursor::KeyFilterActivate(TqrFilterHandle) {
  return Locked(this, [] { return kNotSupported; });
}

int32_t TqrMemoryCursor::KeyFilterDeactivate(TqrFilterHandle) {
  return Locked(this, [] { return kNotSupported; });
}

int32_t TqrMemoryCursor::KeyFilterRemove(TqrFilterHandle) {
  return Locked(this, [] { return kNotSupported; });
}

int32_t TqrMemoryCursor::BookmarkSize() {
  TqrBaseTableDescriptor* table = GetTableDescriptor();
  if (!table) return qrBookmarkHeaderSize;
  TqrMainIndicesDescriptor* indices = table->GetIndicesDescriptor();
  if (!indices || indices->Count() == 0) return qrBookmarkHeaderSize;
  // The cursor always stands on index 0 (see GetIndexID).
  return table->GetBookmarkSize(0);
}

// The batch is built in memory and handed over in one write: the layout
// is the one the server engine's cursor writes (status, count, then per
// entry its length, the record, the bookmark and the BLOB blocks, each
// BLOB field holding the stream offset of its block).
int32_t TqrMemoryCursor::RecordGetBatch(int32_t byteLimit, TqrRecordGetBatchExOptions options, TStream* stream,
                                        int32_t recordLimit, bool forward) {
  return Locked(this, [&] {
    if (!stream) return kInvalidParameter;
    if (recordLimit < 1) recordLimit = INT32_MAX;
    MemoryTable& t = Table();
    TqrFieldsDescriptor* fields = t.Dictionary ? t.Dictionary->GetFieldsDescriptor() : nullptr;
    const bool withBookmarks = options & qrBatchOption(gboBookmarks);
    const bool withBlobs = (options & qrBatchOption(gboBlobs)) && fields;
    const int32_t bookmarkSize = withBookmarks ? BookmarkSize() : 0;
    const size_t recordLength = static_cast<size_t>(t.RecordLength);
    std::vector<uint8_t> out(8, 0);
    int32_t status = 0;
    uint32_t count = 0;
    while (status == 0 && out.size() < static_cast<size_t>(byteLimit) && count < static_cast<uint32_t>(recordLimit)) {
      const size_t entry = out.size();
      out.resize(entry + 4 + recordLength + static_cast<size_t>(bookmarkSize), 0);
      uint8_t* record = out.data() + entry + 4;
      Step(forward ? +1 : -1);
      status = ReadCurrent(record);
      if (status != 0) {
        out.resize(entry + 4);  // the length word of the failed read stays, as the server leaves it
        break;
      }
      if (withBookmarks) std::memcpy(record + recordLength, &position_, sizeof position_);
      if (withBlobs) {
        for (int32_t f = 0; f < fields->Count(); ++f) {
          if (!fields->GetField(f)->IsBlob() || fields->IsFieldNull(f, out.data() + entry + 4)) continue;
          uint64_t number = qrGetLE64(fields->GetFieldPointer(f, out.data() + entry + 4));
          auto blob = t.Blobs.find(number);
          if (blob == t.Blobs.end() || blob->second.empty()) {
            fields->SetFieldNull(f, out.data() + entry + 4, true);
            continue;
          }
          const size_t block = out.size();
          out.resize(block + 4 + blob->second.size());
          qrPutLE32(out.data() + block, static_cast<uint32_t>(blob->second.size()));
          std::memcpy(out.data() + block + 4, blob->second.data(), blob->second.size());
          qrPutLE64(fields->GetFieldPointer(f, out.data() + entry + 4), static_cast<uint64_t>(block));
        }
      }
      qrPutLE32(out.data() + entry, static_cast<uint32_t>(out.size() - entry - 4));
      ++count;
    }
    qrPutLE32(out.data(), static_cast<uint32_t>(status));
    qrPutLE32(out.data() + 4, count);
    stream->SetSize(0);
    stream->SetPosition(0);
    stream->WriteBuffer(out.data(), static_cast<int32_t>(out.size()));
    return 0;
  });
}

// Every count, length and BLOB offset is checked against the bytes there
// before anything is stored: a bad batch stores nothing.
int32_t TqrMemoryCursor::RecordInsertBatch(TStream* batch) {
  return Locked(this, [&] {
    if (!batch) return kInvalidParameter;
    MemoryTable& t = Table();
    TqrFieldsDescriptor* fields = t.Dictionary ? t.Dictionary->GetFieldsDescriptor() : nullptr;
    const int64_t size = batch->GetSize();
    if (size < 8 || size > INT32_MAX) return kInvalidParameter;
    std::vector<uint8_t> in(static_cast<size_t>(size));
    batch->SetPosition(0);
    batch->ReadBuffer(in.data(), static_cast<int32_t>(in.size()));
    const uint32_t count = qrGetLE32(in.data() + 4);
    const size_t recordLength = static_cast<size_t>(t.RecordLength);
    struct Entry {
      size_t record;
    };
    std::vector<Entry> entries;
    size_t at = 8;
    for (uint32_t n = 0; n < count; ++n) {
      if (in.size() - at < 4) return kInvalidParameter;
      const size_t length = qrGetLE32(in.data() + at);
      at += 4;
      if (length < recordLength || length > in.size() - at) return kInvalidParameter;
      if (fields) {
        for (int32_t f = 0; f < fields->Count(); ++f) {
          if (!fields->GetField(f)->IsBlob() || fields->IsFieldNull(f, in.data() + at)) continue;
          const uint64_t block = qrGetLE64(fields->GetFieldPointer(f, in.data() + at));
          if (block > in.size() || in.size() - block < 4) return kInvalidParameter;
          if (qrGetLE32(in.data() + block) > in.size() - block - 4) return kInvalidParameter;
        }
      }
      entries.push_back({at});
      at += length;
    }
    for (const Entry& e : entries) {
      std::vector<uint8_t> record(in.begin() + static_cast<std::ptrdiff_t>(e.record),
                                  in.begin() + static_cast<std::ptrdiff_t>(e.record + recordLength));
      if (fields) {
        for (int32_t f = 0; f < fields->Count(); ++f) {
          if (!fields->GetField(f)->IsBlob() || fields->IsFieldNull(f, record.data())) continue;
          const size_t block = qrGetLE64(fields->GetFieldPointer(f, record.data()));
          const size_t n = qrGetLE32(in.data() + block);
          if (n == 0) {
            fields->SetFieldNull(f, record.data(), true);
            continue;
          }
          const uint64_t number = t.NextBlob++;
          t.Blobs[number].assign(in.begin() + static_cast<std::ptrdiff_t>(block + 4),
                                 in.begin() + static_cast<std::ptrdiff_t>(block + 4 + n));
          qrPutLE64(fields->GetFieldPointer(f, record.data()), number);
        }
      }
      t.Records.push_back(std::move(record));
    }
    return 0;
  });
}

int32_t TqrMemoryCursor::CopyRecords(TqrAbstractCursor* destination, uint8_t blobCopyMode,
                                     int32_t maxTransactionSize) {
  return CopyRecordsEx(destination, blobCopyMode, maxTransactionSize, true);
}

int32_t TqrMemoryCursor::CopyRecordsEx(TqrAbstractCursor* destination, uint8_t, int32_t, bool) {
  return Locked(this, [&] {
    auto* d = dynamic_cast<TqrMemoryCursor*>(destination);
    if (!d || d->GetOwningSession() != GetOwningSession()) return kNotSameSession;
    MemoryTable& from = Table();
    MemoryTable& to = d->Table();
    if (&from == &to) return kNotSupported;
    for (const auto& rec : from.Records) {
      std::vector<uint8_t> copy(rec);
      copy.resize(to.RecordLength);
      to.Records.push_back(std::move(copy));
    }
    return 0;
  });
}

int32_t TqrMemoryCursor::DeleteRecords() {
  return Locked(this, [&] {
    Table().Records.clear();
    position_ = -1;
    return 0;
  });
}

int32_t TqrMemoryCursor::BlobCreate(int32_t, uint64_t& blobNumber) {
  blobNumber = 0;
  return Locked(this, [&] {
    MemoryTable& t = Table();
    blobNumber = t.NextBlob++;
    t.Blobs[blobNumber];
    return 0;
  });
}

int32_t TqrMemoryCursor::BlobCreateFile(int32_t, std::string_view, uint64_t& blobNumber) {
  blobNumber = 0;
  return Locked(this, [] { return kNotSupported; });
}

int32_t TqrMemoryCursor::BlobDelete(int32_t, uint64_t blobNumber) {
  return Locked(this, [&] { return Table().Blobs.erase(blobNumber) ? 0 : kInvalidBlobHandle; });
}

int32_t TqrMemoryCursor::BlobFree(int32_t, uint64_t) {
  return Locked(this, [] { return 0; });
}

int32_t TqrMemoryCursor::BlobRead(int32_t, uint64_t blobNumber, int64_t offset, int32_t length, TStream* stream,
                                  bool) {
  return Locked(this, [&] {
    auto it = Table().Blobs.find(blobNumber);
    if (it == Table().Blobs.end()) return kInvalidBlobHandle;
    auto size = static_cast<int64_t>(it->second.size());
    if (offset < 0 || offset > size || length < 0) return kInvalidBlobOffset;
    auto count = static_cast<int32_t>(std::min<int64_t>(length, size - offset));
    if (count > 0) stream->WriteBuffer(it->second.data() + offset, count);
    return 0;
  });
}

int32_t TqrMemoryCursor::BlobWrite(int32_t, uint64_t blobNumber, int64_t offset, int32_t length,
                                   const void* data) {
  return Locked(this, [&] {
    auto it = Table().Blobs.find(blobNumber);
    if (it == Table().Blobs.end()) return kInvalidBlobHandle;
    if (offset < 0 || length < 0 || offset > static_cast<int64_t>(it->second.size())) return kInvalidBlobOffset;
    auto end = static_cast<size_t>(offset) + static_cast<size_t>(length);
    if (it->second.size() < end) it->second.resize(end);
    if (length > 0) std::memcpy(it->second.data() + offset, data, static_cast<size_t>(length));
    return 0;
  });
}

int32_t TqrMemoryCursor::BlobTruncate(int32_t, uint64_t blobNumber, int64_t length) {
  return Locked(this, [&] {
    auto it = Table().Blobs.find(blobNumber);
    if (it == Table().Blobs.end()) return kInvalidBlobHandle;
    if (length < 0 || length > static_cast<int64_t>(it->second.size())) return kInvalidBlobOffset;
    it->second.resize(static_cast<size_t>(length));
    return 0;
  });
}

int32_t TqrMemoryCursor::BlobGetLength(int32_t, uint64_t blobNumber, int64_t& length, bool) {
  length = 0;
  return Locked(this, [&] {
    auto it = Table().Blobs.find(blobNumber);
    if (it == Table().Blobs.end()) return kInvalidBlobHandle;
    length = static_cast<int64_t>(it->second.size());
    return 0;
  });
}

int32_t TqrMemoryCursor::BlobGetLengthEx(int32_t fieldNumber, uint64_t blobNumber, int64_t& length) {
  return BlobGetLength(fieldNumber, blobNumber, length, false);
}

int32_t TqrMemoryCursor::TableStreamGetList(TqrStrings& list) {
  return Locked(this, [&] {
    for (const auto& [name, bytes] : Table().Streams) list.push_back(name);
    return 0;
  });
}

int32_t TqrMemoryCursor::TableStreamWrite(std::string_view streamName, TStream* stream) {
  return Locked(this, [&] {
    std::vector<uint8_t> bytes(static_cast<size_t>(stream->GetSize()));
    stream->SetPosition(0);
    if (!bytes.empty()) stream->ReadBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
    Table().Streams[Upper(streamName)] = std::move(bytes);
    return 0;
  });
}

int32_t TqrMemoryCursor::TableStreamRead(std::string_view streamName, TStream* stream) {
  return Locked(this, [&] {
    auto it = Table().Streams.find(Upper(streamName));
    if (it == Table().Streams.end()) return kNotFound;
    if (!it->second.empty()) stream->WriteBuffer(it->second.data(), static_cast<int32_t>(it->second.size()));
    return 0;
  });
}

int32_t TqrMemoryCursor::TableStreamDelete(std::string_view streamName) {
  return Locked(this, [&] { return Table().Streams.erase(Upper(streamName)) ? 0 : kNotFound; });
}

int32_t TqrMemoryCursor::TableIsLocked(TqrLockType, TqrLockPresent& present) {
  present = lpNotAtAll;
  return Locked(this, [] { return 0; });
}

int32_t TqrMemoryCursor::TableLockAcquire(TqrLockType) {
  return Locked(this, [] { return 0; });
}

int32_t TqrMemoryCursor::TableLockRelease(TqrLockType, bool) {
  return Locked(this, [] { return 0; });
}

int32_t TqrMemoryCursor::Duplicate(TqrOpenMode, TqrAbstractCursor*& cursor) {
  cursor = nullptr;
  return Locked(this, [&] {
    auto* c = create<TqrMemoryCursor>(Database(), GetTimeout(), tableName_);
    c->position_ = position_;
    cursor = c;
    return 0;
  });
}

int32_t TqrMemoryCursor::ChangePassword(std::string_view password) {
  return Locked(this, [&] {
    Table().Password = password;
    return 0;
  });
}

int32_t TqrMemoryCursor::GetRecordCount(int64_t& count) { return GetRecordCountEx(4, count, false); }

int32_t TqrMemoryCursor::GetRecordCountAsync(TqrAbstractTaskInfo*& task) {
  return GetRecordCountExAsync(4, task);
}

int32_t TqrMemoryCursor::GetRecordCountEx(uint8_t, int64_t& count, bool) {
  count = 0;
  return Locked(this, [&] {
    count = static_cast<int64_t>(Table().Records.size());
    return 0;
  });
}

int32_t TqrMemoryCursor::GetRecordCountExAsync(uint8_t, TqrAbstractTaskInfo*& task) {
  task = nullptr;
  return Locked(this, [&] {
    task = create<TqrMemoryTaskInfo>(GetOwningSession(), static_cast<uint32_t>(Table().Records.size()));
    return 0;
  });
}

}  // namespace qr::memory_engine
