#include "base_server_engine.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "contract_seams.h"
#include "foundation/format.h"
#include "simple_lock.h"

namespace qr {

using contract_detail::Padlock;
using contract_detail::PadlockScope;

TqrBaseServerEngine::TqrBaseServerEngine(TComponent* owner)
    : TqrStateComponent(owner), sessionPadlock_(new Padlock) {}

TqrBaseServerEngine::~TqrBaseServerEngine() { delete sessionPadlock_; }

void TqrBaseServerEngine::BeforeDestruction() {
  TqrStateComponent::BeforeDestruction();
  // Sessions whose release waits for a thread still inside their lock are
  // freed by that thread; they need the engine until then.
  for (;;) {
    TqrAbstractSession* s;
    {
      PadlockScope g(sessionPadlock_);
      s = firstSession_;
      for (TqrAbstractSession* p = s; p; p = p->nextSession_)
        QR_CHECK(p->GetLock()->GetOwnerThreadId() != qrCurrentThreadId(), "qrsdServerEngine");
    }
    if (!s && deferredSessions_.load(std::memory_order_acquire) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void TqrBaseServerEngine::AddNotifyLink(TqrComponent* component) {
  TqrStateComponent::AddNotifyLink(component);
  if (dynamic_cast<IqrServerEngineObserver*>(component)) {
    std::lock_guard<std::recursive_mutex> g(observerLock_);
    if (std::find(observers_.begin(), observers_.end(), component) == observers_.end())
      observers_.push_back(component);
  }
}

void TqrBaseServerEngine::RemoveNotifyLink(TqrComponent* component) {
  TqrStateComponent::RemoveNotifyLink(component);
  std::lock_guard<std::recursive_mutex> g(observerLock_);
  observers_.erase(std::remove(observers_.begin(), observers_.end(), component), observers_.end());
}

void TqrBaseServerEngine::GetStatisticsNames(TqrStrings& list) {
  TqrStateComponent::GetStatisticsNames(list);
  for (const char* n : {"Sessions", "Databases", "Transaction Contexts", "Cursors", "Statements"}) list.push_back(n);
}

void TqrBaseServerEngine::GetStatisticsValues(TqrStrings& list) {
  TqrStateComponent::GetStatisticsValues(list);
  for (const auto& c : counters_) list.push_back(qrFormatInt64(c.load(std::memory_order_relaxed)));
}

void TqrBaseServerEngine::DoStop() {
  TqrStateComponent::DoStop();
  PadlockScope g(sessionPadlock_);
  for (;;) {
    // Newest first; a session whose release was deferred stays linked,
    // marked destroying, until the thread inside its lock leaves.
    TqrAbstractSession* s = lastSession_;
    while (s && s->GetDestroying()) s = s->prevSession_;
    if (!s) break;
    TqrAbstractServerObject::SafeFree(s);
  }
}

int32_t TqrBaseServerEngine::ExceptionToResult(std::exception_ptr e, TqrAbstractServerObject*) noexcept {
  return qrConvertException(e, EventLog());
}

namespace {
// The observer behind a listed component when that component is started.
IqrServerEngineObserver* StartedObserver(TqrComponent* c) {
  auto* state = dynamic_cast<TqrStateComponent*>(c);
  if (!state || state->State() != qrcsStarted) return nullptr;
  return dynamic_cast<IqrServerEngineObserver*>(c);
}
}  // namespace

void TqrBaseServerEngine::ObjectCreated(TqrAbstractServerObject* object) {
  std::lock_guard<std::recursive_mutex> g(observerLock_);
  for (TqrComponent* c : observers_)
    if (IqrServerEngineObserver* o = StartedObserver(c)) o->ServerObjectCreated(object);
}

void TqrBaseServerEngine::ObjectDestroyed(TqrAbstractServerObject* object) {
  std::lock_guard<std::recursive_mutex> g(observerLock_);
  for (TqrComponent* c : observers_)
    if (IqrServerEngineObserver* o = StartedObserver(c)) o->ServerObjectDestroyed(object);
}

int32_t TqrBaseServerEngine::SessionOpen(TqrAbstractSession*& session, std::string_view userName,
                                         std::string_view password, std::string_view connectedFrom,
                                         uint32_t timeout) {
  return SessionOpenVersioned(session, userName, password, connectedFrom, timeout, qrServerEngineVersion);
}

void TqrBaseServerEngine::LinkSession(TqrAbstractSession* session) {
  PadlockScope g(sessionPadlock_);
  session->prevSession_ = lastSession_;
  session->nextSession_ = nullptr;
  if (lastSession_) lastSession_->nextSession_ = session;
  else firstSession_ = session;
  lastSession_ = session;
}

void TqrBaseServerEngine::UnlinkSession(TqrAbstractSession* session) {
  PadlockScope g(sessionPadlock_);
  if (session->prevSession_) session->prevSession_->nextSession_ = session->nextSession_;
  else firstSession_ = session->nextSession_;
  if (session->nextSession_) session->nextSession_->prevSession_ = session->prevSession_;
  else lastSession_ = session->prevSession_;
  session->prevSession_ = session->nextSession_ = nullptr;
}

}  // namespace qr
