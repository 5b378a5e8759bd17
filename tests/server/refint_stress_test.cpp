// References under load: a 5,000-deep chain of rows of one table, each the
// parent of the next, deleted from its head through clone targets on an
// 8 MB stack; and masters and details changed from four sessions at once.
#include "tests/server/refint_world.h"
#include <atomic>
#include <pthread.h>
#include <random>
#include <set>
#include <thread>

namespace qr::server_test {
namespace {

using Table = std::vector<std::vector<int32_t>>;

// Runs f on a thread with an 8 MB stack (what a session's thread has).
void OnEightMegabyteStack(std::function<void()> f) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 8u << 20), 0);
  pthread_t thread;
  auto body = [](void* p) -> void* {
    (*static_cast<std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, &f), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

class RefIntStress : public ServerWorld {};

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
  OnEightMegabyteStack([&] {
    // The session's lock binds it to the thread that uses it.
    result = rows.Delete(1);
  });
  RecordProperty("delete_result", result);
  int64_t count = -1;
  ASSERT_EQ(c->GetRecordCountEx(0, count, false), 0);
  if (result == 0) EXPECT_EQ(count, 0);
  else EXPECT_EQ(count, kDepth) << "a refused cascade keeps every row (code " << result << ")";
  int32_t level = -1;
  EXPECT_EQ(db->TransactionGetLevel(level), qrErrNoTransaction);
}

// Four sessions insert and delete customers (cascading to their orders),
// insert orders (each needing its customer) and change customer keys
// (blocked while orders exist), all at once.  After every refused change
// the session checks, in a snapshot, that every order has its customer.
TEST_F(RefIntStress, FourSessionsKeepMastersAndDetailsConsistent) {
  Start();
  {
    TqrServerSession* s = Session();
    TqrServerDatabase* db = Open(s, dir.path);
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
    TqrAbstractServerObject::SafeFree(s);
  }
  std::atomic<int> inconsistencies{0}, refused{0}, done{0};
  auto worker = [&](int n) {
    TqrAbstractSession* s = nullptr;
    if (engine->SessionOpen(s, "", "", "", 2000) != 0) return;
    TqrAbstractDatabase* db = nullptr;
    TqrAbstractCursor *cc = nullptr, *oc = nullptr;
    if (s->DatabaseOpen(db, "Path", dir.path, nullptr, omReadWrite, smShared, 2000) == 0 &&
        db->CursorOpen(cc, "Customers", "", omReadWrite, smShared, 2000, false) == 0 &&
        db->CursorOpen(oc, "Orders", "", omReadWrite, smShared, 2000, false) == 0) {
      Rows customers(cc), orders(oc);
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
        // A snapshot sees one committed state of both tables.
        if (db->TransactionStart(false, true) != 0) continue;
        std::set<int32_t> ids;
        for (const auto& row : customers.All()) ids.insert(row[0]);
        for (const auto& row : orders.All())
          if (row[1] != INT32_MIN && !ids.count(row[1])) ++inconsistencies;
        (void)db->TransactionRollback();
      }
      ++done;
    }
    TqrAbstractServerObject::SafeFree(s);
  };
  std::vector<std::thread> threads;
  for (int n = 1; n <= 4; ++n) threads.emplace_back(worker, n);
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), 4);
  EXPECT_GT(refused.load(), 0);
  EXPECT_EQ(inconsistencies.load(), 0);
}

}  // namespace
}  // namespace qr::server_test
