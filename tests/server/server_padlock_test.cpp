// The server's padlocks in their lock-table order: a checked build refuses
// one taken out of order and a table-list function called without its
// padlock; and a reader's step inside its block copy, which holds no padlock
// and no commit gate, against a commit made while it is stopped there.
#include "foundation/lock_order.h"
#include "foundation/qrllErrors.h"
#include "foundation/sync_point.h"
#include "server/cursor/server_cursor.h"
#include "server/server_folder.h"
#include "server/server_root_table.h"
#include "tests/server/disk_world.h"
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

namespace qr::server_test {
namespace {

// Table "T" (Id:Int32, unique index "ById") holding ids 1..50, and a cursor
// on it whose table stays open.
class ServerPadlocks : public ServerOnDisk {
 protected:
  void SetUp() override {
    ServerOnDisk::SetUp();
    BuildIdTable("T");
    ASSERT_EQ(database->CursorOpen(cursor, "T", "", omReadWrite, smShared, 5000, false), 0);
    row.assign(static_cast<size_t>(Fields().GetRecordLength()), 0);
    ASSERT_EQ(database->TransactionStart(false, false), 0);
    for (int32_t id = 1; id <= 50; ++id) {
      Fields().InitRecord(row.data());
      Fields().SetFieldFromVariant(row.data(), 0, Variant(id));
      ASSERT_EQ(cursor->RecordInsert(qrltNoLock, row.data()), 0);
    }
    ASSERT_EQ(database->TransactionCommit(), 0);
  }
  TqrFieldsDescriptor& Fields() { return *cursor->GetDictionary()->GetFieldsDescriptor(); }
  int32_t IdOf(const std::vector<uint8_t>& r) {
    Variant v;
    Fields().GetFieldAsVariant(r.data(), 0, v);
    return v.AsInteger();
  }
  TqrServerFolder& Folder() { return *static_cast<TqrServerDatabase*>(database)->Folder(); }
  TqrServerRootTable& Table() { return *static_cast<TqrServerTableCursor*>(cursor)->RootTable(); }

