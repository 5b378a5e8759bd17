/*
 * Moves a component between its states one step at a time, with ChangeState looking up each step
 * and its transition kind in two tables. A step first asks the linked components, which may move
 * first, then does its work in DoWork, and only then records and announces the new state. If a
 * step fails on the way to a target other than Inactive, the component is brought back to Inactive
 * and the error is raised again. Loaded settings only note a wish to be active, which
 * ApplyPendingActive carries out.
 */
#include "foundation/state_component.h"
#include <chrono>
#include <cmath>

namespace qr {

namespace {

constexpr const char* kStateComponentModule = "state_component";

// The tables below are indexed by the enum's own values, so their rows and columns must stay in
// the order Inactive, Unsupported, Stopped, Started. Inactive to Started reads Stopped first
// (activate), then Started (start); the Unsupported row answers itself, so nothing leaves that
// state.
constexpr TqrComponentState I = qrcsInactive, U = qrcsUnsupported, S = qrcsStopped, R = qrcsStarted;

// [current][target]
constexpr TqrComponentState kNextStep[4][4] = {
    {I, U, S, S},
    {U, U, U, U},
    {I, I, S, R},
    {S, S, S, R},
};

// [current][next]
constexpr TqrStateTransition kKind[4][4] = {
    {qrstNone, qrstNone, qrstActivate, qrstInvalid},
    {qrstInvalid, qrstNone, qrstInvalid, qrstInvalid},
    {qrstDeactivate, qrstInvalid, qrstNone, qrstStart},
    {qrstInvalid, qrstInvalid, qrstStop, qrstNone},
};

bool ValidState(uint8_t s) { return s <= qrcsStarted; }

}  // namespace

std::string qrStateName(uint8_t state) {
  static const char* const kNames[] = {"Inactive", "Unsupported", "Stopped", "Started"};
  return ValidState(state) ? kNames[state] : "";
}

TqrComponentState qrNextState(TqrComponentState from, TqrComponentState target) {
  return ValidState(from) && ValidState(target) ? kNextStep[from][target] : from;
}

TqrStateTransition qrTransitionKind(TqrComponentState from, TqrComponentState to) {
  return ValidState(from) && ValidState(to) ? kKind[from][to] : qrstInvalid;
}

TqrStateComponent::TqrStateComponent(TComponent* owner) : TqrLoggableComponent(owner) {}

void TqrStateComponent::BeforeDestruction() {
  SetActive(false);
  TqrLoggableComponent::BeforeDestruction();
}

TDateTime TqrStateComponent::Now() const {
  if (Clock) return Clock();
  using namespace std::chrono;
  double ms = static_cast<double>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
  // Days since 1970 plus the offset: noon of that first day is 43200000 ms, giving 0.5 + 25569 =
  // 25569.5.
  return ms / 86400000.0 + 25569.0;  // 25569: 1970-01-01 as a TDateTime
}

// Applies the flag that the setters merely stored while loading. At design time an activation
// error goes to the application's handler, if one is set; at run time it reaches the caller.
void TqrStateComponent::Loaded() {
  TqrLoggableComponent::Loaded();
  if (GetActive()) return;
  if (IsDesigning()) {
    try {
      SetActive(activeDesigntime_);
    } catch (...) {
      if (qrApplicationHandleException) qrApplicationHandleException(std::current_exception());
    }
  } else {
    SetActive(activeRuntime_);
  }
}

void TqrStateComponent::SetEnabled(bool value) {
  if (!value && enabled_) SetActive(false);
  enabled_ = value;
}

void TqrStateComponent::SetActive(bool value) {
  if (value)
    ChangeState(qrcsStarted);
  else if (state_ != qrcsUnsupported)
    ChangeState(qrcsInactive);
}

void TqrStateComponent::SetActiveRuntime(bool value) {
  activeRuntime_ = value;
  if (IsLoading() || IsDesigning()) return;
  try {
    SetActive(value);
  } catch (...) {
    activeRuntime_ = GetActive();
    throw;
  }
  // A vetoed change returns without an error, so the flag is read back from the state actually
  // reached.
  activeRuntime_ = GetActive();
}

void TqrStateComponent::SetActiveDesigntime(bool value) {
  activeDesigntime_ = value;
  if (!IsDesigning() || IsLoading()) return;
  try {
    SetActive(value);
  } catch (...) {
    activeDesigntime_ = GetActive();
    throw;
  }
  activeDesigntime_ = GetActive();
}

// Loops until the target is reached, one table step per round. A veto or a step that leads nowhere
// returns quietly where the component stands: Inactive to Started with the second step vetoed ends
// in Stopped.
void TqrStateComponent::ChangeState(TqrComponentState target) {
  QR_CHECK(ValidState(target), kStateComponentModule);
  while (state_ != target) {
    const TqrComponentState old = state_;
    const TqrComponentState next = kNextStep[old][target];
    const TqrStateTransition saved = transition_;
    bool quiet = false;
    std::exception_ptr failure;
    try {
      transition_ = kKind[old][next];
      TransitionChanged(transition_);
      if (next == state_ || !StateChanging(old, next)) {
        quiet = true;
      } else {
        // Steps do not nest: a handler or DoWork that starts another change on this component
        // finds a transition already saved and fails here.
        QR_CHECK(saved == qrstNone, kStateComponentModule);
        DoWork(transition_);
        QR_CHECK(state_ == old, kStateComponentModule);
        state_ = next;
        StateChanged(old, next);
      }
    } catch (...) {
      if (target == qrcsInactive)
        state_ = next;  // deactivation always gets there
      else
        failure = std::current_exception();
    }
    // Restored before FailChange, whose own ChangeState would otherwise find a transition running,
    // fail the check and skip the deactivation work.
    transition_ = saved;
    TransitionChanged(saved);
    if (failure) FailChange(old, next, failure);
    if (quiet) return;
  }
}

void TqrStateComponent::FailChange(TqrComponentState oldState, TqrComponentState next, std::exception_ptr failure) {
  const int32_t code = qrConvertException(failure);
  try {
    std::string cls = "unknown", message;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      cls = qrExceptionClassName(e);
      message = e.what();
    } catch (...) {
    }
    LogTextFmt("Error while changing state (%s -> %s): %s: %s",
               {qrStateName(oldState), qrStateName(next), cls, message}, code, qrLogLevelError, qrLogDefaultCategory);
  } catch (...) {
    // The log must not hide the failure.
  }
  try {
    // Does not recurse further: with Inactive as the target, ChangeState swallows step failures
    // instead of calling FailChange.
    ChangeState(qrcsInactive);
  } catch (...) {
  }
  std::rethrow_exception(failure);
}

