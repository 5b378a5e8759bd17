// The engine contract's rules as the server engine keeps them: live-object
// counts, own and shared transaction contexts, extender notices and
// refusals, the session lock against a second thread, failure clean-up and
// handles.
#include "server_world.h"
#include "tests/support/engine_errors.h"
#include <atomic>
#include <thread>

namespace qr::server_test {
namespace {

// Records the notices an extender gets and can refuse one action. A test creates it on a database
// or folder, runs operations and compares `seen`; `onNotify` lets a test act from inside a notice.
class Recorder : public TqrBaseEngineExtender {
  QR_CLASS(Recorder, TqrBaseEngineExtender)
 public:
  using TqrBaseEngineExtender::TqrBaseEngineExtender;
  int32_t Notify(uint8_t action, bool before, TqrNotifyArgs) override {
    // The sign keeps both halves of an operation apart: action 15 is stored as 15 before and -15
    // after.
    seen.push_back(static_cast<int>(action) * (before ? 1 : -1));
    if (onNotify) onNotify(action, before);
    // Only the notice before can answer with an error; the notice after returns 0 even for the
    // refused action.
    return action == refuse && before ? answer : 0;
  }
  std::vector<int> seen;  // action, negative for the notice after
  // 255 stands for refusing nothing, and a test sets it back to that to end a refusal.
  uint8_t refuse = 255;
  int32_t answer = 0;
  std::function<void(uint8_t, bool)> onNotify;
};

class Conformance : public ServerWorld {
 protected:
  int32_t Count(TqrServerObjectKind k) { return engine->GetObjectCount(k); }
  // The tests pass this as owner to each Recorder they create and do not free the recorders
  // themselves.
  TqrEngineExtenderOwner owner;
};

TEST_F(Conformance, LiveObjectsAreCountedAndStopFreesThem) {
  TqrServerSession* s = Session();
  TqrServerDatabase* d = Open(s, dir.path);
  TqrAbstractTransContext* c = nullptr;
  ASSERT_EQ(s->TransContextCreate(c, 0), 0);
  EXPECT_EQ(Count(skSessions), 1);
  EXPECT_EQ(Count(skDatabases), 1);
  EXPECT_EQ(Count(skTransContexts), 2);  // the database's own and c
  ASSERT_NE(d, nullptr);
  // Session, database and context are all still open here, so the zero counts below come from the
  // stop alone. The pointers must not be used afterwards.
  engine->ChangeState(qrcsStopped);
  for (auto k : {skSessions, skDatabases, skTransContexts}) EXPECT_EQ(Count(k), 0) << k;
  EXPECT_EQ(engine->FolderCount(), 0u);
}

TEST_F(Conformance, DatabaseWithoutAContextUsesItsOwnAndSharedContextsPassOnLevels) {
  TqrServerSession* s = Session();
  TqrServerDatabase* own = Open(s, dir.path);
  ASSERT_NE(own->GetOwnTransContext(), nullptr);
  EXPECT_EQ(own->TransactionStart(false, false), 0);
  int32_t level = -1;
  EXPECT_EQ(own->TransactionGetLevel(level), 0);
  EXPECT_EQ(level, 0);
  TqrAbstractTransContext* tc = nullptr;
  ASSERT_EQ(s->TransContextCreate(tc, 0), 0);
  TqrAbstractDatabase* a = nullptr;
  TqrAbstractDatabase* b = nullptr;
  ASSERT_EQ(s->DatabaseOpen(a, "Path", dir.path, tc, omReadWrite, smShared, 0), 0);
  ASSERT_EQ(s->DatabaseOpen(b, "Path", dir.path, tc, omReadWrite, smShared, 0), 0);
  ASSERT_EQ(a->TransactionStart(false, false), 0);
  ASSERT_EQ(b->TransactionStart(false, false), 0);
  EXPECT_EQ(a->TransactionGetLevel(level), 0);
  // Levels count from 0 and belong to the context: the start through `a` gives 0, the one through
  // `b` raises it to 1, and `a` sees that.
  EXPECT_EQ(level, 1);
  // Freeing the shared context gives each database one of its own.
  TqrAbstractServerObject::SafeFree(tc);
  EXPECT_NE(a->GetOwnTransContext(), nullptr);
  // The replacement context starts without a transaction, so the level 1 reached on the shared one
  // is gone.
  EXPECT_EQ(a->TransactionGetLevel(level), qrErrNoTransaction);
}

TEST_F(Conformance, ExtenderNoticesSurroundTableOperationsAndARefusalStopsThem) {
  TqrServerDatabase* d = Open(Session(), dir.path);
  auto* r = qr::create<Recorder>(&owner, d);
  ASSERT_EQ(d->TableBuild(false, "T", "", Dictionary().get(), tsPersistent, false), 0);
  TqrStrings list;
  ASSERT_EQ(d->TableGetList(list), 0);
  // Two operations, each a pair in call order: the build gives 15 and -15, the listing 28 and -28.
  EXPECT_EQ(r->seen, (std::vector<int>{15, -15, 28, -28}));
  r->refuse = qreaTableBuild;
  r->answer = qrErrNotSupported;
  // The recorder's answer comes back as the result of the build, and no table file may be left on
  // disk.
  EXPECT_EQ(d->TableBuild(false, "U", "", Dictionary().get(), tsPersistent, false), qrErrNotSupported);
  EXPECT_FALSE(std::filesystem::exists(dir.path + "/U.qr1"));
  // The folder hears of the folder-level step.
  auto* f = qr::create<Recorder>(&owner, d->Folder());
  r->refuse = 255;
  ASSERT_EQ(d->TableDelete("T", ""), 0);
  EXPECT_EQ(f->seen, (std::vector<int>{24, -24}));
}

TEST_F(Conformance, OperationFromASecondThreadIsRefusedAtOnce) {
  TqrServerDatabase* d = Open(Session(), dir.path);
  auto* r = qr::create<Recorder>(&owner, d);
  std::atomic<bool> inside{false}, release{false};
  // Parks the second thread inside TableGetList, in the notice before, so that the operation is
  // surely under way when the main thread tries its own.
  r->onNotify = [&](uint8_t action, bool before) {
    if (action == qreaTableGetList && before) {
      inside = true;
      while (!release) std::this_thread::yield();
    }
  };
  std::thread t([&] {
    TqrStrings list;
    (void)d->TableGetList(list);
  });
  while (!inside) std::this_thread::yield();
  // `release` is set only after this call returns, so a call that waited for the other thread
  // would hang the test instead of failing it.
  EXPECT_EQ(test::ErrorOf([&] { return d->TransactionStart(false, false); }), qrErrIllegalReentry);
  release = true;
  t.join();
  // The callback holds references to this test's locals, so it is detached before further work and
  // before they go out of scope.
  r->onNotify = nullptr;
  EXPECT_EQ(d->TransactionStart(false, false), 0);
}

TEST_F(Conformance, FailedSessionFreesItsObjectsAndRefusesOperations) {
  TqrServerSession* s = Session();
  TqrServerDatabase* d = Open(s, dir.path);
  // Read while the database lives; failing the session frees `d`, and only the number can be used
  // after that.
  const uint32_t handle = d->GetHandle();
  qrMarkSessionFailed(s, true);
  EXPECT_EQ(s->GetFirstDatabase(), nullptr);
  TqrAbstractServerObject* o = nullptr;
  EXPECT_EQ(TqrAbstractServerObject::ObjectFromHandle(TqrAbstractServerObject::StaticClass(), s, handle, o),
            qrErrInvalidHandle);
  EXPECT_EQ(test::ErrorOf([&] { return s->PasswordAdd("x"); }), qrErrInvalidHandle);
  EXPECT_EQ(Count(skDatabases), 0);
}

TEST_F(Conformance, HandlesOfAnotherSessionAreRefused) {
  TqrServerSession* s = Session();
  TqrServerSession* other = Session();
  TqrServerDatabase* d = Open(s, dir.path);
  TqrServerDatabase* found = nullptr;
  EXPECT_EQ(TqrAbstractServerObject::ObjectFromHandle(s, d->GetHandle(), found), 0);
  EXPECT_EQ(found, d);
  // The same handle that `s` resolved just above: a handle counts only within the session that
  // owns the object.
  EXPECT_EQ(TqrAbstractServerObject::ObjectFromHandle(other, d->GetHandle(), found), qrErrInvalidHandle);
  TqrAbstractDatabase* foreign = nullptr;
  TqrAbstractTransContext* tc = nullptr;
  ASSERT_EQ(other->TransContextCreate(tc, 0), 0);
  // The rule covers objects passed by pointer too: `s` may not open a database on a context
  // created by `other`.
  EXPECT_EQ(s->DatabaseOpen(foreign, "Path", dir.path, tc, omReadWrite, smShared, 0), qrErrInvalidHandle);
}

}  // namespace
}  // namespace qr::server_test
