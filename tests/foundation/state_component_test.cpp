/*
 * Drives a state component through Inactive, Stopped, Started and Unsupported and checks the exact
 * order of what happens on the way. A test component and a linked listener write their work steps,
 * events and announcements into one shared trace, which the tests compare as a list of strings. A
 * change to a distant state is made in single steps, and the tests make such steps fail, be
 * vetoed, nest or pull other components along. The rest covers the guards, stored settings, uptime
 * and the loading, design and destruction phases.
 */
#include "foundation/state_component.h"
#include "foundation/memory_stream.h"
#include "tests/support/engine_errors.h"
#include "tests/support/settings_doubles.h"
#include <map>
#include <gtest/gtest.h>

using namespace qr;
using qr::test::MessageOf;
using qr::test::TqrTestSection;
using qr::test::TqrTestSettings;

namespace {

using Trace = std::vector<std::string>;

// Records its work steps, transitions and state changes into a trace; can be
// told to fail a step or to depend on another component.
class TqrTestStateComponent : public TqrStateComponent {
  QR_CLASS(TqrTestStateComponent, TqrStateComponent)
 public:
  TqrTestStateComponent(std::string_view name, Trace* trace) : TqrStateComponent(nullptr), trace_(trace) {
    SetName(name);
    OnStateChanged = [this](TqrStateComponent* c) { Log("changed:" + qrStateName(c->State())); };
    // Logs the number of the transition kind: in the traces below 1 goes with DoActivate, 2 with
    // DoDeactivate, 3 with DoStart, 4 with DoStop, and 0 means no transition is running.
    OnStateTransChanged = [this](TqrStateComponent* c) { Log("kind:" + std::to_string(c->Transition())); };
  }
  // Name of the step that should throw, such as "DoStop". The step is logged before it throws, so
  // a failed step still shows in the trace.
  std::string failIn;
  // Not owned; DependsOn answers true for exactly this component.
  TqrComponent* dependsOn = nullptr;
  bool uptime = false;
  // Runs inside DoActivate, while the transition is still under way.
  std::function<void()> inActivate;

  bool DependsOn(TqrComponent* c) const override { return c == dependsOn; }
  bool ReportsUptime() const override { return uptime; }

 protected:
  void DoActivate() override { Step("DoActivate"); if (inActivate) inActivate(); }
  void DoDeactivate() override { Step("DoDeactivate"); }
  void DoStart() override { Step("DoStart"); }
  void DoStop() override { Step("DoStop"); }

 private:
  void Log(const std::string& s) {
    // The trace is optional: MakeComp passes null by default.
    if (trace_) trace_->push_back(std::string(Name()) + " " + s);
  }
  void Step(const std::string& s) {
    Log(s);
    if (failIn == s) throw EqrBaseException(10024);
  }
  Trace* trace_;
};

// A linked listener that records announcements and may veto one.
class TqrTestListener : public TqrComponent {
  QR_CLASS(TqrTestListener, TqrComponent)
 public:
  explicit TqrTestListener(Trace* trace) : TqrComponent(nullptr), trace_(trace) { SetName("L"); }
  // 0 matches neither announcement, so a listener vetoes nothing until a test sets both veto
  // fields.
  int vetoAction = 0;
  uint8_t vetoNew = 255;
  void HandleNotification(TqrComponent* sender, uint8_t action, void* data) override {
    // Action 4 comes before a state change and 5 after it; both carry the old and new state in
    // data.
    if ((action == 4 || action == 5) && data) {
      auto* d = static_cast<TqrStateChangeData*>(data);
      trace_->push_back(std::string("L ") + (action == 4 ? "changing " : "announced ") + qrStateName(d->OldState) +
                        "->" + qrStateName(d->NewState));
      // The announcement is already in the trace at this point, so a vetoed change still leaves
      // its "changing" line.
      if (action == vetoAction && d->NewState == vetoNew) throw EqrAbortStateChange("veto");
    }
    TqrComponent::HandleNotification(sender, action, data);
  }