void TqrStateComponent::DoWork(TqrStateTransition kind) {
  switch (kind) {
    case qrstActivate:
      if (!enabled_) RaiseErrorRes("The Component is disabled.");
      try {
        DoActivate();
      } catch (...) {
        // Undoes a half-done activation, so DoDeactivate must cope with whatever DoActivate left.
        // The state is still Inactive, so FailChange does not run it a second time.
        DoDeactivate();
        throw;
      }
      break;
    case qrstStart:
      if (!enabled_) RaiseErrorRes("The Component is disabled.");
      try {
        DoStart();
      } catch (...) {
        // After a failed start the state is still Stopped: DoStop runs here, then FailChange takes
        // the component to Inactive through DoDeactivate.
        DoStop();
        throw;
      }
      break;
    case qrstDeactivate: DoDeactivate(); break;
    case qrstStop: DoStop(); break;
    case qrstNone: break;
    case qrstInvalid: RaiseErrorRes("Invalid state transition.");
  }
}

bool TqrStateComponent::StateChanging(TqrComponentState oldState, TqrComponentState newState) {
  TqrStateChangeData data{oldState, newState};
  try {
    NotifyLinks(qrnaStateChanging, &data, nullptr);
  } catch (const EqrAbortStateChange&) {
    return false;
  }
  return true;
}

void TqrStateComponent::StateChanged(TqrComponentState oldState, TqrComponentState newState) {
  if (ValidState(newState)) {
    if (IsDesigning())
      activeDesigntime_ = newState == qrcsStarted;
    else
      activeRuntime_ = newState == qrcsStarted;
  }
  TqrStateChangeData data{oldState, newState};
  NotifyLinks(qrnaStateChanged, &data, nullptr);
  if (OnStateChanged) OnStateChanged(this);
  startTime_ = newState == qrcsStarted && newState != oldState ? Now() : 0;
}

void TqrStateComponent::TransitionChanged(TqrStateTransition) {
  if (OnStateTransChanged) OnStateTransChanged(this);
}

void TqrStateComponent::HandleNotification(TqrComponent* sender, uint8_t action, void* data) {
  if ((action == qrnaStateChanging || action == qrnaStateChanged) && data) {
    if (auto* s = dynamic_cast<TqrStateComponent*>(sender)) {
      const auto* d = static_cast<const TqrStateChangeData*>(data);
      if (ValidState(d->OldState) && ValidState(d->NewState))
        LinkedStateChanged(s, action == qrnaStateChanging, static_cast<TqrComponentState>(d->OldState),
                           static_cast<TqrComponentState>(d->NewState));
    }
  }
  TqrLoggableComponent::HandleNotification(sender, action, data);
}

void TqrStateComponent::LinkedStateChanged(TqrStateComponent* sender, bool changing, TqrComponentState oldState,
                                           TqrComponentState newState) {
  // Stops echoes: when two linked components notify each other, the one whose transition is
  // running ignores the other's notice.
  if (transition_ != qrstNone) return;
  const TqrStateTransition senderKind = kKind[oldState][newState];
  if (senderKind == qrstNone || senderKind == qrstInvalid) return;
  if (ShouldFollowState(sender, changing, senderKind, newState)) ChangeState(newState);
}

