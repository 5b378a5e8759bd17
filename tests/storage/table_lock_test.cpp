#include "foundation/qrllExceptions.h"
#include "foundation/thread_deadline.h"
#include "storage/tables/qrsrTableLockContainer.h"
#include "tests/storage/storage_test_util.h"
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <gtest/gtest.h>

namespace qr {
namespace {

// A session is the unit of waiting: a conflict between two cursors of one session is answered at
// once, while a conflict with another session may be waited out. The name ends up in the report
// line that tests compare, for example "Session two".
struct Session : IqrLockSession {
  explicit Session(std::string n) : name(std::move(n)) {}
  void DescribeForLockReport(TqrLockFailureReason& reason) const override { reason.Add("Session " + name); }
  std::string name;
};

// Locks are held per cursor, not per session, so two cursors on one session still conflict. The
// session pointer is not owned and may be null, which the container reports as an unknown session.
struct Cursor final : IqrLockHolder {
  explicit Cursor(IqrLockSession* s) : session(s) {}
  IqrLockSession* GetLockSession() const override { return session; }
  IqrLockSession* session;
};

// Changed records are handed to an object like this when their lock is released with it. Setting
// corrupt makes CanOwnTableChanges answer false, and the release then leaves the table without an
// owning transaction.
struct LockTransaction : IqrLockTransaction {
  explicit LockTransaction(IqrLockSession* s) : session(s) {}
  IqrLockSession* GetLockSession() const override { return session; }
  bool CanOwnTableChanges() const override { return !corrupt; }
  IqrLockSession* session;
  bool corrupt = false;
};

// Each test gets a new fixture and so an empty container. Cursors a and a2 share session s1, which
// gives a same-session conflict; a, b and c belong to three different sessions. Transaction t
// reports session one and u reports session two.
class TableLocks : public ::testing::Test {
 protected:
  void SetUp() override { qrSetThreadTimeout(0, true); }  // no deadline: nothing waits
  // The deadline belongs to the thread, not to the fixture. Some tests set one on the main thread
  // (60000, 3 or 40 milliseconds), and it would otherwise carry over into the next test run on
  // that thread.
  void TearDown() override { qrSetThreadTimeout(0, true); }

