// The client session component.
#include "client/client_session.h"
#include "client/client_database.h"
#include "dictionary/table_names.h"
#include "foundation/class_info.h"
#include "foundation/consistency_check.h"
#include "foundation/locale_table.h"
#include "foundation/qrllErrors.h"
#include <algorithm>
#include <memory>
#include <string>
#include <utility>

namespace qr {

namespace {

// The thread's default session.  A session remembers the slot it was
// registered in; when the thread ends, the slot tells its session, so that
// no session keeps the address of a slot that is gone.
struct DefaultSessionSlot {
  TqrBaseSession* session = nullptr;
  ~DefaultSessionSlot() {
    // The address handed over is the one SetDefault stores in defaultSlot_, so the session can
    // recognise its own slot.
    if (session) session->DefaultSlotEnded(&session);
  }
};
thread_local DefaultSessionSlot tDefaultSlot;

std::function<void()>& BeepSink() {
  // Starts as an empty function, which is why qrSystemBeep tests it before the call.
  static std::function<void()> sink;
  return sink;
}

template <class T>
void EraseItem(std::vector<T*>& list, T* item) {
  // Takes out every occurrence and leaves the list as it is when the item is absent. The object
  // itself is not deleted.
  list.erase(std::remove(list.begin(), list.end(), item), list.end());
}

}  // namespace

void qrSetSystemBeepSink(std::function<void()> sink) { BeepSink() = std::move(sink); }

void qrSystemBeep() {
  if (BeepSink()) BeepSink()();
}

TqrBaseSession* qrGetDefaultSession() { return tDefaultSlot.session; }

TqrBaseSession::TqrBaseSession(TComponent* owner) : TqrDataAccessStateComponent(owner) {}

TqrBaseSession::~TqrBaseSession() { delete notifications_.load(); }

IqrSessionNotifications& TqrBaseSession::SessionNotifications() {
  TqrSessionNotifications* current = notifications_.load(std::memory_order_acquire);
  if (current == nullptr) {
    auto made = std::make_unique<TqrSessionNotifications>();
    // Creation without a lock: only the thread that swaps null for its object publishes it. For a
    // loser the failed exchange loads the winner's pointer into current, and made deletes the
    // spare object on leaving the block.
    if (notifications_.compare_exchange_strong(current, made.get(), std::memory_order_acq_rel)) {
      current = made.release();
      // Must follow the publication, because RegisterWithEngineSession returns at once while
      // notifications_ is null.
      RegisterWithEngineSession();
    }
    // Else another thread published its object first: ours goes.
  }
  return *current;
}

void TqrBaseSession::RegisterWithEngineSession() {
  // Called both when the notifications object is made and when the session starts. Whichever
  // happens first finds the other half missing and returns; the later call does the registration.
  if (notifications_.load() == nullptr || engineSession_ == nullptr) return;
  auto* engineNotifications = dynamic_cast<IqrSessionNotifications*>(engineSession_);
  if (engineNotifications == nullptr) return;
  std::lock_guard<std::mutex> l(engineNotifierLock_);
  // One registration at a time: a second would overwrite the cookie that DoStop needs to withdraw
  // the first.
  if (engineNotifications_ != nullptr) return;
  // The registration does not own the session: DoStop withdraws it before the
  // engine session goes.
  engineNotifierCookie_ =
      engineNotifications->RegisterNotifier(std::shared_ptr<IqrSessionNotifier>(std::shared_ptr<void>(), this));
  engineNotifications_ = engineNotifications;
}

void TqrBaseSession::SessionClosing() {
  // Clears an existing object but does not create one just to empty it.
  if (TqrSessionNotifications* n = notifications_.load()) n->Clear();
}

IqrSessionRequests* TqrBaseSession::EngineRequests() const {
  // The cast gives null both without an engine session and for one that lacks the interface, so
  // callers treat the two cases alike.
  return dynamic_cast<IqrSessionRequests*>(engineSession_);
}

uint32_t TqrBaseSession::RequestTimeout(uint32_t timeout) const {
  // Zero means the session's own time-out: with an effective 10000, 0 passes 10000 while 250 stays
  // 250.
  return timeout == 0 ? static_cast<uint32_t>(GetEffectiveTimeout()) : timeout;
}

int32_t TqrBaseSession::Request(void* requester, int32_t priority, uint32_t msgId, const void* data, uint32_t length,
                                std::vector<uint8_t>& reply, uint32_t timeout) {
  IqrSessionRequests* requests = EngineRequests();
  if (requests == nullptr) return qrErrCannotConnect;
  return requests->Request(requester, priority, msgId, data, length, reply, RequestTimeout(timeout));
}

int32_t TqrBaseSession::RequestToStream(void* requester, int32_t priority, uint32_t msgId, const void* data,
                                        uint32_t length, TStream& reply, uint8_t mode, uint32_t timeout) {
  IqrSessionRequests* requests = EngineRequests();
  if (requests == nullptr) return qrErrCannotConnect;
  return requests->RequestToStream(requester, priority, msgId, data, length, reply, mode, RequestTimeout(timeout));
}

void TqrBaseSession::Post(void* requester, int32_t priority, uint32_t msgId, const void* data, uint32_t length,
                          uint32_t timeout) {
  // There is no result to report through, so without a request interface the message is dropped
  // silently, unlike Request, which returns qrErrCannotConnect.
  if (IqrSessionRequests* requests = EngineRequests())
    requests->Post(requester, priority, msgId, data, length, RequestTimeout(timeout));
}

void TqrBaseSession::BeforeDestruction() {
  // Stops the databases first (they depend on the session), then the
  // destruction is announced and the implicit databases go with their owner.
  TqrDataAccessStateComponent::BeforeDestruction();
  // The slot outlives the session, so it is emptied here; otherwise qrGetDefaultSession would go
  // on returning a destroyed object. The comparison spares a slot that holds another session.
  if (defaultSlot_ && *defaultSlot_ == this) *defaultSlot_ = nullptr;
  defaultSlot_ = nullptr;
}

void TqrBaseSession::SetUserName(std::string_view value) {
  // Assigning the current value is accepted even while active, as the comparison comes before
  // CheckInactive.
  if (value == userName_) return;
  CheckInactive();
  userName_ = value;
}

void TqrBaseSession::SetPassword(std::string_view value) {
  if (value == password_) return;
  CheckInactive();
  password_ = value;
}

void TqrBaseSession::SetClientLocaleAsDefault(bool value) {
  CheckInactive();
  clientLocaleAsDefault_ = value;
}

void TqrBaseSession::SetTimeout(int32_t value) {
  if (value == timeout_) return;
  timeout_ = value;
  // Allowed while active: the new value is pushed to the open engine session and to the linked
  // components.
  TimeoutChanged();
}

bool TqrBaseSession::GetDefault() const {
  TqrBaseSession*& tDefaultSession = tDefaultSlot.session;
  // Three outcomes: false if the session is default nowhere, true if this thread's slot and
  // defaultSlot_ agree, and an error otherwise. A session made default in thread A and asked in
  // thread B has a defaultSlot_ that is not B's, so it raises.
  if (tDefaultSession != this && !defaultSlot_) return false;
  if (tDefaultSession == this && defaultSlot_ == &tDefaultSession) return true;
  const_cast<TqrBaseSession*>(this)->RaiseErrorCodeMsg(qrErrIllegalReentry,
                                                        "Default session has been used in another thread");
}

void TqrBaseSession::SetDefault(bool value) {
  TqrBaseSession*& tDefaultSession = tDefaultSlot.session;
  if (value) {
    if (tDefaultSession == this && defaultSlot_ == &tDefaultSession) return;
    // The previous default has to forget this slot too, or two sessions would both point to it.
    if (tDefaultSession && tDefaultSession != this) tDefaultSession->SetDefault(false);
    // A session is default in one thread at most: if it was registered elsewhere, that slot is
    // emptied before this one is taken.
    if (defaultSlot_ && *defaultSlot_ == this) *defaultSlot_ = nullptr;
    tDefaultSession = this;
    defaultSlot_ = &tDefaultSession;
  } else {
    // Only the slot that holds this session is cleared: another session
    // registered in the calling thread stays its default.
    if (defaultSlot_ && *defaultSlot_ == this) *defaultSlot_ = nullptr;
    defaultSlot_ = nullptr;
  }
}

TqrBaseServerEngine* TqrBaseSession::ServerEngineOrRaise() {
  TqrBaseServerEngine* engine = GetServerEngine();
  if (!engine) RaiseError(qrErrNotConnected);
  return engine;
}

void TqrBaseSession::TimeoutChanged() {
  // Before the start there is no engine session to tell; DoStart passes the effective time-out to
  // SessionOpen instead.
  if (engineSession_) engineSession_->SetTimeout(static_cast<uint32_t>(GetEffectiveTimeout()));
  for (TqrDatabase* d : databases_) d->TimeoutChanged();
  for (TqrTransContext* t : transContexts_) t->TimeoutChanged();
}

void TqrBaseSession::CheckAliasName(std::string_view aliasName) {
  CheckErrorCode(qrValidateAliasName(aliasName, true));
}

TqrDatabase* TqrBaseSession::FindDatabase(std::string_view aliasName) {
  CheckAliasName(aliasName);
  // Only implicit databases are searched; one that a program linked itself is not found by its
  // alias. An invalid alias raises instead of giving null.
  for (auto& [name, database] : implicit_)
    if (qrSameText(name, aliasName)) return database;
  return nullptr;
}

TqrDatabase* TqrBaseSession::OpenDatabase(std::string_view aliasName) {
  // A repeated call gives back the same object, activated again if CloseInactiveFolders had
  // deactivated it. The lookup also validates the alias before anything is created.
  if (TqrDatabase* found = FindDatabase(aliasName)) {
    found->Activate();
    return found;
  }
  // Owned by the session: it goes when the session goes.
  auto* database = create<TqrDatabase>(this);
  implicit_.emplace_back(std::string(aliasName), database);
  database->SetSession(this);
  database->SetAliasName(aliasName);
  // Marked only after session and alias are set, because an implicit database keeps both from then
  // on.
  database->MarkImplicit();
  database->Activate();
  return database;
}

int32_t TqrBaseSession::GetAliasPathResult(std::string_view aliasName, std::string& path) {
  path.clear();
  // An invalid alias is answered with a code even when the session is stopped; a valid one then
  // raises from CheckStarted, so this method can still throw. The path is empty on either way out.
  if (int32_t code = qrValidateAliasName(aliasName, true)) return code;
  CheckStarted();
  return engineSession_->AliasGetPath(aliasName, path);
}

std::string TqrBaseSession::GetAliasPath(std::string_view aliasName) {
  std::string path;
  CheckErrorCode(GetAliasPathResult(aliasName, path));
  return path;
}

bool TqrBaseSession::IsAlias(std::string_view aliasName) {
  std::string path;
  // Any error code from the engine counts as "no alias" here, and so does an empty path.
  return GetAliasPathResult(aliasName, path) == 0 && !path.empty();
}

void TqrBaseSession::CloseInactiveFolders() {
  // Deactivated databases stay in implicit_, so OpenDatabase can revive them later. Databases that
  // are not implicit are left alone.
  CheckStarted();
  // No dataset of this layer keeps a cursor open yet, so every active
  // implicit database is idle.
  for (auto it = implicit_.rbegin(); it != implicit_.rend(); ++it)
    if (it->second->GetActive()) it->second->Deactivate();
  CheckErrorCode(engineSession_->CloseInactiveFolders());
}

void TqrBaseSession::CloseInactiveTables() {
  CheckStarted();
  CheckErrorCode(engineSession_->CloseInactiveTables());
}

void TqrBaseSession::AddNotifyLink(TqrComponent* component) {
  TqrDataAccessStateComponent::AddNotifyLink(component);
  if (component->Is<TqrDatabase>()) {
    auto* d = static_cast<TqrDatabase*>(component);
    // Kept free of duplicates so that a component linked twice gets TimeoutChanged once.
    if (std::find(databases_.begin(), databases_.end(), d) == databases_.end()) databases_.push_back(d);
  } else if (component->Is<TqrTransContext>()) {
    auto* t = static_cast<TqrTransContext*>(component);
    if (std::find(transContexts_.begin(), transContexts_.end(), t) == transContexts_.end())
      transContexts_.push_back(t);
  }
}

void TqrBaseSession::RemoveNotifyLink(TqrComponent* component) {
  if (component->Is<TqrDatabase>()) {
    auto* d = static_cast<TqrDatabase*>(component);
    EraseItem(databases_, d);
    if (defaultDatabase_ == d) defaultDatabase_ = nullptr;
    // Matched by pointer, not by name, so that FindDatabase cannot return a database that has left
    // the session.
    implicit_.erase(std::remove_if(implicit_.begin(), implicit_.end(), [&](auto& e) { return e.second == d; }),
                    implicit_.end());
  } else if (component->Is<TqrTransContext>()) {
    auto* t = static_cast<TqrTransContext*>(component);
    EraseItem(transContexts_, t);
    if (defaultTransContext_ == t) defaultTransContext_ = nullptr;
  }
  TqrDataAccessStateComponent::RemoveNotifyLink(component);
}

void TqrBaseSession::DoActivate() {
  TqrDataAccessStateComponent::DoActivate();
  // Called for its check alone: activation fails early when there is no server engine.
  ServerEngineOrRaise();
}

void TqrBaseSession::DoStart() {
  TqrDataAccessStateComponent::DoStart();
  QR_CHECK(engineSession_ == nullptr, "client_session");
  // Working copies, since OnLogin may change them; the session's own UserName and Password stay as
  // set.
  std::string name = userName_, pass = password_;
  try {
    TqrBaseServerEngine* engine = ServerEngineOrRaise();
    auto timeout = static_cast<uint32_t>(GetEffectiveTimeout());
    int32_t result = engine->SessionOpen(engineSession_, name, pass, "direct", timeout);
    // PasswordRetries counts the attempts after the first: 3 allows up to four SessionOpen calls.
    // Only qrErrUnknownUser is retried. The flag again starts as false, so without an OnLogin
    // handler the loop ends in its first round.
    for (int32_t retry = 0; retry < PasswordRetries && result == qrErrUnknownUser; ++retry) {
      if (BeepOnLoginError) qrSystemBeep();
      bool again = false;
      if (OnLogin) OnLogin(this, name, pass, again);
      if (!again) break;
      result = engine->SessionOpen(engineSession_, name, pass, "direct", timeout);
    }
    CheckErrorCode(result);
  } catch (...) {
    // A failed start must leave engineSession_ null, or the check at the top of the next DoStart
    // would fail.
    if (engineSession_) TqrAbstractServerObject::SafeFree(engineSession_);
    engineSession_ = nullptr;
    throw;
  }
  // The result is dropped on purpose, so a refused option does not undo a start that has otherwise
  // succeeded.
  if (clientLocaleAsDefault_) (void)engineSession_->OptionSet(qrOptionSqlDefaultLocale, std::to_string(qrGetDefaultLCID()));
  RegisterWithEngineSession();
  // The name that was accepted, which may differ from UserName after a login retry.
  currentUserName_ = name;
}

void TqrBaseSession::DoStop() {
  SessionClosing();
  currentUserName_.clear();
  TqrDataAccessStateComponent::DoStop();
  {
    std::lock_guard<std::mutex> l(engineNotifierLock_);
    // Has to come before SafeFree: engineNotifications_ is another view of the engine session
    // object and dangles once that is freed. Resetting the pointer also lets the next start
    // register again.
    if (engineNotifications_ != nullptr) (void)engineNotifications_->UnregisterNotifier(engineNotifierCookie_);
    engineNotifications_ = nullptr;
    engineNotifierCookie_ = {};
  }
  if (engineSession_) TqrAbstractServerObject::SafeFree(engineSession_);
  engineSession_ = nullptr;
}

// --- TqrSession ---------------------------------------------------------------

void TqrSession::SetServerEngine(TqrBaseServerEngine* engine) {
  if (engine == serverEngine_) return;
  // Changing the engine needs an inactive session, since an open engine session came from the old
  // engine.
  CheckInactive();
  if (serverEngine_) UnlinkFrom(serverEngine_);
  serverEngine_ = engine;
  if (serverEngine_) LinkTo(serverEngine_);
}

void TqrSession::HandleNotification(TqrComponent* sender, uint8_t action, void* data) {
  if (action == qrnaDestroying && sender && sender == static_cast<TqrComponent*>(serverEngine_)) {
    // The session stops while serverEngine_ is still set, so its engine session is freed before
    // the engine goes; only then is the pointer dropped.
    Deactivate();
    serverEngine_ = nullptr;
  }
  TqrBaseSession::HandleNotification(sender, action, data);
}

}  // namespace qr
