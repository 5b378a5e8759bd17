// Two sessions committing to one table on a simulated disk: a commit whose
// tables are durable lets the next commit through while its journal is
// still being removed, and a power cut anywhere in that next commit keeps
// the first one and leaves the second all-old or all-new.
#include "foundation/qrllErrors.h"
#include "foundation/sync_point.h"
#include "server/cursor/server_cursor.h"
#include "tests/server/disk_world.h"
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace qr::server_test {
namespace {

// Holds the first thread that reaches "tables-synced" (the start of a
// commit's journal removal, its tables durable) until Release; later
// threads pass.
class FirstAtTablesSynced {
 public:
  FirstAtTablesSynced() {
    qrSetSyncPointCallback("tables-synced", [this] {
      std::unique_lock<std::mutex> g(m_);
      if (taken_) return;
      taken_ = true;
      cv_.notify_all();
      cv_.wait(g, [this] { return released_; });
    });
  }
  ~FirstAtTablesSynced() {
    Release();
    qrSetSyncPointCallback("tables-synced", {});
  }
  bool WaitReached() {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::seconds(20), [this] { return taken_; });
  }
  void Release() {
    std::lock_guard<std::mutex> g(m_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool taken_ = false;
  bool released_ = false;
};

class CommitOverlap : public ServerOnDisk {
 protected:
  struct Client {
    TqrAbstractSession* session = nullptr;
    TqrAbstractDatabase* database = nullptr;
    TqrAbstractCursor* cursor = nullptr;
  };
  void Open(Client& c) {
    ASSERT_NO_FATAL_FAILURE(OpenSession(engine, c.session, c.database));
    ASSERT_EQ(c.database->CursorOpen(c.cursor, "T", "", omReadWrite, smShared, 5000, false), 0);
    ASSERT_EQ(c.cursor->SwitchToIndex("ById", 0, false), 0);
  }
  static void Close(Client& c) {
    if (c.cursor) TqrAbstractServerObject::SafeFree(c.cursor);
    if (c.session) TqrAbstractServerObject::SafeFree(c.session);
    c = Client{};
  }
  static int32_t Insert(Client& c, int32_t id) {
    TqrFieldsDescriptor& f = *c.cursor->GetDictionary()->GetFieldsDescriptor();
    std::vector<uint8_t> record(static_cast<size_t>(f.GetRecordLength()));
    f.InitRecord(record.data());
    f.SetFieldFromVariant(record.data(), 0, Variant(id));
    return c.cursor->RecordInsert(qrltNoLock, record.data());
  }
  static std::vector<int32_t> Ids(Client& c) {
    TqrFieldsDescriptor& f = *c.cursor->GetDictionary()->GetFieldsDescriptor();
    std::vector<uint8_t> record(static_cast<size_t>(f.GetRecordLength()));
    std::vector<int32_t> ids;
    EXPECT_EQ(c.cursor->SetToBegin(), 0);
    while (c.cursor->RecordGetNext(qrltNoLock, record.data()) == 0) {
      Variant v;
      f.GetFieldAsVariant(record.data(), 0, v);
      ids.push_back(v.AsInteger());
    }
    return ids;
  }
  static std::vector<std::string> Verify(Client& c) {
    auto* table = static_cast<TqrServerTableCursor*>(c.cursor);
    qrOwned<TqrTableTransaction> t = table->RootTable()->Harness().StartTransaction();
    std::vector<std::string> faults = table->RootTable()->Harness().Verify(t.get());
    t->Rollback();
    return faults;
  }
  // A fresh engine over what the disk kept, as after a restart.
  void Restart() {
    qr::free(engine);
    fs->Crash();
    engine = qr::create<TqrServerEngine>(nullptr);
    engine->SetName("ServerEngine");
    engine->ChangeState(qrcsStarted);
  }
};

// Session A's insert stops once its tables are durable, before its journal
// goes; the power goes at the nth disk operation after that (n = 1, 2, ...
// until B's commit and A's removal run out of operations), and session B
// inserts meanwhile.  B must not wait for A's journal removal.  After the
// restart A's row is there (its tables were durable); B's is there when B's
// insert answered ok, and either there or not when it failed; the table
// verifies.
TEST_F(CommitOverlap, APowerCutInTheNextCommitKeepsTheOneWhoseJournalWasGoing) {
  if (!qrSyncPointsCompiled) GTEST_SKIP() << "sync points are compiled out of this build";
  BuildIdTable("T");
  for (uint64_t nth = 1;; ++nth) {
    SCOPED_TRACE("power cut at operation " + std::to_string(nth));
    Client a, b;
    ASSERT_NO_FATAL_FAILURE(Open(a));
    ASSERT_NO_FATAL_FAILURE(Open(b));
    const int32_t base = int32_t(nth) * 10;
    ASSERT_EQ(Insert(a, base), 0);
    int32_t aResult = -1;
    int32_t bResult = -1;
    {
      FirstAtTablesSynced hold;
      std::thread first([&] { aResult = Insert(a, base + 1); });
      const bool reached = hold.WaitReached();
      EXPECT_TRUE(reached) << "A's commit never reached its journal's removal";
      if (reached) {
        fs->CutPower(nth, nth * 7919);
        std::future<int32_t> second = std::async(std::launch::async, [&] { return Insert(b, base + 2); });
        const bool done = second.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        EXPECT_TRUE(done) << "B's commit waited for A's journal removal";
        hold.Release();
        bResult = second.get();
      }
      hold.Release();
      first.join();
      if (!reached) break;
    }
    const bool struck = fs->PowerCut();
    Close(a);
    Close(b);
    Restart();
    Client c;
    ASSERT_NO_FATAL_FAILURE(Open(c));
    const std::vector<int32_t> ids = Ids(c);
    EXPECT_EQ(Verify(c), std::vector<std::string>{});
    const auto has = [&](int32_t id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); };
    EXPECT_TRUE(has(base + 1)) << "A's durable commit was lost (answered " << aResult << ")";
    if (bResult == 0) {
      EXPECT_TRUE(has(base + 2)) << "B's commit answered ok and was lost";
    }
    if (!struck) {
      EXPECT_EQ(aResult, 0);
      EXPECT_EQ(bResult, 0);
    }
    Close(c);
    if (!struck || ::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace qr::server_test
