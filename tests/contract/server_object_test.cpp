/*
 * Checks what server objects share: lookup by handle, options with inheritance, and the notices
 * sent to extenders. Most tests open a session, a database and often a cursor on the fixture's
 * engine, act on one of them and look at codes, counts or logs. The object tree matters
 * throughout: options are inherited up the parents, freeing a database takes its context, cursors
 * and statements along, and a parent's extenders hear of its children. Some option and extender
 * tests use bare objects without a session instead.
 */
#include "contract/server_handles.h"
#include "foundation/memory_stream.h"
#include "tests/contract/engine_fixture.h"
#include "tests/support/engine_errors.h"
#include "tests/support/fuzz_scale.h"
#include <random>
#include <thread>
#include <gtest/gtest.h>

using namespace qr;
using namespace qr::test;

namespace {

// ---------------------------------------------------------------------------
// Handles

using Handles = EngineFixture;

TEST_F(Handles, WrongClassForeignSessionAndUnknownIdsAreRefused) {
  TqrAbstractSession* s1 = OpenSession();
  TqrAbstractSession* s2 = OpenSession();
  TqrAbstractDatabase* db = OpenDatabase(s1);
  TqrAbstractCursor* cur = OpenCursor(db);

  TqrAbstractCursor* c = nullptr;
  // This overload takes the wanted class from the type of the out pointer; the longer one below
  // names it.
  EXPECT_EQ(TqrAbstractServerObject::ObjectFromHandle(s1, cur->GetHandle(), c), 0);
  EXPECT_EQ(c, cur);
  TqrAbstractServerObject* any = nullptr;
  EXPECT_EQ(TqrAbstractServerObject::ObjectFromHandle(TqrAbstractTimeoutObject::StaticClass(), s1, cur->GetHandle(),
                                                      any),
            0);  // an ancestor class accepts it

  // Each row spoils one part of a lookup: the class, the owning session or the handle. A session
  // belongs to no session, so its own handle is refused when an owner is given. The last row flips
  // a single bit of a live cursor's handle.
  struct Case {
    const char* what;
    const ClassInfo& cls;
    const TqrAbstractSession* session;
    uint32_t handle;
  } cases[] = {
      {"cursor as database", TqrAbstractDatabase::StaticClass(), s1, cur->GetHandle()},
      {"cursor of another session", TqrAbstractCursor::StaticClass(), s2, cur->GetHandle()},
      {"cursor without session", TqrAbstractCursor::StaticClass(), nullptr, cur->GetHandle()},
      {"session as cursor", TqrAbstractCursor::StaticClass(), nullptr, s1->GetHandle()},
      {"session with an owning session", TqrAbstractSession::StaticClass(), s1, s1->GetHandle()},
      {"zero", TqrAbstractSession::StaticClass(), nullptr, 0},
      {"all bits", TqrAbstractSession::StaticClass(), nullptr, 0xFFFFFFFFu},
      {"other generation", TqrAbstractCursor::StaticClass(), s1, cur->GetHandle() ^ (1u << 20)},
  };
  for (const Case& k : cases) {
    // A made-up non-null pointer, only compared and not followed, so the null expected below
    // proves that a refusal clears the result.
    TqrAbstractServerObject* o = reinterpret_cast<TqrAbstractServerObject*>(1);
    EXPECT_EQ(TqrAbstractServerObject::ObjectFromHandle(k.cls, k.session, k.handle, o), 9990) << k.what;
    EXPECT_EQ(o, nullptr) << k.what;
  }

  TqrAbstractSession* found = nullptr;
  EXPECT_EQ(TqrAbstractSession::SessionFromHandle(s2->GetHandle(), found), 0);
  EXPECT_EQ(found, s2);
}

TEST_F(Handles, FreedObjectsAndTheirChildrenAreRefused) {
  TqrAbstractSession* s = OpenSession();
  TqrAbstractDatabase* db = OpenDatabase(s);
  TqrAbstractCursor* cur = OpenCursor(db);
  TqrAbstractStatement* st = nullptr;
  ASSERT_EQ(db->StatementAlloc(st, 0), 0);
  // Read before the free, because the objects can't be asked for their handles afterwards.
  uint32_t hdb = db->GetHandle(), hcur = cur->GetHandle(), hst = st->GetHandle();

  // Only the database is freed; its cursor and statement must go with it, while the session stays
  // valid as the owner for the lookups.
  TqrAbstractServerObject::SafeFree(db);
  TqrAbstractServerObject* o = nullptr;
  EXPECT_EQ(TqrAbstractServerObject::ObjectFromHandle(TqrAbstractDatabase::StaticClass(), s, hdb, o), 9990);
  EXPECT_EQ(TqrAbstractServerObject::ObjectFromHandle(TqrAbstractCursor::StaticClass(), s, hcur, o), 9990);
  EXPECT_EQ(TqrAbstractServerObject::ObjectFromHandle(TqrAbstractStatement::StaticClass(), s, hst, o), 9990);
  EXPECT_EQ(Count(skCursors), 0);
  EXPECT_EQ(Count(skStatements), 0);
}

TEST_F(Handles, AnObjectBeingDestroyedIsRefused) {
  TqrAbstractSession* s = OpenSession();
  TqrAbstractDatabase* db = OpenDatabase(s);
  TqrAbstractCursor* cur = OpenCursor(db);
  auto* ext = create<RecordingExtender>(&extenderOwner, cur);
  // Neither expected answer is -1, so a hook that did not run would be noticed.
  int32_t duringNotice = -1, duringClosing = -1;
  ext->onNotify = [&](uint8_t action, bool) {
    TqrAbstractCursor* c = nullptr;
    if (action == qreaDestroying) duringNotice = TqrAbstractServerObject::ObjectFromHandle(s, cur->GetHandle(), c);
  };
  ext->onClosing = [&] {
    TqrAbstractCursor* c = nullptr;
    duringClosing = TqrAbstractServerObject::ObjectFromHandle(s, cur->GetHandle(), c);
  };
  // Both hooks run inside this call, which is why they can still ask `cur` for its handle. The
  // destroying notice comes first, then the object is marked, then Closing runs, so the same
  // handle is found in the first hook and refused in the second.
  TqrAbstractServerObject::SafeFree(cur);
  EXPECT_EQ(duringNotice, 0);  // the flag is set after the destruction notices
  EXPECT_EQ(duringClosing, 9990);
}

using HandlesFuzz = Handles;

TEST_F(HandlesFuzz, RandomIdsNeverNameAnObject) {
  TqrAbstractSession* s = OpenSession();
  TqrAbstractDatabase* db = OpenDatabase(s);
  TqrAbstractCursor* cur = OpenCursor(db);
  // A fixed seed gives the same ids on each run, so a failure can be repeated.
  std::mt19937 rng(20705);
  int accepted = 0;
  const int rounds = FuzzRounds(100000);
  for (int i = 0; i < rounds; ++i) {
    uint32_t h = rng();
    if (h == cur->GetHandle() || h == db->GetHandle() || h == s->GetHandle()) continue;
    TqrAbstractServerObject* o = nullptr;
    // Tries each id four ways: as a cursor and as the common base class, each without an owner and
    // with the session.
    for (const ClassInfo* cls : {&TqrAbstractCursor::StaticClass(), &TqrAbstractServerObject::StaticClass()})
      for (const TqrAbstractSession* owner : {static_cast<const TqrAbstractSession*>(nullptr),
                                              static_cast<const TqrAbstractSession*>(s)})
        accepted += TqrAbstractServerObject::ObjectFromHandle(*cls, owner, h, o) == 0;
  }
  EXPECT_EQ(accepted, 0);
}

TEST_F(Handles, StaleHandlesStayDeadWhenSlotsAreReused) {
  TqrAbstractSession* s = OpenSession();
  TqrAbstractDatabase* db = OpenDatabase(s);
  std::vector<uint32_t> stale;
  // One statement at a time is made and freed, so places given up can be taken again while the old
  // handles are kept.
  for (int i = 0; i < 3000; ++i) {
    TqrAbstractStatement* st = nullptr;
    ASSERT_EQ(db->StatementAlloc(st, 0), 0);
    stale.push_back(st->GetHandle());
    TqrAbstractServerObject::SafeFree(st);
  }
  TqrAbstractStatement* live = nullptr;
  ASSERT_EQ(db->StatementAlloc(live, 0), 0);
  for (uint32_t h : stale) {
    TqrAbstractStatement* o = nullptr;
    // The expected code allows for a repeated handle, so this loop checks only that lookups agree
    // with the handle values; the count below demands that no old handle equals the live one.
    ASSERT_EQ(TqrAbstractServerObject::ObjectFromHandle(s, h, o), h == live->GetHandle() ? 0 : 9990);
  }
  EXPECT_EQ(std::count(stale.begin(), stale.end(), live->GetHandle()), 0);
}

// ---------------------------------------------------------------------------
// Options

using Options = EngineFixture;

TEST_F(Options, EffectiveValuesComeFromTheWholeChainListsOnlyFromTheParent) {
  TqrAbstractSession* s = OpenSession();
  TqrAbstractDatabase* db = OpenDatabase(s);
  TqrAbstractCursor* cur = OpenCursor(db);
  // The chain runs from the cursor to the database, its transaction context and then the session.
  // The context in between is why an option set there reaches the cursor.
  ASSERT_EQ(db->GetParent(), db->GetTransContext());
  ASSERT_EQ(s->OptionSet("PRIORITY_REDUCTION_TIMEOUT", "250"), 0);
  ASSERT_EQ(db->GetTransContext()->OptionSet("NonStrictAssignment", "1"), 0);
  ASSERT_EQ(cur->OptionSet("INSERT_OPTIONS_VALIDATE", "False"), 0);

  std::string v;
  EXPECT_EQ(cur->OptionGetEffective("priority_reduction_timeout", v), 0);
  EXPECT_EQ(v, "250");
  EXPECT_EQ(cur->OptionGetEffective("NONSTRICTASSIGNMENT", v), 0);
  EXPECT_EQ(v, "1");
  // The plain read looks at the cursor alone. It also empties `v`, which still held "1" from the
  // call before.
  EXPECT_EQ(cur->OptionGet("PRIORITY_REDUCTION_TIMEOUT", v), 8712);
  EXPECT_EQ(v, "");
  EXPECT_EQ(cur->OptionGetEffective("SQL_DEFAULT_LOCALE", v), 8712);

  TqrStrings list;
  // The session's line is missing because the list goes up one step only, and the database has no
  // options yet.
  EXPECT_EQ(cur->OptionListEffective(list), 0);
  EXPECT_EQ(list, TqrStrings{"INSERT_OPTIONS_VALIDATE=False"});
  // The database now has a nearer value than the session, so the effective read below changes from
  // 250 to 500.
  ASSERT_EQ(db->OptionSet("PRIORITY_REDUCTION_TIMEOUT", "500"), 0);
  ASSERT_EQ(db->OptionSet("INSERT_OPTIONS_VALIDATE", "True"), 0);
  EXPECT_EQ(cur->OptionListEffective(list), 0);
  // Own lines first; a parent's line only when its name is not there yet.
  EXPECT_EQ(list, (TqrStrings{"INSERT_OPTIONS_VALIDATE=False", "PRIORITY_REDUCTION_TIMEOUT=500"}));
  EXPECT_EQ(cur->OptionGetEffective("PRIORITY_REDUCTION_TIMEOUT", v), 0);
  EXPECT_EQ(v, "500");
  EXPECT_EQ(cur->OptionList(list), 0);
  EXPECT_EQ(list, TqrStrings{"INSERT_OPTIONS_VALIDATE=False"});
  EXPECT_EQ(s->OptionListEffective(list), 0);  // a session has no parent
  EXPECT_EQ(list, TqrStrings{"PRIORITY_REDUCTION_TIMEOUT=250"});
}

// Records OptionChanged calls.
class WatchedObject : public TqrExtendableServerObject {
  QR_CLASS(WatchedObject, TqrExtendableServerObject)
 public:
  using TqrExtendableServerObject::TqrExtendableServerObject;
  // Removing an option arrives here as well, with an empty value.
  void OptionChanged(std::string_view name, std::string_view value) override {
    changes.push_back(std::string(name) + "=" + std::string(value));
  }
  std::vector<std::string> changes;
};

TEST(OptionList, RemoveEmptyValuesAndChangeNotices) {
  qrOwned<WatchedObject> o(create<WatchedObject>(nullptr));
  std::string v = "x";
  // `v` starts as "x" so that the failed read can be seen to empty it.
  EXPECT_EQ(o->OptionGet("A", v), 8712);
  EXPECT_EQ(v, "");
  EXPECT_EQ(o->OptionClear("A"), 8712);  // no list at all

  EXPECT_EQ(o->OptionSet("A", "1"), 0);
  // Replaces the value of "A" instead of adding a second option, since the clear below removes
  // everything under that name.
  EXPECT_EQ(o->OptionSet("a", "2"), 0);  // same name, other case
  EXPECT_EQ(o->OptionGet("A", v), 0);
  EXPECT_EQ(v, "2");
  EXPECT_EQ(o->OptionClear("A"), 0);  // the only option: the list goes
  EXPECT_EQ(o->OptionClear("A"), 8712);

  EXPECT_EQ(o->OptionSet("B", "x"), 0);
  EXPECT_EQ(o->OptionSet("B", ""), 0);  // an empty value removes the option
  EXPECT_EQ(o->OptionGet("B", v), 8712);
  EXPECT_EQ(o->OptionClear("B"), 8712);
  // Starts filled to show that the answer replaces the list instead of adding to it.
  TqrStrings list{"stale"};
  EXPECT_EQ(o->OptionList(list), 0);
  EXPECT_TRUE(list.empty());

  // Five entries for eight sets and clears: the three clears answered with 8712 changed nothing
  // and gave no notice. Names appear as the caller wrote them, hence "a=2".
  EXPECT_EQ(o->changes, (std::vector<std::string>{"A=1", "a=2", "A=", "B=x", "B="}));
}

TEST(OptionList, MergeAddsOnlyMissingNames) {
  qrOwned<TqrExtendableServerObject> o(create<TqrExtendableServerObject>(nullptr));
  TqrStrings target{"A=1", "b=2"};
  // Names are compared without case and the target's value wins: "B=9" meets "b" and "a=8" meets
  // "A", so both are dropped, while C and D are added at the end in their order.
  EXPECT_EQ(o->OptionMergeList(target, {"B=9", "C=3", "a=8", "D=4"}), 0);
  EXPECT_EQ(target, (TqrStrings{"A=1", "b=2", "C=3", "D=4"}));
}

TEST(OptionList, ParentChainWithoutSessions) {
  qrOwned<TqrExtendableServerObject> root(create<TqrExtendableServerObject>(nullptr));
  qrOwned<TqrExtendableServerObject> mid(create<TqrExtendableServerObject>(root.get()));
  qrOwned<TqrExtendableServerObject> leaf(create<TqrExtendableServerObject>(mid.get()));
  EXPECT_EQ(root->OptionSet("X", "root"), 0);
  std::string v;
  // The search starts at the parent and goes on past `mid`, which has no options, up to the root.
  EXPECT_EQ(leaf->OptionGetInherited("X", v), 0);
  EXPECT_EQ(v, "root");
  // The root has the option itself but no parent, and its own options don't count as inherited.
  EXPECT_EQ(root->OptionGetInherited("X", v), 8712);
  TqrStrings list;
  EXPECT_EQ(leaf->OptionListInherited(list), 0);  // only the parent's own lines
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(mid->OptionListInherited(list), 0);
  EXPECT_EQ(list, TqrStrings{"X=root"});
}

TEST(OptionList, LockedOptionsSurviveConcurrentUse) {
  qrOwned<TqrLockedOptionsExtendableServerObject> o(create<TqrLockedOptionsExtendableServerObject>(nullptr));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Each thread uses a name of its own, so it can expect to read back exactly what it wrote,
      // while all four change the same list.
      std::string name = "OPT" + std::to_string(t), v;
      for (int i = 0; i < 500; ++i) {
        EXPECT_EQ(o->OptionSet(name, std::to_string(i)), 0);
        EXPECT_EQ(o->OptionGet(name, v), 0);
        EXPECT_EQ(v, std::to_string(i));
        // Only the code is checked, as the other threads change the contents all the time.
        TqrStrings list;
        EXPECT_EQ(o->OptionList(list), 0);
        // Clearing in the odd rounds makes options come and go while others read. The clear must
        // succeed because this thread has just set the name.
        if (i % 2) {
          EXPECT_EQ(o->OptionClear(name), 0);
        }
      }
    });
  for (auto& t : threads) t.join();
}