  qrOwned<TqrTableLockContainer> locks{qr::create<TqrTableLockContainer>()};
  Session s1{"one"}, s2{"two"}, s3{"three"};
  Cursor a{&s1}, b{&s2}, c{&s3}, a2{&s1};
  LockTransaction t{&s1}, u{&s2};
};

// Cursor a makes the request under test in each case, after setup has put other locks in place.
// The expected value separates one blocking holder (Single) from several (Multiple), and a first
// grant from a repeated one.
TEST_F(TableLocks, ConflictRulesFollowTheTable) {
  struct Case {
    const char* name;
    // Receives the container and cursors a, b and c in that order; the lambdas leave the cursors
    // they don't use unnamed.
    std::function<void(TqrTableLockContainer&, Cursor&, Cursor&, Cursor&)> setup;
    TqrLockRequestType type;
    TqrLockResult expected;
  };
  const Case cases[] = {
      {"own read lock blocks own record lock", [](auto& l, auto& a, auto&, auto&) { l.AcquireReadLock(nullptr, &a, true, nullptr); },
       lrtRecordLock, lrConflictCursorReadLockSingle},
      {"two readers block a record lock",
       [](auto& l, auto&, auto& b, auto& c) {
         // Record locks are refused by read locks whoever holds them, even by the requester's own,
         // as the first case shows. Here b and c hold one each, so the result is the Multiple
         // form.
         l.AcquireReadLock(nullptr, &b, true, nullptr);
         l.AcquireReadLock(nullptr, &c, true, nullptr);
       },
       lrtRecordLock, lrConflictCursorReadLockMultiple},
      {"write lock of another blocks a record lock", [](auto& l, auto&, auto& b, auto&) { l.AcquireWriteLock(nullptr, &b, true, nullptr); },
       lrtRecordLock, lrConflictCursorWriteLock},
      {"own write lock allows a record lock", [](auto& l, auto& a, auto&, auto&) { l.AcquireWriteLock(nullptr, &a, true, nullptr); },
       lrtRecordLock, lrGrantedNew},
      {"record held by another", [](auto& l, auto&, auto& b, auto&) { l.AcquireRecordLock(nullptr, &b, 7, true, nullptr); },
       lrtRecordLock, lrConflictCursorRecordLockSingle},
      {"record held by itself", [](auto& l, auto& a, auto&, auto&) { l.AcquireRecordLock(nullptr, &a, 7, true, nullptr); },
       lrtRecordLock, lrGrantedExisting},
      {"only reader takes the write lock", [](auto& l, auto& a, auto&, auto&) { l.AcquireReadLock(nullptr, &a, true, nullptr); },
       lrtWriteLock, lrGrantedNew},
      {"a second reader blocks the write lock",
       [](auto& l, auto& a, auto& b, auto&) {
         // For a write lock the requester's own read lock is not counted. Both a and b are
         // readers, but just b stands in the way of a, hence Single; the next case adds c and
         // becomes Multiple.
         l.AcquireReadLock(nullptr, &a, true, nullptr);
         l.AcquireReadLock(nullptr, &b, true, nullptr);
       },
       lrtWriteLock, lrConflictCursorReadLockSingle},
      {"two other readers block the write lock",
       [](auto& l, auto& a, auto& b, auto& c) {
         l.AcquireReadLock(nullptr, &a, true, nullptr);
         l.AcquireReadLock(nullptr, &b, true, nullptr);
         l.AcquireReadLock(nullptr, &c, true, nullptr);
       },
       lrtWriteLock, lrConflictCursorReadLockMultiple},
      {"own record locks allow the write lock", [](auto& l, auto& a, auto&, auto&) { l.AcquireRecordLock(nullptr, &a, 1, true, nullptr); },
       lrtWriteLock, lrGrantedNew},
      {"two record locks of others block the write lock",
       [](auto& l, auto& a, auto& b, auto& c) {
         // Own record locks are left out of the count in the same way: three records are locked, a
         // holds one of them, and the two of b and c give the Multiple result.
         l.AcquireRecordLock(nullptr, &a, 1, true, nullptr);
         l.AcquireRecordLock(nullptr, &b, 2, true, nullptr);
         l.AcquireRecordLock(nullptr, &c, 3, true, nullptr);
       },
       lrtWriteLock, lrConflictCursorRecordLockMultiple},
      {"any record lock blocks a read lock", [](auto& l, auto& a, auto&, auto&) { l.AcquireRecordLock(nullptr, &a, 1, true, nullptr); },
       lrtReadLock, lrConflictCursorRecordLockSingle},
      {"write lock of another blocks a read lock", [](auto& l, auto&, auto& b, auto&) { l.AcquireWriteLock(nullptr, &b, true, nullptr); },
       lrtReadLock, lrConflictCursorWriteLock},
      {"second read lock of a cursor", [](auto& l, auto& a, auto&, auto&) { l.AcquireReadLock(nullptr, &a, true, nullptr); },
       lrtReadLock, lrGrantedExisting},
  };
  for (const Case& k : cases) {
    // A new container per case keeps the locks of one case from deciding the next, since the
    // cursors are shared by the whole table.
    qrOwned<TqrTableLockContainer> l(qr::create<TqrTableLockContainer>());
    k.setup(*l, a, b, c);
    // Record requests ask for reference 7, the same one the "record held by" cases lock
    // beforehand. The other record cases use 1, 2 and 3, where it is the table-wide request that
    // conflicts.
    TqrLockResult r = k.type == lrtRecordLock ? l->AcquireRecordLock(nullptr, &a, 7, false, nullptr)
                      : k.type == lrtReadLock ? l->AcquireReadLock(nullptr, &a, false, nullptr)
                                              : l->AcquireWriteLock(nullptr, &a, false, nullptr);
    // Comparing names instead of enum values makes a failure print the readable result.
    EXPECT_EQ(qrLockResultName(r), qrLockResultName(k.expected)) << k.name;
  }
}

// Repeated table locks by one cursor are counted, so the first release must not free the table.
// The state calls answer from the asking cursor's view: 0 for not held, 1 for held by itself, 2
// for held by another.
TEST_F(TableLocks, CountedLocksNeedAsManyReleases) {
  EXPECT_EQ(locks->AcquireWriteLock(nullptr, &a, false, nullptr), lrGrantedNew);
  EXPECT_EQ(locks->AcquireWriteLock(nullptr, &a, false, nullptr), lrGrantedExisting);
  locks->ReleaseWriteLock(&a);
  EXPECT_EQ(locks->GetWriteLockState(&a), 1);
  EXPECT_EQ(locks->GetWriteLockState(&b), 2);
  locks->ReleaseWriteLock(&a);
  EXPECT_EQ(locks->GetWriteLockState(&a), 0);

  locks->AcquireReadLock(nullptr, &a, false, nullptr);
  locks->AcquireReadLock(nullptr, &a, false, nullptr);
  EXPECT_EQ(locks->GetReadLockState(&b), 2);
  locks->ReleaseReadLock(&a);
  EXPECT_EQ(locks->GetReadLockState(&a), 1);
  locks->ReleaseTableLocks(&a);  // the whole count at once
  EXPECT_EQ(locks->GetReadLockState(&a), 0);

  // The records of a lie on both sides of b's record 4, so ReleaseAllLocks has to remove 5 and 3
  // and still leave the one between them alone.
  locks->AcquireRecordLock(nullptr, &a, 5, false, nullptr);
  locks->AcquireRecordLock(nullptr, &a, 3, false, nullptr);
  locks->AcquireRecordLock(nullptr, &b, 4, false, nullptr);
  EXPECT_EQ(locks->GetRecordLockState(&a, 4), 2);
  locks->ReleaseAllLocks(&a);
  EXPECT_EQ(locks->GetRecordLockState(&a, 5), 0);
  EXPECT_EQ(locks->GetRecordLockState(&a, 3), 0);
  EXPECT_EQ(locks->GetRecordLockState(&b, 4), 1);
}

// A report against a known other session has four lines: the message with its error details, an
// empty line, a heading and the session's own description. Other code reading it by index depends
// on that layout.
TEST_F(TableLocks, ReportNamesRequestConflictAndOtherSession) {
  qrOwned<TqrLockFailureReason> reason(qr::create<TqrLockFailureReason>());
  locks->AcquireWriteLock(nullptr, &b, false, nullptr);
  ASSERT_EQ(locks->AcquireRecordLock(nullptr, &a, 1, false, reason.get()), lrConflictCursorWriteLock);
  ASSERT_EQ(reason->Count(), 4);
  EXPECT_EQ(reason->Strings(0), "The requested content record lock could not be granted due to a write lock conflict." +
                                    qrErrorDetail("LockError.Type", "content") +
                                    qrErrorDetail("LockError.Request", "lrtRecordLock") +
                                    qrErrorDetail("LockError.Result", "lrConflictCursorWriteLock"));
  EXPECT_EQ(reason->Strings(1), "");
  EXPECT_EQ(reason->Strings(2), "The conflict occured with the following session:");
  EXPECT_EQ(reason->Strings(3), "Session two");
  EXPECT_FALSE(reason->SameSession);

  // The reason is cleared first; several holders give the plural wording.
  locks->ReleaseAllLocks(&b);
  locks->AcquireRecordLock(nullptr, &b, 1, false, nullptr);
  locks->AcquireRecordLock(nullptr, &c, 2, false, nullptr);
  ASSERT_EQ(locks->AcquireReadLock(nullptr, &a, false, reason.get()), lrConflictCursorRecordLockMultiple);
  EXPECT_TRUE(reason->Strings(0).starts_with(
      "The requested content read lock could not be granted due to multiple record lock conflicts."))
      << reason->Strings(0);
}

// Waiting for one's own session could not end while that session's thread is the one blocked, so
// the conflict returns despite the long deadline. The report then has three lines, with the
// SameSession detail in place of the heading and session description.
TEST_F(TableLocks, ConflictWithOwnSessionReturnsAtOnceWithTheFlag) {
  qrSetThreadTimeout(60000, true);  // would wait a minute for another session
  qrOwned<TqrLockFailureReason> reason(qr::create<TqrLockFailureReason>());
  locks->AcquireRecordLock(nullptr, &a2, 9, false, nullptr);
  EXPECT_EQ(locks->AcquireRecordLock(nullptr, &a, 9, false, reason.get()), lrConflictCursorRecordLockSingle);
  EXPECT_TRUE(reason->SameSession);
  ASSERT_EQ(reason->Count(), 3);
  EXPECT_EQ(reason->Strings(2), qrErrorDetail("LockError.SameSession", "1"));
  EXPECT_EQ(locks->WaitingCount(), 0);
}

TEST_F(TableLocks, UnknownSessionAndThreadsWithoutDeadlineDoNotWait) {
  Cursor anonymous{nullptr};
  qrOwned<TqrLockFailureReason> reason(qr::create<TqrLockFailureReason>());
  // The holder's session is null, so nobody can be named: the last line of the report becomes the
  // unknown session sentence and no description line follows.
  locks->AcquireWriteLock(nullptr, &anonymous, false, nullptr);
  // noWait is off, but the thread has no deadline.
  EXPECT_EQ(locks->AcquireWriteLock(nullptr, &a, false, reason.get()), lrConflictCursorWriteLock);
  ASSERT_EQ(reason->Count(), 3);
  EXPECT_EQ(reason->Strings(2),
            "The conflict occured with an unknown session." + qrErrorDetail("LockError.UnknownSession", "1"));
}

// Releasing a record lock together with a transaction frees the record but makes the transaction
// owner of the table's changes. From then on requests made under another transaction are refused
// for the whole table, whatever record they name, until ReleaseTransaction is called with the
// owner.
TEST_F(TableLocks, ChangedRecordsBelongToTheirTransactionUntilItEnds) {
  qrOwned<TqrLockFailureReason> reason(qr::create<TqrLockFailureReason>());
  ASSERT_EQ(locks->AcquireRecordLock(&t, &a, 1, false, nullptr), lrGrantedNew);
  locks->ReleaseRecordLock(&a, &t, 1);
  // Record 2 was never locked; the refusal comes from t owning the changes made through record 1.
  // The session named in the report is that of the owning transaction.
  EXPECT_EQ(locks->AcquireRecordLock(&u, &b, 2, false, reason.get()), lrConflictTransaction);
  EXPECT_TRUE(reason->Strings(0).starts_with(
      "The requested content record lock could not be granted due to a transaction conflict."))
      << reason->Strings(0);
  EXPECT_EQ(reason->Strings(3), "Session one");
  EXPECT_EQ(locks->AcquireReadLock(&u, &b, false, nullptr), lrConflictTransaction);
  EXPECT_EQ(locks->AcquireWriteLock(&u, &b, false, nullptr), lrConflictTransaction);
  EXPECT_EQ(locks->AcquireRecordLock(&t, &a, 2, false, nullptr), lrGrantedNew);  // the owner goes on
  locks->ReleaseRecordLock(&a, &t, 2);
  locks->ReleaseTransaction(&u);  // not the owner: nothing changes
  EXPECT_EQ(locks->AcquireRecordLock(&u, &b, 2, false, nullptr), lrConflictTransaction);
  locks->ReleaseTransaction(&t);
  EXPECT_EQ(locks->AcquireRecordLock(&u, &b, 2, false, nullptr), lrGrantedNew);
}

// Follows the same steps as the ownership test, but t cannot own changes, so after the release u's
// request for record 2 is granted instead of meeting a transaction conflict.
TEST_F(TableLocks, CorruptTransactionDoesNotTakeTheTableOver) {
  t.corrupt = true;
  locks->AcquireRecordLock(&t, &a, 1, false, nullptr);
  locks->ReleaseRecordLock(&a, &t, 1);
  EXPECT_EQ(locks->AcquireRecordLock(&u, &b, 2, false, nullptr), lrGrantedNew);
}

TEST_F(TableLocks, WaitersOnOneRecordAreGrantedInArrivalOrder) {
  ASSERT_EQ(locks->AcquireRecordLock(nullptr, &a, 42, false, nullptr), lrGrantedNew);
  Session others[3] = {Session("w0"), Session("w1"), Session("w2")};
  // The vector is filled before a thread starts and is not resized afterwards, so the cursor
  // addresses used as lock holders stay valid.
  std::vector<Cursor> cursors{Cursor(&others[0]), Cursor(&others[1]), Cursor(&others[2])};
  std::mutex orderLock;
  std::vector<int> order;
  // The start value is a conflict, so a thread that never stored its answer could not pass as
  // granted. Each thread writes its own element, and they are read after the joins.
  std::vector<TqrLockResult> results(3, lrConflictUnknown);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    // The index is captured by value because the loop goes on changing its variable while the
    // threads run. The deadline must be set inside the thread, as the one of the main thread does
    // not apply here.
    threads.emplace_back([&, i] {
      qrSetThreadTimeout(20000, true);
      results[i] = locks->AcquireRecordLock(nullptr, &cursors[i], 42, false, nullptr);
      {
        // The index is recorded before the lock is released. The next waiter cannot get past its
        // acquire until then, so the order of the pushes is the order of the grants.
        std::lock_guard<std::mutex> g(orderLock);
        order.push_back(i);
      }
      locks->ReleaseRecordLock(&cursors[i], nullptr, 42);
    });
    // Starting the next thread only once this one is queued fixes the arrival order as 0, 1, 2;
    // without it the scheduler would decide.
    ASSERT_TRUE(test::WaitFor([&] { return locks->WaitingCount() == i + 1; }));
  }
  locks->ReleaseRecordLock(&a, nullptr, 42);
  for (auto& th : threads) th.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  for (TqrLockResult r : results) EXPECT_EQ(r, lrGrantedNew);
  EXPECT_EQ(locks->WaitingCount(), 0);
}

// A read lock blocked by another session's write lock is queued, and the release itself completes
// the request: the waiter comes back with lrGrantedNew and already holds the lock.
TEST_F(TableLocks, WaiterIsGrantedWhenTheTableLockGoes) {
  locks->AcquireWriteLock(nullptr, &b, false, nullptr);
  TqrLockResult result = lrConflictUnknown;
  std::thread waiter([&] {
    qrSetThreadTimeout(20000, true);
    result = locks->AcquireReadLock(nullptr, &a, false, nullptr);
  });
  ASSERT_TRUE(test::WaitFor([&] { return locks->WaitingCount() == 1; }));
  locks->ReleaseWriteLock(&b);
  waiter.join();
  EXPECT_EQ(result, lrGrantedNew);
  EXPECT_EQ(locks->GetReadLockState(&a), 1);
}

TEST_F(TableLocks, NearlySpentDeadlineDoesNotWaitAndTimeoutReportsTheConflict) {
  locks->AcquireRecordLock(nullptr, &b, 1, false, nullptr);
  qrOwned<TqrLockFailureReason> reason(qr::create<TqrLockFailureReason>());
  // With 3 milliseconds left the request is refused without queueing, yet the reason is still
  // filled in with all four lines. At 40 milliseconds, below, it does queue and runs into the
  // timeout.
  qrSetThreadTimeout(3, true);
  EXPECT_EQ(locks->AcquireRecordLock(nullptr, &a, 1, false, reason.get()), lrConflictCursorRecordLockSingle);
  EXPECT_EQ(reason->Count(), 4);
  EXPECT_EQ(locks->WaitingCount(), 0);

  // A short wait that nobody ends: the last check's conflict comes back, and
  // the request has left the queue.
  qrSetThreadTimeout(40, true);
  EXPECT_EQ(locks->AcquireRecordLock(nullptr, &a, 1, false, reason.get()), lrConflictCursorRecordLockSingle);
  EXPECT_EQ(reason->Strings(3), "Session two");
  EXPECT_EQ(locks->WaitingCount(), 0);
}

TEST_F(TableLocks, RequestBehindATimedOutOneIsStillServed) {
  locks->AcquireWriteLock(nullptr, &a, false, nullptr);
  // Both start values are the opposite of what is expected, so a result that is never written
  // fails the test: first must turn into a conflict and second into a grant.
  TqrLockResult first = lrGrantedNew, second = lrConflictUnknown;
  std::thread t1([&] {
    qrSetThreadTimeout(60, true);
    first = locks->AcquireWriteLock(nullptr, &b, false, nullptr);
  });
  ASSERT_TRUE(test::WaitFor([&] { return locks->WaitingCount() == 1; }));
  std::thread t2([&] {
    qrSetThreadTimeout(20000, true);
    second = locks->AcquireReadLock(nullptr, &c, false, nullptr);
  });
  ASSERT_TRUE(test::WaitFor([&] { return locks->WaitingCount() == 2; }));
  t1.join();  // timed out, still blocked by a
  EXPECT_EQ(first, lrConflictCursorWriteLock);
  // By now b's write request has left the queue, so this release has to find c's read request
  // behind it. An entry left over from b would be granted or block c.
  locks->ReleaseWriteLock(&a);
  t2.join();
  EXPECT_EQ(second, lrGrantedNew);
}

// A release serves every request it frees, not only the first in the queue:
// a write lock still blocked at the head must not keep a record lock behind
// it waiting until its deadline.
TEST_F(TableLocks, ReleaseGrantsARequestBehindAStillBlockedHead) {
  Session s4{"four"};
  Cursor d{&s4};
  ASSERT_EQ(locks->AcquireRecordLock(nullptr, &a, 1, false, nullptr), lrGrantedNew);
  ASSERT_EQ(locks->AcquireRecordLock(nullptr, &d, 2, false, nullptr), lrGrantedNew);
  TqrLockResult head = lrGrantedNew, behind = lrConflictUnknown;
  std::thread writer([&] {
    qrSetThreadTimeout(20000, true);
    head = locks->AcquireWriteLock(nullptr, &b, false, nullptr);
  });
  ASSERT_TRUE(test::WaitFor([&] { return locks->WaitingCount() == 1; }));
  std::thread reader([&] {
    qrSetThreadTimeout(8000, true);
    behind = locks->AcquireRecordLock(nullptr, &c, 2, false, nullptr);
  });
  EXPECT_TRUE(test::WaitFor([&] { return locks->WaitingCount() == 2; }));
  locks->ReleaseRecordLock(&d, nullptr, 2);
  // Served by that release alone: nothing else is released until it is.
  EXPECT_TRUE(test::WaitFor([&] { return locks->WaitingCount() == 1; }));
  reader.join();
  // The queue also shrinks if the reader merely times out, so the result has to be checked as well
  // as the count.
  EXPECT_EQ(behind, lrGrantedNew);
  EXPECT_EQ(locks->GetRecordLockState(&c, 2), 1);
  // The writer now waits for both c's record 2 and a's record 1; it is granted after the second of
  // these two releases.
  locks->ReleaseRecordLock(&c, nullptr, 2);
  locks->ReleaseRecordLock(&a, nullptr, 1);
  writer.join();
  EXPECT_EQ(head, lrGrantedNew);
}

// A writer's share check on a quiet table is held without the gate, and
// still is what a record lock on its reference would be: the requests it
// blocks see it and name its session, what blocks it refuses it, and a
// request that waited for it is served when it goes.
TEST_F(TableLocks, ShareCheckHeldWithoutTheGateIsSeenAsItsRecordLock) {
  // A share holder pairs a cursor with the reference its check stands for. The reference of c is
  // lower than that of a, although a checks first, so the report shows whether holders are ordered
  // by reference or by arrival.
  const TqrShareHolder holderA{&a, 1000}, holderC{&c, 900};
  qrOwned<TqrLockFailureReason> reason(qr::create<TqrLockFailureReason>());
  bool fast = false;
  // The flag is an output that tells which path was taken. It has to be kept and handed back to
  // ReleaseShareCheck along with the result, since the release depends on how the check was
  // acquired.
  ASSERT_EQ(locks->AcquireShareCheck(nullptr, holderA, fast, nullptr), lrGrantedNew);
  EXPECT_TRUE(fast);
  struct Case {
    const char* name;
    TqrLockRequestType type;
    TqrLockResult expected;
  };
  for (const Case& k : {Case{"read lock", lrtReadLock, lrConflictCursorRecordLockSingle},
                        Case{"write lock", lrtWriteLock, lrConflictCursorRecordLockSingle}}) {
    const TqrLockResult r = k.type == lrtReadLock ? locks->AcquireReadLock(nullptr, &b, false, reason.get())
                                                  : locks->AcquireWriteLock(nullptr, &b, false, reason.get());
    EXPECT_EQ(qrLockResultName(r), qrLockResultName(k.expected)) << k.name;
    ASSERT_EQ(reason->Count(), 4) << k.name;
    EXPECT_EQ(reason->Strings(3), "Session one") << k.name;
  }
  // A claim on all records cannot be given to b while a holds a check, just as a record lock of a
  // would prevent it.
  EXPECT_FALSE(locks->ClaimEveryRecord(nullptr, &b));
  // Its own write lock does not meet it; another cursor's record locks do
  // not either.
  EXPECT_EQ(locks->AcquireWriteLock(nullptr, &a, false, nullptr), lrGrantedNew);
  locks->ReleaseWriteLock(&a);
  EXPECT_EQ(locks->AcquireRecordLock(nullptr, &b, 5, false, nullptr), lrGrantedNew);
  // A second check of the same change finds it held; only the new one goes
  // back.
  bool again = true;
  EXPECT_EQ(locks->AcquireShareCheck(nullptr, holderA, again, nullptr), lrGrantedExisting);
  // Passing lrGrantedExisting says that this call added nothing, so the first check stays. The
  // next line proves it: c meets a's check and b's record 5, two holders, and gets the Multiple
  // result.
  locks->ReleaseShareCheck(holderA, lrGrantedExisting, again);
  EXPECT_EQ(locks->AcquireReadLock(nullptr, &c, false, nullptr), lrConflictCursorRecordLockMultiple);
  // Another writer's check meanwhile is a record lock under the gate; the
  // report names the holder with the lowest reference, as for record locks.
  locks->ReleaseRecordLock(&b, nullptr, 5);
  bool fastC = true;
  ASSERT_EQ(locks->AcquireShareCheck(nullptr, holderC, fastC, nullptr), lrGrantedNew);
  EXPECT_FALSE(fastC);
  // The check of a at 1000 was taken without the gate and that of c at 900 under it. Both must be
  // counted together, and 900 comes first, so session three is named.
  EXPECT_EQ(locks->AcquireWriteLock(nullptr, &b, false, reason.get()), lrConflictCursorRecordLockMultiple);
  EXPECT_EQ(reason->Strings(3), "Session three");
  locks->ReleaseShareCheck(holderC, lrGrantedNew, fastC);

  // A write lock waiting for the check is granted when it goes.
  TqrLockResult waited = lrConflictUnknown;
  std::thread writer([&] {
    qrSetThreadTimeout(20000, true);
    waited = locks->AcquireWriteLock(nullptr, &b, false, nullptr);
  });
  ASSERT_TRUE(test::WaitFor([&] { return locks->WaitingCount() == 1; }));
  locks->ReleaseShareCheck(holderA, lrGrantedNew, fast);
  writer.join();
  EXPECT_EQ(waited, lrGrantedNew);
  EXPECT_EQ(locks->GetWriteLockState(&b), 1);
}

// The cases start from a table that already has a lock or an owning transaction. The answer must
// match that for a plain record lock, and even the granted cases have to go through the gate.
TEST_F(TableLocks, ShareCheckIsRefusedByWhatRefusesItsRecordLock) {
  const TqrShareHolder holder{&a, 1000};
  struct Case {
    const char* name;
    std::function<void(TqrTableLockContainer&)> setup;
    IqrLockTransaction* transaction;
    TqrLockResult expected;
  };
  const Case cases[] = {
      {"another's write lock", [&](auto& l) { l.AcquireWriteLock(nullptr, &b, false, nullptr); }, nullptr,
       lrConflictCursorWriteLock},
      {"its own read lock", [&](auto& l) { l.AcquireReadLock(nullptr, &a, false, nullptr); }, nullptr,
       lrConflictCursorReadLockSingle},
      {"another's read lock", [&](auto& l) { l.AcquireReadLock(nullptr, &b, false, nullptr); }, nullptr,
       lrConflictCursorReadLockSingle},
      {"changes owned by another transaction",
       [&](auto& l) {
         l.AcquireRecordLock(&u, &b, 1, false, nullptr);
         l.ReleaseRecordLock(&b, &u, 1);
       },
       &t, lrConflictTransaction},
      {"changes owned by its own transaction",
       [&](auto& l) {
         // The change was made through a2 but under t, and the check is asked under t too, so it
         // is granted: ownership goes by transaction, not by cursor.
         l.AcquireRecordLock(&t, &a2, 1, false, nullptr);
         l.ReleaseRecordLock(&a2, &t, 1);
       },
       &t, lrGrantedNew},
      {"its own write lock", [&](auto& l) { l.AcquireWriteLock(nullptr, &a, false, nullptr); }, nullptr,
       lrGrantedNew},
  };
  for (const Case& k : cases) {
    qrOwned<TqrTableLockContainer> l(qr::create<TqrTableLockContainer>());
    k.setup(*l);
    // Starts as true so that the call has to write false, also when it refuses the check.
    bool fast = true;
    const TqrLockResult r = l->AcquireShareCheck(k.transaction, holder, fast, nullptr);
    EXPECT_EQ(qrLockResultName(r), qrLockResultName(k.expected)) << k.name;
    EXPECT_FALSE(fast) << k.name << ": a table that is not quiet is asked under the gate";
    // The release is given whatever was answered, a refusal included. In either case no lock on
    // reference 1000 may remain for a.
    l->ReleaseShareCheck(holder, r, fast);
    EXPECT_EQ(l->GetRecordLockState(&a, 1000), 0) << k.name;
  }
}

// Once what made the table busy is gone, checks are taken without the gate
// again; and a cursor's record locks given back at once take a check it
// holds without the gate with them, as they take its record lock.
TEST_F(TableLocks, ShareCheckGoesBackToTheQuietPathWhenTheTableIsQuiet) {
  const TqrShareHolder holder{&a, 1000};
  // Takes and gives back one check, and returns whether it went without the gate. It asks under t,
  // so it is still granted while t owns the table's changes; just the path differs.
  auto fastNow = [&] {
    bool fast = false;
    const TqrLockResult r = locks->AcquireShareCheck(&t, holder, fast, nullptr);
    EXPECT_TRUE(qrLockGranted(r));
    locks->ReleaseShareCheck(holder, r, fast);
    return fast;
  };
  EXPECT_TRUE(fastNow());
  locks->AcquireReadLock(nullptr, &b, false, nullptr);
  locks->ReleaseReadLock(&b);
  EXPECT_TRUE(fastNow());
  locks->AcquireRecordLock(&t, &a, 1, false, nullptr);
  locks->ReleaseRecordLock(&a, &t, 1);
  EXPECT_FALSE(fastNow()) << "the transaction owns the table's changes";
  locks->ReleaseTransaction(&t);
  EXPECT_TRUE(fastNow());

  bool fast = false;
  ASSERT_EQ(locks->AcquireShareCheck(nullptr, holder, fast, nullptr), lrGrantedNew);
  ASSERT_TRUE(fast);
  // Dropping the record locks of a also withdraws the check, which the granted read lock of b
  // shows. The later ReleaseShareCheck then comes too late and must leave b's read lock untouched.
  locks->ReleaseRecordLocks(&a);
  EXPECT_EQ(locks->AcquireReadLock(nullptr, &b, false, nullptr), lrGrantedNew);
  locks->ReleaseShareCheck(holder, lrGrantedNew, fast);  // given back already: nothing to do
  EXPECT_EQ(locks->GetReadLockState(&b), 1);
  locks->ReleaseReadLock(&b);
  EXPECT_TRUE(fastNow());
}

// Writers checking on threads while another thread takes and gives back the
// write lock: no check is granted while the write lock is held, and no
// write lock while a check is.
TEST_F(TableLocks, ShareChecksAndWriteLocksExcludeEachOtherAcrossThreads) {
  constexpr int kWriters = 3, kRounds = 20000;
  // The writers' sessions differ from each other and from that of b, so a conflict is waited for
  // instead of being returned at once as a same-session one.
  Session sessions[kWriters] = {Session("w0"), Session("w1"), Session("w2")};
  std::vector<Cursor> cursors{Cursor(&sessions[0]), Cursor(&sessions[1]), Cursor(&sessions[2])};
  std::vector<TqrShareHolder> holders;
  for (int i = 0; i < kWriters; ++i) holders.push_back({&cursors[i], 1000 + uint64_t(i)});
  std::atomic<int> checks{0}, writeHeld{0}, overlaps{0}, granted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      qrSetThreadTimeout(20000, true);
      for (int n = 0; n < kRounds; ++n) {
        bool fast = false;
        const TqrLockResult r = locks->AcquireShareCheck(nullptr, holders[i], fast, nullptr);
        // A refused round is skipped without being counted, so the total at the end falls short of
        // 3 * 20000 = 60000 if even one check is refused or times out.
        if (!qrLockGranted(r)) continue;
        ++granted;
        checks.fetch_add(1);
        // Each side raises its own flag and then looks at the other's. With the default
        // sequentially consistent atomics, two holders whose flags are up together cannot both
        // miss each other, so at least one counts the overlap.
        if (writeHeld.load()) ++overlaps;
        checks.fetch_sub(1);
        locks->ReleaseShareCheck(holders[i], r, fast);
      }
    });
  }
  threads.emplace_back([&] {
    qrSetThreadTimeout(20000, true);
    for (int n = 0; n < kRounds / 10; ++n) {
      if (locks->AcquireWriteLock(nullptr, &b, false, nullptr) != lrGrantedNew) continue;
      writeHeld.store(1);
      if (checks.load()) ++overlaps;
      // The flag has to go down before the lock is released; otherwise a check granted right after
      // the release could see it and count an overlap that never happened.
      writeHeld.store(0);
      locks->ReleaseWriteLock(&b);
    }
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(granted.load(), kWriters * kRounds);
  EXPECT_EQ(locks->WaitingCount(), 0);
  bool fast = false;
  EXPECT_EQ(locks->AcquireShareCheck(nullptr, holders[0], fast, nullptr), lrGrantedNew);
  EXPECT_TRUE(fast) << "the word opened again at the end";
  locks->ReleaseShareCheck(holders[0], lrGrantedNew, fast);
}

// A run's record locks taken and given back under one hold of the gate
// answer as they would one by one: a held record stops the run (the caller
// waits for it alone), so does one an earlier request waits for; the
// release passes the first ones to the transaction, lets the other new ones
// go, keeps those found held, and serves who waits for them.
TEST_F(TableLocks, RunOfRecordLocksAnswersAsOneByOne) {
  ASSERT_EQ(locks->AcquireRecordLock(nullptr, &a, 3, false, nullptr), lrGrantedNew);  // held before the run
  ASSERT_EQ(locks->AcquireRecordLock(nullptr, &b, 6, false, nullptr), lrGrantedNew);
  const int64_t refs[] = {1, 2, 3, 4, 5, 6, 7};
  TqrLockResult answers[7];
  // The return value is the number of leading records answered. Records 1 to 5 are taken, record 6
  // belongs to b, so the result is 5, record 7 is not tried and the answers from index 5 on are
  // not to be read.
  ASSERT_EQ(locks->AcquireRecordLocksAtOnce(&t, &a, refs, 7, answers), 5u) << "stops at b's record 6";
  const TqrLockResult expected[] = {lrGrantedNew, lrGrantedNew, lrGrantedExisting, lrGrantedNew, lrGrantedNew};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(answers[i], expected[i]) << refs[i];

  // c waits for record 7; a later run does not take it before c.
  TqrLockResult waited = lrConflictUnknown;
  ASSERT_EQ(locks->AcquireRecordLock(nullptr, &b, 7, false, nullptr), lrGrantedNew);
  std::thread waiter([&] {
    qrSetThreadTimeout(20000, true);
    waited = locks->AcquireRecordLock(nullptr, &c, 7, false, nullptr);
  });
  ASSERT_TRUE(test::WaitFor([&] { return locks->WaitingCount() == 1; }));
  locks->ReleaseRecordLock(&b, nullptr, 6);
  locks->ReleaseRecordLock(&b, nullptr, 7);
  waiter.join();
  EXPECT_EQ(waited, lrGrantedNew);
  // Continues the run at index 5 with records 6 and 7. Record 6 is free again, but 7 has gone to
  // c, so one record is answered and its result lands in answers[5].
  ASSERT_EQ(locks->AcquireRecordLocksAtOnce(&t, &a, refs + 5, 2, answers + 5), 1u);
  EXPECT_EQ(answers[5], lrGrantedNew);

  // d waits for record 4 (a run member that is let go, not passed), in the
  // transaction that takes the passed records' changes over.
  Session s4{"four"};
  Cursor d{&s4};
  TqrLockResult four = lrConflictUnknown;
  std::thread second([&] {
    qrSetThreadTimeout(20000, true);
    // Asks under t because the coming release makes t the owner of the table's changes; under
    // another transaction d would be refused instead of served.
    four = locks->AcquireRecordLock(&t, &d, 4, false, nullptr);
  });
  ASSERT_TRUE(test::WaitFor([&] { return locks->WaitingCount() == 1; }));
  // Six answers are handed back and the first two records are passed to t. Records 1 and 2 go to
  // the transaction, 3 was lrGrantedExisting and stays with a, and 4, 5 and 6 are let go, which
  // frees 4 for d.
  locks->ReleaseRecordLocks(&a, &t, refs, answers, 6, 2);
  second.join();
  EXPECT_EQ(four, lrGrantedNew);
  // Record 4 is left out because d holds it by now, so a would see it as held by another.
  for (int64_t ref : {1, 2, 5, 6}) EXPECT_EQ(locks->GetRecordLockState(&a, uint64_t(ref)), 0) << ref;
  EXPECT_EQ(locks->GetRecordLockState(&a, 3), 1) << "held before the run, not passed: kept";
  EXPECT_EQ(locks->AcquireRecordLock(&u, &b, 9, false, nullptr), lrConflictTransaction)
      << "the passed records' changes are the transaction's";
}

}  // namespace
}  // namespace qr
