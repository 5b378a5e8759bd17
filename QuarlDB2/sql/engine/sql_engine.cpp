// The SQL engine and its server statement (see sql_engine.h).
#include "sql/engine/sql_engine.h"
#include "contract/cursor_contract.h"
#include "contract/exec_reply.h"
#include "dictionary/field_descriptors.h"
#include "dictionary/qrsdDataDictionary.h"
#include "dictionary/table_descriptors.h"
#include "foundation/format.h"
#include "foundation/little_endian.h"
#include "foundation/memory_stream.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include "foundation/qrllWideString.h"
#include "foundation/reader_writer.h"
#include "foundation/settings_store.h"
#include "foundation/stream.h"
#include "foundation/thread_deadline.h"
#include "foundation/value_conversion.h"
#include "server/cursor/server_cursor.h"
#include "server/server_database.h"
#include "server/server_engine.h"
#include "server/sql_engine_maker.h"
#include "sql/exec/cursor_wrapper.h"
#include "sql/lex/CocoaBaseW.h"
#include "sql/lex/qrSQLTok.h"
#include "sql/parse/qrSQLParse.h"
#include "sql/proxy/qrsqlProxies.h"
#include "sql/proxy/sql_routine_dictionary.h"
#include "sql/register_sql.h"
#include "sql/tree/qrSQLPSM.h"
#include "sql/tree/qrSqlContext.h"
#include "sql/tree/qrsqlFunctionOrganizer.h"
#include "sql/tree/statement_blocks.h"
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace qr {
namespace {

// (length, text bytes) at the stream's position.
void WriteText(TStream& s, const std::string& text) {
  qrStreamWriteInt32(s, static_cast<int32_t>(text.size()));
  if (!text.empty()) s.WriteBuffer(text.data(), static_cast<int32_t>(text.size()));
}

// The statement's deadline holds for every call it makes inside: the
// cursors and databases it reaches do not set their own.
class TimeoutScope {
 public:
  TimeoutScope() { qrEnterTimeoutScope(); }
  ~TimeoutScope() { qrLeaveTimeoutScope(); }
  TimeoutScope(const TimeoutScope&) = delete;
  TimeoutScope& operator=(const TimeoutScope&) = delete;
};

void EmptyStream(TStream* s) {
  if (s == nullptr) return;
  s->SetPosition(0);
  s->SetSize(0);
}

// The pending error's text, or the code's message when none is pending for
// the code.
std::string PendingText(int32_t code) {
  auto [pendingCode, text] = EqrBaseException::GetPendingError();
  if (pendingCode == code && !text.empty()) return text;
  return qrErrorCodeToMessage(code);
}

// The statement log and the event log serve the administrator: a write to
// them that fails leaves the statement's own result as it is, its error
// pending on the thread.  Every log write converts here, once.
template <class F>
void LogQuietly(F&& write) noexcept {
  try {
    write();
  } catch (...) {
    (void)qrConvertException();
  }
}

// A statement's frame lets exceptions pass to its caller
// (contract/object_call.h), so the statement's own calls convert theirs:
// the code with its pending text, and that text as the reply when there is
// one, for a remote client to show.
template <class F>
int32_t ConvertForReply(TqrAbstractServerObject& statement, TStream* reply, F&& work) {
  try {
    return work();
  } catch (...) {
    const int32_t r = statement.HandleCurrentException();
    if (reply) WriteText(*reply, PendingText(r));
    return r;
  }
}

// Fills the log's record that Insert or Edit opened and posts it; a failure
// cancels the edit, so the log cursor browses again for the next entry.
template <class F>
void PostLogRecord(TqrsdCursorWrapper& log, F&& fill) {
  try {
    fill();
    log.Post();
  } catch (...) {
    if (log.State() != TqrsdCursorWrapper::Browse) log.Cancel();
    throw;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Engine

TqrSqlEngine::TqrSqlEngine(TComponent* owner) : TqrStateComponent(owner) {}

TqrSqlEngine::~TqrSqlEngine() {
  FreeLogObjects();
  // Statements still alive (the engine never started, or a stop could not
  // free one) belong to databases of a server engine that outlives this
  // one: they must not reach back here.
  std::lock_guard<std::recursive_mutex> g(listMutex_);
  for (TqrSqlStatement* statement : statements_) statement->engine_ = nullptr;
  statements_.clear();
}

TqrServerStatement* TqrSqlEngine::CreateStatement(TqrServerDatabase* database, uint32_t timeout) {
  return create<TqrSqlStatement>(this, timeout, database);
}

void TqrSqlEngine::Link(TqrSqlStatement* statement) {
  std::lock_guard<std::recursive_mutex> g(listMutex_);
  statements_.insert(statements_.begin(), statement);
}

void TqrSqlEngine::Unlink(TqrSqlStatement* statement) {
  std::lock_guard<std::recursive_mutex> g(listMutex_);
  std::erase(statements_, statement);
}

size_t TqrSqlEngine::StatementCount() {
  std::lock_guard<std::recursive_mutex> g(listMutex_);
  return statements_.size();
}

void TqrSqlEngine::DoStop() {
  FreeLogObjects();
  TqrStateComponent::DoStop();
  // Under the list mutex, so a client freeing one of them meanwhile waits
  // in its unlink and finds it gone.  A statement whose release is deferred
  // stays listed until it goes.
  std::lock_guard<std::recursive_mutex> g(listMutex_);
  const std::vector<TqrSqlStatement*> alive = statements_;
  for (TqrSqlStatement* statement : alive)
    if (std::find(statements_.begin(), statements_.end(), statement) != statements_.end())
      TqrAbstractServerObject::SafeFree(statement);
}

void TqrSqlEngine::DefineSettings(TqrBaseSettings& settings) {
  TqrStateComponent::DefineSettings(settings);
  settings.AddSetting("StmtLogTableName", "StmtLogTableName", Variant("QueryLog"), qrSettingKindText);
  settings.AddSetting("StmtLogPathName", "StmtLogPathName", Variant(""), qrSettingKindText);
  settings.AddSetting("StmtLogging", "StmtLogging", Variant("false"), qrSettingKindBoolean);
}

void TqrSqlEngine::LoadSettings(TqrBaseComponentConfiguration& configuration) {
  TqrStateComponent::LoadSettings(configuration);
  Variant v;
  configuration.ReadValue("StmtLogTableName", Variant(StmtLogTableName), v);
  StmtLogTableName = v.AsString();
  configuration.ReadValue("StmtLogPathName", Variant(StmtLogPathName), v);
  StmtLogPathName = v.AsString();
  configuration.ReadValue("StmtLogging", Variant(StmtLogging), v);
  StmtLogging = v.AsBoolean();
}

void TqrSqlEngine::SaveSettings(TqrBaseComponentConfiguration& configuration) {
  TqrStateComponent::SaveSettings(configuration);
  configuration.WriteValue("StmtLogTableName", Variant(StmtLogTableName));
  configuration.WriteValue("StmtLogPathName", Variant(StmtLogPathName));
  configuration.WriteValue("StmtLogging", Variant(StmtLogging));
}

void TqrSqlEngine::ServerEngineStopping() { FreeLogObjects(); }

void TqrSqlEngine::FreeLogObjects() {
  PadlockGuard g(logPadlock_);
  logCursor_.reset();
  if (logDatabase_) TqrAbstractServerObject::SafeFree(logDatabase_);
  logDatabase_ = nullptr;
  if (logSession_) TqrAbstractServerObject::SafeFree(logSession_);
  logSession_ = nullptr;
}

namespace {

// The statement log's table: its fields in their order, no index of its own.
TqrDataDictionary* NewLogDictionary() {
  qrOwned<TqrDataDictionary> dictionary(qrNewDataDictionary());
  TqrFieldsDescriptor* fields = dictionary->GetFieldsDescriptor();
  using FT = TqrFieldType;
  fields->AddField("LogID", "", FT::qrtAutoInc, 10, 0, true);
  fields->AddField("Finished", "", FT::qrtBoolean, 0, 0, true);
  fields->AddField("StartTime", "", FT::qrtDateTime, 0, 0, true);
  fields->AddField("EndTime", "", FT::qrtDateTime, 0, 0, false);
  fields->AddField("AliasName", "", FT::qrtWideString, 100, 0, true);
  fields->AddField("UserName", "", FT::qrtWideString, 100, 0, false);
  fields->AddField("Timeout", "", FT::qrtWord32, 10, 0, false);
  fields->AddField("ErrorCode", "", FT::qrtInt32, 0, 0, false);
  fields->AddField("ErrorString", "", FT::qrtBlobMemo, 0, 0, false);
  fields->AddField("Query", "", FT::qrtBlobMemo, 0, 0, false);
  return dictionary.release();
}

TDateTime LogNow() {
  TqrSqlContext clock(0, 0);
  clock.RefreshTimestamp();
  return clock.Timestamp;
}

}  // namespace

bool TqrSqlEngine::OpenLog(TqrServerEngine* engine) {
  if (!logSession_) {
    logCursor_.reset();
    if (logDatabase_) TqrAbstractServerObject::SafeFree(logDatabase_);
    logDatabase_ = nullptr;
    if (engine == nullptr || engine->SessionOpenVersioned(logSession_, "", "", "", 10000, 206) != 0) {
      logSession_ = nullptr;
      return false;
    }
  }
  if (!logDatabase_) {
    logCursor_.reset();
    if (logSession_->DatabaseOpen(logDatabase_, "Path", StmtLogPathName, nullptr, omReadWrite, smShared, 10000) != 0) {
      logDatabase_ = nullptr;
      return false;
    }
    bool exists = false;
    if (logDatabase_->TableExists(StmtLogTableName, "", exists, false) != 0) return false;
    if (!exists) {
      qrOwned<TqrDataDictionary> dictionary(NewLogDictionary());
      if (logDatabase_->TableBuild(false, StmtLogTableName, "", dictionary.get(), tsPersistent, false) != 0)
        return false;
    }
  }
  if (!logCursor_) {
    TqrAbstractCursor* cursor = nullptr;
    if (logDatabase_->CursorOpen(cursor, StmtLogTableName, "", omReadWrite, smShared, 10000, false) != 0) return false;
    logBookmarkSize_ = cursor->GetTableDescriptor()->GetBookmarkSize(0);
    logCursor_ = std::make_unique<TqrsdCursorWrapper>(cursor);
  }
  return true;
}

std::vector<uint8_t> TqrSqlEngine::LogBegin(TqrSqlStatement& statement) {
  PadlockGuard g(logPadlock_);
  std::vector<uint8_t> entry;
  LogQuietly([&] {
    TqrServerDatabase* database = statement.ServerDatabase();
    if (!OpenLog(dynamic_cast<TqrServerEngine*>(database->GetServerEngine()))) return;
    TqrsdCursorWrapper& log = *logCursor_;
    log.Insert();
    PostLogRecord(log, [&] {
      log.SetFieldValue("AliasName", Variant(qrUtf8ToWide(database->HostAliasName())));
      log.SetFieldValue("UserName", Variant(qrUtf8ToWide(database->GetSession()->GetUserName())));
      log.SetFieldValue("Finished", Variant(false));
      log.SetFieldValue("StartTime", Variant::FromDateTime(LogNow()));
      log.SetFieldValue("Timeout", Variant(static_cast<uint32_t>(qrGetRemainingTimeout())));
      log.SetBlobText("Query", qrWideToUtf8(statement.MaskedText()));
    });
    std::vector<uint8_t> bookmark(static_cast<size_t>(std::max(logBookmarkSize_, 1)));
    if (log.Cursor()->GetBookmark(log.Record(), bookmark.data()) == 0) entry.swap(bookmark);
  });
  return entry;
}

void TqrSqlEngine::LogEnd(std::vector<uint8_t>& entry, int32_t result, const std::string& errorText) {
  PadlockGuard g(logPadlock_);
  std::vector<uint8_t> bookmark;
  bookmark.swap(entry);
  if (bookmark.empty() || !logCursor_) return;
  LogQuietly([&] {
    TqrsdCursorWrapper& log = *logCursor_;
    if (log.Cursor()->SetToBookmark(bookmark.data(), static_cast<int32_t>(bookmark.size())) != 0) return;
    log.Edit();
    PostLogRecord(log, [&] {
      log.SetFieldValue("Finished", Variant(true));
      log.SetFieldValue("EndTime", Variant::FromDateTime(LogNow()));
      log.SetFieldValue("ErrorCode", Variant(result));
      log.SetBlobText("ErrorString", errorText);
    });
  });
}

qrOwned<TqrSqlEngine> qrAttachSqlEngine(TqrServerEngine& engine) {
  qrOwned<TqrSqlEngine> sql(create<TqrSqlEngine>(nullptr));
  qrInstallSqlLiveMapper();
  sql->ChangeState(qrcsStarted);
  engine.SetSqlEngine(sql.get());
  return sql;
}

void qrRegisterSqlEngineMaker() {
  qrSetSqlEngineMaker([](TqrServerEngine& engine) -> TqrObject* { return qrAttachSqlEngine(engine).release(); });
}

void qrUnregisterSqlEngineMaker() { qrSetSqlEngineMaker(nullptr); }

// ---------------------------------------------------------------------------
// Statement

void TqrSqlStatement::BatchDeleter::operator()(TqrSqlBlock* batch) const { free(batch); }

TqrSqlStatement::TqrSqlStatement(TqrSqlEngine* engine, uint32_t timeout, TqrServerDatabase* database)
    : TqrServerStatement(database, timeout), engine_(engine) {
  if (engine_) engine_->Link(this);
}

// The proxy is the database's, shared by every statement on it: its "#"
// tables and its transaction belong to the session's work, not to this
// statement, so freeing a statement leaves them (they go with the database).
TqrSqlStatement::~TqrSqlStatement() {
  if (engine_) engine_->Unlink(this);
  batch_.reset();
  tokens_.reset();
  procedure_.reset();
}

void TqrSqlStatement::Shutdown() {
  TqrServerStatement::Shutdown();
  if (batch_) batch_->Shutdown();
  if (procedure_) procedure_->Shutdown();
}

TqrSqlCREATEPROC* TqrSqlStatement::Procedure() const { return static_cast<TqrSqlCREATEPROC*>(procedure_.get()); }

void TqrSqlStatement::PrepareProcedure(const TqrWideString& name) {
  std::string key = qrWideToUtf8(name);
  const size_t first = key.find_first_not_of(" \t\r\n");
  key = first == std::string::npos ? std::string() : key.substr(first, key.find_last_not_of(" \t\r\n") - first + 1);
  key = qrSqlStripQuotes(key);
  qrOwned<TqrSqlCREATE> routine = proxy_->RoutineDictionary()->StoredProcs()->LoadRoutine(proxy_, key, true);
  // A stored function of that name is no procedure to call.
  if (!routine || !routine->Is<TqrSqlCREATEPROC>())
    throw EqrSqlException(qrErrObjectNotFound, Format("A stored procedure with the name %s does not exist", {key}));
  auto* procedure = static_cast<TqrSqlCREATEPROC*>(routine.get());
  procedure->SetDatabase(proxy_);
  arguments_.assign(static_cast<size_t>(procedure->GetParamCount()), Variant::Null());
  procedure_ = std::move(routine);
  preparedText_ = name;
}

std::u16string TqrSqlStatement::MaskedText() const {
  if (!batch_ || !tokens_) return preparedText_;
  std::u16string text = preparedText_;
  // Last first, so earlier offsets stay where they are.
  for (int32_t i = batch_->StatementCount() - 1; i >= 0; --i) {
    if (!batch_->Statement(i)->Is<TqrSqlSetPasswords>()) continue;
    const TqrSqlBlock::TokenSpan span = batch_->StatementSpan(i);
    for (int t = span.Last; t >= span.First && t >= 0; --t)
      if (tokens_->GetKind(t) == tkString) text.replace(tokens_->GetStart(t), tokens_->GetLength(t), u"'***'");
  }
  return text;
}

TqrServerDatabase* TqrSqlStatement::ServerDatabase() const { return static_cast<TqrServerDatabase*>(GetDatabase()); }

int32_t TqrSqlStatement::InternalPrepare(const SessionLockHeld&, uint8_t statementKind, const TqrWideString& text,
                                         TStream* reply) {
  TqrNotifyArg args[] = {static_cast<int32_t>(statementKind), std::string(qrWideToUtf8(text))};
  if (int32_t r = NotifyExtenders(qreaStatementPrepare, true, args)) return r;
  // A procedure's call answers with its own after notice.
  bool procedurePrepared = false;
  const int32_t r = ConvertForReply(*this, reply, [&]() -> int32_t {
    TimeoutScope scope;
    if (proxy_ == nullptr)
      proxy_ = TqrSqlDatabaseProxyExtender::GetProxy(GetDatabase(), engine_ ? engine_->LocaleId : 2048,
                                                     engine_ ? engine_->DictionaryMode : 0);
    // Whatever was prepared goes first: a failing prepare leaves nothing
    // half bound to run.
    batch_.reset();
    tokens_.reset();
    preparedText_.clear();
    resultDictionaryOwner_ = nullptr;
    procedure_.reset();
    arguments_.clear();
    if (statementKind > 1) throw EqrBaseException(qrErrInvalidParameter);
    if (text.size() > qrSqlMaxStatementLength)
      throw EqrSqlException(qrErrOutOfMemory,
                            Format("%s (a statement of %d characters; at most %d are prepared)",
                                   {qrErrorCodeToMessage(qrErrOutOfMemory), int64_t(text.size()),
                                    int64_t(qrSqlMaxStatementLength)}));
    if (statementKind == 1) {
      PrepareProcedure(text);
      const int32_t after = NotifyExtenders(qreaStatementPrepare, false, args);
      procedurePrepared = true;
      return after;
    }
    auto source = std::make_shared<const std::u16string>(text);
    qrOwned<TqrSqlBlock> batch = qrSqlParseText(source, tokens_);
    // The statement's time-out covers its preparation too: each step that
    // can be long on a long text is followed by a look at the deadline.
    qrCheckTimeout();
    batch_.reset(batch.release());
    preparedText_ = text;
    batch_->ServerStatement = this;
    // The rewrites read the tables' columns to know where a name leads.
    batch_->SetDatabase(proxy_);
    (void)batch_->Reduce();
    qrCheckTimeout();
    batch_->Prepare(proxy_, ServerDatabase()->HostGetSqlDefaultLocale());
    qrCheckTimeout();
    return 0;
  });
  if (procedurePrepared) return r;
  if (r != 0) {
    batch_.reset();
    tokens_.reset();
    procedure_.reset();
    arguments_.clear();
    preparedText_.clear();
    return r;
  }
  return NotifyExtenders(qreaStatementPrepare, false, args);
}

int32_t TqrSqlStatement::InternalExec(const SessionLockHeld&, TqrAbstractCursor** cursor, TqrOpenMode openMode,
                                      TStream* reply) {
  if (cursor) *cursor = nullptr;
  std::vector<uint8_t> entry;
  const bool logging = engine_ != nullptr && engine_->StmtLogging;
  if (logging) entry = engine_->LogBegin(*this);
  TqrNotifyArg args[] = {static_cast<int32_t>(openMode)};
  int32_t r = NotifyExtenders(qreaStatementExec, true, args);
  // A refused execution still ends its log entry, with the refusal.
  if (r == 0) r = Execute(cursor, openMode, reply);
  if (r == 0) {
    r = NotifyExtenders(qreaStatementExec, false, args);
    // A result refused afterwards is not the caller's to keep.
    if (r != 0 && cursor && *cursor) {
      TqrAbstractServerObject::SafeFree(*cursor);
      *cursor = nullptr;
    }
  }
  if (logging) {
    std::string text;
    if (r != 0) {
      auto [code, pending] = EqrBaseException::GetPendingError();
      text = code == r && !pending.empty() ? pending : qrErrorCodeToMessage(r);
    }
    engine_->LogEnd(entry, r, text);
  }
  return r;
}

int32_t TqrSqlStatement::Execute(TqrAbstractCursor** cursorOut, TqrOpenMode openMode, TStream* reply) {
  if (!batch_ && !procedure_) return qrErrNotApplicable;
  TimeoutScope scope;
  // A long execution lowers its thread's priority after the option's
  // milliseconds (0, absent or not a number: never).
  uint32_t reduceAfter = 0;
  {
    std::string value;
    if (OptionFindEffective(qrOptionPriorityReductionTimeout, value) == 0) {
      const auto parsed = std::strtoll(value.c_str(), nullptr, 10);
      if (parsed > 0 && parsed <= INT32_MAX) reduceAfter = static_cast<uint32_t>(parsed);
    }
  }
  struct PriorityReduction {
    explicit PriorityReduction(uint32_t ms) { qrBeginPriorityReduction(ms); }
    ~PriorityReduction() { qrEndPriorityReduction(); }
  } reduction(reduceAfter);
  TqrServerBaseCursor* cursor = nullptr;
  // Only a reply written with the kept result's dictionary keeps its bytes
  // for the next run.
  const void* cachedDictionary = std::exchange(resultDictionaryOwner_, nullptr);
  // Only a failure of the statement itself goes to the event log; one of
  // writing its reply does not.
  bool executing = false;
  try {
    TqrSqlContext context(ServerDatabase()->HostGetSqlDefaultLocale(), 0);
    context.RefreshTimestamp();
    bool live = openMode == omReadWrite;
    int32_t rowsRead = 0, rowsAffected = 0;
    int32_t result = 0;
    executing = true;
    if (procedure_) {
      // Each call runs the stored body afresh; the OUT and INOUT values
      // stay in the arguments for GetParams.
      Procedure()->Unbind();
      result = Procedure()->ExecuteWithArgs(&context, arguments_, live, cursor, rowsRead, rowsAffected);
    } else {
      result = batch_->Execute(&context, live, cursor, rowsRead, rowsAffected);
    }
    executing = false;
    if (result != 0) {
      if (cursor) TqrAbstractServerObject::SafeFree(cursor);
      return Failed(result, reply);
    }
    // A result the client cannot update refuses changes whoever holds it.
    if (cursor && !live) cursor->SetReadOnly();
    if (reply) {
      EmptyStream(reply);
      int64_t mark = 0;
      TqrExecReply tail;
      tail.Live = live;
      tail.RowsAffected = rowsAffected;
      tail.RowsRead = rowsRead;
      int32_t version = 0;
      if (cursor) {
        if (int32_t r = cursor->SetToBegin()) throw EqrBaseException(r);
        version = GetDatabase()->GetSession()->GetClientVersion();
        qrWriteExecReplyHandle(*reply, cursor->GetHandle());
        WriteResultDictionary(*reply, *cursor, context, version, cachedDictionary);
        if (cursor->GetIndexID(tail.IndexId) != 0) tail.IndexId = -1;
        int64_t count = -1;
        if (cursor->GetRecordCount(count) != 0) count = -1;
        tail.RecordCount = static_cast<int32_t>(std::clamp<int64_t>(count, -1, INT32_MAX));
      } else {
        qrWriteExecReplyHandle(*reply, 0);
      }
      mark = reply->GetPosition();
      if (const std::vector<std::string>* lines = batch_ ? batch_->PlanLog() : nullptr) tail.Log = *lines;
      qrWriteExecReplyTail(*reply, cursor != nullptr, version, tail);
      reply->SetPosition(mark);
    }
    // The lines went with this reply; the next execution starts a new log.
    if (batch_ && batch_->Logging()) {
      batch_->SetLogging(false);
      batch_->SetLogging(true);
    }
    if (cursorOut) {
      *cursorOut = cursor;
    } else if (cursor) {
      TqrAbstractServerObject::SafeFree(cursor);
    }
    return 0;
  } catch (...) {
    if (cursor) TqrAbstractServerObject::SafeFree(cursor);
    const int32_t code = HandleCurrentException();
    if (executing) LogFailure(code);
    return Failed(code, reply);
  }
}

// A result whose table the query kept from its previous run, filled again
// with its dictionary unchanged, describes itself as it did then: the
// bytes written then go again.  Others are written anew, and a kept one's
// bytes stay for its next run.
void TqrSqlStatement::WriteResultDictionary(TStream& reply, TqrServerBaseCursor& cursor, const TqrSqlContext& context,
                                            int32_t version, const void* cached) {
  const bool kept = context.KeptResult != nullptr && context.KeptResultCursor == &cursor;
  if (kept && context.KeptResultRefilled && cached == context.KeptResult &&
      resultDictionaryVersion_ == version && !resultDictionary_.empty()) {
    reply.WriteBuffer(resultDictionary_.data(), static_cast<int32_t>(resultDictionary_.size()));
    resultDictionaryOwner_ = cached;
    return;
  }
  resultDictionary_.clear();
  if (!kept) {
    cursor.GetDictionary()->SaveToStream(reply, version);
    return;
  }
  qrOwned<TqrMemoryStream> bytes(create<TqrMemoryStream>());
  cursor.GetDictionary()->SaveToStream(*bytes, version);
  const auto* data = static_cast<const uint8_t*>(bytes->Memory());
  resultDictionary_.assign(data, data + bytes->GetSize());
  reply.WriteBuffer(resultDictionary_.data(), static_cast<int32_t>(resultDictionary_.size()));
  resultDictionaryOwner_ = context.KeptResult;
  resultDictionaryVersion_ = version;
}

// The event log keeps the text that raised, its passwords masked as in the
// statement log; a log that fails leaves the execution's result as it is.
void TqrSqlStatement::LogFailure(int32_t code) {
  if (engine_ == nullptr) return;
  LogQuietly([&] {
    if (procedure_)
      engine_->LogText("Store procedure that failed:\r\n" + qrWideToUtf8(procedure_->ToString()), code);
    else
      engine_->LogText("Query that failed:\r\n" + qrWideToUtf8(MaskedText()), code);
  });
}

// A failed execution, by exception or by a statement's result: the pending
// text (the code's message when none is pending) with the plan log so far
// as the "SqlLog" detail, as the thread's pending error and, alone, as the
// reply.
int32_t TqrSqlStatement::Failed(int32_t code, TStream* reply) {
  std::string text = PendingText(code);
  if (const std::vector<std::string>* lines = batch_ ? batch_->PlanLog() : nullptr) {
    std::string joined;
    for (size_t i = 0; i < lines->size(); ++i) joined += (i ? "," : "") + (*lines)[i];
    text += qrErrorDetail("SqlLog", joined);
    batch_->SetLogging(false);
    batch_->SetLogging(true);
  }
  EqrBaseException::SetPendingError(code, text);
  if (reply) {
    EmptyStream(reply);
    WriteText(*reply, text);
  }
  return code;
}

int32_t TqrSqlStatement::InternalSetParams(const SessionLockHeld&, TqrSqlParamList& params, TStream* reply) {
  TqrNotifyArg args[] = {static_cast<int64_t>(params.size())};
  if (int32_t r = NotifyExtenders(qreaStatementSetParams, true, args)) return r;
  const int32_t r = ConvertForReply(*this, reply, [&]() -> int32_t {
    if (!batch_ && !procedure_) throw EqrBaseException(qrErrNotApplicable);
    // A procedure takes a value for each of its parameters and no more.
    if (procedure_ && params.size() > arguments_.size()) throw EqrBaseException(qrErrInvalidParameter);
    for (size_t i = 0; i < params.size(); ++i) {
      TqrSqlParamDesc& p = params[i];
      if (p.Name.empty()) p.Name = ":" + std::to_string(i + 1);
      Variant value = Variant::Null();
      const auto type = static_cast<TqrFieldType>(p.DataType);
      if ((p.ParamType == 0 || p.ParamType == 1 || p.ParamType == 3) && !p.Value.empty()) {
        // A value must be whole: a fixed type exactly its size, a wide text
        // whole characters; a text ends where the bytes sent end.
        const size_t fixed = qrNativeValueSize(type, 0);
        if (type != TqrFieldType::qrtFmtBCD && fixed != 0 && p.Value.size() != fixed)
          throw EqrBaseException(qrErrInvalidParameter);
        if (type == TqrFieldType::qrtWideString && p.Value.size() % 2 != 0)
          throw EqrBaseException(qrErrInvalidParameter);
        if (type == TqrFieldType::qrtShortString && size_t{p.Value[0]} + 1 > p.Value.size())
          throw EqrBaseException(qrErrInvalidParameter);
        value = qrFieldToVariant(type, qrCP_UTF8, p.Value.size(), p.Value.data(), 0);
      }
      if (procedure_)
        arguments_[i] = std::move(value);
      else
        batch_->SetParam(static_cast<int32_t>(i), value, type, 0);
    }
    if (batch_ && batch_->ParamCount() > 0) {
      struct Walk {
        static void Visit(void*, TqrSqlNode* node, void*) {
          if (node->Is<TqrSqlRootNode>()) static_cast<TqrSqlRootNode*>(node)->Unprepare();
        }
      };
      batch_->Iterate(&Walk::Visit, nullptr, nullptr, true);
    }
    return 0;
  });
  if (r != 0) return r;
  return NotifyExtenders(qreaStatementSetParams, false, args);
}

int32_t TqrSqlStatement::InternalGetParams(const SessionLockHeld&, TqrSqlParamList& params, TStream* stream) {
  TqrNotifyArg args[] = {static_cast<int64_t>(params.size())};
  if (int32_t r = NotifyExtenders(qreaStatementGetParams, true, args)) return r;
  const int32_t r = ConvertForReply(*this, nullptr, [&]() -> int32_t {
    if (!batch_ && !procedure_) throw EqrBaseException(qrErrNotApplicable);
    if (procedure_ && params.size() > arguments_.size()) throw EqrBaseException(qrErrInvalidParameter);
    for (size_t i = 0; i < params.size(); ++i) {
      TqrSqlParamDesc& p = params[i];
      if (p.ParamType < 2 || p.ParamType > 4) continue;
      Variant value;
      if (procedure_)
        value = arguments_[i];
      else
        batch_->GetParam(static_cast<int32_t>(i), value);
      p.Value.clear();
      if (!value.IsNull() && !value.IsEmpty())
        p.Value = qrVariantToBytesFmt(proxy_ ? proxy_->FormatSettings() : TFormatSettings(),
                                      static_cast<TqrFieldType>(p.DataType), qrCP_UTF8, 0, 0, value);
    }
    if (stream) {
      qrOwned<TqrWriter> w(create<TqrWriter>(stream));
      w->WriteInteger(static_cast<int32_t>(params.size()));
      for (const TqrSqlParamDesc& p : params) {
        w->WriteInteger(static_cast<int32_t>(p.DataType));
        if (p.ParamType < 2 || p.ParamType > 4) {
          w->WriteInteger(int32_t{0});
          continue;
        }
        w->WriteInteger(static_cast<int32_t>(p.Value.size()));
        if (p.Value.empty()) continue;
        w->WriteListBegin();
        w->Write(p.Value.data(), static_cast<int64_t>(p.Value.size()));
        w->WriteListEnd();
      }
      w->FlushBuffer();
    }
    return 0;
  });
  if (r != 0) return r;
  return NotifyExtenders(qreaStatementGetParams, false, args);
}

}  // namespace qr