TEST_F(Options, PublicOperationsOfTimeoutObjectsTakeTheSessionLock) {
  TqrAbstractSession* s = OpenSession();
  TqrAbstractDatabase* db = OpenDatabase(s);
  // Held by this thread until after the join, so the other thread has to be refused at once; if it
  // waited for the lock, the join would not return.
  s->GetLock()->Acquire();
  int32_t refused = 0;
  // The refusal is raised, not returned, so the code has to be caught.
  std::thread t([&] { refused = ErrorOf([&] { (void)db->OptionSet("A", "1"); }); });
  t.join();
  s->GetLock()->Release();
  EXPECT_EQ(refused, 8455);
  std::string v;
  // Nothing was stored by the refused call. This read takes the lock itself, and the next line
  // checks that it was given back.
  EXPECT_EQ(db->OptionGet("A", v), 8712);
  EXPECT_EQ(s->GetLock()->GetOwnerThreadId(), 0u);
  // The inner operations take no lock of their own.
  s->GetLock()->Acquire();
  // Succeeds although another thread holds the lock, so callers of the inner operation must see to
  // the locking themselves.
  std::thread t2([&] { EXPECT_EQ(db->OptionStore("A", "1"), 0); });
  t2.join();
  s->GetLock()->Release();
}

// ---------------------------------------------------------------------------
// Extenders

