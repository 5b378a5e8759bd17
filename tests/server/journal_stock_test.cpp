// Journals made ahead of their commits, on a simulated disk: a commit that
// overlapped another one to its folder stocks a journal, the next commit
// takes it instead of creating its own, a power cut anywhere in that commit
// leaves it all-old or all-new, recovery and the end of the folder's service
// remove what is stocked, and sessions committing together end as a serial
// run would.
#include "foundation/qrllErrors.h"
#include "foundation/sync_point.h"
#include "foundation/thread_deadline.h"
#include "server/cursor/server_cursor.h"
#include "storage/qrseJournalEngine.h"
#include "tests/server/disk_world.h"
#include <algorithm>
#include <atomic>
#include <thread>

namespace qr::server_test {
namespace {

bool IsJournal(const std::string& name) { return name.size() > 4 && name.substr(name.size() - 4) == ".n$2"; }
bool IsAhead(const std::string& path) { return path.find("/ahead-") != std::string::npos && IsJournal(path); }

class JournalStock : public ServerOnDisk {
 protected:
  void SetUp() override {
    ServerOnDisk::SetUp();
    BuildIdTable("T");
    OpenCursor(database, cursor);
  }
  void TearDown() override {
    if (underWay_) qrJournalCommitEnds("/db", false);
    if (cursor) TqrAbstractServerObject::SafeFree(cursor);
    ServerOnDisk::TearDown();
  }
  static void OpenCursor(TqrAbstractDatabase* d, TqrAbstractCursor*& c) {
    ASSERT_EQ(d->CursorOpen(c, "T", "", omReadWrite, smShared, 5000, false), 0);
    ASSERT_EQ(c->SwitchToIndex("ById", 0, false), 0);
  }
  // Stands for a commit to the folder under way: every commit meanwhile
  // overlaps one and stocks a journal when it ends.
  void BeginOverlap() {
    ASSERT_FALSE(underWay_);
    qrJournalCommitBegins("/db");
    underWay_ = true;
  }
  // What a commit that overlapped another does as it ends.
  static void StockOne() {
    qrJournalCommitBegins("/db");
    qrJournalCommitEnds("/db", true);
  }
  void EndOverlap() {
    if (underWay_) qrJournalCommitEnds("/db", false);
    underWay_ = false;
  }
  static int32_t Insert(TqrAbstractCursor* c, int32_t id) {
    TqrFieldsDescriptor& f = *c->GetDictionary()->GetFieldsDescriptor();
    std::vector<uint8_t> record(static_cast<size_t>(f.GetRecordLength()));
    f.InitRecord(record.data());
    f.SetFieldFromVariant(record.data(), 0, Variant(id));
    return c->RecordInsert(qrltNoLock, record.data());
  }
  static std::vector<int32_t> Ids(TqrAbstractCursor* c) {
    TqrFieldsDescriptor& f = *c->GetDictionary()->GetFieldsDescriptor();
    std::vector<uint8_t> record(static_cast<size_t>(f.GetRecordLength()));
    std::vector<int32_t> ids;
    EXPECT_EQ(c->SetToBegin(), 0);
    while (c->RecordGetNext(qrltNoLock, record.data()) == 0) {
      Variant v;
      f.GetFieldAsVariant(record.data(), 0, v);
      ids.push_back(v.AsInteger());
    }
    return ids;
  }
  static std::vector<std::string> Verify(TqrAbstractCursor* c) {
    auto* table = static_cast<TqrServerTableCursor*>(c);
    qrOwned<TqrTableTransaction> t = table->RootTable()->Harness().StartTransaction();
    std::vector<std::string> faults = table->RootTable()->Harness().Verify(t.get());
    t->Rollback();
    return faults;
  }
  std::vector<std::string> Journals() const {
    std::vector<std::string> names, journals;
    EXPECT_EQ(fs->ListDirectory("/db", &names), 0);
    for (const std::string& n : names)
      if (IsJournal(n)) journals.push_back(n);
    return journals;
  }
  // The journal files the logged operations of kind op touched.
  std::vector<std::string> Touched(SimulatedFileSystem::Op op) const {
    std::vector<std::string> paths;
    for (const auto& o : fs->Log())
      if (o.op == op && IsJournal(o.path) && std::find(paths.begin(), paths.end(), o.path) == paths.end())
        paths.push_back(o.path);
    return paths;
  }
  // A fresh engine over what the disk kept, as after a restart.
  void Restart() {
    if (cursor) TqrAbstractServerObject::SafeFree(cursor);
    cursor = nullptr;
    EndOverlap();
    qr::free(engine);
    fs->Crash();
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    ASSERT_NO_FATAL_FAILURE(OpenCursor(database, cursor));
  }

  TqrAbstractCursor* cursor = nullptr;

