// The in-memory engine serves sessions of several threads at once (a
// transport's): sessions opened, read from and torn down side by side must
// leave the engine's shared books whole.
#include "tests/contract/engine_fixture.h"
#include <atomic>
#include <thread>
#include <vector>

namespace qr::test {
namespace {

using MemoryThreads = EngineFixture;

TEST_F(MemoryThreads, SessionsOpenedAndClosedSideBySideKeepTheEngineWhole) {
  {
    TqrAbstractSession* s = OpenSession();
    OpenCursor(OpenDatabase(s));  // makes the table the threads read
    TqrAbstractServerObject::SafeFree(s);
  }
  constexpr int kThreads = 6, kRounds = 150;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        TqrAbstractSession* s = nullptr;
        TqrAbstractDatabase* db = nullptr;
        TqrAbstractCursor* a = nullptr;
        TqrAbstractCursor* b = nullptr;
        if (engine->SessionOpen(s, "", "", "", 0) != 0 ||
            s->DatabaseOpen(db, "Path", "/mem/db", nullptr, omReadWrite, smShared, 0) != 0 ||
            db->CursorOpen(a, "T", "", omReadWrite, smShared, 0, false) != 0 ||
            db->CursorOpen(b, "T", "", omReadOnly, smShared, 0, false) != 0) {
          ++failures;
        } else {
          uint8_t record[16];
          if (a->RecordGetNext(qrltNoLock, record) != qrErrEndOfTable) ++failures;
          if (i % 2) TqrAbstractServerObject::SafeFree(a);  // a cursor closed alone, or with its session
        }
        TqrAbstractServerObject::SafeFree(s);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Count(skSessions), 0);
  EXPECT_EQ(Count(skCursors), 0);
  EXPECT_TRUE(engine->Cursors().empty());
}

}  // namespace
}  // namespace qr::test