// Attaches a recording extender to every object the engine makes.
class AttachingObserver : public TqrStateComponent, public IqrServerEngineObserver {
 public:
  explicit AttachingObserver(TqrEngineExtenderOwner* owner) : TqrStateComponent(nullptr), owner_(owner) {}
  // Runs before the object sends its created notice, so an extender attached here receives that
  // notice too.
  void ServerObjectCreated(TqrAbstractServerObject* object) override {
    created.push_back(object);
    if (auto* e = dynamic_cast<TqrExtendableServerObject*>(object)) {
      auto* x = create<RecordingExtender>(owner_, e, &log, std::string(object->ClassName()));
      // Copied when the object is made: a later change to the observer's `refuse` or `answer`
      // touches only objects created after it.
      x->refuse = refuse;
      x->answer = answer;
    }
  }
  void ServerObjectDestroyed(TqrAbstractServerObject* object) override { destroyed.push_back(object); }

  // The pointers in `destroyed` are there to be counted; the objects behind them are gone.
  std::vector<TqrAbstractServerObject*> created, destroyed;
  std::vector<std::string> log;
  std::vector<uint8_t> refuse;
  int32_t answer = 0;

 private:
  TqrEngineExtenderOwner* owner_;
};

using Extenders = EngineFixture;

TEST_F(Extenders, CreationAndDestructionNoticesInOrder) {
  qrOwned<AttachingObserver> observer(create<AttachingObserver>(&extenderOwner));
  observer->SetActive(true);
  engine->AddNotifyLink(observer.get());
  TqrAbstractSession* s = OpenSession();
  TqrAbstractDatabase* db = OpenDatabase(s);
  // Action 0 is the object's own creation and 2 tells the session of a new child. The session gets
  // 2 twice, for the context and for the database.
  EXPECT_EQ(observer->log, (std::vector<std::string>{
                               "TqrMemorySession:0",
                               "TqrMemoryTransContext:0", "TqrMemorySession:2",  // the database's own context
                               "TqrMemoryDatabase:0", "TqrMemorySession:2"}));
  observer->log.clear();
  auto* ext = db->FindExtender<RecordingExtender>();
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(ext->notices[0].action, qreaCreated);
  // In the expected log 1 is the object's own destruction and 3 tells the session of it. The
  // context's closing shows twice, once from the database's shutdown and once from its own.
  TqrAbstractServerObject::SafeFree(db);
  // The database's shutdown closes its own context too, before freeing it.
  EXPECT_EQ(observer->log, (std::vector<std::string>{"TqrMemoryDatabase:1", "TqrMemorySession:3",
                                                     "TqrMemoryDatabase:closing", "TqrMemoryTransContext:closing",
                                                     "TqrMemoryTransContext:1", "TqrMemorySession:3",
                                                     "TqrMemoryTransContext:closing"}));
  // The database and the context that came with it.
  EXPECT_EQ(observer->destroyed.size(), 2u);
  EXPECT_EQ(extenderOwner.GetFirstExtender(), s->FindExtender<RecordingExtender>());  // the others went
  TqrAbstractServerObject::SafeFree(s);
  // The engine lives until TearDown but the observer goes when the test ends, so the link has to
  // be cut here.
  engine->RemoveNotifyLink(observer.get());
}