 private:
  bool underWay_ = false;
};

// Alone, a commit makes its own journal and stocks none; overlapping, it
// stocks one once it is over, which the next commit takes: that commit
// creates no journal, writes and syncs the stocked one, and removes it.
// The folder's end of service removes what is still stocked.
TEST_F(JournalStock, AnOverlappingCommitStocksAJournalTheNextCommitTakes) {
  ASSERT_EQ(Insert(cursor, 1), 0);
  EXPECT_EQ(qrStockedJournals("/db"), 0u);
  EXPECT_EQ(Journals(), std::vector<std::string>{});

  BeginOverlap();
  ASSERT_EQ(Insert(cursor, 2), 0);
  ASSERT_EQ(qrStockedJournals("/db"), 1u);
  const std::vector<std::string> stocked = Journals();
  ASSERT_EQ(stocked.size(), 1u);
  EXPECT_TRUE(IsAhead("/db/" + stocked[0])) << stocked[0];
  EXPECT_EQ(fs->DurableContents("/db/" + stocked[0]), std::string()) << "a stocked journal's name is durable, empty";
  EndOverlap();

  fs->ClearLog();
  ASSERT_EQ(Insert(cursor, 3), 0);
  EXPECT_EQ(Touched(SimulatedFileSystem::kOpen), std::vector<std::string>{}) << "the commit created a journal";
  EXPECT_EQ(Touched(SimulatedFileSystem::kWrite), std::vector<std::string>{"/db/" + stocked[0]});
  EXPECT_EQ(Touched(SimulatedFileSystem::kSync), std::vector<std::string>{"/db/" + stocked[0]});
  EXPECT_EQ(Journals(), std::vector<std::string>{});
  EXPECT_EQ(qrStockedJournals("/db"), 0u) << "a commit that overlapped none restocked";
  EXPECT_EQ(Ids(cursor), (std::vector<int32_t>{1, 2, 3}));

  BeginOverlap();
  ASSERT_EQ(Insert(cursor, 4), 0);
  EndOverlap();
  ASSERT_EQ(Journals().size(), 1u);
  TqrAbstractServerObject::SafeFree(cursor);
  cursor = nullptr;
  qr::free(engine);
  EXPECT_EQ(Journals(), std::vector<std::string>{}) << "the folder's service ended with a journal stocked";
  EXPECT_EQ(qrStockedJournals("/db"), 0u);
  engine = qr::create<TqrServerEngine>(nullptr);
}

// The power goes at the nth disk operation of a commit that takes a
// stocked journal (n = 1, 2, ... until the commit runs out of operations),
// with the table past one block so the commit changes several.  After the
// restart the row is there when the insert answered ok and there or not
// when it failed, every earlier row is there, the table verifies and no
// journal is left.
TEST_F(JournalStock, APowerCutInACommitThroughAStockedJournalLeavesItAllOldOrAllNew) {
  std::vector<int32_t> committed;
  for (int32_t id = 1; id <= 300; ++id) committed.push_back(id);
  ASSERT_EQ(database->TransactionStart(false, false), 0);
  for (int32_t id : committed) ASSERT_EQ(Insert(cursor, id), 0);
  ASSERT_EQ(database->TransactionCommit(), 0);
  int32_t next = 1000;
  for (uint64_t nth = 1;; ++nth) {
    SCOPED_TRACE("power cut at operation " + std::to_string(nth));
    BeginOverlap();
    ASSERT_EQ(Insert(cursor, next++), 0);
    committed.push_back(next - 1);
    EndOverlap();
    ASSERT_EQ(qrStockedJournals("/db"), 1u);
    fs->CutPower(nth, nth * 7919);
    // Rows spread over the key range: the commit changes several blocks.
    const int32_t id = next++;
    ASSERT_EQ(database->TransactionStart(false, false), 0);
    int32_t r = Insert(cursor, id);
    if (r == 0) r = Insert(cursor, -id);
    if (r == 0) r = database->TransactionCommit();
    if (r != 0) (void)database->TransactionRollback();
    const bool struck = fs->PowerCut();
    ASSERT_NO_FATAL_FAILURE(Restart());
    const std::vector<int32_t> ids = Ids(cursor);
    EXPECT_EQ(Verify(cursor), std::vector<std::string>{});
    EXPECT_EQ(Journals(), std::vector<std::string>{});
    const auto has = [&](int32_t k) { return std::find(ids.begin(), ids.end(), k) != ids.end(); };
    for (int32_t k : committed) EXPECT_TRUE(has(k)) << "row " << k << " committed before was lost";
    EXPECT_EQ(has(id), has(-id)) << "the commit reached the table half-way";
    if (r == 0) {
      EXPECT_TRUE(has(id)) << "the commit answered ok and was lost";
    }
    if (has(id)) {
      committed.push_back(id);
      committed.push_back(-id);
    }
    if (!struck) {
      EXPECT_EQ(r, 0);
    }
    if (!struck || ::testing::Test::HasFailure()) break;
  }
}

// A commit that fails puts the folder in the failed state; its recovery
// removes the stocked journals before it lists the folder's journals, and
// the next commit creates its own journal.
TEST_F(JournalStock, RecoveryOfAFailedFolderRemovesTheStock) {
  ASSERT_EQ(Insert(cursor, 1), 0);
  ASSERT_EQ(Insert(cursor, 2), 0);
  StockOne();
  StockOne();
  ASSERT_EQ(qrStockedJournals("/db"), 2u);
  // The table's sync fails: the journal (a stocked one) complete, the
  // folder fails.
  fs->InjectFault(2, EIO, SimulatedFileSystem::OpMask(SimulatedFileSystem::kSync));
  EXPECT_EQ(Insert(cursor, 3), qrErrWriteFailure);
  fs->ClearFaults();
  TqrAbstractServerObject::SafeFree(cursor);
  cursor = nullptr;
  ASSERT_EQ(qrStockedJournals("/db"), 1u);
  ASSERT_NO_FATAL_FAILURE(OpenCursor(database, cursor));
  EXPECT_EQ(qrStockedJournals("/db"), 0u);
  EXPECT_EQ(Journals(), std::vector<std::string>{});
  fs->ClearLog();
  ASSERT_EQ(Insert(cursor, 4), 0);
  const std::vector<std::string> opened = Touched(SimulatedFileSystem::kOpen);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_FALSE(IsAhead(opened[0])) << opened[0];
  EXPECT_EQ(Ids(cursor), (std::vector<int32_t>{1, 2, 4}));
  EXPECT_EQ(Verify(cursor), std::vector<std::string>{});
}

// A journal being made ahead while recovery of its folder runs (made, still
// open, not yet stocked): the recovery passes it by and succeeds, and the
// journal is never stocked; its maker removes it.
TEST_F(JournalStock, AJournalMadeAheadOfARecoveryIsNotStocked) {
  if (!qrSyncPointsCompiled) GTEST_SKIP() << "sync points are compiled out of this build";
  TqrSyncPointGate gate("journal-made-ahead");
  qrJournalCommitBegins("/db");
  std::thread maker([] { qrJournalCommitEnds("/db", true); });
  ASSERT_TRUE(gate.WaitReached(20000));
  ASSERT_EQ(Journals().size(), 1u);
  EXPECT_NO_THROW((void)qrRecoverJournals("/db"));
  gate.Release();
  maker.join();
  EXPECT_EQ(qrStockedJournals("/db"), 0u);
  EXPECT_EQ(Journals(), std::vector<std::string>{});
  EXPECT_EQ(Insert(cursor, 1), 0);
}

// Sessions on threads, each taking the table whole and inserting one above
// the highest id it reads, commit together: the table ends as a serial run
// would (ids 1..N, none lost or doubled) and verifies, with commits through
// stocked journals among them once commits overlapped.
TEST_F(JournalStock, SessionsCommittingTogetherEndAsASerialRun) {
  constexpr int kSessions = 6;
  constexpr int kEach = 15;
  struct Client {
    TqrAbstractSession* session = nullptr;
    TqrAbstractDatabase* database = nullptr;
    TqrAbstractCursor* cursor = nullptr;
  };
  std::vector<Client> clients(kSessions);
  for (Client& c : clients) {
    ASSERT_NO_FATAL_FAILURE(OpenSession(engine, c.session, c.database));
    ASSERT_NO_FATAL_FAILURE(OpenCursor(c.database, c.cursor));
  }
  std::atomic<int32_t> fault{0};
  std::vector<std::thread> threads;
  for (Client& c : clients)
    threads.emplace_back([&c, &fault] {
      qrSetThreadTimeout(5000, true);
      TqrFieldsDescriptor& f = *c.cursor->GetDictionary()->GetFieldsDescriptor();
      std::vector<uint8_t> record(static_cast<size_t>(f.GetRecordLength()));
      for (int done = 0, attempts = 0; done < kEach && attempts < 10000; ++attempts) {
        int32_t r = c.database->TransactionStartWith(false, false, {&c.cursor, 1});
        int32_t last = 0;
        if (r == 0) r = c.cursor->SetToEnd();
        if (r == 0) {
          const int32_t g = c.cursor->RecordGetPrior(qrltNoLock, record.data());
          if (g == 0) {
            Variant v;
            f.GetFieldAsVariant(record.data(), 0, v);
            last = v.AsInteger();
          } else if (g != qrErrBeginningOfTable) {
            r = g;
          }
        }
        if (r == 0) r = Insert(c.cursor, last + 1);
        if (r == 0) r = c.database->TransactionCommit();
        if (r == 0) {
          ++done;
          continue;
        }
        (void)c.database->TransactionRollback();
        if (r != qrErrLockTimeout && r != qrErrFileLocked && r != qrErrDeadlock) {
          fault = r;
          return;
        }
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(fault.load(), 0);
  std::vector<int32_t> expected;
  for (int32_t id = 1; id <= kSessions * kEach; ++id) expected.push_back(id);
  EXPECT_EQ(Ids(cursor), expected);
  EXPECT_EQ(Verify(cursor), std::vector<std::string>{});
  for (Client& c : clients) {
    TqrAbstractServerObject::SafeFree(c.cursor);
    TqrAbstractServerObject::SafeFree(c.session);
  }
  // Whatever was stocked goes with the folder.
  TqrAbstractServerObject::SafeFree(cursor);
  cursor = nullptr;
  qr::free(engine);
  EXPECT_EQ(Journals(), std::vector<std::string>{});
  engine = qr::create<TqrServerEngine>(nullptr);
}

}  // namespace
}  // namespace qr::server_test