// Follows on the question, not the announcement, so this component moves before the sender does
// its work. Going up, the sender must depend on it, so it is ready first; going down, it must
// depend on the sender, so it lets go first. Its own step must not point the other way: when the
// sender goes from Started to Stopped, an Inactive dependent would have to activate to reach
// Stopped, so it stays put.
bool TqrStateComponent::ShouldFollowState(TqrStateComponent* sender, bool changing, TqrStateTransition senderKind,
                                          TqrComponentState newState) {
  if (!changing) return false;
  const TqrStateTransition myKind = kKind[state_][kNextStep[state_][newState]];
  if (qrIsUpward(senderKind)) return qrIsUpward(myKind) && sender->DependsOn(this);
  return !qrIsUpward(myKind) && DependsOn(sender);
}

void TqrStateComponent::CheckInactive() {
  if (!GetActive()) return;
  if (IsDesigning() || IsUpdating())
    SetActive(false);
  else
    RaiseErrorRes("This component must be inactive when performing this operation.");
}

void TqrStateComponent::CheckInactiveOrStopped() {
  if (state_ != qrcsStarted) return;
  if (IsDesigning() || IsUpdating())
    ChangeState(qrcsStopped);
  else
    RaiseErrorRes("This component must be inactive or stopped when performing this operation.");
}

void TqrStateComponent::CheckStarted() {
  if (state_ != qrcsStarted && (IsDesigning() || IsUpdating())) SetActive(true);
  // Checked again because SetActive can return without reaching Started, after a veto or in the
  // Unsupported state.
  if (state_ != qrcsStarted) RaiseErrorRes("This component must be started when performing this operation.");
}

void TqrStateComponent::ApplyPendingActive() {
  if (pendingActive_) SetActive(true);
  pendingActive_ = false;
}

void TqrStateComponent::WriteSettings(TqrWriter& writer) {
  TqrLoggableComponent::WriteSettings(writer);
  // Layout version, which ReadSettings insists on; the two flags must be read in the order
  // written.
  writer.WriteInteger(1);
  writer.WriteBoolean(GetEventLogEnabled());
  writer.WriteBoolean(GetActive());
}

void TqrStateComponent::ReadSettings(TqrReader& reader) {
  TqrLoggableComponent::ReadSettings(reader);
  if (reader.ReadInteger() != 1) throw EqrComponentException(this, qrErrStreamVersion);
  SetEventLogEnabled(reader.ReadBoolean());
  // Only noted, so the component does not start while its settings are still being read.
  pendingActive_ = reader.ReadBoolean();
}

void TqrStateComponent::DefineSettings(TqrBaseSettings& settings) {
  TqrLoggableComponent::DefineSettings(settings);
  settings.AddSetting("Active", "Active", Variant("false"), qrSettingKindBoolean);
  settings.AddSetting("EventLogEnabled", "EventLogEnabled", Variant("false"), qrSettingKindBoolean);
}

void TqrStateComponent::LoadSettings(TqrBaseComponentConfiguration& configuration) {
  TqrLoggableComponent::LoadSettings(configuration);
  Variant value;
  configuration.ReadValue("EventLogEnabled", Variant(GetEventLogEnabled()), value);
  SetEventLogEnabled(value.AsBoolean());
  configuration.ReadValue("Active", Variant(pendingActive_), value);
  pendingActive_ = value.AsBoolean();
}

void TqrStateComponent::SaveSettings(TqrBaseComponentConfiguration& configuration) {
  TqrLoggableComponent::SaveSettings(configuration);
  configuration.WriteValue("EventLogEnabled", Variant(GetEventLogEnabled()));
  configuration.WriteValue("Active", Variant(GetActive()));
}

void TqrStateComponent::GetStatisticsNames(std::vector<std::string>& names) {
  // Uptime goes before the base class's entries here and in GetStatisticsValues, under the same
  // condition, so names and values line up by index.
  if (ReportsUptime()) names.push_back("Uptime");
  TqrLoggableComponent::GetStatisticsNames(names);
}

void TqrStateComponent::GetStatisticsValues(std::vector<std::string>& values) {
  if (ReportsUptime()) {
    if (startTime_ == 0) {
      values.emplace_back();
    } else {
      // Rounded to whole milliseconds first, so that the error of day fractions does not drop a
      // second; a clock set back gives 0. One and a half days is 129600000 ms, total 129600, shown
      // as 1.12:00:00.
      double ms = std::round((Now() - startTime_) * 86400000.0);
      if (ms < 0) ms = 0;
      const auto total = static_cast<int64_t>(ms) / 1000;
      values.push_back(Format("%d.%.2d:%.2d:%.2d", {total / 86400, (total / 3600) % 24, (total / 60) % 60,
                                                    total % 60}));
    }
  }
  TqrLoggableComponent::GetStatisticsValues(values);
}

}  // namespace qr
