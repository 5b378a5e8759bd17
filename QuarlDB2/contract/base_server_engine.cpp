#include "base_server_engine.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "contract_internal.h"
#include "foundation/format.h"
#include "foundation/qrllList.h"
#include "foundation/thread_id.h"
#include "simple_lock.h"

namespace qr {


TqrBaseServerEngine::TqrBaseServerEngine(TComponent* owner)
    : TqrStateComponent(owner),
      sessionPadlock_(create<TqrPadlock>()),
      observers_(create<TqrListPortal>(create<TqrSortedList>())) {}

TqrBaseServerEngine::~TqrBaseServerEngine() {
  contract_detail::FreeQuietly(sessionPadlock_);
  contract_detail::FreeQuietly(observers_);
}

void TqrBaseServerEngine::BeforeDestruction() {
  TqrStateComponent::BeforeDestruction();
  // Sessions whose release waits for a thread still inside their lock are
  // freed by that thread; they need the engine until then.
  for (;;) {
    TqrAbstractSession* s;
    {
      PadlockGuard g(sessionPadlock_);
      s = firstSession_;
      for (TqrAbstractSession* p = s; p; p = p->nextSession_)
        QR_CHECK(p->GetLock()->GetOwnerThreadId() != CurrentThreadId(), "qrsdServerEngine");
    }
    if (!s && deferredSessions_.load(std::memory_order_acquire) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void TqrBaseServerEngine::AddNotifyLink(TqrComponent* component) {
  TqrStateComponent::AddNotifyLink(component);
  if (dynamic_cast<IqrServerEngineObserver*>(component)) observers_->Add(component);
}

void TqrBaseServerEngine::RemoveNotifyLink(TqrComponent* component) {
  TqrStateComponent::RemoveNotifyLink(component);
  observers_->Remove(component);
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
  PadlockGuard g(sessionPadlock_);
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
  ListReadGuard<> list(*observers_);
  for (int32_t i = 0; i < list->Count(); ++i)
    if (IqrServerEngineObserver* o = StartedObserver(static_cast<TqrComponent*>(list->Items()[i])))
      o->ServerObjectCreated(object);
}

void TqrBaseServerEngine::ObjectDestroyed(TqrAbstractServerObject* object) {
  ListReadGuard<> list(*observers_);
  for (int32_t i = 0; i < list->Count(); ++i)
    if (IqrServerEngineObserver* o = StartedObserver(static_cast<TqrComponent*>(list->Items()[i])))
      o->ServerObjectDestroyed(object);
}

int32_t TqrBaseServerEngine::SessionOpen(TqrAbstractSession*& session, std::string_view userName,
                                         std::string_view password, std::string_view connectedFrom,
                                         uint32_t timeout) {
  return SessionOpenVersioned(session, userName, password, connectedFrom, timeout, qrServerEngineVersion);
}

void TqrBaseServerEngine::LinkSession(TqrAbstractSession* session) {
  PadlockGuard g(sessionPadlock_);
  session->prevSession_ = lastSession_;
  session->nextSession_ = nullptr;
  if (lastSession_) lastSession_->nextSession_ = session;
  else firstSession_ = session;
  lastSession_ = session;
}

void TqrBaseServerEngine::UnlinkSession(TqrAbstractSession* session) {
  PadlockGuard g(sessionPadlock_);
  if (session->prevSession_) session->prevSession_->nextSession_ = session->nextSession_;
  else firstSession_ = session->nextSession_;
  if (session->nextSession_) session->nextSession_->prevSession_ = session->prevSession_;
  else lastSession_ = session->prevSession_;
  session->prevSession_ = session->nextSession_ = nullptr;
}

}  // namespace qr