 private:
  Trace* trace_;
};

// Keeps logged texts in memory as "text|code" so that a test can compare them; level, category and
// the other arguments are dropped.
class TqrStateTestLog : public TqrBaseLog {
  QR_CLASS(TqrStateTestLog, TqrBaseLog)
 public:
  using TqrBaseLog::TqrBaseLog;
  void LogText(std::string_view text, int32_t code, int32_t, std::string_view, int32_t, int32_t, uint32_t) override {
    entries.push_back(Format("%s|%d", {text, code}));
  }
  void LogTextFmt(std::string_view fmt, const FormatArgs& args, int32_t code, int32_t level, std::string_view cat,
                  int32_t a, int32_t b, uint32_t m) override {
    // Formats first and then takes the LogText path, so both calls leave entries of the same form.
    LogText(Format(fmt, args), code, level, cat, a, b, m);
  }
  void LogEntry(std::string_view, int32_t, int32_t, std::string_view, int32_t, int32_t, uint32_t) override {}
  void LogEntryEx(std::string_view, int32_t, int32_t, std::string_view, int32_t, int32_t, uint32_t) override {}
  std::vector<std::string> entries;
};

using Comp = qrOwned<TqrTestStateComponent>;
// The trace must outlive the component, since freeing a started component still logs its way down.
// The tests therefore declare the trace first.
Comp MakeComp(std::string_view name, Trace* t = nullptr) { return Comp(create<TqrTestStateComponent>(name, t)); }

}  // namespace

TEST(StateMachine, TablesAndNames) {
  EXPECT_EQ(qrStateName(0), "Inactive");
  EXPECT_EQ(qrStateName(3), "Started");
  EXPECT_EQ(qrStateName(4), "");
  // qrNextState gives the next single step towards a target, not the target itself: Inactive to
  // Started leads through Stopped, and Started to Unsupported goes down through Stopped and
  // Inactive.
  EXPECT_EQ(qrNextState(qrcsInactive, qrcsStarted), qrcsStopped);
  EXPECT_EQ(qrNextState(qrcsStarted, qrcsUnsupported), qrcsStopped);
  EXPECT_EQ(qrNextState(qrcsStopped, qrcsUnsupported), qrcsInactive);
  // Unsupported leads nowhere: the next state is the same state, which callers see as no progress.
  EXPECT_EQ(qrNextState(qrcsUnsupported, qrcsStarted), qrcsUnsupported);
  EXPECT_EQ(qrTransitionKind(qrcsInactive, qrcsStopped), qrstActivate);
  EXPECT_EQ(qrTransitionKind(qrcsStarted, qrcsStopped), qrstStop);
  // Two states that are not neighbours have no transition kind, while Inactive to Unsupported is a
  // valid step without work, hence None.
  EXPECT_EQ(qrTransitionKind(qrcsInactive, qrcsStarted), qrstInvalid);
  EXPECT_EQ(qrTransitionKind(qrcsInactive, qrcsUnsupported), qrstNone);
}

TEST(StateComponent, SetActiveTrueTrace) {
  Trace t;
  auto c = MakeComp("C", &t);
  qrOwned<TqrTestListener> l(create<TqrTestListener>(&t));
  c->LinkTo(l.get());
  c->SetActive(true);
  EXPECT_EQ(c->State(), qrcsStarted);
  EXPECT_TRUE(c->ActiveRuntime());
  // Two full steps, each in the same order: the kind is set, the listener hears "changing", the
  // work runs, the listener hears "announced", OnStateChanged fires, and the kind returns to 0.
  EXPECT_EQ(t, (Trace{"C kind:1", "L changing Inactive->Stopped", "C DoActivate", "L announced Inactive->Stopped",
                      "C changed:Stopped", "C kind:0", "C kind:3", "L changing Stopped->Started", "C DoStart",
                      "L announced Stopped->Started", "C changed:Started", "C kind:0"}));
  t.clear();
  c->SetActive(true);
  EXPECT_TRUE(t.empty()) << "already there";
}