TEST_F(Extenders, ChildNoticesCarryTheChild) {
  TqrAbstractSession* s = OpenSession();
  // Attached after the session was opened, so its list starts with the session's first child and
  // holds no creation of the session itself.
  auto* ext = create<RecordingExtender>(&extenderOwner, s);
  TqrAbstractDatabase* db = OpenDatabase(s);
  ASSERT_EQ(ext->notices.size(), 2u);  // the context, then the database
  EXPECT_EQ(ext->notices[1].action, qreaChildCreated);
  EXPECT_FALSE(ext->notices[1].before);
  EXPECT_EQ(ext->notices[1].child, db);
  TqrAbstractServerObject::SafeFree(db);
  EXPECT_EQ(ext->notices[2].action, qreaChildDestroying);
  EXPECT_TRUE(ext->notices[2].before);
  // The database is freed by now; the pointer is compared but not followed.
  EXPECT_EQ(ext->notices[2].child, db);
}

TEST_F(Extenders, RefusedCreationFailsWithTheEngineClassAndIsNotCounted) {
  TqrAbstractSession* s = OpenSession();
  auto* ext = create<RecordingExtender>(&extenderOwner, s);
  // Set on the session's extender, so the refusal comes from the parent when it is told of a new
  // child.
  ext->refuse = {qreaChildCreated};
  ext->answer = 10760;
  TqrAbstractDatabase* db = nullptr;
  // The context is refused first; DatabaseOpen turns the failure into its code.
  EXPECT_EQ(s->DatabaseOpen(db, "Path", "/x", nullptr, omReadWrite, smShared, 0), 10760);
  EXPECT_EQ(db, nullptr);
  // The refused context must be neither counted nor left in the session's lists, and the database
  // must not appear at all.
  EXPECT_EQ(Count(skDatabases), 0);
  EXPECT_EQ(Count(skTransContexts), 0);
  EXPECT_EQ(s->GetFirstDatabase(), nullptr);
  EXPECT_EQ(s->GetFirstTransContext(), nullptr);

  TqrAbstractTransContext* tc = nullptr;
  // Made directly, the same refusal comes as an exception; DatabaseOpen above turned it into a
  // code.
  ExpectError<EqrMemoryEngineException>([&] { create<TqrMemoryTransContext>(s, 0u); }, 10760);
  // With the refusal lifted the same session takes a context, so the failures before did it no
  // lasting harm.
  ext->refuse.clear();
  EXPECT_EQ(s->TransContextCreate(tc, 0), 0);
  EXPECT_EQ(Count(skTransContexts), 1);
}

