#include "server_contract.h"

#include "base_server_engine.h"
#include "contract_internal.h"
#include "cursor_contract.h"
#include "foundation/datetime.h"
#include "simple_lock.h"

namespace qr {


namespace {

[[noreturn]] void RaiseEngineError(TqrAbstractServerObject* object, int32_t code) {
  if (TqrBaseServerEngine* engine = object->GetServerEngine()) engine->GetExceptionClass().Raise(code);
  throw EqrBaseException(code);
}

// Doubly linked lists of contract objects: each object has prev_/next_ style
// members reached through the two accessors given.
template <class T, class Prev, class Next>
void LinkLast(T* item, T*& first, T*& last, Prev prev, Next next) {
  item->*prev = last;
  item->*next = nullptr;
  if (last) last->*next = item;
  else first = item;
  last = item;
}

template <class T, class Prev, class Next>
void Unlink(T* item, T*& first, T*& last, Prev prev, Next next) {
  if (item->*prev) (item->*prev)->*next = item->*next;
  else first = item->*next;
  if (item->*next) (item->*next)->*prev = item->*prev;
  else last = item->*prev;
  item->*prev = nullptr;
  item->*next = nullptr;
}

// Frees the children of one list, newest (or oldest) first, until none is
// left that is not already being destroyed elsewhere; each child unlinks
// itself while it is destroyed.
template <class T, class Prev>
void FreeAll(TqrPadlock* padlock, T*& last, Prev prev) {
  PadlockGuard g(padlock);
  for (;;) {
    T* child = last;
    while (child && child->GetDestroying()) child = child->*prev;
    if (!child) return;
    TqrAbstractServerObject::SafeFree(child);
  }
}

// Shuts every child of a list down, oldest first; a failing child does not
// stop the others.
template <class T, class Next>
void ShutdownAll(TqrAbstractServerObject* owner, TqrPadlock* padlock, T* first, Next next) {
  PadlockGuard g(padlock);
  for (T* child = first; child; child = child->*next) {
    try {
      child->Shutdown();
    } catch (...) {
      (void)owner->HandleCurrentException();  // no caller to answer; tear-down goes on
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// TqrAbstractSession

TqrAbstractSession::TqrAbstractSession(TqrBaseServerEngine* engine, uint32_t timeout, std::string userName,
                                       std::string password, std::string connectedFrom)
    : TqrAbstractTimeoutObject(nullptr, timeout),
      engine_(engine),
      databasePadlock_(create<TqrPadlock>()),
      transContextPadlock_(create<TqrPadlock>()),
      taskPadlock_(create<TqrPadlock>()),
      connectedSince_(contract_detail::NowDateTime()),
      userName_(std::move(userName)),
      password_(std::move(password)),
      connectedFrom_(std::move(connectedFrom)),
      lock_(create<TqrSimpleLock>([this](TqrSimpleLock*) { CleanupAfterFailure(); })) {
  SetSessionLock(lock_);
}

TqrAbstractSession::~TqrAbstractSession() {
  contract_detail::FreeQuietly(taskPadlock_);
  contract_detail::FreeQuietly(transContextPadlock_);
  contract_detail::FreeQuietly(databasePadlock_);
  contract_detail::FreeQuietly(lock_);
}

void TqrAbstractSession::DoAfterConstruction() {
  if (engine_) {
    engine_->LinkSession(this);
    linked_ = true;
  }
  TqrAbstractTimeoutObject::DoAfterConstruction();
  if (engine_) {
    engine_->IncObjectCount(skSessions);
    counted_ = true;
  }
}

void TqrAbstractSession::BeginDestroy() {
  if (counted_) {
    counted_ = false;
    engine_->DecObjectCount(skSessions);
  }
  TqrAbstractTimeoutObject::BeginDestroy();
  // The clean-up wait may have run out while a thread is still inside the
  // lock: the session's objects are still in use then, and the clean-up and
  // the release both belong to that thread's last leave.
  // The engine waits for such sessions before it goes away.
  deferredRelease_ = true;
  if (engine_) engine_->deferredSessions_.fetch_add(1, std::memory_order_acq_rel);
  if (lock_->DeferUntilLastLeave([this] {
        try {
          qr::free(this);
        } catch (...) {
        }
      }))
    throw EqrDeferredRelease("Session released by the thread inside its lock");
  deferredRelease_ = false;
  if (engine_) engine_->deferredSessions_.fetch_sub(1, std::memory_order_acq_rel);
}

void TqrAbstractSession::DoDestroy() {
  // Whatever a clean-up left behind (it stops at nothing, but a child may
  // have been added since) goes now: children never outlive their session.
  if (firstTask_ || firstDatabase_ || firstTransContext_) CleanupAfterFailure();
  if (linked_) {
    linked_ = false;
    engine_->UnlinkSession(this);
  }
  TqrAbstractTimeoutObject::DoDestroy();
  // Last use of the engine by a session whose release was deferred.
  if (deferredRelease_ && engine_) engine_->deferredSessions_.fetch_sub(1, std::memory_order_acq_rel);
}

void TqrAbstractSession::Shutdown() {
  Failed(true, true);
  TqrAbstractTimeoutObject::Shutdown();
}

void TqrAbstractSession::UnlinkFromEngine() {
  if (linked_) {
    linked_ = false;
    engine_->UnlinkSession(this);
  }
}

void TqrAbstractSession::Failed(bool withCleanup, bool wait) { lock_->SetFailed(withCleanup, wait); }

void TqrAbstractSession::CleanupAfterFailure() {
  ShutdownAll(this, taskPadlock_, firstTask_, &TqrAbstractTaskInfo::next_);
  ShutdownAll(this, databasePadlock_, firstDatabase_, &TqrAbstractDatabase::nextDatabase_);
  ShutdownAll(this, transContextPadlock_, firstTransContext_, &TqrAbstractTransContext::nextContext_);
  FreeAll(taskPadlock_, lastTask_, &TqrAbstractTaskInfo::prev_);
  FreeAll(databasePadlock_, lastDatabase_, &TqrAbstractDatabase::prevDatabase_);
  FreeAll(transContextPadlock_, lastTransContext_, &TqrAbstractTransContext::prevContext_);
  failureCleanedUp_ = true;
  lock_->SignalCleanupDone();
}

int32_t TqrAbstractSession::SessionFromHandle(uint32_t handle, TqrAbstractSession*& session) noexcept {
  return ObjectFromHandle<TqrAbstractSession>(nullptr, handle, session);
}

void TqrAbstractSession::GetInfo(TqrStrings& list) {
  std::string since = DateTimeToStr(connectedSince_);
  list.push_back(qrErrorDetail("Session.ID", std::to_string(GetHandle())) + "Connected since: " + since +
                 qrErrorDetail("Session.ConnectedSince", since));
  if (!userName_.empty()) {
    list.push_back("Username: " + userName_ + " [" + (authenticated_ ? "authenticated" : "not authenticated") +
                   "]" + qrErrorDetail("Session.UserName", userName_) +
                   qrErrorDetail("Session.Authenticated", authenticated_ ? "1" : "0"));
  } else {
    list.push_back("anonymous User" + qrErrorDetail("Session.UserName", ""));
  }
  if (!connectedFrom_.empty()) list.push_back("Connected from: " + connectedFrom_);
}

void qrMarkSessionFailed(TqrAbstractSession* session, bool withCleanup) {
  if (session && !session->GetDestroying()) session->Failed(withCleanup, false);
}

// ---------------------------------------------------------------------------
// TqrAbstractTransContext

TqrAbstractTransContext::TqrAbstractTransContext(TqrAbstractSession* session, uint32_t timeout)
    : TqrBaseTransContext(session, timeout), session_(session), databasePadlock_(create<TqrPadlock>()) {
  SetSessionLock(session->GetLock());
}

TqrAbstractTransContext::~TqrAbstractTransContext() { contract_detail::FreeQuietly(databasePadlock_); }

void TqrAbstractTransContext::DoAfterConstruction() {
  {
    PadlockGuard g(session_->transContextPadlock_);
    LinkLast(this, session_->firstTransContext_, session_->lastTransContext_, &TqrAbstractTransContext::prevContext_,
             &TqrAbstractTransContext::nextContext_);
    linked_ = true;
  }
  TqrBaseTransContext::DoAfterConstruction();
  if (TqrBaseServerEngine* engine = GetServerEngine()) {
    engine->IncObjectCount(skTransContexts);
    counted_ = true;
  }
}

void TqrAbstractTransContext::BeginDestroy() {
  if (counted_) {
    counted_ = false;
    GetServerEngine()->DecObjectCount(skTransContexts);
  }
  TqrBaseTransContext::BeginDestroy();
}

void TqrAbstractTransContext::DoDestroy() {
  try {
    EndTransactions();
  } catch (...) {
    (void)HandleCurrentException();  // no caller to answer; tear-down goes on
  }
  if (linked_) {
    PadlockGuard g(session_->transContextPadlock_);
    Unlink(this, session_->firstTransContext_, session_->lastTransContext_, &TqrAbstractTransContext::prevContext_,
           &TqrAbstractTransContext::nextContext_);
    linked_ = false;
  }
  // Every database still using this context gets one of its own.
  for (;;) {
    TqrAbstractDatabase* db;
    {
      PadlockGuard g(databasePadlock_);
      db = firstDatabase_;
      if (db) db->UnlinkFromContext();
    }
    if (!db) break;
    try {
      db->TakeOwnTransContext();
    } catch (...) {
      (void)HandleCurrentException();  // no caller to answer; tear-down goes on
    }
  }
  TqrBaseTransContext::DoDestroy();
}

void TqrAbstractTransContext::Shutdown() {
  TqrBaseTransContext::Shutdown();
  Close();
}

void TqrAbstractTransContext::Close() {
  closed_ = true;
  EndTransactions();
}

// ---------------------------------------------------------------------------
// TqrAbstractDatabase

TqrAbstractDatabase::TqrAbstractDatabase(TqrAbstractSession* session, TqrAbstractTransContext* transContext,
                                         uint32_t timeout)
    : TqrBaseTransContext(session, timeout),
      session_(session),
      transContext_(transContext),
      cursorPadlock_(create<TqrPadlock>()),
      statementPadlock_(create<TqrPadlock>()) {
  SetSessionLock(session->GetLock());
}

TqrAbstractDatabase::~TqrAbstractDatabase() {
  contract_detail::FreeQuietly(statementPadlock_);
  contract_detail::FreeQuietly(cursorPadlock_);
}

TqrExtendableServerObject* TqrAbstractDatabase::GetParent() {
  if (transContext_) return transContext_;
  return TqrBaseTransContext::GetParent();
}

void TqrAbstractDatabase::DoAfterConstruction() {
  {
    PadlockGuard g(session_->databasePadlock_);
    LinkLast(this, session_->firstDatabase_, session_->lastDatabase_, &TqrAbstractDatabase::prevDatabase_,
             &TqrAbstractDatabase::nextDatabase_);
    linked_ = true;
  }
  if (transContext_) {
    TqrAbstractTransContext* given = transContext_;
    transContext_ = nullptr;
    LinkIntoContext(given);
  } else {
    TakeOwnTransContext();
  }
  TqrBaseTransContext::DoAfterConstruction();
  if (TqrBaseServerEngine* engine = GetServerEngine()) {
    engine->IncObjectCount(skDatabases);
    counted_ = true;
  }
}

void TqrAbstractDatabase::TakeOwnTransContext() {
  TqrAbstractTransContext* context = nullptr;
  int32_t r = session_->TransContextCreate(context, GetTimeout());
  if (r != 0) RaiseEngineError(this, r);
  if (!context) RaiseEngineError(this, qrErrInvalidHandle);
  ownTransContext_ = context;
  LinkIntoContext(context);
}

void TqrAbstractDatabase::LinkIntoContext(TqrAbstractTransContext* context) {
  PadlockGuard g(context->databasePadlock_);
  LinkLast(this, context->firstDatabase_, context->lastDatabase_, &TqrAbstractDatabase::prevInContext_,
           &TqrAbstractDatabase::nextInContext_);
  transContext_ = context;
}

void TqrAbstractDatabase::UnlinkFromContext() {
  TqrAbstractTransContext* context = transContext_;
  if (!context) return;
  PadlockGuard g(context->databasePadlock_);
  Unlink(this, context->firstDatabase_, context->lastDatabase_, &TqrAbstractDatabase::prevInContext_,
         &TqrAbstractDatabase::nextInContext_);
  transContext_ = nullptr;
}

void TqrAbstractDatabase::BeginDestroy() {
  if (counted_) {
    counted_ = false;
    GetServerEngine()->DecObjectCount(skDatabases);
  }
  TqrBaseTransContext::BeginDestroy();
}

void TqrAbstractDatabase::Shutdown() {
  TqrBaseTransContext::Shutdown();
  if (ownTransContext_) {
    try {
      ownTransContext_->Shutdown();
    } catch (...) {
      (void)HandleCurrentException();  // no caller to answer; tear-down goes on
    }
  }
  ShutdownAll(this, cursorPadlock_, firstCursor_, &TqrAbstractCursor::next_);
  ShutdownAll(this, statementPadlock_, firstStatement_, &TqrAbstractStatement::next_);
}

void TqrAbstractDatabase::DoDestroy() {
  UnlinkFromContext();
  if (linked_) {
    PadlockGuard g(session_->databasePadlock_);
    Unlink(this, session_->firstDatabase_, session_->lastDatabase_, &TqrAbstractDatabase::prevDatabase_,
           &TqrAbstractDatabase::nextDatabase_);
    linked_ = false;
  }
  FreeAll(statementPadlock_, lastStatement_, &TqrAbstractStatement::prev_);
  FreeAll(cursorPadlock_, lastCursor_, &TqrAbstractCursor::prev_);
  TqrAbstractTransContext* own = ownTransContext_;
  ownTransContext_ = nullptr;
  SafeFree(own);
  TqrBaseTransContext::DoDestroy();
}

void TqrAbstractDatabase::SetTimeout(uint32_t ms) {
  TqrBaseTransContext::SetTimeout(ms);
  if (ownTransContext_) ownTransContext_->SetTimeout(ms);
}

int32_t TqrAbstractDatabase::TransactionStart(bool failSafe, bool snapshot) {
  return transContext_ ? transContext_->TransactionStart(failSafe, snapshot) : qrErrInvalidHandle;
}

int32_t TqrAbstractDatabase::TransactionStartWith(bool failSafe, bool snapshot,
                                                  std::span<TqrAbstractCursor* const> cursors) {
  return transContext_ ? transContext_->TransactionStartWith(failSafe, snapshot, cursors) : qrErrInvalidHandle;
}

int32_t TqrAbstractDatabase::TransactionCommit() {
  return transContext_ ? transContext_->TransactionCommit() : qrErrInvalidHandle;
}

int32_t TqrAbstractDatabase::TransactionRollback() {
  return transContext_ ? transContext_->TransactionRollback() : qrErrInvalidHandle;
}

int32_t TqrAbstractDatabase::TransactionCorrupted() {
  return transContext_ ? transContext_->TransactionCorrupted() : qrErrInvalidHandle;
}

int32_t TqrAbstractDatabase::TransactionGetLevel(int32_t& level) {
  level = 0;
  return transContext_ ? transContext_->TransactionGetLevel(level) : qrErrInvalidHandle;
}

// ---------------------------------------------------------------------------
// TqrAbstractStatement

TqrAbstractStatement::TqrAbstractStatement(TqrAbstractDatabase* database, uint32_t timeout)
    : TqrAbstractTimeoutObject(database, timeout), database_(database) {
  SetSessionLock(database->GetSessionLock());
}

TqrAbstractStatement::~TqrAbstractStatement() = default;

void TqrAbstractStatement::DoAfterConstruction() {
  {
    PadlockGuard g(database_->statementPadlock_);
    LinkLast(this, database_->firstStatement_, database_->lastStatement_, &TqrAbstractStatement::prev_,
             &TqrAbstractStatement::next_);
    linked_ = true;
  }
  TqrAbstractTimeoutObject::DoAfterConstruction();
  if (TqrBaseServerEngine* engine = GetServerEngine()) {
    engine->IncObjectCount(skStatements);
    counted_ = true;
  }
}

void TqrAbstractStatement::BeginDestroy() {
  if (counted_) {
    counted_ = false;
    GetServerEngine()->DecObjectCount(skStatements);
  }
  TqrAbstractTimeoutObject::BeginDestroy();
}

void TqrAbstractStatement::DoDestroy() {
  if (linked_) {
    PadlockGuard g(database_->statementPadlock_);
    Unlink(this, database_->firstStatement_, database_->lastStatement_, &TqrAbstractStatement::prev_,
           &TqrAbstractStatement::next_);
    linked_ = false;
  }
  TqrAbstractTimeoutObject::DoDestroy();
}

// ---------------------------------------------------------------------------
// TqrAbstractTaskInfo

TqrAbstractTaskInfo::TqrAbstractTaskInfo(TqrAbstractSession* session)
    : TqrExtendableServerObject(session), session_(session) {}

TqrAbstractTaskInfo::~TqrAbstractTaskInfo() = default;

void TqrAbstractTaskInfo::DoAfterConstruction() {
  {
    PadlockGuard g(session_->taskPadlock_);
    LinkLast(this, session_->firstTask_, session_->lastTask_, &TqrAbstractTaskInfo::prev_,
             &TqrAbstractTaskInfo::next_);
    linked_ = true;
  }
  TqrExtendableServerObject::DoAfterConstruction();
}

void TqrAbstractTaskInfo::DoDestroy() {
  if (linked_) {
    PadlockGuard g(session_->taskPadlock_);
    Unlink(this, session_->firstTask_, session_->lastTask_, &TqrAbstractTaskInfo::prev_, &TqrAbstractTaskInfo::next_);
    linked_ = false;
  }
  TqrExtendableServerObject::DoDestroy();
}

void TqrAbstractTaskInfo::Shutdown() {
  (void)Cancel();  // best effort: the task goes away whatever Cancel answers
  TqrExtendableServerObject::Shutdown();
}

}  // namespace qr