TEST(StateComponent, FailingStopStillEndsInactive) {
  Trace t;
  auto c = MakeComp("C", &t);
  c->SetActive(true);
  t.clear();
  c->failIn = "DoStop";
  // The error from DoStop does not reach the caller, because going down has to finish.
  c->SetActive(false);
  EXPECT_EQ(c->State(), qrcsInactive);
  EXPECT_FALSE(c->ActiveRuntime());
  // No "changed:Stopped" appears, as the stop step did not complete, yet the component goes on to
  // DoDeactivate and ends Inactive.
  EXPECT_EQ(t, (Trace{"C kind:4", "C DoStop", "C kind:0", "C kind:2", "C DoDeactivate", "C changed:Inactive",
                      "C kind:0"}));
}

TEST(StateComponent, FailingStartIsUndoneDeactivatedAndLogged) {
  Trace t;
  auto c = MakeComp("C", &t);
  qrOwned<TqrStateTestLog> log(create<TqrStateTestLog>(nullptr));
  c->SetEventLog(log.get());
  c->SetEventLogEnabled(true);
  c->failIn = "DoStart";
  // Unlike a failing stop, a failing start is raised to the caller, after the component has been
  // taken down again. The code appears in hex and decimal: $2728 is 10024.
  EXPECT_EQ(MessageOf([&] { c->SetActive(true); }), "QuarlDB: Table does not exist. [$2728/10024]");
  EXPECT_EQ(c->State(), qrcsInactive);
  // DoStop runs directly after the failed DoStart to undo a half-done start, still under kind 3.
  // Started was not reached, so no change is reported until the deactivation that follows.
  EXPECT_EQ(t, (Trace{"C kind:1", "C DoActivate", "C changed:Stopped", "C kind:0", "C kind:3", "C DoStart",
                      "C DoStop", "C kind:0", "C kind:2", "C DoDeactivate", "C changed:Inactive", "C kind:0"}));
  // One entry, naming the step that failed (Stopped -> Started) rather than the whole change from
  // Inactive that was asked for.
  EXPECT_EQ(log->entries, (std::vector<std::string>{"Error while changing state (Stopped -> Started): "
                                                    "EqrBaseException: QuarlDB: Table does not exist. "
                                                    "[$2728/10024]|10024"}));
  EXPECT_EQ(EqrBaseException::GetPendingError().first, 10024) << "converted: the pending error is recorded";
}

TEST(StateComponent, UnsupportedIsADeadEnd) {
  Trace t;
  auto c = MakeComp("C", &t);
  c->ChangeState(qrcsStopped);
  t.clear();
  c->ChangeState(qrcsUnsupported);
  EXPECT_EQ(c->State(), qrcsUnsupported);
  // The component first deactivates; the final step to Unsupported has kind 0 and calls no work
  // method, but OnStateChanged still reports it.
  EXPECT_EQ(t, (Trace{"C kind:2", "C DoDeactivate", "C changed:Inactive", "C kind:0", "C kind:0",
                      "C changed:Unsupported", "C kind:0"}));
  t.clear();
  c->SetActive(true);
  c->SetActive(false);
  EXPECT_EQ(c->State(), qrcsUnsupported);
  EXPECT_EQ(t, (Trace{"C kind:0", "C kind:0"})) << "a step without progress ends quietly";
}

TEST(StateComponent, DisabledComponentRefusesActivation) {
  Trace t;
  auto c = MakeComp("Srv", &t);
  c->SetEnabled(false);
  try {
    c->SetActive(true);
    FAIL();
  } catch (const EqrStateComponentException& e) {
    EXPECT_EQ(e.Message(), "QuarlDB: Srv: The Component is disabled. [no error code]");
  }
  EXPECT_EQ(c->State(), qrcsInactive);
  // The refusal comes before the work step, so there is nothing to undo.
  EXPECT_EQ(std::count(t.begin(), t.end(), "Srv DoActivate"), 0);
  // Disabling a started component deactivates it first.
  c->SetEnabled(true);
  c->SetActive(true);
  c->SetEnabled(false);
  EXPECT_EQ(c->State(), qrcsInactive);
  EXPECT_FALSE(c->Enabled());
}

