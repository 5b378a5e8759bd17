// The state component: every engine component that can be switched on and
// off (server engine, SQL engine, transports, command handlers, plug-ins, and
// the client's session, database and transaction components).
//
// States (TqrComponentState): Inactive, Unsupported, Stopped, Started; a
// component is active when Stopped or Started.  A change moves one step at a
// time along the next-step table, and each step does the work of its kind:
//
//   Inactive --activate (DoActivate)--> Stopped --start (DoStart)--> Started
//   Inactive <--deactivate (DoDeactivate)-- Stopped <--stop (DoStop)-- Started
//   Inactive --(no work)--> Unsupported, which is never left.
//
// Invariants:
//   1. Every step is announced to linked components before it (action 4; a
//      receiver may veto it silently with EqrAbortStateChange) and after it
//      (action 5).
//   2. A failed DoActivate is undone by DoDeactivate, a failed DoStart by
//      DoStop; then the component is deactivated completely and the first
//      failure passes on.
//   3. A change towards Inactive always gets there: failures on the way are
//      swallowed (only a veto stops it).
//   4. A component never changes its own state from inside its own step
//      (consistency check); it ignores linked components' announcements
//      while its own step runs.
//   5. Linked components follow announcements along dependencies: what a
//      component depends on is activated and started before it, what depends
//      on it is stopped and deactivated before it.
// One thread at a time changes a component's state.
#pragma once

#include "foundation/component.h"
#include "foundation/datetime.h"
#include <cstdint>
#include <functional>
#include <string>

namespace qr {

enum TqrComponentState : uint8_t {
  qrcsInactive = 0,
  qrcsUnsupported = 1,
  qrcsStopped = 2,
  qrcsStarted = 3,
};

enum TqrStateTransition : uint8_t {
  qrstNone = 0,
  qrstActivate = 1,
  qrstDeactivate = 2,
  qrstStart = 3,
  qrstStop = 4,
  qrstInvalid = 5,
};

// "Inactive", "Unsupported", "Stopped", "Started"; "" for any other value.
std::string qrStateName(uint8_t state);
// The state to move to next from `from` towards `target`.
TqrComponentState qrNextState(TqrComponentState from, TqrComponentState target);
// The work of the step from `from` to `to`.
TqrStateTransition qrTransitionKind(TqrComponentState from, TqrComponentState to);
// Activate and start.
inline bool qrIsUpward(TqrStateTransition kind) { return kind == qrstActivate || kind == qrstStart; }

class TqrStateComponent : public TqrLoggableComponent {
  QR_CLASS(TqrStateComponent, TqrLoggableComponent)
  QR_COMPONENT_EXCEPTION(EqrStateComponentException)
 public:
  explicit TqrStateComponent(TComponent* owner);
  // Deactivates before the destruction is announced.
  void BeforeDestruction() override;
  // Unless active: applies ActiveDesigntime in design mode (a failure goes to
  // qrApplicationHandleException) or ActiveRuntime otherwise.
  void Loaded() override;

  bool Enabled() const { return enabled_; }
  // Turning it off deactivates first.
  virtual void SetEnabled(bool value);
  virtual bool GetActive() const { return state_ == qrcsStopped || state_ == qrcsStarted; }
  // True: change to Started; False: change to Inactive (nothing when
  // Unsupported).
  virtual void SetActive(bool value);
  void Activate() { SetActive(true); }
  void Deactivate() { SetActive(false); }
  bool ActiveDesigntime() const { return activeDesigntime_; }
  virtual void SetActiveDesigntime(bool value);
  bool ActiveRuntime() const { return activeRuntime_; }
  virtual void SetActiveRuntime(bool value);
  // Moves step by step until the state is target, a step is vetoed or no
  // step can make progress (see the invariants).
  virtual void ChangeState(TqrComponentState target);

  TqrComponentState State() const { return state_; }
  TqrStateTransition Transition() const { return transition_; }
  bool PendingActive() const { return pendingActive_; }
  // What ApplyPendingActive will do (a server suspending its components
  // remembers here which ones to resume).
  void SetPendingActive(bool value) { pendingActive_ = value; }
  // 0 unless Started.
  TDateTime StartTime() const { return startTime_; }

  // Called with a linked component's announcements (action 4: changing).
  virtual void LinkedStateChanged(TqrStateComponent* sender, bool changing, TqrComponentState oldState,
                                  TqrComponentState newState);
  virtual bool ShouldFollowState(TqrStateComponent* sender, bool changing, TqrStateTransition senderKind,
                                 TqrComponentState newState);
  // Whether this component needs `component` to be active and started
  // before it; False here.
  virtual bool DependsOn(TqrComponent* component) const { return false; }

  // Guards for other operations; in design or updating mode they change the
  // state instead of raising.
  virtual void CheckInactive();
  virtual void CheckInactiveOrStopped();
  virtual void CheckStarted();

  virtual bool ReportsUptime() const { return false; }
  // Activates when the settings asked for it, and clears the request.
  virtual void ApplyPendingActive();

  void HandleNotification(TqrComponent* sender, uint8_t action, void* data) override;
  // After the base block: integer 1, EventLogEnabled, the active flag (read
  // back as the pending activation).
  void WriteSettings(TqrWriter& writer) override;
  void ReadSettings(TqrReader& reader) override;
  void DefineSettings(TqrBaseSettings& settings) override;
  void LoadSettings(TqrBaseComponentConfiguration& configuration) override;
  void SaveSettings(TqrBaseComponentConfiguration& configuration) override;
  // "Uptime" when ReportsUptime: days.hh:mm:ss since the start, "" when not
  // started.
  void GetStatisticsNames(std::vector<std::string>& names) override;
  void GetStatisticsValues(std::vector<std::string>& values) override;

  std::function<void(TqrStateComponent*)> OnStateChanged;
  std::function<void(TqrStateComponent*)> OnStateTransChanged;
  // The clock of the start time and the uptime; the system time by default.
  std::function<TDateTime()> Clock;

 protected:
  virtual void DoActivate() {}
  virtual void DoDeactivate() {}
  virtual void DoStart() {}
  virtual void DoStop() {}
  // Announces the step; False when a receiver vetoed it.
  virtual bool StateChanging(TqrComponentState oldState, TqrComponentState newState);
  virtual void StateChanged(TqrComponentState oldState, TqrComponentState newState);
  virtual void TransitionChanged(TqrStateTransition kind);

 private:
  void DoWork(TqrStateTransition kind);
  [[noreturn]] void FailChange(TqrComponentState oldState, TqrComponentState next, std::exception_ptr failure);
  TDateTime Now() const;

  bool enabled_ = true;
  bool activeRuntime_ = false;
  bool activeDesigntime_ = false;
  bool pendingActive_ = false;
  TqrComponentState state_ = qrcsInactive;
  TqrStateTransition transition_ = qrstNone;
  TDateTime startTime_ = 0;
};

}  // namespace qr