  TqrAbstractCursor* cursor = nullptr;
  std::vector<uint8_t> row;
};

// Runs f on a thread of its own: the thread starts holding no padlock.
void OnPadlockThread(const std::function<void()>& f) { std::thread(f).join(); }

// One of the server's padlocks, taken and given back.
struct ServerPadlock {
  const char* name;
  std::function<void()> lock;
  std::function<void()> unlock;
};

TEST_F(ServerPadlocks, TakenAgainstTheTableOrderTheyFailBeforeWaiting) {
  if (!qrLockChecks) GTEST_SKIP() << "lock checks are compiled out of this build";
  TqrServerFolder& folder = Folder();
  TqrServerRootTable& table = Table();
  auto padlock = [](const char* name, TqrPadlock& p) {
    return ServerPadlock{name, [&p] { p.Lock(); }, [&p] { p.Unlock(); }};
  };
  const ServerPadlock engineFolders = padlock("engine folders", engine->FolderPadlock());
  const ServerPadlock folderDatabases = padlock("folder databases", folder.DatabaseListPadlock());
  const ServerPadlock folderTables = padlock("folder tables", folder.TableListPadlock());
  const ServerPadlock commitGate{"commit gate", [&table] { table.LockCommitGate(); },
                                 [&table] { table.UnlockCommitGate(); }};
  const ServerPadlock tableCursors = padlock("table cursors", table.CursorPadlock());
  const ServerPadlock tableLinks = padlock("table links", table.LockPadlock());
  const ServerPadlock tableEngines = padlock("table engines", table.EnginePadlock());
  struct Case {
    const ServerPadlock& first;
    const ServerPadlock& second;
    bool allowed;
  };
  const Case cases[] = {
      {engineFolders, folderDatabases, true},
      {folderDatabases, folderTables, true},
      {folderTables, commitGate, true},
      {commitGate, tableEngines, true},
      {tableLinks, tableEngines, true},
      {folderDatabases, engineFolders, false},
      {folderTables, folderDatabases, false},
      // A reader takes the commit gate before the engine padlock, never inside it.
      {tableEngines, commitGate, false},
      {tableEngines, folderTables, false},
      {tableCursors, folderTables, false},
      {tableLinks, commitGate, false},
      {tableEngines, tableLinks, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first.name) + " then " + c.second.name);
    OnPadlockThread([&] {
      c.first.lock();
      if (c.allowed) {
        EXPECT_NO_THROW(c.second.lock());
        c.second.unlock();
      } else {
        EXPECT_THROW(c.second.lock(), ELockOrderError);
      }
      c.first.unlock();
      EXPECT_EQ(qrHeldLockCount(), 0u);
    });
  }
}

// A commit closes the gates of all the tables it writes, in one order: the
// gates' addresses.  Of two tables' gates, one order passes and the other
// fails.
TEST_F(ServerPadlocks, TwoTablesCommitGatesAreTakenInOneOrderOnly) {
  if (!qrLockChecks) GTEST_SKIP() << "lock checks are compiled out of this build";
  BuildIdTable("U");
  TqrAbstractCursor* other = nullptr;
  ASSERT_EQ(database->CursorOpen(other, "U", "", omReadWrite, smShared, 5000, false), 0);
  TqrServerRootTable* tables[2] = {&Table(), static_cast<TqrServerTableCursor*>(other)->RootTable()};
  int passed = 0;
  for (int first = 0; first < 2; ++first) {
    OnPadlockThread([&] {
      tables[first]->LockCommitGate();
      try {
        tables[1 - first]->LockCommitGate();
        tables[1 - first]->UnlockCommitGate();
        ++passed;
      } catch (const ELockOrderError&) {
      }
      tables[first]->UnlockCommitGate();
    });
  }
  EXPECT_EQ(passed, 1);
  TqrAbstractServerObject::SafeFree(other);
}

TEST_F(ServerPadlocks, TableListFunctionsFailWithoutTheTableListPadlock) {
  if (!qrLockChecks) GTEST_SKIP() << "lock checks are compiled out of this build";
  TqrServerFolder& folder = Folder();
  OnPadlockThread([&] {
    EXPECT_THROW((void)qrFindRootTable(folder, "T"), ELockOrderError);
    EXPECT_THROW(qrCloseIdleRootTables(folder), ELockOrderError);
    PadlockGuard g(folder.TableListPadlock());
    EXPECT_EQ(qrFindRootTable(folder, "T"), &Table());
  });
}

// A reader walking in record order outside a transaction is stopped just
// before its step inside the block copy; another session changes the next
// record and commits meanwhile, which the stopped reader must not hold up.
// Let go, the reader sees the commit: the copy no longer serves.
TEST_F(ServerPadlocks, ACommitMadeWhileAReaderStepsInItsBlockCopyIsSeenByTheStep) {
  if (!qrSyncPointsCompiled) GTEST_SKIP() << "sync points are compiled out of this build";
  TqrAbstractSession* session2 = nullptr;
  TqrAbstractDatabase* database2 = nullptr;
  ASSERT_NO_FATAL_FAILURE(OpenSession(engine, session2, database2));
  TqrAbstractCursor* writer = nullptr;
  ASSERT_EQ(database2->CursorOpen(writer, "T", "", omReadWrite, smShared, 5000, false), 0);
  ASSERT_EQ(writer->SwitchToIndex("ById", 0, false), 0);
  struct Case {
    const char* name;
    bool remove;  // else the record's id changes
  };
  for (const Case c : {Case{"modify", false}, Case{"delete", true}}) {
    SCOPED_TRACE(c.name);
    // The records in the reader's order, read afresh.
    std::vector<int32_t> order;
    ASSERT_EQ(cursor->SetToBegin(), 0);
    while (cursor->RecordGetNext(qrltNoLock, row.data()) == 0) order.push_back(IdOf(row));
    ASSERT_GE(order.size(), 3u);
    ASSERT_EQ(cursor->SetToBegin(), 0);
    ASSERT_EQ(cursor->RecordGetNext(qrltNoLock, row.data()), 0);
    ASSERT_EQ(IdOf(row), order[0]);
    // The writer stands on the record the reader's next step reads.
    std::vector<uint8_t> key(row.size());
    Fields().InitRecord(key.data());
    Fields().SetFieldFromVariant(key.data(), 0, Variant(order[1]));
    ASSERT_EQ(writer->SetToKey(TqrSearchKeyAction::skaEqualFirst, 1, 0, false, key.data()), 0);
    ASSERT_EQ(writer->RecordGetNext(qrltNoLock, key.data()), 0);
    const int32_t changed = order[1] + 1000;

    TqrSyncPointGate gate("cursor-copy-step");
    std::vector<uint8_t> seen(row.size());
    int32_t readResult = -1;
    std::thread reader([&] { readResult = cursor->RecordGetNext(qrltNoLock, seen.data()); });
    const bool reached = gate.WaitReached(20000);
    EXPECT_TRUE(reached) << "the reader never reached its step in the block copy";
    if (!reached) {
      reader.join();
      break;
    }
    std::future<int32_t> commit = std::async(std::launch::async, [&] {
      if (c.remove) return writer->RecordDelete(nullptr);
      Fields().SetFieldFromVariant(key.data(), 0, Variant(changed));
      return writer->RecordModify(key.data(), true);
    });
    const bool committed = commit.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(committed) << "the commit waited for the stopped reader";
    gate.Release();
    reader.join();
    ASSERT_EQ(commit.get(), 0);
    ASSERT_EQ(readResult, 0);
    EXPECT_EQ(IdOf(seen), c.remove ? order[2] : changed);
  }
  TqrAbstractServerObject::SafeFree(writer);
}

}  // namespace
}  // namespace qr::server_test