TEST(StateComponent, VetoIsSilent) {
  Trace t;
  auto c = MakeComp("C", &t);
  qrOwned<TqrTestListener> l(create<TqrTestListener>(&t));
  // Vetoes at the "changing" stage, before any work has been done.
  l->vetoAction = 4;
  l->vetoNew = qrcsStopped;
  c->LinkTo(l.get());
  // EqrAbortStateChange ends the change without reaching the caller, so SetActive returns normally
  // and the state has to be checked to notice the veto.
  c->SetActive(true);
  EXPECT_EQ(c->State(), qrcsInactive);
  EXPECT_EQ(t, (Trace{"C kind:1", "L changing Inactive->Stopped", "C kind:0"}));
}

TEST(StateComponent, DependenciesStartFirstAndStopLast) {
  Trace t;
  auto a = MakeComp("A", &t), b = MakeComp("B", &t);
  b->dependsOn = a.get();
  // Links a to b as the listener tests do, so b hears a's notifications; the dependency is set up
  // by this link together with dependsOn.
  a->LinkTo(b.get());
  b->SetActive(true);
  EXPECT_EQ(a->State(), qrcsStarted);
  EXPECT_EQ(b->State(), qrcsStarted);
  // Index of the first matching entry. A missing entry gives the size of the trace, so a
  // comparison fails if its left entry is absent.
  auto pos = [&](const std::string& s) { return std::find(t.begin(), t.end(), s) - t.begin(); };
  EXPECT_LT(pos("A DoActivate"), pos("B DoActivate"));
  EXPECT_LT(pos("A DoStart"), pos("B DoStart"));
  // Together the three checks fix the order: A activates, B activates, A starts, B starts.
  EXPECT_LT(pos("B DoActivate"), pos("A DoStart")) << "each step is followed in turn";

  t.clear();
  b->SetActive(false);
  EXPECT_EQ(a->State(), qrcsStarted) << "what B depends on stays";
  // Both must be started again before the opposite direction, stopping A, can be tried.
  b->SetActive(true);
  t.clear();
  // Stopping A takes its dependent B down as well, with B ahead of A in each step.
  a->SetActive(false);
  EXPECT_EQ(b->State(), qrcsInactive);
  EXPECT_LT(pos("B DoStop"), pos("A DoStop"));
  EXPECT_LT(pos("B DoDeactivate"), pos("A DoDeactivate"));
}

TEST(StateComponent, ChangingItsOwnStateInsideAStepFailsTheCheck) {
  Trace t;
  auto c = MakeComp("C", &t);
  // Asks for a state change from within a running one.
  c->inActivate = [&] { c->SetActive(true); };
  // The assertion raised by the nested call passes out through DoActivate and fails the outer
  // change too.
  EXPECT_THROW(c->SetActive(true), EAssertionFailed);
  EXPECT_EQ(c->State(), qrcsInactive);
  EXPECT_EQ(std::count(t.begin(), t.end(), "C DoDeactivate"), 1) << "the failed activation was undone";
}

TEST(StateComponent, Guards) {
  auto c = MakeComp("G");
  c->CheckInactive();
  c->CheckInactiveOrStopped();
  EXPECT_EQ(MessageOf([&] { c->CheckStarted(); }),
            "QuarlDB: G: This component must be started when performing this operation. [no error code]");
  c->SetActive(true);
  c->CheckStarted();
  EXPECT_EQ(MessageOf([&] { c->CheckInactiveOrStopped(); }),
            "QuarlDB: G: This component must be inactive or stopped when performing this operation. [no error code]");
  EXPECT_EQ(MessageOf([&] { c->CheckInactive(); }),
            "QuarlDB: G: This component must be inactive when performing this operation. [no error code]");
  // While updating (or designing) the guards change the state instead.
  c->Updating();
  // The guard moves to the nearest state it accepts: from Started it goes to Stopped, not on to
  // Inactive.
  c->CheckInactiveOrStopped();
  EXPECT_EQ(c->State(), qrcsStopped);
  c->CheckInactive();
  EXPECT_EQ(c->State(), qrcsInactive);
  // From Inactive this takes both steps, activation and start.
  c->CheckStarted();
  EXPECT_EQ(c->State(), qrcsStarted);
  c->Updated();
}

