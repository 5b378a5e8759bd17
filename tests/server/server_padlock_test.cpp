// The server's padlocks in their lock-table order: a checked build refuses
// one taken out of order and a table-list function called without its
// padlock; and a reader's step inside its block copy, which holds no padlock
// and no commit gate, against a commit made while it is stopped there, and
// inside a transaction against what that transaction does meanwhile.
#include "foundation/lock_order.h"
#include "foundation/qrllErrors.h"
#include "foundation/sync_point.h"
#include "server/cursor/server_cursor.h"
#include "server/server_folder.h"
#include "server/server_root_table.h"
#include "server/server_transaction.h"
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

// Inside a transaction the reader steps in its block copy as well, without
// the padlock, once its transaction holds the table: the step still sees
// what the transaction did since the copy was taken (a record changed or
// removed through another cursor of the session, a nested level undone),
// and a transaction marked deadlocked gets no record from it.
TEST_F(ServerPadlocks, InsideATransactionTheCopyStepSeesTheTransactionsOwnWork) {
  TqrAbstractCursor* writer = nullptr;
  ASSERT_EQ(database->CursorOpen(writer, "T", "", omReadWrite, smShared, 5000, false), 0);
  ASSERT_EQ(writer->SwitchToIndex("ById", 0, false), 0);
  std::vector<int32_t> order;
  ASSERT_EQ(cursor->SetToBegin(), 0);
  while (cursor->RecordGetNext(qrltNoLock, row.data()) == 0) order.push_back(IdOf(row));
  ASSERT_GE(order.size(), 3u);
  // The writer on the record that follows the reader's first one.
  std::vector<uint8_t> key(row.size());
  auto placeWriter = [&] {
    Fields().InitRecord(key.data());
    Fields().SetFieldFromVariant(key.data(), 0, Variant(order[1]));
    ASSERT_EQ(writer->SetToKey(TqrSearchKeyAction::skaEqualFirst, 1, 0, false, key.data()), 0);
    ASSERT_EQ(writer->RecordGetNext(qrltNoLock, key.data()), 0);
  };
  auto readFirst = [&] {
    ASSERT_EQ(cursor->SetToBegin(), 0);
    ASSERT_EQ(cursor->RecordGetNext(qrltNoLock, row.data()), 0);
    ASSERT_EQ(IdOf(row), order[0]);
  };
  enum Change { None, Modify, ModifyTwice, Remove, UndoneLevel, Deadlock };
  struct Case {
    const char* name;
    Change change;
    int32_t code;  // of the reader's second step
    int32_t id;    // it reads
  };
  const Case cases[] = {
      {"nothing changed", None, 0, order[1]},
      {"modified", Modify, 0, order[1] + 1000},
      {"modified before the copy and again after it", ModifyTwice, 0, order[1] + 2000},
      {"removed", Remove, 0, order[2]},
      {"removed in a nested level undone", UndoneLevel, 0, order[1]},
      {"deadlocked", Deadlock, qrErrDeadlock, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(database->TransactionStart(false, false), 0);
    if (c.change == UndoneLevel) {
      ASSERT_NO_FATAL_FAILURE(placeWriter());
      ASSERT_EQ(database->TransactionStart(false, false), 0);
      ASSERT_EQ(writer->RecordDelete(nullptr), 0);
    }
    if (c.change == ModifyTwice) {
      ASSERT_NO_FATAL_FAILURE(placeWriter());
      Fields().SetFieldFromVariant(key.data(), 0, Variant(order[1] + 1000));
      ASSERT_EQ(writer->RecordModify(key.data(), true), 0);
    }
    ASSERT_NO_FATAL_FAILURE(readFirst());
    if (c.change == Modify || c.change == Remove) {
      ASSERT_NO_FATAL_FAILURE(placeWriter());
    }
    if (c.change == Remove) {
      ASSERT_EQ(writer->RecordDelete(nullptr), 0);
    }
    if (c.change == Modify || c.change == ModifyTwice) {
      Fields().SetFieldFromVariant(key.data(), 0, Variant(c.id));
      ASSERT_EQ(writer->RecordModify(key.data(), true), 0);
    }
    if (c.change == UndoneLevel) {
      ASSERT_EQ(database->TransactionRollback(), 0);
    }
    if (c.change == Deadlock) {
      TqrServerTransaction* t = static_cast<TqrServerTableCursor*>(cursor)->CurrentTransaction();
      ASSERT_NE(t, nullptr);
      t->InnermostLevel()->MarkDeadlocked();
    }
    std::vector<uint8_t> seen(row.size());
    int32_t result = -1;
    if (c.change == None && qrSyncPointsCompiled) {
      // The step takes the padlock-free way: it stops at its point.
      TqrSyncPointGate gate("cursor-copy-step");
      std::thread reader([&] { result = cursor->RecordGetNext(qrltNoLock, seen.data()); });
      EXPECT_TRUE(gate.WaitReached(20000)) << "the step inside the transaction did not use its block copy";
      gate.Release();
      reader.join();
    } else {
      result = cursor->RecordGetNext(qrltNoLock, seen.data());
    }
    EXPECT_EQ(result, c.code);
    if (c.code == 0) {
      EXPECT_EQ(IdOf(seen), c.id);
    }
    ASSERT_EQ(database->TransactionRollback(), 0);
    int32_t level = -1;
    ASSERT_EQ(database->GetTransContext()->TransactionGetLevel(level), qrErrNoTransaction);
  }
  TqrAbstractServerObject::SafeFree(writer);
}

// A whole-key read of a unique integer index holds the table's engines
// shared: another session's read of the table runs to its end while the
// first is stopped inside its lookup, and a change to the table waits until
// that lookup is over.
TEST_F(ServerPadlocks, WholeKeyReadsOfOneTableRunSideBySideAndAChangeWaitsForThem) {
  if (!qrSyncPointsCompiled) GTEST_SKIP() << "sync points are compiled out of this build";
  TqrAbstractSession* session2 = nullptr;
  TqrAbstractDatabase* database2 = nullptr;
  ASSERT_NO_FATAL_FAILURE(OpenSession(engine, session2, database2));
  TqrAbstractCursor* other = nullptr;
  ASSERT_EQ(database2->CursorOpen(other, "T", "", omReadWrite, smShared, 5000, false), 0);
  ASSERT_EQ(other->SwitchToIndex("ById", 0, false), 0);
  ASSERT_EQ(cursor->SwitchToIndex("ById", 0, false), 0);
  auto keyOf = [&](int32_t id) {
    std::vector<uint8_t> k(row.size());
    Fields().InitRecord(k.data());
    Fields().SetFieldFromVariant(k.data(), 0, Variant(id));
    return k;
  };
  // The first reads refresh the index's copies, with the padlock held.
  std::vector<uint8_t> got(row.size());
  const std::vector<uint8_t> k3 = keyOf(3), k10 = keyOf(10), k20 = keyOf(20), k99 = keyOf(99);
  std::vector<uint8_t> k51 = keyOf(51);
  for (TqrAbstractCursor* c : {cursor, other}) ASSERT_EQ(c->RecordGetForKey(0, 0, false, k3.data(), got.data(), true, true), 0);

  TqrSyncPointGate gate("cursor-shared-key-read");
  std::vector<uint8_t> first(row.size());
  int32_t firstResult = -1;
  std::thread reader([&] { firstResult = cursor->RecordGetForKey(0, 0, false, k10.data(), first.data(), true, true); });
  const bool reached = gate.WaitReached(20000);
  EXPECT_TRUE(reached) << "the read never held the table's engines shared";
  std::future<int32_t> insert;
  if (reached) {
    std::future<std::pair<int32_t, int32_t>> second = std::async(std::launch::async, [&] {
      const int32_t found = other->RecordGetForKey(0, 0, false, k20.data(), got.data(), true, true);
      return std::make_pair(found, other->RecordGetForKey(0, 0, false, k99.data(), got.data(), true, true));
    });
    ASSERT_EQ(second.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "the second read waited for the first";
    const auto [found, missing] = second.get();
    EXPECT_EQ(found, 0);
    EXPECT_EQ(missing, qrErrRecordNotFound);
    insert = std::async(std::launch::async, [&] { return other->RecordInsert(qrltNoLock, k51.data()); });
    EXPECT_EQ(insert.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
        << "the table changed under a read inside its lookup";
  }
  gate.Release();
  reader.join();
  EXPECT_EQ(firstResult, 0);
  EXPECT_EQ(IdOf(first), 10);
  if (insert.valid()) {
    EXPECT_EQ(insert.get(), 0);
  }
  EXPECT_EQ(cursor->RecordGetForKey(0, 0, false, k51.data(), got.data(), true, true), reached ? 0 : qrErrRecordNotFound);
  TqrAbstractServerObject::SafeFree(other);
}

// Readers of four sessions read by key while a fifth session deletes and
// inserts records of the same table, each change committed on its own.  A
// key a reader saw go never comes back, one it saw come never goes, keys
// nobody touches always read their own record, and once the writer is done
// every reader reads what one session reading alone reads.
TEST_F(ServerPadlocks, KeyReadersBesideAWriterSeeEachCommittedStateWhole) {
  ASSERT_EQ(database->TransactionStart(false, false), 0);
  for (int32_t id = 51; id <= 3000; ++id) {
    Fields().InitRecord(row.data());
    Fields().SetFieldFromVariant(row.data(), 0, Variant(id));
    ASSERT_EQ(cursor->RecordInsert(qrltNoLock, row.data()), 0);
  }
  ASSERT_EQ(database->TransactionCommit(), 0);
  ASSERT_EQ(cursor->SwitchToIndex("ById", 0, false), 0);
  constexpr int32_t kChanges = 300, kInsertedFrom = 5001;
  // The ids read: the deleted ones (odd, below 600), the inserted ones, and
  // untouched ones around and between them.
  std::vector<int32_t> ids;
  for (int32_t id = 1; id <= 700; ++id) ids.push_back(id);
  for (int32_t id = 2900; id <= 3010; ++id) ids.push_back(id);
  for (int32_t id = kInsertedFrom - 10; id < kInsertedFrom + kChanges + 10; ++id) ids.push_back(id);
  auto deleted = [&](int32_t id) { return id < 2 * kChanges && id % 2 == 1; };
  auto inserted = [&](int32_t id) { return id >= kInsertedFrom && id < kInsertedFrom + kChanges; };
  auto present = [&](int32_t id, bool done) {
    if (deleted(id)) return !done;
    if (inserted(id)) return done;
    return id >= 1 && id <= 3000;
  };

  struct Reader {
    TqrAbstractSession* Session = nullptr;
    TqrAbstractDatabase* Database = nullptr;
    TqrAbstractCursor* Cursor = nullptr;
    std::vector<int8_t> Seen;  // per id: -1 not yet read, else found
    std::string Fault;
    std::vector<int8_t> Final;
  };
  std::vector<Reader> readers(4);
  for (Reader& r : readers) {
    ASSERT_NO_FATAL_FAILURE(OpenSession(engine, r.Session, r.Database));
    ASSERT_EQ(r.Database->CursorOpen(r.Cursor, "T", "", omReadWrite, smShared, 5000, false), 0);
    ASSERT_EQ(r.Cursor->SwitchToIndex("ById", 0, false), 0);
    r.Seen.assign(ids.size(), -1);
  }
  TqrAbstractSession* writerSession = nullptr;
  TqrAbstractDatabase* writerDatabase = nullptr;
  ASSERT_NO_FATAL_FAILURE(OpenSession(engine, writerSession, writerDatabase));
  TqrAbstractCursor* writer = nullptr;
  ASSERT_EQ(writerDatabase->CursorOpen(writer, "T", "", omReadWrite, smShared, 5000, false), 0);
  ASSERT_EQ(writer->SwitchToIndex("ById", 0, false), 0);

  const size_t length = row.size();
  // One pass over the ids: found or not, the record carrying its id.
  auto pass = [&](TqrAbstractCursor* c, std::vector<int8_t>& out, std::string& fault) {
    std::vector<uint8_t> key(length), record(length);
    out.assign(ids.size(), 0);
    for (size_t i = 0; i < ids.size() && fault.empty(); ++i) {
      Fields().InitRecord(key.data());
      Fields().SetFieldFromVariant(key.data(), 0, Variant(ids[i]));
      const int32_t code = c->RecordGetForKey(0, 0, false, key.data(), record.data(), true, true);
      if (code == 0 && IdOf(record) != ids[i])
        fault = "id " + std::to_string(ids[i]) + " read the record of " + std::to_string(IdOf(record));
      else if (code != 0 && code != qrErrRecordNotFound)
        fault = "id " + std::to_string(ids[i]) + ": code " + std::to_string(code);
      out[i] = code == 0 ? 1 : 0;
    }
  };
  std::atomic<bool> writing{true};
  std::vector<std::thread> threads;
  for (Reader& r : readers)
    threads.emplace_back([&, rp = &r] {
      Reader& me = *rp;
      std::vector<int8_t> now;
      do {
        pass(me.Cursor, now, me.Fault);
        for (size_t i = 0; i < ids.size() && me.Fault.empty(); ++i) {
          const int32_t id = ids[i];
          const bool touched = deleted(id) || inserted(id);
          if (!touched && now[i] != (present(id, false) ? 1 : 0))
            me.Fault = "untouched id " + std::to_string(id) + (now[i] ? " found" : " missing");
          else if (deleted(id) && me.Seen[i] == 0 && now[i] == 1)
            me.Fault = "deleted id " + std::to_string(id) + " came back";
          else if (inserted(id) && me.Seen[i] == 1 && now[i] == 0)
            me.Fault = "inserted id " + std::to_string(id) + " went again";
          me.Seen[i] = now[i];
        }
      } while (writing.load() && me.Fault.empty());
    });
  std::string writeFault;
  for (int32_t n = 0; n < kChanges && writeFault.empty(); ++n) {
    std::vector<uint8_t> key(length);
    Fields().InitRecord(key.data());
    Fields().SetFieldFromVariant(key.data(), 0, Variant(2 * n + 1));
    int32_t code = writer->RecordGetForKey(0, 0, false, key.data(), key.data(), true, true);
    if (code == 0) code = writer->RecordDelete(nullptr);
    Fields().InitRecord(key.data());
    Fields().SetFieldFromVariant(key.data(), 0, Variant(kInsertedFrom + n));
    if (code == 0) code = writer->RecordInsert(qrltNoLock, key.data());
    if (code != 0) writeFault = "change " + std::to_string(n) + ": code " + std::to_string(code);
  }
  writing = false;
  for (auto& t : threads) t.join();
  EXPECT_EQ(writeFault, "");
  std::vector<int8_t> alone;
  std::string aloneFault;
  pass(cursor, alone, aloneFault);
  EXPECT_EQ(aloneFault, "");
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(alone[i], present(ids[i], true) ? 1 : 0) << ids[i];
  for (Reader& r : readers) {
    EXPECT_EQ(r.Fault, "");
    pass(r.Cursor, r.Final, r.Fault);
    EXPECT_EQ(r.Fault, "");
    EXPECT_EQ(r.Final, alone);
    TqrAbstractServerObject::SafeFree(r.Session);
  }
  TqrAbstractServerObject::SafeFree(writerSession);
}

}  // namespace
}  // namespace qr::server_test
