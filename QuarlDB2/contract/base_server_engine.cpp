/*
 * Keeps the bookkeeping that engines share: live sessions, observers and object counts. Server
 * objects report their creation and destruction, which is passed on to the observers started at
 * that moment. Stopping frees the linked sessions, but one still in use by another thread may
 * linger, so destruction polls until the session list is empty and no deferred release is left.
 * Counters are raised and lowered through a small holder that remembers its engine, so nothing is
 * lowered that was not raised.
 */
#include "contract/base_server_engine.h"
#include "contract/contract_internal.h"
#include "contract/simple_lock.h"
#include "foundation/format.h"
#include "foundation/qrllList.h"
#include "foundation/qrllMemoryManagerImpl.h"
#include "foundation/thread_id.h"
#include <algorithm>
#include <chrono>
#include <thread>

namespace qr {


TqrBaseServerEngine::TqrBaseServerEngine(TComponent* owner)
    : TqrStateComponent(owner),
      observers_(create<TqrListPortal>(create<TqrSortedList>())) {
  // The process's allocator is chosen when its first engine starts (the
  // environment's QR_MM overrides the setting); later engines find it chosen.
  qrSelectMemoryManager(qrMemoryManagerSetting.load());
}

TqrBaseServerEngine::~TqrBaseServerEngine() { contract_detail::FreeQuietly(observers_); }

void TqrBaseServerEngine::BeforeDestruction() {
  TqrStateComponent::BeforeDestruction();
  // Sessions whose release waits for a thread still inside their lock are
  // freed by that thread; they need the engine until then.
  for (;;) {
    bool none;
    {
      // Held only for the look at the list and released before the sleep, so that other threads
      // can unlink their sessions meanwhile.
      PadlockGuard g(sessions_.Padlock());
      none = sessions_.Empty();
      sessions_.ForEach([](TqrAbstractSession* s) {
        // If this very thread were inside a session's lock, the loop would wait for itself
        // forever.
        QR_CHECK(s->GetLock()->GetOwnerThreadId() != CurrentThreadId(), "qrsdServerEngine");
      });
    }
    // Both tests are needed: a session may have left the list and still have its last use of the
    // engine ahead. The acquire load pairs with the release in CountDeferredSession.
    if (none && deferredSessions_.load(std::memory_order_acquire) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void TqrBaseServerEngine::AddNotifyLink(TqrComponent* component) {
  TqrStateComponent::AddNotifyLink(component);
  if (dynamic_cast<IqrServerEngineObserver*>(component)) observers_->Add(component);
}

void TqrBaseServerEngine::RemoveNotifyLink(TqrComponent* component) {
  TqrStateComponent::RemoveNotifyLink(component);
  // Called for every component, observer or not, since AddNotifyLink lists only some of them.
  observers_->Remove(component);
}

void TqrBaseServerEngine::GetStatisticsNames(TqrStrings& list) {
  TqrStateComponent::GetStatisticsNames(list);
  // The order must match the index order of counters_, because GetStatisticsValues appends the
  // values by position.
  for (const char* n : {"Sessions", "Databases", "Transaction Contexts", "Cursors", "Statements"}) list.push_back(n);
}

void TqrBaseServerEngine::GetStatisticsValues(TqrStrings& list) {
  TqrStateComponent::GetStatisticsValues(list);
  for (const auto& c : counters_) list.push_back(qrFormatInt64(c.load(std::memory_order_relaxed)));
}

void TqrBaseServerEngine::DoStop() {
  TqrStateComponent::DoStop();
  // A session whose release was deferred stays linked, marked destroying,
  // until the thread inside its lock leaves.
  sessions_.FreeAll();
}

int32_t TqrBaseServerEngine::ExceptionToResult(std::exception_ptr e, TqrAbstractServerObject*) noexcept {
  return qrConvertException(e, EventLog());
}

namespace {
// The observer behind a listed component when that component is started.
IqrServerEngineObserver* StartedObserver(TqrComponent* c) {
  // Observers that are not state components, or not started, are passed over but stay listed.
  auto* state = dynamic_cast<TqrStateComponent*>(c);
  if (!state || state->State() != qrcsStarted) return nullptr;
  return dynamic_cast<IqrServerEngineObserver*>(c);
}
}  // namespace

void TqrBaseServerEngine::ObjectCreated(TqrAbstractServerObject* object) {
  // The guard lives until the loop ends, so observers are called while it is held.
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

// ---------------------------------------------------------------------------
// TqrLiveObjectCount

void TqrLiveObjectCount::Raise(TqrBaseServerEngine* engine) {
  // engine_ is set only when the count was really raised; Lower relies on that.
  if (!engine || !counted_) return;
  engine->IncObjectCount(kind_);
  engine_ = engine;
}

void TqrLiveObjectCount::Lower() {
  if (!engine_) return;
  engine_->DecObjectCount(kind_);
  // Forgetting the engine makes a second Lower do nothing.
  engine_ = nullptr;
}

}  // namespace qr