TEST_F(Extenders, FirstNonZeroAnswerStopsAndEngineExceptionsBecomeCodes) {
  // Declared before `o` so that it outlives the extenders, which go with `o` and write to it.
  std::vector<std::string> log;
  qrOwned<TqrExtendableServerObject> o(create<TqrExtendableServerObject>(nullptr));
  auto* a = create<RecordingExtender>(&extenderOwner, o.get(), &log, "a");
  auto* b = create<RecordingExtender>(&extenderOwner, o.get(), &log, "b");
  create<RecordingExtender>(&extenderOwner, o.get(), &log, "c");
  b->refuse = {20};
  b->answer = 9734;
  // The first extender answers zero, the second refuses, and the third is not asked, which is why
  // "c:20" is missing from the log.
  EXPECT_EQ(o->NotifyExtenders(20, true), 9734);
  EXPECT_EQ(log, (std::vector<std::string>{"a:20", "b:20"}));
  // Throws for one action only, so other notices to this extender still pass.
  a->onNotify = [](uint8_t action, bool) {
    if (action == 21) throw EqrBaseException(10039);
  };
  EXPECT_EQ(o->NotifyExtenders(21, true), 10039);
  a->onNotify = [](uint8_t action, bool) {
    if (action == 22) throw std::runtime_error("not an engine exception");
  };
  // An exception that is not the engine's is not turned into a code but passes through to the
  // caller.
  EXPECT_THROW((void)o->NotifyExtenders(22, true), std::runtime_error);
  EXPECT_EQ(o->FindExtender<RecordingExtender>(), a);
  // The search accepts a base class and gives the extender attached first.
  EXPECT_EQ(o->FindExtender(TqrBaseEngineExtender::StaticClass()), a);
  // Shutdown closes every extender even when one raises.
  log.clear();
  a->onClosing = [] { throw EqrBaseException(15521); };
  o->Shutdown();
  EXPECT_EQ(log, (std::vector<std::string>{"a:closing", "b:closing", "c:closing"}));
  // Both hooks are taken off before `o` is freed, so they can't raise during its destruction.
  a->onClosing = nullptr;
  a->onNotify = nullptr;
}