TEST(StateComponent, SettingsBlockAndPendingActivation) {
  auto c = MakeComp("S");
  c->SetEventLogEnabled(true);
  c->SetActive(true);
  qrOwned<TqrMemoryStream> s(create<TqrMemoryStream>());
  {
    // The writer lives in its own scope so that its buffer has reached the stream before the
    // memory is read below.
    qrOwned<TqrWriter> w(create<TqrWriter>(s.get()));
    c->WriteSettings(*w);
  }
  auto* p = static_cast<const uint8_t*>(s->Memory());
  EXPECT_EQ(std::vector<uint8_t>(p, p + s->GetSize()), (std::vector<uint8_t>{2, 1, 6, 1, 'S', 2, 1, 9, 9}));

  auto d = MakeComp("S");
  s->SetPosition(0);
  {
    qrOwned<TqrReader> r(create<TqrReader>(s.get()));
    // Reading does not switch the component; a stored active state is kept as pending until
    // ApplyPendingActive.
    d->ReadSettings(*r);
  }
  EXPECT_TRUE(d->GetEventLogEnabled());
  EXPECT_TRUE(d->PendingActive());
  EXPECT_EQ(d->State(), qrcsInactive) << "not applied while reading";
  // Carries out the stored activation and clears the pending flag.
  d->ApplyPendingActive();
  EXPECT_EQ(d->State(), qrcsStarted);
  EXPECT_FALSE(d->PendingActive());

  // The same bytes as written above except the seventh, 2 instead of 1, which the reader rejects
  // as incompatible.
  std::vector<uint8_t> v2 = {2, 1, 6, 1, 'S', 2, 2, 9, 9};
  qrOwned<TqrStaticMemoryStream> bad(create<TqrStaticMemoryStream>(v2.data(), int64_t(v2.size())));
  qrOwned<TqrReader> r(create<TqrReader>(bad.get()));
  EXPECT_EQ(MessageOf([&] { d->ReadSettings(*r); }), "QuarlDB: S: Incompatible stream [$3C8A/15498]");
}

TEST(StateComponent, SettingsStoreAndDefinitions) {
  auto c = MakeComp("S");
  TqrTestSettings defs;
  c->DefineSettings(defs);
  ASSERT_EQ(defs.items.size(), 2u);
  EXPECT_EQ(defs.items[0]->Name, "Active");
  EXPECT_EQ(defs.items[0]->Caption, "Active");
  EXPECT_EQ(defs.items[0]->DefaultValue.AsString(), "false");
  EXPECT_EQ(defs.items[0]->Kind, 2);
  EXPECT_EQ(defs.items[1]->Name, "EventLogEnabled");

  TqrTestSection section;
  // The section holds no values yet, so the component's own current values serve as defaults and
  // the inactive component stays without a pending activation.
  c->LoadSettings(section);
  EXPECT_FALSE(c->PendingActive()) << "defaults: the current values";
  // Booleans may be stored as text; "true" and "True" are both accepted.
  section.values["Active"] = Variant("true");
  section.values["EventLogEnabled"] = Variant("True");
  c->LoadSettings(section);
  EXPECT_TRUE(c->PendingActive());
  EXPECT_TRUE(c->GetEventLogEnabled());
  // Needed before saving: after it the component really is active, and that is what SaveSettings
  // is expected to write.
  c->ApplyPendingActive();
  TqrTestSection out;
  c->SaveSettings(out);
  EXPECT_TRUE(out.values["Active"].AsBoolean());
  EXPECT_TRUE(out.values["EventLogEnabled"].AsBoolean());
}

