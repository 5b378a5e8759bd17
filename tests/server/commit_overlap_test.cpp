// Two sessions committing to one table on a simulated disk, their commits
// overlapping: the next commit's journal is made while the previous commit
// writes and syncs its table file, and its whole commit while the previous
// journal is being removed; a power cut anywhere in either keeps every
// commit that returned and leaves each all-old or all-new.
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

// Holds the first thread that reaches sync point `name` until Release;
// later threads pass.
class FirstAt {
 public:
  explicit FirstAt(std::string name) : name_(std::move(name)) {
    qrSetSyncPointCallback(name_, [this] {
      std::unique_lock<std::mutex> g(m_);
      if (taken_) return;
      taken_ = true;
      cv_.notify_all();
      cv_.wait(g, [this] { return released_; });
    });
  }
  ~FirstAt() {
    Release();
    qrSetSyncPointCallback(name_, {});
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
  std::string name_;
  std::mutex m_;
  std::condition_variable cv_;
  bool taken_ = false;
  bool released_ = false;
};

// Counts the threads that pass sync point `name`.
class Passes {
 public:
  explicit Passes(std::string name) : name_(std::move(name)) {
    qrSetSyncPointCallback(name_, [this] {
      std::lock_guard<std::mutex> g(m_);
      ++count_;
      cv_.notify_all();
    });
  }
  ~Passes() { qrSetSyncPointCallback(name_, {}); }
  bool WaitFor(int count) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::seconds(10), [&] { return count_ >= count; });
  }
  int Count() {
    std::lock_guard<std::mutex> g(m_);
    return count_;
  }

 private:
  std::string name_;
  std::mutex m_;
  std::condition_variable cv_;
  int count_ = 0;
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

// Session A's insert stops in its commit: once its table file is written
// but not synced, or once it is durable and its journal not yet removed.
// Session B inserts meanwhile: B's journal is made complete while A is held
// there, and B's whole commit must not wait for A's journal removal.  The
// power goes at the nth disk operation from the moment A is held (n = 1,
// 2, ... until both commits run out of operations).  After the restart
// each row is there when its insert answered ok, and there or not when it
// failed; the table verifies.
TEST_F(CommitOverlap, APowerCutWhileTwoCommitsOverlapLosesNeitherThatReturned) {
  if (!qrSyncPointsCompiled) GTEST_SKIP() << "sync points are compiled out of this build";
  BuildIdTable("T");
  struct Case {
    const char* holdAt;
    bool secondFinishes;  // B's commit ends while A is held
  };
  int32_t base = 0;
  for (const Case c : {Case{"tables-written", false}, Case{"tables-synced", true}}) {
    for (uint64_t nth = 1;; ++nth) {
      SCOPED_TRACE(std::string("A held at ") + c.holdAt + ", power cut at operation " + std::to_string(nth));
      base += 10;
      Client a, b;
      ASSERT_NO_FATAL_FAILURE(Open(a));
      ASSERT_NO_FATAL_FAILURE(Open(b));
      ASSERT_EQ(Insert(a, base), 0);
      int32_t aResult = -1;
      int32_t bResult = -1;
      bool reached = false;
      {
        FirstAt hold(c.holdAt);
        Passes journals("journal-complete");
        std::thread first([&] { aResult = Insert(a, base + 1); });
        reached = hold.WaitReached();
        EXPECT_TRUE(reached) << "A's commit never reached " << c.holdAt;
        if (reached) {
          EXPECT_TRUE(journals.WaitFor(1));
          fs->CutPower(nth, nth * 7919);
          std::future<int32_t> second = std::async(std::launch::async, [&] { return Insert(b, base + 2); });
          // B's journal completes while A is held, unless the power went
          // first and B's insert failed.
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
          while (journals.Count() < 2 && second.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready &&
                 std::chrono::steady_clock::now() < until) {
          }
          EXPECT_TRUE(journals.Count() >= 2 || fs->PowerCut()) << "B's journal waited for A's commit to end";
          if (c.secondFinishes) {
            const bool done = second.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
            EXPECT_TRUE(done) << "B's commit waited for A's journal removal";
          }
          hold.Release();
          bResult = second.get();
        }
        hold.Release();
        first.join();
      }
      if (!reached) return;
      const bool struck = fs->PowerCut();
      Close(a);
      Close(b);
      Restart();
      Client r;
      ASSERT_NO_FATAL_FAILURE(Open(r));
      const std::vector<int32_t> ids = Ids(r);
      EXPECT_EQ(Verify(r), std::vector<std::string>{});
      const auto has = [&](int32_t id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); };
      EXPECT_TRUE(has(base)) << "a commit made before the test's was lost";
      if (aResult == 0) {
        EXPECT_TRUE(has(base + 1)) << "A's commit answered ok and was lost";
      }
      if (bResult == 0) {
        EXPECT_TRUE(has(base + 2)) << "B's commit answered ok and was lost";
      }
      if (!struck) {
        EXPECT_EQ(aResult, 0);
        EXPECT_EQ(bResult, 0);
      }
      Close(r);
      if (!struck || ::testing::Test::HasFailure()) break;
    }
  }
}

// A commit held as it writes its journal's last records, before the
// journal's sync: another session reads the table meanwhile (the cache is
// not held across the journal's disk wait) and sees the rows committed
// before; once the commit goes on, the row it added.
TEST_F(CommitOverlap, ReadersGoOnWhileACommitsJournalIsWritten) {
  if (!qrSyncPointsCompiled) GTEST_SKIP() << "sync points are compiled out of this build";
  BuildIdTable("T");
  Client a, b;
  ASSERT_NO_FATAL_FAILURE(Open(a));
  ASSERT_NO_FATAL_FAILURE(Open(b));
  ASSERT_EQ(Insert(a, 1), 0);
  int32_t result = -1;
  {
    FirstAt hold("journal-written");
    std::thread writer([&] { result = Insert(a, 2); });
    const bool reached = hold.WaitReached();
    EXPECT_TRUE(reached) << "the commit never reached its journal's write";
    if (reached) {
      std::future<std::vector<int32_t>> read = std::async(std::launch::async, [&] { return Ids(b); });
      const bool done = read.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
      EXPECT_TRUE(done) << "the reader waited for the commit's journal";
      hold.Release();
      EXPECT_EQ(read.get(), std::vector<int32_t>{1});
    }
    hold.Release();
    writer.join();
  }
  EXPECT_EQ(result, 0);
  EXPECT_EQ(Ids(b), (std::vector<int32_t>{1, 2}));
  Close(a);
  Close(b);
}

}  // namespace
}  // namespace qr::server_test
