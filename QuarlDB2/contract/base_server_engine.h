// The component behind which a whole database server sits: the in-process
// engine and the remote engine both derive from it.  It opens sessions, keeps
// the list of live sessions, counts the live server objects of each kind,
// tells observers about every server object made or destroyed and turns
// exceptions into result codes.
//
// Owns: the session padlock and the session list (sessions link themselves in
// and out; the engine frees those still linked when it stops), the observer
// list, five live-object counters.
// States: those of the state component; sessions open only while Started,
// leaving Started frees every session (newest first).
// Invariants:
//   - the counters reflect live objects (an object whose construction was
//     refused is never counted);
//   - a session whose release waits for a thread still inside its lock stays
//     linked (marked destroying) until that thread leaves; the engine's
//     destruction waits for it.
#pragma once

#include "contract/server_contract.h"
#include "foundation/state_component.h"
#include <atomic>
#include <cstdint>
#include <exception>
#include <string_view>
#include <vector>

namespace qr {

class TqrListPortal;

// A started component that wants to hear of every server object an engine
// makes or destroys (told inside the object's construction, before its
// creation notices, so it may attach extenders).
class IqrServerEngineObserver {
 public:
  virtual void ServerObjectCreated(TqrAbstractServerObject* object) = 0;
  virtual void ServerObjectDestroyed(TqrAbstractServerObject* object) = 0;

 protected:
  ~IqrServerEngineObserver() = default;
};

// The platform's GUID.
struct TqrServerGUID {
  uint8_t Bytes[16] = {};
};

class TqrBaseServerEngine : public TqrStateComponent {
  QR_CLASS(TqrBaseServerEngine, TqrStateComponent)
 public:
  explicit TqrBaseServerEngine(TComponent* owner);
  ~TqrBaseServerEngine() override;
  // Stops (freeing the sessions) and waits for sessions whose release was
  // deferred to a thread still inside their lock.
  void BeforeDestruction() override;

  // A component that is an observer is also added to the observer list.
  void AddNotifyLink(TqrComponent* component) override;
  void RemoveNotifyLink(TqrComponent* component) override;
  void GetStatisticsNames(TqrStrings& list) override;
  void GetStatisticsValues(TqrStrings& list) override;
  bool ReportsUptime() const override { return true; }

  // The code of an exception (qrConvertException): the engine exception's
  // own code, `qrErrOsError` (11047) for OS errors, `qrErrOutOfMemory` (9473) for out of memory, `qrErrUnexpected` (15521) otherwise.
  [[nodiscard]] virtual int32_t ExceptionToResult(std::exception_ptr e, TqrAbstractServerObject* object) noexcept;
  // The class of the exceptions the engine raises.
  virtual TqrExceptionClass GetExceptionClass() = 0;
  virtual void ObjectCreated(TqrAbstractServerObject* object);
  virtual void ObjectDestroyed(TqrAbstractServerObject* object);
  virtual void GetServerGUID(TqrServerGUID& guid) = 0;
  // SessionOpenVersioned with the engine's own version.
  [[nodiscard]] virtual int32_t SessionOpen(TqrAbstractSession*& session, std::string_view userName, std::string_view password,
                              std::string_view connectedFrom, uint32_t timeout);
  // The session is null unless the result is 0.
  [[nodiscard]] virtual int32_t SessionOpenVersioned(TqrAbstractSession*& session, std::string_view userName,
                                       std::string_view password, std::string_view connectedFrom, uint32_t timeout,
                                       int32_t clientVersion) = 0;

  int32_t GetObjectCount(TqrServerObjectKind kind) const {
    return counters_[kind].load(std::memory_order_relaxed);
  }
  // Raised when an object's construction completes, lowered when its
  // destruction begins (only when it was raised).
  void IncObjectCount(TqrServerObjectKind kind) { counters_[kind].fetch_add(1, std::memory_order_relaxed); }
  void DecObjectCount(TqrServerObjectKind kind) { counters_[kind].fetch_sub(1, std::memory_order_relaxed); }

  TqrAbstractSession* GetFirstSession() const { return sessions_.First(); }
  TqrAbstractSession* GetLastSession() const { return sessions_.Last(); }
  // Sessions link themselves in and out.
  TqrChildList<TqrAbstractSession>& Sessions() { return sessions_; }
  // A session whose release is handed to the thread still inside its lock
  // counts +1 until its last use of the engine (-1); the engine's
  // destruction waits for the count to fall to 0.
  void CountDeferredSession(int32_t delta) { deferredSessions_.fetch_add(delta, std::memory_order_acq_rel); }

 protected:
  // Frees every session still linked, newest first.
  void DoStop() override;

 private:
  TqrChildList<TqrAbstractSession> sessions_;
  TqrListPortal* observers_;  // of the observer components
  std::atomic<int32_t> counters_[5] = {};
  // Sessions whose release waits for a thread inside their lock.
  std::atomic<int32_t> deferredSessions_{0};
};

}  // namespace qr