TEST(StateComponent, UptimeWithAnInjectedClock) {
  auto c = MakeComp("U");
  TDateTime now = 45000.5;
  // Captures now by reference, so changing the variable moves the component's clock without
  // waiting.
  c->Clock = [&] { return now; };
  std::vector<std::string> names, values;
  c->GetStatisticsNames(names);
  EXPECT_TRUE(names.empty());
  EXPECT_FALSE(c->HasStatistics());
  c->uptime = true;
  EXPECT_TRUE(c->HasStatistics());
  c->GetStatisticsValues(values);
  // The uptime entry is present even before the start, but blank.
  EXPECT_EQ(values, (std::vector<std::string>{""})) << "not started";
  c->SetActive(true);
  EXPECT_EQ(c->StartTime(), 45000.5);
  // TDateTime counts days, so this adds one day plus 7384 seconds, which is 2 h 3 min 4 s and
  // reads as "1.02:03:04".
  now += 1 + (2 * 3600 + 3 * 60 + 4) / 86400.0;
  values.clear();
  c->GetStatisticsValues(values);
  EXPECT_EQ(values, (std::vector<std::string>{"1.02:03:04"}));
  c->ChangeState(qrcsStopped);
  // Leaving Started is enough to clear the start time, even though the component is still
  // activated.
  EXPECT_EQ(c->StartTime(), 0);
}

TEST(StateComponent, ActiveRuntimeLoadingAndDesignMode) {
  Trace t;
  auto c = MakeComp("R", &t);
  c->Loading();
  // While loading, the wish is merely stored; Loaded applies it.
  c->SetActiveRuntime(true);
  EXPECT_EQ(c->State(), qrcsInactive) << "not applied while loading";
  c->Loaded();
  EXPECT_EQ(c->State(), qrcsStarted);

  auto f = MakeComp("F", &t);
  f->failIn = "DoActivate";
  EXPECT_THROW(f->SetActiveRuntime(true), EqrBaseException);
  EXPECT_FALSE(f->ActiveRuntime()) << "the resulting state is stored back";

  // In design mode a failure while loading goes to the application's handler.
  std::exception_ptr handled;
  qrApplicationHandleException = [&](std::exception_ptr e) { handled = e; };
  f->SetDesigning(true);
  f->Loading();
  f->SetActiveDesigntime(true);
  // failIn is still set, so activation fails here as well, but Loaded passes the error to the
  // handler instead of raising it.
  EXPECT_NO_THROW(f->Loaded());
  // The handler is global and refers to a local variable, so it must be removed before the test
  // ends.
  qrApplicationHandleException = nullptr;
  EXPECT_TRUE(handled);
  EXPECT_EQ(f->State(), qrcsInactive);
  EXPECT_FALSE(f->ActiveRuntime());
}

TEST(StateComponent, FreeingDeactivatesBeforeAnnouncingTheDestruction) {
  Trace t;
  // A plain component that is never activated, freed at the end to cover destruction with nothing
  // to take down.
  auto* c = create<TqrStateComponent>(nullptr);
  auto* c2 = create<TqrTestStateComponent>("D", &t);
  qrOwned<TqrTestListener> l(create<TqrTestListener>(&t));
  c2->LinkTo(l.get());
  c2->SetActive(true);
  t.clear();
  // Freeing a started component has to take it down while the object is still whole: once the
  // derived destructor has run, virtual calls would no longer reach its DoStop and DoDeactivate.
  qr::free(c2);
  EXPECT_EQ(t, (Trace{"D kind:4", "L changing Started->Stopped", "D DoStop", "L announced Started->Stopped",
                      "D changed:Stopped", "D kind:0", "D kind:2", "L changing Stopped->Inactive", "D DoDeactivate",
                      "L announced Stopped->Inactive", "D changed:Inactive", "D kind:0"}));
  // The freed component has also dropped out of the listener's links, so the listener keeps no
  // pointer to it.
  EXPECT_EQ(l->NotifyLinkCount(), 0u);
  qr::free(c);
}
