// The in-memory engine serves sessions of several threads at once (a
// transport's): sessions opened, read from and torn down side by side must
// leave the engine's shared books whole.
#include "tests/contract/engine_fixture.h"
#include <atomic>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace qr::test {
namespace {

struct MemoryThreads : EngineFixture {
  // Makes the table T the threads use, from a session of its own.
  void MakeTable() {
    TqrAbstractSession* s = OpenSession();
    OpenCursor(OpenDatabase(s));
    TqrAbstractServerObject::SafeFree(s);
  }
  // A session, its database and a cursor on T, as a transport's thread opens
  // them; false when any step is refused.
  bool OpenChain(TqrAbstractSession*& s, TqrAbstractDatabase*& db, TqrAbstractCursor*& c, TqrOpenMode mode) {
    return engine->SessionOpen(s, "", "", "", 0) == 0 &&
           s->DatabaseOpen(db, "Path", "/mem/db", nullptr, omReadWrite, smShared, 0) == 0 &&
           db->CursorOpen(c, "T", "", mode, smShared, 0, false) == 0;
  }
  // Runs body(thread) on `count` threads and waits for them all.
  template <class F>
  static void OnThreads(int count, F body) {
    std::vector<std::thread> threads;
    for (int t = 0; t < count; ++t) threads.emplace_back(body, t);
    for (auto& t : threads) t.join();
  }
};

TEST_F(MemoryThreads, SessionsOpenedAndClosedSideBySideKeepTheEngineWhole) {
  MakeTable();
  constexpr int kThreads = 6, kRounds = 150;
  std::atomic<int> failures{0};
  OnThreads(kThreads, [&](int) {
    for (int i = 0; i < kRounds; ++i) {
      TqrAbstractSession* s = nullptr;
      TqrAbstractDatabase* db = nullptr;
      TqrAbstractCursor* a = nullptr;
      TqrAbstractCursor* b = nullptr;
      if (!OpenChain(s, db, a, omReadWrite) || db->CursorOpen(b, "T", "", omReadOnly, smShared, 0, false) != 0) {
        ++failures;
      } else {
        uint8_t record[16];
        if (a->RecordGetNext(qrltNoLock, record) != qrErrEndOfTable) ++failures;
        if (i % 2) TqrAbstractServerObject::SafeFree(a);  // a cursor closed alone, or with its session
      }
      TqrAbstractServerObject::SafeFree(s);
    }
  });
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Count(skSessions), 0);
  EXPECT_EQ(Count(skCursors), 0);
  EXPECT_TRUE(engine->Cursors().empty());
}

// Every session inserts into the same table: each record lands once, and the
// table's counter is never read while another thread moves it.
TEST_F(MemoryThreads, InsertsFromSessionsSideBySideEachLandOnce) {
  MakeTable();
  constexpr int kThreads = 6, kRounds = 200;
  std::atomic<int> failures{0};
  OnThreads(kThreads, [&](int t) {
    TqrAbstractSession* s = nullptr;
    TqrAbstractDatabase* db = nullptr;
    TqrAbstractCursor* c = nullptr;
    if (!OpenChain(s, db, c, omReadWrite)) {
      ++failures;
    } else {
      for (int i = 0; i < kRounds; ++i) {
        uint8_t record[16] = {static_cast<uint8_t>(t), static_cast<uint8_t>(i)};
        if (c->RecordInsert(qrltNoLock, record) != 0) ++failures;
      }
    }
    TqrAbstractServerObject::SafeFree(s);
  });
  EXPECT_EQ(failures.load(), 0);
  TqrAbstractSession* s = OpenSession();
  TqrAbstractCursor* c = OpenCursor(OpenDatabase(s));
  std::set<std::pair<int, int>> seen;
  uint8_t record[16];
  while (c->RecordGetNext(qrltNoLock, record) == 0) EXPECT_TRUE(seen.emplace(record[0], record[1]).second);
  EXPECT_EQ(seen.size(), size_t{kThreads * kRounds});
  TqrAbstractServerObject::SafeFree(s);
}

// A session failed with its clean-up (a client gone, on a transport thread)
// while other threads open databases and cursors: the clean-up takes the
// engine's padlock and the session's lists in the order the openings take
// them, so neither can wait for the other.
TEST_F(MemoryThreads, SessionsFailedWhileOthersOpenTakeLocksInOneOrder) {
  MakeTable();
  constexpr int kThreads = 4, kRounds = 100;
  std::atomic<int> failures{0};
  OnThreads(kThreads, [&](int) {
    for (int i = 0; i < kRounds; ++i) {
      TqrAbstractSession* s = nullptr;
      TqrAbstractDatabase* db = nullptr;
      TqrAbstractCursor* c = nullptr;
      if (!OpenChain(s, db, c, omReadOnly)) {
        ++failures;
      } else if (i % 2) {
        qrMarkSessionFailed(s, true);  // nobody inside: its databases and cursors go now
        if (s->GetFirstDatabase() != nullptr) ++failures;
      } else {
        TqrAbstractServerObject::SafeFree(db);  // a database closed alone takes its cursors along
      }
      TqrAbstractServerObject::SafeFree(s);
    }
  });
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Count(skSessions), 0);
  EXPECT_EQ(Count(skDatabases), 0);
  EXPECT_EQ(Count(skCursors), 0);
  EXPECT_TRUE(engine->Cursors().empty());
}

}  // namespace
}  // namespace qr::test
