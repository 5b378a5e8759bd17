// References under load: a 5,000-deep chain of rows of one table, each the
// parent of the next, deleted from its head through clone targets on an
// 8 MB stack; and masters and details changed from four sessions at once.
#include "foundation/sanitizers.h"
#include "foundation/thread_deadline.h"
#include "tests/server/refint_world.h"
#include <atomic>
#include <chrono>
#include <functional>
#include <pthread.h>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

namespace qr::server_test {
namespace {

using Table = std::vector<std::vector<int32_t>>;

// The stack of a session's thread: 8 MB.  ThreadSanitizer keeps the whole
// call stack of every allocation, so its memory grows with the square of
// the cascade's depth (past 8 GB a few hundred levels into this chain);
// there the stack is 2 MB, so the engine's guard (it keeps 1 MB in
// reserve) ends the chain part way (under 1 GB) and the refusal path, with
// every nested level rolled back, is the one checked.
#if QR_TSAN
constexpr size_t kSessionStack = 2u << 20;
constexpr bool kGuardEndsTheChain = true;
#else
constexpr size_t kSessionStack = 8u << 20;
constexpr bool kGuardEndsTheChain = false;
#endif

// Runs f on a thread with a session thread's stack.
void OnSessionStack(std::function<void()> f) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, kSessionStack), 0);
  pthread_t thread;
  auto body = [](void* p) -> void* {
    (*static_cast<std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, &f), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

void BuildMastersAndDetails(TqrServerDatabase* db);

// Customers and Orders, each read and written from two sessions.
struct TwoSessions {
  TqrServerDatabase* adb;
  Rows aCustomers, aOrders, bCustomers, bOrders;
};

class RefIntStress : public ServerWorld {
 protected:
  // Session a (lock time-out 2000 ms) builds Customers and Orders; session
  // b waits for locks bTimeout ms.
  TwoSessions OpenTwoSessions(uint32_t bTimeout) {
    TqrServerDatabase* adb = Open(Session(), dir.path);
    BuildMastersAndDetails(adb);
    TqrServerDatabase* bdb = Open(Session(bTimeout), dir.path);
    auto rows = [](TqrServerDatabase* db, const char* table, uint32_t timeout) {
      TqrAbstractCursor* c = nullptr;
      if (db->CursorOpen(c, table, "", omReadWrite, smShared, timeout, false) != 0)
        throw std::runtime_error(std::string("cannot open ") + table);
      return Rows(c);
    };
    return {adb, rows(adb, "Customers", 2000), rows(adb, "Orders", 2000), rows(bdb, "Customers", bTimeout),
            rows(bdb, "Orders", bTimeout)};
  }

  // Builds Customers and Orders, then runs `work(n, db, customers, orders)`
  // on `sessions` threads at once, each in a session of its own (n from 1)
  // whose lock requests wait at most `lockTimeout` ms; answers how many ran
  // their work to the end.
  int RunSessions(int sessions, uint32_t lockTimeout,
                  const std::function<void(int, TqrAbstractDatabase*, Rows&, Rows&)>& work) {
    Start();
    {
      TqrServerSession* s = Session();
      BuildMastersAndDetails(Open(s, dir.path));
      TqrAbstractServerObject::SafeFree(s);
    }
    std::atomic<int> done{0};
    auto worker = [&](int n) {
      TqrAbstractSession* s = nullptr;
      if (engine->SessionOpen(s, "", "", "", lockTimeout) != 0) return;
      TqrAbstractDatabase* db = nullptr;
      TqrAbstractCursor *cc = nullptr, *oc = nullptr;
      if (s->DatabaseOpen(db, "Path", dir.path, nullptr, omReadWrite, smShared, lockTimeout) == 0 &&
          db->CursorOpen(cc, "Customers", "", omReadWrite, smShared, lockTimeout, false) == 0 &&
          db->CursorOpen(oc, "Orders", "", omReadWrite, smShared, lockTimeout, false) == 0) {
        Rows customers(cc), orders(oc);
        work(n, db, customers, orders);
        ++done;
      }
      TqrAbstractServerObject::SafeFree(s);
    };
    std::vector<std::thread> threads;
    for (int n = 1; n <= sessions; ++n) threads.emplace_back(worker, n);
    for (auto& t : threads) t.join();
    return done.load();
  }
};

// Deleting the head of the chain either completes (every row gone) or
// answers a code and changes nothing; the process never dies of its stack.
TEST_F(RefIntStress, DeepSelfReferencingCascadeCompletesOrAnswersACode) {
  constexpr int32_t kDepth = 5000;
  TqrServerSession* s = Session(60000);
  TqrServerDatabase* db = Open(s, dir.path);
  qrOwned<TqrServerDataDict> d(qrNewItem<TqrServerDataDict>());
  d->GetFieldsDescriptor()->AddField("Id", "", TqrFieldType::qrtInt32, 0, 0, false);
  d->GetFieldsDescriptor()->AddField("Parent", "", TqrFieldType::qrtInt32, 0, 0, false);
  AddIndexOn(*d, "ById", {0}, true);
  AddIndexOn(*d, "ByParent", {1}, false);
  AddReference(*d, {"", "ByParent", {0}, {&TqrCascadeDeleteActionDescriptor::StaticClass()}});
  ASSERT_EQ(db->TableBuild(false, "N", "", d.get(), tsPersistent, false), 0);
  TqrAbstractCursor* c = nullptr;
  ASSERT_EQ(db->CursorOpen(c, "N", "", omReadWrite, smShared, 60000, false), 0);
  Rows rows(c);
  ASSERT_EQ(db->TransactionStart(false, false), 0);
  for (int32_t i = 1; i <= kDepth; ++i) ASSERT_EQ(rows.Insert({i, i == 1 ? INT32_MIN : i - 1}), 0);
  ASSERT_EQ(db->TransactionCommit(), 0);
  ASSERT_EQ(c->SwitchToIndex("ById", -1, false), 0);
  int32_t result = -1;
  OnSessionStack([&] {
    // The session's lock binds it to the thread that uses it.
    result = rows.Delete(1);
  });
  RecordProperty("delete_result", result);
  if (kGuardEndsTheChain) {
    EXPECT_EQ(result, qrErrRefIntNestingTooDeep);
  }
  int64_t count = -1;
  ASSERT_EQ(c->GetRecordCountEx(0, count, false), 0);
  if (result == 0) EXPECT_EQ(count, 0);
  else EXPECT_EQ(count, kDepth) << "a refused cascade keeps every row (code " << result << ")";
  int32_t level = -1;
  EXPECT_EQ(db->TransactionGetLevel(level), qrErrNoTransaction);
}

// Customers(Id; ById) whose orders go with them (cascade-delete) and whose
// key cannot change while orders exist (block-modify); Orders(OrderId,
// CustId; ByOrder, ByCust) whose customer must exist.
void BuildMastersAndDetails(TqrServerDatabase* db) {
  qrOwned<TqrServerDataDict> m(qrNewItem<TqrServerDataDict>());
  m->GetFieldsDescriptor()->AddField("Id", "", TqrFieldType::qrtInt32, 0, 0, false);
  AddIndexOn(*m, "ById", {0}, true);
  AddReference(*m, {"Orders", "ByCust", {0},
                    {&TqrCascadeDeleteActionDescriptor::StaticClass(),
                     &TqrBlockModifyActionDescriptor::StaticClass()}});
  qrOwned<TqrServerDataDict> o(qrNewItem<TqrServerDataDict>());
  o->GetFieldsDescriptor()->AddField("OrderId", "", TqrFieldType::qrtInt32, 0, 0, false);
  o->GetFieldsDescriptor()->AddField("CustId", "", TqrFieldType::qrtInt32, 0, 0, false);
  AddIndexOn(*o, "ByOrder", {0}, true);
  AddIndexOn(*o, "ByCust", {1}, false);
  AddReference(*o, {"Customers", "ById", {1}, {&TqrTargetRequiredActionDescriptor::StaticClass()}});
  ASSERT_EQ(db->TableBuild(false, "Customers", "", m.get(), tsPersistent, false), 0);
  ASSERT_EQ(db->TableBuild(false, "Orders", "", o.get(), tsPersistent, false), 0);
}

// Reads every row of both tables inside a transaction that takes each
// table's shared lock on its first read and keeps it to its end, so no
// change can commit between the two reads.  False when a read failed (a
// lock wait that gave up), which proves nothing either way.
bool ConsistentlyRead(TqrAbstractDatabase* db, Rows& customers, Rows& orders, int& orphans) {
  if (db->TransactionStart(false, false) != 0) return false;
  std::set<int32_t> ids;
  bool complete = true;
  auto read = [&](Rows& rows, auto&& row) {
    int32_t r = rows.cursor->SetToBegin();
    while (r == 0 && (r = rows.cursor->RecordGetNext(qrltNoLock, rows.record.data())) == 0) row(rows);
    if (r != qrErrEndOfTable) complete = false;
  };
  read(customers, [&](Rows& c) { ids.insert(c.Value(0)); });
  std::vector<int32_t> owners;
  if (complete) read(orders, [&](Rows& o) { owners.push_back(o.Value(1)); });
  (void)db->TransactionRollback();
  if (!complete) return false;
  for (int32_t owner : owners)
    if (owner != INT32_MIN && !ids.count(owner)) ++orphans;
  return true;
}

// Why the checker below does not read in a snapshot: a snapshot sees each
// table as it was when it first read that table, so two commits made
// between its reads of Customers and of Orders (a customer, then its
// order) show it the order without the customer, though every committed
// state had both.
TEST_F(RefIntStress, ASnapshotSeesEachTableAsItWasWhenItFirstReadIt) {
  auto [adb, aCustomers, aOrders, bCustomers, bOrders] = OpenTwoSessions(2000);
  ASSERT_EQ(adb->TransactionStart(false, true), 0);
  EXPECT_EQ(aCustomers.All(), Table{});
  ASSERT_EQ(bCustomers.Insert({5}), 0);
  ASSERT_EQ(bOrders.Insert({50, 5}), 0);
  EXPECT_EQ(aOrders.All(), (Table{{50, 5}}));
  EXPECT_EQ(aCustomers.All(), Table{});
  ASSERT_EQ(adb->TransactionRollback(), 0);
  int orphans = 0;
  ASSERT_TRUE(ConsistentlyRead(adb, aCustomers, aOrders, orphans));
  EXPECT_EQ(orphans, 0);
}

// A detail's check of its master holds the master table's shared lock to
// the end of the detail's transaction, and a cascade holds the detail
// table's: while either transaction runs, the other session's conflicting
// change waits and then gives up (10249) instead of committing an order
// without its customer.
TEST_F(RefIntStress, AReferenceCheckHoldsItsLockUntilCommit) {
  auto [adb, aCustomers, aOrders, bCustomers, bOrders] = OpenTwoSessions(50);
  ASSERT_EQ(aCustomers.Insert({1}), 0);
  ASSERT_EQ(aCustomers.Insert({2}), 0);

  // The order's check read customer 1: its deletion waits for the commit.
  ASSERT_EQ(adb->TransactionStart(false, false), 0);
  ASSERT_EQ(aOrders.Insert({10, 1}), 0);
  EXPECT_EQ(bCustomers.Delete(1), qrErrLockTimeout);
  ASSERT_EQ(adb->TransactionCommit(), 0);
  EXPECT_EQ(bCustomers.All(), (Table{{1}, {2}}));

  // The deletion of customer 2 is not committed: an order for it waits.
  ASSERT_EQ(adb->TransactionStart(false, false), 0);
  ASSERT_EQ(aCustomers.Delete(2), 0);
  EXPECT_EQ(bOrders.Insert({20, 2}), qrErrLockTimeout);
  ASSERT_EQ(adb->TransactionCommit(), 0);
  EXPECT_EQ(bOrders.Insert({20, 2}), qrErrMasterMissing);

  // Once the order's transaction ends, the cascade takes the order.
  ASSERT_EQ(bCustomers.Delete(1), 0);
  EXPECT_EQ(bOrders.All(), Table{});
  EXPECT_EQ(bCustomers.All(), Table{});
}

// A record lock held by another session is waited for within the call's
// own time-out, whatever deadline earlier work left on the thread: released
// meanwhile, it is granted.
TEST_F(RefIntStress, ABlockedRecordLockWaitsWithinTheCallsTimeout) {
  auto [adb, aCustomers, aOrders, bCustomers, bOrders] = OpenTwoSessions(5000);
  ASSERT_EQ(aCustomers.Insert({1}), 0);
  ASSERT_EQ(aCustomers.Find(1), 0);
  ASSERT_EQ(aCustomers.cursor->RecordGet(qrltWriteLock, aCustomers.record.data()), 0);
  ASSERT_EQ(bCustomers.Find(1), 0);
  std::thread release([&holder = aCustomers] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (void)holder.cursor->RecordLockRelease(true);
  });
  qrSetThreadTimeout(1, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(bCustomers.cursor->RecordGet(qrltWriteLock, bCustomers.record.data()), 0);
  release.join();
  EXPECT_EQ(bCustomers.cursor->RecordLockRelease(true), 0);
}

// Four sessions insert and delete customers (cascading to their orders),
// insert orders (each needing its customer) and change customer keys
// (blocked while orders exist), all at once.  After every refused change
// the session checks that every order has its customer.
TEST_F(RefIntStress, FourSessionsKeepMastersAndDetailsConsistent) {
  std::atomic<int> inconsistencies{0}, refused{0}, checked{0};
  const int done = RunSessions(4, 2000, [&](int n, TqrAbstractDatabase* db, Rows& customers, Rows& orders) {
    std::mt19937 random(static_cast<unsigned>(n));
    for (int step = 0; step < 60; ++step) {
      const int32_t cust = static_cast<int32_t>(random() % 8);
      int32_t r = 0;
      switch (random() % 4) {
        case 0: r = customers.Insert({cust}); break;
        case 1: r = orders.Insert({n * 1000 + step, cust}); break;
        case 2: r = customers.Delete(cust); break;
        case 3: r = customers.Modify(cust, 0, cust + 100); break;
      }
      if (r == 0 || r == qrErrEndOfTable) continue;
      ++refused;
      int orphans = 0;
      if (!ConsistentlyRead(db, customers, orders, orphans)) continue;
      ++checked;
      inconsistencies += orphans;
    }
  });
  EXPECT_EQ(done, 4);
  EXPECT_GT(refused.load(), 0);
  EXPECT_GT(checked.load(), 0);
  EXPECT_EQ(inconsistencies.load(), 0);
}

// Six sessions, each change inside a nested level of its own transaction:
// the nested commit moves its table links to the enclosing level while the
// other sessions' lock requests on the same tables read those links (a race
// ThreadSanitizer reports when the move is not under the table's padlock).
// The levels hold their table locks until the outer commit, so most lock
// waits end in their time-out: a short one keeps the run to seconds.
TEST_F(RefIntStress, SixSessionsCommittingNestedLevelsKeepMastersAndDetailsConsistent) {
  std::atomic<int> inconsistencies{0}, nestedCommits{0};
  const int done = RunSessions(6, 250, [&](int n, TqrAbstractDatabase* db, Rows& customers, Rows& orders) {
    std::mt19937 random(static_cast<unsigned>(n));
    for (int step = 0; step < 40; ++step) {
      if (db->TransactionStart(false, false) != 0) continue;
      if (db->TransactionStart(false, false) == 0) {
        const int32_t cust = static_cast<int32_t>(random() % 8);
        int32_t r = 0;
        switch (random() % 3) {
          case 0: r = customers.Insert({cust}); break;
          case 1: r = orders.Insert({n * 1000 + step, cust}); break;
          case 2: r = customers.Delete(cust); break;
        }
        if (r == 0 && db->TransactionCommit() == 0)
          ++nestedCommits;
        else
          (void)db->TransactionRollback();
      }
      if (db->TransactionCommit() != 0) (void)db->TransactionRollback();
    }
    int orphans = 0;
    if (ConsistentlyRead(db, customers, orders, orphans)) inconsistencies += orphans;
  });
  EXPECT_EQ(done, 6);
  EXPECT_GT(nestedCommits.load(), 0);
  EXPECT_EQ(inconsistencies.load(), 0);
}

}  // namespace
}  // namespace qr::server_test
