/*
 * Carries the life cycle shared by sessions, transaction contexts, databases, statements and
 * tasks. An object links itself into its parent's list, shares the session's lock where it needs
 * one, and unlinks itself when it is destroyed. Tear-down runs in two passes: Shutdown stops the
 * work while the objects still exist, then destruction unlinks and frees them. A failed session
 * goes through the same two passes by way of its lock, which calls CleanupAfterFailure. A database
 * does no transaction work itself but forwards it to the context it is linked into, so much of the
 * code keeps that link valid while either side goes away.
 */
#include "server_contract.h"

#include "base_server_engine.h"
#include "contract_internal.h"
#include "cursor_contract.h"
#include "foundation/datetime.h"
#include "simple_lock.h"

namespace qr {


namespace {

// Raises through the engine's own exception class when the object can reach an engine. The plain
// throw covers an object without one, and keeps the noreturn promise should Raise come back.
[[noreturn]] void RaiseEngineError(TqrAbstractServerObject* object, int32_t code) {
  if (TqrBaseServerEngine* engine = object->GetServerEngine()) engine->GetExceptionClass().Raise(code);
  throw EqrBaseException(code);
}

}  // namespace

// ---------------------------------------------------------------------------
// TqrAbstractSession

TqrAbstractSession::TqrAbstractSession(TqrBaseServerEngine* engine, uint32_t timeout, std::string userName,
                                       std::string password, std::string connectedFrom)
    : TqrAbstractTimeoutObject(nullptr, timeout),
      engine_(engine),
      connectedSince_(contract_detail::NowDateTime()),
      userName_(std::move(userName)),
      password_(std::move(password)),
      connectedFrom_(std::move(connectedFrom)),
      lock_(create<TqrSimpleLock>([this](TqrSimpleLock*) { CleanupAfterFailure(); })) {
  SetSessionLock(lock_);
  CountAs(skSessions);
}

// The lock holds a callback bound to this session and its pointer is shared with the children, so
// it is freed only here, after DoDestroy has cleared the child lists.
TqrAbstractSession::~TqrAbstractSession() { contract_detail::FreeQuietly(lock_); }

void TqrAbstractSession::LinkToParent() {
  if (engine_) engine_->Sessions().Link(this);
}

void TqrAbstractSession::BeginDestroy() {
  TqrAbstractTimeoutObject::BeginDestroy();
  // The clean-up wait may have run out while a thread is still inside the
  // lock: the session's objects are still in use then, and the clean-up and
  // the release both belong to that thread's last leave.
  // The engine waits for such sessions before it goes away.
  deferredRelease_ = true;
  // The flag and the count are set before the lock is asked, because once the callback is accepted
  // another thread may run the release at once. If the lock declines, both are taken back below
  // and destruction goes on in this thread.
  if (engine_) engine_->CountDeferredSession(1);
  if (lock_->DeferUntilLastLeave([this] {
        try {
          qr::free(this);
        } catch (...) {
        }
      }))
    throw EqrDeferredRelease("Session released by the thread inside its lock");
  deferredRelease_ = false;
  if (engine_) engine_->CountDeferredSession(-1);
}

// The deferred count drops only after the base class has finished, since the engine waits on that
// count and must still exist until then.
void TqrAbstractSession::DoDestroy() {
  // Whatever a clean-up left behind (it stops at nothing, but a child may
  // have been added since) goes now: children never outlive their session.
  if (!tasks_.Empty() || !databases_.Empty() || !transContexts_.Empty()) CleanupAfterFailure();
  TqrAbstractTimeoutObject::DoDestroy();
  // Last use of the engine by a session whose release was deferred.
  if (deferredRelease_ && engine_) engine_->CountDeferredSession(-1);
}

void TqrAbstractSession::Shutdown() {
  Failed(true, true);
  TqrAbstractTimeoutObject::Shutdown();
}

void TqrAbstractSession::UnlinkFromEngine() {
  if (engine_) engine_->Sessions().Unlink(this);
}

void TqrAbstractSession::Failed(bool withCleanup, bool wait) { lock_->SetFailed(withCleanup, wait); }

// All three lists are shut down before anything is freed, so no object is still working when its
// neighbours disappear. Databases are freed before transaction contexts: a context destroyed first
// would make a new context for each database still linked to it. DoDestroy may call this a second
// time, which is harmless on empty lists. The signal comes last because a caller waiting in Failed
// may go on to destroy the session.
void TqrAbstractSession::CleanupAfterFailure() {
  tasks_.ShutdownAll(this);
  databases_.ShutdownAll(this);
  transContexts_.ShutdownAll(this);
  tasks_.FreeAll();
  databases_.FreeAll();
  transContexts_.FreeAll();
  failureCleanedUp_ = true;
  lock_->SignalCleanupDone();
}

TqrAbstractDatabase* TqrAbstractSession::GetFirstDatabase() const { return databases_.First(); }
TqrAbstractTransContext* TqrAbstractSession::GetFirstTransContext() const { return transContexts_.First(); }
TqrAbstractTaskInfo* TqrAbstractSession::GetFirstTask() const { return tasks_.First(); }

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
    : TqrBaseTransContext(session, timeout), session_(session) {
  SetSessionLock(session->GetLock());
  CountAs(skTransContexts);
}

TqrAbstractTransContext::~TqrAbstractTransContext() = default;

TqrAbstractDatabase* TqrAbstractTransContext::GetFirstDatabase() const { return databases_.First(); }

void TqrAbstractTransContext::LinkToParent() { session_->TransContexts().Link(this); }
void TqrAbstractTransContext::UnlinkFromParent() { session_->TransContexts().Unlink(this); }

// Transactions end first, while the databases are still linked, and an exception there does not
// stop the rest. EndTransactions may already have run through Close, so an implementation must
// accept a call with nothing open.
void TqrAbstractTransContext::DoDestroy() {
  try {
    EndTransactions();
  } catch (...) {
    (void)HandleCurrentException();  // no caller to answer; tear-down goes on
  }
  UnlinkFromParent();
  // Every database still using this context gets one of its own.
  for (;;) {
    TqrAbstractDatabase* db;
    {
      // Reading the first database and unlinking it happen under one padlock, so the database
      // cannot leave in between. Each pass removes one entry, so the loop ends. The replacement
      // context is made after the padlock is released, because that calls into the session.
      PadlockGuard g(databases_.Padlock());
      db = databases_.First();
      if (db) db->UnlinkFromContext();
    }
    if (!db) break;
    try {
      // If this fails, the database stays without a context and its transaction calls answer
      // qrErrInvalidHandle.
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
      transContext_(transContext) {
  SetSessionLock(session->GetLock());
  CountAs(skDatabases);
}

TqrAbstractDatabase::~TqrAbstractDatabase() = default;

TqrAbstractCursor* TqrAbstractDatabase::GetFirstCursor() const { return cursors_.First(); }
TqrAbstractStatement* TqrAbstractDatabase::GetFirstStatement() const { return statements_.First(); }

TqrExtendableServerObject* TqrAbstractDatabase::GetParent() {
  if (transContext_) return transContext_;
  return TqrBaseTransContext::GetParent();
}

void TqrAbstractDatabase::LinkToParent() {
  session_->Databases().Link(this);
  if (transContext_) {
    // The constructor only stored the pointer. It is cleared until the link is made, so that a
    // non-null transContext_ means the database is in that context's list and UnlinkFromContext
    // can rely on it.
    TqrAbstractTransContext* given = transContext_;
    transContext_ = nullptr;
    LinkIntoContext(given);
  } else {
    TakeOwnTransContext();
  }
}

void TqrAbstractDatabase::UnlinkFromParent() {
  UnlinkFromContext();
  session_->Databases().Unlink(this);
}

void TqrAbstractDatabase::TakeOwnTransContext() {
  TqrAbstractTransContext* context = nullptr;
  int32_t r = session_->TransContextCreate(context, GetTimeout());
  if (r != 0) RaiseEngineError(this, r);
  if (!context) RaiseEngineError(this, qrErrInvalidHandle);
  // Ownership is recorded before linking, so DoDestroy still frees the context if the link fails.
  ownTransContext_ = context;
  LinkIntoContext(context);
}

void TqrAbstractDatabase::LinkIntoContext(TqrAbstractTransContext* context) {
  PadlockGuard g(context->Databases().Padlock());
  context->Databases().Link(this);
  transContext_ = context;
}

// Does nothing without a context, so it may run once from the context's tear-down and again from
// UnlinkFromParent.
void TqrAbstractDatabase::UnlinkFromContext() {
  TqrAbstractTransContext* context = transContext_;
  if (!context) return;
  PadlockGuard g(context->Databases().Padlock());
  context->Databases().Unlink(this);
  transContext_ = nullptr;
}

void TqrAbstractDatabase::Shutdown() {
  TqrBaseTransContext::Shutdown();
  // Only an own context is shut down; one passed in by the caller may serve other databases.
  if (ownTransContext_) {
    try {
      ownTransContext_->Shutdown();
    } catch (...) {
      (void)HandleCurrentException();  // no caller to answer; tear-down goes on
    }
  }
  cursors_.ShutdownAll(this);
  statements_.ShutdownAll(this);
}

// The database must leave its context before freeing its own one; otherwise that context's
// DoDestroy would find it still linked and have it create another.
void TqrAbstractDatabase::DoDestroy() {
  UnlinkFromParent();
  statements_.FreeAll();
  cursors_.FreeAll();
  TqrAbstractTransContext* own = ownTransContext_;
  ownTransContext_ = nullptr;
  SafeFree(own);
  TqrBaseTransContext::DoDestroy();
}

void TqrAbstractDatabase::SetTimeout(uint32_t ms) {
  TqrBaseTransContext::SetTimeout(ms);
  if (ownTransContext_) ownTransContext_->SetTimeout(ms);
}

// Here and in the calls below, the context is null only when the database has left one and has not
// obtained another.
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
  CountAs(skStatements);
}

TqrAbstractStatement::~TqrAbstractStatement() = default;

void TqrAbstractStatement::LinkToParent() { database_->Statements().Link(this); }
void TqrAbstractStatement::UnlinkFromParent() { database_->Statements().Unlink(this); }

// ---------------------------------------------------------------------------
// TqrAbstractTaskInfo

TqrAbstractTaskInfo::TqrAbstractTaskInfo(TqrAbstractSession* session)
    : TqrExtendableServerObject(session), session_(session) {}

TqrAbstractTaskInfo::~TqrAbstractTaskInfo() = default;

// Membership in this list is how the session's clean-up reaches a running task and cancels it
// through Shutdown.
void TqrAbstractTaskInfo::LinkToParent() { session_->Tasks().Link(this); }
void TqrAbstractTaskInfo::UnlinkFromParent() { session_->Tasks().Unlink(this); }

void TqrAbstractTaskInfo::Shutdown() {
  (void)Cancel();  // best effort: the task goes away whatever Cancel answers
  TqrExtendableServerObject::Shutdown();
}

}  // namespace qr