TEST_F(Extenders, FreeingAnExtenderUnlinksItFromBothLists) {
  qrOwned<TqrExtendableServerObject> o(create<TqrExtendableServerObject>(nullptr));
  auto* a = create<RecordingExtender>(&extenderOwner, o.get());
  auto* b = create<RecordingExtender>(&extenderOwner, o.get());
  // Frees one extender while its object lives on; the owner's list and the object's list must both
  // move on to the second.
  qr::free(a);
  EXPECT_EQ(extenderOwner.GetFirstExtender(), b);
  EXPECT_EQ(o->FindExtender<RecordingExtender>(), b);
  // The object takes its remaining extender along, which empties the owner's list.
  o.reset();
  EXPECT_EQ(extenderOwner.GetFirstExtender(), nullptr);
}

// A direct execution whose last step is refused leaves nothing behind: the
// cursor the execution made goes with the statement.
TEST_F(Extenders, DirectExecutionFreesWhatAFailedStepMade) {
  qrOwned<AttachingObserver> observer(create<AttachingObserver>(&extenderOwner));
  observer->SetActive(true);
  engine->AddNotifyLink(observer.get());
  TqrAbstractSession* s = OpenSession();
  TqrAbstractDatabase* db = OpenDatabase(s);
  // Only the table is wanted here: the cursor goes at once, and T stays for the statements below
  // to select from.
  TqrAbstractServerObject::SafeFree(OpenCursor(db, "T"));
  const int32_t cursors = Count(skCursors);
  // Reaches only objects made from now on, so the statement created by the execution is refused
  // while the session and database keep answering zero.
  observer->refuse = {qreaStatementGetParams};
  observer->answer = qrErrLockTimeout;
  TqrSqlParamList params = {{"X", 3, 3, {9}}};
  qrOwned<TqrMemoryStream> out(create<TqrMemoryStream>());
  TqrAbstractCursor* cursor = nullptr;
  uint8_t stage = 0;
  EXPECT_EQ(db->StatementExecDirect(1000, 0, u"select * from T", nullptr, params, nullptr, &cursor, omReadOnly,
                                    nullptr, out.get(), stage),
            qrErrLockTimeout);
  // The stage tells how far the execution got: 4 when the last step is refused, 5 when the whole
  // of it succeeds, as below.
  EXPECT_EQ(stage, 4);
  EXPECT_EQ(cursor, nullptr);
  // The cursor made before the refused step must be gone again, so the count is back at its
  // earlier value.
  EXPECT_EQ(Count(skCursors), cursors);
  EXPECT_EQ(Count(skStatements), 0);
  observer->refuse.clear();
  EXPECT_EQ(db->StatementExecDirect(1000, 0, u"select * from T", nullptr, params, nullptr, &cursor, omReadOnly,
                                    nullptr, out.get(), stage),
            0);
  EXPECT_EQ(stage, 5);
  ASSERT_NE(cursor, nullptr);
  // After a success the cursor belongs to the caller, who has to free it; no statement may be left
  // after that either.
  TqrAbstractServerObject::SafeFree(cursor);
  EXPECT_EQ(Count(skStatements), 0);
  TqrAbstractServerObject::SafeFree(db);
  TqrAbstractServerObject::SafeFree(s);
  engine->RemoveNotifyLink(observer.get());
}

}  // namespace
