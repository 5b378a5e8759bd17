// The cursor's scope guards: a level of the operation's own goes unless
// committed, a record lock goes unless kept, on every way out of the scope.
#include "server/cursor/cursor_scopes.h"
#include "contract/object_call.h"
#include "server/cursor/server_cursor.h"
#include "server/server_database.h"
#include "tests/server/server_world.h"
#include <array>
#include <stdexcept>

namespace qr::server_test {
namespace {

class CursorScopes : public ServerWorld {
 protected:
  void SetUp() override {
    ServerWorld::SetUp();
    Start();
    db = Open(Session(), dir.path);
    qrOwned<TqrServerDataDict> dict = Dictionary();
    ASSERT_EQ(db->TableBuild(false, "T", "", dict.get(), tsPersistent, false), 0);
    cursor = OpenCursor(db);
  }
  TqrServerTableCursor* OpenCursor(TqrServerDatabase* d) {
    TqrAbstractCursor* c = nullptr;
    EXPECT_EQ(d->CursorOpen(c, "T", "", omReadWrite, smShared, 1000, false), 0);
    return static_cast<TqrServerTableCursor*>(c);
  }
  TqrServerDatabase* db = nullptr;
  TqrServerTableCursor* cursor = nullptr;
};

TEST_F(CursorScopes, AnOwnLevelIsRolledBackUnlessCommittedWhicheverWayItsScopeEnds) {
  TqrServerTransContext* context = cursor->Context();
  SessionLockGuard session(db->GetSessionLock());
  const SessionLockHeld& inSession = session.Held();
  int32_t level = -1;
  {
    OwnLevel own(context);
    ASSERT_EQ(own.Start(inSession), 0);
    EXPECT_TRUE(context->InTransaction());
  }
  EXPECT_FALSE(context->InTransaction());
  EXPECT_THROW(
      {
        OwnLevel own(context);
        ASSERT_EQ(own.Start(inSession), 0);
        throw std::runtime_error("the operation failed");
      },
      std::runtime_error);
  EXPECT_FALSE(context->InTransaction());
  {
    OwnLevel own(context);
    ASSERT_EQ(own.Start(inSession), 0);
    EXPECT_EQ(own.Commit(), 0);
    EXPECT_FALSE(own.Open());
  }
  EXPECT_FALSE(context->InTransaction());
  // Inside the caller's transaction: one more level only when asked for,
  // and the caller's stays either way.
  ASSERT_EQ(context->InternalStartTransaction(inSession, false, false), 0);
  {
    OwnLevel own(context);
    ASSERT_EQ(own.StartIfNone(inSession), 0);
    EXPECT_FALSE(own.Open());
    ASSERT_EQ(own.Start(inSession), 0);
    ASSERT_EQ(context->TransactionGetLevel(level), 0);
    EXPECT_EQ(level, 1);  // counted from 0, the caller's
  }
  ASSERT_EQ(context->TransactionGetLevel(level), 0);
  EXPECT_EQ(level, 0);
  EXPECT_EQ(context->RollbackTransaction(), 0);
}

// Another session's cursor sees the lock: refused while it is held.
TEST_F(CursorScopes, ARecordLockGoesUnlessKeptAndALockFoundHeldStays) {
  std::array<uint8_t, 64> record{};
  ASSERT_EQ(cursor->RecordInsert(qrltNoLock, record.data()), 0);
  ASSERT_EQ(cursor->SetToBegin(), 0);
  ASSERT_EQ(cursor->RecordGetNext(qrltNoLock, record.data()), 0);
  const auto ref = static_cast<uint64_t>(cursor->CurrentReference());
  TqrServerTableCursor* other = OpenCursor(Open(Session(), dir.path));
  auto lockedForOthers = [&] {
    RecordLockHold probe(*other, ref);
    return !qrLockGranted(probe.Acquire(true));
  };
  {
    RecordLockHold hold(*cursor, ref);
    EXPECT_EQ(hold.Acquire(true), lrGrantedNew);
    EXPECT_TRUE(lockedForOthers());
  }
  EXPECT_FALSE(lockedForOthers());
  {
    RecordLockHold hold(*cursor, ref);
    ASSERT_EQ(hold.Acquire(true), lrGrantedNew);
    hold.Keep();
  }
  EXPECT_TRUE(lockedForOthers());
  {
    // Found held: not this hold's to give back.
    RecordLockHold hold(*cursor, ref);
    EXPECT_EQ(hold.Acquire(true), lrGrantedExisting);
  }
  EXPECT_TRUE(lockedForOthers());
  {
    // Passed on to nobody: let go, whoever took it.
    RecordLockHold hold(*cursor, ref);
    ASSERT_EQ(hold.Acquire(true), lrGrantedExisting);
    hold.PassTo(nullptr);
  }
  EXPECT_FALSE(lockedForOthers());
}

// A record filter whose copy cannot be made: what a duplicate of its cursor
// meets after the copy's table is open.
class UncopyableFilter : public TqrBaseFilterEngine {
  QR_CLASS(UncopyableFilter, TqrBaseFilterEngine)
 public:
  TqrBaseFilterEngine* Clone(IqrFieldsSource*) const override { throw std::runtime_error("no copy"); }
  TqrBaseFilterDescriptor* GetDescriptor() const override { return nullptr; }
  bool MatchRecord(const uint8_t*) override { return true; }
};

// A duplicate that fails half-way leaves no cursor behind: a copy left open
// would keep its table in use for the rest of the database's life.
TEST_F(CursorScopes, AFailedDuplicateLeavesNoCopyOpen) {
  {
    SessionLockGuard session(db->GetSessionLock());
    TqrFilterHandle handle = 0;
    ASSERT_EQ(cursor->InternalFilterAddEngine(session.Held(), qr::create<UncopyableFilter>(), handle), 0);
  }
  TqrAbstractCursor* copy = nullptr;
  EXPECT_NE(cursor->Duplicate(omReadWrite, copy), 0);
  EXPECT_EQ(copy, nullptr);
  TqrAbstractServerObject::SafeFree(cursor);
  TqrAbstractCursor* exclusive = nullptr;
  EXPECT_EQ(Open(Session(), dir.path)->CursorOpen(exclusive, "T", "", omReadWrite, smExclusive, 1000, false), 0)
      << "a copy still holds the table";
}

}  // namespace
}  // namespace qr::server_test
